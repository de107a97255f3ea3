// Compression handle table: handle = slot + 300, contexts kept for reuse by
// the keep-or-free rule. Marks, counts and context pointers change only
// under the table lock; a running stream call pins its slot, so a close
// during the call only marks it and the release waits for the call's end.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "compress/cs_internal.h"
#include "process/thr.h"

namespace vun::cs {
namespace {

struct Slot {
    CS_CONTEXT* ctx;
    int inUse;
    unsigned useCount;
    int pins;
    bool closePending;
};

Slot g_slots[CS_HANDLE_SLOTS];
unsigned g_sumUse;

THR_CRIT_SECTION CsLock;  // zero: set up by its first lock
int TableLock() { return ThrCSLock(&CsLock); }
int TableUnlock() { return ThrCSUnlock(&CsLock); }

std::atomic<uint32_t> g_testSeed{0};

void ResetCountersLocked() {
    g_sumUse = 0;
    for (auto& s : g_slots) s.useCount = 0;
}

// Decides under the lock whether a releasing slot gives its context back;
// returns the context to free outside the lock, or none.
CS_CONTEXT* ReleaseLocked(int slot) {
    Slot& s = g_slots[slot];
    CS_CONTEXT* victim = nullptr;
    if (s.ctx && slot >= 2) {
        bool drop =
            !g_slots[slot - 1].ctx || s.useCount < 10 || (g_sumUse > 256 && s.useCount < (g_sumUse >> 7));
        if (drop) {
            victim = s.ctx;
            s.ctx = nullptr;
        }
    }
    s.inUse = 0;
    s.closePending = false;
    return victim;
}

// A released slot's stream leaves nothing behind: block state freed, and the
// cross-check handle (returned, to be closed outside the lock) taken away.
int TakeStreamState(CS_CONTEXT* ctx) {
    if (!ctx) return 0;
    ReleaseBlockState(ctx);
    int cross = ctx->crossHandle;
    ctx->crossHandle = 0;
    return cross;
}

void FreeContext(CS_CONTEXT* ctx) {
    if (!ctx) return;
    ReleaseBlockState(ctx);
    std::free(ctx);
}

CS_CONTEXT* AllocContext() {
    auto* ctx = static_cast<CS_CONTEXT*>(std::calloc(1, sizeof(CS_CONTEXT)));
    if (!ctx) return nullptr;
    ctx->crcOrig = nullptr;
    ctx->crcComp = nullptr;
    ctx->blockBuf = nullptr;
    ctx->heldResult = 0;
    ctx->phase = Phase::None;
    return ctx;
}

}  // namespace

void ReleaseBlockState(CS_CONTEXT* ctx) {
    CRC32FreeHandle(ctx->crcOrig);
    CRC32FreeHandle(ctx->crcComp);
    std::free(ctx->blockBuf);
    ctx->crcOrig = nullptr;
    ctx->crcComp = nullptr;
    ctx->blockBuf = nullptr;
    ctx->held = 0;
    ctx->heldResult = 0;
}

CS_CONTEXT* PinContext(int handle) {
    if (handle < CS_HANDLE_BASE || handle >= CS_HANDLE_BASE + CS_HANDLE_SLOTS) return nullptr;
    Slot& s = g_slots[handle - CS_HANDLE_BASE];
    if (TableLock() != 0) return nullptr;
    CS_CONTEXT* ctx = nullptr;
    if (s.inUse && s.ctx && !s.closePending) {
        s.pins++;
        ctx = s.ctx;
    }
    TableUnlock();
    return ctx;
}

void UnpinContext(int handle) {
    int slot = handle - CS_HANDLE_BASE;
    CS_CONTEXT* victim = nullptr;
    int cross = 0;
    TableLock();
    Slot& s = g_slots[slot];
    if (--s.pins == 0 && s.closePending) {
        // The close came during the call; the slot is released now.
        cross = TakeStreamState(s.ctx);
        victim = ReleaseLocked(slot);
    }
    TableUnlock();
    FreeContext(victim);
    if (cross > 0) CsRCloseHandle(cross);
}

uint32_t NextRandom(uint32_t* state) {
    uint32_t x = *state ? *state : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

uint32_t NewSeed() {
    if (uint32_t t = g_testSeed.load(std::memory_order_relaxed)) return t;
    static std::atomic<uint32_t> counter{0};
    uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    v ^= counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed);
    v ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
    uint32_t seed = static_cast<uint32_t>(v ^ (v >> 32));
    return seed ? seed : 1;
}

void TestSetSumUse(unsigned value) {
    TableLock();
    g_sumUse = value;
    TableUnlock();
}

unsigned TestGetUseCount(int slot) {
    TableLock();
    unsigned n = g_slots[slot].useCount;
    TableUnlock();
    return n;
}

bool TestSlotHasContext(int slot) {
    TableLock();
    bool has = g_slots[slot].ctx != nullptr;
    TableUnlock();
    return has;
}

int TestCrossHandle(int handle) {
    CS_CONTEXT* ctx = PinContext(handle);
    int cross = ctx ? ctx->crossHandle : 0;
    if (ctx) UnpinContext(handle);
    return cross;
}

void TestSetPreambleSeed(uint32_t seed) { g_testSeed.store(seed, std::memory_order_relaxed); }

}  // namespace vun::cs

