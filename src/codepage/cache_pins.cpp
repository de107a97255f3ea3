// The pins that keep a block alive for its readers, and the release of a
// retired block once no reader holds it.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "runtime/sanitizers.h"
#include "runtime/thread_slot.h"

namespace {

int releaseHook(CCCC* b, int location) {
    char destroyed = 0;
    int rc = duviHook_ReleaseCCCC()(b, location, &destroyed);
    if (destroyed) duvi_set_cccc_destroyed(true);
    return rc;
}

// Pins. Each thread publishes the blocks it reads in a record of its own,
// so a pin takes no lock and writes no line another thread writes. A retired
// block waits in g_retired until no record holds it; whoever sees that (the
// retiring call, or the last unpin) releases it.
//
// The pin's publication against the retirer's scan is a store-then-load on
// both sides. Where the kernel offers expedited membarrier, the retirer's
// barrier covers both sides and a pin is plain stores; elsewhere, and under
// ThreadSanitizer, which does not know it, pins use sequentially consistent
// stores.
constexpr int kPinSlots = 8;  // distinct blocks one thread holds at once

struct PinRecord {
    std::atomic<CCCC*> blocks[kPinSlots] = {};
    int counts[kPinSlots] = {};  // the owner's only, as is used
    int used = 0;
    std::atomic<bool> taken{false};
    PinRecord* next = nullptr;
};
std::atomic<PinRecord*> g_records{nullptr};  // never shrinks: records are reused

struct Retired {
    CCCC* block;
    int location;
};
std::mutex g_pin_mutex;
// Never destroyed: the library's unload routine finishes the cache, and so
// retires its last block, after the static destructors have run.
std::vector<Retired>& g_retired = *new std::vector<Retired>;
std::atomic<int> g_retired_count{0};

bool membarrierWorks() {
#ifdef VUN_THREAD_SANITIZER
    return false;
#else
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#endif
}

// Decided at the first pin; every thread decides alike.
std::atomic<int> g_asymmetric{-1};

inline bool asymmetric() {
    int a = g_asymmetric.load(std::memory_order_relaxed);
    if (a < 0) {
        a = membarrierWorks() ? 1 : 0;
        g_asymmetric.store(a, std::memory_order_relaxed);
    }
    return a;
}

// The retirer's side of the store-then-load.
void heavyBarrier() {
    if (asymmetric()) syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The reader's side: a store that a later load of another location must
// not pass.
void publish(std::atomic<CCCC*>& slot, CCCC* b) {
    if (asymmetric()) {
        slot.store(b, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        slot.store(b, std::memory_order_seq_cst);
    }
}

bool held(const CCCC* b) {
    for (PinRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next)
        for (auto& slot : r->blocks)
            if (slot.load(std::memory_order_seq_cst) == b) return true;
    return false;
}

// Releases the retired blocks no record holds; the result of releasing
// `which`, 0 when it stays.
int reclaim(const CCCC* which = nullptr) {
    std::vector<Retired> now;
    {
        std::lock_guard<std::mutex> g(g_pin_mutex);
        heavyBarrier();
        for (size_t i = 0; i < g_retired.size();) {
            if (held(g_retired[i].block)) {
                ++i;
                continue;
            }
            now.push_back(g_retired[i]);
            g_retired[i] = g_retired.back();
            g_retired.pop_back();
        }
        g_retired_count.store(static_cast<int>(g_retired.size()), std::memory_order_seq_cst);
    }
    int rc = 0;
    for (const Retired& x : now) {
        const int r = releaseHook(x.block, x.location);
        if (x.block == which) rc = r;
    }
    return rc;
}

// A thread's record, taken at its first pin and given back at its exit.
thread_local PinRecord* t_record = nullptr;

void giveBack(void* record) {
    auto* r = static_cast<PinRecord*>(record);
    if (t_record == r) t_record = nullptr;
    r->used = 0;
    for (int i = 0; i < kPinSlots; ++i) {
        r->counts[i] = 0;
        r->blocks[i].store(nullptr, std::memory_order_seq_cst);
    }
    r->taken.store(false, std::memory_order_release);
    if (g_retired_count.load(std::memory_order_seq_cst)) reclaim();
}
// Holds the thread's record for its return at the thread's end.
ThreadSlot g_record_return{&giveBack};

PinRecord* takeRecord() {
    PinRecord* r = g_records.load(std::memory_order_acquire);
    for (; r; r = r->next) {
        bool expected = false;
        if (!r->taken.load(std::memory_order_relaxed) &&
            r->taken.compare_exchange_strong(expected, true, std::memory_order_acquire))
            break;
    }
    if (!r) {
        r = new PinRecord;
        r->taken.store(true, std::memory_order_relaxed);
        r->next = g_records.load(std::memory_order_relaxed);
        while (!g_records.compare_exchange_weak(r->next, r, std::memory_order_release,
                                                std::memory_order_relaxed)) {
        }
    }
    // Without the slot the record is never given back: one record lost.
    ThreadSlotSet(&g_record_return, r);
    return t_record = r;
}

}  // namespace

CCCC* duvi_pin_block() {
    PinRecord* r = t_record ? t_record : takeRecord();
    for (;;) {
        CCCC* b = rscpmp.load(std::memory_order_acquire);
        if (!b) return nullptr;
        int free = r->used ? -1 : 0;
        for (int i = 0; i < kPinSlots && r->used; ++i) {
            CCCC* h = r->blocks[i].load(std::memory_order_relaxed);
            if (h == b) {
                ++r->counts[i];
                return b;
            }
            if (!h && free < 0) free = i;
        }
        if (free < 0) return nullptr;
        publish(r->blocks[free], b);
        // Still current after the publication: a retirer's scan sees it.
        if (rscpmp.load(std::memory_order_seq_cst) == b) {
            r->counts[free] = 1;
            ++r->used;
            return b;
        }
        r->blocks[free].store(nullptr, std::memory_order_release);
    }
}

void duvi_unpin_block(CCCC* block) {
    PinRecord* r = t_record;
    if (!r || !block) return;
    for (int i = 0; i < kPinSlots; ++i) {
        if (r->blocks[i].load(std::memory_order_relaxed) != block) continue;
        if (--r->counts[i] > 0) return;
        --r->used;
        publish(r->blocks[i], nullptr);
        // Only a block that is no longer current can wait for this unpin.
        if (g_retired_count.load(std::memory_order_seq_cst) &&
            rscpmp.load(std::memory_order_seq_cst) != block)
            reclaim();
        return;
    }
}

int duvi_retire_block(CCCC* b, int location) {
    if (!b) return releaseHook(b, location);
    {
        std::lock_guard<std::mutex> g(g_pin_mutex);
        g_retired.push_back({b, location});
        g_retired_count.fetch_add(1, std::memory_order_seq_cst);
    }
    return reclaim(b);
}
