// Conversion runs for callers with needs of their own. Common form: (object,
// &output cursor, output end, &input cursor, input end); both cursors advance
// by what was consumed and written, as after duviCConvert, whose codes they
// return besides their own (16 invalid call, 2048 four-byte Unicode, 512
// incomplete input, 1 no storage). Lengths are below 2 GiB. None reads
// outside the input or writes outside the output.
#pragma once

#include <cstdint>

#include "codepage/conv.h"

// duviCConvert over buffers and lengths; the lengths come back as the bytes
// written and consumed.
int rscpc_convert(unsigned char* out, int32_t* outLen, const unsigned char* in, int32_t* inLen,
                  duviCObj_t* obj);
// 2-byte Unicode on either side is big-endian and may start at an odd
// address, whatever byte order the code page names. Equal cursors: 16
// "overlapping buffers"; empty input: 0 (space records untouched).
int duviCConvertNeutral(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                        const unsigned char* inEnd);
// The same, the output filled with the output page's spaces up to the length
// the consumed input stands for; a 2-byte output at an odd address skips one
// byte (no room at all: 32).
int duviCConvertNeutralA(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                         const unsigned char** in, const unsigned char* inEnd);
// The neutral form on the input side only.
int duviCConvertInNeutral(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                          const unsigned char** in, const unsigned char* inEnd);
// Unit by unit (units of the input page's space length); a unit that does
// not convert becomes '#'.
int duviCConvBaseChars(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                       const unsigned char* inEnd);
// Exactly one character; `broken` is 2 for the call and restored after it.
int duviCConvOneChar(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                     const unsigned char* inEnd);
// Finds the first character that does not convert (miss ".=stop"): its input
// and output offsets, and its bytes into failBytes, at most *failLen on entry
// and at most the input left (*failLen: the count copied, 0 without a
// failure); then converts the whole input again with substitution, adding the
// substitutions to *substCount. Leaves the object with `broken` 2 and the
// miss handling of the last run. Any pointer but the object and cursors may
// be null.
int duviCConvertInfoSubst(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                          const unsigned char** in, const unsigned char* inEnd, uint32_t* substCount,
                          int32_t* failIn, int32_t* failOut, unsigned char* failBytes, int32_t* failLen);
