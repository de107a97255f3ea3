// The table of connection handles and the checks of the handle forms.
#include <gtest/gtest.h>

#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "support/trace_file.h"

namespace {

// Every test begins and ends without a table. The assert in SetUp keeps a test body from running
// on a table left by an earlier one, and MsRFree(1) drops the table even with slots in use, so a
// test may end, or stop at a failed assert, while it still holds handles.
class MsTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(MsRGetTable(), nullptr); }
    void TearDown() override { MsRFree(1); }
};

// Every handle form that exists, called with a handle and checked values.
int EveryForm(int handle) {
    int value = 0;
    // The list is evaluated from left to right, so both sets run before the gets. On a valid
    // handle the two time-outs are left at 1.
    const int results[] = {MsRSetTimeS(handle, 1), MsRSetTimeL(handle, 1), MsRGetTimeS(handle, &value),
                           MsRGetTimeL(handle, &value),
                           MsOnHandle(handle, MsIParam, 1, MSP_BUFFER_LN, &value)};
    // The common code is returned only if all five forms agree, and 1 if one differs, so a single
    // compare in the test covers them all.
    for (int rc : results)
        if (rc != results[0]) return 1;
    return results[0];
}

TEST_F(MsTable, HandleFormsBeforeAndAfterTheTable) {
    EXPECT_EQ(EveryForm(0), MSENOTINIT);
    // 7 is a marker: neither refused call may write to the caller's variable while there is no
    // table.
    int handle = 7;
    EXPECT_EQ(MsRCreateHdl(&handle), MSENOTINIT);
    EXPECT_EQ(MsRDeleteHdl(&handle), MSENOTINIT);
    EXPECT_EQ(handle, 7);
    EXPECT_EQ(MsRGetMaxConn(), 0);
    ASSERT_EQ(MsRInit(3), 0);
    EXPECT_EQ(MsRGetMaxConn(), 3);
    // The same handle 0 now gets another code, so a caller can tell a missing table from a handle
    // that is not in use.
    EXPECT_EQ(EveryForm(0), MSEINVHDL);  // a free slot
    ASSERT_EQ(MsRCreateHdl(&handle), 0);
    EXPECT_EQ(EveryForm(handle), 0);
    // Three slots make 0 to 2 the valid range, so 3 is the first number past the end.
    EXPECT_EQ(EveryForm(3), MSEINVHDL);  // ms_max_conn
    EXPECT_EQ(EveryForm(-1), MSEINVHDL);
    ASSERT_EQ(MsRFree(1), 0);
    EXPECT_EQ(EveryForm(0), MSENOTINIT);
    EXPECT_EQ(MsRGetTable(), nullptr);
}

