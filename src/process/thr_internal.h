// Process state of the thread library shared by its locking and thread halves.
#pragma once

#include <atomic>

#include "process/thr.h"

namespace vun::thr {

// Read on every lock call without a lock, so atomics.
extern std::atomic<int> thr_init_done;
extern std::atomic<int> thr_threaded;

// Guards critical-section set-up and deletion and the counters; valid from process start.
extern pthread_mutex_t cs_mutex;

// Copies the tag to the heap (null stays null); frees it again.
VUN_UTF16* TagCopy(const VUN_UTF16* tag);
void TagFree(VUN_UTF16** tag);

// Writes "<fn>: PANIC: #unlock > #lock, tag: \"<tag>\"\n" to stderr and aborts.
[[noreturn]] void Panic(const char* fn, const VUN_UTF16* tag);

}  // namespace vun::thr

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline bool ThrInitDone() { return vun::thr::thr_init_done.load(std::memory_order_acquire) != 0; }
inline bool ThrThreaded() { return vun::thr::thr_threaded.load(std::memory_order_acquire) != 0; }
}  // namespace
