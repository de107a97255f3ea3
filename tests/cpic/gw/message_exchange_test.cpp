// The gateway message exchange on a slot connected to the Python test
// gateway: requests as the gateway records them, replies as it sends them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_fixture.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "process/errinfo.h"
#include "support/test_gateway.h"
#include "support/trace_file.h"

namespace {

using cpictest::U8;

// Checks sending, receiving, draining and error reporting on a gateway slot, first over a real
// connection to a scripted test gateway and later with substituted read and write functions that
// need no socket. In the connected tests, open() fixes the header version, request() builds and
// sends a header, queue() and inject() shape the answer, and receive() brings it back into the
// same buffer. A fault has to be injected before the request it should affect. Results pass
// through conv_, through members that receive() resets, and through the thread's error
// information, which lasts from one step to the next unless a test clears it.
class Exchange : public gwtest::GatewayTest {
protected:
    // Connects a slot to the gateway, which answers with header version `version`.
    void open(int version = 6) {
        // The gateway learns which version to answer with before the connect goes out, because
        // that answer comes back in v and settles hdr_version and hdr_len for the rest of the
        // test.
        gw_->command("connect", "\"version\": " + std::to_string(version) + ", \"once\": true");
        NI_HDL io = -1;
        unsigned char v = 0;
        ASSERT_EQ(GwIConnect(GW_NORMAL_CLIENT, u"127.0.0.1", nullptr, port_.c_str(), u"me", nullptr,
                             u"ZADOVED", nullptr, &conv_.gw_hdl, &io, 0, &v, nullptr, nullptr, nullptr, 5000,
                             nullptr, -1, nullptr, nullptr, -1),
                  0);
        // The gateway's own number for this connection is taken from its connect record. queue()
        // addresses replies with it, so a test that opens several connections in a loop speaks to
        // the newest one after each open().
        conn_ = static_cast<int>(gw_->expect(R"("kind": "connect")")->num("conn"));
        conv_.io_hdl = io;
        conv_.hdr_version = v;
        // The header length follows from the version: 76 bytes for version 1, 78 for version 5 and
        // 80 for version 6. Length checks further down count with this value and not with a fixed
        // 80.
        conv_.hdr_len = GwHdrLen2(v);
        // The tests look for these values in the bytes sent: protocol 3 is header byte 2, and
        // conn_idx 5 comes out as 0, 5 in bytes 78..79 where the version has room for it.
        conv_.protocol = 3;
        conv_.slot_index = -1;
        conv_.conn_idx = 5;
        // The slot calls its transport through these pointers, which lets later tests put in
        // functions of their own. The name beside the write function is what the trace prints when
        // a write fails, so the two are changed together.
        conv_.read_fn = STINiRead;
        conv_.read_fn_name = u"STINiRead";
        conv_.write_fn = STINiWrite;
        conv_.write_fn_name = u"STINiWrite";
        // The slot holds plain pointers to the fixture's one-letter strings. Error texts show
        // them, as in "(h/s)" or "on host h / s", so an expected text changes with them.
        conv_.gwhost = host_;
        conv_.gwserv = serv_;
        const unsigned char id[8] = {'C', 'O', 'N', 'V', '0', '0', '0', '1'};
        CpicIdStore(conv_.gw_conv_id_bits, id);
        CpicIdStore(conv_.ext_conv_id_bits, id);
        buffer_.assign(CPIC_BUFFER_SIZE, 0);
        // STISendErrInfo makes this buffer when it needs one, and the test side frees it. Since
        // open() drops the pointer without freeing it, a test that opens again after sending an
        // error record has to free the buffer first.
        conv_.buffer = nullptr;
    }
    // Closes what a test left open. Loops that close their own connection set gw_hdl to -1, which
    // keeps the handle from being closed a second time here, and free() accepts the null buffer of
    // tests that sent no error record.
    void TearDown() override {
        if (conv_.gw_hdl >= 0) GwClose(conv_.gw_hdl);
        std::free(conv_.buffer);
    }
    // The header begins 80 bytes into the buffer, which leaves one header's length free in front
    // of it. User data therefore start at header() + 80, offset 160 of the buffer.
    unsigned char* header() { return buffer_.data() + 80; }
    // Sends a request of the function with SYNC_CPIC_FUNCTION and its 48..51 field.
    int request(unsigned char function, int field48 = 0, const std::string& data = "") {
        // The template is filled in first and the info byte, bytes 48..51 and the connection index
        // are set on top of it. In the other order the template could overwrite them.
        unsigned char* h = header();
        STIFillRequestHeader(&conv_, h, function);
        h[appc::kInfo] = SYNC_CPIC_FUNCTION;
        GwPutInt32(h + 48, field48);
        GwPutInt16(h + appc::kConnIdx, conv_.conn_idx);
        std::memcpy(h + 80, data.data(), data.size());
        // The length is counted with the 80-byte version-6 header whatever version was agreed, so
        // five data bytes make 85. The send converts the header to hdr_version itself and puts the
        // data behind the converted one.
        return STIAsSendToGw(&conv_, h, nullptr, conv_.hdr_version, conv_.hdr_len,
                             80 + static_cast<int>(data.size()));
    }
    int receive(unsigned char* data, int capacity, int timeout = 5000) {
        // The results start from values that show whether the engine touched them: received_ still
        // at -1 after a call means it gave up before reading. pings_ restarts at 0, so it counts
        // the pings of this one call.
        received_ = -1;
        cpic_rc_ = -1;
        pings_ = 0;
        return STIAsRcvFromGw(&conv_, header(), data, capacity, &received_, timeout, &pings_, &cpic_rc_);
    }
    void queue(const std::string& args) {
        // args is pasted into the command as it is, so it has to be complete key and value pairs
        // without a leading or trailing comma.
        gw_->command("queue", "\"conn\": " + std::to_string(conn_) + ", " + args);
    }
    void inject(const std::string& on, const std::string& fault) {
        // A fault is tied to a function name such as RECEIVE, not to a connection number, so it
        // needs no conn_.
        gw_->command("inject", "\"on\": \"" + on + "\", \"fault\": {" + fault + "}");
    }

    CONV_PROTO conv_{};
    std::vector<unsigned char> buffer_;
    int conn_ = 0;
    int received_ = -1;
    int cpic_rc_ = -1;
    unsigned char pings_ = 0;
    VUN_UTF16 host_[2] = {u'h', 0};
    VUN_UTF16 serv_[2] = {u's', 0};
};

TEST_F(Exchange, RequestsLeaveInTheAgreedVersion) {
    // Versions 1 and 5 have headers shorter than 80 bytes, while the headers of the other two are
    // checked against the same 80 bytes with zeros up to their length. Between them they cover
    // both ways the conversion can change the length.
    for (int version : {1, 5, 2, 4}) {
        open(version);
        ASSERT_EQ(request(F_ALLOCATE), 0);
        auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 5)");
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->num("hdr_len"), GwHdrLen2(static_cast<unsigned char>(version)));
        EXPECT_EQ(rec->num("version"), version);
        EXPECT_EQ(rec->str("conv_id"), "CONV0001");
        EXPECT_EQ(rec->num("uid"), -1);
        EXPECT_EQ(rec->num("info"), 1);
        // ConnIdx lies in bytes 78..79. A version-1 header ends after 76 bytes and a version-5
        // header after 78, so neither can carry it and the gateway sees -1 instead of 5.
        EXPECT_EQ(rec->num("conn_idx"), version == 1 || version == 5 ? -1 : 5);
        // Every byte: the version-6 header cut to the version's length, or
        // followed by zeros up to it.
        std::vector<unsigned char> want(80, 0);
        const unsigned char head[] = {static_cast<unsigned char>(version), F_ALLOCATE, 3, 0, 0xFF, 0xFF};
        std::memcpy(want.data(), head, sizeof head);
        // Byte 11 carries the process trace level, which depends on how the tests are run, so it
        // is read when the expectation is built.
        want[11] = static_cast<unsigned char>(ct_level.load());
        want[30] = SYNC_CPIC_FUNCTION;
        std::memcpy(want.data() + 40, "CONV0001", 8);
        const unsigned char indexes[] = {0xFF, 0xFF, 0, 5};
        std::memcpy(want.data() + 76, indexes, sizeof indexes);
        // Resizing last does the cutting and the padding in one step: version 1 loses all four
        // index bytes, version 5 loses the 0, 5 of the connection index, and a longer header gains
        // zeros at its end.
        want.resize(static_cast<size_t>(GwHdrLen2(static_cast<unsigned char>(version))), 0);
        EXPECT_EQ(rec->bytes("hex"), want);
        // The reply to an allocate is a bare header, so no destination is needed. received_ counts
        // the bytes as they came, in the connection's own header length, although the header left
        // in the area is a version-6 one by then.
        ASSERT_EQ(receive(nullptr, 0), 0);
        EXPECT_EQ(received_, GwHdrLen2(static_cast<unsigned char>(version)));
        EXPECT_EQ(header()[0], 6);  // read as version 6 from here on
        EXPECT_EQ(std::string(reinterpret_cast<char*>(header() + 69), 4), "4103");
        GwClose(conv_.gw_hdl);
        conv_.gw_hdl = -1;
    }
}

TEST_F(Exchange, AbsentIndexesOfOlderReplies) {
    // Byte 0 says version 5 and bytes 76..77 hold comm index 3. The two bytes behind would read as
    // connection index 0x1234 if the header were taken to be 80 bytes long.
    unsigned char v5[80] = {5, 9};
    v5[76] = 0;
    v5[77] = 3;
    v5[78] = 0x12;  // data behind a 78-byte header
    v5[79] = 0x34;
    // The version argument decides the answer, not byte 0: the same bytes give -1 when asked as
    // version 5 and 0x1234 when asked as version 6 or 4. As version 1 even the comm index at
    // 76..77 lies outside the header.
    EXPECT_EQ(GwReplyConnIdx(v5, 5), -1);
    EXPECT_EQ(GwReplyCommIdx(v5, 5), 3);
    EXPECT_EQ(GwReplyCommIdx(v5, 1), -1);
    EXPECT_EQ(GwReplyConnIdx(v5, 6), 0x1234);
    EXPECT_EQ(GwReplyConnIdx(v5, 4), 0x1234);
}

