// The C++ driver of the test gateway against a raw socket of the test: the
// commands reach the gateway and its records come back intact.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/raw_client.h"
#include "support/test_gateway.h"

namespace {

using vuntest::Json;
using vuntest::RawClient;
using vuntest::TestGateway;

// A 64-byte connect buffer of type 3, typed by hand.
std::vector<unsigned char> connect64() {
    std::vector<unsigned char> b(64, 0);
    const unsigned char head[] = {2, 3, 127, 0, 0, 1};
    std::memcpy(b.data(), head, sizeof head);
    std::memcpy(b.data() + 10, "ZADOVED", 7);
    std::memcpy(b.data() + 20, "1100", 4);
    b[29] = 0x06;
    std::memcpy(b.data() + 30, "myhost  ZADOVED         ", 24);
    b[54] = 6;
    b[55] = 0xCB;
    b[56] = b[57] = 0xFF;
    return b;
}

TEST(TestGatewayDriver, AnswersTheConnectAsToldAndRecordsIt) {
    TestGateway gw(vuntest::testGatewayScript());
    ASSERT_TRUE(gw.running());
    EXPECT_TRUE(gw.command("connect", R"("version": 5, "accept_info": 16, "codepage": "4103", "once": true)")
                    .truth("ok"));
    RawClient c(gw.tcp4Port());
    ASSERT_TRUE(c.connected());
    c.send(connect64());
    auto answer = c.recv();
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(answer[54], 5);
    EXPECT_EQ(answer[55], 0x10);
    EXPECT_EQ(std::string(answer.begin() + 20, answer.begin() + 24), "4103");

    auto rec = gw.expect(R"("kind": "connect")");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->num("req_type"), 3);
    EXPECT_EQ(rec->str("tp_z"), "ZADOVED");
    EXPECT_EQ(rec->str("host8"), "myhost");
    EXPECT_EQ(rec->num("conn_idx"), -1);
    EXPECT_EQ(rec->bytes("hex"), connect64());
    EXPECT_FALSE(gw.expect(R"("kind": "connect")", 100).has_value());  // handed out once

    EXPECT_TRUE(gw.command("close", R"("how": "rst")").truth("ok"));
    EXPECT_LT(c.rawRecv(), 0);
    EXPECT_EQ(gw.records(R"("kind": "close")").at(0).str("how"), "rst");
}

// A case's start: the driver's ports are the new listeners', and what a
// connection of before does later reaches none of the case's records.
TEST(TestGatewayDriver, ResetOpensNewListenersAndLeavesEarlierConnectionsBehind) {
    TestGateway gw(vuntest::testGatewayScript());
    ASSERT_TRUE(gw.running());
    const int before = gw.tcp4Port();
    RawClient old(before);
    ASSERT_TRUE(old.connected());
    ASSERT_TRUE(gw.expect(R"("kind": "accept")").has_value());
    ASSERT_TRUE(gw.reset());
    EXPECT_NE(gw.tcp4Port(), before);
    old.send(connect64());
    EXPECT_EQ(old.recv().size(), 64u);  // still served, its records stale
    EXPECT_TRUE(gw.records(R"("kind": "connect")").empty());
    RawClient fresh(gw.tcp4Port());
    ASSERT_TRUE(fresh.connected());
    fresh.send(connect64());
    EXPECT_EQ(fresh.recv().size(), 64u);
    EXPECT_EQ(gw.records(R"("kind": "connect")").size(), 1u);
}

TEST(TestGatewayDriver, ReportsUnknownCommandsAndParsesNestedAnswers) {
    TestGateway gw(vuntest::testGatewayScript());
    ASSERT_TRUE(gw.running());
    Json bad = gw.command("no-such-command");
    EXPECT_FALSE(bad.truth("ok"));
    EXPECT_NE(bad.str("error").find("unknown command"), std::string::npos);
    EXPECT_TRUE(gw.command("set", R"("tp_name": "a \"quoted\" \u00e9 name")").truth("ok"));
    auto parsed = Json::parse(R"({"a": {"b": [1, {"c": "x\u00e9"}]}, "d": -7, "e": true})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->obj("a").list("b").at(1).str("c"), "x\xc3\xa9");
    EXPECT_EQ(parsed->num("d"), -7);
    EXPECT_TRUE(parsed->truth("e"));
    EXPECT_FALSE(Json::parse(R"({"a": )").has_value());
}

}  // namespace
