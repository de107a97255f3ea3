// Reorganisation, reconnect and invalidation of the cache block, and the
// locks every writer takes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// The wait before a block is cleared: runs keep their own block, so nothing
// needs to wait.
constexpr int kWaitBeforeClearing = 0;

// The dd_reorg_version for which duvi_general_db_init last succeeded in this process. A block with
// a higher number makes rscpnr__need_reorg run it again.
std::atomic<int32_t> h_duvi_dd_reorg_version{0};

int reportCacheReorg(int code, int errmask, int location, const VUN_UTF16* text, const VUN_UTF16* id,
                     const VUN_UTF16* par1 = nullptr, int len1 = 0) {
    return rscpe__error(code, u'C', errmask, kDuviModule, location, __LINE__, text, id, par1, len1, nullptr,
                        0);
}

// Release order makes the writes done before it visible to a query that reads the new number with
// acquire.
void setReorgVersion(CCCC* b, int32_t v) {
    std::atomic_ref<int32_t>(b->reorg_version).store(v, std::memory_order_release);
}

// Code-page queries read the flag without the mutex.
void setReorgDone(CCCC* b, uint8_t done) {
    std::atomic_ref<uint8_t>(b->reorg_done).store(done, std::memory_order_release);
}

// A null reason is replaced by def, and its length is then measured. A negative length means
// "measure", at most 36 units; longer texts are cut to 36. The default of rscpict3, with 34 units,
// fits whole.
void setReason(CCCC* b, const VUN_UTF16* reason, int len, const VUN_UTF16* def) {
    if (!reason) {
        reason = def;
        len = -1;
    }
    if (len < 0) len = static_cast<int>(strnlenU16(reason, 36));
    duvi_pad(b->reorg_reason, 36, reason, len > 36 ? 36 : len);
}

void ownIds(int32_t ids[2]) {
    ids[0] = static_cast<int32_t>(getpid());
    ids[1] = static_cast<int32_t>(getppid());
}

// A fresh block of length bytes from the allocation hook, or null.
CCCC* newBlock(int32_t length, int* rc) {
    void* block = nullptr;
    char first = 0, attached = 0;
    VUN_UTF16 kind[12];
    *rc = duviHook_AllocateCCCC()(&block, &first, &attached, kind, length, 64, 24, 12);
    // A hook that reports success but delivers no block is turned into an error, so a null return
    // from here goes with a nonzero *rc.
    if (*rc == 0 && !block) *rc = RSCPEINTERN;
    return *rc ? nullptr : static_cast<CCCC*>(block);
}

// Adds instead of assigning, so counts the target gathered while it was being set up are kept.
template <class T>
void addCounts(T* to, const T* from, int n) {
    for (int i = 0; i < n; ++i) to[i] += from[i];
}

}  // namespace

// Checks that the areas follow one another without overlap: header, code page rows, T1, T2, T7,
// with the last one ending at the block's length. Gaps are accepted except directly after the
// header and at the end. The length is compared first, before the offsets are used.
bool duvi_block_sound(const CCCC* b, int32_t allocated) {
    if (!b || b->length != allocated || allocated < kCcccMinLength) return false;
    if (memcmp(b->eyecatcher, u">>RSCPCCC<<", 22) != 0 || b->magic != kCcccMagic) return false;
    // Computed in 64 bits, so that a wild noof_char_codes cannot overflow the product and pass the
    // comparison below.
    int64_t rowsEnd = kCcccHeaderBytes + static_cast<int64_t>(kCcccRowBytes) * b->noof_char_codes;
    return b->tcp01_offset == rowsEnd && rowsEnd <= b->first_t1 && b->first_t1 % kCcccT1Bytes == 0 &&
           b->first_t1 <= b->end_t1 && b->end_t1 % kCcccT1Bytes == 0 && b->end_t1 <= b->first_t2 &&
           b->first_t2 <= b->end_t2 && b->end_t2 <= b->first_t7 && b->first_t7 <= b->end_t7 &&
           b->end_t7 == b->length;
}

