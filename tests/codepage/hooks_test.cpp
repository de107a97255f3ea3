// The hook table's defaults, setters and syslog lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codepage/cp_hooks.h"
#include "codepage/cptest_capture.h"

namespace {

using cptest::U16;

// Both storage hooks work on one pointer: the fifth argument of the getter is the byte the new
// block is filled with, so 0 must read back as zeros and 0x41 as 0x41 in the last of 16 bytes.
TEST(Hooks, StorageDefaults) {
    auto* p = static_cast<unsigned char*>(duviHook_rstg_get()(2, 0, u"RSCPML  ", 64, 0, -1));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    // Option 253 is refused with -1 and must leave the block alone, because the next call frees
    // the same pointer with option 254.
    EXPECT_EQ(duviHook_rstg_free()(2, p, 253, -1), -1);
    EXPECT_EQ(duviHook_rstg_free()(2, p, 254, -1), 0);
    p = static_cast<unsigned char*>(duviHook_rstg_get()(2, 0, u"RSCPCCC ", 16, 0x41, -1));
    EXPECT_EQ(p[15], 0x41);
    duviHook_rstg_free()(2, p, 254, -1);
}

TEST(Hooks, ParameterAndUserDefaults) {
    EXPECT_EQ(duviHook_vungparam()(u"rsts/ccc/cachesize"), nullptr);
    const VUN_UTF16* v = u"x";
    const VUN_UTF16* d = u"y";
    void* more[10];
    // The slots start as non-null garbage, as v and d do, so the nulls checked below prove that
    // the hook wrote them, up to the last of the ten slots.
    memset(more, 1, sizeof more);
    duviHook_vungfparam()(u"rsts/ccc/max_vuncode", &v, &d, more);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(more[9], nullptr);
    VUN_UTF16 cp[4];
    // 128 comes back together with a filled-in fallback: the four units are written without a
    // terminator, so they are compared by length.
    EXPECT_EQ(duviHook_GetUserUsingCodePage()(cp), 128);
    EXPECT_EQ(U16(cp, 4), u"4103");
    EXPECT_EQ(duviHook_GetUserFrontCodePage()(cp), 128);
    EXPECT_EQ(U16(cp, 4), u"0000");
    VUN_UTF16 lang = 0;
    EXPECT_EQ(duviHook_GetUserUsingLang()(&lang), 128);
    EXPECT_EQ(lang, u'E');
    EXPECT_FALSE(duviHook_rstrcusr()());
    EXPECT_EQ(duviHook_rstrswbptr()[1], 0);
    EXPECT_EQ(duviHook_activateNormalization()(1), 1);
    EXPECT_EQ(duviHook_GetWritePermission()(99, 1), 0);
    EXPECT_EQ(duviHook_RelWritePermission()(100, 1), 0);
}

const VUN_UTF16* answerAll(const VUN_UTF16*) { return u"1"; }
int sleepNot(int) { return 42; }
bool traceOn() { return true; }

// A setter returns the hook now in force, and null brings the default back. The table is shared by
// the whole process, so each hook replaced here is restored before the test ends.
TEST(Hooks, SettersInstallAndNullRestores) {
    EXPECT_EQ(duviSetHook_vungparam(&answerAll), &answerAll);
    EXPECT_EQ(U16(duviHook_vungparam()(u"any")), u"1");
    EXPECT_EQ(duviSetHook_vungparam(nullptr), &dummy_vungparam);
    EXPECT_EQ(duviHook_vungparam()(u"any"), nullptr);
    EXPECT_EQ(duviSetHook_rstr_sleep(&sleepNot), &sleepNot);
    EXPECT_EQ(duviHook_rstr_sleep()(5), 42);
    EXPECT_EQ(duviSetHook_rstr_sleep(nullptr), &default_rstr_sleep);
    EXPECT_EQ(duviSetHook_rstrcusr(&traceOn), &traceOn);
    EXPECT_EQ(duviSetHook_rstrcusr(nullptr), &dummy_rstrcusr);
    const unsigned char on[24] = {0, 1};
    EXPECT_EQ(duviSetHook_rstrswbptr(on), on);
    // This also takes the local array out of the table, which would otherwise keep a pointer into
    // a dead stack frame.
    EXPECT_EQ(duviSetHook_rstrswbptr(nullptr)[1], 0);
    // The return hook's setter installs nothing.
    EXPECT_EQ(duviSetHook_rstrwrf__([](int, int, int, void**) {}), &dummy_rstrwrf__return_from_c);
    EXPECT_EQ(duviGetHook_rslgwri2(), &dummy_rslgwri2);
    EXPECT_EQ(duviGetHook_rslgtstamp(), &rscph_rslgtstamp);
    EXPECT_EQ(duviSetHook_AllocateCCCC(nullptr), &rscph_AllocateCCCC);
    EXPECT_EQ(duviSetHook_ReleaseCCCC(nullptr), &rscph_ReleaseCCCC);
    EXPECT_EQ(duviSetHook_WaitBefClearCCCC(nullptr), &default_WaitBefClearCCCC);
}

TEST(Hooks, SyslogLineLengths) {
    cptest::CaptureWriters capture;
    VUN_UTF16 text[64];
    // There is no terminator after the 64 units, so the writer has to take exactly 64 and not look
    // for an end.
    for (int i = 0; i < 64; ++i) text[i] = static_cast<VUN_UTF16>(u'a' + i % 26);
    dummy_rslgwri2(107, u"CP8", text);
    dummy_rslgwri2(32, u"CQE", text);
    dummy_rslgwri2(107, u"CPS", text);  // to writer 2
    U16 longText(300, u'z');
    dummy_rslgw1param(longText.c_str(), 300);
    dummy_rslgw1param(u"short", 5);
    duviSyslogParam ps[2] = {{300, longText.c_str()}, {2, u"ab"}};
    dummy_rslgwparams(2, ps);
    auto l1 = capture.lines(1);
    ASSERT_EQ(l1.size(), 6u);
    // The prefix takes 16 units and the text 64. The first argument shows up as a character: 107
    // is 'k' and 32 a blank.
    EXPECT_EQ(l1[0].size(), 80u);
    EXPECT_EQ(l1[0].substr(0, 16), u"Syslog: k CP8 : ");
    EXPECT_EQ(l1[0].substr(16), U16(text, 64));
    EXPECT_EQ(l1[1].substr(0, 16), u"Syslog:   CQE : ");
    // The limit of 200 covers the whole line, prefix included: 8 units of "Syslog: " leave room
    // for 192 of the 300, and the 12 units of "Syslog: p1: " further down leave 188.
    EXPECT_EQ(l1[2].size(), 200u);
    EXPECT_EQ(l1[3], u"Syslog: short");
    EXPECT_EQ(l1[4].size(), 200u);
    EXPECT_EQ(l1[4].substr(0, 12), u"Syslog: p1: ");
    EXPECT_EQ(l1[5], u"Syslog: p2: ab");
    auto l2 = capture.lines(2);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l2[0].substr(10, 3), u"CPS");
}

