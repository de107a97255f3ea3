// The name caches and calls against a real DNS server: dnsmasq on
// 127.0.0.1 in a private network namespace, the only server of a private
// /etc/resolv.conf, answering unknown names (NXDOMAIN), names without
// addresses of the kind asked for (NODATA) and names with many addresses.
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "names/names.h"
#include "names/names_cache.h"
#include "netns_fixture.h"
#include "ni/ni.h"
#include "ni/nip.h"

using namespace names_test;

namespace {

using Mode = NiLookupMode;
using Fam = NiProtoFam;

// Addresses of the names with many: 60 (50 IPv4, 10 IPv6) and 300 IPv4.
std::string manyAddr(int n, int i) {
    if (n == 60 && i >= 50) return "fd00::60:" + std::to_string(i);
    return "10.77." + std::to_string(n == 60 ? 60 : i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string manyHosts() {
    std::string text;
    for (int n : {60, 300})
        for (int i = 0; i < n; ++i) text += manyAddr(n, i) + " many" + std::to_string(n) + ".example.test\n";
    return text;
}

std::set<std::string> manySet(int n, bool v4, bool v6) {
    std::set<std::string> out;
    for (int i = 0; i < n; ++i) {
        NI_NODEADDR a = addr(manyAddr(n, i).c_str());
        if (NiIAddrIsMapped(a) ? v4 : v6) out.insert(hex(a));
    }
    return out;
}

// dnsmasq as the namespace's only name server, ended when this goes.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::string& dir) : dir_(dir) {}
    ~Dnsmasq() {
        long pid = 0;
        std::ifstream(pidFile()) >> pid;
        if (pid > 1) kill(static_cast<pid_t>(pid), SIGTERM);
        unlink(pidFile().c_str());
    }
    bool start() {
        std::ofstream(dir_ + "/many.hosts") << manyHosts();
        // dnsmasq reads the file after giving up root.
        chmod(dir_.c_str(), 0755);
        std::string cmd =
            "dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 "
            "--bind-interfaces --local=/example.test/ --pid-file=" +
            pidFile() + " --log-facility=" + dir_ + "/dnsmasq.log --addn-hosts=" + dir_ +
            "/many.hosts --host-record=ready.example.test,10.99.0.1"
            " --host-record=late.example.test,10.99.0.44"
            " --host-record=v6only.example.test,fd00::7"
            " --txt-record=txtonly.example.test,no-address";
        if (system(cmd.c_str()) != 0) return false;
        // Ready when it answers; the names under test are asked only then.
        for (int i = 0; i < 200; ++i) {
            if (!systemOrder("ready.example.test", AF_INET).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string pidFile() const { return dir_ + "/dnsmasq.pid"; }
    std::string dir_;
};

NsSetup dnsSetup() {
    return {"",
            "",
            {{"hosts", "127.0.0.1 localhost\n::1 localhost\n"},
             {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
             {"nsswitch.conf", "hosts: files dns\n"}}};
}

// Whether a failed lookup left a negative entry: mode 1 then answers from it.
bool cachedUnknown(NIHIMPL& c, const VUN_UTF16* name) {
    NI_NODEADDR a;
    return c.getNodeAddr(name, &a, Mode::CacheOnly, Fam::Unspec, nullptr) == NIEHOST_UNKNOWN &&
           errDetail().find("hostname cached as unknown") != std::string::npos;
}

void checksWithServer(const std::string& dir) {
    NI_USE_IP_PROTO = 6;
    NIHIMPL_LINEAR6 dual;
    NIHIMPL_LINEAR v4;
    NS_CHECK(dual.init(100, 86400, 600, 600) == 0);
    NS_CHECK(v4.init(100, 86400, 600, 600) == 0);
    NIHIMPL* both[] = {&dual, &v4};
    NI_NODEADDR a;

    // Server down: the resolver cannot be reached (EAI_AGAIN), nothing is
    // remembered, and the name resolves at once when the server is up.
    int gai = 0;
    NI_NODEADDR list[8];
    unsigned count = 8;
    NS_CHECK(NiPGetHostByName(u"late.example.test", 1, 0, list, &count, nullptr, 0, nullptr, &gai) ==
             NIEINTERN);
    NS_CHECK(gai == EAI_AGAIN) << gai;
    for (NIHIMPL* c : both) {
        NS_CHECK(c->getNodeAddr(u"late.example.test", &a, Mode::Cached, Fam::Unspec, nullptr) ==
                 NIEHOST_UNKNOWN);
        NS_CHECK(errDetail().find("not cached") != std::string::npos) << errDetail();
        NS_CHECK(!cachedUnknown(*c, u"late.example.test"));
    }
    NS_CHECK(NiHostToAddr(u"late.example.test", &a) == NIEHOST_UNKNOWN);
    Dnsmasq server(dir);
    if (!server.start()) {
        childFailures() << "\ndnsmasq did not start";
        return;
    }
    NS_CHECK(NiHostToAddr(u"late.example.test", &a) == 0);
    NS_CHECK(hex(a) == hex(addr("10.99.0.44")));
    for (NIHIMPL* c : both) {
        NS_CHECK(c->getNodeAddr(u"late.example.test", &a, Mode::Cached, Fam::Unspec, nullptr) == 0);
        NS_CHECK(hex(a) == hex(addr("10.99.0.44")));
    }

    // Definite answers are remembered by both caches, with the resolver's
    // own code handed through by the core's look-up.
    const struct {
        const VUN_UTF16* name;
        bool ipv4Only;
        int gai;
    } definite[] = {{u"nx.example.test", false, EAI_NONAME},
                    {u"nx.example.test", true, EAI_NONAME},
                    {u"txtonly.example.test", false, EAI_NODATA},
                    {u"v6only.example.test", true, EAI_NODATA}};
    for (const auto& k : definite) {
        count = 8;
        gai = 0;
        int rc = NiPGetHostByName(k.name, k.ipv4Only, 0, list, &count, nullptr, 0, nullptr, &gai);
        NS_CHECK(rc == (k.gai == EAI_NONAME ? NIEHOST_UNKNOWN : NIEINTERN)) << narrow(k.name) << " " << rc;
        NS_CHECK(gai == k.gai) << narrow(k.name) << " " << gai;
    }
    for (const VUN_UTF16* name : {u"nx.example.test", u"txtonly.example.test"})
        for (NIHIMPL* c : both) {
            NS_CHECK(c->getNodeAddr(name, &a, Mode::Cached, Fam::Unspec, nullptr) == NIEHOST_UNKNOWN);
            NS_CHECK(cachedUnknown(*c, name)) << narrow(name) << ": " << errDetail();
        }
    // Only an IPv6 address: unknown to the IPv4-only cache (NODATA for IPv4)
    // and remembered; the dual cache keeps the address and refuses IPv4.
    NS_CHECK(v4.getNodeAddr(u"v6only.example.test", &a, Mode::Cached, Fam::Unspec, nullptr) ==
             NIEHOST_UNKNOWN);
    NS_CHECK(cachedUnknown(v4, u"v6only.example.test")) << errDetail();
    NS_CHECK(dual.getNodeAddr(u"v6only.example.test", &a, Mode::Cached, Fam::IPv4, nullptr) ==
             NIEHOST_UNKNOWN);
    NS_CHECK(dual.getNodeAddr(u"v6only.example.test", &a, Mode::Cached, Fam::Unspec, nullptr) == 0);
    NS_CHECK(hex(a) == hex(addr("fd00::7")));

    // More than 48 addresses: each cache keeps one of them, answered again
    // from the cache; NiHostToAddr3 hands out all of them, and of more than
    // 256 the first 256.
    for (NIHIMPL* c : both) {
        NS_CHECK(c->getNodeAddr(u"many60.example.test", &a, Mode::Cached, Fam::Unspec, nullptr) == 0)
            << errDetail();
        NS_CHECK(manySet(60, true, c == &dual).count(hex(a)) == 1) << hex(a);
        NI_NODEADDR again;
        NS_CHECK(c->getNodeAddr(u"many60.example.test", &again, Mode::CacheOnly, Fam::Unspec, nullptr) == 0);
        NS_CHECK(hex(again) == hex(a));
    }
    const struct {
        const VUN_UTF16* name;
        int protocol;
        int total;
        bool v4, v6;
        unsigned expect;
    } lists[] = {{u"many60.example.test", 0, 60, true, true, 60},
                 {u"many60.example.test", 2, 60, true, false, 50},
                 {u"many60.example.test", 4, 60, false, true, 10},
                 {u"many300.example.test", 2, 300, true, false, 256}};
    for (const auto& k : lists) {
        NI_NODEADDR* out = nullptr;
        unsigned n = 0;
        NS_CHECK(NiHostToAddr3(k.name, k.protocol, &out, &n) == 0) << narrow(k.name);
        NS_CHECK(n == k.expect) << narrow(k.name) << " protocol " << k.protocol << ": " << n;
        std::set<std::string> got;
        for (unsigned i = 0; i < n; ++i) got.insert(hex(out[i]));
        free(out);
        std::set<std::string> all = manySet(k.total, k.v4, k.v6);
        NS_CHECK(got.size() == n) << "no address twice";
        for (const std::string& g : got) NS_CHECK(all.count(g) == 1) << g;
    }
}

TEST(DnsServer, NegativeAnswersManyAddressesAndOutage) {
    if (!haveProgram("dnsmasq")) GTEST_SKIP() << "dnsmasq missing (package dnsmasq-base)";
    runInNamespaces(dnsSetup(), checksWithServer);
}

}  // namespace
