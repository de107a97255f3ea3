// Case-insensitive comparison and case conversion of whole strings. The
// VUN_UTF16 forms map units from 0x80 up through tolowerU/toupperU; the 8-bit
// forms map bytes from 0x80 up through the C library in the current locale.
#pragma once

#include <cstddef>

#include "runtime/u16types.h"

int strcasecmpU16(const VUN_UTF16* a, const VUN_UTF16* b);
int strncasecmpU16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n);
VUN_UTF16* strtoupperU16(VUN_UTF16* s);
VUN_UTF16* strtolowerU16(VUN_UTF16* s);
VUN_UTF16* strntoupperU16(VUN_UTF16* s, size_t n);
VUN_UTF16* strntolowerU16(VUN_UTF16* s, size_t n);
VUN_UTF16* strcpytoupperU16(VUN_UTF16* dst, const VUN_UTF16* src);
VUN_UTF16* strcpytolowerU16(VUN_UTF16* dst, const VUN_UTF16* src);

inline int strcasecmpU(const VUN_UTF16* a, const VUN_UTF16* b) { return strcasecmpU16(a, b); }
inline int strncasecmpU(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) { return strncasecmpU16(a, b, n); }

int strcasecmpR(const char* a, const char* b);
int strncasecmpR(const char* a, const char* b, size_t n);
char* strtoupperR(char* s);
char* strtolowerR(char* s);
char* strntoupperR(char* s, size_t n);
char* strntolowerR(char* s, size_t n);
char* strcpytoupperR(char* dst, const char* src);
char* strcpytolowerR(char* dst, const char* src);
