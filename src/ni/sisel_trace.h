// Trace lines of the socket select sets: plain lines at a level, error lines
// with the module's location, each under the trace lock.
#pragma once

#include <cstdarg>

#include "process/dptrc.h"
#include "runtime/u16types.h"

namespace sisel_trc {

// The level test stays inline so that a quiet trace costs no call and no
// argument set-up on the wait's per-event path.
template <class... Args>
inline void line(int level, const VUN_UTF16* format, Args... args) {
    if (ct_level.load() < level) return;
    DpTrcAtLevel(tf.load(), level, format, args...);
}

inline void err(const VUN_UTF16* module, int sourceLine, const VUN_UTF16* format, ...) {
    if (ct_level.load() < 1) return;
    va_list ap;
    va_start(ap, format);
    DpLock();
    CTrcSaveLocation(module, sourceLine);
    DpTrcErrVar(tf.load(), format, ap);
    DpUnlock();
    va_end(ap);
}

}  // namespace sisel_trc
