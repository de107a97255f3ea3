// A logon group's server through the layer beside the bare round trips it is
// made of, in one run, against the responder thread of bench_ms_responder.h
// replaying the reply frames that the Python test message server sent once
// (bench/data/lg_lookup_frames.txt, made by bench/lg_lookup_capture.py), so
// no reply byte comes from our encoders. The group is load-balanced over ten
// servers.
//
// - BM_CachedLookup (1 and 4 threads): LgGroup4Rfc answered from the cache;
//   the responder must see no frame. Anchor: BM_MsGetSID.
// - BM_UncachedLookup: LgGroupReread, then LgGroup4Rfc (connect, login, group
//   record, server list, 2 x 10 storage reads, logout). Anchor:
//   BM_RoundTripsAndConnect, a raw connect and as many raw round trips as the
//   lookup has answered requests.
// - BM_MsGetSID: the system ID over a logged-in connection. Anchor: BM_RawSID,
//   the same request frame written and its reply read.
//
// Run: taskset -c 6,7 build/bench/lg_lookup_bench --benchmark_repetitions=2
// Aims: cached at most 1/10 of BM_MsGetSID; uncached within 1.3x of its
// anchor; BM_MsGetSID within 1.3x of BM_RawSID.
// Capture anew (after a change of the requests): python3 bench/lg_lookup_capture.py
// build/bench/lg_lookup_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_ms_responder.h"
#include "lg/lg.h"
#include "ms/ms.h"
#include "process/thr.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const VUN_UTF16* kGroup = u"BENCH_LG";
// Cached lookups a run: below the group's 32767 logons before a reread.
constexpr int kCachedLookups = 30000;

struct Recorded {
    vunbench::MsReplay replay;
    Bytes sidRequest;
    size_t sidReplyLen = 0;
    int lookupAnswered = 0;  // requests of the uncached lookup that get a reply
    int lookupFrames = 0;    // all its frames, the logout's included
};

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lines "in <section> <hex>" and "out <hex>" (the replies of the last in).
Recorded Load() {
    Recorded r;
    std::ifstream in(VUN_SOURCE_DIR "/bench/data/lg_lookup_frames.txt");
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, hex;
        words >> kind;
        if (kind == "in") {
            words >> section >> hex;
            r.replay.exchanges.push_back({FromHex(hex), {}});
            if (section == "lookup") ++r.lookupFrames;
        } else if (kind == "out" && !r.replay.exchanges.empty()) {
            words >> hex;
            auto& e = r.replay.exchanges.back();
            e.replies.push_back(FromHex(hex));
            if (e.replies.size() == 1 && section == "lookup") ++r.lookupAnswered;
            // The system ID's request: the one answered opcode request (msiflag 1) of its section.
            if (section == "sid" && e.request.size() > 110 && e.request[67] == 1) {
                r.sidRequest = e.request;
                r.sidReplyLen = e.replies.back().size();
            }
        }
    }
    return r;
}

const Recorded& Frames() {
    static const Recorded r = Load();
    return r;
}

vunbench::MsResponder& Responder() {
    static vunbench::MsResponder responder(Frames().replay);
    return responder;
}

std::u16string Service(int port) {
    const std::string s = std::to_string(port);
    return std::u16string(s.begin(), s.end());
}

bool Start() {
    static const bool started = ThrProcInit() == 0 && LgInit(false) == 0;
    return started;
}

// One lookup of the group; 0 with the port of one of its servers.
int Lookup(const std::u16string& service) {
    VUN_UTF16 host[LG_HOSTNAME_LEN];
    uint16_t port = 0;
    const int rc = LgGroup4Rfc(u"127.0.0.1", service.c_str(), kGroup, host, LG_HOSTNAME_LEN, &port, nullptr,
                               0, nullptr, nullptr, 0);
    return rc != 0 ? rc : (port == 0 ? -1 : 0);
}

bool Usable(benchmark::State& state) {
    if (!Start() || Frames().replay.exchanges.empty() || Frames().sidRequest.empty()) {
        state.SkipWithError("no recorded frames or no start");
        return false;
    }
    return true;
}

