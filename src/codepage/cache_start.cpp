// Cache start and finish: the cache state of the process and its history,
// the private-use intro characters and the final checks of a start.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_internal.h"
#include "runtime/osutf8.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/utfconv.h"

// Defaults in the private-use range, replaced at each start by readIntroCharacters. The byte
// variables repeat the character and must change with it: 0xF8FD is F8 FD as two bytes and EF A3
// BD in UTF-8. Each variable is atomic only by itself.
std::atomic<VUN_UTF16> duviIcon2Intro{0xF8FD}, duviPrtCtrl5Intro{0xF8FF}, duviDBC_replacement{0xF8FE},
    duviFrame1Intro{0xF8FC};
std::atomic<unsigned char> duviIcon2IntroB1{0xF8}, duviIcon2IntroB2{0xFD}, duviIcon2IntroU8_1{0xEF},
    duviIcon2IntroU8_2{0xA3}, duviIcon2IntroU8_3{0xBD}, duviFrame1IntroB1{0xF8}, duviFrame1IntroB2{0xFC};
std::atomic<int> h_ccc_during_reorg{0};

namespace {

// Change it only through rscpss__set_h_ccc_state, which also writes the history.
std::atomic<int> h_ccc_state{kCccNotStarted};
std::mutex g_state_mutex;  // the history and the impromptu caller's name
// Newest entry first. It begins with one fixed entry, so the first slot holds a stamp even before
// any state is set.
duvi_state_history_entry h_ccc_state_history[7] = {
    {0, {u'2', u'0', u'0', u'0', u'0', u'1', u'0', u'1', u'0', u'0', u'0', u'0', u'0', u'0', u'0', u'0'}}};
// Outlives the block: it is raised before a block is given up and compared when a later start
// attaches to one.
std::atomic<int32_t> h_last_reorg_version_seen{0};
std::atomic<bool> h_CCCC_destroyed{false};
// True when the start came through rscpi_init, false when some other call triggered it.
std::atomic<bool> h_ccc_init_nice{false};
// A fixed field of 30 units padded with blanks, without a terminator. Readers must use its length.
VUN_UTF16 h_ccc_init_func[30] = {u'c', u'o', u'm', u'p', u'i', u'l', u'e', u'_', u't', u'i',
                                 u'm', u'e', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
                                 u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' '};
// A start running on this thread: entering again is a loop, not a wait.
thread_local bool t_starting = false;

// Flag and name change under one lock, so that they belong to the same caller. A null name gives
// an empty field, and a longer one is cut at 30 units.
void setInitFunc(bool nice, const VUN_UTF16* name) {
    std::lock_guard<std::mutex> g(g_state_mutex);
    h_ccc_init_nice.store(nice);
    duvi_pad(h_ccc_init_func, 30, name, name ? static_cast<int>(strnlenU16(name, 30)) : 0);
}

// __LINE__ here is the same for all callers, so the location number is what tells the reports
// apart.
int reportCacheStart(int code, int errmask, int location, const VUN_UTF16* text, const VUN_UTF16* id,
                     const VUN_UTF16* par1 = nullptr, int len1 = 0, const VUN_UTF16* par2 = nullptr,
                     int len2 = 0) {
    return rscpe__error(code, u'C', errmask, kDuviModule, location, __LINE__, text, id, par1, len1, par2,
                        len2);
}

// The caller starts and ends the argument list. Text of 300 units or more is cut to 299, and a
// formatting failure writes nothing.
void traceFmt(int which, const VUN_UTF16* format, va_list ap) {
    VUN_UTF16 line[300];
    int n = vsnprintfU16(line, 300, format, ap);
    if (n < 0) return;
    if (n >= 300) n = 299;
    if (which == 1)
        rscptf1__trace_function(line, n);
    else
        rscptf2__trace_function(line, n);
}

// The profile parameter wins over the environment variable. If neither is set, option 6 stays as
// it is.
void readErrorReaction() {
    int64_t v = 0;
    if (duvi_param_long(u"duvi/on_error", &v)) {
        rscpso_set_option(6, static_cast<int>(v), -1);
        return;
    }
    const VUN_UTF16* env = getenvU16(u"DUVI_ON_ERROR");
    if (env) rscpso_set_option(6, static_cast<int>(wcstolU16(env)), -1);
}

// Gives a character for %c in trace lines; no block counts as not done.
char doneChar(const CCCC* b) { return b && b->reorg_done ? 'T' : 'f'; }

}  // namespace

