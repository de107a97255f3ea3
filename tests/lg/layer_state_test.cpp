// The layer's parameters, codes, texts and error records, and the scratch
// text that each thread has to itself.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "process/errinfo.h"
#include "process/thr.h"
#include "runtime/u16string.h"

namespace {
using lgtest::U;

// Looks for the text anywhere in the ERROR field of the current error record, so callers name only
// the part they care about. A missing field counts as "not found", not as an empty text.
bool ErrorSays(const std::u16string& text) {
    const VUN_UTF16* e = ErrGetFld(ERR_FLD_ERROR);
    return e != nullptr && U(e).find(text) != std::u16string::npos;
}

class LgState : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ErrClear();
    }
    // Parameters outlive the test that sets them: without this the 3000 or 4321 set below would
    // still be in force in the next test.
    void TearDown() override {
        LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
        LgSetParam(LG_PARAM_LB_CACHE_TIMEOUT, LG_DEFAULT_LB_CACHE_TIMEOUT);
    }
};

TEST_F(LgState, ParametersKeepTheirValues) {
    int v = 0;
    EXPECT_EQ(LgGetParam(LG_PARAM_LB_TIMEOUT, &v), 0);
    EXPECT_EQ(v, LG_DEFAULT_LB_TIMEOUT);
    EXPECT_EQ(LgGetParam(LG_PARAM_LB_REQUESTS, &v), 0);
    EXPECT_EQ(v, LG_DEFAULT_LB_REQUESTS);
    EXPECT_EQ(LgSetParam(LG_PARAM_TIMEOUT, 3000), 0);
    EXPECT_EQ(LgGetParam(LG_PARAM_TIMEOUT, &v), 0);
    EXPECT_EQ(v, 3000);
    // A null result pointer is accepted for a known parameter; the call still returns 0.
    EXPECT_EQ(LgGetParam(LG_PARAM_TIMEOUT, nullptr), 0);
}

TEST_F(LgState, UnknownParameterIsRefused) {
    EXPECT_EQ(LgSetParam(5, 1), LGEINVAL);
    EXPECT_TRUE(ErrorSays(u"unknown param 5"));
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_DETAIL)), u"LgSetParam");
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_COMPONENT)), u"LG");
    int v = 17;
    EXPECT_EQ(LgGetParam(0, &v), LGEINVAL);
    // A refused read leaves the caller's variable alone, so 17 survives.
    EXPECT_EQ(v, 17);
    EXPECT_TRUE(ErrorSays(u"unknown param 0"));
}

TEST_F(LgState, CodeNamesAndTexts) {
    VUN_UTF16 buf[16];
    // A code without a name comes back as its decimal number. The buffer must hold the longest
    // name used here, the 10 units of "LGENILAYER", and its terminator.
    EXPECT_EQ(U(LgErrorText(-99, buf)), u"-99");
    EXPECT_EQ(U(LgErrorText(LGEINVAL, buf)), u"LGEINVAL");
    EXPECT_EQ(U(buf), u"LGEINVAL");
    EXPECT_EQ(U(LgErrorText(0, buf)), u"VUN_O_K");
    EXPECT_EQ(U(LgErrorText(LGENILAYER, buf)), u"LGENILAYER");
    // LgTxt has no text for success, although LgErrorText names code 0. The texts it does return
    // are raw templates, with %s and %d not yet filled in.
    EXPECT_EQ(U(LgTxt(0)), u"unknown error");
    EXPECT_EQ(U(LgTxt(-99)), u"unknown error");
    EXPECT_EQ(U(LgTxt(LGEGRPNOTFOUND)), u"Group %s not found");
    EXPECT_EQ(U(LgTxt(LGETIMEOUT)), u"timeout (%d msecs) while waiting for info from message server");
}

TEST_F(LgState, ErrSetKeepsTheLayersOwnRecordOfTheCode) {
    LgIErrRecord(u"x.cpp", 1, u"Mine", LGETIMEOUT, 1234);
    // The layer's own record already carries this code, so LgErrSet keeps its detail "Mine" and
    // its 1234 instead of building a poorer one from the code alone.
    LgErrSet(LGETIMEOUT);
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_DETAIL)), u"Mine");
    EXPECT_TRUE(ErrorSays(u"1234"));
    // Another code replaces it, "?" in its placeholders.
    LgErrSet(LGEGRPNOTFOUND);
    EXPECT_TRUE(ErrorSays(u"Group ? not found"));
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_RC)), u"-6");
    // A time-out without a record shows the time-out in force.
    ErrClear();
    LgSetParam(LG_PARAM_TIMEOUT, 4321);
    LgErrSet(LGETIMEOUT);
    EXPECT_TRUE(ErrorSays(u"timeout (4321 msecs)"));
}

