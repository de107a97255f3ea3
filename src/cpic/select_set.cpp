// The process's one select set and its wakeup channel: creation, the
// requests other threads post to the waiting thread, and the slot's select
// status.
//
// Requests name their slot by index and generation, never by a pointer: the
// waiting thread checks every field against the slot before it applies one.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "cpic/select_set_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/nisel.h"
#include "ni/niwakeup.h"
#include "runtime/u16printf.h"

namespace {

// Null means the system clock. A function set here drives both CpicNowSeconds and CpicNowMillis,
// so the two stay consistent under test.
std::atomic<time_t (*)()> test_clock{nullptr};
// When set, Post hands its requests to this function instead of NiWakeupExec2; null restores the
// real channel.
std::atomic<CPIC_WAKEUP_SEND_FN> wakeup_send_for_test{nullptr};

// Indexed by the status value itself, so the order must follow the numeric CPIC_STAT_ constants.
constexpr const VUN_UTF16* kStatNames[] = {
    u"CPIC_STAT_INIT", u"CPIC_STAT_ADD", u"CPIC_STAT_SUB",    u"CPIC_STAT_DEL", u"CPIC_STAT_GET",
    u"CPIC_STAT_RUN3", u"CPIC_STAT_SEL", u"CPIC_STAT_CALLER", u"CPIC_STAT_RUN", u"CPIC_STAT_WAIT",
};

}  // namespace

// Published with release once complete; readers outside wakeup_cs acquire.
std::atomic<NISEL*> cpic_selset{nullptr};
NI_WAKEUP_SERVER* cpic_wakeup_server = nullptr;
NI_WAKEUP_CLIENT* cpic_wakeup_client = nullptr;
// Holds -1 while no wakeup server handle is open.
std::atomic<int> cpic_server_nihdl{-1};
// Becomes 1 as the last step of STIInitSelSet; until then the pointers above may be null or half
// set up.
std::atomic<unsigned char> cpic_selset_initialized{0};

