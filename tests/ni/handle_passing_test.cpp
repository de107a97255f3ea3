// Handing a handle to another process over a buffered UNIX-domain handle:
// against a Python peer written from the wire tables (each side), between two
// forked processes of ours, and refused where the carrier or the peer does not
// qualify. Every path counts descriptors and handles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ni/access_control_lists.h"
#include "ni/buf_fixture.h"
#include "ni/nisel.h"
#include "ni/pair_fixture.h"
#include "ni/sisel.h"

namespace {

using ni_test::A;
using ni_test::activeHandles;
using ni_test::CtrlPeer;
using ni_test::errField;
using ni_test::openDescriptors;

const std::string kPassPeerScript = std::string(VUN_SOURCE_DIR) + "/tests/peers/ni_pass_peer.py";

// The Python passing peer; its lines as it prints them.
class PassPeer {
public:
    PassPeer(const std::string& carrierArg, const std::string& steps, const std::string& launcher = "python3",
             const std::string& script = kPassPeerScript) {
        std::string cmd = launcher + " " + script + " " + carrierArg + " " + steps;
        pipe_ = ::popen(cmd.c_str(), "r");
        ready_ = line() == "ready";
    }
    PassPeer(const PassPeer&) = delete;
    PassPeer& operator=(const PassPeer&) = delete;
    ~PassPeer() { finish(); }
    bool ready() const { return ready_; }
    std::string line() {
        char buf[4096] = {};
        if (pipe_ == nullptr || std::fgets(buf, sizeof buf, pipe_) == nullptr) return "";
        std::string s = buf;
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // The remaining lines, once the peer has ended.
    std::vector<std::string> finish() {
        std::vector<std::string> out;
        if (pipe_ == nullptr) return out;
        for (std::string s = line(); !s.empty(); s = line()) out.push_back(s);
        ::pclose(pipe_);
        pipe_ = nullptr;
        return out;
    }

private:
    FILE* pipe_ = nullptr;
    bool ready_ = false;
};

// The receiver's answer to an offer: opcode 5 with its process id.
const std::string kPidAnswer = "op=5 rc=-13 data=";

void setTalkmode(NI_HDL h, unsigned char v) {
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_TALKMODE;
    p.datatype = NI_DT_RAW;
    p.value.raw_val = v;
    unsigned char taken = 0;
    NITAB* e = NiIHdlToEntry(h);
    EXPECT_EQ(NiBufISetHdlParam(e, e->con.mpXhdl, &p, &taken), 0);
    EXPECT_EQ(taken, 1);
}

class PassTest : public ni_test::NiPairTest {
protected:
    // A connected buffered handle on our end of a UNIX-domain socket pair; the
    // other end, inheritable, for the peer (closed here once the peer has it).
    NI_HDL carrier(int* peerFd) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ::fcntl(sv[1], F_SETFD, 0);
        *peerFd = sv[1];
        return wrap(sv[0], true);
    }
    // A buffered connected handle to pass, around one end of a socket pair; the other end in *other.
    static NI_HDL toPass(int* other) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        *other = sv[1];
        return wrap(sv[0], true);
    }
    static NI_HDL wrap(int fd, bool buffered) {
        NITAB* h = nullptr;
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        h->con.mSocket = SI_SOCK{fd, SI_AF_UNIX, SI_SOCK_STREAM, 0};
        EXPECT_EQ(NiIBlockMode(h, 0, 0), 0);
        NiISetStat(h, NI_CONNECTED, u"test");
        if (buffered) {
            EXPECT_EQ(NiBufIHdlInit(h), 0);
        }
        return h->mHdl;
    }
    static NI_XHDL* rec(NI_HDL hdl) { return NiIHdlToEntry(hdl)->con.mpXhdl; }
    // Reads until a message comes: a read that consumes a control message ends early.
    static std::string readMessage(NI_HDL h) {
        std::string got;
        for (int i = 0; i < 10 && (got.empty() || got.rfind("rc=-5", 0) == 0); ++i) got = readText(h, 2000);
        return got;
    }
    static std::string readText(NI_HDL h, int timeout = 5000) {
        char buf[256] = {};
        unsigned got = 0;
        int rc = NiRead(h, buf, sizeof buf, timeout, &got);
        if (rc != 0) return "rc=" + std::to_string(rc);
        return std::string(buf, got);
    }
};

