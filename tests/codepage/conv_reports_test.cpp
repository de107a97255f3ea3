// Object dumps and keys, and the inspection of single cache tables: golden
// lines, the key's fields, and requests outside the cache's areas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codepage/cache.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"
#include "codepage/conv_reports.h"
#include "codepage/cp_thread.h"
#include "codepage/cptest_cache.h"
#include "codepage/cptest_conv.h"
#include "codepage/enum_names.h"

namespace {

using cptest::lastError;
using U16 = std::u16string;

// Checks the text reports and comparison keys of conversion objects, and the inspection of single
// cache tables, mostly by comparing whole lines. The report functions hand each finished line to a
// callback; collect appends it to the shared g_lines, which dump and look clear before a call and
// return as a copy, so earlier results stay usable. The object tests run on plain values without
// the cache fixture. The LookSingle tests start a cache, create tables under the write permission,
// write entries straight into the block and read them back through rscpls__look_single, whose
// requests are packed big-endian by be.
std::vector<U16> g_lines;
// This callback type has no context argument, which is why the lines go to a global. The text is
// copied by its count, not up to a terminating null.
int collect(const VUN_UTF16* t, int n) {
    g_lines.emplace_back(t, static_cast<size_t>(n));
    return 0;
}

// The other object counts only when second is set; second with a null other is a case of its own,
// used below to ask for the full report. The shared vector is cleared first, so the returned copy
// holds the lines of this one call.
std::vector<U16> dump(const duviCObj_t& o, int v, const duviCObj_t* other = nullptr, bool second = false) {
    g_lines.clear();
    if (second)
        duviCDump2ndObject(&o, collect, v, other);
    else
        duviCDumpObject(&o, collect, v);
    return g_lines;
}

// A plain object with recognisable values (not activated, no cache needed).
duviCObj_t sample() {
    // Fields not set below keep the template's values, and some golden lines rest on them, such as
    // subst_code 35 and on_drop 1.
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    // Eight bytes are four UTF-16 units: the code page's digits without a terminator.
    memcpy(o.incode, u"1100", 8);
    memcpy(o.outcode, u"4103", 8);
    o.method = VUNCCM_tab;
    o.timestamp = 7;
    o.in_no = 12;
    o.out_no = 4096;
    o.in_major = NLS_not;
    o.out_major = NLS_UTF_16l;
    o.in_maxln = 1;
    o.out_maxln = 2;
    o.in_space[0] = 0x20;
    o.in_space_len = 1;
    o.out_space[0] = 0x20;
    // Only the first byte was set above, so this length makes the output blank 20 00, a blank in
    // little-endian UTF-16. The level 4 report prints the length in front: (2) 20 00 00 00.
    o.out_space_len = 2;
    o.ctrlcodes = 1;
    o.ownCh = 0;
    return o;
}

const U16 kSep = u"---------------------";

// The whole vector is compared, so a line that is added, lost or moved fails the test. Names of
// enum values come from the name functions, which leaves the order, the labels and the padding as
// what is pinned here.
TEST(ObjectDump, VerbosityOneGolden) {
    duviCObj_t o = sample();
    const U16 tab = rscpnm__name_method(VUNCCM_tab);
    // Labels are padded so that each value starts 21 characters into the line, the leading bar
    // included. A new label has to keep that width.
    std::vector<U16> want = {kSep,
                             u"|method              " + tab,
                             kSep,
                             u"|incode              1100",
                             kSep,
                             u"|outcode             4103",
                             kSep,
                             u"|subst_code          35",
                             u"|subst_code_U4       35",
                             u"|use_c_subst         false",
                             u"|use_1_copy          false",
                             u"|allow_bytes         false",
                             u"|allow_columns       false",
                             u"|noof_subst          0",
                             u"|broken              " + U16(rscpnb__name_broken(0)),
                             u"|fill_rest           " + U16(rscpnf__name_fill(0)),
                             u"|do_filter           false",
                             u"|enforce_f1          " + U16(rscpnf1__name_useF1(0)),
                             u"|on_drop             " + U16(rscpnd__name_drop(1)),
                             u"|ctrlcodes           " + U16(rscpncc__name_CtrlCodeCv(1)),
                             u"|ownCh               " + U16(rscpnoc__name_VUNOwnChCv(0)),
                             kSep};
    EXPECT_EQ(dump(o, 1), want);
    // A side that used an ISO-2022 set shows its last-used set at level 1.
    set_out_all_2022_used(&o, 3);
    set_out_last_2022_used(&o, 1);
    // Six entries stand before this position, separators included, so the new line lands right
    // after outcode and before the separator that closes its group.
    want.insert(want.begin() + 6, u"|out_last_2022_used  1");
    EXPECT_EQ(dump(o, 1), want);
}

// Levels of zero and below give the same privacy notice, and level 21 gives the method alone, as a
// two-digit number with its name.
TEST(ObjectDump, PrivateAndMethodOnlyForms) {
    const duviCObj_t o = sample();
    const std::vector<U16> privacy = {kSep, u"| The contents of a duviCObj_t is privat.", kSep};
    EXPECT_EQ(dump(o, 0), privacy);
    EXPECT_EQ(dump(o, -5), privacy);
    EXPECT_EQ(dump(o, 21),
              (std::vector<U16>{kSep, u"|method         04   " + U16(rscpnm__name_method(4)), kSep}));
    // The objects now differ in one field, which shows that level 0 holds back differences as
    // well.
    duviCObj_t other = o;
    other.noof_subst = 3;
    EXPECT_EQ(dump(o, 0, &other, true), privacy);
}

// Pins the level at which a line first appears, mostly by checking that it is absent one level
// below and present at the next.
TEST(ObjectDump, HigherLevelsAddTheirLines) {
    duviCObj_t o = sample();
    const std::vector<U16> v1 = dump(o, 1), v2 = dump(o, 2), v3 = dump(o, 3), v4 = dump(o, 4);
    auto has = [](const std::vector<U16>& l, const U16& s) {
        return std::find(l.begin(), l.end(), s) != l.end();
    };
    // Only the number of lines is compared, because a higher level is not simply the lower one
    // plus more: the shifted object below loses its in_last_2022_used line on the way from level 1
    // to level 2.
    EXPECT_LT(v1.size(), v2.size());
    EXPECT_LT(v2.size(), v3.size());
    EXPECT_LT(v3.size(), v4.size());
    // At level 2 the timestamp comes directly after the first separator, where the level 1 report
    // has the method.
    EXPECT_EQ(v2[1], u"|timestamp           7");
    EXPECT_TRUE(has(v2, u"|in_no               12"));
    EXPECT_TRUE(has(v2, u"|out_maxln           2"));
    EXPECT_TRUE(has(v2, u"|used_outcode        0000"));
    EXPECT_FALSE(has(v2, u"|use_1_subst         false"));
    EXPECT_TRUE(has(v3, u"|use_1_subst         false"));
    EXPECT_TRUE(has(v3, u"|                    " + U16(rscpnn__name_nlsmajor(NLS_UTF_16l))));
    // The value here is itself one blank character, so the line is one longer than its padded
    // label. Trimming trailing blanks in the report would break this match.
    EXPECT_TRUE(has(v3, u"|ccci_langu           "));
    EXPECT_FALSE(has(v3, u"|out_space           (2) 20 00 00 00"));
    EXPECT_TRUE(has(v4, u"|in_space            (1) 20 00 00 00"));
    EXPECT_TRUE(has(v4, u"|out_space           (2) 20 00 00 00"));
    EXPECT_EQ(dump(o, 22), v4);
    // A side that used ISO-2022 sets: level 2 shows its mask and last-used
    // set, the level-1 line of the last-used set not.
    duviCObj_t shifted = o;
    // Mask 5 has bits 0 and 2 set, and set 2 is then named as the last one used. The mask is
    // printed as two hex digits, the last-used set as a plain number.
    set_in_all_2022_used(&shifted, 5);
    set_in_last_2022_used(&shifted, 2);
    const std::vector<U16> s2 = dump(shifted, 2);
    EXPECT_TRUE(has(s2, u"|all_2022_used       05"));
    EXPECT_TRUE(has(s2, u"|last_2022_used      2"));
    EXPECT_FALSE(has(s2, u"|in_last_2022_used   2"));
    EXPECT_TRUE(has(dump(shifted, 1), u"|in_last_2022_used   2"));
    // Fields that are set show at any level.
    o.ccci_f1_in_7 = 5000;
    o.ccci_explicit_langu = 1;
    o.ccci_langu = u'D';
    // Still level 1: the three lines checked next appear because their fields have been given
    // values, without a higher level being asked for.
    const std::vector<U16> set = dump(o, 1);
    EXPECT_TRUE(has(set, u"|ccci_f1_in_7        5000"));
    EXPECT_TRUE(has(set, u"|ccci_explicit_langu TRUE"));
    EXPECT_TRUE(has(set, u"|ccci_langu          D"));
    // The four reports were copied before o was changed, so the limit of 99 characters is checked
    // on the sample object's own lines.
    for (const std::vector<U16>* l : {&v1, &v2, &v3, &v4})
        for (const U16& line : *l) EXPECT_LE(line.size(), 99u);
}

// With a second object the report shows the fields in which the first one differs from it, with
// the first one's values. The incode line is printed even when nothing differs, so the shortest
// report has three lines.
TEST(ObjectDump, DifferencesOnly) {
    const duviCObj_t a = sample();
    duviCObj_t b = a;
    EXPECT_EQ(dump(a, 2, &b, true), (std::vector<U16>{kSep, u"|incode              1100", kSep}));
    b.noof_subst = 4;
    duviCObj_t a2 = a;
    // 9 against 4 in b: the expected line shows 9, which proves that the value comes from the
    // first argument and not from the object compared with.
    a2.noof_subst = 9;
    EXPECT_EQ(dump(a2, 2, &b, true),
              (std::vector<U16>{kSep, u"|incode              1100", kSep, u"|noof_subst          9", kSep}));
    // The object itself, or none, as the other: the full report.
    EXPECT_EQ(dump(a, 2, &a, true), dump(a, 2));
    EXPECT_EQ(dump(a, 2, nullptr, true), dump(a, 2));
    // Output and object groups, each closed by a separator.
    b = a;
    memcpy(b.outcode, u"4102", 8);
    b.out_no = 8;
    b.timestamp = 8;
    // Two separators in a row are expected here: one closes the timestamp's group, the other is
    // the one that stands before incode in the reports without a timestamp.
    EXPECT_EQ(dump(a, 2, &b, true),
              (std::vector<U16>{kSep, u"|timestamp           7", kSep, kSep, u"|incode              1100",
                                kSep, u"|outcode             4103", u"|out_no              4096", kSep}));
    // An output and a substitution difference: each group closed by its own.
    b.noof_subst = 4;
    // b also still differs in its timestamp, which is a level 2 line and so stays out of both
    // level 1 reports below.
    EXPECT_EQ(dump(a, 1, &b, true),
              (std::vector<U16>{kSep, u"|incode              1100", kSep, u"|outcode             4103", kSep,
                                u"|noof_subst          0", kSep}));
    b.noof_subst = a.noof_subst;
    // The out_no difference is below level 2's threshold at level 1.
    EXPECT_EQ(dump(a, 1, &b, true), (std::vector<U16>{kSep, u"|incode              1100", kSep,
                                                      u"|outcode             4103", kSep}));
}

// Widens four ASCII digits per side into the template object, so both strings need at least four
// characters. All other fields keep the template's values.
duviCObj_t keyed(const char* in, const char* out) {
    duviCObj_t o = rscpeci_empty_ccc_info_s;
    for (int i = 0; i < 4; ++i) {
        o.incode[i] = static_cast<VUN_UTF16>(in[i]);
        o.outcode[i] = static_cast<VUN_UTF16>(out[i]);
    }
    return o;
}

// Works in three steps: which fields change the key at all, which bits each one occupies, and how
// two keys compare.
TEST(ObjectKey, FieldsAndOrder) {
    duviCObj_t o = keyed("1100", "4103");
    uint64_t k[2];
    // A null third argument takes the timestamp from the object itself; a pointer, as used further
    // down, supplies the timestamp in its place.
    duviGetCObjKey(k, &o, nullptr);
    // Each code page takes 16 bits, four per digit with the first digit lowest. So 1100 becomes
    // 0x0011 in the low half and 4103 becomes 0x3014 above it.
    EXPECT_EQ(k[0] & 0xFFFFFFFFu, 0x30140011u);
    // Every setting that changes the output changes the key; the counters
    // and looked-up fields do not.
    struct Change {
        const char* what;
        void (*apply)(duviCObj_t*);
        bool changes;
    };
    // A row can expect a change only if its value differs from the template's, which is why ownCh
    // is set to 0 while ctrlcodes is set to 1. The last row sets fill_rest to 8, binary 1000,
    // which has nothing in the three low bits the key keeps, so the key stays the same.
    const Change changes[] = {
        {"use_c_subst", [](duviCObj_t* x) { x->use_c_subst = 1; }, true},
        {"use_1_copy", [](duviCObj_t* x) { x->use_1_copy = 1; }, true},
        {"allow_bytes", [](duviCObj_t* x) { x->allow_bytes = 1; }, true},
        {"do_filter", [](duviCObj_t* x) { x->do_filter = 1; }, true},
        {"broken", [](duviCObj_t* x) { x->broken = 2; }, true},
        {"fill_rest", [](duviCObj_t* x) { x->fill_rest = 4; }, true},
        {"enforce_f1", [](duviCObj_t* x) { x->enforce_f1 = 2; }, true},
        {"on_drop", [](duviCObj_t* x) { x->on_drop = 2; }, true},
        {"ctrlcodes", [](duviCObj_t* x) { x->ctrlcodes = 1; }, true},
        {"ownCh", [](duviCObj_t* x) { x->ownCh = 0; }, true},
        {"subst_code_U4", [](duviCObj_t* x) { x->subst_code_U4 = 0x3F; }, true},
        {"timestamp", [](duviCObj_t* x) { x->timestamp = 5; }, true},
        {"ccci_langu", [](duviCObj_t* x) { x->ccci_langu = u'J'; }, true},
        {"ccci_explicit_langu", [](duviCObj_t* x) { x->ccci_explicit_langu = 1; }, true},
        {"use_1_subst", [](duviCObj_t* x) { x->use_1_subst = 1; }, true},
        {"outcode", [](duviCObj_t* x) { x->outcode[3] = u'2'; }, true},
        {"noof_subst", [](duviCObj_t* x) { x->noof_subst = 9; }, false},
        {"method", [](duviCObj_t* x) { x->method = 4; }, false},
        {"in_no", [](duviCObj_t* x) { x->in_no = 99; }, false},
        {"fill_rest beyond its bits", [](duviCObj_t* x) { x->fill_rest = 8; }, false},
    };
    for (const Change& c : changes) {
        // Each row starts from a fresh copy of o, so the changes do not add up and a failure
        // points at one field.
        duviCObj_t x = o;
        c.apply(&x);
        uint64_t kx[2];
        duviGetCObjKey(kx, &x, nullptr);
        EXPECT_EQ(duviCmpCObjKey(k, kx) != 0, c.changes) << c.what;
    }
    // Each field in its own bits.
    struct Bits {
        const char* what;
        void (*apply)(duviCObj_t*);
        uint64_t word0, word1;
    };
    // Some values fill their field to its edge, so an overlap with a neighbour would show. The
    // 22-bit value 0x3FFFFF for subst_code_U4 is cut to 21 bits; shifted by 11 it ends at bit 31,
    // right below the timestamp.
    const Bits bits[] = {
        {"use_c_subst", [](duviCObj_t* x) { x->use_c_subst = 1; }, 1ull << 32, 0},
        {"use_1_copy", [](duviCObj_t* x) { x->use_1_copy = 1; }, 1ull << 33, 0},
        {"allow_bytes", [](duviCObj_t* x) { x->allow_bytes = 1; }, 1ull << 34, 0},
        {"do_filter", [](duviCObj_t* x) { x->do_filter = 1; }, 1ull << 35, 0},
        {"broken", [](duviCObj_t* x) { x->broken = 2; }, 2ull << 36, 0},
        {"fill_rest", [](duviCObj_t* x) { x->fill_rest = 4; }, 4ull << 38, 0},
        {"enforce_f1", [](duviCObj_t* x) { x->enforce_f1 = 5; }, 5ull << 41, 0},
        {"on_drop", [](duviCObj_t* x) { x->on_drop = 3; }, 3ull << 44, 0},
        {"ctrlcodes", [](duviCObj_t* x) { x->ctrlcodes = 1; }, 1ull << 46, 0},
        {"ownCh", [](duviCObj_t* x) { x->ownCh = 1; }, 1ull << 47, 0},
        {"ccci_langu", [](duviCObj_t* x) { x->ccci_langu = u'J'; }, uint64_t{u'J'} << 48, 0},
        {"ccci_explicit_langu", [](duviCObj_t* x) { x->ccci_explicit_langu = 1; }, 0, 1},
        {"use_1_subst", [](duviCObj_t* x) { x->use_1_subst = 1; }, 0, 2},
        {"subst_code_U4", [](duviCObj_t* x) { x->subst_code_U4 = 0x3FFFFF; }, 0, 0x1FFFFFull << 11},
        {"timestamp", [](duviCObj_t* x) { x->timestamp = 0x80000001u; }, 0, 0x80000001ull << 32},
    };
    for (const Bits& c : bits) {
        duviCObj_t x = keyed("0000", "0000");
        // Clears what the template may have set in the key; the code pages 0000 already give zero
        // in the low half of word 0. Only then can the complete words be compared with a single
        // field's bits. The row's change has to come after this, or it would be wiped out.
        x.ctrlcodes = x.ownCh = x.on_drop = 0;
        x.broken = x.fill_rest = x.enforce_f1 = 0;
        x.subst_code_U4 = 0;
        x.timestamp = 0;
        x.ccci_langu = 0;
        c.apply(&x);
        uint64_t kx[2];
        duviGetCObjKey(kx, &x, nullptr);
        EXPECT_EQ(kx[0], c.word0) << c.what;
        EXPECT_EQ(kx[1], c.word1) << c.what;
    }
    // The timestamp fills the high half of word 1 and orders the keys.
    duviCObj_t later = o;
    // Sets all 21 substitution bits in the key with the smaller timestamp. Word 0 is equal in both
    // keys, so word 1 decides, and timestamp 2 must still outrank timestamp 1 with every bit below
    // it set.
    later.subst_code_U4 = 0x1FFFFF;
    const int t1 = 1, t2 = 2;
    uint64_t a[2], b[2];
    duviGetCObjKey(a, &later, &t1);
    duviGetCObjKey(b, &o, &t2);
    EXPECT_EQ(b[1] >> 32, 2u);
    EXPECT_EQ(duviCmpCObjKey(a, b), -1);
    EXPECT_EQ(duviCmpCObjKey(b, a), 1);
    EXPECT_EQ(duviCmpCObjKey(a, a), 0);
    // Word 0 decides before word 1.
    uint64_t hi[2] = {2, 0}, lo[2] = {1, ~0ull};
    // lo has all bits of word 1 set and hi has none, yet hi is greater because its word 0 is 2
    // against 1.
    EXPECT_EQ(duviCmpCObjKey(hi, lo), 1);
}

// Unlike collect, this callback type carries a context pointer, so the lines go straight into the
// caller's vector and g_lines is not involved.
void collect3(const VUN_UTF16* t, int n, void* ctx) {
    static_cast<std::vector<U16>*>(ctx)->emplace_back(t, static_cast<size_t>(n));
}

TEST(ObjectKey, DumpAndCacheCounter) {
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    std::vector<U16> lines;
    duviCObjKeyDump(key, collect3, &lines, 0);
    ASSERT_EQ(lines.size(), 1u);
    // Bytes appear in memory order: blanks inside a group of four, a comma between groups, and a
    // semicolon between the two 8-byte words.
    EXPECT_EQ(lines[0], u"00 01 02 03,04 05 06 07;08 09 0A 0B,0C 0D 0E 0F");
    // 16 bytes of two digits and 15 separators make 47 characters.
    EXPECT_EQ(lines[0].size(), 47u);

    uint32_t& counter = rscpgtm__get_thread_mem()->object_counters[17];
    // The counter belongs to the thread and may already have counted, so the test compares with
    // this starting value instead of zero.
    const uint32_t before = counter;
    duviIncObjCacheCnt(nullptr, 0, 0);
    EXPECT_EQ(counter, before);
    duviIncObjCacheCnt(nullptr, 3, 0);
    EXPECT_EQ(counter, before + 3);
}

// ---- single-table inspection, on tables taken from the started cache

class LookSingle : public cptest::CacheTest {
protected:
    // The order matters: the cache is started first, the tables are then created while the write
    // permission is held, and the block's address is fetched at the end. An ASSERT that fails here
    // keeps the test body from running on missing tables.
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        ASSERT_EQ(duviRequestSemaAndWritePermission(1), 0);
        t1 = rscpc1__create_t1();
        t3 = rscpc3__create_t3();
        t2 = rscpc2__create_t2();
        const unsigned char seven[7] = {1, 2, 3, 4, 5, 6, 7};
        ASSERT_EQ(duvi_store_long_string(seven, 7, &longAt), 0);
        // Released before the table numbers are checked, so that a creation that returned 0 does
        // not end the set-up with the permission still held.
        duviReleaseWritePermissionAndSema(2);
        ASSERT_NE(t1, 0);
        ASSERT_NE(t3, 0);
        ASSERT_NE(t2, 0);
        b = rscpmpGet();
        // Drops any error left from the set-up, so lastError in a test reflects that test's own
        // requests.
        rscpce_clear_error();
    }
    // T1 and T3 tables are addressed by number: number times table size gives the offset from the
    // start of the block. Number 0 would therefore be the block's header.
    uint32_t* t1At(int i) { return reinterpret_cast<uint32_t*>(duvi_bytes(b) + t1 * kCcccT1Bytes) + i; }
    uint32_t* t3At(int x) { return reinterpret_cast<uint32_t*>(duvi_bytes(b) + t3 * kT3Bytes) + x; }
    // t2 is a byte offset and not a table number, so it is not multiplied. Its entries are 16 bits
    // wide, against 32 in T1 and T3.
    uint16_t* t2At(int k) { return reinterpret_cast<uint16_t*>(duvi_bytes(b) + t2) + k; }

