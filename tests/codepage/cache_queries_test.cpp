// The cache queries: fallbacks without a block, the reorganisation check
// run once per generation, database code pages and the short status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

#include "codepage/cache_queries.h"
#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;
using cptest::CaptureWriters;
using cptest::Params;
using cptest::U16;

// Runs the cache queries without a block, with an initialised one, after an invalidation and with
// the mutex refused, and checks results, outputs and reports. Failures are read back through
// newestEntry and expectReport, written lines through CaptureWriters. To count reorganisation
// checks, a test installs switch bytes and countBlock as hooks, and countBlock then raises
// g_reorgChecks for the block named rscpmreorg. Hooks and counter are shared by the whole process,
// so the counter is reset before a measurement and the hooks are taken out with nullptr
// afterwards.
U16 cp(const VUN_S_CODEPAGE& c) { return U16(c.cp, 4); }

std::atomic<int> g_reorgChecks{0};
void countBlock(const VUN_UTF16* name, void**) {
    if (U16(name) == u"rscpmreorg") ++g_reorgChecks;
}

const duvi_error_entry& newestEntry() {
    const duvi_error_info* e = rscple_last_error();
    // The depth is limited before it becomes an index: 0 and 1 give entry 0, 3 gives entry 2, and
    // 5 or more give entry 4. With nothing reported, entry 0 is returned as it stands.
    int d = std::min<int>(e->depth, 5);
    return e->entries[d < 1 ? 0 : d - 1];
}

// The newest report: its code, location, text (blank-padded), id and both
// parameters.
void expectReport(int code, int location, std::u16string_view text, std::u16string_view id,
                  std::u16string_view par1, std::u16string_view par2) {
    const duvi_error_entry& e = newestEntry();
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.source, u'C');
    EXPECT_EQ(e.location, location);
    // text may have at most 68 units, because the number of blanks is an unsigned difference.
    // "Still no shm for CCC" has 20 units and is padded with 48 blanks.
    EXPECT_EQ(U16(e.text, 68), U16(text).append(68 - text.size(), u' '));
    EXPECT_EQ(U16(e.msg_id, 3), id);
    EXPECT_EQ(U16(e.par1, e.par1_len), par1);
    EXPECT_EQ(U16(e.par2, e.par2_len), par2);
}

