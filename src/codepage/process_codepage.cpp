// The process and user code page and language over the host's context
// records, which this library leaves zero-filled.
#include "codepage/process_codepage.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "codepage/cache.h"
#include "codepage/cache_queries.h"
#include "codepage/cp_error.h"
#include "codepage/cp_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// The context records of a host (only the fields read here).
struct LoginRecord {
    VUN_UTF16 lang;
    VUN_UTF16 codepage[4];
    VUN_UTF16 mbcp[4];
};
// The system's side of the context. vuni1lcl_init1_lang_cp_loc fills it, and
// vuntlcl_test_lang_cp_loc compares its language and locale with the user's side in Ztta.
struct Zcsa {
    VUN_UTF16 systemLang, secondLang;
    VUN_UTF16 codepage[4];
    VUN_UTF16 locale[256];
    uint8_t localeFlag;
};
struct Ztta {
    const LoginRecord* login;
    VUN_UTF16 usingLang;
    VUN_UTF16 usingCodepage[4];
    VUN_UTF16 usingMbcp[4];
    VUN_UTF16 locale[256];
    uint8_t localeFlag;
};
struct Spa {
    VUN_UTF16 frontCodepage[4];
};
// Filled only by the set-up functions, which no caller of this system runs.
Zcsa zcsa{};
Ztta ztta{};
// Constant and zero, so duviGetUserFrontCodePage finds no code page here and answers 128.
const Spa spa{};
LoginRecord spau{};

// Guards the process code page, its two flags and the database code page from the profile.
// Functions that need both this data and the context copy the process code page first and lock
// g_ctx afterwards, so the two mutexes are not held together.
std::mutex g_mutex;
// The setters copy 8 bytes, which is four units; the fifth stays 0 as the terminator.
VUN_UTF16 theProcessCodePage[5] = {u'4', u'1', u'0', u'3', 0};
bool h_SetFromEnv = false, h_SetFromProfile = false;
std::atomic<duviDbCodePagesFn> h_DUVI_proc{nullptr};
bool h_DbFromProfile = false;
int h_noofDBCodePages = 0;
VUN_UTF16 h_firstDBCodePage[4];

std::mutex g_ctx;  // the context records
std::atomic<duviProfileCallback> h_profile_cb{nullptr};
std::atomic<long> h_rscpslcs_collate_set{0}, h_rscpslts_ctype_set{0};
std::atomic<long> g_textenvErrors{0}, g_textenvSuppress{0};
// The first 11 units of the stamp at the last "list empty" message, guarded by g_ctx. The message
// is not repeated while these units stay the same.
VUN_UTF16 g_lastListWarning[11];

// Reads exactly four units. Four blanks, four '0' or four zero units mean "not set"; a mixture
// such as two blanks and two zero units still counts as set.
bool isSetProcessCodepage(const VUN_UTF16* cp) {
    auto all = [cp](VUN_UTF16 c) { return std::all_of(cp, cp + 4, [c](VUN_UTF16 x) { return x == c; }); };
    return !all(u' ') && !all(u'0') && !all(0);
}
bool isLang(VUN_UTF16 l) { return l != 0 && l != u' '; }

// A code-page field of the context when it is set, else the fallback and 128.
int fromContext(VUN_UTF16 (Ztta::*field)[4], VUN_UTF16* out, int (*fallback)(VUN_UTF16*)) {
    VUN_UTF16 v[4];
    {
        std::lock_guard<std::mutex> g(g_ctx);
        memcpy(v, ztta.*field, sizeof v);
    }
    if (isSetProcessCodepage(v)) {
        if (out) memcpy(out, v, sizeof v);
        return 0;
    }
    fallback(out);
    return RSCPENOOBJ;
}

// Takes the lock itself, so it must not be called with g_ctx already held.
VUN_UTF16 contextUnit(const VUN_UTF16* unit) {
    std::lock_guard<std::mutex> g(g_ctx);
    return *unit;
}

void mismatch(const char* id, const char* a, const char* b) {
    fprintf(stderr, "%s: %s\n       :%s\n", id, a, b);
}

