// Buffered handles in NI select sets: readiness from the record, the saved
// error, broken handles nobody waits for, both write rules, set modes, and
// many handles fed by a Python writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>

#include "ni/buf_fixture.h"
#include "ni/ni_internal.h"
#include "ni/nisel.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;
using ni_test::errField;

class SelHooks : public BufTest {
protected:
    void SetUp() override {
        BufTest::SetUp();
        ASSERT_EQ(NiSelNewSet2(&set, 512), 0);
    }
    void TearDown() override {
        NiSelDestroySet(&set);
        nibuf_newWriteFlagModeOff = false;
        BufTest::TearDown();
    }
    NISEL_IMPL* impl() { return static_cast<NISEL_IMPL*>(set); }
    // The next ready handle with its flags, or -1.
    int next(unsigned char* r, unsigned char* w) {
        unsigned char c = 0;
        const void* data = nullptr;
        return NiSelNext(set, r, w, &c, &data);
    }
    NISEL* set = nullptr;
};

TEST_F(SelHooks, WaitingMessageIsReportedWithoutASocketEvent) {
    CtrlPeer peer("data:one data:two sleep:500");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(NiBufIIn(h, x, 3000), 0);
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    EXPECT_EQ(x->mSetMode, 0) << "the socket is not asked while a message waits";
    EXPECT_EQ(x->mUserStat, NI_READ);
    ASSERT_EQ(NiSelSelect(set, 2000), 0);
    unsigned char r = 0, w = 0;
    EXPECT_EQ(next(&r, &w), h->mHdl);
    EXPECT_EQ(r, 1);
    NIBUFFER* in = nullptr;
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 0), 0);
    EXPECT_EQ(in->len, 3u);
    NiBufFree(&in);
    EXPECT_EQ(x->mSetMode & SISEL::READ, SISEL::READ);
    EXPECT_EQ(x->mUserStat, 0);
    // The second message comes through a socket event processed by the set.
    ASSERT_EQ(NiSelSelect(set, 2000), 0);
    EXPECT_EQ(next(&r, &w), h->mHdl);
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "two");
    NiBufFree(&in);
}

TEST_F(SelHooks, SavedErrorIsReadableAndWritable) {
    CtrlPeer peer("data:late sleep:300");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ | NI_WRITE, nullptr), 0);
    static const VUN_UTF16 who[] = u"test";
    ni_internal::niErrSet(__LINE__, NIEINTERN, u"%s: broken", who);
    NiBufISetError(h, x, NIEINTERN);
    // Data arriving after the error never takes the place of its saved copy.
    ::usleep(100000);
    niBufSelHooks.selProcess(h, x, impl(), 0, 1, 1);
    ErrClear();
    ASSERT_EQ(NiSelSelect(set, 2000), 0);
    unsigned char r = 0, w = 0;
    EXPECT_EQ(next(&r, &w), h->mHdl);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(w, 1);
    NIBUFFER* in = nullptr;
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 0), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "test: broken");
}

TEST_F(SelHooks, BrokenHandleNobodyWaitsForLeavesTheSet) {
    CtrlPeer peer("sleep:200 rst");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
    ASSERT_EQ(NiSelClear(set, h->mHdl, 0), 0);
    ASSERT_EQ(impl()->clear(h->mHdl, NI_READ), 0);
    EXPECT_EQ(x->mUserMode, 0);
    peer.finish();
    NiSelSelect(set, 1000);
    EXPECT_EQ(x->mStat, NIBUF_ERR);
    EXPECT_EQ(NiSelIsMember(set, h->mHdl), 0);
    EXPECT_NE(body().find("err, no evt -> rem from set"), std::string::npos);
}

