// The built-in pages that equal a published standard, resolved through the
// build lists, against glibc's iconv: every byte decoded, every character
// encoded, in both directions and complete.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "codepage/cptest_loaded.h"
#include "codepage/f5_resolve.h"

namespace {

using f5resolve::Bytes;

// Owns one conversion descriptor and closes it on destruction. Pass it by reference, since a copy
// would close the same descriptor twice.
struct PageIconv {
    iconv_t cd;
    // Takes the target before the source, in the argument order of iconv_open.
    PageIconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~PageIconv() {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
    // Has to be checked before run, because a failed open leaves no usable descriptor.
    bool ok() const { return cd != iconv_t(-1); }
    // Converts one whole sequence, then flushes (a page may hold a character
    // back until it knows what follows).
    bool run(const Bytes& in, Bytes& out) {
        // Puts the descriptor back into its initial state, so that nothing left by an earlier or
        // failed sequence leaks into this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buf[64];
        char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
        size_t srcLeft = in.size(), dstLeft = sizeof buf;
        char* dst = buf;
        // An invalid or incomplete sequence and a full buffer all return -1 and count as "cannot
        // convert". A positive result, the number of irreversible conversions, is accepted.
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == size_t(-1) || srcLeft != 0) return false;
        if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == size_t(-1)) return false;
        // The output is assigned only on success; after a failure the caller's bytes are
        // unchanged.
        out.assign(buf, dst);
        return true;
    }
};

// Opens both directions, since most checks need to decode and encode. The temporary descriptors
// close again at the end of the statement.
bool haveIconv(const char* name) {
    return PageIconv("UTF-32LE", name).ok() && PageIconv(name, "UTF-32LE").ok();
}

// A missing reference is a loud skip locally and a failure in CI.
#define REQUIRE_ICONV(name)                                                             \
    if (!haveIconv(name)) {                                                             \
        if (std::getenv("VUN_CI") != nullptr) GTEST_FAIL() << "iconv lacks " << (name); \
        GTEST_SKIP() << "iconv lacks " << (name);                                       \
    }

// Low byte first and without a byte order mark, to match the explicit "UTF-32LE": U+20AC becomes
// AC 20 00 00.
Bytes utf32(uint32_t cp) { return {uint8_t(cp), uint8_t(cp >> 8), uint8_t(cp >> 16), uint8_t(cp >> 24)}; }

bool decode(PageIconv& cv, const Bytes& seq, uint32_t& cp) {
    Bytes out;
    // Accepts exactly one code point. A sequence that iconv turns into two characters counts as
    // not decoded, and cp then keeps its old value.
    if (!cv.run(seq, out) || out.size() != 4) return false;
    // The top byte is widened to unsigned first, because shifting it left by 24 as an int could
    // reach the sign bit.
    cp = out[0] | (out[1] << 8) | (out[2] << 16) | (uint32_t(out[3]) << 24);
    return true;
}

std::string hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) std::snprintf(t, sizeof t, "%02X", c), s += t;
    return s;
}

// Covers C0, DEL and C1. It tests the decoded character, not the byte, so it works for EBCDIC
// pages too.
bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

struct IconvCase {
    const char* page;
    const char* iconvName;
};

// Variant 0 holds the graphics, variant 1 adds the controls; both must equal
// iconv exactly: the graphics rule drops only the C1 positions ICU adds to
// Windows pages (and 1253's AA), which iconv does not decode either.
// The loaded tables (the loader's build walked back) face iconv directly too.
f5resolve::Tables tablesOf(const std::string& page, int variant, bool loaded) {
    // Both sources return the same kind of tables, which lets each check run unchanged on the
    // resolver and on the loader.
    return loaded ? cptest::loadedTables(page, variant) : f5resolve::resolve(page, variant);
}

