// The hook table and its defaults: heap storage, syslog lines on standard
// error, no parameters and no user context, the cache mutex and the block
// from the heap.
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "codepage/cp_hooks.h"
#include "codepage/cp_internal.h"
#include "process/thr.h"
#include "runtime/contloct.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Keeps the process-wide table of hooks through which the converter reaches storage, syslog,
// tracing, user settings, locking and its cache block, together with the default behind each one.
// Callers fetch a hook through its getter at the moment of use, and the defaults do the same for
// tracing, time stamps and sleeping, so a replaced hook also takes effect inside them. Besides the
// slots, the shared state is the recursive cache mutex and the syslog counters, which have a mutex
// of their own.
constexpr unsigned char kNoSwitches[24] = {};

// One slot: the pointer in force and the default to return to. A slot does not become null as long
// as its default is not null, so callers need no check.
template <class Fn>
struct Hook {
    std::atomic<Fn> fn;
    Fn def;
    // Being constexpr, it lets the slots be initialised before any dynamic initialiser runs, so
    // hooks can be used or set during the start of other modules.
    constexpr explicit Hook(Fn d) : fn(d), def(d) {}
    Fn get() const { return fn.load(std::memory_order_acquire); }
    // Null brings back the default. The return value is the hook now in force, not the previous
    // one, so a caller that wants to restore the old hook must fetch it first.
    Fn set(Fn f) {
        Fn now = f ? f : def;
        fn.store(now, std::memory_order_release);
        return now;
    }
};

Hook<duviRstgGetFn> h_rstg_get{&rscph_rstg_get};
Hook<duviRstgFreeFn> h_rstg_free{&rscph_rstg_free};
Hook<duviRslgwri2Fn> h_rslgwri2{&dummy_rslgwri2};
Hook<duviRslgw1paramFn> h_rslgw1param{&dummy_rslgw1param};
Hook<duviRslgwparamsFn> h_rslgwparams{&dummy_rslgwparams};
Hook<duviRslgtstampFn> h_rslgtstamp{&rscph_rslgtstamp};
// This slot holds a data pointer instead of a function. A replacement array must stay alive while
// it is set, because it is read at each trace check.
Hook<const unsigned char*> h_rstrswbptr{kNoSwitches};
Hook<duviRstrSleepFn> h_rstr_sleep{&default_rstr_sleep};
Hook<duviRstrcusrFn> h_rstrcusr{&dummy_rstrcusr};
Hook<duviRstrfnFlushNextFn> h_rstrfn_flush_next{&dummy_rstrfn_flush_next};
Hook<duviRstrw2usrUFn> h_rstrw2usrU{&dummy_rstrw2usru};
Hook<duviRstrwcfFn> h_rstrwcf{&dummy_rstrwcf__called_c_func};
Hook<duviRstrwrfFn> h_rstrwrf{&dummy_rstrwrf__return_from_c};
Hook<duviRstrwefbFn> h_rstrwefb{&dummy_rstrwefb__enter_function_block};
Hook<duviRstrwlfbFn> h_rstrwlfb{&dummy_rstrwlfb__leave_function_block};
Hook<duviRstrSetlocaleFn> h_rstr_setlocale{&dummy_rstr_setlocale};
Hook<duviVunDextFn> h_vun_dext{&dummy_vun_dext};
Hook<duviVungparamFn> h_vungparam{&dummy_vungparam};
Hook<duviVungfparamFn> h_vungfparam{&dummy_vungfparam};
Hook<duviUserCodePageFn> h_GetUserUsingCodePage{&dummy_GetUserUsingCodePage};
Hook<duviUserLangFn> h_GetUserUsingLang{&dummy_GetUserUsingLang};
Hook<duviUserCodePageFn> h_GetUserFrontCodePage{&dummy_GetUserFrontCodePage};
Hook<duviSemaFn> h_Init1Semaphore{&rscph_Init1Semaphore};
Hook<duviSemaFn> h_Init2Semaphore{&rscph_Init2Semaphore};
Hook<duviSemaFn> h_GetSemaphore{&rscph_GetSemaphore};
Hook<duviSemaFn> h_RelSemaphore{&rscph_RelSemaphore};
Hook<duviDescrSemaFn> h_DescrSemaphore{&rscph_DescrSemaphore};
Hook<duviSemaFn> h_GetWritePermission{&dummy_GetWritePermission};
Hook<duviSemaFn> h_RelWritePermission{&dummy_RelWritePermission};
Hook<duviAllocateFn> h_AllocateCCCC{&rscph_AllocateCCCC};
Hook<duviReleaseFn> h_ReleaseCCCC{&rscph_ReleaseCCCC};
Hook<duviWaitBefClearFn> h_WaitBefClearCCCC{&default_WaitBefClearCCCC};
Hook<duviActivateNormalizationFn> h_activateNormalization{&rscph_activateNormalization};

