// Runs one cache-hit case of the name layer N times, for an instruction
// count under callgrind: host cache hits (first and last of 100 names),
// cached and numeric service names, the cached local check. Fails when a
// measured call reached the system's resolver.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "names/names.h"
#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"

namespace {

using vun::names::Resolver;

std::atomic<int> systemCalls{0};

// The system's answers, counted.
const Resolver& counted() {
    static const Resolver r = {
        [](const VUN_UTF16* n, bool v4, NI_NODEADDR* l, unsigned* c, VUN_UTF16* cn, unsigned cl, int* g) {
            ++systemCalls;
            return vun::names::systemResolver().hostByName(n, v4, l, c, cn, cl, g);
        },
        [](const VUN_UTF16* n, uint16_t* p, bool rep) {
            ++systemCalls;
            return vun::names::systemResolver().servByName(n, p, rep);
        },
        [](uint16_t p, VUN_UTF16* b, unsigned bl, bool rep) {
            ++systemCalls;
            return vun::names::systemResolver().servByPort(p, b, bl, rep);
        },
        [](const NI_NODEADDR* a, VUN_UTF16* b, unsigned bl, int* g) {
            ++systemCalls;
            return vun::names::systemResolver().hostByAddr(a, b, bl, g);
        },
        [](NI_NODEADDR* l, unsigned m, bool ll, unsigned* c) {
            ++systemCalls;
            return vun::names::systemResolver().nodeAddrList(l, m, ll, c);
        },
        vun::names::systemResolver().myHostName,
    };
    return r;
}

std::u16string hostName(int i) {
    std::string s = "host" + std::to_string(i) + ".probe.test";
    return std::u16string(s.begin(), s.end());
}

// The measured loops; callgrind collects inside one of them only.
__attribute__((noinline)) int probeHostHit(const VUN_UTF16* name, int n) {
    int bad = 0;
    NI_NODEADDR a;
    for (int i = 0; i < n; ++i) bad += NiHostToAddr(name, &a) != 0;
    return bad;
}
__attribute__((noinline)) int probeServCached(int n) {
    int bad = 0;
    unsigned short port = 0;
    for (int i = 0; i < n; ++i) bad += NiServToNo(u"vungw00", &port) != 0 || port != 3300;
    return bad;
}
__attribute__((noinline)) int probeServNumeric(int n) {
    int bad = 0;
    unsigned short port = 0;
    for (int i = 0; i < n; ++i) bad += NiServToNo(u"3300", &port) != 0 || port != 3300;
    return bad;
}
__attribute__((noinline)) int probeLocalCached(const NI_NODEADDR* a, int n) {
    int bad = 0;
    for (int i = 0; i < n; ++i) bad += NiILocalCheck(a, nullptr, 0) != 0;
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s host-first|host-last|serv-cached|serv-numeric|local-cached N\n",
                     argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    const int n = std::atoi(argv[2]);
    // One list read serves the whole run, however slow the run is.
    setenv("VUN_NI_LOCAL_CHECK_CACHE", "3600", 1);
    NI_USE_IP_PROTO = 2;
    vun::names::setResolver(&counted());
    if (NiIHSBufInit(100, 0, 600, 600, 0, 600, 600) != 0) return 3;
    for (int i = 0; i < 100; ++i) NiISetHBufEntry(0, hostName(i).c_str(), u"10.0.0.1", STAT_VALID_NAME, 0);
    const std::u16string first = hostName(0), last = hostName(99);
    NI_NODEADDR other{};
    inet_pton(AF_INET6, "::ffff:192.0.2.77", other.addr);
    // Every case once outside the measured loops, so those find what they need.
    NI_NODEADDR a;
    unsigned short port = 0;
    if (NiHostToAddr(first.c_str(), &a) != 0 || NiHostToAddr(last.c_str(), &a) != 0 ||
        NiServToNo(u"vungw00", &port) != 0 || NiServToNo(u"3300", &port) != 0 ||
        NiILocalCheck(&other, nullptr, 0) != 0) {
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    int bad = 0;
    systemCalls = 0;
    if (what == "host-first") {
        bad = probeHostHit(first.c_str(), n);
    } else if (what == "host-last") {
        bad = probeHostHit(last.c_str(), n);
    } else if (what == "serv-cached") {
        bad = probeServCached(n);
    } else if (what == "serv-numeric") {
        bad = probeServNumeric(n);
    } else if (what == "local-cached") {
        bad = probeLocalCached(&other, n);
    } else {
        return 2;
    }
    if (bad != 0 || systemCalls != 0) {
        std::fprintf(stderr, "%s: %d wrong answers, %d system look-ups\n", what.c_str(), bad,
                     systemCalls.load());
        return 1;
    }
    return 0;
}