void BM_CachedLookup(benchmark::State& state) {
    if (!Usable(state)) return;
    const std::u16string service = Service(Responder().port());
    long before = 0;
    if (state.thread_index() == 0) {
        // Fill the cache outside the timing; the others wait at the loop's start.
        // The logout goes without an answer: counted from when the responder has read it.
        const long start = Responder().framesIn();
        LgGroupReread();
        if (Lookup(service) != 0) state.SkipWithError("first lookup failed");
        for (int i = 0; i < 5000 && Responder().framesIn() - start < Frames().lookupFrames; ++i)
            ::usleep(1000);
        before = Responder().framesIn();
    }
    for (auto _ : state) {
        if (Lookup(service) != 0) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        state.counters["frames"] = static_cast<double>(Responder().framesIn() - before);
}
BENCHMARK(BM_CachedLookup)->Iterations(kCachedLookups)->UseRealTime();
BENCHMARK(BM_CachedLookup)->Iterations(kCachedLookups / 4)->Threads(4)->UseRealTime();

void BM_UncachedLookup(benchmark::State& state) {
    if (!Usable(state)) return;
    const std::u16string service = Service(Responder().port());
    for (auto _ : state) {
        LgGroupReread();
        if (Lookup(service) != 0) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["unmatched"] = static_cast<double>(Responder().unmatched());
}
BENCHMARK(BM_UncachedLookup)->UseRealTime()->MinTime(2.0);

// The raw request frame of the system ID written and its reply read on fd.
bool RawSid(int fd, Bytes* reply) {
    const Bytes& request = Frames().sidRequest;
    return vunbench::writeFrame(fd, request.data(), static_cast<uint32_t>(request.size())) &&
           vunbench::readFrame(fd, reply) && reply->size() == Frames().sidReplyLen;
}

void BM_RoundTripsAndConnect(benchmark::State& state) {
    if (!Usable(state)) return;
    Bytes reply;
    for (auto _ : state) {
        const int fd = vunbench::connectLoopback(Responder().port());
        bool ok = fd >= 0;
        for (int i = 0; ok && i < Frames().lookupAnswered; ++i) ok = RawSid(fd, &reply);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("raw loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["round_trips"] = Frames().lookupAnswered;
}
BENCHMARK(BM_RoundTripsAndConnect)->UseRealTime()->MinTime(2.0);

void BM_MsGetSID(benchmark::State& state) {
    if (!Usable(state) || MsIInit() != 0) return;
    MS_CONNECTION conn;
    const std::u16string service = Service(Responder().port());
    if (MsIAttach(&conn, u"BENCH_CLIENT", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0, nullptr, 0, 0, 0,
                  nullptr, 0) != 0) {
        state.SkipWithError("no attach");
        return;
    }
    VUN_UTF16 sid[9];
    for (auto _ : state) {
        if (MsIGetSID(&conn, sid, 1, 5000) != 0) {
            state.SkipWithError("MsIGetSID failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    MsIDetach(&conn);
}
BENCHMARK(BM_MsGetSID)->UseRealTime()->MinTime(2.0);

void BM_RawSID(benchmark::State& state) {
    if (!Usable(state)) return;
    const int fd = vunbench::connectLoopback(Responder().port());
    Bytes reply;
    for (auto _ : state) {
        if (fd < 0 || !RawSid(fd, &reply)) {
            state.SkipWithError("raw loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (fd >= 0) ::close(fd);
}
BENCHMARK(BM_RawSID)->UseRealTime()->MinTime(2.0);

// --capture PORT: the exchanges to record, against the test message server
// at PORT: one uncached lookup, then the system ID on a connection of its own.
int Capture(const char* port) {
    const std::u16string service = Service(std::atoi(port));
    if (!Start() || MsIInit() != 0) return 2;
    LgGroupReread();
    if (const int rc = Lookup(service); rc != 0) {
        std::fprintf(stderr, "lookup failed: %d\n", rc);
        return 1;
    }
    MS_CONNECTION conn;
    VUN_UTF16 sid[9];
    if (MsIAttach(&conn, u"BENCH_CLIENT", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0, nullptr, 0, 0, 0,
                  nullptr, 0) != 0 ||
        MsIGetSID(&conn, sid, 1, 5000) != 0) {
        std::fprintf(stderr, "system ID failed\n");
        return 1;
    }
    MsIDetach(&conn);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--capture") return Capture(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
