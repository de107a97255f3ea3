// Internal character numbers and their code points, through the cache's
// TCP01 map (3 bytes per number, big-endian).
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "runtime/u16printf.h"

namespace {

// Pins the current block for the life of a lookup: a reorganisation may
// retire it meanwhile.
struct PinnedMap {
    // Null when no block can be pinned; each lookup tests this before it uses the accessors below.
    CCCC* block = duvi_pin_block();
    ~PinnedMap() {
        if (block) duvi_unpin_block(block);
    }
    const unsigned char* records() const { return duvi_bytes(block) + block->tcp01_offset; }
    // The highest valid number, itself included: range checks use > and the searches run to <=.
    uint16_t max() const { return block->tcp01_mappings; }
    // Does no range check, so k must already be at most max(). Bytes 01 F6 00 give 0x01F600.
    uint32_t record(unsigned k) const {
        const unsigned char* p = records() + 3 * k;
        return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    }
};

// The one number whose zero record is a real mapping; elsewhere zero means unmapped.
constexpr uint16_t kNumberOfU0000 = 2404;

int noCache(int location) {
    return duvi_conv_error(RSCPENOCONV, -1, location, __LINE__, u"CCC not proper initialized", u"F34");
}

int rangeError(const VUN_UTF16* text, uint16_t k, uint16_t max) {
    VUN_UTF16 par[100];
    int n = snprintfU16(par, 100, u"VUNchar %ld > %ld (TCP01mapMax)", long{k}, long{max});
    return duvi_conv_error(RSCPENOCONV, -1, 82, __LINE__, text, u"F40", par, n);
}

}  // namespace

// A result of 0 is ambiguous: no block, a number out of range (also reported) or a zero record.
uint32_t VUN_to_U4(uint16_t k) {
    PinnedMap m;
    if (!m.block) return 0;
    if (k > m.max()) {
        rangeError(u"character number out of range", k, m.max());
        return 0;
    }
    return m.record(k);
}

// Linear search, so the lowest number wins among duplicates; a miss gives 0 without a report.
uint16_t U4_to_VUN(uint32_t u) {
    PinnedMap m;
    if (!m.block) return 0;
    // k is wider than uint16_t, so the loop still ends when max() is 65535.
    for (unsigned k = 0; k <= m.max(); ++k)
        if (m.record(k) == u) return static_cast<uint16_t>(k);
    return 0;
}

// Writes *u only on success.
int duviIdToU4FromVun(uint32_t* u, uint16_t k) {
    PinnedMap m;
    if (!m.block) return noCache(82);
    if (k > m.max()) return rangeError(u"character number ot of range", k, m.max());
    const uint32_t v = m.record(k);
    if (v == 0 && k != kNumberOfU0000) {
        VUN_UTF16 par[100];
        int n = snprintfU16(par, 100, u"VUNchar %05ld without Unicode mapping", long{k});
        return duvi_conv_error(RSCPENOCONV, -1, 177, __LINE__, u"character number ot of range", u"F40", par,
                               n);
    }
    *u = v;
    return 0;
}

int duviIdToVunFromU4(uint16_t* k, uint32_t u) {
    // Answered before the search, which would stop at the first unmapped record, as those hold
    // zero too.
    if (u == 0) {
        *k = kNumberOfU0000;
        return 0;
    }
    PinnedMap m;
    if (!m.block) return noCache(82);
    // Records hold 24 bits, so the top byte of u takes no part in the comparison.
    const uint32_t low = u & 0xFFFFFF;
    for (unsigned i = 0; i <= m.max(); ++i)
        if (m.record(i) == low) {
            *k = static_cast<uint16_t>(i);
            return 0;
        }
    VUN_UTF16 par[100];
    int n =
        snprintfU16(par, 100, u"charid %06lx has no aequivalent VUN-charno", static_cast<unsigned long>(u));
    return duvi_conv_error(RSCPENOCONV, -1, 82, __LINE__, u"charid without matching VUN-charno", u"F40", par,
                           n);
}
