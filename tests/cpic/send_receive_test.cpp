// The combined send and receive against the Python test gateway: the kind of
// message by vector and count, local data still waiting, the time-out of a
// combined request a receive started, and initialise-to-send in one call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
#include "process/errinfo.h"

namespace {

using convtest::VunRc;
using cpictest::U8;
using datatest::Be32;
using datatest::Bytes;
using datatest::CutRead;
using datatest::Pattern;

class SendReceive : public datatest::DataTest {
protected:
    int vsend(Bytes* data, int length, int requested, int vector) {
        int a = -1, b = -1, c = -1, d = -1, rc = -1;
        data->resize(std::max<size_t>(data->size(), 32000));
        int result = VUN_CMVSEND(id_, data->data(), &length, &requested, &a, &b, &c, &d, &rc, vector);
        EXPECT_EQ(result, rc);
        outputs_ = {a, b, c, d};
        return result;
    }
    // The next reply to a receive-type request carries data and the members given.
    void queue(const Bytes& data, const std::string& more = "") {
        gw_->command("queue", R"("conn": )" + conn_ + R"(, "data": ")" +
                                  vuntest::hexOf(data.data(), data.size()) + "\"" +
                                  (more.empty() ? "" : ", " + more));
    }
    // A streamed reply of 5000 bytes whose first 2000 a receive took: the
    // rest waits in the local buffer.
    Bytes firstPieceTaken(Bytes* buffer) {
        slot_->streaming = 1;
        const Bytes reply = Pattern(5000);
        queue(reply);
        buffer->assign(32000, 0);
        int requested = 2000, a, b = -1, c, d;
        EXPECT_EQ(STRCV(id_, buffer->data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
        EXPECT_EQ(b, 2000);
        return reply;
    }
    // The conversation's lines go to the trace file from now on.
    void traceSlot(const cpictest::CpicTraceFile& trace) {
        DpLock();
        slot_->trace_level = 2;
        slot_->trace_file = trace.stream();
        DpUnlock();
    }
    // Side information naming the destination VINIT at the test gateway.
    bool sideInfoFor(vuntest::TempDir& dir) {
        if (dir.path().empty()) return false;
        std::string path = dir.file("sideinfo");
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        std::fprintf(f, "DEST=VINIT\nGWHOST=127.0.0.1\nGWSERV=%d\nPROTOCOL=I\nLU=LU\nTP=TP\n",
                     gw_->tcp4Port());
        std::fclose(f);
        setenv("SIDE_INFO", path.c_str(), 1);
        return true;
    }
    std::vector<int> outputs_;
};

TEST_F(SendReceive, KindOfMessageByCountAndVector) {
    open();
    Bytes data = Pattern(40);
    slot_->async_count = 4;
    ASSERT_EQ(vsend(&data, 40, 0, 0), CM_OK);
    EXPECT_EQ(outputs_, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(slot_->async_count, 5);
    auto m = waitFor(204, 1);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].size(), 128u);
    EXPECT_EQ(m[0][1], 0xCC);
    EXPECT_EQ(m[0][30], 0x04);
    EXPECT_EQ(m[0][31], 0x04);
    EXPECT_EQ(Be32(m[0], 120), 40);
    EXPECT_EQ(Be32(m[0], 124), 0);
    // The fifth without reply: VUN_SEND and its reply.
    ASSERT_EQ(vsend(&data, 40, 0, 0), CM_OK);
    EXPECT_EQ(slot_->async_count, 0);
    auto sync = requests(R"("function": 203)");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0][30], 0x05);
    // Flush without receive sets its bit; with receive it does not.
    ASSERT_EQ(vsend(&data, 40, 0, 2), CM_OK);
    auto flushed = waitFor(204, 2);
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[1][31], 0x14);
    queue(Pattern(10));
    ASSERT_EQ(vsend(&data, 40, 100, 10), CM_OK);
    EXPECT_EQ(outputs_[1], 10);
    sync = requests(R"("function": 203)");
    ASSERT_EQ(sync.size(), 2u);
    EXPECT_EQ(sync[1][31], 0x0C);
    EXPECT_EQ(Be32(sync[1], 124), 100);
    // No data: header and block alone, without the send-data bit.
    queue(Pattern(10));
    ASSERT_EQ(vsend(&data, 0, 100, 8), CM_OK);
    sync = requests(R"("function": 203)");
    ASSERT_EQ(sync.size(), 3u);
    ASSERT_EQ(sync[2].size(), 88u);
    EXPECT_EQ(sync[2][31], 0x08);
    EXPECT_EQ(Be32(sync[2], 80), 0);
    EXPECT_EQ(Be32(sync[2], 84), 100);
    for (int bad : {1, 0x20}) {
        EXPECT_EQ(vsend(&data, 40, 0, bad), 19);
        EXPECT_NE(U8(VUN_CMPERR()).find(std::string("value=") + (bad == 1 ? "1 )" : "20 )")),
                  std::string::npos)
            << U8(VUN_CMPERR());
    }
    // Streaming: the twentieth request in a row still leaves as AVUN_SEND.
    slot_->streaming = 1;
    slot_->async_count = 19;
    ASSERT_EQ(vsend(&data, 40, 0, 0), CM_OK);
    EXPECT_EQ(slot_->async_count, 20);
    EXPECT_EQ(waitFor(204, 3).size(), 3u);
}