// Counts on the monotonic clock, so changes to the system time don't disturb intervals. The values
// can't be compared with calendar time.
time_t CpicNowSeconds() {
    // Loaded once into a local, so the pointer tested is also the one called, even if another
    // thread swaps it in between.
    time_t (*fn)() = test_clock.load(std::memory_order_acquire);
    if (fn != nullptr) return fn();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

long long CpicNowMillis() {
    time_t (*fn)() = test_clock.load(std::memory_order_acquire);
    if (fn != nullptr) return 1000LL * fn();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut, not rounded: 2 s and 345678901 ns give 2345. A test clock has whole
    // seconds only, so 5 gives 5000.
    return 1000LL * ts.tv_sec + ts.tv_nsec / 1000000;
}

void CpicSetClockForTest(time_t (*now)()) { test_clock.store(now, std::memory_order_release); }

void CpicSetWakeupSendForTest(CPIC_WAKEUP_SEND_FN send) {
    wakeup_send_for_test.store(send, std::memory_order_release);
}

const VUN_UTF16* CpicStatOpcode2Str(int status) {
    if (status < 0 || status >= int(sizeof kStatNames / sizeof kStatNames[0])) return u"?";
    return kStatNames[status];
}

// The acquire pairs with the release store that ends STIInitSelSet: whoever sees true also sees
// the finished set and wakeup channel.
bool CpicSelSetReady() { return cpic_selset_initialized.load(std::memory_order_acquire) != 0; }

// Gated by the flag, because a set can already be stored while the wakeup channel is missing,
// either during creation or after a failed attempt.
NISEL* CpicSelSet() { return CpicSelSetReady() ? cpic_selset.load(std::memory_order_acquire) : nullptr; }

// Creates the set and its wakeup channel once per process and may be called repeatedly. The result
// is returned and, if rc is given, stored there as well. After a failure the flag stays 0, so a
// later call tries again.
int STIInitSelSet(int* rc) {
    static const VUN_UTF16 fn[] = u"STIInitSelSet";
    auto done = [rc](int result) {
        if (rc != nullptr) *rc = result;
        return result;
    };
    CpicTrcInit(1, 1, 0, 0, fn);
    if (int grc = CpicStartGlobals(0); grc != CM_OK) return done(grc);
    if (CpicSelSetReady()) return done(CM_OK);
    int lrc = ThrCSLock(&wakeup_cs);
    if (lrc != 0) {
        VUN_UTF16 text[64];
        snprintf_sU16(text, 64, u"ThrCSLock(wakeup_cs) failed (%d)", lrc);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_CS_ERROR, fn, 0, text);
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: %s", fn, text);
        return done(CM_PRODUCT_SPECIFIC_ERROR);
    }
    // Declared only after the lock was obtained, so that each later return releases it and the
    // failed lock above doesn't.
    struct Unlock {
        ~Unlock() { ThrCSUnlock(&wakeup_cs); }
    } unlock;
    // Checked again under the lock, since another thread may have finished the work while this one
    // waited.
    if (CpicSelSetReady()) return done(CM_OK);
    CpicTrc(2, u"*************** %s ***************\n", fn);
    // A set left by an attempt that failed later is kept and used again, so a retry opens only the
    // wakeup channel.
    if (cpic_selset.load(std::memory_order_relaxed) == nullptr) {
        NISEL* set = nullptr;
        int max = cpic_max_conv.load();
        // Room for a handle of every slot and for the wakeup server's.
        int nrc = NiSelNewSet2(&set, max + 1);
        if (nrc != 0) {
            NiErrSet(nrc);
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelNewSet(%p,%d) failed (%d)", fn,
                         static_cast<void*>(set), max, nrc);
            return done(CM_RESOURCE_FAILURE_NO_RETRY);
        }
        cpic_selset.store(set, std::memory_order_release);
        CpicTrc(2, u"%s: created select set (%d sockets)\n", fn, max);
        CpicTrc(3, u"%s: created select set at address %p \n", fn, static_cast<void*>(set));
    }
    NISEL* set = cpic_selset.load(std::memory_order_relaxed);
    cpic_wakeup_server = nullptr;
    int nrc = NiWakeupOpen(&cpic_wakeup_server);
    if (nrc != 0) {
        NiErrSet(nrc);
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiWakeupOpen failed (%s)\n", fn, NiErrStr(nrc));
        return done(CM_RESOURCE_FAILURE_NO_RETRY);
    }
    NI_HDL server = NiWakeupGetNiHdl(cpic_wakeup_server);
    CpicTrc(2, u"%s: opened server handle %d\n", fn, server);
    auto close_server = [&] {
        int crc = NiWakeupClose(&cpic_wakeup_server);
        if (crc != 0) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiWakeupClose() failed (%s)\n", fn,
                         NiErrStr(crc));
        } else {
            CpicTrc(2, u"%s: closed server handle\n", fn);
        }
        cpic_server_nihdl = -1;
    };
    nrc = NiWakeupAttach(cpic_wakeup_server, &cpic_wakeup_client);
    if (nrc != 0) {
        NiErrSet(nrc);
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiWakeupAttach() failed (%s)\n", fn, NiErrStr(nrc));
        close_server();
        return done(CM_RESOURCE_FAILURE_NO_RETRY);
    }
    CpicTrc(2, u"%s: attached to server\n", fn);
    nrc = NiSelSet(set, server, NI_READ, nullptr);
    if (nrc != 0) {
        NiErrSet(nrc);
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelSet(%p,%d,NI_READ,NULL) failed (%s)\n", fn,
                     static_cast<void*>(set), server, NiErrStr(nrc));
        // Undone in reverse order: the client is detached before the server it is attached to is
        // closed.
        int drc = NiWakeupDetach(&cpic_wakeup_client);
        if (drc != 0) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiWakeupDetach failed (%s)\n", fn, NiErrStr(drc));
        } else {
            CpicTrc(2, u"%s: detach from wakeup server\n", fn);
        }
        close_server();
        return done(CM_RESOURCE_FAILURE_NO_RETRY);
    }
    cpic_server_nihdl = server;
    CpicTrc(2, u"%s: ok\n", fn);
    // Must stay last. Threads that see the flag use the set and the client without taking
    // wakeup_cs.
    cpic_selset_initialized.store(1, std::memory_order_release);
    return done(CM_OK);
}

void CpicFillWakeupRequest(unsigned char* request, int handle, unsigned char mode, int op, int slot_index,
                           uint32_t generation) {
    // Clears the bytes that no field covers, so the request has no leftover stack content. The
    // fields are then copied bytewise, which works at offsets of any alignment.
    std::memset(request, 0, CPIC_WAKEUP_REQUEST_LEN);
    std::memcpy(request + wakeup::kHandle, &handle, 4);
    request[wakeup::kMode] = mode;
    std::memcpy(request + wakeup::kOp, &op, 4);
    std::memcpy(request + wakeup::kSlot, &slot_index, 4);
    std::memcpy(request + wakeup::kGeneration, &generation, 4);
}

