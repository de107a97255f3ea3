// Conversion wrappers and the per-thread result ring.
#include "runtime/utfwrap.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/thread_slot.h"
#include "runtime/u16string.h"
#include "runtime/utfconv.h"

namespace {

// Fits a set of cursor-based UTF converters to several calling styles. The converters advance a
// source and a destination pointer and return a code; the public functions reorder arguments or
// pass through the helpers in the unnamed namespace, which turn sizes into end pointers and
// cursors back into lengths. String forms hold back one unit for the terminator before they reach
// the counted core, and the overlap forms run a string form into a ring buffer and copy the result
// out. The per-thread ring is the only state kept between calls; the rest works on the caller's
// memory.
constexpr int kRingSlots = 40;

// One ring per thread: buffers handed to one thread are never reused or freed
// by another, and they go when the thread ends.
struct UtfwrapRing {
    // cap is in bytes and only grows, since a slot is replaced only for a larger request. buf is
    // null exactly while cap is 0.
    struct Slot {
        void* buf = nullptr;
        int cap = 0;
    } slots[kRingSlots];
    // Slot the next request takes, in the range 0 to 39.
    int next = 0;
    ~UtfwrapRing() {
        for (auto& s : slots) std::free(s.buf);
    }
};

ThreadRecord<UtfwrapRing> g_ring;

// An object rather than a plain number because the converters take it by address; a null pointer
// there selects the reporting of invalid input.
constexpr int kReplacement = 0xFFFD;

using UtfwrapU8 = unsigned char;

// Works on local cursors, so the distance d has moved is the output length. dstSize must not be
// negative, or the end pointer would lie before dst; callers clamp or check it first.
int toUtf8(char* dst, int dstSize, int* outLen, const VUN_UTF16* src, size_t srcLen) {
    const VUN_UTF16* s = src;
    UtfwrapU8* d = reinterpret_cast<UtfwrapU8*>(dst);
    int rc = Utf16nToUtf8n(&s, src + srcLen, &d, reinterpret_cast<UtfwrapU8*>(dst) + dstSize);
    // Stored whatever rc is: the string forms need the length after an error too, to place the
    // terminator.
    if (outLen) *outLen = static_cast<int>(d - reinterpret_cast<UtfwrapU8*>(dst));
    return rc;
}

int toUcs(VUN_UTF16* dst, int dstSize, int* outLen, const char* src, size_t srcLen) {
    const UtfwrapU8* s = reinterpret_cast<const UtfwrapU8*>(src);
    VUN_UTF16* d = dst;
    int rc = Utf8nToUtf16nSubst(&s, s + srcLen, &d, dst + dstSize, &kReplacement, nullptr);
    // The difference of two unit pointers, so this counts UTF-16 units and not bytes.
    if (outLen) *outLen = static_cast<int>(d - dst);
    return rc;
}

// Writes nothing for a size below 1: there is no room for the terminator.
int stringToUtf8(char* dst, int dstSize, int* outLen, const VUN_UTF16* src) {
    if (dstSize < 1) {
        if (outLen) *outLen = 0;
        return 32;
    }
    int len = 0;
    // One byte is held back, so len is at most dstSize - 1 and the terminator below fits. With
    // dstSize 4 and "abcd" the converter gets 3 bytes, len becomes 3 and dst[3] takes the zero.
    int rc = toUtf8(dst, dstSize - 1, &len, src, strlenU16(src));
    dst[len] = '\0';
    if (outLen) *outLen = len;
    return rc;
}

int stringToUcs(VUN_UTF16* dst, int dstSize, int* outLen, const char* src) {
    if (dstSize < 1) {
        if (outLen) *outLen = 0;
        return 32;
    }
    int len = 0;
    // The source length is in bytes while dstSize counts units; the two are never compared here,
    // the converter stops at whichever end comes first.
    int rc = toUcs(dst, dstSize - 1, &len, src, std::strlen(src));
    dst[len] = 0;
    if (outLen) *outLen = len;
    return rc;
}

template <class C>
int ringFailed(C* dst, int dstSize, int* outLen) {
    // Also reached with dstSize below 1, where even the terminator has no room.
    if (dstSize >= 1) dst[0] = 0;
    if (outLen) *outLen = 0;
    return 32;
}

int overlapToUtf8(char* dst, int dstSize, int* outLen, const VUN_UTF16* src) {
    // A size below 1 must not reach the ring: it would use up a turn and could return an old
    // buffer. Each call that does reach it counts as one of the thread's ring requests, so it
    // brings the reuse of earlier buffers closer.
    char* tmp = dstSize >= 1 ? static_cast<char*>(rscpuc_next_buff(dstSize)) : nullptr;
    if (!tmp) return ringFailed(dst, dstSize, outLen);
    int len = 0;
    int rc = stringToUtf8(tmp, dstSize, &len, src);
    // src may be overwritten from here on, as the conversion has finished reading it. len + 1
    // never exceeds dstSize.
    std::memcpy(dst, tmp, static_cast<size_t>(len) + 1);
    if (outLen) *outLen = len;
    return rc;
}

int overlapToUcs(VUN_UTF16* dst, int dstSize, int* outLen, const char* src) {
    // The ring counts bytes, so the units are doubled. The bound keeps that product within int:
    // 1073741823 units give 2147483646 bytes, one unit more would overflow.
    VUN_UTF16* tmp = dstSize >= 1 && dstSize <= INT_MAX / 2
                         ? static_cast<VUN_UTF16*>(rscpuc_next_buff(dstSize * 2))
                         : nullptr;
    if (!tmp) return ringFailed(dst, dstSize, outLen);
    int len = 0;
    int rc = stringToUcs(tmp, dstSize, &len, src);
    // The terminator travels with the text.
    std::memcpy(dst, tmp, (static_cast<size_t>(len) + 1) * sizeof(VUN_UTF16));
    if (outLen) *outLen = len;
    return rc;
}

int countedToUtf8(char* dst, int dstSize, int* outLen, const VUN_UTF16* src, int srcLen) {
    // Negative sizes count as 0. Unclamped, a srcLen of -1 would become a huge size_t.
    return toUtf8(dst, dstSize > 0 ? dstSize : 0, outLen, src, srcLen > 0 ? static_cast<size_t>(srcLen) : 0);
}

int countedToUcs(VUN_UTF16* dst, int dstSize, int* outLen, const char* src, int srcLen) {
    return toUcs(dst, dstSize > 0 ? dstSize : 0, outLen, src, srcLen > 0 ? static_cast<size_t>(srcLen) : 0);
}

// Neither cursor may be past its end, or the difference turns into a huge size_t. With 5 units and
// room for 3, both cursors move by 3, *src points at the 2 left over and the result is 32. Units
// are not inspected, so a surrogate pair can be split at the end of the room.
int copyUnitsUtfwrap(VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    size_t room = static_cast<size_t>(dstEnd - *dst);
    size_t len = static_cast<size_t>(srcEnd - *src);
    size_t n = len < room ? len : room;
    std::memmove(*dst, *src, n * sizeof(VUN_UTF16));
    *dst += n;
    *src += n;
    return len > room ? 32 : 0;
}

template <class C>
void fillBlanksUtfwrap(C** dst, C* dstEnd) {
    for (C* p = *dst; p < dstEnd; ++p) *p = static_cast<C>(0x20);
    *dst = dstEnd;
}

// Doubles as a byte-order test: a native '4' is 0x0034, a swapped one 0x3400, which is out of
// range.
bool isDigitUtfwrap(VUN_UTF16 u) { return u >= u'0' && u <= u'9'; }

}  // namespace

