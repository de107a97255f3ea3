// Admin-storage records: raw and text values by type, the LGFAV record of each
// version with its trace lines, the EBCDIC texts of a reply for a foreign peer,
// and the names of the favourite types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "admin/admin_internal.h"
#include "admin/admin_text.h"
#include "support/trace_file.h"

namespace {

using admintest::Ascii;

// Builds an internal record with UTF-16 text. The name may have up to 20 units, bytes 4 to 43,
// because the value starts at byte 44, unit 22. What is not set here stays as AdInitRec left it.
AD_RECORD Storage(unsigned char type, const std::u16string& name) {
    AD_RECORD r;
    AdInitRec(&r);
    r.opcode = AD_RZL_STRG;
    unsigned char* b = reinterpret_cast<unsigned char*>(r.body);
    b[0] = type;
    b[1] = static_cast<unsigned char>(name.size());
    b[2] = 0;
    // The value length that the trace shows as VL; the 0 before it is the offset, VO, and the name
    // length is NL.
    b[3] = 76;
    for (size_t i = 0; i < name.size(); i++) r.body[2 + i] = name[i];
    return r;
}

// A byte view into the record itself, so writing through it changes r. Header, version and number
// fields are set this way, while text is set by unit.
unsigned char* BodyBytes(AD_RECORD& r) { return reinterpret_cast<unsigned char*>(r.body); }

// Fills the whole external record with one known byte, so that a test can tell which bytes a
// conversion left alone.
AD_RECORD_EXT FilledExt(unsigned char fill) {
    AD_RECORD_EXT e;
    std::memset(&e, fill, sizeof e);
    return e;
}

TEST(AdStorageRecords, IntegerValuesStayRawBothWays) {
    AD_RECORD r = Storage(21, u"LG_COUNT");
    // The pattern has no repeats (0, 3, 6 up to 225), so a shifted or swapped byte would show in
    // the comparison.
    for (int i = 0; i < 76; i++) BodyBytes(r)[44 + i] = static_cast<unsigned char>(i * 3);
    AD_RECORD_EXT e = FilledExt(0);
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(e.body[0], 21);
    // Outside, a name takes one byte per character here: 20 bytes from 4 to 23, so the value
    // starts at 24 instead of 44.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 4), 20), "LG_COUNT" + std::string(12, ' '));
    EXPECT_EQ(std::memcmp(e.body + 24, BodyBytes(r) + 44, 76), 0);
    AD_RECORD back;
    std::memset(&back, 0, sizeof back);
    AdCvtRecToInt(&e, &back);
    // The integers are not swapped in either direction, so the same 76 bytes must return.
    EXPECT_EQ(std::memcmp(BodyBytes(back) + 44, BodyBytes(r) + 44, 76), 0);
    EXPECT_EQ(std::u16string(back.body + 2, 8), u"LG_COUNT");
}

TEST(AdStorageRecords, TextValuesAndTheLgfavRecord) {
    AD_RECORD r = Storage(22, u"SPACE");
    const std::u16string text = u"ordinary text value";
    // Unit 22 is byte 44: four header bytes plus 20 name units of two bytes.
    for (size_t i = 0; i < text.size(); i++) r.body[22 + i] = text[i];
    AD_RECORD_EXT e = FilledExt(0);
    AdCvtRecToExt(&r, &e);
    // The text has 19 characters and is followed by 57 blanks, which gives the full 76.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 24), 76),
              "ordinary text value" + std::string(57, ' '));

