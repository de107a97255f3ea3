// Blank-padded field functions on fields of 8, 32 and 128 units; no anchor,
// they guard against regressions.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/vunfield.h"

namespace {

// A field half text, half blanks.
std::u16string field(int64_t n) {
    std::u16string f(static_cast<size_t>(n), u' ');
    for (int64_t i = 0; i < n / 2; ++i) f[static_cast<size_t>(i)] = u'A' + static_cast<char16_t>(i % 26);
    return f;
}

void BM_strflen(benchmark::State& st) {
    auto f = field(st.range(0));
    int n = static_cast<int>(f.size());
    for (auto _ : st) benchmark::DoNotOptimize(strflen(f.data(), n));
}
void BM_strfcpy(benchmark::State& st) {
    auto f = field(st.range(0));
    std::u16string text = f.substr(0, f.size() / 2);
    int n = static_cast<int>(f.size());
    for (auto _ : st) {
        strfcpy(f.data(), text.c_str(), n);
        benchmark::ClobberMemory();
    }
}
void BM_strfcmp(benchmark::State& st) {
    auto f = field(st.range(0));
    std::u16string text = f.substr(0, f.size() / 2);
    int n = static_cast<int>(f.size());
    for (auto _ : st) benchmark::DoNotOptimize(strfcmp(f.data(), text.c_str(), n));
}
BENCHMARK(BM_strflen)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_strfcpy)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_strfcmp)->Arg(8)->Arg(32)->Arg(128);

}  // namespace
