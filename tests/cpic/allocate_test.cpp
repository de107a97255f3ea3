// Allocate, the prologue and the state check against the Python test gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "support/trace_file.h"

namespace {

using convtest::CurrentConversations;
using convtest::VunRc;
using cpictest::U8;

class Allocate : public convtest::ConversationTest {
protected:
    // A new conversation; its id into id.
    void open(unsigned char* id, CPIC_INIT_OPT* opt = nullptr) {
        initClient(id, &conn_, opt);
        gw_->expect(R"("kind": "appc", "dir": "in", "function": 1)");
    }
    std::string conn_;
};

TEST_F(Allocate, RequestAndReply) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    const unsigned char* buffer = slot->buffer;
    const int counter = slot->dt_counter;
    slot->dt_counter = 0x01020304;
    const int level = ct_level.exchange(3);
    int rc = -1;
    ASSERT_EQ(STALLC(id, &rc), CM_OK);
    ct_level = level;
    slot->dt_counter = counter;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slot->buffer, buffer);  // the slot's buffer is used, not made again
    auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 5)");
    ASSERT_TRUE(rec.has_value());
    auto m = rec->bytes("hex");
    ASSERT_EQ(m.size(), 80u);
    EXPECT_EQ(m[1], 0x05);
    EXPECT_EQ(m[2], 2);
    EXPECT_EQ(m[30], 0x01);
    EXPECT_EQ(std::vector<unsigned char>(m.begin() + 22, m.begin() + 26),
              (std::vector<unsigned char>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(std::memcmp(m.data() + 40, id, 8), 0);
    EXPECT_EQ(static_cast<int16_t>((m[78] << 8) | m[79]), slot->conn_idx);
    // The whole request: every byte not named above is the template's.
    std::vector<unsigned char> want(80, 0);
    want[0] = 6;
    want[1] = 5;
    want[2] = 2;
    want[4] = want[5] = 0xFF;  // uid
    want[11] = 3;              // the process trace level
    for (int i = 0; i < 4; ++i) want[size_t(22 + i)] = static_cast<unsigned char>(i + 1);
    want[30] = 0x01;
    std::memcpy(want.data() + 40, id, 8);
    want[76] = want[77] = 0xFF;  // comm index
    want[78] = static_cast<unsigned char>(slot->conn_idx >> 8);
    want[79] = static_cast<unsigned char>(slot->conn_idx);
    EXPECT_EQ(m, want);
    EXPECT_EQ(slot->allocated, 1);
    EXPECT_EQ(U8(std::u16string(slot->partner_codepage, 4).c_str()), "4103");
    // A conversation without its buffer gets one made for the request.
    unsigned char bare_id[8];
    open(bare_id);
    CONV_PROTO* bare = STISearchConv(bare_id, 0, 0);
    ASSERT_NE(bare, nullptr);
    std::free(bare->buffer);
    bare->buffer = nullptr;
    ASSERT_EQ(STALLC(bare_id, &rc), CM_OK);
    EXPECT_NE(bare->buffer, nullptr);
    EXPECT_EQ(bare->allocated, 1);
    EXPECT_EQ(VunRc(), 0) << U8(VUN_CMPERR());
    EXPECT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 5)").has_value());
}

