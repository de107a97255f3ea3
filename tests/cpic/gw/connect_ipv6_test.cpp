// The 136-byte connect buffer: NI with IPv6 active (set before NI starts in
// this program) and a connect to ::1, whose local address is not IPv4-mapped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cpic/gw/gateway_fixture.h"
#include "cpic/gw/gateway_io.h"

namespace {

const bool ipv6_set = ::setenv("NI_USEIPv6", "1", 1) == 0;

// Connects to the gateway's ::1 listener: the connect buffer the gateway
// recorded (empty when none), *local the connection's own address.
std::vector<unsigned char> connectBufferVia6(vuntest::TestGateway& gw, NI_HDL* h, NI_NODEADDR* local) {
    std::string p = std::to_string(gw.tcp6Port());
    std::u16string port(p.begin(), p.end());
    NI_HDL io = -1;
    unsigned char v = 0;
    const int rc =
        GwIConnect(GW_NORMAL_CLIENT, u"::1", nullptr, port.c_str(), u"myhost", local, u"ZADOVED", nullptr, h,
                   &io, 0, &v, nullptr, nullptr, nullptr, 5000, nullptr, -1, nullptr, nullptr, -1);
    EXPECT_EQ(rc, 0);
    auto rec = gw.expect(R"("kind": "connect")");
    if (rc != 0 || !rec.has_value()) return {};
    return rec->bytes("hex");
}

// The 136-byte form with addr as the own address: its last four bytes at 2,
// the whole at 58, zero after it.
void expectLongBuffer(const std::vector<unsigned char>& raw, const std::vector<unsigned char>& addr) {
    ASSERT_EQ(raw.size(), 136u);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 2, raw.begin() + 6),
              std::vector<unsigned char>(addr.begin() + 12, addr.end()));
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 58, raw.begin() + 74), addr);
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 74, raw.end()), std::vector<unsigned char>(62, 0));
}

class ConnectIPv6 : public gwtest::GatewayTest {};

TEST_F(ConnectIPv6, LocalIPv6AddressGivesTheLongBuffer) {
    ASSERT_TRUE(ipv6_set);
    if (gw_->tcp6Port() == 0) GTEST_SKIP() << "no ::1 on this machine";
    NI_HDL h = -1;
    NI_NODEADDR local{};
    auto raw = connectBufferVia6(*gw_, &h, &local);
    std::vector<unsigned char> loopback(16, 0);
    loopback[15] = 1;
    expectLongBuffer(raw, loopback);
    if (raw.size() > 1) {
        EXPECT_EQ(raw[1], 3);  // the request type
    }
    auto answer = gw_->expect(R"("kind": "answer")");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->num("len"), 136);
    GwClose(h);
}

// A local address that shares all but the last prefix byte with an IPv4-mapped
// one (::ff00:7f00:1) still gives the 136-byte buffer. The case runs again
// inside a network namespace of its own, where the connect to ::1 leaves from
// that address (the source of the route to ::1).
TEST(ConnectIPv6Namespace, NearlyMappedLocalAddressGivesTheLongBuffer) {
    ASSERT_TRUE(ipv6_set);
    const char* const kInside = "CPIC_GW_TEST_IN_NAMESPACE";
    if (std::getenv(kInside) == nullptr) {
        if (geteuid() != 0 || std::system("unshare -n true 2>/dev/null") != 0)
            GTEST_SKIP() << "needs unshare (network namespaces)";
        const std::string name =
            std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        EXPECT_EQ(
            std::system(("unshare -n env " + std::string(kInside) + "=1 " +
                         std::filesystem::read_symlink("/proc/self/exe").string() + " --gtest_filter=" + name)
                            .c_str()),
            0);
        return;
    }
    // No duplicate detection: a tentative address is refused as a route's source.
    for (const char* cmd : {"ip link set lo up", "ip -6 addr add ::ff00:7f00:1/128 dev lo nodad",
                            "ip -6 route del local ::1 dev lo table local",
                            "ip -6 route add local ::1 dev lo table local src ::ff00:7f00:1"})
        ASSERT_EQ(std::system(cmd), 0) << cmd;
    vuntest::TestGateway gw(vuntest::testGatewayScript());
    ASSERT_TRUE(gw.running());
    ASSERT_NE(gw.tcp6Port(), 0);
    NI_HDL h = -1;
    NI_NODEADDR local{};
    auto raw = connectBufferVia6(gw, &h, &local);
    const std::vector<unsigned char> addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0x7F, 0, 0, 1};
    EXPECT_EQ(std::vector<unsigned char>(local.addr, local.addr + 16), addr);
    expectLongBuffer(raw, addr);
    GwClose(h);
}

}  // namespace
