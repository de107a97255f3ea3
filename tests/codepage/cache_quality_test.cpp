// The quality check over a sound block and over damaged copies of it.
#include <functional>
#include <vector>

#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;
using cptest::U16;

// Damages copies of a freshly initialised block, mostly one field or byte per case, and compares
// the error count, the warning count and the start of the first line with what that damage should
// give. check runs the block check with collect behind both writers, so Lines keeps errors and
// warnings apart. The block is handed to check explicitly, which lets the live block stay as it
// was while the copies are spoiled. The last test goes through rscpqc_quality_check instead, in a
// process that has no block.
struct Lines {
    std::vector<U16> errors, warnings;
};

// ud must point to a std::vector<U16>, since it is dereferenced for each line. The text is taken
// by its length n and copied, so it needs no terminator and may change after the call.
void collect(const VUN_UTF16* t, int n, void* ud) {
    static_cast<std::vector<U16>*>(ud)->emplace_back(t, static_cast<size_t>(n));
}

Lines check(const CCCC* b, int* errors, int* warnings) {
    Lines l;
    *errors = *warnings = 0;
    // The same function serves as both writers; only the user pointer decides which list a line
    // lands in.
    duvi_quality_check_block(b, errors, warnings, collect, &l.errors, collect, &l.warnings);
    return l;
}

