// Trace lines and error records of the NI select sets (module nixxsel).
#pragma once

#include "ni/ni_internal.h"

namespace nisel_trc {

inline constexpr const VUN_UTF16* kModule = u"base/ni/nixxsel";

using ni_internal::traceLine;

template <class... Args>
void line(int level, const VUN_UTF16* format, Args... args) {
    traceLine(level, format, args...);
}

template <class... Args>
void errLine(int srcLine, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kModule, DpTrcErr, tf.load(), srcLine, format, args...);
}

template <class... Args>
void warnLine(int srcLine, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kModule, DpTrcWarn, tf.load(), srcLine, format, args...);
}

// Records the failure in the error information and writes it: NIEINVAL as a
// warning, anything else as an error line. Returns the code.
template <class... Args>
int fail(int srcLine, int rc, const VUN_UTF16* detail, Args... args) {
    ni_internal::niErrSetAt(kModule, srcLine, rc, detail, args...);
    ni_internal::locatedLineAt(kModule, rc == NIEINVAL ? DpTrcWarn : DpTrcErr, tf.load(), srcLine,
                               ni_internal::DetailLine(detail).text, args...);
    return rc;
}

inline int invalidHdl(int srcLine, const VUN_UTF16* label, int hdl) {
    return ni_internal::invalidHdlAt(kModule, srcLine, label, hdl);
}

// An allocation failure: the error record and a system-error line.
template <class... Args>
int allocFailed(int srcLine, const VUN_UTF16* detail, Args... args) {
    ni_internal::niErrSetAt(kModule, srcLine, NIEINTERN, detail, args...);
    ni_internal::locatedLineAt(kModule, DpSysErr, tf.load(), srcLine, ni_internal::DetailLine(detail).text,
                               args...);
    return NIEINTERN;
}

}  // namespace nisel_trc