// The list ends at its first blank, so a blank is never found as a language. A list function that
// answers neither 0 nor 128 has not filled the buffer, and the answer is false; this is what
// happens for the loaded and the allowed languages, whose lists answer 1.
bool langIn(int (*list)(VUN_UTF16*, int), VUN_UTF16 lang) {
    VUN_UTF16 buf[256];
    const int rc = list(buf, 256);
    if (rc != 0 && rc != RSCPENOOBJ) return false;
    for (int i = 0; i < 256 && buf[i] != u' '; ++i)
        if (buf[i] == lang) return true;
    return false;
}

}  // namespace

void GetProcessCodePage(VUN_UTF16* codepage4) {
    std::lock_guard<std::mutex> g(g_mutex);
    // Four units are written without a terminator; callers that need a string add it, as
    // GetProcessCodePageU does.
    if (codepage4) memcpy(codepage4, theProcessCodePage, 8);
}

void GetProcessCodePageR(unsigned char* codepage4) {
    VUN_UTF16 cp[4];
    GetProcessCodePage(cp);
    for (int i = 0; i < 4 && codepage4; ++i) codepage4[i] = UcToB7(cp[i]);
}

const VUN_UTF16* GetProcessCodePageU() {
    // The next call in the same thread overwrites the text behind an earlier pointer; calls in
    // other threads do not.
    thread_local VUN_UTF16 copy[5];
    GetProcessCodePage(copy);
    copy[4] = 0;
    return copy;
}

int SetProcessCodePageFromEnv(const VUN_UTF16* codepage4) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (h_SetFromEnv) {
        if (memcmp(codepage4, theProcessCodePage, 8) != 0)
            mismatch("vunlcp2", "Mismatching value of environment VUN_CODEPAGE",
                     "ignored because of VUN profile.");
        return 1;
    }
    memcpy(theProcessCodePage, codepage4, 8);
    h_SetFromEnv = true;
    return 0;
}

int SetProcessCodePageFromProfile(const VUN_UTF16* codepage4) {
    std::lock_guard<std::mutex> g(g_mutex);
    // The profile's value replaces the stored one in every case. The message appears only when an
    // environment value was stored and differs: with "1100" from the environment and "4103" from
    // the profile it is printed and "4103" stays.
    if (h_SetFromEnv && memcmp(codepage4, theProcessCodePage, 8) != 0)
        mismatch("vunlcp2", "Mismatching value of environment VUN_CODEPAGE",
                 "overwriten with value from VUN profile.");
    memcpy(theProcessCodePage, codepage4, 8);
    h_SetFromProfile = true;
    return 0;
}

// No host gives a login record here: the login values are its fallbacks.
int duviGetUserLoginCodePage(VUN_UTF16* cp) {
    GetProcessCodePage(cp);
    return RSCPENOOBJ;
}
int duviGetUserUsingCodePage(VUN_UTF16* cp) {
    return fromContext(&Ztta::usingCodepage, cp, &duviGetUserLoginCodePage);
}
int duviGetUserLoginMBCP(VUN_UTF16* cp) {
    if (cp) memcpy(cp, u"1101", 8);
    return RSCPENOOBJ;
}
int duviGetUserUsingMBCP(VUN_UTF16* cp) { return fromContext(&Ztta::usingMbcp, cp, &duviGetUserLoginMBCP); }

int duviGetUserFrontCodePage(VUN_UTF16* cp) {
    if (!cp) return RSCPENOOBJ;
    // The field is written before it is judged, so with the answer 128 the caller finds the unset
    // units here and no default.
    memcpy(cp, spa.frontCodepage, 8);
    // Catches mixtures of blanks and zero units, which isSetProcessCodepage takes as set.
    const bool empty = std::all_of(cp, cp + 4, [](VUN_UTF16 c) { return c == u' ' || c == 0; });
    return isSetProcessCodepage(cp) && !empty ? 0 : RSCPENOOBJ;
}

int duviGetASLang(VUN_UTF16* lang) {
    const VUN_UTF16 l = contextUnit(&zcsa.systemLang);
    if (isLang(l)) {
        if (lang) *lang = l;
        return 0;
    }
    if (lang) *lang = u'E';
    return RSCPENOOBJ;
}

