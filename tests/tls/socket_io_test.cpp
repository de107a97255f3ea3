// The layer's socket I/O on real loopback TCP connections: partial writes
// and reads, time limits, closes and resets, signals during waits, and the
// socket's blocking mode around status checks.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "ni/si.h"
#include "process/dptrc.h"
#include "support/syscall_filter.h"
#include "tls/tls_internal.h"
#include "tls/tls_socket_io.h"
#include "tls_test_support.h"

using tlstest::LayerTrace;

namespace {

// Counts the entries of /proc/self/fd, which include "." and ".." and the descriptor opendir
// itself holds, or gives 0 if the directory cannot be opened. The number is therefore only good
// for comparing two calls, where these extras cancel out.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// A connected loopback TCP pair: ours (held by a session handle, non-blocking)
// and the peer's (blocking).
class TlsSocketIo : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the first socket exists: TearDown closes both ends and must then find the
        // same number again, so a descriptor left open by a test or by the layer fails that test.
        fds_before_ = OpenDescriptors();
        Connect();
    }
    void Connect() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which makes bind choose a free one, so tests
        // running side by side do not fight over a fixed port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        // Overwrites the address with the port the kernel chose; the connect below would otherwise
        // aim at port 0.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        ours_ = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes this connect out of the listener's backlog before accept is called,
        // which is why a single thread can set up both ends.
        ASSERT_EQ(connect(ours_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        peer_ = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        // Only the accepted connection is needed from here on. An open listener would also show up
        // as one descriptor too many in TearDown.
        close(listener);
        Adopt(AF_INET);
    }
    // A local pair instead: its sends take room only the peer's reads give
    // back, where TCP may free room after a refused send as the peer's
    // acknowledgements and window updates come in.
    void ConnectLocalPair() {
        // SetUp has already made a TCP pair and a handle. They must go first, because the
        // assignments below and Adopt overwrite the members that hold them.
        Disconnect();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours_ = fds[0];
        peer_ = fds[1];
        Adopt(AF_UNIX);
    }
    // Puts ours_ into a new session handle, so ours_ must be set before the call. The handle is
    // stored in hdl_ without freeing an earlier one: call Disconnect before adopting a second
    // socket.
    void Adopt(int family) {
        hdl_ = VunISSLNewHdl();
        hdl_->si_sock = SI_SOCK{ours_, family, SOCK_STREAM, 0};
        // The reference points into the handle's own record. Tests swap the record to try another
        // descriptor, or clear the reference to get a handle without a socket.
        hdl_->si_sock_ref = &hdl_->si_sock;
        hdl_->block_mode = SSSL_BLOCKMODE_NEW;
        // With a blocking descriptor a send or receive could sleep in the kernel, past the time
        // limit that the tests expect the layer to keep.
        ASSERT_EQ(VunISSLSiSetBlockmode(hdl_->si_sock_ref, 0), 0);
    }
    void TearDown() override {
        Disconnect();
        EXPECT_EQ(OpenDescriptors(), fds_before_);
    }
    // Frees the handle and closes whichever ends are still open. A test that closes an end itself
    // must set its member to -1, or the same number would be closed twice, by then perhaps
    // belonging to another descriptor.
    void Disconnect() {
        VunISSLFreeHdl(hdl_);
        hdl_ = nullptr;
        if (ours_ >= 0) close(ours_);
        if (peer_ >= 0) close(peer_);
        // Lets Connect or ConnectLocalPair start afresh, and makes a further Disconnect close
        // nothing.
        ours_ = peer_ = -1;
    }

    // Asks the kernel for the descriptor's flag instead of looking at the handle's block_mode, so
    // a test sees the mode that is really in force.
    bool OursBlocking() const { return (fcntl(ours_, F_GETFL) & O_NONBLOCK) == 0; }
    void ResetByPeer() {
        // Lingering switched on with a time of 0 makes close drop the connection with a reset
        // instead of the orderly end of stream.
        linger l{1, 0};
        setsockopt(peer_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(peer_);
        peer_ = -1;
        // Without this wait the call under test could run before the reset has arrived and find a
        // healthy connection.
        AwaitPeerEnd();
    }
    // Waits until our end has seen the peer's close or reset.
    void AwaitPeerEnd() const {
        // POLLRDHUP reports an orderly close. A reset shows as an error or hang-up, which poll
        // returns without being asked for them.
        pollfd p{ours_, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
    }

    int fds_before_ = 0;
    int ours_ = -1, peer_ = -1;
    SSSL_HDL_DESC* hdl_ = nullptr;
};

// Counts occurrences by searching on from one character after each hit, so overlapping ones count
// too: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(TlsSocketIo, WriteWaitsForASlowReaderUntilAllIsSent) {
    // Small buffers on both sides hold far less than the 100000 bytes to send, so the write cannot
    // finish in one go and has to wait for the reader.
    int small = 4096;
    setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::vector<unsigned char> data(100000, 0x5a);
    std::string got;
    // Takes at most 1000 bytes after each pause of 1 ms, so the whole transfer needs at least 100
    // rounds. That leaves the writer facing a full buffer again and again.
    std::thread reader([&] {
        char buf[1000];
        while (got.size() < data.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    LayerTrace trace(2);
    // The limit covers the whole write, not each wait. It goes in as 20000 ms and comes back as
    // the time left over, which the last check wants above 0.
    int timeout = 20000, written = 0;
    EXPECT_EQ(VunISSLNetWrite(hdl_, data.data(), static_cast<int>(data.size()), &timeout, &written), 0);
    // The reader must have ended before got is looked at: the string has no lock, and the last
    // bytes may still be on their way when the write returns.
    reader.join();
    EXPECT_EQ(written, static_cast<int>(data.size()));
    EXPECT_EQ(got, std::string(data.begin(), data.end()));
    const std::string text = trace.Text();
    // The trace has to show the loop at work: several sends, at least one refused because the
    // buffer was full, and a poll in between.
    EXPECT_GE(Count(text, "SSL:SiSend(sock="), 3) << text;
    EXPECT_NE(text.find("==13 (SI_ETIMEOUT)"), std::string::npos) << text;
    EXPECT_NE(text.find("SSL:SiPoll(sock="), std::string::npos) << text;
    EXPECT_GT(timeout, 0);
}

TEST_F(TlsSocketIo, WriteWithoutWaitReportsWhatTheKernelTook) {
    // 8 MiB (8 << 20 = 8388608 bytes) is meant to exceed what both socket buffers take while the
    // peer reads nothing, so the write must stop part of the way.
    const std::vector<unsigned char> data(8 << 20, 1);
    int timeout = 0, written = -1;
    EXPECT_EQ(VunISSLNetWrite(hdl_, data.data(), static_cast<int>(data.size()), &timeout, &written),
              SSSLRC_EWOULDBLOCK);
    // Would-block does not mean that nothing was sent. The count says how much has gone, and the
    // caller has to go on from data + written, as the second write below does.
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(data.size()));
    // The rest goes once the peer reads.
    size_t drained = 0;
    std::thread reader([&] {
        char buf[65536];
        while (drained < data.size()) {
            const ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
        }
    });
    int rest = 0;
    // A limit of -1 waits as long as it takes; the reader thread makes sure that this ends.
    timeout = -1;
    EXPECT_EQ(VunISSLNetWrite(hdl_, data.data() + written, static_cast<int>(data.size()) - written, &timeout,
                              &rest),
              0);
    reader.join();
    EXPECT_EQ(written + rest, static_cast<int>(data.size()));
    EXPECT_EQ(drained, data.size());

    EXPECT_EQ(VunISSLNetWrite(hdl_, data.data(), 0, &timeout, &written), 0);
    EXPECT_EQ(written, 0);
    // The length is looked at before the socket: without a socket a write of 0 bytes still
    // succeeds, while one of 5 bytes asks for the socket.
    hdl_->si_sock_ref = nullptr;
    EXPECT_EQ(VunISSLNetWrite(hdl_, data.data(), 0, &timeout, &written), 0);  // nothing to write
    EXPECT_EQ(VunISSLNetWrite(hdl_, data.data(), 5, &timeout, &written), SSSLERR_NEED_SI_SOCK);
    char buf[8];
    // A read without a socket has a different code from a write without one, so callers cannot
    // treat the two alike.
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, sizeof buf, 1, &timeout, &written), SSSLERR_INTERNAL_BUG);
}

TEST_F(TlsSocketIo, ReadReturnsOnceTheMinimumArrived) {
    // Sends 7 bytes, then 3 more after 50 ms. A minimum of 5 is met by the first part, so the read
    // need not wait for the second.
    std::thread sender([&] {
        send(peer_, "1234567", 7, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(peer_, "890", 3, 0);
    });
    char buf[4096];
    int timeout = 5000, received = 0;
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, sizeof buf, 5, &timeout, &received), 0);
    EXPECT_GE(received, 5);
    EXPECT_EQ(std::string(buf, 5), "12345");
    // After the join the last 3 bytes have been sent, so the reads below depend on no further
    // timing.
    sender.join();
    // Capacity bounds the read even below the minimum.
    int more = 0;
    timeout = 5000;
    // Asks for at least 100 bytes with room for 2. After a first read of 7 bytes this takes "89"
    // and leaves "0" in the socket.
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, 2, 100, &timeout, &more), 0);
    EXPECT_EQ(more, 2);
    // A minimum of 0 reads nothing.
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, sizeof buf, 0, &timeout, &more), 0);
    EXPECT_EQ(more, 0);
    // No room at all together with a minimum above 0 cannot be satisfied and is refused as a
    // caller's mistake instead of being waited for.
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, 0, 1, &timeout, &more), SSSLERR_INTERNAL_BUG);
    // Nothing more within the limit: -71.
    char rest[16];
    int n = 0;
    timeout = 5000;
    // Fetches what is left so that the next read meets an empty socket: with 7 bytes received at
    // first, 10 - 7 - 2 = 1 byte.
    VunISSLNetRead(hdl_, rest, sizeof rest, 10 - received - 2, &timeout, &n);
    timeout = 30;
    EXPECT_EQ(VunISSLNetRead(hdl_, rest, sizeof rest, 1, &timeout, &n), SSSLRC_EWOULDBLOCK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(timeout, 0);
}

