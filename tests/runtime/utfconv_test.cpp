// UTF-16 <-> UTF-8 converters: the calling convention checked on every member,
// the report numbers of every report site, the policies on the edge cases,
// all scalar values against ICU and glibc iconv, surrogate forms against ICU's
// CESU-8 and Python's surrogatepass, and ill-formed input against a small
// model of the decoding rules.
#include <unicode/ucnv.h>

#include <cstdio>
#include <optional>

#include "runtime/conv_harness.h"

using namespace convtest;

namespace {

using Src16 = const VUN_UTF16**;
using Dst8 = unsigned char**;
using Src8 = const unsigned char**;
using Dst16 = VUN_UTF16**;
using Dec6 = int (*)(Src8, const unsigned char*, Dst16, VUN_UTF16*, const int*, int*);

// An empty sub runs the decoder without a substitute, and ill-formed input then ends in 2048 for
// the members that refuse it. With a sub the replacements are added up in counter, if one is
// given.
Step decStep(Dec6 fn, std::optional<int> sub = std::nullopt, int* counter = nullptr) {
    return substStep(fn, sub, counter);
}

// Binds the fifth argument so that a converter with a substitute fits the four-argument form
// runConverter calls. The outer lambda copies fn and sub because the returned Step outlives this
// call; bound may hold references, since it is used up before the Step returns.
Step encSubst(int (*fn)(Src16, const VUN_UTF16*, Dst8, unsigned char*, int), int sub) {
    return [fn, sub](const Elems& src, size_t from, size_t to, size_t room) {
        auto bound = [&](Src16 a, const VUN_UTF16* b, Dst8 c, unsigned char* d) {
            return fn(a, b, c, d, sub);
        };
        return runConverter<VUN_UTF16, unsigned char>(bound, src, from, to, room);
    };
}

// The inner lambda must not capture anything, or it would not convert to the plain function
// pointer encSubst takes, so both values share one int. Policy 2 with '?' packs to 0x0200003F and
// unpacks to 0x3F and 2. The substitute therefore has to fit in 24 bits.
Step encBase(int policy, int sub = 0) {
    return encSubst(
        [](Src16 a, const VUN_UTF16* b, Dst8 c, unsigned char* d, int s) {
            // policy travels through the substitute's upper half for this adapter
            return Utf16nToUtf8nBase(a, b, c, d, s & 0xFFFFFF, s >> 24);
        },
        (policy << 24) | sub);
}

// Dec6 is a plain function pointer and cannot carry a captured policy, so each of the eight
// combinations has its own lambda with the constants written in. The table is indexed by refuse,
// then by policy, which must be 0 to 3.
Step decBase(int policy, bool refuse, std::optional<int> sub = std::nullopt, int* counter = nullptr) {
    static Dec6 fns[2][4] = {{[](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 0, false); },
                              [](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 1, false); },
                              [](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 2, false); },
                              [](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 3, false); }},
                             {[](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 0, true); },
                              [](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 1, true); },
                              [](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 2, true); },
                              [](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d, const int* s,
                                 int* n) { return Utf8nToUtf16nBase(a, b, c, d, s, n, 3, true); }}};
    return decStep(fns[refuse][policy], sub, counter);
}

// ---------------------------------------------------------------------------
// The convention, for every member.

enum class Dir { Enc, Dec };

// Encoders: half in middle, half at end, lone low, control, full.
const std::vector<Situation>& utfEncSituations() {
    // The position of a row is its identity: UtfMember::numbers lists the report numbers in this
    // same order. In the last row U+20AC needs three bytes, one more than the room of 2.
    static const std::vector<Situation> s = {
        {2048, u"Half surrogate in middle", {0xD800, 0x41}, 16},
        {512, u"Half surrogate at end", {0xD800}, 16},
        {2048, u"Half low surrogate in middle", {0xDC00}, 16},
        {2048, u"control code not allowed", {0x01}, 16},
        {32, u"dest buffer overflow", {0x20AC}, 2},
    };
    return s;
}

struct UtfMember {
    // Also drives behaviour: the resuming test searches it for "Subst" and "SubstAll", and it
    // becomes the test's parameter name, so it must be unique and alphanumeric.
    std::string name;
    Step step;
    Dir dir;
    // The UTF-16 side has its bytes exchanged, which is the input of an encoder but the output of
    // a decoder.
    bool swapped;
    std::u16string module;
    std::vector<int> numbers;  // per situation; -1 where the member cannot report it
    // Expected where a situation carries no text of its own. The encoder rows all have one, so
    // encoders leave this empty.
    std::u16string beyondText;
    // Replaces the text of decoder situation 3, the cut sequence, because some members word that
    // report more briefly.
    std::u16string cutText = u"source exhausted within a char";
};

template <class Fn>
Step enc(Fn fn) {
    return makeStep<VUN_UTF16, unsigned char>(fn);
}
template <class Fn>
Step dec(Fn fn) {
    return makeStep<unsigned char, VUN_UTF16>(fn);
}

constexpr int kNa = -1;
const std::u16string k86r = u"krn/duvi/rscpu86r", k86w = u"krn/duvi/rscpu86w";
// Two spellings are matched literally: the Old and Sw decoders report the second, the others the
// first. Unifying them here would break the text comparison.
const std::u16string kBeyond = u"UTF-8 beyond UTF-32", kBejond = u"UTF-8 bejond UTF-32";