// Each request's lines at level 2, in order: data given apart from the
// conversation buffer are copied, the header length counts the block, and a
// request without reply says so; held pieces refuse data.
TEST_F(SendReceive, LinesOfARequest) {
    open();
    cpictest::CpicTraceFile trace(2);
    traceSlot(trace);
    const std::string id(reinterpret_cast<const char*>(id_), 8);
    auto inOrder = [&](size_t from, const std::vector<std::string>& lines) {
        const std::string text = trace.Text().substr(from);
        size_t at = 0;
        for (const std::string& line : lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text;
            at += line.size();
        }
    };
    Bytes data = Pattern(40);
    ASSERT_EQ(vsend(&data, 40, 0, 0), CM_OK);
    inOrder(0, {"*************** STISEND ***************\n", "STISEND: conversation_ID: " + id + "\n",
                "STISEND: sending 40 bytes\n", "STISEND: send asynchronously\n",
                "STISEND: memcpy needed for 40 bytes\n", "STISEND GW_TOTAL_VUNSEND_HDR_LEN: 88\n",
                "STISEND: ok\n"});
    size_t before = trace.Text().size();
    queue(Pattern(10));
    ASSERT_EQ(vsend(&data, 0, 100, 8), CM_OK);
    inOrder(before, {"STISEND: sending 0 bytes\n", "STISEND: send synchronously\n",
                     "STISEND GW_TOTAL_VUNSEND_HDR_LEN: 88\n"});
    EXPECT_EQ(trace.Text().find("memcpy needed for 0", before), std::string::npos);
    Bytes buffer;
    firstPieceTaken(&buffer);
    before = trace.Text().size();
    EXPECT_EQ(vsend(&data, 10, 2000, 8), 25);
    inOrder(before, {"STISEND local data (offset=2000,bytes_to_read=3000)\n",
                     "STISEND: read all data before send\n"});
    releaseAll();
}

// Missing and out-of-range arguments are refused before anything leaves; a
// message that cannot be written releases the conversation.
TEST_F(SendReceive, ArgumentsAndAFailedWrite) {
    open();
    Bytes data = Pattern(32001);
    int length = 10, requested = 10, o1, o2, o3, o4, rc = -1;
    int zero = 0, one = 1;
    // missing_out: which receive output is not given (0: all are).
    struct NullCase {
        const unsigned char* id;
        unsigned char* buffer;
        int* length;
        int* requested;
        int missing_out;
        int vector;
        const char* in_error;
    } nulls[] = {{nullptr, data.data(), &length, &requested, 0, 8, "parameter=convid /"},
                 {id_, data.data(), &length, nullptr, 0, 8, "parameter=requested_length /"},
                 {id_, data.data(), nullptr, &requested, 0, 8, "parameter=send_length /"},
                 {id_, data.data(), &length, &requested, 1, 8, "parameter=data_received /"},
                 {id_, data.data(), &length, &requested, 2, 8, "parameter=received_length /"},
                 {id_, data.data(), &length, &requested, 3, 8, "parameter=status_received /"},
                 {id_, nullptr, &length, &requested, 0, 4, "parameter=buffer /"},
                 {id_, nullptr, &one, &requested, 0, 4, "parameter=buffer /"},    // the least data
                 {id_, nullptr, &zero, &requested, 0, 8, "parameter=buffer /"}};  // room for the reply
    for (const NullCase& n : nulls) {
        EXPECT_EQ(VUN_CMVSEND(n.id, n.buffer, n.length, n.requested, n.missing_out == 1 ? nullptr : &o1,
                              n.missing_out == 2 ? nullptr : &o2, n.missing_out == 3 ? nullptr : &o3, &o4,
                              &rc, n.vector),
                  19)
            << n.in_error;
        EXPECT_EQ(rc, 19);
        EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find(n.in_error), std::string::npos)
            << U8(ErrGetFld(ERR_FLD_ERROR));
    }
    struct RangeCase {
        int length, requested, vector;
        const char* in_error;
    } ranges[] = {{32001, 10, 4, "parameter=send_length / value=32001"},
                  {-1, 10, 4, "parameter=send_length / value=-1"},
                  {10, 32001, 8, "parameter=requested_length / value=32001"},
                  {10, -1, 8, "parameter=requested_length / value=-1"}};
    for (const RangeCase& c : ranges) {
        EXPECT_EQ(vsend(&data, c.length, c.requested, c.vector), 19) << c.in_error;
        EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find(c.in_error), std::string::npos)
            << U8(ErrGetFld(ERR_FLD_ERROR));
    }
    // Vector bits outside 0x02, 0x04, 0x08 and 0x10 are refused, shown in hexadecimal.
    struct VectorCase {
        int vector;
        const char* in_error;
    } vectors[] = {{0x01, "parameter=opcode / value=1 "},
                   {0x20, "parameter=opcode / value=20 "},
                   {0x1F, "parameter=opcode / value=1f "}};
    for (const VectorCase& v : vectors) {
        EXPECT_EQ(vsend(&data, 10, 10, v.vector), 19) << v.in_error;
        EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find(v.in_error), std::string::npos)
            << U8(ErrGetFld(ERR_FLD_ERROR));
    }
    ASSERT_EQ(vsend(&data, 32000, 0, 4), CM_OK);  // the limit itself
    // Without data to send and without receive, no buffer is needed.
    length = 0;
    EXPECT_EQ(VUN_CMVSEND(id_, nullptr, &length, &requested, &o1, &o2, &o3, &o4, &rc, 0), CM_OK)
        << U8(VUN_CMPERR());
    settle();
    EXPECT_EQ(requests(R"("function": [203, 204])").size(), 2u);
    // The requested length's own limits are taken.
    for (int room : {0, 32000}) {
        queue(Pattern(5));
        EXPECT_EQ(vsend(&data, 10, room, 8), CM_OK) << room;
        EXPECT_EQ(outputs_[1], room == 0 ? 0 : 5) << room;
    }

    const int convs = convtest::CurrentConversations();
    slot_->io_hdl = -1;
    EXPECT_EQ(vsend(&data, 10, 10, 8), 20);
    EXPECT_EQ(VunRc(), 237);
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    EXPECT_EQ(convtest::CurrentConversations(), convs - 1);
}

