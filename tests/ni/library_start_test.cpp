// NI start and stop for the process: refused sizes, the counter and its
// warnings, the first start's table size, and the last stop with open handles.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ni/ni_fixture.h"
#include "ni/nip.h"

namespace {

using ni_test::errField;

// A fresh process state: NI not started, a trace file at level 2.
class NiStartStop : public ::testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        trace = trace_test::OpenTrace(dir, "start.trc", 2);
        ASSERT_EQ(niIsInitialized.load(), 0);
        ErrClear();
    }
    // NiExit lowers the counter by one, so the loop undoes as many starts as the test left. It
    // does not run for a negative counter, which an extra NiExit leaves behind; the store of 0
    // covers that case, since the next SetUp insists on 0.
    void TearDown() override {
        while (niIsInitialized.load() > 0) NiExit();
        niIsInitialized = 0;
        trace_test::ResetTrace();
    }
    std::string body() const { return trace_test::Body(trace); }
    // Searches the whole trace since SetUp, so a match may stem from an earlier step of the same
    // test.
    bool traced(const std::string& line) const { return body().find(line) != std::string::npos; }
    trace_test::TempDir dir;
    std::string trace;
};

TEST_F(NiStartStop, RefusedSizesChangeNothing) {
    struct Row {
        int size;
        const char* detail;
    };
    // Sizes up to 0 are stopped in NiInit2. 32769 passes there and is refused in NiInit3, being
    // one above the largest table of 32768.
    const Row rows[] = {
        {0, "NiInit2: parameter invalid (maxHandles <= 0)"},
        {-1, "NiInit2: parameter invalid (maxHandles <= 0)"},
        {INT_MIN, "NiInit2: parameter invalid (maxHandles <= 0)"},
        {32769, "NiInit3: parameter invalid (maxHandles > NI_MAX_HDLS)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        EXPECT_EQ(NiInit2(r.size), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), r.detail);
        EXPECT_EQ(niIsInitialized.load(), 0);
        EXPECT_EQ(nitab, nullptr);
        EXPECT_TRUE(traced(std::string("*** WARNING => ") + r.detail));
    }
    // Compared unsigned: a huge unsigned size is refused, not taken as negative.
    EXPECT_EQ(NiInit3(0x80000000u), NIEINVAL);
    EXPECT_EQ(niIsInitialized.load(), 0);
}

TEST_F(NiStartStop, LargestSizeTakenAndKeptByLaterStarts) {
    ASSERT_EQ(NiInit2(NI_MAX_HDLS), 0);
    EXPECT_EQ(ni_max_hdls.load(), 32768);
    // A repeated start with the same size only raises the counter. The init value in the trace
    // line is the counter before the raise, hence 1 here and 2 afterwards.
    EXPECT_EQ(NiInit2(NI_MAX_HDLS), 0);
    EXPECT_TRUE(traced("NiInit3: NI already initialized (init=1;cur=32768)\n"));
    EXPECT_EQ(niIsInitialized.load(), 2);
}

TEST_F(NiStartStop, ImplicitStartFixesTheSize) {
    // NiInit names no size and gets the implicit 2048. The larger size asked for next is ignored,
    // yet that start returns 0 and counts, so a caller learns the real size only from ni_max_hdls.
    ASSERT_EQ(NiInit(), 0);
    ASSERT_EQ(NiInit2(32768), 0);
    EXPECT_EQ(ni_max_hdls.load(), NI_IMPLICIT_HDLS);
    EXPECT_EQ(niIsInitialized.load(), 2);
    EXPECT_TRUE(
        traced("NiInit3: NI already initialized; param 'maxHandles' ignored (init=1;par=32768;cur=2048)\n"));
    // Two starts need two stops: the first lowers the counter to 1 and keeps the table, the second
    // releases it and sets the size to 0.
    EXPECT_EQ(NiExit(), 0);
    EXPECT_TRUE(traced("NiExit: NI library still in use (1)\n"));
    EXPECT_NE(nitab, nullptr);
    EXPECT_EQ(NiExit(), 0);
    EXPECT_EQ(nitab, nullptr);
    EXPECT_EQ(ni_max_hdls.load(), 0);
    // A full stop lets the next start choose again.
    ASSERT_EQ(NiInit2(32768), 0);
    EXPECT_EQ(ni_max_hdls.load(), 32768);
}

TEST_F(NiStartStop, EveryThousandthStartWarns) {
    ASSERT_EQ(NiInit2(16), 0);
    // One start above and 998 here make 999, the last count without a warning; the next start is
    // the thousandth.
    for (int i = 2; i <= 999; ++i) ASSERT_EQ(NiInit2(16), 0);
    EXPECT_FALSE(traced("probably missing NiExit call"));
    ASSERT_EQ(NiInit2(16), 0);
    EXPECT_TRUE(traced("NiInit3: called 1000 times, probably missing NiExit call"));
    for (int i = 1001; i <= 2000; ++i) ASSERT_EQ(NiInit2(16), 0);
    EXPECT_TRUE(traced("NiInit3: called 2000 times, probably missing NiExit call"));
    EXPECT_EQ(niIsInitialized.load(), 2000);
}

TEST_F(NiStartStop, CounterWrapResetsToOne) {
    ASSERT_EQ(NiInit2(16), 0);
    // Set by hand, as so many real starts would take too long. One more increment would overflow
    // the int, so the start puts the counter back to 1 instead.
    niIsInitialized = INT_MAX;
    EXPECT_EQ(NiInit2(16), 0);
    EXPECT_EQ(niIsInitialized.load(), 1);
    EXPECT_TRUE(
        traced("NiInit3: reset NI initialization counter\nplease check for wrong usage of NiInit/NiExit"));
}

TEST_F(NiStartStop, OverReleaseIsOnlyReported) {
    EXPECT_EQ(NiThrInit(), NIECALL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiThrInit: NI library not initialized (0)");
    NiThrExit(nullptr);  // nothing to free, nothing to fail
    // A stop without a start still returns 0 and takes the counter to -1; only the trace tells the
    // caller.
    EXPECT_EQ(NiExit(), 0);
    EXPECT_EQ(niIsInitialized.load(), -1);
    EXPECT_TRUE(traced("NiExit: NI library already released (-1)\n"));
    EXPECT_EQ(NiThrInit(), NIECALL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiThrInit: NI library not initialized (-1)");
    // The start does not add to the negative counter: -1 + 1 would be 0, which reads as not
    // started. It sets 1 and builds the table as a first start does.
    ASSERT_EQ(NiInit(), 0);
    EXPECT_TRUE(traced("NiInit3: NI initialization counter negative (-1)"));
    EXPECT_EQ(niIsInitialized.load(), 1);
    EXPECT_EQ(ni_max_hdls.load(), NI_IMPLICIT_HDLS);
    EXPECT_EQ(NiThrInit(), 0);
    EXPECT_TRUE(traced("NiThrInit enter\n"));
}

// The last stop closes what callers left open: no descriptor stays behind.
TEST_F(NiStartStop, LastStopClosesOpenHandles) {
    // Taken after SetUp opened the trace file and before NI starts, so the difference at the end
    // is NI's own.
    int before = ni_test::openDescriptors();
    ASSERT_EQ(NiInit2(16), 0);
    ni_test::setUdsPath(dir.path());
    NITAB* l = nullptr;
    uint16_t port = 0;
    ASSERT_EQ(NiIListen(nullptr, &port, NI_PROTO_FAM_UNSPEC, 0, 0, &l, 0), 0);
    NITAB* c = nullptr;
    NITAB* a = nullptr;
    // One thread can connect before it accepts, because the kernel completes the TCP handshake
    // from the listen backlog.
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, port, NI_PROTO_FAM_IPv4, 2000, &tf, &c), 0);
    ASSERT_EQ(NiIAccept(l, 2000, &tf, &a), 0);
    EXPECT_GT(ni_test::openDescriptors(), before);
    EXPECT_EQ(NiExit(), 0);
    EXPECT_EQ(nitab, nullptr);
    EXPECT_EQ(ni_test::openDescriptors(), before);
}

}  // namespace
