// Registration of server programs against the Python test gateway.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/gw/gateway.h"
#include "cpic/registration_fixture.h"
#include "cpic/select_set_internal.h"
#include "ni/nisel.h"
#include "ni/niwakeup.h"

namespace {

using convtest::CurrentConversations;
using convtest::OpenFds;
using convtest::VunRc;
using cpictest::U8;

// Drives the register, withdraw and query calls against the test gateway and checks three sides of
// each: the call's result, the slot it leaves in the conversation table, and what the gateway
// recorded. A typical test registers, finds the slot through the id built from mode and NI handle,
// then compares counts of conversations and descriptors with those taken at its start. In select
// mode a descriptor count is good only after settle(), since the thread that waits on the set does
// the closing. Tests that need a process without a select set, or with another table size, run
// their steps in a child process and report through its exit code.
class Registration : public regtest::RegistrationTest {};

// Follows one select-mode registration through its whole life: the connect record, the 512-byte
// block behind it, the slot, and the withdrawal that brings both counts back to where they were.
TEST_F(Registration, SelectModeHandsOutTheNiHandleAndAnNId) {
    // Both counts are taken before the call. The fixture has already made the select set and its
    // wakeup channel, so their descriptors are part of this number and do not look like a leak
    // later.
    int fds = OpenFds();
    int before = CurrentConversations();
    int handle = -1;
    ASSERT_EQ(reg3(u"REGSRV_ONE", &handle), CM_OK);
    auto connect = gw_->expect(R"("kind": "connect", "dir": "in", "req_type": 11)");
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->str("tp_z"), "REGSRV_ON");  // the connect buffer's short field
    EXPECT_EQ(connect->num("conn_idx"), -1);       // a registration names no connection
    auto block = gw_->expect(R"("kind": "reg_block")");
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->num("len"), 512);
    EXPECT_EQ(block->str("reg_tp"), "REGSRV_ONE");
    EXPECT_TRUE(block->truth("blank_tail"));
    std::vector<unsigned char> bytes = block->bytes("hex");
    // The size is asserted, not just expected, because the lines below index into the block.
    ASSERT_EQ(bytes.size(), 512u);
    // The name field starts at byte 128. REGSRV_ONE has 10 characters, so they fill bytes 128 to
    // 137, the zero byte is at 138 and the blanks begin at 139.
    EXPECT_EQ(bytes[128 + 10], 0);  // the name ends with its zero byte
    EXPECT_EQ(bytes[128 + 11], ' ');
    size_t host_len = block->str("reg_host").size();
    ASSERT_GT(host_len, 0u);
    // The host name starts at byte 0 of the block, so its length is also the offset of its zero
    // byte.
    EXPECT_EQ(bytes[host_len], 0);

    // The handle is the NI handle itself, and the id carries it in 7 digits.
    int sock = -1;
    // A plain socket number would not do here: the lookup from NI handle to socket has to succeed
    // on the very number the call gave out.
    EXPECT_EQ(NiHdlToSock(handle, &sock), 0);
    // Mode 1 asks for the select-mode id. The same handle with mode 0 gives an H id and would not
    // find this slot.
    CONV_PROTO* slot = regSlot(1, handle);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->gw_hdl, handle);
    EXPECT_EQ(slot->io_hdl, handle);
    EXPECT_EQ(slot->reg_state, REG_INIT);
    EXPECT_EQ(slot->select_served, 1);
    EXPECT_EQ(slot->first_call_state, 3);
    EXPECT_EQ(slot->protocol, 7);
    // Messages on the registration are held to the gateway's receive area.
    unsigned limit = 0;
    EXPECT_EQ(NiHdlGetMaxValidPacketLen(handle, &limit), 0);
    EXPECT_EQ(limit, 34048u);
    unsigned char id[8];
    CpicIdLoad(slot->ext_conv_id_bits, id);
    char want[16];
    // Handle 5, for example, becomes N0000005: one letter and seven digits, which fill the 8 id
    // bytes with no room for a zero byte.
    std::snprintf(want, sizeof want, "N%07d", handle);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), want);
    // A registration takes a place in the conversation table like a conversation does, so the
    // count goes up by one as soon as it is made.
    EXPECT_EQ(CurrentConversations(), before + 1);

    EXPECT_EQ(unreg3(handle), CM_OK);
    EXPECT_EQ(CurrentConversations(), before);
    // The waiting thread closes a handle of the select set.
    settle();
    EXPECT_EQ(OpenFds(), fds);
}

// The plain-mode counterpart: the caller gets a socket descriptor, while the slot is still keyed
// by the NI handle behind it.
TEST_F(Registration, PlainModeHandsOutTheSocketAndAnHId) {
    int fds = OpenFds();
    int handle = -1;
    int rc = -1;
    ASSERT_EQ(VUN_CMREGTP(u"REGSRV_PLAIN", u"127.0.0.1", port_.c_str(), &handle, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    struct stat st {};
    // fstat works on descriptors of the operating system, so success together with the socket type
    // shows that the number is a real socket and not an NI handle.
    ASSERT_EQ(fstat(handle, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    NI_HDL ni = -1;
    // The id is built from the NI handle, so the socket has to be mapped back before the slot can
    // be looked up.
    ASSERT_EQ(NiSockToHdl(handle, &ni), 0);
    CONV_PROTO* slot = regSlot(0, ni);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->select_served, 0);
    unsigned char id[8];
    CpicIdLoad(slot->ext_conv_id_bits, id);
    EXPECT_EQ(id[0], 'H');
    EXPECT_EQ(VUN_CMUNREGTP(handle, &rc), CM_OK);
    // No settle() comes before this count: in plain mode the descriptor is expected to be closed
    // by the time the call returns.
    EXPECT_EQ(OpenFds(), fds);
}

// What each register call leaves in its slot: the handshake's version and
// capability bits, copies of the texts, the id in both id fields, the SNC
// record when given, and, from a thread with no name of its own, the given
// name as the registration's id.
TEST_F(Registration, WhatEachRegisterCallLeaves) {
    // The rows differ in version and in both capability bytes, so a value left over from an
    // earlier row cannot pass for the present one.
    struct Case {
        const char* caller;
        unsigned char mode;
        bool snc;
        int version, accept_info, accept_info2;
    } cases[] = {
        {"VUN_CMREGTP", 0, false, 6, 0x5A, 0x01},
        {"VUN_CMREGTP2", 0, true, 4, 0xFB, 0x0E},
        {"VUN_CMREGTP3", 1, true, 5, 0x21, 0x42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller);
        // The numbers go to the gateway in decimal: 0x5A is sent as 90 and must come back in the
        // slot as 0x5A.
        gw_->command("connect", "\"version\": " + std::to_string(c.version) +
                                    ", \"accept_info\": " + std::to_string(c.accept_info) +
                                    ", \"accept_info2\": " + std::to_string(c.accept_info2) +
                                    ", \"once\": true");
        // The trace is opened before the call so that the banner and the SNC line of the call are
        // in the text searched below.
        cpictest::CpicTraceFile trace(2);
        CPIC_SNC_DATA snc{};
        snc.version = 1;
        snc.snc_role = 2;
        // The version digit makes the name unique to its row: version 6 registers REGSRV_LEAVES_6.
        const std::u16string tp = u"REGSRV_LEAVES_" + std::u16string(1, char16_t(u'0' + c.version));
        int handle = -1;
        int rc = -1;
        int result = -1;
        // A thread that has registered before already has an own name, and its slots would carry
        // that one as reg_id. A new thread for each row keeps reg_id equal to the name given. The
        // join below comes before any of the captured results is read.
        std::thread fresh([&] {
            const CPIC_SNC_DATA* record = c.snc ? &snc : nullptr;
            const VUN_UTF16* host = u"127.0.0.1";
            if (c.mode == 1) {
                result = VUN_CMREGTP3(tp.c_str(), host, port_.c_str(), &handle, record, &rc);
            } else if (c.snc) {
                result = VUN_CMREGTP2(tp.c_str(), host, port_.c_str(), &handle, record, &rc);
            } else {
                result = VUN_CMREGTP(tp.c_str(), host, port_.c_str(), &handle, &rc);
            }
        });
        fresh.join();
        ASSERT_EQ(result, CM_OK);
        EXPECT_EQ(rc, CM_OK);
        // In select mode the handle already is the NI handle. In plain mode it is a socket, and
        // the number is replaced by the mapped one before the lookup.
        NI_HDL ni = handle;
        if (c.mode == 0) {
            ASSERT_EQ(NiSockToHdl(handle, &ni), 0);
        }
        CONV_PROTO* slot = regSlot(c.mode, ni);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->hdr_version, c.version);
        // The header length has to follow the version the gateway answered with, so the expected
        // value is computed from the row's version.
        EXPECT_EQ(slot->hdr_len, GwHdrLen2(static_cast<unsigned char>(c.version)));
        EXPECT_EQ(slot->accept_info, c.accept_info);
        EXPECT_EQ(slot->accept_info2, c.accept_info2);
        EXPECT_EQ(U8(slot->gwhost), "127.0.0.1");
        EXPECT_EQ(U8(slot->gwserv), U8(port_.c_str()));
        EXPECT_EQ(U8(slot->reg_id), U8(tp.c_str()));
        EXPECT_EQ(slot->select_served, c.mode);
        EXPECT_EQ(slot->select_request_time, 0);
        EXPECT_EQ(slot->reg_hook, -1);
        EXPECT_EQ(slot->conn_broken, 0);
        unsigned char ext[8], gw[8];
        CpicIdLoad(slot->ext_conv_id_bits, ext);
        CpicIdLoad(slot->gw_conv_id_bits, gw);
        char want[16];
        std::snprintf(want, sizeof want, "%c%07d", c.mode != 0 ? 'N' : 'H', ni);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ext), 8), want);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(gw), 8), want);
        // The record is read in every row, so a slot registered without SNC data must still point
        // at one. Role 0 there and role 2 otherwise tell the two cases apart.
        EXPECT_EQ(slot->snc_data->snc_role, c.snc ? 2 : 0);
        const std::string text = trace.Text();
        const std::string caller = c.caller;
        EXPECT_NE(text.find("*************** " + caller + " ***************\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(caller + ": SNC data stored\n") != std::string::npos, c.snc) << text;
        // The line shows the number given to the caller first and the NI handle second. In select
        // mode both are the same, in plain mode the first is the socket.
        EXPECT_NE(
            text.find(caller + ": handle: (" + std::to_string(handle) + "/" + std::to_string(ni) + ") ok\n"),
            std::string::npos)
            << text;
        // The withdrawal has to match the mode of the registration, because VUN_CMUNREGTP takes a
        // socket and VUN_CMUNREGTP3 an NI handle.
        if (c.mode == 1) {
            EXPECT_EQ(unreg3(handle), CM_OK);
        } else {
            EXPECT_EQ(VUN_CMUNREGTP(handle, &rc), CM_OK);
        }
        EXPECT_EQ(regSlot(c.mode, ni), nullptr);
    }
}

