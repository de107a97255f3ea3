// Admin blocks beside their anchors in the same run:
//   block write   mode 1 + 296 appends of AD_PROFILE records (100 ASCII units),
//                 and a mixed-kind block, vs 297 bare UcnToUtf8n_2 field
//                 conversions and ICU's u_strToUTF8 over the same 29,700 units
//   block read    AdReadRec to state 3 over that block vs 297 bare Utf8nToUcn_2
//   header check  AdReadRec state 1 on the 297-record block vs memcmp of 12
//                 bytes and two 11-byte strtol
//   storage read-all  AdExecBlkConvSec mode 1, READALL_OFFSET_C count 290 over
//                 1,000 short texts vs 290 bare UcnToUtf8n_2 of the 20 + 40 unit
//                 fields and a 30,924-byte memcpy (aim within 3x)
//   storage read  READ_C of the last of 1,000, 10,000 and 100,000 names vs an
//                 unordered_map look-up of as many and the same conversion
//   storage file  AdtlDeserialize of 1,000 and 10,000 text lines vs fgetsU16 and
//                 strtok_rU16 over the same file (aim within 3x at 10,000)
// Storage rows, several runs at load 11-13 on 8 cores: read-all 2.1-2.5x its
// anchor (aim 3x met). Before the areas' index: single read 16-18x the hash
// look-up at 1,000 names and growing with them, file load 1.1-1.8 ms at 1,000
// lines and 62-92 ms at 10,000 (every line searched all names before it).
// With the index, pinned, load 34-37 on 8 cores: single read 370-400 ns at
// every size against 96-106 ns (the block executor's own work, the same at
// every size); file load 0.59-1.03 ms at 1,000 and 9.1-11.0 ms at 10,000
// lines, 5.3-5.6x the plain read (callgrind: 82.5 against 15.3 million
// instructions, 5.4x). The rest is the load's own road: a block per line
// through the executor, three 100-unit records converted to and from UTF-8.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "admin/admin.h"
#include "admin/adtl.h"
#include "runtime/u16file.h"
#include "runtime/u16os.h"
#include "runtime/u16string.h"
#include "runtime/utfwrap.h"

