// The admin block's header and fields: decimal and text fields in both
// character forms, the fresh block, the EBCDIC header against glibc's IBM500,
// the block dump, and the names of opcodes, codes and storage types.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/admin_text.h"
#include "support/trace_file.h"

namespace {

using admintest::Ascii;
using admintest::U16;

// A row drives both writers: value goes right-aligned into n characters, field is the exact text
// expected there, and result is 0 when the number fits or -1 when it does not.
struct NumCase {
    int value;
    int n;
    const char* field;
    int result;
};

// A number that does not fit still fills the field: a star in the first place, then as many of the
// last digits as there is room for. 1234 in 3 places gives "*34", and -123 gives "*23", so the
// sign is lost and only the star and the -1 mark the loss. INT_MIN in 5 places is the exception,
// with blanks after the star instead of digits.
const NumCase kNumCases[] = {
    {104, 11, "        104", 0},
    {0, 3, "  0", 0},
    {-5, 3, " -5", 0},
    {1234, 3, "*34", -1},
    {-123, 3, "*23", -1},
    {INT_MIN, 5, "*    ", -1},
    {-1, 2, "-1", 0},
    {7, 1, "7", 0},
    {-7, 1, "*", -1},
    {INT_MAX, 10, "2147483647", 0},
    {INT_MAX, 9, "*47483647", -1},
};

TEST(AdNumberFields, WriteInBothForms) {
    for (const NumCase& c : kNumCases) {
        char bytes[16];
        // The field starts at index 1, so a '#' stands on both sides of it. The widest row, 11
        // characters, ends at index 11 and leaves index 12 as its guard, within the 16 bytes.
        std::memset(bytes, '#', sizeof bytes);
        EXPECT_EQ(AdNumToUtf8(c.value, bytes + 1, c.n), c.result) << c.value << " in " << c.n;
        EXPECT_EQ(std::string(bytes + 1, static_cast<size_t>(c.n)), c.field) << c.value;
        EXPECT_EQ(bytes[0], '#');
        EXPECT_EQ(bytes[1 + c.n], '#') << "nothing after the field";
        VUN_UTF16 units[16];
        for (VUN_UTF16& u : units) u = u'#';
        EXPECT_EQ(AdNumToStr(c.value, units + 1, c.n), c.result);
        EXPECT_EQ(std::u16string(units + 1, static_cast<size_t>(c.n)), U16(c.field));
        EXPECT_EQ(units[1 + c.n], u'#');
    }
}

// With no room even for the star, the writers return -1 and must leave the buffer alone, including
// the byte before the field, which a negative width could reach.
TEST(AdNumberFields, EmptyOrNegativeWidthWritesNothing) {
    char bytes[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(AdNumToUtf8(5, bytes + 1, 0), -1);
    EXPECT_EQ(AdNumToUtf8(5, bytes + 1, -3), -1);
    EXPECT_EQ(std::string(bytes, 4), "####");
    VUN_UTF16 units[2] = {u'#', u'#'};
    EXPECT_EQ(AdNumToStr(5, units, 0), -1);
    EXPECT_EQ(units[0], u'#');
}

struct ReadCase {
    const char* field;
    int result;
};

// The reader skips leading blanks, takes an optional minus directly followed by digits, and stops
// at the first other character: " 12x" gives 12, but "x12" and "  - 3" have no digit where one is
// due and give -1. A plus sign is refused. Values above INT_MAX also give -1, so 2147483647 is
// read and 2147483648 is not. Since -1 is the failure result, a field holding the number -1 cannot
// be told from a bad one.
const ReadCase kReadCases[] = {
    {"    ", -1},
    {"  -7", -7},
    {" 12x", 12},
    {"x12", -1},
    {"  +5", -1},
    {"99999999999", -1},
    {"-", -1},
    {"  - 3", -1},
    {"2147483647", INT_MAX},
    {"2147483648", -1},
    {"        104", 104},
    {"0", 0},
    {"-0", 0},
    {"-2147483647", -INT_MAX},
};

TEST(AdNumberFields, ReadInBothForms) {
    for (const ReadCase& c : kReadCases) {
        // The length leaves out the terminating zero, as block fields have none and the readers
        // must go by n alone.
        const int n = static_cast<int>(std::strlen(c.field));
        EXPECT_EQ(AdUtf8ToNum(c.field, n), c.result) << '"' << c.field << '"';
        const std::u16string u = U16(c.field);
        EXPECT_EQ(AdStrToNum(u.data(), n), c.result) << '"' << c.field << '"';
    }
    EXPECT_EQ(AdUtf8ToNum("12", 0), -1);
    EXPECT_EQ(AdUtf8ToNum(nullptr, 4), -1);
}

TEST(AdTextFields, CutWholeCharactersAndBlankFill) {
    // A two-byte character at unit 19 of a 20-unit field does not fit: dropped, not split.
    std::u16string text(19, u'a');
    // This letter takes the bytes C3 A9 in UTF-8. After 19 one-byte letters only one byte of the
    // 20 is left, so a blank goes there.
    text += u'\u00e9';
    unsigned char ext[22];
    std::memset(ext, '#', sizeof ext);
    // Both ranges are half-open: ext + 21 is the first byte past the field and must keep its '#'.
    AdCvtStrToUtf8(text.data(), text.data() + 20, ext + 1, ext + 21);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ext + 1), 20), std::string(19, 'a') + " ");
    EXPECT_EQ(ext[0], '#');
    EXPECT_EQ(ext[21], '#');

    // U+0000 is a zero byte; an unpaired surrogate stops the conversion, the rest blank.
    const VUN_UTF16 withNul[5] = {u'a', 0, u'b', 0xD800, u'c'};
    // Three units convert before the surrogate, so bytes 3 to 5 are blanks; the 'c' behind the
    // surrogate is not picked up again.
    unsigned char out[6];
    AdCvtStrToUtf8(withNul, withNul + 5, out, out + 6);
    const unsigned char expected[6] = {'a', 0, 'b', ' ', ' ', ' '};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);

    // Back: short text blank-padded, ASCII one to one.
    const unsigned char in[5] = {'x', 'y', 0xC3, 0xA9, ' '};
    // The five input bytes make four units, because C3 A9 joins into one. The remaining four units
    // of the eight are blank fill.
    VUN_UTF16 units[8];
    AdCvtStrToUC(in, in + 5, units, units + 8);
    EXPECT_EQ(std::u16string(units, 8), u"xy\u00e9     ");
}

