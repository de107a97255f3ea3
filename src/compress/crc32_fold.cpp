// CRC-32 by carry-less multiplication: four 128-bit lanes folded 64 bytes at a
// time, then one lane, then a Barrett reduction to 32 bits. The register is
// the reflected CRC without pre- or post-inversion, as in CRC32Buf. Chosen at
// run time: the library runs on every x86-64 processor.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "compress/cs_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vun::cs {

#if defined(__x86_64__)
namespace {

// x^(4*128+32), x^(4*128-32) mod P for the 4-lane fold; x^(128+32),
// x^(128-32) for one lane; x^64 for the 64-to-32 step; mu and P for Barrett.
constexpr uint64_t kK1 = 0x154442bd4, kK2 = 0x1c6e41596;
constexpr uint64_t kK3 = 0x1751997d0, kK4 = 0x0ccaa009e;
constexpr uint64_t kK5 = 0x163cd6124;
constexpr uint64_t kPoly = 0x1db710641, kMu = 0x1f7011641;

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t FoldPclmul(uint32_t reg, const unsigned char* p,
                                                             size_t len) {
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = Load(p + 16);
    __m128i x3 = Load(p + 32);
    __m128i x4 = Load(p + 48);
    p += 64;
    len -= 64;
    __m128i k = _mm_set_epi64x(static_cast<long long>(kK2), static_cast<long long>(kK1));
    while (len >= 64) {
        x1 = _mm_xor_si128(Fold(x1, k), Load(p));
        x2 = _mm_xor_si128(Fold(x2, k), Load(p + 16));
        x3 = _mm_xor_si128(Fold(x3, k), Load(p + 32));
        x4 = _mm_xor_si128(Fold(x4, k), Load(p + 48));
        p += 64;
        len -= 64;
    }
    k = _mm_set_epi64x(static_cast<long long>(kK4), static_cast<long long>(kK3));
    x1 = _mm_xor_si128(Fold(x1, k), x2);
    x1 = _mm_xor_si128(Fold(x1, k), x3);
    x1 = _mm_xor_si128(Fold(x1, k), x4);
    while (len >= 16) {
        x1 = _mm_xor_si128(Fold(x1, k), Load(p));
        p += 16;
        len -= 16;
    }
    // 128 to 64 bits, appending 32 zero bits.
    __m128i t = _mm_clmulepi64_si128(k, x1, 0x01);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 to 32 bits.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    t = _mm_srli_si128(x1, 4);
    x1 =
        _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), _mm_cvtsi64_si128(static_cast<long long>(kK5)), 0x00);
    x1 = _mm_xor_si128(x1, t);
    // Barrett reduction.
    const __m128i pm = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kPoly));
    t = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), pm, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), pm, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

std::atomic<int> g_forcePortable{0};

bool HaveClmul() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

}  // namespace

size_t Crc32FoldPrefix(uint32_t* reg, const unsigned char* p, size_t len) {
    if (len < 64 || g_forcePortable.load(std::memory_order_relaxed) != 0 || !HaveClmul()) return 0;
    const size_t n = len & ~size_t{15};
    *reg = FoldPclmul(*reg, p, n);
    return n;
}

void TestForcePortableCrc(bool on) { g_forcePortable.store(on ? 1 : 0, std::memory_order_relaxed); }

#else

size_t Crc32FoldPrefix(uint32_t*, const unsigned char*, size_t) { return 0; }
void TestForcePortableCrc(bool) {}

#endif

}  // namespace vun::cs
