// The converter object, internal character numbers and the method choice.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_conv.h"
#include "codepage/f5data.h"
#include "runtime/u16printf.h"

namespace {

using cptest::lastError;
using U16 = std::u16string;

// Adds nothing to the shared fixture. The tests under this name work on converter objects
// directly, and most of them copy the template object so that one test's changes never reach
// another.
class ConvObject : public cptest::CacheTest {};

TEST_F(ConvObject, TemplateHoldsItsValuesAndZeroElsewhere) {
    const duviCObj_t& t = rscpeci_empty_ccc_info_s;
    EXPECT_EQ(U16(t.incode, 4), u"0000");
    EXPECT_EQ(U16(t.outcode, 4), u"0000");
    EXPECT_EQ(U16(t.ccci_3rdCP, 4), u"0000");
    EXPECT_EQ(U16(t.used_incode, 4), u"0000");
    EXPECT_EQ(U16(t.used_outcode, 4), u"0000");
    EXPECT_EQ(t.subst_code, 35);
    EXPECT_EQ(t.subst_code_U4, 35u);
    EXPECT_EQ(t.on_drop, 1);
    EXPECT_EQ(t.ownCh, 1);
    EXPECT_EQ(t.ccci_langu, u' ');
    // Everything else is zero: blank the named fields and compare with zeros.
    duviCObj_t z = t;
    // Eight bytes are the four UTF-16 units that each code page field holds. The blanking is done
    // on a copy, so the template itself stays as it was for later tests.
    memset(z.incode, 0, 8);
    memset(z.outcode, 0, 8);
    memset(z.ccci_3rdCP, 0, 8);
    memset(z.used_incode, 0, 8);
    memset(z.used_outcode, 0, 8);
    z.subst_code = 0;
    z.subst_code_U4 = 0;
    z.on_drop = z.ownCh = 0;
    z.ccci_langu = 0;
    static const unsigned char zeros[sizeof(duviCObj_t)] = {};
    // The comparison runs over the whole object, including fields no line above names. A field
    // that gains a non-zero start value therefore fails here until it is checked and blanked above
    // as well.
    EXPECT_EQ(memcmp(&z, zeros, sizeof z), 0);
}

TEST_F(ConvObject, InitFillsTheSettingsAndLeavesItUnactivated) {
    // The start of the cache fails (a cache too small for its lists), then
    // succeeds: its code is returned, the object is filled either way.
    struct Start {
        // Profile parameters in force while the object is initialised. An empty map leaves them
        // alone, which is the case where the start succeeds.
        std::map<U16, U16> params;
        int rc;
        const char16_t* id;
    };
    // Declared outside the loop because the getter checks further down go on with the object that
    // the last, successful start has filled.
    duviCObj_t o;
    for (const Start& k :
         {Start{{{u"rsts/ccc/cachesize", u"170000"}, {u"rsts/ccc/cache07", u"80000"}}, 1, u"F24"},
          Start{{}, 0, u""}}) {
        // Each case has to start the cache itself, so the one left by the case before is ended
        // first. Clearing the error makes the id checked below belong to this start.
        rscpf_finish(-1);
        rscpce_clear_error();
        cptest::Params p(k.params);
        // Filling with 0x5A first shows up a field that the initialisation forgets: it would read
        // 0x5A bytes and not pass by chance as zero.
        memset(&o, 0x5A, sizeof o);
        EXPECT_EQ(duviCInit(&o, u"1100", u"4103", 1, 2, 3), k.rc);
        EXPECT_EQ(lastError().id, k.id);
        EXPECT_EQ(U16(o.incode, 4), u"1100");
        EXPECT_EQ(U16(o.outcode, 4), u"4103");
        EXPECT_EQ(o.method, 0);
        EXPECT_EQ(o.timestamp, 0u);
        // The last three arguments are 1, 2 and 3 so that each target field proves which argument
        // it received; equal values would hide a swap.
        EXPECT_EQ(o.use_c_subst, 1);
        EXPECT_EQ(o.broken, 2);
        EXPECT_EQ(o.fill_rest, 3);
        EXPECT_EQ(o.enforce_f1, 1);
        EXPECT_EQ(o.on_drop, 1);
        EXPECT_EQ(o.ctrlcodes, 0);
        EXPECT_EQ(o.ownCh, 1);
        EXPECT_EQ(o.reserved76[0] | o.reserved76[1] | o.reserved76[2] | o.reserved76[3], 0);
    }
    // The method is still 0 here, so the ordinary getters hide the stored pages behind "0000". The
    // unsafe getter doesn't look at the method and returns what was stored.
    EXPECT_EQ(cptest::cp4(duviCGetInCp(&o)), u"0000");
    EXPECT_EQ(cptest::cp4(duviCGetOutCp(&o)), u"0000");
    EXPECT_EQ(cptest::cp4(duviCGetInCpUnsafe(&o)), u"1100");
    // 2 and 49 are the outermost accepted methods tried: the pages become visible. Their
    // neighbours 1 and 50, and a negative value, hide them again in the next loop.
    for (int m : {2, 49}) {
        o.method = m;
        EXPECT_EQ(cptest::cp4(duviCGetInCp(&o)), u"1100");
        EXPECT_EQ(cptest::cp4(duviCGetOutCp(&o)), u"4103");
    }
    for (int m : {1, 50, -1}) {
        o.method = m;
        EXPECT_EQ(cptest::cp4(duviCGetOutCp(&o)), u"0000");
    }
    EXPECT_EQ(duviCFinish(&o), 0);
    // Finishing leaves method 1, one of the values for which the loop above got "0000" from the
    // getter.
    EXPECT_EQ(o.method, 1);
}

TEST_F(ConvObject, MissModesSpreadOverThreeFlags) {
    // One miss mode and the three flags expected after it. Modes 0 to 3 all clear use_1_subst;
    // mode 2 sets both other flags, while 1 and 3 set one each.
    struct Case {
        int miss;
        uint8_t c, one, copy;
    };
    // Other values leave the flags as they were (set to 1,1,1 first).
    for (Case k : std::vector<Case>{
             {0, 0, 0, 0}, {1, 1, 0, 0}, {2, 1, 0, 1}, {3, 0, 0, 1}, {7, 1, 1, 1}, {-1, 1, 1, 1}}) {
        duviCObj_t o = rscpeci_empty_ccc_info_s;
        // Starting from all ones makes a cleared flag visible, and lets the unknown modes 7 and -1
        // show that they touch nothing. The call still returns 0 for them.
        o.use_c_subst = o.use_1_subst = o.use_1_copy = 1;
        EXPECT_EQ(duviCSetMiss(&o, k.miss), 0);
        EXPECT_EQ(o.use_c_subst, k.c) << k.miss;
        EXPECT_EQ(o.use_1_subst, k.one) << k.miss;
        EXPECT_EQ(o.use_1_copy, k.copy) << k.miss;
        // The expected object is a copy with only broken changed to 9. Comparing all bytes proves
        // that the second argument, 7, has no effect and that the miss flags set before survive.
        duviCObj_t before = o;
        before.broken = 9;
        duviCSwitchSubst(&o, 7, 9);
        EXPECT_EQ(memcmp(&o, &before, sizeof o), 0);
    }
}

TEST_F(ConvObject, SettersStoreUncheckedValues) {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    duviCSwitchFill(&o, 77);
    // 0x101 does not fit the field: its low byte 0x01 is what stays, hence the 1 expected below.
    duviCSetFilter(&o, 0x101);
    duviCSetUseF1(&o, 9);
    duviCSetCtrlCodeCv(&o, -3);
    duviCSetVUNOwnChCv(&o, 5);
    duviCSetDrop(&o, 8);
    EXPECT_EQ(duviCGetFill(&o), 77);
    EXPECT_EQ(o.do_filter, 1);  // one byte
    EXPECT_EQ(duviCGetUseF1(&o), 9);
    EXPECT_EQ(duviCGetUseF1(nullptr), 0);
    EXPECT_EQ(o.ctrlcodes, -3);
    EXPECT_EQ(o.ownCh, 5);
    EXPECT_EQ(o.on_drop, 8);
    o.noof_subst = 12;
    EXPECT_EQ(duviCGetSubstCnt(&o), 12u);
    duviCClearSubstCnt(&o);
    EXPECT_EQ(duviCGetSubstCnt(&o), 0u);
}

TEST_F(ConvObject, LanguageSwitchZeroesTheGenerationOnlyForANewKey) {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    o.timestamp = 41;
    o.ccci_langu = u'E';
    o.ccci_ambig_langu = 1;
    // The key is already E, so the generation 41 stays. The call still marks the language as
    // explicit and clears the ambiguous flag.
    duviCSwitchLangu(&o, u"E");
    EXPECT_EQ(o.timestamp, 41u);
    EXPECT_EQ(o.ccci_explicit_langu, 1);
    EXPECT_EQ(o.ccci_ambig_langu, 0);
    // A different key sets the generation to 0, the same value duviCInit leaves in an object that
    // was not activated yet.
    duviCSwitchLangu(&o, u"D");
    EXPECT_EQ(o.timestamp, 0u);
    EXPECT_EQ(o.ccci_langu, u'D');
    o.timestamp = 5;
    o.ccci_ambig_langu = 1;
    // Going back to the automatic language clears both flags but, unlike a new key, keeps the
    // generation.
    duviCSwitchLangAut(&o);
    EXPECT_EQ(o.ccci_explicit_langu, 0);
    EXPECT_EQ(o.ccci_ambig_langu, 0);
    EXPECT_EQ(o.timestamp, 5u);
}

TEST_F(ConvObject, SnapshotComparesGenerationAndTheFourIsoFields) {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    o.timestamp = 7;
    // The top four bits start as zero, so setting them further down is a real change to the word
    // that the comparison has to ignore.
    o.iso2022 = 0x0ABCDEF1;
    duviCSnapshot s;
    duviCTakeSnapshot(&o, &s);
    o.noof_subst += 3;  // counting alone does not make the object travel
    // The result is 1 for "unchanged" and 0 for "different", the reverse of memcmp.
    EXPECT_EQ(duviCCmpSnapshot(&o, &s), 1);
    o.iso2022 |= 0xF0000000u;  // bits 28-31 hold nothing
    EXPECT_EQ(duviCCmpSnapshot(&o, &s), 1);
    set_in_last_2022_used(&o, 3);
    EXPECT_EQ(duviCCmpSnapshot(&o, &s), 0);
    // A fresh snapshot takes in the changed shift field, so the generation is the only difference
    // left for the last check.
    duviCTakeSnapshot(&o, &s);
    o.timestamp = 8;
    EXPECT_EQ(duviCCmpSnapshot(&o, &s), 0);
}

TEST_F(ConvObject, IsoWordFields) {
    duviCObj_t o{};
    set_in_all_2022_used(&o, 0x3FF);
    set_in_last_2022_used(&o, 0xF);
    set_out_all_2022_used(&o, 0x155);
    set_out_last_2022_used(&o, 0xA);
    // The two input fields fill the low 14 bits, 0x3FFF. The output fields follow: 0x155 << 14 is
    // 0x554000 and 0xA << 24 is 0x0A000000, which together give 0x0A557FFF.
    EXPECT_EQ(o.iso2022, 0x0A557FFFu);
    // Clearing one field must leave its three neighbours in the word intact, so a setter has to
    // mask out its own bits before it stores.
    set_in_last_2022_used(&o, 0);
    EXPECT_EQ(in_last_2022_used(&o), 0u);
    EXPECT_EQ(in_all_2022_used(&o), 0x3FFu);
    EXPECT_EQ(out_all_2022_used(&o), 0x155u);
    EXPECT_EQ(out_last_2022_used(&o), 0xAu);
}

TEST_F(ConvObject, ControlCodeKinds) {
    struct Case {
        duviSpaceRecord s;
        int kind;
    };
    // Only the first len bytes count: the 9s in the first row are ignored. When several bytes are
    // 0x20 the leading one decides, so 20 20 gives 6 like 20 00, and four times 0x20 gives 8, not
    // 9. Lengths 3, 0 and -1 give 0.
    for (const Case& k : std::vector<Case>{{{{0x20, 0, 9, 9}, 2}, 6},
                                           {{{0x20, 0x20}, 2}, 6},
                                           {{{0x00, 0x20}, 2}, 7},
                                           {{{0x40}, 1}, 4},
                                           {{{0x20}, 1}, 3},
                                           {{{0x21}, 1}, 0},
                                           {{{0x20, 0x20, 0x20}, 3}, 0},
                                           {{{0x20, 0, 0, 0}, 4}, 8},
                                           {{{0, 0, 0, 0x20}, 4}, 9},
                                           {{{0x20, 0x20, 0x20, 0x20}, 4}, 8},
                                           {{{0x20}, 0}, 0},
                                           {{{0x20}, -1}, 0}})
        EXPECT_EQ(duviCtrlCodeKindForSpace(&k.s), k.kind) << k.s.len << " " << int{k.s.bytes[0]};

    struct RowCase {
        uint8_t b0, b1;
        int len, major, kind;
    };
    // Here the page's major type can refine the result. The bytes 00 20 give 1 for NLS_VUN16 but 7
    // for NLS_UTF_16h, and a single 0x20 gives 5 for UTF-8 but 3 for the plain case. A single 0x40
    // gives 4 for both types tried.
    std::vector<RowCase> rows{{0, 0x20, 2, NLS_VUN16, 1},   {0, 0x20, 2, NLS_UTF_16h, 7},
                              {0x20, 0, 2, NLS_VUN16, 6},   {0x20, 0, 1, NLS_UTF_8, 5},
                              {0x20, 0, 1, NLS_not, 3},     {0x20, 0, 1, NLS_GBK_Ch, 3},
                              {0x20, 0, 1, NLS_tradiCh, 3}, {0x20, 0, 1, NLS_18030_Ch, 3},
                              {0x40, 0, 1, NLS_UTF_8, 4},   {0x40, 0, 1, NLS_shiftJIS, 4}};
    // The ASCII-based multi-byte families, each by itself.
    for (int major : {NLS_EUC, NLS_JIS, NLS_shiftJIS, NLS_shiftJIS_L1, NLS_tradiCh_sJIS_L1,
                      NLS_simplCh_sJIS_L1, NLS_corea_sJIS_L1, NLS_AsianUni})
        rows.push_back({0x20, 0, 1, major, 2});
    for (RowCase k : rows) {
        duvi_cp_row r{};
        r.space[0] = k.b0;
        r.space[1] = k.b1;
        r.space_len = k.len;
        r.major = static_cast<uint16_t>(k.major);
        EXPECT_EQ(duviCtrlCodeKindOfLookup(&r), k.kind) << k.major;
    }
}

TEST_F(ConvObject, IdentificationWithAndWithoutMarkers) {
    const U16 whole = rscpcId(0);
    const U16 bare = rscpcId(1);
    ASSERT_GT(whole.size(), bare.size());
    EXPECT_EQ(whole.substr(0, 10), u"@(#) $Id: ");
    // The bare form is everything after the ten marker characters, so only the front is cut off.
    EXPECT_EQ(whole.substr(10), bare);
    EXPECT_EQ(U16(rscpcId(7)), whole);
}

// ---- internal character numbers

// Without a cache there is no map: the plain forms answer 0, the checked
// forms "CCC not proper initialized", except U+0000, which needs no map.
TEST_F(ConvObject, CharacterNumbersWithoutACache) {
    ASSERT_EQ(rscpmpGet(), nullptr);
    EXPECT_EQ(VUN_to_U4(35), 0u);
    EXPECT_EQ(U4_to_VUN(0x23), 0);
    uint32_t u = 7;
    // The checked form reports failure by its return code and leaves the output argument alone:
    // the 7 put there before must survive.
    EXPECT_EQ(duviIdToU4FromVun(&u, 35), 2048);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(lastError().text, u"CCC not proper initialized");
    EXPECT_EQ(lastError().location, 82);
    uint16_t k = 3;
    EXPECT_EQ(duviIdToVunFromU4(&k, 0x23), 2048);
    EXPECT_EQ(k, 3);
    EXPECT_EQ(lastError().id, u"F34");
    EXPECT_EQ(lastError().location, 82);
    EXPECT_EQ(duviIdToVunFromU4(&k, 0), 0);
    EXPECT_EQ(k, 2404);
}

// Starts the cache for each test. A fatal failure here keeps the test body from running, so the
// tests may use the block without checking it again.
class CharNumbers : public cptest::CacheTest {
protected:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        b = rscpmpGet();
        ASSERT_NE(b, nullptr);
        // The highest number in the map, itself included: max still converts and max + 1 is the
        // first one out of range.
        max = b->tcp01_mappings;
    }
    CCCC* b = nullptr;
    uint16_t max = 0;
};