// A received offer taken over: the new handle as NiAcceptEx hands it out, data
// end to end through the passed socket, the confirmation seen by the sender.
TEST_F(PassTest, PythonSenderPassesAConnectedSocket) {
    int fds = openDescriptors();
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    PassPeer peer("--fd " + std::to_string(peerFd),
                  "offer:003500010001 frame pass:tcpconn frame keptsend:hello keptframe");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    NI_HDL n = -1;
    NI_NODEADDR addr{};
    unsigned short port = 1;
    ASSERT_EQ(NiAcceptEx(c, 5000, &n, &addr, &port), 0) << errField(ERR_FLD_DETAIL);
    EXPECT_EQ(std::memcmp(&addr, &NI_ADDR_LOCAL_INIT, sizeof addr), 0);
    EXPECT_EQ(port, 0);
    NITAB* e = NiIHdlToEntry(n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mType, NI_CONNECTED);
    ASSERT_NE(e->con.mpXhdl, nullptr);
    EXPECT_EQ(e->con.mpXhdl->mTalkmode, NI_MESG_IO);
    EXPECT_EQ(readText(n), "hello");
    const std::string taken =
        "NiBufIAcceptSentHdl: hdl " + std::to_string(c) + " accepted hdl " + std::to_string(n);
    EXPECT_NE(body().find(taken + " from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(body().find("NiBufIAcceptSentHdl: hdl " + std::to_string(n) + " took local address 127.0.0.1:"),
              std::string::npos);
    unsigned written = 0;
    EXPECT_EQ(NiWrite(n, "back", 4, 5000, &written), 0);
    // Handed out once: the carrier has nothing more.
    NI_HDL again = -1;
    EXPECT_EQ(NiBufGetSentHdl(c, 0, &again), NIETIMEOUT);
    std::vector<std::string> out = peer.finish();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].rfind(kPidAnswer, 0), 0u) << out[0];
    EXPECT_EQ(out[1], "op=6 rc=-13 data=");
    EXPECT_EQ(out[2], "kept=" + ni_test::hex(std::string("back")));
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    EXPECT_EQ(rec(c)->mHandshake, 0);
    NiCloseHandle(n);
    NiCloseHandle(c);
    EXPECT_EQ(openDescriptors(), fds);
}

// A listening handle of two sockets, the second passed 300 ms after the first:
// a call with time-out 0 still waits for it; a third party then connects.
TEST_F(PassTest, PythonSenderPassesAListeningPairWithTheSecondLate) {
    int fds = openDescriptors();
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    PassPeer peer(
        "--fd " + std::to_string(peerFd),
        "offer:001100010002 frame pass:tcplisten sleep:300 pass:udslisten frame connect:no connect:hi "
        "sleep:200");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    NI_HDL n = -1;
    int rc = NIETIMEOUT;
    for (int i = 0; i < 500 && rc == NIETIMEOUT; ++i) {
        rc = NiBufGetSentHdl(c, 0, &n);
        if (rc == NIETIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, 0) << errField(ERR_FLD_DETAIL);
    NITAB* l = NiIHdlToEntry(n);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->mType, NI_LISTEN);
    EXPECT_NE(l->lis.mIPSocket.socketNo, NI_INVALID_SOCK);
    EXPECT_NE(l->lis.mUDSocket.socketNo, NI_INVALID_SOCK);
    EXPECT_EQ(l->lis.mpAcceptInitFunc, &NiBufIHdlInit);
    const size_t bound = body().find("NiBufIAcceptSentHdl: hdl " + std::to_string(c) + " accepted hdl " +
                                     std::to_string(n) + " bound to 127.0.0.1:");
    ASSERT_NE(bound, std::string::npos);
    const std::string line = body().substr(bound, body().find('\n', bound) - bound);
    EXPECT_TRUE(line.ends_with(" (inc. UDS)")) << line;
    // The list of the sender's handle stays behind; the receiver loads its own.
    ASSERT_EQ(NiAclCreate(n, u"deny 127.0.0.1\npermit ::/0", nullptr), 0);
    NI_HDL a = -1;
    EXPECT_EQ(NiAcceptEx(n, 5000, &a, nullptr, nullptr), NIEACLDENY);
    ASSERT_EQ(NiAclCreate(n, u"permit 127.0.0.1\ndeny ::/0", nullptr), 0);
    ASSERT_EQ(NiAcceptEx(n, 5000, &a, nullptr, nullptr), 0) << errField(ERR_FLD_DETAIL);
    EXPECT_NE(NiIHdlToEntry(a)->con.mpXhdl, nullptr);
    EXPECT_EQ(readText(a), "hi");
    std::vector<std::string> out = peer.finish();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], "op=6 rc=-13 data=");
    NiCloseHandle(a);
    NiCloseHandle(n);
    NiCloseHandle(c);
    EXPECT_EQ(openDescriptors(), fds);
}

