// NI control messages against a Python peer that builds every frame from the
// wire tables: probes, version request and reply, error reports, malformed
// messages that stay data, and the peer-version query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ni/buf_fixture.h"
#include "ni/ni_internal.h"

namespace {

using ni_test::BufTest;
using ni_test::CtrlPeer;
using ni_test::errField;
using ni_test::hex;

// One framed message read from a plain handle and shown to the reader.
struct Read {
    int rc = 0;        // the read's or the reader's result
    int peerRc = 0;    // the reader's return code out-argument
    std::string data;  // what is left for the caller
};

Read readAndProcess(NITAB* h) {
    unsigned char buf[2048];
    uint32_t got = 0;
    Read r;
    r.rc = NiIRead(h, buf, sizeof buf, 3000, NI_MESG_IO, &got);
    if (r.rc != 0) return r;
    r.rc = NiBufIProcMsg(h, nullptr, buf, &got, &r.peerRc, nullptr);
    r.data.assign(reinterpret_cast<char*>(buf), got);
    return r;
}

const std::string kPongHex = "4e495f504f4e4700";
// The version request and reply: eye-catcher, 0, 40, opcode, 0, -13, n 0, "*ERR".
std::string versionMsgHex(int opcode) {
    return "4e495f525445525200"
           "28" +
           std::string(opcode == 1 ? "01" : "02") +
           "00"
           "fffffff3"
           "00000000"
           "2a455252";
}

TEST_F(BufTest, PingIsAnsweredWithAnExactPong) {
    CtrlPeer peer("ping data:after frame");
    NITAB* h = connectTo(peer);
    Read r = readAndProcess(h);
    EXPECT_EQ(r.rc, NIEOPCODE);
    EXPECT_EQ(r.data, "");
    EXPECT_EQ(NiIPeerCodeResult(r.peerRc), NIEPING);
    r = readAndProcess(h);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, "after");
    EXPECT_EQ(peer.finish(), kPongHex);
    EXPECT_NE(body().find("received NI_PING, reply NI_PONG"), std::string::npos);
}

TEST_F(BufTest, MalformedControlMessagesAreData) {
    CtrlPeer peer("ping9 short23 badn data:NI_PONG data:NI_PINGx data:NI_PONGx");
    NITAB* h = connectTo(peer);
    const size_t lengths[] = {9, 23, 24, 7, 8, 8};
    ct_level = 3;
    for (size_t len : lengths) {
        Read r = readAndProcess(h);
        EXPECT_EQ(r.rc, 0) << len;
        EXPECT_EQ(r.data.size(), len);
    }
    ct_level = 2;
    EXPECT_NE(body().find("invalid error-msg received (100>0)"), std::string::npos);
    EXPECT_NE(body().find("NiBufIProcMsg: message detected"), std::string::npos) << "a level-3 line";
}

TEST_F(BufTest, VersionRequestIsAnsweredAndAStrayReplyDropped) {
    CtrlPeer peer("rterr:40:1:-13 rterr:40:2:-13 data:x frame");
    NITAB* h = connectTo(peer);
    EXPECT_EQ(readAndProcess(h).rc, NIEOPCODE);
    Read stray = readAndProcess(h);
    EXPECT_EQ(stray.rc, NIEOPCODE);
    EXPECT_EQ(stray.data, "");
    EXPECT_EQ(readAndProcess(h).data, "x");
    EXPECT_EQ(peer.finish(), versionMsgHex(2));
    EXPECT_EQ(body().find("message detected"), std::string::npos) << "not at level 2";
}

TEST_F(BufTest, ErrorReportsInstallThePeersRecord) {
    struct Row {
        const char* step;
        int peerRc;
        int plainResult;  // what a plain read makes of it
    };
    const Row rows[] = {
        {"rterr:40:0:-93:routeFailed", -93, NIEROUT_INTERN},
        {"rterr:28:1:-93:oldVersion", -93, NIEROUT_INTERN},  // opcode ignored below 29
        {"rterr:40:0:0:zeroCode", 0, NIEPING},
        {"rterr:40:0:12345:foreignCode", 12345, NIEINTERN},  // not an NI code: never passed on
        {"ebcdic:-92:ebcdicRecord", -92, NIEROUT_CONN_REFUSED},
    };
    std::string steps;
    for (const Row& r : rows) steps += std::string(r.step) + " ";
    CtrlPeer peer(steps);
    NITAB* h = connectTo(peer);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        Read r = readAndProcess(h);
        EXPECT_EQ(r.rc, NIEOPCODE);
        EXPECT_EQ(r.peerRc, row.peerRc);
        EXPECT_EQ(NiIPeerCodeResult(r.peerRc), row.plainResult);
        std::string step(row.step);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), step.substr(step.rfind(':') + 1));
        EXPECT_EQ(errField(ERR_FLD_COMPONENT), "PEER (test peer)");
    }
}