// A number other than kNa claims that the member stops with a report in that situation.
// Utf16nToUtf8nNoCC has 16 at index 3 because it refuses the control code 0x01, while
// Utf16nToUtf8n has kNa there because it encodes it. The substituting encoders keep only the last
// number, as a full destination is the one situation they cannot replace away.
std::vector<UtfMember> utfMembers() {
    return {
        {"Utf16nToUtf8n", enc(&Utf16nToUtf8n), Dir::Enc, false, k86r, {14, 12, 15, kNa, 13}, u""},
        {"Utf16nToUtf8nNoCC", enc(&Utf16nToUtf8nNoCC), Dir::Enc, false, k86r, {14, 12, 15, 16, 13}, u""},
        {"Utf16nToUtf8nGD", enc(&Utf16nToUtf8nGD), Dir::Enc, false, k86r, {kNa, 12, kNa, kNa, 13}, u""},
        {"Utf16nToUtf8nSubst",
         encSubst(&Utf16nToUtf8nSubst, '?'),
         Dir::Enc,
         false,
         k86r,
         {kNa, kNa, kNa, kNa, 13},
         u""},
        {"Utf16nToUtf8nSubstAll",
         enc(&Utf16nToUtf8nSubstAll),
         Dir::Enc,
         false,
         k86r,
         {kNa, kNa, kNa, kNa, 13},
         u""},
        {"Utf16nToUtf8nOld", enc(&Utf16nToUtf8nOld), Dir::Enc, false, k86r, {14, 12, 15, kNa, 13}, u""},
        {"Utf16nToUtf8nNoCCOld",
         enc(&Utf16nToUtf8nNoCCOld),
         Dir::Enc,
         false,
         k86r,
         {35, 31, 36, 16, 33},
         u""},
        {"Utf16nToUtf8nGDOld", enc(&Utf16nToUtf8nGDOld), Dir::Enc, false, k86r, {kNa, 1, kNa, kNa, 2}, u""},
        {"Utf16nToUtf8nSubstOld",
         encSubst(&Utf16nToUtf8nSubstOld, '?'),
         Dir::Enc,
         false,
         k86r,
         {kNa, kNa, kNa, kNa, 34},
         u""},
        {"Utf16nToUtf8nSubstAllOld",
         enc(&Utf16nToUtf8nSubstAllOld),
         Dir::Enc,
         false,
         k86r,
         {kNa, kNa, kNa, kNa, 34},
         u""},
        {"Utf16nSwToUtf8n", enc(&Utf16nSwToUtf8n), Dir::Enc, true, k86w, {14, 12, 15, kNa, 13}, u""},
        {"Utf16nSwToUtf8nNoCC", enc(&Utf16nSwToUtf8nNoCC), Dir::Enc, true, k86w, {35, 31, 36, 16, 33}, u""},
        {"Utf16nSwToUtf8nGD", enc(&Utf16nSwToUtf8nGD), Dir::Enc, true, k86w, {kNa, 1, kNa, kNa, 2}, u""},
        {"Utf16nToUtf8nBase0", encBase(0), Dir::Enc, false, k86r, {14, 12, 15, kNa, 13}, u""},
        {"Utf16nToUtf8nBase2", encBase(2), Dir::Enc, false, k86r, {14, 12, 15, 16, 13}, u""},

        {"Utf8nToUtf16nGD",
         dec(&Utf8nToUtf16nGD),
         Dir::Dec,
         false,
         k86r,
         {51, kNa, kNa, 54, kNa, 56, kNa, kNa, kNa, kNa, kNa, 62},
         kBeyond},
        {"Utf8nToUtf16nSubst",
         decStep(&Utf8nToUtf16nSubst),
         Dir::Dec,
         false,
         k86r,
         {51, kNa, 53, 54, kNa, 56, kNa, 58, 59, kNa, 61, 62},
         kBeyond},
        {"Utf8nToUtf16nNoCCSubst",
         decStep(&Utf8nToUtf16nNoCCSubst),
         Dir::Dec,
         false,
         k86r,
         {51, 52, 53, 54, 55, 56, 57, 58, 59, kNa, 61, 62},
         kBeyond},
        {"Utf8nToUtf16nSubstAll",
         decStep(&Utf8nToUtf16nSubstAll),
         Dir::Dec,
         false,
         k86r,
         {51, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, 62},
         kBeyond},
        {"Utf8nToUtf16nSubstStrict",
         decStep(&Utf8nToUtf16nSubstStrict),
         Dir::Dec,
         false,
         k86r,
         {51, kNa, 53, 54, kNa, 56, kNa, 58, 59, 60, 61, 62},
         kBeyond},
        {"Utf8nToUtf16nSubstOld",
         decStep(&Utf8nToUtf16nSubstOld),
         Dir::Dec,
         false,
         k86r,
         {6, kNa, 11, 7, kNa, 10, kNa, 8, 17, kNa, 32, 9},
         kBejond},
        {"Utf8nToUtf16nNoCCSubstOld",
         decStep(&Utf8nToUtf16nNoCCSubstOld),
         Dir::Dec,
         false,
         k86r,
         {18, 19, 20, 21, 22, 23, 28, 25, 24, kNa, 26, 27},
         kBejond},
        {"Utf8nToUtf16nSubstAllOld",
         decStep(&Utf8nToUtf16nSubstAllOld),
         Dir::Dec,
         false,
         k86r,
         {29, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, 30},
         kBejond},
        {"Utf8nToUtf16nGDOld",
         dec(&Utf8nToUtf16nGDOld),
         Dir::Dec,
         false,
         k86r,
         {4, kNa, kNa, 3, kNa, kNa, kNa, kNa, kNa, kNa, kNa, 5},
         kBejond,
         u"source exhausted"},
        {"Utf8nToUtf16nSwSubst",
         decStep(&Utf8nToUtf16nSwSubst),
         Dir::Dec,
         true,
         k86w,
         {6, kNa, 11, 7, kNa, 10, kNa, 8, 17, kNa, 32, 9},
         kBejond},
        {"Utf8nToUtf16nSwNoCCSubst",
         decStep(&Utf8nToUtf16nSwNoCCSubst),
         Dir::Dec,
         true,
         k86w,
         {18, 19, 20, 21, 22, 23, 28, 25, 24, kNa, 26, 27},
         kBejond},
        {"Utf8nToUtf16nSwGD",
         dec(&Utf8nToUtf16nSwGD),
         Dir::Dec,
         true,
         k86w,
         {4, kNa, kNa, 3, kNa, kNa, kNa, kNa, kNa, kNa, kNa, 5},
         kBejond,
         u"source exhausted"},
        {"Utf8nToUtf16nBase1",
         decBase(1, false),
         Dir::Dec,
         false,
         k86r,
         {51, kNa, 53, 54, kNa, 56, kNa, 58, 59, kNa, 61, 62},
         kBeyond},
        {"Utf8nToUtf16nBase2r",
         decBase(2, true),
         Dir::Dec,
         false,
         k86r,
         {51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62},
         kBeyond},
    };
}

// Well-formed sample text of 1- to 4-byte characters, no control codes.
const std::u16string kSample = u"aé€\U0001F600zÿ中\U0010FFFF\u0800\u07FFq";

// The bytes pass through unsigned char before they are widened; a signed char 0xC3 would otherwise
// become 0xFFFFFFC3 and match no byte value.
Elems utf8Of(const std::u16string& s) {
    std::string b = icuUtf8(s);
    return Elems(reinterpret_cast<const unsigned char*>(b.data()),
                 reinterpret_cast<const unsigned char*>(b.data()) + b.size());
}

class Convention : public ::testing::TestWithParam<UtfMember> {
protected:
    // Only encoders need swapped input. A decoder reads bytes, which have no order to exchange,
    // even when its output is swapped.
    Elems sampleIn() const {
        const UtfMember& m = GetParam();
        if (m.dir == Dir::Dec) return utf8Of(kSample);
        return m.swapped ? swapUnits(unitsOf(kSample)) : unitsOf(kSample);
    }
};

TEST_P(Convention, EmptySourceMovesNothing) {
    Recorder rec;
    // There is room for four elements, so the empty result comes from the empty source and not
    // from a full destination.
    Outcome o = GetParam().step({}, 0, 0, 4);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.consumed, 0u);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(rec.reports.empty());
}

TEST_P(Convention, ExactDestinationSucceedsAndOneLessStopsCleanly) {
    const UtfMember& m = GetParam();
    Elems in = sampleIn();
    Outcome full = oneShot(m.step, in);
    ASSERT_EQ(full.rc, 0);
    ASSERT_EQ(full.consumed, in.size());
    Outcome exact = m.step(in, 0, in.size(), full.out.size());
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.out, full.out);
    // The sample ends in 'q', one element in either encoding, so one element less leaves no room
    // for the last character. The call must say 32 and leave input unconsumed.
    Outcome shortOne = m.step(in, 0, in.size(), full.out.size() - 1);
    EXPECT_EQ(shortOne.rc, 32);
    EXPECT_LT(shortOne.consumed, in.size());
    // What was written before the stop must be the start of the full output, so no altered
    // character may precede the stop.
    EXPECT_EQ(shortOne.out, Elems(full.out.begin(), full.out.begin() + shortOne.out.size()));
}

TEST_P(Convention, ResumingAfter32And512EqualsOneShot) {
    const UtfMember& m = GetParam();
    Elems in = sampleIn();
    Outcome full = oneShot(m.step, in);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Policy 3 substitutes a sequence cut by the end of the input.
        bool subst = m.name.find("SubstAll") != std::string::npos ||
                     (m.dir == Dir::Enc && m.name.find("Subst") != std::string::npos);
        // A limit of 0 hands over the whole input at once. A substituting encoder would take a
        // pair split between two chunks for a lone high half and replace it, so the result would
        // differ from the single call.
        size_t maxIn = subst ? 0 : 1 + round % 5;
        // The smallest room is 1 + 0 + 1 = 2 units for a decoder and 1 + 0 + 3 = 4 bytes for an
        // encoder, just enough for a surrogate pair or a four-byte character. With less, such a
        // character could not be passed and the loop would not advance.
        Outcome c = chunked(m.step, in, rng, maxIn, 1 + round % 7 + (m.dir == Dir::Dec ? 1 : 3));
        ASSERT_EQ(c.rc, 0) << round;
        ASSERT_EQ(c.consumed, in.size()) << round;
        ASSERT_EQ(c.out, full.out) << round;
    }
}

