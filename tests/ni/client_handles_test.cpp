// Client handles through the public calls: argument refusals, the protocol
// queries, the choice of UNIX-domain or TCP, and connect time-outs against a
// listener whose backlog is full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::activeHandles;
using ni_test::errField;
using ni_test::FullBacklog;
using ni_test::NiTest;
using ni_test::U;

// Runs the client-side connect calls end to end and compares the return code, the handle written
// out, the error record's detail text and the connection state. Peers are either a listener opened
// with NiServerHandleForPort or a FullBacklog, whose queue takes no connection until acceptOne has
// made room. The fixture class adds nothing to NiTest. Two tests do part of their work in a child
// process, because they need a fresh NI start or namespaces of their own, and report back through
// the exit code.
class ClientHandles : public NiTest {};

TEST_F(ClientHandles, ArgumentRefusalsInOrderLeaveTheHandleOut) {
    const std::u16string host = u"127.0.0.1", serv = u"1";
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so each row takes its
        // inputs as arguments and ignores those its call has no use for.
        int (*call)(const VUN_UTF16*, const VUN_UTF16*, NI_NODEADDR*, NI_HDL*);
        // Rows with several nulls pin the order of the checks: with host, service and handle all
        // null the host is reported, and with a valid host the service is. For the two address
        // calls nullHost stands for a null node address.
        bool nullHost, nullServ, nullOut;
        const char* detail;
    };
    const Case cases[] = {
        {"NiHandle",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_NODEADDR*, NI_HDL* o) {
             return NiHandle(h, s, 10, o);
         },
         true, true, true, "NiHandle: parameter invalid (pHostName == NULL)"},
        {"NiBufHandle",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_NODEADDR*, NI_HDL* o) {
             return NiBufHandle(h, s, 10, o);
         },
         false, true, true, "NiBufHandle: parameter invalid (pServName == NULL)"},
        {"NiRawHandleForProto",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_NODEADDR*, NI_HDL* o) {
             return NiRawHandleForProto(h, s, 2, 10, o);
         },
         false, false, true, "NiRawHandleForProto: parameter invalid (pHandle == NULL)"},
        {"NiHandleForAddr",
         [](const VUN_UTF16*, const VUN_UTF16*, NI_NODEADDR* a, NI_HDL* o) {
             return NiHandleForAddr(a, 1, 10, o);
         },
         true, false, false, "NiHandleForAddr: parameter invalid (pNodeAddr == NULL)"},
        {"NiHandleForAddrEx",
         [](const VUN_UTF16*, const VUN_UTF16*, NI_NODEADDR* a, NI_HDL* o) {
             return NiHandleForAddrEx(a, 1, 0, 0, 0, 10, &tf, o);
         },
         false, false, true, "NiHandleForAddrEx: parameter invalid (pHandle == NULL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrClear();
        // A refused call must not write the out argument, so this arbitrary value has to survive.
        // The protocol case below differs: there the handle is already overwritten with -1.
        NI_HDL out = 12345;
        int rc = c.call(c.nullHost ? nullptr : host.c_str(), c.nullServ ? nullptr : serv.c_str(),
                        c.nullHost ? nullptr : &loop, c.nullOut ? nullptr : &out);
        EXPECT_EQ(rc, NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), c.detail);
        EXPECT_EQ(out, 12345);
    }
    // The protocol is the connect's to check, after the handle out was set.
    NI_HDL out = 12345;
    // The families are the bits 1, 2 and 4, so 7 is the largest valid mask and 8 the first value
    // outside it.
    EXPECT_EQ(NiHandleForProto(host.c_str(), serv.c_str(), 8, 10, &out), NIEINVAL);
    EXPECT_EQ(out, -1);
    EXPECT_NE(errField(ERR_FLD_DETAIL).find("NiBufIConnect: parameter invalid ((protocol & ~("),
              std::string::npos);
    EXPECT_EQ(activeHandles(), 0);
}

TEST_F(ClientHandles, ProtocolNames) {
    // The index is the protocol mask itself: 1 is UDS, 2 IPv4 and 4 IPv6, so entry 5 (1 + 4) reads
    // "UDS,IPv6". Entry 8 lies past the last valid combination.
    const char* names[] = {"unspec.",  "UDS",       "IPv4",          "UDS,IPv4", "IPv6",
                           "UDS,IPv6", "IPv4,IPv6", "UDS,IPv4,IPv6", "unknown"};
    for (unsigned m = 0; m <= 8; ++m) EXPECT_EQ(ni_test::A(NiGetProtoName(m)), names[m]) << m;
    // Valid bits do not rescue a mask that also has foreign ones: the result is "unknown", not a
    // list of the known families.
    EXPECT_EQ(ni_test::A(NiGetProtoName(0xFFFFFFFF)), "unknown");
}

