// The environment, error texts and the UTF-8 reader from eight threads at
// once; built under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/u16env.h"
#include "runtime/u16file.h"
#include "runtime/u16ostext.h"
#include "runtime/u16trace.h"

namespace {

using U16 = std::u16string;

// Right for ASCII only, since each byte becomes one unit of its own.
U16 widen(const std::string& s) { return U16(s.begin(), s.end()); }

TEST(OsThreads, EnvironmentTextsAndReaders) {
    u16_trace_level = 0;
    const std::string shared = "shared\xC3\xA4\xFFz\n";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &shared] {
            std::string bytes = shared;
            FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
            for (int i = 0; i < 300; ++i) {
                // Each thread sets a name of its own, so no two write the same variable, and i % 5
                // keeps the value at one digit, as the size check below expects.
                U16 set = widen("VUN_OST_" + std::to_string(t) + "=" + std::to_string(i % 5));
                EXPECT_EQ(putenvU16(set.c_str()), 0);
                // Reads the variable of another thread, for t = 6 that of thread 1; it may be null
                // as long as that thread has not set it.
                const VUN_UTF16* v = getenvU16(widen("VUN_OST_" + std::to_string((t + 3) % 8)).c_str());
                if (v) {
                    EXPECT_EQ(U16(v).size(), 1u);
                }
                const VUN_UTF16* e = strerrorU16(t % 2 ? ENOENT : EACCES);
                EXPECT_EQ(U16(e), widen(strerror(t % 2 ? ENOENT : EACCES)));
                int c = fgetcU16(f);
                // Back to the start, so that the 300 rounds keep reading.
                if (c == -1) rewind(f);
            }
            fclose(f);
        });
    for (auto& th : threads) th.join();
}

}  // namespace
