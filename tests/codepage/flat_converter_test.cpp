// The flat single-byte converter: its decisions, texts and enumeration, the
// environment switches (each in a fresh process: they are read once), and the
// derived matrices against the pages themselves.
#include "codepage/flat_converter.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "codepage/f5_resolve.h"
#include "codepage/f5data.h"

namespace {

// Units are converted from plain char, which may be signed, so a byte of 0x80 or more could come
// out sign-extended. Here it gets page names from the flat page table; the decision cases with
// EBCDIC bytes widen through unsigned char instead.
std::u16string widened(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Each unit is cut to a char, enough for the ASCII texts and names compared here. A null pointer
// becomes "-", so that "no table" can be compared like a name.
std::string narrow(const VUN_UTF16* s) {
    return s ? std::string(s, s + std::char_traits<char16_t>::length(s)) : "-";
}

// One question and its expected answer. The page names are byte strings so that a row can also
// spell a page in EBCDIC digits; fallback goes to the call unchanged.
struct Decision {
    const char* source;
    const char* target;
    int fallback;
    int code;
    const char* table;  // the table's name without its tag, or null
};

// Returns the code and reduces the table's name to its first 14 characters, the length of
// "t_1100_to_0120", which drops the tag behind it. Without a table the result is "-".
int ask(const std::u16string& s, const std::u16string& t, int fallback, std::string* table) {
    // Both outputs start as non-null dummies, so a call that leaves them untouched on a "no table"
    // answer fails the comparison instead of passing by luck. The address 1 is compared with null
    // and not dereferenced.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(1);
    const VUN_UTF16* name = u"x";
    const int rc = rscpfacc2_ask_codeconv(s.c_str(), t.c_str(), &bytes, &name, fallback);
    *table = name ? narrow(name).substr(0, 14) : "-";
    // Bytes and name come as a pair: a caller may test either one to learn whether there is a
    // table.
    EXPECT_EQ(bytes == nullptr, name == nullptr);
    return rc;
}

TEST(FlatDecision, TableOfCases) {
    const Decision cases[] = {
        {"1100", "1100", 1, 0, nullptr},
        {"1100", "1160", 1, 0, nullptr},  // region 0, types 2 and 5: same graphics
        {"1100", "0120", 1, 17, "t_1100_to_0120"},
        {"1100", "0120", 0, 17, "t_1100_to_0120"},
        {"1101", "1401", 0, 0, nullptr},  // subset pair: 7-bit into region 1's matrix
        {"1101", "0100", 0, 17, "t_1101_to_0100"},
        {"6100", "1100", 1, 64, nullptr},  // unification page of region 0, both type 2
        {"6100", "1100", 0, 16, nullptr},
        {"1180", "1100", 1, 64, nullptr},
        {"1180", "1401", 1, 32, nullptr},           // no common region, equal types
        {"0410", "1180", 0, 17, "t_0410_to_1180"},  // explicit conversion
        {"1404", "1180", 0, 17, "t_1404_to_1180"},
        {"8000", "8004", 1, 19, nullptr},  // multi-byte region
        {"8000", "1100", 1, 32, nullptr},
        {"8000", "1100", 0, 16, nullptr},
        {"0120", "8000", 1, 49, "t_0120_to_1100"},  // region 6 has no type 4: region 0's table
        {"1100", "1101", 1, 11, nullptr},           // into 7 bits: not sure
        {"1810", "1824", 1, 17, "t_1810_to_1824"},
        {"1800", "1810", 1, 0, nullptr},
        {"9999", "1100", 1, 1, nullptr},
        {"1100", "9999", 1, 4, nullptr},
        {"9998", "9999", 1, 5, nullptr},
        {"\xF1\xF1\xF0\xF0", "0120", 1, 17, "t_1100_to_0120"},  // EBCDIC digits
        {"1100", "\xF0\xF1\xF2\xF0", 1, 17, "t_1100_to_0120"},
    };
    for (const Decision& c : cases) {
        std::u16string s, t;
        // The cast to unsigned char matters for the EBCDIC rows: where char is signed, "\xF1"
        // would otherwise widen to 0xFFF1 instead of 0x00F1, and the page would not be recognised.
        for (const char* p = c.source; *p; ++p) s += char16_t(static_cast<unsigned char>(*p));
        for (const char* p = c.target; *p; ++p) t += char16_t(static_cast<unsigned char>(*p));
        std::string table;
        EXPECT_EQ(ask(s, t, c.fallback, &table), c.code)
            << c.source << " -> " << c.target << " " << c.fallback;
        // A row without a table expects "-", so an unexpected table fails as well as a wrong one.
        EXPECT_EQ(table, c.table ? c.table : "-") << c.source << " -> " << c.target;
    }
}

TEST(FlatDecision, OutputsMayBeNullAndNamesCarryTheTag) {
    EXPECT_EQ(rscpfacc2_ask_codeconv(u"1100", u"0120", nullptr, nullptr, 1), 17);
    const unsigned char* table = nullptr;
    const VUN_UTF16* name = nullptr;
    EXPECT_EQ(rscpfacc_ask_codeconv(u"1100", u"0120", &table, &name), 17);
    // Compares addresses, not contents: the caller is handed the exported array itself.
    EXPECT_EQ(table, t_1100_to_0120);
    EXPECT_EQ(narrow(name), "t_1100_to_0120 B20 20140930 000000");
    // The short form clears 32 and 64, and keeps the table of 49.
    EXPECT_EQ(rscpfacc_ask_codeconv(u"6100", u"1100", &table, &name), 0);
    // The variable still held the table of the first call, so this shows that an answer without a
    // table writes null over the old pointer.
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(rscpfacc_ask_codeconv(u"1180", u"1401", &table, &name), 0);
    // The long form answers 49 for this pair; taking away 32 leaves 17, and the table must stay
    // because 17 tells the caller to translate.
    EXPECT_EQ(rscpfacc_ask_codeconv(u"0120", u"8000", &table, &name), 17);
    EXPECT_NE(table, nullptr);
    // A null page is an unknown one.
    EXPECT_EQ(rscpfacc2_ask_codeconv(nullptr, u"1100", nullptr, nullptr, 1), 1);
}

TEST(FlatDecision, UnprintedCodePageIsLeftAlone) {
    // The arrays have no terminating zero, since the conversion works in place on exactly four
    // units; hence the explicit length 4 in the comparisons. An EBCDIC digit moves down by 0xC0,
    // as in 0xF1 to 0x31, which is '1'.
    VUN_UTF16 ascii[4] = {u'1', u'1', u'0', u'0'}, ebcdic[4] = {0xF1, 0xF1, 0xF0, 0xF0},
              other[4] = {0xE1, 1, 2, 3};
    ascii_or_ebcdic(ascii);
    ascii_or_ebcdic(ebcdic);
    ascii_or_ebcdic(other);
    EXPECT_EQ(std::u16string(ascii, 4), u"1100");
    EXPECT_EQ(std::u16string(ebcdic, 4), u"1100");
    EXPECT_EQ(std::u16string(other, 4), (std::u16string{0xE1, 1, 2, 3}));
}

TEST(FlatPages, AskAndMergeAlikes) {
    const rscpf1_cpinfo* info = nullptr;
    EXPECT_EQ(rscpfac_ask_codepage(u"1810", &info), 0);
    EXPECT_EQ(info->region, 3);
    EXPECT_EQ(info->type, 13);
    rscpf1_cpinfo_copy copy{};
    EXPECT_EQ(duviAskCPButMergeAlikes(u"1824", &copy), 0);
    EXPECT_EQ(std::u16string(copy.codepage, 4), u"1824");
    EXPECT_EQ(copy.type, 5);
    EXPECT_EQ(copy.state, 1);
    // An unknown page returns 1 but still sets the pointer, to an entry with region 28, type 15
    // and state 0, so a caller may read the fields without a null check.
    EXPECT_EQ(rscpfac_ask_codepage(u"4711", &info), 1);
    EXPECT_EQ(info->region, 28);
    EXPECT_EQ(info->type, 15);
    EXPECT_EQ(info->state.load(), 0);
    EXPECT_EQ(duviAskCPButMergeAlikes(u"4711", nullptr), 1);
}

TEST(FlatPages, EnumerationInTableOrder) {
    std::vector<std::string> pages;
    // The first call rewinds and the second kind continues from a cursor kept between calls, so
    // the order matters: first once, then next until null.
    for (const rscpf1_cpinfo* p = rscpfg1_get_codepage(); p; p = rscpfg2_get_codepage())
        pages.push_back(std::string(p->codepage, p->codepage + 4));
    ASSERT_EQ(pages.size(), 85u);
    EXPECT_EQ(pages[0], "0100");
    EXPECT_EQ(pages[11], "1101");  // 1101 follows 1103 in the table
    EXPECT_EQ(pages[31], "4110");
    EXPECT_EQ(pages[50], "6100");
    EXPECT_EQ(pages[84], "6700");
    // Asking again after the end gives null again; the cursor does not wrap to the start.
    EXPECT_EQ(rscpfg2_get_codepage(), nullptr);
}

TEST(FlatTexts, EveryResultRegionAndType) {
    // Texts are compared letter for letter, spelling included. The last two rows have no text of
    // their own and must fall back to one composed with the number, negative values too.
    const std::pair<int, const char*> codes[] = {
        {0, "no codepage translation needed"},
        {1, "source codepage unknown"},
        {2, "source codepage disallowed"},
        {4, "destination codepage unknown"},
        {5, "both codepages unknown"},
        {6, "source codepage disallowed and destination unknown"},
        {8, "destination codepage disallowed"},
        {9, "source codepage unknown and destination disallowed"},
        {10, "both codepages disallowed"},
        {11, "rscpf1 is not sure"},
        {16, "codepages are not compatible"},
        {17, "codepages need table translation"},
        {19, "codepages need multibyte translation"},
        {32, "somewhat simmilar; do nothing"},
        {49, "table translation will be half-hearted"},
        {64, "simmilar by unification; do nothing"},
        {81, "table translation and than simmilar by unification"},
        {3, "rscpf1: error code 3"},
        {-1, "rscpf1: error code -1"},
    };
    for (auto& [code, text] : codes) EXPECT_EQ(narrow(rscpf1et(code)), text) << code;
    EXPECT_EQ(narrow(rscpf1cst(0)), "Western Europe & America");
    EXPECT_EQ(narrow(rscpf1cst(6)), "Japnese");
    EXPECT_EQ(narrow(rscpf1cst(26)), "Western Europe& East");
    EXPECT_EQ(narrow(rscpf1cst(27)), "Chinese (GB)");
    EXPECT_EQ(narrow(rscpf1cst(24)), "rscpf1: character set 24");
    EXPECT_EQ(narrow(rscpf1cst(28)), "rscpf1: character set 28");
    // rfind with position 0 can match just at the start, so this is a prefix test.
    for (int r = 12; r <= 21; ++r) EXPECT_EQ(narrow(rscpf1cst(r)).rfind("Unification", 0), 0u) << r;
    EXPECT_EQ(narrow(rscpf1mft(0)), "7 Bit ASCII");
    EXPECT_EQ(narrow(rscpf1mft(3)), "EBCDIC like Qarn on IBM");
    EXPECT_EQ(narrow(rscpf1mft(14)), "slightly modified Microsoft");
    EXPECT_EQ(narrow(rscpf1mft(15)), "rscpf1: manufacturer 15");
}

TEST(FlatTexts, UnknownValuesKeepTheirTextPerThread) {
    // The pointer is kept across a call in another thread. With one buffer shared by both threads,
    // the text read after the join would carry 78 instead of 77.
    const VUN_UTF16* mine = rscpf1et(77);
    std::thread([] { EXPECT_EQ(narrow(rscpf1et(78)), "rscpf1: error code 78"); }).join();
    EXPECT_EQ(narrow(mine), "rscpf1: error code 77");
}

// Switches and stops change the process for good: each case runs in a fresh
// process of its own.
void inFreshProcess(const char* env, const char* value, void (*body)()) {
    // The threadsafe style starts the test binary anew for the child, rather than merely forking,
    // so a switch already read by the parent is read afresh. The variable must therefore be set
    // before the body makes its first call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child are not seen by the parent, so they travel as the exit
    // code: 1 if something failed, 0 otherwise. The empty pattern accepts whatever the child
    // prints.
    EXPECT_EXIT(
        {
            if (env) setenv(env, value, 1);
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FlatSwitches, StopUtf8) {
    inFreshProcess("NLS_F1_STOP_UTF8", "1", [] {
        // The codes add up by side: stopped is 2 for the source and 8 for the destination, unknown
        // is 1 and 4. So both stopped gives 10, stopped to unknown 2 + 4 = 6, and unknown to
        // stopped 1 + 8 = 9.
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"4110", u"1100", nullptr, nullptr, 1), 2);
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"1100", u"4110", nullptr, nullptr, 1), 8);
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"4110", u"4110", nullptr, nullptr, 1), 10);
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"4110", u"9999", nullptr, nullptr, 1), 6);
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"9999", u"4110", nullptr, nullptr, 1), 9);
    });
    // "01" must not count as "1" here, and an empty value counts as off. The filter switch reads
    // its value differently: there "00" is on.
    for (const char* off : {"0", "01", ""}) {
        inFreshProcess("NLS_F1_STOP_UTF8", off,
                       [] { EXPECT_EQ(rscpfacc2_ask_codeconv(u"4110", u"1101", nullptr, nullptr, 1), 0); });
    }
}

