/*
 * Opens ICU's common and i18n libraries at run time, resolves their versioned symbols by family
 * and binds the character-class functions to ICU, or to built-in or 7-bit ones when ICU cannot be
 * used. A load reads the trace settings, takes lock() and then initialises the common library
 * before the i18n one, which needs the first one's handle. Handles and results stay in one shared
 * record, so a later load returns the stored outcome instead of trying again. If either half
 * fails, the availability flags of all families are cleared. The library search path therefore has
 * to be set before the first load.
 */
#include "runtime/icuload.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "runtime/icuload_internal.h"
#include "runtime/osutf8.h"
#include "runtime/u16env.h"
#include "runtime/u16string.h"
#include "runtime/u16trace.h"
#include "runtime/uctype.h"

// Atomic because trace() reads it without taking lock(). The default 1 lets through the Low
// messages but not Medium or High.
std::atomic<int> nlsui_init_trace_level{1};

namespace vun::icu {
namespace {

// Two steps are needed: the outer macro expands its argument first, so the version number is
// turned into text and not the name of the version macro.
#define VUN_ICU_STR2(x) #x
#define VUN_ICU_STR(x) VUN_ICU_STR2(x)
// Symbol names carry the suffix of the ICU headers we build against ("u_isalnum_72").
#define VUN_ICU_SYM(name) #name VUN_ICU_STR(U_ICU_VERSION_SUFFIX)
// With major version 72, VUN_ICU_SO("libicuuc") gives "libicuuc.so.72", so a library of another
// major version is not picked up under its own name.
#define VUN_ICU_SO(base) base ".so." VUN_ICU_STR(U_ICU_VERSION_MAJOR_NUM)

constexpr const char* kVersion = U_ICU_VERSION;

// Plain data only: nothing here has a destructor that an exit could run.
struct State {
    // The file names stand in the order common, data, i18n; setLibraryNamesForTest() replaces
    // these three and leaves the versions.
    IcuLibList names = {kVersion, kVersion, VUN_ICU_SO("libicuuc"), VUN_ICU_SO("libicudata"),
                        VUN_ICU_SO("libicui18n")};
    void* common = nullptr;
    void* i18n = nullptr;
    void* data = nullptr;
    // Set at the end of the first real attempt, whatever its outcome; from then on initIcuUc()
    // only returns commonResult.
    int commonInitCalled = 0;
    int fallbackRequest = 0;  // 7-bit classes asked for by useFallBackCtype
    // Becomes 0 only on full success. A failed first attempt returns 1 and later calls return this
    // -1, so callers should test for zero and not for a particular error value.
    int commonResult = -1;
    bool i18nDone = false;
    int i18nResult = -1;
    // Spares the i18n step from resolving the utility functions a second time.
    bool utilOk = false;
    // Set by nlsui_set7bitUnicode() and not cleared again here; it makes every following load stop
    // before ICU is touched.
    bool with7bit = false;
    char extraPath[kMaxPathLn + 1] = {};
    // Null until nlsui_addIcuSearchPath() is called, then points at extraPath; null means that no
    // second directory is tried.
    const char* extraPathPtr = nullptr;
};
// Changed only while lock() is held.
State g;
// Indexed by the value of Family. Atomic, so available() can answer without waiting for a load in
// progress.
std::atomic<bool> g_available[8];

// Families of ICU functions: only their presence matters, apart from the
// version functions and the class functions resolved separately.
constexpr const char* kUtil[] = {
    VUN_ICU_SYM(u_versionToString),   VUN_ICU_SYM(u_errorName),       VUN_ICU_SYM(u_getVersion),
    VUN_ICU_SYM(u_getUnicodeVersion), VUN_ICU_SYM(u_charType),        VUN_ICU_SYM(u_getIntPropertyValue),
    VUN_ICU_SYM(u_charDirection),     VUN_ICU_SYM(u_getPropertyEnum), VUN_ICU_SYM(u_getPropertyValueName),
    VUN_ICU_SYM(uenum_unext),         VUN_ICU_SYM(uenum_count),       VUN_ICU_SYM(u_strToUpper)};
// Positions in kUtil, and so in g_utilFns. Inserting or moving a name in kUtil must be matched
// here, or the version trace calls a function through the wrong signature.
enum UtilSlot { kVersionToString = 0, kGetVersion = 2, kGetUnicodeVersion = 3 };
constexpr const char* kBidi[] = {
    VUN_ICU_SYM(ubidi_open),         VUN_ICU_SYM(ubidi_close),          VUN_ICU_SYM(ubidi_setInverse),
    VUN_ICU_SYM(ubidi_setPara),      VUN_ICU_SYM(ubidi_writeReordered), VUN_ICU_SYM(ubidi_getLogicalMap),
    VUN_ICU_SYM(ubidi_getVisualMap), VUN_ICU_SYM(ubidi_getLevelAt),     VUN_ICU_SYM(u_charMirror)};
constexpr const char* kShaping[] = {VUN_ICU_SYM(u_shapeArabic)};
constexpr const char* kNorm[] = {VUN_ICU_SYM(unorm_normalize),
                                 VUN_ICU_SYM(unorm_quickCheck),
                                 VUN_ICU_SYM(unorm_quickCheckWithOptions),
                                 VUN_ICU_SYM(unorm_isNormalized),
                                 VUN_ICU_SYM(unorm_isNormalizedWithOptions),
                                 VUN_ICU_SYM(unorm_next),
                                 VUN_ICU_SYM(unorm_previous),
                                 VUN_ICU_SYM(unorm_concatenate),
                                 VUN_ICU_SYM(unorm_compare)};
constexpr const char* kBreak[] = {
    VUN_ICU_SYM(ubrk_open),          VUN_ICU_SYM(ubrk_openRules),       VUN_ICU_SYM(ubrk_safeClone),
    VUN_ICU_SYM(ubrk_close),         VUN_ICU_SYM(ubrk_setText),         VUN_ICU_SYM(ubrk_current),
    VUN_ICU_SYM(ubrk_next),          VUN_ICU_SYM(ubrk_previous),        VUN_ICU_SYM(ubrk_first),
    VUN_ICU_SYM(ubrk_last),          VUN_ICU_SYM(ubrk_preceding),       VUN_ICU_SYM(ubrk_following),
    VUN_ICU_SYM(ubrk_getAvailable),  VUN_ICU_SYM(ubrk_countAvailable),  VUN_ICU_SYM(ubrk_isBoundary),
    VUN_ICU_SYM(ubrk_getRuleStatus), VUN_ICU_SYM(ubrk_getLocaleByType), VUN_ICU_SYM(uloc_getDefault)};
constexpr const char* kIdna[] = {VUN_ICU_SYM(uidna_toASCII), VUN_ICU_SYM(uidna_toUnicode),
                                 VUN_ICU_SYM(uidna_IDNToASCII), VUN_ICU_SYM(uidna_IDNToUnicode),
                                 VUN_ICU_SYM(uidna_compare)};
constexpr const char* kCollation[] = {VUN_ICU_SYM(ucol_open),       VUN_ICU_SYM(ucol_strcoll),
                                      VUN_ICU_SYM(ucol_close),      VUN_ICU_SYM(ucol_setStrength),
                                      VUN_ICU_SYM(ucol_getSortKey), VUN_ICU_SYM(ucol_getLocaleByType)};
constexpr const char* kTrans[] = {VUN_ICU_SYM(utrans_openU),     VUN_ICU_SYM(utrans_openInverse),
                                  VUN_ICU_SYM(utrans_close),     VUN_ICU_SYM(utrans_getUnicodeID),
                                  VUN_ICU_SYM(utrans_setFilter), VUN_ICU_SYM(utrans_countAvailableIDs),
                                  VUN_ICU_SYM(utrans_openIDs),   VUN_ICU_SYM(utrans_transUChars)};
// The calendar functions have no availability flag, but a missing one still fails the whole i18n
// step.
constexpr const char* kCalendar[] = {VUN_ICU_SYM(ucal_getAvailable), VUN_ICU_SYM(ucal_countAvailable),
                                     VUN_ICU_SYM(ucal_open),         VUN_ICU_SYM(ucal_close),
                                     VUN_ICU_SYM(ucal_set),          VUN_ICU_SYM(ucal_setDate),
                                     VUN_ICU_SYM(ucal_get),          VUN_ICU_SYM(ucal_getMillis),
                                     VUN_ICU_SYM(ucal_setMillis)};
// resolveCtype() picks these by position: the first seven are class tests, the last two map a
// character to a character. The order must change in both places together.
constexpr const char* kCtype[] = {VUN_ICU_SYM(u_isalnum), VUN_ICU_SYM(u_isalpha), VUN_ICU_SYM(u_iscntrl),
                                  VUN_ICU_SYM(u_islower), VUN_ICU_SYM(u_isprint), VUN_ICU_SYM(u_isspace),
                                  VUN_ICU_SYM(u_isupper), VUN_ICU_SYM(u_toupper), VUN_ICU_SYM(u_tolower)};

void* g_utilFns[std::size(kUtil)];
void* g_bidiFns[std::size(kBidi)];
void* g_shapingFns[std::size(kShaping)];
void* g_normFns[std::size(kNorm)];
void* g_breakFns[std::size(kBreak)];
void* g_idnaFns[std::size(kIdna)];
void* g_collationFns[std::size(kCollation)];
void* g_transFns[std::size(kTrans)];
void* g_calendarFns[std::size(kCalendar)];

// The thresholds 1, 4 and 16 are the numbers levelWord() returns. LowBelowHigh is for hints that
// are pointless at full detail: it prints at 1 and 4 but not at 16.
bool enabled(Lvl level) {
    const int l = nlsui_init_trace_level.load(std::memory_order_relaxed);
    switch (level) {
        case Lvl::Low:
            return l >= 1;
        case Lvl::Medium:
            return l >= 4;
        case Lvl::High:
            return l >= 16;
        case Lvl::LowBelowHigh:
            return l >= 1 && l < 16;
    }
    return false;
}

// The environment value, or "<not set>".
std::string envText(const char* name) {
    std::string v;
    return vun_env_read8(name, &v) ? v : "<not set>";
}

// Only presence counts; the value read is dropped.
bool envSet(const char* name) {
    std::string v;
    return vun_env_read8(name, &v);
}

// none, low, medium and high, exactly; -1 for anything else.
int levelWord(const std::string& s) {
    if (s == "none") return 0;
    if (s == "low") return 1;
    if (s == "medium") return 4;
    if (s == "high") return 16;
    return -1;
}

const char* errorTextIcuload(const char* e) { return e != nullptr ? e : "<no error message>"; }

void* nlsui_dlopen(const char* path, const char* kind) {
    void* h = dlopen(path, RTLD_LAZY);
    if (h == nullptr) {
        // The text is copied at once because the buffer behind dlerror() may be overwritten by the
        // next dl call.
        const std::string e = errorTextIcuload(dlerror());
        VUN_ICU_TRC(High, "Could not open %s shared library %s", kind, path);
        VUN_ICU_TRC(High, "Error message: \"%s\"", e.c_str());
        return nullptr;
    }
    VUN_ICU_TRC(High, "Library handle for %s: %p", path, h);
    return h;
}

void* nlsui_dlsym(void* handle, const char* name, void* dflt) {
    void* p = dlsym(handle, name);
    if (p == nullptr) {
        // Fetching the error text here leaves none for the caller's own report.
        if (enabled(Lvl::Medium))
            VUN_ICU_TRC(Medium, "dlsym %s failed with error: %s", name, errorTextIcuload(dlerror()));
        return dflt;
    }
    VUN_ICU_TRC(High, "Function pointer for %s: %p", name, p);
    return p;
}

int nlsui_dlclose(void* handle) {
    const int rc = dlclose(handle);
    if (rc != 0) {
        const std::string e = errorTextIcuload(dlerror());
        VUN_ICU_TRC(High, "Could not close shared library handle %p", handle);
        VUN_ICU_TRC(High, "Error message: %s", e.c_str());
    }
    return rc;
}

// dlerror() hands out each error once. At Medium and above nlsui_dlsym() has already taken it, so
// the second line then shows "<no error message>"; at Low the real text appears here.
void symbolLoadFailed(const char* name) {
    const std::string e = errorTextIcuload(dlerror());
    VUN_ICU_TRC(Low, "symbol load \"%s\" failed", name);
    VUN_ICU_TRC(Low, "Error Message: %s", e.c_str());
}

// Stores each result before testing it, so a failed family keeps the later
// slots of an earlier resolution.
constexpr int kNoFlag = -1;

// Resolves one family, all or nothing as far as the flag is concerned: the first missing name ends
// the loop with -1. N is deduced from both arrays, so a slot array of the wrong length does not
// compile.
template <size_t N>
int mapFamily(void* handle, const char* const (&names)[N], void* (&slots)[N], int flag) {
    for (size_t i = 0; i < N; ++i) {
        slots[i] = nlsui_dlsym(handle, names[i], nullptr);
        if (slots[i] == nullptr) {
            symbolLoadFailed(names[i]);
            return -1;
        }
    }
    if (flag != kNoFlag) g_available[flag].store(true);
    return 0;
}

// Takes the functions from the common library even when the i18n step asks for them. A failure is
// not remembered, only a success.
int mapIcuUtilFunctions() {
    if (g.utilOk) return 0;
    if (mapFamily(g.common, kUtil, g_utilFns, int(Family::Util)) != 0) return -1;
    g.utilOk = true;
    return 0;
}

void unsetIcu() {
    for (auto& f : g_available) f.store(false);
}

// A trial call to see that case mapping works: U+0101 has the uppercase form U+0100, so getting
// U+0101 back means the library cannot be used for character classes. All class functions must be
// resolved before this is called.
int checkIcuData(const CtypeFns& fns) {
    if (fns.toupper(0x0101) == 0x0101) {
        VUN_ICU_TRC(Low, "ICU data shared lib does not behave correctly.");
        return -1;
    }
    return 0;
}

// Calls through g_utilFns without a null test, so it may run only after the utility family has
// been resolved.
void nlsui_traceIcuVersion() {
    using VersionFn = void (*)(uint8_t*);
    using ToStringFn = void (*)(const uint8_t*, char*);
    auto toString = reinterpret_cast<ToStringFn>(g_utilFns[kVersionToString]);
    uint8_t v[4] = {};
    char text[32] = {};  // ICU needs at most 20
    VUN_ICU_TRC(Medium, "Compiled with ICU version %s", g.names.version);
    reinterpret_cast<VersionFn>(g_utilFns[kGetVersion])(v);
    toString(v, text);
    VUN_ICU_TRC(Medium, "Running with ICU version %s", text);
    reinterpret_cast<VersionFn>(g_utilFns[kGetUnicodeVersion])(v);
    toString(v, text);
    VUN_ICU_TRC(Medium, "ICU uses Unicode version %s", text);
}

// Opens dir/file; an over-long join opens nothing, as an empty name would
// open the main program.
void* openJoined(const char* dir, const char* file, char (&path)[kMaxPathLn]) {
    nlsui_build_full_path(dir, file, path);
    return path[0] != 0 ? nlsui_dlopen(path, "ICU") : nullptr;
}

// Tries the loader's own search first, with the bare file name, and the additional directory only
// when that fails. The caller owns the returned handle; null means neither place had the library.
void* openLibIcuUc() {
    const IcuLibList& n = g.names;
    VUN_ICU_TRC(High, "Program is compiled with ICU version %s", n.version);
    VUN_ICU_TRC(High, "Required ICU library files: %s %s %s", n.common, n.data, n.i18n);
    traceLineFeed();
    VUN_ICU_TRC(Medium, "Searching for libicuuc in environment path LD_LIBRARY_PATH");
    VUN_ICU_TRC(High, "LD_LIBRARY_PATH is set to %s ", envText("LD_LIBRARY_PATH").c_str());
    if (void* h = nlsui_dlopen(n.common, "ICU")) {
        VUN_ICU_TRC(Medium, "Loaded ICU common lib: %s", n.common);
        return h;
    }
    if (g.extraPathPtr != nullptr) {
        char path[kMaxPathLn];
        VUN_ICU_TRC(Medium, "Searching for libicuuc in additional path %s", g.extraPathPtr);
        // The data library goes first because the common library depends on it and the loader does
        // not search this directory for dependencies; one already loaded under the same name
        // satisfies it. Failing to open it is not fatal, as the common library is tried anyway.
        if (void* d = openJoined(g.extraPathPtr, n.data, path)) {
            VUN_ICU_TRC(Medium, "Loaded ICU data lib: %s", path);
            g.data = d;
        }
        if (void* h = openJoined(g.extraPathPtr, n.common, path)) {
            VUN_ICU_TRC(Medium, "Loaded ICU common lib: %s", path);
            return h;
        }
    }
    VUN_ICU_TRC(
        Low,
        "Could not open the ICU common library.\n   The following files must be in the path described "
        "by\n   the environment variable \"LD_LIBRARY_PATH\":\n   %s, %s, %s",
        n.common, n.data, n.i18n);
    VUN_ICU_TRC(Low, "LD_LIBRARY_PATH is currently set to %s ", envText("LD_LIBRARY_PATH").c_str());
    VUN_ICU_TRC(LowBelowHigh,
                "Set the environment variable NLSUI_INIT_TRACE_LEVEL to 'high' to see more details.");
    return nullptr;
}

// Same search order as for the common library. The data library needs no opening here, since the
// common library is already loaded when this runs.
void* openLibIcuI18n() {
    const IcuLibList& n = g.names;
    traceLineFeed();
    VUN_ICU_TRC(Medium, "Searching for libicui18n in environment path LD_LIBRARY_PATH");
    VUN_ICU_TRC(High, "LD_LIBRARY_PATH is set to %s ", envText("LD_LIBRARY_PATH").c_str());
    if (void* h = nlsui_dlopen(n.i18n, "ICU")) {
        VUN_ICU_TRC(Medium, "Loaded ICU i18n lib: %s from environment path", n.i18n);
        return h;
    }
    if (g.extraPathPtr != nullptr) {
        char path[kMaxPathLn];
        VUN_ICU_TRC(Medium, "Searching for libicui18n in additional path %s", g.extraPathPtr);
        if (void* h = openJoined(g.extraPathPtr, n.i18n, path)) {
            VUN_ICU_TRC(Medium, "Loaded ICU I18n lib: %s", path);
            return h;
        }
    }
    VUN_ICU_TRC(Low, "Could not open the ICU i18n library");
    return nullptr;
}

// ICU unusable: the built-in Unicode 3.1 classes, or the 7-bit ones when asked
// for; the process goes on either way.
void fallBack(char noExit) {
    // With noExit 0 the built-in classes are bound unless NLSUI_7BIT_FALLBACK is set; with any
    // other noExit the 7-bit classes are bound and the variable is not looked at.
    if (noExit == 0 && !envSet("NLSUI_7BIT_FALLBACK")) {
        bindBuiltin();
    } else {
        if (noExit == 0) VUN_ICU_TRC(Low, "Environment variable NLSUI_7BIT_FALLBACK is set.");
        setCtype7bit();
    }
    if (g.common != nullptr) {
        nlsui_dlclose(g.common);
        // The null handle also tells initIcuI18n() to give up without opening anything.
        g.common = nullptr;
    }
}

// Returns 0 only when every family of the common library was found.
int initIcuUc(char noExit) {
    // A pending fallback request also ends here, before any library is opened.
    if (g.commonInitCalled || g.fallbackRequest) return g.commonResult;
    int rc = 1;
    CtypeFns fns{};
    g.common = openLibIcuUc();
    // The order matters: each test relies on the one before it, and the trial call in
    // checkIcuData() needs the pointers that resolveCtype() fills in.
    if (g.common == nullptr || mapIcuUtilFunctions() != 0 || resolveCtype(g.common, &fns) != 0 ||
        checkIcuData(fns) != 0) {
        fallBack(noExit);
    } else {
        // Bound before the remaining families are resolved. If one of those is missing, the result
        // is 1, yet the class functions stay with ICU and the library stays open, so the i18n step
        // is still tried.
        bind(fns, Binding::Icu);
        if (mapFamily(g.common, kBidi, g_bidiFns, int(Family::BiDi)) == 0 &&
            mapFamily(g.common, kShaping, g_shapingFns, int(Family::Shaping)) == 0 &&
            mapFamily(g.common, kNorm, g_normFns, int(Family::Norm)) == 0 &&
            mapFamily(g.common, kBreak, g_breakFns, int(Family::Break)) == 0 &&
            mapFamily(g.common, kIdna, g_idnaFns, int(Family::IDNA)) == 0) {
            nlsui_traceIcuVersion();
            g.commonResult = 0;
            rc = 0;
        }
    }
    g.commonInitCalled = 1;
    g.fallbackRequest = 0;
    return rc;
}

void closeLibIcuI18n() {
    VUN_ICU_TRC(Low, "%s is closed again", g.names.i18n);
    if (g.i18n != nullptr) {
        nlsui_dlclose(g.i18n);
        g.i18n = nullptr;
    }
}

// Returns 0 on success, 1 when the first attempt fails and the stored -1 on calls after that
// failure.
int initIcuI18n() {
    if (g.i18nDone) return g.i18nResult;
    // Set before the work starts, so a failed attempt is not repeated either.
    g.i18nDone = true;
    if (g.common == nullptr) {
        g.i18n = nullptr;
        return 1;
    }
    g.i18n = openLibIcuI18n();
    // The handle may be null when this branch is taken; closeLibIcuI18n() allows for that.
    if (g.i18n == nullptr || mapIcuUtilFunctions() != 0 ||
        mapFamily(g.i18n, kCollation, g_collationFns, int(Family::Collation)) != 0 ||
        mapFamily(g.i18n, kTrans, g_transFns, int(Family::Trans)) != 0 ||
        mapFamily(g.i18n, kCalendar, g_calendarFns, kNoFlag) != 0) {
        closeLibIcuI18n();
        return 1;
    }
    g.i18nResult = 0;
    return 0;
}

void nlsui_initLoadIcuTrace() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string v;
        // An unset variable or an unknown word keeps the level as it was. The variable is read
        // once per process, so changing it later has no effect.
        if (!vun_env_read8("NLSUI_INIT_TRACE_LEVEL", &v)) return;
        const int level = levelWord(v);
        if (level < 0) return;
        nlsui_init_trace_level = level;
        if (level == 16) {
            traceLineFeed();
            VUN_ICU_TRC(High, "NLSUI_INIT_TRACE_LEVEL set to 'high'");
        }
    });
}