int duviGet2ndLang(VUN_UTF16* lang) {
    const VUN_UTF16 l = contextUnit(&zcsa.secondLang);
    if (isLang(l)) {
        if (lang) *lang = l;
        return 0;
    }
    // Without a second language the system language decides, and its return code is passed on. A
    // system language set to 'E' gives 'D' and 0, one set to 'F' gives 'E' and 0. With none set,
    // the 'E' is only a fallback, so the result is 'E' and 128.
    VUN_UTF16 system = 0;
    const int rc = duviGetASLang(&system);
    if (lang) *lang = rc == 0 && system == u'E' ? u'D' : u'E';
    return rc;
}

int duviGetUserLoginLang(VUN_UTF16* lang) {
    // The return code is dropped: even a system language that is set is only a fallback for the
    // login language, hence always 128.
    duviGetASLang(lang);
    return RSCPENOOBJ;
}

int duviGetUserUsingLang(VUN_UTF16* lang) {
    const VUN_UTF16 l = contextUnit(&ztta.usingLang);
    if (isLang(l)) {
        if (lang) *lang = l;
        return 0;
    }
    duviGetUserLoginLang(lang);
    return RSCPENOOBJ;
}

int duviGetLangEnglishOnly(VUN_UTF16* list, int size) {
    if (size < 1 || !list) return RSCPETOOLONG;
    duvi_pad(list, size, u"E", 1);
    return RSCPENOOBJ;
}

bool duviIsLangASLogin(VUN_UTF16 lang) { return langIn(&duviGetLangEnglishOnly, lang); }
int duviGetLoadedLangList(VUN_UTF16*, int) { return 1; }
int duviGetAllowedLangList(VUN_UTF16*, int) { return 1; }
bool duviIsLangLoaded(VUN_UTF16 lang) { return langIn(&duviGetLoadedLangList, lang); }
bool duviIsLangAllowed(VUN_UTF16 lang) { return langIn(&duviGetAllowedLangList, lang); }

void SaveCodePageAfterLogin() {
    std::lock_guard<std::mutex> g(g_ctx);
    memcpy(spau.codepage, ztta.usingCodepage, 8);
    memcpy(spau.mbcp, ztta.usingMbcp, 8);
}

// The field must have 8 readable bytes. The forms are tried in order, and the first four bytes
// alone decide for ASCII and EBCDIC. "4103" is 34 31 30 33 in ASCII and F4 F1 F0 F3 in EBCDIC
// (hexadecimal); the UTF-16 forms cannot match these tests because every second byte is zero.
VUN_S_CODEPAGE duviUnderstandCodePageNumber(const unsigned char* b) {
    VUN_S_CODEPAGE r{};
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto ebcdic = [](unsigned char c) { return c >= 0xF0 && c <= 0xF9; };
    if (std::all_of(b, b + 4, digit)) {
        for (int i = 0; i < 4; ++i) r.cp[i] = b[i];
    } else if (std::all_of(b, b + 4, ebcdic)) {
        for (int i = 0; i < 4; ++i) r.cp[i] = E8ToUc(b[i]);
    } else if (digit(b[0]) && digit(b[2]) && digit(b[4]) && digit(b[6]) && !b[1] && !b[3] && !b[5] && !b[7]) {
        // Low byte first: 34 00 31 00 30 00 33 00 gives "4103". The units are built from single
        // bytes, so the result does not depend on the byte order of the machine.
        for (int i = 0; i < 4; ++i) r.cp[i] = b[2 * i];
    } else if (digit(b[1]) && digit(b[3]) && digit(b[5]) && digit(b[7]) && !b[0] && !b[2] && !b[4] && !b[6]) {
        for (int i = 0; i < 4; ++i) r.cp[i] = b[2 * i + 1];
    } else {
        memcpy(r.cp, b, 8);
    }
    return r;
}

int SetDBCodePageFromDUVI(duviDbCodePagesFn fn) {
    // From now on GetDBCodePages asks this function and the profile's value is not used; storing
    // null brings the profile's value back.
    h_DUVI_proc.store(fn);
    return 0;
}

