// The 136-byte connect buffer: NI with IPv6 active (set before NI starts in
// this program) and a connect to ::1, whose local address is not IPv4-mapped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cpic/gw/gateway_fixture.h"
#include "cpic/gw/gateway_io.h"

namespace {

const bool ipv6_set = ::setenv("NI_USEIPv6", "1", 1) == 0;

class ConnectIPv6 : public gwtest::GatewayTest {};

TEST_F(ConnectIPv6, LocalIPv6AddressGivesTheLongBuffer) {
    ASSERT_TRUE(ipv6_set);
    if (gw_->tcp6Port() == 0) GTEST_SKIP() << "no ::1 on this machine";
    std::string p = std::to_string(gw_->tcp6Port());
    std::u16string port(p.begin(), p.end());
    NI_HDL h = -1, io = -1;
    NI_NODEADDR local{};
    unsigned char v = 0;
    ASSERT_EQ(
        GwIConnect(GW_NORMAL_CLIENT, u"::1", nullptr, port.c_str(), u"myhost", &local, u"ZADOVED", nullptr,
                   &h, &io, 0, &v, nullptr, nullptr, nullptr, 5000, nullptr, -1, nullptr, nullptr, -1),
        0);
    auto rec = gw_->expect(R"("kind": "connect")");
    ASSERT_TRUE(rec.has_value());
    auto raw = rec->bytes("hex");
    ASSERT_EQ(raw.size(), 136u);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(raw[1], 3);
    std::vector<unsigned char> loopback(16, 0);
    loopback[15] = 1;
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 58, raw.begin() + 74), loopback);
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 74, raw.end()), std::vector<unsigned char>(62, 0));
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 2, raw.begin() + 6),
              std::vector<unsigned char>({0, 0, 0, 1}));
    auto answer = gw_->expect(R"("kind": "answer")");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->num("len"), 136);
    GwClose(h);
}

}  // namespace
