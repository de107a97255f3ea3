// Conversions through the neutral big-endian form, unit by unit, of one
// character, and the search for the first failing character, on real pages
// of the started cache; ICU decodes the double-byte input and encodes the
// expected output independently.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_neutral.h"
#include "codepage/cp_error.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_conv.h"
#include "codepage/cptest_icu.h"

namespace {

using cptest::lastError;
using Bytes = std::vector<unsigned char>;

class Neutral : public cptest::CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
    static duviCObj_t java(const char* in, const char* out, int miss = 1) {
        duviCObj_t o = cptest::objectFor(in, out, miss);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        EXPECT_EQ(duviCActivate(&o), 0) << in << "->" << out;
        return o;
    }
    // Runs f on input placed at an odd or even address into output likewise
    // placed; the bytes written, the cursors' moves and the code.
    struct Result {
        int rc;
        Bytes out;
        ptrdiff_t consumed, written;
    };
    using Fn = int (*)(duviCObj_t*, unsigned char**, unsigned char*, const unsigned char**,
                       const unsigned char*);
    static Result run(Fn f, duviCObj_t* o, const Bytes& in, size_t room, bool oddIn, bool oddOut) {
        std::vector<unsigned char> inBuf(in.size() + 2), outBuf(room + 2, 0xEE);
        unsigned char* inAt = inBuf.data() + (oddIn ? 1 : 0);
        if (!in.empty()) memcpy(inAt, in.data(), in.size());
        unsigned char* outAt = outBuf.data() + (oddOut ? 1 : 0);
        unsigned char* out = outAt;
        const unsigned char* cur = inAt;
        Result r;
        r.rc = f(o, &out, outAt + room, &cur, inAt + in.size());
        r.consumed = cur - inAt;
        r.written = out - outAt;
        r.out.assign(outAt, outAt + room);
        EXPECT_EQ(outBuf[oddOut ? 0 : room], 0xEE) << "written outside the output";
        return r;
    }
    static Bytes utf16be(const std::u16string& s) {
        Bytes b;
        for (char16_t c : s)
            b.push_back(static_cast<unsigned char>(c >> 8)), b.push_back(static_cast<unsigned char>(c));
        return b;
    }
};

TEST_F(Neutral, LatinToBigEndianAtOddAddresses) {
    for (size_t n : {1000u, 3000u}) {
        Bytes in(n);
        std::u16string text;
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(0x20 + i % 0xE0), text += in[i];
        duviCObj_t o = java("1100", "4103");
        Result r = run(duviCConvertNeutral, &o, in, 2 * n, true, true);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(n));
        EXPECT_EQ(r.written, static_cast<ptrdiff_t>(2 * n));
        EXPECT_EQ(r.out, utf16be(text)) << n;
        // And back: big-endian input at an odd address.
        duviCObj_t back = java("4103", "1100");
        r = run(duviCConvertNeutral, &back, utf16be(text), n, true, false);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(2 * n));
        EXPECT_EQ(r.out, in) << n;
    }
}

TEST_F(Neutral, ShiftJisToBigEndianAsIcuDecodes) {
    cptest::Icu icu("windows-31j");
    ASSERT_NE(icu.cnv, nullptr);
    std::u16string text;
    for (char16_t c = 0x3041; c <= 0x3093; ++c) text += c;  // hiragana
    for (char16_t c = 0x41; c <= 0x5A; ++c) text += c;
    Bytes in;
    for (char16_t c : text) {
        std::vector<uint8_t> b;
        ASSERT_TRUE(icu.encode(c, b));
        in.insert(in.end(), b.begin(), b.end());
    }
    for (size_t copies : {3u, 20u}) {  // within and beyond the local buffer
        Bytes many;
        std::u16string all;
        for (size_t i = 0; i < copies; ++i) many.insert(many.end(), in.begin(), in.end()), all += text;
        duviCObj_t o = java("8000", "4103");
        Result r = run(duviCConvertNeutral, &o, many, 2 * all.size(), false, true);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, utf16be(all));
    }
}

TEST_F(Neutral, RefusedCalls) {
    duviCObj_t o = java("4103", "1100");
    const int32_t spaceBefore = o.in_space_len;
    // Equal cursors: overlapping, even for empty input; the parameter names
    // the function and both cursors.
    unsigned char buf[8] = {};
    unsigned char* out = buf;
    const unsigned char* in = buf;
    char at[32];
    snprintf(at, sizeof at, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buf)));
    const std::u16string p(at, at + strlen(at));
    const std::u16string cursors = u"&" + p + u"&==&" + p + u"&";
    struct Overlap {
        Fn f;
        const char16_t* name;
        int location;
        const unsigned char* inEnd;
    };
    for (const Overlap& c : {Overlap{duviCConvertNeutral, u"duviCConvertNeutral", 164, buf},
                             Overlap{duviCConvertNeutralA, u"duviCConvertNeutralA", 167, buf + 2},
                             Overlap{duviCConvertInNeutral, u"duviCConvertInNeutral", 164, buf + 2}}) {
        EXPECT_EQ(c.f(&o, &out, buf + 8, &in, c.inEnd), 16);
        EXPECT_EQ(lastError().location, c.location);
        EXPECT_EQ(lastError().text, u"overlapping buffers");
        EXPECT_EQ(lastError().par1, c.name + cursors);
    }
    // Empty input: nothing moves, nothing is filled.
    o.in_space_len = 0;
    Result r = run(duviCConvertNeutral, &o, {}, 4, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(o.in_space_len, 0);
    o.in_space_len = spaceBefore;
    // Two-byte input of odd length.
    r = run(duviCConvertNeutral, &o, Bytes(5, 0x41), 8, false, false);
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(lastError().text, u"Unicode and odd bytes");
    EXPECT_EQ(lastError().location, 166);
    EXPECT_EQ(lastError().par1, u"5&");
    // Four-byte Unicode on either side.
    duviCObj_t u4 = java("1100", "4105");
    r = run(duviCConvertNeutral, &u4, Bytes(4, 0x41), 16, false, false);
    EXPECT_EQ(r.rc, 2048);
    EXPECT_EQ(lastError().id, u"F2K");
    EXPECT_EQ(lastError().location, 165);
    EXPECT_EQ(lastError().text, u"duviCConvertNeutral with UCS4 (not impl)");
    EXPECT_EQ(lastError().par1, u"UCS4");
    EXPECT_EQ(lastError().par2, u"... ");
    r = run(duviCConvertNeutralA, &u4, Bytes(4, 0x41), 16, false, false);
    EXPECT_EQ(r.rc, 2048);
    EXPECT_EQ(lastError().location, 168);
    EXPECT_EQ(lastError().text, u"duviCConvertNeutralA with UCS4 (not impl)");
}