TEST_F(ClientHandles, RouteStringsNeedTheRouterAndKeepTheirSecretsOut) {
    NI_HDL out = 7;
    const std::u16string route = u"/H/router/S/3299/P/secret/H/target";
    EXPECT_EQ(NiHandle(route.c_str(), u"3300", 100, &out), NIEHOST_UNKNOWN);
    EXPECT_EQ(out, -1);
    // Both fields are joined so that one search covers them; the text from body() is searched
    // separately.
    const std::string record = errField(ERR_FLD_ERROR) + errField(ERR_FLD_DETAIL);
    EXPECT_EQ(record.find("secret"), std::string::npos) << record;
    EXPECT_EQ(body().find("secret"), std::string::npos);
}

TEST_F(ClientHandles, LocalPeerTakesTheUnixDomainSocketUnlessTcpIsAsked) {
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    // The call writes the port it obtained back into port, so the service string can only be built
    // afterwards.
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    const std::u16string serv = U(std::to_string(port));
    struct Case {
        int protocol;
        bool connLocal;
        int expected;
    } cases[] = {{0, true, NI_PROTO_FAM_LOCAL}, {2, true, NI_PROTO_FAM_IPv4}, {0, false, NI_PROTO_FAM_IPv4}};
    for (const Case& c : cases) {
        // Packs both inputs into one number for the failure trace: protocol 2 with connLocal on
        // shows as 21.
        SCOPED_TRACE(c.protocol * 10 + c.connLocal);
        NI_PARAM_DATA p{};
        p.param = NIP_CONNLOCAL;
        p.datatype = NI_DT_BOOL;
        p.value.bool_val = c.connLocal ? 1 : 0;
        ASSERT_EQ(NiSetParamEx(&p), 0);
        NI_HDL h = -1, a = -1;
        // Connect and accept can run one after the other in a single thread because the kernel
        // queues the connection on the listener until it is accepted.
        ASSERT_EQ(NiHandleForProto(u"localhost", serv.c_str(), c.protocol, 2000, &h), 0);
        ASSERT_EQ(NiAcceptEx(l, 2000, &a, nullptr, nullptr), 0);
        EXPECT_EQ(NiGetHdlProto(h), c.expected);
        EXPECT_EQ(NiGetHdlProto(a), c.expected);
        EXPECT_EQ(NiCloseHandle(h), 0);
        EXPECT_EQ(NiCloseHandle(a), 0);
    }
    // The last case switched local connects off; this puts the setting back for the tests that
    // follow.
    ni_params.connLocal = 1;
    EXPECT_EQ(NiCloseHandle(l), 0);
}

TEST_F(ClientHandles, PlainConnectPendingAfterItsTimeOutIsRefusedAndLeavesNothing) {
    FullBacklog full;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL out = 5;
    // Counted after FullBacklog has opened its sockets, so the comparison at the end sees only
    // what the failed connect left open.
    const int fds = ni_test::openDescriptors();
    auto t0 = std::chrono::steady_clock::now();
    // A plain handle cannot be handed back half connected, so running out of time is reported as
    // refused rather than pending.
    EXPECT_EQ(NiHandleForAddrEx(&loop, full.port(), NI_PROTO_FAM_IPv4, 0, 0, 300, &tf, &out),
              NIECONN_REFUSED);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound stays 50 ms under the time-out to allow for timer granularity, while still
    // proving that the call waited.
    EXPECT_GE(ms, 250);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIConnect: connection pending after 300ms");
    EXPECT_NE(body().find("non-buffered connect pending after 300ms"), std::string::npos);
    EXPECT_EQ(activeHandles(), 0);
    EXPECT_EQ(ni_test::openDescriptors(), fds);
}

TEST_F(ClientHandles, PlainConnectWithTimeOutZeroWaitsForTheAccept) {
    FullBacklog full;
    // The connect blocks this thread, so the accepts need another one. The delay lets the connect
    // meet the full queue first.
    std::thread acceptor([&full] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        full.acceptOne();
        full.acceptOne();
    });
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL h = -1;
    // An EXPECT on purpose of control flow: an ASSERT would return before the join, and destroying
    // a joinable std::thread terminates the program. For a plain handle a time-out of 0 means
    // waiting, not returning at once.
    EXPECT_EQ(NiHandleForAddrEx(&loop, full.port(), NI_PROTO_FAM_IPv4, 0, 0, 0, &tf, &h), 0);
    acceptor.join();
    EXPECT_EQ(NiHdlGetConStat(h), NI_CONNECTED);
    EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_F(ClientHandles, BufferedConnectWithTimeOutZeroIsPendingAndCompletedByTheSocketQuery) {
    FullBacklog full;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL h = -1;
    // Pending is a non-zero result, yet the handle is valid and the caller has to close it, unlike
    // the plain connect, which gives -1.
    ASSERT_EQ(NiBufHandleForAddr(&loop, full.port(), 0, &h), NIECONN_PENDING);
    ASSERT_NE(h, -1);
    EXPECT_EQ(NiHdlGetConStat(h), NI_CONN_WAIT);
    full.acceptOne();
    full.acceptOne();
    int sock = -1;
    // Asking for the socket also finishes the pending connect: the state is NI_CONN_WAIT before
    // this call and NI_CONNECTED after it.
    EXPECT_EQ(NiHdlToSock(h, &sock), 0);
    EXPECT_GE(sock, 0);
    EXPECT_EQ(NiHdlGetConStat(h), NI_CONNECTED);
    EXPECT_EQ(NiCloseHandle(h), 0);
}

