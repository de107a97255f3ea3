// Activation against the started cache: lookups, loads, the method of the
// main pairs, failures, the overflow retry and the lock discipline.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"
#include "codepage/f5data.h"
#include "codepage/flat_converter.h"

namespace {

using cptest::lastError;
using cptest::objectFor;
using U16 = std::u16string;

// Each test begins with a started cache. Tests that need another size, or no cache at all, call
// rscpf_finish first and start again themselves.
class ConvActivation : public cptest::CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
    // Settings the Java converter uses: control codes tried, own characters not.
    static duviCObj_t javaObject(const char* in, const char* out) {
        // These settings select slot 1 of a page's row, as SettingsChooseTheSlot shows; the
        // shortcut test relies on that when it looks at in[1].
        duviCObj_t o = objectFor(in, out);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        return o;
    }
};

TEST_F(ConvActivation, MainRoadPairsGetTheirMethods) {
    struct Case {
        const char* in;
        const char* out;
        int method;
    };
    for (const Case& c : std::vector<Case>{{"1100", "4103", VUNCCM_tab},
                                           {"1160", "4103", VUNCCM_tab},
                                           {"0120", "4103", VUNCCM_tab},
                                           {"8000", "4103", VUNCCM_tab},
                                           {"4110", "4103", VUNCCM_U8_to_U6},
                                           {"1101", "4103", VUNCCM_A7_to_U6},
                                           {"4103", "4103", VUNCCM_direct},
                                           {"4103", "1100", VUNCCM_nu16le_get_tab},
                                           {"4103", "0120", VUNCCM_nu16le_get_tab},
                                           {"4103", "4110", VUNCCM_U6_to_U8},
                                           {"4103", "4102", VUNCCM_U2_swap}}) {
        duviCObj_t o = javaObject(c.in, c.out);
        ASSERT_EQ(duviCActivate(&o), 0) << c.in << "->" << c.out << " " << cptest::narrow(lastError().text);
        EXPECT_EQ(o.method, c.method) << c.in << "->" << c.out;
        // Page numbers are four UTF-16 units, so the comparison takes exactly four characters of
        // the literal.
        EXPECT_EQ(cptest::cp4(duviCGetInCp(&o)), U16(c.in, c.in + 4));
        // A direct conversion uses no tables, so it gets neither table numbers nor a generation
        // stamp.
        if (c.method != VUNCCM_direct) {
            EXPECT_NE(o.in_no, 0);
            EXPECT_NE(o.out_no, 0);
            EXPECT_EQ(o.timestamp, duvi_current_generation());
        }
    }
}

TEST_F(ConvActivation, SamePageWithoutFilterIsDirectWithoutTheCache) {
    // The cache is shut down so that the null checks prove that activating equal pages does not
    // start it.
    rscpf_finish(-1);
    ASSERT_EQ(rscpmpGet(), nullptr);
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    // Eight bytes are four UTF-16 units; the terminator of the literal is not copied.
    memcpy(o.incode, u"4103", 8);
    memcpy(o.outcode, u"4103", 8);
    // An arbitrary mark. It must survive, because a direct activation does not stamp the object.
    o.timestamp = 9;
    EXPECT_EQ(duviCActivate(&o), 0);
    EXPECT_EQ(o.method, VUNCCM_direct);
    EXPECT_EQ(o.timestamp, 9u);
    EXPECT_EQ(rscpmpGet(), nullptr);
    ASSERT_EQ(rscpi_init(-1), 0);
    // Filtering has to look at each character, so even equal pages now go through the tables and
    // need the cache.
    o.do_filter = 1;
    EXPECT_EQ(duviCActivate(&o), 0);
    EXPECT_EQ(o.method, VUNCCM_tab);
    EXPECT_NE(o.in_no, 0);
}

TEST_F(ConvActivation, UnknownPagesAndBadCalls) {
    duviCObj_t o = objectFor("9999", "4103");
    EXPECT_EQ(duviCActivate(&o), 2048);
    auto e = lastError();
    EXPECT_EQ(e.text, u"in character code \"9999\" unknown");
    EXPECT_EQ(e.par1, u"9999");
    EXPECT_EQ(e.id, u"F43");
    EXPECT_EQ(e.location, 22);
    // The location tells the sides apart: 22 for an unknown input page, 37 for an unknown output
    // page.
    EXPECT_EQ(o.method, 0);
    EXPECT_EQ(o.timestamp, 0u) << "a failed activation is not stamped";

    o = objectFor("4103", "9998");
    EXPECT_EQ(duviCActivate(&o), 2048);
    EXPECT_EQ(lastError().text, u"out character code \"9998\" unknown");
    EXPECT_EQ(lastError().location, 37);

    EXPECT_EQ(duviCActivate(nullptr), 16);
    EXPECT_EQ(lastError().location, 248);
    EXPECT_EQ(lastError().text, u"missing converter object address");
    o = objectFor("1100", "4103");
    // With 0 in both the third and the fourth argument the call is refused with 16, and the report
    // names the function to use instead.
    EXPECT_EQ(lookup_convert_tables(&o, 1, 0, 0, -1), 16);
    e = lastError();
    EXPECT_EQ(e.text, u"use rscpcpe_code_page_exists");
    EXPECT_EQ(e.par1, u"rscpcpe_code_page_exists");
    EXPECT_EQ(e.par2, u"lookup_convert_tables");
    // A missing object is also refused with 16, but at location 247 where duviCActivate reports
    // 248, so the entry point can be told from the report.
    EXPECT_EQ(rscplct2_lookup_convert_tables(nullptr, u"1100", u"4103", 0, 0, 0, -1), 16);
    EXPECT_EQ(lastError().location, 247);

    // A failed activation leaves what it cleared cleared.
    o = objectFor("1100", "4103");
    // A successful activation first fills the fields, so the zeros checked afterwards are the work
    // of the failed one.
    ASSERT_EQ(duviCActivate(&o), 0);
    memcpy(o.incode, u"9999", 8);
    EXPECT_EQ(duviCActivate(&o), 2048);
    // The OR of two fields is 0 when both are 0, so each check covers the input and the output
    // side.
    EXPECT_EQ(o.in_set | o.out_set, 0);
    EXPECT_EQ(o.in_no | o.out_no, 0);
    EXPECT_EQ(o.in_space_len | o.out_space_len, 0);
    EXPECT_EQ(o.in_major | o.out_major, 0);
}

