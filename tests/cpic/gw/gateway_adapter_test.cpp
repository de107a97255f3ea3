// The gateway layer's NI adapter against the Python test gateway and a
// resolver of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/gw/gateway_fixture.h"
#include "cpic/gw/gateway_io.h"
#include "names/names_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/nisel.h"
#include "process/clock.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"
#include "support/closed_port.h"
#include "support/test_gateway.h"
#include "support/trace_file.h"

namespace {

using cpictest::U16;
using cpictest::U8;
using vuntest::TestGateway;

// A 64-byte connect buffer of type 3 typed by hand.
std::vector<unsigned char> connect64() {
    std::vector<unsigned char> b(64, 0);
    const unsigned char head[] = {2, 3, 127, 0, 0, 1};
    std::memcpy(b.data(), head, sizeof head);
    std::memcpy(b.data() + 20, "1100", 4);
    b[54] = 6;
    b[56] = b[57] = 0xFF;
    return b;
}

// A VUN_SYNC request, which the gateway answers with 80 bytes.
std::vector<unsigned char> syncRequest() {
    std::vector<unsigned char> req(80, 0);
    const unsigned char head[] = {6, 205, 2, 0, 0xFF, 0xFF};
    std::memcpy(req.data(), head, sizeof head);
    req[30] = 1;
    return req;
}

// A read that polls, as buffered reads never wait: up to a minute.
int pollRead(NI_HDL h, unsigned char* buffer, int length, int* read) {
    int rc = NIETIMEOUT;
    // 6000 tries with 10 ms between them make the minute. Only a time-out is tried again; success
    // or another error ends the loop at once, and after the last try the caller sees NIETIMEOUT.
    for (int i = 0; i < 6000 && rc == NIETIMEOUT; ++i) {
        rc = GwRead(h, buffer, length, 5000, read);
        if (rc == NIETIMEOUT) NiWait(10);
    }
    return rc;
}

// Filled by captureLog for as long as it is the log callback. Tests share it, so each clears it
// before it counts lines.
std::vector<std::string> log_lines;
void captureLog(int action, const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    VUN_UTF16 line[1024];
    vsnprintf_sU16(line, 1024, format, ap);
    va_end(ap);
    // The action number goes in front of the text, so "1:NiConnect(..." checks both at once.
    log_lines.push_back(std::to_string(action) + ":" + U8(line));
}

class Adapter : public gwtest::GatewayTest {
protected:
    // These settings belong to the process, not to the test, and several hold addresses of a
    // test's local objects, such as its GW_STATISTIC or Resolver. Left in place they would point
    // to dead stack memory in the next test.
    void TearDown() override {
        GwSetNiBuf(0);
        GwLogDefCallback(nullptr, 0);
        GwSetStatistic(nullptr);
        GwDefGetHdlInfoCallback(nullptr);
        GwSetNiSslIo(nullptr, nullptr);
        vun::names::setResolver(nullptr);
    }
};

TEST_F(Adapter, RouteStringsAndPercentTextsAreNoHostNames) {
    // Static, so that the lambda below can use it without a capture.
    static std::vector<std::string> asked;
    vun::names::Resolver fake = vun::names::systemResolver();
    fake.hostByName = [](const VUN_UTF16* name, bool, NI_NODEADDR*, unsigned*, VUN_UTF16*, unsigned,
                         int* gai) {
        asked.push_back(U8(name));
        *gai = 0;
        return int(NIEHOST_UNKNOWN);
    };
    vun::names::setResolver(&fake);
    GwLogDefCallback(captureLog, 2);
    log_lines.clear();
    GW_STATISTIC stat{};
    stat.active = 1;
    GwSetStatistic(&stat);
    NI_NODEADDR a{};
    ErrClear();
    EXPECT_EQ(GwHostToAddr(u"%%x", &a), NIEHOST_UNKNOWN);
    // ErrClear ran just before, so the error information comes from this refusal: the call is
    // silent in the log but still leaves its reason for the caller.
    EXPECT_TRUE(ErrIsAInfo());
    EXPECT_EQ(GwHostToAddr(u"/H/host/S/3300", &a), NIEHOST_UNKNOWN);
    EXPECT_EQ(GwHostToAddr(u"/H/x", &a), NIEHOST_UNKNOWN);  // four units
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log_lines.empty());  // refused, not failed
    // A refused string is not counted either, in contrast to the two names below, which reach the
    // resolver and fail there.
    EXPECT_EQ(stat.host_to_addr_failures, 0u);
    // One percent sign, or "/H" without its slash, is a name.
    for (const char* name : {"%x", "/Hx/y"}) {
        log_lines.clear();
        EXPECT_EQ(GwHostToAddr(U16(name).c_str(), &a), NIEHOST_UNKNOWN) << name;
        ASSERT_EQ(log_lines.size(), 1u) << name;
        // rfind with position 0 looks at the start only, so a result of 0 means "begins with". The
        // rest of the line is left open.
        EXPECT_EQ(log_lines[0].rfind("1:NiHostToAddr(" + std::string(name) + ") failed (", 0), 0u)
            << log_lines[0];
    }
    EXPECT_EQ(stat.host_to_addr_failures, 2u);
    // "/H/" alone is left to the name layer.
    log_lines.clear();
    NI_NODEADDR b{};
    // The expected value is whatever the name layer returns for the same string, so this test does
    // not fix which error that is.
    EXPECT_EQ(GwHostToAddr(u"/H/", &a), NiHostToAddr(u"/H/", &b));
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0].rfind("1:NiHostToAddr(/H/) failed (", 0), 0u) << log_lines[0];
    EXPECT_EQ(GwHostToAddr(nullptr, &a), NIEINVAL);
}

// The three address-to-name conversions, with and without the lookup, into
// a buffer that holds an earlier text. A buffer of 8 units is too short for
// the numeric text of an IPv4 address.
enum class Conv { host, host2, canon };
struct NameCase {
    const char* name;
    // host and canon report failures to the log callback, host2 is the quiet one.
    Conv conv;
    int resolve;  // resolve_phys_addr
    int units;
    // Apart from text, because the two are independent: a failed canonical lookup returns NULL and
    // still leaves the numeric text in the buffer.
    bool null;  // the call returns NULL
    const char* text;
    const char* log;     // the log callback's line, or ""
    const char* level3;  // the trace's level-3 line, or ""
    // Only a failed lookup counts. With resolve_phys_addr 0 there is none, so the count stays 0
    // even where the numeric conversion fails and is logged.
    uint32_t failures;   // address-to-host failures counted
};
const NameCase kNameCases[] = {
    {"LookupFailsGivesNumericText", Conv::host, 1, 64, false, "10.9.8.7", "1:NiAddrToHost(10.9.8.7) failed\n",
     "", 1},
    {"CanonicalLookupFailsGivesNullAndNumericText", Conv::canon, 1, 64, true, "10.9.8.7",
     "1:NiAddrToHostCanon(10.9.8.7) failed\n", "", 1},
    {"QuietLookupFailsGivesNumericText", Conv::host2, 1, 64, false, "10.9.8.7", "", "", 0},
    {"QuietLookupAndNumericFailGiveUnknown", Conv::host2, 1, 8, false, "???", "", "", 0},
    {"NoLookupGivesNumericText", Conv::host, 0, 64, false, "10.9.8.7", "",
     "GwAddrToHost: Use IP addr string due to resolve_phys_addr=0\n", 0},
    {"NoLookupQuiet", Conv::host2, 0, 64, false, "10.9.8.7", "",
     "GwAddrToHost2: Use IP addr string due to resolve_phys_addr=0\n", 0},
    {"NoLookupCanonicalIsNoFailure", Conv::canon, 0, 64, false, "10.9.8.7", "",
     "GwAddrToHostCanon: Use IP addr string due to resolve_phys_addr=0\n", 0},
    {"NoLookupShortBufferKeepsIt", Conv::host, 0, 8, false, "stale", "1:NiAdrToStr() failed\n",
     "GwAddrToHost: Use IP addr string due to resolve_phys_addr=0\n", 0},
    {"NoLookupShortBufferQuietGivesUnknown", Conv::host2, 0, 8, false, "???", "",
     "GwAddrToHost2: Use IP addr string due to resolve_phys_addr=0\n", 0},
    {"NoLookupShortBufferCanonicalGivesNull", Conv::canon, 0, 8, true, "stale", "1:NiAdrToStr() failed\n",
     "GwAddrToHostCanon: Use IP addr string due to resolve_phys_addr=0\n", 0},
};

