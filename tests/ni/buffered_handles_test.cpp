// Buffered handles against a Python peer: the record, its parameters, the
// out-queue with its limits and ownership rules, the input engine, and the
// saved error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ni/buf_fixture.h"
#include "ni/ni_internal.h"
#include "runtime/u16printf.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;
using ni_test::errField;
using ni_test::hex;
using ni_test::message;

// Frames of a recorded stream: the payloads in order.
std::vector<std::string> frames(const std::string& hexStream) {
    // Each frame is eight hex digits of payload length in bytes, then two hex digits for each
    // payload byte. With "00000003616263" len becomes 3, "616263" is stored and at moves from 0 to
    // 14, which is the end.
    std::vector<std::string> out;
    size_t at = 0;
    // An empty stream gives no frames, and fewer than eight digits left over are dropped. A
    // payload that was cut off is still stored, shortened, because substr stops at the end of the
    // text; at then lies past the end and the loop stops. Callers therefore compare sizes as well
    // as the number of frames.
    while (at + 8 <= hexStream.size()) {
        size_t len = std::stoul(hexStream.substr(at, 8), nullptr, 16);
        out.push_back(hexStream.substr(at + 8, len * 2));
        at += 8 + len * 2;
    }
    return out;
}

// Follows one record from its defaults through the handshake counter to the saved error. The saved
// error is the part to keep in mind: the first one wins, it is handed out once, and from then on
// the handle can only report that it is in the error state.
TEST_F(BufTest, NewRecordAndItsStates) {
    CtrlPeer peer("sleep:10");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->mStat, NIBUF_OK);
    EXPECT_EQ(x->mTalkmode, NI_MESG_IO);
    EXPECT_EQ(x->mMaxMsgLen, NIBUF_MAXALLOC);
    EXPECT_EQ(x->mMaxUserQueLen, 0u);
    EXPECT_EQ(x->mWarnUserQueLen, 0u);
    EXPECT_EQ(x->mpAllocFunc, &NiBufAlloc);
    // A second init must neither replace the record nor reset it, so the pointer is compared again
    // after the refusal.
    EXPECT_EQ(NiBufIHdlInit(h), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIHdlInit: called with filled extension");
    EXPECT_EQ(h->con.mpXhdl, x);

    // The handshake state is a counter, not a flag. Lowering it at 0 is refused; after that two
    // raises take it to 2, and it needs two lowerings, through 1, to come back to 0.
    EXPECT_EQ(NiBufISetHS(h, x, 0), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufISetHS: invalid status for hdl " + std::to_string(h->mHdl));
    EXPECT_EQ(NiBufISetHS(h, x, 1), 0);
    EXPECT_EQ(NiBufISetHS(h, x, 1), 0);
    EXPECT_EQ(NiBufISetHS(h, x, 0), 0);
    EXPECT_EQ(x->mHandshake, 1);
    EXPECT_EQ(NiBufISetHS(h, x, 0), 0);
    EXPECT_EQ(x->mHandshake, 0);

    // NIPING_BUFFER is a marker recognised by its address, not a received message. It occupies the
    // same field that holds the saved error, so the test puts it there first to show that an error
    // takes precedence.
    x->mpReadyIn = &NIPING_BUFFER;
    static const VUN_UTF16 who[] = u"test";
    ni_internal::niErrSetFilled(__LINE__, NIECONN_BROKEN, u"peer", u"%s: first", who);
    EXPECT_EQ(NiBufISetError(h, x, NIECONN_BROKEN), NIECONN_BROKEN);
    EXPECT_EQ(x->mStat, NIBUF_ERR);
    ASSERT_NE(x->mpReadyIn, nullptr);
    EXPECT_NE(x->mpReadyIn, &NIPING_BUFFER) << "the marker gives way to the error copy";
    NIBUFFER* copy = x->mpReadyIn;
    // The later error still comes back as the return code of this call, but the stored copy stays
    // the older one, since the first failure is what the next caller should be told about.
    ni_internal::niErrSet(__LINE__, NIETIMEOUT, u"%s: second", who);
    EXPECT_EQ(NiBufISetError(h, x, NIETIMEOUT), NIETIMEOUT);
    EXPECT_EQ(x->mpReadyIn, copy);
    EXPECT_NE(body().find("NiBufISetError: discarding error -5 due to older error"), std::string::npos);

    NIBUFFER* b = message(4, 'a');
    NIBUFFER* mine = b;
    // This send consumes the saved copy: it restores the thread's error information, which is why
    // the detail reads "test: first" again, and returns before taking the message. The receive
    // after it finds the error state without a copy and has only NIEINTERN to offer.
    EXPECT_EQ(NiBufSend(h->mHdl, &b, 0), NIECONN_BROKEN);
    EXPECT_EQ(b, mine) << "a reported saved error leaves the buffer to the caller";
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "test: first");
    NIBUFFER* in = nullptr;
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 0), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiBufICheckError: buffer of hdl " + std::to_string(h->mHdl) + " in stat err without errinfo");
    // A saved record whose RC reads 0 is loaded back, and still no success.
    x->mStat = NIBUF_OK;
    ErrSet(u"PEER (test peer)", 1, u"peer.c", 1, u"peer text", 0, u"zero detail");
    EXPECT_EQ(NiBufISetError(h, x, NIECONN_BROKEN), NIECONN_BROKEN);
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 0), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "zero detail");
    NiBufFree(&b);
}

