// SNC hot paths beside their anchors, in one run:
//   frame write + read of a DATA_WRAP frame with a 28000-byte token against a
//     memcpy of 28024 bytes (aim: within 1.3x);
//   reading a 100-byte DATA_MIC frame against a bare header decode with ntohl
//     (aim: within 2x);
//   a printable name to its ACL key against MIT's import, canonicalize,
//     export and display called directly (aim: within 1.2x);
//   the exit trace at trace levels 0 and 2 against an empty function (aim:
//     level 0 under 5 ns a call).
// Run: build/bench/snc_bench (it loads libgssapi_krb5.so.2 as production does).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process/process.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

// Times pieces of the SNC engine and, in the same process, the cheaper work each is measured
// against. The frame and trace benchmarks need no mechanism library: they pass the one static
// handle from Session(). The name benchmarks first go through LoadMit(), which fills adapter 0;
// both then take what they need from snc_ads[0]. Engine globals such as snc_max_wrap_overhead,
// ct_level and snc_ntf are process-wide, so a benchmark sets the ones it depends on before its
// loop.
extern int sncqop_min, sncqop_max, sncqop_use;
// Declared by hand, so it must follow the definition: a changed parameter list fails at link time,
// but a changed return type would go unnoticed.
int SncIInit(int threshold, SNC_HDL_DESC** slot, int i);