namespace {

constexpr int kRecords = 297;

AD_RECORD Profile(int i) {
    AD_RECORD r;
    AdInitRec(&r);
    r.opcode = AD_PROFILE;
    const std::string name =
        "rdisp/parameter_number_" + std::to_string(i) + "_of_the_profile_of_this_instance";
    for (int u = 0; u < 100; u++)
        r.body[u] = static_cast<VUN_UTF16>(name[static_cast<size_t>(u) % name.size()]);
    return r;
}

std::vector<AD_RECORD>& Records(bool mixed) {
    static std::vector<AD_RECORD> plain, varied;
    std::vector<AD_RECORD>& v = mixed ? varied : plain;
    if (v.empty()) {
        const unsigned char kinds[] = {AD_PROFILE, AD_TIMEINFO,        AD_WPSTAT,
                                       AD_ECHO,    AD_DP_CALL_DELAYED, AD_USRLST};
        for (int i = 0; i < kRecords - 1; i++) {
            AD_RECORD r = Profile(i);
            if (mixed) r.opcode = kinds[i % 6];
            v.push_back(r);
        }
    }
    return v;
}

void WriteBlock(bool mixed, AD_BLOCK** block, int* len) {
    std::vector<AD_RECORD>& recs = Records(mixed);
    for (size_t i = 0; i < recs.size(); i++) AdWriteRec(&recs[i], i == 0 ? 1 : 2, block, len);
}

void BM_AdWriteBlock(benchmark::State& state) {
    AD_BLOCK* block = nullptr;
    int len = 0;
    for (auto _ : state) {
        WriteBlock(state.range(0) != 0, &block, &len);
        benchmark::DoNotOptimize(block);
    }
    state.SetLabel(state.range(0) ? "mixed kinds" : "profile records");
}

void BM_AnchorUcnToUtf8n(benchmark::State& state) {
    std::vector<AD_RECORD>& recs = Records(false);
    unsigned char out[100];
    for (auto _ : state) {
        for (int i = 0; i < kRecords; i++) {
            const VUN_UTF16* src = recs[static_cast<size_t>(i) % recs.size()].body;
            unsigned char* dst = out;
            UcnToUtf8n_2(&dst, out + 100, &src, src + 100);
            benchmark::DoNotOptimize(out);
        }
    }
}

void BM_AnchorIcuToUtf8(benchmark::State& state) {
    std::vector<AD_RECORD>& recs = Records(false);
    char out[400];
    for (auto _ : state) {
        for (int i = 0; i < kRecords; i++) {
            int32_t n = 0;
            UErrorCode ec = U_ZERO_ERROR;
            u_strToUTF8(out, sizeof out, &n, recs[static_cast<size_t>(i) % recs.size()].body, 100, &ec);
            benchmark::DoNotOptimize(out);
        }
    }
}

std::vector<unsigned char> SentBlock() {
    AD_BLOCK* block = nullptr;
    int len = 0;
    WriteBlock(false, &block, &len);
    const auto* p = reinterpret_cast<const unsigned char*>(block);
    return std::vector<unsigned char>(p, p + len);
}

void BM_AdReadBlock(benchmark::State& state) {
    const std::vector<unsigned char> sent = SentBlock();
    for (auto _ : state) {
        unsigned char st = 1;
        AD_RECORD* rec = nullptr;
        do {
            AdReadRec(reinterpret_cast<const AD_BLOCK*>(sent.data()), static_cast<int>(sent.size()), &st,
                      &rec);
        } while (st == 2);
        benchmark::DoNotOptimize(rec);
    }
}

void BM_AnchorUtf8nToUcn(benchmark::State& state) {
    const std::vector<unsigned char> sent = SentBlock();
    VUN_UTF16 out[100];
    for (auto _ : state) {
        for (int i = 0; i < kRecords; i++) {
            const unsigned char* src = sent.data() + 36 + 104 * i + 4;
            VUN_UTF16* dst = out;
            Utf8nToUcn_2(&dst, out + 100, &src, src + 100);
            benchmark::DoNotOptimize(out);
        }
    }
}

void BM_AdHeaderCheck(benchmark::State& state) {
    const std::vector<unsigned char> sent = SentBlock();
    for (auto _ : state) {
        unsigned char st = 1;
        AD_RECORD* rec = nullptr;
        // The first call checks the header and converts one record; the
        // conversion is the record row's cost, so this row is an upper bound.
        AdReadRec(reinterpret_cast<const AD_BLOCK*>(sent.data()), static_cast<int>(sent.size()), &st, &rec);
        benchmark::DoNotOptimize(st);
    }
}

void BM_AnchorHeaderCheck(benchmark::State& state) {
    const std::vector<unsigned char> sent = SentBlock();
    for (auto _ : state) {
        char field[12] = {};
        bool ok = std::memcmp(sent.data(), "AD-EYECATCH", 12) == 0;
        std::memcpy(field, sent.data() + 14, 11);
        ok = ok && std::strtol(field, nullptr, 10) == 104;
        std::memcpy(field, sent.data() + 25, 11);
        ok = ok && std::strtol(field, nullptr, 10) == kRecords;
        benchmark::DoNotOptimize(ok);
    }
}

BENCHMARK(BM_AdWriteBlock)->Arg(0)->Arg(1);
BENCHMARK(BM_AnchorUcnToUtf8n);
BENCHMARK(BM_AnchorIcuToUtf8);
BENCHMARK(BM_AdReadBlock);
BENCHMARK(BM_AnchorUtf8nToUcn);
BENCHMARK(BM_AdHeaderCheck);
BENCHMARK(BM_AnchorHeaderCheck);

std::u16string Padded(std::u16string s, size_t n) {
    s.resize(n, u' ');
    return s;
}

std::u16string Digits(int i) {
    const std::string d = std::to_string(i);
    return std::u16string(d.begin(), d.end());
}

// ---- admin storage (server side)

// A storage of n short texts "TEXT<i>" on the built-in handle, the executor
// registered for the storage opcode.
void FillTexts(int n) {
    AdDefOpcode(AD_RZL_STRG, AdXStrg);
    AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
    AdtlSetHdl(nullptr);
    AdtlFree();
    AdtlInit(200, n + 100, 200);
    for (int i = 0; i < n; i++) {
        AD_RECORD r;
        const std::u16string name = Padded(u"TEXT" + Digits(i), 20);
        const std::u16string value = Padded(u"value of text " + Digits(i), 40);
        AdtlStrgBldRqWriteText(r.body, name.c_str(), value.c_str());
        unsigned char reply[200];
        unsigned char more = 1;
        AdXStrg(r.body, reinterpret_cast<VUN_UTF16*>(reply), &more);
    }
}

std::vector<unsigned char> StorageBlock(const AD_RECORD& request) {
    AD_RECORD r = request;
    r.opcode = AD_RZL_STRG;
    AD_BLOCK* block = nullptr;
    int len = 0;
    AdWriteRec(&r, 1, &block, &len);
    const auto* p = reinterpret_cast<const unsigned char*>(block);
    return std::vector<unsigned char>(p, p + len);
}

void BM_AdtlReadAllWindow(benchmark::State& state) {
    FillTexts(1000);
    AD_RECORD r;
    AdInitRec(&r);
    AdtlStrgBldRqReadallText2(r.body, 0, 290);
    std::vector<unsigned char> block = StorageBlock(r);
    for (auto _ : state) {
        AD_BLOCK* reply = nullptr;
        int len = 0;
        if (AdExecBlkConvSec(reinterpret_cast<AD_BLOCK*>(block.data()), static_cast<int>(block.size()),
                             &reply, &len, 0, 1) != 0 ||
            len != 36 + 290 * 104)
            state.SkipWithError("read-all failed");
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel("290 of 1,000 short texts");
}

void BM_AnchorReadAllWindow(benchmark::State& state) {
    std::vector<std::u16string> fields;
    for (int i = 0; i < 290; i++)
        fields.push_back(Padded(u"TEXT" + Digits(i), 20) + Padded(u"value of text " + Digits(i), 40));
    std::vector<unsigned char> out(36 + 297 * 104), copy(out.size());
    for (auto _ : state) {
        for (int i = 0; i < 290; i++) {
            const VUN_UTF16* src = fields[static_cast<size_t>(i)].c_str();
            unsigned char* dst = out.data() + 36 + 104 * i;
            UcnToUtf8n_2(&dst, dst + 20, &src, src + 20);
            UcnToUtf8n_2(&dst, dst + 76, &src, src + 40);
        }
        std::memcpy(copy.data(), out.data(), 30924);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetLabel("290 x (20 + 40 units) and 30,924 bytes copied");
}

void BM_AdtlReadLast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    FillTexts(n);
    AD_RECORD r;
    AdInitRec(&r);
    AdtlStrgBldRqReadText(r.body, Padded(u"TEXT" + Digits(n - 1), 20).c_str());
    std::vector<unsigned char> block = StorageBlock(r);
    for (auto _ : state) {
        AD_BLOCK* reply = nullptr;
        int len = 0;
        if (AdExecBlkConvSec(reinterpret_cast<AD_BLOCK*>(block.data()), static_cast<int>(block.size()),
                             &reply, &len, 0, 1) != 0)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(reply);
    }
    state.SetLabel("READ_C of the last of " + std::to_string(n) + " names");
}

void BM_AnchorReadLast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::unordered_map<std::u16string, std::u16string> map;
    for (int i = 0; i < n; i++)
        map[Padded(u"TEXT" + Digits(i), 20)] = Padded(u"value of text " + Digits(i), 40);
    const std::u16string key = Padded(u"TEXT" + Digits(n - 1), 20);
    unsigned char out[104];
    for (auto _ : state) {
        const auto it = map.find(key);
        const VUN_UTF16* name = it->first.c_str();
        const VUN_UTF16* value = it->second.c_str();
        unsigned char* dst = out;
        UcnToUtf8n_2(&dst, out + 20, &name, name + 20);
        UcnToUtf8n_2(&dst, out + 96, &value, value + 40);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel("unordered_map look-up + the same conversion");
}

// A storage file of n text lines.
std::string StorageFile(int n) {
    const std::string path = "/tmp/admin_bench_storage_" + std::to_string(n) + ".txt";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "# version 1.1\n");
    for (int i = 0; i < n; i++) std::fprintf(f, "T\tTEXT%d\tvalue of text %d\n", i, i);
    std::fclose(f);
    return path;
}

void BM_AdtlDeserialize(benchmark::State& state) {
    AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
    const std::string path = StorageFile(static_cast<int>(state.range(0)));
    const std::u16string name(path.begin(), path.end());
    for (auto _ : state)
        if (AdtlDeserialize(name.c_str()) != 0) state.SkipWithError("load failed");
    state.SetLabel(std::to_string(state.range(0)) + " text lines");
}

void BM_AnchorFileTokens(benchmark::State& state) {
    const std::string path = StorageFile(static_cast<int>(state.range(0)));
    const std::u16string name(path.begin(), path.end());
    size_t tokens = 0;
    for (auto _ : state) {
        FILE* f = fopenU16(name.c_str(), u"r");
        VUN_UTF16 line[1024];
        while (fgetsU16(line, 1024, f) != nullptr) {
            VUN_UTF16* save = nullptr;
            for (VUN_UTF16* t = strtok_rU16(line, u"\t", &save); t != nullptr;
                 t = strtok_rU16(nullptr, u"\t", &save))
                tokens++;
        }
        std::fclose(f);
    }
    benchmark::DoNotOptimize(tokens);
    state.SetLabel("fgetsU16 + strtok_rU16 over the same file");
}

BENCHMARK(BM_AdtlReadAllWindow);
BENCHMARK(BM_AnchorReadAllWindow);
BENCHMARK(BM_AdtlReadLast)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_AnchorReadLast)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_AdtlDeserialize)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorFileTokens)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
