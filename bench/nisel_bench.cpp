// NI select sets beside their anchors in one run: a wait over 100 to 10,000
// socket pairs with 1 or 10 active against poll(2) and epoll_wait on the same
// descriptors; membership churn against std::unordered_map; the wakeup
// channel's latency against an eventfd waking a poll on another thread.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ni/nisel.h"
#include "ni/niwakeup.h"

namespace {

void raiseFdLimit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

void startNi() {
    static bool started = [] {
        raiseFdLimit();
        ThrProcInit();
        ct_level = 0;
        return NiInit2(12000) == 0;
    }();
    (void)started;
}

// N UNIX-domain pairs, each member end wrapped in a connected NI handle; the
// first `active` peers have one byte written.
struct Pairs {
    std::vector<NITAB*> handles;
    std::vector<int> peers;
    Pairs(int n, int active) {
        for (int i = 0; i < n; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) break;
            NITAB* h = nullptr;
            if (NiICreateHandle(&h, NI_HDL_CONN, &tf) != 0) {
                ::close(sv[0]);
                ::close(sv[1]);
                break;
            }
            h->con.mSocket = {sv[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
            NiISetStat(h, NI_CONNECTED, u"bench");
            handles.push_back(h);
            peers.push_back(sv[1]);
        }
        for (int i = 0; i < active && i < int(peers.size()); ++i) (void)!::write(peers[size_t(i)], "x", 1);
    }
    ~Pairs() {
        for (NITAB* h : handles) NiICloseHandle(h, 0, 0);
        for (int fd : peers) ::close(fd);
    }
};

void BM_NiSelSelect(benchmark::State& st) {
    startNi();
    Pairs p(int(st.range(0)), int(st.range(1)));
    NISEL* set = nullptr;
    NiSelNewSet2(&set, int(p.handles.size()));
    for (NITAB* h : p.handles) NiSelSet(set, h->mHdl, NI_READ, h);
    for (auto _ : st) {
        NiSelSelect(set, 0);
        unsigned char r;
        int n = 0;
        while (NiSelNext(set, &r, nullptr, nullptr, nullptr) != -1) ++n;
        benchmark::DoNotOptimize(n);
    }
    NiSelDestroySet(&set);
}

void BM_Poll(benchmark::State& st) {
    startNi();
    Pairs p(int(st.range(0)), int(st.range(1)));
    std::vector<pollfd> fds;
    for (NITAB* h : p.handles) fds.push_back({h->con.mSocket.socketNo, POLLIN | POLLPRI, 0});
    for (auto _ : st) {
        int n = ::poll(fds.data(), fds.size(), 0);
        int seen = 0;
        for (const pollfd& f : fds)
            if (f.revents != 0) ++seen;
        benchmark::DoNotOptimize(n + seen);
    }
}

void BM_Epoll(benchmark::State& st) {
    startNi();
    Pairs p(int(st.range(0)), int(st.range(1)));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (NITAB* h : p.handles) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLPRI;
        e.data.ptr = h;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, h->con.mSocket.socketNo, &e);
    }
    std::vector<epoll_event> out(64);
    for (auto _ : st) benchmark::DoNotOptimize(::epoll_wait(ep, out.data(), int(out.size()), 0));
    ::close(ep);
}

#define SIZES \
    Args({100, 1})->Args({100, 10})->Args({1000, 1})->Args({1000, 10})->Args({10000, 1})->Args({10000, 10})
BENCHMARK(BM_NiSelSelect)->SIZES;
BENCHMARK(BM_Poll)->SIZES;
BENCHMARK(BM_Epoll)->SIZES;

void BM_NiSelChurn(benchmark::State& st) {
    startNi();
    Pairs p(10000, 0);
    NISEL* set = nullptr;
    NiSelNewSet2(&set, 10001);
    for (NITAB* h : p.handles) NiSelSet(set, h->mHdl, NI_READ, h);
    size_t i = 0;
    for (auto _ : st) {
        NITAB* h = p.handles[i++ % p.handles.size()];
        NiSelClear(set, h->mHdl, 255);
        NiSelSet(set, h->mHdl, NI_READ, h);
    }
    NiSelDestroySet(&set);
}
BENCHMARK(BM_NiSelChurn);