// Offers and descriptors that are refused: the sender gets an error report,
// no handle and no descriptor stay, the carrier keeps carrying user messages.
TEST_F(PassTest, PythonSenderRefusals) {
    struct Case {
        const char* what;
        const char* steps;
        int rc;
        const char* detail;
        const char* errorLine = nullptr;  // the take-over's own error line
        bool fullTable = false;           // every free handle taken before the offer comes
    };
    const Case cases[] = {
        {"three sockets", "offer:003501010003 frame", NIEINTERN, "noOfSockets = 3 for hdl "},
        {"a talk mode the buffered layer refuses", "offer:003503010001 frame pass:tcpconn", NIEINVAL,
         "NiBufISetHdlParam: parameter invalid (pParamData->value.raw_val != NI_MESG_IO",
         "NiBufIAcceptSentHdl: NiBufISetParam failed (rc=-8)"},
        {"a socket without a peer", "offer:003500010001 frame pass:tcpnew", NIECONN_BROKEN, "NiIGetPeerName",
         "NiBufIAcceptSentHdl: NiIGetPeerName failed (rc=-6)"},
        // A message of 15 bytes where the descriptor's record was due.
        {"a record without a descriptor", "offer:003501010001 frame data:record-only", NIEINTERN,
         "NiBufIAcceptSentHdl", "NiBufIAcceptSentHdl: SiRecvMsg failed for hdl "},
        {"a regular file", "offer:003501010001 frame pass:file", NIEINTERN, "invalid sock received"},
        {"a datagram socket stated as stream", "offer:003501010001 frame pass:udp:2:1", NIEINTERN,
         "invalid sock received"},
        {"a connected socket for a listening offer", "offer:001101010001 frame pass:tcpconn", NIEINTERN,
         "invalid sock received"},
        {"a listening socket for a connection", "offer:003501010001 frame pass:tcplisten", NIEINTERN,
         "invalid sock received"},
        {"two sockets for a connection", "offer:003501010002 frame", NIEINTERN, "noOfSockets = 2 for hdl "},
        {"a full handle table", "offer:003501010001 frame", NIEINVAL, "NiICreateHandle: no more free handles",
         "NiBufIAcceptSentHdl: NiICreateHandle failed (rc=-8)", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int fds = openDescriptors();
        int handles = activeHandles();
        int peerFd = -1;
        NI_HDL c = carrier(&peerFd);
        PassPeer peer("--fd " + std::to_string(peerFd), std::string(k.steps) + " frame data:after sleep:100");
        ::close(peerFd);
        ASSERT_TRUE(peer.ready());
        std::vector<NITAB*> fillers;
        for (NITAB* f = nullptr; k.fullTable && NiICreateHandle(&f, NI_HDL_CONN, &tf) == 0; f = nullptr)
            fillers.push_back(f);
        NI_HDL n = -1;
        int rc = NIETIMEOUT;
        for (int i = 0; i < 50 && rc == NIETIMEOUT; ++i) rc = NiBufGetSentHdl(c, 100, &n);
        for (NITAB* f : fillers) NiICloseHandle(f, 0, 0);
        EXPECT_EQ(rc, k.rc);
        EXPECT_NE(errField(ERR_FLD_DETAIL).find(k.detail), std::string::npos) << errField(ERR_FLD_DETAIL);
        if (k.errorLine != nullptr) {
            EXPECT_NE(body().find(std::string("*** ERROR => ") + k.errorLine), std::string::npos) << body();
        }
        EXPECT_EQ(n, -1);
        // Reported once: ACCEPTING ended, user messages flow again.
        EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
        EXPECT_EQ(rec(c)->mHandshake, 0);
        EXPECT_EQ(rec(c)->mpPassHdlData, nullptr);
        EXPECT_EQ(readText(c), "after");
        std::vector<std::string> out = peer.finish();
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0].rfind(kPidAnswer, 0), 0u) << out[0];
        EXPECT_EQ(out[1].rfind("op=0 rc=" + std::to_string(k.rc) + " ", 0), 0u) << out[1];
        NiCloseHandle(c);
        EXPECT_EQ(openDescriptors(), fds);
        EXPECT_EQ(activeHandles(), handles);
    }
}

// Passing opcodes that do not fit the record's state: an offer with 5 data
// bytes, a process id and a confirmation that nothing was offered for.
TEST_F(PassTest, PassingOpcodesOutOfStateAreRefused) {
    const struct {
        const char* step;
        const char* detail;
    } cases[] = {
        {"offer:0035010100", "NiBufIProcMsg: invalid internal state (hdl %d;%d;(nil);(nil);5)"},
        {"pid", "NiBufIProcMsg: invalid internal state (hdl %d;%d;(nil);4<4)"},
        {"taken", "NiBufIProcMsg: invalid internal state (hdl %d;%d;(nil))"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.step);
        int peerFd = -1;
        NI_HDL c = carrier(&peerFd);
        PassPeer peer("--fd " + std::to_string(peerFd), std::string(k.step) + " data:after sleep:100");
        ::close(peerFd);
        ASSERT_TRUE(peer.ready());
        ErrClear();
        EXPECT_EQ(readText(c), "rc=" + std::to_string(NIEINTERN));
        char detail[128];
        std::snprintf(detail, sizeof detail, k.detail, int(c), int(NIBUF_OK));
        EXPECT_EQ(errField(ERR_FLD_DETAIL), detail);
        EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
        EXPECT_EQ(rec(c)->mHandshake, 0);
        EXPECT_EQ(rec(c)->mpPassHdlData, nullptr);
        EXPECT_EQ(readText(c), "after");
        peer.finish();
        NiCloseHandle(c);
    }
}

// Our sender: the offer's bytes, the process id answered with the descriptor
// and its 15-byte record, and the passed buffered handle closed to its caller.
TEST_F(PassTest, OurSenderToPythonReceiver) {
    int fds = openDescriptors();
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    int other = -1;
    NI_HDL d = toPass(&other);
    setTalkmode(d, NI_RAW_IO);
    PassPeer peer("--fd " + std::to_string(peerFd), "frame pid recvfd taken");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(NiBufSendHandle(c, d, 5000, 1), 0) << errField(ERR_FLD_DETAIL);
    std::vector<std::string> out = peer.finish();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "op=8 rc=-13 data=003501010001");
    EXPECT_EQ(out[1], "rec=00000000000f000000000100000001 sock=1,1,0");
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    EXPECT_EQ(rec(c)->mpSendHdl, nullptr);
    unsigned written = 0;
    EXPECT_EQ(NiWrite(d, "x", 1, 0, &written), NIEPASSED);
    EXPECT_EQ(NiCloseHandle(d), 0);
    ::close(other);
    NiCloseHandle(c);
    EXPECT_EQ(openDescriptors(), fds);
}

