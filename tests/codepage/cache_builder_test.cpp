// The table builder, checked through a walker written from the reader's steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_builder.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/cptest_block.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_walker.h"
#include "codepage/loader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cptest::Decoded;
using cptest::U16;

// Enters byte sequences, character outputs and conversion rules into a small area block and
// compares what comes back with hand-worked results. The fixture owns one block with an anchor T1
// for decoding and a T2 for encoding. A test fills them through the enter functions, then either
// walks them with cptest::decode and cptest::encode or reads raw entries. Return codes alone prove
// little, because a kept slot also returns 0, so the stored result is usually checked as well. The
// last error and the copy pass live outside the block, so tests clear the one and finish the other
// themselves.
class Builder : public ::testing::Test {
protected:
    // Appears literally as "cachesize&2000000" in the overflow messages NoRoomAndBrokenTrees
    // expects, so the two must change together.
    static constexpr int32_t kLength = 2000000;
    // Also called by hand after TearDown() when a test needs empty tables partway through. The
    // calls must stay paired, since gtest's own final TearDown() frees whichever block is current
    // then.
    void SetUp() override {
        b = cptest::newAreaBlock(kLength, 1800000);
        rscpsst__save_state_of_tabs();
        anchor = rscpc1__create_t1();
        t2 = rscpc2__create_t2();
        rscpce_clear_error();
    }
    void TearDown() override { cptest::freeAreaBlock(b); }
    // A T1 is named by its number, counted in units of kCcccT1Bytes from the start of the block.
    // t2, in contrast, is a byte offset and is added without scaling.
    uint32_t* t1(uint16_t n) const {
        return reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t{n} * kCcccT1Bytes);
    }
    uint16_t* t2p() const { return reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2); }
    // Returns the builder's code, 0 for success. An `at` of 0 stands for the anchor, which works
    // because 0 is what the builder returns when it has no table to give. Mode 1 lets a later
    // entry replace an earlier one, and the closing -1 means no ISO 2022 group.
    int in(const Bytes& s, uint32_t c, int mode = 1, uint16_t at = 0) {
        return rscpei6__enter_in_126code(t1(at ? at : anchor), u"TEST", c, 0, static_cast<int>(s.size()),
                                         s.data(), mode, -1);
    }
    // Each Decoded is kind, value and number of bytes taken. Kind 1 is a character, 3 a rule, and
    // -1 a byte that nothing matches, which is skipped alone with length 1.
    std::vector<Decoded> dec(const Bytes& s) const { return cptest::decode(b, anchor, s); }
    CCCC* b = nullptr;
    uint16_t anchor = 0;
    int32_t t2 = 0;
};

TEST_F(Builder, APrefixGivesTheSameTablesInEitherOrder) {
    ASSERT_EQ(in({0x81}, 0x100), 0);
    ASSERT_EQ(in({0x81, 0x40}, 0x200), 0);
    // The two-byte sequence has turned entry 0x81 into a link, so its value bits now hold the
    // number of the table for the second byte.
    const uint16_t first = static_cast<uint16_t>(t1(anchor)[0x81] & kT1ValueMask);
    // A T1 has 258 entries: one for each byte value, then 256 and 257. They are copied out because
    // TearDown() frees the block before the second order is built.
    std::vector<uint32_t> one(t1(first), t1(first) + 258);
    uint32_t anchor257 = t1(anchor)[257];

    TearDown();
    SetUp();
    ASSERT_EQ(in({0x81, 0x40}, 0x200), 0);
    ASSERT_EQ(in({0x81}, 0x100), 0);
    const uint16_t second = static_cast<uint16_t>(t1(anchor)[0x81] & kT1ValueMask);
    std::vector<uint32_t> two(t1(second), t1(second) + 258);
    // The range stops after index 256, so entry 257 is left out of the comparison.
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + 257, two.begin()));
    EXPECT_EQ(two[0x40], kT1Code | 0x200);
    EXPECT_EQ(two[0x41], t1Entry(kT1Code, 1, 0x100));
    EXPECT_EQ(anchor257, 0u);
    EXPECT_EQ(t1(anchor)[257], t1Entry(kT1Code, 1, 0x100));  // only in the second order
    // 0x81 0x40 is a full match. 0x81 0x41 runs into the backtrace in two[0x41], which yields
    // 0x100 and takes one byte, so 0x41 is then read again from the anchor, where nothing is
    // entered for it.
    EXPECT_EQ(dec({0x81, 0x40, 0x81, 0x41}),
              (std::vector<Decoded>{{1, 0x200, 2}, {1, 0x100, 1}, {-1, 0, 1}}));
    EXPECT_EQ(dec({0x81}), (std::vector<Decoded>{{1, 0x100, 1}}));  // the truncation entry
}

