// Round trips of SNC-protected conversations with MIT Kerberos beside the
// same conversations without SNC, in one run: a client initiator and a
// registered server acceptor in this process, paired by the test gateway's
// relay (tests/peers/testgw), against the tests' throw-away realm
// (tests/snc/krb5_realm.h). One round trip: the client's buffered send and
// its receive (one combined request), the server's echo back the same way.
// Levels: plain, integrity (QOP 2), privacy (QOP 3); 100 and 32000 bytes;
// 1 and 8 threads, each thread with its own conversation and its own echo
// thread on the server side.
//
// The relay is a Python program, the same for both sides of each comparison:
// its per-message cost is in every figure, and at 8 threads it bounds the
// aggregate. What the comparison shows is whether SNC scales like the plain
// conversations (no process-wide lock per call), not the library's ceiling.
//
// Run: build/bench/snc_krb5_conversation_bench (needs krb5kdc, kdb5_util,
// kadmin.local and python3).
// Measured (cores 4-7 shared with other builds, load 22, one run), round
// trips per second with 1 thread and in aggregate with 8:
//   100 bytes:   plain 4260 / 2580, integrity 4190 / 2180, privacy 2270 / 2240;
//   32000 bytes: plain 1220 / 1610, integrity 1075 / 1037, privacy 538 / 640.
// The relay caps 8 threads near the plain figure; SNC at 8 threads stays
// within that cap as plain does (no lock of the process per call).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic_internal.h"
#include "cpic/registered_server.h"
#include "krb5_realm.h"
#include "ni/api/ni_calls.h"
#include "ni/ni.h"
#include "process/process.h"
#include "support/test_gateway.h"

