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

AD_RECORD Storage(unsigned char type, const std::u16string& name) {
    AD_RECORD r;
    AdInitRec(&r);
    r.opcode = AD_RZL_STRG;
    unsigned char* b = reinterpret_cast<unsigned char*>(r.body);
    b[0] = type;
    b[1] = static_cast<unsigned char>(name.size());
    b[2] = 0;
    b[3] = 76;
    for (size_t i = 0; i < name.size(); i++) r.body[2 + i] = name[i];
    return r;
}

unsigned char* BodyBytes(AD_RECORD& r) { return reinterpret_cast<unsigned char*>(r.body); }

AD_RECORD_EXT FilledExt(unsigned char fill) {
    AD_RECORD_EXT e;
    std::memset(&e, fill, sizeof e);
    return e;
}

TEST(AdStorageRecords, IntegerValuesStayRawBothWays) {
    AD_RECORD r = Storage(21, u"LG_COUNT");
    for (int i = 0; i < 76; i++) BodyBytes(r)[44 + i] = static_cast<unsigned char>(i * 3);
    AD_RECORD_EXT e = FilledExt(0);
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(e.body[0], 21);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 4), 20), "LG_COUNT" + std::string(12, ' '));
    EXPECT_EQ(std::memcmp(e.body + 24, BodyBytes(r) + 44, 76), 0);
    AD_RECORD back;
    std::memset(&back, 0, sizeof back);
    AdCvtRecToInt(&e, &back);
    EXPECT_EQ(std::memcmp(BodyBytes(back) + 44, BodyBytes(r) + 44, 76), 0);
    EXPECT_EQ(std::u16string(back.body + 2, 8), u"LG_COUNT");
}

TEST(AdStorageRecords, TextValuesAndTheLgfavRecord) {
    AD_RECORD r = Storage(22, u"SPACE");
    const std::u16string text = u"ordinary text value";
    for (size_t i = 0; i < text.size(); i++) r.body[22 + i] = text[i];
    AD_RECORD_EXT e = FilledExt(0);
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 24), 76),
              "ordinary text value" + std::string(57, ' '));

    // The same entry with an LGFAV record of version 4: field by field, 64..99 untouched.
    AD_RECORD f = Storage(22, u"SPACE");
    const std::u16string eyec = u"LG_EYECAT";
    for (size_t i = 0; i < eyec.size(); i++) f.body[22 + i] = eyec[i];
    unsigned char* b = BodyBytes(f);
    b[62] = 4;
    b[65] = 7;    // ID
    b[66] = 202;  // TYPE
    b[67] = 0x01;
    b[68] = 0x2C;  // TIME_REREAD 300
    b[71] = 0x0C;
    b[72] = 0xE4;  // SRV 3300
    const std::u16string rel = u"753 ";
    for (size_t i = 0; i < 4; i++) f.body[37 + i] = rel[i];
    b[82 + 10] = 0xFF;  // address bytes
    AD_RECORD_EXT fe = FilledExt(0x5A);
    AdCvtRecToExt(&f, &fe);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fe.body + 24), 9), "LG_EYECAT");
    EXPECT_EQ(fe.body[33], 4);
    EXPECT_EQ(fe.body[36], 7);
    EXPECT_EQ(fe.body[37], 202);
    EXPECT_EQ(fe.body[38], 0x01);
    EXPECT_EQ(fe.body[39], 0x2C);
    EXPECT_EQ(fe.body[42], 0x0C);
    EXPECT_EQ(fe.body[43], 0xE4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fe.body + 44), 4), "753 ");
    EXPECT_EQ(fe.body[58], 0xFF);
    for (int i = 64; i < 100; i++) ASSERT_EQ(fe.body[i], 0x5A) << i;
    AD_RECORD back;
    std::memset(&back, 0, sizeof back);
    AdCvtRecToInt(&fe, &back);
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
        vuntest::TraceFile trace(2);
        AdCvtRecToExt(&f, &e);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("LGFAV NAME=PUBLIC              , VERS=2, ADDR=127.0.0.1, SRV=3300"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("ID=3, TYPE=202 (WEIGHTED_ROUND_ROBIN), TIME_REREAD=300, LOGON_REREAD=20"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(e.body[48], 3);
    EXPECT_EQ(e.body[49], 202);
    EXPECT_EQ(e.body[50], 0x01);
    EXPECT_EQ(e.body[51], 0x2C);
    EXPECT_EQ(e.body[52], 0x00);
    EXPECT_EQ(e.body[53], 0x14);

    // Version 5: header bytes, name and version byte only.
    b[62] = 5;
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
    for (int i = 24; i < 100; i++) {
        if (i == 33) continue;
        ASSERT_EQ(v5.body[i], 0x11) << i;
    }
}

// The level-3 lines of each kind of value, in both directions.
TEST(AdStorageRecords, TraceLinesByType) {
    const struct {
        unsigned char type;
        bool toExt;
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
        if (c.type != 23) {
            // Big-endian 1 to 9, then -1.
            std::memset(BodyBytes(r) + 44, 0, 76);
            for (int i = 0; i < 9; i++) BodyBytes(r)[44 + 4 * i + 3] = static_cast<unsigned char>(i + 1);
            std::memset(BodyBytes(r) + 44 + 36, 0xFF, 4);
        }
        AD_RECORD_EXT e = FilledExt(0);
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

TEST(AdStorageRecords, ForeignPeerGetsEbcdicTexts) {
    AD_RECORD f = Storage(22, u"GRP");
    const std::u16string eyec = u"LG_EYECAT";
    for (size_t i = 0; i < eyec.size(); i++) f.body[22 + i] = eyec[i];
    BodyBytes(f)[62] = 3;
    AD_RECORD_EXT e = FilledExt(0);
    ad_client_is_ex = 1;
    AdCvtRecToExt(&f, &e);
    ad_client_is_ex = 0;
    // "LG_EYECAT" in code page 500.
    const unsigned char lg[9] = {0xD3, 0xC7, 0x6D, 0xC5, 0xE8, 0xC5, 0xC3, 0xC1, 0xE3};
    EXPECT_EQ(std::memcmp(e.body + 24, lg, 9), 0);
    EXPECT_EQ(e.body[4], 0xC7);  // 'G'
    EXPECT_EQ(e.body[0], 22);
    EXPECT_EQ(e.body[33], 3);
    // Other kinds stay as they are.
    AD_RECORD p;
    AdInitRec(&p);
    p.opcode = AD_PROFILE;
    p.body[0] = u'G';
    AD_RECORD_EXT pe = FilledExt(0);
    ad_client_is_ex = 1;
    AdCvtRecToExt(&p, &pe);
    ad_client_is_ex = 0;
    EXPECT_EQ(pe.body[0], 'G');
}

TEST(AdStorageRecords, FavouriteTypeNames) {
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
    VUN_UTF16 small[5];
    EXPECT_EQ(Ascii(AdGetFavType(202, small, 5)), "");
    EXPECT_EQ(Ascii(AdGetFavType(0, small, 5)), "BEST");
    EXPECT_EQ(Ascii(AdGetFavType(0, nullptr, 5)), "");
}

}  // namespace
