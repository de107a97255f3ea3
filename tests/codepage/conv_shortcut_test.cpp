// T1 shortcuts and the method 1B_to_1B: both give what the plain table walk
// and the oracles give, shortcuts are shared, a stale object re-activates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_internal.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_shortcut.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_run.h"
#include "codepage/f5data.h"

namespace {

using cptest::activated;
using cptest::Bytes;
using cptest::convert;
using cptest::hexOf;
using cptest::Iconv;

class ConvShortcut : public cptest::StartedCacheTest {};

VUN_UTF16* cp(const char* digits, VUN_UTF16* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<VUN_UTF16>(digits[i]);
    return out;
}

const duvi_cp_row* rowOf(const char* page) {
    VUN_UTF16 code[4];
    return cptest::findRow(rscpmpGet(), cp(page, code));
}

Bytes allBytes() {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

bool isControlCode(uint32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

// Every byte through the shortcut equals the walk through the page's own
// T1 table and the output tables, and iconv where it defines the byte.
TEST_F(ConvShortcut, ShortcutEqualsThePlainWalkAndIconv) {
    struct Pair {
        const char* in;
        const char* out;
        const char* inName;
        const char* outName;
    };
    for (const Pair& p :
         {Pair{"1100", "4103", "ISO-8859-1", "UTF-16LE"}, Pair{"1160", "4103", "CP1252", "UTF-16LE"},
          Pair{"1401", "4103", "ISO-8859-2", "UTF-16LE"}, Pair{"1504", "4103", "CP1251", "UTF-16LE"},
          Pair{"1704", "4103", "CP1253", "UTF-16LE"}, Pair{"1100", "1101", "ISO-8859-1", "US-ASCII"}}) {
        SCOPED_TRACE(std::string(p.in) + "->" + p.out);
        duviCObj_t o = activated(p.in, p.out);
        ASSERT_EQ(o.method, VUNCCM_tab);
        const duvi_cp_row* row = rowOf(p.in);
        ASSERT_TRUE(row);
        EXPECT_NE(o.in_no, row->in[1].anchor_t1) << "no shortcut entered";
        const auto* t1 =
            reinterpret_cast<const uint32_t*>(duvi_bytes(rscpmpGet()) + size_t(o.in_no) * kCcccT1Bytes);
        EXPECT_EQ(t1[0x41] & kT1KindMask, strcmp(p.out, "4103") == 0 ? kT1TwoBytes : kT1OneByte);
        duviCObj_t plain = o;
        plain.in_no = row->in[1].anchor_t1;
        const auto fast = convert(o, allBytes(), 1024);
        const auto slow = convert(plain, allBytes(), 1024);
        EXPECT_EQ(fast.rc, 0);
        EXPECT_EQ(hexOf(fast.out), hexOf(slow.out));
        EXPECT_EQ(o.noof_subst, plain.noof_subst);
        // The oracle, byte by byte where both pages define the character.
        Iconv dec("UTF-32LE", p.inName), enc(p.outName, "UTF-32LE");
        duviCObj_t one = o;
        for (int b = 0; b < 256; ++b) {
            Bytes u32, theirs;
            if (!dec.run({static_cast<uint8_t>(b)}, u32) || u32.size() != 4 ||
                isControlCode(u32[0] | u32[1] << 8))
                continue;
            if (!enc.run(u32, theirs)) continue;
            const auto r = convert(one, {static_cast<uint8_t>(b)}, 4);
            EXPECT_EQ(hexOf(r.out), hexOf(theirs)) << "byte " << b;
        }
    }
}

// A source whose start table leads to a table per first byte (UCS-2
// little-endian, for the controls): the shortcut's copies of those tables
// convert every unit as the page's own tables do, and a byte that does not
// fit stops the run before its character.
TEST_F(ConvShortcut, FurtherTablesOfATwoByteSource) {
    duviCObj_t o = activated("4101", "1101");
    const duvi_cp_row* row = rowOf("4101");
    ASSERT_TRUE(row);
    ASSERT_NE(o.in_no, row->in[1].anchor_t1) << "no shortcut entered";
    duviCObj_t plain = o;
    plain.in_no = row->in[1].anchor_t1;
    Bytes units;
    for (uint32_t u = 0; u < 0x10000; ++u) {
        units.push_back(static_cast<uint8_t>(u));
        units.push_back(static_cast<uint8_t>(u >> 8));
    }
    const auto fast = convert(o, units, 0x10000);
    const auto slow = convert(plain, units, 0x10000);
    EXPECT_EQ(fast.rc, slow.rc);
    EXPECT_EQ(fast.consumed, slow.consumed);
    EXPECT_TRUE(fast.out == slow.out) << "the shortcut writes other bytes";
    EXPECT_EQ(o.noof_subst, plain.noof_subst);
    // Line feed and carriage return: controls have a table of their own.
    const auto full = convert(o, {0x0A, 0, 0x0D, 0}, 1);
    EXPECT_EQ(full.rc, 32);
    EXPECT_EQ(hexOf(full.out), hexOf({0x0A}));
    EXPECT_EQ(full.consumed, 2);
}

// A second converter of the pair finds the entry and copies nothing.
TEST_F(ConvShortcut, SharedBySecondObject) {
    duviCObj_t first = activated("1160", "4103");
    const int t1s = rscpmpGet()->noof_t1;
    const duvi_cp_row* in = rowOf("1160");
    const duvi_cp_row* out = rowOf("4103");
    EXPECT_EQ(in->n_shortcut_in, 1);
    EXPECT_EQ(out->n_shortcut_out, 1);
    duviCObj_t second = activated("1160", "4103");
    EXPECT_EQ(second.in_no, first.in_no);
    EXPECT_EQ(rscpmpGet()->noof_t1, t1s);
    EXPECT_EQ(in->n_shortcut_in, 1);
    // Other settings take no shortcut.
    EXPECT_EQ(activated("1160", "4103", {.own = 1}).in_no, rowOf("1160")->in[3].anchor_t1);
    duviCObj_t f1 = cptest::objectFor("1160", "4103");
    f1.ctrlcodes = 1;
    f1.ownCh = 0;
    f1.enforce_f1 = 3;
    ASSERT_EQ(duviCActivate(&f1), 0);
    EXPECT_EQ(f1.in_no, rowOf("1160")->in[1].anchor_t1);
}

// The pairs that want a shortcut: method tab with the Java road's settings,
// both pages 7-bit compatible by any one of their three flags, or 1101.
TEST_F(ConvShortcut, WantedForSevenBitPagesOnTheJavaRoad) {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    o.method = VUNCCM_tab;
    o.ctrlcodes = 1;
    o.ownCh = 0;
    duvi_cp_row seven{}, plain{}, ascii{};
    VUN_UTF16 code[4];
    memcpy(seven.codepage, cp("1100", code), 8);
    memcpy(plain.codepage, code, 8);
    memcpy(ascii.codepage, cp("1101", code), 8);
    for (uint32_t flag :
         {uint32_t{kDuviRowFirstFlagX}, uint32_t{kDuviRowIs1160Or8341}, uint32_t{kDuviRowIs1101}}) {
        seven.flags = static_cast<uint16_t>(flag);
        EXPECT_TRUE(t1shortcutWanted(&o, &seven, &ascii)) << flag;
        EXPECT_TRUE(t1shortcutWanted(&o, &ascii, &seven)) << flag;
        EXPECT_FALSE(t1shortcutWanted(&o, &seven, &plain)) << flag;
    }
    seven.flags = kDuviRowIso2022Groups;
    EXPECT_FALSE(t1shortcutWanted(&o, &seven, &ascii)) << "other flags do not count";
    seven.flags = kDuviRowIs1101;
    struct Change {
        int method, ctrl, own;
    };
    for (Change c : {Change{VUNCCM_l_tab, 1, 0}, Change{VUNCCM_tab, 0, 0}, Change{VUNCCM_tab, 1, 1}}) {
        duviCObj_t x = o;
        x.method = c.method;
        x.ctrlcodes = c.ctrl;
        x.ownCh = c.own;
        EXPECT_FALSE(t1shortcutWanted(&x, &seven, &ascii)) << c.method << c.ctrl << c.own;
    }
}

// What a code entry of the source becomes: the one or two bytes the target's
// T3 entry holds, the character's length kept; three bytes or none leave the
// code entry to the output step.
TEST_F(ConvShortcut, EntriesTakeTheTargetsBytesAndKeepTheLength) {
    duviCObj_t o = activated("1100", "1101");
    CCCC* b = rscpmpGet();
    auto* t1 = reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t(o.in_no) * kCcccT1Bytes);
    const uint16_t d = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + o.out_no)[0];
    ASSERT_TRUE(d & kT2T3);
    auto* t3 = reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t(d & 0x7FFF) * kT3Bytes);
    struct Case {
        uint32_t t3, length, entry;
    };
    for (const Case& c :
         {Case{0x01410000, 0, kT1OneByte | 0x41}, Case{0x01410000, 2u << 24, kT1OneByte | 2u << 24 | 0x41},
          Case{0x02123400, 1u << 24, kT1TwoBytes | 1u << 24 | 0x1234},
          Case{0x03123456, 1u << 24, kT1Code | 1u << 24 | 0x41},
          Case{0, 1u << 24, kT1Code | 1u << 24 | 0x41}}) {
        t3[0x41] = c.t3;
        t1[0x41] = kT1Code | c.length | 0x41;
        ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
        duvi_t1_shortcut entry{};
        const int rc = enterShortcutIntoOneT1(&o, static_cast<uint32_t>(o.in_no), 1, &entry);
        duviReleaseWritePermissionAndSema(1);
        EXPECT_EQ(rc, 0) << std::hex << c.t3;
        EXPECT_EQ(t1[0x41], c.entry) << std::hex << c.t3 << " " << c.length;
    }
}

