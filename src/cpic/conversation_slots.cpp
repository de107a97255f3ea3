// The conversation slot table: taking and resetting slots, the search by
// conversation id, local ids and the slot count. Slots live in chunks that
// never move, so searches read them without the table lock while the table
// grows; conv_proto_cs guards taking, resetting, counting and growing.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16strtol.h"

// Number of usable slots, and at the same time the sign that the table exists: 0 means no table.
// It is stored with release only after the chunks are made and their slots reset, so a reader that
// loads it with acquire finds a ready slot behind each index below it.
std::atomic<int> conv_proto_count{0};
// Slots in use now. STIGetNewConv adds one and STIInitConvProto with count_down 1 takes one off,
// both under conv_proto_cs.
int cpic_curr_conv = 0;
int cpic_peak_conv = 0;

namespace {

// An index splits into chunk and position: slot 300 is chunk 300 / 256 = 1, position 300 % 256 =
// 44.
constexpr int kChunkSlots = 256;
// Rounded up so that a partly used last chunk has an entry too: a limit of 1000 would give 1255 /
// 256 = 4 chunks.
constexpr int kMaxChunks = (CPIC_MAX_CONV_LIMIT + kChunkSlots - 1) / kChunkSlots;
constexpr const VUN_UTF16* kSearch = u"STISearchConv";

// Null marks a chunk not made yet. Growing fills further entries and leaves the existing pointers
// alone.
std::atomic<CONV_PROTO*> chunks[kMaxChunks];
// Last number used for a local id once the variants of the gateway id are all taken.
std::atomic<int> conv_id_counter{0};
std::atomic<void (*)(CONV_PROTO*)> id_checked_hook{nullptr};

// The fields a slot takes from the process's settings. Taking a slot sets
// them again: the table is made before the start reads the environment.
void TakeProcessSettings(CONV_PROTO* s) {
    s->buffer_state = cpic_buffering == 1 ? CPIC_BUFFER_EMPTY : CPIC_BUFFER_DISABLED;
    s->connect_timeout = cpic_connect_timeout.load();
    s->trace_raw = cpic_trace_raw;
    s->trace_appchdr = cpic_trace_appchdr;
    s->ping = cpic_ping.load();
    s->ping_reply = cpic_ping_reply.load();
    s->ping_timeout = cpic_ping_timeout.load();
}

// Frees what the slot owns and gives every field its reset value; the trace
// copies stay. Under conv_proto_cs.
void ResetSlot(CONV_PROTO* s, time_t now) {
    // The id is withdrawn before any field changes, so a search that starts now no longer matches
    // the slot.
    s->id_assigned.store(0, std::memory_order_release);
    // free accepts null, so this also works for a slot just made or one that was only partly set
    // up.
    std::free(s->buffer);
    std::free(s->gwhost);
    std::free(s->gwserv);
    std::free(s->sym_dest);
    std::free(s->snc_data);
    std::free(s->reg_id);
    std::free(s->dt_block);
    std::free(s->pieces_store);
    CpicIdStore(s->ext_conv_id_bits, kCpicBlankId);
    CpicIdStore(s->gw_conv_id_bits, kCpicBlankId);
    // Goes up on every reset and is never set back here, so a changed value shows that the slot
    // has been reset since it was last looked at.
    s->generation.fetch_add(1, std::memory_order_relaxed);
    s->slot_index = 0;
    s->allocated = 0;
    s->hdr_version = 6;
    s->interrupted_func = 0;
    s->protocol = 0;
    s->own_timeout = 0;
    s->conn_broken = 0;
    s->conn_idx = -1;
    s->hdr_len = 0;
    s->async_count = 0;
    s->timeout_count = 0;
    s->first_call_state = 0;
    s->gwhost = nullptr;
    s->gwserv = nullptr;
    s->sym_dest = nullptr;
    s->gw_hdl = NI_INVALID_HDL;
    s->io_hdl = NI_INVALID_HDL;
    s->ping_written = 0;
    s->no_nicheck = 0;
    s->select_served = 0;
    s->buffer = nullptr;
    s->rcv_timeout = 0;
    s->partial_len = 0;
    s->reg_id = nullptr;
    s->reg_state = 0;
    s->reg_hook = -1;
    s->reg_busy.store(0, std::memory_order_release);
    s->started_program = 0;
    for (VUN_UTF16& u : s->partner_codepage) u = 0;
    s->held_len = 0;
    s->listen_unbuffered = 0;
    s->snc_ctx = nullptr;
    s->snc_active = 2;
    s->snc_data = nullptr;
    s->offset = 0;
    s->local_data = nullptr;
    s->pieces_store = nullptr;
    s->bytes_to_read = 0;
    s->saved_data_received = 0;
    s->saved_status_received = 0;
    s->saved_rts = 0;
    s->saved_rc = 0;
    s->use_local_buffer = 0;
    s->cancel_received = 0;
    s->accept_info = 0;
    s->accept_info2 = 0;
    s->saved_trace_level = 0;
    s->trace_inherited = 0;
    s->select_request_time = 0;
    s->ping_pending = 0;
    s->unresponsive = 0;
    s->unresponsive_reported = 0;
    s->ping_begin_interval = now;
    s->select_status = 0;
    s->streaming = 0;
    s->local_receive = 0;
    s->dt_block = nullptr;
    s->dt_counter = 0;
    s->user_data = nullptr;
    s->read_fn = nullptr;
    s->read_fn_name = nullptr;
    s->write_fn = nullptr;
    s->write_fn_name = nullptr;
    s->close_fn = nullptr;
    s->close_fn_name = nullptr;
    TakeProcessSettings(s);
    // Last, with release: once in_use reads 0 the slot may be taken again, and all the resets
    // above must be visible by then.
    s->in_use.store(0, std::memory_order_release);
}

// Makes slots [from, to) exist and resets them; false when memory runs out
// (the slots made so far stay). Under conv_proto_cs.
bool GrowTo(int from, int to) {
    time_t now = CpicNowSeconds();
    // Growing from 100 to 300 slots visits chunks 0 and 1. Chunk 0 exists and is skipped, chunk 1
    // is made, and then slots 100 to 299 are reset.
    for (int c = from / kChunkSlots; c <= (to - 1) / kChunkSlots; ++c) {
        if (chunks[c].load(std::memory_order_relaxed) != nullptr) continue;
        // The trailing parentheses value-initialise the slots. ResetSlot passes their pointers to
        // free, so these must not start with stray values.
        auto* chunk = new (std::nothrow) CONV_PROTO[kChunkSlots]();
        if (chunk == nullptr) return false;
        chunks[c].store(chunk, std::memory_order_release);
    }
    for (int i = from; i < to; ++i) ResetSlot(&chunks[i / kChunkSlots].load()[i % kChunkSlots], now);
    return true;
}

// The size of a table of n slots, as a failed allocation reports it: what
// was asked for, not the chunk that happened to fail.
static_assert(sizeof(CONV_PROTO) * size_t(CPIC_MAX_CONV_LIMIT) <= size_t(INT_MAX));
int TableBytes(int n) { return int(sizeof(CONV_PROTO) * size_t(n)); }

bool IsBlankId(const unsigned char* id) { return std::memcmp(id, kCpicBlankId, 8) == 0; }

// Both sides are compared as eight raw bytes, since ids carry no terminator.
bool IdEquals(const std::atomic<uint64_t>& bits, const unsigned char* id) {
    unsigned char have[8];
    CpicIdLoad(bits, have);
    return std::memcmp(have, id, 8) == 0;
}

// A slot counts for searches only when it is taken and has its id. The acquire load of id_assigned
// pairs with the release store in CpicSlotAssignId, so whoever sees the flag also sees the id
// stored before it.
bool Findable(CONV_PROTO* s) {
    return s != nullptr && s->in_use.load(std::memory_order_acquire) != 0 &&
           s->id_assigned.load(std::memory_order_acquire) != 0;
}

// Runs without the table lock and covers the slots that exist when the count is read, free ones
// included. It returns 0 so that its callers can pass that on as their result.
template <class Copy>
int ForEachSlot(Copy copy) {
    int n = conv_proto_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) copy(CpicSlot(i));
    return 0;
}

}  // namespace

