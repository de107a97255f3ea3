// The trace writer against real trace files read back as bytes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "locale_support.h"
#include "runtime/sanitizers.h"
#include "thread_start.h"
#include "trace_support.h"

using namespace trace_test;

namespace {

using process_test::kThreaded;

// Checks the trace writer by reading back the bytes it puts into real files. Each fixture test
// opens a new trace, writes records between DpLock and DpUnlock and compares the whole text behind
// the file header. Much of the input is global state: EntLev is the level of the next calls,
// CTrcSaveLocation supplies the location of later error lines, errno feeds the system-error calls,
// and a fake clock drives the stamps. These must be set before the call they are meant for, and
// again after a test opens another trace file. TearDown resets the trace.
class DpTrcTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kThreaded);
        path_ = OpenTrace(dir_);
    }
    void TearDown() override { ResetTrace(); }
    // Reads the file anew and returns everything written so far, so a test with several stages
    // keeps adding to one expected text.
    std::string Out() const { return Body(path_); }

    TempDir dir_;
    std::string path_;
};

TEST_F(DpTrcTest, NormalErrorWarningAndSystemErrorRecords) {
    std::string thr = ThrPrefix();
    DpLock();
    DpTrc(tf, u"plain %d %s\n", 42, u"x\u00e4\u20ac");
    // Without a saved location the brackets hold 13 blanks: 12 for the name, one before the
    // missing number.
    DpTrcErr(tf, u"no location yet\n");
    CTrcSaveLocation(u"/src/ni/nixxi_io.cpp", 1234);  // nine-unit base name
    DpTrcErr(tf, u"failed %s\n", u"hard");
    // A text without a final newline still ends in the location and a newline.
    DpTrcWarn(tf, u"careful");
    // The name is cut to 12 units and the number to its first 5 digits, so 123456 shows as 12345.
    CTrcSaveLocation(u"a_very_long_source_name.cpp", 123456);
    DpTrcErrNoThr(tf, u"cut\n");
    CTrcSaveLocation(u"noslash.cpp", 7);
    // Set directly before the call, because DpSysErr reports whatever errno holds when it is
    // entered.
    errno = EACCES;
    DpSysErr(tf, u"open %s\n", u"f");
    DpTrcNoThr(tf, u"no thread\n");
    // The A7 calls take an 8-bit format and 8-bit %s arguments; the u"" calls take UTF-16 for
    // both.
    DpTrcA7(tf, "eight %s %d\n", "bit", 8);
    DpTrcErrA7(tf, "eight err\n");
    DpUnlock();
    std::string expect = thr + "plain 42 x\xc3\xa4\xe2\x82\xac\n" +                //
                         thr + "*** ERROR => no location yet [             ]\n" +  //
                         thr + "*** ERROR => failed hard [nixxi_io.cpp 1234]\n" +  //
                         thr + "*** WARNING => careful [nixxi_io.cpp 1234]\n" +    //
                         "*** ERROR => cut [a_very_long_ 12345]\n" +               //
                         thr + "*** ERROR => open f (" + std::to_string(EACCES) + ": " + strerror(EACCES) +
                         ") [noslash.cpp  7]\n" +  //
                         "no thread\n" +           //
                         thr + "eight bit 8\n" +   //
                         thr + "*** ERROR => eight err [noslash.cpp  7]\n";
    EXPECT_EQ(Out(), expect);
}

TEST_F(DpTrcTest, SystemErrorTextsAreGlibcs) {
    std::string expect;
    DpLock();
    CTrcSaveLocation(u"x.c", 1);
    for (int e : {EPERM, ENOENT, EINTR, ECONNREFUSED, ETIMEDOUT, EADDRINUSE}) {
        errno = e;
        DpSysErrNoThr(tf, u"call\n");
        expect += "*** ERROR => call (" + std::to_string(e) + ": " + strerror(e) + ") [x.c          1]\n";
    }
    // A number without a system text gets a fixed wording in place of strerror's "Unknown error".
    errno = 4711;
    DpSysErrNoThrA7(tf, "odd\n");
    expect += "*** ERROR => odd (4711: illegal errno) [x.c          1]\n";
    DpUnlock();
    EXPECT_EQ(Out(), expect);

    // A text translated for the thread's locale keeps its characters; one of
    // 256 bytes or more is too long, whatever it is in units.
    locale_test::TranslatedErrorTexts translated;
    ASSERT_TRUE(translated.ok());
    DpLock();
    for (int e : {EINVAL, EPERM, ENOENT}) {
        errno = e;
        DpSysErrNoThr(tf, u"call\n");
    }
    DpUnlock();
    // The numbers are EINVAL, EPERM and ENOENT in the order of the loop. The second text, with 255
    // bytes, is the longest that is still shown.
    expect += "*** ERROR => call (22: " + std::string(locale_test::kEinvalText) + ") [x.c          1]\n";
    expect += "*** ERROR => call (1: " + locale_test::Text255() + ") [x.c          1]\n";
    expect += "*** ERROR => call (2: error text too long) [x.c          1]\n";
    EXPECT_EQ(Out(), expect);

    // The caller's errno outlives a write that fails.
    FILE* read_only = fopen(path_.c_str(), "r");
    ASSERT_NE(read_only, nullptr);
    DpLock();
    errno = EPIPE;
    DpSysErrNoThr(read_only, u"call\n");
    EXPECT_EQ(errno, EPIPE);
    DpUnlock();
    fclose(read_only);
}

TEST_F(DpTrcTest, MultiLineRecords) {
    std::string thr = ThrPrefix();
    DpLock();
    CTrcSaveLocation(u"m.c", 9);
    DpTrc(tf, u"a\nb\n");
    // Unlike a normal record, an error record has the thread prefix on its first line only. Its
    // last newline moves behind the location.
    DpTrcErr(tf, u"a\nb\n");
    // The '\r' behind the last newline starts no new line, so it gets no prefix.
    DpTrc(tf, u"c\n\r");
    DpUnlock();
    EXPECT_EQ(Out(),
              thr + "a\n" + thr + "b\n" + thr + "*** ERROR => a\nb [m.c          9]\n" + thr + "c\n\r");
}

