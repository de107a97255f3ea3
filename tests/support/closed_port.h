// A loopback port that refuses connects for as long as the object lives. The
// socket stays bound without listening: a connect to it is refused, and no
// other process can take the port for a listener or an outgoing connect while
// a test relies on it being closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vuntest {

class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        const std::string digits = std::to_string(port_);
        text_.assign(digits.begin(), digits.end());
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t port() const { return port_; }
    // The port as a service text.
    const std::u16string& text() const { return text_; }
    const char16_t* c_str() const { return text_.c_str(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::u16string text_;
};

}  // namespace vuntest