TEST_F(Builder, ALongerPrefixReplacesAShorterBacktraceNeverACharacter) {
    in({'A', 'B', 'X'}, 1);
    in({'A', 'C', 'Y'}, 2);
    in({'A'}, 3);
    // The walk follows A and B, then finds at Z the backtrace that entering A alone left two
    // levels down. It gives 3 for one byte, and B and Z are then tried from the anchor and fail.
    EXPECT_EQ(dec({'A', 'B', 'Z'}), (std::vector<Decoded>{{1, 3, 1}, {-1, 0, 1}, {-1, 0, 1}}));
    EXPECT_EQ(dec({'A', 'C', 'Q'}), (std::vector<Decoded>{{1, 3, 1}, {-1, 0, 1}, {-1, 0, 1}}));
    in({'A', 'B'}, 4);
    // AB is longer than A, so in the table below AB the backtraces of length 1 give way to ones of
    // length 2. The full characters ABX and ACY keep their entries, as the next two checks show.
    EXPECT_EQ(dec({'A', 'B', 'Z'}), (std::vector<Decoded>{{1, 4, 2}, {-1, 0, 1}}));
    EXPECT_EQ(dec({'A', 'B', 'X'}), (std::vector<Decoded>{{1, 1, 3}}));
    EXPECT_EQ(dec({'A', 'C', 'Y'}), (std::vector<Decoded>{{1, 2, 3}}));
}

TEST_F(Builder, OverwriteModes) {
    in({0x41}, 1, 0);
    in({0x41}, 2, 0);
    EXPECT_EQ(dec({0x41})[0].value, 1u);  // mode 0: the first wins
    in({0x41}, 3, 1);
    EXPECT_EQ(dec({0x41})[0].value, 3u);  // mode 1: the last wins
    const uint8_t seq[2] = {0x90, 0x91};
    // Rule 50 with attribute 3 for a sequence of 2 bytes, entered with overwrite mode 1. The next
    // to last argument, 0 here, matters only in NoRoomAndBrokenTrees, where 1 stores the rule at
    // the first free entry.
    ASSERT_EQ(rscpeir__enter_in_rule(t1(anchor), u"TEST", 0, 50, 3, 2, seq, 1, 0, -1), 0);
    EXPECT_EQ(dec({0x90, 0x91})[0].kind, 3);
    // Entry 0x90 is already a link, so code 7 can only be filled in below it as a backtrace, and a
    // backtrace does not displace a rule.
    in({0x90}, 7, 1);  // shorter than the rule: the rule stays
    uint16_t t = static_cast<uint16_t>(t1(anchor)[0x90] & kT1ValueMask);
    EXPECT_EQ(t1(t)[0x91] & kT1KindMask, kT1Rule);
    in({0x90, 0x91}, 8, 1);  // as long: replaced
    EXPECT_EQ(dec({0x90, 0x91}), (std::vector<Decoded>{{1, 8, 2}}));
}

