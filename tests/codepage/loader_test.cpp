// The code-page loader on the built-in data set: variants, failures, and
// every loadable page against the test resolver of the data set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codepage/cp_internal.h"
#include "codepage/cp_thread.h"
#include "codepage/cptest_loader.h"
#include "codepage/f5_lists.h"
#include "codepage/f5_raw.h"
#include "codepage/f5_resolve.h"
#include "codepage/icons.h"
#include "runtime/sanitizers.h"
#include "support/temp_dir.h"

namespace {

using cptest::Bytes;
using cptest::CacheTest;
using cptest::load;
using cptest::newestError;
using cptest::newestId;
using cptest::newestText;
using cptest::Params;
using cptest::rowOf;
using cptest::U16;

class Loader : public CacheTest {
protected:
    void SetUp() override {
        ASSERT_EQ(rscpi_init(-1), 0);
        rscpce_clear_error();
    }
};

TEST(LoaderKinds, KindsMapToVariants) {
    // The second four kinds are the first four plus 16, the output side of the same variants. Both
    // groups run through variants 0 to 3, so i % 4 is the expected result: 9 at index 2 and 25 at
    // index 6 both mean variant 2.
    const int kinds[] = {5, 6, 9, 10, 21, 22, 25, 26};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(duvi_variant_of_kind(kinds[i]), i % 4) << kinds[i];
    for (int k : {0, 4, 15, 31}) EXPECT_EQ(duvi_variant_of_kind(k), -1) << k;
    EXPECT_TRUE(duvi_input_kind(10));
    EXPECT_FALSE(duvi_input_kind(21));
}

// Asking for variant 3 also brings 0 and 2, on which it rests, but not its sibling variant 1,
// whose anchor stays 0.
TEST_F(Loader, Kind10BuildsVariants0Then2Then3) {
    ASSERT_EQ(load("1100", 10), 0);
    const duvi_cp_row* r = rowOf("1100");
    EXPECT_NE(r->in[0].anchor_t1, 0);
    EXPECT_EQ(r->in[1].anchor_t1, 0);
    EXPECT_NE(r->in[2].anchor_t1, 0);
    EXPECT_NE(r->in[3].anchor_t1, 0);
    for (int v : {0, 2, 3}) EXPECT_GE(r->in[v].n_t1, 1) << v;
    EXPECT_GT(r->in[0].n_sequences, 180);
    EXPECT_EQ(r->in[0].longest, 1);
    // Variant 2 adds the icons of the escape rule.
    EXPECT_GE(r->in[2].n_sequences, r->in[0].n_sequences + kDuviIconCount);
    EXPECT_GT(r->in[3].n_sequences, r->in[2].n_sequences);
    EXPECT_EQ(r->space_len, 1);
    EXPECT_EQ(r->space[0], 0x20);
}

TEST_F(Loader, OverflowAfterVariant2LeavesVariant3Unloaded) {
    ASSERT_EQ(load("1100", 9), 0);
    // Setting the flag by hand stands in for a full cache, so the failure comes at a known step
    // without filling the block.
    rscpmpGet()->overflow = 1;
    rscpce_clear_error();
    EXPECT_EQ(load("1100", 10), 32);
    EXPECT_EQ(newestError().location, 53);
    EXPECT_EQ(newestId(), u"F1A");
    EXPECT_EQ(newestText(), u"T1+T3 overlap with T2 after loading code page");
    const duvi_cp_row* r = rowOf("1100");
    EXPECT_NE(r->in[2].anchor_t1, 0);
    EXPECT_EQ(r->in[3].anchor_t1, 0);
    EXPECT_EQ(r->in[3].n_t1, 0);
}

TEST_F(Loader, Kind6WithVariant0LoadedBuildsOnlyVariant1) {
    ASSERT_EQ(load("0120", 5), 0);
    const duvi_cp_row* r = rowOf("0120");
    const uint16_t a0 = r->in[0].anchor_t1;
    const uint16_t t1Before = rscpmpGet()->noof_t1;
    ASSERT_EQ(load("0120", 6), 0);
    EXPECT_EQ(r->in[0].anchor_t1, a0);
    EXPECT_NE(r->in[1].anchor_t1, 0);
    EXPECT_EQ(r->in[2].anchor_t1, 0);
    // The T1 count of the whole block may grow by just what variant 1 owns. A larger growth would
    // mean that another variant had been built as well.
    EXPECT_EQ(rscpmpGet()->noof_t1 - t1Before, r->in[1].n_t1);
    // EBCDIC blank.
    EXPECT_EQ(r->space[0], 0x40);
    EXPECT_EQ(r->space_len, 1);
}

TEST_F(Loader, OutputVariantsCountT3Blocks) {
    ASSERT_EQ(load("1100", 26), 0);
    const duvi_cp_row* r = rowOf("1100");
    for (int v : {0, 2, 3}) EXPECT_NE(r->out[v].t2_offset, 0u) << v;
    EXPECT_EQ(r->out[1].t2_offset, 0u);
    EXPECT_GE(r->out[0].n_t3, 1);
    const CCCC* b = rscpmpGet();
    EXPECT_EQ(cptest::encode(b, static_cast<int32_t>(r->out[0].t2_offset), 0xE9).bytes, Bytes{0xE9});
    EXPECT_TRUE(cptest::encode(b, static_cast<int32_t>(r->out[0].t2_offset), 0x0A).bytes.empty());
    EXPECT_EQ(cptest::encode(b, static_cast<int32_t>(r->out[3].t2_offset), 0x0A).bytes, Bytes{0x0A});
}

// Control segments of 1100T (level 3) go only into the control variants;
// the base map is not entered again when they are built.
TEST_F(Loader, ControlLevelsOnlyInControlVariants) {
    ASSERT_EQ(load("1100", 5), 0);
    // The counter already holds the reads made for variant 0, so this value is taken away at the
    // end to leave those of variant 1 alone.
    const uint64_t sptsAfter0 = rscpmpGet()->table_reads[14];
    ASSERT_EQ(load("1100", 6), 0);
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf("1100");
    using cptest::Decoded;
    EXPECT_EQ(cptest::decode(b, r->in[0].anchor_t1, {0x0A}), (std::vector<Decoded>{{-1, 0, 1}}));
    EXPECT_EQ(cptest::decode(b, r->in[1].anchor_t1, {0x0A}), (std::vector<Decoded>{{1, 0x0A, 1}}));
    // The letter at 0x41 belongs to the base map, so decoding it here shows that variant 1 has the
    // base content although that map is not read again.
    EXPECT_EQ(cptest::decode(b, r->in[1].anchor_t1, {0x41}), (std::vector<Decoded>{{1, 0x41, 1}}));
    // Only the control maps were read for variant 1.
    uint32_t ctrl = 0;
    // The expected number of reads is worked out from the raw segments. A control segment is
    // either a map, counted directly, or a build list, whose entries are followed one level deep.
    for (const char* id : {"CTSC ", "CTSA "}) {
        const F5SegRecord* rec = rscpf5gsr_get_f5_segment_raw(id);
        ASSERT_NE(rec, nullptr) << id;
        if ((rec->kind & 3) == kF5SegMap) {
            uint32_t n[4];
            f5raw::mapCounts(rec->content, n);
            ctrl += n[0] + n[1] + n[2];
        } else {
            for (auto& e : f5raw::buildList(rec->content)) {
                // Segment ids are five characters wide, so a listed id is padded with blanks and
                // cut to five. An entry with no segment, or one that is not a map, adds nothing.
                const F5SegRecord* sub = rscpf5gsr_get_f5_segment_raw((e.id + "     ").substr(0, 5).c_str());
                if (sub && (sub->kind & 3) == kF5SegMap) {
                    uint32_t n[4];
                    f5raw::mapCounts(sub->content, n);
                    ctrl += n[0] + n[1] + n[2];
                }
            }
        }
    }
    EXPECT_EQ(b->table_reads[14] - sptsAfter0, ctrl);
}

TEST_F(Loader, AMissingBuildSegmentIs2048) {
    EXPECT_EQ(load("0101", 5), 2048);
    EXPECT_EQ(newestError().location, 36);
    EXPECT_EQ(newestId(), u"CPD");
    EXPECT_EQ(newestText(), u"in segment \"0101T\"not in F5 memory");
    const duvi_cp_row* r = rowOf("0101");
    EXPECT_EQ(r->in[0].anchor_t1, 0);
    EXPECT_EQ(r->in[0].n_t1, 0);
}

TEST_F(Loader, AnEmptyObsoletePageIsReportedTwice) {
    cptest::CaptureSyslog log;
    EXPECT_EQ(load("0110", 21), 1);
    const duvi_error_info* e = rscple_last_error();
    ASSERT_GE(e->depth, 1);
    EXPECT_EQ(newestText(), u"code page is empty");
    EXPECT_EQ(newestId(), u"CPQ");
    EXPECT_EQ(newestError().location, 27);
    // The ids are compared in the order they were logged: CPF first, then CPQ, which is also the
    // newest error.
    std::vector<U16> ids;
    for (auto& s : cptest::CaptureSyslog::entries()) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<U16>{u"CPF", u"CPQ"}));
    EXPECT_EQ(rowOf("0110")->out[0].t2_offset, 0u);
}

