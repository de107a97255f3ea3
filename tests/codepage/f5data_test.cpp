// The built-in code-page data set: byte formats, list contents and counts,
// the accessors against a raw reader of the bytes, and the accessors' cursors
// on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codepage/f5_lists.h"
#include "codepage/f5_raw.h"
#include "codepage/f5data.h"

namespace {

using f5raw::words;

// Widens one char to one unit with no decoding, so the argument has to be plain ASCII, as page
// numbers and segment ids are.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Takes the length from the caller because rows and ids are fixed-width fields that are compared
// by position, not as terminated strings. The cast keeps only the low byte of a unit, so the
// result is exact for units up to 0x7F.
std::string narrow(const VUN_UTF16* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char(p[i]);
    return s;
}

// Offsets count from 0 in the stored row, whose columns follow each other without separators: four
// characters of page and three of vendor put the type at offset 7.
std::string column(const std::string& row, size_t at, size_t n) { return row.substr(at, n); }

TEST(F5Scalars, DateFieldsAndReservedMaximum) {
    EXPECT_EQ(rscpf5_version, 20140930);
    EXPECT_EQ(rscpf5_CP00_fields, 24);
    EXPECT_EQ(F5_TCP01_vuncode_max, 65278);
}

TEST(F5CodePageList, HoldsExactlyThePagesInAscendingOrder) {
    auto rows = f5raw::tcp00Rows();
    std::vector<std::string> pages;
    // The page number is the first four characters of a row, so comparing these prefixes checks
    // both which pages exist and their order.
    for (auto& r : rows) pages.push_back(r.substr(0, 4));
    EXPECT_EQ(pages, words(f5lists::kAllPages));
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
    for (auto& r : rows)
        for (char c : r) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << r;
}

TEST(F5CodePageList, ColumnCounts) {
    // The directory decides whether a build segment named in a row really exists; the row alone
    // cannot tell.
    auto dir = f5raw::directory();
    std::map<std::string, int> type, source;
    int present = 0, missing = 0, blank = 0;
    std::vector<std::string> loadable;
    for (auto& r : f5raw::tcp00Rows()) {
        std::string t = column(r, 7, 2);
        // The types 00, 03 and 06 are pooled under "other", while a type not foreseen here would
        // get a key of its own and leave the four expected sums short.
        type[t == "00" || t == "03" || t == "06" ? "other" : t]++;
        // The widths before it (4+3+2+2+2+5+50+5+4+4+2+2) add up to 85, which is where the
        // one-character source column sits. Six flag characters follow, and the build segment
        // starts at 92.
        source[column(r, 85, 1)]++;
        std::string build = f5raw::trim(column(r, 92, 5));
        // Trimming turns a blank build column into an empty string, which separates "names no
        // segment" from "names a segment the directory lacks".
        if (build.empty()) {
            ++blank;
        } else if (f5raw::find(dir, build)) {
            ++present;
            loadable.push_back(r.substr(0, 4));
            // A row names the segment made of its own page number and "T". Page 6200 is the
            // exception and shares 6280T.
            EXPECT_EQ(build, r.substr(0, 4) == "6200" ? std::string("6280T") : r.substr(0, 4) + "T");
        } else {
            ++missing;
        }
    }
    // The three outcomes exclude each other, so they add up to the whole list: 102 + 243 + 51 =
    // 396 rows. The type counts (37 + 320 + 5 + 34) and the source counts (345 + 50 + 1) reach the
    // same total.
    EXPECT_EQ(present, 102);
    EXPECT_EQ(missing, 243);
    EXPECT_EQ(blank, 51);
    // Pages were collected in row order, so this also fixes the order of the expected list.
    EXPECT_EQ(loadable, words(f5lists::kLoadablePages));
    EXPECT_EQ(type["01"], 37);
    EXPECT_EQ(type["04"], 320);
    EXPECT_EQ(type["05"], 5);
    EXPECT_EQ(type["other"], 34);
    EXPECT_EQ(source["4"], 345);
    EXPECT_EQ(source["1"], 50);
    EXPECT_EQ(source[" "], 1);
}

// The rows that tell how the list is laid out, column by column.
TEST(F5CodePageList, TellingRowsByteForByte) {
    // The members stand in column order and are joined into a full 97-character row below, so each
    // string except the description needs the exact width of its column.
    struct Row {
        const char *page, *vendor, *type, *cls, *c5, *vno, *desc, *c8, *rel, *rel2, *major, *minor, *source,
            *flags, *build;
    };
    const Row rows[] = {
        {"0120", "IBM", "01", "04", "02", "00697", "EBCDIC  0697/0500  Latin-1, Multilangual", "00001",
         "0000", "0000", "00", "00", "4", "X  --0", "0120T"},
        {"1100", "ISO", "04", "04", "02", "59881", "VUN internal, like ISO 8859-1       (00697/00819)",
         "00192", "1133", "0000", "00", "00", "4", "X- --0", "1100T"},
        {"4103", "ISO", "06", "06", "02", "00000", "UTF-16LE Unicode / ISO/IEC 10646", "00192", "0000",
         "0000", "16", "00", "4", "X  --1", "4103T"},
        {"4110", "ISO", "04", "04", "02", "00000", "Unicode UTF-8", "00192", "0000", "0000", "12", "00", "4",
         "-  X-1", "4110T"},
        {"6200", "VUN", "04", "03", "02", "06200", nullptr, "00000", "6200", "0000", "39", "00", "4",
         "X----0", "6280T"},
        {"8000", "VUN", "04", "04", "02", "00000", "Shift JIS (based on Microsoft CP932)", "00000", "0000",
         "0000", "03", "00", "4", "X X--0", "8000T"},
        {"8401", "VUN", "04", "03", "02", "00000", "GB 18030 - 2000", "00000", "0000", "0000", "29", "00",
         "4", "X  --0", "8401T"},
        {"0110", "VUN", "00", "00", "00", "00000", "obsolete", "00001", "0000", "0000", "00", "00", "1",
         "      ", "     "},
    };
    // The raw reader is used here because the page lookup returns null for a row like 0110, which
    // names no build segment.
    auto all = f5raw::tcp00Rows();
    for (const Row& e : rows) {
        SCOPED_TRACE(e.page);
        auto it = std::find_if(all.begin(), all.end(), [&](auto& r) { return r.compare(0, 4, e.page) == 0; });
        ASSERT_NE(it, all.end());
        const std::string& r = *it;
        // A null description borrows the text from the row itself: the other columns of 6200 are
        // still compared, but its description is not.
        std::string desc = e.desc ? e.desc : r.substr(18, 50);
        // Pads to the width of the description column; without it the columns behind it would
        // shift left and the comparison would fail.
        desc.resize(50, ' ');
        std::string want = std::string(e.page) + e.vendor + e.type + e.cls + e.c5 + e.vno + desc + e.c8 +
                           e.rel + e.rel2 + e.major + e.minor + e.source + e.flags + e.build;
        EXPECT_EQ(r, want);
    }
}

TEST(F5CodePageCursor, FirstTwiceThenWholeListThenNull) {
    std::vector<std::string> seen;
    // The first operation returns the first page and rewinds the cursor, but the next call of the
    // second operation returns that same page again.
    const VUN_UTF16* p = rscpf5f1_get_codepage();
    ASSERT_NE(p, nullptr);
    seen.push_back(narrow(p, 4));
    while ((p = rscpf5f2_get_codepage()) != nullptr) seen.push_back(narrow(p, 4));
    // 396 pages plus the repeated first one. The assertion stops the test here because the lines
    // below index into the vector.
    ASSERT_EQ(seen.size(), 397u);
    EXPECT_EQ(seen[0], "0100");
    EXPECT_EQ(seen[1], "0100");
    // Dropping one of the two copies of the first page leaves the plain list.
    std::vector<std::string> rest(seen.begin() + 1, seen.end());
    EXPECT_EQ(rest, words(f5lists::kAllPages));
    // Reaching the end does not rewind: further calls keep returning null until the first
    // operation is called again.
    EXPECT_EQ(rscpf5f2_get_codepage(), nullptr);
}

// The check needs a fresh thread because other tests in this program move the cursors of the main
// thread, which would make the result depend on test order.
TEST(F5Cursors, SecondOperationBeforeFirstIsNull) {
    // Cursors are per thread: a new thread has not called the first operation.
    std::thread([] {
        EXPECT_EQ(rscpf5f2_get_codepage(), nullptr);
        EXPECT_EQ(rscpf5g2_get_segment(), nullptr);
    }).join();
}

TEST(F5CodePageLookup, RawRowOnlyWithABuildSegmentInTheDirectory) {
    // Succeeds because row 1100 names 1100T and the directory holds that segment. Having a row in
    // the list is not enough, as the null results below show.
    const unsigned char* row = rscpf5gir_get_f5_codepage_raw(u"1100");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(std::string(row, row + 4), "1100");
    EXPECT_EQ(rscpf5gir_get_f5_codepage_raw(u"0101"), nullptr);  // 0101T is not in the directory
    EXPECT_EQ(rscpf5gir_get_f5_codepage_raw(u"0110"), nullptr);  // blank build segment
    EXPECT_EQ(rscpf5gir_get_f5_codepage_raw(u"9999"), nullptr);
    // The widening lookup refuses the same page as the raw one, so a caller cannot get a widened
    // row for a page that has no build segment.
    EXPECT_EQ(rscpf5gi_get_f5_codepage(u"0101"), nullptr);
}

TEST(F5CodePageLookup, WidenedRowCarriesTheUnstoredFieldsAsZeros) {
    // In the widened row offsets 0 to 85 match the stored row. Sixteen zeros are then inserted at
    // 86, which moves the flags from 86 to 102 and the build segment from 92 to 108.
    const VUN_UTF16* w = rscpf5gi_get_f5_codepage(u"1100");
    ASSERT_NE(w, nullptr);
    std::string s = narrow(w, kF5Tcp00WideUnits);
    const unsigned char* raw = rscpf5gir_get_f5_codepage_raw(u"1100");
    EXPECT_EQ(s.substr(0, 86), std::string(raw, raw + 86));
    EXPECT_EQ(s.substr(86, 16), "0000000000000000");
    EXPECT_EQ(s.substr(102, 6), "X- --0");
    EXPECT_EQ(s.substr(108, 5), "1100T");
}

TEST(F5CodePageLookup, WidenedObsoleteRowHasBlankFlagsAndSegment) {
    auto rows = f5raw::tcp00Rows();
    auto it = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.compare(0, 4, "0110") == 0; });
    ASSERT_NE(it, rows.end());
    VUN_UTF16 w[kF5Tcp00WideUnits];
    // Calls the widening step directly, since both lookups return null for 0110 and would never
    // show how a blank build segment is widened.
    rscpf5d00__decompress_tcp00(w, reinterpret_cast<const unsigned char*>(it->data()));
    std::string s = narrow(w, kF5Tcp00WideUnits);
    // Six flags and five characters of segment id stay blank; they are not filled with zeros like
    // the inserted fields before them.
    EXPECT_EQ(s.substr(102, 11), std::string(11, ' '));
    EXPECT_EQ(s[85], '1');
}

