// Global parameters through the old-style calls, the error record rules,
// code names, sleeps, pending counts and port byte order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::A;
using ni_test::errField;
using ni_test::NiTest;
using ni_test::U;

class GlobalParams : public NiTest {};

// Parameters are set and read back through the old calls, which return the value itself and
// therefore use -1 for a failure. The values live outside the test, so several are changed back
// before it ends.
TEST_F(GlobalParams, OldStyleCallsPassOnlyTheirIds) {
    NI_PARAM_DATA q{};
    // NiGetParamEx knows this parameter while the old calls refuse it. The value is read before
    // and after the refused set to show that 50 was not stored.
    q.param = NIP_QUEUE_LEN;
    ASSERT_EQ(NiGetParamEx(&q), 0);
    const uint32_t queueLen = q.value.uint_val;
    EXPECT_EQ(NiSetParam(NIP_QUEUE_LEN, 50), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSetParam: param 12 unknown");
    ASSERT_EQ(NiGetParamEx(&q), 0);
    EXPECT_EQ(q.value.uint_val, queueLen);
    EXPECT_EQ(NiGetParam(NIP_QUEUE_LEN), -1);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiGetParam: param 12 unknown");

    // A minimum of 0 is accepted but reads back as 1. The maximum keeps just its low 16 bits:
    // 0x12345 becomes 0x2345.
    EXPECT_EQ(NiSetParam(NIP_MINPORT, 0), 0);
    EXPECT_EQ(NiGetParam(NIP_MINPORT), 1);
    EXPECT_EQ(NiSetParam(NIP_MAXPORT, 0x12345), 0);
    EXPECT_EQ(NiGetParam(NIP_MAXPORT), 0x2345);
    EXPECT_EQ(NiSetParam(NIP_MAXPORT, 1023), 0);
    EXPECT_EQ(NiSetParam(NIP_MINPORT, 0), 0);
    // The field is written directly, as a 0 passed through NiSetParam read back as 1 above.
    ni_params.minPort = 0;

    // The bits 0x100 and 0x200 above the id do not change which parameter is meant: a value set
    // under 0x200 is read under 0x300.
    EXPECT_EQ(NiSetParam(0x100 | NIP_CONNLOCAL, 0), 0);
    EXPECT_EQ(NiGetParam(NIP_CONNLOCAL), 0);
    EXPECT_EQ(NiSetParam(0x200 | NIP_CONNLOCAL, 1), 0);
    EXPECT_EQ(NiGetParam(0x300 | NIP_CONNLOCAL), 1);

    EXPECT_EQ(NiGetParam(NIP_VERSION), 40);
    EXPECT_EQ(NiSetParam(NIP_VERSION, 41), NIEINVAL);

    // Unlike the queue length, this id gets through to NiGetParamEx and fails there, so the log
    // names the inner call and its code.
    EXPECT_EQ(NiGetParam(NIP_HSBUF_OPCODE), -1);
    EXPECT_NE(body().find("NiGetParam: NiGetParamEx failed (rc=-8;param=4)"), std::string::npos);
    EXPECT_EQ(NiSetParam(NIP_HSBUF_OPCODE, 2), NIEINVAL);
    EXPECT_NE(errField(ERR_FLD_DETAIL).find(": opcode 2 unknown"), std::string::npos);

    // 0x0300 | 50 is 0x0332 and comes back whole. With 101 in the low byte the call still returns
    // 0, but the stored value becomes 0.
    EXPECT_EQ(NiSetParam(NIP_QTEST, 0x0300 | 50), 0);
    EXPECT_EQ(NiGetParam(NIP_QTEST), 0x0300 | 50);
    EXPECT_EQ(NiSetParam(NIP_QTEST, 0x0500 | 101), 0);
    EXPECT_EQ(NiGetParam(NIP_QTEST), 0);

    EXPECT_EQ(NiSetParam(NIP_TRACE_ALL, 1), 0);
    EXPECT_EQ(NiGetParam(NIP_TRACE_ALL), 1);
    EXPECT_EQ(NiSetParam(NIP_TRACE_ALL, 0), 0);
    EXPECT_EQ(NiGetParam(NIP_HSBUF_INDEX_SIZE), 100);
}

TEST_F(GlobalParams, ErrorRecordRules) {
    NiErrSet(NIECONN_BROKEN);
    EXPECT_EQ(errField(ERR_FLD_RC), "-6");
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiErrSet");
    EXPECT_EQ(errField(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(errField(ERR_FLD_ERROR).find("%s"), std::string::npos);
    // The marker makes a rewrite visible: the same code again must leave it alone, while a
    // different code replaces the record.
    ErrReplace(ERR_FLD_DETAIL, u"%s", u"marker");
    NiErrSet(NIECONN_BROKEN);  // already this error
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "marker");
    NiErrSet(NIETIMEOUT);
    EXPECT_EQ(errField(ERR_FLD_RC), "-5");
    // The same code from another component of this thread is not this error.
    ErrSet(u"MS (message server)", 1, u"msmod", 3, u"ms text", NIETIMEOUT, u"ms detail");
    NiErrSet(NIETIMEOUT);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiErrSet");
    EXPECT_EQ(errField(ERR_FLD_COMPONENT), "NI (network interface)");

    // The security layer's record keeps its details and takes NI's code and name.
    ErrSet(u"SNC (Secure Network Communication)", 1, u"sncmod", 7, u"snc failed", -4, u"snc detail");
    // The code changes from -4 to -17 and the component becomes NI's, but "snc detail" survives,
    // so the original cause stays readable.
    NiErrSet(NIESNC_FAILURE);
    EXPECT_EQ(errField(ERR_FLD_RC), "-17");
    EXPECT_EQ(errField(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "snc detail");
    ErrClear();
    // With no record present, this code must not create one.
    NiErrSet(NIEROUT_SNC_FAILURE);
    EXPECT_FALSE(ErrIsAInfo());

    // A record from elsewhere (another location) stays only while its code is this one.
    for (int peerRc : {NIECONN_BROKEN, NIEROUT_INTERN}) {
        SCOPED_TRACE(peerRc);
        // The location is switched only while the record is made, so that it looks foreign once
        // "this host" is set again. Both rounds end with code -6, and the detail tells whether the
        // record was kept or replaced.
        ErrSetMyLocation(u"peer host");
        ErrSet(NI_COMPNAME_STR, 40, u"remote", 1, u"peer text", peerRc, u"peer detail");
        ErrSetMyLocation(u"this host");
        NiErrSet(NIECONN_BROKEN);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), peerRc == NIECONN_BROKEN ? "peer detail" : "NiErrSet");
        EXPECT_EQ(errField(ERR_FLD_RC), "-6");
    }
}

TEST_F(GlobalParams, CodeNames) {
    EXPECT_EQ(A(NiErrStr(NIEPING)), "NIEPING");
    EXPECT_EQ(A(NiErrStr(0)), "VUN_O_K");
    EXPECT_EQ(A(NiErrStr(-5)), "NIETIMEOUT");
    // A code without a name yields a fixed text instead of a null pointer or an empty string.
    EXPECT_EQ(A(NiErrStr(-14)), "*** ERROR ***");
}

TEST_F(GlobalParams, WaitsAndPortOrder) {
    NiWait(-1);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIWait: parameter invalid (milliSec < 0)");
    ErrClear();
    NiWait(0);
    NiWaitSilent(0);
    EXPECT_FALSE(ErrIsAInfo());
    auto t0 = std::chrono::steady_clock::now();
    NiWaitSilent(30);
    // Only a lower bound is checked, since a busy machine may sleep longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    // The sleep is the select's time-out: NiWait lets the select trace it at level 3.
    ct_level = 3;
    // The silent sleep lasts 20 ms and the traced one 30 ms, so their texts cannot be confused in
    // the log.
    NiWaitSilent(20);
    EXPECT_EQ(body().find("20ms"), std::string::npos) << "the silent sleep writes nothing";
    t0 = std::chrono::steady_clock::now();
    NiWait(30);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    ct_level = 2;
    const std::string t = body();
    const size_t sleep = t.find("NiWait: sleep (30ms) ...\n");
    const size_t timeout = t.find("NiISelect: timeout 30ms\n");
    const size_t end = t.find("NiISelect: TIMEOUT occured (30ms)\n");
    // npos is the largest value, so a missing end line would pass the second comparison below; it
    // therefore gets a check of its own. A missing timeout line fails there, because npos is less
    // than nothing.
    ASSERT_NE(sleep, std::string::npos) << t;
    EXPECT_LT(sleep, timeout);
    EXPECT_LT(timeout, end);
    EXPECT_NE(end, std::string::npos);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(NiNetServno(0x1234), htons(0x1234));
    EXPECT_EQ(NiHostServno(htons(3299)), 3299);
}

TEST_F(GlobalParams, PendingCounts) {
    EXPECT_EQ(NiReadPending(-1), -1);
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1, c = -1, s = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    EXPECT_EQ(NiWritePending(l), -1);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiWritePending: parameter invalid (pHdl->mType == NI_LISTEN)");
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    ASSERT_EQ(NiHandleForAddrEx(&loop, port, NI_PROTO_FAM_IPv4, 0, 0, 2000, &tf, &c), 0);
    ASSERT_EQ(NiAcceptEx(l, 2000, &s, nullptr, nullptr), 0);
    unsigned n = 0;
    char data[100] = {};
    ASSERT_EQ(NiWrite(c, data, 100, 1000, &n), 0);
    EXPECT_EQ(NiWritePending(c), 0);
    // Ten of the 100 bytes fit, so the call reports NIETOO_SMALL and the handle keeps track of the
    // other 90. They are read before buffering is switched on, so no half-read message is left
    // over.
    ASSERT_EQ(NiRead(s, data, 10, 1000, &n), NIETOO_SMALL);
    EXPECT_EQ(NiReadPending(s), 90);
    ASSERT_EQ(NiRead(s, data, 90, 1000, &n), 0);
    // A buffered handle reads what has arrived: the waiting message's length;
    // its write side is 0 once the flush that does not wait was tried.
    NI_PARAM_DATA on{};
    on.param = NIBUFHP_BUFSTAT;
    on.datatype = NI_DT_RAW;
    on.value.raw_val = NI_BUFSTAT_ON;
    ASSERT_EQ(NiSetHdlParamEx(s, &on), 0);
    ASSERT_EQ(NiWrite(c, data, 25, 1000, &n), 0);
    int fd = -1;
    // Polling the socket itself waits for the 25 bytes without reading them, so the count below
    // does not depend on how fast they arrive.
    ASSERT_EQ(NiHdlToSock(s, &fd), 0);
    pollfd arrived{fd, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 10000), 1);
    EXPECT_EQ(NiReadPending(s), 25);
    EXPECT_EQ(NiWritePending(s), 0);
    for (NI_HDL h : {c, s, l}) NiCloseHandle(h);
}

}  // namespace