// Googletest finds this by the argument's namespace, so it has to stay beside NameCase; without it
// a failing case is printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class AddrToName : public Adapter, public ::testing::WithParamInterface<NameCase> {
protected:
    void TearDown() override {
        // Some rows switch the lookup off for the whole process; later tests need it on again.
        GwNiSetResolvePhysAddr(1);
        Adapter::TearDown();
    }
};

TEST_P(AddrToName, TextLogTraceAndCount) {
    const NameCase& c = GetParam();
    vun::names::Resolver fake = vun::names::systemResolver();
    // Each lookup fails here, so no row depends on the machine's name service.
    fake.hostByAddr = [](const NI_NODEADDR*, VUN_UTF16*, unsigned, int* gai) {
        *gai = 0;
        return int(NIEHOST_UNKNOWN);
    };
    vun::names::setResolver(&fake);
    GwNiSetResolvePhysAddr(c.resolve);
    GwLogDefCallback(captureLog, 2);
    log_lines.clear();
    GW_STATISTIC stat{};
    stat.active = 1;
    GwSetStatistic(&stat);
    vuntest::TraceFile trace(3);
    NI_NODEADDR a{};
    // An IPv4 address in its IPv6-mapped form: ten zero bytes, two of 0xFF, then the four bytes of
    // 10.9.8.7.
    a.addr[10] = a.addr[11] = 0xFF;
    a.addr[12] = 10;
    a.addr[13] = 9;
    a.addr[14] = 8;
    a.addr[15] = 7;
    // The old text shows which calls leave the buffer alone.
    VUN_UTF16 buf[64] = u"stale";
    auto convert = [&] {
        return c.conv == Conv::host    ? GwAddrToHost(&a, buf, c.units)
               : c.conv == Conv::host2 ? GwAddrToHost2(&a, buf, c.units)
                                       : GwAddrToHostCanon(&a, buf, c.units);
    };
    VUN_UTF16* got = convert();
    // On success the result is the caller's own buffer, not a copy.
    EXPECT_EQ(got, c.null ? nullptr : buf);
    EXPECT_EQ(U8(buf), c.text);
    EXPECT_EQ(log_lines.empty() ? std::string() : log_lines[0], c.log);
    // The check above looks at the first line only, so this one catches a failure that is logged
    // twice.
    EXPECT_LE(log_lines.size(), 1u);
    const std::string text = trace.TextWithoutThreadIds();
    if (*c.level3 != 0) {
        EXPECT_NE(text.find(c.level3), std::string::npos) << text;
    } else {
        EXPECT_EQ(text.find("resolve_phys_addr"), std::string::npos) << text;
    }
    EXPECT_EQ(stat.addr_to_host_failures, c.failures);
    vuntest::TraceFile level2(2);  // the numeric-text line is a level-3 line
    convert();
    EXPECT_EQ(level2.Text().find("resolve_phys_addr"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Conversions, AddrToName, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& i) {
                             // Becomes part of the test's name, so a row's name may hold only
                             // letters, digits and underscores and must not occur twice.
                             return std::string(i.param.name);
                         });

// Service conversions that fail are logged and counted; a port too long for
// the caller's buffer is one.
TEST_F(Adapter, ServiceConversionFailuresAreLoggedAndCounted) {
    GwLogDefCallback(captureLog, 2);
    log_lines.clear();
    GW_STATISTIC stat{};
    stat.active = 1;
    GwSetStatistic(&stat);
    const std::u16string longName(300, u'x');
    uint16_t port = 7;
    EXPECT_EQ(GwServToNo(longName.c_str(), &port), NIEINVAL);
    // Two units cannot hold "3300", which needs five with its terminator. The call still returns
    // the buffer, so the failure shows only in the log and the counter.
    VUN_UTF16 text[2] = {};
    EXPECT_EQ(GwNoToServ(3300, text, 2), text);
    ASSERT_EQ(log_lines.size(), 2u);
    EXPECT_EQ(log_lines[0], "1:NiServToNo(" + std::string(300, 'x') + ") failed (NIEINVAL)\n");
    EXPECT_EQ(log_lines[1], "1:NiNoToServ(3300) failed\n");
    EXPECT_EQ(stat.serv_to_no_failures, 1u);
    EXPECT_EQ(stat.no_to_serv_failures, 1u);
    // The service counters are separate from the host ones; neither conversion may count under the
    // wrong heading.
    EXPECT_EQ(stat.host_to_addr_failures + stat.addr_to_host_failures, 0u);
}

TEST_F(Adapter, ClosingNoHandleClosesNothing) {
    cpictest::CpicTraceFile trace(2);
    // -1 stands for no connection: closing it succeeds, and only the trace mentions it.
    EXPECT_EQ(STINiCloseHandle(-1, 3), 0);
    EXPECT_NE(trace.Text().find("STINiCloseHandle: invalid handle\n"), std::string::npos) << trace.Text();
}

// The slot's I/O functions trace each call and its result into the slot's
// trace at its level 2, and nothing below.
TEST_F(Adapter, SlotIoFunctionsTraceIntoTheSlot) {
    int rc = 0;
    // The order matters: the globals have to be set up before a conversation slot can be taken
    // from them.
    ASSERT_EQ(STInitGlobals(&rc, 0, nullptr, 0), CM_OK);
    int index = -1;
    ASSERT_EQ(STIGetNewConv(u"test", &index), CM_OK);
    CONV_PROTO* slot = CpicSlot(index);
    cpictest::CpicTraceFile trace(0);
    // The slot writes into the test's stream from here on, so it has to let go of it before trace
    // is destroyed.
    slot->trace_file = trace.stream();
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        slot->trace_level = level;
        NI_HDL h = -1;
        ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
        const std::string hdl = std::to_string(h);
        const auto req = syncRequest();
        unsigned char answer[100];
        int n = 0;
        // The stream keeps growing over both passes; only what follows this point belongs to the
        // current one.
        const size_t from = trace.Text().size();
        EXPECT_EQ(STINiWrite(h, req.data(), 80, 5000, &n, index), 0);
        EXPECT_EQ(STINiRead(h, answer, 100, 5000, &n, index), 0);
        // Kept because the failing read further down is given the same n.
        const int got = n;
        EXPECT_EQ(STINiCloseHandle(h, index), 0);
        // The handle is closed by now, so these three calls produce the failure lines.
        EXPECT_EQ(STINiWrite(h, req.data(), 80, 5000, &n, index), NIEINVAL);
        EXPECT_EQ(STINiRead(h, answer, 100, 5000, &n, index), NIEINVAL);
        EXPECT_EQ(STINiCloseHandle(h, index), NIEINVAL);
        const std::string text = trace.Text().substr(from);
        if (level < 2) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Write and read lines hold a buffer address between the handle and the lengths. It
        // differs from run to run, so each of the two successful calls is matched by two pieces
        // around it.
        const std::string lines[] = {"STINiWrite(" + hdl + ",",
                                     ",80,5000)\n",
                                     "STINiWrite ok, written = 80\n",
                                     "STINiRead(" + hdl + ",",
                                     ",100,5000)\n",
                                     "STINiRead ok, readlen = " + std::to_string(got) + "\n",
                                     "STINiCloseHandle: handle " + hdl + " ok\n",
                                     "STINiWrite(" + hdl + ",",
                                     "STINiWrite (NIEINVAL)\n",
                                     "STINiRead(" + hdl + ",",
                                     "STINiRead (NIEINVAL)\n",
                                     "STINiCloseHandle: handle " + hdl + " (NIEINVAL)\n"};
        size_t at = 0;
        for (const std::string& line : lines) {
            // The search goes on behind the previous match, so the lines must come in this order,
            // and the second "STINiWrite(" cannot be satisfied by the first.
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << text;
            at += line.size();
        }
    }
    slot->trace_level = 0;
    slot->trace_file = nullptr;
    STIInitConvProto(slot, 1);
}