    // The same entry with an LGFAV record of version 4: field by field, 64..99 untouched.
    AD_RECORD f = Storage(22, u"SPACE");
    const std::u16string eyec = u"LG_EYECAT";
    for (size_t i = 0; i < eyec.size(); i++) f.body[22 + i] = eyec[i];
    unsigned char* b = BodyBytes(f);
    // Byte 62 is value byte 18, just behind the nine units of the eye-catcher. It selects the
    // layout of the bytes that follow.
    b[62] = 4;
    b[65] = 7;    // ID
    b[66] = 202;  // TYPE
    b[67] = 0x01;
    b[68] = 0x2C;  // TIME_REREAD 300
    b[71] = 0x0C;
    b[72] = 0xE4;  // SRV 3300
    const std::u16string rel = u"753 ";
    // Unit 37 is byte 74, so byte 73 is a gap between the service and the release that the
    // external form does not have.
    for (size_t i = 0; i < 4; i++) f.body[37 + i] = rel[i];
    b[82 + 10] = 0xFF;  // address bytes
    // A filler that none of the fields uses, which makes the untouched tail visible.
    AD_RECORD_EXT fe = FilledExt(0x5A);
    AdCvtRecToExt(&f, &fe);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fe.body + 24), 9), "LG_EYECAT");
    // Up to the service, external positions are 29 lower: the name shrinks by 20 bytes and the
    // eye-catcher by 9, so 62 becomes 33 and 65 becomes 36.
    EXPECT_EQ(fe.body[33], 4);
    EXPECT_EQ(fe.body[36], 7);
    EXPECT_EQ(fe.body[37], 202);
    EXPECT_EQ(fe.body[38], 0x01);
    EXPECT_EQ(fe.body[39], 0x2C);
    EXPECT_EQ(fe.body[42], 0x0C);
    EXPECT_EQ(fe.body[43], 0xE4);
    // The dropped gap byte puts the release at 44, and its four units shrink to four bytes, so the
    // address starts at 48.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fe.body + 44), 4), "753 ");
    // Address byte 10: 82 + 10 inside is 48 + 10 outside.
    EXPECT_EQ(fe.body[58], 0xFF);
    // The address ends at 63, and the record writes nothing behind it although a value could reach
    // up to 99.
    for (int i = 64; i < 100; i++) ASSERT_EQ(fe.body[i], 0x5A) << i;
    AD_RECORD back;
    std::memset(&back, 0, sizeof back);
    AdCvtRecToInt(&fe, &back);
    // Eleven bytes cover 62 to 72, the version through the service; the address and the release
    // are compared separately.
    EXPECT_EQ(std::memcmp(BodyBytes(back) + 62, BodyBytes(f) + 62, 11), 0);
    EXPECT_EQ(std::memcmp(BodyBytes(back) + 82, BodyBytes(f) + 82, 16), 0);
    EXPECT_EQ(std::u16string(back.body + 37, 4), rel);
}

TEST(AdStorageRecords, LgfavVersionTwoTraceAndUnknownVersion) {
    AD_RECORD f = Storage(32, u"PUBLIC");
    const std::u16string eyec = u"LG_EYECAT";
    for (size_t i = 0; i < eyec.size(); i++) f.body[22 + i] = eyec[i];
    unsigned char* b = BodyBytes(f);
    b[62] = 2;
    const unsigned char v4[4] = {127, 0, 0, 1};
    // Version 2 keeps its IPv4 address directly behind the version byte, which leaves bytes 82 to
    // 87 free for the fields that version 4 has at 65 to 70.
    std::memcpy(b + 63, v4, 4);
    b[71] = 0x0C;
    b[72] = 0xE4;  // SRV 3300
    b[82] = 3;
    b[83] = 202;
    b[84] = 0x01;
    b[85] = 0x2C;
    b[86] = 0x00;
    b[87] = 0x14;
    AD_RECORD_EXT e = FilledExt(0);
    {
        // The block ends this trace before the next one starts, so the two conversions are read
        // separately.
        vuntest::TraceFile trace(2);
        AdCvtRecToExt(&f, &e);
        const std::string text = trace.Text();
        // The name is padded to 20 characters in the trace, which is why blanks stand before the
        // comma.
        EXPECT_NE(text.find("LGFAV NAME=PUBLIC              , VERS=2, ADDR=127.0.0.1, SRV=3300"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("ID=3, TYPE=202 (WEIGHTED_ROUND_ROBIN), TIME_REREAD=300, LOGON_REREAD=20"),
                  std::string::npos)
            << text;
    }
    // Internal bytes 82 to 87 arrive at 48 to 53, the place where version 4 has its address.
    EXPECT_EQ(e.body[48], 3);
    EXPECT_EQ(e.body[49], 202);
    EXPECT_EQ(e.body[50], 0x01);
    EXPECT_EQ(e.body[51], 0x2C);
    EXPECT_EQ(e.body[52], 0x00);
    EXPECT_EQ(e.body[53], 0x14);

    // Version 5: header bytes, name and version byte only.
    b[62] = 5;
    // A new filler, so that bytes written by the version 2 conversion cannot be mistaken for
    // output of this one.
    AD_RECORD_EXT v5 = FilledExt(0x11);
    {
        vuntest::TraceFile trace(2);
        AdCvtRecToExt(&f, &v5);
        EXPECT_NE(trace.Text().find("AdCvtRecRzlStrgToExt: unknown version 5\n"), std::string::npos)
            << trace.Text();
    }
    EXPECT_EQ(v5.body[0], 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v5.body + 4), 6), "PUBLIC");
    EXPECT_EQ(v5.body[33], 5);
    // Not even the eye-catcher is written for an unknown version; of the value area only byte 33
    // may differ from the filler.
    for (int i = 24; i < 100; i++) {
        if (i == 33) continue;
        ASSERT_EQ(v5.body[i], 0x11) << i;
    }
}