// A unit above 0x7F must not be narrowed onto a digit or letter of a row:
// U+0131 would become '1', U+0143 'C'.
TEST(F5Lookups, WideUnitsAndNullPointersFindNothing) {
    // Keeping only the low byte of U+0131 gives 0x31, so a careless narrowing would look up
    // "1100", a page that does exist.
    EXPECT_EQ(rscpf5gir_get_f5_codepage_raw(u"\u0131100"), nullptr);
    EXPECT_EQ(rscpf5gi_get_f5_codepage(u"\u0131100"), nullptr);
    EXPECT_EQ(rscpf5gs_get_f5_segment(u"\u0143TSC "), nullptr);
    // Clearing the top bit of 0xC3 gives 0x43, the letter 'C', and would turn this into the
    // existing id "CTSC ". The array has no terminator, so the lookup may read no more than five
    // characters.
    const char high[5] = {char(0xC3), 'T', 'S', 'C', ' '};
    EXPECT_EQ(rscpf5gsr_get_f5_segment_raw(high), nullptr);
    EXPECT_EQ(rscpf5gir_get_f5_codepage_raw(nullptr), nullptr);
    EXPECT_EQ(rscpf5gi_get_f5_codepage(nullptr), nullptr);
    EXPECT_EQ(rscpf5gs_get_f5_segment(nullptr), nullptr);
    EXPECT_EQ(rscpf5gsr_get_f5_segment_raw(nullptr), nullptr);
    VUN_UTF16 row[kF5Tcp01WideUnits];
    // Three null cases follow: a position that is itself null, no position at all, and no row to
    // write to. Each has to return false without touching memory.
    const unsigned char* pos = nullptr;
    EXPECT_FALSE(rscpf5d01__decompress_tcp01(row, &pos));
    EXPECT_FALSE(rscpf5d01__decompress_tcp01(row, nullptr));
    pos = F5_TCP01contents;
    EXPECT_FALSE(rscpf5d01__decompress_tcp01(nullptr, &pos));
}

