// The conversion methods beside their anchors in one run: tab with a T1
// shortcut, 1B_to_1B, nu16le_get_tab, the UTF-8 methods and tab on
// double-byte input, against ICU, glibc's iconv, a plain table loop and
// memcpy. Input MB/s are reported as bytes_per_second.
//
// Measured at 256 KiB on the shared 8-core VM at load 11 (one run, MB/s of
// input): tab 1160 to 4103 with its shortcut 953 (ICU convertEx 543, iconv
// 245, plain widen loop 854, memcpy 30,550), without it 137; 1B_to_1B 1,752
// (plain byte table 922); nu16le_get_tab into 1160 550 (ICU 465, iconv 458),
// into 8008 277 (ICU 373, iconv 357); 4110 to 4103 441 (ICU 262, iconv 240);
// 4103 to 4110 1,247 (ICU 810, iconv 531); tab 8008 to 4103 186 (ICU 217,
// iconv 168), 8401 to 4103 215 (ICU 233, iconv 261).
//
// At 64 MiB, in one run with the smaller sizes on 4 of the 8 cores at load
// 15 (MiB/s of input): tab 1160 to 4103 with its shortcut 1,345 (ICU
// convertEx 671, iconv 355, plain widen loop 2,433, memcpy 6,614), without
// it 108; 1B_to_1B 1,685 (plain byte table 1,593); nu16le_get_tab into 1160
// 538 (ICU 487, iconv 421), into 8008 276 (ICU 312, iconv 322); 4110 to 4103
// 474 (ICU 269, iconv 228); 4103 to 4110 875 (ICU 857, iconv 517); tab 8008
// to 4103 190 (ICU 211, iconv 152), 8401 to 4103 208 (ICU 213, iconv 286).
// The same run at 256 KiB: shortcut 1,349 (ICU 734), 4103 to 4110 1,452
// (ICU 734); the UTF-8 writer's lead over ICU, 1.98x there, is 1.02x here.
//
// UTF-16LE into the double-byte pages, pinned to one core at load 21-23, two
// runs (MB/s of input at 4 KiB / 256 KiB; ratio our time / ICU's): tab into
// 8401 and 8402, which read each unit through the tables by rule 14, went
// from 90-103 / 101 (3.5x ICU) to 472-484 / 285, 0.64-0.71x / 0.90-1.02x
// (ICU 311-334 / 257-291); nu16le_get_tab, which now keeps the T3 block of
// the last unit, into 8400, 8300, 8500 and 8008 from 1.12-1.49x / 1.19-1.56x
// ICU to 725-862 / 239-390, 0.94-1.06x / 1.11-1.36x (ICU 729-823 / 285-453),
// and into 1160 from 550 to 1,220-1,230 / 660-690 (ICU 925-983 / 569-578).
// At 256 KiB both engines lose half their speed to the caches; ours more.

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/conv.h"
#include "codepage/cp_error.h"
#include "codepage/f5data.h"
#include "codepage_bench.h"

