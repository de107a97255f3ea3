// Helpers of the socket select set tests: real socket pairs whose descriptors
// sit above 1024, loopback TCP pairs, a trace capture and recording callbacks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ni/sisel.h"
#include "process/dptrc.h"
#include "support/trace_file.h"

namespace sisel_test {

// Moves a descriptor to the lowest free number at or above `floor`.
inline int Lift(int fd, int floor = 1100) {
    int high = fcntl(fd, F_DUPFD, floor);
    ::close(fd);
    return high;
}

inline void RaiseFdLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// One connected pair; `member` goes into the set, `peer` drives it.
struct Pair {
    SI_SOCK member{-1, AF_UNIX, SOCK_STREAM, 0};
    int peer = -1;
    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() {
        if (member.socketNo >= 0) ::close(member.socketNo);
        if (peer >= 0) ::close(peer);
    }
    void CloseMember() {
        ::close(member.socketNo);
        // keep the number in the record: the set still holds it
    }
};

inline std::unique_ptr<Pair> UnixPair(int floor = 1100) {
    auto p = std::make_unique<Pair>();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    p->member.socketNo = Lift(sv[0], floor);
    p->peer = Lift(sv[1], floor);
    return p;
}

// A loopback TCP connection: member is the accepted side.
inline std::unique_ptr<Pair> TcpPair(int floor = 1100) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    int s = accept(l, nullptr, nullptr);
    ::close(l);
    auto p = std::make_unique<Pair>();
    p->member = SI_SOCK{Lift(s, floor), AF_INET, SOCK_STREAM, 0};
    p->peer = Lift(c, floor);
    return p;
}

// Makes `peer` reset the connection when closed.
inline void CloseWithReset(int& fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    fd = -1;
}

// Trace lines written while it lives, read back as ASCII.
using TraceCapture = vuntest::TraceFile;

// Owner callbacks that record every call as text.
class Recorder : public SISEL_SPEC::CB_FUNCS {
public:
    std::vector<std::string> calls;
    void createMsg(unsigned n) override { calls.push_back("createMsg(" + std::to_string(n) + ")"); }
    void addMsg(unsigned p) override { calls.push_back("addMsg(" + std::to_string(p) + ")"); }
    void moveMsg(unsigned f, unsigned t) override {
        calls.push_back("moveMsg(" + std::to_string(f) + ", " + std::to_string(t) + ")");
    }
    void removeMsg(unsigned p) override { calls.push_back("removeMsg(" + std::to_string(p) + ")"); }
    void resetMsg() override { calls.push_back("resetMsg()"); }
    void selectMsg(unsigned p) override { calls.push_back("selectMsg(" + std::to_string(p) + ")"); }
    void dumpEntryMsg(FILE*, int p) override { calls.push_back("dumpEntryMsg(" + std::to_string(p) + ")"); }
};

// Everything one `next` hands back.
struct Hand {
    int rc;
    const SI_SOCK* sock;
    const void* data;
    unsigned char read, readPri, write;
};

inline Hand NextAll(SISEL& set) {
    Hand h{};
    h.rc = set.next(&h.read, &h.readPri, &h.write, &h.sock, &h.data);
    return h;
}

// The set's dump as text; a failed last write shows in the result.
inline std::string DumpOf(SISEL& set) {
    std::FILE* f = std::tmpfile();
    int rc = set.dump(f);
    std::rewind(f);
    std::string out(16384, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    return rc > 0 ? out : "dump failed: " + out;
}

// Runs each row's act on a fresh set over `count` plain socket records from
// `firstFd` and checks that its line appears at its level and not one below.
template <class Set, class Rows>
void ExpectEachLineAtItsLevel(const Rows& rows, int firstFd, int count, int family) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (int level : {r.level, r.level - 1}) {
            std::vector<SI_SOCK> k;
            for (int i = 0; i < count; ++i) k.push_back(SI_SOCK{firstFd + i, family, SOCK_STREAM, 0});
            Set s;
            std::string t;
            {
                TraceCapture trc(level);
                r.act(s, k);
                t = trc.TextWithoutThreadIds();
            }
            EXPECT_EQ(t.find(r.text) != std::string::npos, level == r.level) << "level " << level << "\n"
                                                                             << t;
        }
    }
}

}  // namespace sisel_test
