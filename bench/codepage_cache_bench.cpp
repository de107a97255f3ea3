// The code-page cache: start and finish, layout and quality check, the
// error path, the work block and a reorganisation, each beside its anchor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cp_thread.h"
#include "runtime/u16printf.h"

// The glibc allocator entry, declared by hand so that the replacement below can forward to it;
// calling malloc there would recurse without end.
extern "C" void* __libc_malloc(size_t);
// Gate for the counter: allocations are counted only while this is true, which BM_ErrorPath sets
// just around its loop. Relaxed order is enough because only a total is wanted.
static std::atomic<bool> g_count{false};
static std::atomic<long> g_mallocs{0};
// Counts the allocations of the error path.
extern "C" void* malloc(size_t n) {
    // Nothing here may allocate, since it would enter this function again.
    if (g_count.load(std::memory_order_relaxed)) g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

// Holds the size as text for sizeParam, which hands out its address, so it must be static. The
// largest size used, 16776192, takes 8 digits and a terminator of the 16 units.
VUN_UTF16 g_size[16];
const VUN_UTF16* sizeParam(const VUN_UTF16* name) {
    return std::u16string_view(name) == u"rsts/ccc/cachesize" ? g_size : nullptr;
}
int quiet(const VUN_UTF16*, int) { return 0; }

// Writes the text before the hook that returns it is set. The hook stays in place afterwards, so
// each caller resets it with nullptr when done.
void useSize(int64_t size) {
    snprintfU16(g_size, 16, u"%ld", static_cast<long>(size));
    duviSetHook_vungparam(&sizeParam);
    rscpst_set_trace(&quiet, 1);
}

void BM_StartFinish(benchmark::State& state) {
    useSize(state.range(0));
    for (auto _ : state) {
        rscpi_init(-1);
        rscpf_finish(-1);
    }
    duviSetHook_vungparam(nullptr);
}
BENCHMARK(BM_StartFinish)->Arg(6000000)->Arg(16776192)->Unit(benchmark::kMicrosecond);

// Layout and readers alone, into a block of our own.
void BM_LayoutAndReaders(benchmark::State& state) {
    useSize(state.range(0));
    const int32_t len = static_cast<int32_t>(state.range(0));
    // The block belongs to this function. It is made the building block before the layout runs and
    // is withdrawn before free, so that no pointer to freed memory stays behind.
    CCCC* b = static_cast<CCCC*>(malloc(static_cast<size_t>(len)));
    // Exactly 12 units, padded with blanks and without a terminator.
    VUN_UTF16 kind[12] = {u'm', u'a', u'l', u'l', u'o', u'c', u' ', u' ', u' ', u' ', u' ', u' '};
    duvi_set_building_block(b);
    for (auto _ : state) rscpmi__memory_init(len, len / 10, 2442, kind, -1);
    duvi_set_building_block(nullptr);
    free(b);
    duviSetHook_vungparam(nullptr);
}
BENCHMARK(BM_LayoutAndReaders)->Arg(6000000)->Arg(16776192)->Unit(benchmark::kMicrosecond);

void BM_QualityCheck(benchmark::State& state) {
    useSize(state.range(0));
    rscpi_init(-1);
    int e = 0, w = 0;
    // Start and finish lie outside the loop, so every pass checks the same loaded block and only
    // the check is timed.
    for (auto _ : state) rscpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &e, &w);
    rscpf_finish(-1);
    duviSetHook_vungparam(nullptr);
}
BENCHMARK(BM_QualityCheck)->Arg(6000000)->Arg(16776192)->Unit(benchmark::kMicrosecond);

// Orders rows by their first 8 bytes, compared as unsigned bytes and not as a number.
int cmpRow(const void* a, const void* b) { return memcmp(a, b, 8); }

// Anchor: the bare costs of a block of that size and the row sort.
void BM_AnchorCallocMemsetSort(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto* p = static_cast<unsigned char*>(calloc(1, len));
        benchmark::DoNotOptimize(p);  // keeps the memset after the calloc
        benchmark::ClobberMemory();
        memset(p, 0, len);
        benchmark::ClobberMemory();
        // Touches 396 rows of 184 bytes from offset 7552; the last ends at 7552 + 72864 = 80416,
        // well inside the smaller block of 6000000.
        for (int i = 0; i < 396; ++i) {
            // The product wraps modulo 2^32 and scatters the keys, so the sort does not get
            // ordered rows: i = 0 gives 0 and i = 1 gives 20737779.
            unsigned v = (i * 2654435761u) >> 7;
            memcpy(p + 7552 + 184 * i, &v, sizeof v);
        }
        qsort(p + 7552, 396, 184, cmpRow);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_AnchorCallocMemsetSort)->Arg(6000000)->Arg(16776192)->Unit(benchmark::kMicrosecond);

void BM_ErrorPath(benchmark::State& state) {
    // Called once before counting starts, so that anything this first call allocates is not
    // charged to the error path.
    rscpgtm__get_thread_mem();
    g_mallocs = 0;
    g_count = true;
    for (auto _ : state)
        benchmark::DoNotOptimize(rscpe__error(2048, u'C', -1, u"rscpmc", 5, 10,
                                              u"Wanted conversion not available", u"CPN", u"1100&4103", -1,
                                              nullptr, 0));
    // Counting must stop before the counter is stored, because that can allocate too. The figure
    // reported is the total of the run, not a value per iteration.
    g_count = false;
    state.counters["mallocs"] = static_cast<double>(g_mallocs.load());
}
BENCHMARK(BM_ErrorPath);

void BM_AnchorSnprintf(benchmark::State& state) {
    for (auto _ : state) {
        char buf[256];
        benchmark::DoNotOptimize(snprintf(buf, sizeof buf, "%5d %c %s %d %d %s %s %s", 2048, 'C', "rscpmc", 5,
                                          10, "Wanted conversion not available", "CPN", "1100&4103"));
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_AnchorSnprintf);

void BM_WorkBlock(benchmark::State& state) {
    rscpgtm__get_thread_mem();
    for (auto _ : state) benchmark::DoNotOptimize(rscpgtm__get_thread_mem());
}
BENCHMARK(BM_WorkBlock);

// Starts with its own address, so the value differs from thread to thread. The clobber in the loop
// below forces a fresh read in each iteration.
thread_local void* t_anchor = &t_anchor;
void BM_AnchorThreadLocal(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(t_anchor);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnchorThreadLocal);

void BM_InvalidateAndReorganise(benchmark::State& state) {
    useSize(6000000);
    rscpi_init(-1);
    for (auto _ : state) {
        rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1);
        rscpnr__need_reorg(0, -1);
    }
    rscpf_finish(-1);
    duviSetHook_vungparam(nullptr);
}
BENCHMARK(BM_InvalidateAndReorganise)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
