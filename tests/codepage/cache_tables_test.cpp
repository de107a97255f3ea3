// Taking, duplicating and giving back T1, T2 and T3 tables, and copy passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/cptest_block.h"

namespace {

// A laid-out block of the test's own: areas only, no rows.
class Tables : public ::testing::Test {
protected:
    // Block length in bytes. Set against the second argument 360000 it leaves 400000 - 360000 =
    // 40000 bytes, the figure quoted by the cache07 report in LongStringsAtTheLimit; the cachesize
    // reports quote the full 400000.
    static constexpr int32_t kLength = 400000;
    void SetUp() override {
        b = cptest::newAreaBlock(kLength, 360000);
        // The saved state is the empty block, so the counts of rscpat__ask_tabs start at 0 and a
        // roll-back inside a test returns to this point.
        rscpsst__save_state_of_tabs();
        rscpce_clear_error();
    }
    void TearDown() override { cptest::freeAreaBlock(b); }
    // The last entry on the error stack: code, id, text and first parameter.
    static void expectReport(int code, std::u16string_view id, std::u16string_view text,
                             const std::u16string& par, int location) {
        // Entry 0 is the newest report. The text is compared over the expected length alone, so a
        // longer message with the same start passes, while the parameter is compared over its full
        // stored length.
        const duvi_error_entry& e = rscple_last_error()->entries[0];
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.location, location);
        EXPECT_EQ(e.source, u'C');
        EXPECT_EQ(std::u16string(e.msg_id, 3), id);
        EXPECT_EQ(std::u16string(e.text, text.size()), text);
        EXPECT_EQ(std::u16string(e.par1, e.par1_len), par);
    }
    // The range is half open: the byte at to is not looked at, and an empty range counts as zero.
    bool zero(int32_t from, int32_t to) const {
        for (int32_t i = from; i < to; ++i)
            if (duvi_bytes(b)[i]) return false;
        return true;
    }
    CCCC* b = nullptr;
};

TEST(TableLayout, Sizes) {
    CCCC h{};
    h.max_enhanced_uchar = 1200000;
    // The limit 1200000 needs (1200000 + 127) >> 7 = 9375 pairs of 16-bit entries, 37500 bytes;
    // the expected size is 4 bytes larger, which leaves two spare entries at the end.
    EXPECT_EQ(duvi_t2_bytes(&h), 37504);
    // The value keeps its place in the low bits, 0x10FFFF at the bottom of 0x2210FFFF, and the top
    // byte 0x22 carries the kind together with the second argument.
    EXPECT_EQ(t1Entry(kT1Code, 2, 0x10FFFF), 0x2210FFFFu);
    EXPECT_EQ(t1Entry(kT1NextTab, 0, 7), 0x40000007u);
}

TEST_F(Tables, T1AtTheEdgeOfTheArea) {
    // Leaves room for exactly two tables, so the second call meets the boundary and the third must
    // fail.
    b->first_t2 = b->end_t1 + 2 * kCcccT1Bytes;
    uint32_t* addr = nullptr;
    uint16_t n = 0;
    EXPECT_EQ(rscpaT1__allocate_a_T1(&addr, &n), 0);
    // A T1 number is the table's offset divided by kCcccT1Bytes. The empty block starts handing
    // out at slot 8, which leaves 0 free to mean failure.
    EXPECT_EQ(n, 8);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(addr), duvi_bytes(b) + 8 * kCcccT1Bytes);
    EXPECT_EQ(b->end_t1 + kCcccT1Bytes, b->first_t2);
    EXPECT_EQ(rscpaT1__allocate_a_T1(&addr, &n), 0);  // end_t1 + 1032 == first_t2: still taken
    // The failing call must overwrite both outputs, which still hold the second table, and must
    // leave the table count at 2.
    EXPECT_EQ(rscpaT1__allocate_a_T1(&addr, &n), 32);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(b->overflow, 1);
    expectReport(32, u"F1A", u"VUNPARAM(rsts/ccc/cachesize) too small", u"cachesize&400000&?&", 90);
    EXPECT_EQ(b->noof_t1, 2);
}