TEST(AdBlock, FreshBlockAndRecords) {
    AD_BLOCK block;
    // A non-zero fill shows that AdInitBlk writes the whole 36-byte header itself and does not
    // count on cleared memory.
    std::memset(&block, 0xEE, sizeof block);
    AdInitBlk(&block);
    // The layout is 11 letters and a zero byte, the version at 12, the type at 13, the record size
    // at 14 to 24 and the record count at 25 to 35, both as right-aligned decimal text.
    const unsigned char expected[36] = {'A', 'D', '-', 'E', 'Y', 'E', 'C', 'A', 'T', 'C', 'H', 0,
                                        1,   1,   ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '1', '0',
                                        '4', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '0'};
    EXPECT_EQ(std::memcmp(&block, expected, 36), 0);
    EXPECT_EQ(AdUtf8ToNum(block.recSize, 11), 104);
    EXPECT_EQ(AdUtf8ToNum(block.recCount, 11), 0);

    AD_RECORD rec;
    std::memset(&rec, 0x55, sizeof rec);
    AdInitRec(&rec);
    EXPECT_EQ(rec.opcode + rec.ser + rec.ex + rec.errcode, 0);
    for (VUN_UTF16 u : rec.body) ASSERT_EQ(u, u' ');
    AD_RECORD_EXT ext;
    std::memset(&ext, 0x55, sizeof ext);
    AdInitRecExt(&ext);
    EXPECT_EQ(ext.opcode + ext.ser + ext.ex + ext.errcode, 0);
    for (unsigned char b : ext.body) ASSERT_EQ(b, 0x20);
}

// The header in EBCDIC equals glibc's IBM500 of the same text; only the text
// fields change, and the way back restores them.
TEST(AdBlock, ForeignHeaderMatchesIconv) {
    std::vector<unsigned char> buf(AD_HEAD_LEN + AD_REC_EXT_LEN);
    auto* block = reinterpret_cast<AD_BLOCK*>(buf.data());
    AdInitBlk(block);
    AdNumToUtf8(1, block->recCount, 11);
    // The record gets the byte values 0 to 103, so a conversion that ran on past the header would
    // change some of them and show up in the comparison below.
    for (int i = 0; i < AD_REC_EXT_LEN; i++) buf[AD_HEAD_LEN + i] = static_cast<unsigned char>(i);
    const std::vector<unsigned char> before = buf;
    AdBlkConvertToForeign(block);

    // The piped text joins only the three text fields, 11 + 11 + 11 = 33 characters. The zero
    // byte, version and type are left out, so offset 11 of the iconv output matches offset 14 of
    // the block.
    FILE* p = popen("printf 'AD-EYECATCH        104          1' | iconv -f ASCII -t IBM500", "r");
    ASSERT_NE(p, nullptr);
    unsigned char ebcdic[64];
    const size_t n = fread(ebcdic, 1, sizeof ebcdic, p);
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(n, 33u);
    EXPECT_EQ(std::memcmp(buf.data(), ebcdic, 11), 0);
    EXPECT_EQ(buf[11], 0);
    EXPECT_EQ(std::memcmp(buf.data() + 14, ebcdic + 11, 22), 0);
    EXPECT_EQ(buf[12], 1);
    EXPECT_EQ(buf[13], 1);
    EXPECT_TRUE(std::equal(buf.begin() + AD_HEAD_LEN, buf.end(), before.begin() + AD_HEAD_LEN));

    AdBlkConvertFromForeign(block);
    EXPECT_EQ(buf, before);
}

