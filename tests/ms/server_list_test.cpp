// The application-server list against the test message server: the four
// list versions and those it does not know, skip switches, replies in parts,
// the "clientinfo" exchange of old servers, failures, the bounds of one
// call; and the entry's service bits and dump.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {

using ms_test::Pad;
using ms_test::U16;
using ms_test::U8n;
using vuntest::Json;

class MsServerList : public ms_test::ServedAttach {
protected:
    int List(unsigned char skipNoTypes = 0, unsigned char skipNotActive = 0, int timeout = 20000) {
        list_ = nullptr;
        count_ = -1;
        return MsClientList2(&list_, &count_, timeout, skipNoTypes, skipNotActive);
    }
    // The peer reads one command a line: the members may span lines here.
    void Set(std::string members) {
        std::replace(members.begin(), members.end(), '\n', ' ');
        ASSERT_TRUE(ms_.ok("set", members));
    }
    std::string Host(int i) const { return U8n(list_[i].host, MS_LIST_HOST_LEN); }
    std::string Name(int i) const { return U8n(list_[i].name, MS_NAME_LEN); }

    MSXXLIST* list_ = nullptr;
    int count_ = -1;
};

TEST_F(MsServerList, VersionsOfTheEntries) {
    const std::string host64 = "apphost-with-a-name-of-sixty-four-characters.example-domain.test";
    ASSERT_EQ(host64.size(), 64u);
    Set(R"("list": {"list_version": 3}, "servers": [
        {"name": "appsrv01_TST_00", "host": ")" +
        host64 + R"(", "serv": "vunsrv00", "msgtypes": 1,
         "ipv4": "10.0.0.1", "ipv6": "fd00::1", "servno": 50000, "state": 1},
        {"name": "appsrv02_TST_01", "host": ")" +
        host64 + R"(", "serv": "vunsrv01", "msgtypes": 3,
         "ipv4": "10.0.0.2", "servno": 3301, "state": 2}])");
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(Host(0), host64);
    EXPECT_EQ(Name(1), Pad("appsrv02_TST_01", 40));
    EXPECT_EQ(U8n(list_[0].serv, MS_LIST_SERV_LEN), Pad("vunsrv00", 20));
    EXPECT_EQ(list_[0].nodeaddr.addr[0], 0xFD);
    EXPECT_EQ(list_[0].servno[0] * 256 + list_[0].servno[1], 50000);
    EXPECT_EQ(list_[1].state, 2);
    EXPECT_EQ(list_[1].msgtypes, 3);

    // Version 1: the mapped IPv4 address, 20-character texts, no state.
    Set(R"("list": {"list_version": 1}, "servers": [{"name": "appsrv01_TST_00", "host": "apphost01.test",
        "serv": "vunsrv00", "msgtypes": 1, "ipv4": "10.0.0.1", "servno": 3300, "state": 1}])");
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(count_, 1);
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    EXPECT_EQ(ms_test::Hex(list_[0].hostaddr.addr, 4), "0a000001");
    EXPECT_EQ(ms_test::Hex(list_[0].nodeaddr.addr, 16), ms_test::Hex(mapped, 16));
    EXPECT_EQ(list_[0].state, 0);
    EXPECT_EQ(Host(0), Pad("apphost01.test", 64));

    // Version 4: the system services from bytes 149..152.
    Set(R"("list": {"list_version": 4}, "servers": [{"name": "a", "host": "h", "serv": "s", "msgtypes": 1,
        "ipv4": "10.0.0.1", "servno": 1, "state": 1, "sysservice": "01020304"}])");
    ASSERT_EQ(List(), 0);
    EXPECT_EQ(ms_test::Hex(list_[0].sysservice, 4), "01020304");

    // Above 100: read as version 1.
    Set(R"("list": {"list_version": 101}, "servers": [{"name": "appsrv01_TST_00", "host": "h", "serv": "s",
        "msgtypes": 1, "ipv4": "10.0.0.9", "servno": 1, "state": 1}])");
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(ms_test::Hex(list_[0].hostaddr.addr, 4), "0a000009");
}

