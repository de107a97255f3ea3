// TLS sessions of the layer beside raw OpenSSL in one run, on loopback TCP,
// TLS 1.2 ECDHE-RSA-AES256-GCM-SHA384 with one RSA-2048 key, trace level 0:
// - round trips of 1 KiB and bulk (16 KiB writes, 64 MiB) through the
//   non-blocking calls (flags 0, as NI), through the blocking calls of mode
//   OLD, and through raw SSL_write/SSL_read on an SSL_set_fd socket, against
//   the same echo peer (a raw OpenSSL server thread); recv calls per MiB;
// - handshakes per second, full and resumed (the layer's client cache),
//   against a raw OpenSSL loop doing what `openssl s_time -new`/`-reuse`
//   does; and `openssl s_time` against the layer's server;
// - NI messages of 100 B and 34048 B over TLS against plain NI.
//   build/bench/tls_session_bench --benchmark_min_time=0.5
// The PKI is made once per run by tests/tls/make_pki.sh in a temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ni/api/ni_calls.h"
#include "process/dptrc.h"
#include "process/thr.h"
#include "tls/ni_install.h"
#include "tls/tls.h"
#include "tls/tls_session_cache.h"

// recv calls on the measured socket: the layer's own reads (SiRecv) and the
// library's in mode OLD both call recv; raw OpenSSL's socket BIO calls read.
namespace {
// The client descriptor whose reads are counted, or -1 for none, since no open descriptor is
// negative. It is atomic because peer threads pass through the same recv and read below while a
// benchmark changes it.
std::atomic<int> g_counted_fd{-1};
// Counts calls, not bytes, so a call that fails or finds the end of the stream counts as well.
// RoundTrips resets it, while BulkReceive works with differences.
std::atomic<long> g_reads{0};
}  // namespace

// Defined in the program, this takes the place of libc's recv for calls that the dynamic linker
// resolves, those from shared libraries included. It must go to the kernel directly, as calling
// recv here would recurse. recvfrom with a null address is the same operation, and syscall keeps
// the contract of -1 with errno set. Relaxed order is enough, because the count guards no other
// data.
extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    if (fd == g_counted_fd.load(std::memory_order_relaxed)) g_reads.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

// The same for read, which serves files and pipes too; comparing the descriptor keeps those out of
// the count.
extern "C" ssize_t read(int fd, void* buf, size_t n) {
    if (fd == g_counted_fd.load(std::memory_order_relaxed)) g_reads.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_read, fd, buf, n);
}

