// Receive against the Python test gateway: the request, time-outs and their
// repeat, the local buffer's pieces, reply codes, and replies whose length
// fields or sizes do not fit the caller's room (buffers end at a guard page).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
#include "support/trace_file.h"

namespace {

using convtest::CurrentConversations;
using convtest::VunRc;
using cpictest::U8;
using datatest::Be32;
using datatest::Bytes;
using datatest::Pattern;

// size bytes that end where an inaccessible page begins.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        span_ = (size + page - 1) / page * page + page;
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = base_ + span_ - page - size;
    }
    ~GuardedBuffer() { munmap(base_, span_); }
    unsigned char* data() { return data_; }

private:
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
    size_t span_ = 0;
};

struct Outputs {
    int data = -1, length = -1, status = -1, rts = -1, rc = -1;
};

class Receive : public datatest::DataTest {
protected:
    int receive(unsigned char* buffer, int requested, Outputs* out) {
        int result =
            STRCV(id_, buffer, &requested, &out->data, &out->length, &out->status, &out->rts, &out->rc);
        EXPECT_EQ(result, out->rc);
        return result;
    }
    // The next reply to a receive-type request carries data and the members given.
    void queue(const Bytes& data, const std::string& more = "") {
        std::string args =
            R"("conn": )" + conn_ + R"(, "data": ")" + vuntest::hexOf(data.data(), data.size()) + "\"";
        if (!more.empty()) args += ", " + more;
        ASSERT_TRUE(gw_->command("queue", args).truth("ok"));
    }
    // The combined request with send_length bytes of buffer and a receive.
    int combined(unsigned char* buffer, int send_length, int requested, Outputs* out) {
        int result = VUN_CMVSEND(id_, buffer, &send_length, &requested, &out->data, &out->length,
                                 &out->status, &out->rts, &out->rc, 8);
        EXPECT_EQ(result, out->rc);
        return result;
    }
    int call(bool as_combined, unsigned char* buffer, int requested, Outputs* out) {
        return as_combined ? combined(buffer, 0, requested, out) : receive(buffer, requested, out);
    }
    // Waits until the gateway's reply of the function is whole on this
    // side's socket: the gateway records a reply before it writes it, so
    // its record alone does not mean a read without waiting finds it.
    void waitReply(int function = 9) {
        auto reply = gw_->expect(R"("kind": "appc", "dir": "out", "function": )" + std::to_string(function) +
                                 R"(, "conn": )" + conn_);
        ASSERT_TRUE(reply.has_value());
        int sock = -1;
        ASSERT_EQ(NiHdlToSock(slot_->gw_hdl, &sock), 0);
        // The length prefix and the whole payload.
        ASSERT_EQ(cpictest::WaitForBytes(sock, 4 + int(reply->num("len")), 20000), 1);
    }
};

TEST_F(Receive, RequestAndReply) {
    open();
    Bytes data = Pattern(300);
    // The partner's request to send comes back from reply bytes 64..67.
    queue(data, R"("status_received": 1, "fields": {"rts_received": 1})");
    GuardedBuffer buffer(1000);
    Outputs out;
    // The reply counts as the answer to the requests that went without one.
    slot_->async_count = 4;
    ASSERT_EQ(receive(buffer.data(), 1000, &out), CM_OK);
    EXPECT_EQ(slot_->async_count, 0);
    EXPECT_EQ(out.length, 300);
    EXPECT_EQ(out.data, 2);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.rts, 1);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 300), data);
    auto req = requests(R"("function": 9)");
    ASSERT_EQ(req.size(), 1u);
    ASSERT_EQ(req[0].size(), 80u);
    EXPECT_EQ(req[0][30], 0x01);
    EXPECT_EQ(Be32(req[0], 48), 1000);
}

TEST_F(Receive, TimeoutZeroSendsAndReturnsAtOnceThenCollects) {
    open();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 0, nullptr), 0);
    queue(Pattern(20));
    unsigned char buffer[100];
    Outputs out;
    EXPECT_EQ(receive(buffer, 100, &out), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(out.data + out.length + out.status + out.rts, 0);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_CMRCV);
    waitReply();
    ASSERT_EQ(receive(buffer, 100, &out), CM_OK);
    EXPECT_EQ(out.length, 20);
    EXPECT_EQ(slot_->timeout_count, 0);
    EXPECT_EQ(slot_->interrupted_func, 0);
    EXPECT_EQ(requests(R"("function": 9)").size(), 1u);
}

