// Deallocate and flush against the Python test gateway.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/data_fixture.h"
#include "support/trace_file.h"

namespace {

using convtest::CurrentConversations;
using convtest::OpenFds;
using convtest::VunRc;

class Deallocate : public convtest::ConversationTest {
protected:
    void open(unsigned char* id) { initClient(id, &conn_); }
    // An allocated conversation holding 8 bytes of a buffered send.
    CONV_PROTO* openHolding(unsigned char* id) {
        open(id);
        EXPECT_EQ(STALLC(id, nullptr), 0);
        unsigned char data[8] = {};
        int length = 8, rts = 0;
        EXPECT_EQ(STSEND(id, data, &length, &rts, nullptr), 0);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        EXPECT_EQ(slot->buffer_state, CPIC_BUFFER_DATA);
        return slot;
    }
    std::string conn_;
};

TEST_F(Deallocate, UnknownIdIsNoError) {
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    int rc = -1;
    EXPECT_EQ(STDEAL(unknown, &rc), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(VunRc(), 0);
    EXPECT_EQ(STDEAL(nullptr, &rc), 19);
    EXPECT_EQ(VunRc(), 769);
    // A flush has nothing to end: an unknown conversation is an error.
    const struct {
        const unsigned char* id;
        int vun_rc;
    } flushes[] = {{unknown, 473}, {nullptr, 769}};
    for (const auto& c : flushes) {
        SCOPED_TRACE(c.vun_rc);
        rc = -1;
        EXPECT_EQ(STFLUS(c.id, &rc), 19);
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(VunRc(), c.vun_rc);
    }
}

TEST_F(Deallocate, SendsDeallocateThenCloses) {
    cpictest::CpicTraceFile trace(1);
    gw_->command("set", R"("after_deallocate": "close")");
    unsigned char id[8];
    open(id);
    ASSERT_EQ(STALLC(id, nullptr), 0);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    datatest::Bytes want;
    int fds = OpenFds();
    int convs = CurrentConversations();
    {
        // A release without error information puts none back: no error
        // line of the error-information layer on the process trace.
        vuntest::TraceFile process(1);
        want = datatest::RequestHeader(slot, 11, slot->conn_idx);
        EXPECT_EQ(STDEAL(id, nullptr), 0);
        EXPECT_EQ(process.Text().find("ErrCpTo"), std::string::npos) << process.Text();
        EXPECT_EQ(VunRc(), 0);
    }
    auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_);
    ASSERT_TRUE(rec.has_value());
    auto m = rec->bytes("hex");
    EXPECT_EQ(m, want);
    EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn_).has_value());
    EXPECT_EQ(OpenFds(), fds - 1);
    EXPECT_EQ(CurrentConversations(), convs - 1);
    EXPECT_EQ(trace.Text().find("not sent"), std::string::npos) << trace.Text();
    // The line naming the result is one of level 2.
    EXPECT_EQ(trace.Text().find("STDEAL: CM_OK"), std::string::npos) << trace.Text();
    EXPECT_EQ(STDEAL(id, nullptr), 0);  // a second time: unknown
}

// The drain of a deallocation reads what came within a few milliseconds, so
// the gateway's answer is on the client's socket before STDEAL starts: the
// machine's load cannot decide the case.
TEST_F(Deallocate, WhatTheGatewayStillSentDecides) {
    const struct {
        const char* vun_rc;
        int expect;
    } cases[] = {{"731", 18}, {"474", 17}, {nullptr, 0}};
    gw_->command("set", R"("after_deallocate": "open")");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vun_rc != nullptr ? c.vun_rc : "nothing");
        unsigned char id[8];
        open(id);
        if (c.vun_rc != nullptr) {
            gw_->command("reply", R"("conn": )" + conn_ +
                                      R"(, "function": 11, "fields": {"appc_rc": 17, "vun_rc": )" + c.vun_rc +
                                      "}");
            auto sent = gw_->expect(R"("kind": "appc", "dir": "out", "function": 11, "conn": )" + conn_);
            ASSERT_TRUE(sent.has_value());
            int sock = -1;
            ASSERT_EQ(NiHdlToSock(STISearchConv(id, 0, 0)->gw_hdl, &sock), 0);
            // The length prefix and the whole header.
            ASSERT_EQ(cpictest::WaitForBytes(sock, 4 + int(sent->num("len")), 20000), 1);
        }
        EXPECT_EQ(STDEAL(id, nullptr), c.expect);
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    }
    gw_->command("set", R"("after_deallocate": "close")");
}

