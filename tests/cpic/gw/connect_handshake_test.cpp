// The connect handshake and the smaller gateway calls against the Python test
// gateway: every expected byte comes from its records or is typed here.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_fixture.h"
#include "cpic/gw/gateway_io.h"
#include "names/names_internal.h"
#include "ni/api/ni_calls.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"
#include "support/closed_port.h"
#include "support/test_gateway.h"
#include "support/trace_file.h"

namespace {

using cpictest::U16;
using cpictest::U8;
using vuntest::Json;
using vuntest::TestGateway;

// One element per char of the string, embedded zeros included, because the range comes from the
// string's own length and not from a terminator.
std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Most tests here share one pattern: give the gateway a command for its next connect, call
// connect(), then compare the members and the gateway's record. The members hold one handshake at
// a time, so a test that connects again closes hdl_ first; connect() overwrites the old value
// without closing it.
class Handshake : public gwtest::GatewayTest {
protected:
    void SetUp() override { GatewayTest::SetUp(); }
    // One handshake of the given type to 127.0.0.1; the results in the members.
    int connect(unsigned char type = GW_NORMAL_CLIENT, const std::u16string& tp = u"ZADOVED",
                const std::u16string& host = u"127.0.0.1", const VUN_UTF16* service = nullptr) {
        // The results start from values a good handshake replaces, so an output the call leaves
        // unwritten shows up as -1 or 0 instead of as the value of the previous handshake.
        hdl_ = io_ = -1;
        version_ = info_ = info2_ = 0;
        snc_ = -1;
        // Filling by byte gives every 16-bit unit the value 0xAAAA. Units 0 to 3 are the code
        // page, and unit 4 is compared with 0xAAAA afterwards to show that nothing was written
        // past them.
        std::memset(codepage_, 0xAA, sizeof codepage_);
        // The 5000 ms given here turn up again in expected texts, as "(timeout=5000)" in the trace
        // and "timeout 5000 msecs" in the error detail. Changing the number means changing those
        // as well.
        int rc = GwIConnect(type, host.c_str(), nullptr, service != nullptr ? service : port_.c_str(),
                            my_host_.c_str(), &local_, tp.c_str(), nullptr, &hdl_, &io_, 0, &version_,
                            &duration_, &info_, &info2_, 5000, &snc_, -1, nullptr, codepage_, -1);
        return rc;
    }
    void TearDown() override {
        // Zero is a valid NI handle, hence the test for >= 0. A test that closes hdl_ itself sets
        // it to -1 afterwards or connects again, otherwise this would close the same number twice.
        if (hdl_ >= 0) GwClose(hdl_);
    }
    // Fetches the gateway's record of a connect. A missing record counts as a failure but does not
    // stop the test: the caller gets an empty Json, and its own comparison then fails too instead
    // of reading an empty optional.
    Json connectRecord() {
        auto rec = gw_->expect(R"("kind": "connect")");
        EXPECT_TRUE(rec.has_value());
        return rec.value_or(Json{});
    }
    NI_HDL hdl_ = -1;
    NI_HDL io_ = -1;
    // A member and not a constant, because the tests of the registration block replace it with
    // host names at and beyond the field's limit and then put this one back.
    std::u16string my_host_ = u"myhost";
    NI_NODEADDR local_{};
    unsigned char version_ = 0, info_ = 0, info2_ = 0;
    // Receives the ping-pong time in microseconds, the same number the trace prints as "usec for
    // ping pong".
    unsigned duration_ = 0;
    int snc_ = -1;
    // Four units and one more that the handshake must leave alone.
    VUN_UTF16 codepage_[5];
};

// Spells out the version 2 buffer byte by byte: version and type, 8 address bytes, 10 of program
// name, 4 of code page, 6 that end in the second accept byte, 24 of blank-padded texts, then 4
// more. That is 2 + 8 + 10 + 4 + 6 + 24 + 4 = 58, and zeros fill the rest up to 64.
TEST_F(Handshake, NormalClientOverIPv4SendsTheTypedBuffer) {
    ASSERT_EQ(connect(), 0);
    std::vector<unsigned char> want = {2, 3, 127, 0, 0, 1, 0, 0, 0, 0};
    // The explicit length 10 keeps the three zeros; built from the literal alone, the string would
    // stop at the first of them and the field would be 7 bytes long.
    for (unsigned char c : bytes(std::string("ZADOVED\0\0\0", 10))) want.push_back(c);
    for (unsigned char c : bytes("1100")) want.push_back(c);
    want.insert(want.end(), {0, 0, 0, 0, 0, 0x06});
    // Unlike the zero-filled 10-byte name above, these fields are padded with blanks: 8 bytes of
    // host, 8 of program name and 8 for a conversation id, which is blank because none was given.
    for (unsigned char c : bytes("myhost  ZADOVED         ")) want.push_back(c);
    // Offsets 54 to 57: the header version 6, the own accept bits 0xCB, and the connection index
    // -1 as two 0xFF bytes.
    want.insert(want.end(), {6, 0xCB, 0xFF, 0xFF});
    // Checked before the resize, which would otherwise hide a miscount in the typed bytes by
    // padding or cutting them to 64.
    ASSERT_EQ(want.size(), 58u);
    want.resize(64, 0);
    EXPECT_EQ(connectRecord().bytes("hex"), want);
    EXPECT_EQ(io_, hdl_);
    EXPECT_EQ(version_, 6);
    // This is what the gateway answered, not the 0xCB that was sent. Bit 0x10 is set in 0xFB and
    // bit 0x04 is not, which agrees with the code page being taken and snc_ being 0 below.
    EXPECT_EQ(info_, 0xFB);
    EXPECT_EQ(info2_, 0x0E);
    EXPECT_EQ(snc_, 0);
    EXPECT_EQ(std::u16string(codepage_, 4), u"4103");
    // The local address comes back in the IPv4-mapped IPv6 form: bytes 10 and 11 are 0xFF and the
    // IPv4 address starts at byte 12, so 127 is the first part of 127.0.0.1.
    EXPECT_EQ(local_.addr[10], 0xFF);
    EXPECT_EQ(local_.addr[12], 127);
}

TEST_F(Handshake, LongProgramNameIsCutInBothFields) {
    ASSERT_EQ(connect(GW_NORMAL_CLIENT, u"LONGPROGRAM1"), 0);
    auto rec = connectRecord().bytes("hex");
    ASSERT_EQ(rec.size(), 64u);
    // The 12 characters of LONGPROGRAM1 are cut differently in the two places. The 10-byte field
    // keeps 9 and a terminating zero, while the 8-byte field at offset 38 is filled with 8
    // characters and has no terminator.
    EXPECT_EQ(std::string(rec.begin() + 10, rec.begin() + 20), std::string("LONGPROGR\0", 10));
    EXPECT_EQ(std::string(rec.begin() + 38, rec.begin() + 46), "LONGPROG");
}

TEST_F(Handshake, AnswerSettings) {
    // Two bits of accept_info steer the outcome. With 0x10 the answer's code page is taken over;
    // with 2 it is ignored although one was sent, and the output is zeroed. With 0x04 snc_ becomes
    // 1. The last row changes just the version, so the default 0xFB and its code page stay.
    struct Case {
        const char* answer;
        unsigned char version, info;
        int snc;
        std::u16string codepage;
    } cases[] = {
        {R"("accept_info": 16, "codepage": "4103")", 6, 0x10, 0, u"4103"},
        {R"("accept_info": 2, "codepage": "4103")", 6, 0x02, 0, std::u16string(4, u'\0')},
        {R"("accept_info": 4)", 6, 0x04, 1, std::u16string(4, u'\0')},
        {R"("version": 5)", 5, 0xFB, 0, u"4103"},
    };
    for (const Case& c : cases) {
        // The row's settings and "once" are joined into one command, so the answer applies to the
        // connect that follows and does not leak into the next row.
        gw_->command("connect", std::string(c.answer) + R"(, "once": true)");
        vuntest::TraceFile trace(2);
        ASSERT_EQ(connect(), 0) << c.answer;
        EXPECT_EQ(version_, c.version);
        EXPECT_EQ(info_, c.info);
        EXPECT_EQ(snc_, c.snc);
        EXPECT_EQ(std::u16string(codepage_, 4), c.codepage) << c.answer;
        EXPECT_EQ(codepage_[4], 0xAAAA) << c.answer;
        // A code page that stayed zero must not be traced, so the line is expected exactly when
        // the first unit is not zero.
        const bool shown = c.codepage[0] != 0;
        EXPECT_EQ(trace.Text().find("GwIConnCheckAnsw: rem code page: >" + U8(c.codepage.c_str()) + "<\n") !=
                      std::string::npos,
                  shown)
            << trace.Text();
        GwClose(hdl_);
        // Back to -1 because TearDown closes whatever hdl_ still holds, and an assertion may leave
        // the loop early.
        hdl_ = -1;
    }
}

TEST_F(Handshake, EchoFlagWritesTheAnswerBack) {
    // With the echo flag set in the answer, the handshake writes the answer back on the same
    // connection before it reports success. The gateway records what arrived, here the 64 bytes of
    // a version 2 answer.
    gw_->command("connect", R"("echo": 1, "once": true)");
    ASSERT_EQ(connect(), 0);
    auto echo = gw_->expect(R"("kind": "echo")");
    ASSERT_TRUE(echo.has_value());
    EXPECT_TRUE(echo->truth("echo_ok"));
    EXPECT_EQ(echo->num("len"), 64);
    // An answer longer than the buffer sent goes back in the length it came in.
    GwClose(hdl_);
    gw_->command("connect", R"("echo": 1, "length": 100, "once": true)");
    ASSERT_EQ(connect(), 0);
    echo = gw_->expect(R"("kind": "echo")");
    ASSERT_TRUE(echo.has_value());
    EXPECT_TRUE(echo->truth("echo_ok"));
    EXPECT_EQ(echo->num("len"), 100);
}

// The answer's lines and the information call's line show from level 2 on.
TEST_F(Handshake, AnswerLinesByLevel) {
    // Both levels run the same calls. Running just level 2 would not notice a line that also leaks
    // out at level 1.
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        vuntest::TraceFile trace(level);
        // 20 is 0x14, that is 0x10 plus 0x04, so a single answer brings out both the code page
        // line and the line that reports GW_ACCEPT_SNC.
        gw_->command("connect", R"("accept_info": 20, "codepage": "4103", "once": true)");
        ASSERT_EQ(connect(), 0);
        GwClose(hdl_);
        hdl_ = -1;
        // Length 64 is the bare version 2 answer with no error record behind it, so the refusal
        // rests on the code 748 alone.
        gw_->command("connect", R"("error": 748, "length": 64, "once": true)");
        EXPECT_EQ(connect(), TP_REG_ACCESS_DENIED);
        gw_->command("connect", R"("info": "00050007", "once": true)");
        unsigned char info[4] = {};
        ASSERT_EQ(GwInfo(u"127.0.0.1", port_.c_str(), info), 0);
        // The port has no listener, so the connect is refused at once and no time-out has to run
        // out.
        const vuntest::ClosedPort refused;
        EXPECT_EQ(GwInfo(u"127.0.0.1", refused.c_str(), info), GW_CONNECT_FAILED);
        EXPECT_EQ(connect(GW_NORMAL_CLIENT, u"ZADOVED", u"127.0.0.1", refused.c_str()), GW_CONNECT_FAILED);
        // The text is taken once, after the good handshake, the refused ones and the information
        // calls, because the list below mixes the lines of all of them.
        const std::string text = trace.Text();
        const std::string gw = "127.0.0.1 / " + U8(port_.c_str());
        for (const std::string& line :
             {"GwIConnect: connect to gateway " + gw + " (timeout=5000)\n",
              std::string("GwIGenConnBuffer2: vers=2\n"),
              std::string("GwIGenConnBuffer2: my accept_info: 0xCB (EINFO PING CONN_EINFO EXTINITOPT "),
              std::string("GwIGenConnBuffer2: my accept_info2: 0x6 (STREAM RFCDEST"),
              "GwIConnect: connect to gateway " + gw + " o.k.\n", std::string(" usec for ping pong\n"),
              std::string("GwIConnCheckAnsw: rem appc conn version: 2\n"),
              std::string("GwIConnCheckAnsw: rem appchdr version: 6\n"),
              std::string("GwIConnCheckAnsw: rem accept_info: 0x14 ("),
              std::string("GwIConnCheckAnsw: rem code page: >4103<\n"),
              std::string("GwIConnCheckAnsw: rem echo data: 0\n"),
              std::string("GwIConnCheckAnsw: found GW_ACCEPT_SNC\n"),
              std::string("GwIConnCheckAnsw: received error code 748 ("),
              std::string("GwIConnCheckAnsw: rem accept_info2: 0x"),
              "GwInfo: get information about gateway >127.0.0.1< >" + U8(port_.c_str()) + "<\n",
              "GwInfo: no connect to gateway 127.0.0.1 / " + U8(refused.c_str()) + " (rc=",
              "GwIConnect: GwConnect to 127.0.0.1 / " + U8(refused.c_str()) +
                  " failed (rc=NIECONN_REFUSED)\n"})
            EXPECT_EQ(text.find(line) != std::string::npos, level >= 2) << line << text;
    }
}

