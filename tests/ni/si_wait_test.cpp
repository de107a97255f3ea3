// Socket waits, descriptor passing and the socket layer's texts, on real
// loopback sockets; descriptors come from a forked child of the test and from
// an independent Python sender.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ni/si.h"
#include "ni/sock_fixture.h"
#include "process/trace_support.h"

namespace {

using si_test::kLoop4;
using si_test::listenLoopback;
using si_test::Sock;
using trace_test::Body;
using trace_test::OpenTrace;
using trace_test::TempDir;

// Keeps the low byte of each UTF-16 unit, which is enough for ASCII texts. Null and an empty text
// both give "", so a test that must tell them apart has to compare the pointer itself, as Names
// does.
std::string narrowText(const VUN_UTF16* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

// One thread can do both ends because the kernel completes a loopback connect against the listen
// queue before SiAccept runs. A failed ASSERT returns from this helper only, not from the calling
// test.
void connectedTcpPair(Sock& client, Sock& server) {
    Sock l;
    unsigned short port = listenLoopback(l);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, client.get()), SI_OK);
    ASSERT_EQ(SiConnect(client.get(), kLoop4, 4, &port), SI_OK);
    ASSERT_EQ(SiAccept(l.get(), nullptr, 0, nullptr, server.get()), SI_OK);
}

// A UNIX-domain stream pair as SI records.
void channelPair(Sock& a, Sock& b) {
    // Both ends are close-on-exec, so a child that execs gets neither unless the flag is taken off
    // first, as runSender does.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.s = {fds[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
    b.s = {fds[1], SI_AF_UNIX, SI_SOCK_STREAM, 0};
}

// The count includes the descriptor that opendir itself holds, so with 5 open descriptors it
// returns 6. That extra one is in every result, so only the comparison of two counts means
// anything.
int openFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

std::string peer(const char* name) { return std::string(VUN_SOURCE_DIR) + "/tests/peers/" + name; }

// Runs the Python sender on the channel's other end and waits for it.
std::string runSender(int fd, const std::string& args) {
    // The Python process can use the channel only if the descriptor survives exec, so
    // close-on-exec is lifted for this one run. The saved flags go back afterwards, so that later
    // children do not inherit it.
    int flags = ::fcntl(fd, F_GETFD);
    ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    std::string cmd = "python3 " + peer("fd_sender.py") + " " + std::to_string(fd) + " " + args;
    // popen goes through the shell, which splits args into words: "tcp 20 3" reaches the script as
    // three arguments. The descriptor number comes before them and is the same number in the
    // child.
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[128] = {};
    if (p != nullptr) {
        // One line of output is enough; a sender that prints nothing gives an empty string. pclose
        // waits for the process, so the sender has ended when this function returns, and 0 means
        // it exited with code 0.
        if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    ::fcntl(fd, F_SETFD, flags);
    return line;
}

TEST(SocketWaits, PeekReadiness) {
    Sock a, b;
    connectedTcpPair(a, b);
    // A timeout of 0 asks for the present state without waiting: an idle connection has nothing to
    // read but has room to write.
    EXPECT_EQ(SiPeek(b.get(), SI_PEEK_RD, 0), SI_ETIMEOUT);
    EXPECT_EQ(SiPeek(b.get(), SI_PEEK_WR, 0), SI_OK);
    unsigned sent = 0;
    ASSERT_EQ(SiSend(a.get(), "x", 1, 0, &sent), SI_OK);
    // Here a real timeout is given, since the byte sent on the other end may not be readable at
    // once.
    EXPECT_EQ(SiPeek(b.get(), SI_PEEK_RD, 1000), SI_OK);

    // The descriptor is closed behind the record's back, so the record holds a number that looks
    // valid but is no longer open. Nothing may open a descriptor between the close and the peek,
    // or the number could be in use again.
    Sock gone;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, gone.get()), SI_OK);
    ::close(gone.s.socketNo);
    EXPECT_EQ(SiPeek(gone.get(), SI_PEEK_RD, 0), SI_EINVAL_SOCK);
    // The record must not go on naming a number that the process can hand out again.
    gone.s.socketNo = -1;
}