TEST_F(TlsSocketIo, CloseAfterSomeBytesIsAClose) {
    send(peer_, "abc", 3, 0);
    // Ends the stream after 3 bytes, so a minimum of 5 can no longer be reached however long the
    // read waits.
    shutdown(peer_, SHUT_WR);
    char buf[64];
    int timeout = 5000, received = 0;
    LayerTrace trace(2);
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, sizeof buf, 5, &timeout, &received), SSSLRC_CONN_CLOSED);
    // The bytes that came before the close are still counted, so a caller can use them although
    // the result is an error.
    EXPECT_EQ(received, 3);
    // The end of the stream was met by a second receive: the first took 3 of the 64 bytes of room,
    // which leaves 61.
    EXPECT_NE(trace.Text().find("(in=0, max=61) EOF!"), std::string::npos) << trace.Text();
}

namespace poll_entered {
// Atomic because the waiting thread sets it while the sender thread watches it.
std::atomic<bool> entered{false};
// Raises the flag and then does the real poll, so the wait behaves as usual and another thread can
// tell that it has begun.
int Poll(SI_POLL_FD* fds, unsigned count, int timeout_ms, unsigned* ready, int* err) {
    entered = true;
    return SiPoll(fds, count, timeout_ms, ready, err);
}
}  // namespace poll_entered

TEST_F(TlsSocketIo, PeekLowersTheLimitByTheTimeWaited) {
    // The byte comes 50 ms after the peek's wait began, however late this
    // thread got there on a busy machine.
    poll_entered::entered = false;
    // Installed before the sender starts and taken out again with a null pointer, after which the
    // waits below use the real poll.
    VunISSLSetPollForTest(poll_entered::Poll);
    std::thread sender([&] {
        while (!poll_entered::entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send(peer_, "x", 1, 0);
    });
    unsigned short revents = 0;
    int timeout = 2000;
    // Measured around the whole call, so this time is no shorter than the wait inside it. That
    // makes it a bound for how far the limit may be lowered.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_OK);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
            .count();
    sender.join();
    VunISSLSetPollForTest(nullptr);
    EXPECT_TRUE(revents & SI_POLLIN);
    // Lowered by the time it waited, at least the sender's 50 ms, and by no
    // more (a busy machine may make that wait far longer).
    EXPECT_LE(timeout, 1950);
    // Allows 10 ms for rounding. If the call took 52 ms, the time left must lie between 1938 and
    // 1950.
    EXPECT_GE(timeout, 2000 - int(waited) - 10) << waited;

    char c;
    // The peek has left the byte in the socket. It must be read here, or the next wait would end
    // at once instead of running out.
    recv(ours_, &c, 1, 0);
    timeout = 60;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_ETIMEOUT);
    // Asks for 55 ms of the 60, to leave room for rounding in either clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    EXPECT_EQ(timeout, 0);
    EXPECT_EQ(revents, 0);
    // A wait without limit counts the time it slept at level 2.
    {
        LayerTrace trace(2);
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            send(peer_, "z", 1, 0);
        });
        timeout = -1;
        EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_OK);
        late.join();
        const std::string text = trace.Text();
        const size_t at = text.find("evt=R, slept  =");
        ASSERT_NE(at, std::string::npos) << text;
        // The text searched for is 15 characters long, so the number starts right after it; atoi
        // skips the blanks that pad it. Of the sender's 40 ms, 5 are allowed for rounding.
        EXPECT_GE(std::atoi(text.c_str() + at + 15), 35) << text;
        // No limit stays no limit: -1 comes back unchanged, so a caller can pass the same variable
        // again.
        EXPECT_EQ(timeout, -1);
        recv(ours_, &c, 1, 0);
        // With the byte read nothing is pending, and yet the peek below gives SI_OK. After a limit
        // of 0 that result is no sign that data has arrived.
        timeout = 0;
    }
    // A limit of 0 waits for nothing; no socket is refused.
    EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_OK);
    EXPECT_EQ(VunISSLSiPeek(nullptr, SI_POLLIN, &revents, &timeout), SI_EINVAL);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process, and
