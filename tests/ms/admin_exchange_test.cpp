// The admin-opcode exchange against the test message server: the message
// flag, one-way and unawaited requests, time-outs with wake-ups, results and
// mserrnos, limits, the trace of one exchange, and replies that belong to
// another request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

// Admin-opcode heads typed from the opcode table: keep-alive (33) and the
// hardware id (10), version 1, charset 0.
const unsigned char kNoop[4] = {33, 0, 1, 0};
const unsigned char kHwid[4] = {10, 0, 1, 0};

class MsExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ms_.running());
        ASSERT_TRUE(ms_.ok("set", R"("serve": true, "opcodes": {"10": {"body": "4857"}})"));
        ASSERT_EQ(ms_test::TestAttach(&conn_, u"127.0.0.1", ms_test::U16(ms_.service())), 0);
        ASSERT_GT(ms_.acceptedConn(), 0);
        ASSERT_TRUE(ms_.ok("client", R"("name": "-", "msgtypes": 0, "version": 4)"));
    }
    void TearDown() override { MsIDetach(&conn_); }

    int Exchange(const unsigned char* request, int len, unsigned char answer, int timeout,
                 unsigned char opcode = 0xFF) {
        reply_ = nullptr;
        replyLen_ = -7;
        return MsOpSendReceive(&conn_, opcode == 0xFF ? request[0] : opcode, request, len, &reply_,
                               &replyLen_, answer, timeout, MsOpFlag(answer, timeout));
    }
    // Waits until the peer has written a keep-alive reply since the last
    // "forget" (on loopback it then lies in our socket), so that a short wait
    // cannot miss it.
    void SentNoopReply() {
        ASSERT_TRUE(ms_.expect(R"("dir": "out", "kind": "msg", "opcode": 33)", 20000).has_value());
    }
    // The next request the peer records.
    std::optional<vuntest::Json> Request() { return ms_.expect(R"("dir": "in", "kind": "msg")"); }
    bool NothingSent() { return !ms_.expect(R"("dir": "in", "kind": "msg")", 300).has_value(); }
    std::string Reply() const {
        return std::string(reinterpret_cast<const char*>(reply_), static_cast<size_t>(replyLen_));
    }

    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript()};
    MS_CONNECTION conn_;
    unsigned char* reply_ = nullptr;
    int replyLen_ = -7;
};

TEST_F(MsExchange, FlagFollowsAnswerAndTimeOut) {
    // One-way: nothing is read, the peer answers nothing to it.
    EXPECT_EQ(Exchange(kNoop, 4, 0, -2), 0);
    auto one = Request();
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->num("msflag"), MS_ONE_WAY);
    EXPECT_EQ(one->num("msiflag"), MS_SEND_NAME);
    EXPECT_EQ(one->str("toname"), "MSG_SERVER" + std::string(30, ' '));
    EXPECT_EQ(one->str("mskey"), "0000000000000000");
    EXPECT_EQ(one->num("msgtypes"), 0);
    EXPECT_EQ(one->num("mserrno"), 0);
    EXPECT_EQ(one->str("data_hex"), "21000100");
    EXPECT_EQ(replyLen_, -7);

    // Not awaited: a request whose reply is left for the caller's receive.
    EXPECT_EQ(Exchange(kNoop, 4, 0, 0), 0);
    auto req = Request();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->num("msflag"), MS_REQUEST);
    unsigned char* data = nullptr;
    int len = 0;
    ASSERT_EQ(MsIReceive(&conn_, &data, &len, nullptr, nullptr, nullptr, 10000, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), std::string("\x21\0\x01\0", 4));

    // Awaited: the reply's result and data.
    EXPECT_EQ(Exchange(kHwid, 4, 1, 10000), 0);
    EXPECT_EQ(Reply(), std::string("\x0a\0\x01\0HW", 6));
}

TEST_F(MsExchange, ResultsOfTheReply) {
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"retcode": 19})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 10000), MSOP_NOTSET);
    EXPECT_EQ(replyLen_, 4);
    EXPECT_EQ(reply_[1], 19);

    // More replies follow: the result, the reply's body, its length untouched.
    ASSERT_TRUE(
        ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"mserrno": -28, "body": "41"})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 10000), MSEMOREDATA);
    ASSERT_NE(reply_, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply_), 5), std::string("\x21\0\x01\0A", 5));
    EXPECT_EQ(replyLen_, -7);

    // A shutdown message ends the wait.
    ASSERT_TRUE(
        ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"mserrno": -14, "msflag": 1})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, -1), MSESHUTDOWN);

    // A reply without the whole head.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"data": "2100"})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(conn_.attached, 1);
}

