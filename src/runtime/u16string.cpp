// UTF-16 string and memory functions.
//
// The length scans read one aligned 64-bit word at a time. A word never
// crosses a page, so reading the rest of the word that holds the terminator is
// harmless; AddressSanitizer would still flag it at the end of an allocation,
// which is why the scanning functions opt out of its checks.
#include "runtime/u16string.h"
#include "runtime/sanitizers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(VUN_ADDRESS_SANITIZER)
// Measures, compares, searches, copies and tokenises zero-terminated UTF-16 text, with bounded and
// reentrant variants for bytes. The shared work sits in templates in the unnamed namespace, and
// many public functions are thin calls that fix the unit type. Bounded appends and longer bounded
// copies first measure with boundedLength, whose result is capped at the limit given, and then
// move the whole run at once. The unbounded functions leave the destination's size to the caller.
// The one piece of state kept between calls is the per-thread position that strtokU16 stores.
#define VUN_WORD_SCAN __attribute__((no_sanitize_address))
#else
#define VUN_WORD_SCAN
#endif

// The lowest and the highest bit of each 16-bit lane: subtracting the ones makes a zero lane
// borrow, which sets its highest bit for the second mask to pick out.
constexpr uint64_t kUnitOnes = 0x0001000100010001ULL;
constexpr uint64_t kUnitHighs = 0x8000800080008000ULL;
constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Goes through memcpy so that reading eight bytes by way of a narrower pointer breaks no aliasing
// rule.
template <class C>
VUN_WORD_SCAN inline uint64_t loadWord(const C* p) {
    uint64_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
}

// Index of the first zero lane of w, or kLanes when there is none. The
// borrow of the subtraction can only flag lanes above a real zero, so the
// lowest flagged lane is exact.
template <class C>
inline unsigned firstZeroLane(uint64_t w) {
    uint64_t m;
    if constexpr (sizeof(C) == 2)
        m = (w - kUnitOnes) & ~w & kUnitHighs;
    else
        m = (w - kByteOnes) & ~w & kByteHighs;
    // Only the top bit of a lane can be set in m, so the count of trailing zeros divided by the
    // lane width is the index: for 16-bit units a zero in lane 2 sets bit 47, and 47 / 16 is 2.
    // Lane 0 is the lowest address only in little-endian order, which the result relies on.
    return m ? static_cast<unsigned>(__builtin_ctzll(m)) / (8 * sizeof(C)) : 8 / sizeof(C);
}

// The aligned word holding p, with the lanes before p made non-zero. Reading
// them is harmless: they lie in the same aligned word as p.
template <class C>
VUN_WORD_SCAN inline uint64_t firstWord(const C* p, unsigned* skip) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    unsigned offset = static_cast<unsigned>(a & 7);
    *skip = offset / sizeof(C);
    uint64_t w = loadWord(reinterpret_cast<const C*>(a - offset));
    // With 16-bit units and an offset of 4, skip is 2 and the low 32 bits are set, so a zero unit
    // in front of p cannot be taken for the terminator.
    return offset ? w | ((uint64_t{1} << (8 * offset)) - 1) : w;
}

// Length of s, but at most n; reads nothing for n = 0.
template <class C>
VUN_WORD_SCAN size_t boundedLength(const C* s, size_t n) {
    constexpr size_t kLanes = 8 / sizeof(C);
    if (n == 0) return 0;
    if (reinterpret_cast<uintptr_t>(s) % sizeof(C)) {  // misaligned units: no word scan
        size_t i = 0;
        while (i < n && s[i]) ++i;
        return i;
    }
    unsigned skip;
    uint64_t w = firstWord(s, &skip);
    size_t lane = firstZeroLane<C>(w);
    size_t done = kLanes - skip;  // units of s covered by the first word
    if (lane < kLanes) {
        // Lanes count from the aligned word but the length counts from s: with skip 2, a zero in
        // lane 3 means a length of 1. The terminator may lie beyond n, hence the cap.
        size_t len = lane - skip;
        return len < n ? len : n;
    }
    // From here p is word aligned, so each load stays within one aligned word.
    const C* p = s + done;
    while (done < n) {
        lane = firstZeroLane<C>(loadWord(p));
        if (lane < kLanes) {
            size_t len = done + lane;
            return len < n ? len : n;
        }
        p += kLanes;
        done += kLanes;
    }
    return n;
}

