// The numbered options of the code-page library: process switches and the
// settings kept in the cache header.
#include <atomic>
#include <cstring>
#include <mutex>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "runtime/u16printf.h"

namespace {

// Sets and reads the library's options by number. Some are process-wide atomics that need no cache
// block; the others are fields in the current block's header, reachable only in states 2 and 5.
// rscpso_set_option settles the state-independent numbers itself and hands the rest to
// applyOption, which picks the database switches, the startup-only switches or the header. In
// states 2 and 5 that step runs under the cache semaphore and write permission, whereas
// rscpgo_get_option only pins the block while it reads.
std::atomic<uint8_t> h_duvi_use_db_00{1}, h_duvi_use_db_01{1}, h_duvi_use_db_02{0}, h_duvi_use_db_0c{1},
    h_duvi_use_db_seg{1}, h_duvi_use_db_umg{1}, h_duvi_use_db_rest{1}, h_duvi_legacyRFC{1},
    h_duvi_loadtool{0}, h_duvi_locales{1};
std::atomic<int32_t> h_duvi_protect_mem{1};
std::atomic<int> g_pri_style{1}, g_pri_w_no{0}, g_pri_w_me{1};
std::atomic<int> g_normalization{0};
std::mutex g_normalization_mutex;

// Options 7 and 8 point at the same switch. For 7, dbOption never goes through sw, because that
// option tests and sets the whole group.
struct DbSwitch {
    int option;
    std::atomic<uint8_t>* sw;
    const VUN_UTF16* warnOn;  // states 2 and 5
    int locOn;
    const VUN_UTF16* warnOff;  // states 1, 3, 4
    int locOff;
};
const DbSwitch kDbSwitches[] = {
    {7, &h_duvi_use_db_00, u"(Warning) rscpso: disconnecting from database", 61,
     u"Trying again without database", 62},
    {8, &h_duvi_use_db_00, u"(Warning) disconnecting TCP00,.. from database", 103,
     u"Trying again without TCP00,.. from database", 110},
    {9, &h_duvi_use_db_01, u"(Warning) disconnecting TCP01,.. from database", 104,
     u"Trying again without TCP01,.. from database", 111},
    {10, &h_duvi_use_db_02, u"(Warning) disconnecting TCP02,.. from database", 105,
     u"Trying again without TCP02,.. from database", 112},
    {11, &h_duvi_use_db_0c, u"(Warning) disconnecting TCP0C from database", 106,
     u"Trying again without TCP0C from database", 113},
    {12, &h_duvi_use_db_seg, u"(Warning) disconnecting TCPSEG,.. from database", 107,
     u"Trying again without TCPSEG,.. from database", 114},
    {13, &h_duvi_use_db_umg, u"(Warning) disconnecting UMG* from database", 108,
     u"Trying again without UMG* from database", 115},
    {14, &h_duvi_use_db_rest, u"(Warning) disconnecting some tables from database", 109,
     u"Trying again without some tables from database", 116},
};

int warnCacheOptions(int errmask, int location, const VUN_UTF16* text) {
    return rscpe__error(64, u'C', errmask, kDuviModule, location, __LINE__, text, u"CP6", text, -1, nullptr,
                        0);
}

int optionReport(int code, int errmask, int location, const VUN_UTF16* text, const VUN_UTF16* id, int option,
                 int value) {
    VUN_UTF16 par[64];
    int n = snprintfU16(par, 64, u"option[%d] = %ld", option, static_cast<long>(value));
    return rscpe__error(code, u'C', errmask, kDuviModule, location, __LINE__, text, id, par, n, nullptr, 0);
}

bool anyDbOn() {
    return h_duvi_use_db_00 || h_duvi_use_db_01 || h_duvi_use_db_0c || h_duvi_use_db_seg ||
           h_duvi_use_db_umg || h_duvi_use_db_rest;
}

void setAllDb(uint8_t v) {
    for (auto* s : {&h_duvi_use_db_00, &h_duvi_use_db_01, &h_duvi_use_db_0c, &h_duvi_use_db_seg,
                    &h_duvi_use_db_umg, &h_duvi_use_db_rest})
        s->store(v);
    // Cleared even when v is 1: option 7 set to 1 leaves this switch at 0 and the other six at 1.
    h_duvi_use_db_02.store(0);
}

// Options 7 to 14.
int dbOption(const DbSwitch& d, int value, int state, int errmask) {
    const uint8_t flag = value != 0;
    const bool failed = state == kCccStarting || state == kCccDamaged || state == kCccWrongVersion;
    int rc = 0;
    if (state != kCccNotStarted) {
        bool wasOn = d.option == 7 ? anyDbOn() : d.sw->load() != 0;
        // Only a change from on to off warns, so clearing a switch a second time gives rc 0.
        if (wasOn && !flag)
            rc = warnCacheOptions(errmask, failed ? d.locOff : d.locOn, failed ? d.warnOff : d.warnOn);
    }
    // Turning option 10 on is refused with a warning and the switch is held at 0. Overwriting rc
    // loses nothing: the warning above needs flag to be 0, this branch needs it to be 1.
    if (d.option == 10 && flag && !failed) {
        rc = warnCacheOptions(errmask, state == kCccNotStarted ? 117 : 118,
                              u"(Warning) this release never reads TCP02/03/07");
        h_duvi_use_db_02.store(0);
    } else if (d.option == 7) {
        setAllDb(flag);
    } else {
        d.sw->store(flag);
    }
    // With failed set, rc can be nonzero only from the on-to-off warning, so a switch that was
    // already off invalidates nothing. The switch is stored before this call, and the
    // invalidation's own result is dropped.
    if (failed && rc) rscpict3__invalidate_convert_tables(0, 0, d.warnOff, -1, errmask);
    return rc;
}

// Options whose value lives in the header (states 2 and 5).
int headerOption(CCCC* b, int option, int value, int errmask) {
    // Plain stores suffice: rscpso_set_option holds the semaphore and write permission around this
    // call, and applyOption has ruled out a null b.
    switch (option) {
        case 1:
            b->mbc_in_sbcs = static_cast<uint8_t>(value);
            return 0;
        case 2:
            b->mbc_copy = static_cast<int16_t>(value);
            return 0;
        case 3:
            b->cache07 = value;
            return rscpict3__invalidate_convert_tables(0, 0, u"Size 'cache07' changed", 22, errmask);
        // Nothing is stored: any value, 2 included, ends in this report, and rscpgo_get_option
        // answers 2.
        case 4: {
            VUN_UTF16 par[64];
            int n = snprintfU16(par, 64, u"intu&=&%ld&(cannot switch intu any longer)&&&",
                                static_cast<long>(value));
            return rscpe__error(1, u'C', errmask, kDuviModule, 67, __LINE__,
                                u"Only intu == 2 compiled into converter", u"CP9", par, n, nullptr, 0);
        }
        case 5:
            // The header keeps the given number while the process setting is cut to 0, 1 or 2: 7
            // is stored and read back as 7 but passed on as 2, and -3 is passed on as 0.
            b->verbose = static_cast<int16_t>(value);
            rscpsv__set_verbose(value > 1 ? 2 : value > 0 ? 1 : 0);
            return 0;
        case 6:
            b->err_trace = static_cast<int16_t>(value);
            rscpsv__set_err_trace(value > 1 ? 2 : value > 0 ? 1 : 0);
            return 0;
        case 16:
            b->rfc_trace_mdmp = value;
            return 0;
        case 17:
            b->rfc_trace_conversions = value;
            return 0;
        case 24: {
            // Pads to at least four digits; the memcpy then takes the first four UTF-16 units and
            // no terminator. So 7 becomes "0007", and 12345 is kept as "1234".
            VUN_UTF16 cp[16];
            snprintfU16(cp, 16, u"%0*ld", 4, static_cast<long>(value));
            memcpy(b->legacy_cp, cp, 8);
            return 0;
        }
        default:
            return optionReport(1, errmask, 60, u"rscpso: illegal option", u"F44", option, value);
    }
}

// The options that depend on the state; b is the block in states 2 and 5.
int applyOption(CCCC* b, int state, int option, int value, int errmask) {
    for (const DbSwitch& d : kDbSwitches)
        if (d.option == option) return dbOption(d, value, state, errmask);
    if (option >= 25 && option <= 27) {
        std::atomic<uint8_t>* sw = option == 25   ? &h_duvi_legacyRFC
                                   : option == 26 ? &h_duvi_loadtool
                                                  : &h_duvi_locales;
        // These three switches can change only before startup. Later the stored value stays as it
        // is and the attempt is reported.
        if (state == kCccNotStarted) {
            sw->store(value != 0);
            return 0;
        }
        const bool ready = state == kCccInitialized || state == kCccReinitialize;
        return optionReport(64, errmask, ready ? 144 : 145,
                            ready ? u"rscpso: set option ignored after startup, CCC: initialized"
                                  : u"rscpso: set option ignored after startup, CCC: wrong version",
                            u"CP6", option, value);
    }
    // Without a block there is no header to write: the call returns 0, but the value is not kept
    // and an unknown number goes unreported.
    if (state == kCccNotStarted) return 0;
    if (state == kCccInitialized || state == kCccReinitialize)
        return b ? headerOption(b, option, value, errmask) : 0;
    if (option == 6) {
        rscpsv__set_err_trace(value > 1 ? 2 : value > 0 ? 1 : 0);
        return 0;
    }
    return optionReport(1, errmask, 142, u"rscpso: illegal option", u"F44", option, value);
}

}  // namespace

