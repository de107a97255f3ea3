// Send against the Python test gateway: buffering, the reply wait of every
// fifth request, the length limits and the failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"

namespace {

using convtest::CurrentConversations;
using convtest::VunRc;
using cpictest::U8;
using datatest::Be32;
using datatest::Bytes;
using datatest::Pattern;

class Send : public datatest::DataTest {};

TEST_F(Send, BufferingHoldsOneSendAndLetsItGoBeforeTheNext) {
    open();
    ASSERT_EQ(slot_->buffer_state, CPIC_BUFFER_EMPTY);
    Bytes first = Pattern(100, 1), second = Pattern(50, 2), third = Pattern(30, 3);
    EXPECT_EQ(send(first), CM_OK);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA);
    EXPECT_EQ(slot_->held_len, 100);
    settle();
    EXPECT_TRUE(requests(R"("function": [7, 8])").empty());

    // send_length comes back as given, though the held data's length stood there meanwhile.
    int length = int(second.size()), rts = -1;
    EXPECT_EQ(STSEND(id_, second.data(), &length, &rts, nullptr), CM_OK);
    EXPECT_EQ(length, int(second.size()));
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DEACT);
    auto sent = waitFor(8, 2);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 180u);
    EXPECT_EQ(Be32(sent[0], 48), 100);
    EXPECT_EQ(Bytes(sent[0].begin() + 80, sent[0].end()), first);
    ASSERT_EQ(sent[1].size(), 130u);
    EXPECT_EQ(Bytes(sent[1].begin() + 80, sent[1].end()), second);

    EXPECT_EQ(send(third), CM_OK);
    sent = waitFor(8, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Bytes(sent[2].begin() + 80, sent[2].end()), third);
}

TEST_F(Send, EveryFifthUnansweredRequestWaitsForAReply) {
    for (int streaming : {0, 1}) {
        SCOPED_TRACE(streaming);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->streaming = static_cast<unsigned char>(streaming);
        const int limit = streaming ? 20 : 5;
        for (int i = 0; i <= limit; ++i) ASSERT_EQ(send(Pattern(10 + i)), CM_OK) << i;
        EXPECT_EQ(slot_->async_count, 0);
        auto async = waitFor(8, size_t(limit));
        ASSERT_EQ(async.size(), size_t(limit));
        for (int i = 0; i < limit; ++i) {
            EXPECT_EQ(async[size_t(i)][1], 0x08);
            EXPECT_EQ(async[size_t(i)][30], 0x00);
            EXPECT_EQ(async[size_t(i)][10], 0x00);
            EXPECT_EQ(Be32(async[size_t(i)], 48), 10 + i);
        }
        auto sync = requests(R"("function": 7)");
        ASSERT_EQ(sync.size(), 1u);
        EXPECT_EQ(sync[0][30], 0x01);
        EXPECT_EQ(Be32(sync[0], 48), 10 + limit);
        EXPECT_EQ(repliesOf(7, 1), 1u);
        releaseAll();
    }
}

TEST_F(Send, Lengths) {
    open();
    // Held as 0 bytes.
    EXPECT_EQ(sendN({}, 0), CM_OK);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA);
    EXPECT_EQ(slot_->held_len, 0);
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    const struct {
        int length;
        int rc;
        const char* value;
    } cases[] = {{1, 0, nullptr}, {0, 0, nullptr}, {32000, 0, nullptr}, {32001, 19, "32001"}, {-1, 19, "-1"}};
    Bytes big = Pattern(32001, 1);
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(sendN(big, c.length), c.rc);
        if (c.rc == 0) {
            ++expected;
            auto sent = waitFor(8, expected);
            ASSERT_EQ(sent.size(), expected);
            EXPECT_EQ(sent.back().size(), size_t(80 + c.length));
            EXPECT_EQ(Be32(sent.back(), 48), c.length);
            EXPECT_TRUE(std::equal(sent.back().begin() + 80, sent.back().end(), big.begin()));
        } else {
            EXPECT_EQ(VunRc(), 769);
            std::string text = U8(VUN_CMPERR());
            EXPECT_NE(text.find("parameter=send_length"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("value=") + c.value), std::string::npos) << text;
        }
    }
    settle();
    EXPECT_EQ(requests(R"("function": [7, 8])").size(), expected);
    // The limit is the caller's length, whatever SNC would make of it: refused
    // before anything is wrapped.
    slot_->snc_active = 1;
    for (int length : {32001, -1}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(sendN(big, length), CM_PARAMETER_ERROR);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find("value=" + std::to_string(length)), std::string::npos);
    }
    EXPECT_EQ(slot_->snc_active, 1);
}