// A deallocate of the registration's own id ends it like a client
// conversation: its connection is closed, no withdrawal goes out.
TEST_F(Registration, DeallocateOfTheRegistrationsIdClosesIt) {
    int fds = OpenFds();
    int before = CurrentConversations();
    int handle = -1;
    int rc = -1;
    ASSERT_EQ(VUN_CMREGTP(u"REGSRV_DEAL", u"127.0.0.1", port_.c_str(), &handle, &rc), CM_OK);
    auto connect = gw_->expect(R"("kind": "connect", "dir": "in", "req_type": 11)");
    ASSERT_TRUE(connect.has_value());
    NI_HDL ni = -1;
    ASSERT_EQ(NiSockToHdl(handle, &ni), 0);
    // The caller of a plain registration holds only a socket, so the test builds the id itself:
    // mode 0 and the NI handle give the H form.
    unsigned char id[8];
    CpicRegConvId(id, 0, ni);
    ASSERT_NE(STISearchConv(id, 0, 0), nullptr);
    EXPECT_EQ(STDEAL(id, &rc), CM_OK);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    EXPECT_EQ(CurrentConversations(), before);
    // As with a plain withdrawal, the descriptor must be gone on return, so the count is taken
    // without settle().
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_TRUE(gw_->records(R"("kind": "appc", "dir": "in", "function": 210)").empty());
}

// Separates refusals by the argument checks (result 19, error 769) from failures further on
// (result 20), with lengths chosen at and just past each limit.
TEST_F(Registration, TextChecks) {
    // A name of 65 fails the length check, one of 64 passes it but is refused later with 777, and
    // one of 63 registers. For the host, 2049 is refused and 2048 passes the check.
    const std::u16string name63(63, u'A'), name64(64, u'B'), name65(65, u'C');
    const std::u16string host2048(2048, u'h'), host2049(2049, u'h');
    struct Case {
        std::u16string tp, host, serv;
        int result, vunrc;
        std::string in_error;
    } cases[] = {
        {name65, u"127.0.0.1", port_, 19, 769, "65 (max: 64)"},
        {name64, u"127.0.0.1", port_, 20, 777, "rc=32"},
        {u"WILD*CARD", u"127.0.0.1", port_, 19, 769, "tpname"},
        {u"", u"127.0.0.1", port_, 19, 769, "tpname"},
        {u"REGSRV_HOST", u"", port_, 19, 769, "parameter=gwhost / value=<NULL>"},
        {u"REGSRV_HOST", host2049, port_, 19, 769, "2049 (max: 2048)"},
        {u"REGSRV_SERV", u"127.0.0.1", u"", 19, 769, "gwserv"},
    };
    int fds = OpenFds();
    int before = CurrentConversations();
    for (const Case& c : cases) {
        int handle = -1;
        int rc = -1;
        int result = VUN_CMREGTP3(c.tp.c_str(), c.host.c_str(), c.serv.c_str(), &handle, nullptr, &rc);
        EXPECT_EQ(result, c.result) << U8(c.tp.c_str());
        // The result is delivered twice, as the return value and through the last pointer, and the
        // two must agree.
        EXPECT_EQ(rc, result);
        EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        EXPECT_NE(U8(VUN_CMPERR()).find(c.in_error), std::string::npos) << U8(VUN_CMPERR());
        EXPECT_EQ(CurrentConversations(), before);
        // Closes that were posted to the select set are applied before descriptors are counted, or
        // a row could be blamed for a handle that is just about to go.
        settle();
        EXPECT_EQ(OpenFds(), fds);
    }
    // 2048 units pass the check: what fails then is the name lookup, not 769.
    int handle = -1;
    // The last argument is null here and in the calls below, so the outcome is read from the
    // return value and the error text alone.
    EXPECT_EQ(VUN_CMREGTP3(u"REGSRV_HOST", host2048.c_str(), port_.c_str(), &handle, nullptr, nullptr), 20);
    EXPECT_NE(VunRc(), 769);
    // Null arguments, each named.
    EXPECT_EQ(VUN_CMREGTP3(nullptr, u"h", u"s", &handle, nullptr, nullptr), 19);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=tpname"), std::string::npos);
    // A null host gives the same text as the empty one in the table above: both are shown as
    // <NULL>.
    EXPECT_EQ(VUN_CMREGTP3(u"T", nullptr, u"s", &handle, nullptr, nullptr), 19);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=gwhost / value=<NULL>"), std::string::npos);
    EXPECT_EQ(VUN_CMREGTP3(u"T", u"h", nullptr, &handle, nullptr, nullptr), 19);
    EXPECT_NE(U8(VUN_CMPERR()).find("parameter=gwserv / value=<NULL>"), std::string::npos);
    {
        // The refusal shows on the CPI-C trace.
        cpictest::CpicTraceFile trace(2);
        // The host and service given here lead nowhere. A result of 19 shows that the missing
        // handle pointer is found before any connection is tried.
        EXPECT_EQ(VUN_CMREGTP3(u"T", u"h", u"s", nullptr, nullptr, nullptr), 19);
        EXPECT_NE(U8(VUN_CMPERR()).find("parameter=handle"), std::string::npos);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("illegal parameter value ( function=VUN_CMREGTP3 /"), std::string::npos) << text;
        EXPECT_NE(text.find("parameter=handle / value=<NULL> )"), std::string::npos) << text;
    }
    EXPECT_EQ(CurrentConversations(), before);

    // The longest name that goes all the way through: 63 characters arrive at the gateway uncut.
    ASSERT_EQ(reg3(name63.c_str(), &handle), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block")");
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->str("reg_tp"), std::string(63, 'A'));
}