// Versions 3 and 4 name the 16-byte address; only version 4 has the second
// line, from bytes 36 on; a name of 20 characters travels whole; versions 0
// and 5 are unknown; a value that only starts like the eye-catcher is text.
TEST(AdStorageRecords, LgfavVersionsThreeAndFour) {
    // Exactly 20 characters, so no blank is left at the end and a cut by one character would show.
    const std::u16string name = u"GROUP_OF_TWENTY_CHRS";
    AD_RECORD f = Storage(32, name);
    const std::u16string eyec = u"LG_EYECAT";
    for (size_t i = 0; i < eyec.size(); i++) f.body[22 + i] = eyec[i];
    unsigned char* b = BodyBytes(f);
    b[71] = 0x0C;
    b[72] = 0xE5;  // SRV 3301
    const std::u16string rel = u"R742";
    for (size_t i = 0; i < rel.size(); i++) f.body[37 + i] = rel[i];
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    std::memcpy(b + 82, v6, 16);
    // These six bytes are set for both versions in the loop, so a missing second trace line for
    // version 3 comes from the version and not from empty fields.
    b[65] = 9;    // ID of version 4
    b[66] = 150;  // TYPE
    b[67] = 0x00;
    b[68] = 0x3C;  // TIME_REREAD 60
    b[69] = 0x00;
    b[70] = 0x0A;  // LOGON_REREAD 10
    for (unsigned char vers : {3, 4}) {
        SCOPED_TRACE(int{vers});
        b[62] = vers;
        AD_RECORD_EXT e = FilledExt(0);
        vuntest::TraceFile trace(2);
        AdCvtRecToExt(&f, &e);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("] LGFAV NAME=GROUP_OF_TWENTY_CHRS, VERS=" + std::to_string(vers) +
                            ", ADDR=2001:db8::7, SRV=3301, REL=R742\n"),
                  std::string::npos)
            << text;
        // The comparison demands the line for version 4 and its absence for version 3. Type 150
        // lies inside the range 101 to 200 that is named RANDOM.
        EXPECT_EQ(
            text.find("ID=9, TYPE=150 (RANDOM), TIME_REREAD=60, LOGON_REREAD=10\n") != std::string::npos,
            vers == 4)
            << text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 4), 20), "GROUP_OF_TWENTY_CHRS");
        // The empty name makes sure that the 20 units compared below come from the conversion.
        AD_RECORD back = Storage(0, u"");
        AdCvtRecToInt(&e, &back);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(back.body + 2), 20), name);
    }
    // The numbers on both sides of the known range. The trace has to name the version that was
    // found.
    for (unsigned char vers : {0, 5}) {
        b[62] = vers;
        AD_RECORD_EXT e = FilledExt(0);
        vuntest::TraceFile trace(2);
        AdCvtRecToExt(&f, &e);
        EXPECT_NE(trace.Text().find("AdCvtRecRzlStrgToExt: unknown version " + std::to_string(vers) + "\n"),
                  std::string::npos)
            << trace.Text();
    }
    // Unit 30 is the ninth and last unit of the eye-catcher, so a difference in one letter is
    // enough to treat the value as text.
    f.body[30] = u'X';  // "LG_EYECAX"
    AD_RECORD_EXT e = FilledExt(0);
    AdCvtRecToExt(&f, &e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 24), 9), "LG_EYECAX");
    // The ID 9 set at byte 65 is the high byte of a UTF-16 unit when the value is read as text.
    // Such a unit takes three bytes in UTF-8, and the first of them is E0.
    EXPECT_EQ(e.body[34], 0xE0);  // unit 0x0900 as text, not the raw bytes of a record
}