// The record's own lines with their levels, the ready part written around a
// handshake change, the saved error without error information, and the release.
TEST_F(BufTest, RecordLinesHandshakeFlushAndRelease) {
    // The gate keeps the peer from reading, so with its small receive buffer the first 4 MiB
    // message cannot leave completely. Everything up to openGate relies on that stuck rest.
    CtrlPeer peer("--rcvbuf 4096 gate rst");
    // The level is raised only while the handle is made, because the init line counted below is a
    // level-3 line.
    ct_level = 3;
    NITAB* h = withQueuedMessages(peer);
    ct_level = 2;
    ASSERT_NE(h, nullptr);
    NI_XHDL* x = h->con.mpXhdl;
    const std::string hdl = std::to_string(h->mHdl);
    EXPECT_EQ(occurrences("NiBufIHdlInit: init for hdl " + hdl + "\n"), 1);
    ASSERT_TRUE(NiBufIHasReadyBuffers(h, x)) << "the first message is being written";
    x->mpFragIn = message(10, 'f');  // a message half received

    // A line at level 1 with the handle's trace switch on, else at the given level.
    auto holdsLevel = [&](int level, const std::string& text, const std::function<void()>& act) {
        // The action runs three times: at level 1 with the trace switch on, one level too low with
        // it off, and at the exact level with it off. Only the first and last may write the line,
        // hence a difference of 2. The action must leave the handle as it found it, or the later
        // rounds would test something else.
        SCOPED_TRACE(text);
        const int before = occurrences(text);
        h->mTrace = 1;
        ct_level = 1;
        act();
        h->mTrace = 0;
        ct_level = level - 1;
        act();
        ct_level = level;
        act();
        ct_level = 2;
        EXPECT_EQ(occurrences(text) - before, 2);
    };
    // Going back to OK inside the action makes the next round start with the same change from OK
    // to SENDING.
    holdsLevel(3, "NiBufISetStatus: hdl " + hdl + " changed from OK to SENDING\n", [&] {
        NiBufISetStatus(h, x, NIBUF_SENDING);
        NiBufISetStatus(h, x, NIBUF_OK);
    });
    holdsLevel(2, "handshake for hdl " + hdl + " = 1\n", [&] {
        EXPECT_EQ(NiBufISetHS(h, x, 1), 0);
        EXPECT_EQ(NiBufISetHS(h, x, 0), 0);
    });
    // Each change between 0 and 1 tried the ready part at once; it could not go
    // (a level-2 line, written in the last round only).
    const std::string notFreed = "NiBufISetHS: ready-queue could not be freed (hdl " + hdl + ")\n";
    // The last round alone runs at level 2, and it holds two changes, 0 to 1 and 1 to 0, so the
    // line stands there twice. The warning about the fragment is written at level 1 too: three
    // rounds with two calls each make 6.
    EXPECT_EQ(occurrences(notFreed), 2);
    EXPECT_EQ(occurrences("*** WARNING => NiBufISetHS: hdl " + hdl + " in fragment read ["), 6);
    // Raised twice and lowered once, nothing is written; in NI_CONN_WAIT only the raise is quiet.
    h->mType = NI_CONN_WAIT;
    // The counter goes 0, 1, 2, 1 here without an attempt to write: the first raise is quiet
    // because of NI_CONN_WAIT, the other two steps because they do not move between 0 and 1. The
    // final step from 1 to 0 does try, which adds the third line.
    EXPECT_EQ(NiBufISetHS(h, x, 1), 0);
    EXPECT_EQ(NiBufISetHS(h, x, 1), 0);
    EXPECT_EQ(NiBufISetHS(h, x, 0), 0);
    EXPECT_EQ(occurrences(notFreed), 2);
    EXPECT_EQ(NiBufISetHS(h, x, 0), 0);
    EXPECT_EQ(occurrences(notFreed), 3);
    h->mType = NI_CONNECTED;

    // Once the peer is gone, a write failure comes back with the counter unchanged.
    peer.openGate();
    // finish returns only when the peer process has ended, so the writes triggered by the next
    // calls meet a connection that is already gone.
    peer.finish();
    EXPECT_EQ(NiBufISetHS(h, x, 1), NIECONN_BROKEN);
    EXPECT_EQ(x->mHandshake, 0);
    // The failed raise left the counter at 0, and a lowering from there would be refused before
    // anything is written. Setting 1 by hand gives the lowering a write to fail on.
    x->mHandshake = 1;
    EXPECT_EQ(NiBufISetHS(h, x, 0), NIECONN_BROKEN);
    EXPECT_EQ(x->mHandshake, 1);
    x->mHandshake = 0;

    // The saved error: the thread holds no error information.
    holdsLevel(3, "NiBufISetError: save rc -6 in buffer (hdl " + hdl + ")\n", [&] {
        // Without the reset to OK the second and third round would find an older error and discard
        // the new one. ErrClear has to be repeated as well, because the call itself sets error
        // information when it finds none.
        x->mStat = NIBUF_OK;
        ErrClear();
        EXPECT_EQ(NiBufISetError(h, x, NIECONN_BROKEN), NIECONN_BROKEN);
    });
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufISetError: no error information found");
    EXPECT_EQ(occurrences("*** ERROR => NiBufISetError: ErrGetAttr failed (rc="), 3);
    EXPECT_EQ(x->mStat, NIBUF_ERR);
    EXPECT_EQ(x->mpReadyIn, nullptr);
    EXPECT_EQ(x->mpFragIn, nullptr) << "the half message went with the error";
    // The record is now in the error state and the action does not change that, so no reset is
    // needed: each round discards the timeout again.
    holdsLevel(2, "NiBufISetError: discarding error -5 due to older error\n",
               [&] { EXPECT_EQ(NiBufISetError(h, x, NIETIMEOUT), NIETIMEOUT); });

    // The release names what it found, and a user count the queue does not hold.
    x->mpFragIn = message(10, 'f');
    // One user message really waits in the queue. Counting it as 2 leaves 1 after the queue is
    // freed, which is the number expected in the error line below.
    ++x->mUserQueueLen;
    // Taken after the half message was allocated, so the comparison after closing covers that
    // message and the queued output.
    const uint64_t heap = NiBufIHeapSize();
    NiICloseHandle(h, 1, 0);
    EXPECT_LT(NiBufIHeapSize(), heap);
    for (const std::string& line :
         {"NiBufIClose: clear buffered extension for hdl " + hdl + "\n",
          std::string("NiBufIClose: called while buffer filled rw\n"),
          std::string("*** ERROR => NiBufIClose: mUserQueueLen=1 after freeing queue ["),
          "NiBufIClose: freed out-queue (hdl " + hdl + ", heap "})
        EXPECT_EQ(occurrences(line), 1) << line;
}

