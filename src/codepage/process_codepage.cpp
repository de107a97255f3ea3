// The process and user code page and language over the host's context
// records, which this library leaves zero-filled.
#include "codepage/process_codepage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "codepage/cp_error.h"
#include "codepage/cp_internal.h"
#include "runtime/a7e8conv.h"

namespace {

// The context records of a host (only the fields read here).
struct LoginRecord {
    VUN_UTF16 lang;
    VUN_UTF16 codepage[4];
    VUN_UTF16 mbcp[4];
};
struct Zcsa {
    VUN_UTF16 systemLang, secondLang;
    VUN_UTF16 codepage[4];
};
struct Ztta {
    const LoginRecord* login;
    VUN_UTF16 usingLang;
    VUN_UTF16 usingCodepage[4];
    VUN_UTF16 usingMbcp[4];
};
struct Spa {
    VUN_UTF16 frontCodepage[4];
};
const Zcsa zcsa{};
const Ztta ztta{};
const Spa spa{};
LoginRecord spau{};
constexpr VUN_UTF16 kUnset[4] = {};

std::mutex g_mutex;
VUN_UTF16 theProcessCodePage[5] = {u'4', u'1', u'0', u'3', 0};
bool h_SetFromEnv = false, h_SetFromProfile = false;
std::atomic<duviDbCodePagesFn> h_DUVI_proc{nullptr};
bool h_DbFromProfile = false;
int h_noofDBCodePages = 0;
VUN_UTF16 h_firstDBCodePage[4];

bool isSet(const VUN_UTF16* cp) {
    auto all = [cp](VUN_UTF16 c) { return std::all_of(cp, cp + 4, [c](VUN_UTF16 x) { return x == c; }); };
    return !all(u' ') && !all(u'0') && !all(0);
}
bool isLang(VUN_UTF16 l) { return l != 0 && l != u' '; }

int fromContext(const VUN_UTF16* field, VUN_UTF16* out, int (*fallback)(VUN_UTF16*)) {
    if (isSet(field)) {
        if (out) memcpy(out, field, 8);
        return 0;
    }
    fallback(out);
    return RSCPENOOBJ;
}

void mismatch(const char* id, const char* a, const char* b) {
    fprintf(stderr, "%s: %s\n       :%s\n", id, a, b);
}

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
    if (codepage4) memcpy(codepage4, theProcessCodePage, 8);
}

void GetProcessCodePageR(unsigned char* codepage4) {
    VUN_UTF16 cp[4];
    GetProcessCodePage(cp);
    for (int i = 0; i < 4 && codepage4; ++i) codepage4[i] = static_cast<unsigned char>(cp[i] & 0x7F);
}

const VUN_UTF16* GetProcessCodePageU() {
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
    if (h_SetFromEnv && memcmp(codepage4, theProcessCodePage, 8) != 0)
        mismatch("vunlcp2", "Mismatching value of environment VUN_CODEPAGE",
                 "overwriten with value from VUN profile.");
    memcpy(theProcessCodePage, codepage4, 8);
    h_SetFromProfile = true;
    return 0;
}

int duviGetUserLoginCodePage(VUN_UTF16* cp) {
    return fromContext(ztta.login ? ztta.login->codepage : kUnset, cp, [](VUN_UTF16* out) {
        GetProcessCodePage(out);
        return 0;
    });
}
int duviGetUserUsingCodePage(VUN_UTF16* cp) {
    return fromContext(ztta.usingCodepage, cp, &duviGetUserLoginCodePage);
}
int duviGetUserLoginMBCP(VUN_UTF16* cp) {
    return fromContext(ztta.login ? ztta.login->mbcp : kUnset, cp, [](VUN_UTF16* out) {
        if (out) memcpy(out, u"1101", 8);
        return 0;
    });
}
int duviGetUserUsingMBCP(VUN_UTF16* cp) { return fromContext(ztta.usingMbcp, cp, &duviGetUserLoginMBCP); }

int duviGetUserFrontCodePage(VUN_UTF16* cp) {
    if (!cp) return RSCPENOOBJ;
    memcpy(cp, spa.frontCodepage, 8);
    const bool empty = std::all_of(cp, cp + 4, [](VUN_UTF16 c) { return c == u' ' || c == 0; });
    return isSet(cp) && !empty ? 0 : RSCPENOOBJ;
}