// Skips leading blanks, takes one sign and at most nine digits, which keeps the result within a
// 32-bit long: "1234567890" gives 123456789. Text after the digits is ignored, no digits give 0,
// and s must not be null.
long wcstolU16(const VUN_UTF16* s) {
    long v = 0;
    bool neg = false;
    int i = 0;
    while (s[i] == u' ') ++i;
    if (s[i] == u'-' || s[i] == u'+') neg = s[i++] == u'-';
    for (int d = 0; s[i] >= u'0' && s[i] <= u'9' && d < 9; ++i, ++d) v = v * 10 + (s[i] - u'0');
    return neg ? -v : v;
}

void duvi_trace1(const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    traceFmt(1, format, ap);
    va_end(ap);
}

void duvi_trace2(const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    traceFmt(2, format, ap);
    va_end(ap);
}

// The hook receives a field of 64 units. Longer text is cut, and a formatting failure sends an
// empty message. The padding is done in place.
void duvi_syslog(int type, const VUN_UTF16* id, const VUN_UTF16* format, ...) {
    VUN_UTF16 text[65];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintfU16(text, 65, format, ap);
    va_end(ap);
    duvi_pad(text, 64, text, n < 0 ? 0 : n > 64 ? 64 : n);
    duviHook_rslgwri2()(type, id, text);
}

// Besides reporting and tracing both numbers, it sets the state to wrong version, so a caller must
// not set another state afterwards. The result is the code from the error report.
int duvi_version_error(int location, int32_t found, int errmask) {
    VUN_UTF16 text[80], p1[16], p2[16];
    snprintfU16(text, 80, u"CCC buffer version should be %9ld but is %9ld",
                static_cast<long>(kCcccInitialized), static_cast<long>(found));
    int n1 = snprintfU16(p1, 16, u"%9ld", static_cast<long>(kCcccInitialized));
    int n2 = snprintfU16(p2, 16, u"%9ld", static_cast<long>(found));
    int rc = reportCacheStart(1, errmask, location, text, u"F37", p1, n1, p2, n2);
    rscptf1__trace_function(text, static_cast<int>(strlenU16(text)));
    rscpss__set_h_ccc_state(kCccWrongVersion);
    return rc;
}

bool duvi_ccc_init_nice() { return h_ccc_init_nice.load(std::memory_order_relaxed); }

// dst30 must have room for 30 units; no terminator is added.
void duvi_copy_init_func(VUN_UTF16* dst30) {
    std::lock_guard<std::mutex> g(g_state_mutex);
    memcpy(dst30, h_ccc_init_func, sizeof h_ccc_init_func);
}

int duvi_ccc_state() { return h_ccc_state.load(std::memory_order_acquire); }

// Copied under the lock, so a state change cannot shift the entries halfway through.
void duvi_ccc_state_history(duvi_state_history_entry out[7]) {
    std::lock_guard<std::mutex> g(g_state_mutex);
    memcpy(out, h_ccc_state_history, sizeof h_ccc_state_history);
}

void rscpss__set_h_ccc_state(int state) {
    {
        std::lock_guard<std::mutex> g(g_state_mutex);
        // The ranges overlap, hence memmove. Six entries move back by one and the oldest of the
        // seven drops out.
        memmove(&h_ccc_state_history[1], &h_ccc_state_history[0], 6 * sizeof h_ccc_state_history[0]);
        h_ccc_state_history[0].state = state;
        duviHook_rslgtstamp()(h_ccc_state_history[0].stamp);
    }
    // The release store pairs with the acquire load in duvi_ccc_state: a thread that sees the new
    // state also sees what this thread wrote before setting it.
    h_ccc_state.store(state, std::memory_order_release);
}