// The slot of an object's settings: ctrlcodes 1 and ownCh 1 each select it,
// any other value counts as not 1.
TEST_F(ConvActivation, SettingsChooseTheSlot) {
    struct Case {
        int ctrl, own, slot;
    };
    // The slot is 1 for ctrlcodes equal to 1 plus 2 for ownCh equal to 1: 1 and 5 give slot 1, 5
    // and 1 give slot 2, 1 and 1 give slot 3, and -1 and 0 give slot 0.
    for (Case k :
         {Case{0, 0, 0}, Case{1, 5, 1}, Case{5, 1, 2}, Case{1, 1, 3}, Case{5, 5, 0}, Case{-1, 0, 0}}) {
        duviCObj_t o = objectFor("1100", "4102");
        o.ctrlcodes = k.ctrl;
        o.ownCh = k.own;
        ASSERT_EQ(duviCActivate(&o), 0) << k.ctrl << "/" << k.own;
        const duvi_cp_row* in = cptest::findRow(rscpmpGet(), u"1100");
        const duvi_cp_row* out = cptest::findRow(rscpmpGet(), u"4102");
        // The object takes its input table from the slot's anchor_t1 and its output table from the
        // slot's t2_offset, so a wrong slot shows on either side.
        EXPECT_EQ(o.in_no, in->in[k.slot].anchor_t1) << k.ctrl << "/" << k.own;
        EXPECT_EQ(static_cast<uint32_t>(o.out_no), out->out[k.slot].t2_offset) << k.ctrl << "/" << k.own;
    }
}

TEST_F(ConvActivation, CompactEntryFillsTheObject) {
    duviCObj_t o;
    // The object is filled with 0x77 instead of being initialised: the function has to set the
    // fields itself, and one it forgot would keep the pattern.
    memset(&o, 0x77, sizeof o);
    cptest::CaptureWriters capture;
    ASSERT_EQ(rscplct2_lookup_convert_tables(&o, u"1100", u"4103", 0, 1, 1, -1), 0);
    // The one-character substitute is asked for, but the output side has none.
    const auto lines = cptest::CaptureWriters::lines(1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), U16(u"duviCObj_t-->ccci_use_1_subst ignored.")),
              lines.end());
    // A substitute given by number carries its own code point, U+0000 for
    // the number 2404 too; only no number at all means '#'.
    struct Substitute {
        uint16_t number;
        uint16_t code;
        uint32_t u4;
    };
    for (Substitute k : {Substitute{0, 35, 35}, Substitute{35, 35, 0x23}, Substitute{2404, 2404, 0}}) {
        duviCObj_t s;
        memset(&s, 0x77, sizeof s);
        ASSERT_EQ(rscplct2_lookup_convert_tables(&s, u"1100", u"4103", k.number, 0, 0, -1), 0) << k.number;
        EXPECT_EQ(s.subst_code, k.code) << k.number;
        EXPECT_EQ(s.subst_code_U4, k.u4) << k.number;
    }
    // These checks return to the first object, activated with substitute number 0, which became
    // 35, the code of '#'.
    EXPECT_EQ(o.subst_code, 35);
    EXPECT_EQ(o.subst_code_U4, 35u);
    EXPECT_EQ(o.use_c_subst, 1);
    EXPECT_EQ(o.use_1_subst, 1);
    EXPECT_EQ(o.allow_bytes, 1);
    EXPECT_EQ(o.enforce_f1, 0);
    EXPECT_EQ(o.ctrlcodes, 0);
    EXPECT_EQ(o.on_drop, 1);
    EXPECT_EQ(o.method, VUNCCM_tab);
}

