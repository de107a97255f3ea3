// Connecting through the test router (tests/peers/ni_router.py, written from
// the wire tables): plain and buffered handles, refusals, misbehaving routers,
// chains, the default router port in a private namespace, and passwords that
// never reach a trace or the error information.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "names/names_cache.h"
#include "ni/api/ni_calls.h"
#include "ni/buf_fixture.h"
#include "ni/route/route.h"
#include "support/test_router.h"

namespace {

using ni_test::A;
using ni_test::activeHandles;
using ni_test::errField;
using ni_test::U;

// Connects to an echo target directly and through test routers, and checks the resulting handle,
// the error fields and the handles left open. Echo provides the target and counts its bytes,
// Router runs the Python router in a chosen mode, and the RouteConnect fixture wraps NiBufIConnect
// and sends a message there and back. Tests that need their own network fork a child, which moves
// to a new namespace and reports through its exit status. A handle obtained from a connect has to
// be closed before its Echo goes out of scope, as the destructor waits for open connections.
const std::string kPeers = std::string(VUN_SOURCE_DIR) + "/tests/peers/";

using Router = vuntest::TestRouter;

// A target that echoes what it receives and counts the bytes.
class Echo {
public:
    // The port stays 0 in the zeroed address, so the system picks a free one and getsockname reads
    // it back. The thread starts last, when the listener and port are ready; a client may connect
    // as soon as the constructor returns.
    explicit Echo(const char* address = "127.0.0.1") : address_(address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The thread holds a pointer to this object, so a copy would leave it working on the wrong
    // one.
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;
    // The shutdown makes the blocked accept return, which ends run(). The descriptor is closed
    // after the join, so its number cannot be reused while the thread still accepts on it. The
    // join also waits for the connection threads and so for the clients to close.
    ~Echo() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string hop() const { return "/H/" + address_ + "/S/" + std::to_string(port_); }
    long received() const { return received_; }
    int accepted() const { return accepted_; }

private:
    // Gives each connection a thread of its own and joins them all once accept fails. The list is
    // used by this thread alone and needs no lock.
    void run() {
        std::vector<std::thread> conns;
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            ++accepted_;
            // The descriptor is captured by value, since c belongs to one pass of the loop and is
            // gone when the thread uses it.
            conns.emplace_back([this, c] {
                char buf[65536];
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
                    // Counted before the bytes are sent back: a client that has read its echo can
                    // rely on the total without waiting.
                    received_ += n;
                    // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE
                    // would end the whole test program.
                    if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(c);
            });
        }
        for (auto& t : conns) t.join();
    }
    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Atomic because the connection threads add to it while the test reads it.
    std::atomic<long> received_{0};
    std::atomic<int> accepted_{0};
};

// Decodes a recorded route packet with the Python module of the test peers and returns its
// description as text. If the command fails, the text is empty and the searches in it fail. The
// file name is placed between single quotes inside a double-quoted shell argument, so it must
// contain no quotes.
std::string decoded(const std::string& file) {
    std::string out;
    std::string cmd = "python3 -c \"import sys; sys.path.insert(0, '" + kPeers +
                      "'); import route_packet as r; print(r.describe(r.decode(open('" + file +
                      "', 'rb').read())))\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) ::pclose(p);
    return out;
}

long msSince(std::chrono::steady_clock::time_point t0) {
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

class RouteConnect : public ni_test::NiTest {
protected:
    // Returns the code of NiBufIConnect unchanged and hands the new handle over in *h. On success
    // the caller owns it and closes it with NiICloseHandle.
    int connect(const std::string& route, int timeout, unsigned char raw, unsigned char buffered, NITAB** h,
                const VUN_UTF16* serv = u"3300", int protocol = 0) {
        const std::u16string r = U(route);
        return NiBufIConnect(r.c_str(), serv, nullptr, 0, protocol, timeout, raw, buffered, &tf, h);
    }
    // A framed message through the connection and back.
    static bool echoes(NITAB* h, const std::string& text) {
        unsigned n = 0;
        if (NiWrite(h->mHdl, text.data(), int(text.size()), 2000, &n) != 0) return false;
        // Holds the whole reply: the texts used here are far shorter than 256 bytes, and the
        // framing lets one read return one complete message.
        char buf[256] = {};
        unsigned got = 0;
        if (NiRead(h->mHdl, buf, sizeof buf, 2000, &got) != 0) return false;
        return std::string(buf, got) == text;
    }
};

TEST_F(RouteConnect, PlainHostAndOneHopAreDirect) {
    Echo target;
    const int before = activeHandles();
    // Both spellings of a direct target: a bare host, whose port comes from the service argument,
    // and a route of a single hop that names its own port.
    for (const std::string& host : {std::string("127.0.0.1"), target.hop()}) {
        NITAB* h = nullptr;
        const std::u16string port = U(std::to_string(target.port()));
        const std::u16string text = U(host);
        ASSERT_EQ(
            NiBufIConnect(text.c_str(), port.c_str(), nullptr, 0, NI_PROTO_FAM_IPv4, 2000, 0, 0, &tf, &h), 0)
            << host;
        EXPECT_EQ(h->con.mpXhdl, nullptr) << "a plain handle without extension";
        EXPECT_TRUE(echoes(h, "direct"));
        NiICloseHandle(h, 0, 0);
    }
    // Each of the two passes sends a 4-byte length and the 6 letters of "direct", so 20 bytes
    // arrive. A route packet sent by mistake would raise the total.
    EXPECT_EQ(target.received(), 2 * (4 + 6)) << "no route packet, only the two messages";
    EXPECT_EQ(activeHandles(), before);
}

TEST_F(RouteConnect, PongGivesAPlainHandleThroughTheRelay) {
    Echo target;
    const std::string rec = dir.path() + "/packet";
    // The raw flag has to appear as the talk value of the recorded packet, while the message is
    // carried through the relay in both settings.
    for (unsigned char raw : {0, 1}) {
        Router router({"--record", rec});
        NITAB* h = nullptr;
        ASSERT_EQ(connect(router.hop() + target.hop(), 2000, raw, 0, &h), 0) << errField(ERR_FLD_DETAIL);
        EXPECT_EQ(h->con.mpXhdl, nullptr);
        EXPECT_TRUE(echoes(h, "through the router"));
        NiICloseHandle(h, 0, 0);
        const std::string first = "127.0.0.1" + std::string(1, '\0') + std::to_string(router.port());
        const int firstLen = 10 + int(std::to_string(router.port()).size()) + 1 + 1;
        const std::string p = decoded(rec);
        EXPECT_NE(p.find("count=2 talk=" + std::to_string(raw) + " rsv=0000 rem=1"), std::string::npos) << p;
        EXPECT_NE(p.find("off=" + std::to_string(firstLen)), std::string::npos) << p;
    }
    // The public call takes the same road.
    Router router;
    const std::u16string route = U(router.hop() + target.hop());
    NI_HDL hdl = -1;
    ASSERT_EQ(NiHandle(route.c_str(), u"3300", 2000, &hdl), 0);
    EXPECT_GE(hdl, 0);
    EXPECT_EQ(NiCloseHandle(hdl), 0);
    EXPECT_EQ(activeHandles(), 0);
}

TEST_F(RouteConnect, RouterRefusalsBecomeTheResult) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string detail;
    };
    // A negative code sent by the router becomes the result as it stands, also from an EBCDIC
    // router. A code of 5 is not accepted as an error code and, like malformed packets, ends in
    // NIEINTERN. An empty detail means that the text is not checked.
    const std::vector<Case> cases = {
        {{"--mode", "rterr", "-94"}, -94, "refused by the router"},
        {{"--ebcdic", "--version", "28", "--mode", "rterr", "-94"}, -94, "refused by the router"},
        {{"--mode", "close"}, NIECONN_BROKEN, ""},
        {{"--mode", "garbage"}, NIEINTERN, "NiBufIIn: invalid data received"},
        {{"--mode", "bad-rterr"}, NIEINTERN, ""},
        {{"--mode", "rterr", "5"}, NIEINTERN, ""},
        // The core's framing refuses the length before the buffered layer sees it.
        {{"--mode", "huge"}, NIEINTERN, ""},
    };
    for (const auto& c : cases) {
        Router router(c.args);
        NITAB* h = nullptr;
        // Without this, the detail of the previous case could satisfy the check of this one.
        ErrClear();
        const auto t0 = std::chrono::steady_clock::now();
        // The target needs no listener, because the router modes used here answer or break off by
        // themselves.
        EXPECT_EQ(connect(router.hop() + "/H/127.0.0.1/S/9", 3000, 0, 0, &h), c.rc) << c.args.back();
        // Below the time-out of 3000 ms, so the result must come from the router's behaviour and
        // not from the deadline.
        EXPECT_LT(msSince(t0), 2500) << c.args.back();
        EXPECT_EQ(h, nullptr);
        if (!c.detail.empty()) {
            EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail) << c.args.back();
        }
        EXPECT_EQ(activeHandles(), 0) << c.args.back();
    }
}