TEST_F(Neutral, ProportionalOutputFillsWithSpaces) {
    duviCObj_t o = java("8000", "4103");
    // A double-byte character and a one-byte one: 3 input bytes stand for 6
    // output bytes; the double-byte character gives only 2, so one space follows.
    const Bytes in = {0x82, 0xA0, 0x41};
    Result r = run(duviCConvertNeutralA, &o, in, 8, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.written, 6);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 6), (Bytes{0x30, 0x42, 0x00, 0x41, 0x00, 0x20}));
    // The output end caps the filling; a space that does not fit whole is not begun.
    r = run(duviCConvertNeutralA, &o, in, 5, false, false);
    EXPECT_EQ(r.written, 4);
    EXPECT_EQ(r.out[4], 0xEE);
    // An odd output address skips one byte.
    r = run(duviCConvertNeutralA, &o, {0x41}, 4, false, true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.written, 3);
    EXPECT_EQ(r.out[0], 0xEE);
    EXPECT_EQ(r.out[1], 0x00);
    EXPECT_EQ(r.out[2], 0x41);
    r = run(duviCConvertNeutralA, &o, {0x41}, 0, false, true);
    EXPECT_EQ(r.rc, 32);
    // A space the object already knows is the one filled in.
    duviCObj_t latin = java("8000", "1100");
    latin.out_space[0] = '_';
    latin.out_space_len = 1;
    r = run(duviCConvertNeutralA, &latin, {0x82, 0xA0}, 4, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{'#', '_'}));
    // An input page whose space length stays unknown counts a byte a unit.
    const VUN_UTF16 sjis[4] = {u'8', u'0', u'0', u'0'};
    auto* row = const_cast<duvi_cp_row*>(duvi_find_row(rscpmpGet(), sjis));
    ASSERT_NE(row, nullptr);
    const int32_t saved = row->space_len;
    row->space_len = 0;
    latin.in_space_len = 0;
    r = run(duviCConvertNeutralA, &latin, {0x82, 0xA0}, 4, false, false);
    row->space_len = saved;
    EXPECT_EQ(latin.in_space_len, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{'#', '_'}));
}

TEST_F(Neutral, BaseCharsAndOneChar) {
    duviCObj_t o = java("1100", "1101", 0);
    Result r = run(duviCConvBaseChars, &o, {'a', 'b', 0xE9, 'c'}, 8, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{'a', 'b', '#', 'c'}));
    r = run(duviCConvBaseChars, &o, {}, 8, false, false);
    EXPECT_EQ(r.rc, 512);
    EXPECT_EQ(lastError().text, u"less than one char");
    EXPECT_EQ(lastError().id, u"CPW");
    EXPECT_EQ(lastError().location, 174);
    // Two-byte units: the byte after the last whole unit is half of one.
    duviCObj_t u2 = java("4103", "1100");
    r = run(duviCConvBaseChars, &u2, {'a', 0, 'b'}, 8, false, false);
    EXPECT_EQ(r.rc, 512);
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{'a'}));
    EXPECT_EQ(lastError().text, u"half of base character unit?");
    EXPECT_EQ(lastError().location, 170);

    duviCObj_t sj = java("8000", "4103");
    sj.broken = 1;
    r = run(duviCConvOneChar, &sj, {0x82, 0xA0, 0x41}, 8, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(r.written, 2);
    EXPECT_EQ(sj.broken, 1);
    r = run(duviCConvOneChar, &sj, {0x82}, 8, false, false);
    EXPECT_EQ(r.rc, 512);
    EXPECT_EQ(lastError().text, u"Not enough bytes for a single char");
    EXPECT_EQ(lastError().location, 171);
    EXPECT_EQ(sj.broken, 1);
    sj.fill_rest = 3;
    EXPECT_EQ(run(duviCConvOneChar, &sj, {0x41}, 8, false, false).rc, 64);
    EXPECT_EQ(lastError().text, u"cannot count characters in trunc mode");
    EXPECT_EQ(lastError().id, u"CQS");
    EXPECT_EQ(lastError().location, 308);
    sj.fill_rest = 4;
    EXPECT_EQ(run(duviCConvOneChar, &sj, {0x41}, 8, false, false).rc, 64);
    sj.fill_rest = 0;
    // A character wider than the output's space length: the window widens
    // while the output has room (a kanji is three bytes of UTF-8).
    duviCObj_t u8 = java("8000", "4110");
    r = run(duviCConvOneChar, &u8, {0x88, 0x9F, 0x41}, 8, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.consumed, 2);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{0xE4, 0xBA, 0x9C}));
    r = run(duviCConvOneChar, &u8, {0x88, 0x9F}, 3, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.written, 3);
    r = run(duviCConvOneChar, &u8, {0x88, 0x9F}, 2, false, false);
    EXPECT_EQ(r.rc, 32);
    EXPECT_EQ(r.consumed, 0);
    // A lead whose next byte completes no pair is a character alone (its
    // trail entry has length 1); the byte after it, cut by the window, is the
    // next character's: one went through.
    duviCObj_t big5 = java("8300", "4103");
    r = run(duviCConvOneChar, &big5, {0x81, 0x81}, 8, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.consumed, 1);
    // Less room than one output space: the window stays inside the output.
    duviCObj_t u16 = java("1100", "4103");
    r = run(duviCConvOneChar, &u16, {'a'}, 1, false, false);
    EXPECT_EQ(r.rc, 32);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(r.written, 0);
}

