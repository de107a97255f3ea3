// Locks of the thread library in threaded mode, on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "thread_start.h"

namespace {

// The library switches to threaded mode at load; this program does the same.
using process_test::kThreaded;

// Runs body in n threads and returns when all have ended. The threads share what body captures by
// reference; the joins keep that alive for them and let the caller read the totals afterwards
// without a lock.
void RunThreads(int n, const std::function<void()>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(body);
    for (auto& t : threads) t.join();
}

constexpr int kThreads = 8;
// 8 x 100000 = 800000 increments per lock kind, so a lock that admits two threads at once is
// likely to lose some.
constexpr int kRounds = 100000;

THR_CRIT_SECTION zero_section;  // zero-filled static storage, never initialised explicitly

TEST(ThrLocks, EveryLockKindGivesTheExactTotal) {
    ASSERT_TRUE(kThreaded);
    struct Kind {
        const char* name;
        std::function<void()> lock, unlock;
    };
    THR_MUTEX mtx;
    ASSERT_EQ(ThrMtxInit(&mtx), THR_RC_OK);
    THR_REC_MUTEX rec;
    ASSERT_EQ(ThrRecMtxInit(&rec, u"rec"), THR_RC_OK);
    THR_GENERIC_MUTEX gen;
    ASSERT_EQ(ThrGenericMtxInit(&gen, 0, u"gen"), THR_RC_OK);
    THR_SEMAPHORE sem;
    // With a count of 1 the semaphore admits one thread at a time and so serves as a mutex.
    ASSERT_EQ(ThrSemInit(&sem, 1), THR_RC_OK);
    THR_RWLOCK rwl;
    ASSERT_EQ(ThrRwlInit(&rwl), THR_RC_OK);
    std::vector<Kind> kinds = {
        {"mutex", [&] { EXPECT_EQ(ThrMtxLock(&mtx), 0); }, [&] { EXPECT_EQ(ThrMtxUnlock(&mtx), 0); }},
        {"recursive",
         [&] {
             // The owner's second lock must not block, and other threads may get in after the
             // second unlock, not after the first.
             ThrRecMtxLock(&rec);
             ThrRecMtxLock(&rec);
         },
         [&] {
             ThrRecMtxUnlock(&rec);
             ThrRecMtxUnlock(&rec);
         }},
        {"section", [&] { EXPECT_EQ(ThrCSLock(&zero_section), 0); },
         [&] { EXPECT_EQ(ThrCSUnlock(&zero_section), 0); }},
        {"generic", [&] { EXPECT_EQ(ThrGenericMtxLock(&gen, -1), 0); },
         [&] { EXPECT_EQ(ThrGenericMtxUnlock(&gen), 0); }},
        {"semaphore", [&] { EXPECT_EQ(ThrSemDown(&sem, 1), 0); }, [&] { EXPECT_EQ(ThrSemUp(&sem, 1), 0); }},
        {"rwlock", [&] { EXPECT_EQ(ThrRwlExclusiveLock(&rwl, -1), 0); },
         [&] { EXPECT_EQ(ThrRwlUnlock(&rwl), 0); }},
    };
    for (const Kind& k : kinds) {
        // Not atomic: two threads inside the lock at once could overwrite each other's increment
        // and leave the total short.
        long total = 0;
        RunThreads(kThreads, [&] {
            for (int i = 0; i < kRounds; ++i) {
                k.lock();
                ++total;
                k.unlock();
            }
        });
        EXPECT_EQ(total, long{kThreads} * kRounds) << k.name;
    }
    // Each lock had its unlock, so both recursion counts are back to 0.
    EXPECT_EQ(rec.count, 0);
    EXPECT_EQ(zero_section.count, 0);
    EXPECT_EQ(ThrMtxDelete(&mtx), 0);
    EXPECT_EQ(ThrRecMtxDelete(&rec), 0);
    EXPECT_EQ(ThrGenericMtxDelete(&gen), 0);
    EXPECT_EQ(ThrSemDelete(&sem), 0);
    EXPECT_EQ(ThrRwlDelete(&rwl), 0);
}

TEST(ThrLocks, CountersAndVariablesGiveTheExactTotal) {
    uint32_t v4 = 0;
    uint64_t v8 = 0;
    int64_t var = 0;
    // No lock is taken here; the exact totals rest on the library's increments being atomic.
    RunThreads(kThreads, [&] {
        for (int i = 0; i < kRounds; ++i) {
            ThrInt4Increment(&v4);
            ThrInt8Increment(&v8);
            ThrVarIncrement(&var);
        }
    });
    EXPECT_EQ(ThrInt4Get(&v4), uint32_t{kThreads * kRounds});
    EXPECT_EQ(ThrInt8Get(&v8), uint64_t{kThreads * kRounds});
    EXPECT_EQ(var, int64_t{kThreads * kRounds});
    // Decrementing returns the new value, 799999, not the one before.
    EXPECT_EQ(ThrInt4Decrement(&v4), uint32_t{kThreads * kRounds - 1});
    EXPECT_EQ(ThrInt4Set(&v4, 0), 0u);
    // The counter is unsigned, so 0 - 1 wraps to the largest 32-bit value.
    EXPECT_EQ(ThrInt4Decrement(&v4), 0xFFFFFFFFu);
    EXPECT_EQ(ThrInt8Set(&v8, 5), 5u);
    EXPECT_EQ(ThrInt8Decrement(&v8), 4u);
    // This kind is signed and goes below zero without wrapping.
    EXPECT_EQ(ThrVarSet(&var, -3), -3);
    EXPECT_EQ(ThrVarDecrement(&var), -4);
}

TEST(ThrLocks, CodesHaveTheirTexts) {
    // The place in the array is the code, from 0 for success to 15 for the time-out, so moving a
    // text changes the code it is checked against.
    const std::u16string texts[] = {
        u"Operation completed successfully.",
        u"Thread still alive.",
        u"Invalid parameter passed.",
        u"Attempt was made to initialize an item which already exists.",
        u"Thread library internal error.",
        u"Thread ID is invalid.",
        u"Thread specific data key is invalid.",
        u"Error occurred while attempting to allocate memory.",
        u"Thread library not yet initialized.",
        u"Attempt was made to unlock a critical section which is not currently locked.",
        u"Attempt was made to unlock a critical section owned by another thread.",
        u"Threads not supported on this platform.",
        u"Operating system error occurred.",
        u"Operation would cause the calling thread to deadlock.",
        u"Operation failed due to lack of resources.",
        u"Operation timed out.",
    };
    for (int code = 0; code < 16; ++code) EXPECT_EQ(std::u16string(ThrErrToStr(code)), texts[code]) << code;
    // 16 is the first code past the table, and a negative one must not index it either.
    for (int code : {16, -1, 1000}) {
        EXPECT_EQ(std::u16string(ThrErrToStr(code)), u"Error code not defined by the thread library.")
            << code;
    }
}

TEST(ThrLocks, RecursiveMutexCountsItsLocks) {
    THR_REC_MUTEX m;
    ASSERT_EQ(ThrRecMtxInit(&m, nullptr), 0);
    EXPECT_EQ(m.owner, THR_INVALID_ID);
    // Further locks by the owner count up instead of blocking, and it takes as many unlocks to
    // free the mutex.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ThrRecMtxLock(&m), 0);
    EXPECT_EQ(m.count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ThrRecMtxUnlock(&m), 0);
    EXPECT_EQ(m.count, 0);
    EXPECT_EQ(ThrRecMtxDelete(&m), 0);
}

// An unlock beyond the locks writes one line to the real stderr and aborts.
TEST(ThrLocksDeathTest, UnbalancedUnlockPanics) {
    // This style starts the program afresh for each death statement. A plain fork copies just the
    // calling thread and could inherit locks that other threads held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three locks and three unlocks balance, so the fourth unlock must abort. The pattern is
    // anchored at both ends: other output on stderr fails the test, and the tag must keep its
    // non-ASCII letter.
    EXPECT_EXIT(
        {
            THR_REC_MUTEX m;
            ThrRecMtxInit(&m, u"my \u00e4 tag");
            for (int i = 0; i < 3; ++i) ThrRecMtxLock(&m);
            for (int i = 0; i < 3; ++i) ThrRecMtxUnlock(&m);
            ThrRecMtxUnlock(&m);
        },
        testing::KilledBySignal(SIGABRT),
        "^ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"my \u00e4 tag\"\n$");
    // A null tag is shown as "not set".
    EXPECT_EXIT(
        {
            THR_REC_MUTEX m;
            ThrRecMtxInit(&m, nullptr);
            ThrRecMtxUnlock(&m);
        },
        testing::KilledBySignal(SIGABRT), "^ThrRecMtxUnlock: PANIC: #unlock > #lock, tag: \"not set\"\n$");
    // The section is set up first, because unlocking a zero-filled one returns THR_RC_NOT_INIT
    // instead of aborting.
    EXPECT_EXIT(
        {
            THR_CRIT_SECTION cs{};
            ThrCSInit2(&cs, u"cpic");
            ThrCSLock(&cs);
            ThrCSUnlock(&cs);
            ThrCSUnlock(&cs);
        },
        testing::KilledBySignal(SIGABRT), "^ThrCSUnlock: PANIC: #unlock > #lock, tag: \"cpic\"\n$");
    EXPECT_EXIT(
        {
            THR_GENERIC_MUTEX g;
            ThrGenericMtxInit(&g, 0, nullptr);
            ThrGenericMtxUnlock(&g);
        },
        testing::KilledBySignal(SIGABRT),
        "^ThrGenericMtxUnlock: PANIC: #unlock > #lock, tag: \"not set\"\n$");
}

TEST(ThrLocks, CriticalSectionLifecycle) {
    // Zero-filled means not set up: the eyecatcher is 0 until the section is initialised and again
    // after its deletion.
    THR_CRIT_SECTION cs{};
    EXPECT_EQ(ThrCSUnlock(&cs), THR_RC_NOT_INIT);
    EXPECT_EQ(ThrCSDelete(&cs), THR_RC_NOT_INIT);
    EXPECT_EQ(ThrCSInit2(&cs, u"t"), THR_RC_OK);
    EXPECT_EQ(cs.eyecatcher, THR_CS_EYECATCHER);
    EXPECT_EQ(ThrCSInit2(&cs, u"t"), THR_RC_EXISTS);
    EXPECT_EQ(ThrCSLock(&cs), 0);
    EXPECT_EQ(ThrCSLock(&cs), 0);
    EXPECT_EQ(cs.count, 2);
    EXPECT_EQ(ThrCSUnlock(&cs), 0);
    EXPECT_EQ(ThrCSUnlock(&cs), 0);
    EXPECT_EQ(ThrCSDelete(&cs), 0);
    EXPECT_EQ(cs.eyecatcher, 0u);
    EXPECT_EQ(cs.tag, nullptr);
    // A deleted section can be set up again by its next lock.
    EXPECT_EQ(ThrCSLock(&cs), 0);
    EXPECT_EQ(ThrCSUnlock(&cs), 0);
    EXPECT_EQ(ThrCSDelete(&cs), 0);
}

TEST(ThrLocks, RacingFirstLocksInitialiseTheSectionOnce) {
    // The race is for the first lock, so each try needs a new zeroed section.
    for (int round = 0; round < 50; ++round) {
        THR_CRIT_SECTION cs{};
        std::atomic<int> ready{0};
        long inside = 0;
        RunThreads(4, [&] {
            ++ready;
            // The threads spin here until the fourth has arrived, so that their first locks fall
            // close together.
            while (ready.load() < 4) {
            }
            for (int i = 0; i < 100; ++i) {
                ASSERT_EQ(ThrCSLock(&cs), 0);
                // Guarded by the section alone: if a second initialisation let two threads in, the
                // total could miss 4 x 100 = 400.
                ++inside;
                ASSERT_EQ(ThrCSUnlock(&cs), 0);
            }
        });
        EXPECT_EQ(inside, 400);
        EXPECT_EQ(cs.count, 0);
        EXPECT_EQ(ThrCSDelete(&cs), 0);
    }
}

// Holds a lock in another thread until released.
class Holder {
public:
    // Returns once the other thread has the lock, so the caller is sure to find it taken. take and
    // give run in the same thread, as a mutex must be unlocked by its owner.
    Holder(std::function<void()> take, std::function<void()> give)
        : thread_([this, take, give] {
              take();
              held_ = true;
              while (!release_) std::this_thread::yield();
              give();
          }) {
        while (!held_) std::this_thread::yield();
    }
    // Waits until give has run, so the lock is free again after the Holder's scope.
    ~Holder() {
        release_ = true;
        thread_.join();
    }

private:
    // Declared before thread_: members are initialised in this order, and the new thread uses both
    // flags at once.
    std::atomic<bool> held_{false}, release_{false};
    std::thread thread_;
};

TEST(ThrLocks, BusyMutexesAndTimeOuts) {
    THR_MUTEX m;
    ThrMtxInit(&m);
    {
        Holder h([&] { ThrMtxLock(&m); }, [&] { ThrMtxUnlock(&m); });
        // A busy plain mutex gives THR_RC_OS_ERROR, where the generic one below gives
        // THR_RC_TIMEOUT.
        EXPECT_EQ(ThrMtxTryLock(&m), THR_RC_OS_ERROR);
    }
    EXPECT_EQ(ThrMtxTryLock(&m), 0);
    EXPECT_EQ(ThrMtxUnlock(&m), 0);
    ThrMtxDelete(&m);

    THR_GENERIC_MUTEX g;
    ThrGenericMtxInit(&g, 0, nullptr);
    {
        Holder h([&] { ThrGenericMtxLock(&g, -1); }, [&] { ThrGenericMtxUnlock(&g); });
        EXPECT_EQ(ThrGenericMtxLock(&g, 0), THR_RC_TIMEOUT);
        EXPECT_EQ(ThrGenericMtxLock(&g, 20), THR_RC_TIMEOUT);
    }
    // Without flag bit 0 the owner cannot lock again.
    EXPECT_EQ(ThrGenericMtxLock(&g, 0), 0);
    EXPECT_EQ(ThrGenericMtxLock(&g, 0), THR_RC_TIMEOUT);
    EXPECT_EQ(ThrGenericMtxUnlock(&g), 0);
    EXPECT_EQ(ThrGenericMtxDelete(&g), 0);
    EXPECT_EQ(ThrGenericMtxLock(&g, 0), THR_RC_INVALID_PARAM);

    THR_GENERIC_MUTEX r;
    ThrGenericMtxInit(&r, 1, nullptr);
    EXPECT_EQ(ThrGenericMtxLock(&r, 0), 0);
    EXPECT_EQ(ThrGenericMtxLock(&r, 0), 0);
    EXPECT_EQ(r.count, 2);
    // Flag value 1 lets the owner lock again, but another thread still runs into the time-out.
    std::thread other([&] { EXPECT_EQ(ThrGenericMtxLock(&r, 0), THR_RC_TIMEOUT); });
    other.join();
    ThrGenericMtxUnlock(&r);
    ThrGenericMtxUnlock(&r);
    ThrGenericMtxDelete(&r);
}

TEST(ThrLocks, Events) {
    THR_EVENT e;
    ASSERT_EQ(ThrEvtInit(&e), 0);
    EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_TIMEOUT);
    EXPECT_EQ(ThrEvtWait(&e, 10), THR_RC_TIMEOUT);
    EXPECT_EQ(ThrEvtSet(&e), 0);
    // ThrEvtWait leaves the event set, while ThrEvtWaitReset clears it, so a second wait after the
    // latter times out.
    EXPECT_EQ(ThrEvtWait(&e, 0), 0);
    EXPECT_EQ(e.state, 1);
    EXPECT_EQ(ThrEvtWaitReset(&e, 0), 0);
    EXPECT_EQ(e.state, 0);
    EXPECT_EQ(ThrEvtWaitReset(&e, 0), THR_RC_TIMEOUT);
    EXPECT_EQ(ThrEvtSet(&e), 0);
    EXPECT_EQ(ThrEvtReset(&e), 0);
    EXPECT_EQ(ThrEvtWait(&e, 0), THR_RC_TIMEOUT);
    // Negative time-outs other than -1 wait without limit, too.
    for (int timeout : {-1, -5, 5000}) {
        std::thread setter([&] {
            // The delay makes it likely that the wait begins first. The result does not depend on
            // it, as an event set early stays set until the wait takes it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ThrEvtSet(&e);
        });
        EXPECT_EQ(ThrEvtWaitReset(&e, timeout), 0) << timeout;
        setter.join();
    }
    EXPECT_EQ(ThrEvtDelete(&e), 0);
}

