// Handle I/O, probes, socket queries and closing through the public calls,
// against the Python peer and against a second NI handle on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ni/api/ni_calls.h"
#include "ni/buf_fixture.h"
#include "ni/ni_fixture.h"
#include "ni/pair_fixture.h"
#include "ni/py_peer.h"

namespace {

using ni_test::errField;
using ni_test::NiTest;
using ni_test::Peer;
using ni_test::U;

// Runs the handle calls over real loopback connections: argument checks, framed and raw transfer,
// probes, the lookup between sockets and handles, and closing. A test usually gets two connected
// handles from pair(), or one handle to a scripted Python peer, and compares return codes with the
// detail field of the error record and, in places, with the trace text in body(). Where a peer is
// used, the handle is closed before finish() returns what the peer received as hex. Tests lean on
// fixture state such as listener, listenPort and tf; one also swaps the global niIoHooks and must
// put it back before going on.
class HandleIo : public ni_test::NiPairTest {};

TEST_F(HandleIo, HandleCheck) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    // A handle number is the table index times eight plus a generation from 0 to 7. So kHandles <<
    // 3 is the first number past the table, and adding 1 gives the same index with another
    // generation.
    struct Case {
        NI_HDL hdl;
        bool warning;
    } cases[] = {{-1, false}, {-2, true}, {-8, true}, {kHandles << 3, true}, {(kHandles << 3) + 1, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hdl);
        ErrClear();
        unsigned n = 0;
        EXPECT_EQ(NiWrite(k.hdl, "x", 1, 0, &n), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiWrite: invalid hdl " + std::to_string(k.hdl));
    }
    EXPECT_NE(body().find("NiWrite: invalid hdl -1\n"), std::string::npos);
    // The entry of a closed handle comes back with the next generation; after eight the number repeats.
    const NI_HDL first = c;
    // From here the number in first is stale and has to be refused, although its table entry
    // becomes free for reuse. s stays open until the end, so its own entry cannot turn up in the
    // loop.
    ASSERT_EQ(NiCloseHandle(c), 0);
    EXPECT_EQ(NiCloseHandle(c), NIEINVAL);
    std::vector<NI_HDL> seen;
    NI_NODEADDR loop = NI_ADDR_LOCAL_I4_INIT;
    // Each round opens and closes two handles, and either may land in the freed entry, so both are
    // checked. The limit of 100 rounds ends the loop if the entry does not come back eight times.
    for (int i = 0; i < 100 && seen.size() < 8; ++i) {
        NI_HDL reused = -1, a = -1;
        ASSERT_EQ(NiHandleForAddrEx(&loop, listenPort, NI_PROTO_FAM_IPv4, 0, 0, 2000, &tf, &reused), 0);
        ASSERT_EQ(NiAcceptEx(listener, 2000, &a, nullptr, nullptr), 0);
        for (NI_HDL h : {reused, a}) {
            if ((h >> 3) == (first >> 3)) seen.push_back(h);
        }
        unsigned n = 0;
        // In the round of the eighth reuse the old number names a live handle again, so the
        // refusal no longer applies. For example, if first had generation 2, the reuses give 3, 4,
        // 5, 6, 7, 0, 1 and then 2.
        if (seen.size() < 8) {
            EXPECT_EQ(NiWrite(first, "x", 1, 0, &n), NIEINVAL);
        }
        NiCloseHandle(a);
        NiCloseHandle(reused);
    }
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen.back(), first);
    EXPECT_EQ(NiCloseHandle(s), 0);
}

