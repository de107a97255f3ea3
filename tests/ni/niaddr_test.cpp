// Socket set-up and addresses of NI handles, and the platform look-ups with
// the system's own tools (getent, ip) as the reference.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "ni/ni_fixture.h"
#include "ni/nip.h"

namespace {

using ni_test::A;
using ni_test::canMakeNamespaces;
using ni_test::errField;
using ni_test::NiTest;
using ni_test::U;

// Runs a command through the shell and returns all it printed, line ends included, which is why
// callers compare with A(name) + "\n". The exit status is dropped, and a failed popen gives the
// same empty string as a command without output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

std::string text(const NI_NODEADDR& a) {
    VUN_UTF16 t[NI_NODEADDR_STR_LEN];
    NiAddrToStr(&a, t, NI_NODEADDR_STR_LEN, 1);
    return A(t);
}

// Asks the kernel itself rather than the NI layer, so a test sees what was really set on the
// descriptor. A failed getsockopt leaves v at 0, which reads like an option that is off.
int intOpt(int fd, int level, int opt) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, opt, &v, &len);
    return v;
}

TEST_F(NiTest, SocketSetUpReadBack) {
    NITAB* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
    // Socket number -1 makes NiIInitSocket create the socket from the family and type given here.
    // The accepted socket further down passes a real descriptor instead and must keep it.
    h->con.mSocket = {-1, SI_AF_INET, SI_SOCK_STREAM, 0};
    ASSERT_EQ(NiIInitSocket(h, &h->con.mSocket, 0), 0);
    int fd = h->con.mSocket.socketNo;
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // Close-on-exec is a flag of the descriptor and not a socket option, so it is read with fcntl.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The text holds handle number 1, so this must stay the first handle the test creates.
    EXPECT_NE(body().find("NiIInitSocket: set default settings for new hdl 1/sock "), std::string::npos);
    // An accepted socket: settings, but no new socket and no "new ".
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    NITAB* a = nullptr;
    ASSERT_EQ(NiICreateHandle(&a, NI_HDL_CONN, &tf), 0);
    a->con.mSocket = {other, SI_AF_INET, SI_SOCK_STREAM, 0};
    ASSERT_EQ(NiIInitSocket(a, &a->con.mSocket, 0), 0);
    EXPECT_EQ(a->con.mSocket.socketNo, other);
    EXPECT_EQ(intOpt(other, IPPROTO_TCP, TCP_NODELAY), 1);
    // Handle numbers are not consecutive: the first handle here is 1 and the second is 9. Creating
    // another handle in between would change the expected text.
    EXPECT_NE(body().find("set default settings for hdl 9/sock " + std::to_string(other)), std::string::npos);
    // Forced buffer sizes go below the system's default.
    niSockBufferSize = NI_SOCK_BUF_FORCE | 8192;
    NITAB* f = nullptr;
    ASSERT_EQ(NiICreateHandle(&f, NI_HDL_CONN, &tf), 0);
    f->con.mSocket = {-1, SI_AF_INET, SI_SOCK_STREAM, 0};
    ASSERT_EQ(NiIInitSocket(f, &f->con.mSocket, 0), 0);
    EXPECT_EQ(intOpt(f->con.mSocket.socketNo, SOL_SOCKET, SO_RCVBUF), 2 * 8192);  // the kernel doubles it
    // The setting is a global that later sockets read too, so a plain size without the force flag
    // replaces it before the datagram socket is made.
    niSockBufferSize = 32768;
    // Datagram sockets share addresses only when a caller asks.
    NITAB* d = nullptr;
    ASSERT_EQ(NiICreateHandle(&d, NI_HDL_CONN, &tf), 0);
    d->con.mSocket = {-1, SI_AF_INET, SI_SOCK_DGRAM, 0};
    ASSERT_EQ(NiIInitSocket(d, &d->con.mSocket, 0), 0);
    // SO_REUSEADDR is on for datagram sockets just as for stream sockets. The sharing that needs a
    // request is SO_REUSEPORT, checked on the next line.
    EXPECT_EQ(intOpt(d->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOpt(d->con.mSocket.socketNo, SOL_SOCKET, SO_REUSEPORT), 0);
    SI_OPT_VAL v;
    int32_t rcv = 0;
    // The option value comes back through a pointer to the caller's storage, so rcv must live
    // until the call has returned. It is compared with the kernel's own answer because the size of
    // an unforced buffer depends on the system.
    v.pValue = &rcv;
    EXPECT_EQ(NiIGetSockOpt(h, SI_SOL_SOCKET, SI_SO_RCVBUF, &v), 0);
    EXPECT_EQ(rcv, intOpt(fd, SOL_SOCKET, SO_RCVBUF));
}

TEST_F(NiTest, AddressConversions) {
    // The conversions go by the family alone, so all four descriptors do without a real socket.
    // Family 7 stands for one the library does not know and must give NIEINVAL.
    SI_SOCK s4{-1, SI_AF_INET, SI_SOCK_STREAM, 0}, s6{-1, SI_AF_INET6, SI_SOCK_STREAM, 0},
        su{-1, SI_AF_UNIX, SI_SOCK_STREAM, 0}, sx{-1, 7, SI_SOCK_STREAM, 0};
    const unsigned char raw4[4] = {10, 1, 2, 3};
    NI_NODEADDR a;
    uint16_t port = 0;
    VUN_UTF16 path[SI_UDS_PATH_LEN];
    // The port passes through unchanged, 0x1234 in and 0x1234 out: no byte order is converted
    // here.
    ASSERT_EQ(NiISolveSockAddr(nullptr, &s4, raw4, 0x1234, 0, 0, &a, &port, path), 0);
    EXPECT_EQ(text(a), "10.1.2.3");
    EXPECT_TRUE(NiIAddrIsMapped(a));
    EXPECT_EQ(a.addr[12], 10);
    EXPECT_EQ(port, 0x1234);
    unsigned char rawU[SI_UDS_PATH_LEN] = "/tmp/x";
    ASSERT_EQ(NiISolveSockAddr(nullptr, &su, rawU, 0, 0, 0, &a, &port, path), 0);
    // A UNIX-domain address has no IP address or port of its own. It is reported as the local
    // address with port 0, and the file name comes back in path.
    EXPECT_TRUE(NiIAddrEqual(a, NI_ADDR_LOCAL_INIT));
    EXPECT_EQ(port, 0);
    EXPECT_EQ(A(path), "/tmp/x");
    EXPECT_EQ(NiISolveSockAddr(nullptr, &sx, raw4, 0, 0, 0, &a, &port, path), NIEINVAL);

    unsigned char raw[SI_UDS_PATH_LEN];
    uint32_t len = 0;
    // The two mismatches are treated differently. An IPv6 address on an IPv4 socket is refused
    // with NIEINVAL, while the IPv4 any-address on an IPv6 socket further down is accepted with a
    // warning.
    EXPECT_EQ(NiIMakeSockAddr(nullptr, &s4, &NI_ADDR_LOCAL_I6_INIT, 0, raw, &len), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIMakeSockAddr: socket does not support IPv6");
    EXPECT_NE(body().find("(probably IPv6 not enabled (IPv4))"), std::string::npos);
    EXPECT_EQ(NiIMakeSockAddr(nullptr, &s6, &NI_ADDR_LOCAL_I6_INIT, 0, raw, &len), 0);
    EXPECT_EQ(len, 16u);
    // This check has to stand before the next call. body() returns the whole trace so far, and
    // that call writes the very line that must be absent here.
    EXPECT_EQ(body().find("probably requested address 0.0.0.0"), std::string::npos);
    EXPECT_EQ(NiIMakeSockAddr(nullptr, &s6, &NI_ADDR_ANY_I4_INIT, 0, raw, &len), 0);
    EXPECT_NE(
        body().find("*** WARNING => NiIMakeSockAddr: probably requested address 0.0.0.0 can't be assign to "
                    "IPv6 socket (hdl -1/sock -1; NI_USE_IP_PROTO=IPv4) ["),
        std::string::npos)
        << body();
    // For a UNIX-domain socket the port picks the file name: 3300, passed in network order,
    // becomes s3300 in the fixture's directory.
    ASSERT_EQ(NiIMakeSockAddr(nullptr, &su, &NI_ADDR_LOCAL_INIT, SiHtoNs(3300), raw, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw)), dir.File("s3300"));

    // The separator depends on how the address is written. Text ending in dotted IPv4 takes a
    // colon, but in plain IPv6 text a colon would look like part of the address, so a dot is used,
    // as in "::1.3300".
    EXPECT_EQ(NiIGetAddrPortSep(u"10.1.2.3"), u':');
    EXPECT_EQ(NiIGetAddrPortSep(u"::ffff:10.1.2.3"), u':');
    EXPECT_EQ(NiIGetAddrPortSep(u"fe80::1"), u'.');
    // On Linux IPV6_ADD_MEMBERSHIP and IPV6_JOIN_GROUP are one and the same number, so a look-up
    // by value can answer with only one of the two names.
    EXPECT_EQ(A(NiIGetSockOptName(SI_IPV6_ADD_MEMBERSHIP)), "IPV6_JOIN_GROUP");
    EXPECT_EQ(A(NiIGetSockLevel(SI_IPPROTO_TCP)), "SI_IPPROTO_TCP");
}

// The peer name of a socket that is not connected is a broken connection,
// reported as a trace line only.
TEST_F(NiTest, PeerNameOfAnUnconnectedSocket) {
    NITAB* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
    // The socket exists but was never connected, so asking the system for its peer must fail.
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &h->con.mSocket), SI_OK);
    NI_NODEADDR a;
    uint16_t port = 0;
    // body() holds everything traced since the test began. Remembering its length lets the checks
    // below look only at what the next call wrote.
    const size_t before = body().size();
    EXPECT_EQ(NiIGetPeerName(h, &h->con.mSocket, &a, &port, nullptr, 1), NIECONN_BROKEN);
    const std::string b = body().substr(before);
    EXPECT_NE(b.find("NiIGetPeerName: SiGetPeerName failed for hdl "), std::string::npos) << b;
    EXPECT_EQ(b.find("*** ERROR"), std::string::npos) << b;
    // The same failure with a last argument of 0 comes back as NIEINTERN, so that argument decides
    // whether the caller sees a broken connection or an internal error.
    EXPECT_EQ(NiIGetPeerName(h, &h->con.mSocket, &a, &port, nullptr, 0), NIEINTERN);
    EXPECT_EQ(NiICloseHandle(h, 0, 0), 0);
}