TEST(ThrLocks, Semaphores) {
    THR_SEMAPHORE s;
    ASSERT_EQ(ThrSemInit(&s, 0), 0);
    // Down takes one unit at a time, while up accepts several, as the 3 below shows.
    EXPECT_EQ(ThrSemDown(&s, 2), THR_RC_NOT_SUPPORTED);
    std::atomic<int> got{0};
    std::vector<std::thread> consumers;
    // The count starts at 0, so the four consumers get through on the 3 + 1 units given below and
    // leave it at 0.
    for (int i = 0; i < 4; ++i) {
        consumers.emplace_back([&] {
            EXPECT_EQ(ThrSemDown(&s, 1), 0);
            ++got;
        });
    }
    EXPECT_EQ(ThrSemUp(&s, 3), 0);
    EXPECT_EQ(ThrSemUp(&s, 1), 0);
    for (auto& t : consumers) t.join();
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(ThrSemDelete(&s), 0);
}

TEST(ThrLocks, ReadWriteLocks) {
    THR_RWLOCK l;
    ASSERT_EQ(ThrRwlInit(&l), 0);
    EXPECT_EQ(ThrRwlSharedLock(&l, 0), 0);
    EXPECT_EQ(ThrRwlSharedLock(&l, 0), 0);
    EXPECT_EQ(l.readers, 2);
    EXPECT_EQ(ThrRwlExclusiveLock(&l, 0), THR_RC_TIMEOUT);
    // A writer that gives up must take itself off this count, or new readers would stay locked
    // out.
    EXPECT_EQ(l.waiting_writers, 0);
    EXPECT_EQ(ThrRwlUnlock(&l), 0);

    // A writer waits for the last reader; meanwhile no new reader gets in.
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        EXPECT_EQ(ThrRwlExclusiveLock(&l, -1), 0);
        writer_in = true;
        EXPECT_EQ(ThrRwlUnlock(&l), 0);
    });
    // Waits until the writer is counted as waiting; otherwise the reader below could get in before
    // it. The counter is read under the lock's own mutex because the writer changes it meanwhile.
    for (;;) {
        ThrMtxLock(&l.mutex);
        int waiting = l.waiting_writers;
        ThrMtxUnlock(&l.mutex);
        if (waiting == 1) break;
        std::this_thread::yield();
    }
    // The remaining reader would not keep another one out; the waiting writer does.
    std::thread reader([&] { EXPECT_EQ(ThrRwlSharedLock(&l, 0), THR_RC_TIMEOUT); });
    reader.join();
    EXPECT_FALSE(writer_in.load());
    EXPECT_EQ(ThrRwlUnlock(&l), 0);
    writer.join();
    EXPECT_TRUE(writer_in.load());
    EXPECT_EQ(l.readers, 0);
    EXPECT_EQ(ThrRwlSharedLock(&l, 100), 0);
    EXPECT_EQ(ThrRwlUnlock(&l), 0);

    // Unlocking hands the turn on: to the readers while no writer waits.
    EXPECT_EQ(ThrRwlExclusiveLock(&l, 0), 0);
    // Both events are cleared by hand, so that their states afterwards show which one the unlock
    // set.
    ThrEvtReset(&l.read_event);
    ThrEvtReset(&l.write_event);
    EXPECT_EQ(ThrRwlUnlock(&l), 0);
    EXPECT_EQ(l.read_event.state, 1);
    EXPECT_EQ(l.write_event.state, 0);
    EXPECT_EQ(ThrRwlDelete(&l), 0);
}

}  // namespace