// Moves the calling thread's counters into the block. In other states than initialized nothing
// happens and the thread keeps its counts for a later flush. The additions are plain, not atomic,
// so the caller must keep other writers out.
void duvi_flush_statistics(CCCC* b) {
    if (!b || duvi_ccc_state() != kCccInitialized) return;
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    b->conv_bytes_in += t->conv_bytes_in;
    b->conv_bytes_out += t->conv_bytes_out;
    b->lookups += t->lookups;
    b->create_object += t->create_object;
    addCounts(b->object_counters, t->object_counters, 18);
    for (int i = 0; i < 32; ++i) b->table_reads[i] += static_cast<uint32_t>(t->reads_pending[i]);
    // Cleared right after the transfer; otherwise the next flush would add the same amounts again.
    t->conv_bytes_in = t->conv_bytes_out = 0;
    t->lookups = t->create_object = 0;
    memset(t->object_counters, 0, sizeof t->object_counters);
    memset(t->reads_pending, 0, sizeof t->reads_pending);
}

void duvi1agwp__once_after_i_got_write_permission() { duvi_flush_statistics(rscpmpGet()); }

// Order is mutex first, then write permission. If the permission is refused the mutex goes back,
// so the caller holds both on 0 and neither on an error.
int duviRequestSemaAndWritePermission(int location) {
    int rc = duviHook_GetSemaphore()(location, 0);
    if (rc) return rc;
    rc = duviHook_GetWritePermission()(location, 1);
    if (rc) {
        duviHook_RelSemaphore()(location, 0);
        return rc;
    }
    // The first moment at which this thread may write to the block, so its pending counters go in
    // now.
    duvi1agwp__once_after_i_got_write_permission();
    return 0;
}

namespace {

void describeFailure(const VUN_UTF16* holder, int location) {
    duviHook_DescrSemaphore()(
        holder, location, [](const VUN_UTF16* t, int n, void*) { rscptf1__trace_function(t, n); }, nullptr, 3,
        nullptr);
}

}  // namespace

// Gives back in the reverse order of the request. The mutex is released even when the permission
// could not be, and its error takes precedence in the result.
int duviReleaseWritePermissionAndSema(int location) {
    int prc = duviHook_RelWritePermission()(location, 1);
    int mrc = duviHook_RelSemaphore()(location, 0);
    if (mrc) {
        describeFailure(u"after failing duviReleaseWritePermissionAndSema", location);
        return mrc;
    }
    return prc;
}

// Mutex without write permission, and therefore without the statistics flush that
// duviRequestSemaAndWritePermission does.
int rscpqs__request_sema(int location) { return duviHook_GetSemaphore()(location, 0); }

int rscprs__release_sema(int location) {
    int rc = duviHook_RelSemaphore()(location, 0);
    if (rc) describeFailure(u"after failing rscprs__release_sema", location);
    return rc;
}

// Enters the block's own address in the first free of five slots; nothing happens when it is
// already there or all slots hold other addresses. Mode 2 means the caller may already write. With
// lock set, mode 1 fetches the permission and the other modes fetch mutex and permission; what is
// fetched here is still held on return.
void rscpuaa__update_attach_address(int mode, int lock, int* result) {
    CCCC* b = duvi_write_block();
    if (!b) return;
    for (int i = 0; i < 5; ++i) {
        if (b->attach[i] == b) return;
        if (b->attach[i]) continue;
        if (mode == 2) {
            b->attach[i] = b;
        } else if (lock && mode == 1) {
            if (duviHook_GetWritePermission()(122, 1)) return;
            b->attach[i] = b;
            duvi_flush_statistics(b);
        } else if (lock) {
            if (duviRequestSemaAndWritePermission(123)) return;
            b->attach[i] = b;
        } else {
            return;
        }
        if (result) *result = 2;
        return;
    }
}