// A host name that cannot be read goes to the gateway as "Unknown".
TEST_F(Registration, OwnHostNameThatCannotBeReadIsUnknown) {
    // The replacement reports failure by returning -1 and leaves the buffer alone, so the text in
    // the block can come only from the fallback.
    CpicSetHostNameFnForTest([](VUN_UTF16*, int) { return -1; });
    int handle = -1;
    const int result = reg3(u"REGSRV_NONAME", &handle);
    // The real function is put back before the assertion. An ASSERT that fails leaves the test at
    // once, and the replacement would then stay in force for the tests after this one.
    CpicSetHostNameFnForTest(nullptr);
    ASSERT_EQ(result, CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "REGSRV_NONAME")");
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->str("reg_host"), "Unknown");
    // "Unknown" has 7 characters, so its zero byte is byte 7 of the block.
    EXPECT_EQ(block->bytes("hex")[7], 0);
}

// The name is no key: slots are found by an id made from the handle, so two registrations of one
// name live side by side, each with its own connection and slot.
TEST_F(Registration, SameNameTwiceOpensTwoConnections) {
    int before = CurrentConversations();
    int first = -1, second = -1;
    ASSERT_EQ(reg3(u"REGSRV_TWICE", &first), CM_OK);
    ASSERT_EQ(reg3(u"REGSRV_TWICE", &second), CM_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(CurrentConversations(), before + 2);
    // The same lookup twice, one for the block of each registration.
    EXPECT_TRUE(gw_->expect(R"("kind": "reg_block", "reg_tp": "REGSRV_TWICE")").has_value());
    EXPECT_TRUE(gw_->expect(R"("kind": "reg_block", "reg_tp": "REGSRV_TWICE")").has_value());
    CONV_PROTO* a = regSlot(1, first);
    CONV_PROTO* b = regSlot(1, second);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_NE(a, b);
}

// Shows the order inside a register call: the slot takes the own name as it stands, and the new
// name replaces it afterwards.
TEST_F(Registration, OwnNameFollowsTheRegistration) {
    int first = -1, second = -1;
    ASSERT_EQ(reg3(u"REGSRV_OWN_A", &first), CM_OK);
    CPIC_GLOB* glob = STIGetGlob();
    ASSERT_NE(glob, nullptr);
    EXPECT_EQ(U8(glob->own_name), "REGSRV_OWN_A");
    // The length counts characters without the zero byte: REGSRV_OWN_A has 12.
    EXPECT_EQ(glob->own_name_length, 12);
    ASSERT_EQ(reg3(u"REGSRV_OWN_B", &second), CM_OK);
    // The second slot still carries the first name, because at the time it was filled the own name
    // was REGSRV_OWN_A. The line below shows the name already moved on to REGSRV_OWN_B.
    EXPECT_EQ(U8(regSlot(1, second)->reg_id), "REGSRV_OWN_A");
    EXPECT_EQ(U8(glob->own_name), "REGSRV_OWN_B");
}

TEST_F(Registration, SncRecordIsCopied) {
    CPIC_SNC_DATA snc{};
    snc.version = 1;
    snc.snc_mode = 1;
    snc.snc_role = 2;
    const std::u16string partner = u"p:CN=partner";
    // copy() writes no zero byte. The text ends properly because the record was zeroed when it was
    // declared.
    partner.copy(snc.partnername, partner.size());
    int handle = -1;
    ASSERT_EQ(VUN_CMREGTP3(u"REGSRV_SNC", u"127.0.0.1", port_.c_str(), &handle, &snc, nullptr), CM_OK);
    // reg3 passes no SNC record, so the call is made directly and the handle is added by hand.
    // Without this line TearDown would not withdraw the registration.
    handles_.push_back(handle);
    CONV_PROTO* slot = regSlot(1, handle);
    EXPECT_EQ(U8(slot->snc_data->partnername), "p:CN=partner");
    EXPECT_EQ(slot->snc_data->snc_role, 2);
}

// A refused connect must give back everything the call had taken: the slot, the descriptor and the
// own name as it was before.
TEST_F(Registration, ConnectFailureLeavesNothing) {
    gw_->command("connect", R"("error": 679, "once": true)");
    cpictest::CpicTraceFile trace(2);
    int fds = OpenFds();
    int before = CurrentConversations();
    int handle = -1;
    // Made directly and not through reg3, since no handle is expected that TearDown would have to
    // withdraw.
    EXPECT_EQ(VUN_CMREGTP3(u"REGSRV_REFUSED", u"127.0.0.1", port_.c_str(), &handle, nullptr, nullptr), 20);
    EXPECT_EQ(CurrentConversations(), before);
    EXPECT_EQ(OpenFds(), fds);
    // The failure's information is on the slot's trace before the slot goes.
    const std::string text = trace.Text();
    EXPECT_NE(text.find("] VUN_CMREGTP3: gwserv: >" + U8(port_.c_str()) + "<\n"), std::string::npos) << text;
    // The search starts at the gwserv line, so the partner's error text counts only if it comes
    // after the call's own lines. If that line is missing, the start is npos and this check fails
    // too.
    EXPECT_NE(text.find("] ERROR       partner error text\n", text.find("gwserv: >")), std::string::npos)
        << text;
    // The own name changes only with a connection made.
    EXPECT_NE(U8(STIGetGlob()->own_name), "REGSRV_REFUSED");
}

// Compares the withdrawal byte for byte with a request built by hand, then checks that the
// connection and the slot are gone.
TEST_F(Registration, UnregisterSendsUnregtpThenCloses) {
    int handle = -1;
    ASSERT_EQ(reg3(u"REGSRV_UNREG", &handle), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block")");
    ASSERT_TRUE(block.has_value());
    // The gateway's own number for this connection. It keeps records of other connections out of
    // the lookups below.
    std::string conn = std::to_string(block->num("conn"));
    int before = CurrentConversations();
    // Four different bytes show the byte order of the counter: they must appear in bytes 22 to 25
    // as 1, 2, 3, 4.
    regSlot(1, handle)->dt_counter = 0x01020304;
    // The expected request is built before the call because it reads the slot, and the slot is
    // gone once the withdrawal has succeeded.
    const auto request = shortRequest(regSlot(1, handle), 208);
    EXPECT_EQ(unreg3(handle), CM_OK);
    auto req = gw_->expect(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn);
    ASSERT_TRUE(req.has_value());
    std::vector<unsigned char> h = req->bytes("hex");
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(h, request);
    // 0xD0 is 208, the function the record was looked up by. This line and those after it repeat
    // single fields so that a mismatch names its place.
    EXPECT_EQ(h[1], 0xD0);
    EXPECT_EQ(h[30], 0x01);
    EXPECT_EQ(std::vector<unsigned char>(h.begin() + 48, h.begin() + 52),
              (std::vector<unsigned char>{0, 0, 0, 0x50}));
    char want[16];
    std::snprintf(want, sizeof want, "N%07d", handle);
    EXPECT_EQ(std::string(h.begin() + 40, h.begin() + 48), want);
    EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
    // The count was taken with the registration in place, so one less means that its slot was
    // given back.
    EXPECT_EQ(CurrentConversations(), before - 1);
    EXPECT_EQ(regSlot(1, handle), nullptr);
}

// Cases in which a withdrawal does nothing or is refused. The registration must survive them, and
// no withdrawal request may reach the gateway on its connection.
TEST_F(Registration, UnregisterRefusals) {
    int handle = -1;
    ASSERT_EQ(reg3(u"REGSRV_REFUSE", &handle), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block")");
    ASSERT_TRUE(block.has_value());
    const std::string conn = std::to_string(block->num("conn"));
    // Counts what has arrived at the gateway so far; the call on a handle without a registration
    // must leave this number as it is.
    size_t traffic = gw_->records(R"("dir": "in")").size();
    // No registration behind the handle: nothing to do, nothing sent.
    int rc = -1;
    EXPECT_EQ(VUN_CMUNREGTP3(CPIC_REG_HDL_MAX, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(gw_->records(R"("dir": "in")").size(), traffic);
    // A number that is no NI socket, shown on the CPI-C trace.
    {
        cpictest::CpicTraceFile trace(2);
        // The plain-mode call takes a socket, so here 0 is a descriptor number with no NI handle
        // behind it. The same 0 means something else to the select-mode call further down.
        EXPECT_EQ(VUN_CMUNREGTP(0, &rc), CM_PARAMETER_ERROR);
        EXPECT_EQ(VunRc(), 769);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("ERROR       illegal parameter value ( function=VUN_CMUNREGTP /"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("parameter=handle / value=0 )"), std::string::npos) << text;
    }
    // One past the limit is 10000000, which has eight digits and no longer fits the seven of the
    // id. It is refused, while the limit itself above is merely unknown.
    EXPECT_EQ(VUN_CMUNREGTP3(CPIC_REG_HDL_MAX + 1, &rc), CM_PRODUCT_SPECIFIC_ERROR);
    // Handle 0 lies in the range: without a registration behind it, nothing
    // to do, and the 769 of the refusal before is gone.
    ASSERT_EQ(regSlot(1, 0), nullptr);
    EXPECT_EQ(VUN_CMUNREGTP3(0, &rc), CM_OK);
    EXPECT_EQ(VunRc(), 0) << U8(VUN_CMPERR());

    // A running conversation keeps its registration.
    CONV_PROTO* slot = regSlot(1, handle);
    // The state is set by hand in place of a real conversation and set back below. Left at
    // REG_RUNNING, it would make TearDown's withdrawal fail as well.
    slot->reg_state = REG_RUNNING;
    EXPECT_EQ(VUN_CMUNREGTP3(handle, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 773);
    EXPECT_NE(U8(VUN_CMPERR()).find("state (RUNNING)"), std::string::npos) << U8(VUN_CMPERR());
    slot->reg_state = REG_INIT;

    // Another call working on the registration.
    {
        // The guard marks the registration as in use for this block only. The refusal has the same
        // 773 as the running state but another result code, which lets a caller tell the two
        // apart.
        CpicRegBusy busy(slot, u"test");
        ASSERT_TRUE(busy.held());
        EXPECT_EQ(VUN_CMUNREGTP3(handle, &rc), CM_PROGRAM_STATE_CHECK);
        EXPECT_EQ(VunRc(), 773);
    }
    EXPECT_EQ(gw_->records(R"("dir": "in", "function": 208, "conn": )" + conn).size(), 0u);
}

// The lines of a registration and of its withdrawal, and the withdrawal's
// refusals: each with its result, its lines and what it leaves.
TEST_F(Registration, LinesAndRefusalsOfRegisterAndUnregister) {
    cpictest::CpicTraceFile trace(2);
    int handle = -1;
    // A record is passed so that the "SNC data stored" line appears in the expected list.
    CPIC_SNC_DATA snc{};
    snc.version = 1;
    ASSERT_EQ(VUN_CMREGTP3(u"REGSRV_LINES", u"127.0.0.1", port_.c_str(), &handle, &snc, nullptr), CM_OK);
    handles_.push_back(handle);
    const std::string h = std::to_string(handle);
    // From the banner on: the slot's own start comes first.
    std::vector<std::string> lines = cpictest::OwnLines(trace.Text(), "VUN_CMREGTP3");
    // If the banner is missing, find returns the end, everything is erased, and the comparison
    // below fails with an empty list.
    lines.erase(lines.begin(),
                std::find(lines.begin(), lines.end(), "*************** VUN_CMREGTP3 ***************"));
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "*************** VUN_CMREGTP3 ***************", "VUN_CMREGTP3: tpname: >REGSRV_LINES<",
                  "VUN_CMREGTP3: gwhost: >127.0.0.1<", "VUN_CMREGTP3: gwserv: >" + U8(port_.c_str()) + "<",
                  "VUN_CMREGTP3: SNC data stored", "VUN_CMREGTP3: handle: (" + h + "/" + h + ") ok"}))
        << trace.Text();
    CONV_PROTO* slot = regSlot(1, handle);
    ASSERT_NE(slot, nullptr);
    // Taken with the registration in place: rows that leave it alone must keep this number, and
    // the last row must lower it by one.
    const int before = CurrentConversations();

    // The rows run in order on one registration. Those that change the slot put it back before
    // they return, and the row that really withdraws must stay last, because the slot pointer must
    // not be read after it.
    struct Case {
        const char* name;
        std::function<int()> call;
        int rc;
        std::string line;  // in the trace
        bool stays;        // the registration is still there
    } cases[] = {
        {"no registration behind the handle", [] { return VUN_CMUNREGTP3(CPIC_REG_HDL_MAX, nullptr); }, CM_OK,
         "VUN_CMUNREGTP3: ret1 from ST_CPIC_PROLOG\n", true},
        {"handle too large", [] { return VUN_CMUNREGTP3(CPIC_REG_HDL_MAX + 1, nullptr); },
         CM_PRODUCT_SPECIFIC_ERROR, "VUN_CMUNREGTP3: NiHdlToSock too large (10000000)", true},
        {"another call interrupted",
         [&] {
             // A pending receive is simulated by setting the field, and it is cleared again at
             // once so that the next rows get past the prolog.
             slot->interrupted_func = CPIC_F_CMRCV;
             const int result = VUN_CMUNREGTP3(handle, nullptr);
             slot->interrupted_func = 0;
             return result;
         },
         CM_PRODUCT_SPECIFIC_ERROR, "VUN_CMUNREGTP3: return from ST_CPIC_PROLOG lrc = 20\n", true},
        {"a running conversation",
         [&] {
             slot->reg_state = REG_RUNNING;
             const int result = VUN_CMUNREGTP3(handle, nullptr);
             slot->reg_state = REG_INIT;
             return result;
         },
         CM_PARAMETER_ERROR, "ERROR       Invalid register state (RUNNING) to perform function", true},
        {"the gateway's id differs",
         [&] {
             // These eight bytes spell GW000007, the id the trace line must show as the target of
             // the mapping.
             const unsigned char other[8] = {'G', 'W', '0', '0', '0', '0', '0', '7'};
             unsigned char own[8];
             CpicIdLoad(slot->gw_conv_id_bits, own);
             CpicIdStore(slot->gw_conv_id_bits, other);
             // The running state makes the call refuse after it has written the mapping line, so
             // the registration is still there and its real id can be put back.
             slot->reg_state = REG_RUNNING;
             const int result = VUN_CMUNREGTP3(handle, nullptr);
             slot->reg_state = REG_INIT;
             CpicIdStore(slot->gw_conv_id_bits, own);
             return result;
         },
         CM_PARAMETER_ERROR,
         "VUN_CMUNREGTP3: map ext to gw N" + std::string(7 - h.size(), '0') + h + " ==> GW000007\n", true},
        {"the close fails",
         [&] {
             // The real close function is kept and put back, since the last row needs it. The
             // failing one shows that a registration whose connection could not be closed keeps
             // its slot.
             auto close = slot->close_fn;
             slot->close_fn = [](NI_HDL, int) { return int(NIEINVAL); };
             const int result = VUN_CMUNREGTP3(handle, nullptr);
             slot->close_fn = close;
             return result;
         },
         CM_PRODUCT_SPECIFIC_ERROR, "VUN_CMUNREGTP3: STINiCloseHandle failed", true},
        {"withdrawn", [&] { return VUN_CMUNREGTP3(handle, nullptr); }, CM_OK,
         "VUN_CMUNREGTP3: handle: (" + h + "/" + h + ") ok\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace grows from row to row, so the text before the call is cut off and only this
        // call's lines are searched.
        const size_t from = trace.Text().size();
        EXPECT_EQ(c.call(), c.rc);
        const std::string text = trace.Text().substr(from);
        EXPECT_NE(text.find("*************** VUN_CMUNREGTP3 ***************\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // Only ids that differ are mapped.
        EXPECT_EQ(text.find("map ext to gw") != std::string::npos,
                  c.line.find("map ext to gw") != std::string::npos)
            << text;
        // Just the pointer values are compared, so this is fine after the withdrawal too: the
        // lookup gives null, which differs from slot.
        EXPECT_EQ(regSlot(1, handle) == slot, c.stays);
        EXPECT_EQ(CurrentConversations(), c.stays ? before : before - 1);
    }
    // The last row withdrew through the direct call, which does not touch the list. The handle is
    // taken out here so that TearDown does not withdraw it again.
    std::erase(handles_, handle);
}

// The select set's requests posted meanwhile (op and mode), passed on.
std::vector<std::pair<int, int>> posted;
// Stands in for the wakeup send: it notes the op, copied as 4 bytes because the request is a plain
// byte buffer, and the mode byte, then passes the request on so that the select set still gets it.
int PostAndNote(const unsigned char* request, uint32_t length) {
    int op = 0;
    std::memcpy(&op, request + wakeup::kOp, 4);
    posted.emplace_back(op, request[wakeup::kMode]);
    return NiWakeupExec2(cpic_wakeup_client, request, length);
}

// The roads of an unregister that withdraws: the request goes out unless the
// connection is broken, the select set lets go of a handle it waits on, and
// the connection is closed in every case.
TEST_F(Registration, UnregisterRoadsThatWithdraw) {
    // Each row prepares the slot in its own way and says what the withdrawal must then do. Only
    // the row with a waiting accept expects a message to the select set, and only the broken
    // connection expects no request.
    struct Case {
        const char* name;
        std::function<void(int handle, CONV_PROTO* slot)> before;
        bool sends;    // VUN_UNREGTP goes out
        bool cleared;  // the select set is told to let go of the handle
    } cases[] = {
        {"registered", [](int, CONV_PROTO*) {}, true, false},
        {"waiting in the select set",
         [](int handle, CONV_PROTO* slot) {
             unsigned char id[8] = {};
             // An accept with time-out 0 comes back at once with the retry code and leaves the
             // handle to the select set. The status becomes CPIC_STAT_SEL only after settle() has
             // let the set apply it.
             EXPECT_EQ(VUN_CMACCPTP3(handle, 0, id, nullptr, nullptr), CM_VUN_TIMEOUT_RETRY);
             settle();
             EXPECT_EQ(slot->reg_state, REG_WAITING);
             EXPECT_EQ(slot->select_status, CPIC_STAT_SEL);
         },
         true, true},
        {"connection broken", [](int, CONV_PROTO* slot) { slot->conn_broken = 1; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        // Counted before the registration, unlike the conversations below, which are counted with
        // it in place. So the descriptors must return to this number and the conversations to one
        // less than theirs.
        const int fds = OpenFds();
        int handle = -1;
        ASSERT_EQ(reg3(u"REGSRV_ROADS", &handle), CM_OK);
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "REGSRV_ROADS")");
        ASSERT_TRUE(block.has_value());
        const std::string conn = std::to_string(block->num("conn"));
        CONV_PROTO* slot = regSlot(1, handle);
        ASSERT_NE(slot, nullptr);
        c.before(handle, slot);
        const int before = CurrentConversations();
        const size_t from = trace.Text().size();
        posted.clear();
        // The hook is in place for the withdrawal alone. Requests posted by the row's preparation
        // or by the settle() at the end are not in the list.
        CpicSetWakeupSendForTest(PostAndNote);
        EXPECT_EQ(unreg3(handle), CM_OK);
        CpicSetWakeupSendForTest(nullptr);
        const std::string text = trace.Text().substr(from);
        // Taken out of the set for every wait mode.
        EXPECT_EQ(std::count(posted.begin(), posted.end(), std::make_pair(int(CPIC_STAT_SUB), 255)),
                  c.cleared ? 1 : 0);
        EXPECT_EQ(text.find("STISelClear: set Select Status clear (CPIC_STAT_SUB) for hdl " +
                            std::to_string(handle) + "\n") != std::string::npos,
                  c.cleared)
            << text;
        if (c.sends) {
            EXPECT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn));
        }
        // The lookup above shows that the request arrived; this count shows that it went out once
        // and not twice, or not at all when the connection is broken.
        EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn).size(),
                  c.sends ? 1u : 0u);
        EXPECT_EQ(regSlot(1, handle), nullptr);
        EXPECT_EQ(CurrentConversations(), before - 1);
        // The handle is closed by the thread that waits on the set, so the descriptor count is
        // right only after this.
        settle();
        EXPECT_EQ(OpenFds(), fds);
    }
}

// What the gateway still sends after VUN_UNREGTP is read away: data, a
// longer message and a ping go on, anything else ends the reads.
std::vector<int> drain_script;
// These lists stand outside the test because the read function below captures nothing and has to
// leave its notes somewhere. Each holds one entry per read.
std::vector<int> drain_lengths, drain_timeouts, drain_checks;
// The place in the script of the next result to give.
size_t drain_next = 0;

// Replaces the slot's read function with a scripted one and counts how often the withdrawal reads.
// The withdrawal itself must succeed whatever the reads return.
TEST_F(Registration, UnregisterDrainReadsUntilTheGatewayStops) {
    struct Case {
        const char* name;
        std::vector<int> script;  // the reads' results, NIETIMEOUT past its end
        size_t reads;
    } cases[] = {
        {"data, a longer message and a ping, then the time-out",
         {0, NIETOO_SMALL, NIEPING, 0, NIETIMEOUT},
         5},
        {"the gateway closes at once", {NIECONN_BROKEN}, 1},
        {"any other failure", {0, NIEINVAL, 0}, 2},
        {"a gateway that keeps sending", std::vector<int>(70, 0), 64},
    };
    // An unusual value that is easy to recognise: each read must be given 37 as its time-out,
    // which shows that the drain waits by the ping time-out. The old value is put back at the end.
    const int ping = cpic_ping_timeout.exchange(37);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = -1;
        ASSERT_EQ(reg3(u"REGSRV_DRAIN", &handle), CM_OK);
        CONV_PROTO* slot = regSlot(1, handle);
        ASSERT_NE(slot, nullptr);
        // In the first row four results let the reads go on and the time-out ends them, which
        // makes 5. In the third the failure ends them at 2, so the last 0 is not taken. In the
        // last, 70 results are ready but the reads stop at 64.
        drain_script = c.script;
        drain_next = 0;
        drain_lengths.clear();
        drain_timeouts.clear();
        drain_checks.clear();
        slot->read_fn = [](NI_HDL, unsigned char*, int length, int timeout, int* read, int slot_index) {
            CONV_PROTO* s = CpicSlot(slot_index);
            drain_lengths.push_back(length);
            drain_timeouts.push_back(timeout);
            // The flag is noted first and then set, so that the next read can show whether the
            // drain cleared it in between.
            drain_checks.push_back(s->no_nicheck);
            s->no_nicheck = 1;
            *read = 0;
            return drain_next < drain_script.size() ? drain_script[drain_next++] : int(NIETIMEOUT);
        };
        // Starts the flag at 0, so the first entry in the list is 0 like those expected after it.
        slot->no_nicheck = 0;
        EXPECT_EQ(unreg3(handle), CM_OK);
        EXPECT_EQ(drain_lengths.size(), c.reads);
        EXPECT_EQ(drain_lengths, std::vector<int>(c.reads, 1024));
        EXPECT_EQ(drain_timeouts, std::vector<int>(c.reads, 37));
        // Each read finds the NI check set by the one before cleared.
        EXPECT_EQ(drain_checks, std::vector<int>(c.reads, 0));
    }
    cpic_ping_timeout = ping;
}