TEST(SocketWaits, PendingConnectOutcomes) {
    TempDir dir;
    std::string trc = OpenTrace(dir, "dev.trc", 3);

    unsigned short closedPort = 0;
    {
        // The inner scope ends the listener's life but keeps its port number, so the connect below
        // goes to a port where nobody listens.
        Sock l;
        closedPort = listenLoopback(l);
    }
    Sock refused;
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, refused.get()), SI_OK);
    ASSERT_EQ(SiSetBlockMode(refused.get(), 0), SI_OK);
    // Loopback refuses a non-blocking connect at once or through the pending error.
    int rc = SiConnect(refused.get(), kLoop4, 4, &closedPort);
    ASSERT_TRUE(rc == SI_ECONN_INPROG || rc == SI_ECONN_REFUSE) << rc;
    // Remembered because SiPeekPendConn runs only on this path. After an immediate refusal it is
    // not called, so its "broken" line cannot be demanded from the trace.
    bool refusedLater = rc == SI_ECONN_INPROG;
    if (refusedLater) {
        EXPECT_EQ(SiPeekPendConn(refused.get(), 2000), SI_ECONN_REFUSE);
        EXPECT_EQ(refused.s.lastError, ECONNREFUSED);
    }

    Sock l, ok, accepted;
    unsigned short port = listenLoopback(l);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, ok.get()), SI_OK);
    ASSERT_EQ(SiSetBlockMode(ok.get(), 0), SI_OK);
    rc = SiConnect(ok.get(), kLoop4, 4, &port);
    ASSERT_TRUE(rc == SI_ECONN_INPROG || rc == SI_OK) << rc;
    // 99 is a marker: without it, a lastError that was 0 all along would pass the check that
    // success resets the field.
    ok.s.lastError = 99;
    // Also called when the connect succeeded at once. An established connection must give SI_OK
    // again and write the same trace line, so the check on the body holds on both paths.
    EXPECT_EQ(SiPeekPendConn(ok.get(), 2000), SI_OK);
    EXPECT_EQ(ok.s.lastError, 0);

    std::string body = Body(trc);
    EXPECT_NE(
        body.find("SiPeekPendConn: connection of sock " + std::to_string(ok.s.socketNo) + " established"),
        std::string::npos)
        << body;
    if (refusedLater) {
        EXPECT_NE(body.find("SiPeekPendConn: connection of sock " + std::to_string(refused.s.socketNo) +
                            " broken (" + std::to_string(ECONNREFUSED) + "-"),
                  std::string::npos)
            << body;
    }
    trace_test::ResetTrace();
}

TEST(SocketWaits, MaxSocketsIsTheDescriptorLimit) {
    // The argument 10 has no effect on the expected value, which is the descriptor limit of the
    // process.
    EXPECT_EQ(SiGetMaxSockets(10), static_cast<unsigned>(::sysconf(_SC_OPEN_MAX)));
}

TEST(DescriptorPassing, ForkedChildGetsAWorkingSocket) {
    // Both pairs must exist before the fork, since the child reaches its end of the channel only
    // by inheriting it.
    Sock client, server, chanParent, chanChild;
    connectedTcpPair(client, server);
    channelPair(chanParent, chanChild);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // lastError starts at 7 so that the 0 checked below must have been written by the receive.
        SI_SOCK got{-1, 0, 0, 7};
        int rc = SiRecvSocket(chanChild.get(), &got);
        // The child inherited the server socket under its old number, which is still open, so a
        // descriptor that was really passed must arrive under a different one. An equal number
        // would mean that only the integer had travelled.
        bool good = rc == SI_OK && got.family == SI_AF_INET && got.type == SI_SOCK_STREAM &&
                    got.lastError == 0 && got.socketNo != server.s.socketNo &&
                    (::fcntl(got.socketNo, F_GETFD) & FD_CLOEXEC);
        unsigned sent = 0;
        // The child reports through its exit code because a failed EXPECT there would not be
        // counted in the parent. _exit also keeps it from running the rest of the test program.
        if (good) good = SiSend(&got, "ok", 2, 0, &sent) == SI_OK && sent == 2;
        ::_exit(good ? 0 : 1);
    }
    // This must come before the read and the waitpid: the child blocks in SiRecvSocket until the
    // record arrives.
    EXPECT_EQ(SiSendSocket(chanParent.get(), server.get(), nullptr), SI_OK);
    char buf[4] = {};
    unsigned got = 0;
    // Reading "ok" on the client end shows that the child's descriptor is the server end of this
    // very connection.
    EXPECT_EQ(SiRecv(client.get(), buf, 2, 0, &got), SI_OK);
    EXPECT_EQ(std::string(buf, got), "ok");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The sender keeps its descriptor.
    EXPECT_GE(::fcntl(server.s.socketNo, F_GETFD), 0);
}

