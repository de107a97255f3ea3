// A test-only walker of the conversion tables, written from the reader's
// steps (not from the builder): decodes bytes through a T1 tree and encodes
// characters through a T2 with its T3 blocks and the long-character area.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codepage/cache_layout.h"
#include "codepage/cache_tables.h"

namespace cptest {

// One decoded item: a character (kind 1), a rule (kind 3, value = the entry),
// or -1 for bytes without a character; with the bytes it took.
struct Decoded {
    int kind;
    uint32_t value;
    int bytes;
    bool operator==(const Decoded&) const = default;
};

inline const uint32_t* walkerT1(const CCCC* b, uint32_t n) {
    return reinterpret_cast<const uint32_t*>(duvi_bytes(b) + size_t{n} * kCcccT1Bytes);
}

inline std::vector<Decoded> decode(const CCCC* b, uint16_t anchor, const std::vector<uint8_t>& in) {
    std::vector<Decoded> out;
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t first = pos;
        const uint32_t* t = walkerT1(b, anchor);
        uint32_t e = 0;
        for (;;) {
            if (pos >= in.size()) {  // the input ends inside a sequence
                e = t[256];
                break;
            }
            e = t[in[pos++]];
            if ((e & kT1KindMask) != kT1NextTab) break;
            t = walkerT1(b, e & kT1ValueMask);
        }
        const uint32_t kind = e & kT1KindMask;
        const int len = static_cast<int>((e & kT1LengthMask) >> kT1LengthShift);
        if (kind == kT1Code) {
            if (len && static_cast<size_t>(len) != pos - first) pos = first + static_cast<size_t>(len);
            out.push_back({1, e & kT1ValueMask, static_cast<int>(pos - first)});
        } else if (kind == kT1Rule) {
            // The rule takes the bytes it was entered for.
            if (len && static_cast<size_t>(len) > pos - first)
                pos = std::min(in.size(), first + static_cast<size_t>(len));
            out.push_back({3, e, static_cast<int>(pos - first)});
        } else {
            pos = first + 1;
            out.push_back({-1, 0, 1});
        }
    }
    return out;
}

// The output of a character: its bytes, or for a rule the entry with
// rule = true; empty without output.
struct Encoded {
    std::vector<uint8_t> bytes;
    bool rule = false;
    uint32_t ruleEntry = 0;
};

inline Encoded encode(const CCCC* b, int32_t t2, uint32_t c) {
    Encoded r;
    const auto* t2e = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + t2);
    const uint16_t e = t2e[c >> 7];
    if ((e & kT2RuleMask) == kT2Rule) {
        r.rule = true;
        r.ruleEntry = e;
        return r;
    }
    if (!(e & kT2T3)) return r;
    const auto* t3 = reinterpret_cast<const uint32_t*>(duvi_bytes(b) + size_t{e & 0x7FFFu} * kT3Bytes);
    const uint32_t s = t3[c & 0x7F];
    if (s & kT3Rule) {
        r.rule = true;
        r.ruleEntry = s;
        return r;
    }
    const uint32_t len = s >> 24;
    if (len >= 1 && len <= 3) {
        for (uint32_t i = 0; i < len; ++i) r.bytes.push_back(static_cast<uint8_t>(s >> (16 - 8 * i)));
    } else if (len >= 4) {
        const uint8_t* p = duvi_bytes(b) + (s & 0xFFFFFF);
        r.bytes.assign(p, p + len);
    }
    return r;
}

}  // namespace cptest