// NLSUI_TRACE_LEVEL sets the Unicode-interface trace level, announced by that trace.
void nlsui_initUfuncTrace() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string v;
        if (!vun_env_read8("NLSUI_TRACE_LEVEL", &v)) return;
        int level = levelWord(v);
        // An unknown word such as "High" passes the current level on. It has to be read here,
        // before the next statement sets it to 0.
        if (level < 0) level = u16_trace_level.load();
        u16_trace_level = 0;
        nlsui_set_trace(nullptr, level);
    });
}

}  // namespace

// Writes the message, padding and source position to stderr as one line. From level 4 up the
// position is aligned: a message of 50 characters gets 29 spaces, one of 79 or more gets none.
void trace(Lvl level, const char* file, int line, const char* fmt, ...) {
    if (!enabled(level)) return;
    const bool pad = nlsui_init_trace_level.load(std::memory_order_relaxed) >= 4;
    va_list ap;
    va_start(ap, fmt);
    // Holds the stream over all the writes, so that lines from different threads do not mix.
    flockfile(stderr);
    const int n = vfprintf(stderr, fmt, ap);
    if (pad && n >= 0 && n < 79) fprintf(stderr, "%*s", 79 - n, "");
    fprintf(stderr, " [%s %d] pid = %d\n", file, line, static_cast<int>(getpid()));
    funlockfile(stderr);
    va_end(ap);
}

