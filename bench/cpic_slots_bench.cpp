// Slot lookup by conversation id beside a hash map of the same ids: with
// 1,000 and 10,000 open slots, round-robin so the per-thread shortcut misses
// every time, from one thread and from eight.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cpic/cpic_internal.h"

namespace {

// Two benchmarks share one table, built on first use: it opens the slots, gives each its own id,
// and keeps the ids both in a vector to walk and as keys of the map. The benchmark argument sets
// how many of those ids a thread cycles through.
constexpr int kSlots = 10000;

struct Table {
    std::vector<std::array<unsigned char, 8>> ids;
    std::unordered_map<uint64_t, int> map;
    Table() {
        ThrProcInit();
        VUN_CMMAXCONV(kSlots);
        for (int i = 0; i < kSlots; ++i) {
            int index = -1;
            if (STIGetNewConv(u"bench", &index) != 0) std::abort();
            std::array<unsigned char, 8> id;
            char text[16];
            // Eight digits fill the id exactly, 00000000 to 00009999, so no two slots share one;
            // the terminating zero is not copied.
            std::snprintf(text, sizeof text, "%08d", i);
            std::memcpy(id.data(), text, 8);
            CpicSlotAssignId(CpicSlot(index), id.data());
            ids.push_back(id);
            uint64_t key;
            // The key's byte order does not matter, because BM_UnorderedMap builds its key the
            // same way.
            std::memcpy(&key, id.data(), 8);
            map.emplace(key, index);
        }
    }
};

Table& Shared() {
    static Table table;
    return table;
}

void BM_STISearchConv(benchmark::State& state) {
    Table& t = Shared();
    size_t n = static_cast<size_t>(state.range(0));
    // Spreads the threads' starting points: with n = 1000, thread 1 starts at 919 and thread 2 at
    // 838.
    size_t i = static_cast<size_t>(state.thread_index()) * 7919 % n;
    for (auto _ : state) {
        benchmark::DoNotOptimize(STISearchConv(t.ids[i].data(), 0, 0));
        if (++i == n) i = 0;
    }
}

void BM_UnorderedMap(benchmark::State& state) {
    Table& t = Shared();
    size_t n = static_cast<size_t>(state.range(0));
    size_t i = static_cast<size_t>(state.thread_index()) * 7919 % n;
    for (auto _ : state) {
        uint64_t key;
        std::memcpy(&key, t.ids[i].data(), 8);
        benchmark::DoNotOptimize(t.map.find(key));
        if (++i == n) i = 0;
    }
}

}  // namespace

BENCHMARK(BM_STISearchConv)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8);
BENCHMARK(BM_UnorderedMap)->Arg(1000)->Arg(10000)->Threads(1)->Threads(8);