TEST(F5InternalCharacters, NumbersCodePointsAndCounts) {
    auto recs = f5raw::tcp01Records();
    ASSERT_EQ(recs.size(), 4911u);
    std::map<unsigned, uint32_t> byNumber;
    std::set<uint32_t> cps;
    int unicode = 0, above = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i) {
            // Strictly ascending numbers also rule out duplicates, so the map built below loses no
            // record.
            ASSERT_LT(recs[i - 1].number, recs[i].number);
        }
        byNumber[recs[i].number] = recs[i].cp;
        // The insertion fails on a repeated code point, so two internal characters can never stand
        // for the same one.
        EXPECT_TRUE(cps.insert(recs[i].cp).second) << recs[i].number;
        (recs[i].cp <= 0x10FFFF ? unicode : above)++;
    }
    EXPECT_EQ(recs.front().number, 1u);
    EXPECT_EQ(recs.back().number, 4990u);
    // The highest number is 4990 but there are 4911 records, so 79 numbers are gaps. Number 5,
    // checked below, is one of them.
    EXPECT_EQ(4990 - int(recs.size()), 79);
    // The split is at 0x10FFFF, the last Unicode code point. Larger values are internal
    // characters, and the two counts add up to 4911.
    EXPECT_EQ(unicode, 993);
    EXPECT_EQ(above, 3918);
    EXPECT_EQ(byNumber.at(35), 0x23u);  // the default substitute '#'
    EXPECT_EQ(byNumber.at(2404), 0u);
    EXPECT_EQ(byNumber.count(5), 0u);
    EXPECT_EQ(byNumber.at(7), 7u);
    EXPECT_TRUE(byNumber.count(4990));
    // Code point 0 is a real entry and belongs to number 2404 alone; it must not be read as "no
    // character".
    for (auto& r : recs) {
        if (r.cp == 0) {
            EXPECT_EQ(r.number, 2404u);
        }
    }
    // Symbols: the intro and the 30 symbol characters.
    for (uint32_t cp = 0x10FF02; cp <= 0x10FF20; ++cp) EXPECT_TRUE(cps.count(cp)) << std::hex << cp;
}