    // Packs pairs of value and byte count, most significant byte first. {0x41, 3} becomes 00 00
    // 41; a value wider than its count would lose its upper bytes.
    static std::vector<unsigned char> be(std::initializer_list<std::pair<uint32_t, int>> fields) {
        std::vector<unsigned char> d;
        for (auto [v, n] : fields)
            for (int i = n - 1; i >= 0; --i) d.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return d;
    }
    // An empty request is passed as a null pointer, which some kinds accept and others must
    // refuse. The return code is checked here, so callers only compare the lines.
    std::vector<U16> look(int kind, const std::vector<unsigned char>& data, int expectRc = 0) {
        g_lines.clear();
        EXPECT_EQ(rscpls__look_single(kind, data.empty() ? nullptr : data.data(), collect, -1), expectRc)
            << "kind " << kind;
        return g_lines;
    }
    // Widens byte by byte, which is right for ASCII text only.
    static U16 u(const std::string& s) { return U16(s.begin(), s.end()); }

    CCCC* b = nullptr;
    uint16_t t1 = 0, t3 = 0;
    int32_t t2 = 0, longAt = 0;
};

TEST_F(LookSingle, T1Entries) {
    *t1At(0x41) = t1Entry(kT1OneByte, 1, 0x41);
    *t1At(256) = t1Entry(kT1Code, 2, 0x10FFFF);
    *t1At(257) = kT1Rule | (5u << 13) | 0x12;
    *t1At(3) = 0xE0000001u;
    // A rule entry keeps its number in the low bits and its attribute from bit 13 up, so 0x12 with
    // 5 shifted by 13 prints as rule 18 and attr 5. Entry 3 carries a kind that none of the
    // expected forms knows; its line shows ERROR and the value 1 without the kind bits. Entry 0 is
    // left as the new table had it, and prints as an error with value 0.
    const std::string t = std::to_string(t1);
    struct Case {
        uint32_t index;
        std::string line;
    };
    // The lines end in blanks that belong to the format, so the padding is part of the comparison.
    const std::string sp12(12, ' ');
    for (const Case& c : std::vector<Case>{
             {0x41, "T1[" + t + "][41]= 1 byte        65 =      41  len=1    " + sp12},
             {256, "T1[" + t + "][tr]= code     1114111 =  10ffff  len=2    " + sp12},
             {257, "T1[" + t + "][0x101]= rule          18" + std::string(21, ' ') + "attr= 5     "},
             {3, "T1[" + t + "][03]= ERROR          1 =       1" + std::string(11, ' ') + sp12},
             {0, "T1[" + t + "][00]= ERROR          0 =       0" + std::string(11, ' ') + sp12},
         }) {
        // Kind 1 takes the table number in two bytes and kind 4 in four, with a two-byte index in
        // both. The same entry must give the same line either way.
        EXPECT_EQ(look(1, be({{t1, 2}, {c.index, 2}})), std::vector<U16>{u(c.line)}) << c.index;
        EXPECT_EQ(look(4, be({{t1, 4}, {c.index, 2}})), std::vector<U16>{u(c.line)}) << c.index;
    }
}

