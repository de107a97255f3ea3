// NI select sets beside their anchors in one run: a wait over 100 to 10,000
// socket pairs with 1 or 10 active against poll(2) and epoll_wait on the same
// descriptors; membership churn against std::unordered_map; the wakeup
// channel's latency against an eventfd and a bare datagram pair waking a poll
// on another thread; bursts from 8 threads.
//
// The rows that decide the aims interleave the measured code with its anchors
// round by round, so a loaded machine slows all of them alike, and print
// medians and ratios as counters:
//   BM_SelectScaling/N/A  ni_us poll_us epoll_us; x_poll (aim <= 1.2), x_epoll
//   BM_WakeupLatency      p50/p99 of ni, dgram (the channel alone), eventfd
//                         until the wait returns; *_send_us the sending call,
//                         *_drained_us until the request is read;
//                         x_evfd_p50 (aim <= 1.5), x_dgram_p50, dgram_x_evfd_p50
//   BM_WakeupBurst        sent, delivered, refused; lost = sent - both (must be 0)
// Run pinned, e.g. taskset -c 6,7 build/bench/nisel_bench --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true; the latency rows put the sender on
// the first allowed CPU and every waiter on the second.
//
// Measured 2026-12-12 on the shared build VM (8 vCPUs at 2.1 GHz, Debian 12,
// g++ 12 -O2), load average 8-10 from other builds, pinned to the two most
// idle CPUs, medians of 5 repetitions (10,000 pairs are 9,997: the hard
// descriptor limit is 20,000):
//   members/active   ni_us  poll_us  epoll_us  x_poll  x_epoll
//   100/1              7.0      6.9       1.5    1.02      4.8
//   100/10             7.4      6.9       2.3    1.06      3.2
//   1000/1            52.5     52.4       1.6    1.00       32
//   1000/10           61.0     60.6       2.7    1.01       22
//   10000/1          882      885         2.8    1.00      322
//   10000/10         950      944         5.0    1.01      181
//   Before the iteration stopped at the reported count: x_poll 1.04, 1.13,
//   1.02, 1.01, 1.00, 1.01 in the same conditions; user-space instructions
//   per round at 9,900 members (callgrind) 90,300 -> 33,300 with the event
//   at the end of the array, 90,350 -> 1,430 with it at the front.
//   Churn: NiSelSet + NiSelClear 110 ns, unordered_map 15 ns.
//   Wakeup, CPUs 90-99 % idle (3 repetitions, two runs):
//     p50 ni 12.5, dgram 12.1, eventfd 12.4 us: x_evfd_p50 1.00-1.02,
//     x_dgram_p50 1.03-1.04, x_evfd_p99 0.98-0.99; the sending call alone
//     7.2-8.1 us for all three (the cross-CPU wake of this VM); drained ni
//     18.5-19.0 (a poll without waiting before every read), dgram 16.4,
//     eventfd 14.3 us.
//     Two earlier runs: ni 11.3/11.5, dgram 10.8/11.1, eventfd 9.4 us
//     (x_evfd_p50 1.20/1.23).
//   Burst, 8 threads x 1000 against a collecting waiter: lost 0.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, unsigned pct) {
    if (v.empty()) return 0;
    size_t k = v.size() * pct / 100;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    return v[k];
}

// N UNIX-domain pairs, each member end wrapped in a connected NI handle; A
// peers spread evenly with the last one at the end have one byte written, so
// neither side finds its events early in the array.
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
        int made = int(peers.size());
        for (int i = 1; i <= active && i <= made; ++i)
            (void)!::write(peers[size_t(int64_t(i) * made / active - 1)], "x", 1);
    }
    ~Pairs() {
        for (NITAB* h : handles) NiICloseHandle(h, 0, 0);
        for (int fd : peers) ::close(fd);
    }
};

// One round of each wait over the same descriptors, each reading every event
// the way its user would: the NI set through NiSelNext, poll(2) scanning until
// it has met the reported count, epoll_wait through its event array.
int niRound(NISEL* set) {
    if (NiSelSelect(set, 0) != 0) return 0;
    unsigned char r;
    int n = 0;
    while (NiSelNext(set, &r, nullptr, nullptr, nullptr) != -1) ++n;
    return n;
}

int pollRound(std::vector<pollfd>& fds) {
    int n = ::poll(fds.data(), fds.size(), 0);
    int seen = 0;
    for (size_t i = 0; i < fds.size() && seen < n; ++i)
        if (fds[i].revents != 0) ++seen;
    return seen;
}

int epollRound(int ep, std::vector<epoll_event>& out) {
    int n = ::epoll_wait(ep, out.data(), int(out.size()), 0);
    int seen = 0;
    for (int i = 0; i < n; ++i)
        if (out[size_t(i)].data.ptr != nullptr) ++seen;
    return seen;
}

