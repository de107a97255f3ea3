// The output stage: the rules on hand-made records, the encoder of the
// activated pages against glibc's iconv, substitution, copying, drop modes,
// shift sequences and code points beyond the tables.
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_output.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_capture.h"
#include "codepage/cptest_conv.h"
#include "codepage/cptest_run.h"
#include "codepage/icons.h"
#include "runtime/u16printf.h"

namespace {

using Bytes = std::vector<uint8_t>;
using cptest::lastError;
using U16 = std::u16string;

// ---- the rules on a block of the test's own

struct FakeBlock {
    std::unique_ptr<CCCC> b{new CCCC{}};
    FakeBlock() {
        const unsigned char strt0[] = {0x1B, '$', 'B'}, back0[] = {0x1B, '(', 'B'};
        const unsigned char strt1[] = {0x1B, '$', '(', 'D'};
        pair(0, strt0, 3, back0, 3);
        pair(1, strt1, 4, back0, 3);
        b->noof_iso2022 = 2;
        duvi_rule_info& r = b->ruleInfo[0];
        r.first = 0x8140;
        r.last = 0x8140 + 126 * 191 - 1;
        r.n = 2;
        r.base = 0x8140;
        r.byte[0] = {0x81, 0x81, 0xFE, 0, 126, 191};
        r.byte[1] = {0x40, 0x40, 0xFE, 0, 191, 1};
        b->ruleInfo_count = 1;
    }
    void pair(int k, const unsigned char* s, int sl, const unsigned char* bk, int bl) {
        b->iso2022[k].strt_len = static_cast<uint16_t>(sl);
        b->iso2022[k].back_len = static_cast<uint16_t>(bl);
        memcpy(b->iso2022[k].strt, s, static_cast<size_t>(sl));
        memcpy(b->iso2022[k].back, bk, static_cast<size_t>(bl));
    }
};

Bytes rule(int rule, uint32_t cp, uint32_t attr = 0, size_t room = 16, int* outcome = nullptr) {
    FakeBlock f;
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    unsigned char buf[16] = {};
    unsigned char* out = buf;
    duviOutCtx c{f.b.get(), &o, nullptr, 0, 0, 0, buf};
    int inner = 0;
    int r = duvi_output_rule(c, rule, attr, cp, &out, buf + room, &inner);
    if (outcome) *outcome = r;
    return Bytes(buf, out);
}

TEST(ConvOutputRules, UnicodeFormsAndIcons) {
    struct Case {
        int rule;
        uint32_t cp;
        Bytes bytes;
    };
    for (const Case& c : std::vector<Case>{
             {13, 0x1F600, {0xD8, 0x3D, 0xDE, 0x00}},
             {16, 0x1F600, {0x3D, 0xD8, 0x00, 0xDE}},
             {11, 0x10FFFF, {0x00, 0x10, 0xFF, 0xFF}},
             {15, 0x10FFFF, {0xFF, 0xFF, 0x10, 0x00}},
             {52, 0x10348, {0xF0, 0x90, 0x8D, 0x88}},
             {51, 0x20AC, {0xE2, 0x82, 0xAC}},
             {50, 0xE9, {0xC3, 0xA9}},
             {12, 0x41, {0x41}},
             {12, 0xC1, {0x41}},
             {10, 0x20AC, {0x20, 0xAC}},
             {14, 0x20AC, {0xAC, 0x20}},
             {55, duvi__GetIcon_AA_i('A', 'B'), {0xEF, 0xA3, 0xBD, 'A', 'B'}},
             {53, duvi__GetIcon_AA_i('A', 'B'), {0xF8, 0xFD, 0, 'A', 0, 'B'}},
             {54, duvi__GetIcon_AA_i('A', 'B'), {0xFD, 0xF8, 'A', 0, 'B', 0}},
             {56, duvi__GetIcon_AA_i('A', 'B'), {0, 0, 0xF8, 0xFD, 0, 0, 0, 'A', 0, 0, 0, 'B'}},
             {57, duvi__GetIcon_AA_i('A', 'B'), {0xFD, 0xF8, 0, 0, 'A', 0, 0, 0, 'B', 0, 0, 0}}}) {
        EXPECT_EQ(rule(c.rule, c.cp), c.bytes) << c.rule;
        // One byte short: nothing written, output full.
        int outcome = -1;
        EXPECT_TRUE(rule(c.rule, c.cp, 0, c.bytes.size() - 1, &outcome).empty());
        EXPECT_EQ(outcome, kOutFull) << c.rule;
    }
}

TEST(ConvOutputRules, RangeRuleBothWays) {
    FakeBlock f;
    const duvi_rule_info& r = f.b->ruleInfo[0];
    EXPECT_EQ(rule(68, 0x8140 + 191, 0), (Bytes{0x82, 0x40}));
    EXPECT_EQ(rule(68, 0x8140, 0), (Bytes{0x81, 0x40}));
    int outcome = -1;
    EXPECT_TRUE(rule(68, 0x8140, 0, 1, &outcome).empty());
    EXPECT_EQ(outcome, kOutFull);
    EXPECT_TRUE(rule(68, 0x8000, 0, 16, &outcome).empty());
    EXPECT_EQ(outcome, kOutNoMapping) << "below the range";
    EXPECT_TRUE(rule(68, 0x8140, 1, 16, &outcome).empty());
    EXPECT_EQ(outcome, kOutNoMapping) << "a record the block does not hold";
    unsigned char b[4];
    int written = 0;
    EXPECT_EQ(XMLRuleOut(&r, 0x8139, b, &written, 4), 2);
    EXPECT_EQ(XMLRuleOut(&r, static_cast<uint32_t>(r.last) + 1, b, &written, 4), 3);
    EXPECT_EQ(XMLRuleOut(&r, 0x8140, b, &written, 1), 1);
    duvi_rule_info bad = r;
    bad.n = 5;
    EXPECT_EQ(XMLRuleOut(&bad, 0x8140, b, &written, 8), 4);
    // Room, then the range, then the byte count.
    EXPECT_EQ(XMLRuleOut(&bad, 0x8140, b, &written, 4), 1);
    EXPECT_EQ(XMLRuleOut(&bad, static_cast<uint32_t>(r.last) + 1, b, &written, 8), 3);
    bad.n = 0;
    EXPECT_EQ(XMLRuleOut(&bad, 0x8139, b, &written, 8), 2);
    EXPECT_EQ(XMLRuleOut(&bad, 0x8140, b, &written, 8), 4);
    EXPECT_EQ(written, 0) << "a failed call writes no count";
    for (uint32_t cp : {0x8140u, 0x8140u + 190, 0x8140u + 191, static_cast<uint32_t>(r.last)}) {
        ASSERT_EQ(XMLRuleOut(&r, cp, b, &written, 4), 0);
        uint32_t back = 0;
        EXPECT_EQ(XMLRuleIn(&r, &back, b, 4), 0);
        EXPECT_EQ(back, cp);
    }
    const unsigned char low[2] = {0x80, 0x40};
    uint32_t v = 0;
    EXPECT_EQ(XMLRuleIn(&r, &v, low, 4), 1);
    EXPECT_EQ(XMLRuleIn(&r, &v, b, 1), 1);
    bad.n = 0;
    EXPECT_EQ(XMLRuleIn(&bad, &v, b, 4), 5);
    bad.n = 5;
    const unsigned char eight[8] = {0x81, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40};
    EXPECT_EQ(XMLRuleIn(&bad, &v, eight, 8), 1) << "more than four bytes";
    bad = r;
    bad.first = 0x8200;
    const unsigned char first[2] = {0x81, 0x40};
    EXPECT_EQ(XMLRuleIn(&bad, &v, first, 4), 3);
}

TEST(ConvOutputRules, ShiftedCharactersShareTheirSequencesWithinOneCall) {
    FakeBlock f;
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    unsigned char buf[64];
    unsigned char* out = buf;
    duviOutCtx c{f.b.get(), &o, nullptr, 0, 0, 0, buf};
    int inner = 0;
    for (uint32_t attr : {0x3021u, 0x3022u, 0x3023u})
        EXPECT_EQ(duvi_output_rule(c, 58, attr, 0, &out, buf + 64, &inner), kOutWritten);
    EXPECT_EQ(Bytes(buf, out), (Bytes{0x1B, '$', 'B', 0x30, 0x21, 0x30, 0x22, 0x30, 0x23, 0x1B, '(', 'B'}));
    EXPECT_EQ(out_last_2022_used(&o), 1u);
    // Another entry overwrites the BACK with its own STRT.
    EXPECT_EQ(duvi_output_rule(c, 59, 0x2234, 0, &out, buf + 64, &inner), kOutWritten);
    EXPECT_EQ(Bytes(buf + 9, out), (Bytes{0x1B, '$', '(', 'D', 0x22, 0x34, 0x1B, '(', 'B'}));
    EXPECT_EQ(out_last_2022_used(&o), 2u);
    // A single-byte rule of entry 1 shares that state.
    EXPECT_EQ(duvi_output_rule(c, 74, 0x41, 0, &out, buf + 64, &inner), kOutWritten);
    EXPECT_EQ(Bytes(buf + 15, out), (Bytes{0x41, 0x1B, '(', 'B'}));
    // No room: nothing written, the state unchanged.
    unsigned char* before = out;
    EXPECT_EQ(duvi_output_rule(c, 58, 0x3021, 0, &out, out + 2, &inner), kOutFull);
    EXPECT_EQ(out, before);
    EXPECT_EQ(out_last_2022_used(&o), 2u);
    // An entry the block does not hold is an internal error.
    cptest::CaptureWriters capture;
    EXPECT_EQ(duvi_output_rule(c, 67, 0x3021, 0, &out, buf + 64, &inner), kOutError);
    EXPECT_EQ(inner, RSCPEINTERN);
    auto lines = cptest::CaptureWriters::lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(u";2754): rule=67. abort()"), U16::npos);
}

