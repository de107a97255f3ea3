// T1 shortcuts in a cache too small for them: a shortcut that fails again
// after activation's one reorganisation leaves the object converting
// through the source page's own tables, every copy pass finished; a failed
// shortcut gives back only its own copies, never another pair's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"
#include "codepage/cptest_run.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::convert;
using cptest::hexOf;
using cptest::U16;

// The secondary area keeps one size, so the T1/T2 area shrinks byte for
// byte with the cache.
constexpr const char16_t* kCache07 = u"100000";
constexpr int32_t kRoomy = 2000000;

const duvi_cp_row* overflowRow(const char* page) {
    VUN_UTF16 code[4];
    for (int i = 0; i < 4; ++i) code[i] = static_cast<VUN_UTF16>(page[i]);
    return cptest::findRow(rscpmpGet(), code);
}

Bytes overflowAllBytes() {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

const uint32_t* t1Table(const CCCC* b, int32_t number) {
    return reinterpret_cast<const uint32_t*>(duvi_bytes(b) + size_t(number) * kCcccT1Bytes);
}

// Copy passes take their map from the storage hook and give it back.
std::atomic<int> g_passesStarted{0}, g_passesFinished{0};
void* countingGet(int area, int flags, const VUN_UTF16* tag, size_t size, int fill, int x) {
    if (area == 2) ++g_passesStarted;
    return rscph_rstg_get(area, flags, tag, size, fill, x);
}
int countingFree(int area, void* p, int kind, int x) {
    if (area == 2) ++g_passesFinished;
    return rscph_rstg_free(area, p, kind, x);
}

class ConvShortcutOverflow : public cptest::CacheTest {
protected:
    void start(int32_t length) {
        rscpf_finish(-1);
        params_.reset();  // its destructor clears the table
        params_ = std::make_unique<cptest::Params>(
            std::map<U16, U16>{{u"rsts/ccc/cachesize", toU16(length)}, {u"rsts/ccc/cache07", kCache07}});
        ASSERT_EQ(rscpi_init(-1), 0);
        ASSERT_EQ(rscpmpGet()->length, length);
    }
    static U16 toU16(int32_t v) {
        const std::string s = std::to_string(v);
        return U16(s.begin(), s.end());
    }
    // The roomy cache less the room it has left, plus slack: the same
    // activations in a cache of this size leave slack bytes free, less the
    // rounding to 16.
    static int32_t tightLength(int32_t slack) {
        const CCCC* b = rscpmpGet();
        const int32_t length = (kRoomy - (b->first_t2 - b->end_t1) + slack) / 16 * 16;
        EXPECT_GE(length, 170000);
        return length;
    }
    void TearDown() override {
        duviSetHook_rstg_get(nullptr);
        duviSetHook_rstg_free(nullptr);
        cptest::CacheTest::TearDown();
        params_.reset();
    }
    std::unique_ptr<cptest::Params> params_;
};

// The first failure invalidates and retries once; the second leaves the
// object on the source page's own table, which converts as the shortcut did,
// and the block as sound as before.
TEST_F(ConvShortcutOverflow, SecondFailureConvertsWithoutShortcut) {
    start(kRoomy);
    duviCObj_t roomy = activated("1160", "4103");
    ASSERT_NE(roomy.in_no, overflowRow("1160")->in[1].anchor_t1) << "the roomy cache takes the shortcut";
    const auto expected = convert(roomy, overflowAllBytes(), 1024);
    ASSERT_EQ(expected.rc, 0);
    // 16 bytes short of what the shortcut took.
    const int32_t length = tightLength(-16);

    start(length);
    duviSetHook_rstg_get(&countingGet);
    duviSetHook_rstg_free(&countingFree);
    g_passesStarted = g_passesFinished = 0;
    const int reorgs = rscpmpGet()->noof_reorgs;
    cptest::CaptureWriters quiet;
    duviCObj_t o = activated("1160", "4103");
    EXPECT_EQ(rscpmpGet()->noof_reorgs, reorgs + 1) << "one reorganisation, no second";
    const cptest::LastError e = cptest::lastError();
    EXPECT_EQ(e.text, u"VUNPARAM(rsts/ccc/cachesize) too small");
    EXPECT_EQ(e.location, 243);
    EXPECT_GE(g_passesStarted.load(), 2) << "a copy pass per attempt";
    EXPECT_EQ(g_passesFinished.load(), g_passesStarted.load());

    const duvi_cp_row* in = overflowRow("1160");
    ASSERT_TRUE(in);
    EXPECT_EQ(o.method, VUNCCM_tab);
    EXPECT_EQ(o.in_no, in->in[1].anchor_t1) << "the source page's own table";
    EXPECT_EQ(in->n_shortcut_in, 0);
    EXPECT_EQ(overflowRow("4103")->n_shortcut_out, 0);
    EXPECT_EQ(o.timestamp, static_cast<uint32_t>(rscpmpGet()->reorg_version));
    const auto r = convert(o, overflowAllBytes(), 1024);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf(expected.out));
    EXPECT_EQ(o.noof_subst, roomy.noof_subst);

    // The block is sound: more converters of the pair activate in it without
    // trying again, and the first one stays current.
    EXPECT_EQ(rscpmpGet()->overflow, 0);
    for (int i = 0; i < 3; ++i) {
        duviCObj_t more = activated("1160", "4103");
        EXPECT_EQ(more.in_no, in->in[1].anchor_t1);
        EXPECT_EQ(hexOf(convert(more, {0x80}, 2).out), hexOf({0xAC, 0x20}));
        EXPECT_EQ(hexOf(convert(o, {0x80}, 2).out), hexOf({0xAC, 0x20}));
    }
    EXPECT_EQ(rscpmpGet()->noof_reorgs, reorgs + 1) << "converters of the pair reorganised the cache in turn";
    EXPECT_EQ(o.timestamp, static_cast<uint32_t>(rscpmpGet()->reorg_version));
}

