// The data road of a conversation beside raw framed loops to the same bench
// peer, in the same run:
//   - round trip: a buffered STSEND of 150 bytes and an STRCV (one VUN_SEND
//     and its 100-byte reply), one conversation per thread (1, 4, 16), trace
//     off and at level 2 (into /dev/null); anchor: a raw 180-byte request
//     and 100-byte reply;
//   - bulk send: STSEND of 32000 bytes without buffering (five ASEND_DATA,
//     then a SEND_DATA and its reply); anchor: 32,088-byte messages with an
//     80-byte reply after every sixth;
//   - bulk receive: STRCV of 32000 bytes (one RECEIVE and its 32,080-byte
//     reply); anchor: an 80-byte request and a 32,080-byte reply.
// The peer is a thread of this program that plays the gateway from the wire
// tables (connect answer, initialise and allocate replies, replies to
// receive-type and synchronous requests); the Python test gateway would be
// the bottleneck. TCP on 127.0.0.1 only.
//
// Run: build/bench/conversation_bench --benchmark_repetitions=2
// Aim: round trips at 80% or more of the raw loop with trace off; bulk send
// and receive at 80% or more of their anchors.
// Measured (two repetitions of 2 s, the shared 8-core machine at load 15 to
// 17), conversation against raw in the same run:
//   round trip, 1 thread: 51,500 and 53,200/s against 37,700 and 49,200/s;
//   4 threads: 166,000 and 190,000/s against 218,000 and 227,000/s (about
//   80%); 16 threads: 231,000 and 263,000/s against 442,000 and 457,000/s
//   (55%: 12.3 us of CPU per round trip against 8.8 on a machine with fewer
//   cores than threads);
//   trace level 2: 15,200 and 17,100/s, about 40 us more per round trip;
//   bulk send: 1.76 and 2.08 GB/s against 2.48 and 2.50 GB/s (71 to 83%;
//   the data are copied once behind the header);
//   bulk receive: 0.60 and 1.28 GB/s against 0.47 and 1.52 GB/s (too noisy to
//   rank; the reply is read whole into the conversation buffer and copied
//   once into the caller's).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_sockets.h"
#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"

