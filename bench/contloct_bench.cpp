// Continuous local time: 1M consecutive seconds through localtime_cont_r side
// by side with glibc localtime_r in Europe/Berlin, around a clock-back switch
// inside the first table and around one past it (the table extended once,
// before the timing), and the one-off zone-table build in Europe/Berlin and
// America/New_York (each in a fresh child process, with the count of local
// breakdowns it took).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "runtime/contloct.h"

namespace {

constexpr time_t kStart = 1729980000;      // around a clock-back switch in Berlin
constexpr time_t kPastStart = 2076646000;  // around the one of 2035-10-28, past the first table
constexpr int kSeconds = 1000000;

const bool kBerlin = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return true;
}();

std::atomic<long> g_breakdowns{0};
struct tm* countingBreakdown(const time_t* t, struct tm* r) {
    g_breakdowns.fetch_add(1, std::memory_order_relaxed);
    return localtime_r(t, r);
}

struct BuildResult {
    double seconds;
    long breakdowns;
};

// The table is built once per process: every measurement is a fresh child.
BuildResult buildInChild(const char* zone) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TZ", zone, 1);
        tzset();
        // Registered before the conversions: the parent has built no table yet.
        if (ContLoctGetZoneMap(nullptr, nullptr) != nullptr) _exit(2);
        ContLoctSetBreakdownHook(countingBreakdown);
        time_t now = time(nullptr);
        struct tm r;
        auto t0 = std::chrono::steady_clock::now();
        ContLoctLocaltimeCont_R(&now, &r);
        BuildResult res{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                        g_breakdowns.load()};
        if (write(fds[1], &res, sizeof res) != sizeof res) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    BuildResult res{};
    if (read(fds[0], &res, sizeof res) != sizeof res) abort();
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return res;
}

void BM_table_build(benchmark::State& st, const char* zone) {
    long breakdowns = 0;
    for (auto _ : st) {
        BuildResult r = buildInChild(zone);
        st.SetIterationTime(r.seconds);
        breakdowns = r.breakdowns;
    }
    st.counters["localtime_r_calls"] = static_cast<double>(breakdowns);
}
BENCHMARK_CAPTURE(BM_table_build, Europe_Berlin, "Europe/Berlin")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_table_build, America_New_York, "America/New_York")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_localtime_cont_r(benchmark::State& st, time_t start) {
    struct tm r;
    localtime_cont_r(&start, &r);  // builds or extends the table
    for (auto _ : st) {
        for (time_t t = start; t < start + kSeconds; ++t) benchmark::DoNotOptimize(localtime_cont_r(&t, &r));
    }
    st.SetItemsProcessed(st.iterations() * kSeconds);
}
void BM_glibc_localtime_r(benchmark::State& st) {
    struct tm r;
    for (auto _ : st) {
        for (time_t t = kStart; t < kStart + kSeconds; ++t) benchmark::DoNotOptimize(localtime_r(&t, &r));
    }
    st.SetItemsProcessed(st.iterations() * kSeconds);
}
BENCHMARK_CAPTURE(BM_localtime_cont_r, inside_first_table, kStart)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_localtime_cont_r, past_first_table, kPastStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_glibc_localtime_r)->Unit(benchmark::kMillisecond);

}  // namespace
