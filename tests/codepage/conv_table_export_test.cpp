// The table exporters over tables of the test's own in the started cache:
// lead and trail tables, surrogate rules, broken trails, shared pages of the
// supplementary planes, the reports that stop an export, and stale objects.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_export.h"
#include "codepage/conv_internal.h"
#include "codepage/cp_hooks.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"
#include "codepage/enum_names.h"

namespace {

using cptest::lastError;

class TableExport : public cptest::CacheTest {
public:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
        lead = rscpc1__create_t1();
        trail = rscpc1__create_t1();
        t2 = rscpc2__create_t2();
        for (uint16_t& t : t3) t = rscpc3__create_t3();
        duviReleaseWritePermissionAndSema(2);
        ASSERT_TRUE(lead && trail && t2 && t3[0] && t3[1] && t3[2] && t3[3]);
        b = rscpmpGet();
        rscpce_clear_error();
    }
    uint32_t* t1(uint16_t n) { return reinterpret_cast<uint32_t*>(duvi_bytes(b) + n * kCcccT1Bytes); }
    uint16_t* t2At(uint32_t block) { return reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2) + block; }
    uint32_t* t3At(int i) { return reinterpret_cast<uint32_t*>(duvi_bytes(b) + t3[i] * kT3Bytes); }
    // An activated-looking object on the test's tables.
    duviCObj_t object(int method) {
        duviCObj_t o = rscpeci_empty_ccc_info_s;
        memcpy(o.incode, u"8000", 8);
        memcpy(o.outcode, u"4103", 8);
        o.method = method;
        o.ctrlcodes = 1;
        o.ownCh = 0;
        o.on_drop = 1;
        o.in_no = lead;
        o.out_no = t2;
        o.subst_code = 0x23;
        o.timestamp = duvi_current_generation();
        return o;
    }
    // A Shift-JIS-like lead table: bytes below 0x80 alone, 0x81 and 0x82 lead.
    void shiftJisLike() {
        for (uint32_t i = 0; i < 256; ++i)
            t1(lead)[i] = t1Entry(kT1TwoBytes, 1, (i & 0xFF) << 8);  // U+00ii LE
        t1(lead)[0x81] = t1Entry(kT1NextTab, 0, trail);
        t1(lead)[0x82] = t1Entry(kT1NextTab, 0, trail);
        for (uint32_t t = 0; t < 256; ++t)
            t1(trail)[t] = t1Entry(kT1TwoBytes, 2, 0x0030 + t);  // bytes 00 30+t
        t1(trail)[0x0A] = t1Entry(kT1TwoBytes, 1, 0x3F00);       // broken: '?'
        t1(trail)[0x40] = t1Entry(kT1Code, 2, 0x20000);
        *t2At(0x20000 / 128) = static_cast<uint16_t>(kT2Rule | 16);
    }

    CCCC* b = nullptr;
    uint16_t lead = 0, trail = 0, t3[4] = {};
    int32_t t2 = 0;
};