void BM_MapChurn(benchmark::State& st) {
    std::unordered_map<int, const void*> m;
    for (int i = 0; i < 10000; ++i) m[i] = &m;
    int i = 0;
    for (auto _ : st) {
        int k = i++ % 10000;
        m.erase(k);
        m[k] = &m;
    }
}
BENCHMARK(BM_MapChurn);

// One round trip: thread A sends, thread B's wait returns; time per wake.
void BM_WakeupLatency(benchmark::State& st) {
    startNi();
    NI_WAKEUP_SERVER* server = nullptr;
    NI_WAKEUP_CLIENT* client = nullptr;
    NiWakeupOpen(&server);
    NiWakeupAttach(server, &client);
    NISEL* set = nullptr;
    NiSelNewSet2(&set, 4);
    NiSelSet(set, NiWakeupGetNiHdl(server), NI_READ, nullptr);
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        unsigned char buf[32];
        uint32_t len;
        while (!stop.load()) {
            if (NiSelSelect(set, 100) != 0) continue;
            while (NiWakeupCollect2(server, buf, 32, &len) == 0) woken.fetch_add(1);
        }
    });
    std::vector<double> us;
    unsigned char req[32] = {};
    for (auto _ : st) {
        int before = woken.load();
        auto t0 = std::chrono::steady_clock::now();
        NiWakeupExec2(client, req, 32);
        while (woken.load() == before) {
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    NiWakeupExec2(client, req, 32);
    waiter.join();
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p50_us"] = us[us.size() / 2];
        st.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    NiSelDestroySet(&set);
    NiWakeupDetach(&client);
    NiWakeupClose(&server);
}
BENCHMARK(BM_WakeupLatency)->UseRealTime();

void BM_EventfdLatency(benchmark::State& st) {
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        pollfd p{ev, POLLIN, 0};
        while (!stop.load()) {
            if (::poll(&p, 1, 100) <= 0) continue;
            uint64_t v;
            if (::read(ev, &v, sizeof v) == sizeof v) woken.fetch_add(int(v));
        }
    });
    std::vector<double> us;
    for (auto _ : st) {
        int before = woken.load();
        auto t0 = std::chrono::steady_clock::now();
        uint64_t one = 1;
        (void)!::write(ev, &one, sizeof one);
        while (woken.load() == before) {
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    waiter.join();
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p50_us"] = us[us.size() / 2];
        st.counters["p99_us"] = us[us.size() * 99 / 100];
    }
    ::close(ev);
}
BENCHMARK(BM_EventfdLatency)->UseRealTime();

// Bursts from 8 threads: delivered plus refused must equal sent.
void BM_WakeupBurst(benchmark::State& st) {
    startNi();
    NI_WAKEUP_SERVER* server = nullptr;
    NI_WAKEUP_CLIENT* client = nullptr;
    NiWakeupOpen(&server);
    NiWakeupAttach(server, &client);
    long sent = 0, refused = 0, delivered = 0;
    for (auto _ : st) {
        std::atomic<long> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&] {
                unsigned char req[32] = {};
                for (int i = 0; i < 100; ++i)
                    if (NiWakeupExec2(client, req, 32) != 0) bad.fetch_add(1);
            });
        for (auto& t : ts) t.join();
        unsigned char buf[32];
        uint32_t len;
        while (NiWakeupCollect2(server, buf, 32, &len) == 0) ++delivered;
        sent += 800;
        refused += bad.load();
    }
    st.counters["sent"] = double(sent);
    st.counters["delivered"] = double(delivered);
    st.counters["refused"] = double(refused);
    NiWakeupDetach(&client);
    NiWakeupClose(&server);
}
BENCHMARK(BM_WakeupBurst);

}  // namespace
