// Access control lists on real accepts: peers in a second network namespace
// connect from several documentation addresses, and "permit local" is checked
// in a namespace where every address can be bound (ip_nonlocal_bind).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "names/names.h"
#include "ni/access_control_lists.h"
#include "ni/access_lists.h"
#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::childCheck;
using ni_test::shell;

NI_NODEADDR nodeAddr(const std::string& text) {
    NI_NODEADDR a{}, m{};
    unsigned char range = 0;
    NiStrToAddrMask(ni_test::U(text).c_str(), &a, &m, &range);
    return a;
}

std::string addrText(const NI_NODEADDR& a) {
    VUN_UTF16 text[NI_NODEADDR_STR_LEN] = {};
    NiAddrToStr(&a, text, NI_NODEADDR_STR_LEN, 1);
    return ni_test::A(text);
}

// A TCP connection from `src` to `dst`:`port` (host order), made inside the
// named namespace (or this one when ns is empty); its source port in *srcPort.
int connectFrom(const std::string& ns, const std::string& src, const std::string& dst, uint16_t port,
                uint16_t* srcPort) {
    int fd = -1;
    std::thread([&] {
        if (!ns.empty()) {
            int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool in = nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0;
            if (nsFd >= 0) ::close(nsFd);
            if (!in) return;
        }
        const bool v6 = dst.find(':') != std::string::npos;
        sockaddr_storage from{}, to{};
        socklen_t len = 0;
        if (v6) {
            auto* f = reinterpret_cast<sockaddr_in6*>(&from);
            auto* t = reinterpret_cast<sockaddr_in6*>(&to);
            f->sin6_family = t->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, src.c_str(), &f->sin6_addr);
            ::inet_pton(AF_INET6, dst.c_str(), &t->sin6_addr);
            t->sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        } else {
            auto* f = reinterpret_cast<sockaddr_in*>(&from);
            auto* t = reinterpret_cast<sockaddr_in*>(&to);
            f->sin_family = t->sin_family = AF_INET;
            ::inet_pton(AF_INET, src.c_str(), &f->sin_addr);
            ::inet_pton(AF_INET, dst.c_str(), &t->sin_addr);
            t->sin_port = htons(port);
            len = sizeof(sockaddr_in);
        }
        int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(s, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
            ::connect(s, reinterpret_cast<sockaddr*>(&to), len) != 0) {
            ::close(s);
            return;
        }
        ::getsockname(s, reinterpret_cast<sockaddr*>(&from), &len);
        *srcPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
        fd = s;
    }).join();
    return fd;
}

// Enters network and mount namespaces of its own and makes the peer namespace
// behind a veth: 198.51.100.1 and 2001:db8::1 here; there .2, .3, .4 and ::2, ::3.
bool enterWithPeer(const std::string& ns) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ni_test::makeRemoteNamespace(ns) && shell("ip -6 addr add 2001:db8::1/64 dev v0 nodad") &&
           shell("ip -n " + ns + " addr add 198.51.100.3/24 dev v1 && ip -n " + ns +
                 " addr add 198.51.100.4/24 dev v1 && ip -n " + ns +
                 " -6 addr add 2001:db8::2/64 dev v1 nodad && ip -n " + ns +
                 " -6 addr add 2001:db8::3/64 dev v1 nodad");
}

// One accept after a connection from src: its code, the peer address and port
// handed out, and whether the handle list is as before for a refusal.
struct Outcome {
    int rc;
    bool peerShown;
    bool noEntryLeft;
};