TEST_F(Send, MissingArgumentsAndStates) {
    open(false);
    int length = 10, rts = 0, rc = -1;
    unsigned char data[10] = {};
    const struct {
        const unsigned char* data;
        int* length;
        int* rts;
        const char* name;
    } cases[] = {{nullptr, &length, &rts, "buffer"},
                 {data, nullptr, &rts, "sendlen"},
                 {data, &length, nullptr, "rts"},
                 // The first one missing is named.
                 {nullptr, nullptr, nullptr, "buffer"},
                 {data, nullptr, nullptr, "sendlen"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(STSEND(id_, c.data, c.length, c.rts, &rc), 19);
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(U8(VUN_CMPERR()).find(std::string("parameter=") + c.name), std::string::npos);
    }
    // The second entry names itself.
    EXPECT_EQ(STSEND2(id_, nullptr, &length, &rts, 0, &rc), 19);
    EXPECT_NE(U8(VUN_CMPERR()).find("function=STSEND2 / parameter=buffer"), std::string::npos)
        << U8(VUN_CMPERR());
    // Not allocated: refused without error information.
    EXPECT_EQ(STSEND(id_, data, &length, &rts, &rc), 25);
    EXPECT_EQ(VunRc(), 0);
    EXPECT_EQ(STSEND(nullptr, data, &length, &rts, &rc), 19);
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(STSEND(unknown, data, &length, &rts, &rc), 19);
    EXPECT_EQ(VunRc(), 473);
    EXPECT_TRUE(requests(R"("function": [7, 8])").empty());
}

TEST_F(Send, GatewayAsksForASynchronisation) {
    // Besides a time-out and a cancel request, only a sync that ends the
    // conversation changes what the send returns.
    struct Case {
        const char* sync_fault;
        int rc;
        bool released;
    } cases[] = {{"", 0, false},
                 {R"("appc_rc": 10002)", 10002, false},
                 {R"("appc_rc": 18)", 18, true},
                 {R"("appc_rc": 22)", 0, false},
                 {R"("action": "rst")", 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sync_fault);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->async_count = 5;
        // The ConnIdx is taken when the send completes, after the sync.
        slot_->conn_idx = -1;
        gw_->command("inject", R"("on": 7, "count": 1, "fault": {"info": 8})");
        if (*c.sync_fault)
            gw_->command("inject", std::string(R"("on": 205, "count": 1, "fault": {)") + c.sync_fault + "}");
        EXPECT_EQ(send(Pattern(20)), c.rc);
        auto sync = waitFor(205, 1);
        ASSERT_EQ(sync.size(), 1u);
        EXPECT_EQ(sync[0].size(), 80u);
        EXPECT_EQ(sync[0][30], 0x01);
        EXPECT_EQ(sync[0][78], 0xFF);
        EXPECT_EQ(sync[0][79], 0xFF);
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, c.released);
        if (!c.released) {
            EXPECT_EQ(slot_->async_count, 0);
            EXPECT_EQ(slot_->conn_idx != -1, c.rc != CM_CANCEL_REQUEST);
        }
        releaseAll();
    }
    // A reply that carries a code asks for no sync: its code is the send's.
    for (int code : {CM_CANCEL_REQUEST, CM_DEALLOCATED_NORMAL}) {
        SCOPED_TRACE(code);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->async_count = 5;
        gw_->command("inject",
                     R"("on": 7, "count": 1, "fault": {"info": 8, "appc_rc": )" + std::to_string(code) + "}");
        EXPECT_EQ(send(Pattern(20)), code);
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, code == CM_DEALLOCATED_NORMAL);
        // A sync would have been answered before the send returned.
        EXPECT_TRUE(requests(R"("function": 205)").empty());
        releaseAll();
    }
}