TEST_F(BufTest, HandleParameters) {
    CtrlPeer peer("sleep:10");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    struct Row {
        unsigned char id, type;
        uint32_t value;
        int rc;
        const char* detail;
    };
    // The refused settings come first and the accepted ones after them, so the checks behind the
    // loop also show that a refusal did no lasting harm. Each detail text quotes the condition
    // that failed. For the allocation function, value 0 in the zeroed parameter record stands for
    // a null function.
    const Row rows[] = {
        {NIBUFHP_TALKMODE, NI_DT_RAW, 3, NIEINVAL,
         "NiBufISetHdlParam: parameter invalid (pParamData->value.raw_val != NI_MESG_IO && "
         "pParamData->value.raw_val "
         "!= NI_ROUT_IO && pParamData->value.raw_val != NI_RAW_IO)"},
        {NIBUFHP_TALKMODE, NI_DT_UINT, 1, NIEINVAL,
         "NiBufISetHdlParam: parameter invalid (pParamData->datatype != NI_DT_RAW)"},
        {NIBUFHP_BUFSTAT, NI_DT_RAW, 1, NIEINVAL,
         "NiBufISetHdlParam: parameter invalid (pParamData->value.raw_val != NI_BUFSTAT_OFF)"},
        {NIBUFHP_MAXQUEUE, NI_DT_RAW, 1, NIEINVAL,
         "NiBufISetHdlParam: parameter invalid (pParamData->datatype != NI_DT_UINT)"},
        {NIBUFHP_ALLOCFUNC, NI_DT_ALLOCFUNC, 0, NIEINVAL,
         "NiBufISetHdlParam: parameter invalid (allocation function == NULL)"},
        {NIBUFHP_MAXQUEUE, NI_DT_UINT, 0, 0, nullptr},
        {NIBUFHP_WARNQUEUE, NI_DT_UINT, 2, 0, nullptr},
        {NIBUFHP_MAXMSGLEN, NI_DT_UINT, 100, 0, nullptr},
        {NIBUFHP_TALKMODE, NI_DT_RAW, NI_RAW_IO, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.id));
        EXPECT_EQ(setHdlParam(h, r.id, r.type, r.value), r.rc);
        if (r.detail != nullptr) {
            EXPECT_EQ(errField(ERR_FLD_DETAIL), r.detail);
        }
    }
    EXPECT_EQ(x->mWarnUserQueLen, 2u);
    EXPECT_EQ(x->mMaxMsgLen, 100u);
    EXPECT_EQ(x->mTalkmode, NI_RAW_IO);
    EXPECT_EQ(x->mpAllocFunc, &NiBufAlloc) << "the refused null function left the old one";
    NI_PARAM_DATA p{};
    // Starts at a value the call would not set, so that the 0 read afterwards must have been
    // written by it.
    unsigned char taken = 9;
    // An id that is not answered is no error: the return code is 0 and only taken tells that
    // nothing was done. A caller that looks at the return code alone would use a value that was
    // never filled in.
    for (unsigned char id : {NIBUFHP_BUFSTAT, static_cast<unsigned char>(67)}) {
        p.param = id;
        EXPECT_EQ(NiBufIGetHdlParam(h, x, &p, &taken), 0);
        EXPECT_EQ(taken, 0) << int(id);
    }
    p.param = 67;
    EXPECT_EQ(NiBufISetHdlParam(h, x, &p, &taken), 0);
    EXPECT_EQ(taken, 0);
    p = {};
    p.param = NIBUFHP_DATASENT;
    EXPECT_EQ(NiBufIGetHdlParam(h, x, &p, &taken), 0);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(p.value.raw_val, 0) << "no out-queue";
    EXPECT_STREQ(ni_test::A(NiBufIStatusText(6, tf.load())).c_str(), "???");
    EXPECT_NE(body().find("NiBufIStatusText: unknown status 6"), std::string::npos);
    // Switching buffering off detaches the record and leaves a plain handle. x still holds the old
    // address here and must not be used after this call.
    EXPECT_EQ(setHdlParam(h, NIBUFHP_BUFSTAT, NI_DT_RAW, NI_BUFSTAT_OFF), 0);
    EXPECT_EQ(h->con.mpXhdl, nullptr);
    EXPECT_EQ(h->con.mpXhdlOps, nullptr);
}

// The queue and message-length lines are level 2 with the handle's trace switch on, else level 3.
TEST_F(BufTest, QueueParameterLinesFollowTheHandlesTraceSwitch) {
    CtrlPeer peer("sleep:10");
    NITAB* h = bufferedTo(peer);
    const std::string hdl = std::to_string(h->mHdl);
    const struct {
        unsigned char id;
        const char* line;
    } params[] = {{NIBUFHP_MAXQUEUE, "set max queue for hdl "},
                  {NIBUFHP_WARNQUEUE, "set warn queue for hdl "},
                  {NIBUFHP_MAXMSGLEN, "set max message length for hdl "}};
    // Raised before each setting, so the twelve lines carry 101 to 112 and no two are alike. That
    // lets the count of a line be compared with exactly 1 or 0, without subtracting earlier ones.
    uint32_t value = 100;
    for (const auto& r : kSwitchRows) {
        for (const auto& p : params) {
            SCOPED_TRACE(std::string(p.line) + "switch " + std::to_string(r.traceSwitch) + " at level " +
                         std::to_string(r.level));
            const std::string line =
                std::string("NiBufISetHdlParam: ") + p.line + hdl + " to " + std::to_string(++value) + "\n";
            h->mTrace = r.traceSwitch;
            ct_level = r.level;
            ASSERT_EQ(setHdlParam(h, p.id, NI_DT_UINT, value), 0);
            ct_level = 2;
            h->mTrace = 0;
            EXPECT_EQ(occurrences(line), r.written ? 1 : 0);
        }
    }
}

