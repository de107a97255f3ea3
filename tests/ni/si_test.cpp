// Socket interface against the real kernel on loopback: each errno row that
// matters is provoked for real, and addresses are read back as the system
// reports them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "ni/si.h"
#include "ni/sock_fixture.h"
#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace {

using si_test::kLoop4;
using si_test::listenLoopback;
using si_test::Sock;

// Gives the tests two ends of a TCP connection over loopback. One thread is enough, because the
// kernel completes the connect from the listener's queue before the accept is called. The ASSERT
// macros need a void function, and a failure here returns only from this helper, so the calling
// test goes on.
void connectedPair(Sock& client, Sock& server) {
    Sock l;
    unsigned short port = listenLoopback(l);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, client.get()), SI_OK);
    ASSERT_EQ(SiConnect(client.get(), kLoop4, 4, &port), SI_OK);
    unsigned char peer[4];
    unsigned short peerPort = 0;
    ASSERT_EQ(SiAccept(l.get(), peer, 4, &peerPort, server.get()), SI_OK);
    EXPECT_EQ(std::memcmp(peer, kLoop4, 4), 0);
    EXPECT_NE(peerPort, 0);
    EXPECT_EQ(server->family, SI_AF_INET);
    EXPECT_EQ(server->type, SI_SOCK_STREAM);
    EXPECT_EQ(server->lastError, 0);
}

TEST(SocketInterface, DataAndPeerClose) {
    Sock a, b;
    connectedPair(a, b);
    unsigned sent = 0, got = 0;
    ASSERT_EQ(SiSend(a.get(), "hello", 5, 0, &sent), SI_OK);
    EXPECT_EQ(sent, 5u);
    char buf[16];
    ASSERT_EQ(SiRecv(b.get(), buf, sizeof buf, 0, &got), SI_OK);
    EXPECT_EQ(std::string(buf, got), "hello");
    int pending = -1;
    EXPECT_EQ(SiGetPendDataLen(b.get(), &pending), SI_OK);
    // All five bytes have been read, so nothing may be left. The start value of -1 shows that the
    // call really wrote the zero.
    EXPECT_EQ(pending, 0);
    ASSERT_EQ(SiClose(a.get()), SI_OK);
    // The descriptor is closed by hand. Its number may be given out again by the kernel, so the
    // record must not go on naming it.
    a->socketNo = -1;
    ASSERT_EQ(SiRecv(b.get(), buf, sizeof buf, 0, &got), SI_OK);
    // The peer's orderly close is no error at this level: the receive succeeds with zero bytes.
    EXPECT_EQ(got, 0u);
}

// The other end never reads, so the buffers on both sides fill up until the kernel answers EAGAIN,
// which the interface reports as a time-out.
TEST(SocketInterface, FullNonBlockingSendTimesOut) {
    Sock a, b;
    connectedPair(a, b);
    // On a blocking socket the send that meets full buffers would wait for ever, as nobody reads.
    ASSERT_EQ(SiSetBlockMode(a.get(), 0), SI_OK);
    unsigned char blocking = 1;
    EXPECT_EQ(SiGetBlockMode(a.get(), &blocking), SI_OK);
    EXPECT_EQ(blocking, 0);
    std::string chunk(65536, 'x');
    int rc = SI_OK;
    // The loop is bounded at 10000 chunks of 64 KiB, so a send that never reports full buffers
    // ends in a failed check and not in a hang.
    for (int i = 0; i < 10000 && rc == SI_OK; ++i)
        rc = SiSend(a.get(), chunk.data(), chunk.size(), 0, nullptr);
    EXPECT_EQ(rc, SI_ETIMEOUT);
    EXPECT_EQ(a->lastError, EAGAIN);
}