TEST_F(CharNumbers, EveryRecordOfTheDataSetConvertsBothWays) {
    // The data set's own records are the oracle, not the cache's map.
    std::map<unsigned, uint32_t> records;
    // A record starts with a two-byte number and a three-byte code point, both high byte first;
    // number 0 ends the list. For example 00 23 00 00 23 is number 35 with code point 0x23.
    for (const unsigned char* p = F5_TCP01contents; (p[0] << 8 | p[1]) != 0; p += kF5Tcp01RecordBytes)
        records[static_cast<unsigned>(p[0] << 8 | p[1])] = uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
    ASSERT_GT(records.size(), 2000u);
    // Several numbers can share a code point, and the way back must give the lowest. The records
    // are visited in ascending order, so the first number entered for a code point is that one.
    std::map<uint32_t, unsigned> lowest;
    for (auto [k, u] : records)
        if (k <= max && (u != 0 || k == 2404) && !lowest.count(u)) lowest[u] = k;
    int checked = 0;
    for (auto [k, u] : records) {
        if (k > max) continue;
        EXPECT_EQ(VUN_to_U4(static_cast<uint16_t>(k)), u) << k;
        // Code point 0 means "no mapping" except for number 2404, which really stands for U+0000.
        // The checked form fails for the others, as the next test shows.
        if (u == 0 && k != 2404) continue;
        uint32_t got = 0xDEAD;
        EXPECT_EQ(duviIdToU4FromVun(&got, static_cast<uint16_t>(k)), 0);
        EXPECT_EQ(got, u);
        uint16_t back = 0;
        EXPECT_EQ(duviIdToVunFromU4(&back, u), 0);
        EXPECT_EQ(back, u == 0 ? 2404 : lowest[u]) << k;
        if (u) {
            EXPECT_EQ(U4_to_VUN(u), lowest[u]) << k;
        }
        ++checked;
    }
    EXPECT_GT(checked, 2000);
    EXPECT_EQ(VUN_to_U4(35), 0x23u);
    EXPECT_EQ(U4_to_VUN(0x23), 35);
    EXPECT_EQ(VUN_to_U4(2404), 0u);
}