// A plain TEST without the fixture, because the fixture's SetUp makes the select set whose absence
// is the case here.
TEST(RegistrationNoSet, UnregisterBeforeAnySelectSetGives28) {
    // In this style the child runs the test program afresh instead of going on from a fork, so
    // nothing that earlier tests made in this process is present in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the select set is made once per process.
    EXPECT_EXIT(
        {
            int rc = -1;
            int result = VUN_CMUNREGTP3(5, &rc);
            std::_Exit(result == 28 && rc == 28 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A select set that cannot be made (more places than NI sets hold) is the
// answer of the select-mode register and accept: 26, before any slot is
// taken or any connection tried (the port behind the name is closed).
bool SelectModeCallsGiveTheSetsFailure() {
    // Set before the first call into the library, as the table size is read when its globals
    // start. The setting stays within the child process this runs in.
    setenv("CPIC_MAX_CONV", "32768", 1);
    vuntest::ClosedPort closed;
    int handle = -1;
    int rc = -1;
    const bool reg = VUN_CMREGTP3(u"REG_NOSET", u"127.0.0.1", closed.c_str(), &handle, nullptr, &rc) ==
                         CM_RESOURCE_FAILURE_NO_RETRY &&
                     rc == CM_RESOURCE_FAILURE_NO_RETRY && handle == -1;
    // Eight bytes with no zero at the end, compared below with memcmp. They must come back
    // unchanged, since the accept fails before it has an id to give.
    unsigned char id[8] = {'U', 'N', 'T', 'O', 'U', 'C', 'H', 'D'};
    rc = -1;
    // No registration is behind handle 5, yet the answer is the set's failure: the set is asked
    // for before the handle is looked up.
    const bool acc = VUN_CMACCPTP3(5, 0, id, nullptr, &rc) == CM_RESOURCE_FAILURE_NO_RETRY &&
                     rc == CM_RESOURCE_FAILURE_NO_RETRY && std::memcmp(id, "UNTOUCHD", 8) == 0;
    return reg && acc && CurrentConversations() == 0;
}

TEST(RegistrationNoSet, SelectModeCallsGiveTheSetsFailure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(SelectModeCallsGiveTheSetsFailure() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// An NI handle counts its slot's uses in its low three bits: slot 0 gives
// handle 0 on its eighth use. A fresh process cycles registrations through
// slot 0 until one holds handle 0, first in plain mode, then, with the
// select set made, in select mode: 0 is a handle like any other.
class RegistrationFirstHandle : public convtest::ConversationTest {
protected:
    // The lookup of the registration fixture once more. This class builds directly on
    // ConversationTest, so the select set is not made in SetUp and the plain-mode steps run
    // without it.
    static CONV_PROTO* RegSlot(unsigned char mode, int ni_hdl) {
        unsigned char id[8];
        CpicRegConvId(id, mode, ni_hdl);
        return STISearchConv(id, 0, 0);
    }
    // Applies what was posted to the select set: one wait without time, then ready handles are
    // taken until -1 comes back or 64 tries are used up. hdl starts at 0 just to enter the loop.
    static void Settle() {
        VUN_CMLISTEN(0, nullptr);
        for (int hdl = 0, i = 0; i < 64 && hdl != -1; ++i) VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr);
    }
    // 0 when every step held, else the number of the step that failed.
    int OnHandleZero() {
        int sock = -1;
        NI_HDL plain = -1;
        // Slot 0 gives the handles 1, 2 and so on up to 7 and then 0, so eight rounds are enough.
        // Each round first withdraws the registration of the round before, which frees the slot
        // for reuse. The loop ends with the one on handle 0 still held.
        for (int i = 0; i < 8 && plain != 0; ++i) {
            if (sock != -1 && VUN_CMUNREGTP(sock, nullptr) != CM_OK) return 1;
            if (VUN_CMREGTP(u"REG_HDL0", u"127.0.0.1", port_.c_str(), &sock, nullptr) != CM_OK) return 2;
            if (NiSockToHdl(sock, &plain) != 0) return 3;
        }
        if (plain != 0) return 4;
        unsigned char id[8];
        // The accept finds no conversation and leaves the registration waiting. The call after it
        // takes the accept back, so that the withdrawal below starts from a registration at rest.
        if (VUN_CMACCPTP(sock, 0, id, nullptr) != CM_VUN_TIMEOUT_RETRY) return 5;
        if (VUN_CMUNACCPTP(sock, nullptr) != CM_OK) return 6;
        // The set is made while the plain registration still holds handle 0, so its withdrawal is
        // also tried with a select set present.
        if (STIInitSelSet(nullptr) != CM_OK) return 7;
        if (VUN_CMUNREGTP(sock, nullptr) != CM_OK || RegSlot(0, 0) != nullptr) return 8;
        int hdl = -1;
        std::u16string name;
        for (int i = 0; i < 8 && hdl != 0; ++i) {
            // -1 means that there is nothing to withdraw yet. A test for a value above 0 would be
            // wrong here, as 0 is the handle being looked for.
            if (hdl != -1 && VUN_CMUNREGTP3(hdl, nullptr) != CM_OK) return 9;
            // The closing of the handle just withdrawn is left to the select set. It has to be
            // applied before the next registration, or slot 0 is not free to be used again.
            Settle();
            // Every round has its own name, from REG_HDLA to at most REG_HDLH, so that the block
            // looked up after the loop belongs to the registration that got handle 0.
            name = u"REG_HDL" + std::u16string(1, char16_t(u'A' + i));
            if (VUN_CMREGTP3(name.c_str(), u"127.0.0.1", port_.c_str(), &hdl, nullptr, nullptr) != CM_OK)
                return 10;
        }
        if (hdl != 0) return 11;
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": ")" + U8(name.c_str()) + "\"");
        if (!block.has_value()) return 12;
        int user = 0;
        // With -2 the accept returns CM_OK at once, where a time-out of 0 gave the retry code
        // above. The address of user goes along and must come back with the ready handle.
        if (VUN_CMACCPTP3(hdl, -2, id, &user, nullptr) != CM_OK) return 13;
        // Has the gateway start a conversation on this registration's connection, which makes the
        // handle ready.
        gw_->command("regtp", R"("conn": )" + std::to_string(block->num("conn")));
        cpictest::CpicTraceFile trace(2);
        int ready = -1;
        void* data = nullptr;
        // Up to 40 waits of 500 each; a wait that ends without success just starts the next. ready
        // begins at -1 because 0 is the handle expected.
        for (int round = 0; round < 40 && ready == -1; ++round) {
            if (VUN_CMLISTEN(500, nullptr) != CM_OK) continue;
            if (VUN_CMGETNEXTHDL(&ready, &data, nullptr) != CM_OK) return 14;
        }
        if (ready != 0 || data != &user) return 15;
        CONV_PROTO* reg = RegSlot(1, 0);
        // Once handed out, the handle is marked CPIC_STAT_GET and is no longer a member of the NI
        // set, so the set does not report it again while the program is working on it.
        if (reg == nullptr || reg->select_status != CPIC_STAT_GET || NiSelIsMember(CpicSelSet(), 0) != 0)
            return 16;
        // The conversation is there now, so the accept succeeds. It is deallocated before the
        // withdrawal, because a running conversation would make the withdrawal fail.
        if (VUN_CMACCPTP3(hdl, 5, id, nullptr, nullptr) != CM_OK || STDEAL(id, nullptr) != CM_OK) return 17;
        if (VUN_CMUNREGTP3(hdl, nullptr) != CM_OK) return 18;
        return 0;
    }
};

// The number of the failed step becomes the exit code, so a failure report shows which step it
// was.
TEST_F(RegistrationFirstHandle, HandleZeroInBothModes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(OnHandleZero()), ::testing::ExitedWithCode(0), "");
}

// A full slot table refuses a registration and a query before any traffic,
// with the table's own error, and leaves the registration already made.
class RegistrationFullTable : public convtest::ConversationTest {
protected:
    // 0 when every step held, else the number of the step that failed.
    int Refusals() {
        // A fresh process: the table gets its size when the globals start.
        setenv("CPIC_MAX_CONV", "1", 1);
        int handle = -1;
        // Takes the only place in the table. The calls up to the withdrawal are made with it held.
        if (VUN_CMREGTP3(u"REG_FULL", u"127.0.0.1", port_.c_str(), &handle, nullptr, nullptr) != CM_OK)
            return 1;
        // Counted after the first registration, so that any connect made by the refused calls
        // would show as a difference.
        const size_t connects = gw_->records(R"("kind": "connect")").size();
        int other = -1;
        int rc = -1;
        if (VUN_CMREGTP3(u"REG_FULL", u"127.0.0.1", port_.c_str(), &other, nullptr, &rc) != 20 || rc != 20)
            return 2;
        // 466 is the table's own error. The handle must still be -1, so the refused call has
        // written no output.
        if (convtest::VunRc() != 466 || other != -1) return 3;
        int v[4] = {9, 9, 9, 9};
        if (VUN_CMNOREGTP(u"REG_FULL", u"127.0.0.1", port_.c_str(), &v[0], &v[1], &v[2], &v[3], &rc) != 20 ||
            rc != 20 || convtest::VunRc() != 466)
            return 4;
        if (VUN_CMCANCREGTP(u"REG_FULL", u"127.0.0.1", port_.c_str(), &v[0], &v[1], &rc) != 20 ||
            convtest::VunRc() != 466)
            return 5;
        if (gw_->records(R"("kind": "connect")").size() != connects || CurrentConversations() != 1) return 6;
        // The withdrawal empties the table, and the registration after it must succeed, which
        // shows that the refusals left no place taken.
        if (VUN_CMUNREGTP3(handle, nullptr) != CM_OK || CurrentConversations() != 0) return 7;
        if (VUN_CMREGTP3(u"REG_FULL", u"127.0.0.1", port_.c_str(), &other, nullptr, nullptr) != CM_OK)
            return 8;
        return 0;
    }
};

// The child also keeps CPIC_MAX_CONV away from the other tests: its table has one place, theirs
// keeps its size.
TEST_F(RegistrationFullTable, RegisterAndQueriesRefusedWithoutTraffic) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(Refusals()), ::testing::ExitedWithCode(0), "");
}