TEST_F(RouteConnect, OneDeadlineForAPlainRouteConnect) {
    Echo target;
    {
        Router silent({"--mode", "silent"});
        NITAB* h = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(connect(silent.hop() + target.hop(), 300, 0, 0, &h), NIETIMEOUT);
        const long ms = msSince(t0);
        // Allows 20 ms below the 300 ms deadline for rounding; the upper bound is wide enough for
        // a loaded machine.
        EXPECT_GE(ms, 280);
        EXPECT_LT(ms, 1500);
        EXPECT_NE(errField(ERR_FLD_DETAIL).find("NiBufIConnect: route connect '/H/127.0.0.1"),
                  std::string::npos);
        EXPECT_EQ(activeHandles(), 0);
    }
    Router slow({"--mode", "slow", "200"});
    // Time-out 0 must also succeed here. A plain handle has no extension in which an unfinished
    // handshake could be kept, so the connect waits for the router's answer even then.
    for (int timeout : {1000, 0}) {
        NITAB* h = nullptr;
        ASSERT_EQ(connect(slow.hop() + target.hop(), timeout, 0, 0, &h), 0) << timeout;
        EXPECT_TRUE(echoes(h, "slow"));
        NiICloseHandle(h, 0, 0);
    }
}

TEST_F(RouteConnect, BufferedHandles) {
    Echo target;
    Router router;
    {
        NITAB* h = nullptr;
        // With time-out -1 the connect waits for the handshake to complete, as the state checked
        // below shows.
        ASSERT_EQ(connect(router.hop() + target.hop(), -1, 0, 1, &h), 0);
        ASSERT_NE(h->con.mpXhdl, nullptr);
        EXPECT_EQ(h->con.mpXhdl->mStat, NIBUF_OK) << "returns after the pong";
        EXPECT_EQ(h->con.mpXhdl->mHandshake, 0);
        EXPECT_TRUE(echoes(h, "buffered"));
        NiICloseHandle(h, 0, 0);
    }
    {
        NITAB* h = nullptr;
        ASSERT_EQ(connect(router.hop() + target.hop(), 1000, 0, 1, &h), 0);
        // The handshake is still open at this point; the first write in echoes() has to finish it
        // before the message can travel.
        EXPECT_EQ(h->con.mpXhdl->mStat, NIBUF_CONN_WAIT) << "returns once the packet is written";
        EXPECT_TRUE(echoes(h, "send finishes the handshake"));
        NiICloseHandle(h, 0, 0);
    }
    {
        // Time-out 0: the socket connect may still be under way; the packet
        // then waits in the out-queue behind it and goes out once connected.
        NITAB* h = nullptr;
        const int rc = connect(router.hop() + target.hop(), 0, 0, 1, &h);
        // Both results are valid, depending on how quickly the socket connects. In either case
        // there is a handle, and the caller has to close it.
        EXPECT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(echoes(h, "after a pending connect"));
        NiICloseHandle(h, 0, 0);
    }
    Router refusing({"--mode", "rterr", "-92"});
    {
        NITAB* h = nullptr;
        ASSERT_EQ(connect(refusing.hop() + target.hop(), 1000, 0, 1, &h), 0);
        NIBUFFER* b = nullptr;
        // The connect returned before the router had answered, so the refusal comes to light at
        // the first receive, and the handle still exists and must be closed.
        EXPECT_EQ(NiBufReceive(h->mHdl, &b, 2000), -92);
        NiICloseHandle(h, 0, 0);
    }
    {
        NITAB* h = nullptr;
        // Here the connect itself waits for the answer, so the refusal is its own result and no
        // handle is handed out.
        EXPECT_EQ(connect(refusing.hop() + target.hop(), -1, 1, 1, &h), -92);
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(activeHandles(), 0);
}

TEST_F(RouteConnect, TwoRoutersChained) {
    Echo target;
    Router second;
    Router first;
    NITAB* h = nullptr;
    // The client talks to the first router, which passes the rest of the route on to the second,
    // and that one reaches the target.
    ASSERT_EQ(connect(first.hop() + second.hop() + target.hop(), 3000, 0, 0, &h), 0);
    EXPECT_TRUE(echoes(h, "two routers"));
    NiICloseHandle(h, 0, 0);
    Router refusing({"--mode", "rterr", "-101"});
    // The code originates at the second router and has to come back through the first one
    // unaltered.
    EXPECT_EQ(connect(first.hop() + refusing.hop() + target.hop(), 3000, 0, 0, &h), -101);
    EXPECT_EQ(activeHandles(), 0);
}

// Every text of a route connect shows the route masked: a distinctive
// password reaches only the router.
TEST_F(RouteConnect, PasswordsReachOnlyTheRouter) {
    // Level 3 brings out the detailed trace lines, where a password would be most likely to
    // appear.
    ct_level = 3;
    // Unusual enough that finding it in a trace or an error field cannot be a coincidence.
    const std::string pw = "Qx7PassWord";
    Echo target;
    const std::string rec = dir.path() + "/packet";
    Router router({"--password", pw, "--record", rec});
    Router refusing({"--mode", "silent"});
    NITAB* h = nullptr;
    // Looks through all fields of the error information. It runs after every connect because the
    // next call may replace the fields.
    auto clean = [&](const std::string& what) {
        for (int f = 0; f < ERR_INFO_FIELDS; ++f)
            EXPECT_EQ(errField(f).find(pw), std::string::npos) << what << ": field " << f;
    };
    ASSERT_EQ(connect(router.hop() + "/P/" + pw + target.hop(), 2000, 0, 0, &h), 0);
    clean("pong");
    NiICloseHandle(h, 0, 0);
    EXPECT_EQ(connect("/H/127.0.0.1/S/" + std::to_string(router.port()) + "/W/" + pw + "/H/127.0.0.1/S/1",
                      2000, 0, 0, &h),
              -94);
    clean("refused");
    EXPECT_EQ(connect(refusing.hop() + "/P/" + pw + target.hop(), 300, 0, 0, &h), NIETIMEOUT);
    clean("timeout");
    // The password marker stands between host and service, which makes the route invalid; the
    // error about it must not quote the password either.
    EXPECT_EQ(connect("/H/127.0.0.1/P/" + pw + "/S/1/H/x", 300, 0, 0, &h), NIEINVAL);
    clean("marker in a name");
    // Names under .invalid are reserved and never resolve, so the failure happens at the first hop
    // without any router.
    EXPECT_EQ(connect("/H/no-such-host.invalid/P/" + pw + "/H/x", 300, 0, 0, &h), NIEHOST_UNKNOWN);
    clean("unknown first hop");
    // One search at the end covers the trace of all the connects above.
    EXPECT_EQ(body().find(pw), std::string::npos) << body();
    std::ifstream f(rec, std::ios::binary);
    std::string packet((std::istreambuf_iterator<char>(f)), {});
    // Guards the other checks: had the password never been sent, its absence from the traces would
    // prove nothing.
    EXPECT_NE(packet.find(pw), std::string::npos) << "the router alone sees it";
}

// The default router port 3299 in a private namespace: the router is reached
// over TCP whatever service the call names, never over a UNIX-domain socket.
TEST_F(RouteConnect, DefaultRouterPortOverTcpOnly) {
    if (!ni_test::canMakeNamespaces() || std::system("command -v ip >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "SKIPPED: needs root with CAP_NET_ADMIN and ip\n");
        GTEST_SKIP() << "needs root with CAP_NET_ADMIN and ip";
    }
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // could be written twice.
    std::fflush(nullptr);
    const std::string uds = dir.path() + "/s3299";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The parent does not see gtest results from the child, so the checks here go through
    // childCheck, and its failure count decides the exit status.
    if (pid == 0) {
        ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
        // Done in the child so that the test program itself stays in its own network. A new
        // namespace starts with the loopback interface down, hence the next step.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        ni_test::childCheck(ni_test::shell("ip link set lo up"), "lo up");
        // A decoy: this UNIX-domain listener takes connections but must not receive one.
        int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", uds.c_str());
        ni_test::childCheck(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(u, 4) == 0,
                            "UDS listener");
        {
            // The inner block matters: _exit runs no destructors, so the target and the router
            // have to be destroyed before it is reached.
            Echo target;
            Router router({"--port", "3299"});
            ni_test::childCheck(router.port() == 3299, "router on 3299");
            NITAB* h = nullptr;
            // The first hop names no service, so the default router port has to be used, which is
            // where the router above listens.
            const std::u16string route = U("/H/127.0.0.1" + target.hop());
            ni_test::childCheck(NiBufIConnect(route.c_str(), U(std::to_string(target.port())).c_str(),
                                              nullptr, 0, 0, 2000, 0, 0, &tf, &h) == 0,
                                "connect through 3299");
            ni_test::childCheck(h != nullptr && echoes(h, "tcp"), "echo");
            if (h != nullptr) NiICloseHandle(h, 0, 0);
        }
        ::fcntl(u, F_SETFL, O_NONBLOCK);
        // The listener has just been made non-blocking, so accept fails at once if no connection
        // is queued; a queued one would be returned and fail the check.
        ni_test::childCheck(::accept(u, nullptr, nullptr) < 0, "the UDS listener received nothing");
        ::_exit(ni_test::childFailures == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by the alarm did not exit normally, so a hang counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (see FAILED lines)";
}

// A route packet that cannot leave: in a namespace whose send buffers are
// small, a first hop that never reads takes less than the packet. A plain
// handle whose write times out is refused; a write that fails returns its
// code. Either way the entry is closed and the first hop leaves the host cache.
TEST_F(RouteConnect, RoutePacketThatCannotBeSent) {
    if (!ni_test::canMakeNamespaces() || std::system("command -v ip >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "SKIPPED: needs root with CAP_NET_ADMIN and ip\n");
        GTEST_SKIP() << "needs root with CAP_NET_ADMIN and ip";
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(100);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        using ni_test::childCheck;
        childCheck(ni_test::shell("ip link set lo up"), "lo up");
        // Smallest, default and largest TCP send buffer, set inside the new namespace, so the
        // sockets of the machine outside keep their sizes.
        std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 4096 4096\n";
        std::string rest;
        // Each hop takes 3 + 200 + 5 + 4 = 212 characters, so 45 of them make 9540, more than
        // twice the 4096 set above.
        for (int i = 0; i < 45; ++i) rest += "/H/" + std::string(200, char('a' + i % 26)) + ".test/S/1";
        // A closeAfterMs of -1 keeps the listener open throughout the connect. The second case has
        // a time-out of 20000 ms, so that the close after 300 ms ends the write and not the
        // deadline.
        const struct {
            const char* name;
            int timeout;
            int closeAfterMs;  // the hop goes away while the write waits
            int rc;
            const char* detail;
        } cases[] = {
            {"write times out", 500, -1, NIECONN_REFUSED, "NiBufIConnect: route could not be sent in 500ms"},
            {"write fails", 20000, 300, NIECONN_BROKEN, nullptr},
        };
        for (const auto& c : cases) {
            uint16_t port = 0;
            const int fd = ni_test::loopbackListener(4, &port, 1);
            // Enters the name in the host cache beforehand: the connect needs no name service, and
            // the check at the end can see whether the entry was removed.
            childCheck(NiISetHBufEntry(0, u"first.test", u"127.0.0.1", STAT_VALID_NAME, 0) == 0, c.name);
            std::thread closer;
            // The connection is never accepted, so closing the listener resets it and the waiting
            // write fails.
            if (c.closeAfterMs >= 0)
                closer = std::thread([fd, ms = c.closeAfterMs] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    ::close(fd);
                });
            NITAB* h = nullptr;
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = connect("/H/first.test/S/" + std::to_string(port) + rest, c.timeout, 0, 0, &h);
            const long ms = msSince(t0);
            // The descriptor is closed exactly once, either by the thread or here.
            if (closer.joinable())
                closer.join();
            else
                ::close(fd);
            childCheck(rc == c.rc, std::string(c.name) + ": rc " + std::to_string(rc));
            // Far below the 20000 ms of the second case, which shows that the failed write
            // returned without waiting for the deadline.
            childCheck(ms < 5000, std::string(c.name) + ": took " + std::to_string(ms) + "ms");
            if (c.detail != nullptr)
                childCheck(
                    errField(ERR_FLD_DETAIL) == c.detail &&
                        errField(ERR_FLD_ERROR) == "partner 'first.test' not reached",
                    std::string(c.name) + ": " + errField(ERR_FLD_ERROR) + " / " + errField(ERR_FLD_DETAIL));
            childCheck(h == nullptr && activeHandles() == 0, std::string(c.name) + ": entry closed");
            NI_NODEADDR a{};
            // A lookup confined to the cache finds nothing, although the name was entered before
            // the connect.
            childCheck(NiIGetNodeAddr(u"first.test", NiProtoFam::Unspec, &a, NiLookupMode::CacheOnly,
                                      nullptr) == NIEHOST_UNKNOWN,
                       std::string(c.name) + ": first hop invalidated");
        }
        ::_exit(ni_test::childFailures == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (see FAILED lines)";
}

// Two routers, the second in a namespace of its own behind a veth pair
// (documentation addresses): the route crosses both to a target beside the
// client, and a refusal of the second comes back through the first.
TEST_F(RouteConnect, ChainAcrossANamespace) {
    if (!ni_test::canMakeNamespaces() || std::system("command -v ip >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "SKIPPED: needs root with CAP_NET_ADMIN and ip\n");
        GTEST_SKIP() << "needs root with CAP_NET_ADMIN and ip";
    }
    // The process number keeps test runs at the same time apart, since named namespaces are shared
    // by the whole machine. It is taken before the fork, so parent and child use the same name.
    const std::string peerNs = "niroute-" + std::to_string(::getpid());
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(200);  // a backstop against a hang: set-ups took minutes on a loaded machine
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        using ni_test::childCheck;
        using ni_test::shell;
        const bool up =
            shell("ip link set lo up") && shell("ip netns add " + peerNs) &&
            shell("ip link add rtA type veth peer name rtB netns " + peerNs) &&
            shell("ip addr add 192.0.2.1/24 dev rtA && ip link set rtA up") &&
            shell("ip netns exec " + peerNs +
                  " sh -c 'ip link set lo up && ip addr add 192.0.2.2/24 dev rtB && ip link set rtB up'");
        childCheck(up, "namespace set-up");
        if (up) {
            Echo target("192.0.2.1");
            // Runs inside the named namespace, like the refusing router below; the first router
            // stays beside the client.
            Router second({"--listen", "192.0.2.2"}, peerNs);
            Router refusing({"--listen", "192.0.2.2", "--mode", "rterr", "-91"}, peerNs);
            Router first;
            childCheck(second.port() > 0 && refusing.port() > 0 && first.port() > 0, "routers started");
            NITAB* h = nullptr;
            // The path goes over loopback to the first router, across the veth pair to the second,
            // and back across it to the target.
            const std::u16string route = U(first.hop() + second.hop("192.0.2.2") + target.hop());
            childCheck(NiBufIConnect(route.c_str(), u"3300", nullptr, 0, 0, 5000, 0, 0, &tf, &h) == 0,
                       "connect");
            childCheck(h != nullptr && echoes(h, "across the veth"), "echo across the namespace");
            if (h != nullptr) NiICloseHandle(h, 0, 0);
            const std::u16string refused = U(first.hop() + refusing.hop("192.0.2.2") + target.hop());
            childCheck(NiBufIConnect(refused.c_str(), u"3300", nullptr, 0, 0, 5000, 0, 0, &tf, &h) == -91,
                       "the second router's refusal relayed");
            childCheck(activeHandles() == 0, "no entry left");
        }
        // The routers inside the namespace have been stopped at the end of the block above. This
        // runs even after a failed set-up, which may have created the namespace already.
        shell("ip netns del " + peerNs);
        ::_exit(ni_test::childFailures == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Removes the namespace if the child died before doing so. Usually it is gone by now, so the
    // error message is discarded and the result ignored.
    std::system(("ip netns del " + peerNs + " 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (see FAILED lines)";
}

}  // namespace
