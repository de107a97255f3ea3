// Server handles and accept through the public calls: service-name limits,
// free-port search, ports held by others, protocol refusals, address reuse,
// time-outs and the access-list refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ni/access_control_lists.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::activeHandles;
using ni_test::errField;
using ni_test::NiTest;
using ni_test::U;

// Free-port searches in a range of their own, away from the default range
// that other test programs search at the same time.
class ServerHandles : public NiTest {
protected:
    // The base set-up runs first, so nothing it does to ni_params can replace the range chosen
    // here.
    void SetUp() override {
        NiTest::SetUp();
        ni_params.portRange = 1;
        ni_params.minPort = 30000;
        ni_params.maxPort = 30999;
    }
    void TearDown() override {
        ni_params.portRange = 0;
        ni_params.minPort = 0;
        ni_params.maxPort = 1023;
        NiTest::TearDown();
    }
};

// The handle starts at 9 to tell two outcomes apart: a refused argument leaves it alone, while a
// failed service lookup sets it to -1.
TEST_F(ServerHandles, ServiceNameLengthAndArgumentRefusals) {
    NI_HDL h = 9;
    // The two names sit on either side of the limit: 32 characters are refused by the length
    // check, while 31 pass it and fail only because no such service exists.
    const std::u16string name31(31, u'x'), name32(32, u'x');
    EXPECT_EQ(NiServerHandle(name32.c_str(), &h), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiServerHandle: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)");
    EXPECT_EQ(h, 9);
    EXPECT_EQ(NiServerHandle(name31.c_str(), &h), NIESERV_UNKNOWN);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(NiBufServerHandle(nullptr, &h), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufServerHandle: parameter invalid (pServName == NULL)");
    EXPECT_EQ(NiServerHandle(u"1", nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiServerHandle: parameter invalid (pHandle == NULL)");
    EXPECT_EQ(NiServerHandleForPort(nullptr, &h), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiServerHandleForPort: parameter invalid (pServNo == NULL)");
    EXPECT_EQ(activeHandles(), 0);
}

// A port of 0xFFFF on input asks for a search in the configured range, and the port found is
// written back through the same pointer. Both listeners stay open together, so the second search
// has to pass over the first one's port.
TEST_F(ServerHandles, FreePortSearchFindsTwoPortsInTheRange) {
    uint16_t p1 = 0xFFFF, p2 = 0xFFFF;
    NI_HDL h1 = -1, h2 = -1;
    ASSERT_EQ(NiServerHandleForPort(&p1, &h1), 0);
    ASSERT_EQ(NiBufServerHandleForPort(&p2, &h2), 0);
    EXPECT_GE(p1, 30000);
    EXPECT_LE(p1, 30999);
    EXPECT_GE(p2, 30000);
    EXPECT_LE(p2, 30999);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(NiHdlGetConStat(h1), NI_LISTEN);
    // The system's choice.
    uint16_t p3 = NI_FINDSERV_OS;
    NI_HDL h3 = -1;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiServerHandleForAddr(&loop, &p3, &h3), 0);
    // The system's pick is checked only for being non-zero, because it need not lie in the range
    // set by the fixture.
    EXPECT_NE(p3, 0);
    for (NI_HDL h : {h1, h2, h3}) EXPECT_EQ(NiCloseHandle(h), 0);
}

// The competing listener is made with plain system calls, so NI has no record of it and can learn
// of the conflict only from the kernel.
TEST_F(ServerHandles, PortHeldByAnotherListenerIsRefused) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    // The address was zero-initialised, so its port is 0 and the kernel picks a free one. It is
    // read back below and turned into host order for NI.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin6_port);
    NI_HDL h = 4;
    // Counted after the competing socket is open, so an equal count later shows that the refused
    // call closed each descriptor it opened.
    const int fds = ni_test::openDescriptors();
    EXPECT_EQ(NiServerHandleForPort(&port, &h), NIESERV_USED);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(activeHandles(), 0);
    EXPECT_EQ(ni_test::openDescriptors(), fds);
    ::close(fd);
}

// SO_REUSEADDR helps a server take back its port after a restart, whereas SO_REUSEPORT would let
// two sockets listen on it at once. The test wants the first without the second.
TEST_F(ServerHandles, AddressReuseNeverSharesTheListeningPort) {
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL first = -1;
    // This listener serves only to learn a free port number. It is closed at once, and the number
    // is then used as a fixed port.
    ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &first), 0);
    ASSERT_EQ(NiCloseHandle(first), 0);
    // A fixed port with reuse on: bound, SO_REUSEADDR set, SO_REUSEPORT not.
    ASSERT_EQ(NiBufServerHandleForAddrReuse(&loop, &port, &first, 1), 0);
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(first, &sock), 0);
    int on = -1;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(::getsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &on, &len), 0);
    EXPECT_EQ(on, 0);
    uint16_t same = port;
    NI_HDL second = -1;
    // The first handle is still listening, so even a second request with reuse on must fail and
    // leave its handle at -1.
    EXPECT_EQ(NiBufServerHandleForAddrReuse(&loop, &same, &second, 1), NIESERV_USED);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(NiCloseHandle(first), 0);
}

