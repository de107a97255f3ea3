// sprintf_sU16, snprintf_sU16, fprintfU16 and strtolU16 side by side with
// their anchors. Each benchmark times our call and its anchor in the same
// iterations and reports the ratio (ours / anchor) as the counter "ratio".
// Run pinned to one core: taskset -c 2 build/bench/format_bench
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ustdio.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "runtime/u16printf.h"
#include "runtime/u16strtol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `ours` and `anchor` batch times per iteration; the iteration time is
// ours, the anchor's time and the ratio are counters.
template <class Ours, class Anchor>
void pair(benchmark::State& st, int batch, Ours ours, Anchor anchor) {
    // Totals over the whole run; the ratio comes from these sums, so a slow iteration weighs by
    // its time.
    double oursNs = 0, anchorNs = 0;
    for (auto _ : st) {
        // One clock reading ends our loop and starts the anchor's, and the cost of reading is
        // spread over batch calls.
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) ours(i);
        auto t1 = Clock::now();
        for (int i = 0; i < batch; ++i) anchor(i);
        auto t2 = Clock::now();
        double o = std::chrono::duration<double, std::nano>(t1 - t0).count();
        oursNs += o;
        anchorNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        // Seconds, from nanoseconds. This takes effect only with UseManualTime at registration;
        // wall time would include the anchor's loop.
        st.SetIterationTime(o * 1e-9);
    }
    // Calls are iterations times batch: 1000 iterations of 1000 give 1,000,000.
    st.counters["ns_per_call"] = oursNs / (static_cast<double>(st.iterations()) * batch);
    st.counters["anchor_ns_per_call"] = anchorNs / (static_cast<double>(st.iterations()) * batch);
    // A zero anchor time gives ratio 0 instead of a division by zero.
    st.counters["ratio"] = anchorNs > 0 ? oursNs / anchorNs : 0;
}

// The same 80 characters in each width, so every formatter reads its native unit without
// converting.
const std::u16string kText80(80, u'q');
const std::wstring kWide80(80, L'q');
const std::string kByte80(80, 'q');

// Output buffers shared by the benchmarks and overwritten by each call, so these benchmarks must
// not run on several threads.
VUN_UTF16 g16[256];
wchar_t gW[256];
char g8[256];
UChar gIcu[256];

// Our three lines, shared by the benchmarks against each anchor.
void line1(int i) {
    // With i up to 999, i * 31 reaches 30969, printed as 000078f9. The last string has exactly 12
    // characters, so width and precision neither pad nor cut it.
    benchmark::DoNotOptimize(
        sprintf_sU16(g16, 256, u"%s: %d %08x %-12.12s", u"component", i, i * 31, u"a name field"));
}
void line1n(int i) {
    benchmark::DoNotOptimize(
        snprintf_sU16(g16, 256, u"%s: %d %08x %-12.12s", u"component", i, i * 31, u"a name field"));
}
void line2(int i) {
    // For i = 999 the first value is -1233333322232877, which needs a 64-bit long to match %ld.
    benchmark::DoNotOptimize(
        sprintf_sU16(g16, 256, u"%ld %lu %p", -1234567890123L * i, 987654321UL * i, g16 + i));
}
void line3(int i) {
    // The precision cycles from 80 down to 73 and so sets the length: i = 3 copies 77 units.
    benchmark::DoNotOptimize(sprintf_sU16(g16, 256, u"%.*s", 80 - (i & 7), kText80.c_str()));
}
void line3n(int i) {
    benchmark::DoNotOptimize(snprintf_sU16(g16, 256, u"%.*s", 80 - (i & 7), kText80.c_str()));
}