// The level-3 lines of each kind of value, in both directions.
TEST(AdStorageRecords, TraceLinesByType) {
    const struct {
        unsigned char type;
        bool toExt;
        // The header line and the value line. An empty second matches any trace line, so type 99
        // is checked by its first line alone.
        std::string first, second;
    } cases[] = {
        {90, true, "AdCvtRecRzlStrgToExt PERM_TYPE_DUMP TY 90, NL 3, VO 0, VL 76\n",
         "AdCvtRecRzlStrgToExt PERM_TYPE_DUMP\n"},
        {11, false, "AdCvtRecRzlStrgToInt PERM_TYPE_READALL_I TY 11, NL 3, VO 0, VL 76\n",
         "AdCvtRecRzlStrgToInt PERM_TYPE_READALL_I VAL 1 2 3 4 5 6 7 8 9 -1\n"},
        {20, true, "AdCvtRecRzlStrgToExt PERM_TYPE_READALL_OFFSET TY 20, NL 3, VO 0, VL 76\n",
         "AdCvtRecRzlStrgToExt PERM_TYPE_READALL_OFFSET VAL 1 2 3 4\n"},
        {99, true, "AdCvtRecRzlStrgToExt unknown STRG type 99\n", ""},
        {23, false,
         "AdCvtRecRzlStrgToInt PERM_TYPE_READ_LC TY 23, NL 3, VO 0, VL 76, NA ABC" + std::string(17, ' ') +
             "\n",
         "AdCvtRecRzlStrgToInt VAL " + std::string(76, ' ') + "\n"},
    };
    for (const auto& c : cases) {
        AD_RECORD r = Storage(c.type, u"ABC");
        // Type 23 is a text type and keeps the blanks of a fresh record, which its value line
        // shows as 76 spaces.
        if (c.type != 23) {
            // Big-endian 1 to 9, then -1.
            std::memset(BodyBytes(r) + 44, 0, 76);
            // Only the low byte of each integer is set: value 1 goes to byte 47, value 9 to byte
            // 79.
            for (int i = 0; i < 9; i++) BodyBytes(r)[44 + 4 * i + 3] = static_cast<unsigned char>(i + 1);
            // The tenth integer, bytes 80 to 83, becomes -1 and shows that the values are printed
            // as signed.
            std::memset(BodyBytes(r) + 44 + 36, 0xFF, 4);
        }
        AD_RECORD_EXT e = FilledExt(0);
        // This conversion runs before the trace is opened. It supplies the external record for the
        // cases that convert inwards, without adding its own lines to the text that is searched.
        AdCvtRecToExt(&r, &e);
        vuntest::TraceFile trace(3);
        if (c.toExt) {
            AdCvtRecToExt(&r, &e);
        } else {
            AD_RECORD back;
            std::memset(&back, 0, sizeof back);
            AdCvtRecToInt(&e, &back);
        }
        const std::string text = trace.Text();
        EXPECT_NE(text.find("] " + c.first), std::string::npos) << int{c.type} << "\n" << text;
        EXPECT_NE(text.find("] " + c.second), std::string::npos) << int{c.type} << "\n" << text;
    }
}

