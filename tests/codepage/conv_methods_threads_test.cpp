// Eight threads convert through the table, shortcut, 16-bit and Unicode
// methods while a ninth invalidates the cache in a loop: every run gives the
// single-thread result (a shortcut entered by one thread is shared by the
// others of its pair; a run re-activates on the block it pins).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"
#include "codepage/cptest_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
    const char* in;
    const char* out;
    int ownCh;
};
constexpr Pair kPairs[8] = {{"1160", "4103", 0}, {"1160", "4103", 0}, {"1100", "1101", 0},
                            {"4103", "1160", 0}, {"8008", "4103", 0}, {"4110", "4103", 0},
                            {"4103", "8008", 1}, {"1401", "4103", 0}};

Bytes utf16(const std::vector<uint32_t>& units) {
    Bytes b;
    for (uint32_t u : units) b.insert(b.end(), {uint8_t(u), uint8_t(u >> 8)});
    return b;
}

// Converts the whole input by a freshly activated object; {0xFF, code} when
// activation fails, {0xFE, code} when the run does.
Bytes run(const Pair& p, const Bytes& in) {
    duviCObj_t o = cptest::objectFor(p.in, p.out, 1);
    o.ctrlcodes = 1;
    o.ownCh = p.ownCh;
    if (int rc = duviCActivate(&o)) return {0xFF, uint8_t(rc)};
    Bytes out(in.size() * 4 + 8);
    const unsigned char* ip = in.data();
    unsigned char* op = out.data();
    if (int rc = duviCConvert(&o, &op, out.data() + out.size(), &ip, in.data() + in.size()))
        return {0xFE, uint8_t(rc)};
    out.resize(static_cast<size_t>(op - out.data()));
    return out;
}

Bytes input(const Pair& p) {
    const Bytes text = utf16({0x41, 0xE9, 0x20AC, 0x3042, 0x65E5, 0xE000, 0xFF71, 0x7A, 0xD83D, 0xDE00});
    if (p.in[0] == '4' && p.in[3] == '3') return text;
    if (p.in[0] == '1') {
        Bytes b;
        for (int i = 0x20; i < 0x100; ++i) b.push_back(static_cast<uint8_t>(i));
        return b;
    }
    return run(Pair{"4103", p.in, 0}, text);
}

class ConvMethodsThreads : public cptest::CacheTest {};

TEST_F(ConvMethodsThreads, ConversionsSurviveInvalidations) {
    cptest::CaptureWriters quiet;
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<Bytes> inputs, expected;
    for (const Pair& p : kPairs) {
        inputs.push_back(input(p));
        expected.push_back(run(p, inputs.back()));
        ASSERT_GT(expected.back().size(), 3u) << p.in << "->" << p.out;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::mutex firstLock;
    std::string first;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40 || !stop.load(); ++i)
                if (Bytes got = run(kPairs[t], inputs[t]); got != expected[t] && ++mismatches == 1) {
                    std::lock_guard<std::mutex> hold(firstLock);
                    first = std::string(kPairs[t].in) + "->" + kPairs[t].out + " gave " + cptest::hexOf(got) +
                            " instead of " + cptest::hexOf(expected[t]);
                }
        });
    std::thread invalidator([&] {
        for (int i = 0; i < 50; ++i) {
            rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1);
            std::this_thread::yield();
        }
        stop = true;
    });
    invalidator.join();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0) << "first: " << first;
}

}  // namespace
