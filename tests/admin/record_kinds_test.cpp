// Record kinds through the registry: the worked cases of the layouts, the
// copy-only pair, kinds without a pair, replacing a pair, and the registry's
// first use in a fresh process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>
#include "admin/admin.h"
#include "support/trace_file.h"

namespace {

void SetText(AD_RECORD* rec, int unit, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); i++) rec->body[unit + static_cast<int>(i)] = text[i];
}

AD_RECORD Rec(unsigned char opcode) {
    AD_RECORD r;
    AdInitRec(&r);
    r.opcode = opcode;
    return r;
}

// An external record as the block writer starts it: header 0, body zero.
AD_RECORD_EXT ZeroExt() {
    AD_RECORD_EXT e;
    std::memset(&e, 0, sizeof e);
    return e;
}

unsigned char* Raw(AD_RECORD& r) { return reinterpret_cast<unsigned char*>(r.body); }

TEST(AdRecordKinds, ProfileTextAndBack) {
    AD_RECORD r = Rec(AD_PROFILE);
    r.ser = 2;
    r.ex = 1;
    r.errcode = 9;
    SetText(&r, 0, u"rdisp/max_wprun_time");
    AD_RECORD_EXT e = ZeroExt();
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(e.opcode, AD_PROFILE);
    EXPECT_EQ(e.ser + e.ex + e.errcode, 12);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body), 100),
              "rdisp/max_wprun_time" + std::string(80, ' '));
    AD_RECORD back = Rec(0);
    AdCvtRecToInt(&e, &back);
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
}

TEST(AdRecordKinds, TimeinfoWritesOnlyItsFields) {
    AD_RECORD r = Rec(AD_TIMEINFO);
    SetText(&r, 0, u"12345678901ABCDEFGHIJKLMNxyzuvw");
    AD_RECORD_EXT e = ZeroExt();
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body), 31), "12345678901ABCDEFGHIJKLMNxyzuvw");
    for (int i = 42; i < 100; i++) ASSERT_EQ(e.body[i], 0) << i;
}

TEST(AdRecordKinds, BigEndianIntegers) {
    AD_RECORD r = Rec(AD_DP_CALL_DELAYED);
    const uint32_t v = 0x01020304;
    std::memcpy(Raw(r), &v, 4);
    AD_RECORD_EXT e = ZeroExt();
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(e.body[0], 1);
    EXPECT_EQ(e.body[1], 2);
    EXPECT_EQ(e.body[2], 3);
    EXPECT_EQ(e.body[3], 4);
    AD_RECORD back = Rec(0);
    AdCvtRecToInt(&e, &back);
    uint32_t got;
    std::memcpy(&got, back.body, 4);
    EXPECT_EQ(got, v);

    AD_RECORD s = Rec(AD_SESSION_REQUEST);
    Raw(s)[0] = 0xAB;
    const uint32_t n = 0xCAFE0102;
    std::memcpy(Raw(s) + 4, &n, 4);
    SetText(&s, 4, u"session text of forty characters exactly");
    AD_RECORD_EXT se = ZeroExt();
    AdCvtRecToExt(&s, &se);
    EXPECT_EQ(se.body[0], 0xAB);
    EXPECT_EQ(se.body[1], 0xCA);
    EXPECT_EQ(se.body[4], 0x02);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(se.body + 5), 40),
              "session text of forty characters exactly");
    AD_RECORD sb = Rec(0);
    AdCvtRecToInt(&se, &sb);
    EXPECT_EQ(Raw(sb)[0], 0xAB);
    std::memcpy(&got, Raw(sb) + 4, 4);
    EXPECT_EQ(got, n);
    EXPECT_EQ(std::u16string(sb.body + 4, 40), u"session text of forty characters exactly");
}

