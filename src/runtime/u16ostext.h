// Operating-system texts as UTF-16: error texts, time texts, the locale, the
// host name, and the digits of a number (the terminal name, which needs the
// thread library, is in process/terminal_name.h).
//
// The wrappers with a static result keep it per thread: the next call of the
// same wrapper on the same thread overwrites it.
#pragma once

#include <cstddef>
#include <ctime>

#include "runtime/u16types.h"

VUN_UTF16* strerrorU16(int errnum);
// 0, EILSEQ (a replacement text was given), ERANGE (cut to size - 1 units, or
// no buffer), or the system's error number.
int strerror_rU16(int errnum, VUN_UTF16* buf, size_t size);
// Writes "prefix: text of errno\n" to standard error; the result of writing
// the newline.
int perrorU16(const VUN_UTF16* prefix);
VUN_UTF16* asctimeU16(const struct tm* t);
VUN_UTF16* ctimeU16(const time_t* t);
// buf holds at least 256 units.
VUN_UTF16* asctime_rU16(const struct tm* t, VUN_UTF16* buf);
VUN_UTF16* ctime_rU16(const time_t* t, VUN_UTF16* buf);
// Units written without the terminator; 0 (buffer untouched) when the text
// and its terminator do not fit size units.
size_t strftimeU16(VUN_UTF16* buf, size_t size, const VUN_UTF16* format, const struct tm* t);
VUN_UTF16* setlocaleU16(int category, const VUN_UTF16* locale);
// 0, or -1 when the name and its terminator do not fit length units.
int gethostnameU16(VUN_UTF16* buf, size_t length);
// At most 127 digits.
VUN_UTF16* ecvtU16(double value, int ndigit, int* decpt, int* sign);

inline VUN_UTF16* strerrorU(int e) { return strerrorU16(e); }
inline int strerror_rU(int e, VUN_UTF16* b, size_t n) { return strerror_rU16(e, b, n); }
inline int perrorU(const VUN_UTF16* p) { return perrorU16(p); }
inline VUN_UTF16* asctimeU(const struct tm* t) { return asctimeU16(t); }
inline VUN_UTF16* ctimeU(const time_t* t) { return ctimeU16(t); }
inline VUN_UTF16* asctime_rU(const struct tm* t, VUN_UTF16* b) { return asctime_rU16(t, b); }
inline VUN_UTF16* ctime_rU(const time_t* t, VUN_UTF16* b) { return ctime_rU16(t, b); }
inline size_t strftimeU(VUN_UTF16* b, size_t n, const VUN_UTF16* f, const struct tm* t) {
    return strftimeU16(b, n, f, t);
}
inline int gethostnameU(VUN_UTF16* b, size_t n) { return gethostnameU16(b, n); }
inline VUN_UTF16* ecvtU(double v, int n, int* d, int* s) { return ecvtU16(v, n, d, s); }

namespace vun_detail {
// The text of a system call as UTF-16 in dst (size units), or NULL when there
// is none or it does not fit; a refused conversion is reported under function,
// buffer_name and limit_name.
VUN_UTF16* systemTextToU16(const char* text, VUN_UTF16* dst, long size, const char* function,
                           const char* buffer_name, const char* limit_name);
// The digit step of ecvtU16, apart so that its 127-digit limit can be tested
// (glibc's ecvt gives at most 17 digits).
VUN_UTF16* ecvtDigitsToU16(const char* digits);
}  // namespace vun_detail
