// The code-page loader: first loads of a page beside ICU opening the same
// converter and converting its whole repertoire, the builder beside a hash
// map, and a 1 MB decode through the tables beside glibc iconv.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/uset.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_builder.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/loader.h"

namespace {

int quiet(const VUN_UTF16*, int) { return 0; }

// Scans the rows of the current block for a four-character page name and returns nullptr if none
// matches. The cache must be started first, and the pointer leads into its block, so it must be
// fetched again after a finish and a new init.
duvi_cp_row* rowOf(const char* page) {
    CCCC* b = rscpmpGet();
    for (int i = 0; i < b->noof_char_codes; ++i) {
        duvi_cp_row& r = duvi_rows(b)[i];
        bool eq = true;
        for (int k = 0; k < 4; ++k) eq = eq && r.codepage[k] == static_cast<unsigned char>(page[k]);
        if (eq) return &r;
    }
    return nullptr;
}

// One page under its two names: the four digits looked up by rowOf and the converter name given to
// ICU.
struct Page {
    const char* page;
    const char* icu;
};
// The benchmarks select a page by its index here, so reordering the entries changes what their
// argument lists measure. Index 5, page 4103, is the one loaded with the longer list of kinds.
const Page kPages[] = {
    {"1100", "ISO-8859-1"}, {"0120", "ibm-500_P100-1995"}, {"8000", "ibm-943_P15A-2003"}, {"8401", "gb18030"},
    {"4110", "UTF-8"},      {"4103", "UTF-16LE"}};

// An empty table area of the largest block, made the block the builder writes.
void freshBlock(std::vector<unsigned char>& block) {
    // Clears what the previous iteration built. The vector must hold 16776192 bytes, as the
    // offsets set below reach up to that end.
    std::fill(block.begin(), block.end(), 0);
    auto* b = reinterpret_cast<CCCC*>(block.data());
    b->length = 16776192;
    b->max_enhanced_uchar = 1200000;
    // Equal first and end offsets make each area empty. T1 starts eight tables into the block, T2
    // at 16000000 and T7 at the very end.
    b->first_t1 = b->end_t1 = 8 * kCcccT1Bytes;
    b->end_t2 = b->first_t2 = 16000000;
    b->end_t7 = b->first_t7 = 16776192;
    // Must come before the state is saved, since that call takes no block argument. The caller
    // withdraws the block again before its vector is destroyed.
    duvi_set_building_block(b);
    rscpsst__save_state_of_tabs();
}

// A fresh cache per iteration (not timed), then the first load of one kind.
void BM_FirstLoad(benchmark::State& state) {
    const Page& p = kPages[state.range(0)];
    const int kind = static_cast<int>(state.range(1));
    rscpst_set_trace(&quiet, 1);
    for (auto _ : state) {
        state.PauseTiming();
        // Finish and init discard what the last iteration loaded; without them only the first pass
        // would measure a first load. The row is then looked up anew, because it lies in the new
        // block.
        rscpf_finish(-1);
        rscpi_init(-1);
        duvi_cp_row* r = rowOf(p.page);
        // The load runs under write permission, taken before the clock resumes and given back
        // after it stops, so the locking is not part of the result.
        duviRequestSemaAndWritePermission(1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(rscplc__load_codepage(kind, r));
        state.PauseTiming();
        duviReleaseWritePermissionAndSema(2);
        state.ResumeTiming();
    }
    state.SetLabel(std::string(p.page) + " kind " + std::to_string(kind));
    rscpf_finish(-1);
}
// Five pages with two kinds each give 10 runs, and page index 5 adds 8 more with its own kinds.
BENCHMARK(BM_FirstLoad)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {5, 21}})
    ->Args({5, 5})
    ->Args({5, 6})
    ->Args({5, 9})
    ->Args({5, 10})
    ->Args({5, 21})
    ->Args({5, 22})
    ->Args({5, 25})
    ->Args({5, 26})
    ->Unit(benchmark::kMicrosecond);

