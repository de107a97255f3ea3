// NI framing and connect beside raw sockets on the same loopback, in one run:
// framed echo round trips over TCP and UNIX-domain sockets, a one-way stream
// of 34048-byte messages, and connects with and without the UNIX-domain try.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/ni.h"
#include "ni/nip.h"

#include "bench_sockets.h"

using vunbench::readAll;

namespace {

// Echoes framed messages (4-byte big-endian length, payload) until the peer closes.
void echoPeer(int fd) {
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        unsigned char hdr[4];
        if (!readAll(fd, hdr, 4)) break;
        // Big-endian assembly: a 34048-byte payload arrives as the header bytes 0, 0, 0x85, 0, and
        // 0x85 * 256 gives 34048 back.
        uint32_t len = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
        // The length is checked before the read because it comes off the wire. A frame above 65536
        // bytes ends the echo and closes the socket instead of overrunning buf.
        if (len > buf.size() || !readAll(fd, buf.data(), len)) break;
        // Header and payload go out in one sendmsg, so the reply is not split into a tiny write
        // followed by a large one.
        struct iovec v[2] = {{hdr, 4}, {buf.data(), len}};
        struct msghdr m {};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        // MSG_NOSIGNAL turns a vanished peer into an error return that ends the loop; without it
        // SIGPIPE would kill the whole benchmark process.
        if (::sendmsg(fd, &m, MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
}

// Reads and drops framed messages until the peer closes.
void sinkPeer(int fd) {
    std::vector<unsigned char> buf(1 << 16);
    // Frame boundaries are ignored here, since nothing is sent back. A return of 0 is the peer's
    // orderly close, and an error ends the loop as well.
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(fd);
}

// A plain value that does not own its descriptor: copies share fd, and each benchmark closes it
// itself. The path is filled in only for UNIX-domain listeners, whose port udsListener leaves at
// 0.
struct Listener {
    int fd = -1;
    uint16_t port = 0;  // network order
    std::string path;
};

// Binds with port 0, so the kernel picks a free port, and getsockname reads back which one it was.
Listener tcpListener() {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l.fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    l.port = a.sin_port;
    return l;
}

// The unlink comes first because closing a UNIX-domain listener leaves its file behind, and bind
// fails on an existing path.
Listener udsListener(const std::string& path) {
    Listener l;
    l.path = path;
    ::unlink(path.c_str());
    l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the array into a zeroed struct, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l.fd, 128);
    return l;
}

int rawConnect(const Listener& l, bool uds) {
    return uds ? vunbench::connectUnix(l.path) : vunbench::connectLoopback(ntohs(l.port));
}

// Must stay the same directory as the one written out in startNi's template, or NI looks for its
// sockets where nobody listens.
const std::string kDir = "/tmp/vun_ni_bench";

// Does its work once per process; the flag has no lock, so call it from the benchmark thread and
// not from the peers.
void startNi() {
    static bool started = false;
    if (started) return;
    started = true;
    ct_level = 0;
    ThrProcInit();
    NiInit2(256);
    ::mkdir(kDir.c_str(), 0700);
    // NI puts the port in place of %d. For port 40000 this gives /tmp/vun_ni_bench/s40000, the
    // same name niPair builds from kDir and the host-order port.
    std::u16string tmpl(u"/tmp/vun_ni_bench/s%d");
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = tmpl.data();
    NiSetParamEx(&p);
}

// A connected NI handle with an echo (or sink) peer thread behind it.
NITAB* niPair(bool uds, bool sink, std::thread* peer, Listener* l) {
    startNi();
    *l = tcpListener();
    // The TCP listener is opened even for the UNIX-domain case, because its kernel-chosen port
    // supplies the number in the socket path. It is then closed and its descriptor replaced, while
    // l->port keeps the number for the connect.
    if (uds) {
        Listener u = udsListener(kDir + "/s" + std::to_string(ntohs(l->port)));
        ::close(l->fd);
        l->fd = u.fd;
        l->path = u.path;
    }
    NITAB* h = nullptr;
    // Connecting before accept on the same thread works because the kernel completes the
    // connection into the listen backlog.
    NiIConnect(&NI_ADDR_LOCAL_I4_INIT, l->port, uds ? NI_PROTO_FAM_LOCAL : NI_PROTO_FAM_IPv4, 2000, &tf, &h);
    // The accepted descriptor belongs to the peer thread from here on, which closes it when its
    // loop ends.
    int fd = ::accept(l->fd, nullptr, nullptr);
    *peer = std::thread(sink ? sinkPeer : echoPeer, fd);
    return h;
}

void BM_NiEcho(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const uint32_t size = static_cast<uint32_t>(state.range(1));
    std::thread peer;
    Listener l;
    NITAB* h = niPair(uds, false, &peer, &l);
    std::vector<unsigned char> msg(size, 'm'), back(size);
    for (auto _ : state) {
        uint32_t out = 0;
        // Only the payload is passed in. The four length bytes that echoPeer expects are added by
        // NI, and the read returns the payload without them.
        NiIWrite(h, msg.data(), size, -1, NI_MESG_IO, &out);
        NiIRead(h, back.data(), size, -1, NI_MESG_IO, &out);
    }
    // Must come before the join: the peer leaves its loop only when the connection ends, so
    // joining first would wait forever.
    NiICloseHandle(h, 0, 0);
    peer.join();
    ::close(l.fd);
    // Counts payload in both directions without headers, so 34048 bytes give 68096 per round trip.
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_RawEcho(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const uint32_t size = static_cast<uint32_t>(state.range(1));
    startNi();
    Listener l = tcpListener();
    if (uds) {
        ::close(l.fd);
        // A fixed name is enough here, since rawConnect uses the path and not the port for
        // UNIX-domain sockets.
        l = udsListener(kDir + "/raw");
    }
    int fd = rawConnect(l, uds);
    std::thread peer(echoPeer, ::accept(l.fd, nullptr, nullptr));
    // The extra four bytes hold the echoed header, which is read together with the payload.
    std::vector<unsigned char> msg(size, 'm'), back(size + 4);
    unsigned char hdr[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                            static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    for (auto _ : state) {
        struct iovec v[2] = {{hdr, 4}, {msg.data(), size}};
        struct msghdr m {};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        ::sendmsg(fd, &m, MSG_NOSIGNAL);
        readAll(fd, back.data(), size + 4);
    }
    ::close(fd);
    peer.join();
    ::close(l.fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_NiStream(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const uint32_t size = 34048;
    std::thread peer;
    Listener l;
    NITAB* h = niPair(uds, true, &peer, &l);
    std::vector<unsigned char> msg(size, 's');
    // No reply is awaited, so an iteration times the write alone; the sink slows it down only once
    // the socket buffers are full.
    for (auto _ : state) {
        uint32_t out = 0;
        NiIWrite(h, msg.data(), size, -1, NI_MESG_IO, &out);
    }
    NiICloseHandle(h, 0, 0);
    peer.join();
    ::close(l.fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

void BM_RawStream(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const uint32_t size = 34048;
    startNi();
    Listener l = tcpListener();
    if (uds) {
        ::close(l.fd);
        l = udsListener(kDir + "/raws");
    }
    int fd = rawConnect(l, uds);
    std::thread peer(sinkPeer, ::accept(l.fd, nullptr, nullptr));
    std::vector<unsigned char> msg(size, 's');
    // The two upper bytes can be constant zeros because 34048 fits in 16 bits.
    unsigned char hdr[4] = {0, 0, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
    for (auto _ : state) {
        // Rebuilt for every message, because the loop below moves the entries forward as bytes are
        // accepted.
        struct iovec v[2] = {{hdr, 4}, {msg.data(), size}};
        struct msghdr m {};
        m.msg_iov = v;
        m.msg_iovlen = 2;
        size_t left = size + 4;
        while (left > 0) {
            ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<size_t>(n);
            size_t skip = static_cast<size_t>(n);
            // Steps over what a partial send took. If 1000 of the 34052 bytes went out, the 4-byte
            // header entry is dropped, the remaining 996 advance the payload entry, and 33052
            // bytes are left for the next call.
            while (skip > 0 && m.msg_iovlen > 0) {
                if (skip >= m.msg_iov[0].iov_len) {
                    skip -= m.msg_iov[0].iov_len;
                    ++m.msg_iov;
                    --m.msg_iovlen;
                } else {
                    m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + skip;
                    m.msg_iov[0].iov_len -= skip;
                    skip = 0;
                }
            }
        }
    }
    ::close(fd);
    peer.join();
    ::close(l.fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// Streaming with the set-up's fixed buffer sizes against the kernel's tuning.
void BM_NiStreamBuffers(benchmark::State& state) {
    // Called ahead of niPair so that first-time start-up cannot fall between saving and restoring
    // the globals below.
    startNi();
    const bool fixed = state.range(0) == 1;
    uint32_t saved = niSockBufferSize.load();
    bool savedSet = niSockBufferSizeSet.load();
    // Both globals are set before niPair, which creates the connection they are meant to affect.
    // For argument 0 the size is stored too, but the flag marks it as not set.
    niSockBufferSize = 32768;
    niSockBufferSizeSet = fixed;
    std::thread peer;
    Listener l;
    NITAB* h = niPair(false, true, &peer, &l);
    std::vector<unsigned char> msg(65536, 'b');
    for (auto _ : state) {
        uint32_t out = 0;
        NiIWrite(h, msg.data(), static_cast<uint32_t>(msg.size()), -1, NI_MESG_IO, &out);
    }
    NiICloseHandle(h, 0, 0);
    peer.join();
    ::close(l.fd);
    // The globals are process-wide, so the old values go back for the benchmarks that run
    // afterwards.
    niSockBufferSize = saved;
    niSockBufferSizeSet = savedSet;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

void BM_NiConnect(benchmark::State& state) {
    startNi();
    const int kind = static_cast<int>(state.range(0));  // 0 TCP only, 1 UDS tried first and missing, 2 UDS
    Listener l = tcpListener();
    Listener u;
    // The name comes from the TCP port, so the connect below, which is given only that port, can
    // find this socket. Both listeners stay open, and the accept must use the one the connect
    // reached, or it would block.
    if (kind == 2) u = udsListener(kDir + "/s" + std::to_string(ntohs(l.port)));
    ni_params.connLocal = kind != 0;
    for (auto _ : state) {
        NITAB* h = nullptr;
        NiIConnect(&NI_ADDR_LOCAL_I4_INIT, l.port, NI_PROTO_FAM_UNSPEC, 2000, &tf, &h);
        ::close(::accept(kind == 2 ? u.fd : l.fd, nullptr, nullptr));
        // The accepted end is already closed by now, so on TCP the TIME_WAIT state stays with the
        // listener's side and not with the client's port.
        if (h != nullptr) NiICloseHandle(h, 0, 0);
    }
    // Later benchmarks see 1 here, whichever kind ran last.
    ni_params.connLocal = 1;
    ::close(l.fd);
    if (u.fd >= 0) ::close(u.fd);
}

void BM_RawConnect(benchmark::State& state) {
    startNi();
    Listener l = tcpListener();
    for (auto _ : state) {
        int fd = rawConnect(l, false);
        ::close(::accept(l.fd, nullptr, nullptr));
        ::close(fd);
    }
    ::close(l.fd);
}

// The public calls over the same pairs: the handle and argument checks and the
// control-message check of every read on top of the framing.
void BM_NiPublicEcho(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const int size = static_cast<int>(state.range(1));
    std::thread peer;
    Listener l;
    // The public calls take the handle number, not the NITAB pointer, so only mHdl is kept.
    const NI_HDL h = niPair(uds, false, &peer, &l)->mHdl;
    std::vector<unsigned char> msg(size, 'm'), back(size);
    for (auto _ : state) {
        unsigned out = 0;
        NiWrite(h, msg.data(), size, -1, &out);
        NiRead(h, back.data(), size, -1, &out);
    }
    NiCloseHandle(h);
    peer.join();
    ::close(l.fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size * 2);
}

void BM_NiPublicStream(benchmark::State& state) {
    const bool uds = state.range(0) == 1;
    const int size = 34048;
    std::thread peer;
    Listener l;
    const NI_HDL h = niPair(uds, true, &peer, &l)->mHdl;
    std::vector<unsigned char> msg(size, 's');
    for (auto _ : state) {
        unsigned out = 0;
        NiWrite(h, msg.data(), size, -1, &out);
    }
    NiCloseHandle(h);
    peer.join();
    ::close(l.fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}

// ArgsProduct runs all four pairs of transport (0 TCP, 1 UNIX-domain) and payload size. Real time
// is used because much of a round trip is spent blocked while the peer thread works, which the CPU
// time of the calling thread would miss.
BENCHMARK(BM_NiEcho)->ArgsProduct({{0, 1}, {100, 34048}})->UseRealTime();
BENCHMARK(BM_RawEcho)->ArgsProduct({{0, 1}, {100, 34048}})->UseRealTime();
BENCHMARK(BM_NiPublicEcho)->ArgsProduct({{0, 1}, {100, 34048}})->UseRealTime();
BENCHMARK(BM_NiStream)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawStream)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_NiPublicStream)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_NiStreamBuffers)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_NiConnect)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_RawConnect)->UseRealTime();

}  // namespace