void traceLineFeed() {
    if (enabled(Lvl::High)) fputc('\n', stderr);
}

// Recursive, so a thread that is inside a load can call functions such as commonHandle() without
// blocking itself. Being a local static, it is constructed on first use and works during the
// start-up of other modules too.
std::recursive_mutex& lock() {
    static std::recursive_mutex m;  // trivially destructible in this C++ library
    return m;
}

// Writes *out only when all names were found; on -1 it is left untouched.
int resolveCtype(void* handle, CtypeFns* out) {
    void* p[std::size(kCtype)];
    for (size_t i = 0; i < std::size(kCtype); ++i) {
        p[i] = nlsui_dlsym(handle, kCtype[i], nullptr);
        if (p[i] == nullptr) {
            symbolLoadFailed(kCtype[i]);
            return -1;
        }
    }
    using C = int8_t (*)(int32_t);
    using M = int32_t (*)(int32_t);
    *out = {reinterpret_cast<C>(p[0]), reinterpret_cast<C>(p[1]), reinterpret_cast<C>(p[2]),
            reinterpret_cast<C>(p[3]), reinterpret_cast<C>(p[4]), reinterpret_cast<C>(p[5]),
            reinterpret_cast<C>(p[6]), reinterpret_cast<M>(p[8]), reinterpret_cast<M>(p[7])};
    return 0;
}

