// Multicast join and leave through the NI calls inside two private network
// namespaces joined by a veth pair, with the kernel's group list of the
// interface (`ip maddr show`) as the oracle, and a datagram from the other
// namespace to each group.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"
#include "ni/traffic_control.h"

namespace {

using ni_test::childCheck;
using ni_test::shell;

std::string output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 512> buf;
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

// Whether the interface lists the group ("inet  239.1.2.3", "inet6 ff15::1234").
bool listed(const std::string& dev, const std::string& group) {
    std::string all = output("ip maddr show dev " + dev);
    for (size_t at = all.find(group); at != std::string::npos; at = all.find(group, at + 1)) {
        size_t end = at + group.size();
        if ((at == 0 || all[at - 1] == ' ') && (end == all.size() || all[end] == '\n' || all[end] == ' '))
            return true;
    }
    return false;
}

struct Family {
    int af;
    NI_NODEADDR group;
    const char* text;  // as `ip maddr` prints it
};

const Family kFamilies[] = {
    {AF_INET, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 239, 1, 2, 3}}, "239.1.2.3"},
    {AF_INET6, {{0xFF, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}}, "ff15::1234"},
};

// A datagram handle on a socket of the family bound to `port` (host order) on any address.
NITAB* datagramHandle(int af, uint16_t port) {
    int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (af == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    NITAB* h = nullptr;
    if (NiICreateHandle(&h, NI_HDL_CONN, &tf) != 0) {
        ::close(fd);
        return nullptr;
    }
    h->con.mSocket = {fd, af, SI_SOCK_DGRAM, 0};
    NiISetStat(h, NI_DG_UNCONNECTED, u"test");
    return h;
}

// Whether a datagram reaches the handle within two seconds.
bool arrives(NITAB* h, const std::string& expect) {
    pollfd p{h->con.mSocket.socketNo, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char buf[64] = {};
    ssize_t n = ::recv(p.fd, buf, sizeof buf - 1, 0);
    return n > 0 && std::string(buf, size_t(n)) == expect;
}

// Runs in a child process that owns a private namespace; the peer namespace
// `peerNs` is made here and deleted by the caller as well.
void scenario(const std::string& peerNs, const std::function<std::string()>& traceBody) {
    ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    childCheck(shell("ip link set lo up"), "lo up");

    // Only lo: no interface takes a group.
    for (const Family& f : kFamilies) {
        NITAB* h = datagramHandle(f.af, 0);
        childCheck(h != nullptr, "handle");
        childCheck(NiDgHdlJoinGroup(h->mHdl, &f.group) != 0, std::string("only lo refuses ") + f.text);
        NiICloseHandle(h, 0, 0);
    }
    childCheck(traceBody().find("NiIDgHdlGroupAdm: failed to join 239.1.2.3 on interface 0.0.0.0") !=
                   std::string::npos,
               "refusal traced");

    bool up = shell("ip netns add " + peerNs) &&
              shell("ip link add mcA type veth peer name mcB netns " + peerNs) &&
              shell(
                  "ip addr add 198.51.100.1/24 dev mcA && ip -6 addr add 2001:db8::1/64 dev mcA nodad && "
                  "ip link set mcA up && ip route add 224.0.0.0/4 dev mcA && "
                  "ip -6 route add ff00::/8 dev mcA table main") &&
              shell("ip netns exec " + peerNs +
                    " sh -c 'ip link set lo up && ip addr add 198.51.100.2/24 dev mcB && "
                    "ip -6 addr add 2001:db8::2/64 dev mcB nodad && ip link set mcB up && "
                    "ip route add 224.0.0.0/4 dev mcB && ip -6 route add ff00::/8 dev mcB table main'");
    childCheck(up, "namespace set-up");
    if (!up) ::_exit(1);

    const uint16_t port = 40123;
    for (const Family& f : kFamilies) {
        std::string g = f.text;
        NITAB* h = datagramHandle(f.af, port);
        childCheck(h != nullptr, "handle");
        childCheck(!listed("mcA", g), g + " not listed before the join");
        childCheck(NiDgHdlJoinGroup(h->mHdl, &f.group) == 0, "join " + g);
        childCheck(listed("mcA", g), g + " listed after the join");
        childCheck(traceBody().find("NiIDgHdlGroupAdm: join " + g + " on interface") != std::string::npos,
                   "join traced");

        // A datagram sent to the group from the other namespace arrives.
        std::string send = "ip netns exec " + peerNs + " python3 -c \"import socket; s=socket.socket(" +
                           (f.af == AF_INET ? "socket.AF_INET" : "socket.AF_INET6") +
                           ", socket.SOCK_DGRAM); s.sendto(b'to " + g + "', ('" + g + "', " +
                           std::to_string(port) + "))\"";
        childCheck(shell(send), "send to " + g);
        childCheck(arrives(h, "to " + g), "datagram to " + g + " arrives");

        childCheck(NiDgHdlLeaveGroup(h->mHdl, &f.group) == 0, "leave " + g);
        childCheck(!listed("mcA", g), g + " gone after the leave");
        childCheck(NiDgHdlLeaveGroup(h->mHdl, &f.group) != 0, "a second leave of " + g + " fails");

        // Closing a member socket drops its groups too.
        childCheck(NiDgHdlJoinGroup(h->mHdl, &f.group) == 0, "join again " + g);
        childCheck(NiICloseHandle(h, 0, 0) == 0, "close");
        childCheck(!listed("mcA", g), g + " gone after the close");
    }

    // An IPv4 join on a given interface address: the veth's own works, one the
    // host does not have fails; a group of the other family cannot be made.
    const NI_NODEADDR& g4 = kFamilies[0].group;
    NI_NODEADDR own{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 1}};
    NI_NODEADDR foreign{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 99}};
    NITAB* h = datagramHandle(AF_INET, 0);
    childCheck(NiIDgHdlGroupAdm(h, &g4, &own, 1) == 0, "join on the own interface address");
    childCheck(listed("mcA", "239.1.2.3"), "listed after the join on the interface address");
    childCheck(
        traceBody().find("NiIDgHdlGroupAdm: join 239.1.2.3 on interface 198.51.100.1") != std::string::npos,
        "interface address traced");
    childCheck(NiIDgHdlGroupAdm(h, &g4, &own, 0) == 0, "leave on the own interface address");
    childCheck(!listed("mcA", "239.1.2.3"), "gone after the leave on the interface address");
    childCheck(NiIDgHdlGroupAdm(h, &g4, &foreign, 1) != 0, "join on a foreign interface address");
    childCheck(traceBody().find("NiIDgHdlGroupAdm: failed to join 239.1.2.3 on interface 198.51.100.99") !=
                   std::string::npos,
               "foreign interface traced");
    childCheck(NiDgHdlJoinGroup(h->mHdl, &kFamilies[1].group) != 0, "IPv6 group on an IPv4 socket");
    childCheck(traceBody().find("NiIDgHdlGroupAdm: NiIMakeSockAddr failed") != std::string::npos,
               "address failure traced");
    NiICloseHandle(h, 0, 0);
    shell("ip netns del " + peerNs);
    ::_exit(ni_test::childFailures == 0 ? 0 : 1);
}

class NiMulticastNs : public ni_test::NiTest {};

TEST_F(NiMulticastNs, JoinAndLeaveOnAVethPair) {
    if (!ni_test::canMakeNamespaces() || std::system("command -v ip >/dev/null 2>&1") != 0 ||
        std::system("command -v python3 >/dev/null 2>&1") != 0) {
        std::fprintf(stderr,
                     "SKIPPED: multicast in network namespaces needs root with CAP_NET_ADMIN, ip "
                     "and python3\n");
        GTEST_SKIP() << "needs root with CAP_NET_ADMIN, ip and python3";
    }
    std::string peerNs = "nimc-" + std::to_string(::getpid());
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) scenario(peerNs, [this] { return body(); });
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::system(("ip netns del " + peerNs + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (see FAILED lines)";
}

}  // namespace
