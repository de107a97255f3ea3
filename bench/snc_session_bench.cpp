// SNC session data path beside its anchors, one session pair in process
// against a throw-away KDC, the anchors on the same MIT contexts:
//   SncProcessOutput + SncProcessInput at QOP 3 against raw gss_wrap +
//     gss_unwrap (aim: within 1.1x), at QOP 2 against gss_get_mic +
//     gss_verify_mic (aim: within 1.1x), at QOP 1 against a memcpy of the
//     frame (aim: within 1.5x); 1 KB, 8 KB and 28 KB messages;
//   a handshake to ESTABLISHED against MIT's own init/accept loop with the
//     same name imports and credentials (aim: within 1.2x);
//   export + import of an established session against gss_export_sec_context
//     + gss_import_sec_context (aim: within 1.5x);
//   1, 2, 4 and 8 threads, each with its own pair, at QOP 3 and 28000 bytes,
//     against raw gss_wrap + gss_unwrap on each thread's own pair (aim: the
//     aggregate scales like the raw case, at least 1.6x at 2 threads on 2
//     cores);
//   p50 and p99 of one round trip (both directions, QOP 3, 1 KB) while
//     another thread runs handshakes, against the same round trip alone.
// Run: build/bench/snc_session_bench (needs krb5kdc, kdb5_util, kadmin.local).
// Measured (shared 2-core machine, one run): QOP 3 1.34x at 1 KB, 1.00x at
// 8 KB, 0.97x at 28 KB; QOP 2 1.05x, 0.96x, 1.03x; QOP 1 6.0x at 1 KB
// (117 ns against a 19 ns memcpy: the call's checks and lock dominate),
// 2.4x at 8 KB, 1.2x at 28 KB. Handshake 438 us against 249 us, 1.76x (aim
// missed: the names are also canonicalized, exported and displayed on both
// sides, the acceptor's own name is read from the context); export + import
// 14.4 us against 12.9 us, 1.12x.
// Threads and latency (cores 4-7 shared with other builds, load 20 to 25,
// medians of three): aggregate at QOP 3 28000 bytes for 1/2/4/8 threads
// 12/38/36/41 MB/s against raw 31/50/46/31 MB/s; the wall clock follows the
// load, the CPU time per message does not: about 370 to 410 us on both
// sides at every thread count (no lock shared between pairs). One 1 KB round
// trip: p50 29 us, p99 57 us alone; p50 40 us, p99 82 us beside about 2200
// handshakes a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "krb5_realm.h"
#include "process/process.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