// an ignored signal would not interrupt the poll.
void OnSignal(int) {}

TEST_F(TlsSocketIo, ASignalDuringTheWaitDoesNotEndItEarly) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = OnSignal;  // no SA_RESTART: poll returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // Taken here, in the thread that is going to wait. Inside the lambda it would name the poking
    // thread, and the wait would go undisturbed.
    const pthread_t self = pthread_self();
    // The three signals come after about 30, 60 and 90 ms, all well inside the 200 ms limit.
    std::thread poker([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(self, SIGUSR1);
        }
    });
    unsigned short revents = 0;
    int timeout = 200;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_ETIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    poker.join();
    // Restored only after the join, since a signal still to come would otherwise meet the old
    // action, which by default ends the process.
    sigaction(SIGUSR1, &old, nullptr);
    // A wait given up at the first signal would last about 30 ms. The lower bound leaves 10 ms for
    // rounding, and the upper one is wide for the sake of busy machines.
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_EQ(timeout, 0);
}

// With a limit of -1 or 0 the check only asks for the socket's status, so here -1 does not mean
// waiting without end as it does for a read or write. A positive limit makes it wait for input.
TEST_F(TlsSocketIo, CheckNeverWaitsWithoutAPositiveLimit) {
    for (int limit : {-1, 0}) {
        LayerTrace trace(2);
        int timeout = limit;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VunISSLNetCheck(hdl_, &timeout), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
        EXPECT_EQ(trace.Text().find("SiPoll"), std::string::npos) << trace.Text();
    }
    int timeout = 40;
    // The connection is healthy but silent, so after 40 ms the answer is would-block, not 0.
    EXPECT_EQ(VunISSLNetCheck(hdl_, &timeout), SSSLRC_EWOULDBLOCK);
    send(peer_, "y", 1, 0);
    timeout = 1000;
    EXPECT_EQ(VunISSLNetCheck(hdl_, &timeout), 0);
    EXPECT_GT(timeout, 0);
}

TEST_F(TlsSocketIo, StatusChecksKeepTheSessionsBlockingMode) {
    hdl_->block_mode = SSSL_BLOCKMODE_NEW;
    int timeout = -1;
    EXPECT_EQ(VunISSLNetCheck(hdl_, &timeout), 0);
    EXPECT_FALSE(OursBlocking());

    // The descriptor and the handle's block_mode are set separately: this call sees only the
    // socket record. Both must change for the session to count as a blocking one.
    ASSERT_EQ(VunISSLSiSetBlockmode(hdl_->si_sock_ref, 1), 0);
    hdl_->block_mode = SSSL_BLOCKMODE_OLD;
    EXPECT_EQ(VunISSLNetCheck(hdl_, &timeout), 0);  // would hang if the peek blocked
    EXPECT_TRUE(OursBlocking());

    // Any value but 1 means non-blocking.
    EXPECT_EQ(VunISSLSiSetBlockmode(hdl_->si_sock_ref, 2), 0);
    EXPECT_FALSE(OursBlocking());
    EXPECT_EQ(VunISSLSiSetBlockmode(nullptr, 1), SSSLERR_NEED_SI_SOCK);
    EXPECT_EQ(VunISSLSiSockGetStatus(nullptr, 0), SSSLERR_NEED_SI_SOCK);
    // A record that is there but holds no valid descriptor has a code of its own, apart from the
    // one for a missing record.
    SI_SOCK closed{-1, AF_INET, SOCK_STREAM, 0};
    EXPECT_EQ(VunISSLSiSetBlockmode(&closed, 0), SSSLERR_BAD_SI_SOCK);
    EXPECT_EQ(VunISSLSiSockGetStatus(&closed, 0), SSSLERR_BAD_SI_SOCK);
}

// Each call's lines: at level 2, none at level 1 but the error lines.
TEST_F(TlsSocketIo, TraceLinesOfEachCall) {
    const std::string fd = std::to_string(ours_);
    char four[16];
    // The send and receive lines pad the descriptor to four places, so 9 appears as "   9", while
    // the other lines print it bare. Hence the two forms.
    std::snprintf(four, sizeof four, "%4d", ours_);
    for (int level : {1, 2}) {
        LayerTrace trace(level);
        unsigned short revents = 0;
        int timeout = 0, n = 0;
        char buf[64];
        EXPECT_EQ(VunISSLSiSetBlockmode(hdl_->si_sock_ref, 0), 0);
        EXPECT_EQ(VunISSLSiSockGetStatus(hdl_->si_sock_ref, 0), 0);
        // A socket with room to send is ready whatever the limit. The three differ only in the
        // trace: 0 and -2 are marked as odd, -1 is accepted as waiting without limit.
        for (int limit : {0, -2, -1}) {
            timeout = limit;
            EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLOUT, &revents, &timeout), SI_OK);
        }
        timeout = 10;
        // The peer has sent nothing yet, so this wait runs out and produces the timeout line
        // expected below. Sending "xyz" any earlier would break it.
        EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_ETIMEOUT);
        // The limit is 0 by now, used up by the peek above. The write still succeeds because the
        // socket takes 3 bytes without a wait.
        EXPECT_EQ(VunISSLNetWrite(hdl_, "abc", 3, &timeout, &n), 0);
        ASSERT_EQ(recv(peer_, buf, sizeof buf, 0), 3);
        ASSERT_EQ(send(peer_, "xyz", 3, 0), 3);
        timeout = 5000;
        EXPECT_EQ(VunISSLNetRead(hdl_, buf, sizeof buf, 3, &timeout, &n), 0);
        SI_SOCK closed{-1, AF_INET, SOCK_STREAM, 0};
        EXPECT_EQ(VunISSLSiSetBlockmode(&closed, 0), SSSLERR_BAD_SI_SOCK);  // also where no line is written
        EXPECT_EQ(VunISSLSiSockGetStatus(&closed, 1), SSSLERR_BAD_SI_SOCK);
        EXPECT_EQ(VunISSLSiSockGetStatus(&closed, 0), SSSLERR_BAD_SI_SOCK);
        EXPECT_EQ(VunISSLSiPeek(nullptr, SI_POLLIN, &revents, &timeout), SI_EINVAL);

        const std::string text = trace.Text();
        EXPECT_NE(text.find("*** ERROR => SSL:SiPoll() called with si_sock==NULL"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("EAGAIN looped"), std::string::npos) << text;
        // These lines are given only in part, up to where the result code begins; those in the
        // next list must match to the end of the line.
        const char* lines[] = {
            "  SSL:SiSetBlockMode(sock=-1, block=FALSE)==",
            "  SSL:SiSockStatus(): SiSetBlockMode failed\n",
            "SiRecv(SI_MSG_PEEK) failed unexpectedly with SI_E",
            "  SSL:SiSockStatus(sock=-1)==",
        };
        const std::string exact[] = {
            "  SSL:SiSetBlockMode(sock=" + fd + ", block=FALSE)==0 (SI_OK)\n",
            "  SSL:SiSockStatus(sock=" + fd + ") OK\n",
            "  --> SSL:SiPoll(sock=" + fd + ", evt=W, timeout=   0 ms) Huh!?\n",
            "  --> SSL:SiPoll(sock=" + fd + ", evt=W, timeout=  -2 ms) Huh!?\n",
            "  --> SSL:SiPoll(sock=" + fd + ", evt=W, timeout=  -1 ms)\n",
            "  --> SSL:SiPoll(sock=" + fd + ", evt=R, timeout=  10 ms)\n",
            "  <-- SSL:SiPoll(sock=" + fd + ", evt=R, slept  =  10 ms) Timeout!\n",
            "  SSL:SiSend(sock=" + std::string(four) + ")== 0 (SI_OK)       (out=3 of 3)\n",
            "  SSL:SiRecv(sock=" + std::string(four) + ")== 0 (SI_OK)       (in=3, max=64)\n",
        };
        for (const char* line : lines)
            EXPECT_EQ(text.find(line) != std::string::npos, level == 2) << line << text;
        for (const std::string& line : exact) {
            // Comparing with level == 2 checks both sides at once: the line has to be there at
            // level 2 and must be missing at level 1.
            EXPECT_EQ(text.find(line) != std::string::npos, level == 2) << line << text;
        }
        // A wait without limit counts its time at level 2 too.
        const std::string ready = "  <-- SSL:SiPoll(sock=" + fd + ", evt=W, slept  =";
        const size_t at = text.find(ready);
        ASSERT_EQ(at != std::string::npos, level == 2) << text;
        if (at != std::string::npos) {
            EXPECT_LT(std::atoi(text.c_str() + at + ready.size()), 1000) << text;
            // " ms) Ready" is 10 characters long and has to stand directly before the line's end.
            EXPECT_EQ(text.compare(text.find('\n', at) - 10, 10, " ms) Ready"), 0) << text;
        }
    }
}

