// Registered servers: accepted conversations per second through VUN_CMLISTEN,
// VUN_CMGETNEXTHDL, VUN_CMACCPTP3, one receive, one send and the
// deallocation, with 1, 10 and 100 registrations, beside a raw loop that
// polls the same kind of sockets and reads and writes the same messages to
// the same bench peer; and the time from a post on another thread until
// VUN_CMLISTEN returns, beside an eventfd wake-up of a thread in poll(2).
//
// The peer is a thread of this program playing the gateway (the Python test
// gateway would be the bottleneck): it answers the connect buffer, reads the
// registration block, answers each accept request with a conversation, each
// receive with 100 bytes, and takes sends, deallocations and withdrawals.
//
// Run: build/bench/registered_server_bench --benchmark_repetitions=2
// Aims: the accept cycle at most 1.5x the raw loop's time with 10
// registrations; the wake-up near the eventfd anchor.
// Measured (TCP on 127.0.0.1, 8-core machine at load 12-13, one run of 1 s
// each): accept cycle 106, 105 and 104 conversations/s with 1, 10 and 100
// registrations, raw loop 13,300, 10,200 and 7,100/s: the cycle's time is set
// by the release of each accepted conversation, whose drain reads until a read
// of 10 ms finds nothing (9.5 ms of the 9.6 ms per conversation); the aim is
// missed by that drain, not by the select set. Wake-up to VUN_CMLISTEN p50
// 15 us, p99 58 us; eventfd to poll(2) p50 0.7 us, p99 0.9 us (its poster
// often writes before the waiter sleeps; the select set's post also takes the
// slot-table lock and a datagram).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_sockets.h"
#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"

namespace {

constexpr int kData = 100;

using vunbench::readFrame;
using vunbench::writeFrame;

void put32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The messages of the peer, typed from the header table: 80-byte version-6
// headers, big-endian fields.
std::vector<unsigned char> regtp(uint32_t n) {
    std::vector<unsigned char> h(80, 0);
    h[0] = 6;
    h[1] = 207;
    h[2] = 3;
    char id[16];
    std::snprintf(id, sizeof id, "B%07u", n % 10000000u);
    std::memcpy(h.data() + 40, id, 8);
    h[78] = uint8_t(n >> 8);
    h[79] = uint8_t(n);
    return h;
}

std::vector<unsigned char> receiveReply() {
    std::vector<unsigned char> h(80 + kData, 'd');
    std::memset(h.data(), 0, 80);
    h[0] = 6;
    h[1] = 9;
    put32(h.data() + 52, 2);      // data received: complete
    put32(h.data() + 56, kData);  // received length
    put32(h.data() + 60, 1);      // status received: send
    return h;
}

class Peer {
public:
    int port() const { return server_.port(); }

private:
    void serve(int fd) {
        std::vector<unsigned char> msg;
        const std::vector<unsigned char> reply = receiveReply();
        std::vector<unsigned char> sync(80, 0);
        sync[0] = 6;
        sync[1] = 7;
        if (readFrame(fd, &msg)) {
            const bool registration = msg.size() > 1 && msg[1] == 11;
            std::vector<unsigned char> answer = msg;  // same length, version 6, no error
            if (answer.size() > 55) answer[54] = 6;
            writeFrame(fd, answer.data(), static_cast<uint32_t>(answer.size()));
            if (registration) readFrame(fd, &msg);
            while (readFrame(fd, &msg)) {
                if (msg.size() < 80) continue;
                bool ok = true;
                if (msg[1] == 209) {
                    std::vector<unsigned char> r = regtp(next_.fetch_add(1));
                    ok = writeFrame(fd, r.data(), uint32_t(r.size()));
                } else if (msg[1] == 9) {
                    ok = writeFrame(fd, reply.data(), uint32_t(reply.size()));
                } else if (msg[1] == 7 && (msg[30] & 0x01)) {
                    ok = writeFrame(fd, sync.data(), uint32_t(sync.size()));
                }
                if (!ok) break;
            }
        }
        ::close(fd);
    }
    std::atomic<uint32_t> next_{1};
    vunbench::LoopbackServer server_{[this](int fd) { serve(fd); }};
};

Peer& peer() {
    static Peer p;
    return p;
}

std::u16string portText() {
    std::string s = std::to_string(peer().port());
    return {s.begin(), s.end()};
}

void setUp() {
    static bool done = [] {
        NiSetParam(NIP_CONNLOCAL, 0);
        cpic_use_uds = 0;
        VUN_CMMAXCONV(400);
        return true;
    }();
    (void)done;
}

void BM_AcceptCycle(benchmark::State& state) {
    setUp();
    const int n = static_cast<int>(state.range(0));
    std::u16string port = portText();
    std::vector<int> handles;
    for (int i = 0; i < n; ++i) {
        int h = -1;
        if (VUN_CMREGTP3(u"BENCHSRV", u"127.0.0.1", port.c_str(), &h, nullptr, nullptr) != CM_OK) {
            state.SkipWithError("registration failed");
            return;
        }
        unsigned char id[8];
        VUN_CMACCPTP3(h, -2, id, nullptr, nullptr);
        handles.push_back(h);
    }
    unsigned char buffer[kData];
    long conversations = 0;
    for (auto _ : state) {
        if (VUN_CMLISTEN(1000, nullptr) != CM_OK) continue;
        for (int hdl = 0;;) {
            VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr);
            if (hdl == -1) break;
            unsigned char id[8];
            if (VUN_CMACCPTP3(hdl, 1, id, nullptr, nullptr) != CM_OK) continue;
            int requested = kData, data_received = 0, length = 0, status = 0, rts = 0;
            STRCV(id, buffer, &requested, &data_received, &length, &status, &rts, nullptr);
            int send = kData;
            STSEND(id, buffer, &send, &rts, nullptr);
            STDEAL(id, nullptr);
            VUN_CMACCPTP3(hdl, -2, id, nullptr, nullptr);
            ++conversations;
        }
    }
    state.counters["conversations/s"] =
        benchmark::Counter(double(conversations), benchmark::Counter::kIsRate);
    for (int h : handles) VUN_CMUNREGTP3(h, nullptr);
    VUN_CMLISTEN(0, nullptr);
    for (int hdl = 0; hdl != -1;) VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr);
}
BENCHMARK(BM_AcceptCycle)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