TEST(SocketInterface, ConnectOutcomes) {
    Sock closed;
    const vuntest::ClosedPort refusing;
    // SiConnect and SiBind take the port in network byte order, hence the htons on a number held
    // in host order.
    unsigned short port = htons(refusing.port());
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, closed.get()), SI_OK);
    EXPECT_EQ(SiConnect(closed.get(), kLoop4, 4, &port), SI_ECONN_REFUSE);
    EXPECT_EQ(closed->lastError, ECONNREFUSED);

    // A listener that never accepts, with its queue full, leaves a
    // non-blocking connect in progress.
    Sock full;
    unsigned short fullPort = listenLoopback(full, 0);
    Sock queued[4];
    int rc = SI_OK;
    // Only the last result counts. The earlier connects are there to fill the queue, and they are
    // non-blocking so that none of them holds up the test.
    for (auto& q : queued) {
        ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, q.get()), SI_OK);
        ASSERT_EQ(SiSetBlockMode(q.get(), 0), SI_OK);
        rc = SiConnect(q.get(), kLoop4, 4, &fullPort);
    }
    EXPECT_EQ(rc, SI_ECONN_INPROG);

    Sock used, again;
    unsigned short usedPort = listenLoopback(used);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, again.get()), SI_OK);
    EXPECT_EQ(SiBind(again.get(), kLoop4, 4, &usedPort), SI_EPORT_INUSE);
}

// Arguments refused by the interface itself leave one of its own SI_LASTERR codes in lastError,
// where a failed system call would leave an errno value.
TEST(SocketInterface, ArgumentErrorsNeverReachTheSystem) {
    Sock s;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, s.get()), SI_OK);
    unsigned short port = htons(1);
    // An IPv4 address has four bytes, so a length of 5 is refused.
    EXPECT_EQ(SiBind(s.get(), kLoop4, 5, &port), SI_EINTERN);
    EXPECT_EQ(s->lastError, SI_LASTERR_LENGTH);
    // The family is changed in a copy, so the original record stays usable for the option checks
    // below.
    SI_SOCK odd = s.s;
    odd.family = 7;
    EXPECT_EQ(SiConnect(&odd, kLoop4, 4, &port), SI_EINVAL_FAMI);
    EXPECT_EQ(odd.lastError, SI_LASTERR_FAMILY);
    int value = 1;
    SI_OPT_VAL val{};
    val.pValue = &value;
    // The field is cleared before each of the next two refusals, so neither check can pass on a
    // code left by an earlier call.
    s->lastError = 0;
    EXPECT_EQ(SiSetSockOpt(s.get(), SI_SOL_SOCKET, SI_SO_ERROR, &val), SI_EINVAL_OPT);
    EXPECT_EQ(s->lastError, SI_LASTERR_OPTION);
    s->lastError = 0;
    EXPECT_EQ(SiSetSockOpt(s.get(), SI_SOL_SOCKET, SI_SO_EXCLUSIVEADDRUSE, &val), SI_EINVAL_OPT);
    EXPECT_EQ(s->lastError, SI_LASTERR_OPTION);
    EXPECT_EQ(SiGetSockOpt(s.get(), SI_IPPROTO_TCP, 12345, &val), SI_EINVAL_OPT);
}

