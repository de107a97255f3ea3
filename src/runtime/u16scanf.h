// Formatted input over UTF-16: the scanf family with VUN_UTF16 formats, over a
// UTF-16 string or a UTF-8 stream.
//
// Conversions: c s [ d i u o x X p a A e E f F g G n, with * for suppression, a
// width (digits or *), and the length modifiers hh h l ll j z t L. Integer
// destinations: hh 8 bits, h 16, none 32, l ll L j z t 64; p always 64.
// Floating destinations: none/hh/h/j/t float, l/z double, ll/L long double.
// White space is the isspaceU16 list. The result is the number of assignments,
// or -1 when the input ended before anything matched.
//
// %s, %[ and %c without a width store as much as the input gives. Input from a
// file, a peer or the environment must be scanned with a width of at most the
// destination's size minus one for %s and %[ (its size for %c).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "runtime/u16types.h"

int sscanfU16(const VUN_UTF16* input, const VUN_UTF16* format, ...);
int vsscanfU16(const VUN_UTF16* input, const VUN_UTF16* format, va_list args);
// A null stream gives -1 with EBADF. Invalid UTF-8 reads as '#'.
int fscanfU16(FILE* stream, const VUN_UTF16* format, ...);
int scanfU16(const VUN_UTF16* format, ...);
// The engine entry: the stream when one is given, else the string.
int vvfscanfU16(const VUN_UTF16* input, FILE* stream, const VUN_UTF16* format, va_list args);
int vvfscanf_sU16(const VUN_UTF16* input, FILE* stream, const VUN_UTF16* format, int unused, va_list args);

// Doubles a buffer of *size bytes. state 0: the caller's own buffer, copied
// into a new heap block (state 2); state 2: reallocated. On failure the
// buffer and size stay and the state becomes 1 (first allocation) or 3
// (reallocation); states 1 and 3 do nothing.
void u16_enlar_nuspace(void** buffer, size_t* size, int* state);
