// One request and its reply with a gateway: STIAsSendToGw plus
// STIAsRcvFromGw (180-byte request, 100-byte reply) beside a raw framed loop
// (length and payload in one sendmsg, TCP_NODELAY) to the same bench peer,
// in the same run. The peer is a thread of this program that answers the
// connect buffer and then every message with fixed bytes (the Python test
// gateway would be the bottleneck).
//
// Run: build/bench/gw_exchange_bench --benchmark_repetitions=2
// Aim: the exchange at 90% or more of the raw loop's round trips per second.
// Measured (TCP on 127.0.0.1, two repetitions of 2 s, the shared 8-core
// machine under the load of other builds): exchange 15,400 and 17,200 round
// trips/s, raw loop 14,100 and 16,400 in the same run: the exchange at 100%
// of raw within the noise.
// UNIX-domain connections: NI's local connect to the same port arrives at the
// peer's listener in a private path-template directory; its raw loop uses
// that path. Measured in three runs on the shared machine: at load 7, UDS
// exchange 76,300 and 43,200 round trips/s against raw 69,100 and 61,400 in
// the same runs (110% and 70%), TCP 53,100 and 38,800 against 40,700 and
// 45,400 (130% and 85%); at load 15 the exchange fell to a fifth of raw in
// one run and matched it in the next: too noisy to rank below 90%.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_sockets.h"
#include "bench_uds.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/message_exchange.h"

namespace {

constexpr int kRequest = 180;
constexpr int kReply = 100;

using vunbench::readFrame;
using vunbench::writeFrame;

// The bench peer: answers the connect buffer, then each message with a
// 100-byte RECEIVE reply.
class Peer {
public:
    Peer() : server_([this](int fd) { serve(fd); }), local_(server_.port(), [this](int fd) { serve(fd); }) {
        reply_.assign(kReply, 'r');
        std::memset(reply_.data(), 0, 80);
        reply_[0] = 6;
        reply_[1] = F_RECEIVE;
        reply_[55] = 2;
        reply_[59] = kReply - 80;
    }
    int port() const { return server_.port(); }
    const std::string& path() const { return local_.path(); }

private:
    void serve(int fd) {
        std::vector<unsigned char> msg;
        if (readFrame(fd, &msg)) {
            std::vector<unsigned char> answer = msg;  // same length, version 6, no error
            if (answer.size() > 55) answer[54] = 6;
            writeFrame(fd, answer.data(), static_cast<uint32_t>(answer.size()));
            while (readFrame(fd, &msg) && writeFrame(fd, reply_.data(), kReply)) {
            }
        }
        ::close(fd);
    }
    std::vector<unsigned char> reply_;
    vunbench::LoopbackServer server_;
    vunbench::UnixServer local_;
};

Peer& peer() {
    static Peer p;
    return p;
}

std::u16string portText() {
    std::string s = std::to_string(peer().port());
    return {s.begin(), s.end()};
}

// uds: NI's local connect (UNIX-domain) instead of TCP.
void GwExchange(benchmark::State& state, bool uds) {
    CONV_PROTO conv{};
    NiSetParam(NIP_CONNLOCAL, uds ? 1 : 0);
    std::u16string port = portText();
    NI_HDL io = -1;
    unsigned char v = 0;
    if (GwIConnect(GW_NORMAL_CLIENT, u"127.0.0.1", nullptr, port.c_str(), u"bench", nullptr, u"BENCH",
                   nullptr, &conv.gw_hdl, &io, 0, &v, nullptr, nullptr, nullptr, 5000, nullptr, -1, nullptr,
                   nullptr, -1) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    int sock = -1, domain = 0;
    socklen_t size = sizeof domain;
    if (uds && (NiHdlToSock(conv.gw_hdl, &sock) != 0 ||
                getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)) {
        state.SkipWithError("not a UNIX-domain connection");
        GwClose(conv.gw_hdl);
        return;
    }
    conv.io_hdl = io;
    conv.hdr_version = v;
    conv.hdr_len = GwHdrLen2(v);
    conv.protocol = 3;
    conv.slot_index = -1;
    conv.read_fn = STINiRead;
    conv.read_fn_name = u"STINiRead";
    conv.write_fn = STINiWrite;
    conv.write_fn_name = u"STINiWrite";
    std::vector<unsigned char> buffer(CPIC_BUFFER_SIZE);
    unsigned char* h = buffer.data() + 80;
    unsigned char data[kReply];
    int received = 0;
    int rc = 0;
    for (auto _ : state) {
        STIFillRequestHeader(&conv, h, F_SEND_DATA);
        h[appc::kInfo] = SYNC_CPIC_FUNCTION;
        if (STIAsSendToGw(&conv, h, nullptr, conv.hdr_version, conv.hdr_len, kRequest) != 0 ||
            STIAsRcvFromGw(&conv, h, data, sizeof data, &received, -1, nullptr, &rc) != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    GwClose(conv.gw_hdl);
}
void BM_GwExchange(benchmark::State& state) { GwExchange(state, false); }
BENCHMARK(BM_GwExchange)->UseRealTime()->MinTime(2.0);
void BM_GwExchangeUds(benchmark::State& state) { GwExchange(state, true); }
BENCHMARK(BM_GwExchangeUds)->UseRealTime()->MinTime(2.0);

void RawFramedLoop(benchmark::State& state, bool uds) {
    int fd = uds ? vunbench::connectUnix(peer().path()) : vunbench::connectLoopback(peer().port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<unsigned char> msg(64, 0);
    msg[54] = 6;
    writeFrame(fd, msg.data(), 64);
    readFrame(fd, &msg);
    std::vector<unsigned char> request(kRequest, 0);
    request[0] = 6;
    for (auto _ : state) {
        if (!writeFrame(fd, request.data(), kRequest) || !readFrame(fd, &msg)) {
            state.SkipWithError("loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}
void BM_RawFramedLoop(benchmark::State& state) { RawFramedLoop(state, false); }
BENCHMARK(BM_RawFramedLoop)->UseRealTime()->MinTime(2.0);
void BM_RawFramedLoopUds(benchmark::State& state) { RawFramedLoop(state, true); }
BENCHMARK(BM_RawFramedLoopUds)->UseRealTime()->MinTime(2.0);

}  // namespace