TEST_F(MsServerList, SkipSwitchesAndTheHandleForm) {
    Set(R"("servers": [
        {"name": "a", "host": "h", "serv": "s", "msgtypes": 0, "ipv4": "10.0.0.1", "servno": 1, "state": 1},
        {"name": "b", "host": "h", "serv": "s", "msgtypes": 1, "ipv4": "10.0.0.2", "servno": 1, "state": 2},
        {"name": "c", "host": "h", "serv": "s", "msgtypes": 1, "ipv4": "10.0.0.3", "servno": 1, "state": 0}])");
    ASSERT_EQ(List(), 0);
    EXPECT_EQ(count_, 3);
    ASSERT_EQ(List(1, 0), 0);
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(Name(0)[0], 'b');
    ASSERT_EQ(List(0, 1), 0);
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(Name(1)[0], 'c');
    ASSERT_EQ(MsClientList(&list_, &count_, 20000, 1), 0);  // the second switch off
    EXPECT_EQ(count_, 2);

    // The handle form passes the second switch on.
    ASSERT_EQ(MsRInit(1), 0);
    int h = -1;
    ASSERT_EQ(MsRCreateHdl(&h), 0);
    ASSERT_EQ(MsRAttach(h, u"-", u"-", 0, u"127.0.0.1", U16(ms_.service()).c_str()), 0);
    ASSERT_EQ(MsRClientList(h, &list_, &count_, 20000, 1), 0);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(Name(0)[0], 'c');
    ASSERT_EQ(MsRSubsystemClientList(h, &list_, &count_, 20000, 0), 0);
    EXPECT_EQ(count_, 2);
    EXPECT_EQ(MsRClientList(h, nullptr, &count_, 20000, 0), MSEINVAL);
    EXPECT_EQ(MsRClientList(h + 1, &list_, &count_, 20000, 0), MSEINVHDL);
    EXPECT_EQ(MsRDetach(h), 0);
    EXPECT_EQ(MsRFree(1), 0);
}

// Every request is announced as one able to take a list in parts.
TEST_F(MsServerList, RequestAndAnnouncement) {
    ASSERT_EQ(MsSubsystemClientList(&list_, &count_, 20000, 0), 0);
    auto announce = ms_.expect(R"("dir": "in", "kind": "msg", "opcode": {"ne": 0})");
    ASSERT_TRUE(announce.has_value());
    EXPECT_EQ(announce->num("opcode"), MS_SERVER_LONG_LIST);
    EXPECT_EQ(announce->num("msflag"), MS_ONE_WAY);
    auto request = ms_.expect(R"("dir": "in", "kind": "msg", "opcode": {"ne": 0})");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->str("data_hex"), "4d006803");
    EXPECT_EQ(request->num("msflag"), MS_REQUEST);
    unsigned char buf[8];
    int len = 0;
    ASSERT_EQ(MsClientListBuf(buf, &len), 0);
    EXPECT_EQ(ms_test::Hex(buf, static_cast<size_t>(len)), "05006803");
    ASSERT_EQ(MsClientListSubsystemBuf(buf, &len), 0);
    EXPECT_EQ(ms_test::Hex(buf, 4), "4d006803");
}

TEST_F(MsServerList, RepliesInParts) {
    // 125 entries of 160 bytes a reply: within the 32000 data bytes of a message.
    Set(R"("servers": {"generate": 1000}, "list": {"per_reply": 125})");
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(count_, 1000);
    for (int i = 0; i < 1000; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "appsrv%05d_TST_%02d", i, i % 100);
        ASSERT_EQ(Name(i), Pad(name, 40)) << i;
        ASSERT_EQ(list_[i].hostaddr.addr[2], (i >> 8) & 255);
        ASSERT_EQ(list_[i].hostaddr.addr[3], i & 255);
    }
    EXPECT_EQ(ms_.records(R"("dir": "out", "mserrno": -28)").size(), 7u);

    // The last reply refused: the entries of the earlier ones. Each reply
    // names its entry size, the refused one too.
    Set(R"("servers": {"generate": 3}, "list": {"per_reply": 1, "retcode": 19})");
    vuntest::TraceFile trace(2);
    EXPECT_EQ(List(), MSOP_NOTSET);
    EXPECT_EQ(count_, 2);
    const std::string text = trace.Text();
    EXPECT_EQ(ms_test::Occurrences(text, "MsIClientList: vun_msxxlist_ln = 160\n"), 3u) << text;
    EXPECT_NE(text.find("MsIClientList: opcode MS_SERVER_LST failed, reason MSOP_NOTSET\n"),
              std::string::npos);
}

