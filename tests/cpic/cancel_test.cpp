// Cancel against the Python test gateway: abandoning a timed-out receive or
// send, the bound on the wait for the confirmation, and answering a cancel
// the gateway sent.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
#include "cpic/registered_server.h"

namespace {

using convtest::VunRc;
using cpictest::U8;
using datatest::Bytes;
using datatest::CutRead;
using datatest::Pattern;

class Cancel : public datatest::DataTest {
protected:
    int receive(int requested = 100) {
        int a, b, c, d;
        buffer_.resize(32000);
        return STRCV(id_, buffer_.data(), &requested, &a, &b, &c, &d, nullptr);
    }
    // A receive left waiting for its reply.
    void interruptedReceive() {
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
        ASSERT_EQ(receive(), CM_VUN_TIMEOUT_RETRY);
    }
    Bytes buffer_;
};

// An 80-byte cancel message, byte for byte: the conversation's fields, the
// rest as the request template has them.
void ExpectCancelMessage(const Bytes& m, const CONV_PROTO* slot, unsigned char function, unsigned char info3,
                         unsigned char info) {
    Bytes want = datatest::RequestHeader(slot, function, slot->conn_idx);
    want[16] = info3;
    want[30] = info;
    EXPECT_EQ(m, want);
}

TEST_F(Cancel, AbandonsATimedOutReceive) {
    std::vector<Bytes> messages;
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        open();
        cpictest::CpicTraceFile trace(2);
        ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 2, cpic_tf.load(), nullptr), 0);
        interruptedReceive();
        int rc = -1;
        ASSERT_EQ(VUN_CMCANCEL(id_, &type, &rc), CM_OK);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(slot_->timeout_count, 0);
        EXPECT_EQ(slot_->interrupted_func, 0);
        EXPECT_EQ(slot_->cancel_received, 0);
        auto cancel = requests(R"("function": 213)");
        ASSERT_EQ(cancel.size(), 1u);
        ASSERT_EQ(cancel[0].size(), 80u);
        ExpectCancelMessage(cancel[0], slot_, 213, 0x08, 0x01);
        messages.push_back(cancel[0]);
        // The stale answer to the abandoned receive was dropped.
        EXPECT_EQ(repliesOf(9, 1), 1u);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("VUN_CMCANCEL: switch to SOFT CANCEL\n") != std::string::npos, type == 0);
        const std::string idtext(reinterpret_cast<const char*>(id_), 8);
        for (const std::string& want :
             {"VUN_CMCANCEL: type " + std::string(type == 0 ? "VUN_CM_CANCEL_HARD" : "VUN_CM_CANCEL_SOFT") +
                  ", conversation_ID: " + idtext + "\n",
              std::string("VUN_CMCANCEL: received cancel confirm request\n")})
            EXPECT_NE(text.find(want), std::string::npos) << want << text;
        // The next receive sends a new request and gets its own reply.
        gw_->command("queue", R"("conn": )" + conn_ + R"(, "text": "fresh")");
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
        int a, b, c, d, requested = 100;
        ASSERT_EQ(STRCV(id_, buffer_.data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
        EXPECT_EQ(std::string(buffer_.begin(), buffer_.begin() + b), "fresh");
        EXPECT_EQ(requests(R"("function": 9)").size(), 2u);
        releaseAll();
    }
    // Hard and soft differ only in the conversation's own fields.
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i : {1u, 16u, 30u, 31u}) EXPECT_EQ(messages[0][i], messages[1][i]) << i;
}

