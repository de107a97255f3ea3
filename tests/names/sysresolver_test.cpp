// The name calls against glibc's own resolver, in a child process with
// private /etc/hosts, /etc/services and /etc/resolv.conf (mount namespace)
// and its own host name (UTS namespace). getaddrinfo states independently
// what the system answers. A network namespace of its own holds the own
// address on one end of a veth pair.
#include <fstream>

#include "names/names.h"
#include "names/names_cache.h"
#include "netns_fixture.h"
#include "ni/ni.h"

using namespace names_test;

namespace {

void checksInNamespace(const std::string&) {
    NI_USE_IP_PROTO = 6;
    // Names and their order as glibc gives them.
    NI_NODEADDR* list = nullptr;
    unsigned count = 0;
    NS_CHECK(NiHostToAddr3(u"multi.example.test", 0, &list, &count) == 0);
    std::vector<std::string> ours;
    for (unsigned i = 0; i < count; ++i) ours.push_back(hex(list[i]));
    free(list);
    NS_CHECK(ours == systemOrder("multi.example.test", AF_UNSPEC));
    NS_CHECK(ours.size() == 3);
    NI_NODEADDR a;
    NS_CHECK(NiHostToAddr(u"multi.example.test", &a) == 0);
    NS_CHECK(!ours.empty() && hex(a) == ours[0]);
    NS_CHECK(NiHostToAddr2(u"multi.example.test", 2, &a) == 0);
    NS_CHECK(NiIAddrIsMapped(a));
    NS_CHECK(NiHostToAddr2(u"v6only.example.test", 2, &a) == NIEHOST_UNKNOWN);

    // Reverse lookups from the hosts file.
    NI_NODEADDR five = addr("10.99.0.1");
    VUN_UTF16 buf[256];
    NS_CHECK(NiAddrToHost2(&five, buf, 256) == 0);
    NS_CHECK(narrow(buf) == "node1.example.test");

    // Services: a system entry wins over the computed one; the rest are computed.
    unsigned short port = 0;
    NS_CHECK(NiServToNo(u"vungw00", &port) == 0 && port == 3399);
    NS_CHECK(NiServToNo(u"vungw01", &port) == 0 && port == 3301);
    NS_CHECK(NiServToNo(u"ssh", &port) == 0 && port == 22);
    NS_CHECK(NiServToNo(u"nosuchservice", &port) == NIESERV_UNKNOWN);
    NS_CHECK(NiNoToServ2(3399, buf, 32) == 0 && narrow(buf) == "vungw00");
    NS_CHECK(NiNoToServ2(3300, buf, 32) == 0 && narrow(buf) == "vungw00");

    // The own host name and its canonical name.
    NS_CHECK(NiMyHostName(buf, 256) == 0 && narrow(buf) == "node1");
    VUN_UTF16* domain = nullptr;
    NS_CHECK(NiGetOwnFQDN(buf, 256, &domain) == 0);
    NS_CHECK(narrow(buf) == "node1.example.test");
    NS_CHECK(domain != nullptr && narrow(domain) == "example.test");
    NS_CHECK(NiGetOwnFQDN(buf, 18, &domain) == NIETOO_SMALL);
    NS_CHECK(narrow(buf) == "node1.example.tes");

    // The resolver is down: the failure is not remembered, so the name
    // resolves at once when it appears.
    NS_CHECK(NiHostToAddr(u"late.example.test", &a) == NIEHOST_UNKNOWN);
    std::ofstream("/etc/hosts", std::ios::app) << "10.99.0.44 late.example.test\n";
    NS_CHECK(NiHostToAddr(u"late.example.test", &a) == 0);
    NS_CHECK(hex(a) == hex(addr("10.99.0.44")));

    // The loopback address resolves once.
    NI_NODEADDR lo1, lo2;
    NS_CHECK(NiGetLoopbackAddr(&lo1) == 0);
    NS_CHECK(NiGetLoopbackAddr(&lo2) == 0);
    NS_CHECK(hex(lo1) == hex(lo2));
    NS_CHECK(NiIAddrIsLoopback(lo1));
    NS_CHECK(NiGuessDistance(u"multi.example.test", u"multi.example.test") == 128);
    NS_CHECK(NiGuessDistance(u"nosuch.invalid", u"multi.example.test") == -1);

    // The own name resolves to the veth address: listen and self-connect work;
    // a name of a loopback address fails the full check but passes the short one.
    NI_NODEADDR own{};
    NS_CHECK(NiMyAddrVerify(nullptr, 2000, &own) == 0);
    NS_CHECK(hex(own) == hex(addr("10.99.0.1")));
    NS_CHECK(NiMyAddrVerify(u"localhost", 2000, &own) == NIEMYHOST_VERIFY);
    NS_CHECK(NiMyAddrCheck(u"localhost", &own) == 0);
    std::u16string tooLong(256, u'n');
    NS_CHECK(NiMyAddrVerify(tooLong.c_str(), 2000, &own) == NIEINVAL);
}

TEST(SystemResolver, PrivateFilesAndHostName) {
    NsSetup setup{"node1",
                  "ip link add veth0 type veth peer name peer0 && ip link set peer0 up && "
                  "ip link set veth0 up && ip addr add 10.99.0.1/24 dev veth0",
                  {{"hosts",
                    "127.0.0.1 localhost\n::1 localhost\n10.99.0.1 node1.example.test node1\n"
                    "10.99.0.5 multi.example.test\n10.99.0.6 multi.example.test\n"
                    "fd00::5 multi.example.test\nfd00::7 v6only.example.test\n"},
                   {"services", "ssh 22/tcp\nvungw00 3399/tcp\n"},
                   {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
                   {"nsswitch.conf", "hosts: files dns\nservices: files\n"}}};
    runInNamespaces(setup, checksInNamespace);
}

}  // namespace
