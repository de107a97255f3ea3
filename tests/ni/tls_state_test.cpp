// The TLS seam of buffered handles, driven by setting the TLS state byte the
// way the TLS steps will: the state check, pending TLS output, a send queued
// while a handshake runs and no WRITE asked of the socket meanwhile; and the
// remaining edges of the engine (an oversized peer record, one deadline per call).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ni/buf_fixture.h"
#include "ni/nisel.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;

TEST_F(BufTest, SslStateCheck) {
    EXPECT_EQ(NiISSLCheckState(nullptr, u"test", 1), NIEINVAL);
    CtrlPeer peer("sleep:100");
    NITAB* h = bufferedTo(peer);
    struct Row {
        unsigned char state;
        int rc;
        bool pendingWrite;
    };
    const Row rows[] = {
        {0, 0, false},
        {9, 0, false},
        {5, NIESSL_ERROR, false},  // a write step: the TLS layer is not there yet
        {1, NIESSL_ERROR, false},  // stuck: one write step, which fails
        {13, NIESSL_ERROR, true},  // established with output: one write step
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.state));
        h->mSSLState = r.state;
        EXPECT_EQ(NiISSLCheckState(h, u"test", 1), r.rc);
        EXPECT_EQ(NiBufHasPendingSslWrite(h), r.pendingWrite);
    }
    h->mSSLState = 0;
    EXPECT_NE(body().find("NiISSLCheckState: no SSL active on hdl"), std::string::npos);
}

TEST_F(BufTest, SendDuringHandshakeIsQueuedAndNoWriteIsAsked) {
    CtrlPeer peer("sleep:300 record");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 16), 0);
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_WRITE, nullptr), 0);
    h->mSSLState = NI_SSL_ACTIVE;
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufAlloc(&b, 4, nullptr), 0);
    b->len = 4;
    EXPECT_EQ(NiBufSend(h->mHdl, &b, 0), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(x->mpCurrOut, nullptr) << "queued, not written";
    EXPECT_EQ(x->mSetMode & SISEL::WRITE, 0);
    EXPECT_EQ(x->mUserStat & NI_WRITE, 0);
    EXPECT_NE(body().find("want WRITE but SSL HS ongoing"), std::string::npos);
    h->mSSLState = 0;
    NiSelDestroySet(&set);
    NiICloseHandle(h, 1, 0);
    EXPECT_EQ(peer.finish(), "") << "nothing went out during the handshake";
}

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
