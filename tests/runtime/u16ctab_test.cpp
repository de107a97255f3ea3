// Built-in Unicode 3.1 tables: member counts, the telling rows, class edge
// cases, out-of-range values, and the case pairs against Perl's own Unicode
// database (independent of ICU, which the generator uses).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "runtime/u16ctab.h"

namespace {

// Sums the results over all 65536 units, which counts members only because each function returns
// exactly 0 or 1, as a test below checks.
int count(int (*f)(int)) {
    int n = 0;
    for (int u = 0; u <= 0xFFFF; ++u) n += f(u);
    return n;
}

TEST(U16Ctab, MemberCounts) {
    EXPECT_EQ(count(isalnumU16), 45876);
    EXPECT_EQ(count(isalphaU16), 45445);
    EXPECT_EQ(count(islowerU16), 805);
    EXPECT_EQ(count(isprintU16), 49172);
    EXPECT_EQ(count(isupperU16), 687);
    int lower = 0, upper = 0;
    // Starts above ASCII, so the 26 letters each way are not in the totals. A unit counts when it
    // maps to something other than itself; the case pair test expects the same 671 and 681.
    for (int u = 0x80; u <= 0xFFFF; ++u) {
        lower += tolowerU16(u) != u;
        upper += toupperU16(u) != u;
    }
    EXPECT_EQ(lower, 671);
    EXPECT_EQ(upper, 681);
}

TEST(U16Ctab, ClassFunctionsReturnExactlyZeroOrOne) {
    // C's own class functions may return any non-zero value for yes; these must return 1, and
    // count() above relies on it.
    for (auto f : {isalnumU16, isalphaU16, islowerU16, isupperU16, isprintU16, isgraphU16, ispunctU16,
                   iscntrlU16, isxdigitU16}) {
        for (int u = 0; u <= 0xFFFF; ++u) ASSERT_TRUE(f(u) == 0 || f(u) == 1) << u;
    }
}

TEST(U16Ctab, TellingCaseRows) {
    struct Row {
        int u, lower, upper;
    };
    // A result equal to the unit means no mapping. Some rows lead one way only: U+212A goes down
    // to k, while k goes up to plain K. The titlecase U+01C5 has both, U+01C6 as its lower and
    // U+01C4 as its upper case.
    const Row rows[] = {
        {0x0130, 0x0069, 0x0130}, {0x0131, 0x0131, 0x0049}, {0x017F, 0x017F, 0x0053},
        {0x00B5, 0x00B5, 0x039C}, {0x00FF, 0x00FF, 0x0178}, {0x0345, 0x0345, 0x0399},
        {0x1FBE, 0x1FBE, 0x0399}, {0x03C2, 0x03C2, 0x03A3}, {0x03F2, 0x03F2, 0x03A3},
        {0x1E9B, 0x1E9B, 0x1E60}, {0x01C5, 0x01C6, 0x01C4}, {0x1F80, 0x1F80, 0x1F88},
        {0x1FB3, 0x1FB3, 0x1FBC}, {0x2126, 0x03C9, 0x2126}, {0x212A, 0x006B, 0x212A},
        {0x212B, 0x00E5, 0x212B}, {0x03F4, 0x03B8, 0x03F4}, {0x03F5, 0x03F5, 0x0395},
        {0x04C0, 0x04C0, 0x04C0}, {0x019E, 0x019E, 0x019E}, {0x00C4, 0x00E4, 0x00C4},
        {0x00E4, 0x00E4, 0x00C4}, {'A', 'a', 'A'},          {'z', 'z', 'Z'},
        {'@', '@', '@'},          {'[', '[', '['},          {0x7F, 0x7F, 0x7F},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tolowerU16(r.u), r.lower) << std::hex << r.u;
        EXPECT_EQ(toupperU16(r.u), r.upper) << std::hex << r.u;
    }
    // Roman numerals and circled letters map both ways.
    for (int i = 0; i < 16; ++i) {
        // The two runs of sixteen lie 0x10 apart, from U+2160 with U+2170 up to U+216F with
        // U+217F.
        EXPECT_EQ(tolowerU16(0x2160 + i), 0x2170 + i);
        EXPECT_EQ(toupperU16(0x2170 + i), 0x2160 + i);
    }
    for (int i = 0; i < 26; ++i) {
        // Here the distance is 26, so U+24B6 pairs with U+24D0 and U+24CF with U+24E9.
        EXPECT_EQ(tolowerU16(0x24B6 + i), 0x24D0 + i);
        EXPECT_EQ(toupperU16(0x24D0 + i), 0x24B6 + i);
    }
    // No single-unit mapping in 3.1 (special casings, or mapped only later).
    std::set<int> unmapped = {0x00DF, 0x0149, 0x01F0, 0x0587, 0xFB00};
    // The whole range from U+10A0 to U+10FF joins the five single units, since neither function
    // may change any of it.
    for (int u = 0x10A0; u <= 0x10FF; ++u) unmapped.insert(u);
    for (int u : unmapped) {
        EXPECT_EQ(tolowerU16(u), u) << std::hex << u;
        EXPECT_EQ(toupperU16(u), u) << std::hex << u;
    }
}