TEST_F(TlsSocketIo, AnOrderlyCloseShowsOnlyInTheNextRead) {
    close(peer_);
    peer_ = -1;
    AwaitPeerEnd();
    // The peer's end of stream is already here, as the wait above ensured, but the status check
    // still reports a usable socket. Callers learn of an orderly close only by reading.
    EXPECT_EQ(VunISSLSiSockGetStatus(hdl_->si_sock_ref, 0), 0);
    char buf[8];
    int timeout = 1000, received = 0;
    EXPECT_EQ(VunISSLNetRead(hdl_, buf, sizeof buf, 1, &timeout, &received), SSSLRC_CONN_CLOSED);
}

// The reset is reported once: each call meets it on a connection of its own.
TEST_F(TlsSocketIo, AResetIsACloseForEveryCall) {
    for (int call = 0; call < 4; ++call) {
        if (call > 0) {
            // The first round uses the connection from SetUp; later ones need a new one because
            // the round before has used up its reset.
            Disconnect();
            Connect();
        }
        ResetByPeer();
        int timeout = 1000, n = 0;
        char buf[8];
        int rc;
        LayerTrace trace(2);
        switch (call) {
            case 0:
                rc = VunISSLSiSockGetStatus(hdl_->si_sock_ref, 0);
                break;
            case 1:
                rc = VunISSLNetCheck(hdl_, &timeout);
                break;
            case 2:
                rc = VunISSLNetRead(hdl_, buf, sizeof buf, 1, &timeout, &n);
                break;
            default:
                rc = VunISSLNetWrite(hdl_, "abc", 3, &timeout, &n);
                break;
        }
        EXPECT_EQ(rc, SSSLRC_CONN_CLOSED) << call;
        // Names of 11 characters and more take no padding.
        const std::string fd = std::to_string(ours_);
        if (call == 0) {
            EXPECT_NE(trace.Text().find("  SSL:SiSockStatus(sock=" + fd + ")==12 (SI_ECONN_BROKEN)\n"),
                      std::string::npos)
                << trace.Text();
        }
        if (call == 3) {
            EXPECT_NE(trace.Text().find(")==12 (SI_ECONN_BROKEN) (out=0 of 3)\n"), std::string::npos)
                << trace.Text();
        }
    }
}