TEST_F(NiTest, OwnAddressVerify) {
    // localhost resolves to the loopback address, as HostLookups shows, and does not pass as the
    // own host name here. OwnHostNameOnVeth is the counterpart, where the name leads to an
    // interface address and the check succeeds.
    EXPECT_EQ(NiIMyAddrVerify(u"localhost", 1000, nullptr, 1), NIEMYHOST_VERIFY);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "verify own hostname 'localhost' failed");
    EXPECT_EQ(g_pActiveHdlList, nullptr) << "nothing listened";
    NI_NODEADDR a{};
    // A numeric loopback address with a last argument of 0 passes and is handed back in mapped
    // form. The empty handle list afterwards shows that the call leaves no handle open.
    EXPECT_EQ(NiIMyAddrVerify(u"127.0.0.1", 1000, &a, 0), 0);
    EXPECT_TRUE(NiIAddrEqual(a, NI_ADDR_LOCAL_I4_INIT));
    EXPECT_EQ(g_pActiveHdlList, nullptr);
}

TEST_F(NiTest, HostLookups) {
    NI_NODEADDR list[8];
    // count goes in as the room in list and comes back as the number of answers.
    unsigned count = 8;
    VUN_UTF16 canon[256];
    ASSERT_EQ(NiPGetHostByName(u"localhost", 1, 0, list, &count, canon, 256, &tf), 0);
    ASSERT_GE(count, 1u);
    // The fixture runs with NI_USE_IP_PROTO=IPv4, as the warning text in AddressConversions shows,
    // so the answers for localhost are in the mapped form.
    for (unsigned i = 0; i < count; ++i) EXPECT_TRUE(NiIAddrIsMapped(list[i]));
    EXPECT_TRUE(NiIAddrEqual(list[0], NI_ADDR_LOCAL_I4_INIT));
    // Room for none: the count of all answers and the canonical name.
    unsigned none = 0;
    // The first call already filled canon. Clearing it makes sure that the "localhost" found below
    // was written by the call that had no room for addresses.
    canon[0] = 0;
    EXPECT_EQ(NiPGetHostByName(u"localhost", 1, 0, list, &none, canon, 256, &tf), NIETOO_SMALL);
    EXPECT_EQ(none, count);
    EXPECT_EQ(A(canon), "localhost");
    count = 8;
    EXPECT_EQ(NiPGetHostByName(u"no-such-host.invalid", 0, 0, list, &count, nullptr, 0, &tf),
              NIEHOST_UNKNOWN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiPGetHostByName: 'no-such-host.invalid' not found");
    // The resolver's own code comes along when asked for.
    int gai = -1;
    // The previous look-up overwrote count with its number of answers, so the room is set again
    // before each call. Left alone, a 0 from a failed look-up would turn the next one into a
    // question of size.
    count = 8;
    EXPECT_EQ(NiPGetHostByName(u"localhost", 0, 1, list, &count, nullptr, 0, &tf, &gai), NIEHOST_UNKNOWN);
    EXPECT_EQ(gai, EAI_NONAME);
    count = 8;
    EXPECT_EQ(NiPGetHostByName(u"10.1.2.3", 0, 1, list, &count, nullptr, 0, &tf, &gai), 0);
    EXPECT_EQ(gai, 0);
    EXPECT_EQ(list[0].addr[15], 3);
    // A name too long to pass whole is unknown, never cut.
    std::u16string longName = U(std::string(300, 'a'));
    count = 8;
    // The call before left 0 here. Starting from -1 shows that EAI_NONAME is reported for the long
    // name too.
    gai = -1;
    EXPECT_EQ(NiPGetHostByName(longName.c_str(), 0, 0, list, &count, nullptr, 0, &tf, &gai), NIEHOST_UNKNOWN);
    EXPECT_EQ(gai, EAI_NONAME);

    VUN_UTF16 name[256];
    // With the second argument 1 the address is only written as text; with 0, further down, its
    // name is looked up.
    ASSERT_EQ(NiPGetHostByAddr(&NI_ADDR_LOCAL_I4_INIT, 1, name, 256, &tf), 0);
    EXPECT_EQ(A(name), "127.0.0.1");
    // getent prints the address and then the name, and awk keeps the second field. Asking the
    // system at run time lets the test hold on machines whose hosts files name the loopback
    // differently.
    std::string expect = run("getent hosts 127.0.0.1 | awk '{print $2}'");
    ASSERT_EQ(NiPGetHostByAddr(&NI_ADDR_LOCAL_I4_INIT, 0, name, 256, &tf), 0);
    EXPECT_EQ(A(name) + "\n", expect);
    // Room for 3 characters includes the terminator, so only names of up to two characters would
    // fit.
    EXPECT_EQ(NiPGetHostByAddr(&NI_ADDR_LOCAL_I4_INIT, 0, name, 3, &tf), NIETOO_SMALL);
    // 2001:db8::9999 lies in the range reserved for documentation, so no reverse name is expected
    // for it.
    const NI_NODEADDR doc = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x99}};
    EXPECT_EQ(NiPGetHostByAddr(&doc, 0, name, 256, &tf, &gai), NIEHOST_UNKNOWN);
    EXPECT_EQ(gai, EAI_NONAME);
    // The 9 is there to be overwritten: a count of 0 afterwards was really written by the call.
    unsigned macs = 9;
    EXPECT_EQ(NiPGetMacAddrList(nullptr, 0, &macs), 0);
    EXPECT_EQ(macs, 0u);
    VUN_UTF16 me[256];
    ASSERT_EQ(NiPMyHostName(me, 256), 0);
    EXPECT_EQ(A(me) + "\n", run("hostname"));
}