TEST_F(Tables, T2NeedsStrictlyMoreThanItsSize) {
    const int32_t s = duvi_t2_bytes(b);
    // A gap of exactly one T2 is refused, unlike a T1, which may fill its gap to the last byte.
    // With 8 bytes more the same request succeeds and the table ends at the old first_t2.
    b->first_t2 = b->end_t2 = b->end_t1 + s;
    int32_t off = -1;
    // Starts as a non-null address so that the check for nullptr proves the failing call wrote it.
    uint16_t* addr = reinterpret_cast<uint16_t*>(b);
    EXPECT_EQ(rscpaT2__allocate_a_T2(&addr, &off), 32);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(b->overflow, 1);
    EXPECT_EQ(b->noof_t2, 0);
    expectReport(32, u"F1A", u"VUNPARAM(rsts/ccc/cachesize) too small", u"cachesize&400000&?&", 90);
    // Cleared by hand so that the final check of the flag speaks for the second request.
    b->overflow = 0;
    b->first_t2 = b->end_t2 = b->end_t1 + s + 8;
    // The address output may be null; the offset alone is then returned.
    EXPECT_EQ(rscpaT2__allocate_a_T2(nullptr, &off), 0);
    EXPECT_EQ(off, b->end_t1 + 8);
    EXPECT_EQ(b->noof_t2, 1);
    EXPECT_EQ(b->first_t2, off);
    EXPECT_EQ(b->overflow, 0);
}

// One more code-page row must fit below end_t2.
TEST_F(Tables, RoomForOneMoreRow) {
    b->noof_char_codes = 2;
    // Two rows are present and a third is asked for: header plus three rows ends exactly at end_t2
    // and still fits, while one byte less is refused.
    b->end_t2 = kCcccHeaderBytes + 3 * kCcccRowBytes;
    EXPECT_EQ(rscpcst1__check_space_for_a_T1(), 0);
    EXPECT_EQ(rscple_last_error()->depth, 0);
    b->end_t2 -= 1;
    EXPECT_EQ(rscpcst1__check_space_for_a_T1(), 1);
    expectReport(1, u"F24", u"VUNPARAM(rsts/ccc/cachesize) too small", u"cachesize&400000&?&", 5);
    // This check reports the shortage but leaves the overflow flag alone, unlike the T1 and T2
    // allocators.
    EXPECT_EQ(b->overflow, 0);
}

TEST_F(Tables, T3BlocksComeInPairs) {
    // A T3 is half the size of a T1, so slot k holds the T3 numbers 2k and 2k + 1. The first
    // request moves end_t1 by a whole slot and the second uses up the other half.
    const uint16_t k = static_cast<uint16_t>(b->end_t1 / kCcccT1Bytes);
    EXPECT_EQ(rscpc3__create_t3(), 2 * k);
    EXPECT_EQ(rscpc3__create_t3(), 2 * k + 1);
    EXPECT_EQ(b->end_t1, (k + 1) * kCcccT1Bytes);
    // A block freed by compaction comes after a pending half, before a new slot.
    EXPECT_EQ(rscpc3__create_t3(), 2 * k + 2);
    // At this moment 2k + 3 is the pending half. The next three requests therefore give 2k + 3,
    // then the freed 2k, then 2k + 4 from a new slot.
    b->free_t3 = 2 * k;
    EXPECT_EQ(rscpc3__create_t3(), 2 * k + 3);
    EXPECT_EQ(rscpc3__create_t3(), 2 * k);
    EXPECT_EQ(rscpc3__create_t3(), 2 * k + 4);
    EXPECT_EQ(b->noof_t3, 6);
    // A whole slot left is still taken as a pair.
    b->frag_t3 = 0;
    // With the pending half 2k + 5 dropped, the next request has to open a slot, and the gap is
    // exactly one slot wide: it yields 2k + 6 and 2k + 7.
    b->first_t2 = b->end_t1 + kCcccT1Bytes;
    EXPECT_EQ(rscpc3__create_t3(), 2 * k + 6);
    EXPECT_EQ(rscpc3__create_t3(), 2 * k + 7);
    EXPECT_EQ(b->overflow, 0);
    // No room: 0, overflow, nothing on the error stack.
    b->first_t2 = b->end_t1 + kCcccT1Bytes - 1;
    EXPECT_EQ(rscpc3__create_t3(), 0);
    EXPECT_EQ(b->overflow, 1);
    EXPECT_EQ(rscple_last_error()->depth, 0);
}