int32_t duvi_protect_mem() { return h_duvi_protect_mem.load(); }
bool duvi_legacy_rfc() { return h_duvi_legacyRFC.load() != 0; }
int duvi_pri_style() { return g_pri_style.load(); }
int duvi_pri_w_no() { return g_pri_w_no.load(); }
int duvi_pri_w_me() { return g_pri_w_me.load(); }

int rscpso_set_option(int option, int value, int errmask) {
    switch (option) {
        case 18:
            // Options 18 and 19 keep their two flags in step: 18 off clears both, 19 on sets both.
            // Since 19 off clears only its own flag, 19 set to 1 and then 0 leaves 18 at 1.
            if (value) {
                h_duvi_some_stderr.store(1);
            } else {
                h_duvi_some_stderr.store(0);
                h_duvi_verbose_stderr.store(0);
            }
            return 0;
        case 19:
            if (value) {
                h_duvi_some_stderr.store(1);
                h_duvi_verbose_stderr.store(1);
            } else {
                h_duvi_verbose_stderr.store(0);
            }
            return 0;
        case 20:
            h_duvi_protect_mem.store(value == 1 ? 1 : 0);
            return 0;
        case 21:
            g_pri_style.store(value == 2 ? 2 : 1);
            return 0;
        case 22:
            g_pri_w_no.store(value == 1 ? 1 : 0);
            return 0;
        case 23:
            g_pri_w_me.store(value != 0 ? 1 : 0);
            return 0;
        default:
            break;
    }
    // Read once, before any lock, and used for the rest of the call. The block may change while
    // the lock is awaited, so b is fetched afterwards and can still be null.
    const int state = duvi_ccc_state();
    if (state != kCccInitialized && state != kCccReinitialize)
        return applyOption(nullptr, state, option, value, errmask);
    // Mutex and permission: a reorganisation may be replacing the block.
    if (const int lrc = duviRequestSemaAndWritePermission(99); lrc != 0) return lrc;
    CCCC* b = rscpmpGet();
    if (state == kCccReinitialize)
        duvi_trace2(u"rscpso_set_option(%d,%d,.) while I am in reinitialize state. CCC.reorg_done=%c.",
                    option, value,
                    !b              ? '?'
                    : b->reorg_done ? 'T'
                                    : 'f');
    const int rc = applyOption(b, state, option, value, errmask);
    // Every path after the successful request must come through here; an early return above would
    // leave the semaphore and the permission held.
    duviReleaseWritePermissionAndSema(100);
    return rc;
}