// Goes through the two queries, which use a connection of their own for one answer and then give
// it back. The parts cover good and damaged answers, text checks, a failed connect, and null
// arguments.
TEST_F(Registration, CountAndCancel) {
    int fds = OpenFds();
    int before = CurrentConversations();
    // The answer has 8 bytes. With 6 the read succeeds and the call finds the length wrong; with 9
    // the read itself fails. The values are total, init, waiting and running, so 5 is 1 + 3 + 1 in
    // the first row, and the -1 of the second is handed on as it is.
    struct Case {
        std::string connect;
        int result;
        int values[4];
        int vunrc;  // of a refused answer
    } counts[] = {
        {R"("count": [5, 1, 3, 1])", 0, {5, 1, 3, 1}, 0},
        {R"("count": [-1, 0, 0, 0])", 0, {-1, 0, 0, 0}, 0},
        {R"("count": [1, 1, 0, 0], "count_len": 6)", 20, {0, 0, 0, 0}, 0},
        // One byte past the answer: the read itself fails, NI names why.
        {R"("count": [1, 1, 0, 0], "count_len": 9)", 20, {0, 0, 0, 0}, NIETOO_SMALL},
    };
    for (const Case& c : counts) {
        gw_->command("connect", c.connect + R"(, "once": true)");
        cpictest::CpicTraceFile trace(2);
        // Starting at 9 shows that the outputs are written in every case: with the gateway's
        // numbers on success and with zeros on failure.
        int v[4] = {9, 9, 9, 9};
        int rc = -1;
        int result =
            VUN_CMNOREGTP(u"REGSRV_COUNT", u"127.0.0.1", port_.c_str(), &v[0], &v[1], &v[2], &v[3], &rc);
        EXPECT_EQ(result, c.result) << c.connect;
        EXPECT_EQ(rc, result);
        if (result == 0) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.values[i]) << c.connect << " " << i;
            const std::string line = "VUN_CMNOREGTP: REGSRV_COUNT ( " + std::to_string(v[0]) + " / " +
                                     std::to_string(v[1]) + " / " + std::to_string(v[2]) + " / " +
                                     std::to_string(v[3]) + " )\n";
            EXPECT_NE(trace.Text().find(line), std::string::npos) << line << trace.Text();
            EXPECT_NE(trace.Text().find("VUN_CMNOREGTP: ok\n"), std::string::npos) << trace.Text();
        } else {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], 0) << c.connect << " " << i;
            // The length line belongs to the short answer alone. Where the row names an NI error,
            // the read has failed and there is no length to complain about.
            EXPECT_EQ(trace.Text().find("VUN_CMNOREGTP: readlen(6) <> GW_NO_REGISTRATION_LN(8)") !=
                          std::string::npos,
                      c.vunrc == 0)
                << trace.Text();
            if (c.vunrc != 0) {
                EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
            }
        }
        auto connect = gw_->expect(R"("kind": "connect", "req_type": 14)");
        ASSERT_TRUE(connect.has_value());
        EXPECT_EQ(connect->num("conn_idx"), -1);
        EXPECT_TRUE(gw_->expect(R"("kind": "reg_block", "reg_tp": "REGSRV_COUNT")").has_value());
        // The slot that the query used is free again when it returns, after a refused answer as
        // well.
        EXPECT_EQ(CurrentConversations(), before);
    }
    gw_->command("connect", R"("count": [4, 3], "once": true)");
    int total = -1, canceled = -1, rc = -1;
    {
        // The block ends this trace before the next one is opened with another level.
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMCANCREGTP(u"REGSRV_CANCEL", u"127.0.0.1", port_.c_str(), &total, &canceled, &rc),
                  CM_OK);
        EXPECT_NE(trace.Text().find("VUN_CMCANCREGTP: REGSRV_CANCEL (total=4 canceled=3)\n"),
                  std::string::npos)
            << trace.Text();
    }
    EXPECT_EQ(total, 4);
    EXPECT_EQ(canceled, 3);
    EXPECT_TRUE(gw_->expect(R"("kind": "connect", "req_type": 16)").has_value());
    // Below level 2 the query leaves no lines of its own.
    gw_->command("connect", R"("count": [4, 3], "once": true)");
    {
        cpictest::CpicTraceFile trace(1);
        EXPECT_EQ(VUN_CMCANCREGTP(u"REGSRV_CANCEL", u"127.0.0.1", port_.c_str(), &total, &canceled, &rc),
                  CM_OK);
        EXPECT_EQ(trace.Text().find("VUN_CMCANCREGTP: "), std::string::npos) << trace.Text();
    }
    EXPECT_TRUE(gw_->expect(R"("kind": "connect", "req_type": 16)").has_value());
    EXPECT_EQ(CurrentConversations(), before);
    EXPECT_EQ(OpenFds(), fds);

    // The texts of the queries: no '*' check, "tp" for an empty name.
    const std::u16string name65(65, u'C'), host2049(2049, u'h');
    struct TextCase {
        std::u16string tp, host, serv;
        std::string in_error;
    } texts[] = {
        {u"", u"127.0.0.1", port_, "parameter=tp /"},
        {name65, u"127.0.0.1", port_, "parameter=tp_name_length / value=65 (max: 64)"},
        {u"REGSRV_COUNT", u"", port_, "parameter=gwhost /"},
        {u"REGSRV_COUNT", host2049, port_, "parameter=gwhost_length / value=2049 (max: 2048)"},
        {u"REGSRV_COUNT", u"127.0.0.1", u"", "parameter=gwserv /"},
    };
    // Both queries are given the same texts and must name the same parameter, so a change to the
    // checks of one has to be made to the other.
    for (const TextCase& c : texts) {
        int n[4] = {9, 9, 9, 9};
        EXPECT_EQ(
            VUN_CMNOREGTP(c.tp.c_str(), c.host.c_str(), c.serv.c_str(), &n[0], &n[1], &n[2], &n[3], &rc), 19)
            << c.in_error;
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find(c.in_error), std::string::npos) << U8(VUN_CMPERR());
        // The four are joined by OR, which gives 0 only if each of them is 0.
        EXPECT_EQ(n[0] | n[1] | n[2] | n[3], 0) << "outputs are cleared first";
        EXPECT_EQ(VUN_CMCANCREGTP(c.tp.c_str(), c.host.c_str(), c.serv.c_str(), &n[0], &n[1], &rc), 19)
            << c.in_error;
        EXPECT_NE(U8(VUN_CMPERR()).find(c.in_error), std::string::npos) << U8(VUN_CMPERR());
    }
    // A connect that fails: its error information on the slot's trace, twice
    // for the cancel (its own line before the common tail's).
    for (int cancel = 0; cancel < 2; ++cancel) {
        // The name with the '*' passes the text checks of the queries, so the call gets as far as
        // the connect and fails there with 20 and not 19.
        cpictest::CpicTraceFile trace(2);
        const int result = cancel != 0
                               ? VUN_CMCANCREGTP(u"WILD*CARD", u"127.0.0.1", vuntest::ClosedPort().c_str(),
                                                 &total, &canceled, &rc)
                               : VUN_CMNOREGTP(u"WILD*CARD", u"127.0.0.1", vuntest::ClosedPort().c_str(),
                                               &total, &total, &total, &total, &rc);
        EXPECT_EQ(result, 20);
        const std::string text = trace.Text();
        const std::string info = "DETAIL      NiPConnect2: 127.0.0.1:";
        size_t shown = 0;
        // Counts the places where the text occurs, going on one character past each find.
        for (size_t at = text.find(info); at != std::string::npos; at = text.find(info, at + 1)) ++shown;
        EXPECT_EQ(shown, cancel != 0 ? 2u : 1u) << text;
    }
    EXPECT_EQ(CurrentConversations(), before);
    EXPECT_EQ(OpenFds(), fds);

    // Null arguments, each named, in the order they are checked; a null
    // service is a text check. None takes a slot or reaches the gateway.
    int v = 0;
    const size_t connects = gw_->records(R"("kind": "connect")").size();
    // Several rows pass a second null that is checked later. The row for the host also has no
    // total, for example, and must still name gwhost, which pins the order of the checks.
    struct NullCase {
        const char* name;
        std::function<int()> call;
        std::string in_error;
    } nulls[] = {
        {"count tpname", [&] { return VUN_CMNOREGTP(nullptr, nullptr, u"s", &v, &v, &v, &v, &rc); },
         "parameter=tpname / value=<NULL>"},
        {"count gwhost", [&] { return VUN_CMNOREGTP(u"T", nullptr, u"s", nullptr, &v, &v, &v, &rc); },
         "parameter=gwhost / value=<NULL>"},
        {"count total", [&] { return VUN_CMNOREGTP(u"T", u"h", u"s", nullptr, nullptr, &v, &v, &rc); },
         "parameter=reg_total /"},
        {"count init", [&] { return VUN_CMNOREGTP(u"T", u"h", u"s", &v, nullptr, nullptr, &v, &rc); },
         "parameter=reg_init /"},
        {"count waiting", [&] { return VUN_CMNOREGTP(u"T", u"h", u"s", &v, &v, nullptr, nullptr, &rc); },
         "parameter=reg_waiting /"},
        {"count running", [&] { return VUN_CMNOREGTP(u"T", u"h", nullptr, &v, &v, &v, nullptr, &rc); },
         "parameter=reg_running /"},
        {"count gwserv", [&] { return VUN_CMNOREGTP(u"T", u"h", nullptr, &v, &v, &v, &v, &rc); },
         "parameter=gwserv / value=<NULL>"},
        {"cancel tpname", [&] { return VUN_CMCANCREGTP(nullptr, nullptr, u"s", &v, &v, &rc); },
         "parameter=tpname / value=<NULL>"},
        {"cancel gwhost", [&] { return VUN_CMCANCREGTP(u"T", nullptr, u"s", nullptr, &v, &rc); },
         "parameter=gwhost / value=<NULL>"},
        {"cancel total", [&] { return VUN_CMCANCREGTP(u"T", u"h", u"s", nullptr, nullptr, &rc); },
         "parameter=reg_total /"},
        {"cancel canceled", [&] { return VUN_CMCANCREGTP(u"T", u"h", nullptr, &v, nullptr, &rc); },
         "parameter=reg_canceled /"},
        {"cancel gwserv", [&] { return VUN_CMCANCREGTP(u"T", u"h", nullptr, &v, &v, &rc); },
         "parameter=gwserv / value=<NULL>"},
    };
    for (const NullCase& c : nulls) {
        SCOPED_TRACE(c.name);
        rc = -1;
        EXPECT_EQ(c.call(), 19);
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find(c.in_error), std::string::npos) << U8(VUN_CMPERR());
        EXPECT_EQ(CurrentConversations(), before);
    }
    // Compared after the last row: none of the refused calls may have opened a connection.
    EXPECT_EQ(gw_->records(R"("kind": "connect")").size(), connects);
}

