// Replies of the client-text, counter, administration, client-control,
// alternate-address, profile-value and state opcodes against the test
// message server: bodies typed from the wire tables, outputs and lines as
// the operations hand them out, short and lying replies refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using ms_test::Body;
using ms_test::Hex;
using ms_test::U16;
using ms_test::U8;

// Each test first arms a reply with Answer, then makes the client call, then checks the return
// code, the outputs and, through RequestHex, the bytes the peer received. The base fixture
// attaches before the test and detaches after it, so a test may detach early itself.
class MsOpcodeReplies : public ms_test::ServedAttach {
protected:
    // The next request of opcode answered once with body (hex, after the
    // head) and the given extra reply members.
    void Answer(int opcode, const std::string& body, const std::string& extra = "") {
        // The count of 1 spends the rule on a single request, so a second call of the same opcode
        // needs its own Answer. The closing quote of the body is added before extra, which is why
        // extra must start with a comma: an empty body with ', "retcode": 19' becomes {"body": "",
        // "retcode": 19}. A failing assertion in here leaves this helper, not the calling test.
        ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": )" + std::to_string(opcode) +
                                     R"(}, "count": 1, "reply": {"body": ")" + body + "\"" + extra + "}"));
    }
    // The hex covers the whole request with its four-byte opcode head, so byte n of the message
    // sits at digit 2n. A repeated opcode yields the later request, as the two MS_SET_TXT reads in
    // SetAndDeleteTexts need. Without a record the result is a text no hex string can equal, so
    // the comparison fails readably.
    std::string RequestHex(int opcode) {
        auto r = ms_.expect(R"("dir": "in", "opcode": )" + std::to_string(opcode));
        return r.has_value() ? r->str("data_hex") : "(none)";
    }
};

// Hex of s padded with zero bytes to a field of width bytes, two digits a byte: Text("HW", 99) is
// 4 digits of text and 194 zeros. s must not be longer than width, or the unsigned subtraction
// wraps to a huge count and building the string throws.
std::string Text(const std::string& s, size_t width) {
    return Hex(s) + std::string(2 * (width - s.size()), '0');
}

// ---- client texts, hardware id, release information

