// Threads export the tables of simple pairs and convert through the neutral
// form, unit by unit and one character at a time, with objects they keep
// while another thread invalidates the cache: the objects go stale under
// them, and every result equals the single-thread one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_export.h"
#include "codepage/conv_neutral.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Activates the object before handing it out, so callers can export or convert at once. A failed
// activation is reported with the pair's names, and the object is still returned, because
// EXPECT_EQ, unlike ASSERT_EQ, works in a function that returns a value.
duviCObj_t javaObject(const char* in, const char* out, int miss = 1) {
    duviCObj_t o = cptest::objectFor(in, out, miss);
    o.ctrlcodes = 1;
    o.ownCh = 0;
    EXPECT_EQ(duviCActivate(&o), 0) << in << "->" << out;
    return o;
}

// Appends four bytes, lowest first, whatever the value: 256 becomes 00 01 00 00. The fixed width
// keeps results with equal field sizes aligned, so a difference shows at the field that caused it.
void put(Bytes& all, int value) {
    for (int i = 0; i < 4; ++i) all.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// n counts elements, not bytes: 256 uint16_t values add 512 bytes. They go in host byte order,
// which is enough because both sides of the comparison come from the same process.
template <typename T>
void put(Bytes& all, const T* p, size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    all.insert(all.end(), b, b + n * sizeof(T));
}

using Fn = int (*)(duviCObj_t*, unsigned char**, unsigned char*, const unsigned char**, const unsigned char*);

// Records the return code, then the input bytes consumed, then the output written. A call that
// stops early is thus compared by how far it got as well as by its code.
void run(Bytes& all, Fn f, duviCObj_t* o, const Bytes& in) {
    unsigned char out[256];
    unsigned char* op = out;
    const unsigned char* ip = in.data();
    put(all, f(o, &op, out + sizeof out, &ip, in.data() + in.size()));
    put(all, static_cast<int>(ip - in.data()));
    all.insert(all.end(), out, op);
}

// A thread's objects, kept across invalidations as Java keeps its arrays.
struct Objects {
    // Each Objects activates its own seven objects when it is constructed, so no two threads share
    // one. db2uc and sjis name the same pair but stay separate: one serves the export, the other
    // the conversions.
    duviCObj_t sb2uc = javaObject("1160", "4103");
    duviCObj_t uc2sb = javaObject("4103", "1504");
    duviCObj_t uc2db = javaObject("4103", "8008");
    duviCObj_t db2uc = javaObject("8008", "4103");
    duviCObj_t sjis = javaObject("8008", "4103");
    duviCObj_t latin = javaObject("1100", "1101");
    duviCObj_t strict = javaObject("1100", "1101", 0);
};

// Every exporter and neutral function once; the results as bytes.
Bytes work(Objects& o, bool doubleByte) {
    Bytes all;
    std::vector<uint16_t> u16(65536);
    put(all, duviCGetShortCutType(&o.sb2uc));
    put(all, duviCGetSingleByte2UnicodeTab(&o.sb2uc, u16.data()));
    put(all, u16.data(), 256);
    std::vector<unsigned char> sb(65536);
    int count = 0;
    put(all, duviCGetUnicode2SingleByteTab(&o.uc2sb, sb.data(), &count));
    put(all, count);
    put(all, sb.data(), static_cast<size_t>(count));
    if (doubleByte) {
        std::vector<uint16_t> pages(1024 * 1024);
        count = 0;
        put(all, duviCGetUnicode2DoubleByteTab(&o.uc2db, u16.data(), pages.data(), &count));
        put(all, count);
        put(all, u16.data(), u16.size());
        // count is in blocks of 1024 units: 3 blocks copy 3072 units, or 6144 bytes. The buffer
        // has room for 1024 blocks.
        put(all, pages.data(), static_cast<size_t>(count) * 1024);
        std::vector<int32_t> db(65536);
        uint8_t length[256] = {};
        uint16_t value[256] = {}, broken[256] = {};
        put(all, duviCGetDoubleByte2UnicodeTab(&o.db2uc, length, value, db.data(), &count, broken));
        put(all, count);
        put(all, length, 256);
    }
    // The single byte 0x41 at offset 4 puts the pairs after it at odd offsets, so stepping blindly
    // by two would split them.
    const Bytes sjis = {0x82, 0xA0, 0x82, 0xA2, 0x41, 0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA};
    run(all, duviCConvertNeutral, &o.sjis, sjis);
    run(all, duviCConvertNeutralA, &o.sjis, sjis);
    run(all, duviCConvOneChar, &o.sjis, sjis);
    run(all, duviCConvBaseChars, &o.latin, {'a', 'b', 0xE9, 'c'});
    const Bytes latin = {'a', 'b', 0xE9, 'c', 0xFC};
    unsigned char out[16], failing[8];
    unsigned char* op = out;
    const unsigned char* ip = latin.data();
    uint32_t substitutions = 0;
    // failLen goes in as the capacity of failing and is read back below as the number of bytes to
    // record. The -1 values make a position the call leaves unset recognisable.
    int32_t failIn = -1, failOut = -1, failLen = 8;
    put(all, duviCConvertInfoSubst(&o.strict, &op, out + sizeof out, &ip, latin.data() + latin.size(),
                                   &substitutions, &failIn, &failOut, failing, &failLen));
    put(all, static_cast<int>(substitutions));
    put(all, failIn);
    put(all, failOut);
    all.insert(all.end(), failing, failing + failLen);
    all.insert(all.end(), out, op);
    return all;
}

class ExportThreads : public cptest::CacheTest {};

TEST_F(ExportThreads, ExportsAndNeutralRunsSurviveInvalidations) {
    cptest::CaptureWriters quiet;
    ASSERT_EQ(rscpi_init(-1), 0);
    Objects first;
    // Both baselines are taken before any thread starts, so no invalidation can touch them.
    // Afterwards the threads only read them.
    const Bytes expected = work(first, true), expectedSingle = work(first, false);
    ASSERT_GT(expected.size(), 2 * 65536u);

    // The invalidator goes on until the workers have made their rounds, the
    // workers until it stops (the double-byte exports, the long ones, in the
    // second round of one of them).
    constexpr int kThreads = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> invalidations{0}, rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Objects mine;
            for (int i = 0; !stop.load(); ++i, ++rounds) {
                const bool doubleByte = i == 1 && t == 0;
                const Bytes got = work(mine, doubleByte), &want = doubleByte ? expected : expectedSingle;
                if (got != want) {
                    // The four-iterator form also copes with results of different lengths; the
                    // side that ends first prints -1 instead of a byte.
                    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
                    ADD_FAILURE() << "thread " << t << " round " << i << ": differs at byte "
                                  << (at.first - got.begin()) << " of " << want.size() << ": "
                                  << (at.first != got.end() ? int{*at.first} : -1) << " not "
                                  << (at.second != want.end() ? int{*at.second} : -1) << "; "
                                  << cptest::narrow(cptest::lastError().text);
                }
            }
        });
    std::thread invalidator([&] {
        // One invalidation for each round a worker finishes: faster than the
        // re-activations, it would keep every object stale.
        for (int seen = 0; invalidations.load() < 6 || rounds.load() < 2 * kThreads;) {
            while (rounds.load() <= seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Taking the current total lets one invalidation cover several rounds: if rounds goes
            // from 0 to 3 between two looks, the next invalidation waits for a fourth. Six
            // invalidations therefore imply at least six rounds.
            seen = rounds.load();
            rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1);
            ++invalidations;
        }
        // Set only after the loop, since the wait above needs workers that still finish rounds. A
        // worker tests it between rounds, so a round already begun is still completed and
        // compared.
        stop = true;
    });
    invalidator.join();
    for (std::thread& t : threads) t.join();
    EXPECT_GE(invalidations.load(), 6);
    EXPECT_GE(rounds.load(), 2 * kThreads);
}

}  // namespace