TEST_F(Exchange, SplitReplyTimesOutAndIsContinued) {
    open();
    // The first 40 bytes arrive at once and the rest 1500 ms later. A 1000 ms read therefore ends
    // between the two pieces, in the middle of the header.
    inject("RECEIVE", R"("split": [40], "pause_ms": 1500)");
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("text": "hello")");
    unsigned char data[100] = {};
    // A time-out gives -3 and leaves the count of bytes already read in partial_len. The next call
    // has to be given the same area, because those 40 bytes lie there and the read goes on behind
    // them.
    EXPECT_EQ(receive(data, 100, 1000), -3);
    EXPECT_EQ(conv_.partial_len, 40);
    EXPECT_EQ(receive(data, 100, 5000), 0);
    EXPECT_EQ(conv_.partial_len, 0);
    // The total covers both calls: 80 header bytes and the five of the text, not the 45 that the
    // second call read.
    EXPECT_EQ(received_, 85);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "hello");
}

TEST_F(Exchange, GatewayPingsAndNiProbesDuringARead) {
    open();
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    // Waiting for the gateway to record the request fixes the order: the ping goes out after the
    // request and before the queued reply, so the read meets the ping first.
    gw_->expect(R"("kind": "appc", "dir": "in", "function": 9)");
    // The ping's line names the gateway's handle (bytes 40..47) and its
    // system index, the comm index (76..77), not the conn index behind it.
    gw_->command("vunping",
                 "\"conn\": " + std::to_string(conn_) + R"(, "conv_id": "NIHDL042", "sysidx": 258)");
    queue(R"("text": "after ping")");
    unsigned char data[100] = {};
    FILE* file = std::tmpfile();
    conv_.trace_file = file;
    conv_.trace_level = 2;
    EXPECT_EQ(receive(data, 100), 0);
    // The slot lets go of the file before it is closed, because the receives that follow would
    // otherwise trace into a closed stream.
    conv_.trace_file = nullptr;
    const std::string lines = vuntest::StreamText(file);
    std::fclose(file);
    EXPECT_NE(lines.find("STIAsRcvFromGw: ping received. Remote NI handle(NIHDL042), remote sysidx (258)\n"),
              std::string::npos)
        << lines;
    // The ping is counted but does not end the call or add to its length: 80 header bytes and the
    // ten of "after ping" make 90.
    EXPECT_EQ(pings_, 1);
    EXPECT_EQ(received_, 90);

    // With select_served set, a ping ends the receive at once instead of letting it read on. The
    // result is the -3 of a time-out, so the ping count is what tells the two apart.
    conv_.select_served = 1;
    gw_->command("vunping", "\"conn\": " + std::to_string(conn_));
    EXPECT_EQ(receive(data, 100), -3);
    EXPECT_EQ(pings_, 1);
    conv_.select_served = 0;

    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    gw_->expect(R"("kind": "appc", "dir": "in", "function": 9)");
    // An NI probe is met during the read as well, and the gateway's record of an NI_PONG shows
    // that it was answered. The reply behind it is still delivered: 80 + 11 = 91 bytes.
    gw_->command("niping", "\"conn\": " + std::to_string(conn_));
    queue(R"("text": "after probe")");
    EXPECT_EQ(receive(data, 100), 0);
    EXPECT_EQ(received_, 91);
    EXPECT_TRUE(gw_->expect(R"("kind": "probe", "dir": "in", "probe": "NI_PONG")").has_value());
}

TEST_F(Exchange, WrongVersionAndShortReplies) {
    open();
    // The connection was agreed at version 6, so a reply header that says 5 is refused with -2
    // rather than converted. The detail text gives both versions and the gateway's host and
    // service.
    inject("RECEIVE", R"("version": 5)");
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("text": "longer than 2")");
    unsigned char data[100];
    EXPECT_EQ(receive(data, 100), -2);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "246");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_DETAIL)), "client version 6, gateway version 5 (h/s)");

    // 120 hex digits are 60 bytes, fewer than the 80 of this connection's header. The receive
    // fails with -1, and the error detail gives the number of bytes that did arrive.
    gw_->command("send",
                 "\"conn\": " + std::to_string(conn_) + ", \"hex\": \"" + std::string(120, '0') + "\"");
    EXPECT_EQ(receive(data, 100), -1);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "239");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_DETAIL)), "received incomplete data (60 bytes)");

    // A conversation whose connection is gone reads nothing.
    const NI_HDL hdl = conv_.gw_hdl;
    // The handle is hidden for one call only and put back afterwards, so that TearDown can still
    // close the connection. received_ keeps the -1 that receive() gave it.
    conv_.gw_hdl = -1;
    EXPECT_EQ(receive(data, 100), -1);
    EXPECT_EQ(received_, -1);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "237");
    conv_.gw_hdl = hdl;
}

TEST_F(Exchange, ErrorRecordsAndReturnCodes) {
    open();
    unsigned char data[100];
    // The fill byte 0xEE makes a write into the destination visible. A reply that carries an error
    // record must leave it as it was, even with a destination and a capacity given.
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("text": "ignored", "fault": {"err_info": {"component": "PARTNER", "error": "it broke"}, )"
          R"("appc_rc": 20, "vun_rc": 748})");
    // Clearing first makes sure that the component and text found afterwards came out of the
    // reply. The call itself returns 0, because the exchange worked; the partner's failure is
    // reported in cpic_rc_.
    ErrClear();
    EXPECT_EQ(receive(data, 100), 0);
    EXPECT_EQ(cpic_rc_, 20);
    EXPECT_EQ(data[0], 0xEE);  // no data moved
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "PARTNER");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "it broke");

    // A record too large for the thread's error information: read whole,
    // our own record instead, and the next reply is intact.
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("text": "ignored", "fault": {"err_info": {"component": "PARTNER"}, "err_pad": 600, )"
          R"("appc_rc": 20, "vun_rc": 748})");
    EXPECT_EQ(receive(data, 100), 0);
    // The record was read to its end although it could not be stored: 80 + 600 = 680. Had bytes
    // been left on the connection, the following reply would not start at its header.
    EXPECT_EQ(received_, 680);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "239");
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("text": "next")");
    EXPECT_EQ(receive(data, 100), 0);
    EXPECT_EQ(received_, 84);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 4), "next");

    ASSERT_EQ(request(F_RECEIVE, 100), 0);  // the info bit with rc 0: the bytes are data
    // 16 is the WITH_ERR_INFO bit. Without a return code beside it there is no record to unpack,
    // so the text reaches the caller as ordinary data.
    queue(R"("text": "plain", "fields": {"info": 16})");
    EXPECT_EQ(receive(data, 100), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "plain");

    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    // A cancel request is delivered in two ways: the code goes to the caller unchanged and the
    // slot remembers it in cancel_received, which is set to 0 before the call so that the change
    // shows.
    queue(R"("appc_rc": 10002)");
    conv_.cancel_received = 0;
    EXPECT_EQ(receive(data, 100), 0);
    EXPECT_EQ(cpic_rc_, 10002);
    EXPECT_EQ(conv_.cancel_received, 1);

    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("appc_rc": 20, "vun_rc": 236)");
    // The failure arrives without a record, so the engine writes one itself, with code 772 and the
    // gateway as its location. It needs the thread's location setting for that and has to put the
    // caller's text back afterwards.
    ErrSetMyLocation(u"%s", u"my own place");
    EXPECT_EQ(receive(data, 100), 0);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "772");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_LOCATION)), "VUN-Gateway on host h / s");
    EXPECT_EQ(U8(ErrGetMyLocation()), "my own place");
}

TEST_F(Exchange, LongReplyNeverWritesBeyondTheDestination) {
    open();
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t room = 28000;
    // The room is rounded up to whole pages, since protection works by page. With pages of 4096
    // bytes, 28000 becomes 7 pages or 28672 bytes, and one more page is mapped behind them.
    const size_t span =
        (room + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
    auto* region =
        static_cast<unsigned char*>(::mmap(nullptr, span + static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(::mprotect(region + span, static_cast<size_t>(page), PROT_NONE), 0);
    // Placing the destination at the end of the span, 672 bytes into it with 4096-byte pages,
    // makes its last byte border on the protected page. A copy of even one byte too many then
    // stops the test with a fault.
    unsigned char* dest = region + span - room;  // ends at the guard page
    ASSERT_EQ(request(F_RECEIVE, static_cast<int>(room)), 0);
    std::string big;
    // 33968 data bytes and the 80-byte header make 34048, the full length the engine asks for in
    // one read. The repeating alphabet lets a shifted copy show up in the comparison.
    for (int i = 0; i < 33968; ++i) big += static_cast<char>('a' + i % 26);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : big) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    queue("\"data\": \"" + hex + "\"");
    EXPECT_EQ(receive(dest, static_cast<int>(room)), 0);
    // received_ tells the length of the whole message, not of the part copied. A caller finds out
    // from it that 33968 - 28000 = 5968 bytes did not fit the destination.
    EXPECT_EQ(received_, 80 + 33968);
    EXPECT_EQ(std::memcmp(dest, big.data(), room), 0);
    // The rest stays in the header area right behind the part handed out.
    EXPECT_EQ(std::memcmp(header() + 80 + room, big.data() + room, 33968 - room), 0);
    ::munmap(region, span + static_cast<size_t>(page));
}

TEST_F(Exchange, OversizedMessageAndBlockingTimeout) {
    open();
    // The limit is set to the exact size of the largest reply, and the injected size is one above
    // it, so this tests the boundary itself.
    ASSERT_EQ(NiHdlSetMaxValidPacketLen(conv_.gw_hdl, 34048), 0);
    inject("RECEIVE", R"("size": 34049)");
    ASSERT_EQ(request(F_RECEIVE, 100), 0);
    queue(R"("text": "x")");
    unsigned char data[100];
    EXPECT_EQ(receive(data, 100), -1);

    // The function reports a time-out although the read was asked to wait without limit. For such
    // a read the time-out counts as an error, -1 with code 779, and not as the -3 that invites
    // another call.
    conv_.read_fn = [](NI_HDL, unsigned char*, int, int, int* read, int) {
        *read = 0;
        return int(NIETIMEOUT);
    };
    EXPECT_EQ(receive(data, 100, -1), -1);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "779");
}

TEST_F(Exchange, DrainBeforeTheClose) {
    struct Case {
        // What the gateway does after the deallocate decides the result: codes 474 and 731 become
        // 17 and 18, while silence and unrelated messages both give 0.
        const char* after;
        int result;
    } cases[] = {{"474", 17}, {"731", 18}, {"open", 0}, {"chatter", 0}};
    for (const Case& c : cases) {
        open();
        gw_->command("set", std::string("\"after_deallocate\": \"") + c.after + "\"");
        ASSERT_EQ(request(F_DEALLOCATE), 0);
        gw_->expect(R"("kind": "appc", "dir": "in", "function": 11)");
        // A drain read waits just 10 ms, so the gateway gets 50 ms to deliver its message first.
        // In the "open" case nothing is sent, and there is nothing to wait for.
        if (std::string(c.after) != "open") NiWait(50);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(STIReadPendingData(&conv_), c.result) << c.after;
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The drain is bounded by its count of reads and their time-outs: 64 reads of 10 ms wait
        // 640 ms at most, so a second is enough even for a gateway that keeps talking.
        EXPECT_LT(ms.count(), 1000) << c.after;
        GwClose(conv_.gw_hdl);
        conv_.gw_hdl = -1;
    }
    // A gateway ping met while draining is only traced: the thread keeps its
    // error information.
    open();
    gw_->command("set", R"("after_deallocate": "open")");
    ASSERT_EQ(request(F_DEALLOCATE), 0);
    gw_->expect(R"("kind": "appc", "dir": "in", "function": 11)");
    gw_->command("vunping", "\"conn\": " + std::to_string(conn_));
    NiWait(50);
    // The record is set after the ping has arrived and directly before the drain, so if it is
    // lost, the drain lost it.
    ErrSet(u"TESTCOMP", 3, u"here", 1, u"something failed", 99, u"");
    EXPECT_EQ(STIReadPendingData(&conv_), 0);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "TESTCOMP");
    // This setting is given without a connection number, so it is put back for whatever connects
    // to the same gateway afterwards.
    gw_->command("set", R"("after_deallocate": "close")");
}

