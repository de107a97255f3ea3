// The method choice: the decision table, language-dependent code pages and
// the ISO-2022 post-step, on objects filled as activation fills them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"

namespace {

using cptest::lastError;
using U16 = std::u16string;

// Checks how a conversion method is chosen for a pair of code page majors, and how a language key
// turns a language-dependent page into a concrete one. Flags carries the switches of one case;
// objectOf copies them into a fresh conversion object, and choose hands that object with a code
// page row to duvi_choose_method, which leaves its answer in the object's method field. The page
// tests go through the in and out helpers, which return the chosen page as a string. One of them
// feeds its answers through a hook and a global that must be set before the call. The last test
// joins both halves: a language step inside the choice that asks for a second call on the same
// object.
struct Flags {
    uint16_t inMinor = 0, outMinor = 0;
    uint8_t filter = 0;
    // own starts at 1 while the other switches start at 0, so a case that needs it off must say
    // so, as the 13->0 rows do with .own = 0.
    int ctrl = 0, own = 1;
    uint8_t inAmb = 0, outAmb = 0;
    // Not a field of the conversion object: objectOf ignores it and choose turns it into a flag of
    // the code page row, so the same Flags must go to both helpers.
    bool plain7 = false;
};

// The majors and the four-digit page numbers are set independently, so a test may pair any major
// with any page; the table tests vary only the majors and keep 1100 and 4103. Both strings need at
// least four characters.
duviCObj_t objectOf(int in, int out, const Flags& f, const char* incode = "1100",
                    const char* outcode = "4103") {
    // Starting from a copy of the empty object keeps its defaults in the fields not set below,
    // such as the ISO-2022 sets.
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    for (int i = 0; i < 4; ++i) {
        o.incode[i] = static_cast<VUN_UTF16>(incode[i]);
        o.outcode[i] = static_cast<VUN_UTF16>(outcode[i]);
    }
    o.in_major = in;
    o.out_major = out;
    o.in_minor = f.inMinor;
    o.out_minor = f.outMinor;
    o.do_filter = f.filter;
    o.ctrlcodes = f.ctrl;
    o.ownCh = f.own;
    o.in_ambiguous = f.inAmb;
    o.out_ambiguous = f.outAmb;
    // E is only the default key; a test that needs another language overwrites it after this call,
    // as the last test does with G.
    o.ccci_langu = u'E';
    return o;
}

// Returns the code unchecked so that tests can also expect refusals. The further-round flag is
// dropped unless the caller passes a place for it, and it is handed on even when the call fails.
int choose(duviCObj_t* o, const Flags& f, bool* again = nullptr) {
    duvi_cp_row row{};
    if (f.plain7) row.flags = kDuviRowIs1101;
    bool a = false;
    int rc = duvi_choose_method(o, &row, -1, &a);
    if (again) *again = a;
    return rc;
}

// One row of the decision table: the two majors, the switches, and the method expected for them.
struct Case {
    int in, out;
    Flags f;
    int method;
};

TEST(ConvMethodChoice, OneCaseForEveryRowOfTheTable) {
    const Flags plain{}, filter{.filter = 1}, kinds{.outMinor = 1}, inAmb{.inAmb = 1}, outAmb{.outAmb = 1};
    // The 7-bit shortcut needs both switches: 0->16 gives VUNCCM_A7_to_U6 with this set, but
    // VUNCCM_tab when either ctrl or plain7 is missing.
    const Flags a7{.ctrl = 1, .plain7 = true};
    // Rows sharing a pair show which switch decides. For 13->0, ctrl 1 with own 0 gives the nu16be
    // method, ctrl 0 with own 0 the ncu16 one, ctrl 1 with own 1 the su16 one, and a nonzero input
    // minor the mbget one. A new branch in the choice needs its own row here, since the sweep
    // below accepts any method in range.
    const std::vector<Case> cases = {
        {0, 0, plain, VUNCCM_tab},
        {0, 39, plain, VUNCCM_tab},
        {0, 12, plain, VUNCCM_tab},
        {0, 12, inAmb, VUNCCM_l_tab},
        {0, 16, a7, VUNCCM_A7_to_U6},
        {0, 13, a7, VUNCCM_A7_to_U6sw},
        {0, 16, Flags{.ctrl = 0, .plain7 = true}, VUNCCM_tab},
        {0, 16, Flags{.ctrl = 1}, VUNCCM_tab},
        {1, 0, plain, VUNCCM_tab_mbtunnel},
        {21, 19, plain, VUNCCM_tab_mbcopy},
        {2, 1, plain, VUNCCM_mbconv_tab},
        {20, 2, inAmb, VUNCCM_l_mbconv_tab},
        {2, 3, plain, VUNCCM_mbconv_tab},
        {2, 4, plain, VUNCCM_tab},
        {2, 25, inAmb, VUNCCM_l_tab},
        {1, 3, plain, VUNCCM_tab},
        {20, 39, plain, VUNCCM_tab},
        {2, 16, plain, VUNCCM_l_tab},
        {1, 12, plain, VUNCCM_tab},
        {2, 12, plain, VUNCCM_l_tab},
        {3, 0, plain, VUNCCM_tab},
        {36, 19, plain, VUNCCM_tab_mbcopy},
        {3, 1, plain, VUNCCM_mbconv_tab},
        {3, 2, inAmb, VUNCCM_l_mbconv_tab},
        {3, 5, plain, VUNCCM_tab},
        {30, 21, plain, VUNCCM_tab},
        {4, 39, plain, VUNCCM_tab},
        {4, 39, outAmb, VUNCCM_mbconv_tab},
        {5, 16, plain, VUNCCM_tab},
        {5, 12, inAmb, VUNCCM_l_tab},
        {19, 0, plain, VUNCCM_tab},
        {19, 19, plain, VUNCCM_direct},
        {19, 3, plain, VUNCCM_mbconv_tab},
        {19, 39, inAmb, VUNCCM_l_mbconv_tab},
        {19, 16, plain, VUNCCM_tab},
        {19, 12, plain, VUNCCM_mbs16_tab},
        {19, 12, inAmb, VUNCCM_l_mbs16_tab},
        {39, 0, plain, VUNCCM_tab_mbtunnel},
        {39, 19, plain, VUNCCM_tab_mbcopy},
        {39, 1, plain, VUNCCM_l_mbconv_tab},
        {39, 3, plain, VUNCCM_mbconv_tab},
        {39, 7, plain, VUNCCM_l_mbconv_tab},
        {39, 12, plain, VUNCCM_l_tab},
        {10, 10, plain, VUNCCM_direct},
        {10, 13, filter, VUNCCM_tab},
        {10, 16, plain, VUNCCM_U2_swap},
        {10, 14, kinds, VUNCCM_tab},
        {10, 12, plain, VUNCCM_U2sw_to_U8},
        {10, 12, kinds, VUNCCM_tab},
        {14, 16, plain, VUNCCM_direct},
        {14, 10, plain, VUNCCM_U2_swap},
        {14, 12, filter, VUNCCM_U2_to_U8},  // same kind ignores the filter
        {10, 11, plain, VUNCCM_tab},
        {14, 15, outAmb, VUNCCM_l_tab},
        {11, 11, plain, VUNCCM_direct},
        {11, 15, plain, VUNCCM_U4_swap},
        {11, 12, plain, VUNCCM_U4sw_to_U8},
        {15, 15, filter, VUNCCM_tab},
        {15, 11, plain, VUNCCM_U4_swap},
        {15, 12, plain, VUNCCM_U4_to_U8},
        {11, 16, plain, VUNCCM_tab},
        {15, 10, outAmb, VUNCCM_l_tab},
        {10, 0, plain, VUNCCM_tab},
        {14, 39, outAmb, VUNCCM_l_tab},
        {11, 20, plain, VUNCCM_tab},
        {12, 0, plain, VUNCCM_tab},
        {12, 0, outAmb, VUNCCM_l_tab},
        {12, 19, plain, VUNCCM_tab},
        {12, 5, plain, VUNCCM_tab},
        {12, 5, outAmb, VUNCCM_l_tab},
        {12, 39, plain, VUNCCM_l_tab},
        {12, 12, plain, VUNCCM_direct},
        {12, 12, filter, VUNCCM_tab},
        {12, 10, plain, VUNCCM_U8_to_U2sw},
        {12, 14, plain, VUNCCM_U8_to_U2},
        {12, 11, plain, VUNCCM_U8_to_U4sw},
        {12, 15, plain, VUNCCM_U8_to_U4},
        {12, 13, plain, VUNCCM_U8_to_U6sw},
        {12, 16, plain, VUNCCM_U8_to_U6},
        {12, 16, kinds, VUNCCM_tab},
        {13, 0, Flags{.ctrl = 1, .own = 0}, VUNCCM_nu16be_get_tab},
        {13, 0, Flags{.ctrl = 0, .own = 0}, VUNCCM_ncu16get_tab},
        {13, 0, Flags{.ctrl = 1, .own = 1}, VUNCCM_su16get_tab},
        {13, 0, Flags{.inMinor = 2}, VUNCCM_mbget_tab},
        {13, 8, Flags{.ctrl = 1, .own = 0, .outAmb = 1}, VUNCCM_l_nu16be_get_tab},
        {13, 8, Flags{.inMinor = 1, .outAmb = 1}, VUNCCM_l_mbget_tab},
        {13, 20, Flags{.ctrl = 0, .own = 0}, VUNCCM_ncu16get_tab},
        {13, 1, plain, VUNCCM_tab},
        {13, 12, plain, VUNCCM_U6sw_to_U8},
        {13, 13, plain, VUNCCM_direct},
        {13, 16, plain, VUNCCM_U2_swap},
        {16, 0, Flags{.ctrl = 1, .own = 0}, VUNCCM_nu16le_get_tab},
        {16, 0, Flags{.inMinor = 1}, VUNCCM_tab},
        {16, 3, Flags{.ctrl = 1, .own = 0, .outAmb = 1}, VUNCCM_l_nu16le_get_tab},
        {16, 3, Flags{.inMinor = 1, .outAmb = 1}, VUNCCM_l_tab},
        {16, 3, Flags{.ctrl = 0, .own = 0, .outAmb = 1}, VUNCCM_l_ncu16get_tab},
        {16, 3, Flags{.ctrl = 1, .own = 1, .outAmb = 1}, VUNCCM_l_su16get_tab},
        {16, 8, Flags{.ctrl = 1, .own = 0}, VUNCCM_nu16le_get_tab},
        {16, 20, Flags{.ctrl = 1, .own = 0}, VUNCCM_nu16le_get_tab},
        {16, 21, Flags{.inMinor = 1}, VUNCCM_mbget_tab},
        {16, 2, plain, VUNCCM_tab},
        {16, 12, plain, VUNCCM_U6_to_U8},
        {16, 13, plain, VUNCCM_U2_swap},
        {16, 16, plain, VUNCCM_direct},
        {16, 16, filter, VUNCCM_tab},
        // Rule H: 8 or 29 on either side.
        {29, 16, plain, VUNCCM_tab},
        {16, 29, plain, VUNCCM_tab},
        {0, 8, outAmb, VUNCCM_l_tab},
        {8, 0, inAmb, VUNCCM_l_tab},
        {12, 29, plain, VUNCCM_tab},
    };
    for (const Case& c : cases) {
        // The choice writes its result into the object, so each row gets a new one; a reused
        // object could carry over the method or page of the row before.
        duviCObj_t o = objectOf(c.in, c.out, c.f);
        EXPECT_EQ(choose(&o, c.f), 0) << c.in << "->" << c.out;
        EXPECT_EQ(o.method, c.method) << c.in << "->" << c.out;
        EXPECT_EQ(o.active_major, c.in);
    }
}

// Sweeps 27 x 27 pairs with three sets of switches, 2187 calls, and sorts each into one of three
// outcomes: a method, silently none, or none with an error report. It checks that an answer
// exists, not which one.
TEST(ConvMethodChoice, EveryPairOfMajorsHasAMethodOrIsReportedUnsupported) {
    const std::vector<int> majors = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 14,
                                     15, 16, 19, 20, 21, 25, 29, 30, 34, 35, 36, 39, 9};  // 9 is unnamed
    int unsupported = 0;
    for (int in : majors)
        for (int out : majors)
            for (const Flags& f : {Flags{}, Flags{.filter = 1, .ctrl = 1, .own = 0, .inAmb = 1},
                                   Flags{.inMinor = 1, .outAmb = 1}}) {
                cptest::CaptureWriters quiet;
                // Without this, the check for "no report" further down would see the error left by
                // an earlier unsupported pair.
                rscpce_clear_error();
                duviCObj_t o = objectOf(in, out, f);
                int rc = choose(&o, f);
                // A number in this range counts as a chosen method; the two other branches both
                // expect 0. Adding methods beyond 49 means widening the range here.
                if (o.method >= 2 && o.method <= 49) {
                    EXPECT_EQ(rc, 0) << in << "->" << out;
                    EXPECT_NE(in, 9);
                    EXPECT_NE(out, 9);
                } else if ((in == 20 || in == 21) && out == 12) {
                    // From either GOF major to major 12 the call succeeds yet leaves no method, so
                    // a return code of 0 alone does not prove that one was chosen. These pairs
                    // stay out of the count below.
                    EXPECT_EQ(rc, 0);
                    EXPECT_EQ(o.method, 0);
                    EXPECT_EQ(lastError().code, 0) << "no report";
                } else {
                    ++unsupported;
                    EXPECT_EQ(rc, 2048) << in << "->" << out;
                    EXPECT_EQ(o.method, 0);
                    EXPECT_EQ(lastError().id, u"CPR");
                    EXPECT_EQ(lastError().location, 126);
                }
            }
    // Major 9 as input or output makes 27 + 27 pairs, less one because 9->9 is in both, so 53; the
    // two UTF-8 pairs make 55, and three sets of switches give 165. Adding a major to the list
    // changes the 27.
    EXPECT_EQ(unsupported, 3 * (2 * 27 - 1 + 2));  // major 9 both ways, and UTF-8 to both GOF pages
}