// Exactly the short- and long-text forms carry a text value; every other
// type, unknown ones among them, carries its value raw.
TEST(AdStorageRecords, EveryTypeCarriesItsValueAsTextOrRaw) {
    const std::u16string text = u"VALUE";
    std::string textTypes;
    for (int type = 0; type < 256; type++) {
        AD_RECORD r = Storage(static_cast<unsigned char>(type), u"N");
        for (size_t i = 0; i < text.size(); i++) r.body[22 + i] = text[i];
        // The filler is neither 'A' nor 0, so a byte 25 that was not written would fail the check.
        AD_RECORD_EXT e = FilledExt(0x77);
        AdCvtRecToExt(&r, &e);
        // As text, the value takes one byte per letter and byte 25 is the 'A' of "VALUE". Raw,
        // bytes 24 and 25 are the two halves of the unit for 'V', so byte 25 is 0.
        if (e.body[25] == 'A')
            textTypes += std::to_string(type) + " ";
        else
            EXPECT_EQ(e.body[25], 0) << type;
        AD_RECORD back;
        // The target starts with foreign bytes, so the text found below can only come from the
        // conversion back.
        std::memset(&back, 0x55, sizeof back);
        AdCvtRecToInt(&e, &back);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(back.body + 22), 5), text) << type;
    }
    // The types ending in 2 or 3 from 12 to 53; those in the next tens, such as 62, are raw.
    EXPECT_EQ(textTypes, "12 13 22 23 32 33 42 43 52 53 ");
}

// The level-3 line of each value kind names its type and shows the integers
// big-endian, all four bytes of each.
TEST(AdStorageRecords, IntegerTraceLinesOfEveryType) {
    // 01 02 03 04 read big-endian is 16909060, and its complement FE FD FC FB is -16909061. Four
    // different bytes reveal a wrong order or a dropped byte. Types with an offset show four of
    // the integers, the others ten.
    const std::string ten =
        "16909060 -16909061 16909060 -16909061 16909060 -16909061 16909060 -16909061 "
        "16909060 -16909061\n";
    const struct {
        unsigned char type;
        std::string line;
    } cases[] = {
        {10, "PERM_TYPE_READALL\n"},
        {15, "PERM_TYPE_READALL_OFFSET_I VAL 16909060 -16909061 16909060 -16909061\n"},
        {16, "PERM_TYPE_READALL_OFFSET_C VAL 16909060 -16909061 16909060 -16909061\n"},
        {17, "PERM_TYPE_READALL_OFFSET_LC VAL 16909060 -16909061 16909060 -16909061\n"},
        {21, "PERM_TYPE_READ_I VAL " + ten},
        {31, "PERM_TYPE_WRITE_I VAL " + ten},
        {41, "PERM_TYPE_DEL_I VAL " + ten},
        {51, "PERM_TYPE_CREATE_I VAL " + ten},
    };
    for (const auto& c : cases) {
        AD_RECORD r = Storage(c.type, u"ABC");
        // 01 02 03 04, then its complement FE FD FC FB, by turns.
        for (int i = 0; i < 76; i++) {
            const unsigned char b = static_cast<unsigned char>(i % 4 + 1);
            // The group number i / 4 decides: bytes 0 to 3 are plain, 4 to 7 complemented, 8 to 11
            // plain again.
            BodyBytes(r)[44 + i] = (i / 4) % 2 == 0 ? b : static_cast<unsigned char>(~b);
        }
        AD_RECORD_EXT e = FilledExt(0);
        vuntest::TraceFile trace(3);
        AdCvtRecToExt(&r, &e);
        const std::string text = trace.Text();
        // The header line takes its type name from AdStrgText, while c.line spells the name out,
        // so the two also check each other.
        EXPECT_NE(text.find("] AdCvtRecRzlStrgToExt " + std::string(Ascii(AdStrgText(c.type))) + " TY " +
                            std::to_string(c.type) + ", NL 3, VO 0, VL 76\n"),
                  std::string::npos)
            << int{c.type} << "\n"
            << text;
        EXPECT_NE(text.find("] AdCvtRecRzlStrgToExt " + c.line), std::string::npos) << int{c.type} << "\n"
                                                                                    << text;
    }
}