// The cache mutex locks whatever the thread library's mode (a start before
// the bridge's initialisation must not lay the block out unserialised); it is
// recursive, so a writer that holds it may invalidate the block.
std::recursive_mutex h_duvi_ccc_mutex;

// Syslog lines per message id and minute; the table is small, an id that
// finds no room shares the last row.
struct SyslogBucket {
    VUN_UTF16 id[3];
    int64_t minute;
    int count;
};
// Guards both the rows and g_syslog_used. It is held only while counting, not while a line is
// written.
std::mutex g_syslog_mutex;
SyslogBucket g_syslog_buckets[32];
int g_syslog_used = 0;

int64_t nowMinute() {
    using namespace std::chrono;
    // The steady clock keeps a change of the system time from reopening or prolonging a suppressed
    // minute. These minutes therefore need not begin with those of the wall clock.
    return duration_cast<minutes>(steady_clock::now().time_since_epoch()).count();
}

// 0 write the line, 1 write the "suppressed" line instead, 2 write nothing.
int syslogGate(const VUN_UTF16* id3) {
    // The id is padded with blanks to three units so that it can be compared as raw memory. A null
    // id counts as three blanks.
    VUN_UTF16 id[3] = {u' ', u' ', u' '};
    for (int i = 0; i < 3 && id3 && id3[i]; ++i) id[i] = id3[i];
    std::lock_guard<std::mutex> g(g_syslog_mutex);
    SyslogBucket* b = nullptr;
    for (int i = 0; i < g_syslog_used && !b; ++i)
        if (memcmp(g_syslog_buckets[i].id, id, sizeof id) == 0) b = &g_syslog_buckets[i];
    if (!b) {
        // Once 32 ids are known, a new one takes over row 31 and starts from zero. The id that was
        // there before is then treated as new when it comes again.
        b = g_syslog_used < 32 ? &g_syslog_buckets[g_syslog_used++] : &g_syslog_buckets[31];
        memcpy(b->id, id, sizeof id);
        b->minute = nowMinute();
        b->count = 0;
    }
    int64_t m = nowMinute();
    if (m != b->minute) {
        b->minute = m;
        b->count = 0;
    }
    ++b->count;
    // Lines up to the limit pass. Exactly one call per minute sees limit + 1 and gets 1 for the
    // notice; the calls after it get 2.
    if (b->count <= kDuviSyslogLinesPerMinute) return 0;
    return b->count == kDuviSyslogLinesPerMinute + 1 ? 1 : 2;
}

// True means that the caller writes its line. For the first suppressed line this function writes
// the notice itself, straight to the trace, so that the notice is not counted as a line.
bool syslogLine(const VUN_UTF16* id3) {
    int gate = syslogGate(id3);
    if (gate == 1) {
        VUN_UTF16 line[80];
        int n = snprintfU16(line, 80, u"Syslog: further lines of %.3s suppressed for this minute",
                            id3 ? id3 : u"   ");
        // The length is clamped because the formatter's result may be negative or may exceed what
        // fits into the buffer.
        rscptf1__trace_function(line, n < 0 ? 0 : n > 79 ? 79 : n);
    }
    return gate == 0;
}

// Only byte 1 of the switch array decides here. The entry hook gets the address of the caller's
// handle, and traceReturnHooks passes the same variable on, so what the first stores reaches the
// second.
void traceEntryHooks(const VUN_UTF16* name, int location, void** handle) {
    if (duviHook_rstrswbptr()[1]) duviHook_rstrwcf__()(name, -1, nullptr, 0, handle, location);
}

void traceReturnHooks(int rc, void** handle) {
    if (duviHook_rstrswbptr()[1]) duviHook_rstrwrf__()(rc, 0, 0, handle);
}

}  // namespace

// ---- defaults