// Line 1: "%s: %d %08x %-12.12s"
void BM_line1_sprintf_sU16_vs_swprintf(benchmark::State& st) {
    pair(st, 1000, line1, [](int i) {
        // Wide strings need %ls here; a plain %s would read its argument as narrow characters.
        benchmark::DoNotOptimize(
            swprintf(gW, 256, L"%ls: %d %08x %-12.12ls", L"component", i, i * 31, L"a name field"));
    });
}
void BM_line1_snprintf_sU16_vs_snprintf(benchmark::State& st) {
    pair(st, 1000, line1n, [](int i) {
        benchmark::DoNotOptimize(
            std::snprintf(g8, 256, "%s: %d %08x %-12.12s", "component", i, i * 31, "a name field"));
    });
}
void BM_line1_sprintf_sU16_vs_icu(benchmark::State& st) {
    pair(st, 1000, line1, [](int i) {
        // In ICU's formats %S takes a UChar string, while %s takes a char string.
        benchmark::DoNotOptimize(
            u_snprintf_u(gIcu, 256, u"%S: %d %08x %-12.12S", u"component", i, i * 31, u"a name field"));
    });
}

// Line 2: "%ld %lu %p"
void BM_line2_sprintf_sU16_vs_swprintf(benchmark::State& st) {
    pair(st, 1000, line2, [](int i) {
        benchmark::DoNotOptimize(
            swprintf(gW, 256, L"%ld %lu %p", -1234567890123L * i, 987654321UL * i, g16 + i));
    });
}
void BM_line2_sprintf_sU16_vs_snprintf(benchmark::State& st) {
    pair(st, 1000, line2, [](int i) {
        benchmark::DoNotOptimize(
            std::snprintf(g8, 256, "%ld %lu %p", -1234567890123L * i, 987654321UL * i, g16 + i));
    });
}

// Line 3: "%.*s" of 80 units
void BM_line3_sprintf_sU16_vs_swprintf(benchmark::State& st) {
    pair(st, 1000, line3,
         [](int i) { benchmark::DoNotOptimize(swprintf(gW, 256, L"%.*ls", 80 - (i & 7), kWide80.c_str())); });
}
void BM_line3_snprintf_sU16_vs_snprintf(benchmark::State& st) {
    pair(st, 1000, line3n, [](int i) {
        benchmark::DoNotOptimize(std::snprintf(g8, 256, "%.*s", 80 - (i & 7), kByte80.c_str()));
    });
}
void BM_line3_sprintf_sU16_vs_icu(benchmark::State& st) {
    pair(st, 1000, line3, [](int i) {
        benchmark::DoNotOptimize(u_snprintf_u(gIcu, 256, u"%.*S", 80 - (i & 7), kText80.c_str()));
    });
}

// 100k lines of 80 mixed units to a temporary file.
const std::u16string kMixed = [] {
    // The piece is 8 units, so ten of them make 80. In UTF-8 a piece takes 11 bytes (two for
    // U+00E9, three for U+4E16), 110 in all.
    std::u16string s;
    while (s.size() < 80) s += u"ab\u00e9\u4e16 12,";
    // Cuts nothing while the piece's length divides 80; it keeps the length at 80 if the piece is
    // changed.
    s.resize(80);
    return s;
}();

void BM_file_fprintfU16_vs_iconv_fwrite(benchmark::State& st) {
    FILE* a = tmpfile();
    FILE* b = tmpfile();
    // The target encoding comes first. Naming the byte order means no byte order mark is expected,
    // and it fits the string's memory on a little-endian machine.
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    pair(
        st, 100000, [&](int) { fprintfU16(a, u"%s\n", kMixed.c_str()); },
        [&](int) {
            char out[512];
            char* in = const_cast<char*>(reinterpret_cast<const char*>(kMixed.c_str()));
            // Sizes are in bytes: 160 in, and one byte of out is held back for the newline.
            size_t inLeft = kMixed.size() * 2, outLeft = sizeof out - 1;
            // iconv advances both pointers and lowers both counts, so all four are set anew for
            // each line. Afterwards o - out is the converted length, 110.
            char* o = out;
            iconv(cd, &in, &inLeft, &o, &outLeft);
            *o++ = '\n';
            fwrite(out, 1, static_cast<size_t>(o - out), b);
        });
    iconv_close(cd);
    fclose(a);
    fclose(b);
}

