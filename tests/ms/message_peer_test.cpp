// Sending and receiving against the test message server, whose records
// decode every header the client writes from its own tables and whose
// commands send, drip, cut, ping and hold: the oracle of the transfer.
#include <gtest/gtest.h>

#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "process/errinfo.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using vuntest::Json;

// One test server and one client connection for each test. TearDown detaches while the server
// member still exists, since gtest destroys the fixture's members only after TearDown.
class MsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ms_.running());
        ASSERT_EQ(MsIInit(), 0);
    }
    void TearDown() override { MsIDetach(&conn_); }
    // Attaches as name with types; the peer is told what a login would have said.
    void Attach(const std::u16string& name = u"CLIENT_77", unsigned char types = 0x01,
                unsigned char neg = 4) {
        // The third value is the client's own version, kept at 4, and the last one the version
        // agreed with the server, which selects the 110-byte or the 70-byte header.
        ASSERT_EQ(
            ms_test::TestAttach(&conn_, u"127.0.0.1", ms_test::U16(ms_.service()), {name, types, 4, neg}), 0);
        peerConn_ = ms_.acceptedConn();
        ASSERT_GT(peerConn_, 0);
        // Copies unit by unit, so the names given here must be plain ASCII.
        const std::string n(name.begin(), name.end());
        // No login is exchanged by the test attach, so the server learns name, types and version
        // through this command. Without it, it could not address the client or choose the matching
        // layout.
        ASSERT_TRUE(ms_.ok("client", "\"name\": " + vuntest::jsonQuote(n) + ", \"msgtypes\": " +
                                         std::to_string(types) + ", \"version\": " + std::to_string(neg)));
    }
    // Leaves its results in the members, which keep the values of the previous receive when a call
    // does not fill them.
    int Receive(int timeout = 10000) {
        return MsIReceive(&conn_, &data_, &dataLen_, key_, &flag_, from_, timeout, 0);
    }
    // Valid only after a receive that set the length: the initial -1 would turn into a huge size.
    std::string Data() const {
        return std::string(reinterpret_cast<const char*>(data_), static_cast<size_t>(dataLen_));
    }

    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript()};
    MS_CONNECTION conn_;
    int peerConn_ = 0;
    unsigned char* data_ = nullptr;
    int dataLen_ = -1;
    unsigned char key_[8] = {};
    unsigned char flag_ = 0;
    VUN_UTF16 from_[MS_NAME_LEN] = {};
};

TEST_F(MsPeer, PeerDecodesEveryFieldOfTheSends) {
    Attach(u"-", 0);
    const struct {
        const VUN_UTF16* to;
        const char* toText;
        unsigned char flag;
    } cases[] = {
        {u"APP1", "APP1", MS_ONE_WAY}, {u"MSG_SERVER", "MSG_SERVER", MS_REQUEST}, {u"-", "-", MS_ADMIN}};
    for (const auto& c : cases) {
        // The first and last byte have the high bit set, so a key handled as signed characters or
        // as text would not come back as the same hex digits.
        unsigned char key[8] = {0xA1, 2, 3, 4, 5, 6, 7, 0xFF};
        // Two parts of 10 and 20 bytes behind one header give the length 110 + 10 + 20 = 140. The
        // data must arrive joined, without a gap between the parts.
        ASSERT_EQ(MsISnd2(&conn_, "0123456789", 10, "abcdefghijklmnopqrst", 20, c.to, 0x82, key, c.flag,
                          MS_ADM_OPCODES, MSEMOREDATA),
                  0);
        auto in = ms_.expect(R"("dir": "in", "kind": "msg")");
        ASSERT_TRUE(in.has_value()) << c.toText;
        EXPECT_EQ(in->num("len"), 140);
        EXPECT_EQ(in->str("eyecatcher"), "ascii");
        EXPECT_EQ(in->num("version"), 4);
        EXPECT_EQ(in->num("mserrno"), -28);
        EXPECT_EQ(in->str("to"), c.toText);
        EXPECT_EQ(in->num("msgtypes"), 0x82);
        EXPECT_EQ(in->num("reserved"), 0);
        EXPECT_EQ(in->num("domain"), 0);
        EXPECT_EQ(in->num("support_mask"), 0);
        // The two literals join to a1020304050607ff, the eight key bytes in order.
        EXPECT_EQ(in->str("mskey"),
                  "a102030405060"
                  "7ff");
        EXPECT_EQ(in->num("msflag"), c.flag);
        EXPECT_EQ(in->num("msiflag"), MS_ADM_OPCODES);
        EXPECT_EQ(in->str("from"), "-");
        EXPECT_EQ(in->str("fromname"), "-" + std::string(39, ' '));
        EXPECT_EQ(in->num("servno"), 0);
        EXPECT_EQ(in->str("data_hex"), vuntest::hexOf("0123456789abcdefghijklmnopqrst", 30));
    }
    // Refused sends leave nothing on the wire: the next record is the logout.
    unsigned char key[8] = {};
    // A client named "-" has no address for an answer, so its request to another client is
    // refused, and so is a reply from it.
    EXPECT_EQ(MsISnd2(&conn_, nullptr, 0, nullptr, 0, u"APP1", 0, key, MS_REQUEST, MS_SEND_NAME, 0),
              MSEINVAL);
    EXPECT_EQ(MsISnd2(&conn_, nullptr, 0, nullptr, 0, u"APP1", 0, key, MS_REPLY, MS_SEND_NAME, 0), MSEINVAL);
    MsIDetach(&conn_);
    auto logout = ms_.expect(R"("dir": "in", "kind": "msg")");
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(logout->num("msiflag"), MS_LOGOUT);
}