namespace {

constexpr int kRoundRequest = 150;  // data of the round trip's send
constexpr int kRoundReply = 100;    // data of its reply
constexpr int kBulk = 32000;

using vunbench::readFrame;
using vunbench::writeFrame;

void put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The bench peer. Offsets from the header table: 1 function, 30 info (bit
// 0x01 a reply is awaited), 31 vector (0x08 receive), 40..47 conversation
// id, 48..51 requested length of RECEIVE, 52..55 data received, 56..59
// received length, 78..79 connection index; VUN_SEND's block behind the
// data holds the requested length at its bytes 4..7.
class Peer {
public:
    Peer() : server_(serve) {}
    int port() const { return server_.port(); }

private:
    static void serve(int fd) {
        std::vector<unsigned char> msg;
        std::vector<unsigned char> reply(80 + 34048);
        static std::atomic<unsigned> counter{0};
        char text[16];
        std::snprintf(text, sizeof text, "B%07u", (counter.fetch_add(1) + 1) % 10000000);
        unsigned char conv_id[8];
        std::memcpy(conv_id, text, 8);
        if (!readFrame(fd, &msg)) return (void)::close(fd);
        std::vector<unsigned char> answer = msg;  // the connect buffer back: version 6, no error
        if (answer.size() > 55) answer[54] = 6;
        writeFrame(fd, answer.data(), static_cast<uint32_t>(answer.size()));
        while (readFrame(fd, &msg)) {
            if (msg.size() < 80) break;
            const unsigned char function = msg[1];
            if (function == 11) break;  // DEALLOCATE
            if (function == 170) {      // the raw anchors' marker: requested reply size at 48..51
                uint32_t n =
                    uint32_t(msg[48]) << 24 | uint32_t(msg[49]) << 16 | uint32_t(msg[50]) << 8 | msg[51];
                if (n > 0 && !writeFrame(fd, reply.data(), n)) break;
                continue;
            }
            bool receive = function == 9 || ((function == 203 || function == 204) && (msg[31] & 0x08));
            bool answer_needed = receive || function == 1 || function == 5 || ((msg[30] & 0x01) != 0);
            if (!answer_needed) continue;
            std::memset(reply.data(), 0, 80);
            reply[0] = 6;
            reply[1] = function;
            reply[2] = msg[2];
            std::memcpy(reply.data() + 40, function == 1 ? conv_id : msg.data() + 40, 8);
            reply[78] = 0;
            reply[79] = 1;
            uint32_t data = 0;
            if (receive) {
                if (function == 9) {
                    data =
                        uint32_t(msg[48]) << 24 | uint32_t(msg[49]) << 16 | uint32_t(msg[50]) << 8 | msg[51];
                } else {
                    data = kRoundReply;
                }
                if (data > 32000) data = kRoundReply;
                put32(reply.data() + 52, 2);
                put32(reply.data() + 56, data);
            }
            if (!writeFrame(fd, reply.data(), 80 + data)) break;
        }
        ::close(fd);
    }
    vunbench::LoopbackServer server_;
};

Peer& peer() {
    static Peer p;
    return p;
}

std::string cpicText(const VUN_UTF16* s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += *s < 0x80 ? char(*s) : '?';
    return out;
}

// One allocated conversation with the bench peer.
class Conversation {
public:
    explicit Conversation(int trace_level) {
        static FILE* null_trace = std::fopen("/dev/null", "w");
        cpic_use_uds = 0;
        NiSetParam(NIP_CONNLOCAL, 0);
        std::string s = std::to_string(peer().port());
        std::u16string port(s.begin(), s.end());
        int rc = 0;
        // One handshake at a time: concurrent initialises were seen to fail
        // against this peer, which is not what is measured here.
        static std::mutex init_mutex;
        std::lock_guard<std::mutex> lock(init_mutex);
        if (VUN_STINIT4(id_, nullptr, u"LU", u"TP", u"127.0.0.1", port.c_str(), 'I', 0, nullptr, nullptr,
                        &rc) != 0) {
            std::fprintf(stderr, "initialise: %d %s\n", rc, cpicText(VUN_CMPERR()).c_str());
            return;
        }
        if (trace_level > 0) VUN_CMSETCONVTRACE(id_, trace_level, null_trace, nullptr);
        ok_ = STALLC(id_, &rc) == 0;
        if (!ok_) std::fprintf(stderr, "allocate %d\n", rc);
    }
    ~Conversation() { STDEAL(id_, nullptr); }
    bool ok() const { return ok_; }
    const unsigned char* id() const { return id_; }

private:
    unsigned char id_[8] = {};
    bool ok_ = false;
};

void RoundTrip(benchmark::State& state, int trace_level) {
    Conversation conv(trace_level);
    if (!conv.ok()) {
        state.SkipWithError("no conversation");
        return;
    }
    std::vector<unsigned char> out(kRoundRequest, 's');
    std::vector<unsigned char> in(kBulk);
    for (auto _ : state) {
        int length = kRoundRequest, requested = kBulk, rts = 0, a = 0, b = 0, c = 0, d = 0;
        if (STSEND(conv.id(), out.data(), &length, &rts, nullptr) != 0 ||
            STRCV(conv.id(), in.data(), &requested, &a, &b, &c, &d, nullptr) != 0 || b != kRoundReply) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ConversationRoundTrip(benchmark::State& state) { RoundTrip(state, 0); }
BENCHMARK(BM_ConversationRoundTrip)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4)->Threads(16);

void BM_ConversationRoundTripTrace2(benchmark::State& state) { RoundTrip(state, 2); }
BENCHMARK(BM_ConversationRoundTripTrace2)->UseRealTime()->MinTime(2.0)->Threads(1);

// A raw connection to the peer past its connect answer.
int rawConnection() {
    int fd = vunbench::connectLoopback(peer().port());
    if (fd < 0) return -1;
    std::vector<unsigned char> msg(64, 0);
    writeFrame(fd, msg.data(), 64);
    readFrame(fd, &msg);
    return fd;
}

// Raw loop: every message of `request` bytes; after every `every`th the peer
// answers with `reply` bytes.
void RawLoop(benchmark::State& state, int request, int reply, int every) {
    int fd = rawConnection();
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<unsigned char> msg(size_t(request), 0), quiet(size_t(request), 0), in;
    msg[1] = 170;
    put32(msg.data() + 48, uint32_t(reply));
    quiet[1] = 170;
    int n = 0;
    for (auto _ : state) {
        const bool answered = ++n % every == 0;
        if (!writeFrame(fd, answered ? msg.data() : quiet.data(), uint32_t(request)) ||
            (answered && !readFrame(fd, &in))) {
            state.SkipWithError("loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(request > reply ? request : reply));
    ::close(fd);
}

void BM_RawPingPong(benchmark::State& state) { RawLoop(state, 180, 100, 1); }
BENCHMARK(BM_RawPingPong)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4)->Threads(16);

void BM_BulkSend(benchmark::State& state) {
    Conversation conv(0);
    CONV_PROTO* slot = STISearchConv(conv.id(), 0, 0);
    if (!conv.ok() || slot == nullptr) {
        state.SkipWithError("no conversation");
        return;
    }
    slot->buffer_state = CPIC_BUFFER_DISABLED;
    std::vector<unsigned char> out(kBulk, 'b');
    for (auto _ : state) {
        int length = kBulk, rts = 0;
        if (STSEND(conv.id(), out.data(), &length, &rts, nullptr) != 0) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kBulk));
}
BENCHMARK(BM_BulkSend)->UseRealTime()->MinTime(2.0);

void BM_RawBulkSend(benchmark::State& state) { RawLoop(state, kBulk + 88, 80, 6); }
BENCHMARK(BM_RawBulkSend)->UseRealTime()->MinTime(2.0);

void BM_BulkReceive(benchmark::State& state) {
    Conversation conv(0);
    if (!conv.ok()) {
        state.SkipWithError("no conversation");
        return;
    }
    std::vector<unsigned char> in(kBulk);
    for (auto _ : state) {
        int requested = kBulk, a = 0, b = 0, c = 0, d = 0;
        if (STRCV(conv.id(), in.data(), &requested, &a, &b, &c, &d, nullptr) != 0 || b != kBulk) {
            state.SkipWithError("receive failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kBulk));
}
BENCHMARK(BM_BulkReceive)->UseRealTime()->MinTime(2.0);

void BM_RawBulkReceive(benchmark::State& state) { RawLoop(state, 80, kBulk + 80, 1); }
BENCHMARK(BM_RawBulkReceive)->UseRealTime()->MinTime(2.0);

}  // namespace