TEST_F(DpTrcTest, ComponentsFilterPrefixAndIndent) {
    TRACE_HANDLE n = nullptr, m = nullptr;
    ASSERT_EQ(CTrcNewComp(u'n', &n, nullptr), 0);
    ASSERT_EQ(CTrcNewComp(u'm', &m, nullptr), 0);
    std::string thr = ThrPrefix();
    DpLock();
    CTrcSaveLocation(u"c.c", 3);
    DpTrc(n, u"dropped at level 2\n");
    // EntLev is the level of the calls that follow. A new component takes level 1 and drops level
    // 2, while its errors and warnings pass at either.
    EntLev = 1;
    DpTrc(n, u"passes at 1\n");
    EntLev = 2;
    DpTrcErr(n, u"error passes\n");
    DpTrcWarn(n, u"warning passes\n");
    errno = ENOENT;
    DpSysErr(n, u"syserr passes\n");
    // Leaves the line open on purpose. The next record comes from component n, so the writer must
    // end this line first, or two components would share it.
    DpTrc(m, u"open ");  // no final newline
    EntLev = 1;
    DpTrc(n, u"other comp\n");
    EntLev = 2;
    // m writes twice in a row here, so its line goes on: the thread prefix is repeated, the letter
    // is not.
    DpTrc(m, u"m1 ");
    DpTrc(m, u"m2\n");
    // An indent step is two blanks wide, but a line shows 31 at most; the 100 itself is kept in
    // the component.
    CTrcSetHdlIndent(m, 100);
    DpTrcNoThr(m, u"deep\n");
    DpTrcErrNoThr(m, u"deep error\n");
    // 100 - 99 leaves one step, hence two blanks before x and y. Had the setter cut the value to
    // what a line shows, this would end below zero.
    CTrcChangeHdlIndent(m, -99);
    DpTrcNoThr(m, u"x\ny\n");
    // A negative indent counts as none: the tag follows directly behind the letter's columns.
    CTrcSetHdlIndent(m, -5);
    CTrcSetTag(u"TAG ");
    DpTrcNoThr(m, u"tagged\n");
    DpUnlock();
    std::string deep(31, ' ');
    std::string expect = "N  " + thr + "passes at 1\n" +                                     //
                         "N  " + thr + "*** ERROR => error passes [c.c          3]\n" +      //
                         "N  " + thr + "*** WARNING => warning passes [c.c          3]\n" +  //
                         "N  " + thr + "*** ERROR => syserr passes (2: " + strerror(ENOENT) +
                         ") [c.c          3]\n" +              //
                         "M  " + thr + "open \n" +             // another component breaks the line
                         "N  " + thr + "other comp\n" +        //
                         "M  " + thr + "m1 " + thr + "m2\n" +  // same component continues the line
                         "M  " + deep + "deep\n" +             //
                         "M  " + deep + "*** ERROR => deep error [c.c          3]\n" +  //
                         "M    x\nM    y\n" +                                           //
                         "M  TAG tagged\n";
    EXPECT_EQ(Out(), expect);
    DpLock();
    // An address 4 bytes into an entry is no valid handle. The record must be dropped and a
    // diagnosis written instead.
    DpTrc(reinterpret_cast<TRACE_HANDLE>(reinterpret_cast<char*>(n) + 4), u"stale\n");
    DpUnlock();
    std::string out = Out();
    EXPECT_EQ(out.find("stale"), std::string::npos);
    EXPECT_NE(out.find("ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n         hdl                      ="),
              std::string::npos);

    // A component at level 0 writes nothing, not even errors or stamps.
    ASSERT_EQ(CTrcSetParam(n, CTP_TRACELEVEL, 0), 0);
    // Only the length is compared from here on: dropped calls must not add a single byte.
    const size_t before = Out().size();
    // Stamps are switched on so that the DpTrcTime call below has something to suppress.
    ct_time_res = 1;
    DpLock();
    EntLev = 1;
    DpTrc(n, u"dropped\n");
    EntLev = 2;
    DpTrcErr(n, u"dropped error\n");
    DpTrcWarn(n, u"dropped warning\n");
    DpSysErr(n, u"dropped system error\n");
    DpTrcTime(n);
    DpUnlock();
    ct_time_res = 0;
    EXPECT_EQ(Out().size(), before);
}