// The anchor: open the converter, take its repertoire and convert it both ways.
void BM_IcuOpenAndRoundTrip(benchmark::State& state) {
    const Page& p = kPages[state.range(0)];
    for (auto _ : state) {
        UErrorCode e = U_ZERO_ERROR;
        UConverter* c = ucnv_open(p.icu, &e);
        USet* set = uset_openEmpty();
        // Only characters that survive both directions are taken, so the same set can be converted
        // to bytes and back.
        ucnv_getUnicodeSet(c, set, UCNV_ROUNDTRIP_SET, &e);
        std::u16string all;
        // Counts the items of the set, which are mostly ranges and not single characters; the
        // inner loop expands each from a to z, both included.
        const int32_t n = uset_getItemCount(set);
        for (int32_t i = 0; i < n; ++i) {
            UChar32 a = 0, z = 0;
            uset_getItem(set, i, &a, &z, nullptr, 0, &e);
            for (UChar32 x = a; x <= z; ++x) {
                if (x > 0xFFFF) {
                    // Builds a surrogate pair; 0xD7C0 already contains the subtraction of 0x10000.
                    // For U+1F600 the shift gives 0x7D, hence 0xD83D, and the low ten bits 0x200
                    // give 0xDE00.
                    all += static_cast<char16_t>(0xD7C0 + (x >> 10));
                    all += static_cast<char16_t>(0xDC00 | (x & 0x3FF));
                } else {
                    all += static_cast<char16_t>(x);
                }
            }
        }
        // Allows four bytes for each UTF-16 unit, with 16 to spare. The length returned by the
        // first conversion then limits the input of the way back.
        std::vector<char> bytes(all.size() * 4 + 16);
        const int32_t len = ucnv_fromUChars(c, bytes.data(), static_cast<int32_t>(bytes.size()), all.data(),
                                            static_cast<int32_t>(all.size()), &e);
        std::u16string back(all.size() + 16, 0);
        benchmark::DoNotOptimize(
            ucnv_toUChars(c, back.data(), static_cast<int32_t>(back.size()), bytes.data(), len, &e));
        uset_close(set);
        ucnv_close(c);
    }
    state.SetLabel(p.icu);
}
BENCHMARK(BM_IcuOpenAndRoundTrip)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// The builder: 1M random two-byte inputs into one tree.
void BM_BuilderTwoByteInputs(benchmark::State& state) {
    std::mt19937 rng(1);
    std::vector<std::pair<uint16_t, uint32_t>> pairs(1000000);
    // Codes run from 0x8140 to 0xFF3F. A million draws from these 32256 values hit each about 31
    // times, so most calls meet a code already entered. The fixed seed gives the hash-map anchor
    // the same pairs.
    for (auto& p : pairs) p = {static_cast<uint16_t>(0x8140 + rng() % 0x7E00), rng() % 0x10000};
    std::vector<unsigned char> block(16776192);
    for (auto _ : state) {
        state.PauseTiming();
        freshBlock(block);
        const uint16_t anchor = rscpc1__create_t1();
        // The builder returns a table number, which becomes a byte offset only after multiplying
        // by the table size; size_t widens it before the product.
        auto* a = reinterpret_cast<uint32_t*>(block.data() + size_t{anchor} * kCcccT1Bytes);
        state.ResumeTiming();
        for (auto& [code, c] : pairs) {
            // High byte first, as the bytes stand in text: code 0x8140 is entered as 0x81, 0x40.
            const unsigned char bytes[2] = {static_cast<unsigned char>(code >> 8),
                                            static_cast<unsigned char>(code)};
            rscpei6__enter_in_126code(a, u"BENCH", c, 0, 2, bytes, 1, -1);
        }
    }
    // Withdrawn before the vector goes out of scope, so the builder does not keep a pointer to
    // freed memory.
    duvi_set_building_block(nullptr);
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_BuilderTwoByteInputs)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapTwoByteInputs(benchmark::State& state) {
    std::mt19937 rng(1);
    std::vector<std::pair<uint16_t, uint32_t>> pairs(1000000);
    for (auto& p : pairs) p = {static_cast<uint16_t>(0x8140 + rng() % 0x7E00), rng() % 0x10000};
    for (auto _ : state) {
        // Made anew in each pass, so its growth and its release are both timed, while the
        // builder's block is cleared with the clock stopped. A repeated code keeps its last value.
        std::unordered_map<uint16_t, uint32_t> m;
        for (auto& [code, c] : pairs) m[code] = c;
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_UnorderedMapTwoByteInputs)->Unit(benchmark::kMillisecond);

// Per-character output rules compacted into T2 rules: every character of
// 0x800..0xFFFF with rule 51, as the UTF-8 page enters them.
void BM_BuilderOutputRules(benchmark::State& state) {
    std::vector<unsigned char> block(16776192);
    for (auto _ : state) {
        state.PauseTiming();
        freshBlock(block);
        const int32_t t2 = rscpc2__create_t2();
        // Here the result is used as a byte offset directly, unlike the table number from
        // rscpc1__create_t1.
        auto* t = reinterpret_cast<uint16_t*>(block.data() + t2);
        state.ResumeTiming();
        // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and
        // never end the loop. One pass enters 0x10000 - 0x800 = 63488 characters.
        for (uint32_t c = 0x800; c <= 0xFFFF; ++c) rscpeor__enter_out_rule(t, u"BENCH", c, 51, 0, 0, 0);
    }
    duvi_set_building_block(nullptr);
    state.SetItemsProcessed(state.iterations() * (0x10000 - 0x800));
}
BENCHMARK(BM_BuilderOutputRules)->Unit(benchmark::kMicrosecond);

void BM_UnorderedMapOutputRules(benchmark::State& state) {
    for (auto _ : state) {
        std::unordered_map<uint32_t, uint32_t> m;
        for (uint32_t c = 0x800; c <= 0xFFFF; ++c) m[c] = 51;
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * (0x10000 - 0x800));
}
BENCHMARK(BM_UnorderedMapOutputRules)->Unit(benchmark::kMicrosecond);

// 1 MB decoded through a page's tree, as the engine walks it.
std::vector<unsigned char> sampleText(const char* page) {
    // The result can be one byte over 1 MB, when a two-byte character starts on the last free
    // byte; callers therefore report in.size(). The fixed seed gives the walker and iconv the same
    // text.
    std::vector<unsigned char> in;
    std::mt19937 rng(3);
    while (in.size() < (1u << 20)) {
        if (page[0] == '8') {  // Shift-JIS: ASCII and two-byte kanji
            // Two draws in three give a two-byte character, with lead bytes 0x89 to 0x8F and trail
            // bytes 0x9F to 0xFC, so about four fifths of the bytes belong to such characters.
            if (rng() % 3) {
                in.push_back(static_cast<unsigned char>(0x89 + rng() % 7));
                in.push_back(static_cast<unsigned char>(0x9F + rng() % 0x5E));
            } else {
                in.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
            }
        } else {
            in.push_back(static_cast<unsigned char>(0x20 + rng() % 0x5F));
        }
    }
    return in;
}

void BM_WalkerDecode(benchmark::State& state) {
    const char* page = state.range(0) ? "8000" : "1100";
    rscpst_set_trace(&quiet, 1);
    rscpi_init(-1);
    duvi_cp_row* r = rowOf(page);
    duviRequestSemaAndWritePermission(1);
    // Loaded once, outside the timing, because the loop reads the tables directly and needs the
    // page's tree in place. The row and block pointers stay in use until the last pass, so the
    // finish comes after the loop.
    rscplc__load_codepage(5, r);
    duviReleaseWritePermissionAndSema(2);
    const CCCC* b = rscpmpGet();
    const std::vector<unsigned char> in = sampleText(page);
    std::vector<uint32_t> out(in.size());
    for (auto _ : state) {
        size_t pos = 0, n = 0;
        while (pos < in.size()) {
            // Each character starts again at the page's anchor table, whose number is scaled to a
            // byte offset.
            const auto* t =
                reinterpret_cast<const uint32_t*>(duvi_bytes(b) + size_t{r->in[0].anchor_t1} * kCcccT1Bytes);
            uint32_t e = t[in[pos++]];
            // An entry of this kind holds the number of the next table instead of a result. A
            // single-byte character skips the loop, a two-byte one passes it once, and the
            // position test prevents a read beyond the input.
            while ((e & kT1KindMask) == kT1NextTab && pos < in.size()) {
                t = reinterpret_cast<const uint32_t*>(duvi_bytes(b) +
                                                      size_t{e & kT1ValueMask} * kCcccT1Bytes);
                e = t[in[pos++]];
            }
            // One value is stored per character, and each character uses at least one byte, so an
            // output as long as the input is enough.
            out[n++] = e & kT1ValueMask;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
    state.SetLabel(page);
    rscpf_finish(-1);
}
BENCHMARK(BM_WalkerDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_IconvDecode(benchmark::State& state) {
    const char* page = state.range(0) ? "8000" : "1100";
    const std::vector<unsigned char> in = sampleText(page);
    iconv_t cd = iconv_open("UTF-32LE", state.range(0) ? "CP932" : "ISO-8859-1");
    // Four bytes per character cover the worst case, in which every input byte is a character of
    // its own.
    std::vector<char> out(in.size() * 4 + 16);
    for (auto _ : state) {
        // The glibc signature wants a non-const pointer, although the input bytes are only read.
        char* ip = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        char* op = out.data();
        size_t il = in.size(), ol = out.size();
        // Puts the descriptor back into its initial state, so no pass depends on the one before.
        // Pointers and counts are set anew above because iconv advances them.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(iconv(cd, &ip, &il, &op, &ol));
    }
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
    state.SetLabel(page);
}
BENCHMARK(BM_IconvDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
