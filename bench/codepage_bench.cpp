// The conversion engine beside its anchors in one run: the method direct
// against memcpy, activation warm and cold, a run's fixed cost, and the
// code-point encoder against ICU and a plain two-level table of our own.
// Input MB/s are reported as bytes_per_second; ratios are read side by side.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage_bench.h"

namespace {

using cpbench::object;

// Latin text, 85% ASCII letters and blanks, the rest Latin-1 letters, as
// UTF-16LE (the engine's main input). Fixed seed: the same bytes every run.
std::vector<unsigned char> latinUtf16(size_t bytes) {
    std::mt19937 rng(42);
    std::vector<unsigned char> out;
    out.reserve(bytes);
    while (out.size() + 2 <= bytes) {
        const unsigned r = rng() % 100;
        const char16_t c = r < 15   ? static_cast<char16_t>(0xC0 + rng() % 64)
                           : r < 30 ? u' '
                                    : static_cast<char16_t>(u'a' + rng() % 26);
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->Arg(256 << 10)->Arg(64 << 20); }

void BM_Direct(benchmark::State& state) {
    duviCObj_t o = object(u"4103", u"4103");
    const auto in = latinUtf16(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        const unsigned char* ip = in.data();
        unsigned char* op = out.data();
        benchmark::DoNotOptimize(duviCConvert(&o, &op, op + out.size(), &ip, ip + in.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Direct)->Apply(sizes);

void BM_Memcpy(benchmark::State& state) {
    const auto in = latinUtf16(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

// A run's fixed cost: 16 bytes through direct.
void BM_RunFixedCost(benchmark::State& state) {
    duviCObj_t o = object(u"4103", u"4103");
    unsigned char in[16] = {'a'}, out[16];
    for (auto _ : state) {
        const unsigned char* ip = in;
        unsigned char* op = out;
        benchmark::DoNotOptimize(duviCConvert(&o, &op, out + 16, &ip, in + 16));
    }
}
BENCHMARK(BM_RunFixedCost);

void BM_ActivateWarm(benchmark::State& state) {
    duviCObj_t o = object(u"1160", u"4103");
    for (auto _ : state) benchmark::DoNotOptimize(duviCActivate(&o));
}
BENCHMARK(BM_ActivateWarm);

// Each round invalidates, so the activation reorganises and loads the page.
void BM_ActivateCold(benchmark::State& state) {
    duviCObj_t o = object(u"1160", u"4103");
    for (auto _ : state) {
        rscpict3_invalidate_convert_tables(0, 0, u"bench", 5, -1);
        benchmark::DoNotOptimize(duviCActivate(&o));
    }
}
BENCHMARK(BM_ActivateCold)->Unit(benchmark::kMicrosecond);

// The BMP code points the page encodes, in a fixed shuffled order.
std::vector<uint32_t> encodable(const VUN_UTF16* page) {
    duviCObj_t o = object(u"4103", page);
    o.use_c_subst = 0;
    std::vector<uint32_t> cps;
    unsigned char buf[8];
    for (uint32_t u = 0x20; u < 0xFFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        unsigned char* p = buf;
        if (duviCEncodeU4(&o, &p, buf + 8, u) == 0) cps.push_back(u);
    }
    std::shuffle(cps.begin(), cps.end(), std::mt19937(7));
    return cps;
}

void BM_EncodeU4(benchmark::State& state, const VUN_UTF16* page) {
    duviCObj_t o = object(u"4103", page);
    const auto cps = encodable(page);
    unsigned char buf[8];
    size_t i = 0;
    for (auto _ : state) {
        unsigned char* p = buf;
        benchmark::DoNotOptimize(duviCEncodeU4(&o, &p, buf + 8, cps[i]));
        if (++i == cps.size()) i = 0;
    }
}
BENCHMARK_CAPTURE(BM_EncodeU4, 1160, u"1160");
BENCHMARK_CAPTURE(BM_EncodeU4, 8008, u"8008");

void BM_IcuFromUChars(benchmark::State& state, const char* name, const VUN_UTF16* page) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(name, &err);
    const auto cps = encodable(page);
    char buf[8];
    size_t i = 0;
    for (auto _ : state) {
        UChar c = static_cast<UChar>(cps[i]);
        err = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucnv_fromUChars(cv, buf, sizeof buf, &c, 1, &err));
        if (++i == cps.size()) i = 0;
    }
    ucnv_close(cv);
}
BENCHMARK_CAPTURE(BM_IcuFromUChars, 1160, "windows-1252", u"1160");
BENCHMARK_CAPTURE(BM_IcuFromUChars, 8008, "windows-31j", u"8008");

// The plain two-level lookup the encoder is measured against: 256 pages of
// 256 entries of up to two bytes, filled from the engine's own output.
void BM_PlainTwoLevel(benchmark::State& state, const VUN_UTF16* page) {
    duviCObj_t o = object(u"4103", page);
    const auto cps = encodable(page);
    std::vector<std::vector<uint16_t>> table(256);
    for (uint32_t u : cps) {
        unsigned char buf[8];
        unsigned char* p = buf;
        duviCEncodeU4(&o, &p, buf + 8, u);
        auto& row = table[u >> 8];
        if (row.empty()) row.resize(256);
        row[u & 0xFF] = static_cast<uint16_t>(p - buf == 1 ? buf[0] : buf[0] << 8 | buf[1]);
    }
    unsigned char out[8];
    size_t i = 0;
    for (auto _ : state) {
        const uint32_t u = cps[i];
        const uint16_t v = table[u >> 8][u & 0xFF];
        unsigned char* p = out;
        if (v > 0xFF) *p++ = static_cast<unsigned char>(v >> 8);
        *p++ = static_cast<unsigned char>(v);
        benchmark::DoNotOptimize(p);
        if (++i == cps.size()) i = 0;
    }
}
BENCHMARK_CAPTURE(BM_PlainTwoLevel, 1160, u"1160");
BENCHMARK_CAPTURE(BM_PlainTwoLevel, 8008, u"8008");

}  // namespace