// Decoding is compared for all 256 bytes in both directions of error: bytes only iconv knows and
// bytes only our tables know. Encoding then starts from our own output table.
void checkSingleByte(const IconvCase& c, int variant, bool loaded) {
    SCOPED_TRACE(std::string(c.page) + " " + c.iconvName + " variant " + std::to_string(variant) +
                 (loaded ? " loaded" : " resolved"));
    PageIconv dec("UTF-32LE", c.iconvName), enc(c.iconvName, "UTF-32LE");
    ASSERT_TRUE(dec.ok() && enc.ok());
    f5resolve::Tables t = tablesOf(c.page, variant, loaded);
    ASSERT_FALSE(t.in.empty());
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        Bytes seq{uint8_t(b)};
        uint32_t cp = 0;
        // For variant 0 a control that iconv decodes counts as absent, since our tables leave it
        // out there.
        bool theirs = decode(dec, seq, cp) && (variant == 1 || !isControl(cp));
        auto ours = t.in.find(seq);
        if (!theirs) {
            EXPECT_EQ(ours, t.in.end()) << "only ours decode " << hex(seq);
            continue;
        }
        ++compared;
        if (ours == t.in.end()) {
            ADD_FAILURE() << "we do not decode " << hex(seq) << " (iconv U+" << std::hex << cp << ")";
            continue;
        }
        EXPECT_EQ(ours->second, cp) << hex(seq);
    }
    // Guards against a test that passes because nothing was compared. The smallest page here is
    // ASCII, with 128 characters in all and 95 from 0x20 to 0x7E.
    EXPECT_GE(compared, variant == 1 ? 128 : 95);
    for (auto& [cp, code] : t.out) {
        Bytes out;
        // Stops at the first character iconv cannot encode, because there is then no output to
        // compare.
        ASSERT_TRUE(enc.run(utf32(cp), out)) << "iconv cannot encode U+" << std::hex << cp;
        EXPECT_EQ(out, code) << "U+" << std::hex << cp;
    }
}

class StandardSingleByte : public ::testing::TestWithParam<IconvCase> {};

TEST_P(StandardSingleByte, EqualsIconvBothWays) {
    // The macro has to stand in the test body: a skip returns from the function it is written in,
    // so inside a helper the test would carry on.
    REQUIRE_ICONV(GetParam().iconvName);
    checkSingleByte(GetParam(), 0, false);
    checkSingleByte(GetParam(), 1, false);
}

// Runs the same comparison on the tables the loader builds, so a failure here alone points to the
// loader and not to the page data.
TEST_P(StandardSingleByte, LoadedEqualsIconvBothWays) {
    REQUIRE_ICONV(GetParam().iconvName);
    checkSingleByte(GetParam(), 0, true);
    checkSingleByte(GetParam(), 1, true);
}

// The test name is "p" plus the page, and names must be unique, so a page can be listed once while
// an iconv name may repeat: 1100 and 1180 are both compared with ISO-8859-1.
INSTANTIATE_TEST_SUITE_P(Pages, StandardSingleByte,
                         ::testing::Values(IconvCase{"1100", "ISO-8859-1"}, IconvCase{"1180", "ISO-8859-1"},
                                           IconvCase{"1401", "ISO-8859-2"}, IconvCase{"1900", "ISO-8859-4"},
                                           IconvCase{"1500", "ISO-8859-5"}, IconvCase{"1610", "ISO-8859-9"},
                                           IconvCase{"0120", "IBM500"},
                                           IconvCase{"1407", "MAC-CENTRALEUROPE"},
                                           IconvCase{"1408", "MAC-CENTRALEUROPE"},
                                           IconvCase{"1404", "CP1250"}, IconvCase{"1504", "CP1251"},
                                           IconvCase{"1160", "CP1252"}, IconvCase{"1704", "CP1253"},
                                           IconvCase{"1614", "CP1254"}, IconvCase{"1904", "CP1257"},
                                           IconvCase{"8704", "CP1256"}, IconvCase{"1101", "ASCII"}),
                         [](const auto& info) { return std::string("p") + info.param.page; });