TEST(ConvOutputRules, TypedBackBytesAreNeverRewound) {
    // Text that itself ends in ESC ( B just before a shifted character keeps
    // those bytes: only a BACK this call wrote is overwritten.
    FakeBlock f;
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    set_out_last_2022_used(&o, 1);  // the previous call ended shifted
    unsigned char buf[32] = {0x1B, '(', 'B'};
    unsigned char* out = buf + 3;
    duviOutCtx c{f.b.get(), &o, nullptr, 0, 0, 0, buf};
    int inner = 0;
    EXPECT_EQ(duvi_output_rule(c, 58, 0x3021, 0, &out, buf + 32, &inner), kOutWritten);
    EXPECT_EQ(Bytes(buf, out), (Bytes{0x1B, '(', 'B', 0x1B, '$', 'B', 0x30, 0x21, 0x1B, '(', 'B'}));
}

TEST(ConvOutputRules, UnknownRulesAreInternalErrorsWithTheLine) {
    cptest::CaptureWriters capture;
    for (int r : {0, 9, 17, 40, 69, 71, 83, 127}) {
        int outcome = -1;
        EXPECT_TRUE(rule(r, 0x41, 0, 16, &outcome).empty());
        EXPECT_EQ(outcome, kOutError) << r;
    }
    auto lines = cptest::CaptureWriters::lines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(u";2754): rule=0. abort()"), U16::npos);
}