// The process's time-out, read anew by every receive, counts unless the
// conversation has a time-out of its own. A reply is queued in every row, so
// that the wrong time-out shows as a reply collected or one not collected.
TEST_F(Receive, ProcessTimeoutUnlessTheConversationHasItsOwn) {
    const int before = cpic_timeout.load();
    const struct {
        const char* name;
        int process;
        std::optional<int> own;
        int rc;
    } cases[] = {
        {"process 0", 0, std::nullopt, CM_VUN_TIMEOUT_RETRY},
        {"process 0, own -1", 0, -1, CM_OK},
        {"process -1, own 0", -1, 0, CM_VUN_TIMEOUT_RETRY},
        // A refused value gives the conversation no time-out of its own.
        {"process 0, own -2 refused", 0, -2, CM_VUN_TIMEOUT_RETRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // Set after the conversation started.
        ASSERT_EQ(VUN_CMTIMEOUT(c.process, nullptr), CM_OK);
        if (c.own) {
            ASSERT_EQ(VUN_CMTIMEOUT2(id_, *c.own, nullptr), *c.own < -1 ? CM_PRODUCT_SPECIFIC_ERROR : CM_OK);
        }
        queue(Pattern(20));
        unsigned char buffer[100];
        Outputs out;
        EXPECT_EQ(receive(buffer, 100, &out), c.rc);
        EXPECT_EQ(out.length, c.rc == CM_OK ? 20 : 0);
        ASSERT_EQ(VUN_CMTIMEOUT(before, nullptr), CM_OK);
        releaseAll();
    }
}

// The connect time-out bounds only a pause inside a reply that has begun: a
// reply that begins late within the receive time-out is read, and without a
// connect time-out a paused reply is waited for.
TEST_F(Receive, ReplyPausesWithinTheLimits) {
    struct Case {
        const char* name;
        int connect_timeout;
        const char* fault;
    } cases[] = {
        {"late beginning", 80, R"("delay_ms": 250)"},
        {"no stall limit", 0, R"("split": [100], "pause_ms": 60)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        slot_->connect_timeout = c.connect_timeout;
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
        gw_->command("inject", std::string(R"("on": 9, "count": 1, "fault": {)") + c.fault + "}");
        Bytes data = Pattern(500, 7);
        queue(data);
        GuardedBuffer buffer(500);
        Outputs out;
        ASSERT_EQ(receive(buffer.data(), 500, &out), CM_OK);
        EXPECT_EQ(out.length, 500);
        EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 500), data);
        ASSERT_EQ(STDEAL(id_, nullptr), CM_OK);
    }
}

// The conversation's own connect time-out, not the process's, bounds a reply
// that stalls once it has begun: the read ends as broken and releases the
// conversation, although the receive itself waits without limit.
TEST_F(Receive, OwnConnectTimeoutBoundsAStalledReply) {
    open();
    ASSERT_GT(cpic_connect_timeout.load(), 3000);  // the rest would come within the process's
    slot_->connect_timeout = 300;
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, -1, nullptr), 0);
    gw_->command("inject", R"("on": 9, "count": 1, "fault": {"split": [100], "pause_ms": 3000})");
    queue(Pattern(500, 7));
    GuardedBuffer buffer(500);
    Outputs out;
    EXPECT_EQ(receive(buffer.data(), 500, &out), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
}

TEST_F(Receive, InterruptedReceiveAllowsOnlyItsRepeatAndKeepsThePartialReply) {
    open();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 300, nullptr), 0);
    Bytes data = Pattern(5000, 3);
    // The reply stops after 100 bytes for longer than the time-out.
    gw_->command("inject", R"("on": 9, "count": 1, "fault": {"split": [100], "pause_ms": 900})");
    queue(data);
    GuardedBuffer buffer(5000);
    Outputs out;
    EXPECT_EQ(receive(buffer.data(), 5000, &out), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(out.length, 0);
    EXPECT_GT(slot_->partial_len, 0);
    // Any other request would take the outstanding reply.
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    EXPECT_EQ(send(Pattern(10)), 20);
    int type = 1;
    EXPECT_EQ(STSCT(id_, &type, nullptr), 20);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    ASSERT_EQ(receive(buffer.data(), 5000, &out), CM_OK);
    EXPECT_EQ(out.length, 5000);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 5000), data);
    EXPECT_EQ(requests(R"("function": [7, 8, 23])").size(), 0u);
    EXPECT_EQ(requests(R"("function": 9)").size(), 1u);
}

TEST_F(Receive, RequestedLengthOnEveryRoad) {
    open();
    GuardedBuffer buffer(32000);
    const struct {
        int state;
        unsigned char streaming;
    } roads[] = {{CPIC_BUFFER_EMPTY, 0}, {CPIC_BUFFER_LISTEN, 0}, {CPIC_BUFFER_EMPTY, 1}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.state * 10 + road.streaming);
        for (int bad : {32001, -1, 1 << 30}) {
            slot_->buffer_state = road.state;
            slot_->streaming = road.streaming;
            Outputs out;
            EXPECT_EQ(receive(buffer.data(), bad, &out), 19);
            EXPECT_EQ(VunRc(), 769);
            EXPECT_NE(U8(VUN_CMPERR()).find("parameter=requested_length"), std::string::npos);
        }
    }
    slot_->buffer_state = CPIC_BUFFER_EMPTY;
    slot_->streaming = 0;
    Bytes data = Pattern(32000);
    queue(data);
    Outputs out;
    ASSERT_EQ(receive(buffer.data(), 32000, &out), CM_OK);
    EXPECT_EQ(out.length, 32000);
    EXPECT_EQ(out.data, 2);  // exactly the room: the reply's own value, nothing left waiting
    EXPECT_EQ(slot_->use_local_buffer, 0);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 32000), data);
    EXPECT_EQ(requests(R"("function": 9)").size(), 1u);
}

TEST_F(Receive, CountsComeFromWhatArrived) {
    open();
    // The length field claims 30000 bytes; 100 came.
    queue(Pattern(100), R"("fields": {"rec_len": 30000})");
    GuardedBuffer buffer(32000);
    Outputs out;
    ASSERT_EQ(receive(buffer.data(), 32000, &out), CM_OK);
    EXPECT_EQ(out.length, 100);
    // It claims 40: what came behind them is not the caller's.
    queue(Pattern(100), R"("fields": {"rec_len": 40})");
    ASSERT_EQ(receive(buffer.data(), 32000, &out), CM_OK);
    EXPECT_EQ(out.length, 40);
    // The same through the local buffer of a streaming conversation.
    slot_->streaming = 1;
    queue(Pattern(100), R"("fields": {"rec_len": 30000})");
    GuardedBuffer small(500);
    ASSERT_EQ(receive(small.data(), 500, &out), CM_OK);
    EXPECT_EQ(out.length, 100);
    EXPECT_EQ(slot_->offset, 0);
    // A receive of 0 bytes gets none of the data that came anyway.
    // (The gateway answers no request for 0 bytes: the reply is sent ahead.)
    slot_->streaming = 0;
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 3000, nullptr), 0);
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "text": "0123456789")");
    ASSERT_EQ(receive(small.data(), 0, &out), CM_OK);
    EXPECT_EQ(out.length, 0);
    EXPECT_EQ(out.data, 2);
    EXPECT_EQ(slot_->use_local_buffer, 0);
}