TEST(U16Ctab, ClassEdgeCases) {
    // alnum, alpha, lower, upper, print, graph, punct, cntrl
    using C = std::tuple<int, int, int, int, int, int, int, int, int>;
    // The first number is the unit, the other eight are the expected results in the order named
    // above. In these rows punct is graph without alnum, and graph is print without U+0020: the
    // no-break space U+00A0 counts as graph and punct, the plain blank does not.
    const C rows[] = {
        {0x00AA, 1, 1, 1, 0, 1, 1, 0, 0},   // feminine ordinal: a lower-case letter in 3.1
        {0x00BA, 1, 1, 1, 0, 1, 1, 0, 0},   //
        {0x01C5, 1, 1, 0, 0, 1, 1, 0, 0},   // titlecase
        {0x2160, 1, 0, 0, 0, 1, 1, 0, 0},   // letter number
        {0x00B2, 1, 0, 0, 0, 1, 1, 0, 0},   // other number
        {0x3007, 1, 0, 0, 0, 1, 1, 0, 0},   //
        {0xFF10, 1, 0, 0, 0, 1, 1, 0, 0},   // full-width digit
        {0x0220, 0, 0, 0, 0, 0, 0, 0, 0},   // added in 3.2
        {0x0500, 0, 0, 0, 0, 0, 0, 0, 0},   //
        {0x1700, 0, 0, 0, 0, 0, 0, 0, 0},   //
        {0x2900, 0, 0, 0, 0, 0, 0, 0, 0},   //
        {0xFA30, 0, 0, 0, 0, 0, 0, 0, 0},   //
        {0x0B83, 0, 0, 0, 0, 1, 1, 1, 0},   // not letters in 3.1
        {0x17D7, 0, 0, 0, 0, 1, 1, 1, 0},   //
        {0x17DC, 0, 0, 0, 0, 1, 1, 1, 0},   //
        {0x06DD, 0, 0, 0, 0, 1, 1, 1, 0},   // not a format character in 3.1
        {0x180B, 0, 0, 0, 0, 0, 0, 0, 1},   // format characters in 3.1
        {0x180E, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0x070F, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0x200C, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0xFEFF, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0xFFFB, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0x200B, 0, 0, 0, 0, 1, 1, 1, 0},   // a space separator in 3.1
        {0x2028, 0, 0, 0, 0, 1, 1, 1, 1},   // line separator: print and control at once
        {0x2029, 0, 0, 0, 0, 1, 1, 1, 1},   //
        {0x0020, 0, 0, 0, 0, 1, 0, 0, 0},   //
        {0x00A0, 0, 0, 0, 0, 1, 1, 1, 0},   //
        {0x3000, 0, 0, 0, 0, 1, 1, 1, 0},   //
        {0x0085, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0x007F, 0, 0, 0, 0, 0, 0, 0, 1},   //
        {0x00A1, 0, 0, 0, 0, 1, 1, 1, 0},   //
        {0x0041, 1, 1, 0, 1, 1, 1, 0, 0},   //
        {0xD800, 0, 0, 0, 0, 0, 0, 0, 0},   // surrogate
        {0xE000, 0, 0, 0, 0, 0, 0, 0, 0},   // private use
        {0xFDD0, 0, 0, 0, 0, 0, 0, 0, 0},   // noncharacter
        {0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0},   //
        {-1, 0, 0, 0, 0, 0, 0, 0, 0},       //
        {0x10000, 0, 0, 0, 0, 0, 0, 0, 0},  //
        {0x10041, 0, 0, 0, 0, 0, 0, 0, 0},  // never the low 16 bits
        {-65471, 0, 0, 0, 0, 0, 0, 0, 0},   // 0xFFFF0041
    };
    for (const C& c : rows) {
        const int u = std::get<0>(c);
        // Names the unit in hex in each failure, as eight checks share the loop.
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << u);
        EXPECT_EQ(isalnumU16(u), std::get<1>(c));
        EXPECT_EQ(isalphaU16(u), std::get<2>(c));
        EXPECT_EQ(islowerU16(u), std::get<3>(c));
        EXPECT_EQ(isupperU16(u), std::get<4>(c));
        EXPECT_EQ(isprintU16(u), std::get<5>(c));
        EXPECT_EQ(isgraphU16(u), std::get<6>(c));
        EXPECT_EQ(ispunctU16(u), std::get<7>(c));
        EXPECT_EQ(iscntrlU16(u), std::get<8>(c));
    }
}