// Each row breaks one rule: the local family alone, the local family combined with a port chosen
// by the system, and a bit outside the known families. The expected detail text shows which check
// refused the call.
TEST_F(ServerHandles, ProtocolRefusalsOfTheExtendedCall) {
    struct Case {
        int protocol;
        uint16_t port;
        const char* detail;
    } cases[] = {
        {1, 0xFFFF, "NiServerHandleEx: parameter invalid (protocol == NI_PROTO_FAM_LOCAL)"},
        {3, 0,
         "NiServerHandleEx: parameter invalid ((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == "
         "NI_FINDSERV_OS)"},
        {8, 0xFFFF,
         "NiServerHandleEx: parameter invalid ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | "
         "NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        // The call takes the port by pointer and may write to it, so each row works on a copy.
        uint16_t port = c.port;
        NI_HDL h = 3;
        EXPECT_EQ(NiServerHandleEx(nullptr, &port, c.protocol, 0, &h), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
        EXPECT_EQ(h, 3);
    }
    uint16_t port = 0xFFFF;
    NI_HDL h = -1;
    // The local family is accepted when it is joined with IPv4 and the port comes from the range
    // search. The handle then reports both families.
    ASSERT_EQ(NiServerHandleEx(nullptr, &port, NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4, 0, &h), 0);
    EXPECT_EQ(NiGetHdlProto(h), NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4);
    EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_F(ServerHandles, AcceptTimesOutAndRefusesDeniedPeers) {
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiServerHandleForAddr(&loop, &port, &l), 0);
    NI_HDL a = 11;
    // Nobody has connected yet, so a zero wait times out at once and the output handle keeps its
    // 11.
    EXPECT_EQ(NiAcceptEx(l, 0, &a, nullptr, nullptr), NIETIMEOUT);
    EXPECT_EQ(a, 11);

    NI_HDL c = -1;
    // This succeeds before any accept is made, because the kernel completes the connection and
    // holds it in the listener's queue.
    ASSERT_EQ(NiHandleForAddrEx(&loop, port, NI_PROTO_FAM_IPv4, 0, 0, 2000, &tf, &c), 0);
    ASSERT_EQ(NiAclCreate(l, u"deny 127.0.0.1\npermit ::/0", nullptr), 0);
    NI_NODEADDR peer{};
    unsigned short peerPort = 0;
    const int before = activeHandles();
    const int fds = ni_test::openDescriptors();
    // A refusal still fills in the peer's address and port, as checked below, so a caller can tell
    // who was turned away. The accepted descriptor must be closed and no handle left behind.
    EXPECT_EQ(NiAcceptEx(l, 2000, &a, &peer, &peerPort), NIEACLDENY);
    EXPECT_EQ(ni_test::openDescriptors(), fds);
    ASSERT_EQ(NiAclDelete(l), 0);
    EXPECT_EQ(std::memcmp(&peer, &loop, sizeof peer), 0);
    EXPECT_NE(peerPort, 0);
    EXPECT_EQ(activeHandles(), before);

    NI_HDL c2 = -1;  // without trace streams of the caller's: the process trace
    ASSERT_EQ(NiHandleForAddrEx(&loop, port, NI_PROTO_FAM_IPv4, 0, 0, 2000, nullptr, &c2), 0);
    ASSERT_EQ(NiAcceptEx2(l, 2000, nullptr, &a, &peer, &peerPort), 0);
    EXPECT_EQ(NiHdlGetConStat(a), NI_ACCEPTED);
    for (NI_HDL h : {c, c2, a, l}) EXPECT_EQ(NiCloseHandle(h), 0);
}

// Only the listener is opened as buffered. The accepted handle takes that over from it, which is
// why NiBufReceive works on it without further set-up, while the client stays unbuffered.
TEST_F(ServerHandles, BufferedListenerGivesBufferedHandles) {
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1, c = -1, a = -1;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiBufServerHandleForAddr(&loop, &port, &l), 0);
    ASSERT_EQ(NiHandleForAddrEx(&loop, port, NI_PROTO_FAM_IPv4, 0, 0, 2000, &tf, &c), 0);
    ASSERT_EQ(NiAcceptEx(l, 2000, &a, nullptr, nullptr), 0);
    unsigned n = 0;
    ASSERT_EQ(NiWrite(c, "hi", 2, 1000, &n), 0);
    NIBUFFER* b = nullptr;
    ASSERT_EQ(NiBufReceive(a, &b, 2000), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->len), "hi");
    NiBufFree(&b);
    // On a buffered connection the accept waits for a handle the peer process passes.
    NI_HDL passed = 5;
    EXPECT_EQ(NiAcceptEx(a, 0, &passed, nullptr, nullptr), NIETIMEOUT);
    EXPECT_EQ(passed, 5);
    for (NI_HDL h : {c, a, l}) EXPECT_EQ(NiCloseHandle(h), 0);
}

}  // namespace