TEST_F(MsOpcodeReplies, HardwareIdAndItsShortReply) {
    VUN_UTF16* hwid = nullptr;
    // The reply field is 100 bytes wide. The second reply below holds 99, and although its two
    // letters arrive complete it is refused, so the check goes by the size of the field and not by
    // the text in it.
    Answer(MS_GET_HWID, Text("HW-4711", 100));
    {
        vuntest::TraceFile trace(2);
        ASSERT_EQ(MsGetHardwareId2(&hwid, 1, 1, 10000), 0);
        EXPECT_NE(trace.Text().find("MsIGetHardwareId : Hardware Id >HW-4711<"), std::string::npos);
    }
    EXPECT_EQ(RequestHex(MS_GET_HWID), "0a00010000001cb9");
    EXPECT_EQ(U8(hwid), "HW-4711");
    VUN_UTF16* again = nullptr;
    Answer(MS_GET_HWID, Text("HW", 99));
    EXPECT_EQ(MsGetHardwareId(&again, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(again, nullptr);
    // The refused second call must leave the text handed out by the first one alone, which is why
    // it was given a pointer of its own.
    EXPECT_EQ(U8(hwid), "HW-4711");
    // The text outlives a detach of its connection.
    ::MsDetach();
    // TearDown detaches once more after this, so the fixture relies on a repeated MsDetach being
    // harmless.
    EXPECT_EQ(U8(hwid), "HW-4711");
}

TEST_F(MsOpcodeReplies, TextsPlainAndProperty) {
    VUN_UTF16* text = nullptr;
    int len = -1;
    // After the head come a 40-byte name, a four-byte length and a text field of 512 bytes.
    Answer(MS_GET_TXT, Text("", 40) + "00000005" + Text("hello", 512));
    ASSERT_EQ(MsGetTextFromClient(u"APP1", &text, &len, 1, 10000), 0);
    EXPECT_EQ(U8(text), "hello");
    EXPECT_EQ(len, 5);
    // The property reply has one more number than the plain text reply: the property, here 1,
    // stands before the length 3.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000001" + "00000003" + Text("abc", 512));
    {
        vuntest::TraceFile trace(2);
        ASSERT_EQ(MsGetTextPropertyFromClient(u"APP1", &text, &len, 1, 10000), 0);
        // The property call writes its line under the name of the plain text call, so a search of
        // the trace for its own name would miss it.
        EXPECT_NE(trace.Text().find("MsGetTextFromClient : Got text >abc< from APP1"), std::string::npos)
            << trace.Text();
    }
    EXPECT_EQ(U8(text), "abc");
    EXPECT_EQ(len, 3);
    // Four bytes of head, 40 of name and the property number at byte 44 make the 48 bytes; what
    // Body is not given here is expected to be zero.
    EXPECT_EQ(RequestHex(MS_GET_PROPERTY),
              Body(48, {{0, "44000100"}, {4, Hex(std::string("APP1"))}, {44, "00000001"}}));
    // Cut by a byte, or a length the field cannot hold: nothing handed out.
    Answer(MS_GET_TXT, Text("", 40) + "00000005" + Text("hello", 511));
    EXPECT_EQ(MsGetTextFromClient(u"APP1", &text, &len, 1, 10000), MSEHEADERINCOMPLETE);
    // 0x201 is 513, one more than the 512 bytes of the text field, so the reply is refused
    // although it has its full size.
    Answer(MS_GET_TXT, Text("", 40) + "00000201" + Text("hello", 512));
    EXPECT_EQ(MsGetTextFromClient(u"APP1", &text, &len, 1, 10000), MSEHEADERINCOMPLETE);
    // Still the length of "abc": neither of the two refused replies changed it.
    EXPECT_EQ(len, 3);
    // Without an answer: sent one-way, outputs untouched.
    ASSERT_EQ(MsGetTextFromClient(u"APP1", &text, &len, 0, -2), 0);
    auto r = ms_.expect(R"("dir": "in", "opcode": 35, "msflag": 1)");
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(len, 3);
}

TEST_F(MsOpcodeReplies, SetAndDeleteTexts) {
    vuntest::TraceFile trace(2);
    Answer(MS_SET_TXT, "");
    ASSERT_EQ(MsSetTextForClient(u"APP1", u"note", 1, 10000), 0);
    // Digit 88 is byte 44, right behind head and name: the length 4, then the four letters of
    // "note".
    EXPECT_EQ(RequestHex(MS_SET_TXT).substr(88, 16), "000000046e6f7465");
    Answer(MS_SET_TXT, "");
    ASSERT_EQ(MsDelTextFromClient(u"APP1", 1, 10000), 0);
    // Deleting is a set with an empty text. The request has the opcode of MS_SET_TXT and its full
    // 560 bytes (4 + 40 + 4 + 512), with length and text field zero.
    EXPECT_EQ(RequestHex(MS_SET_TXT), Body(560, {{0, "22000100"}, {4, Hex(std::string("APP1"))}}));
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsSetTextForClient : >note< for APP1 set succesfully"), std::string::npos) << text;
    EXPECT_NE(text.find("MsDelTextFromClient : deleted text from APP1"), std::string::npos);
    // No reply is armed for this call: the accented letter is turned down with the argument error,
    // not with a code from the server.
    EXPECT_EQ(MsSetTextForClient(u"APP1", u"caf\u00e9", 1, 10000), MSOP_EINVAL);
    // No handle table exists before MsRInit, so handle 5 gives MSENOTINIT. Once MsRInit has run,
    // an unusable handle gives MSEINVHDL, as VirtualHosts checks.
    EXPECT_EQ(MsRGetTextFromClient(5, u"APP1", nullptr, nullptr, 1, 10000), MSENOTINIT);
    // A refusal by the server: its code, the failure line, outputs kept.
    Answer(MS_SET_TXT, "", R"(, "retcode": 19)");
    EXPECT_EQ(MsSetTextForClient(u"APP1", u"late", 1, 10000), 19);
    Answer(MS_GET_TXT, "", R"(, "retcode": 19)");
    int len = 77;
    EXPECT_EQ(MsGetTextFromClient(u"APP1", nullptr, &len, 1, 10000), 19);
    EXPECT_EQ(len, 77);
    const std::string refused = trace.Text();
    // The leading bracket is the end of the line's prefix and the newline its end, so the whole
    // message has to match and not just a part of it.
    EXPECT_NE(refused.find("] MsSetTextForClient : failed MSOP_NOTSET (19)\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("] MsGetTextFromClient : failed MSOP_NOTSET (19)\n"), std::string::npos)
        << refused;
    // The success line quotes the text, so its absence shows that a refused set logs the failure
    // alone.
    EXPECT_EQ(refused.find(">late<"), std::string::npos);
}

TEST_F(MsOpcodeReplies, ReleaseInformationWithAndWithoutTheSubsystem) {
    // 66 bytes: name 40, property number 7, release 10 and three numbers of four bytes. A fourth
    // number may follow, and the two successful calls cover its absence and its presence.
    const std::string head =
        Text("", 40) + "00000007" + Text("R1.0", 10) + "00000001" + "00000002" + "fffffffe";
    VUN_UTF16* release = nullptr;
    int n1 = 0, n2 = 0;
    unsigned n3 = 0;
    vuntest::TraceFile trace(2);
    Answer(MS_GET_PROPERTY, head);
    ASSERT_EQ(MsGetRelInfoFromClient(u"APP1", &release, &n1, &n2, &n3, 1, 10000), 0);
    EXPECT_EQ(U8(release), "R1.0");
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(n2, 2);
    // The third number reaches the caller unsigned, while the trace line checked below prints the
    // same bits as -2.
    EXPECT_EQ(n3, 0xFFFFFFFEu);
    Answer(MS_GET_PROPERTY, head + "0000002a");
    // Null is accepted for all four outputs. The call still reads the reply, since its trace line
    // with the fourth number 42 (0x2a) is looked for below.
    ASSERT_EQ(MsGetRelInfoFromClient(u"APP1", nullptr, nullptr, nullptr, nullptr, 1, 10000), 0);
    // Dropping two digits takes the last byte of the third number, leaving 65 of 66 bytes, and the
    // marker 77 shows that the numbers which did arrive are not handed out.
    Answer(MS_GET_PROPERTY, head.substr(0, head.size() - 2));
    n1 = 77;
    EXPECT_EQ(MsGetRelInfoFromClient(u"APP1", &release, &n1, &n2, &n3, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(n1, 77);
    const std::string text = trace.Text();
    // A missing fourth number is no error; it appears in the trace as 99999.
    EXPECT_NE(
        text.find(
            "MsGetRelInfoFromClient : got release information for APP1 succesfully (R1.0,1,2,-2,99999)"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("(R1.0,1,2,-2,42)"), std::string::npos);
}

// ---- counters

TEST_F(MsOpcodeReplies, Counters) {
    // The buffer is input and output at once: "ctr" goes out and the server's name "ctr-7" comes
    // back into it. The name field of the reply is 40 bytes wide, so the buffer needs room for
    // more than what was sent.
    VUN_UTF16 id[64] = u"ctr";
    Answer(MS_COUNTER_CREATE, Text("ctr-7", 40) + "00000001");
    ASSERT_EQ(MsCreateCounter(id, 0, 0, 1, 10000), 0);
    EXPECT_EQ(U8(id), "ctr-7");
    int a = -1, b = -1;
    Answer(MS_COUNTER_GET, Text("ctr-7", 40) + "00000003" + "00000004");
    ASSERT_EQ(MsGetCounter(id, &a, &b, 1, 10000), 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    // The peer takes the request and stays silent, so the wait of 300 runs out and the call ends
    // with MSENOMSG.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 41}, "count": 1, "reply": {"ignore": true})"));
    EXPECT_EQ(MsGetCounter(id, &a, &b, 1, 300), MSENOMSG);
    // Unlike the text calls, which keep their outputs on failure, the counter calls reset the
    // numbers to 0, so the 3 and 4 read before are gone.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    Answer(MS_COUNTER_INCREMENT, "", R"(, "retcode": 21)");
    EXPECT_EQ(MsIncrementCounter(id, 1, 1, 10000), MSOP_COUNTER_NOTFOUND);
    EXPECT_EQ(U8(id), "ctr-7");

    // An entry is 48 bytes: a 40-byte name and two values of four bytes.
    const std::string entry1 = Text("c1", 40) + "00000003" + "00000004";
    const std::string entry2 = Text("c2", 40) + "00000005" + "00000006";
    MS_COUNTER_1* entries = nullptr;
    // The reply announces five entries but carries two. The count handed out follows the bytes
    // held, 96 / 48 = 2, so a caller looping up to b stays inside the list.
    Answer(MS_COUNTER_LST, Text("", 40) + "00000009" + "00000005" + entry1 + entry2);
    ASSERT_EQ(MsLstCounter(&a, &b, &entries, 1, 10000), 0);
    EXPECT_EQ(a, 9);
    EXPECT_EQ(b, 2);
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(U8(entries[1].id), "c2");
    EXPECT_EQ(entries[1].value1, 5);
    EXPECT_EQ(entries[1].value2, 6);
    // The list belongs to the caller and is released with free.
    std::free(entries);
    EXPECT_EQ(RequestHex(MS_COUNTER_LST), Body(52, {{0, "2a000103"}}));
    entries = nullptr;
    // Three entries announced and none held is still a success, with count 0 and no list, so a
    // caller must test the pointer or the count before reading.
    Answer(MS_COUNTER_LST, Text("", 40) + "00000009" + "00000003");
    ASSERT_EQ(MsLstCounter(&a, &b, &entries, 1, 10000), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(entries, nullptr);
    // Here the second number itself is missing, which makes the reply too short; the first number
    // did arrive as 9, yet the output is reset to 0.
    Answer(MS_COUNTER_LST, Text("", 40) + "00000009");
    EXPECT_EQ(MsLstCounter(&a, &b, &entries, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(a, 0);
}

// ---- administration

TEST_F(MsOpcodeReplies, OpcodeStatisticsReloadAndOpenRequests) {
    vuntest::TraceFile trace(2);
    Answer(78, "");
    EXPECT_EQ(MsOpcode(78, 2, 1, 10000), 0);
    // MsOpcode sends the bare head: 4e is opcode 78 and 02 the version passed in.
    EXPECT_EQ(RequestHex(78), "4e000203");
    const unsigned char* record = nullptr;
    // The first byte tells whether statistics are active and the second is the version. These 1212
    // bytes and the four of the head are the 1216 bytes named in the trace line below.
    Answer(MS_GET_STATISTIC, "0102" + std::string(2 * 1210, '0'));
    ASSERT_EQ(MsGetStatistik(&record, 1, 10000), 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record[1], 2);
    EXPECT_EQ(record[0], 1);
    record = nullptr;
    // Version 3 needs 1276 bytes while statistics are active; inactive two suffice.
    Answer(MS_GET_STATISTIC, "0003");
    EXPECT_EQ(MsGetStatistik(&record, 1, 10000), 0);
    // 2 + 1270 = 1272 bytes after the head, four short of the 1276 that version 3 needs. The head
    // does not count towards that number, although the size in the trace line includes it.
    Answer(MS_GET_STATISTIC, "0103" + std::string(2 * 1270, '0'));
    const unsigned char* none = nullptr;
    EXPECT_EQ(MsGetStatistik(&none, 1, 10000), MSEHEADERINCOMPLETE);
    EXPECT_EQ(none, nullptr);
    Answer(MS_FILE_RELOAD, "");
    EXPECT_EQ(MsReloadFile(15, 1, 10000), 0);
    // The file number 15 stands in the first byte after the head (0f), with three zero bytes
    // behind it.
    EXPECT_EQ(RequestHex(MS_FILE_RELOAD), "1f0001030f000000");
    int count = -1;
    const unsigned char* list = nullptr;
    // The list has no count of its own: 264 bytes at 88 an entry give 3. The digits are 'a'
    // throughout, so every byte reads 0xAA.
    Answer(MS_OPEN_REQ_LST, std::string(2 * 3 * 88, 'a'));
    ASSERT_EQ(MsLstOpenRequests(&count, &list, 1, 10000), 0);
    EXPECT_EQ(count, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 0xAA);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 20}, "count": 1, "reply": {"ignore": true})"));
    EXPECT_EQ(MsLstOpenRequests(&count, &list, 1, 300), MSENOMSG);
    // After a timeout both outputs are cleared, so the earlier count of 3 cannot be combined with
    // a list that is no longer handed out.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(list, nullptr);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsOpcode: MS_GET_SID ok"), std::string::npos) << text;
    EXPECT_NE(text.find("MsGetStatistik: ok (1216 bytes)"), std::string::npos);
    EXPECT_NE(text.find("MsReloadFile: ok"), std::string::npos);
    // The failure line names the opcode too, so it is armed with the same opcode 78 as the first
    // call.
    Answer(78, "", R"(, "retcode": 19)");
    EXPECT_EQ(MsOpcode(78, 2, 1, 10000), 19);
    EXPECT_NE(trace.Text().find("] MsOpcode : MS_GET_SID failed MSOP_NOTSET (19)\n"), std::string::npos)
        << trace.Text();
}

TEST_F(MsOpcodeReplies, ClusterStatisticsTakeTheDumpsText) {
    // The peer is given a text for dump 21, the number the request carries as 0x15.
    ASSERT_TRUE(ms_.ok("set", R"("dump": {"texts": {"21": ")" + std::string(400, 'c') + "\"}}"));
    VUN_UTF16 text[512];
    // The filler makes any unit written past the given size visible, and also shows whether a
    // terminator was written.
    std::fill(std::begin(text), std::end(text), u'#');
    ASSERT_EQ(MsGetJ2EEClusterStatistics(text, 10), 0);
    // The size counts units, and a longer text fills all of them: ten letters are written, no
    // terminator follows, and the eleventh unit keeps its filler. A caller whose text may be cut
    // must end it itself.
    EXPECT_EQ(std::u16string(text, 11), std::u16string(10, u'c') + u"#");
    EXPECT_EQ(RequestHex(MS_DUMP_INFO), Body(52, {{0,
                                                   "1e00010302000000"
                                                   "00000015"}}));
    ASSERT_EQ(MsGetJ2EEClusterStatistics(text, 512), 0);
    // With 512 units there is room for the 400 letters and a terminator, which has to come from
    // the call because the buffer was full of filler.
    EXPECT_EQ(U8(text), std::string(400, 'c'));
    // Refused arguments send nothing: the next request the peer sees is the gate's.
    EXPECT_EQ(MsGetJ2EEClusterStatistics(text, 0), MSEINVAL);
    EXPECT_EQ(MsGetJ2EEClusterStatistics(nullptr, 10), MSEINVAL);
    Answer(78, "");
    ASSERT_EQ(MsOpcode(78, 1, 1, 10000), 0);
    // The two requests are those of the calls with sizes 10 and 512.
    EXPECT_EQ(ms_.records(R"("dir": "in", "opcode": 30)").size(), 2u);
    // The dump's own results come back; a silent server ends the wait after ms_timeL.
    vuntest::TraceFile trace(2);
    Answer(MS_DUMP_INFO, "", R"(, "retcode": 3)");
    EXPECT_EQ(MsGetJ2EEClusterStatistics(text, 512), 3);
    EXPECT_NE(trace.Text().find("MsGetJ2EEClusterStatistics : failed MSOP_"), std::string::npos)
        << trace.Text();
    // This call has no timeout argument, so the long timeout is shortened through the parameter
    // before the peer is told to stay silent.
    ASSERT_EQ(MsSetParam(MSP_TIMEOUT_LONG, 300), 0);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 30}, "count": 1, "reply": {"ignore": true})"));
    EXPECT_EQ(MsGetJ2EEClusterStatistics(text, 512), MSENOMSG);
    // Neither the server's refusal nor the timeout touched the text from the last good call.
    EXPECT_EQ(U8(text), std::string(400, 'c'));
    EXPECT_EQ(MsRGetJ2EEClusterStatistics(0, text, 10), MSENOTINIT);
}

// ---- virtual hosts

TEST_F(MsOpcodeReplies, VirtualHosts) {
    vuntest::TraceFile trace(2);
    NI_NODEADDR mapped{};
    mapped.addr[10] = mapped.addr[11] = 0xFF;
    mapped.addr[12] = 10, mapped.addr[13] = 1, mapped.addr[14] = 2, mapped.addr[15] = 3;
    // Entries: protocol 20, port, IPv4 address, then name, protname, host
    // and misc, each with its 16-bit length, an IPv6 block, the end mark.
    const std::string app1 = "0004" + Hex("APP1"), vhost7 = "0007" + Hex("VHOST=7");
    Answer(MS_SET_PROPERTY, "");
    ASSERT_EQ(MsSetVirtHost(u"APP1", 7, 20, u"host1", &mapped, 3600, 1, 10000), 0);
    // Protocol 20 is 0014 and port 3600 is 0e10. The address goes out twice, as plain IPv4 and as
    // the 16-byte (0010) IPv6 block. The empty protname is a bare length 0000. The entry is 52
    // bytes, which with the 48 before it makes the 100 of the request.
    const std::string set = std::string("00140e10") + "0a010203" + app1 + "0000" + ("0005" + Hex("host1")) +
                            vhost7 + "0010" + "00000000000000000000ffff0a010203" + "ffff";
    EXPECT_EQ(RequestHex(MS_SET_PROPERTY),
              Body(100, {{0, "43000100"}, {4, Hex("APP1")}, {44, "00000002"}, {48, set}}));
    // Read and remove carry the protocol, the name and the misc text.
    auto asked = [&](const std::string& opcodeHead) {
        // Port and address are zero, protname and host are two empty lengths, and no IPv6 block
        // comes before the end mark: 29 bytes, 77 with the 48 before them.
        const std::string entry = std::string("00140000") + "00000000" + app1 + "00000000" + vhost7 + "ffff";
        return Body(77, {{0, opcodeHead}, {4, Hex("APP1")}, {44, "00000002"}, {48, entry}});
    };
    // The entry at reply byte 48: an IPv6 block replaces the node address,
    // the IPv4 output keeps the entry's field; the host is cut to the buffer.
    const std::string head = Text("APP1", 40) + "00000002";
    const std::string entry =
        std::string("00140e11") + "0a010204" + app1 + "0000" + ("000a" + Hex("vhost.test")) + vhost7;
    const std::string ipv6 = "0010fd000000000000000000000000000002";
    Answer(MS_GET_PROPERTY, head + entry + ipv6 + "ffff");
    // Six units hold five letters and the terminator, so "vhost.test" comes back as "vhost".
    VUN_UTF16 host[6] = u"?????";
    NI_NODEADDR node{};
    NI_IPv4ADDR v4{};
    uint16_t port = 0;
    ASSERT_EQ(MsGetVirtHost2(u"APP1", 7, 20, host, 6, &node, &v4, &port, 1, 10000), 0);
    EXPECT_EQ(RequestHex(MS_GET_PROPERTY), asked("44000100"));
    EXPECT_EQ(U8(host), "vhost");
    // The entry has two addresses: the node address comes from the IPv6 block, and the IPv4 output
    // from the entry's own field, 10.1.2.4.
    EXPECT_EQ(Hex(node.addr, 16), "fd000000000000000000000000000002");
    EXPECT_EQ(Hex(v4.addr, 4), "0a010204");
    EXPECT_EQ(port, 3601);
    // Without an IPv6 block the node address is built from the IPv4 field in mapped form. The same
    // call shows that host and port may be null.
    Answer(MS_GET_PROPERTY, head + entry + "ffff");
    ASSERT_EQ(MsGetVirtHost(u"APP1", 7, 20, nullptr, 0, &node, nullptr, 1, 10000), 0);
    EXPECT_EQ(Hex(node.addr, 16), "00000000000000000000ffff0a010204");
    // Short and lying replies: -22, outputs as they were, the connection usable.
    for (const std::string& body : {head.substr(0, 86), head + entry, head + entry + ipv6.substr(0, 20),
                                    head + entry.substr(0, 30) + "ffff"}) {
        Answer(MS_GET_PROPERTY, body);
        port = 77;
        EXPECT_EQ(MsGetVirtHostV4(u"APP1", 7, 20, host, 6, &v4, &port, 1, 10000), MSEHEADERINCOMPLETE)
            << body;
        EXPECT_EQ(port, 77);
        EXPECT_EQ(U8(host), "vhost");
    }
    Answer(MS_GET_PROPERTY, "", R"(, "retcode": 19)");
    EXPECT_EQ(MsGetVirtHost(u"APP1", 7, 20, host, 6, &node, &port, 1, 10000), MSOP_NOTSET);
    // The marker from the last round of the loop is still there, so a refusal by the server keeps
    // the outputs as well.
    EXPECT_EQ(port, 77);
    Answer(MS_DEL_PROPERTY, "");
    EXPECT_EQ(MsDelVirtHost(u"APP1", 7, 20, 1, 10000), 0);
    EXPECT_EQ(RequestHex(MS_DEL_PROPERTY), asked("45000100"));
    // From here on handles are known, so a handle without a connection gives MSEINVHDL where it
    // would have been MSENOTINIT before.
    ASSERT_EQ(MsRInit(2), 0);
    EXPECT_EQ(MsRDelVirtHost(1, u"APP1", 7, 20, 1, 10000), MSEINVHDL);
    EXPECT_EQ(MsRSetVirtHost(-1, u"APP1", 7, 20, u"h", &mapped, 1, 1, 10000), MSEINVHDL);
    EXPECT_EQ(MsRFree(1), 0);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsSetVirtHost : virt. host for APP1 set succesfully\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MsDelVirtHost : removed virt. host 7 ok\n"), std::string::npos);
    EXPECT_NE(text.find("MsGetVirtHost : failed MSOP_NOTSET (19)"), std::string::npos);
}

// ---- client control

TEST_F(MsOpcodeReplies, DisconnectShutdownAndNiTrace) {
    vuntest::TraceFile trace(2);
    Answer(MS_SERVER_DISC, "");
    EXPECT_EQ(MsDiscClient(u"APP1", 1, 10000), 0);
    // The kind of shutdown selects the opcode: 2 is answered under MS_SERVER_TEST_SOFT_SHUTDOWN
    // here, and 0 under MS_SERVER_SHUTDOWN further down. The server's code 4 is returned
    // unchanged.
    Answer(MS_SERVER_TEST_SOFT_SHUTDOWN, "", R"(, "retcode": 4)");
    EXPECT_EQ(MsShutdownClient(u"APP1", 2, nullptr, 1, 10000), 4);
    unsigned char on = 9;
    // The switch is the second of the two 16-bit numbers after the name. The next reply leaves it
    // out and is refused.
    Answer(MS_NITRACE_SETGET, Text("APP1", 40) + "0000" + "0001");
    ASSERT_EQ(MsGetNiTrace(u"APP1", &on, 1, 10000), 0);
    EXPECT_EQ(on, 1);
    Answer(MS_NITRACE_SETGET, Text("APP1", 40) + "0000");
    EXPECT_EQ(MsGetNiTrace(u"APP1", &on, 1, 10000), MSEHEADERINCOMPLETE);
    Answer(MS_NITRACE_SETGET, "");
    // Any non-zero value such as 5 is meant to count as on, which the "switched on" line checked
    // below confirms.
    EXPECT_EQ(MsSetNiTrace(u"APP1", 5, 1, 10000), 0);
    // The switch is a signed 16-bit number; the caller gets its low byte.
    Answer(MS_NITRACE_SETGET, Text("APP3", 40) + "0000" + "ff00");
    ASSERT_EQ(MsGetNiTrace(u"APP3", &on, 1, 10000), 0);
    EXPECT_EQ(on, 0);
    Answer(MS_NITRACE_SETGET, Text("APP2", 40) + "0000" + "0000");
    ASSERT_EQ(MsGetNiTrace(u"APP2", &on, 1, 10000), 0);
    Answer(MS_NITRACE_SETGET, "");
    EXPECT_EQ(MsSetNiTrace(u"APP2", 0, 1, 10000), 0);
    // Without an answer the switch stays as it was. Asked last of its kind: the
    // server may take the request after the next answer is set up.
    on = 9;
    EXPECT_EQ(MsGetNiTrace(u"APP1", &on, 0, -2), 0);
    EXPECT_EQ(on, 9);
    Answer(MS_SERVER_SHUTDOWN, "");
    EXPECT_EQ(MsShutdownClient(u"APP1", 0, u"bye", 1, 10000), 0);
    Answer(MS_SERVER_DISC, "", R"(, "retcode": 19)");
    EXPECT_EQ(MsDiscClient(u"APP2", 1, 10000), 19);
    // The same handle -1 is tried before and after MsRInit, and the error changes from MSENOTINIT
    // to MSEINVHDL.
    EXPECT_EQ(MsRDiscClient(-1, u"APP1", 1, 10000), MSENOTINIT);
    ASSERT_EQ(MsRInit(2), 0);
    EXPECT_EQ(MsRDiscClient(-1, u"APP1", 1, 10000), MSEINVHDL);
    EXPECT_EQ(MsRDiscClient(1, u"APP1", 1, 10000), MSEINVHDL);
    EXPECT_EQ(MsRFree(1), 0);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsDiscClient : APP1 disconnected succesfully"), std::string::npos) << text;
    EXPECT_NE(text.find("MsIShutdownClient : failed (rc=MSOP_"), std::string::npos);
    EXPECT_NE(text.find("MsSetGetNiTrace : ni trace for APP1 is on \n"), std::string::npos);
    EXPECT_NE(text.find("MsSetGetNiTrace : ni trace for APP1 switched on \n"), std::string::npos);
    for (const char* line :
         {"] MsSetGetNiTrace : ni trace for APP3 is on \n", "] MsSetGetNiTrace : ni trace for APP2 is off \n",
          "] MsSetGetNiTrace : ni trace for APP2 switched off \n",
          "] MsIShutdownClient : APP1 sent shutdown succesfully\n",
          "] MsDiscClient : failed MSOP_NOTSET (19)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// ---- alternate addresses

TEST_F(MsOpcodeReplies, AlternateAddresses) {
    // An entry is 20 bytes, four of IPv4 and sixteen of IPv6. One of the two is zero, and that
    // decides which list the address goes to.
    const std::string v4 = "0a000001" + std::string(32, '0');
    const std::string v6 =
        "00000000"
        "fd000000000000000000000000000001";
    int c6 = -1, c4 = -1;
    NI_NODEADDR* l6 = nullptr;
    NI_IPv4ADDR* l4 = nullptr;
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000003" + v4 + v6);
    // One reply fills two separate lists, here with one address each, and the caller frees both.
    ASSERT_EQ(MsGetAltIpadr(u"APP1", &c6, &l6, &c4, &l4, 1, 10000), 0);
    EXPECT_EQ(c6, 1);
    EXPECT_EQ(c4, 1);
    std::free(l6);
    std::free(l4);
    c6 = c4 = -5;
    EXPECT_EQ(MsGetAltIpadr(u"APP1", &c6, &l6, &c4, &l4, 0, -2), 0);
    // A call that does not wait returns 0 without having an answer, so its outputs must not be
    // read as results; the marker -5 is still there.
    EXPECT_EQ(c6, -5);
    EXPECT_EQ(c4, -5);
    NI_NODEADDR mapped{};
    mapped.addr[10] = mapped.addr[11] = 0xFF;
    mapped.addr[12] = 10, mapped.addr[15] = 7;
    vuntest::TraceFile trace(2);
    Answer(MS_SET_PROPERTY, "");
    ASSERT_EQ(MsSetAltIpadr(u"APP1", &mapped, 1, 10000), 0);
    // A mapped address is recognised as IPv4 and logged in dotted form; bytes 13 and 14 were never
    // set and appear as the two zeros.
    EXPECT_NE(
        trace.Text().find("MsISetAltIpadr : alternative ipv4 adress [10.0.0.7] for APP1 set succesfully"),
        std::string::npos)
        << trace.Text();
}

// ---- profile values and services

TEST_F(MsOpcodeReplies, ProfileValuesAndServices) {
    // Stands for everything between the head and the value's length: name 40, property 4, name
    // length 4 and parameter name 100 bytes.
    const std::string zeros148(2 * 148, '0');
    VUN_UTF16 value[32];
    int size = 10;
    Answer(MS_GET_PROPERTY, zeros148 + "00000014" + Hex(std::string("abcdefghijklmnopqrst")));
    ASSERT_EQ(MsGetProfileValue(u"ms_x", value, &size, 1, 10000), 0);
    // On input size is the room in units with the terminator, on output the letters written: of
    // the 20 announced (0x14), nine fit into ten units. With a size of 1 there is room for the
    // terminator alone.
    EXPECT_EQ(U8(value), "abcdefghi");
    EXPECT_EQ(size, 9);
    size = 1;
    Answer(MS_GET_PROPERTY, zeros148 + "00000014" + Hex(std::string("abcdefghijklmnopqrst")));
    ASSERT_EQ(MsGetProfileValue(u"ms_x", value, &size, 1, 10000), 0);
    EXPECT_EQ(U8(value), "");
    EXPECT_EQ(size, 0);
    size = 10;
    // As a signed number this length is negative. It gets MSEINVAL and a line of its own, not the
    // error for short replies.
    Answer(MS_GET_PROPERTY, zeros148 + "80000000");
    {
        vuntest::TraceFile trace(2);
        EXPECT_EQ(MsGetProfileValue(u"ms_x", value, &size, 1, 10000), MSEINVAL);
        EXPECT_NE(trace.Text().find("MsIGetProfileValue : Invalid return value of Messeage Server \n"),
                  std::string::npos)
            << trace.Text();
    }
    // 20 value bytes announced, fewer held: the caller's size stays.
    for (const size_t held : {2, 19}) {
        SCOPED_TRACE(held);
        Answer(MS_GET_PROPERTY,
               zeros148 + "00000014" + Hex(std::string("abcdefghijklmnopqrst").substr(0, held)));
        EXPECT_EQ(MsGetProfileValue(u"ms_x", value, &size, 1, 10000), MSEHEADERINCOMPLETE);
        EXPECT_EQ(size, 10);
    }

    int count = -1;
    unsigned char services[8] = {};
    // After the property number 5 comes a 16-bit count and then one byte for each service. Five
    // are offered, but the caller's limit of 2 caps both the count and the bytes written, so
    // services[2] keeps its zero.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000005" + "0005" + "0102030405");
    ASSERT_EQ(MsGetService(u"APP1", 2, &count, services, 1, 10000), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(services[1], 2);
    EXPECT_EQ(services[2], 0);
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000005" + "0003" + "070809");
    ASSERT_EQ(MsGetService(u"APP1", 8, &count, services, 1, 10000), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(services[2], 9);
    // The count is a signed 16-bit number and is handed out as it came, with return code 0.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000005" + "8000");
    ASSERT_EQ(MsGetService(u"APP1", 8, &count, services, 1, 10000), 0);
    EXPECT_EQ(count, -32768);
    // Three services announced and one held: the bytes must cover the announced count.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000005" + "0003" + "07");
    EXPECT_EQ(MsGetService(u"APP1", 8, &count, services, 1, 10000), MSEHEADERINCOMPLETE);
    vuntest::TraceFile trace(2);
    // A null name stands for the caller itself, which the trace calls "myself".
    EXPECT_EQ(MsSetService(nullptr, 4, 0, -2), 0);
    EXPECT_NE(trace.Text().find("for myself"), std::string::npos) << trace.Text();
    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSetService(u"APP1", 4, 1, 10000), 0);
    Answer(MS_DEL_PROPERTY, "");
    EXPECT_EQ(MsDelService(u"APP1", 2, 1, 10000), 0);
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000005" + "0001" + "06");
    ASSERT_EQ(MsGetService(nullptr, 8, &count, services, 1, 10000), 0);
    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSetProfileValue(u"ms_x", u"42", 1, 10000), 0);
    Answer(MS_GET_PROPERTY, zeros148 + "00000002" + Hex(std::string("42")));
    size = 10;
    EXPECT_EQ(MsGetProfileValue(u"ms_y", value, &size, 1, 10000), 0);
    Answer(MS_SET_PROPERTY, "", R"(, "retcode": 19)");
    EXPECT_EQ(MsSetService(u"APP1", 4, 1, 10000), 19);
    VUN_UTF16 name4[MS_TEXT_LEN], name2[MS_TEXT_LEN];
    const std::string text = trace.Text();
    for (const std::string& line :
         {"] MsISetService: set service " + U8(MsServiceText(4, name4)) + " for APP1\n",
          std::string("] MsISetService : service 4 set succesfully\n"),
          "] MsIDelService: delete service " + U8(MsServiceText(2, name2)) + " for APP1\n",
          std::string("] MsIDelService : service 2 deleted succesfully\n"),
          std::string("] MsIGetService: get services for myself (max_serv=8)\n"),
          std::string("] MsIGetService : got 1 (max=8) services\n"),
          std::string("] MsIGetService : received service 6\n"),
          std::string("] MsISetProfileValue : ms_x=42 set succesfully\n"),
          std::string("] MsIGetProfileValue : ms_y=42 (2/2) get succesfully\n"),
          std::string("] MsISetService : failed MSOP_NOTSET (19)\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// ---- access checks, states, TCP information, host names

TEST_F(MsOpcodeReplies, AccessCheck) {
    // The start value is neither null nor a real address, so the call has to overwrite the output
    // without looking at it first.
    VUN_UTF16* text = reinterpret_cast<VUN_UTF16*>(1);
    Answer(MS_CHECK_ACL, "0005" + Text("denied by list", 46));
    // The verdict is the 16-bit number at the start of the body, returned as the call's result;
    // the reply itself arrived without an error. The text copied out of it belongs to the caller.
    ASSERT_EQ(MsIsAllowed(&text, 1, 10000), MSOP_ACCESS_DENIED);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(U8(text), "denied by list");
    std::free(text);
    // A text filling its 46 bytes is terminated all the same.
    Answer(MS_CHECK_ACL, "0005" + Hex(std::string(46, 'z')));
    ASSERT_EQ(MsIsAllowed(&text, 1, 10000), MSOP_ACCESS_DENIED);
    EXPECT_EQ(U8(text), std::string(46, 'z'));
    std::free(text);
    Answer(MS_CHECK_ACL, "0000");
    // When access is granted there is no text and the pointer is set to null, replacing the one
    // freed just above.
    EXPECT_EQ(MsIsClientAllowed(u"127.0.0.1", &text, 1, 10000), 0);
    EXPECT_EQ(text, nullptr);
    auto r = ms_.expect(R"("dir": "in", "opcode": 71, "op_version": 2)");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex"),
              "47000200"
              "00000000"
              "00000000000000000000ffff7f000001");
    vuntest::TraceFile trace(2);
    // A route string is not a host name, so the address lookup fails and the call returns before
    // any reply would be needed.
    EXPECT_EQ(MsIsClientAllowed(u"/H/host/S/3299", &text, 1, 10000), MSOP_EINVAL);
    EXPECT_NE(trace.Text().find("MsIIsAllowed : NiHostToAddr failed NIEHOST_UNKNOWN (-2)\n"),
              std::string::npos)
        << trace.Text();
    EXPECT_EQ(MsIsAllowed(nullptr, 1, 10000), MSOP_EINVAL);
    // With both arguments bad, the result tells the order of the tests: here the null output is
    // found first, in the next call the handle.
    EXPECT_EQ(MsRIsSystemSuspended(-1, nullptr), MSOP_EINVAL);
    EXPECT_EQ(MsRIsSubsystemActive(-1, 1, 10000, nullptr), MSENOTINIT);
}

TEST_F(MsOpcodeReplies, StatesThroughTheServersParameters) {
    const std::string zeros148(2 * 148, '0');
    unsigned char flag = 0;
    Answer(MS_GET_PROPERTY, zeros148 + "00000003" + Hex(std::string("300")));
    ASSERT_EQ(MsIsSystemSuspended(&flag), 0);
    // The parameter's text is read as a number and the caller gets its low byte: 300 - 256 = 44.
    EXPECT_EQ(flag, 44);
    // Digit 96 is byte 48: the parameter name's length 12, followed by the first eight letters of
    // the name.
    EXPECT_EQ(RequestHex(MS_GET_PROPERTY).substr(96, 24), "0000000c" + Hex(std::string("ms_suspe")));
    Answer(MS_GET_PROPERTY, zeros148 + "00000002" + Hex(std::string(" 1")));
    ASSERT_EQ(MsIsSubsystemActive(1, 10000, &flag), 0);
    EXPECT_EQ(flag, 1);
    // The subsystem counts as active for the value 1, with a leading blank allowed; 2 is not
    // active, so this is no test for non-zero.
    Answer(MS_GET_PROPERTY, zeros148 + "00000001" + Hex(std::string("2")));
    ASSERT_EQ(MsIsSubsystemActive(1, 10000, &flag), 0);
    EXPECT_EQ(flag, 0);
    flag = 5;
    EXPECT_EQ(MsIsSubsystemActive(0, -2, &flag), 0);
    // Without an awaited answer the flag is set to 0 here, whereas other calls leave their outputs
    // untouched.
    EXPECT_EQ(flag, 0);
    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsActivateSubsystem(1, 10000), 0);
    std::string set = RequestHex(MS_SET_PROPERTY);
    EXPECT_NE(set.find(Hex(std::string("ms_subsystem_state"))), std::string::npos);
    // From byte 152 to the end of the request: length 1, the digit "1" (31) and two zero bytes.
    EXPECT_EQ(set.substr(2 * 152),
              "00000001"
              "31"
              "0000");
}

TEST_F(MsOpcodeReplies, TcpInformationAndHostName) {
    // 3999 letters are the longest text accepted. The request is then 56 + 3999 = 4055 bytes,
    // without a terminator, and one letter more is refused.
    const std::u16string info3999(3999, u'i'), info4000(4000, u'i');
    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSetTcpInfo(info3999.c_str(), 1, 10000), 0);
    auto r = ms_.expect(R"("dir": "in", "opcode": 67)");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->str("data_hex").size(), 2u * 4055);
    EXPECT_EQ(MsSetTcpInfo(info4000.c_str(), 1, 10000), MSOP_EINVAL);
    // An empty text turns the set into a delete: the peer receives opcode 69, with length 0 and
    // type 1.
    EXPECT_EQ(MsSetTcpInfo(u"", 0, 0), 0);
    r = ms_.expect(R"("dir": "in", "opcode": 69)");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->num("msflag"), MS_REQUEST);
    EXPECT_EQ(r->str("data_hex"), Body(56, {{0, "45000100"}, {44, "00000008"}, {52, "00000001"}}));

    VUN_UTF16* text = nullptr;
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000003" + "00000001" + Hex(std::string("abc")));
    ASSERT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(U8(text), "abc");
    std::free(text);
    // The number after the length is a type, and 1 is the one accepted. For type 2 the text
    // pointer is also set to null, so the freed address does not stay in it.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000003" + "00000002" + Hex(std::string("abc")));
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), MSOP_EINVAL);
    EXPECT_EQ(text, nullptr);
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000000" + "00000001");
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), MSOP_EINVAL);
    // Nine letters announced and three held is a short reply, while the length 0 before it is an
    // invalid value; the two cases have different codes.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000009" + "00000001" + Hex(std::string("abc")));
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), MSEHEADERINCOMPLETE);

    const std::u16string host2000(2000, u'h');
    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSetHostnamePropertyForClient(u"APP1", host2000.c_str(), 1, 10000), 0);
    const std::string hex = RequestHex(MS_SET_PROPERTY);
    // A long host name is cut rather than refused: 2000 letters become 1024 (0x400), and 52 + 1024
    // = 1076 bytes go out with return code 0.
    EXPECT_EQ(hex.size(), 2u * 1076);
    EXPECT_EQ(hex.substr(88, 16),
              "00000009"
              "00000400");
}