TEST_F(Builder, OutputsAndOutputRules) {
    ASSERT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x41, 0xC1, 0, 0), 0);
    // The next to last argument decides what happens to a filled slot. With 0 the call succeeds
    // but 0xC1 stays, while 3 replaces it below, so only the encode tells the two apart.
    EXPECT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x41, 0xC2, 0, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x41).bytes, Bytes{0xC1});
    EXPECT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x41, 0xC3, 3, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x41).bytes, Bytes{0xC3});
    ASSERT_EQ(rscpeo4__enter_out_4code(t2p(), u"T", 0x3000, 3, 1, 2, 3, 0, 0, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x3000).bytes, (Bytes{1, 2, 3}));
    // The long-character area grows downward, so an allocation shows as a lower first_t7. The
    // value is read after the three-byte output so that just the four-byte one is measured.
    int32_t t7 = b->first_t7;
    ASSERT_EQ(rscpeo4__enter_out_4code(t2p(), u"T", 0x3001, 4, 1, 2, 3, 4, 0, 0), 0);
    EXPECT_EQ(b->first_t7, t7 - 4);  // four bytes live in the long-character area
    EXPECT_EQ(cptest::encode(b, t2, 0x3001).bytes, (Bytes{1, 2, 3, 4}));
    Bytes six{9, 8, 7, 6, 5, 4};
    // 0x110000 lies one past the last Unicode code point, yet the output table takes it.
    // RefusedArguments shows a character that is too large, 1300000.
    ASSERT_EQ(rscpeo6__enter_out_126code(t2p(), u"T", 0x110000, 6, six.data(), 0, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x110000).bytes, six);
    // A whole block of one rule with attribute 0 becomes a T2 rule.
    uint16_t t3before = b->noof_t3;
    // One T2 entry covers 128 characters, as c >> 7 selects it: 0x4E00 to 0x4E7F share entry 0x9C.
    // The last call of the loop completes the block and lets it compact.
    for (uint32_t c = 0x4E00; c < 0x4E80; ++c)
        ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, 68, 0, 0, 0), 0);
    EXPECT_EQ(b->noof_t3, t3before);  // taken, then given back
    EXPECT_NE(b->free_t3, 0);
    EXPECT_EQ(t2p()[0x4E00 >> 7], kT2Rule | 68);
    // The T2 rule already says the same thing, and with attribute 0 this counts as success.
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x4E05, 68, 0, 0, 0), 0);
    // With an attribute the block compacts too, and entering again conflicts.
    for (uint32_t c = 0x5000; c < 0x5080; ++c)
        ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, 68, 5, 0, 0), 0);
    // 512 reports a conflict, here even though rule and attribute equal what the compacted entry
    // holds.
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x5001, 68, 5, 0, 0), 512);
    // A block whose attribute does not fit the T2 entry's 6 bits stays a T3 block.
    for (uint32_t c = 0x7000; c < 0x7080; ++c)
        ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, 68, 64, 0, 0), 0);
    // 64 needs seven bits, so the attribute would be lost in a T2 entry. 63 is the largest that
    // fits, and the next block compacts with it.
    EXPECT_EQ(t2p()[0x7000 >> 7] & kT2T3, kT2T3);
    b->free_t3 = 0;
    for (uint32_t c = 0x7080; c < 0x7100; ++c)
        ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, 68, 63, 0, 0), 0);
    // The attribute sits above the seven bits of the rule number: 63 << 7 | 68 is 0x1FC4.
    EXPECT_EQ(t2p()[0x7080 >> 7], kT2Rule | 63 << 7 | 68);
    // Only a block of one rule and attribute throughout compacts: here the
    // second or the last character differs.
    for (uint32_t odd : {1u, 127u}) {
        // The differing character is 0x7101 in the first round and 0x71FF in the second. A
        // comparison that skipped the second slot or stopped one short of the end would compact
        // one of these blocks and lose rule 69. Each round needs its own block, because the first
        // one stays filled.
        const uint32_t base = odd == 1 ? 0x7100 : 0x7180;
        b->free_t3 = 0;
        for (uint32_t c = base; c < base + 0x80; ++c)
            ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, c - base == odd ? 69 : 68, 0, 0, 0), 0);
        EXPECT_EQ(t2p()[base >> 7] & kT2T3, kT2T3) << odd;
    }
    // Different rules in one block stay in the T3 block; a conflicting slot is 512.
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x6000, 50, 0, 0, 0), 0);
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x6000, 51, 0, 0, 0), 512);
}

// A small GB 18030 range enters its codes in mode 3 where its entry asks
// for 1: an output already there stays, of one byte as of two.
TEST_F(Builder, ASmallRangeKeepsTheOutputsAlreadyThere) {
    ASSERT_EQ(rscpeo4__enter_out_4code(t2p(), u"T", 0x452, 2, 0xA1, 0xA2, 0, 0, 0, 0), 0);
    ASSERT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x454, 0x41, 0, 0), 0);
    duvi_cp_row row{};
    // Three characters, U+0452 to U+0454, map to consecutive codes from 81 30 D3 30. The two ends
    // are already filled, so only U+0453 takes its code from the range, 81 30 D3 31.
    const U16 a1 = u"0452,0454,8130D330", a2 = u"81308130,FE39FE39";
    ASSERT_EQ(ApplyRule(68, 22, &row, u"GB181", t1(anchor), t2p(), 0, 1, 1, 0, 0, a1.data(), int(a1.size()),
                        a2.data(), int(a2.size())),
              0);
    EXPECT_EQ(cptest::encode(b, t2, 0x452).bytes, (Bytes{0xA1, 0xA2}));
    EXPECT_EQ(cptest::encode(b, t2, 0x453).bytes, (Bytes{0x81, 0x30, 0xD3, 0x31}));
    EXPECT_EQ(cptest::encode(b, t2, 0x454).bytes, Bytes{0x41});
    // The count covers the whole range, including the two characters whose earlier outputs were
    // kept.
    EXPECT_EQ(row.out[1].n_outputs, 3);
}