TEST(FlatSwitches, FilterOffMerges1810Into2) {
    // The lambda must stay without captures, because inFreshProcess takes a plain function
    // pointer.
    auto merged = [] {
        const rscpf1_cpinfo* info = nullptr;
        EXPECT_EQ(rscpfac_ask_codepage(u"1810", &info), 0);
        EXPECT_EQ(info->type, 2);
        EXPECT_EQ(info->region, 3);
        std::string table;
        // With the filter on, the same pair gives t_1810_to_1824, since 1810 then has type 13 of
        // its own. Merged into type 2, it is served by the table of 1800.
        EXPECT_EQ(ask(u"1810", u"1824", 1, &table), 17);
        EXPECT_EQ(table, "t_1800_to_1804");  // types 2 and 5 of region 3
    };
    inFreshProcess("NLS_F1_FILTER_OFF", "1", merged);
    inFreshProcess("NLS_F1_FILTER_OFF", "00", merged);
    inFreshProcess("NLS_F1_FILTER_OFF", "0", [] {
        const rscpf1_cpinfo* info = nullptr;
        EXPECT_EQ(rscpfac_ask_codepage(u"1810", &info), 0);
        EXPECT_EQ(info->type, 13);
    });
}

TEST(FlatSwitches, StoppedPagesAndPairs) {
    inFreshProcess(nullptr, nullptr, [] {
        const rscpf1_cpinfo* info = rscpfsc_stop_codepage(u"0120");
        EXPECT_EQ(std::u16string(info->codepage, 4), u"0120");
        // A stop takes effect at once on lookups, decisions and the enumeration, and it lasts for
        // the rest of the process. The later counts and answers in this body depend on it.
        EXPECT_EQ(rscpfac_ask_codepage(u"0120", nullptr), 2);
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"1100", u"0120", nullptr, nullptr, 1), 8);
        int n = 0;
        // The comma steps the cursor and the count together; one stopped page leaves 85 - 1 = 84.
        for (const rscpf1_cpinfo* p = rscpfg1_get_codepage(); p; p = rscpfg2_get_codepage(), ++n)
            EXPECT_NE(std::u16string(p->codepage, 4), u"0120");
        EXPECT_EQ(n, 84);
        EXPECT_EQ(rscpfsc_stop_codepage(u"4711")->region, 28);

        // The stop has a direction: 1100 to 0100 turns from 17 into 11, while 0100 to 1100 keeps
        // its table.
        rscpfsp_stop_codepage_pair(u"1100", u"0100");
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"1100", u"0100", nullptr, nullptr, 1), 11);
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"0100", u"1100", nullptr, nullptr, 1), 17);
        // The pair's types stand for the region: 6110 is 1100's type.
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"6110", u"0100", nullptr, nullptr, 1), 11);
        // Pairs across regions are not stopped.
        rscpfsp_stop_codepage_pair(u"1101", u"1401");
        EXPECT_EQ(rscpfacc2_ask_codeconv(u"1101", u"1401", nullptr, nullptr, 1), 0);
    });
}