TEST_F(LookSingle, T2EntriesAndWholeTable) {
    // One T2 entry covers 128 code points. The report prints just the T3 number an entry holds, so
    // t3 + 1 and its successors can be used although SetUp created one T3 block.
    for (int k = 0; k < 5; ++k) *t2At(k) = static_cast<uint16_t>(kT2T3 | (t3 + k));
    *t2At(10) = static_cast<uint16_t>(kT2T3 | t3);
    *t2At(12) = static_cast<uint16_t>(kT2Rule | 72);
    *t2At(14) = static_cast<uint16_t>(kT2Rule | (3 << 7) | 13);
    *t2At(17) = static_cast<uint16_t>(kT2T3 | t3);
    // The table's last block, max.U / 128: the run before it closes.
    const int last = b->max_enhanced_uchar / 128;
    *t2At(last) = static_cast<uint16_t>(kT2T3 | t3);
    // In a rule entry the low seven bits are the rule and the bits from 7 up its attribute: entry
    // 14 holds 13 and 3 and prints as ( 13) a=  3, while a zero attribute, as in entry 12, is left
    // out.
    const U16 r72 = rscpnor__name_outrule(72), r13 = rscpnor__name_outrule(13);
    const std::string o = std::to_string(t2);
    char hex[8];
    snprintf(hex, sizeof hex, "%04x", t3);
    EXPECT_EQ(look(2, be({{static_cast<uint32_t>(t2), 4}, {0x41, 3}})),
              std::vector<U16>{u("T2[" + o + "][65]   /* [000000..00007f] */ = T3 index 0x" + hex)});
    // The request names a code point, which is divided by 128 to find the entry: 1537 is 12 * 128
    // + 1, so entry 12 answers with its range 600 to 67f. The line repeats the code point asked
    // for, not the entry's number.
    EXPECT_EQ(look(2, be({{static_cast<uint32_t>(t2), 4}, {12 * 128 + 1, 3}})),
              std::vector<U16>{u("T2[" + o + "][1537]   /* [000600..00067f] */ = ") + r72 + u"   ( 72)"});
    EXPECT_EQ(
        look(2, be({{static_cast<uint32_t>(t2), 4}, {14 * 128, 3}})),
        std::vector<U16>{u("T2[" + o + "][1792]   /* [000700..00077f] */ = ") + r13 + u"   ( 13) a=  3"});
    EXPECT_EQ(look(2, be({{static_cast<uint32_t>(t2), 4}, {0x10000, 3}})),
              std::vector<U16>{u("T2[" + o + "][65536]   /* [010000..01007f] */ = *sorry:          (0000)")});

    // The whole-table form shortens runs of empty entries. A run opens with a line showing the
    // zero value, is closed by a line for its last block once a used entry follows, and has a
    // "..." line in between when it is longer than two blocks.
    const std::vector<U16> all = look(6, be({{static_cast<uint32_t>(t2), 4}}));
    std::vector<U16> want;
    for (int k = 0; k < 5; ++k) {
        char line[100];
        snprintf(line, sizeof line, "T2[%s][%3d*128]   /* [%06x..%06x] */ = T3 index 0x%04x", o.c_str(), k,
                 k * 128, k * 128 + 127, t3 + k);
        want.push_back(u(line));
    }
    want.push_back(u("T2[" + o + "][  5*128]   /* [000280..0002ff] */ = *sorry:          (0x0000)"));
    want.push_back(u("T2[" + o + "][ ...                                *sorry|"));
    want.push_back(u("T2[" + o + "][  9*128]   /* [000480..0004ff] */ = *sorry' "));
    want.push_back(u("T2[" + o + "][ 10*128]   /* [000500..00057f] */ = T3 index 0x" + hex));
    // An empty run of one block still gets both lines, so block 11 appears twice.
    want.push_back(u("T2[" + o + "][ 11*128]   /* [000580..0005ff] */ = *sorry:          (0x0000)"));
    want.push_back(u("T2[" + o + "][ 11*128]   /* [000580..0005ff] */ = *sorry' "));
    // Rule entries print the bare entry number, without the padding and the "*128" of the other
    // lines.
    want.push_back(u("T2[" + o + "][12]   /* [000600..00067f] */ = ") + r72 + u"   ( 72)");
    want.push_back(u("T2[" + o + "][ 13*128]   /* [000680..0006ff] */ = *sorry:          (0x0000)"));
    want.push_back(u("T2[" + o + "][ 13*128]   /* [000680..0006ff] */ = *sorry' "));
    want.push_back(u("T2[" + o + "][14]   /* [000700..00077f] */ = ") + r13 + u"   ( 13) a=  3");
    // A run of two blocks has no "..." line.
    want.push_back(u("T2[" + o + "][ 15*128]   /* [000780..0007ff] */ = *sorry:          (0x0000)"));
    want.push_back(u("T2[" + o + "][ 16*128]   /* [000800..00087f] */ = *sorry' "));
    want.push_back(u("T2[" + o + "][ 17*128]   /* [000880..0008ff] */ = T3 index 0x" + hex));
    want.push_back(u("T2[" + o + "][ 18*128]   /* [000900..00097f] */ = *sorry:          (0x0000)"));
    want.push_back(u("T2[" + o + "][ ...                                *sorry|"));
    char line[100];
    snprintf(line, sizeof line, "T2[%s][%3d*128]   /* [%06x..%06x] */ = *sorry' ", o.c_str(), last - 1,
             (last - 1) * 128, (last - 1) * 128 + 127);
    want.push_back(u(line));
    snprintf(line, sizeof line, "T2[%s][%3d*128]   /* [%06x..%06x] */ = T3 index 0x%s", o.c_str(), last,
             last * 128, last * 128 + 127, hex);
    want.push_back(u(line));
    EXPECT_EQ(all, want);
    // The run from block 18 reaching the end of the table is never closed.
    *t2At(last) = 0;
    const std::vector<U16> open = look(6, be({{static_cast<uint32_t>(t2), 4}}));
    // With the last entry empty no used entry follows block 18. Three lines are missing: the "..."
    // line, the closing line and the last entry's own. The report then ends on the line that
    // opened the run, fourth from the end of want.
    ASSERT_EQ(open.size(), want.size() - 3);
    EXPECT_EQ(open.back(), want[want.size() - 4]);
    EXPECT_EQ(U16(show_t2_range(0)), u"[000000..00007f]");
}