TEST_P(Convention, EveryReportStopsOnTheCharacterAndNamesItsSite) {
    const UtfMember& m = GetParam();
    const auto& sits = m.dir == Dir::Enc ? utfEncSituations() : decSituations();
    // Guards the index pairing: a situation added without a number in each member would shift or
    // overrun the lookups below.
    ASSERT_EQ(m.numbers.size(), sits.size());
    for (size_t i = 0; i < sits.size(); ++i) {
        if (m.numbers[i] == kNa) continue;
        const Situation& s = sits[i];
        // A good 'A' comes first, so a correct stop lies behind one converted character and can be
        // told from a converter that consumes nothing at all.
        Elems in = {0x41};
        in.insert(in.end(), s.input.begin(), s.input.end());
        // Swapping happens after the 'A' is added, so the prefix is in the member's byte order as
        // well.
        if (m.swapped && m.dir == Dir::Enc) in = swapUnits(in);
        std::u16string text = s.text ? s.text : m.beyondText;
        // Index 3 means the cut sequence only in the decoder list; for encoders it is the control
        // code, which has its own text.
        if (i == 3 && m.dir == Dir::Dec) text = m.cutText;
        SCOPED_TRACE(i);
        expectReportSite(m.step, in, s, m.module, m.numbers[i], text);
    }
}

TEST_P(Convention, RandomInputStaysInsideItsBuffers) {
    const UtfMember& m = GetParam();
    std::mt19937 rng(11);
    // Biased towards bytes and units that start, continue or break sequences.
    const uint32_t bytes[] = {0x00, 0x01, 0x41, 0x7F, 0x80, 0x85, 0xBF, 0xC0, 0xC2, 0xDF,
                              0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF7, 0xF8, 0xFC, 0xFD, 0xFE};
    const uint32_t units[] = {0x0000, 0x0041, 0x0085, 0x00E9, 0x20AC, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF};
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 23 elements, so the random input also includes empty sources.
        size_t n = rng() % 24;
        Elems in(n);
        for (auto& e : in) {
            if (rng() % 3 == 0)
                e = m.dir == Dir::Dec ? rng() % 256 : rng() % 65536;
            else
                e = m.dir == Dir::Dec ? bytes[rng() % std::size(bytes)] : units[rng() % std::size(units)];
        }
        // The start may equal n, which gives an empty source whose pointer already stands at the
        // end. Starting in the middle also lets a decoder begin on a follow-up byte and an encoder
        // on a low half.
        size_t from = n ? rng() % (n + 1) : 0;
        size_t room = rng() % 40;
        // Only the outcome and the two sizes are handed on, so this judges the bounds and codes,
        // not the converted text. The other tests compare content.
        expectDocumented(m.step(in, from, n, room), n - from, room);
    }
}