// ---- the derived matrices against the pages

bool graphic(uint32_t cp) {
    // Leaves out C0 and C1 controls, private use, and table values above 0x10FFFF, which are not
    // code points. Pages may differ in these without counting as different.
    return cp <= 0x10FFFF && !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) && !(cp >= 0xE000 && cp <= 0xF8FF) &&
           cp < 0xF0000;
}

// One sequence longer than a byte that maps to a code point is enough. Longer sequences whose
// value lies above 0x10FFFF do not make a page multi-byte.
bool multiByte(const f5resolve::Tables& t) {
    for (auto& [seq, cp] : t.in)
        if (seq.size() > 1 && cp <= 0x10FFFF) return true;
    return false;
}

// Whenever a pair of pages passes unchanged without a fallback, the two
// pages read every byte that is graphic in both as the same character; and
// whenever it needs a table, they do not.
TEST(FlatMatrices, NoTranslationOnlyBetweenPagesOfTheSameGraphics) {
    std::vector<std::string> pages;
    // The list ends at an entry whose name begins with a space. Names are taken with length 4
    // rather than up to a terminator.
    for (const F5FlatPage* p = F5_F1PAGES; p->page[0] != ' '; ++p) pages.emplace_back(p->page, 4);
    std::map<std::string, f5resolve::Tables> tables;
    // Resolved once per page up front, since the loops below visit each page against each other
    // one.
    for (const std::string& p : pages) tables[p] = f5resolve::resolve(p, 1);
    int same = 0, table = 0;
    for (const std::string& s : pages) {
        for (const std::string& t : pages) {
            const f5resolve::Tables &a = tables[s], &b = tables[t];
            // Pages without content or with multi-byte sequences cannot be judged byte by byte,
            // and 4110 is excluded by name.
            if (a.in.empty() || b.in.empty() || multiByte(a) || multiByte(b) || s == "4110" || t == "4110")
                continue;
            // Fallback 0 is essential: with 1, pages that are merely similar answer 32 or 64, as
            // 6100 to 1100 does, where 0 gives 16 and the pair is skipped below.
            const int rc =
                rscpfacc2_ask_codeconv(widened(s).c_str(), widened(t).c_str(), nullptr, nullptr, 0);
            if (rc != 0 && rc != 17) continue;
            bool agree = true;
            for (auto& [seq, cp] : a.in) {
                auto o = b.in.find(seq);
                // A byte that one page lacks, or that is not graphic in both, is no disagreement.
                // A single byte read as two different graphics settles the pair.
                if (o != b.in.end() && graphic(cp) && graphic(o->second) && o->second != cp) agree = false;
            }
            // Checks both directions at once: a 0 with a differing byte fails, and so does a 17
            // where nothing differs.
            EXPECT_EQ(agree, rc == 0) << s << " -> " << t << " " << rc;
            (rc == 0 ? same : table)++;
        }
    }
    // Lower bounds keep the test from passing emptily if pages stop resolving or most pairs are
    // skipped. Pairs of a page with itself count as same.
    EXPECT_GT(same, 60);
    EXPECT_GT(table, 80);
}