void* rscph_rstg_get(int, int, const VUN_UTF16*, size_t size, int fill, int) {
    // A request for 0 bytes still allocates one, so null can be read as a failure.
    void* p = malloc(size ? size : 1);
    // Fill value 222 leaves the block uninitialised; any other value is written to all of its
    // bytes.
    if (p && fill != 222) memset(p, fill, size);
    return p;
}

int rscph_rstg_free(int, void* p, int kind, int) {
    // Any kind other than 254 is refused with -1, and the block then still belongs to the caller.
    if (kind != 254) return -1;
    free(p);
    return 0;
}

void dummy_rslgwri2(int type, const VUN_UTF16* id3, const VUN_UTF16* text64) {
    // Layout of the 80 units: prefix 0 to 7, type at 8, a blank, the id at 10 to 12, a separator
    // at 13 to 15 and the text from 16 to 79.
    VUN_UTF16 line[80];
    duvi_pad(line, 8, u"Syslog: ", 8);
    line[8] = static_cast<VUN_UTF16>(type);
    line[9] = u' ';
    duvi_pad(line + 10, 3, id3, id3 ? 3 : 0);
    duvi_pad(line + 13, 3, u" : ", 3);
    duvi_pad(line + 16, 64, text64, text64 ? 64 : 0);
    bool quiet = false;
    // Six bytes are the three UTF-16 units of the id. These ids go to the second trace function
    // and bypass the per-minute limit.
    for (const VUN_UTF16* q : {u"CPS", u"CPT", u"E10", u"E12"}) quiet = quiet || memcmp(line + 10, q, 6) == 0;
    if (quiet) {
        rscptf2__trace_function(line, 80);
        return;
    }
    // The id inside the line has no terminator, which is fine because syslogLine uses at most
    // three units of it.
    if (syslogLine(line + 10)) rscptf1__trace_function(line, 80);
}

void dummy_rslgw1param(const VUN_UTF16* text, int len) {
    VUN_UTF16 line[200];
    if (!text || len < 0) len = 0;
    // 192 units plus the prefix of 8 fill the buffer exactly, so longer text is cut.
    if (len > 192) len = 192;
    duvi_pad(line, 8, u"Syslog: ", 8);
    for (int i = 0; i < len; ++i) line[8 + i] = text[i];
    // All calls share the id "w1p" and with it one allowance per minute.
    if (syslogLine(u"w1p")) rscptf1__trace_function(line, 8 + len);
}

void dummy_rslgwparams(int count, const duviSyslogParam* list) {
    for (int i = 0; i < count && list; ++i) {
        VUN_UTF16 line[200];
        int len = list[i].text ? list[i].len : 0;
        if (len < 0) len = 0;
        // The head "Syslog: p1: " takes 12 units, which leaves 188 of the 200 for the text.
        if (len > 188) len = 188;
        duvi_pad(line, 9, u"Syslog: p", 9);
        line[9] = static_cast<VUN_UTF16>(u'1' + i);
        line[10] = u':';
        line[11] = u' ';
        for (int k = 0; k < len; ++k) line[12 + k] = list[i].text[k];
        // Each parameter counts as a line of its own under "wps", so a long list can be cut off in
        // the middle.
        if (syslogLine(u"wps")) rscptf1__trace_function(line, 12 + len);
    }
}

void rscph_rslgtstamp(VUN_UTF16* stamp16) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_cont_r(&now, &tm);
    int year = tm.tm_year + 1900;
    int century = (year - 2000) / 100;
    // The clamps keep the century to one digit. Year 2024 gives century 0 and "2024", year 2105
    // gives century 1 and "2105"; a second digit would shift all the fields after it.
    if (century < 0) century = 0;
    if (century > 9) century = 9;
    VUN_UTF16 buf[40];
    snprintfU16(buf, 40, u"2%d%02d%02d%02d%02d%02d%02d00", century, year % 100, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Exactly 16 units are copied, without the terminator, so the caller must use the stamp by its
    // length.
    memcpy(stamp16, buf, 16 * sizeof(VUN_UTF16));
}