// The sender's refusals, its lines about output and input under way, and a
// receiver that ends after its process id: the descriptor cannot go and the
// passing is abandoned.
TEST_F(PassTest, OurSenderRefusalsPendingDataAndAFailedDescriptorSend) {
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    int other = -1;
    NI_HDL d = toPass(&other);
    int plainFd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plainFd), 0);
    NI_HDL plain = wrap(plainFd[0], false);
    NI_HDL dg = -1;
    ASSERT_EQ(NiDgHdlCreate(&dg), 0);
    const std::string hc = std::to_string(c);
    struct Refusal {
        const char* what;
        NI_HDL carrier, hdl;
        std::string detail;
    };
    const Refusal refusals[] = {
        {"no carrier", -1, d, "NiBufSendHandle: invalid hdl -1"},
        {"no handle to pass", c, 4095, "NiBufSendHandle: invalid hdl 4095"},
        {"a plain carrier", plain, d, "NiBufIGetBufHdl: parameter invalid (*ppBufHdl == NULL)"},
        {"a datagram handle", c, dg, "NiBufSendHandle: invalid type of hdl " + std::to_string(dg)},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(NiBufSendHandle(r.carrier, r.hdl, 0, 1), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), r.detail);
    }
    NI_HDL n = -1;
    EXPECT_EQ(NiBufGetSentHdl(-1, 0, &n), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufGetSentHdl: invalid hdl -1");
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK) << "nothing was sent";

    // Half a message in, a message too big for the socket pair out.
    ASSERT_EQ(::write(peerFd,
                      "\0\0\0\x10"
                      "ab",
                      6),
              6);
    char buf[32];
    unsigned got = 0;
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 100, &got), NIETIMEOUT);
    ASSERT_NE(rec(c)->mpFragIn, nullptr);
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_MAXQUEUE;
    p.datatype = NI_DT_UINT;
    p.value.uint_val = 4;
    unsigned char taken = 0;
    ASSERT_EQ(NiBufISetHdlParam(NiIHdlToEntry(c), rec(c), &p, &taken), 0);
    NIBUFFER* big = ni_test::message(4 << 20, 'b');
    ASSERT_EQ(NiBufSend(c, &big, 0), 0);
    ASSERT_TRUE(NiBufIHasReadyBuffers(NiIHdlToEntry(c), rec(c)));
    EXPECT_EQ(NiBufSendHandle(c, d, 0, 1), NIETIMEOUT);
    const std::string t = body();
    EXPECT_NE(t.find("NiBufSendHandle: pending data in out-queue\n"), std::string::npos);
    EXPECT_NE(t.find("*** WARNING => NiBufSendHandle: pending data in in-queue ["), std::string::npos);
    EXPECT_NE(
        t.find("NiBufSendHandle: starting transfer of hdl " + std::to_string(d) + " over hdl " + hc + "\n"),
        std::string::npos);
    EXPECT_EQ(rec(c)->mStat, NIBUF_SENDING);
    // The receiver is gone with the output still queued: the next call fails writing it.
    ::close(peerFd);
    EXPECT_EQ(NiBufSendHandle(c, d, 0, 1), NIECONN_BROKEN);
    EXPECT_NE(body().find("*** ERROR => NiBufSendHandle: NiBufISendReadyQueue failed (rc=-6) ["),
              std::string::npos);
    NiCloseHandle(c);

    // A receiver that sends its process id late and ends before the descriptor can go.
    c = carrier(&peerFd);
    PassPeer peer("--fd " + std::to_string(peerFd), "frame sleep:100 pid");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(NiBufSendHandle(c, d, 0, 1), NIETIMEOUT);
    peer.finish();
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 2000, &got), NIEINTERN);
    const std::string fd = std::to_string(NiIHdlToEntry(d)->con.mSocket.socketNo);
    EXPECT_EQ(errField(ERR_FLD_DETAIL).rfind("NiBufISendSocket: SiSendSocket failed (sirc=", 0), 0u)
        << errField(ERR_FLD_DETAIL);
    EXPECT_NE(errField(ERR_FLD_DETAIL).find(") for sock " + fd + " over hdl " + std::to_string(c)),
              std::string::npos);
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    EXPECT_EQ(rec(c)->mpSendHdl, nullptr);
    EXPECT_EQ(rec(c)->mHandshake, 0);
    EXPECT_EQ(NiWrite(d, "x", 1, 0, &got), 0) << "the handle stayed ours, not passed";
    for (NI_HDL h : {c, d, plain, dg}) NiCloseHandle(h);
    for (int f : {other, plainFd[1]}) ::close(f);
}