TEST(Hooks, SyslogLinesAreLimitedPerMessageId) {
    cptest::CaptureWriters capture;
    VUN_UTF16 text[64];
    for (auto& c : text) c = u'.';
    for (int i = 0; i < 150; ++i) dummy_rslgwri2(107, u"Z9Z", text);
    dummy_rslgwri2(107, u"Z8Z", text);  // another id still gets through
    auto lines = capture.lines(1);
    // Of the 150 equal calls the first 100 are written, the next one gives the notice at index 100
    // and the other 49 give nothing. The second id follows at index 101, so the count is kept per
    // id.
    ASSERT_EQ(lines.size(), 102u);
    EXPECT_NE(lines[100].find(u"suppressed"), U16::npos);
    EXPECT_EQ(lines[101].substr(10, 3), u"Z8Z");
}

// The default time stamp against strftime in the zone this process runs in;
// the test re-runs itself under three zones.
TEST(Hooks, TimeStampMatchesStrftime) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        VUN_UTF16 stamp[16];
        rscph_rslgtstamp(stamp);
        time_t after = time(nullptr);
        // A stamp taken while the second changed could belong to either side, so only a run with
        // equal times before and after is compared; three such changes in a row fail the test.
        if (before != after) continue;
        struct tm tm {};
        localtime_r(&before, &tm);
        char want[32];
        strftime(want, sizeof want, "%Y%m%d%H%M%S", &tm);
        std::string got;
        for (VUN_UTF16 c : stamp) got += static_cast<char>(c);
        // The stamp has 16 units: 14 digits from year to second, then two that are expected to be
        // zero.
        EXPECT_EQ(got, std::string(want) + "00");
        return;
    }
    FAIL() << "clock kept ticking";
}

TEST(Hooks, TimeStampInThreeZones) {
    // The child gets this variable in its environment, so a run started from here can't start
    // further ones, whatever its filter selects.
    if (getenv("VUN_CP_ZONE_CHILD")) GTEST_SKIP() << "inner run";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminator, which is why one byte of the buffer was held back above.
    self[n] = 0;
    // One zone at offset zero, one east and one west of it, both of those with a half hour, so a
    // wrong sign or an offset kept in whole hours shows.
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"}) {
        std::string cmd = std::string("VUN_CP_ZONE_CHILD=1 TZ=") + zone + " '" + self +
                          "' --gtest_filter=Hooks.TimeStampMatchesStrftime >/dev/null 2>&1";
        // The child's output is discarded, so its exit status alone carries the result; to see the
        // reason for a failure, run the inner test by hand with the same TZ.
        EXPECT_EQ(system(cmd.c_str()), 0) << zone;
    }
}

