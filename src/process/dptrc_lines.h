// Lines of the process trace (tf) for layers that write there: each tests
// the level first, then writes under the trace lock.
#pragma once

#include <atomic>

#include "process/dptrc.h"

// Whether lines of a level are written: tested before costly arguments.
inline bool DpTrcOn(int level) { return ct_level.load(std::memory_order_relaxed) >= level; }

// One line at a level.
template <class... A>
void DpTrcLine(int level, const VUN_UTF16* format, A... args) {
    if (!DpTrcOn(level)) return;
    DpTrcAtLevel(tf.load(), level, format, args...);
}

// An error line (level 1) with its source location.
template <class... A>
void DpTrcErrAt(const VUN_UTF16* file, int line, const VUN_UTF16* format, A... args) {
    if (!DpTrcOn(1)) return;
    DpLock();
    CTrcSaveLocation(file, line);
    EntLev = 1;
    DpTrcErr(tf.load(), format, args...);
    EntLev = 2;
    DpUnlock();
}