// The same scan without a limit, so s must be terminated. Misaligned units take the unit-by-unit
// loop of boundedLength.
template <class C>
VUN_WORD_SCAN size_t unboundedLength(const C* s) {
    constexpr size_t kLanes = 8 / sizeof(C);
    if (reinterpret_cast<uintptr_t>(s) % sizeof(C)) return boundedLength(s, SIZE_MAX);
    unsigned skip;
    size_t lane = firstZeroLane<C>(firstWord(s, &skip));
    if (lane < kLanes) return lane - skip;
    const C* p = s + (kLanes - skip);
    while ((lane = firstZeroLane<C>(loadWord(p))) == kLanes) p += kLanes;
    return static_cast<size_t>(p - s) + lane;
}

// Takes n in units and multiplies to bytes. The ranges must not overlap, since this is memcpy.
template <class C>
void copyUnitsU16string(C* dst, const C* src, size_t n) {
    std::memcpy(dst, src, n * sizeof(C));
}

// Copies src with its terminator if both fit in size units; otherwise dst becomes the empty string
// and the result is ERANGE. A size of 0 writes nothing and returns 0.
template <class C>
int boundedCopy(C* dst, size_t size, const C* src) {
    // Short texts are the common case: copy them unit by unit.
    size_t head = size < 8 ? size : 8;
    for (size_t i = 0; i < head; ++i)
        if ((dst[i] = src[i]) == 0) return 0;
    // For sizes up to 8 the loop has already filled the destination without meeting a terminator,
    // so the text does not fit.
    if (head == size) {
        if (size) dst[0] = 0;
        return size ? ERANGE : 0;
    }
    // len counts from the start of src and equals size when no terminator lies within size units.
    // With size 12 and a text of 10 units, len is 8 + 2 and 10 + 1 - 8 = 3 more units are copied,
    // terminator included.
    size_t len = head + boundedLength(src + head, size - head);
    if (len < size) {
        copyUnitsU16string(dst + head, src + head, len + 1 - head);
        return 0;
    }
    copyUnitsU16string(dst + head, src + head, size - head);
    dst[0] = 0;
    return ERANGE;
}

// Copies at most n units and always terminates when size is not 0. A text that is too long is cut
// and still returns 0, unlike in boundedCopy.
template <class C>
int boundedCopyN(C* dst, size_t size, const C* src, size_t n) {
    // m is the number of units dst may receive, terminator included. Adding 1 only when n is below
    // size keeps n = SIZE_MAX from wrapping. With size 10, n 3 and "abcdef", m is 4, four units
    // are copied and the last is overwritten with 0, leaving "abc".
    size_t m = n < size ? n + 1 : size;
    if (m == 0) return 0;
    size_t len = boundedLength(src, m);
    if (len < m) {
        copyUnitsU16string(dst, src, len + 1);
    } else {
        copyUnitsU16string(dst, src, m);
        dst[m - 1] = 0;
    }
    return 0;
}

// Appends src with its terminator. If dst holds no terminator within size units there is no room,
// and it returns ERANGE with dst unchanged.
template <class C>
int boundedAppend(C* dst, size_t size, const C* src) {
    size_t used = boundedLength(dst, size);
    size_t room = size - used;
    if (room == 0) return ERANGE;
    size_t len = boundedLength(src, room);
    if (len < room) {
        copyUnitsU16string(dst + used, src, len + 1);
        return 0;
    }
    // The source ran into the end of the array; what was written stays.
    copyUnitsU16string(dst + used, src, room);
    dst[0] = 0;
    return ERANGE;
}

