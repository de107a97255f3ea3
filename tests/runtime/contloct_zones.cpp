// Continuous local time in one real zone per process (TZ set by the test
// entry, or a zone built here with zic when VUN_TEST_ZIC names one): the zone
// table against zdump, conversions against glibc around every switch, and the
// older method against glibc outside its doubled intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/contloct.h"
#include "support/temp_dir.h"

namespace {

// The first table entry must carry the offset and flag in force at this second. Switches at or
// before it are left out of the zdump comparison, and the random seconds start here.
constexpr time_t kFirstStart = -2207520000;  // 1900-01-18
// Reach of the probes on each side of a switch. It must exceed the largest offset change under
// test, or the edges of a stretch window would go unprobed; the 90-minute zone needs 5400 seconds.
constexpr time_t kThreeHours = 10800;

// Test zones for rules that no real zone has.
struct ZicZone {
    const char* kind;
    // Rules in zic's input syntax. The setup takes the text between the first "Zone " and the next
    // blank as the zone's name, so each source needs both.
    const char* source;
};
const ZicZone kZicZones[] = {
    {"flat", "Zone Flat 2:00 - FLT\n"},
    // Daylight saving for ten days only, undone before a month is out.
    {"tenday",
     "Rule T 2020 only - Mar 1 1:00u 1:00 D\n"
     "Rule T 2020 only - Mar 11 1:00u 0 S\n"
     "Zone Tenday 1:00 T X%sT\n"},
    // Daylight saving for twelve hours: shorter than the table's one-day probe.
    {"halfday",
     "Zone Halfday 1:00 - XST 2020 Mar 1 1:00u\n"
     "        1:00 1:00 XDT 2020 Mar 1 13:00u\n"
     "        1:00 - XST\n"},
    // A 90-minute shift every year.
    {"ninety",
     "Rule N 1980 max - Apr Sun>=1 2:00 1:30 D\n"
     "Rule N 1980 max - Oct lastSun 2:00 0 S\n"
     "Zone Ninety 1:00 - NST 1980\n"
     "        1:00 N N%sT\n"},
};

std::string g_zone;     // the name zdump is given
std::string g_zicKind;  // empty for a real zone
time_t g_horizon = 0;   // lower bound of the table's horizon

// Runs during static initialization, so TZ is settled before any test converts a time. It must
// stay below g_zone and g_zicKind: objects in one source file are initialized in order of
// definition, and this one writes to both.
const bool kZoneReady = [] {
    if (const char* kind = getenv("VUN_TEST_ZIC")) {
        g_zicKind = kind;
        // The compiled zone stays for the whole run; removed at exit.
        static vuntest::TempDir zic_dir("vun_zic_");
        const std::string dir = zic_dir.path();
        if (dir.empty()) abort();
        for (const ZicZone& z : kZicZones) {
            if (g_zicKind != z.kind) continue;
            std::string src = dir + "/zone.txt";
            FILE* f = fopen(src.c_str(), "w");
            fputs(z.source, f);
            fclose(f);
            // zic writes the compiled zone into dir under the zone's own name, which is why the
            // path is rebuilt from the source text below. The PATH addition covers systems that
            // keep zic in /usr/sbin.
            std::string cmd = "PATH=$PATH:/usr/sbin zic -d " + dir + " " + src;
            if (system(cmd.c_str()) != 0) abort();
            std::string name = z.source;
            name = name.substr(name.find("Zone ") + 5);
            name = name.substr(0, name.find(' '));
            g_zone = dir + "/" + name;
        }
        // Still empty when no entry has the requested kind: a misspelt VUN_TEST_ZIC stops the run
        // instead of testing some other zone.
        if (g_zone.empty()) abort();
        // The leading colon makes glibc read the rest as a zone file; g_zone itself stays without
        // it because zdump takes the bare path.
        setenv("TZ", (":" + g_zone).c_str(), 1);
    } else {
        const char* tz = getenv("TZ");
        g_zone = tz != nullptr ? tz : "UTC";
        if (!g_zone.empty() && g_zone[0] == ':') g_zone.erase(0, 1);
    }
    // localtime_r need not read TZ itself, so the new value is loaded here.
    tzset();
    return true;
}();

// The twelve-hour regime falls between two probes and is not seen: its
// seconds show the standard offset.
bool inMissedRegime(time_t t) { return g_zicKind == "halfday" && t >= 1583024400 && t <= 1583067600; }

struct Transition {
    time_t at;
    long gmtoff;
    int isdst;
};

// Changes of (offset, flag) that zdump lists from 1900 to the end of lastYear.
std::vector<Transition> zdumpTransitions(int lastYear) {
    // The upper year of -c is a cut-off, not part of the range, hence lastYear + 1.
    std::string cmd = "zdump -v -c 1900," + std::to_string(lastYear + 1) + " '" + g_zone + "'";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<Transition> lines;
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
        std::string s(buf);
        size_t ut = s.find(" UT = ");
        size_t isdst = s.find("isdst=");
        size_t gmtoff = s.find("gmtoff=");
        if (ut == std::string::npos || isdst == std::string::npos || gmtoff == std::string::npos) continue;
        // Each line starts with the zone name as given to zdump, so cutting off g_zone.size()
        // characters leaves the UT date for strptime.
        std::string when = s.substr(g_zone.size(), ut - g_zone.size());
        struct tm b {};
        if (strptime(when.c_str(), " %a %b %d %H:%M:%S %Y", &b) == nullptr) continue;
        lines.push_back({timegm(&b), atol(s.c_str() + gmtoff + 7), atoi(s.c_str() + isdst + 6)});
    }
    if (p != nullptr) pclose(p);
    std::sort(lines.begin(), lines.end(), [](auto& a, auto& b) { return a.at < b.at; });
    std::vector<Transition> out;
    // zdump -v prints the last second before a switch and the switch second itself. Only a line
    // that differs from its predecessor is kept, so the result holds the first second of each new
    // regime.
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].gmtoff != lines[i - 1].gmtoff || lines[i].isdst != lines[i - 1].isdst)
            out.push_back(lines[i]);
    }
    return out;
}

