// The message header: its fresh bytes, the network code page of its names,
// the whole-header conversion against glibc iconv and Python's cp500, and the
// connection's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/trace_file.h"

namespace {

using ms_test::Hex;

// The explicit length keeps embedded zero bytes, which most header fields can hold, so a
// comparison covers all n bytes instead of ending at the first zero.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The switch is process-wide: every test that sets it puts it back.
struct ForeignCodePage {
    // Holds the switch on for one scope. The destructor writes 0, not the value found here, so two
    // guards must not overlap: the end of the inner one would switch the code page off for the
    // outer one as well.
    ForeignCodePage() { msBufForeignCodePage = 1; }
    ~ForeignCodePage() { msBufForeignCodePage = 0; }
};

class MsHeader : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests that allocate a real NI buffer rely
    // on it.
    static void SetUpTestSuite() { ASSERT_EQ(NiInit2(2048), 0); }
};

TEST_F(MsHeader, FreshHeaderIsTheTableInitialContent) {
    for (unsigned char domain : {0, 2}) {
        MSBUFFER h;
        // A fill that occurs nowhere in the expected bytes: a field the initialisation forgets
        // shows up as ee in the hex comparison.
        std::memset(&h, 0xEE, sizeof h);
        MsIBufInitMs(&h, domain, 4);
        // Offsets in order: eyecatcher with its zero 0, version 12, error number 13, target name
        // 14, message types 54, domain 56, key 58, the two flags 66 and 67, sender name 68, two
        // closing bytes 108. Names are blank-padded to 40, with no terminator.
        const std::string expected = std::string("**MESSAGE**") + '\0' + '\x04' + '\0' + "-" +
                                     std::string(39, ' ') + '\0' + '\0' + static_cast<char>(domain) + '\0' +
                                     std::string(8, '\0') + '\0' + '\0' + "-" + std::string(39, ' ') + '\0' +
                                     '\0';
        ASSERT_EQ(expected.size(), 110u);
        EXPECT_EQ(Hex(&h, sizeof h), Hex(expected)) << int(domain);
    }
}

TEST_F(MsHeader, NamesToTheNetworkStopAtTheFirstUnitOutside) {
    const VUN_UTF16 name[] = u"ABC\u00e9DEF";
    MSBUFFER h;
    MsIBufInitMs(&h, 0, 4);
    std::memset(h.toname, 'x', sizeof h.toname);
    int count = -1;
    // The conversion writes A, B and C, meets 0xE9 at index 3 and returns 1. The count is still 7,
    // the length it set out to convert, so a caller must go by the return code and not by the
    // count. The x bytes from index 3 on show that nothing is written past the stop.
    EXPECT_EQ(MsCpToNet(h.toname, MS_NAME_LEN, &count, name, 7), 1);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(Bytes(h.toname, 40), "ABC" + std::string(37, 'x'));

    // A short destination bounds the count; a plain name converts whole.
    unsigned char field[4] = {'x', 'x', 'x', 'x'};
    // Ten units into two bytes is no error: the result is 0 with "MS" written, and the last two
    // bytes of the field keep their fill.
    EXPECT_EQ(MsCpToNet(field, 2, &count, u"MSG_SERVER", 10), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Bytes(field, 4), "MSxx");
    // A length of 0 writes nothing, and the count pointer may be null.
    EXPECT_EQ(MsCpToNet(field, 4, nullptr, u"ab", 0), 0);
    EXPECT_EQ(Bytes(field, 4), "MSxx");

    // EBCDIC takes units up to 0xFF (é is 0x51 in code page 500) and stops above.
    ForeignCodePage foreign;
    unsigned char e[8];
    std::memset(e, 0x40, sizeof e);
    // A becomes c1 and 0xE9 becomes 51. U+0100 is the first unit above 0xFF, so the conversion
    // ends there with 1, and Z is not reached although it could be converted. The last two bytes
    // keep the 0x40 fill.
    EXPECT_EQ(MsCpToNet(e, 8, &count, u"A\u00e9\u0100Z", 4), 1);
    EXPECT_EQ(Hex(e, 4), "c1514040");
}