INSTANTIATE_TEST_SUITE_P(AllMembers, Convention, ::testing::ValuesIn(utfMembers()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// UTF-16 to UTF-8 policies.

TEST(Utf16ToUtf8, PoliciesOnSurrogatesAndControlCodes) {
    // The position in r is the policy, and it must match the order of the steps array below.
    struct Row {
        std::u16string in;
        // per policy: strict, GD, NoCC, Subst '?', SubstAll
        struct R {
            int rc;
            // Counted in UTF-16 units, so a stop at 1 points at the unit behind the first.
            size_t consumed;
            Elems out;
        } r[5];
    };
    // The first literal is split because B would otherwise be read as another hex digit of the
    // escape. Where a lone half is let through, it gets the ordinary three-byte form: 0xD800 has
    // the parts 0xD, 0x20 and 0, giving ED A0 80. A high half at the very end yields 512 from the
    // first three policies, since its partner may still follow, but is replaced at once by the two
    // substituting ones.
    const Row rows[] = {
        {u"A\xD800"
         u"B",
         {{2048, 1, {0x41}},
          {0, 3, {0x41, 0xED, 0xA0, 0x80, 0x42}},
          {2048, 1, {0x41}},
          {0, 3, {0x41, 0x3F, 0x42}},
          {0, 3, {0x41, 0xEF, 0xBF, 0xBD, 0x42}}}},
        {u"\xDC00",
         {{2048, 0, {}},
          {0, 1, {0xED, 0xB0, 0x80}},
          {2048, 0, {}},
          {0, 1, {0x3F}},
          {0, 1, {0xEF, 0xBF, 0xBD}}}},
        {u"\xDFFF",
         {{2048, 0, {}},
          {0, 1, {0xED, 0xBF, 0xBF}},
          {2048, 0, {}},
          {0, 1, {0x3F}},
          {0, 1, {0xEF, 0xBF, 0xBD}}}},
        {u"\xD800\xE000",
         {{2048, 0, {}},
          {0, 2, {0xED, 0xA0, 0x80, 0xEE, 0x80, 0x80}},
          {2048, 0, {}},
          {0, 2, {0x3F, 0xEE, 0x80, 0x80}},
          {0, 2, {0xEF, 0xBF, 0xBD, 0xEE, 0x80, 0x80}}}},
        {u"A\xD800",
         {{512, 1, {0x41}},
          {512, 1, {0x41}},
          {512, 1, {0x41}},
          {0, 2, {0x41, 0x3F}},
          {0, 2, {0x41, 0xEF, 0xBF, 0xBD}}}},
        {u"\xDBFF\xDFFF",
         {{0, 2, {0xF4, 0x8F, 0xBF, 0xBF}},
          {0, 2, {0xF4, 0x8F, 0xBF, 0xBF}},
          {0, 2, {0xF4, 0x8F, 0xBF, 0xBF}},
          {0, 2, {0xF4, 0x8F, 0xBF, 0xBF}},
          {0, 2, {0xF4, 0x8F, 0xBF, 0xBF}}}},
        {u"\xFFFF",
         {{0, 1, {0xEF, 0xBF, 0xBF}},
          {0, 1, {0xEF, 0xBF, 0xBF}},
          {0, 1, {0xEF, 0xBF, 0xBF}},
          {0, 1, {0xEF, 0xBF, 0xBF}},
          {0, 1, {0xEF, 0xBF, 0xBF}}}},
        {u"\x0080",
         {{0, 1, {0xC2, 0x80}},
          {0, 1, {0xC2, 0x80}},
          {2048, 0, {}},
          {0, 1, {0xC2, 0x80}},
          {0, 1, {0xC2, 0x80}}}},
        {u"\xD800\xD800\xDC00",
         {{2048, 0, {}},
          {0, 3, {0xED, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80}},
          {2048, 0, {}},
          {0, 3, {0x3F, 0xF0, 0x90, 0x80, 0x80}},
          {0, 3, {0xEF, 0xBF, 0xBD, 0xF0, 0x90, 0x80, 0x80}}}},
    };
    Step steps[5] = {enc(&Utf16nToUtf8n), enc(&Utf16nToUtf8nGD), enc(&Utf16nToUtf8nNoCC),
                     encSubst(&Utf16nToUtf8nSubst, '?'), enc(&Utf16nToUtf8nSubstAll)};
    for (const auto& row : rows) {
        for (int p = 0; p < 5; ++p) {
            Outcome o = oneShot(steps[p], unitsOf(row.in));
            SCOPED_TRACE(hex(unitsOf(row.in)) + " policy " + std::to_string(p));
            expectOutcome(o, row.r[p].rc, row.r[p].consumed, row.r[p].out);
        }
    }
}

TEST(Utf16ToUtf8, NoCCRefusesExactlyTheControlRanges) {
    for (uint32_t u = 0; u < 0x100; ++u) {
        Outcome o = oneShot(enc(&Utf16nToUtf8nNoCC), {u});
        // Zero counts as a control code too, because length is given by pointers and 0 is no
        // terminator. U+0080 is refused here, whereas the NoCC decoder lets C2 80 through and
        // begins its refusals at U+0081.
        bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        EXPECT_EQ(o.rc, control ? 2048 : 0) << u;
        // The same unit through the plain encoder shows that the refusal comes from the NoCC
        // policy and not from the value.
        Outcome plain = oneShot(enc(&Utf16nToUtf8n), {u});
        EXPECT_EQ(plain.rc, 0) << u;
    }
}

// The substitute is not limited to Unicode. 0x1FFFFF is the last value of four bytes, 0x200000 the
// first of five: its bits 18 to 23 hold 8, hence F8 88 80 80 80. 0x7FFFFFFF fills six bytes, and a
// value with the top bit set falls back to U+FFFD.
TEST(Utf16ToUtf8, SubstituteOfEveryLengthAndBeyondRange) {
    struct Row {
        int sub;
        Elems out;
    } rows[] = {
        {0x41, {0x41}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {static_cast<int>(0x80000000u), {0xEF, 0xBF, 0xBD}},
    };
    for (const auto& r : rows) {
        // A lone low half is ill-formed wherever it stands, so one unit is enough to force the
        // substitute out.
        Outcome o = oneShot(encSubst(&Utf16nToUtf8nSubst, r.sub), {0xDC00});
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(hex(o.out), hex(r.out)) << r.sub;
        Outcome old = oneShot(encSubst(&Utf16nToUtf8nSubstOld, r.sub), {0xDC00});
        EXPECT_EQ(old.out, o.out);
    }
}

TEST(Utf16ToUtf8, SwappedFormsMatchNativeOnSwappedInput) {
    std::mt19937 rng(3);
    // Each swapped encoder is checked against its native partner rather than against fixed
    // numbers, so ill-formed input can be compared as well.
    std::pair<Step, Step> pairs[] = {{enc(&Utf16nToUtf8n), enc(&Utf16nSwToUtf8n)},
                                     {enc(&Utf16nToUtf8nNoCC), enc(&Utf16nSwToUtf8nNoCC)},
                                     {enc(&Utf16nToUtf8nGD), enc(&Utf16nSwToUtf8nGD)}};
    for (int round = 0; round < 500; ++round) {
        Elems in(rng() % 12);
        const uint32_t pick[] = {0x41, 0x01, 0x85, 0xE9, 0x20AC, 0xD800, 0xDC00, 0xDBFF, 0xDFFF};
        for (auto& u : in) u = rng() % 2 ? pick[rng() % std::size(pick)] : rng() % 65536;
        for (auto& [native, sw] : pairs) {
            // Only the input is swapped. The bytes of UTF-8 have a fixed order, so both outputs
            // must be identical.
            Outcome a = oneShot(native, in), b = oneShot(sw, swapUnits(in));
            ASSERT_EQ(a.rc, b.rc);
            ASSERT_EQ(a.consumed, b.consumed);
            ASSERT_EQ(a.out, b.out);
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8 to UTF-16 edge cases.

int gCount;

TEST(Utf8ToUtf16, EdgeCases) {
    const int F = 0xFFFD;
    // Same decoder as noSub, but with a substitute: C0 80 gives U+FFFD here and 2048 there.
    Step subst = decStep(&Utf8nToUtf16nSubst, F, &gCount);
    Step noSub = decStep(&Utf8nToUtf16nSubst);
    // The strict form also refuses three-byte surrogates. ED A0 80 ED B0 80 decodes to D800 DC00
    // elsewhere, but here it becomes two substitutes, one for each half.
    Step strictSub = decStep(&Utf8nToUtf16nSubstStrict, F, &gCount);
    Step strictNo = decStep(&Utf8nToUtf16nSubstStrict);
    // Needs no substitute to be passed: the rows expect U+FFFD from it even so, and a sequence cut
    // by the end is replaced instead of giving 512.
    Step all = decStep(&Utf8nToUtf16nSubstAll, std::nullopt, &gCount);
    Step noccSub = decStep(&Utf8nToUtf16nNoCCSubst, F, &gCount);
    // The tab row has eight ASCII-range bytes, so a control code at the head of a full group of
    // eight must still be noticed, not copied along with the run.
    Step noccNo = decStep(&Utf8nToUtf16nNoCCSubst);
    // This member accepts overlong forms, so C0 80 decodes to 0. A stray 0x80 needs six bytes
    // behind it to be refused with 2048; with five the answer is 512, as if the source had been
    // cut.
    Step gd = dec(&Utf8nToUtf16nGD);
    // Does not verify follow-up bytes. For E2 41 42 the row expects 0x1002: (0xE2 << 12) + (0x41
    // << 6) + 0x42 is 0xE3082, less the markers' sum 0xE2080. Masking each byte would give 0x2042
    // instead.
    Step gdOld = dec(&Utf8nToUtf16nGDOld);
    // A row holds name, step, input, result code, bytes consumed, output and, where given, the
    // number of substitutes. F4 90 80 80 stands for 0x110000, the first value beyond Unicode. In
    // the row E2 41 42 with a substitute only the lead byte is replaced, and 41 and 42 are then
    // decoded on their own.
    const DecRow rows[] = {
        {"latin", noSub, {0x41, 0xC3, 0xA9, 0x42}, 0, 4, {0x41, 0xE9, 0x42}},
        {"emoji", noSub, {0xF0, 0x9F, 0x98, 0x80}, 0, 4, {0xD83D, 0xDE00}},
        {"bom", noSub, {0xEF, 0xBB, 0xBF}, 0, 3, {0xFEFF}},
        {"cesu pair", noSub, {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}, 0, 6, {0xD800, 0xDC00}},
        {"cesu pair gd", gd, {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}, 0, 6, {0xD800, 0xDC00}},
        {"cesu pair all", all, {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}, 0, 6, {0xD800, 0xDC00}},
        {"cesu strict", strictNo, {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}, 2048, 0, {}},
        {"cesu strict sub", strictSub, {0xED, 0xA0, 0x80, 0xED, 0xB0, 0x80}, 0, 6, {F, F}, 2},
        {"overlong 2", noSub, {0xC0, 0x80}, 2048, 0, {}},
        {"overlong 3", noSub, {0xE0, 0x80, 0x80}, 2048, 0, {}},
        {"overlong sub", subst, {0xC0, 0x80, 0xE0, 0x80, 0x80}, 0, 5, {F, F}, 2},
        {"overlong all", all, {0xC0, 0x80}, 0, 2, {F}, 1},
        {"overlong nocc", noccNo, {0xE0, 0x80, 0x80}, 2048, 0, {}},
        {"overlong gd", gd, {0xC0, 0x80, 0xE0, 0x80, 0x80}, 0, 5, {0, 0}},
        {"beyond", noSub, {0x41, 0xF4, 0x90, 0x80, 0x80}, 2048, 1, {0x41}},
        {"beyond 5", noSub, {0xF8, 0x88, 0x80, 0x80, 0x80}, 2048, 0, {}},
        {"beyond sub", subst, {0xF4, 0x90, 0x80, 0x80, 0x41}, 0, 5, {F, 0x41}, 1},
        {"beyond gd", gd, {0xF4, 0x90, 0x80, 0x80}, 0, 4, {F}},
        {"follow sub", subst, {0xE2, 0x41, 0x42}, 0, 3, {F, 0x41, 0x42}, 1},
        {"stray sub", subst, {0x61, 0x80, 0x62}, 0, 3, {0x61, F, 0x62}, 1},
        {"stray no", noSub, {0x61, 0x80, 0x62}, 2048, 1, {0x61}},
        {"cut", noSub, {0x41, 0xE2, 0x82}, 512, 1, {0x41}},
        {"cut sub", subst, {0x41, 0xE2, 0x82}, 512, 1, {0x41}},
        {"cut nocc", noccSub, {0x41, 0xE2, 0x82}, 512, 1, {0x41}},
        {"cut gd", gd, {0x41, 0xE2, 0x82}, 512, 1, {0x41}},
        {"cut all", all, {0x41, 0xE2, 0x82}, 0, 3, {0x41, F}, 1},
        {"cut all then ascii", all, {0xE2, 0x41}, 0, 2, {F, 0x41}, 1},
        {"cut all 4", all, {0xF0, 0x9F, 0x98}, 0, 3, {F}, 1},
        {"cut all stray", all, {0x41, 0x80}, 0, 2, {0x41, F}, 1},
        {"nocc tab", noccNo, {0x09, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}, 2048, 0, {}},
        {"nocc del", noccNo, {0x41, 0x7F}, 2048, 1, {0x41}},
        {"nocc tab sub", noccSub, {0x09, 0x7F}, 0, 2, {F, F}, 2},
        {"nocc c1", noccNo, {0xC2, 0x85}, 2048, 0, {}},
        {"nocc c1 sub", noccSub, {0xC2, 0x85, 0x41}, 0, 3, {F, 0x41}, 1},
        {"nocc c2 80", noccNo, {0xC2, 0x80, 0xC2, 0xA0}, 0, 4, {0x80, 0xA0}},
        {"nocc c1 9f", noccNo, {0xC2, 0x9F}, 2048, 0, {}},
        {"stray gd long", gd, {0x80, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}, 2048, 0, {}},
        {"stray gd short", gd, {0x80, 0x41, 0x41, 0x41, 0x41, 0x41}, 512, 0, {}},
        {"stray gdold long",
         gdOld,
         {0x80, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41},
         0,
         7,
         {0x80, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41}},
        {"stray gdold short", gdOld, {0x41, 0xFF, 0x41}, 512, 1, {0x41}},
        {"gdold no checks", gdOld, {0xE2, 0x41, 0x42}, 0, 3, {0x1002}},
        {"gdold beyond", gdOld, {0xF4, 0x90, 0x80, 0x80}, 0, 4, {F}},
        // Next to the surrogates, where no fast path decides for NoCC.
        {"nocc refusing e000", decBase(2, true), {0xEE, 0x80, 0x80}, 0, 3, {0xE000}},
        {"nocc refusing d7ff", decBase(2, true), {0xED, 0x9F, 0xBF}, 0, 3, {0xD7FF}},
    };
    expectDecRows(rows, gCount);
}

// A pair is written whole or not at all. With one unit of room the emoji must leave both pointers
// where they were, so the caller can go on with a larger buffer.
TEST(Utf8ToUtf16, OneUnitOfRoomForAPair) {
    for (Step s : {decStep(&Utf8nToUtf16nSubst), dec(&Utf8nToUtf16nGD), dec(&Utf8nToUtf16nGDOld),
                   decStep(&Utf8nToUtf16nSubstAll)}) {
        Outcome o = s({0xF0, 0x9F, 0x98, 0x80}, 0, 4, 1);
        EXPECT_EQ(o.rc, 32);
        EXPECT_EQ(o.consumed, 0u);
        EXPECT_TRUE(o.out.empty());
        // One unit of room still suffices for a one-unit character, so a decoder may not simply
        // demand two units up front.
        Outcome a = s({0x41}, 0, 1, 1);
        EXPECT_EQ(a.rc, 0);
        EXPECT_EQ(a.out, Elems{0x41});
    }
}

// Runs of ASCII, taken eight bytes at a time where they can be, stop at every
// room exactly.
TEST(Utf8ToUtf16, AsciiRunsStopAtEveryRoom) {
    const Elems in(16, 0x61);
    for (Step s : {decStep(&Utf8nToUtf16nSubst), decStep(&Utf8nToUtf16nSubstAll), dec(&Utf8nToUtf16nGD),
                   decStep(&Utf8nToUtf16nSwSubst), decBase(1, true)}) {
        // The rooms run from 0 to 17 and cross the steps of eight at 8 and 16; the last one is
        // larger than the input needs.
        for (size_t room = 0; room <= in.size() + 1; ++room) {
            Outcome o = s(in, 0, in.size(), room);
            const size_t n = std::min(room, in.size());
            // Having exactly enough room is success: at room 16 the source is used up, and the
            // result is 0 rather than 32.
            EXPECT_EQ(o.rc, room < in.size() ? 32 : 0) << room;
            EXPECT_EQ(o.consumed, n) << room;
            EXPECT_EQ(o.out.size(), n) << room;
        }
    }
    // Nothing is written past the room.
    const unsigned char ascii[17] = "abcdefghijklmnop";
    for (size_t room = 0; room <= 16; ++room) {
        VUN_UTF16 out[20];
        // The marker fills the whole buffer beforehand, so a unit written at out[room] by a copy
        // of eight would replace it. The buffer has 20 units, so that place exists even for room
        // 16.
        std::fill(std::begin(out), std::end(out), 0xBEEF);
        const unsigned char* sp = ascii;
        VUN_UTF16* dp = out;
        Utf8nToUtf16nSubst(&sp, ascii + 16, &dp, out + room, nullptr, nullptr);
        EXPECT_EQ(dp, out + room);
        EXPECT_EQ(out[room], 0xBEEF) << room;
    }
}

TEST(Utf8ToUtf16, SubstituteIsItsLow16BitsAndSwappedFormsSwapIt) {
    int count = 0;
    // 0x1203F is cut to 0x203F. It is not turned into a surrogate pair, although its full value
    // lies above 0xFFFF.
    Outcome o = oneShot(decStep(&Utf8nToUtf16nSubst, 0x1203F, &count), {0x80, 0x41});
    EXPECT_EQ(hex(o.out), "203F 41");
    std::mt19937 rng(5);
    const uint32_t pick[] = {0x41, 0x01, 0x09, 0x7F, 0x80, 0xC2, 0x85, 0xE2,
                             0x82, 0xAC, 0xF0, 0x9F, 0x98, 0xED, 0xA0};
    // The swapped decoders are paired with Subst, NoCCSubst and GDOld, with and without a
    // substitute. GDOld and not GD is the partner of SwGD, as the two GD decoders treat bad
    // follow-up bytes differently.
    std::pair<Step, Step> pairs[] = {
        {decStep(&Utf8nToUtf16nSubst, '?', &count), decStep(&Utf8nToUtf16nSwSubst, '?', &count)},
        {decStep(&Utf8nToUtf16nSubst), decStep(&Utf8nToUtf16nSwSubst)},
        {decStep(&Utf8nToUtf16nNoCCSubst, 0xFFFD), decStep(&Utf8nToUtf16nSwNoCCSubst, 0xFFFD)},
        {decStep(&Utf8nToUtf16nNoCCSubst), decStep(&Utf8nToUtf16nSwNoCCSubst)},
        {dec(&Utf8nToUtf16nGDOld), dec(&Utf8nToUtf16nSwGD)}};
    for (int round = 0; round < 500; ++round) {
        Elems in(rng() % 14);
        for (auto& b : in) b = pick[rng() % std::size(pick)];
        for (auto& [native, sw] : pairs) {
            Outcome a = oneShot(native, in), b = oneShot(sw, in);
            ASSERT_EQ(a.rc, b.rc) << hex(in);
            ASSERT_EQ(a.consumed, b.consumed);
            // The output is swapped as a whole, substitutes included: '?' leaves the swapped
            // decoder as 0x3F00.
            ASSERT_EQ(swapUnits(a.out), b.out) << hex(in);
        }
    }
}

// ---------------------------------------------------------------------------
// A model of the checked decoder, written step by step from the rules and
// kept deliberately naive, against the converters on ill-formed input.

Outcome modelDecode(const Elems& in, size_t room, int policy, bool refuse, const int* sub, int* counter) {
    // Gives the number of follow-up bytes a lead byte asks for, 0 to 5, or 6 for an illegal start
    // byte and 7 for a refused control code. The last two also serve as lengths in the check for a
    // cut source, which is why their size matters.
    auto t_of = [&](uint32_t b) -> unsigned {
        if (policy == 2 && (b < 0x20 || b == 0x7F)) return 7;
        if (b < 0x80) return 0;
        if (b < 0xC0) return 6;
        if (b < 0xE0) return 1;
        if (b < 0xF0) return 2;
        if (b < 0xF8) return 3;
        if (b < 0xFC) return 4;
        if (b < 0xFE) return 5;
        return 6;
    };
    // Indexed by the number of follow-up bytes; a smaller value is overlong. C0 80 has one such
    // byte and the value 0, below 0x80.
    const uint32_t minVal[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    // Policy 3 substitutes even when no substitute is passed, and then uses U+FFFD.
    bool on = sub || policy == 3;
    uint32_t subUnit = sub ? static_cast<uint32_t>(*sub) & 0xFFFF : 0xFFFD;
    Outcome o{0, 0, {}};
    size_t i = 0;
    // One unit is written however many bytes are skipped, and each replacement is counted once.
    // Room for that unit has been checked at the top of the loop.
    auto put = [&](size_t consume) {
        o.out.push_back(subUnit);
        if (counter) ++*counter;
        i += consume;
    };
    while (i < in.size()) {
        // Room is tested before the next character is looked at, so a full destination gives 32
        // even if what follows is ill-formed. Once the input is used up the loop ends with 0
        // instead.
        if (o.out.size() >= room) return {32, i, o.out};
        uint32_t L = in[i];
        unsigned t = t_of(L);
        size_t after = in.size() - i - 1;
        // Under policy 0 a stray 0x80 counts as needing six more bytes: with five left this ends
        // in 512, with six it gets past here and is refused with 2048.
        if (after < t) {
            // Under the checking policies no further input could make such a byte good, so it is
            // judged now instead of asking for more.
            if (t == 7 || (t == 6 && policy >= 1)) {
                if (!on) return {2048, i, o.out};
                put(1);
                continue;
            }
            // The cut sequence is replaced as one: F0 9F 98 gives a single unit. The skip stops at
            // the first byte that is no follow-up byte, so E2 41 gives a substitute and then 'A'.
            if (policy == 3) {
                size_t j = i + 1;
                while (j < in.size() && (in[j] & 0xC0) == 0x80) ++j;
                put(j - i);
                continue;
            }
            return {512, i, o.out};
        }
        if (t == 7 || t == 6) {
            if (!on) return {2048, i, o.out};
            put(1);
            continue;
        }
        if (t == 0) {
            o.out.push_back(L);
            ++i;
            continue;
        }
        // The mask keeps the value bits of the lead byte: for t = 2 it is 0x0F, so E2 gives 2.
        uint32_t v = L & (0x3F >> t);
        bool follow = true;
        // The whole value is built before any check. Even the longest form has 1 + 5 * 6 = 31
        // bits, so 32 are enough.
        for (unsigned k = 1; k <= t; ++k) {
            v = (v << 6) | (in[i + k] & 0x3F);
            if ((in[i + k] & 0xC0) != 0x80) follow = false;
        }
        // U+0081 to U+009F are written with the lead byte C2. Both bytes are replaced by one unit,
        // unlike a bad follow-up byte, where just the lead byte goes.
        if (policy == 2 && t == 1 && L == 0xC2 && in[i + 1] >= 0x81 && in[i + 1] <= 0x9F) {
            if (!on) return {2048, i, o.out};
            put(2);
            continue;
        }
        // Only the lead byte is skipped, so the byte that broke the sequence is examined again as
        // a possible start. This must precede the overlong check, whose value means nothing if a
        // follow-up byte was bad.
        if (policy >= 1 && !follow) {
            if (!on) return {2048, i, o.out};
            put(1);
            continue;
        }
        // Here the sequence is well shaped, so all its bytes go together: E0 80 80 costs one
        // substitute, not three.
        if (policy >= 1 && v < minVal[t]) {
            if (!on) return {2048, i, o.out};
            put(t + 1);
            continue;
        }
        // The result -1 is no converter code; it tells the callers to leave this input out of the
        // comparison.
        if (policy == 0 && !follow) {
            // Unchecked: the accumulation keeps the marker bits of bad
            // follow-up bytes; only compare where all bytes are well-formed.
            return {-1, i, o.out};
        }
        if (refuse && v >= 0xD800 && v <= 0xDFFF) {
            if (!on) return {2048, i, o.out};
            put(t + 1);
            continue;
        }
        if (v <= 0xFFFF) {
            o.out.push_back(v);
        } else if (v > 0x10FFFF) {
            // Written directly and not through put, so policy 0 yields U+FFFD without a substitute
            // and without raising the counter.
            if (policy == 0) {
                o.out.push_back(0xFFFD);
            } else {
                if (!on) return {2048, i, o.out};
                put(t + 1);
                continue;
            }
        } else {
            // The check at the top only ensured one unit. Returning before i moves leaves the
            // whole character for the next call.
            if (room - o.out.size() < 2) return {32, i, o.out};
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200,
            // giving D83D DE00.
            o.out.push_back(0xD800 + ((v - 0x10000) >> 10));
            o.out.push_back(0xDC00 + ((v - 0x10000) & 0x3FF));
        }
        i += t + 1;
    }
    return {0, i, o.out};
}

TEST(Utf8ToUtf16, AgreesWithTheModelOnIllFormedInput) {
    std::mt19937 rng(2024);
    const uint32_t pick[] = {0x00, 0x09, 0x41, 0x7F, 0x80, 0x81, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                             0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFC, 0xFD, 0xFE, 0xFF};
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        Elems in(1 + rng() % 16);
        for (auto& b : in) b = rng() % 4 ? pick[rng() % std::size(pick)] : rng() % 256;
        int policy = static_cast<int>(rng() % 4);
        bool refuse = rng() % 2;
        bool withSub = rng() % 2;
        int sub = 0x3F;
        // Rooms from 0 to 19 against up to 16 bytes, so both full and roomy destinations occur.
        size_t room = rng() % 20;
        int mc = 0, cc = 0;
        Outcome want = modelDecode(in, room, policy, refuse, withSub ? &sub : nullptr, &mc);
        if (want.rc == -1) continue;
        Outcome got = decBase(policy, refuse, withSub ? std::optional<int>(sub) : std::nullopt, &cc)(
            in, 0, in.size(), room);
        ASSERT_EQ(got.rc, want.rc) << hex(in) << " policy " << policy << " refuse " << refuse << " sub "
                                   << withSub << " room " << room;
        ASSERT_EQ(got.consumed, want.consumed)
            << hex(in) << " policy " << policy << " room " << room << " rc " << got.rc;
        ASSERT_EQ(hex(got.out), hex(want.out)) << hex(in) << " policy " << policy;
        // Both counters start at 0 in each round, so equality also shows that runs without a
        // substitute agree on how many units policy 3 replaced.
        ASSERT_EQ(cc, mc) << hex(in);
        ++checked;
    }
    // Rounds the model cannot judge are skipped, so this makes sure that more than half of them
    // were really compared.
    EXPECT_GT(checked, 10000);
}

// Every lead byte, followed by each number of follow-up bytes of a few kinds,
// under every policy: the model's outcome, and for a lead byte that is
// refused by itself the report that names why.
TEST(Utf8ToUtf16, EveryLeadByteAgreesWithTheModel) {
    // The kinds lie on both sides of the limits: F0 88 is overlong and F0 90 is not, F4 88 is
    // inside Unicode and F4 90 is beyond it, ED 90 is a letter and ED BF a surrogate.
    const uint32_t follow[] = {0x80, 0x88, 0x90, 0xBF};
    Recorder rec;
    for (uint32_t lead = 0; lead < 256; ++lead)
        for (uint32_t f : follow)
            for (size_t k = 0; k <= 6; ++k) {
                Elems in = {lead};
                in.insert(in.end(), k, f);
                // At least seven bytes follow the lead byte and each stray follow-up byte, as many
                // as the largest length the model assigns, so none of these inputs ends in 512.
                in.insert(in.end(), 7, 0x41);
                for (int policy = 0; policy < 4; ++policy)
                    for (bool refuse : {false, true})
                        for (bool withSub : {false, true}) {
                            int sub = 0x3F;
                            int mc = 0, cc = 0;
                            // The input has at most 1 + 6 + 7 = 14 bytes, so the room cannot run
                            // out.
                            const size_t room = 32;
                            Outcome want =
                                modelDecode(in, room, policy, refuse, withSub ? &sub : nullptr, &mc);
                            if (want.rc == -1) continue;
                            // The recorder lives across all combinations; without clearing, the
                            // last report could come from an earlier one.
                            rec.reports.clear();
                            Outcome got =
                                decBase(policy, refuse, withSub ? std::optional<int>(sub) : std::nullopt,
                                        &cc)(in, 0, in.size(), room);
                            auto what = [&] {
                                return hex(in) + " policy " + std::to_string(policy) + " refuse " +
                                       std::to_string(refuse) + " sub " + std::to_string(withSub);
                            };
                            ASSERT_EQ(got.rc, want.rc) << what();
                            ASSERT_EQ(got.consumed, want.consumed) << what();
                            ASSERT_TRUE(got.out == want.out) << what();
                            ASSERT_EQ(cc, mc) << what();
                            if (got.rc != 2048) continue;
                            // The stop is on the refused character, so the byte found there tells
                            // which report is due. Refusals for other reasons, such as overlong
                            // forms, are compared by code and position only.
                            const uint32_t b = in[got.consumed];
                            ASSERT_FALSE(rec.reports.empty());
                            if (policy == 2 && (b < 0x20 || b == 0x7F)) {
                                EXPECT_TRUE(rec.reports.back().text == u"control codes not allowed here")
                                    << what();
                            } else if ((b >= 0x80 && b < 0xC0) || b >= 0xFE) {
                                EXPECT_TRUE(rec.reports.back().text == u"illegal start byte") << what();
                            }
                        }
            }
}

TEST(Utf8ToUtf16, ChunkedIllFormedInputEqualsOneShot) {
    std::mt19937 rng(99);
    const uint32_t pick[] = {0x41, 0x80, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0xFE, 0xC0};
    // The loop below recognises the second entry by its address, so SubstAll must stay there and
    // the loop must take the steps by reference.
    Step steps[] = {decStep(&Utf8nToUtf16nSubst, 0xFFFD), decStep(&Utf8nToUtf16nSubstAll),
                    decStep(&Utf8nToUtf16nNoCCSubst, '?'), dec(&Utf8nToUtf16nGDOld)};
    for (int round = 0; round < 2000; ++round) {
        Elems in(rng() % 20);
        for (auto& b : in) b = pick[rng() % std::size(pick)];
        for (const Step& s : steps) {
            Outcome whole = oneShot(s, in);
            // Input that fails as a whole has no complete output to compare chunks with.
            if (whole.rc != 0) continue;
            // Policy 3 substitutes a sequence cut by the end of a chunk, so
            // it gets all input at once; the others must resume after 512.
            Outcome c = chunked(s, in, rng, &s == &steps[1] ? 0 : 4, 5);
            ASSERT_EQ(c.rc, 0) << hex(in);
            ASSERT_EQ(hex(c.out), hex(whole.out)) << hex(in);
        }
    }
}

// ---------------------------------------------------------------------------
// Every scalar value against ICU and glibc iconv.

std::u16string allScalars() {
    std::u16string s;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are no scalar values, and a lone one would be ill-formed for ICU and iconv
        // alike.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x10000) {
            s.push_back(static_cast<char16_t>(c));
        } else {
            s.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            s.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return s;
}

// Copies the units in memory order, which matches the "UTF-16LE" given to iconv on a little-endian
// machine.
std::string bytes(const VUN_UTF16* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n * 2);
}

template <class Fn>
std::string encodeAll(Fn fn, const std::u16string& s) {
    // One unit needs at most three bytes, and a pair needs four for its two units, so three per
    // unit is always enough.
    std::string out(s.size() * 3 + 4, '\0');
    const VUN_UTF16* sp = s.data();
    auto* dp = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(fn(&sp, s.data() + s.size(), &dp, dp + out.size()), 0);
    // The converter has moved dp to the end of what it wrote, so the distance from the start is
    // the length. A search for a terminator would fail, as U+0000 is part of the text.
    out.resize(static_cast<size_t>(dp - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

template <class Fn>
std::u16string decodeAll(Fn fn, const std::string& b) {
    // A decoder writes no more units than it reads bytes: four bytes give at most two units, and
    // ASCII gives one each.
    std::u16string out(b.size() + 4, u'\0');
    auto* sp = reinterpret_cast<const unsigned char*>(b.data());
    VUN_UTF16* dp = out.data();
    EXPECT_EQ(fn(&sp, sp + b.size(), &dp, dp + out.size()), 0);
    out.resize(static_cast<size_t>(dp - out.data()));
    return out;
}

std::u16string swapped(std::u16string s) {
    for (auto& u : s) u = static_cast<char16_t>(__builtin_bswap16(u));
    return s;
}

TEST(AllScalars, EncodersMatchIcuAndIconv) {
    const std::u16string all = allScalars();
    const std::string want = icuUtf8(all);
    // ICU and iconv are compared with each other first, so a later mismatch points at the
    // converter and not at the reference.
    EXPECT_EQ(iconvAll("UTF-8", "UTF-16LE", bytes(all.data(), all.size())), want);
    // The NoCC encoders have no line here: the text begins with U+0000, which they refuse.
    EXPECT_EQ(encodeAll(&Utf16nToUtf8n, all), want);
    EXPECT_EQ(encodeAll(&Utf16nToUtf8nGD, all), want);
    EXPECT_EQ(encodeAll(&Utf16nToUtf8nSubstAll, all), want);
    EXPECT_EQ(encodeAll(&Utf16nToUtf8nOld, all), want);
    EXPECT_EQ(encodeAll(&Utf16nToUtf8nSubstAllOld, all), want);
    EXPECT_EQ(encodeAll(&Utf16nToUtf8nGDOld, all), want);
    const std::u16string sw = swapped(all);
    EXPECT_EQ(encodeAll(&Utf16nSwToUtf8n, sw), want);
    EXPECT_EQ(encodeAll(&Utf16nSwToUtf8nGD, sw), want);
}

TEST(AllScalars, DecodersMatchIcuAndIconv) {
    const std::u16string all = allScalars();
    const std::string utf8 = icuUtf8(all);
    std::u16string icu(all.size(), u'\0');
    int32_t len = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strFromUTF8WithSub(icu.data(), static_cast<int32_t>(icu.size()), &len, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &ec);
    ASSERT_TRUE(U_SUCCESS(ec));
    icu.resize(static_cast<size_t>(len));
    // Confirms that ICU brings the text back unchanged, so all itself can serve as the expected
    // value below.
    ASSERT_EQ(icu, all);
    ASSERT_EQ(iconvAll("UTF-16LE", "UTF-8", utf8), bytes(all.data(), all.size()));
    // Gives a six-argument decoder the four-argument form decodeAll calls, with neither substitute
    // nor counter. Any ill-formed spot would then show up as a nonzero result, except under
    // SubstAll, where the text would differ.
    auto nosub = [](auto fn) {
        return [fn](Src8 a, const unsigned char* b, Dst16 c, VUN_UTF16* d) {
            return fn(a, b, c, d, nullptr, nullptr);
        };
    };
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubst), utf8), all);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubstAll), utf8), all);
    // The strict decoder can take part because the text has no three-byte surrogates.
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubstStrict), utf8), all);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubstOld), utf8), all);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubstAllOld), utf8), all);
    EXPECT_EQ(decodeAll(&Utf8nToUtf16nGD, utf8), all);
    EXPECT_EQ(decodeAll(&Utf8nToUtf16nGDOld, utf8), all);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSwSubst), utf8), swapped(all));
    EXPECT_EQ(decodeAll(&Utf8nToUtf16nSwGD, utf8), swapped(all));
}

