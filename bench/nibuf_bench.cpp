// The buffered NI layer beside raw sockets on the same loopback, in one run:
// NiBufSend + NiBufReceive round trips over TCP and UNIX-domain sockets with
// 100 and 34048 bytes against a raw framed loop (length and payload in one
// sendmsg, recv loop, TCP_NODELAY), a one-way stream of 34048-byte messages,
// a stream to a slow reader with the out-queue in use, and the allocations per
// message (a counting allocation function and a malloc shim, --wrap=malloc).
//
// Run by hand: build/bench/nibuf_bench --benchmark_min_time=1. Ratios are
// the Buf rows over the Raw rows of the same arguments.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/buf/nibuf_internal.h"
#include "ni/nip.h"

#define VUN_BENCH_COUNT_MALLOC
#include "bench_sockets.h"

using vunbench::readAll;

namespace {

bool sendFramed(int fd, const unsigned char* data, uint32_t len) {
    unsigned char hdr[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                            static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    struct iovec v[2] = {{hdr, 4}, {const_cast<unsigned char*>(data), len}};
    struct msghdr m {};
    m.msg_iov = v;
    m.msg_iovlen = 2;
    size_t left = len + 4;
    while (left > 0) {
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n <= 0) return false;
        left -= static_cast<size_t>(n);
        for (size_t skip = static_cast<size_t>(n); skip > 0 && m.msg_iovlen > 0;) {
            size_t take = std::min(skip, m.msg_iov[0].iov_len);
            m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + take;
            m.msg_iov[0].iov_len -= take;
            skip -= take;
            if (m.msg_iov[0].iov_len == 0) {
                ++m.msg_iov;
                --m.msg_iovlen;
            }
        }
    }
    return true;
}

// The peers: echo framed messages, or read everything (slowly when asked).
void echoPeer(int fd) {
    std::vector<unsigned char> buf(1 << 16);
    unsigned char hdr[4];
    while (readAll(fd, hdr, 4)) {
        uint32_t len = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
        if (len > buf.size() || !readAll(fd, buf.data(), len) || !sendFramed(fd, buf.data(), len)) break;
    }
    ::close(fd);
}

void sinkPeer(int fd, bool slow) {
    std::vector<unsigned char> buf(slow ? 4096 : 1 << 16);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0)
        if (slow) ::usleep(50);
    ::close(fd);
}

const std::string kDir = "/tmp/vun_nibuf_bench";

void startNi() {
    static bool started = [] {
        ct_level = 0;
        ThrProcInit();
        NiInit2(256);
        ::mkdir(kDir.c_str(), 0700);
        std::u16string tmpl(u"/tmp/vun_nibuf_bench/s%d");
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = tmpl.data();
        NiSetParamEx(&p);
        return true;
    }();
    (void)started;
}

// A connected pair over TCP (port in network order) or a UNIX-domain socket at
// the path NI derives from the port: the listening end and its accepted peer.
struct Pair {
    int listenFd = -1;
    int peerFd = -1;
    uint16_t port = 0;
};

Pair listenOn(bool uds) {
    Pair p;
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcp, 8);
    socklen_t len = sizeof a;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    p.port = a.sin_port;
    p.listenFd = tcp;
    if (uds) {
        std::string path = kDir + "/s" + std::to_string(ntohs(p.port));
        ::unlink(path.c_str());
        int u = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un ua{};
        ua.sun_family = AF_UNIX;
        std::strncpy(ua.sun_path, path.c_str(), sizeof ua.sun_path - 1);
        ::bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
        ::listen(u, 8);
        ::close(tcp);
        p.listenFd = u;
    }
    return p;
}

int rawConnect(const Pair& p, bool uds) {
    return uds ? vunbench::connectUnix(kDir + "/s" + std::to_string(ntohs(p.port)))
               : vunbench::connectLoopback(ntohs(p.port));
}

// A buffered NI handle connected to a peer thread.
NITAB* bufPair(bool uds, void (*run)(int), std::thread* peer, Pair* p) {
    startNi();
    *p = listenOn(uds);
    NITAB* h = nullptr;
    NiIConnect(&NI_ADDR_LOCAL_I4_INIT, p->port, uds ? NI_PROTO_FAM_LOCAL : NI_PROTO_FAM_IPv4, 2000, &tf, &h);
    NiBufIHdlInit(h);
    *peer = std::thread(run, ::accept(p->listenFd, nullptr, nullptr));
    return h;
}

void finish(NITAB* h, std::thread* peer, Pair* p) {
    NiICloseHandle(h, 0, 0);
    peer->join();
    ::close(p->listenFd);
}

// A recycling allocation function: buffers of one size go back to a free list.
std::vector<NIBUFFER*> pool;
long allocCalls = 0;
void recycle(NIBUFFER** pp) {
    pool.push_back(*pp);
    *pp = nullptr;
}
int countingAlloc(NIBUFFER** pp, int len, const VUN_UTF16* text) {
    ++allocCalls;
    return NiBufAlloc(pp, len, text);
}
int poolAlloc(NIBUFFER** pp, int len, const VUN_UTF16* text) {
    ++allocCalls;
    if (!pool.empty() && pool.back()->spaceLen >= static_cast<uint32_t>(len)) {
        *pp = pool.back();
        pool.pop_back();
        return 0;
    }
    return NiBufAlloc2(pp, len, text, recycle);
}