TEST_F(SelHooks, WriteRules) {
    for (bool oldRule : {false, true}) {
        SCOPED_TRACE(oldRule);
        nibuf_newWriteFlagModeOff = oldRule;
        CtrlPeer peer("sleep:300");
        NITAB* h = bufferedTo(peer);
        NI_XHDL* x = h->con.mpXhdl;
        ASSERT_EQ(NiSelSet(set, h->mHdl, NI_WRITE, nullptr), 0);
        EXPECT_EQ(x->mSetMode, SISEL::WRITE);
        ASSERT_EQ(NiSelSelect(set, 2000), 0);
        unsigned char r = 0, w = 0;
        EXPECT_EQ(next(&r, &w), h->mHdl);
        EXPECT_EQ(w, 1);
        EXPECT_EQ(x->mWritable, 1);
        EXPECT_EQ(x->mUserStat, NI_WRITE);
        // The default rule stops asking the socket once it was writable; the old one keeps asking.
        EXPECT_EQ(x->mSetMode, oldRule ? SISEL::WRITE : 0);
        NiSelClear(set, h->mHdl, 255);
        NiICloseHandle(h, 1, 0);
    }
}

TEST_F(SelHooks, SetModesAndForeignSets) {
    CtrlPeer peer("sleep:300");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_EQ(impl()->set(h->mHdl, NI_READ, nullptr, 1), 0);
    ASSERT_EQ(impl()->set(h->mHdl, NI_WRITE, nullptr, 0), 0);
    EXPECT_EQ(x->mUserMode, NI_READ | NI_WRITE) << "additive";
    ASSERT_EQ(impl()->set(h->mHdl, NI_WRITE, nullptr, 1), 0);
    EXPECT_EQ(x->mUserMode, NI_WRITE) << "absolute";
    unsigned char mode = 0;
    EXPECT_EQ(impl()->getMode(h->mHdl, &mode), 0);
    EXPECT_EQ(mode, NI_WRITE);
    NISEL* other = nullptr;
    ASSERT_EQ(NiSelNewSet2(&other, 16), 0);
    EXPECT_EQ(NiSelSet(other, h->mHdl, NI_READ, nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL).rfind("NiBufISelSet:  invalid set (", 0), 0u)
        << errField(ERR_FLD_DETAIL);
    NiSelDestroySet(&other);
    EXPECT_EQ(x->mpSelSet, impl());
    ASSERT_EQ(NiSelClear(set, h->mHdl, 255), 0);
    EXPECT_EQ(x->mpSelSet, nullptr);
    EXPECT_EQ(NiBufCheckPendingConn(h->mHdl, 0), 0);
    EXPECT_NE(body().find("connection established for hdl"), std::string::npos);
}

// 200 buffered handles in one set, each sent two messages by one Python writer.
TEST_F(SelHooks, ManyHandlesEveryMessageOnce) {
    constexpr int kConns = 200;
    while (niIsInitialized.load() > 0) NiExit();
    ASSERT_EQ(NiInit2(1024), 0);
    ni_test::setUdsPath(dir.path());
    NiSelDestroySet(&set);
    ASSERT_EQ(NiSelNewSet2(&set, 512), 0);
    CtrlPeer peer("--conns " + std::to_string(kConns) + " data:a data:b sleep:3000");
    std::map<int, std::string> got;
    for (int i = 0; i < kConns; ++i) {
        NITAB* h = bufferedTo(peer);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(NiSelSet(set, h->mHdl, NI_READ, nullptr), 0);
        got[h->mHdl];
    }
    int messages = 0, foreign = 0;
    for (int round = 0; round < 1000 && messages < 2 * kConns; ++round) {
        if (NiSelSelect(set, 2000) != 0) continue;
        unsigned char r = 0, w = 0;
        for (int hdl; (hdl = next(&r, &w)) != -1;) {
            NIBUFFER* in = nullptr;
            if (!r || got.count(hdl) == 0 || NiBufReceive(hdl, &in, 0) != 0) {
                ++foreign;
                continue;
            }
            got[hdl].append(reinterpret_cast<char*>(in->data), in->len);
            NiBufFree(&in);
            ++messages;
        }
    }
    EXPECT_EQ(messages, 2 * kConns);
    EXPECT_EQ(foreign, 0);
    for (const auto& [hdl, text] : got) EXPECT_EQ(text, "ab") << hdl;
    NiCloseAll();
}

}  // namespace
