// Text helpers the admin tests share: record fields are UTF-16, blank-padded.
#pragma once

#include <string>

#include "admin/admin.h"

namespace admintest {

// A zero-ended UTF-16 text of ASCII characters, narrowed.
inline std::string Ascii(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; s++) out += static_cast<char>(*s);
    return out;
}

// An ASCII text widened unit by unit.
inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// s cut or blank-padded to n units, as a record field holds it.
inline std::u16string Field(const std::u16string& s, size_t n) {
    std::u16string f = s.substr(0, n);
    f.resize(n, u' ');
    return f;
}

}  // namespace admintest