TEST_F(NiTest, ServiceLookups) {
    // The service table belongs to the machine. getent prints nothing when the entry is absent,
    // and the test is then skipped instead of failing.
    std::string line = run("getent services ssh/tcp");
    if (line.empty()) GTEST_SKIP() << "no ssh entry in the services table";
    uint16_t port = 0;
    ASSERT_EQ(NiPGetServByName(u"ssh", &port, &tf, 1), 0);
    // Ports are handed out in network order, so they are converted before being compared with 22.
    EXPECT_EQ(SiNtoHs(port), 22u);
    // A string of digits is taken as the port itself and needs no entry in the services table.
    ASSERT_EQ(NiPGetServByName(u"3300", &port, &tf, 1), 0);
    EXPECT_EQ(SiNtoHs(port), 3300u);
    // The error state is cleared first so that ErrIsAInfo can speak only of the next call. With a
    // last argument of 0 an unknown service records no error; with 1 it does, as the text checked
    // below shows.
    ErrClear();
    EXPECT_EQ(NiPGetServByName(u"no-such-service", &port, &tf, 0), NIESERV_UNKNOWN);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(NiPGetServByName(u"no-such-service", &port, &tf, 1), NIESERV_UNKNOWN);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "service 'no-such-service' unknown");
    VUN_UTF16 name[32];
    ASSERT_EQ(NiPGetServByPort(SiHtoNs(22), name, 32, &tf, 1), 0);
    EXPECT_EQ(A(name), "ssh");
    EXPECT_EQ(NiPGetServByPort(SiHtoNs(44999), name, 32, &tf, 1), NIESERV_UNKNOWN);
    EXPECT_NE(body().find(
                  "NiPGetServInfoError: func NiPGetServByPort; sys getnameinfo; log 0; isErr 1; errorNo 0\n"),
              std::string::npos)
        << body();
    // A name of the buffer's length does not fit; at level 3 the answers are traced.
    ct_level = 3;
    // "ssh" needs four places with its terminator. Room for 3 fails with the "3>=3" seen in the
    // trace, and room for 4 succeeds.
    EXPECT_EQ(NiPGetServByPort(SiHtoNs(22), name, 3, &tf, 1), NIETOO_SMALL);
    ASSERT_EQ(NiPGetServByPort(SiHtoNs(22), name, 4, &tf, 1), 0);
    ASSERT_EQ(NiPGetServByName(u"ssh", &port, &tf, 1), 0);
    const std::string out = body();
    EXPECT_NE(out.find("*** ERROR => NiPGetServByPort: name 'ssh' too long (3>=3) [niuxi "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("NiPGetServByPort: servname of 22 is 'ssh'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("addrinfo of 'ssh':\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": 127.0.0.1:22 STREAM (0-2-1-6-16)\n"), std::string::npos) << out;
}