// Both sides ours: a forked copy of this process passes a connected buffered
// handle in raw mode, then its listening handle with the UNIX-domain twin.
TEST_F(PassTest, ForkedProcessPassesConnectedAndListeningHandles) {
    NI_HDL cc = -1, cs = -1, d1 = -1, d2 = -1;
    pair(&cc, &cs, NI_PROTO_FAM_UNSPEC);
    pair(&d1, &d2);
    ASSERT_EQ(NiIHdlToEntry(cc)->con.mSocket.family, SI_AF_UNIX);
    ASSERT_EQ(NiBufIHdlInit(NiIHdlToEntry(cc)), 0);
    ASSERT_EQ(NiBufIHdlInit(NiIHdlToEntry(cs)), 0);
    ASSERT_EQ(NiBufIHdlInit(NiIHdlToEntry(d1)), 0);
    setTalkmode(d1, NI_RAW_IO);
    uint16_t lport = NI_FINDSERV_OS;
    NI_HDL ll = -1;
    ASSERT_EQ(NiServerHandleForPort(&lport, &ll), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int childFds = openDescriptors();
        int bad = 0;
        if (NiBufSendHandle(cc, d1, 5000, 1) != 0) bad |= 1;
        unsigned w = 0;
        if (NiWrite(d1, "x", 1, 0, &w) != NIEPASSED) bad |= 2;
        if (NiBufSendHandle(cc, ll, 5000, 1) != 0) bad |= 4;
        if (openDescriptors() != childFds) bad |= 8;
        _exit(bad);
    }
    // The parent's copy of the connection the child passes.
    NiCloseHandle(d1);
    int fds = openDescriptors();

    NI_HDL n = -1;
    NI_NODEADDR addr{};
    unsigned short port = 1;
    ASSERT_EQ(NiAcceptEx(cs, 5000, &n, &addr, &port), 0) << errField(ERR_FLD_DETAIL);
    EXPECT_EQ(port, 0);
    ASSERT_NE(rec(n), nullptr);
    EXPECT_EQ(rec(n)->mTalkmode, NI_RAW_IO);
    unsigned written = 0;
    ASSERT_EQ(NiWrite(d2, "ping", 4, 5000, &written), 0);
    std::string raw;
    for (int i = 0; i < 10 && raw.size() < 8; ++i) {
        char buf[16] = {};
        unsigned got = 0;
        if (NiRead(n, buf, sizeof buf, 1000, &got) == 0) raw.append(buf, got);
    }
    EXPECT_EQ(raw, std::string("\0\0\0\4ping", 8));

    NI_HDL nl = -1;
    ASSERT_EQ(NiBufGetSentHdl(cs, 5000, &nl), 0) << errField(ERR_FLD_DETAIL);
    EXPECT_EQ(NiIHdlToEntry(nl)->mType, NI_LISTEN);
    EXPECT_NE(NiIHdlToEntry(nl)->lis.mUDSocket.socketNo, NI_INVALID_SOCK);
    NI_HDL third = -1, accepted = -1;
    const std::u16string serv = ni_test::U(std::to_string(lport));
    ASSERT_EQ(NiHandleForProto(u"localhost", serv.c_str(), NI_PROTO_FAM_IPv4, 2000, &third), 0);
    EXPECT_EQ(NiAcceptEx(nl, 5000, &accepted, nullptr, nullptr), 0) << errField(ERR_FLD_DETAIL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    NiCloseHandle(accepted);
    NiCloseHandle(third);
    NiCloseHandle(nl);
    NiCloseHandle(n);
    EXPECT_EQ(openDescriptors(), fds);
    NiCloseHandle(ll);
    NiCloseHandle(cc);
    NiCloseHandle(cs);
    NiCloseHandle(d2);
}

// A TCP carrier passes nothing: the send is refused naming the carrier, and an
// offer arriving over it is an unknown opcode while user messages flow.
TEST_F(PassTest, TcpCarrierPassesNothing) {
    CtrlPeer peer("rterr:40:8:-13 data:after frame");
    NITAB* h = nullptr;
    ASSERT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, peer.netPort(), NI_PROTO_FAM_IPv4, 2000, &tf, &h), 0);
    ASSERT_EQ(NiBufIHdlInit(h), 0);
    EXPECT_EQ(NiBufSendHandle(h->mHdl, h->mHdl, 1000, 1), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiBufSendHandle: got nonlocal hdl " + std::to_string(h->mHdl) + " (I4; ST)");
    // The first read consumes the offer, the next one gives the message.
    std::string got;
    for (int i = 0; i < 5 && got != "after"; ++i) got = readText(h->mHdl, 2000);
    EXPECT_EQ(got, "after");
    EXPECT_EQ(h->con.mpXhdl->mStat, NIBUF_OK);
    EXPECT_EQ(h->con.mpXhdl->mpPassHdlData, nullptr);
    std::string out = peer.finish();
    // The unknown-opcode answer: an error report with NIEVERSION (ff ff ff f3).
    EXPECT_NE(out.find(ni_test::hex(std::string("NI_RTERR\0", 9)) + "280000fffffff3"), std::string::npos)
        << out;
    NiCloseHandle(h->mHdl);
}