// The sync a send asked for runs out; the repeated send resumes it without a
// new request, and what the sync's reply says decides how the send ends.
TEST_F(Send, SyncThatTimesOutIsResumedByTheNextSend) {
    struct Case {
        const char* name;
        const char* command;  // to the gateway before the repeat: "reply" or "close"
        const char* args;
        int rc;
        bool released, completes;  // completes: the send's own reply handling ran
    } cases[] = {
        {"reply", "reply", R"("function": 205)", CM_OK, false, true},
        {"partner error", "reply", R"("function": 205, "appc_rc": 22)", 22, false, true},
        {"cancel request", "reply", R"("function": 205, "appc_rc": 10002)", CM_CANCEL_REQUEST, false, false},
        {"deallocated", "reply", R"("function": 205, "appc_rc": 18)", CM_DEALLOCATED_NORMAL, true, false},
        {"reset", "close", R"("how": "rst")", CM_PRODUCT_SPECIFIC_ERROR, true, false},
        {"runs out again", nullptr, nullptr, CM_VUN_TIMEOUT_RETRY, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->async_count = 5;
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 50, nullptr), 0);
        gw_->command("inject", R"("on": 7, "count": 1, "fault": {"info": 8})");
        gw_->command("inject", R"("on": 205, "count": 1, "fault": {"action": "ignore"})");
        EXPECT_EQ(send(Pattern(20)), CM_VUN_TIMEOUT_RETRY);
        EXPECT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
        // Other calls wait for the sync.
        int type = 1;
        EXPECT_EQ(STSCT(id_, &type, nullptr), 20);
        if (c.command != nullptr) {
            ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
            gw_->command(c.command, R"("conn": )" + conn_ + ", " + c.args);
        }
        const int convs = CurrentConversations();
        // The reply completion takes a ConnIdx the conversation lacks.
        slot_->conn_idx = -1;
        {
            cpictest::CpicTraceFile trace(2);
            DpLock();
            slot_->trace_level = 2;
            slot_->trace_file = trace.stream();
            DpUnlock();
            EXPECT_EQ(send(Pattern(20)), c.rc);
            const std::string text = trace.Text();
            const size_t sync_ok = text.rfind("STSYNC: ok\n");
            const size_t send_ok = text.rfind("STSEND: ok\n");
            EXPECT_EQ(send_ok != std::string::npos && sync_ok != std::string::npos && send_ok > sync_ok,
                      c.completes)
                << text;
            EXPECT_EQ(text.find("STSEND: set conn_idx") != std::string::npos, c.completes) << text;
            EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, c.released);
            EXPECT_EQ(CurrentConversations(), c.released ? convs - 1 : convs);
            if (!c.released) {
                EXPECT_EQ(slot_->conn_idx != -1, c.completes);
                const bool again = c.rc == CM_VUN_TIMEOUT_RETRY;
                EXPECT_EQ(slot_->interrupted_func, again ? CPIC_F_VUN_SYNC : 0);
                EXPECT_EQ(slot_->timeout_count, again ? 2 : 0);
                if (!again) {
                    EXPECT_EQ(slot_->async_count, 0);
                }
            }
            releaseAll();
        }
        EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
        EXPECT_EQ(requests(R"("function": 23)").size(), 0u);
    }
}

// A send repeated after its reply wait ran out sends nothing of its own:
// below the limit it only counts; at the limit it collects the reply the
// interrupted send waited for.
TEST_F(Send, RepeatAfterATimeOutWritesNothing) {
    const struct {
        const char* name;
        int async_count;
        int async_after, timeout_after;  // async_count and timeout_count afterwards
    } cases[] = {{"below the limit", 2, 3, 1}, {"at the limit", 5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->conn_idx = -1;
        slot_->async_count = c.async_count;
        slot_->timeout_count = 1;
        slot_->interrupted_func = CPIC_F_CMSEND;
        const bool waits = c.timeout_after == 0;
        // The reply of the interrupted send, on its way.
        if (waits) gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 7)");
        EXPECT_EQ(send(Pattern(20)), CM_OK);
        EXPECT_EQ(slot_->async_count, c.async_after);
        EXPECT_EQ(slot_->timeout_count, c.timeout_after);
        EXPECT_EQ(slot_->interrupted_func, waits ? 0 : CPIC_F_CMSEND);
        EXPECT_EQ(slot_->conn_idx != -1, waits);
        EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DISABLED);
        slot_->timeout_count = 0;
        slot_->interrupted_func = 0;
        settle();
        EXPECT_TRUE(requests(R"("function": [7, 8])").empty());
        releaseAll();
    }
}

