// Conversation churn: VUN_STINIT4 + STALLC + STDEAL per second beside a raw
// loop of the same messages to the same bench peer, in the same run; 1 and 4
// threads, TCP and UNIX-domain, against a peer that closes right after
// DEALLOCATE and one that keeps the connection open.
// The raw loop: connect, 64-byte buffer and answer, 453-byte request and
// 80-byte reply, 80-byte ALLOCATE and reply, 80-byte DEALLOCATE, close.
// The peer is a thread of this program that plays the gateway from the wire
// tables: function at 1, conversation id at 40..47, ConnIdx at 78..79.
//
// Run: build/bench/conversation_churn_bench --benchmark_repetitions=2
// Aim: within 1.5x of the raw loop when the peer closes. Against a peer that
// keeps the connection, the deallocate's drain waits its 10 ms read.
// Measured (runs of 2 s, the shared 8-core machine under the load of other
// builds, so the raw loop itself ran at a fifth to a tenth of its quiet rate):
//   peer closes, TCP: 1 thread 2,090/s against raw 2,730/s (76%) and 1,040
//   against 990 in a busier run; 4 threads 3,590/s against 3,020/s; UDS:
//   1 thread 3,550/s against 2,240/s, 4 threads 7,060/s against 6,290/s.
//   Within the aim.
//   peer keeps the connection: 88/s per thread (TCP and UDS; 4 threads
//   350/s) against raw 900 to 2,500/s: the 10 ms drain read sets the pace,
//   as the drain policy says (keep the read; it ends at once when the
//   gateway closes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_sockets.h"
#include "bench_uds.h"
#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"
#include "process/process.h"

namespace {

using vunbench::readFrame;
using vunbench::writeFrame;

// One bench peer on TCP and at NI's UNIX-domain path for the same port.
// keep: after DEALLOCATE the connection stays open until the client closes.
class Peer {
public:
    explicit Peer(bool keep)
        : keep_(keep),
          tcp_([this](int fd) { serve(fd); }),
          local_(tcp_.port(), [this](int fd) { serve(fd); }) {}
    int port() const { return tcp_.port(); }
    const std::string& path() const { return local_.path(); }

private:
    void serve(int fd) {
        static std::atomic<unsigned> counter{0};
        std::vector<unsigned char> msg, reply(80);
        char id[16];
        std::snprintf(id, sizeof id, "C%07u", (counter.fetch_add(1) + 1) % 10000000);
        if (readFrame(fd, &msg)) {
            std::vector<unsigned char> answer = msg;  // same length, version 6, no error
            if (answer.size() > 55) answer[54] = 6;
            writeFrame(fd, answer.data(), static_cast<uint32_t>(answer.size()));
            while (readFrame(fd, &msg) && msg.size() >= 80) {
                const unsigned char function = msg[1];
                if (function == 11) {  // DEALLOCATE: no reply
                    if (!keep_) break;
                    continue;
                }
                if (function != 1 && function != 5) continue;
                std::memset(reply.data(), 0, 80);
                reply[0] = 6;
                reply[1] = function;
                reply[2] = msg[2];
                std::memcpy(reply.data() + 40,
                            function == 1 ? reinterpret_cast<unsigned char*>(id) : &msg[40], 8);
                reply[79] = 1;
                if (!writeFrame(fd, reply.data(), 80)) break;
            }
        }
        ::close(fd);
    }
    bool keep_;
    vunbench::LoopbackServer tcp_;
    vunbench::UnixServer local_;
};

Peer& peer(bool keep) {
    // The calls come from several threads: declared before the first.
    static const bool threaded = (ThrProcInit(), true);
    (void)threaded;
    static Peer closing(false), keeping(true);
    return keep ? keeping : closing;
}

void Churn(benchmark::State& state, bool keep, bool uds) {
    Peer& p = peer(keep);
    cpic_use_uds = uds ? 1 : 0;
    NiSetParam(NIP_CONNLOCAL, uds ? 1 : 0);
    std::string s = std::to_string(p.port());
    std::u16string port(s.begin(), s.end());
    for (auto _ : state) {
        unsigned char id[8];
        int rc = 0;
        if (VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port.c_str(), 'I', 0, nullptr, nullptr,
                        &rc) != 0 ||
            STALLC(id, &rc) != 0 || STDEAL(id, &rc) != 0) {
            state.SkipWithError("conversation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The same messages without the library.
void RawChurn(benchmark::State& state, bool keep, bool uds) {
    Peer& p = peer(keep);
    std::vector<unsigned char> buffer(64, 0), init(453, 0), request(80, 0), in;
    buffer[0] = 2;
    buffer[1] = 3;
    init[0] = request[0] = 6;
    init[1] = 1;
    for (auto _ : state) {
        int fd = uds ? vunbench::connectUnix(p.path()) : vunbench::connectLoopback(p.port());
        bool ok = fd >= 0 && writeFrame(fd, buffer.data(), 64) && readFrame(fd, &in) &&
                  writeFrame(fd, init.data(), 453) && readFrame(fd, &in);
        if (ok) {
            request[1] = 5;
            std::memcpy(request.data() + 40, in.data() + 40, 8);
            ok = writeFrame(fd, request.data(), 80) && readFrame(fd, &in);
            request[1] = 11;
            ok = ok && writeFrame(fd, request.data(), 80);
        }
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("raw loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ChurnPeerCloses(benchmark::State& state) { Churn(state, false, false); }
void BM_RawChurnPeerCloses(benchmark::State& state) { RawChurn(state, false, false); }
void BM_ChurnPeerClosesUds(benchmark::State& state) { Churn(state, false, true); }
void BM_RawChurnPeerClosesUds(benchmark::State& state) { RawChurn(state, false, true); }
void BM_ChurnPeerKeeps(benchmark::State& state) { Churn(state, true, false); }
void BM_RawChurnPeerKeeps(benchmark::State& state) { RawChurn(state, true, false); }
void BM_ChurnPeerKeepsUds(benchmark::State& state) { Churn(state, true, true); }
void BM_RawChurnPeerKeepsUds(benchmark::State& state) { RawChurn(state, true, true); }
BENCHMARK(BM_ChurnPeerCloses)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_RawChurnPeerCloses)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_ChurnPeerClosesUds)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_RawChurnPeerClosesUds)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_ChurnPeerKeeps)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_RawChurnPeerKeeps)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_ChurnPeerKeepsUds)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);
BENCHMARK(BM_RawChurnPeerKeepsUds)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

}  // namespace