// The options differ in how their value is passed: linger through two pointers, flags as one byte,
// sizes as 32-bit integers, and an interface address as a pointer with its length. Each shape is
// written and, except for the address, read back.
TEST(SocketInterface, OptionShapes) {
    Sock s;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, s.get()), SI_OK);
    for (int on : {1, 0}) {
        unsigned char onOff = static_cast<unsigned char>(on);
        int32_t seconds = on ? 7 : 0;
        SI_OPT_VAL set{};
        set.linger.pOnOff = &onOff;
        set.linger.pTimeout = &seconds;
        ASSERT_EQ(SiSetSockOpt(s.get(), SI_SOL_SOCKET, SI_SO_LINGER, &set), SI_OK);
        unsigned char gotOn = 9;
        int32_t gotSeconds = -1;
        SI_OPT_VAL get{};
        get.linger.pOnOff = &gotOn;
        get.linger.pTimeout = &gotSeconds;
        ASSERT_EQ(SiGetSockOpt(s.get(), SI_SOL_SOCKET, SI_SO_LINGER, &get), SI_OK);
        EXPECT_EQ(gotOn, on);
        if (on) {
            EXPECT_EQ(gotSeconds, seconds);  // switching off keeps the kernel's last time
        }
        // The kernel is asked directly as well, so matching mistakes in the set and get calls
        // cannot hide each other.
        linger sys{};
        socklen_t len = sizeof sys;
        ASSERT_EQ(getsockopt(s->socketNo, SOL_SOCKET, SO_LINGER, &sys, &len), 0);
        EXPECT_EQ(sys.l_onoff != 0, on != 0);
    }
    // The caller's flag is a single byte although the kernel's option is an int, so the interface
    // has to convert it in both directions.
    unsigned char flag = 1, read = 0;
    SI_OPT_VAL v{};
    v.pValue = &flag;
    ASSERT_EQ(SiSetSockOpt(s.get(), SI_IPPROTO_TCP, SI_TCP_NODELAY, &v), SI_OK);
    v.pValue = &read;
    ASSERT_EQ(SiGetSockOpt(s.get(), SI_IPPROTO_TCP, SI_TCP_NODELAY, &v), SI_OK);
    EXPECT_EQ(read, 1);
    int32_t size = 65536, gotSize = 0;
    v.pValue = &size;
    ASSERT_EQ(SiSetSockOpt(s.get(), SI_SOL_SOCKET, SI_SO_RCVBUF, &v), SI_OK);
    v.pValue = &gotSize;
    ASSERT_EQ(SiGetSockOpt(s.get(), SI_SOL_SOCKET, SI_SO_RCVBUF, &v), SI_OK);
    EXPECT_GE(gotSize, size);  // the kernel doubles it for its own bookkeeping

    Sock d;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_DGRAM, d.get()), SI_OK);
    int32_t ttl = 3, gotTtl = 0;
    v.pValue = &ttl;
    ASSERT_EQ(SiSetSockOpt(d.get(), SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, &v), SI_OK);
    v.pValue = &gotTtl;
    ASSERT_EQ(SiGetSockOpt(d.get(), SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, &v), SI_OK);
    EXPECT_EQ(gotTtl, 3);
    unsigned char ifAddr[4] = {127, 0, 0, 1};
    SI_OPT_VAL a{};
    a.addr.pAddr = ifAddr;
    // Three bytes cannot hold an IPv4 address, so the call is refused. The same call with the
    // length corrected to 4 then goes through.
    a.addr.addrLen = 3;
    EXPECT_EQ(SiSetSockOpt(d.get(), SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &a), SI_EINTERN);
    a.addr.addrLen = 4;
    EXPECT_EQ(SiSetSockOpt(d.get(), SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &a), SI_OK);
}

// A path of 107 characters is accepted but shortened, and bind, connect and the name read back
// must all agree on the shortened form. Otherwise a client given the same long path would not find
// the listener.
TEST(SocketInterface, UnixDomainPathsAreCutTo103Bytes) {
    vuntest::TempDir tmp("vun-si-");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    // The filler brings the path to exactly 107 characters whatever the directory's length. With a
    // directory of 20 it is 86 long: 20 + 1 + 86 = 107.
    std::string path = dir + "/" + std::string(107 - dir.size() - 1, 'p');
    ASSERT_EQ(path.size(), 107u);
    char buf[SI_UDS_PATH_LEN] = {};
    std::memcpy(buf, path.data(), path.size());
    Sock l;
    ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, l.get()), SI_OK);
    // The length must be exactly SI_UDS_PATH_LEN, so one less and one more are both refused.
    for (int len : {SI_UDS_PATH_LEN - 1, SI_UDS_PATH_LEN + 1}) {
        l->lastError = 0;
        EXPECT_EQ(SiBind(l.get(), buf, len, nullptr), SI_EINTERN) << len;
        EXPECT_EQ(l->lastError, SI_LASTERR_LENGTH);
    }
    ASSERT_EQ(SiBind(l.get(), buf, SI_UDS_PATH_LEN, nullptr), SI_OK);
    ASSERT_EQ(SiListen(l.get(), 4), SI_OK);
    std::string kept = path.substr(0, SI_UDS_PATH_KEPT);
    // The socket file must exist under the shortened name, which shows where the bind really put
    // it.
    EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
    char name[SI_UDS_PATH_LEN];
    ASSERT_EQ(SiGetSockName(l.get(), name, sizeof name, nullptr), SI_OK);
    EXPECT_EQ(std::string(name), kept);

    Sock c, s;
    ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, c.get()), SI_OK);
    ASSERT_EQ(SiConnect(c.get(), buf, SI_UDS_PATH_LEN, nullptr), SI_OK);
    char peer[SI_UDS_PATH_LEN];
    ASSERT_EQ(SiAccept(l.get(), peer, sizeof peer, nullptr, s.get()), SI_OK);
    EXPECT_EQ(std::string(peer), "");  // the client is unnamed
    EXPECT_EQ(s->family, SI_AF_UNIX);
}

