// Helpers the NI benchmarks share: a whole read from a socket, and the count of
// a program's mallocs for the programs linked with --wrap=malloc (define
// VUN_BENCH_COUNT_MALLOC before including this header in exactly those).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#ifdef VUN_BENCH_COUNT_MALLOC
// Every malloc of the program passes here.
inline std::atomic<long> mallocCalls{0};
extern "C" void* __real_malloc(size_t n);
extern "C" void* __wrap_malloc(size_t n) {
    mallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(n);
}
#endif

namespace vunbench {

// Reads exactly n bytes; false when the peer closes or fails first.
inline bool readAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace vunbench