// The row's source: a database source is reported and the data set loads
// the page all the same; a source the loader does not know tries nothing.
TEST_F(Loader, TheRowsSourceDecidesWhatIsTried) {
    // A null text marks the sources that load without a report. Where rc is 0 beside a text, the
    // load succeeds and still leaves an error entry, so an entry alone does not prove a failure.
    const struct {
        char16_t source;
        int rc;
        int location;
        const char16_t* text;
    } cases[] = {
        {u'2', 0, 0, nullptr},
        {u' ', 0, 0, nullptr},
        {u'0', 0, 21, u"cp shall be read from DB, but no DB interface compiled"},
        {u'3', 0, 23, u"cp shall be read from DB, but no DB interface compiled"},
        {u'4', 0, 23, u"cp shall be read from DB, but no DB interface compiled"},
        {u'5', 1, 34, u"cp shall be read, but no source available"},
    };
    // One page for each case, at the same index. A page loaded by an earlier case would already
    // have its anchor, and the check after the load would prove nothing.
    const char* pages[] = {"1100", "1101", "1103", "1106", "1127", "1146"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(static_cast<char>(c.source));
        duvi_cp_row* r = rowOf(pages[i]);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->in[0].anchor_t1, 0);
        r->source = c.source;
        rscpce_clear_error();
        EXPECT_EQ(load(pages[i], 5), c.rc);
        EXPECT_EQ(r->in[0].anchor_t1 != 0, c.rc == 0);
        if (c.text) {
            ASSERT_GE(rscple_last_error()->depth, 1);
            const duvi_error_entry& e = rscple_last_error()->entries[0];
            EXPECT_EQ(e.location, c.location);
            EXPECT_EQ(U16(e.msg_id, 3), u"CPF");
            EXPECT_EQ(U16(e.text, duvi_strflen(e.text, 68)), c.text);
            EXPECT_EQ(U16(e.par1, e.par1_len), U16(pages[i], pages[i] + 4));
        } else {
            EXPECT_EQ(rscple_last_error()->depth, 0);
        }
    }
}