// Unlike TCP, where a full queue leaves the connect in progress, a non-blocking Unix domain
// connect fails at once when the queue is full, and the interface reports that as a refusal.
TEST(SocketInterface, FullUnixDomainBacklogRefuses) {
    vuntest::TempDir tmp("vun-si-");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    char buf[SI_UDS_PATH_LEN] = {};
    std::snprintf(buf, sizeof buf, "%s/full", dir.c_str());
    Sock l;
    ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, l.get()), SI_OK);
    ASSERT_EQ(SiBind(l.get(), buf, SI_UDS_PATH_LEN, nullptr), SI_OK);
    ASSERT_EQ(SiListen(l.get(), 0), SI_OK);
    Sock c[4];
    int rc = SI_OK;
    for (auto& one : c) {
        ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, one.get()), SI_OK);
        // A blocking connect would wait for room in the queue, which never comes because nobody
        // accepts.
        ASSERT_EQ(SiSetBlockMode(one.get(), 0), SI_OK);
        rc = SiConnect(one.get(), buf, SI_UDS_PATH_LEN, nullptr);
        // The first failure is the one to examine. A backlog of 0 still lets a connection in, so
        // several attempts are allowed for.
        if (rc != SI_OK) break;
    }
    EXPECT_EQ(rc, SI_ECONN_REFUSE);
}

TEST(SocketInterface, DatagramsCarryTheSenderAddress) {
    for (int family : {SI_AF_INET, SI_AF_INET6}) {
        Sock r, w;
        ASSERT_EQ(SiSocket(family, SI_SOCK_DGRAM, 0, r.get()), SI_OK);
        // The comparison and the length below depend on the family: 4 address bytes for IPv4 and
        // 16 for IPv6.
        const void* loop = family == SI_AF_INET ? static_cast<const void*>(kLoop4) : SI_IN6ADDR_LOOPBACK;
        int len = family == SI_AF_INET ? 4 : 16;
        ASSERT_EQ(SiBind(r.get(), loop, len, nullptr), SI_OK);
        unsigned short port = 0;
        ASSERT_EQ(SiGetSockName(r.get(), nullptr, 0, &port), SI_OK);
        ASSERT_EQ(SiSocket(family, SI_SOCK_DGRAM, 0, w.get()), SI_OK);
        int sent = 0;
        ASSERT_EQ(SiSendTo(w.get(), "ping", 4, 0, loop, len, &port, &sent), SI_OK);
        EXPECT_EQ(sent, 4);
        char buf[8];
        unsigned char from[16];
        // The two ports start at different values, so the equality check below cannot pass if
        // neither call wrote its port.
        unsigned short fromPort = 0, wPort = 1;
        int got = 0;
        ASSERT_EQ(SiRecvFrom(r.get(), buf, sizeof buf, 0, from, sizeof from, &fromPort, &got), SI_OK);
        EXPECT_EQ(std::string(buf, got), "ping");
        EXPECT_EQ(std::memcmp(from, loop, len), 0);
        // The sender was never bound. Its first send made the kernel give it a port, which must be
        // the one the receiver saw.
        ASSERT_EQ(SiGetSockName(w.get(), nullptr, 0, &wPort), SI_OK);
        EXPECT_EQ(fromPort, wPort);
        // A too small address buffer fails after the data was consumed.
        ASSERT_EQ(SiSendTo(w.get(), "pong", 4, 0, loop, len, &port, &sent), SI_OK);
        EXPECT_EQ(SiRecvFrom(r.get(), buf, sizeof buf, 0, from, 2, nullptr, &got), SI_EINTERN);
        EXPECT_EQ(got, 4);
    }
}