// One line per resolver answer, written in pieces: with a time stamp due on
// every line, none may fall inside one.
TEST_F(NiTest, AddressInfoLinesStayWhole) {
    // One host with the complete lines expected for it. The number at the start of a line is the
    // position of the answer in the resolver's list.
    struct Case {
        const char* host;
        std::vector<std::string> lines;
    };
    // The numbers in brackets are flags, family, socket type, protocol and address length. In
    // 6-2-1-6-16 the 6 is AI_CANONNAME 2 plus AI_NUMERICHOST 4, followed by AF_INET 2, SOCK_STREAM
    // 1, TCP 6 and a 16-byte sockaddr_in. IPv6 has family 10 and length 28. Only the first answer
    // carries the canonical name, so only that line shows it in quotes.
    const Case cases[] = {
        {"127.0.0.1",
         {"0: 127.0.0.1:3300 '127.0.0.1' STREAM (6-2-1-6-16)\n", "1: 127.0.0.1:3300 DGRAM (6-2-2-17-16)\n",
          "2: 127.0.0.1:3300 RAW (6-2-3-0-16)\n",
          "3: <unknown family 1>:0 <unknown socket type 5> (0-1-5-0-0)\n"}},
        {"::1",
         {"0: ::1.3300 '::1' STREAM (6-10-1-6-28)\n", "1: ::1.3300 DGRAM (6-10-2-17-28)\n",
          "2: ::1.3300 RAW (6-10-3-0-28)\n",
          "3: <unknown family 1>:0 <unknown socket type 5> (0-1-5-0-0)\n"}},
    };
    // This object works through its lifetime, so it has to stay in scope for the whole loop.
    const trace_test::StampOnEveryLine stamps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The hints leave the socket type open, so the resolver answers three times for one
        // address: stream, datagram and raw.
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_CANONNAME;
        addrinfo* answer = nullptr;
        ASSERT_EQ(::getaddrinfo(c.host, "3300", &hints, &answer), 0);
        // A family and a socket type the writer does not name, after the resolver's own answers.
        addrinfo other{};
        other.ai_family = AF_UNIX;
        other.ai_socktype = SOCK_SEQPACKET;
        addrinfo* last = answer;
        while (last->ai_next != nullptr) last = last->ai_next;
        // The extra entry is a local variable, hung onto the end of the resolver's list only while
        // the trace is written.
        last->ai_next = &other;
        const size_t from = body().size();
        EXPECT_EQ(NiPTraceAddressInfo(answer, U(c.host).c_str(), &tf, 2), 0);
        // The local entry must be unlinked before freeaddrinfo, which would otherwise try to free
        // memory on the stack.
        last->ai_next = nullptr;
        ::freeaddrinfo(answer);
        const std::string out = body().substr(from);
        EXPECT_NE(out.find(trace_test::ThrPrefix() + "addrinfo of '" + c.host + "':\n"), std::string::npos)
            << out;
        // Prefix, text and line end are searched as one string, so a time stamp falling anywhere
        // inside the line would break the match.
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(trace_test::ThrPrefix() + line), std::string::npos) << line << out;
    }
}