TEST(AdBlock, TraceDump) {
    std::vector<unsigned char> buf(AD_HEAD_LEN + 2 * AD_REC_EXT_LEN, 0);
    auto* block = reinterpret_cast<AD_BLOCK*>(buf.data());
    AdInitBlk(block);
    block->type = AD_REPLY;
    AdNumToUtf8(2, block->recCount, 11);
    auto* recs = reinterpret_cast<AD_RECORD_EXT*>(buf.data() + AD_HEAD_LEN);
    // The initialisers follow the dump's columns: opcode, ser, ex and errcode appear under Op, S#,
    // Ex and Er, after the running number that starts at 0.
    recs[0] = {1, 0, 1, 0, {}};
    recs[1] = {21, 3, 1, 7, {}};
    {
        vuntest::TraceFile trace(2);
        AdTraceBlk(block);
        // A null block must be accepted; the checks below then look for the first block's lines.
        AdTraceBlk(nullptr);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("eyec AD-EYECATCH, vers 1, type AD_REPLY  , rec_size 104, rec_no 2\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("R# Op S# Ex Er  |\n"), std::string::npos);
        EXPECT_NE(text.find("----------------+\n"), std::string::npos);
        EXPECT_NE(text.find(" 0  1  0  1  0  |\n"), std::string::npos);
        EXPECT_NE(text.find(" 1 21  3  1  7  |\n"), std::string::npos);
    }
    {
        // A count beyond the capacity never walks past it; other types are "????".
        block->type = 9;
        AdNumToUtf8(ad_max_recs.load() + 5, block->recCount, 11);
        // The buffer holds exactly the capacity while the header claims five records more, so a
        // dump that trusted the count would read past the end. The capacity is loaded at run time
        // rather than written as a number because it can be raised.
        std::vector<unsigned char> big(AD_HEAD_LEN +
                                       static_cast<size_t>(ad_max_recs.load()) * AD_REC_EXT_LEN);
        std::memcpy(big.data(), buf.data(), AD_HEAD_LEN);
        vuntest::TraceFile trace(2);
        AdTraceBlk(reinterpret_cast<AD_BLOCK*>(big.data()));
        const std::string text = trace.Text();
        EXPECT_NE(text.find("type ????"), std::string::npos);
        size_t lines = 0;
        // The column heading also ends in "  |", hence the one extra match expected; the dashed
        // line ends in "+" and is not counted.
        for (size_t at = text.find("  |\n"); at != std::string::npos; at = text.find("  |\n", at + 1))
            lines++;
        EXPECT_EQ(lines, static_cast<size_t>(ad_max_recs.load()) + 1);  // records and the column line
    }
    {
        // The same block at trace level 1 must leave the file empty; the dump starts at level 2.
        vuntest::TraceFile trace(1);
        AdTraceBlk(block);
        EXPECT_EQ(trace.Text(), "");
    }
}

TEST(AdNames, OpcodesCodesAndStorageTypes) {
    EXPECT_EQ(Ascii(AdOpcodeText(21)), "AD_RZL_STRG");
    EXPECT_EQ(Ascii(AdOpcodeText(0)), "AD_GENERAL");
    EXPECT_EQ(Ascii(AdOpcodeText(94)), "AD_LOAD_INFO_V2");
    EXPECT_EQ(Ascii(AdOpcodeText(24)), "AD_OPCODE_24");
    EXPECT_EQ(Ascii(AdOpcodeText(200)), "AD_OPCODE_200");
    int named = 0;
    // An opcode without a name gets the text AD_OPCODE_ and its number, so rfind at position 0
    // counts the texts that do not start that way. Naming another opcode changes the total of 80.
    for (int op = 0; op < 256; op++)
        named += Ascii(AdOpcodeText(static_cast<unsigned char>(op))).rfind("AD_OPCODE_", 0) != 0;
    EXPECT_EQ(named, 80);

    VUN_UTF16 buf[21];
    EXPECT_EQ(Ascii(AdErrorText(-3, buf)), "ADEHEAD_DESTROYED");
    EXPECT_EQ(Ascii(buf), "ADEHEAD_DESTROYED");
    // A code without a name is written as a decimal into the caller's buffer, and that same buffer
    // is returned.
    EXPECT_EQ(AdErrorText(-7, buf), buf);
    EXPECT_EQ(Ascii(buf), "-7");
    const struct {
        int code;
        const char* name;
    } codes[] = {
        {0, "VUN_O_K"},         {-1, "ADEINVAL"},  {-2, "ADEBLKTOOLARGE"},     {-4, "ADEHEAPOVERFLOW"},
        {-5, "ADACCESSDENIED"}, {-6, "ADNOTRACE"}, {1, "ADCALLBACKNOTDEFINED"}};
    for (const auto& c : codes) EXPECT_EQ(Ascii(AdErrorText(c.code, buf)), c.name);

    EXPECT_EQ(Ascii(AdStrgText(14)), "14");
    EXPECT_EQ(Ascii(AdStrgText(90)), "PERM_TYPE_DUMP");
    EXPECT_EQ(Ascii(AdStrgText(17)), "PERM_TYPE_READALL_OFFSET_LC");
    // INT_MIN is written as a subtraction because 2147483648 does not fit an int; the fallback
    // must print it with all its digits.
    EXPECT_EQ(Ascii(AdStrgText(-2147483647 - 1)), "-2147483648");
}

}  // namespace
