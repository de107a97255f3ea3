// The handle table: numbering, reuse, exhaustion, the keep-or-free rule and
// the counters, each in a fresh process; closes during running calls; and
// the stream driver's checks of options, direction and phase.
#include <functional>

#include "cs_helpers.h"

namespace {

using namespace cstest;

// Runs the body in a child that re-executes this test alone, so the table
// starts empty even when earlier tests of the program used handles.
void InFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
#define IN_FRESH_PROCESS(...) InFreshProcess([] { __VA_ARGS__; })

TEST(Handles, NumberingAndReuse) {
    IN_FRESH_PROCESS({
        int a, b, c;
        EXPECT_EQ(CsRGetHandle(&a), 0);
        EXPECT_EQ(a, 302);
        EXPECT_EQ(CsRGetHandle(&b), 0);
        EXPECT_EQ(b, 303);
        CsRCloseHandle(302);
        EXPECT_EQ(CsTestValidHandle(302), 0);
        EXPECT_EQ(CsRGetHandle(&c), 0);
        EXPECT_EQ(c, 302);
    });
}

TEST(Handles, ExhaustionStoresTheCode) {
    IN_FRESH_PROCESS({
        int h = 0;
        for (int i = 0; i < 998; i++) EXPECT_EQ(CsRGetHandle(&h), 0);
        EXPECT_EQ(h, 1299);
        EXPECT_EQ(CsRGetHandle(&h), CS_E_NO_FREE_HANDLE);
        EXPECT_EQ(h, CS_E_NO_FREE_HANDLE);
        CsRCloseHandle(700);
        EXPECT_EQ(CsRGetHandle(&h), 0);
        EXPECT_EQ(h, 700);
    });
}

TEST(Handles, OutOfRangeAndValidity) {
    IN_FRESH_PROCESS({
        int h;
        CsRGetHandle(&h);
        for (int bad : {-85, -1, 0, 299, 1300, 5000}) {
            CsRCloseHandle(bad);
            EXPECT_EQ(CsTestValidHandle(bad), 0) << bad;
        }
        EXPECT_EQ(CsTestValidHandle(302), 1);
        // A slot claimed by number, which then has no context... claimed and released.
        EXPECT_EQ(CsOpenHandle(300), 1);
        EXPECT_EQ(CsTestValidHandle(300), 1);
        EXPECT_EQ(CsOpenHandle(300), 0);
        CsRCloseHandle(300);
        EXPECT_EQ(CsTestValidHandle(300), 0);
        // A second close of a released handle does nothing.
        CsRCloseHandle(302);
        CsRCloseHandle(302);
        EXPECT_EQ(CsRGetHandle(&h), 0);
        EXPECT_EQ(h, 302);
    });
}

// Whether a release keeps the slot's context.
TEST(Handles, KeepOrFreeRule) {
    IN_FRESH_PROCESS({
        using vun::cs::TestSlotHasContext;
        int h;
        // 302 always gives its context back: slot 1 has none.
        CsRGetHandle(&h);
        CsRCloseHandle(302);
        EXPECT_FALSE(TestSlotHasContext(2));
        CsRGetHandle(&h);  // 302 stays open: its slot holds a context
        // Fewer than 10 hand-outs: freed.
        for (int i = 0; i < 9; i++) {
            CsRGetHandle(&h);
            EXPECT_EQ(h, 303);
            CsRCloseHandle(303);
            EXPECT_FALSE(TestSlotHasContext(3)) << i;
        }
        // The tenth: kept while the lower neighbour keeps one and the sum is at most 256.
        CsRGetHandle(&h);
        CsRCloseHandle(303);
        EXPECT_TRUE(TestSlotHasContext(3));
        // Without a context below: freed.
        CsRGetHandle(&h);
        CsRCloseHandle(302);
        CsRCloseHandle(303);
        EXPECT_FALSE(TestSlotHasContext(3));
        // Sum above 256: kept only while the count reaches sum/128.
        CsRGetHandle(&h);
        CsRGetHandle(&h);
        vun::cs::TestSetSumUse(1000);  // count 12 >= 1000/128
        CsRCloseHandle(303);
        EXPECT_TRUE(TestSlotHasContext(3));
        CsRGetHandle(&h);
        vun::cs::TestSetSumUse(100000);
        CsRCloseHandle(303);
        EXPECT_FALSE(TestSlotHasContext(3));
    });
}

// Closing all releases every handle, one in a running call at its end, and
// the rising keep-or-free rule then gives every context back.
TEST(Handles, CloseAllReleasesEverySlot) {
    IN_FRESH_PROCESS({
        using vun::cs::TestSlotHasContext;
        int h;
        for (int i = 0; i < 4; i++) CsRGetHandle(&h);  // 302 to 305
        // 303 keeps a kept context while free: ten hand-outs with 302 open.
        CsRCloseHandle(303);
        for (int i = 0; i < 9; i++) {
            CsRGetHandle(&h);
            CsRCloseHandle(h);
        }
        ASSERT_TRUE(TestSlotHasContext(3));
        ASSERT_NE(vun::cs::PinContext(305), nullptr);
        CsRCloseAllHandles();
        for (int handle : {302, 303, 304, 305}) EXPECT_EQ(CsTestValidHandle(handle), 0) << handle;
        for (int slot : {2, 3, 4}) EXPECT_FALSE(TestSlotHasContext(slot)) << slot;
        // The running call's slot stays taken until the call ends.
        EXPECT_TRUE(TestSlotHasContext(5));
        int got[4];
        for (int& g : got) CsRGetHandle(&g);
        EXPECT_EQ(got[0], 302);
        EXPECT_EQ(got[3], 306);
        vun::cs::UnpinContext(305);
        CsRGetHandle(&h);
        EXPECT_EQ(h, 305);
    });
}

TEST(Handles, CountersRestartAt2To31) {
    IN_FRESH_PROCESS({
        int h;
        CsRGetHandle(&h);
        CsRCloseHandle(h);
        vun::cs::TestSetSumUse(0x80000000u);
        CsRGetHandle(&h);
        EXPECT_EQ(vun::cs::TestGetUseCount(2), 1u);
        EXPECT_EQ(ResetCounter(), 1);
        EXPECT_EQ(vun::cs::TestGetUseCount(2), 0u);
    });
}

// A close while a call runs on the handle waits for the end of that call.
TEST(Handles, CloseDuringACallIsDeferred) {
    int h;
    ASSERT_EQ(CsRGetHandle(&h), 0);
    auto* ctx = vun::cs::PinContext(h);
    ASSERT_NE(ctx, nullptr);
    CsRCloseHandle(h);
    EXPECT_EQ(CsTestValidHandle(h), 0);
    // The slot is not handed out again while the call runs.
    int other;
    ASSERT_EQ(CsRGetHandle(&other), 0);
    EXPECT_NE(other, h);
    vun::cs::UnpinContext(h);
    CsRCloseHandle(other);
    int again;
    ASSERT_EQ(CsRGetHandle(&again), 0);
    CsRCloseHandle(again);
}

TEST(Driver, OptionsAndHeaders) {
    Handle h;
    unsigned char head[8];
    int rd, wr;
    Bytes out(100);
    // Unknown algorithm: refused at the start and on every later call.
    EXPECT_EQ(CsRCompress(h.h, 10, nullptr, 0, head, 8, 5, &rd, &wr), CS_E_UNKNOWN_ALG);
    EXPECT_EQ(CsRCompress(h.h, 10, head, 1, out.data(), 100, 0, &rd, &wr), CS_E_UNKNOWN_ALG);
    EXPECT_EQ(CsRCompress(h.h, 10, head, 1, out.data(), 100, 4, &rd, &wr), CS_E_UNKNOWN_ALG);
    unsigned char bad[8] = {10, 0, 0, 0, 0x13, 0x1F, 0x9D, 2};
    EXPECT_EQ(CsRInitDecompress(h.h, bad), CS_E_UNKNOWN_ALG);
    EXPECT_EQ(CsRDecompress(h.h, bad, 7, out.data(), 100, CS_INIT, &rd, &wr), CS_E_IN_BUFFER_LEN);
    EXPECT_EQ(CsRSetHead(head, -1, 0x12, 2), CS_E_STREAM_LEN);
    unsigned char magic[8] = {1, 0, 0, 0, 0x12, 0x1F, 0x9E, 2};
    EXPECT_EQ(CsRGetLen(magic), CS_E_FILENOTCOMPRESSED);
    EXPECT_EQ(CsRInitCompress(h.h, head, -1, 0x22), CS_E_STREAM_LEN);
    EXPECT_EQ(CsRCompress(h.h, 10, nullptr, 0, out.data(), 7, 0x23, &rd, &wr), CS_E_OUT_BUFFER_LEN);
    EXPECT_EQ(CsRCompress(-5, 1, head, 1, out.data(), 100, 1, &rd, &wr), CS_E_INVALID_HANDLE);
}

// Calls that match no running stream never reach a codec.
TEST(Driver, CallsMustMatchTheRunningStream) {
    Handle h;
    Bytes out(5000);
    int rd, wr;
    Bytes data = TextData(1000);
    // Fresh handle: nothing started.
    EXPECT_EQ(CsRDecompress(h.h, data.data(), 100, out.data(), 5000, 0, &rd, &wr), CS_E_NO_BLOCK_STATE);
    EXPECT_EQ(CsRCompress(h.h, 100, data.data(), 100, out.data(), 5000, 0, &rd, &wr), CS_E_NO_BLOCK_STATE);
    // A compression stream cannot be continued as a decompression.
    ASSERT_EQ(CsRCompress(h.h, 1000, data.data(), 500, out.data(), 5000, 0x23, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(CsRDecompress(h.h, data.data(), 100, out.data(), 5000, 0, &rd, &wr), CS_E_NO_BLOCK_STATE);
    ASSERT_EQ(CsRCompress(h.h, 1000, data.data() + 500, 500, out.data(), 5000, 0, &rd, &wr),
              CS_END_OF_STREAM);
    // After the end: 1, nothing read or written.
    EXPECT_EQ(CsRCompress(h.h, 1000, data.data(), 500, out.data(), 5000, 0, &rd, &wr), CS_END_OF_STREAM);
    EXPECT_EQ(rd + wr, 0);
}

// In plain mode a codec's refusal becomes the last result: a call without
// input after it is no second call without input, so 3 stays 3.
TEST(Driver, ARefusalBecomesTheLastResultInPlainMode) {
    Bytes data = TextData(3000, 53);
    Bytes s = Compress(data, 0x22);
    Handle h;
    Bytes out(5000);
    int rd, wr;
    ASSERT_EQ(CsRDecompress(h.h, s.data(), 8, out.data(), 5000, CS_INIT, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, 0, out.data(), 5000, 0, &rd, &wr), CS_E_IN_EXPECTED);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, 0, out.data(), 0, 0, &rd, &wr), CS_E_BOTH_ZERO);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, 0, out.data(), 5000, 0, &rd, &wr), CS_END_INBUFFER);
    EXPECT_EQ(CsRDecompress(h.h, s.data() + 8, 0, out.data(), 5000, 0, &rd, &wr), CS_E_IN_EXPECTED);
    ASSERT_EQ(CsRDecompress(h.h, s.data() + 8, static_cast<int>(s.size() - 8), out.data(), 5000, 0, &rd, &wr),
              CS_END_OF_STREAM);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + wr), data);
}