int32_t duvi_last_reorg_version_seen() { return h_last_reorg_version_seen.load(std::memory_order_acquire); }

int32_t duvi_next_reorg_version() {
    int32_t v = h_last_reorg_version_seen.load() + 1;
    h_last_reorg_version_seen.store(v, std::memory_order_release);
    return v;
}

// Only ever raises the value. A failed exchange reloads seen, so if another thread stores 9 while
// this one tries 7, the loop ends and 9 stays.
void duvi_raise_reorg_version_seen(int32_t v) {
    int32_t seen = h_last_reorg_version_seen.load();
    while (v > seen && !h_last_reorg_version_seen.compare_exchange_weak(seen, v)) {
    }
}

bool duvi_cccc_destroyed() { return h_CCCC_destroyed.load(); }
void duvi_set_cccc_destroyed(bool v) { h_CCCC_destroyed.store(v); }

// Returns 0 in every case. *value changes only when the parameter is valid, so callers put their
// default there first and keep it otherwise.
int getParamInto_E000_F8FF(const VUN_UTF16* name, VUN_UTF16* value) {
    const VUN_UTF16* v = duviHook_vungparam()(name);
    if (!v) return 0;
    VUN_UTF16 n[64];
    duvi_pad(n, 63, name, -1);
    n[duvi_strflen(n, 63)] = 0;
    // Looking at five units is enough to tell a length of 4 from a longer text.
    if (strnlenU16(v, 5) != 4) {
        duvi_syslog(u'i', u"E16", u"%s&%s&", n, u"length != 4");
        return 0;
    }
    // Four hex digits in either case. A unit that is no hex digit sets cp to 0, which the range
    // check below then rejects: "G000" is logged as out of range, while "F8F0" gives 0xF8F0.
    unsigned cp = 0;
    for (int i = 0; i < 4; ++i) {
        VUN_UTF16 c = v[i];
        int d = c >= u'0' && c <= u'9'   ? c - u'0'
                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                         : -1;
        if (d < 0) {
            cp = 0;
            break;
        }
        cp = cp * 16 + static_cast<unsigned>(d);
    }
    if (cp < 0xE000 || cp > 0xF8FF) {
        duvi_syslog(u'i', u"E16", u"%s&%s&", n, u"range:E000..F8FF");
        return 0;
    }
    *value = static_cast<VUN_UTF16>(cp);
    return 0;
}

namespace {

// Each character is loaded, offered to the parameter and stored back, so an absent or invalid
// parameter keeps the present value. The byte variables are derived after that, from the value in
// force.
void readIntroCharacters() {
    VUN_UTF16 v = duviIcon2Intro.load();
    getParamInto_E000_F8FF(u"duvi/pua/icon2intro", &v);
    duviIcon2Intro.store(v);
    duviIcon2IntroB1.store(static_cast<unsigned char>(v >> 8));
    duviIcon2IntroB2.store(static_cast<unsigned char>(v & 0xFF));
    const VUN_UTF16* src = &v;
    unsigned char u8[4];
    unsigned char* dst = u8;
    // Characters from E000 to F8FF take three bytes in UTF-8. The three variables are replaced
    // together or not at all.
    if (Utf16nToUtf8n(&src, &v + 1, &dst, u8 + 4) == 0 && dst - u8 == 3) {
        duviIcon2IntroU8_1.store(u8[0]);
        duviIcon2IntroU8_2.store(u8[1]);
        duviIcon2IntroU8_3.store(u8[2]);
    }
    v = duviPrtCtrl5Intro.load();
    getParamInto_E000_F8FF(u"duvi/pua/printcontrol5intro", &v);
    duviPrtCtrl5Intro.store(v);
    v = duviDBC_replacement.load();
    getParamInto_E000_F8FF(u"duvi/pua/DBC_replacement", &v);
    duviDBC_replacement.store(v);
    v = duviFrame1Intro.load();
    getParamInto_E000_F8FF(u"duvi/pua/frame1intro", &v);
    duviFrame1Intro.store(v);
    duviFrame1IntroB1.store(static_cast<unsigned char>(v >> 8));
    duviFrame1IntroB2.store(static_cast<unsigned char>(v & 0xFF));
}

// Clears the flag on every return path of the start. It is created only after the loop check, so a
// nested call that is turned away does not clear the flag of the outer one.
struct StartGuard {
    StartGuard() { t_starting = true; }
    ~StartGuard() { t_starting = false; }
};

}  // namespace

