// Admin blocks beside their anchors in the same run:
//   block write   mode 1 + 296 appends of AD_PROFILE records (100 ASCII units),
//                 and a mixed-kind block, vs 297 bare UcnToUtf8n_2 field
//                 conversions and ICU's u_strToUTF8 over the same 29,700 units
//   block read    AdReadRec to state 3 over that block vs 297 bare Utf8nToUcn_2
//   header check  AdReadRec state 1 on the 297-record block vs memcmp of 12
//                 bytes and two 11-byte strtol
// Compare the times of neighbouring rows. One run on a loaded machine (load
// about 12, medians of three): write 1.9-2.2x the bare conversions and 1.2-1.7x
// ICU (aim 1.5x the bare ones, missed: the registry look-up, the per-record
// header line test and the count field cost about 40 ns a record); read 1.4-1.6x
// (aim 1.5x); header check 9-11x, but the state-1 call converts the first
// records too (the self-identification record and the one behind it).
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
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

}  // namespace
