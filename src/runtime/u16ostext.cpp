// Operating-system texts as UTF-16.
#include "runtime/u16ostext.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/osutf8.h"
#include "runtime/rfbprintf.h"
#include "runtime/u16file.h"
#include "runtime/u16string.h"

// Fetches texts from the C library into byte arrays on the stack, converts them from UTF-8 to
// UTF-16 and returns them in the caller's buffer or a per-thread one. Error texts go through
// errorTextU16ostext, which perrorU16 reaches by way of strerrorU16; time and locale texts end in
// vun_detail::systemTextToU16. A conversion result equal to the size passed in means that the text
// left no room for its terminator, which is why results are compared with that size.
extern "C" int __xpg_strerror_r(int errnum, char* buf, size_t buflen);

namespace {

// Counts bytes of the system's text and units of the result alike: a UTF-8 text never has more
// UTF-16 units than bytes.
constexpr long kErrorLn = 512;
constexpr long kTimeLn = 256;

// One buffer per wrapper, so a strerrorU16 result survives a later ctimeU16. perrorU16 overwrites
// it, because it fetches its text through strerrorU16.
thread_local VUN_UTF16 t_strerror[kErrorLn];
thread_local VUN_UTF16 t_asctime[kTimeLn];
thread_local VUN_UTF16 t_ctime[kTimeLn];
thread_local VUN_UTF16 t_locale[256];
thread_local VUN_UTF16 t_ecvt[128];

// The error text as UTF-16 in 512 units; a replacement text when the system's
// is not UTF-8. Returns 0, EILSEQ or the system's error number.
int errorTextU16ostext(int errnum, VUN_UTF16* out) {
    char text[kErrorLn];
    int rc = __xpg_strerror_r(errnum, text, sizeof text);
    if (rc != 0 && rc != EINVAL) return rc;  // EINVAL still gives "Unknown error N"
    if (Utf8sToU2s(out, text, kErrorLn) >= 0) {
        out[kErrorLn - 1] = 0;
        return rc;
    }
    // The replacement text is plain ASCII, so this second conversion has nothing to refuse.
    sprintf_sRFB(text, sizeof text, "Could not convert error no. %d to UTF-16 characters", errnum);
    Utf8sToU2s(out, text, kErrorLn);
    return EILSEQ;
}

}  // namespace

VUN_UTF16* strerrorU16(int errnum) {
    // Looking up or converting a text may set errno; the caller's value is put back so that it can
    // still be examined afterwards.
    int e = errno;
    int rc = errorTextU16ostext(errnum, t_strerror);
    errno = e;
    return rc == 0 || rc == EILSEQ || rc == EINVAL ? t_strerror : nullptr;
}

int strerror_rU16(int errnum, VUN_UTF16* buf, size_t size) {
    if (!buf) return ERANGE;
    VUN_UTF16 text[kErrorLn];
    int rc = errorTextU16ostext(errnum, text);
    // An unknown number ends here with EINVAL and buf untouched, whereas strerrorU16 returns the
    // "Unknown error N" text for it.
    if (rc != 0 && rc != EILSEQ) return rc;
    size_t len = strlenU16(text);
    // A text of 7 units needs size 8; with size 5 the first 4 units and a terminator are stored.
    if (len + 1 > size) {
        if (size > 0) {
            memcpy(buf, text, (size - 1) * sizeof(VUN_UTF16));
            buf[size - 1] = 0;
        }
        return ERANGE;
    }
    memcpy(buf, text, (len + 1) * sizeof(VUN_UTF16));
    return rc;
}

int perrorU16(const VUN_UTF16* prefix) {
    // errno is read before anything is written, since the writes may change it. The stream lock
    // then keeps the four pieces of the line together.
    const VUN_UTF16* text = strerrorU16(errno);
    flockfile(stderr);
    fputsU16(prefix, stderr);
    fputsU16(u": ", stderr);
    if (text) fputsU16(text, stderr);
    int r = fputsU16(u"\n", stderr);
    funlockfile(stderr);
    return r;
}

namespace {

// Each wrapper reports under its own name.
VUN_UTF16* asctimeInto(const struct tm* t, VUN_UTF16* buf, const char* function) {
    char text[kTimeLn];
    // The conversion below is given kTimeLn units, so a shorter caller's buffer could be overrun.
    if (!t || !buf || !asctime_r(t, text)) return nullptr;
    return vun_detail::systemTextToU16(text, buf, kTimeLn, function, "ubuffer", "MAX_TIMESTR_LN");
}

VUN_UTF16* ctimeInto(const time_t* t, VUN_UTF16* buf, const char* function) {
    char text[kTimeLn];
    if (!t || !buf || !ctime_r(t, text)) return nullptr;
    return vun_detail::systemTextToU16(text, buf, kTimeLn, function, "ubuffer", "MAX_TIMESTR_LN");
}

}  // namespace