Outcome acceptFrom(NI_HDL l, const std::string& ns, const std::string& src, const std::string& dst,
                   uint16_t port) {
    uint16_t srcPort = 0;
    int fd = connectFrom(ns, src, dst, port, &srcPort);
    childCheck(fd >= 0, "connect from " + src);
    const int before = ni_test::activeHandles();
    NI_HDL h = -1;
    NI_NODEADDR peer{};
    unsigned short peerPort = 0;
    Outcome o{NiAcceptEx(l, 3000, &h, &peer, &peerPort), false, false};
    o.peerShown = addrText(peer) == src && peerPort == srcPort;
    o.noEntryLeft = o.rc == 0 ? h >= 0 : h == -1 && ni_test::activeHandles() == before;
    if (o.rc == 0) NiCloseHandle(h);
    if (fd >= 0) ::close(fd);
    return o;
}

int remoteAccepts(const std::string& ns, const std::string& dir) {
    ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
    const bool up = enterWithPeer(ns);
    childCheck(up, "namespace set-up");
    if (!up) return 1;
    // IPv6 is chosen at the first start: NI starts anew with it asked for.
    while (niIsInitialized.load() > 0) NiExit();
    NI_USE_IP_PROTO = 0;
    ::setenv("VUN_IPv6_ACTIVE", "1", 1);
    childCheck(NiInit2(16) == 0 && NiIsIPv6Activated() != 0, "NI with IPv6");
    ni_test::setUdsPath(dir);
    const std::string list =
        "permit 198.51.100.2\ndeny 198.51.100.3\npermit 198.51.100.0/24\npermit 2001:db8::2\ndeny ::/0";
    NI_HDL l4 = -1, l6 = -1;
    uint16_t p4 = NI_FINDSERV_OS, p6 = NI_FINDSERV_OS;
    NI_NODEADDR own4 = nodeAddr("198.51.100.1"), own6 = nodeAddr("2001:db8::1");
    childCheck(NiServerHandleForAddr(&own4, &p4, &l4) == 0, "listen on 198.51.100.1");
    childCheck(NiServerHandleForAddr(&own6, &p6, &l6) == 0, "listen on 2001:db8::1");
    childCheck(NiAclCreate(l4, ni_test::U(list).c_str(), nullptr) == 0, "list on the IPv4 listener");
    childCheck(NiAclCreate(l6, ni_test::U(list).c_str(), nullptr) == 0, "list on the IPv6 listener");
    // At most one connection of a peer of unknown class: the accept list comes after the access list.
    childCheck(NiAlInit(16, 1, 4, 1) == 0, "accept list");
    struct Case {
        const char* src;
        int rc;
    } cases[] = {
        {"198.51.100.2", 0},          {"198.51.100.3", NIEACLDENY}, {"198.51.100.4", 0},
        {"198.51.100.3", NIEACLDENY}, {"2001:db8::2", 0},           {"2001:db8::3", NIEACLDENY},
    };
    std::vector<int> kept;
    for (const Case& c : cases) {
        const bool v6 = std::strchr(c.src, ':') != nullptr;
        uint16_t srcPort = 0;
        // Admitted connections stay open, so that each counts for the accept list.
        if (c.rc == 0) {
            int fd = connectFrom(ns, c.src, v6 ? "2001:db8::1" : "198.51.100.1", v6 ? p6 : p4, &srcPort);
            NI_HDL h = -1;
            NI_NODEADDR peer{};
            unsigned short peerPort = 0;
            const int rc = NiAcceptEx(v6 ? l6 : l4, 3000, &h, &peer, &peerPort);
            childCheck(rc == 0, std::string(c.src) + " admitted, rc " + std::to_string(rc));
            childCheck(addrText(peer) == c.src && peerPort == srcPort, std::string(c.src) + " as peer");
            kept.push_back(fd);
            continue;
        }
        Outcome o = acceptFrom(v6 ? l6 : l4, ns, c.src, v6 ? "2001:db8::1" : "198.51.100.1", v6 ? p6 : p4);
        childCheck(o.rc == NIEACLDENY, std::string(c.src) + " refused, rc " + std::to_string(o.rc));
        childCheck(o.peerShown, std::string(c.src) + ": refused peer's address and port handed out");
        childCheck(o.noEntryLeft, std::string(c.src) + ": no entry left");
    }
    // The access list admits a second connection of 198.51.100.2, the accept list does not.
    Outcome o = acceptFrom(l4, ns, "198.51.100.2", "198.51.100.1", p4);
    childCheck(o.rc == NIETIMEOUT,
               "second connection of 198.51.100.2 refused by the accept list, rc " + std::to_string(o.rc));
    for (int fd : kept) ::close(fd);
    NiAlRelease();
    NiCloseHandle(l4);
    NiCloseHandle(l6);
    shell("ip netns del " + ns);
    return ni_test::childFailures == 0 ? 0 : 1;
}