TEST(AllScalars, OneByOneAtTheBufferEdge) {
    // Each character alone, into a destination of exactly its size and of one
    // less, at the very end of an allocation.
    std::unique_ptr<unsigned char[]> b8[5];
    std::unique_ptr<VUN_UTF16[]> b16[3];
    // The index is the room, so every size has a block that ends exactly where the room does.
    // Index 0 still gets one element, although none may be used.
    for (int n = 0; n < 5; ++n) b8[n].reset(new unsigned char[n ? n : 1]);
    for (int n = 0; n < 3; ++n) b16[n].reset(new VUN_UTF16[n ? n : 1]);
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        VUN_UTF16 u[2];
        size_t nu = 1;
        if (c < 0x10000) {
            u[0] = static_cast<VUN_UTF16>(c);
        } else {
            u[0] = static_cast<VUN_UTF16>(0xD800 + ((c - 0x10000) >> 10));
            u[1] = static_cast<VUN_UTF16>(0xDC00 + ((c - 0x10000) & 0x3FF));
            nu = 2;
        }
        // The length comes from the value ranges and not from the converter, so the converter is
        // held to the shortest form.
        int nb = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        for (int room : {nb, nb - 1}) {
            const VUN_UTF16* sp = u;
            unsigned char* dp = b8[room].get();
            int rc = Utf16nToUtf8n(&sp, u + nu, &dp, b8[room].get() + room);
            // With one byte less there must be no partial character: dp stays at the start of the
            // block.
            ASSERT_EQ(rc, room == nb ? 0 : 32) << c;
            ASSERT_EQ(dp - b8[room].get(), room == nb ? nb : 0) << c;
        }
        unsigned char enc[4];
        // The shorter run used the block one size smaller, so this one still holds the complete
        // encoding from the exact run.
        std::memcpy(enc, b8[nb].get(), static_cast<size_t>(nb));
        for (size_t room : {nu, nu - 1}) {
            const unsigned char* sp = enc;
            VUN_UTF16* dp = b16[room].get();
            int rc = Utf8nToUtf16nSubst(&sp, enc + nb, &dp, b16[room].get() + room, nullptr, nullptr);
            ASSERT_EQ(rc, room == nu ? 0 : 32) << c;
            ASSERT_EQ(static_cast<size_t>(dp - b16[room].get()), room == nu ? nu : 0) << c;
            if (room == nu) {
                // The units are back where they began, so this closes the round trip for each
                // value.
                ASSERT_EQ(std::memcmp(b16[room].get(), u, nu * 2), 0) << c;
            }
        }
    }
}