void BM_SelectScaling(benchmark::State& st) {
    startNi();
    const int active = int(st.range(1));
    Pairs p(int(st.range(0)), active);
    NISEL* set = nullptr;
    NiSelNewSet2(&set, int(p.handles.size()));
    std::vector<pollfd> fds;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (NITAB* h : p.handles) {
        NiSelSet(set, h->mHdl, NI_READ, h);
        fds.push_back({h->con.mSocket.socketNo, POLLIN | POLLPRI, 0});
        epoll_event e{};
        e.events = EPOLLIN | EPOLLPRI;
        e.data.ptr = h;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, h->con.mSocket.socketNo, &e);
    }
    std::vector<epoll_event> out(64);
    std::vector<double> ni, po, epo;
    int wrong = 0;
    for (auto _ : st) {
        int64_t t0 = nowNs();
        int a = niRound(set);
        int64_t t1 = nowNs();
        int b = pollRound(fds);
        int64_t t2 = nowNs();
        int c = epollRound(ep, out);
        int64_t t3 = nowNs();
        wrong += (a != active) + (b != active) + (c != active);
        ni.push_back(double(t1 - t0) / 1e3);
        po.push_back(double(t2 - t1) / 1e3);
        epo.push_back(double(t3 - t2) / 1e3);
    }
    double mNi = median(ni), mPoll = median(po), mEpoll = median(epo);
    st.counters["ni_us"] = mNi;
    st.counters["poll_us"] = mPoll;
    st.counters["epoll_us"] = mEpoll;
    st.counters["x_poll"] = mPoll > 0 ? mNi / mPoll : 0;
    st.counters["x_epoll"] = mEpoll > 0 ? mNi / mEpoll : 0;
    st.counters["members"] = double(p.handles.size());  // short of N when descriptors run out
    if (wrong != 0) st.SkipWithError("a wait missed or invented events");
    ::close(ep);
    NiSelDestroySet(&set);
}
BENCHMARK(BM_SelectScaling)
    ->Args({100, 1})
    ->Args({100, 10})
    ->Args({1000, 1})
    ->Args({1000, 10})
    ->Args({10000, 1})
    ->Args({10000, 10});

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

// ---- wakeup latency

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

void pinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A channel with a thread waiting on it: the waiter stamps the moment its wait
// returns, then drains, then counts the round.
struct Channel {
    std::function<void()> send;
    std::function<bool(int timeoutMs)> wait;
    std::function<void()> drain;
    std::atomic<int64_t> wokenAt{0};
    std::atomic<int64_t> drainedAt{0};
    std::atomic<long> rounds{0};
    std::atomic<bool> stop{false};
    std::thread waiter;
    std::vector<double> us;
    std::vector<double> sendUs;     // the sending call alone
    std::vector<double> drainedUs;  // until the request is taken off the channel

    void start(int cpu) {
        waiter = std::thread([this, cpu] {
            pinTo(cpu);
            while (!stop.load()) {
                if (!wait(100)) continue;
                wokenAt.store(nowNs(), std::memory_order_relaxed);
                drain();
                drainedAt.store(nowNs(), std::memory_order_relaxed);
                rounds.fetch_add(1, std::memory_order_release);
            }
        });
    }
    void round() {
        long before = rounds.load(std::memory_order_acquire);
        int64_t t0 = nowNs();
        send();
        int64_t t1 = nowNs();
        while (rounds.load(std::memory_order_acquire) == before) {
        }
        sendUs.push_back(double(t1 - t0) / 1e3);
        us.push_back(double(wokenAt.load(std::memory_order_relaxed) - t0) / 1e3);
        drainedUs.push_back(double(drainedAt.load(std::memory_order_relaxed) - t0) / 1e3);
    }
    void finish() {
        stop = true;
        send();
        waiter.join();
    }
};