TEST_F(Exchange, ErrorRecordToThePartner) {
    open();
    // The gateway is told to stay connected after a deallocate, because several of them go out on
    // this one connection and a close after the first would make the later sends fail.
    gw_->command("set", R"("after_deallocate": "open")");
    ErrSet(u"TESTCOMP", 3, u"here", 1, u"something failed", 99, u"");
    // The id differs from the slot's own CONV0001, which shows that the header takes the id handed
    // to the call.
    const unsigned char id[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    FILE* file = std::tmpfile();
    conv_.trace_file = file;
    conv_.trace_level = 2;
    vuntest::TraceFile process(2);
    EXPECT_EQ(STISendErrInfo(&conv_, id, 6, F_DEALLOCATE, 748, 17), 0);
    // The record sent is written to the slot's trace first.
    const std::string lines = vuntest::StreamText(file);
    const size_t at = lines.find("STISendErrInfo: \n");
    EXPECT_NE(at, std::string::npos) << lines;
    EXPECT_NE(lines.find("ERROR       something failed\n", at), std::string::npos) << lines;
    conv_.trace_file = nullptr;
    std::fclose(file);
    auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11)");
    ASSERT_TRUE(rec.has_value());
    // 0x11 is the synchronous function marker 0x01 together with the error record bit 0x10. The
    // last two arguments of the call arrive as vun_rc 748 and appc_rc 17, in that order.
    EXPECT_EQ(rec->num("info"), 0x11);
    EXPECT_EQ(rec->num("appc_rc"), 17);
    EXPECT_EQ(rec->num("vun_rc"), 748);
    EXPECT_EQ(rec->str("conv_id"), "12345678");
    EXPECT_EQ(rec->num("conn_idx"), -1);
    EXPECT_EQ(rec->num("protocol"), 3);
    // Equal lengths mean that the record is the only thing behind the header.
    EXPECT_EQ(rec->num("errinfo_len"), rec->num("data_len"));
    EXPECT_EQ(rec->str("err_component"), "TESTCOMP");
    EXPECT_EQ(rec->str("err_error"), "something failed");
    // The partner needs to know which host failed, so the record sent has the host name in its
    // location. The thread's own record keeps the plain location, as the checks below confirm.
    EXPECT_EQ(rec->str("err_location"), "CPIC (TCP/IP) on host " + U8(my_hostname));
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "TESTCOMP");  // the thread keeps its record
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_LOCATION)), "CPIC (TCP/IP) with Unicode");

    ErrClear();
    // With no error information in the thread, the same call sends the bare 80-byte header with
    // its codes, and the error record bit stays off.
    EXPECT_EQ(STISendErrInfo(&conv_, id, 6, F_DEALLOCATE, 0, 18), 0);
    rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11)");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->num("info"), 0x01);
    EXPECT_EQ(rec->num("len"), 80);
    EXPECT_FALSE(ErrIsAInfo());  // nothing to put back, nothing made up
    EXPECT_EQ(process.Text().find("ErrCpTo"), std::string::npos) << process.Text();

    // The own host name at its longest reaches the partner whole.
    VUN_UTF16 saved_host[CPIC_HOSTNAME_UNITS];
    std::memcpy(saved_host, my_hostname, sizeof saved_host);
    // One unit less than the array leaves room for the terminator, so the string with its
    // terminator fills my_hostname exactly and the copy of sizeof saved_host bytes reads no
    // further than the string.
    const std::u16string longest(CPIC_HOSTNAME_UNITS - 1, u'h');
    std::memcpy(my_hostname, longest.c_str(), sizeof saved_host);
    ErrSet(u"TESTCOMP", 3, u"here", 1, u"something failed", 99, u"");
    conv_.trace_level = 0;
    EXPECT_EQ(STISendErrInfo(&conv_, id, 6, F_DEALLOCATE, 748, 17), 0);
    conv_.trace_level = 2;
    // my_hostname is shared by the whole process, so it is restored right after the send and
    // before the assertion that could end the test.
    std::memcpy(my_hostname, saved_host, sizeof saved_host);
    rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11)");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->str("err_location"), "CPIC (TCP/IP) on host " + std::string(CPIC_HOSTNAME_UNITS - 1, 'h'));

    gw_->command("set", R"("after_deallocate": "close")");
    // Without an I/O handle the request fails with code 237. gw_hdl is left alone, and TearDown
    // closes the connection through it.
    conv_.io_hdl = -1;
    EXPECT_EQ(request(F_ALLOCATE), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "237");
}

// On a connection of an older header version, data and error records lie
// behind that version's header both ways: a reply's data reach the caller,
// a reply's record the thread, and the record sent follows the converted
// header, which carries the template's fields.
TEST_F(Exchange, OlderVersionsCarryDataAndRecordsBehindTheirHeader) {
    for (int version : {1, 2, 4, 5}) {
        SCOPED_TRACE(version);
        const auto v = static_cast<unsigned char>(version);
        const int hdr_len = GwHdrLen2(v);
        open(version);
        gw_->command("set", R"("after_deallocate": "open")");
        unsigned char data[100] = {};
        ASSERT_EQ(request(F_RECEIVE, 100), 0);
        queue(R"("text": "hello")");
        EXPECT_EQ(receive(data, 100), 0);
        // The length again counts the header as it was on the wire: 76 + 5 = 81 for version 1 and
        // 78 + 5 = 83 for version 5.
        EXPECT_EQ(received_, hdr_len + 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "hello");

        ASSERT_EQ(request(F_RECEIVE, 100), 0);
        queue(R"("fault": {"err_info": {"component": "PARTNER", "error": "it broke"}, )"
              R"("appc_rc": 20, "vun_rc": 748})");
        ErrClear();
        EXPECT_EQ(receive(data, 100), 0);
        EXPECT_EQ(cpic_rc_, 20);
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "PARTNER");
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "it broke");

        ErrSet(u"TESTCOMP", 3, u"here", 1, u"something failed", 99, u"");
        // A counter whose four bytes all differ shows both its place, bytes 22..25, and its byte
        // order: 1, 2, 3, 4 with the highest byte first.
        conv_.dt_counter = 0x01020304;
        const unsigned char id[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
        EXPECT_EQ(STISendErrInfo(&conv_, id, v, F_DEALLOCATE, 748, 17), 0);
        auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 11)");
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->str("err_component"), "TESTCOMP");
        EXPECT_EQ(rec->str("err_error"), "something failed");
        const std::vector<unsigned char> m = rec->bytes("hex");
        ASSERT_GT(m.size(), static_cast<size_t>(hdr_len));
        // The record's length is not fixed, so it is taken from the message itself: everything
        // behind the connection's own header. The same number has to be in header bytes 8..9, high
        // byte first; 300 would be 0x01, 0x2C.
        const size_t record = m.size() - static_cast<size_t>(hdr_len);
        EXPECT_EQ(rec->num("data_len"), static_cast<long long>(record));
        std::vector<unsigned char> want(80, 0);
        const unsigned char head[] = {v,
                                      F_DEALLOCATE,
                                      3,
                                      0,
                                      0xFF,
                                      0xFF,
                                      0,
                                      0,
                                      static_cast<unsigned char>(record >> 8),
                                      static_cast<unsigned char>(record)};
        std::memcpy(want.data(), head, sizeof head);
        want[11] = static_cast<unsigned char>(ct_level.load());
        const unsigned char counter[] = {1, 2, 3, 4};
        std::memcpy(want.data() + 22, counter, 4);
        want[30] = SYNC_CPIC_FUNCTION | WITH_ERR_INFO;
        // Both return codes are 32-bit values with the high byte first: 17 in bytes 32..35, and
        // 748, which is 0x02EC, in bytes 36..39.
        const unsigned char codes[] = {0, 0, 0, 17, 0, 0, 0x02, 0xEC};
        std::memcpy(want.data() + 32, codes, 8);
        std::memcpy(want.data() + 40, id, 8);
        // An error record header names neither a comm index nor a connection index, so bytes
        // 76..79 are 0xFF even though the slot has connection index 5. The resize below then cuts
        // or pads as for a request.
        std::fill(want.begin() + 76, want.end(), 0xFF);
        want.resize(static_cast<size_t>(hdr_len), 0);
        EXPECT_EQ(std::vector<unsigned char>(m.begin(), m.begin() + hdr_len), want);
        ErrClear();
        // The buffer made for this round's record is freed here, since the open() of the next
        // round sets the pointer to null.
        std::free(conv_.buffer);
        conv_.buffer = nullptr;
        GwClose(conv_.gw_hdl);
        conv_.gw_hdl = -1;
    }
    gw_->command("set", R"("after_deallocate": "close")");
}

}  // namespace