// ---- the encoder on activated pages

class ConvEncoder : public cptest::CacheTest {
protected:
    void SetUp() override { ASSERT_EQ(rscpi_init(-1), 0); }
    static duviCObj_t to(const char* page, int miss = 0) {
        duviCObj_t o = cptest::objectFor("4103", page, miss);
        o.ctrlcodes = 1;
        o.ownCh = 0;
        EXPECT_EQ(duviCActivate(&o), 0) << page << " " << cptest::narrow(lastError().text);
        return o;
    }
    // The encoder's bytes, or nullopt-like empty with rc.
    static int encode(duviCObj_t& o, uint32_t u, Bytes& bytes, size_t room = 64) {
        unsigned char buf[64];
        unsigned char* out = buf;
        int rc = duviCEncodeU4(&o, &out, buf + room, u);
        bytes.assign(buf, out);
        return rc;
    }
};

struct ScalarIconv {
    iconv_t cd;
    ScalarIconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~ScalarIconv() {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
    // One code point from UTF-32LE; false on EILSEQ.
    bool one(uint32_t u, Bytes& out) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        uint32_t in = u;
        char buf[32];
        char* src = reinterpret_cast<char*>(&in);
        char* dst = buf;
        size_t sl = 4, dl = sizeof buf;
        if (iconv(cd, &src, &sl, &dst, &dl) == size_t(-1)) return false;
        iconv(cd, nullptr, nullptr, &dst, &dl);
        out.assign(buf, dst);
        return true;
    }
};

bool bmpNoncharacter(uint32_t u) { return (u >= 0xFDD0 && u <= 0xFDEF) || u == 0xFFFE || u == 0xFFFF; }