// What the ALLOCATE reply's flags give the conversation, with its lines.
TEST_F(Allocate, ReplyFlags) {
    struct Case {
        const char* name;
        std::string fault;
        const char* codepage;  // the partner's code page after the call
        int streaming;
        const char* line;  // besides the opening and closing ones
    } cases[] = {
        {"code_page", R"({"codepage": "1100"})", "1100", 1, "STALLC: rem code page = >1100<\n"},
        // Four 7-bit digits: the upper bit of each byte is dropped.
        {"code_page_upper_bits", R"({"codepage": "\u00f110"})", "C110", 1,
         "STALLC: rem code page = >C110<\n"},
        {"no_code_page", R"({"fields": {"info3": 0}})", "", 1, nullptr},
        {"no_streaming", R"({"fields": {"info4": 0}})", "4103", 0, "STALLC: streaming deactivated for "},
        // Byte 73 follows the four digits: it is no fifth one.
        {"byte_after_code_page", R"({"fields": {"nparams": ")" + std::string(50, '0') + R"(370000"}})",
         "4103", 1, "STALLC: rem code page = >4103<\n"},
    };
    gw_->command("set", R"("streaming": true)");
    CPIC_INIT_OPT opt;
    VUN_INIT_OPTIONS(&opt);
    opt.streaming = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        unsigned char id[8];
        open(id, &opt);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        ASSERT_EQ(slot->streaming, 1);
        gw_->command("inject", std::string(R"("on": 5, "count": 1, "fault": )") + c.fault);
        // The slot's bytes behind the code page, up to the end of the next field.
        const auto* behind = reinterpret_cast<const unsigned char*>(slot->partner_codepage + 4);
        const auto* next_end = reinterpret_cast<const unsigned char*>(&slot->buffer_state + 1);
        const std::vector<unsigned char> kept(behind, next_end);
        ASSERT_EQ(STALLC(id, nullptr), CM_OK);
        EXPECT_EQ(std::vector<unsigned char>(behind, next_end), kept);
        EXPECT_EQ(slot->streaming, c.streaming);
        EXPECT_EQ(U8(std::u16string(slot->partner_codepage, 4).c_str()), c.codepage);
        const std::string text = trace.Text();
        const std::string idtext(reinterpret_cast<const char*>(id), 8);
        for (const std::string& want :
             {std::string("*************** STALLC ***************\n"),
              "STALLC: conversation_ID: " + idtext + "\n", std::string("STALLC: ok\n")})
            EXPECT_NE(text.find(want), std::string::npos) << want << text;
        if (c.line != nullptr) {
            std::string want = c.line;
            if (c.streaming == 0) want += idtext + "\n";
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
        if (c.codepage[0] == 0) {
            EXPECT_EQ(text.find("rem code page"), std::string::npos) << text;
        }
        EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    }
}

// A reply code ends the conversation; the error information is the
// partner's record, none after a normal end, else our own 772.
TEST_F(Allocate, ReplyCodeReleasesTheConversation) {
    struct Case {
        const char* name;
        const char* fault;
        int result;
        int vunrc;
        const char* text;  // in the printed error information
    } cases[] = {
        {"deallocated_normal", R"({"appc_rc": 18})", 18, 0, nullptr},
        {"without_record", R"({"appc_rc": 17, "vun_rc": 474})", 17, 772,
         "CPIC-RC=CM_DEALLOCATED_ABEND / VUN-RC=C_MANUAL_CANCELD"},
        {"partner_record", R"({"err_info": {"error": "partner refused", "rc": "748"}, "vun_rc": 748})", 20,
         748, "partner refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char id[8];
        open(id);
        const int convs = CurrentConversations();
        gw_->command("inject", std::string(R"("on": 5, "count": 1, "fault": )") + c.fault);
        int rc = -1;
        EXPECT_EQ(STALLC(id, &rc), c.result);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        if (c.text != nullptr) {
            EXPECT_NE(U8(VUN_CMPERR()).find(c.text), std::string::npos) << U8(VUN_CMPERR());
        }
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        EXPECT_EQ(CurrentConversations(), convs - 1);
    }
}

// A request that cannot leave, a reply that never comes whole or in the
// wrong version: the conversation is released with 20.
TEST_F(Allocate, FailedExchangesReleaseTheConversation) {
    struct Case {
        const char* name;
        const char* fault;  // injected on the ALLOCATE, or none
        bool closed_write;  // the write side marked closed before the call
        int vunrc;          // 0: any NI number
    } cases[] = {
        {"write_side_closed", nullptr, true, 237},
        {"connection_ended", R"({"action": "fin"})", false, 0},
        {"other_reply_version", R"({"version": 4})", false, 246},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char id[8];
        open(id);
        const int convs = CurrentConversations();
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        ASSERT_NE(slot, nullptr);
        if (c.closed_write) slot->io_hdl = -1;
        if (c.fault != nullptr)
            gw_->command("inject", std::string(R"("on": 5, "count": 1, "fault": )") + c.fault);
        int rc = -1;
        EXPECT_EQ(STALLC(id, &rc), 20);
        EXPECT_EQ(rc, 20);
        if (c.vunrc != 0) {
            EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        } else {
            EXPECT_NE(VunRc(), 0);
        }
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        EXPECT_EQ(CurrentConversations(), convs - 1);
        EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn_).has_value());
    }
}