// A failed first load gives its anchor back.
TEST_F(Loader, AFailedFirstLoadTakesNoRoom) {
    const CCCC* b = rscpmpGet();
    // Both bounds are kept because the two loads below are for different sides, kind 5 for input
    // and kind 21 for output, and neither load may move either bound.
    const int32_t end1 = b->end_t1, first2 = b->first_t2;
    EXPECT_EQ(load("0101", 5), 2048);
    EXPECT_EQ(load("0101", 21), 2048);
    EXPECT_EQ(b->end_t1, end1);
    EXPECT_EQ(b->first_t2, first2);
}

TEST_F(Loader, TheCodePageFileIsOnlyOpenedSafely) {
    duvi_cp_row row = *rowOf("1100");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string dir = vuntest::TempPattern("cploader");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Each case gives the profile value, a file to create first and the expected result. The four
    // plus signs stand for the page number, so S++++.CPA means S1100.CPA here. A value without all
    // four returns 1. Files made by one case stay for the later ones.
    struct Case {
        const VUN_UTF16* param;  // null: the default name
        const char* make;        // file to create, "fifo:" prefix for a FIFO
        int rc;
        int location;
    } cases[] = {
        {nullptr, nullptr, 8, 10},       {nullptr, "S1100.CPA", 0, 0},
        {u"X+++.CPA", nullptr, 1, 8},    {u"../S++++.CPA", nullptr, 8, 10},
        {u"/etc/S++++", nullptr, 8, 10}, {u"F++++.CPA", "fifo:F1100.CPA", 8, 10},
    };
    for (const Case& c : cases) {
        if (c.make && strncmp(c.make, "fifo:", 5) == 0)
            ASSERT_EQ(mkfifo(c.make + 5, 0600), 0);
        else if (c.make)
            fclose(fopen(c.make, "w"));
        std::map<U16, U16> p;
        if (c.param) p[u"duvi/file/codepage"] = c.param;
        Params params(p);
        rscpce_clear_error();
        // An empty file is enough for a return of 0. The FIFO has to give 8 at once, since a plain
        // blocking open for reading would wait for a writer and hang the test.
        EXPECT_EQ(rscplucf__load_unicode_cp_file(5, &row, &row, &row, nullptr, nullptr, 5, 0, 0, 9, 0), c.rc)
            << (c.make ? c.make : "-");
        if (c.rc) {
            EXPECT_EQ(newestError().location, c.location);
        }
        if (c.rc == 8) {
            EXPECT_EQ(newestId(), u"CPA");
        }
        if (c.rc == 1) {
            EXPECT_EQ(newestText(), u"profile \"duvi/file/codepage\" miss \"++++\"");
        }
    }
    // These names are relative, so the files must go before the directory is left, and rmdir needs
    // the directory empty.
    unlink("S1100.CPA");
    unlink("F1100.CPA");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.c_str());
}

