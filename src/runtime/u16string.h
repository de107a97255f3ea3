// UTF-16 string and memory functions, and the bounded 8-bit twins.
//
// Lengths, sizes and counts are in units (bytes for the RFB twins). Bounded
// forms take the destination size right after the destination and return 0 or
// ERANGE without touching errno. No function tests its pointers for null.
#pragma once

#include <cstddef>

#include "runtime/u16types.h"

// Lengths and comparisons.
size_t strlenU16(const VUN_UTF16* s);
size_t strnlenU16(const VUN_UTF16* s, size_t n);
size_t strnlenRFB(const char* s, size_t n);
int strcmpU16(const VUN_UTF16* a, const VUN_UTF16* b);
int strncmpU16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n);
int memcmpU16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n);

// Search; a unit argument is compared as its low 16 bits.
VUN_UTF16* strchrU16(const VUN_UTF16* s, int c);
VUN_UTF16* strrchrU16(const VUN_UTF16* s, int c);
VUN_UTF16* memchrU16(const VUN_UTF16* s, int c, size_t n);
VUN_UTF16* strstrU16(const VUN_UTF16* s, const VUN_UTF16* needle);
VUN_UTF16* strpbrkU16(const VUN_UTF16* s, const VUN_UTF16* set);
size_t strspnU16(const VUN_UTF16* s, const VUN_UTF16* set);
size_t strcspnU16(const VUN_UTF16* s, const VUN_UTF16* set);

// Unbounded copies and memory.
VUN_UTF16* strcpyU16(VUN_UTF16* dst, const VUN_UTF16* src);
VUN_UTF16* strcatU16(VUN_UTF16* dst, const VUN_UTF16* src);
VUN_UTF16* strncpyU16(VUN_UTF16* dst, const VUN_UTF16* src, size_t n);
VUN_UTF16* strncatU16(VUN_UTF16* dst, const VUN_UTF16* src, size_t n);
VUN_UTF16* strdupU16(const VUN_UTF16* s);
VUN_UTF16* memsetU16(VUN_UTF16* p, int c, size_t n);

// Unit-counted wrappers of the allocator and the byte copies.
VUN_UTF16* mallocU(size_t n);
VUN_UTF16* reallocU(VUN_UTF16* p, size_t n);
VUN_UTF16* callocU(size_t count, size_t n);
VUN_UTF16* memcpyU(VUN_UTF16* dst, const VUN_UTF16* src, size_t n);
VUN_UTF16* memmoveU(VUN_UTF16* dst, const VUN_UTF16* src, size_t n);

// Bounded copies: 0, or ERANGE when the destination is too small.
int strcpy_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src);
int strncpy_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n);
int strcat_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src);
int strncat_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n);
int memcpy_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n);
int memmove_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n);

int strcpy_sRFB(char* dst, size_t size, const char* src);
int strncpy_sRFB(char* dst, size_t size, const char* src, size_t n);
int strcat_sRFB(char* dst, size_t size, const char* src);
int strncat_sRFB(char* dst, size_t size, const char* src, size_t n);
int memcpy_sRFB(void* dst, size_t size, const void* src, size_t n);
int memmove_sRFB(void* dst, size_t size, const void* src, size_t n);

// Tokenisers. strtokU16 keeps its saved position per thread.
VUN_UTF16* strtokU16(VUN_UTF16* s, const VUN_UTF16* delim);
VUN_UTF16* strtok_rU16(VUN_UTF16* s, const VUN_UTF16* delim, VUN_UTF16** saved);
char* strtok_rRFB(char* s, const char* delim, char** saved);

// U aliases: same arguments, same results.
inline int memcmpU(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) { return memcmpU16(a, b, n); }
inline VUN_UTF16* memchrU(const VUN_UTF16* s, int c, size_t n) { return memchrU16(s, c, n); }
inline VUN_UTF16* memsetU(VUN_UTF16* p, int c, size_t n) { return memsetU16(p, c, n); }
inline size_t strlenU(const VUN_UTF16* s) { return strlenU16(s); }
inline VUN_UTF16* strcatU(VUN_UTF16* d, const VUN_UTF16* s) { return strcatU16(d, s); }
inline VUN_UTF16* strchrU(const VUN_UTF16* s, int c) { return strchrU16(s, c); }
inline int strcmpU(const VUN_UTF16* a, const VUN_UTF16* b) { return strcmpU16(a, b); }
inline VUN_UTF16* strcpyU(VUN_UTF16* d, const VUN_UTF16* s) { return strcpyU16(d, s); }
inline size_t strcspnU(const VUN_UTF16* s, const VUN_UTF16* set) { return strcspnU16(s, set); }
inline VUN_UTF16* strdupU(const VUN_UTF16* s) { return strdupU16(s); }
inline VUN_UTF16* strncatU(VUN_UTF16* d, const VUN_UTF16* s, size_t n) { return strncatU16(d, s, n); }
inline int strncmpU(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) { return strncmpU16(a, b, n); }
inline VUN_UTF16* strncpyU(VUN_UTF16* d, const VUN_UTF16* s, size_t n) { return strncpyU16(d, s, n); }
inline VUN_UTF16* strpbrkU(const VUN_UTF16* s, const VUN_UTF16* set) { return strpbrkU16(s, set); }
inline VUN_UTF16* strrchrU(const VUN_UTF16* s, int c) { return strrchrU16(s, c); }
inline size_t strspnU(const VUN_UTF16* s, const VUN_UTF16* set) { return strspnU16(s, set); }
inline VUN_UTF16* strstrU(const VUN_UTF16* s, const VUN_UTF16* needle) { return strstrU16(s, needle); }
inline VUN_UTF16* strtokU(VUN_UTF16* s, const VUN_UTF16* delim) { return strtokU16(s, delim); }
inline VUN_UTF16* strtok_rU(VUN_UTF16* s, const VUN_UTF16* delim, VUN_UTF16** saved) {
    return strtok_rU16(s, delim, saved);
}