// The check call's lines show from level 2 on (its connections stay apart
// from the answers set for the handshakes above).
TEST_F(Handshake, CheckLinesByLevel) {
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        vuntest::TraceFile trace(level);
        const vuntest::ClosedPort refused;
        EXPECT_EQ(GwCheck2(u"127.0.0.1", port_.c_str(), 5000), 0);
        EXPECT_EQ(GwCheck2(u"127.0.0.1", refused.c_str(), 5000), GW_CONNECT_FAILED);
        const std::string text = trace.Text();
        // Present at level 2 and absent at level 1; comparing the two conditions for equality
        // checks both directions with one expectation.
        for (const std::string& line :
             {"GwCheck2: check gateway >127.0.0.1< >" + U8(port_.c_str()) + "<\n",
              std::string("GwCheck2: connect to gw o.k.\n"),
              "GwCheck2: no connect to gateway 127.0.0.1 / " + U8(refused.c_str()) + "\n"})
            EXPECT_EQ(text.find(line) != std::string::npos, level >= 2) << line << text;
    }
}

// A short answer is refused; its dump shows from level 1 on.
TEST_F(Handshake, ShortAnswerIsRefusedWithADump) {
    // Level 0 is included here because these two texts are error output, which starts at level 1.
    // The result and the handles are the same at every level.
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        vuntest::TraceFile trace(level);
        // 63 is one byte less than the 64 of a version 2 answer, the largest length that has to be
        // refused as incomplete.
        gw_->command("connect", R"("length": 63, "once": true)");
        EXPECT_EQ(connect(), INVALID_LEN);
        // The connect itself succeeded, so the handshake had a handle when it refused the answer.
        // The caller must not see it: both outputs read -1.
        EXPECT_EQ(hdl_, -1);
        EXPECT_EQ(io_, -1);
        std::string text = trace.Text();
        EXPECT_EQ(
            text.find("incomplete answer from gateway (data_ln=63 < appc_conn_ln=64)") != std::string::npos,
            level >= 1);
        EXPECT_EQ(text.find("Incomplete answer") != std::string::npos, level >= 1) << text;
    }
}

TEST_F(Handshake, ErrorCodeInstallsTheGatewaysRecord) {
    // The err_info part makes the gateway append an error record to its answer. The handshake
    // copies that record into this thread's error area, where ErrGetFld reads it.
    gw_->command(
        "connect",
        R"("error": 748, "err_info": {"component": "GATEWAY X", "error": "access denied"}, "once": true)");
    // Starts from an empty record, so the fields checked below can come from nothing but this
    // handshake.
    ErrClear();
    EXPECT_EQ(connect(), TP_REG_ACCESS_DENIED);
    EXPECT_EQ(hdl_, -1);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "GATEWAY X");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "access denied");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "-1");
    // An answer of exactly the buffer's length brings no record: the
    // thread's own stays (over TCP at once, so that no local try records one).
    const int local = NiGetParam(NIP_CONNLOCAL);
    // A process-wide setting; the old value is saved before and put back as soon as the connect is
    // done, so later tests connect as before.
    NiSetParam(NIP_CONNLOCAL, 0);
    gw_->command("connect", R"("error": 748, "length": 64, "once": true)");
    // The thread's own record must be in place before the connect, since the point is that a
    // refusal without a gateway record leaves it there.
    ErrSet(u"OWN COMPONENT", 1, u"own", 1, u"own text", 5, u"");
    EXPECT_EQ(connect(), TP_REG_ACCESS_DENIED);
    NiSetParam(NIP_CONNLOCAL, local);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "OWN COMPONENT") << U8(ErrPr());
}