TEST_F(LookSingle, T3EntriesAndLimits) {
    *t3At(0) = 0x01410000u;
    *t3At(1) = 0x02414200u;
    *t3At(2) = 0x03414243u;
    *t3At(3) = kT3Rule | (0x1234u << 8) | 72;
    *t3At(4) = 0x00123456u;
    *t3At(5) = 0x07000000u | static_cast<uint32_t>(longAt);
    // The top byte of an entry is a length. Up to three bytes sit in the entry itself,
    // left-aligned: 0x02414200 is 41 42. With length 7 the low bits hold the position of the
    // stored string, of which five bytes are shown. Length 0 that is not a rule is marked (!).
    const std::string n = std::to_string(t3);
    const std::vector<std::string> want = {
        "T3[" + n + "][x+  0]=           41",       "T3[" + n + "][x+  1]=           41 42",
        "T3[" + n + "][x+  2]=           41 42 43", "T3[" + n + "][x+  3]=           Rule 72  (0x1234)",
        "T3[" + n + "][x+  4]=  (!)   00/12 34 56", "T3[" + n + "][x+  5]= (len=  7) 01 02 03 04 05...",
    };
    // 0x10000 is a multiple of 128, so adding it does not change which entry is meant; it shows
    // that just the position within the block counts.
    for (size_t x = 0; x < want.size(); ++x)
        EXPECT_EQ(look(5, be({{t3, 4}, {static_cast<uint32_t>(0x10000 + x), 3}})),
                  std::vector<U16>{u(want[x])});
    const std::vector<U16> block = look(7, be({{t3, 4}}));
    ASSERT_EQ(block.size(), 128u);
    EXPECT_EQ(block[5], u(want[5]));
    // An entry nobody wrote is zero and takes the (!) form, just like entry 4 with its length of
    // 0.
    EXPECT_EQ(block[127], u("T3[" + n + "][x+127]=  (!)   00/00 00 00"));

    const std::vector<U16> limits = look(3, {});
    ASSERT_EQ(limits.size(), 2u);
    EXPECT_EQ(limits[0], u("max.VUN char.no=" + std::to_string(b->max_intern_code)));
    EXPECT_EQ(limits[1], u("max.  U char.no=" + std::to_string(b->max_enhanced_uchar)));
    const std::vector<U16> nine = look(9, {});
    ASSERT_EQ(nine.size(), 1u);
    EXPECT_EQ(nine[0], u"| duviCActivate has no thread-safe cache");
    EXPECT_EQ(nine[0].size(), 40u);
}