namespace {

// Both raw contexts are limited to this suite. As the peer's server context is one of them, a
// layer client that completes a handshake with the peer uses it too.
constexpr char kSuite[] = "ECDHE-RSA-AES256-GCM-SHA384";
// kBulk must stay a multiple of kChunk: 67108864 / 16384 gives 4096 whole writes, after which the
// sink peer has exactly the bytes it waits for.
constexpr size_t kRoundTrip = 1024, kChunk = 16384, kBulk = 64u << 20;

// The folder of the run's PKI (its keys among them), removed at exit.
char g_pki_dir[] = "/tmp/tls_bench_XXXXXX";

// Runs from atexit. It reads the plain char array, which has no destructor and so is still intact
// at that point.
void RemovePki() {
    const std::string cmd = std::string("rm -rf '") + g_pki_dir + "'";
    if (system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", g_pki_dir);
}

// Makes the PKI on the first call and returns the same folder afterwards. An empty string means
// failure, and that result is kept too: the script is not tried again.
const std::string& Pki() {
    static const std::string dir = [] {
        // mkdtemp writes the final name over the X's, so g_pki_dir has to be a writable array.
        if (mkdtemp(g_pki_dir) == nullptr) return std::string();
        // Registered before the script runs, so a half-filled folder is removed as well.
        std::atexit(RemovePki);
        const std::string d = g_pki_dir;
        const std::string cmd = std::string(VUN_SOURCE_DIR) + "/tests/tls/make_pki.sh " + d + " > /dev/null";
        if (system(cmd.c_str()) != 0) return std::string();
        return d;
    }();
    return dir;
}
std::string P(const std::string& f) { return Pki() + "/" + f; }
// Widens byte by byte, which is right for ASCII such as paths and port numbers, but does not
// decode UTF-8.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// The pointer leads into s and is valid only while s lives unchanged, so do not pass a temporary
// whose pointer is used after the statement.
const VUN_UTF16* U(const std::u16string& s) { return reinterpret_cast<const VUN_UTF16*>(s.c_str()); }

// Starts the layer on the first call and hands out the stored result later, a failure included.
// The benchmarks here call it before anything else and leave the layer running for those that
// follow.
bool StartLayer() {
    static const bool started = [] {
        ThrProcInit();
        ct_level = 0;
        static const std::u16string library = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto.so";
        // Static, so the pointers placed in the record stay valid after the initialiser has
        // returned.
        static const std::u16string server = W(P("server.pse")), anon = W(P("anon.pse"));
        static const std::u16string suites = u"PFS:HIGH";
        vunssl_init_params p{};
        p.size = sizeof p;
        p.user_flags = 1 | 4;
        p.library_name = U(library);
        p.server_pse = U(server);
        p.anonymous_pse = U(anon);
        // The PKI is tested first: without a folder, P would have produced paths such as
        // /server.pse, and the start is not attempted with them.
        return !Pki().empty() && VunSSLInit(1, &p, nullptr) == 0;
    }();
    return started;
}

// Opens a listener on the loopback address with a port chosen by the kernel, so parallel runs do
// not collide. On failure it returns -1 and leaves *port as it was.
int Listen(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) return -1;
    socklen_t len = sizeof a;
    // bind was given port 0; this reads back the port that was really assigned, in network byte
    // order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    // Without this, Nagle's algorithm could hold back a small segment until the previous one is
    // acknowledged, and the round trips would measure that delay. The peer sets it on its end too.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One context for all connection threads, built once and kept until the process ends. Sharing it
// matters for resumption: the server's session cache belongs to the context, so a context per
// connection would find no earlier session.
SSL_CTX* RawServerCtx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(c, P("server.chain.pem").c_str());
        SSL_CTX_use_PrivateKey_file(c, P("server.key").c_str(), SSL_FILETYPE_PEM);
        // The cap also binds the layer's clients. Under TLS 1.3 the cipher list below would not
        // apply, and sessions would be resumed in another way.
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(c, kSuite);
        // Without tickets, TLS 1.2 resumption goes by session ID and needs the entry in this
        // context's cache.
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        // Sessions are reused only within an equal ID context; 5 is the length of the string
        // without its terminator.
        SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>("bench"), 5);
        return c;
    }();
    return ctx;
}

SSL_CTX* RawClientCtx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(c, kSuite);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        SSL_CTX_load_verify_locations(c, P("root.crt").c_str(), nullptr);
        // The client checks the chain against the run's root, so a full handshake includes that
        // work. A resumed one carries no certificate and skips it.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        return c;
    }();
    return ctx;
}

