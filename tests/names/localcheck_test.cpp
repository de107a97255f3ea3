// The local-address check: against a controlled interface list, and against
// this host's real interfaces and sockets.
#include <ifaddrs.h>

#include "fake_resolver.h"
#include "names/names.h"
#include "netns_fixture.h"
#include "ni/ni.h"

using namespace names_test;

size_t NiILocalCheckCapacityForTest();

namespace {

class LocalCheck : public ::testing::Test {
protected:
    UseFakeDns fake;
    void restart(const char* period) {
        NiILHRelease();
        if (period == nullptr) {
            unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
        } else {
            setenv("VUN_NI_LOCAL_CHECK_CACHE", period, 1);
        }
        ASSERT_EQ(NiILHInit(), 0);
        NiIFlushLocalCheckCache();
        dns().ifQueries = 0;
    }
    void TearDown() override {
        NiILHRelease();
        unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
    }
    unsigned char check(const char* a, unsigned char bind = 0) {
        NI_NODEADDR n = addr(a);
        return NiILocalCheck(&n, nullptr, bind);
    }
};

TEST_F(LocalCheck, LoopbackAndUnspecifiedNeedNoQuery) {
    restart(nullptr);
    EXPECT_EQ(check("127.0.0.2"), 1);
    EXPECT_EQ(check("::1"), 1);
    EXPECT_EQ(check("::"), 0);
    EXPECT_EQ(check("0.0.0.0"), 0);
    EXPECT_EQ(dns().ifQueries, 0);
    EXPECT_EQ(NiILocalCheck(nullptr, nullptr, 0), 0);
    EXPECT_EQ(errDetail(), "NiILocalCheck: parameter invalid (pNodeAddr == NULL)");
}

TEST_F(LocalCheck, ListedAddressesAndLinkLocal) {
    dns().interfaces = {addr("10.99.0.1"), addr("fd00::1"), addr("fe80::1")};
    restart(nullptr);
    EXPECT_EQ(check("10.99.0.1"), 1);
    EXPECT_EQ(check("fd00::1"), 1);
    EXPECT_EQ(check("10.99.0.2"), 0);
    EXPECT_EQ(dns().ifQueries, 1) << "the cached list serves the period";
    EXPECT_EQ(check("fe80::1"), 1);
    EXPECT_EQ(check("fe80::2"), 0);
    EXPECT_EQ(dns().ifQueries, 3) << "link-local addresses ask the system each time";
}

TEST_F(LocalCheck, TheListIsReadAgainAfterThePeriod) {
    dns().interfaces = {addr("10.99.0.1")};
    restart(nullptr);
    EXPECT_EQ(check("10.99.0.7"), 0);
    dns().interfaces.push_back(addr("10.99.0.7"));
    vun::names::advanceClockForTest(2);
    EXPECT_EQ(check("10.99.0.7"), 0) << "within the 3 s period";
    vun::names::advanceClockForTest(2);
    EXPECT_EQ(check("10.99.0.7"), 1) << "address changes are seen";
    dns().interfaces = {};
    vun::names::advanceClockForTest(4);
    EXPECT_EQ(check("10.99.0.1"), 0) << "and removals too";
}

TEST_F(LocalCheck, CacheOffByTheEnvironment) {
    dns().interfaces = {addr("10.99.0.1")};
    for (const char* v : {"0", "-1", "abc"}) {
        restart(v);
        EXPECT_EQ(check("10.99.0.1"), 1);
        EXPECT_EQ(check("10.99.0.1"), 1);
        EXPECT_EQ(dns().ifQueries, 2) << v;
    }
    restart("1");
    EXPECT_EQ(check("10.99.0.1"), 1);
    EXPECT_EQ(check("10.99.0.1"), 1);
    EXPECT_EQ(dns().ifQueries, 1);
}

TEST_F(LocalCheck, ListGrowsInStepsOf64) {
    for (int i = 0; i < 100; ++i)
        dns().interfaces.push_back(addr(("10.1.0." + std::to_string(i + 1)).c_str()));
    restart(nullptr);
    EXPECT_EQ(check("10.1.0.100"), 1);
    EXPECT_EQ(NiILocalCheckCapacityForTest(), 128u);
}

TEST_F(LocalCheck, LocalNameAndSecondInit) {
    dns().myName = "node1";
    restart(nullptr);
    EXPECT_EQ(NiILHInit(), NIECALL);
    VUN_UTF16 buf[16];
    EXPECT_EQ(NiIGetLocalName(buf, 5), NIETOO_SMALL);
    EXPECT_EQ(narrow(buf), "node");
    EXPECT_EQ(errDetail(), "NiIGetLocalName: 5<=5");
    EXPECT_EQ(NiIGetLocalName(buf, 6), 0);
    EXPECT_EQ(narrow(buf), "node1");
    EXPECT_EQ(NiMyHostName(buf, 16), 0);
    EXPECT_EQ(NiMyHostName(nullptr, 16), NIEINVAL);
    EXPECT_EQ(NiMyHostName(buf, -1), NIEINVAL);
}

// This host's real interfaces: an address configured here is local with the
// bind test as confirmation; a documentation address is not.
TEST(LocalCheckReal, OwnAddressesAndOthers) {
    vun::names::setResolver(nullptr);
    NiILHRelease();
    unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
    ASSERT_EQ(NiILHInit(), 0);
    NiIFlushLocalCheckCache();
    ifaddrs* ifs = nullptr;
    ASSERT_EQ(getifaddrs(&ifs), 0);
    NI_NODEADDR own{};
    bool found = false;
    for (ifaddrs* i = ifs; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        own = NI_ADDR_ANY_I4_INIT;
        memcpy(own.addr + 12, &sin->sin_addr, 4);
        found = true;
    }
    freeifaddrs(ifs);
    NI_NODEADDR other = addr("192.0.2.77");
    EXPECT_EQ(NiILocalCheck(&other, nullptr, 1), 0);
    EXPECT_EQ(NiILocalCheck(&other, nullptr, 0), 0);
    if (!found) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
    EXPECT_EQ(NiILocalCheck(&own, nullptr, 1), 1);
    EXPECT_EQ(NiILocalCheck(&own, nullptr, 0), 1);
    NiILHRelease();
}

// In a network namespace of its own (child process): addresses on one end of a veth pair
// interface are local, others are not, also with ip_nonlocal_bind set.
void inNamespace(const std::string&) {
    NI_USE_IP_PROTO = 6;
    vun::names::setResolver(nullptr);
    NiILHRelease();
    unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
    NS_CHECK(NiILHInit() == 0);
    NiIFlushLocalCheckCache();
    auto local = [](const char* a) {
        NI_NODEADDR n = addr(a);
        return NiILocalCheck(&n, nullptr, 1);
    };
    NS_CHECK(local("10.99.0.1") == 1);
    NS_CHECK(local("fd00::1") == 1);
    NS_CHECK(local("fe80::1234") == 1);
    NS_CHECK(local("fe80::1235") == 0);
    NS_CHECK(local("10.99.0.2") == 0);
    NS_CHECK(local("fd00::2") == 0);
    // With non-local binds allowed the bind test succeeds everywhere; the list decides.
    if (system("sysctl -q -w net.ipv4.ip_nonlocal_bind=1 net.ipv6.ip_nonlocal_bind=1") == 0) {
        NS_CHECK(local("10.99.0.2") == 0);
        NS_CHECK(local("fd00::2") == 0);
        NS_CHECK(local("10.99.0.1") == 1);
    }
    // A new address is seen once the refresh period has passed.
    NS_CHECK(system("ip addr add 10.99.0.3/24 dev veth0") == 0);
    vun::names::advanceClockForTest(4);
    NS_CHECK(local("10.99.0.3") == 1);
    std::string cmd = "true";
    for (int i = 10; i < 110; ++i) cmd += " && ip addr add 10.98.0." + std::to_string(i) + "/32 dev veth0";
    NS_CHECK(system(cmd.c_str()) == 0);
    vun::names::advanceClockForTest(4);
    NS_CHECK(local("10.98.0.109") == 1);
    NS_CHECK(NiILocalCheckCapacityForTest() == 128);
}

TEST(LocalCheckNamespace, VethAddresses) {
    NsSetup setup{
        "",
        "ip link add veth0 type veth peer name peer0 && ip link set peer0 up && ip link set veth0 up && "
        "ip addr add 10.99.0.1/24 dev veth0 && ip -6 addr add fd00::1/64 dev veth0 nodad && "
        "ip -6 addr add fe80::1234/64 dev veth0 nodad",
        {}};
    runInNamespaces(setup, inNamespace);
}

}  // namespace
