// Formatted output over UTF-16: the printf family with VUN_UTF16 formats.
//
// Directives: flags "-+ #0", width (digits or *), precision (.digits or .*),
// length modifiers hh h l ll j z t L, letters % A E F G X a c d e f g i o p s
// u x. %s takes a VUN_UTF16 string whatever the modifier; %c one unit; %p
// prints lower-case hexadecimal without prefix. There is no %n. Integers are
// int unless l, ll, j, z or t make them 64-bit. An unknown letter fails the
// call with -1 and keeps the text before it, terminated.
//
// Formats must be program constants: outside text is only ever an argument of
// %s.
//
// Buffer forms terminate what they store. With a limit n the buffer holds at
// most n - 1 units and the terminator; the result is the units stored, or n
// when the text was cut. FILE forms write UTF-8 and count UTF-16 units.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/u16types.h"

// The engine entry: file or buffer target, *limit units of room (SIZE_MAX for
// none). A null buffer with a nonzero limit and no file gives -1/EBADF, a null
// format -1/EINVAL.
int vvfprintfU16(FILE* file, VUN_UTF16* buffer, const size_t* limit, const VUN_UTF16* format, va_list args);
int vvfprintf_sU16(FILE* file, VUN_UTF16* buffer, const size_t* limit, const VUN_UTF16* format, int unused,
                   va_list args);

// To a FILE as UTF-8; result in UTF-16 units, -1 on a failed write, and
// -1/EBADF for a null FILE.
int vfprintfU16(FILE* file, const VUN_UTF16* format, va_list args);
int fprintfU16(FILE* file, const VUN_UTF16* format, ...);
int vprintfU16(const VUN_UTF16* format, va_list args);
int printfU16(const VUN_UTF16* format, ...);

// Unbounded buffer.
int vsprintfU16(VUN_UTF16* buffer, const VUN_UTF16* format, va_list args);
int sprintfU16(VUN_UTF16* buffer, const VUN_UTF16* format, ...);

// Bounded buffer: the units stored, n when cut; n = 0 touches nothing.
int vsnprintfU16(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, va_list args);
int snprintfU16(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, ...);

// Size 0: -1, nothing touched. A cut text or any failure: -1 with a
// terminated prefix. Otherwise the units written without the terminator.
int vsprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, va_list args);
int sprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, ...);

// Size 0: 0. A cut text gives size, a failure the negative result; both leave
// a terminator at size - 1.
int vsnprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, va_list args);
int snprintf_sU16(VUN_UTF16* buffer, size_t size, const VUN_UTF16* format, ...);

// U aliases.
int vsprintfU(VUN_UTF16* buffer, const VUN_UTF16* format, va_list args);
int sprintfU(VUN_UTF16* buffer, const VUN_UTF16* format, ...);
int vsnprintfU(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, va_list args);
int snprintfU(VUN_UTF16* buffer, size_t n, const VUN_UTF16* format, ...);
int vfprintfU(FILE* file, const VUN_UTF16* format, va_list args);
int fprintfU(FILE* file, const VUN_UTF16* format, ...);
int vprintfU(const VUN_UTF16* format, va_list args);
int printfU(const VUN_UTF16* format, ...);
