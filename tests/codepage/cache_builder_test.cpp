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

class Builder : public ::testing::Test {
protected:
    static constexpr int32_t kLength = 2000000;
    void SetUp() override {
        b = cptest::newAreaBlock(kLength, 1800000);
        rscpsst__save_state_of_tabs();
        anchor = rscpc1__create_t1();
        t2 = rscpc2__create_t2();
        rscpce_clear_error();
    }
    void TearDown() override { cptest::freeAreaBlock(b); }
    uint32_t* t1(uint16_t n) const {
        return reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t{n} * kCcccT1Bytes);
    }
    uint16_t* t2p() const { return reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2); }
    int in(const Bytes& s, uint32_t c, int mode = 1, uint16_t at = 0) {
        return rscpei6__enter_in_126code(t1(at ? at : anchor), u"TEST", c, 0, static_cast<int>(s.size()),
                                         s.data(), mode, -1);
    }
    std::vector<Decoded> dec(const Bytes& s) const { return cptest::decode(b, anchor, s); }
    CCCC* b = nullptr;
    uint16_t anchor = 0;
    int32_t t2 = 0;
};

TEST_F(Builder, APrefixGivesTheSameTablesInEitherOrder) {
    ASSERT_EQ(in({0x81}, 0x100), 0);
    ASSERT_EQ(in({0x81, 0x40}, 0x200), 0);
    const uint16_t first = static_cast<uint16_t>(t1(anchor)[0x81] & kT1ValueMask);
    std::vector<uint32_t> one(t1(first), t1(first) + 258);
    uint32_t anchor257 = t1(anchor)[257];

    TearDown();
    SetUp();
    ASSERT_EQ(in({0x81, 0x40}, 0x200), 0);
    ASSERT_EQ(in({0x81}, 0x100), 0);
    const uint16_t second = static_cast<uint16_t>(t1(anchor)[0x81] & kT1ValueMask);
    std::vector<uint32_t> two(t1(second), t1(second) + 258);
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + 257, two.begin()));
    EXPECT_EQ(two[0x40], kT1Code | 0x200);
    EXPECT_EQ(two[0x41], t1Entry(kT1Code, 1, 0x100));
    EXPECT_EQ(anchor257, 0u);
    EXPECT_EQ(t1(anchor)[257], t1Entry(kT1Code, 1, 0x100));  // only in the second order
    EXPECT_EQ(dec({0x81, 0x40, 0x81, 0x41}),
              (std::vector<Decoded>{{1, 0x200, 2}, {1, 0x100, 1}, {-1, 0, 1}}));
    EXPECT_EQ(dec({0x81}), (std::vector<Decoded>{{1, 0x100, 1}}));  // the truncation entry
}

TEST_F(Builder, ALongerPrefixReplacesAShorterBacktraceNeverACharacter) {
    in({'A', 'B', 'X'}, 1);
    in({'A', 'C', 'Y'}, 2);
    in({'A'}, 3);
    EXPECT_EQ(dec({'A', 'B', 'Z'}), (std::vector<Decoded>{{1, 3, 1}, {-1, 0, 1}, {-1, 0, 1}}));
    EXPECT_EQ(dec({'A', 'C', 'Q'}), (std::vector<Decoded>{{1, 3, 1}, {-1, 0, 1}, {-1, 0, 1}}));
    in({'A', 'B'}, 4);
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
    ASSERT_EQ(rscpeir__enter_in_rule(t1(anchor), u"TEST", 0, 50, 3, 2, seq, 1, 0, -1), 0);
    EXPECT_EQ(dec({0x90, 0x91})[0].kind, 3);
    in({0x90}, 7, 1);  // shorter than the rule: the rule stays
    uint16_t t = static_cast<uint16_t>(t1(anchor)[0x90] & kT1ValueMask);
    EXPECT_EQ(t1(t)[0x91] & kT1KindMask, kT1Rule);
    in({0x90, 0x91}, 8, 1);  // as long: replaced
    EXPECT_EQ(dec({0x90, 0x91}), (std::vector<Decoded>{{1, 8, 2}}));
}