// ---- every loadable page, every variant, against the resolver

bool hasRanges(const std::string& page) { return page == "8401" || page == "8402"; }
// Icons come from rules the resolver does not expand; the icon tests check them.
bool isIcon(uint32_t cp) { return cp >= hIconBaseI && cp < hIconBaseI + 0x1000; }

// Compares one variant in both directions: what the loader built must be in the resolver's tables,
// and what the resolver expects must be found in the loader's. Input comes first, then output, so
// both sides must be loaded before the call.
void checkVariant(const std::string& page, int v) {
    const CCCC* b = rscpmpGet();
    const duvi_cp_row* r = rowOf(page);
    f5resolve::Tables want = f5resolve::resolve(page, v);
    const uint16_t anchor = r->in[v].anchor_t1;
    ASSERT_NE(anchor, 0) << page << " v" << v;
    std::map<Bytes, uint32_t> got;
    Bytes prefix;
    cptest::sequences(b, anchor, prefix, got);
    int rules = 0;
    for (auto& [seq, e] : got) {
        // A rule entry holds no code point to compare. Its low 13 bits are the rule number, and 68
        // is the one accepted on the input side; the sequences it covers are checked in the next
        // loop.
        if ((e & kT1KindMask) == kT1Rule) {
            ++rules;
            ASSERT_EQ(e & 0x1FFF, 68u) << page << " " << cptest::hex(seq);
            continue;
        }
        auto it = want.in.find(seq);
        // An icon unknown to the resolver is passed over only in variants 2 and 3. In 0 and 1 it
        // counts as a failure, and an icon the resolver does know is compared like the rest.
        if (it == want.in.end() && isIcon(e & kT1ValueMask) && v >= 2) continue;
        if (it == want.in.end())
            ADD_FAILURE() << page << " v" << v << " only ours decode " << cptest::hex(seq);
        else
            EXPECT_EQ(e & kT1ValueMask, it->second) << page << " v" << v << " " << cptest::hex(seq);
    }
    // The other direction. Sequences already in got were compared above, so only those that a
    // range rule may cover are decoded here.
    for (auto& [seq, cp] : want.in) {
        auto it = got.find(seq);
        if (it != got.end()) continue;
        // A range rule on the first empty entry of the path decodes it.
        std::vector<cptest::Decoded> d = cptest::decode(b, anchor, seq);
        ASSERT_EQ(d.size(), 1u) << page << " v" << v << " " << cptest::hex(seq);
        ASSERT_EQ(d[0].kind, 3) << page << " v" << v << " missing " << cptest::hex(seq);
        // The index of the range sits above the 13 bits of the rule number: 68 + (5 << 13) = 41028
        // gives index 5.
        const int index = static_cast<int>((d[0].value >> 13) & 63);
        const duvi_rule_info& ri = b->ruleInfo[index];
        ASSERT_TRUE(cp >= static_cast<uint32_t>(ri.first) && cp <= static_cast<uint32_t>(ri.last));
        EXPECT_EQ(cptest::hex(cptest::rangeCode(b, index, cp)), cptest::hex(seq));
    }
    if (!hasRanges(page)) {
        EXPECT_EQ(rules, 0) << page;
    }

    const int32_t t2 = static_cast<int32_t>(r->out[v].t2_offset);
    ASSERT_NE(t2, 0) << page << " v" << v;
    std::map<uint32_t, cptest::Encoded> out = cptest::outputs(b, t2);
    for (auto& [cp, e] : out) {
        if (e.rule) {
            // The rule number is the low seven bits. The index above it begins at bit 7 in a T2
            // entry and at bit 8 in a T3 slot, so the T2 entry 68 + (2 << 7) = 324 gives index 2.
            const uint32_t rule = e.ruleEntry & 0x7F;
            // Rule 72 is accepted only for characters the resolver lists as dropped, and it has no
            // bytes to compare.
            if (rule == 72) {
                EXPECT_TRUE(want.dropped.count(cp)) << page << " U+" << std::hex << cp;
                continue;
            }
            ASSERT_EQ(rule, 68u) << page << " U+" << std::hex << cp;
            auto it = want.out.find(cp);
            ASSERT_NE(it, want.out.end()) << page << " U+" << std::hex << cp;
            // A T3 slot's attribute has 16 bits, a T2 rule's 6.
            const int index = static_cast<int>(e.ruleEntry & kT3Rule ? (e.ruleEntry >> 8) & 0xFFFF
                                                                     : (e.ruleEntry >> 7) & 63);
            EXPECT_EQ(cptest::hex(cptest::rangeCode(b, index, cp)), cptest::hex(it->second));
            continue;
        }
        auto it = want.out.find(cp);
        if (it == want.out.end() && isIcon(cp) && v >= 2) continue;
        if (it == want.out.end())
            ADD_FAILURE() << page << " v" << v << " only ours encode U+" << std::hex << cp;
        else
            EXPECT_EQ(cptest::hex(e.bytes), cptest::hex(it->second))
                << page << " v" << v << " U+" << std::hex << cp;
    }
    for (auto& [cp, code] : want.out)
        EXPECT_TRUE(out.count(cp)) << page << " v" << v << " cannot encode U+" << std::hex << cp;
}