TEST_F(DpTrcTest, HandlesAreResolvedOnEveryCall) {
    TRACE_HANDLE c = nullptr;
    ASSERT_EQ(CTrcNewComp(u'r', &c, nullptr), 0);
    CTrcSetHdlIndent(c, 3);
    FILE* stream = nullptr;
    // Filled with values that no correct answer contains, so a field left unset would show.
    CTRC_HDL_INFO info{u'?', 9, 9};
    CTRC_THR_ADM* rec = nullptr;
    CTrcTransHdl2(c, &stream, &info, &rec);
    EXPECT_EQ(stream, ctrc_fp.load());
    EXPECT_EQ(info.letter, u'R');
    EXPECT_EQ(info.level, CTrcCompLev(c));
    EXPECT_EQ(info.indent, 3);
    // A component handle also yields the calling thread's record; the loop below expects null for
    // plain streams.
    EXPECT_EQ(rec, CTrcIGetThrAdm(nullptr));
    ASSERT_NE(rec, nullptr);
    VUN_UTF16 letter = 0;
    int level = -1;
    CTrcTransHdl(c, &stream, &letter, &level);
    EXPECT_EQ(letter, u'R');
    EXPECT_EQ(level, CTrcCompLev(c));
    // A stream is itself, null is standard error; neither has a letter or a record.
    for (TRACE_HANDLE h : {static_cast<TRACE_HANDLE>(tf.load()), static_cast<TRACE_HANDLE>(nullptr)}) {
        info = CTRC_HDL_INFO{u'?', 9, 9};
        CTrcTransHdl2(h, &stream, &info, &rec);
        EXPECT_EQ(stream, h != nullptr ? h : stderr);
        EXPECT_EQ(info.letter, 0);
        EXPECT_EQ(info.level, 0);
        EXPECT_EQ(info.indent, 0);
        EXPECT_EQ(rec, nullptr);
        EXPECT_EQ(CTrcFp(h), stream);
    }
    EXPECT_EQ(CaptureStderr(dir_, [] { DpTrcNoThr(nullptr, u"to standard error\n"); }),
              "to standard error\n");

    // Inside the table but not handed out: the table start, the first free
    // entry, an address inside an entry. Diagnosed, never used as a stream.
    using vun::trc::ctrcadm;
    using vun::trc::next_free_comp;
    const TRACE_HANDLE stale[] = {reinterpret_cast<TRACE_HANDLE>(&ctrcadm[0]),
                                  reinterpret_cast<TRACE_HANDLE>(&ctrcadm[next_free_comp]),
                                  reinterpret_cast<TRACE_HANDLE>(reinterpret_cast<char*>(c) + 4)};
    for (TRACE_HANDLE h : stale) {
        size_t before = Out().size();
        EXPECT_EQ(CTrcFp(h), nullptr);
        DpLock();
        DpTrc(h, u"stale\n");
        DpUnlock();
        auto hex = [](const void* p) { return reinterpret_cast<unsigned long>(p); };
        char expect[512];
        snprintf(expect, sizeof expect,
                 "ERROR => CTRC_IS_HANDLE2 != CTRC_IS_HANDLE\n         hdl                      =%lx\n"
                 "         ctrcadm                  =%lx\n         next_free_comp           =%d\n"
                 "         ctrcadm + next_free_comp =%lx\n",
                 hex(h), hex(&ctrcadm[0]), next_free_comp, hex(&ctrcadm[next_free_comp]));
        // Two calls, CTrcFp and DpTrc, leave the message twice, and the text "stale" appears
        // nowhere.
        EXPECT_EQ(Out().substr(before), std::string(expect) + expect);
    }

    // Without a first trace file a component line goes to standard error.
    FILE* first = ctrc_fp.exchange(nullptr);
    EntLev = 1;
    // Three indent steps give six blanks behind the letter's three columns.
    EXPECT_EQ(CaptureStderr(dir_, [c] { DpTrcNoThr(c, u"no file\n"); }), "R        no file\n");
    EntLev = 2;
    ctrc_fp = first;
}

// Stamp lines as glibc writes them for a time in UTC.
std::string UtcStampLine(time_t s) {
    tm p{};
    gmtime_r(&s, &p);
    char b[64];
    asctime_r(&p, b);
    // asctime_r gives 24 characters and a newline for a four-digit year; the newline is cut off
    // and added again, so the result does not depend on it.
    return std::string(b, 24) + "\n";
}

std::string UtcTenthLine(time_t s, long usec) {
    tm p{};
    gmtime_r(&s, &p);
    char b[64];
    strftime(b, sizeof b, "%a %b %e %H:%M:%S", &p);
    char tail[32];
    // Despite the function's name the fraction has three digits: 250000 microseconds become
    // ":250".
    snprintf(tail, sizeof tail, ":%03ld %4.4d\n", usec / 1000, p.tm_year + 1900);
    return std::string(b) + tail;
}

TEST_F(DpTrcTest, StampsFollowTheClock) {
    // Stamp texts are glibc's for the injected time in a fixed zone.
    setenv("TZ", "UTC0", 1);
    // The C library has to be told of the changed TZ, or local times could still use the old zone.
    tzset();
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    fake_now = {1765401863, 0};  // one second, 45 lines
    DpLock();
    for (int i = 1; i <= 45; ++i) DpTrcNoThr(tf, u"l%d\n", i);
    DpUnlock();
    time_t t = fake_now.tv_sec;
    tm parts{};
    gmtime_r(&t, &parts);
    char asc[64];
    asctime_r(&parts, asc);
    std::string stamp = std::string(asc, 24) + "\n";
    std::string expect;
    for (int i = 1; i <= 45; ++i) {
        if (i == 1 || i == 41) expect += stamp;
        expect += "l" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(Out(), expect);

    // Tenths: 150 ms after the last stamp is due, 50 ms is not.
    path_ = OpenTrace(dir_, "tenths.trc");
    vun::trc::SetClock(FakeClock);
    ct_time_res = 10;
    fake_now = {1765401870, 100000};
    DpLock();
    DpTrcNoThr(tf, u"a\n");
    fake_now.tv_usec = 150000;
    DpTrcNoThr(tf, u"b\n");
    // 150 ms after the stamp at 100000, though only 100 ms after line b: the wait runs from the
    // last stamp, not from the last line.
    fake_now.tv_usec = 250000;
    DpTrcNoThr(tf, u"c\n");
    DpUnlock();
    EXPECT_EQ(Out(), UtcTenthLine(fake_now.tv_sec, 100000) + "a\nb\n" +
                         UtcTenthLine(fake_now.tv_sec, 250000) + "c\n");

    // Level 1: an empty line before each stamp; a component adds its letter.
    path_ = OpenTrace(dir_, "level1.trc", 1);
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    fake_now = {1765401900, 0};
    TRACE_HANDLE q = nullptr;
    CTrcNewComp(u'q', &q, nullptr);
    DpLock();
    DpTrcNoThr(tf, u"x\n");
    // Lets the component's line pass, as it takes level 1 only.
    EntLev = 1;
    fake_now.tv_sec += 1;
    DpTrcNoThr(q, u"y\n");
    EntLev = 2;
    DpUnlock();
    // The component's letter also stands on the empty line and on the stamp: "Q  " before the
    // empty line's end, "Q " before the stamp.
    EXPECT_EQ(Out(), "\n" + UtcStampLine(1765401900) + "x\nQ  \nQ " + UtcStampLine(1765401901) + "Q  y\n");

    // Maximum 1: every line and continuation line starts with the prefix.
    path_ = OpenTrace(dir_, "prefix.trc");
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    // With a maximum of 1 the time moves from separate stamp lines into a prefix in front of the
    // thread prefix.
    CTrcSetMaxLinesBetweenTimestamps(1);
    fake_now = {1765401863, 0};
    std::string thr = ThrPrefix();
    DpLock();
    DpTrc(tf, u"one\ntwo\n");
    DpTrc(tf, u"three\n");
    DpUnlock();
    char ymd[64];
    strftime(ymd, sizeof ymd, "[%Y-%m-%d-%H:%M:%S] ", &parts);
    // parts still holds the broken-down time of the first section, which works because fake_now
    // was set back to the same second.
    EXPECT_EQ(Out(), ymd + thr + "one\n" + ymd + thr + "two\n" + ymd + thr + "three\n");
    unsetenv("TZ");
}

// A clock whose reading leaves errno changed, as a look-up of zone files may.
int ClockThatSetsErrno(timeval* now) {
    *now = fake_now;
    errno = EIO;
    return 0;
}

TEST_F(DpTrcTest, StampPrefixesAndTheCallersErrno) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t sec = 1765401863;
    tm parts{};
    gmtime_r(&sec, &parts);
    char ymd[64];
    strftime(ymd, sizeof ymd, "[%Y-%m-%d-%H:%M:%S] ", &parts);
    const std::string thr = ThrPrefix();
    // Prefixes on every line: no empty line before them at level 1; a line
    // written without the stamp check has none on its continuation lines either.
    path_ = OpenTrace(dir_, "prefix1.trc", 1);
    vun::trc::SetClock(ClockThatSetsErrno);
    ct_time_res = 1;
    CTrcSetMaxLinesBetweenTimestamps(1);
    fake_now = {sec, 0};
    DpLock();
    errno = EINTR;
    DpTrcNoThr(tf, u"one\n");
    EXPECT_EQ(errno, EINTR);  // the stamp's own errno does not leak
    // Goes without the stamp check but still gets the thread prefix on both of its lines.
    DpTrcNoTi(tf, u"a\nb\n");
    DpUnlock();
    EXPECT_EQ(Out(), std::string(ymd) + "one\n" + thr + "a\n" + thr + "b\n");
    CTrcResetMaxLinesBetweenTimestamps();
    unsetenv("TZ");
    tzset();
}

