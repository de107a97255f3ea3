// Message framing on NI handles: a 4-byte big-endian length and the payload,
// with partial transfers kept in the handle between calls.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/ni_tls.h"
#include "runtime/u16printf.h"

// Sends and receives messages on NI handles, either framed by a length header or raw, over plain
// or TLS sockets. NiIWrite and NiIRead take the same path: finish a pending connect, check the
// mode against what is still pending, then loop over test hooks, waiting, one transfer and its
// accounting. How far a message has got is kept in h->con, so a framed call that ended in
// NIETIMEOUT is continued by the next one. NiIPeek does the waiting between attempts, and
// NiISystemError turns socket failures into NI codes. Plain transfers go through these replaceable
// hooks, TLS transfers do not.
NI_IO_HOOKS niIoHooks{SiSendV, SiSend, SiRecv};
// State of the generator behind testRand, which only the fragmentation and queue tests draw from.
// It is one seed for all handles.
unsigned niTestRandomSeed = 1;

namespace {

using namespace ni_internal;

// Indexed directly by the transfer mode, so the order must follow the values of the mode
// constants.
constexpr const VUN_UTF16* kModeText[] = {u"MESG_IO", u"RAW_IO", u"ROUT_IO"};
// A TLS write with header bytes pending copies them and the payload's start here.
constexpr int kTlsHeaderChunk = 16000;

// Shared by all handles. For blockedCount, 0 means that no forced blocking is running; a higher
// value is the position within a run of forced timeouts in NiIWrite.
uint32_t errCountWrite = 0, errCountRead = 0, blockedCount = 0;

int testRand() { return ThrRand(&niTestRandomSeed); }

// Thins out a repeating message: counts 1 to 10 are reported, then 100, 1000, 10000 and 100000,
// then each full million. Count 11 is not reported, 2000000 is.
bool reportPoint(uint32_t n) {
    return n <= 10 || n == 100 || n == 1000 || n == 10000 || n == 100000 || n % 1000000 == 0;
}

// Each event is counted; only those at a report point become an error line, the others go to trace
// level 2.
void unexpectedBlock(NITAB* h, uint32_t* count, const VUN_UTF16* fn, const VUN_UTF16* call) {
    ++*count;
    if (reportPoint(*count))
        errLine(__LINE__,
                u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier "
                u"(count=%u)\n",
                fn, h->mHdl, call, *count);
    else
        traceLine(
            2,
            u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier "
            u"(count=%u)\n",
            fn, h->mHdl, call, *count);
}

void peerText(NITAB* h, VUN_UTF16* out, size_t size) {
    addrPortText(&h->con.mPeerAddr, SiNtoHs(h->con.mPeerPort), out, size);
}

// A handle with mTrace 1 gets the first level, normally the lower one, so its lines show up while
// other handles stay quiet.
int levelFor(const NITAB* h, int traced, int plain) { return h->mTrace == 1 ? traced : plain; }

// A TLS data call that made no progress: the layer waited what it was given,
// so only the rest of the deadline is left to wait on the socket, in the
// direction the layer asks for.
unsigned char tlsWaitDirection(int io) { return (io & NI_SSSL_IO_NEED_READ) ? SI_PEEK_RD : SI_PEEK_WR; }

bool deadlineSpent(int timeout, const Deadline& deadline) {
    // A negative timeout means no limit and is not spent at any time; 0 is spent at once, which
    // allows a single attempt.
    return timeout == 0 || (timeout > 0 && deadline.left() == 0);
}

// Raw transfers in the middle of a framed message would lose the message boundary.
int rawInsideMessage(NITAB* h, const VUN_UTF16* fn) {
    // The pending counters are left alone, so the framed message can still be continued after this
    // refusal.
    niErrSet(__LINE__, NIEINVAL, u"%s: raw transfer inside a framed message (hdl %d)", fn, h->mHdl);
    errLine(__LINE__, u"%s: raw transfer inside a framed message (hdl %d)\n", fn, h->mHdl);
    return NIEINVAL;
}

// The size a refused send is retried with, or 0 when it cannot shrink any more.
int shrunkTotal(int total) {
    static const int sizes[] = {4096, 1024, 512, 128, 32};
    // The comparison is strict, so each retry really gets smaller: 5000 gives 4096, 4096 gives
    // 1024, and 32 gives 0.
    for (int s : sizes)
        if (s < total) return s;
    return 0;
}

}  // namespace

