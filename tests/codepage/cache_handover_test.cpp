// Runs keep the block they pinned while other threads invalidate and
// reorganise; retired blocks are released once, at their last unpin; a start
// shows readers its block only once it is laid out.
#include <atomic>
#include <thread>
#include <vector>

#include "codepage/cptest_cache.h"

namespace {

using cptest::CacheTest;

std::atomic<int> g_releases{0};
std::atomic<int> g_allocations{0};

int countingRelease(void* block, int location, char* destroyed) {
    ++g_releases;
    return rscph_ReleaseCCCC(block, location, destroyed);
}

int countingAllocate(void** block, char* first, char* attached, VUN_UTF16* kind, int size, int location,
                     int a, int b) {
    ++g_allocations;
    return rscph_AllocateCCCC(block, first, attached, kind, size, location, a, b);
}

int32_t versionOf(const CCCC* b) {
    return std::atomic_ref<const int32_t>(b->reorg_version).load(std::memory_order_acquire);
}

TEST_F(CacheTest, APinnedBlockStaysWhileAnotherThreadReorganises) {
    duviSetHook_ReleaseCCCC(&countingRelease);
    g_releases = 0;
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* pinned = duvi_pin_block();
    ASSERT_EQ(pinned, rscpmpGet());
    std::vector<unsigned char> snapshot(duvi_bytes(pinned), duvi_bytes(pinned) + pinned->length);
    int32_t before = versionOf(pinned);
    std::thread([] {
        EXPECT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
        EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
    }).join();
    CCCC* now = rscpmpGet();
    EXPECT_NE(now, pinned);
    EXPECT_GT(versionOf(now), before);
    // The invalidation marked the pinned block before the new one replaced it;
    // the tables and rows stayed as they were.
    EXPECT_EQ(0, memcmp(duvi_bytes(pinned) + kCcccHeaderBytes, snapshot.data() + kCcccHeaderBytes,
                        snapshot.size() - kCcccHeaderBytes));
    EXPECT_EQ(g_releases, 0);
    duvi_unpin_block(pinned);
    EXPECT_EQ(g_releases, 1);
    duvi_unpin_block(pinned);  // not pinned any more: nothing
    EXPECT_EQ(g_releases, 1);
}

// What a reader on another thread finds while the start lays its block out:
// no block, or one laid out in full, never one still being cleared or filled.
std::atomic<int> g_startPins{0};
std::atomic<int> g_unlaidPins{0};

void pinFromAnotherThread() {
    if (duvi_ccc_state() != kCccStarting) return;
    ++g_startPins;
    std::thread([] {
        if (CCCC* b = duvi_pin_block()) {
            if (b->magic != kCcccMagic || b->layout_version != kCcccInitialized) ++g_unlaidPins;
            duvi_unpin_block(b);
        }
    }).join();
}

int pinningPermission(int location, unsigned char flag) {
    pinFromAnotherThread();
    return dummy_GetWritePermission(location, flag);
}

const VUN_UTF16* pinningParameter(const VUN_UTF16* name) {
    pinFromAnotherThread();
    return dummy_vungparam(name);
}

void pinningStamp(VUN_UTF16* stamp16) {
    pinFromAnotherThread();
    rscph_rslgtstamp(stamp16);
}

// The hooks the start calls between taking a fresh block and its last
// layout step: the write permission, the size parameters and the creation
// stamp (written after the block was cleared).
TEST_F(CacheTest, AReaderDuringTheStartFindsNoBlockOrALaidOutOne) {
    const struct {
        const char* hook;
        void (*install)(bool on);
    } cases[] = {
        {"write permission",
         [](bool on) { duviSetHook_GetWritePermission(on ? &pinningPermission : nullptr); }},
        {"parameter", [](bool on) { duviSetHook_vungparam(on ? &pinningParameter : nullptr); }},
        {"time stamp", [](bool on) { duviSetHook_rslgtstamp(on ? &pinningStamp : nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        g_startPins = 0;
        g_unlaidPins = 0;
        c.install(true);
        const int rc = rscpi_init(-1);
        c.install(false);
        EXPECT_EQ(rc, 0);
        EXPECT_GT(g_startPins, 0);
        EXPECT_EQ(g_unlaidPins, 0);
        EXPECT_EQ(rscpf_finish(-1), 0);
    }
}

TEST_F(CacheTest, FinishWithAPinnedBlockReleasesItAtTheLastUnpin) {
    duviSetHook_ReleaseCCCC(&countingRelease);
    g_releases = 0;
    ASSERT_EQ(rscpi_init(-1), 0);
    CCCC* a = duvi_pin_block();
    CCCC* b = duvi_pin_block();
    ASSERT_EQ(a, b);
    EXPECT_EQ(rscpf_finish(-1), 0);
    EXPECT_EQ(rscpmpGet(), nullptr);
    EXPECT_EQ(duvi_pin_block(), nullptr);
    EXPECT_EQ(g_releases, 0);
    EXPECT_EQ(a->magic, 77);  // still readable
    duvi_unpin_block(a);
    EXPECT_EQ(g_releases, 0);
    duvi_unpin_block(b);
    EXPECT_EQ(g_releases, 1);
}

TEST_F(CacheTest, EightThreadsStartInvalidateAndReorganise) {
    duviSetHook_ReleaseCCCC(&countingRelease);
    duviSetHook_AllocateCCCC(&countingAllocate);
    g_releases = 0;
    g_allocations = 0;
    cptest::CaptureWriters capture;  // the impromptu starts' lines
    constexpr int kThreads = 8, kRounds = 30;
    std::atomic<int> invalidations{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &invalidations] {
            int32_t last = 0;
            for (int i = 0; i < kRounds; ++i) {
                switch ((t + i) % 4) {
                    case 0:
                        EXPECT_EQ(rscpi_init_just_in_case(u"thread"), 0);
                        break;
                    case 1:
                        EXPECT_EQ(rscpi_init(-1), 0);
                        break;
                    case 2:
                        if (rscpict3_invalidate_convert_tables(0, 0, nullptr, 0, -1) == 0 && rscpmpGet())
                            ++invalidations;
                        break;
                    case 3:
                        EXPECT_EQ(rscpnr__need_reorg(0, -1), 0);
                        break;
                }
                if (CCCC* b = duvi_pin_block()) {
                    int32_t v = versionOf(b);
                    EXPECT_GE(v, last);
                    last = v;
                    EXPECT_EQ(b->magic, 77);
                    duvi_unpin_block(b);
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(duvi_ccc_state(), kCccInitialized);
    EXPECT_LE(g_allocations, 1 + invalidations.load());
    EXPECT_EQ(g_releases, g_allocations - 1);  // all but the current block
}

}  // namespace