TEST_F(MsHeader, NamesFromTheNetworkWidenByteForByte) {
    const unsigned char ascii[] = {'M', 'S', 'G', '_', 0xE9};
    VUN_UTF16 out[8] = {};
    int count = -1;
    // Inward there is no stop: 0xE9 is widened to U+00E9 with return code 0, while the same
    // character is refused on the way out as long as the switch is off.
    EXPECT_EQ(MsCpFromNet(out, 8, &count, ascii, 5), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::u16string(out, 5), u"MSG_\u00e9");
    ForeignCodePage foreign;
    const unsigned char ebcdic[] = {0xD4, 0xE2, 0xC7, 0x6D, 0x51};  // "MSG_é" in code page 500
    EXPECT_EQ(MsCpFromNet(out, 3, &count, ebcdic, 5), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::u16string(out, 3), u"MSG");
}

TEST_F(MsHeader, EbcdicEyecatcherAgreesWithIconvAndPython) {
    const std::string expected = "5c5cd4c5e2e2c1c7c55c5c";
    EXPECT_EQ(ms_test::IconvIbm500Hex("**MESSAGE**"), expected);
    EXPECT_EQ(ms_test::PythonCp500Hex("**MESSAGE**"), expected);
    EXPECT_EQ(Hex(ms_eyecatcher_ebcdic, 12), expected + "00");
}

// A header of version 4 and one of version 3 with texts in every text field
// (and bytes elsewhere that must not change), as the network sends them.
std::string AsciiHeader(unsigned char version) {
    // Builds 110 bytes in either layout. Byte 13 and the bytes between the text fields lie outside
    // 7-bit text or are control values, so a conversion that strays over a field's edge changes
    // them visibly.
    std::string h = std::string("**MESSAGE**") + '\0' + static_cast<char>(version) + '\xFD';
    if (version >= 4) {
        h += "APP_SERVER_01" + std::string(27, ' ') + '\x81' + '\0' + '\x01' + '\x01' + "KEY12345" + '\x02' +
             '\x01' + "CLIENT_77" + std::string(31, ' ') + '\x0C' + '\xE4';
    } else {
        // The old layout has names of 20 characters and ends after 70 bytes. The 40 bytes of 0x33
        // fill the rest of the 110-byte structure, so the memcpy from this string stays within it.
        h += "APP_SERVER_01" + std::string(7, ' ') + '\x81' + std::string(3, '\0') + "KEY12345" + '\x02' +
             '\x01' + "CLIENT_77" + std::string(11, ' ') + '\x0C' + '\xE4' + std::string(40, '\x33');
    }
    return h;
}

