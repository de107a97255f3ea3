// Character classes and case-insensitive comparison side by side with ICU's
// u_* functions and glibc's wide-character classes (C.UTF-8), each over all
// BMP units in one run; 7-bit mode with non-ASCII input shows what its two
// report lines per unit cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <string>

#include "runtime/u16ctab.h"
#include "runtime/u16ctype.h"
#include "runtime/ucase.h"
#include "runtime/uctype.h"

namespace {

constexpr int kUnits = 0x10000;

// Runs fn over every BMP unit per iteration; items are units.
template <typename Fn>
void overBmp(benchmark::State& st, Fn fn) {
    for (auto _ : st) {
        int sum = 0;
        for (int u = 0; u < kUnits; ++u) sum += fn(u) != 0;
        benchmark::DoNotOptimize(sum);
    }
    st.SetItemsProcessed(st.iterations() * kUnits);
}

[[maybe_unused]] const bool kLocale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

// --- one class through the process-wide pointer, bound to ICU at first use

void BM_isalnumU_pointer(benchmark::State& st) {
    overBmp(st, [](int u) { return isalnumU(u); });
    // What the first call bound: ICU's own function, or a fallback.
    bool icu = reinterpret_cast<void*>(isalnumU.get()) == reinterpret_cast<void*>(&u_isalnum);
    st.SetLabel(icu ? "ICU" : "not ICU");
}
void BM_isalnumU16_bitmap(benchmark::State& st) { overBmp(st, isalnumU16); }
void BM_u_isalnum(benchmark::State& st) { overBmp(st, u_isalnum); }
void BM_iswalnum(benchmark::State& st) {
    overBmp(st, [](int u) { return iswalnum(static_cast<wint_t>(u)); });
}

void BM_isalphaU16_bitmap(benchmark::State& st) { overBmp(st, isalphaU16); }
void BM_u_isalpha(benchmark::State& st) { overBmp(st, u_isalpha); }
void BM_iswalpha(benchmark::State& st) {
    overBmp(st, [](int u) { return iswalpha(static_cast<wint_t>(u)); });
}

void BM_isspaceU16_list(benchmark::State& st) { overBmp(st, isspaceU16); }
void BM_u_isUWhiteSpace(benchmark::State& st) { overBmp(st, u_isUWhiteSpace); }
void BM_iswspace(benchmark::State& st) {
    overBmp(st, [](int u) { return iswspace(static_cast<wint_t>(u)); });
}

void BM_toupperU_pointer(benchmark::State& st) {
    overBmp(st, [](int u) { return toupperU(u); });
}
void BM_toupperU16_table(benchmark::State& st) { overBmp(st, toupperU16); }
void BM_u_toupper(benchmark::State& st) { overBmp(st, u_toupper); }
void BM_towupper(benchmark::State& st) {
    overBmp(st, [](int u) { return static_cast<int>(towupper(static_cast<wint_t>(u))); });
}

// --- case-insensitive comparison of 64-unit strings that differ only in case

std::u16string text(bool cyrillic, bool upper) {
    const std::u16string piece =
        cyrillic ? (upper ? u"СЪЕШЬ ЖЕ ЕЩЁ ЭТИХ МЯГКИХ БУЛОК " : u"съешь же ещё этих мягких булок ")
                 : (upper ? u"THE QUICK BROWN FOX JUMPS OVER " : u"the quick brown fox jumps over ");
    std::u16string s;
    while (s.size() < 64) s += piece;
    s.resize(64);
    return s;
}

std::wstring wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

void BM_strcasecmpU16(benchmark::State& st) {
    auto a = text(st.range(0), false), b = text(st.range(0), true);
    for (auto _ : st) benchmark::DoNotOptimize(strcasecmpU16(a.c_str(), b.c_str()));
}
void BM_wcscasecmp(benchmark::State& st) {
    auto a = wide(text(st.range(0), false)), b = wide(text(st.range(0), true));
    for (auto _ : st) benchmark::DoNotOptimize(wcscasecmp(a.c_str(), b.c_str()));
}
// Folds case rather than mapping it: timing only.
void BM_u_strcasecmp(benchmark::State& st) {
    auto a = text(st.range(0), false), b = text(st.range(0), true);
    for (auto _ : st) benchmark::DoNotOptimize(u_strcasecmp(a.c_str(), b.c_str(), U_FOLD_CASE_DEFAULT));
}

// --- 7-bit mode: every unit from 0x80 writes two report lines (to /dev/null
// here); no target, it documents the cliff. Runs last and binds ICU again.

void BM_isalnumU_7bit_nonAscii(benchmark::State& st) {
    setCtype7bit();
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    for (auto _ : st) {
        int sum = 0;
        for (int u = 0x80; u < 0x180; ++u) sum += isalnumU(u);
        benchmark::DoNotOptimize(sum);
    }
    dup2(saved, 2);
    close(saved);
    st.SetItemsProcessed(st.iterations() * 0x100);
    useICUCtype();
}

}  // namespace

BENCHMARK(BM_isalnumU_pointer);
BENCHMARK(BM_isalnumU16_bitmap);
BENCHMARK(BM_u_isalnum);
BENCHMARK(BM_iswalnum);
BENCHMARK(BM_isalphaU16_bitmap);
BENCHMARK(BM_u_isalpha);
BENCHMARK(BM_iswalpha);
BENCHMARK(BM_isspaceU16_list);
BENCHMARK(BM_u_isUWhiteSpace);
BENCHMARK(BM_iswspace);
BENCHMARK(BM_toupperU_pointer);
BENCHMARK(BM_toupperU16_table);
BENCHMARK(BM_u_toupper);
BENCHMARK(BM_towupper);
BENCHMARK(BM_strcasecmpU16)->ArgName("cyrillic")->Arg(0)->Arg(1);
BENCHMARK(BM_wcscasecmp)->ArgName("cyrillic")->Arg(0)->Arg(1);
BENCHMARK(BM_u_strcasecmp)->ArgName("cyrillic")->Arg(0)->Arg(1);
BENCHMARK(BM_isalnumU_7bit_nonAscii);