// Marks the block as outdated; the rebuilding is left to the next check that finds reorg_done at
// 0. The caller must hold the mutex and the write permission. A cache that was not started has
// nothing to invalidate and gives 0.
int rscpict3__invalidate_convert_tables(int, int, const VUN_UTF16* reason, int reasonLen, int errmask) {
    const int state = duvi_ccc_state();
    if (state == kCccNotStarted) return 0;
    if (state != kCccInitialized && state != kCccWrongVersion && state != kCccReinitialize) {
        VUN_UTF16 par[16];
        int n = snprintfU16(par, 16, u"%d&", state);
        return reportCacheReorg(1, errmask, 40, u"CCC in illegal state", u"F44", par, n);
    }
    // An error from the flush does not stop the invalidation; it is just passed on as the result.
    int rc = duvi_flush_tables();
    CCCC* b = rscpmpGet();
    if (!b) return rc;
    // One above both the block's number and the highest seen in this process, so that it differs
    // from what the queries remember. Block 7 and last seen 9 give 10.
    int32_t v = std::max(b->reorg_version, duvi_last_reorg_version_seen()) + 1;
    setReorgVersion(b, v);
    duvi_raise_reorg_version_seen(v);
    // The number is already raised at this point, but a query that notices it waits for the mutex
    // in mode 0 and so finds the flag cleared.
    setReorgDone(b, 0);
    ownIds(b->invalidated_by);
    setReason(b, reason, reasonLen, u"rscpict3_invalidate_convert_tables");
    return rc;
}

int rscpict3_invalidate_convert_tables(int a, int c, const VUN_UTF16* reason, int reasonLen, int errmask) {
    // The mutex too: a reorganisation may be replacing the block.
    int rc = duviRequestSemaAndWritePermission(95);
    if (rc) return rc;
    rc = rscpict3__invalidate_convert_tables(a, c, reason, reasonLen, errmask);
    duviReleaseWritePermissionAndSema(96);
    return rc;
}

// Tables whose name starts with DD get a path of their own: the converter tables are not flushed,
// but dd_reorg_version rises so that duvi_general_db_init is run again. Other names, and a null
// table, invalidate everything through rscpict3__invalidate_convert_tables.
int rscpict4_invalidate_convert_tables(const VUN_UTF16* table, int tableLen, const VUN_UTF16*, int,
                                       const VUN_UTF16* reason, int reasonLen, int errmask) {
    int rc = duviRequestSemaAndWritePermission(97);
    if (rc) return rc;
    if (table && tableLen < 0) tableLen = static_cast<int>(strnlenU16(table, 64));
    // A trailing asterisk is dropped before the prefix test: "DD*" shrinks to 2 units and matches,
    // "D*" shrinks to 1 and does not.
    if (table && tableLen > 0 && table[tableLen - 1] == u'*') --tableLen;
    if (table && tableLen >= 2 && table[0] == u'D' && table[1] == u'D') {
        CCCC* b = rscpmpGet();
        if (b && duvi_ccc_state() != kCccNotStarted) {
            ++b->dd_reorg_version;
            int32_t v = std::max(b->reorg_version, duvi_last_reorg_version_seen()) + 1;
            setReorgVersion(b, v);
            duvi_raise_reorg_version_seen(v);
            b->dd_reorg_done = 0;
            setReorgDone(b, 0);
            ownIds(b->invalidated_by);
            setReason(b, reason, reasonLen, u"rscpict4_invalidate_convert_tables");
        }
        rc = 0;
    } else {
        // The default reason is set here, with -1 to have it measured, so that the header names
        // this entry and not rscpict3.
        rc = rscpict3__invalidate_convert_tables(
            0, 0, reason ? reason : u"rscpict4_invalidate_convert_tables", reason ? reasonLen : -1, errmask);
    }
    duviReleaseWritePermissionAndSema(98);
    return rc;
}

