// Test support for TLS sessions of the layer: the layer started with the test
// PKI's PSE files, sessions on loopback sockets, the non-blocking handshake
// and data driven by poll on the IOstate word, and the real peers.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tls/tls.h"
#include "tls/tls_internal.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

namespace tlstest {

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline const VUN_UTF16* U(const std::u16string& s) { return reinterpret_cast<const VUN_UTF16*>(s.c_str()); }

// The layer started with the test PKI: server.pse, client.pse and anon.pse
// as the three default credentials (a name "" leaves that role without one;
// an absolute path is taken as it is). A role without one waits for a
// credential of its sessions' own unless wait is false (user flag 8).
class PkiLayer {
public:
    explicit PkiLayer(const std::string& server = "server.pse", const std::string& client = "client.pse",
                      const std::string& anonymous = "anon.pse", bool wait = true) {
        const auto path = [](const std::string& name) {
            return W(name.empty() || name[0] == '/' ? name : vctest::P(name));
        };
        server_ = path(server);
        client_ = path(client);
        anonymous_ = path(anonymous);
        record_ = *StartRecord();
        record_.user_flags = (server.empty() ? 0 : 1) | (client.empty() ? 0 : 2) |
                             (anonymous.empty() ? 0 : 4) | (wait ? 8 : 0);
        record_.server_pse = server.empty() ? nullptr : U(server_);
        record_.client_pse = client.empty() ? nullptr : U(client_);
        record_.anonymous_pse = anonymous.empty() ? nullptr : U(anonymous_);
        rc_ = VunSSLInit(1, &record_, nullptr);
    }
    ~PkiLayer() { VunSSLDone(); }
    PkiLayer(const PkiLayer&) = delete;
    PkiLayer& operator=(const PkiLayer&) = delete;
    int rc() const { return rc_; }

private:
    std::u16string server_, client_, anonymous_;
    vunssl_init_params record_{};
    int rc_ = -1;
};

// The descriptor behind a session handle.
inline SSSL_HDL_DESC* D(SSSL_HDL h) { return static_cast<SSSL_HDL_DESC*>(h); }

// The Python peers' script.
inline std::string Peers() { return std::string(VUN_SOURCE_DIR) + "/tests/tls/tls_test_peers.py"; }

// The arguments of an OpenSSL server with the test PKI's leaf certificate and
// key, and its chain ("" sends none).
inline std::vector<std::string> ServeArgs(const std::string& leaf, const std::string& chain = "inter.crt") {
    std::vector<std::string> args{"-cert", vctest::P(leaf + ".crt"), "-key", vctest::P(leaf + ".key")};
    if (!chain.empty()) {
        args.push_back("-cert_chain");
        args.push_back(vctest::P(chain));
    }
    return args;
}

inline SI_SOCK Sock(int fd, int family = AF_INET) { return SI_SOCK{fd, family, SOCK_STREAM, 0}; }

// How often a text holds a line or part of one.
inline int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline int MsLeft(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for what *IOstate asks (write when bit 2 is set, else read).
inline bool WaitFor(int fd, unsigned io, std::chrono::steady_clock::time_point end) {
    pollfd p{fd, static_cast<short>((io & SSSL_IO_NEED_WRITE) != 0 ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, MsLeft(end)) > 0;
}

// A non-blocking handshake to its end, as NI drives it: the start, then
// zero-length reads and writes whenever the socket is ready for what the
// IOstate word asks, with flags. Returns the last code.
inline int DriveStartNB(SSSL_HDL hdl, int fd, int timeout_ms = 60000, unsigned* last_io = nullptr,
                        unsigned flags = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    unsigned io = 0;
    int rc = VunSSLSessionStartNB(hdl, 0, 0, &io);
    while ((rc == SSSLRC_EWOULDBLOCK || (rc == 0 && (io & 0x300) != 0)) && MsLeft(end) > 0) {
        WaitFor(fd, io, end);
        int n = 0;
        if ((io & SSSL_IO_NEED_WRITE) != 0) {
            rc = VunSSLWriteNB(hdl, nullptr, 0, flags, 0, &io, &n);
        } else {
            unsigned char more = 0;
            rc = VunSSLReadNB(hdl, nullptr, 0, flags, 0, &more, &io, &n);
        }
    }
    if (last_io != nullptr) *last_io = io;
    return rc;
}

// Writes through hdl, with a small send buffer on fd below it, until nothing
// more goes: -71 then, or the first failure.
inline int FillBelowNB(SSSL_HDL hdl, int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string block(65536, 'f');
    unsigned io = 0;
    int written = 0;
    int rc = 0;
    for (int i = 0; i < 200 && rc == 0; ++i)
        rc = VunSSLWriteNB(hdl, block.data(), 65536, 0, 0, &io, &written);
    return rc;
}

// Writes all of data through VunSSLWriteNB: 0 or the first failure.
inline int WriteAllNB(SSSL_HDL hdl, int fd, const std::string& data, int timeout_ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t at = 0;
    unsigned io = 0;
    int rc = 0;
    while ((at < data.size() || (io & SSSL_IO_NEED_WRITE) != 0) && MsLeft(end) > 0) {
        int written = 0;
        const int len = static_cast<int>(data.size() - at);
        rc = VunSSLWriteNB(hdl, data.data() + at, len, 0, 0, &io, &written);
        at += static_cast<size_t>(written);
        if (rc != 0 && rc != SSSLRC_EWOULDBLOCK) return rc;
        if (rc == SSSLRC_EWOULDBLOCK || (io & SSSL_IO_NEED_WRITE) != 0) WaitFor(fd, SSSL_IO_NEED_WRITE, end);
    }
    return at == data.size() ? 0 : SSSLRC_EWOULDBLOCK;
}

// Reads through VunSSLReadNB until want bytes arrived or the peer closed;
// the last code goes to *rc.
inline std::string ReadNB(SSSL_HDL hdl, int fd, size_t want, int* rc, int timeout_ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    std::vector<char> buf(65536);
    *rc = 0;
    while (got.size() < want && MsLeft(end) > 0) {
        unsigned io = 0;
        unsigned char more = 0;
        int n = 0;
        *rc = VunSSLReadNB(hdl, buf.data(), static_cast<int>(buf.size()), 0, 0, &more, &io, &n);
        got.append(buf.data(), static_cast<size_t>(n));
        if (*rc != 0 && *rc != SSSLRC_EWOULDBLOCK) break;
        if (n == 0 && !more) WaitFor(fd, io, end);
    }
    return got;
}

inline std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// True while a socket listens on 127.0.0.1:port (read from /proc, so that no
// probe connection uses up a peer's single accept).
// Whether the process pid listens on 127.0.0.1:port: the listening socket's
// inode in /proc/net/tcp is one of the process's descriptors. Another
// program that took the port meanwhile does not count.
inline bool Listening(int port, pid_t pid) {
    FILE* f = std::fopen("/proc/net/tcp", "r");
    if (f == nullptr) return false;
    char line[512];
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    unsigned long inode = 0;
    while (inode == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        char local[64] = "", remote[64] = "", state[8] = "";
        unsigned long node = 0;
        if (std::sscanf(line, "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &node) ==
                4 &&
            std::strcmp(local, want) == 0 && std::strcmp(state, "0A") == 0)
            inode = node;
    }
    std::fclose(f);
    if (inode == 0) return false;
    char socket[64];
    std::snprintf(socket, sizeof socket, "socket:[%lu]", inode);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool ours = false;
    while (dirent* e = readdir(dir)) {
        char target[64] = "";
        const std::string link = fds + "/" + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strcmp(target, socket) == 0) ours = true;
    }
    closedir(dir);
    return ours;
}

// Starts "openssl s_server -quiet" (which prints no port) on a port chosen
// here, trying another when some other program took it meanwhile; the port,
// or 0.
inline int StartQuietServer(vctest::Process* p, const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port = 0;
        const int probe = vctest::ListenLoopback(&port);
        if (probe < 0) continue;
        close(probe);
        std::vector<std::string> argv{"openssl",  "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                      "-naccept", "1",        "-quiet"};
        argv.insert(argv.end(), args.begin(), args.end());
        p->Kill();
        p->output.clear();
        if (!p->Start(argv)) return 0;
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
                p->pid = -1;
                break;
            }
            if (Listening(port, p->pid)) return port;
            usleep(20000);
        }
    }
    return 0;
}

// A session of the layer and its socket, both closed at the end.
struct SocketSession {
    SSSL_HDL hdl = nullptr;
    int fd = -1;
    SocketSession() = default;
    ~SocketSession() {
        if (hdl != nullptr) VunSSLSessionDone(&hdl);
        if (fd >= 0) close(fd);
    }
    SocketSession(const SocketSession&) = delete;
    SocketSession& operator=(const SocketSession&) = delete;
    // The handshake, non-blocking, to its end.
    int Start() { return DriveStartNB(hdl, fd); }
};

// A client session of the layer on a fresh loopback connection to port,
// naming target as the server it expects ("" names none).
struct ClientSession : SocketSession {
    int init_rc = -1;
    ClientSession(int port, const std::u16string& target, int auth = SSSL_AUTH_NO_CLIENT_CERT) {
        fd = vctest::ConnectLoopback(port);
        init_rc = VunSSLSessionInit(&hdl, SSSL_ROLE_CLIENT, auth);
        EXPECT_EQ(init_rc, 0);
        if (init_rc != 0) return;
        SI_SOCK s = Sock(fd);
        EXPECT_EQ(VunSSLSetSiSock(hdl, &s), 0);
        if (!target.empty()) {
            EXPECT_EQ(VunSSLSetTargetHostname(hdl, U(target)), 0);
        }
    }
    ClientSession(int port, const std::string& target, int auth = SSSL_AUTH_NO_CLIENT_CERT)
        : ClientSession(port, W(target), auth) {}
    int state() const { return D(hdl)->state; }
    bool Resumed() {
        unsigned char resumed = 2;
        EXPECT_EQ(VunSSLIsSessionResumed(hdl, &resumed), 0);
        return resumed == 1;
    }
    std::string Detail() {
        const VUN_UTF16* detail = nullptr;
        VunSSLSessionLastError(hdl, nullptr, nullptr, nullptr, &detail, nullptr);
        return Narrow(detail);
    }
};

// A server session of the layer on the next connection accepted on lfd,
// with a credential bundle of its own when one is given.
struct ServerSession : SocketSession {
    explicit ServerSession(int lfd, int auth = SSSL_AUTH_NO_CLIENT_CERT, CRED_BUNDLE* bundle = nullptr) {
        fd = vctest::AcceptWithin(lfd, 60000);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(VunSSLSessionInit(&hdl, SSSL_ROLE_SERVER, auth), 0);
        SI_SOCK s = Sock(fd);
        EXPECT_EQ(VunSSLSetSiSock(hdl, &s), 0);
        if (bundle != nullptr) {
            EXPECT_EQ(VunSSLSetSessionCredBundle(hdl, bundle), 0);
        }
    }
};

// A pointer as the trace writes it: bare hex, or (nil).
inline std::string Ptr(const void* p) {
    if (p == nullptr) return "(nil)";
    char text[32];
    snprintf(text, sizeof text, "%lx", reinterpret_cast<unsigned long>(p));
    return text;
}

// A client and a server session of the layer on the two ends of a socket
// pair, driven in turn on one thread.
struct SessionPair {
    SSSL_HDL client = nullptr;
    SSSL_HDL server = nullptr;
    int fds[2] = {-1, -1};
    int client_rc = -1, server_rc = -1;
    unsigned client_io = 0, server_io = 0;