void setAllocFunc(NITAB* h, NIBUF_ALLOC_FUNC fn) {
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_ALLOCFUNC;
    p.datatype = NI_DT_ALLOCFUNC;
    p.value.voidptr_val = reinterpret_cast<void*>(fn);
    unsigned char taken = 0;
    NiBufISetHdlParam(h, h->con.mpXhdl, &p, &taken);
}

void BM_BufEcho(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const int size = static_cast<int>(state.range(1));
    std::thread peer;
    Pair p;
    NITAB* h = bufPair(uds, echoPeer, &peer, &p);
    for (auto _ : state) {
        NIBUFFER* b = nullptr;
        NiBufAlloc(&b, size, nullptr);
        b->len = static_cast<uint32_t>(size);
        NiBufSend(h->mHdl, &b, -1);
        NiBufReceive(h->mHdl, &b, -1);
        NiBufFree(&b);
    }
    finish(h, &peer, &p);
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_RawEcho(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const uint32_t size = static_cast<uint32_t>(state.range(1));
    startNi();
    Pair p = listenOn(uds);
    int fd = rawConnect(p, uds);
    std::thread peer(echoPeer, ::accept(p.listenFd, nullptr, nullptr));
    std::vector<unsigned char> msg(size, 'm'), back(size + 4);
    for (auto _ : state) {
        sendFramed(fd, msg.data(), size);
        readAll(fd, back.data(), size + 4);
    }
    ::close(fd);
    peer.join();
    ::close(p.listenFd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void fastSink(int fd) { sinkPeer(fd, false); }
void slowSink(int fd) { sinkPeer(fd, true); }

// One-way 34048-byte messages; range(1) 1 reads slowly, so the out-queue fills.
void BM_BufStream(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const bool slow = state.range(1) == 1;
    const int size = 34048;
    std::thread peer;
    Pair p;
    NITAB* h = bufPair(uds, slow ? slowSink : fastSink, &peer, &p);
    NI_XHDL* x = h->con.mpXhdl;
    x->mMaxUserQueLen = 64;
    for (auto _ : state) {
        NIBUFFER* b = nullptr;
        NiBufAlloc(&b, size, nullptr);
        b->len = size;
        // A fast reader is written to with waiting sends; a slow one fills the queue.
        while (NiBufSend(h->mHdl, &b, slow ? 0 : -1) == NIETIMEOUT) NiBufIEmptyOutQueue(h, x, -1);
    }
    NiBufIEmptyOutQueue(h, x, -1);
    finish(h, &peer, &p);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_RawStream(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const bool slow = state.range(1) == 1;
    const uint32_t size = 34048;
    startNi();
    Pair p = listenOn(uds);
    int fd = rawConnect(p, uds);
    std::thread peer(slow ? slowSink : fastSink, ::accept(p.listenFd, nullptr, nullptr));
    std::vector<unsigned char> msg(size, 's');
    for (auto _ : state) sendFramed(fd, msg.data(), size);
    ::close(fd);
    peer.join();
    ::close(p.listenFd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Allocations per message: range(0) 0 counts NiBufAlloc per received message
// and mallocs per send; 1 recycles received buffers through a pool.
void BM_BufAllocations(benchmark::State& state) {
    const bool pooled = state.range(0) == 1;
    const int size = 34048;
    std::thread peer;
    Pair p;
    NITAB* h = bufPair(false, echoPeer, &peer, &p);
    setAllocFunc(h, pooled ? poolAlloc : countingAlloc);
    NIBUFFER* out = nullptr;
    NiBufAlloc(&out, size, nullptr);
    long sendMallocs = 0, recvMallocs = 0, recvAllocs = 0;
    for (auto _ : state) {
        out->len = size;
        NIBUFFER* dup = nullptr;
        NiBufDup(&dup, out);
        long m0 = mallocCalls.load();
        NiBufSend(h->mHdl, &dup, -1);
        long m1 = mallocCalls.load();
        long a0 = allocCalls;
        NIBUFFER* in = nullptr;
        NiBufReceive(h->mHdl, &in, -1);
        recvAllocs += allocCalls - a0;
        recvMallocs += mallocCalls.load() - m1;
        sendMallocs += m1 - m0;
        NiBufFree(&in);
    }
    NiBufFree(&out);
    finish(h, &peer, &p);
    const double n = double(state.iterations());
    state.counters["send_mallocs_per_msg"] = double(sendMallocs) / n;
    state.counters["recv_allocs_per_msg"] = double(recvAllocs) / n;
    state.counters["recv_mallocs_per_msg"] = double(recvMallocs) / n;
}

}  // namespace

BENCHMARK(BM_BufEcho)->ArgsProduct({{0, 1}, {100, 34048}})->UseRealTime();
BENCHMARK(BM_RawEcho)->ArgsProduct({{0, 1}, {100, 34048}})->UseRealTime();
BENCHMARK(BM_BufStream)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();
BENCHMARK(BM_RawStream)->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime();
BENCHMARK(BM_BufAllocations)->Arg(0)->Arg(1)->UseRealTime();
