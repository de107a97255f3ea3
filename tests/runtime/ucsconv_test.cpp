// UCS-2 and UCS-4 converters: the convention and report numbers of every
// member, the edge cases of each rule, well-formed text against glibc iconv
// (UCS-2LE/BE, UCS-4LE/BE) and ICU (UTF-32), and the UTF-16 copies.
#include "runtime/conv_harness.h"

using namespace convtest;

namespace {

using Unit8 = unsigned char;
using Unit16 = VUN_UTF16;

// Binds a six-argument decoder to a fixed substitute and counter, giving a Step that is called
// like the four-argument ones. With the default, no substitute, the rows below expect malformed
// input to end in 2048. With one, they expect the substitute in the output and one count for each
// replacement.
template <class D>
Step decStep(int (*fn)(const Unit8**, const Unit8*, D**, D*, const int*, int*),
             std::optional<int> sub = std::nullopt, int* counter = nullptr) {
    return substStep(fn, sub, counter);
}

// The kind fixes three things in the tests: which situation table applies, whether the input is
// code values or UTF-8 bytes, and whether swapping works on 16-bit or 32-bit units.
enum class Kind { EncU2, EncU4, DecU2, DecU4 };

// Encoder situations: control, beyond 31 bits, full.
const std::vector<Situation>& encSituations() {
    // The order is part of the contract, because Member::numbers is matched to this table by
    // index. In the last entry U+20AC needs three bytes, so it cannot fit into two, and even less
    // after the 0x41 that the report test puts in front.
    static const std::vector<Situation> s = {
        {2048, u"control code not allowed", {0x01}, 16},
        {2048, u"UCS-4 has only 31 bits.", {0x80000000u}, 16},
        {32, u"dest buffer overflow", {0x20AC}, 2},
    };
    return s;
}

// One converter under test with everything the shared tests need to know about it. The module and
// numbers are what a report must carry, so a changed report site in a converter has to be changed
// here too.
struct Member {
    std::string name;
    Step step;
    Kind kind;
    bool swapped;
    std::u16string module;
    // Holds one entry per situation in table order: three for encoders, twelve for decoders. The
    // report test asserts the size before it indexes.
    std::vector<int> numbers;
    // Applies to decoders alone, as the expected text of situation 3, the cut sequence. The GD
    // decoders override it with a shorter text.
    std::u16string cutText = u"source exhausted within a char";
};

// Marks a situation that the report test skips for this member, either because the member accepts
// such input or because it handles it without that report. UCS-4 decoders have it at "beyond", for
// example, since their elements can hold those values.
constexpr int X = -1;
// The names ending in r belong to the members that work on units in host order, those ending in w
// to the swapped ones.
const std::u16string k82r = u"krn/duvi/rscpu82r", k82w = u"krn/duvi/rscpu82w";
const std::u16string k84r = u"krn/duvi/rscpu84r", k84w = u"krn/duvi/rscpu84w";

std::vector<Member> members() {
    // These wrappers name the source unit first and the destination unit second. They suit
    // four-argument converters, so the Subst decoders go through decStep instead.
    auto e2 = [](auto fn) { return makeStep<Unit16, Unit8>(fn); };
    auto e4 = [](auto fn) { return makeStep<uint32_t, Unit8>(fn); };
    auto d2 = [](auto fn) { return makeStep<Unit8, Unit16>(fn); };
    auto d4 = [](auto fn) { return makeStep<Unit8, uint32_t>(fn); };
    const std::u16string gdCut = u"source exhausted";
    // Encoder numbers follow the order of encSituations: control, beyond 31 bits, full. The GD
    // encoders list just the full buffer, because a value beyond 31 bits becomes U+FFFD there and
    // the call still returns 0. The GD decoders likewise list just full and cut.
    return {
        {"U2nToUtf8n", e2(&U2nToUtf8n), Kind::EncU2, false, k82r, {X, X, 13}},
        {"U2nSwToUtf8n", e2(&U2nSwToUtf8n), Kind::EncU2, true, k82w, {X, X, 13}},
        {"U2nToUtf8nNoCC", e2(&U2nToUtf8nNoCC), Kind::EncU2, false, k82r, {16, X, 33}},
        {"U2nSwToUtf8nNoCC", e2(&U2nSwToUtf8nNoCC), Kind::EncU2, true, k82w, {16, X, 33}},
        {"U4nToUtf8n", e4(&U4nToUtf8n), Kind::EncU4, false, k84r, {X, 14, 13}},
        {"U4nSwToUtf8n", e4(&U4nSwToUtf8n), Kind::EncU4, true, k84w, {X, 14, 13}},
        {"U4nToUtf8nNoCC", e4(&U4nToUtf8nNoCC), Kind::EncU4, false, k84r, {16, 14, 33}},
        {"U4nSwToUtf8nNoCC", e4(&U4nSwToUtf8nNoCC), Kind::EncU4, true, k84w, {16, 14, 33}},
        {"U4nToUtf8nGD", e4(&U4nToUtf8nGD), Kind::EncU4, false, k84r, {X, X, 2}},
        {"U4nSwToUtf8nGD", e4(&U4nSwToUtf8nGD), Kind::EncU4, true, k84w, {X, X, 2}},
        // Decoders: full, control near end, start near end, cut, control,
        // start, C1 control, follow-up, overlong, surrogate, beyond, pair full.
        {"Utf8nToU2nGD",
         d2(&Utf8nToU2nGD),
         Kind::DecU2,
         false,
         k82r,
         {4, X, X, 3, X, X, X, X, X, X, X, X},
         gdCut},
        {"Utf8nToU2nSwGD",
         d2(&Utf8nToU2nSwGD),
         Kind::DecU2,
         true,
         k82w,
         {4, X, X, 3, X, X, X, X, X, X, X, X},
         gdCut},
        {"Utf8nToU2nSubst",
         decStep<Unit16>(&Utf8nToU2nSubst),
         Kind::DecU2,
         false,
         k82r,
         {6, X, 11, 7, X, 10, X, 8, 17, X, 12, X}},
        {"Utf8nToU2nSwSubst",
         decStep<Unit16>(&Utf8nToU2nSwSubst),
         Kind::DecU2,
         true,
         k82w,
         {6, X, 11, 7, X, 10, X, 8, 17, X, 12, X}},
        {"Utf8nToU2nNoCCSubst",
         decStep<Unit16>(&Utf8nToU2nNoCCSubst),
         Kind::DecU2,
         false,
         k82r,
         {18, 19, 20, 21, 22, 23, 28, 25, 24, X, 26, X}},
        {"Utf8nToU2nSwNoCCSubst",
         decStep<Unit16>(&Utf8nToU2nSwNoCCSubst),
         Kind::DecU2,
         true,
         k82w,
         {18, 19, 20, 21, 22, 23, 28, 25, 24, X, 26, X}},
        {"Utf8nToU4nGD",
         d4(&Utf8nToU4nGD),
         Kind::DecU4,
         false,
         k84r,
         {4, X, X, 3, X, X, X, X, X, X, X, X},
         gdCut},
        {"Utf8nToU4nSwGD",
         d4(&Utf8nToU4nSwGD),
         Kind::DecU4,
         true,
         k84w,
         {4, X, X, 3, X, X, X, X, X, X, X, X},
         gdCut},
        {"Utf8nToU4nSubst",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         Kind::DecU4,
         false,
         k84r,
         {6, X, 11, 7, X, 10, X, 8, 17, X, X, X}},
        {"Utf8nToU4nSwSubst",
         decStep<uint32_t>(&Utf8nToU4nSwSubst),
         Kind::DecU4,
         true,
         k84w,
         {6, X, 11, 7, X, 10, X, 8, 17, X, X, X}},
        {"Utf8nToU4nNoCCSubst",
         decStep<uint32_t>(&Utf8nToU4nNoCCSubst),
         Kind::DecU4,
         false,
         k84r,
         {18, 19, 20, 21, 22, 23, 28, 25, 24, X, X, X}},
        {"Utf8nToU4nSwNoCCSubst",
         decStep<uint32_t>(&Utf8nToU4nSwNoCCSubst),
         Kind::DecU4,
         true,
         k84w,
         {18, 19, 20, 21, 22, 23, 28, 25, 24, X, X, X}},
    };
}

bool isDec(Kind k) { return k == Kind::DecU2 || k == Kind::DecU4; }

// Well-formed sample: BMP only for UCS-2, with a six-byte form for UCS-4.
Elems sample(const Member& m) {
    // The values sit on the length limits: 0x7FF is the last two-byte form, 0x800 the first
    // three-byte form and 0xFFFF the last. Control codes must stay out, because the NoCC members
    // run on this sample too and have to return 0.
    Elems values = {0x61, 0xE9, 0x20AC, 0x4E2D, 0xFFFF, 0x800, 0x7FF, 0x7A};
    if (m.kind == Kind::EncU4 || m.kind == Kind::DecU4) {
        // Adds two four-byte forms, the first five-byte value, the largest six-byte value and a
        // surrogate, which these converters treat as an ordinary three-byte value.
        values.insert(values.end(), {0x1F600, 0x10FFFF, 0x200000, 0x7FFFFFFF, 0xD800});
    }
    // Swapping matters for encoder input alone. Both decoder variants read the same UTF-8 bytes
    // and differ in the elements they write.
    if (!isDec(m.kind))
        return m.swapped ? (m.kind == Kind::EncU2 ? swapUnits(values) : swapU4(values)) : values;
    Elems bytes;
    for (uint32_t v : values) {
        unsigned char b[6];
        // The length follows the original six-byte UTF-8 scheme, up to 31 bits, so the limits go
        // beyond the four bytes of present-day UTF-8.
        int n = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5 : 6;
        // Lead byte marks indexed by sequence length. The entry for length 1 is zero, which leaves
        // ASCII unchanged, and index 0 is not reached.
        static const unsigned char mark[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
        uint32_t w = v;
        // Fills the follow bytes from the last to the first, six bits each, and leaves the lead
        // bits in w. For 0x20AC, n is 3: b[2] is 0xAC with w now 0x82, b[1] is 0x82 with w now 2,
        // and the lead becomes 0xE0 | 2 = 0xE2.
        for (int i = n - 1; i > 0; --i, w >>= 6) b[i] = static_cast<unsigned char>(0x80 | (w & 0x3F));
        b[0] = static_cast<unsigned char>(w | mark[n]);
        bytes.insert(bytes.end(), b, b + n);
    }
    return bytes;
}

class UcsConvention : public ::testing::TestWithParam<Member> {};

TEST_P(UcsConvention, EmptyExactAndResume) {
    const Member& m = GetParam();
    // The arguments are the input, the start and end of the range to convert, and the room in
    // destination elements. An empty range must succeed without touching anything, even though
    // there is room.
    Outcome e = m.step({}, 0, 0, 4);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.consumed, 0u);
    EXPECT_TRUE(e.out.empty());
    Elems in = sample(m);
    Outcome full = oneShot(m.step, in);
    ASSERT_EQ(full.rc, 0);
    ASSERT_EQ(full.consumed, in.size());
    // Room for exactly the output must be enough. A converter that demanded space for the longest
    // form before every character would fail here.
    Outcome exact = m.step(in, 0, in.size(), full.out.size());
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.out, full.out);
    // With one element less the last character no longer fits, and the converter must say so with
    // 32.
    EXPECT_EQ(m.step(in, 0, in.size(), full.out.size() - 1).rc, 32);
    // A fixed seed gives the same chunk sizes on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(17);
    for (int round = 0; round < 200; ++round) {
        // Chunk and buffer limits vary with the round, and the joined output must equal the
        // one-shot result. Encoders get six more elements of room because a single UCS-4 value can
        // take six bytes and could otherwise never be written. Decoders write one element per
        // character, so a room of one still makes progress.
        Outcome c = chunked(m.step, in, rng, 1 + round % 5, 1 + round % 7 + (isDec(m.kind) ? 0 : 6));
        ASSERT_EQ(c.rc, 0) << round;
        ASSERT_EQ(c.out, full.out) << round;
    }
}