TEST_F(MsHeader, WholeHeaderToAndFromEbcdic) {
    for (unsigned char version : {4, 3}) {
        const std::string ascii = AsciiHeader(version);
        ASSERT_EQ(ascii.size(), 110u);
        MSBUFFER h;
        std::memcpy(&h, ascii.data(), 110);
        {
            vuntest::TraceFile trace(2);
            ForeignCodePage foreign;
            MsBufConvertToNet(&h);
            EXPECT_NE(trace.Text().find(version == 4 ? "MsBufConvertToNet: V4 MSBUFFER converted"
                                                     : "MsBufConvertToNet: V3 MSBUFFER converted"),
                      std::string::npos);
        }
        // The text fields as iconv and Python write them (one run each for all
        // fields: the code page has one byte a character); the other bytes as they were.
        const auto* b = reinterpret_cast<const unsigned char*>(&h);
        // The key follows the name and four single bytes: 14 + 40 + 4 = 58, or 14 + 20 + 4 = 38.
        // The sender follows the key and two flags: 58 + 8 + 2 = 68, or 38 + 8 + 2 = 48.
        const int key = version >= 4 ? 58 : 38, from = version >= 4 ? 68 : 48,
                  nameLen = version >= 4 ? 40 : 20;
        const std::pair<int, int> fields[] = {{0, 11}, {14, nameLen}, {key, 8}, {from, nameLen}};
        std::string text, converted;
        for (const auto& [offset, length] : fields) {
            text += ascii.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
            converted += Hex(b + offset, static_cast<size_t>(length));
        }
        EXPECT_EQ(converted, ms_test::IconvIbm500Hex(text));
        EXPECT_EQ(converted, ms_test::PythonCp500Hex(text));
        // The four bytes between target name and key start at 14 + 40 = 54 or 14 + 20 = 34. They
        // are binary, and translating them as text would corrupt message types and domain.
        const int untouched = version >= 4 ? 54 : 34;
        EXPECT_EQ(Hex(b + untouched, 4), Hex(ascii.data() + untouched, 4));
        EXPECT_EQ(b[12], version);
        EXPECT_EQ(b[13], 0xFD);

        // Back: without the switch only the line and 1; with it the ASCII header again.
        MSBUFFER copy = h;
        {
            vuntest::TraceFile trace(2);
            // The 1 says that the header was recognised as EBCDIC, not that it was changed: with
            // the switch off all 110 bytes stay as they are.
            EXPECT_EQ(MsBufConvertFromNet(&h), 1);
            EXPECT_EQ(std::memcmp(&copy, &h, 110), 0);
            EXPECT_NE(trace.Text().find("MsBufConvertFromNet: V"), std::string::npos);
        }
        ForeignCodePage foreign;
        EXPECT_EQ(MsBufConvertFromNet(&h), 1);
        EXPECT_EQ(Hex(&h, 110), Hex(ascii));
    }
}

TEST_F(MsHeader, SevenBitHeaderIsNotConvertedFromTheNetwork) {
    const std::string ascii = AsciiHeader(4);
    MSBUFFER h;
    std::memcpy(&h, ascii.data(), 110);
    ForeignCodePage foreign;
    vuntest::TraceFile trace(3);
    // The switch alone does not start a conversion. The ASCII eyecatcher makes the call return 0,
    // or a header already readable would be translated a second time.
    EXPECT_EQ(MsBufConvertFromNet(&h), 0);
    EXPECT_EQ(Hex(&h, 110), Hex(ascii));
    EXPECT_EQ(trace.Text().find("MSBUFFER converted"), std::string::npos);
}

TEST_F(MsHeader, VersionTwoHeaderNamesItsLayout) {
    MSBUFFER h;
    MsIBufInitMs(&h, 0, 2);
    vuntest::TraceFile trace(2);
    MsBufConvertToNet(&h);
    EXPECT_NE(trace.Text().find("MsBufConvertToNet: V2 MSBUFFER converted"), std::string::npos);
    EXPECT_EQ(Bytes(&h, 12), Bytes(ms_eyecatcher, 12));  // the switch is off
}

TEST_F(MsHeader, BufferOfEveryConnectionHoldsTheLargestMessage) {
    NIBUFFER* b = nullptr;
    // The requested 200 bytes do not set the size: the space is 110 header bytes plus 32000 data
    // bytes, 32110 in all.
    ASSERT_EQ(MsIBufAlloc(&b, 200, u"MSLIB-BUF"), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->spaceLen, 32110u);
    EXPECT_EQ(b->pFreeFunc, reinterpret_cast<void*>(&MsIBufFree));
    MsIBufFree(&b);
    EXPECT_EQ(b, nullptr);
    // The first free has set the pointer to null, so freeing again does nothing. A null address is
    // accepted too.
    MsIBufFree(&b);
    MsIBufFree(nullptr);
}

