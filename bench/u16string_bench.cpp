// strlenU16, strcpy_sU16 and strcmpU16 side by side with ICU and the standard
// library's char_traits over the same strings.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "runtime/u16string.h"

namespace {

// Includes the empty string, and 7 and 8 units on either side of a 16-byte block.
const std::vector<int64_t> kLengths = {0, 1, 7, 8, 15, 64, 256, 4096};

std::u16string text(int64_t n) { return std::u16string(static_cast<size_t>(n), u'q'); }

void BM_strlenU16(benchmark::State& st) {
    auto s = text(st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(strlenU16(s.c_str()));
}
void BM_u_strlen(benchmark::State& st) {
    auto s = text(st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(u_strlen(s.c_str()));
}
void BM_char_traits_length(benchmark::State& st) {
    auto s = text(st.range(0));
    // The volatile pointer is reloaded in every pass, so the compiler can neither compute the
    // length once nor move the call out of the loop.
    const char16_t* volatile p = s.c_str();
    for (auto _ : st) benchmark::DoNotOptimize(std::char_traits<char16_t>::length(p));
}

void BM_strcpy_sU16(benchmark::State& st) {
    auto s = text(st.range(0));
    // One extra unit for the terminator; length 0 still gets a buffer of one unit.
    std::vector<VUN_UTF16> d(s.size() + 1);
    for (auto _ : st) {
        benchmark::DoNotOptimize(strcpy_sU16(d.data(), d.size(), s.c_str()));
        // Makes the compiler treat the copied units as observed, so the stores cannot be dropped.
        benchmark::ClobberMemory();
    }
}
void BM_u_strcpy(benchmark::State& st) {
    auto s = text(st.range(0));
    std::vector<UChar> d(s.size() + 1);
    for (auto _ : st) {
        benchmark::DoNotOptimize(u_strcpy(d.data(), s.c_str()));
        benchmark::ClobberMemory();
    }
}

void BM_strcmpU16(benchmark::State& st) {
    // Equal content in two separate buffers: the comparison finds no early difference and has to
    // run to the terminator, and the two addresses differ.
    auto a = text(st.range(0)), b = a;
    for (auto _ : st) benchmark::DoNotOptimize(strcmpU16(a.c_str(), b.c_str()));
}
void BM_u_strcmp(benchmark::State& st) {
    auto a = text(st.range(0)), b = a;
    for (auto _ : st) benchmark::DoNotOptimize(u_strcmp(a.c_str(), b.c_str()));
}

// Shared by the registrations below, so each function is measured at identical lengths and the
// results can be compared row by row.
void lengths(benchmark::internal::Benchmark* b) {
    for (auto n : kLengths) b->Arg(n);
}

BENCHMARK(BM_strlenU16)->Apply(lengths);
BENCHMARK(BM_u_strlen)->Apply(lengths);
BENCHMARK(BM_char_traits_length)->Apply(lengths);
BENCHMARK(BM_strcpy_sU16)->Apply(lengths);
BENCHMARK(BM_u_strcpy)->Apply(lengths);
BENCHMARK(BM_strcmpU16)->Apply(lengths);
BENCHMARK(BM_u_strcmp)->Apply(lengths);

}  // namespace