// The example row of the Western European matrix.
TEST(FlatMatrices, WesternEuropeRowOfIso8859) {
    // The search has no end check, so it relies on a matrix for region 0 being in the list.
    const F5FlatMatrix* m = F5_F1MATRICES;
    while (m->region != 0) ++m;
    // Columns are destination types 0 to 14. The names below cover eight columns and the rest are
    // null, which suffices because 17 last occurs in column 7.
    const int want[15] = {8, 8, 0, 17, 17, 0, 17, 17, 16, 16, 16, 16, 16, 0, 0};
    const char* tables[15] = {nullptr,          nullptr, nullptr,          "t_1100_to_0100",
                              "t_1100_to_0120", nullptr, "t_1100_to_1127", "t_1100_to_1103"};
    for (int t = 0; t < 15; ++t) {
        // Entries lie row by row, 15 to a source type, and 1100 has type 2. Column 4 is thus entry
        // 2 * 15 + 4 = 34, the table t_1100_to_0120.
        const F5FlatEntry& e = m->entry[2 * 15 + t];
        EXPECT_EQ(e.code, want[t]) << t;
        if (e.code == 17) {
            EXPECT_EQ(narrow(F5_F1TABLES[e.table].name).substr(0, 14), tables[t]) << t;
        }
    }
    int regions = 0;
    // A negative region ends the list, as 0 is a real region.
    for (const F5FlatMatrix* p = F5_F1MATRICES; p->region >= 0; ++p) ++regions;
    EXPECT_EQ(regions, 17);
}

// Eight threads ask decisions and texts at once; each sees what one thread sees.
TEST(FlatThreads, DecisionsAndTextsFromEightThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i] {
            for (int k = 0; k < 200; ++k) {
                const unsigned char* table = nullptr;
                EXPECT_EQ(rscpfacc2_ask_codeconv(u"1100", u"0120", &table, nullptr, 1), 17);
                EXPECT_EQ(table, t_1100_to_0120);
                EXPECT_EQ(rscpfacc2_ask_codeconv(u"6100", u"1100", nullptr, nullptr, 1), 64);
                // Each thread asks for its own number, 100 to 107, so a text buffer shared between
                // threads would show up as a foreign number.
                EXPECT_EQ(narrow(rscpf1et(100 + i)), "rscpf1: error code " + std::to_string(100 + i));
                int n = 0;
                // The enumeration cursor must belong to the thread: with a shared one, threads
                // would skip each other's pages or rewind them, and the count would miss 85.
                for (const rscpf1_cpinfo* p = rscpfg1_get_codepage(); p; p = rscpfg2_get_codepage()) ++n;
                EXPECT_EQ(n, 85);
            }
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace
