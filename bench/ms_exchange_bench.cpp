// Requests to the message server through the client beside raw framed loops
// of the same bytes to the same responder (bench_ms_responder.h, a thread of
// this program answering from bytes typed from the wire tables), in one run:
// the keep-alive with its answer (4-byte request, 4-byte reply); the server
// list of 1,000 version-4 entries in 8 replies of 125 (a reply carries at
// most 32000 data bytes), announcement included, beside the same frames read
// raw with a copy of the 160-byte records into a vector; and an attach with
// its detach (login, logout) beside a raw connect, two frames and a close.
//
// Run: build/bench/ms_exchange_bench --benchmark_repetitions=2
// Aims: the keep-alive and the list within 1.2x of their raw loops; the
// attach within 1.5x.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ms_responder.h"
#include "ms/ms.h"

namespace {

using vunbench::readFrame;
using vunbench::writeFrame;

constexpr int kEntries = 1000;
constexpr int kPerReply = 125;

vunbench::MsResponder& Responder() {
    static vunbench::MsResponder responder(kEntries, kPerReply);
    return responder;
}

std::u16string Service() {
    const std::string port = std::to_string(Responder().port());
    return std::u16string(port.begin(), port.end());
}

bool Attach(MS_CONNECTION* conn) {
    const std::u16string service = Service();
    return MsIInit() == 0 && MsIAttach(conn, u"BENCH_CLIENT", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0,
                                       nullptr, 0, 0, 0, nullptr, 0) == 0;
}

bool Write(int fd, const std::vector<unsigned char>& m) {
    return writeFrame(fd, m.data(), static_cast<uint32_t>(m.size()));
}

void BM_MsSendKeepalive(benchmark::State& state) {
    MS_CONNECTION conn;
    if (!Attach(&conn)) {
        state.SkipWithError("no attach");
        return;
    }
    for (auto _ : state) {
        if (MsISendKeepalive(&conn, 1, 5000, MS_REQUEST) != 0) {
            state.SkipWithError("keep-alive failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    MsIDetach(&conn);
}
BENCHMARK(BM_MsSendKeepalive)->UseRealTime()->MinTime(2.0);

void BM_RawKeepalive(benchmark::State& state) {
    const int fd = vunbench::connectLoopback(Responder().port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const std::vector<unsigned char> request = BenchClientMessage("MSG_SERVER", 2, 1, {33, 0, 1, 0});
    std::vector<unsigned char> reply;
    for (auto _ : state) {
        if (!Write(fd, request) || !readFrame(fd, &reply) || reply.size() != 114) {
            state.SkipWithError("loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}
BENCHMARK(BM_RawKeepalive)->UseRealTime()->MinTime(2.0);

void BM_MsClientList(benchmark::State& state) {
    MS_CONNECTION conn;
    if (!Attach(&conn)) {
        state.SkipWithError("no attach");
        return;
    }
    for (auto _ : state) {
        MSXXLIST* list = nullptr;
        int count = 0;
        if (MsIClientList(&conn, &list, &count, 5000, 0, 0, MS_SERVER_LST) != 0 || count != kEntries) {
            state.SkipWithError("list failed");
            break;
        }
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    MsIDetach(&conn);
}
BENCHMARK(BM_MsClientList)->UseRealTime()->MinTime(2.0);

void BM_RawClientList(benchmark::State& state) {
    const int fd = vunbench::connectLoopback(Responder().port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const std::vector<unsigned char> announce = BenchClientMessage("MSG_SERVER", 1, 1, {64, 0, 1, 0});
    const std::vector<unsigned char> request = BenchClientMessage("MSG_SERVER", 2, 1, {5, 0, 104, 3});
    std::vector<unsigned char> reply;
    std::vector<std::array<unsigned char, 160>> entries;
    for (auto _ : state) {
        entries.clear();
        bool ok = Write(fd, announce) && Write(fd, request);
        for (bool more = true; ok && more;) {
            ok = readFrame(fd, &reply) && reply.size() >= 114;
            if (!ok) break;
            more = static_cast<signed char>(reply[13]) == -28;
            for (size_t at = 114; at + 160 <= reply.size(); at += 160) {
                entries.emplace_back();
                std::memcpy(entries.back().data(), reply.data() + at, 160);
            }
        }
        if (!ok || entries.size() != kEntries) {
            state.SkipWithError("loop failed");
            break;
        }
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
    ::close(fd);
}
BENCHMARK(BM_RawClientList)->UseRealTime()->MinTime(2.0);

void BM_MsAttachDetach(benchmark::State& state) {
    for (auto _ : state) {
        MS_CONNECTION conn;
        if (!Attach(&conn)) {
            state.SkipWithError("no attach");
            break;
        }
        MsIDetach(&conn);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsAttachDetach)->UseRealTime()->MinTime(2.0);

void BM_RawConnectLogin(benchmark::State& state) {
    const std::vector<unsigned char> login = BenchClientMessage("-", 2, 8);
    const std::vector<unsigned char> logout = BenchClientMessage("MSG_SERVER", 1, 4);
    std::vector<unsigned char> reply;
    for (auto _ : state) {
        const int fd = vunbench::connectLoopback(Responder().port());
        const bool ok = fd >= 0 && Write(fd, login) && readFrame(fd, &reply) && Write(fd, logout);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawConnectLogin)->UseRealTime()->MinTime(2.0);

}  // namespace