// A descriptor that cannot do what is asked: the call's own code and the
// line naming the socket code.
TEST_F(TlsSocketIo, FailuresOfTheSocketItself) {
    enum Call { kWrite, kRead, kCheck };
    struct Row {
        const char* name;
        Call call;
        bool pipe;  // else a TCP socket never connected
        int rc;
        const char* line;  // after "  SSL:SiSend(sock=%4d)" or its SiRecv form
    };
    // The unconnected socket tells the two directions apart: a receive fails as not connected,
    // whereas a send fails as a broken pipe and so counts as a closed connection. A pipe is no
    // socket at all, which gives one code for both.
    const Row rows[] = {
        {"write to a pipe", kWrite, true, SSSLERR_SISEND, "== 2 (SI_EINVAL_SOCK) (out=0 of 3)\n"},
        {"read from a pipe", kRead, true, SSSLERR_SIRECV, "== 2 (SI_EINVAL_SOCK) (in=0, max=8)\n"},
        {"read unconnected", kRead, false, SSSLERR_SIRECV, "== 1 (SI_EINVAL)   (in=0, max=8)\n"},
        {"write unconnected", kWrite, false, SSSLRC_CONN_CLOSED, "==12 (SI_ECONN_BROKEN) (out=0 of 3)\n"},
        {"check a pipe", kCheck, true, SSSLERR_BAD_SI_SOCK,
         "SiRecv(SI_MSG_PEEK) failed unexpectedly with SI_EINVAL_SOCK\n"},
    };
    for (const Row& r : rows) {
        // Both start at -1 so that the clean-up loop skips the second entry when only a single
        // socket was opened.
        int fds[2] = {-1, -1};
        if (r.pipe) {
            ASSERT_EQ(pipe(fds), 0);
        } else {
            fds[0] = socket(AF_INET, SOCK_STREAM, 0);
        }
        // Lends the handle another descriptor. The reference points at this record, so the calls
        // below reach the new one, while ours_ stays open for TearDown.
        hdl_->si_sock = SI_SOCK{fds[0], AF_INET, SOCK_STREAM, 0};
        char buf[8];
        int timeout = 100, n = -1, rc;
        LayerTrace trace(2);
        switch (r.call) {
            case kWrite:
                rc = VunISSLNetWrite(hdl_, "abc", 3, &timeout, &n);
                break;
            case kRead:
                rc = VunISSLNetRead(hdl_, buf, sizeof buf, 1, &timeout, &n);
                break;
            default:
                rc = VunISSLNetCheck(hdl_, &timeout);
                // The check has no byte count. Setting 0 lets the shared expectation below hold
                // for its row too.
                n = 0;
                break;
        }
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(n, 0) << r.name;
        char head[48];
        std::snprintf(head, sizeof head, "  SSL:%s(sock=%4d)", r.call == kWrite ? "SiSend" : "SiRecv",
                      fds[0]);
        // The check's line does not begin with the send or receive heading, so it is looked for as
        // it stands.
        const std::string want = r.call == kCheck ? std::string(r.line) : head + std::string(r.line);
        const std::string text = trace.Text();
        EXPECT_NE(text.find(want), std::string::npos) << r.name << "\n" << want << text;
        // Such a failure must end the call at once: waiting on a descriptor of the wrong kind
        // would only use up the limit.
        EXPECT_EQ(text.find("SiPoll"), std::string::npos) << r.name << text;
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    // The record still names the descriptor of the last row, which is closed by now, so the handle
    // gets its own socket back.
    hdl_->si_sock = SI_SOCK{ours_, AF_INET, SOCK_STREAM, 0};
}

// Refuses every change of a descriptor's status flags with EPERM, as no
// socket of ours would: the kernel's own syscall filter, in a child process.
bool RefuseStatusFlagChanges() { return vuntest::RefuseSyscall(__NR_fcntl, 1, F_SETFL, EPERM); }

// A block-mode change the system refuses with a code it has no row for: -33
// after the error line, its text also at level 2 as for every other result,
// and a status check of a blocking socket stops before its peek.
TEST_F(TlsSocketIo, ABlockModeChangeRefusedUnexpectedly) {
    const std::string fd = std::to_string(ours_);
    const std::string text = "SSL:SiSetBlockMode(sock=" + fd + ", block=TRUE)==6 (SI_ESYSCALL)";
    for (int level : {1, 2}) {
        SI_SOCK* sock = hdl_->si_sock_ref;
        const auto r = tlstest::RunInChild({}, level, [sock](std::string* summary) {
            // A system call filter cannot be taken off again once installed, so it has to be
            // confined to the child, or it would hit the tests that follow.
            if (!RefuseStatusFlagChanges()) {
                *summary = "no filter";
                return 1;
            }
            *summary = std::to_string(VunISSLSiSockGetStatus(sock, 1));
            // Runs after the status check whose result is in the summary, so the trace holds the
            // refusals of both calls together.
            return VunISSLSiSetBlockmode(sock, 1);
        });
        if (r.summary == "no filter") GTEST_SKIP() << "this system installs no syscall filter";
        EXPECT_EQ(r.rc, SSSLERR_BAD_SI_SOCK) << level << r.trace;
        EXPECT_EQ(r.summary, std::to_string(SSSLERR_BAD_SI_SOCK)) << level << r.trace;
        // The check's switch to non-blocking, its switch back, the change asked for.
        EXPECT_EQ(Count(r.trace, "*** ERROR => (Unexpected rval) SSL:SiSetBlockMode(sock=" + fd), 3)
            << level << r.trace;
        // Two of the three refusals are changes to blocking: the check's switch back and this
        // test's own call. The check's first switch is traced with block=FALSE.
        EXPECT_EQ(Count(r.trace, "*** ERROR => (Unexpected rval) " + text), 2) << level << r.trace;
        EXPECT_EQ(Count(r.trace, "  " + text + "\n"), level == 2 ? 2 : 0) << level << r.trace;
        EXPECT_EQ(Count(r.trace, "  SSL:SiSockStatus(): SiSetBlockMode failed\n"), level == 2 ? 1 : 0)
            << level << r.trace;
        EXPECT_EQ(r.trace.find("SSL:SiSockStatus(sock="), std::string::npos) << level << r.trace;
    }
}

// The peer resets the connection when the wait begins, whenever that is: a
// reset on a timer could come before the first status check on a loaded
// machine.
namespace reset_in_wait {
// A plain int is enough, because the test and the poll run in the same thread. It returns to -1
// once used, so only the first poll resets the connection.
int peer = -1;
int Poll(SI_POLL_FD* fds, unsigned count, int timeout_ms, unsigned* ready, int* err) {
    if (peer >= 0) {
        linger l{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(peer);
        peer = -1;
    }
    return SiPoll(fds, count, timeout_ms, ready, err);
}
}  // namespace reset_in_wait

// A reset while the check waits: the second status check gives the result.
TEST_F(TlsSocketIo, CheckSeesAResetDuringItsWait) {
    // Hands the peer's end over to the hook, which closes it. The fixture's member is cleared so
    // that Disconnect does not close the same number again.
    reset_in_wait::peer = peer_;
    peer_ = -1;
    VunISSLSetPollForTest(reset_in_wait::Poll);
    LayerTrace trace(2);
    int timeout = 5000;
    EXPECT_EQ(VunISSLNetCheck(hdl_, &timeout), SSSLRC_CONN_CLOSED);
    VunISSLSetPollForTest(nullptr);
    // Proves that the hook really ran, and so that the check got as far as its wait.
    EXPECT_EQ(reset_in_wait::peer, -1);
    EXPECT_GT(timeout, 0);
    const std::string fd = std::to_string(ours_);
    const std::string text = trace.Text();
    const size_t ok = text.find("  SSL:SiSockStatus(sock=" + fd + ") OK\n");
    const size_t ready = text.find(" ms) Ready\n");
    const size_t broken = text.find("  SSL:SiSockStatus(sock=" + fd + ")==12 (SI_ECONN_BROKEN)\n");
    EXPECT_LT(ok, ready) << text;
    EXPECT_LT(ready, broken) << text;
    // A missing line gives npos, the largest value. The comparisons above fail if one of the first
    // two lines is missing, but would accept a missing third one, so that is checked here.
    EXPECT_NE(broken, std::string::npos) << text;
}

// A poll the system refuses (more entries than descriptors allowed): the
// wait's failure is the check's -38, and the limit counts as used up.
TEST_F(TlsSocketIo, APollThatFailsIsAPeekFailure) {
    SSSL_HDL_DESC* hdl = hdl_;
    const auto r = tlstest::RunInChild({}, 2, [hdl](std::string* summary) {
        rlimit old{};
        getrlimit(RLIMIT_NOFILE, &old);
        rlimit none = old;
        // poll refuses more entries than the soft limit allows, so with a limit of 0 a single
        // entry is too many. The hard limit stays as it is, which lets the soft one be raised
        // again.
        none.rlim_cur = 0;
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) return 1;
        int timeout = 5000;
        const int rc = VunISSLNetCheck(hdl, &timeout);
        // Put back before the child reports its result: under a limit of 0 no new descriptor could
        // be opened.
        setrlimit(RLIMIT_NOFILE, &old);
        *summary = std::to_string(timeout);
        return rc;
    });
    EXPECT_EQ(r.rc, SSSLERR_SIPEEK) << r.trace;
    EXPECT_EQ(r.summary, "0");
    const std::string fd = std::to_string(ours_);
    // The poll failed at once, yet the line gives the whole 5000 ms as slept, because the failure
    // counts the limit as used up. The 0 in the summary is the same rule seen from the caller.
    EXPECT_NE(r.trace.find("  <-- SSL:SiPoll(sock=" + fd + ", evt=R, slept  =5000 ms) Timeout!\n"),
              std::string::npos)
        << r.trace;
    EXPECT_EQ(r.trace.find("caused EFAULT"), std::string::npos) << r.trace;
}

// Poll answers no real socket gives, through the poll seam: a poll asked to
// try again is repeated up to 5000 times in all and then counts as the time
// limit reached; a bad address is named; either way the limit is used up.
namespace fakepoll {
int calls = 0;
int busy = 0;      // answers SI_ETIMEOUT this often before the last answer
int last = SI_OK;  // the last answer; SI_OK reports the entry ready
int given = 0;     // the time limit of the last poll
int late = 0;      // milliseconds slept before answering
// Plays back a script that the test sets beforehand: busy answers of "try again", then last for
// every further call. Set calls back to 0 before each use, since it decides which answer is due.
int Poll(SI_POLL_FD* fds, unsigned count, int timeout_ms, unsigned* ready, int*) {
    ++calls;
    given = timeout_ms;
    if (late > 0) std::this_thread::sleep_for(std::chrono::milliseconds(late));
    *ready = 0;
    // The call has already been counted, so busy = 3 makes polls 1 to 3 ask for a retry and poll 4
    // give the last answer.
    if (calls <= busy) return SI_ETIMEOUT;
    if (last == SI_OK && count == 1) {
        // Reports exactly the events that were asked for, so the same fake serves waits for
        // reading and for writing.
        fds[0].revents = fds[0].events;
        *ready = 1;
    }
    return last;
}
}  // namespace fakepoll

TEST_F(TlsSocketIo, PollAnswersOnlyTheSystemGives) {
    struct Row {
        const char* name;
        int busy, last;
        // What the call must give back. A timeout of -1 stands for some time left over, as the
        // exact rest depends on the machine; 0 is checked exactly.
        int calls, rc, revents, timeout;
        const char* line;  // after "SSL:SiPoll(sock=N): ", or null for none
    };
    // The two rows around the maximum fix its meaning: 5000 counts polls, not retries. After 4999
    // retries the 5000th poll may still succeed, while a 5000th request to retry ends the wait.
    const Row rows[] = {
        {"ready at once", 0, SI_OK, 1, SI_OK, SI_POLLIN, -1, nullptr},
        {"ready after three retries", 3, SI_OK, 4, SI_OK, SI_POLLIN, -1,
         "poll EAGAIN looped 3 times (max=5000)"},
        {"retries run out", 100000, SI_OK, 5000, SI_ETIMEOUT, 0, 0,
         "poll EAGAIN looped 5000 times (max=5000)"},
        {"retries run out one early", 4999, SI_OK, 5000, SI_OK, SI_POLLIN, -1,
         "poll EAGAIN looped 4999 times (max=5000)"},
        {"bad address", 0, SI_EINVAL, 1, SI_EINVAL, 0, 0, "poll(%d,1,300) caused EFAULT"},
        {"bad address after a retry", 1, SI_EINVAL, 2, SI_EINVAL, 0, 0,
         "poll EAGAIN looped 1 times (max=5000)"},
    };
    for (const Row& r : rows) {
        fakepoll::calls = 0;
        fakepoll::busy = r.busy;
        fakepoll::last = r.last;
        VunISSLSetPollForTest(fakepoll::Poll);
        // Level 1 is enough here, because the retry count and the bad address are reported as
        // error lines.
        LayerTrace trace(1);
        // Starts with a value that no row expects, so the rows wanting 0 show that a failed wait
        // clears it.
        unsigned short revents = 7;
        int timeout = 300;
        const int rc = VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout);
        VunISSLSetPollForTest(nullptr);
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(fakepoll::calls, r.calls) << r.name;
        EXPECT_EQ(revents, r.revents) << r.name;
        if (r.timeout >= 0) {
            EXPECT_EQ(timeout, r.timeout) << r.name;
        } else {
            EXPECT_GT(timeout, 0) << r.name;
        }
        const std::string text = trace.Text();
        const std::string head = "*** ERROR => SSL:SiPoll(sock=" + std::to_string(ours_) + "): ";
        if (r.line == nullptr) {
            EXPECT_EQ(text.find(head), std::string::npos) << r.name << text;
        } else {
            char line[96];
            // Only the bad address row contains a %d for the descriptor; the other texts have no
            // conversion and ignore the argument.
            std::snprintf(line, sizeof line, r.line, ours_);
            EXPECT_NE(text.find(head + line), std::string::npos) << r.name << "\n"
                                                                 << head + line << "\n"
                                                                 << text;
        }
        EXPECT_EQ(text.find("EFAULT") != std::string::npos, r.last == SI_EINVAL) << r.name << text;
        // Each poll gets what remains of the limit. It must not fall below 0, since poll would
        // take a negative value as no limit at all.
        EXPECT_GE(fakepoll::given, 0) << r.name;
        EXPECT_LE(fakepoll::given, 300) << r.name;
    }
    // Without a limit the poll has none either.
    fakepoll::calls = fakepoll::busy = 0;
    fakepoll::last = SI_OK;
    VunISSLSetPollForTest(fakepoll::Poll);
    unsigned short revents = 0;
    int timeout = -1;
    EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLOUT, &revents, &timeout), SI_OK);
    VunISSLSetPollForTest(nullptr);
    EXPECT_EQ(fakepoll::given, -1);
    EXPECT_EQ(timeout, -1);
    EXPECT_EQ(revents, SI_POLLOUT);
    // Readiness that comes only after the limit has passed leaves no time over.
    fakepoll::calls = 0;
    // The answer comes 30 ms into a limit of 10 ms. Readiness still wins, and the time left is
    // given as 0, not as -20.
    fakepoll::late = 30;
    VunISSLSetPollForTest(fakepoll::Poll);
    timeout = 10;
    EXPECT_EQ(VunISSLSiPeek(hdl_->si_sock_ref, SI_POLLIN, &revents, &timeout), SI_OK);
    VunISSLSetPollForTest(nullptr);
    // The fake keeps its settings between tests, so a delay left in place would slow each poll of
    // the tests that use it later.
    fakepoll::late = 0;
    EXPECT_EQ(timeout, 0);
    EXPECT_EQ(revents, SI_POLLIN);
}