namespace {

// With the header trace on, a request is traced as it leaves (in the
// connection's version, with its block) and its reply as it came, before it
// is read as version 6.
TEST_F(Exchange, HeaderTraceOfARequestAndItsReply) {
    open(5);
    vuntest::TraceFile process(2);
    FILE* file = std::tmpfile();
    conv_.trace_file = file;
    conv_.trace_level = 2;
    conv_.trace_appchdr = 1;
    unsigned char* h = header();
    STIFillRequestHeader(&conv_, h, F_SEND_DATA);
    // The info flag announces a parameter block behind the data, and kParamsLen gives its size:
    // two 32-bit fields, 8 bytes. Flag, length and block have to agree.
    h[appc::kInfo] = SYNC_CPIC_FUNCTION | WITH_GW_VUN_PARAMS_HDR;
    h[appc::kVector] = F_V_SEND_DATA;
    GwPutInt16(h + appc::kParamsLen, 8);
    GwPutInt32(h + appc::kSendLength, 3);
    GwPutInt16(h + appc::kConnIdx, conv_.conn_idx);
    std::memcpy(h + 80, "abc", 3);
    // The block follows the data without a gap, at 80 + 3 = 83, so the message is 80 + 3 + 8 = 91
    // bytes long. The 33 in its first field is told apart from the data length 3 in the trace.
    unsigned char* block = h + 83;
    GwPutInt32(block, 33);
    GwPutInt32(block + 4, 0);
    ASSERT_EQ(STIAsSendToGw(&conv_, h, block, conv_.hdr_version, conv_.hdr_len, 91), 0);
    ASSERT_EQ(receive(nullptr, 0), 0);
    // The lines without their thread prefix and the time stamps between them.
    std::string text;
    std::istringstream lines(vuntest::StreamText(file));
    const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}");
    for (std::string line; std::getline(lines, line);) {
        // The thread prefix is removed before the time stamp test, because regex_match wants the
        // whole line to be a stamp. A line that merely contains one is kept.
        line = std::regex_replace(line, std::regex("^\\[Thr [^\\]]*\\] "), "");
        if (!std::regex_match(line, stamp)) text += line + "\n";
    }
    conv_.trace_file = nullptr;
    std::fclose(file);
    // The header in memory was given a connection index, but the trace shows -1 and version 5.
    // That can only be so if the header is traced after its conversion, as it leaves.
    const size_t sent = text.find(
        ">> reqtype     : APPC_REQ\n>> function    : SEND_DATA\n"
        ">> CommIdx     : -1\n>> ConnIdx     : -1\n>> Version     : 5\n");
    ASSERT_NE(sent, std::string::npos) << text;
    EXPECT_NE(text.find(">> Send Length : 3\n>> Send Length : 33\n", sent), std::string::npos) << text;
    // The search begins at the request's position, so the reply has to come later in the trace.
    // Its version line still says 5, while byte 0 of the area says 6 at the end: the trace is
    // written before the conversion.
    const size_t got = text.find(">> reqtype     : APPC_RESPONSE\n>> function    : SEND_DATA\n", sent);
    ASSERT_NE(got, std::string::npos) << text;
    EXPECT_NE(text.find(">> ConnIdx     : -1\n>> Version     : 5\n", got), std::string::npos) << text;
    EXPECT_NE(text.find(">> Req to Send : 0 (CM_REQ_TO_SEND_NOT_RECEIVED)\n", got), std::string::npos)
        << text;
    EXPECT_EQ(header()[0], 6);
}

TEST_F(Exchange, RawTraceNeverShowsThePassword) {
    open();
    gw_->command("set", R"("after_deallocate": "open")");
    vuntest::TraceFile process(2);
    FILE* file = std::tmpfile();
    conv_.trace_file = file;
    // The slot's highest level used here, together with raw and header tracing, produces the most
    // output a password could show up in.
    conv_.trace_level = 3;
    conv_.trace_raw = 1;
    conv_.trace_appchdr = 1;
    unsigned char* h = header();
    STIFillRequestHeader(&conv_, h, F_SET_SECURITY_PASSWORD);
    // The password fills bytes 48..55, and bytes 56..59 hold its length. Those are the bytes that
    // the trace has to cover with X.
    std::memcpy(h + 48, "s3cr3t!!", 8);
    GwPutInt32(h + 56, 8);
    ASSERT_EQ(STIAsSendToGw(&conv_, h, nullptr, 6, 80, 80), 0);
    auto rec = gw_->expect(R"("kind": "appc", "dir": "in", "function": 17)");
    ASSERT_TRUE(rec.has_value());
    // Masking must work on what is traced and not on the message, so the gateway still has to
    // receive the real bytes.
    EXPECT_EQ(rec->str("password"), "s3cr3t!!");  // the gateway gets it
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    std::fclose(file);
    conv_.trace_file = nullptr;
    EXPECT_NE(text.find("send raw data to gateway (appc header)"), std::string::npos);
    EXPECT_NE(text.find("XXXXXXXX"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    // A dump writes bytes as hex digits beside the characters, so masking the characters alone
    // would not be enough. The digits searched for are the first four bytes of the password.
    EXPECT_EQ(text.find("73336372"), std::string::npos);  // nor in hex
    gw_->command("set", R"("after_deallocate": "close")");
}

}  // namespace

namespace {

// The slot's write function as a seam: every request fails with one result.
int write_result = 0;
// The function writes nothing and leaves the count it was given untouched. Its result is a global,
// so tests that set a failure put it back to 0 for those that follow.
int FixedResultWrite(NI_HDL, const unsigned char*, int, int, int*, int) { return write_result; }
std::vector<std::pair<int, int>> waits;  // (time-out, mode) of the socket waiter

TEST_F(Exchange, FailedWriteAndTheSocketWaiter) {
    struct Case {
        const char* name;
        int rc;
        bool closes;
    } cases[] = {
        {"broken", NIECONN_BROKEN, true}, {"timeout", NIETIMEOUT, false}, {"invalid", NIEINVAL, false}};
    for (const Case& c : cases) {
        open();
        FILE* file = std::tmpfile();
        conv_.trace_file = file;
        conv_.trace_level = 2;
        const NI_HDL io = conv_.io_hdl;
        write_result = c.rc;
        conv_.write_fn = FixedResultWrite;
        conv_.write_fn_name = u"FixedResultWrite";
        {
            // The process trace runs at level 1 while the slot is at level 2, so the lines found
            // in the slot's file follow the slot's own level.
            vuntest::TraceFile process(1);
            EXPECT_EQ(request(F_ALLOCATE), CM_PRODUCT_SPECIFIC_ERROR) << c.name;
        }
        EXPECT_EQ(conv_.io_hdl, c.closes ? -1 : io) << c.name;
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), std::to_string(c.rc)) << c.name;
        const std::string text = vuntest::StreamText(file);
        EXPECT_NE(
            text.find(std::string("STIAsSendToGw: FixedResultWrite failed (") + U8(NiErrStr(c.rc)) + ")"),
            std::string::npos)
            << c.name << text;
        conv_.trace_file = nullptr;
        std::fclose(file);
        if (conv_.io_hdl == -1) conv_.io_hdl = io;
        GwClose(conv_.gw_hdl);
        conv_.gw_hdl = -1;
    }
    // The failed write's error line shows from the slot's level 1 on, the
    // printed error information from level 2.
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        open();
        FILE* file = std::tmpfile();
        conv_.trace_file = file;
        conv_.trace_level = level;
        write_result = NIEINVAL;
        conv_.write_fn = FixedResultWrite;
        conv_.write_fn_name = u"FixedResultWrite";
        {
            vuntest::TraceFile process(1);
            EXPECT_EQ(request(F_ALLOCATE), CM_PRODUCT_SPECIFIC_ERROR);
        }
        const std::string text = vuntest::StreamText(file);
        // Both checks compare found with expected, so they also fail if a line shows at a level
        // where it should not: level 0 must give neither line and level 1 the first alone.
        EXPECT_EQ(text.find("STIAsSendToGw: FixedResultWrite failed (NIEINVAL)") != std::string::npos,
                  level >= 1)
            << text;
        EXPECT_EQ(text.find("COMPONENT   NI (network interface)") != std::string::npos, level >= 2) << text;
        conv_.trace_file = nullptr;
        std::fclose(file);
        GwClose(conv_.gw_hdl);
        conv_.gw_hdl = -1;
    }
    write_result = 0;
    // The waiter hears of each blocking write (mode 4, no time-out) and read
    // (mode 3, the read's time-out).
    open();
    // The waiter is installed after open(), which keeps the waits of the connect out of the list.
    // It returns 0, and the reads and writes go on as usual.
    cpic_sock_waiter = [](int socket, int timeout, int mode) {
        if (socket >= 0) waits.emplace_back(timeout, mode);
        return 0;
    };
    ASSERT_EQ(request(F_ALLOCATE), 0);
    ASSERT_EQ(receive(nullptr, 0, 4000), 0);
    // The drain's reads: 10 ms each.
    EXPECT_EQ(STIReadPendingData(&conv_), 0);
    // The waiter is a process-wide pointer, so it is removed before other tests do their own reads
    // and writes.
    cpic_sock_waiter = nullptr;
    // The drain may read more than once, so the number of entries is a lower limit. It has to be
    // asserted, because the next lines index the first three.
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits[0], std::make_pair(-1, 4));
    EXPECT_EQ(waits[1], std::make_pair(4000, 3));
    EXPECT_EQ(waits[2], std::make_pair(10, 3));
}

