// The trace lines of the message-server client, which the logon-group layer
// above it writes through the same helpers: the process trace's lines
// (dptrc_lines.h).
#pragma once

#include "process/dptrc_lines.h"

inline bool MsTrcOn(int level) { return DpTrcOn(level); }
template <class... A>
void MsTrc(int level, const VUN_UTF16* format, A... args) {
    DpTrcLine(level, format, args...);
}
template <class... A>
void MsTrcErrAt(const VUN_UTF16* file, int line, const VUN_UTF16* format, A... args) {
    DpTrcErrAt(file, line, format, args...);
}
