// Request bytes of the client-text, counter, administration, client-control,
// alternate-address and profile-value opcodes through their request-only
// forms, without a network: each row's bytes typed from the wire tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "runtime/u16string.h"
#include "support/trace_file.h"

namespace {

using ms_test::Body;
using ms_test::Filled;
using ms_test::Hex;

using Fill = std::function<int(unsigned char*, int*)>;

// No terminator and no padding is added, because the same digits serve two layouts: the fixed name
// field at byte 4 and the texts of a logon entry, which follow a two-byte length, as in "0004" +
// Name("APP1").
std::string Name(const std::string& s) { return Hex(s); }

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d. The arguments are narrowed to one byte, so they
// must lie in 0 to 255.
NI_NODEADDR Mapped(int a, int b, int c, int d) {
    // The empty braces zero all sixteen bytes; the first ten must stay zero for the address to
    // count as IPv4-mapped.
    NI_NODEADDR n{};
    n.addr[10] = n.addr[11] = 0xFF;
    n.addr[12] = static_cast<unsigned char>(a);
    n.addr[13] = static_cast<unsigned char>(b);
    n.addr[14] = static_cast<unsigned char>(c);
    n.addr[15] = static_cast<unsigned char>(d);
    return n;
}

const NI_NODEADDR kMapped = Mapped(10, 1, 2, 3);
const std::string kMappedHex = "00000000000000000000ffff0a010203";
// Longer than the 512 bytes a client text may fill. The request is still accepted: its length word
// says 00000200 and the total stays 560, which is 48 + 512.
const std::u16string kText600(600, u'x');
// The longest shutdown text that is accepted; kText1025, one character more, is refused rather
// than cut, unlike a client text.
const std::u16string kText1024(1024, u's');
const std::u16string kText1025(1025, u's');
// Fills the 100-byte name field of a profile request, bytes 52 to 151; kName101 is refused with
// MSEINVAL.
const std::u16string kName100(100, u'n');
const std::u16string kName101(101, u'n');
const std::u16string kValue1024(1024, u'v');
const std::u16string kValue1025(1025, u'v');
// The units after "abc" are zero, so the id is terminated. The array is shared by the rows and by
// CheckLines, which both expect it to still hold "abc".
VUN_UTF16 idAbc[64] = u"abc";
// A counter id of n characters in a buffer of room for the reply's 40.
struct Id {
    // Zeroed first, so that the unit after the last 'C' ends the text.
    VUN_UTF16 units[64] = {};
    // n must be at most 63: at 64 no terminator is left, and beyond that the loop writes past the
    // array.
    explicit Id(int n) {
        for (int i = 0; i < n; ++i) units[i] = u'C';
    }
};
// The two sides of the limit: 40 characters fill bytes 4 to 43 right up to the number at byte 44,
// and 41 are refused.
Id id40(40), id41(41);

// One call and its expected outcome. The fill takes the buffer and the length pointer last, as the
// request-only forms do; a lambda binds the other arguments.
struct Row {
    const char* name;
    Fill fill;
    // Compared exactly, so the two kinds of refusal are told apart: the profile-value forms give
    // MSEINVAL where the other rows expect MSOP_EINVAL.
    int rc;
    std::string hex;  // "" when nothing may be filled
};

// The first four bytes are opcode, return code, version and character set: MsOpcodeBuf(78, 9)
// gives 4e 00 09 03. In the longer requests a name or counter id follows from byte 4, and many
// have a big-endian word at byte 44: a length, a number, or the property that opcodes 43, 44 and
// 45 (hex) act on. Numbers longer than one byte are typed most significant byte first.
std::vector<Row> Rows() {
    // The hex of what remains of kText600: 512 times 'x' (0x78), not 600.
    std::string x512;
    for (int i = 0; i < 512; ++i) x512 += "78";
    // The hex of kText1024. A shutdown text stands at byte 164 behind a two-byte length and is
    // followed by one more byte: "bye" gives 164 + 2 + 3 + 1 = 170, and 1024 characters give 1191.
    std::string s1024;
    for (int i = 0; i < 1024; ++i) s1024 += "73";
    // The hex of kValue1024. Its length word stands at byte 152 whatever the name's length, so the
    // empty value's request of 158 bytes grows by exactly 1024 to 1182.
    std::string v1024;
    for (int i = 0; i < 1024; ++i) v1024 += "76";
    // The hex of kName100, whose length word at byte 48 is 00000064.
    std::string n100;
    for (int i = 0; i < 100; ++i) n100 += "6e";
    // Limits are tested in pairs where both sides matter, such as opcodes 78 and 79 or reload
    // kinds 15 and 16. When a limit moves, both rows of its pair have to change.
    return {
        // client texts, hardware id, release information
        {"HardwareId", [](auto* b, int* l) { return MsGetHardwareIdBuf(b, l); }, 0, "0a000100"},
        {"HardwareIdExtended", [](auto* b, int* l) { return MsGetHardwareId2Buf(1, b, l); }, 0,
         "0a00010000001cb9"},
        {"HardwareIdNotExtended", [](auto* b, int* l) { return MsGetHardwareId2Buf(0, b, l); }, 0,
         "0a000100"},
        {"SetText", [](auto* b, int* l) { return MsSetTextForClientBuf(u"APP1", u"hello", b, l); }, 0,
         Body(560, {{0, "22000100"}, {4, Name("APP1")}, {44, "00000005"}, {48, Hex(std::string("hello"))}})},
        {"SetTextOf600Characters",
         [](auto* b, int* l) { return MsSetTextForClientBuf(u"APP1", kText600.c_str(), b, l); }, 0,
         Body(560, {{0, "22000100"}, {4, Name("APP1")}, {44, "00000200"}, {48, x512}})},
        {"SetTextProperty",
         [](auto* b, int* l) { return MsISetTextForClient(nullptr, u"APP1", u"hi", 0, 0, b, l, 1); }, 0,
         Body(564, {{0, "43000100"}, {4, Name("APP1")}, {44, "00000001"}, {48, "00000002"}, {52, "6869"}})},
        {"SetTextOutsideTheCodePage",
         [](auto* b, int* l) { return MsSetTextForClientBuf(u"APP1", u"abcdefghi\u00e9", b, l); },
         MSOP_EINVAL, ""},
        {"SetTextNameOutsideTheCodePage",
         [](auto* b, int* l) { return MsSetTextForClientBuf(u"APP\u00e9", u"abc", b, l); }, MSOP_EINVAL, ""},
        {"GetText", [](auto* b, int* l) { return MsGetTextFromClientBuf(u"APP1", b, l); }, 0,
         Body(560, {{0, "23000100"}, {4, Name("APP1")}})},
        {"DeleteTextIsThePropertyForm", [](auto* b, int* l) { return MsDelTextFromClientBuf(u"APP1", b, l); },
         0, Body(48, {{0, "45000100"}, {4, Name("APP1")}, {44, "00000001"}})},
        {"DeleteTextPlainStoresAnEmptyText",
         [](auto* b, int* l) { return MsIDelTextFromClient(nullptr, u"APP1", 0, 0, b, l, 0); }, 0,
         Body(560, {{0, "22000100"}, {4, Name("APP1")}})},
        {"ReleaseInformation", [](auto* b, int* l) { return MsGetRelInfoFromClientBuf(nullptr, b, l); }, 0,
         Body(74, {{0, "44000100"}, {44, "00000007"}})},
        // counters
        {"CreateCounter", [](auto* b, int* l) { return MsCreateCounterBuf(idAbc, 0, 5, b, l); }, 0,
         Body(52, {{0, "24000103"}, {4, "616263"}, {51, "05"}})},
        {"CreateCounterBelowZero", [](auto* b, int* l) { return MsCreateCounterBuf(idAbc, -1, 0, b, l); },
         MSOP_EINVAL, ""},
        {"CounterIdOf40", [](auto* b, int* l) { return MsDeleteCounterBuf(id40.units, b, l); }, 0,
         Body(52, {{0, "25000103"}, {4, Hex(std::string(40, 'C'))}})},
        {"CounterIdOf41", [](auto* b, int* l) { return MsDeleteCounterBuf(id41.units, b, l); }, MSOP_EINVAL,
         ""},
        {"CounterIdMissing", [](auto* b, int* l) { return MsGetCounterBuf(nullptr, b, l); }, MSOP_EINVAL, ""},
        {"IncrementCounter", [](auto* b, int* l) { return MsIncrementCounterBuf(idAbc, 7, b, l); }, 0,
         Body(52, {{0, "26000103"}, {4, "616263"}, {44, "00000007"}})},
        {"DecrementCounterBelowZero", [](auto* b, int* l) { return MsDecrementCounterBuf(idAbc, -1, b, l); },
         MSOP_EINVAL, ""},
        {"RegisterCounterBelowZero", [](auto* b, int* l) { return MsRegisterCounterBuf(idAbc, -3, b, l); },
         MSOP_EINVAL, ""},
        {"ListCountersHeadOnly", [](auto* b, int* l) { return MsLstCounterBuf(b, l); }, 0, "2a000103"},
        // server administration
        {"Opcode0", [](auto* b, int* l) { return MsOpcodeBuf(0, 1, b, l); }, MSOP_EINVAL, ""},
        {"Opcode79", [](auto* b, int* l) { return MsOpcodeBuf(79, 1, b, l); }, MSOP_EINVAL, ""},
        {"Opcode78", [](auto* b, int* l) { return MsOpcodeBuf(78, 9, b, l); }, 0, "4e000903"},
        {"Statistics", [](auto* b, int* l) { return MsGetStatistikBuf(b, l); }, 0, "11000303"},
        {"ReloadKind16", [](auto* b, int* l) { return MsReloadFileBuf(16, b, l); }, MSOP_EINVAL, ""},
        {"ReloadKind15", [](auto* b, int* l) { return MsReloadFileBuf(15, b, l); }, 0, "1f0001030f000000"},
        {"OpenRequestsHeadOnly", [](auto* b, int* l) { return MsLstOpenRequestsBuf(b, l); }, 0, "14000103"},
        // client disconnect, shutdown, NI trace
        {"Disconnect", [](auto* b, int* l) { return MsDiscClientBuf(nullptr, b, l); }, 0,
         Body(164, {{0, "2e000400"}})},
        {"ShutdownType3", [](auto* b, int* l) { return MsShutdownClientBuf(u"APP1", 3, nullptr, b, l); },
         MSOP_EINVAL, ""},
        {"ShutdownTestSoft", [](auto* b, int* l) { return MsShutdownClientBuf(u"APP1", 2, u"", b, l); }, 0,
         Body(164, {{0, "4a000400"}, {4, Name("APP1")}})},
        {"ShutdownWithText", [](auto* b, int* l) { return MsShutdownClientBuf(u"APP1", 1, u"bye", b, l); }, 0,
         Body(170, {{0, "30000400"}, {4, Name("APP1")}, {164, "0003627965"}})},
        {"ShutdownText1024",
         [](auto* b, int* l) { return MsShutdownClientBuf(u"APP1", 0, kText1024.c_str(), b, l); }, 0,
         Body(1191, {{0, "2f000400"}, {4, Name("APP1")}, {164, "0400" + s1024}})},
        {"ShutdownText1025",
         [](auto* b, int* l) { return MsShutdownClientBuf(u"APP1", 0, kText1025.c_str(), b, l); },
         MSOP_EINVAL, ""},
        {"NiTraceOn5", [](auto* b, int* l) { return MsSetNiTraceBuf(u"APP1", 5, b, l); }, 0,
         Body(48, {{0, "3f000100"}, {4, Name("APP1")}, {44, "00010005"}})},
        {"NiTraceGet", [](auto* b, int* l) { return MsGetNiTraceBuf(u"APP1", b, l); }, 0,
         Body(48, {{0, "3f000100"}, {4, Name("APP1")}})},
        // alternate addresses
        {"AltAddressDerivesIpv4", [](auto* b, int* l) { return MsSetAltIpadrBuf(u"APP1", &kMapped, b, l); },
         0, Body(68, {{0, "43000100"}, {4, Name("APP1")}, {44, "00000003"}, {48, "0a010203" + kMappedHex}})},
        {"AltAddressRemoveNodeOnly",
         [](auto* b, int* l) { return MsDelAltIpadrBuf(u"APP1", &kMapped, b, l); }, 0,
         Body(68, {{0, "45000100"}, {4, Name("APP1")}, {44, "00000003"}, {52, kMappedHex}})},
        {"AltAddressRead", [](auto* b, int* l) { return MsGetAltIpadrBuf(nullptr, b, l); }, 0,
         Body(48, {{0, "44000100"}, {44, "00000003"}})},
        {"AltAddressRemoveAll", [](auto* b, int* l) { return MsDelAllAltIpadrBuf(u"APP1", b, l); }, 0,
         Body(48, {{0, "45000100"}, {4, Name("APP1")}, {44, "00000006"}})},
        // virtual hosts: property 2, a logon entry from byte 48
        {"VirtHostSetNodeOnly",
         [](auto* b, int* l) { return MsSetVirtHostBuf(u"APP1", 7, 20, u"host1", &kMapped, 3600, b, l); }, 0,
         Body(100, {{0, "43000100"},
                    {4, Name("APP1")},
                    {44, "00000002"},
                    {48, "00140e1000000000" + ("0004" + Name("APP1")) + "0000" + ("0005" + Name("host1")) +
                             ("0007" + Name("VHOST=7")) + ("0010" + kMappedHex) + "ffff"}})},
        {"VirtHostSetIpv4Only",
         [](auto* b, int* l) {
             // The entry starts with 20 as 0014, 3600 as 0e10 and the IPv4 address; then come
             // texts behind two-byte lengths, an empty one being 0000, and ffff closes it. That
             // makes 48 + 8 + 6 + 2 + 7 + 9 + 2 = 82 bytes. The row with a node address instead
             // leaves the IPv4 bytes zero, even for a mapped address, and adds 0010 with its
             // sixteen bytes, giving 100.
             const NI_IPv4ADDR v4{{10, 9, 8, 7}};
             return MsSetVirtHostV4Buf(u"APP1", 7, 20, u"host1", &v4, 3600, b, l);
         },
         0,
         Body(82, {{0, "43000100"},
                   {4, Name("APP1")},
                   {44, "00000002"},
                   {48, "00140e100a090807" + ("0004" + Name("APP1")) + "0000" + ("0005" + Name("host1")) +
                            ("0007" + Name("VHOST=7")) + "ffff"}})},
        {"VirtHostRead", [](auto* b, int* l) { return MsGetVirtHostBuf(u"APP1", 7, 20, b, l); }, 0,
         Body(77, {{0, "44000100"},
                   {4, Name("APP1")},
                   {44, "00000002"},
                   {48, "0014000000000000" + ("0004" + Name("APP1")) + "00000000" +
                            ("0007" + Name("VHOST=7")) + "ffff"}})},
        {"VirtHostRemoveWithoutName", [](auto* b, int* l) { return MsDelVirtHostBuf(nullptr, 12, 2, b, l); },
         0,
         Body(74, {{0, "45000100"},
                   {44, "00000002"},
                   {48, "0002000000000000" + std::string("000000000000") + ("0008" + Name("VHOST=12")) +
                            "ffff"}})},
        {"VirtHostNameOutsideTheCodePage",
         [](auto* b, int* l) { return MsGetVirtHostBuf(u"APP\u00e9", 7, 20, b, l); }, MSOP_EINVAL, ""},
        {"VirtHostHostOutsideTheCodePage",
         [](auto* b, int* l) { return MsSetVirtHostBuf(u"APP1", 7, 20, u"h\u00e9", &kMapped, 1, b, l); },
         MSOP_EINVAL, ""},
        // profile values and services
        {"ProfileValueEmpty", [](auto* b, int* l) { return MsSetProfileValueBuf(u"ms_x", u"", b, l); }, 0,
         Body(158, {{0, "43000100"}, {44, "00000004"}, {48, "00000004" + Hex(std::string("ms_x"))}})},
        {"ProfileValue1024",
         [](auto* b, int* l) { return MsSetProfileValueBuf(kName100.c_str(), kValue1024.c_str(), b, l); }, 0,
         Body(1182, {{0, "43000100"}, {44, "00000004"}, {48, "00000064" + n100}, {152, "00000400" + v1024}})},
        {"ProfileValue1025",
         [](auto* b, int* l) { return MsSetProfileValueBuf(u"ms_x", kValue1025.c_str(), b, l); }, MSEINVAL,
         ""},
        {"ProfileName101", [](auto* b, int* l) { return MsSetProfileValueBuf(kName101.c_str(), u"1", b, l); },
         MSEINVAL, ""},
        {"ProfileReadWithoutValueBuffer",
         [](auto* b, int* l) {
             // A usable size, so that the missing value buffer is the one thing wrong with the
             // call.
             int size = 10;
             return MsGetProfileValueBuf(u"ms_x", nullptr, &size, b, l);
         },
         MSEINVAL, ""},
        {"ProfileRead",
         [](auto* b, int* l) {
             // Left uninitialised, since a request-only call has no reply to store here.
             VUN_UTF16 v[4];
             // Does not show up in the request: the 00000004 expected at byte 48 is the length of
             // "ms_x", which happens to be the same number.
             int size = 4;
             return MsGetProfileValueBuf(u"ms_x", v, &size, b, l);
         },
         0, Body(154, {{0, "44000100"}, {44, "00000004"}, {48, "00000004" + Hex(std::string("ms_x"))}})},
        {"SetServiceMyself", [](auto* b, int* l) { return MsSetServiceBuf(nullptr, 4, b, l); }, 0,
         Body(51, {{0, "43000100"}, {44, "00000005"}, {48, "000104"}})},
        {"DeleteService", [](auto* b, int* l) { return MsDelServiceBuf(u"APP1", 2, b, l); }, 0,
         Body(51, {{0, "45000100"}, {4, Name("APP1")}, {44, "00000005"}, {48, "000102"}})},
        {"GetServices", [](auto* b, int* l) { return MsGetServiceBuf(u"APP1", b, l); }, 0,
         Body(48, {{0, "44000100"}, {4, Name("APP1")}, {44, "00000005"}})},
    };
}

// Uses EXPECT rather than ASSERT throughout, so one wrong row does not hide the results of those
// after it.
TEST(MsOpcodeRequests, BytesOfEveryRequestOnlyForm) {
    for (const Row& row : Rows()) {
        // Puts the row's name into a failure message, which would otherwise show the same source
        // line for any row.
        SCOPED_TRACE(row.name);
        const auto [rc, hex] = Filled(row.fill);
        EXPECT_EQ(rc, row.rc);
        // A refused call is checked here too: its row holds "", so an error code together with a
        // partly filled request fails.
        EXPECT_EQ(hex, row.hex);
    }
}

// The argument lines of the checks, verbatim.
TEST(MsOpcodeRequests, CheckLines) {
    // Has to exist before the calls below, whose messages are read back from it.
    vuntest::TraceFile trace(2);
    // 64 bytes are enough because the calls are expected to be refused before they fill anything;
    // an accepted shutdown request would need at least 164, a profile value at least 158.
    unsigned char buf[64];
    int len = 0;
    EXPECT_EQ(MsDeleteCounterBuf(id41.units, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(MsCreateCounterBuf(idAbc, -1, 0, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(MsRegisterCounterBuf(idAbc, -3, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(MsOpcodeBuf(79, 1, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(MsReloadFileBuf(16, buf, &len), MSOP_EINVAL);
    // The name is null here, unlike in the table's row, and the message expected is still the one
    // about the type.
    EXPECT_EQ(MsShutdownClientBuf(nullptr, 3, nullptr, buf, &len), MSOP_EINVAL);
    EXPECT_EQ(MsSetProfileValueBuf(u"ms_x", kValue1025.c_str(), buf, &len), MSEINVAL);
    // Read once after the last call, so a single text holds the messages of all seven.
    const std::string text = trace.Text();
    // Each expected line is searched for as a substring, so text around it and the order of the
    // lines do not matter, but its spelling does. The std::string wrappers give the list one
    // element type, which a braced list in a range-based for needs.
    for (const std::string& line :
         {"MsDeleteCounter: uuid " + std::string(41, 'C') + " too large",
          std::string("MsCreateCounter: init = -1"), std::string("MsRegisterCounter: thrshold = -3"),
          std::string("MsOpcode: unknown opcode 79"), std::string("MsReloadFile: unknown reload type 16"),
          std::string("MsIShutdownClient: unknown shutdown type (3)"),
          std::string("MsISetProfileValue: value exceeds maximum length (len=1025, max=1024)")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// The request dump's three cases.
TEST(MsOpcodeRequests, DumpInfo) {
    // Turns hex into bytes, dumps them to a temporary file and returns what was written. The
    // length is passed separately and must not exceed the bytes typed; the return code goes out
    // through rc.
    auto dump = [](const std::string& hex, int len, int* rc) {
        std::string bytes;
        // Testing i + 1 rather than size() - 1 keeps an empty string from wrapping around to a
        // huge bound, and drops an odd last digit.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        FILE* f = std::tmpfile();
        *rc = MsDumpInfo(f, reinterpret_cast<const unsigned char*>(bytes.data()), len);
        // Read before fclose, because a tmpfile is deleted when it is closed.
        std::string out = vuntest::StreamText(f);
        std::fclose(f);
        return out;
    };
    // Starts at a value other than 0, so that the first check of 0 proves the call stored it.
    int rc = -1;
    // A full counter request of 52 bytes: the id stops at its first zero byte, and the word at
    // byte 44 is printed as the step.
    EXPECT_EQ(dump(Body(52, {{0, "26000103"}, {4, "616263"}, {44, "00000007"}}), 52, &rc),
              "opcode   : MS_COUNTER_INCREMENT\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 3\n"
              " counter id : abc\n step       : 7\n");
    EXPECT_EQ(rc, 0);
    // The four-byte head alone is a valid counter message; it just has no counter lines.
    EXPECT_EQ(dump("29000103", 4, &rc),
              "opcode   : MS_COUNTER_GET\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 3\n");
    EXPECT_EQ(rc, 0);
    // Between the two accepted sizes: 48 bytes are more than a head but less than the 52 of a
    // counter request. The head is still printed, and the failure shows in the return code alone.
    EXPECT_EQ(dump(Body(48, {{0, "24000103"}}), 48, &rc),
              "opcode   : MS_COUNTER_CREATE\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 3\n");
    EXPECT_EQ(rc, MSOP_EINVAL);
    // Too short even for the head, so no field is printed, not even the opcode.
    EXPECT_EQ(dump("290001", 3, &rc), "inalid length 3, expected 4\n");
    EXPECT_EQ(rc, MSOP_EINVAL);
    // For a property opcode the word at byte 44 is named, 7 being RELINFO, on a line between the
    // opcode and the return code.
    EXPECT_EQ(
        dump(Body(48, {{0, "44000100"}, {44, "00000007"}}), 48, &rc),
        "opcode   : MS_GET_PROPERTY\nproperty : RELINFO\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 0\n");
    // The number is read as signed: fffffffe is printed as -2.
    EXPECT_EQ(dump(Body(52, {{0, "24000103"}, {4, "78"}, {44, "fffffffe"}}), 52, &rc),
              "opcode   : MS_COUNTER_CREATE\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 3\n"
              " counter id : x\n init       : -2\n");
    // A delete has no use for the number, so the 9 at byte 44 must not appear in the output.
    EXPECT_EQ(dump(Body(52, {{0, "25000103"}, {4, "79"}, {44, "00000009"}}), 52, &rc),
              "opcode   : MS_COUNTER_DELETE\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 3\n"
              " counter id : y\n");
    // An id that fills its field is read whole and no further.
    EXPECT_EQ(dump(Body(52, {{0, "27000103"}, {4, std::string(80, '6') + "7a"}}), 52, &rc),
              "opcode   : MS_COUNTER_DECREMENT\nretcode  : MSOP_OK\nversion  : 1\ncharset  : 3\n"
              " counter id : " +
                  std::string(40, 'f') + "\n step       : 2046820352\n");
    // Without a stream there is nowhere to report to, so the code is the sole result; with a
    // stream but no bytes, the next call also writes a line.
    EXPECT_EQ(MsDumpInfo(nullptr, nullptr, 4), MSOP_EINVAL);
    FILE* f = std::tmpfile();
    EXPECT_EQ(MsDumpInfo(f, nullptr, 4), MSOP_EINVAL);
    EXPECT_EQ(vuntest::StreamText(f), "msinfo = NULL\n");
    std::fclose(f);
}

// Records of 20 bytes follow a 48-byte head: four bytes of IPv4, then sixteen of IPv6. An address
// of all zeros counts as absent, so one record can add to either list, to both or to neither.
TEST(MsOpcodeRequests, AltAddressesFromAReplyBody) {
    // 32 digits make the sixteen zero bytes of the absent IPv6 address.
    const std::string v4only = "0a000001" + std::string(32, '0');
    const std::string v6only =
        "00000000"
        "fd000000000000000000000000000001";
    auto bytes = [](const std::string& hex) {
        std::vector<unsigned char> b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return b;
    };
    // Counts and pointers start at values the call would not produce, so the zeros and nulls
    // checked below must have been written by it.
    int c6 = -1, c4 = -1;
    // A marker to compare with; it must not be dereferenced or freed.
    NI_NODEADDR* l6 = reinterpret_cast<NI_NODEADDR*>(1);
    NI_IPv4ADDR* l4 = reinterpret_cast<NI_IPv4ADDR*>(1);
    std::vector<unsigned char> body = bytes(std::string(96, '0') + v4only + v6only);
    // One byte short of the head: not an error, but two empty lists with null pointers, which need
    // no free.
    EXPECT_EQ(MsExtractAltIpadrFromBuf(body.data(), 47, &c6, &l6, &c4, &l4), 0);
    EXPECT_EQ(c6, 0);
    EXPECT_EQ(c4, 0);
    EXPECT_EQ(l6, nullptr);
    EXPECT_EQ(l4, nullptr);
    // 48 + 2 * 20 = 88 bytes. The first record has just an IPv4 address and the second just an
    // IPv6 one, so both lists get one entry. ASSERT stops the test here, before the pointers are
    // used.
    ASSERT_EQ(MsExtractAltIpadrFromBuf(body.data(), 88, &c6, &l6, &c4, &l4), 0);
    ASSERT_EQ(c6, 1);
    ASSERT_EQ(c4, 1);
    EXPECT_EQ(Hex(l6->addr, 16), "fd000000000000000000000000000001");
    EXPECT_EQ(Hex(l4->addr, 4), "0a000001");
    // The two lists are separate allocations that the caller releases with free.
    std::free(l6);
    std::free(l4);
    // Only the IPv4 outputs: the IPv6 ones stay as they were.
    c6 = 55;
    // Replaces the pointer just freed, so the check below compares a known value.
    l6 = reinterpret_cast<NI_NODEADDR*>(1);
    // The null list pointer alone switches the IPv6 half off: the count's address is still passed,
    // and c6 has to keep its 55.
    ASSERT_EQ(MsExtractAltIpadrFromBuf(body.data(), 88, &c6, nullptr, &c4, &l4), 0);
    EXPECT_EQ(c6, 55);
    EXPECT_EQ(l6, reinterpret_cast<NI_NODEADDR*>(1));
    ASSERT_EQ(c4, 1);
    EXPECT_EQ(Hex(l4->addr, 4), "0a000001");
    std::free(l4);
    // A zero record first, two IPv6 records after it; only the IPv6 outputs.
    body = bytes(std::string(96, '0') + std::string(40, '0') + v6only + v6only);
    c4 = 77;
    // 48 + 3 * 20 = 108 bytes. The zero record is skipped, so the count is 2, not 3.
    ASSERT_EQ(MsExtractAltIpadrFromBuf(body.data(), 108, &c6, &l6, nullptr, nullptr), 0);
    EXPECT_EQ(c6, 2);
    EXPECT_EQ(c4, 77);
    std::free(l6);
    // A missing body or a negative length is an error, in contrast to the 47 bytes above, which
    // were merely too short. l6 and l4 hold freed pointers by now, so they must not be used or
    // freed after these calls.
    EXPECT_EQ(MsExtractAltIpadrFromBuf(nullptr, 88, &c6, &l6, &c4, &l4), MSEINVAL);
    EXPECT_EQ(MsExtractAltIpadrFromBuf(body.data(), -1, &c6, &l6, &c4, &l4), MSEINVAL);
}

}  // namespace
