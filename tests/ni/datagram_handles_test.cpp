// Datagram handles through the public calls: the refusals in their order, the
// choices of family and port, traffic with a Python UDP peer over IPv4 and
// IPv6, and the multicast self-test inside a private network namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"
#include "ni/traffic_control.h"

namespace {

using ni_test::activeHandles;
using ni_test::errField;

// IPv4 addresses are held in mapped form: ten zero bytes, two 0xFF bytes, then the four octets. In
// kGroup4 bytes 12 to 15 are 239, 1, 2, 3, which is the group 239.1.2.3.
constexpr NI_NODEADDR kLoopNode = NI_ADDR_LOCAL_I4_INIT;
constexpr NI_NODEADDR kLoop6 = NI_ADDR_LOCAL_I6_INIT;
constexpr NI_NODEADDR kGroup4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 239, 1, 2, 3}};
// An IPv6 group uses all 16 bytes directly: 0xFF, 0x15 in front and 0x12, 0x34 at the end make
// ff15::1234.
constexpr NI_NODEADDR kGroup6 = {{0xFF, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}};
constexpr NI_NODEADDR kAllHosts4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 224, 0, 0, 1}};
constexpr NI_NODEADDR kAllNodes6 = {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr NI_NODEADDR kUnicast4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}};

