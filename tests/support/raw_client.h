// A raw client socket for the tests of the test peers' drivers: it connects
// to a loopback port and frames by hand (4-byte big-endian length, payload),
// so that nothing of the library stands between a test and a peer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vuntest {

class RawClient {
public:
    explicit RawClient(int port, bool ipv6 = false) {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(const std::vector<unsigned char>& payload) {
        uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
        std::vector<unsigned char> wire(4 + payload.size());
        std::memcpy(wire.data(), &n, 4);
        std::memcpy(wire.data() + 4, payload.data(), payload.size());
        ASSERT_EQ(::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    }
    // One framed message; empty at the end of the stream.
    std::vector<unsigned char> recv() {
        unsigned char len[4];
        if (!exact(len, 4)) return {};
        std::vector<unsigned char> out((size_t(len[0]) << 24) | (size_t(len[1]) << 16) |
                                       (size_t(len[2]) << 8) | len[3]);
        if (!exact(out.data(), out.size())) return {};
        return out;
    }
    // One byte or the end: 1, 0 at the end of the stream, -1 on an error.
    ssize_t rawRecv() {
        char c;
        return ::recv(fd_, &c, 1, 0);
    }

private:
    bool exact(unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int fd_;
    bool connected_ = false;
};

}  // namespace vuntest