TEST_F(HandleIo, EmptyMessageAndCutWriteOnTheWire) {
    Peer peer("record");
    NI_HDL h = toPeer(peer);
    unsigned n = 99;
    // A null pointer is accepted when the length is 0. The message still goes out as a bare length
    // header of four zero bytes; n starts at 99 to show that the call sets it.
    EXPECT_EQ(NiWrite(h, nullptr, 0, 1000, &n), 0);
    EXPECT_EQ(n, 0u);
    // A send that takes 4 + 10 bytes, then would block.
    static int calls;
    // The hooks are lambdas without captures, so the counter has to be static. It is reset here
    // because a static keeps its value if the test is repeated in one process.
    calls = 0;
    NI_IO_HOOKS saved = niIoHooks;
    niIoHooks.sendV = [](SI_SOCK* s, const iovec* v, int count, int* sent) -> int {
        if (calls++ > 0) return SI_ETIMEOUT;
        // The vector comes in as const, so a shortened copy is sent: v[0] is the 4-byte length
        // header, v[1] the payload.
        iovec cut[2] = {v[0], v[1]};
        cut[1].iov_len = 10;
        return SiSendV(s, cut, count, sent);
    };
    // The plain send hook is blocked too, so the remainder cannot leave by that path either.
    niIoHooks.send = [](SI_SOCK*, const void*, unsigned, int, unsigned*) -> int { return SI_ETIMEOUT; };
    unsigned char data[100];
    for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(NiWrite(h, data, 100, 0, &n), NIETIMEOUT);
    // Only payload is counted: 14 bytes left the socket, 4 of them header.
    EXPECT_EQ(n, 10u);
    // The real hooks must be back before the next writes, or the remainder would time out again.
    niIoHooks = saved;
    // The header on the wire already announced 100 bytes, so the only write accepted now is the
    // remaining 100 - 10 = 90. The refusal keeps that pending state, which is why the next call
    // can still complete the message.
    EXPECT_EQ(NiWrite(h, data, 100, 1000, &n), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIWrite: data not equal with pending data length (100<>90)");
    EXPECT_EQ(NiWrite(h, data + 10, 90, 1000, &n), 0);
    EXPECT_EQ(n, 90u);
    EXPECT_EQ(NiRawWrite(h, nullptr, 0, 1000, &n), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiRawWrite: parameter invalid (pData == NULL)");
    EXPECT_EQ(NiCloseHandle(h), 0);
    // Expected stream: the empty message's header, one header for 100 bytes (hex 64), then every
    // payload byte once. A second header or a repeated byte from the resumed write would show up
    // here.
    std::string want =
        "00000000"
        "00000064";
    char hex[3];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", i);
        want += hex;
    }
    EXPECT_EQ(peer.finish(), want);
}

TEST_F(HandleIo, ArgumentRefusals) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    unsigned n = 0;
    // Sized for an SI_SOCK because one case passes it as such; the others use it as plain bytes.
    char buf[sizeof(SI_SOCK)];
    NI_HDL out = -1;
    const NI_HDL l = listener;
    // The lambdas capture by reference, so they must run while both handles and the locals are
    // alive. Some expected texts name an inner function: NiAcceptEx reports as NiAcceptEx2.
    const std::pair<std::function<int()>, const char*> cases[] = {
        {[&] { return NiWrite(c, nullptr, 1, 0, &n); },
         "NiWrite: parameter invalid (pData == NULL && dataLen != 0)"},
        {[&] { return NiWrite(c, buf, -1, 0, &n); }, "NiWrite: parameter invalid (dataLen < 0)"},
        {[&] { return NiWrite(c, buf, 1, 0, nullptr); }, "NiWrite: parameter invalid (pWritten == NULL)"},
        {[&] { return NiRawWrite(c, buf, -1, 0, &n); }, "NiRawWrite: parameter invalid (dataLen < 0)"},
        {[&] { return NiRead(c, nullptr, 1, 0, &n); },
         "NiRead: parameter invalid (pBuffer == NULL && bufferLen != 0)"},
        {[&] { return NiRead(c, buf, -1, 0, &n); }, "NiRead: parameter invalid (bufferLen < 0)"},
        {[&] { return NiRead(c, buf, 4, 0, nullptr); }, "NiRead: parameter invalid (pRead == NULL)"},
        {[&] { return NiRawRead(c, buf, 4, 0, nullptr); }, "NiRawRead: parameter invalid (pRead == NULL)"},
        {[&] { return NiPeekEx(c, 3, 0, 0); },
         "NiPeekEx: parameter invalid (mode != NI_READ && mode != NI_WRITE)"},
        {[&] { return NiCheck2(c, 0, nullptr); }, "NiCheck2: parameter invalid (pFailCount == NULL)"},
        {[&] { return NiHdlToSock(c, nullptr); }, "NiHdlToSock: parameter invalid (pSocketNo == NULL)"},
        {[&] { return NiGetSiSocket(c, nullptr); }, "NiGetSiSocket: parameter invalid (pSocket == NULL)"},
        {[&] { return NiSockToHdl(-1, &out); }, "NiSockToHdl: parameter invalid (socketNo < 0)"},
        {[&] { return NiSockToHdl(3, nullptr); }, "NiSockToHdl: parameter invalid (pHandle == NULL)"},
        {[&] { return NiShutdownHandle(c, 3); },
         "NiShutdownHandle: parameter invalid (howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != "
         "NI_SHUT_RDWR)"},
        {[&] { return NiCheckEx(l, 0, 1, nullptr); },
         "NiCheckEx: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiCheck2Cancel(l); }, "NiCheck2Cancel: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiShutdownHandle(l, NI_SHUT_WR); },
         "NiShutdownHandle: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiGetSiSocket(l, reinterpret_cast<SI_SOCK*>(buf)); },
         "NiGetSiSocket: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {[&] { return NiAcceptEx(c, 0, &out, nullptr, nullptr); },
         "NiAcceptEx2: parameter invalid (pListenHdl->mType != NI_LISTEN && pListenHdl->mType != "
         "NI_RI_LISTEN)"},
        {[&] { return NiAcceptEx(l, 0, nullptr, nullptr, nullptr); },
         "NiAcceptEx2: parameter invalid (pOutHandle == NULL)"},
    };
    for (const auto& [call, detail] : cases) {
        SCOPED_TRACE(detail);
        // Without clearing, a detail left by the previous case could be mistaken for this one's.
        ErrClear();
        EXPECT_EQ(call(), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), detail);
    }
    EXPECT_EQ(NiCloseHandle(c), 0);
    EXPECT_EQ(NiCloseHandle(s), 0);
}

