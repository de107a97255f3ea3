// Message framing against peers that speak the wire format on their own: a
// Python peer on loopback and raw sockets of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/ni_internal.h"
#include "ni/nip.h"
#include "ni/py_peer.h"

namespace {

using ni_test::errField;
using ni_test::NiTest;

using ni_test::Peer;

// Drives the NI write, read, probe, poll, select and shutdown calls and checks their results, the
// bytes on the wire and the trace lines they leave. The far end is either a Peer reached over
// loopback or the other half of a Unix socket pair that the test reads and writes itself. A framed
// message is a four-byte length, high byte first, followed by that many payload bytes. Short
// sends, refusals and clock jumps are made by swapping the global hooks niIoHooks, niPollHook and
// niWallSeconds around a call. Those hooks, ct_level and the NiSetParamEx switches outlive a
// single call, so a changed value affects what runs next until it is put back.
class Framing : public NiTest {
protected:
    // A failed connect is only recorded here, because ASSERT cannot leave a function that returns
    // a value. A test that must stop in that case has to check the returned handle for null
    // itself.
    NITAB* connectTo(uint16_t netPort) {
        NITAB* h = nullptr;
        EXPECT_EQ(NiIConnect(&NI_ADDR_LOCAL_I4_INIT, netPort, NI_PROTO_FAM_IPv4, 2000, &tf, &h), 0);
        return h;
    }
    // A connected pair: an NI handle and a raw socket of the test at the other end.
    NITAB* rawPair(int* peer, int sndbuf = 0) {
        // fds[0] goes into the handle and fds[1] to the caller, who has to close it.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // With 0 the kernel's default buffer sizes stay. Otherwise the handle's send buffer and
        // the peer's receive buffer both get the requested size.
        if (sndbuf > 0) {
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
            ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
        }
        NITAB* h = nullptr;
        // No connect call runs, so the socket, the connected state and the block mode are put in
        // place by hand. The socket has to be set before the block mode, which works on the
        // descriptor.
        EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        h->con.mSocket = {fds[0], SI_AF_UNIX, SI_SOCK_STREAM, 0};
        NiISetStat(h, NI_CONNECTED, u"test");
        NiIBlockMode(h, 0, 0);
        *peer = fds[1];
        return h;
    }
};

std::string hexText(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // The high half of each byte comes first, so 0x0a becomes "0a" and the text reads in wire
    // order.
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Send hooks that let through only as many bytes as the test allows, then
// would block.
struct Throttle {
    // Bytes the next hook call may pass on. The hooks are plain function pointers whose lambdas
    // cannot capture, so the budget has to be static.
    static inline int allow = 0;
    static void install(int bytes) {
        allow = bytes;
        niIoHooks.sendV = [](SI_SOCK* s, const struct iovec* v, int n, int* sent) {
            // With the budget spent the hook answers as a full socket would, and no byte reaches
            // the real send.
            if (allow == 0) return static_cast<int>(SI_ETIMEOUT);
            // Two entries are enough for a header and a payload; a caller that passed more pieces
            // would need a larger array.
            struct iovec cut[2];
            int left = allow, k = 0;
            // Copies the pieces until the budget is used up and shortens the last one. With 5
            // allowed, 2 header bytes left and 10 payload bytes, the pieces become 2 and 3 bytes
            // long.
            for (int i = 0; i < n && left > 0; ++i, ++k) {
                cut[k] = v[i];
                if (cut[k].iov_len > static_cast<size_t>(left)) cut[k].iov_len = static_cast<size_t>(left);
                left -= static_cast<int>(cut[k].iov_len);
            }
            // The whole budget is dropped after one call, used or not. The next call would block
            // until the test sets allow again, which is how one NiIWrite is made to stop at a
            // chosen byte.
            allow = 0;
            return SiSendV(s, cut, k, sent);
        };
        // The same rule for a send from a single buffer: at most allow bytes go out once, then the
        // hook reports that it would block.
        niIoHooks.send = [](SI_SOCK* s, const void* d, unsigned len, int f, unsigned* sent) {
            if (allow == 0) return static_cast<int>(SI_ETIMEOUT);
            unsigned n = len < static_cast<unsigned>(allow) ? len : static_cast<unsigned>(allow);
            allow = 0;
            return SiSend(s, d, n, f, sent);
        };
    }
};

TEST_F(Framing, WriteHelloAndEmptyOnTheWire) {
    Peer peer("record");
    NITAB* h = connectTo(peer.netPort());
    ASSERT_NE(h, nullptr);
    // Starts at a value that no call here should give, so a write that leaves it untouched is
    // noticed.
    uint32_t out = 99;
    EXPECT_EQ(NiIWrite(h, reinterpret_cast<const unsigned char*>("hello"), 5, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(NiIWrite(h, nullptr, 0, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 0u);
    // Route messages are framed the same way.
    EXPECT_EQ(NiIWrite(h, reinterpret_cast<const unsigned char*>("hi"), 2, 1000, NI_ROUT_IO, &out), 0);
    EXPECT_EQ(out, 2u);
    // The empty message counts as a message but adds no bytes, and headers are not counted: 3
    // messages and 5 + 0 + 2 = 7 bytes.
    EXPECT_EQ(h->con.mMsgsOut, 3u);
    EXPECT_EQ(h->con.mBytesOut, 7u);
    NiICloseHandle(h, 0, 0);
    // Three frames in a row: 00000005 with the five bytes of hello, 00000000 alone, and 00000002
    // with hi.
    EXPECT_EQ(peer.finish(), "0000000568656c6c6f00000000000000026869");
}

TEST_F(Framing, ProbeOnTheWire) {
    Peer peer("record");
    NITAB* h = connectTo(peer.netPort());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(NiICheck(h, 1000, 1, nullptr), 0);
    NiICloseHandle(h, 0, 0);
    // A probe is an ordinary frame of length 8: the seven characters NI_PING and a closing zero
    // byte.
    EXPECT_EQ(peer.finish(), "000000084e495f50494e4700");
}

TEST_F(Framing, FragmentedHeaderIsAssembled) {
    Peer peer("fraghdr");
    NITAB* h = connectTo(peer.netPort());
    ASSERT_NE(h, nullptr);
    unsigned char buf[16] = {};
    uint32_t out = 0;
    EXPECT_EQ(NiIRead(h, buf, sizeof buf, 3000, NI_MESG_IO, &out), 0);
    // The count covers the payload only; the header bytes, however they arrived, are not part of
    // it.
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    EXPECT_NE(body().find("received fragmented hdr"), std::string::npos);
    NiICloseHandle(h, 0, 0);
}

TEST_F(Framing, InvalidLengthsBreakTheHandle) {
    {
        // 2147483648 is 0x80000000, the value the detail text repeats in front of the limit
        // 0x800000.
        Peer peer("length 2147483648");
        NITAB* h = connectTo(peer.netPort());
        unsigned char buf[8];
        uint32_t out = 0;
        EXPECT_EQ(NiIRead(h, buf, sizeof buf, 2000, NI_MESG_IO, &out), NIEINTERN);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIRead: invalid data (0x80000000/0x800000); probably RAW_IO");
        // After a bad length the reader no longer knows where a message starts, so the handle is
        // broken for good and even a read with time-out 0 says so.
        EXPECT_EQ(NiIRead(h, buf, sizeof buf, 0, NI_MESG_IO, &out), NIECONN_BROKEN);
        NiICloseHandle(h, 0, 0);
    }
    // The limit itself is still valid: 101 is refused as invalid data, while 100 passes the check
    // and fails only because no buffer was given. The 100 bytes then remain pending.
    for (uint32_t announced : {101u, 100u}) {
        Peer peer("length " + std::to_string(announced));
        NITAB* h = connectTo(peer.netPort());
        ASSERT_EQ(NiIHdlSetMaxValidPacketLen(h, 100), 0);
        uint32_t out = 0;
        EXPECT_EQ(NiIRead(h, nullptr, 0, 2000, NI_MESG_IO, &out),
                  announced == 101 ? NIEINTERN : NIETOO_SMALL);
        if (announced == 100) {
            EXPECT_EQ(NiIPending(h, 1, 1), 100);
        }
        NiICloseHandle(h, 0, 0);
    }
}

TEST_F(Framing, PeerCloseAndReset) {
    for (const char* mode : {"fin", "rst"}) {
        Peer peer(mode);
        NITAB* h = connectTo(peer.netPort());
        ASSERT_NE(h, nullptr);
        // The peer is finished first, so its close or reset has already been made when the read
        // starts.
        peer.finish();
        unsigned char buf[8];
        uint32_t out = 7;
        EXPECT_EQ(NiIRead(h, buf, sizeof buf, 2000, NI_MESG_IO, &out), NIECONN_BROKEN) << mode;
        // A closed stream reads 0 bytes; a failed receive leaves all ones.
        EXPECT_EQ(out, std::string(mode) == "fin" ? 0u : 0xFFFFFFFFu) << mode;
        // The all-ones count of a failed receive must not lead to a report of a bad address.
        EXPECT_EQ(body().find("caused EFAULT"), std::string::npos) << mode;
        NiICloseHandle(h, 0, 0);
    }
}

// One deadline for the whole call, however often the slow peer makes progress.
TEST_F(Framing, SlowPeerWriteTimesOutOnce) {
    Peer peer("slow");
    NITAB* h = connectTo(peer.netPort());
    ASSERT_NE(h, nullptr);
    // A small send buffer keeps the kernel from taking in much of the 1 MiB message, so the write
    // has to wait for the peer again and again.
    int small = 4096;
    ::setsockopt(h->con.mSocket.socketNo, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<unsigned char> data(1 << 20, 'x');
    uint32_t out = 0;
    auto start = std::chrono::steady_clock::now();
    int rc = NiIWrite(h, data.data(), static_cast<uint32_t>(data.size()), 1000, NI_MESG_IO, &out);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(rc, NIETIMEOUT);
    // The bound leaves 1.5 seconds for a busy machine on top of the 1000 ms time-out, and is still
    // exceeded if progress keeps renewing the deadline.
    EXPECT_LT(ms, 2500) << "each wait got the full time-out again";
    NiICloseHandle(h, 0, 0);
}

TEST_F(Framing, PartialHeaderAndPayloadContinue) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    // The lines about partial passes are level 3 for a handle that is not traced, so the level has
    // to be raised for them to be found below.
    ct_level = 3;
    // Two of the four header bytes go out and the call ends as a time-out. The count stays 0
    // because no payload byte has left yet.
    Throttle::install(2);
    const unsigned char ten[] = "0123456789";
    uint32_t out = 9;
    EXPECT_EQ(NiIWrite(h, ten, 10, 0, NI_MESG_IO, &out), NIETIMEOUT);
    EXPECT_EQ(out, 0u);
    Throttle::allow = 2 + 3;  // the rest of the header and 3 payload bytes
    EXPECT_EQ(NiIWrite(h, ten, 10, 0, NI_MESG_IO, &out), NIETIMEOUT);
    EXPECT_EQ(out, 3u);
    // With 3 of 10 bytes gone, 7 are pending, and the caller has to come back with exactly those.
    // Passing the full 10 again would send the first bytes twice, so it is refused.
    EXPECT_EQ(NiIWrite(h, ten, 10, 0, NI_MESG_IO, &out), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiIWrite: data not equal with pending data length (10<>7)");
    EXPECT_EQ(NiIWrite(h, ten, 10, 0, NI_RAW_IO, &out), NIEINVAL) << "raw inside a framed message";
    Throttle::allow = 100;
    // The resumed call starts behind the 3 bytes already reported. Its own count is 7 and not the
    // message's 10.
    EXPECT_EQ(NiIWrite(h, ten + 3, 7, 0, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(h->con.mMsgsOut, 1u) << "counters grow on completed calls only";
    EXPECT_EQ(h->con.mBytesOut, 7u);
    niIoHooks = NI_IO_HOOKS{SiSendV, SiSend, SiRecv};
    unsigned char wire[32];
    ssize_t n = ::recv(peer, wire, sizeof wire, MSG_DONTWAIT);
    // Length 10 followed by the ten digits: neither the interruptions nor the two refused calls
    // left a stray byte in the stream.
    EXPECT_EQ(hexText(wire, static_cast<size_t>(n)), "0000000a30313233343536373839");
    // Each partial pass and each time-out says how far the message got.
    const std::string hdl = "hdl " + std::to_string(h->mHdl);
    const std::string t = body();
    for (const std::string& line :
         {"NiIWrite: " + hdl + " sent incomplete hdr (wrt=2,pnd=2,pac=1)\n",
          "NiIWrite: " + hdl + " SiSendV would block (errno=EAGAIN)\n",
          "NiIWrite: " + hdl + " sent incomplete hdr (wrt=2,pnd=2)\n",
          "NiIWrite: " + hdl + " sent incomplete data (wrt=3,pnd=7,pac=1)\n",
          "NiIWrite: " + hdl + " sent incomplete data (wrt=3,pnd=7,pac=1,MESG_IO,0ms)\n",
          "*** ERROR => NiIWrite: dataLen <> mPendDataLenToWrite (" + hdl + ";10<>7;0) [",
          "*** ERROR => NiIWrite: raw transfer inside a framed message (" + hdl + ") [",
          "NiIWrite: " + hdl + " sent data (wrt=7,pac=1,MESG_IO)\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    ::close(peer);
}

// The write's failures through the send hooks: each code, detail and line.
TEST_F(Framing, WriteFailures) {
    struct Row {
        const char* name;
        unsigned char mode;
        uint32_t len;
        NI_IO_HOOKS hooks;
        int rc;
        std::string detail;  // "%d" stands for the handle
        std::vector<std::string> lines;
    };
    // Refuses whatever size it is offered, as a network path with a too small packet limit would.
    // Without captures it converts to the hook's function pointer type.
    static const auto refuseSize = [](SI_SOCK* s, const struct iovec*, int, int*) {
        s->lastError = EMSGSIZE;
        return static_cast<int>(SI_EMEMORY);
    };
    const std::string emsg = std::to_string(EMSGSIZE);
    const Row rows[] = {
        {"invalid mode",
         3,
         10,
         niIoHooks,
         NIEINTERN,
         "NiIWrite: invalid mode 3 for hdl %d",
         {"*** ERROR => NiIWrite: invalid mode 3 for hdl %d ["}},
        {"more than passed",
         NI_MESG_IO,
         10,
         NI_IO_HOOKS{[](SI_SOCK*, const struct iovec*, int, int* sent) {
                         *sent = 15;
                         // Claims 15 bytes when only 4 + 10 = 14 were passed, without sending
                         // anything. The write has to notice this before it works out what is
                         // left.
                         return static_cast<int>(SI_OK);
                     },
                     SiSend, SiRecv},
         NIEINTERN,
         "NiIWrite: more data written as passed (hdl %d)",
         {"*** ERROR => NiIWrite: more data written as passed (15>14;hdl %d) ["}},
        {"size refused at 32",
         NI_MESG_IO,
         10,
         NI_IO_HOOKS{refuseSize, SiSend, SiRecv},
         NIECONN_BROKEN,
         "NiIWrite: MTU size reached (4+10<=32;hdl %d)",
         {"NiIWrite: hdl %d SiSendV failed (errno=" + emsg + "; hdlLen=4; dataLen=10; UD; ST; ",
          "*** ERROR => NiIWrite: MTU size reached (4+10<=32) for hdl %d; flag connection as broken ["}},
        {"size refused down to 32",
         NI_MESG_IO,
         100,
         NI_IO_HOOKS{refuseSize, SiSend, SiRecv},
         NIECONN_BROKEN,
         "NiIWrite: MTU size reached (4+28<=32;hdl %d)",
         {"NiIWrite: hdl %d SiSendV failed (errno=" + emsg + "; hdlLen=4; dataLen=100; UD; ST; ",
          "NiIWrite: reduce data length (hdlLen=4; dataLen=28)\n",
          "NiIWrite: hdl %d SiSendV failed (errno=" + emsg + "; hdlLen=4; dataLen=28; UD; ST; "}},
        {"invalid parameter",
         NI_MESG_IO,
         10,
         NI_IO_HOOKS{[](SI_SOCK* s, const struct iovec*, int, int*) {
                         s->lastError = EINVAL;
                         return static_cast<int>(SI_EINVAL);
                     },
                     SiSend, SiRecv},
         NIEINTERN,
         "",
         {}},
    };
    const unsigned char data[100] = {};
    // The two size rows differ in where they start. 4 + 10 is already within 32, so the first
    // refusal breaks the connection; 4 + 100 is cut down until 4 + 28 = 32 is refused too.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        int peer = -1;
        NITAB* h = rawPair(&peer);
        // Replaces just the first "%d", so an expected text may name the handle no more than once.
        auto withHdl = [h](std::string t) {
            size_t at = t.find("%d");
            return at == std::string::npos ? t : t.replace(at, 2, std::to_string(h->mHdl));
        };
        // The trace keeps growing over the rows. Its size before the call limits the search to the
        // lines of this row.
        const size_t before = body().size();
        niIoHooks = r.hooks;
        uint32_t out = 9;
        EXPECT_EQ(NiIWrite(h, data, r.len, 1000, r.mode, &out), r.rc);
        niIoHooks = NI_IO_HOOKS{SiSendV, SiSend, SiRecv};
        EXPECT_EQ(out, 0u);
        // An empty detail means that the row does not check the field, not that the field has to
        // be empty.
        if (!r.detail.empty()) {
            EXPECT_EQ(errField(ERR_FLD_DETAIL), withHdl(r.detail));
        }
        const std::string t = body().substr(before);
        for (const std::string& line : r.lines) EXPECT_NE(t.find(withHdl(line)), std::string::npos) << t;
        ::close(peer);
    }
}

// Sets one unsigned NI parameter. The setting is global and stays after the test, so the tests
// that switch something on here also set it back to 0.
int setUintParam(int id, unsigned v) {
    NI_PARAM_DATA p{};
    p.param = id;
    p.datatype = NI_DT_UINT;
    p.value.uint_val = v;
    return NiSetParamEx(&p);
}

// The test switches of the write: fragments and refused runs end calls as
// time-outs, and the message still arrives whole.
TEST_F(Framing, WriteTestSwitchesKeepTheMessageWhole) {
    ct_level = 3;
    struct Row {
        int param;
        // The second row packs two numbers into one value: 1 in the bits from 8 up and 100 in the
        // low byte. The trace shows them as qtest_count and qtest_prop.
        unsigned value;
        std::vector<std::string> lines;
    } rows[] = {
        // rand_r from seed 7: a header byte, a time-out, three header bytes, then
        // the last header byte with r - 1 = 1 payload byte.
        {NIP_FRAGTEST,
         3,
         {"NiIWrite: fragmentation 4-10 -> 1-0 (3)\n",
          "NiIWrite: return NIETIMEOUT due to fragmentation test\n",
          "NiIWrite: fragmentation 4-10 -> 3-0 (3)\n", "NiIWrite: fragmentation 1-10 -> 1-1 (3)\n"}},
        {NIP_QTEST,
         (1u << 8) | 100u,
         {"NiIWrite: qtest_count = 1, qtest_prop = 100, blocked_count = 0\n",
          "NiIWrite: return NIETIMEOUT due to NIP_QTEST\n"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.param);
        int peer = -1;
        NITAB* h = rawPair(&peer);
        // A fixed seed makes the fragment sizes repeat, and the first row's expected lines depend
        // on that exact sequence.
        niTestRandomSeed = 7;
        ASSERT_EQ(setUintParam(r.param, r.value), 0);
        // Messages until one call has timed out; each arrives whole.
        const unsigned char ten[] = "0123456789";
        int timeouts = 0, messages = 0, rc = 0;
        // Goes on until a message has met at least one time-out, since a run without any would
        // prove nothing. The limits of 20 messages and 100 calls keep a stuck write from looping
        // forever.
        while (rc == 0 && messages < 20 && timeouts == 0) {
            uint32_t out = 0, total = 0;
            rc = NIETIMEOUT;
            for (int i = 0; i < 100 && rc == NIETIMEOUT; ++i) {
                // A time-out still reports the payload it sent, so the next call starts behind it
                // and passes only the rest.
                rc = NiIWrite(h, ten + total, 10 - total, 1000, NI_MESG_IO, &out);
                total += out;
                timeouts += rc == NIETIMEOUT;
            }
            ++messages;
        }
        ASSERT_EQ(setUintParam(r.param, 0), 0);
        EXPECT_EQ(rc, 0);
        EXPECT_GT(timeouts, 0);
        std::string expect;
        for (int i = 0; i < messages; ++i) expect += "0000000a30313233343536373839";
        unsigned char wire[512];
        ssize_t n = ::recv(peer, wire, sizeof wire, MSG_DONTWAIT);
        // recv gives -1 when nothing has arrived. That is turned into 0 here, because as an
        // unsigned length it would run far past the buffer.
        EXPECT_EQ(hexText(wire, static_cast<size_t>(n > 0 ? n : 0)), expect);
        const std::string t = body();
        std::cerr << t;
        for (const std::string& line : r.lines) EXPECT_NE(t.find(line), std::string::npos) << t;
        ::close(peer);
    }
}

// Under the fragmentation switch a pass that sends or reads only part of the
// header never completes the message: empty messages keep their four header
// bytes on the wire, and a reader assembles every header and payload.
TEST_F(Framing, FragmentTestKeepsEveryHeaderWhole) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    niTestRandomSeed = 11;
    ASSERT_EQ(setUintParam(NIP_FRAGTEST, 3), 0);
    // Switches the fragmentation off when the test is left, also when an ASSERT returns early, so
    // that later tests do not inherit it.
    struct Off {
        ~Off() { setUintParam(NIP_FRAGTEST, 0); }
    } off;
    const unsigned char ten[] = "0123456789";
    // Empty messages stand at both ends, between full ones and next to each other. A header byte
    // lost or sent twice would shift everything behind it and show in the comparison.
    const uint32_t lens[] = {0, 10, 0, 0, 10, 0};
    for (uint32_t len : lens) {
        uint32_t out = 0, total = 0;
        int rc = NIETIMEOUT;
        // Only a time-out is retried. For an empty message total stays 0 throughout, so the return
        // code alone tells whether its header is complete.
        for (int i = 0; i < 200 && rc == NIETIMEOUT; ++i) {
            rc = NiIWrite(h, ten + total, len - total, 1000, NI_MESG_IO, &out);
            total += out;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(total, len);
    }
    std::string expect;
    for (uint32_t len : lens) expect += len == 0 ? "00000000" : "0000000a30313233343536373839";
    unsigned char wire[512];
    ssize_t n = ::recv(peer, wire, sizeof wire, MSG_DONTWAIT);
    EXPECT_EQ(hexText(wire, static_cast<size_t>(n > 0 ? n : 0)), expect);

    // The same bytes back through the fragmenting reader.
    ASSERT_EQ(::send(peer, wire, static_cast<size_t>(n), 0), n);
    for (uint32_t len : lens) {
        unsigned char buf[16] = {};
        uint32_t out = 0, total = 0;
        int rc = NIETIMEOUT;
        for (int i = 0; i < 200 && rc == NIETIMEOUT; ++i) {
            // The read position moves by what each call delivered, and the remaining room shrinks
            // with it. The 16-byte buffer holds the longest message, so NIETOO_SMALL is not
            // expected here.
            rc = NiIRead(h, buf + total, sizeof buf - total, 1000, NI_MESG_IO, &out);
            total += out;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(total, len);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), total), std::string("0123456789").substr(0, len));
    }
    // Both being 0 means that the reader stands exactly between two messages, with no half header
    // or payload left over.
    EXPECT_EQ(h->con.mReadHdrLen, 0);
    EXPECT_EQ(h->con.mPendDataLenToRead, 0);
    ::close(peer);
}

TEST_F(Framing, SizeRefusalShrinksTheSend) {
    int peer = -1;
    // The larger buffers take the whole 5004 bytes, since the test reads nothing from the peer
    // while the write runs.
    NITAB* h = rawPair(&peer, 1 << 16);
    // Static because the hook cannot capture. It is cleared before use, so sizes from an earlier
    // run in the same process do not remain.
    static std::vector<int> tried;
    tried.clear();
    niIoHooks.sendV = [](SI_SOCK* s, const struct iovec* v, int n, int* sent) {
        int total = 0;
        for (int i = 0; i < n; ++i) total += static_cast<int>(v[i].iov_len);
        tried.push_back(total);
        // Only large sends are refused; smaller ones go to the real socket. The write therefore
        // recovers as soon as it has shrunk far enough.
        if (total > 4096) {
            s->lastError = EMSGSIZE;
            return static_cast<int>(SI_EMEMORY);
        }
        return SiSendV(s, v, n, sent);
    };
    std::vector<unsigned char> data(5000, 'y');
    uint32_t out = 0;
    EXPECT_EQ(NiIWrite(h, data.data(), 5000, 1000, NI_MESG_IO, &out), 0);
    niIoHooks = NI_IO_HOOKS{SiSendV, SiSend, SiRecv};
    ASSERT_GE(tried.size(), 2u);
    // 5000 data bytes and the 4-byte header.
    EXPECT_EQ(tried[0], 5004);
    EXPECT_EQ(tried[1], 4096) << "header and 4096 - 4 data bytes";
    // The shorter send carried 4092 data bytes; the other 908 follow within the same call, so the
    // caller sees one complete write.
    EXPECT_EQ(out, 5000u);
    ::close(peer);
}

TEST_F(Framing, ReadBufferCases) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    auto sendMsg = [&](const std::string& payload) {
        // Only the lowest length byte is filled in, so a payload here may have at most 255 bytes.
        unsigned char hdr[4] = {0, 0, 0, static_cast<unsigned char>(payload.size())};
        ASSERT_EQ(::send(peer, hdr, 4, 0), 4);
        if (!payload.empty()) {
            ASSERT_EQ(::send(peer, payload.data(), payload.size(), 0), ssize_t(payload.size()));
        }
    };
    uint32_t out = 0;
    unsigned char buf[32];
    // An empty message completes whatever the buffer.
    sendMsg("");
    EXPECT_EQ(NiIRead(h, nullptr, 0, 1000, NI_MESG_IO, &out), 0);
    sendMsg("");
    EXPECT_EQ(NiIRead(h, buf, sizeof buf, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 0u);
    // Buffer 0 on 20 bytes: the length to allocate, then the payload.
    sendMsg(std::string(20, 'a'));
    EXPECT_EQ(NiIRead(h, nullptr, 0, 1000, NI_MESG_IO, &out), NIETOO_SMALL);
    // The failed read has consumed the header but not the payload, so the pending length is the
    // size to allocate before the next read.
    EXPECT_EQ(NiIPending(h, 1, 1), 20);
    EXPECT_EQ(NiIRead(h, buf, 20, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 20u);
    // 10-byte buffer, 25-byte message.
    sendMsg(std::string(25, 'b'));
    // 25 bytes through a 10-byte buffer arrive as 10, 10 and 5. NIETOO_SMALL here means that the
    // buffer was filled and more is waiting, not that data was lost.
    EXPECT_EQ(NiIRead(h, buf, 10, 1000, NI_MESG_IO, &out), NIETOO_SMALL);
    EXPECT_EQ(out, 10u);
    EXPECT_EQ(NiIRead(h, buf, 10, 1000, NI_MESG_IO, &out), NIETOO_SMALL);
    EXPECT_EQ(out, 10u);
    EXPECT_EQ(NiIRead(h, buf, 10, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 5u);
    // Two empty messages, the one of 20 bytes and the one of 25. The reads that ended with
    // NIETOO_SMALL do not count as messages.
    EXPECT_EQ(h->con.mMsgsIn, 4u);
    // Single-read mode: header and payload in two receives take two calls.
    h->con.mSingleRead = 1;
    sendMsg("xyz");
    EXPECT_EQ(NiIRead(h, buf, sizeof buf, 1000, NI_MESG_IO, &out), NIETIMEOUT);
    EXPECT_EQ(NiIRead(h, buf, sizeof buf, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 3u);
    h->con.mSingleRead = 0;
    // Raw read returns at the first bytes.
    ASSERT_EQ(::send(peer, "raw", 3, 0), 3);
    EXPECT_EQ(NiIRead(h, buf, sizeof buf, 1000, NI_RAW_IO, &out), 0);
    EXPECT_EQ(out, 3u);
    // The raw read has taken all three bytes, so the framed read finds nothing and does not
    // mistake them for the start of a header.
    EXPECT_EQ(NiIRead(h, buf, sizeof buf, 0, NI_MESG_IO, &out), NIETIMEOUT);
    // Header known, payload pending and still no buffer: the same answer, nothing read.
    sendMsg(std::string(6, 'c'));
    EXPECT_EQ(NiIRead(h, nullptr, 0, 1000, NI_MESG_IO, &out), NIETOO_SMALL);
    EXPECT_EQ(NiIRead(h, nullptr, 0, 1000, NI_MESG_IO, &out), NIETOO_SMALL);
    EXPECT_EQ(NiIPending(h, 1, 1), 6);
    EXPECT_EQ(NiIRead(h, buf, 6, 1000, NI_MESG_IO, &out), 0);
    EXPECT_EQ(out, 6u);
    EXPECT_EQ(body().find("fragmented"), std::string::npos) << "whole headers are not fragmented";
    // Each way a framed read runs out of time names what it got: nothing, part of the
    // header, the header, part of the payload.
    const std::string hdl = "NiIRead: hdl " + std::to_string(h->mHdl);
    // The length 4 has to be given, because a string built from a literal alone ends at the first
    // zero byte. The result is a 9-byte frame: header and five payload bytes.
    const std::string whole = std::string("\0\0\0\5", 4) + "abcde";
    struct Stop {
        // How much of the frame is sent before the read. With 6 that is the header and 2 payload
        // bytes, so 3 are still pending and two receives were made.
        size_t bytes;
        std::string line;
    };
    // The lines of each receive that leaves the message incomplete are level 2 for a
    // traced handle and level 3 otherwise, so only the traced handle's reach this trace.
    const std::regex progress[] = {std::regex("received incomplete hdr \\(rcd=\\d+,pnd=\\d+,pac=\\d+\\)\n"),
                                   std::regex("received incomplete data \\(rcd=\\d+,pnd=\\d+,pac=\\d+\\)\n")};
    for (unsigned char traced : {0, 1}) {
        SCOPED_TRACE(int(traced));
        h->mTrace = traced;
        size_t start = body().size();
        for (const Stop& st :
             {Stop{0, "NiIRead: read for hdl " + std::to_string(h->mHdl) + " timed out (0ms)\n"},
              Stop{2, hdl + " received incomplete hdr (rcd=2,pnd=2)\n"},
              Stop{4, hdl + " received incomplete data (rcd=0,pnd=5,pac=1,MESG_IO,0ms)\n"},
              Stop{6, hdl + " received incomplete data (rcd=2,pnd=3,pac=2,MESG_IO,0ms)\n"}}) {
            SCOPED_TRACE(st.bytes);
            if (st.bytes > 0) {
                ASSERT_EQ(::send(peer, whole.data(), st.bytes, 0), ssize_t(st.bytes));
            }
            size_t from = body().size();
            EXPECT_EQ(NiIRead(h, buf, sizeof buf, 0, NI_MESG_IO, &out), NIETIMEOUT);
            EXPECT_NE(body().find(st.line, from), std::string::npos) << body().substr(from);
            if (st.bytes > 0) {
                // Sends the rest and completes the message, so that the next stop starts at a
                // message boundary. With 0 bytes no message was begun and this is skipped.
                ASSERT_EQ(::send(peer, whole.data() + st.bytes, whole.size() - st.bytes, 0),
                          ssize_t(whole.size() - st.bytes));
                EXPECT_EQ(NiIRead(h, buf, sizeof buf, 1000, NI_MESG_IO, &out), 0);
            }
        }
        std::string added = body().substr(start);
        for (const std::regex& line : progress)
            EXPECT_EQ(std::regex_search(added, line), traced == 1) << added;
    }
    h->mTrace = 0;
    // A blocking handle waits with the time-out before it receives, also with 0.
    ASSERT_EQ(NiIBlockMode(h, 1, 0), 0);
    for (int t : {0, 50}) EXPECT_EQ(NiIRead(h, buf, sizeof buf, t, NI_MESG_IO, &out), NIETIMEOUT) << t;
    // A first receive that would block is no surprise.
    EXPECT_NE(body().find(" SiRecv would block (errno=EAGAIN)\n"), std::string::npos);
    ::close(peer);
}

TEST_F(Framing, ProbesAndStatus) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    uint32_t left = 9;
    // The first call sends a probe, and nothing is left to wait for. The second finds that probe
    // still unanswered and reports it.
    EXPECT_EQ(NiICheck2(h, 1000, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(NiICheck2(h, 1000, &left), NIENO_ANSWER);
    // Allows two more checks by hand: the next calls succeed and count down to 1 and then to 0.
    // After that the state is clear again and a new probe may start.
    h->con.mCheckPending = 2;
    EXPECT_EQ(NiICheck2(h, 1000, &left), 0);
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(NiICheck2(h, 1000, &left), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(h->con.mCheckStat, 0);
    EXPECT_EQ(NiICheck2(h, 1000, &left), 0) << "a new probe";
    h->con.mCheckStat = 1;
    EXPECT_EQ(NiICheck2(h, 1000, &left), NIEINVAL);
    h->con.mCheckStat = 0;

    unsigned char drain[64];
    // Reads the probes away. On Linux, closing a Unix socket that still has unread data resets the
    // other end, and the close further down should be an ordinary end of stream.
    while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    // A time-out is the healthy answer for an idle connection: it is open, but there is nothing to
    // read.
    EXPECT_EQ(NiIHdlGetStatus(h), NIETIMEOUT);
    // A blocking handle is not switched under a thread that may be using it.
    ASSERT_EQ(NiIBlockMode(h, 1, 0), 0);
    EXPECT_EQ(NiIHdlGetStatus(h), NIETIMEOUT);
    EXPECT_EQ(::fcntl(h->con.mSocket.socketNo, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(h->mBlockMode, 1);
    ASSERT_EQ(::send(peer, "d", 1, 0), 1);
    EXPECT_EQ(NiIHdlGetStatus(h), 0);
    EXPECT_EQ(NiIHdlGetStatus(h), 0) << "nothing consumed";
    ::close(peer);
    EXPECT_EQ(NiIHdlGetStatus(h), 0) << "the byte is still there";
    unsigned char b;
    ::recv(h->con.mSocket.socketNo, &b, 1, 0);
    // Once the last byte is read only the end of the stream is left, and the status turns to
    // broken. Data that is still waiting hides the close until then.
    EXPECT_EQ(NiIHdlGetStatus(h), NIECONN_BROKEN);
    EXPECT_EQ(NiIShutdownHandle(h, 2), 0);
    EXPECT_NE(body().find("NiIShutdownHandle: shutdown rw of hdl"), std::string::npos);
}

// The directions of a shutdown, and a socket that is no longer connected or no longer open.
TEST_F(Framing, ShutdownDirections) {
    // kUnconnected swaps in a new socket that was never connected. kClosed closes the descriptor
    // but leaves its number in the handle.
    enum Sock { kPair, kUnconnected, kClosed };
    struct Case {
        const char* label;
        Sock sock;
        int how, rc;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"read", kPair, 0, 0, {"NiIShutdownHandle: shutdown r- of hdl "}},
        {"write", kPair, 1, 0, {"NiIShutdownHandle: shutdown -w of hdl "}},
        {"both", kPair, 2, 0, {"NiIShutdownHandle: shutdown rw of hdl "}},
        {"notConnected",
         kUnconnected,
         1,
         0,
         {"; howTo=1; sirc=1; errno=107)\n", "NiIShutdownHandle: shutdown -w of hdl "}},
        {"badDirection", kPair, 3, NIEINVAL, {"*** ERROR => NiIShutdownHandle: invalid howTo 3 for hdl "}},
        {"closedSocket",
         kClosed,
         2,
         NIEINVAL,
         {"*** ERROR => NiIShutdownHandle: SiShutdown failed for hdl "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int peer = -1;
        NITAB* h = rawPair(&peer);
        int fd = h->con.mSocket.socketNo;
        if (c.sock == kUnconnected) {
            ::close(fd);
            h->con.mSocket = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), SI_AF_INET, SI_SOCK_STREAM,
                              0};
        } else if (c.sock == kClosed) {
            ::close(fd);
        }
        size_t from = body().size();
        EXPECT_EQ(NiIShutdownHandle(h, c.how), c.rc);
        std::string added = body().substr(from);
        for (const std::string& line : c.lines) EXPECT_NE(added.find(line), std::string::npos) << added;
        // Errno 107 is ENOTCONN on Linux. The call counts it as success, because a connection that
        // is gone needs no shutdown, but it leaves this extra line.
        if (c.sock == kUnconnected) {
            std::string head = "NiIShutdownHandle: hdl " + std::to_string(h->mHdl) +
                               " not connected anymore (socket " + std::to_string(h->con.mSocket.socketNo) +
                               "; ";
            EXPECT_NE(added.find(head), std::string::npos) << added;
        }
        if (c.rc != 0) {
            // The line for a completed shutdown says "of hdl" and the error lines say "for hdl",
            // so this shows that a failure is not also reported as done.
            EXPECT_EQ(added.find(" of hdl "), std::string::npos) << added;
        }
        // Takes the stale number out of the handle, since the system may give it to another file
        // that a later close would then hit.
        if (c.sock == kClosed) h->con.mSocket.socketNo = -1;
        ::close(peer);
    }
}

// The poll's retries, failures and entry dumps, through the poll seam.
TEST_F(Framing, PollResults) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    // One waiting byte makes the real poll return at once, also with time-out 0.
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    using Hook = int (*)(SI_POLL_FD*, unsigned, int, unsigned*, int*);
    static int calls;
    struct Case {
        const char* label;
        Hook hook;
        int rc, calls;
        // The texts in lines have to appear in the trace of the call, and those in absent must
        // not.
        std::vector<std::string> lines, absent;
    };
    const Case cases[] = {
        {"ready",
         [](SI_POLL_FD* f, unsigned n, int t, unsigned* r, int* e) { return ++calls, SiPoll(f, n, t, r, e); },
         0,
         1,
         {": (IN)\n", ", events = 0x1 revents = 0x0 (... \n", ": (OUT)\n",
          ", events = 0x1 revents = 0x1 (POLLIN ... \n"},
         {"looped", "TIMEOUT"}},
        {"everyEvent",
         [](SI_POLL_FD* f, unsigned, int, unsigned* r, int*) {
             ++calls;
             f[0].revents = SI_POLLIN | SI_POLLPRI | SI_POLLOUT | SI_POLLERR | SI_POLLHUP;
             *r = 1;
             return int(SI_OK);
         },
         0,
         1,
         {"revents = 0x1f (POLLIN POLLOUT POLLHUP POLLERR ... \n"},
         {}},
        {"interrupted",
         [](SI_POLL_FD* f, unsigned n, int t, unsigned* r, int* e) {
             // Two interruptions and then the real poll make three calls. Interruptions are
             // retried without the "looped" line that repeated EAGAIN answers leave.
             return ++calls < 3 ? int(SI_EINTR) : SiPoll(f, n, t, r, e);
         },
         0,
         3,
         {": (OUT)\n"},
         {"looped"}},
        {"addressRefused",
         [](SI_POLL_FD*, unsigned, int, unsigned*, int* e) {
             ++calls;
             *e = EFAULT;
             return int(SI_EINVAL);
         },
         NIEINTERN,
         1,
         {"*** ERROR => NiIPoll: poll(", ",1,0) caused EFAULT [nixxi"},
         {": (OUT)\n"}},
        {"alwaysAgain",
         [](SI_POLL_FD*, unsigned, int, unsigned*, int*) { return ++calls, int(SI_ETIMEOUT); },
         NIEINTERN,
         5000,
         {"*** ERROR => NiIPoll: poll looped 5000 times, caused by EAGAIN (limit=5000) [nixxi"},
         {": (OUT)\n", "EFAULT"}},
    };
    // A time stamp due on every line must not fall inside an entry's line.
    const trace_test::StampOnEveryLine stamps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SI_POLL_FD fd{h->con.mSocket.socketNo, static_cast<short>(SI_POLLIN), 0};
        calls = 0;
        niPollHook = c.hook;
        size_t from = body().size();
        // Starts at 7 so that the 1 checked after success must have been written by the call.
        uint32_t ready = 7;
        int rc = NiIPoll(&fd, 1, 0, &ready);
        niPollHook = SiPoll;
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(calls, c.calls);
        if (rc == 0) {
            EXPECT_EQ(ready, 1u);
        }
        std::string added = body().substr(from);
        for (const std::string& line : c.lines)
            EXPECT_NE(added.find(line), std::string::npos) << line << added;
        for (const std::string& text : c.absent)
            EXPECT_EQ(added.find(text), std::string::npos) << text << added;
    }
    ::close(peer);
}

// A wait that overran its time-out by more than the poll trace limit warns;
// the time-out is rounded to seconds and an unbounded wait is never late.
TEST_F(Framing, SlowWaitWarns) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    NI_PARAM_DATA p{};
    p.param = NIP_POLL_TRC_LIMIT;
    p.datatype = NI_DT_UINT;
    p.value.uint_val = 1;
    ASSERT_EQ(NiSetParamEx(&p), 0);
    // The wait moves a fake wall clock on by `advance` seconds; the warning
    // needs more than (time-out + 500 ms) / 1000 + limit of them.
    static int64_t now = 1000;
    static int advance = 0;
    int64_t (*const wallClock)() = ni_internal::niWallSeconds;
    ni_internal::niWallSeconds = [] { return now; };
    niPollHook = [](SI_POLL_FD* f, unsigned n, int t, unsigned* r, int* e) {
        now += advance;
        return SiPoll(f, n, t, r, e);
    };
    struct Case {
        int timeoutMs;
        int advance;
        bool warns;
    };
    // The division drops the remainder. For 0 ms it gives 500 / 1000 = 0, so with the limit of 1 a
    // wait of 2 seconds warns and 1 does not. For 1500 ms it gives 2, so 4 warns and 3 does not.
    for (const Case& c : {Case{0, 2, true}, Case{0, 1, false}, Case{1500, 4, true}, Case{1500, 3, false},
                          Case{-1, 10, false}}) {
        SCOPED_TRACE(std::to_string(c.timeoutMs) + " ms, " + std::to_string(c.advance) + " s");
        advance = c.advance;
        SI_POLL_FD fd{h->con.mSocket.socketNo, static_cast<short>(SI_POLLIN), 0};
        size_t from = body().size();
        EXPECT_EQ(NiIPoll(&fd, 1, c.timeoutMs, nullptr), 0);
        std::string added = body().substr(from);
        size_t at = added.find("*** WARNING => passed over poll/select timeout (");
        EXPECT_EQ(at != std::string::npos, c.warns) << added;
        if (c.warns) {
            const std::string text =
                std::to_string(c.advance) + "s>=" + std::to_string(c.timeoutMs) + "ms+1s) [nixxi";
            EXPECT_NE(added.find(text, at), std::string::npos) << added;
        }
    }
    ni_internal::niWallSeconds = wallClock;
    niPollHook = SiPoll;
    // The limit is a global parameter, so it is set back to 0 before the test ends.
    p.value.uint_val = 0;
    ASSERT_EQ(NiSetParamEx(&p), 0);
    ::close(peer);
}

TEST_F(Framing, ResumedProbeSendsTheRest) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    // Lets the 4 header bytes and 3 of the 8 payload bytes through. The offset reported below
    // counts payload only and is therefore 3.
    Throttle::install(4 + 3);
    uint32_t offset = 0;
    EXPECT_EQ(NiICheck(h, 0, 1, &offset), NIETIMEOUT);
    EXPECT_EQ(offset, 3u);
    niIoHooks = NI_IO_HOOKS{SiSendV, SiSend, SiRecv};
    // The offset goes back in unchanged and tells the call where to go on. Starting from 0 would
    // put a second beginning of the probe on the wire.
    EXPECT_EQ(NiICheck(h, 1000, 1, &offset), 0);
    unsigned char wire[32];
    ssize_t n = ::recv(peer, wire, sizeof wire, MSG_DONTWAIT);
    EXPECT_EQ(hexText(wire, static_cast<size_t>(n)), "000000084e495f50494e4700");
    ::close(peer);
}

TEST_F(Framing, WaitsAndLimits) {
    int peer = -1;
    NITAB* h = rawPair(&peer);
    SI_FD_MASK r;
    SI_FD_ZERO(&r);
    SI_FD_SET(&h->con.mSocket, &r);
    uint32_t ready = 9;
    // The peer has sent nothing yet, so the wait runs out, and the ready count is set to 0 rather
    // than left at 9.
    EXPECT_EQ(NiISelect(&r, nullptr, 0, &ready, 1), NIETIMEOUT);
    EXPECT_EQ(ready, 0u);
    SI_POLL_FD fd{h->con.mSocket.socketNo, static_cast<short>(SI_POLLIN), 0};
    static int eagains = 0;
    eagains = 0;
    niPollHook = [](SI_POLL_FD* f, unsigned c, int t, unsigned* r2, int* e) {
        // Answers three times that it would block and then polls for real. Success after such
        // retries still leaves a line with their number.
        if (eagains < 3) {
            ++eagains;
            return static_cast<int>(SI_ETIMEOUT);
        }
        return SiPoll(f, c, t, r2, e);
    };
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    EXPECT_EQ(NiIPoll(&fd, 1, 1000, &ready), 0);
    niPollHook = SiPoll;
    EXPECT_NE(body().find("NiIPoll: poll looped 3 times, caused by EAGAIN (limit=5000)"), std::string::npos);
    // A closed descriptor in a select mask.
    SI_SOCK closed{-1, SI_AF_INET, SI_SOCK_STREAM, 0};
    // Duplicating and closing at once gives a descriptor number that was valid a moment ago and is
    // no longer open.
    closed.socketNo = ::dup(peer);
    ::close(closed.socketNo);
    SI_FD_SET(&closed, &r);
    // The highest socket number has to cover the closed descriptor, or the select would not look
    // at it and could not fail on it.
    g_maxSocketNo = std::max(closed.socketNo, h->con.mSocket.socketNo);
    {
        // The select left only the closed descriptor in the mask; its line stays whole.
        const trace_test::StampOnEveryLine stamps;
        // At trace level 1: the masks of a refused select are level-1 lines.
        ct_level = 1;
        EXPECT_EQ(NiISelect(&r, nullptr, 0, &ready, 0), NIEINTERN);
        ct_level = 2;
    }
    const std::string masks = body();
    EXPECT_NE(masks.find("NiISelect: fds in read-mask: " + std::to_string(closed.socketNo) + " \n"),
              std::string::npos)
        << masks;
    EXPECT_NE(masks.find("NiISelect: write-mask is NULL\n"), std::string::npos) << masks;

    NITAB* l = nullptr;
    ASSERT_EQ(NiICreateHandle(&l, NI_HDL_LISTEN, &tf), 0);
    NiISetStat(l, NI_LISTEN, u"test");
    // A packet length limit belongs to a connection, so a listening handle refuses it.
    EXPECT_EQ(NiIHdlSetMaxValidPacketLen(l, 10), NIEINVAL);
    ::close(peer);
}

}  // namespace
