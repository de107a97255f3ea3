// Continuous local time in Europe/Berlin (one hour east of UTC, daylight
// saving ends at 01:00:00 UTC): the worked examples, mode selection, trace
// lines, failure paths and first-build races. Whatever depends on the first
// conversion of a process runs in a fresh child (threadsafe death tests
// re-execute the program).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/contloct.h"
#include "runtime/u16printf.h"

namespace {

// The initializer runs before main, so a process re-executed for a death test gets the zone in the
// same way. tzset makes the C library read TZ again; the tests that need another zone repeat both
// steps inside their own child.
const bool kBerlin = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

// Runs body in a fresh process; it passes when no expectation failed there.
void inFreshProcess(const std::function<void()>& body) {
    // In this style the child starts the program anew and runs the test again from its top down to
    // this statement. Code placed before IN_FRESH_PROCESS in a test therefore runs in the child
    // too: a conversion made there would already have fixed the mode and built the table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed ASSERT in the body merely returns from the lambda, and HasFailure then turns it
    // into exit code 1. stdout is flushed by hand because _exit skips the stdio buffers, and the
    // messages of the failed expectations would be lost with them.
    EXPECT_EXIT(
        {
            body();
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
// Variadic because commas inside braces split macro arguments; __VA_ARGS__ joins the body again.
// The capture by reference lets a body use the loop variables around it, which the child has
// reached by running the same loop.
#define IN_FRESH_PROCESS(...) inFreshProcess([&] { __VA_ARGS__; })

// Takes the calendar year and a month from 1 to 12. Weekday, day of the year and UTC offset stay
// 0, so a record whose tm_yday matters has to go through timegm first.
struct tm record(int y, int mon, int d, int h, int mi, int s, int isdst) {
    struct tm b {};
    b.tm_year = y - 1900;
    b.tm_mon = mon - 1;
    b.tm_mday = d;
    b.tm_hour = h;
    b.tm_min = mi;
    b.tm_sec = s;
    b.tm_isdst = isdst;
    return b;
}

// timegm ignores TZ, so expected seconds do not depend on the zone under test.
time_t utc(int y, int mon, int d, int h, int mi, int s) {
    struct tm b = record(y, mon, d, h, mi, s, 0);
    return timegm(&b);
}

// Keeps the low byte of each unit, which is enough for ASCII texts. A null pointer gives an empty
// string, so a missing result fails a comparison instead of crashing the test.
std::string text(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
    return out;
}

// Trace sink: the runtime's own formatter, into lines of ASCII text.
std::mutex g_linesLock;
// Guarded by g_linesLock and never cleared: counts are exact only because the tests that count
// lines run in a fresh process.
std::vector<std::string> g_lines;

// Ignores the stream it is handed, so traceFile and stderr differ only in how the runtime chooses
// its trace level. The text is formatted into the local buffer before the lock is taken, which
// keeps the locked part down to the append.
int sink(FILE*, const VUN_UTF16* format, ...) {
    VUN_UTF16 buf[512];
    va_list ap;
    va_start(ap, format);
    int n = vsprintf_sU16(buf, 512, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_linesLock);
    g_lines.push_back(text(buf));
    return n;
}

// rfind with position 0 can match at the start alone, so this tests for a prefix without searching
// the whole line.
int linesStartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(g_linesLock);
    int n = 0;
    for (const std::string& l : g_lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// One stream per process that is not stderr. It stands for a trace file of the caller's own; sink
// writes nothing to it.
FILE* traceFile() {
    static FILE* f = tmpfile();
    return f;
}

TEST(ContLoctTmDiff, DaysHoursAndLeapYears) {
    struct Case {
        struct tm a;
        struct tm b;
        long diff;
    };
    // timegm fills in tm_yday, which record leaves at 0. With it, 1 March 2000 is day 60 and 28
    // February day 58, two days or 172800 seconds apart; in 1900 the days are 59 and 58, which
    // gives 86400.
    auto yday = [](struct tm t) {
        timegm(&t);
        return t;
    };
    // The leap-year and new-year pairs appear in both orders to check the sign. The last pair
    // spans 131 years and takes its expected value from timegm, so leap days are also counted over
    // a long range.
    const Case cases[] = {
        {yday(record(2000, 1, 1, 0, 0, 0, 0)), yday(record(1999, 12, 31, 23, 59, 59, 0)), 1},
        {yday(record(2000, 3, 1, 0, 0, 0, 0)), yday(record(2000, 2, 28, 0, 0, 0, 0)), 172800},
        {yday(record(1999, 12, 31, 23, 59, 59, 0)), yday(record(2000, 1, 1, 0, 0, 0, 0)), -1},
        {yday(record(2000, 2, 28, 0, 0, 0, 0)), yday(record(2000, 3, 1, 0, 0, 0, 0)), -172800},
        {yday(record(1900, 3, 1, 0, 0, 0, 0)), yday(record(1900, 2, 28, 0, 0, 0, 0)),
         86400},  // 1900 is no leap year
        {yday(record(2031, 6, 1, 12, 0, 0, 1)), yday(record(1900, 1, 18, 0, 0, 0, 0)),
         utc(2031, 6, 1, 12, 0, 0) - utc(1900, 1, 18, 0, 0, 0)},
    };
    // c refers into the array, so the pointer difference is the index of the failing case.
    for (const Case& c : cases) EXPECT_EQ(ContLoctTmDiff(&c.a, &c.b, nullptr), c.diff) << (&c - cases);
}

TEST(ContLoctGetAscTime, Texts) {
    VUN_UTF16 buf[80];
    struct Case {
        struct tm tm;
        const char* text;
    };
    // The three cases cover a positive, zero and negative tm_isdst, each with its own wording. The
    // year 999 shows that the year is padded with a blank to four places, while day and month are
    // padded with zeros.
    const Case cases[] = {
        {record(2024, 10, 27, 2, 15, 0, 1), "27.10.2024  02:15:00 dst"},
        {record(1970, 1, 1, 0, 0, 0, 0), "01.01.1970  00:00:00 non dst"},
        {record(999, 3, 5, 7, 8, 9, -1), "05.03. 999  07:08:09 dst not def"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContLoctGetAscTime(&c.tm, buf), buf);
        EXPECT_EQ(text(buf), c.text);
    }
    // A null record still gives a text and returns the buffer; a null buffer returns null.
    EXPECT_EQ(ContLoctGetAscTime(nullptr, buf), buf);
    EXPECT_EQ(text(buf), "NULL");
    EXPECT_EQ(ContLoctGetAscTime(&cases[0].tm, nullptr), nullptr);
}

TEST(ContLoctMode, ValuesByPrefix) {
    struct Case {
        const VUN_UTF16* value;
        int mode;
        int result;
        const char* name;
    };
    // A value counts by its prefix and its case: "onwards" is on, but "ON", "o", "ol" and "of"
    // match nothing. An unmatched value returns 1 and leaves mode 1, the same mode that null
    // selects with result 0.
    const Case cases[] = {
        {nullptr, 1, 0, "on"},     {u"on", 1, 0, "on"},   {u"onwards", 1, 0, "on"}, {u"off", 3, 0, "off"},
        {u"offline", 3, 0, "off"}, {u"old", 2, 0, "old"}, {u"oldest", 2, 0, "old"}, {u"", 1, 1, "on"},
        {u"ON", 1, 1, "on"},       {u"o", 1, 1, "on"},    {u"native", 1, 1, "on"},  {u"ol", 1, 1, "on"},
        {u"of", 1, 1, "on"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ContLoctSetParam(u"zdate/DSTswitch_contloctime", c.value), c.result) << c.name;
        EXPECT_EQ(getPPContTime(), c.mode) << c.name;
        EXPECT_EQ(text(ContLoctGetParam(nullptr, nullptr)), c.name);
    }
    EXPECT_EQ(ContLoctTestParam(nullptr, nullptr), 0);
    // Puts the default mode back, since this test changes the setting in the shared test process.
    ContLoctSetParam(nullptr, nullptr);
}

// Lookup functions for ContLoct_Init. They answer for the trace parameter alone; null for the mode
// parameter means that it is not set.
const VUN_UTF16* traceTwo(const VUN_UTF16* name) { return text(name) == "rdisp/TRACE" ? u"2" : nullptr; }
const VUN_UTF16* traceOne(const VUN_UTF16* name) { return text(name) == "rdisp/TRACE" ? u"1" : nullptr; }

TEST(ContLoctMode, TraceLineLevels) {
    struct Case {
        bool ownFile;    // else the standard error stream
        int rdispTrace;  // 0: no lookup function
        int level;
        bool shown;
    };
    // With its own file a line needs level 1. On stderr it needs level 2, unless rdisp/TRACE is 2,
    // which lowers the need to 1: {false, 2, 1} is shown but {false, 1, 1} is not.
    const Case cases[] = {
        {true, 0, 1, true},  {true, 0, 0, false},  {false, 0, 1, false}, {false, 0, 2, true},
        {false, 2, 1, true}, {false, 2, 0, false}, {false, 1, 1, false}, {false, 1, 2, true},
    };
    // Three calls with a known value or null give one line each. The total of 3 * n also proves
    // that "bogus" adds no line, even at a level where the others appear.
    for (const Case& c : cases) {
        IN_FRESH_PROCESS({
            if (c.rdispTrace != 0) ContLoct_Init(c.rdispTrace == 2 ? traceTwo : traceOne);
            ContLoctRegisterTrace(sink, c.ownFile ? traceFile() : stderr);
            ContLoctSetTraceLevel(c.level);
            ContLoctSetParam(nullptr, u"offline");
            ContLoctSetParam(nullptr, u"old");
            ContLoctSetParam(nullptr, nullptr);
            ContLoctSetParam(nullptr, u"bogus");
            int n = c.shown ? 1 : 0;
            EXPECT_EQ(linesStartingWith("contloctime: use native implementation.\n"), n);
            EXPECT_EQ(linesStartingWith("contloctime: use old implementation.\n"), n);
            EXPECT_EQ(linesStartingWith("contloctime: use default implementation.\n"), n);
            EXPECT_EQ(g_lines.size(), 3u * n);
        });
    }
}

const VUN_UTF16* modeOld(const VUN_UTF16* name) {
    return text(name) == "zdate/DSTswitch_contloctime" ? u"old" : nullptr;
}

TEST(ContLoctMode, ReadOnceAtFirstDispatch) {
    // 00:30 UTC is 02:30 on the wall clock, so 02:15 proves that the continuous method ran. The
    // second 02:15, after the mode was set to off, proves that the first dispatch had fixed the
    // choice.
    IN_FRESH_PROCESS({
        EXPECT_EQ(text(ContLoctGetParam(nullptr, nullptr)), "on");
        time_t t = utc(2024, 10, 27, 0, 30, 0);
        struct tm r;
        ASSERT_NE(localtime_cont_r(&t, &r), nullptr);
        EXPECT_EQ(r.tm_hour * 100 + r.tm_min, 215);
        ContLoctSetParam(nullptr, u"off");  // the dispatchers keep what they read
        ASSERT_NE(localtime_cont_r(&t, &r), nullptr);
        EXPECT_EQ(r.tm_hour * 100 + r.tm_min, 215);
    });
    // Through the lookup: mode old never builds the table.
    IN_FRESH_PROCESS({
        time_t t = utc(2024, 10, 27, 1, 30, 0);
        struct tm* r = ContLoct_Init(modeOld);
        EXPECT_NE(r, nullptr);
        EXPECT_EQ(getPPContTime(), 2);
        EXPECT_EQ(text(ContLoctGetParam(nullptr, nullptr)), "old");
        r = localtime_cont(&t);
        EXPECT_EQ(r->tm_hour * 100 + r->tm_min, 245);
        EXPECT_EQ(ContLoctGetZoneMap(nullptr, nullptr), nullptr);
        EXPECT_EQ(ContLoctGetTimeZoneOffset(t), -3600);
    });
    // Mode off is the system's local time: the repeated hour shows twice.
    IN_FRESH_PROCESS({
        ContLoctSetParam(nullptr, u"off");
        time_t t = utc(2024, 10, 27, 1, 30, 0);
        struct tm* r = localtime_cont(&t);
        EXPECT_EQ(r->tm_hour * 100 + r->tm_min, 230);
        struct tm copy = *r;
        EXPECT_EQ(mktime_cont(&copy), t);
        EXPECT_EQ(ContLoctGetZoneMap(nullptr, nullptr), nullptr);
    });
}

TEST(ContLoctLocaltimeCont, WorkedExampleSecondBySecond) {
    struct Case {
        int h, m, s;  // UTC on 2024-10-27 (23:59:59 is the day before)
        int lh, lm, ls, dst;
    };
    // The two hours from 00:00 to 02:00 UTC are shown as the one local hour from 02:00 to 03:00,
    // so local time is 02:00 plus half the elapsed seconds. At 00:30 that is 1800 / 2 = 900
    // seconds, or 02:15:00; at 00:59:59 it is 3599 / 2 = 1799, or 02:29:59. The flag changes at
    // the real switch, 01:00 UTC.
    const Case cases[] = {
        {-1, 59, 59, 1, 59, 59, 1}, {0, 0, 0, 2, 0, 0, 1},     {0, 0, 1, 2, 0, 0, 1},
        {0, 30, 0, 2, 15, 0, 1},    {0, 59, 59, 2, 29, 59, 1}, {1, 0, 0, 2, 30, 0, 0},
        {1, 30, 0, 2, 45, 0, 0},    {1, 59, 59, 2, 59, 59, 0}, {2, 0, 0, 3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The hour is added as seconds so that -1 reaches the day before: 00:59:59 minus 3600
        // seconds is 23:59:59 on the 26th, whose local date is already the 27th.
        time_t t = utc(2024, 10, 27, 0, c.m, c.s) + c.h * 3600;
        struct tm r;
        ASSERT_EQ(localtime_cont_r(&t, &r), &r);
        EXPECT_EQ(r.tm_hour, c.lh) << c.h << ":" << c.m << ":" << c.s;
        EXPECT_EQ(r.tm_min, c.lm) << c.h << ":" << c.m << ":" << c.s;
        EXPECT_EQ(r.tm_sec, c.ls) << c.h << ":" << c.m << ":" << c.s;
        EXPECT_EQ(r.tm_isdst, c.dst) << c.h << ":" << c.m << ":" << c.s;
        EXPECT_EQ(r.tm_mday, c.h < 0 ? 27 : 27);
    }
    // The inverse: the first real second of each continuous one. The system
    // reads 02:59:59 with the flag as the last second of daylight-saving
    // time and 02:00:00 without it as the first of standard time: both ends
    // of the stretched window are inverted too.
    const struct {
        int h, m, s, dst;
        int uh, um, us;
    } inverse[] = {
        {2, 29, 59, 1, 0, 59, 58}, {2, 30, 0, 0, 1, 0, 0}, {2, 59, 59, 1, 1, 59, 58}, {2, 0, 0, 0, 0, 0, 0}};
    // The inverse doubles the seconds since 02:00: 02:29:59 is 1799 * 2 = 3598 seconds after 00:00
    // UTC, or 00:59:58. The result follows the wall time and not the flag, as the last two cases
    // show by pairing a time with the flag of the other half.
    for (const auto& k : inverse) {
        struct tm in = record(2024, 10, 27, k.h, k.m, k.s, k.dst);
        EXPECT_EQ(mktime_cont(&in), utc(2024, 10, 27, k.uh, k.um, k.us)) << k.h << ":" << k.m << ":" << k.s;
    }
    // Clock put forward: a jump like the wall clock's.
    time_t before = utc(2024, 3, 31, 0, 59, 59);
    // One second later the local time goes from 01:59:59 to 03:00:00. Only a clock put back is
    // stretched; the missing hour in spring stays missing.
    time_t after = before + 1;
    struct tm r;
    ASSERT_NE(localtime_cont_r(&before, &r), nullptr);
    EXPECT_EQ(r.tm_hour * 10000 + r.tm_min * 100 + r.tm_sec, 15959);
    ASSERT_NE(localtime_cont_r(&after, &r), nullptr);
    EXPECT_EQ(r.tm_hour * 10000 + r.tm_min * 100 + r.tm_sec, 30000);
    EXPECT_EQ(r.tm_isdst, 1);
}

TEST(ContLoctLocaltimeCont, NullPointersAndTimeZero) {
    struct tm r;
    // The filler makes the check meaningful: a null time pointer must clear the whole record, not
    // just leave fields that happened to be zero.
    memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(ContLoctLocaltimeCont_R(nullptr, &r), &r);
    struct tm zero {};
    EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
    time_t t = 0;
    EXPECT_EQ(ContLoctLocaltimeCont_R(&t, nullptr), nullptr);
    // Time 0 is a local time like any other: 01:00 CET.
    ASSERT_NE(localtime_cont_r(&t, &r), nullptr);
    EXPECT_EQ(r.tm_year, 70);
    EXPECT_EQ(r.tm_hour, 1);
    EXPECT_EQ(r.tm_isdst, 0);
    struct tm* s = localtime_cont(&t);
    // The dispatcher and the function behind it return the same static record, so a later call
    // through either one overwrites an earlier result.
    EXPECT_EQ(s, ContLoctLocaltimeCont(&t));
    EXPECT_EQ(s->tm_hour, 1);
}

// Far from the table's switches a conversion is the UTC breakdown of the
// second shifted by the entry's offset: compared with glibc's gmtime_r.
// Before the first switch the first entry's offset holds; past the table the
// system's own zone rules answer (summers stay summers) through the extended
// table, and past 2500 through the regimes around the second, up to where
// glibc itself gives up.
TEST(ContLoctLocaltimeCont, FarPastAgainstGmtimeFarFutureAgainstLocaltime) {
    // The first conversion builds the table; before it ContLoctGetZoneMap returns null. top keeps
    // the number of entries at this point, for the comparison with the extended table further
    // down.
    time_t now = time(nullptr);
    struct tm r;
    ASSERT_NE(localtime_cont_r(&now, &r), nullptr);
    int top = 0;
    const ContLoctZoneEntry* e = ContLoctGetZoneMap(&top, nullptr);
    ASSERT_GT(top, 1);
    // The fixed seed gives the same sequence of seconds in each run, so a failure can be repeated.
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) {
        bool past = i % 2 == 0;
        int64_t span = static_cast<int64_t>(rng() % 400000000000000ull);  // about 12.7 million years
        // Even rounds go back from a day before the end of the first entry. Odd rounds start about
        // six years after the last entry begins, where the entries of the first build no longer
        // decide the answer.
        time_t t = past ? e[0].end - 86400 - span : e[top - 1].start + 86400 * 366 * 6 + span;
        // The doubled hour of a clock-back switch is stretched, not the wall clock.
        struct tm a, b;
        // When the offset an hour before is larger than the one an hour after, for example 7200
        // against 3600, the second lies in a stretched window. There the continuous time differs
        // from localtime_r by design, so the round is skipped.
        time_t before = t - 3600, after = t + 3600;
        if (!past && localtime_r(&before, &a) != nullptr && localtime_r(&after, &b) != nullptr &&
            a.tm_gmtoff > b.tm_gmtoff)
            continue;
        struct tm expected;
        if (past) {
            // Entry offsets count seconds west of UTC, -3600 for one hour east. Subtracting one
            // gives the local second, while tm_gmtoff has the opposite sign and is therefore
            // compared negated below.
            time_t shifted = t - e[0].offset;
            ASSERT_NE(gmtime_r(&shifted, &expected), nullptr);
        } else {
            ASSERT_NE(localtime_r(&t, &expected), nullptr);
        }
        ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr) << t;
        ASSERT_EQ(
            std::tie(r.tm_year, r.tm_mon, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec, r.tm_wday, r.tm_yday),
            std::tie(expected.tm_year, expected.tm_mon, expected.tm_mday, expected.tm_hour, expected.tm_min,
                     expected.tm_sec, expected.tm_wday, expected.tm_yday))
            << t;
        EXPECT_EQ(r.tm_isdst, past ? e[0].isdst : expected.tm_isdst);
        EXPECT_EQ(r.tm_gmtoff, past ? -e[0].offset : expected.tm_gmtoff);
    }
    // Past the first table the table is extended: an entry, its offset, and
    // the inverse; past 2500 no entry, the system's offset, the same inverse.
    time_t summer2040 = utc(2040, 7, 1, 12, 0, 0);
    // GE and not an exact index, because the number of entries added by the extension is not fixed
    // here.
    EXPECT_GE(ContLoctGetTimezoneIndex(summer2040), top);
    EXPECT_EQ(ContLoctGetTimeZoneOffset(summer2040), -7200);
    // The flag -1 leaves the choice of summer or winter to the conversion: 14:00 at two hours east
    // must come back as 12:00 UTC.
    struct tm wall = record(2040, 7, 1, 14, 0, 0, -1);
    EXPECT_EQ(ContLoctMktime(&wall), summer2040);
    time_t summer2600 = utc(2600, 7, 1, 12, 0, 0);
    EXPECT_EQ(ContLoctGetTimezoneIndex(summer2600), -1);
    EXPECT_EQ(ContLoctGetTimeZoneOffset(summer2600), -7200);
    wall = record(2600, 7, 1, 14, 0, 0, -1);
    EXPECT_EQ(ContLoctMktime(&wall), summer2600);
    // Seconds whose year does not fit an int: null, as from gmtime_r.
    time_t huge = INT64_MAX - 10;
    EXPECT_EQ(ContLoctLocaltimeCont_R(&huge, &r), nullptr);
}

// Offsets are UTC minus local time, so summer in Berlin is -7200 and winter -3600. The expected
// value for the argument 0 comes from the system's breakdown of the current second, with its sign
// turned.
TEST(ContLoctGetTimeZoneOffset, SummerWinterAndNow) {
    EXPECT_EQ(ContLoctGetTimeZoneOffset(utc(2024, 7, 1, 12, 0, 0)), -7200);
    EXPECT_EQ(ContLoctGetTimeZoneOffset(utc(2024, 1, 1, 12, 0, 0)), -3600);
    time_t now = time(nullptr);
    struct tm l;
    localtime_r(&now, &l);
    EXPECT_EQ(ContLoctGetTimeZoneOffset(0), -l.tm_gmtoff);
}

TEST(ContLoctMktime, BeforeAnyConversionIsTheSystems) {
    // Both functions get their own copy because mktime rewrites its argument. The wall time lies
    // in the stretched window, where a table would give another second, so equality shows that the
    // system's answer is used. The call itself must not build the table either.
    IN_FRESH_PROCESS({
        struct tm a = record(2024, 10, 27, 2, 29, 59, 1);
        struct tm b = a;
        EXPECT_EQ(ContLoctMktime(&a), mktime(&b));
        EXPECT_EQ(ContLoctGetZoneMap(nullptr, nullptr), nullptr);
    });
}

// Lines of the trace, the level they need, and whether only level 3 shows them.
struct TraceLine {
    const char* prefix;
    int level;
    // Such a line appears at level 3 exactly and is gone again at level 4, whereas the others
    // appear from their level upwards.
    bool onlyThree;
};
// The body of the test below has a call for each kind of line: setting the mode, the first
// conversion with its table build, a null result pointer and a mktime. Leaving one out would make
// its line fail at the levels that should show it.
const TraceLine kBuildAndUseLines[] = {
    {"contloctime: use default implementation.\n", 1, false},
    {"ContLoctLocaltimeCont_R: result pointer is NULL", 1, false},
    {"Time: ", 2, false},
    {"mktime: ", 2, false},
    {"time Map [0]: -9223372036854775808 - ", 2, false},
    {"ContLoctGetNextSwitch: did not find next DST switch\n", 2, false},
    {"ContLoctGetNextSwitch: next switch: ", 2, false},
    {"UTF ", 3, true},
    {"ContLoctGetNextSwitch: isDst = ", 3, true},
    {"ContLoctGetTimezoneIndex: check index ", 3, true},
    {"ContLoctGetTimezoneIndex: Got Index ", 3, true},
};

TEST(ContLoctTrace, LinesAtTheirLevels) {
    for (int level = 0; level <= 4; ++level) {
        // A new process for each level, because the build lines are written once, during the first
        // conversion.
        IN_FRESH_PROCESS({
            ContLoctRegisterTrace(sink, traceFile());
            ContLoctSetTraceLevel(level);
            ContLoctSetParam(nullptr, u"on");
            time_t t = utc(2024, 10, 27, 0, 30, 0);
            struct tm r;
            ASSERT_NE(localtime_cont_r(&t, &r), nullptr);
            EXPECT_EQ(ContLoctLocaltimeCont_R(&t, nullptr), nullptr);
            ContLoctMktime(&r);
            for (const TraceLine& l : kBuildAndUseLines) {
                bool shown = l.onlyThree ? level == 3 : level >= l.level;
                EXPECT_EQ(linesStartingWith(l.prefix) > 0, shown) << l.prefix << " at level " << level;
            }
            if (level >= 2) {
                // The same second in three forms: 00:30 UTC, 1800 seconds into the stretched
                // window, is 02:15 in continuous time and 02:30 in native time.
                EXPECT_EQ(
                    linesStartingWith("Time: 1729989000, UTC 27.10.2024  00:30:00 non dst - local continous "
                                      "27.10.2024  02:15:00 dst - local native 27.10.2024  02:30:00 dst\n"),
                    2);  // the conversion, and the reverse check of the mktime line
                // The flag and offset in this line belong to the entry that ends at the switch,
                // winter time at index 0, and not to the summer that begins there.
                EXPECT_EQ(
                    linesStartingWith("ContLoctGetNextSwitch: next switch: 30.04.1916  22:00:00 non dst, "
                                      "isDst=0, offset=-3600, time table index 0\n"),
                    1);
                // The end of an entry is its last second: -1680483600 would lie exactly 3673 hours
                // after the start, and the line shows one second less.
                EXPECT_EQ(
                    linesStartingWith("time Map [1]: -1693706400 - -1680483601 , offset = -7200   dst\n"), 1);
            }
            if (level == 3) {
                EXPECT_EQ(linesStartingWith(
                              "UTF 18.01.1900  00:00:00 non dst - local 18.01.1900  01:00:00 non dst, "
                              "time offset 3600\n"),
                          1);
            }
        });
    }
}

// Breakdown hooks for the failure paths.
std::atomic<int> g_calls{0};
// Number of breakdowns that still succeed. With 3000, calls 1 to 3000 reach localtime_r and call
// 3001 is the first to fail. Both counters are atomic, so the hook may be called from several
// threads.
std::atomic<int> g_failAfter{0};
struct tm* failAlways(const time_t*, struct tm*) {
    return nullptr;
}
// Behaves like a system whose breakdown rejects negative seconds; 0 itself still works.
struct tm* failBefore1970(const time_t* t, struct tm* r) {
    return *t < 0 ? nullptr : localtime_r(t, r);
}
struct tm* failMidBuild(const time_t* t, struct tm* r) {
    return ++g_calls > g_failAfter ? nullptr : localtime_r(t, r);
}
// Stands in for realloc when the table has to grow. As with realloc, a null result leaves the old
// block valid, which the test of the failed growth relies on.
void* noMemory(void*, size_t) { return nullptr; }

// Call this before the first conversion of a process: the table is built then, and a hook set
// later cannot make that build fail.
void failWithTrace(ContLoctBreakdownFn hook, int level) {
    ContLoctSetBreakdownHook(hook);
    ContLoctRegisterTrace(sink, traceFile());
    ContLoctSetTraceLevel(level);
}

TEST(ContLoctFailure, NoSecondCanBeBrokenDown) {
    // The conversion that meets the failure returns null. Later ones do not try for local time
    // again: they succeed with UTC, so 00:30 UTC reads 00:30 with the flag at 0. ContLoctMktime
    // falls back to the system's mktime instead.
    IN_FRESH_PROCESS({
        failWithTrace(failAlways, 2);
        time_t t = utc(2024, 10, 27, 0, 30, 0);
        struct tm r;
        EXPECT_EQ(ContLoctLocaltimeCont_R(&t, &r), nullptr);
        // No table: UTC, and the event line for the 1st, 41st and 81st event.
        for (int i = 0; i < 81; ++i) {
            ASSERT_EQ(ContLoctLocaltimeCont_R(&t, &r), &r);
            EXPECT_EQ(r.tm_hour * 100 + r.tm_min, 30);
            EXPECT_EQ(r.tm_isdst, 0);
        }
        EXPECT_EQ(linesStartingWith("ContLoctLocaltimeCont_R: No time zone information, switch to UTC\n"), 3);
        struct tm a = record(2024, 10, 27, 2, 29, 59, 1);
        struct tm b = a;
        EXPECT_EQ(ContLoctMktime(&a), mktime(&b));
        EXPECT_EQ(linesStartingWith("ContLoctMktime: No time zone information\n"), 1);
        EXPECT_EQ(ContLoctGetZoneMap(nullptr, nullptr), nullptr);
    });
}

TEST(ContLoctFailure, NoTimesBefore1970) {
    // The build still succeeds, but it can see no switch before 1970. The first entry then reaches
    // from the smallest second up to the switch of 6 April 1980, and ContLoctGetNextSwitch returns
    // 0 for a negative second. The conversion in 2024 is as good as with the full table.
    IN_FRESH_PROCESS({
        failWithTrace(failBefore1970, 2);
        time_t t = utc(2024, 10, 27, 0, 30, 0);
        struct tm r;
        ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
        EXPECT_EQ(r.tm_hour * 100 + r.tm_min, 215);
        EXPECT_EQ(linesStartingWith("localtime_cont: no time stamps before 1.1.1970 possible\n"), 1);
        int top = 0;
        const ContLoctZoneEntry* e = ContLoctGetZoneMap(&top, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e[0].start, INT64_MIN);
        EXPECT_EQ(e[1].start, utc(1980, 4, 6, 1, 0, 0));
        time_t next = 0;
        EXPECT_EQ(ContLoctGetNextSwitch(-100, &next), 0);
        EXPECT_EQ(linesStartingWith("ContLoctGetNextSwitch: no time stamps before 1.1.1970 possible\n"), 1);
    });
}

TEST(ContLoctFailure, BreakdownFailsDuringTheBuild) {
    // The build starts well and breaks off part of the way. The entries made so far are not used:
    // the map reports 0 entries and no second has an index. Unlike with failAlways, the first
    // conversion already returns a record, in UTC. top starts at -1 to show that it is really
    // written.
    IN_FRESH_PROCESS({
        g_failAfter = 3000;
        failWithTrace(failMidBuild, 1);
        time_t t = utc(2024, 10, 27, 0, 30, 0);
        struct tm r;
        ASSERT_EQ(ContLoctLocaltimeCont_R(&t, &r), &r);
        EXPECT_EQ(r.tm_hour * 100 + r.tm_min, 30);  // UTC: no table
        EXPECT_EQ(linesStartingWith("localtime_cont: error creating time table.\n"), 1);
        int top = -1;
        ContLoctGetZoneMap(&top, nullptr);
        EXPECT_EQ(top, 0);
        EXPECT_EQ(ContLoctGetTimezoneIndex(t), -1);
    });
}

// The sizes asked for, in entries rather than bytes, in the order of the requests.
std::vector<size_t> g_tableSizes;
void* recordingRealloc(void* p, size_t bytes) {
    g_tableSizes.push_back(bytes / sizeof(ContLoctZoneEntry));
    return realloc(p, bytes);
}

TEST(ContLoctLocaltimeCont, TableGrowsByHalfFrom200) {
    // New York is used because it needs more than 200 entries, so the table has to grow. The first
    // request seen is 200 * 3 / 2 = 300, the next would be 450, and the reported size must equal
    // the last request. The zone and the hook have to be set before the conversion that builds the
    // table.
    IN_FRESH_PROCESS({
        setenv("TZ", "America/New_York", 1);
        tzset();
        ContLoctSetReallocHook(recordingRealloc);
        time_t t = utc(2024, 1, 1, 12, 0, 0);
        struct tm r;
        ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
        int top = 0;
        int size = 0;
        ContLoctGetZoneMap(&top, &size);
        EXPECT_GT(top, 200);
        ASSERT_FALSE(g_tableSizes.empty());
        EXPECT_EQ(g_tableSizes[0], 300u);
        for (size_t i = 1; i < g_tableSizes.size(); ++i)
            EXPECT_EQ(g_tableSizes[i], g_tableSizes[i - 1] * 3 / 2);
        EXPECT_EQ(static_cast<size_t>(size), g_tableSizes.back());
    });
}

// A zone whose offset changed once, in 2001: the time 0 stands for now.
struct tm* changedIn2001(const time_t* t, struct tm* r) {
    const long off = *t < 1000000000 ? 0 : 3600;
    // Breaking down the shifted second with gmtime_r gives local fields without using any zone
    // data of the system.
    const time_t local = *t + off;
    gmtime_r(&local, r);
    // Set after gmtime_r, which writes its own tm_gmtoff of 0 into the record.
    r->tm_gmtoff = off;
    return r;
}

TEST(ContLoctGetTimeZoneOffset, TimeZeroIsNow) {
    // The second 1 is taken literally and lies before the change, so its offset is 0. The argument
    // 0 must give -3600, the offset valid since 2001, or it was read as 1970.
    IN_FRESH_PROCESS({
        ContLoctSetBreakdownHook(changedIn2001);
        EXPECT_EQ(ContLoctGetTimeZoneOffset(0), -3600);
        EXPECT_EQ(ContLoctGetTimeZoneOffset(1), 0);
        ContLoctSetBreakdownHook(nullptr);
    });
}

TEST(ContLoctFailure, GrowthFailsKeepsTheEntriesMade) {
    // The table stops at its first 200 entries and the last one is stretched to INT64_MAX. Its
    // start still has index 199, but a second far beyond what was scanned has none, and the system
    // answers instead. That keeps July 2024 in summer time although no entry was made for it.
    IN_FRESH_PROCESS({
        setenv("TZ", "America/New_York", 1);
        tzset();
        ContLoctSetReallocHook(noMemory);
        time_t t = utc(2024, 1, 1, 12, 0, 0);
        struct tm r;
        ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
        int top = 0;
        int size = 0;
        const ContLoctZoneEntry* e = ContLoctGetZoneMap(&top, &size);
        EXPECT_EQ(top, 200);
        EXPECT_EQ(size, 200);
        EXPECT_EQ(e[199].end, INT64_MAX);
        // The last entry holds what the build saw of it; later seconds take the system's rules.
        EXPECT_EQ(ContLoctGetTimezoneIndex(e[199].start), 199);
        EXPECT_EQ(ContLoctGetTimezoneIndex(INT64_MAX - 5), -1);
        time_t summer2024 = utc(2024, 7, 1, 12, 0, 0);
        struct tm wall;
        ASSERT_NE(localtime_r(&summer2024, &wall), nullptr);
        ASSERT_NE(ContLoctLocaltimeCont_R(&summer2024, &r), nullptr);
        EXPECT_EQ(r.tm_hour, wall.tm_hour);
        EXPECT_EQ(r.tm_isdst, 1);
    });
}

// The continuous time as asctime_rU16's text: inside the doubled hour it is
// not the wall clock that glibc's ctime shows.
TEST(CtimeCont, TextsOfTheContinuousTime) {
    // The mode is set before the first conversion of the process, since a later change would have
    // no effect on the dispatchers.
    IN_FRESH_PROCESS({
        ContLoctSetParam(nullptr, u"on");
        struct Case {
            time_t t;
            const char* text;
        };
        const Case cases[] = {
            {utc(2024, 7, 1, 12, 0, 0), "Mon Jul  1 14:00:00 2024\n"},
            {utc(2024, 1, 1, 0, 0, 0), "Mon Jan  1 01:00:00 2024\n"},
            {utc(2024, 10, 27, 0, 30, 0), "Sun Oct 27 02:15:00 2024\n"},
        };
        for (const Case& c : cases) {
            VUN_UTF16 buf[256];
            EXPECT_EQ(ctime_cont_r(&c.t, buf), buf);
            EXPECT_EQ(text(buf), c.text);
            EXPECT_EQ(text(ctime_cont(&c.t)), c.text);
        }
        char wall[64];
        EXPECT_STREQ(ctime_r(&cases[2].t, wall), "Sun Oct 27 02:30:00 2024\n");
        // ctime_cont's buffer is the calling thread's own.
        const VUN_UTF16* mine = ctime_cont(&cases[0].t);
        std::thread([&] { EXPECT_NE(ctime_cont(&cases[1].t), mine); }).join();
        EXPECT_EQ(text(mine), cases[0].text);
    });
}

TEST(CtimeCont, NullWhenTheConversionFails) {
    // The failed conversion passes through as null instead of a text. The next call finds that
    // there is no table and shows 12:00, where Berlin time would be 14:00.
    IN_FRESH_PROCESS({
        failWithTrace(failAlways, 0);
        time_t t = utc(2024, 7, 1, 12, 0, 0);
        VUN_UTF16 buf[256];
        EXPECT_EQ(ctime_cont_r(&t, buf), nullptr);
        // Without a table later conversions are UTC.
        EXPECT_EQ(text(ctime_cont(&t)), "Mon Jul  1 12:00:00 2024\n");
    });
}

TEST(ContLoctThreads, SixteenThreadsDuringTheFirstBuild) {
    IN_FRESH_PROCESS({
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([&, i] {
                // The threads spin here until all have been started, so that their first
                // conversions fall together and compete to build the table.
                while (!go) {
                }
                for (int k = 0; k < 200; ++k) {
                    // i * 200 + k runs from 0 to 3199 without repeats, so no two conversions share
                    // a second. The steps reach past the end of summer time into November.
                    time_t t = utc(2024, 7, 1, 0, 0, 0) + (i * 200 + k) * 3601;
                    struct tm r, sys;
                    localtime_r(&t, &sys);
                    // Only hour and flag are compared, as minutes may differ in the stretched
                    // window. Step 2832 is 00:47:12 UTC on 27 October: 02:47:12 for the system and
                    // 02:23:36 here, but hour 2 with the summer flag in both.
                    if (localtime_cont_r(&t, &r) == nullptr || r.tm_hour != sys.tm_hour ||
                        r.tm_isdst != sys.tm_isdst) {
                        ++wrong;
                    }
                }
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong, 0);
    });
}

// Eight threads convert around the clock-back switches of 2035 to 2060 at
// once, each its own switches from the latest down, so that extensions of the
// table race; every thread's answers are those one thread gets afterwards,
// and never run backwards.
TEST(ContLoctThreads, EightThreadsExtendingTheTable) {
    IN_FRESH_PROCESS({
        time_t now = time(nullptr);
        struct tm r;
        ASSERT_NE(localtime_cont_r(&now, &r), nullptr);
        std::vector<time_t> switches;  // last Sunday of October, 01:00:00 UTC
        for (int y = 2035; y <= 2060; ++y) {
            time_t t = utc(y, 10, 31, 1, 0, 0);
            // Steps back from 31 October one day at a time until the weekday is Sunday, which is
            // 0.
            for (struct tm u; gmtime_r(&t, &u)->tm_wday != 0;) t -= 86400;
            switches.push_back(t);
        }
        constexpr int kThreads = 8;
        constexpr time_t kAround = 3600 + 30;
        std::vector<std::vector<struct tm>> seen(switches.size());
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                while (!go) {
                }
                // The threads take every eighth switch from the end: with 26 switches thread 0
                // takes 25, 17, 9 and 1, the years 2060, 2052, 2044 and 2036. No two threads share
                // a k, so each list in seen has one writer and needs no lock.
                for (int k = static_cast<int>(switches.size()) - 1 - i; k >= 0; k -= kThreads) {
                    struct tm prev {};
                    // kAround is the hour on either side of the switch that is stretched plus 30
                    // seconds, so both edges of the window are crossed as well.
                    for (time_t t = switches[k] - kAround; t <= switches[k] + kAround; ++t) {
                        struct tm c;
                        if (localtime_cont_r(&t, &c) == nullptr ||
                            (!seen[k].empty() && ContLoctTmDiff(&c, &prev, nullptr) < 0))
                            ++wrong;
                        seen[k].push_back(c);
                        prev = c;
                    }
                }
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong, 0);
        for (size_t k = 0; k < switches.size(); ++k) {
            size_t n = 0;
            // Now a single thread asks for the same seconds, and n moves in step with t through
            // the recorded answers. An answer taken from a half-extended table would differ here.
            for (time_t t = switches[k] - kAround; t <= switches[k] + kAround; ++t, ++n) {
                struct tm c;
                ASSERT_NE(localtime_cont_r(&t, &c), nullptr);
                ASSERT_EQ(ContLoctTmDiff(&c, &seen[k][n], nullptr), 0) << t;
                ASSERT_EQ(c.tm_isdst, seen[k][n].tm_isdst) << t;
            }
            // 02:30:00 local with the summer flag at the switch's first second.
            struct tm at;
            ASSERT_NE(localtime_cont_r(&switches[k], &at), nullptr);
            // The switch lies 3600 seconds into the stretched window, and half of that is 30
            // minutes after 02:00.
            EXPECT_EQ(at.tm_hour * 3600 + at.tm_min * 60 + at.tm_sec, 2 * 3600 + 30 * 60) << switches[k];
        }
    });
}

// The older method, in mode old.
TEST(OldMethod, WorkedExample) {
    // The wall times are those of the newer method, but the summer flag stays set to the end of
    // the window: 01:30 UTC has the flag here and not there. The inverse doubles again, 02:45
    // being 2700 * 2 = 5400 seconds, or 01:30 UTC. The doubled interval runs from one hour before
    // the switch to one hour after it, and this mode builds no table.
    IN_FRESH_PROCESS({
        ContLoctSetParam(nullptr, u"old");
        struct Case {
            int h, m, s;
            int lh, lm, ls, dst;
        };
        const Case cases[] = {
            {0, 0, 0, 2, 0, 0, 1},     {0, 30, 0, 2, 15, 0, 1}, {1, 30, 0, 2, 45, 0, 1},
            {1, 59, 59, 2, 59, 59, 1}, {2, 0, 0, 3, 0, 0, 0},   {-1, 59, 59, 1, 59, 59, 1},
        };
        for (const Case& c : cases) {
            time_t t = utc(2024, 10, 27, 0, c.m, c.s) + c.h * 3600;
            struct tm r;
            ASSERT_NE(localtime_cont_r(&t, &r), nullptr);
            EXPECT_EQ(r.tm_hour * 10000 + r.tm_min * 100 + r.tm_sec, c.lh * 10000 + c.lm * 100 + c.ls) << c.h;
            EXPECT_EQ(r.tm_isdst, c.dst) << c.h;
            struct tm* s = localtime_cont(&t);
            EXPECT_EQ(s->tm_hour * 10000 + s->tm_min * 100 + s->tm_sec, c.lh * 10000 + c.lm * 100 + c.ls)
                << c.h;
        }
        struct tm in = record(2024, 10, 27, 2, 45, 0, 1);
        EXPECT_EQ(mktime_cont(&in), utc(2024, 10, 27, 1, 30, 0));
        // Small times and the forward switch: the system's local time.
        for (time_t t : {time_t{100}, time_t{7200}, utc(2024, 3, 31, 0, 59, 59), utc(2024, 3, 31, 1, 0, 0)}) {
            // Calls the older function directly, not through the dispatcher, and expects the
            // system's hour and minute because none of these seconds lies in a doubled interval.
            struct tm r, sys;
            ASSERT_NE(localtime_cont_r_old(&t, &r), nullptr);
            localtime_r(&t, &sys);
            EXPECT_EQ(r.tm_hour * 100 + r.tm_min, sys.tm_hour * 100 + sys.tm_min) << t;
            EXPECT_EQ(IsDoubleInterval(t), 0) << t;
        }
        EXPECT_EQ(IsDst(utc(2024, 7, 1, 0, 0, 0)), 1);
        EXPECT_EQ(IsDst(utc(2024, 1, 1, 0, 0, 0)), 0);
        time_t start = 0;
        time_t end = 0;
        EXPECT_EQ(IsDoubleInterval_GetInterval(utc(2024, 10, 27, 1, 15, 0), &start, &end), 1);
        EXPECT_EQ(start, utc(2024, 10, 27, 0, 0, 0));
        EXPECT_EQ(end, utc(2024, 10, 27, 2, 0, 0));
        EXPECT_EQ(ContLoctGetZoneMap(nullptr, nullptr), nullptr);
    });
}

// A nested call from inside a breakdown, as code running during the call would make.
struct tm* nestingBreakdown(const time_t* t, struct tm* r) {
    thread_local bool inside = false;
    // The nested conversion may call this hook again; the flag stops it from nesting without end.
    if (!inside) {
        inside = true;
        time_t other = 12345;
        struct tm* prev = localtime_cont_old(&other);
        // 124 is the year 2024 of the conversion made before the hook was set, so the nested call
        // must hand back that finished result and not a record in progress. abort ends the child
        // by a signal, which fails the expected exit code.
        if (prev->tm_year != 124) abort();  // the previous result
        inside = false;
    }
    return localtime_r(t, r);
}

// A nested call while the time 0 is converted gets the zeroed record.
struct tm* nestingAtZero(const time_t* t, struct tm* r) {
    thread_local bool inside = false;
    if (!inside) {
        inside = true;
        time_t other = 12345;
        struct tm* prev = localtime_cont_old(&other);
        // Day 0 occurs in no real date, so this recognises the cleared record.
        if (prev->tm_year != 0 || prev->tm_mday != 0) abort();
        inside = false;
    }
    return localtime_r(t, r);
}

// A zone one hour east of UTC whose clock goes back from +2 to +1 at 7200.
struct tm* switchAt7200(const time_t* t, struct tm* r) {
    // The offset is 7200 before the second 7200 and 3600 from it on, which makes the hours on
    // either side of the switch, 3600 to 10800, the doubled interval.
    const long off = *t < 7200 ? 7200 : 3600;
    const time_t local = *t + off;
    gmtime_r(&local, r);
    r->tm_gmtoff = off;
    r->tm_isdst = off == 7200 ? 1 : 0;
    return r;
}

TEST(OldMethod, NoDoubledIntervalUpToTheSecond7200) {
    // At 7200 the plain local time is 7200 + 3600 = 10800 seconds, or 03:00:00. One second later
    // the window applies: it starts at local 03:00:00, and (7201 - 3600) / 2 = 1800 seconds bring
    // it to 03:30:00.
    IN_FRESH_PROCESS({
        ContLoctSetParam(nullptr, u"old");
        ContLoctSetBreakdownHook(switchAt7200);
        struct tm r;
        time_t t = 7200;
        EXPECT_EQ(IsDoubleInterval(t), 0);
        ASSERT_NE(localtime_cont_r_old(&t, &r), nullptr);
        EXPECT_EQ(r.tm_hour * 10000 + r.tm_min * 100 + r.tm_sec, 30000);
        t = 7201;  // inside [3600, 10800): half speed from 3600 on
        EXPECT_EQ(IsDoubleInterval(t), 1);
        ASSERT_NE(localtime_cont_r_old(&t, &r), nullptr);
        EXPECT_EQ(r.tm_hour * 10000 + r.tm_min * 100 + r.tm_sec, 33000);
        EXPECT_EQ(r.tm_isdst, 1);
        ContLoctSetBreakdownHook(nullptr);
    });
}

TEST(OldMethod, NestedCallGetsThePreviousResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Written out instead of using IN_FRESH_PROCESS because the message on stderr is checked too.
    // One conversion is finished before the hook is set, so that a previous result exists. Month 7
    // is August: the outer conversion must still give its own result after the nested call.
    EXPECT_EXIT(
        {
            ContLoctSetParam(nullptr, u"old");
            time_t first = utc(2024, 7, 1, 0, 0, 0);
            localtime_cont_old(&first);
            ContLoctSetBreakdownHook(nestingBreakdown);
            time_t second = utc(2024, 8, 1, 0, 0, 0);
            struct tm* r = localtime_cont_old(&second);
            _exit(r->tm_mon == 7 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Recursive call of localtime_cont at 12345\n");
    // As before, but the outer call converts the time 0. The nested call must then get the cleared
    // record and not the July result made earlier.
    EXPECT_EXIT(
        {
            ContLoctSetParam(nullptr, u"old");
            time_t first = utc(2024, 7, 1, 0, 0, 0);
            localtime_cont_old(&first);
            ContLoctSetBreakdownHook(nestingAtZero);
            time_t zero = 0;
            localtime_cont_old(&zero);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "Recursive call of localtime_cont at 12345\n");
}

TEST(OldMethod, FailingBreakdown) {
    // The form with a caller's record returns null; the one with the static record returns a
    // pointer to a cleared record, and both set errno to ERANGE. errno is reset before each of
    // these two calls so that an old value cannot pass the check. mktime_cont_old reports the
    // failure as 0 and a line on stderr, captured from just before that call so that nothing else
    // is in the text.
    IN_FRESH_PROCESS({
        ContLoctSetParam(nullptr, u"old");
        ContLoctSetBreakdownHook(failAlways);
        time_t t = utc(2024, 7, 1, 0, 0, 0);
        struct tm r;
        errno = 0;
        EXPECT_EQ(localtime_cont_r_old(&t, &r), nullptr);
        EXPECT_EQ(errno, ERANGE);
        errno = 0;
        struct tm* z = localtime_cont_old(&t);
        EXPECT_EQ(errno, ERANGE);
        EXPECT_EQ(z->tm_year, 0);
        // No doubled interval looked for (a small time), but the breakdown fails.
        time_t small = 100;
        EXPECT_EQ(localtime_cont_r_old(&small, &r), nullptr);
        EXPECT_EQ(localtime_cont_old(&small), z);
        struct tm in = record(2024, 7, 1, 2, 0, 0, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(mktime_cont_old(&in), 0);
        fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "mktime_cont: got NULL from localtime(&t)\n");
    });
}

}  // namespace