TEST(ConvMethodChoice, UnsupportedPairNamesPagesAndMajors) {
    // The digits in the message come from the object's page fields and the names from its majors,
    // which is why both are given here.
    duviCObj_t o = objectOf(NLS_UTF_8, NLS_GOF_A, Flags{}, "4110", "0007");
    EXPECT_EQ(choose(&o, Flags{}), 2048);
    auto e = lastError();
    EXPECT_EQ(e.text, u"code page '4110'->'0007' unsupported pair NLS_UTF_8->NLS_GOF_A");
    // Each parameter is closed by its own &, the last one included, in the order in which the text
    // uses them.
    EXPECT_EQ(e.par1, u"4110&0007&NLS_UTF_8&NLS_GOF_A&");
    EXPECT_EQ(e.code, 2048);
}

// Three outcomes are covered: table methods become their 2022 counterparts, with 2->12 losing its
// l_ form on the way; direct copy and UTF-8 to UTF-16 pass unchanged; the remaining methods listed
// are refused with 2048.
TEST(ConvMethodChoice, Iso2022InputTurnsTableMethodsAndRefusesTheOthers) {
    struct IsoCase {
        int in, out;
        Flags f;
        int method;
        int rc;
    };
    for (const IsoCase& c : std::vector<IsoCase>{{0, 0, {}, VUNCCM_2022_tab, 0},
                                                 {2, 12, {}, VUNCCM_2022_tab, 0},
                                                 {3, 1, {}, VUNCCM_mbconv_2022tab, 0},
                                                 {19, 19, {}, VUNCCM_direct, 0},
                                                 {12, 16, {}, VUNCCM_U8_to_U6, 0},
                                                 {1, 0, {}, VUNCCM_tab_mbtunnel, 2048},
                                                 {3, 2, {.inAmb = 1}, VUNCCM_l_mbconv_tab, 2048},
                                                 {19, 12, {}, VUNCCM_mbs16_tab, 2048}}) {
        duviCObj_t o = objectOf(c.in, c.out, c.f, "8200", "4110");
        // Must precede the choice, which reads the sets to decide on the post-step. The table test
        // sets none and expects plain VUNCCM_tab for the same 0->0.
        set_in_all_2022_used(&o, 0x3);
        EXPECT_EQ(choose(&o, c.f), c.rc) << c.in << "->" << c.out;
        // Checked for refused pairs too: 1->0 returns 2048 but still holds VUNCCM_tab_mbtunnel, so
        // callers have to go by the return code and not by a nonzero method.
        EXPECT_EQ(o.method, c.method);
        if (c.rc) {
            auto e = lastError();
            EXPECT_EQ(e.location, 252);
            EXPECT_EQ(e.id, u"CPR");
            EXPECT_NE(e.text.find(u"cannot combine"), U16::npos);
            // Only the start is compared, because the message is cut: two quoted pages of 6 units,
            // the arrow of 2 and the colon with its space make 16.
            EXPECT_EQ(e.text.substr(0, 16), u"'8200'->'4110': ");  // the record keeps 68 units
            EXPECT_EQ(e.par1.substr(0, 10), u"8200&4110&");
        }
    }
}