// A wait inside a write or a read that fails: the poll's code ends the
// transfer, with the call's own code and the transfer's trace line naming it.
TEST_F(TlsSocketIo, AFailedWaitEndsAWriteOrARead) {
    // Fill the connection so that the next send would block, and stays so.
    ConnectLocalPair();
    const std::vector<unsigned char> data(8 << 20, 3);
    int timeout = 0, filled = 0;
    // With a limit of 0 the write stops as soon as the pair is full. The peer reads nothing
    // afterwards, so each row's write finds no room.
    ASSERT_EQ(VunISSLNetWrite(hdl_, data.data(), static_cast<int>(data.size()), &timeout, &filled),
              SSSLRC_EWOULDBLOCK);
    struct Row {
        const char* name;
        bool write;
        int busy, last;
        int rc;
        const char* line;  // after "  SSL:SiSend(sock=%4d)" or its SiRecv form
    };
    const Row rows[] = {
        {"write, bad address", true, 0, SI_EINVAL, SSSLERR_SISEND, "== 1 (SI_EINVAL)   (out=0 of 5)\n"},
        {"write, system call", true, 0, SI_ESYSCALL, SSSLERR_SISEND, "== 6 (SI_ESYSCALL) (out=0 of 5)\n"},
        {"write, retries run out", true, 100000, SI_OK, SSSLRC_EWOULDBLOCK, nullptr},
        {"write, broken", true, 0, SI_ECONN_BROKEN, SSSLRC_CONN_CLOSED,
         "==12 (SI_ECONN_BROKEN) (out=0 of 5)\n"},
        // A name of 10 characters takes one blank of padding.
        {"write, internal", true, 0, SI_EINTERN, SSSLERR_SISEND, "==14 (SI_EINTERN)  (out=0 of 5)\n"},
        {"read, bad address", false, 0, SI_EINVAL, SSSLERR_SIRECV, "== 1 (SI_EINVAL)   (in=0, max=8)\n"},
        {"read, system call", false, 0, SI_ESYSCALL, SSSLERR_SIRECV, "== 6 (SI_ESYSCALL) (in=0, max=8)\n"},
        {"read, retries run out", false, 100000, SI_OK, SSSLRC_EWOULDBLOCK, nullptr},
        {"read, broken", false, 0, SI_ECONN_BROKEN, SSSLRC_CONN_CLOSED,
         "==12 (SI_ECONN_BROKEN) (in=0, max=8)\n"},
    };
    for (const Row& r : rows) {
        fakepoll::calls = 0;
        fakepoll::busy = r.busy;
        fakepoll::last = r.last;
        VunISSLSetPollForTest(fakepoll::Poll);
        LayerTrace trace(2);
        char buf[8];
        int n = -1, rc;
        timeout = 300;
        if (r.write) {
            // Nothing fits and nothing has come in, so either call must wait at once. The fake's
            // answer then decides the result, with 0 bytes moved.
            rc = VunISSLNetWrite(hdl_, "hello", 5, &timeout, &n);
        } else {
            rc = VunISSLNetRead(hdl_, buf, sizeof buf, 1, &timeout, &n);
        }
        VunISSLSetPollForTest(nullptr);
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(n, 0) << r.name;
        EXPECT_EQ(timeout, 0) << r.name;
        // An answer other than "try again" ends the wait after one poll; rows that keep asking for
        // a retry use up the maximum of 5000.
        EXPECT_EQ(fakepoll::calls, r.busy > 0 ? 5000 : 1) << r.name;
        const std::string text = trace.Text();
        char head[48];
        std::snprintf(head, sizeof head, "  SSL:%s(sock=%4d)", r.write ? "SiSend" : "SiRecv", ours_);
        // The would-block pass is traced, then the failure once.
        EXPECT_EQ(Count(text, std::string(head) + "==13 (SI_ETIMEOUT)"), 1) << r.name << text;
        if (r.line != nullptr) {
            EXPECT_NE(text.find(head + std::string(r.line)), std::string::npos)
                << r.name << "\n"
                << head + std::string(r.line) << text;
        } else {
            // Running out of retries is an ordinary timeout, already traced by the refused
            // transfer, so no second line may follow.
            EXPECT_EQ(Count(text, head), 1) << r.name << text;
        }
    }
}

