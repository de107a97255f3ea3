// The East Asian paths beside their anchors in one run: the Shift_JIS to JIS
// string converter and the 8008 to 8200 run against ICU and glibc iconv, the fast character length
// against ICU's getNextUChar, and the row lookup from 8 threads against a
// mutex-guarded map. Input MB/s are reported as bytes_per_second.
//
// Measured on the shared development machine (load about 12), one run:
// nls_str_sjis_jis 135 MB/s, 8008 -> 8200 by mbconv_tab 71, ICU
// windows-31j -> ISO-2022-JP 50, iconv CP932 -> ISO-2022-JP 27; the fast
// length 295 MB/s against ICU's getNextUChar 70; GetCPInfo 61 ns alone and
// 105 ns from 8 threads against 62 and 119 for the mutex-guarded map.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_queries.h"
#include "codepage/cp_error.h"
#include "codepage/japanese.h"

namespace {

int quiet(const VUN_UTF16*, int) { return 0; }

void startCache() {
    static bool started = [] {
        rscpst_set_trace(&quiet, 1);
        return rscpi_init(-1) == 0;
    }();
    (void)started;
}

// Japanese text as Shift_JIS: 60% kanji and kana (JIS X 0208), 40% ASCII
// letters, digits and blanks. Fixed seed.
const std::vector<unsigned char>& japaneseSjis() {
    static const std::vector<unsigned char> text = [] {
        std::mt19937 rng(8);
        std::vector<unsigned char> out;
        while (out.size() < (1u << 20)) {
            if (rng() % 10 < 6) {
                // Rows 16-46 (level-1 kanji) and 4-5 (kana), row/cell arithmetic.
                unsigned char row =
                    static_cast<unsigned char>(rng() % 3 ? 0x30 + rng() % 0x1F : 0x24 + rng() % 2);
                unsigned char cell = static_cast<unsigned char>(0x21 + rng() % 0x50);
                nls_jis_sjis(&row, &cell);
                out.push_back(row);
                out.push_back(cell);
            } else {
                const unsigned r = rng() % 40;
                out.push_back(static_cast<unsigned char>(r < 26 ? 'a' + r : r < 36 ? '0' + r - 26 : ' '));
            }
        }
        return out;
    }();
    return text;
}

void BM_NlsSjisToJis(benchmark::State& state) {
    const auto& in = japaneseSjis();
    std::vector<unsigned char> out(in.size() * 3);
    for (auto _ : state) {
        int outLen = static_cast<int>(out.size()), inLen = static_cast<int>(in.size());
        if (nls_str_sjis_jis(out.data(), &outLen, in.data(), &inLen)) state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_NlsSjisToJis);

// The same text through the engine: 8008 to 8200 by mbconv_tab, whose direct
// step hands every run of double-byte characters to the arithmetic.
void BM_Mbconv8008To8200(benchmark::State& state) {
    startCache();
    const auto& in = japaneseSjis();
    duviCObj_t o;
    duviCInit(&o, u"8008", u"8200", 1, 0, 0);
    o.ctrlcodes = 1;
    o.ownCh = 0;
    if (duviCActivate(&o) || o.method != VUNCCM_mbconv_tab) state.SkipWithError("not mbconv_tab");
    std::vector<unsigned char> out(in.size() * 3);
    for (auto _ : state) {
        const unsigned char* ip = in.data();
        unsigned char* op = out.data();
        if (duviCConvert(&o, &op, out.data() + out.size(), &ip, in.data() + in.size()))
            state.SkipWithError("run failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Mbconv8008To8200);

void BM_IcuSjisToJis(benchmark::State& state) {
    const auto& in = japaneseSjis();
    UErrorCode e = U_ZERO_ERROR;
    UConverter* from = ucnv_open("windows-31j", &e);
    UConverter* to = ucnv_open("ISO-2022-JP", &e);
    std::vector<char> out(in.size() * 3);
    for (auto _ : state) {
        char* target = out.data();
        const char* source = reinterpret_cast<const char*>(in.data());
        e = U_ZERO_ERROR;
        ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, source + in.size(), nullptr,
                       nullptr, nullptr, nullptr, true, true, &e);
        if (U_FAILURE(e)) state.SkipWithError("ICU failed");
    }
    ucnv_close(from);
    ucnv_close(to);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_IcuSjisToJis);

void BM_IconvSjisToJis(benchmark::State& state) {
    const auto& in = japaneseSjis();
    iconv_t cd = iconv_open("ISO-2022-JP", "CP932");
    std::vector<char> out(in.size() * 3);
    std::vector<char> src(in.begin(), in.end());
    for (auto _ : state) {
        char* ip = src.data();
        char* op = out.data();
        size_t il = src.size(), ol = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) state.SkipWithError("iconv failed");
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_IconvSjisToJis);

void BM_FastLength(benchmark::State& state) {
    const auto& in = japaneseSjis();
    for (auto _ : state) {
        size_t chars = 0;
        for (size_t at = 0; at < in.size(); ++chars) {
            const int n = duviFastLengthOf1stChar(in.data() + at, static_cast<int32_t>(in.size() - at), 3);
            at += n > 0 ? static_cast<size_t>(n) : 1;
        }
        benchmark::DoNotOptimize(chars);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_FastLength);

void BM_IcuNextUChar(benchmark::State& state) {
    const auto& in = japaneseSjis();
    UErrorCode e = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("windows-31j", &e);
    for (auto _ : state) {
        const char* p = reinterpret_cast<const char*>(in.data());
        const char* end = p + in.size();
        size_t chars = 0;
        ucnv_resetToUnicode(cnv);
        while (p < end) {
            e = U_ZERO_ERROR;
            ucnv_getNextUChar(cnv, &p, end, &e);
            ++chars;
        }
        benchmark::DoNotOptimize(chars);
    }
    ucnv_close(cnv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_IcuNextUChar);

const VUN_UTF16* const kPages[] = {u"1100", u"4103", u"8000", u"8400", u"0120", u"8300", u"4110", u"8500"};

void BM_GetCPInfo(benchmark::State& state) {
    startCache();
    duvi_cp_row row;
    size_t k = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        if (GetCPInfo(kPages[k++ % 8], &row)) state.SkipWithError("lookup failed");
        benchmark::DoNotOptimize(row.major);
    }
}
BENCHMARK(BM_GetCPInfo)->Threads(1)->Threads(8);

// The anchor: rows of the same size in a std::map under a std::mutex.
void BM_MutexMapLookup(benchmark::State& state) {
    static std::mutex m;
    static const std::map<std::u16string, duvi_cp_row> rows = [] {
        std::map<std::u16string, duvi_cp_row> r;
        for (int i = 0; i < 400; ++i) {
            char16_t name[5];
            for (int d = 0, v = i; d < 4; ++d, v /= 10) name[3 - d] = static_cast<char16_t>(u'0' + v % 10);
            r[std::u16string(name, 4)] = duvi_cp_row{};
        }
        for (const VUN_UTF16* p : kPages) r[std::u16string(p, 4)] = duvi_cp_row{};
        return r;
    }();
    duvi_cp_row row;
    size_t k = static_cast<size_t>(state.thread_index());
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        row = rows.find(std::u16string(kPages[k++ % 8], 4))->second;
        benchmark::DoNotOptimize(row.major);
    }
}
BENCHMARK(BM_MutexMapLookup)->Threads(1)->Threads(8);

}  // namespace