// Day and month names of the thread's locale keep their characters in a stamp.
TEST_F(DpTrcTest, StampNamesInTheLocalesCharacters) {
    locale_test::OwnDayAndMonthNames names;
    // The locale is built at run time with localedef; where that fails there is nothing to
    // compare, so the test is skipped, not failed.
    if (!names.ok()) GTEST_SKIP() << "localedef cannot build a locale here";
    setenv("TZ", "UTC0", 1);
    tzset();
    vun::trc::SetClock(FakeClock);
    ct_time_res = 10;
    // One hour after the epoch, which gives the stamp a one-digit day, padded with a blank, and
    // the time 01:00:00:000.
    fake_now = {3600, 0};  // Thursday 1 January 1970
    DpLock();
    DpTrcNoThr(tf, u"x\n");
    DpUnlock();
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(Out(), "D\xc3\xb6 J\xc3\xa4n  1 01:00:00:000 1970\nx\n");
}

TEST_F(DpTrcTest, StampIntervalsStateAndStampOnlyCalls) {
    setenv("TZ", "UTC0", 1);
    tzset();
    vun::trc::SetClock(FakeClock);
    const time_t sec = 1765401863;
    // Resolution 5 waits a fifth of a second; 20 still a tenth.
    struct Case {
        int res;
        long quiet, due;  // microseconds after the first stamp
    } cases[] = {{5, 190000, 210000}, {20, 90000, 110000}};
    for (const Case& c : cases) {
        path_ = OpenTrace(dir_, "res" + std::to_string(c.res) + ".trc");
        vun::trc::SetClock(FakeClock);
        ct_time_res = c.res;
        fake_now = {sec, 100000};
        DpLock();
        DpTrcNoThr(tf, u"a\n");
        // Counted from the first stamp. Line b must not get one, or the wait for line c would
        // start anew.
        fake_now.tv_usec = 100000 + c.quiet;
        DpTrcNoThr(tf, u"b\n");
        fake_now.tv_usec = 100000 + c.due;
        DpTrcNoThr(tf, u"c\n");
        DpUnlock();
        EXPECT_EQ(Out(), UtcTenthLine(sec, 100000) + "a\nb\n" + UtcTenthLine(sec, 100000 + c.due) + "c\n")
            << c.res;
    }

    // A prefix with milliseconds on every line.
    path_ = OpenTrace(dir_, "msprefix.trc");
    vun::trc::SetClock(FakeClock);
    ct_time_res = 10;
    CTrcSetMaxLinesBetweenTimestamps(1);
    // 123456 microseconds appear as ",123": the rest is cut off.
    fake_now = {sec, 123456};
    DpLock();
    DpTrcNoThr(tf, u"one\n");
    DpUnlock();
    tm parts{};
    gmtime_r(&sec, &parts);
    char ymd[64];
    strftime(ymd, sizeof ymd, "[%Y-%m-%d-%H:%M:%S,123] ", &parts);
    EXPECT_EQ(Out(), std::string(ymd) + "one\n");
    CTrcResetMaxLinesBetweenTimestamps();

    // A component line keeps the thread's own stamp state, a stream line the
    // global one; the stamp-only calls write a stamp when one is due.
    // (A second no other case stamps, so the thread's own state is older.)
    path_ = OpenTrace(dir_, "state.trc");
    vun::trc::SetClock(FakeClock);
    ct_time_res = 1;
    const time_t own = sec + 1000;
    fake_now = {own, 0};
    TRACE_HANDLE c = nullptr;
    ASSERT_EQ(CTrcNewComp(u's', &c, nullptr), 0);
    std::string thr = ThrPrefix();
    DpLock();
    DpTrcNoThr(tf, u"global\n");
    EntLev = 1;
    // The stream line has already stamped this second in the global state. The component gets a
    // stamp of its own because the thread's state has not seen the second yet.
    DpTrcNoThr(c, u"own\n");
    DpTrcNoThr(c, u"own again\n");
    EntLev = 2;
    // No stamp, as the global state still holds this second; the component's stamp has not touched
    // it.
    DpTrcNoThr(tf, u"global again\n");
    // Nothing is due within the same second, so this call writes nothing. After the clock moves
    // on, the next one writes the thread prefix and a stamp.
    DpTrcTime(tf);
    fake_now.tv_sec = own + 1;
    DpTrcTime(tf);
    fake_now.tv_sec = own + 2;
    DpTrcTimeNoThr(tf);
    // The call before has just stamped this second, so the repetition adds nothing.
    DpTrcTimeNoThr(tf);
    DpUnlock();
    EXPECT_EQ(Out(), UtcStampLine(own) + "global\nS " + UtcStampLine(own) +
                         "S  own\nS  own again\nglobal again\n" + thr + UtcStampLine(own + 1) +
                         UtcStampLine(own + 2));
    unsetenv("TZ");
}