// On a gateway that speaks an older header version the cancel message is
// converted in front of the cancel's own area (a 138-byte header starts 58
// bytes before the 80-byte one), and the confirmation in that version ends
// the cancel.
TEST_F(Cancel, InAnOlderHeaderVersion) {
    const struct {
        int version;
        size_t length;
    } cases[] = {{4, 138}, {5, 78}, {1, 76}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        gw_->command("connect", R"("version": )" + std::to_string(c.version) + R"(, "once": true)");
        open();
        ASSERT_EQ(slot_->hdr_version, c.version);
        interruptedReceive();
        int type = 1;
        ASSERT_EQ(VUN_CMCANCEL(id_, &type, nullptr), CM_OK) << U8(VUN_CMPERR());
        EXPECT_EQ(slot_->timeout_count, 0);
        auto cancel = requests(R"("function": 213)");
        ASSERT_EQ(cancel.size(), 1u);
        // The version-6 bytes the shorter header has, then zeros.
        Bytes want = datatest::RequestHeader(slot_, 213, slot_->conn_idx);
        want[0] = static_cast<unsigned char>(c.version);
        want[16] = 0x08;
        want[30] = 0x01;
        want.resize(c.length, 0);
        EXPECT_EQ(cancel[0], want);
        releaseAll();
    }
}