// The anchor: the same messages on raw sockets, poll over all registrations.
void BM_RawAcceptLoop(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<int> fds;
    std::vector<unsigned char> msg;
    std::vector<unsigned char> header(80, 0);
    header[0] = 6;
    for (int i = 0; i < n; ++i) {
        int fd = vunbench::connectLoopback(peer().port());
        if (fd < 0) {
            state.SkipWithError("no connection");
            return;
        }
        std::vector<unsigned char> connect(136, 0);
        connect[0] = 3;
        connect[1] = 11;
        writeFrame(fd, connect.data(), 136);
        readFrame(fd, &msg);
        std::vector<unsigned char> block(512, ' ');
        writeFrame(fd, block.data(), 512);
        header[1] = 209;
        writeFrame(fd, header.data(), 80);
        fds.push_back(fd);
    }
    std::vector<pollfd> set(fds.size());
    std::vector<unsigned char> data(80 + kData, 0);
    data[0] = 6;
    long conversations = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < fds.size(); ++i) set[i] = {fds[i], POLLIN, 0};
        if (::poll(set.data(), set.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if ((set[i].revents & POLLIN) == 0) continue;
            int fd = fds[i];
            readFrame(fd, &msg);  // the conversation
            header[1] = 9;        // receive
            writeFrame(fd, header.data(), 80);
            readFrame(fd, &msg);
            data[1] = 7;  // send
            writeFrame(fd, data.data(), uint32_t(data.size()));
            header[1] = 11;  // deallocate
            writeFrame(fd, header.data(), 80);
            header[1] = 210;  // back to the registration
            writeFrame(fd, header.data(), 80);
            header[1] = 209;  // and the next accept
            writeFrame(fd, header.data(), 80);
            ++conversations;
        }
    }
    state.counters["conversations/s"] =
        benchmark::Counter(double(conversations), benchmark::Counter::kIsRate);
    for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_RawAcceptLoop)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->MinTime(2.0);

// A post from another thread until VUN_CMLISTEN returns.
void BM_WakeupToListen(benchmark::State& state) {
    setUp();
    int h = -1;
    std::u16string port = portText();
    if (VUN_CMREGTP3(u"BENCHWAKE", u"127.0.0.1", port.c_str(), &h, nullptr, nullptr) != CM_OK) {
        state.SkipWithError("registration failed");
        return;
    }
    unsigned char reg_id[8];
    CpicRegConvId(reg_id, 1, h);
    CONV_PROTO* reg = STISearchConv(reg_id, 0, 0);
    std::atomic<int> go{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> posted_at{0};
    std::thread poster([&] {
        int seen = 0;
        while (!stop.load()) {
            int want = go.load(std::memory_order_acquire);
            if (want == seen) continue;
            seen = want;
            posted_at = std::chrono::steady_clock::now().time_since_epoch().count();
            STISelClear(reg, h, NI_READ);
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        go.fetch_add(1, std::memory_order_release);
        VUN_CMLISTEN(1000, nullptr);
        int64_t end = std::chrono::steady_clock::now().time_since_epoch().count();
        micros.push_back(double(end - posted_at.load()) / 1000.0);
        for (int hdl = 0; hdl != -1;) VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr);
    }
    stop = true;
    poster.join();
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    VUN_CMUNREGTP3(h, nullptr);
}
BENCHMARK(BM_WakeupToListen)->UseRealTime()->MinTime(2.0);

// The anchor: an eventfd written by another thread wakes a thread in poll(2).
void BM_EventfdToPoll(benchmark::State& state) {
    int efd = ::eventfd(0, EFD_NONBLOCK);
    std::atomic<int> go{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> posted_at{0};
    std::thread poster([&] {
        int seen = 0;
        while (!stop.load()) {
            int want = go.load(std::memory_order_acquire);
            if (want == seen) continue;
            seen = want;
            posted_at = std::chrono::steady_clock::now().time_since_epoch().count();
            uint64_t one = 1;
            (void)::write(efd, &one, sizeof one);
        }
    });
    std::vector<double> micros;
    for (auto _ : state) {
        go.fetch_add(1, std::memory_order_release);
        pollfd p{efd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        int64_t end = std::chrono::steady_clock::now().time_since_epoch().count();
        micros.push_back(double(end - posted_at.load()) / 1000.0);
        uint64_t value = 0;
        (void)::read(efd, &value, sizeof value);
    }
    stop = true;
    poster.join();
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    }
    ::close(efd);
}
BENCHMARK(BM_EventfdToPoll)->UseRealTime()->MinTime(2.0);

}  // namespace
