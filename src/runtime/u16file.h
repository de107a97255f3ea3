// UTF-16 text on UTF-8 streams.
//
// Readers decode UTF-8 strictly: an invalid byte, an over-long form, an
// encoded surrogate or a value above U+10FFFF reads as '#' with errno EILSEQ,
// and the bad bytes go to a 5-byte record (count, then the bytes). Writers
// encode a surrogate pair as its 4-byte form and a lone surrogate as '#'.
// Sizes and counts are in units, never bytes.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/u16types.h"

// One character: a code point, '#' for invalid input, -1 at the end.
int getc_unlockedU16_errno(FILE* stream, unsigned char* badbytes, int* error);
int getc_unlockedU16(FILE* stream, unsigned char* badbytes);
// One unit: a character above U+FFFF reads as U+FFFD. Reports are rate-limited.
int fgetcU16(FILE* stream);
// A line of at most size - 1 units; a character whose pair does not fit is
// left in the stream for the next call, unless it is the first of the call
// (size 2): then its high unit is stored and the character consumed.
VUN_UTF16* fgetsU16(VUN_UTF16* buf, int size, FILE* stream);
// A line of standard input without its newline, at most size - 1 units;
// pairs as in fgetsU16.
VUN_UTF16* gets_sU16(VUN_UTF16* buf, size_t size);
char* gets_sRFB(char* buf, size_t size);
// Complete items of item_size units read; a pair meeting the last unit of
// room stores its high unit, and the character is consumed.
size_t freadU16(VUN_UTF16* buf, size_t item_size, size_t count, FILE* stream);

// One unit as 1 to 3 bytes: the argument, or -1.
int putc_unlockedU16(int unit, FILE* stream);
int fputcU16(int unit, FILE* stream);
// Complete items written, or -1 when a write wrote nothing and fail_on_nothing
// is set. The caller holds the stream's lock. *bytes (when given) receives the
// bytes written.
long fwrite_unlockedU16(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream, size_t* bytes,
                        int fail_on_nothing);
// Bytes written (no newline added), or -1.
int fputsU16(const VUN_UTF16* s, FILE* stream);
int putsU16(const VUN_UTF16* s);
size_t fwriteU16_impl(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream, size_t* bytes);
size_t fwriteU16(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream);
size_t u16_fwriteU16(const VUN_UTF16* units, size_t item_size, size_t count, FILE* stream, size_t* bytes);

inline int fgetcU(FILE* f) { return fgetcU16(f); }
inline VUN_UTF16* fgetsU(VUN_UTF16* b, int n, FILE* f) { return fgetsU16(b, n, f); }
inline size_t freadU(VUN_UTF16* b, size_t s, size_t k, FILE* f) { return freadU16(b, s, k, f); }
inline int fputcU(int c, FILE* f) { return fputcU16(c, f); }
inline int fputsU(const VUN_UTF16* s, FILE* f) { return fputsU16(s, f); }
inline int putsU(const VUN_UTF16* s) { return putsU16(s); }
inline size_t u16_fwriteU(const VUN_UTF16* u, size_t s, size_t k, FILE* f, size_t* b) {
    return u16_fwriteU16(u, s, k, f, b);
}