// The slot's read ends a reply that stalls once it has begun, after the
// slot's connect time-out without a byte, as on a broken connection: a frame
// has begun with its whole length prefix, or with what an earlier read took
// of it. The peer pauses far longer than that time-out.
TEST_F(Adapter, SlotReadEndsAReplyThatStallsOnceBegun) {
    int rc = 0;
    ASSERT_EQ(STInitGlobals(&rc, 0, nullptr, 0), CM_OK);
    int index = -1;
    ASSERT_EQ(STIGetNewConv(u"test", &index), CM_OK);
    CONV_PROTO* slot = CpicSlot(index);
    // The limit for a stalled reply. The peer pauses for 5000 ms, so a read that waited for the
    // rest would not end as the checks demand.
    slot->connect_timeout = 300;
    cpictest::CpicTraceFile trace(0);
    slot->trace_file = trace.stream();
    slot->trace_level = 2;
    struct Case {
        const char* name;
        int split;       // payload bytes sent with the prefix before the pause
        // The first case leaves the beginning of the frame to the read under test. In the second
        // an earlier read has taken it, so the knowledge that a frame has begun must outlast that
        // call.
        bool read_part;  // an earlier read with a time-out of its own takes them
    } cases[] = {{"length prefix alone", 0, false}, {"part taken by an earlier read", 100, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NI_HDL h = -1;
        ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
        auto accepted = gw_->expect(R"("kind": "accept")");
        ASSERT_TRUE(accepted.has_value());
        // 1000 hex digits are 500 payload bytes, which the buffer of 600 could hold. The peer
        // sends the length prefix and split bytes of them, then pauses.
        gw_->command("send", R"("conn": )" + std::to_string(accepted->num("conn")) + R"(, "hex": ")" +
                                 std::string(1000, '7') + R"(", "split": [)" + std::to_string(c.split) +
                                 R"(], "pause_ms": 5000)");
        std::vector<unsigned char> buffer(600);
        int n = -1;
        if (c.read_part) {
            // Waits for the first bytes, so that the short read below finds them and does not run
            // out before they arrive.
            ASSERT_EQ(NiPeek(h, 5000), 0);
            EXPECT_EQ(STINiRead(h, buffer.data(), 600, 100, &n, index), NIETIMEOUT);
            // A read that times out still reports the bytes it has moved, here the 100 sent before
            // the pause.
            EXPECT_EQ(n, c.split);
        }
        // Both cases write into one trace, and a handle number may come back after a close, so an
        // earlier stall line must not count.
        const size_t from = trace.Text().size();
        // The call is given -1 as its time-out, so the end comes from the slot's 300 ms.
        EXPECT_EQ(STINiRead(h, buffer.data(), 600, -1, &n, index), NIECONN_BROKEN);
        EXPECT_NE(
            trace.Text().find("STINiRead: hdl " + std::to_string(h) + " reply stalled for 300 ms", from),
            std::string::npos)
            << trace.Text();
        GwClose(h);
    }
    slot->trace_level = 0;
    slot->trace_file = nullptr;
    STIInitConvProto(slot, 1);
}

// The name-cache settings reach NI, each with its line.
TEST_F(Adapter, ResolveSettingsReachNi) {
    // The values found at the start are kept and written back at the end, as both parameters hold
    // for the whole process.
    NI_PARAM_DATA limit{}, clock{};
    limit.param = NIP_DNS_TRC_LIMIT;
    clock.param = NIP_DNS_TIME_FUNC;
    ASSERT_EQ(NiGetParamEx(&limit), 0);
    ASSERT_EQ(NiGetParamEx(&clock), 0);
    vuntest::TraceFile trace(2);
    GwNiSetResolveTimeout(1234);
    GwNiSetResolveTimeoutFunc();
    NI_PARAM_DATA p{};
    p.param = NIP_DNS_TRC_LIMIT;
    ASSERT_EQ(NiGetParamEx(&p), 0);
    EXPECT_EQ(p.value.uint_val, 1234u);
    p.param = NIP_DNS_TIME_FUNC;
    ASSERT_EQ(NiGetParamEx(&p), 0);
    // The clock is handed over as a plain pointer, so the addresses are compared.
    EXPECT_EQ(p.value.voidptr_val, reinterpret_cast<void*>(&PfStatisticClock));
    const std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find("GwNiSetResolveTimeout: NiSetParamEx(NIP_DNS_TRC_LIMIT,1234) ok\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("GwNiSetResolveTimeoutFunc: NiSetParamEx(NIP_DNS_TIME_FUNC,PFCLOCK) ok\n"),
              std::string::npos)
        << text;
    {
        vuntest::TraceFile quiet(1);  // both are level-2 lines
        GwNiSetResolveTimeout(1234);
        GwNiSetResolveTimeoutFunc();
        EXPECT_EQ(quiet.Text().find("NiSetParamEx"), std::string::npos) << quiet.Text();
    }
    EXPECT_EQ(NiSetParamEx(&limit), 0);
    EXPECT_EQ(NiSetParamEx(&clock), 0);
}

TEST_F(Adapter, ZeroTimeoutOpensABufferedHandle) {
    NI_HDL h = -1;
    // On the loopback the connect may be complete at once or still under way; with a time-out of 0
    // both are good results and both give a handle.
    int rc = GwConnect(u"127.0.0.1", port_.c_str(), 0, &h, 0);
    ASSERT_TRUE(rc == 0 || rc == NIECONN_PENDING) << rc;
    ASSERT_GE(h, 0);
    int queued = -1;
    EXPECT_EQ(NiBufGetTotalOutQueueLen(h, &queued), 0);  // only a buffered handle has a queue
    EXPECT_EQ(GwClose(h), 0);
    ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
    // With a time-out the same connect gives a plain handle, and asking that for its queue fails.
    EXPECT_NE(NiBufGetTotalOutQueueLen(h, &queued), 0);
    EXPECT_EQ(GwClose(h), 0);
}

TEST_F(Adapter, BufferedMessagesAreQueuedAndCutToTheBuffer) {
    GwSetNiBuf(8);
    NI_HDL h = -1;
    ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
    auto buffer = connect64();
    int written = 0;
    ASSERT_EQ(GwWrite(h, buffer.data(), 64, 5000, &written), 0);
    EXPECT_EQ(written, 64);
    unsigned char part[16];
    int read = 0;
    // The answer has 64 bytes and the buffer 16: the read succeeds with the first 16 and reports
    // just those, not the message's full length.
    ASSERT_EQ(pollRead(h, part, 16, &read), 0);
    EXPECT_EQ(read, 16);
    // The test gateway reports the bytes it sent, which gives the comparison a source outside the
    // NI layer.
    auto answer = gw_->expect(R"("kind": "answer")");
    ASSERT_TRUE(answer.has_value());
    auto sent = answer->bytes("hex");
    EXPECT_EQ(std::vector<unsigned char>(part, part + 16),
              std::vector<unsigned char>(sent.begin(), sent.begin() + 16));
    // A read without room takes the next message and copies none of it.
    const auto req = syncRequest();
    ASSERT_EQ(GwWrite(h, req.data(), 80, 5000, &written), 0);
    // Starts at -1, so the 0 below shows that the count was written.
    read = -1;
    EXPECT_EQ(pollRead(h, nullptr, 0, &read), 0);
    EXPECT_EQ(read, 0);
    GwClose(h);
}