TEST_F(SendReceive, LocalDataPending) {
    open();
    Bytes buffer;
    const Bytes reply = firstPieceTaken(&buffer);
    Bytes data = Pattern(10);
    EXPECT_EQ(vsend(&data, 10, 2000, 8), 25);
    EXPECT_EQ(outputs_[0], 3);
    EXPECT_EQ(VunRc(), 471);
    // The request's function has no name and shows as its number.
    EXPECT_NE(U8(VUN_CMPERR()).find("203"), std::string::npos) << U8(VUN_CMPERR());
    // No data, but no receive asked for either.
    EXPECT_EQ(vsend(&buffer, 0, 2000, 0), 25);
    EXPECT_EQ(outputs_[0], 3);
    ASSERT_EQ(vsend(&buffer, 0, 2000, 8), CM_OK);
    EXPECT_EQ(outputs_[0], 3);
    EXPECT_EQ(outputs_[1], 2000);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2000),
              Bytes(reply.begin() + 2000, reply.begin() + 4000));
    // Handing out pieces builds no message: the vector's other bits are not
    // looked at, and the last piece brings the reply's own values.
    ASSERT_EQ(vsend(&buffer, 0, 2000, 0x09), CM_OK);
    EXPECT_EQ(outputs_[0], CM_COMPLETE_DATA_RECEIVED);
    EXPECT_EQ(outputs_[1], 1000);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1000), Bytes(reply.begin() + 4000, reply.end()));
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SendReceive, TimeoutOfTheRequestAReceiveStartedRecordsTheReceive) {
    open();
    Bytes held = Pattern(30);
    ASSERT_EQ(send(held), CM_OK);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    Bytes buffer(100);
    int requested = 100, a, b, c, d;
    EXPECT_EQ(STRCV(id_, buffer.data(), &requested, &a, &b, &c, &d, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_CMRCV);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_EMPTY);
    queue(Pattern(7));
    EXPECT_EQ(STRCV(id_, buffer.data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(requests().size(), 1u);
}

// Data a send holds leave first, as a message of their own, and the combined
// message follows with the caller's data; buffering is then off as after two
// sends. A refused call leaves them held.
TEST_F(SendReceive, HeldDataLeaveFirst) {
    for (int vector : {12, 0}) {
        SCOPED_TRACE(vector);
        open();
        const Bytes held = Pattern(30, 1);
        ASSERT_EQ(send(held), CM_OK);
        ASSERT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA);
        Bytes data = Pattern(40, 2);
        if (vector == 12) queue(Pattern(10, 3));
        ASSERT_EQ(vsend(&data, 40, 100, vector), CM_OK);
        EXPECT_EQ(outputs_[1], vector == 12 ? 10 : 0);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + outputs_[1]), Pattern(outputs_[1], 3));
        EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DEACT);
        EXPECT_EQ(slot_->held_len, 0);
        settle();
        auto first = requests(R"("function": 8)");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(Bytes(first[0].begin() + 80, first[0].end()), held);
        auto combined = requests(vector == 12 ? R"("function": 203)" : R"("function": 204)");
        ASSERT_EQ(combined.size(), 1u);
        ASSERT_EQ(combined[0].size(), 128u);
        EXPECT_EQ(Bytes(combined[0].begin() + 80, combined[0].begin() + 120), Pattern(40, 2));
        releaseAll();
    }
    open();
    const Bytes held = Pattern(30, 1);
    ASSERT_EQ(send(held), CM_OK);
    Bytes data = Pattern(40, 2);
    EXPECT_EQ(vsend(&data, 40, 100, 1), CM_PARAMETER_ERROR);
    EXPECT_EQ(vsend(&data, 32001, 100, 4), CM_PARAMETER_ERROR);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DATA);
    EXPECT_EQ(slot_->held_len, 30);
    // The receive sends them with its request.
    queue(Pattern(5));
    Bytes buffer(100);
    int requested = 100, a, b = -1, c, d;
    ASSERT_EQ(STRCV(id_, buffer.data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 80, sent[0].begin() + 110), held);
    releaseAll();
}

// Held data at the limit go with a reply wait; when the sync that reply asks
// for runs out, the repeated call collects it and then sends its own data.
TEST_F(SendReceive, HeldDataWhoseSyncRunsOutAreCompletedByTheRepeat) {
    open();
    const Bytes held = Pattern(30, 1);
    ASSERT_EQ(send(held), CM_OK);
    slot_->async_count = 5;
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 50, nullptr), 0);
    gw_->command("inject", R"("on": 7, "count": 1, "fault": {"info": 8})");
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"action": "ignore"})");
    Bytes data = Pattern(40, 2);
    EXPECT_EQ(vsend(&data, 40, 100, 12), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_FLUSH);
    EXPECT_TRUE(requests(R"("function": 203)").empty());
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 205)");
    queue(Pattern(10, 3));
    ASSERT_EQ(vsend(&data, 40, 100, 12), CM_OK);
    EXPECT_EQ(outputs_[1], 10);
    EXPECT_EQ(slot_->buffer_state, CPIC_BUFFER_DEACT);
    EXPECT_EQ(slot_->timeout_count, 0);
    auto first = requests(R"("function": 7)");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(Bytes(first[0].begin() + 80, first[0].end()), held);
    auto combined = requests(R"("function": 203)");
    ASSERT_EQ(combined.size(), 1u);
    EXPECT_EQ(Bytes(combined[0].begin() + 80, combined[0].begin() + 120), Pattern(40, 2));
    EXPECT_EQ(requests(R"("function": 205)").size(), 1u);  // the repeat only reads
    releaseAll();
}

// The reply to a combined request: the codes that end the conversation
// release it, a cancel request keeps it, a reply that cannot be read
// releases it, and a sync the reply asks for runs unless the reply ended the
// conversation.
TEST_F(SendReceive, ReplyCodesAndFailures) {
    struct Case {
        const char* name;
        const char* fault;       // on the combined request
        const char* sync_fault;  // on the sync that follows, or none
        int rc;
        bool released;
        int received_length;
        size_t syncs;
    } cases[] = {
        {"code_17", R"({"appc_rc": 17, "vun_rc": 474})", nullptr, 17, true, 0, 0},
        {"code_26", R"({"appc_rc": 26, "vun_rc": 748})", nullptr, 26, true, 0, 0},
        {"code_27", R"({"appc_rc": 27, "vun_rc": 748})", nullptr, 27, true, 0, 0},
        {"code_18_delivers", R"({"appc_rc": 18})", nullptr, 18, true, 30, 0},
        {"cancel_request", R"({"appc_rc": 10002})", nullptr, 10002, false, 0, 0},
        {"connection_ended", R"({"action": "fin"})", nullptr, 20, true, 0, 0},
        {"sync_asked", R"({"info": 8})", nullptr, 0, false, 30, 1},
        {"sync_answers_cancel", R"({"info": 8})", R"({"appc_rc": 10002})", 10002, false, 30, 1},
        {"sync_answers_error", R"({"info": 8})", R"({"appc_rc": 22})", 0, false, 30, 1},
        {"sync_answers_deallocated", R"({"info": 8})", R"({"appc_rc": 18})", 18, true, 30, 1},
        {"sync_asked_by_code_18", R"({"info": 8, "appc_rc": 18})", nullptr, 18, true, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        const int convs = convtest::CurrentConversations();
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
        gw_->command("inject", std::string(R"("on": 203, "count": 1, "fault": )") + c.fault);
        if (c.sync_fault != nullptr)
            gw_->command("inject", std::string(R"("on": 205, "count": 1, "fault": )") + c.sync_fault);
        queue(Pattern(30));
        Bytes data = Pattern(40);
        EXPECT_EQ(vsend(&data, 40, 100, 8), c.rc) << U8(VUN_CMPERR());
        EXPECT_EQ(outputs_[1], c.received_length);
        EXPECT_EQ(outputs_[0], c.received_length > 0 ? 2 : 0);
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, c.released);
        EXPECT_EQ(convtest::CurrentConversations(), convs - (c.released ? 1 : 0));
        if (!c.released) {
            EXPECT_EQ(slot_->timeout_count, 0);
            EXPECT_EQ(requests(R"("function": 205)").size(), c.syncs);
        }
        releaseAll();
    }
}