// The out-queue against a peer that reads nothing until the gate opens: the ready
// part, the user part with limit 3 and warning distance 1, then everything arrives in order.
TEST_F(BufTest, OutQueueLimitsAndOrder) {
    CtrlPeer peer("--rcvbuf 4096 gate record");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    uint64_t heap0 = NiBufIHeapSize();
    ASSERT_EQ(setHdlParam(h, NIBUFHP_MAXQUEUE, NI_DT_UINT, 3), 0);
    ASSERT_EQ(setHdlParam(h, NIBUFHP_WARNQUEUE, NI_DT_UINT, 1), 0);
    // The first message fills the ready part and does not count against the user limit. The second
    // makes the user part 1 long and is fine; the third makes it 2, which is within distance 1 of
    // the limit 3, so the call reports the queue as full although it took the message. The fourth
    // reaches 3, and the fifth finds no room and is not taken.
    const int expected[] = {0, 0, NIEQUE_FULL, NIEQUE_FULL, NIETIMEOUT};
    NIBUFFER* kept = nullptr;
    for (int i = 0; i < 5; ++i) {
        NIBUFFER* b = message(i == 0 ? 4 << 20 : 100, static_cast<unsigned char>('a' + i));
        NIBUFFER* mine = b;
        SCOPED_TRACE(i);
        EXPECT_EQ(NiBufSend(h->mHdl, &b, 0), expected[i]);
        // NIEQUE_FULL and NIETIMEOUT differ in ownership: after the first the message belongs to
        // the queue, after the second it is still the caller's. The refused one is kept and sent
        // again further down.
        if (expected[i] == NIETIMEOUT) {
            EXPECT_EQ(b, mine) << "a full user part leaves the buffer to the caller";
            kept = b;
        } else {
            EXPECT_EQ(b, nullptr);
        }
    }
    int total = 0;
    EXPECT_EQ(NiBufGetTotalOutQueueLen(h->mHdl, &total), 0);
    // One message in the ready part and three in the user part; the next call counts the user part
    // alone.
    EXPECT_EQ(total, 4);
    EXPECT_EQ(NiBufIGetOutQueueLen(x), 3u);
    // Whether the writes above made progress depends on when the kernel frees send room
    // (a late acknowledgement does); the flag is cleared first so that it reads the same.
    ASSERT_EQ(setHdlParam(h, NIBUFHP_DATASENT, NI_DT_RAW, 0), 0);
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_DATASENT;
    unsigned char taken = 0;
    NiBufIGetHdlParam(h, x, &p, &taken);
    EXPECT_EQ(p.value.raw_val, 2) << "no progress since the flag was cleared";
    // A write that moves no byte leaves it cleared.
    const NI_IO_HOOKS saved = niIoHooks;
    niIoHooks.send = [](SI_SOCK*, const void*, unsigned, int, unsigned* sent) {
        *sent = 0;
        return int(SI_ETIMEOUT);
    };
    niIoHooks.sendV = [](SI_SOCK*, const struct iovec*, int, int* sent) {
        *sent = 0;
        return int(SI_ETIMEOUT);
    };
    EXPECT_EQ(NiBufISendReadyQueue(h, x, 0), NIETIMEOUT);
    niIoHooks = saved;
    NiBufIGetHdlParam(h, x, &p, &taken);
    EXPECT_EQ(p.value.raw_val, 2) << "a write without progress";
    peer.openGate();
    // Generous waits: the peer reads 8 MiB through a 4 KiB buffer, slow on a loaded machine.
    EXPECT_EQ(NiBufISendReadyQueue(h, x, 120000), 0) << "the ready part drains once the peer reads";
    NiBufIGetHdlParam(h, x, &p, &taken);
    EXPECT_EQ(p.value.raw_val, 1) << "progress, and the user part is still queued";
    EXPECT_EQ(NiBufSend(h->mHdl, &kept, 120000), 0) << "the same buffer again once there is room";
    EXPECT_EQ(NiBufIEmptyOutQueue(h, x, 120000), 0);
    EXPECT_EQ(x->mpOutQueue, nullptr);
    EXPECT_EQ(NiBufIHeapSize(), heap0);
    // The handle is closed before finish is called, because finish blocks until the peer has
    // ended.
    NiICloseHandle(h, 1, 0);
    std::vector<std::string> got = frames(peer.finish());
    ASSERT_EQ(got.size(), 5u);
    // The stream is compared as hex, so 4 MiB of payload are 8 Mi digits. The short messages
    // follow as 'b' to 'e'; the 'e' message is the one refused at first, and it arrives last.
    EXPECT_EQ(got[0].size(), size_t(8) << 20);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(got[i], hex(std::string(100, char('a' + i)))) << i;
}

// A probe behind a ready rest: once the rest is out, the probe itself follows.
TEST_F(BufTest, ProbeFollowsTheReadyRestItDrains) {
    // Needs a first message too large to leave at once, so that the probe finds a rest in front of
    // it and cannot simply be written by itself.
    CtrlPeer peer("--rcvbuf 4096 gate record");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    NIBUFFER* b = message(4 << 20, 'r');
    ASSERT_EQ(NiBufSend(h->mHdl, &b, 0), 0);
    ASSERT_NE(x->mpCurrOut, nullptr) << "a rest waits in the ready part";
    peer.openGate();
    unsigned pending = 0;
    // The probe may not cut into a half-written message, since the peer would take its bytes for
    // payload. With a long timeout the call waits for the rest to leave and then sends the probe,
    // so the queue is empty when it returns.
    EXPECT_EQ(NiCheck2(h->mHdl, 120000, &pending), 0);
    EXPECT_EQ(x->mpOutQueue, nullptr);
    NiICloseHandle(h, 1, 0);
    std::vector<std::string> got = frames(peer.finish());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), size_t(8) << 20);
    // The length 8 is given because the terminating zero byte belongs to the message; without it
    // the string would end after seven characters.
    EXPECT_EQ(got[1], hex(std::string("NI_PING\0", 8)));
}

// The layer's own message that cannot go at once waits at the end of the
// ready part, ahead of user messages still waiting.
TEST_F(BufTest, OwnMessagesGoAheadOfWaitingUserMessages) {
    CtrlPeer peer("--rcvbuf 4096 gate record");
    // Both messages are 4 MiB: the first is partly written and stays in the ready part, the second
    // has not been moved there and waits in the user part. The probe has to find its place between
    // them.
    NITAB* h = withQueuedMessages(peer);
    NI_XHDL* x = h->con.mpXhdl;
    ASSERT_NE(x->mpNextUser, nullptr) << "the second message waits in the user part";
    unsigned pending = 0;
    // With timeout 0 nothing can be written, yet the call succeeds: the probe is queued, and that
    // is enough. The order is only visible later, in what the peer recorded.
    EXPECT_EQ(NiCheck2(h->mHdl, 0, &pending), 0);
    peer.openGate();
    EXPECT_EQ(NiBufIEmptyOutQueue(h, x, 120000), 0);
    NiICloseHandle(h, 1, 0);
    std::vector<std::string> got = frames(peer.finish());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), size_t(8) << 20);
    EXPECT_EQ(got[1], hex(std::string("NI_PING\0", 8)));
    EXPECT_EQ(got[2].size(), size_t(8) << 20);
}