TEST_F(ConvActivation, ShiftedObjectsActivateOnlyWithReset) {
    duviCObj_t o = objectFor("1100", "4103");
    // Puts the input side into a shifted ISO-2022 state. Activating would lose that state, so a
    // call without the reset argument is refused.
    set_in_last_2022_used(&o, 2);
    EXPECT_EQ(lookup_convert_tables(&o, 0, 1, 1, -1), 2048);
    auto e = lastError();
    EXPECT_EQ(e.location, 314);
    EXPECT_EQ(e.text, u"Cannot re-org during shifted ISO-2022 input state");
    EXPECT_EQ(e.par1, u"Cannot re-org '1100' for input during shifted ISO-2022 state");
    set_out_last_2022_used(&o, 1);
    // With the input side back at 0 the output side alone causes the refusal, reported at 315
    // instead of 314.
    set_in_last_2022_used(&o, 0);
    EXPECT_EQ(lookup_convert_tables(&o, 0, 1, 1, -1), 2048);
    EXPECT_EQ(lastError().location, 315);
    set_in_last_2022_used(&o, 2);
    // The second argument 1 permits the reset: the activation succeeds and clears the shift state
    // on both sides.
    EXPECT_EQ(lookup_convert_tables(&o, 1, 1, 1, -1), 0);
    EXPECT_EQ(in_last_2022_used(&o), 0u);
    EXPECT_EQ(out_last_2022_used(&o), 0u);
}

TEST_F(ConvActivation, MissTryRecordsTheConflictAndCopies) {
    duviCObj_t o = objectFor("1100", "4103", 2);
    // The conflict between substituting and copying does not fail the activation: it returns 0,
    // copying wins, and the report on the error stack is the trace it leaves.
    EXPECT_EQ(duviCActivate(&o), 0);
    EXPECT_EQ(o.use_c_subst, 0);
    EXPECT_EQ(o.use_1_copy, 1);
    EXPECT_EQ(lastError().text, u"Either subst or 1_copy");
    EXPECT_EQ(lastError().id, u"F1B");
    // A one-character substitute beside copying is cleared the same way.
    duviCObj_t one = objectFor("1100", "4103", 3);
    one.use_1_subst = 1;
    // Clears the first object's report, so the one found below belongs to this activation.
    rscpce_clear_error();
    EXPECT_EQ(duviCActivate(&one), 0);
    EXPECT_EQ(one.use_1_subst, 0);
    EXPECT_EQ(one.use_1_copy, 1);
    EXPECT_EQ(lastError().location, 92);
    // Substituting with the number 0 substitutes '#'.
    duviCObj_t zero = objectFor("1100", "4103", 1);
    zero.subst_code = 0;
    EXPECT_EQ(duviCActivate(&zero), 0);
    EXPECT_EQ(zero.subst_code, 35);
}

TEST_F(ConvActivation, FlatOnlyModeRefusesUtf8) {
    for (auto [in, out] : {std::pair{"4110", "1100"}, std::pair{"1100", "4110"}}) {
        duviCObj_t o = objectFor(in, out);
        // Mode 2 allows the flat converter alone. UTF-8 has no flat table, so the activation ends
        // with 16 instead of falling back to the tables.
        duviCSetUseF1(&o, 2);
        EXPECT_EQ(duviCActivate(&o), 16);
        auto e = lastError();
        EXPECT_EQ(e.text, u"F1 cannot handle pair");
        EXPECT_EQ(e.location, 181);
        // For the first pair the parameter reads 4110&1100&F1&F1&.
        EXPECT_EQ(e.par1, U16(in, in + 4) + u"&" + U16(out, out + 4) + u"&F1&F1&");
        // The other modes go on with the tables.
        duviCSetUseF1(&o, 4);
        EXPECT_EQ(duviCActivate(&o), 0);
        EXPECT_EQ(o.method, VUNCCM_tab);
    }
}

TEST_F(ConvActivation, ANonDefaultMaskWritesTheWarningLine) {
    cptest::CaptureWriters capture;
    duviCObj_t o = objectFor("1100", "4103");
    // The other lookups in these tests pass -1 as the mask; 0x7FF differs from it and triggers the
    // line, which prints both masks in hexadecimal, -1 as sixteen f digits.
    EXPECT_EQ(lookup_convert_tables(&o, 1, 1, 1, 0x7FF), 0);
    bool found = false;
    for (const U16& l : cptest::CaptureWriters::lines(1))
        found = found || l.find(u"p_errmask = 7ff / h_errmask = ffffffffffffffff ?") != U16::npos;
    EXPECT_TRUE(found);
}

TEST_F(ConvActivation, LanguageDependentPageIsLookedUpForTheKey) {
    duviCObj_t o = objectFor("6100", "4103");
    // Page 6100 stands for a different concrete page depending on the language key. The key must
    // be set before activation, because the lookup resolves it there, here to 6170.
    duviCSwitchLangu(&o, u"G");
    ASSERT_EQ(duviCActivate(&o), 0) << cptest::narrow(lastError().text);
    EXPECT_EQ(o.use_other_in, 1);
    // The concrete page is kept in used_incode, and use_other_in marks that it differs from the
    // page asked for.
    EXPECT_EQ(U16(o.used_incode, 4), u"6170");
    EXPECT_EQ(o.method, VUNCCM_l_tab);
    EXPECT_EQ(o.in_ambiguous, 1) << "the language-dependent row's flag, not the concrete page's";
}