TEST_F(HandleIo, ReadWithAnEmptyBufferLeavesTheMessage) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    unsigned n = 0;
    ASSERT_EQ(NiWrite(c, "twelve bytes", 12, 1000, &n), 0);
    ASSERT_EQ(NiWrite(c, nullptr, 0, 1000, &n), 0);
    char buf[16] = {};
    // A buffer of size 0 cannot take the 12 bytes, but the refusal consumes nothing and the next
    // read gets the whole message. For the empty message further down, the same call succeeds with
    // n = 0.
    EXPECT_EQ(NiRead(s, buf, 0, 1000, &n), NIETOO_SMALL);
    EXPECT_EQ(NiRead(s, buf, 16, 1000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "twelve bytes");
    EXPECT_EQ(NiRead(s, buf, 0, 1000, &n), 0);
    EXPECT_EQ(n, 0u);
    // Raw data has no length header, so it must be read raw as well; a framed read would take
    // these bytes for the start of a header.
    EXPECT_EQ(NiRawWrite(c, "raw", 3, 1000, &n), 0);
    EXPECT_EQ(NiRawRead(s, buf, 16, 1000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "raw");
    EXPECT_EQ(NiRead(s, buf, 16, 0, &n), NIETIMEOUT);
    NiCloseHandle(c);
    NiCloseHandle(s);
}

TEST_F(HandleIo, ProbesAndTheirStates) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    unsigned count = 7;
    EXPECT_EQ(NiCheck2(c, 1000, &count), 0);
    EXPECT_EQ(count, 0u);
    // The first probe is still unanswered, so a second one reports that.
    EXPECT_EQ(NiCheck2(c, 1000, &count), NIENO_ANSWER);
    char buf[16];
    unsigned n = 0;
    ASSERT_EQ(NiRawRead(s, buf, 16, 1000, &n), 0);
    // The length 12 is given explicitly because the text contains zero bytes: a 4-byte header
    // holding 8, then NI_PING with its terminator.
    EXPECT_EQ(std::string(buf, n), std::string("\0\0\0\x08NI_PING\0", 12));
    // Cancelling drops the unanswered probe and leaves the handle free for the other probe call.
    // Once NiCheckEx has been used, both NiCheck2 and its cancel are refused on this handle.
    EXPECT_EQ(NiCheck2Cancel(c), 0);
    EXPECT_EQ(NiCheckEx(c, 1000, 1, nullptr), 0);
    EXPECT_EQ(NiCheck2(c, 1000, &count), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiICheck2: mixed usage of hdl " + std::to_string(c) + " with NiCheck()");
    EXPECT_EQ(NiCheck2Cancel(c), NIEINVAL);
    unsigned sent = 0;
    EXPECT_EQ(NiCheckEx(s, 1000, 0, &sent), 0);
    NiCloseHandle(c);
    NiCloseHandle(s);
}

TEST_F(HandleIo, PeekAndWriteProbeOnAListener) {
    // The port is both input and output: the constant asks for a free one, and the chosen number
    // comes back for the connect below.
    uint16_t port = NI_FINDSERV_OS;
    ASSERT_EQ(NiServerHandleForPort(&port, &listener), 0);
    EXPECT_EQ(NiPeek(listener, 0), NIETIMEOUT);
    NI_HDL c = -1;
    const std::u16string serv = U(std::to_string(port));
    ASSERT_EQ(NiHandle(u"127.0.0.1", serv.c_str(), 2000, &c), 0);
    // A connection waiting to be accepted makes the listener readable.
    EXPECT_EQ(NiPeek(listener, 1000), 0);
    // A write probe on a listener gives a time-out, not NIEINVAL; only the trace line tells the
    // misuse apart.
    EXPECT_EQ(NiWriteOK(listener, 1000), NIETIMEOUT);
    EXPECT_NE(body().find("NiPeekEx: invalid call for listen hdl"), std::string::npos);
    EXPECT_EQ(NiWriteOK(c, 1000), 0);
    EXPECT_EQ(NiRawWriteOK(c, 1000), 0);
    EXPECT_EQ(NiRawPeek(c, 0), NIETIMEOUT);
    NiCloseHandle(c);
}

TEST_F(HandleIo, SocketsAndHandlesBothWays) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(c, &sock), 0);
    NI_HDL back = -1;
    EXPECT_EQ(NiSockToHdl(sock, &back), 0);
    EXPECT_EQ(back, c);
    int lsock = -1;
    ASSERT_EQ(NiGetRawSocket(listener, &lsock), 0);
    EXPECT_EQ(NiSockToHdl(lsock, &back), 0);
    EXPECT_EQ(back, listener);
    SI_SOCK rec{};
    ASSERT_EQ(NiGetSiSocket(c, &rec), 0);
    EXPECT_EQ(rec.socketNo, sock);
    EXPECT_EQ(NiCloseHandle(c), 0);
    // Nothing opens a descriptor after the close, so the number cannot belong to another handle
    // yet. A failed lookup also resets the output to -1.
    EXPECT_EQ(NiSockToHdl(sock, &back), NIEINVAL);
    EXPECT_EQ(back, -1);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSockToHdl: sock " + std::to_string(sock) + " not found");
    // The peer is gone: a shutdown still succeeds.
    EXPECT_EQ(NiShutdownHandle(s, NI_SHUT_WR), 0);
    EXPECT_EQ(NiCloseHandle(s), 0);
}

