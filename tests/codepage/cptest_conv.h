// Test helpers for the conversion engine: the newest error of the thread and
// objects made from code pages given as ASCII.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage/cp_internal.h"

namespace cptest {

struct LastError {
    int code = 0;
    int location = 0;
    std::u16string id, text, par1, par2;
};

inline std::u16string trimmed(const VUN_UTF16* f, int n) {
    while (n > 0 && f[n - 1] == u' ') --n;
    return std::u16string(f, static_cast<size_t>(n));
}

inline LastError lastError() {
    const duvi_error_info* r = rscple_last_error();
    LastError e;
    if (!r || r->depth == 0) return e;
    const duvi_error_entry& x = r->entries[duvi_newest_slot(r)];
    e.code = x.code;
    e.location = x.location;
    e.id = std::u16string(x.msg_id, 3);
    e.text = trimmed(x.text, 68);
    e.par1 = std::u16string(x.par1, x.par1_len);
    e.par2 = std::u16string(x.par2, x.par2_len);
    return e;
}

// For messages: the units below 0x80 as they are, others as '?'.
inline std::string narrow(const std::u16string& t) {
    std::string s;
    for (char16_t c : t) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

inline std::u16string cp4(const duviCodePage& c) { return std::u16string(c.cp, 4); }

// An object for a pair, initialised (miss 1 substitute, broken 0, fill 0)
// but not activated.
inline duviCObj_t objectFor(const char* in, const char* out, int miss = 1) {
    VUN_UTF16 a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = static_cast<VUN_UTF16>(in[i]);
        b[i] = static_cast<VUN_UTF16>(out[i]);
    }
    duviCObj_t o;
    duviCInit(&o, a, b, miss, 0, 0);
    return o;
}

}  // namespace cptest