TEST(ConvActivationNames, FlatTableNamesHashByTheirParts) {
    struct Case {
        const char16_t* name;
        uint64_t hash;
    };
    // Each step multiplies the hash by 16 and adds a part: a digit its value, "_to_" 11, "t_" 12.
    // So t_1100_to_0120 is the hexadecimal number C1100B0120, 829197844768. For any other
    // character its code is added and the sum multiplied by 13: "a" gives 97 * 13 = 1261, "ab"
    // gives (1261 * 16 + 98) * 13 = 263562. A space ends the name, so "x y" hashes like "x". The
    // row of z wraps around at 64 bits.
    for (Case k : {Case{u"", 0}, Case{u"a", 1261}, Case{u"ab", 263562}, Case{u"t_", 12}, Case{u"t_1", 193},
                   Case{u"1_to_2", 434}, Case{u"x y", 1560}, Case{u"t_1100_to_0120", 829197844768u},
                   Case{u"zzzzzzzzzzzz", 12864045533450186962u}})
        EXPECT_EQ(hash_a_tabname(k.name), k.hash) << cptest::narrow(k.name);
    EXPECT_EQ(hash_a_tabname(nullptr), 0u);
}

// The call trace of an activation: the pair, the substitute or ".", and the
// first letters of the six mode names.
U16 g_tracedCall, g_tracedSettings;
// Keeps the name and the text of the latest call. The text comes with a length, which is used
// instead of looking for a terminator.
void recordCall(const VUN_UTF16* name, int, const void* text, int len, void**, int) {
    g_tracedCall = name;
    g_tracedSettings = U16(static_cast<const VUN_UTF16*>(text), static_cast<size_t>(len));
}

TEST_F(ConvActivation, TheCallTraceNamesThePairAndItsSettings) {
    // Static, so the switch bytes outlive the call that hands their address to the hook.
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwcf__(&recordCall);
    duviCObj_t o = objectFor("1100", "4103", 1);
    duviCActivate(&o);
    // Copied now, because the second activation overwrites the recorded text.
    const U16 substituting = g_tracedSettings;
    o.use_c_subst = 0;
    o.broken = 2;
    o.on_drop = 3;
    o.enforce_f1 = 4;
    o.ctrlcodes = 1;
    o.ownCh = 0;
    o.fill_rest = 3;
    duviCActivate(&o);
    const U16 plain = g_tracedSettings;
    // The hooks are process-wide, so they are removed before the checks and cannot reach later
    // tests.
    duviSetHook_rstrwcf__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    EXPECT_EQ(g_tracedCall, u"lookup_convert_tables");
    // The substitute appears as s with its code in six hexadecimal digits, 000023 for '#'. The six
    // characters after it stand for the modes, with a dot where a mode has no letter to show.
    EXPECT_EQ(substituting, u"1100->4103/s(000023).mnit.");
    EXPECT_EQ(plain, u"1100->4103/.rsttit");
}

// ---- cache pressure

TEST_F(ConvActivation, AFullCacheRetriesOnceAndReturns32) {
    // A cache that holds the lists and a pair of small pages, but no large one.
    cptest::Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"300000"}});
    // The loader's report of the second overflow stays on the error stack.
    for (auto [in, out, reason, text] : {std::tuple{"8400", "4103", u"Overflow. Loading 8400 for input.",
                                                    u"VUNPARAM(rsts/ccc/cachesize) too small"},
                                         std::tuple{"1100", "8400", u"Overflow. Loading 8400 for output.",
                                                    u"enter output char, but no T3"}}) {
        // Each pair gets a fresh cache of the small size, so the second pair does not meet what
        // the first one loaded.
        rscpf_finish(-1);
        ASSERT_EQ(rscpi_init(-1), 0);
        // An invalidation raises the generation by one, so the difference counts them. A second
        // retry would show as 2.
        const uint32_t before = duvi_current_generation();
        duviCObj_t o = objectFor(in, out);
        cptest::CaptureWriters capture;
        const int rc = duviCActivate(&o);
        const int invalidations = static_cast<int>(duvi_current_generation() - before);
        EXPECT_EQ(rc, 32) << in << "->" << out;
        EXPECT_EQ(invalidations, 1) << "one invalidation, one retry";
        EXPECT_EQ(lastError().text, text);
        EXPECT_EQ(o.timestamp, 0u);
        bool reported = false;
        for (const U16& l : cptest::CaptureWriters::lines(2))
            reported = reported || l.find(U16(u"because of ") + reason) != U16::npos;
        EXPECT_TRUE(reported) << in << "->" << out;
        // The failed load gave its tables back and the block is sound: a pair
        // that fits still activates (reorganising once more if it must).
        EXPECT_EQ(rscpmpGet()->overflow, 0) << in << "->" << out;
        duviCObj_t small = objectFor("1100", "4103");
        EXPECT_EQ(duviCActivate(&small), 0) << in << "->" << out << " " << cptest::narrow(lastError().text);
    }
}

std::atomic<int> g_lockTakes{0}, g_lockReleases{0};
// Counts and passes the call on to the real semaphore, so the activation under test locks as
// usual.
int countingGet(int location, unsigned char flag) {
    ++g_lockTakes;
    return rscph_GetSemaphore(location, flag);
}
int countingRel(int location, unsigned char flag) {
    ++g_lockReleases;
    return rscph_RelSemaphore(location, flag);
}