// Every line of both calls, in order, on the conversation's trace at level 2
// and none at level 1; the reads of the cancel offer the whole data area.
TEST_F(Cancel, TraceLinesOfEachRoad) {
    struct Case {
        const char* name;
        bool canceled;  // VUN_CMCANCELED, else VUN_CMCANCEL
        int type;       // -1: a null cancel type
        std::function<void()> setup;
        int rc, vunrc;
        std::vector<std::string> lines;  // "#" stands for the call's first two lines
        const char* error;               // part of the error text on the trace, or none
    };
    auto interruptedSend = [&] {
        slot_->timeout_count = 1;
        slot_->interrupted_func = CPIC_F_CMSEND;
    };
    const Case cases[] = {
        {"soft cancel of a receive",
         false,
         1,
         [&] { interruptedReceive(); },
         CM_OK,
         0,
         {"#", "VUN_CMCANCEL: received cancel confirm request"},
         nullptr},
        {"hard cancel keeping held data",
         false,
         0,
         [&] {
             ASSERT_EQ(send(Pattern(5)), CM_OK);
             interruptedSend();
         },
         CM_OK,
         0,
         {"#", "VUN_CMCANCEL: new buffer state = BUFFER_DATA", "VUN_CMCANCEL: switch to SOFT CANCEL",
          "VUN_CMCANCEL: received cancel confirm request"},
         nullptr},
        {"null type", false, -1, interruptedSend, CM_PARAMETER_ERROR, 769, {}, "parameter=cancel_type"},
        {"type 2", false, 2, interruptedSend, CM_PARAMETER_ERROR, 769, {"#"}, "value=2"},
        {"nothing to cancel",
         false,
         1,
         nullptr,
         CM_PROGRAM_STATE_CHECK,
         471,
         {"#"},
         "without interruption=0"},
        {"no cancel to answer",
         true,
         0,
         nullptr,
         CM_PROGRAM_STATE_CHECK,
         471,
         {"#"},
         "in state no cancel request"},
        {"answer to a cancel",
         true,
         0,
         [&] { slot_->cancel_received = 1; },
         CM_OK,
         0,
         {"#", "VUN_CMCANCELED: new buffer state = BUFFER_EMPTY", "VUN_CMCANCELED: ok"},
         nullptr},
        {"answer to a cancel without buffering",
         true,
         0,
         [&] {
             slot_->cancel_received = 1;
             slot_->buffer_state = CPIC_BUFFER_DISABLED;
         },
         CM_OK,
         0,
         {"#", "VUN_CMCANCELED: ok"},
         nullptr},
        // An answer awaited through the select set, asked for without buffering.
        {"answer to a cancel while listening without buffering",
         true,
         0,
         [&] {
             slot_->cancel_received = 1;
             slot_->buffer_state = CPIC_BUFFER_LISTEN;
             slot_->listen_unbuffered = 1;
         },
         CM_OK,
         0,
         {"#", "VUN_CMCANCELED: new buffer state = BUFFER_DISABLED", "VUN_CMCANCELED: ok"},
         nullptr},
    };
    for (const Case& c : cases) {
        for (int level : {2, 1}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            open();
            if (c.setup) c.setup();
            if (HasFatalFailure()) return;
            cpictest::CpicTraceFile trace(0);
            // The CPI-C trace gets the prologue's lines only.
            cpictest::CpicTraceFile process(2);
            DpLock();
            slot_->trace_level = level;
            slot_->trace_file = trace.stream();
            DpUnlock();
            const std::string fn = c.canceled ? "VUN_CMCANCELED" : "VUN_CMCANCEL";
            int rc = -1;
            EXPECT_EQ(c.canceled ? VUN_CMCANCELED(id_, &rc)
                                 : VUN_CMCANCEL(id_, c.type < 0 ? nullptr : &c.type, &rc),
                      c.rc);
            EXPECT_EQ(rc, c.rc);
            EXPECT_EQ(VunRc(), c.vunrc);
            std::vector<std::string> expected;
            const std::string id(reinterpret_cast<const char*>(id_), 8);
            if (level == 2) {
                for (const std::string& line : c.lines) {
                    if (line != "#") {
                        expected.push_back(line);
                        continue;
                    }
                    expected.push_back("*************** " + fn + " ***************");
                    expected.push_back(c.canceled ? fn + ": conversation_ID: " + id
                                                  : fn + ": type " +
                                                        (c.type == 0   ? "VUN_CM_CANCEL_HARD"
                                                         : c.type == 1 ? "VUN_CM_CANCEL_SOFT"
                                                                       : std::to_string(c.type)) +
                                                        ", conversation_ID: " + id);
                }
            }
            const std::string text = trace.Text();
            // "VUN_CMCANCEL" also begins the lines of VUN_CMCANCELED.
            std::vector<std::string> got;
            for (const std::string& line : cpictest::OwnLines(text, fn)) {
                if (c.canceled || line.find("VUN_CMCANCELED") == std::string::npos) got.push_back(line);
            }
            EXPECT_EQ(got, expected) << text;
            if (c.error != nullptr) {
                EXPECT_EQ(text.find(c.error) != std::string::npos, level == 2) << text;
                EXPECT_EQ(process.Text().find(c.error), std::string::npos) << process.Text();
            }
            EXPECT_EQ(cpictest::OwnLines(process.Text(), fn), std::vector<std::string>{}) << process.Text();
            if (!c.canceled && c.rc == CM_OK && level == 2) {
                const auto reads = cpictest::OwnLines(text, "STIAsRcvFromGw: rcv length");
                EXPECT_FALSE(reads.empty());
                for (const std::string& line : reads)
                    EXPECT_EQ(line, "STIAsRcvFromGw: rcv length=34048, req length=34048");
            }
            DpLock();
            slot_->trace_level = 0;
            slot_->trace_file = nullptr;
            DpUnlock();
            if (c.name == std::string("answer to a cancel while listening without buffering")) {
                EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DISABLED);
                EXPECT_EQ(slot_->listen_unbuffered, 0);
            }
            if (c.name == std::string("answer to a cancel without buffering")) {
                EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DISABLED);
                EXPECT_EQ(slot_->cancel_received, 0);
            }
            if (c.name == std::string("hard cancel keeping held data")) {
                // The held data are still there and leave with the deallocate.
                EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA);
                ASSERT_EQ(slot_->held_len, 5);
                EXPECT_EQ(Bytes(slot_->buffer + 160, slot_->buffer + 165), Pattern(5));
                ASSERT_EQ(STDEAL(id_, nullptr), CM_OK);
                const auto sent = waitFor(8, 1);
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(Bytes(sent[0].end() - 5, sent[0].end()), Pattern(5));
            }
            releaseAll();
        }
    }
}

