// Clocks: the wrap rules, the role choice from the environment (each in a
// fresh child, since the choice is made once per process) and the installed
// calibration values.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "process/clock.h"

namespace {

// The arguments are start and end. The 32-bit results match limit - start + end + 1 modulo 2^32:
// from 0xFFFFFFF0 to 0x10 that is 0xF + 0x10 + 1 = 0x20. A difference of 2^32 - 10^6 = 0xFFF0BDC0
// or more counts as a clock that stepped back and gives 0; one less is still returned whole.
TEST(Clocks, DifferencesAcrossTheWrap) {
    max_pfclock_val = 0xFFFFFFFFu;
    EXPECT_EQ(pfclock_diff(10, 5), 0u);  // 2^32 - 5 lies in the last 10^6 values
    EXPECT_EQ(pfclock_diff(0xFFFFFFF0u, 0x10), 0x20u);
    EXPECT_EQ(pfclock_diff(5, 10), 5u);
    EXPECT_EQ(pfclock_diff(0, 0xFFF0BDBFu), 0xFFF0BDBFu);
    EXPECT_EQ(pfclock_diff(0, 0xFFF0BDC0u), 0u);
    // With limit 0 the same sum gives 0x10 + 0x10 + 1 = 0x21. The global keeps this 0 after the
    // test, and a forked child inherits it; installedCalibration expects to find 0.
    max_pfclock_val = 0;  // before calibration a wrapped difference is one larger
    EXPECT_EQ(pfclock_diff(0xFFFFFFF0u, 0x10), 0x21u);
    EXPECT_EQ(pfnanoclock_diff(5, 3), 0u);
    EXPECT_EQ(pfnanoclock_diff(3, 5), 2u);
    EXPECT_EQ(pfnanoclock_diff(UINT64_MAX - 1, 1), 3u);
}

// The intervals are whole seconds until a counter wraps: 2^32 microseconds give 4294, 2^32
// milliseconds give 4294967. An unknown kind such as 3 gives 0.
TEST(Clocks, FixedIntervals) {
    EXPECT_EQ(PfIntervalSize(3), 0u);
    EXPECT_EQ(PfIntervalSize(1), 4294u);
    EXPECT_EQ(PfMilliClockInterval(), 4294967u);
    EXPECT_EQ(PfNanoClockResolution(), 1u);
    EXPECT_EQ(PfNanoClockInterval(), UINT64_MAX / 1000000000u);
}

TEST(Clocks, WallClocksAgreeWithGettimeofday) {
    timeval before;
    gettimeofday(&before, nullptr);
    uint32_t micro = pfclock2();
    uint32_t milli = PfMilliClock();
    uint64_t nano = pfclock2long();
    uint32_t expectMicro =
        static_cast<uint32_t>(uint64_t(before.tv_sec) * 1000000u + uint64_t(before.tv_usec));
    // Unsigned subtraction checks both ends at once: a reading older than the reference wraps to a
    // huge number and fails, while a 32-bit wrap between the two still leaves the small true
    // distance.
    EXPECT_LT(micro - expectMicro, 1000000u);
    EXPECT_LT(milli - static_cast<uint32_t>(uint64_t(before.tv_sec) * 1000u + before.tv_usec / 1000), 1000u);
    EXPECT_LT(nano / 1000 - (uint64_t(before.tv_sec) * 1000000u + uint64_t(before.tv_usec)), 1000000u);
    long sec;
    int usec;
    EXPECT_EQ(pfclock3(&sec, &usec), 0);
    EXPECT_GE(sec, before.tv_sec);
    uint64_t a = pfnanoclock(), b = pfnanoclock();
    EXPECT_LE(a, b);
}

// Runs in a child and returns its exit code, 0 for success. The variable has to be set before the
// first PfStatisticClock call, which fixes the choice for the process.
int statisticClockFromEnv() {
    setenv("PFSTATCLOCK", "gettimeofday", 1);
    timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t expect = static_cast<uint32_t>(uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec));
    uint32_t got = PfStatisticClock();
    return PfGetStatisticClock() == PF_CLOCK_WALL && got - expect < 1000000u ? 0 : 1;
}