TEST_F(Receive, LongerReplyThanTheRoomBecomesPieces) {
    open();
    slot_->streaming = 1;
    Bytes data = Pattern(33968, 5);
    queue(data, R"("status_received": 1)");
    GuardedBuffer buffer(28000);
    Outputs out;
    ASSERT_EQ(receive(buffer.data(), 28000, &out), CM_OK);
    EXPECT_EQ(Be32(requests(R"("function": 9)").at(0), 48), 28000);
    EXPECT_EQ(out.length, 28000);
    EXPECT_EQ(out.data, CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 28000), Bytes(data.begin(), data.begin() + 28000));
    ASSERT_EQ(receive(buffer.data(), 28000, &out), CM_OK);
    EXPECT_EQ(out.length, 5968);
    EXPECT_EQ(out.data, 2);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 5968), Bytes(data.begin() + 28000, data.end()));
    EXPECT_EQ(requests(R"("function": 9)").size(), 1u);
}

TEST_F(Receive, StreamingLocalBuffer) {
    open();
    slot_->streaming = 1;
    Bytes data = Pattern(5000, 9);
    queue(data, R"("status_received": 1)");
    GuardedBuffer buffer(2000);
    Outputs out;
    ASSERT_EQ(receive(buffer.data(), 2000, &out), CM_OK);
    auto req = requests(R"("function": 9)");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(Be32(req[0], 48), 34048);
    const struct { int length, data, status; } pieces[] = {{2000, 3, 0}, {2000, 3, 0}, {1000, 2, 1}};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_EQ(receive(buffer.data(), 2000, &out), CM_OK);
        }
        EXPECT_EQ(out.length, pieces[i].length);
        EXPECT_EQ(out.data, pieces[i].data);
        EXPECT_EQ(out.status, pieces[i].status);
        EXPECT_EQ(Bytes(buffer.data(), buffer.data() + out.length),
                  Bytes(data.begin() + long(at), data.begin() + long(at) + out.length));
        at += size_t(out.length);
    }
    // No traffic for the pieces; a send while they wait would have replaced them.
    EXPECT_EQ(requests().size(), 1u);
    // The request asked for data: the next receive reads without a request.
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "text": "streamed")");
    ASSERT_EQ(receive(buffer.data(), 28000, &out), CM_OK);
    EXPECT_EQ(out.length, 8);
    EXPECT_EQ(requests(R"("function": 9)").size(), 1u);
}

// A piece that fills the caller's room exactly with the last of a reply's
// data is the last piece: it brings the reply's own values, on both roads
// into pieces, and nothing waits after it.
TEST_F(Receive, PieceFillingTheRoomWithTheLastDataEndsTheReply) {
    for (bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming" : "reply longer than the room");
        open();
        slot_->streaming = streaming ? 1 : 0;
        Bytes data = Pattern(30, 4);
        queue(data, R"("status_received": 1)");
        unsigned char buffer[10];
        Outputs out;
        for (int piece = 0; piece < 3; ++piece) {
            SCOPED_TRACE(piece);
            ASSERT_EQ(receive(buffer, 10, &out), CM_OK);
            EXPECT_EQ(out.length, 10);
            EXPECT_EQ(out.data, piece < 2 ? CM_INCOMPLETE_DATA_RECEIVED : CM_COMPLETE_DATA_RECEIVED);
            EXPECT_EQ(out.status, piece < 2 ? 0 : 1);
            EXPECT_EQ(Bytes(buffer, buffer + 10),
                      Bytes(data.begin() + 10 * piece, data.begin() + 10 * piece + 10));
        }
        EXPECT_EQ(slot_->use_local_buffer, 0);
        EXPECT_EQ(requests(R"("function": 9)").size(), 1u);
        releaseAll();
    }
}

// A receive that asks for nothing while a streamed reply with data arrives
// leaves all of it waiting, whichever call asked and whichever comes next.
TEST_F(Receive, ZeroLengthReceiveLeavesTheWholeReplyWaiting) {
    for (bool first_combined : {false, true}) {
        for (bool next_combined : {false, true}) {
            SCOPED_TRACE(std::string(first_combined ? "combined" : "receive") + " then " +
                         (next_combined ? "combined" : "receive"));
            open();
            slot_->streaming = 1;
            // A reply read in the wrong place must not hang the test.
            ASSERT_EQ(VUN_CMTIMEOUT2(id_, 3000, nullptr), 0);
            Bytes data = Pattern(100, 3);
            queue(data, R"("status_received": 1)");
            GuardedBuffer buffer(2000);
            Outputs out;
            ASSERT_EQ(call(first_combined, buffer.data(), 0, &out), CM_OK);
            EXPECT_EQ(out.length, 0);
            EXPECT_EQ(out.data, CM_INCOMPLETE_DATA_RECEIVED);
            // Sends would build their messages over the waiting data.
            unsigned char ten[10] = {};
            int length = 10, rts = 0;
            EXPECT_EQ(STSEND(id_, ten, &length, &rts, nullptr), CM_PROGRAM_STATE_CHECK);
            EXPECT_EQ(VunRc(), 471);
            Outputs refused;
            EXPECT_EQ(combined(buffer.data(), 10, 2000, &refused), CM_PROGRAM_STATE_CHECK);
            // A flush builds its request in front of the waiting data.
            ASSERT_EQ(STFLUS(id_, nullptr), CM_OK);
            ASSERT_EQ(call(next_combined, buffer.data(), 2000, &out), CM_OK);
            EXPECT_EQ(out.length, 100);
            EXPECT_EQ(out.data, 2);
            EXPECT_EQ(out.status, 1);
            EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 100), data);
            const auto sent = requests();
            EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Bytes& m) { return m[1] != 27; }), 1);
            EXPECT_EQ(slot_->use_local_buffer, 0);
        }
    }
}