// The record as an independent sender writes it; the longer forms carry
// bytes after the first 15 that the receiver must drop, or fail on.
TEST(DescriptorPassing, RecordsFromAnIndependentSender) {
    // args holds the socket kind, then optionally the length the record claims, the number of
    // bytes sent after the first 15, the version and the value of bytes 0-3. For the long case 272
    // - 15 = 257 bytes follow, and 16909060 is 0x01020304. Failing cases have type 0, which is not
    // compared.
    struct Case {
        const char* args;
        int rc;
        int type;
    };
    const Case cases[] = {
        {"udp", SI_OK, SOCK_DGRAM},
        {"tcp 20", SI_OK, SOCK_STREAM},  // 5 more bytes read and dropped
        // Length 0x0110 with both bytes counting, a version of its own and bytes 0-3 not 0.
        {"tcp 272 257 7 16909060", SI_OK, SOCK_STREAM},
        {"tcp 20 3", SI_EINTERN, 0},  // only 3 of them arrive
        {"tcp 20 0", SI_EINTERN, 0},  // none arrive
    };
    TempDir dir;
    std::string trc = OpenTrace(dir, "dev.trc", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Sock mine, theirs;
        channelPair(mine, theirs);
        // Taken once the channel is open, so the comparison at the end of the pass sees only what
        // the sender run and the receive left behind.
        int before = openFds();
        std::string announced = runSender(theirs.s.socketNo, c.args);
        // The sender has finished: whatever it sent is there, so a failed
        // sender cannot hang the test.
        ASSERT_EQ(SiSetBlockMode(mine.get(), 0), SI_OK);
        SI_SOCK got{-1, 0, 0, 0};
        int rc = SiRecvSocket(mine.get(), &got);
        EXPECT_EQ(rc, c.rc);
        if (rc == SI_OK) {
            EXPECT_EQ(got.family, AF_INET);
            EXPECT_EQ(got.type, c.type);
            // The same socket: its family, type and bound port are what the sender printed.
            int family = 0, type = 0, sentPort = 0;
            EXPECT_EQ(std::sscanf(announced.c_str(), "%d %d %d", &family, &type, &sentPort), 3) << announced;
            EXPECT_EQ(family, AF_INET);
            EXPECT_EQ(type, c.type);
            unsigned short port = 0;
            EXPECT_EQ(SiGetSockName(&got, nullptr, 0, &port), SI_OK);
            EXPECT_EQ(SiNtoHs(port), unsigned(sentPort));  // ports travel in network order
            // Nothing of the record is left for the next read.
            unsigned n = 99;
            char b[8];
            EXPECT_EQ(SiRecv(mine.get(), b, sizeof b, 0, &n), SI_OK);
            EXPECT_EQ(n, 0u);
            ::close(got.socketNo);
        } else {
            EXPECT_EQ(mine.s.lastError, SI_LASTERR_LENGTH);
        }
        // Holds on both paths: after success the test has just closed the received descriptor, and
        // after a failure SiRecvSocket must have closed whatever came with the first 15 bytes.
        EXPECT_EQ(openFds(), before);
    }
    std::string body = Body(trc);
    EXPECT_NE(body.find("SiRecvSocket: longer socket info received (version 0)"), std::string::npos) << body;
    EXPECT_NE(body.find("SiRecvSocket: longer socket info received (version 7)"), std::string::npos) << body;
    // From "tcp 20 3": 3 bytes arrived where 20 - 15 = 5 were announced.
    EXPECT_NE(body.find("SiRecvSocket: invalid socket info received (3<>5)"), std::string::npos) << body;
    EXPECT_NE(body.find("SiRecvSocket: received sock "), std::string::npos) << body;
    EXPECT_NE(body.find("(AF_INET, SOCK_DGRAM)"), std::string::npos) << body;
    trace_test::ResetTrace();
}