// The answer is read up to 636 bytes: one of 636 is taken (here the
// gateway's refusal), one of 637 is not read at all.
TEST_F(Handshake, AnswerIsReadUpTo636Bytes) {
    // The refusal code shows that the 636 bytes were read and evaluated: had the read failed, the
    // result would be NI_READ_FAILED as for 637.
    gw_->command("connect", R"("error": 748, "length": 636, "once": true)");
    EXPECT_EQ(connect(), TP_REG_ACCESS_DENIED);
    gw_->command("connect", R"("error": 748, "length": 637, "once": true)");
    EXPECT_EQ(connect(), NI_READ_FAILED);
    // The recorded rc is NI's own code and tells why the read failed, while the return value says
    // just that it did.
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), std::to_string(NIETOO_SMALL));
    EXPECT_EQ(hdl_, -1);
}

TEST_F(Handshake, ConnectFailuresMapToTheirNumbers) {
    vuntest::TraceFile trace(2);
    const vuntest::ClosedPort refused;
    // Own variables and not the members, because these calls go to GwIConnect directly and pass
    // null for the local address, the duration, the accept bytes, the snc flag and the code page.
    // The failures have to be reported without those outputs.
    NI_HDL h = -1, io = -1;
    unsigned char v = 0;
    EXPECT_EQ(
        GwIConnect(GW_NORMAL_CLIENT, u"127.0.0.1", nullptr, refused.c_str(), u"me", nullptr, u"TP", nullptr,
                   &h, &io, 0, &v, nullptr, nullptr, nullptr, 2000, nullptr, -1, nullptr, nullptr, -1),
        GW_CONNECT_FAILED);
    EXPECT_EQ(h, -1);
    // The record keeps NI's number for a refused connection, -10, next to the gateway library's
    // GW_CONNECT_FAILED that is returned.
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "-10");
    EXPECT_NE(trace.Text().find("GwIConnect: GwConnect to 127.0.0.1 / " + U8(refused.c_str()) +
                                " failed (rc=NIECONN_REFUSED)\n"),
              std::string::npos)
        << trace.Text();
    // The service name cannot be resolved, so the call fails with a number of its own and not with
    // that of a refused connect.
    EXPECT_EQ(GwIConnect(GW_NORMAL_CLIENT, u"127.0.0.1", nullptr, u"no-such-service-x", u"me", nullptr, u"TP",
                         nullptr, &h, &io, 0, &v, nullptr, nullptr, nullptr, 2000, nullptr, -1, nullptr,
                         nullptr, -1),
              GW_SERVICE_UNKNOWN);
    // An unknown host, answered by a resolver of the test (no lookup leaves the machine).
    vun::names::Resolver fake = vun::names::systemResolver();
    // The rest of the system resolver stays; just the lookup by name is replaced. It sets *gai to
    // 0 and reports the host as unknown by its return value.
    fake.hostByName = [](const VUN_UTF16*, bool, NI_NODEADDR*, unsigned*, VUN_UTF16*, unsigned, int* gai) {
        *gai = 0;
        return int(NIEHOST_UNKNOWN);
    };
    // The resolver is handed over by address and fake is a local variable, so it has to be taken
    // out again before the test ends. The lookups in between go through it.
    vun::names::setResolver(&fake);
    EXPECT_EQ(GwIConnect(GW_NORMAL_CLIENT, u"gw.unknown.test", nullptr, port_.c_str(), u"me", nullptr, u"TP",
                         nullptr, &h, &io, 0, &v, nullptr, nullptr, nullptr, 2000, nullptr, -1, nullptr,
                         nullptr, -1),
              GW_HOST_UNKNOWN);
    vun::names::setResolver(nullptr);
    // Neither host text nor address: both handles still read -1.
    h = io = 99;
    // The handles were set to 99 just before, so the -1 found afterwards must have been written by
    // this call and is not left over from an earlier one.
    EXPECT_EQ(GwIConnect(GW_NORMAL_CLIENT, u"", nullptr, port_.c_str(), u"me", nullptr, u"TP", nullptr, &h,
                         &io, 0, &v, nullptr, nullptr, nullptr, 2000, nullptr, -1, nullptr, nullptr, -1),
              GW_HOST_UNKNOWN);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(io, -1);
    // The gateway closes the connection instead of answering. The connect has worked by then, so
    // this counts as a failed read and the record names the read function, GwRead.
    gw_->command("connect", R"("close": "fin", "once": true)");
    EXPECT_EQ(connect(), NI_READ_FAILED);
    EXPECT_EQ(hdl_, -1);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), "GwRead");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_MODULE)), "krn/si/gw/gwxx");
}

// Counts directory entries, so the result includes "." and ".." and the descriptor that opendir
// itself uses. These are the same in each count, which makes the difference of two counts
// meaningful but not the number alone. Without /proc it returns 0.
int OpenFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) ++n;
    if (d != nullptr) closedir(d);
    return n;
}

// Hooks of the host program: connects that hand back a negative handle (-1
// too: no handle at all), a handle NI does not know, or fail on their own; a write that fails at a
// given write of the handshake; a read that times out.
int NegativeHandleConnect(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL* hdl, int, int) {
    *hdl = -7;
    // Reports success although the handle is unusable, so the handshake has to look at the handle
    // as well as at the return code. The value -7 shows up in the trace line, which tells this
    // case from the -1 of the next hook.
    return 0;
}
int NoHandleConnect(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL* hdl, int, int) {
    *hdl = -1;
    return 0;
}
int StrayHandleConnect(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL* hdl, int, int) {
    *hdl = 30000;
    // 30000 passes a test for a negative number. It is found out one step later, when NI is asked
    // for the handle's local address and answers NIEINVAL.
    return 0;
}
int RefusingConnect(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL*, int, int) {
    // Leaves a record of its own before failing, which the handshake must keep; the table test
    // looks for HOOK COMPONENT afterwards.
    ErrSet(u"HOOK COMPONENT", 1, u"hook", 1, u"refused by the hook", 5, u"");
    return NIECONN_REFUSED;
}
// A code other than NIECONN_REFUSED, to tell the general GW_NI_ERROR from GW_CONNECT_FAILED.
int InvalidConnect(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL*, int, int) { return NIEINVAL; }
// The write that FailingWrite passes on to. It has to be set from GwIo() before FailingWrite is
// installed, because a write that is let through calls it.
GW_WRITE_FN plain_write = nullptr;
int hook_writes = 0;
// Counted from 1. With 0 no write fails, since hook_writes is raised before the comparison and is
// then at least 1.
int hook_failing_write = 0;
// With hook_failing_write at 2, the first write goes out through plain_write and the second
// returns NIECONN_BROKEN with nothing sent and *written untouched. Both are counted, the failing
// one too.
int FailingWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int slot) {
    if (++hook_writes == hook_failing_write) return NIECONN_BROKEN;
    return plain_write(hdl, data, length, timeout, written, slot);
}
// Fails at once and without touching the connection, so a time-out is tested without waiting the
// 5000 ms the handshake asks for.
int TimingOutRead(NI_HDL, unsigned char*, int, int, int*, int) { return NIETIMEOUT; }