// Two kinds of refusal are told apart: an unknown kind returns 1, and a known kind with a request
// outside its table or area returns 16. Neither may print a line.
TEST_F(LookSingle, UnknownKindsAndRequestsOutsideTheAreas) {
    for (int kind : {0, 10, -1}) {
        EXPECT_TRUE(look(kind, {}, 1).empty());
        EXPECT_EQ(lastError().location, 78);
        EXPECT_EQ(lastError().id, u"F44");
    }
    *t3At(6) = 0x05000000u | static_cast<uint32_t>(b->end_t7 - 4);  // its bytes run past the area
    // T1 tables and T3 blocks share the area that ends here, so this one limit gives both of the
    // numbers below.
    const uint32_t endT1 = static_cast<uint32_t>(b->end_t1);
    struct Case {
        const char* what;
        int kind;
        std::vector<unsigned char> data;
    };
    // Dividing rounds down, so these are the first numbers whose table no longer fits completely
    // before the limit, and one less is the last valid number.
    const uint32_t t1s = endT1 / kCcccT1Bytes, t3s = endT1 / kT3Bytes;
    // Several rows aim at the arithmetic of the check: table number 0x80000000 times the table
    // size does not fit in 32 bits, and offset 0x7FFFFFF0 plus a table's length passes the largest
    // signed 32-bit value. Index 258 is refused because a T1 table has 256 byte entries and two
    // more, 256 and 257.
    for (const Case& c : std::vector<Case>{
             {"T1 number past the area", 1, be({{t1s, 2}, {0, 2}})},
             {"T1 number 0, the header", 4, be({{0, 4}, {0, 2}})},
             {"T1 number of 32 bits", 4, be({{0x80000000u, 4}, {0, 2}})},
             {"T1 index one past the last", 1, be({{t1, 2}, {258, 2}})},
             {"T2 offset odd", 2, be({{static_cast<uint32_t>(t2) + 1, 4}, {0, 3}})},
             {"T2 offset in the header", 6, be({{64, 4}})},
             {"T2 offset past the block", 6, be({{0x7FFFFFF0u, 4}})},
             {"code point past the table", 2, be({{static_cast<uint32_t>(t2), 4}, {0xFFFFFF, 3}})},
             {"T3 block past the area", 7, be({{t3s, 4}})},
             {"T3 block in the header", 5, be({{1, 4}, {0, 3}})},
             {"T3 string past its area", 5, be({{t3, 4}, {6, 3}})},
             {"no data", 1, {}},
         }) {
        EXPECT_TRUE(look(c.kind, c.data, 16).empty()) << c.what;
        EXPECT_EQ(lastError().code, 16) << c.what;
        EXPECT_EQ(lastError().id, u"F44") << c.what;
    }
    // The last T1 table and T3 block of the area are still inside it.
    EXPECT_EQ(look(1, be({{t1s - 1, 2}, {257, 2}})).size(), 1u);
    EXPECT_EQ(look(5, be({{t3s - 1, 4}, {127, 3}})).size(), 1u);
}