bool control(uint32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

TEST_F(ConvEncoder, UnicodePagesEncodeEveryScalarValueAsIconvDoes) {
    struct Page {
        const char* page;
        const char* name;
    };
    for (const Page& p : std::vector<Page>{{"4110", "UTF-8"},
                                           {"4102", "UTF-16BE"},
                                           {"4103", "UTF-16LE"},
                                           {"4104", "UTF-32BE"},
                                           {"4105", "UTF-32LE"}}) {
        duviCObj_t o = to(p.page);
        ScalarIconv cv(p.name, "UTF-32LE");
        ASSERT_NE(cv.cd, iconv_t(-1));
        int bad = 0;
        Bytes ours, theirs;
        for (uint32_t u = 0; u <= 0x10FFFF && bad < 5; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            ASSERT_TRUE(cv.one(u, theirs));
            const int rc = encode(o, u, ours);
            // The data set leaves the BMP noncharacters out of its 16- and
            // 32-bit pages (glibc encodes them): pinned, not compared.
            if (bmpNoncharacter(u) && p.page[2] == '0') {
                EXPECT_EQ(rc, 2048);
                continue;
            }
            if (rc != 0 || ours != theirs) {
                ++bad;
                ADD_FAILURE() << p.page << " U+" << std::hex << u << " rc " << std::dec << rc << " "
                              << ours.size() << "/" << theirs.size() << " " << (ours.empty() ? -1 : ours[0])
                              << " " << (theirs.empty() ? -1 : theirs[0]);
            }
        }
        EXPECT_EQ(o.noof_subst, 0u);
    }
}

TEST_F(ConvEncoder, SingleBytePagesEncodeTheBmpAsIconvDoes) {
    for (const cptest::IconvPage& p : cptest::iconvSingleBytePages()) {
        duviCObj_t o = to(p.page);
        ScalarIconv cv(p.name, "UTF-32LE");
        ASSERT_NE(cv.cd, iconv_t(-1)) << p.name;
        int bad = 0, mapped = 0;
        Bytes ours, theirs;
        for (uint32_t u = 0; u <= 0xFFFF && bad < 5; ++u) {
            if ((u >= 0xD800 && u <= 0xDFFF) || control(u)) continue;
            const bool has = cv.one(u, theirs);
            rscpce_clear_error();
            const int rc = encode(o, u, ours);
            if (has ? (rc != 0 || ours != theirs)
                    : (rc != 2048 || !ours.empty() || lastError().id != u"CPP")) {
                ++bad;
                ADD_FAILURE() << p.page << " U+" << std::hex << u << " rc " << std::dec << rc << " "
                              << ours.size() << "/" << theirs.size() << " " << (ours.empty() ? -1 : ours[0])
                              << " " << (theirs.empty() ? -1 : theirs[0]);
            }
            mapped += has;
        }
        EXPECT_GT(mapped, 90) << p.page;
    }
}

// Every scalar value is encoded; above the BMP through the range rule. glibc
// follows a later edition of the standard in a few dozen places (BMP private
// use and some CJK characters it moved to two-byte codes).
TEST_F(ConvEncoder, Gb18030EncodesEveryScalarValueThroughItsRanges) {
    duviCObj_t o = to("8401");
    ScalarIconv cv("GB18030", "UTF-32LE");
    ASSERT_NE(cv.cd, iconv_t(-1));
    int differ = 0, supplementary = 0, unmapped = 0;
    Bytes ours, theirs;
    for (uint32_t u = 0x80; u <= 0x10FFFF; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        const bool has = cv.one(u, theirs);
        const int rc = encode(o, u, ours);
        unmapped += rc != 0;
        if (has && rc == 0 && ours == theirs) {
            supplementary += u >= 0x10000 && ours.size() == 4;
        } else {
            ++differ;
        }
    }
    EXPECT_EQ(unmapped, 0);
    EXPECT_LT(differ, 100);
    EXPECT_GT(supplementary, 0x100000 - 100);
}

TEST_F(ConvEncoder, ShiftedPageWritesSequencesIconvReadsBack) {
    duviCObj_t o = to("8200");
    Bytes all, one;
    const std::vector<uint32_t> text = {0x65E5, 0x672C, 0x8A9E};  // three JIS X 0208 characters
    for (uint32_t u : text) {
        ASSERT_EQ(encode(o, u, one), 0) << std::hex << u;
        // Every encoder call carries its own STRT and BACK.
        ASSERT_GE(one.size(), 8u);
        EXPECT_EQ(one[0], 0x1B);
        EXPECT_EQ(one[one.size() - 3], 0x1B);
        all.insert(all.end(), one.begin(), one.end());
    }
    ScalarIconv cv("UTF-32LE", "ISO-2022-JP");
    ASSERT_NE(cv.cd, iconv_t(-1));
    std::vector<uint32_t> back(8);
    char* src = reinterpret_cast<char*>(all.data());
    char* dst = reinterpret_cast<char*>(back.data());
    size_t sl = all.size(), dl = back.size() * 4;
    ASSERT_NE(iconv(cv.cd, &src, &sl, &dst, &dl), size_t(-1));
    back.resize(back.size() - dl / 4);
    EXPECT_EQ(back, text);
    // Python's codec reads it the same.
    std::string hex, want;
    char h[3];
    for (uint8_t c : all) snprintf(h, 3, "%02x", c), hex += h;
    for (uint32_t u : text)
        for (int i = 0; i < 4; ++i) snprintf(h, 3, "%02x", (u >> (8 * i)) & 0xFF), want += h;
    const std::string cmd =
        "python3 -c \"import sys; print(bytes.fromhex(sys.argv[1]).decode('iso2022_jp')"
        ".encode('utf-32-le').hex())\" " +
        hex;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    ASSERT_TRUE(got) << "python3 is needed";
    EXPECT_EQ(std::string(line).substr(0, want.size()), want);
}

TEST_F(ConvEncoder, DropModesOnTheHebrewMarks) {
    struct Case {
        int drop;
        int rc;
        Bytes bytes;
        uint32_t substs;
    };
    for (const Case& c : std::vector<Case>{
             {0, 2048, {}, 0}, {1, 0, {0x23}, 1}, {2, 0, {}, 0}, {3, 0, {0x20}, 1}, {8, 32, {}, 0}}) {
        duviCObj_t o = to("1824");
        duviCSetDrop(&o, c.drop);
        for (uint32_t mark : {0x200Eu, 0x200Fu}) {
            o.noof_subst = 0;
            Bytes b;
            EXPECT_EQ(encode(o, mark, b), c.rc) << c.drop;
            EXPECT_EQ(b, c.bytes) << c.drop;
            EXPECT_EQ(o.noof_subst, c.substs) << c.drop;
        }
    }
}

// A space the output page lacks, written for a dropped character, is itself
// substituted: the drop rule's replacement may be substituted once.
TEST_F(ConvEncoder, ADroppedCharacterWhoseSpaceHasNoMapping) {
    duviCObj_t o = to("1824", 1);
    duviCSetDrop(&o, 3);
    CCCC* blk = rscpmpGet();
    const uint16_t d = reinterpret_cast<const uint16_t*>(duvi_bytes(blk) + o.out_no)[0];
    ASSERT_TRUE(d & kT2T3);
    reinterpret_cast<uint32_t*>(duvi_bytes(blk) + size_t(d & 0x7FFF) * kT3Bytes)[0x20] = 0;
    Bytes b;
    EXPECT_EQ(encode(o, 0x200E, b), 0);
    EXPECT_EQ(b, Bytes{0x23});
    EXPECT_EQ(o.noof_subst, 2u) << "the space's substitute and the drop's";
}

TEST_F(ConvEncoder, NoMappingSubstitutesOrStops) {
    duviCObj_t o = to("1100", 1);
    Bytes b;
    EXPECT_EQ(encode(o, 0x20AC, b), 0);
    EXPECT_EQ(b, Bytes{0x23});
    EXPECT_EQ(o.noof_subst, 1u);
    // A substitute without mapping: its own failure, still counted.
    duviCSetSubstU4(&o, 0x4E00);
    EXPECT_EQ(encode(o, 0x20AC, b), 2048);
    EXPECT_EQ(lastError().text, u"character not possible");
    EXPECT_EQ(lastError().par2, u"&00004e00&");
    EXPECT_EQ(o.noof_subst, 2u);
    duviCObj_t s = to("1100", 0);
    EXPECT_EQ(encode(s, 0x20AC, b), 2048);
    auto e = lastError();
    EXPECT_EQ(e.id, u"CPP");
    EXPECT_EQ(e.location, 179);
    EXPECT_EQ(e.par1, u"1100");
    EXPECT_EQ(e.par2, u"&000020ac&");
    // No room.
    EXPECT_EQ(encode(s, 0x41, b, 0), 32);
    EXPECT_EQ(lastError().par1, u"want&1&must&0&");
    // No room for the substitute: not counted until it is written.
    duviCObj_t r = to("1100", 1);
    EXPECT_EQ(encode(r, 0x20AC, b, 0), 32);
    EXPECT_EQ(r.noof_subst, 0u);
}

TEST_F(ConvEncoder, CodePointsBeyondTheTablesNeverIndexThem) {
    CCCC* blk = rscpmpGet();
    const uint32_t max = static_cast<uint32_t>(blk->max_enhanced_uchar);
    for (const char* page : {"1100", "4110", "4103"}) {
        duviCObj_t o = to(page, 1);
        for (uint32_t u : {max + 1, 0x01000041u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes b;
            EXPECT_EQ(encode(o, u, b), 2048) << page;
            EXPECT_TRUE(b.empty());
            EXPECT_EQ(lastError().text, u"character number out of range");
        }
        // Above U+10FFFF but inside the tables and unmapped: substituted.
        Bytes b;
        EXPECT_EQ(encode(o, 0x10FFFF + 0x1000, b), 0) << page;
        EXPECT_FALSE(b.empty());
        // The output step answers no mapping for any 32-bit value past the T2.
        duviOutCtx c = duvi_out_ctx(blk, &o, nullptr);
        unsigned char buf[8];
        unsigned char* out = buf;
        int inner = 0;
        EXPECT_EQ(duvi_output_step(c, 0x01000041, &out, buf + 8, &inner), kOutNoMapping);
        EXPECT_EQ(out, buf);
    }
}

TEST_F(ConvEncoder, AForeignOutputOffsetReadsInsideTheBlockOnly) {
    // T1 words read as T2 entries name T3 blocks far past the block's end.
    CCCC* blk = rscpmpGet();
    duviCObj_t o = to("1100", 1);
    o.out_no = blk->first_t1;
    for (uint32_t u = 0; u < 0x20000; u += 61) {
        Bytes b;
        encode(o, u, b);
    }
    SUCCEED();
}

TEST_F(ConvEncoder, PublicEntriesAndTheirFailures) {
    Bytes b;
    unsigned char buf[8];
    unsigned char* out = buf;
    EXPECT_EQ(duviCEncodeU4(nullptr, &out, buf + 8, 0x41), 16);
    EXPECT_EQ(lastError().location, 316);
    EXPECT_EQ(lastError().par1, u"0");
    EXPECT_EQ(duviCEncodeVun(nullptr, &out, buf + 8, 35), 2048);
    EXPECT_EQ(lastError().location, 31);

    duviCObj_t o = to("1100", 0);
    EXPECT_EQ(duviCEncodeVun(&o, &out, buf + 8, 35), 0);
    EXPECT_EQ(Bytes(buf, out), Bytes{0x23});
    int len = 8;
    EXPECT_EQ(rscpec_encode_char(buf, &len, 35, &o, 0), 0);
    EXPECT_EQ(len, 1);
    len = 0;
    EXPECT_EQ(rscpec_encode_char(buf, &len, 35, &o, 0), 32);
    EXPECT_EQ(len, 0);
    // Internal number 2404 has no code point: 2048 without a report.
    rscpce_clear_error();
    out = buf;
    EXPECT_EQ(duviCEncodeVun(&o, &out, buf + 8, 2404), 2048);
    EXPECT_EQ(lastError().code, 0);

    // An object with only its output side looked up.
    duviCObj_t fresh = cptest::objectFor("4103", "1100", 0);
    fresh.ctrlcodes = 1;
    fresh.ownCh = 0;
    out = buf;
    EXPECT_EQ(duviCEncodeU4(&fresh, &out, buf + 8, 0xE9), 0);
    EXPECT_EQ(Bytes(buf, out), Bytes{0xE9});
    EXPECT_EQ(fresh.out_set, 1);

    cptest::CaptureWriters capture;
    EXPECT_EQ(duviCDecodeU4(nullptr, nullptr, nullptr, nullptr), 1);
    auto lines = cptest::CaptureWriters::lines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], u"Not implemented: \"duviCDecodeU4\"");
    EXPECT_EQ(lastError().id, u"F4C");
    EXPECT_EQ(lastError().location, 109);

    rscpf_finish(-1);
    out = buf;
    EXPECT_EQ(duviCEncodeU4(&o, &out, buf + 8, 0x41), 2048);
    EXPECT_EQ(lastError().location, 317);
    EXPECT_EQ(duviCEncodeVun(&o, &out, buf + 8, 35), 2048);
    EXPECT_EQ(lastError().location, 35);
}