TEST_F(DpTrcTest, Truncation) {
    std::u16string arg(8190, u'z');  // room - 1 units: no room for the newline
    std::u16string fmt(1100, u'f');
    DpLock();
    // 8190 units and the newline make 8191, one more than fits beside the terminator. The newline
    // is lost and the truncation message starts with one of its own.
    DpTrcNoTiNoThr(tf, u"%s\n", arg.c_str());
    DpTrcNoTiNoThrA7(tf, "%s", std::string(8191, 'y').c_str());  // full length equals the room
    CTrcSaveLocation(u"t.c", 1);
    // A format over 1024 units brings a message first, then the record with the format cut to
    // 1024.
    DpTrcErrNoThr(tf, fmt.c_str());
    DpTrcErrNoThr(tf, fmt.substr(0, 1024).c_str());  // at the limit: whole, no message
    errno = ENOENT;
    DpSysErrNoThr(tf, fmt.c_str());  // cut without a message
    DpUnlock();
    std::string expect = std::string(8190, 'z') + "\n*** WARNING => data was truncated\n" +
                         std::string(8190, 'y') + "\n*** WARNING => data was truncated\n" +
                         "*** ERROR => Dptrc fmt string truncated\n" + "*** ERROR => " +
                         std::string(1024, 'f') + " [t.c          1]\n" + "*** ERROR => " +
                         std::string(1024, 'f') + " [t.c          1]\n" + "*** ERROR => " +
                         std::string(1024, 'f') + " (2: " + strerror(ENOENT) + ") [t.c          1]\n";
    EXPECT_EQ(Out(), expect);
}

TEST_F(DpTrcTest, ErrorSuffixOnlyWhereItFits) {
    // 8191 units hold a record: the tag takes 13, the suffix " [f.c          5]\n" 18,
    // a system error's part before it " (2: <text>)" more.
    const std::string sys = " (2: " + std::string(strerror(ENOENT)) + ")";
    // 8191 - 13 - 18 = 8160 units of text still leave room for the whole suffix. With one more the
    // suffix is left out entirely, newline included, and not cut.
    const int fits = 8191 - 13 - 18;
    struct Case {
        bool system;
        int text;
        std::string tail;  // what follows the text
    } cases[] = {
        {false, fits, " [f.c          5]\n"},
        {false, fits + 1, ""},
        {false, 8190, "\n*** WARNING => data was truncated\n"},  // cut to 8191 - 13 - 1
        {true, fits - static_cast<int>(sys.size()), sys + " [f.c          5]\n"},
        {true, fits - static_cast<int>(sys.size()) + 1, ""},
        {true, 8190, "\n*** WARNING => data was truncated\n"},
    };
    for (const Case& c : cases) {
        path_ = OpenTrace(dir_, "full.trc");
        std::u16string arg(c.text, u'z');
        DpLock();
        CTrcSaveLocation(u"f.c", 5);
        errno = ENOENT;
        if (c.system) {
            DpSysErrNoThr(tf, u"%s", arg.c_str());
        } else {
            DpTrcErrNoThr(tf, u"%s", arg.c_str());
        }
        DpUnlock();
        // Behind the tag 8178 units remain, one of them for the terminator, so a text of 8190
        // keeps 8177.
        const int kept = c.text < 8191 - 13 ? c.text : 8191 - 13 - 1;
        const std::string expect = "*** ERROR => " + std::string(kept, 'z') + c.tail;
        const std::string out = Out();
        // EXPECT_TRUE with a message of its own, because EXPECT_EQ would print two texts of 8000
        // characters; the last 60 bytes show which tail was written.
        EXPECT_TRUE(out == expect) << (c.system ? "system " : "error ") << c.text << ": " << out.size()
                                   << " bytes, ending " << out.substr(out.size() > 60 ? out.size() - 60 : 0);
    }
}

TEST_F(DpTrcTest, FormatterFailureWritesOnlyItsMessage) {
    // An 8-bit format whose wide argument has no 8-bit form in the C locale.
    DpLock();
    // Cleared so that the number in the message can only come from the failed conversion.
    errno = 0;
    DpTrcNoThrA7(tf, "wide %ls\n", L"\u20ac");
    DpTrcNoThrA7(tf, "after\n");
    DpUnlock();
    const std::string out = Out();
    // Compared only up to the bracket, since the location names a line inside the writer that
    // moves with each change there.
    const std::string head = "*** ERROR => DpTrcVSprintf err, errno=" + std::to_string(EILSEQ) + " [";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_NE(out.find("dptrc.cpp "), std::string::npos) << out;
    // Right behind the message comes the next record: no part of "wide" was written, and the
    // failure does not affect later calls.
    EXPECT_EQ(out.substr(out.find("]\n") + 2), "after\n");
}