void* rscpuc_next_buff(int size) {
    UtfwrapRing* ring = g_ring.Mine();
    if (ring == nullptr) return nullptr;
    UtfwrapRing& r = *ring;
    UtfwrapRing::Slot& slot = r.slots[r.next];
    // Moved on before the allocation, so a failed request uses up its turn too.
    r.next = (r.next + 1) % kRingSlots;
    // Reused buffers are not cleared. A slot of 100 bytes serves a request for 80 as it is and
    // keeps cap 100; a request for 200 replaces it.
    if (size <= slot.cap) return slot.buf;
    void* fresh = std::malloc(static_cast<size_t>(size));
    if (!fresh) return nullptr;
    // The old buffer goes only once the new one exists, so a failure leaves the slot intact. Its
    // contents are not carried over.
    std::free(slot.buf);
    slot.buf = fresh;
    slot.cap = size;
    return fresh;
}

void rscpsc2_c__no_more_malloc__abort() { std::abort(); }

// The Fast and plain forms share one body, so a change in stringToUtf8 reaches both, and the
// overlap forms as well.
int UcsToUtf8sFast(char* dst, int dstSize, int* outLen, const VUN_UTF16* src) {
    return stringToUtf8(dst, dstSize, outLen, src);
}
int UcsToUtf8s(char* dst, int dstSize, int* outLen, const VUN_UTF16* src) {
    return stringToUtf8(dst, dstSize, outLen, src);
}
int Utf8sToUcsFast(VUN_UTF16* dst, int dstSize, int* outLen, const char* src) {
    return stringToUcs(dst, dstSize, outLen, src);
}
int Utf8sToUcs(VUN_UTF16* dst, int dstSize, int* outLen, const char* src) {
    return stringToUcs(dst, dstSize, outLen, src);
}
int UcsToUtf8sFastOverlap(char* dst, int dstSize, int* outLen, const VUN_UTF16* src) {
    return overlapToUtf8(dst, dstSize, outLen, src);
}
int UcsToUtf8sOverlap(char* dst, int dstSize, int* outLen, const VUN_UTF16* src) {
    return overlapToUtf8(dst, dstSize, outLen, src);
}
int Utf8sToUcsFastOverlap(VUN_UTF16* dst, int dstSize, int* outLen, const char* src) {
    return overlapToUcs(dst, dstSize, outLen, src);
}
int Utf8sToUcsOverlap(VUN_UTF16* dst, int dstSize, int* outLen, const char* src) {
    return overlapToUcs(dst, dstSize, outLen, src);
}
int UcnToUtf8nFastOverlap_2(char* dst, int dstSize, int* outLen, const VUN_UTF16* src, int srcLen) {
    return countedToUtf8(dst, dstSize, outLen, src, srcLen);
}
int UcnToUtf8nOverlap_2(char* dst, int dstSize, int* outLen, const VUN_UTF16* src, int srcLen) {
    return countedToUtf8(dst, dstSize, outLen, src, srcLen);
}
int Utf8nToUcnFastOverlap_2(VUN_UTF16* dst, int dstSize, int* outLen, const char* src, int srcLen) {
    return countedToUcs(dst, dstSize, outLen, src, srcLen);
}
int Utf8nToUcnOverlap_2(VUN_UTF16* dst, int dstSize, int* outLen, const char* src, int srcLen) {
    return countedToUcs(dst, dstSize, outLen, src, srcLen);
}