TEST_F(ConvEncoder, StaleObjectsAreReactivatedBeforeEncoding) {
    duviCObj_t o = to("1100", 0);
    const uint32_t before = o.timestamp;
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    Bytes b;
    EXPECT_EQ(encode(o, 0xE9, b), 0);
    EXPECT_EQ(b, Bytes{0xE9});
    EXPECT_NE(o.timestamp, before);
    EXPECT_EQ(o.timestamp, duvi_current_generation());
}

// Reorganisation blocks entered, and those entered with the reorganisation
// still to do.
std::atomic<int> g_reorgBlocks{0}, g_pendingBlocks{0};
void countReorgBlock(const VUN_UTF16* name, void**) {
    if (U16(name) != u"rscpmreorg") return;
    ++g_reorgBlocks;
    if (const CCCC* b = rscpmpGet(); b && !b->reorg_done) ++g_pendingBlocks;
}

// A pending reorganisation runs inside its trace block before the set-up,
// which re-activates the stale object.
TEST_F(ConvEncoder, APendingReorganisationRunsBeforeTheSetUp) {
    duviCObj_t o = to("1100", 0);
    static const unsigned char on[4] = {0, 1, 0, 0};
    duviSetHook_rstrswbptr(on);
    duviSetHook_rstrwefb__(&countReorgBlock);
    ASSERT_EQ(rscpict3_invalidate_convert_tables(0, 0, u"test", 4, -1), 0);
    g_reorgBlocks = g_pendingBlocks = 0;
    Bytes b;
    EXPECT_EQ(encode(o, 0xE9, b), 0);
    const int pending = g_pendingBlocks, stale = g_reorgBlocks;
    g_reorgBlocks = 0;
    EXPECT_EQ(encode(o, 0xE9, b), 0);
    const int current = g_reorgBlocks;
    duviSetHook_rstrwefb__(nullptr);
    duviSetHook_rstrswbptr(nullptr);
    EXPECT_EQ(pending, 1);
    EXPECT_GE(stale, 2);
    EXPECT_EQ(current, 0);
    EXPECT_EQ(b, Bytes{0xE9});
}

