// The loader on a hostile data set, given through the test-only directory
// hook: every bad segment ends in its code with the tables popped back.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "codepage/cptest_loader.h"

namespace {

using cptest::CacheTest;
using cptest::newestError;
using cptest::newestId;
using cptest::newestText;
using cptest::U16;

// A data set of the test's own, in the built-in formats; ids it lacks are
// looked up in the built-in directory.
struct TestSet {
    std::deque<std::vector<unsigned char>> contents;
    std::deque<F5MapHeader> maps;
    std::vector<F5SegRecord> dir;

    void add(const std::string& id, unsigned char kind, const void* content) {
        F5SegRecord r{};
        memcpy(r.id, (id + "     ").data(), 5);
        r.kind = kind;
        r.content = content;
        dir.push_back(r);
    }
    void build(const std::string& id, const std::vector<std::pair<std::string, int>>& entries) {
        std::vector<unsigned char> c;
        for (auto& [sub, level] : entries) {
            std::string s = (sub + "     ").substr(0, 5);
            c.insert(c.end(), s.begin(), s.end());
            const uint16_t word = static_cast<uint16_t>(1 | level << 7);
            c.push_back(static_cast<unsigned char>(word));
            c.push_back(static_cast<unsigned char>(word >> 8));
            c.push_back(0);
        }
        c.insert(c.end(), 8, ' ');
        contents.push_back(c);
        add(id, kF5SegBuild, contents.back().data());
    }
    void rule(const std::string& id, int number, const std::string& a1, const std::string& a2) {
        std::vector<unsigned char> c(43, ' ');
        const uint32_t h = static_cast<uint32_t>(number) |
                           static_cast<uint32_t>(std::min<size_t>(a1.size(), 31)) << 7 |
                           static_cast<uint32_t>(std::min<size_t>(a2.size(), 31)) << 12;
        c[0] = static_cast<unsigned char>(h), c[1] = static_cast<unsigned char>(h >> 8),
        c[2] = static_cast<unsigned char>(h >> 16);
        memcpy(c.data() + 3, a1.data(), std::min<size_t>(a1.size(), 20));
        memcpy(c.data() + 23, a2.data(), std::min<size_t>(a2.size(), 20));
        contents.push_back(c);
        add(id, kF5SegRule, contents.back().data());
    }
};

TestSet* g_set = nullptr;

const F5SegRecord* lookup(const char* id5) {
    for (const F5SegRecord& r : g_set->dir)
        if (memcmp(r.id, id5, 5) == 0) return &r;
    return rscpf5gsr_get_f5_segment_raw(id5);
}

class BadDataSet : public CacheTest {
protected:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        g_set = &set;
        duvi_set_segment_lookup(&lookup);
    }
    void TearDown() override {
        duvi_set_segment_lookup(nullptr);
        g_set = nullptr;
        CacheTest::TearDown();
    }
    // Loads the test row built from segment id as kind; the tables must be
    // where they were before.
    int loadTestRow(const std::string& id, int kind) {
        row = *cptest::rowOf("1100");
        for (int i = 0; i < 4; ++i) row.in[i] = {}, row.out[i] = {};
        for (int i = 0; i < 5; ++i) row.segid[i] = static_cast<unsigned char>((id + "     ")[size_t(i)]);
        CCCC* b = rscpmpGet();
        const int32_t end1 = b->end_t1, first2 = b->first_t2, first7 = b->first_t7;
        rscpce_clear_error();
        EXPECT_EQ(duviRequestSemaAndWritePermission(1), 0);
        const int rc = rscplc__load_codepage(kind, &row);
        duviReleaseWritePermissionAndSema(2);
        if (rc) {
            EXPECT_EQ(b->end_t1, end1) << id;
            EXPECT_EQ(b->first_t2, first2) << id;
            EXPECT_EQ(row.in[0].anchor_t1, 0) << id;
            EXPECT_EQ(row.out[0].t2_offset, 0u) << id;
        }
        (void)first7;
        return rc;
    }
    TestSet set;
    duvi_cp_row row{};
};

TEST_F(BadDataSet, BuildListsAtAndPastTheirLimits) {
    std::vector<std::pair<std::string, int>> hundred(100, {"ASCII", 0}), more(101, {"ASCII", 0});
    set.build("L100", hundred);
    set.build("L101", more);
    EXPECT_EQ(loadTestRow("L100", 5), 0);
    EXPECT_EQ(loadTestRow("L101", 5), 1);
    EXPECT_EQ(newestId(), u"CPN");
    EXPECT_EQ(newestError().location, 26);
    EXPECT_EQ(newestText(), u"Too many rows in TCPSBUILD");
}

TEST_F(BadDataSet, NestingDepthAndCycles) {
    // N0 -> N1 -> ... -> Nk -> ASCII: the row's load starts at depth 10.
    for (int k : {7, 8}) {
        for (int i = 0; i < k; ++i)
            set.build("N" + std::to_string(k) + std::to_string(i),
                      {{"N" + std::to_string(k) + std::to_string(i + 1), 0}});
        set.build("N" + std::to_string(k) + std::to_string(k), {{"ASCII", 0}});
    }
    EXPECT_EQ(loadTestRow("N70", 5), 0);
    EXPECT_EQ(loadTestRow("N80", 21), 1);
    EXPECT_EQ(newestId(), u"CPE");
    EXPECT_EQ(newestError().location, 15);
    set.build("CYC", {{"ASCII", 0}, {"CYC", 0}});
    EXPECT_EQ(loadTestRow("CYC", 5), 1);
    EXPECT_EQ(newestId(), u"CPE");
}