TEST_F(CharNumbers, ErrorsAndEdges) {
    // The map holds three bytes per number, high byte first, counted from number 0. The entry for
    // max therefore starts at 3 * max and is the last one that may be read.
    EXPECT_EQ(VUN_to_U4(max), uint32_t{duvi_bytes(b)[b->tcp01_offset + 3 * max]} << 16 |
                                  uint32_t{duvi_bytes(b)[b->tcp01_offset + 3 * max + 1]} << 8 |
                                  duvi_bytes(b)[b->tcp01_offset + 3 * max + 2]);
    rscpce_clear_error();
    EXPECT_EQ(VUN_to_U4(static_cast<uint16_t>(max + 1)), 0u);
    auto e = lastError();
    EXPECT_EQ(e.code, 2048);
    EXPECT_EQ(e.location, 82);
    EXPECT_EQ(e.id, u"F40");
    EXPECT_EQ(e.text, u"character number out of range");
    VUN_UTF16 want[64];
    snprintfU16(want, 64, u"VUNchar %d > %d (TCP01mapMax)", max + 1, max);
    EXPECT_EQ(e.par1, U16(want));

    uint32_t u = 77;
    EXPECT_EQ(duviIdToU4FromVun(&u, static_cast<uint16_t>(max + 1)), 2048);
    EXPECT_EQ(u, 77u);
    EXPECT_EQ(lastError().text, u"character number ot of range");
    EXPECT_EQ(lastError().location, 82);

    uint32_t z = 9;
    EXPECT_EQ(duviIdToU4FromVun(&z, 2404), 0);
    EXPECT_EQ(z, 0u);

    // A number without a code point below the map's end.
    int none = -1;
    // 2404 is skipped because its 0 is a genuine code point and no sign of a gap.
    for (unsigned k = 1; k <= max && none < 0; ++k)
        if (k != 2404 && VUN_to_U4(static_cast<uint16_t>(k)) == 0) none = static_cast<int>(k);
    ASSERT_GT(none, 0);
    EXPECT_EQ(duviIdToU4FromVun(&u, static_cast<uint16_t>(none)), 2048);
    EXPECT_EQ(u, 77u);
    e = lastError();
    // Location 177 tells a number without a mapping apart from one beyond the map, which is
    // reported at 82.
    EXPECT_EQ(e.location, 177);
    snprintfU16(want, 64, u"VUNchar %05d without Unicode mapping", none);
    EXPECT_EQ(e.par1, U16(want));

    uint16_t k = 3;
    EXPECT_EQ(duviIdToVunFromU4(&k, 0), 0);
    EXPECT_EQ(k, 2404);
    // Only 24 bits are compared by the checked form, all 32 by the plain one.
    uint16_t a = 0;
    ASSERT_EQ(duviIdToVunFromU4(&a, 0x41), 0);
    uint16_t hi = 0;
    // Without its top byte 0x01000041 is 0x41, so the checked form must return the number just
    // found for 0x41.
    EXPECT_EQ(duviIdToVunFromU4(&hi, 0x01000041), 0);
    EXPECT_EQ(hi, a);
    EXPECT_EQ(U4_to_VUN(0x01000041), 0);
    // A code point no record holds.
    hi = 5;
    EXPECT_EQ(duviIdToVunFromU4(&hi, 0x10FFFD), 2048);
    EXPECT_EQ(hi, 5);
    e = lastError();
    EXPECT_EQ(e.text, u"charid without matching VUN-charno");
    EXPECT_EQ(e.location, 82);
    EXPECT_EQ(e.id, u"F40");
    EXPECT_EQ(e.par1, u"charid 10fffd has no aequivalent VUN-charno");
}

TEST_F(CharNumbers, SubstituteSettersConvertBetweenNumberings) {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    duviCSetSubstVUN(&o, 35);
    EXPECT_EQ(o.use_c_subst, 1);
    EXPECT_EQ(o.subst_code_U4, 0x23u);
    // The flag is cleared by hand because the setter before switched it on; only then can the next
    // call show that presetting a substitute leaves it alone.
    o.use_c_subst = 0;
    duviCPreSetSubstU4(&o, 0x23);
    EXPECT_EQ(o.use_c_subst, 0);
    EXPECT_EQ(o.subst_code, 35);
    // This code point has no internal number. The setter keeps it all the same, switches
    // substitution on and stores 0 as the number.
    duviCSetSubstU4(&o, 0x10FFFD);
    EXPECT_EQ(o.use_c_subst, 1);
    EXPECT_EQ(o.subst_code, 0);
    EXPECT_EQ(o.subst_code_U4, 0x10FFFDu);
}

}  // namespace