// The heap limit belongs to the whole process and not to the handle, so it must be set back to 0
// at the end or later tests would run into it. The queue limit of 100 is there to make sure that
// the number of messages is not what fills the queue.
TEST_F(BufTest, HeapLimitMarksTheQueueFull) {
    CtrlPeer peer("--rcvbuf 4096 gate record");
    NITAB* h = bufferedTo(peer);
    ASSERT_EQ(setHdlParam(h, NIBUFHP_MAXQUEUE, NI_DT_UINT, 100), 0);
    NI_PARAM_DATA p{};
    p.param = NIP_BUF_MAX_BYTES;
    p.datatype = NI_DT_UINT;
    p.value.uint_val = 1;
    ASSERT_EQ(NiSetParamEx(&p), 0);
    NIBUFFER* big = message(4 << 20, 'x');
    // Far beyond the limit of 1 byte, but this message goes to the ready part and is not reported.
    // The small one after it has to wait in the user part, and there the limit shows.
    EXPECT_EQ(NiBufSend(h->mHdl, &big, 0), 0);
    NIBUFFER* small = message(10, 'y');
    EXPECT_EQ(NiBufSend(h->mHdl, &small, 0), NIEQUE_FULL);
    EXPECT_EQ(small, nullptr) << "queued all the same";
    EXPECT_NE(body().find("heap-space exhausted"), std::string::npos);
    // At the limit exactly the queue counts as full, one byte below it not.
    for (uint32_t room : {0u, 1u}) {
        SCOPED_TRACE(room);
        NIBUFFER* m = message(10, 'z');
        // The heap size is read after the message was allocated, so its own bytes are included.
        // With room 0 the use equals the limit and counts as full; with room 1 it is one byte
        // below and the send returns 0.
        p.value.uint_val = static_cast<uint32_t>(NiBufIHeapSize()) + room;
        ASSERT_EQ(NiSetParamEx(&p), 0);
        EXPECT_EQ(NiBufSend(h->mHdl, &m, 0), room == 0 ? NIEQUE_FULL : 0);
        EXPECT_EQ(m, nullptr);
    }
    p.value.uint_val = 0;
    NiSetParamEx(&p);
    peer.openGate();
    NiICloseHandle(h, 1, 0);
}

// A call refused for its arguments never takes the message. The same buffer therefore goes through
// all the refusals: a plain handle, handle -1, and a number for which no handle is open. It is
// still the test's to free at the end.
TEST_F(BufTest, SendOwnershipOnRefusals) {
    CtrlPeer peer("sleep:10");
    NITAB* plain = connectTo(peer);
    NIBUFFER* b = message(8, 'z');
    NIBUFFER* mine = b;
    EXPECT_EQ(NiBufSend(plain->mHdl, &b, 0), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIGetBufHdl: parameter invalid (*ppBufHdl == NULL)");
    EXPECT_EQ(b, mine);
    EXPECT_EQ(NiBufSend(-1, &b, 0), NIEINVAL);
    EXPECT_EQ(NiBufSend(plain->mHdl + 1, &b, 0), NIEINVAL);
    EXPECT_EQ(b, mine);
    EXPECT_EQ(NiBufSend(plain->mHdl, nullptr, 0), NIEINVAL);
    NIBUFFER* none = nullptr;
    EXPECT_EQ(NiBufSend(plain->mHdl, &none, 0), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufSend: parameter invalid (*ppBuffer == NULL)");
    NiBufFree(&b);
}

TEST_F(BufTest, SendToAGonePeerReleasesTheBuffer) {
    CtrlPeer peer("sleep:200 rst");
    NITAB* h = bufferedTo(peer);
    // Waits for the peer to end, so the reset has been issued before the first write.
    peer.finish();
    int rc = 0;
    // The reset reaches the socket after a write or two.
    for (int i = 0; i < 20 && rc == 0; ++i) {
        // A new message is needed in each round because every send takes it, whether it succeeds
        // or meets the broken connection. This differs from a saved error reported by a later
        // send, which leaves the buffer alone; the loop ends at the first failure and so never
        // gets there.
        NIBUFFER* b = message(1000, 'q');
        rc = NiBufSend(h->mHdl, &b, 1000);
        EXPECT_EQ(b, nullptr) << "written, or taken and released on failure";
    }
    EXPECT_EQ(rc, NIECONN_BROKEN);
}

TEST_F(BufTest, ReceiveMessages) {
    CtrlPeer peer("data: data:hello big:70000 big:34048 halfthenrest:1000:gate ping frame");
    NITAB* h = bufferedTo(peer);
    NIBUFFER* in = nullptr;
    // An empty message is a message: the call succeeds and hands out a buffer with length 0, which
    // has to be freed like any other.
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(in->len, 0u);
    NiBufFree(&in);
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "hello");
    NiBufFree(&in);
    for (uint32_t len : {70000u, 34048u}) {
        ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
        ASSERT_EQ(in->len, len);
        bool ok = true;
        // The peer numbers its payload bytes modulo 256, so a part that was lost, repeated or
        // misplaced while the message was put together shows up as a wrong byte.
        for (uint32_t i = 0; i < len; ++i) ok &= in->data[i] == static_cast<unsigned char>(i % 256);
        EXPECT_TRUE(ok) << len;
        NiBufFree(&in);
    }
    // Half a message; the rest waits at the peer's gate.
    ASSERT_TRUE(receiveHalf(h));
    // The first 500 of 1000 bytes stay in the handle through the timeouts of receiveHalf, and the
    // next receive goes on from there instead of starting again.
    EXPECT_EQ(h->con.mpXhdl->mpFragIn->len, 500u);
    peer.openGate();
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(in->len, 1000u);
    NiBufFree(&in);
    // A ping is answered and consumed: nothing to receive.
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 300), NIETIMEOUT);
    NiICloseHandle(h, 1, 0);
    EXPECT_EQ(peer.finish(), "4e495f504f4e4700");
}

// The engine's progress lines are level 2 with the handle's trace switch on, else level 3.
TEST_F(BufTest, EngineLinesFollowTheHandlesTraceSwitch) {
    CtrlPeer peer("data:a data:bb data:ccc data:dddd");
    NITAB* h = bufferedTo(peer);
    const std::string complete = "NiBufIIn: packet complete for hdl " + std::to_string(h->mHdl) + "\n";
    // Every message is one byte longer than the one before, so its length line is unique and can
    // be counted directly. The completion line is the same for all four and needs the difference
    // to the earlier count.
    uint32_t len = 0;
    for (const auto& r : kSwitchRows) {
        SCOPED_TRACE("switch " + std::to_string(r.traceSwitch) + " at level " + std::to_string(r.level));
        const int before = occurrences(complete);
        h->mTrace = r.traceSwitch;
        ct_level = r.level;
        NIBUFFER* in = nullptr;
        const int rc = NiBufReceive(h->mHdl, &in, 3000);
        // Level and switch are put back before the first assertion, which may leave the test.
        ct_level = 2;
        h->mTrace = 0;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(in->len, ++len);
        NiBufFree(&in);
        EXPECT_EQ(occurrences("NiBufIIn: NIBUF len=" + std::to_string(len) + "\n"), r.written ? 1 : 0);
        EXPECT_EQ(occurrences(complete) - before, r.written ? 1 : 0);
    }
}