TEST_F(Builder, RefusedArguments) {
    // 127 bytes long, so that the refused length 127 still has that many bytes behind it.
    const uint8_t seq[127] = {};
    // One refused call with its return code and the first error entry it leaves. The same bad
    // length is reported differently by the two input functions: rc 1 with F22 for a code, rc 16
    // with F1A for a rule.
    struct Case {
        std::function<int()> call;
        int rc;
        const VUN_UTF16* id;
        const VUN_UTF16* text;
        const VUN_UTF16* par;
        int location;
    } cases[] = {
        {[&] { return rscpei6__enter_in_126code(t1(anchor), u"TCPSPTL", 1, 0, 1, seq, 0, 12); }, 1, u"CQ4",
         u"prefix ill.value [-1..11]", u"TCPSPTL&ISO-2022&group&12&&", 202},
        {[&] { return rscpei6__enter_in_126code(t1(anchor), u"TCPSPTL", 1, 0, 0, seq, 0, -1); }, 1, u"F22",
         u"field CPCODELEN ill.value [1..126]", u"TCPSPTL&0&CPCODELEN&", 204},
        {[&] { return rscpei6__enter_in_126code(t1(anchor), u"TCPSPTL", 1, 0, 127, seq, 0, -1); }, 1, u"F22",
         u"field CPCODELEN ill.value [1..126]", u"TCPSPTL&127&CPCODELEN&", 204},
        {[&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 1, 0, 127, seq, 0, 0, -1); }, 16, u"F1A",
         u"rscpeir__enter_in_rule(..p_codelen..)", u"127&", 206},
        {[&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 1, 0, 0, seq, 0, 0, -1); }, 16, u"F1A",
         u"rscpeir__enter_in_rule(..p_codelen..)", u"0&", 206},
        {[&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 1, 64, 1, seq, 0, 0, -1); }, 1, u"CQ4",
         u"rule attr does not fit into T1", u"64&&&&&", 207},
        {[&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 1, 0, 1, seq, 0, 0, 12); }, 1, u"CQ4",
         u"prefix ill.value [-1..11]", u"R&ISO-2022&group&12&&", 202},
        {[&] { return rscpeo4__enter_out_4code(t2p(), u"T", 0x41, 5, 1, 2, 3, 4, 1, 0); }, 1, u"F22",
         u"field CPCODELEN ill.value [1..4]", u"T&5&CPCODELEN&", 214},
        {[&] { return rscpeo4__enter_out_4code(t2p(), u"T", 0x41, 0, 1, 2, 3, 4, 1, 0); }, 1, u"F22",
         u"field CPCODELEN ill.value [1..4]", u"T&0&CPCODELEN&", 214},
        {[&] { return rscpeo6__enter_out_126code(t2p(), u"T", 0x42, 4, seq, 1, 0); }, 1, u"F22",
         u"field CPCODELEN ill.value [5..126]", u"T&4&CPCODELEN&", 216},
        {[&] { return rscpeo6__enter_out_126code(t2p(), u"T", 0x43, 127, seq, 1, 0); }, 1, u"F22",
         u"field CPCODELEN ill.value [5..126]", u"T&127&CPCODELEN&", 216},
        {[&] { return rscpeo1__enter_out_1code(t2p(), u"T", 1300000, 1, 1, 0); }, 16, u"F5K",
         u"character beyond the output table", u"U+13d620", 212},
    };
    // The capture runs until the attribute message from the loop and the byte dump from the
    // ignored length error have both been written. They are searched for together further down.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        // Without this, entries[0] could still describe the previous case.
        rscpce_clear_error();
        EXPECT_EQ(c.call(), c.rc) << &c - cases;
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        EXPECT_EQ(std::u16string(e.msg_id, 3), c.id);
        // Compares just as many characters as the expected text has, so anything after them in the
        // entry is not checked.
        EXPECT_EQ(std::u16string(e.text, std::char_traits<char16_t>::length(c.text)), c.text);
        EXPECT_EQ(std::u16string(e.par1, e.par1_len), c.par);
        EXPECT_EQ(e.source, u'C');
        EXPECT_EQ(e.location, c.location);
    }
    // A filled slot that is kept is not checked for its length.
    ASSERT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x45, 0x45, 0, 0), 0);
    rscpce_clear_error();
    // Lengths 9 here and 4 in the next call would be refused for an empty slot. The slot for 0x45
    // is filled and modes 0 and 2 keep it, so both calls return 0 and leave the error stack empty.
    EXPECT_EQ(rscpeo4__enter_out_4code(t2p(), u"T", 0x45, 9, 1, 2, 3, 4, 0, 0), 0);
    EXPECT_EQ(rscpeo6__enter_out_126code(t2p(), u"T", 0x45, 4, seq, 2, 0), 0);
    EXPECT_EQ(rscple_last_error()->depth, 0);
    // With this parameter set to 1, a bad length becomes a warning. Length 4 gave rc 1 at location
    // 216 in the table above, and now gives 128, an entry marked (W) at location 215 and a dump of
    // the bytes.
    cptest::Params p(std::map<cptest::U16, cptest::U16>{{u"duvi/ignore_error/tcp07_cpcodelen", u"1"}});
    const uint8_t four[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(rscpeo6__enter_out_126code(t2p(), u"T", 0x44, 4, four, 1, 0), 128);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rscpeir__enter_in_rule: attr  64  is too large to fit.\n"), std::string::npos) << err;
    // The character is printed in decimal: 0x44 is 68.
    EXPECT_NE(err.find("T=T C=00068 : len=004 bytes=a1 b2 c3 d4..\n"), std::string::npos) << err;
    const duvi_error_entry& w = rscple_last_error()->entries[0];
    EXPECT_EQ(w.code, 1);
    EXPECT_EQ(w.location, 215);
    EXPECT_EQ(std::u16string(w.text, 38), u"(W) field CPCODELEN ill.value [5..126]");
    EXPECT_EQ(std::u16string(w.par1, w.par1_len), u"T");
    EXPECT_EQ(std::u16string(w.par2, w.par2_len), u"duvi/ignore_error/tcp07_cpcodelen");
    EXPECT_EQ(cptest::encode(b, t2, 0x44).bytes, Bytes{}) << "nothing entered";
}