// A reply of the abandoned receive that had begun to arrive is read on where
// it stopped: with code 0 it is dropped and the confirmation after it ends the
// cancel; with a code that ends the conversation it ends the cancel. The
// reply is cut by the slot's read function, so no clock decides where.
TEST_F(Cancel, PartialReplyOfTheAbandonedReceiveIsReadOn) {
    for (int code : {int(CM_OK), int(CM_DEALLOCATED_NORMAL)}) {
        SCOPED_TRACE(code);
        open();
        // The cancel's own wait is bounded by the receive time-out.
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 60000, nullptr), 0);
        gw_->command("inject", R"("on": 9, "count": 1, "fault": {"appc_rc": )" + std::to_string(code) + "}");
        const Bytes data = Pattern(500);
        ASSERT_TRUE(gw_->command("queue", R"("conn": )" + conn_ + R"(, "data": ")" +
                                              vuntest::hexOf(data.data(), data.size()) + "\"")
                        .truth("ok"));
        CutRead::pass = 0;
        CutRead::keep = 100;
        CutRead::rest.clear();
        slot_->read_fn = CutRead::read;
        ASSERT_EQ(receive(500), CM_VUN_TIMEOUT_RETRY);
        ASSERT_EQ(slot_->partial_len, 100);
        int type = 1;
        EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), code) << U8(VUN_CMPERR());
        EXPECT_TRUE(CutRead::rest.empty());
        if (code == 0) {
            EXPECT_EQ(slot_->partial_len, 0);
            EXPECT_EQ(slot_->timeout_count, 0);
            ASSERT_EQ(STISearchConv(id_, 0, 0), slot_);
            settle();
        } else {
            EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        }
        releaseAll();
    }
}

TEST_F(Cancel, AfterACancelledSendEveryCallMayFollow) {
    open();
    slot_->timeout_count = 1;
    slot_->interrupted_func = CPIC_F_CMSEND;
    int type = 1;
    ASSERT_EQ(VUN_CMCANCEL(id_, &type, nullptr), CM_OK);
    int conv_type = 0;
    EXPECT_EQ(STSCT(id_, &conv_type, nullptr), CM_OK);
}

// A ping met while a conversation the select set serves waits for the
// confirmation: the read returns early, and the cancel reads on.
TEST_F(Cancel, PingDuringTheWaitOfAServedConversation) {
    for (bool gateway_ping : {true, false}) {
        SCOPED_TRACE(gateway_ping ? "gateway ping" : "NI probe answered");
        open();
        cpictest::CpicTraceFile trace(2);
        ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 2, cpic_tf.load(), nullptr), 0);
        interruptedReceive();
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
        if (gateway_ping) {
            gw_->command("vunping", R"("conn": )" + conn_);
            ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "out", "function": 206, "conn": )" + conn_)
                            .has_value());
        } else {
            unsigned written = 0;
            ASSERT_EQ(NiCheckEx(slot_->io_hdl, 1000, 1, &written), 0);
            ASSERT_TRUE(gw_->expect(R"("kind": "probe", "dir": "out", "probe": "NI_PONG", "conn": )" + conn_)
                            .has_value());
        }
        slot_->select_served = 1;
        int type = 1;
        EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), CM_OK) << U8(VUN_CMPERR());
        slot_->select_served = 0;
        const std::string text = trace.Text();
        EXPECT_NE(text.find("STIAsRcvFromGw: return to set handle in NiSelSet\n"), std::string::npos) << text;
        EXPECT_NE(text.find("VUN_CMCANCEL: received cancel confirm request\n"), std::string::npos) << text;
        EXPECT_EQ(STISearchConv(id_, 0, 0), slot_);
        if (STISearchConv(id_, 0, 0) == slot_) {
            EXPECT_EQ(slot_->timeout_count, 0);
        }
        releaseAll();
    }
}