// The widened output window ends the call as soon as a character went
// through, whatever the rest of the input window does. An icon intro in
// UTF-8 whose two letters name no icon is one broken character of three
// bytes inside a window of five: its three substitutes need a wider window,
// and what follows them either finds no room or is cut by the window.
TEST_F(Neutral, OneCharacterStopsAfterTheWidenedCharacter) {
    const Bytes intro = {0xEF, 0xA3, 0xBD};  // U+F8FD
    for (const Bytes& letters : {Bytes{'!', 'B'}, Bytes{0xE4, 0xB8}}) {
        duviCObj_t o = cptest::objectFor("4110", "1100", 1);
        o.ctrlcodes = 1;
        o.ownCh = 1;  // icon rules in the tables
        ASSERT_EQ(duviCActivate(&o), 0);
        Bytes in = intro;
        in.insert(in.end(), letters.begin(), letters.end());
        const Result r = run(duviCConvOneChar, &o, in, 8, false, false);
        EXPECT_EQ(r.rc, 0) << letters[0];
        EXPECT_EQ(r.consumed, 3) << letters[0];
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{'#', '#', '#'})) << letters[0];
        EXPECT_EQ(o.noof_subst, 1u) << letters[0];
    }
}

// A space length not yet known is taken from the code page's row under the
// cache mutex; a row that does not know it either is refused.
TEST_F(Neutral, UnitAndCharacterLookUpUnknownSpaceLengths) {
    struct Case {
        const char* what;
        Fn f;
        const char* in;
        const char* out;
        const char* unknownRow;  // a row whose space length is cleared, or null
        int rc, location;
        Bytes input, output;
    };
    const Case cases[] = {
        {"units", duviCConvBaseChars, "1100", "4103", nullptr, 0, 0, {'a', 0xE9}, {'a', 0, 0xE9, 0}},
        {"one character", duviCConvOneChar, "8000", "4103", nullptr, 0, 0, {0x82, 0xA0, 'a'}, {0x42, 0x30}},
        {"units, row unknown", duviCConvBaseChars, "1100", "4103", "1100", 512, 173, {'a'}, {}},
        {"one character, input row unknown", duviCConvOneChar, "1100", "4103", "1100", 512, 175, {'a'}, {}},
        {"one character, output row unknown", duviCConvOneChar, "1100", "4103", "4103", 512, 307, {'a'}, {}},
    };
    for (const Case& c : cases) {
        duviCObj_t o = java(c.in, c.out);
        const int32_t inLen = o.in_space_len, outLen = o.out_space_len;
        o.in_space_len = o.out_space_len = 0;
        duvi_cp_row* row = nullptr;
        int32_t saved = 0;
        if (c.unknownRow) {
            VUN_UTF16 cp[4];
            for (int i = 0; i < 4; ++i) cp[i] = static_cast<VUN_UTF16>(c.unknownRow[i]);
            row = const_cast<duvi_cp_row*>(duvi_find_row(rscpmpGet(), cp));
            ASSERT_NE(row, nullptr);
            saved = row->space_len;
            row->space_len = 0;
        }
        const int method = o.method;
        const Result r = run(c.f, &o, c.input, 8, false, false);
        if (row) row->space_len = saved;
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), c.output) << c.what;
        EXPECT_EQ(o.method, method) << c.what;
        if (c.rc) {
            EXPECT_EQ(r.consumed, 0) << c.what;
            const auto e = lastError();
            EXPECT_EQ(e.location, c.location) << c.what;
            EXPECT_EQ(e.id, u"CPX") << c.what;
            EXPECT_EQ(e.text, c.location == 307 ? u"self->ccci_out_space.balg no set"
                                                : u"self->ccci_in_space.balg no set")
                << c.what;
            continue;
        }
        EXPECT_EQ(o.in_space_len, inLen) << c.what;
        if (c.f == duviCConvOneChar) {
            EXPECT_EQ(o.out_space_len, outLen) << c.what;
        }
    }
}

// The cache mutex of the look-ups, as its hooks see it: the units take and
// give it back under their own ids, the one-character conversion under
// others, and a release after tables were loaded goes through the write
// permission's id; a mutex the hook refuses ends the call with its code.
std::vector<int> g_mutexTaken, g_mutexGivenBack;
int g_mutexRefusal = 0;
int recordingGet(int location, unsigned char flag) {
    g_mutexTaken.push_back(location);
    return g_mutexRefusal ? g_mutexRefusal : rscph_GetSemaphore(location, flag);
}
int recordingRelease(int location, unsigned char flag) {
    g_mutexGivenBack.push_back(location);
    return rscph_RelSemaphore(location, flag);
}