// Rebuilds the block if reorg_done is 0 and catches up with dd_reorg_version. In mode 0 the
// function takes and returns mutex and permission itself. In mode 1 the caller holds the mutex,
// and a permission taken here stays with the caller. In mode 2 the caller holds both. Without a
// block there is nothing to do and the result is 0.
int rscpnr__need_reorg(int mode, int errmask) {
    const bool ownMutex = mode != 1 && mode != 2;
    if (ownMutex) {
        int rc = duviHook_GetSemaphore()(130, 0);
        if (rc) return rc;
    }
    CCCC* old = rscpmpGet();
    if (!old) {
        if (ownMutex) duviHook_RelSemaphore()(53, 0);
        return 0;
    }
    // The mutex is held by now, so mode 0 is passed on as 1. As lock is 0, just mode 2 can enter
    // an address here.
    rscpuaa__update_attach_address(mode == 0 ? 1 : mode, 0, nullptr);
    rscpsv__set_verbose(old->verbose);
    int result = 0;
    bool checkAfter = false, ownPermission = false;
    // Tested under the mutex: when several threads arrive for one generation, the first rebuilds
    // and the others find the flag set and skip this part.
    if (!old->reorg_done) {
        if (mode == 0 || mode == 1) {
            int rc = duviHook_GetWritePermission()(121, 1);
            if (rc) {
                if (ownMutex) duviHook_RelSemaphore()(119, 0);
                return rc;
            }
            ownPermission = true;
        }
        // Must come before the copying below, so that this thread's pending counts travel into the
        // new block with the rest.
        duvi_flush_statistics(old);
        // The old block stays as it is for the runs that read it: it is the
        // save, and the new layout goes into a block of its own.
        const CCCC& save = *old;
        const VUN_UTF16* dump = duviHook_vungparam()(u"duvi/ccc/dump");
        if (dump && dump[0] != u'0') {
            fputs("rscpmc:rscpnr__need_reorg()\n      : Last state before reorganizing:\n", stderr);
            duvi_dump_cache_status(&write_stderr);
        }
        duvi_syslog(u'i', u"E14", u"%-8s%*ld%-47.36s", u"RSCPCCC", 9, static_cast<long>(save.length),
                    save.reorg_reason);
        duvi_trace2(u"CCC cache with %ld bytes reorganizing because of %.*s.", static_cast<long>(save.length),
                    36, save.reorg_reason);
        duviHook_WaitBefClearCCCC()(kWaitBeforeClearing);
        int32_t c07 = save.cache07;
        // A stored size of 0 or of at least half the block is implausible and is derived from the
        // layout instead. For length 1000, 499 is kept, while 500 gives 2 * 500 >= 1000 and is
        // replaced by length minus end_t2. The doubling is done in 64 bits to avoid overflow.
        if (c07 == 0 || 2 * static_cast<int64_t>(c07) >= save.length) c07 = save.length - save.end_t2;
        // The old sizes are used again if they pass validation, the eyecatcher is intact and the
        // layout was not left half built. Otherwise the sizes are determined from scratch in the
        // else branch.
        const bool reusable =
            validate_cachesizes(save.length, c07) && validate_vuncode_max(save.max_intern_code) &&
            validate_uchar_max(save.max_enhanced_uchar) && memcmp(save.eyecatcher, u">>RSCPCCC<<", 22) == 0 &&
            save.layout_version != kCcccHalfCooked && save.layout_version != kCcccThreeQuarterCooked;
        CCCC* b = nullptr;
        if (reusable) {
            b = newBlock(save.length, &result);
            if (b) {
                // rscpmi__memory_init gets no block argument, so the block under construction has
                // to be announced before the call.
                duvi_set_building_block(b);
                result = rscpmi__memory_init(save.length, c07, static_cast<uint16_t>(save.max_intern_code),
                                             save.kind_of_memory, errmask);
                // An I/O error is accepted as well: the block is published below in any case and
                // needs its history and generation for the next attempt.
                if (result == 0 || result == RSCPEIO) {
                    b->magic = save.magic;
                    memcpy(b->createdate, save.createdate, sizeof b->createdate);
                    memcpy(b->created_by, save.created_by, sizeof b->created_by);
                    // The generation is kept, because the invalidation has already raised it. A
                    // query that remembers 7 sees 8 in the new block and checks; one that knows 8
                    // does not.
                    setReorgVersion(b, save.reorg_version);
                    memcpy(b->reorganized_by, save.reorganized_by, sizeof b->reorganized_by);
                    memcpy(b->invalidated_by, save.invalidated_by, sizeof b->invalidated_by);
                    b->noof_reorgs = save.noof_reorgs;
                    b->attaches = save.attaches;
                    b->lookups = save.lookups;
                    b->create_object = save.create_object;
                    b->conv_bytes_in = save.conv_bytes_in;
                    b->conv_bytes_out = save.conv_bytes_out;
                    b->fill_space_out = save.fill_space_out;
                    b->fill_bytes_out = save.fill_bytes_out;
                    b->trunc_bytes_in = save.trunc_bytes_in;
                    b->max_intern_code = save.max_intern_code;
                    b->max_enhanced_uchar = save.max_enhanced_uchar;
                    b->mbc_in_sbcs = save.mbc_in_sbcs;
                    b->mbc_copy = save.mbc_copy;
                    b->rfc_trace_mdmp = save.rfc_trace_mdmp;
                    b->rfc_trace_conversions = save.rfc_trace_conversions;
                    b->ICUObjID = save.ICUObjID;
                    addCounts(b->object_counters, save.object_counters, 18);
                    addCounts(b->table_reads, save.table_reads, 32);
                    duvi_raise_reorg_version_seen(save.reorg_version);
                }
            }
        } else {
            int32_t length = 0, cache07 = 0, vmax = 0, umax = 0;
            result = find_cachesizes(&length, &cache07);
            if (!result) result = find_vuncode_max(&vmax);
            if (!result) result = find_uchar_max(&umax);
            // The old header failed validation, so its numbers count only within plausible bounds.
            // With reorg_version 5000000, noof_reorgs 12 and last seen 15, the first is ignored
            // and gen becomes max(12, 15) + 1 = 16.
            int32_t gen = 1;
            if (save.reorg_version >= 2 && save.reorg_version <= 999999) gen = save.reorg_version;
            if (save.noof_reorgs > gen && save.noof_reorgs < 1000000) gen = save.noof_reorgs;
            gen = std::max(gen, duvi_last_reorg_version_seen()) + 1;
            // Skipped when one of the size lookups failed; b then stays null and the old block
            // remains the current one.
            if (!result) b = newBlock(length, &result);
            if (b) {
                duvi_set_building_block(b);
                VUN_UTF16 kind[12];
                memcpy(kind, save.kind_of_memory, sizeof kind);
                result = rscpmi__memory_init(length, cache07, static_cast<uint16_t>(vmax), kind, errmask);
                if (result == 0 || result == RSCPEIO) {
                    setReorgVersion(b, gen);
                    ownIds(b->reorganized_by);
                    // Fewer fields cross over than in the branch above: lookups, byte totals and
                    // creation data stay as the initialisation left them.
                    b->noof_reorgs = save.noof_reorgs;
                    addCounts(b->table_reads, save.table_reads, 32);
                    b->rfc_trace_mdmp = save.rfc_trace_mdmp;
                    b->rfc_trace_conversions = save.rfc_trace_conversions;
                    b->ICUObjID = save.ICUObjID;
                    duvi_raise_reorg_version_seen(gen);
                    duvi_syslog(u'i', u"E10", u"%-8s%*ld", u"RSCPCCC", 9, static_cast<long>(length));
                    duvi_trace2(u"CCC cache with %ld bytes reorganized.", static_cast<long>(length));
                }
            }
        }
        if (b) {
            duvi_set_building_block(nullptr);
            // The new block enters its own address in slot 0, where rscpuaa__update_attach_address
            // will find it at once.
            b->attach[0] = b;
            // The release store comes after the header is filled, so a thread that acquires the
            // pointer sees the finished contents. The old block is retired afterwards, when it is
            // no longer the one handed out.
            rscpmp.store(b, std::memory_order_release);
            duvi_retire_block(old, 23);
        }
        // Also after a failure: the check reports what the block holds now.
        checkAfter = true;
        const int state = duvi_ccc_state();
        // The new block if one was allocated, otherwise still the old one.
        CCCC* cur = rscpmpGet();
        if (result == 0) {
            setReorgDone(cur, 1);
            ownIds(cur->reorganized_by);
            ++cur->noof_reorgs;
            if (state == kCccReinitialize) {
                duvi_trace1(u"Code page converter switched back to initialized state. CCC.reorg_done=%c.",
                            'T');
                duvi_syslog(u' ', u"CQE", u"%-53s%-8s%-3s", u"CCC in initialized state.", u"rscpmc", u"135");
            }
            rscpss__set_h_ccc_state(kCccInitialized);
        } else if (result == RSCPEIO) {
            if (state != kCccReinitialize) {
                char before = cur->reorg_done ? 'T' : 'f';
                rscpss__set_h_ccc_state(kCccReinitialize);
                setReorgDone(cur, 0);
                duvi_trace1(u"Code page converter switched to reinitialize state. CCC.reorg_done:%c->f.",
                            before);
                result =
                    reportCacheReorg(8, errmask, 137, u"converter switched to reinitialize state", u"CQD");
            } else {
                duvi_trace2(
                    u"I/O error again. Code page converter stays in reinitialize state. CCC.reorg_done=%c.",
                    cur->reorg_done ? 'T' : 'f');
            }
        } else {
            // Any other error, a failed allocation included, ends here. rscpr__reconnect does not
            // recover from this state; it answers with 2048.
            rscpss__set_h_ccc_state(kCccDamaged);
        }
    }
    CCCC* cur = rscpmpGet();
    // Runs also when no rebuild was due. The number is stored on success alone, so a failed
    // initialisation is repeated at the next check, and its error does not cover an earlier one.
    if (h_duvi_dd_reorg_version.load() < cur->dd_reorg_version) {
        int rc = duvi_general_db_init();
        if (rc == 0) {
            h_duvi_dd_reorg_version.store(cur->dd_reorg_version);
            if (!cur->dd_reorg_done) cur->dd_reorg_done = 1;
        } else if (!result) {
            result = rc;
        }
    }
    // Read while the mutex is still held, as another thread may replace the block once it is
    // released.
    const int32_t normalize = cur->normalize_input;
    if (ownMutex) {
        int rc = ownPermission ? duviReleaseWritePermissionAndSema(53) : duviHook_RelSemaphore()(53, 0);
        if (rc) result = rc;
    }
    if (checkAfter) check_once_per_shm_reinit();
    setUcNormalization(normalize);
    return result;
}

