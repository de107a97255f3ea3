// Converters under threads: the ring forms, the error hook and the 7-bit
// counter used from eight threads at once while the hook is being replaced.
// Built for ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/a7e8conv.h"
#include "runtime/utfconv.h"
#include "runtime/utfwrap.h"

namespace {

// Checks that converter results, error reports and the 7-bit counter stay exact under contention.
// Eight workers each run 400 rounds of conversions and provoke one hook report per round, while
// another thread keeps storing the same hook. Workers only count mismatches; the totals are
// compared after all threads have joined.
std::atomic<int> gReports{0};

int countingHook(int cls, VUN_UTF16, int, const VUN_UTF16*, int, int, const VUN_UTF16*, const VUN_UTF16*,
                 const VUN_UTF16*, int, const VUN_UTF16*, int) {
    // Relaxed order is enough, as the total is read only after the joins.
    gReports.fetch_add(1, std::memory_order_relaxed);
    // Returning the class unchanged keeps the converter's own result, here 2048.
    return cls;
}

TEST(ConverterThreads, RingHookAndCounterFromEightThreads) {
    constexpr int kThreads = 8, kRounds = 400;
    UcsToA7s_ErrReset();
    gReports = 0;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop.load()) {
            duviSetHook_rscpe__error(&countingHook);
            duviSetHook_rscpe__error(&countingHook);
        }
    });
    // Installed before any worker starts, since flipper may not have run yet and an early report
    // would go uncounted.
    duviSetHook_rscpe__error(&countingHook);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // The letter differs per thread, so text from another thread's slot shows: t = 2 gives
            // "thread C ä€", which becomes "thread C ##" in 7 bits.
            std::u16string mine = u"thread " + std::u16string(1, static_cast<char16_t>(u'A' + t)) + u" ä€";
            for (int i = 0; i < kRounds; ++i) {
                // Results that must survive the other threads' requests.
                VUN_UTF16* w = A7sToUcsVola("fixed text");
                char* n = UcsToA7sVola(mine.c_str());
                char buf[64];
                int len = 0;
                if (UcsToUtf8sOverlap(buf, sizeof buf, &len, mine.c_str()) != 0) ++failures;
                VUN_UTF16 back[64];
                if (Utf8sToUcsFastOverlap(back, 64, nullptr, buf) != 0 || std::u16string(back) != mine)
                    ++failures;
                // An error that goes through the hook.
                const VUN_UTF16 bad[] = {u'x', 0xDC00};
                const VUN_UTF16* s = bad;
                unsigned char out[8];
                unsigned char* d = out;
                if (Utf16nToUtf8n(&s, bad + 2, &d, out + 8) != 2048) ++failures;
                UcToA7(0xE4);
                // Compared only after the round's other conversions, so a ring slot reused too
                // early shows up as changed text.
                if (std::u16string(w) != u"fixed text") ++failures;
                std::string want = "thread " + std::string(1, static_cast<char>('A' + t)) + " ##";
                if (std::string(n) != want) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    flipper.join();
    // Must follow the join, or flipper could install countingHook again.
    duviSetHook_rscpe__error(nullptr);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(gReports.load(), kThreads * kRounds);
    // 8 * 400 = 3200 allows one count per round, that of UcToA7; the two characters UcsToA7sVola
    // turns into # must add none.
    EXPECT_EQ(UcsToA7s_ErrCnt(), kThreads * kRounds);
}

}  // namespace