// Appends at most n units and then a terminator. Unlike boundedAppend, it detects a source that
// does not fit before copying, so on that failure only dst[0] changes.
template <class C>
int boundedAppendN(C* dst, size_t size, const C* src, size_t n) {
    size_t used = boundedLength(dst, size);
    size_t room = size - used;
    if (room == 0) return ERANGE;
    if (n >= room && boundedLength(src, room) == room) {
        dst[0] = 0;
        return ERANGE;
    }
    // k is below room in both cases: either n is, or the test above found a terminator within
    // room. That leaves a place for the terminator at used + k.
    size_t k = boundedLength(src, n < room ? n : room);
    copyUnitsU16string(dst + used, src, k);
    dst[used + k] = 0;
    return 0;
}

// size and n count units of unit bytes. When n exceeds size nothing is copied and the whole
// destination is zeroed, so no old content remains.
int boundedMemCopy(void* dst, size_t size, const void* src, size_t n, size_t unit, bool overlap) {
    if (n > size) {
        std::memset(dst, 0, size * unit);
        return ERANGE;
    }
    if (overlap)
        std::memmove(dst, src, n * unit);
    else
        std::memcpy(dst, src, n * unit);
    return 0;
}

inline VUN_UTF16 lowUnit(int c) { return static_cast<VUN_UTF16>(c & 0xFFFF); }

// The terminator of set ends the search before it is compared, so a zero unit is never a member.
bool inSet(VUN_UTF16 u, const VUN_UTF16* set) {
    for (; *set; ++set)
        if (*set == u) return true;
    return false;
}

// The reentrant tokeniser over units or bytes: the position lives with the
// caller, and a call with neither a string nor a position fails with EINVAL.
template <class C, class Span, class Break>
C* reentrantToken(C* s, const C* delim, C** saved, Span span, Break firstOf) {
    if (s == nullptr) s = *saved;
    if (s == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    s += span(s, delim);
    if (*s == 0) {
        *saved = nullptr;
        return nullptr;
    }
    // The token is cut out of the caller's string by writing 0 over the delimiter that ends it.
    // When no delimiter follows, the position becomes null, and the next call without a string
    // fails with EINVAL.
    C* token = s;
    s = firstOf(token, delim);
    if (s) {
        *s = 0;
        *saved = s + 1;
    } else {
        *saved = nullptr;
    }
    return token;
}

// strtokU16's saved position: one per thread, since Java threads tokenise at once.
thread_local VUN_UTF16* olds = nullptr;

}  // namespace

size_t strlenU16(const VUN_UTF16* s) { return unboundedLength(s); }
size_t strnlenU16(const VUN_UTF16* s, size_t n) { return boundedLength(s, n); }
size_t strnlenRFB(const char* s, size_t n) { return boundedLength(s, n); }

// Orders by unit value, so surrogate pairs sort below the units from 0xE000 up, which differs from
// code point order.
int strcmpU16(const VUN_UTF16* a, const VUN_UTF16* b) {
    while (*a && *a == *b) ++a, ++b;
    return int(*a) - int(*b);
}

// Stops at a terminator common to both strings, so a shorter string is not read past its end even
// when n is larger.
int strncmpU16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) {
    for (; n; --n, ++a, ++b) {
        if (*a != *b) return int(*a) - int(*b);
        if (*a == 0) break;
    }
    return 0;
}

// Zero units are compared like others and do not end the comparison.
int memcmpU16(const VUN_UTF16* a, const VUN_UTF16* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return int(a[i]) - int(b[i]);
    return 0;
}

VUN_UTF16* strchrU16(const VUN_UTF16* s, int c) {
    const VUN_UTF16 u = lowUnit(c);
    for (;; ++s) {
        // Tested before the end check, so searching for 0 returns the terminator's address rather
        // than null.
        if (*s == u) return const_cast<VUN_UTF16*>(s);
        if (*s == 0) return nullptr;
    }
}