TEST_F(ConvActivation, EveryReturnReleasesTheLock) {
    duviSetHook_GetSemaphore(&countingGet);
    duviSetHook_RelSemaphore(&countingRel);
    struct Case {
        const char* in;
        const char* out;
        int f1;
        int shifted;
    };
    // The cases end in different ways: success, an unknown page on either side, a pair refused by
    // the flat-only mode, a refused shifted state, and equal pages that need no tables.
    for (const Case& c : std::vector<Case>{{"1100", "4103", 1, 0},
                                           {"9999", "4103", 1, 0},
                                           {"4103", "9999", 1, 0},
                                           {"1100", "4110", 2, 0},
                                           {"1100", "4103", 1, 1},
                                           {"4110", "0120", 1, 0},
                                           {"4103", "4103", 1, 0}}) {
        g_lockTakes = g_lockReleases = 0;
        duviCObj_t o = objectFor(c.in, c.out);
        duviCSetUseF1(&o, c.f1);
        set_in_last_2022_used(&o, static_cast<uint32_t>(c.shifted));
        // The result is ignored because several cases are meant to fail; what counts is that takes
        // and releases balance.
        lookup_convert_tables(&o, 0, 1, 1, -1);
        EXPECT_EQ(g_lockTakes.load(), g_lockReleases.load()) << c.in << "->" << c.out;
    }
    duviSetHook_GetSemaphore(nullptr);
    duviSetHook_RelSemaphore(nullptr);
}

// The reorganisation of a cache that waits for one runs inside its trace
// block; a current cache is not reorganised and enters no such block.
std::atomic<int> g_activationReorgBlocks{0};
void countActivationReorgBlock(const VUN_UTF16* name, void**) {
    if (U16(name) == u"rscpmreorg") ++g_activationReorgBlocks;
}

TEST_F(ConvActivation, ReorganisesOnlyWhenTheCacheWaitsForIt) {
    duviCObj_t o = objectFor("1100", "4103");
    // Loads the pages beforehand, so the traced activation that follows finds a current cache.
    ASSERT_EQ(duviCActivate(&o), 0);
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwefb__(&countActivationReorgBlock);
    g_activationReorgBlocks = 0;
    const int currentRc = duviCActivate(&o);
    // Reads the count and sets it back to 0 in one step, ready for the next activation.
    const int current = g_activationReorgBlocks.exchange(0);
    // Leaves the cache waiting for a reorganisation, which the next activation carries out. The
    // object then carries the new generation.
    rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1);
    const int pendingRc = duviCActivate(&o);
    const int pending = g_activationReorgBlocks.exchange(0);
    duviSetHook_rstrwefb__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    EXPECT_EQ(currentRc, 0);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(pendingRc, 0);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(o.timestamp, duvi_current_generation());
}

// Entering a shortcut takes the write permission; an activation that cannot
// have it ends with the permission's code, its locks released, nothing
// entered, and a later activation enters the shortcut.
std::atomic<int> g_refusedPermissions{0};
int refuseShortcutPermission(int location, unsigned char flag) {
    // Refuses the permission at caller id 286 alone. Permissions asked for elsewhere are granted
    // as usual, so the test fails exactly at the shortcut.
    if (location != 286) return dummy_GetWritePermission(location, flag);
    ++g_refusedPermissions;
    return RSCPEBUSY;
}

TEST_F(ConvActivation, AShortcutWithoutTheWritePermissionFails) {
    // Both pages loaded in the slots a shortcut serves, by other pairs.
    duviCObj_t in = javaObject("1100", "4102");
    // Together the two objects load 1100 for input and 1101 for output in the slot that javaObject
    // selects. The pair 1100 to 1101 then finds its tables present and has just the shortcut left
    // to enter.
    duviCObj_t out = javaObject("4103", "1101");
    ASSERT_EQ(duviCActivate(&in), 0);
    ASSERT_EQ(duviCActivate(&out), 0);
    const duvi_cp_row* row = cptest::findRow(rscpmpGet(), u"1100");
    ASSERT_TRUE(row);
    // The number of shortcuts chained to the input page before the attempt; it must stay the same
    // after the refusal and grow by one after the success.
    const int chained = row->n_shortcut_in;
    duviSetHook_GetWritePermission(&refuseShortcutPermission);
    duviSetHook_GetSemaphore(&countingGet);
    duviSetHook_RelSemaphore(&countingRel);
    g_refusedPermissions = g_lockTakes = g_lockReleases = 0;
    duviCObj_t o = javaObject("1100", "1101");
    const int rc = duviCActivate(&o);
    duviSetHook_GetWritePermission(nullptr);
    duviSetHook_GetSemaphore(nullptr);
    duviSetHook_RelSemaphore(nullptr);
    EXPECT_EQ(rc, RSCPEBUSY);
    EXPECT_EQ(g_refusedPermissions.load(), 1);
    EXPECT_EQ(g_lockTakes.load(), g_lockReleases.load());
    EXPECT_EQ(o.timestamp, 0u) << "a failed activation is not stamped";
    EXPECT_EQ(row->n_shortcut_in, chained);
    // The same object is used again: the refusal must not have left anything behind that blocks a
    // later activation.
    ASSERT_EQ(duviCActivate(&o), 0);
    EXPECT_EQ(row->n_shortcut_in, chained + 1);
    // With a shortcut the object starts at the shortcut's own table instead of the page's general
    // anchor.
    EXPECT_NE(o.in_no, row->in[1].anchor_t1);
}

// The semaphore goes back at the caller id of the way the activation took:
// 150 and 151 with the semaphore alone, 277 and 276 with the permission.
std::vector<int> g_releaseIds;
int recordingRel(int location, unsigned char flag) {
    g_releaseIds.push_back(location);
    return rscph_RelSemaphore(location, flag);
}