TEST_F(Handshake, HookFailuresCloseAndMapToTheirNumbers) {
    enum Connect { kPlain, kNegative, kNoHandle, kStray, kRefusing, kInvalid };
    struct Case {
        const char* name;
        Connect connect;
        // Number of the write that fails: 1 is the connect buffer, 2 is what follows the answer,
        // either the echo or the registration block. 0 leaves the normal write in place.
        int failing_write;
        bool failing_read;
        const char* answer;  // the gateway's connect command, or none
        unsigned char type;
        // Differs in just one row: 128 units are one more than the registration block's host field
        // can hold with its terminator, while 127 still fit.
        std::u16string my_host;
        int result;
        std::string line;  // "{gw}" stands for host / service
        // Null means that the row does not check the error record's system call, module and rc.
        // Where it is set, it is the name under which the hook was installed.
        const char* syscall;
        const char* detail;
    } cases[] = {
        {"negative handle from the connect", kNegative, 0, false, nullptr, GW_NORMAL_CLIENT, u"myhost",
         BAD_NI_HANDLE, "GwIConnect: bad handle -7\n", nullptr, nullptr},
        {"success without a handle", kNoHandle, 0, false, nullptr, GW_NORMAL_CLIENT, u"myhost", BAD_NI_HANDLE,
         "GwIConnect: bad handle -1\n", nullptr, nullptr},
        {"handle without a local address", kStray, 0, false, nullptr, GW_NORMAL_CLIENT, u"myhost",
         GW_NI_ERROR, "*** ERROR => GwIConnect: NiHdlGetName failed (rc=NIEINVAL)", nullptr, nullptr},
        {"connect refused by a hook", kRefusing, 0, false, nullptr, GW_NORMAL_CLIENT, u"myhost",
         GW_CONNECT_FAILED, "GwIConnect: RefusingConnect to {gw} failed\n", nullptr, nullptr},
        {"other failure of a hook's connect", kInvalid, 0, false, nullptr, GW_NORMAL_CLIENT, u"myhost",
         GW_NI_ERROR, "GwIConnect: InvalidConnect to {gw} failed\n", nullptr, nullptr},
        {"connect buffer not written", kPlain, 1, false, nullptr, GW_NORMAL_CLIENT, u"myhost",
         NI_WRITE_FAILED, "GwIConnect: FailingWrite to {gw} failed, (NIECONN_BROKEN)\n", "FailingWrite",
         nullptr},
        {"answer not read in time", kPlain, 0, true, nullptr, GW_NORMAL_CLIENT, u"myhost", NI_READ_FAILED,
         "GwIConnect: TimingOutRead to {gw} failed (NIETIMEOUT)\n", "TimingOutRead", "timeout 5000 msecs"},
        {"answer refused", kPlain, 0, false, R"("length": 63, "once": true)", GW_NORMAL_CLIENT, u"myhost",
         INVALID_LEN, "GwIConnect: GwIConnCheckAnsw to {gw} failed (240)\n", nullptr, nullptr},
        {"echo not written back", kPlain, 2, false, R"("echo": 1, "once": true)", GW_NORMAL_CLIENT, u"myhost",
         NI_WRITE_FAILED, "GwIConnect: FailingWrite {gw} failed (NIECONN_BROKEN)\n", "FailingWrite", nullptr},
        {"registration block not written", kPlain, 2, false, nullptr, GW_REGISTER_TP, u"myhost",
         NI_WRITE_FAILED, "GwIConnect: FailingWrite {gw} failed (NIECONN_BROKEN)\n", "FailingWrite", nullptr},
        {"own host too long for the registration block", kPlain, 0, false, nullptr, GW_CANCEL_REGISTER_TP,
         std::u16string(128, u'H'), C_NET_CONV_ERROR, "field = my_hostname, rc=32", nullptr, nullptr},
    };
    // Taken before any hook is installed, so that plain_write is the normal write and not
    // FailingWrite itself.
    const GW_IO io = GwIo();
    plain_write = io.write;
    // Each row at level 1 and 2: its line (an error line from level 1, any
    // other from level 2) shows only at its level.
    for (size_t run = 0; run < 2 * std::size(cases); ++run) {
        const int level = 1 + static_cast<int>(run / std::size(cases));
        const Case& c = cases[run % std::size(cases)];
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(level);
        // A connection the last row left behind reaches the gateway late:
        // fresh listeners keep it from taking this row's answer.
        ASSERT_TRUE(gw_->reset());
        // The fresh listeners may have another port, so port_ is refilled from the gateway. Both
        // connect() and the expected line below use it.
        const std::string port = std::to_string(gw_->tcp4Port());
        port_.assign(port.begin(), port.end());
        // The counter lives as long as the process; without the reset, the write meant to fail in
        // this row would already have been counted past.
        hook_writes = 0;
        hook_failing_write = c.failing_write;
        // Installs the row's connect hook. Null arguments leave the other operations at their
        // defaults. No row combines a connect hook with a failing write or read, so at most one
        // GwSetFptr call runs per row.
        switch (c.connect) {
            case kNegative:
                GwSetFptr(NegativeHandleConnect, u"NegativeHandleConnect", nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
                break;
            case kNoHandle:
                GwSetFptr(NoHandleConnect, u"NoHandleConnect", nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
                break;
            case kStray:
                GwSetFptr(StrayHandleConnect, u"StrayHandleConnect", nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
                break;
            case kRefusing:
                GwSetFptr(RefusingConnect, u"RefusingConnect", nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
                break;
            case kInvalid:
                GwSetFptr(InvalidConnect, u"InvalidConnect", nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr);
                break;
            case kPlain:
                break;
        }
        if (c.failing_write != 0)
            GwSetFptr(nullptr, nullptr, FailingWrite, u"FailingWrite", nullptr, nullptr, nullptr, nullptr);
        if (c.failing_read)
            GwSetFptr(nullptr, nullptr, nullptr, nullptr, TimingOutRead, u"TimingOutRead", nullptr, nullptr);
        if (c.answer != nullptr) gw_->command("connect", c.answer);
        my_host_ = c.my_host;
        vuntest::TraceFile trace(level);
        // Counted after the trace is opened and the gateway is reset, so the descriptors they hold
        // are in both counts and a difference can come just from the handshake.
        const int fds = OpenFdCount();
        ErrClear();
        const int result = connect(c.type, u"SERVER");
        // Hooks stay installed until they are reset, so this comes straight after the call and
        // before any check.
        GwResetFptr();
        my_host_ = u"myhost";
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(hdl_, -1);
        EXPECT_EQ(io_, -1);
        // Each row ends in a failure, so a connection that was opened must be closed again. Equal
        // counts show that none was left open.
        EXPECT_EQ(OpenFdCount(), fds);
        // The handshake must stop at the failing write: with 2, a third write would make this 3.
        // In the rows without FailingWrite the counter is not touched and both sides are 0.
        EXPECT_EQ(hook_writes, c.failing_write);
        std::string line = c.line;
        // The port is known just at run time, so the table has a placeholder that is filled in
        // here. Rows without one keep their line unchanged.
        if (size_t at = line.find("{gw}"); at != std::string::npos)
            line.replace(at, 4, "127.0.0.1 / " + U8(port_.c_str()));
        const std::string text = trace.Text();
        // rfind with position 0 asks whether the line starts with the text. Error lines are due
        // from level 1, the others from level 2.
        const int line_level = line.rfind("*** ERROR", 0) == 0 ? 1 : 2;
        EXPECT_EQ(text.find(line) != std::string::npos, level >= line_level) << line << text;
        if (c.syscall != nullptr) {
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), c.syscall);
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_MODULE)), "krn/si/gw/gwxx");
            // NI's numbers as recorded: -5 is the time-out of the read hook, -6 the broken
            // connection of the write hook.
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), c.failing_read ? "-5" : "-6");
        }
        if (c.detail != nullptr) {
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_DETAIL)), c.detail);
        }
        if (c.connect == kRefusing) {
            // A host's own hook keeps its record; the block shows it from level 2.
            EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "HOOK COMPONENT");
            EXPECT_EQ(text.find("refused by the hook") != std::string::npos, level >= 2) << text;
        }
    }
}

// Without a host text the gateway's address is turned into one (numeric
// here, so that no name lookup decides where the connect goes).
TEST_F(Handshake, GatewayAddressStandsInForAMissingHostText) {
    const NI_NODEADDR gw = NI_ADDR_LOCAL_I4_INIT;
    // Switches the lookup of a name for the address off for this test; it is switched on again at
    // the end, since the setting outlasts the test.
    GwNiSetResolvePhysAddr(0);
    // A null pointer and an empty text both count as no host, and both must fall back to the
    // address.
    for (const VUN_UTF16* host : {static_cast<const VUN_UTF16*>(nullptr), u""}) {
        SCOPED_TRACE(host == nullptr ? "null host" : "empty host");
        vuntest::TraceFile trace(2);
        NI_HDL h = -1, io = -1;
        unsigned char v = 0;
        EXPECT_EQ(GwIConnect(GW_NORMAL_CLIENT, host, &gw, port_.c_str(), u"me", nullptr, u"TP", nullptr, &h,
                             &io, 0, &v, nullptr, nullptr, nullptr, 5000, nullptr, -1, nullptr, nullptr, -1),
                  0);
        EXPECT_EQ(io, h);
        EXPECT_TRUE(connectRecord().has("hex"));
        EXPECT_NE(
            trace.Text().find("GwIConnect: connect to gateway 127.0.0.1 / " + U8(port_.c_str()) + " o.k.\n"),
            std::string::npos)
            << trace.Text();
        // These handles are in a local variable, which TearDown does not know, so they are closed
        // here.
        if (h >= 0) GwClose(h);
    }
    GwNiSetResolvePhysAddr(1);
}