TEST_F(Neutral, LookUpsTakeTheMutexUnderTheirIds) {
    enum Spaces { kUnknown, kKnown, kLoad };  // kLoad: unknown, and tables for these settings not loaded
    struct Case {
        const char* what;
        Fn f;
        const char* in;
        const char* out;
        Spaces spaces;
        int refusal;
        std::vector<int> taken, givenBack;
        int rc = 0;
    } cases[] = {
        {"units", duviCConvBaseChars, "1100", "4103", kUnknown, 0, {256}, {257}},
        {"units, tables loaded", duviCConvBaseChars, "1100", "4103", kLoad, 0, {256}, {278}},
        {"units, space known", duviCConvBaseChars, "1100", "4103", kKnown, 0, {}, {}},
        {"one character", duviCConvOneChar, "1100", "4103", kUnknown, 0, {254, 254}, {255, 255}},
        {"one character, tables loaded", duviCConvOneChar, "1401", "4102", kLoad, 0, {254, 254}, {279, 279}},
        {"one character, spaces known", duviCConvOneChar, "1100", "4103", kKnown, 0, {}, {}},
        {"one character, one-byte output known", duviCConvOneChar, "4103", "1100", kKnown, 0, {}, {}},
        {"units, mutex refused", duviCConvBaseChars, "1100", "4103", kUnknown, 4, {256}, {}, 4},
        {"one character, mutex refused", duviCConvOneChar, "1100", "4103", kUnknown, 4, {254}, {}, 4},
    };
    for (const Case& c : cases) {
        duviCObj_t o = java(c.in, c.out);
        if (c.spaces != kKnown) o.in_space_len = o.out_space_len = 0;
        if (c.spaces == kLoad) o.ownCh = 1;
        g_mutexTaken.clear();
        g_mutexGivenBack.clear();
        g_mutexRefusal = c.refusal;
        duviSetHook_GetSemaphore(&recordingGet);
        duviSetHook_RelSemaphore(&recordingRelease);
        const Result r = run(c.f, &o, {'a', 0}, 8, false, false);
        duviSetHook_GetSemaphore(nullptr);
        duviSetHook_RelSemaphore(nullptr);
        g_mutexRefusal = 0;
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(g_mutexTaken, c.taken) << c.what;
        EXPECT_EQ(g_mutexGivenBack, c.givenBack) << c.what;
    }
}

// A look-up that finds the cache full invalidates the tables once and
// starts the call again, which re-activates the object in the new block.
TEST_F(Neutral, LookUpThatFindsTheCacheFullStartsAgain) {
    struct Case {
        const char* what;
        Fn f;
        bool input;
        const char16_t* reason;  // as the reorganisation's trace shows it, cut at 36
        Bytes out;
    } cases[] = {
        {"units", duviCConvBaseChars, true, u"Overflow. Loading 1100(1100) for in", {'a', 0}},
        {"one character, input", duviCConvOneChar, true, u"Overflow. Loading 1100(1100) for in", {'a', 0}},
        {"one character, output", duviCConvOneChar, false, u"Overflow. Loading 1160(1160) for ou", {'a'}},
    };
    for (const Case& c : cases) {
        rscpf_finish(-1);  // a fresh cache for each case
        ASSERT_EQ(rscpi_init(-1), 0);
        duviCObj_t o = java("1100", "4103");
        // Settings whose tables are not loaded yet, and a space length not known.
        if (c.input) {
            o.ownCh = 1;
            o.in_space_len = 0;
        } else {
            memcpy(o.outcode, u"1160", 8);
            o.out_space_len = 0;
        }
        CCCC* b = rscpmpGet();
        b->first_t2 = b->end_t1;  // no room for one more table
        const int reorgs = b->noof_reorgs;
        cptest::CaptureWriters capture;
        const Result r = run(c.f, &o, {'a'}, 8, false, false);
        EXPECT_EQ(r.rc, 0) << c.what << " " << cptest::narrow(lastError().text);
        EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), c.out) << c.what;
        EXPECT_EQ(rscpmpGet()->noof_reorgs, reorgs + 1) << c.what;
        EXPECT_EQ(o.timestamp, duvi_current_generation()) << c.what;
        bool reported = false;
        for (const auto& l : cptest::CaptureWriters::lines(2))
            reported = reported || l.find(std::u16string(u"because of ") + c.reason) != std::u16string::npos;
        EXPECT_TRUE(reported) << c.what;
    }
}

// The cache stopped by another thread between the look-up that found it
// full and the invalidation: the invalidation's refusal is an ordinary
// error, and the call ends on the second look-up's overflow.
int g_stopAtInvalidation = 0;
int stoppingGet(int location, unsigned char flag) {
    if (location == g_stopAtInvalidation) rscpss__set_h_ccc_state(kCccDamaged);
    return rscph_GetSemaphore(location, flag);
}

TEST_F(Neutral, InvalidationOfAStoppedCacheIsNotFatal) {
    for (Fn f : {Fn(duviCConvBaseChars), Fn(duviCConvOneChar)}) {
        rscpf_finish(-1);
        ASSERT_EQ(rscpi_init(-1), 0);
        duviCObj_t o = java("1100", "4103");
        o.ownCh = 1;  // tables not loaded yet
        o.in_space_len = 0;
        rscpmpGet()->first_t2 = rscpmpGet()->end_t1;  // and no room for them
        const int64_t aborts = rscpe_abortcnt.load();
        cptest::CaptureSyslog syslog;
        g_stopAtInvalidation = 95;  // the invalidation's own mutex
        duviSetHook_GetSemaphore(&stoppingGet);
        const Result r = run(f, &o, {'a', 0}, 8, false, false);
        duviSetHook_GetSemaphore(nullptr);
        EXPECT_EQ(r.rc, RSCPETOOLONG);
        EXPECT_EQ(r.consumed, 0);
        int refusals = 0;
        for (const auto& e : cptest::CaptureSyslog::entries())
            refusals += e.id == u"F44" && e.text.rfind(u"3&", 0) == 0;
        EXPECT_EQ(refusals, 1);
        EXPECT_EQ(rscpe_abortcnt.load(), aborts);
    }
}

