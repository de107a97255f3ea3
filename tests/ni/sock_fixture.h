// Small helpers of the socket tests: a record that closes its descriptor and
// a listener on an ephemeral loopback port.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "ni/si.h"

namespace si_test {

struct Sock {
    SI_SOCK s{-1, 0, 0, 0};
    Sock() = default;
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    ~Sock() {
        if (s.socketNo >= 0) ::close(s.socketNo);
    }
    SI_SOCK* operator->() { return &s; }
    SI_SOCK* get() { return &s; }
};

inline const unsigned char kLoop4[4] = {127, 0, 0, 1};

// A listening IPv4 socket on an ephemeral loopback port; the port in network order.
inline unsigned short listenLoopback(Sock& l, int backlog = 16) {
    EXPECT_EQ(SiSocketIPv4(SI_SOCK_STREAM, l.get()), SI_OK);
    EXPECT_EQ(SiBind(l.get(), kLoop4, 4, nullptr), SI_OK);
    EXPECT_EQ(SiListen(l.get(), backlog), SI_OK);
    unsigned short port = 0;
    EXPECT_EQ(SiGetSockName(l.get(), nullptr, 0, &port), SI_OK);
    return port;
}

}  // namespace si_test
