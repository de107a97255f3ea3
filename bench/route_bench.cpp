// Route set-up through one relay beside its anchors in one run: NiHandle
// through the relay to a local target, the raw sequence over the same relay
// (connect, the packet bytes built here, the 12-byte NI_PONG), a plain
// NiHandle to the target, and a raw socket+connect+accept. The relay is
// written from the wire tables: it reads one framed "NI_ROUTE" packet, takes
// the entry at the current offset (numeric host, port number), connects
// there, answers a framed NI_PONG and closes, one connection at a time.
// Packet build, hop read and masking are informational, with malloc counts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/ni.h"
#include "ni/route/route.h"

#define VUN_BENCH_COUNT_MALLOC
#include "bench_sockets.h"

using vunbench::readAll;

namespace {

// The port is left at zero in the address, so the kernel picks a free one. The caller gets it
// through port in host byte order and owns the returned socket.
int listenTcp(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    // Reads back the address after bind, the only way to learn the port the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// The socket is blocking, so the connect handshake falls within the caller's measured time. The
// caller closes the descriptor.
int connectTcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Accepts and closes: the benchmarks measure the set-up only.
void targetLoop(int lfd) {
    for (;;) {
        // A failed accept ends the loop and with it the thread.
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ::close(c);
    }
}

// The casts come before the shifts because a byte promotes to int, where 0x80 << 24 would not fit.
uint32_t be32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Takes ownership of c and closes it on every path. A packet that fails a check gets no pong, so
// the client sees the connection close instead.
void relayOne(int c) {
    unsigned char head[4];
    std::vector<unsigned char> pkt;
    int onward = -1;
    if (readAll(c, head, 4)) {
        const uint32_t n = be32(head);
        pkt.resize(n);
        // The fixed part is 24 bytes: 9 for the name with its terminator, 7 single bytes, and two
        // 4-byte numbers. The upper bound leaves 10000 bytes for the entries.
        if (n >= 24 && n <= 10024 && readAll(c, pkt.data(), n) &&
            std::memcmp(pkt.data(), "NI_ROUTE", 9) == 0) {
            const uint32_t len = be32(&pkt[16]), off = be32(&pkt[20]);
            // The entry length must account for exactly the rest of the packet, and the offset
            // must point inside the entries, before host is formed from it.
            if (len + 24 == n && off < len) {
                const char* host = reinterpret_cast<const char*>(&pkt[24 + off]);
                const char* serv = host + strnlen(host, len - off) + 1;
                (void)host;  // the bench's hops are all 127.0.0.1
                // Connects onward before the pong goes out, so a client that has read the pong has
                // waited for the second connection too.
                onward = connectTcp(uint16_t(std::atoi(serv)));
                // The length prefix of 8 covers "NI_PONG" and its terminator but not itself, which
                // makes 12 bytes on the wire.
                static const unsigned char pong[12] = {0, 0, 0, 8, 'N', 'I', '_', 'P', 'O', 'N', 'G', 0};
                ::send(c, pong, sizeof pong, MSG_NOSIGNAL);
            }
        }
    }
    if (onward >= 0) ::close(onward);
    ::close(c);
}

void relayLoop(int lfd) {
    for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        relayOne(c);
    }
}

struct Setup {
    uint16_t target = 0, relay = 0;
    Setup() {
        ct_level = 0;
        ThrProcInit();
        NiInit2(256);
        // Both sockets are listening and both ports are known before the threads start, so a
        // connection made early waits in the backlog. The detached threads run until the process
        // ends.
        int t = listenTcp(&target);
        int r = listenTcp(&relay);
        std::thread(targetLoop, t).detach();
        std::thread(relayLoop, r).detach();
    }
    std::u16string route() const {
        const std::string s =
            "/H/127.0.0.1/S/" + std::to_string(relay) + "/H/127.0.0.1/S/" + std::to_string(target);
        // Widening char by char is correct here because the route is pure ASCII.
        return std::u16string(s.begin(), s.end());
    }
};

// The first caller initializes the NI layer and starts the threads; later calls return the same
// object. It has to run before a benchmark makes its first NI connection.
const Setup& setup() {
    static Setup s;
    return s;
}

// The packet as sent to the first router, built from the table by hand.
std::vector<unsigned char> handPacket(uint16_t relay, uint16_t target) {
    // Each entry is host, port and an empty third string, all zero-terminated. With five-digit
    // ports an entry has 9+1+5+1+1 = 17 bytes, so len is 34 and off is 17, the start of the second
    // entry, where the relay is to connect.
    std::string first = std::string("127.0.0.1") + '\0' + std::to_string(relay) + '\0' + '\0';
    std::string second = std::string("127.0.0.1") + '\0' + std::to_string(target) + '\0' + '\0';
    const uint32_t len = uint32_t(first.size() + second.size()), off = uint32_t(first.size());
    std::string p;
    auto put32 = [&p](uint32_t v) {
        for (int i = 0; i < 4; ++i) p += static_cast<char>(v >> (24 - 8 * i));
    };
    // The frame length leaves out its own 4 bytes: with len 34 it is 58, and 62 bytes are sent.
    put32(24 + len);
    // The explicit count keeps the terminator that the relay compares; without it the string would
    // end after 8 bytes.
    p += std::string("NI_ROUTE", 9);
    p += std::string("\x02\x28\x02\x00\x00\x00\x01", 7);  // versions 2 and 40, count, talk, zero, remaining
    put32(len);
    put32(off);
    p += first + second;
    return std::vector<unsigned char>(p.begin(), p.end());
}

void BM_RouteSetup(benchmark::State& state) {
    const Setup& s = setup();
    const std::u16string route = s.route();
    for (auto _ : state) {
        NI_HDL h = -1;
        if (NiHandleForProto(route.c_str(), u"3300", NI_PROTO_FAM_IPv4, 2000, &h) != 0) {
            state.SkipWithError("route connect failed");
            break;
        }
        NiCloseHandle(h);
    }
}

void BM_RawRouteSetup(benchmark::State& state) {
    const Setup& s = setup();
    // Built outside the loop, so only connecting, sending and waiting for the pong are timed.
    const std::vector<unsigned char> packet = handPacket(s.relay, s.target);
    for (auto _ : state) {
        int fd = connectTcp(s.relay);
        ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        unsigned char pong[12];
        if (!readAll(fd, pong, sizeof pong)) {
            state.SkipWithError("no pong");
            break;
        }
        ::close(fd);
    }
}

void BM_PlainNiHandle(benchmark::State& state) {
    // Called only for its effect: the NI layer must be initialized before NiHandleForProto.
    setup();
    uint16_t port = 0;
    // Uses a listener of its own instead of the shared target, so the accept happens on this
    // thread and is part of the measured time.
    int l = listenTcp(&port);
    const std::string p = std::to_string(port);
    const std::u16string serv(p.begin(), p.end());
    for (auto _ : state) {
        NI_HDL h = -1;
        if (NiHandleForProto(u"127.0.0.1", serv.c_str(), NI_PROTO_FAM_IPv4, 2000, &h) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        // One thread can do both sides because the kernel completes the handshake from the
        // backlog, before accept is called.
        int c = ::accept(l, nullptr, nullptr);
        ::close(c);
        NiCloseHandle(h);
    }
    ::close(l);
}

void BM_RawConnect(benchmark::State& state) {
    uint16_t port = 0;
    int l = listenTcp(&port);
    for (auto _ : state) {
        int fd = connectTcp(port);
        int c = ::accept(l, nullptr, nullptr);
        ::close(c);
        ::close(fd);
    }
    ::close(l);
}

std::u16string hops(int n) {
    std::u16string r;
    for (int i = 0; i < n; ++i) r += u"/H/10.0.0." + std::u16string(1, char16_t(u'1' + i % 9)) + u"/S/3299";
    return r;
}

void BM_PacketBuild(benchmark::State& state) {
    const std::u16string route = hops(int(state.range(0)));
    ni_iroute r;
    // The counter is cumulative, so only the difference across the loop belongs to this benchmark.
    const long m0 = mallocCalls.load();
    for (auto _ : state) benchmark::DoNotOptimize(NiBufIHostToRoute(route.c_str(), u"3300", 0, nullptr, &r));
    state.counters["mallocs_per_build"] = double(mallocCalls.load() - m0) / double(state.iterations());
}

void BM_HopRead(benchmark::State& state) {
    const std::u16string route = hops(int(state.range(0)));
    ni_iroute r;
    NiBufIHostToRoute(route.c_str(), u"3300", 0, nullptr, &r);
    // The first NiRouteWireLen bytes of the structure serve as the packet.
    std::vector<unsigned char> wire(reinterpret_cast<unsigned char*>(&r),
                                    reinterpret_cast<unsigned char*>(&r) + NiRouteWireLen(&r));
    NI_ROUTE_HOP hop;
    long reads = 0;
    const long m0 = mallocCalls.load();
    for (auto _ : state) {
        // The inner loop repeats the same call until it returns nonzero, so each pass starts from
        // a fresh copy with all hops still to be read.
        std::vector<unsigned char> p = wire;  // operator new: not counted
        while (NiRouteGetNext(p.data(), unsigned(p.size()), &hop, 0) == 0) ++reads;
    }
    // Divides by the successful reads, not by iterations, and by 1 if there were none.
    state.counters["mallocs_per_hop"] = double(mallocCalls.load() - m0) / double(reads > 0 ? reads : 1);
}

void BM_SecStr2(benchmark::State& state) {
    const std::u16string route = u"/H/x0/Y/8832/S/tnnkve4/H/e5/L/halbdh1/Q/ppqqdn/M/7977";
    VUN_UTF16 out[128];
    for (auto _ : state) benchmark::DoNotOptimize(NiSecStr2(route.c_str(), out, 128));
}

}  // namespace

// Real time is used because the relay and target work on other threads, and waiting for them does
// not show in this thread's CPU time.
BENCHMARK(BM_RouteSetup)->UseRealTime();
BENCHMARK(BM_RawRouteSetup)->UseRealTime();
BENCHMARK(BM_PlainNiHandle)->UseRealTime();
BENCHMARK(BM_RawConnect)->UseRealTime();
BENCHMARK(BM_PacketBuild)->Arg(1)->Arg(3)->Arg(10);
BENCHMARK(BM_HopRead)->Arg(1)->Arg(3)->Arg(10);
BENCHMARK(BM_SecStr2);