TEST_F(TableExport, DoubleByteToUnicodeLayout) {
    shiftJisLike();
    duviCObj_t o = object(VUNCCM_tab);
    uint8_t length[256] = {};
    uint16_t value[256] = {}, broken[256] = {};
    std::vector<int32_t> pages(65536, -1);
    int count = -1;
    ASSERT_EQ(duviCGetDoubleByte2UnicodeTab(&o, length, value, pages.data(), &count, broken), 0)
        << cptest::narrow(lastError().par2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(length[0x41], 1);
    EXPECT_EQ(value[0x41], 0x0041);
    EXPECT_EQ(length[0x81], 2);
    EXPECT_EQ(value[0x81], 0);
    EXPECT_EQ(value[0x82], 256);
    EXPECT_EQ(pages[0x31], 0x6100);  // bytes 00 61 read little-endian
    EXPECT_EQ(pages[0x0A], 0xFFFF);
    EXPECT_EQ(broken[0x81], 0x003F);
    // U+20000 by the little-endian pair rule: high << 16 | low.
    EXPECT_EQ(static_cast<uint32_t>(pages[0x40]), 0xD840DC00u);
    EXPECT_EQ(static_cast<uint32_t>(pages[256 + 0x40]), 0xD840DC00u);
    EXPECT_EQ(pages[512], -1);  // nothing beyond the two pages
    // The big-endian rule assembles units of the other byte order.
    *t2At(0x20000 / 128) = static_cast<uint16_t>(kT2Rule | 13);
    ASSERT_EQ(duviCGetDoubleByte2UnicodeTab(&o, length, value, pages.data(), &count, broken), 0);
    EXPECT_EQ(static_cast<uint32_t>(pages[0x40]), 0x40D800DCu);
}

// A report that stops an export: how a case spoils the test's tables, and
// where and with what the report names the entry.
struct ExportReport {
    const char* what;
    void (*spoil)(TableExport*);
    int location;
    std::u16string par1;
    std::u16string cause;
};

void expectReport(const ExportReport& c) {
    const cptest::LastError e = lastError();
    EXPECT_EQ(e.location, c.location) << c.what;
    EXPECT_EQ(e.id, u"CP9") << c.what;
    EXPECT_EQ(e.text, u"no shortcut conversion table") << c.what;
    EXPECT_EQ(e.par1, c.par1) << c.what;
    EXPECT_EQ(e.par2.substr(0, c.cause.size()), c.cause) << c.what;
}

TEST_F(TableExport, DoubleByteReportsStopTheExport) {
    shiftJisLike();
    duviCObj_t o = object(VUNCCM_tab);
    uint8_t length[256] = {};
    uint16_t value[256] = {}, broken[256] = {};
    std::vector<int32_t> pages(65536, 0);
    int count = 0;
    const ExportReport cases[] = {
        {"first byte without a character", [](TableExport* f) { f->t1(f->lead)[0x90] = 0; }, 263,
         u"len=1,data=90", u"(8000->4103): kind of T1 entry 0"},
        {"lead naming a table outside the T1 area",
         [](TableExport* f) { f->t1(f->lead)[0x90] = t1Entry(kT1NextTab, 0, 0xFFFFFF); }, 263,
         u"len=1,data=90", u"(8000->4103): kind of T1 entry 1073741824"},
        {"trail of another kind", [](TableExport* f) { f->t1(f->trail)[5] = t1Entry(kT1OneByte, 2, 1); }, 261,
         u"len=1,data=81", u"(8000->4103): kind of T1 entry 2147483648"},
        {"code whose T2 entry is no rule", [](TableExport* f) { *f->t2At(0x20000 / 128) = 0; }, 275,
         u"len=2,data=8100", u"(8000->4103): kind of T2 entry 0"},
        {"pair rule of another number",
         [](TableExport* f) { *f->t2At(0x20000 / 128) = static_cast<uint16_t>(kT2Rule | 72); }, 274,
         u"len=2,data=8100", u"(8000->4103): inv. rule: "},
    };
    for (const ExportReport& c : cases) {
        shiftJisLike();
        c.spoil(this);
        EXPECT_EQ(duviCGetDoubleByte2UnicodeTab(&o, length, value, pages.data(), &count, broken), 2048)
            << c.what;
        expectReport(c);
    }
    // The settings allow no shortcut: 16, with the settings text.
    duviCObj_t tight = object(VUNCCM_tab);
    tight.ctrlcodes = 0;
    EXPECT_EQ(duviCGetDoubleByte2UnicodeTab(&tight, length, value, pages.data(), &count, broken), 16);
    EXPECT_EQ(lastError().location, 260);
    EXPECT_EQ(lastError().par1.substr(0, 20), u"(8000->4103): ctrl: ");
}

TEST_F(TableExport, SingleByteToUnicode) {
    for (uint32_t i = 0; i < 256; ++i) t1(lead)[i] = t1Entry(kT1TwoBytes, 1, (i & 0xFF) << 8);
    *t2At(0) = static_cast<uint16_t>(kT2T3 | t3[0]);  // the substitute's output: 23 00
    t3At(0)[0x23] = 0x02230000u;
    duviCObj_t o = object(VUNCCM_tab);
    uint16_t table[256];
    ASSERT_EQ(duviCGetSingleByte2UnicodeTab(&o, table), 0);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i);
    t1(lead)[0x80] = 0;
    EXPECT_EQ(duviCGetSingleByte2UnicodeTab(&o, table), 2048);
    EXPECT_EQ(lastError().location, 259);
    EXPECT_EQ(lastError().par1, u"len=1,data=80");
    // An empty entry in 7-bit ASCII is the substitute.
    memcpy(o.incode, u"1101", 8);
    o.subst_code_U4 = 0x23;
    ASSERT_EQ(duviCGetSingleByte2UnicodeTab(&o, table), 0);
    EXPECT_EQ(table[0x80], 0x23);
    // Settings without blanks after the colons.
    o.ownCh = 1;
    EXPECT_EQ(duviCGetSingleByte2UnicodeTab(&o, table), 16);
    EXPECT_EQ(lastError().location, 258);
    EXPECT_EQ(lastError().par1.substr(0, 19), u"(1101->4103): ctrl:");
    EXPECT_NE(lastError().par1[19], u' ');
}

