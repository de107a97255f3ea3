// The converter natives' holders of Java data, their output area and the two
// conversion loops: the growing one of the whole-array natives, capped below
// the largest Java array, and the fixed one of the region natives.
#pragma once

#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "runtime/u16printf.h"

namespace vun_jni_cnv {

inline constexpr const VUN_UTF16* kCnvModule = u"i18n/duvi4j/duvi4jcnv";
inline constexpr size_t kInlineUnits = 10240;
inline constexpr size_t kInlineOut = 1024;
// The largest array HotSpot creates; a run's room is also below 2 GiB.
inline constexpr size_t kMaxArray = 0x7FFFFFF7;
inline constexpr size_t kMaxBytesOut = kMaxArray;
inline constexpr size_t kMaxCharsOut = (static_cast<size_t>(INT32_MAX) / 2) * 2;

// ---- the layer's reports

inline int Duvi4jSetMemError(int location, const VUN_UTF16* module, int line, size_t size) {
    VUN_UTF16 par[24];
    snprintfU16(par, 24, u"%ld&", static_cast<long>(size));
    return rscpe__error(RSCPEINTERN, u'J', -1, module, location, line, u"Out of memory", u"CP8", par, -1,
                        nullptr, 0);
}

// ---- holders: Java data copied into native memory, released on every path

// Room for up to 10,240 units inline, a heap block of the exact size beyond.
template <typename Unit>
class Duvi4jAutoUnits {
public:
    Duvi4jAutoUnits() = default;
    Duvi4jAutoUnits(const Duvi4jAutoUnits&) = delete;
    Duvi4jAutoUnits& operator=(const Duvi4jAutoUnits&) = delete;
    // False (size 0, null buffer) when the heap block is not to be had.
    bool reserve(size_t count) {
        count_ = 0;
        if (count > kInlineUnits) {
            heap_.reset(new (std::nothrow) Unit[count]);
            if (!heap_) return false;
        }
        count_ = count;
        return true;
    }
    Unit* get() { return heap_ ? heap_.get() : inline_; }
    size_t size() const { return count_; }

private:
    Unit inline_[kInlineUnits];
    std::unique_ptr<Unit[]> heap_;
    size_t count_ = 0;
};

class Duvi4jAutoByteArrayCls : public Duvi4jAutoUnits<jbyte> {
public:
    // The region [start, end) of a checked array.
    bool hold(JNIEnv* env, jbyteArray a, jint start, jint end) {
        if (!reserve(static_cast<size_t>(end - start))) return false;
        env->GetByteArrayRegion(a, start, end - start, get());
        return true;
    }
};

class Duvi4jAutoCharArrayCls : public Duvi4jAutoUnits<jchar> {
public:
    bool hold(JNIEnv* env, jcharArray a, jint start, jint end) {
        if (!reserve(static_cast<size_t>(end - start))) return false;
        env->GetCharArrayRegion(a, start, end - start, get());
        return true;
    }
};

// A copy of the string's units: nothing pinned, nothing to release in the VM.
class Duvi4jAutoStringCls : public Duvi4jAutoUnits<jchar> {
public:
    bool hold(JNIEnv* env, jstring s) {
        const jsize n = env->GetStringLength(s);
        if (!reserve(static_cast<size_t>(n))) return false;
        env->GetStringRegion(s, 0, n, get());
        return true;
    }
};

// The output area: 1,024 bytes inline, a heap block when more is reserved.
class Duvi4jCnvBufCls {
public:
    Duvi4jCnvBufCls() = default;
    Duvi4jCnvBufCls(const Duvi4jCnvBufCls&) = delete;
    Duvi4jCnvBufCls& operator=(const Duvi4jCnvBufCls&) = delete;
    // 0 when the area holds n bytes, keeping what is in it; 1 when no block
    // was to be had (the area stays as it was).
    int ReserveSize(size_t n) {
        if (size_ >= n) return 0;
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[n]);
        if (!block) return 1;
        memcpy(block.get(), GetBuffer(), size_);
        heap_ = std::move(block);
        size_ = n;
        return 0;
    }
    unsigned char* GetBuffer() { return heap_ ? heap_.get() : inline_; }
    size_t GetSize() const { return size_; }

private:
    alignas(8) unsigned char inline_[kInlineOut];
    std::unique_ptr<unsigned char[]> heap_;
    size_t size_ = kInlineOut;
};

// ---- the two conversion loops

struct Progress {
    size_t consumed = 0;
    size_t written = 0;
};

// The whole units of a 2-byte output. Only a direct pair can write an odd
// tail (byte for byte): it is neither returned nor counted as consumed.
inline size_t wholeUnits(Progress& p, int* code) {
    if (p.written % 2) {
        if (*code == 0) *code = RSCPEUNIQ;
        if (p.consumed) --p.consumed;
    }
    return p.written / 2;
}

// Converts the whole input, doubling the area while the run reports it
// full, up to cap bytes; 1 with "Out of memory" (location) beyond.
inline int growingConversion(duviCObj_t* obj, const unsigned char* in, size_t inLen, Duvi4jCnvBufCls& buf,
                             size_t cap, int location, Progress* p) {
    buf.ReserveSize(inLen > cap / 3 ? cap : 3 * inLen);  // a failure converts in the room there is
    const unsigned char* cursor = in;
    for (;;) {
        unsigned char* start = buf.GetBuffer();
        unsigned char* out = start + p->written;
        const int code = duviCConvert(obj, &out, start + std::min(buf.GetSize(), cap), &cursor, in + inLen);
        p->consumed = static_cast<size_t>(cursor - in);
        p->written = static_cast<size_t>(out - start);
        if (code != RSCPETOOLONG) return code;
        const size_t size = buf.GetSize();
        const size_t next = size > cap / 2 ? cap : 2 * size;
        if (size >= cap || buf.ReserveSize(next))
            return Duvi4jSetMemError(location, kCnvModule, __LINE__, 2 * size);
    }
}

// One run into room of capacity bytes; 1 with "Out of memory" when the area
// cannot be had.
inline int fixedConversion(duviCObj_t* obj, const unsigned char* in, size_t inLen, Duvi4jCnvBufCls& buf,
                           size_t capacity, int location, Progress* p) {
    if (buf.ReserveSize(capacity)) return Duvi4jSetMemError(location, kCnvModule, __LINE__, capacity);
    const unsigned char* cursor = in;
    unsigned char* out = buf.GetBuffer();
    const int code = duviCConvert(obj, &out, out + capacity, &cursor, in + inLen);
    p->consumed = static_cast<size_t>(cursor - in);
    p->written = static_cast<size_t>(out - buf.GetBuffer());
    return code;
}

}  // namespace vun_jni_cnv
