// Bind, connect, listen and accept on loopback, with the UNIX-domain twin in
// a private directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ni/access_control_lists.h"
#include "ni/ni_fixture.h"
#include "ni/nip.h"
#include "support/closed_port.h"

namespace {

using ni_test::activeHandles;
using ni_test::errField;
using ni_test::NiTest;

// The NI calls take and return ports in network order, while file names, trace texts and expected
// values use host order. These two helpers convert between them.
uint16_t net(unsigned port) { return static_cast<uint16_t>(htons(static_cast<uint16_t>(port))); }
unsigned host(uint16_t port) { return ntohs(port); }

// A plain TCP listener of the test on 127.0.0.1; its port in network order.
int rawListener(uint16_t* port, int backlog = 8) {
    // The port is left at 0, so the kernel picks a free one and tests running side by side do not
    // collide.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    // The chosen port is known only after bind, so it is read back from the socket. sin_port is
    // already in network order and is passed on as it is.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = a.sin_port;
    return fd;
}

// Adds to the common fixture the path of a listener's UNIX-domain twin and a short way to listen.
// The path is the letter s and the port in host order, so port 3300 has the file s3300 in the
// test's private directory.
class Conn : public NiTest {
protected:
    std::string udsPath(unsigned port) const { return dir.File("s" + std::to_string(port)); }
    // The port goes in as the request, 0 for the system's choice, and comes back as the one in
    // use. EXPECT does not stop the test, so a failed listen returns a null handle, which the
    // caller has to check.
    NITAB* listenOn(int proto, uint16_t* port, const NI_NODEADDR* addr = nullptr) {
        NITAB* l = nullptr;
        EXPECT_EQ(NiIListen(addr, port, proto, 0, 0, &l, 0), 0);
        return l;
    }
};

// A block mode asked only if it changes leaves an unchanged handle alone with a
// level-3 line; a change is written at level 2.
TEST_F(Conn, BlockModeOnlyIfChanged) {
    NITAB* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &h->con.mSocket), SI_OK);
    // The same unchanged request is made at both levels. It must succeed each time, but only at
    // level 3 may it leave a line.
    for (int level : {2, 3}) {
        ct_level = level;
        const size_t before = body().size();
        EXPECT_EQ(NiIBlockMode(h, 1, 1), 0);
        std::string b = body().substr(before);
        EXPECT_EQ(b.find("NiIBlockMode: leave blockmode for hdl " + std::to_string(h->mHdl) + " TRUE\n") !=
                      std::string::npos,
                  level == 3)
            << b;
    }
    ct_level = 2;
    // The mode is read from the socket itself, so the check does not rest on what the handle
    // remembers.
    unsigned char blocking = 0;
    ASSERT_EQ(SiGetBlockMode(&h->con.mSocket, &blocking), SI_OK);
    EXPECT_EQ(blocking, 1);
    EXPECT_EQ(NiIBlockMode(h, 0, 1), 0);
    EXPECT_NE(body().find("NiIBlockMode: set blockmode for hdl " + std::to_string(h->mHdl) + " FALSE\n"),
              std::string::npos);
    ASSERT_EQ(SiGetBlockMode(&h->con.mSocket, &blocking), SI_OK);
    EXPECT_EQ(blocking, 0);
    EXPECT_EQ(NiICloseHandle(h, 0, 0), 0);
}

