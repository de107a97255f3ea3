// Which sanitizer instruments this translation unit, the same under gcc
// (which defines __SANITIZE_*__) and clang (which answers __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VUN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUN_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VUN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VUN_THREAD_SANITIZER 1
#endif
#endif

#include <cstddef>
#if defined(VUN_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

// Bytes of a buffer that hold nothing yet (the space past a received
// message): under the address sanitizer a read of them is reported, as a
// read past a buffer of the message's own size would be. Nothing otherwise.
inline void SanPoison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#if defined(VUN_ADDRESS_SANITIZER)
    ASAN_POISON_MEMORY_REGION(p, n);
#endif
}

// The buffer is written anew: every byte may be used again.
inline void SanUnpoison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) {
#if defined(VUN_ADDRESS_SANITIZER)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}