int SetDBCodePageFromProfile(const VUN_UTF16* value) {
    if (h_DUVI_proc.load()) {
        mismatch("vunlcp3", "Profile ignored.", "I will wait for DUVI.");
        return 1;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    // The count stops at the terminator, so a short value is not read past its end. "410" gives n
    // = 3 and is rejected; units after the fourth are not looked at.
    size_t n = 0;
    while (value && n < 4 && value[n]) ++n;
    if (!value || n < 4 || !(value[0] >= u'0' && value[0] <= u'9')) {
        mismatch("vunlcp3", "Profile non-numeric. Ignored.", "I will wait for DUVI.");
        // A rejected value also withdraws one accepted earlier: GetDBCodePages then answers 128
        // with count 0. The function itself still returns 0.
        h_noofDBCodePages = 0;
    } else {
        memcpy(h_firstDBCodePage, value, 8);
        h_noofDBCodePages = 1;
    }
    h_DbFromProfile = true;
    return 0;
}

int GetDBCodePages(VUN_UTF16 (*out)[4], int max, int* count) {
    // The registered function runs before g_mutex is taken, so it may itself call functions that
    // lock it.
    if (duviDbCodePagesFn fn = h_DUVI_proc.load()) return fn(out, max, count);
    std::lock_guard<std::mutex> g(g_mutex);
    if (!h_DbFromProfile || h_noofDBCodePages != 1) {
        if (count) *count = 0;
        return RSCPENOOBJ;
    }
    // The count is delivered even when max is too small, so a caller can learn how much room it
    // needs. With max at least 1 and a null out, the call only counts.
    if (count) *count = 1;
    if (max < 1) return RSCPETOOLONG;
    if (out) memcpy(out[0], h_firstDBCodePage, 8);
    return 0;
}

int vunsil_set_individual_locale() { return 1; }
int vunmnc_MNLS_CONVERSION() { return 0; }
int vunfc_FRONT_CONVERSION() { return 0; }

// ---- set-up of language, code page and locale (for a host; nothing here runs it)

namespace {

constexpr const VUN_UTF16* kSetupModule = u"vunlcp";

// A null text has length 0, and at most max units are read, so the text need not be terminated
// within them.
size_t ulenProcessCodepage(const VUN_UTF16* s, size_t max) {
    size_t n = 0;
    while (s && n < max && s[n]) ++n;
    return n;
}

// A syslog message of this module: text up to 53 units, module, location.
void syslog(const VUN_UTF16* id, const VUN_UTF16* location3, const VUN_UTF16* format, ...) {
    VUN_UTF16 text[64], body[128];
    va_list ap;
    va_start(ap, format);
    // A failed formatting becomes an empty text and a long one is cut to 53 units. The three parts
    // fill the 64 units exactly (53 + 8 + 3), which leaves no room for a terminator.
    const int n = std::clamp(vsnprintfU16(body, 128, format, ap), 0, 53);
    va_end(ap);
    duvi_pad(text, 53, body, n);
    duvi_pad(text + 53, 8, kSetupModule, -1);
    duvi_pad(text + 61, 3, location3, -1);
    duviHook_rslgwri2()(107, id, text);
}

// When option 27 is off or unreadable, vunslcl_set_lang_cp_loc neither sets nor stores the
// caller's locale.
bool localesHandled() {
    int v = 0;
    return rscpgo_get_option(27, &v) == 0 && v != 0;
}

}  // namespace

int vunsac_set_any_collate() { return 1; }
int vunitee_ignore_textenv_errors() { return 1; }

// First step of the set-up: fills the system's side, from which vuni2lcl_init2_lang_cp_loc then
// fills the user's side. The process code page must be final before this runs, because it is
// copied.
int vuni1lcl_init1_lang_cp_loc() {
    const VUN_UTF16 *value = nullptr, *def = nullptr;
    duviHook_vungfparam()(u"install/codepage/appl_server", &value, &def, nullptr);
    if (value && def && strcmpU16(value, def) != 0)
        rscpe__error(1, u'C', -1, kSetupModule, 1, __LINE__,
                     u"VUNPARAM(install/codepage/appl_server) ignored", u"CP6",
                     u"install/codepage/appl_server not used", -1, nullptr, 0);
    // The process code page and the parameters are fetched before the lock, so no hook runs with
    // g_ctx held.
    VUN_UTF16 cp[4];
    GetProcessCodePage(cp);
    const VUN_UTF16* sys = duviHook_vungparam()(u"zcsa/system_language");
    const VUN_UTF16* second = duviHook_vungparam()(u"zcsa/second_language");
    const VUN_UTF16* loc = duviHook_vungparam()(u"zeph/locale_ctype");
    std::lock_guard<std::mutex> g(g_ctx);
    memcpy(zcsa.codepage, cp, sizeof cp);
    // A missing or empty parameter is stored as a blank, which isLang takes as not set; the
    // queries then give their defaults.
    zcsa.systemLang = sys && sys[0] ? sys[0] : u' ';
    zcsa.secondLang = second && second[0] ? second[0] : u' ';
    if (!loc) loc = u"C";
    const size_t n = ulenProcessCodepage(loc, 255);
    // The whole field is cleared first, because vuntlcl_test_lang_cp_loc compares units behind the
    // terminator too; remains of a longer name would count as a difference.
    std::fill(zcsa.locale, zcsa.locale + 256, 0);
    std::copy(loc, loc + n, zcsa.locale);
    zcsa.localeFlag = 0;
    return 0;
}

int vuni2lcl_init2_lang_cp_loc() {
    VUN_UTF16 cp[4], locale[256];
    GetProcessCodePage(cp);
    {
        std::lock_guard<std::mutex> g(g_ctx);
        ztta.usingLang = zcsa.systemLang;
        memcpy(ztta.usingCodepage, cp, sizeof cp);
        // "0000" counts as not set, so duviGetUserUsingMBCP goes on to answer its fallback "1101".
        memcpy(ztta.usingMbcp, u"0000", 8);
        memcpy(ztta.locale, zcsa.locale, sizeof ztta.locale);
        // The callback gets this copy after the lock is released, so it may query the context
        // itself.
        memcpy(locale, ztta.locale, sizeof locale);
    }
    if (duviProfileCallback cb = h_profile_cb.load()) cb(locale, 0, 0);
    return vunrlcl_reinit_lang_cp_loc();
}

// Puts the user's language and code page back to the system language and the process code page.
// The null locale leaves the stored locale as it is.
int vunrlcl_reinit_lang_cp_loc() {
    VUN_UTF16 cp[4];
    GetProcessCodePage(cp);
    VUN_UTF16 lang = contextUnit(&zcsa.systemLang);
    return vunslcl_set_lang_cp_loc(&lang, cp, u"0000", nullptr);
}

int vuni3lcl_init3_lang_cp_loc() { return 0; }

// Checks come first and the context is written last: when the code page is not allowed or a locale
// cannot be set, the user's language, code page and MBCP keep their old values. A null lang is
// stored as a blank, which means not set.
int vunslcl_set_lang_cp_loc(const VUN_UTF16* lang, const VUN_UTF16* cp, const VUN_UTF16* mbcp,
                            const VUN_UTF16* locale) {
    const bool handled = localesHandled();
    if (!cp || !mbcp || !cp[0] || !mbcp[0]) return 2;
    const VUN_UTF16 l = lang ? *lang : u' ';
    VUN_UTF16 list[406] = {};
    int answer = rscpcpa_codepage_allowed(cp, list, -1);
    const int n = static_cast<int>(ulenProcessCodepage(list, 405));
    // A list below 5 units is taken as empty. The stamp is compared under g_ctx, so of several
    // threads that meet the same stamp only one writes the message.
    if (answer == 4096 && n < 5) {
        VUN_UTF16 stamp[16];
        duviHook_rslgtstamp()(stamp);
        std::lock_guard<std::mutex> g(g_ctx);
        if (memcmp(stamp, g_lastListWarning, sizeof g_lastListWarning) != 0) {
            memcpy(g_lastListWarning, stamp, sizeof g_lastListWarning);
            syslog(u"CPL", u" 2", u"%c&%.4s&code page list empty&", l, cp);
        }
    }
    // The list is asked again behind " / " until it settles.
    for (int i = 0; i < 5 && answer != 0 && answer != 256; ++i) {
        constexpr std::u16string_view kAgain = u" / ";
        std::copy(kAgain.begin(), kAgain.end(), list + n);
        // Clears what the previous repeat left behind the separator, otherwise a shorter answer
        // would be measured too long.
        std::fill(list + n + 3, list + 406, 0);
        answer = rscpcpa_codepage_allowed(cp, list + n + 3, -1);
        const int m = static_cast<int>(ulenProcessCodepage(list, 405));
        // Both lists are as long as each other when the whole is 2 * n + 3 units. With n = 9, a
        // second list of 9 gives 21 and passes; one of 14 gives 26 and is logged with the lengths
        // 9 and 14. Only the lengths are compared, not the contents.
        if (m != 2 * n + 3 || n < 5) {
            duviHook_rslgw1param()(list, m);
            syslog(u"CPK", u" 1", u"%c&%.4s&%d&%d&code page list not stable&", l, cp, n, m - n - 3);
        }
    }
    if (answer != 0 && answer != 256) {
        fputs("    vunslcl_set_lang_cp_loc() return code set to 4\n", stderr);
        return 4;
    }
    // Stands in for the result of setlocale when none is called; null is reserved for a failed
    // call.
    const VUN_UTF16* last = u"setlocale_skipped.";
    if (handled && locale) {
        if (vunsac_set_any_collate()) {
            last = duviHook_rstr_setlocale()(LC_COLLATE, locale);
            // Counts the calls, not the successes: it is raised before the result is checked.
            ++h_rscpslcs_collate_set;
            if (!last) return 1;
        }
        last = duviHook_rstr_setlocale()(LC_CTYPE, locale);
        ++h_rscpslts_ctype_set;
    }
    if (!last) return 1;
    VUN_UTF16 stored[256] = {};
    {
        // All values change under one lock, so another thread does not see a new language beside
        // an old code page.
        std::lock_guard<std::mutex> g(g_ctx);
        ztta.usingLang = l;
        memcpy(ztta.usingCodepage, cp, 8);
        memcpy(ztta.usingMbcp, mbcp, 8);
        if (handled && locale) {
            const size_t k = ulenProcessCodepage(locale, 255);
            std::fill(ztta.locale, ztta.locale + 256, 0);
            std::copy(locale, locale + k, ztta.locale);
            ztta.localeFlag = 0;
            memcpy(stored, ztta.locale, sizeof stored);
        }
    }
    if (handled && locale)
        if (duviProfileCallback cb = h_profile_cb.load()) cb(stored, 0, 0);
    // Numbers keep the decimal point of the "C" locale whatever the other categories were set to.
    // This also runs when locales are not handled.
    duviHook_rstr_setlocale()(LC_NUMERIC, u"C");
    return 0;
}

int vuntlcl_test_lang_cp_loc() {
    VUN_UTF16 cp[4];
    GetProcessCodePage(cp);
    std::lock_guard<std::mutex> g(g_ctx);
    int bits = 0;
    if (zcsa.systemLang != ztta.usingLang) bits |= 1;
    // Compared with the process code page as it is now, not with the copy kept in zcsa. If
    // language and locale differ but the code page does not, the result is 1 + 4 = 5.
    if (memcmp(cp, ztta.usingCodepage, sizeof cp) != 0) bits |= 2;
    if (memcmp(zcsa.locale, ztta.locale, 255 * sizeof(VUN_UTF16)) != 0) bits |= 4;
    return bits;
}

int vunclcl_cur_lang_cp_loc(VUN_UTF16* lang, VUN_UTF16* cp5, VUN_UTF16* locale256, VUN_UTF16* front5) {
    auto trimmed = [](VUN_UTF16* out, const VUN_UTF16* in) {
        // Trailing blanks and zero units are dropped, so a field "41" with two blanks gives "41"
        // and an unset field gives an empty text. The output needs 5 units because a full code
        // page is followed by the terminator.
        int n = 4;
        while (n > 0 && (in[n - 1] == u' ' || in[n - 1] == 0)) --n;
        std::copy(in, in + n, out);
        out[n] = 0;
    };
    std::lock_guard<std::mutex> g(g_ctx);
    if (lang) *lang = ztta.usingLang;
    if (cp5) trimmed(cp5, ztta.usingCodepage);
    if (locale256) memcpy(locale256, ztta.locale, sizeof ztta.locale);
    if (front5) trimmed(front5, spa.frontCodepage);
    return 0;
}

int vunsl__set_lang_only(const VUN_UTF16* lang) {
    std::lock_guard<std::mutex> g(g_ctx);
    // Nothing is checked here, and code page, MBCP and locale stay as they are; a null language
    // changes nothing.
    if (lang) ztta.usingLang = *lang;
    return 0;
}

int vun1slcl_set_lang_cp_loc(const duviTextEnv* env) {
    // The code page is fixed and the null locale keeps the stored one, so env->locale has no
    // effect here; it appears only in the failure message of vun1alcl_assess_lang_cp_loc.
    return vunslcl_set_lang_cp_loc(&env->lang, u"4103", env->mbcp, nullptr);
}

bool vun1tlcl_test_lang_cp_loc(const duviTextEnv* env) {
    std::lock_guard<std::mutex> g(g_ctx);
    return env->lang == ztta.usingLang && memcmp(env->mbcp, ztta.usingMbcp, 8) == 0;
}

int vun1alcl_assess_lang_cp_loc(const duviTextEnv* env) {
    if (vun1tlcl_test_lang_cp_loc(env)) return 0;
    const int rc = vun1slcl_set_lang_cp_loc(env);
    if (rc == 0 || !vunitee_ignore_textenv_errors()) return rc;
    const long errors = ++g_textenvErrors;
    // Reports thin out as failures go on: after 7, one in 21; after 50, one in 51.
    long pause = g_textenvSuppress.load();
    // Takes one from the number of failures still to be kept silent. A failed exchange reloads
    // pause, so concurrent failures each use up their own one and the number does not fall below
    // zero. Afterwards pause holds the value before the decrement; above 0 means this failure is
    // not reported.
    while (pause > 0 && !g_textenvSuppress.compare_exchange_weak(pause, pause - 1)) {
    }
    if (pause > 0) return rc;
    rscpep2_err_print2(rscple_last_error(), &rscptf1__trace_function);
    rscpep3_err_print3(rscple_last_error());
    VUN_UTF16 text[200];
    // The fields of env need no terminator: the precisions 1, 4 and 80 limit what is read from
    // each of them.
    int n = snprintfU16(text, 200, u"%.*s&%.4s&%.80s&%ld&", 1, &env->lang, env->mbcp, env->locale, errors);
    n = std::clamp(n, 0, 199);
    VUN_UTF16 id[3] = {u'C', u'P', u'M'};
    VUN_UTF16 padded[64];
    // The system log gets only the first 64 units, taken before the closing text is appended; the
    // trace below gets the whole line.
    duvi_pad(padded, 64, text, std::min(n, 64));
    duviHook_rslgwri2()(32, id, padded);
    n += snprintfU16(text + n, static_cast<size_t>(200 - n), u"%s", u"TEXTENV ZEPH error ignored");
    rscptf1__trace_function(text, std::clamp(n, 0, 199));
    // Failures 1 to 6 set no pause. Number 7 sets 20, so 8 to 27 are silent and 28 is reported,
    // then 49 and 70; 70 sets 50, which makes 121 the next. Above 1000 the pause is 1000, one
    // report in 1001.
    g_textenvSuppress.store(errors > 1000 ? 1000 : errors > 50 ? 50 : errors > 6 ? 20 : 0);
    return rc;
}

void vuncpan_zeph_sysinfo_now(duviProfileCallback cb, long a, long b) {
    // A null cb keeps the callback registered before, which is then called at once with the
    // current locale and a and b. The set-up functions later call the same callback with 0 and 0.
    if (cb) h_profile_cb.store(cb);
    if (duviProfileCallback now = h_profile_cb.load()) {
        VUN_UTF16 locale[256];
        {
            std::lock_guard<std::mutex> g(g_ctx);
            memcpy(locale, ztta.locale, sizeof locale);
        }
        now(locale, a, b);
    }
}