// What the plain calls refuse (no buffer, a negative length) the buffered
// ones refuse too, and a refused read takes no message: the next read gets
// the answer whole.
TEST_F(Adapter, UnusableBuffersAreRefusedInBothModes) {
    unsigned char answer[100];
    const auto request = connect64();
    struct Refusal {
        const char* name;
        bool read;
        bool no_buffer;
        int length;
    } const refusals[] = {{"read into no buffer", true, true, 16},
                          {"read of a negative length", true, false, -1},
                          {"write from no data", false, true, 16},
                          {"write of a negative length", false, false, -1}};
    // The same refusals for both kinds of handle: a queue setting of 0 gives plain handles, 4
    // gives buffered ones.
    for (unsigned queue : {0u, 4u}) {
        SCOPED_TRACE(queue == 0 ? "plain" : "buffered");
        GwSetNiBuf(queue);
        NI_HDL h = -1;
        ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
        int n = 0;
        ASSERT_EQ(GwWrite(h, request.data(), 64, 5000, &n), 0);
        ASSERT_TRUE(gw_->expect(R"("kind": "answer")").has_value());
        // Without a message waiting, a refused read could not show whether it takes one.
        ASSERT_EQ(NiPeek(h, 60000), 0);  // the answer waits at the handle
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            // A value no refused call should leave: the count must be set to 0 even when the call
            // fails.
            n = 7;
            const int rc = r.read ? GwRead(h, r.no_buffer ? nullptr : answer, r.length, 5000, &n)
                                  : GwWrite(h, r.no_buffer ? nullptr : request.data(), r.length, 5000, &n);
            EXPECT_EQ(rc, NIEINVAL);
            EXPECT_EQ(n, 0);
        }
        // Nothing from no data is no fault: nothing is copied.
        n = 7;
        // The length decides: a null pointer is refused with 16 bytes to send but accepted with
        // none.
        EXPECT_EQ(GwWrite(h, nullptr, 0, 5000, &n), 0);
        EXPECT_EQ(n, 0);
        // All 64 bytes are still there after the refused reads, so none of them consumed a part.
        EXPECT_EQ(pollRead(h, answer, 100, &n), 0);
        EXPECT_EQ(n, 64);
        GwClose(h);
    }
}

TEST_F(Adapter, TimedOutBufferedSendFreesTheBufferNiLeftItsCaller) {
    // A short queue, so that few messages are needed before NI refuses one.
    GwSetNiBuf(2);
    NI_HDL h = -1;
    std::string conn;
    std::vector<unsigned char> big(32000, 0x5A);
    int written = -1, rc = 0;
    // Each filling ends in a full queue, then a refusal: both lines are
    // level-2 lines.
    for (int level : {1, 2}) {
        SCOPED_TRACE(level);
        if (h != -1) {
            // Lets the peer of the first pass read again before its connection is closed; the
            // second pass starts on a fresh one.
            gw_->command("hold", conn + R"(, "on": false)");
            GwClose(h);
        }
        ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
        auto accepted = gw_->expect(R"("kind": "accept")");
        ASSERT_TRUE(accepted.has_value());
        conn = R"("conn": )" + std::to_string(accepted->num("conn"));
        // The gateway stops reading: the sockets fill, then NI's queue of two.
        ASSERT_TRUE(gw_->command("hold", conn + R"(, "rcvbuf": 4096)").truth("ok"));
        vuntest::TraceFile trace(level);
        // Time-out 0 never waits, so the loop runs until a send is refused. While sockets and
        // queue have room, GwWrite returns 0; the send that fills the queue counts as taken too,
        // and the next one gives NIETIMEOUT. The bound of 4000 tries, 128,000,000 bytes, keeps a
        // peer that does not hold from looping forever.
        for (int i = 0; i < 4000 && (rc = GwWrite(h, big.data(), 32000, 0, &written)) == 0; ++i) {
        }
        ASSERT_EQ(rc, NIETIMEOUT);
        EXPECT_EQ(written, 0);
        const std::string text = trace.TextWithoutThreadIds();
        if (level == 1) {
            EXPECT_EQ(text.find("GwWrite:"), std::string::npos) << text;
            continue;
        }
        // Only the last send timed out.
        const std::string timed_out = "GwWrite: Buffered NI send timed out\n";
        const size_t at = text.find(timed_out);
        EXPECT_NE(at, std::string::npos) << text;
        // A second search, from behind the first match, shows that the line occurs once.
        EXPECT_EQ(text.find(timed_out, at + 1), std::string::npos) << text;
        // NIEQUE_FULL here means that the message was queued and the queue is now full, so the
        // caller is told success. Treating it as a failure would make callers send the message
        // twice.
        EXPECT_NE(text.find("GwWrite: Received NI rc NIEQUE_FULL, map to VUN_O_K\n"), std::string::npos)
            << text;
    }
    vuntest::TraceFile quiet(1);  // both lines are level-2 lines
    // Each refused send leaves its 32000 bytes with GwWrite, which frees them.
    // The kernel may still move queued bytes to the held peer for a while on
    // a busy machine, so a later send can be taken: count refusals, not tries.
    const size_t heap = gwtest::HeapInUse();
    int refused = 0;
    for (int i = 0; i < 4000 && refused < 200; ++i) {
        rc = GwWrite(h, big.data(), 32000, 0, &written);
        ASSERT_TRUE(rc == NIETIMEOUT || rc == 0) << rc;
        if (rc == NIETIMEOUT) ++refused;
    }
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(quiet.Text().find("GwWrite:"), std::string::npos) << quiet.Text();
    // If the refused buffers stayed allocated, 200 of 32000 bytes would add 6,400,000 bytes, far
    // above the 1,048,576 allowed here. The margin leaves room for other allocations.
    EXPECT_LT(gwtest::HeapInUse(), heap + 1024 * 1024);
    gw_->command("hold", conn + R"(, "on": false)");
    GwClose(h);
}

TEST_F(Adapter, LogLinesShowFailedCallsWithoutPasswords) {
    GwLogDefCallback(captureLog, 2);
    log_lines.clear();
    NI_HDL h = -1;
    // A route string with a password behind /W/. The host in it cannot be resolved, so the connect
    // fails and the route gets into the log line.
    EXPECT_NE(GwConnect(u"/H/no-such-host.invalid/W/topsecret/H/gw", u"3300", 2000, &h, 0), 0);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0].rfind("1:NiConnect(", 0), 0u) << log_lines[0];
    EXPECT_EQ(log_lines[0].find("topsecret"), std::string::npos) << log_lines[0];
    EXPECT_NE(log_lines[0].find(",3300,2000) failed (NIEHOST_UNKNOWN)"), std::string::npos) << log_lines[0];
    // The NI call named, plain or buffered, and a protocol family in the
    // line, for a connect that opens and one that is refused.
    const std::string port = std::to_string(gw_->tcp4Port());
    const vuntest::ClosedPort closed;
    struct Row {
        unsigned queue;
        int family;
        const char* call;
    } const rows[] = {{0, 0, "NiConnect"},
                      {0, NI_PROTO_FAM_IPv4, "NiHandleForProto"},
                      {4, 0, "NiBufConnect"},
                      {4, NI_PROTO_FAM_IPv4, "NiBufHandleForProto"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        // The line up to the time-out.
        auto head = [&row](const std::string& service) {
            return "1:" + std::string(row.call) + "(127.0.0.1," + service + "," +
                   (row.family != 0 ? std::to_string(row.family) + "," : "");
        };
        GwSetNiBuf(row.queue);
        NI_HDL opened = -1;
        ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 2000, &opened, row.family), 0);
        // The last line is taken, as each GwClose adds a line of its own.
        EXPECT_EQ(log_lines.back(), head(port) + "2000) ok (hdl=" + std::to_string(opened) + ")\n");
        GwClose(opened);
        NI_HDL refused = -1;
        EXPECT_EQ(GwConnect(u"127.0.0.1", closed.c_str(), 2000, &refused, row.family), NIECONN_REFUSED);
        EXPECT_EQ(log_lines.back(), head(U8(closed.c_str())) + "2000) failed (NIECONN_REFUSED)\n");
    }
    GwSetNiBuf(0);
    ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 2000, &h, 0), 0);
    GwLogDefCallback(captureLog, 1);  // without bit 2 nothing is logged
    size_t before = log_lines.size();
    GwClose(h);
    EXPECT_EQ(log_lines.size(), before);
}

