// Test helpers for the loader: a started cache, loads the way the engine
// makes them, and an enumeration of what a variant's tables hold.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/cp_internal.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_walker.h"
#include "codepage/loader.h"

namespace cptest {

using Bytes = std::vector<uint8_t>;

inline duvi_cp_row* rowOf(const std::string& page) {
    std::u16string p(page.begin(), page.end());
    return const_cast<duvi_cp_row*>(findRow(rscpmpGet(), p.c_str()));
}

// One load as the engine makes it: under the mutex and the write
// permission, only when the wanted variant is missing.
inline int load(const std::string& page, int kind) {
    duvi_cp_row* r = rowOf(page);
    if (!r) return -1;
    EXPECT_EQ(duviRequestSemaAndWritePermission(1), 0);
    const int v = duvi_variant_of_kind(kind);
    const bool missing = duvi_input_kind(kind) ? r->in[v].anchor_t1 == 0 : r->out[v].t2_offset == 0;
    const int rc = missing ? rscplc__load_codepage(kind, r) : 0;
    duviReleaseWritePermissionAndSema(2);
    return rc;
}

// The newest entry of the thread's error record, its text and its id.
inline const duvi_error_entry& newestError() {
    const duvi_error_info* e = rscple_last_error();
    return e->entries[duvi_newest_slot(e)];
}
inline U16 newestText() { return U16(newestError().text, duvi_strflen(newestError().text, 68)); }
inline U16 newestId() { return U16(newestError().msg_id, 3); }

inline const uint32_t* t1At(const CCCC* b, uint32_t n) { return walkerT1(b, n); }

// Every complete sequence of a tree with its entry (codes and rules), the
// walk stopping at backtrace entries (shorter codes filled in).
inline void sequences(const CCCC* b, uint16_t table, Bytes& prefix, std::map<Bytes, uint32_t>& out,
                      int depth = 0) {
    if (depth > 12) return;
    const uint32_t* t = t1At(b, table);
    for (int i = 0; i < 256; ++i) {
        const uint32_t e = t[i];
        const uint32_t kind = e & kT1KindMask;
        const int len = static_cast<int>((e & kT1LengthMask) >> kT1LengthShift);
        prefix.push_back(static_cast<uint8_t>(i));
        if (kind == kT1NextTab) {
            // A code that is also the start of longer ones sits in [256].
            const uint32_t t256 = t1At(b, e & kT1ValueMask)[256];
            if ((t256 & kT1KindMask) == kT1Code &&
                static_cast<int>((t256 & kT1LengthMask) >> kT1LengthShift) == static_cast<int>(prefix.size()))
                out[prefix] = t256;
            sequences(b, static_cast<uint16_t>(e & kT1ValueMask), prefix, out, depth + 1);
        } else if (kind == kT1Code && (len == 0 || len == static_cast<int>(prefix.size()))) {
            out[prefix] = e;
        } else if (kind == kT1Rule && len >= static_cast<int>(prefix.size())) {
            out[prefix] = e;
        }
        prefix.pop_back();
    }
}

// Every character with output in a T2 (bytes, or the T3 or T2 rule entry).
inline std::map<uint32_t, Encoded> outputs(const CCCC* b, int32_t t2) {
    std::map<uint32_t, Encoded> out;
    const auto* t2e = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + t2);
    const int blocks = (b->max_enhanced_uchar + 127) >> 7;
    for (int k = 0; k < blocks; ++k) {
        if (!t2e[k]) continue;
        for (uint32_t c = static_cast<uint32_t>(k) << 7; c < (static_cast<uint32_t>(k) + 1) << 7; ++c) {
            Encoded e = encode(b, t2, c);
            if (e.rule || !e.bytes.empty()) out[c] = e;
        }
    }
    return out;
}

// A rule-information record's code of a character (the engine's formula).
inline Bytes rangeCode(const CCCC* b, int index, uint32_t c) {
    const duvi_rule_info& r = b->ruleInfo[index];
    Bytes out;
    const int64_t v = static_cast<int64_t>(c) - r.base;
    for (int j = 0; j < r.n; ++j)
        out.push_back(static_cast<uint8_t>(r.byte[j].min + (v / r.byte[j].weight) % r.byte[j].radix));
    return out;
}

// Upper-case hexadecimal, two digits a byte. Digits from a table: the
// every-page comparisons build millions of these.
inline std::string hex(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s(b.size() * 2, '0');
    for (size_t i = 0; i < b.size(); ++i) {
        s[2 * i] = kDigits[b[i] >> 4];
        s[2 * i + 1] = kDigits[b[i] & 0x0F];
    }
    return s;
}

}  // namespace cptest