// The table follows one rule: after the send, local_receive is set when streaming is on and the
// request contains a receive, and cleared otherwise. The trace line tells the change: from 0 to 1
// the next receive is local, from 1 to 0 it is normal again. A plain receive that stays local is
// traced too, a combined send and receive is not.
TEST_F(Exchange, StreamingMarksTheNextReceiveLocal) {
    struct Case {
        const char* name;
        unsigned char streaming, local_before, function, vector, local_after;
        const char* line;  // the ending of the line, or none
    } cases[] = {
        {"receive_starts_local", 1, 0, F_RECEIVE, 0, 1, "next CPIC RECEIVE is local"},
        {"send_alone_stays_normal", 1, 0, F_SEND_DATA, 0, 0, nullptr},
        {"send_ends_local", 1, 1, F_SEND_DATA, 0, 0, "normal CPIC RECEIVE"},
        {"async_receive_stays_local", 1, 1, F_ARECEIVE, 0, 1, "local CPIC RECEIVE"},
        {"send_and_receive_stay_local", 1, 1, F_VUN_SEND, F_V_SEND_DATA | F_V_RECEIVE, 1, nullptr},
        {"async_send_ends_local", 1, 1, F_AVUN_SEND, F_V_SEND_DATA, 0, "normal CPIC RECEIVE"},
        {"init_with_receive_starts_local", 1, 0, F_VUN_INIT, F_V_RECEIVE, 1, "next CPIC RECEIVE is local"},
        {"vector_without_receive", 1, 0, F_VUN_SEND, F_V_SEND_DATA, 0, nullptr},
        {"no_streaming", 0, 0, F_RECEIVE, 0, 0, nullptr},
        // Vector bits count only for the three functions that carry them.
        {"send_with_a_stray_receive_bit_ends_local", 1, 1, F_SEND_DATA, F_V_RECEIVE, 0,
         "normal CPIC RECEIVE"},
        {"receive_with_a_stray_send_bit_stays_local", 1, 1, F_RECEIVE, F_V_SEND_DATA, 1,
         "local CPIC RECEIVE"},
    };
    write_result = 0;
    for (const Case& c : cases) {
        CONV_PROTO conv{};
        // No connection is needed, as the write function is a substitute. The handle merely has to
        // differ from -1, with which a request fails before it is written.
        conv.io_hdl = 12345;
        conv.slot_index = -1;
        conv.write_fn = FixedResultWrite;
        conv.write_fn_name = u"FixedResultWrite";
        conv.streaming = c.streaming;
        conv.local_receive = c.local_before;
        const unsigned char id[8] = {'S', 'T', 'R', 'E', 'A', 'M', '0', '1'};
        CpicIdStore(conv.ext_conv_id_bits, id);
        FILE* file = std::tmpfile();
        conv.trace_file = file;
        conv.trace_level = 2;
        unsigned char h[80];
        STIFillRequestHeader(&conv, h, c.function);
        // The vector byte is set after the template, which fills the uninitialised array. Rows
        // with a stray bit depend on this byte really reaching the send.
        h[appc::kVector] = c.vector;
        EXPECT_EQ(STIAsSendToGw(&conv, h, nullptr, 6, 80, 80), 0) << c.name;
        EXPECT_EQ(conv.local_receive, c.local_after) << c.name;
        const std::string text = vuntest::StreamText(file);
        if (c.line != nullptr) {
            EXPECT_NE(
                text.find(std::string("STIAsSendToGw: streaming active for STREAM01, ") + c.line + "\n"),
                std::string::npos)
                << c.name << text;
        } else {
            EXPECT_EQ(text.find("streaming active"), std::string::npos) << c.name << text;
        }
        std::fclose(file);
    }
}

TEST_F(Exchange, RawTraceOfUserDataByLevel) {
    CONV_PROTO conv{};
    unsigned char message[90] = {6, F_SEND_DATA, 3};
    std::memcpy(message + 80, "ABCDEFGHIJ", 10);
    const int saved = cpic_trace_len;
    // The limit of four bytes is shorter than the ten letters sent. A dump of user data therefore
    // has to contain ABCD but not ABCDE. The variable is global and is restored at the end.
    cpic_trace_len = 4;
    // At level 2 the user data are a dump of length 0, which the dump writes
    // as nothing, not even its title.
    struct Case {
        int level;
        bool header, data;
    } cases[] = {{1, false, false}, {2, true, false}, {3, true, true}};
    for (const Case& c : cases) {
        FILE* file = std::tmpfile();
        conv.trace_file = file;
        conv.trace_level = c.level;
        STITrace(&conv, message, 3, 90, 1, 1, 0);
        const std::string text = vuntest::StreamText(file);
        EXPECT_EQ(text.find("send raw data to gateway (appc header)") != std::string::npos, c.header)
            << c.level;
        EXPECT_EQ(text.find("send raw data to gateway (user data)") != std::string::npos, c.data) << c.level;
        EXPECT_EQ(text.find("ABCD") != std::string::npos, c.data) << c.level << text;
        EXPECT_EQ(text.find("ABCDE"), std::string::npos) << c.level << text;
        std::fclose(file);
    }
    // A message of protocol 4 is dumped with its characters read as EBCDIC.
    unsigned char ebcdic[90] = {6, F_SEND_DATA, 4};
    std::memcpy(ebcdic + 80, "\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xD1", 10);
    FILE* file = std::tmpfile();
    conv.trace_file = file;
    conv.trace_level = 3;
    // Both messages go to the same slot, the EBCDIC one first. Finding ABCD twice shows that each
    // call goes by the protocol it is given and that the first leaves no effect on the second.
    STITrace(&conv, ebcdic, 4, 90, 1, 1, 0);
    STITrace(&conv, message, 3, 90, 1, 1, 0);
    const std::string text = vuntest::StreamText(file);
    const size_t first = text.find("ABCD");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("ABCD", first + 4), std::string::npos) << text;
    std::fclose(file);
    cpic_trace_len = saved;
}

}  // namespace

namespace {

// A scripted read function and the engine's clock: each read moves the clock
// on by its step and gives its result; the time-outs asked are kept.
struct ScriptedRead {
    int rc;
    int advance;        // seconds the clock moves during the read
    bool gateway_ping;  // the read brings one VUN_PING header
};
std::vector<ScriptedRead> script;
size_t script_at = 0;
std::vector<int> asked_timeouts;
time_t fake_now = 1000;
time_t FakeNow() { return fake_now; }
// Stands in for the transport: it notes the time-out asked for, takes the next step of the script
// and moves the clock before returning, so the engine sees that time as spent in the read. Past
// the end of the script it reports time-outs, which ends the engine's loop.
int ScriptRead(NI_HDL, unsigned char* buffer, int, int timeout, int* read, int) {
    asked_timeouts.push_back(timeout);
    const ScriptedRead step =
        script_at < script.size() ? script[script_at++] : ScriptedRead{NIETIMEOUT, 0, false};
    fake_now += step.advance;
    *read = 0;
    // A gateway ping is a header and nothing more, so exactly 80 bytes are handed over, zero
    // except for the version and the function.
    if (step.gateway_ping) {
        std::memset(buffer, 0, 80);
        buffer[0] = 6;
        buffer[1] = F_VUN_PING;
        *read = 80;
    }
    return step.rc;
}

TEST_F(Exchange, PingsDuringAReadCutTheRemainingTime) {
    struct Case {
        const char* name;
        int timeout;
        std::vector<ScriptedRead> reads;
        // The time left is the old time-out less the whole seconds that passed, and not below
        // zero. For two_pings 5000 becomes 4000 after one second and 2000 after two more; for
        // never_below_zero 2000 less 7000 becomes 0. A time-out of -1 is passed on unchanged.
        std::vector<int> timeouts;  // as the reads were asked
        const char* line;
        const char* absent = nullptr;  // a line the trace must not hold
        bool select_served = false;    // the waiting thread reads the rest
    } cases[] = {
        {"probe_after_three_seconds",
         5000,
         {{NIEPING, 3, false}},
         {5000, 2000},
         "STIAsRcvFromGw: NIEPING during read, timeout value adjusted: 2000 msecs\n"},
        {"gateway_ping_after_one_second",
         5000,
         {{0, 1, true}},
         {5000, 4000},
         "STIAsRcvFromGw: timeout value adjusted: 4000 msecs\n"},
        {"two_pings",
         5000,
         {{NIEPING, 1, false}, {0, 2, true}},
         {5000, 4000, 2000},
         "STIAsRcvFromGw: timeout value adjusted: 2000 msecs\n"},
        {"never_below_zero",
         2000,
         {{NIEPING, 7, false}},
         {2000, 0},
         "STIAsRcvFromGw: NIEPING during read, timeout value adjusted: 0 msecs\n"},
        {"within_the_second",
         5000,
         {{NIEPING, 0, false}},
         {5000, 5000},
         "STIAsRcvFromGw: NIEPING during read, timeout value adjusted: 5000 msecs\n"},
        {"no_time_out",
         -1,
         {{NIEPING, 3, false}, {0, 2, true}, {NIETIMEOUT, 0, false}},
         {-1, -1, -1},
         "STIAsRcvFromGw: NIEPING during read\n"},
        {"gateway_ping_without_time_out",
         -1,
         {{0, 2, true}, {NIETIMEOUT, 0, false}},
         {-1, -1},
         "STIAsRcvFromGw: ping received.",
         "during read"},
        // A select-served conversation goes back to the select set after a
        // probe or a ping instead of reading on.
        {"probe_of_a_select_served_conversation",
         5000,
         {{NIEPING, 1, false}},
         {5000},
         "STIAsRcvFromGw: return to set handle in NiSelSet\n",
         nullptr,
         true},
        {"gateway_ping_of_a_select_served_conversation",
         5000,
         {{0, 1, true}},
         {5000},
         "STIAsRcvFromGw: return to set handle in NiSelSet\n",
         nullptr,
         true},
    };
    // The engine reads this clock in place of the real one, so the seconds cost no waiting. It is
    // taken out again after the loop.
    CpicSetClockForTest(FakeNow);
    std::vector<unsigned char> area(GW_RCV_AREA_LEN);
    for (const Case& c : cases) {
        CONV_PROTO conv{};
        conv.gw_hdl = 12345;
        conv.slot_index = -1;
        conv.hdr_version = 6;
        conv.hdr_len = 80;
        conv.read_fn = ScriptRead;
        conv.read_fn_name = u"ScriptRead";
        // The flag starts at 1 so that its return to 0 is visible: a probe or a ping is enough to
        // clear it, even when no reply follows.
        conv.no_nicheck = 1;
        conv.select_served = c.select_served;
        FILE* file = std::tmpfile();
        conv.trace_file = file;
        conv.trace_level = 2;
        script = c.reads;
        script_at = 0;
        asked_timeouts.clear();
        const time_t began = fake_now;
        int received = -1, cpic_rc = -1;
        unsigned char pings = 0;
        // The script ends in a time-out: -3, or -1 (error 779) for a read without one.
        EXPECT_EQ(STIAsRcvFromGw(&conv, area.data(), nullptr, 0, &received, c.timeout, &pings, &cpic_rc),
                  c.timeout == -1 ? -1 : -3)
            << c.name;
        EXPECT_EQ(asked_timeouts, c.timeouts) << c.name;
        // NI probes and gateway pings count alike. Rows without a time-out list their final
        // time-out as a step of the script, and that one is subtracted.
        EXPECT_EQ(pings, c.reads.size() - (c.timeout == -1 ? 1 : 0)) << c.name;
        EXPECT_EQ(conv.no_nicheck, 0) << c.name;
        // The probe interval starts at the last read's start, or after it without a time-out.
        EXPECT_EQ(conv.ping_begin_interval, c.timeout == -1 ? fake_now : fake_now - c.reads.back().advance)
            << c.name;
        EXPECT_GE(conv.ping_begin_interval, began) << c.name;
        const std::string text = vuntest::StreamText(file);
        EXPECT_NE(text.find(c.line), std::string::npos) << c.name << text;
        if (c.absent != nullptr) {
            EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << text;
        }
        std::fclose(file);
    }
    CpicSetClockForTest(nullptr);
}

}  // namespace