// The Python UDP peer: its port, then one line per datagram it received.
class UdpPeer {
public:
    // The steps go unquoted into a shell command, so spaces separate them and shell characters
    // would take effect. The constructor blocks until the script prints its first line, the port.
    // If no line comes, atoi turns the empty string into 0, which callers can test.
    UdpPeer(int family, const std::string& steps) {
        std::string cmd = "python3 " + std::string(VUN_SOURCE_DIR) + "/tests/peers/udp_peer.py " +
                          std::to_string(family) + " " + steps;
        pipe_ = ::popen(cmd.c_str(), "r");
        port_ = static_cast<uint16_t>(std::atoi(line().c_str()));
    }
    // A copy would own the same pipe, and both destructors would then call pclose on it.
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    // pclose waits for the script to exit, so destruction blocks until the peer has worked through
    // its steps. A peer still waiting for a datagram holds up the end of the scope.
    ~UdpPeer() {
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    uint16_t port() const { return port_; }
    // Blocks until the peer prints a line. End of output and a pipe that did not open both give an
    // empty string, and a line over 4095 characters comes back in pieces.
    std::string line() {
        char buf[4096] = {};
        if (pipe_ == nullptr || std::fgets(buf, sizeof buf, pipe_) == nullptr) return "";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

private:
    FILE* pipe_ = nullptr;
    uint16_t port_ = 0;
};

class DgHandles : public ni_test::NiTest {
protected:
    // The address serves only to choose the socket's family; nothing is bound here. A failure is
    // recorded with EXPECT, so the test goes on with whatever value h then holds.
    NI_HDL create(const NI_NODEADDR& forAddr) {
        NI_HDL h = -1;
        EXPECT_EQ(NiDgHdlCreateForAddr(&h, &forAddr), 0);
        return h;
    }
};

// Several calls break more than one rule at once, and the expected text shows which check comes
// first. NiDgHdlBind3(listener, nullptr, nullptr) has both a wrong handle type and no port, yet
// the text must name the port. Changing the order of the checks in the library therefore fails
// this test even when the return code stays NIEINVAL.
TEST_F(DgHandles, RefusalsInTheirOrder) {
    uint16_t lport = NI_FINDSERV_OS;
    NI_HDL listener = -1;
    // The listener is a valid handle of the wrong type, which gets past the handle lookup and
    // reaches the type checks.
    ASSERT_EQ(NiServerHandleForPort(&lport, &listener), 0);
    // This handle is unconnected and has an IPv6 socket, so it serves the family mismatches as
    // well as the send that needs a connected handle.
    const NI_HDL v6 = create(kLoop6);
    uint16_t port = 0;
    // The 7 is a marker: it shows later whether a refused create call wrote to its output.
    NI_HDL out = 7;
    char data[4] = {};
    int read = 0;
    // With 32 characters the name must already count as too long, since the check refuses a length
    // equal to the limit.
    const std::u16string longServ(32, u'1');
    struct Case {
        const char* detail;
        std::function<int()> call;
    };
    // The lambdas run later, in the loop below, and most hold references to the locals above, so
    // those must stay in scope until then. A null data pointer on the unconnected v6 handle must
    // be reported before its type; likewise NiDgHdlSendTo must name the address before the data.
    const std::vector<Case> cases = {
        {"NiDgHdlCreateForProto: parameter invalid (pHandle == NULL)",
         [] { return NiDgHdlCreateForProto(nullptr, 1); }},
        {"NiDgHdlCreateForProto: parameter invalid (protocol != SI_AF_INET && protocol != SI_AF_INET6)",
         [&] { return NiDgHdlCreateForProto(&out, 1); }},
        {"NiDgHdlCreateForAddr: parameter invalid (pNodeAddr == NULL)",
         [&] { return NiDgHdlCreateForAddr(&out, nullptr); }},
        {"NiDgHdlBind3: parameter invalid (pServNo == NULL)",
         [&] { return NiDgHdlBind3(listener, nullptr, nullptr); }},
        {"NiDgHdlBind3: parameter invalid (pHdl->mType != NI_DG_UNCONNECTED && pHdl->mType != "
         "NI_DG_CONNECTED)",
         [&] { return NiDgHdlBind3(listener, nullptr, &port); }},
        {"NiDgHdlBind3: parameter invalid (pNodeAddr != NULL && NI_IS_IPv4_ADDR( *pNodeAddr ) == TRUE && "
         "pHdl->con.mSocket.family != SI_AF_INET)",
         [&] { return NiDgHdlBind3(v6, &kLoopNode, &port); }},
        {"NiDgHdlBindName: parameter invalid (pServName == NULL)",
         [&] { return NiDgHdlBindName(listener, nullptr, nullptr); }},
        {"NiDgHdlBindName: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)",
         [&] { return NiDgHdlBindName(v6, nullptr, longServ.c_str()); }},
        {"NiDgHdlConnect: parameter invalid (pNodeAddr == NULL)",
         [&] { return NiDgHdlConnect(v6, nullptr, 1); }},
        {"NiDgHdlConnect: parameter invalid (pNodeAddr != NULL && NI_IS_IPv4_ADDR( * pNodeAddr ) == TRUE && "
         "pHdl->con.mSocket.family != SI_AF_INET)",
         [&] { return NiDgHdlConnect(v6, &kLoopNode, 1); }},
        {"NiDgHdlSend: parameter invalid (pData == NULL)",
         [&] { return NiDgHdlSend(v6, nullptr, 1, nullptr); }},
        {"NiDgHdlSend: parameter invalid (dataLen < 0)", [&] { return NiDgHdlSend(v6, data, -1, nullptr); }},
        {"NiDgHdlSend: parameter invalid (pHdl->mType != NI_DG_CONNECTED)",
         [&] { return NiDgHdlSend(v6, data, 1, nullptr); }},
        {"NiDgHdlSendTo: parameter invalid (pNodeAddr == NULL)",
         [&] { return NiDgHdlSendTo(v6, nullptr, 1, nullptr, 1, nullptr); }},
        {"NiDgHdlSendTo: parameter invalid (pData == NULL)",
         [&] { return NiDgHdlSendTo(v6, &kLoop6, 1, nullptr, 1, nullptr); }},
        {"NiDgHdlRecvFrom: parameter invalid (pBuffer == NULL)",
         [&] { return NiDgHdlRecvFrom(v6, nullptr, nullptr, nullptr, 4, &read); }},
        {"NiDgHdlRecvFrom: parameter invalid (bufferLen < 0)",
         [&] { return NiDgHdlRecvFrom(v6, nullptr, nullptr, data, -1, &read); }},
        {"NiDgHdlClose: parameter invalid (pHdl->mType != NI_DG_UNCONNECTED && pHdl->mType != "
         "NI_DG_CONNECTED)",
         [&] { return NiDgHdlClose(listener); }},
        {"NiDgHdlJoinGroup: parameter invalid (pHdl->mType == NI_LISTEN)",
         [&] { return NiDgHdlJoinGroup(listener, &kGroup4); }},
        {"NiDgHdlJoinGroup: parameter invalid (pMcNodeAddr == NULL)",
         [&] { return NiDgHdlJoinGroup(v6, nullptr); }},
        {"NiDgHdlLeaveGroup: parameter invalid (NI_IS_ADDR_MULTICAST( *pMcNodeAddr ) == FALSE)",
         [&] { return NiDgHdlLeaveGroup(v6, &kUnicast4); }},
        {"NiDgSendToMulticastAddrLocalCheck: parameter invalid (pMcAddr == NULL)",
         [] { return NiDgSendToMulticastAddrLocalCheck(nullptr); }},
        {"NiDgSendToMulticastAddrLocalCheck: parameter invalid (NI_IS_ADDR_MULTICAST( *pMcAddr ) == FALSE)",
         [] { return NiDgSendToMulticastAddrLocalCheck(&kUnicast4); }},
        {"NiDgHdlSend: invalid hdl 12345", [&] { return NiDgHdlSend(12345, data, 1, nullptr); }},
        // The handle check comes before the arguments.
        {"NiDgHdlBind3: invalid hdl 12345", [&] { return NiDgHdlBind3(12345, nullptr, nullptr); }},
        {"NiDgHdlBindName: invalid hdl 12345", [&] { return NiDgHdlBindName(12345, nullptr, nullptr); }},
        {"NiDgHdlConnect: invalid hdl 12345", [&] { return NiDgHdlConnect(12345, nullptr, 1); }},
        {"NiDgHdlSend: invalid hdl 12345", [&] { return NiDgHdlSend(12345, nullptr, -1, nullptr); }},
        {"NiDgHdlSendTo: invalid hdl 12345",
         [&] { return NiDgHdlSendTo(12345, nullptr, 1, nullptr, 1, nullptr); }},
        {"NiDgHdlRecvFrom: invalid hdl 12345",
         [&] { return NiDgHdlRecvFrom(12345, nullptr, nullptr, nullptr, -1, &read); }},
        {"NiDgHdlClose: invalid hdl 12345", [&] { return NiDgHdlClose(12345); }},
        {"NiDgHdlJoinGroup: invalid hdl 12345", [&] { return NiDgHdlJoinGroup(12345, nullptr); }},
    };
    for (const Case& c : cases) {
        // Without the clearing, a record left by the case before could satisfy the next one, as
        // two cases expect the same NiDgHdlSend text for handle 12345.
        ErrClear();
        EXPECT_EQ(c.call(), NIEINVAL) << c.detail;
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
    }
    EXPECT_EQ(out, 7) << "a refused argument leaves the handle out alone";
    // Both handles must still close normally: the refused calls, including NiDgHdlClose on the
    // listener, must have left them usable.
    EXPECT_EQ(NiDgHdlClose(v6), 0);
    EXPECT_EQ(NiCloseHandle(listener), 0);
}

TEST_F(DgHandles, FamilyAndPortChoices) {
    NI_HDL h = create(NI_NODEADDR{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}});
    EXPECT_EQ(NiIHdlToEntry(h)->con.mSocket.family, SI_AF_INET);
    EXPECT_EQ(NiIHdlToEntry(h)->mType, NI_DG_UNCONNECTED);
    // The port is both input and output: 0 asks the system for one, and the chosen number is
    // written back. NiHdlGetName must then report the same number.
    uint16_t port = 0;
    ASSERT_EQ(NiDgHdlBind3(h, &kLoopNode, &port), 0);
    EXPECT_NE(port, 0) << "the system chose a port";
    uint16_t own = 0;
    EXPECT_EQ(NiHdlGetName(h, nullptr, &own, nullptr), 0);
    EXPECT_EQ(own, port);
    EXPECT_EQ(NiDgHdlClose(h), 0);

    h = create(kLoop6);
    EXPECT_EQ(NiIHdlToEntry(h)->con.mSocket.family, SI_AF_INET6);
    // 0xFFFF is a request and not a port to bind, so it must have been replaced by a real number
    // on return.
    port = 0xFFFF;
    ASSERT_EQ(NiDgHdlBind3(h, nullptr, &port), 0);
    EXPECT_NE(port, 0xFFFF) << "the free-port search bound a port";
    EXPECT_NE(port, 0);
    EXPECT_EQ(NiDgHdlClose(h), 0);

    // Without IPv6 active the any address is IPv4: an IPv6 socket cannot take it.
    h = create(kLoop6);
    EXPECT_EQ(NiDgHdlBindName(h, u"", u"0"), NIEINVAL);
    // The two refusals differ in their text: here rc=0 goes with the unsuitable protocol I4, while
    // the address text below fails as a host name with rc=-8.
    EXPECT_NE(body().find("NiDgHdlBindName: invalid protocol 'I4' (rc=0;hdl " + std::to_string(h) + ")"),
              std::string::npos);
    // Nor does the name layer take IPv6 text then.
    EXPECT_EQ(NiDgHdlBindName(h, u"::1", u"0"), NIEINVAL);
    EXPECT_NE(body().find("NiDgHdlBindName: invalid hostname '::1' (rc=-8;hdl " + std::to_string(h) + ")"),
              std::string::npos);
    EXPECT_EQ(NiDgHdlClose(h), 0);
    // An IPv4 handle accepts the same service text "0" without a host name, in contrast to the
    // refusals on the IPv6 socket.
    h = create(kLoopNode);
    EXPECT_EQ(NiDgHdlBindName(h, nullptr, u"0"), 0);
    EXPECT_EQ(NiDgHdlClose(h), 0);
    NI_HDL d = -1;
    ASSERT_EQ(NiDgHdlCreate(&d), 0);
    // With no address to go by, the family follows the IPv6 setting, so the expectation is
    // computed and holds in either environment.
    EXPECT_EQ(NiIHdlToEntry(d)->con.mSocket.family, NiIsIPv6Activated() ? SI_AF_INET6 : SI_AF_INET);
    EXPECT_EQ(NiDgHdlClose(d), 0);
    EXPECT_EQ(activeHandles(), 0);
}

// Datagrams both ways with a Python peer, for each family.
TEST_F(DgHandles, TrafficWithAPythonPeer) {
    struct Fam {
        int family;
        NI_NODEADDR loop;
    };
    for (const Fam& f : {Fam{4, kLoopNode}, Fam{6, kLoop6}}) {
        SCOPED_TRACE(f.family);
        NI_HDL h = create(f.loop);
        uint16_t port = 0;
        // The bind has to come before the peer starts, because the peer's steps contain this port
        // as the target of its datagrams.
        ASSERT_EQ(NiDgHdlBind3(h, &f.loop, &port), 0);
        const std::string p = std::to_string(port);
        // The reads below rely on the order of these steps: first "pong" as the answer to "ping",
        // then the five bytes of "hello", then the big datagram. The second recv takes the "one"
        // sent after connecting.
        UdpPeer peer(f.family, "recv reply:pong to:" + p + ":hello big:" + p + ":100 recv sleep:500");
        ASSERT_NE(peer.port(), 0);
        char buf[64] = {};
        int got = -1;
        // NiDgHdlRecvFrom takes no time-out and reports NIETIMEOUT when nothing is there. That is
        // why NiPeek waits for the arrival before the reads that expect data.
        EXPECT_EQ(NiDgHdlRecvFrom(h, nullptr, nullptr, buf, sizeof buf, &got), NIETIMEOUT)
            << "nothing waiting";
        uint32_t sent = 0;
        ASSERT_EQ(NiDgHdlSendTo(h, &f.loop, peer.port(), "ping", 4, &sent), 0);
        EXPECT_EQ(sent, 4u);
        // The peer prints the sender's port and the bytes in hex: 70 69 6e 67 is "ping". The port
        // shows that the datagram left from the bound socket.
        EXPECT_EQ(peer.line(), "from " + p + " 70696e67");

        NI_NODEADDR from{};
        uint16_t fromPort = 0;
        ASSERT_EQ(NiPeek(h, 3000), 0);
        ASSERT_EQ(NiDgHdlRecvFrom(h, &from, &fromPort, buf, sizeof buf, &got), 0);
        EXPECT_EQ(std::string(buf, size_t(got)), "pong");
        // All 16 bytes are compared, so the sender must come back in the same form as the loopback
        // constant, for IPv4 too.
        EXPECT_EQ(std::memcmp(&from, &f.loop, sizeof from), 0);
        EXPECT_EQ(fromPort, peer.port());
        ASSERT_EQ(NiPeek(h, 3000), 0);
        ASSERT_EQ(NiDgHdlRecvFrom(h, nullptr, nullptr, buf, sizeof buf, &got), 0) << "no address asked";
        EXPECT_EQ(got, 5);
        // A datagram longer than the buffer: the part that fits, and the call says so.
        ASSERT_EQ(NiPeek(h, 3000), 0);
        // Ten bytes are too few for the big datagram. The call must fill the buffer, report 10 and
        // return NIETOO_SMALL; the last byte kept, at offset 9, has the value 9.
        char small[10] = {};
        EXPECT_EQ(NiDgHdlRecvFrom(h, nullptr, nullptr, small, sizeof small, &got), NIETOO_SMALL);
        EXPECT_EQ(got, 10);
        EXPECT_EQ(small[9], 9);
        // A datagram is taken from the socket whole, so the cut part cannot be fetched by a second
        // read, unlike on a stream.
        EXPECT_EQ(NiDgHdlRecvFrom(h, nullptr, nullptr, buf, sizeof buf, &got), NIETIMEOUT)
            << "the rest is gone";

        // Connected to the peer, then to a second one.
        ASSERT_EQ(NiDgHdlConnect(h, &f.loop, peer.port()), 0);
        // The type change is what allows NiDgHdlSend, which refuses an unconnected handle.
        EXPECT_EQ(NiIHdlToEntry(h)->mType, NI_DG_CONNECTED);
        ASSERT_EQ(NiDgHdlSend(h, "one", 3, &sent), 0);
        EXPECT_EQ(peer.line(), "from " + p + " 6f6e65");
        UdpPeer second(f.family, "recv");
        // Connecting again replaces the target on the same socket. The second peer must still see
        // the old local port p, now with 74 77 6f, which is "two".
        ASSERT_EQ(NiDgHdlConnect(h, &f.loop, second.port()), 0);
        ASSERT_EQ(NiDgHdlSend(h, "two", 3, nullptr), 0);
        EXPECT_EQ(second.line(), "from " + p + " 74776f");
        EXPECT_EQ(NiDgHdlClose(h), 0);
    }
    EXPECT_EQ(activeHandles(), 0);
}

TEST_F(DgHandles, MulticastSelfTestOfAnIPv6GroupNeedsIPv6Active) {
    ::unsetenv("VUN_IPv6_ACTIVE");
    // The unset variable and the value 0 lead to the same code but to different texts, so each
    // state is checked on its own.
    EXPECT_EQ(NiDgSendToMulticastAddrLocalCheck(&kGroup6), NIEINVAL);
    EXPECT_NE(body().find("IPv6 not activated (VUN_IPv6_ACTIVE not set)"), std::string::npos);
    ::setenv("VUN_IPv6_ACTIVE", "0", 1);
    EXPECT_EQ(NiDgSendToMulticastAddrLocalCheck(&kGroup6), NIEINVAL);
    EXPECT_NE(body().find("IPv6 not activated (VUN_IPv6_ACTIVE = 0)"), std::string::npos);
    ::unsetenv("VUN_IPv6_ACTIVE");
    EXPECT_EQ(activeHandles(), 0) << "no handle was made";
}

// In a private namespace: with only lo the joins fail; with a veth carrying
// the multicast routes both groups come back to two receivers.
void selfTestScenario(const std::string& peerNs) {
    ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
    // The new namespace starts with only a loopback device that is down, so lo is brought up
    // first. Exit code 2 tells a failed unshare from failed checks, which end with 1.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    ni_test::childCheck(ni_test::shell("ip link set lo up"), "lo up");
    int rc = NiDgSendToMulticastAddrLocalCheck(&kGroup4);
    // NIEINVAL would mean that the arguments were refused. Another non-zero code shows that the
    // call got as far as the join and failed there.
    ni_test::childCheck(rc != 0 && rc != NIEINVAL, "only lo: the join's code, got " + std::to_string(rc));
    ni_test::childCheck(activeHandles() == 0, "handles closed after the failed join");
    // The joins of the argument checks' accepted groups, before any route exists, fail in the kernel only.
    bool up = ni_test::shell("ip netns add " + peerNs) &&
              ni_test::shell("ip link add dgA type veth peer name dgB netns " + peerNs) &&
              ni_test::shell(
                  "ip addr add 198.51.100.1/24 dev dgA && ip -6 addr add 2001:db8::1/64 dev dgA nodad && "
                  "ip link set dgA up && ip route add 224.0.0.0/4 dev dgA && "
                  "ip -6 route add ff00::/8 dev dgA table main") &&
              ni_test::shell("ip netns exec " + peerNs + " sh -c 'ip link set lo up && ip link set dgB up'");
    ni_test::childCheck(up, "namespace set-up");
    // The set-up is a chain that stops at its first failing command. Without the veth and its
    // routes the later checks would fail merely as a consequence, so the child leaves here.
    if (!up) ::_exit(1);
    rc = NiDgSendToMulticastAddrLocalCheck(&kGroup4);
    ni_test::childCheck(rc == 0, "239.1.2.3 reaches both receivers, got " + std::to_string(rc));
    ::setenv("VUN_IPv6_ACTIVE", "1", 1);
    rc = NiDgSendToMulticastAddrLocalCheck(&kGroup6);
    ni_test::childCheck(rc == 0, "ff15::1234 reaches both receivers, got " + std::to_string(rc));
    // The groups the argument checks accept join on the veth.
    for (const NI_NODEADDR* g : {&kAllHosts4, &kAllNodes6}) {
        // The group address itself picks the family, so the socket suits the group it joins.
        NI_HDL h = -1;
        ni_test::childCheck(NiDgHdlCreateForAddr(&h, g) == 0, "handle");
        ni_test::childCheck(NiDgHdlJoinGroup(h, g) == 0, "join of a link group");
        ni_test::childCheck(NiDgHdlLeaveGroup(h, g) == 0, "leave of a link group");
        NiDgHdlClose(h);
    }
    ni_test::childCheck(activeHandles() == 0, "every handle closed");
    // A named namespace outlives the process that made it, so it has to be deleted by name.
    ni_test::shell("ip netns del " + peerNs);
    ::_exit(ni_test::childFailures == 0 ? 0 : 1);
}

TEST_F(DgHandles, MulticastSelfTestInANamespace) {
    if (!ni_test::canMakeNamespaces() || std::system("command -v ip >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "SKIPPED: the multicast self-test needs root with CAP_NET_ADMIN and ip\n");
        GTEST_SKIP() << "needs root with CAP_NET_ADMIN and ip";
    }
    // The process id in the name keeps test runs at the same time from sharing a namespace.
    std::string peerNs = "nidg-" + std::to_string(::getpid());
    // The child inherits a copy of unwritten stdio buffers and could print the same text a second
    // time, so they are emptied before the fork.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The scenario leaves through _exit on every path, so the child does not run on into the
    // parent's code.
    if (pid == 0) selfTestScenario(peerNs);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This cleans up after a child that ended before its own deletion, for example when the alarm
    // killed it. Otherwise the namespace is already gone, and the error text is dropped.
    std::system(("ip netns del " + peerNs + " 2>/dev/null").c_str());
    // A child killed by a signal has no exit code, so WIFEXITED has to be tested before the code
    // is read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (see FAILED lines)";
}

}  // namespace