TEST_P(UcsConvention, EveryReportStopsOnTheCharacterAndNamesItsSite) {
    const Member& m = GetParam();
    const auto& sits = isDec(m.kind) ? decSituations() : encSituations();
    ASSERT_EQ(m.numbers.size(), sits.size());
    for (size_t i = 0; i < sits.size(); ++i) {
        if (m.numbers[i] == X) continue;
        const Situation& s = sits[i];
        // A convertible character comes first, so the offending one is not at the start of the
        // input and a converter that reported the start would be noticed.
        Elems in = {0x41};
        in.insert(in.end(), s.input.begin(), s.input.end());
        // The swap comes after the input is put together, so that the leading 0x41 is swapped as
        // well and becomes 0x4100. In the 32-bit case 0x80000000 becomes 0x80.
        if (m.swapped && m.kind == Kind::EncU2) in = swapUnits(in);
        if (m.swapped && m.kind == Kind::EncU4) in = swapU4(in);
        // A situation without a text of its own takes the UCS-2 range message, spelled just as the
        // converters report it. Index 3 of the decoder table is the cut sequence, whose wording
        // depends on the member.
        std::u16string text = s.text ? s.text : u"UTF-8 bejond UCS-2";
        if (i == 3 && isDec(m.kind)) text = m.cutText;
        SCOPED_TRACE(i);
        expectReportSite(m.step, in, s, m.module, m.numbers[i], text);
    }
}