TEST_F(Send, ReplyCodes) {
    open();
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    slot_->async_count = 5;
    gw_->command("inject", R"("on": 7, "count": 1, "fault": {"appc_rc": 10002})");
    EXPECT_EQ(send(Pattern(20)), CM_CANCEL_REQUEST);
    EXPECT_EQ(slot_->cancel_received, 1);
    // Refused until the cancel is answered.
    EXPECT_EQ(send(Pattern(20)), 25);
    EXPECT_EQ(VunRc(), 471);
    const std::string id(reinterpret_cast<const char*>(id_), 8);
    EXPECT_NE(U8(VUN_CMPERR()).find("program state check for conversation " + id), std::string::npos)
        << U8(VUN_CMPERR());
    EXPECT_EQ(datatest::ErrDetail(), "called function STSEND in state cancel request received");
    settle();
    EXPECT_EQ(requests(R"("function": [7, 8])").size(), 1u);
    releaseAll();

    open();
    int convs = CurrentConversations();
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    slot_->async_count = 5;
    gw_->command("inject", R"("on": 7, "count": 1, "fault": {"appc_rc": 18})");
    EXPECT_EQ(send(Pattern(20)), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    EXPECT_EQ(CurrentConversations(), convs - 1);
}

// States in which a send may not build its message, and reply codes that end
// the conversation.
TEST_F(Send, PassingStatesRefuseAndEndingCodesRelease) {
    open();
    struct StateCase {
        int state;
        const char* text;
    } states[] = {{CPIC_BUFFER_DATA2, "state=BUFFER_DATA2"},
                  {CPIC_BUFFER_LISTEN, "state=BUFFER_LISTEN"},
                  {CPIC_BUFFER_LISTEN3, "state=BUFFER_LISTEN3"}};
    for (const StateCase& c : states) {
        SCOPED_TRACE(c.text);
        slot_->buffer_state = c.state;
        EXPECT_EQ(send(Pattern(20)), 25);
        EXPECT_EQ(VunRc(), 471);
        EXPECT_NE(U8(VUN_CMPERR()).find(std::string("called function STSEND in state ") + c.text),
                  std::string::npos)
            << U8(VUN_CMPERR());
        EXPECT_EQ(slot_->buffer_state, c.state);
    }
    settle();
    EXPECT_TRUE(requests(R"("function": [7, 8])").empty());
    releaseAll();

    for (int code : {17, 26, 27, 10002, 0}) {
        SCOPED_TRACE(code);
        open();
        const int convs = CurrentConversations();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->async_count = 5;
        if (code != 0)
            gw_->command("inject",
                         R"("on": 7, "count": 1, "fault": {"appc_rc": )" + std::to_string(code) + "}");
        Bytes data = Pattern(20);
        int length = 20, rts = 7;
        EXPECT_EQ(STSEND(id_, data.data(), &length, &rts, nullptr), code);
        EXPECT_EQ(rts, 0);
        EXPECT_EQ(length, 20);
        const bool ends = code == 17 || code == 26 || code == 27;
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, ends);
        EXPECT_EQ(CurrentConversations(), ends ? convs - 1 : convs);
        if (!ends) {
            EXPECT_EQ(slot_->async_count, 0);
        }
        releaseAll();
    }
}

// A synchronous send whose reply cannot be read: the conversation is
// released and the read's error stays with the thread.
TEST_F(Send, ReplyThatCannotBeReadReleases) {
    struct Case {
        const char* name;
        const char* fault;
        int vunrc;  // 0: any
    } cases[] = {
        {"another header version", R"("version": 5, "extra": 8)", 246},
        {"connection reset", R"("action": "rst")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int convs = CurrentConversations();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->async_count = 5;
        gw_->command("inject", std::string(R"("on": 7, "count": 1, "fault": {)") + c.fault + "}");
        EXPECT_EQ(send(Pattern(20)), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(CurrentConversations(), convs - 1);
        if (c.vunrc != 0) {
            EXPECT_EQ(VunRc(), c.vunrc);
        } else {
            EXPECT_NE(VunRc(), 0);
        }
    }
}

TEST_F(Send, CounterOfSend2GoesIntoEveryLaterRequest) {
    open();
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    Bytes data = Pattern(10);
    int length = 10, rts = 0;
    ASSERT_EQ(STSEND2(id_, data.data(), &length, &rts, 5, nullptr), CM_OK);
    EXPECT_EQ(send(data), CM_OK);
    settle();
    auto all = requests();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& m : all) EXPECT_EQ(Be32(m, 22), 5);
    EXPECT_EQ(Be32(Bytes(slot_->dt_block, slot_->dt_block + 45), 41), 5);
    // A counter below 0 keeps the one before; 0 is taken like any other.
    ASSERT_EQ(STSEND2(id_, data.data(), &length, &rts, -1, nullptr), CM_OK);
    EXPECT_EQ(slot_->dt_counter, 5);
    ASSERT_EQ(STSEND2(id_, data.data(), &length, &rts, 0, nullptr), CM_OK);
    EXPECT_EQ(slot_->dt_counter, 0);
    EXPECT_EQ(Be32(Bytes(slot_->dt_block, slot_->dt_block + 45), 41), 0);
    settle();
    all = requests();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(Be32(all[3], 22), 5);
    EXPECT_EQ(Be32(all[4], 22), 0);
    EXPECT_EQ(Be32(all[5], 22), 0);
}

// A data message's 80 header bytes as the gateway got them: the
// conversation's fields, the rest as the request template has them.
void ExpectDataHeader(const Bytes& m, const CONV_PROTO* slot, int16_t conn_idx, unsigned char function,
                      int n) {
    ASSERT_EQ(m.size(), size_t(80 + n));
    Bytes want = datatest::RequestHeader(slot, function, conn_idx);
    want[30] = function == 7 ? 1 : 0;
    for (int i = 0; i < 4; ++i) want[48 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 80), want);
}