// NiBufGetSentHdl's refusals and a handle taken over while a user message
// waited: the message first, then NIEACCEPT until the handle is taken.
TEST_F(PassTest, GetSentHdlWithWaitingMessages) {
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    PassPeer peer("--fd " + std::to_string(peerFd), "data:first offer:003500010001 frame pass:tcpconn frame");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(NiBufGetSentHdl(c, 0, nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufGetSentHdl: parameter invalid (pOutHandle == NULL)");
    NITAB* h = NiIHdlToEntry(c);
    NI_XHDL* x = rec(c);
    ASSERT_EQ(NiBufITryToRead(h, x, 5000), 0);
    ASSERT_NE(x->mpReadyIn, nullptr);
    NI_HDL n = -1;
    EXPECT_EQ(NiBufGetSentHdl(c, 0, &n), NIETIMEOUT);
    // The engine goes on past the waiting message: the offer, then the take-over.
    int rc = 0;
    for (int i = 0; i < 100 && x->mpAcceptedHdl == nullptr; ++i) rc = NiBufIIn(h, x, 100);
    EXPECT_EQ(rc, NIEACCEPT);
    ASSERT_NE(x->mpAcceptedHdl, nullptr);
    EXPECT_EQ(NiBufGetSentHdl(c, 0, &n), NIETIMEOUT);
    EXPECT_EQ(readText(c, 0), "first");
    char buf[8];
    unsigned got = 0;
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 0, &got), NIEACCEPT);
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 0, &got), NIEACCEPT);
    EXPECT_EQ(NiBufGetSentHdl(c, 0, &n), 0);
    EXPECT_NE(NiIHdlToEntry(n), nullptr);
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 0, &got), NIETIMEOUT);
    peer.finish();
    NiCloseHandle(n);
    NiCloseHandle(c);
}

// A peer under another user gets no descriptor and passes none.
TEST_F(PassTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as uid 65534";
    int fds = openDescriptors();
    ::chmod(dir.path().c_str(), 0777);
    // The checkout may lie below a folder closed to other users: the peer
    // runs from a copy in the test's folder, with the module it imports.
    const std::string launcher = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    const std::string script = dir.File("ni_pass_peer.py");
    for (const char* name : {"ni_pass_peer.py", "peerkit.py"}) {
        std::error_code ec;
        const std::string copy = dir.File(name);
        std::filesystem::copy_file(std::string(VUN_SOURCE_DIR) + "/tests/peers/" + name, copy, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
        ::chmod(copy.c_str(), 0644);
    }
    if (std::system((launcher + " /usr/bin/test -r " + script).c_str()) != 0)
        GTEST_SKIP() << "uid 65534 cannot read " << script
                     << ": a folder above $TMPDIR is closed to other users";
    const std::string path = dir.File("carrier");
    PassPeer peer("--listen " + path, "offer:003501010001 frame frame", launcher + " /usr/bin/python3",
                  script);
    ASSERT_TRUE(peer.ready());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    NI_HDL c = wrap(fd, true);
    // The offer is an unknown opcode here: no process id goes back.
    char buf[8];
    unsigned got = 0;
    int rc = NiRead(c, buf, sizeof buf, 2000, &got);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    int other = -1;
    NI_HDL d = toPass(&other);
    EXPECT_EQ(NiBufSendHandle(c, d, 1000, 1), NIEINVAL);
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    unsigned written = 0;
    EXPECT_EQ(NiWrite(c, "bye", 3, 2000, &written), 0);
    std::vector<std::string> out = peer.finish();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("op=0 rc=-13 ", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "data=" + ni_test::hex(std::string("bye")));
    NiCloseHandle(d);
    ::close(other);
    NiCloseHandle(c);
    EXPECT_EQ(openDescriptors(), fds);
}

// Our sender passes a listening handle with its UNIX-domain twin: two
// descriptors, both listening, and a warning that its list stays behind.
TEST_F(PassTest, OurSenderPassesAListeningHandleWithoutItsList) {
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL l = -1;
    ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
    ASSERT_NE(NiIHdlToEntry(l)->lis.mUDSocket.socketNo, NI_INVALID_SOCK);
    ASSERT_EQ(NiAclCreate(l, u"permit ::/0", nullptr), 0);
    PassPeer peer("--fd " + std::to_string(peerFd), "frame pid recvfd recvfd taken");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(NiBufSendHandle(c, l, 5000, 1), 0) << errField(ERR_FLD_DETAIL);
    std::vector<std::string> out = peer.finish();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "op=8 rc=-13 data=00110000" + ni_test::hex(&NiIHdlToEntry(l)->mBlockMode, 1) + "02");
    EXPECT_EQ(out[1], "rec=00000000000f000000000200000001 sock=2,1,1");
    EXPECT_EQ(out[2], "rec=00000000000f000000000100000001 sock=1,1,1");
    EXPECT_NE(body().find("NiBufSendHandle: hdl " + std::to_string(l) + " passed without its access list"),
              std::string::npos);
    // A listening handle stays the sender's to close.
    EXPECT_EQ(NiCloseHandle(l), 0);
    NiCloseHandle(c);
}