TEST(AdRecordKinds, ResetBufferedTableParam) {
    // Still all blank: the external body stays as it was.
    AD_RECORD blank = Rec(AD_RESET_BUF_TAB_PARAM);
    AD_RECORD_EXT e;
    std::memset(&e, 0x77, sizeof e);
    AdCvtRecToExt(&blank, &e);
    for (unsigned char b : e.body) ASSERT_EQ(b, 0x77);

    // A length of 200 sends zeros in 10..99.
    AD_RECORD r = Rec(AD_RESET_BUF_TAB_PARAM);
    const uint16_t ints[3] = {7, 8, 200};
    std::memcpy(Raw(r) + 4, ints, 6);
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(e.body[4], 0);
    EXPECT_EQ(e.body[5], 7);
    EXPECT_EQ(e.body[8], 0);
    EXPECT_EQ(e.body[9], 200);
    for (int i = 10; i < 100; i++) ASSERT_EQ(e.body[i], 0) << i;

    // Reading a length of 200 stores 90 and copies 90 bytes.
    for (int i = 10; i < 100; i++) e.body[i] = static_cast<unsigned char>(i);
    AD_RECORD back = Rec(0);
    std::memset(back.body, 0xEE, sizeof back.body);
    AdCvtRecToInt(&e, &back);
    uint16_t len;
    std::memcpy(&len, Raw(back) + 8, 2);
    EXPECT_EQ(len, 90);
    for (int i = 10; i < 100; i++) ASSERT_EQ(Raw(back)[i], i);
    EXPECT_EQ(Raw(back)[100], 0xEE);
}

TEST(AdRecordKinds, EmKeyTravelsPrintable) {
    AD_RECORD r = Rec(AD_EM);
    SetText(&r, 0, u"  2");
    SetText(&r, 5, u"KEY\u0001WITH\u0007CONTROL");
    AD_RECORD_EXT e = ZeroExt();
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body), 3), "  2");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 7), 16), "KEY0WITH0CONTROL");
    EXPECT_EQ(std::u16string(r.body + 5, 16), u"KEY0WITH0CONTROL");

    // An unknown sub-opcode writes nothing either way, with a level-2 line.
    for (int level : {1, 2}) {
        vuntest::TraceFile trace(level);
        AD_RECORD u = Rec(AD_ES);
        SetText(&u, 0, u"  7");
        AD_RECORD_EXT ue;
        std::memset(&ue, 0x33, sizeof ue);
        AdCvtRecToExt(&u, &ue);
        for (unsigned char b : ue.body) ASSERT_EQ(b, 0x33);
        std::memcpy(ue.body, "  7", 3);
        AD_RECORD ui;
        std::memset(&ui, 0x44, sizeof ui);
        AdCvtRecToInt(&ue, &ui);
        for (size_t i = 0; i < sizeof ui.body; i++)
            ASSERT_EQ(reinterpret_cast<unsigned char*>(ui.body)[i], 0x44);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("] EmAdmCvtToExt: Unknown EM-ADM opcode 7\n") != std::string::npos, level == 2);
        EXPECT_EQ(text.find("] EmAdmCvtToInt: Unknown EM-ADM opcode 7\n") != std::string::npos, level == 2);
    }
}

TEST(AdRegistry, CopyOnlyUnknownAndReplaced) {
    // AD_ECHO: 50 units in host order, both ways.
    AD_RECORD r = Rec(AD_ECHO);
    for (int i = 0; i < 100; i++) r.body[i] = static_cast<VUN_UTF16>(0x4100 + i);
    AD_RECORD_EXT e = ZeroExt();
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(std::memcmp(e.body, r.body, 100), 0);
    AD_RECORD back = Rec(0);
    AdCvtRecToInt(&e, &back);
    EXPECT_EQ(std::memcmp(back.body, r.body, 100), 0);

    // Opcode 10 has no pair: header bytes copied, body as the caller left it.
    AD_RECORD ten = Rec(10);
    ten.ser = 4;
    AD_RECORD_EXT te = ZeroExt();
    AdCvtRecToExt(&ten, &te);
    EXPECT_EQ(te.opcode, 10);
    EXPECT_EQ(te.ser, 4);
    for (unsigned char b : te.body) ASSERT_EQ(b, 0);
    EXPECT_EQ(AdCallRegisteredCvtToExt(10, ten.body, te.body), ADEINVAL);

    // A new pair for opcode 1 leaves 79 on the built-in one.
    AdRegisterCvtFunctions(AD_PROFILE, AdCvtNoneToExt, AdCvtNoneToInt);
    AD_RECORD p = Rec(AD_PROFILE);
    AD_RECORD_EXT pe = ZeroExt();
    AdCvtRecToExt(&p, &pe);
    EXPECT_EQ(pe.body[1], 0);  // raw: the blank unit's high byte
    AD_RECORD p2 = Rec(AD_PROFILE2);
    AD_RECORD_EXT p2e = ZeroExt();
    AdCvtRecToExt(&p2, &p2e);
    for (unsigned char b : p2e.body) ASSERT_EQ(b, ' ');
}