TEST_F(DpTrcTest, FormatsWithoutDirectivesBypassTheFormatter) {
    DpLock();
    // Percent signs in an argument are plain text. Were the argument used as a format, %d and %s
    // would read arguments that do not exist.
    DpTrcNoThr(tf, u"%s", u"100%d %s\n");
    DpTrcNoThr(tf, u"%s\n", u"%n");
    DpTrcNoThr(tf, u"plain\n");
    // U+007F takes one byte in UTF-8 and U+0080 takes two, so a copy that treats units as bytes
    // goes wrong at the second.
    DpTrcNoThr(tf, u"\u007f\u0080\n");  // the first unit above 7 bits in UTF-8
    DpUnlock();
    EXPECT_EQ(Out(), "100%d %s\n%n\nplain\n\x7f\xc2\x80\n");
}

std::vector<std::u16string> seen_patterns;
// Copies the pattern, so the check does not depend on how long the pointer stays valid.
void OnPattern(TRACE_HANDLE, const VUN_UTF16* p) { seen_patterns.emplace_back(p); }

std::vector<long> size_hook_positions;
std::string size_hook_path;
bool size_hook_saw_message = false;
void OnSize(TRACE_HANDLE h, long position) {
    size_hook_positions.push_back(position);
    // Reads the file by its path, not through the stream, so text still waiting in a buffer would
    // not be found.
    size_hook_saw_message = ReadFile(size_hook_path).find("maximum file size reached") != std::string::npos;
    DpTrcNoThr(h, u"written by the hook\n");  // no second size check from inside
}
// Cuts the file as a hook that switches files would, behind the trace's back.
void CutInHook(TRACE_HANDLE h, long position) {
    size_hook_positions.push_back(position);
    // Sets the stream back before the file is cut; otherwise the next write would land at the old
    // offset and leave a gap of zero bytes.
    rewind(h);
    EXPECT_EQ(ftruncate(fileno(h), 0), 0);
}

TEST_F(DpTrcTest, PatternsAndTheSizeCheck) {
    ASSERT_EQ(DpTrcAddPattern(u"conn*refused", OnPattern), 0);
    DpLock();
    DpTrcNoThr(tf, u"connection refused here\n");
    DpTrcNoThr(tf, u"nothing\n");
    DpUnlock();
    // The record comes first, then the message about the match. The second line matches nothing
    // and gets no message.
    EXPECT_EQ(
        Out(),
        "connection refused here\n\nDpTrc: found match for pattern >conn*refused< in output\nnothing\n");
    EXPECT_EQ(seen_patterns, std::vector<std::u16string>{u"conn*refused"});
    DpTrcRmAllPattern();

    path_ = OpenTrace(dir_, "size.trc");
    size_hook_path = path_;
    // The size limit counts the whole file, so the header's length has to be added to every
    // expected position.
    long header = static_cast<long>(ReadFile(path_).size());
    ASSERT_EQ(DpTrcSetFileSizeHook(header + 11, OnSize), 0);
    DpLock();
    DpTrcNoThr(tf, u"0123456789\n");  // position header + 11: at the limit, not past it
    EXPECT_TRUE(size_hook_positions.empty());
    DpTrcNoThr(tf, u"x\n");  // header + 13
    DpUnlock();
    ASSERT_EQ(size_hook_positions.size(), 1u);
    // 11 bytes, then 2 more: the hook gets the position behind the record that crossed the limit,
    // before the message is added.
    EXPECT_EQ(size_hook_positions[0], header + 13);
    EXPECT_TRUE(size_hook_saw_message);  // on disk before the hook runs
    EXPECT_EQ(Out(), "0123456789\nx\n\nDpTrc: maximum file size reached: " + std::to_string(header + 13) +
                         " (max. size " + std::to_string(header + 11) + ")\nwritten by the hook\n");
    // Suspended, and for system errors, no check at all.
    size_t before = ReadFile(path_).size();
    // The file is already past its limit here, so without the suspension this line would call the
    // hook again.
    CTrcSetFileSwitchForbidden();
    DpLock();
    DpTrcNoThr(tf, u"quiet\n");
    DpUnlock();
    CTrcSetFileSwitchAllowed();
    DpLock();
    errno = EINTR;
    DpSysErrNoThr(tf, u"sys\n");
    DpUnlock();
    EXPECT_EQ(size_hook_positions.size(), 1u);
    EXPECT_EQ(ReadFile(path_).find("maximum", before), std::string::npos);
    // An error line checks, with the short message; its position matches the real file size.
    DpLock();
    CTrcSaveLocation(u"s.c", 2);
    DpTrcErrNoThr(tf, u"err\n");
    DpUnlock();
    ASSERT_EQ(size_hook_positions.size(), 2u);
    struct stat st {};
    std::string all = ReadFile(path_);
    size_t msg = all.rfind("\nDpTrc: maximum file size reached: ");
    ASSERT_NE(msg, std::string::npos);
    // The position given to the hook is the end of the error line, which is where the message's
    // leading newline stands in the file.
    EXPECT_EQ(size_hook_positions[1], static_cast<long>(msg));
    EXPECT_EQ(all.substr(msg, all.find('\n', msg + 1) - msg + 1),
              "\nDpTrc: maximum file size reached: " + std::to_string(msg) + "\n");
    stat(path_.c_str(), &st);
    EXPECT_EQ(static_cast<long>(st.st_size), static_cast<long>(all.size()));
    // A hook that cuts the file starts the count again.
    path_ = OpenTrace(dir_, "cut.trc");
    size_hook_positions.clear();
    header = static_cast<long>(ReadFile(path_).size());
    // The limit equals the header, so the first line written, however short, goes past it.
    ASSERT_EQ(DpTrcSetFileSizeHook(header, CutInHook), 0);
    DpLock();
    DpTrcNoThr(tf, u"past\n");
    // header - 1 letters and a newline make exactly header bytes. Counted from 0 that is at the
    // limit, and the hook stays at one call; with the old count kept, it would run again.
    DpTrcNoThr(tf, u"%s\n", std::u16string(header - 1, u'a').c_str());  // from 0: exactly the limit
    DpUnlock();
    EXPECT_EQ(size_hook_positions.size(), 1u);
    // A negative limit switches the check off.
    DpTrcSetFileSizeHook(-5, OnSize);
    EXPECT_EQ(DpTrcGetFileSize(), 0);
}