// Null for an index outside the current table, which lets callers pass a remembered index without
// checking it first.
CONV_PROTO* CpicSlot(int index) {
    if (index < 0 || index >= conv_proto_count.load(std::memory_order_acquire)) return nullptr;
    return &chunks[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
}

// The id goes in before the flag. In the other order a search could match the slot against its
// previous id bits.
void CpicSlotAssignId(CONV_PROTO* slot, const unsigned char id[8]) {
    CpicIdStore(slot->ext_conv_id_bits, id);
    slot->id_assigned.store(1, std::memory_order_release);
}

int STIChangeTraceAll() {
    return ForEachSlot([](CONV_PROTO* s) {
        s->trace_level = cpic_tl.load();
        s->trace_file = cpic_tf.load();
    });
}

int STIChangeTraceLevelAll() {
    return ForEachSlot([](CONV_PROTO* s) { s->trace_level = cpic_tl.load(); });
}

int STIChangeTraceFileAll() {
    ct_level = cpic_tl.load();
    return ForEachSlot([](CONV_PROTO* s) { s->trace_file = cpic_tf.load(); });
}

// Makes the first table only; VUN_CMMAXCONV does the growing. If a table exists, a request that
// fits in cpic_max_conv succeeds unchanged and a larger one returns CM_RESOURCE_FAILURE_RETRY.
int STIAllocConvMem(int n) {
    CsLock lock;
    if (conv_proto_count.load() > 0) {
        if (cpic_max_conv.load() < n) {
            CpicTrc(2, u"%s: oops no_elem=%d > cpic_max_conv=%d\n", u"STIAllocConvMem", n,
                    cpic_max_conv.load());
            return CM_RESOURCE_FAILURE_RETRY;
        }
        CpicTrc(2, u"%s: already allocated (%d)\n", u"STIAllocConvMem", cpic_max_conv.load());
        return CM_OK;
    }
    if (!GrowTo(0, n)) {
        // The count is still 0 here, so the table goes on counting as absent. Chunks already made
        // stay in place and a later attempt uses them again.
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno, TableBytes(n));
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    cpic_max_conv = n;
    cpic_curr_conv = 0;
    cpic_peak_conv = 0;
    conv_proto_count.store(n, std::memory_order_release);
    return CM_OK;
}

void CpicFreeSlots() {
    CsLock lock;
    // The count drops first, so CpicSlot returns null for every index from then on, before the
    // chunks are deleted.
    conv_proto_count.store(0, std::memory_order_release);
    for (auto& c : chunks) delete[] c.exchange(nullptr);
}

// Claims the first free slot under the lock, then fills it outside the lock. That works because
// in_use keeps other callers from claiming it and the cleared id_assigned hides it from searches
// until an id is assigned. *index is written only on success.
int STIGetNewConv(const VUN_UTF16* caller, int* index) {
    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) return CM_RESOURCE_FAILURE_RETRY;
    CONV_PROTO* slot = nullptr;
    int i = 0;
    {
        CsLock lock;
        int n = conv_proto_count.load();
        for (; i < n; ++i) {
            CONV_PROTO* s = CpicSlot(i);
            if (s->in_use.load(std::memory_order_relaxed) == 0) {
                slot = s;
                break;
            }
        }
        if (slot != nullptr) {
            // The new slot becomes the place where STISearchConv looks first.
            glob->conv_index = i;
            slot->select_request_time = 0;  // read by the select-mask check under this lock
            slot->in_use.store(1, std::memory_order_release);
            if (++cpic_curr_conv > cpic_peak_conv) cpic_peak_conv = cpic_curr_conv;
        }
    }
    if (slot == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_MAX_CONV, nullptr, 0,
                     cpic_max_conv.load());
        CpicTrcErrInfo();
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    auto* snc = static_cast<CPIC_SNC_DATA*>(std::calloc(1, sizeof(CPIC_SNC_DATA)));
    auto* dt = static_cast<unsigned char*>(std::calloc(1, CPIC_DT_BLOCK_SIZE));
    if (snc == nullptr || dt == nullptr) {
        // Reports the size of the first allocation that failed. The slot does not own either block
        // yet, so both are freed here and not by the reset.
        int size = snc == nullptr ? int(sizeof(CPIC_SNC_DATA)) : CPIC_DT_BLOCK_SIZE;
        std::free(snc);
        std::free(dt);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, caller, errno, size);
        // Gives the slot back and takes it out of cpic_curr_conv again; the peak keeps the brief
        // increase.
        STIInitConvProto(slot, 1);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    snc->version = 1;
    snc->snc_mode = 2;
    snc->snc_role = 0;
    slot->snc_data = snc;
    slot->dt_block = dt;
    // Level and file are copied under one lock so that the slot gets a matching pair.
    DpLock();
    slot->trace_level = cpic_tl.load();
    slot->trace_file = cpic_tf.load();
    DpUnlock();
    TakeProcessSettings(slot);
    VUN_UTF16 state[64];
    CpicSlotTrc(slot, 2, u"%s: new buffer state = %s\n", caller,
                STICpicBufferStateText(slot->buffer_state, state, 64));
    slot->rcv_timeout = cpic_timeout.load();
    slot->ping_begin_interval = CpicNowSeconds();
    // ResetSlot leaves these functions null, so a slot has its read, write and close functions
    // only after it was taken here.
    slot->read_fn = STINiRead;
    slot->read_fn_name = u"STINiRead";
    slot->write_fn = STINiWrite;
    slot->write_fn_name = u"STINiWrite";
    slot->close_fn = STINiCloseHandle;
    slot->close_fn_name = u"STINiCloseHandle";
    slot->slot_index = i;
    CpicTrc(2, u"%s: conv_proto entry %d found and initialized\n", caller, i);
    *index = i;
    return CM_OK;
}