// Null while no common library is open. A caller that goes on to use the handle must hold lock()
// itself, or unloadIcu() may close it in between.
void* commonHandle() {
    std::lock_guard l(lock());
    return g.common;
}

void setFallbackRequest(bool on) {
    std::lock_guard l(lock());
    g.fallbackRequest = on ? 1 : 0;
}

// Joins dir and file into out, which must have room for kMaxPathLn bytes. On an over-long result
// out is the empty string. dir may lie inside out, but file must not.
void nlsui_build_full_path(const char* dir, const char* file, char* out) {
    char copy[kMaxPathLn];
    size_t dirLen = strlen(dir);
    const auto d = reinterpret_cast<uintptr_t>(dir);
    const auto o = reinterpret_cast<uintptr_t>(out);
    // True when dir, its terminator included, touches the output buffer. It is then copied away
    // first, because clearing out[0] below would destroy it. Addresses are compared as integers
    // since the two may belong to unrelated objects.
    if (d + dirLen >= o && d < o + kMaxPathLn) {
        strcpy_sRFB(copy, sizeof copy, dir);
        dir = copy;
        dirLen = strlen(copy);
    }
    out[0] = 0;
    const size_t fileLen = strlen(file);
    // The separator counts even when the directory already ends in one.
    if (dirLen + 1 + fileLen + 1 > static_cast<size_t>(kMaxPathLn)) {
        VUN_ICU_TRC(Low, "Path %s/%s exceeds MAX_PATH_LN", dir, file);
        return;
    }
    size_t n = dirLen;
    memmove(out, dir, dirLen);
    // For "/opt/icu" and "libicuuc.so.72" the slash goes to index 8 and the name to 9, 24 bytes in
    // all with the terminator. An empty dir gets no slash, so the bare file name results.
    if (dirLen > 0 && dir[dirLen - 1] != '/') out[n++] = '/';
    memcpy(out + n, file, fileLen + 1);
}