// Handle passing (opcodes 5, 6, 8) is not built: like 9, each is unknown here.
TEST_F(BufTest, UnknownOpcodesAreAnsweredWithAnErrorReport) {
    const int opcodes[] = {5, 6, 8, 9};
    std::string steps;
    for (int op : opcodes) steps += "rterr:40:" + std::to_string(op) + ":-13 frame ";
    CtrlPeer peer(steps);
    NITAB* h = connectTo(peer);
    for (int op : opcodes) EXPECT_EQ(readAndProcess(h).rc, NIEOPCODE) << op;
    std::string all = peer.finish();
    size_t at = 0;
    for (int op : opcodes) {
        SCOPED_TRACE(op);
        size_t end = all.find('\n', at);
        std::string reply = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end + 1;
        // Opcode 0, code NIEVERSION, a record in network form, four zero bytes.
        ASSERT_GT(reply.size(), 48u);
        EXPECT_EQ(reply.substr(0, 32),
                  "4e495f525445525200"
                  "28"
                  "00"
                  "00"
                  "fffffff3");
        EXPECT_EQ(reply.substr(40, 10), "2a4552522a");  // "*ERR*"
        EXPECT_EQ(reply.substr(reply.size() - 8), "00000000");
    }
    EXPECT_NE(body().find("unknown opcode 9 received (hdl"), std::string::npos);
}

// The record travels in UTF-8, which takes two bytes for many units.
TEST_F(BufTest, ErrorReportCarriesANonAsciiRecordWhole) {
    CtrlPeer peer("frame");
    NITAB* h = connectTo(peer);
    static const VUN_UTF16 who[] = u"test";
    const std::u16string accents(60, u'\u00e9');
    ni_internal::niErrSet(__LINE__, NIEINTERN, u"%s: %s end", who, accents.c_str());
    ASSERT_EQ(NiBufISendErr(h, nullptr, 2000, NIEINTERN), 0);
    std::string utf8;
    for (size_t i = 0; i < accents.size(); ++i) utf8 += "\xc3\xa9";
    EXPECT_NE(peer.finish().find(hex(utf8 + " end")), std::string::npos);
}

TEST_F(BufTest, PongEndsASynchronousProbe) {
    CtrlPeer peer("pong pong");
    NITAB* h = connectTo(peer);
    h->con.mCheckStat = 1;
    EXPECT_EQ(readAndProcess(h).rc, NIEPING);
    EXPECT_EQ(h->con.mCheckStat, 0);
    EXPECT_EQ(readAndProcess(h).rc, NIEOPCODE);
}

TEST_F(BufTest, PongsOfAsynchronousProbingAreCounted) {
    CtrlPeer peer("pong pong");
    NITAB* h = connectTo(peer);
    h->con.mCheckStat = 2;
    h->con.mCheckPending = 0;
    for (uint32_t n = 1; n <= 2; ++n) {
        EXPECT_EQ(readAndProcess(h).rc, NIEOPCODE);
        EXPECT_EQ(h->con.mCheckPending, n);
        EXPECT_EQ(h->con.mCheckStat, 2);
    }
    EXPECT_NE(body().find("received NI_PONG: wait_count: 2"), std::string::npos) << body();
}

// A sender that takes at most a few bytes per call, then reports a full socket.
unsigned sendBudget = 0;
int stingySend(SI_SOCK* s, const void* data, unsigned len, int flags, unsigned* sent) {
    if (sendBudget == 0) {
        *sent = 0;
        return SI_ETIMEOUT;
    }
    unsigned n = len < sendBudget ? len : sendBudget;
    sendBudget -= n;
    return SiSend(s, data, n, flags, sent);
}

// A PONG cut by a full socket waits privately and goes out whole before the
// next message: the stream stays framed and the caller's write state untouched.
TEST_F(BufTest, CutPongNeverCorruptsTheStream) {
    CtrlPeer peer("ping frame frame");
    NITAB* h = connectTo(peer);
    NI_IO_HOOKS saved = niIoHooks;
    niIoHooks.send = stingySend;
    sendBudget = 5;
    Read r = readAndProcess(h);
    niIoHooks = saved;
    EXPECT_EQ(r.rc, NIEOPCODE);
    EXPECT_EQ(h->con.mPendDataLenToWrite, 0);
    EXPECT_EQ(h->con.mCtrlOutLen, 7u);
    uint32_t written = 0;
    const unsigned char msg[] = "hello";
    EXPECT_EQ(NiIWrite(h, msg, 5, 2000, NI_MESG_IO, &written), 0);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(h->con.mCtrlOutLen, 0u);
    EXPECT_EQ(peer.finish(), kPongHex + "\n" + hex(std::string("hello")));
}