TEST_F(Tables, RollBackZeroesWhatWasTaken) {
    uint16_t a = 0, c = 0, d = 0;
    rscpat__ask_tabs(&a, &c, &d);
    EXPECT_EQ(a + c + d, 0);
    int32_t startEnd = b->end_t1, startFirst = b->first_t2;
    uint16_t t1 = rscpc1__create_t1();
    int32_t t2 = rscpc2__create_t2();
    uint16_t t3 = rscpc3__create_t3();
    // All three create functions answer 0 on failure, so the test stops here before writing into
    // the start of the block.
    ASSERT_TRUE(t1 && t2 && t3);
    // Non-zero patterns make the later zero checks meaningful: they pass only if the roll-back
    // erased the bytes as well as moving the limits back.
    memset(duvi_bytes(b) + t1 * kCcccT1Bytes, 0x55, kCcccT1Bytes);
    memset(duvi_bytes(b) + t2, 0x66, 100);
    memset(duvi_bytes(b) + t3 * kT3Bytes, 0x77, kT3Bytes);
    unsigned char s[5] = {1, 2, 3, 4, 5};
    int32_t off = 0;
    // Long strings are stored downward from the end of the block, so five bytes start at kLength -
    // 5. They are there to show that a roll-back keeps them.
    ASSERT_EQ(duvi_store_long_string(s, 5, &off), 0);
    EXPECT_EQ(off, kLength - 5);
    rscpat__ask_tabs(&a, &c, &d);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(d, 1);
    rscppt__pop_tabs(nullptr, u"test");
    EXPECT_EQ(b->end_t1, startEnd);
    EXPECT_EQ(b->first_t2, startFirst);
    EXPECT_EQ(b->frag_t3, 0);
    EXPECT_EQ(b->free_t3, 0);
    // The T1 takes one slot and the T3 opens a second; the third slot checked here was not handed
    // out.
    EXPECT_TRUE(zero(startEnd, startEnd + 3 * kCcccT1Bytes));
    EXPECT_TRUE(zero(startFirst - duvi_t2_bytes(b), startFirst));
    EXPECT_EQ(b->first_t7, kLength - 5);  // the long-character area stays
    EXPECT_EQ(duvi_bytes(b)[kLength - 1], 5);
    EXPECT_EQ(b->noof_t1 + b->noof_t2 + b->noof_t3, 0);
}

TEST_F(Tables, AFailedCreateRollsTheLoadBack) {
    uint16_t first = rscpc1__create_t1();
    ASSERT_NE(first, 0);
    // 100 bytes are too few for another T1, so the next request fails.
    b->first_t2 = b->end_t1 + 100;
    EXPECT_EQ(rscpc1__create_t1(), 0);
    EXPECT_EQ(b->noof_t1, 0);
    // The roll-back reaches the state saved in SetUp, so the first, successful table is given back
    // too. The overflow flag outlives it and tells the caller why.
    EXPECT_EQ(b->end_t1, 8 * kCcccT1Bytes);
    EXPECT_EQ(b->overflow, 1);
}