// The lines of the look-ups: names that do not fit, link-local answers left
// out, the answers at level 3, and each look-up's log line behind its own bit
// of niTraceMask.
TEST_F(NiTest, LookupLines) {
    ct_level = 3;
    VUN_UTF16 name[256];
    ASSERT_EQ(NiPGetHostByAddr(&NI_ADDR_LOCAL_I4_INIT, 0, name, 256, &tf), 0);
    const std::string host = A(name);
    // The name of the loopback differs between machines, so the limits are worked out from its
    // real length. With len places there is no room for the terminator; with len + 1 the name just
    // fits.
    const unsigned len = static_cast<unsigned>(host.size());
    EXPECT_EQ(NiPGetHostByAddr(&NI_ADDR_LOCAL_I4_INIT, 0, name, len, &tf), NIETOO_SMALL);
    EXPECT_EQ(NiPGetHostByAddr(&NI_ADDR_LOCAL_I4_INIT, 0, name, len + 1, &tf), 0);
    EXPECT_EQ(A(name), host);
    std::string out = body();
    const std::string tooLong = "*** ERROR => NiPGetHostByAddr: name '" + host + "' too long (" +
                                std::to_string(len) + ">=" + std::to_string(len) + ") [niuxi ";
    EXPECT_NE(out.find(tooLong), std::string::npos) << out;
    EXPECT_NE(out.find("NiPGetHostByAddr: addrname of 127.0.0.1 is '" + host + "'\n"), std::string::npos)
        << out;

    // Numeric answers: fe80::1 is left out while bit 0x02 is set.
    NI_NODEADDR list[4];
    unsigned count = 4;
    ASSERT_EQ(NiPGetHostByName(u"fe80::1", 0, 1, list, &count, nullptr, 0, &tf), 0);
    EXPECT_EQ(count, 1u);
    // The setting is global to the process. It is saved here and put back right after the one call
    // that needs the changed bit, before the results are checked.
    const int linkLocal = niHandleLinkLocalAddr.load();
    niHandleLinkLocalAddr = linkLocal | 0x2;
    count = 4;
    // This value marks the slot. Finding 0 there afterwards shows that the list is cleared when
    // the only answer was left out.
    list[0].addr[0] = 0x55;
    EXPECT_EQ(NiPGetHostByName(u"fe80::1", 0, 1, list, &count, nullptr, 0, &tf), NIEHOST_UNKNOWN);
    niHandleLinkLocalAddr = linkLocal;
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list[0].addr[0], 0);
    out = body();
    EXPECT_NE(out.find("NiPGetHostByName: ignore link local addr [fe80::1]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("addrinfo of 'fe80::1':\n"), std::string::npos) << out;
    // Flags as the resolver answers them (glibc repeats the hints' flags).
    const std::string raw = "0: fe80::1.0 RAW (" + std::to_string(AI_NUMERICHOST) + "-10-3-0-28)\n";
    EXPECT_NE(out.find(raw), std::string::npos) << out;

    // Each look-up writes its log line only behind its own bit.
    const NI_NODEADDR doc = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x99}};
    // The look-ups are plain function pointers, so the lambdas cannot capture anything and the
    // address reaches them as an argument.
    struct Case {
        uint64_t bit;
        std::string line;
        int (*lookup)(const NI_NODEADDR& doc);
    } cases[] = {
        {NI_TRC_HOST_LOOKUP, "NiPGetHostByName: 'no-such-host.invalid' not found: getaddrinfo",
         [](const NI_NODEADDR&) {
             NI_NODEADDR l[1];
             unsigned n = 1;
             return NiPGetHostByName(u"no-such-host.invalid", 0, 0, l, &n, nullptr, 0, &tf);
         }},
        {NI_TRC_ADDR_LOOKUP, "NiPGetHostByAddr: '2001:db8::9999' not found: getnameinfo",
         [](const NI_NODEADDR& d) {
             VUN_UTF16 n[64];
             return NiPGetHostByAddr(&d, 0, n, 64, &tf);
         }},
        {NI_TRC_SERV_LOOKUP, "NiPGetServByName: 'no-such-service' not found: getaddrinfo",
         [](const NI_NODEADDR&) {
             uint16_t port = 0;
             return NiPGetServByName(u"no-such-service", &port, &tf, 1);
         }},
        {NI_TRC_PORT_LOOKUP, "NiPGetServByPort: '44999' not found: getnameinfo",
         [](const NI_NODEADDR&) {
             VUN_UTF16 n[32];
             return NiPGetServByPort(SiHtoNs(44999), n, 32, &tf, 1);
         }},
    };
    // The mask is global as well, so it is saved here and restored after the loop.
    const uint64_t mask = niTraceMask.load();
    const uint64_t all = NI_TRC_HOST_LOOKUP | NI_TRC_ADDR_LOOKUP | NI_TRC_SERV_LOOKUP | NI_TRC_PORT_LOOKUP;
    for (const Case& c : cases) {
        const std::string log = "***LOG Q0I=> " + c.line + " [base/ni/niuxi ";
        // First all the other look-up bits are on and the line must not appear, then only its own
        // bit is on and it must. The order matters: the trace keeps growing, so once the line has
        // been written its absence can no longer be shown.
        niTraceMask = all & ~c.bit;
        EXPECT_NE(c.lookup(doc), 0) << c.line;
        EXPECT_EQ(body().find(log), std::string::npos) << c.line;
        niTraceMask = c.bit;
        EXPECT_NE(c.lookup(doc), 0) << c.line;
        EXPECT_NE(body().find(log), std::string::npos) << c.line << "\n" << body();
    }
    niTraceMask = mask;
}

