// Buffered handles in NI select sets: readiness from the record, the saved
// error, broken handles nobody waits for, both write rules, set modes, and
// many handles fed by a Python writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "names/names_cache.h"
#include "ni/api/ni_calls.h"
#include "ni/buf_fixture.h"
#include "ni/ni_internal.h"
#include "ni/nisel.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;
using ni_test::errField;

class SelHooks : public BufTest {
protected:
    void SetUp() override {
        BufTest::SetUp();
        ASSERT_EQ(NiSelNewSet2(&set, 512), 0);
    }
    void TearDown() override {
        NiSelDestroySet(&set);
        nibuf_newWriteFlagModeOff = false;
        BufTest::TearDown();
    }
    NISEL_IMPL* impl() { return static_cast<NISEL_IMPL*>(set); }
    // The next ready handle with its flags, or -1.
    int next(unsigned char* r, unsigned char* w) {
        unsigned char c = 0;
        const void* data = nullptr;
        return NiSelNext(set, r, w, &c, &data);
    }
    NISEL* set = nullptr;
};

TEST_F(SelHooks, WaitingMessageIsReportedWithoutASocketEvent) {
    CtrlPeer peer("data:one data:two sleep:500");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(NiBufIIn(h, x, 3000), 0);
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    EXPECT_EQ(x->mSetMode, 0) << "the socket is not asked while a message waits";
    EXPECT_EQ(x->mUserStat, NI_READ);
    ASSERT_EQ(NiSelSelect(set, 2000), 0);
    unsigned char r = 0, w = 0;
    EXPECT_EQ(next(&r, &w), h->mHdl);
    EXPECT_EQ(r, 1);
    NIBUFFER* in = nullptr;
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 0), 0);
    EXPECT_EQ(in->len, 3u);
    NiBufFree(&in);
    EXPECT_EQ(x->mSetMode & SISEL::READ, SISEL::READ);
    EXPECT_EQ(x->mUserStat, 0);
    // The second message comes through a socket event processed by the set.
    ASSERT_EQ(NiSelSelect(set, 2000), 0);
    EXPECT_EQ(next(&r, &w), h->mHdl);
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "two");
    NiBufFree(&in);
}

TEST_F(SelHooks, SavedErrorIsReadableAndWritable) {
    CtrlPeer peer("data:late sleep:300");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ | NI_WRITE, nullptr), 0);
    static const VUN_UTF16 who[] = u"test";
    ni_internal::niErrSet(__LINE__, NIEINTERN, u"%s: broken", who);
    NiBufISetError(h, x, NIEINTERN);
    // Data arriving after the error never takes the place of its saved copy.
    ::usleep(100000);
    niBufSelHooks.selProcess(h, x, impl(), 0, 1, 1);
    ErrClear();
    ASSERT_EQ(NiSelSelect(set, 2000), 0);
    unsigned char r = 0, w = 0;
    EXPECT_EQ(next(&r, &w), h->mHdl);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(w, 1);
    NIBUFFER* in = nullptr;
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 0), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "test: broken");
}

TEST_F(SelHooks, BrokenHandleNobodyWaitsForLeavesTheSet) {
    CtrlPeer peer("sleep:200 rst");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    ASSERT_EQ(NiSelClear(set, h->mHdl, 0), 0);
    ASSERT_EQ(impl()->clear(h->mHdl, NI_READ), 0);
    EXPECT_EQ(x->mUserMode, 0);
    peer.finish();
    NiSelSelect(set, 1000);
    EXPECT_EQ(x->mStat, NIBUF_ERR);
    EXPECT_EQ(NiSelIsMember(set, h->mHdl), 0);
    EXPECT_NE(body().find("err, no evt -> rem from set"), std::string::npos);
}

TEST_F(SelHooks, WriteRules) {
    for (bool oldRule : {false, true}) {
        SCOPED_TRACE(oldRule);
        nibuf_newWriteFlagModeOff = oldRule;
        CtrlPeer peer("sleep:300");
        NITAB* h = bufferedTo(peer);
        NI_XHDL* x = h->con.mpXhdl;
        ASSERT_EQ(NiSelSet(set, h->mHdl, NI_WRITE, nullptr), 0);
        EXPECT_EQ(x->mSetMode, SISEL::WRITE);
        ASSERT_EQ(NiSelSelect(set, 2000), 0);
        unsigned char r = 0, w = 0;
        EXPECT_EQ(next(&r, &w), h->mHdl);
        EXPECT_EQ(w, 1);
        EXPECT_EQ(x->mWritable, 1);
        EXPECT_EQ(x->mUserStat, NI_WRITE);
        // The default rule stops asking the socket once it was writable; the old one keeps asking.
        EXPECT_EQ(x->mSetMode, oldRule ? SISEL::WRITE : 0);
        NiSelClear(set, h->mHdl, 255);
        NiICloseHandle(h, 1, 0);
    }
}