int context_calls = 0;
int context_kind = 0, context_capacity = 0;
int ContextHook(int kind, VUN_UTF16* buf, int* len) {
    ++context_calls;
    context_kind = kind;
    context_capacity = *len;
    // The hook runs while the caller holds the lock, so this works only because the lock is
    // recursive.
    DpLock();
    CTrcSaveLocation(u"h.c", 1);
    DpTrcErrNoThr(tf, u"from the hook\n");  // must not call the hook again
    DpUnlock();
    const char16_t text[] = u"ctx: conv 7";
    // Copies the terminator too, 12 units, while the length reported below is 11.
    memcpy(buf, text, sizeof text);
    *len = 11;
    return 0;
}
int FailingHook(int, VUN_UTF16*, int*) { return 5; }
int EmptyHook(int, VUN_UTF16*, int* len) {
    *len = 0;
    return 0;
}
int PlainHook(int, VUN_UTF16* buf, int* len) {
    const char16_t text[] = u"ctx: conv 7";
    memcpy(buf, text, sizeof text);
    *len = 11;
    return 0;
}

TEST_F(DpTrcTest, ContextHook) {
    CTrcSetContextInfoHook(ContextHook, nullptr, 0);
    DpLock();
    CTrcSaveLocation(u"e.c", 4);
    DpTrcErrNoThr(tf, u"outer\n");
    DpUnlock();
    // One call, although two error lines were written: the line from inside the hook did not start
    // it again.
    EXPECT_EQ(context_calls, 1);
    EXPECT_EQ(context_kind, 1);
    EXPECT_EQ(context_capacity, 511);
    EXPECT_EQ(
        Out(),
        "*** ERROR => from the hook [h.c          1]\n*** ERROR => outer [h.c          1]\nctx: conv 7\n");
    // The context line starts as the error line does.
    path_ = OpenTrace(dir_, "prefixed.trc");
    CTrcSetContextInfoHook(ContextHook, nullptr, 0);
    TRACE_HANDLE c = nullptr;
    ASSERT_EQ(CTrcNewComp(u'x', &c, nullptr), 0);
    // One indent step, so two more blanks are expected behind the letter, on the context line as
    // well.
    CTrcSetHdlIndent(c, 1);
    DpLock();
    CTrcSaveLocation(u"e.c", 4);
    DpTrcWarn(c, u"outer\n");
    DpUnlock();
    const std::string thr = ThrPrefix();
    EXPECT_EQ(Out(), "*** ERROR => from the hook [h.c          1]\nX    " + thr +
                         "*** WARNING => outer [h.c          1]\nX    " + thr + "ctx: conv 7\n");
    path_ = OpenTrace(dir_, "fail.trc");
    CTrcSetContextInfoHook(FailingHook, nullptr, 0);
    // The unsupported option is refused with 1 and a message, and the hook set before it stays in
    // force, as its failure in the output shows.
    EXPECT_EQ(CTrcSetContextInfoHook(FailingHook, nullptr, 2), 1);
    DpLock();
    CTrcSaveLocation(u"e.c", 4);
    // A failing hook costs only the context: its return value 5 is reported first, then the
    // warning appears in full.
    DpTrcWarnNoThr(tf, u"w\n");
    DpUnlock();
    EXPECT_EQ(
        Out(),
        "CTrcSetInfoOutputFunc: option 2 not supported.\n\n*** WARNING =>  contextinfo_hook_func failed 5\n"
        "*** WARNING => w [e.c          4]\n");

    // An empty context asks for no context line.
    path_ = OpenTrace(dir_, "empty.trc");
    CTrcSetContextInfoHook(EmptyHook, nullptr, 0);
    DpLock();
    CTrcSaveLocation(u"e.c", 4);
    DpTrcWarnNoThr(tf, u"w\n");
    DpUnlock();
    EXPECT_EQ(Out(), "*** WARNING => w [e.c          4]\n");
}

// The context line's prefix needs more than 80 units left, its text its
// length and one more: "X  " + tag (13) + text + suffix (18) fill the rest.
TEST_F(DpTrcTest, ContextLineOnlyWhereItFits) {
    const std::string suffix = " [e.c          4]\n";
    // The text "ctx: conv 7" has 11 units, so it needs more than 12 left: 13 will do, 12 leave
    // only the newline. Between 13 and 80 the line appears without its prefix.
    struct Case {
        int left;  // units the record leaves of 8191
        std::string context;
    } cases[] = {
        {81, "X  ctx: conv 7\n"},
        {80, "ctx: conv 7\n"},
        {13, "ctx: conv 7\n"},
        {12, "\n"},
    };
    for (const Case& c : cases) {
        path_ = OpenTrace(dir_, "ctx.trc");
        CTrcSetContextInfoHook(PlainHook, nullptr, 0);
        TRACE_HANDLE x = nullptr;
        ASSERT_EQ(CTrcNewComp(u'x', &x, nullptr), 0);
        // For left = 81 this gives 8076 units of text; with 3, 13 and 18 for prefix, tag and
        // suffix the record takes 8110 of 8191.
        const int text = 8191 - c.left - 3 - 13 - 18;
        std::u16string arg(text, u'z');
        DpLock();
        CTrcSaveLocation(u"e.c", 4);
        DpTrcErrNoThr(x, u"%s", arg.c_str());
        DpUnlock();
        EXPECT_EQ(Out(), "X  *** ERROR => " + std::string(text, 'z') + suffix + c.context) << c.left;
    }
}