struct Table {
    const ContLoctZoneEntry* e = nullptr;
    int top = 0;
    int size = 0;
};

// The first call builds the table by converting the current time, and sets g_horizon; until then
// g_horizon is 0, so tests call this before using it. The horizon, 1825 days ahead, is taken
// before the conversion so that it cannot lie later than one reckoned during it.
const Table& table() {
    static const Table t = [] {
        g_horizon = time(nullptr) + 157680000;
        time_t now = time(nullptr);
        struct tm r;
        EXPECT_NE(ContLoctLocaltimeCont_R(&now, &r), nullptr);
        Table tb;
        tb.e = ContLoctGetZoneMap(&tb.top, &tb.size);
        return tb;
    }();
    return t;
}

// Leaves out tm_gmtoff and tm_zone, so only the calendar fields and the daylight flag have to
// agree.
bool sameFields(const struct tm& a, const struct tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year && a.tm_wday == b.tm_wday &&
           a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

std::string show(const struct tm& b) {
    char s[80];
    strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S", &b);
    return std::string(s) + " dst=" + std::to_string(b.tm_isdst);
}

// Reads the displayed clock fields as if they were UTC, which turns them into a plain count of
// seconds. Two real seconds showing the same time give the same number, and a clock running
// backwards gives a smaller one.
time_t shownSecond(time_t t) {
    struct tm r;
    EXPECT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
    return timegm(&r);  // clears tm_isdst: only on copies
}

// Stretch windows [switch - delta, switch + delta) of the clock-back switches.
struct Window {
    time_t from;
    time_t to;
};
std::vector<Window> stretchWindows() {
    const Table& tb = table();
    std::vector<Window> w;
    for (int i = 1; i < tb.top; ++i) {
        // Offsets count seconds west of UTC, so a clock set back raises them. Berlin in autumn
        // goes from -7200 to -3600: delta is 3600, and the window's 7200 real seconds show one
        // hour of clock time.
        int64_t delta = tb.e[i].offset - tb.e[i - 1].offset;
        if (delta > 0) w.push_back({tb.e[i].start - delta, tb.e[i].start + delta});
    }
    return w;
}

bool inWindow(const std::vector<Window>& ws, time_t t) {
    for (const Window& w : ws) {
        if (t >= w.from && t < w.to) return true;
    }
    return false;
}

TEST(ZoneTable, ShapeAndCapacity) {
    const Table& tb = table();
    ASSERT_NE(tb.e, nullptr);
    ASSERT_GT(tb.top, 0);
    EXPECT_EQ(tb.e[0].start, INT64_MIN);
    EXPECT_EQ(tb.e[tb.top - 1].end, INT64_MAX);
    for (int i = 1; i < tb.top; ++i) {
        ASSERT_EQ(tb.e[i].start, tb.e[i - 1].end + 1) << i;
        // An entry's end belongs to it, end + 1 to the next one.
        EXPECT_EQ(ContLoctGetTimezoneIndex(tb.e[i - 1].end), i - 1);
        EXPECT_EQ(ContLoctGetTimezoneIndex(tb.e[i].start), i);
    }
    // Capacity starts at 200 and grows by half whenever the entries no longer fit: 200, 300, 450.
    // A table of exactly 200 entries stays at 200.
    int expected = 200;
    while (expected < tb.top) expected = expected * 3 / 2;
    EXPECT_EQ(tb.size, expected) << tb.top << " entries";
    if (g_zicKind == "flat" || g_zone == "UTC") {
        EXPECT_EQ(tb.top, 1);
    }
    if (g_zone == "America/New_York" || g_zone == "Europe/Dublin") {
        EXPECT_EQ(tb.size, 300);
    }
}

TEST(ZoneTable, MatchesZdump) {
    const Table& tb = table();
    struct tm h;
    gmtime_r(&g_horizon, &h);
    // Asks for one year beyond the horizon's year, so that table switches lying a little past
    // g_horizon still find their partner.
    std::vector<Transition> all = zdumpTransitions(h.tm_year + 1900 + 1);
    std::vector<Transition> expected;
    for (const Transition& t : all) {
        if (t.at <= kFirstStart) continue;
        if (inMissedRegime(t.at)) continue;
        expected.push_back(t);
    }
    if (g_zicKind == "tenday" || g_zicKind == "halfday") {
        EXPECT_EQ(all.size(), 2u);
    }
    // Walks both sorted lists together. A zdump switch earlier than the current table entry is
    // missing from the table; a table entry with no equal zdump time is one too many.
    size_t k = 0;
    for (int i = 1; i < tb.top; ++i) {
        while (k < expected.size() && expected[k].at < tb.e[i].start) {
            ADD_FAILURE() << "switch missing from the table at " << expected[k].at;
            ++k;
        }
        ASSERT_LT(k, expected.size()) << "table switch not in zdump at " << tb.e[i].start;
        ASSERT_EQ(expected[k].at, tb.e[i].start) << "entry " << i;
        // zdump counts seconds east, the table seconds west, hence the minus sign.
        EXPECT_EQ(-expected[k].gmtoff, tb.e[i].offset) << "entry " << i;
        EXPECT_EQ(expected[k].isdst, tb.e[i].isdst) << "entry " << i;
        ++k;
    }
    for (; k < expected.size(); ++k)
        EXPECT_GE(expected[k].at, g_horizon) << "switch before the horizon missing";
    // The first entry carries the regime of 1900-01-18.
    struct tm first;
    time_t t = kFirstStart;
    ASSERT_NE(localtime_r(&t, &first), nullptr);
    EXPECT_EQ(tb.e[0].offset, -first.tm_gmtoff);
    EXPECT_EQ(tb.e[0].isdst, first.tm_isdst);
}

TEST(Continuous, AroundEverySwitchSince1970) {
    const Table& tb = table();
    std::vector<Window> windows = stretchWindows();
    int stretched = 0;
    for (int i = 1; i < tb.top; ++i) {
        time_t s = tb.e[i].start;
        if (s < 0 || s > g_horizon) continue;
        time_t prev = shownSecond(s - kThreeHours - 1);
        for (time_t t = s - kThreeHours; t <= s + kThreeHours; ++t) {
            struct tm r, sys;
            ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
            ASSERT_NE(localtime_r(&t, &sys), nullptr);
            // timegm normalizes its argument and clears the daylight flag, so r must stay
            // untouched for the comparison with glibc.
            struct tm copyForUtc = r;
            time_t shown = timegm(&copyForUtc);
            ASSERT_GE(shown, prev) << "backwards at " << t;
            if (!inWindow(windows, t)) {
                ASSERT_TRUE(sameFields(r, sys)) << t << ": " << show(r) << " vs " << show(sys);
            } else {
                ++stretched;
                // Together with the check against running backwards, this lets the clock inside a
                // window only stand still or advance by one, so no shown second is skipped.
                ASSERT_LE(shown - prev, 1) << t;
                struct tm copy = r;
                time_t back = ContLoctMktime(&copy);
                // The two real seconds of one shown second map back to the first.
                ASSERT_TRUE(back == t || (back == t - 1 && shownSecond(t - 1) == shown))
                    << t << " -> " << back;
                ASSERT_EQ(shownSecond(back), shown);
                if (back == t) {
                    ASSERT_EQ(shownSecond(t + 1), shown) << "a shown second lasts two real ones";
                }
            }
            prev = shown;
        }
    }
    if (g_zone == "Europe/Berlin") {
        // One Berlin window has 7200 seconds, so more than 100000 needs at least 14 clock-back
        // switches. This guards against passing with no window visited.
        EXPECT_GT(stretched, 100000);
    }
}

TEST(Continuous, RandomSecondsAgainstGlibc) {
    table();
    std::vector<Window> windows = stretchWindows();
    unsigned seed = 12345;
    for (int n = 0; n < 100000; ++n) {
        // A fixed seed and wrapping unsigned arithmetic give the same seconds on every run, so a
        // failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        // The product is formed in 64 bits so that it does not wrap before the remainder. The
        // range of 4100000000 seconds ends in December 2029.
        time_t t = kFirstStart + static_cast<time_t>((static_cast<uint64_t>(seed) * 40503u) % 4100000000u);
        if (inWindow(windows, t) || inMissedRegime(t)) continue;
        struct tm r, sys;
        ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
        ASSERT_NE(localtime_r(&t, &sys), nullptr);
        ASSERT_TRUE(sameFields(r, sys)) << t << ": " << show(r) << " vs " << show(sys);
        struct tm copy = r;
        // Outside the windows a shown second stands for one real second, so the way back must be
        // exact.
        ASSERT_EQ(ContLoctMktime(&copy), t);
    }
}

// A regime undone within days is in the table; one shorter than the probe is not.
TEST(ZoneTable, ShortRegimes) {
    if (g_zicKind != "tenday" && g_zicKind != "halfday") GTEST_SKIP() << "only the short-regime zones";
    table();
    time_t t = g_zicKind == "tenday" ? 1583452800 : 1583046000;  // 2020-03-06 00:00, 2020-03-01 07:00 UTC
    struct tm r, sys;
    ASSERT_NE(ContLoctLocaltimeCont_R(&t, &r), nullptr);
    ASSERT_NE(localtime_r(&t, &sys), nullptr);
    EXPECT_EQ(sys.tm_isdst, 1);
    if (g_zicKind == "tenday") {
        EXPECT_TRUE(sameFields(r, sys)) << show(r) << " vs " << show(sys);
    } else {
        EXPECT_EQ(r.tm_isdst, 0);
        // 07:00 UTC plus the standard hour gives 8; glibc, which sees the daylight time, would
        // show 9.
        EXPECT_EQ(r.tm_hour, 8);
    }
}

// The older method after the table tests: it reads the mode only to halve.
TEST(OldMethod, AgainstGlibcAroundEverySwitch) {
    const Table& tb = table();
    ASSERT_EQ(ContLoctSetParam(nullptr, u"old"), 0);
    for (int i = 1; i < tb.top; ++i) {
        time_t s = tb.e[i].start;
        if (s < kThreeHours || s > g_horizon) continue;
        int64_t d = tb.e[i].offset - tb.e[i - 1].offset;
        // Only setbacks of up to two hours are doubled; for larger ones, and for clocks set
        // forward, the older method must equal glibc.
        bool doubled = d > 0 && d <= 7200;
        std::vector<time_t> probes;
        // The odd step makes successive probes alternate between the first and second half of a
        // doubled second.
        for (time_t t = s - kThreeHours; t <= s + kThreeHours; t += 37) probes.push_back(t);
        for (time_t t : {s - d - 1, s - d, s - d + 1, s - 1, s, s + d - 1, s + d}) probes.push_back(t);
        for (time_t t : probes) {
            bool inside = doubled && t >= s - d && t < s + d;
            time_t start = s - d;
            // Inside the interval time runs at half speed from its start. With d = 3600, the
            // seconds start + 6 and start + 7 both show what glibc gives for start + 3, and
            // mktime_cont_old must return start + 6 for both.
            time_t expectAt = inside ? start + (t - start) / 2 : t;
            struct tm sys, r;
            ASSERT_NE(localtime_r(&expectAt, &sys), nullptr);
            ASSERT_NE(localtime_cont_r_old(&t, &r), nullptr) << t;
            ASSERT_TRUE(sameFields(r, sys)) << t << ": " << show(r) << " vs " << show(sys);
            struct tm* st = localtime_cont_old(&t);
            ASSERT_TRUE(sameFields(*st, sys)) << t;
            int status = IsDoubleInterval(t);
            ASSERT_EQ(status, inside ? 1 : 0) << t;
            if (inside) {
                struct tm copy = r;
                ASSERT_EQ(mktime_cont_old(&copy), start + 2 * ((t - start) / 2)) << t;
            }
        }
    }
    ContLoctSetParam(nullptr, u"on");
}

}  // namespace