// "permit local" where the kernel lets any address be bound: a bind test
// would call every address local; the rule admits only this namespace's own.
int nonlocalBind(const std::string& ns, const std::string&) {
    ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
    const bool up = enterWithPeer(ns) && shell("sysctl -qw net.ipv4.ip_nonlocal_bind=1");
    childCheck(up, "namespace set-up");
    if (!up) return 1;
    // Any address binds here: the situation the interface list is needed for.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in far{};
    far.sin_family = AF_INET;
    ::inet_pton(AF_INET, "203.0.113.9", &far.sin_addr);
    childCheck(::bind(probe, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0, "203.0.113.9 binds");
    ::close(probe);

    NI_HDL l = -1;
    uint16_t port = NI_FINDSERV_OS;
    NI_NODEADDR any = NI_ADDR_ANY_I4_INIT;
    childCheck(NiServerHandleForAddr(&any, &port, &l) == 0, "listen on 0.0.0.0");
    childCheck(NiAclCreate(l, u"permit local\ndeny ::/0", nullptr) == 0, "list");
    struct Case {
        const char* ns;  // "" this namespace
        const char* src;
        const char* dst;
        int rc;
    } cases[] = {
        {"", "127.0.0.1", "127.0.0.1", 0},
        {"", "198.51.100.1", "198.51.100.1", 0},
        {"peer", "198.51.100.2", "198.51.100.1", NIEACLDENY},
        {"peer", "198.51.100.4", "198.51.100.1", NIEACLDENY},
    };
    for (const Case& c : cases) {
        Outcome o = acceptFrom(l, c.ns[0] != 0 ? ns : std::string(), c.src, c.dst, port);
        const std::string what = std::string(c.src) + " to " + c.dst;
        childCheck(o.rc == c.rc, what + ": rc " + std::to_string(o.rc));
        childCheck(o.peerShown, what + ": peer address and port");
        childCheck(o.noEntryLeft, what + ": handles");
    }
    for (const char* a : {"203.0.113.9", "198.51.100.2", "2001:db8::2"}) {
        NI_NODEADDR n = nodeAddr(a);
        childCheck(NiAclCheckAddr(l, &n) == NIEACLDENY, std::string(a) + " is not local");
    }
    NiCloseHandle(l);
    shell("ip netns del " + ns);
    return ni_test::childFailures == 0 ? 0 : 1;
}

class AclNamespace : public ni_test::NiTest {
protected:
    void SetUp() override {
        NiTest::SetUp();
        if (!ni_test::canMakeNamespaces() || std::system("command -v ip >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs root with CAP_NET_ADMIN and iproute2";
    }
    template <class Fn>
    void inChild(const char* tag, Fn fn) {
        const std::string ns = std::string(tag) + "-" + std::to_string(::getpid());
        std::fflush(nullptr);
        EXPECT_EQ(ni_test::exitOfChild([&] { return fn(ns, dir.path()); }), 0) << "see the FAILED lines";
    }
};

TEST_F(AclNamespace, RealAcceptsFromASecondNamespace) { inChild("niacl-far", remoteAccepts); }

TEST_F(AclNamespace, PermitLocalWithNonlocalBind) { inChild("niacl-nlb", nonlocalBind); }

}  // namespace