// sleep() returns the seconds left when a signal ends it early. The test also keeps a negative
// number from turning into a huge unsigned one.
int default_rstr_sleep(int seconds) { return seconds > 0 ? static_cast<int>(sleep(seconds)) : 0; }
// From here on, empty functions stand in for hooks that nobody has set, so that callers can call
// them unconditionally.
bool dummy_rstrcusr() { return false; }
void dummy_rstrfn_flush_next() {}
void dummy_rstrw2usru(int, const VUN_UTF16*, int, const VUN_UTF16*, int) {}
void dummy_rstrwcf__called_c_func(const VUN_UTF16*, int, const void*, int, void**, int) {}
void dummy_rstrwrf__return_from_c(int, int, int, void**) {}
void dummy_rstrwefb__enter_function_block(const VUN_UTF16*, void**) {}
void dummy_rstrwlfb__leave_function_block(void**) {}

// Converts the name to bytes and the answer back to UTF-16, each cut at 255 characters. A null
// locale is passed on as null, which only asks for the current setting; otherwise the change
// applies to the whole process.
const VUN_UTF16* dummy_rstr_setlocale(int category, const VUN_UTF16* locale) {
    thread_local VUN_UTF16 buf[256];
    char name[256];
    const char* arg = nullptr;
    if (locale) {
        int n = 0;
        while (locale[n] && n < 255) {
            // Units outside ASCII become '?', so such a name usually matches no locale and the
            // call returns null.
            name[n] = locale[n] < 0x80 ? static_cast<char>(locale[n]) : '?';
            ++n;
        }
        name[n] = 0;
        arg = name;
    }
    const char* r = setlocale(category, arg);
    if (!r) return nullptr;
    int n = 0;
    while (r[n] && n < 255) {
        // The cast keeps bytes from 0x80 upwards from being sign-extended into units like 0xFFE4.
        // The per-thread copy also outlives a later setlocale call, which may overwrite the
        // library's own string.
        buf[n] = static_cast<unsigned char>(r[n]);
        ++n;
    }
    buf[n] = 0;
    return buf;
}

// The default for this hook ends the process, so code after a call to it does not run unless
// another function is installed.
void dummy_vun_dext(int, const VUN_UTF16*, int, int, int, const VUN_UTF16*, int, const VUN_UTF16*, int) {
    abort();
}

const VUN_UTF16* dummy_vungparam(const VUN_UTF16*) { return nullptr; }

// Each output may be null. If more10 is given, it must have room for ten pointers.
void dummy_vungfparam(const VUN_UTF16*, const VUN_UTF16** value, const VUN_UTF16** defValue, void** more10) {
    if (value) *value = nullptr;
    if (defValue) *defValue = nullptr;
    if (more10)
        for (int i = 0; i < 10; ++i) more10[i] = nullptr;
}

int dummy_GetUserUsingCodePage(VUN_UTF16* cp) {
    // Eight bytes are four units without a terminator. The default value is stored even though the
    // return code reports that there is no user, so a caller may ignore the code and still use cp.
    if (cp) memcpy(cp, u"4103", 8);
    return RSCPENOOBJ;
}

int dummy_GetUserUsingLang(VUN_UTF16* lang) {
    if (lang) *lang = u'E';
    return RSCPENOOBJ;
}

int dummy_GetUserFrontCodePage(VUN_UTF16* cp) {
    if (cp) memcpy(cp, u"0000", 8);
    return RSCPENOOBJ;
}

// Nothing is left to initialise: the mutex is a static object of this module, ready before any
// hook is called from running code.
int rscph_Init1Semaphore(int, unsigned char) { return 0; }
int rscph_Init2Semaphore(int, unsigned char) { return 0; }

int rscph_GetSemaphore(int location, unsigned char) {
    try {
        // lock() reports failure by throwing. The exception is turned into a return code here, so
        // callers of the hook need only check that code.
        h_duvi_ccc_mutex.lock();
    } catch (const std::system_error&) {
        return rscpe__error(1, u'C', -1, kDuviModule, location, __LINE__,
                            u"char code converter cannot get mutex (ThrMtxLock)", u"F28",
                            ThrErrToStr(THR_RC_OS_ERROR), -1, nullptr, 0);
    }
    return 0;
}

// Must be called by the thread that holds the mutex, once for each successful rscph_GetSemaphore;
// as the mutex is recursive, it becomes free only with the last release.
int rscph_RelSemaphore(int, unsigned char) {
    h_duvi_ccc_mutex.unlock();
    return 0;
}

