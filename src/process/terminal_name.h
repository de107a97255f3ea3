// The terminal name as UTF-16, through the thread library's per-thread buffer.
#pragma once

#include "runtime/u16types.h"

// The name of the terminal open on fd, kept per thread until the thread's next
// call; NULL when fd is no terminal or the name does not fit 1025 units.
VUN_UTF16* ttynameU16(int fd);
inline VUN_UTF16* ttynameU(int fd) { return ttynameU16(fd); }
