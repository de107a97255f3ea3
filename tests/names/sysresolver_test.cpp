// The name calls against glibc's own resolver, in a child process with
// private /etc/hosts, /etc/services and /etc/resolv.conf (mount namespace)
// and its own host name (UTS namespace). getaddrinfo, Python's
// socket.getaddrinfo and getent state independently what the system answers.
// A network namespace of its own holds the own addresses on one end of a
// veth pair.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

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

// Lines of a command's output.
std::vector<std::string> outputLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l = line;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    pclose(p);
    return lines;
}

// Python's socket.getaddrinfo for names, both families (C value 0) and IPv4
// (2), as hex lists by "<family> <name>"; one interpreter for all.
std::map<std::string, std::vector<std::string>> pythonOrders(const std::vector<std::string>& names) {
    std::string command =
        "python3 -c 'import socket, sys\n"
        "for n in sys.argv[1:]:\n"
        "    for fam in (0, 2):\n"
        "        for f, _, _, _, a in socket.getaddrinfo(n, None, fam, socket.SOCK_RAW):\n"
        "            b = socket.inet_pton(f, a[0])\n"
        "            h = bytes(10) + b\"\\xff\\xff\" + b if f == socket.AF_INET else b\n"
        "            print(fam, n, h.hex())'";
    for (const std::string& n : names) command += " " + n;
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line : outputLines(command)) {
        size_t cut = line.rfind(' ');
        out[line.substr(0, cut)].push_back(line.substr(cut + 1));
    }
    return out;
}

// getent's answer (ahosts: both families; ahostsv4: IPv4), each address
// once in the order it first appears, as hex.
std::vector<std::string> getentOrder(const std::string& database, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : outputLines("getent " + database + " " + name)) {
        std::string h = hex(addr(line.substr(0, line.find(' ')).c_str()));
        if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    return out;
}

std::vector<std::string> onlyFamily(const std::vector<std::string>& list, bool v4) {
    std::vector<std::string> out;
    for (const std::string& h : list)
        if ((h.compare(0, 24, "00000000000000000000ffff") == 0) == v4) out.push_back(h);
    return out;
}

std::vector<std::string> hostToAddr3(const std::string& name, int protocol) {
    NI_NODEADDR* list = nullptr;
    unsigned count = 0;
    std::vector<std::string> out;
    if (NiHostToAddr3(wide(name).c_str(), protocol, &list, &count) != 0) return out;
    for (unsigned i = 0; i < count; ++i) out.push_back(hex(list[i]));
    free(list);
    return out;
}

std::string cached(NIHIMPL& c, const std::string& name, NiProtoFam fam) {
    NI_NODEADDR a;
    if (c.getNodeAddr(wide(name).c_str(), &a, NiLookupMode::Cached, fam, nullptr) != 0) return "failed";
    return hex(a);
}

void compareWithPython(const std::string&) {
    NI_USE_IP_PROTO = 6;
    NIHIMPL_LINEAR6 dual;
    NIHIMPL_LINEAR v4;
    NS_CHECK(dual.init(100, 86400, 600, 600) == 0);
    NS_CHECK(v4.init(100, 86400, 600, 600) == 0);
    const std::vector<std::string> names = {"mixed.example.test", "v6first.example.test",
                                            "v4pair.example.test"};
    auto python = pythonOrders(names);
    for (const std::string& name : names) {
        const std::vector<std::string> both = python["0 " + name], only4 = python["2 " + name];
        NS_CHECK(!both.empty()) << name;
        NS_CHECK(getentOrder("ahosts", name) == both) << name;
        NS_CHECK(getentOrder("ahostsv4", name) == only4) << name;
        NS_CHECK(hostToAddr3(name, 0) == both) << name;
        NS_CHECK(hostToAddr3(name, 2) == only4) << name;
        NS_CHECK(hostToAddr3(name, 4) == onlyFamily(both, false)) << name;
        if (both.empty()) continue;
        NS_CHECK(cached(dual, name, NiProtoFam::Unspec) == both[0]) << name;
        const std::vector<std::string> first4 = onlyFamily(both, true), first6 = onlyFamily(both, false);
        NS_CHECK(cached(dual, name, NiProtoFam::IPv4) == (first4.empty() ? "failed" : first4[0])) << name;
        NS_CHECK(cached(dual, name, NiProtoFam::IPv6) == (first6.empty() ? "failed" : first6[0])) << name;
        NS_CHECK(cached(v4, name, NiProtoFam::Unspec) == (only4.empty() ? "failed" : only4[0])) << name;
        NI_NODEADDR a;
        NS_CHECK(NiHostToAddr(wide(name).c_str(), &a) == 0 && hex(a) == both[0]) << name;
    }
    // The fixed gai.conf puts IPv4 first, the resolver's sort the reachable
    // network before the unreachable one.
    const std::vector<std::string>& mixed = python["0 mixed.example.test"];
    NS_CHECK(mixed.size() == 6 && mixed[0] == hex(addr("10.99.0.5"))) << mixed.size();
}

// Addresses of both families in one hosts file, sorted by glibc under a
// fixed gai.conf: the lists and first choices of the name calls and both
// caches are what Python and getent state.
TEST(SystemResolver, OrderAsPythonAndGetentState) {
    NsSetup setup{"",
                  "ip link add veth0 type veth peer name peer0 && ip link set peer0 up && "
                  "ip link set veth0 up && ip addr add 10.99.0.1/24 dev veth0 && "
                  "ip addr add fd00::1/64 dev veth0 nodad",
                  {{"hosts",
                    "127.0.0.1 localhost\n::1 localhost\n"
                    "192.0.2.7 mixed.example.test\n2001:db8::7 mixed.example.test\n"
                    "fd00::5 mixed.example.test\n10.99.0.5 mixed.example.test\n"
                    "fd00::6 mixed.example.test\n10.99.0.6 mixed.example.test\n"
                    "fd00::8 v6first.example.test\n10.99.0.8 v6first.example.test\n"
                    "10.99.0.9 v4pair.example.test\n192.0.2.9 v4pair.example.test\n"},
                   {"gai.conf",
                    "precedence ::1/128 50\nprecedence ::ffff:0:0/96 45\nprecedence ::/0 40\n"
                    "precedence fc00::/7 3\nlabel ::1/128 0\nlabel ::/0 1\nlabel ::ffff:0:0/96 4\n"
                    "label fc00::/7 13\n"},
                   {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
                   {"nsswitch.conf", "hosts: files\n"}}};
    if (!haveProgram("python3") || !haveProgram("getent")) GTEST_SKIP() << "python3 or getent missing";
    runInNamespaces(setup, compareWithPython);
}

}  // namespace