namespace {

// The first wait reports a connection that is gone by the time of the accept.
int firstWaitMs = 0, secondWaitMs = -2, waits = 0;
// Stands in for the poll call. The first call uses up 200 ms and then reports the last descriptor
// readable although nobody has connected, so the accept that follows finds nothing. Later calls go
// to the real SiPoll.
int vanishingConnection(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* ready, int* err) {
    if (++waits == 1) {
        firstWaitMs = timeoutMs;
        ::usleep(200 * 1000);
        fds[count - 1].revents = SI_POLLIN;
        *ready = 1;
        return SI_OK;
    }
    // Only the second wait is recorded, so further waits cannot overwrite the value under test.
    if (waits == 2) secondWaitMs = timeoutMs;
    return SiPoll(fds, count, timeoutMs, ready, err);
}

// Of the 300 ms allowed, the false report uses 200, so the second wait may get at most 100.
// Starting again with the full 300 would fail the upper bound.
TEST_F(ServerHandles, AcceptWaitsAgainOnlyForTheTimeLeft) {
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);  // with its twin: the accept waits first
    auto saved = niPollHook;
    niPollHook = vanishingConnection;
    NI_HDL a = -1;
    EXPECT_EQ(NiAcceptEx(l, 300, &a, nullptr, nullptr), NIETIMEOUT);
    // The hook is put back before the checks and the close, so nothing after the accept goes
    // through the false poll.
    niPollHook = saved;
    EXPECT_GE(firstWaitMs, 250);
    // The variable starts at -2, so a value of zero or more also proves that a second wait took
    // place.
    EXPECT_GE(secondWaitMs, 0);
    EXPECT_LE(secondWaitMs, 100);
    EXPECT_EQ(NiCloseHandle(l), 0);
}

}  // namespace