// A reply wait that runs out records the caller's function; with time-out 0
// the first call reads nothing and the repeat sends nothing; a sync the reply
// asked for that runs out is resumed by the next combined request.
TEST_F(SendReceive, ReplyWaitsThatRunOut) {
    open();
    cpictest::CpicTraceFile trace(2);
    traceSlot(trace);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 100, nullptr), 0);
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"action": "ignore"})");
    Bytes data = Pattern(40);
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(outputs_, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(slot_->timeout_count, 1);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_CMSEND);
    EXPECT_NE(trace.Text().find("STISEND: return after 1. timeout\n"), std::string::npos) << trace.Text();
    // The repeat sends nothing and reads the late reply; a repeat whose room is out of range reads nothing.
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 203, "text": "late")");
    for (int bad : {-1, 32001}) {
        EXPECT_EQ(vsend(&data, 0, bad, 8), CM_PARAMETER_ERROR);
        EXPECT_NE(U8(VUN_CMPERR()).find("parameter=requested_length / value=" + std::to_string(bad)),
                  std::string::npos)
            << U8(VUN_CMPERR());
        EXPECT_EQ(slot_->timeout_count, 1);
    }
    ASSERT_EQ(vsend(&data, 0, 100, 8), CM_OK);
    EXPECT_EQ(outputs_[1], 4);
    EXPECT_EQ(slot_->timeout_count, 0);
    EXPECT_EQ(slot_->interrupted_func, 0);
    EXPECT_NE(trace.Text().find("STISEND after timeout\n"), std::string::npos);
    EXPECT_EQ(requests(R"("function": 203)").size(), 1u);

    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 0, nullptr), 0);
    queue(Pattern(12));
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    EXPECT_NE(trace.Text().find("STISEND:  don't return data in first call with timeout == 0\n"),
              std::string::npos);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_CMSEND);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    ASSERT_EQ(vsend(&data, 0, 100, 8), CM_OK);
    EXPECT_EQ(outputs_[1], 12);
    EXPECT_EQ(requests(R"("function": 203)").size(), 2u);
    // The repeat reads also at time-out 0: a reply already there is collected.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 0, nullptr), 0);
    const std::string replies = R"("kind": "appc", "dir": "out", "function": 203, "conn": )" + conn_;
    while (gw_->expect(replies, 0).has_value()) {
    }
    queue(Pattern(9));
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    auto reply = gw_->expect(replies);
    ASSERT_TRUE(reply.has_value());
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(slot_->gw_hdl, &sock), 0);
    ASSERT_EQ(cpictest::WaitForBytes(sock, 4 + int(reply->num("len")), 20000), 1);
    ASSERT_EQ(vsend(&data, 0, 100, 8), CM_OK);
    EXPECT_EQ(outputs_[1], 9);
    EXPECT_EQ(slot_->timeout_count, 0);
    EXPECT_EQ(requests(R"("function": 203)").size(), 3u);

    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 100, nullptr), 0);
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"info": 8})");
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"action": "ignore"})");
    queue(Pattern(5));
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
    // The repeat waits for the sync's reply, not for one of its own.
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
    EXPECT_EQ(slot_->timeout_count, 2);
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 205)");
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_OK);
    EXPECT_EQ(outputs_, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(slot_->interrupted_func, 0);
    EXPECT_EQ(slot_->timeout_count, 0);
    EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
    EXPECT_EQ(requests(R"("function": 203)").size(), 4u);

    // A resumed sync that ends the conversation: its code, no outputs, and
    // no line for the released slot.
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"info": 8})");
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"action": "ignore"})");
    queue(Pattern(5));
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    ASSERT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
    const size_t before = trace.Text().size();
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 205, "appc_rc": 18)");
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(outputs_, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    EXPECT_EQ(trace.Text().substr(before).find("STISEND: ok\n"), std::string::npos)
        << trace.Text().substr(before);
    releaseAll();
}