// While a message of the caller is half written, no answer is written at all.
TEST_F(BufTest, NoAnswerInsideAHalfWrittenMessage) {
    CtrlPeer peer("ping rterr:40:1:-13 sleep:100 record");
    NITAB* h = connectTo(peer);
    h->con.mPendDataLenToWrite = 3;
    h->con.mWriteHdrLen = 0;
    EXPECT_EQ(readAndProcess(h).rc, NIEOPCODE);
    EXPECT_EQ(readAndProcess(h).rc, NIEOPCODE);
    h->con.mPendDataLenToWrite = 0;
    NiICloseHandle(h, 1, 0);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_NE(body().find("mPendDataLenToWrite > 0 (3), do not send PONG"), std::string::npos);
    EXPECT_NE(body().find("mPendDataLenToWrite > 0 (3), do not send VERSION"), std::string::npos);
}

TEST_F(BufTest, PeerVersion) {
    CtrlPeer peer("frame rterr:29:2:-13 frame data:ab");
    NITAB* h = connectTo(peer);
    int version = 0;
    EXPECT_EQ(NiGetPeerVersion(h->mHdl, 3000, &version), 0);
    EXPECT_EQ(version, 29);
    EXPECT_EQ(h->con.mPeerVersionRequested, 0);
    EXPECT_EQ(NiGetPeerVersion(h->mHdl, 3000, &version), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiGetPeerVersion: wrong data length received (2; hdl " + std::to_string(h->mHdl) + ")");
    EXPECT_EQ(peer.finish(), versionMsgHex(1) + "\n" + versionMsgHex(1));
    EXPECT_EQ(NiGetPeerVersion(h->mHdl, 0, nullptr), NIEINVAL);
    EXPECT_EQ(NiGetPeerVersion(-1, 0, &version), NIEINVAL);
    EXPECT_EQ(NiGetHdlTblIdx(h->mHdl), h->mHdl >> 3);
    EXPECT_EQ(NiGetHdlTblIdx(h->mHdl + 1), -1);
}

// A version request never lands inside a half-written message of the caller;
// one the socket takes nothing of is taken back, recorded without an error line.
TEST_F(BufTest, PeerVersionRequestThatCannotGoOut) {
    CtrlPeer peer("sleep:100 record");
    NITAB* h = connectTo(peer);
    const std::string hdl = std::to_string(h->mHdl);
    int version = 0;
    h->con.mPendDataLenToWrite = 3;
    EXPECT_EQ(NiGetPeerVersion(h->mHdl, 2000, &version), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufISendMsg2: data not equal with pending data length (24<>3)");
    h->con.mPendDataLenToWrite = 0;
    NI_IO_HOOKS saved = niIoHooks;
    niIoHooks.send = stingySend;
    sendBudget = 0;
    EXPECT_EQ(NiGetPeerVersion(h->mHdl, 50, &version), NIEINTERN);
    niIoHooks = saved;
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiGetPeerVersion: send timed out for hdl " + hdl + " (50ms)");
    EXPECT_EQ(occurrences("send timed out"), 0);
    EXPECT_EQ(occurrences("NiBufISendMsg failed for hdl " + hdl + " (rc=-5; 50)"), 1);
    EXPECT_EQ(h->con.mCtrlOutLen, 0u);
    NiICloseHandle(h, 1, 0);
    EXPECT_EQ(peer.finish(), "");
}

TEST_F(BufTest, PeerVersionRefusesListeners) {
    NITAB* l = nullptr;
    uint16_t port = 0;
    ASSERT_EQ(NiIListen(nullptr, &port, NI_PROTO_FAM_IPv4, 0, 0, &l, 0), 0);
    int version = 0;
    EXPECT_EQ(NiGetPeerVersion(l->mHdl, 0, &version), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiGetPeerVersion: parameter invalid (pHdl->mType == NI_LISTEN)");
}

TEST_F(BufTest, ErrorReportsMaskRouteSecrets) {
    CtrlPeer peer("frame");
    NITAB* h = connectTo(peer);
    static const VUN_UTF16 who[] = u"test";
    ni_internal::niErrSet(__LINE__, NIEROUT_INTERN, u"%s: route /H/host/S/3299/P/secret broken", who);
    EXPECT_EQ(NiBufISendErr(h, nullptr, 2000, NIEROUT_INTERN), 0);
    std::string sent = peer.finish();
    EXPECT_EQ(sent.find(hex(std::string("secret"))), std::string::npos);
    EXPECT_NE(sent.find(hex(std::string("/H/host"))), std::string::npos);
}

}  // namespace