// Messages that are not one record with one descriptor: every descriptor that
// arrived is closed again and the channel reports 2050.
TEST(DescriptorPassing, MalformedMessagesLeakNothing) {
    // Builds the message by hand so that it can be malformed in ways the test chooses. The control
    // buffer has room for four descriptors, which is the upper limit for nfds.
    auto sendRaw = [](int fd, const void* data, size_t len, const int* fds, int nfds) {
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        iovec iov{const_cast<void*>(data), len};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (nfds > 0) {
            msg.msg_control = control;
            // msg_controllen must be set before CMSG_FIRSTHDR, which returns null when the length
            // has no room for a header. CMSG_SPACE counts the trailing padding and CMSG_LEN does
            // not: one descriptor takes 24 and 20 bytes on 64-bit Linux, two take 24 and 24.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
            std::memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
        }
        ASSERT_EQ(::sendmsg(fd, &msg, 0), ssize_t(len));
    };
    // The record itself is well formed and gives its own size, 15, so each case fails only through
    // what is cut off, missing or added around it.
    unsigned char record[15] = {0, 0, 0, 0, 0, 15, 0, 0, 0, 0, AF_INET, 0, 0, 0, SOCK_STREAM};
    struct Case {
        const char* what;
        size_t len;
        int nfds;
    };
    const Case cases[] = {
        {"record without descriptor", 15, 0},
        {"short record with descriptor", 10, 1},
        {"two descriptors", 15, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sock mine, theirs, p1, p2;
        channelPair(mine, theirs);
        ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, p1.get()), SI_OK);
        ASSERT_EQ(SiSocketIPv4(SI_SOCK_DGRAM, p2.get()), SI_OK);
        int passed[2] = {p1.s.socketNo, p2.s.socketNo};
        int before = openFds();
        // The shutdown that follows puts an end of stream behind the message, so a receiver that
        // looks for the 5 missing bytes of the short record does not block. It leaves the
        // descriptor open and so does not disturb the count.
        sendRaw(theirs.s.socketNo, record, c.len, passed, c.nfds);
        ::shutdown(theirs.s.socketNo, SHUT_WR);
        SI_SOCK got{-1, 0, 0, 0};
        EXPECT_EQ(SiRecvSocket(mine.get(), &got), SI_EINTERN);
        EXPECT_EQ(mine.s.lastError, SI_LASTERR_LENGTH);
        // p1, p2 and both channel ends are still open here, so an equal count means that the
        // copies the kernel installed on receipt were closed.
        EXPECT_EQ(openFds(), before);
    }
}

TEST(DescriptorPassing, ChannelChecks) {
    Sock tcpClient, tcpServer, p;
    connectedTcpPair(tcpClient, tcpServer);
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, p.get()), SI_OK);
    unsigned sent = 0;
    // These bytes are bait: if SiRecvSocket read from the TCP socket before rejecting it, fewer
    // than 3 would be pending below.
    ASSERT_EQ(SiSend(tcpClient.get(), "abc", 3, 0, &sent), SI_OK);
    SI_SOCK got{-1, 0, 0, 0};
    // 42 must survive, as a channel of the wrong family is turned down without touching lastError.
    tcpServer.s.lastError = 42;
    EXPECT_EQ(SiRecvSocket(tcpServer.get(), &got), SI_EINVAL);
    EXPECT_EQ(tcpServer.s.lastError, 42);
    int pending = 0;
    EXPECT_EQ(SiGetPendDataLen(tcpServer.get(), &pending), SI_OK);
    EXPECT_EQ(pending, 3);  // nothing read

    Sock mine, theirs;
    channelPair(mine, theirs);
    // Without this the receive on the empty channel would wait for ever, since nothing is sent on
    // it.
    ASSERT_EQ(SiSetBlockMode(mine.get(), 0), SI_OK);
    EXPECT_EQ(SiRecvSocket(mine.get(), &got), SI_ETIMEOUT);
    EXPECT_EQ(mine.s.lastError, EAGAIN);
    ::close(theirs.s.socketNo);
    theirs.s.socketNo = -1;
    EXPECT_EQ(SiRecvSocket(mine.get(), &got), SI_EINTERN);  // peer closed: 0 bytes
    // Getting EPIPE back also requires that SIGPIPE does not end the process on this send.
    EXPECT_EQ(SiSendSocket(mine.get(), p.get(), nullptr), SI_ECONN_BROKEN);
    EXPECT_EQ(mine.s.lastError, EPIPE);

    // The family and type are those of a proper channel, so only the descriptor -1 can be the
    // reason for the error, unlike the TCP case above.
    SI_SOCK closed{-1, SI_AF_UNIX, SI_SOCK_STREAM, 0};
    EXPECT_EQ(SiSendSocket(&closed, p.get(), nullptr), SI_EINVAL_SOCK);
    EXPECT_EQ(SiRecvSocket(&closed, &got), SI_EINVAL_SOCK);
    EXPECT_EQ(closed.lastError, EBADF);
}