TEST(Surrogates, PairsInThreeByteFormsMatchIcuCesu8) {
    UErrorCode ec = U_ZERO_ERROR;
    UConverter* cesu = ucnv_open("CESU-8", &ec);
    ASSERT_TRUE(U_SUCCESS(ec));
    std::u16string text;
    // The step 0x3F1 is 1009, which shares no factor with 1024, so both the high and the low half
    // vary from one sample to the next. About 1040 pairs are tested.
    for (uint32_t c = 0x10000; c <= 0x10FFFF; c += 0x3F1) {
        text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        text.push_back(u'x');
    }
    std::string b(text.size() * 3 + 8, '\0');
    int32_t n = ucnv_fromUChars(cesu, b.data(), static_cast<int32_t>(b.size()), text.data(),
                                static_cast<int32_t>(text.size()), &ec);
    ASSERT_TRUE(U_SUCCESS(ec));
    b.resize(static_cast<size_t>(n));
    ucnv_close(cesu);
    // Makes sure that ICU really wrote surrogates as two three-byte forms. The first character,
    // U+10000, is D800 DC00 and so takes six bytes instead of four.
    ASSERT_EQ(b.substr(0, 6), std::string("\xED\xA0\x80\xED\xB0\x80", 6));
    auto nosub = [](auto fn) {
        return [fn](Src8 a, const unsigned char* e, Dst16 c, VUN_UTF16* d) {
            return fn(a, e, c, d, nullptr, nullptr);
        };
    };
    // The strict decoder is missing from this list, as it refuses exactly these forms.
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubst), b), text);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubstAll), b), text);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nNoCCSubst), b), text);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubstOld), b), text);
    EXPECT_EQ(decodeAll(&Utf8nToUtf16nGD, b), text);
    EXPECT_EQ(decodeAll(&Utf8nToUtf16nGDOld, b), text);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSwSubst), b), swapped(text));
}