TEST_F(MsHeader, BufInitPreparesAFreshHeaderInTheConnectionsBuffer) {
    MS_CONNECTION conn;
    conn.domain = 1;
    conn.version_own = 3;
    ASSERT_EQ(MsIBufInit(&conn), 0);
    ASSERT_NE(conn.nibuf, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(conn.msbuf), conn.nibuf->data);
    EXPECT_EQ(conn.msbuf->version, 3);
    EXPECT_EQ(conn.msbuf->domain, 1);
    // A second call reuses the buffer, even when its data had moved inside it.
    NIBUFFER* first = conn.nibuf;
    // Moves the data pointer as a reader inside the buffer might. The next init must set it back
    // to the start of the space, or the new header would begin five bytes late.
    conn.nibuf->data += 5;
    ASSERT_EQ(MsIBufInit(&conn), 0);
    EXPECT_EQ(conn.nibuf, first);
    EXPECT_EQ(conn.nibuf->data, conn.nibuf->space);
    MsIBufFree(&conn.nibuf);
}

// Stands in for the NI allocation and leaves the output pointer untouched, so the connection's
// buffer stays null.
int FailingAlloc(NIBUFFER**, int, const VUN_UTF16*, NIBUF_FREE_FUNC) { return NIEINTERN; }

TEST_F(MsHeader, BufInitReportsAFailedAllocation) {
    static const MS_NI_SEAMS failing = {NiInit2, FailingAlloc};
    MS_CONNECTION conn;
    vuntest::TraceFile trace(1);
    // The table is process-wide, so it is swapped around the one call and put back before any
    // check runs.
    const MS_NI_SEAMS* before = MsISetNiSeams(&failing);
    const int rc = MsIBufInit(&conn);
    MsISetNiSeams(before);
    EXPECT_EQ(rc, MSENILAYER);
    EXPECT_EQ(conn.last_ni_rc, MSENILAYER);
    EXPECT_EQ(conn.nibuf, nullptr);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsIBufAlloc: NiBufAlloc2(32110) failed, rc=NIEINTERN"), std::string::npos) << text;
    EXPECT_NE(text.find("MsIBufInit: MsIBufAlloc rc=MSENILAYER"), std::string::npos) << text;
}

// Every sender hands a failed buffer on, after its own line, and sends nothing.
TEST_F(MsHeader, SendersPassAFailedBufferOn) {
    static const MS_NI_SEAMS failing = {NiInit2, FailingAlloc};
    const struct {
        const char* who;
        // Lambdas without captures convert to this plain pointer, which gives four senders with
        // different parameters one signature.
        int (*send)(MS_CONNECTION*);
    } senders[] = {
        {"MsISnd2",
         [](MS_CONNECTION* c) {
             return MsISnd2(c, "x", 1, nullptr, 0, u"APPSERVER", 0, nullptr, MS_ONE_WAY, MS_SEND_NAME, 0);
         }},
        {"MsISndTypeOnce",
         [](MS_CONNECTION* c) { return MsISndTypeOnce(c, "x", 1, 1, MS_ONE_WAY, nullptr); }},
        {"MsIModTypes", [](MS_CONNECTION* c) { return MsIModTypes(c, 0x22); }},
        {"MsIModState", [](MS_CONNECTION* c) { return MsIModState(c, 3); }},
    };
    for (const auto& s : senders) {
        MS_CONNECTION conn;
        // Marks the connection as attached without a socket, because an unattached one is refused
        // with MSEINVAL before a buffer is needed.
        conn.attached = 1;
        // MsIModTypes asks for 0x22 below. Finding 0x11 afterwards shows that the new types are
        // not stored when the send fails.
        conn.msgtypes = 0x11;
        conn.myname[0] = u'A';
        vuntest::TraceFile trace(1);
        const MS_NI_SEAMS* before = MsISetNiSeams(&failing);
        const int rc = s.send(&conn);
        MsISetNiSeams(before);
        EXPECT_EQ(rc, MSENILAYER) << s.who;
        EXPECT_EQ(conn.nibuf, nullptr) << s.who;
        EXPECT_EQ(conn.msgtypes, 0x11) << s.who;
        EXPECT_NE(
            trace.Text().find(std::string(s.who) + ": MsIBufInit failed (error in NI-layer) [message_send "),
            std::string::npos)
            << trace.Text();
    }
}

}  // namespace