// The hex dump's columns are those of od(1) over the same bytes.
TEST_F(LookSingle, HexDumpMatchesOd) {
    // Sixteen bytes of the test's T3 block, at a line of their own: the text
    // column shows the units whose low byte is each pair's first.
    const int64_t at16 = (int64_t{t3} * kT3Bytes + 15) / 16 * 16;
    const unsigned char text[16] = {'H', 0, 'i', 0, 1, 0, '!', 0, ' ', 0, '~', 0, 0x7F, 0, '0', 0};
    // The offset was rounded up to a multiple of 16 because a dump line starts at such an offset;
    // otherwise these bytes would be spread over two lines.
    memcpy(duvi_bytes(b) + at16, text, 16);
    // The block ends in three zero lines (the fixture's long string there
    // cleared; each test starts its own cache).
    memset(duvi_bytes(b) + b->length - 48, 0, 48);
    const std::vector<U16> lines = look(8, {});
    char head[16];
    snprintf(head, sizeof head, "%6X ", static_cast<unsigned>(at16));
    // rfind with position 0 matches at the start of the line only, so this finds the line by its
    // offset column.
    const auto mine =
        std::find_if(lines.begin(), lines.end(), [&](const U16& l) { return l.rfind(u(head), 0) == 0; });
    ASSERT_NE(mine, lines.end());
    // The text column has one character per byte pair. The control character 01 and 7F appear as
    // dots, the blank and the tilde as themselves.
    EXPECT_EQ(*mine, u(std::string(head) + "48 00 69 00 01 00 21 00 20 00 7E 00 7F 00 30 00|Hi.! ~.0|"));
    ASSERT_FALSE(lines.empty());
    // The process number keeps test processes running at the same time from sharing one file.
    const std::string path = testing::TempDir() + "/cache_block_" + std::to_string(getpid()) + ".bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(duvi_bytes(b), 1, static_cast<size_t>(b->length), f), static_cast<size_t>(b->length));
    fclose(f);
    // -An drops the addresses and -v prints repeated lines in full, so with 16 bytes per line the
    // line with index i always describes the bytes from 16 * i on.
    FILE* od = popen(("od -An -tx1 -v -w16 " + path).c_str(), "r");
    ASSERT_NE(od, nullptr);
    std::vector<std::string> odLines;
    char buf[256];
    // Newline and outer blanks are removed, which leaves a full line with the same 47 characters
    // as the dump's hex column.
    while (fgets(buf, sizeof buf, od)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        odLines.push_back(s);
    }
    pclose(od);
    remove(path.c_str());
    ASSERT_EQ(odLines.size(), static_cast<size_t>((b->length + 15) / 16));
    const std::string zero = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    size_t next = 0;  // the od line the dump reaches next
    bool sawSkip = false;
    for (const U16& l : lines) {
        if (l == u"...") {
            sawSkip = true;
            continue;
        }
        // Six characters of offset, a blank, 47 of hex, a bar, eight of text and a bar make 64.
        // The positions 7, 54 and 63 used below follow from this.
        ASSERT_EQ(l.size(), 64u);
        std::string a(l.begin(), l.end());
        const size_t at = std::stoul(a.substr(0, 6), nullptr, 16) / 16;
        ASSERT_LT(at, odLines.size());
        // Lines the dump left out must be zero in the od output, so a skipped line with data in it
        // fails here.
        for (size_t i = next; i < at; ++i) ASSERT_EQ(odLines[i], zero) << "skipped line " << i;
        std::string hex = a.substr(7, 47);
        // The dump writes upper-case digits and od lower-case ones.
        for (char& c : hex) c = static_cast<char>(tolower(c));
        EXPECT_EQ(hex, odLines[at]) << a;
        EXPECT_EQ(a[54], '|');
        EXPECT_EQ(a[63], '|');
        next = at + 1;
    }
    EXPECT_TRUE(sawSkip);
    // The last two lines are printed even when they are zero.
    EXPECT_EQ(next, odLines.size());
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(odLines.back(), zero);
    ASSERT_EQ(odLines[odLines.size() - 2], zero);
    // The last three lines of the block are zero. The third from the end is skipped and the final
    // two are printed, so the "..." stands right before them.
    EXPECT_EQ(lines[lines.size() - 3], u"...");
    for (int k : {1, 2}) {
        char h[16];
        snprintf(h, sizeof h, "%6X ", static_cast<unsigned>(b->length - 16 * k));
        EXPECT_EQ(lines[lines.size() - k].substr(0, 7), u(h)) << k;
    }
    // A block whose length ends inside a line: the last line is filled up to
    // the width of a full one.
    const int32_t length = b->length;
    // Five bytes less leave 11 in the last line. The real length is put back right after the dump,
    // before anything else uses the block.
    b->length = length - 5;
    const std::vector<U16> cut = look(8, {});
    b->length = length;
    char tail[16];
    snprintf(tail, sizeof tail, "%6X ", static_cast<unsigned>(length - 16));
    std::string want = tail;
    for (int i = 0; i < 11; ++i) want += "00 ";
    // The 7 characters of offset and 33 of hex make 40; 15 blanks bring the text to 55, and
    // turning the last of them into the bar puts it at position 54, as in a full line. The 11
    // bytes begin six pairs, hence six dots and two blanks.
    want += std::string(15, ' ');
    want.back() = '|';
    want += "......  |";
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.back(), u(want));
}

}  // namespace