// The globals are started first because the slot search needs the table to exist. On failure *slot
// is left untouched.
int CpicTakeNewSlot(const VUN_UTF16* caller, CONV_PROTO** slot, unsigned char host_fatal, FILE* trace_stream,
                    int trace_level) {
    int rc = CpicStartGlobals(host_fatal, trace_stream, trace_level);
    if (rc != CM_OK) return rc;
    int index = -1;
    rc = STIGetNewConv(caller, &index);
    if (rc != CM_OK) return rc;
    *slot = CpicSlot(index);
    return CM_OK;
}

// Pass count_down 1 only for a slot that STIGetNewConv counted; otherwise cpic_curr_conv falls
// below the real number. A lock error is returned in preference to an unlock error.
int STIInitConvProto(CONV_PROTO* slot, unsigned char count_down) {
    time_t now = CpicNowSeconds();
    int rc = ThrCSLock(&conv_proto_cs);
    ResetSlot(slot, now);
    if (count_down == 1) --cpic_curr_conv;
    int unlock = ThrCSUnlock(&conv_proto_cs);
    return rc != 0 ? rc : unlock;
}

// Tries the slot at glob->conv_index first and then scans the table, all without the table lock.
// also_gw allows a match on the gateway id as well. report 1 records C_NO_CONV when nothing
// matches; a null id returns null with no error recorded.
CONV_PROTO* STISearchConv(const unsigned char* id, unsigned char report, unsigned char also_gw) {
    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) {
        CpicTrcErrInfo();
        return nullptr;
    }
    if (id == nullptr) return nullptr;
    // An id of blanks belongs to no conversation: slots being set up carry it.
    if (!IsBlankId(id)) {
        CONV_PROTO* s = CpicSlot(glob->conv_index);
        if (Findable(s)) {
            if (IdEquals(s->ext_conv_id_bits, id)) {
                CpicSlotTrc(s, 2, u"%s: found conv without search\n", kSearch);
                return s;
            }
            if (also_gw != 0 && IdEquals(s->gw_conv_id_bits, id)) {
                CpicSlotTrc(s, 2, u"%s: found gwy conv without search\n", kSearch);
                return s;
            }
        }
        int n = conv_proto_count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            s = CpicSlot(i);
            if (Findable(s) && IdEquals(s->ext_conv_id_bits, id)) {
                CpicSlotTrc(s, 2, u"%s: found conv after search (%d)\n", kSearch, i);
                // Only a plain search moves the remembered index. The duplicate check in
                // STICheckConv passes also_gw 1 and so leaves the current conversation alone.
                if (also_gw == 0) glob->conv_index = i;
                return s;
            }
        }
        // A second pass, so that in the scan a slot's own id wins over a gateway id held by a slot
        // with a lower index.
        for (int i = 0; also_gw != 0 && i < n; ++i) {
            s = CpicSlot(i);
            if (Findable(s) && IdEquals(s->gw_conv_id_bits, id)) {
                CpicSlotTrc(s, 2, u"%s: found gwy conv after search (%d)\n", kSearch, i);
                return s;
            }
        }
    }
    if (report == 1) {
        // Eight characters and the terminator.
        VUN_UTF16 text[9] = {};
        A7nToUcn(text, reinterpret_cast<const char*>(id), 8);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_CONV, nullptr, 0, text);
        CpicTrcErrInfo();
    }
    return nullptr;
}