// A select set shows a handle taken over as CONNECT on its carrier until the
// handle is taken, then nothing; a user message waiting before it shows READ
// beside CONNECT, and CONNECT stays once the message is read.
TEST_F(PassTest, SelectSetReportsAWaitingHandleAsConnect) {
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "a message first" : "no message");
        int fds = openDescriptors();
        int peerFd = -1;
        NI_HDL c = carrier(&peerFd);
        PassPeer peer("--fd " + std::to_string(peerFd),
                      std::string(message ? "data:first " : "") +
                          "offer:003500010001 frame pass:tcpconn frame sleep:200");
        ::close(peerFd);
        ASSERT_TRUE(peer.ready());
        NISEL* set = nullptr;
        ASSERT_EQ(NiSelNewSet2(&set, 64), 0);
        ASSERT_EQ(NiSelSet(set, c, NI_READ | NISEL::CONNECT, nullptr), 0);
        unsigned char r = 0, w = 0, conn = 0;
        const void* data = nullptr;
        auto ready = [&](int timeout) {
            r = w = conn = 0;
            if (NiSelSelect(set, timeout) != 0) return false;
            EXPECT_EQ(NiSelNext(set, &r, &w, &conn, &data), c);
            return true;
        };
        if (message) {
            // The set reads no further while a message waits; the engine is driven past it.
            ASSERT_TRUE(ready(5000));
            EXPECT_EQ(r, 1);
            EXPECT_EQ(conn, 0);
            NITAB* h = NiIHdlToEntry(c);
            for (int i = 0; i < 100 && rec(c)->mpAcceptedHdl == nullptr; ++i) NiBufIIn(h, rec(c), 100);
            ASSERT_TRUE(ready(0));
            EXPECT_EQ(r, 1);
            EXPECT_EQ(conn, 1);
            EXPECT_EQ(readText(c, 0), "first");
        } else {
            // The set's own processing reads the offer and takes the handle over.
            for (int i = 0; i < 50 && conn == 0; ++i) ready(200);
        }
        ASSERT_TRUE(ready(0));
        EXPECT_EQ(conn, 1);
        EXPECT_EQ(r, 0);
        NI_HDL n = -1;
        ASSERT_EQ(NiBufGetSentHdl(c, 0, &n), 0);
        EXPECT_FALSE(ready(100));
        std::vector<std::string> out = peer.finish();
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[1], "op=6 rc=-13 data=");
        NiSelDestroySet(&set);
        NiCloseHandle(n);
        NiCloseHandle(c);
        EXPECT_EQ(openDescriptors(), fds);
    }
}

// A poll set that refuses every change of a socket's registration once switched.
class RefusingPollSet : public SISEL_POLL {
public:
    int set(const SI_SOCK* sock, unsigned char mode, const void* data, unsigned char absolute) override {
        if (refuse) return SI_EINTERN;
        return SISEL_POLL::set(sock, mode, data, absolute);
    }
    bool refuse = false;
};

// The carrier's select registration cannot follow the take-over: the new
// handle is released, the sender gets the error report and the carrier reads on.
TEST_F(PassTest, TakeOverWhoseSelectUpdateFails) {
    int fds = openDescriptors();
    int handles = activeHandles();
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    PassPeer peer("--fd " + std::to_string(peerFd), "offer:003500010001 frame pass:tcpconn frame data:after");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    NISEL* set = nullptr;
    ASSERT_EQ(NiSelNewSet2(&set, 64), 0);
    auto* impl = static_cast<NISEL_IMPL*>(set);
    auto* refusing = new RefusingPollSet;
    delete impl->spec;
    impl->spec = refusing;
    refusing->regCBFunc(&impl->mCbFuncs);
    ASSERT_EQ(impl->init(64), 0);
    ASSERT_EQ(NiSelSet(set, c, NI_READ, nullptr), 0);
    NITAB* h = NiIHdlToEntry(c);
    for (int i = 0; i < 50 && rec(c)->mStat != NIBUF_ACCEPTING; ++i) NiBufIIn(h, rec(c), 100);
    ASSERT_EQ(rec(c)->mStat, NIBUF_ACCEPTING);
    refusing->refuse = true;
    int rc = NIETIMEOUT;
    for (int i = 0; i < 50 && rc == NIETIMEOUT; ++i) rc = NiBufIIn(h, rec(c), 100);
    refusing->refuse = false;
    EXPECT_EQ(rc, NIEINTERN);
    EXPECT_NE(body().find("*** ERROR => NiBufIAcceptSentHdl: NiBufISelUpdate failed (rc=-1)"),
              std::string::npos)
        << body();
    EXPECT_EQ(rec(c)->mpAcceptedHdl, nullptr);
    EXPECT_EQ(rec(c)->mpReadyIn, nullptr);
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    EXPECT_EQ(activeHandles(), handles + 1) << "the new handle is released";
    EXPECT_EQ(readText(c), "after");
    std::vector<std::string> out = peer.finish();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1].rfind("op=0 rc=-1 ", 0), 0u) << out[1];
    NiSelDestroySet(&set);
    NiCloseHandle(c);
    EXPECT_EQ(openDescriptors(), fds);
}