// 8008 is CP932: every sequence of one and two bytes, controls and
// user-defined blocks included (variant 1), against iconv's CP932.
void checkCp932(bool loaded) {
    PageIconv dec("UTF-32LE", "CP932"), enc("CP932", "UTF-32LE");
    ASSERT_TRUE(dec.ok() && enc.ok());
    f5resolve::Tables t = tablesOf("8008", 1, loaded);
    ASSERT_FALSE(t.in.empty());
    int agree = 0;
    std::vector<Bytes> seqs;
    // 256 single bytes and 124 * 189 pairs are tried. Lead bytes standing alone and invalid pairs
    // are included on purpose, since both sides must reject them alike.
    for (int b = 0; b < 256; ++b) seqs.push_back({uint8_t(b)});
    for (int b1 = 0x81; b1 <= 0xFC; ++b1)
        for (int b2 = 0x40; b2 <= 0xFC; ++b2) seqs.push_back({uint8_t(b1), uint8_t(b2)});
    for (const Bytes& seq : seqs) {
        uint32_t cp = 0;
        bool theirs = decode(dec, seq, cp);
        auto ours = t.in.find(seq);
        // Agreement that a sequence is undefined is correct but is not counted, so the minimum
        // below measures characters that were really decoded.
        if (!theirs && ours == t.in.end()) continue;
        if (theirs && ours != t.in.end() && ours->second == cp) {
            ++agree;
            continue;
        }
        // A side that does not decode the sequence is printed as 0.
        ADD_FAILURE() << hex(seq) << " ours " << (ours == t.in.end() ? 0u : ours->second) << " iconv "
                      << (theirs ? cp : 0u);
    }
    EXPECT_GT(agree, 9700);
    // Walks our output table, so the code chosen for a character that has several is compared as
    // well.
    for (auto& [cp, code] : t.out) {
        Bytes out;
        ASSERT_TRUE(enc.run(utf32(cp), out)) << "U+" << std::hex << cp;
        EXPECT_EQ(out, code) << "U+" << std::hex << cp;
    }
}

TEST(StandardMultiByte, Cp932Equals8008BothWays) {
    REQUIRE_ICONV("CP932");
    checkCp932(false);
}

TEST(StandardMultiByte, Cp932EqualsLoaded8008BothWays) {
    REQUIRE_ICONV("CP932");
    checkCp932(true);
}

}  // namespace

// Pages that follow a published page: base content (variant 0) against
// iconv, every difference listed in near_standard_exceptions.txt (page,
// bytes, ours, theirs, reason). Multi-byte pages are compared on iconv's
// repertoire; private use is left to the user-defined maps.
struct Near {
    const char* page;
    const char* iconvName;
    // Adds the two-byte sequences and also ignores codes that only our page decodes; for
    // single-byte pages such codes count as differences.
    bool multiByte;
};

struct Difference {
    std::string page, bytes, ours, theirs;
    // All four fields take part in the order. If one side's character changes, the new difference
    // shows up as unlisted and the old line as out of date.
    bool operator<(const Difference& o) const {
        return std::tie(page, bytes, ours, theirs) < std::tie(o.page, o.bytes, o.ours, o.theirs);
    }
};

std::string cpText(bool have, uint32_t cp) {
    // The texts are compared directly with the exceptions file, so "-" for a missing character and
    // at least four upper-case digits after "U+" must match its spelling.
    if (!have) return "-";
    char t[16];
    std::snprintf(t, sizeof t, "U+%04X", cp);
    return t;
}

// Has no upper limit, so besides the private planes it also covers the internal characters above
// 0x10FFFF.
bool isPua(uint32_t cp) { return (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000; }

std::set<Difference> measure(const Near& n, bool loaded) {
    std::set<Difference> out;
    PageIconv dec("UTF-32LE", n.iconvName);
    // Returns an empty set after reporting the failure; the caller would otherwise go on with an
    // unusable descriptor.
    if (!dec.ok()) {
        ADD_FAILURE() << "iconv lacks " << n.iconvName;
        return out;
    }
    f5resolve::Tables t = tablesOf(n.page, 0, loaded);
    std::vector<Bytes> seqs;
    for (int b = 0; b < 256; ++b) seqs.push_back({uint8_t(b)});
    if (n.multiByte)
        for (int b1 = 0x81; b1 <= 0xFE; ++b1)
            for (int b2 = 0x40; b2 <= 0xFE; ++b2) seqs.push_back({uint8_t(b1), uint8_t(b2)});
    for (const Bytes& seq : seqs) {
        uint32_t cp = 0;
        // Controls and private-use characters from iconv are treated as undefined, to match the
        // base content that variant 0 holds.
        bool theirs = decode(dec, seq, cp) && !isControl(cp) && !isPua(cp);
        auto it = t.in.find(seq);
        bool ours = it != t.in.end() && !isPua(it->second);
        // Passes over codes neither side has, and for multi-byte pages also those only ours has. A
        // code that only iconv has is always recorded.
        if (!theirs && (!ours || n.multiByte)) continue;
        if (theirs && ours && it->second == cp) continue;
        // A side without a character is written as "-", even if iconv decoded a control or
        // private-use character there.
        out.insert({n.page, hex(seq), cpText(ours, ours ? it->second : 0), cpText(theirs, cp)});
    }
    return out;
}

// Reads the first four fields of a line; the reason behind them is ignored. If the file cannot be
// opened nothing is listed, and each measured difference is then reported.
std::set<Difference> listed(const std::string& page) {
    std::ifstream in(VUN_NEAR_STANDARD_EXCEPTIONS);
    std::set<Difference> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        Difference d;
        s >> d.page >> d.bytes >> d.ours >> d.theirs;
        if (d.page == page) out.insert(d);
    }
    return out;
}