// True if some slot holds the id, either as its own or as its gateway id. It is used to test
// whether a new id is still free.
bool STICheckConv(const unsigned char* id) { return STISearchConv(id, 0, 1) != nullptr; }

// Under conv_proto_cs (CpicSlotTakeGwId), so no other slot takes the
// candidate between its check and its assignment.
void STIGenerateNewConvId(CONV_PROTO* slot) {
    unsigned char gw[8];
    CpicIdLoad(slot->gw_conv_id_bits, gw);
    unsigned char id[8];
    std::memcpy(id, gw, 8);
    bool found = false;
    // Changes one position at a time and tries up to ten values there. From 12345678 the first
    // candidate is 22345678. After ten steps a digit is back at its start, so the next position
    // begins from the gateway id again: 13345678.
    for (int pos = 0; pos < 8 && !found; ++pos) {
        for (int step = 0; step < 10 && !found; ++step) {
            if (++id[pos] > '9') id[pos] = '0';
            found = !IsBlankId(id) && !STICheckConv(id);
        }
    }
    // If none of those is free, numbered ids follow: counter 1 gives 00000001. Past 99999999 the
    // number no longer fits in eight characters, so the counter restarts if that candidate is
    // taken.
    while (!found) {
        int counter = conv_id_counter.fetch_add(1) + 1;
        char text[16];
        std::snprintf(text, sizeof text, "%08d", counter);
        std::memcpy(id, text, 8);
        found = !STICheckConv(id);
        if (!found && counter > 99999999) conv_id_counter = 0;
    }
    CpicSlotAssignId(slot, id);
    VUN_UTF16 from[9] = {}, to[9] = {};
    A7nToUcn(from, reinterpret_cast<const char*>(gw), 8);
    A7nToUcn(to, reinterpret_cast<const char*>(id), 8);
    CpicSlotTrc(slot, 2, u"%s: generate new conversation id %.*s => %.*s\n", u"STIGenerateNewConvId", 8, from,
                8, to);
}