// The statement runs in the child only, so its environment and clock choice do not reach later
// tests; _exit skips the exit handlers inherited from the test program.
TEST(Clocks, StatisticClockFromEnvironment) {
    EXPECT_EXIT(::_exit(statisticClockFromEnv()), ::testing::ExitedWithCode(0), "");
}

int badVariableTakesProcessClock() {
    setenv("PFCLOCK", "xyz\xC3\xA9", 1);  // the value is shown as it was set, in UTF-8
    pfset_adjust(10, 0);                  // no calibration in the child
    // Two readings, but the caller's pattern is anchored at both ends and holds a single line, so
    // a second report would fail the test.
    pfclock();
    pfclock();
    return PfGetRuntimeClock() == PF_CLOCK_WALL ? 0 : 1;  // the runtime role is not chosen yet
}

TEST(Clocks, BadVariableIsReportedOnce) {
    EXPECT_EXIT(::_exit(badVariableTakesProcessClock()), ::testing::ExitedWithCode(0),
                "^\\*\\*\\* ERROR => bad PFCLOCK variable >xyz\xC3\xA9<\n$");
}

int installedCalibration() {
    // Both values are in tenths and are rounded to the nearest whole: 20 gives 2 ticks a
    // microsecond, 7 gives (7 + 5) / 10 = 1.
    pfset_adjust(20, 7);
    if (pfget1_clks_per_mu() != 2 || pfget3_clk_null_time() != 1) return 1;
    int per10, null10;
    pfget6_adjust10(&per10, &null10);
    if (per10 != 20 || null10 != 7) return 2;
    uint32_t c = pfclock1();
    if (max_pfclock_val.load() != 0) return 3;  // no calibration ran
    // clock() is read after c, so c cannot exceed it at 2 ticks a microsecond; the 1 is slack for
    // rounding.
    if (c > static_cast<uint32_t>(std::clock()) / 2 + 1) return 4;
    if (PfClock1Interval() != 4294 / 2) return 5;
    return 0;
}

TEST(Clocks, InstalledCalibrationSkipsMeasuring) {
    EXPECT_EXIT(::_exit(installedCalibration()), ::testing::ExitedWithCode(0), "");
}

// The rate is fetched first because that call triggers the measurement that fills max_pfclock_val.
int measuredCalibration() {
    // The measured rate depends on how much processor time the busy waits got,
    // so only the values derived from it are checked.
    uint32_t perMu10 = pfget2_clks_per_mu10();
    // Tenths are rounded as for installed values, with a floor of 1 to keep the divisions valid:
    // 14 gives 1, 15 gives 2, 4 gives 0 and is raised to 1. A rate of 2 would make the limit
    // 0x7FFFFFFF and the interval 2147 seconds.
    uint32_t perMu = (perMu10 + 5) / 10;
    if (perMu == 0) perMu = 1;
    if (max_pfclock_val.load() != 0xFFFFFFFFu / perMu) return 1;
    uint32_t interval = 4294 / perMu;
    return PfClock1Interval() == interval ? 0 : 2;
}

TEST(Clocks, CalibrationDerivesTheLimits) {
    EXPECT_EXIT(::_exit(measuredCalibration()), ::testing::ExitedWithCode(0), "");
}