TEST_F(MsExchange, WakeUpsAndEmptyWaits) {
    // Without limit, wake-ups before the reply are passed over.
    ASSERT_TRUE(ms_.ok(
        "on",
        R"("match": {"opcode": 33}, "count": 1, )"
        R"("reply": [{"wakeup": 3}, {"wakeup": 3, "delay_ms": 200}, {"retcode": 0, "delay_ms": 300}])"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, -1), 0);
    EXPECT_EQ(replyLen_, 4);
    // So is a message whose header says no message came.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, )"
                             R"("reply": [{"mserrno": -2}, {"retcode": 0, "delay_ms": 200}])"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, -1), 0);
    EXPECT_EQ(replyLen_, 4);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"mserrno": -2})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 10000), MSENOMSG);

    // With a time-out the first wake-up or empty wait ends the call.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": [{"wakeup": 3}])"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 10000), MSEWAKEUP);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"ignore": true})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 300), MSENOMSG);
    EXPECT_EQ(conn_.attached, 1);
}

TEST_F(MsExchange, RefusedBeforeSending) {
    std::vector<unsigned char> big(32001, 0);
    big[0] = 33;
    EXPECT_EQ(Exchange(big.data(), 32001, 1, 1000), MSEINVAL);
    EXPECT_TRUE(NothingSent());
    MsIDetach(&conn_);
    EXPECT_EQ(Exchange(kNoop, 4, 1, 1000), MSEINVAL);  // not attached
    // A refusal is traced as failed only where an answer was wanted.
    vuntest::TraceFile trace(2);
    EXPECT_EQ(MsOpRequest(&conn_, u"MsNoAnswer", kNoop, 4, 0, -2, nullptr, nullptr, nullptr, nullptr),
              MSEINVAL);
    EXPECT_EQ(MsOpRequest(&conn_, u"MsAnswer", kNoop, 4, 1, 1000, nullptr, nullptr, nullptr, nullptr),
              MSEINVAL);
    const std::string text = trace.Text();
    EXPECT_EQ(text.find("MsNoAnswer : failed"), std::string::npos) << text;
    EXPECT_NE(text.find("MsAnswer : failed "), std::string::npos) << text;
}

// A request the NI out-queue holds: -101 at once, no reply awaited.
TEST_F(MsExchange, QueuedRequestIsNotAwaited) {
    ASSERT_TRUE(ms_.ok("hold", R"("on": true, "rcvbuf": 4096)"));
    ASSERT_EQ(NiSetSO_SndBuf(conn_.hdl, 4096), 0);
    for (const auto& [id, value] : {std::pair{NIBUFHP_MAXQUEUE, 5u}, {NIBUFHP_WARNQUEUE, 1u}}) {
        NI_PARAM_DATA p{};
        p.param = id;
        p.datatype = NI_DT_UINT;
        p.value.uint_val = value;
        ASSERT_EQ(NiSetHdlParamEx(conn_.hdl, &p), 0);
    }
    conn_.ms_timeS = 0;
    std::vector<unsigned char> request(30000, 0);
    request[0] = 33;
    unsigned char key[8] = {};
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i)
        rc = MsISnd2(&conn_, request.data(), 30000, nullptr, 0, u"APP1", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0);
    ASSERT_EQ(rc, MSENIQUEUE);
    EXPECT_EQ(Exchange(request.data(), 30000, 1, -1), MSENIQUEUE);
    EXPECT_EQ(replyLen_, -7);
    EXPECT_EQ(reply_, nullptr);
}

