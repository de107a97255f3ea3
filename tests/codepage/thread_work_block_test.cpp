// The per-thread work block: one per thread, freed at thread end and at unload.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "codepage/cp_error.h"
#include "codepage/cp_thread.h"

namespace {

// Tests the block that rscpgtm__get_thread_mem hands out by its visible effects: the pointer each
// thread gets, zeroed contents on first use, and the error entries and counters that other calls
// leave. The tests share the main thread's block and the process-wide counters, so they write
// known values or compare differences. allZero looks at every byte, padding included.
bool allZero(const duvi_thread_block* b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < sizeof *b; ++i)
        if (p[i]) return false;
    return true;
}

TEST(ThreadWorkBlock, OnePerThreadAndStable) {
    duvi_thread_block* mine = rscpgtm__get_thread_mem();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(rscpgtm__get_thread_mem(), mine);
    constexpr int kThreads = 8;
    // Sized up front, so each thread writes only its own element and needs no lock; the joins come
    // before the reads.
    std::vector<duvi_thread_block*> seen(kThreads);
    std::vector<std::thread> threads;
    std::latch allHaveOne(kThreads);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&seen, &allHaveOne, i] {
            duvi_thread_block* b = rscpgtm__get_thread_mem();
            EXPECT_TRUE(allZero(b));
            for (int k = 0; k < 1000; ++k) {
                EXPECT_EQ(rscpgtm__get_thread_mem(), b);
                rscpe__error(32, u'C', -1, u"t", i, k, u"x", nullptr, nullptr, 0, nullptr, 0);
            }
            // The threads record errors concurrently with different values of i, so an entry
            // shared between them could show another thread's number.
            EXPECT_EQ(rscple_last_error()->entries[0].location, i);
            seen[i] = b;
            // Without this wait a thread could end early and its freed address be reused, leaving
            // fewer than eight distinct pointers.
            allHaveOne.arrive_and_wait();  // all blocks alive at once
        });
    for (auto& t : threads) t.join();
    std::set<duvi_thread_block*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(distinct.count(mine), 0u);
    // Their blocks are gone with the threads: LeakSanitizer would report them.
}

TEST(ThreadWorkBlock, UnloadFreesTheCallersBlockAndTheKey) {
    duvi_thread_block* b = rscpgtm__get_thread_mem();
    rscpe__error(32, u'C', -1, u"t", 1, 1, u"x", nullptr, nullptr, 0, nullptr, 0);
    // A nonzero field makes the later allZero check fail if the old contents came back.
    b->lookups = 7;
    duvi_rfcpro_exit();
    duvi_rfcpro_exit();      // harmless
    duvi_free_TLS(nullptr);  // no key: nothing
    duvi_thread_block* again = rscpgtm__get_thread_mem();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(allZero(again));
    // Another thread after the unload gets a block of its own again.
    std::thread([again] {
        duvi_thread_block* t = rscpgtm__get_thread_mem();
        EXPECT_NE(t, again);
    }).join();
    duvi_free_TLS(nullptr);
    EXPECT_TRUE(allZero(rscpgtm__get_thread_mem()));
}

TEST(ThreadWorkBlock, TableReadCounters) {
    // Earlier calls may have counted already, so only the difference is checked: three calls, one
    // in range, add 1.
    uint64_t before = h_table_reads[3].load();
    duvi_thread_block* b = rscpgtm__get_thread_mem();
    uint64_t r1 = b->reads1[3];
    rscpitrc__incr_table_read_counter(3);
    rscpitrc__incr_table_read_counter(32);  // out of range: nothing
    rscpitrc__incr_table_read_counter(-1);
    EXPECT_EQ(h_table_reads[3].load(), before + 1);
    EXPECT_EQ(b->reads1[3], r1 + 1);
    EXPECT_EQ(std::u16string(rscpmc5Id(3)), u"0");
    EXPECT_EQ(std::u16string(rscpmc5Id(2)), u"1");
}

}  // namespace