TEST_F(Adapter, StatisticsOnlyWhenSwitchedOn) {
    // active stays 0: the record is known to the layer but not switched on.
    GW_STATISTIC off{};
    GwSetStatistic(&off);
    NI_HDL h = -1;
    ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
    auto buffer = connect64();
    int n = 0;
    ASSERT_EQ(GwWrite(h, buffer.data(), 64, 5000, &n), 0);
    unsigned char answer[100];
    ASSERT_EQ(GwRead(h, answer, 100, 5000, &n), 0);
    GW_STATISTIC zero{};
    // Compares the complete record, so a counter that moves in any field is noticed.
    EXPECT_EQ(std::memcmp(&off, &zero, sizeof zero), 0);
    GW_STATISTIC on{};
    on.active = 1;
    GwSetStatistic(&on);
    const auto req = syncRequest();
    ASSERT_EQ(GwWrite(h, req.data(), 80, 5000, &n), 0);
    ASSERT_EQ(GwRead(h, answer, 100, 5000, &n), 0);
    EXPECT_EQ(n, 80);
    // Each counter is a pair: index 1 holds the part below 1,000,000, index 0 the millions.
    EXPECT_EQ(on.write.count[1], 1u);
    EXPECT_EQ(on.write.bytes[1], 80u);
    EXPECT_EQ(on.read.count[1], 1u);
    EXPECT_EQ(on.read.timeouts[1] + on.write.timeouts[1], 0u);
    EXPECT_EQ(on.errors, 0u);
    GwClose(h);
}

// Reads: a time-out counts with its time, a broken connection is no error
// (for a write it is), other failures are logged and counted; the counters
// carry at 1,000,000; the minimum and maximum are the two reads' times.
TEST_F(Adapter, ReadResultsInStatisticsAndLog) {
    GwLogDefCallback(captureLog, 2);
    log_lines.clear();
    NI_HDL h = -1;
    ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
    auto accepted = gw_->expect(R"("kind": "accept")");
    ASSERT_TRUE(accepted.has_value());
    const std::string conn = R"("conn": )" + std::to_string(accepted->num("conn"));
    auto buffer = connect64();
    int n = 0;
    ASSERT_EQ(GwWrite(h, buffer.data(), 64, 5000, &n), 0);
    unsigned char answer[100];
    ASSERT_EQ(GwRead(h, answer, 100, 5000, &n), 0);
    // Drops the lines of connect and close calls; reads that succeed or time out must add none.
    log_lines.clear();
    GW_STATISTIC on{};
    on.active = 1;
    on.read.count[1] = 999999;
    // 999,919 + 80 = 999,999 is one short of a carry, while the read count above goes from 999,999
    // to 1,000,000 and does carry. Together they fix the limit exactly.
    on.read.bytes[1] = 999919;
    GwSetStatistic(&on);
    const auto req = syncRequest();
    ASSERT_EQ(GwWrite(h, req.data(), 80, 5000, &n), 0);
    ASSERT_EQ(GwRead(h, answer, 100, 5000, &n), 0);
    ASSERT_EQ(n, 80);
    EXPECT_EQ(on.read.count[0], 1u);  // 1,000,000 reads
    EXPECT_EQ(on.read.count[1], 0u);
    EXPECT_EQ(on.read.bytes[0], 0u);  // 999,999 bytes
    EXPECT_EQ(on.read.bytes[1], 999999u);
    // After one timed read the minimum is that read's time: the 0 the record started with is not
    // taken for a measured value.
    EXPECT_EQ(on.read.min, on.read.total[1]);
    EXPECT_EQ(GwRead(h, answer, 100, 1, &n), NIETIMEOUT);
    // The time-out counts as a read as well; index 1 had gone back to 0 with the carry.
    EXPECT_EQ(on.read.count[1], 1u);
    EXPECT_EQ(on.read.timeouts[1], 1u);
    EXPECT_LE(on.read.min, on.read.max);
    // With exactly two reads one is the minimum and the other the maximum, so their sum is the
    // total. This avoids any guess about real durations.
    EXPECT_EQ(on.read.min + on.read.max, on.read.total[1]);
    EXPECT_TRUE(log_lines.empty());
    gw_->command("close", conn);
    ASSERT_EQ(GwRead(h, answer, 100, 5000, &n), NIECONN_BROKEN);
    EXPECT_EQ(on.errors, 0u);
    EXPECT_TRUE(log_lines.empty());
    // The first write after the peer's close may still leave.
    int rc = 0;
    for (int i = 0; i < 200 && (rc = GwWrite(h, req.data(), 80, 5000, &n)) == 0; ++i) NiWait(1);
    EXPECT_NE(rc, 0);
    // The same broken connection that a read passes over silently is an error for a write, counted
    // and logged once.
    EXPECT_EQ(on.errors, 1u);
    EXPECT_EQ(log_lines.size(), 1u);
    GwClose(h);
    log_lines.clear();
    EXPECT_EQ(GwRead(h, answer, 100, 5000, &n), NIEINVAL);
    EXPECT_EQ(on.errors, 2u);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0].rfind("1:NiRead(hdl=" + std::to_string(h) + ",", 0), 0u) << log_lines[0];
    EXPECT_NE(log_lines[0].find(",100,5000) failed (NIEINVAL)\n"), std::string::npos) << log_lines[0];
    // Writes, and buffered reads and writes, name their NI call.
    EXPECT_EQ(GwWrite(h, req.data(), 80, 5000, &n), NIEINVAL);
    // The handle is closed already, so the queue setting only decides which NI call GwWrite and
    // GwRead make and name in the log.
    GwSetNiBuf(4);
    EXPECT_EQ(GwWrite(h, req.data(), 80, 5000, &n), NIEINVAL);
    EXPECT_EQ(GwRead(h, answer, 100, 5000, &n), NIEINVAL);
    // Two errors from before, then the plain write, the buffered write and the buffered read.
    EXPECT_EQ(on.errors, 5u);
    ASSERT_EQ(log_lines.size(), 4u);
    const std::string hdl = std::to_string(h);
    for (auto [line, call, tail] : {std::tuple{1, "NiWrite", ",80,5000) failed (NIEINVAL)\n"},
                                    {2, "NiBufSend", ",80,5000) failed (NIEINVAL)\n"},
                                    {3, "NiBufReceive", ",100,5000) failed (NIEINVAL)\n"}}) {
        const std::string& text = log_lines[size_t(line)];
        EXPECT_EQ(text.rfind(std::string("1:") + call + "(hdl=" + hdl + ",", 0), 0u) << text;
        // Holds only when the tail is the very end of the line.
        EXPECT_EQ(text.size() - text.rfind(tail), std::strlen(tail)) << text;
    }
}

// TLS state seam: the first write leaves the handshake wanting output; the
// completing 1 ms write then times out although the payload went out.
int fake_calls = 0;
// Payload and completion calls are told apart by data, which is null in the completion. That call
// leaves written alone.
int fakeWrite(NI_HDL, const unsigned char* data, int length, int, unsigned* written, int* state) {
    ++fake_calls;
    if (data != nullptr) {
        *written = static_cast<unsigned>(length);
        *state = 8 | 4;
        return 0;
    }
    *state = 8;
    return NIETIMEOUT;
}
GW_HDL_INFO fake_info{0, 8};
// The handle is ignored, so the tests can pass 7 without any connection behind it.
GW_HDL_INFO* fakeInfo(NI_HDL) { return &fake_info; }
int activeWrite(NI_HDL, const unsigned char*, int length, int, unsigned* written, int* state) {
    ++fake_calls;
    *written = static_cast<unsigned>(length);
    *state = NI_SSL_ACTIVE | NI_SSL_CONNECTED;
    return 0;
}

TEST_F(Adapter, HandshakeCompletionReportsTheWrittenPayload) {
    GwSetNiSslIo(fakeWrite, nullptr);
    GwDefGetHdlInfoCallback(fakeInfo);
    unsigned char data[10] = {};
    int written = 0;
    // The completing call's NIETIMEOUT must not reach the caller: the payload is out, and a caller
    // told otherwise would send it again.
    EXPECT_EQ(GwWrite(7, data, 10, 1000, &written), 0);
    EXPECT_EQ(written, 10);
    EXPECT_EQ(fake_calls, 2);
    // The state of the last call is stored back, without the bit 4 that asked for output.
    EXPECT_EQ(fake_info.ssl_state, 8);
    fake_info.skip = 1;  // no completion for this handle
    fake_calls = 0;
    EXPECT_EQ(GwWrite(7, data, 10, 1000, &written), 0);
    EXPECT_EQ(fake_calls, 1);
    // Active and connected (9), nothing wanted: no completion either.
    fake_info = {0, 8};
    fake_calls = 0;
    GwSetNiSslIo(activeWrite, nullptr);
    EXPECT_EQ(GwWrite(7, data, 10, 1000, &written), 0);
    EXPECT_EQ(fake_calls, 1);
    EXPECT_EQ(fake_info.ssl_state, 9);
}

