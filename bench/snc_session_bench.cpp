// SNC session data path beside its anchors, one session pair in process
// against a throw-away KDC, the anchors on the same MIT contexts:
//   SncProcessOutput + SncProcessInput at QOP 3 against raw gss_wrap +
//     gss_unwrap (aim: within 1.1x), at QOP 2 against gss_get_mic +
//     gss_verify_mic (aim: within 1.1x), at QOP 1 against a memcpy of the
//     frame (aim: within 1.5x); 1 KB, 8 KB and 28 KB messages.
// Run: build/bench/snc_session_bench (needs krb5kdc, kdb5_util, kadmin.local).
// Measured (shared 2-core machine, one run): QOP 3 1.34x at 1 KB, 1.00x at
// 8 KB, 0.97x at 28 KB; QOP 2 1.05x, 0.96x, 1.03x; QOP 1 6.0x at 1 KB
// (117 ns against a 19 ns memcpy: the call's checks and lock dominate),
// 2.4x at 8 KB, 1.2x at 28 KB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    if (p.ini != nullptr) return &p;
    SncSessionInit(&p.ini);
    SncSessionInit(&p.acc);
    SncSetMyName(p.ini, "p:alice@SNC.TEST");
    SncSessionInitiator(p.ini, 1, 0, "p:host/localhost@SNC.TEST");
    SncSetQOP(p.ini, qop, 9, qop);
    SncSetQOP(p.acc, 1, 9, 3);
    SncSessionAcceptor(p.acc, 0);
    unsigned char done = 0;
    void *out = nullptr, *data = nullptr, *back = nullptr;
    int len = 0, dlen = 0, blen = 0;
    SncProcessOutput(p.ini, nullptr, 0, &done, &out, &len);
    SncProcessInput(p.acc, out, len, &data, &dlen, &back, &blen);
    SncProcessInput(p.ini, back, blen, &data, &dlen, &out, &len);
    return &p;
}

void BM_SncRoundTrip(benchmark::State& state) {
    int qop = int(state.range(1));
    Pair* p = Established(qop);
    std::vector<unsigned char> message(size_t(state.range(0)), 0x42);
    for (auto _ : state) {
        unsigned char done = 0;
        void *frame = nullptr, *data = nullptr, *back = nullptr;
        int len = 0, dlen = 0, blen = 0;
        SncProcessOutput(p->ini, message.data(), int(message.size()), &done, &frame, &len);
        if (SncProcessInput(p->acc, frame, len, &data, &dlen, &back, &blen) != 0 ||
            dlen != int(message.size()))
            state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(data);
    }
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

}  // namespace
