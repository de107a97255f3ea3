// Helpers of the name-layer tests: addresses from glibc's parser, UTF-16
// texts as std::string, and the calling thread's error information.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "names/names.h"
#include "process/errinfo.h"

namespace names_test {

// An address from text by inet_pton: IPv4 texts become IPv4-mapped.
inline NI_NODEADDR addr(const char* text) {
    NI_NODEADDR a{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, text, v4) == 1) {
        a = NI_ADDR_ANY_I4_INIT;
        for (int i = 0; i < 4; ++i) a.addr[12 + i] = v4[i];
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, a.addr), 1) << text;
    }
    return a;
}

// The mask of P leading one bits.
inline NI_NODEADDR prefixMask(int p) {
    NI_NODEADDR m{};
    for (int i = 0; i < 16; ++i) {
        int bits = p - 8 * i;
        m.addr[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : static_cast<unsigned char>(0xFF00 >> bits);
    }
    return m;
}

inline std::string narrow(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += *s < 128 ? static_cast<char>(*s) : '?';
    return out;
}

inline std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string hex(const NI_NODEADDR& a) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : a.addr) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string errDetail() { return narrow(ErrGetFld(ERR_FLD_DETAIL)); }
inline std::string errRc() { return narrow(ErrGetFld(ERR_FLD_RC)); }

}  // namespace names_test