// Records the start as a regular one before running it. If the start fails, the earlier flag and
// name are put back.
int rscpi_init(int errmask) {
    if (duvi_ccc_state() == kCccInitialized) return 0;
    bool oldNice;
    VUN_UTF16 oldFunc[30];
    {
        std::lock_guard<std::mutex> g(g_state_mutex);
        oldNice = h_ccc_init_nice.load();
        memcpy(oldFunc, h_ccc_init_func, sizeof oldFunc);
    }
    setInitFunc(true, nullptr);
    int rc = rscpi__init(errmask);
    if (rc) {
        std::lock_guard<std::mutex> g(g_state_mutex);
        h_ccc_init_nice.store(oldNice);
        memcpy(h_ccc_init_func, oldFunc, sizeof oldFunc);
    }
    return rc;
}

// Prepares the semaphore, takes it, and then finds or lays out the block, checks it, reorganizes
// it if needed and sets the state. Each return after the semaphore is taken must release it, and
// the write permission too if it was taken.
int rscpi__init(int errmask) {
    rscpce_clear_error();
    if (t_starting) return reportCacheStart(1, errmask, 80, u"char code converter init loop", u"F6P");
    // A quick way out without the semaphore. The state is read again once it is held, because
    // another thread may have completed the start meanwhile.
    if (duvi_ccc_state() == kCccInitialized) return 0;
    StartGuard guard;
    // The mutex comes first, so that a second start waits for the first and
    // then finds the cache initialized.
    int rc = duviHook_Init1Semaphore()(25, 0);
    if (rc) {
        duvi_trace1(u"Semaphore initialization step 1 failed with %d", rc);
        return rc;
    }
    duvi_trace2(u"Semaphore initialization step 1 done.");
    rscpli__load_init(errmask);
    rc = duviHook_Init2Semaphore()(46, 0);
    if (rc) {
        duvi_trace1(u"Semaphore initialization step 2 failed with %d", rc);
        return rc;
    }
    duvi_trace2(u"Semaphore initialization step 2 done.");
    rc = duviHook_GetSemaphore()(26, 0);
    if (rc) return rc;
    const int state = duvi_ccc_state();
    if (state == kCccInitialized) return duviHook_RelSemaphore()(59, 0);
    // A damaged cache is not started again; rscpf_finish must first set the state back to not
    // started.
    if (state == kCccDamaged) {
        rc = reportCacheStart(1, errmask, 43, u"char code converter damaged", u"F36");
        duviHook_RelSemaphore()(54, 0);
        return rc;
    }
    // An earlier start or reorganization failed but left its block in place. That block is used
    // again, and the state stays at reinitialize until the outcome is known.
    const bool reinit = state == kCccReinitialize;
    if (reinit)
        duvi_trace1(u"Try CCC initialization in state: %d . (CCC not in reach.)", state);
    else
        rscpss__set_h_ccc_state(kCccStarting);
    readIntroCharacters();
    readErrorReaction();
    int64_t protect = 0;
    if (duvi_param_long(u"duvi/ccc/protect", &protect)) rscpso_set_option(20, static_cast<int>(protect), -1);

    CCCC* b = rscpmpGet();
    bool reused = reinit;
    // The size the soundness check works with: the block's own length when it is used again,
    // replaced below by the requested length after an allocation.
    int32_t allocated = b ? b->length : 0;
    bool permission = false;
    if (reinit) {
        duviHook_GetWritePermission()(138, 1);
        permission = true;
        duvi_trace1(u"In reinitialize state reuse shared memory at %p. CCC.reorg_done=%c.",
                    static_cast<void*>(b), doneChar(b));
    } else {
        int32_t length = 0, cache07 = 0;
        // On failure the state goes back to not started, so that a later call can try afresh. The
        // same holds for a failed allocation.
        rc = find_cachesizes(&length, &cache07);
        if (rc) {
            rscpss__set_h_ccc_state(kCccNotStarted);
            duviHook_RelSemaphore()(54, 0);
            return rc;
        }
        void* block = nullptr;
        char first = 0, attached = 0;
        VUN_UTF16 kind[12];
        rc = duviHook_AllocateCCCC()(&block, &first, &attached, kind, length, 64, 24, 12);
        if (rc || !block) {
            rscpss__set_h_ccc_state(kCccNotStarted);
            duviHook_RelSemaphore()(57, 0);
            // An allocation that reports success but gives no block must still not return 0.
            return rc ? rc : RSCPEINTERN;
        }
        b = static_cast<CCCC*>(block);
        allocated = length;
        // attached tells that the block already existed. It is then only checked below and not
        // laid out.
        reused = attached != 0;
        if (reused) {
            rscpmp.store(b, std::memory_order_release);
        } else {
            duviHook_GetWritePermission()(94, 1);
            permission = true;
            int32_t vmax = 0, umax = 0;
            find_vuncode_max(&vmax);
            find_uchar_max(&umax);
            // Runs pin whatever rscpmp holds without a lock: a fresh block is
            // published only once it is laid out, never while it is cleared.
            duvi_set_building_block(b);
            rc = rscpmi__memory_init(length, cache07, static_cast<uint16_t>(vmax), kind, errmask);
            duvi_set_building_block(nullptr);
            rscpmp.store(b, std::memory_order_release);
            if (rc == 0) {
                duvi_syslog(u'i', u"E10", u"%-8s%*ld", u"RSCPCCC", 9, static_cast<long>(length));
                VUN_UTF16 size[16];
                snprintfU16(size, 16, u"%*ld", 9, static_cast<long>(length));
                duvi_trace2(u"CCC cache initialized with %s bytes.", size);
            } else if (rc == RSCPEIO) {
                // The block stays published, so the next start finds it through rscpmpGet and
                // takes the reinitialize path. The caller still gets RSCPEIO, unless giving back
                // the write permission fails with its own code.
                rscpss__set_h_ccc_state(kCccReinitialize);
                reportCacheStart(8, errmask, 133, u"Code page converter switched to reinitialize state.",
                                 u"CQD");
                duvi_trace1(
                    u"I/O error. Code page converter switched to reinitialize state. CCC.reorg_done=%c.",
                    doneChar(b));
                int prc = duviHook_RelWritePermission()(139, 1);
                duviHook_RelSemaphore()(131, 0);
                return prc ? prc : RSCPEIO;
            } else {
                // Any other failure is final for this start. The quality check runs after
                // permission and semaphore are released and writes its findings to the trace.
                rscpss__set_h_ccc_state(kCccDamaged);
                duviHook_RelWritePermission()(120, 1);
                duviHook_RelSemaphore()(58, 0);
                duvi_trace1(u"CCC-cache init failed.");
                check_once_per_shm_reinit();
                return rc;
            }
        }
    }

    // Read from the block while the semaphore is held and applied after its release. On the
    // failure paths it stays 0.
    int32_t normalize = 0;
    int result = 0;
    // A block found rather than laid out is used only when its layout is ours
    // and its header is sound; nothing is written into it before.
    if (b->layout_version != kCcccInitialized) {
        result = duvi_version_error(30, b->layout_version, errmask);
        if (permission) duviHook_RelWritePermission()(120, 1);
        duviHook_RelSemaphore()(63, 0);
    } else if (reused && !duvi_block_sound(b, allocated)) {
        int errors = 0, warnings = 0;
        duvi_quality_check_block(b, &errors, &warnings, rscpep2_line_using_proc_wrapper,
                                 reinterpret_cast<void*>(&rscptf1__trace_function),
                                 rscpep2_line_using_proc_wrapper,
                                 reinterpret_cast<void*>(&rscptf2__trace_function));
        VUN_UTF16 par[16];
        int n = snprintfU16(par, 16, u"%d&", errors);
        result = reportCacheStart(1, errmask, 43, u"char code converter damaged", u"F36", par, n);
        rscpss__set_h_ccc_state(kCccDamaged);
        if (permission) duviHook_RelWritePermission()(120, 1);
        duviHook_RelSemaphore()(63, 0);
    } else {
        if (reused) {
            int32_t seen = duvi_last_reorg_version_seen();
            // Keeps the version rising for this process. Having seen 7, a block at 3 is set to 8,
            // and so is a block at 7 if the cache was destroyed in between; a block at 9 is left
            // alone.
            if (seen > b->reorg_version || (seen == b->reorg_version && duvi_cccc_destroyed())) {
                std::atomic_ref<int32_t>(b->reorg_version).store(seen + 1, std::memory_order_release);
                duvi_raise_reorg_version_seen(seen + 1);
            }
        }
        // A reinitialize start uses a block it is already attached to, so it is not counted again.
        if (!reinit) ++b->attaches;
        bool reorgFailed = false;
        if (!b->reorg_done) {
            reorgFailed = duvi_need_reorg_counted(2, errmask) != 0;
            // The reorganization may have put another block in place, so the pointer is fetched
            // again before further use.
            b = rscpmpGet();
        }
        if (reinit) {
            duvi_trace1(u"Code page converter switched back to initialized state. CCC.reorg_done=%c.",
                        doneChar(b));
            duvi_syslog(u' ', u"CQE", u"%-53s%-8s%-3s", u"CCC in initialized state.", u"rscpmc", u"132");
        }
        // After a failed reorganization the state makes the next start take the reinitialize path
        // and try again.
        rscpss__set_h_ccc_state(reorgFailed ? kCccReinitialize : kCccInitialized);
        normalize = b->normalize_input;
        duvi_db_codepages_to_process();  // while the block cannot be replaced
        int prc = permission ? duviHook_RelWritePermission()(120, 1) : 0;
        int mrc = duviHook_RelSemaphore()(59, 0);
        // If both releases fail, the semaphore's code is returned.
        result = mrc ? mrc : prc;
    }
    // Reached after a good start as well as after a wrong version or an unsound block, and always
    // with the semaphore released.
    duviSetHook_rscpe__error(&rscpe__error);
    check_once_per_process();
    // Only for a block this start laid out itself; an attached one was checked above.
    if (!reused && duvi_ccc_state() == kCccInitialized) check_once_per_shm_reinit();
    setUcNormalization(normalize);
    duvi_set_cccc_destroyed(false);
    return result;
}