// A source table whose characters the target needs no change of is the
// shortcut's table itself: its entry names it, copies nothing and keeps
// zeroes where a copy's entry holds the slot's words.
TEST_F(ConvShortcut, AnEntryWithoutACopyNamesTheSourceTable) {
    const duviCObj_t copied = activated("1100", "4103");
    const duvi_cp_row* in = rowOf("1100");
    const duvi_cp_in_variant& slot = in->in[1];
    ASSERT_NE(slot.n_sequences, 0);
    ASSERT_NE(slot.longest, 0);
    const duvi_t1_shortcut* e = nullptr;
    ASSERT_TRUE(t1shortcutEntered(&copied, in, nullptr, &e));
    EXPECT_EQ(e->t1, copied.in_no);
    EXPECT_GE(e->duplicated, 1);
    EXPECT_EQ(e->sequences, slot.n_sequences);
    EXPECT_EQ(e->longest, slot.longest);
    // Every character of the source's own table written as its byte.
    auto* t1 = reinterpret_cast<uint32_t*>(duvi_bytes(rscpmpGet()) + size_t{slot.anchor_t1} * kCcccT1Bytes);
    for (uint32_t i = 0; i < 256; ++i)
        if ((t1[i] & kT1KindMask) == kT1Code) t1[i] = kT1OneByte | (t1[i] & kT1LengthMask) | i;
    const duviCObj_t same = activated("1100", "1101");
    EXPECT_EQ(same.in_no, slot.anchor_t1);
    ASSERT_TRUE(t1shortcutEntered(&same, in, nullptr, &e));
    EXPECT_EQ(e->t1, slot.anchor_t1);
    EXPECT_EQ(e->duplicated, 0);
    EXPECT_EQ(e->sequences, 0);
    EXPECT_EQ(e->longest, 0);
}