// Every header byte of both kinds of data message, with the conversation's
// ConnIdx and without one.
TEST_F(Send, DataMessagesByteForByte) {
    for (int16_t conn_idx : {int16_t(0x0A0B), int16_t(-1)}) {
        SCOPED_TRACE(conn_idx);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->conn_idx = conn_idx;
        Bytes data = Pattern(300, 5);
        int length = 300, rts = 0;
        ASSERT_EQ(STSEND2(id_, data.data(), &length, &rts, 0x01020384, nullptr), CM_OK);
        slot_->async_count = 5;
        // The reply gives a ConnIdx only to a conversation that has none.
        ASSERT_EQ(send(Pattern(7, 6)), CM_OK);
        auto async = waitFor(8, 1);
        auto sync = waitFor(7, 1);
        ASSERT_EQ(async.size(), 1u);
        ASSERT_EQ(sync.size(), 1u);
        ExpectDataHeader(async[0], slot_, conn_idx, 8, 300);
        EXPECT_EQ(Bytes(async[0].begin() + 80, async[0].end()), data);
        ExpectDataHeader(sync[0], slot_, conn_idx, 7, 7);
        EXPECT_EQ(Bytes(sync[0].begin() + 80, sync[0].end()), Pattern(7, 6));
        EXPECT_NE(slot_->conn_idx, -1);
        releaseAll();
    }
}

TEST_F(Send, ResetConnectionReleasesAndKeepsTheNetworkError) {
    open();
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    int convs = CurrentConversations();
    gw_->command("close", R"("conn": )" + conn_ + R"(, "how": "rst")");
    usleep(50000);
    int rc = CM_OK;
    // The first write may still reach the socket buffer.
    for (int i = 0; i < 3 && rc == CM_OK; ++i) rc = send(Pattern(100));
    EXPECT_EQ(rc, 20);
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    EXPECT_EQ(CurrentConversations(), convs - 1);
    EXPECT_NE(VunRc(), 0);
    EXPECT_NE(U8(VUN_CMPERR()).find("NI"), std::string::npos) << U8(VUN_CMPERR());
}

// A message that cannot be written releases the conversation and keeps the
// write's error; when it was the held data's, send_length tells their length.
TEST_F(Send, MessageThatCannotBeWrittenReleases) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held);
        open();
        const int convs = CurrentConversations();
        if (held) {
            ASSERT_EQ(send(Pattern(40, 1)), CM_OK);
        } else {
            slot_->buffer_state = CPIC_BUFFER_DISABLED;
        }
        slot_->io_hdl = -1;
        Bytes data = Pattern(60, 2);
        int length = 60, rts = 7;
        EXPECT_EQ(STSEND(id_, data.data(), &length, &rts, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(length, held ? 40 : 60);
        EXPECT_EQ(rts, 0);
        EXPECT_EQ(VunRc(), 237) << U8(VUN_CMPERR());
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(CurrentConversations(), convs - 1);
    }
    EXPECT_TRUE(requests(R"("function": [7, 8])").empty());
}

TEST_F(Send, HeldDataAtTheLimitHaveTheirReplyReadFirst) {
    open();
    Bytes held = Pattern(40, 1), next = Pattern(60, 2);
    ASSERT_EQ(send(held), CM_OK);
    slot_->async_count = 5;
    // Held data go synchronously and their reply is read before the new data leave.
    ASSERT_EQ(send(next), CM_OK);
    auto sync = waitFor(7, 1);
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(Bytes(sync[0].begin() + 80, sync[0].end()), held);
    auto async = waitFor(8, 1);
    ASSERT_EQ(async.size(), 1u);
    EXPECT_EQ(Bytes(async[0].begin() + 80, async[0].end()), next);
    EXPECT_EQ(slot_->async_count, 1);
    // The next reply read belongs to the next request.
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"appc_rc": 10002})");
    EXPECT_EQ(STSYNC(id_, nullptr), CM_CANCEL_REQUEST);
}

// A reply to the held message with another code ends the send with that
// code: the new data stay unsent and buffering is off, as after any send.
TEST_F(Send, HeldDataWhoseReplyCarriesACode) {
    for (int code : {22, int(CM_CANCEL_REQUEST)}) {
        SCOPED_TRACE(code);
        open();
        ASSERT_EQ(send(Pattern(40, 1)), CM_OK);
        slot_->async_count = 5;
        gw_->command("inject", R"("on": 7, "count": 1, "fault": {"appc_rc": )" + std::to_string(code) + "}");
        Bytes next = Pattern(60, 2);
        int length = 60, rts = 7;
        EXPECT_EQ(STSEND(id_, next.data(), &length, &rts, nullptr), code);
        EXPECT_EQ(length, 40);
        EXPECT_EQ(rts, 0);
        EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DEACT);
        ASSERT_EQ(waitFor(7, 1).size(), 1u);
        // The next send leaves at once, or waits for the cancel to be answered.
        const Bytes later = Pattern(30, 3);
        EXPECT_EQ(send(later), code == 22 ? CM_OK : CM_PROGRAM_STATE_CHECK);
        auto async = waitFor(8, code == 22 ? 1 : 0);
        ASSERT_EQ(async.size(), code == 22 ? 1u : 0u);
        if (code == 22) {
            EXPECT_EQ(Bytes(async[0].begin() + 80, async[0].end()), later);
        }
        releaseAll();
    }
}