TEST(Surrogates, LoneUnitsMatchPythonSurrogatepass) {
    FILE* p = popen(
        "python3 -c \"import sys; sys.stdout.write(''.join(chr(c) for c in range(0xD800, 0xE000))"
        ".encode('utf-8', 'surrogatepass').hex())\"",
        "r");
    ASSERT_NE(p, nullptr);
    std::string hexText;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) hexText.append(buf, n);
    // A missing interpreter or a failed script gives a nonzero status, so the test fails here
    // before an empty text is compared.
    ASSERT_EQ(pclose(p), 0);
    std::string want;
    // The script prints hex, two digits for each byte, so no raw bytes pass through its text
    // output.
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        want.push_back(static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(want.size(), 2048u * 3);
    // One unit per call: adjacent high and low units would pair up.
    std::string got;
    for (char16_t u = 0xD800; u <= 0xDFFF && u >= 0xD800; ++u) {
        std::u16string one(1, u);
        one += u'x';  // a high unit must not be the last
        std::string e = encodeAll(&Utf16nToUtf8nGD, one);
        // Takes off the byte of the added 'x', leaving the three bytes of the lone unit.
        got += e.substr(0, e.size() - 1);
        std::string sw = encodeAll(&Utf16nSwToUtf8nGD, swapped(one));
        ASSERT_EQ(sw, e);
    }
    EXPECT_EQ(got, want);
    auto nosub = [](auto fn) {
        return [fn](Src8 a, const unsigned char* e, Dst16 c, VUN_UTF16* d) {
            return fn(a, e, c, d, nullptr, nullptr);
        };
    };
    std::u16string lone;
    // All units stand in order, so DBFF and DC00 are neighbours. They come from separate
    // three-byte forms and must still be decoded as two single units.
    for (char16_t u = 0xD800; u <= 0xDFFF && u >= 0xD800; ++u) lone.push_back(u);
    EXPECT_EQ(decodeAll(nosub(&Utf8nToUtf16nSubst), want), lone);
}

