// Integer parsing over UTF-16 text, the work-alikes of strtol and friends.
//
// Leading white space (isspaceU16) is skipped, one sign is taken, base 0 takes
// the base from a "0x" or "0" prefix. Only ASCII digits and letters count.
// errno is set only for a bad base (EINVAL, result 0, end at the start) and
// for overflow (ERANGE, clamped result, end after all the digits). Without a
// digit the result is 0 and the end pointer is the start of the string, or the
// 'x' of a bare "0x".
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

int64_t strtolU16(const VUN_UTF16* s, VUN_UTF16** end, int base);
int64_t strtollU16(const VUN_UTF16* s, VUN_UTF16** end, int base);
uint64_t strtoulU16(const VUN_UTF16* s, VUN_UTF16** end, int base);
uint64_t strtoullU16(const VUN_UTF16* s, VUN_UTF16** end, int base);

inline int64_t strtolU(const VUN_UTF16* s, VUN_UTF16** end, int base) { return strtolU16(s, end, base); }
inline int64_t strtollU(const VUN_UTF16* s, VUN_UTF16** end, int base) { return strtollU16(s, end, base); }
inline uint64_t strtoulU(const VUN_UTF16* s, VUN_UTF16** end, int base) { return strtoulU16(s, end, base); }
inline uint64_t strtoullU(const VUN_UTF16* s, VUN_UTF16** end, int base) { return strtoullU16(s, end, base); }

// Always 1; kept for callers that link against it.
int tol_dummy_function();