// Pages by rule (Unicode forms, ISO-2022) are checked on their own.
bool byRule(const std::string& page) { return page.rfind("41", 0) == 0 || page == "8200"; }

// Not derived from Loader, whose SetUp starts the cache at once; here the cache size has to be set
// before rscpi_init.
class AllPages : public CacheTest {};

TEST_F(AllPages, EveryMapPageEqualsTheResolverInAllVariants) {
    // Set before the first rscpi_init and kept in scope to the end, because the cache is started
    // again after each page.
    Params p(std::map<U16, U16>{{u"rsts/ccc/cachesize", u"16776192"}});
    ASSERT_EQ(rscpi_init(-1), 0);
#if defined(VUN_ADDRESS_SANITIZER)
    // The address sanitizer makes the comparison of every page take minutes;
    // there every page still loads, and one in five is compared.
    constexpr int kCompareEvery = 5;
#else
    constexpr int kCompareEvery = 1;
#endif
    int n = 0;
    for (const std::string& page : f5raw::words(f5lists::kLoadablePages)) {
        if (byRule(page)) continue;
        // Kind 10 brings variants 0, 2 and 3 and kind 6 adds variant 1; 22 and 26 do the same for
        // output. Pages that are not compared go through this too.
        for (int kind : {6, 10, 22, 26}) ASSERT_EQ(load(page, kind), 0) << page << " kind " << kind;
        // n counts only pages that were loaded, so with a step of 5 the 1st, 6th and 11th of them
        // are compared.
        if (n++ % kCompareEvery == 0)
            for (int v = 0; v < 4; ++v) checkVariant(page, v);
        // A fresh block per page keeps each in room.
        ASSERT_EQ(rscpf_finish(-1), 0);
        ASSERT_EQ(rscpi_init(-1), 0);
    }
}

}  // namespace