// Destination first here, source first in the converter: the pairs change places in these calls.
int Utf8nToUcnCPFast(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src,
                     const UtfwrapU8* srcEnd) {
    return Utf8nToUtf16nSubst(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
int Utf8nToUcnCP(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src, const UtfwrapU8* srcEnd) {
    return Utf8nToUtf16nSubst(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
int Utf8nToUcnCP_4(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src,
                   const UtfwrapU8* srcEnd) {
    return Utf8nToUtf16nSubst(src, srcEnd, dst, dstEnd, nullptr, nullptr);
}
int Utf8nToUcnCP_5(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src,
                   const UtfwrapU8* srcEnd) {
    return Utf8nToUtf16nSubstAll(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
int UcnToUtf8nCPFast(void*, UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src,
                     const VUN_UTF16* srcEnd) {
    return Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
}
int UcnToUtf8nCP(void*, UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    return Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
}
int UcnToUtf8nCP_4(void*, UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src,
                   const VUN_UTF16* srcEnd) {
    return Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
}
int UcnToUtf8nCP_5(void*, UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src,
                   const VUN_UTF16* srcEnd) {
    return Utf16nToUtf8nSubstAll(src, srcEnd, dst, dstEnd);
}
int UcnToUtf16nCP(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    return Utf16nToUtf16n(src, srcEnd, dst, dstEnd);
}
int Utf16nToUcnCP(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    return Utf16nToUtf16n(src, srcEnd, dst, dstEnd);
}
// No converter is involved, so unpaired surrogates pass through unchanged.
int UcnToUtf16nCPGD(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src,
                    const VUN_UTF16* srcEnd) {
    return copyUnitsUtfwrap(dst, dstEnd, src, srcEnd);
}
int Utf16nToUcnCPGD(void*, VUN_UTF16** dst, VUN_UTF16* dstEnd, const VUN_UTF16** src,
                    const VUN_UTF16* srcEnd) {
    return copyUnitsUtfwrap(dst, dstEnd, src, srcEnd);
}

int UcnToUcmbn(UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    return Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
}
int UcmbnToUcn(VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src, const UtfwrapU8* srcEnd) {
    return Utf8nToUtf16nSubst(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
int Utf8nToUcn_2(VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src, const UtfwrapU8* srcEnd) {
    int rc = Utf8nToUtf16nSubst(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
    // After this the destination cursor no longer shows where the text ended; *src and rc still
    // tell how far the conversion came. Three units in a field of 10 are followed by 7 blanks.
    fillBlanksUtfwrap(dst, dstEnd);
    return rc;
}
int Utf8nToUcn_3(VUN_UTF16** dst, VUN_UTF16* dstEnd, const UtfwrapU8** src, const UtfwrapU8* srcEnd) {
    return Utf8nToUtf16nSubst(src, srcEnd, dst, dstEnd, &kReplacement, nullptr);
}
int UcnToUtf8n_2(UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    int rc = Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
    fillBlanksUtfwrap(dst, dstEnd);
    return rc;
}
int UcnToUtf8n_3(UtfwrapU8** dst, UtfwrapU8* dstEnd, const VUN_UTF16** src, const VUN_UTF16* srcEnd) {
    return Utf16nToUtf8n(src, srcEnd, dst, dstEnd);
}
int Utf8nToUcn_2prep() { return 0; }
int UcnToUtf8n_2prep() { return 0; }
int Utf8nToUcn_3prep() { return 0; }
int UcnToUtf8n_3prep() { return 0; }

// Copies upwards, terminator included, with no size check: dst needs room for the whole string. If
// dst began inside src, the terminator would be overwritten before it was read.
void UcsToU2s(VUN_UTF16* dst, const VUN_UTF16* src) {
    while ((*dst++ = *src++) != 0) {
    }
}
// Counts units and adds no terminator; the areas must not overlap.
void UcnToU2n(VUN_UTF16* dst, const VUN_UTF16* src, int n) {
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(VUN_UTF16));
}
void changeEndianessInPlace(VUN_UTF16* buf, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) buf[i] = static_cast<VUN_UTF16>(__builtin_bswap16(buf[i]));
}
// Goes upwards, so a dst that starts inside src would overwrite units not yet read.
void changeEndianessCopying(VUN_UTF16* dst, const VUN_UTF16* src, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) dst[i] = static_cast<VUN_UTF16>(__builtin_bswap16(src[i]));
}
void NeutralUcnToUcn(VUN_UTF16* dst, const VUN_UTF16* src, uint64_t n) {
    if (dst == src)
        changeEndianessInPlace(dst, n);
    else
        changeEndianessCopying(dst, src, n);
}
// Swapping is its own inverse, so one function serves both directions. It swaps without testing
// the host's byte order.
void UcnToNeutralUcn(VUN_UTF16* dst, const VUN_UTF16* src, uint64_t n) { NeutralUcnToUcn(dst, src, n); }

int SwapUnicodeBuffer(const VUN_UTF16* codePage, VUN_UTF16* buf, int n) {
    VUN_UTF16 cp[4];
    bool swappedField = false;
    if (isDigitUtfwrap(codePage[0])) {
        std::memcpy(cp, codePage, sizeof cp);
    } else {
        changeEndianessCopying(cp, codePage, 4);
        // Only the first unit is tested, and buf is still untouched here.
        if (!isDigitUtfwrap(cp[0])) return 128;
        swappedField = true;
    }
    auto is = [&](const char16_t* s) { return std::memcmp(cp, s, sizeof cp) == 0; };
    uint64_t count = n > 0 ? static_cast<uint64_t>(n) : 0;
    // For these four pages the number alone decides, even if the field itself came swapped.
    if (is(u"4103") || is(u"4101")) return 0;
    if (is(u"4102") || is(u"4100")) {
        changeEndianessInPlace(buf, count);
        return 0;
    }
    // For other pages the field's own order is taken as the order of the text.
    if (swappedField) changeEndianessInPlace(buf, count);
    return 512;
}

// Cuts a longer source at n and writes no terminator: "abc" into 5 units gives "abc" and two
// blanks.
void rscpuc_strfcpy(VUN_UTF16* field, const VUN_UTF16* src, int n) {
    int i = 0;
    if (src)
        for (; i < n && src[i]; ++i) field[i] = src[i];
    for (; i < n; ++i) field[i] = u' ';
}

void rscpuc_strffcpy(VUN_UTF16* field, int n, const VUN_UTF16* src, int srcLen) {
    if (n < 1 || (!src && srcLen == 0)) return;
    int i = 0;
    // Unlike rscpuc_strfcpy this goes by srcLen alone, so zero units are copied like others.
    if (src)
        for (; i < n && i < srcLen; ++i) field[i] = src[i];
    for (; i < n; ++i) field[i] = u' ';
}
