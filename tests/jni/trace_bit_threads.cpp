// The trace bit of value 4 switched on and off from several threads while
// others write bridge trace lines (the Java side's among them) and one more
// makes another stream the process trace now and then, as a CPI-C trace call
// does: no line may reach a closed stream, and every stream is closed once
// (sanitizer builds check; a normal build often crashes when a line is
// written to a stream it read outside the trace lock).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jni/bridge_trace.h"
#include "jni/hux3_main.h"
#include "jni/java_conversions.h"
#include "process/process.h"
#include "support/temp_dir.h"

namespace {

TEST(TraceBitThreads, SwitchingWhileWriting) {
    vuntest::TempDir tmp("trace_bit_");
    ASSERT_FALSE(tmp.path().empty());
    const std::filesystem::path dir = tmp.path();
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    FILE* other = std::tmpfile();
    ASSERT_NE(other, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            while (!stop.load()) {
                HuxErrLine(u"trace_bit_threads", w, u"DORU> writer %d\n", w);
                HuxTrcLine(u"DORU> writer %d at level 2\n", w);
                huxTrace(w % 4, "DORU> Java side's line");
            }
        });
    }
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                EXPECT_EQ(doruTraceBit(6), 2);
                EXPECT_EQ(doruTraceBit(2), 2);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            DpLock();
            tf = other;
            DpUnlock();
            std::this_thread::yield();
        }
    });
    for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (size_t i = 0; i < 4; ++i) threads[i].join();

    doruTraceBit(0);
    DpLock();
    tf = nullptr;
    DpUnlock();
    std::fclose(other);
    std::filesystem::current_path(old);
}

}  // namespace