// A receiver that answers late: the send times out with the exchange under
// way, a second call sends no second offer, and a later read on the carrier
// passes the descriptor, takes the confirmation and ends the handshake.
TEST_F(PassTest, TimedOutSendIsFinishedByLaterReads) {
    int fds = openDescriptors();
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    int other = -1;
    NI_HDL d = toPass(&other);
    PassPeer peer("--fd " + std::to_string(peerFd), "frame sleep:300 pid recvfd taken data:after frame");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(NiBufSendHandle(c, d, 50, 1), NIETIMEOUT);
    EXPECT_EQ(rec(c)->mStat, NIBUF_SENDING);
    EXPECT_EQ(rec(c)->mpSendHdl, NiIHdlToEntry(d));
    EXPECT_EQ(NiBufSendHandle(c, d, 0, 1), NIETIMEOUT);
    EXPECT_EQ(readMessage(c), "after");
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    EXPECT_EQ(rec(c)->mHandshake, 0);
    EXPECT_EQ(rec(c)->mpSendHdl, nullptr);
    unsigned written = 0;
    EXPECT_EQ(NiWrite(d, "x", 1, 0, &written), NIEPASSED);
    // The carrier carries user messages again.
    EXPECT_EQ(NiWrite(c, "bye", 3, 2000, &written), 0);
    std::vector<std::string> out = peer.finish();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "op=8 rc=-13 data=003500010001");
    EXPECT_EQ(out[1], "rec=00000000000f000000000100000001 sock=1,1,0");
    EXPECT_EQ(out[2], "data=" + ni_test::hex(std::string("bye")));
    NiCloseHandle(d);
    ::close(other);
    NiCloseHandle(c);
    EXPECT_EQ(openDescriptors(), fds);
}

// Messages that come inside the exchange wait to be read one by one: the send
// ends with NIETIMEOUT at the first, and the reads after it finish the exchange.
TEST_F(PassTest, MessagesDuringTheSendAreAllRead) {
    int peerFd = -1;
    NI_HDL c = carrier(&peerFd);
    int other = -1;
    NI_HDL d = toPass(&other);
    PassPeer peer("--fd " + std::to_string(peerFd), "frame data:one data:two pid recvfd taken data:after");
    ::close(peerFd);
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(NiBufSendHandle(c, d, 5000, 1), NIETIMEOUT);
    EXPECT_EQ(rec(c)->mStat, NIBUF_SENDING);
    for (const char* text : {"one", "two", "after"}) EXPECT_EQ(readMessage(c), text);
    EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
    EXPECT_EQ(rec(c)->mHandshake, 0);
    unsigned written = 0;
    EXPECT_EQ(NiWrite(d, "x", 1, 0, &written), NIEPASSED);
    peer.finish();
    NiCloseHandle(d);
    ::close(other);
    NiCloseHandle(c);
}

// The answer to our probe arrives inside the exchange: the send ends with
// NIETIMEOUT and leaves the ping marker, which the next read reports once as
// NIEPING; later reads finish the exchange. A message that came before the
// answer ends the send there: it is read first, then the answer.
TEST_F(PassTest, ProbeAnswerDuringTheHandshake) {
    for (const bool message : {false, true}) {
        SCOPED_TRACE(message ? "a message first" : "no message");
        int peerFd = -1;
        NI_HDL c = carrier(&peerFd);
        int other = -1;
        NI_HDL d = toPass(&other);
        PassPeer peer("--fd " + std::to_string(peerFd), std::string("frame frame ") +
                                                            (message ? "data:first " : "") +
                                                            "pong pid recvfd taken data:after");
        ::close(peerFd);
        ASSERT_TRUE(peer.ready());
        unsigned written = 0;
        ASSERT_EQ(NiCheckEx(c, 2000, 1, &written), 0);
        const size_t from = body().size();
        EXPECT_EQ(NiBufSendHandle(c, d, 5000, 1), NIETIMEOUT);
        EXPECT_EQ(
            body().find("NiBufIFinishHandshake: PONG received during handshake", from) != std::string::npos,
            !message);
        EXPECT_EQ(rec(c)->mStat, NIBUF_SENDING);
        NI_HDL n = -1;
        if (message) {
            // The send stopped at the message; the answer behind it comes with the reads.
            EXPECT_EQ(NiBufGetSentHdl(c, 0, &n), NIETIMEOUT) << "the message is read first";
            EXPECT_EQ(readText(c, 0), "first");
            EXPECT_EQ(readText(c), "rc=" + std::to_string(NIEPING));
        } else {
            EXPECT_EQ(NiBufGetSentHdl(c, 0, &n), NIEPING);
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(readMessage(c), "after");
        EXPECT_EQ(rec(c)->mStat, NIBUF_OK);
        EXPECT_EQ(rec(c)->mHandshake, 0);
        EXPECT_EQ(NiWrite(d, "x", 1, 0, &written), NIEPASSED);
        std::vector<std::string> out = peer.finish();
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], "data=" + ni_test::hex(std::string("NI_PING\0", 8)));
        EXPECT_EQ(out[1], "op=8 rc=-13 data=003500010001");
        EXPECT_EQ(out[2].rfind("rec=00000000000f000000000100000001", 0), 0u) << out[2];
        NiCloseHandle(d);
        ::close(other);
        NiCloseHandle(c);
    }
}

}  // namespace