// The logout, 110 bytes to "-" from the own name, comes before the close.
TEST_F(MsPeer, LogoutBeforeTheClose) {
    Attach(u"CLIENT_77", 0x05);
    // Set after the attach, to show that the logout header takes the domain from the connection
    // when it is built.
    conn_.domain = 2;
    EXPECT_EQ(MsIDetach(&conn_), 0);
    auto logout = ms_.expect(R"("dir": "in", "kind": "msg")");
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(logout->num("len"), 110);
    EXPECT_EQ(logout->num("msflag"), 0);
    EXPECT_EQ(logout->num("msiflag"), MS_LOGOUT);
    // Pins the number on the wire beside the constant. The test with the holding peer filters its
    // records by this literal 4.
    EXPECT_EQ(logout->num("msiflag"), 4);
    EXPECT_EQ(logout->str("to"), "-");
    EXPECT_EQ(logout->str("from"), "CLIENT_77");
    EXPECT_EQ(logout->num("domain"), 2);
    EXPECT_TRUE(ms_.expect(R"("kind": "eof")").has_value());
}

// A peer that stops reading: the out-queue holds messages, the detach
// closes at once without a logout.
TEST_F(MsPeer, NoLogoutWhileThePeerHolds) {
    Attach();
    ASSERT_TRUE(ms_.ok("hold", R"("on": true, "rcvbuf": 4096)"));
    // Small buffers at both ends let the 30000-byte messages fill the sockets quickly, after which
    // they pile up in NI's out-queue.
    ASSERT_EQ(NiSetSO_SndBuf(conn_.hdl, 4096), 0);
    conn_.ms_timeS = 0;
    const std::string data(30000, 'h');
    unsigned char key[8] = {};
    int queued = 0;
    // Stops as soon as NI reports something queued, and at the latest after 200 messages.
    // MSENIQUEUE is as good as 0 here, because it only tells that the queue has passed its mark.
    for (int i = 0; i < 200 && queued == 0; ++i) {
        const int rc =
            MsISnd2(&conn_, data.data(), 30000, nullptr, 0, u"APP1", 0, key, MS_ONE_WAY, MS_SEND_NAME, 0);
        ASSERT_TRUE(rc == 0 || rc == MSENIQUEUE) << rc;
        ASSERT_EQ(NiBufGetTotalOutQueueLen(conn_.hdl, &queued), 0);
    }
    // With an empty queue the detach would write its logout, and the checks below would test the
    // wrong path.
    ASSERT_GT(queued, 0);
    EXPECT_EQ(MsIDetach(&conn_), 0);
    // The server reads again only after the detach, so the records show what had reached the
    // socket by then.
    ASSERT_TRUE(ms_.ok("hold", R"("on": false)"));
    // The close may cut a queued message in the middle, so the server can see a partial frame as
    // well as a clean end.
    ASSERT_TRUE(ms_.expect(R"("kind": ["eof", "close", "partial"])", 20000).has_value());
    EXPECT_TRUE(ms_.records(R"("dir": "in", "msiflag": 4)").empty());
}

