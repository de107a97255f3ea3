// Per-thread values behind thread keys, and the deletion of all keys at the
// library's unload.
#include "runtime/thread_slot.h"

#include <pthread.h>

#include <mutex>

namespace {

// Guards key creation and deletion and the list's links; reads of a key take
// no lock.
std::mutex g_slots_mutex;
std::atomic<ThreadSlot*> g_slots{nullptr};

pthread_key_t Key(long key) { return static_cast<pthread_key_t>(key); }

}  // namespace

void* ThreadSlotGet(ThreadSlot* slot) {
    const long key = slot->key.load(std::memory_order_acquire);
    return key == -1 ? nullptr : pthread_getspecific(Key(key));
}

int ThreadSlotMakeKey(ThreadSlot* slot) {
    if (slot->key.load(std::memory_order_acquire) != -1) return 0;
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (slot->key.load(std::memory_order_relaxed) != -1) return 0;
    pthread_key_t made;
    if (int e = pthread_key_create(&made, slot->destroy); e != 0) return e;
    slot->key.store(static_cast<long>(made), std::memory_order_release);
    if (!slot->listed) {
        slot->listed = true;
        slot->next = g_slots.load(std::memory_order_relaxed);
        g_slots.store(slot, std::memory_order_release);
    }
    return 0;
}

int ThreadSlotDeleteKey(ThreadSlot* slot) {
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    const long key = slot->key.exchange(-1, std::memory_order_acq_rel);
    return key == -1 ? 0 : pthread_key_delete(Key(key));
}

int ThreadSlotSet(ThreadSlot* slot, void* value) {
    if (int e = ThreadSlotMakeKey(slot); e != 0) return e;
    return pthread_setspecific(Key(slot->key.load(std::memory_order_acquire)), value);
}

void ThreadSlotFree(ThreadSlot* slot) {
    void* value = ThreadSlotGet(slot);
    if (value == nullptr) return;
    pthread_setspecific(Key(slot->key.load(std::memory_order_acquire)), nullptr);
    if (slot->destroy != nullptr) slot->destroy(value);
}

void ThreadSlotsDelete() {
    // A destructor may use another slot again (a record given back that
    // reaches code keeping a record of its own): as the C library does at a
    // thread's end, a few rounds until nothing is left.
    for (int round = 0; round < 4; ++round) {
        bool freed = false;
        for (ThreadSlot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
            if (ThreadSlotGet(s) == nullptr) continue;
            ThreadSlotFree(s);
            freed = true;
        }
        if (!freed) break;
    }
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (ThreadSlot* s = g_slots.load(std::memory_order_relaxed); s != nullptr; s = s->next) {
        const long key = s->key.exchange(-1, std::memory_order_acq_rel);
        if (key != -1) pthread_key_delete(Key(key));
    }
}