// The set-up's own failures: a block of a foreign layout after the
// reorganisation step, an object without an output table.
TEST_F(ConvEncoder, SetUpFailures) {
    duviCObj_t o = to("1100", 0);
    Bytes b;
    rscpss__set_h_ccc_state(kCccWrongVersion);
    const int foreign = encode(o, 0x41, b);
    rscpss__set_h_ccc_state(kCccInitialized);
    EXPECT_EQ(foreign, 2048);
    EXPECT_EQ(lastError().location, 318);
    EXPECT_EQ(lastError().text, u"CCC not proper initialized");
    o.out_no = 0;
    EXPECT_EQ(encode(o, 0x41, b), 2048);
    EXPECT_EQ(lastError().location, 172);
    EXPECT_EQ(lastError().text, u"missing char code param");
    EXPECT_TRUE(b.empty());
    // Above the tables: the values in the parameter.
    duviCObj_t p = to("1100", 1);
    const uint32_t max = static_cast<uint32_t>(rscpmpGet()->max_enhanced_uchar);
    EXPECT_EQ(encode(p, max + 1, b), 2048);
    VUN_UTF16 want[64];
    const int n = snprintfU16(want, 64, u"UChar %08lx > %08lx (uchar_max)",
                              static_cast<unsigned long>(max + 1), static_cast<unsigned long>(max));
    EXPECT_EQ(lastError().par1, U16(want, n));
    EXPECT_EQ(lastError().location, 82);
    EXPECT_EQ(lastError().id, u"F40");
    // The last code point the tables cover is looked up: no mapping there.
    EXPECT_EQ(encode(p, max, b), 0);
    EXPECT_EQ(b, Bytes{0x23});
}

