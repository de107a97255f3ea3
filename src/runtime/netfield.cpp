// Network field copies between UTF-16 and UTF-8 and their per-thread scratch
// rings.
#include "runtime/netfield.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/thread_slot.h"
#include "runtime/utfwrap.h"

namespace {

constexpr int kNetfieldInvalid = 2048;
constexpr int kNetfieldFull = 32;
constexpr int kTruncated = 512;

// Units (or bytes) of the source that a copy passes on: everything, or up to a
// NUL, a blank when asked, or srcLen. srcLen is checked to be non-negative.
// wholeText: 0xFFFF without a flag means "up to the NUL".
template <class T>
int sourceExtent(const T* src, int srcLen, bool zeroTerminate, bool stopAtBlank, bool wholeText = true) {
    if (!zeroTerminate && !stopAtBlank && !(wholeText && srcLen == kNetWholeText)) return srcLen;
    int n = 0;
    while (n < srcLen && src[n] != 0 && !(stopAtBlank && src[n] == ' ')) ++n;
    return n;
}

// Shared by both directions; *written is what the converter wrote, also
// when it failed.
template <class D, class S, class Conv>
int copyField(D* dst, int* outLen, int dstSize, const S* src, int srcLen, bool zeroTerminate,
              bool stopAtBlank, Conv convert, int* written, bool wholeText = true) {
    *written = 0;
    if (srcLen < 0 || dstSize < (zeroTerminate ? 1 : 0)) return kNetfieldInvalid;
    int units = sourceExtent(src, srcLen, zeroTerminate, stopAtBlank, wholeText);
    int room = zeroTerminate ? dstSize - 1 : dstSize;
    int rc = convert(dst, room, written, src, units);
    if (rc != 0 && rc != kNetfieldFull) return rc;
    int len = *written;
    if (zeroTerminate) dst[len] = 0;
    if (outLen != nullptr) *outLen = len;
    return rc;
}

// One scratch ring per function and thread: results are never shared with
// another thread, and a slot lives until the same thread calls 10 more times.
struct NetfieldRing {
    struct Slot {
        void* buf = nullptr;
        size_t capacity = 0;  // in elements
    };
    Slot slots[10];
    int index = -1;
    ~NetfieldRing() {
        for (Slot& s : slots) free(s.buf);
    }
    // The next slot with room for exactly need elements, or null.
    template <class T>
    T* next(size_t need) {
        index = (index + 1) % 10;
        Slot& s = slots[index];
        if (s.capacity < need || s.capacity > need + 1000) {
            void* p = realloc(s.buf, need * sizeof(T));
            if (p == nullptr) {
                free(s.buf);
                s = Slot{};
                return nullptr;
            }
            s.buf = p;
            s.capacity = need;
        }
        return static_cast<T*>(s.buf);
    }
};
ThreadRecord<NetfieldRing> g_ucToNet;
ThreadRecord<NetfieldRing> g_netToUc;

char g_emptyBytes[1] = {0};
VUN_UTF16 g_emptyUnits[1] = {0};

}  // namespace

int UtilCpyUcToNet(char* dst, int* outLen, int dstSize, const VUN_UTF16* src, int srcLen, bool zeroTerminate,
                   bool stopAtBlank) {
    int written = 0;
    int rc = copyField(dst, nullptr, dstSize, src, srcLen, zeroTerminate, stopAtBlank,
                       UcnToUtf8nFastOverlap_2, &written);
    if (rc != 0 && rc != kNetfieldFull) return rc;
    int len = written;
    if (zeroTerminate) {
        ++len;  // the network length counts the terminator
    } else if (!stopAtBlank) {
        memset(dst + written, ' ', static_cast<size_t>(dstSize - written));
        len = dstSize;
    }
    if (outLen != nullptr) *outLen = len;
    return rc;
}

namespace {

int cpyNetToUc(VUN_UTF16* dst, int* outLen, int dstSize, const char* src, int srcLen, bool zeroTerminate,
               bool stopAtBlank, bool wholeText) {
    int written = 0;
    int len = 0;
    int rc = copyField(dst, &len, dstSize, src, srcLen, zeroTerminate, stopAtBlank, Utf8nToUcnFastOverlap_2,
                       &written, wholeText);
    if (rc != 0 && rc != kNetfieldFull) return rc;
    if (!zeroTerminate && len > 0 && dst[len - 1] == 0) --len;
    if (outLen != nullptr) *outLen = len;
    return rc;
}

VUN_UTF16* convNetToUc(const char* src, int srcLen, bool zeroTerminate, bool stopAtBlank, bool wholeText) {
    if (srcLen < 0) return g_emptyUnits;
    size_t bytes = static_cast<size_t>(sourceExtent(src, srcLen, zeroTerminate, stopAtBlank, wholeText));
    size_t need = bytes + 1;
    if (need > INT32_MAX) return g_emptyUnits;
    NetfieldRing* ring = g_netToUc.Mine();
    VUN_UTF16* buf = ring != nullptr ? ring->next<VUN_UTF16>(need) : nullptr;
    if (buf == nullptr) return g_emptyUnits;
    int written = 0;
    int rc = copyField(buf, nullptr, static_cast<int>(need), src, static_cast<int>(bytes), zeroTerminate,
                       stopAtBlank, Utf8nToUcnFastOverlap_2, &written, wholeText);
    // A character cut at the end of the field still leaves the text before it.
    if (rc == kTruncated) {
        if (zeroTerminate) buf[written] = 0;
        return buf;
    }
    return rc == 0 || rc == kNetfieldFull ? buf : g_emptyUnits;
}

}  // namespace

int UtilCpyNetToUc(VUN_UTF16* dst, int* outLen, int dstSize, const char* src, int srcLen, bool zeroTerminate,
                   bool stopAtBlank) {
    return cpyNetToUc(dst, outLen, dstSize, src, srcLen, zeroTerminate, stopAtBlank, true);
}

int UtilCpyNetToUcLength(VUN_UTF16* dst, int* outLen, int dstSize, const char* src, int srcLen,
                         bool zeroTerminate, bool stopAtBlank) {
    return cpyNetToUc(dst, outLen, dstSize, src, srcLen, zeroTerminate, stopAtBlank, false);
}

char* UtilConvUcToNet(const VUN_UTF16* src, int srcLen, bool zeroTerminate, bool stopAtBlank) {
    if (srcLen < 0) return g_emptyBytes;
    // A unit takes up to 3 bytes of UTF-8 (a pair 4 for 2 units).
    size_t units = static_cast<size_t>(sourceExtent(src, srcLen, zeroTerminate, stopAtBlank));
    size_t need = 3 * units + 1;
    if (need > INT32_MAX) return g_emptyBytes;
    NetfieldRing* ring = g_ucToNet.Mine();
    char* buf = ring != nullptr ? ring->next<char>(need) : nullptr;
    if (buf == nullptr) return g_emptyBytes;
    int rc = UtilCpyUcToNet(buf, nullptr, static_cast<int>(need), src, static_cast<int>(units), zeroTerminate,
                            stopAtBlank);
    return rc == 0 || rc == kNetfieldFull ? buf : g_emptyBytes;
}

VUN_UTF16* UtilConvNetToUc(const char* src, int srcLen, bool zeroTerminate, bool stopAtBlank) {
    return convNetToUc(src, srcLen, zeroTerminate, stopAtBlank, true);
}

VUN_UTF16* UtilConvNetToUcLength(const char* src, int srcLen, bool zeroTerminate, bool stopAtBlank) {
    return convNetToUc(src, srcLen, zeroTerminate, stopAtBlank, false);
}