// One unit below asks for the gateway's limit through the local buffer.
TEST_F(Receive, StreamingFromTwentyEightThousandReadsStraightIn) {
    for (int requested : {27999, 28000}) {
        SCOPED_TRACE(requested);
        open();
        slot_->streaming = 1;
        queue(Pattern(100));
        GuardedBuffer buffer(28000);
        Outputs out;
        ASSERT_EQ(receive(buffer.data(), requested, &out), CM_OK);
        EXPECT_EQ(Be32(requests(R"("function": 9)").at(0), 48), requested < 28000 ? 34048 : requested);
        EXPECT_EQ(out.length, 100);
        EXPECT_EQ(slot_->use_local_buffer, 0);
        releaseAll();
    }
}

// The outputs and the received data on the conversation's trace; the end
// of the conversation is named as such.
TEST_F(Receive, OutputsAndDataAreTraced) {
    // raw: the raw switch on, where the message reader dumps the whole reply
    // (from process level 2) and the caller's data are not dumped again.
    const struct {
        int appc_rc, level;
        const char* status_name;
        int raw;
    } replies[] = {{0, 2, "CM_SEND_RECEIVED", 0},
                   {0, 3, "CM_SEND_RECEIVED", 0},
                   {18, 3, "CM_NO_STATUS_RECEIVED", 0},
                   {0, 3, "CM_SEND_RECEIVED", 1}};
    for (const auto& reply : replies) {
        SCOPED_TRACE(std::to_string(reply.appc_rc) + " at level " + std::to_string(reply.level) +
                     (reply.raw ? " raw" : ""));
        open();
        FILE* stream = std::tmpfile();
        int rc = -1;
        ASSERT_EQ(VUN_CMSETCONVTRACE(id_, reply.level, stream, &rc), 0);
        slot_->trace_raw = reply.raw;
        queue(Pattern(300), R"("appc_rc": )" + std::to_string(reply.appc_rc) + R"(, "status_received": )" +
                                (reply.appc_rc == 0 ? "1" : "0"));
        GuardedBuffer buffer(1000);
        Outputs out;
        const int process_level = reply.raw ? ct_level.exchange(3) : ct_level.load();
        EXPECT_EQ(receive(buffer.data(), 1000, &out), reply.appc_rc);
        ct_level = process_level;
        releaseAll();
        const std::string text = vuntest::StreamText(stream);
        std::fclose(stream);
        for (const std::string& line :
             {std::string("STIRCV: data_received: CM_COMPLETE_DATA_RECEIVED\n"),
              std::string("STIRCV: received_length: 300\n"),
              std::string("STIRCV: status_received: ") + reply.status_name + "\n",
              std::string("STIRCV: request_to_send_received: CM_REQ_TO_SEND_NOT_RECEIVED\n")})
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        // The data themselves from level 3 on, once: the caller's.
        const std::string title = "received raw data from gateway (user data)";
        const size_t first = text.find(title);
        EXPECT_EQ(first != std::string::npos, reply.level >= 3) << text;
        if (first != std::string::npos) {
            EXPECT_EQ(text.find(title, first + 1), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("STIRCV : CM_DEALLOCATED_NORMAL (ok)\n") != std::string::npos,
                  reply.appc_rc == 18)
            << text;
        EXPECT_EQ(text.find("received raw data from gateway (appc header)") != std::string::npos,
                  reply.raw == 1)
            << text;
    }
}

TEST_F(Receive, ReplyCodes) {
    GuardedBuffer buffer(1000);
    {
        open();
        int convs = CurrentConversations();
        queue(Pattern(30), R"("appc_rc": 18, "status_received": 0)");
        Outputs out;
        EXPECT_EQ(receive(buffer.data(), 1000, &out), 18);
        EXPECT_EQ(out.length, 30);
        EXPECT_EQ(out.data, 2);
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(CurrentConversations(), convs - 1);
    }
    {
        open();
        queue(Pattern(30), R"("appc_rc": 17, "vun_rc": 474)");
        Outputs out;
        EXPECT_EQ(receive(buffer.data(), 1000, &out), 17);
        EXPECT_EQ(out.length + out.data + out.status + out.rts, 0);
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    }
    {
        open();
        queue({}, R"("appc_rc": 10002)");
        Outputs out;
        slot_->async_count = 4;
        EXPECT_EQ(receive(buffer.data(), 1000, &out), CM_CANCEL_REQUEST);
        EXPECT_EQ(out.length + out.data + out.status + out.rts, 0);
        EXPECT_NE(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(slot_->async_count, 4);
        EXPECT_EQ(slot_->cancel_received, 1);
        EXPECT_EQ(send(Pattern(5)), 25);
    }
}

// A receive whose request cannot leave or whose reply cannot be read releases
// the conversation; codes 26 and 27 end it too; a read of pending data that
// times out counts nothing and sends nothing.
TEST_F(Receive, FailuresReleaseAndPendingDataCountsNothing) {
    GuardedBuffer buffer(100);
    struct Case {
        const char* name;
        const char* fault;  // on the RECEIVE, or none
        const char* reply;  // the members of the queued reply, or none
        bool closed_write;
        int rc, vunrc;
    } cases[] = {
        {"write_side_closed", nullptr, nullptr, true, 20, 237},
        {"connection_ended", R"({"action": "fin"})", nullptr, false, 20, 0},
        {"another_header_version", R"({"version": 5, "extra": 8})", R"("status_received": 1)", false, 20,
         246},
        {"code_26", nullptr, R"("appc_rc": 26, "vun_rc": 748)", false, 26, 0},
        {"code_27", nullptr, R"("appc_rc": 27, "vun_rc": 748)", false, 27, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int convs = CurrentConversations();
        if (c.closed_write) slot_->io_hdl = -1;
        if (c.fault != nullptr)
            gw_->command("inject", std::string(R"("on": 9, "count": 1, "fault": )") + c.fault);
        if (c.reply != nullptr) queue(Pattern(30), c.reply);
        Outputs out;
        EXPECT_EQ(receive(buffer.data(), 100, &out), c.rc);
        EXPECT_EQ(out.length + out.data + out.status + out.rts, 0);
        if (c.vunrc != 0) {
            EXPECT_EQ(VunRc(), c.vunrc) << U8(VUN_CMPERR());
        }
        EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(CurrentConversations(), convs - 1);
    }

    open();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 50, nullptr), 0);
    cpictest::CpicTraceFile trace(2);
    DpLock();
    slot_->trace_level = 2;
    slot_->trace_file = cpic_tf.load();
    DpUnlock();
    Outputs out;
    int requested = 100;
    EXPECT_EQ(
        STRCV2(id_, buffer.data(), &requested, &out.data, &out.length, &out.status, &out.rts, 1, &out.rc),
        CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->timeout_count, 0);
    EXPECT_EQ(slot_->interrupted_func, 0);
    EXPECT_NE(trace.Text().find("STIRCV: return ok after pending data\n"), std::string::npos) << trace.Text();
    settle();
    EXPECT_TRUE(requests(R"("function": 9)").empty());
    releaseAll();
}

TEST_F(Receive, ReplyCarriesCodePageAndTraceCounter) {
    open();
    // The reply gives its ConnIdx to a conversation without one.
    const int conn_idx = slot_->conn_idx;
    slot_->conn_idx = -1;
    queue(Pattern(10), R"("fields": {"info3": 1, "codepage": "1100", "dt_counter": 77})");
    cpictest::CpicTraceFile trace(0);
    DpLock();
    slot_->trace_level = 2;
    slot_->trace_file = trace.stream();
    DpUnlock();
    unsigned char buffer[100];
    Outputs out;
    ASSERT_EQ(receive(buffer, 100, &out), CM_OK);
    EXPECT_EQ(cpictest::U8n(slot_->partner_codepage, 4), "1100");
    EXPECT_EQ(slot_->dt_counter, 77);
    EXPECT_EQ(Be32(Bytes(slot_->dt_block, slot_->dt_block + 45), 41), 77);
    EXPECT_EQ(slot_->conn_idx, conn_idx);
    const std::vector<std::string> lines = cpictest::OwnLines(trace.Text(), "STIRCV");
    ASSERT_EQ(lines.size(), 10u) << trace.Text();
    EXPECT_EQ(lines[3], "STIRCV: rem code page = >1100<");
    EXPECT_EQ(lines[4], "STIRCV: set conn_idx (" + std::to_string(conn_idx) + ")");
    EXPECT_EQ(lines[5].rfind("STIRCV: data_received: ", 0), 0u) << lines[5];
    DpLock();
    slot_->trace_level = 0;
    slot_->trace_file = nullptr;
    DpUnlock();

    // A reply with another code gives its trace counter only: the code page
    // and the ConnIdx come with a reply of 0 or 18.
    for (int code : {int(CM_CANCEL_REQUEST), 22}) {
        SCOPED_TRACE(code);
        releaseAll();
        open();
        slot_->conn_idx = -1;
        const std::string codepage = cpictest::U8n(slot_->partner_codepage, 4);
        ASSERT_NE(codepage, "1100");
        queue(Pattern(10), R"("appc_rc": )" + std::to_string(code) +
                               R"(, "fields": {"info3": 1, "codepage": "1100", "dt_counter": 78})");
        Outputs more;
        EXPECT_EQ(receive(buffer, 100, &more), code);
        EXPECT_EQ(slot_->dt_counter, 78);
        EXPECT_EQ(Be32(Bytes(slot_->dt_block, slot_->dt_block + 45), 41), 78);
        EXPECT_EQ(cpictest::U8n(slot_->partner_codepage, 4), codepage);
        EXPECT_EQ(slot_->conn_idx, -1);
    }
}

// Header versions 1 (76 bytes) and 5 (78) have no ConnIdx: bytes 78..79
// behind such a reply's header are its data, and the conversation takes
// none from them. Version 4 (138 bytes) carries it.
TEST_F(Receive, ReplyWithoutConnIdxFieldGivesNone) {
    for (int version : {1, 5, 4}) {
        SCOPED_TRACE(version);
        gw_->command("connect", R"("version": )" + std::to_string(version) + R"(, "once": true)");
        open();
        ASSERT_EQ(slot_->hdr_version, version);
        const int conn_idx = slot_->conn_idx;
        slot_->conn_idx = -1;
        const Bytes data = {0x12, 0x34, 0x56, 0x78};
        queue(data);
        unsigned char buffer[100];
        Outputs out;
        ASSERT_EQ(receive(buffer, 100, &out), CM_OK);
        ASSERT_EQ(out.length, 4);
        EXPECT_EQ(Bytes(buffer, buffer + 4), data);
        EXPECT_EQ(slot_->conn_idx, version == 4 ? conn_idx : -1);
        releaseAll();
    }
}

TEST_F(Receive, HeldDataLeaveWithTheRequest) {
    open();
    Bytes held = Pattern(100, 4);
    ASSERT_EQ(send(held), CM_OK);
    GuardedBuffer buffer(32000);
    Outputs out;
    // A length refused before they leave keeps them held, whole.
    EXPECT_EQ(receive(buffer.data(), 32001, &out), CM_PARAMETER_ERROR);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA);
    EXPECT_EQ(slot_->held_len, 100);
    Bytes data = Pattern(700, 6);
    queue(data);
    ASSERT_EQ(receive(buffer.data(), 32000, &out), CM_OK);
    EXPECT_EQ(out.length, 700);
    EXPECT_EQ(Bytes(buffer.data(), buffer.data() + 700), data);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_EMPTY);
    auto all = requests();
    ASSERT_EQ(all.size(), 1u);
    const Bytes& m = all[0];
    ASSERT_EQ(m.size(), 188u);
    EXPECT_EQ(m[1], 0xCB);
    EXPECT_EQ(m[30], 0x05);
    EXPECT_EQ(m[31], 0x0C);
    EXPECT_EQ(m[26], 0x00);
    EXPECT_EQ(m[27], 0x08);
    EXPECT_EQ(Bytes(m.begin() + 80, m.begin() + 180), held);
    EXPECT_EQ(Be32(m, 180), 100);
    EXPECT_EQ(Be32(m, 184), 32000);
}