// A block without room for one more table, and trees a load cannot extend.
TEST_F(Builder, NoRoomAndBrokenTrees) {
    // One failing call with the state it must leave. An overflow of 1 means there was no room, 2
    // that the tree itself does not fit the request. Some functions report only through rc 32 and
    // the overflow mark, and for these id is null.
    struct Case {
        const char* what;
        std::function<int()> call;
        int rc;
        const VUN_UTF16* id;  // null: nothing on the error stack
        const VUN_UTF16* text;
        const VUN_UTF16* par;
        int32_t overflow;
        int location;
    };
    const uint8_t seq[3] = {0x90, 0x91, 0x92};
    const VUN_UTF16* tooSmall = u"VUNPARAM(rsts/ccc/cachesize) too small";
    const VUN_UTF16* byRule = u"CCC overflow by rscpeir__enter_in_rule";
    const Case cases[] = {
        {"code, walk",
         [&] {
             return in({0x81, 0x40}, 0x100);
         },
         32, u"F1A", tooSmall, u"cachesize&2000000&?&", 1, 205},
        {"code, group tree",
         [&] { return rscpei6__enter_in_126code(t1(anchor), u"G", 0x41, 0, 1, seq, 1, 3); }, 32, u"F1A",
         tooSmall, u"cachesize&2000000&?&", 1, 203},
        {"rule, group tree",
         [&] { return rscpeir__enter_in_rule(t1(anchor), u"G", 0, 50, 0, 1, seq, 1, 0, 3); }, 32, u"F1A",
         byRule, u"cachesize&?&?&", 1, 203},
        {"rule, new tables",
         [&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 0, 2, seq, 1, 0, -1); }, 32, u"F1A",
         tooSmall, u"cachesize&2000000&?&", 1, 210},
        {"rule, shared table in a copy pass",
         [&] {
             // Links 0x90 back to the anchor, so the rule has to pass through a table that the
             // copy pass treats as shared. It must be duplicated first, and there is no room for
             // that.
             t1(anchor)[0x90] = kT1NextTab | anchor;
             rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(b->end_t2 / kCcccT1Bytes));
             const int rc = rscpeir__enter_in_rule(t1(anchor), u"R", 1, 50, 0, 2, seq, 1, 0, -1);
             // The pass must end before the lambda returns, or the cases that follow would run
             // inside it. That is why the result is held in rc.
             rscpfct1__finish_copying_of_t1_tables();
             return rc;
         },
         32, u"F1A", tooSmall, u"cachesize&2000000&?&", 1, 208},
        {"rule, copied down",
         [&] {
             // A rule of length 3 already stands at the first byte. A different rule of length 2
             // needs a new table into which the old one is copied, and that table cannot be had.
             t1(anchor)[0x90] = t1Entry(kT1Rule, 3, 49);
             return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 0, 2, seq, 1, 0, -1);
         },
         32, u"F1A", byRule, u"cachesize&?&?&", 1, 209},
        {"rule onto a shortcut",
         [&] {
             // The one-byte rule ends exactly on the shortcut entry, which it may not replace. No
             // table is needed here, so this is reported as an inconsistency and not as missing
             // room.
             t1(anchor)[0x90] = kT1OneByte | 0x41;
             return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 0, 1, seq, 1, 0, -1);
         },
         32, u"CQ4", u"Inconsistencies in T1", u"", 2, 211},
        {"four bytes, no T3",
         [&] { return rscpeo4__enter_out_4code(t2p(), u"T", 0x3000, 2, 1, 2, 0, 0, 1, 0); }, 32, u"F5K",
         u"enter output char, but no T3", u"U+003000", 1, 213},
        {"one byte, no T3", [&] { return rscpeo1__enter_out_1code(t2p(), u"T", 0x3000, 1, 1, 0); }, 32,
         nullptr, nullptr, nullptr, 1, 0},
        {"long output, no T3", [&] { return rscpeo6__enter_out_126code(t2p(), u"T", 0x3000, 5, seq, 1, 0); },
         32, nullptr, nullptr, nullptr, 1, 0},
        {"output rule, no T3", [&] { return rscpeor__enter_out_rule(t2p(), u"T", 0x3000, 68, 0, 0, 0); }, 32,
         nullptr, nullptr, nullptr, 1, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // New T1 tables are taken from the gap between end_t1 and first_t2, which is left one byte
        // short of a table.
        b->first_t2 = b->end_t1 + kCcccT1Bytes - 1;  // no T1, no T3 pair
        // SetUp() saved the state before first_t2 was moved, so it is saved again with the narrow
        // gap in place.
        rscpsst__save_state_of_tabs();
        EXPECT_EQ(c.call(), c.rc) << c.what;
        EXPECT_EQ(b->overflow, c.overflow) << c.what;
        const duvi_error_info* r = rscple_last_error();
        if (!c.id) {
            EXPECT_EQ(r->depth, 0) << c.what;
            continue;
        }
        const duvi_error_entry& e = r->entries[0];
        EXPECT_EQ(std::u16string(e.msg_id, 3), c.id) << c.what;
        EXPECT_EQ(std::u16string(e.text, std::char_traits<char16_t>::length(c.text)), c.text) << c.what;
        EXPECT_EQ(std::u16string(e.par1, e.par1_len), c.par) << c.what;
        EXPECT_EQ(e.location, c.location) << c.what;
    }
    // A shortcut in the way of a longer rule is copied down with the length
    // taken so far, and the rule still finds its last entry filled.
    TearDown();
    SetUp();
    t1(anchor)[0x90] = kT1OneByte | 0x41;
    EXPECT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 0, 2, seq, 1, 0, -1), 32);
    ASSERT_EQ(t1(anchor)[0x90] & kT1KindMask, kT1NextTab);
    // One byte, 0x90, had been taken when the shortcut was met, so the copies carry length 1. One
    // of them fills [0x91], the very slot the rule needs, hence the 32 above.
    EXPECT_EQ(t1(static_cast<uint16_t>(t1(anchor)[0x90] & kT1ValueMask))[0x91], t1Entry(kT1OneByte, 1, 0x41));
    // A rule as long as its sequence replaces a longer one in place.
    TearDown();
    SetUp();
    t1(anchor)[0x90] = t1Entry(kT1Rule, 3, 49);
    ASSERT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 0, 1, seq, 1, 0, -1), 0);
    EXPECT_EQ(t1(anchor)[0x90], t1Entry(kT1Rule, 1, 50));
    // With room, a rule copies the other rule down: the old rule, its length
    // kept, behind every continuation of the first byte but the new one.
    TearDown();
    SetUp();
    t1(anchor)[0x90] = t1Entry(kT1Rule, 3, 49);
    ASSERT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 2, 2, seq, 1, 0, -1), 0);
    ASSERT_EQ(t1(anchor)[0x90] & kT1KindMask, kT1NextTab);
    const uint32_t* down = t1(static_cast<uint16_t>(t1(anchor)[0x90] & kT1ValueMask));
    // The value holds the attribute above the rule number, 2 << 13 | 50, and the length is that of
    // the new rule. The copies beside it keep length 3 and rule 49.
    EXPECT_EQ(down[0x91], t1Entry(kT1Rule, 2, 2u << 13 | 50));
    EXPECT_EQ(down[0x00], t1Entry(kT1Rule, 3, 49));
    EXPECT_EQ(down[256], t1Entry(kT1Rule, 3, 49));
    EXPECT_EQ(down[257], 0u);
    // The same rule again, or a code in its way: nothing changes.
    const std::vector<uint32_t> before(down, down + 258);
    EXPECT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 50, 2, 2, seq, 1, 0, -1), 0);
    in({0x92}, 0x92);
    const uint8_t code[2] = {0x92, 0x93};
    // Returns 0 although nothing is entered: the code at 0x92 ends the path before the second byte
    // is reached.
    EXPECT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 51, 0, 2, code, 1, 0, -1), 0);
    EXPECT_EQ(t1(anchor)[0x92], kT1Code | 0x92);
    // A sequence that only leads on to longer ones gets no rule.
    EXPECT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 52, 0, 1, seq, 1, 0, -1), 0);
    EXPECT_EQ(t1(anchor)[0x90] & kT1KindMask, kT1NextTab);
    EXPECT_EQ(std::vector<uint32_t>(down, down + 258), before);
    // Enter at the first free entry: the rule stands for the longer sequence.
    const uint8_t other[3] = {0xA0, 0xA1, 0xA2};
    ASSERT_EQ(rscpeir__enter_in_rule(t1(anchor), u"R", 0, 52, 0, 3, other, 0, 1, -1), 0);
    // A single anchor entry with length 3 is enough. No tables are built for 0xA1 and 0xA2.
    EXPECT_EQ(t1(anchor)[0xA0], t1Entry(kT1Rule, 3, 52));
}

