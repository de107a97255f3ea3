// Reference-counted message buffers: own memory, duplicates and wrapped
// caller memory, with the process-wide count of bytes held in own buffers.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni_internal.h"

// Every buffer is a header, and the headers on one data space share the reference count kept in
// its base header. Allocating, wrapping and duplicating all start in NiBufIAlloc, which builds the
// header and books the bytes; wrapping and duplicating then overwrite the fields that decide how
// the buffer is released. Release runs through freeBuffer: a duplicate passes the drop on to its
// base, and the last drop frees the block or hands it to the function stored in pFreeFunc. One
// lock guards the counts and another the byte total, and no function here takes one while holding
// the other.
NIBUFFER NIPING_BUFFER{};

namespace {

constexpr const VUN_UTF16* kMessageBuffersFile = u"base/ni/nibuf";
// Largest value the 16-bit refCount can hold; NiBufDup refuses the holder that would be number
// 65536.
constexpr uint16_t kMaxRefs = 0xFFFF;

// "NI ref section" and "NI heap section". They live as long as the process, so
// a buffer released after the last NI stop still finds its lock.
std::mutex refSection;
std::mutex heapSection;
// Counted in 64 bits: a process may hold more than 4 GiB in buffers.
uint64_t userHeapSize = 0;

// Saves the error and traces the same text as a warning, then returns rc so that a check can
// refuse in one statement. The line is passed in because __LINE__ in here would be the same for
// each refusal.
template <class... Args>
int refuseMessageBuffers(int line, int rc, const VUN_UTF16* detail, Args... args) {
    ni_internal::niErrSetAt(kMessageBuffersFile, line, rc, detail, args...);
    ni_internal::locatedLineAt(kMessageBuffersFile, DpTrcWarn, tf.load(), line,
                               ni_internal::DetailLine(detail).text, args...);
    return rc;
}

// A negative delta wraps on purpose: -100 becomes 2^64 - 100, and adding that modulo 2^64 takes
// 100 off the total.
void addHeap(int64_t delta) {
    std::lock_guard<std::mutex> hold(heapSection);
    userHeapSize += static_cast<uint64_t>(delta);
}

// One step is enough, as the base of a duplicate is never a duplicate itself: NiBufDup resolves it
// through this function first.
NIBUFFER* baseOf(NIBUFFER* b) { return b->type == NIBUF_DUP ? static_cast<NIBUFFER*>(b->pFreeFunc) : b; }

// Lowers the reference count of an own or wrapped buffer; the count left.
int release(NIBUFFER* b) {
    std::lock_guard<std::mutex> hold(refSection);
    // The new count is returned from under the lock, so when several threads release at once only
    // one of them sees 0 and does the freeing.
    return --b->refCount;
}

void freeOwn(NIBUFFER** pp) {
    NIBUFFER* b = *pp;
    if (b->pFreeFunc != nullptr) {
        // The recycle function owns the reset buffer from now on; it stays counted.
        NIBUFFER* local = b;
        *pp = nullptr;
        // The count has just dropped to 0; the recycle function becomes the one holder, so a later
        // NiBufFree works again. pFreeFunc stays set, which brings the buffer back to the same
        // function at its next last release.
        local->refCount = 1;
        local->len = 0;
        local->data = local->space;
        reinterpret_cast<NIBUF_FREE_FUNC>(local->pFreeFunc)(&local);
        return;
    }
    // The size has to be read before the header goes, and it takes off exactly what NiBufIAlloc
    // booked.
    addHeap(-static_cast<int64_t>(b->spaceLen));
    *pp = nullptr;
    std::free(b);
}

// Drops one reference. A duplicate recurses once into its base and no deeper; its own refCount
// plays no part.
void freeBuffer(NIBUFFER** pp) {
    static const VUN_UTF16 fn[] = u"NiBufFree";
    NIBUFFER* b = *pp;
    switch (b->type) {
        case NIBUF_DUP: {
            NIBUFFER* base = static_cast<NIBUFFER*>(b->pFreeFunc);
            // The base may be freed, recycled or only lowered by one, while the duplicate's header
            // goes in any case. With a count of 2, from the owner and this duplicate, it drops to
            // 1 and the data lives on.
            freeBuffer(&base);
            *pp = nullptr;
            std::free(b);
            return;
        }
        case NIBUF_OWN:
        case NIBUF_WRAPPED: {
            int left = release(b);
            if (left > 0) {
                ni_internal::traceLine(2, u"%s: ref %d for buf %p\n", fn, left, static_cast<void*>(b));
                *pp = nullptr;
                return;
            }
            // Only the last holder gets here, so type and pFreeFunc are read without the lock. A
            // wrapped buffer's function receives pp itself, so that NiBufUnWrap can clear the
            // holder's pointer.
            if (b->type == NIBUF_OWN)
                freeOwn(pp);
            else
                reinterpret_cast<NIBUF_FREE_FUNC>(b->pFreeFunc)(pp);
            return;
        }
        // With an unknown type there is no telling what pFreeFunc holds, so nothing is freed and
        // the caller's pointer stays as it was.
        default:
            ni_internal::niErrSetAt(kMessageBuffersFile, __LINE__, NIEINTERN, u"%s: invalid type %d", fn,
                                    int(b->type));
            ni_internal::locatedLineAt(kMessageBuffersFile, DpTrcErr, tf.load(), __LINE__,
                                       u"%s: invalid type %d\n", fn, int(b->type));
            return;
    }
}

}  // namespace