// No room for the shortcut's record: activation invalidates once, the
// reorganised cache has room, and the object gets its shortcut.
TEST_F(ConvShortcut, NoRoomReorganisesOnce) {
    activated("1100", "4103");
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    const unsigned char junk[64] = {};
    int32_t offset = 0;
    void* address = nullptr;
    int stored = 0;
    while (rscpsc7__store_in_cache_7(junk, sizeof junk, &offset, &address) == 0) ++stored;
    duviReleaseWritePermissionAndSema(1);
    ASSERT_GT(stored, 0);
    const int reorgs = rscpmpGet()->noof_reorgs;
    duviCObj_t o = activated("1504", "4103");
    EXPECT_EQ(rscpmpGet()->noof_reorgs, reorgs + 1);
    EXPECT_NE(o.in_no, rowOf("1504")->in[1].anchor_t1) << "no shortcut after the reorganisation";
    EXPECT_EQ(hexOf(convert(o, {0xC0}, 2).out), hexOf({0x10, 0x04}));
}

// A code point above U+FFFF in a block the target writes by rule 10 or 14
// becomes a two-byte entry of its low 16 bits, the bytes the output step
// writes for it, so the shortcut converts as the walk through the output
// tables did. The character is planted in the shortcut's table and the
// target's index, as no page of ours has one.
TEST_F(ConvShortcut, UnicodeRulesAboveU10000) {
    struct Case {
        const char* out;
        uint16_t rule;
        Bytes bytes;
    } cases[] = {{"4102", 10, {0xF6, 0xE9}}, {"4103", 14, {0xE9, 0xF6}}};
    for (const Case& c : cases) {
        duviCObj_t o = activated("1100", c.out);
        ASSERT_NE(o.in_no, rowOf("1100")->in[1].anchor_t1) << c.out;
        CCCC* b = rscpmpGet();
        auto* t1 = reinterpret_cast<uint32_t*>(duvi_bytes(b) + size_t(o.in_no) * kCcccT1Bytes);
        auto* t2 = reinterpret_cast<uint16_t*>(duvi_bytes(b) + o.out_no);
        const uint32_t u = 0x1F6E9, length = t1[0xE9] & kT1LengthMask;
        ASSERT_LE(u, static_cast<uint32_t>(b->max_enhanced_uchar));
        t2[u >> 7] = static_cast<uint16_t>(kT2Rule | c.rule);
        t1[0xE9] = kT1Code | length | u;
        EXPECT_EQ(hexOf(convert(o, {0xE9}, 2).out), hexOf(c.bytes)) << c.out;
        ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
        duvi_t1_shortcut entry{};
        const int probe = enterShortcutIntoOneT1(&o, static_cast<uint32_t>(o.in_no), 0, &entry);
        const int rc = enterShortcutIntoOneT1(&o, static_cast<uint32_t>(o.in_no), 1, &entry);
        duviReleaseWritePermissionAndSema(1);
        EXPECT_EQ(probe, 128) << c.out;
        EXPECT_EQ(rc, 0) << c.out;
        EXPECT_EQ(t1[0xE9], kT1TwoBytes | length | uint32_t{c.bytes[0]} << 8 | c.bytes[1]) << c.out;
        EXPECT_EQ(hexOf(convert(o, {0xE9}, 2).out), hexOf(c.bytes)) << c.out;
    }
}

