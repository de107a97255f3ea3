// The flat single-byte converter and the cache status report, each beside
// its anchor in one run: the decision for all pairs of its pages against a
// hash-map lookup of the same pairs, a table translation of 1 MB against
// glibc's iconv on the same bytes, and the full status report of a block
// with 20 pages loaded (no anchor: it runs only on demand).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage/f5data.h"
#include "codepage/flat_converter.h"

namespace {

std::vector<std::u16string> flatPages() {
    std::vector<std::u16string> out;
    for (const F5FlatPage* p = F5_F1PAGES; p->page[0] != ' '; ++p) out.emplace_back(p->page, p->page + 4);
    return out;
}

uint32_t key(const std::u16string& s, const std::u16string& t) {
    return uint32_t(std::stoul(std::string(s.begin(), s.end())) * 10000 +
                    std::stoul(std::string(t.begin(), t.end())));
}

void BM_F1DecisionAllPairs(benchmark::State& state) {
    const auto pages = flatPages();
    for (auto _ : state) {
        for (const auto& s : pages) {
            for (const auto& t : pages) {
                const unsigned char* table = nullptr;
                const VUN_UTF16* name = nullptr;
                benchmark::DoNotOptimize(rscpfacc_ask_codeconv(s.c_str(), t.c_str(), &table, &name));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(pages.size() * pages.size()));
}
BENCHMARK(BM_F1DecisionAllPairs);

// Anchor: the same answers from a hash map keyed by the pair.
void BM_F1DecisionAllPairsHashMapAnchor(benchmark::State& state) {
    const auto pages = flatPages();
    std::unordered_map<uint32_t, int> answers;
    std::vector<uint32_t> keys;
    for (const auto& s : pages) {
        for (const auto& t : pages) {
            keys.push_back(key(s, t));
            answers[keys.back()] = rscpfacc_ask_codeconv(s.c_str(), t.c_str(), nullptr, nullptr);
        }
    }
    for (auto _ : state) {
        for (uint32_t k : keys) benchmark::DoNotOptimize(answers.find(k)->second);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(BM_F1DecisionAllPairsHashMapAnchor);

std::vector<unsigned char> latin1Text() {
    std::vector<unsigned char> in(1 << 20);
    std::mt19937 rng(7);
    for (auto& c : in) c = static_cast<unsigned char>(0x20 + rng() % 0xE0);
    for (auto& c : in)
        if (c >= 0x7F && c < 0xA0) c = 'e';
    return in;
}

void BM_F1Table1MB(benchmark::State& state) {
    const auto in = latin1Text();
    std::vector<unsigned char> out(in.size());
    const unsigned char* table = nullptr;
    rscpfacc_ask_codeconv(u"1100", u"0120", &table, nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(in.size()));
}
BENCHMARK(BM_F1Table1MB)->Unit(benchmark::kMicrosecond);

// Anchor: glibc's iconv ISO-8859-1 to IBM500 on the same bytes.
void BM_F1Table1MBIconvAnchor(benchmark::State& state) {
    auto in = latin1Text();
    std::vector<char> out(in.size());
    iconv_t cd = iconv_open("IBM500", "ISO-8859-1");
    if (cd == iconv_t(-1)) {
        state.SkipWithError("iconv lacks IBM500");
        return;
    }
    for (auto _ : state) {
        char* src = reinterpret_cast<char*>(in.data());
        char* dst = out.data();
        size_t left = in.size(), room = out.size();
        iconv(cd, &src, &left, &dst, &room);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * int64_t(in.size()));
}
BENCHMARK(BM_F1Table1MBIconvAnchor)->Unit(benchmark::kMicrosecond);

int quiet(const VUN_UTF16*, int) { return 0; }
long g_lines = 0;
int countLine(const VUN_UTF16*, int) {
    ++g_lines;
    return 0;
}

// The full report (every section) of a block with 20 pages loaded, both ways
// against 4103.
void BM_StatusReportFull20Pages(benchmark::State& state) {
    rscpst_set_trace(&quiet, 1);
    if (rscpi_init(-1) != 0) {
        state.SkipWithError("cache start failed");
        return;
    }
    const char16_t* pages[] = {u"1100", u"0120", u"0100", u"1160", u"1401", u"1404", u"1500",
                               u"1504", u"1610", u"1614", u"1700", u"1704", u"1800", u"1804",
                               u"1900", u"1904", u"0410", u"0500", u"8000", u"8300"};
    for (const char16_t* p : pages) {
        duviCObj_t in{}, out{};
        duviCInit(&in, p, u"4103", 1, 0, 0);
        duviCInit(&out, u"4103", p, 1, 0, 0);
        if (duviCActivate(&in) != 0 || duviCActivate(&out) != 0) {
            state.SkipWithError("a page did not load");
            return;
        }
    }
    for (auto _ : state) {
        g_lines = 0;
        benchmark::DoNotOptimize(rscpcs_cache_status(&countLine, 0xffff));
    }
    state.counters["lines"] = double(g_lines);
    rscpf_finish(-1);
}
BENCHMARK(BM_StatusReportFull20Pages)->Unit(benchmark::kMicrosecond);

}  // namespace