// For calls that need the cache but may come before any start. An initialized cache costs one
// state read, a reinitialize state leads to a reconnect, and other states run a full start.
int rscpi_init_just_in_case(const VUN_UTF16* callerName) {
    int state = duvi_ccc_state();
    if (state == kCccInitialized) return 0;
    if (state == kCccReinitialize) return rscpr__reconnect(-1);
    // The variable only steers the log lines; a file of that name is never
    // looked at.
    const VUN_UTF16* v = getenvU16(u"DUVI_CATCH_INIT");
    // An unset variable gives the 0 unit, not the character '0', so the lines are written unless
    // the value begins with '0'.
    VUN_UTF16 first = v ? v[0] : 0;
    if (first != u'0') {
        duvi_trace1(u"Impromptu CCC initialization by '%.100s'.", callerName ? callerName : u"?");
        duvi_trace1(u"(The host did not start the code-page cache before this call.)");
    }
    // The library lives inside a JVM: an abort on request would end it.
    if (first == u'a' || first == u'A') duvi_trace1(u"DUVI_CATCH_INIT asks for an abort: ignored.");
    // Unlike rscpi_init, the name is not put back on failure, so the record shows who tried.
    setInitFunc(false, callerName);
    return rscpi__init(-1);
}

// Undoes a start under the semaphore; when nothing was started it only releases it again. The
// result comes from retiring the block, 0 if there was none.
int rscpf_finish(int) {
    rscpce_clear_error();
    int rc = duviHook_GetSemaphore()(26, 0);
    if (rc) return rc;
    int state = duvi_ccc_state();
    if (state == kCccNotStarted) return duviHook_RelSemaphore()(59, 0);
    CCCC* b = rscpmpGet();
    // The version must be saved before the block is given up, because a later start compares it
    // with the block it finds.
    if ((state == kCccInitialized || state == kCccReinitialize) && b)
        duvi_raise_reorg_version_seen(
            std::atomic_ref<int32_t>(b->reorg_version).load(std::memory_order_acquire));
    rscplf__load_finish(0);
    // The pointer is cleared before the block is retired, so that no new reader can pick up a
    // block that is going away.
    rscpmp.store(nullptr, std::memory_order_release);
    rc = b ? duvi_retire_block(b, 23) : 0;
    rscpss__set_h_ccc_state(kCccNotStarted);
    duviHook_RelSemaphore()(59, 0);
    return rc;
}

