// Name layer hot paths beside their anchors in the same run: cached host and
// service lookups against getaddrinfo and a locked hash map, address parsing
// against inet_pton, address text against inet_ntop, the cached local check
// against a UDP bind.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "names/names.h"
#include "names/names_cache.h"
#include "ni/ni.h"

namespace {

// Each byte becomes one UTF-16 unit with no decoding, so this is only right for ASCII text, which
// is what the callers here pass.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Caches started once, filled with n entries answered by the system for "localhost".
void startCaches() {
    // Initialisation of a function-local static runs once, and other threads wait for it, so in
    // the runs with 4 or 8 threads no thread starts its loop before all 100 entries are in.
    static bool started = [] {
        NI_USE_IP_PROTO = 2;
        NiIHSBufInit(100, 0, 600, 600, 0, 600, 600);
        for (int i = 0; i < 100; ++i) {
            std::u16string n = wide("host" + std::to_string(i) + ".bench.test");
            // The entries are set directly with a fixed address, so filling the cache needs no
            // resolver to know the names.
            NiISetHBufEntry(0, n.c_str(), u"10.0.0.1", STAT_VALID_NAME, 0);
        }
        return true;
    }();
    (void)started;
}

void BM_HostCacheHit(benchmark::State& state) {
    startCaches();
    // The argument counts from 1 while the names count from 0: Arg(1) asks for host0 and Arg(100)
    // for host99, the last one filled. An argument above 100 would ask for a name that startCaches
    // never entered.
    std::u16string n = wide("host" + std::to_string(state.range(0) - 1) + ".bench.test");
    NI_NODEADDR a;
    for (auto _ : state) {
        int rc = NiHostToAddr(n.c_str(), &a);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_HostCacheHit)->Arg(1)->Arg(50)->Arg(100)->Threads(1)->Threads(4)->Threads(8);

void BM_AnchorMapLookup(benchmark::State& state) {
    // Map and mutex are static so that all threads of a run share them; the map is filled once and
    // only read afterwards.
    static std::unordered_map<std::u16string, NI_NODEADDR> map;
    static std::shared_mutex m;
    static bool filled = [] {
        for (int i = 0; i < 100; ++i)
            map[wide("host" + std::to_string(i) + ".bench.test")] = NI_ADDR_LOCAL_INIT;
        return true;
    }();
    (void)filled;
    std::u16string n = wide("host" + std::to_string(state.range(0) - 1) + ".bench.test");
    for (auto _ : state) {
        // The lock is taken anew in each iteration, so its cost, including contention between
        // readers on the lock's own state, is part of the measured time.
        std::shared_lock<std::shared_mutex> g(m);
        auto it = map.find(n);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_AnchorMapLookup)->Arg(1)->Arg(100)->Threads(1)->Threads(4)->Threads(8);

void BM_AnchorGetaddrinfo(benchmark::State& state) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Arg(0) resolves the host alone; Arg(1) adds a service name to be looked up as well.
    const char* service = state.range(0) == 0 ? nullptr : "ssh";
    for (auto _ : state) {
        addrinfo* res = nullptr;
        int rc = getaddrinfo("localhost", service, &hints, &res);
        // The result list exists only after success, and releasing it counts towards the measured
        // time.
        if (rc == 0) freeaddrinfo(res);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_AnchorGetaddrinfo)->Arg(0)->Arg(1);

void BM_ServToNo(benchmark::State& state) {
    startCaches();
    const char16_t* names[] = {u"3300", u"vungw00", u"ssh"};
    const char16_t* name = names[state.range(0)];
    unsigned short port;
    // One call before timing takes any first-lookup cost for this name out of the loop.
    NiServToNo(name, &port);
    for (auto _ : state) {
        int rc = NiServToNo(name, &port);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ServToNo)->DenseRange(0, 2);

void BM_AnchorStrtol(benchmark::State& state) {
    // The same digits as the first name in BM_ServToNo, so this is the anchor for that numeric
    // case only.
    const char* text = "3300";
    for (auto _ : state) {
        char* end;
        long v = strtol(text, &end, 10);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_AnchorStrtol);

const char* kTexts[] = {"10.1.2.3", "192.168.100.200", "fe80::1", "2001:db8:1:2:3:4:5:6", "::ffff:10.0.0.1"};

void BM_StrToAddr(benchmark::State& state) {
    // The texts are widened before the loop, so only the parsing is timed.
    std::vector<std::u16string> texts;
    for (const char* t : kTexts) texts.push_back(wide(t));
    NI_NODEADDR a;
    size_t i = 0;
    for (auto _ : state) {
        int rc = NiStrToAddr(&a, texts[i++ % texts.size()].c_str());
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_StrToAddr);

void BM_AnchorInetPton(benchmark::State& state) {
    unsigned char buf[16];
    size_t i = 0;
    for (auto _ : state) {
        // The 5 is the number of entries in kTexts and must change with it; BM_StrToAddr takes its
        // count from the vector instead.
        const char* t = kTexts[i++ % 5];
        int rc = inet_pton(strchr(t, ':') != nullptr ? AF_INET6 : AF_INET, t, buf);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_AnchorInetPton);

void BM_AddrToStr(benchmark::State& state) {
    NI_NODEADDR a{};
    // The IPv4 case is written in its mapped form, so both cases fill the 16-byte address through
    // AF_INET6.
    inet_pton(AF_INET6, state.range(0) == 4 ? "::ffff:192.168.100.200" : "2001:db8:1:2:3:4:5:6", a.addr);
    VUN_UTF16 buf[NI_NODEADDR_STR_LEN];
    for (auto _ : state) {
        int rc = NiAddrToStr(&a, buf, NI_NODEADDR_STR_LEN, 1);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_AddrToStr)->Arg(4)->Arg(6);

void BM_AnchorInetNtop(benchmark::State& state) {
    unsigned char a[16];
    int fam = state.range(0) == 4 ? AF_INET : AF_INET6;
    inet_pton(fam, fam == AF_INET ? "192.168.100.200" : "2001:db8:1:2:3:4:5:6", a);
    char buf[INET6_ADDRSTRLEN];
    for (auto _ : state) benchmark::DoNotOptimize(inet_ntop(fam, a, buf, sizeof buf));
}
BENCHMARK(BM_AnchorInetNtop)->Arg(4)->Arg(6);

void BM_LocalCheck(benchmark::State& state) {
    // The variable is set before the release and the new init, so that each argument's run starts
    // over under its own value; the final 1 makes setenv replace what an earlier run left.
    setenv("VUN_NI_LOCAL_CHECK_CACHE", state.range(0) != 0 ? "3" : "0", 1);
    NiILHRelease();
    NiILHInit();
    NI_NODEADDR a{};
    // An address from the documentation range, which a host does not normally own;
    // BM_AnchorUdpBind binds the same one.
    inet_pton(AF_INET6, "::ffff:192.0.2.77", a.addr);
    for (auto _ : state) benchmark::DoNotOptimize(NiILocalCheck(&a, nullptr, 1));
}
BENCHMARK(BM_LocalCheck)->Arg(1)->Arg(0);

void BM_AnchorUdpBind(benchmark::State& state) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.77", &sin.sin_addr);
    for (auto _ : state) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, so no fixed port can clash, and the result depends on whether the
        // system accepts the address as its own. A refused bind is an expected outcome here and
        // does not stop the loop.
        int rc = bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        close(s);
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_AnchorUdpBind);

}  // namespace