namespace {

using Bytes = std::vector<unsigned char>;

using cpbench::object;

void sizes(benchmark::internal::Benchmark* b) { b->Arg(4096)->Arg(256 << 10)->Arg(64 << 20); }

// Latin text: 85% ASCII letters and blanks, the rest Latin-1 letters.
Bytes latin1(size_t n) {
    std::mt19937 rng(42);
    Bytes b(n);
    for (auto& c : b) {
        const unsigned r = rng() % 100;
        c = static_cast<unsigned char>(r < 15 ? 0xC0 + rng() % 64 : r < 30 ? ' ' : 'a' + rng() % 26);
    }
    return b;
}

// Converts all of in by our engine into a buffer of room bytes.
Bytes ours(const VUN_UTF16* from, const VUN_UTF16* to, const Bytes& in, size_t room) {
    duviCObj_t o = object(from, to);
    Bytes out(room);
    const unsigned char* ip = in.data();
    unsigned char* op = out.data();
    duviCConvert(&o, &op, out.data() + room, &ip, in.data() + in.size());
    out.resize(static_cast<size_t>(op - out.data()));
    return out;
}

// Text of a size in a page, made from Latin or CJK UTF-16 by the engine.
Bytes text(const VUN_UTF16* page, size_t n, bool cjk) {
    std::mt19937 rng(7);
    Bytes u16;
    while (u16.size() < n * 2) {
        const unsigned r = rng() % 100;
        const char16_t c = !cjk ? (r < 15   ? 0xC0 + rng() % 64
                                   : r < 30 ? u' '
                                            : u'a' + rng() % 26)
                                : (r < 20 ? u'a' + rng() % 26 : 0x4E00 + rng() % 3000);
        u16.push_back(static_cast<unsigned char>(c));
        u16.push_back(static_cast<unsigned char>(c >> 8));
    }
    Bytes t = ours(u"4103", page, u16, u16.size() * 2);
    t.resize(std::min(t.size(), n));
    return t;
}

void run(benchmark::State& state, duviCObj_t& o, const Bytes& in, size_t room) {
    Bytes out(room);
    for (auto _ : state) {
        const unsigned char* ip = in.data();
        unsigned char* op = out.data();
        benchmark::DoNotOptimize(duviCConvert(&o, &op, out.data() + room, &ip, in.data() + in.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_TabShortcut1160(benchmark::State& state) {
    duviCObj_t o = object(u"1160", u"4103");
    run(state, o, latin1(static_cast<size_t>(state.range(0))), static_cast<size_t>(state.range(0)) * 2);
}
BENCHMARK(BM_TabShortcut1160)->Apply(sizes);

void BM_TabNoShortcut1160(benchmark::State& state) {
    duviCObj_t o = object(u"1160", u"4103");
    o.ownCh = 1;  // another slot: the plain walk through the output tables
    duviCActivate(&o);
    run(state, o, latin1(static_cast<size_t>(state.range(0))), static_cast<size_t>(state.range(0)) * 2);
}
BENCHMARK(BM_TabNoShortcut1160)->Apply(sizes);

void icuConvert(benchmark::State& state, const char* from, const char* to, const Bytes& in, size_t room) {
    UErrorCode e = U_ZERO_ERROR;
    UConverter* s = ucnv_open(from, &e);
    UConverter* t = ucnv_open(to, &e);
    Bytes out(room);
    std::vector<UChar> pivot(1024);
    for (auto _ : state) {
        char* target = reinterpret_cast<char*>(out.data());
        const char* source = reinterpret_cast<const char*>(in.data());
        UChar* ps = pivot.data();
        UChar* pt = pivot.data();
        e = U_ZERO_ERROR;
        ucnv_convertEx(t, s, &target, target + room, &source, source + in.size(), pivot.data(), &ps, &pt,
                       pivot.data() + pivot.size(), true, true, &e);
        benchmark::DoNotOptimize(target);
    }
    ucnv_close(s);
    ucnv_close(t);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void iconvConvert(benchmark::State& state, const char* from, const char* to, const Bytes& in, size_t room) {
    iconv_t cd = iconv_open(to, from);
    Bytes out(room);
    for (auto _ : state) {
        char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
        char* dst = reinterpret_cast<char*>(out.data());
        size_t sl = in.size(), dl = room;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(iconv(cd, &src, &sl, &dst, &dl));
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Icu1252ToUtf16(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    icuConvert(state, "windows-1252", "UTF-16LE", latin1(n), n * 2);
}
BENCHMARK(BM_Icu1252ToUtf16)->Apply(sizes);

void BM_Iconv1252ToUtf16(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    iconvConvert(state, "CP1252", "UTF-16LE", latin1(n), n * 2);
}
BENCHMARK(BM_Iconv1252ToUtf16)->Apply(sizes);

// The plain widen loop: a 256-entry table of UTF-16 units.
void BM_PlainWiden(benchmark::State& state) {
    const Bytes in = latin1(static_cast<size_t>(state.range(0)));
    uint16_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint16_t>(i);
    std::vector<uint16_t> out(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PlainWiden)->Apply(sizes);

void BM_Memcpy(benchmark::State& state) {
    const Bytes in = latin1(static_cast<size_t>(state.range(0)));
    Bytes out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Memcpy)->Apply(sizes);

// 1B_to_1B over the flat table 1100 to 0120, and a scalar table loop.
void BM_Flat1100To0120(benchmark::State& state) {
    duviCObj_t o = object(u"1100", u"0120");
    const unsigned char* table = nullptr;
    for (const F5FlatTable* t = F5_F1TABLES; t->table; ++t)
        if (!memcmp(t->source, "1100", 4) && !memcmp(t->target, "0120", 4)) table = t->table;
    duviRequestSemaAndWritePermission(1);
    int32_t offset = 0;
    void* address = nullptr;
    rscpsc7__store_in_cache_7(table, 256, &offset, &address);
    duviReleaseWritePermissionAndSema(1);
    o.method = VUNCCM_1B_to_1B;
    o.ccci_f1_in_7 = offset;
    const size_t n = static_cast<size_t>(state.range(0));
    run(state, o, latin1(n), n);
}
BENCHMARK(BM_Flat1100To0120)->Apply(sizes);

void BM_PlainByteTable(benchmark::State& state) {
    const Bytes in = latin1(static_cast<size_t>(state.range(0)));
    unsigned char table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(255 - i);
    Bytes out(in.size());
    for (auto _ : state) {
        for (size_t i = 0; i < in.size(); ++i) out[i] = table[in[i]];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_PlainByteTable)->Apply(sizes);

// UTF-16LE into 1160 and 8008 by nu16le_get_tab, ICU and iconv.
void BM_Nu16le(benchmark::State& state, const VUN_UTF16* page, bool cjk) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes in = ours(page, u"4103", text(page, n / 2, cjk), n * 2);
    duviCObj_t o = object(u"4103", page);
    run(state, o, in, in.size() * 2);
}
BENCHMARK_CAPTURE(BM_Nu16le, 1160, u"1160", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Nu16le, 8008, u"8008", true)->Apply(sizes);

void BM_IcuFromUtf16(benchmark::State& state, const VUN_UTF16* page, const char* name, bool cjk) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes in = ours(page, u"4103", text(page, n / 2, cjk), n * 2);
    icuConvert(state, "UTF-16LE", name, in, in.size() * 2);
}
BENCHMARK_CAPTURE(BM_IcuFromUtf16, 1160, u"1160", "windows-1252", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IcuFromUtf16, 8008, u"8008", "windows-31j", true)->Apply(sizes);

void BM_IconvFromUtf16(benchmark::State& state, const VUN_UTF16* page, const char* name, bool cjk) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes in = ours(page, u"4103", text(page, n / 2, cjk), n * 2);
    iconvConvert(state, "UTF-16LE", name, in, in.size() * 2);
}
BENCHMARK_CAPTURE(BM_IconvFromUtf16, 1160, u"1160", "CP1252", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_IconvFromUtf16, 8008, u"8008", "CP932", true)->Apply(sizes);

// UTF-16LE text of n bytes for a double-byte page: 20% ASCII letters, the
// rest from the first 3,000 Han characters (Hangul syllables for a Korean
// page) that the page writes in two bytes.
Bytes doubleByteUtf16(const VUN_UTF16* page, size_t n, bool hangul) {
    duviCObj_t o = object(u"4103", page);
    o.use_c_subst = 0;
    std::mt19937 rng(11);
    Bytes out;
    while (out.size() + 2 <= n) {
        const unsigned r = rng() % 100;
        const uint32_t c = r < 20   ? u'a' + rng() % 26
                           : hangul ? 0xAC00 + rng() % 11172
                                    : 0x4E00 + rng() % 3000;
        unsigned char b[8];
        unsigned char* p = b;
        if (c >= 0x80 && (duviCEncodeU4(&o, &p, b + sizeof b, c) != 0 || p - b != 2)) continue;
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

struct DoubleBytePage {
    const VUN_UTF16* page;
    const char* icu;
    const char* iconv;
    bool hangul;
};
const DoubleBytePage k8401{u"8401", "gb18030", "GB18030", false}, k8402{u"8402", "gb18030", "GB18030", false},
    k8400{u"8400", "GBK", "GBK", false}, k8300{u"8300", "windows-950", "CP950", false},
    k8500{u"8500", "windows-949", "CP949", true}, k8008{u"8008", "windows-31j", "CP932", false};

void doubleByteSizes(benchmark::internal::Benchmark* b) { b->Arg(4096)->Arg(256 << 10); }

// UTF-16LE into the double-byte pages by the method the choice gives (tab
// for the GB 18030 pages, nu16le_get_tab for the others), ICU and iconv.
void BM_Utf16ToDoubleByte(benchmark::State& state, const DoubleBytePage& p) {
    const Bytes in = doubleByteUtf16(p.page, static_cast<size_t>(state.range(0)), p.hangul);
    duviCObj_t o = object(u"4103", p.page);
    run(state, o, in, in.size() * 2);
}
void BM_IcuUtf16ToDoubleByte(benchmark::State& state, const DoubleBytePage& p) {
    const Bytes in = doubleByteUtf16(p.page, static_cast<size_t>(state.range(0)), p.hangul);
    icuConvert(state, "UTF-16LE", p.icu, in, in.size() * 2);
}
void BM_IconvUtf16ToDoubleByte(benchmark::State& state, const DoubleBytePage& p) {
    const Bytes in = doubleByteUtf16(p.page, static_cast<size_t>(state.range(0)), p.hangul);
    iconvConvert(state, "UTF-16LE", p.iconv, in, in.size() * 2);
}
#define VUN_DOUBLE_BYTE_ROWS(bm)                                \
    BENCHMARK_CAPTURE(bm, 8401, k8401)->Apply(doubleByteSizes); \
    BENCHMARK_CAPTURE(bm, 8402, k8402)->Apply(doubleByteSizes); \
    BENCHMARK_CAPTURE(bm, 8400, k8400)->Apply(doubleByteSizes); \
    BENCHMARK_CAPTURE(bm, 8300, k8300)->Apply(doubleByteSizes); \
    BENCHMARK_CAPTURE(bm, 8500, k8500)->Apply(doubleByteSizes); \
    BENCHMARK_CAPTURE(bm, 8008, k8008)->Apply(doubleByteSizes)
VUN_DOUBLE_BYTE_ROWS(BM_Utf16ToDoubleByte);
VUN_DOUBLE_BYTE_ROWS(BM_IcuUtf16ToDoubleByte);
VUN_DOUBLE_BYTE_ROWS(BM_IconvUtf16ToDoubleByte);

// UTF-8 and UTF-16 both ways on Latin text, and tab on double-byte input.
void BM_Ours(benchmark::State& state, const VUN_UTF16* from, const VUN_UTF16* to, bool cjk) {
    const size_t n = static_cast<size_t>(state.range(0));
    const Bytes in = text(from, n, cjk);
    duviCObj_t o = object(from, to);
    run(state, o, in, in.size() * 4);
}
BENCHMARK_CAPTURE(BM_Ours, 4110_4103, u"4110", u"4103", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, 4103_4110, u"4103", u"4110", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, 8008_4103, u"8008", u"4103", true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, 8401_4103, u"8401", u"4103", true)->Apply(sizes);

void BM_Icu(benchmark::State& state, const VUN_UTF16* from, const char* name, const char* to, bool cjk) {
    const size_t n = static_cast<size_t>(state.range(0));
    icuConvert(state, name, to, text(from, n, cjk), n * 4);
}
BENCHMARK_CAPTURE(BM_Icu, 4110_4103, u"4110", "UTF-8", "UTF-16LE", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Icu, 4103_4110, u"4103", "UTF-16LE", "UTF-8", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Icu, 8008_4103, u"8008", "windows-31j", "UTF-16LE", true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Icu, 8401_4103, u"8401", "gb18030", "UTF-16LE", true)->Apply(sizes);

void BM_Iconv(benchmark::State& state, const VUN_UTF16* from, const char* name, const char* to, bool cjk) {
    const size_t n = static_cast<size_t>(state.range(0));
    iconvConvert(state, name, to, text(from, n, cjk), n * 4);
}
BENCHMARK_CAPTURE(BM_Iconv, 4110_4103, u"4110", "UTF-8", "UTF-16LE", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Iconv, 4103_4110, u"4103", "UTF-16LE", "UTF-8", false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Iconv, 8008_4103, u"8008", "CP932", "UTF-16LE", true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Iconv, 8401_4103, u"8401", "GB18030", "UTF-16LE", true)->Apply(sizes);

}  // namespace