// rscpi_init is deliberately absent here, so each query has to answer without a block.
TEST_F(CacheTest, QueriesWithoutABlock) {
    CaptureWriters w;
    EXPECT_EQ(cp(duviGetLegacyCodePage()), u"1100");
    ASSERT_EQ(CaptureWriters::lines(2).size(), 1u);
    EXPECT_EQ(CaptureWriters::lines(2)[0],
              u"duviGetLegacyCodePage: CP 1100 fallback due to uninitialized CCC cache.\n");
    EXPECT_EQ(cp(duviGetFormattingCodePage()), u"4102");
    // The 7 shows that the query sets its output to 0 even though it returns 32; it is put back
    // before the next query for the same reason.
    int value = 7;
    EXPECT_EQ(rscpuga_utf8_gui_allowed(&value), 32);
    EXPECT_EQ(value, 0);
    expectReport(32, 10, u"Still no shm for CCC", u"F44", u"", u"");
    value = 7;
    EXPECT_EQ(rscpuga_rtl_in_ltr_allowed(&value), 32);
    EXPECT_EQ(value, 0);
    expectReport(32, 13, u"Still no shm for CCC", u"F44", u"", u"");
    VUN_UTF16 db[3][4];
    int count = 9;
    EXPECT_EQ(duviGetDBCodePages(db, 3, &count), 256);
    EXPECT_EQ(count, 0);
    expectReport(256, 3, u"Shared mem CCC not yet initialized", u"CP6", u"CCC not yet initialized", u"");
    // An invalid non-null pointer that is never dereferenced: it shows that rscps_status clears
    // the output when there is no block.
    CCCC* b = reinterpret_cast<CCCC*>(1);
    VUN_UTF16 kind[12];
    int length = 5;
    EXPECT_EQ(rscps_status(&b, kind, 12, &length), kCccNotStarted);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(length, 0);
    // The kind fills all 12 units, nine for the text and three blanks, so it is read by length and
    // not up to a terminator.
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
    // Reset after the start of the cache, so that only checks made by the queries below are
    // counted.
    g_reorgChecks = 0;
    int value = -1;
    EXPECT_EQ(rscpuga_utf8_gui_allowed(&value), 0);
    EXPECT_EQ(value, rscpmpGet()->utf8gui);
    // The first query after the start may or may not run a check, so its count is kept as a base,
    // and the end of the test only limits it to one.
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
    // With no room at all the count is 0, yet the report still names the three code pages that
    // exist.
    EXPECT_EQ(duviGetDBCodePages(db, 0, &count), 32);
    EXPECT_EQ(count, 0);
    expectReport(32, 4, u"Too many code pages for output", u"CP8", u"3 code pages", u"&");
    // Room for two: the first two are copied and the report stands.
    rscpce_clear_error();
    EXPECT_EQ(duviGetDBCodePages(db, 2, &count), 32);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(U16(db[0], 4) + U16(db[1], 4), u"4103110\u0100");
    expectReport(32, 4, u"Too many code pages for output", u"CP8", u"3 code pages", u"&");
    EXPECT_EQ(duviGetDBCodePages(db, 3, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(U16(db[0], 4) + U16(db[1], 4) + U16(db[2], 4), u"4103110\u01006100");
    EXPECT_EQ(U16(rscpmpGet()->db_cps[3], 4), u"    ");
}

TEST_F(CacheTest, LegacyAllowedAndStatusWithABlock) {
    ASSERT_EQ(rscpi_init(-1), 0);
    CaptureWriters w;
    EXPECT_EQ(cp(duviGetLegacyCodePage()), u"1100");  // blank in the header
    // The same 1100 comes back without a block; the missing fallback line is what tells the two
    // cases apart.
    EXPECT_TRUE(CaptureWriters::lines(2).empty());
    // Zeroed so that the text read below is sure to end within the array.
    VUN_UTF16 allowed[8] = {};
    EXPECT_EQ(rscpcpa_codepage_allowed(u"4103", allowed, -1), 0);
    EXPECT_EQ(U16(allowed), u"4103.");
    // A refused code page returns 128, and the output pointer may be null.
    EXPECT_EQ(rscpcpa_codepage_allowed(u"1100", nullptr, -1), 128);
    expectReport(128, 1, u"code page not allowed", u"CP3", u"1100", u"&UTF-16&");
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
    const std::string size = std::to_string(b->length);
    EXPECT_EQ(lines[0], u"Size of CCCC is " + U16(size.begin(), size.end()) + u" bytes.");
    EXPECT_EQ(lines[1], u"Kind of memory is " + U16(b->kind_of_memory, 12) + u".");
    EXPECT_EQ(lines[2], b->protect == 1 ? u"ProtectStatus is read-only." : u"ProtectStatus is read-write.");
}

// A refused mutex fails the reorganisation check: each setting query takes
// its fallback and keeps the generation it saw, so the next call checks again.
int refuseMutex(int, unsigned char) { return 77; }

TEST_F(CacheTest, AFailedReorganisationCheckTakesEachQuerysFallback) {
    ASSERT_EQ(rscpi_init(-1), 0);
    const CCCC* b = rscpmpGet();
    // The expected digits come from the header and not from constants, so the rows hold whatever
    // the settings are. One digit is enough only for values from 0 to 9.
    const U16 gui(1, char16_t(u'0' + b->utf8gui)), rtl(1, char16_t(u'0' + b->rtlinltr));
    auto digit = [](int v) { return U16(1, char16_t(u'0' + v)); };
    // call returns the query's result as text and stores its return code in the int; the two code
    // page queries have no return code and store 0. failed is the result while the mutex is
    // refused, checked the one after a successful check.
    struct Row {
        const char* name;
        std::function<U16(int*)> call;
        int failedRc;
        U16 failed, checked;
    };
    const Row rows[] = {
        {"legacy", [](int* rc) { return *rc = 0, cp(duviGetLegacyCodePage()); }, 0, u"1100", u"1100"},
        {"formatting", [](int* rc) { return *rc = 0, cp(duviGetFormattingCodePage()); }, 0, u"4102", u"4102"},
        {"utf8gui",
         [&](int* rc) {
             int v = 9;
             *rc = rscpuga_utf8_gui_allowed(&v);
             return digit(v);
         },
         77, u"0", gui},
        {"rtl",
         [&](int* rc) {
             int v = 9;
             *rc = rscpuga_rtl_in_ltr_allowed(&v);
             return digit(v);
         },
         77, u"0", rtl},
        {"dbcodepages",
         [&](int* rc) {
             VUN_UTF16 db[50][4];
             // Unlike the call without a block, which sets the count to 0, a failed check leaves
             // it untouched, so this row expects the 9 back.
             int n = 9;
             *rc = duviGetDBCodePages(db, 50, &n);
             return digit(n);
         },
         77, u"9", digit(b->db_cp_count)},
    };
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwefb__(&countBlock);
    // One invalidation serves all five rows, because each query remembers for itself which
    // generation it has seen: a check made by one row does not spare the next row its own.
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CaptureWriters w;
        int rc = -1;
        g_reorgChecks = 0;
        duviSetHook_GetSemaphore(&refuseMutex);
        EXPECT_EQ(r.call(&rc), r.failed);
        duviSetHook_GetSemaphore(nullptr);
        EXPECT_EQ(rc, r.failedRc);
        // The check is counted although its mutex was refused, so the retry below brings the count
        // to 2.
        EXPECT_EQ(g_reorgChecks, 1);
        if (std::string_view(r.name) == "legacy") {
            EXPECT_EQ(
                CaptureWriters::lines(2),
                std::vector<U16>{u"duviGetLegacyCodePage: CP 1100 fallback due to failed reorg check.\n"});
        }
        EXPECT_EQ(r.call(&rc), r.checked);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(g_reorgChecks, 2) << "checked again after the failure";
        // Only the count matters here: after a successful check the query must not start another
        // for the same generation.
        r.call(&rc);
        EXPECT_EQ(g_reorgChecks, 2) << "not a third time";
    }
    duviSetHook_rstrwefb__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
}

// The lock description's count: a failing description is one problem, else
// its warnings count.
TEST_F(CacheTest, MemoryAndLockProblems) {
    ASSERT_EQ(rscpi_init(-1), 0);
    struct Row {
        int result, warnings, problems;
    };
    // Static so that the lambda can reach it without a capture, which lets it convert to the plain
    // function pointer the hook takes.
    static Row current;
    // The third row has two warnings but a failing result of 5 and gives one problem, so the
    // warnings are ignored then; in the last row a negative count of -3 gives 0.
    for (const Row& r : {Row{0, 0, 0}, Row{0, 2, 2}, Row{5, 2, 1}, Row{0, -3, 0}}) {
        current = r;
        duviSetHook_DescrSemaphore([](const VUN_UTF16*, int, duviLineWriterUd, void*, int, int* warnings) {
            *warnings = current.warnings;
            return current.result;
        });
        int problems = -1;
        // The call itself returns 0 even when the lock description fails; the failure shows only
        // in problems. Null writers are accepted.
        EXPECT_EQ(rscpmli_memory_and_lock_info(nullptr, nullptr, 1, &problems), 0);
        EXPECT_EQ(problems, r.problems) << r.result << "/" << r.warnings;
    }
    duviSetHook_DescrSemaphore(nullptr);
}

}  // namespace