// Both refusals write the printed error information to the CPI-C trace.
TEST_F(Allocate, NullAndUnknownIds) {
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    struct Case {
        const char* name;
        const unsigned char* id;
        int vunrc;
        const char* error;
    } cases[] = {
        {"null", nullptr, 769,
         "illegal parameter value ( function=STALLC / parameter=convid / value=<NULL> )"},
        {"unknown", unknown, 473, "no conversation found with id NOSUCHID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        int rc = 0;
        EXPECT_EQ(STALLC(c.id, &rc), 19);
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(VunRc(), c.vunrc);
        // The printed form wraps a long text: its first 60 characters on the line.
        EXPECT_NE(trace.Text().find("ERROR       " + std::string(c.error).substr(0, 60)), std::string::npos)
            << trace.Text();
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), c.error);
    }
}

// The prologue on an unknown id, and which calls keep the error information
// of an earlier call or skip the state check.
TEST_F(Allocate, PrologueOutcomes) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    struct Case {
        const char* name;
        bool known;
        int func;
        const char16_t* call;
        int first_call_state;
        bool passes;
        int result;
        int vun_rc;  // after an earlier 473
        const char* line;
    } cases[] = {
        {"deallocate_unknown", false, 11, u"STDEAL", 1, false, 0, 0, "STDEAL: ret1 from ST_CPIC_PROLOG\n"},
        {"unregister_unknown", false, 51, u"STUNREG", 1, false, 0, 0, "STUNREG: ret1 from ST_CPIC_PROLOG\n"},
        {"send_unknown", false, 7, u"STSEND", 1, false, 19, 473, "STSEND: ret2 from ST_CPIC_PROLOG\n"},
        {"error_info_unknown", false, 61, u"STSERR", 1, false, 19, 473, "STSERR: ret2 from ST_CPIC_PROLOG\n"},
        {"error_info_keeps", true, 61, u"STSERR", 1, true, 0, 473, nullptr},
        {"send_clears", true, 7, u"STSEND", 1, true, 0, 0, nullptr},
        // An accepted conversation waiting for its first receive: only the
        // deallocate skips the check.
        {"deallocate_unchecked", true, 11, u"STDEAL", 2, true, 0, 0, nullptr},
        {"send_checked", true, 7, u"STSEND", 2, false, 25, 471,
         "STSEND: return from ST_CPIC_PROLOG lrc = 25\n"},
    };
    // The prologue's lines are written from level 2 on: a level-1 trace has none.
    for (int level : {2, 1})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            cpictest::CpicTraceFile trace(level);
            slot->first_call_state = c.first_call_state;
            EXPECT_EQ(STALLC(unknown, nullptr), 19);
            ASSERT_EQ(VunRc(), 473);
            CONV_PROTO* found = nullptr;
            int result = -1;
            EXPECT_EQ(STICpicProlog(c.known ? id : unknown, c.func, c.call, &found, &result), c.passes);
            EXPECT_EQ(found, c.passes ? slot : nullptr);
            if (!c.passes) {
                EXPECT_EQ(result, c.result);
            }
            EXPECT_EQ(VunRc(), c.vun_rc);
            if (c.line != nullptr) {
                EXPECT_EQ(trace.Text().find(c.line) != std::string::npos, level == 2) << trace.Text();
            }
        }
    slot->first_call_state = 1;
}

TEST_F(Allocate, HeldReplyInterruptsAndTheRepeatOnlyReads) {
    cpictest::CpicTraceFile trace(2);
    unsigned char id[8];
    open(id);
    ASSERT_EQ(VUN_CMTIMEOUT2(id, 300, nullptr), 0);
    gw_->command("inject", R"("on": 5, "count": 1, "fault": {"delay_ms": 1000})");
    EXPECT_EQ(STALLC(id, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(STFLUS(id, nullptr), 20);
    std::string text = trace.Text();
    EXPECT_NE(text.find("continue with interrupted function CMALLC instead of CMFLUS"), std::string::npos);
    EXPECT_NE(text.find("STFLUS: return from ST_CPIC_PROLOG lrc = 20\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STALLC: return after 1. timeout\n"), std::string::npos) << text;
    int rc = CM_VUN_TIMEOUT_RETRY;
    for (int i = 0; i < 20 && rc == CM_VUN_TIMEOUT_RETRY; ++i) rc = STALLC(id, nullptr);
    EXPECT_EQ(rc, CM_OK);
    // The collected reply ends the interruption.
    const CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->interrupted_func, 0);
    EXPECT_EQ(slot->timeout_count, 0);
    text = trace.Text();
    EXPECT_NE(text.find("STALLC after timeout\n"), std::string::npos) << text;
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 5, "conn": )" + conn_).size(), 1u);
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 27, "conn": )" + conn_).size(), 0u);
}