TEST_F(Tables, DuplicatesCopyWholeTables) {
    uint16_t t1 = rscpc1__create_t1();
    auto* e = reinterpret_cast<uint32_t*>(duvi_bytes(b) + t1 * kCcccT1Bytes);
    for (int i = 0; i < kT1Entries; ++i) e[i] = t1Entry(kT1Code, 0, static_cast<uint32_t>(i));
    uint16_t d = rscpd1__duplicate_t1(t1);
    EXPECT_EQ(0, memcmp(e, duvi_bytes(b) + d * kCcccT1Bytes, kCcccT1Bytes));
    // A pointer into the middle of a table, here to entry 200, is enough to find the table's
    // number.
    EXPECT_EQ(t1_index_by_t1_ent_ptr(e + 200), t1);
    int32_t t2 = rscpc2__create_t2();
    reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2)[5] = kT2T3 | 9;
    // A T2 copy takes the entries up to max enhanced uchar >> 7 and no more.
    auto* from = reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2);
    const int entries = duvi_t2_bytes(b) / 2;
    // The largest index, 18751, is below 0x8000, so each entry is different and a shifted or
    // partial copy would show.
    for (int i = 0; i < entries; ++i) from[i] = static_cast<uint16_t>(kT2T3 | (i & 0x7FFF));
    const std::vector<uint16_t> old(from, from + entries);
    int32_t d2 = rscpd2__duplicate_t2(t2);
    const auto* to = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + d2);
    // 1200127 >> 7 is 9375, doubled 18750, while the table has 37504 / 2 = 18752 entries. Entries
    // 18750 and 18751 are filled in the source and must stay 0 in the copy.
    const int used = (1200000 + 127) >> 7 << 1;
    EXPECT_TRUE(std::equal(to, to + used, old.begin()));
    EXPECT_EQ(to[used], 0);
    EXPECT_EQ(to[entries - 1], 0);
    EXPECT_TRUE(std::equal(from, from + entries, old.begin())) << "the original stays";
    uint16_t t3 = rscpc3__create_t3();
    reinterpret_cast<uint32_t*>(duvi_bytes(b) + t3 * kT3Bytes)[127] = 0x01410000;
    uint16_t d3 = rscpd3__duplicate_t3(t3);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(duvi_bytes(b) + d3 * kT3Bytes)[127], 0x01410000u);
}

void* noStorage(int, int, const VUN_UTF16*, size_t, int, int) { return nullptr; }

// A map handed out with guard bytes behind it, and what the pass asked for.
struct MapRequest {
    // The -9 defaults differ from the expected 0, 0 and -1, so a field that the hook did not set
    // cannot pass.
    int area = 0, flags = -9, fill = -9, last = -9;
    std::u16string tag;
    size_t size = 0;
    int freeArea = 0, freeKind = 0, freeLast = 0;
    bool freed = false;
    unsigned char bytes[64];
};
MapRequest g_map;
void* guardedMap(int area, int flags, const VUN_UTF16* tag, size_t size, int fill, int last) {
    g_map.area = area, g_map.flags = flags, g_map.fill = fill, g_map.last = last;
    g_map.tag.assign(tag, 8);
    g_map.size = size;
    memset(g_map.bytes, 0xEE, sizeof g_map.bytes);
    // The strict comparison keeps at least one 0xEE guard byte behind the map.
    return size < sizeof g_map.bytes ? g_map.bytes : nullptr;
}
int keepMap(int area, void* p, int kind, int last) {
    g_map.freed = p == g_map.bytes;
    g_map.freeArea = area, g_map.freeKind = kind, g_map.freeLast = last;
    return 0;
}