uint64_t NiBufIHeapSize() {
    std::lock_guard<std::mutex> hold(heapSection);
    return userHeapSize;
}

// Header and data space come from one malloc. Length 0 gives a bare header for NiBufWrap and
// NiBufDup; it adds nothing to the byte total, so it can be freed without a booking.
int NiBufIAlloc(NIBUFFER** ppBuffer, uint32_t length, const VUN_UTF16* text, TRACE_HANDLE tfh) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIAlloc";
    if (length > NIBUF_MAXALLOC) {
        ni_internal::niErrSetAt(kMessageBuffersFile, __LINE__, NIETOO_BIG,
                                u"%s: required size too big (%d>%d)", pFuncName, int(length),
                                int(NIBUF_MAXALLOC));
        ni_internal::locatedLineAt(kMessageBuffersFile, DpTrcErr, tfh, __LINE__,
                                   u"%s: called with len %d > NIBUF_MAXALLOC (%d)\n", pFuncName, int(length),
                                   int(NIBUF_MAXALLOC));
        return NIETOO_BIG;
    }
    {
        std::lock_guard<std::mutex> hold(heapSection);
        uint32_t limit = NiBufIHeapLimit();
        // Passing the limit is only traced and the allocation goes on. The test uses the total
        // before this request: with a limit of 1000 and 900 held, a request for 500 passes
        // silently and the next one reports 400 bytes too many.
        if (limit != 0 && userHeapSize > limit)
            ni_internal::traceTo(tfh, 2, u"%s: Heap-space %u exhausted by %u bytes\n", pFuncName,
                                 unsigned(limit), unsigned(userHeapSize - limit));
        // Booked before malloc, so the total includes requests still under way; a failed malloc
        // takes the length off again.
        userHeapSize += length;
    }
    auto* b = static_cast<NIBUFFER*>(std::malloc(sizeof(NIBUFFER) + length));
    if (b == nullptr) {
        *ppBuffer = nullptr;
        addHeap(-static_cast<int64_t>(length));
        int bytes = static_cast<int>(length + sizeof(NIBUFFER));
        ni_internal::niErrSetAt(kMessageBuffersFile, __LINE__, NIEINTERN, u"%s: malloc failed for %d bytes",
                                pFuncName, bytes);
        ni_internal::locatedLineAt(kMessageBuffersFile, DpSysErr, tfh, __LINE__,
                                   u"%s: malloc failed for %d bytes\n", pFuncName, bytes);
        return NIEINTERN;
    }
    ni_internal::traceTo(tfh, 3, u"%s: malloc %s, to %d bytes\n", pFuncName,
                         text != nullptr ? text : u"(unspecified)", int(length));
    // Only the header is cleared. The data space stays uninitialised, and len 0 says that it holds
    // no data yet.
    std::memset(b, 0, sizeof *b);
    b->space = reinterpret_cast<unsigned char*>(b + 1);
    b->data = b->space;
    b->spaceLen = length;
    b->type = NIBUF_OWN;
    b->refCount = 1;
    *ppBuffer = b;
    return 0;
}