int duviGetASLang(VUN_UTF16* lang) {
    if (isLang(zcsa.systemLang)) {
        if (lang) *lang = zcsa.systemLang;
        return 0;
    }
    if (lang) *lang = u'E';
    return RSCPENOOBJ;
}

int duviGet2ndLang(VUN_UTF16* lang) {
    if (isLang(zcsa.secondLang)) {
        if (lang) *lang = zcsa.secondLang;
        return 0;
    }
    VUN_UTF16 system = 0;
    const int rc = duviGetASLang(&system);
    if (lang) *lang = rc == 0 && system == u'E' ? u'D' : u'E';
    return rc;
}

int duviGetUserLoginLang(VUN_UTF16* lang) {
    if (ztta.login && isLang(ztta.login->lang)) {
        if (lang) *lang = ztta.login->lang;
        return 0;
    }
    duviGetASLang(lang);
    return RSCPENOOBJ;
}

int duviGetUserUsingLang(VUN_UTF16* lang) {
    if (isLang(ztta.usingLang)) {
        if (lang) *lang = ztta.usingLang;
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
    std::lock_guard<std::mutex> g(g_mutex);
    memcpy(spau.codepage, ztta.usingCodepage, 8);
    memcpy(spau.mbcp, ztta.usingMbcp, 8);
}

VUN_S_CODEPAGE duviUnderstandCodePageNumber(const unsigned char* b) {
    VUN_S_CODEPAGE r{};
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto ebcdic = [](unsigned char c) { return c >= 0xF0 && c <= 0xF9; };
    if (std::all_of(b, b + 4, digit)) {
        for (int i = 0; i < 4; ++i) r.cp[i] = b[i];
    } else if (std::all_of(b, b + 4, ebcdic)) {
        for (int i = 0; i < 4; ++i) r.cp[i] = E8ToUc(b[i]);
    } else if (digit(b[0]) && digit(b[2]) && digit(b[4]) && digit(b[6]) && !b[1] && !b[3] && !b[5] && !b[7]) {
        for (int i = 0; i < 4; ++i) r.cp[i] = b[2 * i];
    } else if (digit(b[1]) && digit(b[3]) && digit(b[5]) && digit(b[7]) && !b[0] && !b[2] && !b[4] && !b[6]) {
        for (int i = 0; i < 4; ++i) r.cp[i] = b[2 * i + 1];
    } else {
        memcpy(r.cp, b, 8);
    }
    return r;
}

int SetDBCodePageFromDUVI(duviDbCodePagesFn fn) {
    h_DUVI_proc.store(fn);
    return 0;
}

int SetDBCodePageFromProfile(const VUN_UTF16* value) {
    if (h_DUVI_proc.load()) {
        mismatch("vunlcp3", "Profile ignored.", "I will wait for DUVI.");
        return 1;
    }
    std::lock_guard<std::mutex> g(g_mutex);
    size_t n = 0;
    while (value && n < 4 && value[n]) ++n;
    if (!value || n < 4 || !(value[0] >= u'0' && value[0] <= u'9')) {
        mismatch("vunlcp3", "Profile non-numeric. Ignored.", "I will wait for DUVI.");
        h_noofDBCodePages = 0;
    } else {
        memcpy(h_firstDBCodePage, value, 8);
        h_noofDBCodePages = 1;
    }
    h_DbFromProfile = true;
    return 0;
}

int GetDBCodePages(VUN_UTF16 (*out)[4], int max, int* count) {
    if (duviDbCodePagesFn fn = h_DUVI_proc.load()) return fn(out, max, count);
    std::lock_guard<std::mutex> g(g_mutex);
    if (!h_DbFromProfile || h_noofDBCodePages != 1) {
        if (count) *count = 0;
        return RSCPENOOBJ;
    }
    if (count) *count = 1;
    if (max < 1) return RSCPETOOLONG;
    if (out) memcpy(out[0], h_firstDBCodePage, 8);
    return 0;
}

int vunsil_set_individual_locale() { return 1; }
int vunmnc_MNLS_CONVERSION() { return 0; }
int vunfc_FRONT_CONVERSION() { return 0; }