TEST_F(MsTable, CreateHandsOutTheLowestFreeSlot) {
    vuntest::TraceFile trace(2);
    ASSERT_EQ(MsRInit(4), 0);
    int h[4] = {-1, -1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(MsRCreateHdl(&h[i]), 0);
        EXPECT_EQ(h[i], i);
        EXPECT_EQ(MsRGetTable()[i].index, i);
    }
    // Slots 0 and 2 stay taken and 3 has never been used, so the next create has two free slots to
    // choose from and must pick 1.
    int one = 1;
    ASSERT_EQ(MsRDeleteHdl(&one), 0);
    EXPECT_EQ(one, -1);
    ASSERT_EQ(MsRCreateHdl(&h[3]), 0);
    EXPECT_EQ(h[3], 1);
    const std::string text = trace.Text();
    for (const char* line :
         {"MsRInit: allocated 4 handles", "MsRCreateHdl: allocated slot 2", "MsRDeleteHdl: freed slot 1"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(MsTable, CaseTable) {
    // The steps depend on their order: each works on the table and variables the earlier ones
    // left. Expected holds either a return code or the value of a variable, so a step can check
    // what the call before it wrote.
    struct Step {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    // In a table of one slot, past is the first handle out of range. A refused delete leaves past
    // and minusOne as they were, but it does reset stale to -1, because 0 is in range and only its
    // slot is free.
    int a = -1, b = -1, stale = -1, minusOne = -1, past = 1;
    ASSERT_EQ(MsRInit(1), 0);
    const Step steps[] = {
        {"second init", [] { return MsRInit(5); }, MSEALREADYINIT},
        {"table kept", [] { return MsRGetMaxConn(); }, 1},
        {"first create", [&] { return MsRCreateHdl(&a); }, 0},
        {"first handle", [&] { return a; }, 0},
        {"second create in one slot", [&] { return MsRCreateHdl(&b); }, MSENOMEM},
        {"second handle untouched", [&] { return b; }, -1},
        {"first slot untouched", [&] { return MsRGetTable()[0].inuse.load(); }, 1},
        {"create without out", [] { return MsRCreateHdl(nullptr); }, MSEINVAL},
        {"free(0) in use", [] { return MsRFree(0); }, MSEINUSE},
        {"table after free(0)", [] { return MsRGetMaxConn(); }, 1},
        {"delete",
         [&] {
             // The number is saved before the delete sets a to -1; a later step needs it to name a
             // slot that is in range but free.
             stale = a;
             return MsRDeleteHdl(&a);
         },
         0},
        {"deleted handle", [&] { return a; }, -1},
        {"is-attached on a free slot",
         [] {
             unsigned char v = 0;
             return MsRIsAttached(0, &v);
         },
         MSEINVHDL},
        {"delete again", [&] { return MsRDeleteHdl(&stale); }, MSEINVHDL},
        {"stale handle", [&] { return stale; }, -1},
        {"delete of -1", [&] { return MsRDeleteHdl(&minusOne); }, MSEINVHDL},
        {"-1 unchanged", [&] { return minusOne; }, -1},
        {"delete of ms_max_conn", [&] { return MsRDeleteHdl(&past); }, MSEINVHDL},
        {"ms_max_conn unchanged", [&] { return past; }, 1},
        {"delete without out", [] { return MsRDeleteHdl(nullptr); }, MSEINVAL},
        {"get without out",
         [&] {
             // The delete steps emptied the only slot, so it is taken again here. The steps from
             // here to free(1) use this handle.
             MsRCreateHdl(&a);
             return MsRGetTimeS(a, nullptr);
         },
         MSEINVAL},
        {"is-attached without out", [&] { return MsRIsAttached(a, nullptr); }, MSEINVAL},
        {"is-attached",
         [&] {
             // 9 shows whether the call wrote its result, and -99 keeps a failed call from passing
             // as the expected 0.
             unsigned char v = 9;
             return MsRIsAttached(a, &v) == 0 ? v : -99;
         },
         0},
        {"host names without out", [&] { return MsRLgWithHostname(a, nullptr); }, MSEINVAL},
        {"get param without out", [&] { return MsRGetParam(a, MSP_TIMEOUT_SHORT, nullptr); }, MSEINVAL},
        {"set the buffer length", [&] { return MsRSetParam(a, MSP_BUFFER_LN, 1); }, MSEINVAL},
        {"set a time-out", [&] { return MsRSetParam(a, MSP_TIMEOUT_SHORT, 1500); }, 0},
        {"get only reads",
         [&] {
             // Two reads in a row must both succeed and still give the 1500 set in the step
             // before, so reading does not use up or change the value.
             int v = 9;
             return MsRGetParam(a, MSP_TIMEOUT_SHORT, &v) == 0 && MsRGetParam(a, MSP_TIMEOUT_SHORT, &v) == 0
                        ? v
                        : -99;
         },
         1500},
        {"NI handle without out", [&] { return MsRPrvGetHdl(a, nullptr); }, MSEINVAL},
        {"NI handle not attached",
         [&] {
             // The call is refused, yet h must go from 7 to -1: the refusal also clears the
             // caller's handle.
             int h = 7;
             return MsRPrvGetHdl(a, &h) == MSEINVAL ? h : -99;
         },
         -1},
        {"NI handle 2 not attached",
         [&] {
             int h = 7;
             return MsRPrvGetHdl2(a, &h, nullptr) == MSEINVAL ? h : -99;
         },
         -1},
        {"free(0) in use again", [] { return MsRFree(0); }, MSEINUSE},
        {"free(1)", [] { return MsRFree(1); }, 0},
        {"init(0)", [] { return MsRInit(0); }, MSEINVAL},
        {"init past an int of bytes", [] { return MsRInit(0xFFFFFFFFu); }, MSENOMEM},
        {"init after free", [] { return MsRInit(2); }, 0},
        {"free(0) unused", [] { return MsRFree(0); }, 0},
    };
    // The closing steps show that the two refused inits leave no table behind, since init(2) then
    // returns 0 and not MSEALREADYINIT. The last free(0) passes because no slot of the new table
    // was taken.
    for (const Step& s : steps) EXPECT_EQ(s.call(), s.expected) << s.what;
}

// NI that does not start: no table, and the table's error record names NI's
// code; the next call tries again.
TEST_F(MsTable, InitWhenNiDoesNotStart) {
    // Only the start function is replaced; the buffer allocation stays the real one.
    static const MS_NI_SEAMS failing = {+[](int) -> int { return NIEINTERN; }, NiBufAlloc2};
    const MS_NI_SEAMS* before = MsISetNiSeams(&failing);
    int rc = 0;
    std::string text;
    {
        // The trace is open just for the failing call, and its text is copied out before the scope
        // closes it.
        vuntest::TraceFile trace(1);
        rc = MsRInit(2);
        text = trace.Text();
    }
    // The seams go back before the first check, and nothing above can leave the test early, so
    // later tests and the last MsRInit below meet the real start.
    MsISetNiSeams(before);
    EXPECT_EQ(rc, MSENILAYER);
    EXPECT_EQ(MsRGetTable(), nullptr);
    EXPECT_EQ(ms_test::ErrField(ERR_FLD_RC), "-24");
    EXPECT_EQ(ms_test::ErrField(ERR_FLD_COMPONENT), "MS (message handling interface, multithreaded)");
    EXPECT_EQ(ms_test::ErrField(ERR_FLD_ERROR), "NiInit2(2048) failed (NIEINTERN)");
    EXPECT_NE(text.find("NiInit2(2048) failed (NIEINTERN)"), std::string::npos) << text;
    EXPECT_EQ(MsRInit(2), 0);
}

TEST_F(MsTable, TimeOutsOfASlot) {
    ASSERT_EQ(MsRInit(2), 0);
    int h = -1;
    ASSERT_EQ(MsRCreateHdl(&h), 0);
    int value = 0;
    EXPECT_EQ(MsRGetTimeS(h, &value), 0);
    EXPECT_EQ(value, 3000);
    EXPECT_EQ(MsRGetTimeL(h, &value), 0);
    EXPECT_EQ(value, 5000);
    EXPECT_EQ(MsRSetTimeS(h, 123), 0);
    EXPECT_EQ(MsRSetTimeL(h, 456), 0);
    // The fields are read directly, so a setter and a getter that shared the same mistake would
    // still be caught.
    EXPECT_EQ(MsRGetTable()[h].ms_timeS, 123);
    EXPECT_EQ(MsRGetTable()[h].ms_timeL, 456);
    // A slot taken again starts from the defaults.
    ASSERT_EQ(MsRDeleteHdl(&h), 0);
    // With both slots free the lowest one is handed out, which is the slot that just held 123.
    ASSERT_EQ(MsRCreateHdl(&h), 0);
    EXPECT_EQ(MsRGetTimeS(h, &value), 0);
    EXPECT_EQ(value, 3000);
}

// A forced free closes what the slots hold, without a logout: the peer sees
// the close and nothing else, and no NI handle stays open.
TEST_F(MsTable, ForcedFreeClosesTheSlotsHandles) {
    ms_test::RawListener peer;
    ASSERT_EQ(MsRInit(2), 0);
    int h = -1;
    ASSERT_EQ(MsRCreateHdl(&h), 0);
    // Counted after the listener is open and before the attach. Both ends of the connection live
    // in this process, so attach and accept add two descriptors and the free must take back one.
    const int before = ms_test::OpenDescriptors();
    ASSERT_EQ(ms_test::TestAttach(&MsRGetTable()[h], u"127.0.0.1", ms_test::Port(peer.port())), 0);
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    // Copied now because the table is gone after the free. NiHdlToSock then serves as the probe:
    // it succeeds on the open handle and must fail on the closed one.
    const NI_HDL hdl = MsRGetTable()[h].hdl;
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(hdl, &sock), 0);
    EXPECT_EQ(MsRFree(0), MSEINUSE);
    ASSERT_EQ(MsRFree(1), 0);
    EXPECT_NE(NiHdlToSock(hdl, &sock), 0);
    EXPECT_EQ(ms_test::OpenDescriptors(), before + 1);  // the peer's end stays
    std::string payload;
    EXPECT_FALSE(ms_test::ReadFrame(fd, &payload));  // the close, no message
}

TEST_F(MsTable, ProcessWideRecordHasTheDefaults) {
    const MS_CONNECTION* c = MsGetMyConn();
    EXPECT_EQ(c->hdl, -1);
    // This record is not a slot of the table, so it has no index, and the test reads it without
    // any MsRInit.
    EXPECT_EQ(c->index, -1);
    EXPECT_EQ(ms_test::U8n(c->myname, MS_NAME_LEN), "-" + std::string(39, ' '));
    EXPECT_EQ(c->ms_timeS, 3000);
    EXPECT_EQ(c->ms_timeL, 5000);
    EXPECT_EQ(c->ms_timeR, 0);
    EXPECT_EQ(c->maxdata, 32000);
    EXPECT_EQ(c->version_own, 4);
    EXPECT_EQ(c->version_neg, 4);
    EXPECT_EQ(c->login_iflag, 8);
    EXPECT_EQ(c->attached, 0);
    EXPECT_EQ(c->nibuf, nullptr);
    EXPECT_EQ(MsOnMyConn(MsIIsAttached), 0);
}

}  // namespace