// The backtrace fill counts what it fills: empty entries and shorter
// backtraces, never a complete character, a rule or entry 257.
TEST_F(Builder, BacktraceFillCounts) {
    ASSERT_EQ(in({0x81, 0x40}, 0x200), 0);
    uint32_t* e = t1(anchor) + 0x81;
    const uint32_t* t = t1(static_cast<uint16_t>(*e & kT1ValueMask));
    // Entries 0 to 256 are open to the fill, 257 in number, and 0x40 holds a complete character,
    // which leaves 256. Entry 257 is not touched.
    EXPECT_EQ(fillCharInAllEmptySlots(e, kT1Code | 0x100, 1, 0), 256);
    EXPECT_EQ(t[0x41], t1Entry(kT1Code, 1, 0x100));
    EXPECT_EQ(t[256], t1Entry(kT1Code, 1, 0x100));
    EXPECT_EQ(t[257], 0u);
    EXPECT_EQ(fillCharInAllEmptySlots(e, kT1Code | 0x101, 1, 0), 0);  // as long: the first stays
    EXPECT_EQ(t[0x41], t1Entry(kT1Code, 1, 0x100));
    // Length 2 beats the length 1 filled before, so the same 256 entries are replaced and counted
    // again.
    EXPECT_EQ(fillCharInAllEmptySlots(e, kT1Code | 0x102, 2, 0), 256);
    EXPECT_EQ(t[0x41], t1Entry(kT1Code, 2, 0x102));
    EXPECT_EQ(t[0x40], kT1Code | 0x200u);
    uint32_t rule = t1Entry(kT1Rule, 1, 5);
    // The length makes no difference to a rule: even a backtrace of 3 against a rule of length 1
    // changes nothing and counts 0.
    EXPECT_EQ(fillBacktraceCharIntoSlot(&rule, kT1Code | 1, 3, 0), 0);
    EXPECT_EQ(rule, t1Entry(kT1Rule, 1, 5));
    uint32_t empty = 0;
    EXPECT_EQ(fillBacktraceCharIntoSlot(&empty, kT1Code | 1, 3, 0), 1);
    EXPECT_EQ(empty, t1Entry(kT1Code, 3, 1));
}