// The ping-pong time through the statistics clock: a read hook moves the
// clock back to 0 (a wrap through its maximum) or leaves it.
bool pingpong_clock_back = false;
// Holds the normal read for ClockMovingRead and must be filled before that hook is installed, as
// the hook calls it each time.
GW_READ_FN pingpong_plain_read = nullptr;
// The read of the answer lies between the two clock readings that make up the ping-pong time.
// Moving the clock here makes the second reading smaller than the first, as a real wrap would.
int ClockMovingRead(NI_HDL hdl, unsigned char* data, int length, int timeout, int* read, int slot) {
    if (pingpong_clock_back) gwtest::StatisticClockAtOne::wrapToZero();
    return pingpong_plain_read(hdl, data, length, timeout, read, slot);
}

TEST_F(Handshake, PingPongTimeWrapsThroughTheClockMaximum) {
    // Far more processor time than a handshake takes.
    const gwtest::StatisticClockAtOne clock(200000);
    pingpong_plain_read = GwIo().read;
    GwSetFptr(nullptr, nullptr, nullptr, nullptr, ClockMovingRead, u"ClockMovingRead", nullptr, nullptr);
    for (const gwtest::ClockWrapRow& row : gwtest::kClockWrapRows) {
        SCOPED_TRACE(row.name);
        vuntest::TraceFile trace(2);
        // Each row starts again with the clock at 1. If the clock does not stand there, the
        // durations of the table mean nothing, so the test stops.
        ASSERT_EQ(clock.start(), 1u);
        // The maximum is what a wrapped difference is computed with, so it is set per row and
        // before the handshake starts.
        max_pfclock_val = row.max;
        pingpong_clock_back = row.back;
        // A value that is none of connect()'s resets: duration_ is not cleared there, and without
        // this a handshake that wrote nothing would leave the previous row's time.
        duration_ = 7;
        EXPECT_EQ(connect(), 0);
        EXPECT_EQ(duration_, row.want);
        // The cast to int matches the signed number the trace prints, which matters for a row
        // whose unsigned value is too large for an int.
        EXPECT_NE(trace.Text().find("GwIConnect: " + std::to_string(int(row.want)) + " usec for ping pong\n"),
                  std::string::npos)
            << trace.Text();
        GwClose(hdl_);
        hdl_ = -1;
    }
    GwResetFptr();
    pingpong_clock_back = false;
}

// After the answer, a registration sends a second block of 512 bytes: the own host in bytes 0 to
// 127, the program name in bytes 128 to 191, and blanks after that. Both texts need room for a
// terminator.
TEST_F(Handshake, RegistrationSendsItsBlock) {
    ASSERT_EQ(connect(GW_REGISTER_TP, u"SERVER"), 0);
    EXPECT_EQ(connectRecord().num("req_type"), 11);
    auto block = gw_->expect(R"("kind": "reg_block")");
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->num("len"), 512);
    EXPECT_EQ(block->str("reg_host"), "myhost");
    EXPECT_EQ(block->str("reg_tp"), "SERVER");
    auto raw = block->bytes("hex");
    // "myhost" takes bytes 0 to 5, so byte 6 is its terminator and byte 7 the first blank of the
    // padding.
    EXPECT_EQ(raw[6], 0);  // the terminator, then blanks
    EXPECT_EQ(raw[7], 0x20);
    EXPECT_TRUE(block->truth("blank_tail"));
    GwClose(hdl_);
    hdl_ = -1;

    // 64 characters and a terminator need 65 bytes in a field of 64. The call gives up instead of
    // cutting the name, and the record names the field that did not fit.
    std::u16string name64(64, u'N');
    EXPECT_EQ(connect(GW_REGISTER_TP, name64), C_NET_CONV_ERROR);
    EXPECT_EQ(hdl_, -1);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_DETAIL)), "field = my_service, rc=32");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "GWLIB (TCP/IP) with Unicode");

    // An own host of 127 bytes and a name of 63 fill their fields up to the terminators.
    my_host_.assign(127, u'H');
    EXPECT_EQ(connect(GW_REGISTER_TP, std::u16string(63, u'N')), 0);
    my_host_ = u"myhost";
    block = gw_->expect(R"("kind": "reg_block")");
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->str("reg_host"), std::string(127, 'H'));
    EXPECT_EQ(block->str("reg_tp"), std::string(63, 'N'));
    // 127 characters put the host's terminator into byte 127, the field's last one. The name
    // starts at 128, so after 63 characters its terminator is byte 128 + 63 = 191.
    EXPECT_EQ(block->bytes("hex")[127], 0);
    EXPECT_EQ(block->bytes("hex")[191], 0);
}

TEST_F(Handshake, CountQueryReadsItsAnswer) {
    gw_->command("connect", R"("count": [3, 1, 1, 1], "once": true)");
    // The handshake ends without reading the counts. They are still waiting on the connection, and
    // the caller fetches them with a read of its own.
    ASSERT_EQ(connect(GW_GET_NO_REGISTER_TP, u"SERVER"), 0);
    unsigned char answer[8] = {};
    int n = 0;
    ASSERT_EQ(GwRead(hdl_, answer, 8, 5000, &n), 0);
    // Four 16-bit numbers, high byte first, in the order of the command: 3, 1, 1, 1.
    const unsigned char want[] = {0, 3, 0, 1, 0, 1, 0, 1};
    EXPECT_EQ(std::memcmp(answer, want, 8), 0);
}

// Filled by CaptureCheckLog; a plain function is used as callback, so the lines have to go to a
// variable outside the test.
std::vector<std::string> check_log;
void CaptureCheckLog(int, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    VUN_UTF16 line[1024];
    // The callback gets a format and its arguments, not a finished line, so it formats them here.
    // The length 1024 bounds what is written to line.
    vsnprintf_sU16(line, 1024, format, ap);
    va_end(ap);
    check_log.push_back(U8(line));
}