// The check's wait through the poll seam: each answer of the wait has the
// check's own code, and only readiness asks for the status again.
TEST_F(TlsSocketIo, ACheckGivesItsWaitsAnswerItsOwnCode) {
    struct Row {
        const char* name;
        int busy, last;
        int rc;
        // The first status check comes before the wait, so each row has at least one. Only a wait
        // that ends in readiness leads to the second.
        int statuses;  // "SiSockStatus(sock=N) OK" lines
    } rows[] = {
        {"ready", 0, SI_OK, 0, 2},
        {"broken", 0, SI_ECONN_BROKEN, SSSLRC_CONN_CLOSED, 1},
        {"retries run out", 100000, SI_OK, SSSLRC_EWOULDBLOCK, 1},
        {"bad address", 0, SI_EINVAL, SSSLERR_SIPEEK, 1},
        {"system call", 0, SI_ESYSCALL, SSSLERR_SIPEEK, 1},
    };
    const std::string ok = "  SSL:SiSockStatus(sock=" + std::to_string(ours_) + ") OK\n";
    for (const Row& r : rows) {
        fakepoll::calls = 0;
        fakepoll::busy = r.busy;
        fakepoll::last = r.last;
        VunISSLSetPollForTest(fakepoll::Poll);
        LayerTrace trace(2);
        int timeout = 300;
        const int rc = VunISSLNetCheck(hdl_, &timeout);
        VunISSLSetPollForTest(nullptr);
        EXPECT_EQ(rc, r.rc) << r.name;
        // For a broken connection the wait's own answer is final: the result is a close although
        // the one status check found the socket in order.
        EXPECT_EQ(Count(trace.Text(), ok), r.statuses) << r.name << trace.Text();
    }
}