TEST_F(Builder, OutputsAndOutputRules) {
    ASSERT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x41, 0xC1, 0, 0), 0);
    EXPECT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x41, 0xC2, 0, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x41).bytes, Bytes{0xC1});
    EXPECT_EQ(rscpeo1__enter_out_1code(t2p(), u"T", 0x41, 0xC3, 3, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x41).bytes, Bytes{0xC3});
    ASSERT_EQ(rscpeo4__enter_out_4code(t2p(), u"T", 0x3000, 3, 1, 2, 3, 0, 0, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x3000).bytes, (Bytes{1, 2, 3}));
    int32_t t7 = b->first_t7;
    ASSERT_EQ(rscpeo4__enter_out_4code(t2p(), u"T", 0x3001, 4, 1, 2, 3, 4, 0, 0), 0);
    EXPECT_EQ(b->first_t7, t7 - 4);  // four bytes live in the long-character area
    EXPECT_EQ(cptest::encode(b, t2, 0x3001).bytes, (Bytes{1, 2, 3, 4}));
    Bytes six{9, 8, 7, 6, 5, 4};
    ASSERT_EQ(rscpeo6__enter_out_126code(t2p(), u"T", 0x110000, 6, six.data(), 0, 0), 0);
    EXPECT_EQ(cptest::encode(b, t2, 0x110000).bytes, six);
    // A whole block of one rule with attribute 0 becomes a T2 rule.
    uint16_t t3before = b->noof_t3;
    for (uint32_t c = 0x4E00; c < 0x4E80; ++c)
        ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, 68, 0, 0, 0), 0);
    EXPECT_EQ(b->noof_t3, t3before);  // taken, then given back
    EXPECT_NE(b->free_t3, 0);
    EXPECT_EQ(t2p()[0x4E00 >> 7], kT2Rule | 68);
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x4E05, 68, 0, 0, 0), 0);
    // With an attribute the block compacts too, and entering again conflicts.
    for (uint32_t c = 0x5000; c < 0x5080; ++c)
        ASSERT_EQ(rscpeor__enter_out_rule(t2p(), u"T", c, 68, 5, 0, 0), 0);
    EXPECT_EQ(rscpeor__enter_out_rule(t2p(), u"T", 0x5001, 68, 5, 0, 0), 512);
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
    const U16 a1 = u"0452,0454,8130D330", a2 = u"81308130,FE39FE39";
    ASSERT_EQ(ApplyRule(68, 22, &row, u"GB181", t1(anchor), t2p(), 0, 1, 1, 0, 0, a1.data(), int(a1.size()),
                        a2.data(), int(a2.size())),
              0);
    EXPECT_EQ(cptest::encode(b, t2, 0x452).bytes, (Bytes{0xA1, 0xA2}));
    EXPECT_EQ(cptest::encode(b, t2, 0x453).bytes, (Bytes{0x81, 0x30, 0xD3, 0x31}));
    EXPECT_EQ(cptest::encode(b, t2, 0x454).bytes, Bytes{0x41});
    EXPECT_EQ(row.out[1].n_outputs, 3);
}

TEST_F(Builder, RefusedArguments) {
    const uint8_t seq[127] = {};
    struct Case {
        std::function<int()> call;
        int rc;
        const VUN_UTF16* id;
    } cases[] = {
        {[&] { return rscpei6__enter_in_126code(t1(anchor), u"TCPSPTL", 1, 0, 1, seq, 0, 12); }, 1, u"CQ4"},
        {[&] { return rscpei6__enter_in_126code(t1(anchor), u"TCPSPTL", 1, 0, 0, seq, 0, -1); }, 1, u"F22"},
        {[&] { return rscpei6__enter_in_126code(t1(anchor), u"TCPSPTL", 1, 0, 127, seq, 0, -1); }, 1, u"F22"},
        {[&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 1, 0, 127, seq, 0, 0, -1); }, 16, u"F1A"},
        {[&] { return rscpeir__enter_in_rule(t1(anchor), u"R", 0, 1, 64, 1, seq, 0, 0, -1); }, 1, u"CQ4"},
        {[&] { return rscpeo4__enter_out_4code(t2p(), u"T", 0x41, 5, 1, 2, 3, 4, 1, 0); }, 1, u"F22"},
        {[&] { return rscpeo6__enter_out_126code(t2p(), u"T", 0x42, 4, seq, 1, 0); }, 1, u"F22"},
        {[&] { return rscpeo6__enter_out_126code(t2p(), u"T", 0x43, 127, seq, 1, 0); }, 1, u"F22"},
        {[&] { return rscpeo1__enter_out_1code(t2p(), u"T", 1300000, 1, 1, 0); }, 16, u"F5K"},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        rscpce_clear_error();
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(std::u16string(rscple_last_error()->entries[0].msg_id, 3), c.id);
    }
    cptest::Params p(std::map<cptest::U16, cptest::U16>{{u"duvi/ignore_error/tcp07_cpcodelen", u"1"}});
    EXPECT_EQ(rscpeo6__enter_out_126code(t2p(), u"T", 0x44, 4, seq, 1, 0), 128);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("T=T C=00068 : len=004"), std::string::npos) << err;
}