TEST(SocketInterface, SelectAndMasks) {
    Sock a, b;
    connectedPair(a, b);
    SI_FD_MASK rd;
    SI_FD_ZERO(&rd);
    SI_FD_SET(b.get(), &rd);
    unsigned ready = 99;
    // A zero time-out only looks and returns. SiSelect overwrites the mask with the result, so the
    // bit for the idle socket is gone and has to be set again before the next call.
    EXPECT_EQ(SiSelect(b->socketNo + 1, &rd, nullptr, nullptr, 0, &ready, nullptr), SI_OK);
    EXPECT_EQ(ready, 0u);
    ASSERT_EQ(SiSend(a.get(), "x", 1, 0, nullptr), SI_OK);
    SI_FD_SET(b.get(), &rd);
    // A time-out of -1 waits without limit, which is fine here because the byte has already been
    // sent.
    EXPECT_EQ(SiSelect(b->socketNo + 1, &rd, nullptr, nullptr, -1, &ready, nullptr), SI_OK);
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(SI_FD_ISSET(b.get(), &rd), 1);
    SI_FD_CLR(b.get(), &rd);
    EXPECT_EQ(SI_FD_ISSET(b.get(), &rd), 0);

    // Descriptors far above glibc's fd_set size work with the 32768-bit masks.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Descriptors count from 0, so number 19000 needs a limit of at least 19001.
    if (lim.rlim_max < 19001) GTEST_SKIP() << "descriptor limit too low for the high-descriptor case";
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    Sock high;
    // The duplicate refers to the same connection, whose byte is still unread, so the high
    // descriptor must be readable at once.
    high->socketNo = ::dup2(b->socketNo, 19000);
    ASSERT_EQ(high->socketNo, 19000);
    SI_FD_ZERO(&rd);
    SI_FD_SET(high.get(), &rd);
    // The first argument is the highest descriptor plus one: 19000 + 1.
    EXPECT_EQ(SiSelect(19001, &rd, nullptr, nullptr, 1000, &ready, nullptr), SI_OK);
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(SI_FD_ISSET(high.get(), &rd), 1);
    ::close(19000);
    high->socketNo = -1;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// The same entry is polled twice, first idle and then with a byte waiting. An idle poll succeeds
// with a count of zero and is not reported as a time-out error.
TEST(SocketInterface, PollReportsEvents) {
    Sock a, b;
    connectedPair(a, b);
    SI_POLL_FD fd{b->socketNo, SI_POLLIN, 0};
    unsigned ready = 9;
    EXPECT_EQ(SiPoll(&fd, 1, 0, &ready, nullptr), SI_OK);
    EXPECT_EQ(ready, 0u);
    ASSERT_EQ(SiSend(a.get(), "x", 1, 0, nullptr), SI_OK);
    EXPECT_EQ(SiPoll(&fd, 1, 1000, &ready, nullptr), SI_OK);
    EXPECT_EQ(ready, 1u);
    EXPECT_TRUE(fd.revents & SI_POLLIN);
}

// Lowers the limit to 8 descriptors and opens sockets until one fails. Sixteen attempts are more
// than the limit can hold, so the failure must come. Nothing is closed, because the process ends
// straight afterwards.
int socketsUnderLowLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 8;
    setrlimit(RLIMIT_NOFILE, &lim);
    SI_SOCK s{-1, 0, 0, 0};
    int rc = SI_OK;
    for (int i = 0; i < 16 && rc == SI_OK; ++i) rc = SiSocketIPv4(SI_SOCK_STREAM, &s);
    return rc == SI_EMFILE && s.lastError == EMFILE ? 0 : 1;
}