bool available(Family f) { return g_available[static_cast<int>(f)].load(); }

// Keeps the pointers, not copies, so the strings must outlive their use. Call it before the first
// load, as later loads open nothing.
void setLibraryNamesForTest(const char* common, const char* data, const char* i18n) {
    std::lock_guard l(lock());
    g.names.common = common;
    g.names.data = data;
    g.names.i18n = i18n;
}

}  // namespace vun::icu

using namespace vun::icu;

// Points at the live record, so names replaced later show through it.
const IcuLibList* getIcuLibList() { return &g.names; }

// Returns 0 when both libraries are fully usable, otherwise 1 with some set of class functions
// still bound.
int loadIcuDo(char noExit) {
    nlsui_initLoadIcuTrace();
    nlsui_initUfuncTrace();
    traceLineFeed();
    VUN_ICU_TRC(High, "loadIcuDo() is called");
    std::lock_guard l(lock());
    // Tested on every call, so a 7-bit request made after a successful load still switches the
    // classes at the next one.
    if (g.with7bit) {
        setCtype7bit();
        VUN_ICU_TRC(High, "ICU shared libraries are not loaded");
        return 1;
    }
    const int common = initIcuUc(noExit);
    // Run even when the common step failed; it then returns at once or, if only a family was
    // missing, still opens its library.
    const int i18n = initIcuI18n();
    if (common == 0 && i18n == 0) return 0;
    VUN_ICU_TRC(Low, "ICU shared libraries are not loaded");
    // Families resolved before the failure have already raised their flags; clearing them keeps
    // callers from using half of ICU.
    unsetIcu();
    return 1;
}

