// Trace lines and thread-library locks, each beside its anchor in the same run:
// DpTrc to a file against fwrite+fflush of the same bytes and against spdlog
// with a file sink flushing every line; lock pairs against std::mutex and a
// pthread recursive mutex.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "process/process.h"

namespace {

// 78 bytes with the thread prefix of a typical 15-digit id.
constexpr const char16_t* kLine = u"NiIRead: hdl 17 received 4096 bytes from peer 10.0.0.1:3300 \n";
// Same text as kLine plus a thread prefix, already in UTF-8, so the fwrite loop does no formatting
// or conversion inside the timed region.
const std::string kBytes =
    "[Thr 140368728274752] NiIRead: hdl 17 received 4096 bytes from peer 10.0.0.1:3300 \n";

// The process id keeps two runs started side by side off each other's files: pid 4711 with "dptrc"
// gives /tmp/vunbench_dptrc_4711.
std::string TempPath(const char* name) {
    return std::string("/tmp/vunbench_") + name + "_" + std::to_string(getpid());
}

struct TraceFile {
    // Initialised before the constructor body runs, so the body can already widen it for CTrcInit.
    // Copying char by char is enough because the path is plain ASCII.
    std::string path = TempPath("dptrc");
    TraceFile() {
        ThrSharedLibraryAware();
        ThrProcInit();
        std::u16string p(path.begin(), path.end());
        tf = CTrcInit(p.c_str(), 1, 2);
        ct_level = 2;
        ct_time_res = 1;
    }
    ~TraceFile() { remove(path.c_str()); }
};

// The static TraceFile is built by the first thread to arrive while the others wait, and it lives
// until process exit. Thread 0 alone picks the size hook before the loop; the library starts the
// timed loop on all threads together, so none measures under the previous setting.
void BM_DpTrcLine(benchmark::State& state) {
    static TraceFile file;
    if (state.thread_index() == 0) {
        // Argument 1 sets a limit of 2^40 bytes; argument 0 passes -1 and then removes the hook,
        // so the order of the two calls matters.
        DpTrcSetFileSizeHook(state.range(0) != 0 ? (int64_t{1} << 40) : -1, nullptr);
        if (state.range(0) == 0) DpTrcRmFileSizeHook();
    }
    for (auto _ : state) {
        // The lock pair is timed along with the trace call; BM_DpLockPair gives the cost of the
        // pair alone.
        DpLock();
        DpTrc(tf, kLine);
        DpUnlock();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DpTrcLine)->ArgName("size_limit")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_FwriteFflush(benchmark::State& state) {
    static std::string path = TempPath("fwrite");
    // One stream shared by all threads and opened once, since the library calls this function
    // repeatedly to settle the iteration count.
    static FILE* f = fopen(path.c_str(), "w");
    for (auto _ : state) {
        fwrite(kBytes.data(), 1, kBytes.size(), f);
        // Pushes each line out of the stdio buffer; without it most iterations would be a plain
        // memory copy.
        fflush(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwriteFflush)->Threads(1)->Threads(8)->UseRealTime();

void BM_Spdlog(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger = [] {
        // The logger name is registered globally and a second registration throws, hence the
        // static initialised once. The last argument truncates the file.
        auto l = spdlog::basic_logger_mt("bench", TempPath("spdlog"), true);
        l->flush_on(spdlog::level::info);
        l->set_pattern("[Thr %t] %v");
        return l;
    }();
    for (auto _ : state)
        logger->info("NiIRead: hdl {} received {} bytes from peer {}:{} ", 17, 4096, "10.0.0.1", 3300);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(8)->UseRealTime();

// Uncontended lock/unlock pairs.
void BM_ThrMtx(benchmark::State& state) {
    ThrProcInit();
    THR_MUTEX m;
    ThrMtxInit(&m);
    for (auto _ : state) {
        ThrMtxLock(&m);
        ThrMtxUnlock(&m);
    }
}
BENCHMARK(BM_ThrMtx);

void BM_StdMutex(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutex);

void BM_ThrRecMtx(benchmark::State& state) {
    THR_REC_MUTEX m;
    ThrRecMtxInit(&m, u"bench");
    for (auto _ : state) {
        ThrRecMtxLock(&m);
        ThrRecMtxUnlock(&m);
    }
}
BENCHMARK(BM_ThrRecMtx);

void BM_ThrCS(benchmark::State& state) {
    ThrProcInit();
    // Static, so repeated calls of this function keep using the same section.
    static THR_CRIT_SECTION cs;
    for (auto _ : state) {
        ThrCSLock(&cs);
        ThrCSUnlock(&cs);
    }
}
BENCHMARK(BM_ThrCS);

void BM_PthreadRecursive(benchmark::State& state) {
    pthread_mutex_t m = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_PthreadRecursive);

void BM_DpLockPair(benchmark::State& state) {
    for (auto _ : state) {
        DpLock();
        DpUnlock();
    }
}
BENCHMARK(BM_DpLockPair);

}  // namespace