TEST_F(TableExport, UnicodeToDoubleByteSharesUnconvertiblePages) {
    duviCObj_t o = object(VUNCCM_nu16le_get_tab);
    memcpy(o.incode, u"4103", 8);
    memcpy(o.outcode, u"8000", 8);
    // U+0041 one byte, U+3042 two bytes; U+20000 (group 0x40) and U+20400
    // (group 0x41) two bytes; every other group has no output.
    *t2At(0) = static_cast<uint16_t>(kT2T3 | t3[0]);
    *t2At(0x3042 / 128) = static_cast<uint16_t>(kT2T3 | t3[3]);
    t3At(0)[0x41] = 0x01410000u;
    t3At(3)[0x3042 & 0x7F] = 0x0282A000u;
    *t2At(0x20000 / 128) = static_cast<uint16_t>(kT2T3 | t3[1]);
    *t2At(0x20400 / 128) = static_cast<uint16_t>(kT2T3 | t3[2]);
    t3At(1)[0] = 0x02FA4000u;
    t3At(2)[0] = 0x02FA4100u;
    t3At(2)[1] = kT3Rule | 72;
    std::vector<uint16_t> index(65536, 0x5555), pages(1024 * 1024, 0x5555);
    int count = 0;
    ASSERT_EQ(duviCGetUnicode2DoubleByteTab(&o, index.data(), pages.data(), &count), 0)
        << cptest::narrow(lastError().par2);
    EXPECT_EQ(index[0x41], 0x41);
    EXPECT_EQ(index[0x3042], 0x82A0);
    EXPECT_EQ(index[0x42], 0x23);
    EXPECT_EQ(index[0x3043], 0x23);
    // Groups 0 to 0x3F share page 0; 0x40 and 0x41 get pages 1 and 2; the
    // rest share page 0 again.
    EXPECT_EQ(index[0xD800], 0);
    EXPECT_EQ(index[0xD83F], 0);
    EXPECT_EQ(index[0xD840], 1);
    EXPECT_EQ(index[0xD841], 2);
    EXPECT_EQ(index[0xD842], 0);
    EXPECT_EQ(index[0xDBFF], 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(pages[1024], 0xFA40);
    EXPECT_EQ(pages[1025], 0x23);  // a page of its own: the other 1,023 are substitutes
    EXPECT_EQ(pages[2048], 0xFA41);
    EXPECT_EQ(pages[2049], 0x23);
    EXPECT_EQ(pages[0], 0x23);
    // Without supplementary output: no page counts, all high surrogates 0.
    *t2At(0x20000 / 128) = 0;
    *t2At(0x20400 / 128) = 0;
    count = 0;
    ASSERT_EQ(duviCGetUnicode2DoubleByteTab(&o, index.data(), pages.data(), &count), 0);
    EXPECT_EQ(count, 0);
    for (int h = 0xD800; h <= 0xDBFF; ++h) ASSERT_EQ(index[h], 0) << h;
    // An output longer than two bytes stops the export.
    t3At(0)[0x42] = 0x03010203u;
    EXPECT_EQ(duviCGetUnicode2DoubleByteTab(&o, index.data(), pages.data(), &count), 2048);
    EXPECT_EQ(lastError().location, 269);
    EXPECT_EQ(lastError().par1, u"len=2,data=4200");
    // Single-byte: a two-byte output is one too many.
    std::vector<unsigned char> sb(65536);
    count = 0;
    t3At(0)[0x42] = 0;
    EXPECT_EQ(duviCGetUnicode2SingleByteTab(&o, sb.data(), &count), 2048);
    EXPECT_EQ(lastError().location, 266);
    EXPECT_EQ(count, 0x41 + 1);
}

// Every report of the UTF-16 to double-byte export stops it, naming the
// code point by its two low bytes, low byte first.
TEST_F(TableExport, UnicodeToDoubleByteReportsStopTheExport) {
    const ExportReport cases[] = {
        {"basic plane: a rule other than 72", [](TableExport* f) { f->t3At(0)[0x42] = kT3Rule | 13; }, 268,
         u"len=2,data=4200", u"(4103->8000): inv. rule: out_rule_U22h"},
        {"basic plane: T2 entry of kind 1",
         [](TableExport* f) { *f->t2At(0x3100 / 128) = static_cast<uint16_t>(1u << 13); }, 270,
         u"len=2,data=0031", u"(4103->8000): kind of T2 entry 1"},
        {"basic plane: T3 block in the header",
         [](TableExport* f) { *f->t2At(0x3100 / 128) = static_cast<uint16_t>(kT2T3); }, 270,
         u"len=2,data=0031", u"(4103->8000): kind of T2 entry 4"},
        {"supplementary: a rule other than 72", [](TableExport* f) { f->t3At(1)[5] = kT3Rule | 16; }, 271,
         u"len=2,data=0500", u"(4103->8000): inv. rule: out_rule_U22l"},
        {"supplementary: three bytes", [](TableExport* f) { f->t3At(1)[6] = 0x03010203u; }, 272,
         u"len=2,data=0600", u"(4103->8000): char output length 3"},
        {"supplementary: T2 entry of kind 3",
         [](TableExport* f) { *f->t2At(0x30080 / 128) = static_cast<uint16_t>(3u << 13); }, 273,
         u"len=2,data=8000", u"(4103->8000): kind of T2 entry 3"},
    };
    std::vector<uint16_t> index(65536), pages(1024 * 1024);
    for (const ExportReport& c : cases) {
        duviCObj_t o = object(VUNCCM_nu16le_get_tab);
        memcpy(o.incode, u"4103", 8);
        memcpy(o.outcode, u"8000", 8);
        // What the cases before spoiled is made sound again.
        *t2At(0x3100 / 128) = *t2At(0x30080 / 128) = 0;
        *t2At(0) = static_cast<uint16_t>(kT2T3 | t3[0]);
        *t2At(0x20000 / 128) = static_cast<uint16_t>(kT2T3 | t3[1]);
        memset(t3At(0), 0, kT3Bytes);
        memset(t3At(1), 0, kT3Bytes);
        t3At(0)[0x41] = 0x01410000u;
        t3At(1)[0] = 0x02FA4000u;
        c.spoil(this);
        int count = 0;
        EXPECT_EQ(duviCGetUnicode2DoubleByteTab(&o, index.data(), pages.data(), &count), 2048) << c.what;
        expectReport(c);
    }
    // Settings that allow no shortcut: 16, with the settings text cut short
    // of 80 units, as the user trace shows it whole.
    duviCObj_t o = object(VUNCCM_nu16be_get_tab);
    o.ctrlcodes = 0;
    o.on_drop = 0;
    int count = 0;
    static std::u16string traced;
    traced.clear();
    duviSetHook_rstrcusr([] { return true; });
    duviSetHook_rstrw2usrU([](int, const VUN_UTF16*, int, const VUN_UTF16* text, int) { traced = text; });
    const int rc = duviCGetUnicode2DoubleByteTab(&o, index.data(), pages.data(), &count);
    duviSetHook_rstrcusr(nullptr);
    duviSetHook_rstrw2usrU(nullptr);
    EXPECT_EQ(rc, 16);
    EXPECT_EQ(lastError().location, 264);
    EXPECT_EQ(lastError().par1, u"(8000->4103): ctrl: i=illegal, own: i=ignore, meth: nu16be_get_t");
    const std::u16string whole =
        u"(8000->4103): ctrl: i=illegal, own: i=ignore, meth: nu16be_get_tab, drop: .=sto";
    EXPECT_NE(traced.find(u"\" (" + whole + u",)"), std::u16string::npos) << cptest::narrow(traced);
}

// Every report of the UTF-16 to single-byte export stops it at the code
// point it names; a rule 72 and an entry without output are the substitute.
TEST_F(TableExport, UnicodeToSingleByteReportsStopTheExport) {
    const ExportReport cases[] = {
        {"a rule other than 72", [](TableExport* f) { f->t3At(0)[0x45] = kT3Rule | 13; }, 265,
         u"len=2,data=4500", u"(4103->8000): inv. rule: out_rule_U22h"},
        {"two output bytes", [](TableExport* f) { f->t3At(0)[0x45] = 0x02414200u; }, 266, u"len=2,data=4500",
         u"(4103->8000): char output length 2"},
        {"T2 entry of kind 1",
         [](TableExport* f) { *f->t2At(0x3100 / 128) = static_cast<uint16_t>(1u << 13); }, 267,
         u"len=2,data=0031", u"(4103->8000): kind of T2 entry 1"},
        {"T2 entry of kind 2 (a rule for the block)",
         [](TableExport* f) { *f->t2At(0x3100 / 128) = static_cast<uint16_t>(kT2Rule | 10); }, 267,
         u"len=2,data=0031", u"(4103->8000): kind of T2 entry 2"},
        {"T2 entry of kind 3",
         [](TableExport* f) { *f->t2At(0x3100 / 128) = static_cast<uint16_t>(3u << 13); }, 267,
         u"len=2,data=0031", u"(4103->8000): kind of T2 entry 3"},
        {"T3 block in the header",
         [](TableExport* f) { *f->t2At(0x3100 / 128) = static_cast<uint16_t>(kT2T3); }, 267,
         u"len=2,data=0031", u"(4103->8000): kind of T2 entry 4"},
    };
    std::vector<unsigned char> table(65536);
    auto sound = [this] {
        *t2At(0x3100 / 128) = 0;
        *t2At(0) = static_cast<uint16_t>(kT2T3 | t3[0]);
        memset(t3At(0), 0, kT3Bytes);
        t3At(0)[0x41] = 0x01410000u;
        t3At(0)[0x43] = kT3Rule | 72;
    };
    duviCObj_t o = object(VUNCCM_nu16be_get_tab);
    memcpy(o.incode, u"4103", 8);
    memcpy(o.outcode, u"8000", 8);
    for (const ExportReport& c : cases) {
        sound();
        c.spoil(this);
        int count = 0;
        EXPECT_EQ(duviCGetUnicode2SingleByteTab(&o, table.data(), &count), 2048) << c.what;
        expectReport(c);
        EXPECT_EQ(count, 0x41 + 1) << c.what;
    }
    sound();
    int count = 0;
    table.assign(65536, 0x55);
    ASSERT_EQ(duviCGetUnicode2SingleByteTab(&o, table.data(), &count), 0);
    EXPECT_EQ(count, 0x41 + 1);
    EXPECT_EQ(table[0x41], 0x41);
    EXPECT_EQ(table[0x42], 0x23);  // no output
    EXPECT_EQ(table[0x43], 0x23);  // rule 72
    EXPECT_EQ(table[0xFFFF], 0x23);
}

// The 7-bit ASCII methods: bytes below 128 are themselves, the others the
// substitute, each written by the encoder in the output code page.
TEST_F(TableExport, SingleByteToUnicodeOfTheAsciiMethods) {
    struct Case {
        const char* out;
        int method;
        uint16_t a, subst;  // elements 0x41 and 0x80 as this machine reads them
    };
    for (const Case& c :
         {Case{"4103", VUNCCM_A7_to_U6, 0x0041, 0x0023}, Case{"4102", VUNCCM_A7_to_U6sw, 0x4100, 0x2300}}) {
        duviCObj_t o = cptest::objectFor("1101", c.out);
        o.ctrlcodes = 1;  // control codes too go through as themselves
        o.ownCh = 0;
        ASSERT_EQ(duviCActivate(&o), 0);
        o.method = c.method;
        o.subst_code_U4 = 0x23;
        o.on_drop = 0;  // no settings asked of these methods
        uint16_t table[256];
        memset(table, 0x55, sizeof table);
        ASSERT_EQ(duviCGetSingleByte2UnicodeTab(&o, table), 0) << c.out;
        EXPECT_EQ(table[0], 0) << c.out;
        EXPECT_EQ(table[0x41], c.a) << c.out;
        EXPECT_EQ(table[0x7F], c.method == VUNCCM_A7_to_U6 ? 0x7F : 0x7F00) << c.out;
        for (int b = 0x80; b < 256; ++b) ASSERT_EQ(table[b], c.subst) << c.out << " " << b;
    }
}

// The tables are read in the cache states 2, 4 and 5 only; without a started
// cache every exporter stops before it reads the object.
TEST_F(TableExport, CacheStates) {
    duviCObj_t toUnicode = object(VUNCCM_tab), fromUnicode = object(VUNCCM_nu16le_get_tab);
    std::vector<unsigned char> table(65536);
    for (int state : {kCccStarting, kCccDamaged, kCccWrongVersion, kCccReinitialize, kCccInitialized}) {
        rscpss__set_h_ccc_state(state);
        int n = 0;
        const int rc = duviCGetUnicode2SingleByteTab(&fromUnicode, table.data(), &n);
        rscpss__set_h_ccc_state(kCccInitialized);
        const bool readable = state != kCccStarting && state != kCccDamaged;
        EXPECT_EQ(rc, readable ? 0 : 1) << state;
        if (!readable) {
            EXPECT_EQ(lastError().location, 274) << state;
        }
    }
    rscpf_finish(-1);
    uint16_t sb[256], value[256], broken[256];
    uint8_t length[256];
    std::vector<unsigned char> uc(65536);
    std::vector<int32_t> pages(65536);
    std::vector<uint16_t> index(65536), supplementary(1024 * 1024);
    int count = 0;
    const int codes[] = {
        duviCGetSingleByte2UnicodeTab(&toUnicode, sb),
        duviCGetUnicode2SingleByteTab(&fromUnicode, uc.data(), &count),
        duviCGetDoubleByte2UnicodeTab(&toUnicode, length, value, pages.data(), &count, broken),
        duviCGetUnicode2DoubleByteTab(&fromUnicode, index.data(), supplementary.data(), &count),
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(codes[i], 1) << i;
    const cptest::LastError e = lastError();
    EXPECT_EQ(e.location, 274);
    EXPECT_EQ(e.text, u"CCC not initialized");
    EXPECT_EQ(e.id, u"F34");
    EXPECT_TRUE(e.par1.empty());
    EXPECT_EQ(count, 0);
}

// A T2 entry of kind 1 to 3 is reported whatever block its low bits would
// name: in a cache of the largest size a kind-2 entry's bits name a T3 block
// inside the tables.
TEST_F(TableExport, RuleEntriesAreNoT3BlocksInALargeCache) {
    rscpf_finish(-1);
    cptest::Params large(std::map<cptest::U16, cptest::U16>{{u"rsts/ccc/cachesize", u"16776192"}});
    ASSERT_EQ(rscpi_init(-1), 0);
    ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
    t2 = rscpc2__create_t2();
    duviReleaseWritePermissionAndSema(2);
    ASSERT_NE(t2, 0);
    b = rscpmpGet();
    const uint16_t v = static_cast<uint16_t>(kT2Rule | 0x40);  // kind 2, rule 64
    const int64_t at = int64_t{v & 0x7FFF} * kT3Bytes;
    ASSERT_GE(at, b->first_t1);
    ASSERT_LE(at + kT3Bytes, b->end_t2);
    *t2At(0x3100 / 128) = v;
    duviCObj_t o = object(VUNCCM_nu16be_get_tab);
    memcpy(o.incode, u"4103", 8);
    memcpy(o.outcode, u"8000", 8);
    std::vector<unsigned char> sb(65536);
    std::vector<uint16_t> index(65536), pages(1024 * 1024);
    int count = 0;
    EXPECT_EQ(duviCGetUnicode2SingleByteTab(&o, sb.data(), &count), 2048);
    EXPECT_EQ(lastError().location, 267);
    EXPECT_EQ(lastError().par2, u"(4103->8000): kind of T2 entry 2");
    EXPECT_EQ(duviCGetUnicode2DoubleByteTab(&o, index.data(), pages.data(), &count), 2048);
    EXPECT_EQ(lastError().location, 270);
}

TEST_F(TableExport, StaleOrForeignObjectsAreActivatedAgain) {
    // A real pair, its numbers spoiled: the export re-activates its copy.
    duviCObj_t o = cptest::objectFor("4103", "1160");
    o.ctrlcodes = 1;
    o.ownCh = 0;
    ASSERT_EQ(duviCActivate(&o), 0);
    duviCObj_t fresh = o;
    std::vector<unsigned char> want(65536), got(65536);
    int wantCount = 0, gotCount = 0;
    ASSERT_EQ(duviCGetUnicode2SingleByteTab(&fresh, want.data(), &wantCount), 0);
    for (int32_t outNo : {0, 1, 3, 0x7FFFFFFF, -8}) {
        duviCObj_t x = o;
        x.out_no = outNo;
        x.timestamp = 0;
        gotCount = 0;
        ASSERT_EQ(duviCGetUnicode2SingleByteTab(&x, got.data(), &gotCount), 0) << outNo;
        EXPECT_EQ(gotCount, wantCount);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(wantCount, 0x2122 + 1);  // U+2122 TRADE MARK SIGN is 1160's highest
}

}  // namespace

namespace {

class ShortcutType : public cptest::CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
    static duviCObj_t java(const char* in, const char* out) {
        duviCObj_t o = cptest::objectFor(in, out);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        EXPECT_EQ(duviCActivate(&o), 0) << in << "->" << out;
        return o;
    }
};

TEST_F(ShortcutType, PairsAndTheirTraceLines) {
    struct Case {
        const char* in;
        const char* out;
        int type;
        int method = -1;  // given to the activated object
    };
    cptest::CaptureWriters capture;
    for (const Case& c : std::vector<Case>{{"1160", "4103", 1},
                                           {"4103", "1160", 3},
                                           {"8000", "4103", 2},
                                           {"4103", "8000", 4},
                                           {"4103", "4102", 5},
                                           {"4102", "4103", 5},
                                           {"4103", "4103", 6},
                                           {"4102", "4102", 6},
                                           {"1101", "4103", 1},
                                           {"4103", "0120", 3},
                                           // The 7-bit methods whatever the output.
                                           {"1101", "1100", 1, VUNCCM_A7_to_U6},
                                           {"0120", "4110", 1, VUNCCM_A7_to_U6sw}}) {
        duviCObj_t o = java(c.in, c.out);
        if (c.method >= 0) {
            o.method = c.method;
            o.ctrlcodes = 0;
        }
        EXPECT_EQ(duviCGetShortCutType(&o), c.type) << c.in << "->" << c.out;
    }
    EXPECT_TRUE(capture.lines(1).empty());
    // No shortcut: one line each, verbatim up to the source place.
    struct Miss {
        duviCObj_t o;
        std::u16string line;
    };
    // The settings line of A (two blanks before "in") and B (one).
    auto settings = [](const duviCObj_t& o, const char16_t* pair, const char16_t* before) {
        return u"duviNoShortCutConversion (" + std::u16string(pair) + u"): ctrl: " +
               rscpncc__name_CtrlCodeCv(o.ctrlcodes) + u", own: " + rscpnoc__name_VUNOwnChCv(o.ownCh) +
               u", meth: " + rscpnm__name_method(o.method) + u", drop: " + rscpnd__name_drop(o.on_drop) +
               before + u"in  [";
    };
    duviCObj_t ctrl = java("1160", "4103");
    ctrl.ctrlcodes = 0;
    // From UTF-16 with control codes illegal: the page's own method, line B.
    duviCObj_t fromUtf16 = cptest::objectFor("4103", "1160");
    fromUtf16.ctrlcodes = 0;
    fromUtf16.ownCh = 0;
    ASSERT_EQ(duviCActivate(&fromUtf16), 0);
    duviCObj_t toUtf8 = java("4103", "4110"), toUtf8Table = toUtf8;
    toUtf8Table.method = VUNCCM_nu16le_get_tab;
    duviCObj_t wide = java("1160", "4103"), wideOut = java("4103", "1160");
    wide.in_maxln = 3;
    wideOut.out_maxln = 0;
    std::vector<Miss> misses = {
        {java("4110", "4103"), u"duviNoShortCutConversion (4110->4103 ): in_cp_kind = Utf8 in  ["},
        {java("1160", "1100"), u"duviNoShortCutConversion (1160->1100): out_cp_kind = ASCII in  ["},
        {ctrl, settings(ctrl, u"1160->4103", u"  ")},
        {fromUtf16, settings(fromUtf16, u"4103->1160", u" ")},
        {toUtf8, settings(toUtf8, u"4103->4110", u" ")},
        {toUtf8Table, u"duviNoShortCutConversion (4103->4110): out_cp_kind = Utf8 in  ["},
        {wide, u"duviNoShortCutConversion (1160->4103): in_maxln = 3 in  ["},
        {wideOut, u"duviNoShortCutConversion (4103->1160): out_maxln = 0 in  ["},
    };
    for (const Miss& m : misses) {
        cptest::CaptureWriters::clear();
        EXPECT_EQ(duviCGetShortCutType(&m.o), 0);
        const auto lines = capture.lines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, m.line.size()), m.line) << cptest::narrow(lines[0]);
        EXPECT_EQ(lines[0].back(), u']');
    }
}

}  // namespace