// A code page the cache does not know is an ordinary error of the call: it
// is written to the error stack, never taken as fatal.
TEST_F(Neutral, LookUpOfAnUnknownCodePageIsNotFatal) {
    struct Case {
        const char* what;
        Fn f;
        bool input;
        int location;
    } cases[] = {
        {"units", duviCConvBaseChars, true, 22},
        {"one character, input", duviCConvOneChar, true, 22},
        {"one character, output", duviCConvOneChar, false, 37},
    };
    for (const Case& c : cases) {
        duviCObj_t o = java("1100", "4103");
        memcpy(c.input ? o.incode : o.outcode, u"9997", 8);
        o.in_space_len = o.out_space_len = 0;
        const int64_t aborts = rscpe_abortcnt.load();
        const Result r = run(c.f, &o, {'a', 0}, 8, false, false);
        EXPECT_EQ(r.rc, RSCPENOCONV) << c.what;
        EXPECT_EQ(r.consumed, 0) << c.what;
        EXPECT_EQ(lastError().location, c.location) << c.what;
        EXPECT_EQ(rscpe_abortcnt.load(), aborts) << c.what;
    }
}

// One character is converted as restartable whatever broken the object has,
// so it goes on in the ISO-2022 set a former run left in force; the object's
// own broken comes back afterwards.
TEST_F(Neutral, OneCharacterGoesOnInTheSetInForce) {
    struct Case {
        int broken;
        Bytes out;
        ptrdiff_t consumed;
    } cases[] = {
        {0, {'0', 0}, 1},
        {1, {0x9C, 0x4E}, 2},
        {2, {0x9C, 0x4E}, 2},
        {3, {0x9C, 0x4E}, 2},
    };
    // A stale object is re-activated as a run's preamble does it, in the set
    // in force, not refused for being shifted.
    for (bool stale : {false, true})
        for (const Case& c : cases) {
            duviCObj_t o = java("8200", "4103");
            o.broken = c.broken;
            set_in_last_2022_used(&o, 1);  // after ESC $ B
            if (stale) o.timestamp = 0;
            const Result r = run(duviCConvOneChar, &o, {0x30, 0x21}, 8, false, false);
            EXPECT_EQ(r.rc, 0) << "broken " << c.broken << " stale " << stale;
            EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), c.out) << "broken " << c.broken;
            EXPECT_EQ(r.consumed, c.consumed) << "broken " << c.broken;
            EXPECT_EQ(o.broken, c.broken);
        }
    // Unit by unit, each byte of the pair alone is cut: two '#'.
    duviCObj_t o = java("8200", "4103");
    o.broken = 2;
    set_in_last_2022_used(&o, 1);
    o.timestamp = 0;
    const Result r = run(duviCConvBaseChars, &o, {0x30, 0x21}, 8, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), (Bytes{'#', 0, '#', 0}));
    EXPECT_EQ(in_last_2022_used(&o), 1u);
}

TEST_F(Neutral, InfoSubstFindsTheFirstFailure) {
    duviCObj_t o = java("1100", "1101");
    const Bytes in = {'a', 'b', 0xE9, 'c', 0xFC};
    unsigned char out[8], failing[16];
    unsigned char* op = out;
    const unsigned char* ip = in.data();
    uint32_t substitutions = 10;
    int32_t failIn = -1, failOut = -1, failLen = 16;
    EXPECT_EQ(duviCConvertInfoSubst(&o, &op, out + 8, &ip, in.data() + in.size(), &substitutions, &failIn,
                                    &failOut, failing, &failLen),
              0);
    EXPECT_EQ(failIn, 2);
    EXPECT_EQ(failOut, 2);
    // The failing bytes stop at the end of the input, whatever the buffer holds.
    EXPECT_EQ(failLen, 3);
    EXPECT_EQ(Bytes(failing, failing + 3), (Bytes{0xE9, 'c', 0xFC}));
    EXPECT_EQ(substitutions, 12u);
    EXPECT_EQ(op - out, 5);
    EXPECT_EQ(ip, in.data() + in.size());
    // Nothing failing: length 0.
    failLen = 16;
    op = out;
    ip = in.data();
    EXPECT_EQ(duviCConvertInfoSubst(&o, &op, out + 8, &ip, in.data() + 2, nullptr, nullptr, nullptr, failing,
                                    &failLen),
              0);
    EXPECT_EQ(failLen, 0);
}

// The search and the substitution both run restartable, on the ISO-2022 set
// in force: a character cut at the end is no failure, the set the object
// carries is kept for the next call, and the substitution reads the input
// again from the set the search started in. The object is left stopping or
// substituting as the outcome says.
TEST_F(Neutral, InfoSubstRunsRestartable) {
    const unsigned char esc = 0x1B;
    struct Outcome {
        int rc;
        Bytes written;
        ptrdiff_t consumed;
        uint32_t substitutions;
    };
    struct Failure {
        int32_t in, out;
        Bytes bytes;
    };
    struct Case {
        const char* what;
        const char* in;
        const char* out;
        uint32_t setBefore;  // 1: after ESC $ B
        Bytes input;
        Outcome outcome;
        Failure failure;
        uint32_t setAfter;
        bool substituting;
    } cases[] = {
        {"nothing fails, the set kept",
         "8200",
         "4103",
         0,
         {esc, '$', 'B', 0x30, 0x21},
         {0, {0x9C, 0x4E}, 5, 0},
         {-1, -1, {}},
         1,
         false},
        {"cut at the end",
         "8000",
         "4103",
         0,
         {'A', 0x82},
         {RSCPEUNIQ, {'A', 0}, 1, 0},
         {-1, -1, {}},
         0,
         false},
        {"fails in the set in force",
         "8200",
         "8300",
         1,
         {0x30, 0x21},
         {0, {'#'}, 2, 1},
         {0, 0, {0x30, 0x21}},
         1,
         true},
        {"fails after a switch",
         "8200",
         "8300",
         0,
         {'a', esc, '$', 'B', 0x30, 0x21, esc, '(', 'B', 'b'},
         {0, {'a', '#', 'b'}, 10, 1},
         {4, 1, {0x30, 0x21, esc, '(', 'B', 'b'}},
         2,
         true},
        {"fails, then cut at the end",
         "8000",
         "1101",
         0,
         {0x88, 0x9F, 'A', 0x82},
         {RSCPEUNIQ, {'#', 'A'}, 3, 1},
         {0, 0, {0x88, 0x9F, 'A', 0x82}},
         0,
         true},
    };
    for (const Case& c : cases) {
        duviCObj_t o = java(c.in, c.out, 0);
        set_in_last_2022_used(&o, c.setBefore);
        unsigned char out[16], failing[16];
        unsigned char* op = out;
        const unsigned char* ip = c.input.data();
        uint32_t substitutions = 0;
        int32_t failIn = -1, failOut = -1, failLen = 16;
        EXPECT_EQ(duviCConvertInfoSubst(&o, &op, out + 16, &ip, c.input.data() + c.input.size(),
                                        &substitutions, &failIn, &failOut, failing, &failLen),
                  c.outcome.rc)
            << c.what;
        EXPECT_EQ(Bytes(out, op), c.outcome.written) << c.what;
        EXPECT_EQ(ip - c.input.data(), c.outcome.consumed) << c.what;
        EXPECT_EQ(substitutions, c.outcome.substitutions) << c.what;
        EXPECT_EQ(failIn, c.failure.in) << c.what;
        EXPECT_EQ(failOut, c.failure.out) << c.what;
        EXPECT_EQ(Bytes(failing, failing + failLen), c.failure.bytes) << c.what;
        EXPECT_EQ(in_last_2022_used(&o), c.setAfter) << c.what;
        EXPECT_EQ(o.broken, 2) << c.what;
        EXPECT_EQ(o.use_c_subst != 0, c.substituting) << c.what;
    }
}

