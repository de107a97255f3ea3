// Bulk-read chunks at their bounds: the first record of a chunk whatever its
// kind, as many long texts as a chunk holds, the entry limit at and one past
// it, and long-text keys padded with blanks and zeros.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "runtime/u16string.h"

namespace {
using lgtest::B;
using lgtest::Block;
using lgtest::IntgRec;
using lgtest::LongPiece;
using lgtest::TextRec;

const int kBoundValues[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

std::u16string KeyOfBound(const VUN_UTF16* key) {
    return std::u16string(key, key + strnlenU16(key, LG_KEY_LEN));
}

std::u16string Numbered(const std::u16string& stem, int i) {
    std::u16string s = stem;
    for (char c : std::to_string(i)) s += static_cast<char16_t>(c);
    return s;
}

void LongText(std::vector<AD_RECORD>* recs, const std::u16string& key, const std::u16string& text) {
    for (int k = 0; k < 3; ++k) recs->push_back(LongPiece(key, text, k));
}

// One chunk into a bulk record; its result code.
int AddChunkOfBound(LgBulk* bulk, std::vector<AD_RECORD> recs, int* entries = nullptr) {
    const auto block = Block(std::move(recs));
    int records = 0, taken = 0;
    const int rc = LgIBulkAddChunk(bulk, B(block), static_cast<int>(block.size()), &records, &taken);
    if (entries != nullptr) *entries = taken;
    return rc;
}

// A chunk repeats the previous one when its very first record does, of
// whichever kind: two chunks that begin differently and go on alike are
// both taken.
TEST(LgReplyBounds, AChunkIsKnownByItsFirstRecordOfAnyKind) {
    const std::u16string text(200, u'x');
    const struct {
        const char* name;
        std::vector<AD_RECORD> (*head)(int chunk);
    } cases[] = {
        {"integer",
         [](int chunk) { return std::vector<AD_RECORD>{IntgRec(Numbered(u"I", chunk), kBoundValues)}; }},
        {"text", [](int chunk) { return std::vector<AD_RECORD>{TextRec(Numbered(u"T", chunk), u"v")}; }},
        {"long text",
         [](int chunk) {
             std::vector<AD_RECORD> recs;
             LongText(&recs, Numbered(u"L", chunk), std::u16string(200, u'y'));
             return recs;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LgBulk bulk;
        for (int chunk = 0; chunk < 2; ++chunk) {
            std::vector<AD_RECORD> recs = c.head(chunk);
            recs.push_back(IntgRec(u"SAME", kBoundValues));
            recs.push_back(TextRec(u"SAME", u"same"));
            LongText(&recs, u"SAME", text);
            EXPECT_EQ(AddChunkOfBound(&bulk, recs), 0) << chunk;
        }
        EXPECT_EQ(bulk.intg_no + bulk.text_no + bulk.ltext_no, 8);
        LgIBulkFree(&bulk);
    }
}

// A chunk of long texts only: every text joined, none lost or overwritten.
TEST(LgReplyBounds, AChunkFullOfLongTexts) {
    const int texts = LG_CHUNK / 3;
    std::vector<AD_RECORD> recs;
    for (int i = 0; i < texts; ++i)
        LongText(&recs, Numbered(u"LT", i),
                 std::u16string(LG_LTEXT_LEN, static_cast<char16_t>(u'A' + i % 26)));
    LgBulk bulk;
    int entries = 0;
    ASSERT_EQ(AddChunkOfBound(&bulk, recs, &entries), 0);
    EXPECT_EQ(entries, texts);
    ASSERT_EQ(bulk.ltext_no, texts);
    for (int i = 0; i < texts; ++i) {
        EXPECT_EQ(KeyOfBound(bulk.ltext[i].key), Numbered(u"LT", i));
        EXPECT_EQ(bulk.ltext[i].ltext[LG_LTEXT_LEN - 1], static_cast<char16_t>(u'A' + i % 26)) << i;
    }
    LgIBulkFree(&bulk);
}

// The entries a bulk read collects, at the limit and one past it (counted
// with entries of another kind already taken, so that no test array grows
// to a million).
TEST(LgReplyBounds, EntryLimitAtAndPastIt) {
    for (const int before : {LG_BULK_MAX_ENTRIES - 2, LG_BULK_MAX_ENTRIES - 1}) {
        LgBulk bulk;
        bulk.ltext_no = before;
        const int rc = AddChunkOfBound(&bulk, {IntgRec(u"ONE", kBoundValues), TextRec(u"TWO", u"two")});
        EXPECT_EQ(rc, before + 2 <= LG_BULK_MAX_ENTRIES ? 0 : LGEINTERN) << before;
        bulk.ltext_no = 0;
        LgIBulkFree(&bulk);
    }
}

// Blanks and zeros after a long text's key are not part of it, in any mix.
TEST(LgReplyBounds, LongTextKeysLoseTheirPadding) {
    const std::u16string padded[] = {
        u"AB" + std::u16string(18, u' '),
        u"AB" + std::u16string(18, u'\0'),
        u"AB " + std::u16string(17, u'\0'),
        u"AB\0 " + std::u16string(16, u' '),
    };
    for (const auto& key : padded) {
        std::vector<AD_RECORD> recs;
        LongText(&recs, key, std::u16string(200, u'z'));
        LgBulk bulk;
        ASSERT_EQ(AddChunkOfBound(&bulk, recs), 0);
        ASSERT_EQ(bulk.ltext_no, 1);
        EXPECT_EQ(std::u16string(bulk.ltext[0].key, bulk.ltext[0].key + LG_KEY_LEN),
                  u"AB" + std::u16string(18, u'\0'));
        LgIBulkFree(&bulk);
    }
}

}  // namespace