namespace {

// Replies handed to the engine by a read function of the test: each read
// gives its bytes and its result.
struct CannedRead {
    int rc;
    std::vector<unsigned char> bytes;
};
std::vector<CannedRead> canned;
size_t canned_at = 0;
size_t canned_calls = 0;
std::vector<std::pair<int, int>> canned_asked;  // (length, time-out) of each read
// Delivers at most the length asked for and drops the rest of the step, so a row that needs the
// remainder of a long message lists it as a read of its own. Calls past the end of the list are
// counted too and report a time-out.
int CannedReadFn(NI_HDL, unsigned char* buffer, int length, int timeout, int* read, int) {
    ++canned_calls;
    canned_asked.emplace_back(length, timeout);
    const CannedRead step = canned_at < canned.size() ? canned[canned_at++] : CannedRead{NIETIMEOUT, {}};
    const int n = std::min(length, static_cast<int>(step.bytes.size()));
    if (n > 0) std::memcpy(buffer, step.bytes.data(), static_cast<size_t>(n));
    *read = n;
    return step.rc;
}

// A reply header with the two return codes and info byte, and data behind it.
std::vector<unsigned char> Reply(int appc_rc, int vun_rc, unsigned char info = 0,
                                 const std::string& data = "", unsigned char function = F_RECEIVE) {
    std::vector<unsigned char> h(80, 0);
    // The header is built as version 6. Tests that want another version overwrite byte 0 in the
    // copy they get.
    h[0] = 6;
    h[1] = function;
    h[appc::kInfo] = info;
    GwPutInt32(h.data() + appc::kAppcRc, appc_rc);
    GwPutInt32(h.data() + appc::kVunRc, vun_rc);
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

// A slot whose reads come from the canned list and whose lines go to a file.
struct CannedSlot {
    CONV_PROTO conv{};
    FILE* file = std::tmpfile();
    CannedSlot() {
        conv.gw_hdl = 12345;
        conv.io_hdl = 12345;
        conv.slot_index = -1;
        conv.hdr_version = 6;
        conv.hdr_len = 80;
        conv.protocol = 3;
        conv.read_fn = CannedReadFn;
        conv.read_fn_name = u"CannedReadFn";
        conv.trace_file = file;
        conv.trace_level = 2;
        canned_at = 0;
        canned_calls = 0;
        canned_asked.clear();
    }
    ~CannedSlot() { std::fclose(file); }
    std::string Text() { return vuntest::StreamText(file); }
};

// Whether the thread's own record survived (else its RC field, when given),
// and the lines the slot's trace holds and lacks.
void ExpectRecordAndLines(CannedSlot& slot, bool own_record_kept, const char* rc_field,
                          const std::vector<std::string>& lines, const std::vector<std::string>& absent) {
    // The tests set a record with component OWN beforehand, so another component means that the
    // engine replaced or cleared it. The comparison also fails if the record was kept where a
    // change was expected.
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)) == "OWN", own_record_kept);
    if (rc_field != nullptr) {
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), rc_field);
    }
    const std::string text = slot.Text();
    for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
    for (const std::string& line : absent) EXPECT_EQ(text.find(line), std::string::npos) << line << text;
}

TEST(ExchangeOutcomes, EachReadOutcomeGivesItsResultAndLines) {
    vuntest::TraceFile process(2);
    struct Case {
        const char* name;
        std::vector<CannedRead> reads;
        // The result tells whether the exchange itself worked. A reply that reports a failure
        // still gives 0, and its codes go to the caller; -1 and -3 are for reads that failed or
        // ran out of time.
        int result;
        int received;
        bool own_record_kept;            // the thread's record survives
        const char* rc_field;            // the thread's record's RC afterwards, or none
        std::vector<std::string> lines;  // in the slot's trace
        std::vector<std::string> absent;
    } cases[] = {
        {"time-out half way",
         {{NIETIMEOUT, std::vector<unsigned char>(40, 7)}},
         -3,
         0,
         true,
         nullptr,
         {"STIAsRcvFromGw: timeout value: 1000\n", "STIAsRcvFromGw: rcv length=34048, req length=100\n",
          "STIAsRcvFromGw: timeout during NiRead (40 bytes received)\n"},
         {"Receive from Gateway"}},
        {"broken connection",
         {{NIECONN_BROKEN, {}}},
         -1,
         0,
         false,
         "-6",
         {"*** ERROR => STIAsRcvFromGw: Read failed [kemocpic"},
         {"Receive from Gateway"}},
        {"reply longer than the read",
         {{NIETOO_SMALL, Reply(0, 0)}},
         -1,
         80,
         false,
         "-7",
         {"*** ERROR => STIAsRcvFromGw: Read failed [kemocpic"},
         {"Receive from Gateway"}},
        {"plain reply",
         {{0, Reply(0, 0, 0, "hello")}},
         0,
         85,
         true,
         nullptr,
         {"STIAsRcvFromGw: Receive from Gateway o.k. (85 bytes)\n"},
         {"appc rc =", "cancel request"}},
        {"cancel request",
         {{0, Reply(CM_CANCEL_REQUEST, 0)}},
         0,
         80,
         true,
         nullptr,
         {"STIAsRcvFromGw: Receive from Gateway o.k. (80 bytes)\n",
          "STIAsRcvFromGw: cancel request received\n"},
         {"appc rc ="}},
        {"deallocated normally",
         {{0, Reply(CM_DEALLOCATED_NORMAL, 0)}},
         0,
         80,
         true,
         nullptr,
         {"STIAsRcvFromGw: appc rc = CM_DEALLOCATED_NORMAL , vun rc = "},
         {"Return codes"}},
        {"failure without a record",
         {{0, Reply(CM_PRODUCT_SPECIFIC_ERROR, 236)}},
         0,
         80,
         false,
         "772",
         {"STIAsRcvFromGw: appc rc = CM_PRODUCT_SPECIFIC_ERROR , vun rc = "},
         {"with errinfo"}},
        {"failure with a record",
         {{0, {}}},  // the reply is built below
         0,
         -1,
         false,
         nullptr,
         {"STIAsRcvFromGw: Receive (with errinfo) from Gateway o.k.\n",
          "STIAsRcvFromGw: appc rc = CM_PRODUCT_SPECIFIC_ERROR , vun rc = "},
         {"Receive from Gateway o.k."}},
        // The info bit without a gateway code carries no record: data behind it.
        {"info bit without a gateway code",
         {{0, Reply(CM_PRODUCT_SPECIFIC_ERROR, 0, WITH_ERR_INFO, "data")}},
         0,
         84,
         false,
         "772",
         {"STIAsRcvFromGw: Receive from Gateway o.k. (84 bytes)\n"},
         {"with errinfo"}},
        // Only a ping of exactly one header is the gateway's: one with data is a reply.
        {"ping function with data behind",
         {{0, Reply(0, 0, 0, "data", F_VUN_PING)}},
         0,
         84,
         true,
         nullptr,
         {"STIAsRcvFromGw: Receive from Gateway o.k. (84 bytes)\n"},
         {"ping received"}},
    };
    // The partner's record for the last row.
    ErrSet(u"PARTNER", 3, u"there", 1, u"partner failed", 748, u"");
    unsigned char record[1000];
    int record_len = 0;
    // The thread's error information is the source of the conversion, so the partner's record is
    // set first and turned into network form here. The loop then replaces it with OWN, and the
    // partner's record exists only inside the reply.
    ASSERT_EQ(ErrCpIntToNet(record, &record_len, sizeof record), 0);
    auto with_record = Reply(CM_PRODUCT_SPECIFIC_ERROR, 748, WITH_ERR_INFO);
    with_record.insert(with_record.end(), record, record + record_len);
    // Row 7, counted from 0, is "failure with a record". The index goes by position, so a row
    // added above it has to move this number as well.
    cases[7].reads[0].bytes = with_record;
    cases[7].received = 80 + record_len;

    std::vector<unsigned char> area(GW_RCV_AREA_LEN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedSlot slot;
        canned = c.reads;
        // The record is set anew in each round, because some rows replace it and the next row's
        // check needs OWN to start from.
        ErrSet(u"OWN", 3, u"here", 1, u"own record", 5, u"");
        unsigned char data[100] = {};
        int received = -1, cpic_rc = -1;
        EXPECT_EQ(STIAsRcvFromGw(&slot.conv, area.data(), data, 100, &received, 1000, nullptr, &cpic_rc),
                  c.result);
        EXPECT_EQ(received, c.received);
        ExpectRecordAndLines(slot, c.own_record_kept, c.rc_field, c.lines, c.absent);
    }
    // A read continued after its time-out asks for the rest of the area.
    CannedSlot slot;
    // With 40 bytes already in the area, the read asks for 34048 - 40 = 34008. When it times out
    // with nothing new, the 40 stay on record for yet another attempt.
    slot.conv.partial_len = 40;
    canned = {{NIETIMEOUT, {}}};
    int received = -1, cpic_rc = -1;
    EXPECT_EQ(STIAsRcvFromGw(&slot.conv, area.data(), nullptr, 100, &received, 1000, nullptr, &cpic_rc), -3);
    EXPECT_NE(slot.Text().find("STIAsRcvFromGw: rcv length=34008, req length=100\n"), std::string::npos)
        << slot.Text();
    EXPECT_EQ(slot.conv.partial_len, 40);
}