TEST(AdStorageRecords, ForeignPeerGetsEbcdicTexts) {
    AD_RECORD f = Storage(22, u"GRP");
    const std::u16string eyec = u"LG_EYECAT";
    for (size_t i = 0; i < eyec.size(); i++) f.body[22 + i] = eyec[i];
    BodyBytes(f)[62] = 4;
    // An ASCII 'A' would become C1 if the address were translated along with the text fields.
    BodyBytes(f)[82] = 'A';  // the first address byte, behind the release
    AD_RECORD_EXT e = FilledExt(0);
    // The flag is global and outlives the test, so it is set only around the call and put back to
    // 0 for the tests that follow.
    ad_client_is_ex = 1;
    AdCvtRecToExt(&f, &e);
    ad_client_is_ex = 0;
    // "LG_EYECAT" in code page 500.
    const unsigned char lg[9] = {0xD3, 0xC7, 0x6D, 0xC5, 0xE8, 0xC5, 0xC3, 0xC1, 0xE3};
    EXPECT_EQ(std::memcmp(e.body + 24, lg, 9), 0);
    EXPECT_EQ(e.body[4], 0xC7);  // 'G'
    EXPECT_EQ(e.body[0], 22);
    EXPECT_EQ(e.body[33], 4);    // the version byte is no text
    // The address starts at 48, directly behind the four release bytes, so this is where a
    // translation running too far would show first.
    EXPECT_EQ(e.body[48], 'A');  // nor is the address
    // Other kinds stay as they are.
    AD_RECORD p;
    AdInitRec(&p);
    // A profile record with the flag set: its 'G' must stay ASCII, which ties the translation to
    // the kind of record.
    p.opcode = AD_PROFILE;
    p.body[0] = u'G';
    AD_RECORD_EXT pe = FilledExt(0);
    ad_client_is_ex = 1;
    AdCvtRecToExt(&p, &pe);
    ad_client_is_ex = 0;
    EXPECT_EQ(pe.body[0], 'G');
}

TEST(AdStorageRecords, FavouriteTypeNames) {
    // The cases sit on the edges of the ranges: 0 to 100, 101 to 200 and 201 to 255, with 202 as
    // the exception inside the last. A number outside 0 to 255 is returned as decimal text.
    const struct {
        int type;
        const char* name;
    } cases[] = {{0, "BEST"},          {100, "BEST"},
                 {101, "RANDOM"},      {200, "RANDOM"},
                 {201, "ROUND_ROBIN"}, {255, "ROUND_ROBIN"},
                 {203, "ROUND_ROBIN"}, {202, "WEIGHTED_ROUND_ROBIN"},
                 {256, "256"},         {-1, "-1"}};
    VUN_UTF16 buf[64];
    for (const auto& c : cases) EXPECT_EQ(Ascii(AdGetFavType(c.type, buf, 64)), c.name) << c.type;
    // Five units hold "BEST" and its terminator exactly. A longer name gives an empty text instead
    // of a cut one, and so does a null buffer.
    VUN_UTF16 small[5];
    EXPECT_EQ(Ascii(AdGetFavType(202, small, 5)), "");
    EXPECT_EQ(Ascii(AdGetFavType(0, small, 5)), "BEST");
    EXPECT_EQ(Ascii(AdGetFavType(0, nullptr, 5)), "");
}

}  // namespace
