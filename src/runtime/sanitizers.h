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