// The handshake completion's passes, scripted: each NI call with TLS state
// takes the next step (the last one repeats); the first is the payload call.
struct TlsStep {
    char io;  // 'W' or 'R'
    int rc;
    // Bit 4 asks for a write and bit 2 for a read: after 12 (8 + 4) the scripts go on with 'W',
    // after 10 (8 + 2) with 'R', and after 14 with both. A plain 8 ends the handshake.
    int state;
};
struct HandshakeCase {
    const char* name;
    bool read;  // GwRead, else GwWrite
    std::vector<TlsStep> script;
    int rc;
    const char* calls;  // the I/O calls made, in order; "" when counted only
    // Includes the payload call: 600 passes with one call each make 601. Giving up is still a
    // success for the caller, as the payload itself went through.
    size_t count;
    int state;  // the TLS state stored back
    // The number of passes in the closing trace line. One pass may hold two calls, so it can be
    // smaller than the number of completion calls.
    const char* finished;
};
// The script, the record of calls and the slow-call count are shared by the two fakes and the
// test, which has to reset them before each run.
std::vector<TlsStep> tls_script;
std::string tls_calls;
int tls_slow_calls = 0;  // completion calls given another time-out than 1 ms
int tlsStep(char io, unsigned length, int timeout, unsigned* done, int* state) {
    // The record's length is also the position in the script. With two steps the calls use steps
    // 0, 1, 1, 1 and so on, which lets a short script drive 600 passes.
    const size_t i = std::min(tls_calls.size(), tls_script.size() - 1);
    // The first call carries the payload with the caller's time-out; those after it must use 1 ms,
    // or 600 passes could block the caller for long.
    if (!tls_calls.empty() && timeout != 1) ++tls_slow_calls;
    tls_calls += io;
    const TlsStep& step = tls_script[i];
    // A call in the wrong direction breaks the script: done and state stay as they are, and the
    // error shows up in the result.
    if (step.io != io) return NIEINTERN;
    *done = length;
    *state = step.state;
    return step.rc;
}
int scriptedWrite(NI_HDL, const unsigned char*, int length, int timeout, unsigned* written, int* state) {
    return tlsStep('W', unsigned(length), timeout, written, state);
}
int scriptedRead(NI_HDL, unsigned char*, int length, int timeout, unsigned* read, int* state) {
    return tlsStep('R', unsigned(length), timeout, read, state);
}
GW_HDL_INFO scripted_info{0, 8};
GW_HDL_INFO* scriptedInfo(NI_HDL) { return &scripted_info; }

// In a pass GwWrite writes first and then reads, GwRead the other way round. So for GwWrite the
// states 14, 10, 8 need one pass, W then R. With 10, 12, 8 the read comes first and the write it
// asks for falls into a second pass. GwRead handles 10, 12, 8 in one pass and needs two for 12,
// 10, 8.
const HandshakeCase kHandshakeCases[] = {
    {"WriteEndsOnBrokenConnection",
     false,
     {{'W', 0, 12}, {'W', NIECONN_BROKEN, 12}},
     NIECONN_BROKEN,
     "WW",
     2,
     12,
     "1."},
    {"WriteThenReadInOnePass",
     false,
     {{'W', 0, 14}, {'W', NIETIMEOUT, 10}, {'R', 0, 8}},
     0,
     "WWR",
     3,
     8,
     "1."},
    {"WriteAgainAfterTheRead", false, {{'W', 0, 10}, {'R', 0, 12}, {'W', 0, 8}}, 0, "WRW", 3, 8, "2."},
    {"ReadThenWriteTheAnswer", true, {{'R', 0, 10}, {'R', 0, 12}, {'W', 0, 8}}, 0, "RRW", 3, 8, "1."},
    // The completing write wants a read again: a further pass reads.
    {"ReadAgainAfterTheWrite", true, {{'R', 0, 12}, {'W', 0, 10}, {'R', 0, 8}}, 0, "RWR", 3, 8, "2."},
    {"ReadEndsOnHardError",
     true,
     {{'R', 0, 10}, {'R', NIECONN_BROKEN, 10}},
     NIECONN_BROKEN,
     "RR",
     2,
     10,
     "1."},
    {"GivesUpAfterSixHundredPasses", false, {{'W', 0, 12}, {'W', NIETIMEOUT, 12}}, 0, "", 601, 12, "600."},
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class TlsCompletion : public Adapter, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(TlsCompletion, PassesAndResult) {
    const HandshakeCase& c = GetParam();
    tls_script = c.script;
    tls_calls.clear();
    tls_slow_calls = 0;
    scripted_info = {0, 8};
    GwSetNiSslIo(scriptedWrite, scriptedRead);
    GwDefGetHdlInfoCallback(scriptedInfo);
    vuntest::TraceFile trace(2);
    unsigned char data[10] = {};
    int n = 0;
    EXPECT_EQ(c.read ? GwRead(7, data, 10, 1000, &n) : GwWrite(7, data, 10, 1000, &n), c.rc);
    // The payload's count is kept in every row, also where the completion ends in NIECONN_BROKEN:
    // the caller learns of the error and of the bytes that were moved.
    EXPECT_EQ(n, 10);
    EXPECT_EQ(tls_slow_calls, 0);
    if (*c.calls != 0) {
        // Rows with an empty string are checked by their count alone, which spares writing out 601
        // letters.
        EXPECT_EQ(tls_calls, c.calls);
    }
    EXPECT_EQ(tls_calls.size(), c.count);
    EXPECT_EQ(scripted_info.ssl_state, c.state);
    const std::string fn = c.read ? "GwRead" : "GwWrite";
    const std::string text = trace.TextWithoutThreadIds();
    EXPECT_NE(text.find(fn + ": ssl handshake finished after " + c.finished + " calls\n"), std::string::npos)
        << text;
    // Every hundredth pass is traced, the last one ends the loop instead.
    EXPECT_EQ(text.find(fn + ": 500. call for ssl handshake\n") != std::string::npos, c.count > 500) << text;
    EXPECT_EQ(text.find("600. call for"), std::string::npos);
    char line[80];
    // The line shows the state left by the payload call in hexadecimal, for example 0xc for 12.
    std::snprintf(line, sizeof line, ": OK but ssl_state with 0x%x\n", unsigned(c.script[0].state));
    EXPECT_NE(text.find(fn + line), std::string::npos) << text;
    // The second step is the first completion call, so its direction picks the function name and
    // its result the number.
    std::snprintf(line, sizeof line, ": 1. call to Ni%sWithSslState(%d)\n",
                  c.script[1].io == 'W' ? "Write" : "Read", c.script[1].rc);
    EXPECT_NE(text.find(fn + line), std::string::npos) << text;
    // All of them are level-2 lines.
    tls_calls.clear();
    // Together with the cleared record this starts the script over, so the quiet run takes the
    // same path as the traced one.
    scripted_info = {0, 8};
    vuntest::TraceFile quiet(1);
    EXPECT_EQ(c.read ? GwRead(7, data, 10, 1000, &n) : GwWrite(7, data, 10, 1000, &n), c.rc);
    EXPECT_EQ(quiet.TextWithoutThreadIds().find(fn + ":"), std::string::npos) << quiet.TextWithoutThreadIds();
}

INSTANTIATE_TEST_SUITE_P(Passes, TlsCompletion, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace

namespace {
// Statistics clock seam: the process clock is CPU time divided by the
// adjusted clocks per microsecond; the read moves it back to 0 (a wrap) or
// leaves it where the call started.
bool clock_back = false;
int fakeTimedRead(NI_HDL, unsigned char*, int, int, unsigned* read, int*) {
    // Moves the clock between the two readings GwRead takes, so the end lies before the start as
    // after a real wrap.
    if (clock_back) gwtest::StatisticClockAtOne::wrapToZero();
    *read = 5;
    return 0;
}

TEST_F(Adapter, StatisticsTimesWrapThroughTheClockMaximum) {
    const gwtest::StatisticClockAtOne clock(20000);
    GwSetNiSslIo(nullptr, fakeTimedRead);
    for (const gwtest::ClockWrapRow& row : gwtest::kClockWrapRows) {
        SCOPED_TRACE(row.name);
        // Each row has to start from 1, also after a row that moved the clock back to 0.
        ASSERT_EQ(clock.start(), 1u);
        // The value the clock is taken to wrap at; the expected time of a row that goes back
        // depends on it.
        max_pfclock_val = row.max;
        clock_back = row.back;
        GW_STATISTIC on{};
        on.active = 1;
        GwSetStatistic(&on);
        unsigned char buffer[8];
        int n = 0;
        EXPECT_EQ(GwRead(0, buffer, 8, 1, &n), 0);
        // The record lives only in this pass of the loop, so the layer must let go of it here.
        GwSetStatistic(nullptr);
        EXPECT_EQ(on.read.count[1], 1u);
        // Totals are split like the counters: a time of 1,500,000 would be stored as 1 and
        // 500,000. Minimum and maximum are kept in one piece.
        EXPECT_EQ(on.read.total[0], row.want / 1000000);
        EXPECT_EQ(on.read.total[1], row.want % 1000000);
        EXPECT_EQ(on.read.max, row.want);
        EXPECT_EQ(on.read.min, row.want);
    }
    clock_back = false;
}

TEST_F(Adapter, DatagramReceiveCountsAndLogs) {
    GwLogDefCallback(captureLog, 2);
    GW_STATISTIC on{};
    on.active = 1;
    GwSetStatistic(&on);
    const NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    NI_HDL rx = -1, tx = -1;
    ASSERT_EQ(NiDgHdlCreateForAddr(&rx, &loop), 0);
    ASSERT_EQ(NiDgHdlCreateForAddr(&tx, &loop), 0);
    uint16_t port = 0;
    // Port 0 lets the system choose; the number comes back in port and is what tx sends to.
    ASSERT_EQ(NiDgHdlBind3(rx, &loop, &port), 0);
    unsigned char buffer[16];
    int n = -1;
    {
        // Timed from the call's start: the clock stays at 1, the time is 0.
        const gwtest::StatisticClockAtOne clock(20000);
        ASSERT_EQ(clock.start(), 1u);
        // Nothing has been sent yet, and the receive has no time-out argument: it returns at once
        // instead of waiting.
        EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buffer, sizeof buffer, &n), NIETIMEOUT);
        EXPECT_EQ(on.read.max, 0u);
        EXPECT_EQ(on.read.total[1], 0u);
    }
    ASSERT_EQ(NiDgHdlSendTo(tx, &loop, port, "datagram", 8, nullptr), 0);
    // The receive does not wait, so the test does, until the datagram has arrived.
    ASSERT_EQ(NiPeek(rx, 2000), 0);
    EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buffer, sizeof buffer, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(n)), "datagram");
    // The earlier time-out is one of the two reads, but adds nothing to the bytes.
    EXPECT_EQ(on.read.count[1], 2u);
    EXPECT_EQ(on.read.timeouts[1], 1u);
    EXPECT_EQ(on.read.bytes[1], 8u);
    log_lines.clear();
    // A number far beyond the handles opened here, which NI refuses.
    EXPECT_EQ(GwNiDgHdlRecvFrom(tx + 8000, buffer, sizeof buffer, &n), NIEINVAL);
    ASSERT_EQ(log_lines.size(), 1u);
    // The first two characters are the action number and its colon.
    EXPECT_EQ(log_lines[0].substr(2),
              "NiDgHdlRecvFrom(" + std::to_string(tx + 8000) + ") failed (NIEINVAL)\n");
    EXPECT_EQ(on.errors, 1u);
    // A datagram longer than the buffer leaves the part that fits, and its
    // receive is logged and counted as failed.
    ASSERT_EQ(NiDgHdlSendTo(tx, &loop, port, "datagram of 20 bytes", 20, nullptr), 0);
    ASSERT_EQ(NiPeek(rx, 2000), 0);
    log_lines.clear();
    EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buffer, sizeof buffer, &n), NIETOO_SMALL);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size_t(n)), "datagram of 20 b");
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0].substr(2), "NiDgHdlRecvFrom(" + std::to_string(rx) + ") failed (NIETOO_SMALL)\n");
    EXPECT_EQ(on.errors, 2u);
    // Still 2: a failed receive raises the error counter and not the read count, although bytes
    // were delivered.
    EXPECT_EQ(on.read.count[1], 2u);
    // The time-out also shows that the 4 bytes cut off before are gone and do not turn up as a
    // datagram of their own.
    EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buffer, sizeof buffer, nullptr), NIETIMEOUT);  // no count asked for
    // A record that is switched off is not touched.
    GW_STATISTIC off{};
    GwSetStatistic(&off);
    EXPECT_EQ(GwNiDgHdlRecvFrom(rx, buffer, sizeof buffer, &n), NIETIMEOUT);
    EXPECT_EQ(GwNiDgHdlRecvFrom(tx + 8000, buffer, sizeof buffer, &n), NIEINVAL);
    const GW_STATISTIC zero{};
    EXPECT_EQ(std::memcmp(&off, &zero, sizeof zero), 0);
    NiDgHdlClose(rx);
    NiDgHdlClose(tx);
}

}  // namespace