// The sync the held message's reply asks for runs out: the repeated send
// completes it and then sends the new data, unless the sync's reply carries
// a code, which ends the send as on the first call.
TEST_F(Send, HeldMessageWhoseSyncRunsOutIsCompletedByTheRepeat) {
    for (int code : {0, 22}) {
        SCOPED_TRACE(code);
        open();
        ASSERT_EQ(send(Pattern(40, 1)), CM_OK);
        slot_->async_count = 5;
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 50, nullptr), 0);
        gw_->command("inject", R"("on": 7, "count": 1, "fault": {"info": 8})");
        gw_->command("inject", R"("on": 205, "count": 1, "fault": {"action": "ignore"})");
        const Bytes next = Pattern(60, 2);
        int first_length = 60, first_rts = 7;
        EXPECT_EQ(STSEND(id_, next.data(), &first_length, &first_rts, nullptr), CM_VUN_TIMEOUT_RETRY);
        // The held data's length, as after a held message that fails.
        EXPECT_EQ(first_length, 40);
        EXPECT_EQ(first_rts, 0);
        EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA2);
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
        gw_->command("reply",
                     R"("conn": )" + conn_ + R"(, "function": 205, "appc_rc": )" + std::to_string(code));
        int length = 60, rts = 7;
        EXPECT_EQ(STSEND(id_, next.data(), &length, &rts, nullptr), code);
        EXPECT_EQ(length, 60);
        EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DEACT);
        EXPECT_EQ(slot_->timeout_count, 0);
        settle();
        auto async = requests(R"("function": 8)");
        ASSERT_EQ(async.size(), code == 0 ? 1u : 0u);
        if (code == 0) {
            EXPECT_EQ(Bytes(async[0].begin() + 80, async[0].end()), next);
        }
        EXPECT_EQ(requests(R"("function": 205)").size(), 2u);
        releaseAll();
    }
}

// The data's dump on the conversation's trace is left out with the raw
// switch, where the message writer dumps the whole message instead.
TEST_F(Send, DataDumpLeftOutWithTheRawSwitch) {
    for (int raw : {0, 1}) {
        SCOPED_TRACE(raw);
        open();
        slot_->buffer_state = CPIC_BUFFER_DISABLED;
        slot_->trace_raw = raw;
        // Level 3 shows the data's bytes.
        cpictest::CpicTraceFile trace(3);
        const int process_level = ct_level.exchange(3);
        ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 3, cpic_tf.load(), nullptr), 0);
        EXPECT_EQ(send(Pattern(20)), CM_OK);
        ct_level = process_level;
        const std::string text = trace.Text();
        size_t dumps = 0;
        for (size_t at = 0; (at = text.find("send raw data to gateway (user data)", at)) != std::string::npos;
             ++at)
            ++dumps;
        EXPECT_EQ(dumps, 1u) << text;
        EXPECT_EQ(text.find("send raw data to gateway (appc header)") != std::string::npos, raw == 1) << text;
        releaseAll();
    }
}

TEST_F(Send, BufferStateTexts) {
    VUN_UTF16 buffer[64];
    EXPECT_EQ(U8(STICpicBufferStateText(7, buffer, 64)), "BUFFER_LISTEN3");
    EXPECT_EQ(U8(STICpicBufferStateText(8, buffer, 64)), "8");
    EXPECT_EQ(U8(STICpicBufferStateText(-1, buffer, 64)), "-1");
    // A name is also copied into the buffer.
    EXPECT_EQ(U8(STICpicBufferStateText(0, buffer, 64)), "BUFFER_DISABLED");
    EXPECT_EQ(U8(buffer), "BUFFER_DISABLED");
    EXPECT_EQ(U8(STICpicBufferStateText(5, nullptr, 64)), "");
    // A short buffer gets what fits, and nothing behind it is touched.
    const struct {
        int state, size;
        const char *returned, *copied;
    } cut[] = {{7, 4, "BUFFER_LISTEN3", "BUF"}, {1234, 3, "12", "12"}, {6, 1, "BUFFER_LISTEN", ""}};
    for (const auto& c : cut) {
        SCOPED_TRACE(c.state);
        VUN_UTF16 area[16];
        std::fill(std::begin(area), std::end(area), VUN_UTF16(0x2A));
        EXPECT_EQ(U8(STICpicBufferStateText(c.state, area, c.size)), c.returned);
        EXPECT_EQ(U8(area), c.copied);
        for (int i = c.size; i < 16; ++i) EXPECT_EQ(area[i], 0x2A) << i;
    }
}

