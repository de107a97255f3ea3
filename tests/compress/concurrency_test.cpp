// Handles and streams from many threads at once; built with ThreadSanitizer too.
#include <atomic>
#include <thread>

#include "cs_helpers.h"
#include "process/thr.h"

namespace {

using namespace cstest;

// Threads take handles, run their streams and close them while others do the same.
TEST(Handles, ConcurrentStreamsAndCloses) {
    ASSERT_EQ(ThrProcInit(), 0);  // the table lock locks only in threaded mode
    Bytes data = TextData(20000, 51);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                int h;
                if (CsRGetHandle(&h) != 0) {
                    failures++;
                    continue;
                }
                int options =
                    (t % 2 ? CS_ALGORITHM_LZH : CS_ALGORITHM_LZC) | ((t % 4) >= 2 ? CS_CRC_BLOCKS : 0);
                Bytes out(30000);
                int rd, wr;
                unsigned char head[8];
                if (CsRInitCompress(h, head, static_cast<int>(data.size()), options) != 0) failures++;
                int rc =
                    CsRCompress(h, static_cast<int>(data.size()), data.data(), static_cast<int>(data.size()),
                                out.data(), static_cast<int>(out.size()), 0, &rd, &wr);
                if (rc < 0) failures++;
                CsRCloseHandle(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