// No room: the report wants the bytes of a byte entry or of a block rule's
// form, and 0 for a rule of a T3 entry (UTF-8 writes ASCII and the two-byte
// forms by T3 rules, the longer forms by block rules).
TEST_F(ConvEncoder, NoRoomNamesTheBytesWanted) {
    struct Case {
        const char* page;
        uint32_t u;
        int room, want;
    };
    for (Case k : {Case{"1100", 0xE9, 0, 1}, Case{"4110", 0x41, 0, 0}, Case{"4110", 0xE9, 1, 0},
                   Case{"4110", 0x800, 2, 3}, Case{"4110", 0x20AC, 2, 3}, Case{"4110", 0x10348, 3, 4}}) {
        duviCObj_t o = to(k.page);
        Bytes b;
        EXPECT_EQ(encode(o, k.u, b, static_cast<size_t>(k.room)), 32) << k.page << " " << std::hex << k.u;
        VUN_UTF16 want[32];
        const int n = snprintfU16(want, 32, u"want&%d&must&%d&", k.want, k.room);
        EXPECT_EQ(lastError().par1, U16(want, static_cast<size_t>(n))) << k.page << " " << std::hex << k.u;
        EXPECT_TRUE(b.empty());
    }
}

// The encoder's set-up activates an object's output side and keeps its
// method when that method walks no input table.
TEST_F(ConvEncoder, SetUpKeepsAMethodWithoutInputTables) {
    struct Case {
        int method, after;
    };
    for (Case k : {Case{VUNCCM_tab, 0}, Case{VUNCCM_tab_mbcopy, 0}, Case{VUNCCM_1B_to_1B, VUNCCM_1B_to_1B},
                   Case{VUNCCM_U8_to_U2, VUNCCM_U8_to_U2}, Case{VUNCCM_BRUTE_U2L_A, VUNCCM_BRUTE_U2L_A},
                   Case{VUNCCM_nu16be_get_tab, 0}, Case{VUNCCM_A7_to_U6sw, VUNCCM_A7_to_U6sw}}) {
        duviCObj_t o = cptest::objectFor("4103", "1100", 0);
        o.method = k.method;
        Bytes b;
        EXPECT_EQ(encode(o, 0xE9, b), 0) << k.method;
        EXPECT_EQ(b, Bytes{0xE9});
        EXPECT_EQ(o.method, k.after) << k.method;
    }
}