// The send's own lines in the conversation's trace, road by road: all at
// level 2, none at level 1.
TEST_F(Send, TraceLinesOfEachRoad) {
    struct Case {
        const char* name;
        bool allocate;
        std::function<void(CONV_PROTO*)> setup;  // after any held send
        int held;                                // bytes held before the traced send; -1 none
        int rc;
        std::vector<std::string> lines;  // "@" stands for the conversation id
    } cases[] = {
        {"held",
         true,
         nullptr,
         -1,
         CM_OK,
         {"STSEND: new buffer state = BUFFER_DATA", "STSEND: 20 bytes buffered"}},
        {"held data leave first",
         true,
         nullptr,
         10,
         CM_OK,
         {"STSEND: new buffer state = BUFFER_DATA2", "STSEND: sending 10 bytes",
          "STSEND: send asynchronously", "STSEND: ok", "STSEND: new buffer state = BUFFER_DEACT",
          "STSEND: switch off buffering", "STSEND: send 20 bytes buffered data now",
          "*************** STSEND ***************", "STSEND: conversation_ID: @",
          "STSEND: send asynchronously", "STSEND: ok", "STSEND: ok"}},
        // The reply's 18 released the slot: no line is written to it after.
        {"the new data's reply ends the conversation",
         true,
         [](CONV_PROTO* s) { s->async_count = 4; },
         10,
         CM_DEALLOCATED_NORMAL,
         {"STSEND: new buffer state = BUFFER_DATA2", "STSEND: sending 10 bytes",
          "STSEND: send asynchronously", "STSEND: ok", "STSEND: new buffer state = BUFFER_DEACT",
          "STSEND: switch off buffering", "STSEND: send 20 bytes buffered data now",
          "*************** STSEND ***************", "STSEND: conversation_ID: @",
          "STSEND: send synchronously", "STSEND: synchronize with partner"}},
        {"reply wait",
         true,
         [](CONV_PROTO* s) {
             s->buffer_state = CPIC_BUFFER_DISABLED;
             s->async_count = 5;
         },
         -1,
         CM_OK,
         {"STSEND: send synchronously", "STSEND: synchronize with partner", "STSEND: ok"}},
        {"streaming with a local receive pending",
         true,
         [](CONV_PROTO* s) {
             s->buffer_state = CPIC_BUFFER_DISABLED;
             s->streaming = 1;
             s->local_receive = 1;
         },
         -1,
         CM_OK,
         {"STSEND: streaming active for @, normal CPIC RECEIVE", "STSEND: send asynchronously",
          "STSEND: ok"}},
        // Held, the data leave no message that would end the local receive.
        {"streaming with a local receive pending, held",
         true,
         [](CONV_PROTO* s) {
             s->streaming = 1;
             s->local_receive = 1;
         },
         -1,
         CM_OK,
         {"STSEND: streaming active for @, normal CPIC RECEIVE", "STSEND: new buffer state = BUFFER_DATA",
          "STSEND: 20 bytes buffered"}},
        {"repeat after a time-out",
         true,
         [](CONV_PROTO* s) {
             s->timeout_count = 1;
             s->interrupted_func = CPIC_F_CMSEND;
         },
         -1,
         CM_OK,
         {"STSEND after timeout", "STSEND: ok"}},
        {"not allocated", false, nullptr, -1, CM_PROGRAM_STATE_CHECK, {}},
    };
    for (const Case& c : cases) {
        for (int level : {2, 1}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            if (c.name == std::string("the new data's reply ends the conversation"))
                gw_->command("inject", R"("on": 7, "count": 1, "fault": {"appc_rc": 18})");
            open(c.allocate);
            if (c.held >= 0) {
                ASSERT_EQ(slot_->buffer_state, CPIC_BUFFER_EMPTY);
                ASSERT_EQ(send(Pattern(c.held)), CM_OK);
            }
            if (c.setup) c.setup(slot_);
            cpictest::CpicTraceFile trace(0);
            DpLock();
            slot_->trace_level = level;
            slot_->trace_file = trace.stream();
            DpUnlock();
            EXPECT_EQ(send(Pattern(20)), c.rc);
            const std::string id(reinterpret_cast<const char*>(id_), 8);
            std::vector<std::string> expected;
            if (level == 2) {
                expected = {"*************** STSEND ***************", "STSEND: conversation_ID: @"};
                expected.insert(expected.end(), c.lines.begin(), c.lines.end());
                for (std::string& line : expected) {
                    const size_t at = line.find('@');
                    if (at != std::string::npos) line.replace(at, 1, id);
                }
            }
            EXPECT_EQ(cpictest::OwnLines(trace.Text(), "STSEND"), expected);
            // A send ends a pending local receive: the next receive asks for its data.
            if (STISearchConv(id_, 0, 0) == slot_) {
                EXPECT_EQ(slot_->local_receive, 0);
            }
            DpLock();
            slot_->trace_level = 0;
            slot_->trace_file = nullptr;
            DpUnlock();
            releaseAll();
        }
    }
}

}  // namespace

