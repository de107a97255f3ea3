// Test support for the cryptographic library: binding it like the layer does,
// the per-run PKI, real OpenSSL peers as child processes, loopback sockets,
// and a connection driven over memory records.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "process/dlux.h"
#include "tls/cryptolib.h"

namespace vctest {

// The library's calls, bound by name through the dynamic loader.
struct Lib {
    DL_HANDLE handle = -1;
#define VCTEST_FIELD(ret, name, params, required) name##_fn name = nullptr;
    VUNCRYPTO_CALLS(VCTEST_FIELD)
#undef VCTEST_FIELD
};

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string LibPath(const char* name) { return std::string(VUNCRYPTO_LIB_DIR) + "/" + name; }

// True when fn lies in the object at path. A name the library does not
// export is still found in its dependencies (OpenSSL's own SSL_read), so a
// binder must check where a function comes from.
inline bool FromFile(void* fn, const std::string& path) {
    Dl_info info{};
    if (dladdr(fn, &info) == 0 || info.dli_fname == nullptr) return false;
    char a[PATH_MAX], b[PATH_MAX];
    return realpath(info.dli_fname, a) != nullptr && realpath(path.c_str(), b) != nullptr &&
           strcmp(a, b) == 0;
}

// Loads FILE and binds every call it exports; returns the count bound.
inline int BindLib(const char* file, Lib* lib) {
    std::string path8 = LibPath(file);
    std::u16string path = Wide(path8);
    if (DlLoadLib(reinterpret_cast<const VUN_UTF16*>(path.c_str()), &lib->handle) != 0) return -1;
    int bound = 0;
#define VCTEST_BIND(ret, name, params, required)                                                         \
    {                                                                                                    \
        void* fn = nullptr;                                                                              \
        if (DlLoadFunc(lib->handle, reinterpret_cast<const VUN_UTF16*>(u"" #name), nullptr, &fn) == 0 && \
            FromFile(fn, path8)) {                                                                       \
            lib->name = reinterpret_cast<name##_fn>(fn);                                                 \
            ++bound;                                                                                     \
        }                                                                                                \
    }
    VUNCRYPTO_CALLS(VCTEST_BIND)
#undef VCTEST_BIND
    return bound;
}

// The default library, bound once per program.
inline Lib& L() {
    static Lib lib;
    static std::once_flag once;
    std::call_once(once, [] {
        if (BindLib("libvuncrypto.so", &lib) == 98) lib.SSL_API_startup();
    });
    return lib;
}

// The test PKI, made by the script into a private folder of the build tree
// the first time a test needs it (each test case is a process of its own),
// and made again when the script changes. Processes wait for each other.
inline const std::string& Pki() {
    static std::string dir;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string target = VUN_TLS_PKI_DIR;
        std::string script = std::string(VUN_SOURCE_DIR) + "/tests/tls/make_pki.sh";
        struct stat st;
        if (stat(script.c_str(), &st) != 0) return;
        std::string stamp = std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + "\n";
        int lock = open((target + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return;
        std::string seen;
        if (FILE* f = fopen((target + "/made").c_str(), "r")) {
            char line[128] = "";
            if (fgets(line, sizeof line, f) != nullptr) seen = line;
            fclose(f);
        }
        bool ok = seen == stamp;
        if (!ok) {
            std::string cmd = "rm -rf '" + target + "' && mkdir -m 700 '" + target + "' && '" + script +
                              "' '" + target + "' > /dev/null";
            if (system(cmd.c_str()) == 0) {
                if (FILE* f = fopen((target + "/made").c_str(), "w")) {
                    ok = fputs(stamp.c_str(), f) >= 0;
                    ok = fclose(f) == 0 && ok;
                }
            }
        }
        close(lock);
        if (ok) dir = target;
    });
    return dir;
}

inline std::string P(const std::string& file) { return Pki() + "/" + file; }

// The interpreter of the Python peers, as the build found it: the program
// itself, not a launcher script in front of it, which under load can take
// longer to start than the peer's whole work.
inline std::string Python() {
#ifdef VUN_PYTHON3
    return VUN_PYTHON3;
#else
    return "python3";
#endif
}

// A child process with its standard input and merged output on pipes.
struct Process {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string output;

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Kill(); }

    bool Start(const std::vector<std::string>& argv) {
        int pin[2], pout[2];
        if (pipe2(pin, O_CLOEXEC) != 0) return false;
        if (pipe2(pout, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            dup2(pout[1], 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        return pid > 0;
    }
    // Reads output until it holds needle or time runs out.
    bool WaitFor(const std::string& needle, int timeout_ms = 60000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output.find(needle) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || !ReadSome(left)) return false;
        }
        return true;
    }
    bool ReadSome(int timeout_ms) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Closes its input and collects output until it exits (its end of the
    // pipe closes), bounded: a pause in its output is no end, since a peer
    // starting or finishing under load may say nothing for seconds.
    int Finish(int timeout_ms = 60000) {
        if (in >= 0) close(in);
        in = -1;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0 || !ReadSome(left)) break;
        }
        return Kill();
    }
    int Kill() {
        int status = -1;
        if (pid > 0) {
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGTERM);
                waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        in = out = -1;
        return status;
    }
    bool Send(const std::string& data) {
        return write(in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
};

// Starts "openssl s_server -accept 0 ..." and returns its port (0 on failure).
inline int StartServer(Process* p, std::vector<std::string> args) {
    std::vector<std::string> argv{"openssl", "s_server", "-accept", "0", "-naccept", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p->Start(argv) || !p->WaitFor("ACCEPT")) return 0;
    size_t at = p->output.find("ACCEPT");
    size_t colon = p->output.find_first_of('\n', at);
    std::string line = p->output.substr(at, colon - at);
    return atoi(line.substr(line.rfind(':') + 1).c_str());
}

inline int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 100; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        usleep(20000);
    }
    close(fd);
    return -1;
}

// A listening loopback socket on an ephemeral port.
inline int ListenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

inline int AcceptWithin(int lfd, int timeout_ms = 60000) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A context with a PSE (NULL: none), verify mode and suites.
inline VC_SSL_CTX* MakeCtx(int type, const std::string& pse, const char* suites = "PFS:HIGH") {
    Lib& l = L();
    VC_SSL_CTX* ctx = nullptr;
    if (l.SSL_CTX_new(&ctx, type == 3 ? 515 : 768, type) != 1) return nullptr;
    l.SSL_CTX_set_options(ctx, type == 3 ? 10 : 5145);
    if (!pse.empty() && l.SSL_CTX_set_default_pse_by_name(ctx, pse.c_str(), nullptr, 0, 0) != 1) {
        l.SSL_CTX_free(ctx);
        return nullptr;
    }
    if (suites != nullptr && l.SSL_CTX_set_default_cipher_suites(ctx, suites) != 1) {
        l.SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// One connection whose records go through memory BIOs; the test moves them.
struct MemConn {
    VC_SSL* ssl = nullptr;
    VC_BIO* rbio = nullptr;
    VC_BIO* wbio = nullptr;
    VC_MemRecord* rrec = nullptr;
    VC_MemRecord* wrec = nullptr;
    std::string inbox;  // received bytes not yet taken by the library

    bool Make(VC_SSL_CTX* ctx, int type, int verify) {
        Lib& l = L();
        return l.SSL_new(&ssl, ctx) == 1 && l.SSL_set_type(ssl, type) == 1 &&
               l.SSL_set_verify_mode(ssl, verify) == 1 && l.BIO_new(&rbio, VC_BIO_TYPE_MEM) == 1 &&
               l.BIO_new(&wbio, VC_BIO_TYPE_MEM) == 1 && l.SSL_set_bio(ssl, rbio, wbio) == 1 &&
               l.SSL_set_read_ahead_mode(ssl, 1) == 1 && l.BIO_mem_get_mem(wbio, &wrec) == 1 &&
               l.BIO_mem_get_mem(rbio, &rrec) == 1;
    }
    ~MemConn() {
        if (ssl != nullptr) L().SSL_free(ssl);
    }
    // Takes what the library wrote.
    std::string TakeOutput() {
        std::string out(wrec->data != nullptr ? wrec->data : "", static_cast<size_t>(wrec->length));
        wrec->length = 0;
        return out;
    }
    // Lends up to max bytes of the inbox to the read record around call().
    template <typename F>
    int Lend(F call, size_t max = SIZE_MAX) {
        size_t n = inbox.size() < max ? inbox.size() : max;
        rrec->data = inbox.data();
        rrec->length = static_cast<int>(n);
        rrec->size = static_cast<int>(n);
        int r = call();
        size_t used = n - static_cast<size_t>(rrec->length);
        inbox.erase(0, used);
        rrec->data = nullptr;
        rrec->length = rrec->size = 0;
        return r;
    }
};

// Moves records between a client and a server in memory until both finish
// the handshake with SSL_connect and SSL_accept; true when both did.
inline bool HandshakeInMemory(MemConn* c, MemConn* s) {
    Lib& l = L();
    int rc = 0, rs = 0;
    for (int i = 0; i < 10 && (rc <= 0 || rs <= 0); ++i) {
        rc = c->Lend([&] { return l.SSL_connect(c->ssl); });
        s->inbox += c->TakeOutput();
        rs = s->Lend([&] { return l.SSL_accept(s->ssl); });
        c->inbox += s->TakeOutput();
    }
    return rc == 1 && rs == 1;
}

// The standard output of a shell command.
inline std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Drives a memory connection over a socket until step() succeeds or fails
// (not wanting more input); returns step's last result.
template <typename F>
int DriveOverSocket(MemConn* c, int fd, F step, int timeout_ms = 10000) {
    Lib& l = L();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int r = c->Lend(step);
        std::string out = c->TakeOutput();
        if (!out.empty() &&
            send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return r;
        int io = -1;
        l.SSL_check_last_io(c->ssl, r, &io);
        if (r > 0 || io != VC_IO_WANT_READ) return r;
        if (!c->inbox.empty()) continue;
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count());
        if (left <= 0 || poll(&p, 1, left) <= 0) return r;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return r;
        c->inbox.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace vctest
