// A test-only resolver of the built-in data set: walks a page's build list
// through the accessors, in sequence order and into nested lists, and yields
// the input (bytes -> character) and output (character -> bytes) mappings of
// one table variant. It stands in for the loader; the Unicode and icon rules
// are not expanded (their pages are algorithmic), the GB 18030 ranges are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codepage/f5_raw.h"
#include "codepage/f5data.h"

namespace f5resolve {

using Bytes = std::vector<uint8_t>;

struct Tables {
    std::map<Bytes, uint32_t> in;
    std::map<uint32_t, Bytes> out;
    std::map<uint32_t, Bytes>
        dropped;  // characters a drop rule (72) removes from the output, with their bytes
};

// Selection: bits 0-1 1 base levels, 2 control levels; bits 2-3 4 characters
// up to U+10FFFF, 8 above, 0 all.
inline bool levelSkips(int levelCode, int selection) {
    return (levelCode == 2 && (selection & 3) == 1) || (levelCode == 1 && (selection & 3) == 2);
}

inline bool rangeSkips(uint32_t cp, int selection) {
    return ((selection & 12) == 4 && cp > 0x10FFFF) || ((selection & 12) == 8 && cp <= 0x10FFFF);
}

// The first mapping of a code or character stays unless the mode is 1. One
// look-up each: the GB 18030 ranges enter a million characters a variant.
inline void enter(Tables& t, uint32_t cp, const Bytes& code, int omode, int imode) {
    if (auto [in, fresh] = t.in.try_emplace(code, cp); !fresh && imode == 1) in->second = cp;
    if (auto [out, fresh] = t.out.try_emplace(cp, code); !fresh && omode == 1) out->second = code;
}

struct GbRange {
    uint32_t first, last;
    int n;
    int min[4], radix[4], weight[4];
    int64_t base;
};

inline int hexv(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// First and last character, up to 6 hex digits each with one ',' or ';'
// after; then the first code; attribute 2 the minimum and maximum codes.
inline GbRange gbRange(const std::string& a1, const std::string& a2) {
    GbRange g{};
    size_t p = 0;
    auto hex6 = [&](uint32_t& v) {
        v = 0;
        size_t start = p;
        while (p < a1.size() && p - start < 6 && isxdigit(static_cast<unsigned char>(a1[p])))
            v = v * 16 + hexv(a1[p++]);
        if (p < a1.size() && (a1[p] == ',' || a1[p] == ';')) ++p;
    };
    hex6(g.first);
    hex6(g.last);
    int first[4] = {}, max[4] = {};
    while (p + 1 < a1.size() && g.n < 4) first[g.n++] = hexv(a1[p]) * 16 + hexv(a1[p + 1]), p += 2;
    for (int j = 0; j < g.n; ++j) g.min[j] = hexv(a2[2 * j]) * 16 + hexv(a2[2 * j + 1]);
    size_t q = size_t(2 * g.n) + 1;
    for (int j = 0; j < g.n; ++j) max[j] = hexv(a2[q + 2 * j]) * 16 + hexv(a2[q + 2 * j + 1]);
    for (int j = g.n - 1; j >= 0; --j) {
        g.radix[j] = max[j] - g.min[j] + 1;
        g.weight[j] = j == g.n - 1 ? 1 : g.radix[j + 1] * g.weight[j + 1];
    }
    g.base = g.first;
    for (int j = 0; j < g.n; ++j) g.base -= int64_t(first[j] - g.min[j]) * g.weight[j];
    return g;
}

inline Bytes gbCode(const GbRange& g, uint32_t c) {
    Bytes b(size_t(g.n));
    int64_t v = int64_t(c) - g.base;
    for (int j = 0; j < g.n; ++j) b[size_t(j)] = uint8_t(g.min[j] + (v / g.weight[j]) % g.radix[j]);
    return b;
}

inline uint32_t hexNumber(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

inline void applySegment(Tables& t, const std::string& id, int levelCode, int selection, int omode, int imode,
                         int depth) {
    std::string id5 = id;
    id5.resize(5, ' ');
    const F5SegRecord* rec = rscpf5gsr_get_f5_segment_raw(id5.c_str());
    if (rec == nullptr || depth <= 0) return;
    int kind = rec->kind & 3;
    if (kind == kF5SegBuild) {
        auto es = f5raw::buildList(rec->content);
        std::stable_sort(es.begin(), es.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
        for (auto& e : es) {
            int code = e.level >= 2 && e.level <= 4 ? 2 : 1;
            applySegment(t, e.id, code, selection, e.omode, e.imode, depth - 1);
        }
        return;
    }
    if (levelSkips(levelCode, selection)) return;
    if (kind == kF5SegMap) {
        for (auto& e : f5raw::mapEntries(rec->content))
            if (!rangeSkips(e.cp, selection)) enter(t, e.cp, e.code, omode, imode);
        return;
    }
    f5raw::Rule r = f5raw::rule(rec->content);
    if (r.number == 68) {
        GbRange g = gbRange(r.a1, r.a2);
        for (uint32_t c = g.first; c <= g.last; ++c)
            if (!rangeSkips(c, selection) && !(c >= 0xD800 && c <= 0xDFFF))
                enter(t, c, gbCode(g, c), omode, imode);
    } else if (r.number == 72) {
        for (uint32_t c = hexNumber(r.a1); c <= hexNumber(r.a2); ++c) {
            if (rangeSkips(c, selection)) continue;
            auto out = t.out.find(c);
            if (out != t.out.end()) t.dropped[c] = out->second, t.out.erase(out);
        }
    }
}

// Variant 0 base, 1 with control codes, 2 with own characters, 3 with both.
inline Tables resolve(const std::string& page, int variant) {
    std::u16string p(page.begin(), page.end());
    const unsigned char* row = rscpf5gir_get_f5_codepage_raw(p.c_str());
    Tables t;
    if (row == nullptr) return t;
    std::string build(reinterpret_cast<const char*>(row) + 92, 5);
    applySegment(t, build, 0, 5, 0, 0, 10);
    if (variant == 1) applySegment(t, build, 0, 6, 0, 0, 10);
    if (variant >= 2) applySegment(t, build, 0, 9, 0, 0, 10);
    if (variant == 3) applySegment(t, build, 0, 2, 0, 0, 10);
    return t;
}

}  // namespace f5resolve