TEST_F(Builder, TablesThatCannotBeFollowed) {
    // A T2 rule is not followed into a T3 block.
    t2p()[0x4E00 >> 7] = kT2Rule | 68;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rscpn3__next_t3(t2p() + (0x4E00 >> 7), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rscpn3__next_t3 navigating onto T2-rule 68\n");
    // A T2 entry of neither kind conflicts with an output rule.
    t2p()[0x5000 >> 7] = 0x2001;
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x5000, 68, 0, 0, 0), 512);
    // Any copy mode but 0 and 1 only reads the entry.
    uint32_t entry = kT1Code | 0x12345;
    // The result is the low 16 bits of the entry, so 0x12345 comes back as 0x2345.
    EXPECT_EQ(rscpn1__next_t1(&entry, 2, 0), 0x2345);
    EXPECT_EQ(entry, kT1Code | 0x12345u);
    // In a copy pass, a table that is not yet copied is not repointed.
    in({0x81, 0x40}, 0x100);
    const uint32_t shared = t1(anchor)[0x81];
    rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(b->first_t2 / kCcccT1Bytes));
    testing::internal::CaptureStderr();
    // The anchor was never registered with rscpct1__copied_t1_table, so it counts as a source
    // table. The table below it is still duplicated and its number returned, but the link in the
    // anchor is left alone and the message is written instead.
    const uint16_t copy = rscpn1__next_t1(t1(anchor) + 0x81, 1, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    rscpfct1__finish_copying_of_t1_tables();
    EXPECT_EQ(err, "*** Problem: rscpn1__next_t1 modifies T1 " + std::to_string(anchor) + "\n");
    ASSERT_NE(copy, 0);
    EXPECT_EQ(t1(anchor)[0x81], shared);
    EXPECT_EQ(0, memcmp(t1(copy), t1(static_cast<uint16_t>(shared & kT1ValueMask)), kCcccT1Bytes));
}

