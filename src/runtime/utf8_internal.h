// UTF-8 encoding shared by the stream writers and the operating-system layer.
#pragma once

#include <cstdint>

#include "runtime/u16types.h"

namespace vun_utf8 {

// The 1 to 4 bytes of a code point; returns the count.
inline int encode(uint32_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

inline bool isHigh(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLow(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline uint32_t combine(uint32_t hi, uint32_t lo) { return ((hi - 0xD800) << 10) + (lo - 0xDC00) + 0x10000; }

// The character at s[0] (a pair when s[1] completes it and `pairOk`); sets
// *units to the units taken and returns the code point.
inline uint32_t next(const VUN_UTF16* s, bool pairOk, int* units) {
    uint32_t u = s[0];
    if (pairOk && isHigh(u) && isLow(s[1])) {
        *units = 2;
        return combine(u, s[1]);
    }
    *units = 1;
    return u;
}

inline int length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace vun_utf8
