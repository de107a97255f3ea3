// Interval clocks. The process clock divides the processor-time counter by a
// calibrated tick rate; the wall clock reads gettimeofday.
#include "process/clock.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "process/proc_text.h"
#include "runtime/u16env.h"

// Provides interval clocks from processor time, wall time and the steady clock, and computes
// differences that survive a wrap. The first use of the processor-time clock calibrates it against
// gettimeofday, unless a rate was installed beforehand. The general, statistics and runtime roles
// each hold a function pointer, filled once from the environment or by an earlier set call. Stamps
// from the 32-bit clocks are meant to be compared through pfclock_diff, which reads the wrap point
// kept here.
std::atomic<uint32_t> max_pfclock_val{0};
const uint64_t max_pfnanoclock_val = UINT64_MAX;

namespace {

using Clock32 = uint32_t (*)();
using Clock64 = uint64_t (*)();

std::atomic<uint32_t> clksPerMu10{10}, clksPerMu{1}, nullTime10{0}, nullTime{0}, maxIntervalSec{0};
std::atomic<bool> setCalled{false};
std::atomic<uint32_t> lastStamp{0};
std::once_flag processClockStart, calibrationOnce;

// Rates are kept in tenths and rounded half up: 14 gives 1, 15 gives 2.
uint32_t rounded(uint32_t tenths) { return (tenths + 5) / 10; }

void install(uint32_t perMu10, uint32_t null10) {
    // Makes a later calibrateOnceIfUnset keep the values installed through pfset_adjust.
    setCalled = true;
    clksPerMu10 = perMu10;
    nullTime10 = null10;
    uint32_t perMu = rounded(perMu10);
    // A rate below 5 tenths rounds to 0, and processTicks divides by this value, so it is held at
    // 1 or more.
    clksPerMu = perMu ? perMu : 1;
    nullTime = rounded(null10);
}

// The process clock without its first-call set-up, as calibration reads it.
uint32_t processTicks() {
    // The counter is cut to 32 bits before the division, so the result wraps at 2^32 divided by
    // the rate, not at 2^32.
    return static_cast<uint32_t>(std::clock()) / clksPerMu.load(std::memory_order_relaxed);
}

uint64_t wallMicros() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// Spins instead of sleeping because processor time advances only while the process runs; a sleep
// would leave nothing to measure.
void busyWait(uint64_t micros) {
    uint64_t start = wallMicros();
    while (wallMicros() - start <= micros) {
    }
}

// Takes the shortest of 200 runs of 20 reads, which drops runs disturbed by other work. Half the
// ticks of 20 reads is the cost of one read in tenths: 4 ticks for 20 reads are 0.2 each, returned
// as 2. If no run stays below 160 ticks the result is 0.
uint32_t measureNullTime10() {
    uint32_t best = 160;
    bool seen = false;
    for (int i = 0; i < 200; ++i) {
        uint32_t first = processTicks(), last = first;
        for (int j = 0; j < 20; ++j) last = processTicks();
        uint32_t d = pfclock_diff(first, last);
        if (d < best) best = d, seen = true;
    }
    return seen ? best / 2 : 0;
}

// Reads the clock through processTicks, since pfclock1 would re-enter the once-block that called
// it. A round busy-waits four times 150 ms, so the first use of the clock costs at least 0.6 s and
// up to about 12 s over 20 rounds.
void calibrate() {
    max_pfclock_val = 0x80000000u;
    uint64_t t0 = wallMicros();
    for (int i = 0; i < 1000; ++i) wallMicros();
    uint64_t callCost = (wallMicros() - t0) / 1000;
    constexpr uint64_t kWait = 150000;
    uint32_t bestRate = 10, bestDiff = UINT32_MAX;
    bool accepted = false;
    for (int round = 0; round < 20 && !accepted; ++round) {
        // With a divisor of 1, processTicks returns raw counter ticks, which is what the rate must
        // be computed from.
        clksPerMu10 = 10;
        clksPerMu = 1;
        uint64_t rate = 0x80000000u;
        for (int m = 0; m < 3; ++m) {
            uint32_t c0 = processTicks();
            uint64_t w0 = wallMicros();
            busyWait(kWait);
            uint32_t c1 = processTicks();
            // The wall read that sets w0 falls between the two tick reads, so its average cost is
            // added to the interval.
            uint64_t interval = wallMicros() - w0 + callCost;
            uint64_t ticks = pfclock_diff(c0, c1);
            // Ticks per microsecond in tenths, rounded: 150000 ticks in 150000 microseconds give
            // 100, then 105 / 10 = 10, which is 1.0. The smallest of three measurements is kept.
            uint64_t r = (ticks * 100 / (interval ? interval : 1) + 5) / 10;
            if (r < rate) rate = r;
        }
        install(static_cast<uint32_t>(rate), 0);
        uint32_t c0 = processTicks();
        uint64_t w0 = wallMicros();
        busyWait(kWait);
        uint32_t c1 = processTicks();
        uint64_t interval = wallMicros() - w0;
        uint64_t clockDiff = pfclock_diff(c0, c1);
        uint64_t diff = clockDiff > interval ? clockDiff - interval : interval - clockDiff;
        // The installed rate is tried on a second wait; it passes if both clocks agree to within
        // 500 microseconds over 150000.
        if (diff < 500) {
            accepted = true;
        } else if (diff < bestDiff) {
            bestDiff = static_cast<uint32_t>(diff);
            bestRate = static_cast<uint32_t>(rate);
        }
    }
    if (!accepted) install(bestRate, 0);
    // The read cost is measured last because it is expressed in units of the final rate.
    install(clksPerMu10, measureNullTime10());
    // Matches the wrap point of processTicks: a rate of 4 gives 1073741823.
    max_pfclock_val = 0xFFFFFFFFu / clksPerMu.load();
}

void calibrateOnceIfUnset() {
    std::call_once(calibrationOnce, [] {
        if (!setCalled) calibrate();
    });
}

// Chooses a role's clock from its environment variable, once.
bool processKindFromEnv(const char* var) {
    std::u16string name(var, var + std::char_traits<char>::length(var));
    const VUN_UTF16* value = getenvU16(name.c_str());
    // An unset variable selects the process clock, as does an unknown value after its message.
    if (!value) return true;
    std::u16string v(value);
    if (v == u"gettimeofday") return false;
    if (v == u"vun_clock") return true;
    std::fprintf(stderr, "*** ERROR => bad %s variable >%s<\n", var, vun::proc::ToUtf8(value).c_str());
    return true;
}

// Holds one role's clock. Null means not chosen yet, and the exchange in get stores only over
// null, whereas the set calls overwrite whatever is there.
struct Role32 {
    std::atomic<Clock32> clock{nullptr};
    std::once_flag chosen;
    Clock32 get(const char* var) {
        std::call_once(chosen, [&] {
            Clock32 want = processKindFromEnv(var) ? pfclock1 : pfclock2;
            Clock32 none = nullptr;
            clock.compare_exchange_strong(none, want);  // a set call made earlier wins
        });
        return clock.load();
    }
};

struct Role64 {
    std::atomic<Clock64> clock{nullptr};
    std::once_flag chosen;
    Clock64 get(const char* var) {
        std::call_once(chosen, [&] {
            Clock64 want = processKindFromEnv(var) ? pfclock1long : pfclock2long;
            Clock64 none = nullptr;
            clock.compare_exchange_strong(none, want);
        });
        return clock.load();
    }
};

Role32 generalClock, statClock, runtimeClock;
Role64 generalClockLong, runtimeClockLong;

Clock32 kindClock(int n) { return n == PF_CLOCK_WALL ? pfclock2 : pfclock1; }

// A clock that steps back by up to a second yields a difference just under 2^32; pfclock_diff
// turns that into 0.
constexpr uint32_t kDiffLimit = 0xFFF0BDC0u;  // 2^32 - 1000000

}  // namespace