TEST_F(MsPeer, RequestsAndRepliesInBothLayouts) {
    for (unsigned char neg : {4, 3}) {
        SCOPED_TRACE(int(neg));
        // The name has 37 characters. The new header carries it whole, the old one its first 20,
        // ending in "NAME_L".
        Attach(u"CLIENT_WITH_A_NAME_LONGER_THAN_TWENTY", 0x01, neg);
        // Makes the server answer each request, which has flag 2, so that the receive below finds
        // a reply to its own message.
        ASSERT_TRUE(ms_.ok("on", R"("match": {"dir": "in", "msflag": 2}, "reply": {"text": "answer"})"));
        unsigned char key[8] = {'K', 'E', 'Y', 0, 0, 0, 0, 9};
        ASSERT_EQ(
            MsISnd2(&conn_, "question", 8, nullptr, 0, u"MSG_SERVER", 0, key, MS_REQUEST, MS_SEND_NAME, 0),
            0);
        auto in = ms_.expect(R"("dir": "in", "kind": "msg", "msflag": 2)");
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->num("version"), neg);
        // Eight data bytes behind the header: 110 + 8 = 118, or 70 + 8 = 78.
        EXPECT_EQ(in->num("len"), neg == 4 ? 118 : 78);
        EXPECT_EQ(in->str("from"),
                  neg == 4 ? "CLIENT_WITH_A_NAME_LONGER_THAN_TWENTY" : "CLIENT_WITH_A_NAME_L");
        // The reply names the client in 20 characters on an old server: accepted.
        EXPECT_EQ(Receive(), 0);
        EXPECT_EQ(Data(), "answer");
        // The key holds zero bytes, so both strings need the explicit length 8; without it the
        // comparison would end after "KEY".
        EXPECT_EQ(std::string(reinterpret_cast<char*>(key_), 8), std::string("KEY\0\0\0\0\x09", 8));
        EXPECT_EQ(flag_, MS_REPLY);
        // The sender comes out blank-padded to 40 units in both rounds, although the old header
        // carries only 20.
        EXPECT_EQ(ms_test::U8n(from_, MS_NAME_LEN), "MSG_SERVER" + std::string(30, ' '));
        MsIDetach(&conn_);
        // Removes the reply rule, or the second round would add another and get two answers to one
        // request.
        ASSERT_TRUE(ms_.ok("rules", R"("clear": true)"));
    }
}

TEST_F(MsPeer, PingsAndWakeUps) {
    Attach();
    ASSERT_TRUE(ms_.ok("niping"));
    // The receive answers the ping itself and reports it as a wake-up. The pong in the server's
    // records is the proof.
    EXPECT_EQ(Receive(10000), MSEWAKEUP);
    ASSERT_TRUE(ms_.expect(R"("dir": "in", "kind": "probe", "probe": "NI_PONG")").has_value());
    ASSERT_TRUE(ms_.ok("send", R"("wakeup": 3)"));
    EXPECT_EQ(Receive(1000), MSEWAKEUP);
    // Nothing is left over from the wake-up, so this receive waits out its time and reports
    // silence. Neither result detaches the client.
    EXPECT_EQ(Receive(300), MSENOMSG);
    EXPECT_EQ(conn_.attached, 1);
}

TEST_F(MsPeer, DrippedAndCoalescedMessages) {
    Attach();
    // The message arrives in pieces with pauses between them, and one receive must put them
    // together before it returns.
    ASSERT_TRUE(ms_.ok("send", R"("fill": 36, "split": 10, "pause_ms": 50)"));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(dataLen_, 36);
    EXPECT_EQ(Receive(200), MSENOMSG);  // once
    ASSERT_TRUE(ms_.ok("send", R"("messages": [{"text": "first"}, {"text": "second"}], "coalesce": true)"));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(Data(), "first");
    // A time-out of 0 does not wait, so the second message must already be here: reading the first
    // must not lose the bytes that came with it.
    EXPECT_EQ(Receive(0), 0);
    EXPECT_EQ(Data(), "second");
}