TEST_F(Handshake, CheckAndInfoCalls) {
    vuntest::TraceFile trace(2);
    EXPECT_EQ(GwCheck2(u"127.0.0.1", port_.c_str(), 5000), 0);
    auto check = connectRecord();
    auto raw = check.bytes("hex");
    // The check sends the long form of 136 bytes, but fills in just the version 3 and the request
    // type 1; the other 134 bytes are zero.
    ASSERT_EQ(raw.size(), 136u);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(raw[1], 1);
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 2, raw.end()), std::vector<unsigned char>(134, 0));

    unsigned char info[4] = {};
    gw_->command("connect", R"("info": "00050007", "once": true)");
    // The host has a trailing blank on purpose: the call has to drop it before connecting.
    EXPECT_EQ(GwInfo(u"127.0.0.1 ", port_.c_str(), info), 0);
    const unsigned char want[] = {0, 5, 0, 7};
    EXPECT_EQ(std::memcmp(info, want, 4), 0);
    raw = connectRecord().bytes("hex");
    ASSERT_EQ(raw.size(), 136u);
    EXPECT_EQ(raw[0], 3);
    // The same form as the check's request with type 8 in place of 1.
    EXPECT_EQ(raw[1], 8);
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 2, raw.end()), std::vector<unsigned char>(134, 0));
    // 100 bytes match neither the short answer of 64 nor the long one of 136, so the partner is
    // not taken for a gateway of the expected kind.
    gw_->command("connect", R"("info": "00050007", "length": 100, "once": true)");
    EXPECT_EQ(GwInfo(u"127.0.0.1", port_.c_str(), info), GW_WRONG_SERVER);
    // The gateway answers after 3000 ms, so a limit of 300 ms runs out first and the test does not
    // wait for the normal one. The variable is global and gets its default back below.
    gw_info_read_timeout = 300;
    gw_->command("connect", R"("delay_ms": 3000, "once": true)");
    EXPECT_EQ(GwInfo(u"127.0.0.1", port_.c_str(), info), NI_READ_FAILED);
    gw_info_read_timeout = GW_INFO_READ_TIMEOUT;
    plain_write = GwIo().write;
    hook_writes = 0;
    // The information call writes once, so failing the first write ends it. The descriptor counts
    // around the call show that its connection was closed.
    hook_failing_write = 1;
    GwSetFptr(nullptr, nullptr, FailingWrite, u"FailingWrite", nullptr, nullptr, nullptr, nullptr);
    const int fds = OpenFdCount();
    EXPECT_EQ(GwInfo(u"127.0.0.1", port_.c_str(), info), NI_WRITE_FAILED);
    GwResetFptr();
    EXPECT_EQ(OpenFdCount(), fds);
    // A connect left pending (no time to wait) fails, and its handle is closed.
    {
        // A listener that takes no further connection keeps the connect pending. Its own
        // descriptors are open before the count is taken, so they do not disturb the comparison.
        const gwtest::FullListener full;
        ASSERT_TRUE(full.ok());
        const int open_fds = OpenFdCount();
        EXPECT_EQ(GwCheck2(u"127.0.0.1", full.service.c_str(), 0), GW_NI_ERROR);
        EXPECT_EQ(OpenFdCount(), open_fds);
    }
    const vuntest::ClosedPort refused;
    EXPECT_EQ(GwCheck(u"127.0.0.1", refused.c_str()), GW_CONNECT_FAILED);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "-10");
    // The plain check connects with its own 10000 ms, as the log line shows.
    GwLogDefCallback(CaptureCheckLog, 2);
    // Emptied so that the first captured line is the connect of the check that follows.
    check_log.clear();
    EXPECT_EQ(GwCheck(u"127.0.0.1 ", port_.c_str()), 0);
    GwLogDefCallback(nullptr, 0);
    ASSERT_FALSE(check_log.empty());
    // Compared from the start of the line up to "hdl=", since the handle's number differs from run
    // to run. The host appears without the trailing blank it was given with.
    EXPECT_EQ(check_log[0].rfind("NiConnect(127.0.0.1," + U8(port_.c_str()) + ",10000) ok (hdl=", 0), 0u)
        << check_log[0];
    // The service is cut to 20 units, the host to 1023 (an unknown host
    // here, answered by a resolver of the test).
    EXPECT_NE(GwCheck2(u"127.0.0.1", u"123456789012345678901", 10), 0);
    vun::names::Resolver fake = vun::names::systemResolver();
    fake.hostByName = [](const VUN_UTF16*, bool, NI_NODEADDR*, unsigned*, VUN_UTF16*, unsigned, int* gai) {
        *gai = 0;
        return int(NIEHOST_UNKNOWN);
    };
    vun::names::setResolver(&fake);
    // 1023 is the longest host taken whole and 1024 the first that is cut. Both reach the trace as
    // 1023 letters, and the last check of this test makes sure that 1024 in a row do not appear.
    for (size_t units : {1023, 1024})
        EXPECT_EQ(GwCheck2(std::u16string(units, u'a').c_str(), port_.c_str(), 10), GW_HOST_UNKNOWN);
    vun::names::setResolver(nullptr);

    // Read after all calls, because the expected lines come from different ones of them: the
    // checks, the wrong length, the time-out and the failed write.
    const std::string text = trace.Text();
    const std::string port = U8(port_.c_str()), gw = "127.0.0.1 / " + port;
    for (const std::string& line :
         {"GwCheck2: check gateway >127.0.0.1< >" + port + "<\n",
          std::string("GwCheck2: connect to gw o.k.\n"),
          "GwCheck2: no connect to gateway 127.0.0.1 / " + U8(refused.c_str()) + "\n",
          std::string("GwCheck2: check gateway >127.0.0.1< >12345678901234567890<\n"),
          "GwCheck2: check gateway >" + std::string(1023, 'a') + "< >" + port + "<\n",
          "*** ERROR => GwInfo: GwRead from " + gw + " failed, received length (100 bytes) is invalid [gwxx",
          "*** ERROR => GwInfo: GwRead from " + gw + " failed, rc: NIETIMEOUT [gwxx",
          "*** ERROR => GwInfo: FailingWrite to " + gw + " failed, rc: NIECONN_BROKEN [gwxx"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find(std::string(1024, 'a')), std::string::npos);
}

// The liveness check's write fails below the adapter (NI's TLS-state write,
// the adapter's seam): 224 with NI's code recorded, the error line naming the
// write hook, and the handle closed all the same.
int BrokenNiWrite(NI_HDL, const unsigned char*, int, int, unsigned* written, int*) {
    *written = 0;
    return NIECONN_BROKEN;
}

TEST_F(Handshake, CheckWhoseWriteFailsGives224) {
    vuntest::TraceFile trace(2);
    const int fds = OpenFdCount();
    ErrClear();
    // Replaces the write one layer below the gateway library's hooks, so GwWrite itself still runs
    // and is the name the error line shows.
    GwSetNiSslIo(BrokenNiWrite, nullptr);
    const int result = GwCheck2(u"127.0.0.1", port_.c_str(), 5000);
    // Taken out before the checks, so that later connections write normally again.
    GwSetNiSslIo(nullptr, nullptr);
    EXPECT_EQ(result, NI_WRITE_FAILED);
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "-6");
    const std::string text = trace.Text();
    EXPECT_NE(text.find("*** ERROR => GwCheck2: GwWrite failed, rc: NIECONN_BROKEN [gwxx"), std::string::npos)
        << text;
    // The success line must be missing: the connect worked, but the check counts as good just
    // after its write.
    EXPECT_EQ(text.find("connect to gw o.k."), std::string::npos) << text;
}

// What the information call hands its hooks: the connect 10 ms and protocol
// 0, the write 10000 ms, the read its own time-out, none of them a slot (-1),
// and every road that opened a handle ends with a close through the close
// hook, also a connect that failed after it opened one.
GW_IO default_io{};
// One text per hook call in the order they happen, so a single comparison covers the order, the
// arguments and the absence of further calls.
std::vector<std::string> hook_calls;
int hook_fails = 0;  // 1 the write fails, 2 the read, 3 the connect after it opened, 4 the connect
// Needs default_io to be filled from GwIo() before the hooks are installed, as do the write, read
// and close hooks below. The call is noted first, so that a refused one is in the list too.
int RecordingConnect(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl, int protocol,
                     int slot) {
    hook_calls.push_back("connect " + std::to_string(timeout) + " " + std::to_string(protocol) + " " +
                         std::to_string(slot));
    if (hook_fails == 4) return NIECONN_REFUSED;
    const int rc = default_io.connect(host, service, timeout, hdl, protocol, slot);
    // With 3 the real connect succeeds and *hdl holds an open handle, yet a time-out is returned.
    // The caller then has a failure and something to close. A connect that really failed keeps its
    // own code.
    return hook_fails == 3 && rc == 0 ? int(NIETIMEOUT) : rc;
}
int RecordingWrite(NI_HDL hdl, const unsigned char* data, int length, int timeout, int* written, int slot) {
    hook_calls.push_back("write " + std::to_string(length) + " " + std::to_string(timeout) + " " +
                         std::to_string(slot));
    if (hook_fails == 1) return NIECONN_BROKEN;
    return default_io.write(hdl, data, length, timeout, written, slot);
}
int RecordingRead(NI_HDL hdl, unsigned char* buffer, int length, int timeout, int* read, int slot) {
    hook_calls.push_back("read " + std::to_string(length) + " " + std::to_string(timeout) + " " +
                         std::to_string(slot));
    if (hook_fails == 2) return NIETIMEOUT;
    return default_io.read(hdl, buffer, length, timeout, read, slot);
}
int RecordingClose(NI_HDL hdl, int slot) {
    // The handle's number is left out because it is not known in advance; the list shows just that
    // a close happened and with which slot.
    hook_calls.push_back("close " + std::to_string(slot));
    return default_io.close(hdl, slot);
}

