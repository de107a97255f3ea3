// An ICU converter for the tests: one character at a time, stopping at the
// first sequence or character it cannot convert.
#pragma once

#include <unicode/ucnv.h>

#include <cstdint>
#include <vector>

namespace cptest {

// Wraps one ICU converter for both directions: decode takes the bytes of one character to its code
// point, encode takes a code point to its bytes. Each call resets its own direction first, so no
// state carries over from an earlier call. cnv stays null when the name cannot be opened.
struct Icu {
    UConverter* cnv = nullptr;
    explicit Icu(const char* name) {
        UErrorCode e = U_ZERO_ERROR;
        cnv = ucnv_open(name, &e);
        if (U_FAILURE(e)) cnv = nullptr;
        e = U_ZERO_ERROR;
        if (cnv) {
            ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
            ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
        }
    }
    ~Icu() {
        if (cnv) ucnv_close(cnv);
    }
    bool decode(const std::vector<uint8_t>& in, uint32_t& cp) {
        UChar u[4];
        UErrorCode e = U_ZERO_ERROR;
        ucnv_resetToUnicode(cnv);
        int32_t n =
            ucnv_toUChars(cnv, u, 4, reinterpret_cast<const char*>(in.data()), int32_t(in.size()), &e);
        // The buffer holds more than a pair, so bytes giving three units are refused here, and two
        // units that form no surrogate pair fall through to false.
        if (U_FAILURE(e) || n < 1 || n > 2) return false;
        if (n == 1 && !U16_IS_SURROGATE(u[0])) return cp = u[0], true;
        if (n == 2 && U16_IS_LEAD(u[0]) && U16_IS_TRAIL(u[1]))
            return cp = U16_GET_SUPPLEMENTARY(u[0], u[1]), true;
        return false;
    }
    bool encode(uint32_t cp, std::vector<uint8_t>& out) {
        UChar u[2];
        int32_t n = 0;
        // Leaves n at 1, or at 2 for a supplementary character.
        U16_APPEND_UNSAFE(u, n, cp);
        char buf[8];
        UErrorCode e = U_ZERO_ERROR;
        ucnv_resetFromUnicode(cnv);
        int32_t len = ucnv_fromUChars(cnv, buf, sizeof buf, u, n, &e);
        if (U_FAILURE(e) || len <= 0) return false;
        out.assign(buf, buf + len);
        return true;
    }
};

}  // namespace cptest
