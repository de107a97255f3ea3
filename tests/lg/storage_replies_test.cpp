// Admin-storage replies: which record answers a single read, the modes of a
// short text, and bulk-read chunks with long texts joined from their pieces,
// repeated chunks, cut texts and failed growth.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "runtime/u16string.h"
#include "support/trace_file.h"

namespace {
using lgtest::B;
using lgtest::Block;
using lgtest::IntgRec;
using lgtest::LongPiece;
using lgtest::TextRec;
using lgtest::U;

// The ten values differ from each other, so a swapped position shows, and the last two reach both
// ends of the range to catch a lost sign or a cut number.
const int kValues[10] = {0, 1, -2, 3, 4, 50, 6, -7, static_cast<int>(0x80000001U), 2147483647};

// A key of LG_KEY_LEN units has no terminator, so the length is bounded by the field.
std::u16string Key(const VUN_UTF16* key) { return std::u16string(key, key + strnlenU16(key, LG_KEY_LEN)); }

TEST(LgSingleReply, TheFirstGoodRecordAnswers) {
    // First record: no entry under the 7-bit key; the second carries it.
    auto block = Block({IntgRec(u"KEY", kValues, 21, 4), IntgRec(u"KEY", kValues)});
    // The first record carries error code 4, no entry. The reader must go on to the second one and
    // not report the first one's failure.
    LG_INTG_ENTRY e{};
    ASSERT_EQ(LgIReadSingleReply(B(block), static_cast<int>(block.size()), LG_STRG_INTG, false, &e, nullptr),
              0);
    EXPECT_EQ(Key(e.key), u"KEY");
    // A key shorter than its field comes back terminated, without the padding.
    EXPECT_EQ(e.key[3], 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(e.intg[i], kValues[i]);
}

// A reply block the reader refuses (cut inside its first record) is -1 for
// each reader of replies, with the line of its kind.
TEST(LgSingleReply, ABlockTheReaderRefusesIsAnInternalError) {
    auto block = Block({IntgRec(u"KEY", kValues), IntgRec(u"KEY", kValues)});
    // The block's head is whole and just 8 bytes of the first record follow, so the failure comes
    // from reading a record and not from the head.
    const int cut = AD_HEAD_LEN + 8;
    // The lambdas capture nothing and so convert to plain function pointers, which lets three
    // readers with different parameters share one table.
    const struct {
        const char* what;
        int (*read)(const AD_BLOCK*, int);
        const char* line;
    } cases[] = {
        {"single read",
         [](const AD_BLOCK* b, int n) {
             LG_INTG_ENTRY e{};
             return LgIReadSingleReply(b, n, LG_STRG_INTG, false, &e, nullptr);
         },
         "LgIGetSingleIntgAdm: AdReadRec failed ("},
        {"bulk read",
         [](const AD_BLOCK* b, int n) {
             LgBulk bulk;
             int records = 0, entries = 0;
             const int rc = LgIBulkAddChunk(&bulk, b, n, &records, &entries);
             // The bulk is released on the failing path too; a refused chunk does not relieve the
             // caller of that.
             LgIBulkFree(&bulk);
             return rc;
         },
         "LgIGetAllAdm2: AdReadRec (rc="},
        {"dump", [](const AD_BLOCK* b, int n) { return LgIDumpReply(b, n); }, "LgDumpAdm: AdReadRec (rc="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vuntest::TraceFile trace(1);
        EXPECT_EQ(c.read(B(block), cut), LGEINTERN);
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
    }
}

TEST(LgSingleReply, RefusedRecordsOnlyMeanNoEntry) {
    // On their own these codes map to three different results, two of them not LGENOENT. When no
    // record answers, a single read reports "no entry" whatever the code was.
    for (int errcode : {4, 9, 5}) {
        auto block = Block({IntgRec(u"KEY", kValues, 21, errcode), IntgRec(u"KEY", kValues, 21, errcode)});
        LG_INTG_ENTRY e{};
        EXPECT_EQ(
            LgIReadSingleReply(B(block), static_cast<int>(block.size()), LG_STRG_INTG, false, &e, nullptr),
            LGENOENT);
    }
    auto wrongOpcode = Block({IntgRec(u"KEY", kValues)});
    // The opcode is changed in the finished block, in the record that follows the head. The length
    // stays right, so the block can be read and the record is passed over for its opcode.
    reinterpret_cast<AD_RECORD_EXT*>(wrongOpcode.data() + AD_HEAD_LEN)->opcode = AD_RZL;
    LG_INTG_ENTRY e{};
    EXPECT_EQ(LgIReadSingleReply(B(wrongOpcode), static_cast<int>(wrongOpcode.size()), LG_STRG_INTG, false,
                                 &e, nullptr),
              LGENOENT);
}

TEST(LgSingleReply, TwentyUnitKeysComeBackUnterminated) {
    auto block = Block({TextRec(u"ABCDEFGHIJKLMNOPQRST", u"value")});
    LG_TEXT_ENTRY e{};
    // The text is filled beforehand so that the terminator after "value" must come from the reader
    // and not from the initialisation.
    for (auto& u : e.text) u = u'#';
    ASSERT_EQ(LgIReadSingleReply(B(block), static_cast<int>(block.size()), LG_STRG_TEXT, false, nullptr, &e),
              0);
    // All 20 units of the key are in use, so it is compared by its length; reading up to a
    // terminator would run on into whatever follows the key.
    EXPECT_EQ(std::u16string(e.key, e.key + 20), u"ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(U(e.text), u"value");
}

TEST(LgSingleReply, TextAndRawModes) {
    const std::u16string forty(40, u'x');
    auto full = Block({TextRec(u"K", forty)});
    LG_TEXT_ENTRY e{};
    ASSERT_EQ(LgIReadSingleReply(B(full), static_cast<int>(full.size()), LG_STRG_TEXT, false, nullptr, &e),
              0);
    // Forty units fill the stored text, so the comparison covers exactly that many and does not
    // count on a terminator.
    EXPECT_EQ(std::u16string(e.text, e.text + 40), forty);
    auto padded = Block({TextRec(u"K", u"ab  ")});
    // Raw mode returns the 40 units with their padding: "ab" and 38 blanks. The same record read
    // without it, below, ends after "ab"; the entry still holds the blanks of this call then, so
    // the reader has to write the terminator itself.
    ASSERT_EQ(LgIReadSingleReply(B(padded), static_cast<int>(padded.size()), LG_STRG_TEXT, true, nullptr, &e),
              0);
    EXPECT_EQ(std::u16string(e.text, e.text + 40), u"ab" + std::u16string(38, u' '));
    ASSERT_EQ(
        LgIReadSingleReply(B(padded), static_cast<int>(padded.size()), LG_STRG_TEXT, false, nullptr, &e), 0);
    EXPECT_EQ(U(e.text), u"ab");
}

// A readable record of the wrong kind is an internal error, unlike a record with an error code,
// which means no entry. A block one byte short and a null block give the same result.
TEST(LgSingleReply, BrokenBlocksAndWrongKinds) {
    auto block = Block({TextRec(u"K", u"v")});
    LG_INTG_ENTRY i{};
    EXPECT_EQ(LgIReadSingleReply(B(block), static_cast<int>(block.size()), LG_STRG_INTG, false, &i, nullptr),
              LGEINTERN);
    EXPECT_EQ(
        LgIReadSingleReply(B(block), static_cast<int>(block.size()) - 1, LG_STRG_INTG, false, &i, nullptr),
        LGEINTERN);
    EXPECT_EQ(LgIReadSingleReply(nullptr, 0, LG_STRG_INTG, false, &i, nullptr), LGEINTERN);
}

TEST(LgSingleReply, StorageCodesMapToLayerCodes) {
    EXPECT_EQ(LgIMapAdtl2LgRc(4), LGENOENT);
    EXPECT_EQ(LgIMapAdtl2LgRc(9), LGEACCESSDENIED);
    EXPECT_EQ(LgIMapAdtl2LgRc(5), LGEINTERN);
    // 0 is no success here: the mapping is meant for a code already known to be a failure, so a
    // caller has to test for 0 first.
    EXPECT_EQ(LgIMapAdtl2LgRc(0), LGEINTERN);
}

// The names are different for i below 6760, where the last digit would pass 9. 27 gives "EBB-0"
// and 289 gives "ELD-0".
std::u16string Name(int i) {
    return u"E" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26 % 26)) +
           std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u"-" +
           std::u16string(1, static_cast<char16_t>(u'0' + i / 676));
}

// A bulk read fed chunk by chunk as the caller would: the next offset
// counts whole entries, a short chunk ends it.
struct Feed {
    LgBulk bulk;
    int rc = 0;
    int offset = 0;
    bool more = true;
    // A failed ASSERT leaves the test early; the destructor releases the lists in that case too.
    ~Feed() { LgIBulkFree(&bulk); }
    void Chunk(std::vector<AD_RECORD> recs) {
        auto block = Block(std::move(recs));
        int records = 0, entries = 0;
        rc = LgIBulkAddChunk(&bulk, B(block), static_cast<int>(block.size()), &records, &entries);
        offset += entries;
        // Fullness is judged by the records, not by the entries: a long text takes three records
        // but counts as one entry, so a full chunk may well bring fewer than LG_CHUNK entries.
        more = rc == 0 && records >= LG_CHUNK;
    }
};

TEST(LgBulk, ChunksOfIntegersUpToTheShortOne) {
    // The totals lie around the chunk limit. A total that is an exact multiple needs one more
    // request, whose empty chunk tells that nothing follows; hence total / LG_CHUNK + 1.
    for (int total : {0, 289, 290, 291, 300}) {
        Feed f;
        f.bulk.kind = LG_STRG_INTG;
        int requests = 0;
        while (f.more) {
            std::vector<AD_RECORD> recs;
            for (int i = f.offset; i < std::min(total, f.offset + LG_CHUNK); ++i)
                recs.push_back(IntgRec(Name(i), kValues, 11));
            ++requests;
            f.Chunk(recs);
            ASSERT_EQ(f.rc, 0);
        }
        EXPECT_EQ(f.bulk.intg_no, total);
        EXPECT_EQ(requests, total / LG_CHUNK + 1) << total;
        // With a total of 0 there is no last entry to look at.
        if (total > 0) {
            EXPECT_EQ(Key(f.bulk.intg[total - 1].key), Name(total - 1));
        }
    }
}

TEST(LgBulk, ErrorRecordsAreNotCounted) {
    Feed f;
    f.bulk.kind = LG_STRG_TEXT;
    f.bulk.raw = false;
    // Codes 4 and 9 are passed over and B is the one entry kept. Its trailing blanks go because
    // the read is not raw.
    f.Chunk({TextRec(u"A", u"x", 12, 4), TextRec(u"B", u"y  ", 12), TextRec(u"C", u"z", 12, 9)});
    ASSERT_EQ(f.rc, 0);
    ASSERT_EQ(f.bulk.text_no, 1);
    EXPECT_EQ(U(f.bulk.text[0].text), u"y");
}

// The line of each short text read: the value, a raw text read's records as
// logon groups, and in a read of every kind "logon group" for a group's
// record in place of its value (a record whose eyecatcher differs in its
// last unit is no group's).
TEST(LgBulk, EachTextReadShowsItsEntriesItsWay) {
    lgtest::Lgfav fav;
    fav.name = u"KEY";
    const LG_TEXT_ENTRY stored = lgtest::Entry(fav);
    const std::u16string group(stored.text, stored.text + 40);
    std::u16string nearGroup = group;
    // "LG_EYECAT" has nine units, so index 8 is its T; the trace then shows LG_EYECAX as an
    // ordinary value.
    nearGroup[8] = u'X';  // the eyecatcher's last unit
    const struct {
        const char* what;
        int bulkKind;  // 0: a single read
        bool raw;
        const std::u16string* value;
        const char* line;
    } cases[] = {
        {"single, group record", 0, false, &group, "LgIGetSingleTextAdm: AdtlStrgRspGetText KEY = LG_EYECAT"},
        {"text, raw", LG_STRG_TEXT, true, nullptr,
         "LgIGetAllTextAdm: AdtlStrgRspGetText KEY                  (logon group)\n"},
        {"text", LG_STRG_TEXT, false, &group,
         "LgIGetAllTextAdm: AdtlStrgRspGetText KEY                  = LG_EYECAT"},
        {"all, group record", LG_STRG_ALL, true, &group,
         "LgIGetAllAdm2: AdtlStrgRspGetText KEY = logon group\n"},
        {"all, eyecatcher's last unit differs", LG_STRG_ALL, true, &nearGroup,
         "LgIGetAllAdm2: AdtlStrgRspGetText KEY = LG_EYECAX"},
        {"all", LG_STRG_ALL, true, nullptr, "LgIGetAllAdm2: AdtlStrgRspGetText KEY = plain\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null value stands for the text "plain". The raw text read still labels that record a
        // logon group, as it goes by the kind of read and not by the content; the read of every
        // kind does look at the eyecatcher.
        const auto block =
            Block({c.value != nullptr ? TextRec(u"KEY", *c.value, 12) : TextRec(u"KEY", u"plain")});
        vuntest::TraceFile trace(2);
        if (c.bulkKind == 0) {
            LG_TEXT_ENTRY e{};
            ASSERT_EQ(LgIReadSingleReply(B(block), static_cast<int>(block.size()), LG_STRG_TEXT, c.raw,
                                         nullptr, &e),
                      0);
        } else {
            LgBulk bulk;
            bulk.kind = static_cast<LG_STRG_KIND>(c.bulkKind);
            bulk.raw = c.raw;
            int records = 0, entries = 0;
            // The entry count is taken from the chunk itself, so both bulk kinds must count the
            // one text no matter how the trace words it.
            ASSERT_EQ(LgIBulkAddChunk(&bulk, B(block), static_cast<int>(block.size()), &records, &entries),
                      0);
            EXPECT_EQ(entries, 1);
            LgIBulkFree(&bulk);
        }
        EXPECT_NE(trace.TextWithoutThreadIds().find(c.line), std::string::npos)
            << trace.TextWithoutThreadIds();
    }
}

TEST(LgBulk, RawModeCarriesGroupRecordsWhole) {
    lgtest::Lgfav fav;
    fav.name = u"LG1";
    lgtest::Mapped(fav.ip, 10, 1, 2, 3);
    fav.id = 3;
    fav.type = 202;
    fav.time_reread = 300;
    fav.logon_reread = 7;
    fav.port = 3201;
    const LG_TEXT_ENTRY stored = lgtest::Entry(fav);
    Feed f;
    f.bulk.kind = LG_STRG_TEXT;
    // A group's record holds its address and numbers beside readable text. Raw mode hands over the
    // 40 units unchanged, so no part is lost to the cutting of blanks before the list is built.
    f.bulk.raw = true;
    f.Chunk({TextRec(u"LG1", std::u16string(stored.text, stored.text + 40), 12)});
    ASSERT_EQ(f.rc, 0);
    ASSERT_EQ(f.bulk.text_no, 1);
    void* list = nullptr;
    int count = 0;
    ASSERT_EQ(LgIBuildList(LG_KIND_LB, f.bulk.text, 1, 40, &list, &count), 0);
    ASSERT_EQ(count, 1);
    const LG_LIST& e = *static_cast<LG_LIST*>(list);
    EXPECT_EQ(U(e.group), u"LG1");
    // The record holds the mapped form of the IPv4 address; the list shows it as plain dotted
    // text.
    EXPECT_EQ(U(e.addr), u"10.1.2.3");
    EXPECT_EQ(U(e.serv), u"3201");
    EXPECT_EQ(U(e.release), u"753");
    EXPECT_EQ(e.group_id, 3);
    EXPECT_EQ(e.fav_type, 202);
    EXPECT_EQ(e.time_reread, 300);
    EXPECT_EQ(e.logon_reread, 7);
    EXPECT_TRUE(e.lb_active);
}

TEST(LgBulk, LongTextsBesideIntegersAndShortTexts) {
    // The three letters match the pieces of 70, 70 and 60 units, so pieces that are swapped,
    // missing or joined at the wrong place change the result.
    const std::u16string text =
        std::u16string(70, u'a') + std::u16string(70, u'b') + std::u16string(60, u'c');
    Feed f;
    f.Chunk({IntgRec(u"I", kValues, 21), TextRec(u"S", u"short"), LongPiece(u"L", text, 0),
             LongPiece(u"L", text, 1), LongPiece(u"L", text, 2), LongPiece(u"M", u"m", 0),
             LongPiece(u"M", u"m", 1), LongPiece(u"M", u"m", 2)});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.bulk.intg_no, 1);
    EXPECT_EQ(f.bulk.text_no, 1);
    ASSERT_EQ(f.bulk.ltext_no, 2);
    EXPECT_EQ(Key(f.bulk.ltext[0].key), u"L");
    EXPECT_EQ(std::u16string(f.bulk.ltext[0].ltext, f.bulk.ltext[0].ltext + 200), text);
    EXPECT_EQ(f.bulk.ltext[1].ltext[0], u'm');
    // Eight records make four entries: I, S, L and M. The offset for the next request must count a
    // long text once; "m" also comes in three pieces although it has a single unit.
    EXPECT_EQ(f.offset, 4);
}

TEST(LgBulk, PiecesOutOfOrderFail) {
    const std::u16string t(200, u't');
    // In turn: a text that does not begin with piece 0, a key that changes between pieces, a
    // foreign record between pieces, and a text whose last piece never comes.
    const std::vector<std::vector<AD_RECORD>> bad = {
        {LongPiece(u"L", t, 1), LongPiece(u"L", t, 0), LongPiece(u"L", t, 2)},
        {LongPiece(u"L", t, 0), LongPiece(u"X", t, 1), LongPiece(u"L", t, 2)},
        {LongPiece(u"L", t, 0), TextRec(u"S", u"s"), LongPiece(u"L", t, 1), LongPiece(u"L", t, 2)},
        {LongPiece(u"L", t, 0), LongPiece(u"L", t, 1)},  // cut at the end of a short chunk
    };
    for (const auto& recs : bad) {
        Feed f;
        f.Chunk(recs);
        EXPECT_EQ(f.rc, LGEINTERN);
    }
}

// A piece's length byte must be its piece's: 70, 70, 60. One short or one
// past the length fails the read, as does another piece's length.
TEST(LgBulk, APieceOfAnotherLengthFails) {
    const std::u16string t(200, u't');
    struct Case {
        int piece;
        int length;
    };
    for (const Case c : {Case{0, 60}, Case{0, 69}, Case{0, 71}, Case{1, 60}, Case{1, 71}, Case{2, 59},
                         Case{2, 61}, Case{2, 70}}) {
        std::vector<AD_RECORD> recs{LongPiece(u"L", t, 0), LongPiece(u"L", t, 1), LongPiece(u"L", t, 2)};
        // Byte 3 of the body holds the piece's length. It is changed after the record is built, so
        // the text itself stays valid and the length is the one thing wrong.
        reinterpret_cast<unsigned char*>(recs[c.piece].body)[3] = static_cast<unsigned char>(c.length);
        Feed f;
        f.Chunk(recs);
        EXPECT_EQ(f.rc, LGEINTERN) << "piece " << c.piece << " of length " << c.length;
        // The pieces before the bad one were good, yet no half-joined text may appear in the list.
        EXPECT_EQ(f.bulk.ltext_no, 0);
    }
}

TEST(LgBulk, ATextCutByAFullChunkIsReadAgain) {
    const std::u16string t(200, u't');
    Feed f;
    std::vector<AD_RECORD> first;
    // LG_CHUNK - 2 integers and two pieces fill the chunk exactly. The full chunk makes the cut
    // text no error, unlike the same cut in a short one.
    for (int i = 0; i < LG_CHUNK - 2; ++i) first.push_back(IntgRec(Name(i), kValues, 21));
    first.push_back(LongPiece(u"L", t, 0));
    first.push_back(LongPiece(u"L", t, 1));
    f.Chunk(first);
    ASSERT_EQ(f.rc, 0);
    EXPECT_TRUE(f.more);
    // The unfinished text is not counted, so the next request starts at it and brings piece 0
    // again. The two pieces already seen have to be dropped, or the text would fail on order or
    // appear twice.
    EXPECT_EQ(f.offset, LG_CHUNK - 2);
    f.Chunk({LongPiece(u"L", t, 0), LongPiece(u"L", t, 1), LongPiece(u"L", t, 2)});
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.bulk.ltext_no, 1);
    EXPECT_EQ(f.bulk.intg_no, LG_CHUNK - 2);
}

std::vector<AD_RECORD> FullChunk() {
    std::vector<AD_RECORD> chunk;
    for (int i = 0; i < LG_CHUNK; ++i) chunk.push_back(IntgRec(Name(i), kValues, 21));
    return chunk;
}

TEST(LgBulk, AChunkRepeatingThePreviousOneEndsTheRead) {
    const std::vector<AD_RECORD> chunk = FullChunk();
    Feed f;
    f.bulk.kind = LG_STRG_INTG;
    f.Chunk(chunk);
    ASSERT_EQ(f.rc, 0);
    // The chunk is full, so without this check a server that ignores the offset would keep the
    // caller asking for ever.
    f.Chunk(chunk);
    EXPECT_EQ(f.rc, LGEINTERN);
}

void* FailingRealloc(void*, size_t) {
    errno = ENOMEM;
    return nullptr;
}

TEST(LgBulk, FailedGrowthAtTheSecondChunkGivesNoMemory) {
    Feed f;
    f.bulk.kind = LG_STRG_INTG;
    // The first chunk is stored with the real realloc, so the failure meets a bulk that already
    // owns a list.
    f.Chunk(FullChunk());
    ASSERT_EQ(f.rc, 0);
    std::vector<AD_RECORD> second{IntgRec(u"LAST", kValues, 21)};
    auto block = Block(second);
    int records = 0, entries = 0;
    vuntest::TraceFile trace(1);
    lg_realloc = FailingRealloc;
    const int rc = LgIBulkAddChunk(&f.bulk, B(block), static_cast<int>(block.size()), &records, &entries);
    // The hook is global and is put back before the checks, so a failing check cannot leave it set
    // for later tests.
    lg_realloc = std::realloc;
    EXPECT_EQ(rc, LGENOMEM);
    EXPECT_NE(trace.TextWithoutThreadIds().find("LgIGetAllIntgAdm: reallocR (rc=Cannot allocate memory)"),
              std::string::npos)
        << trace.TextWithoutThreadIds();
    // The list of the first chunk is still owned after the failure and is released here. The
    // pointer and the count are reset with it, as the destructor of Feed calls the same function
    // again.
    LgIBulkFree(&f.bulk);
    EXPECT_EQ(f.bulk.intg, nullptr);
    EXPECT_EQ(f.bulk.intg_no, 0);
}

}  // namespace