TEST_F(CacheTest, QualityCheckOfCorruptedHeaders) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* live = rscpmpGet();
    // Starting from -1 shows that the zeros expected below were written by the call.
    int e = -1, w = -1;
    EXPECT_EQ(rscpqc_quality_check(collect, nullptr, collect, nullptr, 3, &e, &w), 0);
    // A fresh block passes but for its empty reason (it was never invalidated).
    EXPECT_EQ(e, 0);
    EXPECT_EQ(w, 0);
    // The copy covers all length bytes, not just the header, because some cases set a byte in the
    // free areas behind end_t1 and end_t2.
    std::vector<unsigned char> good(duvi_bytes(live), duvi_bytes(live) + live->length);
    // The counts are exact, while first is only a prefix of the first error, or of the first
    // warning when errors is 0. Offsets are often rounded up to a whole table so that the range is
    // wrong but the alignment is not: with a length of 150000, (150000 / 1032 + 1) * 1032 gives
    // 146 * 1032 = 150672, the next multiple above the length.
    struct Case {
        std::function<void(CCCC*)> spoil;
        int errors, warnings;
        U16 first;
    } cases[] = {
        {[](CCCC* b) { b->layout_version = 7; }, 1, 0, u"CCC version is bad: 7 = 0x7"},
        {[](CCCC* b) { b->layout_version = -1; }, 1, 0, u"CCC version is bad: 4294967295 = 0xFFFFFFFF"},
        {[](CCCC* b) { b->first_t1 = (b->length / 1032 + 1) * 1032; }, 2, 0, u"CCC: first_t1 > length: "},
        {[](CCCC* b) { b->first_t1 = b->end_t1 + 1032; }, 1, 0, u"CCC: first_t1 > end_t1: "},
        {[](CCCC* b) { b->end_t1 += 4; }, 1, 0, u"CCC: end_t1 not alligned for T1: "},
        {[](CCCC* b) { b->end_t1 = (b->length / 1032 + 1) * 1032; }, 1, 0, u"CCC: end_t1 > length: "},
        {[](CCCC* b) { b->first_t2 = b->length + 1024; }, 2, 0, u"CCC: first_t2 > length: "},
        {[](CCCC* b) { b->end_t7 = b->first_t7 - 8; }, 1, 0, u"CCC: first_t7 > end_t7: "},
        {[](CCCC* b) { b->layout_version = kCcccHalfCooked; }, 0, 1,
         u"CCC version is in half cooked state: 11509142"},
        {[](CCCC* b) { b->createdate[15] = u'1'; }, 1, 0, u"CCC createdate damaged: "},
        {[](CCCC* b) { b->reorg_reason[0] = u' '; }, 0, 1, u"CCC reorg_reason empty? \""},
        {[](CCCC* b) { b->reorg_reason[0] = 7; }, 1, 0, u"CCC reorg_reason damaged: \""},
        {[](CCCC* b) { b->length = 150000; }, 5, 2, u"CCC length too small: 150000"},
        {[](CCCC* b) { duvi_bytes(b)[b->end_t1 + 5] = 1; }, 1, 0, u"CCC: free area 1 only"},
        {[](CCCC* b) { duvi_bytes(b)[b->end_t2 + 5] = 1; }, 1, 0, u"CCC: free area 2 only"},
        {[](CCCC* b) { b->first_t7 = b->length + 8; }, 2, 0, u"CCC: first_t7 > length:"},
        {[](CCCC* b) { b->end_t1 = (b->first_t2 / 1032 + 1) * 1032; }, 1, 0,
         u"CCC: free area 1 only 0 nulls in"},
        {[](CCCC* b) { b->frag_t3 = 2 * (b->end_t1 / 1032); }, 0, 1, u"CCC: frag_t3 not in T1 area:"},
        {[](CCCC* b) { b->verbose = -1; }, 0, 1, u"CCC: verbose strange value:        -1 (0xFFFFFFFF)"},
        {[](CCCC* b) { b->layout_version = kCcccThreeQuarterCooked; }, 0, 1,
         u"CCC version is in three-quarter cooked state: 21509142"},
        {[](CCCC* b) { b->lastreorgdate[0] = u'3'; }, 1, 0, u"CCC lastreorgdate damaged: 3"},
        {[](CCCC* b) { b->reorg_version = 0; }, 0, 1, u"CCC reorg_version too small: 0"},
        {[](CCCC* b) { b->reorg_done = 0; }, 0, 1, u"CCC reorg_done: FALSE: Still waiting for re-org."},
        {[](CCCC* b) { b->overflow = 1; }, 0, 1, u"CCC overflow not 'no': Still waiting for re-org."},
        {[](CCCC* b) { b->length = 16777217; }, 1, 0, u"CCC length too large: 16777217"},
        {[](CCCC* b) { b->cache07 = b->length / 2 + 1; }, 0, 1, u"CCC cache07 too large: "},
        {[](CCCC* b) { b->first_t1 = 8; }, 1, 0, u"CCC: first_t1 not alligned for T1:         8 (0x8)"},
        {[](CCCC* b) { b->first_t2 = b->end_t2 + 1024; }, 1, 0, u"CCC: first_t2 > end_t2:"},
        {[](CCCC* b) { b->end_t2 = b->first_t7 + 8; }, 2, 0, u"CCC: end_t2 > length:"},
        {[](CCCC* b) { b->end_t7 = b->length + 8; }, 1, 0, u"CCC: end_t7 > length:"},
        {[](CCCC* b) { b->free_t3 = 2 * (b->end_t1 / 1032); }, 0, 1, u"CCC: free_t3 not in T1 area:"},
        {[](CCCC* b) { b->noof_t1 = static_cast<uint16_t>(b->length / 1032 + 1); }, 1, 0,
         u"CCC: noof_t1 too large: "},
        {[](CCCC* b) { b->noof_t2 = static_cast<uint16_t>(b->length / 1024 + 1); }, 1, 0,
         u"CCC: noof_t2 too large: "},
        {[](CCCC* b) { b->noof_t3 = static_cast<uint16_t>(b->length / 516 + 1); }, 1, 0,
         u"CCC: noof_t3 too large: "},
        {[](CCCC* b) { b->mbc_copy = 4; }, 0, 1, u"CCC: mbc_copy strange value:         4 (0x4)"},
        {[](CCCC* b) { b->err_trace = 3; }, 0, 1, u"CCC: err_trace strange value:         3 (0x3)"},
        {[](CCCC* b) { b->TCPDB_count = 31; }, 0, 1, u"CCC: TCPDB_count strange value:        31 (0x1F)"},
        {[](CCCC* b) { b->db_cp_count = 31; }, 0, 1, u"CCC: db_cp_count strange value:        31 (0x1F)"},
        {[](CCCC* b) { b->mb_cp_count = 31; }, 0, 1, u"CCC: mb_cp_count strange value:        31 (0x1F)"},
        {[](CCCC* b) { b->loaded_f1_count = 71; }, 0, 1,
         u"CCC: loaded_f1_count strange value:        71 (0x47)"},
    };
    for (const Case& c : cases) {
        // Each case starts from the good bytes again, so damage never adds up across cases. b
        // points into copy and is valid only within this pass.
        std::vector<unsigned char> copy = good;
        CCCC* b = reinterpret_cast<CCCC*>(copy.data());
        c.spoil(b);
        Lines l = check(b, &e, &w);
        EXPECT_EQ(e, c.errors) << std::string(c.first.begin(), c.first.end());
        EXPECT_EQ(w, c.warnings) << std::string(c.first.begin(), c.first.end());
        // Errors take precedence when a case has both: the length of 150000 expects five errors
        // and two warnings, and its text is looked for among the errors.
        const std::vector<U16>& first = c.errors ? l.errors : l.warnings;
        ASSERT_FALSE(first.empty());
        // Only the prefix is compared, because many lines go on with numbers that depend on the
        // size of the block.
        EXPECT_EQ(first[0].substr(0, c.first.size()), c.first);
        for (const U16& line : l.errors) EXPECT_LE(line.size(), 99u);
    }
    // The damaged reason shows its first four bytes in storage order.
    std::vector<unsigned char> copy = good;
    // The units 7 and u'A' (0x0041) lie in memory as 07 00 41 00 on a little-endian machine, hence
    // the digits 07004100 below. The expected tail is 17 units long, which is the number cut from
    // the end of the line.
    CCCC* b = reinterpret_cast<CCCC*>(copy.data());
    b->reorg_reason[0] = 7;
    b->reorg_reason[1] = u'A';
    Lines l = check(b, &e, &w);
    ASSERT_EQ(l.errors.size(), 1u);
    EXPECT_EQ(l.errors[0].substr(l.errors[0].size() - 17), u"\" (0x07004100...)");
}

// This uses no fixture and starts no cache, so it depends on no earlier test in the process having
// left a block behind; the first assertion checks that.
TEST(QualityCheck, NoBlockAborts) {
    ASSERT_EQ(rscpmpGet(), nullptr);
    std::vector<U16> errors;
    int e = -1, w = -1;
    // Both writers share one list, so its size counts lines of either kind. Two lines arrive but
    // only one error is counted, so the counters cannot be derived from the number of lines.
    EXPECT_EQ(rscpqc_quality_check(collect, &errors, collect, &errors, 3, &e, &w), 1);
    EXPECT_EQ(e, 1);
    EXPECT_EQ(w, 0);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], u"rscpqc_quality_check aborted.");
}

}  // namespace