TEST_F(ClientHandles, HandleProtocolOfAListenerOnAnyAddressWithTwin) {
    // IPv6 is chosen at the first start: a child starts NI anew with it asked for.
    pid_t pid = fork();
    if (pid == 0) {
        while (niIsInitialized.load() > 0) NiExit();
        NI_USE_IP_PROTO = 0;
        ::setenv("VUN_IPv6_ACTIVE", "1", 1);
        // This counts as a first start only because the loop above has brought the initialisation
        // count down to zero; the IPv6 request also has to be in place by now.
        if (NiInit2(kHandles) != 0) _exit(1);
        ni_test::setUdsPath(dir.path());
        if (NiIsIPv6Activated() == 0) _exit(77);
        uint16_t port = NI_FINDSERV_OS;
        NI_HDL l = -1;
        if (NiServerHandleForPort(&port, &l) != 0) _exit(2);
        const int proto = NiGetHdlProto(l);
        NiCloseHandle(l);
        // 7 is 1 + 2 + 4, all three families on one listener. The child leaves through _exit so
        // that it runs none of the exit handlers and flushes none of the buffers copied from the
        // parent.
        _exit(proto == 7 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so this has to hold before the status is
    // decoded.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no IPv6 address besides ::1 on this host";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    // The child's settings never reach this process, so the same call here yields 3: UNIX-domain
    // and IPv4 without the IPv6 twin.
    EXPECT_EQ(NiGetHdlProto(l), NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4);
    EXPECT_EQ(NiCloseHandle(l), 0);
    // A closed handle gives 0, the value of an unspecified protocol; the error record is what
    // tells the two apart.
    EXPECT_EQ(NiGetHdlProto(l), 0);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiGetHdlProto: invalid hdl " + std::to_string(l));
}

TEST_F(ClientHandles, BufferedConnectCompletedByTheCheckOrByTheFirstSend) {
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    for (bool bySend : {false, true}) {
        SCOPED_TRACE(bySend ? "first send" : "check");
        FullBacklog full;  // the first round's accepts left room in the last one
        NI_HDL h = -1;
        // The 1 before the time-out asks for a buffered handle, and with a time-out of 0 such a
        // connect returns while still pending.
        ASSERT_EQ(NiHandleForAddrEx(&loop, full.port(), NI_PROTO_FAM_IPv4, NI_ROUT_IO, 1, 0, &tf, &h),
                  NIECONN_PENDING);
        EXPECT_EQ(NiHdlGetConStat(h), NI_CONN_WAIT);
        full.acceptOne();
        full.acceptOne();
        if (bySend) {
            NIBUFFER* b = nullptr;
            ASSERT_EQ(NiBufAlloc(&b, 4, u"test"), 0);
            std::memcpy(b->data, "ping", 4);
            b->len = 4;
            // The send first completes the connect, within the same 5000 ms. It takes over the
            // buffer and nulls the pointer, so the caller must not free it.
            EXPECT_EQ(NiBufSend(h, &b, 5000), 0);
            EXPECT_EQ(b, nullptr);
        } else {
            EXPECT_EQ(NiBufCheckPendingConn(h, 5000), 0);
        }
        EXPECT_EQ(NiHdlGetConStat(h), NI_CONNECTED);
        EXPECT_EQ(NiCloseHandle(h), 0);
    }
}

TEST_F(ClientHandles, TalkModeOfBufferedHandles) {
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    const std::u16string serv = U(std::to_string(port));
    struct Case {
        const char* name;
        int (*open)(const VUN_UTF16*, const VUN_UTF16*, NI_HDL*);
        int talkMode;  // -1: a plain handle
    } cases[] = {
        {"NiBufHandle",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_HDL* o) { return NiBufHandle(h, s, 2000, o); },
         NI_MESG_IO},
        {"NiBufRawHandle",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_HDL* o) { return NiBufRawHandle(h, s, 2000, o); },
         NI_RAW_IO},
        {"NiHandleEx 2",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_HDL* o) {
             // The 2 is the talk mode, expected to read back as NI_MESG_IO, and the 1 after it
             // selects a buffered handle.
             return NiHandleEx(h, s, 0, 2, 1, 2000, &tf, o);
         },
         NI_MESG_IO},
        {"NiRawHandle",
         [](const VUN_UTF16* h, const VUN_UTF16* s, NI_HDL* o) { return NiRawHandle(h, s, 2000, o); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NI_HDL h = -1, a = -1;
        ASSERT_EQ(c.open(u"localhost", serv.c_str(), &h), 0);
        ASSERT_EQ(NiAcceptEx(l, 2000, &a, nullptr, nullptr), 0);
        NI_PARAM_DATA p{};
        p.param = NIBUFHP_TALKMODE;
        if (c.talkMode < 0) {
            // Talk mode belongs to buffered handles, so a plain one refuses the query instead of
            // returning a default.
            EXPECT_EQ(NiGetHdlParamEx(h, &p), NIEINVAL);
        } else {
            ASSERT_EQ(NiGetHdlParamEx(h, &p), 0);
            EXPECT_EQ(p.value.raw_val, c.talkMode);
        }
        NiCloseHandle(h);
        NiCloseHandle(a);
    }
    NiCloseHandle(l);
}

// In a child with network and mount namespaces of its own: the peer 198.51.100.2
// lives in a second namespace, behind a veth pair, and records what it reads.
// A UNIX-domain listener waits on the path a local peer of its port would have.
int remotePeerChecks(const std::string& dir) {
    // Each step that can fail returns its own code from 101 to 111, which the parent test shows as
    // the child's exit code.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 101;
    // Makes the mounts private, since otherwise those made for the named namespace could propagate
    // back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 102;
    const std::string ns = "ni-far-" + std::to_string(getpid());
    if (!ni_test::makeRemoteNamespace(ns)) return 103;
    const std::string script = dir + "/far_peer.py";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs(
            "import socket\n"
            "s = socket.socket()\n"
            "s.bind(('198.51.100.2', 3300))\n"
            "s.listen(1)\n"
            "print('listening', flush=True)\n"
            "s.settimeout(60)\n"
            "c, _ = s.accept()\n"
            "c.settimeout(60)\n"
            "got = b''\n"
            "while True:\n"
            "    piece = c.recv(4096)\n"
            "    if not piece:\n"
            "        break\n"
            "    got += piece\n"
            "print(got.hex(), flush=True)\n",
            f);
        std::fclose(f);
    }
    FILE* peer = ::popen(("timeout 120 ip netns exec " + ns + " python3 " + script).c_str(), "r");
    char line[256] = {};
    // The script prints its first line only once it listens, so reading it here keeps the connect
    // from coming too early.
    if (peer == nullptr || std::fgets(line, sizeof line, peer) == nullptr) return 104;

    // Non-blocking, so that the accept further down returns -1 at once when nobody has connected.
    int uds = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s/s3300", dir.c_str());
    if (::bind(uds, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0 || ::listen(uds, 4) != 0) return 105;

    ThrProcInit();
    if (NiInit2(16) != 0) return 106;
    ni_test::setUdsPath(dir);
    // An IPv4 address in its IPv6-mapped form: ten zero bytes, two of 0xFF, then the four address
    // bytes.
    const NI_NODEADDR far = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 2}};
    NI_HDL h = -1;
    if (NiHandleForAddr(&far, 3300, 3000, &h) != 0) return 107;
    if (NiGetHdlProto(h) != NI_PROTO_FAM_IPv4) return 108;
    if (::accept4(uds, nullptr, nullptr, SOCK_CLOEXEC) != -1) return 109;  // no UNIX-domain try
    unsigned n = 0;
    if (NiWrite(h, "hello", 5, 1000, &n) != 0) return 110;
    // The peer reads until end of stream and only then prints, so the handle must be closed before
    // its output is awaited.
    NiCloseHandle(h);
    std::string out;
    while (std::fgets(line, sizeof line, peer) != nullptr) out += line;
    ::pclose(peer);
    ni_test::shell("ip netns del " + ns);
    // The plain write is framed with a four-byte big-endian length: 00000005, then 68656c6c6f for
    // "hello", and the newline from print.
    return out == "0000000568656c6c6f\n" ? 0 : 111;
}

TEST_F(ClientHandles, PeerOnAnotherHostIsReachedOverTcpWithoutUnixDomainTry) {
    if (!ni_test::canMakeNamespaces()) GTEST_SKIP() << "no CAP_NET_ADMIN: network namespaces cannot be made";
    // Runs in a child because unshare changes the calling process for good, which would cut the
    // remaining tests off from the host's network.
    EXPECT_EQ(ni_test::exitOfChild([&] { return remotePeerChecks(dir.path()); }), 0);
}

}  // namespace
