// Field width and length modifier of a directive, shared by the formatted
// output and input engines. Internal to the runtime.
#pragma once

#include <climits>
#include <cstdarg>

#include "runtime/u16types.h"

namespace vun_fmt {

enum LengthModifier : int {
    kLenNone = 0,
    kLenHH = 2,
    kLenH = 4,
    kLenL = 8,
    kLenLL = 16,
    kLenJ = 32,
    kLenZ = 64,
    kLenT = 128,
    kLenBigL = 256,
};

inline bool isDigit(VUN_UTF16 u) { return u >= u'0' && u <= u'9'; }

// Decimal digits at text; the value saturates at INT_MAX so that an absurd
// width cannot overflow. Returns the digits consumed.
inline int parseDecimal(const VUN_UTF16* text, int* value) {
    int n = 0;
    long long v = 0;
    while (isDigit(text[n])) {
        if (v < INT_MAX) v = v * 10 + (text[n] - u'0');
        ++n;
    }
    *value = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return n;
}

// Width at text ('*' or digits; the caller checked the first unit). '*' takes
// the next int argument. Returns the units consumed.
inline int parseFieldWidth(const VUN_UTF16* text, va_list* args, int* width) {
    if (*text == u'*') {
        *width = va_arg(*args, int);
        return 1;
    }
    return parseDecimal(text, width);
}

inline bool isLengthModifierStart(VUN_UTF16 u) {
    return u == u'L' || u == u'h' || u == u'j' || u == u'l' || u == u't' || u == u'z';
}

// Returns the units consumed (0, 1 or 2) and stores the code.
inline int parseLengthModifier(const VUN_UTF16* text, int* code) {
    switch (text[0]) {
        case u'h':
            if (text[1] == u'h') return *code = kLenHH, 2;
            return *code = kLenH, 1;
        case u'l':
            if (text[1] == u'l') return *code = kLenLL, 2;
            return *code = kLenL, 1;
        case u'j':
            return *code = kLenJ, 1;
        case u'z':
            return *code = kLenZ, 1;
        case u't':
            return *code = kLenT, 1;
        case u'L':
            return *code = kLenBigL, 1;
        default:
            return *code = kLenNone, 0;
    }
}

}  // namespace vun_fmt