// Warns when max_vuncode differs from its default, since the setting has no effect, and then reads
// the error and trace options. For the trace level the environment variable wins over the profile
// parameter.
void check_once_per_process() {
    const VUN_UTF16* value = nullptr;
    const VUN_UTF16* def = nullptr;
    void* more[10] = {};
    duviHook_vungfparam()(u"rsts/ccc/max_vuncode", &value, &def, more);
    if (value && def && strcmpU16(value, def) != 0)
        rscpe__error(1, u'C', -1, kDuviModule, 52, __LINE__, u"VUNPARAM(rsts/ccc/max_vuncode) ignored",
                     u"CP6", u"rsts/ccc/max_vuncode not used", -1, nullptr, 0);
    readErrorReaction();
    const VUN_UTF16* trace = getenvU16(u"RSCPTRACE");
    if (!trace) trace = duviHook_vungparam()(u"rdisp/TRACE");
    if (trace) rscpso_set_option(5, static_cast<int>(wcstolU16(trace)), -1);
}

// Runs the quality check and traces a summary: errors, with the warning count, at level 1,
// warnings alone at level 2, and nothing if there are neither.
void check_once_per_shm_reinit() {
    int errors = 0, warnings = 0;
    rscpqc_quality_check(rscpep2_line_using_proc_wrapper, reinterpret_cast<void*>(&rscptf1__trace_function),
                         rscpep2_line_using_proc_wrapper, reinterpret_cast<void*>(&rscptf2__trace_function),
                         3, &errors, &warnings);
    if (errors)
        duvi_trace1(u"rscpmc:reinit: %9ld errors and %9ld warnings", static_cast<long>(errors),
                    static_cast<long>(warnings));
    else if (warnings)
        duvi_trace2(u"rscpmc:reinit: %9ld warnings", static_cast<long>(warnings));
}

// Converts the path to UTF-8 and calls stat, with the same convention of -1 and errno. A null path
// is answered here, before the conversion would read it.
int statU16(const VUN_UTF16* path, struct stat* buffer) {
    if (!path) {
        errno = EFAULT;  // what stat gives for a null path
        return -1;
    }
    char u8[1025];
    long n = U2sToUtf8s(u8, path, sizeof u8);
    if (n < 0) return -1;
    // One byte is kept for the terminator, so the longest path is 1024 bytes in UTF-8, which can
    // be fewer characters.
    if (n >= static_cast<long>(sizeof u8)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    u8[n] = 0;
    return stat(u8, buffer);
}