// The reply wait is the conversation's own time-out when it has one, else the
// process's, also one set after the conversation was made.
TEST_F(Allocate, ReplyWaitOfTheConversationOrTheProcess) {
    struct Case {
        const char* name;
        int own;  // the conversation's own time-out, or -2 for none
        int result;
    } cases[] = {{"process", -2, CM_VUN_TIMEOUT_RETRY}, {"own without limit", -1, CM_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char id[8];
        open(id);
        ASSERT_EQ(VUN_CMTIMEOUT(100, nullptr), 0);
        if (c.own != -2) {
            ASSERT_EQ(VUN_CMTIMEOUT2(id, c.own, nullptr), 0);
        }
        gw_->command("inject", R"("on": 5, "count": 1, "fault": {"delay_ms": 250})");
        int rc = STALLC(id, nullptr);
        VUN_CMTIMEOUT(-1, nullptr);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    }
}

// A repeat that times out again counts on, records no error and sends no
// second ALLOCATE; the deallocate then passes the interrupted conversation.
TEST_F(Allocate, DeallocatePassesAnInterruptedConversation) {
    cpictest::CpicTraceFile trace(2);
    unsigned char id[8];
    open(id);
    ASSERT_EQ(VUN_CMTIMEOUT2(id, 100, nullptr), 0);
    gw_->command("inject", R"("on": 5, "count": 1, "fault": {"action": "ignore"})");
    const CONV_PROTO* slot = STISearchConv(id, 0, 0);
    ASSERT_NE(slot, nullptr);
    for (int count = 1; count <= 2; ++count) {
        int rc = -1;
        ASSERT_EQ(STALLC(id, &rc), CM_VUN_TIMEOUT_RETRY);
        EXPECT_EQ(rc, CM_VUN_TIMEOUT_RETRY);
        EXPECT_EQ(slot->timeout_count, count);
        EXPECT_EQ(slot->interrupted_func, CPIC_F_CMALLC);
        EXPECT_EQ(VunRc(), 0) << U8(VUN_CMPERR());
        EXPECT_NE(trace.Text().find("STALLC: return after " + std::to_string(count) + ". timeout\n"),
                  std::string::npos)
            << trace.Text();
    }
    EXPECT_NE(trace.Text().find("STALLC after timeout\n"), std::string::npos) << trace.Text();
    EXPECT_EQ(slot->allocated, 0);
    EXPECT_EQ(STDEAL(id, nullptr), 0);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn_).has_value());
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 5, "conn": )" + conn_).size(), 1u);
}