namespace {

int queueParam(NI_HDL h, unsigned char param) {
    NI_PARAM_DATA p{};
    p.param = param;
    // -1 stands for a parameter that cannot be read, which no expected limit equals.
    return NiGetHdlParamEx(h, &p) == 0 ? int(p.value.uint_val) : -1;
}

// Listen, accept and the queue limits of buffered handles, with their log and
// trace lines.
TEST_F(Adapter, ListenAcceptAndQueueLimits) {
    GwLogDefCallback(captureLog, 2);
    log_lines.clear();
    // Without a place for the handle the call is refused before NI is asked, so there is nothing
    // to log.
    EXPECT_EQ(GwListen(u"3300", nullptr), NIEINVAL);
    EXPECT_TRUE(log_lines.empty());
    uint16_t port = 0;
    NI_HDL plain = -1;
    // The port goes in as 0 and comes back as the one the system chose; the log line shows the
    // chosen number.
    ASSERT_EQ(GwListen2(&port, &plain), 0);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0],
              "1:Ni2Listen(" + std::to_string(port) + ") hdl=" + std::to_string(plain) + " ok\n");
    NI_HDL h = -1;
    NI_NODEADDR peer{};
    // Nobody has connected yet, and a time-out of 0 does not wait. For an accept even this
    // time-out is logged.
    EXPECT_EQ(GwAccept(plain, 0, &h, &peer), NIETIMEOUT);
    EXPECT_EQ(log_lines.back(), "1:NiAccept(hdl=" + std::to_string(plain) + ",0) failed (NIETIMEOUT)\n");
    const std::u16string service = U16(std::to_string(port));
    EXPECT_NE(GwListen(service.c_str(), &h), 0);  // the port is taken
    EXPECT_EQ(log_lines.back().rfind("1:NiListen(" + std::to_string(port) + ") failed (", 0), 0u)
        << log_lines.back();
    uint16_t taken = port;
    // A port other than 0 is a request for just that port, which the first listener holds.
    EXPECT_NE(GwListen2(&taken, &h), 0);
    EXPECT_EQ(log_lines.back().rfind("1:Ni2Listen(" + std::to_string(port) + ") failed (", 0), 0u)
        << log_lines.back();
    // NI refuses a missing port, and the line names none.
    EXPECT_EQ(GwListen2(nullptr, &h), NIEINVAL);
    EXPECT_EQ(log_lines.back(), "1:Ni2Listen(-1) failed (NIEINVAL)\n");

    // Handles opened from here on are buffered, with at most 3 messages queued; plain was opened
    // before and stays a plain listener.
    GwSetNiBuf(3);
    vuntest::TraceFile trace(2);
    NI_HDL client = -1;
    // The connect completes although nobody has accepted yet: the system keeps the connection in
    // the listener's accept queue until GwAccept takes it.
    ASSERT_EQ(GwConnect(u"127.0.0.1", service.c_str(), 5000, &client, 0), 0);
    EXPECT_EQ(queueParam(client, NIBUFHP_MAXQUEUE), 3);
    EXPECT_EQ(queueParam(client, NIBUFHP_WARNQUEUE), 0);
    EXPECT_NE(trace.Text().find("GwConfigureNiBuffer: set NIBUFHP_MAXQUEUE 3 for ni hdl " +
                                std::to_string(client) + "\n"),
              std::string::npos);
    {
        vuntest::TraceFile quiet(1);  // a level-2 line
        NI_HDL other = -1;
        ASSERT_EQ(GwConnect(u"127.0.0.1", service.c_str(), 5000, &other, 0), 0);
        EXPECT_EQ(quiet.Text().find("GwConfigureNiBuffer"), std::string::npos) << quiet.Text();
        GwClose(other);
    }
    // A connect still pending gets the limits too (a listener whose accept
    // queue is full leaves it pending); a refused one has no handle to set
    // them on.
    {
        const gwtest::FullListener full;
        ASSERT_TRUE(full.ok());
        NI_HDL pending = -1;
        EXPECT_EQ(GwConnect(u"127.0.0.1", full.service.c_str(), 0, &pending, 0), NIECONN_PENDING);
        EXPECT_EQ(queueParam(pending, NIBUFHP_MAXQUEUE), 3);
        EXPECT_EQ(GwClose(pending), 0);
    }
    {
        const vuntest::ClosedPort closed;
        // Removes the lines of the earlier connects, so the check covers the refused one alone.
        trace.Clear();
        NI_HDL refused = -1;
        EXPECT_NE(GwConnect(u"127.0.0.1", closed.c_str(), 5000, &refused, 0), 0);
        EXPECT_EQ(trace.Text().find("GwConfigureNiBuffer"), std::string::npos) << trace.Text();
    }
    // A plain listener hands out a plain handle: its queue limits cannot be
    // set, and the accept still succeeds.
    trace.Clear();
    ASSERT_EQ(GwAccept(plain, 5000, &h, &peer), 0);
    EXPECT_EQ(log_lines.back(), "1:NiAccept ok (hdl=" + std::to_string(h) + ", 127.0.0.1)\n");
    const std::string lines = trace.Text();
    // Both limits are tried and both failures are traced: the first one does not stop the second.
    EXPECT_NE(lines.find("GwConfigureNiBuffer: NiSetHdlParam( " + std::to_string(h) +
                         ", NIBUFHP_MAXQUEUE, ..) with maxqueue 3 failed ("),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("GwConfigureNiBuffer: NiSetHdlParam( " + std::to_string(h) +
                         ", NIBUFHP_WARNQUEUE, ..) with warnqueue 0 failed ("),
              std::string::npos)
        << lines;
    EXPECT_EQ(GwClose(h), 0);
    EXPECT_EQ(GwClose(client), 0);
    EXPECT_EQ(log_lines.back(), "1:NiCloseHandle(hdl=" + std::to_string(client) + ") ok\n");
    // A second close of the same handle is reported and not ignored, in contrast to
    // STINiCloseHandle with -1.
    EXPECT_NE(GwClose(client), 0);
    EXPECT_EQ(log_lines.back(), "1:NiCloseHandle(hdl=" + std::to_string(client) + ") failed (NIEINVAL)\n");

    NI_HDL buffered = -1;
    uint16_t any = 0;
    ASSERT_EQ(GwListen2(&any, &buffered), 0);
    EXPECT_EQ(log_lines.back(),
              "1:NiBuf2Listen(" + std::to_string(any) + ") hdl=" + std::to_string(buffered) + " ok\n");
    // The plain listener still holds this port; the call differs from the earlier one only in the
    // NI function it names.
    EXPECT_NE(GwListen(service.c_str(), &h), 0);
    EXPECT_EQ(log_lines.back().rfind("1:NiBufListen(" + std::to_string(port) + ") failed (", 0), 0u);
    EXPECT_EQ(GwListen2(nullptr, &h), NIEINVAL);
    EXPECT_EQ(log_lines.back(), "1:NiBuf2Listen(-1) failed (NIEINVAL)\n");
    GwClose(buffered);
    GwClose(plain);
}

