// The built-in pages that equal a published standard, resolved through the
// build lists, against glibc's iconv: every byte decoded, every character
// encoded, in both directions and complete.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "codepage/f5_resolve.h"

namespace {

using f5resolve::Bytes;

struct Iconv {
    iconv_t cd;
    Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
    bool ok() const { return cd != iconv_t(-1); }
    // Converts one whole sequence, then flushes (a page may hold a character
    // back until it knows what follows).
    bool run(const Bytes& in, Bytes& out) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buf[64];
        char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
        size_t srcLeft = in.size(), dstLeft = sizeof buf;
        char* dst = buf;
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == size_t(-1) || srcLeft != 0) return false;
        if (iconv(cd, nullptr, nullptr, &dst, &dstLeft) == size_t(-1)) return false;
        out.assign(buf, dst);
        return true;
    }
};

bool haveIconv(const char* name) { return Iconv("UTF-32LE", name).ok() && Iconv(name, "UTF-32LE").ok(); }

// A missing reference is a loud skip locally and a failure in CI.
#define REQUIRE_ICONV(name)                                                             \
    if (!haveIconv(name)) {                                                             \
        if (std::getenv("VUN_CI") != nullptr) GTEST_FAIL() << "iconv lacks " << (name); \
        GTEST_SKIP() << "iconv lacks " << (name);                                       \
    }

Bytes utf32(uint32_t cp) { return {uint8_t(cp), uint8_t(cp >> 8), uint8_t(cp >> 16), uint8_t(cp >> 24)}; }

bool decode(Iconv& cv, const Bytes& seq, uint32_t& cp) {
    Bytes out;
    if (!cv.run(seq, out) || out.size() != 4) return false;
    cp = out[0] | (out[1] << 8) | (out[2] << 16) | (uint32_t(out[3]) << 24);
    return true;
}

std::string hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) std::snprintf(t, sizeof t, "%02X", c), s += t;
    return s;
}

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

struct Case {
    const char* page;
    const char* iconvName;
};

// Variant 0 holds the graphics, variant 1 adds the controls; both must equal
// iconv exactly: the graphics rule drops only the C1 positions ICU adds to
// Windows pages (and 1253's AA), which iconv does not decode either.
void checkSingleByte(const Case& c, int variant) {
    SCOPED_TRACE(std::string(c.page) + " " + c.iconvName + " variant " + std::to_string(variant));
    Iconv dec("UTF-32LE", c.iconvName), enc(c.iconvName, "UTF-32LE");
    ASSERT_TRUE(dec.ok() && enc.ok());
    f5resolve::Tables t = f5resolve::resolve(c.page, variant);
    ASSERT_FALSE(t.in.empty());
    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        Bytes seq{uint8_t(b)};
        uint32_t cp = 0;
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
    EXPECT_GE(compared, variant == 1 ? 128 : 95);
    for (auto& [cp, code] : t.out) {
        Bytes out;
        ASSERT_TRUE(enc.run(utf32(cp), out)) << "iconv cannot encode U+" << std::hex << cp;
        EXPECT_EQ(out, code) << "U+" << std::hex << cp;
    }
}

class StandardSingleByte : public ::testing::TestWithParam<Case> {};