VUN_UTF16* strrchrU16(const VUN_UTF16* s, int c) {
    const VUN_UTF16 u = lowUnit(c);
    const VUN_UTF16* last = nullptr;
    for (;; ++s) {
        if (*s == u) last = s;
        if (*s == 0) return const_cast<VUN_UTF16*>(last);
    }
}

VUN_UTF16* memchrU16(const VUN_UTF16* s, int c, size_t n) {
    const VUN_UTF16 u = lowUnit(c);
    for (size_t i = 0; i < n; ++i)
        if (s[i] == u) return const_cast<VUN_UTF16*>(s + i);
    return nullptr;
}

// Jumps between occurrences of the needle's first unit and compares the full needle there. An
// empty needle matches at s.
VUN_UTF16* strstrU16(const VUN_UTF16* s, const VUN_UTF16* needle) {
    if (*needle == 0) return const_cast<VUN_UTF16*>(s);
    const size_t m = strlenU16(needle);
    for (; (s = strchrU16(s, *needle)) != nullptr; ++s)
        if (strncmpU16(s, needle, m) == 0) return const_cast<VUN_UTF16*>(s);
    return nullptr;
}

VUN_UTF16* strpbrkU16(const VUN_UTF16* s, const VUN_UTF16* set) {
    for (; *s; ++s)
        if (inSet(*s, set)) return const_cast<VUN_UTF16*>(s);
    return nullptr;
}

size_t strspnU16(const VUN_UTF16* s, const VUN_UTF16* set) {
    size_t n = 0;
    while (s[n] && inSet(s[n], set)) ++n;
    return n;
}

size_t strcspnU16(const VUN_UTF16* s, const VUN_UTF16* set) {
    size_t n = 0;
    while (s[n] && !inSet(s[n], set)) ++n;
    return n;
}

VUN_UTF16* strcpyU16(VUN_UTF16* dst, const VUN_UTF16* src) {
    copyUnitsU16string(dst, src, strlenU16(src) + 1);
    return dst;
}

VUN_UTF16* strcatU16(VUN_UTF16* dst, const VUN_UTF16* src) {
    strcpyU16(dst + strlenU16(dst), src);
    return dst;
}

// Fills the rest of dst with zeros up to n units, but writes no terminator when src has n units or
// more.
VUN_UTF16* strncpyU16(VUN_UTF16* dst, const VUN_UTF16* src, size_t n) {
    size_t len = strnlenU16(src, n);
    copyUnitsU16string(dst, src, len);
    for (size_t i = len; i < n; ++i) dst[i] = 0;
    return dst;
}

// Always terminates, so dst needs room for its old text, up to n more units and one extra.
VUN_UTF16* strncatU16(VUN_UTF16* dst, const VUN_UTF16* src, size_t n) {
    VUN_UTF16* end = dst + strlenU16(dst);
    size_t len = strnlenU16(src, n);
    copyUnitsU16string(end, src, len);
    end[len] = 0;
    return dst;
}

// The copy comes from malloc and belongs to the caller; null means the allocation failed.
VUN_UTF16* strdupU16(const VUN_UTF16* s) {
    size_t units = strlenU16(s) + 1;
    auto* copy = static_cast<VUN_UTF16*>(std::malloc(units * sizeof(VUN_UTF16)));
    if (copy) copyUnitsU16string(copy, s, units);
    return copy;
}

VUN_UTF16* memsetU16(VUN_UTF16* p, int c, size_t n) {
    const VUN_UTF16 u = lowUnit(c);
    for (size_t i = 0; i < n; ++i) p[i] = u;
    return p;
}

VUN_UTF16* mallocU(size_t n) {
    // Without this test the byte count could wrap: with a 64-bit size_t, 2^63 units of two bytes
    // would come out as 0 bytes.
    if (n > SIZE_MAX / sizeof(VUN_UTF16)) return nullptr;
    return static_cast<VUN_UTF16*>(std::malloc(n * sizeof(VUN_UTF16)));
}