TEST(SocketTexts, ErrorTexts) {
    VUN_UTF16 buf[128];
    EXPECT_EQ(narrowText(SiGetErrorText(2048, buf, 128)), "protocol family not supported");
    EXPECT_EQ(narrowText(SiGetErrorText(2049, buf, 128)), "protocol level or option not supported");
    EXPECT_EQ(narrowText(SiGetErrorText(2050, buf, 128)),
              "unexpected value retured from system call, which cause invalid internal status");
    // The size counts UTF-16 units including the terminator: 10 leaves 9 characters, and 1 leaves
    // the terminator alone.
    EXPECT_EQ(narrowText(SiGetErrorText(2050, buf, 10)), "unexpecte");
    EXPECT_EQ(narrowText(SiGetErrorText(2050, buf, 1)), "");
    // Numbers that are not the layer's own, such as this errno value, get the system's text.
    EXPECT_EQ(narrowText(SiGetErrorText(ECONNREFUSED, buf, 128)), std::strerror(ECONNREFUSED));
}

TEST(SocketTexts, Names) {
    struct Case {
        int no;
        const char* call;
        const char* system;
    };
    // 65536 + 3 keeps only its low 16 bits and finds entry 3. 46 still has names while 47 has
    // none, which pins the end of the table.
    const Case cases[] = {
        {0, "(none)", "(none)"},
        {1, "SiInit", "sigaction, sigaction"},
        {16, "SiSendV", "writev"},
        {38, "SiSetBlockMode", "fcntl, fcntl"},
        {44, "SiPeekPendConn", "poll, getsockopt"},
        {46, "SiRecvSocket", "recvmsg, recv, close"},
        {65536 + 3, "SiSocket", "socket"},  // taken as a 16-bit number
        {47, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.no);
        const VUN_UTF16* call = SiGetFuncName(c.no);
        const VUN_UTF16* system = SiGetLibFuncName(c.no);
        // Checked on the pointers, because narrowText would turn null into an empty string.
        if (c.call == nullptr) {
            EXPECT_EQ(call, nullptr);
            EXPECT_EQ(system, nullptr);
        } else {
            EXPECT_EQ(narrowText(call), c.call);
            EXPECT_EQ(narrowText(system), c.system);
        }
    }
    SI_SOCK s{0, SI_AF_INET6, SI_SOCK_RAW, 0};
    EXPECT_EQ(narrowText(SiGetFamilyName(&s)), "AF_INET6");
    EXPECT_EQ(narrowText(SiGetTypeName(&s)), "SOCK_RAW");
    // Numbers without a name give null and not a substitute text, so callers have to test the
    // result before printing it.
    s = {0, 7, 9, 0};
    EXPECT_EQ(SiGetFamilyName(&s), nullptr);
    EXPECT_EQ(SiGetTypeName(&s), nullptr);
    EXPECT_EQ(SiGetSiErrorName(9), nullptr);
    EXPECT_EQ(SiGetSiErrorText(18), nullptr);
}

TEST(SocketTexts, LastErrorLineAndPlatformSummary) {
    TempDir dir;
    std::string trc = OpenTrace(dir, "dev.trc", 1);
    // The descriptor 12 need not be open; it only has to appear in the trace line.
    // SI_LASTERR_FAMILY is the 2048 expected there, with the text that SiGetErrorText gives for
    // it.
    SI_SOCK s{12, SI_AF_INET, SI_SOCK_STREAM, SI_LASTERR_FAMILY};
    EXPECT_EQ(SiTraceLastError(&s), 0);
    EXPECT_NE(Body(trc).find("Error: sock 12; error 2048 (protocol family not supported)"), std::string::npos)
        << Body(trc);
    EXPECT_NE(Body(trc).find("sixx"), std::string::npos) << Body(trc);
    trace_test::ResetTrace();

    std::string out = dir.File("platform.txt");
    FILE* f = std::fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(SiPrintPlatformInfo(f), 0);
    // Must come before the file is read back, as the output may still sit in the stream's buffer.
    std::fclose(f);
    std::string text = trace_test::ReadFile(out);
    // The whole text is compared, so this passes only on 64-bit x86 Linux with the GNU libc. The
    // sizes agree with each other: 32768 bits are 4096 bytes, and a 4-byte mask holds 32 bits.
    EXPECT_EQ(text,
              "Component name    : SI (socket interface)\n"
              "Version           : 2\n"
              "Last modification : Sep 20 2004\n"
              "\n"
              "Platform          : Linux x86_64 (GNU libc)\n"
              "                    64 bit\n"
              "                    little endian\n"
              "\n"
              "IPv6              : supported\n"
              "\n"
              "FD_SETSIZE        : 32768\n"
              "NFDBITS           : 32\n"
              "sizeof(fd_mask)   : 4\n"
              "sizeof(fd_set)    : 4096\n"
              "\n");
}

}  // namespace