TEST_P(UcsConvention, RandomInputStaysInsideItsBuffers) {
    const Member& m = GetParam();
    std::mt19937 rng(23);
    for (int round = 0; round < 2000; ++round) {
        size_t n = rng() % 20;
        Elems in(n);
        for (auto& e : in) {
            switch (m.kind) {
                case Kind::EncU2:
                    e = rng() % 65536;
                    break;
                case Kind::EncU4:
                    // Half of the values span all 32 bits, so many exceed the 31-bit limit. The
                    // other half stay below 0x300 to hit control codes and the one-byte and
                    // two-byte forms, which full-range values would almost never reach.
                    e = rng() % 2 ? rng() : rng() % 0x300;
                    break;
                default:
                    // Two thirds of the bytes come from the upper half, so that lead and follow
                    // bytes meet often enough to form sequences, whole or broken.
                    e = rng() % 3 ? 0x80 + rng() % 0x80 : rng() % 256;
                    break;
            }
        }
        // The start may equal n, which gives an empty range at the end of a non-empty buffer. The
        // room below may be zero as well.
        size_t from = n ? rng() % (n + 1) : 0;
        size_t room = rng() % 40;
        expectDocumented(m.step(in, from, n, room), n - from, room);
    }
}

// The member name becomes the test name suffix, so names in the table must be unique and limited
// to letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(AllMembers, UcsConvention, ::testing::ValuesIn(members()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Edge cases.

