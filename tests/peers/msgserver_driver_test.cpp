// The C++ driver of the test message server against a raw socket of the
// test: it starts, names its ports, its rules answer a framed request, and
// its records come back with the header decoded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/raw_client.h"
#include "support/test_msgserver.h"

namespace {

using vuntest::Json;
using vuntest::RawClient;
using vuntest::TestMsgServer;

// A version-4 request to "MSG_SERVER" from "APP1" with key 1..8 and the
// admin-opcode head {33, 0, 1, 0}, typed field by field.
std::vector<unsigned char> request() {
    std::vector<unsigned char> b(114, ' ');
    std::memcpy(b.data(), "**MESSAGE**\0", 12);
    b[12] = 4;  // version
    b[13] = 0;  // mserrno
    std::memcpy(b.data() + 14, "MSG_SERVER", 10);
    b[54] = 0;  // msgtypes
    b[55] = 0;  // reserved
    b[56] = 0;  // domain
    b[57] = 0;  // support_mask
    for (int i = 0; i < 8; ++i) b[58 + i] = static_cast<unsigned char>(i + 1);
    b[66] = 2;  // MS_REQUEST
    b[67] = 1;  // MS_SEND_NAME
    std::memcpy(b.data() + 68, "APP1", 4);
    b[108] = 0x0C;  // servno 3300
    b[109] = 0xE4;
    const unsigned char head[] = {33, 0, 1, 0};
    std::memcpy(b.data() + 110, head, 4);
    return b;
}

TEST(TestMsgServerDriver, AnswersByItsRuleAndRecordsTheDecodedHeader) {
    TestMsgServer ms(vuntest::testMsgServerScript());
    ASSERT_TRUE(ms.running());
    EXPECT_GT(ms.tcp6Port(), 0);
    EXPECT_EQ(ms.service(), std::to_string(ms.tcp4Port()));
    ASSERT_TRUE(ms.ok("on", R"("match": {"opcode": 33}, "count": 1, "reply": {"retcode": 19})"));

    RawClient c(ms.tcp4Port());
    ASSERT_TRUE(c.connected());
    EXPECT_GT(ms.acceptedConn(), 0);
    c.send(request());
    auto reply = c.recv();
    ASSERT_EQ(reply.size(), 114u);
    EXPECT_EQ(std::memcmp(reply.data(), "**MESSAGE**\0", 12), 0);
    EXPECT_EQ(reply[12], 4);
    EXPECT_EQ(std::string(reply.begin() + 14, reply.begin() + 54), "APP1" + std::string(36, ' '));
    EXPECT_EQ(std::vector<unsigned char>(reply.begin() + 58, reply.begin() + 66),
              (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(reply[66], 3);  // MS_REPLY
    EXPECT_EQ(reply[67], 1);
    EXPECT_EQ(std::string(reply.begin() + 68, reply.begin() + 108), "MSG_SERVER" + std::string(30, ' '));
    EXPECT_EQ(std::vector<unsigned char>(reply.begin() + 110, reply.end()),
              (std::vector<unsigned char>{33, 19, 1, 0}));

    auto in = ms.expect(R"("dir": "in", "kind": "msg")");
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->str("to"), "MSG_SERVER");
    EXPECT_EQ(in->str("from"), "APP1");
    EXPECT_EQ(in->str("mskey"), "0102030405060708");
    EXPECT_EQ(in->num("servno"), 3300);
    EXPECT_EQ(in->num("opcode"), 33);
    EXPECT_EQ(in->bytes("hex"), request());
    auto out = ms.expect(R"("dir": "out", "kind": "msg")");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->num("retcode"), 19);
    EXPECT_EQ(out->num("msflag"), 3);

    // The rule was used up: the peer sends only when told.
    c.send(request());
    ASSERT_TRUE(ms.expect(R"("dir": "in", "kind": "msg")").has_value());
    ASSERT_TRUE(ms.ok("send", R"("mserrno": -14, "text": "bye")"));
    reply = c.recv();
    ASSERT_EQ(reply.size(), 113u);
    EXPECT_EQ(reply[13], 0xF2);
    EXPECT_EQ(std::string(reply.begin() + 110, reply.end()), "bye");
    // The peer records a message after writing it: wait for that record
    // before counting.
    auto sent = ms.expect(R"("dir": "out", "kind": "msg")");
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->num("mserrno"), -14);
    EXPECT_EQ(ms.records(R"("dir": "out", "kind": "msg")").size(), 2u);

    ASSERT_TRUE(ms.ok("close", R"("how": "rst")"));
    EXPECT_LT(c.rawRecv(), 0);
}

TEST(TestMsgServerDriver, PingsOverIPv6AndRefusesBadCommands) {
    TestMsgServer ms(vuntest::testMsgServerScript());
    ASSERT_TRUE(ms.running());
    RawClient c(ms.tcp6Port(), true);
    ASSERT_TRUE(c.connected());
    c.send({'N', 'I', '_', 'P', 'I', 'N', 'G', 0});
    auto pong = c.recv();
    EXPECT_EQ(std::string(pong.begin(), pong.end()), std::string("NI_PONG\0", 8));
    auto rec = ms.expect(R"("kind": "accept")");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->str("family"), "tcp6");
    Json bad = ms.command("no-such-command");
    EXPECT_FALSE(bad.truth("ok"));
    EXPECT_NE(bad.str("error").find("unknown command"), std::string::npos);
    EXPECT_FALSE(ms.ok("send", R"("msiflag": 2, "msgtypes": 1)"));  // toward a client of type mask 0
}

}  // namespace