// The scripted drain test counts reads; this one measures time against a gateway that goes on
// sending after the withdrawal.
TEST_F(Registration, UnregisterDrainIsBoundedAgainstAChatteringGateway) {
    gw_->command("set", R"("after_unregtp": "chatter")");
    int handle = -1;
    ASSERT_EQ(reg3(u"REGSRV_CHATTER", &handle), CM_OK);
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "REGSRV_CHATTER")");
    ASSERT_TRUE(block.has_value());
    const std::string conn = std::to_string(block->num("conn"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(unreg3(handle), CM_OK);
    const auto spent = std::chrono::steady_clock::now() - start;
    // Put back before the checks, so that the gateway does not go on chattering in later tests.
    gw_->command("set", R"("after_unregtp": "close")");
    // The gateway would have kept it for 5 s.
    EXPECT_LT(spent, std::chrono::seconds(3));
    // Makes sure that the case really happened: at least two messages went out on this connection,
    // so the short time is not due to a silent gateway.
    EXPECT_GE(gw_->records(R"("kind": "appc", "dir": "out", "function": 206, "conn": )" + conn).size(), 2u);
}

// Outside the test because the waiter captures nothing. They are atomic so that the waiter may
// write them from whatever thread it is called on.
std::atomic<int> waiter_calls{0};
std::atomic<int> waiter_first_mode{0};
std::atomic<int> waiter_first_timeout{0};

TEST_F(Registration, SocketWaiterIsCalledBeforeBlockingIo) {
    ASSERT_EQ(VUN_CPIC_SET_SOCK_WAITER([](int socket, int timeout, int mode) {
                  // The socket is tested first, so calls without one are not counted. The count is
                  // raised after the comparison, so the mode and time-out noted are those of the
                  // first counted call.
                  if (socket >= 0 && waiter_calls++ == 0) {
                      waiter_first_mode = mode;
                      waiter_first_timeout = timeout;
                  }
                  return 0;
              }),
              0);
    int v[4] = {};
    EXPECT_EQ(VUN_CMNOREGTP(u"REGSRV_WAIT", u"127.0.0.1", port_.c_str(), &v[0], &v[1], &v[2], &v[3], nullptr),
              CM_OK);
    EXPECT_GE(waiter_calls.load(), 1);
    // The answer is a read that may take as long as a connect: the waiter
    // hears of it as one.
    EXPECT_EQ(waiter_first_mode.load(), 3);
    EXPECT_EQ(waiter_first_timeout.load(), cpic_connect_timeout.load());
    // A null pointer takes the waiter out. The second query must then leave the count as it is.
    EXPECT_EQ(VUN_CPIC_SET_SOCK_WAITER(nullptr), 0);
    const int before = waiter_calls.load();
    EXPECT_EQ(VUN_CMNOREGTP(u"REGSRV_WAIT", u"127.0.0.1", port_.c_str(), &v[0], &v[1], &v[2], &v[3], nullptr),
              CM_OK);
    EXPECT_EQ(waiter_calls.load(), before);

    // The answer's connection is held to the gateway's receive area; one
    // that ends before the answer fails the query with the network's error.
    static std::atomic<unsigned> limit{0};
    ASSERT_EQ(VUN_CPIC_SET_SOCK_WAITER([](int socket, int, int) {
                  NI_HDL hdl = NI_INVALID_HDL;
                  unsigned len = 0;
                  if (NiSockToHdl(socket, &hdl) == 0 && NiHdlGetMaxValidPacketLen(hdl, &len) == 0)
                      limit = len;
                  // The answer may be here already: it is taken away, so that
                  // what the query reads is the connection's end.
                  pollfd p{socket, POLLIN, 0};
                  // Waits up to 2 seconds for the answer to arrive. Without the wait it could come
                  // in between the emptying and the shutdown, and the query would read it after
                  // all.
                  if (poll(&p, 1, 2000) == 1) {
                      char sink[256];
                      // MSG_DONTWAIT makes recv fail instead of block once the socket is empty,
                      // and that ends the loop.
                      while (recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
                      }
                  }
                  shutdown(socket, SHUT_RDWR);
                  // 0 lets the query go on to its read, which then meets the end of the
                  // connection.
                  return 0;
              }),
              0);
    v[0] = v[1] = v[2] = v[3] = 9;
    cpictest::CpicTraceFile trace(2);
    EXPECT_EQ(VUN_CMNOREGTP(u"REGSRV_WAIT", u"127.0.0.1", port_.c_str(), &v[0], &v[1], &v[2], &v[3], nullptr),
              CM_PRODUCT_SPECIFIC_ERROR);
    // Taken out right after the call, since this waiter would shut down the connection of any
    // later one that consults it.
    EXPECT_EQ(VUN_CPIC_SET_SOCK_WAITER(nullptr), 0);
    EXPECT_EQ(limit.load(), 34048u);
    EXPECT_EQ(v[0] | v[1] | v[2] | v[3], 0);
    EXPECT_EQ(VunRc(), NIECONN_BROKEN) << U8(VUN_CMPERR());
    EXPECT_NE(trace.Text().find("COMPONENT   NI (network interface)"), std::string::npos) << trace.Text();
    // No length line may appear, because the read failed and there was no answer to measure. That
    // is what sets a lost connection apart from a short answer.
    EXPECT_EQ(trace.Text().find("readlen("), std::string::npos) << trace.Text();
}

}  // namespace