TEST_F(BadDataSet, SegmentsThatCannotBeApplied) {
    set.add("KIND0", 0, nullptr);
    set.build("BK0", {{"ASCII", 0}, {"KIND0", 0}});
    EXPECT_EQ(loadTestRow("BK0", 5), 1);
    EXPECT_EQ(newestText(), u"Illegal TCPSEG-KIND in F5");
    EXPECT_EQ(newestError().location, 25);

    set.build("BMISS", {{"ASCII", 0}, {"NOSEG", 0}});
    EXPECT_EQ(loadTestRow("BMISS", 21), 2048);
    EXPECT_EQ(newestText(), u"in segment \"NOSEG\"not in F5 memory");

    // An ISO-2022 state naming a map that is not there.
    set.rule("ISOMS", 2, "NOMAP,unsj,", "1B2442,1B284A");
    set.build("BISOM", {{"ASCII", 0}, {"ISOMS", 0}});
    EXPECT_EQ(loadTestRow("BISOM", 5), 2048);
    EXPECT_EQ(newestId(), u"CPD");

    // An escape of 11 bytes.
    set.rule("ISO11", 2, "SJ1,1B24421B24421B2442", "1B24421B2442,1B284A");
    set.build("BISO1", {{"ASCII", 0}, {"ISO11", 0}});
    EXPECT_EQ(loadTestRow("BISO1", 5), 2048);
    EXPECT_EQ(newestId(), u"F5L");

    // A range past U+10FFFF, and one with odd digits.
    set.rule("GBBIG", 68, "10000,110000,9030813", "90308130,E339FE39");
    set.build("BGBB", {{"ASCII", 0}, {"GBBIG", 0}});
    EXPECT_EQ(loadTestRow("BGBB", 5), 2048);
    EXPECT_EQ(newestId(), u"CPU");
    set.rule("GBODD", 68, "0452,200F,8130D33", "81308130,FE39FE39");
    set.build("BGBO", {{"ASCII", 0}, {"GBODD", 0}});
    EXPECT_EQ(loadTestRow("BGBO", 21), 2048);
    EXPECT_EQ(newestId(), u"CPU");

    // Attribute lengths above 20 in the header are read as 20.
    set.rule("LONG", 72, "00200E000000000000000000", "00200F");
    set.build("BLONG", {{"ASCII", 0}, {"LONG", 0}});
    EXPECT_EQ(loadTestRow("BLONG", 21), 2048);
}

// A rule the output side cannot enter (characters a wide range already gave
// a rule of its own): the load ends in the builder's code, and two lines name
// the rule with its attributes and the code ignored.
TEST_F(BadDataSet, TheOutputSideNamesARuleItCouldNotEnter) {
    set.rule("WIDE", 68, "0100,01FF,8130", "8130,FE39");
    set.rule("DROP", 72, "000100", "0101");
    set.build("BDROP", {{"ASCII", 0}, {"WIDE", 0}, {"DROP", 0}});
    cptest::CaptureWriters capture;
    EXPECT_EQ(loadTestRow("BDROP", 5), 0) << "the input side has no such rule";
    EXPECT_TRUE(capture.lines(1).empty());
    EXPECT_EQ(loadTestRow("BDROP", 21), 512);
    const std::vector<U16> lines = capture.lines(1);
    ASSERT_EQ(lines.size(), 2u);
    const std::string rule(lines[0].begin(), lines[0].end()), ignored(lines[1].begin(), lines[1].end());
    EXPECT_TRUE(std::regex_match(rule, std::regex(R"(rscpdl\(\d+\): rule 72\(000100,0101\))"))) << rule;
    EXPECT_TRUE(std::regex_match(ignored, std::regex(R"(rscpdl\(\d+\): l_rc == 512 but ignored\.)")))
        << ignored;
}

// More than 29 distinct ranges: the 30th is refused, record 29 never reused.
TEST_F(BadDataSet, TheThirtiethRangeIsRefused) {
    std::vector<std::pair<std::string, int>> list{{"ASCII", 0}};
    for (int i = 0; i < 30; ++i) {
        char a1[32];
        snprintf(a1, sizeof a1, "%04X,%04X,8130%02X30", 0x1000 + 2 * i, 0x1000 + 2 * i + 1, 0x81 + i);
        set.rule("R" + std::to_string(i), 68, a1, "81308130,FE39FE39");
        list.push_back({"R" + std::to_string(i), 0});
    }
    set.build("B30", list);
    EXPECT_EQ(loadTestRow("B30", 5), 32);
    EXPECT_EQ(rscpmpGet()->ruleInfo_count, 29);
    EXPECT_EQ(newestError().location, 61);
}

}  // namespace
