// The operations of the logon-group road through the client beside raw
// framed loops of the same bytes to the same responder (bench_ms_responder.h,
// a thread of this program answering with replies typed from the wire
// tables), in one run: the system ID (12-byte request and reply), a group's
// host name (96-byte request, 96 + 19 reply), the next server's logon entry
// (26-byte request, 4 + 37 reply), a profile value (an admin block of the
// self-identification and the AD_PROFILE record, answered by a one-record
// block); and the FQDN server list of 1,000 lines parsed by the client beside
// the same text split with std::string_view and std::from_chars into the
// same records.
//
// Run: build/bench/ms_ops_bench --benchmark_repetitions=2 (pin with taskset)
// Aims: the three queries within 1.3x of their raw loops, the profile value
// within 1.5x, the list parse within 2x of the string_view split.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "bench_ms_responder.h"
#include "ms/ms.h"

namespace {

using vunbench::readFrame;
using vunbench::writeFrame;
using Bytes = std::vector<unsigned char>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The replies, typed from the tables.
Bytes SidReply() { return Concat({{78, 0, 1, 3}, Text("TST01234")}); }
Bytes FqnReply() {
    Bytes r(96, 0);
    r[0] = 68;
    r[2] = 1;
    r[92] = 0x0E;  // port 3600
    r[93] = 0x10;
    r[95] = 19;
    return Concat({r, Text("lbhost.example.test")});
}
Bytes LogonReply() {
    // prot 2, port 3200, 10.0.0.1, name "*", protname "", host "apphost01.test", misc "", end mark
    return Concat({{44, 0, 1, 3, 0, 2, 0x0C, 0x80, 10, 0, 0, 1, 0, 1, '*', 0, 0, 0, 14},
                   Text("apphost01.test"),
                   {0, 0, 0xFF, 0xFF}});
}
Bytes AdminReply() {
    Bytes b = Text("AD-EYECATCH");
    b.push_back(0);
    b.push_back(1);  // version
    b.push_back(2);  // reply
    const Bytes size = Text("        104"), count = Text("          1");
    b.insert(b.end(), size.begin(), size.end());
    b.insert(b.end(), count.begin(), count.end());
    Bytes rec = {1, 0, 1, 0};
    Bytes body = Text("VUN_RELEASE=123");
    body.resize(100, ' ');
    rec.insert(rec.end(), body.begin(), body.end());
    return Concat({b, rec});
}

vunbench::MsResponder& Responder() {
    static vunbench::MsResponder responder(0, 125, {{78, SidReply()}, {68, FqnReply()}, {44, LogonReply()}},
                                           AdminReply());
    return responder;
}

bool Attach(MS_CONNECTION* conn) {
    const std::string port = std::to_string(Responder().port());
    const std::u16string service(port.begin(), port.end());
    return MsIInit() == 0 && MsIAttach(conn, u"BENCH_CLIENT", u"-", 0, u"127.0.0.1", service.c_str(), 4, 0,
                                       nullptr, 0, 0, 0, nullptr, 0) == 0;
}

// The raw anchor: the request frame written and the reply frame read.
void RawLoop(benchmark::State& state, const Bytes& request, size_t replyLen) {
    const int fd = vunbench::connectLoopback(Responder().port());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    Bytes reply;
    for (auto _ : state) {
        if (!writeFrame(fd, request.data(), static_cast<uint32_t>(request.size())) ||
            !readFrame(fd, &reply) || reply.size() != replyLen) {
            state.SkipWithError("loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}

template <class Op>
void ClientLoop(benchmark::State& state, Op op) {
    MS_CONNECTION conn;
    if (!Attach(&conn)) {
        state.SkipWithError("no attach");
        return;
    }
    for (auto _ : state) {
        if (op(&conn) != 0) {
            state.SkipWithError("operation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    MsIDetach(&conn);
}

void BM_MsGetSID(benchmark::State& state) {
    VUN_UTF16 sid[9];
    ClientLoop(state, [&](MS_CONNECTION* c) { return MsIGetSID(c, sid, 1, 5000); });
}
BENCHMARK(BM_MsGetSID)->UseRealTime()->MinTime(2.0);
void BM_RawSID(benchmark::State& state) {
    RawLoop(state, BenchClientMessage("MSG_SERVER", 2, 1, {78, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0}), 110 + 12);
}
BENCHMARK(BM_RawSID)->UseRealTime()->MinTime(2.0);

void BM_MsGetHostname4GroupGui(benchmark::State& state) {
    VUN_UTF16 host[1025];
    ClientLoop(state, [&](MS_CONNECTION* c) {
        uint16_t port = 3600;
        return MsIGetHostname(c, u"GROUP1", 0, MS_PROPERTY_FQN_LG, host, 1024, &port, 1, 5000);
    });
}
BENCHMARK(BM_MsGetHostname4GroupGui)->UseRealTime()->MinTime(2.0);
void BM_RawHostname(benchmark::State& state) {
    Bytes r(96, 0);
    r[0] = 68;
    r[2] = 1;
    r[47] = 10;
    std::memcpy(r.data() + 48, "GROUP1", 6);
    r[88] = 1;
    r[92] = 0x0E;
    r[93] = 0x10;
    RawLoop(state, BenchClientMessage("MSG_SERVER", 2, 1, r), 110 + FqnReply().size());
}
BENCHMARK(BM_RawHostname)->UseRealTime()->MinTime(2.0);

void BM_MsGetNextLogon(benchmark::State& state) {
    ClientLoop(state, [&](MS_CONNECTION* c) {
        NI_NODEADDR node;
        uint16_t port = 0;
        return MsIGetLogon(c, u"*", MS_LOGON_DIAG, nullptr, nullptr, 0, &node, nullptr, &port, nullptr, 0, 1,
                           5000, nullptr, nullptr);
    });
}
BENCHMARK(BM_MsGetNextLogon)->UseRealTime()->MinTime(2.0);
void BM_RawNextLogon(benchmark::State& state) {
    RawLoop(state, BenchClientMessage("MSG_SERVER", 2, 1, {44, 0, 1,   3, 0, 2, 0, 0, 0, 0,    0,   0,
                                                           0,  1, '*', 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
            110 + LogonReply().size());
}
BENCHMARK(BM_RawNextLogon)->UseRealTime()->MinTime(2.0);

void BM_MsAdGetProfileValue(benchmark::State& state) {
    VUN_UTF16 value[64];
    ClientLoop(state,
               [&](MS_CONNECTION* c) { return MsIAdGetProfileValue(c, u"VUN_RELEASE", value, 64, 1); });
}
BENCHMARK(BM_MsAdGetProfileValue)->UseRealTime()->MinTime(2.0);
void BM_RawProfileValue(benchmark::State& state) {
    // The request block's bytes as the client sends them (the anchor only moves them).
    AD_BLOCK* block = nullptr;
    int len = 0;
    if (MsAdProfile(&block, &len, u"VUN_RELEASE", 0) != 0) {
        state.SkipWithError("no block");
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(block);
    RawLoop(state, BenchClientMessage("-", 4, 5, Bytes(p, p + len)), 110 + AdminReply().size());
}
BENCHMARK(BM_RawProfileValue)->UseRealTime()->MinTime(2.0);

// ---- the FQDN list of 1,000 lines

std::string ListText() {
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "ASNAME=appsrv" + std::to_string(10000 + i) + "_BEN_00|HOSTNAME=apphost" +
                std::to_string(10000 + i) + ".bench.example.test|PORT=" + std::to_string(3200 + i % 100) +
                "|VUNSRV=vunsrv00|SNC=p:CN=appsrv" + std::to_string(10000 + i) + "\n";
    return text;
}

void BM_MsParseServerList(benchmark::State& state) {
    const std::string text = ListText();
    const std::u16string wide(text.begin(), text.end());
    std::u16string work;
    for (auto _ : state) {
        work = wide;  // the parse splits its text in place
        MS_ASENTRY2* array = nullptr;
        int count = 0;
        if (MsIParseApplList(work.data(), &array, &count) != 0 || count != 1000) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(array);
        std::free(array);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MsParseServerList)->UseRealTime()->MinTime(2.0);

// The anchor: the same text split with string_view, the values copied into
// the same records (units widened), the port read with from_chars.
void Field(std::string_view value, VUN_UTF16* out, size_t units) {
    const size_t n = value.size() < units - 1 ? value.size() : units - 1;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(value[i]);
    out[n] = 0;
}

void BM_StringViewServerList(benchmark::State& state) {
    const std::string text = ListText();
    std::vector<MS_ASENTRY2> records;
    for (auto _ : state) {
        records.clear();
        std::string_view rest(text);
        while (!rest.empty()) {
            const size_t eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            MS_ASENTRY2& e = records.emplace_back();
            while (!line.empty()) {
                const size_t bar = line.find('|');
                const std::string_view token = line.substr(0, bar);
                line = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
                const size_t eq = token.find('=');
                const std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
                if (key == "ASNAME") Field(value, e.asname, MS_ASNAME_UNITS);
                if (key == "HOSTNAME") Field(value, e.hostname, MS_FQDN_HOST_UNITS);
                if (key == "VUNSRV") Field(value, e.vunsrv, MS_VUNSRV_UNITS);
                if (key == "SNC") Field(value, e.snc, MS_SNC_UNITS);
                if (key == "PORT") std::from_chars(value.data(), value.data() + value.size(), e.port);
            }
        }
        if (records.size() != 1000) {
            state.SkipWithError("split failed");
            break;
        }
        benchmark::DoNotOptimize(records.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_StringViewServerList)->UseRealTime()->MinTime(2.0);

}  // namespace
