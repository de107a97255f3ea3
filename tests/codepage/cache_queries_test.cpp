// The cache queries: fallbacks without a block, the reorganisation check
// run once per generation, database code pages and the short status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "codepage/cache_queries.h"
#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;
using cptest::CaptureWriters;
using cptest::Params;
using cptest::U16;

U16 cp(const VUN_S_CODEPAGE& c) { return U16(c.cp, 4); }

std::atomic<int> g_reorgChecks{0};
void countBlock(const VUN_UTF16* name, void**) {
    if (U16(name) == u"rscpmreorg") ++g_reorgChecks;
}

const duvi_error_entry& newestEntry() {
    const duvi_error_info* e = rscple_last_error();
    int d = std::min<int>(e->depth, 5);
    return e->entries[d < 1 ? 0 : d - 1];
}

TEST_F(CacheTest, QueriesWithoutABlock) {
    CaptureWriters w;
    EXPECT_EQ(cp(duviGetLegacyCodePage()), u"1100");
    ASSERT_EQ(CaptureWriters::lines(2).size(), 1u);
    EXPECT_EQ(CaptureWriters::lines(2)[0],
              u"duviGetLegacyCodePage: CP 1100 fallback due to uninitialized CCC cache.\n");
    EXPECT_EQ(cp(duviGetFormattingCodePage()), u"4102");
    int value = 7;
    EXPECT_EQ(rscpuga_utf8_gui_allowed(&value), 32);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(U16(newestEntry().msg_id, 3), u"F44");
    EXPECT_EQ(rscpuga_rtl_in_ltr_allowed(&value), 32);
    EXPECT_EQ(newestEntry().location, 13);
    VUN_UTF16 db[3][4];
    int count = 9;
    EXPECT_EQ(duviGetDBCodePages(db, 3, &count), 256);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(U16(newestEntry().msg_id, 3), u"CP6");
    CCCC* b = reinterpret_cast<CCCC*>(1);
    VUN_UTF16 kind[12];
    int length = 5;
    EXPECT_EQ(rscps_status(&b, kind, 12, &length), kCccNotStarted);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(U16(kind, 12), u"no memory   ");
    std::vector<U16> lines;
    int problems = 0;
    EXPECT_EQ(
        rscpmli_memory_and_lock_info([](const VUN_UTF16* t, int n,
                                        void* ud) { static_cast<std::vector<U16>*>(ud)->emplace_back(t, n); },
                                     &lines, 1, &problems),
        0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], u"CCC cache is not allocated.");
    EXPECT_GE(problems, 1);
}

TEST_F(CacheTest, TheReorganisationCheckRunsOncePerGeneration) {
    ASSERT_EQ(rscpi_init(-1), 0);
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwefb__(&countBlock);
    g_reorgChecks = 0;
    int value = -1;
    EXPECT_EQ(rscpuga_utf8_gui_allowed(&value), 0);
    EXPECT_EQ(value, rscpmpGet()->utf8gui);
    const int first = g_reorgChecks;
    EXPECT_EQ(rscpuga_utf8_gui_allowed(&value), 0);
    EXPECT_EQ(g_reorgChecks, first);
    // A new generation is checked again.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    EXPECT_EQ(rscpuga_utf8_gui_allowed(&value), 0);
    EXPECT_EQ(g_reorgChecks, first + 1);
    duviSetHook_rstrwefb__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    EXPECT_LE(first, 1);
}

// A code page is four units, whatever they are; the slots past the last one
// stay blank.
TEST_F(CacheTest, DatabaseCodePagesInHeaderOrder) {
    Params p(std::map<U16, U16>{{u"duvi/operride/TCPDB", u"4103110\u01006100"}});
    ASSERT_EQ(rscpi_init(-1), 0);
    VUN_UTF16 db[3][4];
    int count = -1;
    EXPECT_EQ(duviGetDBCodePages(db, 0, &count), 32);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(U16(newestEntry().msg_id, 3), u"CP8");
    EXPECT_EQ(U16(newestEntry().par1, newestEntry().par1_len), u"3 code pages");
    EXPECT_EQ(duviGetDBCodePages(db, 3, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(U16(db[0], 4) + U16(db[1], 4) + U16(db[2], 4), u"4103110\u01006100");
    EXPECT_EQ(U16(rscpmpGet()->db_cps[3], 4), u"    ");
}

TEST_F(CacheTest, LegacyAllowedAndStatusWithABlock) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CaptureWriters w;
    EXPECT_EQ(cp(duviGetLegacyCodePage()), u"1100");  // blank in the header
    EXPECT_TRUE(CaptureWriters::lines(2).empty());
    VUN_UTF16 allowed[8] = {};
    EXPECT_EQ(rscpcpa_codepage_allowed(u"4103", allowed, -1), 0);
    EXPECT_EQ(U16(allowed), u"4103.");
    EXPECT_EQ(rscpcpa_codepage_allowed(u"1100", nullptr, -1), 128);
    EXPECT_EQ(U16(newestEntry().msg_id, 3), u"CP3");
    EXPECT_EQ(vuncpm_codepages_mixed(), 0);
    CCCC* b = nullptr;
    int length = 0;
    EXPECT_EQ(rscps_status(&b, nullptr, 0, &length), kCccInitialized);
    EXPECT_EQ(b, rscpmpGet());
    EXPECT_EQ(length, b->length);
    std::vector<U16> lines;
    int problems = -1;
    rscpmli_memory_and_lock_info(
        [](const VUN_UTF16* t, int n, void* ud) { static_cast<std::vector<U16>*>(ud)->emplace_back(t, n); },
        &lines, 1, &problems);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind(u"Size of CCCC is ", 0), 0u);
    EXPECT_EQ(lines[2], b->protect == 1 ? u"ProtectStatus is read-only." : u"ProtectStatus is read-write.");
}

}  // namespace