// A search that fails before any character, here on a re-activation whose
// cache mutex is refused once, reports the input's start as the failure;
// the substituting run then re-activates the object with substitutes and
// no copying.
int g_refuseReactivation = 0;
int refusingReactivation(int location, unsigned char flag) {
    if (location == 130 && g_refuseReactivation > 0) return g_refuseReactivation--, 4;
    return rscph_GetSemaphore(location, flag);
}

TEST_F(Neutral, InfoSubstAfterARefusedReactivation) {
    duviCObj_t o = java("8000", "1101", 0);
    o.timestamp = 0;  // stale
    const Bytes in = {'A', 0x88, 0x9F};
    unsigned char out[8], failing[8];
    unsigned char* op = out;
    const unsigned char* ip = in.data();
    uint32_t substitutions = 0;
    int32_t failIn = -1, failOut = -1, failLen = 8;
    g_refuseReactivation = 1;
    duviSetHook_GetSemaphore(&refusingReactivation);
    const int rc = duviCConvertInfoSubst(&o, &op, out + 8, &ip, in.data() + in.size(), &substitutions,
                                         &failIn, &failOut, failing, &failLen);
    duviSetHook_GetSemaphore(nullptr);
    EXPECT_EQ(g_refuseReactivation, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(failIn, 0);
    EXPECT_EQ(failOut, 0);
    EXPECT_EQ(Bytes(failing, failing + failLen), in);
    EXPECT_EQ(Bytes(out, op), (Bytes{'A', '#'}));
    EXPECT_EQ(ip, in.data() + in.size());
    EXPECT_EQ(substitutions, 1u);
    EXPECT_EQ(o.timestamp, duvi_current_generation());
}

// Storage the neutral functions take and give back, counted; the flags and
// last argument of the last take.
std::atomic<int> g_neutralTaken{0}, g_neutralGivenBack{0};
int g_takenFlags = 0, g_takenLast = 0;
void* neutralCountingGet(int area, int flags, const VUN_UTF16* tag, size_t size, int fill, int x) {
    ++g_neutralTaken;
    g_takenFlags = flags;
    g_takenLast = x;
    return rscph_rstg_get(area, flags, tag, size, fill, x);
}
// The class, location and last argument of the last storage given back.
int g_givenBackArea = 0, g_givenBackLocation = 0, g_givenBackLast = 0;
int neutralCountingFree(int area, void* p, int kind, int x) {
    ++g_neutralGivenBack;
    g_givenBackArea = area;
    g_givenBackLocation = kind;
    g_givenBackLast = x;
    return rscph_rstg_free(area, p, kind, x);
}
struct CountNeutralStorage {
    CountNeutralStorage() {
        duviSetHook_rstg_get(&neutralCountingGet);
        duviSetHook_rstg_free(&neutralCountingFree);
    }
    ~CountNeutralStorage() {
        duviSetHook_rstg_get(nullptr);
        duviSetHook_rstg_free(nullptr);
    }
};

// Output at an odd address is converted in the local buffer up to 2,048
// bytes and in storage beyond, even when its last byte stays unwritten;
// little-endian output is swapped into the neutral order in place, the bytes
// after the written ones left as they were.
TEST_F(Neutral, SeparateOutputAndItsSwap) {
    for (size_t room : {size_t{2048}, size_t{2049}, size_t{2050}}) {
        duviCObj_t o = java("1100", "4102");
        CountNeutralStorage counting;
        g_neutralTaken = g_neutralGivenBack = 0;
        const Result r = run(duviCConvertNeutral, &o, Bytes(room / 2, 'a'), room, false, true);
        EXPECT_EQ(r.rc, 0) << room;
        EXPECT_EQ(r.written, static_cast<ptrdiff_t>(room / 2 * 2)) << room;
        EXPECT_EQ(g_neutralTaken.load(), room > 2048 ? 1 : 0) << room;
        EXPECT_EQ(g_neutralGivenBack.load(), g_neutralTaken.load()) << room;
    }
    duviCObj_t le = java("1100", "4103");
    unsigned char buf[8] = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    const unsigned char text[2] = {'a', 'b'};
    unsigned char* op = buf;
    const unsigned char* ip = text;
    EXPECT_EQ(duviCConvertNeutral(&le, &op, buf + 8, &ip, text + 2), 0);
    EXPECT_EQ(op - buf, 4);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0, 'a', 0, 'b', 0x11, 0x22, 0x33, 0x44}));
}

