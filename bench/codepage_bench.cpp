// The conversion engine beside its anchors in one run: the method direct
// against memcpy, activation warm and cold, a run's fixed cost, the
// code-point encoder against ICU and a plain two-level table of our own, and
// Japanese and Chinese text to and from UTF-16 against ICU and glibc iconv.
// Input MB/s are reported as bytes_per_second; ratios are read side by side.
//
// Measured on the shared 8-core VM at load 12-16 (CPU time, one run each
// before and after the lock-free pins and the short paths): direct 64 B
// 17.6 -> 8.0 ns (memcpy 2.7: a call with its checks against an inlined
// copy), 4 KiB 176 -> 102 ns (memcpy 127-142), 256 KiB and 64 MiB level with
// memcpy; a run's fixed cost 18 -> 6 ns; warm activation 230 ns, cold 16 ms;
// duviCEncodeU4 into 1160 35 -> 21 ns, into 8008 39 -> 16 ns (ICU per
// character 27-48 ns, the plain two-level table 1.4-2.1 ns). At 256 KiB, MB/s
// of input: 8008 -> 4103 218 (ICU 246, iconv 210), 4103 -> 8008 295 (ICU 480,
// iconv 400), 8401 -> 4103 231 (ICU 315, iconv 416), 4103 -> 8401 76 by tab
// (ICU 303, iconv 359).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage/japanese.h"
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

// Japanese and Chinese text, made from the pages' own character sets by row
// and cell, then widened to UTF-16LE by ICU (not by the engine under test).
using Bytes = std::vector<unsigned char>;

// 30% ASCII letters, digits and blanks; the rest hiragana and katakana (JIS
// rows 4 and 5) and level-1 kanji (rows 16-46) in equal parts, as 8008
// (Shift_JIS) bytes. Fixed seed; blanks fill the last byte a character
// cannot.
Bytes japanese8008(size_t n) {
    std::mt19937 rng(30);
    Bytes out;
    out.reserve(n);
    while (out.size() + 2 <= n) {
        if (rng() % 10 < 3) {
            const unsigned r = rng() % 40;
            out.push_back(static_cast<unsigned char>(r < 26 ? 'a' + r : r < 36 ? '0' + r - 26 : ' '));
            continue;
        }
        const bool kana = rng() % 2;
        unsigned char row = static_cast<unsigned char>(kana ? 0x24 + rng() % 2 : 0x30 + rng() % 31);
        unsigned char cell = static_cast<unsigned char>(0x21 + rng() % (kana ? 83 : 94));
        nls_jis_sjis(&row, &cell);
        out.push_back(row);
        out.push_back(cell);
    }
    out.resize(n, ' ');
    return out;
}

// 10% ASCII, 5% full-width punctuation (GB 2312 row 1), the rest level-1
// hanzi (rows 16-54), as 8401 (GB 18030) bytes. Fixed seed.
Bytes chinese8401(size_t n) {
    std::mt19937 rng(31);
    Bytes out;
    out.reserve(n);
    while (out.size() + 2 <= n) {
        const unsigned r = rng() % 100;
        if (r < 10) {
            out.push_back(static_cast<unsigned char>(r < 2 ? ' ' : 'a' + rng() % 26));
            continue;
        }
        out.push_back(static_cast<unsigned char>(r < 15 ? 0xA1 : 0xB0 + rng() % 39));
        out.push_back(static_cast<unsigned char>(r < 15 ? 0xA2 + rng() % 30 : 0xA1 + rng() % 94));
    }
    out.resize(n, ' ');
    return out;
}

struct Corpus {
    const VUN_UTF16* page;
    const char* icu;
    const char* iconv;
    Bytes (*make)(size_t);
};
const Corpus kJapanese{u"8008", "windows-31j", "CP932", japanese8008};
const Corpus kChinese{u"8401", "gb18030", "GB18030", chinese8401};