TEST_F(MsExchange, TraceOfOneExchange) {
    std::string text;
    {
        vuntest::TraceFile trace(2);
        ASSERT_EQ(Exchange(kNoop, 4, 1, 10000), 0);
        // The opcode argument 0: no "Received" lines.
        ASSERT_EQ(Exchange(kNoop, 4, 1, 10000, 0), 0);
        text = trace.Text();
    }
    std::vector<std::string> mine;
    for (const std::string& line : ms_test::TraceLines(text))
        if (line.rfind("MsSndName", 0) == 0 || line.rfind("Send ", 0) == 0 ||
            line.rfind("Received", 0) == 0 || line.rfind("MsOpReceive", 0) == 0 ||
            line.rfind("MsISnd2", 0) == 0 || line.rfind("MsIReceive", 0) == 0)
            mine.push_back(line);
    const std::vector<std::string> golden = {
        "MsISnd2: send msg (ms hdr/msg 110/4 bytes) to name MSG_SERVER          , type 0, key -",
        "MsSndName: MS_NOOP ok",
        "Send 4 bytes to MSG_SERVER                              ",
        "MsIReceive: received msg (ms hdr/msg 110/4 bytes), flag 3, from MSG_SERVER          , typ 0, key -",
        "Received 4 bytes from MSG_SERVER                              ",
        "Received opcode MS_NOOP from msg_server, reply MSOP_OK",
        "MsOpReceive: ok",
        "MsISnd2: send msg (ms hdr/msg 110/4 bytes) to name MSG_SERVER          , type 0, key -",
        "MsSndName:  ok",
        "Send 4 bytes to MSG_SERVER                              ",
        "MsIReceive: received msg (ms hdr/msg 110/4 bytes), flag 3, from MSG_SERVER          , typ 0, key -",
        "MsOpReceive: ok",
    };
    EXPECT_EQ(mine, golden);
}

// A reply is the message that carries the request's opcode: replies to
// other requests are dropped, within the same time-out.
TEST_F(MsExchange, RepliesOfOtherRequestsAreDropped) {
    // Late: the first request times out, its reply comes before the next one's.
    ASSERT_TRUE(
        ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "delay_ms": 3000, "reply": {"retcode": 19})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 200), MSENOMSG);
    EXPECT_EQ(Exchange(kHwid, 4, 1, 20000), 0);
    EXPECT_EQ(Reply(), std::string("\x0a\0\x01\0HW", 6));

    // Not awaited, then another opcode: its reply is dropped.
    EXPECT_EQ(Exchange(kNoop, 4, 0, 0), 0);
    EXPECT_EQ(Exchange(kHwid, 4, 1, 20000), 0);
    EXPECT_EQ(reply_[0], 10);

    // Duplicated, and the previous request's reply.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"retcode": 0, "repeat": 2})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 10000), 0);
    EXPECT_EQ(Exchange(kHwid, 4, 1, 10000), 0);
    EXPECT_EQ(reply_[0], 10);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": [10, 33]}, "previous": true, "reply": {"auto": true})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 300), MSENOMSG);  // nothing held back yet
    ASSERT_TRUE(ms_.ok("forget"));
    EXPECT_EQ(Exchange(kHwid, 4, 1, 300), MSENOMSG);  // the noop's reply: dropped
    ASSERT_TRUE(ms_.ok("rules", R"("clear": true)"));
    SentNoopReply();

    // Only a stale reply within the time-out: no message of ours.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 10}, "reply": {"ignore": true})"));
    ASSERT_TRUE(ms_.ok("forget"));
    EXPECT_EQ(Exchange(kNoop, 4, 0, 0), 0);
    SentNoopReply();
    EXPECT_EQ(Exchange(kHwid, 4, 1, 500), MSENOMSG);
    ASSERT_TRUE(ms_.ok("rules", R"("clear": true)"));

    // The same opcode cannot be told apart: a late reply passes for the next.
    ASSERT_TRUE(
        ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "delay_ms": 3000, "reply": {"retcode": 19})"));
    EXPECT_EQ(Exchange(kNoop, 4, 1, 200), MSENOMSG);
    EXPECT_EQ(Exchange(kNoop, 4, 1, 20000), MSOP_NOTSET);
    EXPECT_EQ(conn_.attached, 1);
}

// The wait after a dropped stale reply goes on with what is left of the
// time-out: a reply 1.5 s late does not stretch a 2 s wait to 3.5 s.
TEST_F(MsExchange, StaleReplyLeavesTheRestOfTheTimeOut) {
    ASSERT_TRUE(
        ms_.ok("on", R"("match": {"opcode": 33}, "count": 1, "delay_ms": 1500, "reply": {"retcode": 0})"));
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 10}, "reply": {"ignore": true})"));
    EXPECT_EQ(Exchange(kNoop, 4, 0, 0), 0);  // not awaited
    vuntest::TraceFile trace(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(kHwid, 4, 1, 2000), MSENOMSG);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The stale reply came within the wait and was dropped.
    EXPECT_NE(trace.Text().find("reply of opcode MS_NOOP dropped"), std::string::npos) << trace.Text();
    EXPECT_GE(spent, 1900);
    EXPECT_LT(spent, 3000);
}

}  // namespace
