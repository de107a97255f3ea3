// Trace lines of the bridge: each tests the level first, then writes under
// the trace lock.
#pragma once

#include "process/process.h"

// An error line at level 1 or more, with the bridge's source file and line.
template <class... Args>
void HuxErrLine(const VUN_UTF16* file, int line, const VUN_UTF16* format, Args... args) {
    if (ct_level < 1) return;
    DpLock();
    CTrcSaveLocation(file, line);
    DpTrcErr(tf.load(), format, args...);
    DpUnlock();
}

// An ordinary line at the given level or more. The stream is read under the
// lock: the trace natives may close it meanwhile.
template <class... Args>
void HuxTrcLineAt(int level, const VUN_UTF16* format, Args... args) {
    if (ct_level < level) return;
    DpLock();
    DpTrcAtLevel(tf.load(), level, format, args...);
    DpUnlock();
}

// An ordinary line at level 2 or more.
template <class... Args>
void HuxTrcLine(const VUN_UTF16* format, Args... args) {
    HuxTrcLineAt(2, format, args...);
}
