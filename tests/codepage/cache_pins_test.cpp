// Pins without a lock: each thread's pins are its own, a thread holds up to
// eight distinct blocks at once, a thread that ends gives its pins back, and
// readers that pin in a loop never see a block released under them while
// another thread reorganises.
#include <atomic>
#include <thread>
#include <vector>

#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;

std::atomic<int> g_pinReleases{0};
std::atomic<int> g_pinAllocations{0};

int countRelease(void* block, int location, char* destroyed) {
    ++g_pinReleases;
    return rscph_ReleaseCCCC(block, location, destroyed);
}

int countAllocate(void** block, char* first, char* attached, VUN_UTF16* kind, int size, int location, int a,
                  int b) {
    ++g_pinAllocations;
    return rscph_AllocateCCCC(block, first, attached, kind, size, location, a, b);
}

class CachePins : public CacheTest {
protected:
    cptest::CaptureWriters capture;  // the reorganisations' lines

    void SetUp() override {
        duviSetHook_ReleaseCCCC(&countRelease);
        duviSetHook_AllocateCCCC(&countAllocate);
        g_pinReleases = 0;
        g_pinAllocations = 0;
        ASSERT_EQ(rscpi_init(-1), 0);
    }
    // A new block replaces the current one.
    static void replaceBlock() {
        ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
        ASSERT_EQ(rscpnr__need_reorg(0, -1), 0);
    }
};

TEST_F(CachePins, AnotherThreadCannotUnpinWhatThisOneHolds) {
    CCCC* a = duvi_pin_block();
    ASSERT_NE(a, nullptr);
    std::thread([a] {
        duvi_unpin_block(a);  // not this thread's pin: nothing
        replaceBlock();
    }).join();
    EXPECT_NE(rscpmpGet(), a);
    EXPECT_EQ(g_pinReleases, 0);
    EXPECT_EQ(a->magic, 77);
    duvi_unpin_block(a);
    EXPECT_EQ(g_pinReleases, 1);
}

TEST_F(CachePins, AThreadThatEndsWithAPinGivesItBack) {
    std::atomic<CCCC*> held{nullptr};
    std::atomic<bool> replaced{false};
    std::thread t([&] {
        held = duvi_pin_block();
        while (!replaced) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    replaceBlock();
    EXPECT_EQ(g_pinReleases, 0);
    replaced = true;
    t.join();
    EXPECT_EQ(g_pinReleases, 1);
}

// Eight distinct blocks, one per replacement, and not a ninth; a nested pin
// of a block already held only counts.
TEST_F(CachePins, EightBlocksAtOnceAndNotANinth) {
    std::vector<CCCC*> held;
    for (int i = 0; i < 8; ++i) {
        CCCC* b = duvi_pin_block();
        ASSERT_NE(b, nullptr) << i;
        held.push_back(b);
        replaceBlock();
    }
    EXPECT_EQ(duvi_pin_block(), nullptr);
    CCCC* again = held.back();
    duvi_unpin_block(again);
    EXPECT_EQ(g_pinReleases, 1);
    held.pop_back();
    CCCC* ninth = duvi_pin_block();
    ASSERT_EQ(ninth, rscpmpGet());
    EXPECT_EQ(duvi_pin_block(), ninth);
    duvi_unpin_block(ninth);
    duvi_unpin_block(ninth);
    for (CCCC* b : held) duvi_unpin_block(b);
    EXPECT_EQ(g_pinReleases, 8);
    EXPECT_EQ(g_pinReleases, g_pinAllocations - 1);
}

// Readers pin, check the block's header and a table byte against what they
// saw at the pin, and unpin, while one thread replaces the block; every
// replaced block is released once, after its readers.
TEST_F(CachePins, ReadersKeepTheirBlockWhileItIsReplaced) {
    constexpr int kReaders = 6, kReplacements = 40;
    std::atomic<bool> done{false};
    std::atomic<long> checks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            while (!done) {
                CCCC* b = duvi_pin_block();
                if (!b) continue;
                const int32_t length = b->length;
                const unsigned char last = duvi_bytes(b)[length - 1];
                for (int i = 0; i < 50; ++i) {
                    EXPECT_EQ(b->magic, 77);
                    EXPECT_EQ(b->length, length);
                    EXPECT_EQ(duvi_bytes(b)[length - 1], last);
                }
                duvi_unpin_block(b);
                ++checks;
            }
        });
    for (int i = 0; i < kReplacements; ++i) replaceBlock();
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(checks, 0);
    EXPECT_EQ(g_pinReleases, g_pinAllocations - 1);
}

}  // namespace
