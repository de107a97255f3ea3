// Copies between UTF-16 fields and 8-bit network fields holding UTF-8.
//
// Return codes are the converters': 0 complete, 32 destination full (text
// cut), 512 input ends inside a character, 2048 invalid input or a refused
// length. A source length of 0xFFFF means "up to the NUL".
#pragma once

#include "runtime/u16types.h"

constexpr int kNetWholeText = 0xFFFF;

int UtilCpyUcToNet(char* dst, int* outLen, int dstSize, const VUN_UTF16* src, int srcLen, bool zeroTerminate,
                   bool stopAtBlank);
int UtilCpyNetToUc(VUN_UTF16* dst, int* outLen, int dstSize, const char* src, int srcLen, bool zeroTerminate,
                   bool stopAtBlank);

// The same copies into per-thread scratch buffers, each valid for the next
// 10 calls of the same function on the same thread. Failures give "".
char* UtilConvUcToNet(const VUN_UTF16* src, int srcLen, bool zeroTerminate, bool stopAtBlank);
VUN_UTF16* UtilConvNetToUc(const char* src, int srcLen, bool zeroTerminate, bool stopAtBlank);

// UtilCpyNetToUc and UtilConvNetToUc where a length is always a length: 0xFFFF
// without a flag is 65535 bytes of text, for callers whose fields may be that long.
int UtilCpyNetToUcLength(VUN_UTF16* dst, int* outLen, int dstSize, const char* src, int srcLen,
                         bool zeroTerminate, bool stopAtBlank);
VUN_UTF16* UtilConvNetToUcLength(const char* src, int srcLen, bool zeroTerminate, bool stopAtBlank);