TEST(U16Ctab, ControlListAtEveryBound) {
    // The first and last unit of each run of the control list, and the units
    // just outside it.
    const std::pair<int, int> rows[] = {
        {0x0000, 1}, {0x001F, 1}, {0x0020, 0}, {0x007E, 0}, {0x007F, 1}, {0x009F, 1}, {0x00A0, 0},
        {0x070E, 0}, {0x070F, 1}, {0x0710, 0}, {0x180A, 0}, {0x180B, 1}, {0x180E, 1}, {0x180F, 0},
        {0x200B, 0}, {0x200C, 1}, {0x200F, 1}, {0x2010, 0}, {0x2027, 0}, {0x2028, 1}, {0x202E, 1},
        {0x202F, 0}, {0x2069, 0}, {0x206A, 1}, {0x206F, 1}, {0x2070, 0}, {0xFEFE, 0}, {0xFEFF, 1},
        {0xFF00, 0}, {0xFFF8, 0}, {0xFFF9, 1}, {0xFFFB, 1}, {0xFFFC, 0},
    };
    // A run is pinned by four rows: U+180A gives 0, U+180B and U+180E give 1, U+180F gives 0. A
    // bound moved by one unit fails at least one of them.
    for (const auto& [u, cntrl] : rows) EXPECT_EQ(iscntrlU16(u), cntrl) << std::hex << u;
}

TEST(U16Ctab, XdigitAndOutOfRangeMapping) {
    // The range takes in values just outside 0 to 0xFFFF on both sides. Only ASCII digits and
    // letters count: the full-width digit U+FF10 is alnum above but no hex digit here.
    for (int u = -2; u <= 0x10000; ++u) {
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        ASSERT_EQ(isxdigitU16(u), hex ? 1 : 0) << u;
    }
    // -0x10000 + 0x61 and 0x10061 both have 0x0061 as their low 16 bits, so toupperU16 would give
    // A if it cut its argument to a unit. Values outside the 16-bit range must come back
    // unchanged.
    for (int u : {-1, -0x10000 + 0x61, 0x10000, 0x10400, 0x10061, 0x7FFFFFFF}) {
        EXPECT_EQ(tolowerU16(u), u) << u;
        EXPECT_EQ(toupperU16(u), u) << u;
    }
}

// Perl's Unicode::UCD (a Unicode version after 4.0) filtered by the Age
// property to 3.1 gives the same pairs, apart from the one row 4.0 moved.
TEST(U16Ctab, CasePairsMatchPerlUnicodeDatabase) {
    // Built from the source directory, so the test does not depend on the directory it is started
    // in.
    const std::string script = std::string(VUN_SOURCE_DIR) + "/tests/runtime/ucd_case_pairs.pl";
    FILE* p = popen(("perl " + script).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::tuple<char, int, int>> perl;
    char kind;
    unsigned from, to;
    while (fscanf(p, " %c %x %x", &kind, &from, &to) == 3) perl.emplace(kind, from, to);
    // A failing script ends the test here, since a partial set would only give misleading
    // differences.
    ASSERT_EQ(pclose(p), 0);
    // The one row added by hand, because the script's newer data does not give it; it is counted
    // in the 681 below.
    perl.emplace('U', 0x03F2, 0x03A3);

    std::set<std::tuple<char, int, int>> ours;
    for (int u = 0x80; u <= 0xFFFF; ++u) {
        if (tolowerU16(u) != u) ours.emplace('L', u, tolowerU16(u));
        if (toupperU16(u) != u) ours.emplace('U', u, toupperU16(u));
    }
    EXPECT_EQ(perl.size(), 671u + 681u);
    EXPECT_TRUE(ours == perl);
    // Two passes name the rows found on one side only, which the plain true or false above does
    // not show.
    for (const auto& t : perl)
        if (!ours.count(t))
            ADD_FAILURE() << "missing " << std::get<0>(t) << std::hex << " " << std::get<1>(t);
    for (const auto& t : ours)
        if (!perl.count(t)) ADD_FAILURE() << "extra " << std::get<0>(t) << std::hex << " " << std::get<1>(t);
}

}  // namespace