struct InNeutralCase {
    const char* name;
    const char* in;   // a 2-byte Unicode page; the caller's units are big-endian whatever it names
    const char* out;  // written in its own byte order
    const char* icu;  // the output page for ICU
    bool copied;      // the input is swapped into a copy
};

// The neutral form on the input side only: ICU encodes the expected output,
// which keeps the output page's own byte order and may be four-byte Unicode.
// Inputs of 2,048 bytes are copied into the local buffer, one unit more into
// storage, which is given back.
TEST_F(Neutral, InputSideOnlyAsIcuEncodes) {
    std::u16string base = u"Vun 2024 ";
    for (char16_t c = 0x391; c <= 0x3A9; ++c) base += c == 0x3A2 ? u' ' : c;  // Greek capitals
    for (char16_t c = 0x410; c <= 0x42F; ++c) base += c;                      // Cyrillic capitals
    for (char16_t c = 0x3041; c <= 0x3093; ++c) base += c;                    // hiragana
    for (char16_t c = 0x30A1; c <= 0x30F3; ++c) base += c;                    // katakana
    base += u"\u65E5\u672C\u8A9E\u6F22\u5B57";
    for (const InNeutralCase& c :
         {InNeutralCase{"little-endian to itself", "4103", "4103", "UTF-16LE", true},
          InNeutralCase{"little-endian to Shift-JIS", "4103", "8000", "windows-31j", true},
          InNeutralCase{"big-endian to little-endian", "4102", "4103", "UTF-16LE", false},
          InNeutralCase{"little-endian to four bytes", "4103", "4104", "UTF-32BE", true}}) {
        cptest::Icu icu(c.icu);
        ASSERT_NE(icu.cnv, nullptr) << c.icu;
        for (size_t units : {size_t{1024}, size_t{1025}}) {
            std::u16string text;
            while (text.size() < units) text += base[text.size() % base.size()];
            Bytes want;
            for (char16_t u : text) {
                std::vector<uint8_t> b;
                ASSERT_TRUE(icu.encode(u, b)) << c.name << " U+" << std::hex << int(u);
                want.insert(want.end(), b.begin(), b.end());
            }
            for (bool oddIn : {false, true}) {
                const std::string what = std::string(c.name) + ", " + std::to_string(units) + " units" +
                                         (oddIn ? ", odd address" : "");
                duviCObj_t o = java(c.in, c.out);
                o.in_space_len = 0;
                o.out_space_len = 0;
                CountNeutralStorage counting;
                g_neutralTaken = g_neutralGivenBack = 0;
                Result r = run(duviCConvertInNeutral, &o, utf16be(text), want.size() + 8, oddIn, false);
                EXPECT_EQ(r.rc, 0) << what;
                EXPECT_EQ(r.consumed, static_cast<ptrdiff_t>(2 * units)) << what;
                EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + r.written), want) << what;
                EXPECT_EQ(o.in_space_len, 2) << what;
                EXPECT_EQ(o.out_space_len, 0) << what << ": the output side is left alone";
                const bool stored = (c.copied || oddIn) && units > 1024;
                EXPECT_EQ(g_neutralTaken.load(), stored ? 1 : 0) << what;
                EXPECT_EQ(g_neutralGivenBack.load(), g_neutralTaken.load()) << what;
                if (stored) {
                    EXPECT_EQ(g_takenFlags, 0) << what;
                    EXPECT_EQ(g_takenLast, -1) << what;
                    EXPECT_EQ(g_givenBackArea, 2) << what;
                    EXPECT_EQ(g_givenBackLocation, 254) << what;
                    EXPECT_EQ(g_givenBackLast, -1) << what;
                }
            }
        }
    }

    // Refusals: four-byte input, an odd length, equal cursors; empty input moves nothing.
    duviCObj_t u4 = java("4104", "4103");
    Result r = run(duviCConvertInNeutral, &u4, Bytes(8, 0), 16, false, false);
    EXPECT_EQ(r.rc, 2048);
    EXPECT_EQ(lastError().text, u"duviCConvertInNeutral with UCS4 (not impl)");
    EXPECT_EQ(lastError().location, 165);
    duviCObj_t o = java("4103", "1100");
    r = run(duviCConvertInNeutral, &o, Bytes(5, 0x41), 8, false, false);
    EXPECT_EQ(r.rc, 16);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_EQ(lastError().text, u"Unicode and odd bytes");
    unsigned char buf[8] = {};
    unsigned char* out = buf;
    const unsigned char* in = buf;
    EXPECT_EQ(duviCConvertInNeutral(&o, &out, buf + 8, &in, buf + 2), 16);
    EXPECT_EQ(lastError().text, u"overlapping buffers");
    EXPECT_EQ(lastError().location, 164);
    o.in_space_len = 0;
    r = run(duviCConvertInNeutral, &o, {}, 4, false, false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.written, 0);
    EXPECT_EQ(o.in_space_len, 0);
}

TEST_F(Neutral, BuffersAndLengths) {
    duviCObj_t o = java("1100", "4103");
    unsigned char in[3] = {'x', 'y', 'z'}, out[4];
    int32_t inLen = 3, outLen = 4;
    EXPECT_EQ(rscpc_convert(out, &outLen, in, &inLen, &o), 32);
    EXPECT_EQ(outLen, 4);
    EXPECT_EQ(inLen, 2);
    inLen = -1;
    EXPECT_EQ(rscpc_convert(out, &outLen, in, &inLen, &o), 16);
    EXPECT_EQ(lastError().location, 141);
    EXPECT_EQ(lastError().text, u"invalid buffer");
    EXPECT_EQ(lastError().par1, u"rscpc_convert");
    // Lengths of 0 are no error: no room ends the run as full, no input converts nothing.
    inLen = 3;
    outLen = 0;
    EXPECT_EQ(rscpc_convert(out, &outLen, in, &inLen, &o), 32);
    EXPECT_EQ(inLen, 0);
    inLen = 0;
    outLen = 4;
    EXPECT_EQ(rscpc_convert(out, &outLen, in, &inLen, &o), 0);
    EXPECT_EQ(outLen, 0);
}

