// Eight threads activate and encode through distinct pages while a ninth
// invalidates the cache in a loop: every result equals the single-thread one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kPages[8] = {"1100", "1160", "0120", "1401", "1500", "8000", "4110", "1610"};
const std::vector<uint32_t> kText = {0x41, 0xE9, 0x20AC, 0x0416, 0x3042, 0x4E00, 0x1F600, 0x7A, 0x0150};

// The page's bytes for kText (substitutes for what it lacks), and a direct run.
Bytes work(const char* page) {
    duviCObj_t o = cptest::objectFor("4103", page, 1);
    o.ctrlcodes = 1;
    o.ownCh = 0;
    Bytes all;
    if (duviCActivate(&o)) return {0xFF};
    unsigned char buf[16];
    for (uint32_t u : kText) {
        unsigned char* out = buf;
        if (duviCEncodeU4(&o, &out, buf + sizeof buf, u)) return {0xFE};
        all.insert(all.end(), buf, out);
    }
    duviCObj_t d = cptest::objectFor(page, page, 1);
    if (duviCActivate(&d)) return {0xFD};
    const unsigned char in[4] = {1, 2, 3, 4};
    const unsigned char* ip = in;
    unsigned char* op = buf;
    if (duviCConvert(&d, &op, buf + 4, &ip, in + 4) || memcmp(buf, in, 4)) return {0xFC};
    return all;
}

class ConvThreads : public cptest::CacheTest {};

TEST_F(ConvThreads, ActivationAndEncodingSurviveInvalidations) {
    cptest::CaptureWriters quiet;
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<Bytes> expected;
    for (const char* p : kPages) expected.push_back(work(p));
    for (const Bytes& e : expected) ASSERT_GT(e.size(), 3u);

    // The workers go on until the invalidator has made its 50 rounds, and at
    // least 40 rounds each.
    std::atomic<bool> stop{false};
    std::atomic<int> invalidations{0}, mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40 || !stop.load(); ++i)
                if (work(kPages[t]) != expected[static_cast<size_t>(t)]) ++mismatches;
        });
    std::thread invalidator([&] {
        for (int i = 0; i < 50; ++i) {
            rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1);
            ++invalidations;
            std::this_thread::yield();
        }
        stop = true;
    });
    invalidator.join();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(invalidations.load(), 0);
}

}  // namespace