// Replies of list versions without a layout: none of their entries, -1.
TEST_F(MsServerList, UnknownListVersions) {
    Set(R"("servers": {"generate": 3}, "list": {"per_reply": 1, "versions": [4, 7, 4]})");
    EXPECT_EQ(List(), MSEINTERN);
    ASSERT_EQ(count_, 2);
    EXPECT_EQ(Name(1), Pad("appsrv00002_TST_02", 40));
    // Only versions above 100 are read as version 1.
    for (const int version : {0, 5, 99, 100}) {
        SCOPED_TRACE(version);
        Set(R"("servers": {"generate": 1}, "list": {"per_reply": 0, "versions": [)" +
            std::to_string(version) + "]}");
        EXPECT_EQ(List(), MSEINTERN);
        EXPECT_EQ(count_, 0);
    }
    // A refusal in such a reply is the result.
    Set(R"("servers": {"generate": 1}, "list": {"per_reply": 0, "versions": [7], "retcode": 19})");
    EXPECT_EQ(List(), MSOP_NOTSET);
    EXPECT_EQ(count_, 0);
}

TEST_F(MsServerList, OldServerAnsweredByClientinfo) {
    Set(R"("servers": {"generate": 3}, "list": {"mode": "-9"})");
    ASSERT_EQ(List(), 0);
    ASSERT_EQ(count_, 3);
    EXPECT_EQ(Name(2), Pad("appsrv00002_TST_02", 40).substr(0, 20) + std::string(20, ' '));
    auto ask = ms_.expect(R"("dir": "in", "to": "clientinfo")");
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(ask->num("msflag"), MS_ONE_WAY);
    EXPECT_EQ(ask->num("data_len"), 0);
    auto answer = ms_.expect(R"("dir": "out", "from": "clientinfo")");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->num("data_len"), 3 * 67);
}

// A close within a list reply: the connection goes, no entries come.
TEST_F(MsServerList, CloseWithinAReply) {
    Set(R"("servers": {"generate": 10}, "list": {"per_reply": 5, "close_after": 300, "close_reply": 1})");
    EXPECT_EQ(List(), MSENILAYER);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(list_, nullptr);
    EXPECT_EQ(MsIsAttached(), 0);
}

// Replies to another request are dropped; a reply without its head is no list.
TEST_F(MsServerList, StaleAndShortReplies) {
    ASSERT_EQ(MsSendKeepalive(0, 0, MS_REQUEST), 0);  // its reply stays on the connection
    ASSERT_EQ(List(), 0);
    EXPECT_EQ(count_, 2);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 5}, "count": 1, "reply": {"data": "0500"})"));
    EXPECT_EQ(List(), MSEHEADERINCOMPLETE);
    EXPECT_EQ(count_, 0);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": 5}, "count": 1, "reply": {"ignore": true})"));
    EXPECT_EQ(List(0, 0, 300), MSENOMSG);
}

// ---- bounds of one call: replies and entries at the limit and one past it

// The test peer builds these lists of thousands of entries in Python: on a
// loaded machine one reply may come later than the other tests' time-out,
// which is not what these tests are about.
constexpr int kLongListWait = 180000;

TEST_F(MsServerList, BoundOfReplies) {
    Set(R"("servers": {"generate": 4096}, "list": {"per_reply": 1})");
    ASSERT_EQ(List(0, 0, kLongListWait), 0);
    EXPECT_EQ(count_, 4096);
    Set(R"("servers": {"generate": 1}, "list": {"per_reply": 1, "endless": true})");
    EXPECT_EQ(List(0, 0, kLongListWait), MSEVARBUF);
    EXPECT_EQ(count_, 4096);
    EXPECT_EQ(ms_test::U8(ErrGetFld(ERR_FLD_ERROR)), "server list exceeds 4096 replies");
}

TEST_F(MsServerList, BoundOfEntries) {
    Set(R"("servers": {"generate": 65536}, "list": {"per_reply": 128})");
    ASSERT_EQ(List(0, 0, kLongListWait), 0);
    EXPECT_EQ(count_, 65536);
    EXPECT_EQ(Name(65535), Pad("appsrv65535_TST_35", 40));
    Set(R"("servers": {"generate": 65537}, "list": {"per_reply": 128})");
    EXPECT_EQ(List(0, 0, kLongListWait), MSEVARBUF);
    EXPECT_EQ(count_, 65536);
    EXPECT_EQ(ms_test::U8(ErrGetFld(ERR_FLD_ERROR)), "server list exceeds 65536 entries");
}