TEST_F(ConvActivation, ReleasesNameTheirWay) {
    struct Case {
        const char* in;
        const char* out;
        int id;
    };
    duviSetHook_RelSemaphore(&recordingRel);
    std::vector<int> last;
    // The order matters. The first activation loads both pages and needs the permission, 277; the
    // repeat finds them, 150. The third fails on its output page with 1100 already present, 151,
    // and the fourth has to load 1401 before it fails, 276.
    for (Case k : {Case{"1100", "4103", 277}, Case{"1100", "4103", 150}, Case{"1100", "9998", 151},
                   Case{"1401", "9998", 276}}) {
        g_releaseIds.clear();
        duviCObj_t o = objectFor(k.in, k.out);
        duviCActivate(&o);
        // The last release of an activation is the one that names its way; 0 stands for no release
        // at all.
        last.push_back(g_releaseIds.empty() ? 0 : g_releaseIds.back());
    }
    duviSetHook_RelSemaphore(nullptr);
    EXPECT_EQ(last, (std::vector<int>{277, 150, 151, 276}));
}

// ---- the flat converter's tables and the brute shortcuts

const unsigned char* flatTable(const char* from, const char* to) {
    // The list ends with an entry whose table pointer is null. Page numbers are compared over four
    // characters.
    for (const F5FlatTable* t = F5_F1TABLES; t->table; ++t)
        if (!memcmp(t->source, from, 4) && !memcmp(t->target, to, 4)) return t->table;
    return nullptr;
}

// A pair the flat converter answers with a table gets 1B_to_1B in every F1
// mode: the table is stored in the secondary area once, then found in the
// header's list by its name, and the run converts by it.
TEST_F(ConvActivation, FlatTableIsStoredOnceThenFound) {
    struct Case {
        const char* in;
        const char* out;
        int mode;
        const char* table;  // the pair the stored table converts
    };
    // Counts are taken relative to this value, so flat tables already in the list do not matter.
    const int before = rscpmpGet()->loaded_f1_count;
    int32_t first = 0;
    for (const Case& c : std::vector<Case>{{"1100", "0120", 2, "1100"},
                                           {"1100", "0120", 3, "1100"},
                                           {"1100", "0120", 4, "1100"},
                                           {"1100", "0120", 5, "1100"},
                                           // 49: region 6 has no table of its own, region 0's serves
                                           {"0120", "8000", 2, "0120"},
                                           {"0120", "8000", 3, "0120"}}) {
        duviCObj_t o = objectFor(c.in, c.out);
        duviCSetUseF1(&o, c.mode);
        ASSERT_EQ(duviCActivate(&o), 0) << c.in << "->" << c.out << " " << cptest::narrow(lastError().text);
        ASSERT_EQ(o.method, VUNCCM_1B_to_1B) << c.in << "->" << c.out << " mode " << c.mode;
        // The table column names the source page of the stored table; its target is the other one
        // of 1100 and 0120. For 0120 to 8000 the table from 0120 to 1100 is expected.
        const unsigned char* table = flatTable(c.table, c.table[0] == '1' ? "0120" : "1100");
        ASSERT_NE(table, nullptr);
        const CCCC* b = rscpmpGet();
        // The object holds an offset into the block, so it has to be checked against the block
        // before the 256 bytes behind it are compared.
        ASSERT_TRUE(duvi_obj_f1_sound(b, o.ccci_f1_in_7));
        EXPECT_EQ(memcmp(duvi_bytes(b) + o.ccci_f1_in_7, table, 256), 0) << c.in << " mode " << c.mode;
        if (c.table[0] == '1') {
            // Remembers where the first activation stored the table. The later modes must get the
            // same offset, which proves that they found it by name.
            if (!first) first = o.ccci_f1_in_7;
            EXPECT_EQ(o.ccci_f1_in_7, first) << "mode " << c.mode << ": stored again";
            EXPECT_EQ(b->loaded_f1_count, before + 1);
        } else {
            EXPECT_NE(o.ccci_f1_in_7, first);
            EXPECT_EQ(b->loaded_f1_count, before + 2);
        }
        unsigned char out[4] = {};
        const unsigned char in[] = {'A', 0xE9, '\n'};
        unsigned char* op = out;
        const unsigned char* ip = in;
        EXPECT_EQ(duviCConvert(&o, &op, out + 4, &ip, in + 3), 0);
        ASSERT_EQ(op - out, 3);
        // The conversion must equal a plain lookup of each byte in the table.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], table[in[i]]) << c.in << " byte " << i;
    }
}

// A full list of flat tables, or a secondary area without room for one more,
// reorganises the cache once and stores the table in the new block.
// Flat answers that need no table make the pair direct (0, and 32 and 64 for
// similar pages); "not compatible" (16) goes on with the tables.
TEST_F(ConvActivation, FlatAnswersWithoutATable) {
    struct Case {
        const char* in;
        const char* out;
        int mode, method;
    };
    for (Case k : {Case{"1100", "1160", 3, VUNCCM_direct}, Case{"1180", "1100", 3, VUNCCM_direct},
                   Case{"1180", "1401", 3, VUNCCM_direct}, Case{"6100", "1100", 4, VUNCCM_tab}}) {
        duviCObj_t o = objectFor(k.in, k.out);
        duviCSetUseF1(&o, k.mode);
        EXPECT_EQ(duviCActivate(&o), 0) << k.in << "->" << k.out;
        EXPECT_EQ(o.method, k.method) << k.in << "->" << k.out;
    }
}

