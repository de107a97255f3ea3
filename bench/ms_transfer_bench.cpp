// One message to the message server and its reply: MsISnd2 plus MsIReceive
// (0, 1000 and 32000 data bytes) beside a raw framed loop (length and
// payload in one sendmsg, TCP_NODELAY) with the same bytes to the same
// responder, in the same run; the same exchange with an old server's
// 70-byte header (at most 10000 data bytes there); and the 32110-byte
// buffer every receive allocates beside malloc and free of as many bytes.
// The responder is a thread of this program that answers every message with
// a reply of the same data, in the layout of the request's version byte.
//
// Run: build/bench/ms_transfer_bench --benchmark_repetitions=2
// Aims: the round trip within 1.2x of the raw loop's time; the old header at
// most 10% slower than version 4; the buffer's share of a round trip.
// The measured figures are in docs/decisions/ms.md ("Measured").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_sockets.h"
#include "ms/ms.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16string.h"

namespace {

using vunbench::readFrame;
using vunbench::writeFrame;

// Answers with the sender's name as receiver and the request's data.
void Serve(int fd) {
    std::vector<unsigned char> msg;
    std::vector<unsigned char> reply;
    while (readFrame(fd, &msg)) {
        const bool v3 = msg.size() >= 70 && msg[12] == 3;
        const size_t head = v3 ? 70 : 110, name = v3 ? 20 : 40;
        if (msg.size() < head) break;
        reply.assign(msg.begin(), msg.end());
        std::memcpy(reply.data() + 14, msg.data() + (v3 ? 48 : 68), name);  // to the sender
        std::memset(reply.data() + (v3 ? 48 : 68), ' ', name);
        std::memcpy(reply.data() + (v3 ? 48 : 68), "MSG_SERVER", 10);
        reply[v3 ? 46 : 66] = MS_REPLY;
        if (!writeFrame(fd, reply.data(), static_cast<uint32_t>(reply.size()))) break;
    }
    ::close(fd);
}

vunbench::LoopbackServer& Responder() {
    static vunbench::LoopbackServer server(Serve);
    return server;
}

// A connection as the login leaves it, without a login: a buffered handle
// whose messages land in the client's buffers, attached as "BENCH_CLIENT".
bool Attach(MS_CONNECTION* conn, unsigned char versionNeg) {
    const std::string port = std::to_string(Responder().port());
    const std::u16string service(port.begin(), port.end());
    if (MsIInit() != 0 || NiBufHandle(u"127.0.0.1", service.c_str(), 5000, &conn->hdl) != 0) return false;
    NiSetTCP_NoDelay(conn->hdl, 1);
    if (NiSetHdlParam(conn->hdl, 63, reinterpret_cast<int*>(&MsIBufAlloc)) != 0) return false;
    conn->attached = 1;
    const char16_t name[] = u"BENCH_CLIENT";
    for (int i = 0; i < 12; ++i) conn->myname[i] = name[i];
    conn->version_neg = versionNeg;
    conn->mshost = strdupU16(u"127.0.0.1");
    conn->msserv = strdupU16(service.c_str());
    return true;
}

void RoundTrip(benchmark::State& state, unsigned char versionNeg) {
    const int len = static_cast<int>(state.range(0));
    MS_CONNECTION conn;
    if (!Attach(&conn, versionNeg)) {
        state.SkipWithError("no connection");
        return;
    }
    const std::vector<unsigned char> data(static_cast<size_t>(len), 'd');
    unsigned char key[8] = {};
    for (auto _ : state) {
        unsigned char* body = nullptr;
        int bodyLen = 0;
        if (MsISnd2(&conn, data.data(), len, nullptr, 0, u"APP_SERVER", 0, key, MS_REQUEST, MS_SEND_NAME,
                    0) != 0 ||
            MsIReceive(&conn, &body, &bodyLen, nullptr, nullptr, nullptr, 5000, 0) != 0 || bodyLen != len) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    MsIDetach(&conn);
}
void BM_MsRoundTrip(benchmark::State& state) { RoundTrip(state, 4); }
BENCHMARK(BM_MsRoundTrip)->Arg(0)->Arg(1000)->Arg(32000)->UseRealTime()->MinTime(2.0);
void BM_MsRoundTripOldHeader(benchmark::State& state) { RoundTrip(state, 3); }
BENCHMARK(BM_MsRoundTripOldHeader)->Arg(0)->Arg(1000)->Arg(10000)->UseRealTime()->MinTime(2.0);
void BM_MsRoundTripV4Of10000(benchmark::State& state) { RoundTrip(state, 4); }
BENCHMARK(BM_MsRoundTripV4Of10000)->Arg(10000)->UseRealTime()->MinTime(2.0);

// The same bytes without the client: a version-4 message framed and sent,
// the reply read whole.
void BM_RawFramedLoop(benchmark::State& state) {
    const int fd = vunbench::connectLoopback(Responder().port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<unsigned char> msg(MS_HEADER_LEN + static_cast<size_t>(state.range(0)), 'd');
    MsIBufInitMs(reinterpret_cast<MSBUFFER*>(msg.data()), 0, 4);
    std::vector<unsigned char> reply;
    for (auto _ : state) {
        if (!writeFrame(fd, msg.data(), static_cast<uint32_t>(msg.size())) || !readFrame(fd, &reply)) {
            state.SkipWithError("loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}
BENCHMARK(BM_RawFramedLoop)->Arg(0)->Arg(1000)->Arg(32000)->UseRealTime()->MinTime(2.0);

// The receive buffer: the client's allocation and release of it, and the
// C library's of as many bytes.
void BM_ReceiveBuffer(benchmark::State& state) {
    for (auto _ : state) {
        NIBUFFER* b = nullptr;
        MsIBufAlloc(&b, 200, u"MSLIB-BUF");
        benchmark::DoNotOptimize(b);
        MsIBufFree(&b);
    }
}
BENCHMARK(BM_ReceiveBuffer);

void BM_Malloc32110(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(MS_BUFFER_LEN);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_Malloc32110);

}  // namespace
