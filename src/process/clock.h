// Interval clocks for statistics: 32-bit microsecond clocks that wrap, a
// 32-bit millisecond clock and 64-bit nanosecond clocks. Each role chooses its
// clock kind on first use from PFCLOCK or PFSTATCLOCK.
#pragma once

#include <atomic>
#include <cstdint>

// Largest value of the process clock; 0 until it has calibrated.
extern std::atomic<uint32_t> max_pfclock_val;
extern const uint64_t max_pfnanoclock_val;

// Clock kinds of the set and get calls.
enum { PF_CLOCK_WALL = 1, PF_CLOCK_PROCESS = 2 };

uint32_t PfStatisticClock();
uint32_t pfclock();
uint32_t PfRuntimeClock(int kind);
uint32_t pfclock1();
uint32_t pfclock2();
int PfSetClock(int n);
int PfSetStatisticClock(int n);
int PfGetStatisticClock();
int PfSetRuntimeClock(int n);
int PfGetRuntimeClock();
uint32_t pfclock_diff(uint32_t start, uint32_t end);
int PfTime(int kind, int* diff);
int PfTime2(int kind, uint32_t* stamp, int* diff);
uint32_t PfIntervalSize(int n);
uint32_t PfClock1Interval();
uint32_t PfClock2Interval();
int pfclock3(long* seconds, int* microseconds);
uint32_t PfMilliClock();
uint32_t PfMilliClockInterval();

uint64_t pfnanoclock();
uint64_t PfNanoClockResolution();
uint64_t PfNanoClockInterval();
uint64_t pfclock1long();
uint64_t pfclock2long();
uint64_t pfclocklong();
uint64_t PfRuntimeClockLong(int kind);
int PfSetRuntimeClockLong(int n);
int PfGetRuntimeClockLong();
uint64_t pfnanoclock_diff(uint64_t start, uint64_t end);

uint32_t pfget1_clks_per_mu();
uint32_t pfget2_clks_per_mu10();
uint32_t pfget3_clk_null_time();
uint32_t pfget4_clk_null_time10();
int pfget5_adjust(unsigned* perMu, unsigned* nullTime);
int pfget6_adjust10(int* perMu10, int* nullTime10);
int pfset_adjust(int perMu10, int nullTime10);
