// Options by cache state, the cache07 store, ISO-2022 pairs and object numbers.
#include <thread>
#include <vector>

#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;
using cptest::U16;

TEST_F(CacheTest, OptionsByState) {
    struct Case {
        int option, value;
        int setRc;
        int getRc, got;  // got: expected value (-99: left unchanged)
    };
    const Case state0[] = {
        {1, 1, 0, 0, -99}, {4, 2, 0, 0, -99}, {6, 1, 0, 0, -99}, {16, 1, 0, 0, 0},   {20, 2, 0, 0, 0},
        {20, 1, 0, 0, 1},  {21, 7, 0, 0, 1},  {22, 1, 0, 0, 1},  {23, 0, 0, 0, 0},   {23, 5, 0, 0, 1},
        {8, 0, 0, 0, 0},   {8, 1, 0, 0, 1},   {10, 1, 64, 0, 0}, {15, 1, 0, 0, -99},
    };
    for (const Case& c : state0) {
        EXPECT_EQ(rscpso_set_option(c.option, c.value, -1), c.setRc) << c.option;
        int v = -99;
        EXPECT_EQ(rscpgo_get_option(c.option, &v), c.getRc) << c.option;
        EXPECT_EQ(v, c.got) << c.option;
    }
    rscpso_set_option(22, 0, -1);
    ASSERT_EQ(rscpi_init(-1), 0);
    const Case state2[] = {
        {1, 0x101, 0, 0, 1}, {2, 0x10003, 0, 0, 3}, {4, 3, 1, 0, 2},    {5, 0, 0, 0, 0},   {6, 0, 0, 0, 0},
        {16, 4, 0, 0, 4},    {17, 5, 0, 0, 5},      {15, 1, 1, 1, -99}, {0, 1, 1, 1, -99}, {28, 1, 1, 1, -99},
        {25, 0, 64, 0, 1},   {8, 0, 64, 0, 0},      {8, 1, 0, 0, 1},
    };
    for (const Case& c : state2) {
        EXPECT_EQ(rscpso_set_option(c.option, c.value, -1), c.setRc) << c.option;
        int v = -99;
        EXPECT_EQ(rscpgo_get_option(c.option, &v), c.getRc) << c.option;
        EXPECT_EQ(v, c.got) << c.option;
    }
    const CCCC* b = rscpmpGet();
    EXPECT_EQ(rscpso_set_option(24, 1100, -1), 0);
    EXPECT_EQ(U16(b->legacy_cp, 4), u"1100");
    EXPECT_EQ(rscpso_set_option(24, 7, -1), 0);
    EXPECT_EQ(U16(b->legacy_cp, 4), u"0007");
    int32_t v = b->reorg_version;
    EXPECT_EQ(rscpso_set_option(3, 100000, -1), 0);
    EXPECT_EQ(b->cache07, 100000);
    EXPECT_EQ(b->reorg_version, v + 1);
    EXPECT_EQ(U16(b->reorg_reason, 22), u"Size 'cache07' changed");
    EXPECT_EQ(b->first_t7, b->length);  // the area changes at the next reorganisation
    rscpso_set_option(20, 1, -1);
}

TEST_F(CacheTest, Cache07Store) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* b = rscpmpGet();
    int32_t off = -1;
    void* addr = nullptr;
    unsigned char data[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(rscpsc7__store_in_cache_7(data, 13, &off, &addr), 0);
    EXPECT_EQ(off, 6000000 - 16);
    EXPECT_EQ(b->first_t7, off);
    EXPECT_EQ(addr, duvi_bytes(b) + off);
    EXPECT_EQ(0, memcmp(addr, data, 13));
    int32_t room = b->first_t7 - b->end_t2;
    std::vector<unsigned char> big(static_cast<size_t>(room) + 1, 0xAB);
    std::vector<unsigned char> before(duvi_bytes(b) + b->end_t2, duvi_bytes(b) + b->length);
    EXPECT_EQ(rscpsc7__store_in_cache_7(big.data(), room + 1, &off, &addr), 32);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(U16(rscple_last_error()->entries[0].msg_id, 3), u"F1A");
    EXPECT_EQ(0, memcmp(before.data(), duvi_bytes(b) + b->end_t2, before.size())) << "nothing written";
    EXPECT_EQ(rscpsc7__store_in_cache_7(big.data(), room, &off, nullptr), 0);
    EXPECT_EQ(off, b->end_t2);
}

TEST_F(CacheTest, Iso2022Pairs) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    unsigned char seq[11] = {0x1B, 0x24, 0x42, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(add2022(11, seq, 3, seq), 1);
    EXPECT_EQ(U16(rscple_last_error()->entries[0].msg_id, 3), u"CPU");
    EXPECT_EQ(rscple_last_error()->entries[0].location, 88);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(add2022(10, seq, 3, seq), 0);
    EXPECT_EQ(add2022(3, seq, 3, seq), 32);
    EXPECT_EQ(b->noof_iso2022, 10);
    EXPECT_EQ(b->iso2022[9].strt_len, 10);
    EXPECT_EQ(0, memcmp(b->iso2022[9].back, seq, 3));
    EXPECT_EQ(b->iso2022[9].back[3], 0);
}

TEST_F(CacheTest, ObjectNumbersRiseStrictlyFromEightThreads) {
    ASSERT_EQ(rscpi_init(-1), 0);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) {
                uint64_t n = 0;
                EXPECT_EQ(duviGetNewICUObjectID(&n), 0);
                if (!got[t].empty()) {
                    EXPECT_GT(n, got[t].back());
                }
                got[t].push_back(n);
            }
        });
    for (auto& th : threads) th.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
    // Kept across a reorganisation that reuses the header.
    rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1);
    rscpnr__need_reorg(0, -1);
    uint64_t n = 0;
    duviGetNewICUObjectID(&n);
    EXPECT_EQ(n, all.size() + 1);
}

}  // namespace