TEST_F(HandleIo, DescriptorsAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit below 1200";
    // The soft limit may rise only as far as the hard one: a hard limit of 2048 gives 2048, a
    // larger or unlimited one gives 4096.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    // Both ends moved to descriptors no select mask could hold.
    for (NI_HDL h : {c, s}) {
        NITAB* e = NiIHdlToEntry(h);
        // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above its argument, so c asks
        // from 1100 and s from 1101. The old descriptor is closed and the entry takes the copy,
        // which the handle's close then has to release.
        const int high = ::fcntl(e->con.mSocket.socketNo, F_DUPFD_CLOEXEC, 1100 + (h == s ? 1 : 0));
        ASSERT_GE(high, 1100);
        ::close(e->con.mSocket.socketNo);
        e->con.mSocket.socketNo = high;
    }
    unsigned n = 0;
    char buf[16];
    EXPECT_EQ(NiPeek(s, 0), NIETIMEOUT);
    EXPECT_EQ(NiWriteOK(c, 1000), 0);
    EXPECT_EQ(NiWrite(c, "high", 4, 1000, &n), 0);
    EXPECT_EQ(NiPeek(s, 1000), 0);
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 1000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "high");
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 50, &n), NIETIMEOUT);
    EXPECT_EQ(NiCloseHandle(c), 0);
    EXPECT_EQ(NiCloseHandle(s), 0);
    // The limit belongs to the whole process, so later tests need the old value back.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(HandleIo, ClosingRefusesDatagramStatesAndTreatsTheSocketFile) {
    NITAB* dg = nullptr;
    // This entry never gets a socket; its datagram states are set by hand to reach the refusals.
    // Both public closing calls reject it, so the internal one releases it at the end.
    ASSERT_EQ(NiICreateHandle(&dg, NI_HDL_CONN, &tf), 0);
    NiISetStat(dg, NI_DG_UNCONNECTED, u"test");
    EXPECT_EQ(NiCloseHandle(dg->mHdl), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiCloseHandle: parameter invalid (pHdl->mType == NI_DG_UNCONNECTED)");
    NiISetStat(dg, NI_DG_CONNECTED, u"test");
    EXPECT_EQ(NiCloseHandleKP(dg->mHdl), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiCloseHandleKP: parameter invalid (pHdl->mType == NI_DG_CONNECTED)");
    EXPECT_EQ(NiICloseHandle(dg, 0, 0), 0);

    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        uint16_t port = NI_FINDSERV_OS;
        NI_HDL l = -1;
        ASSERT_EQ(NiServerHandleForPort(&port, &l), 0);
        // The listener's UNIX-domain socket file carries the port in its name. It must exist
        // before the close, or its absence afterwards would prove nothing.
        const std::string file = dir.path() + "/s" + std::to_string(port);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // NiCloseHandle removes the socket file, NiCloseHandleKP leaves it in place.
        EXPECT_EQ(keep ? NiCloseHandleKP(l) : NiCloseHandle(l), 0);
        EXPECT_EQ(::stat(file.c_str(), &st) == 0, keep);
        ::unlink(file.c_str());
    }
}

}  // namespace