// 1B_to_1B with the flat table 1100 to 0120 stored as activation stores it.
class ConvFlat : public ConvShortcut {
protected:
    duviCObj_t flat() {
        duviCObj_t o = activated("1100", "0120");
        const unsigned char* table = nullptr;
        for (const F5FlatTable* t = F5_F1TABLES; t->table; ++t)
            if (!memcmp(t->source, "1100", 4) && !memcmp(t->target, "0120", 4)) table = t->table;
        EXPECT_TRUE(table);
        EXPECT_EQ(duviRequestSemaAndWritePermission(1), 0);
        int32_t offset = 0;
        void* address = nullptr;
        EXPECT_EQ(rscpsc7__store_in_cache_7(table, 256, &offset, &address), 0);
        duviReleaseWritePermissionAndSema(1);
        o.method = VUNCCM_1B_to_1B;
        o.ccci_f1_in_7 = offset;
        table_ = table;
        return o;
    }
    const unsigned char* table_ = nullptr;
};

TEST_F(ConvFlat, EveryByteAsTheTableAndIconv) {
    CPTEST_REQUIRE_ICONV("IBM500", "ISO-8859-1");
    duviCObj_t o = flat();
    const auto r = convert(o, allBytes(), 256);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.out.size(), 256u);
    Iconv enc("IBM500", "ISO-8859-1");
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(r.out[b], table_[b]) << b;
        Bytes theirs;
        if (isControlCode(b) || !enc.run({static_cast<uint8_t>(b)}, theirs)) continue;
        EXPECT_EQ(hexOf({r.out[b]}), hexOf(theirs)) << "byte " << b;
        ++compared;
    }
    EXPECT_GT(compared, 180);
    // The JDK's IBM500 where it is defined and no control.
    Bytes latin1;
    for (int b = 0; b < 256; ++b) latin1.insert(latin1.end(), {static_cast<uint8_t>(b), 0});
    const std::string jdk = cptest::jdkCodec("encode", "IBM500", latin1)[0];
    ASSERT_EQ(jdk.size(), 256u);
    for (int b = 0xA0; b < 256; ++b) EXPECT_EQ(r.out[b], static_cast<uint8_t>(jdk[b])) << b;
    for (int b = 0x20; b < 0x7F; ++b) EXPECT_EQ(r.out[b], static_cast<uint8_t>(jdk[b])) << b;
}

TEST_F(ConvFlat, LengthsOfInputAndOutput) {
    struct Case {
        const char* what;
        size_t in, room;
        int rc;
        ptrdiff_t consumed;
    };
    for (const Case& c : std::vector<Case>{{"equal", 10, 10, 0, 10},
                                           {"output longer", 3, 5, 0, 3},
                                           {"output shorter", 5, 3, 32, 3},
                                           {"empty", 0, 0, 0, 0}}) {
        duviCObj_t o = flat();
        const auto r = convert(o, Bytes(c.in, 'A'), c.room);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.consumed, c.consumed) << c.what;
        EXPECT_EQ(hexOf(r.out), hexOf(Bytes(static_cast<size_t>(c.consumed), 0xC1))) << c.what;
    }
}

// After a reorganisation the offset may name other data: the run
// re-activates the object first and converts with what it then gets.
TEST_F(ConvFlat, StaleObjectReactivates) {
    duviCObj_t o = flat();
    ASSERT_EQ(rscpict3__invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    const auto r = convert(o, {'A', 'B'}, 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(hexOf(r.out), hexOf({0xC1, 0xC2}));
    EXPECT_EQ(o.timestamp, static_cast<uint32_t>(rscpmpGet()->reorg_version));
}

}  // namespace