void CpicSetIdCheckedHookForTest(void (*hook)(CONV_PROTO* slot)) {
    id_checked_hook.store(hook, std::memory_order_release);
}

void CpicSetLocalIdCounterForTest(int value) { conv_id_counter.store(value); }

// Stores the gateway id and gives the slot its own id: the same one if it is free, a generated one
// if not. Returns true if a new id was needed. blank_taken makes a blank id count as taken, which
// the search alone would not do.
bool CpicSlotTakeGwId(CONV_PROTO* slot, const unsigned char id[8], bool blank_taken, const VUN_UTF16* name) {
    // One step under the table lock: a client and an accepted server of one
    // process get the same gateway id through a relay, and two checks before
    // either assignment would leave both slots with it.
    CsLock lock;
    const bool taken = (blank_taken && IsBlankId(id)) || STICheckConv(id);
    // Runs between the check and the assignment, with the table lock held.
    if (auto hook = id_checked_hook.load(std::memory_order_acquire)) hook(slot);
    if (taken) CpicSlotTrc(slot, 2, u"%s: found duplicate conversation id\n", name);
    // Must come before the generation, which reads the gateway id from the slot as its starting
    // point.
    CpicIdStore(slot->gw_conv_id_bits, id);
    if (taken) {
        STIGenerateNewConvId(slot);
    } else {
        CpicSlotAssignId(slot, id);
    }
    return taken;
}