// The receive's own lines in the conversation's trace, road by road: all at
// level 2, none at level 1; and the buffer state each road leaves.
TEST_F(Receive, TraceLinesOfEachRoad) {
    const std::string outputs[] = {
        "STIRCV: data_received: CM_COMPLETE_DATA_RECEIVED", "STIRCV: received_length: 10",
        "STIRCV: status_received: CM_NO_STATUS_RECEIVED",
        "STIRCV: request_to_send_received: CM_REQ_TO_SEND_NOT_RECEIVED", "STIRCV: ok"};
    struct Case {
        const char* name;
        bool allocate;
        std::function<void()> setup;  // the reply is queued (or not) here
        int rc;
        std::vector<std::string> lines;  // "=" stands for the five output lines
        int state;                       // afterwards
        size_t receives;                 // RECEIVE requests on the conversation, the setup's too
    } cases[] = {
        {"request", true, [&] { queue(Pattern(10)); }, CM_OK, {"="}, CPIC_BUFFER_EMPTY, 1},
        {"held data go with the request",
         true,
         [&] {
             ASSERT_EQ(send(Pattern(5)), CM_OK);
             queue(Pattern(10));
         },
         CM_OK,
         {"STIRCV: send 5 buffered bytes before receive", "STIRCV: new buffer state = BUFFER_DATA2",
          "STIRCV: new buffer state = BUFFER_EMPTY", "STIRCV: ok"},
         CPIC_BUFFER_EMPTY,
         0},
        // The reply's 18 released the slot: no line is written to it after.
        {"held data whose reply ends the conversation",
         true,
         [&] {
             ASSERT_EQ(send(Pattern(5)), CM_OK);
             queue(Pattern(10), R"("appc_rc": 18)");
         },
         CM_DEALLOCATED_NORMAL,
         {"STIRCV: send 5 buffered bytes before receive", "STIRCV: new buffer state = BUFFER_DATA2"},
         CPIC_BUFFER_EMPTY,
         0},
        {"answer to a listen",
         true,
         [&] {
             slot_->buffer_state = CPIC_BUFFER_LISTEN;
             gw_->command("reply", R"("conn": )" + conn_ + R"(, "text": "0123456789")");
         },
         CM_OK,
         {"STIRCV: after VUN_CMLISTEN3()", "STIRCV: new buffer state = BUFFER_EMPTY", "="},
         CPIC_BUFFER_EMPTY,
         0},
        {"local receive without buffering",
         true,
         [&] {
             slot_->buffer_state = CPIC_BUFFER_DISABLED;
             slot_->local_receive = 1;
             gw_->command("reply", R"("conn": )" + conn_ + R"(, "text": "0123456789")");
         },
         CM_OK,
         {"STIRCV: local CPIC receive", "="},
         CPIC_BUFFER_DISABLED,
         0},
        {"listen request with the answer coming anyway",
         true,
         [&] {
             // A read would run out rather than wait for ever.
             ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), CM_OK);
             slot_->buffer_state = CPIC_BUFFER_LISTEN3;
             slot_->local_receive = 1;
         },
         CM_OK,
         {"STIRCV: local CPIC receive", "STIRCV: send only rcv request, return immediately"},
         CPIC_BUFFER_LISTEN3,
         0},
        {"listen request",
         true,
         [&] { slot_->buffer_state = CPIC_BUFFER_LISTEN3; },
         CM_OK,
         {"STIRCV: send only rcv request, return immediately"},
         CPIC_BUFFER_LISTEN3,
         1},
        {"time-out 0",
         true,
         [&] { ASSERT_EQ(VUN_CMTIMEOUT2(id_, 0, nullptr), CM_OK); },
         CM_VUN_TIMEOUT_RETRY,
         {"STIRCV:  don't return data in CMRCV's first call with timeout == 0",
          "STIRCV: return after 1. timeout"},
         CPIC_BUFFER_EMPTY,
         1},
        {"repeat after a time-out",
         true,
         [&] {
             ASSERT_EQ(VUN_CMTIMEOUT2(id_, 0, nullptr), CM_OK);
             queue(Pattern(10));
             unsigned char buffer[100];
             Outputs out;
             ASSERT_EQ(receive(buffer, 100, &out), CM_VUN_TIMEOUT_RETRY);
             waitReply();
         },
         CM_OK,
         {"STIRCV after timeout", "="},
         CPIC_BUFFER_EMPTY,
         1},
        // The RECEIVE asked for data: the streamed answer's road is taken, and
        // finds the pieces waiting.
        {"pieces of a streamed reply",
         true,
         [&] {
             slot_->streaming = 1;
             queue(Pattern(30));
             unsigned char buffer[100];
             Outputs out;
             ASSERT_EQ(receive(buffer, 10, &out), CM_OK);
         },
         CM_OK,
         {"STIRCV: use local buffer", "STIRCV: local CPIC receive", "STIRCV: use local buffer",
          "STIRCV: data_received: CM_INCOMPLETE_DATA_RECEIVED", "STIRCV: received_length: 10",
          "STIRCV: status_received: CM_NO_STATUS_RECEIVED",
          "STIRCV: request_to_send_received: CM_REQ_TO_SEND_NOT_RECEIVED", "STIRCV: ok"},
         CPIC_BUFFER_EMPTY,
         1},
        {"pieces of a reply longer than the room",
         true,
         [&] {
             queue(Pattern(30));
             unsigned char buffer[100];
             Outputs out;
             ASSERT_EQ(receive(buffer, 10, &out), CM_OK);
         },
         CM_OK,
         {"STIRCV local data (offset=10,bytes_to_read=20)", "STIRCV: use local buffer",
          "STIRCV: data_received: CM_INCOMPLETE_DATA_RECEIVED", "STIRCV: received_length: 10",
          "STIRCV: status_received: CM_NO_STATUS_RECEIVED",
          "STIRCV: request_to_send_received: CM_REQ_TO_SEND_NOT_RECEIVED", "STIRCV: ok"},
         CPIC_BUFFER_EMPTY,
         1},
        {"without buffering",
         true,
         [&] {
             slot_->buffer_state = CPIC_BUFFER_DISABLED;
             queue(Pattern(10));
         },
         CM_OK,
         {"="},
         CPIC_BUFFER_DISABLED,
         1},
        // A passing state a failed call left behind ends with the receive.
        {"passing state left behind",
         true,
         [&] {
             slot_->buffer_state = CPIC_BUFFER_DATA2;
             queue(Pattern(10));
         },
         CM_OK,
         {"STIRCV: new buffer state = BUFFER_EMPTY", "="},
         CPIC_BUFFER_EMPTY,
         1},
        // The local road continues a reply its time-out cut: no opening line.
        {"local receive continuing a cut reply",
         true,
         [&] {
             ASSERT_EQ(VUN_CMTIMEOUT2(id_, 300, nullptr), CM_OK);
             gw_->command("inject", R"("on": 9, "count": 1, "fault": {"split": [40], "pause_ms": 900})");
             queue(Pattern(10));
             unsigned char buffer[100];
             Outputs out;
             ASSERT_EQ(receive(buffer, 10, &out), CM_VUN_TIMEOUT_RETRY);
             ASSERT_GT(slot_->partial_len, 0);
             ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), CM_OK);
             slot_->local_receive = 1;
         },
         CM_OK,
         {"="},
         CPIC_BUFFER_EMPTY,
         1},
        // A gateway ping during the read of a conversation the select set
        // does not serve: the read goes on, and its time-out is a time-out.
        {"gateway ping, then the time-out",
         true,
         [&] {
             ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), CM_OK);
             gw_->command("vunping", R"("conn": )" + conn_);
             ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "out", "function": 206, "conn": )" + conn_)
                             .has_value());
         },
         CM_VUN_TIMEOUT_RETRY,
         {"STIRCV: return after 1. timeout"},
         CPIC_BUFFER_EMPTY,
         1},
        {"not allocated", false, nullptr, CM_PROGRAM_STATE_CHECK, {}, CPIC_BUFFER_EMPTY, 0},
    };
    for (const Case& c : cases) {
        for (int level : {2, 1}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            open(c.allocate);
            if (c.setup) c.setup();
            if (HasFatalFailure()) return;
            cpictest::CpicTraceFile trace(0);
            DpLock();
            slot_->trace_level = level;
            slot_->trace_file = trace.stream();
            DpUnlock();
            unsigned char buffer[100];
            Outputs out;
            EXPECT_EQ(receive(buffer, 10, &out), c.rc);
            std::vector<std::string> expected;
            if (level == 2) {
                expected = {"*************** STIRCV ***************",
                            "STIRCV: conversation_ID: " + std::string(reinterpret_cast<const char*>(id_), 8),
                            "STIRCV: requested_length: 10 bytes"};
                for (const std::string& line : c.lines) {
                    if (line == "=") {
                        expected.insert(expected.end(), std::begin(outputs), std::end(outputs));
                    } else {
                        expected.push_back(line);
                    }
                }
            }
            EXPECT_EQ(cpictest::OwnLines(trace.Text(), "STIRCV"), expected);
            EXPECT_EQ(slot_->buffer_state, c.state);
            DpLock();
            slot_->trace_level = 0;
            slot_->trace_file = nullptr;
            DpUnlock();
            if (slot_->timeout_count == 0 && c.allocate && STISearchConv(id_, 0, 0) == slot_) {
                ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), CM_OK);
                settle();
            }
            EXPECT_EQ(waitFor(9, c.receives).size(), c.receives);
            releaseAll();
        }
    }
}

