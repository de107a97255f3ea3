// NI connections against peers that are not ours: socat as listener, recorder
// and UNIX-domain-to-TCP relay, and a listener in a second network namespace
// that is a remote host as far as the connecting side can tell.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "ni/ni_fixture.h"
#include "ni/nip.h"

namespace {

using ni_test::activeHandles;
using ni_test::canMakeNamespaces;
using ni_test::errField;
using ni_test::NiTest;

const std::string kHelloFrame("\x00\x00\x00\x05hello", 9);

uint16_t netPort(unsigned port) { return static_cast<uint16_t>(htons(static_cast<uint16_t>(port))); }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool haveSocat() { return std::system("socat -V >/dev/null 2>&1") == 0; }

// A socat command under a 10 s bound; start() returns once it listens.
class Socat {
public:
    ~Socat() { finish(); }
    bool start(const std::string& args) {
        pipe_ = ::popen(("timeout 10 " + args + " 2>&1").c_str(), "r");
        char line[512];
        while (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
            log_ += line;
            if (std::strstr(line, "listening on") != nullptr) return true;
        }
        return false;
    }
    // Waits for the end; socat's exit status, its log in *log.
    int finish(std::string* log = nullptr) {
        if (pipe_ != nullptr) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, pipe_) != nullptr) log_ += buf;
            status_ = ::pclose(pipe_);
            pipe_ = nullptr;
        }
        if (log != nullptr) *log = log_;
        return status_;
    }

private:
    FILE* pipe_ = nullptr;
    std::string log_;
    int status_ = -1;
};

// A port on 127.0.0.1 free a moment ago.
unsigned freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

using PeerTest = NiTest;

TEST_F(PeerTest, SocatRecordsTheHelloFrame) {
    if (!haveSocat()) GTEST_SKIP() << "socat is not installed";
    unsigned port = freePort();
    std::string got = dir.File("got");
    Socat peer;
    ASSERT_TRUE(peer.start("socat -d -d -u TCP-LISTEN:" + std::to_string(port) +
                           ",bind=127.0.0.1,reuseaddr OPEN:" + got + ",creat,trunc"));
    NITAB* h = nullptr;
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, netPort(port), NI_PROTO_FAM_IPv4, 2000, &tf, &h), 0);
    uint32_t out = 0;
    EXPECT_EQ(NiIWrite(h, reinterpret_cast<const unsigned char*>("hello"), 5, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 5u);
    NiICloseHandle(h, 0, 0);
    std::string log;
    EXPECT_EQ(peer.finish(&log), 0) << log;
    EXPECT_EQ(slurp(got), kHelloFrame);
}

// socat takes the UNIX-domain connection and relays it to an NI listener over
// TCP: framing survives a byte stream that neither end produced itself.
TEST_F(PeerTest, RoundTripThroughSocatRelay) {
    if (!haveSocat()) GTEST_SKIP() << "socat is not installed";
    uint16_t tcpPort = 0;
    NITAB* l = nullptr;
    ASSERT_EQ(NiIListen(&NI_ADDR_LOCAL_I4_INIT, &tcpPort, NI_PROTO_FAM_IPv4, 0, 0, &l, 0), 0);
    const unsigned relayPort = 4711;
    Socat relay;
    ASSERT_TRUE(relay.start("socat -d -d UNIX-LISTEN:" + dir.File("s" + std::to_string(relayPort)) +
                            " TCP:127.0.0.1:" + std::to_string(ntohs(tcpPort))));
    NITAB* c = nullptr;
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, netPort(relayPort), NI_PROTO_FAM_LOCAL, 2000, &tf, &c), 0);
    EXPECT_EQ(c->con.mSocket.family, SI_AF_UNIX);
    NITAB* a = nullptr;
    ASSERT_EQ(NiIAccept(l, 3000, &tf, &a), 0);
    EXPECT_EQ(a->con.mSocket.family, SI_AF_INET);

    uint32_t out = 0;
    unsigned char buf[64];
    ASSERT_EQ(NiIWrite(c, reinterpret_cast<const unsigned char*>("hello"), 5, 1000, NI_MESG_IO, &out), 0);
    ASSERT_EQ(NiIRead(a, buf, sizeof buf, 2000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), out), "hello");
    const std::string reply(300, 'r');
    ASSERT_EQ(NiIWrite(a, reinterpret_cast<const unsigned char*>(reply.data()), reply.size(), 1000,
                       NI_MESG_IO, &out),
              0);
    unsigned char big[512];
    ASSERT_EQ(NiIRead(c, big, sizeof big, 2000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), out), reply);
    ASSERT_EQ(NiIWrite(c, nullptr, 0, 1000, NI_MESG_IO, &out), 0);
    ASSERT_EQ(NiIRead(a, buf, sizeof buf, 2000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 0u);

    // The client's close travels through the relay as the end of the TCP stream.
    NiICloseHandle(c, 0, 0);
    EXPECT_EQ(NiIRead(a, buf, sizeof buf, 3000, NI_MESG_IO, &out), NIECONN_BROKEN);
    NiICloseHandle(a, 0, 0);
    NiICloseHandle(l, 1, 0);
    std::string log;
    EXPECT_EQ(relay.finish(&log), 0) << log;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A named namespace, deleted with its end of the veth pair when the test ends.
struct NamedNetns {
    std::string name;
    explicit NamedNetns(std::string n) : name(std::move(n)) {}
    ~NamedNetns() { sh("ip netns del " + name); }
};

#define CHILD_CHECK(cond, code)                                                 \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "child check failed (%d): %s\n", code, #cond); \
            return code;                                                        \
        }                                                                       \
    } while (0)