TEST_F(Cancel, NothingToCancel) {
    open(false);
    int type = 1;
    EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), 25);
    EXPECT_NE(datatest::ErrDetail().find("without interruption=0"), std::string::npos)
        << datatest::ErrDetail();
    // An interrupted allocate is not the cancel's to end.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 5, "count": 1, "fault": {"action": "ignore"})");
    ASSERT_EQ(STALLC(id_, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), 25);
    EXPECT_NE(datatest::ErrDetail().find("interrupted=CMALLC"), std::string::npos) << datatest::ErrDetail();
    // The answer to a gateway's cancel waits for the interrupted call too,
    // and clears what an earlier call recorded.
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(STALLC(unknown, nullptr), 19);
    ASSERT_EQ(VunRc(), 473);
    EXPECT_EQ(VUN_CMCANCELED(id_, nullptr), 20);
    EXPECT_EQ(VunRc(), 0);
    type = 2;
    for (const int* bad : std::vector<const int*>{nullptr, &type}) {
        EXPECT_EQ(VUN_CMCANCEL(id_, bad, nullptr), 19);
        EXPECT_EQ(VunRc(), 769);
    }
    EXPECT_TRUE(requests(R"("function": 213)").empty());
    // An interrupted sync is named whole: its name does not fit ten units.
    open();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"action": "ignore"})");
    ASSERT_EQ(STSYNC(id_, nullptr), CM_VUN_TIMEOUT_RETRY);
    type = 1;
    EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), 25);
    EXPECT_NE(datatest::ErrDetail().find("interrupted=CM_VUN_SYNC"), std::string::npos)
        << datatest::ErrDetail();
    EXPECT_TRUE(requests(R"("function": 213)").empty());
}

// A null or an unknown id ends both calls in their prologue with 19 (769 or
// 473), whatever the cancel type, and nothing is sent.
TEST_F(Cancel, PrologueRefusals) {
    open();
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    struct Case {
        const char* name;
        bool canceled;  // VUN_CMCANCELED, else VUN_CMCANCEL
        const unsigned char* id;
        int type;  // -1: a null cancel type
        int vunrc;
        const char* text;  // in the error information or on the CPI-C trace
    } cases[] = {
        {"cancel, null id", false, nullptr, 1, 769,
         "illegal parameter value ( function=VUN_CMCANCEL / parameter=convid / value=<NULL> )"},
        {"cancel, null id and type", false, nullptr, -1, 769, "function=VUN_CMCANCEL / parameter=convid"},
        {"cancel, unknown id", false, unknown, 1, 473, "VUN_CMCANCEL: ret2 from ST_CPIC_PROLOG\n"},
        {"cancel, unknown id, type 2", false, unknown, 2, 473, "VUN_CMCANCEL: ret2 from ST_CPIC_PROLOG\n"},
        {"answer, null id", true, nullptr, 0, 769,
         "illegal parameter value ( function=VUN_CMCANCELED / parameter=convid / value=<NULL> )"},
        {"answer, unknown id", true, unknown, 0, 473, "VUN_CMCANCELED: ret2 from ST_CPIC_PROLOG\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        int rc = -1;
        EXPECT_EQ(
            c.canceled ? VUN_CMCANCELED(c.id, &rc) : VUN_CMCANCEL(c.id, c.type < 0 ? nullptr : &c.type, &rc),
            CM_PARAMETER_ERROR);
        EXPECT_EQ(rc, CM_PARAMETER_ERROR);
        EXPECT_EQ(VunRc(), c.vunrc);
        const std::string where = c.vunrc == 769 ? U8(ErrGetFld(ERR_FLD_ERROR)) : trace.Text();
        EXPECT_NE(where.find(c.text), std::string::npos) << where;
    }
    settle();
    EXPECT_TRUE(requests(R"("function": [213, 214])").empty());
}

// A cancel whose request cannot leave, whose connection ends, or whose
// answer carries another code releases the conversation; a cancel answer
// that cannot leave does too.
TEST_F(Cancel, FailuresReleaseTheConversation) {
    struct Case {
        const char* name;
        const char* fault;  // on the VUN_CANCEL, or none
        bool closed_write;
        int rc, vunrc;
    } cases[] = {
        {"write_side_closed", nullptr, true, 20, 237},
        {"connection_ended", R"({"action": "fin"})", false, 20, 0},
        {"other_code", R"({"appc_rc": 17, "vun_rc": 474})", false, 17, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int convs = convtest::CurrentConversations();
        interruptedReceive();
        if (c.closed_write) slot_->io_hdl = -1;
        if (c.fault != nullptr)
            gw_->command("inject", std::string(R"("on": 213, "count": 1, "fault": )") + c.fault);
        int type = 1;
        EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), c.rc);
        if (c.vunrc != 0) {
            EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        }
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(convtest::CurrentConversations(), convs - 1);
    }
    open();
    const int convs = convtest::CurrentConversations();
    slot_->cancel_received = 1;
    slot_->io_hdl = -1;
    EXPECT_EQ(VUN_CMCANCELED(id_, nullptr), 20);
    EXPECT_EQ(VunRc(), 237);
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    EXPECT_EQ(convtest::CurrentConversations(), convs - 1);
}