int loadIcu(char noExit) { return loadIcuDo(noExit); }

void nlsui_initialize() { (void)loadIcuDo(0); }

// Closes dependents before what they depend on: i18n, common, data. A failing dlclose() ends the
// call with its code and keeps that handle and the ones after it, so a further call resumes there.
// With nothing loaded it returns 0.
int unloadIcu() {
    std::lock_guard l(lock());
    if (g.i18n != nullptr) {
        if (const int rc = nlsui_dlclose(g.i18n)) {
            VUN_ICU_TRC(Low, "Could not unload the ICU i18n library");
            return rc;
        }
        g.i18n = nullptr;
        VUN_ICU_TRC(Medium, "ICU i18n library has been unloaded\n");
    }
    if (g.common != nullptr) {
        // No pointer may lead into a closed library.
        if (binding() == Binding::Icu) bindBuiltin();
        if (const int rc = nlsui_dlclose(g.common)) {
            VUN_ICU_TRC(Low, "Could not unload the ICU common library (libicuuc)");
            return rc;
        }
        g.common = nullptr;
        VUN_ICU_TRC(Medium, "ICU common library (libicuuc) has been unloaded");
    }
    if (g.data != nullptr) {
        if (const int rc = nlsui_dlclose(g.data)) {
            VUN_ICU_TRC(Low, "Could not unload the ICU data library");
            return rc;
        }
        g.data = nullptr;
        VUN_ICU_TRC(Medium, "ICU data library has been unloaded");
    }
    return 0;
}