TEST_F(Deallocate, ReleaseKeepsErrnoAndTheFailuresErrorInformation) {
    unsigned char id[8];
    open(id);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    const unsigned char other[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(STALLC(other, nullptr), 19);  // records 473
    errno = EDOM;
    STIDEAL(slot);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(VunRc(), 473);
    // No slot: nothing to release, and the error information stays.
    EXPECT_EQ(STIDEAL(nullptr), CM_OK);
    EXPECT_EQ(STIDEAL2(nullptr), CM_OK);
    EXPECT_EQ(VunRc(), 473);
}

std::vector<NI_HDL> closed;
NI_HDL real_hdl = NI_INVALID_HDL;
int RecordClose(NI_HDL hdl, int slot) {
    closed.push_back(hdl);
    return hdl == real_hdl ? STINiCloseHandle(hdl, slot) : 0;
}

// The release closes the gateway's handle and a reading handle of its own,
// each once, and closes nothing for a conversation without a connection.
TEST_F(Deallocate, ReleaseClosesEachHandleOnce) {
    constexpr NI_HDL kOwn = 4000;    // a reading handle of its own, never opened
    constexpr NI_HDL kGateway = -2;  // stands for the gateway's handle
    const struct {
        const char* name;
        bool connected;
        NI_HDL io;
        size_t closes;
    } cases[] = {
        {"one handle for both", true, kGateway, 1},
        {"no reading handle", true, NI_INVALID_HDL, 1},
        {"a reading handle of its own", true, kOwn, 2},
        {"no connection", false, NI_INVALID_HDL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char id[8];
        open(id);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        ASSERT_NE(slot, nullptr);
        real_hdl = slot->gw_hdl;
        closed.clear();
        slot->close_fn = RecordClose;
        if (!c.connected) slot->gw_hdl = NI_INVALID_HDL;
        slot->io_hdl = c.io == kGateway ? slot->gw_hdl : c.io;
        EXPECT_EQ(STIDEAL(slot), CM_OK);
        ASSERT_EQ(closed.size(), c.closes);
        if (c.closes > 0) {
            EXPECT_EQ(closed[0], real_hdl);
        }
        if (c.closes > 1) {
            EXPECT_EQ(closed[1], kOwn);
        }
        if (!c.connected) NiCloseHandle(real_hdl);
    }
}

TEST_F(Deallocate, FlushNeedsAnAllocatedConversation) {
    unsigned char id[8];
    open(id);
    EXPECT_EQ(STFLUS(id, nullptr), 25);
    ASSERT_EQ(STALLC(id, nullptr), 0);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    EXPECT_EQ(STFLUS(id, nullptr), 0);
    auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 27, "conn": )" + conn_);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->bytes("hex"), datatest::RequestHeader(slot, 27, slot->conn_idx));
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 27, "conn": )" + conn_).size(), 1u);
    EXPECT_NE(STISearchConv(id, 0, 0), nullptr);
}

// A flush without held data leaves the send buffering empty, from any state
// but off, and keeps the conversation.
TEST_F(Deallocate, FlushEmptiesTheSendBuffering) {
    const struct {
        const char* name;
        int before, after;
    } cases[] = {
        {"empty", CPIC_BUFFER_EMPTY, CPIC_BUFFER_EMPTY},
        {"after a send", CPIC_BUFFER_DEACT, CPIC_BUFFER_EMPTY},
        {"passing", CPIC_BUFFER_DATA2, CPIC_BUFFER_EMPTY},
        {"off", CPIC_BUFFER_DISABLED, CPIC_BUFFER_DISABLED},
    };
    unsigned char id[8];
    open(id);
    ASSERT_EQ(STALLC(id, nullptr), 0);
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        ASSERT_EQ(VUN_CMSETCONVTRACE(id, 2, cpic_tf.load(), nullptr), 0);
        slot->buffer_state = c.before;
        int rc = -1;
        EXPECT_EQ(STFLUS(id, &rc), CM_OK);
        EXPECT_EQ(rc, CM_OK);
        EXPECT_EQ(slot->buffer_state, c.after);
        EXPECT_EQ(STISearchConv(id, 0, 0), slot);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("STFLUS: new buffer state = BUFFER_EMPTY\n") != std::string::npos,
                  c.after == CPIC_BUFFER_EMPTY)
            << text;
        EXPECT_EQ(text.find("buffered bytes"), std::string::npos) << text;
        EXPECT_NE(text.find("STFLUS: ok\n"), std::string::npos) << text;
    }
    ASSERT_EQ(STDEAL(id, nullptr), CM_OK);
    // One reader records the connection's requests in order: with the
    // deallocate recorded, the flushes before it are too.
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_).has_value());
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": 27, "conn": )" + conn_).size(), 4u);
}