// The interface list against `ip -j addr` (addresses of up interfaces, IPv4 only
// while IPv6 is off).
TEST_F(NiTest, InterfaceList) {
    std::string json = run("ip -4 -o addr show up | awk '{print $4}' | cut -d/ -f1");
    std::set<std::string> expected;
    size_t at = 0;
    while (at < json.size()) {
        size_t nl = json.find('\n', at);
        expected.insert(json.substr(at, nl - at));
        at = nl == std::string::npos ? json.size() : nl + 1;
    }
    NI_NODEADDR list[64];
    unsigned count = 0;
    ASSERT_EQ(NiPGetNodeAddrList(list, nullptr, 64, 1, &count), 0);
    std::set<std::string> got;
    // count can be larger than the room given, so the loop also stops at the 64 entries that list
    // can hold.
    for (unsigned i = 0; i < count && i < 64; ++i) {
        EXPECT_TRUE(NiIAddrIsMapped(list[i]));
        got.insert(text(list[i]));
    }
    EXPECT_EQ(got, expected);
    unsigned two = 0;
    // 7 is neither of the two flag values, so the 1 checked below must have been written by the
    // call.
    unsigned char up[1] = {7};
    ct_level = 3;
    ASSERT_EQ(NiPGetNodeAddrList(list, nullptr, count, 1, &two), 0);  // all fit: no "returning only"
    ASSERT_EQ(NiPGetNodeAddrList(list, up, 1, 1, &two), 0);
    ct_level = 2;
    EXPECT_EQ(two, count) << "the count of all, though only one is stored";
    EXPECT_EQ(up[0], 1);
    const std::string out = body();
    EXPECT_NE(out.find("NiPGetNodeAddrList: got " + std::to_string(count) +
                       " interface(s) from operating system\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("returning only the first " + std::to_string(count) + "\n"), std::string::npos) << out;
    // The shortened-list line depends on the machine: it must appear exactly when there is more
    // than one address, because only one slot was offered.
    EXPECT_EQ(out.find("returning only the first 1\n") != std::string::npos, count > 1) << out;
    EXPECT_NE(out.find("] \t\t[ 0-"), std::string::npos) << out;
    EXPECT_NE(out.find("] IPv4-Address: " + text(list[0]) + " UP\n"), std::string::npos) << out;
    EXPECT_EQ(NiLocalCheck(&NI_ADDR_LOCAL_I4_INIT), 1);
    const NI_NODEADDR remote = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}};
    EXPECT_EQ(NiLocalCheck(&remote), 0);
    if (count > 0) {
        // The last stored entry is at count - 1, for example 2 when count is 3. With more than 64
        // addresses it is the last slot, 63.
        EXPECT_EQ(NiLocalCheck(&list[count - 1 < 64 ? count - 1 : 63]), 1);
    }
}

}  // namespace

