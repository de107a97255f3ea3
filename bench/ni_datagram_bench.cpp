// Datagram handles beside raw sockets in one run: a ping-pong of 64 and 1400
// bytes over loopback, NiDgHdlSend + NiDgHdlRecvFrom against send + recvfrom
// on the same kind of socket, with an echo thread on a raw socket.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/ni.h"

namespace {

// Echoes every datagram to its sender until a zero-length one arrives.
struct Echo {
    int fd = -1;
    uint16_t port = 0;  // host order
    std::thread thread;
    // The port is read back and stored before the thread starts, and the thread comes last because
    // its loop uses fd through this.
    Echo() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            // Larger than any UDP payload over IPv4, so no datagram is cut before it is echoed.
            std::vector<unsigned char> buf(65536);
            for (;;) {
                sockaddr_storage from{};
                // Reset on every pass, since recvfrom overwrites it with the length of the
                // sender's address.
                socklen_t flen = sizeof from;
                ssize_t n =
                    ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
                // A zero-length datagram is the stop signal, so a benchmark must not use an empty
                // payload: the echo would end and its receive loop would wait without an answer.
                if (n <= 0) break;
                ::sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    // Wakes the blocked recvfrom with an empty datagram from a temporary socket. The descriptor is
    // closed only after the join, because the thread uses it until then.
    ~Echo() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ::sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        thread.join();
        ::close(fd);
    }
};

// The poll result is dropped on purpose: callers retry their receive either way, so the 5000 ms
// only bounds one sleep.
void waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
}

void BM_NiDatagramPingPong(benchmark::State& state) {
    NiInit();
    Echo echo;
    const NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL h = -1;
    NiDgHdlCreateForAddr(&h, &loop);
    NiDgHdlConnect(h, &loop, echo.port);
    int fd = -1;
    // The descriptor is fetched only so that waitReadable can poll it; the data itself goes
    // through the NI calls.
    NiHdlToSock(h, &fd);
    std::vector<unsigned char> out(size_t(state.range(0)), 'x'), in(65536);
    for (auto _ : state) {
        uint32_t sent = 0;
        NiDgHdlSend(h, out.data(), int(out.size()), &sent);
        int got = 0;
        // Tries the receive first and sleeps only on NIETIMEOUT; any other return code, success or
        // error, ends the round.
        while (NiDgHdlRecvFrom(h, nullptr, nullptr, in.data(), int(in.size()), &got) == NIETIMEOUT)
            waitReadable(fd);
        benchmark::DoNotOptimize(got);
    }
    NiDgHdlClose(h);
}
BENCHMARK(BM_NiDatagramPingPong)->Arg(64)->Arg(1400)->UseRealTime();

// The anchor: a connected non-blocking UDP socket, send and recvfrom.
void BM_RawDatagramPingPong(benchmark::State& state) {
    Echo echo;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<unsigned char> out(size_t(state.range(0)), 'x'), in(65536);
    for (auto _ : state) {
        ::send(fd, out.data(), out.size(), 0);
        ssize_t got;
        // The same try-then-poll pattern as the NI row, which needs the non-blocking socket.
        // MSG_TRUNC makes the result the datagram's full length.
        while ((got = ::recvfrom(fd, in.data(), in.size(), MSG_TRUNC, nullptr, nullptr)) < 0)
            waitReadable(fd);
        benchmark::DoNotOptimize(got);
    }
    ::close(fd);
}
BENCHMARK(BM_RawDatagramPingPong)->Arg(64)->Arg(1400)->UseRealTime();

}  // namespace
