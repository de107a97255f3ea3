// Helpers of the message-server client's tests.
#pragma once

#include <cstdio>
#include <string>

#include "runtime/u16types.h"

namespace ms_test {

// UTF-16 text as UTF-8 (the tests' texts are 7-bit, plus Latin-1 where said).
inline std::string U8(const VUN_UTF16* s) {
    std::string out;
    if (s == nullptr) return "(null)";
    for (; *s != 0; ++s) {
        if (*s < 0x80) {
            out += static_cast<char>(*s);
        } else {
            out += static_cast<char>(0xC0 | (*s >> 6));
            out += static_cast<char>(0x80 | (*s & 0x3F));
        }
    }
    return out;
}

inline std::string U8n(const VUN_UTF16* s, int n) {
    std::u16string text(s, static_cast<size_t>(n));
    return U8(text.c_str());
}

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// What a shell command writes to its standard output.
inline std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// Bytes as lower-case hex.
inline std::string Hex(const void* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
inline std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// Text in EBCDIC (IBM500) as hex, by glibc's iconv and by Python's cp500.
inline std::string IconvIbm500Hex(const std::string& text) {
    return Hex(CommandOutput("printf '%s' '" + text + "' | iconv -f ASCII -t IBM500"));
}
inline std::string PythonCp500Hex(const std::string& text) {
    std::string out =
        CommandOutput("python3 -c 'import sys; print(sys.argv[1].encode(\"cp500\").hex())' '" + text + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace ms_test