// NiWakeupExec2 on this thread until NiSelSelect returns on the waiter, beside
// two anchors: an eventfd write waking a poll, and a datagram on a bare
// UNIX-domain pair waking a poll (what the channel costs without our layers).
// The three take turns, so each waiter sleeps for two rounds before its next.
void BM_WakeupLatency(benchmark::State& st) {
    startNi();
    std::vector<int> cpus = allowedCpus();
    int senderCpu = cpus.size() >= 2 ? cpus[0] : -1;
    int waiterCpu = cpus.size() >= 2 ? cpus[1] : -1;
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    pinTo(senderCpu);

    unsigned char req[32] = {};
    NI_WAKEUP_SERVER* server = nullptr;
    NI_WAKEUP_CLIENT* client = nullptr;
    NiWakeupOpen(&server);
    NiWakeupAttach(server, &client);
    NISEL* set = nullptr;
    NiSelNewSet2(&set, 4);
    NiSelSet(set, NiWakeupGetNiHdl(server), NI_READ, nullptr);
    Channel ni;
    ni.send = [&] { NiWakeupExec2(client, req, 32); };
    ni.wait = [&](int ms) { return NiSelSelect(set, ms) == 0; };
    ni.drain = [&] {
        unsigned char buf[32];
        uint32_t len;
        while (NiWakeupCollect2(server, buf, 32, &len) == 0) {
        }
    };

    int sv[2];
    (void)!::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv);
    Channel dgram;
    dgram.send = [&] { (void)!::send(sv[1], req, 32, MSG_DONTWAIT); };
    dgram.wait = [&](int ms) {
        pollfd p{sv[0], POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    };
    dgram.drain = [&] {
        unsigned char buf[32];
        while (::recv(sv[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    };

    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Channel evfd;
    evfd.send = [&] {
        uint64_t one = 1;
        (void)!::write(ev, &one, sizeof one);
    };
    evfd.wait = [&](int ms) {
        pollfd p{ev, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    };
    evfd.drain = [&] {
        uint64_t v;
        (void)!::read(ev, &v, sizeof v);
    };

    Channel* all[] = {&ni, &dgram, &evfd};
    for (Channel* c : all) c->start(waiterCpu);
    for (auto _ : st)
        for (Channel* c : all) c->round();
    for (Channel* c : all) c->finish();

    auto put = [&st](const char* name, const Channel& c) {
        st.counters[std::string(name) + "_p50_us"] = median(c.us);
        st.counters[std::string(name) + "_p99_us"] = percentile(c.us, 99);
        st.counters[std::string(name) + "_send_us"] = median(c.sendUs);
        st.counters[std::string(name) + "_drained_us"] = median(c.drainedUs);
    };
    put("ni", ni);
    put("dgram", dgram);
    put("evfd", evfd);
    double niP50 = median(ni.us), dgP50 = median(dgram.us), evP50 = median(evfd.us);
    st.counters["x_evfd_p50"] = evP50 > 0 ? niP50 / evP50 : 0;
    st.counters["x_evfd_p99"] =
        percentile(evfd.us, 99) > 0 ? percentile(ni.us, 99) / percentile(evfd.us, 99) : 0;
    st.counters["x_dgram_p50"] = dgP50 > 0 ? niP50 / dgP50 : 0;
    st.counters["dgram_x_evfd_p50"] = evP50 > 0 ? dgP50 / evP50 : 0;

    ::close(ev);
    ::close(sv[0]);
    ::close(sv[1]);
    NiSelDestroySet(&set);
    NiWakeupDetach(&client);
    NiWakeupClose(&server);
    sched_setaffinity(0, sizeof saved, &saved);
}
BENCHMARK(BM_WakeupLatency)->UseRealTime();

// Bursts from 8 threads, each with its own client, against one waiter that
// collects while they send: every request is delivered or its sender was
// refused (NIETIMEOUT on a full queue).
void BM_WakeupBurst(benchmark::State& st) {
    startNi();
    constexpr int kThreads = 8, kPerThread = 1000;
    NI_WAKEUP_SERVER* server = nullptr;
    NiWakeupOpen(&server);
    NI_WAKEUP_CLIENT* clients[kThreads] = {};
    for (auto& c : clients) NiWakeupAttach(server, &c);
    NISEL* set = nullptr;
    NiSelNewSet2(&set, 4);
    NiSelSet(set, NiWakeupGetNiHdl(server), NI_READ, nullptr);
    std::atomic<long> delivered{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        unsigned char buf[32];
        uint32_t len;
        while (!stop.load()) {
            if (NiSelSelect(set, 10) != 0) continue;
            while (NiWakeupCollect2(server, buf, 32, &len) == 0) delivered.fetch_add(1);
        }
    });
    long sent = 0;
    std::atomic<long> refused{0};
    for (auto _ : st) {
        std::vector<std::thread> ts;
        for (NI_WAKEUP_CLIENT* c : clients)
            ts.emplace_back([&refused, c] {
                unsigned char req[32] = {};
                for (int i = 0; i < kPerThread; ++i)
                    if (NiWakeupExec2(c, req, 32) != 0) refused.fetch_add(1);
            });
        for (auto& t : ts) t.join();
        sent += kThreads * kPerThread;
        // Let the waiter take what is still queued before the next burst.
        int64_t until = nowNs() + 1000000000;
        while (delivered.load() + refused.load() < sent && nowNs() < until) std::this_thread::yield();
    }
    stop = true;
    waiter.join();
    st.counters["sent"] = double(sent);
    st.counters["delivered"] = double(delivered.load());
    st.counters["refused"] = double(refused.load());
    st.counters["lost"] = double(sent - delivered.load() - refused.load());
    if (delivered.load() + refused.load() != sent) st.SkipWithError("requests lost or duplicated");
    NiSelDestroySet(&set);
    for (auto& c : clients) NiWakeupDetach(&c);
    NiWakeupClose(&server);
}
BENCHMARK(BM_WakeupBurst)->UseRealTime();

}  // namespace