TEST_F(MsPeer, WhatIsNoMessageServers) {
    // The fill counts data only: 32001 + 110 = 32111 is one byte past the buffer, and 39890 + 110
    // = 40000. Garbage has NI code 0 because the read itself succeeds and only the eyecatcher is
    // missing. A length above 8 MiB is refused by the framing, hence the different code.
    const struct {
        const char* what;
        const char* send;
        int niRc;
    } cases[] = {
        {"garbage", R"("garbage": 20, "seed": 7)", 0},
        {"32111 bytes", R"("fill": 32001)", NIETOO_BIG},
        {"40000 bytes", R"("fill": 39890)", NIETOO_BIG},
        {"8 MiB + 1", R"("ni_len": 8388609, "text": "x")", NIEINTERN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach();
        ErrClear();
        ASSERT_TRUE(ms_.ok("send", c.send));
        int len = 0, niRc = 0;
        // Calls the read below MsIReceive, because the receive folds such failures into MSENILAYER
        // and the distinct codes would be lost.
        EXPECT_EQ(MsINiRead(&conn_, 10000, 0, &len, &niRc), MSEWRONGSERVER);
        EXPECT_EQ(niRc, c.niRc);
        EXPECT_EQ(std::string(ms_test::U8(ErrGetFld(ERR_FLD_RC))), "-29");
        MsIDetach(&conn_);
    }
    // At the buffer's size the message is whole.
    Attach();
    // 32000 + 110 = 32110 fills the buffer exactly and is still accepted.
    ASSERT_TRUE(ms_.ok("send", R"("fill": 32000)"));
    EXPECT_EQ(Receive(), 0);
    EXPECT_EQ(dataLen_, 32000);
}

TEST_F(MsPeer, ClosesBeforeAndAfterMessages) {
    // NI reports a broken connection in all three cases. What differs is whether a message had
    // been received before: without one the connect counts as failed, with one the read.
    const struct {
        const char* what;
        int before;
        const char* close;
        int expected;
    } cases[] = {
        {"fin before any message", 0, R"("how": "fin")", MSECONNECTFAILED},
        {"fin after one", 1, R"("how": "fin")", MSEREADFAILED},
        {"rst within the second", 1, R"("how": "rst", "after": 50)", MSEREADFAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Attach();
        for (int i = 0; i < c.before; ++i) {
            ASSERT_TRUE(ms_.ok("send", R"("text": "one")"));
            ASSERT_EQ(Receive(), 0);
        }
        ASSERT_TRUE(ms_.ok("close", c.close));
        // The reset is armed to strike after 50 bytes, so it needs a further message to cut.
        if (std::string(c.close).find("after") != std::string::npos) {
            ASSERT_TRUE(ms_.ok("send", R"("fill": 500)"));
        }
        int len = 0, niRc = 0;
        EXPECT_EQ(MsINiRead(&conn_, 10000, 0, &len, &niRc), c.expected);
        EXPECT_EQ(niRc, NIECONN_BROKEN);
        MsIDetach(&conn_);
    }
}

TEST_F(MsPeer, SendToOneClientOfATypeGivesTheTaker) {
    ASSERT_TRUE(ms_.ok("set", R"("serve": true, "taker": "APP_TAKER")"));
    Attach();
    VUN_UTF16 taker[MS_NAME_LEN];
    // As a request this call waits for the server's answer and takes the sender's name from it.
    ASSERT_EQ(MsISndTypeOnce(&conn_, "job", 3, 0x10, MS_REQUEST, taker), 0);
    // All 40 units are read from an array that was not initialised, so the call has to fill the
    // whole field, blanks included.
    EXPECT_EQ(ms_test::U8n(taker, MS_NAME_LEN), "APP_TAKER" + std::string(31, ' '));
    auto in = ms_.expect(R"("dir": "in", "msiflag": 7)");
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->num("msgtypes"), 0x10);
    EXPECT_EQ(in->str("to"), "-");
}

}  // namespace