// Icon names "00".."zz" over 0-9, A-Z, a-z: a capital or digit second
// character gives c1 * 36 + c2, a small one 2232 + c1 * 26 + (c2 - 36).
TEST(F5InternalCharacters, IconsFillTheirRangeAndNothingElseIsThere) {
    auto recs = f5raw::tcp01Records();
    std::set<uint32_t> cps;
    for (auto& r : recs) cps.insert(r.cp);
    // With digits as 0 to 9, capitals as 10 to 35 and small letters from 36, "Z0" gives 35 * 36 =
    // 1260 = 0x4EC, hence 0x1105EC. "0a" gives 2232 = 0x8B8, and "zz" gives 2232 + 61 * 26 + 25 =
    // 3843, the last place.
    const std::pair<const char*, uint32_t> names[] = {
        {"00", 0x110100}, {"Z0", 0x1105EC}, {"0a", 0x1109B8}, {"zz", 0x110100 + 3843}};
    for (auto& [name, cp] : names) EXPECT_TRUE(cps.count(cp)) << name;
    int icons = 0;
    for (uint32_t cp : cps) icons += cp >= 0x110100 && cp <= 0x111003;
    // 62 * 62 names make 3844 places, exactly the size of the range 0x110100 to 0x111003, so it
    // has no gaps. The two checks below look one place past either end.
    EXPECT_EQ(icons, 3844);
    EXPECT_EQ(cps.count(0x111004), 0u);
    EXPECT_EQ(cps.count(0x1100FF), 0u);
}

TEST(F5InternalCharacters, WideningRecordsAndTheEnd) {
    // Records are five bytes long and begin with the number, high byte first. The scan has no end
    // check, so the number it looks for must be present.
    const unsigned char* pos = F5_TCP01contents;
    while (((pos[0] << 8) | pos[1]) != 7) pos += 5;
    const unsigned char* start = pos;
    VUN_UTF16 row[kF5Tcp01WideUnits];
    ASSERT_TRUE(rscpf5d01__decompress_tcp01(row, &pos));
    // A successful call moves the caller's position on by exactly one record, which is what lets
    // the loop below walk the table.
    EXPECT_EQ(pos, start + 5);
    std::string s = narrow(row, kF5Tcp01WideUnits);
    // A widened record has 41 units: the number as five decimal digits, thirty blanks, then the
    // code point as six hexadecimal digits.
    EXPECT_EQ(s.substr(0, 5), "00007");
    EXPECT_EQ(s.substr(5, 30), std::string(30, ' '));
    EXPECT_EQ(s.substr(35, 6), "000007");

    // Walk to the end: every record once, then a blank row and the position kept.
    pos = F5_TCP01contents;
    int n = 0;
    std::string last;
    while (rscpf5d01__decompress_tcp01(row, &pos)) ++n, last = narrow(row, kF5Tcp01WideUnits);
    EXPECT_EQ(n, 4911);
    // The loop copies each row right after a successful call. Reading the buffer after the loop
    // would give blanks, because the failing call overwrites it.
    EXPECT_EQ(last.substr(0, 5), "04990");
    EXPECT_EQ(narrow(row, kF5Tcp01WideUnits), std::string(41, ' '));
    const unsigned char* end = pos;
    // Calling again at the end stays harmless: it returns false once more and does not move the
    // position past the end.
    EXPECT_FALSE(rscpf5d01__decompress_tcp01(row, &pos));
    EXPECT_EQ(pos, end);
    // A code point above U+FFFF is written in upper-case hex.
    pos = F5_TCP01contents;
    while (((pos[0] << 8) | pos[1]) != 4990) pos += 5;
    ASSERT_TRUE(rscpf5d01__decompress_tcp01(row, &pos));
    // Offset 35 skips the five digits of the number and the thirty blanks.
    std::string hex = narrow(row + 35, 6);
    EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos) << hex;
}