TEST_F(SelHooks, SetModesAndForeignSets) {
    CtrlPeer peer("sleep:300");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(impl()->set(h->mHdl, NI_READ, nullptr, 1), 0);
    ASSERT_EQ(impl()->set(h->mHdl, NI_WRITE, nullptr, 0), 0);
    EXPECT_EQ(x->mUserMode, NI_READ | NI_WRITE) << "additive";
    ASSERT_EQ(impl()->set(h->mHdl, NI_WRITE, nullptr, 1), 0);
    EXPECT_EQ(x->mUserMode, NI_WRITE) << "absolute";
    unsigned char mode = 0;
    EXPECT_EQ(impl()->getMode(h->mHdl, &mode), 0);
    EXPECT_EQ(mode, NI_WRITE);
    NISEL* other = nullptr;
    ASSERT_EQ(NiSelNewSet2(&other, 16), 0);
    EXPECT_EQ(NiSelSet(other, h->mHdl, NI_READ, nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL).rfind("NiBufISelSet:  invalid set (", 0), 0u)
        << errField(ERR_FLD_DETAIL);
    NiSelDestroySet(&other);
    EXPECT_EQ(x->mpSelSet, impl());
    ASSERT_EQ(NiSelClear(set, h->mHdl, 255), 0);
    EXPECT_EQ(x->mpSelSet, nullptr);
    EXPECT_EQ(NiBufCheckPendingConn(h->mHdl, 0), 0);
    EXPECT_NE(body().find("connection established for hdl"), std::string::npos);
}

// A buffered connect left pending (the listener's backlog is full) completes
// when the set reports the socket writable.
TEST_F(SelHooks, PendingConnectIsCompletedByAWriteEvent) {
    ni_test::FullBacklog full;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL h = -1;
    ASSERT_EQ(NiBufHandleForAddr(&loop, full.port(), 0, &h), NIECONN_PENDING);
    EXPECT_EQ(NiHdlGetConStat(h), NI_CONN_WAIT);
    ASSERT_EQ(NiSelSet(set, h, NI_WRITE, nullptr), 0);
    full.acceptOne();
    full.acceptOne();
    unsigned char r = 0, w = 0;
    int ready = -1;
    for (int round = 0; round < 5 && ready != h; ++round)
        if (NiSelSelect(set, 2000) == 0) ready = next(&r, &w);
    EXPECT_EQ(ready, h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(NiHdlGetConStat(h), NI_CONNECTED);
    NiSelClear(set, h, 255);
    EXPECT_EQ(NiCloseHandle(h), 0);
}

// Joining and leaving a set are level-2 lines with the handle's trace switch on, else level 3.
TEST_F(SelHooks, AddAndRemoveLinesFollowTheHandlesTraceSwitch) {
    CtrlPeer peer("sleep:300");
    NITAB* h = bufferedTo(peer);
    const std::string hdl = std::to_string(h->mHdl);
    const auto count = [&](const std::string& text) { return occurrences(text); };
    for (const auto& r : kSwitchRows) {
        SCOPED_TRACE(std::to_string(r.traceSwitch) + " at level " + std::to_string(r.level));
        h->mTrace = r.traceSwitch;
        const int added = count("NiBufISelSet: add hdl " + hdl + " to set");
        const int removed = count("NiBufISelRemove: remove hdl " + hdl + " from set");
        ct_level = r.level;
        ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
        ASSERT_EQ(impl()->remove(h->mHdl, 0), 0);
        ct_level = 2;
        EXPECT_EQ(count("NiBufISelSet: add hdl " + hdl + " to set"), added + (r.written ? 1 : 0));
        EXPECT_EQ(count("NiBufISelRemove: remove hdl " + hdl + " from set"), removed + (r.written ? 1 : 0));
    }
}

// A buffered connect that does not complete: a saved error comes first, a
// connect still pending fails the check and drops the peer's name from the
// host cache, a write event leaves it waiting, and a refusal reaches the caller.
TEST_F(SelHooks, PendingConnectFailures) {
    std::optional<ni_test::FullBacklog> full(std::in_place);
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL a = -1, b = -1, c = -1;
    ASSERT_EQ(NiBufHandleForAddr(&loop, full->port(), 0, &a), NIECONN_PENDING);
    ASSERT_EQ(NiBufHandleForAddr(&loop, full->port(), 0, &b), NIECONN_PENDING);
    ASSERT_EQ(NiBufHandleForAddr(&loop, full->port(), 0, &c), NIECONN_PENDING);
    NITAB* ha = NiIHdlToEntry(a);
    static const VUN_UTF16 who[] = u"test";
    ni_internal::niErrSet(__LINE__, NIECONN_BROKEN, u"%s: broken", who);
    NiBufISetError(ha, ha->con.mpXhdl, NIECONN_BROKEN);
    EXPECT_EQ(NiBufCheckPendingConn(a, 0), NIECONN_BROKEN);
    const auto traced = [&](const std::string& text) { return body().find(text) != std::string::npos; };
    EXPECT_TRUE(traced("NiBufCheckPendingConn: connect failed for hdl " + std::to_string(a) +
                       " (rc=" + std::to_string(NIECONN_BROKEN) + ") #1"))
        << body();

    ASSERT_EQ(NiIHSBufFlush(), 0);
    ASSERT_EQ(NiISetHBufEntry(0, u"pending.test", u"127.0.0.1", STAT_VALID_ADDR | STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(NiBufCheckPendingConn(b, 0), NIETIMEOUT);
    EXPECT_TRUE(traced("NiBufCheckPendingConn: connect failed for hdl " + std::to_string(b) +
                       " (rc=" + std::to_string(NIETIMEOUT) + ") #2"))
        << body();
    NI_NODEADDR cached{};
    EXPECT_EQ(NiIGetNodeAddr(u"pending.test", NiProtoFam::Unspec, &cached, NiLookupMode::CacheOnly, nullptr),
              NIEHOST_UNKNOWN)
        << "the peer's name left the host cache";

    NITAB* hc = NiIHdlToEntry(c);
    NI_XHDL* xc = hc->con.mpXhdl;
    niBufSelHooks.selProcess(hc, xc, impl(), 0, 0, 1);
    EXPECT_EQ(hc->mType, NI_CONN_WAIT);
    EXPECT_EQ(xc->mStat, NIBUF_OK);
    EXPECT_EQ(xc->mWritable, 0);
    EXPECT_TRUE(traced("*** WARNING => NiBufISelProcess: hdl " + std::to_string(c) +
                       " connection still in progress after write event"))
        << body();

    // Without the listener the next connect attempt is answered by a reset.
    full.reset();
    pollfd p{hc->con.mSocket.socketNo, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    niBufSelHooks.selProcess(hc, xc, impl(), 0, 0, 1);
    EXPECT_EQ(xc->mStat, NIBUF_ERR);
    EXPECT_EQ(NiBufCheckPendingConn(c, 0), NIECONN_REFUSED) << "the saved error";
    EXPECT_EQ(NiBufCheckPendingConn(b, 10000), NIECONN_REFUSED);
    for (NI_HDL h : {a, b, c}) EXPECT_EQ(NiCloseHandle(h), 0);
}

// A write event that cannot empty the out-queue: the handle goes into its
// error state and the queued messages are released.
TEST_F(SelHooks, FailedWriteReleasesTheOutQueue) {
    CtrlPeer peer("--rcvbuf 4096 gate rst");
    NITAB* h = withQueuedMessages(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_NE(x->mpOutQueue, nullptr);
    peer.openGate();
    peer.finish();
    niBufSelHooks.selProcess(h, x, impl(), 0, 0, 1);
    EXPECT_EQ(x->mStat, NIBUF_ERR);
    EXPECT_EQ(x->mpOutQueue, nullptr);
    EXPECT_EQ(x->mpCurrOut, nullptr);
    EXPECT_EQ(x->mUserQueueLen, 0u);
    EXPECT_NE(body().find("NiBufISelProcess handle in error state -> free OutQueues"), std::string::npos)
        << body();
    EXPECT_NE(body().find("NiBufISelProcess: freed out-queue (hdl " + std::to_string(h->mHdl)),
              std::string::npos);
}

// A buffered handle whose socket sits above any select mask: the set, the
// send and the receive all work.
TEST_F(SelHooks, DescriptorAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1200";
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    {
        CtrlPeer peer("data:high frame sleep:300");
        NITAB* h = bufferedTo(peer);
        ASSERT_NE(h, nullptr);
        const int high = ::fcntl(h->con.mSocket.socketNo, F_DUPFD_CLOEXEC, 1100);
        ASSERT_GE(high, 1100);
        ::close(h->con.mSocket.socketNo);
        h->con.mSocket.socketNo = high;
        ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
        ASSERT_EQ(NiSelSelect(set, 3000), 0);
        unsigned char r = 0, w = 0;
        EXPECT_EQ(next(&r, &w), h->mHdl);
        NIBUFFER* in = nullptr;
        ASSERT_EQ(NiBufReceive(h->mHdl, &in, 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "high");
        NiBufFree(&in);
        NIBUFFER* out = nullptr;
        ASSERT_EQ(NiBufAlloc(&out, 5, u"test"), 0);
        std::memcpy(out->data, "above", 5);
        out->len = 5;
        EXPECT_EQ(NiBufSend(h->mHdl, &out, 2000), 0);
        EXPECT_EQ(peer.finish(), ni_test::hex(std::string("above")));
        NiSelClear(set, h->mHdl, 255);
        NiICloseHandle(h, 1, 0);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The poll set with a switch that makes it refuse to ask a socket for writing.
class RefusingPoll : public SISEL_POLL {
public:
    int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) override {
        if (refuse && (mode & WRITE) != 0) return SI_EINTERN;
        return SISEL_POLL::set(sock, mode, data, absolute);
    }
    bool refuse = false;
};

// A message queued behind a slow reader needs the socket asked for writing;
// when the set refuses that, the send fails but NI keeps the message: the
// caller's pointer is cleared and the queue is freed at close (LSan).
TEST_F(SelHooks, FailedRegistrationAfterQueueingKeepsTheMessageWithNi) {
    auto* refusing = new RefusingPoll;
    delete impl()->spec;
    impl()->spec = refusing;
    refusing->regCBFunc(&impl()->mCbFuncs);
    ASSERT_EQ(impl()->init(512), 0);
    CtrlPeer peer("--rcvbuf 4096 gate");
    NITAB* h = bufferedTo(peer);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    refusing->refuse = true;
    // Fill the socket until a send has to queue.
    int rc = 0;
    for (int i = 0; i < 400 && rc == 0; ++i) {
        NIBUFFER* b = nullptr;
        ASSERT_EQ(NiBufAlloc(&b, 65536, u"test"), 0);
        b->len = 65536;
        rc = NiBufSend(h->mHdl, &b, 0);
        if (rc == NIEQUE_FULL) rc = 0;
        EXPECT_EQ(b, nullptr) << "send " << i << " rc " << rc;
        if (b != nullptr) NiBufFree(&b);
    }
    EXPECT_EQ(rc, NIEINTERN);
    EXPECT_NE(h->con.mpXhdl->mpOutQueue, nullptr);
    refusing->refuse = false;
    peer.openGate();
    NiSelClear(set, h->mHdl, 255);
    NiICloseHandle(h, 1, 0);
}

// 200 buffered handles in one set, each sent two messages by one Python writer.
TEST_F(SelHooks, ManyHandlesEveryMessageOnce) {
    constexpr int kConns = 200;
    while (niIsInitialized.load() > 0) NiExit();
    ASSERT_EQ(NiInit2(1024), 0);
    ni_test::setUdsPath(dir.path());
    NiSelDestroySet(&set);
    ASSERT_EQ(NiSelNewSet2(&set, 512), 0);
    CtrlPeer peer("--conns " + std::to_string(kConns) + " data:a data:b sleep:3000");
    std::map<int, std::string> got;
    for (int i = 0; i < kConns; ++i) {
        NITAB* h = bufferedTo(peer);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
        got[h->mHdl];
    }
    int messages = 0, foreign = 0;
    for (int round = 0; round < 1000 && messages < 2 * kConns; ++round) {
        if (NiSelSelect(set, 2000) != 0) continue;
        unsigned char r = 0, w = 0;
        for (int hdl; (hdl = next(&r, &w)) != -1;) {
            NIBUFFER* in = nullptr;
            if (!r || got.count(hdl) == 0 || NiBufReceive(hdl, &in, 0) != 0) {
                ++foreign;
                continue;
            }
            got[hdl].append(reinterpret_cast<char*>(in->data), in->len);
            NiBufFree(&in);
            ++messages;
        }
    }
    EXPECT_EQ(messages, 2 * kConns);
    EXPECT_EQ(foreign, 0);
    for (const auto& [hdl, text] : got) EXPECT_EQ(text, "ab") << hdl;
    NiCloseAll();
}

}  // namespace