// ---- the substitute writer and the no-mapping step

TEST_F(ConvEncoder, SubstituteOrCopyForOneCharacter) {
    const unsigned char ch[2] = {0x81, 0x40};
    struct Case {
        int miss;
        int mbcCopy;
        int method;
        int len;  // the character's bytes
        int result;
        Bytes bytes;
        uint32_t substs;
    };
    for (const Case& c : std::vector<Case>{{1, 2, VUNCCM_tab, 2, kOutWritten, {0x23}, 1},
                                           {1, 3, VUNCCM_tab, 2, kOutWritten, {0x23, 0x23}, 1},
                                           {3, 2, VUNCCM_tab, 2, kOutWritten, {0x81, 0x40}, 1},
                                           {0, 2, VUNCCM_tab, 2, kOutStop, {}, 0},
                                           {0, 2, VUNCCM_tab_mbcopy, 2, kOutWritten, {0x81, 0x40}, 0},
                                           {1, 2, VUNCCM_tab_mbcopy, 1, kOutWritten, {0x23}, 1}}) {
        const std::string what = std::to_string(c.miss) + "/" + std::to_string(c.mbcCopy) + "/" +
                                 std::to_string(c.method) + "/" + std::to_string(c.len);
        duviCObj_t o = to("1100", c.miss);
        o.method = c.method;
        h_mbc_copy = c.mbcCopy;
        unsigned char buf[8];
        unsigned char* out = buf;
        int inner = 0;
        duviOutCtx ctx = duvi_out_ctx(rscpmpGet(), &o, buf);
        // Room for exactly what the character writes.
        EXPECT_EQ(duvi_no_mapping_step(ctx, &out, buf + c.bytes.size(), ch + c.len, ch, &inner), c.result)
            << what;
        EXPECT_EQ(Bytes(buf, out), c.bytes) << what;
        EXPECT_EQ(o.noof_subst, c.substs) << what;
        // One byte short: full with nothing written or counted.
        if (c.bytes.empty()) continue;
        out = buf;
        EXPECT_EQ(duvi_no_mapping_step(ctx, &out, buf + c.bytes.size() - 1, ch + c.len, ch, &inner), kOutFull)
            << what;
        EXPECT_EQ(out, buf) << what;
        EXPECT_EQ(o.noof_subst, c.substs) << what;
    }
    h_mbc_copy = 2;
}

// A set-up that fails ends the character with the set-up's class as an
// error, also when the class is 32 (no room in the cache for the output
// page): the output is not full, more room would not help.
TEST_F(ConvEncoder, ASubstituteWhoseSetUpFindsNoRoomIsAnError) {
    rscpf_finish(-1);
    cptest::Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"300000"}});
    ASSERT_EQ(rscpi_init(-1), 0);
    duviCObj_t o = cptest::objectFor("1100", "4103", 1);
    ASSERT_EQ(duviCActivate(&o), 0);
    o.out_set = 0;  // looked up again, as a page that does not fit
    memcpy(o.outcode, u"8400", 8);
    const unsigned char ch[1] = {0x80};
    unsigned char buf[8];
    unsigned char* out = buf;
    int inner = 0;
    EXPECT_EQ(write_subst_or_copy(&o, &out, buf + sizeof buf, ch + 1, ch, &inner), 1);
    EXPECT_EQ(inner, 32);
    EXPECT_EQ(out, buf);
    EXPECT_EQ(o.noof_subst, 0u);
}

}  // namespace
