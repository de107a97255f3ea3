// The TLS layer's frame beside its anchors in one run: the exit of a
// successful call at trace level 0 against the same call without tracing,
// the registry check of a handle against a plain magic check, client-cache
// lookups against std::unordered_map with a mutex, the layer's socket
// reads and writes of 64 KiB against raw send and recv, and, as a sanity
// figure only, the layer's start (library load to "SSL ready") beside the
// start of `openssl version`.
//   build/bench/tls_layer_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "process/dptrc.h"
#include "process/thr.h"
#include "tls/tls_credentials.h"
#include "tls/tls_internal.h"
#include "tls/tls_session_cache.h"
#include "tls/tls_socket_io.h"

namespace {

// The start runs once per process in real use; a few rounds give the figure.
// Runs before the cache benchmarks, which keep the layer started.
void BM_LayerStartStop(benchmark::State& state) {
    ThrProcInit();
    ct_level = 0;
    static const std::u16string library = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto.so";
    vunssl_init_params record{};
    record.size = sizeof record;
    record.user_flags = 8;
    record.library_name = library.c_str();
    for (auto _ : state) {
        if (VunSSLInit(1, &record, nullptr) != 0) state.SkipWithError("start failed");
        VunSSLDone();
    }
}
BENCHMARK(BM_LayerStartStop)->Iterations(5)->Unit(benchmark::kMillisecond);

extern "C" char** environ;
void BM_LayerStartStop_Anchor_OpensslVersion(benchmark::State& state) {
    for (auto _ : state) {
        char arg0[] = "openssl", arg1[] = "version";
        char* argv[] = {arg0, arg1, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}
BENCHMARK(BM_LayerStartStop_Anchor_OpensslVersion)->Iterations(5)->Unit(benchmark::kMillisecond);

SSSL_HDL_DESC* SharedHdl() {
    static SSSL_HDL_DESC* hdl = [] {
        ct_level = 0;
        return VunISSLNewHdl();
    }();
    return hdl;
}

// A public call's frame around no work.
[[gnu::noinline]] int CallTraced(SSSL_HDL_DESC* hdl) {
    const int rc = 0;
    if (ct_level >= 2 || rc != 0) VunPSSLApiTrace(hdl, u"VunSSLBench", rc, 0);
    return rc;
}
[[gnu::noinline]] int CallPlain(SSSL_HDL_DESC*) { return 0; }

void BM_ExitTracer_Level0(benchmark::State& state) {
    SSSL_HDL_DESC* hdl = SharedHdl();
    for (auto _ : state) benchmark::DoNotOptimize(CallTraced(hdl));
}
BENCHMARK(BM_ExitTracer_Level0);

void BM_ExitTracer_Anchor_NoTrace(benchmark::State& state) {
    SSSL_HDL_DESC* hdl = SharedHdl();
    for (auto _ : state) benchmark::DoNotOptimize(CallPlain(hdl));
}
BENCHMARK(BM_ExitTracer_Anchor_NoTrace);

// Each thread checks a handle of its own, as each session is used by one
// thread at a time.
void BM_HandleCheck_Registry(benchmark::State& state) {
    SharedHdl();
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    for (auto _ : state) benchmark::DoNotOptimize(VunISSLCheckHdl(hdl));
    VunISSLFreeHdl(hdl);
}
BENCHMARK(BM_HandleCheck_Registry)->Threads(1)->Threads(8);

[[gnu::noinline]] int MagicCheck(const void* p) {
    if (p == nullptr || reinterpret_cast<uintptr_t>(p) % 8 != 0) return SSSLERR_BAD_SSSL_HDL;
    return static_cast<const SSSL_HDL_DESC*>(p)->magic == SSSL_HDL_MAGIC ? 0 : SSSLERR_BAD_SSSL_HDL;
}

void BM_HandleCheck_Anchor_Magic(benchmark::State& state) {
    SharedHdl();
    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    for (auto _ : state) benchmark::DoNotOptimize(MagicCheck(hdl));
    VunISSLFreeHdl(hdl);
}
BENCHMARK(BM_HandleCheck_Anchor_Magic)->Threads(1)->Threads(8);

void FreeSession(void* s) { delete static_cast<int*>(s); }
int CopySession(void* connection, void* session) {
    *static_cast<int*>(connection) = *static_cast<int*>(session);
    return 0;
}

std::u16string Host(int i) {
    const std::string s = "host" + std::to_string(i) + ".example";
    return std::u16string(s.begin(), s.end());
}

int DummyCreate(int, const char*, const char*, const char*, int, int, const SSSL_ALPN_LIST*,
                unsigned char* used, void** library_ctx, int* flags, const char** suites) {
    *used = 0;
    *library_ctx = new int(1);
    *flags = 0x200;
    *suites = "";
    return 0;
}
void DummyFree(void* c) { delete static_cast<int*>(c); }
int DummyModify(void*, int, int, unsigned char, int* b, int* a) { return *b = *a = 0; }
int DummyMatch(void*, int, const char*, const char*, int*, long*) { return 0; }
int DummyLifetime(void*, int, const char*) { return 0; }
constexpr KELMSSL_CTX_FUNCS kOps = {DummyCreate, DummyFree, DummyModify, DummyMatch, DummyLifetime};

// The cache filled with n entries of one context.
SSSL_CTX_REC* FilledCache(int n) {
    static SSSL_CTX_REC* ctx = [] {
        ThrProcInit();
        static const std::u16string library = u"" VUNCRYPTO_LIB_DIR "/libvuncrypto.so";
        vunssl_init_params record{};
        record.size = sizeof record;
        record.user_flags = 8;  // no default credential: no PSE files needed
        record.library_name = library.c_str();
        VunSSLInit(0, &record, nullptr);
        unsigned char used = 0;
        SSSL_CRED_ENTRY* cred = nullptr;
        VunISSLAddCredential(&kOps, "bench.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1, &used, &cred);
        return cred->context;
    }();
    static int filled = -1;
    if (filled != n) {
        VunISSLInitCache(5000);
        for (int i = 0; i < n; ++i) {
            const std::u16string host = Host(i);
            SSSL_CACHE* e = nullptr;
            VunISSLAddToCache(host.c_str(), host.size(), nullptr, nullptr, ctx, 5, new int(i), FreeSession,
                              &e);
            VunISSLReleaseCacheEntry(&e, 0);
        }
        filled = n;
    }
    return ctx;
}

// A hit moves its entry to the front; a miss walks the whole cache.
void CacheLookup(benchmark::State& state, bool hit) {
    const int n = static_cast<int>(state.range(0));
    static SSSL_CTX_REC* ctx;
    if (state.thread_index() == 0) ctx = FilledCache(n);
    const std::u16string host = hit ? Host(state.thread_index() % n) : u"absent.example";
    for (auto _ : state) {
        int connection = 0;
        SSSL_CACHE* e = nullptr;
        VunISSLUseSessionCache(host.c_str(), host.size(), nullptr, nullptr, ctx, 5, &connection, CopySession,
                               &e);
        VunISSLReleaseCacheEntry(&e, 0);
        benchmark::DoNotOptimize(connection);
    }
}
void BM_ClientCacheLookup_Hit(benchmark::State& state) { CacheLookup(state, true); }
void BM_ClientCacheLookup_Miss(benchmark::State& state) { CacheLookup(state, false); }
BENCHMARK(BM_ClientCacheLookup_Hit)->Arg(10)->Arg(500)->Arg(5000)->Threads(1)->Threads(8);
BENCHMARK(BM_ClientCacheLookup_Miss)->Arg(10)->Arg(500)->Arg(5000)->Threads(1)->Threads(8);

void BM_ClientCacheLookup_Anchor_UnorderedMap(benchmark::State& state) {
    static std::mutex lock;
    static std::unordered_map<std::u16string, int> map;
    const int n = static_cast<int>(state.range(0));
    if (state.thread_index() == 0) {
        map.clear();
        for (int i = 0; i < n; ++i) map[Host(i)] = i;
    }
    const std::u16string host = Host(state.thread_index() % n);
    for (auto _ : state) {
        std::lock_guard<std::mutex> hold(lock);
        benchmark::DoNotOptimize(map.find(host)->second);
    }
}
BENCHMARK(BM_ClientCacheLookup_Anchor_UnorderedMap)->Arg(10)->Arg(500)->Arg(5000)->Threads(1)->Threads(8);

constexpr int kChunk = 64 * 1024;

// A socketpair whose far end a thread drains (a writer's peer) or fills (a
// reader's peer) until the near end closes.
class Peer {
public:
    explicit Peer(bool fill) {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fd_);
        thread_ = std::thread([this, fill] {
            std::vector<char> buf(kChunk, 'y');
            while (!stop_ && (fill ? send(fd_[1], buf.data(), buf.size(), MSG_NOSIGNAL)
                                   : read(fd_[1], buf.data(), buf.size())) > 0) {
            }
        });
    }
    ~Peer() {
        stop_ = true;
        shutdown(fd_[0], SHUT_RDWR);
        thread_.join();
        close(fd_[0]);
        close(fd_[1]);
    }
    int fd() const { return fd_[0]; }

private:
    int fd_[2];
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A session handle on the near end, non-blocking as the layer's engine wants.
struct SessionOn {
    explicit SessionOn(int fd) : hdl(VunISSLNewHdl()) {
        hdl->si_sock = SI_SOCK{fd, AF_UNIX, SOCK_STREAM, 0};
        hdl->si_sock_ref = &hdl->si_sock;
        VunISSLSiSetBlockmode(hdl->si_sock_ref, 0);
    }
    ~SessionOn() { VunISSLFreeHdl(hdl); }
    SSSL_HDL_DESC* hdl;
};

void BM_NetWrite64K(benchmark::State& state) {
    Peer peer(false);
    SessionOn session(peer.fd());
    const std::vector<char> data(kChunk, 'x');
    for (auto _ : state) {
        int timeout = -1, written = 0;
        VunISSLNetWrite(session.hdl, data.data(), kChunk, &timeout, &written);
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_NetWrite64K);

void BM_NetWrite64K_Anchor_Send(benchmark::State& state) {
    Peer peer(false);
    const std::vector<char> data(kChunk, 'x');
    for (auto _ : state) {
        for (size_t sent = 0; sent < data.size();) {
            const ssize_t n = send(peer.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_NetWrite64K_Anchor_Send);

void BM_NetRead64K(benchmark::State& state) {
    Peer peer(true);
    SessionOn session(peer.fd());
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        int timeout = -1, got = 0;
        VunISSLNetRead(session.hdl, buf.data(), kChunk, kChunk, &timeout, &got);
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_NetRead64K);

void BM_NetRead64K_Anchor_Recv(benchmark::State& state) {
    Peer peer(true);
    std::vector<char> buf(kChunk);
    for (auto _ : state) {
        for (size_t got = 0; got < buf.size();) {
            const ssize_t n = recv(peer.fd(), buf.data() + got, buf.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_NetRead64K_Anchor_Recv);

}  // namespace