TEST(F5Directory, IdsAndKinds) {
    auto dir = f5raw::directory();
    ASSERT_EQ(dir.size(), 416u);
    // Ids are collected in sets, so an id repeated within one kind would make the sizes below fall
    // short of 258 + 37 + 121 = 416, the size of the directory.
    std::map<int, std::set<std::string>> byKind;
    for (auto& s : dir) {
        byKind[s.kind].insert(s.id);
        EXPECT_NE(s.content, nullptr) << s.id;
    }
    // Compares as sets, so the order of ids in the expected lists does not matter.
    auto set = [](const char* list) {
        auto w = words(list);
        return std::set<std::string>(w.begin(), w.end());
    };
    EXPECT_EQ(byKind[kF5SegMap], set(f5lists::kMapIds));
    EXPECT_EQ(byKind[kF5SegRule], set(f5lists::kRuleIds));
    EXPECT_EQ(byKind[kF5SegBuild], set(f5lists::kBuildIds));
    EXPECT_EQ(byKind[kF5SegMap].size(), 258u);
    EXPECT_EQ(byKind[kF5SegRule].size(), 37u);
    EXPECT_EQ(byKind[kF5SegBuild].size(), 121u);
}

TEST(F5Directory, CursorAndLookupsAgreeWithTheRawRecords) {
    auto dir = f5raw::directory();
    std::vector<std::string> seen;
    const VUN_UTF16* p = rscpf5g1_get_segment();
    ASSERT_NE(p, nullptr);
    seen.push_back(narrow(p, 5));
    while ((p = rscpf5g2_get_segment()) != nullptr) seen.push_back(narrow(p, 5));
    // 416 segments plus the first one twice, the same behaviour as the page cursor.
    ASSERT_EQ(seen.size(), 417u);
    EXPECT_EQ(seen[0], seen[1]);
    for (size_t i = 0; i < dir.size(); ++i) {
        std::string id5 = dir[i].id;
        // The raw reader hands out ids without trailing blanks, while the cursor and both lookups
        // work on ids padded to five characters.
        id5.resize(5, ' ');
        EXPECT_EQ(seen[i + 1], id5);
        const F5SegRecord* rec = rscpf5gsr_get_f5_segment_raw(id5.c_str());
        ASSERT_NE(rec, nullptr) << id5;
        EXPECT_EQ(std::string(rec->id, 5), id5);
        EXPECT_EQ(rec->content, dir[i].content);
        EXPECT_EQ(rec->zero[0] | rec->zero[1], 0);
        const VUN_UTF16* w = rscpf5gs_get_f5_segment(u16(id5).c_str());
        ASSERT_NE(w, nullptr);
        std::string s = narrow(w, kF5SegWideUnits);
        EXPECT_EQ(s.substr(0, 5), id5);
        // The kind is used as an index into the string: 1 gives 'M', 2 gives 'R' and 3 gives 'S'.
        // The widened row has 5 + 1 + 66 = 72 units in all.
        EXPECT_EQ(s[5], " MRS"[dir[i].kind]);
        EXPECT_EQ(s.substr(6), std::string(66, ' '));
    }
    // Spells out the expected letter for one segment of each kind, independently of the index
    // trick used in the loop above.
    const std::pair<const char16_t*, VUN_UTF16> kinds[] = {
        {u"CTSC ", u'S'}, {u"IA2C ", u'R'}, {u"ASCII", u'M'}};
    for (auto& [id, letter] : kinds) {
        const VUN_UTF16* w = rscpf5gs_get_f5_segment(id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w[5], letter);
    }
    EXPECT_EQ(rscpf5gs_get_f5_segment(u"XXXXX"), nullptr);
    EXPECT_EQ(rscpf5gsr_get_f5_segment_raw("XXXXX"), nullptr);
}

// Four page numbers joined without separators: 4103, 4102, 4103 and 4110. The first and third are
// meant to be equal.
TEST(F5Accessors, Utf16CodePageText) { EXPECT_EQ(std::u16string(rscpg_utf16_cc()), u"4103410241034110"); }

struct ListCase {
    const char* id;
    const char* entries;  // id:seq/level/out/in, in sequence order
};

// Ends each entry with a blank, so the expected strings need a trailing blank as well.
std::string describe(const std::vector<f5raw::BuildEntry>& es) {
    std::vector<f5raw::BuildEntry> v = es;
    // Lists are stored in id order, so they are put into sequence order for reading. The stable
    // sort keeps entries that share a sequence number in their stored order.
    std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
    std::string s;
    for (auto& e : v)
        s += e.id + ":" + std::to_string(e.seq) + "/" + std::to_string(e.level) + "/" +
             std::to_string(e.omode) + "/" + std::to_string(e.imode) + " ";
    return s;
}