TEST_F(LgState, ErrSetLeavesAnotherLayersRecordOfTheCodeToItself) {
    // A record under another component's name does not count as the layer's own, so LgErrSet
    // writes a new one. The -4 has to stay equal to LGETIMEOUT for the component alone to decide
    // the outcome.
    ErrSet(u"NI (network interface)", 40, nullptr, 0, u"other", -4, u"");
    LgErrSet(LGETIMEOUT);
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_COMPONENT)), u"LG");
}

TEST_F(LgState, GroupErrmsgNeedsRoomForFiveHundredUnits) {
    VUN_UTF16 buf[600];
    buf[0] = u'x';
    EXPECT_EQ(LgGroupErrmsg(buf, 499), LGEINVAL);
    // The size is checked before anything is written: with 499 units the old content stays.
    EXPECT_EQ(buf[0], u'x');
    EXPECT_EQ(LgGroupErrmsg(nullptr, 600), LGEINVAL);
    // With no error recorded the call fails but still leaves an empty string. This also shows that
    // the two refused calls above made no record of their own, since one would be returned here.
    EXPECT_EQ(LgGroupErrmsg(buf, 600), LGEINTERN);
    EXPECT_EQ(buf[0], 0);
    // Refused on purpose, to leave an error record for the next call to format.
    LgSetParam(9, 0);
    EXPECT_EQ(LgGroupErrmsg(buf, 600), 0);
    EXPECT_NE(U(buf).find(u"unknown param 9"), std::u16string::npos);
}

TEST_F(LgState, ArgumentChecksRecordTheirText) {
    EXPECT_EQ(LgIArgFail(u"x.cpp", 1, u"LgGroup", u"port = NULL"), LGEINVAL);
    EXPECT_TRUE(ErrorSays(u"port = NULL"));
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_DETAIL)), u"LgGroup");

    // Of several failed checks the last in the call's order is recorded.
    strcpyU16(LgIErrTxt(), u"untouched");
    // When every check passes, the scratch text is not touched, so an earlier text survives.
    EXPECT_EQ(LgIArgsCheck(u"x.cpp", 1, u"LgGroup", {{false, u"a = NULL"}, {false, u"b = NULL"}}), 0);
    EXPECT_EQ(U(LgIErrTxt()), u"untouched");
    EXPECT_EQ(LgIArgsCheck(u"x.cpp", 1, u"LgGroup",
                           {{true, u"a = NULL"}, {true, u"b = NULL"}, {false, u"c = NULL"}}),
              LGEINVAL);
    // The checks for a and b both fail and b comes later, so b is recorded; c passes and plays no
    // part.
    EXPECT_EQ(U(LgIErrTxt()), u"b = NULL");
}

TEST_F(LgState, ScratchTextIsPerThread) {
    strcpyU16(LgIErrTxt(), u"main");
    std::thread([] {
        // A new thread starts with an empty scratch text, even though the main thread has already
        // filled its own.
        EXPECT_EQ(LgIErrTxt()[0], 0);
        strcpyU16(LgIErrTxt(), u"other");
    }).join();
    EXPECT_EQ(U(LgIErrTxt()), u"main");
}

TEST_F(LgState, J2eeSwitchAndReset) {
    EXPECT_TRUE(LgGetJ2eeInfo(true));
    EXPECT_TRUE(lg_getj2ee.load());
    // Ending on false also leaves the process-wide switch off for the tests that follow.
    EXPECT_FALSE(LgGetJ2eeInfo(false));
    EXPECT_EQ(LgReset(), 0);
}

TEST_F(LgState, MutexLocksFromTheFirstCall) {
    LgLock a(u"first");
    EXPECT_EQ(a.rc(), 0);
    // The try fails even on the thread that holds the lock, so code under an LgLock must not lock
    // lg_mtx again.
    EXPECT_NE(ThrMtxTryLock(&lg_mtx), 0);
    EXPECT_EQ(a.Release(), 0);
    // A second release does nothing and returns 0.
    EXPECT_EQ(a.Release(), 0);
    // The first guard is still in scope here, so this lock succeeds only because Release really
    // freed the mutex.
    LgLock b(u"second");
    EXPECT_EQ(b.rc(), 0);
}

}  // namespace