uint32_t pfclock1() {
    std::call_once(processClockStart, [] {
        calibrateOnceIfUnset();
        uint32_t perMu = rounded(clksPerMu10);
        clksPerMu = perMu ? perMu : 1;
        nullTime = rounded(nullTime10);
        // Seconds until the clock wraps: 4294 at a rate of 1, 1073 at a rate of 4.
        uint32_t interval = (0xFFFFFFFFu / 1000000u) / clksPerMu;
        maxIntervalSec = interval < 4294 ? interval : 4294;
    });
    return processTicks();
}

// Cutting to 32 bits makes this clock wrap about every 4294 seconds.
uint32_t pfclock2() { return static_cast<uint32_t>(wallMicros()); }

uint32_t pfclock() { return generalClock.get("PFCLOCK")(); }
uint32_t PfStatisticClock() { return statClock.get("PFSTATCLOCK")(); }

uint32_t PfRuntimeClock(int kind) {
    // Fetched before the switch, so even a call with kind 1 or 2 settles the role's clock.
    Clock32 chosen = runtimeClock.get("PFCLOCK");
    switch (kind) {
        case 0:
            return chosen();
        case 1:
            return pfclock2();
        case 2:
            return pfclock1();
        default:
            return 0;
    }
}

int PfSetClock(int n) {
    // Other values change nothing and still return 0.
    if (n == PF_CLOCK_WALL || n == PF_CLOCK_PROCESS) generalClock.clock = kindClock(n);
    return 0;
}

int PfSetStatisticClock(int n) {
    if (n == PF_CLOCK_WALL || n == PF_CLOCK_PROCESS) statClock.clock = kindClock(n);
    return 0;
}

int PfGetStatisticClock() { return statClock.clock.load() == pfclock1 ? PF_CLOCK_PROCESS : PF_CLOCK_WALL; }

int PfSetRuntimeClock(int n) {
    if (n == 0 || n == PF_CLOCK_PROCESS) runtimeClock.clock = pfclock1;
    if (n == PF_CLOCK_WALL) runtimeClock.clock = pfclock2;
    return 0;
}