// The peer: a raw OpenSSL server thread per connection. The first byte the
// client sends chooses echo ('E', or 0 for NI's framed messages, echoed
// whole) or sink ('S': reads kBulk bytes, answers 1).
class Peer {
public:
    // The listener is ready before the thread starts, so port() is valid once the constructor
    // returns, and a client that connects before accept4 runs waits in the backlog.
    Peer() {
        listener_ = Listen(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Peer() {
        // The flag is set before the shutdown that wakes accept4, so the serving loop finds it set
        // whichever way it comes round.
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Any failed accept ends the loop, which is how the destructor's shutdown stops the
            // thread.
            if (fd < 0) return;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The descriptor is passed by value and belongs to the new thread, which closes it.
            // Detaching lets the loop accept the next client while earlier ones are still being
            // served.
            std::thread([fd] { Connection(fd); }).detach();
        }
    }
    // Static, so a detached thread touches no member of Peer and does not depend on the object's
    // lifetime. It runs the handshake, takes the mode byte, then echoes or counts until the client
    // ends the session or an error occurs.
    static void Connection(int fd) {
        SSL* ssl = SSL_new(RawServerCtx());
        SSL_set_fd(ssl, fd);
        char mode = 0;
        if (SSL_accept(ssl) == 1 && SSL_read(ssl, &mode, 1) == 1) {
            // An NI message's first length byte: echoed with the rest.
            if (mode == 0) mode = SSL_write(ssl, &mode, 1) == 1 ? 'E' : 'X';
            std::vector<char> buf(65536);
            size_t total = 0;
            for (;;) {
                const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                if (mode == 'E') {
                    if (SSL_write(ssl, buf.data(), n) != n) break;
                } else if ((total += static_cast<size_t>(n)) >= kBulk) {
                    // Subtracting instead of zeroing carries surplus bytes into the next round. In
                    // Bulk there are none: the client waits for the answer after 4096 writes of
                    // 16384 bytes, so the total returns to 0.
                    total -= kBulk;
                    if (SSL_write(ssl, "A", 1) != 1) break;
                }
            }
        }
        // A session ended without close_notify would leave the cache.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        // SSL_set_fd leaves the descriptor to the caller, so SSL_free did not close it.
        close(fd);
    }
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Created on first use and deliberately not a static object: no destructor runs at exit while
// detached connection threads may still be busy.
Peer& ThePeer() {
    static Peer* peer = new Peer;
    return *peer;
}

// A client of the layer (non-blocking or mode OLD) or of raw OpenSSL.
enum class Kind { LayerNB, LayerOld, Raw };

// One client connection with its handshake done in the constructor. Depending on kind, either hdl
// or ssl is set and the other stays null, which the destructor relies on. It owns the descriptor
// and the session, so it must not be copied. Check ok before use: it turns true only after both
// the handshake and the mode byte have succeeded.
struct Conn {
    Kind kind;
    int fd = -1;
    SSSL_HDL hdl = nullptr;
    SSL* ssl = nullptr;

    Conn(Kind k, int port, char mode) : kind(k) {
        fd = Connect(port);
        if (kind == Kind::Raw) {
            ssl = SSL_new(RawClientCtx());
            SSL_set_fd(ssl, fd);
            // Makes verification compare the certificate's name too; otherwise any certificate
            // issued under the root would be accepted.
            SSL_set1_host(ssl, "localhost");
            if (SSL_connect(ssl) != 1) return;
        } else {
            VunSSLSessionInit(&hdl, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT);
            SI_SOCK s{fd, AF_INET, SOCK_STREAM, 0};
            VunSSLSetSiSock(hdl, &s);
            VunSSLSetTargetHostname(hdl, u"localhost");
            if (kind == Kind::LayerOld) {
                VunSSLSetSessionParam(hdl, SSSL_SPARAM_BLOCKING_TYPE, 2, nullptr);
                if (VunSSLSessionStart(hdl) != 0) return;
            } else if (!HandshakeNB()) {
                return;
            }
        }
        // The mode byte travels as the first application data. The peer reads exactly one byte for
        // it, so whatever the benchmark sends next is payload.
        ok = Write(&mode, 1);
    }
    ~Conn() {
        // The session goes before the descriptor, because ending it may still use the socket.
        if (hdl != nullptr) VunSSLSessionDone(&hdl);
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    bool ok = false;

    // Waits for one direction, writing if io asks for it and reading otherwise. The result of poll
    // is not needed: callers try their call again, so a timeout after 10 seconds merely leads to
    // another attempt.
    void Wait(unsigned io) const {
        pollfd p{fd, static_cast<short>((io & SSSL_IO_NEED_WRITE) != 0 ? POLLOUT : POLLIN), 0};
        poll(&p, 1, 10000);
    }
    // Drives the handshake with empty reads and writes, picking the direction from io each time. A
    // return of 0 does not end it alone: bits 0x100 and 0x200 of io must both be clear as well.
    // Any other return code than 0 or would-block stops the loop and gives false.
    bool HandshakeNB() {
        unsigned io = 0;
        int rc = VunSSLSessionStartNB(hdl, 0, 0, &io);
        while (rc == SSSLRC_EWOULDBLOCK || (rc == 0 && (io & 0x300) != 0)) {
            Wait(io);
            int n = 0;
            unsigned char more = 0;
            rc = (io & SSSL_IO_NEED_WRITE) != 0 ? VunSSLWriteNB(hdl, nullptr, 0, 0, 0, &io, &n)
                                                : VunSSLReadNB(hdl, nullptr, 0, 0, 0, &more, &io, &n);
        }
        return rc == 0;
    }
    // Returns true only when all bytes have been taken; a call that accepts part of them advances
    // at, and the next one offers the rest. For example, 1024 bytes of which 1000 are accepted
    // leave a second call with 24.
    bool Write(const char* data, size_t length) {
        size_t at = 0;
        while (at < length) {
            int n = 0;
            const int len = static_cast<int>(length - at);
            if (kind == Kind::Raw) {
                n = SSL_write(ssl, data + at, len);
                if (n <= 0) return false;
            } else if (kind == Kind::LayerOld) {
                if (VunSSLWrite(hdl, data + at, len, -1, &n) != 0) return false;
            } else {
                unsigned io = 0;
                const int rc = VunSSLWriteNB(hdl, data + at, len, 0, 0, &io, &n);
                // Would-block is a normal outcome here, not an error: the loop waits until the
                // socket is writable and goes on from the bytes taken so far.
                if (rc != 0 && rc != SSSLRC_EWOULDBLOCK) return false;
                if (rc == SSSLRC_EWOULDBLOCK) Wait(SSSL_IO_NEED_WRITE);
            }
            at += static_cast<size_t>(n);
        }
        if (kind == Kind::LayerNB) {
            // Whatever is still pending goes out before the call counts as done.
            unsigned io = SSSL_IO_NEED_WRITE;
            // io starts with the write bit set, so at least one empty write is made to learn the
            // real state. If pending bytes stayed behind, the peer would lack part of the message
            // and the following Read would wait for an echo that cannot come.
            while ((io & SSSL_IO_NEED_WRITE) != 0) {
                int n = 0;
                if (VunSSLWriteNB(hdl, nullptr, 0, 0, 0, &io, &n) == SSSLRC_EWOULDBLOCK) Wait(io);
            }
        }
        return true;
    }
    // Returns true only with exactly length bytes in data, collecting short reads. A length beyond
    // what the peer will send makes it wait, so callers ask for no more than they are owed.
    bool Read(char* data, size_t length) {
        size_t at = 0;
        while (at < length) {
            int n = 0;
            const int len = static_cast<int>(length - at);
            if (kind == Kind::Raw) {
                n = SSL_read(ssl, data + at, len);
                if (n <= 0) return false;
            } else if (kind == Kind::LayerOld) {
                if (VunSSLRead(hdl, data + at, len, -1, &n) != 0) return false;
            } else {
                unsigned io = 0;
                unsigned char more = 0;
                const int rc = VunSSLReadNB(hdl, data + at, len, 0, 0, &more, &io, &n);
                if (rc != 0 && rc != SSSLRC_EWOULDBLOCK) return false;
                // Waits only if nothing was delivered and the layer holds nothing more. Bytes
                // already taken off the socket do not make it readable, so polling with more set
                // could sit out the whole timeout.
                if (n == 0 && !more) Wait(io);
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }
};

void RoundTrips(benchmark::State& state, Kind kind) {
    if (!StartLayer()) return state.SkipWithError("layer start failed");
    Conn c(kind, ThePeer().port(), 'E');
    if (!c.ok) return state.SkipWithError("handshake failed");
    std::vector<char> out(kRoundTrip, 'r'), in(kRoundTrip);
    // Counting begins after the constructor, which keeps the handshake's reads out. The peer's
    // thread reads through the same functions, but on its own descriptor, so it is not counted.
    g_reads = 0;
    g_counted_fd = c.fd;
    for (auto _ : state) {
        if (!c.Write(out.data(), out.size()) || !c.Read(in.data(), in.size()))
            return state.SkipWithError("I/O");
    }
    // Must be switched off before the connection closes, because the kernel may give the same
    // number to a later descriptor.
    g_counted_fd = -1;
    state.counters["recv/round trip"] = benchmark::Counter(static_cast<double>(g_reads) / state.iterations());
    // Each round trip moves 1024 bytes out and 1024 back, so it counts as 2048.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundTrip * 2));
}
void BM_RoundTrip1K_LayerNB(benchmark::State& s) { RoundTrips(s, Kind::LayerNB); }
void BM_RoundTrip1K_LayerOld(benchmark::State& s) { RoundTrips(s, Kind::LayerOld); }
void BM_RoundTrip1K_Anchor_RawOpenssl(benchmark::State& s) { RoundTrips(s, Kind::Raw); }
// Wall-clock time is used because part of each round trip is spent in the peer's thread and in
// waiting, which the CPU time of this thread would leave out.
BENCHMARK(BM_RoundTrip1K_LayerNB)->UseRealTime();
BENCHMARK(BM_RoundTrip1K_LayerOld)->UseRealTime();
BENCHMARK(BM_RoundTrip1K_Anchor_RawOpenssl)->UseRealTime();

void Bulk(benchmark::State& state, Kind kind) {
    if (!StartLayer()) return state.SkipWithError("layer start failed");
    Conn c(kind, ThePeer().port(), 'S');
    if (!c.ok) return state.SkipWithError("handshake failed");
    std::vector<char> chunk(kChunk, 'b');
    char ack = 0;
    for (auto _ : state) {
        for (size_t sent = 0; sent < kBulk; sent += kChunk) {
            if (!c.Write(chunk.data(), chunk.size())) return state.SkipWithError("write");
        }
        // The answer comes after the peer has decrypted all 64 MiB, so the iteration measures
        // delivery and not just how fast the socket buffers fill.
        if (!c.Read(&ack, 1)) return state.SkipWithError("ack");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}
void BM_Bulk64M_LayerNB(benchmark::State& s) { Bulk(s, Kind::LayerNB); }
void BM_Bulk64M_LayerOld(benchmark::State& s) { Bulk(s, Kind::LayerOld); }
void BM_Bulk64M_Anchor_RawOpenssl(benchmark::State& s) { Bulk(s, Kind::Raw); }
BENCHMARK(BM_Bulk64M_LayerNB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk64M_LayerOld)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk64M_Anchor_RawOpenssl)->UseRealTime()->Unit(benchmark::kMillisecond);

// Receiving: the peer sends 64 MiB (an echo of the client's), the client's
// recv calls are counted per MiB received.
void BulkReceive(benchmark::State& state, Kind kind) {
    if (!StartLayer()) return state.SkipWithError("layer start failed");
    Conn c(kind, ThePeer().port(), 'E');
    if (!c.ok) return state.SkipWithError("handshake failed");
    std::vector<char> chunk(kChunk, 'e'), in(kChunk);
    long reads = 0;
    for (auto _ : state) {
        // One iteration moves 4 MiB each way as 256 chunks, with a single chunk under way at a
        // time: the next is written after the previous echo is complete.
        for (size_t done = 0; done < (4u << 20); done += kChunk) {
            if (!c.Write(chunk.data(), chunk.size())) return state.SkipWithError("write");
            // Switched on after the write, so reads the client makes while sending are left out
            // and the figure describes receiving alone.
            g_counted_fd = c.fd;
            const long before = g_reads;
            if (!c.Read(in.data(), in.size())) return state.SkipWithError("read");
            reads += g_reads - before;
            g_counted_fd = -1;
        }
    }
    // Per MiB received: 10 iterations bring 40 MiB or 2560 chunks, so two reads per chunk would
    // make 5120 reads and show as 128.
    state.counters["recv/MiB"] = benchmark::Counter(static_cast<double>(reads) / (state.iterations() * 4.0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (4u << 20) * 2));
}
void BM_Echo16K_LayerNB(benchmark::State& s) { BulkReceive(s, Kind::LayerNB); }
void BM_Echo16K_LayerOld(benchmark::State& s) { BulkReceive(s, Kind::LayerOld); }
void BM_Echo16K_Anchor_RawOpenssl(benchmark::State& s) { BulkReceive(s, Kind::Raw); }
BENCHMARK(BM_Echo16K_LayerNB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo16K_LayerOld)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo16K_Anchor_RawOpenssl)->UseRealTime()->Unit(benchmark::kMillisecond);

// Handshakes: a new connection each time; full (no session offered) or
// resumed (the previous session offered).
void Handshakes(benchmark::State& state, Kind kind, bool resume) {
    if (!StartLayer()) return state.SkipWithError("layer start failed");
    const int port = ThePeer().port();
    SSL_SESSION* session = nullptr;
    long resumed = 0;
    for (auto _ : state) {
        if (kind == Kind::Raw) {
            const int fd = Connect(port);
            SSL* ssl = SSL_new(RawClientCtx());
            SSL_set_fd(ssl, fd);
            SSL_set1_host(ssl, "localhost");
            // The first raw iteration has no session to offer and is a full handshake, so 100
            // iterations with every later one resumed show 0.99.
            if (resume && session != nullptr) SSL_set_session(ssl, session);
            if (SSL_connect(ssl) != 1) return state.SkipWithError("handshake");
            resumed += SSL_session_reused(ssl);
            // Takes a reference of its own, which outlives SSL_free and is released after the
            // loop. In TLS 1.2 the session is complete as soon as the handshake is, so it can be
            // taken here; later iterations offer this same session.
            if (resume && session == nullptr) session = SSL_get1_session(ssl);
            // A single call sends close_notify and does not wait for the peer's.
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
        } else {
            // Emptying the client cache leaves the layer no earlier session to offer. When
            // resuming, the cache is left alone and supplies the session without help from this
            // function.
            if (!resume) VunISSLFlushClientCache(0);
            Conn c(Kind::LayerNB, port, 'E');
            if (!c.ok) return state.SkipWithError("handshake");
            unsigned char r = 0;
            VunSSLIsSessionResumed(c.hdl, &r);
            resumed += r;
        }
    }
    if (session != nullptr) SSL_SESSION_free(session);
    state.counters["handshakes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The share of resumed handshakes, which shows whether the benchmark measured the intended
    // kind: near 1 when resuming, 0 for full ones.
    state.counters["resumed"] = benchmark::Counter(static_cast<double>(resumed) / state.iterations());
}
void BM_HandshakeFull_Layer(benchmark::State& s) { Handshakes(s, Kind::LayerNB, false); }
void BM_HandshakeFull_Anchor_RawOpenssl(benchmark::State& s) { Handshakes(s, Kind::Raw, false); }
void BM_HandshakeResumed_Layer(benchmark::State& s) { Handshakes(s, Kind::LayerNB, true); }
void BM_HandshakeResumed_Anchor_RawOpenssl(benchmark::State& s) { Handshakes(s, Kind::Raw, true); }
BENCHMARK(BM_HandshakeFull_Layer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeFull_Anchor_RawOpenssl)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeResumed_Layer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandshakeResumed_Anchor_RawOpenssl)->UseRealTime()->Unit(benchmark::kMicrosecond);

// `openssl s_time -new` against the layer's server: a further figure.
void BM_STimeAgainstLayerServer(benchmark::State& state) {
    if (!StartLayer()) return state.SkipWithError("layer start failed");
    int port = 0;
    const int lfd = Listen(&port);
    std::atomic<bool> stop{false};
    // The thread refers to this function's locals, so it must be joined before they go out of
    // scope. It serves one connection at a time.
    std::thread server([&] {
        while (!stop) {
            pollfd p{lfd, POLLIN, 0};
            // The 100 ms limit lets the thread notice stop; blocked in accept4 it would wait for a
            // client that no longer comes.
            if (poll(&p, 1, 100) <= 0) continue;
            const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            SSSL_HDL h = nullptr;
            VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT);
            SI_SOCK s{fd, AF_INET, SOCK_STREAM, 0};
            VunSSLSetSiSock(h, &s);
            VunSSLSetSessionParam(h, SSSL_SPARAM_BLOCKING_TYPE, 1, nullptr);
            VunSSLSessionStart(h);
            VunSSLSessionDoneNB(&h, SSSL_NBF_SHUTDOWN_MODE, 100, nullptr);
            close(fd);
        }
    });
    double rate = 0;
    for (auto _ : state) {
        const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                                " -new -time 3 -cipher " + kSuite + " 2>/dev/null";
        FILE* f = popen(cmd.c_str(), "r");
        char line[256];
        while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
            // Two tests pick the summary with the rate, whose number follows the semicolon: "1200
            // connections in 0.60s; 2000.00 connections/user sec" gives 2000. That is per second
            // of the client's user CPU time, not of elapsed time. If no line matches, rate keeps
            // its value.
            if (std::strstr(line, "connections/user sec") != nullptr &&
                std::strstr(line, "connections in") != nullptr)
                rate = std::atof(std::strstr(line, "; ") + 2);
        }
        if (f != nullptr) pclose(f);
    }
    stop = true;
    // The thread polls the listener until it ends, so the join comes before the close.
    server.join();
    close(lfd);
    state.counters["connections/user s"] = rate;
}
// One iteration is enough, as s_time itself repeats handshakes for 3 seconds.
BENCHMARK(BM_STimeAgainstLayerServer)->Iterations(1)->Unit(benchmark::kSecond);

// NI messages of 100 B and 34048 B over TLS (NiWriteWithSslState and
// NiReadWithSslState on an NI handle with a session, the raw OpenSSL peer
// echoing) against plain NI (the same calls on a plain handle, a plain echo
// thread), as in ni_bench's echo.
void PlainEcho(int fd) {
    // Returns the bytes as they come, without regard to message borders; the NI framing passes
    // through unchanged. The function owns fd and closes it.
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (::send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    close(fd);
}

void NiEcho(benchmark::State& state, bool tls) {
    if (!StartLayer()) return state.SkipWithError("layer start failed");
    VunSSLInstallNiCalls();
    int port = 0, listener = -1;
    std::thread plain;
    if (tls) {
        port = ThePeer().port();
    } else {
        listener = Listen(&port);
        // Accepts exactly one connection, which is all this run opens.
        plain = std::thread([listener] { PlainEcho(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); });
    }
    NI_HDL h = NI_INVALID_HDL;
    const std::u16string service = W(std::to_string(port));
    if (NiHandle(u"127.0.0.1", U(service), 10000, &h) != 0) return state.SkipWithError("connect");
    int ssl = 0;
    unsigned n = 0;
    if (tls) {
        int rc =
            NiSSLStartOnClientConn(h, u"localhost", nullptr, SSSL_AUTH_NO_CLIENT_CERT, nullptr, 10000, &ssl);
        // A timeout only means that the handshake is unfinished. Empty calls carry it on in the
        // direction ssl asks for, and any other code ends the loop.
        while (rc == NIETIMEOUT)
            rc = (ssl & NI_SSL_WANT_WRITE) != 0 ? NiWriteWithSslState(h, nullptr, 0, 1, &n, &ssl)
                                                : NiReadWithSslState(h, nullptr, 0, 1, &n, &ssl);
        if (rc != 0) return state.SkipWithError("handshake");
    }
    // The TLS peer takes the first byte as its mode, so the length prefix must begin with 0. It
    // does for both sizes, 100 being 0x00000064 and 34048 being 0x00008500, and would stop doing
    // so at 16777216.
    const int size = static_cast<int>(state.range(0));
    std::vector<unsigned char> msg(static_cast<size_t>(size), 'm'), back(static_cast<size_t>(size));
    for (auto _ : state) {
        if (NiWriteWithSslState(h, msg.data(), size, -1, &n, &ssl) != 0 ||
            NiReadWithSslState(h, back.data(), size, -1, &n, &ssl) != 0)
            return state.SkipWithError("I/O");
    }
    NiCloseHandle(h);
    // Must follow NiCloseHandle: the echo thread ends when it sees the connection close, so
    // joining earlier would block for good.
    if (plain.joinable()) plain.join();
    if (listener >= 0) close(listener);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}
void BM_NiEcho_Tls(benchmark::State& s) { NiEcho(s, true); }
void BM_NiEcho_Anchor_PlainNi(benchmark::State& s) { NiEcho(s, false); }
BENCHMARK(BM_NiEcho_Tls)->Arg(100)->Arg(34048)->UseRealTime();
BENCHMARK(BM_NiEcho_Anchor_PlainNi)->Arg(100)->Arg(34048)->UseRealTime();

}  // namespace
