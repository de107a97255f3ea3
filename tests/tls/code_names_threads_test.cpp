// Unknown-code texts from many threads at once: each thread's text stays its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls_names.h"
#include "tls_test_support.h"

namespace {

// Each thread asks for a code of its own, so a text from another thread's buffer is recognised by
// its number: thread 0 expects 0x03e8 and thread 7 expects 0x03ef.
TEST(TlsCodeNamesThreads, UnknownTextsNeverMix) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mixed] {
            const int code = 1000 + t;  // not in the table
            char want[32];
            std::snprintf(want, sizeof want, "SSSLERR-Unknown-0x%04x", code);
            for (int i = 0; i < kRounds; ++i) {
                const VUN_UTF16* a = VunISSLErrorName(code);
                const VUN_UTF16* desc = nullptr;
                const VUN_UTF16* b = VunISSLErrorNameAndDesc(code, &desc);
                // The first text is read only after the second lookup, which gives other threads
                // time to overwrite it if the buffers were shared.
                if (tlstest::Narrow(a) != want || tlstest::Narrow(b) != want ||
                    tlstest::Narrow(desc) != "<?>") {
                    mixed.fetch_add(1);
                }
            }
        });
    }
    // Joining comes before the count is read, and before the thread objects are destroyed, which
    // would end the process if one were still joinable.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