TEST(F5BuildLists, TellingListsEntryForEntry) {
    // "CTSA:8/3/1/0" reads as sequence 8, level 3, used for output but not for input. Sequence
    // numbers may have gaps: JIS goes from 2 to 4.
    const ListCase cases[] = {
        {"1100T",
         "IA2C:1/0/1/1 DIASC:2/0/1/1 ASCII:3/0/1/1 IS1G1:4/0/1/1 BXASC:5/0/1/1 P5ASC:6/0/1/1 CTSC:7/3/1/1 "
         "CTSA:8/3/1/0 "},
        {"CTSC", "CTSB:1/3/1/1 CT1A:2/3/1/1 "},
        {"4110T",
         "P5UT8:1/0/1/1 DRUT8:2/0/1/1 BXUT8:3/1/1/1 DIUT8:4/1/1/1 CTU8:5/3/1/1 IU8:6/0/1/1 UC8:7/0/1/1 "},
        {"8200T",
         "JIS:1/0/1/1 ASCII:2/0/1/1 P5ASC:3/0/1/1 DRASC:4/0/1/1 CTSE:5/3/1/0 CTSD:6/3/1/0 JIS42:7/6/0/0 "},
        {"JIS", "NJ1:1/1/1/1 NJ1S1:2/1/1/1 NJ2:4/1/1/1 NJ2S1:5/1/1/1 NJ2S2:6/1/1/1 NJ2U1:7/1/1/1 "},
        {"6280T",
         "SJIS1:1/0/0/0 SJIS2:2/0/0/0 IA2C:3/0/1/1 DIASC:4/0/1/1 ASCII:5/0/1/1 BXASC:6/0/1/1 P5ASC:7/0/1/1 "
         "DRASC:8/0/1/1 CTSE:9/3/1/1 CTSD:10/3/1/0 CT1A:11/3/1/1 MBUB1:12/4/1/1 MBUB2:13/4/1/1 "},
    };
    auto dir = f5raw::directory();
    for (const ListCase& c : cases) {
        const f5raw::Seg* s = f5raw::find(dir, c.id);
        ASSERT_NE(s, nullptr) << c.id;
        // The kind must be checked before the content is read, because maps and rules are laid out
        // differently from build lists.
        ASSERT_EQ(s->kind, kF5SegBuild);
        EXPECT_EQ(describe(f5raw::buildList(s->content)), c.entries) << c.id;
    }
    // A sequence number need not be unique within a list. In 1810T two entries share number 5, and
    // the set makes the check independent of their order.
    auto l1810 = f5raw::buildList(f5raw::find(dir, "1810T")->content);
    std::set<std::string> at5;
    for (auto& e : l1810)
        if (e.seq == 5) at5.insert(e.id);
    EXPECT_EQ(at5, (std::set<std::string>{"BXASC", "IS8GB"}));
}

// Counts the levels of nested build lists: a map, a rule or an unknown id gives 0, and a list
// gives one more than its deepest entry. There is no guard against a list that contains itself, so
// the data must be free of cycles.
int depthOf(const std::vector<f5raw::Seg>& dir, const std::string& id) {
    const f5raw::Seg* s = f5raw::find(dir, id);
    if (s == nullptr || s->kind != kF5SegBuild) return 0;
    int d = 1;
    for (auto& e : f5raw::buildList(s->content)) d = std::max(d, 1 + depthOf(dir, e.id));
    return d;
}

TEST(F5BuildLists, StoredInIdOrderWithinLimitsAndResolvable) {
    auto dir = f5raw::directory();
    size_t longest = 0;
    for (auto& s : dir) {
        if (s.kind != kF5SegBuild) continue;
        SCOPED_TRACE(s.id);
        auto es = f5raw::buildList(s.content);
        ASSERT_FALSE(es.empty());
        longest = std::max(longest, es.size());
        EXPECT_LE(es.size(), 100u);
        for (size_t i = 0; i < es.size(); ++i) {
            if (i) {
                std::string a = es[i - 1].id, b = es[i].id;
                a.resize(5, ' '), b.resize(5, ' ');
                // The strict comparison of padded ids also means that no list names the same
                // segment twice.
                EXPECT_LT(a, b);
            }
            EXPECT_EQ(es[i].high, 0);
            EXPECT_NE(f5raw::find(dir, es[i].id), nullptr) << es[i].id;
            // Stored entries are eight bytes each and the last byte is unused, so it has to stay
            // zero.
            const unsigned char* raw = static_cast<const unsigned char*>(s.content) + 8 * i;
            EXPECT_EQ(raw[7], 0);
        }
        EXPECT_LE(depthOf(dir, s.id), 3);
    }
    EXPECT_EQ(depthOf(dir, "0100T"), 3);  // 0100T -> CTSJ -> CTEO
    // 6280T, spelled out in the test above, is a list of this length with its 13 entries.
    EXPECT_EQ(longest, 13u);
}