TEST_F(BufTest, ProbeAnswerIsReportedOnce) {
    CtrlPeer peer("pong data:next");
    NITAB* h = bufferedTo(peer);
    // Marks a probe as outstanding without sending one. Only then is the peer's answer reported to
    // the caller, as NIEPING and without a buffer; the message behind it arrives with the next
    // receive.
    h->con.mCheckStat = 1;
    NIBUFFER* in = nullptr;
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 3000), NIEPING);
    EXPECT_EQ(in, nullptr);
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(in->len, 4u);
    NiBufFree(&in);
}

// An answer to the probe that arrives while the handshake empties the queue
// waits as the marker; the next receive reports it once, then reads on.
TEST_F(BufTest, ProbeAnswerDuringAHandshakeWaitsAsTheMarker) {
    CtrlPeer peer("pong data:next");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    h->con.mCheckStat = 1;
    ASSERT_EQ(NiBufISetHS(h, x, 1), 0);
    // Nothing is queued, but the call reads while it works and meets the answer. It cannot report
    // it to a receiver that is not there, so the marker is left in the ready field.
    EXPECT_EQ(NiBufIEmptyOutQueue(h, x, 3000), NIETIMEOUT);
    EXPECT_EQ(x->mpReadyIn, &NIPING_BUFFER);
    ASSERT_EQ(NiBufISetHS(h, x, 0), 0);
    NIBUFFER* in = message(1, 'x');
    // Receive overwrites the caller's pointer with null and does not free what it pointed to, so a
    // second pointer keeps the buffer for the release at the end.
    NIBUFFER* stale = in;
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 3000), NIEPING);
    EXPECT_EQ(in, nullptr);
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in->data), in->len), "next");
    NiBufFree(&in);
    NiBufFree(&stale);
}

TEST_F(BufTest, PieceWiseReadsOfOneMessage) {
    CtrlPeer peer("data:0123456789abcdefghijklmno");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    char buf[10];
    std::string all;
    // Of the 25 bytes two calls hand out 10 each and report NIETOO_SMALL, meaning that more of the
    // same message is left. The third delivers the last 5 and returns 0. The code is thus no loss
    // of data, and n is valid with it.
    const int expected[] = {NIETOO_SMALL, NIETOO_SMALL, 0};
    const int counts[] = {10, 10, 5};
    const int levels[] = {2, 3, 2};  // the read's opening line is written at 3 only
    for (int i = 0; i < 3; ++i) {
        int n = -1;
        ct_level = levels[i];
        EXPECT_EQ(NiBufIRead(h, x, reinterpret_cast<unsigned char*>(buf), 10, 3000, &n), expected[i]);
        ct_level = 2;
        EXPECT_EQ(n, counts[i]);
        all.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(all, "0123456789abcdefghijklmno");
    EXPECT_EQ(occurrences("] NiBufIRead starting\n"), 1);
}

TEST_F(BufTest, LongestMessageAndOneByteMore) {
    CtrlPeer peer("big:100 big:101 sleep:200");
    NITAB* h = bufferedTo(peer);
    // The limit itself is still allowed: 100 bytes arrive and 101 are refused. The refusal needs
    // only the length in the header, so no buffer is allocated for the payload.
    ASSERT_EQ(setHdlParam(h, NIBUFHP_MAXMSGLEN, NI_DT_UINT, 100), 0);
    uint64_t heap0 = NiBufIHeapSize();
    NIBUFFER* in = nullptr;
    ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
    EXPECT_EQ(in->len, 100u);
    NiBufFree(&in);
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 3000), NIETOO_BIG);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIIn: message length 101 exceeds max (100)");
    EXPECT_EQ(NiBufIHeapSize(), heap0) << "nothing allocated";
    EXPECT_EQ(NiBufReceive(h->mHdl, &in, 3000), NIECONN_BROKEN) << "the unread payload is no header";
}

// Allocations per received message, counted through the handle's allocation function.
int allocations = 0;
// Behaves like the default function and only counts, so the lengths seen by the test stay true.
// The counter is global and has to be cleared before each message.
int countingAlloc(NIBUFFER** pp, int len, const VUN_UTF16* text) {
    ++allocations;
    return NiBufAlloc(pp, len, text);
}

TEST_F(BufTest, ReceiveAllocatesExactlyUpTo64KiB) {
    CtrlPeer peer("big:34048 big:65536 big:300000");
    NITAB* h = bufferedTo(peer);
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_ALLOCFUNC;
    p.datatype = NI_DT_ALLOCFUNC;
    // The one documented cast: a function travels in the record's pointer field.
    p.value.voidptr_val = reinterpret_cast<void*>(&countingAlloc);
    unsigned char taken = 0;
    ASSERT_EQ(NiBufISetHdlParam(h, h->con.mpXhdl, &p, &taken), 0);
    // Up to 65536 bytes one allocation of the exact length is enough. Above that the space starts
    // at 64 KiB and doubles, with the message length as the ceiling: after 262144 the next
    // doubling would be 524288, so 300000 is taken instead. The pattern check afterwards shows
    // that the bytes survive each move to a larger buffer.
    const struct {
        uint32_t len;
        int allocs;
    } rows[] = {{34048, 1}, {65536, 1}, {300000, 4}};  // 64 KiB, 128, 256, 300000
    for (const auto& r : rows) {
        allocations = 0;
        NIBUFFER* in = nullptr;
        ASSERT_EQ(NiBufReceive(h->mHdl, &in, 5000), 0);
        EXPECT_EQ(in->len, r.len);
        EXPECT_EQ(in->spaceLen, r.len);
        EXPECT_EQ(allocations, r.allocs) << r.len;
        bool ok = true;
        for (uint32_t i = 0; i < r.len; ++i) ok &= in->data[i] == static_cast<unsigned char>(i % 256);
        EXPECT_TRUE(ok);
        NiBufFree(&in);
    }
}

// Reports success with one byte less than asked, so the caller can notice it only by comparing
// spaceLen with the length it requested: 299 against 300.
int shortAlloc(NIBUFFER** pp, int len, const VUN_UTF16* text) { return NiBufAlloc(pp, len - 1, text); }
int failingAlloc(NIBUFFER**, int, const VUN_UTF16*) { return NIEINTERN; }