namespace {

struct Pair {
    SNC_HDL ini = nullptr;
    SNC_HDL acc = nullptr;
};

// One message from one side to the other; false unless it arrives whole.
bool Deliver(SNC_HDL from, SNC_HDL to, const void* message, int length, void** data, int* dlen) {
    unsigned char done = 0;
    void *frame = nullptr, *back = nullptr;
    int len = 0, blen = 0;
    SncProcessOutput(from, message, length, &done, &frame, &len);
    return SncProcessInput(to, frame, len, data, dlen, &back, &blen) == 0 && *dlen == length;
}

// The message from initiator to acceptor once per iteration.
void DeliverEach(benchmark::State& state, Pair* p, const std::vector<unsigned char>& message) {
    for (auto _ : state) {
        void* data = nullptr;
        int dlen = 0;
        if (!Deliver(p->ini, p->acc, message.data(), int(message.size()), &data, &dlen))
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(data);
    }
}

// A new pair through its handshake: INIT, ACCEPT, established.
void Handshake(Pair* p, int qop) {
    SncSessionInit(&p->ini);
    SncSessionInit(&p->acc);
    SncSetMyName(p->ini, "p:alice@SNC.TEST");
    SncSessionInitiator(p->ini, 1, 0, "p:host/localhost@SNC.TEST");
    SncSetQOP(p->ini, qop, 9, qop);
    SncSetQOP(p->acc, 1, 9, 3);
    SncSessionAcceptor(p->acc, 0);
    unsigned char done = 0;
    void *out = nullptr, *data = nullptr, *back = nullptr;
    int len = 0, dlen = 0, blen = 0;
    SncProcessOutput(p->ini, nullptr, 0, &done, &out, &len);
    SncProcessInput(p->acc, out, len, &data, &dlen, &back, &blen);
    SncProcessInput(p->ini, back, blen, &data, &dlen, &out, &len);
}

// One established pair per level, made once.
Pair* Established(int qop) {
    static Pair pairs[4];
    static bool started = [] {
        ThrProcInit();
        std::string why;
        if (snctest::Krb5Realm::Get(&why) == nullptr) {
            std::fprintf(stderr, "no realm: %s\n", why.c_str());
            std::exit(1);
        }
        unsigned char avail = 0;
        if (SncInit(0, nullptr, &avail, nullptr) != 0 || avail != 1) std::exit(1);
        return true;
    }();
    (void)started;
    Pair& p = pairs[qop];
    if (p.ini == nullptr) Handshake(&p, qop);
    return &p;
}

void BM_SncRoundTrip(benchmark::State& state) {
    int qop = int(state.range(1));
    Pair* p = Established(qop);
    std::vector<unsigned char> message(size_t(state.range(0)), 0x42);
    DeliverEach(state, p, message);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The anchors: MIT called directly on the pair's own contexts.
void BM_RawGss(benchmark::State& state) {
    int qop = int(state.range(1));
    Pair* p = Established(qop);
    const SNC_ADAPTER* a = snc_ads[0];
    gss_ctx_id_t ini = static_cast<SNC_HDL_DESC*>(p->ini)->ctx;
    gss_ctx_id_t acc = static_cast<SNC_HDL_DESC*>(p->acc)->ctx;
    std::vector<unsigned char> message(size_t(state.range(0)), 0x42);
    std::vector<unsigned char> frame(message.size() + 24);
    for (auto _ : state) {
        OM_uint32 minor = 0;
        gss_buffer_desc in{message.size(), message.data()}, token{0, nullptr}, out{0, nullptr};
        if (qop == 3) {
            int conf = 0;
            SncICall<gss_wrap_f>(a, GSS_SLOT_WRAP, &minor, ini, 1, gss_qop_t(0), &in, &conf, &token);
            SncICall<gss_unwrap_f>(a, GSS_SLOT_UNWRAP, &minor, acc, &token, &out, &conf, (gss_qop_t*)nullptr);
            SncICall<gss_release_buffer_f>(a, GSS_SLOT_RELEASE_BUFFER, &minor, &out);
        } else if (qop == 2) {
            SncICall<gss_get_mic_f>(a, GSS_SLOT_GET_MIC, &minor, ini, gss_qop_t(0), &in, &token);
            SncICall<gss_verify_mic_f>(a, GSS_SLOT_VERIFY_MIC, &minor, acc, &in, &token, (gss_qop_t*)nullptr);
        } else {
            std::memcpy(frame.data() + 24, message.data(), message.size());
            benchmark::DoNotOptimize(frame.data());
        }
        SncICall<gss_release_buffer_f>(a, GSS_SLOT_RELEASE_BUFFER, &minor, &token);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int qop : {3, 2, 1})
        for (int size : {1024, 8192, 28000}) b->Args({size, qop});
}

BENCHMARK(BM_SncRoundTrip)->Apply(Sizes);
BENCHMARK(BM_RawGss)->Apply(Sizes);

// A new pair through its whole handshake, against MIT's own loop: the
// target imported, credentials of both sides acquired, init, accept, init.
void BM_SncHandshake(benchmark::State& state) {
    Established(3);
    for (auto _ : state) {
        Pair p;
        Handshake(&p, 3);
        benchmark::DoNotOptimize(p.ini);
        SncSessionDone(&p.ini);
        SncSessionDone(&p.acc);
    }
}

void BM_RawHandshake(benchmark::State& state) {
    Established(3);
    const SNC_ADAPTER* a = snc_ads[0];
    unsigned char nt_bytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
    gss_OID_desc nt{sizeof nt_bytes, nt_bytes};
    gss_OID_set_desc mechs{1, a->mech_oid};
    const char* names[] = {"host/localhost@SNC.TEST", "alice@SNC.TEST"};
    for (auto _ : state) {
        OM_uint32 minor = 0;
        gss_name_t target = nullptr, me = nullptr;
        gss_buffer_desc t{std::strlen(names[0]), const_cast<char*>(names[0])};
        gss_buffer_desc m{std::strlen(names[1]), const_cast<char*>(names[1])};
        SncICall<gss_import_name_f>(a, GSS_SLOT_IMPORT_NAME, &minor, &t, &nt, &target);
        SncICall<gss_import_name_f>(a, GSS_SLOT_IMPORT_NAME, &minor, &m, &nt, &me);
        gss_cred_id_t ic = nullptr, ac = nullptr;
        SncICall<gss_acquire_cred_f>(a, GSS_SLOT_ACQUIRE_CRED, &minor, me, GSS_C_INDEFINITE, &mechs,
                                     GSS_C_INITIATE, &ic, (gss_OID_set*)nullptr, (OM_uint32*)nullptr);
        SncICall<gss_acquire_cred_f>(a, GSS_SLOT_ACQUIRE_CRED, &minor, gss_name_t(nullptr), GSS_C_INDEFINITE,
                                     &mechs, GSS_C_ACCEPT, &ac, (gss_OID_set*)nullptr, (OM_uint32*)nullptr);
        gss_ctx_id_t ictx = nullptr, actx = nullptr;
        gss_buffer_desc t1{0, nullptr}, t2{0, nullptr}, t3{0, nullptr};
        OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
        SncICall<gss_init_sec_context_f>(a, GSS_SLOT_INIT_SEC_CONTEXT, &minor, ic, &ictx, target,
                                         gss_OID(nullptr), flags, GSS_C_INDEFINITE,
                                         gss_channel_bindings_t(nullptr), gss_buffer_t(nullptr),
                                         (gss_OID*)nullptr, &t1, (OM_uint32*)nullptr, (OM_uint32*)nullptr);
        gss_name_t source = nullptr;
        SncICall<gss_accept_sec_context_f>(a, GSS_SLOT_ACCEPT_SEC_CONTEXT, &minor, &actx, ac, &t1,
                                           gss_channel_bindings_t(nullptr), &source, (gss_OID*)nullptr, &t2,
                                           (OM_uint32*)nullptr, (OM_uint32*)nullptr, (gss_cred_id_t*)nullptr);
        SncICall<gss_init_sec_context_f>(a, GSS_SLOT_INIT_SEC_CONTEXT, &minor, ic, &ictx, target,
                                         gss_OID(nullptr), flags, GSS_C_INDEFINITE,
                                         gss_channel_bindings_t(nullptr), &t2, (gss_OID*)nullptr, &t3,
                                         (OM_uint32*)nullptr, (OM_uint32*)nullptr);
        for (gss_buffer_desc* b : {&t1, &t2, &t3})
            SncICall<gss_release_buffer_f>(a, GSS_SLOT_RELEASE_BUFFER, &minor, b);
        for (gss_ctx_id_t* c : {&ictx, &actx})
            SncICall<gss_delete_sec_context_f>(a, GSS_SLOT_DELETE_SEC_CONTEXT, &minor, c,
                                               gss_buffer_t(nullptr));
        for (gss_cred_id_t* c : {&ic, &ac}) SncICall<gss_release_cred_f>(a, GSS_SLOT_RELEASE_CRED, &minor, c);
        for (gss_name_t* n : {&target, &me, &source})
            SncICall<gss_release_name_f>(a, GSS_SLOT_RELEASE_NAME, &minor, n);
    }
}

// An established session exported and imported again, against MIT's own
// context export and import.
void BM_SncExportImport(benchmark::State& state) {
    Pair* p = Established(3);
    for (auto _ : state) {
        const unsigned char* block = nullptr;
        int len = 0;
        unsigned char fix = 0;
        SncExportContext(&p->acc, &block, &len, &fix);
        SncImportContext(block, size_t(len), &p->acc);
        benchmark::DoNotOptimize(p->acc);
    }
}

void BM_RawExportImport(benchmark::State& state) {
    Pair* p = Established(3);
    const SNC_ADAPTER* a = snc_ads[0];
    auto* d = static_cast<SNC_HDL_DESC*>(p->acc);
    for (auto _ : state) {
        OM_uint32 minor = 0;
        gss_buffer_desc token{0, nullptr};
        SncICall<gss_export_sec_context_f>(a, GSS_SLOT_EXPORT_SEC_CONTEXT, &minor, &d->ctx, &token);
        SncICall<gss_import_sec_context_f>(a, GSS_SLOT_IMPORT_SEC_CONTEXT, &minor, &token, &d->ctx);
        SncICall<gss_release_buffer_f>(a, GSS_SLOT_RELEASE_BUFFER, &minor, &token);
    }
}

BENCHMARK(BM_SncHandshake);
BENCHMARK(BM_RawHandshake);
BENCHMARK(BM_SncExportImport);
BENCHMARK(BM_RawExportImport);

// Each benchmark thread's own pair at QOP 3, made before its timing starts.
Pair* ThreadPair(int index) {
    static Pair pairs[8];
    Established(3);
    Pair& p = pairs[index];
    if (p.ini == nullptr) Handshake(&p, 3);
    return &p;
}

void BM_SncThreads(benchmark::State& state) {
    Pair* p = ThreadPair(state.thread_index());
    std::vector<unsigned char> message(28000, 0x42);
    DeliverEach(state, p, message);
    state.SetBytesProcessed(int64_t(state.iterations()) * 28000);
}

void BM_RawGssThreads(benchmark::State& state) {
    Pair* p = ThreadPair(state.thread_index());
    const SNC_ADAPTER* a = snc_ads[0];
    gss_ctx_id_t ini = static_cast<SNC_HDL_DESC*>(p->ini)->ctx;
    gss_ctx_id_t acc = static_cast<SNC_HDL_DESC*>(p->acc)->ctx;
    std::vector<unsigned char> message(28000, 0x42);
    for (auto _ : state) {
        OM_uint32 minor = 0;
        int conf = 0;
        gss_buffer_desc in{message.size(), message.data()}, token{0, nullptr}, out{0, nullptr};
        SncICall<gss_wrap_f>(a, GSS_SLOT_WRAP, &minor, ini, 1, gss_qop_t(0), &in, &conf, &token);
        SncICall<gss_unwrap_f>(a, GSS_SLOT_UNWRAP, &minor, acc, &token, &out, &conf, (gss_qop_t*)nullptr);
        SncICall<gss_release_buffer_f>(a, GSS_SLOT_RELEASE_BUFFER, &minor, &out);
        SncICall<gss_release_buffer_f>(a, GSS_SLOT_RELEASE_BUFFER, &minor, &token);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 28000);
}

// Real time: the bytes of all threads over the wall clock give the aggregate.
BENCHMARK(BM_SncThreads)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_RawGssThreads)->ThreadRange(1, 8)->UseRealTime();

// One round trip, initiator to acceptor and back, timed one by one; with
// range 1 another thread makes and ends pairs all the while (its
// credentials, ticket lookups and name work contend with the data path for
// whatever the two share).
void BM_RoundTripLatency(benchmark::State& state) {
    Pair* p = Established(3);
    std::atomic<bool> stop{false};
    std::atomic<long> handshakes{0};
    std::thread other;
    if (state.range(0) == 1) {
        other = std::thread([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                Pair q;
                Handshake(&q, 3);
                SncSessionDone(&q.ini);
                SncSessionDone(&q.acc);
                handshakes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::vector<unsigned char> message(1024, 0x42);
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        void *data = nullptr, *echo = nullptr;
        int dlen = 0, elen = 0;
        if (!Deliver(p->ini, p->acc, message.data(), int(message.size()), &data, &dlen) ||
            !Deliver(p->acc, p->ini, data, dlen, &echo, &elen))
            state.SkipWithError("round trip failed");
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    if (other.joinable()) other.join();
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["handshakes"] = double(handshakes.load());
}

BENCHMARK(BM_RoundTripLatency)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