TEST(ConvMethodChoice, InternalCodeInputWritesTheGuessLine) {
    cptest::CaptureWriters capture;
    duviCObj_t o = objectOf(NLS_VUN16, NLS_VUN16, Flags{}, "4000", "4000");
    choose(&o, Flags{});
    auto lines = cptest::CaptureWriters::lines(1);
    // Asserted, not just expected, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    // The source line number follows the parenthesis and is left out of both comparisons, so the
    // test survives edits to the reporting code.
    EXPECT_EQ(lines[0].substr(0, 8), u"rscpc.c(");
    EXPECT_NE(lines[0].find(u"): No h_last_NLS_to_4000. I have to guess NLS_VUN16"), U16::npos);
}

// ---- language-dependent code pages

U16 in(const char* cp, VUN_UTF16 key, uint8_t* amb = nullptr, VUN_UTF16* front = nullptr) {
    uint8_t a = 9;
    VUN_UTF16 f[4] = {u'x', u'x', u'x', u'x'};
    VUN_UTF16 c[4];
    for (int i = 0; i < 4; ++i) c[i] = static_cast<VUN_UTF16>(cp[i]);
    // The result is made into an owning string while c still exists, so nothing handed back
    // depends on this function's locals.
    U16 r = cptest::cp4(InCodepagePlusLangu(c, key, amb ? amb : &a, front ? front : f));
    return r;
}
U16 out(const char* cp, VUN_UTF16 key) {
    uint8_t a = 9;
    VUN_UTF16 f[4];
    VUN_UTF16 c[4];
    for (int i = 0; i < 4; ++i) c[i] = static_cast<VUN_UTF16>(cp[i]);
    return cptest::cp4(OutCodepagePlusLangu(c, key, &a, f));
}