namespace {

// A random sequence of send, receive, flush and deallocate calls checked
// against the buffering table (kept here as data) and the requests the
// gateway recorded.
enum Op { kSend, kReceive, kFlush, kDeallocate };

struct Transition {
    int from;
    Op op;
    int to;
};
// Buffering on; deallocate ends the conversation whatever the state.
constexpr Transition kTable[] = {
    {CPIC_BUFFER_EMPTY, kSend, CPIC_BUFFER_DATA},    {CPIC_BUFFER_DATA, kSend, CPIC_BUFFER_DEACT},
    {CPIC_BUFFER_DEACT, kSend, CPIC_BUFFER_DEACT},   {CPIC_BUFFER_EMPTY, kReceive, CPIC_BUFFER_EMPTY},
    {CPIC_BUFFER_DATA, kReceive, CPIC_BUFFER_EMPTY}, {CPIC_BUFFER_DEACT, kReceive, CPIC_BUFFER_EMPTY},
    {CPIC_BUFFER_EMPTY, kFlush, CPIC_BUFFER_EMPTY},  {CPIC_BUFFER_DATA, kFlush, CPIC_BUFFER_EMPTY},
    {CPIC_BUFFER_DEACT, kFlush, CPIC_BUFFER_EMPTY},
};

int Next(int from, Op op) {
    for (const auto& t : kTable) {
        if (t.from == from && t.op == op) return t.to;
    }
    ADD_FAILURE() << "no transition from " << from << " by " << op;
    return from;
}

TEST_F(Send, RandomSequenceFollowsTheStateTable) {
    gw_->command("set", R"("after_deallocate": "close")");
    std::mt19937 random(4711);
    open();
    std::vector<int> expected;  // request functions of the current conversation
    int async = 0;
    // One data message leaving: asynchronous below the limit, else with a reply.
    auto leaves = [&](std::vector<int>* list) {
        if (async >= 5) {
            list->push_back(7);
            async = 0;
        } else {
            list->push_back(8);
            ++async;
        }
    };
    unsigned char buffer[32000];
    for (int step = 0; step < 150; ++step) {
        SCOPED_TRACE(step);
        const Op op = static_cast<Op>(random() % 4);
        const int state = slot_->buffer_state;
        if (op == kSend) {
            ASSERT_EQ(send(Pattern(int(random() % 300))), CM_OK);
            if (state == CPIC_BUFFER_DATA) leaves(&expected);
            if (state != CPIC_BUFFER_EMPTY) leaves(&expected);
        } else if (op == kReceive) {
            gw_->command("queue", R"("conn": )" + conn_ + R"(, "text": "r")");
            int requested = 32000, a, b, c, d;
            ASSERT_EQ(STRCV(id_, buffer, &requested, &a, &b, &c, &d, nullptr), CM_OK);
            EXPECT_EQ(b, 1);
            expected.push_back(state == CPIC_BUFFER_DATA ? 203 : 9);
            async = 0;
        } else if (op == kFlush) {
            ASSERT_EQ(STFLUS(id_, nullptr), CM_OK);
            if (state == CPIC_BUFFER_DATA) leaves(&expected);
            expected.push_back(27);
        } else {
            if (state == CPIC_BUFFER_DATA) leaves(&expected);
            expected.push_back(11);
            ASSERT_EQ(STDEAL(id_, nullptr), CM_OK);
            std::vector<int> got;
            for (int i = 0; i < 200 && got.size() < expected.size(); ++i) {
                got.clear();
                for (auto& m : requests()) got.push_back(m[1]);
                usleep(5000);
            }
            ASSERT_EQ(got, expected);
            expected.clear();
            async = 0;
            open();
            continue;
        }
        EXPECT_EQ(slot_->buffer_state, Next(state, op));
    }
    settle();
    expected.push_back(205);
    std::vector<int> got;
    for (auto& m : requests()) got.push_back(m[1]);
    EXPECT_EQ(got, expected);
}

}  // namespace