TEST(Hooks, DescribeTheCacheMutex) {
    std::vector<U16> lines;
    auto writer = [](const VUN_UTF16* t, int n, void* ud) {
        static_cast<std::vector<U16>*>(ud)->emplace_back(t, static_cast<size_t>(n));
    };
    // Starting at -1 shows that the count is written even when it is 0. The later calls pass null
    // for it.
    int warnings = -1;
    EXPECT_EQ(rscph_DescrSemaphore(nullptr, 0, writer, &lines, 3, &warnings), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"ThrMtx'CCC': rscph_DescrSemaphore was called");
    EXPECT_EQ(lines.back().substr(0, 16), u"This is thread '");
    // How many lines appear depends on the state of the mutex, so the test ties the two together:
    // exactly three lines mean one warning, another number means none.
    EXPECT_EQ(warnings, lines.size() == 3 ? 1 : 0);
    lines.clear();
    rscph_DescrSemaphore(u"rscpmc", 53, writer, &lines, 0, nullptr);
    EXPECT_EQ(lines[0], u"ThrMtx'CCC' by rscpmc at 53");
    lines.clear();
    rscph_DescrSemaphore(nullptr, 53, writer, &lines, 0, nullptr);
    EXPECT_EQ(lines[0], u"ThrMtx'CCC' caller at 53");
    // A holder alone shows 56 units of its name, with a location 40.
    const U16 holder = U16(50, u'h') + U16(10, u'i');
    lines.clear();
    rscph_DescrSemaphore(holder.c_str(), 0, writer, &lines, 0, nullptr);
    // The holder has 60 units, so 56 of them are 50 times h and 6 times i, while the cut at 40
    // below leaves h alone.
    EXPECT_EQ(lines[0], u"ThrMtx'CCC' by " + holder.substr(0, 56));
    lines.clear();
    rscph_DescrSemaphore(holder.c_str(), 7, writer, &lines, 0, nullptr);
    EXPECT_EQ(lines[0], u"ThrMtx'CCC' by " + holder.substr(0, 40) + u" at 7");
}

// The entry hook is a plain function pointer that can't capture anything, so what it records goes
// to namespace scope and has to be cleared before use.
std::vector<std::pair<U16, int>> g_entered;
void recordEntry(const VUN_UTF16* name, int, const void*, int, void**, int location) {
    g_entered.emplace_back(name, location);
}

TEST(Hooks, BlockAllocationAndRelease) {
    void* block = reinterpret_cast<void*>(1);
    char first = 9, attached = 9, destroyed = 0;
    VUN_UTF16 kind[12];
    EXPECT_EQ(rscph_AllocateCCCC(&block, &first, &attached, kind, 4096, 64, 24, 12), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(attached, 0);
    EXPECT_EQ(U16(kind, 12), u"malloc      ");
    EXPECT_EQ(rscph_ReleaseCCCC(block, 23, &destroyed), 0);
    EXPECT_EQ(destroyed, 1);
    cptest::CaptureWriters capture;
    // A negative size fails with 1. The pointer still holds the released block from above, so the
    // null check proves that a failure clears it; the 64 passed as location returns in the error
    // entry.
    EXPECT_EQ(rscph_AllocateCCCC(&block, &first, &attached, kind, -5, 64, 24, 12), 1);
    EXPECT_EQ(block, nullptr);
    const duvi_error_entry& e = rscple_last_error()->entries[0];
    EXPECT_EQ(U16(e.msg_id, 3), u"F33");
    EXPECT_EQ(U16(e.text, 41), u"cannot malloc for char code convert cache");
    EXPECT_EQ(e.location, 64);
    // With trace switch 1 on, both announce themselves to the entry hook.
    const unsigned char on[24] = {0, 1};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwcf__(&recordEntry);
    g_entered.clear();
    ASSERT_EQ(rscph_AllocateCCCC(&block, &first, &attached, kind, 64, 65, 24, 12), 0);
    rscph_ReleaseCCCC(block, 23, nullptr);
    // Both hooks must go back before the test returns: the switch bytes are a local array, and the
    // recorder would go on collecting entries from later tests.
    duviSetHook_rstrwcf__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    const std::vector<std::pair<U16, int>> want = {{u"rscph_AllocateCCCC", 65}, {u"rscph_ReleaseCCCC", 23}};
    EXPECT_EQ(g_entered, want);
}

TEST(Hooks, WaitBeforeClearingSleepsThroughItsHook) {
    duviSetHook_rstr_sleep(&sleepNot);
    cptest::CaptureWriters capture;
    // The replaced hook returns 42 without sleeping, so this result shows both that the wait went
    // through the hook and that its return value is handed on.
    EXPECT_EQ(default_WaitBefClearCCCC(0), 42);
    EXPECT_TRUE(capture.lines(1).empty());  // its lines go to the trace
    duviSetHook_rstr_sleep(nullptr);
}

}  // namespace