    explicit SessionPair(int client_auth = SSSL_AUTH_NO_CLIENT_CERT,
                         int server_auth = SSSL_AUTH_NO_CLIENT_CERT, const char16_t* target = u"localhost") {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, client_auth), 0);
        EXPECT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, server_auth), 0);
        SI_SOCK c = Sock(fds[0], AF_UNIX), s = Sock(fds[1], AF_UNIX);
        EXPECT_EQ(VunSSLSetSiSock(client, &c), 0);
        EXPECT_EQ(VunSSLSetSiSock(server, &s), 0);
        if (target != nullptr) {
            EXPECT_EQ(VunSSLSetTargetHostname(client, target), 0);
        }
    }
    ~SessionPair() {
        if (client != nullptr) VunSSLSessionDone(&client);
        if (server != nullptr) VunSSLSessionDone(&server);
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;

    static bool Running(int rc, unsigned io) {
        return rc == SSSLRC_EWOULDBLOCK || (rc == 0 && (io & 0x300) != 0);
    }
    static int Step(SSSL_HDL hdl, unsigned* io, unsigned flags = 0) {
        int n = 0;
        if ((*io & SSSL_IO_NEED_WRITE) != 0) return VunSSLWriteNB(hdl, nullptr, 0, flags, 0, io, &n);
        unsigned char more = 0;
        return VunSSLReadNB(hdl, nullptr, 0, flags, 0, &more, io, &n);
    }
    // Both handshakes to their ends, the client's calls with client_flags;
    // true when both succeeded. Only the two steps change the bytes waiting
    // on the pair: rounds that change neither those nor an answer repeat
    // alike for ever, so a stuck handshake is given up after two seconds of
    // them rather than at the time limit. Unchanged rounds are counted too,
    // so that a stall of this process alone gives nothing up.
    bool Handshake(int timeout_ms = 60000, unsigned client_flags = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        client_rc = VunSSLSessionStartNB(client, client_flags, 0, &client_io);
        server_rc = VunSSLSessionStartNB(server, 0, 0, &server_io);
        auto waiting = [this](int i) {
            int n = -1;
            return ioctl(fds[i], FIONREAD, &n) == 0 ? n : -1;
        };
        auto now = [this, &waiting] {
            return std::tuple{client_rc, client_io, server_rc, server_io, waiting(0), waiting(1)};
        };
        auto last = now();
        auto changed = std::chrono::steady_clock::now();
        int unchanged_rounds = 0;
        while ((Running(client_rc, client_io) || Running(server_rc, server_io)) && MsLeft(end) > 0 &&
               (unchanged_rounds < 100 ||
                std::chrono::steady_clock::now() - changed < std::chrono::seconds(2))) {
            pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            poll(p, 2, 10);
            if (Running(client_rc, client_io)) client_rc = Step(client, &client_io, client_flags);
            if (Running(server_rc, server_io)) server_rc = Step(server, &server_io);
            if (now() != last) {
                last = now();
                changed = std::chrono::steady_clock::now();
                unchanged_rounds = 0;
            } else {
                ++unchanged_rounds;
            }
        }
        return client_rc == 0 && server_rc == 0;
    }
    // The client's blocking handshake on a thread of its own, in block mode
    // mode (-1: the process default), the server's non-blocking one here;
    // true when both succeeded.
    bool BlockingHandshake(int mode = -1) {
        if (mode != -1 && VunSSLSetSessionParam(client, SSSL_SPARAM_BLOCKING_TYPE, mode, nullptr) != 0)
            return false;
        std::thread peer([this] { client_rc = VunSSLSessionStart(client); });
        server_rc = DriveStartNB(server, fds[1]);
        peer.join();
        return client_rc == 0 && server_rc == 0;
    }
};

}  // namespace tlstest