TEST_F(Conn, LocalPeerGoesOverTheTwinElseTcp) {
    uint16_t port = 0;
    NITAB* l = listenOn(NI_PROTO_FAM_UNSPEC, &port);
    ASSERT_NE(l, nullptr);
    EXPECT_NE(l->lis.mUDSocket.socketNo, -1);
    EXPECT_NE(body().find(" (inc. UDS)\n"), std::string::npos);
    struct stat st;
    EXPECT_EQ(::stat(udsPath(host(port)).c_str(), &st), 0);
    NITAB* c = nullptr;
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, port, NI_PROTO_FAM_UNSPEC, 2000, &tf, &c), 0);
    EXPECT_EQ(c->con.mSocket.family, SI_AF_UNIX);
    NITAB* a = nullptr;
    // The flag has to be set before the accept, because the accepted handle takes it over at that
    // point.
    l->mTrace = 1;
    ASSERT_EQ(NiIAccept(l, 2000, &tf, &a), 0);
    EXPECT_EQ(a->con.mSocket.family, SI_AF_UNIX);
    EXPECT_EQ(memcmp(&a->con.mPeerAddr, &NI_ADDR_LOCAL_I4_INIT, 16), 0)
        << "a UNIX-domain peer is the loopback";
    EXPECT_EQ(a->mBlockMode, 0);
    EXPECT_EQ(a->mTrace, 1) << "a traced listen handle makes its accepted handles traced";
    // Framed traffic over the twin.
    uint32_t out = 0;
    ASSERT_EQ(NiIWrite(c, reinterpret_cast<const unsigned char*>("abc"), 3, 1000, NI_MESG_IO, &out), 0);
    unsigned char buf[8];
    ASSERT_EQ(NiIRead(a, buf, sizeof buf, 1000, NI_MESG_IO, &out), 0);
    // The count is the payload alone, three bytes for "abc", without what the framing adds.
    EXPECT_EQ(out, 3u);
    // Closing the listen handle also removes its socket file, which the failing stat confirms.
    NiICloseHandle(l, 1, 0);
    EXPECT_NE(::stat(udsPath(host(port)).c_str(), &st), 0);

    // Nothing on the UNIX-domain path: TCP without any error line.
    uint16_t tport = 0;
    // This listener is made without NI, so its port has no socket file and the connect has to fall
    // back to TCP.
    int raw = rawListener(&tport);
    std::string before = body();
    NITAB* t = nullptr;
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, tport, NI_PROTO_FAM_UNSPEC, 2000, &tf, &t), 0);
    EXPECT_EQ(t->con.mSocket.family, SI_AF_INET);
    EXPECT_EQ(body().substr(before.size()).find("*** ERROR"), std::string::npos);
    ::close(raw);
}

// A socket file that someone else owns is not trusted with the conversation.
TEST_F(Conn, ForeignUdsListenerFallsBackToTcp) {
    uint16_t tport = 0;
    int raw = rawListener(&tport);
    // The file sits exactly where the twin of the TCP port would be, and both sockets really
    // listen. Only the owner of the file can make the connect choose TCP.
    std::string path = udsPath(host(tport));
    int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(u, 4), 0);
    // bind creates the file, so its owner can be changed only afterwards. Giving a file away needs
    // privileges, and without them the test is skipped.
    if (::chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the file away";
    NITAB* c = nullptr;
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, tport, NI_PROTO_FAM_UNSPEC, 2000, &tf, &c), 0);
    EXPECT_EQ(c->con.mSocket.family, SI_AF_INET);
    EXPECT_NE(body().find("is not trusted, using TCP"), std::string::npos);
    ::close(u);
    ::close(raw);
}

TEST_F(Conn, RefusalsLeaveNoHandle) {
    const NI_NODEADDR remote = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}};
    NITAB* c = nullptr;
    // Only UNIX-domain sockets are allowed here, and they cannot reach another host, so the
    // address is refused and c stays null.
    EXPECT_EQ(NiIConnect(&remote, net(3300), NI_PROTO_FAM_LOCAL, 1000, &tf, &c), NIECONN_REFUSED);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(activeHandles(), 0);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIConnect: UDS connect only");
    // The restriction is global, so it is switched on for this one call and off again straight
    // after.
    g_connectAcl = 1;
    EXPECT_EQ(NiIConnect(&remote, net(3300), NI_PROTO_FAM_IPv4, 1000, &tf, &c), NIEINVAL);
    g_connectAcl = 0;
    EXPECT_EQ(activeHandles(), 0);
    EXPECT_NE(body().find("NiIConnect: blocked connection to 192.0.2.1 (VUN_CONNECT_RESTRICTION)"),
              std::string::npos);
    // A closed port: refused, no handle.
    const vuntest::ClosedPort closed;
    // IPv4 is asked for explicitly, so the refusal comes from the TCP port and no UNIX-domain path
    // plays a part.
    EXPECT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, net(closed.port()), NI_PROTO_FAM_IPv4, 1000, &tf, &c),
              NIECONN_REFUSED);
    EXPECT_EQ(activeHandles(), 0);
}