// The corpus in the page, or as UTF-16LE of the same size (a character cut
// at the end replaced by a blank).
Bytes corpus(const Corpus& c, size_t n, bool utf16) {
    // UTF-16 takes more bytes per character than the page.
    Bytes page = c.make(utf16 ? n + n / 2 + 8 : n);
    if (!utf16) return page;
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(c.icu, &err);
    std::vector<UChar> u(page.size() + 1);
    const int32_t len =
        ucnv_toUChars(cv, u.data(), static_cast<int32_t>(u.size()),
                      reinterpret_cast<const char*>(page.data()), static_cast<int32_t>(page.size()), &err);
    ucnv_close(cv);
    Bytes out(n, 0);
    for (size_t i = 0; i + 1 < n && i / 2 < static_cast<size_t>(len); i += 2) {
        out[i] = static_cast<unsigned char>(u[i / 2]);
        out[i + 1] = static_cast<unsigned char>(u[i / 2] >> 8);
    }
    return out;
}

void convertLoop(benchmark::State& state, duviCObj_t& o, const Bytes& in) {
    Bytes out(in.size() * 2 + 16);
    for (auto _ : state) {
        const unsigned char* ip = in.data();
        unsigned char* op = out.data();
        if (duviCConvert(&o, &op, out.data() + out.size(), &ip, in.data() + in.size()) ||
            ip != in.data() + in.size())
            state.SkipWithError("run failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The page's text to UTF-16LE (method tab) and back (nu16le_get_tab).
void BM_PageToUtf16(benchmark::State& state, const Corpus& c) {
    duviCObj_t o = object(c.page, u"4103");
    convertLoop(state, o, corpus(c, static_cast<size_t>(state.range(0)), false));
}
void BM_Utf16ToPage(benchmark::State& state, const Corpus& c) {
    duviCObj_t o = object(u"4103", c.page);
    convertLoop(state, o, corpus(c, static_cast<size_t>(state.range(0)), true));
}
BENCHMARK_CAPTURE(BM_PageToUtf16, Japanese, kJapanese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PageToUtf16, Chinese, kChinese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Utf16ToPage, Japanese, kJapanese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Utf16ToPage, Chinese, kChinese)->Apply(sizes);

void BM_IcuToUtf16(benchmark::State& state, const Corpus& c) {
    const Bytes in = corpus(c, static_cast<size_t>(state.range(0)), false);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(c.icu, &err);
    std::vector<UChar> out(in.size() + 16);
    for (auto _ : state) {
        err = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucnv_toUChars(cv, out.data(), static_cast<int32_t>(out.size()),
                                               reinterpret_cast<const char*>(in.data()),
                                               static_cast<int32_t>(in.size()), &err));
        if (U_FAILURE(err)) state.SkipWithError("ICU failed");
    }
    ucnv_close(cv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_IcuFromUtf16(benchmark::State& state, const Corpus& c) {
    const Bytes in = corpus(c, static_cast<size_t>(state.range(0)), true);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* cv = ucnv_open(c.icu, &err);
    std::vector<UChar> u(in.size() / 2);
    memcpy(u.data(), in.data(), u.size() * 2);
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
        err = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucnv_fromUChars(cv, out.data(), static_cast<int32_t>(out.size()), u.data(),
                                                 static_cast<int32_t>(u.size()), &err));
        if (U_FAILURE(err)) state.SkipWithError("ICU failed");
    }
    ucnv_close(cv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_CAPTURE(BM_IcuToUtf16, Japanese, kJapanese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IcuToUtf16, Chinese, kChinese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IcuFromUtf16, Japanese, kJapanese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IcuFromUtf16, Chinese, kChinese)->Apply(sizes);

void iconvLoop(benchmark::State& state, const char* to, const char* from, const Bytes& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) {
        state.SkipWithError("iconv lacks the page");
        return;
    }
    std::vector<char> src(in.begin(), in.end()), out(in.size() * 2 + 16);
    for (auto _ : state) {
        char* ip = src.data();
        char* op = out.data();
        size_t il = src.size(), ol = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) state.SkipWithError("iconv failed");
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_IconvToUtf16(benchmark::State& state, const Corpus& c) {
    iconvLoop(state, "UTF-16LE", c.iconv, corpus(c, static_cast<size_t>(state.range(0)), false));
}
void BM_IconvFromUtf16(benchmark::State& state, const Corpus& c) {
    iconvLoop(state, c.iconv, "UTF-16LE", corpus(c, static_cast<size_t>(state.range(0)), true));
}
BENCHMARK_CAPTURE(BM_IconvToUtf16, Japanese, kJapanese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IconvToUtf16, Chinese, kChinese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IconvFromUtf16, Japanese, kJapanese)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IconvFromUtf16, Chinese, kChinese)->Apply(sizes);

}  // namespace