TEST_F(ConvActivation, FlatTableWithoutRoomReorganisesOnce) {
    struct Case {
        const char* what;
        // Puts the cache into the state that leaves no place for the table, just before the
        // activation.
        void (*spoil)(CCCC*);
        U16 reason;  // as the reorganisation's trace line shows it, cut at 36
    };
    const Case cases[] = {
        {"list full",
         [](CCCC* b) {
             // Fills all 70 places with the hashes 1 to 70. The wanted name hashes to a far larger
             // number, so the search fails and the list has no room for it.
             for (int i = 0; i < 70; ++i) b->loaded_f1[i] = {uint64_t(i) + 1, 0, 0};
             b->loaded_f1_count = 70;
         },
         u"Too many F1 tabs. Loading t_1100_to_"},
        {"area full",
         [](CCCC* b) {
             b->loaded_f1_count = 0;
             // An empty list forces a store, and with first_t7 at end_t2 the area has no byte free
             // for the 256 of the table.
             b->first_t7 = b->end_t2;
         },
         u"Overflow. Loading F1 tab t_1100_to_0"},
    };
    for (const Case& c : cases) {
        c.spoil(rscpmpGet());
        const int reorgs = rscpmpGet()->noof_reorgs;
        cptest::CaptureWriters capture;
        duviCObj_t o = objectFor("1100", "0120");
        duviCSetUseF1(&o, 4);
        ASSERT_EQ(duviCActivate(&o), 0) << c.what << " " << cptest::narrow(lastError().text);
        EXPECT_EQ(o.method, VUNCCM_1B_to_1B) << c.what;
        // Fetched again after the activation, because the reorganisation stores the table in a new
        // block and an address from before would be out of date.
        const CCCC* b = rscpmpGet();
        EXPECT_EQ(b->noof_reorgs, reorgs + 1) << c.what;
        // The new block starts with an empty list: the 70 fillers are gone and one table is
        // entered.
        EXPECT_EQ(b->loaded_f1_count, 1) << c.what;
        EXPECT_EQ(o.timestamp, static_cast<uint32_t>(b->reorg_version)) << c.what;
        EXPECT_EQ(memcmp(duvi_bytes(b) + o.ccci_f1_in_7, flatTable("1100", "0120"), 256), 0) << c.what;
        bool reported = false;
        for (const U16& l : cptest::CaptureWriters::lines(2))
            reported = reported || l.find(u"because of " + c.reason) != U16::npos;
        EXPECT_TRUE(reported) << c.what;
    }
}

// With "duvi/shortcut_many_converters" set, Latin-1 against the 16-bit
// Unicode pages is moved byte by byte, named on standard error; other pairs
// go on with the tables.
TEST_F(ConvActivation, BruteShortcutsWhenTheParameterAsks) {
    struct Case {
        const char* in;
        const char* out;
        const char16_t* value;
        int method;
        const char16_t* line;  // null: none
    };
    const Case cases[] = {
        {"1100", "4102", u"1", VUNCCM_BRUTE_A_U2B, u"rscpc: 1100->4102: VUNCCM_BRUTE_A_U2B"},
        {"1180", "4100", u"1", VUNCCM_BRUTE_A_U2B, u"rscpc: 1180->4100: VUNCCM_BRUTE_A_U2B"},
        {"1100", "4103", u"1", VUNCCM_BRUTE_A_U2L, u"rscpc: 1100->4103: VUNCCM_BRUTE_A_U2L"},
        {"1180", "4101", u"7", VUNCCM_BRUTE_A_U2L, u"rscpc: 1180->4101: VUNCCM_BRUTE_A_U2L"},
        {"4102", "1100", u"1", VUNCCM_BRUTE_U2B_A, u"rscpc: 4102->1100: VUNCCM_BRUTE_U2B_A"},
        {"4103", "1180", u"1", VUNCCM_BRUTE_U2L_A, u"rscpc: 4103->1180: VUNCCM_BRUTE_U2L_A"},
        {"1100", "4103", u"0", VUNCCM_tab, nullptr},
        {"1160", "4103", u"1", VUNCCM_tab, nullptr},
        {"1100", "4110", u"1", VUNCCM_tab, nullptr},
    };
    for (const Case& c : cases) {
        // Sets the parameter for this round only. The value 7 works like 1, so the shortcut asks
        // for a non-zero number, and 0 switches it off.
        cptest::Params p(std::map<U16, U16>{{u"duvi/shortcut_many_converters", c.value}});
        cptest::CaptureWriters capture;
        duviCObj_t o = objectFor(c.in, c.out);
        ASSERT_EQ(duviCActivate(&o), 0) << c.in << "->" << c.out;
        EXPECT_EQ(o.method, c.method) << c.in << "->" << c.out << " " << cptest::narrow(c.value);
        const auto lines = cptest::CaptureWriters::lines(1);
        if (c.line) {
            // A shortcut writes exactly one line; pairs that go on with the tables write none.
            ASSERT_EQ(lines.size(), 1u) << c.in << "->" << c.out;
            EXPECT_EQ(lines[0], c.line);
        } else {
            EXPECT_TRUE(lines.empty()) << c.in << "->" << c.out;
        }
    }
}