TEST(SocketInterface, DescriptorLimitGivesEmfile) {
    // The death test runs the function in a child process, so the lowered limit and the open
    // sockets never reach the other tests.
    EXPECT_EXIT(::_exit(socketsUnderLowLimit()), ::testing::ExitedWithCode(0), "");
}

TEST(SocketInterface, SocketsAreCloseOnExec) {
    Sock s;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, s.get()), SI_OK);
    unsigned char on = 0;
    EXPECT_EQ(SiGetCloseExec(s.get(), &on), SI_OK);
    // New sockets must not pass to programs started with exec unless the caller switches that off,
    // as the next call does.
    EXPECT_EQ(on, 1);
    EXPECT_EQ(SiSetCloseExec(s.get(), 0), SI_OK);
    EXPECT_EQ(SiGetCloseExec(s.get(), &on), SI_OK);
    EXPECT_EQ(on, 0);
}

TEST(SocketInterface, InitTwiceAndClosedDescriptor) {
    EXPECT_EQ(SiInit(nullptr), SI_OK);
    EXPECT_EQ(SiInit(nullptr), SI_OK);
    // A descriptor of -1 makes the kernel answer EBADF, which must come back as the interface's
    // code for an invalid socket.
    SI_SOCK gone{-1, SI_AF_INET, SI_SOCK_STREAM, 0};
    unsigned char b;
    EXPECT_EQ(SiGetBlockMode(&gone, &b), SI_EINVAL_SOCK);
    EXPECT_EQ(gone.lastError, EBADF);
}

// The position in the table is the code, from 0 to 17, so -1 and 18 are the nearest values outside
// it and 9 is the gap within. A new code needs its row at the matching position.
TEST(SocketInterface, CodeNamesAndTexts) {
    EXPECT_EQ(SiGetSiErrorName(9), nullptr);
    EXPECT_EQ(SiGetSiErrorText(18), nullptr);
    EXPECT_EQ(SiGetSiErrorName(-1), nullptr);
    // "name=text" of each code in turn.
    const char16_t* const rows[] = {
        u"SI_OK=success",
        u"SI_EINVAL=invalid parameter passed",
        u"SI_EINVAL_SOCK=invalid socket descriptor, socket probably already closed",
        u"SI_EINVAL_FAMI=protocol family not supported",
        u"SI_EINVAL_OPT=protocol level or option not supported",
        u"SI_EINTR=call was interrupted by a signal",
        u"SI_ESYSCALL=socket function call failed, lastError value is set in SI_SOCK structure",
        u"SI_EADDR_NAVAIL=address not available",
        u"SI_EPORT_INUSE=servive in use",
        u"",  // no code 9
        u"SI_ECONN_REFUSE=no one listening on the remote address",
        u"SI_ECONN_INPROG=connection is in progress",
        u"SI_ECONN_BROKEN=connection to partner broken",
        u"SI_ETIMEOUT=server may be too busy",
        u"SI_EINTERN=unexpected (invalid) status",
        u"SI_ENOTIMPL=platform does not support a implementation",
        u"SI_EMEMORY=unable to allocate sufficient memory",
        u"SI_EMFILE=maximum for file descriptors reached",
    };
    for (int code = 0; code < int(std::size(rows)); ++code) {
        std::u16string row = rows[code];
        // The gap is handled first, because building a string from the null pointer returned for
        // it would be undefined behaviour.
        if (row.empty()) {
            EXPECT_EQ(SiGetSiErrorName(code), nullptr);
            EXPECT_EQ(SiGetSiErrorText(code), nullptr);
            continue;
        }
        size_t eq = row.find(u'=');
        EXPECT_EQ(std::u16string(SiGetSiErrorName(code)), row.substr(0, eq)) << code;
        EXPECT_EQ(std::u16string(SiGetSiErrorText(code)), row.substr(eq + 1)) << code;
    }
    EXPECT_EQ(SiNtoHs(SiHtoNs(0x1234)), 0x1234u);
    // The expected value is the swapped form seen on a little-endian machine. The round trip above
    // holds for either byte order.
    EXPECT_EQ(SiHtoNl(1), 0x01000000u);
}

}  // namespace