TEST(F5Rules, NumbersAndAttributes) {
    struct Case {
        // The two attributes are compared as the plain text that the raw reader returns; an empty
        // string means the rule carries none.
        const char* id;
        int number;
        const char *a1, *a2;
    };
    const Case cases[] = {
        {"UCS2B", 10, "", ""},
        {"UC32B", 11, "", ""},
        {"UC8", 12, "", ""},
        {"UC16B", 13, "", ""},
        {"UCS2L", 14, "", ""},
        {"UC32L", 15, "", ""},
        {"UC16L", 16, "", ""},
        {"IU16B", 53, "", ""},
        {"IU16L", 54, "", ""},
        {"IU8", 55, "", ""},
        {"IU32B", 56, "", ""},
        {"IU32L", 57, "", ""},
        {"IA2C", 40, "1B2C", ""},
        {"IE6B", 41, "1B6B", ""},
        {"CTHB0", 72, "00200E", "00200F"},
        {"NJ1", 2, "SJ1,unsj,", "1B2442,1B284A"},
        {"NJ1S1", 2, "SJ1S1,unsj,", "1B2442,1B284A"},
        {"NJ2", 2, "SJ2,unsj,", "1B2442,1B284A"},
        {"NJ2S1", 2, "SJ2S1,unsj,", "1B2442,1B284A"},
        {"NJ2S2", 2, "SJ2S2,unsj,", "1B2442,1B284A"},
        {"NJ2U1", 2, "SJ2U1,unsj,", "1B2442,1B284A"},
        {"JISAS", 73, "ASCII", "1B2842,1B284A"},
        {"JISSD", 73, "CTSD", "1B2842,1B284A"},
        {"JISSE", 73, "CTSE", "1B2842,1B284A"},
        {"GB181", 68, "0452,200F,8130D330", "81308130,FE39FE39"},
        {"GB18D", 68, "10000,10FFFF90308130", "81308130,FE39FE39"},
    };
    auto dir = f5raw::directory();
    for (const Case& c : cases) {
        const f5raw::Seg* s = f5raw::find(dir, c.id);
        ASSERT_NE(s, nullptr) << c.id;
        ASSERT_EQ(s->kind, kF5SegRule) << c.id;
        f5raw::Rule r = f5raw::rule(s->content);
        EXPECT_EQ(r.number, c.number) << c.id;
        EXPECT_EQ(r.a1, c.a1) << c.id;
        EXPECT_EQ(r.a2, c.a2) << c.id;
    }
    int ranges = 0;
    for (auto& s : dir) {
        if (s.kind != kF5SegRule) continue;
        f5raw::Rule r = f5raw::rule(s.content);
        const unsigned char* p = static_cast<const unsigned char*>(s.content);
        // The first three bytes form a little-endian header. Two five-bit fields start at bits 7
        // and 12 and could hold up to 31, but are limited to 20 here; the bits from 17 up must be
        // zero.
        uint32_t h = p[0] | (p[1] << 8) | (p[2] << 16);
        EXPECT_LE((h >> 7) & 31, 20u) << s.id;
        EXPECT_LE((h >> 12) & 31, 20u) << s.id;
        EXPECT_EQ(h >> 17, 0u) << s.id;
        if (r.number == 68) ++ranges;
    }
    EXPECT_EQ(ranges, 13);
}

// Every entry sits in the array its byte length selects, and maps of the
// families BX, P5, DI and DR hold internal characters only.
TEST(F5Maps, ArraysByCodeLengthAndFamilies) {
    auto dir = f5raw::directory();
    uint64_t totals[4] = {};
    for (auto& s : dir) {
        if (s.kind != kF5SegMap) continue;
        SCOPED_TRACE(s.id);
        uint32_t n[4];
        f5raw::mapCounts(s.content, n);
        auto es = f5raw::mapEntries(s.content);
        // The entries come back as one sequence, array after array. The index arithmetic below
        // depends on that and on the counts adding up.
        ASSERT_EQ(es.size(), size_t(n[0]) + n[1] + n[2] + n[3]);
        for (size_t i = 0; i < es.size(); ++i) {
            size_t len = es[i].code.size();
            // Works out the array from the position: with counts 2, 3, 0 and 0, entry 4 lies past
            // the first two and so belongs to array 1.
            size_t arr = i < n[0] ? 0 : i < n[0] + n[1] ? 1 : i < n[0] + n[1] + n[2] ? 2 : 3;
            // Codes of three and four bytes share array 2; longer ones go to array 3.
            size_t want = len == 1 ? 0 : len == 2 ? 1 : len <= 4 ? 2 : 3;
            EXPECT_EQ(arr, want);
            EXPECT_LE(es[i].cp, 0xFFFFFFu);
        }
        for (int k = 0; k < 4; ++k) totals[k] += n[k];
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        bool family = s.id.rfind("BX", 0) == 0 || s.id.rfind("P5", 0) == 0 || s.id.rfind("DI", 0) == 0 ||
                      s.id.rfind("DR", 0) == 0;
        if (family) {
            for (auto& e : es) EXPECT_GT(e.cp, 0x10FFFFu);
        }
        // Raw padding of the array entries is zero.
        const unsigned char* h = static_cast<const unsigned char*>(s.content);
        const unsigned char* arr[4];
        // The four array pointers start 16 bytes into the map header. Copying them out avoids
        // reading pointers through a byte pointer, and the 32 bytes assume pointers of eight
        // bytes.
        std::memcpy(arr, h + 16, 32);
        for (uint32_t i = 0; i < n[1]; ++i)
            EXPECT_EQ(arr[1][8 * i + 5] | arr[1][8 * i + 6] | arr[1][8 * i + 7], 0);
        // Entries of the last array are 16 bytes apart, those of array 1 only eight, so each has
        // its own padding positions.
        for (uint32_t i = 0; i < n[3]; ++i) EXPECT_EQ(arr[3][16 * i + 4] | arr[3][16 * i + 7], 0);
    }
    // Our figures (the manifest records them as well).
    EXPECT_EQ(totals[0], 8047u);
    EXPECT_EQ(totals[1], 158197u);
    EXPECT_EQ(totals[2], 6839u);
    EXPECT_EQ(totals[3], 148u);
}