TEST_F(Tables, CopyPasses) {
    // T1 numbers are slot numbers below first_t2, so this length gives the map a mark for each
    // possible table.
    rscpsct1__start_copying_of_t1_tables(static_cast<uint16_t>(b->first_t2 / kCcccT1Bytes));
    uint16_t t = rscpc1__create_t1();
    EXPECT_TRUE(T1_not_yet_copied(t));
    rscpct1__copied_t1_table(t);
    EXPECT_FALSE(T1_not_yet_copied(t));
    EXPECT_TRUE(T1_not_yet_copied(60000));
    rscpct1__copied_t1_table(60000);  // beyond the map: ignored
    rscpfct1__finish_copying_of_t1_tables();
    EXPECT_TRUE(T1_not_yet_copied(t));
    // Without a map every table counts as not yet copied.
    duviSetHook_rstg_get(&noStorage);
    testing::internal::CaptureStderr();
    rscpsct1__start_copying_of_t1_tables(100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "rscpml: Cannot get 100 bytes.\n");
    rscpct1__copied_t1_table(t);
    EXPECT_TRUE(T1_not_yet_copied(t));
    rscpfct1__finish_copying_of_t1_tables();
    duviSetHook_rstg_get(nullptr);

    // The map is taken and given back with its tag and kind; its bound holds.
    duviSetHook_rstg_get(&guardedMap);
    duviSetHook_rstg_free(&keepMap);
    rscpsct1__start_copying_of_t1_tables(10);
    EXPECT_EQ(g_map.tag, u"RSCPML  ");
    EXPECT_EQ(g_map.size, 10u);
    EXPECT_EQ(g_map.area, 2);
    EXPECT_EQ(g_map.flags, 0);
    EXPECT_EQ(g_map.fill, 0);
    EXPECT_EQ(g_map.last, -1);
    // The hook ignores the requested fill value and hands out 0xEE bytes, so a zero in the last
    // byte shows that the pass clears the map itself.
    EXPECT_EQ(g_map.bytes[9], 0);
    rscpct1__copied_t1_table(9);
    rscpct1__copied_t1_table(10);
    EXPECT_FALSE(T1_not_yet_copied(9));
    EXPECT_EQ(g_map.bytes[10], 0xEE) << "nothing marked past the map";
    EXPECT_TRUE(T1_not_yet_copied(10));
    rscpfct1__finish_copying_of_t1_tables();
    EXPECT_TRUE(g_map.freed);
    EXPECT_EQ(g_map.freeArea, 2);
    EXPECT_EQ(g_map.freeKind, 254);
    EXPECT_EQ(g_map.freeLast, -1);
    EXPECT_TRUE(T1_not_yet_copied(9));
    // A pass of length 0 takes no map and gives none back.
    g_map = MapRequest{};
    rscpsct1__start_copying_of_t1_tables(0);
    rscpfct1__finish_copying_of_t1_tables();
    EXPECT_EQ(g_map.size, 0u);
    EXPECT_FALSE(g_map.freed);
    duviSetHook_rstg_get(nullptr);
    duviSetHook_rstg_free(nullptr);
}

TEST_F(Tables, LongStringsAtTheLimit) {
    // Six bytes are free between end_t2 and first_t7: seven are refused without moving first_t7,
    // and six fit exactly, ending up at end_t2.
    b->first_t7 = b->end_t2 + 6;
    std::vector<unsigned char> s(7, 0x41);
    int32_t off = -1;
    EXPECT_EQ(duvi_store_long_string(s.data(), 7, &off), 32);
    EXPECT_EQ(off, 0);
    expectReport(32, u"F1A", u"VUNPARAM(rsts/ccc/cache07) small", u"cache07&40000&?&", 91);
    EXPECT_EQ(b->overflow, 0);
    EXPECT_EQ(b->first_t7, b->end_t2 + 6);
    EXPECT_EQ(duvi_store_long_string(s.data(), 0, &off), 0);  // nothing to store: taken in place
    EXPECT_EQ(off, b->end_t2 + 6);
    EXPECT_EQ(duvi_store_long_string(s.data(), 6, &off), 0);
    EXPECT_EQ(off, b->end_t2);
    EXPECT_EQ(0, memcmp(duvi_bytes(b) + off, s.data(), 6));
}

}  // namespace