// Writes one line about the mutex, a warning if the thread library is not initialised and, from
// level 3 on, the current thread's id. It takes no lock and returns 0; the warning is reported
// through warnings.
int rscph_DescrSemaphore(const VUN_UTF16* holder, int location, duviLineWriterUd writer, void* ud, int level,
                         int* warnings) {
    VUN_UTF16 line[200];
    int n;
    // The most detailed wording comes first, and each later branch handles a missing holder or
    // location.
    if (holder && location)
        n = snprintfU16(line, 200, u"ThrMtx'CCC' by %.40s at %d", holder, location);
    else if (location)
        n = snprintfU16(line, 200, u"ThrMtx'CCC' caller at %d", location);
    else if (holder)
        n = snprintfU16(line, 200, u"ThrMtx'CCC' by %.56s", holder);
    else
        n = snprintfU16(line, 200, u"ThrMtx'CCC': rscph_DescrSemaphore was called");
    if (writer) writer(line, n, ud);
    int warn = 0;
    if (!ThrIsThreaded()) {
        warn = 1;
        // 36 is the length of this literal and must change with the text.
        if (writer) writer(u"Thread library is *not* initialized.", 36, ud);
    }
    if (level >= 3) {
        VUN_UTF16 id[32];
        ThrId2Str(id, ThrGetCurrentId());
        n = snprintfU16(line, 200, u"This is thread '%s'", id);
        if (writer) writer(line, n, ud);
    }
    if (warnings) *warnings = warn;
    return 0;
}

int dummy_GetWritePermission(int, unsigned char) { return 0; }
int dummy_RelWritePermission(int, unsigned char) { return 0; }

int rscph_AllocateCCCC(void** block, char* first, char* attached, VUN_UTF16* allocator12, int size,
                       int location, int, int) {
    void* handle = nullptr;
    traceEntryHooks(u"rscph_AllocateCCCC", location, &handle);
    // The outputs are cleared before the allocation, so after a failure the caller finds null and
    // zeros instead of old values.
    if (block) *block = nullptr;
    if (first) *first = 0;
    if (attached) *attached = 0;
    if (allocator12) duvi_pad(allocator12, 12, u"malloc", 6);
    // A size of zero or less takes the same error path as a failed malloc.
    void* p = size > 0 ? malloc(static_cast<size_t>(size)) : nullptr;
    int rc = 0;
    if (p && block)
        *block = p;
    else {
        // Also reached when memory was obtained but block is null: nobody could free it later, so
        // it is released here. Freeing a null pointer does nothing.
        free(p);
        rc = rscpe__error(1, u'C', -1, kDuviModule, location, __LINE__,
                          u"cannot malloc for char code convert cache", u"F33", nullptr, 0, nullptr, 0);
    }
    // Runs on success and on failure, so every entry trace gets its counterpart.
    traceReturnHooks(rc, &handle);
    return rc;
}

int rscph_ReleaseCCCC(void* block, int location, char* destroyed) {
    void* handle = nullptr;
    traceEntryHooks(u"rscph_ReleaseCCCC", location, &handle);
    free(block);
    // Tells the caller that the memory is really gone and that the old pointer must not be used
    // again.
    if (destroyed) *destroyed = 1;
    traceReturnHooks(0, &handle);
    return 0;
}

int default_WaitBefClearCCCC(int seconds) {
    VUN_UTF16 line[40];
    duviHook_rslgtstamp()(line);
    // The stamp fills units 0 to 15 without a terminator, so the 22 units of text follow directly
    // and the line is 38 long.
    duvi_pad(line + 16, 22, u" WaitBeforeClearing...", 22);
    duvi_trace_line(line, 38);
    // With the default sleep hook this is the time left after an interruption; it is returned to
    // the caller once the second line is written.
    int rc = duviHook_rstr_sleep()(seconds);
    duviHook_rslgtstamp()(line);
    duvi_pad(line + 16, 22, u" ...Clearing CCCC now.", 22);
    duvi_trace_line(line, 38);
    return rc;
}

unsigned char rscph_activateNormalization(unsigned char on) { return on; }

// ---- the table

#define DUVI_HOOK(name, type, slot)               \
    type duviHook_##name() { return slot.get(); } \
    type duviSetHook_##name(type fn) { return slot.set(fn); }