// A request without the receive bit asked for no data: when its reply
// brings some anyway, none reaches the caller's buffer or outputs.
TEST_F(SendReceive, ReplyToARequestWithoutReceiveHandsOutNothing) {
    open();
    cpictest::CpicTraceFile trace(2);
    traceSlot(trace);
    slot_->async_count = 5;
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"extra": 6, "rec_len": 6, )"
                           R"("fields": {"data_received": 2}})");
    Bytes data = Pattern(40, 1);  // the reply's extra bytes run from 0
    data.resize(32000);
    const Bytes before = data;
    ASSERT_EQ(vsend(&data, 40, 100, 0), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(requests(R"("function": 203)").size(), 1u);
    EXPECT_EQ(outputs_[1], 0);
    EXPECT_TRUE(data == before);
    EXPECT_NE(trace.Text().find("STIAsRcvFromGw: rcv length=34048, req length=0\n"), std::string::npos)
        << trace.Text();
    EXPECT_EQ(slot_->async_count, 0);
    // So does the repeat without it of a request that asked and ran out: it
    // collects the pending reply.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 100, nullptr), 0);
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"action": "ignore"})");
    ASSERT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 203, "text": "late")");
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 20000, nullptr), 0);
    ASSERT_EQ(vsend(&data, 0, 100, 0), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(outputs_[1], 0);
    EXPECT_TRUE(data == before);
    EXPECT_EQ(slot_->timeout_count, 0);
    EXPECT_EQ(slot_->interrupted_func, 0);
    EXPECT_EQ(requests(R"("function": 203)").size(), 2u);
    // Through the local buffer the data wait as pieces for the next receive.
    slot_->streaming = 1;
    slot_->async_count = 20;
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"extra": 6, "rec_len": 6, )"
                           R"("fields": {"data_received": 2}})");
    ASSERT_EQ(vsend(&data, 40, 100, 0), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(outputs_[0], CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(outputs_[1], 0);
    EXPECT_TRUE(data == before);
    Bytes got(100, 0xEE);
    int requested = 100, a = -1, b = -1, c = -1, d = -1;
    ASSERT_EQ(STRCV(id_, got.data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Pattern(6));
    EXPECT_EQ(requests(R"("function": 9)").size(), 0u);
    releaseAll();
}

// A sync that the reply asks for runs with the reply, also when the reply's
// data wait as pieces for the receives that follow; those pieces come out
// whole whatever the sync's reply brings behind its header.
TEST_F(SendReceive, SyncAskedForWhilePiecesWait) {
    struct Case {
        const char* name;
        const char* sync_fault;  // on the sync's reply
        int rc;
    } cases[] = {
        {"plain", R"({"appc_rc": 0})", CM_OK},
        {"bytes_behind_its_header", R"({"extra": 3000})", CM_OK},
        {"error_record", R"({"err_info": {"error": "sync refused"}, "err_pad": 480, "appc_rc": 22})", CM_OK},
        {"cancel_request", R"({"appc_rc": 10002})", CM_CANCEL_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        slot_->streaming = 1;
        gw_->command("inject", R"("on": 203, "count": 1, "fault": {"info": 8})");
        gw_->command("inject", std::string(R"("on": 205, "count": 1, "fault": )") + c.sync_fault);
        const Bytes reply = Pattern(5000, 3);
        queue(reply);
        Bytes data = Pattern(40);
        EXPECT_EQ(vsend(&data, 40, 100, 8), c.rc) << U8(VUN_CMPERR());
        // A record within the 500 units a record holds is taken.
        if (std::string(c.sync_fault).find("err_info") != std::string::npos) {
            EXPECT_NE(U8(VUN_CMPERR()).find("sync refused"), std::string::npos) << U8(VUN_CMPERR());
        }
        EXPECT_EQ(outputs_[0], CM_INCOMPLETE_DATA_RECEIVED);
        EXPECT_EQ(outputs_[1], 100);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 100), Bytes(reply.begin(), reply.begin() + 100));
        EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
        // The rest, handed out by a receive without traffic.
        if (c.rc == CM_CANCEL_REQUEST) {
            EXPECT_EQ(slot_->use_local_buffer, 1);
            EXPECT_EQ(slot_->bytes_to_read, 4900);
            EXPECT_EQ(Bytes(slot_->local_data + slot_->offset, slot_->local_data + slot_->offset + 4900),
                      Bytes(reply.begin() + 100, reply.end()));
        } else {
            Bytes rest(32000, 0xEE);
            int requested = 32000, a = -1, b = -1, st = -1, d = -1;
            ASSERT_EQ(STRCV(id_, rest.data(), &requested, &a, &b, &st, &d, nullptr), CM_OK)
                << U8(VUN_CMPERR());
            EXPECT_EQ(b, 4900);
            EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 4900), Bytes(reply.begin() + 100, reply.end()));
            EXPECT_EQ(requests(R"("function": 9)").size(), 0u);
            EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
        }
        releaseAll();
    }
}

// A reply that ends the conversation asks for no sync, also while its data
// wait as pieces: the pieces come out, the last with the reply's code.
TEST_F(SendReceive, NoSyncAfterAReplyThatEndsTheConversation) {
    open();
    slot_->streaming = 1;
    gw_->command("inject", R"("on": 203, "count": 1, "fault": {"info": 8, "appc_rc": 18})");
    const Bytes reply = Pattern(5000, 3);
    queue(reply);
    Bytes data = Pattern(40);
    EXPECT_EQ(vsend(&data, 40, 100, 8), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(outputs_[0], CM_INCOMPLETE_DATA_RECEIVED);
    EXPECT_EQ(outputs_[1], 100);
    EXPECT_EQ(requests(R"("function": 205)").size(), 0u);
    Bytes rest(32000, 0xEE);
    int requested = 32000, a = -1, b = -1, st = -1, d = -1;
    EXPECT_EQ(STRCV(id_, rest.data(), &requested, &a, &b, &st, &d, nullptr), CM_DEALLOCATED_NORMAL);
    EXPECT_EQ(b, 4900);
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 4900), Bytes(reply.begin() + 100, reply.end()));
    EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
    releaseAll();
}