// An overflow the cache has not resolved refuses every activation until
// something invalidates the tables; the lock is given back.
TEST_F(ConvActivation, AnUnresolvedOverflowRefusesActivation) {
    duviSetHook_GetSemaphore(&countingGet);
    duviSetHook_RelSemaphore(&countingRel);
    g_lockTakes = g_lockReleases = 0;
    // Sets the flag by hand, as a failed load that was not cleaned up would leave it. The
    // activation must then end with 1, not with the 32 of a fresh overflow.
    rscpmpGet()->overflow = 1;
    duviCObj_t o = objectFor("1100", "4103");
    EXPECT_EQ(duviCActivate(&o), 1);
    const auto e = lastError();
    EXPECT_EQ(e.text, u"'overflow' still not solved");
    EXPECT_EQ(e.id, u"CQ4");
    EXPECT_EQ(e.location, 285);
    EXPECT_EQ(e.par1, u"overflow&TRUE&&&&");
    EXPECT_EQ(o.method, 0);
    EXPECT_EQ(g_lockTakes.load(), g_lockReleases.load());
    duviSetHook_GetSemaphore(nullptr);
    duviSetHook_RelSemaphore(nullptr);
    // Clearing the flag is enough here: the tables themselves are sound, and the same object
    // activates.
    rscpmpGet()->overflow = 0;
    EXPECT_EQ(duviCActivate(&o), 0);
}

// Every page of the data set that has tables activates against UTF-16 both
// ways; the others fail with the loader's "no tables" reports.
TEST_F(ConvActivation, EveryLoadablePageActivatesAgainstUtf16) {
    cptest::CaptureWriters quiet;
    int pages = 0, activated = 0;
    for (const VUN_UTF16* cp = rscpf5f1_get_codepage(); cp; cp = rscpf5f2_get_codepage()) {
        VUN_UTF16 page[4];
        // A copy of the page number, since it is needed again for the way back after an activation
        // has run.
        memcpy(page, cp, 8);
        ++pages;
        duviCObj_t o = rscpeci_empty_ccc_info_s;
        memcpy(o.incode, page, 8);
        memcpy(o.outcode, u"4103", 8);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        const int in = duviCActivate(&o);
        if (in != 0) {
            // A page without tables may fail with one of these two ids; another id is an error of
            // its own. Such a page is not tried as output.
            EXPECT_TRUE(lastError().id == u"CPD" || lastError().id == u"CPQ")
                << cptest::narrow(U16(page, 4)) << " " << cptest::narrow(lastError().text);
            continue;
        }
        memcpy(o.outcode, page, 8);
        memcpy(o.incode, u"4103", 8);
        EXPECT_EQ(duviCActivate(&o), 0)
            << cptest::narrow(U16(page, 4)) << " " << cptest::narrow(lastError().text);
        EXPECT_GE(o.method, 2);
        ++activated;
    }
    // Lower bounds, so that an empty or shortened page list cannot pass unnoticed.
    EXPECT_GT(pages, 300);
    EXPECT_GT(activated, 100);
}

// Every pair of loadable pages: activation never fails for another reason
// than an unsupported pair, and every pair of two Unicode or single-byte
// pages gets a method.
TEST_F(ConvActivation, EveryPairOfLoadablePages) {
    cptest::CaptureWriters quiet;
    // The cache from SetUp has to go first, because the larger size takes effect when the cache is
    // started again.
    rscpf_finish(-1);
    cptest::Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"16776192"}});  // few reorganisations
    ASSERT_EQ(rscpi_init(-1), 0);
    std::vector<std::u16string> pages;
    for (const VUN_UTF16* cp = rscpf5f1_get_codepage(); cp; cp = rscpf5f2_get_codepage()) {
        duviCObj_t o = rscpeci_empty_ccc_info_s;
        memcpy(o.incode, cp, 8);
        memcpy(o.outcode, u"4103", 8);
        // Keeps the pages that activate as input against 4103. The pairs below are built from
        // these, so a missing table cannot be the reason for a failure there.
        if (duviCActivate(&o) == 0) pages.emplace_back(cp, 4);
    }
    ASSERT_GT(pages.size(), 100u);
    int methods = 0;
    for (const auto& in : pages)
        for (const auto& out : pages) {
            // A new object for each pair, so nothing carries over from the pair before.
            duviCObj_t o = rscpeci_empty_ccc_info_s;
            memcpy(o.incode, in.data(), 8);
            memcpy(o.outcode, out.data(), 8);
            o.ctrlcodes = 1;
            o.ownCh = 0;
            const int rc = duviCActivate(&o);
            if (rc == 0 && o.method >= 2) {
                ++methods;
                continue;
            }
            const auto e = lastError();
            // Two outcomes without a method are accepted: 2048 with the id CPR for an unsupported
            // pair, and success with method 0.
            const bool known = (rc == 2048 && e.id == u"CPR") || (rc == 0 && o.method == 0);
            EXPECT_TRUE(known) << cptest::narrow(in) << "->" << cptest::narrow(out) << " " << rc << " "
                               << cptest::narrow(e.text);
        }
    // At least nine tenths of the pairs must get a method. With 101 pages that is more than 10201
    // * 9 / 10 = 9180 of them.
    EXPECT_GT(methods, static_cast<int>(pages.size() * pages.size() * 9 / 10));
}

}  // namespace