int NiIBrokenHandle(NITAB* h, const VUN_UTF16* fn) {
    VUN_UTF16 peer[128];
    peerText(h, peer, 128);
    // One value of mBroken marks an ended TLS session. Any other nonzero value, such as the 1 that
    // NiIRead sets, is reported as a stream out of step.
    if (h->con.mBroken == NI_BROKEN_TLS_ENDED)
        niErrSetFilled(__LINE__, NIECONN_BROKEN, peer,
                       u"%s: hdl %d TLS session ended; no clear text after it", fn, h->mHdl);
    else
        niErrSetFilled(__LINE__, NIECONN_BROKEN, peer,
                       u"%s: hdl %d stream out of step after an invalid length", fn, h->mHdl);
    return NIECONN_BROKEN;
}

namespace {

// What a write and a read do first: the entry line, a connect still pending
// finished, a broken handle refused. 0, or the code the call returns.
int transferStart(NITAB* h, const VUN_UTF16* fn, int timeout) {
    traceTo(NiIEntryTf(h), levelFor(h, 1, 3), u"%s: hdl %d SSLState %x\n", fn, h->mHdl,
            unsigned(h->mSSLState));
    if (h->mType == NI_CONN_WAIT) {
        // The connect may use the whole timeout. The callers start their Deadline before this, so
        // time spent here is taken from the transfer.
        int rc = NiICheckPendConnection(h, timeout, 1);
        if (rc != 0) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
    }
    // Checked after the pending connect, so an error from that connect is returned first.
    if (h->con.mBroken) return NiIBrokenHandle(h, fn);
    return 0;
}

}  // namespace