// Each entry from here on defines a getter and a setter for one slot, for example
// duviHook_rstg_get and duviSetHook_rstg_get. A new hook needs a slot above and an entry here, and
// the function type must be the same in both.
DUVI_HOOK(rstg_get, duviRstgGetFn, h_rstg_get)
DUVI_HOOK(rstg_free, duviRstgFreeFn, h_rstg_free)
DUVI_HOOK(rslgwri2, duviRslgwri2Fn, h_rslgwri2)
DUVI_HOOK(rslgw1param, duviRslgw1paramFn, h_rslgw1param)
DUVI_HOOK(rslgwparams, duviRslgwparamsFn, h_rslgwparams)
DUVI_HOOK(rslgtstamp, duviRslgtstampFn, h_rslgtstamp)
DUVI_HOOK(rstrswbptr, const unsigned char*, h_rstrswbptr)
DUVI_HOOK(rstr_sleep, duviRstrSleepFn, h_rstr_sleep)
DUVI_HOOK(rstrcusr, duviRstrcusrFn, h_rstrcusr)
DUVI_HOOK(rstrfn_flush_next, duviRstrfnFlushNextFn, h_rstrfn_flush_next)
DUVI_HOOK(rstrw2usrU, duviRstrw2usrUFn, h_rstrw2usrU)
DUVI_HOOK(rstrwcf__, duviRstrwcfFn, h_rstrwcf)
DUVI_HOOK(rstrwefb__, duviRstrwefbFn, h_rstrwefb)
DUVI_HOOK(rstrwlfb__, duviRstrwlfbFn, h_rstrwlfb)
DUVI_HOOK(rstr_setlocale, duviRstrSetlocaleFn, h_rstr_setlocale)
DUVI_HOOK(vun_dext, duviVunDextFn, h_vun_dext)
DUVI_HOOK(vungparam, duviVungparamFn, h_vungparam)
DUVI_HOOK(vungfparam, duviVungfparamFn, h_vungfparam)
DUVI_HOOK(GetUserUsingCodePage, duviUserCodePageFn, h_GetUserUsingCodePage)
DUVI_HOOK(GetUserUsingLang, duviUserLangFn, h_GetUserUsingLang)
DUVI_HOOK(GetUserFrontCodePage, duviUserCodePageFn, h_GetUserFrontCodePage)
DUVI_HOOK(Init1Semaphore, duviSemaFn, h_Init1Semaphore)
DUVI_HOOK(Init2Semaphore, duviSemaFn, h_Init2Semaphore)
DUVI_HOOK(GetSemaphore, duviSemaFn, h_GetSemaphore)
DUVI_HOOK(RelSemaphore, duviSemaFn, h_RelSemaphore)
DUVI_HOOK(DescrSemaphore, duviDescrSemaFn, h_DescrSemaphore)
DUVI_HOOK(GetWritePermission, duviSemaFn, h_GetWritePermission)
DUVI_HOOK(RelWritePermission, duviSemaFn, h_RelWritePermission)
DUVI_HOOK(AllocateCCCC, duviAllocateFn, h_AllocateCCCC)
DUVI_HOOK(ReleaseCCCC, duviReleaseFn, h_ReleaseCCCC)
DUVI_HOOK(WaitBefClearCCCC, duviWaitBefClearFn, h_WaitBefClearCCCC)
DUVI_HOOK(activateNormalization, duviActivateNormalizationFn, h_activateNormalization)
#undef DUVI_HOOK

duviRstrwrfFn duviHook_rstrwrf__() { return h_rstrwrf.get(); }
duviRstrwrfFn duviSetHook_rstrwrf__(duviRstrwrfFn) { return h_rstrwrf.get(); }

// The duviGetHook_ functions read the same slots as their duviHook_ counterparts, so both report a
// replacement.
duviRslgwri2Fn duviGetHook_rslgwri2() { return h_rslgwri2.get(); }
duviRslgw1paramFn duviGetHook_rslgw1param() { return h_rslgw1param.get(); }
duviRslgtstampFn duviGetHook_rslgtstamp() { return h_rslgtstamp.get(); }
duviRstrw2usrUFn duviGetHook_rstrw2usrU() { return h_rstrw2usrU.get(); }
duviRstrwcfFn duviGetHook_rstrwcf__() { return h_rstrwcf.get(); }
duviRstrwrfFn duviGetHook_rstrwrf__() { return h_rstrwrf.get(); }
duviRstrSetlocaleFn duviGetHook_rstr_setlocale() { return h_rstr_setlocale.get(); }