// The switches outside the block are answered first, in any state and without a pin. A result of 1
// means that *value was not written.
int rscpgo_get_option(int option, int* value) {
    if (!value) return 1;
    switch (option) {
        case 7:
        // Reading 7 shows only the switch it shares with 8, not the group: 7 set to 1 and then 8
        // set to 0 reads back as 0 while h_duvi_use_db_01 is still 1.
        case 8:
            *value = h_duvi_use_db_00;
            return 0;
        case 9:
            *value = h_duvi_use_db_01;
            return 0;
        case 10:
            *value = h_duvi_use_db_02;
            return 0;
        case 11:
            *value = h_duvi_use_db_0c;
            return 0;
        case 12:
            *value = h_duvi_use_db_seg;
            return 0;
        case 13:
            *value = h_duvi_use_db_umg;
            return 0;
        case 14:
            *value = h_duvi_use_db_rest;
            return 0;
        case 18:
            *value = h_duvi_some_stderr.load() ? 1 : 0;
            return 0;
        case 19:
            *value = h_duvi_verbose_stderr.load() ? 1 : 0;
            return 0;
        case 20:
            *value = h_duvi_protect_mem;
            return 0;
        case 21:
            *value = g_pri_style;
            return 0;
        case 22:
            *value = g_pri_w_no;
            return 0;
        case 23:
            *value = g_pri_w_me;
            return 0;
        case 25:
            *value = h_duvi_legacyRFC;
            return 0;
        case 26:
            *value = h_duvi_loadtool;
            return 0;
        case 27:
            *value = h_duvi_locales;
            return 0;
        default:
            break;
    }
    const int state = duvi_ccc_state();
    if (state == kCccNotStarted) {
        // Other numbers that get this far also return 0 but leave *value alone, so a caller should
        // preset it.
        if (option == 16 || option == 17) *value = 0;
        return 0;
    }
    if (state != kCccInitialized && state != kCccReinitialize) return 1;
    CCCC* b = duvi_pin_block();  // a reorganisation may replace it meanwhile
    // Null means no block is current, or this thread already holds eight different blocks.
    if (!b) return 1;
    int rc = 0;
    switch (option) {
        case 1:
            *value = b->mbc_in_sbcs;
            break;
        case 2:
            *value = b->mbc_copy;
            break;
        case 3:
            *value = b->cache07;
            break;
        case 4:
            *value = 2;
            break;
        case 5:
            *value = b->verbose;
            break;
        case 6:
            *value = b->err_trace;
            break;
        case 16:
            *value = b->rfc_trace_mdmp;
            break;
        case 17:
            *value = b->rfc_trace_conversions;
            break;
        default:
            // Option 24 ends up here too: it can be set but not read back. The failure goes into
            // rc instead of returning at once, so that the unpin below still runs.
            rc = 1;
            break;
    }
    duvi_unpin_block(b);
    return rc;
}

void setUcNormalization(int value) {
    std::lock_guard<std::mutex> g(g_normalization_mutex);
    if (value == g_normalization.load()) return;
    // Called with the mutex held, so the hook must not call setUcNormalization itself: one thread
    // cannot lock a std::mutex twice.
    duviHook_activateNormalization()(value != 0);
    g_normalization.store(value);
}