namespace {

// Marks the slot, then sends the request; the mark stands when the send fails.
int Post(CONV_PROTO* slot, int handle, unsigned char mode, int op, void* user_data, const VUN_UTF16* fn) {
    // Read before the lock, so two posting threads may enter in the other order; the comparison
    // below keeps the later time and never moves it back.
    time_t now = CpicNowSeconds();
    unsigned char request[CPIC_WAKEUP_REQUEST_LEN];
    CpicFillWakeupRequest(request, handle, mode, op, slot->slot_index,
                          slot->generation.load(std::memory_order_acquire));
    {
        CsLock lock;
        // The waiting thread takes the pointer from the slot, never from the request.
        if (op == CPIC_STAT_ADD) slot->user_data = user_data;
        slot->select_status = op;
        if (now > slot->select_request_time) slot->select_request_time = now;
    }
    // Stays the result when the set isn't ready. The slot has been marked by then, but no request
    // is sent.
    int rc = NIEINVAL;
    if (CpicSelSetReady()) {
        CPIC_WAKEUP_SEND_FN send = wakeup_send_for_test.load(std::memory_order_acquire);
        rc = send != nullptr ? send(request, CPIC_WAKEUP_REQUEST_LEN)
                             : NiWakeupExec2(cpic_wakeup_client, request, CPIC_WAKEUP_REQUEST_LEN);
    }
    // Indexed by op, so only add, sub and del may be posted; entry 0 is just a filler. The line is
    // traced before rc is looked at, so it also appears for a failed send.
    static constexpr const VUN_UTF16* kPosted[] = {
        nullptr,
        u"%s: set Select Status add (CPIC_STAT_ADD) for hdl %d\n",
        u"%s: set Select Status clear (CPIC_STAT_SUB) for hdl %d\n",
        u"%s: set Select Status del (CPIC_STAT_DEL) for hdl %d\n",
    };
    CpicTrc(2, kPosted[op], fn, handle);
    if (rc != 0) {
        if (op == CPIC_STAT_DEL) {
            CpicSlotErr(slot, __LINE__, u"%s: NiWakeupExec2(%p,%p,%d) failed (%s)\n", fn,
                        static_cast<void*>(cpic_wakeup_client), static_cast<void*>(request),
                        CPIC_WAKEUP_REQUEST_LEN, NiErrStr(rc));
        } else {
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         op == CPIC_STAT_ADD ? u"%s: NiWakeupExec2(%p,%p,%d)) failed (%s)\n"
                                             : u"%s: NiWakeupExec2(%p,%p,%d) failed (%s)\n",
                         fn, static_cast<void*>(cpic_wakeup_client), static_cast<void*>(request),
                         CPIC_WAKEUP_REQUEST_LEN, NiErrStr(rc));
        }
    }
    return rc;
}

}  // namespace

int STISelSet(CONV_PROTO* slot, int handle, unsigned char mode, void* user_data) {
    return Post(slot, handle, mode, CPIC_STAT_ADD, user_data, u"STISelSet");
}

int STISelClear(CONV_PROTO* slot, int handle, unsigned char mode) {
    return Post(slot, handle, mode, CPIC_STAT_SUB, nullptr, u"STISelClear");
}

// The handle's queue entries are dealt with before the delete request is posted. Mode is 0 here,
// as a delete names no read or write interest.
int STISelDelete(CONV_PROTO* slot, int handle) {
    STISelDeleteQueue(handle);
    return Post(slot, handle, 0, CPIC_STAT_DEL, nullptr, u"STISelDelete");
}

// Changes only the slot's mark: no request is sent and select_request_time stays as it is, unlike
// in Post.
int STISetStatus(int status, CONV_PROTO* slot, const VUN_UTF16* caller) {
    {
        CsLock lock;
        slot->select_status = status;
    }
    CpicSlotTrc(slot, 2, u"%s: set Select Status on hdl %d to %16.16s\n", caller, slot->gw_hdl,
                CpicStatOpcode2Str(status));
    return 0;
}

// Goes through the slots in index order and returns the first one in use with this handle. A miss
// is traced as an error, so this isn't suited to mere probing.
CONV_PROTO* STISearchConvFromHdl(int handle) {
    static const VUN_UTF16 fn[] = u"STISearchConvFromHdl";
    // Keeps the no-handle value from matching a slot whose io_hdl is -1.
    if (handle == -1) return nullptr;
    int n = conv_proto_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        CONV_PROTO* s = CpicSlot(i);
        if (s->in_use.load(std::memory_order_acquire) != 0 && s->io_hdl == handle) {
            CpicTrc(2, u"%s: found conv after search (%d)\n", fn, i);
            return s;
        }
    }
    CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: Ni handle NOT found in conv_proto \n", fn);
    return nullptr;
}