// The lines of the access check, the TCP information and the host name, the
// flags each sends with, the state parameters, and which argument test comes first.
TEST_F(MsOpcodeReplies, AccessTcpInformationAndHostNameLines) {
    vuntest::TraceFile trace(2);
    // The state parameters by name, "1" for the two settings.
    int size = 8;
    VUN_UTF16 value[8] = {};
    Answer(MS_GET_PROPERTY, std::string(2 * 148, '0') + "00000006" + Hex(std::string("ACTIVE")));
    EXPECT_EQ(MsGetState(value, &size, 1, 10000), 0);
    EXPECT_EQ(U8(value), "ACTIVE");
    EXPECT_NE(RequestHex(MS_GET_PROPERTY).find(Hex(std::string("ms_state"))), std::string::npos);
    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSwitchExternalVisibility(1, 10000), 0);
    const std::string set = RequestHex(MS_SET_PROPERTY);
    EXPECT_NE(set.find(Hex(std::string("ms_subsystem_ext_visible"))), std::string::npos);
    // The last seven bytes: length 1, the digit "1" and two zero bytes, the same ending as in
    // MsActivateSubsystem.
    EXPECT_EQ(set.substr(set.size() - 14),
              "00000001"
              "31"
              "0000");

    VUN_UTF16* text = nullptr;
    Answer(MS_CHECK_ACL, "0000");
    EXPECT_EQ(MsIsAllowed(&text, 1, 10000), 0);
    EXPECT_EQ(RequestHex(MS_CHECK_ACL), "47000100");
    // 0x0f is 15, the code for a server without an access list. The other codes below come in the
    // same field: 5 with a text, and 0x18 (24) without one.
    Answer(MS_CHECK_ACL, "000f");
    EXPECT_EQ(MsIsAllowed(&text, 1, 10000), MSOP_FILENOTFOUND);
    Answer(MS_CHECK_ACL, "0005" + Text("no", 46));
    EXPECT_EQ(MsIsAllowed(&text, 1, 10000), MSOP_ACCESS_DENIED);
    std::free(text);
    Answer(MS_CHECK_ACL, "0018");
    EXPECT_EQ(MsIsAllowed(&text, 1, 10000), MSOP_EINVAL);
    // The pointer still held the text freed two calls earlier, so it matters that a verdict
    // without text resets it.
    EXPECT_EQ(text, nullptr);
    // The same code as the denial before, but given as the reply's return code instead of in its
    // body. The caller sees the same result; the trace has "failed" here and "received no" there.
    Answer(MS_CHECK_ACL, "", R"(, "retcode": 5)");
    EXPECT_EQ(MsIsAllowed(&text, 1, 10000), MSOP_ACCESS_DENIED);
    EXPECT_EQ(MsIsAllowed(&text, 0, -2), 0);
    auto r = ms_.expect(R"("dir": "in", "opcode": 71, "msflag": 1)");
    EXPECT_TRUE(r.has_value());

    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSetTcpInfo(u"info", 1, 10000), 0);
    Answer(MS_DEL_PROPERTY, "");
    EXPECT_EQ(MsDelTcpInfo(1, 10000), 0);
    Answer(MS_DEL_PROPERTY, "", R"(, "retcode": 19)");
    EXPECT_EQ(MsDelTcpInfo(1, 10000), MSOP_NOTSET);
    EXPECT_EQ(MsSetTcpInfo(u"info", 0, -2), 0);
    // Unawaited requests do not all carry the same flag: the TCP information goes out with msflag
    // 2, the access check above and the host name below with 1.
    r = ms_.expect(R"("dir": "in", "opcode": 67, "msflag": 2)");
    EXPECT_TRUE(r.has_value());
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000002" + "00000001" + Hex(std::string("ab")));
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), 0);
    std::free(text);
    // 0xfa0 is 4000, one above the longest text. No text bytes follow either, so the result shows
    // that the limit is tested before the reply's size.
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000fa0" + "00000001");
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), MSOP_EINVAL);
    Answer(MS_GET_PROPERTY, Text("", 40) + "00000008" + "00000002" + "00000002" + Hex(std::string("ab")));
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), MSOP_EINVAL);
    Answer(MS_GET_PROPERTY, "", R"(, "retcode": 26)");
    EXPECT_EQ(MsGetTcpInfo(u"APP1", &text, 1, 10000), MSOP_UNKNOWN_PROPERTY);
    EXPECT_EQ(text, nullptr);

    Answer(MS_SET_PROPERTY, "");
    EXPECT_EQ(MsSetHostnamePropertyForClient(u"APP1", u"host.example", 1, 10000), 0);
    Answer(MS_SET_PROPERTY, "", R"(, "retcode": 4)");
    EXPECT_EQ(MsSetHostnamePropertyForClient(u"APP9", u"host.example", 1, 10000), MSOP_UNKNOWN_CLIENT);
    EXPECT_EQ(MsSetHostnamePropertyForClient(u"APP1", u"h", 0, -2), 0);
    r = ms_.expect(R"("dir": "in", "opcode": 67, "msflag": 1)");
    EXPECT_TRUE(r.has_value());

    const std::string t = trace.Text();
    // Whole messages from bracket to newline. The TCP information is written as two lines, a
    // heading and then the text "ab" behind a prefix of its own, which is why the heading's entry
    // ends with the start of the next prefix.
    for (const char* line : {
             "] MsIIsAllowed : login as server allowed\n",
             "] MsIIsAllowed : no acl file defined\n",
             "] MsIIsAllowed : received no\n",
             "] MsIIsAllowed : failed MSOP_ACCESS_DENIED (5)\n",
             "] MsISetTcpInfo : tcp information set succesfully\n",
             "] MsIDelTcpInfo : tcp information deleted succesfully\n",
             "] MsIDelTcpInfo : failed MSOP_NOTSET (19)\n",
             "] MsIGetTcpInfo : tcp information got succesfully\n",
             "] MsIGetTcpInfo: tcpinfo\n[Thr ",
             "] ab\n",
             "] MsIGetTcpInfo: failed MSOP_EINVAL (24)\n",
             "] MsIGetTcpInfo: received unexpected type 2,MSOP_EINVAL (24)\n",
             "] MsIGetTcpInfo: failed MSOP_UNKNOWN_PROPERTY (26)\n",
             "] MsISetHostnameForClient : >host.example< for APP1 set succesfully\n",
             "] MsISetHostnameForClient : failed MSOP_UNKNOWN_CLIENT (4)\n",
         })
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    // Nothing is said of the answers that were not awaited.
    EXPECT_EQ(t.find("for APP1 set succesfully\n", t.find("APP9")), std::string::npos);

    // Which refusal comes first: the text tests before the handle test, or after.
    EXPECT_EQ(MsRSetTcpInfo(-1, nullptr, 1, 10000), MSOP_EINVAL);
    // Here the null output is reported ahead of the bad handle. The two access checks that follow
    // look at the handle first, so their result must differ from the argument error.
    EXPECT_EQ(MsRGetTcpInfo(-1, u"APP1", nullptr, 1, 10000), MSOP_EINVAL);
    EXPECT_NE(MsRIsAllowed(-1, nullptr, 1, 10000), MSOP_EINVAL);
    EXPECT_NE(MsRIsClientAllowed(-1, nullptr, nullptr, 1, 10000), MSOP_EINVAL);
    EXPECT_EQ(MsSetHostnamePropertyForClient(u"APP1", nullptr, 1, 10000), MSOP_EINVAL);
}

}  // namespace