namespace {

using ni_test::CtrlPeer;

class PlainReads : public ni_test::BufTest {
protected:
    NI_HDL plainTo(const CtrlPeer& peer) {
        NITAB* h = connectTo(peer);
        // A failed connect becomes -1, which the public calls refuse as an invalid handle.
        return h != nullptr ? h->mHdl : -1;
    }
};

TEST_F(PlainReads, ControlMessagesAreConsumedAndAnswered) {
    // In the rterr steps the second number is the opcode and the third the return code, followed
    // by the text.
    CtrlPeer peer(
        "ping data:after rterr:40:0:-93:routeFailed rterr:40:0:0:zero rterr:40:0:12345:foreign "
        "rterr:40:1:0 data:last record");
    NI_HDL h = plainTo(peer);
    char buf[1024];
    unsigned n = 9;
    // A control message ends the read that consumes it, with NIEPING and no data, so a caller has
    // to read again to reach the user message.
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), NIEPING);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "after");
    // The report's code decides the result: -93 comes back as NIEROUT_INTERN, 0 counts as no error
    // and gives NIEPING, and the unknown 12345 becomes NIEINTERN with its text kept. None of the
    // three is answered, as the peer's record shows.
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), NIEROUT_INTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "routeFailed");
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), NIEPING);
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), NIEINTERN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "foreign");
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), NIEPING);  // a version request, answered
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "last");
    NiCloseHandle(h);
    // Framed NI_PONG, then the version reply: 40, opcode 2, code -13, n 0, "*ERR".
    EXPECT_EQ(peer.finish(),
              "00000008"
              "4e495f504f4e4700"
              "00000018"
              "4e495f525445525200280200fffffff3000000002a455252");
}

TEST_F(PlainReads, PongAnswersTheSynchronousProbe) {
    // The peer takes the probe as one frame, waits 100 ms and answers, then sends a user message.
    CtrlPeer peer("frame sleep:100 pong data:x");
    NI_HDL h = plainTo(peer);
    unsigned n = 0;
    EXPECT_EQ(NiCheckEx(h, 1000, 1, nullptr), 0);
    char buf[16];
    // The answer is reported once as NIEPING and clears the probe state, so the following read
    // reaches the user message.
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), NIEPING);
    EXPECT_EQ(NiIHdlToEntry(h)->con.mCheckStat, 0);
    EXPECT_EQ(NiRead(h, buf, sizeof buf, 3000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "x");
    NiCloseHandle(h);
    EXPECT_EQ(peer.finish(), "4e495f50494e4700");
}

}  // namespace
