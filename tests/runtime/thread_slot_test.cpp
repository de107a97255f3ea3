// Per-thread records behind thread keys: one per thread, the same one for
// each call of a thread, freed at the thread's end, and at the unload the
// caller's freed while a live thread's stays. Built for ThreadSanitizer too;
// the sanitizer build's leak checker sees a record that no thread end frees.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "runtime/netfield.h"
#include "runtime/thread_slot.h"
#include "runtime/utfwrap.h"

namespace {

std::atomic<int> gSlotRecordsAlive{0};

struct CountedRecord {
    CountedRecord() { gSlotRecordsAlive.fetch_add(1); }
    ~CountedRecord() { gSlotRecordsAlive.fetch_sub(1); }
    CountedRecord(const CountedRecord&) = delete;
    CountedRecord& operator=(const CountedRecord&) = delete;
    int owner = 0;
    unsigned char bytes[4096] = {};  // big enough that a lost one is seen
};

constinit ThreadRecord<CountedRecord> gSlotRecord;

TEST(ThreadSlot, OneRecordPerThreadFreedAtItsEnd) {
    constexpr int kThreads = 6;
    const int before = gSlotRecordsAlive.load();
    std::latch made(kThreads), release(1);
    std::vector<CountedRecord*> seen(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (gSlotRecord.Peek() != nullptr) ++wrong;
            CountedRecord* r = gSlotRecord.Mine();
            if (r == nullptr || r->owner != 0) ++wrong;
            if (r == nullptr) return made.count_down();
            r->owner = t + 1;
            seen[t] = r;
            made.count_down();
            release.wait();
            // Every later call of the thread finds the same record, untouched by the others.
            for (int i = 0; i < 100; ++i)
                if (gSlotRecord.Mine() != r || gSlotRecord.Peek() != r || r->owner != t + 1) ++wrong;
        });
    }
    made.wait();
    // All six live at once: six records, at six addresses.
    EXPECT_EQ(gSlotRecordsAlive.load(), before + kThreads);
    EXPECT_EQ(std::set<CountedRecord*>(seen.begin(), seen.end()).size(), size_t(kThreads));
    release.count_down();
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // A thread's end has freed its record before the join returns.
    EXPECT_EQ(gSlotRecordsAlive.load(), before);
}

TEST(ThreadSlot, FreeMineMakesTheNextCallStartAfresh) {
    std::thread([] {
        const int before = gSlotRecordsAlive.load();
        CountedRecord* r = gSlotRecord.Mine();
        ASSERT_NE(r, nullptr);
        r->owner = 7;
        EXPECT_EQ(gSlotRecordsAlive.load(), before + 1);
        gSlotRecord.FreeMine();
        EXPECT_EQ(gSlotRecord.Peek(), nullptr);
        EXPECT_EQ(gSlotRecordsAlive.load(), before);
        gSlotRecord.FreeMine();  // nothing to free
        r = gSlotRecord.Mine();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->owner, 0);
    }).join();
}

// The unload: the caller's records go and the keys with them; a thread alive
// meanwhile keeps its record, and its end no longer frees it (the destructor
// may be gone by then). Afterwards a new use starts a new key.
TEST(ThreadSlot, DeleteFreesTheCallersRecordsAndLeavesLiveThreadsTheirs) {
    const int before = gSlotRecordsAlive.load();
    std::latch made(1), deleted(1);
    CountedRecord* live = nullptr;
    std::thread other([&] {
        live = gSlotRecord.Mine();
        made.count_down();
        deleted.wait();
        // The key is gone: the thread sees no record, and its end frees none.
        EXPECT_EQ(gSlotRecord.Peek(), nullptr);
    });
    made.wait();
    ASSERT_NE(live, nullptr);
    ASSERT_NE(gSlotRecord.Mine(), nullptr);
    // The library's own rings of this thread go as well.
    ASSERT_NE(rscpuc_next_buff(64), nullptr);
    ASSERT_NE(UtilConvUcToNet(u"ring", 4, true, false), nullptr);
    EXPECT_EQ(gSlotRecordsAlive.load(), before + 2);

    ThreadSlotsDelete();
    EXPECT_EQ(gSlotRecord.Peek(), nullptr);
    EXPECT_EQ(gSlotRecordsAlive.load(), before + 1);  // the live thread's
    deleted.count_down();
    other.join();
    EXPECT_EQ(gSlotRecordsAlive.load(), before + 1);
    delete live;  // what the unloaded library would leave behind

    // A fresh key: records again, freed again at their thread's end.
    std::thread([] {
        EXPECT_EQ(gSlotRecord.Peek(), nullptr);
        EXPECT_NE(gSlotRecord.Mine(), nullptr);
        EXPECT_NE(rscpuc_next_buff(64), nullptr);
    }).join();
    EXPECT_EQ(gSlotRecordsAlive.load(), before);
}

}  // namespace
