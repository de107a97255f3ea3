// Trace lines and error records of the NI select sets (module nixxsel).
#pragma once

#include "ni/ni.h"
#include "ni/nitext.h"
#include "process/errinfo.h"

namespace nisel_trc {

inline constexpr const VUN_UTF16* kModule = u"base/ni/nixxsel";

template <class... Args>
void line(int level, const VUN_UTF16* format, Args... args) {
    if (ct_level < level) return;
    DpLock();
    EntLev = level;
    DpTrc(tf.load(), format, args...);
    EntLev = 2;
    DpUnlock();
}

template <class... Args>
void errLine(int srcLine, const VUN_UTF16* format, Args... args) {
    if (ct_level < 1) return;
    DpLock();
    CTrcSaveLocation(kModule, srcLine);
    DpTrcErr(tf.load(), format, args...);
    DpUnlock();
}

template <class... Args>
void warnLine(int srcLine, const VUN_UTF16* format, Args... args) {
    if (ct_level < 1) return;
    DpLock();
    CTrcSaveLocation(kModule, srcLine);
    DpTrcWarn(tf.load(), format, args...);
    DpUnlock();
}

// The detail text with a newline, for the trace line that repeats it.
struct WithNewline {
    VUN_UTF16 text[256];
    explicit WithNewline(const VUN_UTF16* format) {
        size_t n = 0;
        for (; format[n] != 0 && n < 254; ++n) text[n] = format[n];
        text[n] = u'\n';
        text[n + 1] = 0;
    }
};

// Records the failure in the error information and writes it: NIEINVAL as a
// warning, anything else as an error line. Returns the code.
template <class... Args>
int fail(int srcLine, int rc, const VUN_UTF16* detail, Args... args) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, kModule, srcLine, NiIErrorText(rc, tf.load()), rc, detail, args...);
    if (ct_level < 1) return rc;
    WithNewline f(detail);
    DpLock();
    CTrcSaveLocation(kModule, srcLine);
    if (rc == NIEINVAL)
        DpTrcWarn(tf.load(), f.text, args...);
    else
        DpTrcErr(tf.load(), f.text, args...);
    DpUnlock();
    return rc;
}

// A handle that fails the validity rule: a plain level-2 line for -1, else a warning.
inline int invalidHdl(int srcLine, const VUN_UTF16* label, int hdl) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, kModule, srcLine, NiIErrorText(NIEINVAL, tf.load()), NIEINVAL,
           u"%s: invalid hdl %d", label, hdl);
    if (hdl == -1) {
        line(2, u"%s: invalid hdl %d\n", label, hdl);
    } else if (ct_level >= 1) {
        DpLock();
        CTrcSaveLocation(kModule, srcLine);
        DpTrcWarn(tf.load(), u"%s: invalid hdl %d\n", label, hdl);
        DpUnlock();
    }
    return NIEINVAL;
}

}  // namespace nisel_trc