// Returns 0 once everything is sent. After NIETIMEOUT a framed message is continued by passing
// only the rest: with 10 bytes given and *out at 6, the next call needs data advanced by 6 and len
// 4. *out counts payload bytes of this call only, not header bytes.
int NiIWrite(NITAB* h, const unsigned char* data, uint32_t len, int timeout, unsigned char mode,
             uint32_t* out) {
    static const VUN_UTF16 fn[] = u"NiIWrite";
    *out = 0;
    Deadline deadline(timeout);
    if (int rc = transferStart(h, fn, timeout); rc != 0) return rc;
    auto& c = h->con;
    // Control replies the reader could not write at once go out before anything else.
    if (c.mCtrlOutLen != 0)
        if (int rc = NiIFlushCtrlReplies(h, deadline.left()); rc != 0) return rc;
    if (mode == NI_RAW_IO) {
        if (c.mWriteHdrLen != 0 || c.mPendDataLenToWrite != 0) return rawInsideMessage(h, fn);
        c.mWriteHdrLen = 0;
        c.mPendDataLenToWrite = static_cast<int32_t>(len);
    } else if (mode == NI_MESG_IO || mode == NI_ROUT_IO) {
        // With both counters at zero a new message starts. The header is built once and kept in
        // the handle, so a partly sent one can be continued. A length of 258 is stored as the
        // bytes 0, 0, 1, 2.
        if (c.mWriteHdrLen == 0 && c.mPendDataLenToWrite == 0) {
            c.mWriteHdrLen = 4;
            c.mPendDataLenToWrite = static_cast<int32_t>(len);
            c.mWriteHdr[0] = static_cast<unsigned char>(len >> 24);
            c.mWriteHdr[1] = static_cast<unsigned char>(len >> 16);
            c.mWriteHdr[2] = static_cast<unsigned char>(len >> 8);
            c.mWriteHdr[3] = static_cast<unsigned char>(len);
        } else if (static_cast<int32_t>(len) != c.mPendDataLenToWrite) {
            // The length may already be on its way to the peer, so a continued message must bring
            // exactly the bytes still owed. Any other length would shift the start of the next
            // message.
            niErrSet(__LINE__, NIEINVAL, u"%s: data not equal with pending data length (%d<>%d)", fn,
                     int(len), c.mPendDataLenToWrite);
            errLine(__LINE__, u"%s: dataLen <> mPendDataLenToWrite (hdl %d;%d<>%d;%d)\n", fn, h->mHdl,
                    int(len), c.mPendDataLenToWrite, int(c.mWriteHdrLen));
            return NIEINVAL;
        }
    } else {
        niErrSet(__LINE__, NIEINTERN, u"%s: invalid mode %d for hdl %d", fn, int(mode), h->mHdl);
        errLine(__LINE__, u"%s: invalid mode %d for hdl %d\n", fn, int(mode), h->mHdl);
        return NIEINTERN;
    }

    SI_SOCK* s = &c.mSocket;
    // While true, the next attempt may go without a wait; a would-block result clears it, and the
    // next round then goes through NiIPeek.
    bool first = true;
    int packets = 0;
    bool timedOut = false;
    unsigned char waitDirection = SI_PEEK_WR;
    const NI_PARAMS& p = ni_params;
    // A framed message of length 0 still runs the loop, because its four header bytes are owed. A
    // raw write of length 0 skips it and returns 0.
    while (c.mWriteHdrLen != 0 || c.mPendDataLenToWrite != 0) {
        // hdr and d limit this round only. The tests and the retry with a smaller size cut these
        // copies, while the counters in the handle keep what is really left.
        int hdr = c.mWriteHdrLen;
        int d = c.mPendDataLenToWrite;
        // Simulates partial transfers in about half of the rounds. With 4 header and 100 payload
        // bytes, a draw of 3 offers 3 header bytes only, 10 offers 4 and 6, and 0 acts as a
        // timeout. Calls without a time limit are left out, as they should not see a timeout.
        if (timeout >= 0 && p.fragTest > 0 && testRand() % 2 == 0) {
            int r = testRand() % static_cast<int>(p.fragTest + 1);
            if (r == 0) {
                traceLine(2, u"%s: return NIETIMEOUT due to fragmentation test\n", fn);
                timedOut = true;
                break;
            }
            int oh = hdr, od = d;
            if (r < hdr) {
                hdr = r;
                d = 0;
            } else {
                d = std::min(d, r - hdr);
            }
            traceLine(3, u"%s: fragmentation %d-%d -> %d-%d (%d)\n", fn, oh, od, hdr, d, int(p.fragTest));
        }
        // Simulates a blocked queue as a run of timeouts. With qTestCount 3 and qTestPercent 30, a
        // draw below 10 starts the run; three calls return NIETIMEOUT while blockedCount goes from
        // 1 to 4, and the next call resets it to 0 and sends.
        if (timeout >= 0 && p.qTestCount > 0) {
            traceLine(3, u"%s: qtest_count = %d, qtest_prop = %d, blocked_count = %d\n", fn,
                      int(p.qTestCount), int(p.qTestPercent), int(blockedCount));
            if (blockedCount == 0) {
                int x = static_cast<int>(static_cast<int64_t>(testRand()) * 100 / 2147483647);
                if (x < p.qTestPercent / p.qTestCount) blockedCount = 1;
            }
            if (blockedCount > 0 && blockedCount <= p.qTestCount) {
                ++blockedCount;
                traceLine(2, u"%s: return NIETIMEOUT due to NIP_QTEST\n", fn);
                timedOut = true;
                break;
            }
            if (blockedCount > p.qTestCount) blockedCount = 0;
        }
        // A TLS handle is not peeked before its first try: the layer waits
        // itself, and it may hold output or input the socket does not show.
        const bool tls = h->mSSLState != 0;
        // With mBlockMode 1 and a time limit, a plain socket is tested before the first send, so
        // that the send does not wait past the deadline. After a would-block result the wait
        // applies to TLS as well.
        if (!first || (!tls && h->mBlockMode == 1 && timeout >= 0)) {
            int rc = NiIPeek(h, waitDirection, deadline.left());
            if (rc == NIETIMEOUT) {
                timedOut = true;
                break;
            }
            if (rc != 0) return rc;
        }
        // The unsent header bytes are the last ones: with 3 left the offset is 1. The payload
        // pointer follows the same rule, so 40 of 100 bytes pending start at data + 60.
        const int hdrOffset = 4 - c.mWriteHdrLen;
        const unsigned char* payload = data + (len - static_cast<uint32_t>(c.mPendDataLenToWrite));
        int src = SI_OK;
        unsigned sent = 0;
        bool gathered = hdr > 0;
        if (tls) {
            // Header bytes and the start of the payload go in one record.
            unsigned char chunk[kTlsHeaderChunk];
            const unsigned char* from = payload;
            int n = d;
            if (hdr > 0) {
                std::memcpy(chunk, c.mWriteHdr + hdrOffset, static_cast<size_t>(hdr));
                // The header bytes take their share of the chunk: with 4 of them at most 15996
                // payload bytes go along, and the rest follows straight from the caller's buffer
                // in later rounds.
                n = std::min(d, kTlsHeaderChunk - hdr);
                if (n > 0) std::memcpy(chunk + hdr, payload, static_cast<size_t>(n));
                from = chunk;
                n += hdr;
            }
            int written = 0, io = 0;
            int trc = NiISSLWriteStep(h, from, n, deadline.left(), &written, &io, fn, __LINE__);
            if (trc == 0 && written > 0) {
                // The count includes the header bytes, as a gathered socket send does, so the
                // accounting below serves both paths.
                sent = static_cast<unsigned>(written);
            } else if (trc == 0 || trc == NI_SSSLRC_EWOULDBLOCK) {
                hdlLine(h, u"%s: hdl %d %s would block (io %x)\n", fn, h->mHdl, u"VunSSLWriteNB",
                        unsigned(io));
                if (deadlineSpent(timeout, deadline)) {
                    timedOut = true;
                    break;
                }
                // A TLS write can be held up by data that has to come in first, so the next wait
                // may be for reading.
                waitDirection = tlsWaitDirection(io);
                first = false;
                continue;
            } else if (trc == NI_SSSLRC_CONN_CLOSED) {
                // A session closed by the peer is reported as a broken connection, like on a plain
                // socket, with errno 0 because no system call failed.
                return NiISystemError(SI_ECONN_BROKEN, SI_FN_SiSend, h, s, 0, nullptr, nullptr, nullptr, fn,
                                      kNiFile, __LINE__, 1);
            } else {
                return NiISSLtoNiErr(trc);
            }
        }
        // Runs for plain sockets only and repeats only after SI_EMEMORY, each time with less data.
        // All other results leave it at once.
        for (; !tls;) {
            if (gathered) {
                // Header and payload go out in one call. When no payload is offered, only the
                // first element is passed.
                struct iovec v[2] = {{c.mWriteHdr + hdrOffset, static_cast<size_t>(hdr)},
                                     {const_cast<unsigned char*>(payload), static_cast<size_t>(d)}};
                int n = 0;
                do src = niIoHooks.sendV(s, v, d > 0 ? 2 : 1, &n);
                while (src == SI_EINTR);
                sent = static_cast<unsigned>(n);
            } else {
                do src = niIoHooks.send(s, payload, static_cast<unsigned>(d), 0, &sent);
                while (src == SI_EINTR);
            }
            if (src != SI_EMEMORY) break;
            const VUN_UTF16* call = gathered ? u"SiSendV" : u"SiSend";
            VUN_UTF16 peer[NI_NODEADDR_STR_LEN];
            NiAddrToStr(&c.mPeerAddr, peer, NI_NODEADDR_STR_LEN, 1);
            traceLine(0, u"%s: hdl %d %s failed (errno=%d; hdlLen=%d; dataLen=%d; %s; %s; %s%c%d)\n", fn,
                      h->mHdl, call, s->lastError, hdr, d, familyAbbrev(s), typeAbbrev(s), peer,
                      NiIGetAddrPortSep(peer), int(SiNtoHs(c.mPeerPort)));
            int smaller = shrunkTotal(hdr + d);
            if (hdr + d <= 32 || smaller == 0) {
                niErrSetFilled(__LINE__, NIECONN_BROKEN, peer, u"%s: MTU size reached (%d+%d<=%d;hdl %d)", fn,
                               hdr, d, 32, h->mHdl);
                errLine(__LINE__, u"%s: MTU size reached (%d+%d<=%d) for hdl %d; flag connection as broken\n",
                        fn, hdr, d, 32, h->mHdl);
                return NIECONN_BROKEN;
            }
            // Header 4 and data 5000 make 5004, so the next try is 4096 in all with 4092 bytes of
            // data. Only d shrinks; the pending counter is untouched and later rounds send the
            // rest.
            d = smaller - hdr;
            traceLine(0, u"%s: reduce data length (hdlLen=%d; dataLen=%d)\n", fn, hdr, d);
        }
        if (src == SI_OK) {
            ++packets;
            int s32 = static_cast<int>(sent);
            // The second condition matters when a test has cut the header. For an empty message
            // with 3 of 4 header bytes offered, 3 sent equals 3 + 0, yet one header byte is still
            // owed.
            if (s32 == hdr + c.mPendDataLenToWrite && hdr == c.mWriteHdrLen) {
                *out += static_cast<uint32_t>(c.mPendDataLenToWrite);
                c.mWriteHdrLen = 0;
                c.mPendDataLenToWrite = 0;
            } else if (s32 < hdr) {
                c.mWriteHdrLen = static_cast<unsigned char>(c.mWriteHdrLen - s32);
                traceTo(NiIEntryTf(h), levelFor(h, 2, 3),
                        u"%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d,pac=%d)\n", fn, h->mHdl, s32,
                        int(c.mWriteHdrLen), packets);
            } else if (s32 > hdr + c.mPendDataLenToWrite) {
                niErrSet(__LINE__, NIEINTERN, u"%s: more data written as passed (hdl %d)", fn, h->mHdl);
                errLine(__LINE__, u"%s: more data written as passed (%d>%d;hdl %d)\n", fn, s32,
                        hdr + c.mPendDataLenToWrite, h->mHdl);
                return NIEINTERN;
            } else {
                // Only the header bytes offered in this round are taken off. With header 4,
                // payload 100 and 54 bytes sent, *out grows by 50 and 50 stay pending.
                c.mWriteHdrLen = static_cast<unsigned char>(c.mWriteHdrLen - hdr);
                *out += static_cast<uint32_t>(s32 - hdr);
                c.mPendDataLenToWrite -= s32 - hdr;
                if (c.mWriteHdrLen != 0 || c.mPendDataLenToWrite != 0)
                    traceTo(NiIEntryTf(h), levelFor(h, 2, 3),
                            u"%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d)\n", fn, h->mHdl,
                            int(*out), c.mPendDataLenToWrite, packets);
            }
            first = true;
            continue;
        }
        const VUN_UTF16* call = gathered ? u"SiSendV" : u"SiSend";
        if (src == SI_ETIMEOUT) {
            // After a successful wait a would-block result is unexpected and gets counted; on a
            // first attempt with no wait before it, it is ordinary.
            if (h->mBlockMode == 1 || !first)
                unexpectedBlock(h, &errCountWrite, fn, call);
            else
                hdlLine(h, u"%s: hdl %d %s would block (errno=EAGAIN)\n", fn, h->mHdl, call);
            if (timeout == 0 || (timeout > 0 && deadline.left() == 0)) {
                timedOut = true;
                break;
            }
            first = false;
            continue;
        }
        int rc = NiISystemError(src, gathered ? SI_FN_SiSendV : SI_FN_SiSend, h, s, s->lastError, nullptr,
                                nullptr, nullptr, fn, kNiFile, __LINE__, 1);
        // NIEINVAL from the socket layer is passed on as NIEINTERN, since this function itself
        // uses NIEINVAL for calls that do not fit the pending state.
        return rc == NIEINVAL ? NIEINTERN : rc;
    }
    // The pending counters stay as they are, which is what lets the next framed call go on from
    // here.
    if (timedOut) {
        if (c.mWriteHdrLen != 0)
            hdlLine(h, u"%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d)\n", fn, h->mHdl,
                    4 - int(c.mWriteHdrLen), int(c.mWriteHdrLen));
        else
            hdlLine(h, u"%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d,%s,%dms)\n", fn, h->mHdl,
                    int(*out), c.mPendDataLenToWrite, packets, kModeText[mode], timeout);
        return NIETIMEOUT;
    }
    c.mBytesOut += *out;
    ++c.mMsgsOut;
    hdlLine(h, u"%s: hdl %d sent data (wrt=%d,pac=%d,%s)\n", fn, h->mHdl, int(*out), packets,
            kModeText[mode]);
    return 0;
}