// Runs in a child with its own network and mount namespaces: v0 198.51.100.1
// here, v1 198.51.100.2 in a second namespace where socat records one connection.
int farPeerChecks(const std::string& dir) {
    CHILD_CHECK(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0, 101);
    CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 102);
    NamedNetns remote("ni-remote-" + std::to_string(getpid()));
    const std::string ns = remote.name;
    CHILD_CHECK(ni_test::makeRemoteNamespace(ns), 103);
    const std::string got = dir + "/remote-got";
    Socat peer;
    CHILD_CHECK(peer.start("ip netns exec " + ns +
                           " socat -d -d -u TCP-LISTEN:3300,bind=198.51.100.2 OPEN:" + got + ",creat,trunc"),
                104);

    setenv("VUN_CONNECT_RESTRICTION", "LOCAL", 1);
    ThrProcInit();
    trace_test::TempDir tdir;
    std::string trace = trace_test::OpenTrace(tdir, "ni.trc", 2);
    CHILD_CHECK(NiInit2(16) == 0 && g_connectAcl == 1, 105);
    ni_test::setUdsPath(dir);
    const NI_NODEADDR far = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 2}};
    CHILD_CHECK(NiILocalCheck(&far, &tf, 1) == 0, 106);

    NITAB* c = nullptr;
    CHILD_CHECK(NiIConnect(&far, netPort(3300), NI_PROTO_FAM_IPv4, 2000, &tf, &c) == NIEINVAL, 107);
    CHILD_CHECK(c == nullptr && activeHandles() == 0, 108);
    CHILD_CHECK(
        trace_test::Body(trace).find(
            "NiIConnect: blocked connection to 198.51.100.2 (VUN_CONNECT_RESTRICTION)") != std::string::npos,
        109);

    g_connectAcl = 0;
    CHILD_CHECK(NiIConnect(&far, netPort(3300), NI_PROTO_FAM_LOCAL, 2000, &tf, &c) == NIECONN_REFUSED, 110);
    CHILD_CHECK(c == nullptr && activeHandles() == 0, 111);
    CHILD_CHECK(errField(ERR_FLD_DETAIL) == "NiIConnect: UDS connect only", 112);

    // The same peer is reachable once nothing restricts: socat records exactly
    // one frame, so neither refusal reached it.
    CHILD_CHECK(NiIConnect(&far, netPort(3300), NI_PROTO_FAM_IPv4, 2000, &tf, &c) == 0, 113);
    uint32_t out = 0;
    CHILD_CHECK(NiIWrite(c, reinterpret_cast<const unsigned char*>("hello"), 5, 1000, NI_MESG_IO, &out) == 0,
                114);
    NiICloseHandle(c, 0, 0);
    CHILD_CHECK(peer.finish() == 0, 115);
    CHILD_CHECK(slurp(got) == kHelloFrame, 116);
    return 0;
}

TEST(NiRemotePeer, RestrictionAndLocalOnlyRefuseARemoteListener) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "no CAP_NET_ADMIN: network namespaces cannot be made";
    if (!haveSocat()) GTEST_SKIP() << "socat is not installed";
    trace_test::TempDir dir;
    EXPECT_EQ(ni_test::exitOfChild([&] { return farPeerChecks(dir.path()); }), 0);
}

}  // namespace