// A sync asked for while pieces of the reply wait, whose reply wait runs out
// after part of an error record came: the repeat (the sync itself, or the
// combined request, which resumes the sync before it hands out pieces) reads
// on where the read stopped. The record reaches the caller whole and the
// pieces come out whole after it.
TEST_F(SendReceive, SyncRunningOutWhilePiecesWait) {
    for (bool combined : {false, true}) {
        SCOPED_TRACE(combined ? "repeated combined request" : "repeated sync");
        open();
        // A reply wait with a limit, which the cut read runs into.
        ASSERT_EQ(VUN_CMTIMEOUT2(id_, 60000, nullptr), 0);
        slot_->streaming = 1;
        gw_->command("inject", R"("on": 203, "count": 1, "fault": {"info": 8})");
        gw_->command("inject", R"("on": 205, "count": 1, "fault": {"err_info": {"error": "sync refused"},)"
                               R"( "err_pad": 480, "appc_rc": 22})");
        const Bytes reply = Pattern(5000, 3);
        queue(reply);
        CutRead::pass = 1;
        CutRead::keep = slot_->hdr_len + 300;
        CutRead::rest.clear();
        slot_->read_fn = CutRead::read;
        Bytes data = Pattern(40);
        ASSERT_EQ(vsend(&data, 40, 100, 8), CM_VUN_TIMEOUT_RETRY);
        EXPECT_EQ(outputs_[1], 100);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 100), Bytes(reply.begin(), reply.begin() + 100));
        ASSERT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
        ASSERT_EQ(slot_->partial_len, CutRead::keep);
        int rc = -1;
        if (combined) {
            EXPECT_EQ(vsend(&data, 0, 100, 8), 22);
            EXPECT_EQ(outputs_[0], 0);
            EXPECT_EQ(outputs_[1], 0);
        } else {
            EXPECT_EQ(STSYNC(id_, &rc), 22);
        }
        const std::string text = U8(VUN_CMPERR());
        EXPECT_NE(text.find("sync refused"), std::string::npos) << text;
        EXPECT_NE(text.find("TESTGW"), std::string::npos) << text;
        EXPECT_NE(text.find("test gateway"), std::string::npos) << text;
        EXPECT_EQ(slot_->interrupted_func, 0);
        Bytes rest(32000, 0xEE);
        int requested = 32000, a = -1, b = -1, st = -1, d = -1;
        ASSERT_EQ(STRCV(id_, rest.data(), &requested, &a, &b, &st, &d, nullptr), CM_OK) << U8(VUN_CMPERR());
        EXPECT_EQ(b, 4900);
        EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 4900), Bytes(reply.begin() + 100, reply.end()));
        EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
        EXPECT_EQ(requests(R"("function": 9)").size(), 0u);
        releaseAll();
    }
}

// What the combined request takes from its reply: the counters, a
// connection index the conversation lacks; not the trace counter or the
// partner's code page.
TEST_F(SendReceive, WhatTheReplySets) {
    open();
    cpictest::CpicTraceFile trace(2);
    traceSlot(trace);
    const int conn_idx = slot_->conn_idx;
    const int dt_counter = slot_->dt_counter;
    const std::string codepage = cpictest::U8n(slot_->partner_codepage, 4);
    slot_->conn_idx = -1;
    slot_->async_count = 3;
    queue(Pattern(10), R"("fields": {"info3": 1, "codepage": "1100", "dt_counter": 77})");
    Bytes data = Pattern(40);
    ASSERT_EQ(vsend(&data, 40, 100, 8), CM_OK);
    EXPECT_EQ(outputs_[1], 10);
    EXPECT_EQ(slot_->conn_idx, conn_idx);
    EXPECT_NE(trace.Text().find("STISEND: set conn_idx (" + std::to_string(conn_idx) + ")\n"),
              std::string::npos)
        << trace.Text();
    EXPECT_EQ(slot_->async_count, 0);
    EXPECT_EQ(slot_->dt_counter, dt_counter);
    EXPECT_EQ(cpictest::U8n(slot_->partner_codepage, 4), codepage);
    EXPECT_EQ(trace.Text().find("rem code page"), std::string::npos);
    // The partner's request to send reaches the caller, who may also leave it out.
    queue(Pattern(10), R"("fields": {"rts_received": 1})");
    ASSERT_EQ(vsend(&data, 40, 100, 8), CM_OK);
    EXPECT_EQ(outputs_[3], 1);
    queue(Pattern(10), R"("fields": {"rts_received": 1})");
    int length = 40, requested = 100, a = -1, b = -1, c = -1;
    data.resize(32000);
    ASSERT_EQ(VUN_CMVSEND(id_, data.data(), &length, &requested, &a, &b, &c, nullptr, nullptr, 8), CM_OK);
    EXPECT_EQ(b, 10);
    releaseAll();
}

// A streaming conversation's local receive sends nothing: the partner's data
// come without a request.
TEST_F(SendReceive, LocalReceiveOfAStreamingConversation) {
    open();
    cpictest::CpicTraceFile trace(2);
    traceSlot(trace);
    slot_->streaming = 1;
    slot_->local_receive = 1;
    gw_->command("reply", R"("conn": )" + conn_ + R"(, "function": 203, "text": "streamed")");
    Bytes data = Pattern(40);
    ASSERT_EQ(vsend(&data, 0, 100, 8), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(outputs_[1], 8);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 8), "streamed");
    EXPECT_NE(trace.Text().find("STISEND: local receive\n"), std::string::npos) << trace.Text();
    settle();
    EXPECT_EQ(requests(R"("function": [203, 204])").size(), 0u);
    // Any other vector ends the local receive: the request leaves and its reply is read.
    const size_t before = trace.Text().size();
    queue(Pattern(9));
    ASSERT_EQ(vsend(&data, 40, 100, 12), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(outputs_[1], 9);
    const std::string id(reinterpret_cast<const char*>(id_), 8);
    EXPECT_NE(trace.Text().find("STISEND: streaming active for " + id + ", normal CPIC RECEIVE\n", before),
              std::string::npos)
        << trace.Text().substr(before);
    // The request asks for data: the next receive is local again.
    EXPECT_NE(trace.Text().find(
                  "STIAsSendToGw: streaming active for " + id + ", next CPIC RECEIVE is local\n", before),
              std::string::npos)
        << trace.Text().substr(before);
    EXPECT_EQ(requests(R"("function": 203)").size(), 1u);
    // Data given with the receive vector alone leave too, with the request:
    // the local road would drop them and report success.
    ASSERT_EQ(slot_->local_receive, 1);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 20000, nullptr), 0);
    queue(Pattern(6));
    const Bytes sent = Pattern(40, 9);
    data = sent;
    ASSERT_EQ(vsend(&data, 40, 100, 8), CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(outputs_[1], 6);
    auto combined = requests(R"("function": 203)");
    ASSERT_EQ(combined.size(), 2u);
    ASSERT_EQ(combined[1].size(), 128u);
    EXPECT_EQ(combined[1][31], 0x0C);
    EXPECT_EQ(Bytes(combined[1].begin() + 80, combined[1].begin() + 120), sent);
    // The reply goes to the local buffer, so the gateway is asked for its room, not the caller's.
    EXPECT_EQ(Be32(combined[1], 120), 40);
    EXPECT_EQ(Be32(combined[1], 124), 34048);
    releaseAll();
}