// A framed read returns 0 when the whole message is in, a raw read after the first successful
// receive. *out counts this call only, so a continued read starts again at buf with the rest of
// the payload. A failed receive sets *out to 0xFFFFFFFF, a close by the peer sets it to 0.
int NiIRead(NITAB* h, unsigned char* buf, uint32_t bufLen, int timeout, unsigned char mode, uint32_t* out) {
    static const VUN_UTF16 fn[] = u"NiIRead";
    *out = 0;
    Deadline deadline(timeout);
    if (int rc = transferStart(h, fn, timeout); rc != 0) return rc;
    auto& c = h->con;
    const bool raw = mode == NI_RAW_IO;
    if (raw) {
        if (bufLen == 0) {
            niErrSet(__LINE__, NIETOO_SMALL, u"%s: buffer length 0", fn);
            errLine(__LINE__, u"%s: RAW_MODE read with buffer length 0 (hdl %d)\n", fn, h->mHdl);
            return NIETOO_SMALL;
        }
        if (c.mReadHdrLen != 0 || c.mPendDataLenToRead != 0) return rawInsideMessage(h, fn);
    } else {
        // mReadHdrLen counts the header bytes still missing. With nothing pending in either
        // counter a new message starts, and all four are expected.
        if (c.mReadHdrLen == 0 && c.mPendDataLenToRead == 0) c.mReadHdrLen = 4;
        if (c.mReadHdrLen == 0 && c.mPendDataLenToRead > 0 && bufLen == 0) return NIETOO_SMALL;
    }
    SI_SOCK* s = &c.mSocket;
    bool first = true;
    int packets = 0;
    bool timedOut = false;
    int lastHdrPiece = 0;
    unsigned char waitDirection = SI_PEEK_RD;
    const NI_PARAMS& p = ni_params;
    for (;;) {
        int hdr = raw ? 0 : c.mReadHdrLen;
        int want = raw ? static_cast<int>(bufLen) : c.mPendDataLenToRead;
        if (!raw && hdr == 0 && want == 0) break;
        if (timeout >= 0 && p.fragTest > 0 && testRand() % 2 == 0) {
            int r = testRand() % static_cast<int>(p.fragTest + 1);
            if (r == 0) {
                traceLine(2, u"%s: return NIETIMEOUT due to fragmentation test\n", fn);
                timedOut = true;
                break;
            }
            int oh = hdr, ow = want;
            // Header and payload are received separately, so the draw cuts only one of them: 3
            // shortens a 4-byte header to 3, and 10 shortens a payload of 100 to 10.
            if (r < hdr)
                hdr = r;
            else
                want = std::min(want, r);
            traceLine(3, u"%s: fragmentation %d-%d -> %d-%d (%d)\n", fn, oh, ow, hdr, want, int(p.fragTest));
        }
        // As in the write: the TLS layer may hold decrypted bytes the socket does not show.
        const bool tls = h->mSSLState != 0;
        if (!first || (!tls && h->mBlockMode == 1 && timeout >= 0)) {
            int rc = NiIPeek(h, waitDirection, deadline.left());
            if (rc == NIETIMEOUT) {
                timedOut = true;
                break;
            }
            if (rc != 0) return rc;
        }
        unsigned char* target;
        unsigned count;
        if (hdr > 0) {
            // Continues behind the header bytes already stored: with 1 missing, the target is
            // mReadHdr + 3.
            target = c.mReadHdr + (4 - c.mReadHdrLen);
            count = static_cast<unsigned>(hdr);
        } else {
            target = buf + *out;
            uint32_t room = bufLen - *out;
            // Neither the message end nor the buffer end is passed: with 100 bytes pending and
            // room for 50, 50 are requested. Bytes of the following message stay in the socket.
            count = static_cast<unsigned>(std::min<uint32_t>(static_cast<uint32_t>(want), room));
        }
        unsigned got = 0;
        int src = SI_OK;
        if (tls) {
            // The state is checked in each round; until the session is connected the call returns
            // the result of that check and reads no application data.
            int crc = NiISSLCheckState(h, fn, __LINE__);
            if ((h->mSSLState & NI_SSL_CONNECTED) == 0) {
                traceLine(2, u"%s: in handshake SSLState %x  return rc %d\n", fn, unsigned(h->mSSLState),
                          crc);
                return crc;
            }
            int g = 0, io = 0, more = 0;
            int trc = NiISSLReadStep(h, target, static_cast<int>(count), deadline.left(), &g, &io, &more, fn,
                                     __LINE__);
            if ((trc == 0 && g > 0) || trc == NI_SSSLRC_CONN_CLOSED) {
                got = static_cast<unsigned>(g);  // 0 after the peer's close
            } else if (trc == 0 || trc == NI_SSSLRC_EWOULDBLOCK) {
                hdlLine(h, u"%s: hdl %d %s would block (io %x)\n", fn, h->mHdl, u"VunSSLReadNB",
                        unsigned(io));
                if (deadlineSpent(timeout, deadline)) {
                    timedOut = true;
                    break;
                }
                // A record without application data: read on at once.
                first = trc == 0;
                // A TLS read can be held up by output, so the layer's own request decides the
                // direction of the next wait.
                waitDirection = tlsWaitDirection(io);
                continue;
            } else {
                *out = 0xFFFFFFFFu;
                return NiISSLtoNiErr(trc);
            }
        } else {
            do src = niIoHooks.recv(s, target, count, 0, &got);
            while (src == SI_EINTR);
        }
        if (src == SI_ETIMEOUT) {
            // As in the write, only a would-block result that follows a wait is worth counting.
            if (h->mBlockMode == 1 || !first)
                unexpectedBlock(h, &errCountRead, fn, u"SiRecv");
            else
                hdlLine(h, u"%s: hdl %d %s would block (errno=EAGAIN)\n", fn, h->mHdl, u"SiRecv");
            if (timeout == 0 || (timeout > 0 && deadline.left() == 0)) {
                timedOut = true;
                break;
            }
            first = false;
            continue;
        }
        if (src != SI_OK) {
            // The address and size of the target are logged because EFAULT concerns the memory
            // passed in, and the general mapping below does not show them.
            if (s->lastError == EFAULT)
                errLine(__LINE__, u"%s: recv(%d,%p,%d,0) caused EFAULT\n", fn, s->socketNo,
                        static_cast<void*>(target), int(count));
            int rc = NiISystemError(src, SI_FN_SiRecv, h, s, s->lastError, nullptr, nullptr, nullptr, fn,
                                    kNiFile, __LINE__, 1);
            *out = 0xFFFFFFFFu;
            return rc == NIEINVAL ? NIEINTERN : rc;
        }
        // At this point count is above zero, as an empty or full buffer has returned earlier, so
        // zero bytes mean that the peer closed the stream. It is passed with traceIt 0, because a
        // close is a normal end.
        if (got == 0) {
            s->lastError = 0;
            int rc = NiISystemError(SI_ECONN_BROKEN, SI_FN_SiRecv, h, s, 0, nullptr, nullptr, nullptr, fn,
                                    kNiFile, __LINE__, 0);
            *out = 0;
            return rc;
        }
        ++packets;
        const int g = static_cast<int>(got);
        bool complete = false;
        // A raw read is complete with whatever arrived; a framed one only when the received bytes
        // match the pending payload.
        if (raw || (hdr == 0 && g == c.mPendDataLenToRead)) {
            *out += got;
            c.mReadHdrLen = 0;
            c.mPendDataLenToRead = 0;
            complete = true;
        } else if (hdr > 0 && g == c.mReadHdrLen) {
            c.mReadHdrLen = 0;
            // Assembles the big-endian length: the bytes 0, 0, 1, 2 give 258.
            uint32_t L = uint32_t(c.mReadHdr[0]) << 24 | uint32_t(c.mReadHdr[1]) << 16 |
                         uint32_t(c.mReadHdr[2]) << 8 | c.mReadHdr[3];
            if (lastHdrPiece > 0 || g < 4)
                hdlLine(h, u"%s: hdl %d received fragmented hdr (rcd=%d,pac=%d,len=%d)\n", fn, h->mHdl, g,
                        packets, int(L));
            // The pending length is a signed 32-bit value, so 0x80000000 and above cannot be kept.
            // The handle's own limit applies only when it is not zero. Plain text starting with
            // "HTTP" reads as 0x48545450, which only that limit can catch. The handle is then
            // marked broken, and transferStart refuses later transfers.
            if (static_cast<int32_t>(L) < 0 || (h->mMaxValidPacketLen != 0 && L > h->mMaxValidPacketLen)) {
                VUN_UTF16 peer[128];
                peerText(h, peer, 128);
                uint16_t lport = 0;
                NiIGetSockName(h, s, nullptr, &lport, nullptr, 0);
                niErrSet(__LINE__, NIEINTERN, u"%s: invalid data (0x%x/0x%x); probably RAW_IO", fn, L,
                         h->mMaxValidPacketLen);
                errLine(__LINE__, u"%s: invalid data (0x%x/0x%x;mode=%d;hdl %d;peer=%s;local=%d)\n", fn, L,
                        h->mMaxValidPacketLen, int(mode), h->mHdl, peer, int(SiNtoHs(lport)));
                // The payload that follows would be read as the next header.
                c.mBroken = 1;
                return NIEINTERN;
            }
            c.mPendDataLenToRead = static_cast<int32_t>(L);
            // An empty message ends with its header: the call returns 0 with *out at 0.
            if (L == 0) complete = true;
            // A read with an empty buffer fetches just the header. The length is then pending,
            // NiIPending can tell it, and the next call reads the payload into a buffer of the
            // right size.
            if (bufLen == 0 && !complete) return NIETOO_SMALL;
        } else if (hdr == 0 && g < c.mPendDataLenToRead) {
            *out += got;
            c.mPendDataLenToRead -= g;
            // The buffer is full but the message is not finished. With a buffer of 50 and a
            // message of 100, 50 bytes are delivered and 50 stay pending for the next call.
            if (*out == bufLen) {
                VUN_UTF16 peer[128];
                peerText(h, peer, 128);
                traceLine(2, u"%s: hdl %d receive reached bufferLen (rcd=%d,pnd=%d,pac=%d), peer=%s\n", fn,
                          h->mHdl, int(*out), c.mPendDataLenToRead, packets, peer);
                niErrSet(__LINE__, NIETOO_SMALL, u"%s: hdl %d buffer too small (%d<%d), peer=%s", fn, h->mHdl,
                         int(bufLen), int(*out) + c.mPendDataLenToRead, peer);
                return NIETOO_SMALL;
            }
            traceTo(NiIEntryTf(h), levelFor(h, 2, 3),
                    u"%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d)\n", fn, h->mHdl, int(*out),
                    c.mPendDataLenToRead, packets);
        } else if (hdr > 0 && g < c.mReadHdrLen) {
            c.mReadHdrLen = static_cast<unsigned char>(c.mReadHdrLen - g);
            lastHdrPiece = g;
            traceTo(NiIEntryTf(h), levelFor(h, 2, 3),
                    u"%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d,pac=%d)\n", fn, h->mHdl, g,
                    int(c.mReadHdrLen), packets);
        } else {
            niErrSet(__LINE__, NIEINTERN, u"%s: more data received as buffer length (%d>%d+%d)", fn, g, hdr,
                     want);
            errLine(__LINE__, u"%s: more data received as buffer length (%d>%d+%d;hdl %d)\n", fn, g, hdr,
                    want, h->mHdl);
            return NIEINTERN;
        }
        if (complete) break;
        // With mSingleRead set, one receive per call is the limit; an unfinished message is then
        // returned as NIETIMEOUT even if time is left.
        if (c.mSingleRead == 1) {
            timedOut = true;
            break;
        }
        first = true;
    }
    if (timedOut) {
        if (raw)
            hdlLine(h, u"%s: raw read for hdl %d timed out (%dms)\n", fn, h->mHdl, timeout);
        else if (c.mReadHdrLen == 4)
            hdlLine(h, u"%s: read for hdl %d timed out (%dms)\n", fn, h->mHdl, timeout);
        else if (c.mReadHdrLen != 0)
            hdlLine(h, u"%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d)\n", fn, h->mHdl,
                    4 - int(c.mReadHdrLen), int(c.mReadHdrLen));
        else
            hdlLine(h, u"%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d,%s,%dms)\n", fn, h->mHdl,
                    int(*out), c.mPendDataLenToRead, packets, kModeText[mode], timeout);
        return NIETIMEOUT;
    }
    c.mBytesIn += *out;
    ++c.mMsgsIn;
    hdlLine(h, u"%s: hdl %d received data (rcd=%d,pac=%d,%s)\n", fn, h->mHdl, int(*out), packets,
            kModeText[mode]);
    return 0;
}

