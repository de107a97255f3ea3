// Log lines, system-log records, trace patterns, stack lines and the small services.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

// Checks the log lines, system-log records, pattern matching and small helpers that go with the
// trace writer. Tests on the fixture get a new trace file, write between DpLock and DpUnlock, and
// compare what Body reads back from the file. System-log records take another path: a writer hook
// collects them in the global vector records, and the test looks at them only after the last one
// is written. The pattern table is shared as well, so its test empties it at the start and at the
// end.
class DpLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        path_ = OpenTrace(dir_);
    }
    void TearDown() override {
        // The hooks outlive a test. Left in place, they would send later system-log calls into
        // Writer, and a test that expects calls without hooks to be dropped would fail.
        CTrcHookRslg(nullptr, nullptr, nullptr);
        ResetTrace();
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(DpLogTest, LogLinesIntoTheTrace) {
    std::string thr = ThrPrefix();
    DpLock();
    // Set before the log calls because each line ends with the saved location: the base name
    // padded to 12 columns, a blank, then the line number.
    CTrcSaveLocation(u"/x/msxxi.cpp", 321);
    // The id is cut to three units, Q1Kx to Q1K. A newline at the end of the text stays where it
    // is, so the location falls on a line of its own.
    DpELogErr(tf, u"Q1Kx", u"compat %d failed\n", 3);
    // A short id is right-aligned in three columns, and runs of blanks in the text shrink to one.
    DpELog(u"AB", u"spaced   out    text");
    DpELogFun(u"Q1K", u"first", u"second", u"f%s", u"un");
    // A component of level 1 takes log lines, behind the thread prefix.
    TRACE_HANDLE comp = nullptr;
    ASSERT_EQ(CTrcNewComp(u'l', &comp, nullptr), 0);
    DpELogErr(comp, u"C01", u"comp");
    DpUnlock();
    EXPECT_EQ(Body(path_), thr + "***LOG Q1K=> compat 3 failed\n [msxxi.cpp    321]\n" +    //
                               thr + "***LOG  AB=> spaced out text [msxxi.cpp    321]\n" +  //
                               thr + "***LOG Q1K=> first, second (fun) [msxxi.cpp    321]\n" + thr +
                               "L  ***LOG C01=> comp [msxxi.cpp    321]\n");
}

// Owns copies of the strings, so a record can still be compared after the writer hook has
// returned.
struct Record {
    int type;
    std::u16string id, text;
};
// Nothing empties this vector, so the check for 12 records counts everything written since the
// process started.
std::vector<Record> records;
void Writer(int type, const VUN_UTF16* id, const VUN_UTF16* record) {
    records.push_back({type, id, record});
    errno = EBADF;  // the callers keep their errno
}
// Blank-pads to the width, as an embedding program's copy hook would.
void Copy(VUN_UTF16* dst, const VUN_UTF16* text, int width) {
    // Fills exactly width units and adds no terminator: "fun" at width 38 gives 3 units and 35
    // blanks.
    int n = 0;
    for (; n < width && text[n] != 0; ++n) dst[n] = text[n];
    for (; n < width; ++n) dst[n] = u' ';
}

TEST_F(DpLogTest, SystemLogRecordsOnlyBehindHooks) {
    DpLock();
    CTrcSaveLocation(u"ms.cpp", 77);
    // With no hooks set, all three calls drop their record; none is kept for a writer that is
    // hooked in later.
    DpSLogErr(tf, u"Q1K", u"lost");
    DpSLogFun(u"Q1K", u"a", u"b", u"lost");
    DpSLog(u"Q1K", u"lost");
    DpUnlock();
    EXPECT_TRUE(records.empty());
    CTrcHookRslg(nullptr, Writer, Copy);
    DpLock();
    errno = EINTR;
    // Fixed layout of 64 units: the text padded to 52, the file name in 8 columns, the line number
    // right-aligned in 4.
    DpSLog(u"S01", u"short %d", 1);
    // 60 units do not fit into 52, so the record changes to type 32: text padded to 64, no
    // location.
    DpSLog(u"S02", u"%s", std::u16string(60, u'l').c_str());
    // The text gets 38 units, the two names 7 each and the location 12, again 64 in all.
    // "first-long" is therefore cut to "first-l".
    DpSLogFun(u"F01", u"first-long", u"2nd", u"fun");
    DpSLogErr(tf, u"E01", u"err %s", u"x");
    // The location takes only the room the 100 units leave after the text.
    DpSLogErr(tf, u"E02", u"%s", std::u16string(95, u'e').c_str());
    DpSLogErr(tf, u"E03", u"%s", std::u16string(120, u'e').c_str());
    EXPECT_EQ(errno, EINTR);
    // The short forms hold texts up to their widths: 52 units for DpSLog, 38 for
    // DpSLogFun, whose longer texts go on as DpSLog's.
    DpSLog(u"S03", u"%s", std::u16string(52, u'm').c_str());
    DpSLog(u"S04", u"%s", std::u16string(53, u'n').c_str());
    DpSLogFun(u"F02", u"a", u"b", u"%s", std::u16string(38, u'f').c_str());
    // One unit over 38 gives up the two names: the record becomes type 108, with 39 units of text,
    // 13 blanks and the location.
    DpSLogFun(u"F03", u"a", u"b", u"%s", std::u16string(39, u'g').c_str());
    // A level-1 component takes the record.
    TRACE_HANDLE comp = nullptr;
    ASSERT_EQ(CTrcNewComp(u'k', &comp, nullptr), 0);
    DpSLogErr(comp, u"E04", u"comp");
    // The line number takes 4 columns, cut like "%4.4s".
    CTrcSaveLocation(u"ms.cpp", 12345);
    DpSLog(u"S05", u"x");
    DpUnlock();
    // An ASSERT, because the checks below index up to records[11] and must not run on a shorter
    // vector.
    ASSERT_EQ(records.size(), 12u);
    const std::u16string loc = u"ms.cpp    77";
    EXPECT_EQ(records[6].type, 108);
    EXPECT_EQ(records[6].text, std::u16string(52, u'm') + loc);
    EXPECT_EQ(records[7].type, 32);
    EXPECT_EQ(records[7].text, std::u16string(53, u'n') + std::u16string(11, u' '));
    EXPECT_EQ(records[8].type, 109);
    EXPECT_EQ(records[8].text, std::u16string(38, u'f') + u"a      b      " + loc);
    EXPECT_EQ(records[9].type, 108);
    EXPECT_EQ(records[9].text, std::u16string(39, u'g') + std::u16string(13, u' ') + loc);
    EXPECT_EQ(records[10].text, u"compms.cpp      77");
    EXPECT_EQ(records[11].text, u"x" + std::u16string(51, u' ') + u"ms.cpp  1234");
    // 95 units of text leave room for 4 of the location, since a record holds 99 units besides its
    // terminator.
    EXPECT_EQ(records[4].text, std::u16string(95, u'e') + u"ms.c");
    EXPECT_EQ(records[5].text, std::u16string(99, u'e'));
    EXPECT_EQ(records[0].type, 108);
    EXPECT_EQ(records[0].text, u"short 1" + std::u16string(45, u' ') + u"ms.cpp    77");
    EXPECT_EQ(records[1].type, 32);
    EXPECT_EQ(records[1].text, std::u16string(60, u'l') + u"    ");
    EXPECT_EQ(records[2].type, 109);
    EXPECT_EQ(records[2].text, u"fun" + std::u16string(35, u' ') + u"first-l2nd    ms.cpp    77");
    EXPECT_EQ(records[3].type, 32);
    EXPECT_EQ(records[3].id, u"E01");
    EXPECT_EQ(records[3].text, u"err xms.cpp      77");
}

TEST(DpPatterns, MatcherCases) {
    // A pattern may match anywhere in the text, but a leading '?' stands for the first unit only:
    // "?bc" matches "abcd" and fails on "xabc", where the match would have to begin at the second
    // unit.
    struct Case {
        const char16_t* text;
        const char16_t* pattern;
        bool match;
    };
    const Case cases[] = {
        {u"[Thr 1] connection refused by peer", u"conn*refused", true},
        {u"connection was reset", u"conn*refused", false},
        {u"xx abc yy", u"*abc", true},
        {u"xx ab yy", u"*abc", false},
        {u"abcd", u"?bc", true},
        {u"xabc", u"?bc", false},
        {u"a*b", u"a\\*b", true},
        {u"axxb", u"a\\*b", false},
        {u"ab", u"abc", false},
        {u"ab", u"a*b*c", false},
        {u"ab", u"a*b", true},   // '*' also stands for nothing
        {u"ab", u"a\\", false},  // a '\' at the pattern's end fails
        {u"one two", u"two", true},
        {u"Two", u"two", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DpTrcStringMatch(c.text, c.pattern), c.match)
            << std::string(c.pattern, c.pattern + strlenU16(c.pattern));
    }
    EXPECT_TRUE(DpTrcPatternMatch(u"TWO", u"two", false, true));
    // Ignoring the case maps through the runtime's classification, which
    // knows letters newer than the built-in tables.
    EXPECT_TRUE(DpTrcPatternMatch(u"\uA641x", u"\uA640X", false, true));
    EXPECT_FALSE(DpTrcPatternMatch(u"twos", u"two", false, false));
    // The third argument allows text to remain behind the pattern, here the "s" of "twos"; the
    // fourth ignores case.
    EXPECT_TRUE(DpTrcPatternMatch(u"twos", u"two", true, false));
    EXPECT_FALSE(DpTrcPatternMatch(u"a", u"a\\", true, false));
}

TEST(DpPatterns, TableOf32) {
    DpTrcRmAllPattern();
    const VUN_UTF16* got[40];
    for (int i = 0; i < 32; ++i) {
        // i % 16 stores p0 to p15 twice, which fills the 32 places and gives each name a
        // duplicate.
        std::u16string p = u"p" + U16(std::to_string(i % 16));
        ASSERT_EQ(DpTrcAddPattern(p.c_str(), nullptr), 0);
    }
    EXPECT_EQ(DpTrcAddPattern(u"extra", nullptr), -1);
    // A count of 0 fills nothing but still returns the number stored.
    EXPECT_EQ(DpTrcGetPatterns(got, 0), 32);
    DpTrcRmPattern(u"p3");  // stored twice
    EXPECT_EQ(DpTrcGetPatterns(got, 40), 30);
    for (int i = 0; i < 30; ++i) EXPECT_NE(std::u16string(got[i]), u"p3");
    // Removing both copies of p3 closes the gaps and keeps the order, so p4 moves up to index 3.
    EXPECT_EQ(std::u16string(got[3]), u"p4");
    DpTrcRmAllPattern();
    EXPECT_EQ(DpTrcGetPatterns(got, 40), 0);
    // Neighbouring copies go in one call.
    DpTrcAddPattern(u"d", nullptr);
    DpTrcAddPattern(u"d", nullptr);
    DpTrcAddPattern(u"e", nullptr);
    // Only count entries are filled, whatever the number stored.
    const VUN_UTF16 kept[] = u"kept";
    got[1] = kept;
    EXPECT_EQ(DpTrcGetPatterns(got, 1), 3);
    EXPECT_EQ(got[1], kept);
    // Removing the first "d" moves the second into its place; a loop that stepped on without
    // looking there again would leave it.
    DpTrcRmPattern(u"d");
    EXPECT_EQ(DpTrcGetPatterns(got, 40), 1);
    EXPECT_EQ(std::u16string(got[0]), u"e");
    DpTrcRmAllPattern();
}

TEST(DpSmall, NumbersSpacesAndLoggingSpecs) {
    VUN_UTF16 buf[40];
    struct Num {
        int64_t value;
        int size;
        std::u16string text;
    };
    const Num nums[] = {
        {0, 40, u"0"},
        {1234567, 40, u"1.234.567"},
        {-1000, 40, u"-1.000"},
        {999, 40, u"999"},
        {1234567, 4, u"567"},
        {1234, 5, u".234"},  // size - 1 units, a separator among them
        {INT64_MIN, 40, u"-9.223.372.036.854.775.808"},
        {INT64_MAX, 40, u"9.223.372.036.854.775.807"},
    };
    // The size includes the terminator, and digits are lost from the front: 1234567 in 4 units
    // leaves "567". INT64_MIN is a case of its own because its positive value does not fit into
    // int64_t.
    for (const Num& n : nums) EXPECT_EQ(std::u16string(DpTrcLtoA(n.value, buf, n.size)), n.text) << n.value;

    VUN_UTF16 text[] = u"a   b  c";
    DpCompSpace(text, 8);
    // Compared over all 8 units, so that the zeros filling the freed tail are checked too.
    EXPECT_EQ(std::u16string(text, 8), std::u16string(u"a b c\0\0\0", 8));

    struct Spec {
        const char16_t* spec;
        int rc;
        CTRC_LOGGING_INFO info;
    };
    const Spec specs[] = {
        {u"off", 0, {0, 7, 7}},
        {u"ON, 10M, GLOBAL=ON", 0, {1, 10 * 1048576LL, 1}},
        {u"ON 500 K", 0, {1, 500 * 1024LL, 0}},
        {u"on,2k", 0, {1, 2048, 0}},
        {u"ON 9M", 0, {1, 9 * 1048576LL, 0}},
        // No letter behind the digits: the unit is the next token's first character.
        {u"ON 5; M", 0, {1, 5 * 1048576LL, 0}},
        {u"ON 7/ k,global=on", 0, {1, 7 * 1024LL, 1}},
        {u"ON 7/ GLOBAL=ON", -1, {7, 7, 7}},
        {u"ON, 5", -1, {7, 7, 7}},
        {u"ON, 5G", -1, {7, 7, 7}},
        {u"", -1, {7, 7, 7}},
        {u"maybe", -1, {7, 7, 7}},
    };
    for (const Spec& s : specs) {
        // The 7s show which fields were written: "off" sets active alone, and a rejected
        // specification leaves all three as they were.
        CTRC_LOGGING_INFO info{7, 7, 7};
        EXPECT_EQ(CTrcGetLoggingInfo(s.spec, &info), s.rc);
        EXPECT_EQ(info.active, s.info.active);
        EXPECT_EQ(info.size, s.info.size);
        EXPECT_EQ(info.global, s.info.global);
        EXPECT_EQ(CTrcGetLoggingInfo(s.spec, nullptr), s.rc);
    }
}

TEST_F(DpLogTest, StackLinesAndPerrno) {
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    fake_now = {1000, 0};
    EXPECT_EQ(CTrcStack(tf.load()), 0);
    DpLock();
    errno = ENOENT;
    DpTrcNoTiNoThr(tf, u"x");
    perrno(tf);  // no newline, no flush
    errno = 5000;
    perrno(tf);
    DpUnlock();
    // perrno does not flush, so without this the file read below could lack its text.
    fflush(tf);
    std::string thr = ThrPrefix();
    EXPECT_EQ(Body(path_), thr + "------------------ C-STACK ----------------------\n" + thr +
                               "------------------ c-stack end ------------------\n" + "x (" +
                               std::to_string(ENOENT) + ": " + strerror(ENOENT) + ")" +
                               " (5000) - no string representation");
    EXPECT_EQ(DpTDumpStackAddrs(), -1);
}

}  // namespace