// An allocation function that fails, or hands back less room than asked.
TEST_F(BufTest, AllocationFunctionThatFailsOrFallsShort) {
    const struct {
        const char* name;
        NIBUF_ALLOC_FUNC fn;
        int rc;
        const char* detail;
    } rows[] = {
        {"short", shortAlloc, NIETOO_BIG, "NiBufICallAlloc: retured buffer too small (299<300)"},
        {"failing", failingAlloc, NIEINTERN, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own peer and connection, so the failure of one cannot affect the
        // other.
        CtrlPeer peer("big:300 sleep:200");
        NITAB* h = bufferedTo(peer);
        NI_PARAM_DATA p{};
        p.param = NIBUFHP_ALLOCFUNC;
        p.datatype = NI_DT_ALLOCFUNC;
        p.value.voidptr_val = reinterpret_cast<void*>(r.fn);
        unsigned char taken = 0;
        ASSERT_EQ(NiBufISetHdlParam(h, h->con.mpXhdl, &p, &taken), 0);
        NIBUFFER* in = nullptr;
        EXPECT_EQ(NiBufReceive(h->mHdl, &in, 3000), r.rc);
        // The failing function returns an error without setting any text, so only the short one
        // has a detail to compare.
        if (r.detail != nullptr) {
            EXPECT_EQ(errField(ERR_FLD_DETAIL), r.detail);
        }
        EXPECT_EQ(in, nullptr);
        // Neither the missing buffer nor the one that was too small may stay in the handle as a
        // message half received, or a later read would go on filling it.
        EXPECT_EQ(h->con.mpXhdl->mpFragIn, nullptr);
        NiICloseHandle(h, 1, 0);
    }
}

TEST_F(BufTest, RouterHandshakeEndsWithPong) {
    CtrlPeer peer("pong data:user");
    NITAB* h = bufferedTo(peer);
    NI_XHDL* x = h->con.mpXhdl;
    // As the router connect leaves it: waiting for the router's NI_PONG.
    NiBufISetStatus(h, x, NIBUF_CONN_WAIT);
    h->con.mCheckStat = 1;
    ASSERT_EQ(NiBufISetHS(h, x, 1), 0);
    // While the record waits for the connection, the answer ends the wait: the status becomes OK,
    // the handshake counter falls from 1 to 0, and nothing is left to receive. It is not reported
    // as NIEPING, although mCheckStat is set.
    EXPECT_EQ(NiBufIIn(h, x, 3000), 0);
    EXPECT_EQ(x->mStat, NIBUF_OK);
    EXPECT_EQ(x->mHandshake, 0);
    EXPECT_EQ(x->mpReadyIn, nullptr);
    // Back in the waiting state, the user message that comes next is refused, since nothing but
    // the awaited answer is valid there.
    NiBufISetStatus(h, x, NIBUF_CONN_WAIT);
    EXPECT_EQ(NiBufIIn(h, x, 3000), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufIIn: invalid data received");
}

TEST_F(BufTest, RawChunks) {
    CtrlPeer peer("big:5000 sleep:100");
    NITAB* h = bufferedTo(peer);
    ASSERT_EQ(setHdlParam(h, NIBUFHP_TALKMODE, NI_DT_RAW, NI_RAW_IO), 0);
    // 5000 payload bytes and the 4 header bytes make 5004. How they are split over the chunks
    // depends on timing, so the loop adds up lengths and checks only that none exceeds the buffer.
    uint32_t total = 0;
    NIBUFFER* in = nullptr;
    while (total < 5004 && NiBufReceive(h->mHdl, &in, 3000) == 0) {
        EXPECT_EQ(in->spaceLen, 1460u);
        EXPECT_LE(in->len, 1460u);
        total += in->len;
        NiBufFree(&in);
    }
    EXPECT_EQ(total, 5004u) << "the header arrives as data too";
    EXPECT_EQ(NiBufIWriteUserMsg(h, h->con.mpXhdl, reinterpret_cast<const unsigned char*>("x"), 1, 0),
              NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiBufIWriteUserMsg: invalid talkmode of hdl " + std::to_string(h->mHdl));
    // During a handshake the layer frames its own messages whatever the talk mode.
    ASSERT_EQ(NiBufISetHS(h, h->con.mpXhdl, 1), 0);
    EXPECT_EQ(NiBufIWriteUserMsg(h, h->con.mpXhdl, reinterpret_cast<const unsigned char*>("x"), 1, 1000), 0);
}

// The last stop closes buffered handles with output queued and half a message in.
TEST_F(BufTest, LastStopFreesBufferedHandles) {
    // Both figures are taken before the peer exists, and compared after the inner block has ended,
    // so the peer's own pipe is already closed again.
    int fds0 = ni_test::openDescriptors();
    uint64_t heap0 = NiBufIHeapSize();
    {
        // The rest of the message waits at the peer's gate until the peer ends.
        CtrlPeer peer("--rcvbuf 4096 halfthenrest:100000:gate");
        NITAB* h = bufferedTo(peer);
        ASSERT_EQ(setHdlParam(h, NIBUFHP_MAXQUEUE, NI_DT_UINT, 10), 0);
        for (int i = 0; i < 3; ++i) {
            NIBUFFER* b = message(2 << 20, 'o');
            int rc = NiBufSend(h->mHdl, &b, 0);
            // Either code means that the buffer was taken; how much the socket accepts at once is
            // not under the test's control.
            EXPECT_TRUE(rc == 0 || rc == NIEQUE_FULL) << rc;
        }
        EXPECT_TRUE(receiveHalf(h));
        EXPECT_NE(h->con.mpXhdl->mpOutQueue, nullptr);
        while (niIsInitialized.load() > 0) NiExit();
    }
    EXPECT_EQ(NiBufIHeapSize(), heap0);
    EXPECT_EQ(ni_test::openDescriptors(), fds0);
}

}  // namespace

namespace {

// Raw chunks over an IPv6 socket: 1440 bytes from a real IPv6 peer, 1460 when
// the peer address is IPv4-mapped.
TEST_F(BufTest, RawChunksOverIPv6) {
    int lfd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (lfd >= 0) ::close(lfd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ::listen(lfd, 4);
    // The bind left the port to the system. getsockname writes the chosen one back into a, and the
    // connects in the loop use it.
    socklen_t alen = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    // Both rounds use the same kind of IPv6 socket and differ only in the peer address stored in
    // the handle. The chunk size must therefore come from that address and not from the socket's
    // family.
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped);
        int cfd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int sfd = ::accept(lfd, nullptr, nullptr);
        std::string bytes(3000, 'r');
        ASSERT_EQ(::send(sfd, bytes.data(), bytes.size(), 0), 3000);
        NITAB* h = nullptr;
        ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        // The connected socket is put into a handle made by hand, and from here on closing it is
        // left to NiICloseHandle; the test itself closes only sfd and lfd. The state must be set
        // and the socket stored before the buffered record is added.
        h->con.mSocket = {cfd, SI_AF_INET6, SI_SOCK_STREAM, 0};
        h->con.mPeerAddr = NI_NODEADDR{};
        h->con.mPeerAddr.addr[15] = 1;  // ::1
        if (mapped) h->con.mPeerAddr = NI_ADDR_LOCAL_I4_INIT;
        NiISetStat(h, NI_CONNECTED, u"test");
        NiIBlockMode(h, 0, 0);
        ASSERT_EQ(NiBufIHdlInit(h), 0);
        ASSERT_EQ(setHdlParam(h, NIBUFHP_TALKMODE, NI_DT_RAW, NI_RAW_IO), 0);
        NIBUFFER* in = nullptr;
        ASSERT_EQ(NiBufReceive(h->mHdl, &in, 3000), 0);
        EXPECT_EQ(in->spaceLen, mapped ? 1460u : 1440u);
        NiBufFree(&in);
        NiICloseHandle(h, 0, 0);
        ::close(sfd);
    }
    ::close(lfd);
}

}  // namespace

namespace {

void noExit() {}
// Declines every opcode, so even with the hook installed an unknown one takes the path it would
// take without it.
int noOpcode(NITAB*, NI_XHDL*, unsigned char, int, const unsigned char*, uint32_t) { return NIEINVAL; }

TEST_F(BufTest, ExternalHooksInstallOnce) {
    // The hooks belong to the process and a stop does not remove them, so this call needs a
    // process in which none have been installed yet.
    ASSERT_EQ(NiBufISetExtFunc(noExit, noOpcode, tf.load()), 0);
    ct_level = 3;
    EXPECT_EQ(NiBufISetExtFunc2(nullptr, nullptr, tf.load(), 1), NIECALL);
    ct_level = 2;
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufISetExtFunc2: external functions already set");
    // The addresses are formatted with the same print function family and conversion as the
    // layer's trace text, so the two strings can be compared directly.
    VUN_UTF16 hooks[64];
    snprintf_sU16(hooks, 64, u"(%p;%p)", reinterpret_cast<void*>(&noExit),
                  reinterpret_cast<void*>(&noOpcode));
    EXPECT_NE(body().find("NiBufISetExtFunc2: external functions already set " + A(hooks)), std::string::npos)
        << body();
    // Without its trace flag the second form writes nothing; the first form writes an error line.
    ct_level = 3;
    EXPECT_EQ(NiBufISetExtFunc2(nullptr, nullptr, tf.load(), 0), NIECALL);
    EXPECT_EQ(NiBufISetExtFunc(nullptr, nullptr, tf.load()), NIECALL);
    ct_level = 2;
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufISetExtFunc: external functions already set");
    // Still 1 from the first refusal: the call without the trace flag added nothing even at level
    // 3.
    EXPECT_EQ(occurrences("NiBufISetExtFunc2: external functions already set ("), 1);
    EXPECT_EQ(occurrences("*** ERROR => NiBufISetExtFunc: external functions already set " + A(hooks) + " ["),
              1);
    EXPECT_EQ(NiBufIExtOpCodeHook(), &noOpcode) << "the first hooks stay";
    NiBufIExit();
    EXPECT_EQ(NiBufIExtOpCodeHook(), &noOpcode) << "a stop keeps them installed";
    // An opcode the hook declines is still answered as unknown.
    CtrlPeer peer("rterr:40:9:-13 frame");
    // The message is read and processed by hand on a plain handle, with a null record, so no
    // buffered engine answers it first. The answer is compared by its first 32 hex digits, which
    // are 16 bytes; the text behind them is left open.
    NITAB* h = connectTo(peer);
    unsigned char buf[64];
    uint32_t got = 0;
    ASSERT_EQ(NiIRead(h, buf, sizeof buf, 3000, NI_MESG_IO, &got), 0);
    int peerRc = 0;
    EXPECT_EQ(NiBufIProcMsg(h, nullptr, buf, &got, &peerRc, nullptr), NIEOPCODE);
    EXPECT_EQ(peer.finish().substr(0, 32),
              "4e495f525445525200"
              "28"
              "00"
              "00"
              "fffffff3");
}

TEST_F(BufTest, OutQueueDump) {
    CtrlPeer peer("--rcvbuf 4096 gate record");
    NITAB* h = withQueuedMessages(peer);
    NI_XHDL* x = h->con.mpXhdl;
    NIBUFFER* oldest = x->mpOutQueue;
    // The message being written is kept apart from the waiting one, so with two messages sent the
    // oldest entry is also the next user message.
    ASSERT_EQ(oldest, x->mpNextUser);
    VUN_UTF16 line[64];
    snprintf_sU16(line, 64, u"_%p (%d)", static_cast<void*>(oldest), int(oldest->len));
    const std::string listed = trace_test::ThrPrefix() + A(line);
    {
        // A time stamp due on every line must not fall inside a listed message's line.
        const trace_test::StampOnEveryLine stamps;
        ct_level = 3;
        // This walk goes through an intact queue and must end the message's line right after its
        // length. The second walk, over the bent link, must add the mismatch to that same line and
        // then stop.
        NiBufIDumpOutQueue(h, x, 3);
        // A link to the newer neighbour that does not match ends the walk.
        NIBUFFER* newer = oldest->pPrev;
        oldest->pPrev = oldest;
        NiBufIDumpOutQueue(h, x, 3);
        // The link is restored before the handle is closed, because releasing the queue follows
        // the same links.
        oldest->pPrev = newer;
        ct_level = 2;
    }
    std::string t = body();
    EXPECT_NE(t.find("NiBufIDumpOutQueue: mpOutQueue for hdl " + std::to_string(h->mHdl)), std::string::npos);
    EXPECT_NE(t.find("  Misc: mType 0x35 mStat 0x2"), std::string::npos);
    EXPECT_NE(t.find("  OUT:  mUserQueueLen 1"), std::string::npos);
    EXPECT_NE(t.find(listed + "\n"), std::string::npos) << "the oldest user message\n" << t;
    snprintf_sU16(line, 64, u", prev %p, break loop\n", static_cast<void*>(oldest));
    EXPECT_NE(t.find(listed + A(line)), std::string::npos) << t;
    EXPECT_NE(t.find("] >"), std::string::npos) << "the message being written";
    peer.openGate();
    NiICloseHandle(h, 1, 0);
}

}  // namespace