// What the drain before a close reads: gateway pings, other messages, and an
// 80-byte message taken as a header that tells why the partner left.
// A gateway that keeps sending holds the drain for 64 reads at most.
TEST(ExchangeOutcomes, DrainStopsAfterSixtyFourReads) {
    vuntest::TraceFile process(2);
    CannedSlot slot;
    // The list holds more messages than the drain may take, so 36 of the 100 stay unread. At 20
    // bytes none of them is long enough for a header, and the result stays 0.
    canned.assign(100, CannedRead{0, std::vector<unsigned char>(20, 0x41)});
    EXPECT_EQ(STIReadPendingData(&slot.conv), 0);
    EXPECT_EQ(canned_calls, 64u);
}

// A write function that keeps what it was handed and the time-out it was asked.
std::vector<unsigned char> sent;
int sent_timeout = 0;
// The bytes are kept and reported as written even when write_result is a failure. A test can thus
// check what a failed request tried to send.
int CapturingWrite(NI_HDL, const unsigned char* data, int length, int timeout, int* written, int) {
    sent.assign(data, data + length);
    sent_timeout = timeout;
    *written = length;
    return write_result;
}

// The raw trace of a reply and of drained bytes is written by the process
// trace level: a reply's from level 2, drained bytes' from level 1.
TEST(ExchangeOutcomes, RawTraceFollowsTheProcessLevel) {
    struct Case {
        const char* name;
        // The slot's own level is 2 in all rows, from CannedSlot, so a dump that appears or not
        // can be due to the process level alone.
        int process_level;
        bool drain;
        bool dumped;
    } cases[] = {
        {"reply at level 1", 1, false, false},   {"reply at level 2", 2, false, true},
        {"drained at level 0", 0, true, false},  {"drained at level 1", 1, true, true},
        {"request at level 1", 1, false, false}, {"request at level 2", 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vuntest::TraceFile process(c.process_level);
        CannedSlot slot;
        slot.conv.trace_raw = 1;
        // The start of the row's name selects the request path, and the drain flag separates the
        // other two. Renaming a request row would change what it tests.
        const bool request = std::string(c.name).rfind("request", 0) == 0;
        canned = {{0, c.drain ? std::vector<unsigned char>(20, 0x41) : Reply(0, 0, 0, "hello")}};
        std::vector<unsigned char> area(GW_RCV_AREA_LEN);
        int received = -1, cpic_rc = -1;
        if (request) {
            slot.conv.write_fn = CapturingWrite;
            slot.conv.write_fn_name = u"CapturingWrite";
            STIFillRequestHeader(&slot.conv, area.data(), F_ALLOCATE);
            EXPECT_EQ(STIAsSendToGw(&slot.conv, area.data(), nullptr, 6, 80, 80), 0);
        } else if (c.drain) {
            EXPECT_EQ(STIReadPendingData(&slot.conv), 0);
        } else {
            EXPECT_EQ(STIAsRcvFromGw(&slot.conv, area.data(), nullptr, 0, &received, 1000, nullptr, &cpic_rc),
                      0);
        }
        const char* title = request ? "send raw data to gateway (appc header)"
                                    : "received raw data from gateway (appc header)";
        EXPECT_EQ(slot.Text().find(title) != std::string::npos, c.dumped) << slot.Text();
    }
}

// The location of the thread's records comes back whole after a reply's
// return code was recorded as the gateway's.
TEST(ExchangeOutcomes, LongLocationComesBackWhole) {
    vuntest::TraceFile process(2);
    // The location is copied into a string of the test, because the call below changes the setting
    // the pointer came from. A thread without a location gives a null pointer, which becomes an
    // empty text.
    const std::u16string before = ErrGetMyLocation() != nullptr ? ErrGetMyLocation() : u"";
    // One less than ERR_INFO_MAX leaves room for the terminator. At this length even one unit lost
    // while the location is saved and restored would show in the comparison.
    const std::u16string place(ERR_INFO_MAX - 1, u'p');  // the longest a location can be
    ErrSetMyLocation(u"%s", place.c_str());
    CannedSlot slot;
    canned = {{0, Reply(CM_PRODUCT_SPECIFIC_ERROR, 236)}};
    std::vector<unsigned char> area(GW_RCV_AREA_LEN);
    int received = -1, cpic_rc = -1;
    EXPECT_EQ(STIAsRcvFromGw(&slot.conv, area.data(), nullptr, 0, &received, 1000, nullptr, &cpic_rc), 0);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "772");
    EXPECT_EQ(U8(ErrGetMyLocation()), U8(place.c_str()));
    ErrSetMyLocation(u"%s", before.c_str());
}