TEST_F(Receive, MissingArguments) {
    open();
    unsigned char buffer[10];
    int requested = 10, a = 0, b = 0, c = 0, d = 0;
    const struct {
        unsigned char* buffer;
        int *requested, *data, *length, *status, *rts;
        const char* name;
    } cases[] = {{nullptr, &requested, &a, &b, &c, &d, "buffer"},
                 {buffer, nullptr, &a, &b, &c, &d, "reqlen"},
                 {buffer, &requested, nullptr, &b, &c, &d, "data"},
                 {buffer, &requested, &a, nullptr, &c, &d, "received_length"},
                 {buffer, &requested, &a, &b, nullptr, &d, "status"},
                 {buffer, &requested, &a, &b, &c, nullptr, "rts"},
                 // The first one missing is named.
                 {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "buffer"},
                 {buffer, &requested, nullptr, &b, nullptr, nullptr, "data"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(STRCV(id_, k.buffer, k.requested, k.data, k.length, k.status, k.rts, nullptr), 19);
        EXPECT_NE(U8(VUN_CMPERR()).find(std::string("parameter=") + k.name + " "), std::string::npos);
    }
    EXPECT_TRUE(requests().empty());
}

// Random lengths both ways, streaming pieces included: every byte compared
// with what the other side holds.
TEST_F(Receive, DataIntegrity) {
    open();
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int> length(0, 32000);
    GuardedBuffer buffer(32000);
    slot_->buffer_state = CPIC_BUFFER_DISABLED;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        slot_->streaming = static_cast<unsigned char>(i % 3 == 0);
        Bytes out_data = Pattern(length(random), i);
        ASSERT_EQ(send(out_data), CM_OK);
        Bytes in_data = Pattern(length(random), i + 1);
        queue(in_data);
        const int room = slot_->streaming ? 1 + int(random() % 32000) : 32000;
        Bytes got;
        Outputs out;
        do {
            ASSERT_EQ(receive(buffer.data(), room, &out), CM_OK);
            got.insert(got.end(), buffer.data(), buffer.data() + out.length);
        } while (out.data == CM_INCOMPLETE_DATA_RECEIVED);
        ASSERT_EQ(got, in_data);
        slot_->local_receive = 0;
    }
    auto sent = requests(R"("function": [7, 8])");
    ASSERT_EQ(sent.size(), 300u);
    std::mt19937 again(20261213);
    for (int i = 0; i < 300; ++i) {
        Bytes expect = Pattern(length(again), i);
        length(again);
        if (i % 3 == 0) again();
        ASSERT_EQ(Bytes(sent[size_t(i)].begin() + 80, sent[size_t(i)].end()), expect) << i;
    }
}