// Each character of keys is tried alone as a language key, in both directions. Input and output
// can differ: 6100 with G reads as 6170 but writes as 6102, while the 6200 rows give the same page
// both ways.
TEST(ConvLanguage, KeysPickThePageOfTheirFamily) {
    struct K {
        const char* cp;
        const char* keys;
        const char16_t* in;
        const char16_t* out;
    };
    // The row for 7, D, E and i relies on no front-end hook being installed: with one, the next
    // test shows that the same keys follow the user's page instead of settling on 6110.
    for (const K& k : std::vector<K>{{"6100", "456CHLQd", u"6120", u"6102"},
                                     {"6111", "FIKNOPSUVabc", u"6110", u"6102"},
                                     {"6100", "G", u"6170", u"6102"},
                                     {"6100", "T", u"6190", u"6103"},
                                     {"6100", "J", u"6101", u"6102"},
                                     {"6100", "7DEi", u"6110", u"6102"},
                                     {"6100", "zMR1", u"6100", u"6100"},
                                     {"6200", "1", u"6240", u"6240"},
                                     {"6200", "3", u"6250", u"6250"},
                                     {"6200", "J", u"6280", u"6280"},
                                     {"6200", "M", u"6230", u"6230"},
                                     {"6200", "zD", u"6200", u"6200"},
                                     {"6500", "FIKNOPSUVabc", u"6510", u"6502"},
                                     {"6500", "G", u"6570", u"6502"},
                                     {"6500", "J", u"6101", u"6502"},
                                     {"6500", "zT", u"6500", u"6502"},
                                     {"1100", "GJ1E", u"1100", u"1100"},
                                     {"6300", "GJ1E", u"6300", u"6300"}})
        for (const char* p = k.keys; *p; ++p) {
            EXPECT_EQ(in(k.cp, static_cast<VUN_UTF16>(*p)), U16(k.in)) << k.cp << " " << *p;
            EXPECT_EQ(out(k.cp, static_cast<VUN_UTF16>(*p)), U16(k.out)) << k.cp << " " << *p;
        }
    // 7 is neither of the values the calls write, 0 for a page fixed by the key and 1 for a
    // front-end rule, so an untouched flag can be told apart.
    uint8_t amb = 7;
    in("1100", u'E', &amb);
    EXPECT_EQ(amb, 7) << "other families leave the flag";
    in("6100", u'G', &amb);
    EXPECT_EQ(amb, 0);
    EXPECT_EQ(MajorPlusLangu(NLS_AsianUni, u'J'), 3);
    EXPECT_EQ(MajorPlusLangu(NLS_AsianUni, u'M'), 34);
    EXPECT_EQ(MajorPlusLangu(NLS_AsianUni, u'1'), 35);
    EXPECT_EQ(MajorPlusLangu(NLS_AsianUni, u'3'), 36);
    EXPECT_EQ(MajorPlusLangu(NLS_AsianUni, u'E'), 39);
    // The key matters only for the major NLS_AsianUni: M turns that one into 34 but leaves
    // Shift-JIS at 3.
    EXPECT_EQ(MajorPlusLangu(NLS_shiftJIS, u'M'), 3);
}