// The built-in table: exactly these opcodes have no pair; converting one keeps
// the header, traces the opcode (an error line only on the way out) and leaves
// the body alone.
TEST(AdRegistry, OpcodesWithoutAPair) {
    AD_RECORD first = Rec(AD_ECHO);
    AD_RECORD_EXT firstExt = ZeroExt();
    AdCvtRecToExt(&first, &firstExt);
    auto unpaired = [](int op) {
        return op == 10 || op == 11 || op == 12 || op == 20 || op == 24 || op == 30 ||
               (op >= 34 && op <= 39) || (op >= 54 && op <= 59) || op == 70 || op == 80 || op == 81 ||
               op > 94;
    };
    for (int op = 0; op < 256; op++) {
        AD_RECORD r = Rec(static_cast<unsigned char>(op));
        AD_RECORD_EXT e = ZeroExt();
        const int want = unpaired(op) ? ADEINVAL : AD_OK;
        EXPECT_EQ(AdCallRegisteredCvtToExt(static_cast<unsigned char>(op), r.body, e.body), want) << op;
        EXPECT_EQ(AdCallRegisteredCvtToInt(static_cast<unsigned char>(op), e.body, r.body), want) << op;
    }

    AD_RECORD r = Rec(24);
    r.ser = 4;
    r.ex = 5;
    r.errcode = 6;
    AD_RECORD_EXT e = ZeroExt();
    {
        vuntest::TraceFile trace(1);
        AdCvtRecToExt(&r, &e);
        AD_RECORD back = Rec(0);
        AdCvtRecToInt(&e, &back);
        const std::string text = trace.Text();
        EXPECT_NE(
            text.find("*** ERROR => AdCvtRecToExt: unknown opcode 24 (AD_OPCODE_24), ser 4, ex 5, errno 6 ["),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find("AdCvtRecToInt"), std::string::npos) << text;
        for (VUN_UTF16 u : back.body) ASSERT_EQ(u, u' ');
    }
    {
        vuntest::TraceFile trace(2);
        AD_RECORD back = Rec(0);
        AdCvtRecToInt(&e, &back);
        EXPECT_EQ(back.ser, 4);
        EXPECT_NE(
            trace.Text().find("AdCvtRecToInt: unknown opcode 24 (AD_OPCODE_24), ser 4, ex 5, errno 6\n"),
            std::string::npos)
            << trace.Text();
        // The record's line comes at level 2, not at level 1 (above), and nothing at all without a trace.
        EXPECT_NE(trace.Text().find("] AdCvtRecToInt: opcode 24 (AD_OPCODE_24), ser 4, ex 5, errno 6\n"),
                  std::string::npos)
            << trace.Text();
    }
    {
        vuntest::TraceFile trace(0);
        AdCvtRecToExt(&r, &e);
        EXPECT_EQ(trace.Text(), "");
    }
    // The registry's own lines at level 3, with the function it calls.
    {
        vuntest::TraceFile trace(3);
        AD_RECORD m = Rec(AD_MSGSERVER);
        EXPECT_EQ(AdCallRegisteredCvtToExt(AD_MSGSERVER, m.body, e.body), AD_OK);
        EXPECT_EQ(AdCallRegisteredCvtToExt(24, m.body, e.body), ADEINVAL);
        char fn[32];
        std::snprintf(fn, sizeof fn, "%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&AdCvtNoneToExt)));
        const std::string text = trace.Text();
        for (const std::string& line :
             {std::string("] AdCallRegisteredCvtToExt: opcode AD_MSGSERVER (15)\n"),
              "] AdCallRegisteredCvtToExt: opcode AD_MSGSERVER (15) call " + std::string(fn) + "\n",
              std::string("] AdCallRegisteredCvtToExt: opcode AD_MSGSERVER (15) exit "
                          "rc=VUN_O_K\n"),
              std::string("] AdCallRegisteredCvtToExt: opcode AD_OPCODE_24 (24) exit "
                          "rc=ADEINVAL\n")})
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// What the first conversion of a process does, each in a fresh process (a
// threadsafe death test runs the program anew).
TEST(AdRegistry, NothingRegisteredBeforeTheFirstConversion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AD_RECORD r = Rec(AD_GENERAL);
            AD_RECORD_EXT e = ZeroExt();
            _exit(AdCallRegisteredCvtToExt(0, r.body, e.body) == ADEINVAL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AdRegistry, PairRegisteredBeforeTheFirstConversionSurvives) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            AdRegisterCvtFunctions(AD_TIMEINFO, AdCvtNoneToExt, AdCvtNoneToInt);
            AD_RECORD r = Rec(AD_TIMEINFO);
            AD_RECORD_EXT e = ZeroExt();
            AdCvtRecToExt(&r, &e);
            // The copy-only pair sends the blank unit's zero high byte; the built-in one a blank.
            _exit(e.body[1] == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Invalid UTF-8 on the way in: the runtime's substitutions, pinned (they differ
// from other decoders' replacement rules, so the random oracle run only sends
// valid text and surrogate forms).
TEST(AdRecordKinds, InvalidUtf8IntoTextFieldsIsPinned) {
    struct Case {
        std::string bytes;
        std::u16string units;
        int rc;
    };
    const Case cases[] = {
        {"\xC0\x80"
         "A",
         u"\uFFFD"
         u"A",
         0},
        {"\x80\x80"
         "A",
         u"\uFFFD\uFFFDA", 0},
        {"\xF8\x88\x80\x80\x80"
         "A",
         u"\uFFFD"
         u"A",
         0},
        {"\xED\xA0\x80", std::u16string(1, static_cast<char16_t>(0xD800)), 0},
        {"A\xE3\x81", u"A", 512},
    };
    for (const Case& c : cases) {
        VUN_UTF16 field[8];
        const auto* src = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const int rc = AdCvtStrToUC(src, src + c.bytes.size(), field, field + 8);
        std::u16string want = c.units + std::u16string(8 - c.units.size(), u' ');
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(field), 8), want) << c.bytes.size();
        EXPECT_EQ(rc, c.rc) << c.bytes.size();
    }
}

// An EM info that cannot be converted (a lone surrogate; the key is made
// printable first) is named in a level-1 line with its text on the way out; a cut sequence in the info field
// on the way in gives the fixed line with the converter's code. Both conversions go on.
TEST(AdRecordKinds, EmConversionFailuresAreTracedAndSkipped) {
    vuntest::TraceFile trace(1);
    AD_RECORD r = Rec(AD_EM);
    SetText(&r, 0, u"  2");
    SetText(&r, 5, u"KEY");
    SetText(&r, 21, u"INFO");
    r.body[25] = 0xDC00;  // a lone low surrogate stops the info
    AD_RECORD_EXT e = ZeroExt();
    AdCvtRecToExt(&r, &e);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 7), 16), "KEY" + std::string(13, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e.body + 23), 16), "INFO" + std::string(12, ' '));
    EXPECT_NE(trace.Text().find("EmAdmCvtToExt: failed to convert Info >INFO"), std::string::npos)
        << trace.Text();

    e.body[23 + 15] = 0xE3;  // the info's last byte starts a three-byte sequence
    AD_RECORD back;
    std::memset(&back, 0, sizeof back);
    AdCvtRecToInt(&e, &back);
    EXPECT_NE(trace.Text().find("EmAdmCvtToInt: failed to convert Info (512)\n"), std::string::npos)
        << trace.Text();
    EXPECT_EQ(back.body[43], u' ');  // the time was still converted
}