// Only records the wish; the classes change at the next load.
void nlsui_set7bitUnicode() {
    nlsui_initLoadIcuTrace();
    VUN_ICU_TRC(High, "nlsui_set7bitUnicode() is called");
    std::lock_guard l(lock());
    g.with7bit = true;
}

// Holds a single directory: a second call replaces the first.
void nlsui_addIcuSearchPath(const char* path) {
    std::lock_guard l(lock());
    strcpy_sRFB(g.extraPath, sizeof g.extraPath, path);
    g.extraPathPtr = g.extraPath;
}

// Copies at most max units and always terminates, so dst needs max + 1 bytes. Anything outside
// ASCII becomes '#', one per UTF-16 unit, so a surrogate pair gives two. A null src gives an empty
// string; the result is the length without the terminator.
int nlsui_cpy_cmdline_par(char* dst, const VUN_UTF16* src, int max) {
    int n = 0;
    for (; src != nullptr && n < max && src[n] != 0; ++n)
        dst[n] = src[n] < 0x80 ? static_cast<char>(src[n]) : '#';
    dst[n] = 0;
    return n;
}

// Joins the arguments with single spaces and cuts the line at 256 characters: "prog" and "-v" give
// "prog -v", with used going 4, 5, 7. A null array gives an empty line.
void nlsui_store_cmdline(int count, const VUN_UTF16* const* arguments) {
    constexpr int kRoom = 256;
    char line[kRoom + 1] = {};
    int used = 0;
    for (int i = 0; arguments != nullptr && i < count && used < kRoom; ++i) {
        if (i > 0) line[used++] = ' ';
        // used is at most kRoom here even after the space, so the limit passed is never negative
        // and the terminator still fits in the extra byte of line.
        used += nlsui_cpy_cmdline_par(line + used, arguments[i], kRoom - used);
    }
    line[used] = 0;
    u16_set_cmdline(line);
}