// -1 means that no IDX= parameter was given.
int STIGetConnIdx() {
    const VUN_UTF16* value = StSearchPar(u"IDX=", 0);
    return value != nullptr ? static_cast<int16_t>(strtolU16(value, nullptr, 10)) : -1;
}

// Sets the table size: makes the table if there is none, otherwise grows it. It never shrinks;
// asking for no more than the present size succeeds without a change.
int VUN_CMMAXCONV(int n) {
    constexpr const VUN_UTF16* kFn = u"VUN_CMMAXCONV";
    if (CTrcInitLib() != 0) {
        // Goes to stderr because the trace library is what failed to start.
        fprintfU16(stderr, u"%s: CTrcInitLib() failed\n", kFn);
        return CM_UNSUCCESSFUL;
    }
    CpicTrc(2, u"*************** %s (%d) ***************\n", kFn, n);
    int cs = STInitCS();
    // THR_RC_EXISTS is fine: an earlier call has already created the lock.
    if (cs != THR_RC_OK && cs != THR_RC_EXISTS) {
        VUN_UTF16 text[64];
        snprintf_sU16(text, 64, u"ThrCSInit(conv_proto_cs) failed (%d)", cs);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_CS_ERROR, kFn, 0, text);
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: %s", kFn, text);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (n > CPIC_MAX_CONV_LIMIT) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: %d > %d\n", kFn, n, CPIC_MAX_CONV_LIMIT);
        return CM_PARAMETER_ERROR;
    }
    {
        CsLock lock;
        int have = conv_proto_count.load();
        if (have > 0) {
            if (n <= have) {
                CpicTrc(2, u"%s: value lower than actual size (%d)\n", kFn, have);
                return CM_OK;
            }
            // Growing is allowed only while no conversation is counted as in use.
            if (cpic_curr_conv != 0) {
                CpicTrc(2, u"%s: number of connection not 0 (%d)\n", kFn, cpic_curr_conv);
                return CM_PROGRAM_STATE_CHECK;
            }
            // On failure the count keeps its old value, so the old table stays in use at its old
            // size.
            if (!GrowTo(have, n)) {
                CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"realloc", errno,
                             TableBytes(n));
                return CM_UNSUCCESSFUL;
            }
            cpic_max_conv = n;
            conv_proto_count.store(n, std::memory_order_release);
            CpicTrc(2, u"%s: reallocated %d -> %d conversation slots\n", kFn, have, n);
            CpicTrc(2, u"%s: ok\n", kFn);
            return CM_OK;
        }
    }
    // Reached only without a table. The lock was released at the end of the block above, and
    // STIAllocConvMem takes it again and repeats the check for an existing table.
    if (n < 1) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: %d < 0\n", kFn, n);
        return CM_PARAMETER_ERROR;
    }
    int rc = STIAllocConvMem(n);
    if (rc != CM_OK) {
        CpicTrc(2, u"%s: can't allocate memory for %d conversations\n", kFn, n);
        return rc;
    }
    CpicTrc(2, u"%s: allocated %d conversation slots\n", kFn, n);
    CpicTrc(2, u"%s: ok\n", kFn);
    // The table may be made before the process is initialised, so the rest of the start is done
    // here if it has not run yet.
    if (cpic_initialized.load() == 0) return STInitGlobals(&rc, 1, nullptr, 0);
    return CM_OK;
}