int NiIPeek(NITAB* h, unsigned char direction, int timeout) {
    static const VUN_UTF16 fn[] = u"NiIPeek";
    SI_SOCK* s = &h->con.mSocket;
    const VUN_UTF16 letter = direction == SI_PEEK_RD ? u'r' : u'w';
    // The wait runs inside watchedWait. Any direction other than SI_PEEK_RD is treated as waiting
    // to write.
    int src = watchedWait(
        timeout, [&] { return SiPeek(s, direction == SI_PEEK_RD ? SI_PEEK_RD : SI_PEEK_WR, timeout); });
    if (src == SI_OK) {
        traceTo(NiIEntryTf(h), levelFor(h, 1, 3), u"%s: peek successful for hdl %d (%c)\n", fn, h->mHdl,
                letter);
        return 0;
    }
    // These failures of the wait itself return 0, so the caller goes on to its send or receive. A
    // result of 0 therefore means that an attempt may be made, not that the socket is ready.
    if (src == SI_EINVAL || src == SI_EINVAL_SOCK || src == SI_EINTERN) {
        hdlLine(h, u"%s: peek for hdl %d failed (%c; rc=%d)\n", fn, h->mHdl, letter, src);
        return 0;
    }
    if (src == SI_ETIMEOUT) {
        traceTo(NiIEntryTf(h), levelFor(h, 1, 3), u"%s: peek for hdl %d timed out (%c; %dms)\n", fn, h->mHdl,
                letter, timeout);
        return NIETIMEOUT;
    }
    VUN_UTF16 extra[32];
    // Direction and timeout reach the trace line only; NiISystemError does not put this text into
    // the error record.
    sprintf_sU16(extra, 32, u"%c; %d", letter, timeout);
    return NiISystemError(src, SI_FN_SiPeek, h, s, s->lastError, extra, nullptr, nullptr, fn, kNiFile,
                          __LINE__, 1);
}

// With a buffer layer attached and direct 0, that layer is asked. Otherwise the result is the
// payload still owed on the chosen side, with missing header bytes not counted: a read that has
// only part of its header gives 0.
int NiIPending(NITAB* h, unsigned char readSide, unsigned char direct) {
    if (h->con.mpXhdl != nullptr && direct == 0) {
        int count = 0;
        NiBufICheck(h, h->con.mpXhdl, 0, &count, readSide);
        return count;
    }
    return readSide == 1 ? h->con.mPendDataLenToRead : h->con.mPendDataLenToWrite;
}