// The same roads on a UNIX-domain socketpair.
TEST(TlsSocketPair, ReadWriteAndClose) {
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    hdl->si_sock = SI_SOCK{fd[0], AF_UNIX, SOCK_STREAM, 0};
    hdl->si_sock_ref = &hdl->si_sock;
    ASSERT_EQ(VunISSLSiSetBlockmode(hdl->si_sock_ref, 0), 0);

    // 1 MiB is meant to be more than the pair holds unread, so with a limit of 0 the write ends
    // part of the way.
    std::vector<unsigned char> big(1 << 20, 7);
    int timeout = 0, written = 0;
    EXPECT_EQ(VunISSLNetWrite(hdl, big.data(), static_cast<int>(big.size()), &timeout, &written),
              SSSLRC_EWOULDBLOCK);
    EXPECT_GT(written, 0);
    std::vector<char> sink(big.size());
    size_t drained = 0;
    // Reads exactly as much as was written. This end blocks, so one recv too many would hang the
    // test.
    while (drained < static_cast<size_t>(written)) {
        const ssize_t n = recv(fd[1], sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        drained += static_cast<size_t>(n);
    }

    ASSERT_EQ(send(fd[1], "1234567", 7, 0), 7);
    char buf[64];
    int received = 0;
    timeout = 1000;
    // The minimum of 5 is met by one message of 7 bytes, and the read hands over all of it since
    // there is room.
    EXPECT_EQ(VunISSLNetRead(hdl, buf, sizeof buf, 5, &timeout, &received), 0);
    EXPECT_EQ(received, 7);
    ASSERT_EQ(send(fd[1], "ab", 2, 0), 2);
    close(fd[1]);
    // The two bytes sent before the close are still waiting, so the status is good even though the
    // peer has gone.
    EXPECT_EQ(VunISSLSiSockGetStatus(hdl->si_sock_ref, 0), 0);
    EXPECT_EQ(VunISSLNetRead(hdl, buf, sizeof buf, 5, &timeout, &received), SSSLRC_CONN_CLOSED);
    // As on TCP, bytes received ahead of the close are counted although the call reports the
    // close.
    EXPECT_EQ(received, 2);
    int n = 0;
    EXPECT_EQ(VunISSLNetWrite(hdl, "x", 1, &timeout, &n), SSSLRC_CONN_CLOSED);
    VunISSLFreeHdl(hdl);
    close(fd[0]);
}

// A send's and a receive's lines are lines of level 2 also for a component
// trace: its level 1 hides them where the layer's level 2 would show them.
TEST(TlsSocketPair, TransferLinesAtLevelTwoOfAComponentTrace) {
    for (int level : {1, 2}) {
        // The process number keeps test programs that run at the same time from writing to one
        // file.
        const std::string path =
            ::testing::TempDir() + "/tls_sockio_comp_" + std::to_string(getpid()) + ".trc";
        // Runs in a child because it changes trace settings such as ct_level that belong to the
        // whole process. The codes 1 to 4 tell which step of the preparation failed.
        const auto child = tlstest::RunInChild({}, 2, [level, &path](std::string* summary) {
            const std::u16string path16(path.begin(), path.end());
            if (CTrcInit(path16.c_str(), 1, 2) == nullptr) return 1;
            TRACE_HANDLE comp = nullptr;
            if (CTrcNewComp(u's', &comp, nullptr) != 0) return 2;
            CTrcSetParam(comp, CTP_TRACELEVEL, level);
            VunSSLSetTraceFile(comp);
            // The layer's own level would let the lines through; only the component's level may
            // decide, and the outer loop varies that one.
            ct_level = 2;
            int fd[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 3;
            SSSL_HDL_DESC* hdl = VunISSLNewHdl();
            hdl->si_sock = SI_SOCK{fd[0], AF_UNIX, SOCK_STREAM, 0};
            hdl->si_sock_ref = &hdl->si_sock;
            char buf[8];
            int timeout = 1000, n = 0;
            int rc = VunISSLNetWrite(hdl, "abc", 3, &timeout, &n);
            if (rc == 0 && (recv(fd[1], buf, sizeof buf, 0) != 3 || send(fd[1], "xyz", 3, 0) != 3)) rc = 4;
            if (rc == 0) rc = VunISSLNetRead(hdl, buf, sizeof buf, 3, &timeout, &n);
            VunISSLFreeHdl(hdl);
            close(fd[0]);
            close(fd[1]);
            VunSSLSetTraceFile(nullptr);
            // Writes out what the open streams still hold in their buffers, so that the file read
            // next contains the transfer lines.
            std::fflush(nullptr);
            std::ifstream in(path);
            *summary = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return rc;
        });
        // Removed before the assertion, which leaves the test on failure and would otherwise leave
        // the file behind.
        std::remove(path.c_str());
        ASSERT_EQ(child.rc, 0) << level;
        for (const char* line : {"SSL:SiSend(sock=", "SSL:SiRecv(sock="})
            EXPECT_EQ(child.summary.find(line) != std::string::npos, level == 2) << line << child.summary;
    }
}

TEST(TlsNiHandles, UnknownHandlesAreRefused) {
    for (int level : {1, 2}) {
        LayerTrace trace(level);
        // The invalid-handle constant means that no handle was given, while 4091 looks like a
        // handle but is unknown. Each case has its own code.
        EXPECT_EQ(VunISSLNiSetBlockmode(NI_INVALID_HDL, 1), SSSLERR_NEED_NI_HDL);
        EXPECT_EQ(VunISSLNiSetBlockmode(4091, 1), SSSLERR_BAD_NI_HDL);
        // Filled with recognisable values, so the check below can tell that a failed lookup leaves
        // the caller's record alone.
        SI_SOCK record{7, 7, 7, 7};
        EXPECT_EQ(VunISSLGetSiSockFromNiHdl(4091, &record), SSSLERR_BAD_NI_HDL);
        EXPECT_EQ(record.socketNo, 7);
        // Unlike the two calls above, the status query does not treat an unknown handle as an
        // error.
        EXPECT_EQ(VunISSLNiHdlGetStatus(4091), 0);
        const std::string text = trace.Text();
        EXPECT_EQ(
            text.find("NiHdlSetBlockmode(ni_hdl=4091,block=TRUE)==-8 (NIEINVAL)\n") != std::string::npos,
            level == 2)
            << text;
        EXPECT_NE(
            text.find("*** ERROR => VunISSLGetSiSockFromNiHdl(): NiGetSiSock(ni_hdl=4091)==-8 (NIEINVAL)"),
            std::string::npos)
            << text;
    }
}

TEST(TlsTimer, CountsMilliseconds) {
    LRTIMER t{};
    start_lrtimer(&t);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int ms = read_lrtimer(&t);
    // One millisecond less than the sleep, as the timer may round down.
    EXPECT_GE(ms, 29);
    EXPECT_LT(ms, 2000);
    t.start_ns += 1000000000000LL;  // a start in the future reads as 0
    EXPECT_EQ(read_lrtimer(&t), 0);
    // A very long time stays the longest time, not 0.
    start_lrtimer(&t);
    // Moves the start back by 2147483000 ms, which leaves 647 ms before the largest int, enough
    // for the two reads to stay below it.
    t.start_ns -= 2147483000LL * 1000000;
    EXPECT_GE(read_lrtimer(&t), 2147483000);
    EXPECT_LT(read_lrtimer(&t), 2147483647);
    // Another 1001 ms make at least 2147484001, more than an int can hold, so the reading stops at
    // 2147483647 instead of wrapping round.
    t.start_ns -= 1001LL * 1000000;
    EXPECT_EQ(read_lrtimer(&t), 2147483647);
}

}  // namespace