TEST_F(Cancel, WaitForTheConfirmationIsBounded) {
    open();
    interruptedReceive();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 1000, nullptr), 0);
    gw_->command("inject", R"("on": 213, "count": 1, "fault": {"action": "ignore"})");
    gw_->command("set", R"("cancel_stale": 0)");
    int type = 1;
    // The wait ends on its own; how long it is, is held on a test clock below.
    EXPECT_EQ(VUN_CMCANCEL(id_, &type, nullptr), 20);
    gw_->command("set", R"("cancel_stale": 1)");
    EXPECT_EQ(VunRc(), 779);
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
}

// The engine's clock, moved on by `tick` seconds at each reading on the test's
// thread; while it first moves on, the gateway's answer arrives on
// `answer_sock`.
std::atomic<time_t> now_seconds{100000};
std::atomic<int> tick{0};
std::atomic<int> answer_sock{-1};
std::thread::id clock_thread;
time_t TickingNow() {
    if (std::this_thread::get_id() != clock_thread || tick.load() == 0) return now_seconds.load();
    pollfd p{answer_sock.exchange(-1), POLLIN, 0};
    if (p.fd != -1) poll(&p, 1, 5000);
    return now_seconds += tick.load();
}

// The confirmation is read only while time is left: one that is there when
// the deadline is reached stays unread, and the wait ends as a time-out.
TEST_F(Cancel, DeadlineOnTheEngineClock) {
    struct Case {
        const char* name;
        int receive_timeout;  // the bound when above 0, else the connect time-out (60 s)
        int tick;             // seconds from one reading of the clock to the next
        int rc, vunrc;
        bool no_connect_timeout = false;              // 0 in the slot and in the process
        int slot_connect = -2, process_connect = -2;  // connect time-outs set, unless -2
    } cases[] = {
        {"time_left", 1000, 0, CM_OK, 0},
        {"one_millisecond_left", 1001, 1, CM_OK, 0},
        {"deadline_reached", 1000, 1, CM_PRODUCT_SPECIFIC_ERROR, 779},
        {"receive_without_time_out", 0, 1, CM_OK, 0},
        // Connect time-out 0 sets no limit: the wait keeps its own default.
        {"no_time_out_at_all", 0, 1, CM_OK, 0, true},
        {"own_default_one_second_left", 0, 59, CM_OK, 0, true},
        {"own_default_reached", 0, 60, CM_PRODUCT_SPECIFIC_ERROR, 779, true},
        // The slot's connect time-out only when above 0, else the process's.
        {"process_connect_time_out", 0, 2, CM_PRODUCT_SPECIFIC_ERROR, 779, false, 0, 2000},
    };
    clock_thread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        interruptedReceive();
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, c.receive_timeout, nullptr), 0);
        const int process_connect = cpic_connect_timeout.load();
        if (c.no_connect_timeout) {
            slot_->connect_timeout = 0;
            cpic_connect_timeout = 0;
        }
        if (c.slot_connect != -2) slot_->connect_timeout = c.slot_connect;
        if (c.process_connect != -2) cpic_connect_timeout = c.process_connect;
        int sock = -1;
        ASSERT_EQ(NiHdlToSock(slot_->gw_hdl, &sock), 0);
        answer_sock = sock;
        // The confirmation alone, without a late answer to the receive.
        gw_->command("inject", R"("on": 213, "count": 1, "fault": {"stale": 0})");
        tick = c.tick;
        CpicSetClockForTest(TickingNow);
        int type = 1;
        const int result = VUN_CMCANCEL(id_, &type, nullptr);
        CpicSetClockForTest(nullptr);
        cpic_connect_timeout = process_connect;
        EXPECT_EQ(result, c.rc);
        if (c.rc != CM_OK) {
            EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
            EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        } else {
            releaseAll();
        }
    }
}

