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

int ThreadSlotSet(ThreadSlot* slot, void* value) {
    long key = slot->key.load(std::memory_order_acquire);
    if (key == -1) {
        std::lock_guard<std::mutex> lock(g_slots_mutex);
        key = slot->key.load(std::memory_order_relaxed);
        if (key == -1) {
            pthread_key_t made;
            if (pthread_key_create(&made, slot->destroy) != 0) return -1;
            key = static_cast<long>(made);
            slot->key.store(key, std::memory_order_release);
            if (!slot->listed) {
                slot->listed = true;
                slot->next = g_slots.load(std::memory_order_relaxed);
                g_slots.store(slot, std::memory_order_release);
            }
        }
    }
    return pthread_setspecific(Key(key), value) == 0 ? 0 : -1;
}

void ThreadSlotFree(ThreadSlot* slot) {
    void* value = ThreadSlotGet(slot);
    if (value == nullptr) return;
    pthread_setspecific(Key(slot->key.load(std::memory_order_acquire)), nullptr);
    slot->destroy(value);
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