// A request the reset connection cannot take: the conversation is released
// either way; the deallocate reports the release, the flush 20.
TEST_F(Deallocate, UnwritableRequestStillReleases) {
    const struct { bool flush; } cases[] = {{false}, {true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flush ? "flush" : "deallocate");
        cpictest::CpicTraceFile trace(1);
        unsigned char id[8];
        open(id);
        ASSERT_EQ(STALLC(id, nullptr), 0);
        int sock = -1;
        ASSERT_EQ(NiHdlToSock(STISearchConv(id, 0, 0)->io_hdl, &sock), 0);
        int fds = OpenFds();
        gw_->command("close", R"("conn": )" + conn_ + R"(, "how": "rst")");
        ASSERT_TRUE(cpictest::WaitForReset(sock));
        if (c.flush) {
            EXPECT_EQ(STFLUS(id, nullptr), 20);
        } else {
            int rc = STDEAL(id, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 17 || rc == 18) << rc;
            // The NI failure is named on the trace.
            EXPECT_NE(trace.Text().find("*** ERROR => STDEAL: DEALLOCATE not sent: "), std::string::npos)
                << trace.Text();
        }
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        EXPECT_EQ(OpenFds(), fds - 1);
    }
}

TEST_F(Deallocate, ManyConversationsLeaveNoDescriptor) {
    gw_->command("set", R"("after_deallocate": "close")");
    unsigned char id[8];
    open(id);
    ASSERT_EQ(STDEAL(id, nullptr), 0);
    int fds = OpenFds();
    int convs = CurrentConversations();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
        ASSERT_EQ(STALLC(id, nullptr), 0);
        ASSERT_EQ(STDEAL(id, nullptr), 0);
    }
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(CurrentConversations(), convs);
}

// Held data leave before the deallocate or flush, as one send message; the
// lines of both calls in order.
TEST_F(Deallocate, HeldDataLeaveFirst) {
    const struct {
        bool flush;
        int function;
        const char* name;
        const char* held;
        const char* last;
    } cases[] = {
        {false, 11, "STDEAL", "STDEAL: send 64 buffered bytes before deallocate\n", "STDEAL: CM_OK\n"},
        // The flush names the deallocate in its first line.
        {true, 27, "STFLUS", "STDEAL: send 64 buffered bytes before flush\n", "STFLUS: ok\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        cpictest::CpicTraceFile trace(2);
        gw_->command("set", R"("after_deallocate": "open")");
        unsigned char id[8];
        open(id);
        ASSERT_EQ(STALLC(id, nullptr), 0);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        unsigned char data[64];
        for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(i * 3);
        int length = 64, rts = 0;
        ASSERT_EQ(STSEND(id, data, &length, &rts, nullptr), 0);
        ASSERT_EQ(slot->buffer_state, CPIC_BUFFER_DATA);
        EXPECT_EQ(c.flush ? STFLUS(id, nullptr) : STDEAL(id, nullptr), 0);
        std::vector<int> order;
        std::vector<unsigned char> sent;
        // One reader records the connection's requests in order: with the
        // last one recorded, the send before it is too.
        ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": )" + std::to_string(c.function) +
                                R"(, "conn": )" + conn_)
                        .has_value());
        for (auto& rec : gw_->records(R"("kind": "appc", "dir": "in", "conn": )" + conn_)) {
            int f = int(rec.num("function"));
            if (f == 1 || f == 5) continue;
            order.push_back(f);
            if (f == 8) sent = rec.bytes("hex");
        }
        EXPECT_EQ(order, (std::vector<int>{8, c.function}));
        ASSERT_EQ(sent.size(), 144u);
        EXPECT_EQ(std::memcmp(sent.data() + 80, data, 64), 0);
        if (c.flush) {
            EXPECT_EQ(slot->buffer_state, CPIC_BUFFER_EMPTY);
            EXPECT_EQ(STDEAL(id, nullptr), 0);
        }
        const std::string text = trace.Text();
        const std::string name = c.name;
        size_t at = 0;
        for (const std::string& line :
             {"] *************** " + name + " ***************\n",
              "] " + name + ": conversation_ID: " + std::string(reinterpret_cast<const char*>(id), 8) + "\n",
              "] " + std::string(c.held), "] " + name + ": new buffer state = BUFFER_FLUSH\n",
              "] " + name + ": new buffer state = BUFFER_EMPTY\n", "] " + std::string(c.last)}) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        // The deallocate's result, written after the slot is gone.
        EXPECT_NE(text.find("STDEAL: CM_OK\n"), std::string::npos) << text;
    }
    gw_->command("set", R"("after_deallocate": "close")");
}