TEST(Driver, OutputZeroAfterTwo) {
    Bytes data = TextData(20000, 52);
    // Plain and block mode.
    for (int alg : {0x02, 0x00, 0x2A, 0x08}) {
        Bytes s = Compress(data, alg);
        Handle h;
        Bytes out(100);
        int rd, wr;
        ASSERT_EQ(CsRInitDecompress(h.h, s.data()), 0);
        ASSERT_EQ(
            CsRDecompress(h.h, s.data() + 8, static_cast<int>(s.size() - 8), out.data(), 100, 0, &rd, &wr),
            CS_END_OUTBUFFER);
        EXPECT_EQ(CsRDecompress(h.h, s.data() + 8 + rd, 10, out.data(), 0, 0, &rd, &wr),
                  (alg & 6) == 0x02 ? CS_E_OUT_EXPECTED : CS_E_OUT_BUFFER_LEN)
            << alg;
    }
    Handle c;
    Bytes out(20);
    int rd, wr;
    ASSERT_EQ(CsRCompress(c.h, 20000, data.data(), 20000, out.data(), 20, 0x23, &rd, &wr), CS_END_OUTBUFFER);
    EXPECT_EQ(CsRCompress(c.h, 20000, data.data() + rd, 0, out.data(), 0, 0, &rd, &wr), CS_E_OUT_EXPECTED);
}

}  // namespace
