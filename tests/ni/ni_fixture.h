// Helpers of the NI core tests: a started NI with a private UNIX-domain path
// template, a trace file, readers of the error record, and descriptor counts.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ni/ni.h"
#include "process/errinfo.h"
#include "process/trace_support.h"

namespace ni_test {

inline std::string A(const VUN_UTF16* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string errField(int n) { return A(ErrGetFld(n)); }

inline int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// Whether this process may make network namespaces (CAP_NET_ADMIN), asked in a child.
inline bool canMakeNamespaces() {
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs fn in a forked child: its exit status, or -1 when it did not exit.
template <class Fn>
int exitOfChild(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks of a scenario that runs in a child process (in network namespaces of
// its own): each failure is printed and counted; the child exits with 1 when any failed.
inline int childFailures = 0;
inline void childCheck(bool ok, const std::string& what) {
    if (!ok) {
        ++childFailures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

// Runs a shell command, shown on stderr first; whether it succeeded.
inline bool shell(const std::string& cmd) {
    std::fprintf(stderr, "+ %s\n", cmd.c_str());
    return std::system(cmd.c_str()) == 0;
}

// Entries on the list of handles in use.
inline int activeHandles() {
    int n = 0;
    for (NITAB* h = g_pActiveHdlList; h != nullptr; h = h->mpNext) ++n;
    return n;
}

// In a child with network and mount namespaces of its own: a second namespace
// ns behind a veth pair, 198.51.100.1 on this side and 198.51.100.2 on that one.
inline bool makeRemoteNamespace(const std::string& ns) {
    const std::string setup[] = {
        "ip link set lo up",
        "ip netns add " + ns,
        "ip link add v0 type veth peer name v1 netns " + ns,
        "ip addr add 198.51.100.1/24 dev v0",
        "ip link set v0 up",
        "ip -n " + ns + " link set lo up",
        "ip -n " + ns + " addr add 198.51.100.2/24 dev v1",
        "ip -n " + ns + " link set v1 up",
    };
    for (const std::string& cmd : setup)
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
}

inline void setUdsPath(const std::string& dir) {
    std::u16string path = U(dir + "/s%d");
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = path.data();
    ASSERT_EQ(NiSetParamEx(&p), 0);
}

// NI started with a small table, a trace file at level 2 and a private UDS path.
class NiTest : public ::testing::Test {
protected:
    static constexpr int kHandles = 16;
    void SetUp() override {
        ThrProcInit();
        trace = trace_test::OpenTrace(dir, "ni.trc", 2);
        ASSERT_EQ(NiInit2(kHandles), 0);
        setUdsPath(dir.path());
        ErrClear();
    }
    void TearDown() override {
        while (niIsInitialized.load() > 0) NiExit();
        niIsInitialized = 0;
        trace_test::ResetTrace();
    }
    std::string body() const { return trace_test::Body(trace); }
    trace_test::TempDir dir;
    std::string trace;
};

// A TCP listener on 127.0.0.1 at a free port (*port, host order); a receive
// buffer of rcvbuf bytes when it is above 0, inherited by its connections.
inline int loopbackListener(int backlog, uint16_t* port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A listener that never accepts, its backlog filled, so further connects stay pending.
class FullBacklog {
public:
    FullBacklog() {
        fd_ = loopbackListener(0, &port_);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        // Connect until one is not answered: the backlog is full. That one is
        // closed, for its SYN retransmit would race the test's own connect for
        // the room an accept makes.
        for (int i = 0; i < 16; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 1 && (p.revents & POLLOUT) != 0) {
                fillers_.push_back(c);
                continue;
            }
            ::close(c);
            break;
        }
    }
    ~FullBacklog() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Takes one connection off the backlog.
    void acceptOne() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) fillers_.push_back(c);
    }
    // Accepts until a connection that is not one of the fillers came (waiting
    // up to waitMs): its descriptor, closed with the listener, or -1.
    int acceptOther(int waitMs = 20000) {
        std::vector<uint16_t> ours;
        for (int c : fillers_) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (::getsockname(c, reinterpret_cast<sockaddr*>(&a), &len) == 0)
                ours.push_back(ntohs(a.sin_port));
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) != 1) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0) continue;
            fillers_.push_back(c);
            if (std::find(ours.begin(), ours.end(), ntohs(peer.sin_port)) == ours.end()) return c;
        }
        return -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace ni_test