using namespace vun::cs;

int CsSearchNewHandle() {
    if (TableLock() != 0) return CS_E_LOCK;
    int slot = -1;
    for (int i = 2; i < CS_HANDLE_SLOTS; i++) {
        if (!g_slots[i].inUse) {
            slot = i;
            g_slots[i].inUse = 1;
            g_slots[i].closePending = false;
            break;
        }
    }
    bool haveCtx = slot >= 0 && g_slots[slot].ctx;
    if (TableUnlock() != 0) return CS_E_UNLOCK;
    if (slot < 0) return CS_E_NO_FREE_HANDLE;
    CS_CONTEXT* fresh = nullptr;
    if (!haveCtx) {
        fresh = AllocContext();
        if (!fresh) {
            if (TableLock() == 0) {
                g_slots[slot].inUse = 0;
                TableUnlock();
            }
            return CS_E_NO_MEMORY;
        }
    }
    if (TableLock() != 0) return CS_E_LOCK;
    if (fresh) g_slots[slot].ctx = fresh;
    if (g_sumUse >= 0x80000000u) ResetCountersLocked();
    g_slots[slot].useCount++;
    g_sumUse++;
    if (TableUnlock() != 0) return CS_E_UNLOCK;
    return slot + CS_HANDLE_BASE;
}

int CsRGetHandle(int* handle) {
    int h = CsSearchNewHandle();
    *handle = h;
    return h < 0 ? h : 0;
}

namespace {

// Releases one slot under the lock: a handed-out one as a close does (only
// marked while a call runs on it), a free one's kept context by the
// keep-or-free rule when everything is. Returns the context to free and the
// cross-check handle to close, outside the lock.
CS_CONTEXT* ReleaseSlotLocked(int slot, bool evenFree, int* cross) {
    Slot& s = g_slots[slot];
    if (!s.inUse) return evenFree ? ReleaseLocked(slot) : nullptr;
    if (s.closePending) return nullptr;
    if (s.pins > 0) {
        s.closePending = true;
        return nullptr;
    }
    *cross = TakeStreamState(s.ctx);
    return ReleaseLocked(slot);
}

void ReleaseSlot(int slot, bool evenFree) {
    int cross = 0;
    if (TableLock() != 0) return;
    CS_CONTEXT* victim = ReleaseSlotLocked(slot, evenFree, &cross);
    TableUnlock();
    FreeContext(victim);
    if (cross > 0) CsRCloseHandle(cross);
}

}  // namespace

void CsFreeHandle(int slot) {
    if (slot < 0 || slot >= CS_HANDLE_SLOTS) return;
    // Only a handed-out slot is released: a second close does nothing.
    ReleaseSlot(slot, false);
}

void CsRCloseHandle(int handle) {
    if (handle < CS_HANDLE_BASE || handle >= CS_HANDLE_BASE + CS_HANDLE_SLOTS) return;
    CsFreeHandle(handle - CS_HANDLE_BASE);
}

void CsRCloseAllHandles() {
    // In rising order, so each slot's keep-or-free rule sees the slot below
    // as it was just left.
    for (int i = 2; i < CS_HANDLE_SLOTS; i++) ReleaseSlot(i, true);
}

int CsTestValidHandle(int handle) {
    if (handle < CS_HANDLE_BASE || handle >= CS_HANDLE_BASE + CS_HANDLE_SLOTS) return 0;
    const Slot& s = g_slots[handle - CS_HANDLE_BASE];
    TableLock();
    int ok = s.inUse && s.ctx && !s.closePending ? 1 : 0;
    TableUnlock();
    return ok;
}

int CsOpenHandle(int handle) {
    if (handle < CS_HANDLE_BASE || handle >= CS_HANDLE_BASE + CS_HANDLE_SLOTS) return CS_E_INVALID_HANDLE;
    int slot = handle - CS_HANDLE_BASE;
    if (TableLock() != 0) return CS_E_LOCK;
    Slot& s = g_slots[slot];
    if (s.inUse) {
        TableUnlock();
        return 0;
    }
    s.inUse = 1;
    s.closePending = false;
    s.useCount++;
    g_sumUse++;
    bool haveCtx = s.ctx != nullptr;
    if (TableUnlock() != 0) return CS_E_UNLOCK;
    if (haveCtx) return 0;
    CS_CONTEXT* fresh = AllocContext();
    TableLock();
    if (fresh) {
        s.ctx = fresh;
    } else {
        s.inUse = 0;
    }
    TableUnlock();
    return fresh ? 1 : CS_E_NO_MEMORY;
}

int ResetCounter() {
    if (TableLock() != 0) return CS_E_LOCK;
    ResetCountersLocked();
    if (TableUnlock() != 0) return CS_E_UNLOCK;
    return 1;
}