// Lengths up to INT32_MAX bytes are taken and one byte more is refused as an
// invalid buffer before anything moves, on either side and by every neutral
// function; one character at the limit reads and writes only its own bytes.
TEST_F(Neutral, LengthsUpToTwoGiB) {
    duviCObj_t o = java("1100", "4102");
    unsigned char inBuf[4] = {'a', 'b', 'c', 'd'}, outBuf[8] = {};
    const auto beyond = [](auto* p, uintptr_t n) {
        return reinterpret_cast<decltype(p)>(reinterpret_cast<uintptr_t>(p) + n);
    };
    struct Named {
        Fn f;
        const char16_t* name;
    };
    const Named functions[] = {
        {duviCConvertNeutral, u"duviCConvertNeutral"},
        {duviCConvertNeutralA, u"duviCConvertNeutralA"},
        {duviCConvertInNeutral, u"duviCConvertInNeutral"},
        {duviCConvBaseChars, u"duviCConvBaseChars"},
        {duviCConvOneChar, u"duviCConvOneChar"},
        {[](duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
            const unsigned char* inEnd) {
             return duviCConvertInfoSubst(obj, out, outEnd, in, inEnd, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
         },
         u"duviCConvertInfoSubst"},
    };
    for (const Named& n : functions) {
        for (bool outSide : {false, true}) {
            const uintptr_t past = uintptr_t{INT32_MAX} + 1;
            unsigned char* out = outBuf;
            const unsigned char* in = inBuf;
            EXPECT_EQ(n.f(&o, &out, outSide ? beyond(outBuf, past) : outBuf + 8, &in,
                          outSide ? inBuf + 4 : beyond(inBuf, past)),
                      16);
            EXPECT_EQ(out, outBuf);
            EXPECT_EQ(in, inBuf);
            EXPECT_EQ(lastError().location, 141);
            EXPECT_EQ(lastError().text, u"invalid buffer");
            EXPECT_EQ(lastError().par1, n.name);
        }
    }
    for (bool outSide : {false, true}) {
        unsigned char* out = outBuf;
        const unsigned char* in = inBuf;
        EXPECT_EQ(duviCConvOneChar(&o, &out, outSide ? beyond(outBuf, INT32_MAX) : outBuf + 8, &in,
                                   outSide ? inBuf + 4 : beyond(inBuf, INT32_MAX)),
                  0)
            << outSide;
        EXPECT_EQ(in, inBuf + 1) << outSide;
        EXPECT_EQ(Bytes(outBuf, out), (Bytes{0, 'a'})) << outSide;
    }
}

// The class, tag and location of the last storage asked for.
int g_askedArea = 0, g_askedLocation = 0;
std::u16string g_askedTag;
void* neutralNoStorage(int area, int, const VUN_UTF16* tag, size_t, int location, int) {
    g_askedArea = area;
    g_askedTag.assign(tag, 8);
    g_askedLocation = location;
    return nullptr;
}

// A copy that needs storage the hook does not give: "not enough memory"
// with the length, by the copy that needed it; nothing moves.
TEST_F(Neutral, CopiesWithoutStorageAreRefused) {
    struct Case {
        Fn f;
        const char* in;
        const char* out;
        size_t length;
        bool oddIn, oddOut;
        int location;
    } cases[] = {
        {duviCConvertNeutral, "4103", "1100", 2050, false, false, 236},  // little-endian input, swapped
        {duviCConvertNeutral, "4102", "1100", 2050, true, false, 237},   // input at an odd address
        {duviCConvertNeutral, "1100", "4102", 2050, false, true, 238},   // output at an odd address
        {duviCConvertInNeutral, "4103", "1100", 2050, false, false, 236},
        {duviCConvertInNeutral, "4102", "1100", 2050, true, false, 237},
        // Without a local buffer every copy takes storage.
        {duviCConvertNeutralA, "4103", "1100", 4, false, false, 239},
        {duviCConvertNeutralA, "4102", "1100", 4, true, false, 240},
    };
    for (const Case& c : cases) {
        duviCObj_t o = java(c.in, c.out);
        duviSetHook_rstg_get(&neutralNoStorage);
        const Result r = run(c.f, &o, Bytes(c.length, 0x41), c.length, c.oddIn, c.oddOut);
        duviSetHook_rstg_get(nullptr);
        EXPECT_EQ(r.rc, 1) << c.location;
        EXPECT_EQ(r.consumed, 0) << c.location;
        EXPECT_EQ(r.written, 0) << c.location;
        const auto e = lastError();
        EXPECT_EQ(e.location, c.location);
        EXPECT_EQ(e.text, u"not enough memory") << c.location;
        EXPECT_EQ(e.id, u"CP8") << c.location;
        EXPECT_EQ(e.par1, std::u16string(c.length == 4 ? u"4&" : u"2050&")) << c.location;
        EXPECT_EQ(g_askedArea, 2) << c.location;
        EXPECT_EQ(g_askedTag, u"RSCPCCC ") << c.location;
        EXPECT_EQ(g_askedLocation, 222) << c.location;
    }
    // Two-byte input of odd length, by function.
    for (const auto& [f, location] :
         {std::pair{Fn{duviCConvertNeutralA}, 169}, std::pair{Fn{duviCConvertInNeutral}, 166}}) {
        duviCObj_t o = java("4102", "1100");
        const Result r = run(f, &o, Bytes(5, 0x41), 8, false, false);
        EXPECT_EQ(r.rc, 16) << location;
        EXPECT_EQ(lastError().location, location);
        EXPECT_EQ(lastError().text, u"Unicode and odd bytes") << location;
    }
}

}  // namespace