TEST(UcsEncoders, EdgeCases) {
    auto e2 = [](auto fn) { return makeStep<Unit16, Unit8>(fn); };
    auto e4 = [](auto fn) { return makeStep<uint32_t, Unit8>(fn); };
    // Consumed counts source units, not bytes, and on 32 or 2048 it stops before the offending
    // character. UCS-2 encoders do not combine surrogates: the pair D83D DE00 yields two
    // three-byte forms. For swapped rows reverse the bytes first: 0xAC200000 is 0x20AC, hence E2
    // 82 AC.
    struct Row {
        const char* what;
        Step step;
        Elems in;
        size_t room;
        int rc;
        size_t consumed;
        Elems out;
    } rows[] = {
        {"surrogate unit", e2(&U2nToUtf8n), {0xD800}, 8, 0, 1, {0xED, 0xA0, 0x80}},
        {"pair stays two units",
         e2(&U2nToUtf8n),
         {0xD83D, 0xDE00},
         8,
         0,
         2,
         {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}},
        {"swapped unit", e2(&U2nSwToUtf8n), {0x4100}, 8, 0, 1, {0x41}},
        {"no room for U+0800", e2(&U2nToUtf8n), {0x800}, 2, 32, 0, {}},
        {"nocc U+0020", e2(&U2nToUtf8nNoCC), {0x20, 0xA0}, 8, 0, 2, {0x20, 0xC2, 0xA0}},
        {"31 bits", e4(&U4nToUtf8n), {0x7FFFFFFF}, 8, 0, 1, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {"largest of five bytes", e4(&U4nToUtf8n), {0x3FFFFFF}, 8, 0, 1, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
        {"smallest of six bytes",
         e4(&U4nToUtf8n),
         {0x4000000},
         8,
         0,
         1,
         {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {"five bytes", e4(&U4nToUtf8n), {0x200000}, 8, 0, 1, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {"beyond 31 bits", e4(&U4nToUtf8n), {0x41, 0x80000000u}, 8, 2048, 1, {0x41}},
        {"beyond 31 bits nocc", e4(&U4nToUtf8nNoCC), {0x80000000u}, 8, 2048, 0, {}},
        {"beyond 31 bits sw nocc", e4(&U4nSwToUtf8nNoCC), {0x80}, 8, 2048, 0, {}},
        {"beyond 31 bits gd", e4(&U4nToUtf8nGD), {0xFFFFFFFFu, 0x41}, 8, 0, 2, {0xEF, 0xBF, 0xBD, 0x41}},
        {"beyond 31 bits sw gd", e4(&U4nSwToUtf8nGD), {0x80}, 8, 0, 1, {0xEF, 0xBF, 0xBD}},
        {"swapped value", e4(&U4nSwToUtf8n), {0xAC200000u}, 8, 0, 1, {0xE2, 0x82, 0xAC}},
        {"surrogate value", e4(&U4nToUtf8n), {0xDC00}, 8, 0, 1, {0xED, 0xB0, 0x80}},
    };
    for (const auto& r : rows) {
        Outcome o = r.step(r.in, 0, r.in.size(), r.room);
        SCOPED_TRACE(r.what);
        expectOutcome(o, r.rc, r.consumed, r.out);
    }
    // Control codes, both directions of the NoCC pair.
    for (uint32_t u = 0; u < 0x100; ++u) {
        // Covers the codes below 0x20, then 0x7F and the C1 range up to 0x9F. The encoders refuse
        // U+0080 too, whereas the decoder table below expects C2 80 to pass, so the two directions
        // do not share one range.
        bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F);
        EXPECT_EQ(oneShot(e2(&U2nToUtf8nNoCC), {u}).rc, control ? 2048 : 0) << u;
        EXPECT_EQ(oneShot(e2(&U2nSwToUtf8nNoCC), swapUnits({u})).rc, control ? 2048 : 0) << u;
        EXPECT_EQ(oneShot(e4(&U4nToUtf8nNoCC), {u}).rc, control ? 2048 : 0) << u;
        EXPECT_EQ(oneShot(e4(&U4nSwToUtf8nNoCC), swapU4({u})).rc, control ? 2048 : 0) << u;
    }
}

// For the GD decoders a stray 0x80 passes through as a value if enough input follows, which is why
// that row carries six letters after it. Near the end of the input the same byte is taken for a
// cut sequence and gives 512.
TEST(UcsDecoders, EdgeCases) {
    // All substituting rows share this counter, while the expected counts are per row: 1 after a
    // single bad sequence, 4 for the row that joins four of them.
    static int count;
    const int S = '?';
    // What a substitute swallows depends on the error. An overlong C0 80 or a value beyond UCS-2
    // is replaced as a whole, but a bad follow byte costs the lead byte alone: E4 41 42 becomes
    // '?', 'A', 'B'. A cut sequence is not replaced even with a substitute set. It returns 512 and
    // stays unread, so that the caller can supply the rest.
    const DecRow rows[] = {
        {"surrogate form", decStep<Unit16>(&Utf8nToU2nSubst), {0xED, 0xA0, 0x80}, 0, 3, {0xD800}},
        {"overlong sub", decStep<Unit16>(&Utf8nToU2nSubst, S, &count), {0xC0, 0x80}, 0, 2, {'?'}, 1},
        {"follow sub",
         decStep<Unit16>(&Utf8nToU2nSubst, S, &count),
         {0xE4, 0x41, 0x42},
         0,
         3,
         {'?', 'A', 'B'},
         1},
        {"start sub", decStep<Unit16>(&Utf8nToU2nSubst, S, &count), {0xFE}, 0, 1, {'?'}, 1},
        {"beyond ucs2 sub",
         decStep<Unit16>(&Utf8nToU2nSubst, S, &count),
         {0xF0, 0x90, 0x80, 0x80},
         0,
         4,
         {'?'},
         1},
        {"all four",
         decStep<Unit16>(&Utf8nToU2nSubst, S, &count),
         {0xC0, 0x80, 0xE4, 0x41, 0x42, 0xFE, 0xF0, 0x90, 0x80, 0x80},
         0,
         10,
         {'?', '?', 'A', 'B', '?', '?'},
         4},
        {"overlong", decStep<Unit16>(&Utf8nToU2nSubst), {0xC0, 0x80}, 2048, 0, {}},
        {"follow", decStep<Unit16>(&Utf8nToU2nSubst), {0xE4, 0x41, 0x42}, 2048, 0, {}},
        {"start", decStep<Unit16>(&Utf8nToU2nSubst), {0xFE}, 2048, 0, {}},
        {"beyond ucs2", decStep<Unit16>(&Utf8nToU2nSubst), {0xF0, 0x90, 0x80, 0x80}, 2048, 0, {}},
        {"cut with sub", decStep<Unit16>(&Utf8nToU2nSubst, S, &count), {0x41, 0xE4, 0xB8}, 512, 1, {'A'}},
        {"cut ucs4 with sub", decStep<uint32_t>(&Utf8nToU4nSubst, S, &count), {0xE4, 0xB8}, 512, 0, {}},
        {"nocc refuses", decStep<Unit16>(&Utf8nToU2nNoCCSubst), {0x1F}, 2048, 0, {}},
        {"nocc c2 81", decStep<Unit16>(&Utf8nToU2nNoCCSubst), {0xC2, 0x81}, 2048, 0, {}},
        {"nocc c2 80", decStep<Unit16>(&Utf8nToU2nNoCCSubst), {0xC2, 0x80, 0x20}, 0, 3, {0x80, 0x20}},
        {"nocc subs",
         decStep<Unit16>(&Utf8nToU2nNoCCSubst, S, &count),
         {0x00, 0x7F, 0xC2, 0x9F, 0x41},
         0,
         5,
         {'?', '?', '?', 'A'},
         3},
        {"sw substitute", decStep<Unit16>(&Utf8nToU2nSwSubst, S, &count), {0x80}, 0, 1, {0x3F00}, 1},
        {"ucs4 four bytes", decStep<uint32_t>(&Utf8nToU4nSubst), {0xF0, 0x90, 0x80, 0x80}, 0, 4, {0x10000}},
        {"ucs4 five bytes",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         {0xF8, 0x88, 0x80, 0x80, 0x80},
         0,
         5,
         {0x200000}},
        {"ucs4 six bytes",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF},
         0,
         6,
         {0x7FFFFFFF}},
        // The shortest form of each length, and one below it.
        {"ucs4 four bytes overlong",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         {0xF0, 0x8F, 0xBF, 0xBF},
         2048,
         0,
         {}},
        {"ucs4 five bytes overlong",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         {0xF8, 0x87, 0xBF, 0xBF, 0xBF},
         2048,
         0,
         {}},
        {"ucs4 six bytes shortest",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80},
         0,
         6,
         {0x4000000}},
        {"ucs4 six bytes overlong",
         decStep<uint32_t>(&Utf8nToU4nSubst),
         {0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF},
         2048,
         0,
         {}},
        {"ucs4 whole substitute",
         decStep<uint32_t>(&Utf8nToU4nSubst, 0x12345678, &count),
         {0xFF},
         0,
         1,
         {0x12345678},
         1},
        {"ucs4 sw substitute",
         decStep<uint32_t>(&Utf8nToU4nSwSubst, 0x12345678, &count),
         {0xFF},
         0,
         1,
         {0x78563412},
         1},
        {"u2 gd stray",
         makeStep<Unit8, Unit16>(&Utf8nToU2nGD),
         {0x80, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41},
         0,
         7,
         {0x80, 'A', 'A', 'A', 'A', 'A', 'A'}},
        {"u2 gd beyond", makeStep<Unit8, Unit16>(&Utf8nToU2nGD), {0xF0, 0x90, 0x80, 0x80}, 0, 4, {0xFFFD}},
        {"u2 gd cut", makeStep<Unit8, Unit16>(&Utf8nToU2nGD), {0x41, 0x80}, 512, 1, {'A'}},
        {"u4 gd six",
         makeStep<Unit8, uint32_t>(&Utf8nToU4nGD),
         {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80},
         0,
         6,
         {0x4000000}},
        {"u4 gd largest",
         makeStep<Unit8, uint32_t>(&Utf8nToU4nGD),
         {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF},
         0,
         6,
         {0x7FFFFFFF}},
        {"u4 gd one above the largest",
         makeStep<Unit8, uint32_t>(&Utf8nToU4nGD),
         {0xFC, 0x00, 0x80, 0x80, 0x80, 0x80},
         0,
         6,
         {0xFFFD}},
        {"u4 gd bad follow",
         makeStep<Unit8, uint32_t>(&Utf8nToU4nGD),
         {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         0,
         6,
         {0xFFFD}},
    };
    expectDecRows(rows, count);
    // A cut sequence resumes once its last byte arrives.
    Elems in = {0xE4, 0xB8, 0xAD};
    // The same three bytes are offered twice from the start. Up to the second byte the result is
    // 512, and with the third they give 4E2D.
    EXPECT_EQ(decStep<Unit16>(&Utf8nToU2nSubst, S)(in, 0, 2, 4).rc, 512);
    EXPECT_EQ(hex(decStep<Unit16>(&Utf8nToU2nSubst, S)(in, 0, 3, 4).out), "4E2D");
}

TEST(UcsDecoders, SwappedMembersWriteSwappedElements) {
    std::mt19937 rng(31);
    // The set mixes lead bytes of several lengths with follow bytes and control codes. Random
    // draws from it often give valid, overlong and cut sequences, where uniform bytes would mostly
    // give plain errors.
    const uint32_t pick[] = {0x41, 0x00, 0x7F, 0x80, 0xC2, 0x85, 0xE4, 0xB8, 0xAD, 0xF0, 0x90, 0xFD, 0xBF};
    // The Subst pair uses 0xFFFD, whose two bytes differ, so a substitute written unswapped would
    // show. The NoCC pair has no substitute and so also covers the refusing path.
    std::pair<Step, Step> u2[] = {
        {decStep<Unit16>(&Utf8nToU2nSubst, 0xFFFD), decStep<Unit16>(&Utf8nToU2nSwSubst, 0xFFFD)},
        {decStep<Unit16>(&Utf8nToU2nNoCCSubst), decStep<Unit16>(&Utf8nToU2nSwNoCCSubst)},
        {makeStep<Unit8, Unit16>(&Utf8nToU2nGD), makeStep<Unit8, Unit16>(&Utf8nToU2nSwGD)}};
    std::pair<Step, Step> u4[] = {
        {decStep<uint32_t>(&Utf8nToU4nSubst, 0xFFFD), decStep<uint32_t>(&Utf8nToU4nSwSubst, 0xFFFD)},
        {decStep<uint32_t>(&Utf8nToU4nNoCCSubst), decStep<uint32_t>(&Utf8nToU4nSwNoCCSubst)},
        {makeStep<Unit8, uint32_t>(&Utf8nToU4nGD), makeStep<Unit8, uint32_t>(&Utf8nToU4nSwGD)}};
    for (int round = 0; round < 500; ++round) {
        Elems in(rng() % 14);
        for (auto& b : in) b = pick[rng() % std::size(pick)];
        for (auto& [n, s] : u2) {
            Outcome a = oneShot(n, in), b = oneShot(s, in);
            ASSERT_EQ(a.rc, b.rc);
            // The output is compared after failing calls too, so the part converted before the
            // stop must match as well.
            ASSERT_EQ(swapUnits(a.out), b.out) << hex(in);
        }
        for (auto& [n, s] : u4) {
            Outcome a = oneShot(n, in), b = oneShot(s, in);
            ASSERT_EQ(a.rc, b.rc);
            ASSERT_EQ(swapU4(a.out), b.out) << hex(in);
        }
    }
}

// ---------------------------------------------------------------------------
// UCS-4 <-> UTF-16 and the validating copy.

TEST(Ucs4Utf16, EdgeCases) {
    // The recorder is not passed to the steps. It collects reports while it is in scope, so it has
    // to exist before the first conversion.
    Recorder rec;
    auto u4u16 = makeStep<uint32_t, Unit16>(&U4nToUtf16n);
    auto u16u4 = makeStep<Unit16, uint32_t>(&Utf16nToU4n);
    auto copy = makeStep<Unit16, Unit16>(&Utf16nToUtf16n);
    // The two readers of UTF-16 treat a lone surrogate differently. The one to UCS-4 passes it
    // through with result 0. The copy writes '#', goes on to the end and still returns 2048, so 41
    // DC00 42 is consumed whole. A high half at the end of the input gives 512 in both and is left
    // unread, since its partner may follow in the next chunk.
    struct Row {
        const char* what;
        Step step;
        Elems in;
        size_t room;
        int rc;
        size_t consumed;
        Elems out;
        // Zero means that the row does not check a report number.
        int number = 0;
    } rows[] = {
        {"pair needs two", u4u16, {0x10000}, 1, 32, 0, {}, 2},
        {"no room", u4u16, {0x41}, 0, 32, 0, {}, 1},
        {"pair", u4u16, {0x10000}, 2, 0, 1, {0xD800, 0xDC00}},
        {"beyond", u4u16, {0x110000, 0xFFFFFFFF, 0xD800}, 4, 0, 3, {0xFFFD, 0xFFFD, 0xD800}},
        {"combine", u16u4, {0xD800, 0xDC00}, 4, 0, 2, {0x10000}},
        {"unpaired", u16u4, {0xD800, 0x41, 0xDC00}, 4, 0, 3, {0xD800, 0x41, 0xDC00}},
        {"high at end", u16u4, {0x41, 0xD800}, 4, 512, 1, {0x41}, 3},
        {"u4 full", u16u4, {0x41, 0x42}, 1, 32, 1, {0x41}, 4},
        {"copy lone low", copy, {0x41, 0xDC00, 0x42}, 4, 2048, 3, {0x41, '#', 0x42}, 7},
        {"copy lone high", copy, {0xD800, 0x42}, 4, 2048, 2, {'#', 0x42}, 5},
        {"copy pair no room", copy, {0x41, 0xD83D, 0xDE00}, 2, 32, 1, {0x41}, 8},
        {"copy high at end", copy, {0x41, 0xD800}, 4, 512, 1, {0x41}, 6},
        {"copy pair into two", copy, {0xD83D, 0xDE00}, 2, 0, 2, {0xD83D, 0xDE00}},
        {"copy unit no room", copy, {0x41, 0x42}, 1, 32, 1, {0x41}, 8},
        {"copy valid", copy, {0x41, 0xD83D, 0xDE00, 0xFFFF}, 4, 0, 4, {0x41, 0xD83D, 0xDE00, 0xFFFF}},
        // The ends of the ranges: the last single unit, the last pair.
        {"last unit", u4u16, {0xFFFF, 0x10FFFF}, 3, 0, 2, {0xFFFF, 0xDBFF, 0xDFFF}},
        {"combine last", u16u4, {0xDBFF, 0xDFFF, 0xDBFF}, 4, 512, 2, {0x10FFFF}, 3},
        {"copy last pair", copy, {0xDBFF, 0xDFFF, 0xDBFF}, 4, 512, 2, {0xDBFF, 0xDFFF}, 6},
    };
    for (const auto& r : rows) {
        // The recorder serves all rows, so reports of an earlier row must go before the last one
        // is examined.
        rec.reports.clear();
        Outcome o = r.step(r.in, 0, r.in.size(), r.room);
        SCOPED_TRACE(r.what);
        expectOutcome(o, r.rc, r.consumed, r.out);
        if (r.number) {
            ASSERT_FALSE(rec.reports.empty());
            EXPECT_EQ(rec.reports.back().number, r.number);
        }
    }
    // Module texts and the lower-case spelling of the UCS-4 half-surrogate text.
    rec.reports.clear();
    // Each call must produce exactly one report, and the order of the calls decides which index
    // belongs to which converter below.
    oneShot(u16u4, {0xD800});
    oneShot(copy, {0xD800});
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_TRUE(rec.reports[0].module == u"krn/duvi/rscpu46r");
    EXPECT_TRUE(rec.reports[0].text == u"half surrogate at end");
    EXPECT_TRUE(rec.reports[1].module == u"krn/duvi/rscpu66r");
    EXPECT_TRUE(rec.reports[1].text == u"Half surrogate at end");
}

TEST(Ucs4Utf16, CopyReturnsItsLastReportAndResumesSplitPairs) {
    Recorder rec;
    // From here the hook answers 0 to each report instead of letting the error code through.
    rec.returnZero = true;
    auto copy = makeStep<Unit16, Unit16>(&Utf16nToUtf16n);
    // The hook's 0 for the second report is the result.
    Outcome o = oneShot(copy, {0xDC00, 0x41, 0xDC00});
    // Both lone surrogates are reported and yet the result is 0, where the edge table expects 2048
    // for such input. The return value therefore comes from the hook.
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(rec.reports.size(), 2u);
    rec.returnZero = false;
    // A pair split across two chunks comes out whole.
    Elems in = {0x41, 0xD83D, 0xDE00, 0x42};
    std::mt19937 rng(1);
    for (int round = 0; round < 50; ++round) {
        // A chunk may end on D83D. The copy then stops before it with 512, and the unit has to be
        // offered again together with DE00.
        Outcome c = chunked(copy, in, rng, 2, 3);
        ASSERT_EQ(c.rc, 0);
        ASSERT_EQ(hex(c.out), "41 D83D DE00 42");
    }
}

TEST(Ucs4Utf16, RandomInputStaysInsideItsBuffers) {
    const Step steps[] = {makeStep<uint32_t, Unit16>(&U4nToUtf16n), makeStep<Unit16, uint32_t>(&Utf16nToU4n),
                          makeStep<Unit16, Unit16>(&Utf16nToUtf16n)};
    // The first six values must remain the ones that fit into 16 bits, because the draw below
    // limits the UTF-16 sources to them.
    const uint32_t pick[] = {0x41,   0xD800,  0xDBFF,   0xDC00,   0xDFFF,
                             0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0xFFFFFFFF};
    std::mt19937 rng(37);
    for (int round = 0; round < 3000; ++round) {
        const Step& step = steps[round % 3];
        size_t n = rng() % 16;
        Elems in(n);
        // Round modulo 3 selects the step, and 0 is the UCS-4 source, which may draw all ten
        // values.
        for (auto& e : in) e = pick[rng() % (round % 3 == 0 ? 10 : 6)];
        size_t from = n ? rng() % (n + 1) : 0;
        size_t room = rng() % 12;
        expectDocumented(step(in, from, n, room), n - from, room);
    }
}

// ---------------------------------------------------------------------------
// Well-formed text against iconv and ICU.

template <class S, class D>
std::string run(int (*fn)(const S**, const S*, D**, D*), const std::string& in) {
    // The bytes are copied into a vector of units because a string's data need not be aligned for
    // S. A trailing partial unit would be dropped by the division.
    std::vector<S> src(in.size() / sizeof(S));
    std::memcpy(src.data(), in.data(), src.size() * sizeof(S));
    // Six elements per source unit cover the longest UTF-8 form, so a full buffer cannot be the
    // cause of a failure. The extra eight keep the buffer non-empty for empty input.
    std::vector<D> dst(src.size() * 6 + 8);
    const S* sp = src.data();
    D* dp = dst.data();
    EXPECT_EQ(fn(&sp, src.data() + src.size(), &dp, dst.data() + dst.size()), 0);
    // The converter has moved dp past its last element, so the distance from the start is the
    // output length in elements.
    return std::string(reinterpret_cast<const char*>(dst.data()),
                       static_cast<size_t>(dp - dst.data()) * sizeof(D));
}

// Turns a six-argument decoder into a plain four-argument function pointer that run accepts. Such
// a pointer cannot carry captured state, so the decoder is kept in a static, one for each D.
// Another call with the same D redirects pointers returned earlier, so use each result before
// asking for the next.
template <class D>
int (*nosub(int (*fn)(const Unit8**, const Unit8*, D**, D*, const int*, int*)))(const Unit8**, const Unit8*,
                                                                                D**, D*) {
    static int (*f)(const Unit8**, const Unit8*, D**, D*, const int*, int*);
    f = fn;
    // Null for both the substitute and the counter selects decoding without substitution.
    return [](const Unit8** a, const Unit8* b, D** c, D* d) { return f(a, b, c, d, nullptr, nullptr); };
}

TEST(UcsAgainstReferences, Ucs2AndUcs4MatchIconvAndIcu) {
    std::string bmp2, all4;
    std::u16string utf16;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not characters and have no place in well-formed text. All control codes
        // do occur, so the NoCC members cannot take part in this test.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // Takes the low two bytes of c as they lie in memory, which yields UCS-2LE on a
        // little-endian host.
        if (c < 0x10000) bmp2.append(reinterpret_cast<const char*>(&c), 2);
        all4.append(reinterpret_cast<const char*>(&c), 4);
        if (c < 0x10000) {
            utf16.push_back(static_cast<char16_t>(c));
        } else {
            // Builds the pair by hand: for 0x1F600 the offset is 0xF600, its upper part 0x3D gives
            // D83D and its lower ten bits 0x200 give DE00.
            utf16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            utf16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    const std::string bmp8 = iconvAll("UTF-8", "UCS-2LE", bmp2);
    const std::string bmp2be = iconvAll("UCS-2BE", "UCS-2LE", bmp2);
    EXPECT_EQ(run(&U2nToUtf8n, bmp2), bmp8);
    EXPECT_EQ(run(&U2nSwToUtf8n, bmp2be), bmp8);
    EXPECT_EQ(run(nosub<Unit16>(&Utf8nToU2nSubst), bmp8), bmp2);
    EXPECT_EQ(run(&Utf8nToU2nGD, bmp8), bmp2);
    EXPECT_EQ(run(nosub<Unit16>(&Utf8nToU2nSwSubst), bmp8), bmp2be);
    // Checks the reference itself: iconv must lead its own UTF-8 back to the starting text.
    EXPECT_EQ(iconvAll("UCS-2LE", "UTF-8", bmp8), bmp2);

    const std::string all8 = iconvAll("UTF-8", "UCS-4LE", all4);
    const std::string all4be = iconvAll("UCS-4BE", "UCS-4LE", all4);
    EXPECT_EQ(run(&U4nToUtf8n, all4), all8);
    EXPECT_EQ(run(&U4nToUtf8nGD, all4), all8);
    EXPECT_EQ(run(&U4nSwToUtf8n, all4be), all8);
    EXPECT_EQ(run(&U4nSwToUtf8nGD, all4be), all8);
    EXPECT_EQ(run(nosub<uint32_t>(&Utf8nToU4nSubst), all8), all4);
    EXPECT_EQ(run(&Utf8nToU4nGD, all8), all4);
    EXPECT_EQ(run(nosub<uint32_t>(&Utf8nToU4nSwSubst), all8), all4be);
    EXPECT_EQ(run(&Utf8nToU4nSwGD, all8), all4be);

    // ICU's UTF-32 view of the same text.
    std::vector<UChar32> icu32(utf16.size());
    int32_t len = 0;
    UErrorCode ec = U_ZERO_ERROR;
    u_strToUTF32(icu32.data(), static_cast<int32_t>(icu32.size()), &len, utf16.data(),
                 static_cast<int32_t>(utf16.size()), &ec);
    ASSERT_TRUE(U_SUCCESS(ec));
    // The length must be settled first, since the comparison below reads all4.size() bytes from
    // both buffers.
    ASSERT_EQ(static_cast<size_t>(len) * 4, all4.size());
    // Once ICU agrees, the hand-made UTF-16 and UCS-4 strings are known to hold the same text and
    // can serve as expected values for each other.
    ASSERT_EQ(std::memcmp(icu32.data(), all4.data(), all4.size()), 0);
    const std::string u16bytes(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
    EXPECT_EQ(run(&U4nToUtf16n, all4), u16bytes);
    EXPECT_EQ(run(&Utf16nToU4n, u16bytes), all4);
    EXPECT_EQ(run(&Utf16nToUtf16n, u16bytes), u16bytes);
}

}  // namespace