int NiBufAlloc(NIBUFFER** ppBuffer, int length, const VUN_UTF16* text) {
    return NiBufAlloc2(ppBuffer, length, text, nullptr);
}

int NiBufAlloc2(NIBUFFER** ppBuffer, int length, const VUN_UTF16* text, NIBUF_FREE_FUNC recycle) {
    static const VUN_UTF16 pFuncName[] = u"NiBufAlloc2";
    if (ppBuffer == nullptr)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (ppBuffer == NULL)",
                                    pFuncName);
    // Tested while still signed: after the cast, -1 would be 4294967295 and be refused as too big
    // instead of invalid.
    if (length < 0)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (length < 0)", pFuncName);
    if (int rc = NiBufIAlloc(ppBuffer, static_cast<uint32_t>(length), text, tf.load()); rc != 0) return rc;
    (*ppBuffer)->pFreeFunc = reinterpret_cast<void*>(recycle);
    return 0;
}

void NiBufFree(NIBUFFER** ppBuffer) {
    static const VUN_UTF16 pFuncName[] = u"NiBufFree";
    if (ppBuffer == nullptr) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (ppBuffer == NULL)", pFuncName);
        return;
    }
    if (*ppBuffer == nullptr) return;
    freeBuffer(ppBuffer);
}

// A recycle function that wants to give the memory back has to use this call, since NiBufFree
// would lead to the recycle function again.
void NiBufFree2(NIBUFFER** ppBuffer) {
    static const VUN_UTF16 pFuncName[] = u"NiBufFree2";
    if (ppBuffer == nullptr) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (ppBuffer == NULL)", pFuncName);
        return;
    }
    if (*ppBuffer == nullptr) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (*ppBuffer == NULL)", pFuncName);
        return;
    }
    // This changes the shared base header, so it also counts when other references remain and the
    // last one goes later. In the other types pFreeFunc holds the base or the caller's free
    // function and must stay.
    if ((*ppBuffer)->type == NIBUF_OWN) (*ppBuffer)->pFreeFunc = nullptr;
    NiBufFree(ppBuffer);
}

int NiBufWrap(NIBUFFER** ppBuffer, unsigned char* pData, int length, int spaceLen, NIBUF_FREE_FUNC pFreeFunc,
              void* pUsrInfo) {
    static const VUN_UTF16 pFuncName[] = u"NiBufWrap";
    if (ppBuffer == nullptr)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (ppBuffer == NULL)",
                                    pFuncName);
    if (pData == nullptr)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (pData == NULL)", pFuncName);
    if (pFreeFunc == nullptr)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (pFreeFunc == NULL)",
                                    pFuncName);
    if (length < 0)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (length < 0)", pFuncName);
    if (spaceLen < 0)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (spaceLen < 0)", pFuncName);
    if (length > spaceLen) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (length > spaceLen)", pFuncName);
        return NIETOO_BIG;
    }
    // Length 0 is booked because the memory belongs to the caller. The spaceLen set below never
    // reaches addHeap, as only freeOwn subtracts it.
    if (int rc = NiBufIAlloc(ppBuffer, 0, u"NiBufadm", tf.load()); rc != 0) return rc;
    NIBUFFER* b = *ppBuffer;
    b->space = b->data = pData;
    b->len = static_cast<uint32_t>(length);
    b->spaceLen = static_cast<uint32_t>(spaceLen);
    b->type = NIBUF_WRAPPED;
    b->pFreeFunc = reinterpret_cast<void*>(pFreeFunc);
    b->pUsrInfo = pUsrInfo;
    return 0;
}