uint64_t WallMicros() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// Each role reads the kind its variable or a set call chose; the process clock
// (installed at 2 ticks a microsecond) lies between two readings of clock() / 2.
int rolesFollowVariablesAndSetCalls() {
    // Both variables and the calibration must be in place before any clock is read. Each later
    // step builds on the state left by the one before, and the returned number names the step that
    // failed.
    setenv("PFCLOCK", "gettimeofday", 1);
    setenv("PFSTATCLOCK", "vun_clock", 1);
    pfset_adjust(20, 7);
    // The helpers take plain function pointers, so the lambdas passed to them below must not
    // capture anything.
    auto wall32 = [](uint32_t (*read)()) {
        uint32_t before = static_cast<uint32_t>(WallMicros());
        return read() - before < 1000000u;
    };
    auto process32 = [](uint32_t (*read)()) {
        uint32_t low = static_cast<uint32_t>(std::clock()) / 2;
        uint32_t v = read();
        return v >= low && v <= static_cast<uint32_t>(std::clock()) / 2;
    };
    auto wall64 = [](uint64_t (*read)()) {
        uint64_t before = WallMicros();
        return read() / 1000 - before < 1000000u;
    };
    // For the 64-bit roles the process kind is checked against pfnanoclock, not clock(): the value
    // must lie between two of its readings.
    auto steady64 = [](uint64_t (*read)()) {
        uint64_t low = pfnanoclock();
        uint64_t v = read();
        return v >= low && v <= pfnanoclock();
    };
    PfSetClock(7);  // changes nothing
    if (!wall32(pfclock)) return 1;
    if (!process32(PfStatisticClock) || PfGetStatisticClock() != PF_CLOCK_PROCESS) return 2;
    if (!wall64(pfclocklong)) return 3;
    // Argument 0 reads the kind the role currently has, 1 and 2 read the wall and process kinds
    // directly, and an unknown one gives 0.
    if (!wall64([] { return PfRuntimeClockLong(0); }) || PfGetRuntimeClockLong() != PF_CLOCK_WALL) return 4;
    if (!steady64([] { return PfRuntimeClockLong(2); }) || !wall64([] { return PfRuntimeClockLong(1); }) ||
        PfRuntimeClockLong(9) != 0)
        return 5;
    // For the set call 0 selects the process kind, unlike in the reading call, where it means the
    // current choice.
    PfSetRuntimeClockLong(0);
    if (PfGetRuntimeClockLong() != PF_CLOCK_PROCESS || !steady64([] { return PfRuntimeClockLong(0); }))
        return 6;
    PfSetRuntimeClockLong(1);
    if (PfGetRuntimeClockLong() != PF_CLOCK_WALL) return 7;
    PfSetRuntimeClockLong(2);
    if (PfGetRuntimeClockLong() != PF_CLOCK_PROCESS) return 8;
    // A set call overrides PFCLOCK even after the choice was made, and leaves the runtime role on
    // the wall clock, as the next step shows.
    PfSetClock(2);
    if (!process32(pfclock)) return 9;
    if (!wall32([] { return PfRuntimeClock(0); }) || PfGetRuntimeClock() != PF_CLOCK_WALL) return 10;
    if (!process32([] { return PfRuntimeClock(2); }) || !wall32([] { return PfRuntimeClock(1); })) return 11;
    PfSetRuntimeClock(0);
    if (PfGetRuntimeClock() != PF_CLOCK_PROCESS || !process32([] { return PfRuntimeClock(0); })) return 12;
    unsigned perMu = 0, null = 0;
    if (pfget5_adjust(&perMu, &null) != 0 || perMu != 2 || null != 1) return 13;
    // PfTime keeps its stamp in the module: none yet, then the wall-clock interval.
    int diff = -1;
    if (PfTime(1, &diff) != 0 || diff != 0) return 14;
    usleep(2000);
    // The upper bound catches an interval counted from an empty stamp instead of from the previous
    // call.
    if (PfTime(1, &diff) != 0 || diff < 2000 || diff > 1000000) return 15;
    return 0;
}

TEST(Clocks, RolesFollowVariablesAndSetCalls) {
    EXPECT_EXIT(::_exit(rolesFollowVariablesAndSetCalls()), ::testing::ExitedWithCode(0), "");
}

// Runs in the test process itself, so the roles set here stay in force for whatever runs after it.
TEST(Clocks, TimeStamps) {
    // The wall clock is needed because processor time hardly advances during usleep, and the 2000
    // microseconds would not show.
    PfSetRuntimeClock(1);
    EXPECT_EQ(PfGetRuntimeClock(), PF_CLOCK_WALL);
    // A stamp of 0 means none yet: the first call reports 0 and stores the current time, the
    // second measures from it.
    uint32_t stamp = 0;
    int diff = -1;
    EXPECT_EQ(PfTime2(0, &stamp, &diff), 0);
    EXPECT_EQ(diff, 0);
    EXPECT_NE(stamp, 0u);
    usleep(2000);
    EXPECT_EQ(PfTime2(0, &stamp, &diff), 0);
    EXPECT_GE(diff, 2000);
    EXPECT_EQ(PfRuntimeClock(7), 0u);
    PfSetStatisticClock(5);  // changes nothing
    PfSetStatisticClock(1);
    EXPECT_EQ(PfGetStatisticClock(), PF_CLOCK_WALL);
}

}  // namespace
