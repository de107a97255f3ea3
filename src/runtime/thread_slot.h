// Per-thread values behind thread keys, for data that must be freed when its
// thread ends.
//
// Not C++ thread_local objects with destructors: the C library holds a
// shared object in memory while any thread that made such an object lives, so
// one pool thread that ever called a native would keep the library mapped
// after its class loader is gone. A thread key's destructor frees a thread's
// value at its end instead, and ThreadSlotsDelete, run by the library's
// unload, deletes every key, so that no thread ending later calls into the
// unmapped code. Small fixed data needs none of this: a trivially
// destructible thread_local holds no reference.
//
// Slots are constant-initialised: one at namespace scope or a function's
// static needs no start-up, and stays usable while static destructors run.
// The thread library's keys (process/thr.h) are slots too, made on the heap,
// so the unload deletes them with the rest. The calls may come from any
// thread.
#pragma once

#include <atomic>
#include <new>

// A per-thread pointer and the function that frees a thread's value at its
// end (null: the values are not the slot's to free). Slots are never
// destroyed; the list of slots only grows.
struct ThreadSlot {
    void (*destroy)(void*);
    std::atomic<long> key{-1};  // the pthread key, -1 while there is none
    ThreadSlot* next = nullptr;
    bool listed = false;
    constexpr explicit ThreadSlot(void (*destroy_value)(void*)) : destroy(destroy_value) {}
};

// The calling thread's value; null when it has none.
void* ThreadSlotGet(ThreadSlot* slot);
// Sets the calling thread's value, making the key when the slot has none;
// the old value is not freed. 0, or the OS's error number: EAGAIN or ENOMEM
// when the key cannot be made, ENOMEM when the value cannot be stored.
int ThreadSlotSet(ThreadSlot* slot, void* value);
// Frees the calling thread's value now (null when it has none).
void ThreadSlotFree(ThreadSlot* slot);
// Makes the slot's key now when it has none: 0, or the OS's error number
// (EAGAIN, ENOMEM).
int ThreadSlotMakeKey(ThreadSlot* slot);
// Deletes the slot's key alone: no thread's value is freed, no destructor
// runs for it any more, and a later set makes a fresh key. 0 (also when the
// slot had no key), or the OS's error number.
int ThreadSlotDeleteKey(ThreadSlot* slot);

// The library's unload: frees the calling thread's values of every slot,
// then deletes every key, so that no destructor runs at a later thread end.
// The values of threads still alive stay allocated (a bounded leak: one set
// per live thread); a later use makes a fresh key and a fresh value. Not
// while other threads use the slots.
void ThreadSlotsDelete();

// A typed slot: each thread's T, value-initialised at the thread's first
// use, deleted at its end.
template <class T>
class ThreadRecord {
public:
    constexpr ThreadRecord() = default;
    // The calling thread's record, made at its first call; null when memory
    // or the key fails.
    T* Mine() {
        if (T* t = Peek(); t != nullptr) return t;
        T* t = new (std::nothrow) T();
        if (t != nullptr && ThreadSlotSet(&slot_, t) != 0) {
            delete t;
            t = nullptr;
        }
        return t;
    }
    // The calling thread's record when it has one; makes none.
    T* Peek() { return static_cast<T*>(ThreadSlotGet(&slot_)); }
    // Deletes the calling thread's record now; its next Mine makes a new one.
    void FreeMine() { ThreadSlotFree(&slot_); }

private:
    static void Destroy(void* value) { delete static_cast<T*>(value); }
    ThreadSlot slot_{&Destroy};
};