// ---- the entry's service bits and dump

TEST(MsServerEntry, ServiceBits) {
    MSXXLIST e{};
    EXPECT_EQ(MsServiceModEntry(&e, 10, 1), 0);
    EXPECT_EQ(e.sysservice[1], 0x04);
    EXPECT_EQ(MsServiceIsActive(&e, 10), 1);
    EXPECT_EQ(MsServiceModEntry(&e, 11, 1), MSEINVAL);
    EXPECT_EQ(MsServiceIsActive(&e, 11), 0);
    EXPECT_EQ(MsServiceModEntry(&e, 10, 0), 0);
    EXPECT_EQ(e.sysservice[1], 0);
    EXPECT_EQ(MsServiceModEntry(nullptr, 1, 1), MSEINVAL);
    EXPECT_EQ(MsServiceIsActive(nullptr, 1), 0);
}

// The address texts as Python's ipaddress writes the same 16 bytes (the
// IPv4 form of a mapped address).
std::string PythonAddress(const std::string& hex16) {
    std::string out = ms_test::CommandOutput(
        "python3 -c 'import ipaddress,sys; a=ipaddress.IPv6Address(bytes.fromhex(sys.argv[1])); "
        "print(a.ipv4_mapped or a)' " +
        hex16);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(MsServerEntry, DumpOfAnEntry) {
    MSXXLIST e{};
    const std::u16string name = u"appsrv01_TST_00", host = u"apphost01.test", serv = u"vunsrv00";
    for (int i = 0; i < MS_NAME_LEN; ++i) e.name[i] = i < static_cast<int>(name.size()) ? name[i] : u' ';
    for (int i = 0; i < MS_LIST_HOST_LEN; ++i) e.host[i] = i < static_cast<int>(host.size()) ? host[i] : u' ';
    for (int i = 0; i < MS_LIST_SERV_LEN; ++i) e.serv[i] = i < static_cast<int>(serv.size()) ? serv[i] : u' ';
    const unsigned char v6[16] = {0xFD, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 1};
    std::memcpy(e.nodeaddr.addr, v6, 16);
    e.hostaddr = {{10, 0, 0, 1}};
    e.servno[0] = 0xC3;  // 50000
    e.servno[1] = 0x50;
    e.state = 1;
    e.msgtypes = 0x05;
    e.sysservice[0] = 0x06;
    VUN_UTF16 buffer[2048];
    int size = 2048;
    std::string text;
    {
        vuntest::TraceFile trace(3);
        MsDoIDumpClientEntry(&e, buffer, &size, 2, nullptr);
        text = trace.Text();
    }
    EXPECT_EQ(text.find("client name"), std::string::npos);  // flags 2 only: nothing traced
    const std::string dump = ms_test::U8(buffer);
    const std::string mappedHex = "00000000000000000000ffff0a000001";
    const std::string want =
        "client name           : appsrv01_TST_00     \n"
        "client host           : apphost01.test      \n"
        "client address (IPv6) : " +
        PythonAddress(ms_test::Hex(v6, 16)) +
        "\n"
        "client address (IPv4) : " +
        PythonAddress(mappedHex) +
        "\n"
        "client services       : vunsrv00            \n"
        "client port           : 50000\n"
        "status                : ACTIVE\n"
        "message types         : DIA ENQ \n"
        "system services       : KOSM J2EE \n";
    EXPECT_EQ(dump, want);
    EXPECT_EQ(size, static_cast<int>(want.size()));

    // A small buffer: each line cut at the room left.
    VUN_UTF16 small[30];
    size = 30;
    MsDoIDumpClientEntry(&e, small, &size, 2, u"HEAD\n");
    EXPECT_EQ(ms_test::U8(small), "HEAD\nclient name           : ");
    EXPECT_EQ(size, 29);
    {
        vuntest::TraceFile trace(1);
        MsDoITraceClientInfo(&e);
        text = trace.Text();
    }
    EXPECT_NE(text.find("client port           : 50000"), std::string::npos) << text;
}

}  // namespace