// On a null result for a too large n, the block at p is untouched and still belongs to the caller.
VUN_UTF16* reallocU(VUN_UTF16* p, size_t n) {
    if (n > SIZE_MAX / sizeof(VUN_UTF16)) return nullptr;
    return static_cast<VUN_UTF16*>(std::realloc(p, n * sizeof(VUN_UTF16)));
}

// The test covers only the step from units to bytes; calloc itself checks the product with count.
VUN_UTF16* callocU(size_t count, size_t n) {
    if (n > SIZE_MAX / sizeof(VUN_UTF16)) return nullptr;
    return static_cast<VUN_UTF16*>(std::calloc(count, n * sizeof(VUN_UTF16)));
}

VUN_UTF16* memcpyU(VUN_UTF16* dst, const VUN_UTF16* src, size_t n) {
    std::memcpy(dst, src, n * sizeof(VUN_UTF16));
    return dst;
}

VUN_UTF16* memmoveU(VUN_UTF16* dst, const VUN_UTF16* src, size_t n) {
    std::memmove(dst, src, n * sizeof(VUN_UTF16));
    return dst;
}

int strcpy_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src) { return boundedCopy(dst, size, src); }
int strncpy_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n) {
    return boundedCopyN(dst, size, src, n);
}
int strcat_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src) { return boundedAppend(dst, size, src); }
int strncat_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n) {
    return boundedAppendN(dst, size, src, n);
}
int memcpy_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n) {
    return boundedMemCopy(dst, size, src, n, sizeof(VUN_UTF16), false);
}
int memmove_sU16(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, size_t n) {
    return boundedMemCopy(dst, size, src, n, sizeof(VUN_UTF16), true);
}

int strcpy_sRFB(char* dst, size_t size, const char* src) { return boundedCopy(dst, size, src); }
int strncpy_sRFB(char* dst, size_t size, const char* src, size_t n) {
    return boundedCopyN(dst, size, src, n);
}
int strcat_sRFB(char* dst, size_t size, const char* src) { return boundedAppend(dst, size, src); }
int strncat_sRFB(char* dst, size_t size, const char* src, size_t n) {
    return boundedAppendN(dst, size, src, n);
}
int memcpy_sRFB(void* dst, size_t size, const void* src, size_t n) {
    return boundedMemCopy(dst, size, src, n, 1, false);
}
int memmove_sRFB(void* dst, size_t size, const void* src, size_t n) {
    return boundedMemCopy(dst, size, src, n, 1, true);
}

VUN_UTF16* strtokU16(VUN_UTF16* s, const VUN_UTF16* delim) {
    if (s == nullptr) s = olds;
    if (s == nullptr) return nullptr;
    s += strspnU16(s, delim);
    // A further call without a string starts from that same position.
    if (*s == 0) return nullptr;  // the saved position keeps its value
    VUN_UTF16* token = s;
    s += strcspnU16(s, delim);
    if (*s) {
        *s = 0;
        olds = s + 1;
    } else {
        // The position rests on the terminator, so the next call without a string finds nothing
        // and returns null, without touching errno as strtok_rU16 does.
        olds = s;
    }
    return token;
}

// strpbrkU16 returns null when no delimiter is left, which is how reentrantToken recognises the
// last token.
VUN_UTF16* strtok_rU16(VUN_UTF16* s, const VUN_UTF16* delim, VUN_UTF16** saved) {
    return reentrantToken(s, delim, saved, strspnU16, strpbrkU16);
}

char* strtok_rRFB(char* s, const char* delim, char** saved) {
    return reentrantToken(
        s, delim, saved, [](const char* t, const char* d) { return std::strspn(t, d); },
        [](char* t, const char* d) { return std::strpbrk(t, d); });
}