// Pieces of a streamed reply wait through a listen return: it reads nothing
// and hands nothing out, and the next receive gets the piece.
TEST_F(SendReceive, ListenReturnLeavesThePiecesWaiting) {
    open();
    cpictest::CpicTraceFile trace(2);
    traceSlot(trace);
    Bytes buffer;
    const Bytes reply = firstPieceTaken(&buffer);
    Bytes listen(32000, 0xEE);
    EXPECT_EQ(vsend(&listen, 0, 2000, 0x18), CM_OK);
    EXPECT_EQ(outputs_, (std::vector<int>{-1, -1, -1, 0}));
    EXPECT_EQ(listen, Bytes(32000, 0xEE));
    EXPECT_NE(trace.Text().find("STISEND: return (V_LISTEN)\n"), std::string::npos) << trace.Text();
    EXPECT_EQ(slot_->offset, 2000);
    int requested = 2000, a, b, c, d;
    ASSERT_EQ(STRCV(id_, buffer.data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
    EXPECT_EQ(b, 2000);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2000),
              Bytes(reply.begin() + 2000, reply.begin() + 4000));
    // Each piece is served from the local buffer.
    const std::string text = trace.Text();
    const size_t piece = text.rfind("STIRCV local data (offset=2000,bytes_to_read=3000)\n");
    ASSERT_NE(piece, std::string::npos) << text;
    EXPECT_NE(text.find("STIRCV: use local buffer\n", piece), std::string::npos) << text;
    EXPECT_EQ(requests().size(), 1u);
    releaseAll();
}

// Every header byte of each request of a conversation, against the header
// table: the initialise names the slot and has no connection index yet;
// every later request is the request template with no slot index, the
// gateway's connection index and the fields of its own function.
TEST_F(SendReceive, EveryRequestHeaderByteForByte) {
    // A process trace level apart from the conversation's: requests carry the process's.
    struct Level {
        int old = ct_level.exchange(1);
        ~Level() { ct_level = old; }
    } level;
    open();
    ASSERT_NE(slot_->trace_level.load(), 1);
    ASSERT_NE(slot_->conn_idx, -1);
    ASSERT_NE(slot_->conn_idx, slot_->slot_index);
    const int slot_index = slot_->slot_index;
    const int conn_idx = slot_->conn_idx;
    Bytes data = Pattern(30);
    ASSERT_EQ(send(data), CM_OK);
    ASSERT_EQ(STFLUS(id_, nullptr), CM_OK);
    ASSERT_EQ(vsend(&data, 30, 0, 0), CM_OK);
    queue(Pattern(5));
    ASSERT_EQ(vsend(&data, 30, 100, 8), CM_OK);
    settle();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    Bytes buffer(100);
    int requested = 100, a, b, c, d;
    ASSERT_EQ(STRCV(id_, buffer.data(), &requested, &a, &b, &c, &d, nullptr), CM_VUN_TIMEOUT_RETRY);
    int type = 1;
    ASSERT_EQ(VUN_CMCANCEL(id_, &type, nullptr), CM_OK);
    queue(Pattern(7));
    ASSERT_EQ(STRCV(id_, buffer.data(), &requested, &a, &b, &c, &d, nullptr), CM_OK);
    // The conversation's own values, before the deallocation releases it.
    const Bytes base = datatest::RequestHeader(slot_, 0, static_cast<int16_t>(conn_idx));
    ASSERT_EQ(STDEAL(id_, nullptr), CM_OK);
    auto be16 = [](const Bytes& m, size_t at) {
        return int(int16_t(uint16_t(m.at(at) << 8 | m.at(at + 1))));
    };
    // The deallocation is the last request: once the gateway has it, it has all.
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn_).has_value());
    auto recs = gw_->records(R"("kind": "appc", "dir": "in", "conn": )" + conn_);
    std::set<int> functions;
    for (auto& rec : recs) functions.insert(rec.bytes("hex").at(1));
    EXPECT_EQ(functions, (std::set<int>{1, 5, 8, 9, 11, 27, 203, 204, 205, 213})) << recs.size();
    // Info, info3, vector, parameter-block length and bytes 48..51 by function.
    struct Own {
        unsigned char info, info3, vector, params_len;
        int field48;
    };
    const std::map<int, Own> own = {
        {5, {0x01, 0, 0, 0, 0}},      {8, {0x00, 0, 0, 0, 30}},  {9, {0x01, 0, 0, 0, 100}},
        {11, {0x00, 0, 0, 0, 0}},     {27, {0x00, 0, 0, 0, 0}},  {203, {0x05, 0, 0x0C, 8, 0}},
        {204, {0x04, 0, 0x04, 8, 0}}, {205, {0x01, 0, 0, 0, 0}}, {213, {0x01, 0x08, 0, 0, 0}},
    };
    for (auto& rec : recs) {
        Bytes m = rec.bytes("hex");
        ASSERT_GE(m.size(), 80u);
        SCOPED_TRACE(int(m[1]));
        EXPECT_EQ(be16(m, 76), m[1] == 1 ? slot_index : -1);
        EXPECT_EQ(be16(m, 78), m[1] == 1 ? -1 : conn_idx);
        auto f = own.find(m[1]);
        if (m[1] == 1 || f == own.end()) continue;
        Bytes want = base;
        want[1] = m[1];
        want[16] = f->second.info3;
        want[27] = f->second.params_len;
        want[30] = f->second.info;
        want[31] = f->second.vector;
        for (int i = 0; i < 4; ++i)
            want[48 + i] = static_cast<unsigned char>(f->second.field48 >> (24 - 8 * i));
        EXPECT_EQ(vuntest::hexOf(m.data(), 80), vuntest::hexOf(want.data(), 80));
    }
}