TEST_F(Builder, ACopyPassDuplicatesOnlyTheChangingPath) {
    in({0x81, 0x40}, 0x100);
    in({0x82, 0x40}, 0x200);
    in({0x41}, 0x41);
    // A snapshot of the source tables. Tables made later lie beyond this end_t1, so the memcmp
    // below covers exactly the tables that existed before the pass.
    std::vector<uint8_t> before(duvi_bytes(b) + b->first_t1, duvi_bytes(b) + b->end_t1);
    rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(b->first_t2 / kCcccT1Bytes));
    uint16_t copy = rscpd1__duplicate_t1(anchor);
    // The order matters: start the pass, duplicate the root, register the duplicate, and only then
    // enter. An unregistered root would not have its links repointed, as
    // TablesThatCannotBeFollowed shows.
    rscpct1__copied_t1_table(copy);
    // Taken after the root was duplicated, so the expected increase of one stands for the table
    // under 0x81 alone.
    uint16_t t1Before = b->noof_t1;
    const uint8_t seq[2] = {0x81, 0x41};
    // The 1 after the character selects copying, where in() passes 0. Shared tables on the path
    // are then duplicated before they are changed.
    ASSERT_EQ(rscpei6__enter_in_126code(t1(copy), u"COPY", 0x300, 1, 2, seq, 1, -1), 0);
    rscpfct1__finish_copying_of_t1_tables();
    EXPECT_EQ(b->noof_t1, t1Before + 1);  // only the table under 0x81
    EXPECT_EQ(0, memcmp(before.data(), duvi_bytes(b) + b->first_t1, before.size()))
        << "source tables unchanged";
    EXPECT_EQ(cptest::decode(b, copy, {0x81, 0x41, 0x82, 0x40}),
              (std::vector<Decoded>{{1, 0x300, 2}, {1, 0x200, 2}}));
    // In the source tables 0x81 0x41 is still unmapped, so 0x81 is skipped and 0x41 decodes by
    // itself.
    EXPECT_EQ(dec({0x81, 0x41}), (std::vector<Decoded>{{-1, 0, 1}, {1, 0x41, 1}}));
    EXPECT_EQ(t1(copy)[0x82], t1(anchor)[0x82]);  // shared
}

TEST_F(Builder, Iso2022Groups) {
    in({0x41}, 0x41);
    // Puts a level of group prefixes in front of the tree. The anchor keeps its number and becomes
    // the prefix table, while its former entries are now found in the returned table, linked from
    // entry 0.
    uint16_t group0 = rscpp1__prepend_t1(anchor);
    ASSERT_NE(group0, 0);
    EXPECT_EQ(t1(anchor)[0], kT1NextTab | group0);
    EXPECT_EQ(t1(group0)[0x41], kT1Code | 0x41);
    const uint8_t jis[2] = {0x30, 0x21};
    // The last argument is the group, so the sequence goes into the tree linked from entry 1 of
    // the anchor. The decode below therefore has to start at that group's table and not at the
    // anchor.
    ASSERT_EQ(rscpei6__enter_in_126code(t1(anchor), u"SJ1", 0x4E9C, 0, 2, jis, 1, 1), 0);
    uint16_t group1 = static_cast<uint16_t>(t1(anchor)[1] & kT1ValueMask);
    EXPECT_EQ(cptest::decode(b, group1, {0x30, 0x21}), (std::vector<Decoded>{{1, 0x4E9C, 2}}));
}

// Random mapping sets entered in random orders decode like a longest match.
TEST_F(Builder, RandomMappingsDecodeAsTheLongestMatch) {
    // The fixed seed makes a failure repeatable with the same standard library. std::shuffle may
    // order differently in another one.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        TearDown();
        SetUp();
        std::map<Bytes, uint32_t> maps;
        for (int i = 0; i < 40; ++i) {
            // Sequences of 1 to 3 letters out of four give just 84 possibilities, so 40 draws
            // produce many shared prefixes. A sequence drawn twice keeps its last value in the map
            // and is entered once.
            Bytes s(1 + rng() % 3);
            for (auto& x : s) x = static_cast<uint8_t>('a' + rng() % 4);
            maps[s] = 0x1000 + static_cast<uint32_t>(i);
        }
        std::vector<std::pair<Bytes, uint32_t>> order(maps.begin(), maps.end());
        // The map iterates in sorted order, which puts a prefix before its extensions. Shuffling
        // also brings the reverse order, where a short code has to be filled in behind longer
        // ones.
        std::shuffle(order.begin(), order.end(), rng);
        for (auto& [s, c] : order) ASSERT_EQ(in(s, c), 0);
        for (int t = 0; t < 50; ++t) {
            Bytes input(1 + rng() % 8);
            // One letter more than the mappings use: 'e' never matches, so walks also break off in
            // the middle of a sequence.
            for (auto& x : input) x = static_cast<uint8_t>('a' + rng() % 5);
            std::vector<Decoded> want;
            for (size_t pos = 0; pos < input.size();) {
                int best = 0;
                uint32_t c = 0;
                // The search goes on after a length that is not found, since "abc" may be mapped
                // when "ab" is not. The last hit is the longest, and with none a single byte is
                // skipped.
                for (int len = 1; len <= 3 && pos + len <= input.size(); ++len) {
                    auto it = maps.find(Bytes(input.begin() + pos, input.begin() + pos + len));
                    if (it != maps.end()) best = len, c = it->second;
                }
                want.push_back(best ? Decoded{1, c, best} : Decoded{-1, 0, 1});
                pos += best ? best : 1;
            }
            ASSERT_EQ(dec(input), want) << round << " " << t;
        }
    }
}

}  // namespace
