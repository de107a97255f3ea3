// Eight threads activate and encode through distinct pages while a ninth
// invalidates the cache in a loop: every result equals the single-thread one.
// The re-activation under the cache mutex that runs, exports and the encoder
// fall back on: the object's block pinned, or nothing pinned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_output.h"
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

std::atomic<int> g_pinnedReleases{0};

int countPinnedRelease(void* block, int location, char* destroyed) {
    ++g_pinnedReleases;
    return rscph_ReleaseCCCC(block, location, destroyed);
}

bool outputSound(const CCCC* b, const duviCObj_t* o) { return duvi_obj_out_no_sound(b, o->out_no); }

bool never(const CCCC*, const duviCObj_t*) { return false; }

duviCObj_t toPage(const char* page) {
    duviCObj_t o = cptest::objectFor("4103", page, 1);
    o.ctrlcodes = 1;
    o.ownCh = 0;
    EXPECT_EQ(duviCActivate(&o), 0) << page;
    return o;
}

TEST_F(ConvThreads, ReactivateAndPinGivesTheObjectsBlockOrNone) {
    cptest::CaptureWriters quiet;
    duviSetHook_ReleaseCCCC(&countPinnedRelease);
    ASSERT_EQ(rscpi_init(-1), 0);
    duviCObj_t o = toPage("1160");
    const uint32_t first = o.timestamp;
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);

    CCCC* b = nullptr;
    ASSERT_EQ(duvi_reactivate_and_pin(&o, 1, true, outputSound, &b), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, rscpmpGet());
    EXPECT_NE(o.timestamp, first);
    EXPECT_EQ(o.timestamp, duvi_block_generation(b));
    duvi_unpin_block(b);

    // Still not fitting: nothing stays pinned, so the block goes when a new
    // one replaces it.
    CCCC* none = nullptr;
    EXPECT_EQ(duvi_reactivate_and_pin(&o, 1, true, never, &none), -1);
    EXPECT_EQ(none, nullptr);
    const int released = g_pinnedReleases.load();
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
    EXPECT_EQ(g_pinnedReleases.load(), released + 1);
}

TEST_F(ConvThreads, ReactivateAndPinHoldsAgainstConstantInvalidations) {
    cptest::CaptureWriters quiet;
    ASSERT_EQ(rscpi_init(-1), 0);
    // Each page's bytes for U+00E9, written before any invalidation.
    Bytes expected[4];
    for (int t = 0; t < 4; ++t) {
        duviCObj_t o = toPage(kPages[t]);
        unsigned char buf[8];
        unsigned char* out = buf;
        ASSERT_EQ(duviCEncodeU4(&o, &out, buf + sizeof buf, 0xE9), 0);
        expected[t].assign(buf, out);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            duviCObj_t o = toPage(kPages[t]);
            for (int i = 0; i < 200; ++i) {
                // The block pinned is the one the object was activated on;
                // the invalidations that follow mark it stale, but it stays
                // as it is while pinned.
                CCCC* b = nullptr;
                const int rc = duvi_reactivate_and_pin(&o, 1, true, outputSound, &b);
                if (rc || !b) {
                    ++failures;
                    continue;
                }
                unsigned char buf[8];
                unsigned char* out = buf;
                if (duvi_encode_pinned(b, &o, &out, buf + sizeof buf, 0xE9) || Bytes(buf, out) != expected[t])
                    ++failures;
                duvi_unpin_block(b);
            }
        });
    std::thread invalidator([&] {
        while (!stop.load()) rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1);
    });
    for (std::thread& t : threads) t.join();
    stop = true;
    invalidator.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