// Without a destination the initialise has nothing to read its side
// information by (it never has every value): no conversation, nothing sent.
TEST_F(SendReceive, InitialiseToSendWithoutDestination) {
    const VUN_UTF16 empty[1] = {0};
    const size_t answers = gw_->records(R"("kind": "answer")").size();
    for (const VUN_UTF16* dest : {static_cast<const VUN_UTF16*>(nullptr), empty}) {
        SCOPED_TRACE(dest == nullptr ? "null" : "empty");
        const int convs = convtest::CurrentConversations();
        const int fds = convtest::OpenFds();
        Bytes buffer = Pattern(100);
        int length = 10, requested = 100, type = 0, a = -1, b = -1, c = -1, d = -1, rc = -1;
        EXPECT_EQ(VUN_CMVINIT(id_, dest, nullptr, nullptr, nullptr, nullptr, &type, buffer.data(), &length,
                              &requested, &a, &b, &c, &d, &rc, 8),
                  775);
        EXPECT_EQ(rc, 775);
        EXPECT_EQ(VunRc(), 775);
        EXPECT_NE(U8(VUN_CMPERR()).find("no symbolic destination specified"), std::string::npos)
            << U8(VUN_CMPERR());
        EXPECT_EQ(convtest::CurrentConversations(), convs);
        EXPECT_EQ(convtest::OpenFds(), fds);
    }
    EXPECT_EQ(gw_->records(R"("kind": "answer")").size(), answers);
}

// The settings the security type asks for and the lengths given, then the
// allocate and the combined request; a refused allocate ends the call.
TEST_F(SendReceive, InitialiseToSendInOneCall) {
    vuntest::TempDir dir("cpic_vinit_");
    ASSERT_TRUE(sideInfoFor(dir));
    struct Case {
        const char* name;
        int type;
        bool user_length, password_length;
        const char* allocate_fault;  // on the allocate's reply, or none
        int result;
        std::vector<int> functions;  // the requests of the conversation, in order
    } cases[] = {
        {"user_and_password", 1, true, true, nullptr, CM_OK, {1, 19, 17, 21, 5, 203}},
        {"password_only", 2, false, true, nullptr, CM_OK, {1, 17, 21, 5, 203}},
        {"user_only", 1, true, false, nullptr, CM_OK, {1, 19, 21, 5, 203}},
        {"type_none", 0, true, true, nullptr, CM_OK, {1, 5, 203}},
        {"allocate_refused", 0, true, true, R"({"appc_rc": 27, "vun_rc": 748})", 27, {1, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        Bytes buffer = Pattern(32000);
        int length = 50, requested = 1000, pwlen = 6, uidlen = 4, type = c.type, a, b = -1, d, e, rc = -1;
        if (c.allocate_fault != nullptr)
            gw_->command("inject", std::string(R"("on": 5, "count": 1, "fault": )") + c.allocate_fault);
        std::thread reply([&] {
            if (c.result != CM_OK) return;
            auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 203)");
            if (rec) {
                gw_->command("queue",
                             R"("conn": )" + std::to_string(rec->num("conn")) + R"(, "text": "answer")");
            }
        });
        int result = VUN_CMVINIT(id_, u"VINIT", u"secret", c.password_length ? &pwlen : nullptr, u"USER",
                                 c.user_length ? &uidlen : nullptr, &type, buffer.data(), &length, &requested,
                                 &a, &b, &d, &e, &rc, 8);
        reply.join();
        EXPECT_EQ(result, c.result) << U8(VUN_CMPERR());
        EXPECT_EQ(rc, c.result);
        auto init = gw_->expect(R"("kind": "appc", "dir": "in", "function": 1)");
        ASSERT_TRUE(init.has_value());
        conn_ = std::to_string(init->num("conn"));
        std::vector<int> order;
        for (auto& rec : gw_->records(R"("kind": "appc", "dir": "in", "conn": )" + conn_))
            order.push_back(int(rec.num("function")));
        EXPECT_EQ(order, c.functions);
        if (c.result != CM_OK) {
            EXPECT_EQ(STISearchConv(id_, 0, 0), nullptr);
            continue;
        }
        open_.emplace_back(id_, id_ + 8);
        EXPECT_EQ(b, 6);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "answer");
        // The call's own lines, in the CPI-C trace.
        EXPECT_EQ(cpictest::OwnLines(trace.Text(), "VUN_CMVINIT"),
                  (std::vector<std::string>{"VUN_CMVINIT: destination = VINIT", "VUN_CMVINIT: ok"}));
    }
    unsetenv("SIDE_INFO");
}

// A security setting refused leaves the initialised conversation to the
// caller's deallocate; nothing is allocated or sent.
TEST_F(SendReceive, InitialiseToSendWithARefusedSetting) {
    vuntest::TempDir dir("cpic_vinit_");
    ASSERT_TRUE(sideInfoFor(dir));
    const size_t sent = gw_->records(R"("kind": "appc", "dir": "in", "function": [5, 203])").size();
    struct Case {
        const char* name;
        int uidlen, pwlen;
        const char* in_error;
    } cases[] = {{"user_too_long", 13, 6, "parameter=security_user_ID_length"},
                 {"password_too_long", 4, 9, "parameter=security_password_length"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int convs = convtest::CurrentConversations();
        Bytes buffer = Pattern(32000);
        int length = 50, requested = 1000, pwlen = c.pwlen, uidlen = c.uidlen, type = 1, a, b, d, e, rc = -1;
        EXPECT_EQ(VUN_CMVINIT(id_, u"VINIT", u"secret123", &pwlen, u"USERNAME12345", &uidlen, &type,
                              buffer.data(), &length, &requested, &a, &b, &d, &e, &rc, 8),
                  CM_PARAMETER_ERROR);
        EXPECT_EQ(rc, CM_PARAMETER_ERROR);
        EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find(c.in_error), std::string::npos)
            << U8(ErrGetFld(ERR_FLD_ERROR));
        EXPECT_EQ(convtest::CurrentConversations(), convs + 1);
        ASSERT_NE(STISearchConv(id_, 0, 0), nullptr);
        EXPECT_EQ(STDEAL(id_, nullptr), CM_OK);
        EXPECT_EQ(convtest::CurrentConversations(), convs);
    }
    unsetenv("SIDE_INFO");
    EXPECT_EQ(gw_->records(R"("kind": "appc", "dir": "in", "function": [5, 203])").size(), sent);
}

}  // namespace