TEST_P(StandardSingleByte, EqualsIconvBothWays) {
    REQUIRE_ICONV(GetParam().iconvName);
    checkSingleByte(GetParam(), 0);
    checkSingleByte(GetParam(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, StandardSingleByte,
    ::testing::Values(Case{"1100", "ISO-8859-1"}, Case{"1180", "ISO-8859-1"}, Case{"1401", "ISO-8859-2"},
                      Case{"1900", "ISO-8859-4"}, Case{"1500", "ISO-8859-5"}, Case{"1610", "ISO-8859-9"},
                      Case{"0120", "IBM500"}, Case{"1407", "MAC-CENTRALEUROPE"},
                      Case{"1408", "MAC-CENTRALEUROPE"}, Case{"1404", "CP1250"}, Case{"1504", "CP1251"},
                      Case{"1160", "CP1252"}, Case{"1704", "CP1253"}, Case{"1614", "CP1254"},
                      Case{"1904", "CP1257"}, Case{"8704", "CP1256"}, Case{"1101", "ASCII"}),
    [](const auto& info) { return std::string("p") + info.param.page; });

// 8008 is CP932: every sequence of one and two bytes, controls and
// user-defined blocks included (variant 1), against iconv's CP932.
TEST(StandardMultiByte, Cp932Equals8008BothWays) {
    REQUIRE_ICONV("CP932");
    Iconv dec("UTF-32LE", "CP932"), enc("CP932", "UTF-32LE");
    ASSERT_TRUE(dec.ok() && enc.ok());
    f5resolve::Tables t = f5resolve::resolve("8008", 1);
    ASSERT_FALSE(t.in.empty());
    int agree = 0;
    std::vector<Bytes> seqs;
    for (int b = 0; b < 256; ++b) seqs.push_back({uint8_t(b)});
    for (int b1 = 0x81; b1 <= 0xFC; ++b1)
        for (int b2 = 0x40; b2 <= 0xFC; ++b2) seqs.push_back({uint8_t(b1), uint8_t(b2)});
    for (const Bytes& seq : seqs) {
        uint32_t cp = 0;
        bool theirs = decode(dec, seq, cp);
        auto ours = t.in.find(seq);
        if (!theirs && ours == t.in.end()) continue;
        if (theirs && ours != t.in.end() && ours->second == cp) {
            ++agree;
            continue;
        }
        ADD_FAILURE() << hex(seq) << " ours " << (ours == t.in.end() ? 0u : ours->second) << " iconv "
                      << (theirs ? cp : 0u);
    }
    EXPECT_GT(agree, 9700);
    for (auto& [cp, code] : t.out) {
        Bytes out;
        ASSERT_TRUE(enc.run(utf32(cp), out)) << "U+" << std::hex << cp;
        EXPECT_EQ(out, code) << "U+" << std::hex << cp;
    }
}

}  // namespace

// Pages that follow a published page: base content (variant 0) against
// iconv, every difference listed in near_standard_exceptions.txt (page,
// bytes, ours, theirs, reason). Multi-byte pages are compared on iconv's
// repertoire; private use is left to the user-defined maps.
struct Near {
    const char* page;
    const char* iconvName;
    bool multiByte;
};

struct Difference {
    std::string page, bytes, ours, theirs;
    bool operator<(const Difference& o) const {
        return std::tie(page, bytes, ours, theirs) < std::tie(o.page, o.bytes, o.ours, o.theirs);
    }
};

std::string cpText(bool have, uint32_t cp) {
    if (!have) return "-";
    char t[16];
    std::snprintf(t, sizeof t, "U+%04X", cp);
    return t;
}

bool isPua(uint32_t cp) { return (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000; }

std::set<Difference> measure(const Near& n) {
    std::set<Difference> out;
    Iconv dec("UTF-32LE", n.iconvName);
    if (!dec.ok()) {
        ADD_FAILURE() << "iconv lacks " << n.iconvName;
        return out;
    }
    f5resolve::Tables t = f5resolve::resolve(n.page, 0);
    std::vector<Bytes> seqs;
    for (int b = 0; b < 256; ++b) seqs.push_back({uint8_t(b)});
    if (n.multiByte)
        for (int b1 = 0x81; b1 <= 0xFE; ++b1)
            for (int b2 = 0x40; b2 <= 0xFE; ++b2) seqs.push_back({uint8_t(b1), uint8_t(b2)});
    for (const Bytes& seq : seqs) {
        uint32_t cp = 0;
        bool theirs = decode(dec, seq, cp) && !isControl(cp) && !isPua(cp);
        auto it = t.in.find(seq);
        bool ours = it != t.in.end() && !isPua(it->second);
        if (!theirs && (!ours || n.multiByte)) continue;
        if (theirs && ours && it->second == cp) continue;
        out.insert({n.page, hex(seq), cpText(ours, ours ? it->second : 0), cpText(theirs, cp)});
    }
    return out;
}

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

TEST_P(NearStandard, DiffersFromIconvOnlyWhereListed) {
    const Near& n = GetParam();
    REQUIRE_ICONV(n.iconvName);
    auto got = measure(n), want = listed(n.page);
    for (auto& d : got)
        if (!want.count(d))
            ADD_FAILURE() << "unlisted: " << d.page << " " << d.bytes << " " << d.ours << " " << d.theirs;
    for (auto& d : want)
        if (!got.count(d)) ADD_FAILURE() << "listed but equal now: " << d.page << " " << d.bytes;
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
    const char* source;
    const char* target;
    const unsigned char* table;
    const char* fromIconv;
    const char* toIconv;
    std::vector<int> differ;  // source bytes where iconv gives another byte
};

std::vector<Flat> flatTables() {
    return {{"1100", "0100", t_1100_to_0100, "ISO-8859-1", "IBM273", {}},
            {"1100", "0120", t_1100_to_0120, "ISO-8859-1", "IBM500", {}},
            {"1100", "1127", t_1100_to_1127, "ISO-8859-1", "MACINTOSH", {}},
            {"1100", "1103", t_1100_to_1103, "ISO-8859-1", "IBM850", {}},
            {"0100", "1100", t_0100_to_1100, "IBM273", "ISO-8859-1", {}},
            {"1401", "1404", t_1401_to_1404, "ISO-8859-2", "CP1250", {}},
            {"1810", "1824", t_1810_to_1824, "ISO-8859-8", "CP1255", {}},
            {"0410", "1180", t_0410_to_1180, "IBM870", "ISO-8859-1", {0xB0}},  // ours U+02D9, iconv U+00B7
            {"1401", "1180", t_1401_to_1180, "ISO-8859-2", "ISO-8859-1", {}},
            {"1404", "1180", t_1404_to_1180, "CP1250", "ISO-8859-1", {}}};
}

uint8_t substitute(const char* page) {
    std::u16string p(page, page + 4);
    const unsigned char* row = rscpf5gir_get_f5_codepage_raw(p.c_str());
    return row != nullptr && row[7] == '0' && row[8] == '1' ? 0x3F : 0x1A;
}

TEST(FlatTables, IndexNamesEveryTableOnce) {
    auto want = flatTables();
    size_t n = 0;
    for (const F5FlatTable* t = F5_F1TABLES; t->table != nullptr; ++t, ++n) {
        ASSERT_LT(n, want.size());
        std::string src(t->source, 4), dst(t->target, 4);
        EXPECT_EQ(src, want[n].source);
        EXPECT_EQ(dst, want[n].target);
        EXPECT_EQ(t->table, want[n].table);
        std::u16string name(t->name);
        EXPECT_EQ(name, u"t_" + std::u16string(src.begin(), src.end()) + u"_to_" +
                            std::u16string(dst.begin(), dst.end()) + u" B20 20140930 000000");
    }
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(F5_F1TABLES[n].source[0], ' ');
}

TEST(FlatTables, ComposeTheResolvedPages) {
    for (const Flat& f : flatTables()) {
        SCOPED_TRACE(std::string(f.source) + " -> " + f.target);
        f5resolve::Tables s = f5resolve::resolve(f.source, 1), d = f5resolve::resolve(f.target, 1);
        uint8_t sub = substitute(f.target);
        ASSERT_EQ(d.out.at(0x1A), Bytes{sub});
        for (int b = 0; b < 256; ++b) {
            uint8_t want = sub;
            auto in = s.in.find(Bytes{uint8_t(b)});
            if (in != s.in.end()) {
                for (auto* side : {&d.out, &d.dropped}) {
                    auto out = side->find(in->second);
                    if (out != side->end() && out->second.size() == 1) want = out->second[0];
                }
            }
            EXPECT_EQ(f.table[b], want) << "byte " << b;
        }
    }
}

TEST(FlatTables, EqualIconvBetweenThePages) {
    for (const Flat& f : flatTables()) {
        REQUIRE_ICONV(f.fromIconv);
        REQUIRE_ICONV(f.toIconv);
    }
    for (const Flat& f : flatTables()) {
        SCOPED_TRACE(std::string(f.source) + " -> " + f.target);
        Iconv cv(f.toIconv, f.fromIconv);
        ASSERT_TRUE(cv.ok());
        uint8_t sub = substitute(f.target);
        for (int b = 0; b < 256; ++b) {
            Bytes out;
            uint8_t theirs = cv.run(Bytes{uint8_t(b)}, out) && out.size() == 1 ? out[0] : sub;
            bool listed = std::count(f.differ.begin(), f.differ.end(), b) != 0;
            EXPECT_EQ(f.table[b] != theirs, listed)
                << "byte " << b << " ours " << int(f.table[b]) << " iconv " << int(theirs);
        }
    }
}

}  // namespace
