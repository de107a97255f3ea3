// Continuous local time against glibc in every zone of the system's tzdata,
// one child process per zone (the table is built once per process). Outside
// the doubled interval of a switch that sets the clock back, the continuous
// time is the wall clock; inside it, it never runs backwards and stays within
// the switch's amount of the wall clock.
#include <gtest/gtest.h>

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

// Runs in the zone's child: prints one line per disagreement, exits 1 on any.
void checkZone(const std::string& zone, unsigned seed) {
    setenv("TZ", zone.c_str(), 1);
    tzset();
    std::mt19937_64 rng(seed);
    int bad = 0;
    auto report = [&](const char* what, time_t t, const std::string& ours, const std::string& theirs) {
        if (++bad <= kReportsPerZone)
            printf("%s %s t=%lld ours %s glibc %s\n", zone.c_str(), what, static_cast<long long>(t),
                   ours.c_str(), theirs.c_str());
    };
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
    fflush(stdout);
    _exit(bad == 0 ? 0 : 1);
}

TEST(ContLoctZones, EveryZoneAgreesWithTheSystemOutsideDoubledIntervals) {
    const std::vector<std::string> zones = zoneNames();
    ASSERT_GT(zones.size(), 300u) << "tzdata.zi not found or short";
    std::vector<std::string> failed;
    std::string lines;
    unsigned seed = 20261212;
    for (const std::string& zone : zones) {
        const vuntest::Child c = vuntest::inChild([&] { checkZone(zone, seed); });
        ++seed;
        if (c.status != 0) {
            failed.push_back(zone);
            lines += c.out + c.err;
        }
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " zones disagree:\n" << lines;
}

}  // namespace