// The hook is a plain function pointer and cannot capture, so the test passes its answer through
// this global.
U16 g_front;
int frontHook(VUN_UTF16* cp4) {
    if (g_front.empty()) {
        // Fills the buffer even though it fails, which lets the test show that these zeros do not
        // reach the caller. Eight bytes are four 16-bit units with no terminator.
        memcpy(cp4, u"0000", 8);
        return 128;
    }
    memcpy(cp4, g_front.data(), 8);
    return 0;
}

TEST(ConvLanguage, FrontEndRulesFollowTheUsersFrontEndPage) {
    struct F {
        const char* cp;
        VUN_UTF16 key;
        const char16_t* front;  // empty: the hook fails
        const char16_t* result;
    };
    duviSetHook_GetUserFrontCodePage(&frontHook);
    // A front-end page already in the family is taken as it is, such as 6130; others are mapped,
    // such as 1401 to 6120. Anything unmatched, or a failing hook, falls back to 6110, 6101 or
    // 6510 for 6100, 6200 and 6500. The mapping belongs to the family: 1401 under 6500 gives only
    // the fallback 6510.
    for (const F& f : std::vector<F>{{"6100", u'E', u"", u"6110"},     {"6100", u'7', u"6110", u"6110"},
                                     {"6100", u'D', u"1100", u"6110"}, {"6100", u'i', u"6120", u"6120"},
                                     {"6100", u'E', u"1401", u"6120"}, {"6100", u'E', u"6130", u"6130"},
                                     {"6100", u'E', u"1900", u"6140"}, {"6100", u'E', u"6140", u"6140"},
                                     {"6100", u'E', u"1700", u"6170"}, {"6100", u'E', u"6170", u"6170"},
                                     {"6100", u'E', u"8000", u"6180"}, {"6100", u'E', u"1610", u"6190"},
                                     {"6100", u'E', u"6190", u"6190"}, {"6100", u'E', u"4103", u"6110"},
                                     {"6200", u'E', u"", u"6101"},     {"6200", u'7', u"8000", u"6280"},
                                     {"6200", u'i', u"8300", u"6230"}, {"6200", u'E', u"8400", u"6240"},
                                     {"6200", u'E', u"8500", u"6250"}, {"6200", u'E', u"1100", u"6101"},
                                     {"6500", u'E', u"", u"6510"},     {"6500", u'D', u"1700", u"6570"},
                                     {"6500", u'E', u"6570", u"6570"}, {"6500", u'E', u"1100", u"6510"},
                                     {"6500", u'E', u"1401", u"6510"}}) {
        g_front = f.front;
        uint8_t amb = 0;
        VUN_UTF16 fe[4] = {u'x', u'x', u'x', u'x'};
        EXPECT_EQ(in(f.cp, f.key, &amb, fe), U16(f.result))
            << f.cp << " " << char(f.key) << " " << g_front.size();
        // Set whenever a front-end rule applies, even if the hook failed and the fallback page was
        // used.
        EXPECT_EQ(amb, 1);
        // After a failure the caller's buffer still holds its x units, although the hook wrote
        // 0000 into the one it was given.
        EXPECT_EQ(U16(fe, 4), g_front.empty() ? U16(u"xxxx") : g_front);
    }
    // The hook is process-wide; left in place, it would change the pages that later tests get for
    // these keys.
    duviSetHook_GetUserFrontCodePage(nullptr);
}

TEST(ConvLanguage, ALanguageStepAsksForAnotherRoundOnce) {
    Flags f{.inAmb = 1};
    duviCObj_t o = objectOf(NLS_not, NLS_UTF_16l, f, "6100", "4103");
    // Replaces the default E so that the page depends on the key alone: 6100 with G becomes 6170,
    // with no hook involved.
    o.ccci_langu = u'G';
    bool again = false;
    EXPECT_EQ(choose(&o, f, &again), 0);
    // The request means calling again with the same object, since the page picked so far is
    // remembered in its used_incode.
    EXPECT_TRUE(again);
    EXPECT_EQ(o.use_other_in, 1);
    EXPECT_EQ(U16(o.used_incode, 4), u"6170");
    EXPECT_EQ(o.method, VUNCCM_l_tab);
    EXPECT_EQ(U16(o.used_outcode, 4), u"4103");  // prepare output
    // The next round finds the page in use and ends.
    EXPECT_EQ(choose(&o, f, &again), 0);
    EXPECT_FALSE(again);
    EXPECT_EQ(o.method, VUNCCM_l_tab);
}

}  // namespace