int connectA(const VUN_UTF16*, const VUN_UTF16*, int, NI_HDL*, int, int) { return 0; }
int writeA(NI_HDL, const unsigned char*, int, int, int*, int) { return 0; }

TEST_F(Adapter, SetFptrReplacesWholePairsOnly) {
    vuntest::TraceFile trace(2);
    // A copy, so the comparison still has the old functions after the table has changed.
    const GW_IO before = GwIo();
    // The connect function comes without a name and the read name without a function. Neither is a
    // whole pair, so both old entries stay, name and pointer, and only the write pair is taken.
    GwSetFptr(connectA, nullptr, writeA, u"WriteA", nullptr, u"ReadNone", nullptr, nullptr);
    const GW_IO after = GwIo();
    EXPECT_EQ(after.connect, before.connect);
    EXPECT_EQ(U8(after.connect_name), "GwConnect");
    EXPECT_EQ(after.write, writeA);
    EXPECT_EQ(U8(after.write_name), "WriteA");
    EXPECT_EQ(after.read, before.read);
    EXPECT_EQ(U8(after.read_name), "GwRead");
    const std::string text = trace.TextWithoutThreadIds();
    char expected[128];
    std::snprintf(expected, sizeof expected, "GwSetFptr: GwWrite -> WriteA (%lx)\n",
                  reinterpret_cast<unsigned long>(writeA));
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.find("GwConnect ->"), std::string::npos);
    EXPECT_EQ(text.find("ReadNone"), std::string::npos);
    {
        vuntest::TraceFile quiet(1);  // a level-2 line
        GwSetFptr(nullptr, nullptr, writeA, u"WriteA", nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(quiet.Text().find("GwSetFptr"), std::string::npos) << quiet.Text();
    }
    // The table holds for the process and the fixture's TearDown does not reset it; later tests
    // would otherwise write through writeA, which sends nothing.
    GwResetFptr();
}

TEST_F(Adapter, SelectSetLinesNameTheModes) {
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet(&set), 0);
    NI_HDL h = -1;
    ASSERT_EQ(GwConnect(u"127.0.0.1", port_.c_str(), 5000, &h, 0), 0);
    vuntest::TraceFile trace(2);
    // Only its address counts: it is the pointer registered with the handle, and the trace shows
    // it in hexadecimal.
    int marker = 0;
    // The mode is a mask, 1 for R, 2 for W and 4 for C, traced as three places with "-" for each
    // bit not set: 3 gives "RW-", 4 gives "--C", 2 gives "-W-" and 7 gives "RWC".
    EXPECT_EQ(GwSelSet(set, h, 1 | 2, &marker), 0);
    EXPECT_EQ(NiSelIsMember(set, h), 1);
    GwSelSet(set, h, 4, &marker);
    EXPECT_EQ(GwSelClear(set, h, 2), 0);
    // Clearing all three bits at once succeeds although W has already been cleared by the call
    // before.
    EXPECT_EQ(GwSelClear(set, h, 1 | 2 | 4), 0);
    const std::string text = trace.TextWithoutThreadIds();
    char expected[160];
    std::snprintf(expected, sizeof expected, "GwSelSet: set RW- (%lx) for hdl %d\n",
                  reinterpret_cast<unsigned long>(&marker), h);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    std::snprintf(expected, sizeof expected, "GwSelSet: set --C (%lx) for hdl %d\n",
                  reinterpret_cast<unsigned long>(&marker), h);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("GwSelClear: clear -W- for hdl " + std::to_string(h) + "\n"), std::string::npos);
    EXPECT_NE(text.find("GwSelClear: clear RWC for hdl " + std::to_string(h) + "\n"), std::string::npos);
    {
        // Below level 2 neither call writes a line.
        vuntest::TraceFile quiet(1);
        EXPECT_EQ(GwSelSet(set, h, 1, &marker), 0);
        EXPECT_EQ(GwSelClear(set, h, 1), 0);
        EXPECT_EQ(quiet.Text(), "");
    }
    NiSelDestroySet(&set);
    GwClose(h);
}

}  // namespace