unsigned char* NiBufUnWrap(NIBUFFER** ppBuffer) {
    static const VUN_UTF16 pFuncName[] = u"NiBufUnWrap";
    if (ppBuffer == nullptr) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (ppBuffer == NULL)", pFuncName);
        return nullptr;
    }
    NIBUFFER* b = *ppBuffer;
    if (b == nullptr) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (*ppBuffer == NULL)", pFuncName);
        return nullptr;
    }
    if (b->type != NIBUF_WRAPPED) return nullptr;
    {
        // Freeing the header under other holders would leave them a dangling pointer.
        std::lock_guard<std::mutex> hold(refSection);
        // Inside the free function the count is already 0, and 1 means that the caller is the only
        // holder; both may go on.
        if (b->refCount > 1) {
            refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: buffer still referenced (%d)", pFuncName,
                                 int(b->refCount));
            return nullptr;
        }
    }
    unsigned char* space = b->space;
    *ppBuffer = nullptr;
    std::free(b);
    return space;
}

void* NiBufGetPtr(NIBUFFER* pBuffer) {
    if (pBuffer == nullptr) {
        refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (pBuffer == NULL)", u"NiBufGetPtr");
        return nullptr;
    }
    return pBuffer->pUsrInfo;
}

int NiBufDup(NIBUFFER** ppBufferTo, NIBUFFER* pBufferFrom) {
    static const VUN_UTF16 pFuncName[] = u"NiBufDup";
    if (ppBufferTo == nullptr)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (ppBufferTo == NULL)",
                                    pFuncName);
    if (pBufferFrom == nullptr)
        return refuseMessageBuffers(__LINE__, NIEINVAL, u"%s: parameter invalid (pBufferFrom == NULL)",
                                    pFuncName);
    if (pBufferFrom->type > NIBUF_WRAPPED) {
        ni_internal::niErrSetAt(kMessageBuffersFile, __LINE__, NIEINTERN, u"%s: invalid type %d", pFuncName,
                                int(pBufferFrom->type));
        ni_internal::locatedLineAt(kMessageBuffersFile, DpTrcErr, tf.load(), __LINE__,
                                   u"%s: invalid type %d\n", pFuncName, int(pBufferFrom->type));
        return NIEINTERN;
    }
    // A duplicate of a duplicate hangs on the same base, so releasing the one in the middle does
    // not affect the new one.
    NIBUFFER* base = baseOf(pBufferFrom);
    // Allocated before the count is raised, so a failure here leaves the base untouched.
    if (int rc = NiBufIAlloc(ppBufferTo, 0, u"NiBufadm", tf.load()); rc != 0) return rc;
    NIBUFFER* d = *ppBufferTo;
    int before;
    {
        std::lock_guard<std::mutex> hold(refSection);
        before = base->refCount;
        // A 16-bit count would wrap to 0 and free memory still held.
        if (before < kMaxRefs) base->refCount = static_cast<uint16_t>(before + 1);
    }
    if (before >= kMaxRefs) {
        *ppBufferTo = nullptr;
        // Plain free is enough: the header was booked with length 0 and does not hold a reference
        // to the base yet.
        std::free(d);
        ni_internal::niErrSetAt(kMessageBuffersFile, __LINE__, NIEINTERN,
                                u"%s: reference count at maximum (%d)", pFuncName, before);
        ni_internal::locatedLineAt(kMessageBuffersFile, DpTrcErr, tf.load(), __LINE__,
                                   u"%s: reference count at maximum (%d)\n", pFuncName, before);
        return NIEINTERN;
    }
    ni_internal::traceLine(2, u"%s: ref %d for buf %p\n", pFuncName, before, static_cast<void*>(base));
    // Field by field: the count is only read under its lock.
    d->data = base->data;
    // Taken from the base, not from pBufferFrom: if a duplicate's holder has moved its data or
    // len, the new header does not follow.
    d->len = base->len;
    d->space = base->space;
    d->spaceLen = base->spaceLen;
    d->pUsrInfo = base->pUsrInfo;
    d->type = NIBUF_DUP;
    d->pFreeFunc = base;
    return 0;
}