// The held data's failed send ends the deallocate or the flush with its
// code; the call's own request is not sent.
TEST_F(Deallocate, HeldDataThatFailEndTheCall) {
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flush" : "deallocate");
        unsigned char id[8];
        CONV_PROTO* slot = openHolding(id);
        slot->async_count = 5;
        gw_->command("inject", R"("on": 7, "count": 1, "fault": {"appc_rc": 18})");
        int rc = -1;
        EXPECT_EQ(flush ? STFLUS(id, &rc) : STDEAL(id, &rc), 18);
        EXPECT_EQ(rc, 18);
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        EXPECT_TRUE(
            gw_->records(R"("kind": "appc", "dir": "in", "function": [11, 27], "conn": )" + conn_).empty());
    }
}

// While a call waits for its reply, held data may not go ahead of it: the
// deallocate drops them and sends only its own request.
TEST_F(Deallocate, HeldDataOfAWaitingConversationAreDropped) {
    cpictest::CpicTraceFile trace(2);
    unsigned char id[8];
    CONV_PROTO* slot = openHolding(id);
    slot->timeout_count = 1;
    slot->interrupted_func = CPIC_F_CMRCV;
    EXPECT_EQ(STDEAL(id, nullptr), 0);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_).has_value());
    EXPECT_TRUE(gw_->records(R"("kind": "appc", "dir": "in", "function": 8, "conn": )" + conn_).empty());
    EXPECT_EQ(trace.Text().find("buffered bytes before deallocate"), std::string::npos) << trace.Text();
}

// A receive that ran out (time-out 0) leaves the conversation interrupted:
// the deallocate is still taken, whether the receive's reply is outstanding
// or already waiting on the socket, and releases the conversation.
TEST_F(Deallocate, InterruptedConversationIsReleased) {
    gw_->command("set", R"("after_deallocate": "open")");
    for (const bool replied : {false, true}) {
        SCOPED_TRACE(replied ? "reply waiting" : "reply outstanding");
        unsigned char id[8];
        open(id);
        ASSERT_EQ(STALLC(id, nullptr), 0);
        ASSERT_EQ(VUN_CMTIMEOUT2(id, 0, nullptr), 0);
        unsigned char buffer[100];
        int requested = 100, data = 0, length = 0, status = 0, rts = 0;
        ASSERT_EQ(STRCV(id, buffer, &requested, &data, &length, &status, &rts, nullptr),
                  CM_VUN_TIMEOUT_RETRY);
        CONV_PROTO* slot = STISearchConv(id, 0, 0);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot->interrupted_func, CPIC_F_CMRCV);
        // Other calls are refused meanwhile.
        EXPECT_EQ(STSEND(id, buffer, &requested, &rts, nullptr), CM_PRODUCT_SPECIFIC_ERROR);
        if (replied) {
            ASSERT_TRUE(gw_->command("queue", R"("conn": )" + conn_ + R"(, "data": "0a0b0c")").truth("ok"));
            auto reply = gw_->expect(R"("kind": "appc", "dir": "out", "function": 9, "conn": )" + conn_);
            ASSERT_TRUE(reply.has_value());
            int sock = -1;
            ASSERT_EQ(NiHdlToSock(slot->gw_hdl, &sock), 0);
            ASSERT_EQ(cpictest::WaitForBytes(sock, 4 + int(reply->num("len")), 20000), 1);
        }
        const int fds = OpenFds();
        const int convs = CurrentConversations();
        int rc = -1;
        EXPECT_EQ(STDEAL(id, &rc), CM_OK);
        EXPECT_EQ(rc, CM_OK);
        EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
        EXPECT_EQ(OpenFds(), fds - 1);
        EXPECT_EQ(CurrentConversations(), convs - 1);
        EXPECT_TRUE(
            gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_).has_value());
    }
    gw_->command("set", R"("after_deallocate": "close")");
}

}  // namespace