namespace {

constexpr char16_t kLib[] = u"libgssapi_krb5.so.2";
constexpr char16_t kService[] = u"p:host/localhost@SNC.TEST";

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

CPIC_SNC_DATA Settings(int qop, unsigned char role, const char16_t* partner, const char16_t* myname) {
    CPIC_SNC_DATA s{};
    s.version = 1;
    s.snc_mode = qop == 0 ? 0 : 1;
    s.snc_role = role;
    s.snc_qop = static_cast<unsigned char>(qop == 0 ? 8 : qop);
    std::memcpy(s.partnername, partner, (std::char_traits<char16_t>::length(partner) + 1) * 2);
    std::memcpy(s.myname, myname, (std::char_traits<char16_t>::length(myname) + 1) * 2);
    std::memcpy(s.lib, kLib, sizeof kLib);
    return s;
}

// Every piece of one turn, until the partner passes the turn back.
int ReceiveTurn(const unsigned char* id, unsigned char* buffer, int* total) {
    *total = 0;
    for (int i = 0; i < 64; ++i) {
        int requested = 32000, dr = 0, length = 0, status = 0, rts = 0;
        int result = STRCV(id, buffer, &requested, &dr, &length, &status, &rts, nullptr);
        if (result != CM_OK) return result;
        *total += length;
        if (status == CM_SEND_RECEIVED) return CM_OK;
    }
    return -1;
}

int SendAll(const unsigned char* id, const unsigned char* data, int length) {
    int rts = 0;
    return STSEND(id, data, &length, &rts, nullptr);
}

struct Bench {
    vuntest::TestGateway* gw = nullptr;
    std::u16string port;
    std::string failed;
};

Bench& Env() {
    static Bench b = [] {
        Bench e;
        ThrProcInit();
        std::string why;
        if (snctest::Krb5Realm::Get(&why) == nullptr) {
            e.failed = "no realm: " + why;
            return e;
        }
        for (const char* v : {"SNC_MODE", "SNC_PARTNERNAME", "SNC_MYNAME", "SNC_QOP", "SNC_ROLE", "SNC_LIB"})
            unsetenv(v);
        cpic_use_uds = 0;
        NiSetParam(NIP_CONNLOCAL, 0);
        e.gw = new vuntest::TestGateway(vuntest::testGatewayScript());
        if (!e.gw->running()) {
            e.failed = "the test gateway did not start";
            return e;
        }
        e.gw->command("set", R"("relay": true, "quiet": true, "streaming": false)");
        e.gw->command("connect", "");
        e.port = U16(std::to_string(e.gw->tcp4Port()));
        if (STIInitSelSet(nullptr) != CM_OK) e.failed = "no select set";
        return e;
    }();
    return b;
}

// One conversation through the relay and its server's echo thread.
struct Conversation {
    unsigned char client[8] = {};
    unsigned char server[8] = {};
    std::thread echo;
    bool ok = false;
};

void Echo(const unsigned char* id) {
    std::vector<unsigned char> buffer(32000);
    int length = 0;
    while (ReceiveTurn(id, buffer.data(), &length) == CM_OK && SendAll(id, buffer.data(), length) == CM_OK) {
    }
}

std::mutex setup_lock;
Conversation conversations[4][8];  // [qop][thread], qop 0 without SNC

void EndAll() {
    for (auto& level : conversations)
        for (Conversation& c : level) {
            if (!c.ok) continue;
            STDEAL(c.client, nullptr);
            if (c.echo.joinable()) c.echo.join();
        }
}

// The thread's conversation at the level, set up once (the relay pairs a
// client with the registration of its TP name, so each has its own).
Conversation* Get(int qop, int thread, std::string* why) {
    Bench& env = Env();
    if (!env.failed.empty()) {
        *why = env.failed;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(setup_lock);
    Conversation& c = conversations[qop][thread];
    if (c.ok) return &c;
    static bool cleanup = (std::atexit(EndAll), true);
    (void)cleanup;
    const std::u16string tp = U16("BENCH_Q" + std::to_string(qop) + "_T" + std::to_string(thread));
    CPIC_SNC_DATA server_snc = Settings(qop, 2, u"", kService);
    int handle = -1;
    unsigned char blanks[8];
    if (VUN_CMREGTP3(tp.c_str(), u"127.0.0.1", env.port.c_str(), &handle, &server_snc, nullptr) != CM_OK ||
        VUN_CMACCPTP3(handle, -2, blanks, nullptr, nullptr) != CM_OK) {
        *why = "registration failed";
        return nullptr;
    }
    CPIC_SNC_DATA client_snc = Settings(qop, 1, kService, u" ");
    int rc = 0;
    if (VUN_STINIT4(c.client, nullptr, u"LU", tp.c_str(), u"127.0.0.1", env.port.c_str(), 'I', 0, &client_snc,
                    nullptr, &rc) != CM_OK ||
        STALLC(c.client, nullptr) != CM_OK ||
        VUN_CMACCPTP3(handle, 10, c.server, nullptr, nullptr) != CM_OK) {
        *why = "conversation failed: " + std::to_string(rc);
        return nullptr;
    }
    c.echo = std::thread(Echo, c.server);
    c.ok = true;
    return &c;
}

void RoundTrip(benchmark::State& state, int qop) {
    std::string why;
    Conversation* c = Get(qop, state.thread_index(), &why);
    if (c == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int size = int(state.range(0));
    std::vector<unsigned char> out(size_t(size), 's'), in(32000);
    for (auto _ : state) {
        int length = 0;
        if (SendAll(c->client, out.data(), size) != CM_OK ||
            ReceiveTurn(c->client, in.data(), &length) != CM_OK || length != size) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(size) * 2);
}

void BM_Plain(benchmark::State& state) { RoundTrip(state, 0); }
void BM_Integrity(benchmark::State& state) { RoundTrip(state, 2); }
void BM_Privacy(benchmark::State& state) { RoundTrip(state, 3); }

// Real time: with 8 threads the items of all threads over the wall clock
// give the aggregate rate.
BENCHMARK(BM_Plain)->UseRealTime()->MinTime(2.0)->Arg(100)->Arg(32000)->Threads(1)->Threads(8);
BENCHMARK(BM_Integrity)->UseRealTime()->MinTime(2.0)->Arg(100)->Arg(32000)->Threads(1)->Threads(8);
BENCHMARK(BM_Privacy)->UseRealTime()->MinTime(2.0)->Arg(100)->Arg(32000)->Threads(1)->Threads(8);

}  // namespace