// The answer rows also show which lengths the call takes: 64 and 136 are good, while 63, 65 and
// 100 give GW_WRONG_SERVER.
TEST_F(Handshake, InfoCallHandsItsHooksTheirTimeOutsAndNoSlot) {
    default_io = GwIo();
    struct Case {
        const char* name;
        // Copied to hook_fails, whose numbering follows the order of decisions in the checks below
        // and not the order of the calls.
        int fails;
        const char* answer;
        int result;
    } cases[] = {
        {"answer", 0, R"("info": "00050007", "once": true)", 0},
        {"answer of a wrong length", 0, R"("info": "00050007", "length": 100, "once": true)",
         GW_WRONG_SERVER},
        {"answer of the short form", 0, R"("info": "00050007", "length": 64, "once": true)", 0},
        {"answer one byte short of it", 0, R"("info": "00050007", "length": 63, "once": true)",
         GW_WRONG_SERVER},
        {"answer one byte past it", 0, R"("info": "00050007", "length": 65, "once": true)", GW_WRONG_SERVER},
        {"write fails", 1, nullptr, NI_WRITE_FAILED},
        {"read fails", 2, nullptr, NI_READ_FAILED},
        {"connect fails with a handle", 3, nullptr, GW_NI_ERROR},
        {"connect fails without one", 4, nullptr, GW_CONNECT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hook_calls.clear();
        hook_fails = c.fails;
        if (c.answer != nullptr) gw_->command("connect", c.answer);
        GwSetFptr(RecordingConnect, u"RecordingConnect", RecordingWrite, u"RecordingWrite", RecordingRead,
                  u"RecordingRead", RecordingClose, u"RecordingClose");
        unsigned char info[4] = {};
        EXPECT_EQ(GwInfo(u"127.0.0.1", port_.c_str(), info), c.result);
        GwResetFptr();
        const unsigned char want_info[4] = {0, 5, 0, 7}, none[4] = {};
        // The 4 bytes are handed out with a good answer alone. After a failure they still hold the
        // zeros they were set to.
        EXPECT_EQ(std::memcmp(info, c.result == 0 ? want_info : none, 4), 0);
        std::vector<std::string> want = {"connect 10 0 -1"};
        // A write is due if the connect succeeded, which is the case for 0, 1 and 2. Failure 2,
        // for example, expects connect, write, read, close; failure 3 expects connect and close.
        if (c.fails < 3) want.push_back("write 136 10000 -1");
        if (c.fails == 0 || c.fails == 2)
            want.push_back("read 136 " + std::to_string(GW_INFO_READ_TIMEOUT) + " -1");
        // Failure 4 is the one case that never had a handle, so it is the one without a close.
        if (c.fails != 4) want.push_back("close -1");
        EXPECT_EQ(hook_calls, want);
    }
}

// NI's first handle is 0: a connect that fails holding it still has it closed,
// by the handshake and by the information call alike.
int ZeroHandleConnect(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL* hdl, int, int) {
    *hdl = 0;
    return NIETIMEOUT;
}
// Notes the handle and does not close it, because ZeroHandleConnect opened nothing and handle 0
// may belong to someone else.
int NotingClose(NI_HDL hdl, int slot) {
    hook_calls.push_back("close " + std::to_string(hdl) + " " + std::to_string(slot));
    return 0;
}

TEST_F(Handshake, ConnectFailingWithHandleZeroClosesIt) {
    GwSetFptr(ZeroHandleConnect, u"ZeroHandleConnect", nullptr, nullptr, nullptr, nullptr, NotingClose,
              u"NotingClose");
    // The list is shared with other tests, so it is emptied before the first call.
    hook_calls.clear();
    EXPECT_EQ(connect(), GW_NI_ERROR);
    EXPECT_EQ(hdl_, -1);
    EXPECT_EQ(io_, -1);
    unsigned char info[4] = {};
    EXPECT_EQ(GwInfo(u"127.0.0.1", port_.c_str(), info), GW_NI_ERROR);
    GwResetFptr();
    // The first entry comes from the handshake, the second from the information call. A test for a
    // handle above 0 would miss both.
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"close 0 -1", "close 0 -1"}));
}

// A failed read of the answer is recorded after the connection is closed, so
// a close hook that records something of its own does not hide it.
int RecordingFailedClose(NI_HDL hdl, int slot) {
    // Overwrites the thread's record at the moment of the close. The handshake's own record
    // survives just because it is written after this.
    ErrSet(u"CLOSE COMPONENT", 1, u"close", 1, u"noted by the close hook", 5, u"");
    return default_io.close(hdl, slot);
}

TEST_F(Handshake, FailedReadIsRecordedAfterTheClose) {
    default_io = GwIo();
    GwSetFptr(nullptr, nullptr, nullptr, nullptr, TimingOutRead, u"TimingOutRead", RecordingFailedClose,
              u"RecordingFailedClose");
    EXPECT_EQ(connect(), NI_READ_FAILED);
    GwResetFptr();
    EXPECT_EQ(hdl_, -1);
    // The name of the read hook shows that the read's record replaced the one the close hook left.
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), "TimingOutRead");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_RC)), "-5");
}

// The buffer builders on their own: the version's length and address
// fields, no conversation id and no connection index from the public one, and
// a buffer still built when the own host has no address.
TEST(ConnectBuffer, BuildersFillTheirVersionsFields) {
    vuntest::TraceFile trace(2);
    NI_NODEADDR addr{};
    // Bytes 0x10 to 0x1F are all different, so a copy from the wrong position is seen: the IPv4
    // part, bytes 12 to 15, must arrive as 0x1C to 0x1F.
    for (int i = 0; i < 16; ++i) addr.addr[i] = static_cast<unsigned char>(0x10 + i);
    unsigned char buf[200];
    // The builder must set its reserved bytes to zero itself. The 0xEE filling shows a byte it
    // skipped, and byte 136 staying 0xEE shows that it stops at the end of the long form.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(GwGenConnBuffer(GW_SEND_INFO, 3, u"hostname9", &addr, u"PROG", u"4110", 0x01, buf), 0);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], GW_SEND_INFO);
    EXPECT_EQ(std::memcmp(buf + 2, addr.addr + 12, 4), 0);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 20), 4), "4110");
    for (int i = 24; i < 29; ++i) EXPECT_EQ(buf[i], 0) << i;
    // The usual 0x06 with the caller's 0x01 added to it, as the trace line below spells out.
    EXPECT_EQ(buf[29], 0x07);
    // hostname9 is cut to 8 characters, PROG is padded to 8, and the last 8 are the blank
    // conversation id.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 30), 24), "hostnamePROG            ");
    EXPECT_EQ(buf[56], 0xFF);
    EXPECT_EQ(buf[57], 0xFF);
    // The long form carries the full 16-byte address at 58 in addition to the IPv4 part at 2; the
    // remaining bytes up to 135 are zero.
    EXPECT_EQ(std::memcmp(buf + 58, addr.addr, 16), 0);
    for (int i = 74; i < 136; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[136], 0xEE);
    EXPECT_NE(trace.Text().find("GwIGenConnBuffer: vers=3\n"), std::string::npos);
    EXPECT_NE(
        trace.Text().find("GwIGenConnBuffer: my accept_info2: 0x7 (CLIENT_PARAMS_CLEANED STREAM RFCDEST"),
        std::string::npos)
        << trace.Text();

    std::memset(buf, 0xEE, sizeof buf);
    // Version 7 builds the version 2 form here, although the check of an answer treats 7 as 3.
    // With no host and no address the call still returns 0: the address stays zero, the host
    // blank, and the code page falls back to 1100.
    EXPECT_EQ(GwGenConnBuffer(GW_NORMAL_CLIENT, 7, nullptr, nullptr, u"PROG", nullptr, 0, buf), 0);
    EXPECT_EQ(buf[0], 2);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 20), 4), "1100");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 30), 24), "        PROG            ");
    EXPECT_EQ(buf[54], 6);
    EXPECT_EQ(buf[55], 0xCB);
    for (int i = 58; i < 64; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[64], 0xEE);
    EXPECT_NE(
        trace.Text().find("*** ERROR => GwIGenConnBuffer2: GwHostToAddr (<null>) failed (rc=NIEINVAL) [gwxx"),
        std::string::npos)
        << trace.Text();

    const unsigned char id[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    int length = 0;
    // This builder takes the conversation id and the index, which the public one does not. The id
    // is exactly 8 bytes without a terminator, and 0x0102 goes out high byte first.
    EXPECT_EQ(GwIGenConnBuffer(buf, &length, GW_NORMAL_CLIENT, u"h", &addr, u"P", id, 0x0102, nullptr, 0), 0);
    EXPECT_EQ(length, 136);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 46), 8), "12345678");
    EXPECT_EQ(buf[56], 0x01);
    EXPECT_EQ(buf[57], 0x02);
    EXPECT_EQ(GwIGenConnBuffer2(buf, &length, GW_NORMAL_CLIENT, u"h", &addr, u"P", id, -1, nullptr, 0), 0);
    EXPECT_EQ(length, 64);
    EXPECT_EQ(buf[0], 2);
    // The short form takes the IPv4 part of any address and has no node address.
    EXPECT_EQ(std::memcmp(buf + 2, addr.addr + 12, 4), 0);
    for (int i = 58; i < 64; ++i) EXPECT_EQ(buf[i], 0) << i;

    // A character that does not fit a field whole stays out of it, never cut.
    EXPECT_EQ(
        GwGenConnBuffer(GW_NORMAL_CLIENT, 3, u"h\u00e9stname", &addr, u"ABCDEFG\u00e9", nullptr, 0, buf), 0);
    // In UTF-8 the accented letter takes 2 bytes. The host gives 1 + 2 + 5 = 8 bytes and fills its
    // field; the program name would need 7 + 2 = 9, so the field gets 7 letters and a blank.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 30), 16), "h\xC3\xA9stnamABCDEFG ");
    // The 10-byte field has room for the same 9 bytes and a terminator, so here the accented
    // letter stays.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 10), 10), std::string("ABCDEFG\xC3\xA9\0", 10));
    // The same at the host field's last byte.
    EXPECT_EQ(
        GwGenConnBuffer(GW_NORMAL_CLIENT, 3, u"a\u00e9\u00e9\u00e9\u00e9", &addr, u"P", nullptr, 0, buf), 0);
    // One letter and three accented ones make 1 + 3 * 2 = 7 bytes. The fourth would need bytes 8
    // and 9 of an 8-byte field, so a blank takes the last place.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 30), 16), "a\xC3\xA9\xC3\xA9\xC3\xA9 P       ");
}