TEST_F(DpTrcTest, ThreadsWriteWholeRecords) {
    constexpr int kThreads = 8, kLines = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                DpLock();
                // Two lines in one record, with characters of two, three and four UTF-8 bytes, the
                // last a surrogate pair in UTF-16. A record torn apart would show as a broken pair
                // of lines or broken bytes.
                DpTrc(tf, u"worker %d line %d \u00e4\u20ac\U0001F600 a\nsecond part %d\n", t, i, i);
                DpUnlock();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string all = Out();
    std::istringstream in(all);
    std::string a, b;
    int records = 0;
    std::vector<int> next(kThreads, 0);
    // Reads the lines in pairs. If another thread's line came between the two halves, a sscanf
    // below would fail.
    while (std::getline(in, a) && std::getline(in, b)) {
        unsigned long id1 = 0, id2 = 0;
        int t = -1, i = -1, i2 = -2, end1 = 0, end2 = 0;
        // %n stores how far the scan got and is not counted in the result, hence 3. The blank
        // before it skips the space, so end1 points at the first special character.
        ASSERT_EQ(sscanf(a.c_str(), "[Thr %lu] worker %d line %d %n", &id1, &t, &i, &end1), 3) << a;
        ASSERT_EQ(a.substr(end1), "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 a") << a;
        ASSERT_EQ(sscanf(b.c_str(), "[Thr %lu] second part %d%n", &id2, &i2, &end2), 2) << b;
        ASSERT_EQ(static_cast<size_t>(end2), b.size()) << b;
        ASSERT_TRUE(t >= 0 && t < kThreads) << a;
        // Each thread's lines must appear in the order it wrote them, with none lost or doubled;
        // the threads among themselves may mix freely.
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(i, i2);
        EXPECT_EQ(id1, id2);
        ++records;
    }
    EXPECT_EQ(records, kThreads * kLines);
    // Converting UTF-8 to UTF-8 changes nothing but fails on an invalid sequence, so iconv checks
    // the whole file.
    EXPECT_EQ(std::system(("iconv -f UTF-8 -t UTF-8 '" + path_ + "' > /dev/null").c_str()), 0);
}

#if !defined(VUN_ADDRESS_SANITIZER) && !defined(VUN_THREAD_SANITIZER)
// Compares the bytes in use on the heap before and after 1000 rounds. It is left out under the
// sanitizers, which bring their own allocator, so mallinfo2 would not see the allocations.
TEST_F(DpTrcTest, NoAllocationPerLine) {
    DpLock();
    // The first lines may set up buffers that are then kept; they are written before the first
    // reading so that they do not count.
    for (int i = 0; i < 10; ++i) DpTrc(tf, u"warm %d %s\n", i, u"up");
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i) {
        DpTrc(tf, u"line %d %s\n", i, u"text");
        DpTrc(tf, u"%s\n", u"plain");
        CTrcSaveLocation(u"a.c", i);
        DpTrcErr(tf, u"error %d\n", i);
    }
    // Read before the unlock and the EXPECT, so that nothing but the trace calls lies between the
    // two readings.
    size_t after = mallinfo2().uordblks;
    DpUnlock();
    EXPECT_EQ(after, before);
}
#endif

TEST_F(DpTrcTest, LockIsRecursiveAndSetNotCounted) {
    DpLock();
    DpLock();
    // The first lock counts as 0, so two locks give 1.
    EXPECT_EQ(DpTrcGetRecursionCount(), 1);
    DpUnlock();
    EXPECT_EQ(DpTrcGetRecursionCount(), 0);
    DpUnlock();
    // Both set-up calls are repeated on a running trace and must still report success.
    EXPECT_TRUE(CTrcInitMutex());
    EXPECT_EQ(CTrcInitLib(), 0);
    VUN_UTF16 buf[64];
    CTrcSetPrintThreadId(false);
    EXPECT_EQ(DpITrcGetThrNo(buf, 64), 0);
    EXPECT_EQ(buf[0], 0);
    CTrcSetPrintThreadId(true);
    // The call fills buf and returns its length. Both happen before the string is built, so the
    // string sees the finished prefix.
    EXPECT_EQ(std::u16string(buf, DpITrcGetThrNo(buf, 64)), U16(ThrPrefix()));
}

// The room includes the terminator: "abc" fits into 4, "abcd" is cut to "abc" with -2. With room 0
// nothing is written and the length is 0.
TEST(DpTrcFormat, VSprintfResults) {
    struct Case {
        const char16_t* format;
        const char16_t* arg;
        int room;
        int rc;
        std::u16string text;
    };
    const Case cases[] = {
        {u"abc", nullptr, 0, -2, u""},   {u"abc", nullptr, 4, 0, u"abc"}, {u"abcd", nullptr, 4, -2, u"abc"},
        {u"%s", u"xy", 3, 0, u"xy"},     {u"%s\n", u"xy", 4, 0, u"xy\n"}, {u"%s\n", u"xy", 3, -2, u"xy"},
        {u"<%s>", u"xy", 5, 0, u"<xy>"}, {u"<%s>", u"xy", 4, -2, u"<xy"},
    };
    for (const Case& c : cases) {
        VUN_UTF16 buf[16] = {};
        int len = -1;
        // DpTrcVSprintfU takes a va_list, which only a variadic function can make, hence this
        // wrapper. Formats without a directive ignore the null argument passed along.
        auto call = [&](const VUN_UTF16* f, ...) {
            va_list ap;
            va_start(ap, f);
            int rc = DpTrcVSprintfU(buf, c.room, f, ap, &len);
            va_end(ap);
            return rc;
        };
        EXPECT_EQ(call(c.format, c.arg), c.rc) << std::string(c.format, c.format + strlenU16(c.format));
        EXPECT_EQ(std::u16string(buf, len), c.text);
    }
}

}  // namespace
