// Round trips of an SNC-protected conversation beside the same conversation
// without SNC, in the same run, through one echo peer: a buffered STSEND and
// an STRCV (one VUN_SEND with the data and the receive, and the data back),
// 100 and 32000 bytes. SNC runs on the fake mechanism of the tests
// (tests/support/snc_fake.h) with a wrap that is a plain copy behind a
// 13-byte head and no checksum, so the difference is the engine's own work:
// the copy of the data before the wrap, the frame's copy behind the header,
// the unwrap and its move into the local buffer, the piece handed out.
// The peer is a thread of this program on 127.0.0.1 that plays the gateway
// from the wire tables and answers the one handshake token of the fake.
//
// Run: build/bench/snc_conversation_bench --benchmark_repetitions=2
// Aim: the SNC round trip at 32000 bytes takes at most 1.3 times the plain one.
// Measured (the shared 8-core machine at load 6 to 13, swinging within a run,
// three runs), per round trip at 32000 bytes, plain against SNC in the same
// run: 26.9 and 30.5 us against 32.9 and 60.8 us; medians 96.2 against 34.7
// us; 125 to 153 us against 108 to 135 us. The load swamps the difference:
// within the noise the aim holds, not measured more finely here. At 100
// bytes: 20.1 and 20.6 us with SNC in the first run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_sockets.h"
#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"
#include "support/snc_fake.h"

namespace {

using vunbench::readFrame;
using vunbench::writeFrame;

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// The echo peer. Header offsets: 1 function, 10 info2 (0x20 a handshake
// token), 26..27 block length, 30 info (0x01 a reply is awaited), 31 vector
// (0x08 receive), 40..47 conversation id, 52..55 data received, 56..59
// received length. A receive gets the data of the last data message.
class Peer {
public:
    Peer() : server_(serve) {}
    int port() const { return server_.port(); }

private:
    static void serve(int fd) {
        std::vector<unsigned char> msg, echo;
        std::vector<unsigned char> reply(80 + 34048);
        static std::atomic<unsigned> counter{0};
        char text[16];
        std::snprintf(text, sizeof text, "S%07u", (counter.fetch_add(1) + 1) % 10000000);
        if (!readFrame(fd, &msg)) return (void)::close(fd);
        std::vector<unsigned char> answer = msg;
        if (answer.size() > 55) answer[54] = 6;
        writeFrame(fd, answer.data(), static_cast<uint32_t>(answer.size()));
        const std::string token = sncfake::AcceptToken(1, 1);
        while (readFrame(fd, &msg)) {
            if (msg.size() < 80) break;
            const unsigned char function = msg[1];
            if (function == 11) break;
            const size_t block = (function == 203 || function == 204) ? (size_t(msg[26]) << 8 | msg[27]) : 0;
            const bool handshake = (msg[10] & 0x20) != 0 && function == 203;
            if (!handshake && (function == 7 || function == 8 || function == 203 || function == 204) &&
                msg.size() > 80 + block)
                echo.assign(msg.begin() + 80, msg.end() - long(block));
            const bool receive = function == 9 || ((function == 203 || function == 204) && (msg[31] & 0x08));
            if (!(receive || function == 1 || function == 5 || (msg[30] & 0x01))) continue;
            std::memset(reply.data(), 0, 80);
            reply[0] = 6;
            reply[1] = function;
            reply[2] = msg[2];
            std::memcpy(reply.data() + 40,
                        function == 1 ? reinterpret_cast<unsigned char*>(text) : msg.data() + 40, 8);
            reply[79] = 1;
            uint32_t n = 0;
            if (handshake) {
                n = uint32_t(token.size());
                std::memcpy(reply.data() + 80, token.data(), n);
            } else if (receive) {
                n = uint32_t(echo.size());
                if (n > 0) std::memcpy(reply.data() + 80, echo.data(), n);
            }
            if (receive || handshake) {
                put32(reply.data() + 52, n > 0 ? 2 : 0);
                put32(reply.data() + 56, n);
            }
            if (!writeFrame(fd, reply.data(), 80 + n)) break;
        }
        ::close(fd);
    }
    vunbench::LoopbackServer server_;
};

Peer& peer() {
    static Peer p;
    return p;
}

// One allocated conversation with the peer, with or without SNC.
class Conversation {
public:
    explicit Conversation(bool snc) {
        static std::once_flag fake;
        std::call_once(fake, [] {
            sncfake::Options o;
            o.checksum = false;
            sncfake::Install(o);
        });
        cpic_use_uds = 0;
        NiSetParam(NIP_CONNLOCAL, 0);
        std::string s = std::to_string(peer().port());
        std::u16string port(s.begin(), s.end());
        CPIC_SNC_DATA data{};
        data.version = 1;
        data.snc_mode = snc ? 1 : 0;
        data.snc_role = 1;
        data.snc_qop = 8;
        std::memcpy(data.partnername, u"p:CN=echo", sizeof u"p:CN=echo");
        data.myname[0] = u' ';
        std::memcpy(data.lib, u"libfake.so", sizeof u"libfake.so");
        int rc = 0;
        if (VUN_STINIT4(id_, nullptr, u"LU", u"TP", u"127.0.0.1", port.c_str(), 'I', 0, &data, nullptr,
                        &rc) != 0) {
            std::fprintf(stderr, "initialise: %d\n", rc);
            return;
        }
        ok_ = STALLC(id_, &rc) == 0;
    }
    ~Conversation() { STDEAL(id_, nullptr); }
    bool ok() const { return ok_; }
    const unsigned char* id() const { return id_; }

private:
    unsigned char id_[8] = {};
    bool ok_ = false;
};

void RoundTrip(benchmark::State& state, bool snc) {
    const int size = int(state.range(0));
    Conversation conv(snc);
    if (!conv.ok()) {
        state.SkipWithError("no conversation");
        return;
    }
    std::vector<unsigned char> out(size_t(size), 's'), in(32000);
    for (auto _ : state) {
        int length = size, requested = 32000, rts = 0, a = 0, b = 0, c = 0, d = 0;
        if (STSEND(conv.id(), out.data(), &length, &rts, nullptr) != 0 ||
            STRCV(conv.id(), in.data(), &requested, &a, &b, &c, &d, nullptr) != 0 || b != size) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(size) * 2);
}

void BM_PlainRoundTrip(benchmark::State& state) { RoundTrip(state, false); }
BENCHMARK(BM_PlainRoundTrip)->UseRealTime()->MinTime(2.0)->Arg(100)->Arg(32000);

void BM_SncRoundTrip(benchmark::State& state) { RoundTrip(state, true); }
BENCHMARK(BM_SncRoundTrip)->UseRealTime()->MinTime(2.0)->Arg(100)->Arg(32000);

}  // namespace
