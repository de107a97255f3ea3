// Built-in pages against the ICU converters their recipes name: a check of
// our own plumbing (filters, levels, build lists), not of the mapping. For the
// HKSCS pages in their private-use forms (8340/8344) it is the only check:
// no outside reference agrees (1,694 sequences differ from glibc and 2,495
// from the JDK's x-MS950-HKSCS). The GB 18030 range arithmetic is checked on
// the stored rule.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codepage/cptest_icu.h"
#include "codepage/f5_resolve.h"

namespace {

using cptest::Icu;
using f5resolve::Bytes;

bool icuControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool isPua(uint32_t cp) { return (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000; }

std::string hexBytes(const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t c : b) std::snprintf(t, sizeof t, "%02X", c), s += t;
    return s;
}

struct IcuCase {
    const char* page;
    const char* converter;
    // Sequences ICU decodes that the page lacks: 8600's A0 (TIS-620 has none),
    // and decode-only ones of 0860 and 8341/8345, for which the directory
    // has no map id left.
    std::vector<std::string> icuOnly;
};

const std::vector<std::string> kHk2DecodeOnly = {"A2A4", "A2A5", "A2A6", "A2A7", "A2CC",
                                                 "A2CE", "F9FA", "F9FB", "F9FC", "F9FD"};

class IcuOnly : public ::testing::TestWithParam<IcuCase> {};

// Base content (variant 0): every sequence of one and two bytes ICU decodes
// to a graphic outside private use is ours and the same (its decode-only
// sequences included), and every character we write is ICU's round trip.
// Private use is the user-defined maps' business (level 4).
TEST_P(IcuOnly, BaseContentEqualsTheNamedConverter) {
    const IcuCase& c = GetParam();
    Icu icu(c.converter);
    ASSERT_NE(icu.cnv, nullptr) << c.converter;
    f5resolve::Tables t = f5resolve::resolve(c.page, 0);
    ASSERT_FALSE(t.in.empty());
    int agree = 0;
    bool multiByte = ucnv_getMaxCharSize(icu.cnv) > 1;
    for (int b1 = 0; b1 < 256; ++b1) {
        for (int b2 = -1; b2 < 256; ++b2) {
            if (b2 >= 0 && (b1 < 0x81 || !multiByte)) break;
            Bytes seq{uint8_t(b1)};
            if (b2 >= 0) seq.push_back(uint8_t(b2));
            uint32_t cp = 0;
            bool theirs = icu.decode(seq, cp) && !icuControl(cp) && !isPua(cp);
            auto ours = t.in.find(seq);
            if (!theirs) {
                if (ours != t.in.end())
                    ADD_FAILURE() << "only ours decode " << hexBytes(seq) << " U+" << std::hex
                                  << ours->second;
                continue;
            }
            if (std::count(c.icuOnly.begin(), c.icuOnly.end(), hexBytes(seq)) != 0) {
                EXPECT_EQ(ours, t.in.end()) << "listed, but ours decode " << hexBytes(seq);
                continue;
            }
            if (ours == t.in.end() || ours->second != cp) {
                ADD_FAILURE() << hexBytes(seq) << " ICU U+" << std::hex << cp;
                continue;
            }
            ++agree;
        }
    }
    EXPECT_GE(agree, multiByte ? 4000 : 90);
    for (auto& [cp, code] : t.out) {
        Bytes theirs;
        ASSERT_TRUE(icu.encode(cp, theirs)) << "U+" << std::hex << cp;
        EXPECT_EQ(hexBytes(theirs), hexBytes(code)) << "U+" << std::hex << cp;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, IcuOnly,
    ::testing::Values(IcuCase{"8340", "ibm-5471_P100-2006", {}}, IcuCase{"8344", "ibm-5471_P100-2006", {}},
                      IcuCase{"0100", "ibm-273_P100-1995", {}}, IcuCase{"0410", "ibm-870_P100-1995", {}},
                      IcuCase{"0500", "ibm-1025_P100-1995", {}}, IcuCase{"0610", "ibm-1026_P100-1995", {}},
                      IcuCase{"0700", "ibm-875_P100-1995", {}}, IcuCase{"0800", "ibm-424_P100-1995", {}},
                      IcuCase{"0860", "ibm-838_P100-1995", {"51", "CA", "E1", "FD", "FE"}},
                      IcuCase{"1103", "ibm-850_P100-1995", {}}, IcuCase{"1127", "macos-0_2-10.2", {}},
                      IcuCase{"1403", "ibm-852_P100-1995", {}}, IcuCase{"1503", "ibm-866_P100-1995", {}},
                      IcuCase{"1507", "macos-7_3-10.2", {}}, IcuCase{"1508", "macos-7_3-10.2", {}},
                      IcuCase{"1600", "ibm-913_P100-2000", {}}, IcuCase{"1603", "ibm-857_P100-1995", {}},
                      IcuCase{"1607", "macos-35-10.2", {}}, IcuCase{"1700", "ibm-9005_X110-2007", {}},
                      IcuCase{"1703", "ibm-869_P100-1995", {}}, IcuCase{"1707", "macos-6_2-10.4", {}},
                      IcuCase{"1800", "ibm-5012_P100-1999", {}}, IcuCase{"1810", "ibm-5012_P100-1999", {}},
                      IcuCase{"1804", "ibm-9447_P100-2002", {}}, IcuCase{"1824", "ibm-9447_P100-2002", {}},
                      IcuCase{"8000", "ibm-943_P15A-2003", {}}, IcuCase{"8300", "windows-950-2000", {}},
                      IcuCase{"8308", "windows-950-2000", {}},
                      IcuCase{"8341", "ibm-1375_P100-2008", kHk2DecodeOnly},
                      IcuCase{"8345", "ibm-1375_P100-2008", kHk2DecodeOnly},
                      IcuCase{"8400", "windows-936-2000", {}}, IcuCase{"8408", "windows-936-2000", {}},
                      IcuCase{"8450", "ibm-1383_P110-1999", {}}, IcuCase{"8500", "windows-949-2000", {}},
                      IcuCase{"8508", "windows-949-2000", {}}, IcuCase{"8600", "iso-8859_11-2001", {"A0"}},
                      IcuCase{"8604", "windows-874-2000", {}}, IcuCase{"8607", "windows-874-2000", {}},
                      IcuCase{"8700", "ibm-1089_P100-1995", {}}),
    [](const auto& info) { return std::string("p") + info.param.page; });

// GB181 as stored: U+0452..U+200F from 8130D330 within 81308130..FE39FE39.
TEST(GbRanges, Gb181RadixesWeightsAndBase) {
    const F5SegRecord* rec = rscpf5gsr_get_f5_segment_raw("GB181");
    ASSERT_NE(rec, nullptr);
    f5raw::Rule r = f5raw::rule(rec->content);
    ASSERT_EQ(r.number, 68);
    f5resolve::GbRange g = f5resolve::gbRange(r.a1, r.a2);
    EXPECT_EQ(g.first, 0x452u);
    EXPECT_EQ(g.last, 0x200Fu);
    ASSERT_EQ(g.n, 4);
    EXPECT_EQ(std::vector<int>(g.radix, g.radix + 4), (std::vector<int>{126, 10, 126, 10}));
    EXPECT_EQ(std::vector<int>(g.weight, g.weight + 4), (std::vector<int>{12600, 1260, 10, 1}));
    EXPECT_EQ(g.base, 286);
    EXPECT_EQ(hexBytes(f5resolve::gbCode(g, 0x452)), "8130D330");
    EXPECT_EQ(hexBytes(f5resolve::gbCode(g, 0x200F)), "8136A531");
}

}  // namespace
