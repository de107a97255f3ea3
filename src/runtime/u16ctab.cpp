/*
 * Classifies and case-maps single UTF-16 units without locale or mutable state. The alphanumeric,
 * alphabetic, case and print tests read one bit from a bitmap, and the graph and punctuation tests
 * are derived from those. Hex digits and control characters are plain range checks. Case mapping
 * handles ASCII by arithmetic and sends other values to two-level tables.
 */
#include "runtime/u16ctab.h"

#include <cstdint>

namespace {

#include "runtime/u16ctab_data.inc"

int bit(const uint32_t (&map)[2048], int u) {
    if (u < 0 || u > 0xFFFF) return 0;
    // 2048 words of 32 bits cover all 65536 units: U+0041 is bit 1 of word 2.
    return static_cast<int>(map[u >> 5] >> (u & 31) & 1);
}

int mapped(const uint8_t (&index)[256], const uint16_t (*blocks)[256], int u) {
    if (u < 0 || u > 0xFFFF) return u;
    const uint16_t to = blocks[index[u >> 8]][u & 0xFF];
    // A zero entry means the unit has no mapping and stands for itself.
    return to != 0 ? to : u;
}

}  // namespace

int isxdigitU16(int u) { return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F'); }

int isalnumU16(int u) { return bit(kAlnum, u); }
int isalphaU16(int u) { return bit(kAlpha, u); }
int islowerU16(int u) { return bit(kLower, u); }
int isupperU16(int u) { return bit(kUpper, u); }
int isprintU16(int u) { return bit(kPrint, u); }
int isgraphU16(int u) { return isprintU16(u) && u != 0x20; }
int ispunctU16(int u) { return isprintU16(u) && !isalnumU16(u) && u != 0x20; }

int iscntrlU16(int u) {
    if (u < 0) return 0;
    return u <= 0x1F || (u >= 0x7F && u <= 0x9F) || u == 0x070F || (u >= 0x180B && u <= 0x180E) ||
           (u >= 0x200C && u <= 0x200F) || (u >= 0x2028 && u <= 0x202E) || (u >= 0x206A && u <= 0x206F) ||
           u == 0xFEFF || (u >= 0xFFF9 && u <= 0xFFFB);
}

int tolowerU16(int u) {
    if (u >= 0 && u <= 127) return u >= 'A' && u <= 'Z' ? u + 32 : u;
    return mapped(kToLowerIndex, kToLowerBlocks, u);
}

int toupperU16(int u) {
    if (u >= 0 && u <= 127) return u >= 'a' && u <= 'z' ? u - 32 : u;
    return mapped(kToUpperIndex, kToUpperBlocks, u);
}