TEST_F(Builder, ACopyPassDuplicatesOnlyTheChangingPath) {
    in({0x81, 0x40}, 0x100);
    in({0x82, 0x40}, 0x200);
    in({0x41}, 0x41);
    std::vector<uint8_t> before(duvi_bytes(b) + b->first_t1, duvi_bytes(b) + b->end_t1);
    rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(b->first_t2 / kCcccT1Bytes));
    uint16_t copy = rscpd1__duplicate_t1(anchor);
    rscpct1__copied_t1_table(copy);
    uint16_t t1Before = b->noof_t1;
    const uint8_t seq[2] = {0x81, 0x41};
    ASSERT_EQ(rscpei6__enter_in_126code(t1(copy), u"COPY", 0x300, 1, 2, seq, 1, -1), 0);
    rscpfct1__finish_copying_of_t1_tables();
    EXPECT_EQ(b->noof_t1, t1Before + 1);  // only the table under 0x81
    EXPECT_EQ(0, memcmp(before.data(), duvi_bytes(b) + b->first_t1, before.size()))
        << "source tables unchanged";
    EXPECT_EQ(cptest::decode(b, copy, {0x81, 0x41, 0x82, 0x40}),
              (std::vector<Decoded>{{1, 0x300, 2}, {1, 0x200, 2}}));
    EXPECT_EQ(dec({0x81, 0x41}), (std::vector<Decoded>{{-1, 0, 1}, {1, 0x41, 1}}));
    EXPECT_EQ(t1(copy)[0x82], t1(anchor)[0x82]);  // shared
}

TEST_F(Builder, Iso2022Groups) {
    in({0x41}, 0x41);
    uint16_t group0 = rscpp1__prepend_t1(anchor);
    ASSERT_NE(group0, 0);
    EXPECT_EQ(t1(anchor)[0], kT1NextTab | group0);
    EXPECT_EQ(t1(group0)[0x41], kT1Code | 0x41);
    const uint8_t jis[2] = {0x30, 0x21};
    ASSERT_EQ(rscpei6__enter_in_126code(t1(anchor), u"SJ1", 0x4E9C, 0, 2, jis, 1, 1), 0);
    uint16_t group1 = static_cast<uint16_t>(t1(anchor)[1] & kT1ValueMask);
    EXPECT_EQ(cptest::decode(b, group1, {0x30, 0x21}), (std::vector<Decoded>{{1, 0x4E9C, 2}}));
}

// Random mapping sets entered in random orders decode like a longest match.
TEST_F(Builder, RandomMappingsDecodeAsTheLongestMatch) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        TearDown();
        SetUp();
        std::map<Bytes, uint32_t> maps;
        for (int i = 0; i < 40; ++i) {
            Bytes s(1 + rng() % 3);
            for (auto& x : s) x = static_cast<uint8_t>('a' + rng() % 4);
            maps[s] = 0x1000 + static_cast<uint32_t>(i);
        }
        std::vector<std::pair<Bytes, uint32_t>> order(maps.begin(), maps.end());
        std::shuffle(order.begin(), order.end(), rng);
        for (auto& [s, c] : order) ASSERT_EQ(in(s, c), 0);
        for (int t = 0; t < 50; ++t) {
            Bytes input(1 + rng() % 8);
            for (auto& x : input) x = static_cast<uint8_t>('a' + rng() % 5);
            std::vector<Decoded> want;
            for (size_t pos = 0; pos < input.size();) {
                int best = 0;
                uint32_t c = 0;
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