// The answer's fields lie at the offsets of the version that was sent; any
// version but 2 counts as 3.
TEST(ConnectBuffer, AnswerFieldsByVersionSent) {
    struct Case {
        const char* name;
        unsigned char sent;
        int length;
        // Offsets in the answer for the version that counts: 58 and 62 in the short form, 130 and
        // 134 in the long one. An echo_at of -1 marks a row that carries an error code instead of
        // the echo flag.
        int error_at, echo_at;
        int result;
    } cases[] = {
        {"version 2, one byte short", 2, 63, 58, 62, INVALID_LEN},
        {"version 2", 2, 64, 58, 62, 0},
        {"version 3, one byte short", 3, 135, 130, 134, INVALID_LEN},
        {"version 3", 3, 136, 130, 134, 0},
        {"version 7 as 3", 7, 135, 130, 134, INVALID_LEN},
        {"version 2, error code", 2, 64, 58, -1, TP_REG_ACCESS_DENIED},
        {"version 3, error code", 3, 136, 130, -1, TP_REG_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char answer[200] = {};
        // Version, accept bits and second accept byte lie at the same offsets in both forms; just
        // the error code and the echo flag move.
        answer[54] = 5;
        answer[55] = GW_ACCEPT_SNC;
        answer[29] = 0x08;
        if (c.echo_at >= 0) {
            // Bit 0x40 of this byte is the echo flag, which the check hands out as 1.
            answer[c.echo_at] = 0x40;
        } else {
            GwPutInt32(answer + c.error_at, TP_REG_ACCESS_DENIED);
        }
        // The other version's fields hold what would mislead a wrong offset.
        GwPutInt32(answer + (c.error_at == 58 ? 130 : 58), 999);
        // Neither 0 nor 1, so a flag that was not written would be seen in the comparison after
        // the two calls.
        unsigned char echo = 7;
        EXPECT_EQ(
            GwIAsyncCheckAnsw(answer, c.length, c.sent, nullptr, nullptr, nullptr, &echo, nullptr, nullptr),
            c.result);
        unsigned char version = 0, info = 0, info2 = 0;
        int snc = 0;
        // The same answer goes through the second entry point too. Both must agree on the result,
        // and this one also hands out the version, the accept bytes and the snc flag.
        EXPECT_EQ(GwIConnCheckAnsw(answer, c.length, c.sent, &version, &info, &info2, &echo, &snc, nullptr),
                  c.result);
        // The outputs are compared for good answers only; for a refused one the result is all that
        // is fixed here.
        if (c.result == 0) {
            EXPECT_EQ(echo, 1);
            EXPECT_EQ(version, 5);
            EXPECT_EQ(info, GW_ACCEPT_SNC);
            EXPECT_EQ(info2, 0x08);
            EXPECT_EQ(snc, 1);
        }
    }
}

// The default and secure service names; error lines show from level 1, the
// others from level 2.
void ServiceNames(int level) {
    vuntest::TraceFile trace(level);
    ::unsetenv("VUNSYSTEM");
    VUN_UTF16 buf[32];
    EXPECT_EQ(GwGetService(buf, 32), 0);
    EXPECT_EQ(U8(buf), "vungw00");
    // "vungw00" has 7 characters and needs 8 units with its terminator, so 7 are refused and 8 are
    // just enough.
    EXPECT_EQ(GwGetService(buf, 7), GW_SERVICE_UNKNOWN);
    EXPECT_EQ(GwGetService(buf, 8), 0);

    // An s is appended to vungw with two digits. With three digits, a bare number or another name
    // the text comes back unchanged, and the last row is cut to 19 characters so that it fits 20
    // units with its terminator.
    struct Case {
        const char16_t* in;
        const char* out;
    } cases[] = {{u"vungw12", "vungw12s"},
                 {u"vungw123", "vungw123"},
                 {u"3312", "3312"},
                 {u"vungx12", "vungx12"},
                 {u"service-name-of-25-units", "service-name-of-25-"}};
    for (const Case& c : cases) {
        VUN_UTF16 out[20];
        GwGetSncServiceFromDefaultService(c.in, out, 20);
        EXPECT_EQ(U8(out), c.out);
    }
    // One unit less than the 20 the call demands. It must write nothing at all, which the # at
    // both ends shows, even though vungw12s would have fitted.
    VUN_UTF16 small[19];
    std::fill(small, small + 19, u'#');
    GwGetSncServiceFromDefaultService(u"vungw12", small, 19);
    EXPECT_EQ(small[0], u'#');
    EXPECT_EQ(small[18], u'#');
    const std::string lines = trace.Text();
    for (const std::string line :
         {"GwGetService: gw_service: vungw00\n",
          "*** ERROR => GwGetService: gw_service (vungw00) too long (7) [gwxx",
          "GwGetSNCServiceFromDefService:returned SNC service vungw12s for vungw12",
          "GwGetSNCServiceFromDefService:unknown service name: vungw123",
          "*** ERROR => GwGetSNCServiceFromDefService: Result service length: wrong buffer "
          "size (19)<->(20) [gwxx"})
        EXPECT_EQ(lines.find(line) != std::string::npos, level >= (line.rfind("*** ERROR", 0) == 0 ? 1 : 2))
            << line << lines;
}

TEST(GatewayServices, DefaultAndSecureNames) {
    // Runs the whole set once per level; the results must not depend on it, just the lines do.
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        ServiceNames(level);
    }
}

// VUN_CMPRCONVID reads the id's 8 bytes and no more.
TEST(GatewayServices, PrintableConversationId) {
    // The ninth byte, X, stands right behind the id and would appear in the text if more than 8
    // bytes were read.
    const unsigned char id[9] = {'4', '0', '0', '0', '0', '0', '0', '1', 'X'};
    VUN_UTF16 text[9];
    // Stays # because with a buffer given the call writes 8 units and no terminator. A caller who
    // needs a terminated text has to add it; with null the returned text can be used as it is.
    text[8] = u'#';
    EXPECT_EQ(VUN_CMPRCONVID(id, text), text);
    EXPECT_EQ(std::u16string(text, 9), u"40000001#");
    EXPECT_EQ(U8(VUN_CMPRCONVID(id, nullptr)), "40000001");
}

}  // namespace

namespace {

TEST_F(Handshake, RoutePasswordsStayOutOfTraceAndErrorTexts) {
    // Level 3, above the level 2 at which the connect line first appears, so that more detailed
    // output is searched as well.
    vuntest::TraceFile trace(3);
    NI_HDL h = -1, io = -1;
    unsigned char v = 0;
    ErrClear();
    // Both the host and the service carry a password inside a route string, since either could end
    // up in a message. The call has to fail so that there is an error text to search too.
    EXPECT_NE(GwIConnect(GW_NORMAL_CLIENT, u"/H/127.0.0.1/P/topsecret/H/gw", nullptr, u"/W/pass2secret",
                         u"me", nullptr, u"TP", nullptr, &h, &io, 0, &v, nullptr, nullptr, nullptr, 2000,
                         nullptr, -1, nullptr, nullptr, -1),
              0);
    std::string text = trace.Text();
    // Makes the two searches below mean something: the line that names the gateway was really
    // written, and still shows neither password.
    EXPECT_NE(text.find("GwIConnect: connect to gateway"), std::string::npos);
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pass2secret"), std::string::npos) << text;
    // The error record is a second way out for the same texts, separate from the trace, and was
    // cleared before the call.
    std::string err = U8(ErrPr());
    EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
    EXPECT_EQ(err.find("pass2secret"), std::string::npos) << err;
}

}  // namespace