class NearStandard : public ::testing::TestWithParam<Near> {};

// Checks both ways: a new difference has to be listed, and a listed one that has gone must be
// removed, so the file cannot become stale.
void checkNear(const Near& n, bool loaded) {
    auto got = measure(n, loaded), want = listed(n.page);
    for (auto& d : got)
        if (!want.count(d))
            ADD_FAILURE() << "unlisted: " << d.page << " " << d.bytes << " " << d.ours << " " << d.theirs;
    for (auto& d : want)
        if (!got.count(d)) ADD_FAILURE() << "listed but equal now: " << d.page << " " << d.bytes;
}

TEST_P(NearStandard, DiffersFromIconvOnlyWhereListed) {
    REQUIRE_ICONV(GetParam().iconvName);
    checkNear(GetParam(), false);
}

// Uses the same exceptions as the resolver test, so the loader may not add differences of its own.
TEST_P(NearStandard, LoadedDiffersFromIconvOnlyWhereListed) {
    REQUIRE_ICONV(GetParam().iconvName);
    checkNear(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NearStandard,
    ::testing::Values(
        Near{"0100", "IBM273", false}, Near{"0410", "IBM870", false}, Near{"0500", "IBM1025", false},
        Near{"0610", "IBM1026", false}, Near{"0700", "IBM875", false}, Near{"0800", "IBM424", false},
        Near{"1103", "IBM850", false}, Near{"1127", "MACINTOSH", false}, Near{"1403", "IBM852", false},
        Near{"1503", "IBM866", false}, Near{"1507", "MAC-CYRILLIC", false},
        Near{"1508", "MAC-CYRILLIC", false}, Near{"1600", "ISO-8859-3", false}, Near{"1603", "IBM857", false},
        Near{"1700", "ISO-8859-7", false}, Near{"1703", "IBM869", false}, Near{"1800", "ISO-8859-8", false},
        Near{"1810", "ISO-8859-8", false}, Near{"1804", "CP1255", false}, Near{"1824", "CP1255", false},
        Near{"8700", "ISO-8859-6", false}, Near{"8600", "TIS-620", false}, Near{"8604", "CP874", false},
        Near{"8607", "CP874", false}, Near{"8000", "CP932", true}, Near{"8300", "CP950", true},
        Near{"8308", "CP950", true}, Near{"8341", "BIG5-HKSCS", true}, Near{"8345", "BIG5-HKSCS", true},
        Near{"8400", "CP936", true}, Near{"8408", "CP936", true}, Near{"8450", "EUC-CN", true},
        Near{"8500", "CP949", true}, Near{"8508", "CP949", true}),
    [](const auto& info) { return std::string("p") + info.param.page; });

// Flat single-byte tables: each equals the composition source -> Unicode ->
// target through the resolver (controls and user-defined blocks included,
// SUB where the target lacks the character), and iconv's conversion between
// the two pages, except where the pages themselves differ from iconv. A byte
// table cannot drop a character: the marks 1824 drops on output keep their
// bytes.
namespace {

struct Flat {
    std::string source, target;
    // Points to the 256 bytes of the built-in table and does not own them.
    const unsigned char* table;
};

std::vector<Flat> flatTables() {
    std::vector<Flat> out;
    // The index ends with an entry whose table pointer is null. Page names are four characters
    // without a terminator, hence the explicit length below.
    for (const F5FlatTable* t = F5_F1TABLES; t->table != nullptr; ++t)
        out.push_back({std::string(t->source, 4), std::string(t->target, 4), t->table});
    return out;
}

// glibc's name of each page the tables join; 0860 (IBM-838) is not in
// gconv, its tables are checked against the JDK.
const char* iconvName(const std::string& page) {
    static const std::map<std::string, const char*> names = {
        {"0100", "IBM273"},     {"0120", "IBM500"},     {"0410", "IBM870"},    {"0500", "IBM1025"},
        {"0610", "IBM1026"},    {"0700", "IBM875"},     {"0800", "IBM424"},    {"1100", "ISO-8859-1"},
        {"1101", "ASCII"},      {"1103", "IBM850"},     {"1127", "MACINTOSH"}, {"1160", "CP1252"},
        {"1180", "ISO-8859-1"}, {"1401", "ISO-8859-2"}, {"1404", "CP1250"},    {"1500", "ISO-8859-5"},
        {"1504", "CP1251"},     {"1610", "ISO-8859-9"}, {"1614", "CP1254"},    {"1700", "ISO-8859-7"},
        {"1704", "CP1253"},     {"1800", "ISO-8859-8"}, {"1804", "CP1255"},    {"1810", "ISO-8859-8"},
        {"1824", "CP1255"},     {"1900", "ISO-8859-4"}, {"1904", "CP1257"},    {"8600", "TIS-620"},
        {"8604", "CP874"},      {"8700", "ISO-8859-6"}, {"8704", "CP1256"}};
    auto it = names.find(page);
    // Null means glibc has no name for the page; callers must check before opening a descriptor.
    return it == names.end() ? nullptr : it->second;
}

uint8_t substitute(const std::string& page) {
    std::u16string p(page.begin(), page.end());
    const unsigned char* row = rscpf5gir_get_f5_codepage_raw(p.c_str());
    // Reads the two-character type at offset 7 of the raw row. Type 01, as for the EBCDIC page
    // 0120, gives 0x3F, and other types or a page not found give 0x1A.
    return row != nullptr && row[7] == '0' && row[8] == '1' ? 0x3F : 0x1A;
}

// Characters where a page is known to differ from iconv
// (near_standard_exceptions.txt): ours and theirs.
std::set<uint32_t> knownDifferences(const std::string& page) {
    std::set<uint32_t> out;
    std::ifstream in(VUN_NEAR_STANDARD_EXCEPTIONS);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string p, bytes, ours, theirs;
        // Skips comments, incomplete lines and lines of other pages. The reading of the fields
        // comes before the comparison of the page, which depends on it.
        if (line.empty() || line[0] == '#' || !(s >> p >> bytes >> ours >> theirs) || p != page) continue;
        // Both characters are collected, because a byte may be explained by our reading or by
        // iconv's. A "-" has no "U+" prefix and is passed over.
        for (const std::string& c : {ours, theirs})
            if (c.rfind("U+", 0) == 0) out.insert(uint32_t(std::stoul(c.substr(2), nullptr, 16)));
    }
    return out;
}

// Every table is named for its pages, listed once in page order, and used by
// a matrix entry or an explicit conversion.
TEST(FlatTables, IndexNamesEveryTableOnceAndEachIsUsed) {
    std::set<int> used;
    // A negative region ends the matrices. Only entries with code 17 refer to a flat table, so the
    // table number of other entries is not collected.
    for (const F5FlatMatrix* m = F5_F1MATRICES; m->region >= 0; ++m)
        for (const F5FlatEntry& e : m->entry)
            if (e.code == 17) used.insert(e.table);
    for (const F5FlatExplicit* e = F5_F1EXPLICIT; e->source[0] != ' '; ++e) used.insert(e->entry.table);
    size_t n = 0;
    std::string previous;
    for (const F5FlatTable* t = F5_F1TABLES; t->table != nullptr; ++t, ++n) {
        std::string src(t->source, 4), dst(t->target, 4);
        // Strictly ascending pairs mean sorted and free of duplicates. The empty start value lets
        // the first table pass.
        EXPECT_LT(previous, src + dst);
        previous = src + dst;
        EXPECT_NE(src, dst);
        std::u16string name(t->name);
        EXPECT_EQ(name, u"t_" + std::u16string(src.begin(), src.end()) + u"_to_" +
                            std::u16string(dst.begin(), dst.end()) + u" B20 20140930 000000");
        // The counter moves together with the pointer, so it is the table's position in the index,
        // the number by which matrix entries refer to it.
        EXPECT_TRUE(used.count(int(n))) << src << " " << dst;
    }
    // All numbers below n were found in the set, so equal sizes also prove that no entry refers to
    // a table past the end.
    EXPECT_EQ(n, used.size());
    EXPECT_EQ(F5_F1TABLES[n].source[0], ' ');
}

TEST(FlatTables, ComposeTheResolvedPages) {
    for (const Flat& f : flatTables()) {
        SCOPED_TRACE(f.source + " -> " + f.target);
        // Variant 1 is needed because a flat table converts control bytes too.
        f5resolve::Tables s = f5resolve::resolve(f.source, 1), d = f5resolve::resolve(f.target, 1);
        uint8_t sub = substitute(f.target);
        // The target's own code for U+001A must equal the substitute byte, so a converted SUB and
        // a missing character give the same result.
        ASSERT_EQ(d.out.at(0x1A), Bytes{sub});
        for (int b = 0; b < 256; ++b) {
            // Stays the substitute if the source does not define the byte, or if the target has no
            // one-byte code for its character.
            uint8_t want = sub;
            auto in = s.in.find(Bytes{uint8_t(b)});
            if (in != s.in.end()) {
                // The dropped codes are consulted as well: the resolver keeps them out of the
                // output table, but a flat table still writes them.
                for (auto* side : {&d.out, &d.dropped}) {
                    auto out = side->find(in->second);
                    if (out != side->end() && out->second.size() == 1) want = out->second[0];
                }
            }
            EXPECT_EQ(f.table[b], want) << "byte " << b;
        }
    }
}

// Each table against iconv's conversion between the two pages: a byte may
// differ only where one of the pages is known to differ from iconv, in the
// source byte's character either side reads.
TEST(FlatTables, EqualIconvBetweenThePages) {
    int compared = 0;
    for (const Flat& f : flatTables()) {
        const char *from = iconvName(f.source), *to = iconvName(f.target);
        // This has to come before the assertion below, because iconvName returns null for 0860.
        if (f.source == "0860" || f.target == "0860") continue;
        ASSERT_TRUE(from && to) << f.source << " " << f.target;
        REQUIRE_ICONV(from);
        REQUIRE_ICONV(to);
        SCOPED_TRACE(f.source + " -> " + f.target);
        PageIconv cv(to, from), dec("UTF-32LE", from);
        ASSERT_TRUE(cv.ok() && dec.ok());
        std::set<uint32_t> known = knownDifferences(f.source), knownTarget = knownDifferences(f.target);
        // A difference in either page can change the result, so the exceptions of source and
        // target are merged.
        known.insert(knownTarget.begin(), knownTarget.end());
        f5resolve::Tables s = f5resolve::resolve(f.source, 1);
        const uint8_t sub = substitute(f.target);
        for (int b = 0; b < 256; ++b) {
            Bytes out;
            // If iconv fails or gives something other than one byte, the substitute is expected,
            // as in the flat table.
            const uint8_t theirs = cv.run(Bytes{uint8_t(b)}, out) && out.size() == 1 ? out[0] : sub;
            if (f.table[b] == theirs) continue;
            uint32_t cp = 0;
            auto ours = s.in.find(Bytes{uint8_t(b)});
            // Looks at the character our source page reads and, failing that, at the one iconv
            // reads, since the two may differ for the same byte.
            const bool explained = (ours != s.in.end() && known.count(ours->second)) ||
                                   (decode(dec, Bytes{uint8_t(b)}, cp) && known.count(cp));
            EXPECT_TRUE(explained) << "byte " << b << " ours " << int(f.table[b]) << " iconv " << int(theirs);
        }
        ++compared;
    }
    // Makes sure that the skipped pages have not left the test with few tables to compare.
    EXPECT_GE(compared, 80);
}

}  // namespace