int PfGetRuntimeClock() { return runtimeClock.clock.load() == pfclock1 ? PF_CLOCK_PROCESS : PF_CLOCK_WALL; }

uint32_t pfclock_diff(uint32_t start, uint32_t end) {
    // After a wrap the missing span is added back. With a maximum of 0xFFFFFFFF, start 4294967290
    // and end 5 give 11; start 5000 and end 4000 give 4294966296, which is over the limit and
    // returns 0.
    uint32_t d = end >= start ? end - start : end + max_pfclock_val.load() - start + 1;
    return d >= kDiffLimit ? 0 : d;
}

// Without a stamp of its own, the call measures from lastStamp, which is shared by all threads and
// clock kinds.
int PfTime(int kind, int* diff) { return PfTime2(kind, nullptr, diff); }

int PfTime2(int kind, uint32_t* stamp, int* diff) {
    uint32_t now = PfRuntimeClock(kind);
    // A previous stamp of 0 means there is none, so the first call reports a difference of 0 and
    // only records the time.
    uint32_t prev = stamp ? *stamp : lastStamp.load();
    *diff = prev ? static_cast<int>(pfclock_diff(prev, now)) : 0;
    if (stamp)
        *stamp = now;
    else
        lastStamp = now;
    return 0;
}

uint32_t PfClock2Interval() { return 4294; }

uint32_t PfClock1Interval() {
    // Called only for its set-up, which fills maxIntervalSec.
    pfclock1();
    return maxIntervalSec;
}

uint32_t PfIntervalSize(int n) {
    if (n == 1) return PfClock2Interval();
    if (n == 2) return PfClock1Interval();
    return 0;
}

int pfclock3(long* seconds, int* microseconds) {
    timeval tv;
    int rc = gettimeofday(&tv, nullptr);
    *seconds = tv.tv_sec;
    *microseconds = static_cast<int>(tv.tv_usec);
    return rc;
}

uint32_t PfMilliClock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u);
}

// Whole seconds that 2^32 milliseconds last.
uint32_t PfMilliClockInterval() { return 4294967; }

uint64_t pfnanoclock() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t PfNanoClockResolution() { return 1; }
uint64_t PfNanoClockInterval() { return max_pfnanoclock_val / 1000000000u; }
// The 64-bit process kind reads the steady clock, so unlike pfclock1 it also advances while the
// process sleeps.
uint64_t pfclock1long() { return pfnanoclock(); }

uint64_t pfclock2long() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000000u + uint64_t(tv.tv_usec) * 1000u;
}

uint64_t pfclocklong() { return generalClockLong.get("PFCLOCK")(); }

uint64_t PfRuntimeClockLong(int kind) {
    Clock64 chosen = runtimeClockLong.get("PFCLOCK");
    switch (kind) {
        case 0:
            return chosen();
        case 1:
            return pfclock2long();
        case 2:
            return pfclock1long();
        default:
            return 0;
    }
}

int PfSetRuntimeClockLong(int n) {
    if (n == 0 || n == PF_CLOCK_PROCESS) runtimeClockLong.clock = pfclock1long;
    if (n == PF_CLOCK_WALL) runtimeClockLong.clock = pfclock2long;
    return 0;
}

int PfGetRuntimeClockLong() {
    return runtimeClockLong.clock.load() == pfclock1long ? PF_CLOCK_PROCESS : PF_CLOCK_WALL;
}

uint64_t pfnanoclock_diff(uint64_t start, uint64_t end) {
    uint64_t d = end >= start ? end - start : end + max_pfnanoclock_val - start + 1;
    // The bound is 2^64 minus one second in nanoseconds, so a step back of up to a second counts
    // as 0.
    return d >= UINT64_MAX - 1000000000u + 1 ? 0 : d;
}

uint32_t pfget2_clks_per_mu10() {
    calibrateOnceIfUnset();
    return clksPerMu10;
}

uint32_t pfget4_clk_null_time10() {
    calibrateOnceIfUnset();
    return nullTime10;
}

uint32_t pfget1_clks_per_mu() { return rounded(pfget2_clks_per_mu10()); }
uint32_t pfget3_clk_null_time() { return rounded(pfget4_clk_null_time10()); }

int pfget5_adjust(unsigned* perMu, unsigned* null) {
    *perMu = pfget1_clks_per_mu();
    *null = pfget3_clk_null_time();
    return 0;
}

// Reads the values as they stand, without starting a calibration, unlike the single getters above.
int pfget6_adjust10(int* perMu10, int* null10) {
    *perMu10 = static_cast<int>(clksPerMu10.load());
    *null10 = static_cast<int>(nullTime10.load());
    return 0;
}

// Called before the first use of the process clock, this replaces the calibration and saves its
// busy-waiting.
int pfset_adjust(int perMu10, int null10) {
    install(static_cast<uint32_t>(perMu10), static_cast<uint32_t>(null10));
    return 0;
}
