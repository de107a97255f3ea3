// Helpers the NI and gateway benchmarks share: a whole read from a socket,
// NI-framed messages, client connections, a loopback server for bench peers,
// and the count of a program's mallocs for the programs linked with
// --wrap=malloc (define VUN_BENCH_COUNT_MALLOC before including this header in
// exactly those).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef VUN_BENCH_COUNT_MALLOC
// Every malloc of the program passes here.
inline std::atomic<long> mallocCalls{0};
extern "C" void* __real_malloc(size_t n);
extern "C" void* __wrap_malloc(size_t n) {
    mallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(n);
}
#endif

namespace vunbench {

// Reads exactly n bytes; false when the peer closes or fails first.
inline bool readAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One NI message: 4-byte big-endian length and payload in one sendmsg.
inline bool writeFrame(int fd, const unsigned char* payload, uint32_t n) {
    uint32_t len = htonl(n);
    iovec v[2] = {{&len, 4}, {const_cast<unsigned char*>(payload), n}};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = 2;
    return ::sendmsg(fd, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(4 + n);
}

inline bool readFrame(int fd, std::vector<unsigned char>* out) {
    unsigned char len[4];
    if (!readAll(fd, len, 4)) return false;
    out->resize(uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3]);
    return readAll(fd, out->data(), out->size());
}

// A TCP connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to the UNIX-domain socket at path; -1 on failure.
inline int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP listener on 127.0.0.1 (port chosen by the system) that hands every
// connection to serve on a thread of its own; serve closes it.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 64);
        thread_ = std::thread([this] {
            while (true) {
                int fd = ::accept(listen_, nullptr, nullptr);
                if (fd < 0) return;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread(serve_, fd).detach();
            }
        });
    }
    ~LoopbackServer() {
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    int port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace vunbench