// A source whose start table leads to further tables (UCS-2 little-endian:
// a table per first byte) copies those it changes after its own: with room
// for all but the last, the failure names the further table, and the object
// converts through the source page's own tables as the shortcut did.
TEST_F(ConvShortcutOverflow, NoRoomForAFurtherTable) {
    const Bytes text{'A', 0, 'b', 0, 0xE9, 0, 0x00, 0x4E, '1', 0};
    start(kRoomy);
    const int t1s = rscpmpGet()->noof_t1;
    duviCObj_t roomy = activated("4101", "1101");
    ASSERT_NE(roomy.in_no, overflowRow("4101")->in[1].anchor_t1) << "the roomy cache takes the shortcut";
    ASSERT_GT(rscpmpGet()->noof_t1 - t1s, 2) << "the start table and further ones copied";
    const auto expected = convert(roomy, text, 16);
    ASSERT_EQ(expected.rc, 0);
    const int32_t length = tightLength(-16);

    start(length);
    cptest::CaptureWriters quiet;
    duviCObj_t o = activated("4101", "1101");
    const cptest::LastError e = cptest::lastError();
    EXPECT_EQ(e.text, u"VUNPARAM(rsts/ccc/cachesize) too small");
    EXPECT_EQ(e.id, u"F1A");
    EXPECT_EQ(e.location, 244);
    EXPECT_EQ(e.par1, u"cachesize&" + toU16(length) + u"&?&");
    const duvi_cp_row* in = overflowRow("4101");
    EXPECT_EQ(o.in_no, in->in[1].anchor_t1) << "the source page's own table";
    EXPECT_EQ(in->n_shortcut_in, 0);
    EXPECT_EQ(rscpmpGet()->overflow, 0);
    const auto r = convert(o, text, 16);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf(expected.out));
}

// A shortcut that finds no room gives back its own copies only: the tables
// of a shortcut entered before it stay whole in the block that runs still
// read until they re-activate.
TEST_F(ConvShortcutOverflow, FailureKeepsAnotherPairsShortcut) {
    // 1160's tables are loaded first (a converter that takes no shortcut),
    // so entering 1160's shortcut loads nothing.
    auto preload = [] {
        duviCObj_t o = cptest::objectFor("1160", "4103");
        o.ctrlcodes = 1;
        o.ownCh = 0;
        o.enforce_f1 = 3;
        ASSERT_EQ(duviCActivate(&o), 0);
    };
    start(kRoomy);
    preload();
    activated("1100", "4103");
    // Room for 1100's shortcut and 17 to 32 bytes more.
    const int32_t length = tightLength(32);

    start(length);
    preload();
    duviCObj_t o = activated("1100", "4103");
    CCCC* old = duvi_pin_block();
    ASSERT_EQ(old, rscpmpGet());
    ASSERT_NE(o.in_no, overflowRow("1100")->in[1].anchor_t1) << "1100's shortcut fits";
    ASSERT_LT(old->first_t2 - old->end_t1, kCcccT1Bytes) << "no room for another";
    const std::vector<uint32_t> before(t1Table(old, o.in_no), t1Table(old, o.in_no) + 256);
    const int32_t endT1 = old->end_t1;

    cptest::CaptureWriters quiet;
    duviCObj_t other = activated("1160", "4103");
    EXPECT_NE(rscpmpGet(), old) << "the failure reorganised the cache";
    EXPECT_EQ(old->end_t1, endT1);
    int changed = 0;
    for (int i = 0; i < 256; ++i) changed += t1Table(old, o.in_no)[i] != before[i];
    EXPECT_EQ(changed, 0) << "entries of 1100's shortcut changed; 'A' is now " << std::hex
                          << t1Table(old, o.in_no)[0x41];
    duvi_unpin_block(old);
    // Both pairs convert in the reorganised cache.
    EXPECT_EQ(hexOf(convert(o, {0xE9, 'A'}, 4).out), hexOf({0xE9, 0, 'A', 0}));
    EXPECT_EQ(hexOf(convert(other, {0x80}, 2).out), hexOf({0xAC, 0x20}));
}

}  // namespace