namespace {

// Built once on first use and shared by all callers. Fields other than magic and mech_id stay
// zero, so the handle has no security context and suits only calls that need none.
SNC_HDL_DESC* Session() {
    static SNC_HDL_DESC desc = [] {
        SNC_HDL_DESC d{};
        d.magic = SNC_HDL_MAGIC;
        d.mech_id = 2;
        return d;
    }();
    return &desc;
}

void BM_WrapFrameRoundTrip(benchmark::State& state) {
    snc_max_wrap_overhead = 100;
    std::vector<unsigned char> token(28000, 0x5A);
    SNC_FRAME_ITEM t{token.size(), token.data()};
    // One output buffer and one info serve all iterations; the buffer is freed once, after the
    // loop.
    SNC_BUFFER out{};
    SNC_FRAME_INFO info{};
    for (auto _ : state) {
        SncPMakeFrame(Session(), &t, nullptr, SNC_FRAME_DATA_WRAP, 0, nullptr, &out);
        SncPUnFrame(Session(), &out, &info);
        benchmark::DoNotOptimize(info.item[SNC_FRAME_TOKEN].value);
    }
    SncPFreeBuffer(&out);
}
BENCHMARK(BM_WrapFrameRoundTrip);

void BM_Memcpy28024(benchmark::State& state) {
    std::vector<unsigned char> src(28024, 0x5A), dst(28024);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the copied bytes count as read; without it the compiler could drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy28024);

std::vector<unsigned char> MicFrame() {
    snc_max_wrap_overhead = 100;
    std::vector<unsigned char> mic(40, 1), data(36, 2);
    SNC_FRAME_ITEM t{mic.size(), mic.data()}, d{data.size(), data.data()};
    SNC_BUFFER out{};
    SncPMakeFrame(Session(), &t, &d, SNC_FRAME_DATA_MIC, 0, nullptr, &out);
    // Copies the frame out before SncPFreeBuffer, so callers own plain bytes. The 40-byte token
    // and 36 data bytes leave 24 of the 100 bytes for the header.
    std::vector<unsigned char> frame(out.data, out.data + out.length);
    SncPFreeBuffer(&out);
    return frame;
}

void BM_UnFrameMic100(benchmark::State& state) {
    std::vector<unsigned char> frame = MicFrame();
    // Borrows the vector's storage, so it must not go to SncPFreeBuffer.
    SNC_BUFFER in{frame.data(), frame.size(), 0, frame.size()};
    SNC_FRAME_INFO info{};
    for (auto _ : state) {
        SncPUnFrame(Session(), &in, &info);
        benchmark::DoNotOptimize(info.used);
    }
}
BENCHMARK(BM_UnFrameMic100);

void BM_BareHeaderDecode(benchmark::State& state) {
    std::vector<unsigned char> frame = MicFrame();
    for (auto _ : state) {
        uint32_t t, d;
        uint16_t h;
        std::memcpy(&h, frame.data() + 10, 2);
        std::memcpy(&t, frame.data() + 12, 4);
        std::memcpy(&d, frame.data() + 16, 4);
        // For this frame 24 + 40 + 36 = 100. Widening to size_t before adding keeps two large
        // 32-bit lengths from wrapping on a 64-bit build.
        size_t used = ntohs(h) + size_t(ntohl(t)) + ntohl(d);
        benchmark::DoNotOptimize(used);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_BareHeaderDecode);

// The static runs the setup once and keeps its result, so after a failure both name benchmarks are
// skipped without another try.
bool LoadMit() {
    static bool loaded = [] {
        ThrProcInit();
        // Set before the library is loaded and used, so the machine's own Kerberos configuration
        // does not affect the timings.
        setenv("KRB5_CONFIG", "/dev/null", 1);
        if (SncPDLInit(0, "libgssapi_krb5.so.2", true) != 0) return false;
        sncqop_min = sncqop_max = sncqop_use = 3;
        return SncIInit(2, &snc_ads[0]->default_hdl, 0) == 0;
    }();
    return loaded;
}

void BM_NameToAclKey(benchmark::State& state) {
    if (!LoadMit()) return state.SkipWithError("libgssapi_krb5.so.2 did not load");
    SNC_XPNAME name{};
    for (auto _ : state) {
        SncPSetNewName(snc_ads[0]->default_hdl, &name, "p:alice@SNC.TEST", 0, false);
        benchmark::DoNotOptimize(name.aclkey);
    }
    SncPFreeXPName(&name);
}
BENCHMARK(BM_NameToAclKey);

void BM_MitDirect(benchmark::State& state) {
    if (!LoadMit()) return state.SkipWithError("libgssapi_krb5.so.2 did not load");
    // The library is already loaded by LoadMit(), so this only takes another reference, which
    // dlclose drops at the end.
    void* mit = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    auto import = reinterpret_cast<gss_import_name_f>(dlsym(mit, "gss_import_name"));
    auto canon = reinterpret_cast<gss_canonicalize_name_f>(dlsym(mit, "gss_canonicalize_name"));
    auto exp = reinterpret_cast<gss_export_name_f>(dlsym(mit, "gss_export_name"));
    auto disp = reinterpret_cast<gss_display_name_f>(dlsym(mit, "gss_display_name"));
    auto rel_name = reinterpret_cast<gss_release_name_f>(dlsym(mit, "gss_release_name"));
    auto rel_buf = reinterpret_cast<gss_release_buffer_f>(dlsym(mit, "gss_release_buffer"));
    const SNC_ADAPTER* a = snc_ads[0];
    for (auto _ : state) {
        OM_uint32 minor = 0;
        // 14 is the length of the name without the "p:" prefix that the SNC call takes.
        gss_buffer_desc in{14, const_cast<char*>("alice@SNC.TEST")};
        gss_name_t name = nullptr, mn = nullptr;
        import(&minor, &in, a->nt_oids[6], &name);
        canon(&minor, name, a->mech_oid, &mn);
        gss_buffer_desc out{0, nullptr}, text{0, nullptr};
        exp(&minor, mn, &out);
        gss_OID type = nullptr;
        disp(&minor, mn, &text, &type);
        benchmark::DoNotOptimize(out.value);
        // GSS-API allocates both buffers and both names on each pass, so they are released inside
        // the loop and their release is part of the time.
        rel_buf(&minor, &out);
        rel_buf(&minor, &text);
        rel_name(&minor, &name);
        rel_name(&minor, &mn);
    }
    dlclose(mit);
}
BENCHMARK(BM_MitDirect);

void BM_ExitTrace(benchmark::State& state) {
    ct_level = int(state.range(0));
    FILE* sink = std::fopen("/dev/null", "w");
    snc_ntf = sink;
    for (auto _ : state)
        SncPApiTrace(Session(), "SncProcessInput", 0, SncTrcKinds(SNC_TRC_IN | SNC_TRC_NUM), "len", nullptr,
                     size_t(100));
    // Cleared before fclose so the global never points at a closed stream; the level goes back to
    // 0 so later benchmarks run untraced.
    snc_ntf = nullptr;
    std::fclose(sink);
    ct_level = 0;
}
BENCHMARK(BM_ExitTrace)->Arg(0)->Arg(2);

// noinline keeps a real call in the loop, and the DoNotOptimize lines keep the arguments from
// being discarded, so the figure is the bare cost of a call.
__attribute__((noinline)) void Empty(SNC_HDL_DESC* d, const char* call, int code) {
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(call);
    benchmark::DoNotOptimize(code);
}

void BM_EmptyFunction(benchmark::State& state) {
    for (auto _ : state) Empty(Session(), "SncProcessInput", 0);
}
BENCHMARK(BM_EmptyFunction);

}  // namespace