// ---------------------------------------------------------------------------
// The hook itself.

TEST(ErrorHook, NullRestoresTheDefaultAndTheDefaultReturnsTheClass) {
    // Calls the default directly: it gives back the class passed as its first argument, which is
    // how 512 and 2048 reach the callers of the converters.
    EXPECT_EQ(rscph_rscpe__error(512, u'O', -1, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0),
              512);
    duviSetHook_rscpe__error([](int, VUN_UTF16, int, const VUN_UTF16*, int, int, const VUN_UTF16*,
                                const VUN_UTF16*, const VUN_UTF16*, int, const VUN_UTF16*,
                                int) { return 7; });
    // The converter returns whatever the hook answers, so 7 takes the place of 2048 for the lone
    // low half.
    EXPECT_EQ(oneShot(enc(&Utf16nToUtf8n), {0xDC00}).rc, 7);
    // The hook is shared by the whole process, so it has to be put back, or later tests would see
    // 7 for each report.
    duviSetHook_rscpe__error(nullptr);
    EXPECT_EQ(duviHook_rscpe__error.load(), &rscph_rscpe__error);
    // A real conversion confirms that the restored default is in use again, beyond the pointer
    // being equal.
    EXPECT_EQ(oneShot(enc(&Utf16nToUtf8n), {0xDC00}).rc, 2048);
}

}  // namespace
