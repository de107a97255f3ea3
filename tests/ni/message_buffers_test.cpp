// Message buffers: refusals, own, wrapped and duplicate buffers, the heap
// count after every step, recycling, and shared buffers released from many threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::errField;
using ni_test::NiTest;

// Checks the reference-counted message buffers together with the count of heap bytes NI keeps for
// them. An own buffer has its space in the block of its header, a wrapped one carries the caller's
// memory and a function to free it, and a duplicate refers to a base buffer and holds one
// reference on it. NiBufFree gives up one reference, and only the last one releases the memory or
// calls the buffer's free function. The fixture notes the heap count at the start, so a test sees
// just the bytes it holds itself and has to end at a difference of 0.
class Buffers : public NiTest {
protected:
    // The base value is read after NI has started, so anything the start itself counts is left out
    // of the differences.
    void SetUp() override {
        NiTest::SetUp();
        heap0 = NiBufIHeapSize();
    }
    // The subtraction is unsigned and wraps when the count fell below the base value; the cast
    // turns that into a negative number, so 40 bytes released too often show as -40.
    int64_t heapDelta() const { return static_cast<int64_t>(NiBufIHeapSize() - heap0); }
    uint64_t heap0 = 0;
};

TEST_F(Buffers, Refusals) {
    // The returned code and the recorded one are kept apart because they can differ: a length
    // above spaceLen returns NIETOO_BIG but records NIEINVAL.
    struct Call {
        int (*call)();
        int rc;
        int recorded;
        const char* detail;
    };
    // Static, because a lambda converts to a plain function pointer only without captures, and the
    // rows still need to reach these variables.
    static NIBUFFER* out;
    static unsigned char m[8];
    static void (*const fr)(NIBUFFER**) = [](NIBUFFER**) {};
    const Call calls[] = {
        {[] { return NiBufAlloc(nullptr, 1, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufAlloc2: parameter invalid (ppBuffer == NULL)"},
        {[] { return NiBufAlloc(&out, -1, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufAlloc2: parameter invalid (length < 0)"},
        {[] { return NiBufAlloc(&out, int(NIBUF_MAXALLOC) + 1, nullptr); }, NIETOO_BIG, NIETOO_BIG,
         "NiBufIAlloc: required size too big (8388609>8388608)"},
        {[] { return NiBufWrap(nullptr, m, 1, 1, fr, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufWrap: parameter invalid (ppBuffer == NULL)"},
        {[] { return NiBufWrap(&out, nullptr, 1, 1, fr, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufWrap: parameter invalid (pData == NULL)"},
        {[] { return NiBufWrap(&out, m, 1, 1, nullptr, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufWrap: parameter invalid (pFreeFunc == NULL)"},
        {[] { return NiBufWrap(&out, m, -1, 1, fr, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufWrap: parameter invalid (length < 0)"},
        {[] { return NiBufWrap(&out, m, 1, -1, fr, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufWrap: parameter invalid (spaceLen < 0)"},
        {[] { return NiBufWrap(&out, m, 10, 5, fr, nullptr); }, NIETOO_BIG, NIEINVAL,
         "NiBufWrap: parameter invalid (length > spaceLen)"},
        {[] { return NiBufDup(nullptr, out); }, NIEINVAL, NIEINVAL,
         "NiBufDup: parameter invalid (ppBufferTo == NULL)"},
        {[] { return NiBufDup(&out, nullptr); }, NIEINVAL, NIEINVAL,
         "NiBufDup: parameter invalid (pBufferFrom == NULL)"},
        {[] {
             // A caller's header whose type was overwritten is refused before anything is allocated.
             static NIBUFFER foreign{};
             foreign.type = 3;
             return NiBufDup(&out, &foreign);
         },
         NIEINTERN, NIEINTERN, "NiBufDup: invalid type 3"},
    };
    // Each call runs after a cleared record, so the record read is its own.
    for (const Call& c : calls) {
        // A marker that is no valid buffer, so a write to the caller's pointer would show. The row
        // NiBufDup(nullptr, out) passes it as the source, so the target has to be checked before
        // the source is read.
        out = reinterpret_cast<NIBUFFER*>(0x1);
        ErrClear();
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(out, reinterpret_cast<NIBUFFER*>(0x1)) << "the caller's pointer stays";
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
        EXPECT_EQ(errField(ERR_FLD_RC), std::to_string(c.recorded));
    }
    EXPECT_EQ(heapDelta(), 0);
    ErrClear();
    NiBufFree(nullptr);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufFree: parameter invalid (ppBuffer == NULL)");
    ErrClear();
    NiBufFree2(nullptr);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufFree2: parameter invalid (ppBuffer == NULL)");
    NIBUFFER* none = nullptr;
    // NiBufFree accepts a null buffer silently, while NiBufFree2 and NiBufUnWrap record an error
    // for the same argument. The record is cleared first, or the entry of the call above would
    // still be there.
    ErrClear();
    NiBufFree(&none);
    EXPECT_FALSE(ErrIsAInfo()) << "a null buffer is no error";
    NiBufFree2(&none);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufFree2: parameter invalid (*ppBuffer == NULL)");
    EXPECT_EQ(NiBufUnWrap(&none), nullptr);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufUnWrap: parameter invalid (*ppBuffer == NULL)");
    EXPECT_EQ(NiBufUnWrap(nullptr), nullptr);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufUnWrap: parameter invalid (ppBuffer == NULL)");
    EXPECT_EQ(NiBufGetPtr(nullptr), nullptr);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufGetPtr: parameter invalid (pBuffer == NULL)");
}

TEST_F(Buffers, OwnBuffersAndTheHeapCount) {
    NIBUFFER* empty = nullptr;
    // Raised to 3 only around the call whose malloc line is looked for, then put back to the
    // fixture's level 2.
    ct_level = 3;
    ASSERT_EQ(NiBufAlloc(&empty, 0, u"empty"), 0);
    ct_level = 2;
    EXPECT_NE(body().find("NiBufIAlloc: malloc empty, to 0 bytes\n"), std::string::npos);
    EXPECT_EQ(empty->spaceLen, 0u);
    EXPECT_EQ(empty->len, 0u);
    NIBUFFER* largest = nullptr;
    ct_level = 3;
    ASSERT_EQ(NiBufAlloc(&largest, int(NIBUF_MAXALLOC), nullptr), 0);
    ct_level = 2;
    EXPECT_NE(body().find("NiBufIAlloc: malloc (unspecified), to 8388608 bytes\n"), std::string::npos);
    // Only the space is counted: two buffers are alive here, yet the difference is exactly
    // 8388608, without their headers and with 0 for the empty one.
    EXPECT_EQ(heapDelta(), int64_t(NIBUF_MAXALLOC));
    EXPECT_EQ(largest->data, largest->space);
    EXPECT_EQ(largest->space, reinterpret_cast<unsigned char*>(largest + 1))
        << "header and space are one block";
    EXPECT_EQ(largest->refCount, 1);
    EXPECT_EQ(largest->type, NIBUF_OWN);
    NiBufFree(&largest);
    EXPECT_EQ(largest, nullptr);
    EXPECT_EQ(heapDelta(), 0);
    NiBufFree(&empty);
}

TEST_F(Buffers, HeapLimitOnlyWarns) {
    NI_PARAM_DATA p{};
    p.param = NIP_BUF_MAX_BYTES;
    p.datatype = NI_DT_UINT;
    // A count at the limit is not above it: the first allocation writes nothing.
    // A held buffer keeps the limit above 0, which would switch it off.
    NIBUFFER* held = nullptr;
    ASSERT_EQ(NiBufAlloc(&held, 10, nullptr), 0);
    const auto limit = static_cast<uint32_t>(NiBufIHeapSize());
    p.value.uint_val = limit;
    ASSERT_EQ(NiSetParamEx(&p), 0);
    NIBUFFER* a = nullptr;
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc(&a, 100, nullptr), 0);
    EXPECT_EQ(body().find("exhausted"), std::string::npos);
    // The check looks at the count before the new bytes are added. For a it equals the limit, so
    // nothing is written; for b it is 100 above, which is the figure in the trace, and the 50
    // bytes of b are not in it. The allocation goes through all the same: 10 + 100 + 50 = 160.
    ASSERT_EQ(NiBufAlloc(&b, 50, nullptr), 0);
    EXPECT_EQ(heapDelta(), 160);
    EXPECT_NE(body().find("NiBufIAlloc: Heap-space " + std::to_string(limit) + " exhausted by 100 bytes\n"),
              std::string::npos);
    p.datatype = NI_DT_RAW;
    EXPECT_EQ(NiSetParamEx(&p), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiBufISetParam: parameter invalid (pParamData->datatype != NI_DT_UINT)");
    p.datatype = NI_DT_UINT;
    // A limit of 0 switches the warning off again and reads back as plain 0.
    p.value.uint_val = 0;
    ASSERT_EQ(NiSetParamEx(&p), 0);
    NI_PARAM_DATA q{};
    q.param = NIP_BUF_MAX_BYTES;
    ASSERT_EQ(NiGetParamEx(&q), 0);
    EXPECT_EQ(q.datatype, NI_DT_UINT);
    EXPECT_EQ(q.value.uint_val, 0u);
    NiBufFree(&a);
    NiBufFree(&b);
    NiBufFree(&held);
    EXPECT_EQ(heapDelta(), 0);
}

TEST_F(Buffers, DuplicatesShareAndReleaseOnce) {
    NIBUFFER* own = nullptr;
    ASSERT_EQ(NiBufAlloc(&own, 16, nullptr), 0);
    own->len = 5;
    NIBUFFER* d1 = nullptr;
    NIBUFFER* d2 = nullptr;
    ASSERT_EQ(NiBufDup(&d1, own), 0);
    EXPECT_NE(body().find("NiBufDup: ref 1 for buf "), std::string::npos) << "the count before the raise";
    ASSERT_EQ(NiBufDup(&d2, d1), 0);  // of the base, never of a duplicate
    EXPECT_NE(body().find("NiBufDup: ref 2 for buf "), std::string::npos);
    // In a duplicate, pFreeFunc holds the base buffer and not a function, so the type has to be
    // looked at before the field is used.
    EXPECT_EQ(d2->pFreeFunc, own);
    EXPECT_EQ(d2->type, NIBUF_DUP);
    EXPECT_EQ(own->refCount, 3);
    EXPECT_EQ(heapDelta(), 16) << "duplicate headers are not counted";
    // Takes the count from 3 to 2: the owner's pointer becomes null, but the 16 bytes stay for the
    // two duplicates.
    NiBufFree(&own);
    EXPECT_EQ(own, nullptr);
    EXPECT_EQ(heapDelta(), 16);
    EXPECT_EQ(d1->len, 5u);
    // NiBufFree2 releases through NiBufFree, whose line it is.
    NiBufFree2(&d1);
    EXPECT_EQ(d1, nullptr);
    // NiBufFree traces the count after lowering it, NiBufDup before raising it: this release goes
    // from 2 to 1 and writes 1.
    EXPECT_NE(body().find("NiBufFree: ref 1 for buf "), std::string::npos);
    EXPECT_EQ(body().find("NiBufFree2: ref"), std::string::npos);
    NiBufFree(&d2);
    EXPECT_EQ(heapDelta(), 0);
}

TEST_F(Buffers, ReferenceCountStopsAtItsMaximum) {
    NIBUFFER* own = nullptr;
    ASSERT_EQ(NiBufAlloc(&own, 8, nullptr), 0);
    // The owner's reference and 65534 duplicates make 65535, the highest count allowed.
    std::vector<NIBUFFER*> dups(65534, nullptr);
    for (NIBUFFER*& d : dups) ASSERT_EQ(NiBufDup(&d, own), 0);
    EXPECT_EQ(own->refCount, 65535);
    NIBUFFER* one = nullptr;
    EXPECT_EQ(NiBufDup(&one, own), NIEINTERN);
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufDup: reference count at maximum (65535)");
    for (NIBUFFER*& d : dups) NiBufFree(&d);
    // 65535 - 65534 = 1 also proves that the refused duplicate did not raise the count.
    EXPECT_EQ(own->refCount, 1);
    NiBufFree(&own);
    EXPECT_EQ(heapDelta(), 0);
}

NIBUFFER* recycled = nullptr;
// NiBufFree calls this instead of releasing the buffer. The callback takes the buffer over and
// clears the caller's pointer; from then on whoever holds recycled has to free it.
void recycle(NIBUFFER** pp) {
    recycled = *pp;
    *pp = nullptr;
}

TEST_F(Buffers, RecycleKeepsTheMemoryCounted) {
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc2(&b, 32, nullptr, recycle), 0);
    // Moves data and len away from their first values. recycle does not touch them, so the reset
    // seen below is the work of NiBufFree.
    b->data += 4;
    b->len = 10;
    NIBUFFER* held = b;
    NiBufFree(&b);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(recycled, held);
    EXPECT_EQ(recycled->refCount, 1);
    EXPECT_EQ(recycled->len, 0u);
    EXPECT_EQ(recycled->data, recycled->space);
    EXPECT_EQ(heapDelta(), 32);
    // NiBufFree2 does not go through recycle; if it did, the buffer would be kept again and the 32
    // bytes would stay counted.
    NiBufFree2(&recycled);
    EXPECT_EQ(heapDelta(), 0);
}

int wrappedFrees = 0;
// Runs when the last reference is given up. NiBufUnWrap drops the header and returns the caller's
// memory, which then goes back to the allocator it came from.
void freeWrapped(NIBUFFER** pp) {
    ++wrappedFrees;
    std::free(NiBufUnWrap(pp));
}

TEST_F(Buffers, WrappedMemory) {
    auto* mem = static_cast<unsigned char*>(std::malloc(64));
    NIBUFFER* w = nullptr;
    int info = 7;
    NIBUFFER* full = nullptr;
    ASSERT_EQ(NiBufWrap(&full, mem, 64, 64, freeWrapped, nullptr), 0) << "data filling the whole space";
    // Unwrapping returns the memory without calling freeWrapped, so the same block can be wrapped
    // again below.
    EXPECT_EQ(NiBufUnWrap(&full), mem);
    ASSERT_EQ(NiBufWrap(&w, mem, 10, 64, freeWrapped, &info), 0);
    EXPECT_EQ(NiBufGetPtr(w), &info);
    EXPECT_EQ(heapDelta(), 0);
    NIBUFFER* d = nullptr;
    ASSERT_EQ(NiBufDup(&d, w), 0);
    EXPECT_EQ(NiBufGetPtr(d), &info);
    // Freeing the header under another holder would leave it dangling.
    NIBUFFER* probe = w;
    EXPECT_EQ(NiBufUnWrap(&probe), nullptr);
    EXPECT_EQ(probe, w);
    NiBufFree(&w);
    EXPECT_EQ(wrappedFrees, 0);
    // The duplicate was the last holder, so its release triggers the free function, once and for
    // the base.
    NiBufFree(&d);
    EXPECT_EQ(wrappedFrees, 1);
    NIBUFFER* own = nullptr;
    ASSERT_EQ(NiBufAlloc(&own, 4, nullptr), 0);
    NIBUFFER* keep = own;
    EXPECT_EQ(NiBufUnWrap(&own), nullptr);
    EXPECT_EQ(own, keep) << "an own buffer stays usable";
    NiBufFree(&own);
}

// Eight threads release duplicates of shared buffers: each buffer is freed once.
TEST_F(Buffers, SharedBuffersFromEightThreads) {
    constexpr int kBuffers = 64, kThreads = 8;
    std::vector<NIBUFFER*> base(kBuffers);
    std::vector<std::vector<NIBUFFER*>> dups(kThreads, std::vector<NIBUFFER*>(kBuffers));
    for (auto& b : base) ASSERT_EQ(NiBufAlloc(&b, 100, nullptr), 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            // Each thread fills only its own row, sized beforehand, so the vectors need no lock;
            // what the threads contend for is the reference counts of the 64 bases.
            for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(NiBufDup(&dups[t][i], base[i]), 0);
        });
    for (auto& t : ts) t.join();
    // Gives up the owners' references once every duplicate exists. Each base is then held by 8
    // duplicates, and whichever thread comes last frees it.
    for (auto& b : base) NiBufFree(&b);
    // Drops the joined thread objects; joining them a second time in the loop below would throw.
    ts.clear();
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kBuffers; ++i) NiBufFree(&dups[t][i]);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(heapDelta(), 0);
}

}  // namespace