TEST(F5Aliases, ListsEndWithABlankPageAndNameKnownPages) {
    for (const F5Alias* list : {F5_TCP00A_JAVA, F5_TCP00A_HTTP}) {
        size_t n = 0;
        // The list has no count; a blank in the first character of the page marks its end.
        for (const F5Alias* a = list; a->codepage[0] != ' '; ++a, ++n) {
            ASSERT_NE(a->name, nullptr);
            EXPECT_GT(std::strlen(a->name), 0u);
            EXPECT_EQ(a->zero[0] | a->zero[1] | a->zero[2] | a->zero[3], 0);
            std::u16string page(a->codepage, a->codepage + 4);
            // The raw lookup finds only pages whose build segment is in the directory, so an alias
            // may not point to a page that is merely listed.
            EXPECT_NE(rscpf5gir_get_f5_codepage_raw(page.c_str()), nullptr) << a->name;
        }
        EXPECT_EQ(n, list == F5_TCP00A_JAVA ? 49u : 73u);
    }
}

// Cursors and result buffers are per thread: eight threads walk both lists
// and widen rows at the same time, and each sees every result in order.
TEST(F5Cursors, ThreadsWalkTheListsIndependently) {
    const auto pages = words(f5lists::kAllPages);
    auto dir = f5raw::directory();
    std::vector<std::thread> threads;
    // One int for each thread. A vector<bool> would pack the flags into shared words, and the
    // threads' writes would then race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable goes on changing;
        // everything else is shared by reference.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::vector<std::string> cps{narrow(rscpf5f1_get_codepage(), 4)};
                std::vector<std::string> segs{narrow(rscpf5g1_get_segment(), 5)};
                const VUN_UTF16 *p, *q = nullptr;
                while ((p = rscpf5f2_get_codepage()) != nullptr) {
                    cps.push_back(narrow(p, 4));
                    // Moves both cursors in turn to show that they do not disturb each other.
                    // After 396 pages, 20 of the 416 segments are left for the loop below.
                    if ((q = rscpf5g2_get_segment()) != nullptr) segs.push_back(narrow(q, 5));
                    const VUN_UTF16* row = rscpf5gi_get_f5_codepage(p);
                    // A null row is normal here, since many listed pages have no build segment.
                    // Returning early leaves the thread's flag at 0, which the check after the
                    // join reports.
                    if (row != nullptr && narrow(row, 4) != narrow(p, 4)) return;
                }
                while ((q = rscpf5g2_get_segment()) != nullptr) segs.push_back(narrow(q, 5));
                if (cps.size() != 397 || segs.size() != 417) return;
                if (!std::equal(pages.begin(), pages.end(), cps.begin() + 1)) return;
                for (size_t i = 0; i < dir.size(); ++i)
                    if (f5raw::trim(segs[i + 1]) != dir[i].id) return;
            }
            ok[size_t(t)] = 1;
        });
    }
    // The flags may be read only after all threads have ended.
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(8, 1));
}

// The generated data must be what the committed manifest records: a different
// ICU that changes any segment shows here, by name.
TEST(F5Manifest, GeneratedDataMatchesTheCommittedManifest) {
    auto read = [](const char* path) {
        std::ifstream in(path);
        std::map<std::string, std::string> m;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream s(line);
            std::string k, id;
            s >> k;
            // Lines of these two kinds occur many times, so the id becomes part of the key.
            // Otherwise each line would overwrite the one before.
            if (k == "seg" || k == "table") s >> id, k += " " + id;
            m[k] = line;
        }
        return m;
    };
    auto built = read(VUN_F5_MANIFEST_BUILT), committed = read(VUN_F5_MANIFEST_COMMITTED);
    // A file that cannot be opened gives an empty map, and two empty maps would compare equal;
    // these assertions keep that from passing.
    ASSERT_FALSE(committed.empty()) << VUN_F5_MANIFEST_COMMITTED;
    ASSERT_FALSE(built.empty()) << VUN_F5_MANIFEST_BUILT;
    std::string differ;
    for (auto& [k, v] : committed)
        if (k != "icu" && built[k] != v) differ += " " + k;
    // The loop above reports keys that are missing or changed; this one adds keys that exist only
    // in the built data.
    for (auto& [k, v] : built)
        if (!committed.count(k)) differ += " " + k;
    EXPECT_TRUE(differ.empty()) << "generated data differs from the manifest in:" << differ
                                << "\n  committed: " << committed["icu"] << "\n  built with: " << built["icu"]
                                << "\n  (rewrite it on purpose with the target cpdata-manifest)";
}

}  // namespace
