// Continuous local time against glibc in every zone of the system's tzdata,
// one child process per zone (the table is built once per process). Outside
// the doubled interval of a switch that sets the clock back, the continuous
// time is the wall clock; inside it, it never runs backwards and stays within
// the switch's amount of the wall clock. Random seconds of 1971-2037, and a
// sweep of set-back switches up to 2040, found day by day with the system's
// breakdown: the first past the first table, where the table has to be
// extended, a seeded few more, and every one next to a regime undone within
// a month.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/child_process.h"
#include "runtime/contloct.h"

namespace {

constexpr time_t kFrom = 31536000;         // 1971-01-01 00:00:00 UTC
constexpr time_t kTo = 2145916800;         // 2038-01-01 00:00:00 UTC
constexpr time_t kPastTable = 1956528000;  // 2032-01-01: past any table built before 2027
constexpr time_t kWindow = 4 * 3600;       // wider than any switch's amount
constexpr int kSamples = 240;
constexpr int kLateSamples = 60;
constexpr int kReportsPerZone = 4;

std::vector<std::string> zoneNames() {
    std::vector<std::string> zones;
    std::ifstream f("/usr/share/zoneinfo/tzdata.zi");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Z ", 0) != 0) continue;
        std::istringstream in(line.substr(2));
        std::string name;
        in >> name;
        zones.push_back(name);
    }
    return zones;
}

long gmtoff(time_t t) {
    struct tm l;
    return localtime_r(&t, &l) != nullptr ? l.tm_gmtoff : 0;
}

// The amount by which the clock is set back somewhere within kWindow of t
// (0: none), and whether it is put forward there.
struct Near {
    long back = 0;
    bool forward = false;
};

Near switchesNear(time_t t) {
    Near n;
    long prev = gmtoff(t - kWindow);
    for (time_t s = t - kWindow + 900; s <= t + kWindow; s += 900) {
        long cur = gmtoff(s);
        if (cur < prev) n.back = std::max(n.back, prev - cur);
        if (cur > prev) n.forward = true;
        prev = cur;
    }
    return n;
}

std::string fields(const struct tm& b) {
    char buf[128];
    snprintf(buf, sizeof buf, "%04d-%03d %02d:%02d:%02d dst=%d off=%ld", b.tm_year + 1900, b.tm_yday,
             b.tm_hour, b.tm_min, b.tm_sec, b.tm_isdst, static_cast<long>(b.tm_gmtoff));
    return buf;
}

bool sameFields(const struct tm& a, const struct tm& b, bool withOffset) {
    return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec && (a.tm_isdst > 0) == (b.tm_isdst > 0) &&
           (!withOffset || a.tm_gmtoff == b.tm_gmtoff);
}

// A zone's child: prints its first few disagreements, counts them all, and
// exits 1 on any.
struct Reports {
    const std::string& zone;
    int bad = 0;
    void operator()(const char* what, time_t t, const std::string& ours, const std::string& theirs) {
        if (++bad <= kReportsPerZone)
            printf("%s %s t=%lld ours %s glibc %s\n", zone.c_str(), what, static_cast<long long>(t),
                   ours.c_str(), theirs.c_str());
    }
    [[noreturn]] void exit() const {
        fflush(stdout);
        _exit(bad == 0 ? 0 : 1);
    }
};

// Runs check(zone, seed) in a child process for every zone of tzdata (the
// table is built once per process), the seed counting up from the first.
void inEveryZone(void (*check)(const std::string& zone, unsigned seed), unsigned seed) {
    const std::vector<std::string> zones = zoneNames();
    ASSERT_GT(zones.size(), 300u) << "tzdata.zi not found or short";
    std::vector<std::string> failed;
    std::string lines;
    for (const std::string& zone : zones) {
        const vuntest::Child c = vuntest::inChild([&] { check(zone, seed); });
        ++seed;
        if (c.status != 0) {
            failed.push_back(zone);
            lines += c.out + c.err;
        }
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " zones disagree:\n" << lines;
}

void setZone(const std::string& zone) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
}

// Random seconds of 1971-2037 in the zone's child.
void checkZone(const std::string& zone, unsigned seed) {
    setZone(zone);
    std::mt19937_64 rng(seed);
    Reports report{zone};
    for (int i = 0; i < kSamples + kLateSamples; ++i) {
        const time_t lo = i < kSamples ? kFrom : kPastTable;
        const time_t t = lo + static_cast<time_t>(rng() % static_cast<uint64_t>(kTo - lo));
        struct tm wall, cont, old;
        if (localtime_r(&t, &wall) == nullptr) continue;
        if (localtime_cont_r(&t, &cont) == nullptr) {
            report("null", t, "-", fields(wall));
            continue;
        }
        const Near near = switchesNear(t);
        if (near.back == 0) {
            if (!sameFields(cont, wall, true)) report("table", t, fields(cont), fields(wall));
            if (localtime_cont_r_old(&t, &old) == nullptr || !sameFields(old, wall, false))
                report("old", t, fields(old), fields(wall));
            if (!near.forward) {
                struct tm in = wall;
                const time_t back = mktime_cont(&in);
                if (back != t) report("mktime", t, std::to_string(back), std::to_string(t));
            }
            continue;
        }
        // Inside a doubled interval: never backwards, never further than the switch's amount.
        for (time_t s = t; s < t + 120; s += 7) {
            struct tm a, b, w;
            const time_t s1 = s + 7;
            if (localtime_cont_r(&s, &a) == nullptr || localtime_cont_r(&s1, &b) == nullptr ||
                localtime_r(&s, &w) == nullptr)
                break;
            if (ContLoctTmDiff(&b, &a, nullptr) < 0) report("backwards", s, fields(b), fields(a));
            const long apart = ContLoctTmDiff(&a, &w, nullptr);
            if (apart > near.back || apart < -near.back) report("apart", s, fields(a), fields(w));
        }
    }
    report.exit();
}

TEST(ContLoctZones, EveryZoneAgreesWithTheSystemOutsideDoubledIntervals) { inEveryZone(checkZone, 20261212); }

// ---------------------------------------------------------------------------
// Every switch that sets the clock back, aimed at rather than sampled: a
// random second lands in a two-hour window about once a year in 4,000.

constexpr time_t kSweepFrom = 31536000;  // 1971-01-01 00:00:00 UTC
constexpr time_t kSweepTo = 2240611200;  // 2041-01-01 00:00:00 UTC
constexpr time_t kHour = 3600;
constexpr time_t kDay = 86400;               // the step that finds the changes
constexpr time_t kShortRegime = 30 * 86400;  // a regime undone within this is always swept
constexpr time_t kFirstHorizon = 157680000;  // the first table looks five years ahead
constexpr time_t kSweepStep = 5;
constexpr time_t kSweepMargin = 20;
constexpr int kPastSwept = 2;    // switches past the first table beside its first, per zone, by seed
constexpr int kInsideSwept = 1;  // switches inside the first table, per zone, by seed

struct SetBack {
    time_t at;  // first second of the later regime
    long amount;
};

struct Regime {
    long gmtoff;
    int isdst;
    bool operator!=(const Regime& o) const { return gmtoff != o.gmtoff || isdst != o.isdst; }
};

Regime regimeAt(time_t t) {
    struct tm l;
    return localtime_r(&t, &l) != nullptr ? Regime{l.tm_gmtoff, l.tm_isdst} : Regime{0, -1};
}

// Every change of offset or flag in [kSweepFrom, kSweepTo), found by the
// system's breakdown at every step and bisected to its second, with the
// regime it starts. A regime shorter than the step can hide between two
// steps: since 1971 none in tzdata lasts under six days, so the zones are
// scanned day by day (a twenty-fourth of glibc's work hour by hour), and a
// zone where a regime of under two days shows is scanned again hour by hour.
std::vector<std::pair<time_t, Regime>> changes(time_t step) {
    std::vector<std::pair<time_t, Regime>> out;
    Regime before = regimeAt(kSweepFrom);
    for (time_t lo = kSweepFrom; lo < kSweepTo; lo += step) {
        const time_t hi = lo + step;
        if (!(regimeAt(hi) != before)) continue;
        time_t a = lo, b = hi;
        while (b - a > 1) {
            const time_t mid = a + (b - a) / 2;
            (regimeAt(mid) != before ? b : a) = mid;
        }
        before = regimeAt(b);
        out.emplace_back(b, before);
        lo = b - step;  // go on from b: another change may follow within the step
    }
    return out;
}

std::vector<std::pair<time_t, Regime>> changes() {
    std::vector<std::pair<time_t, Regime>> out = changes(kDay);
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i].first - out[i - 1].first < 2 * kDay) return changes(kHour);
    return out;
}

// The switches that set the clock back; those next to a regime undone within
// a month are marked.
struct SetBacks {
    std::vector<SetBack> all;
    std::vector<SetBack> nextToShort;
};
SetBacks setBacks(const std::vector<std::pair<time_t, Regime>>& c) {
    SetBacks out;
    for (size_t i = 1; i < c.size(); ++i) {
        const long amount = c[i - 1].second.gmtoff - c[i].second.gmtoff;
        if (amount <= 0) continue;
        out.all.push_back({c[i].first, amount});
        const bool shortBefore = c[i].first - c[i - 1].first < kShortRegime;
        const bool shortAfter = i + 1 < c.size() && c[i + 1].first - c[i].first < kShortRegime;
        if (shortBefore || shortAfter) out.nextToShort.push_back({c[i].first, amount});
    }
    return out;
}

// Runs in the zone's child: sweeps the doubled interval of the chosen switches
// and a margin around it; prints one line per disagreement, exits 1 on any.
void sweepZone(const std::string& zone, unsigned seed) {
    setZone(zone);
    const std::vector<std::pair<time_t, Regime>> c = changes();
    const SetBacks sb = setBacks(c);
    const std::vector<SetBack>& all = sb.all;
    // The first conversion builds the first table, which ends near here.
    const time_t now = time(nullptr);
    const time_t firstEnd = now + kFirstHorizon;
    struct tm r;
    if (localtime_cont_r(&now, &r) == nullptr) _exit(2);
    // Every switch next to a short regime, the first switch past the first
    // table, and a seeded few more past it and inside it.
    std::vector<SetBack> chosen = sb.nextToShort;
    std::vector<SetBack> past;
    std::vector<SetBack> inside;
    for (const SetBack& s : all) {
        if (std::none_of(chosen.begin(), chosen.end(), [&](const SetBack& n) { return n.at == s.at; }))
            (s.at > firstEnd ? past : inside).push_back(s);
    }
    if (!past.empty()) {
        chosen.push_back(past.front());
        past.erase(past.begin());
    }
    std::mt19937 rng(seed);
    auto pick = [&](std::vector<SetBack>& from, int n) {
        for (; n > 0 && !from.empty(); --n) {
            const size_t k = rng() % from.size();
            chosen.push_back(from[k]);
            from.erase(from.begin() + long(k));
        }
    };
    pick(past, kPastSwept);
    pick(inside, kInsideSwept);
    std::sort(chosen.begin(), chosen.end(), [](const SetBack& a, const SetBack& b) { return a.at < b.at; });
    auto inAnyWindow = [&](time_t t) {
        for (const SetBack& s : all)
            if (t >= s.at - s.amount && t < s.at + s.amount) return true;
        return false;
    };
    Reports report{zone};
    // The middle of every regime undone within a month shows it.
    for (size_t i = 0; i + 1 < c.size(); ++i) {
        if (c[i + 1].first - c[i].first >= kShortRegime) continue;
        const time_t t = c[i].first + (c[i + 1].first - c[i].first) / 2;
        struct tm cont, wall;
        if (localtime_r(&t, &wall) == nullptr) continue;
        if (inAnyWindow(t)) continue;
        if (localtime_cont_r(&t, &cont) == nullptr)
            report("null", t, "-", fields(wall));
        else if (!sameFields(cont, wall, true))
            report("short", t, fields(cont), fields(wall));
    }
    for (const SetBack& s : chosen) {
        const time_t from = s.at - s.amount - kSweepMargin, to = s.at + s.amount + kSweepMargin;
        std::vector<time_t> seconds;
        for (time_t t = from; t <= to; t += kSweepStep) seconds.push_back(t);
        for (time_t d : {-s.amount - 1, -s.amount, -1L, 0L, 1L, s.amount - 1, s.amount})
            seconds.push_back(s.at + d);
        std::sort(seconds.begin(), seconds.end());
        struct tm prev {};
        bool havePrev = false;
        for (const time_t t : seconds) {
            struct tm cont, wall;
            if (localtime_r(&t, &wall) == nullptr) break;
            if (localtime_cont_r(&t, &cont) == nullptr) {
                report("null", t, "-", fields(wall));
                continue;
            }
            if (havePrev && ContLoctTmDiff(&cont, &prev, nullptr) < 0)
                report("backwards", t, fields(cont), fields(prev));
            prev = cont;
            havePrev = true;
            const long apart = ContLoctTmDiff(&cont, &wall, nullptr);
            if (apart > s.amount || apart < -s.amount) report("apart", t, fields(cont), fields(wall));
            if (!inAnyWindow(t) && !sameFields(cont, wall, true))
                report("outside", t, fields(cont), fields(wall));
            // The other calls agree with the conversion: its entry and offset,
            // and (at the switch's own seconds and every fourth step) the
            // inverse gives the first real second that shows it.
            if (ContLoctGetTimezoneIndex(t) < 0 || ContLoctGetTimeZoneOffset(t) != -cont.tm_gmtoff)
                report("offset", t, std::to_string(ContLoctGetTimeZoneOffset(t)),
                       std::to_string(-wall.tm_gmtoff));
            if ((t - from) % (4 * kSweepStep) != 0 && (t - from) % kSweepStep == 0) continue;
            struct tm copy = cont;
            const time_t back = ContLoctMktime(&copy);
            struct tm shown;
            if (back != t && (back != t - 1 || localtime_cont_r(&back, &shown) == nullptr ||
                              ContLoctTmDiff(&shown, &cont, nullptr) != 0))
                report("mktime", t, std::to_string(back), fields(cont));
        }
    }
    report.exit();
}

TEST(ContLoctZones, EverySetBackSwitchSweptNeverBackwards) { inEveryZone(sweepZone, 20270101); }

}  // namespace