// 10,000 messages of random lengths each way (a third of them on a streaming
// conversation served in pieces), the gateway echoing what it got: every
// byte compared here, and both streams against the SHA-256 the gateway
// computed (Python hashlib) by sha256sum over what this side sent.
TEST_F(Receive, TenThousandMessagesAgainstTheGatewaysDigest) {
    gw_->command("set", R"("echo": true, "quiet": true)");
    open();
    std::mt19937 random(1213);
    std::uniform_int_distribution<int> length(0, 32000);
    vuntest::TempFile sent_file("cpic_sent_");
    ASSERT_GE(sent_file.fd(), 0);
    FILE* sent = fdopen(dup(sent_file.fd()), "w");
    GuardedBuffer buffer(32000);
    long total = 0;
    for (int i = 0; i < 10000; ++i) {
        slot_->streaming = static_cast<unsigned char>(i % 3 == 0);
        Bytes data = Pattern(length(random), i);
        ASSERT_EQ(send(data), CM_OK) << i;
        std::fwrite(data.data(), 1, data.size(), sent);
        total += long(data.size());
        const int room = slot_->streaming ? 1 + int(random() % 32000) : 32000;
        Bytes got;
        Outputs out;
        do {
            ASSERT_EQ(receive(buffer.data(), room, &out), CM_OK) << i;
            got.insert(got.end(), buffer.data(), buffer.data() + out.length);
        } while (out.data == CM_INCOMPLETE_DATA_RECEIVED);
        ASSERT_EQ(got, data) << i;
        slot_->local_receive = 0;
    }
    std::fclose(sent);
    auto digest = gw_->command("digest", R"("conn": )" + conn_);
    gw_->command("set", R"("echo": false, "quiet": false)");
    std::string cmd = "sha256sum " + sent_file.path();
    FILE* p = popen(cmd.c_str(), "r");
    char line[200] = {};
    ASSERT_NE(p, nullptr);
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    pclose(p);
    const std::string ours(line, 64);
    EXPECT_EQ(digest.num("bytes_in"), total);
    EXPECT_EQ(digest.str("in"), ours);
    EXPECT_EQ(digest.str("out"), ours);
}

}  // namespace

namespace {

// Held data and the receive request leave in one system call: the test
// above runs again in a child under strace, which shows every socket write.
TEST(ReceiveWrites, HeldDataAndRequestInOneSystemCall) {
    auto run = cpictest::RunUnderStrace("Receive.HeldDataLeaveWithTheRequest", "sendmsg,sendto,writev,write");
    if (!run.traced) GTEST_SKIP() << "strace cannot trace here";
    int whole = 0, parts = 0;
    for (const std::string& l : run.lines) {
        // The combined message is 188 bytes behind its 4-byte length.
        if (l.find(") = 192") != std::string::npos) ++whole;
        if (l.find(") = 188") != std::string::npos || l.find(") = 108") != std::string::npos) ++parts;
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(parts, 0);
}

}  // namespace
