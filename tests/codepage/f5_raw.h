// A reader of the data set's raw bytes, written from the byte formats and used
// by the tests in place of the accessors (and to check them).
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codepage/f5data.h"

namespace f5raw {

// Splits at white space; a run of blanks gives no empty words.
inline std::vector<std::string> words(const char* s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

inline std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Stored code-page rows, until a row starting with a blank.
inline std::vector<std::string> tcp00Rows() {
    std::vector<std::string> rows;
    // Rows are 97 bytes apart and copied whole. No count is checked, so the data must end with a
    // row that starts with a blank.
    for (const unsigned char* p = F5_TCP00contents; p[0] != ' '; p += 97) rows.emplace_back(p, p + 97);
    return rows;
}

struct Tcp01 {
    unsigned number;
    uint32_t cp;
};

inline std::vector<Tcp01> tcp01Records() {
    std::vector<Tcp01> out;
    // Five bytes a record, high byte first: a two-byte number, then a three-byte character. 04 4C
    // 00 20 AC gives 1100 and U+20AC; number 0 ends the list.
    for (const unsigned char* p = F5_TCP01contents;; p += 5) {
        unsigned n = (p[0] << 8) | p[1];
        if (n == 0) break;
        out.push_back({n, (uint32_t(p[2]) << 16) | (p[3] << 8) | p[4]});
    }
    return out;
}

struct Seg {
    std::string id;  // trimmed
    int kind;
    const void* content;
};

inline std::vector<Seg> directory() {
    std::vector<Seg> out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(F5_SEG); p[0] != ' '; p += 16) {
        const void* content;
        // The pointer stored at offset 8 is copied as eight bytes, which presumes 64-bit pointers.
        std::memcpy(&content, p + 8, 8);
        out.push_back({trim(std::string(p, p + 5)), p[5] & 3, content});
    }
    return out;
}

// The result points into dir, so it is valid only while that vector lives unchanged; an unknown id
// gives null.
inline const Seg* find(const std::vector<Seg>& dir, const std::string& id) {
    for (const Seg& s : dir)
        if (s.id == id) return &s;
    return nullptr;
}

struct BuildEntry {
    std::string id;
    int seq, level, omode, imode, high;
};

inline std::vector<BuildEntry> buildList(const void* content) {
    std::vector<BuildEntry> out;
    for (const unsigned char* p = static_cast<const unsigned char*>(content); p[0] != ' ' && p[0] != 0;
         p += 8) {
        // Low byte first: 7 bits of sequence, 3 of level, one bit for each mode and 4 high bits.
        // 0x0985 gives sequence 5, level 3, omode 0, imode 1, high 0.
        unsigned w = p[5] | (p[6] << 8);  // unaligned at offset 5
        out.push_back({trim(std::string(p, p + 5)), int(w & 127), int((w >> 7) & 7), int((w >> 10) & 1),
                       int((w >> 11) & 1), int(w >> 12)});
    }
    return out;
}

struct Rule {
    int number;
    std::string a1, a2;
};

inline Rule rule(const void* content) {
    const unsigned char* p = static_cast<const unsigned char*>(content);
    uint32_t h = p[0] | (p[1] << 8) | (p[2] << 16);
    size_t l1 = (h >> 7) & 31, l2 = (h >> 12) & 31;
    // Five bits can say 31, but each attribute has 20 bytes; without the cap the first would run
    // into the second at offset 23.
    if (l1 > 20) l1 = 20;
    if (l2 > 20) l2 = 20;
    return {int(h & 127), std::string(p + 3, p + 3 + l1), std::string(p + 23, p + 23 + l2)};
}

struct MapEntry {
    uint32_t cp;
    std::vector<uint8_t> code;
};

// Entries of a map in the order SPT1, SPT2, SPTS, SPTL, read byte by byte.
inline std::vector<MapEntry> mapEntries(const void* content) {
    const unsigned char* h = static_cast<const unsigned char*>(content);
    uint32_t n[4];
    const unsigned char* arr[4];
    // The header holds four counts in 16 bytes, then four array pointers in 32.
    std::memcpy(n, h, 16);
    std::memcpy(arr, h + 16, 32);
    std::vector<MapEntry> out;
    for (uint32_t i = 0; i < n[0]; ++i) {
        const unsigned char* e = arr[0] + 4 * i;
        out.push_back({uint32_t(e[0] | (e[1] << 8) | (e[2] << 16)), {e[3]}});
    }
    for (uint32_t i = 0; i < n[1]; ++i) {
        const unsigned char* e = arr[1] + 8 * i;
        out.push_back({uint32_t(e[0] | (e[1] << 8) | (e[2] << 16)), {e[3], e[4]}});
    }
    for (uint32_t i = 0; i < n[2]; ++i) {
        const unsigned char* e = arr[2] + 8 * i;
        // The code lies inside the eight-byte entry from offset 4, so only lengths up to 4 stay
        // within it.
        size_t len = e[3] & 31;
        out.push_back({uint32_t(e[0] | (e[1] << 8) | (e[2] << 16)), {e + 4, e + 4 + len}});
    }
    for (uint32_t i = 0; i < n[3]; ++i) {
        const unsigned char* e = arr[3] + 16 * i;
        const unsigned char* bytes;
        // Long codes lie outside the entry: byte 3 is their length and offset 8 holds a pointer to
        // them.
        std::memcpy(&bytes, e + 8, 8);
        out.push_back({uint32_t(e[0] | (e[1] << 8) | (e[2] << 16)), {bytes, bytes + e[3]}});
    }
    return out;
}

inline void mapCounts(const void* content, uint32_t n[4]) { std::memcpy(n, content, 16); }

}  // namespace f5raw
