// The remaining edges of the buffered engine: an oversized peer record, one
// deadline per call. (The TLS state check runs on real sessions in
// tests/tls/ni_handles_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ni/buf_fixture.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;

TEST_F(BufTest, OversizedPeerRecordIsConsumed) {
    CtrlPeer peer("bigrterr data:after");
    NITAB* h = bufferedTo(peer);
    EXPECT_EQ(NiBufIIn(h, h->con.mpXhdl, 3000), NIEROUT_INTERN);
    NIBUFFER* in = nullptr;
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(in->len, 5u);
    NiBufFree(&in);
}

// A receive that also pushes output to a slow reader keeps one deadline: each
// writable event no longer restarts the whole time-out.
TEST_F(BufTest, ReceiveKeepsOneDeadline) {
    CtrlPeer peer("--rcvbuf 4096 slowread:4000");
    NITAB* h = bufferedTo(peer);
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 8 << 20, nullptr), 0);
    b->len = 8 << 20;
    ASSERT_EQ(NiBufSend(h->mHdl, &b, 0), 0);
    NIBUFFER* in = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 500), NIETIMEOUT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_LT(ms, 2500) << "the time-out is one budget for the whole call";
    NiICloseHandle(h, 1, 0);
}

}  // namespace