// The gateway's host and service as the records of a refused reply show
// them: route passwords masked.
TEST(ExchangeOutcomes, RefusedRepliesMaskRoutePasswords) {
    vuntest::TraceFile process(2);
    // These are modifiable arrays because the slot's fields take non-constant pointers. One
    // password stands in the host route and one in the service, so both parts have to be masked.
    VUN_UTF16 host[] = u"/H/127.0.0.1/P/topsecret/H/gw";
    VUN_UTF16 serv[] = u"/W/pass2secret";
    std::vector<unsigned char> area(GW_RCV_AREA_LEN);
    auto wrong_version = Reply(0, 0);
    wrong_version[0] = 5;
    struct Case {
        const char* name;
        std::vector<unsigned char> reply;
        int result;
        const char* rc;
        int field;
        const char* shown;
    } cases[] = {
        {"wrong header version", wrong_version, -2, "246", ERR_FLD_DETAIL,
         "client version 6, gateway version 5 (/H/127.0.0.1/P/***/H/gw//W/***)"},
        {"return codes without a record", Reply(CM_PRODUCT_SPECIFIC_ERROR, 236), 0, "772", ERR_FLD_LOCATION,
         "VUN-Gateway on host /H/127.0.0.1/P/***/H/gw / /W/***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedSlot slot;
        slot.conv.gwhost = host;
        slot.conv.gwserv = serv;
        canned = {{0, c.reply}};
        int received = -1, cpic_rc = -1;
        EXPECT_EQ(STIAsRcvFromGw(&slot.conv, area.data(), nullptr, 0, &received, 1000, nullptr, &cpic_rc),
                  c.result);
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), c.rc);
        EXPECT_EQ(U8(ErrGetFld(c.field)), c.shown);
        // The search covers the slot's trace and the printed error information together. The word
        // looked for is part of both passwords, so a single search finds either.
        const std::string text = slot.Text() + U8(ErrPr());
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

// A gateway ping on a connection whose header lacks the comm index (version
// 1, 76 bytes) shows none, not the bytes an earlier reply left behind it.
TEST(ExchangeOutcomes, PingOfAShortHeaderShowsNoCommIndex) {
    vuntest::TraceFile process(2);
    CannedSlot slot;
    slot.conv.hdr_version = 1;
    slot.conv.hdr_len = GwHdrLen2(1);
    // The ping is as long as a version-1 header, 76 bytes, and so ends where the comm index would
    // begin.
    std::vector<unsigned char> ping(static_cast<size_t>(slot.conv.hdr_len), 0);
    ping[0] = 1;
    ping[1] = F_VUN_PING;
    std::memcpy(ping.data() + appc::kConvId, "NIHDL001", 8);
    auto reply = Reply(0, 0, 0, "data");
    reply[0] = 1;
    canned = {{0, ping}, {0, reply}};
    std::vector<unsigned char> area(GW_RCV_AREA_LEN);
    // The area is prepared with a value where a version-6 header has its comm index. The short
    // ping does not overwrite it, so an engine that looked there would trace 4660 instead of -1.
    GwPutInt16(area.data() + appc::kCommIdx, 0x1234);  // left by an earlier reply
    int received = -1, cpic_rc = -1;
    unsigned char pings = 0;
    EXPECT_EQ(STIAsRcvFromGw(&slot.conv, area.data(), nullptr, 0, &received, 1000, &pings, &cpic_rc), 0);
    EXPECT_EQ(pings, 1);
    EXPECT_NE(
        slot.Text().find("STIAsRcvFromGw: ping received. Remote NI handle(NIHDL001), remote sysidx (-1)\n"),
        std::string::npos)
        << slot.Text();
}

TEST(ExchangeOutcomes, DrainTellsWhatItRead) {
    vuntest::TraceFile process(2);
    std::vector<unsigned char> ping(80, 0);
    ping[0] = 6;
    ping[1] = F_VUN_PING;
    std::memcpy(ping.data() + appc::kConvId, "NIHDL002", 8);
    const unsigned char indexes[] = {0x01, 0x02, 0xFF, 0xFF};  // comm index 258, no conn index
    std::memcpy(ping.data() + appc::kCommIdx, indexes, sizeof indexes);
    struct Case {
        const char* name;
        std::vector<CannedRead> reads;
        // 17 stands for code 474 and 18 for code 731. Another abend code gives 0 and leaves the
        // thread without a record, which the empty RC field shows.
        int result;
        bool own_record_kept;
        const char* rc_field;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {"manual cancel",
         {{0, Reply(CM_DEALLOCATED_ABEND, 474)}},
         17,
         false,
         "474",
         {"StIReadPendingData: read pending data, 80 bytes\n",
          "StIReadPendingData: Receive errors from Gateway o.k.\n",
          "StIReadPendingData: appc rc = CM_DEALLOCATED_ABEND , vun rc = ",
          "StIReadPendingData: program manually canceled\n"},
         {}},
        {"gateway shutdown",
         {{0, Reply(CM_DEALLOCATED_ABEND, 731)}},
         18,
         false,
         "731",
         {"StIReadPendingData: gateway shutdown\n"},
         {"manually"}},
        {"other reason clears",
         {{0, Reply(CM_DEALLOCATED_ABEND, 236)}},
         0,
         false,
         "",
         {"StIReadPendingData: Receive errors from Gateway o.k.\n"},
         {"manually", "shutdown"}},
        {"data that are no header",
         {{0, std::vector<unsigned char>(20, 0x41)}, {NIEPING, {}}, {0, ping}},
         0,
         true,
         nullptr,
         {"StIReadPendingData: read pending data, 20 bytes\n",
          "StIReadPendingData: ping received. Remote NI handle(NIHDL002), remote sysidx (258)\n"},
         {"Receive errors", "read pending data, 80 bytes"}},
        {"probe answered", {{NIEPING, {}}}, 0, true, nullptr, {}, {"read pending data", "ping received"}},
        // A message longer than a header: its first 80 bytes are the header, and
        // the drain goes on with the rest NI kept.
        {"message longer than a header",
         {{NIETOO_SMALL, Reply(CM_DEALLOCATED_ABEND, 731, 0, "tail")}, {0, {'t', 'a', 'i', 'l'}}},
         18,
         false,
         "731",
         {"StIReadPendingData: read pending data, 80 bytes\n", "StIReadPendingData: gateway shutdown\n",
          "StIReadPendingData: read pending data, 4 bytes\n"},
         {"manually"}},
        {"quiet", {}, 0, true, nullptr, {}, {"read pending data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CannedSlot slot;
        slot.conv.no_nicheck = 1;
        const time_t before = CpicNowSeconds();
        // The interval is set 100 seconds back, so a restart is seen as a value no older than the
        // moment before the drain. The quiet row has to leave it exactly where it was.
        slot.conv.ping_begin_interval = before - 100;
        canned = c.reads;
        ErrSet(u"OWN", 3, u"here", 1, u"own record", 5, u"");
        EXPECT_EQ(STIReadPendingData(&slot.conv), c.result);
        // Whatever came from the gateway, a probe's answer too, restarts the probe interval.
        if (c.reads.empty()) {
            EXPECT_EQ(slot.conv.ping_begin_interval, before - 100);
        } else {
            EXPECT_GE(slot.conv.ping_begin_interval, before);
        }
        // Every read was made, and the time-out after them ends the drain;
        // each asks for one header's bytes within 10 ms.
        EXPECT_EQ(canned_calls, c.reads.size() + 1);
        for (const auto& asked : canned_asked) EXPECT_EQ(asked, std::make_pair(80, 10));
        EXPECT_EQ(slot.conv.no_nicheck, c.reads.empty() ? 1 : 0);
        ExpectRecordAndLines(slot, c.own_record_kept, c.rc_field, c.lines, c.absent);
    }
}

// The header bytes the canned slots' requests share: version and function,
// protocol 3, no slot index, the process trace level (2), the distributed-
// trace counter 0x01020304 and the synchronous function marker.
std::vector<unsigned char> CannedRequestHeader(unsigned char version, unsigned char function) {
    // The result is the full 80 bytes with zeros wherever nothing is set. Callers fill in ids,
    // codes and indexes at their version-6 places and cut to a shorter version last.
    std::vector<unsigned char> want(80, 0);
    want[0] = version;
    want[1] = function;
    want[2] = 3;
    want[4] = want[5] = 0xFF;
    want[11] = 2;
    want[22] = 1;
    want[23] = 2;
    want[24] = 3;
    want[25] = 4;
    want[30] = SYNC_CPIC_FUNCTION;
    return want;
}

// The short requests leave byte for byte as the request template has them:
// the gateway's conversation id, 80 in bytes 48..51, no slot index and the
// conversation's connection index; a version-5 connection drops ConnIdx.
// The write waits without limit.

TEST(ExchangeOutcomes, ShortRequestsByteForByte) {
    struct Case {
        const char* name;
        unsigned char function;
        unsigned char version;
        int write_rc;
    } cases[] = {
        {"withdraw accept", F_VUN_UNACCPTP, 6, 0},
        {"unregister", F_VUN_UNREGTP, 6, 0},
        {"accept", F_VUN_ACCPTP, 6, 0},
        {"version 5", F_VUN_UNACCPTP, 5, 0},
        {"failed write", F_VUN_UNREGTP, 6, NIECONN_BROKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vuntest::TraceFile process(2);
        CannedSlot slot;
        slot.conv.hdr_version = c.version;
        slot.conv.hdr_len = GwHdrLen2(c.version);
        // The two bytes of 0x1267 differ, so their order shows at 78..79 as 0x12, 0x67.
        slot.conv.conn_idx = 0x1267;
        slot.conv.dt_counter = 0x01020304;
        slot.conv.write_fn = CapturingWrite;
        slot.conv.write_fn_name = u"CapturingWrite";
        // The slot gets two different ids, so bytes 40..47 tell which of them was sent. It has to
        // be the gateway's, not the local one.
        const unsigned char gw[8] = {'G', 'W', 'C', 'O', 'N', 'V', '0', '1'};
        const unsigned char ext[8] = {'L', 'O', 'C', 'A', 'L', '0', '0', '1'};
        CpicIdStore(slot.conv.gw_conv_id_bits, gw);
        CpicIdStore(slot.conv.ext_conv_id_bits, ext);
        write_result = c.write_rc;
        sent.clear();
        sent_timeout = 0;
        // Any failure of the write comes back as the same return code. The write result is put
        // back to 0 right after the call.
        EXPECT_EQ(STISendToGw(c.function, &slot.conv), c.write_rc == 0 ? 0 : CM_PRODUCT_SPECIFIC_ERROR);
        write_result = 0;
        std::vector<unsigned char> want = CannedRequestHeader(c.version, c.function);
        std::memcpy(want.data() + 40, gw, 8);
        want[51] = 80;
        want[76] = want[77] = 0xFF;
        want[78] = 0x12;
        want[79] = 0x67;
        // For version 5 the header ends after 78 bytes, which takes off the 0x12, 0x67 just set.
        // The failed write is compared as well, since the bytes were captured before the failure
        // was returned.
        want.resize(static_cast<size_t>(GwHdrLen2(c.version)));
        EXPECT_EQ(sent, want);
        EXPECT_EQ(sent_timeout, -1);
        const std::string text = slot.Text();
        const std::string ok =
            std::string("STISendToGw: sent request ") + U8(GwFuncName(c.function)) + " to gateway\n";
        EXPECT_EQ(text.find(ok) != std::string::npos, c.write_rc == 0) << text;
        EXPECT_EQ(text.find("STIAsSendToGw: Send to Gateway o.k.\n") != std::string::npos, c.write_rc == 0)
            << text;
    }
}

// The error record's header without a record, byte for byte: protocol 3
// whatever the slot's, the id as given (its eight bytes, no more), both codes,
// and the conn index left at -1 although the slot has one.
TEST(ExchangeOutcomes, ErrorRecordHeaderByteForByte) {
    vuntest::TraceFile process(2);
    CannedSlot slot;
    slot.conv.protocol = 4;
    slot.conv.conn_idx = 0x1267;
    slot.conv.dt_counter = 0x01020304;
    slot.conv.write_fn = CapturingWrite;
    slot.conv.write_fn_name = u"CapturingWrite";
    // The ninth byte belongs to no id. If more than eight were copied, the Z would appear in byte
    // 48, where a zero is expected.
    const unsigned char id[9] = {'P', 'A', 'R', 'T', 'N', 'E', 'R', '9', 'Z'};
    ErrClear();
    sent.clear();
    // The codes are chosen so that their bytes can be told apart: -2 becomes FF FF FF FE in bytes
    // 32..35, and 0x0102A0B0 becomes 01 02 A0 B0 in bytes 36..39.
    EXPECT_EQ(STISendErrInfo(&slot.conv, id, 6, F_DEALLOCATE, 0x0102A0B0, -2), 0);
    std::vector<unsigned char> want = CannedRequestHeader(6, F_DEALLOCATE);
    want[32] = want[33] = want[34] = 0xFF;
    want[35] = 0xFE;
    want[36] = 0x01;
    want[37] = 0x02;
    want[38] = 0xA0;
    want[39] = 0xB0;
    std::memcpy(want.data() + 40, id, 8);
    want[76] = want[77] = want[78] = want[79] = 0xFF;
    EXPECT_EQ(sent, want);
    EXPECT_FALSE(ErrIsAInfo());
    std::free(slot.conv.buffer);  // the slot's message buffer, made for the record
}

// A probe cut short that the keep-alive cannot complete (here: the slot is
// no conversation it knows) holds the request back, whether bytes of it were
// written or none yet: the request's bytes would split the probe's frame.
TEST(ExchangeOutcomes, ProbeLeftInPartHoldsTheRequestBack) {
    struct Case {
        const char* name;
        int written;
        int pending;
    } cases[] = {{"bytes written", 3, 1}, {"none written yet", 0, 1}, {"written, not marked", 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vuntest::TraceFile process(2);
        CannedSlot slot;
        slot.conv.write_fn = CapturingWrite;
        slot.conv.write_fn_name = u"CapturingWrite";
        const unsigned char id[8] = {'N', 'O', 'T', 'K', 'N', 'O', 'W', 'N'};
        CpicIdStore(slot.conv.ext_conv_id_bits, id);
        slot.conv.ping_written = c.written;
        slot.conv.ping_pending = c.pending;
        // A single marker byte stands in for earlier output. The write function would replace it,
        // so finding it unchanged shows that the write was not called.
        sent.assign(1, 0xEE);
        // Room for two headers, with the request in the second half, gives the same layout as
        // header() in the connected tests: one header's length free in front.
        std::vector<unsigned char> area(2 * appc::kLen);
        STIFillRequestHeader(&slot.conv, area.data() + appc::kLen, F_ALLOCATE);
        EXPECT_EQ(STIAsSendToGw(&slot.conv, area.data() + appc::kLen, nullptr, 6, 80, 80),
                  CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(sent, std::vector<unsigned char>(1, 0xEE));  // nothing written
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "224");
        // Holding the request back does not give up the connection: the handle stays, unlike after
        // a write that found the connection broken.
        EXPECT_EQ(slot.conv.io_hdl, 12345);
        const std::string text = slot.Text();
        EXPECT_EQ(text.find("Send to Gateway o.k."), std::string::npos) << text;
    }
}

}  // namespace