void BM_file_fprintfU16_vs_u_fprintf(benchmark::State& st) {
    FILE* a = tmpfile();
    FILE* b = tmpfile();
    UFILE* ub = u_finit(b, nullptr, "UTF-8");
    pair(
        st, 100000, [&](int) { fprintfU16(a, u"%s\n", kMixed.c_str()); },
        [&](int) { u_fprintf_u(ub, u"%S\n", kMixed.c_str()); });
    // Must come before fclose(b): it flushes ICU's buffer into b but leaves b open, since u_finit
    // only wraps a stream its caller owns.
    u_fclose(ub);
    fclose(a);
    fclose(b);
}

// 10M mixed decimal and hexadecimal inputs (in batches of 1M).
struct Inputs {
    // Parallel vectors: the same index gives one number's text in three widths and the base to
    // parse it with.
    std::vector<std::u16string> u16;
    std::vector<std::wstring> wide;
    std::vector<std::string> bytes;
    std::vector<int> base;
    Inputs() {
        // The count is a power of two, so callers can wrap their index with & 1023; change both
        // together.
        for (int i = 0; i < 1024; ++i) {
            char b[32];
            bool hex = i % 2;
            // The value is i * 12015: i = 1 gives "2eef" in base 16, i = 2 gives "24030" in base
            // 10. The largest, 12291345, fits an int.
            std::snprintf(b, sizeof b, hex ? "%x" : "%d", i * 7919 + (i << 12));
            std::string s = b;
            bytes.push_back(s);
            // Widening unit by unit is enough because the text is only ASCII digits and letters.
            u16.emplace_back(s.begin(), s.end());
            wide.emplace_back(s.begin(), s.end());
            base.push_back(hex ? 16 : 10);
        }
    }
};
// Built during static initialisation, so no benchmark times the construction.
const Inputs kInputs;

void parse(int i) {
    benchmark::DoNotOptimize(strtolU16(kInputs.u16[i & 1023].c_str(), nullptr, kInputs.base[i & 1023]));
}

void BM_strtolU16_vs_wcstol(benchmark::State& st) {
    pair(st, 1000000, parse, [](int i) {
        benchmark::DoNotOptimize(wcstol(kInputs.wide[i & 1023].c_str(), nullptr, kInputs.base[i & 1023]));
    });
}
void BM_strtolU16_vs_from_chars(benchmark::State& st) {
    pair(st, 1000000, parse, [](int i) {
        const std::string& s = kInputs.bytes[i & 1023];
        long v = 0;
        // Takes the end from the string's size, where the other parsers stop at the terminator.
        std::from_chars(s.data(), s.data() + s.size(), v, kInputs.base[i & 1023]);
        benchmark::DoNotOptimize(v);
    });
}

}  // namespace

BENCHMARK(BM_line1_sprintf_sU16_vs_swprintf)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line1_snprintf_sU16_vs_snprintf)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line1_sprintf_sU16_vs_icu)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line2_sprintf_sU16_vs_swprintf)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line2_sprintf_sU16_vs_snprintf)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line3_sprintf_sU16_vs_swprintf)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line3_snprintf_sU16_vs_snprintf)->UseManualTime()->Iterations(1000);
BENCHMARK(BM_line3_sprintf_sU16_vs_icu)->UseManualTime()->Iterations(1000);
// One iteration is enough, as its batch already writes all 100,000 lines to each file.
BENCHMARK(BM_file_fprintfU16_vs_iconv_fwrite)->UseManualTime()->Iterations(1);
BENCHMARK(BM_file_fprintfU16_vs_u_fprintf)->UseManualTime()->Iterations(1);
// Ten iterations of 1,000,000 calls make the 10M inputs, cycling through the 1024 prepared texts.
BENCHMARK(BM_strtolU16_vs_wcstol)->UseManualTime()->Iterations(10);
BENCHMARK(BM_strtolU16_vs_from_chars)->UseManualTime()->Iterations(10);