// The first read of the confirmation is given the whole bound, to the
// millisecond: on a clock that stands still nothing of it is used up.
std::vector<int> read_timeouts;
int RecordingRead(NI_HDL, unsigned char*, int, int timeout, int* read, int) {
    read_timeouts.push_back(timeout);
    *read = 0;
    return NIETIMEOUT;
}

TEST_F(Cancel, FirstReadWaitsTheWholeBound) {
    struct Case {
        const char* name;
        int receive_timeout, slot_connect, process_connect;
        int bound;
    } cases[] = {
        {"receive_time_out", 1500, 2500, 3500, 1500},
        {"slot_connect_time_out", 0, 2500, 3500, 2500},
        {"process_connect_time_out", 0, 0, 3500, 3500},
        {"own_default", 0, 0, 0, 60000},
    };
    const int process_connect = cpic_connect_timeout.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        interruptedReceive();
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, c.receive_timeout, nullptr), 0);
        slot_->connect_timeout = c.slot_connect;
        cpic_connect_timeout = c.process_connect;
        tick = 0;
        CpicSetClockForTest(TickingNow);
        read_timeouts.clear();
        slot_->read_fn = RecordingRead;
        int type = 1;
        const int result = VUN_CMCANCEL(id_, &type, nullptr);
        CpicSetClockForTest(nullptr);
        cpic_connect_timeout = process_connect;
        EXPECT_EQ(result, CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(VunRc(), 779) << U8(VUN_CMPERR());
        ASSERT_FALSE(read_timeouts.empty());
        EXPECT_EQ(read_timeouts[0], c.bound);
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    }
}

TEST_F(Cancel, AnsweringTheGatewaysCancel) {
    open();
    int rc = -1;
    EXPECT_EQ(VUN_CMCANCELED(id_, &rc), 25);
    EXPECT_NE(datatest::ErrDetail().find("no cancel request received"), std::string::npos);
    ASSERT_EQ(send(Pattern(40)), CM_OK);  // held
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"appc_rc": 10002})");
    ASSERT_EQ(STSYNC(id_, nullptr), CM_CANCEL_REQUEST);
    EXPECT_EQ(send(Pattern(40)), 25);
    cpictest::CpicTraceFile trace(2);
    ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 2, cpic_tf.load(), nullptr), 0);
    ASSERT_EQ(VUN_CMCANCELED(id_, &rc), CM_OK);
    const std::string text = trace.Text();
    for (const std::string& want :
         {std::string("*************** VUN_CMCANCELED ***************\n"),
          "VUN_CMCANCELED: conversation_ID: " + std::string(reinterpret_cast<const char*>(id_), 8) + "\n",
          std::string("VUN_CMCANCELED: new buffer state = BUFFER_EMPTY\n"),
          std::string("VUN_CMCANCELED: ok\n")})
        EXPECT_NE(text.find(want), std::string::npos) << want << text;
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_EMPTY);
    EXPECT_EQ(slot_->held_len, 0);
    auto canceled = waitFor(214, 1);
    ASSERT_EQ(canceled.size(), 1u);
    ExpectCancelMessage(canceled[0], slot_, 214, 0, 0);
    // Sends are allowed again; the dropped data never left.
    EXPECT_EQ(send(Pattern(40)), CM_OK);
    settle();
    EXPECT_TRUE(requests(R"("function": [7, 8, 203, 204])").empty());
}

}  // namespace