namespace {

// Interfaces of a private namespace: v0 up (198.51.100.5, 2001:db8::5 and its
// link-local address), d0 down (198.51.100.6), lo up.
TEST(NiNamespace, InterfaceListCases) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "no CAP_NET_ADMIN: network namespaces cannot be made";
    // unshare acts on the calling process, so the work is done in a child and the test process
    // keeps its own network. The child reports through its exit code, a different number for each
    // step that can fail, and _exit keeps it from running the rest of the test program.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(101);
        // Both ends of the pair v0 and v1 are brought up because a veth interface has a carrier
        // only then. d0 is left down on purpose. nodad skips duplicate address detection, so the
        // IPv6 address is usable at once.
        const char* setup[] = {
            "ip link set lo up",
            "ip link add v0 type veth peer name v1",
            "ip addr add 198.51.100.5/24 dev v0",
            "ip link add d0 type veth peer name d1",
            "ip addr add 198.51.100.6/24 dev d0",
            "ip -6 addr add 2001:db8::5/64 dev v0 nodad",
            "ip link set v0 up",
            "ip link set v1 up",
        };
        for (const char* cmd : setup)
            if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) _exit(102);
        // With 6 the list holds IPv6 addresses too; with 2, set further down, only mapped IPv4
        // ones. The child changes its own copy, so nothing has to be restored.
        NI_USE_IP_PROTO = 6;
        auto has = [](const NI_NODEADDR* list, unsigned n, const std::string& want) {
            for (unsigned i = 0; i < n; ++i)
                if (text(list[i]) == want) return true;
            return false;
        };
        NI_NODEADDR list[32];
        unsigned char up[32];
        unsigned n = 0;
        bool downFlagged = false, linkLocal = false;
        // The link-local address appears once the link is up; wait at most 3 s.
        for (int tries = 0; tries < 30 && !linkLocal; ++tries) {
            if (tries > 0) usleep(100000);
            if (NiPGetNodeAddrList(list, up, 32, 1, &n) != 0) _exit(103);
            // Both findings are kept from one round to the next, and only the link-local address
            // ends the waiting.
            for (unsigned i = 0; i < n && i < 32; ++i) {
                if (text(list[i]) == "198.51.100.6" && up[i] == 0) downFlagged = true;
                if (list[i].addr[0] == 0xfe && list[i].addr[1] == 0x80) linkLocal = true;
            }
        }
        if (!downFlagged || !linkLocal || !has(list, n, "2001:db8::5") || !has(list, n, "::1")) _exit(104);
        // With the fourth argument 0, addresses of interfaces that are down and link-local
        // addresses must be left out. The 1 used above let both in.
        if (NiPGetNodeAddrList(list, nullptr, 32, 0, &n) != 0) _exit(105);
        for (unsigned i = 0; i < n; ++i)
            if (text(list[i]) == "198.51.100.6" || (list[i].addr[0] == 0xfe && list[i].addr[1] == 0x80))
                _exit(106);
        NI_USE_IP_PROTO = 2;
        if (NiPGetNodeAddrList(list, nullptr, 32, 1, &n) != 0) _exit(107);
        for (unsigned i = 0; i < n; ++i)
            if (!NiIAddrIsMapped(list[i])) _exit(108);
        unsigned all = n;
        // With room for one, the call still succeeds and reports the full number. The namespace
        // has several IPv4 addresses, and all < 2 makes sure that the list really had to be
        // shortened.
        if (NiPGetNodeAddrList(list, nullptr, 1, 1, &n) != 0 || n != all || all < 2) _exit(109);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, so this is checked before the code is compared.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The own host name resolves, through a private hosts file, to an address of a