// (interrupted function, first_call_state, called function) -> result.
TEST_F(Allocate, StateCheckTable) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    const std::string idtext(reinterpret_cast<const char*>(id), 8);
    const std::map<int, std::string> names = {{5, "CMALLC"},  {7, "CMSEND"},  {9, "CMRCV"},
                                              {29, "CMFLUS"}, {35, "CMETPN"}, {46, "CM_VUN_SYNC"}};
    struct Case {
        int interrupted, state, func, expect, state_after;
    } cases[] = {
        {5, 1, 47, 0, 1}, {5, 2, 52, 0, 2},  {46, 2, 57, 0, 2}, {5, 1, 7, 20, 1},  {5, 1, 5, 0, 1},
        {5, 1, 11, 0, 1}, {5, 1, 59, 0, 1},  {46, 1, 7, 0, 1},  {46, 1, 9, 20, 1}, {7, 1, 46, 20, 1},
        {9, 1, 7, 20, 1}, {9, 1, 29, 20, 1}, {0, 2, 9, 0, 1},   {0, 2, 49, 0, 2},  {0, 2, 7, 25, 2},
        {9, 2, 5, 20, 2}, {0, 0, 7, 0, 0},   {0, 3, 29, 0, 3},  {5, 2, 5, 25, 2},  {5, 2, 7, 20, 2},
        {9, 1, 9, 0, 1},  {9, 1, 11, 0, 1},  {9, 1, 59, 0, 1},  {9, 1, 47, 0, 1},  {35, 1, 9, 20, 1},
    };
    for (const auto& c : cases) {
        // The refusal of an interrupted call is an error line at level 1; the
        // state check's error information follows at level 2.
        cpictest::CpicTraceFile trace(1);
        slot->interrupted_func = static_cast<unsigned char>(c.interrupted);
        slot->first_call_state = c.state;
        int rc = -1;
        ErrClear();
        EXPECT_EQ(STIKEMOLocCheckState(id, c.func, slot, &rc), c.expect)
            << c.interrupted << " " << c.state << " " << c.func;
        EXPECT_EQ(rc, c.expect);
        EXPECT_EQ(slot->first_call_state, c.state_after) << c.interrupted << " " << c.state << " " << c.func;
        const std::string text = trace.Text();
        if (c.expect == 25) {
            EXPECT_EQ(VunRc(), 471);
            const std::string err = U8(VUN_CMPERR());
            EXPECT_NE(err.find("program state check for conversation " + idtext), std::string::npos) << err;
            EXPECT_NE(err.find("called function " + names.at(c.func) + " in state RECEIVE"),
                      std::string::npos)
                << err;
            EXPECT_EQ(text.find("program state check"), std::string::npos) << text;
            cpictest::CpicTraceFile full(2);
            ErrClear();
            STIKEMOLocCheckState(id, c.func, slot, &rc);
            EXPECT_NE(full.Text().find("ERROR       program state check for conversation " + idtext),
                      std::string::npos)
                << full.Text();
        } else {
            EXPECT_EQ(VunRc(), 0);
        }
        const size_t line =
            text.find("*** ERROR => STIKEMOLocCheckState: continue with interrupted function ");
        if (c.expect == 20) {
            ASSERT_NE(line, std::string::npos) << text;
            EXPECT_NE(text.find(names.at(c.interrupted) + " instead of " + names.at(c.func) + " [", line),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(line, std::string::npos) << text;
        }
    }
    slot->interrupted_func = 0;
    slot->first_call_state = 1;
}

TEST_F(Allocate, PrologueLines) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    unsigned char other[8] = {'O', 'T', 'H', 'E', 'R', 'I', 'D', '1'};
    CpicIdStore(slot->gw_conv_id_bits, other);
    cpictest::CpicTraceFile trace(2);
    DpLock();
    slot->trace_level = 2;
    slot->trace_file = cpic_tf.load();
    DpUnlock();
    CONV_PROTO* found = nullptr;
    int result = 0;
    EXPECT_TRUE(STICpicProlog(id, CPIC_F_CMSEND, u"STSEND", &found, &result));
    EXPECT_EQ(found, slot);
    std::string text = trace.Text();
    EXPECT_NE(text.find("STSEND: map ext to gw"), std::string::npos);
    EXPECT_NE(text.find("==> OTHERID1"), std::string::npos);
    EXPECT_NE(text.find("STSEND:START: {root-id="), std::string::npos);
    // Ids that differ in their last byte only are mapped too.
    std::memcpy(other, id, 8);
    other[7] ^= 1;
    CpicIdStore(slot->gw_conv_id_bits, other);
    EXPECT_TRUE(STICpicProlog(id, CPIC_F_CMSEND, u"STLAST", &found, &result));
    EXPECT_NE(trace.Text().find("STLAST: map ext to gw"), std::string::npos) << trace.Text();
    // A conversation with a trace of its own: the mapping still goes to the
    // CPI-C trace, the distributed-trace line to the conversation's.
    FILE* own = std::tmpfile();
    ASSERT_NE(own, nullptr);
    DpLock();
    slot->trace_file = own;
    DpUnlock();
    EXPECT_TRUE(STICpicProlog(id, CPIC_F_CMSEND, u"STOWN", &found, &result));
    DpLock();
    slot->trace_file = cpic_tf.load();
    DpUnlock();
    const std::string own_text = vuntest::StreamText(own);
    std::fclose(own);
    EXPECT_NE(trace.Text().find("STOWN: map ext to gw"), std::string::npos) << trace.Text();
    EXPECT_EQ(own_text.find("map ext to gw"), std::string::npos) << own_text;
    EXPECT_NE(own_text.find("STOWN:START: {root-id="), std::string::npos) << own_text;
    CpicIdStore(slot->gw_conv_id_bits, id);
    releaseAll();
}

}  // namespace