VUN_UTF16* asctime_rU16(const struct tm* t, VUN_UTF16* buf) { return asctimeInto(t, buf, "asctime_rU16"); }
VUN_UTF16* ctime_rU16(const time_t* t, VUN_UTF16* buf) { return ctimeInto(t, buf, "ctime_rU16"); }
VUN_UTF16* asctimeU16(const struct tm* t) { return asctimeInto(t, t_asctime, "asctimeU16"); }
VUN_UTF16* ctimeU16(const time_t* t) { return ctimeInto(t, t_ctime, "ctimeU16"); }

size_t strftimeU16(VUN_UTF16* buf, size_t size, const VUN_UTF16* format, const struct tm* t) {
    if (!buf) return 0;
    // glibc's strftime reads through a null format.
    if (!format) {
        errno = EINVAL;
        return 0;
    }
    char cformat[256];
    long r = nlsui_U2sToUtf8s_checked(cformat, format, sizeof cformat, __FILE__, __LINE__, "strfctimeU16",
                                      "cformat", "MAX_FORMATSTR_LN");
    if (r == static_cast<long>(sizeof cformat)) return 0;
    char text[256];
    // strftime answers 0 both for a text that does not fit and for an empty one, so an empty
    // format also returns 0 and leaves buf unwritten.
    if (strftime(text, sizeof text, cformat, t) == 0) return 0;
    VUN_UTF16 wide[kTimeLn];
    long n = Utf8sToU2s(wide, text, kTimeLn);
    if (n == -1) {
        nlsui_utf8conv_error(wide, text, kTimeLn, __FILE__, __LINE__, "strftimeU16");
        return 0;
    }
    if (n == kTimeLn) {
        nlsui_array_short("MAX_TIMESTR_LN", "strftimeU16", "wteststr", __FILE__, __LINE__);
        return 0;
    }
    // n leaves out the terminator: a text of 10 units needs size 11. Converting into wide first is
    // what keeps buf untouched when this test fails.
    if (static_cast<size_t>(n) >= size) return 0;
    memcpy(buf, wide, (static_cast<size_t>(n) + 1) * sizeof(VUN_UTF16));
    return static_cast<size_t>(n);
}

VUN_UTF16* setlocaleU16(int category, const VUN_UTF16* locale) {
    char c_inloc[256];
    const char* l = nullptr;
    if (locale) {
        long r = nlsui_U2sToUtf8s_checked(c_inloc, locale, sizeof c_inloc, __FILE__, __LINE__, "setlocaleU16",
                                          "c_inloc", "MAX_LOCALE_LN");
        // Returns before setlocale is called, so a name that is too long leaves the locale as it
        // was. A null locale skips the conversion and just queries the current setting.
        if (r == static_cast<long>(sizeof c_inloc)) return nullptr;
        l = c_inloc;
    }
    return vun_detail::systemTextToU16(setlocale(category, l), t_locale, 256, "setlocaleU16", "w_outloc",
                                       "MAX_LOCALE_LN");
}

int gethostnameU16(VUN_UTF16* buf, size_t length) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return -1;
    name[sizeof name - 1] = 0;
    long r = nlsui_Utf8sToU2s_checked(buf, name, static_cast<long>(length), __FILE__, __LINE__,
                                      "gethostnameU16", "wname", "length");
    // A 4-unit name with length 4 converts to 4 and fails, as its terminator has no room; length 5
    // succeeds.
    return r == -1 || r == static_cast<long>(length) ? -1 : 0;
}

VUN_UTF16* vun_detail::systemTextToU16(const char* text, VUN_UTF16* dst, long size, const char* function,
                                       const char* buffer_name, const char* limit_name) {
    if (!text) return nullptr;
    long r = nlsui_Utf8sToU2s_checked(dst, text, size, __FILE__, __LINE__, function, buffer_name, limit_name);
    return r == -1 || r == size ? nullptr : dst;
}

VUN_UTF16* vun_detail::ecvtDigitsToU16(const char* digits) {
    long r = Utf8sToU2s(t_ecvt, digits, 128);
    if (r == -1) return nullptr;
    if (r == 128) {
        nlsui_array_short("MAX_NDIGITS", "excvtU16", "wstring", __FILE__, __LINE__);
        // Too many digits are cut to 127 and still returned, unlike systemTextToU16, which answers
        // NULL for a text that does not fit.
        t_ecvt[127] = 0;
    }
    return t_ecvt;
}

VUN_UTF16* ecvtU16(double value, int ndigit, int* decpt, int* sign) {
    char digits[512];
    // The digits carry neither point nor sign: 3.14159 with ndigit 3 gives "314", with 1 in decpt
    // and 0 in sign.
    if (ecvt_r(value, ndigit, decpt, sign, digits, sizeof digits) != 0) return nullptr;
    return vun_detail::ecvtDigitsToU16(digits);
}