// veth interface in a private namespace: the full check listens, connects and accepts.
TEST(NiNamespace, OwnHostNameOnVeth) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "no CAP_NET_ADMIN: network namespaces cannot be made";
    trace_test::TempDir dir;
    std::string hosts = dir.File("hosts");
    FILE* f = std::fopen(hosts.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("127.0.0.1 localhost\n198.51.100.5 nitest-host\n", f);
    std::fclose(f);
    pid_t pid = fork();
    if (pid == 0) {
        // Each flag covers one change below: the network for the veth pair, the mounts for the
        // hosts file, and UTS for the host name.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0) _exit(101);
        // This has to come before the bind mount. Where the root mount is shared, the new
        // /etc/hosts would otherwise spread to the namespace of the parent and affect the whole
        // machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(102);
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) _exit(103);
        // sethostname takes the length without a terminator, and "nitest-host" has 11 characters.
        if (sethostname("nitest-host", 11) != 0) _exit(104);
        const char* setup[] = {"ip link set lo up", "ip link add v0 type veth peer name v1",
                               "ip addr add 198.51.100.5/24 dev v0", "ip link set v0 up",
                               "ip link set v1 up"};
        for (const char* cmd : setup)
            if (std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0) _exit(105);
        // This test does not use the NiTest fixture, so the child opens a trace of its own and
        // calls NiInit itself before any other NI call.
        std::string trace = trace_test::OpenTrace(dir, "verify.trc", 2);
        if (NiInit() != 0) _exit(106);
        NI_NODEADDR a{};
        // No name is passed, so the own host name is checked: nitest-host, which the mounted hosts
        // file resolves to 198.51.100.5.
        int rc = NiIMyAddrVerify(nullptr, 2000, &a, 1);
        if (rc != 0) _exit(107);
        if (text(a) != "198.51.100.5") _exit(108);
        // The o.k. line comes before the three handles are closed.
        std::string b = trace_test::Body(trace);
        size_t ok = b.find("<-- verify own hostname o.k. ---\n");
        size_t closed = b.find("NiICloseHandle: shutdown and close hdl");
        // Both lines must be present before their positions mean anything, since find gives npos
        // for a line that is absent.
        _exit(ok != std::string::npos && closed != std::string::npos && ok < closed ? 0 : 109);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