// A listener whose queue is full leaves the connect pending; the first write completes it.
TEST_F(Conn, PendingConnectCompletedByTheFirstWrite) {
    uint16_t port = 0;
    // With a backlog of 0 Linux queues a single finished connection and holds back further ones,
    // so the loop below should meet a pending connect well within its eight tries.
    int raw = rawListener(&port, 0);
    std::vector<int> fillers;
    NITAB* c = nullptr;
    int rc = 0;
    for (int i = 0; i < 8; ++i) {
        rc = NiIConnect(&NI_ADDR_LOCAL_I4_INIT, port, NI_PROTO_FAM_IPv4, 0, &tf, &c);
        if (rc == NIECONN_PENDING) break;
        ASSERT_EQ(rc, 0);
        // Only the number of these entries is used later: it says how many queued connections have
        // to be accepted to make room.
        fillers.push_back(c->mHdl);
        c = nullptr;
    }
    ASSERT_EQ(rc, NIECONN_PENDING);
    EXPECT_EQ(c->mType, NI_CONN_WAIT);
    // Make room: the listener takes the queued connections.
    for (size_t i = 0; i < fillers.size(); ++i) ::close(::accept(raw, nullptr, nullptr));
    uint32_t out = 0;
    // While the queue was full the kernel dropped the connection request and sends it again only
    // after a delay of about a second. The 5000 ms leave time for that before the write goes
    // through.
    EXPECT_EQ(NiIWrite(c, reinterpret_cast<const unsigned char*>("x"), 1, 5000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(c->mType, NI_CONNECTED);
    ::close(raw);
}

TEST_F(Conn, FreePortSearch) {
    // Each search in a fresh child: the search position is process-wide.
    auto child = [](auto fn) {
        // The child ends with the result of fn as its exit code, and 100 stands for a child that
        // was killed by a signal.
        pid_t pid = fork();
        if (pid == 0) _exit(fn());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    };
    // Port 0xFFFF asks NiIListen to search for a free port itself, unlike 0, where the system
    // chooses.
    auto listenFree = [](uint16_t* port) {
        NITAB* l = nullptr;
        *port = 0xFFFF;
        return NiIListen(nullptr, port, NI_PROTO_FAM_IPv4, 0, 0, &l, 0);
    };
    EXPECT_EQ(child([&] {
                  uint16_t a = 0, b = 0;
                  if (listenFree(&a) != 0 || listenFree(&b) != 0) return 1;
                  // By default the search starts at 65000 and goes down. The second call carries
                  // on from where the first one stopped.
                  return host(a) == 65000 && host(b) == 64999 ? 0 : 2;
              }),
              0);
    EXPECT_EQ(child([&] {
                  // This parameter turns the direction round: the search starts at 10000 and goes
                  // up. It is set in the child, so the parent's settings stay as they were.
                  NI_PARAM_DATA p{};
                  p.param = NIP_INC_SERV_NO;
                  p.datatype = NI_DT_BOOL;
                  p.value.bool_val = 1;
                  NiSetParamEx(&p);
                  uint16_t a = 0, b = 0;
                  if (listenFree(&a) != 0 || listenFree(&b) != 0) return 1;
                  return host(a) == 10000 && host(b) == 10001 ? 0 : 2;
              }),
              0);
    // Range [1000, 1002] all taken: three attempts, then no free port.
    int taken[3];
    // Ports below 1024 normally need privileges, so a bind that fails skips the test, whether the
    // port is in use or not permitted.
    for (int i = 0; i < 3; ++i) {
        taken[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = net(1000 + i);
        if (::bind(taken[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            GTEST_SKIP() << "ports 1000-1002 busy";
        ::listen(taken[i], 1);
    }
    // Both ends of the range belong to it, so 1000 to 1002 means exactly three candidates, and
    // each taken one leaves one "already used" line.
    ni_params.portRange = 1;
    ni_params.minPort = 1000;
    ni_params.maxPort = 1002;
    uint16_t port = 0;
    ct_level = 3;  // the taken ports are traced at level 3
    std::string before = body();
    EXPECT_EQ(listenFree(&port), NIENOFREEPORT);
    ct_level = 2;
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIBind: no free port for hdl 1 within min 1000 max 1002");
    std::string b = body().substr(before.size());
    int attempts = 0;
    for (size_t at = b.find("already used"); at != std::string::npos; at = b.find("already used", at + 1))
        ++attempts;
    EXPECT_EQ(attempts, 3);
    // A minimum above the maximum is an empty range. It gives the same error as a range that is
    // full.
    ni_params.minPort = 1003;
    ni_params.maxPort = 1002;
    EXPECT_EQ(listenFree(&port), NIENOFREEPORT);
    // Resetting all parameters also drops the UNIX-domain path of the fixture, so that has to be
    // set again afterwards.
    ni_params = NI_PARAMS{};
    ni_test::setUdsPath(dir.path());
    for (int fd : taken) ::close(fd);
    EXPECT_EQ(activeHandles(), 0);
}

TEST_F(Conn, BindDetails) {
    // Port 0: the system's choice is written back.
    uint16_t port = 0;
    NITAB* l = listenOn(NI_PROTO_FAM_IPv4, &port);
    ASSERT_NE(l, nullptr);
    EXPECT_NE(port, 0);
    EXPECT_EQ(l->lis.mUDSocket.socketNo, -1);
    // A twin that cannot bind leaves the TCP socket alone.
    std::u16string bad = ni_test::U(dir.File("missing/s%d"));
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = bad.data();
    ASSERT_EQ(NiSetParamEx(&p), 0);
    uint16_t p2 = 0;
    NITAB* l2 = listenOn(NI_PROTO_FAM_UNSPEC, &p2);
    ASSERT_NE(l2, nullptr);
    EXPECT_EQ(l2->lis.mUDSocket.socketNo, -1);
    EXPECT_NE(body().find(" (IP only)\n"), std::string::npos);
    // The same mode again makes no system call, even on a handle without socket.
    NITAB* c = nullptr;
    ASSERT_EQ(NiICreateHandle(&c, NI_HDL_CONN, &tf), 0);
    EXPECT_EQ(NiIBlockMode(c, 1, 1), 0);
    EXPECT_NE(NiIBlockMode(c, 0, 1), 0) << "a change does call the system";
}

TEST_F(Conn, ListenProtocols) {
    const NI_NODEADDR other = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3}};
    uint16_t port = 0;
    NITAB* l = nullptr;
    // A twin can stand in for the loopback address but not for 10.1.2.3. Asking for both is
    // refused as a whole instead of falling back to IPv4 alone.
    EXPECT_EQ(NiIListen(&other, &port, NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, 0, 0, &l, 0), NIEINVAL);
    EXPECT_EQ(activeHandles(), 0);
    port = 0;
    EXPECT_EQ(NiIListen(&NI_ADDR_LOCAL_I4_INIT, &port, NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, 0, 0, &l, 0),
              0);
    EXPECT_NE(l->lis.mUDSocket.socketNo, -1);
    // Without this switch the same listen call would open a twin, as the earlier tests show. It is
    // global and is therefore set back at the end.
    ni_params.disableUdsForListen = 1;
    port = 0;
    NITAB* l2 = listenOn(NI_PROTO_FAM_UNSPEC, &port);
    EXPECT_EQ(l2->lis.mUDSocket.socketNo, -1);
    ni_params.disableUdsForListen = 0;
}

TEST_F(Conn, AcceptOrderDenialAndTimeouts) {
    uint16_t port = 0;
    NITAB* l = listenOn(NI_PROTO_FAM_UNSPEC, &port);
    ASSERT_NE(l, nullptr);
    NITAB* a = nullptr;
    // Nobody has connected yet, and a timeout of 0 does not wait.
    EXPECT_EQ(NiIAccept(l, 0, &tf, &a), NIETIMEOUT);
    // Both sockets ready: the UNIX-domain connection first.
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in ta{};
    ta.sin_family = AF_INET;
    ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ta.sin_port = port;
    // The TCP connection is made first and still has to wait its turn, which shows that the order
    // of arrival does not decide.
    ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
    int uds = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::strcpy(ua.sun_path, udsPath(host(port)).c_str());
    ASSERT_EQ(::connect(uds, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ASSERT_EQ(NiIAccept(l, 1000, &tf, &a), 0);
    EXPECT_EQ(a->con.mSocket.family, SI_AF_UNIX);
    NITAB* b = nullptr;
    // The access list denies the TCP peer; the handle comes back open with its address.
    ASSERT_EQ(NiIAclCreate(l, u"deny 127.0.0.1\npermit ::/0", nullptr, 1), 0);
    EXPECT_EQ(NiIAccept(l, 1000, &tf, &b), NIEACLDENY);
    ASSERT_EQ(NiIAclDelete(l), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(&b->con.mPeerAddr, &NI_ADDR_LOCAL_I4_INIT, 16), 0);
    EXPECT_NE(b->con.mSocket.socketNo, -1);
    // Although the accept failed with NIEACLDENY, the handle now belongs to the caller, who has to
    // close it.
    NiICloseHandle(b, 0, 0);
    ::close(tcp);
    ::close(uds);
    // A UNIX-domain peer is checked as 127.0.0.1.
    uds = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(uds, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ASSERT_EQ(NiIAclCreate(l, u"deny 127.0.0.1\npermit ::/0", nullptr, 1), 0);
    b = nullptr;
    EXPECT_EQ(NiIAccept(l, 1000, &tf, &b), NIEACLDENY);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(&b->con.mPeerAddr, &NI_ADDR_LOCAL_I4_INIT, 16), 0);
    NiICloseHandle(b, 0, 0);
    ::close(uds);
    uds = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(uds, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    ASSERT_EQ(NiIAclCreate(l, u"permit 127.0.0.1", nullptr, 1), 0);
    b = nullptr;
    ASSERT_EQ(NiIAccept(l, 1000, &tf, &b), 0);
    EXPECT_EQ(b->con.mSocket.family, SI_AF_UNIX);
    NiICloseHandle(b, 0, 0);
    ASSERT_EQ(NiIAclDelete(l), 0);
    ::close(uds);

    // Ready by the wait, yet every accept would block: the 12th ends the call.
    uint16_t p4 = 0;
    NITAB* l4 = listenOn(NI_PROTO_FAM_IPv4, &p4);
    // Replaces the wait with one that reports every socket as readable at once. No client connects
    // to this IPv4-only listener, so each accept that follows finds nothing.
    niPollHook = [](SI_POLL_FD* f, unsigned c, int, unsigned* r, int*) {
        for (unsigned i = 0; i < c; ++i) f[i].revents = SI_POLLIN;
        *r = c;
        return static_cast<int>(SI_OK);
    };
    std::string before = body();
    EXPECT_EQ(NiIAccept(l4, 1000, &tf, &b), NIETIMEOUT);
    // The hook is global, so the real poll function goes back in place before the result is
    // examined.
    niPollHook = SiPoll;
    std::string lines = body().substr(before.size());
    int n = 0;
    for (size_t at = lines.find("got EAGAIN after select"); at != std::string::npos;
         at = lines.find("got EAGAIN after select", at + 1))
        ++n;
    // Twelve accepts are tried but only eleven leave this line, because the last one ends the call
    // with NIETIMEOUT.
    EXPECT_EQ(n, 11);
}

TEST_F(Conn, NewHandlesRefuseHugeMessages) {
    NITAB* c = nullptr;
    ASSERT_EQ(NiICreateHandle(&c, NI_HDL_CONN, &tf), 0);
    uint32_t limit = 0;
    EXPECT_EQ(NiIHdlGetMaxValidPacketLen(c, &limit), 0);
    // The limit a fresh handle starts with is 8 MiB, or 8388608 bytes, without any parameter being
    // set.
    EXPECT_EQ(limit, 8u * 1024 * 1024);
}

}  // namespace
