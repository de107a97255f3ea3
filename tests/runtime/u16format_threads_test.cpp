// The formatting engines and the integer parsers keep no state between calls:
// eight threads format, scan and parse at once and must get what one thread
// gets alone. Also built under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/u16printf.h"
#include "runtime/u16scanf.h"
#include "runtime/u16strtol.h"

namespace {

std::u16string work(int i) {
    VUN_UTF16 line[128];
    if (sprintf_sU16(line, 128, u"%5d|%-8.3s|%#x|%+.2f|%c|%lld", i, u"threaded", i * 7, i / 3.0, 'a' + i % 26,
                     -1LL * i * 1000003) < 0)
        return u"format failed";
    int a = 0;
    unsigned b = 0;
    VUN_UTF16 word[8] = {};
    double d = 0;
    int n = sscanfU16(line, u"%d|%7[^|]|%x|%lf", &a, word, &b, &d);
    VUN_UTF16* end = nullptr;
    int64_t last = strtolU16(line + std::char_traits<char16_t>::length(line) - 9, &end, 0);
    VUN_UTF16 out[192];
    sprintf_sU16(out, 192, u"%s;%d;%d;%s;%u;%.2f;%lld", line, n, a, word, b, d, static_cast<long long>(last));
    return out;
}

TEST(FormatThreads, ParallelCallsMatchSerialOnes) {
    constexpr int kCalls = 3000;
    std::vector<std::u16string> serial;
    for (int i = 0; i < kCalls; ++i) serial.push_back(work(i));
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                if (work((i + t * 97) % kCalls) != serial[(i + t * 97) % kCalls]) ++bad[t];
        });
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
    EXPECT_EQ(serial[5].substr(0, 9), u"    5|thr");
}

}  // namespace
