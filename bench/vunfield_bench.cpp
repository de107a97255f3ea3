// Blank-padded field functions on fields of 8, 32 and 128 units (no anchor:
// they guard against regressions), and UtilCpyUcToNet without flags beside
// its anchor, ICU u_strToUTF8 plus blank padding, on ASCII and mixed text.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstring>

#include <string>

#include "runtime/netfield.h"
#include "runtime/vunfield.h"

namespace {

// A field half text, half blanks.
std::u16string field(int64_t n) {
    // The text half is n / 2 rounded down, and the letters wrap after Z. For n = 8 the field is
    // "ABCD" and four blanks; for n = 128 it holds 64 letters and then 64 blanks.
    std::u16string f(static_cast<size_t>(n), u' ');
    for (int64_t i = 0; i < n / 2; ++i) f[static_cast<size_t>(i)] = u'A' + static_cast<char16_t>(i % 26);
    return f;
}

void BM_strflen(benchmark::State& st) {
    auto f = field(st.range(0));
    int n = static_cast<int>(f.size());
    // The sink keeps the compiler from dropping a call whose result nothing else reads.
    for (auto _ : st) benchmark::DoNotOptimize(strflen(f.data(), n));
}
void BM_strfcpy(benchmark::State& st) {
    auto f = field(st.range(0));
    // A separate copy, so source and destination never overlap. It holds the same letters as the
    // field's first half, so every pass writes over equal text.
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
    // The text equals the field's first half, so no letter differs early and the comparison has to
    // get past all n / 2 of them.
    for (auto _ : st) benchmark::DoNotOptimize(strfcmp(f.data(), text.c_str(), n));
}
BENCHMARK(BM_strflen)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_strfcpy)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_strfcmp)->Arg(8)->Arg(32)->Arg(128);

// Range(1) 0: ASCII; 1: every fourth unit outside ASCII.
std::u16string wireText(int64_t n, int64_t mixed) {
    std::u16string t(static_cast<size_t>(n), u'a');
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<char16_t>(u'a' + i % 26);
        // Units 3, 11, 19 become a two-byte character in UTF-8, units 7, 15, 23 a three-byte one.
        // Eight mixed units thus take 6 + 2 + 3 = 11 bytes.
        if (mixed != 0 && i % 4 == 3) t[i] = i % 8 == 3 ? u'\u00E9' : u'\u20AC';
    }
    return t;
}

void BM_UtilCpyUcToNet(benchmark::State& st) {
    auto t = wireText(st.range(0), st.range(1));
    // Four bytes per unit is more than the three that any unit of wireText needs, so the
    // conversion never runs short of room.
    std::string dst(4 * t.size(), ' ');
    int n = static_cast<int>(t.size());
    for (auto _ : st) {
        int len;
        benchmark::DoNotOptimize(
            UtilCpyUcToNet(dst.data(), &len, static_cast<int>(dst.size()), t.data(), n, false, false));
        benchmark::ClobberMemory();
    }
}
void BM_icu_u_strToUTF8_padded(benchmark::State& st) {
    auto t = wireText(st.range(0), st.range(1));
    std::string dst(4 * t.size(), ' ');
    int n = static_cast<int>(t.size());
    for (auto _ : st) {
        int32_t len = 0;
        // Reset in every pass, because ICU functions return at once when they are entered with a
        // failure code.
        UErrorCode err = U_ZERO_ERROR;
        u_strToUTF8(dst.data(), static_cast<int32_t>(dst.size()), &len, t.data(), n, &err);
        // Blanks the rest of the buffer: with 8 mixed units, 11 of 32 bytes are text and 21 are
        // filled here.
        memset(dst.data() + len, ' ', dst.size() - static_cast<size_t>(len));
        benchmark::ClobberMemory();
    }
}
// Six runs each, every length with both kinds of text. Keep the two argument lists equal, or the
// results can't be compared pair by pair.
BENCHMARK(BM_UtilCpyUcToNet)->ArgsProduct({{8, 32, 128}, {0, 1}});
BENCHMARK(BM_icu_u_strToUTF8_padded)->ArgsProduct({{8, 32, 128}, {0, 1}});

}  // namespace