// A counter and not a flag, since several threads can be inside at once, one working and others
// waiting for the mutex. The trace switch is read once, so that the entry and exit records match
// even if it changes meanwhile.
int duvi_need_reorg_counted(int mode, int errmask) {
    void* handle = nullptr;
    const bool traced = duviHook_rstrswbptr()[1] != 0;
    if (traced) duviHook_rstrwefb__()(u"rscpmreorg", &handle);
    h_ccc_during_reorg.fetch_add(1, std::memory_order_relaxed);
    const int rc = rscpnr__need_reorg(mode, errmask);
    h_ccc_during_reorg.fetch_sub(1, std::memory_order_relaxed);
    if (traced) duviHook_rstrwlfb__()(&handle);
    return rc;
}

// Leads from the reinitialize state back to initialized. Initialized returns 0 at once and other
// states are refused. It then takes the mutex and either accepts a reorganisation done elsewhere
// or runs one itself.
int rscpr__reconnect(int errmask) {
    const int state = duvi_ccc_state();
    if (state == kCccInitialized) return 0;
    if (state != kCccReinitialize)
        return reportCacheReorg(2048, errmask, 147, u"CCC not proper initialized", u"F34");
    duvi_trace1(u"Try CCC reconnect at %p in state: %d . (CCC not in reach.)",
                static_cast<void*>(rscpmpGet()), state);
    int rc = duviHook_GetSemaphore()(26, 0);
    if (rc) return rc;
    CCCC* b = rscpmpGet();
    bool permission = false;
    // Captures permission by reference, so it acts on the value at the time of leaving and gives
    // the permission back before the mutex.
    auto leave = [&](int code) {
        if (permission) duviHook_RelWritePermission()(120, 1);
        duviHook_RelSemaphore()(59, 0);
        return code;
    };
    // Another thread may have changed the state while this one waited.
    if (const int now = duvi_ccc_state(); !b || now != kCccReinitialize)
        return leave(now == kCccInitialized
                         ? 0
                         : reportCacheReorg(2048, errmask, 147, u"CCC not proper initialized", u"F34"));
    // Raises the generation if this process has seen a newer one than the block carries, or the
    // same one from a destroyed block. Last seen 9 and block 8 give 10, so queries that remember 9
    // check again; 9 and 9 without destruction change nothing.
    int32_t seen = duvi_last_reorg_version_seen();
    if (seen > b->reorg_version || (seen == b->reorg_version && duvi_cccc_destroyed())) {
        rc = duviHook_GetWritePermission()(138, 1);
        if (rc) return leave(rc);
        permission = true;
        setReorgVersion(b, seen + 1);
        duvi_raise_reorg_version_seen(seen + 1);
    }
    duvi_trace1(u"In reinitialize state reuse shared memory at %p. CCC.reorg_done=%c.", static_cast<void*>(b),
                b->reorg_done ? 'T' : 'f');
    if (b->reorg_done) {
        duvi_state_history_entry h[7];
        duvi_ccc_state_history(h);
        // The block is accepted if lastreorgdate is later than the stamp in h[0], meaning it was
        // reorganised after that state entry. Equal stamps are refused like earlier ones.
        int cmp = memcmp(h[0].stamp, b->lastreorgdate, sizeof h[0].stamp);
        duvi_trace1(u"rscpr__reconnect: %14.14s <-> %14.14s\n", u"h_ccc_state", u"CCC.lastreorgdate");
        duvi_trace1(u"rscpr__reconnect: %14.14s <-> %14.14s  => %d\n", h[0].stamp, b->lastreorgdate, cmp);
        if (cmp < 0) {
            duvi_trace1(u"rscpr__reconnect: I may work again.\n");
        } else {
            duvi_trace1(u"rscpr__reconnect: database seems to be still offline and/or CCC not good.\n");
            return leave(reportCacheReorg(2048, errmask, 112, u"DB offline and/or CCC not good", u"F34"));
        }
    } else {
        // Both modes tell the reorganisation that the mutex is held here; 2 adds that the
        // permission is too, so neither is requested twice.
        rc = duvi_need_reorg_counted(permission ? 2 : 1, errmask);
        // Mode 1 took the permission for us: it is ours to give back.
        permission = true;
        if (rc) return leave(rc);
        // The reorganisation may have published a new block, so the old pointer must not be used
        // below.
        b = rscpmpGet();
    }
    if (b->layout_version == kCcccInitialized) {
        duvi_trace1(u"Code page converter switched back to initialized state. CCC.reorg_done=%c.",
                    b->reorg_done ? 'T' : 'f');
        duvi_syslog(u' ', u"CQE", u"%-53s%-8s%-3s", u"CCC in initialized state.", u"rscpmc", u"132");
        rscpss__set_h_ccc_state(kCccInitialized);
        int prc = permission ? duviHook_RelWritePermission()(120, 1) : 0;
        // Taken from the block before the mutex is released, and applied after it.
        const int32_t normalize = b->normalize_input;
        int mrc = duviHook_RelSemaphore()(59, 0);
        duvi_set_cccc_destroyed(false);
        setUcNormalization(normalize);
        return mrc ? mrc : prc;
    }
    // Reorganised but with another layout version: the state is left unchanged and the version is
    // reported while the locks still keep the block in place.
    rc = duvi_version_error(149, b->layout_version, errmask);
    if (permission) duviHook_RelWritePermission()(120, 1);
    duviHook_RelSemaphore()(63, 0);
    return rc;
}
