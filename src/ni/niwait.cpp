// Waits over socket masks and poll entries; keep-alive probes, handle status,
// packet limit and shutdown.
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "runtime/u16printf.h"

// Provides the NI waits, over select masks in NiISelect and over poll entries in NiIPoll, and
// small operations on a single handle. Both waits start again after an interrupting signal and end
// with 0 for ready, NIETIMEOUT for nothing ready, or NIEINTERN for a failure already passed to
// NiISystemError. The keep-alive calls share mCheckStat and mCheckPending in the handle: NiICheck2
// sends a ping on one call and takes up answers on later ones, while NiICheck2Cancel drops that
// state. pollRetrying polls through this pointer, so another function of the same signature can
// stand in for SiPoll.
int (*niPollHook)(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* readyOut, int* errOut) = SiPoll;

namespace {

using namespace ni_internal;

constexpr int kNiwaitEagainLimit = 5000;

// Writes the members of a mask as one trace line, built from several pieces under DpLock so that
// other threads holding to the lock cannot split it.
void dumpMask(const SI_FD_MASK* mask, const VUN_UTF16* fn, int level, const VUN_UTF16* head,
              const VUN_UTF16* nullText) {
    if (mask == nullptr) {
        traceLine(level, nullText, fn);
        return;
    }
    DpLock();
    // EntLev carries the level for these pieces and must go back to 2 before the lock is released.
    EntLev = level;
    // One line: only its first piece may bring a time stamp.
    DpTrc(tf.load(), head, fn);
    // Each word of bits holds 32 descriptors, so fd 37 is bit 5 of word 1.
    for (int fd = 0; fd < SI_FD_SETSIZE; ++fd)
        if (mask->bits[fd / 32] & (1u << (fd % 32))) DpTrcNoTiNoThr(tf.load(), u"%d ", fd);
    DpTrcNoTiNoThr(tf.load(), u"\n");
    EntLev = 2;
    DpUnlock();
}

void dumpMasks(const SI_FD_MASK* r, const SI_FD_MASK* w, const VUN_UTF16* fn, int level) {
    if (ct_level < level) return;
    traceLine(level, u"%s: maximum fd=%d\n", fn, g_maxSocketNo.load());
    dumpMask(r, fn, level, u"%s: fds in read-mask: ", u"%s: read-mask is NULL\n");
    dumpMask(w, fn, level, u"%s: fds in write-mask: ", u"%s: write-mask is NULL\n");
}

const uint8_t kPing[8] = {'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
const uint8_t kPong[8] = {'N', 'I', '_', 'P', 'O', 'N', 'G', 0};

}  // namespace

namespace ni_internal {
namespace {
int64_t wallSeconds() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}
}  // namespace

int64_t (*niWallSeconds)() = wallSeconds;

SlowWaitWatch::SlowWaitWatch(int timeoutMs) : mTimeoutMs(timeoutMs), mLimit(ni_params.pollTrcLimit) {
    // The clock is read only when a limit is set and the wait is finite; overran tests the same
    // two conditions before it uses mBefore.
    if (mLimit != 0 && mTimeoutMs >= 0) mBefore = niWallSeconds();
}

bool SlowWaitWatch::overran(int* passed, int* limit) const {
    if (mLimit == 0 || mTimeoutMs < 0) return false;
    auto seconds = unsigned(niWallSeconds() - mBefore);
    // The time-out is rounded to the nearest second and the limit added. With 1500 ms and a limit
    // of 2 the bound is 2000 / 1000 + 2 = 4, so 4 seconds still pass and 5 count as an overrun.
    if (seconds <= (unsigned(mTimeoutMs) + 500) / 1000 + mLimit) return false;
    *passed = int(seconds);
    *limit = int(mLimit);
    return true;
}

// An interrupted poll is repeated without limit, one that reports SI_ETIMEOUT (EAGAIN) is repeated
// until the counter reaches 5000, and every other result ends the loop at once. A poll that merely
// ran out of time comes back as SI_OK with *ready at 0.
int pollRetrying(SI_POLL_FD* fds, unsigned count, int timeout, unsigned* ready, int* err,
                 const VUN_UTF16* fn) {
    int src;
    int eagain = 0;
    for (;;) {
        src = watchedWait(timeout, [&] { return niPollHook(fds, count, timeout, ready, err); });
        if (src == SI_EINTR) continue;
        // The counter goes up before the test, so the 5000th SI_ETIMEOUT falls through to the
        // break and is returned as the result.
        if (src == SI_ETIMEOUT && ++eagain < kNiwaitEagainLimit) continue;
        break;
    }
    if (eagain > 0)
        errLine(__LINE__, u"%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", fn, eagain,
                kNiwaitEagainLimit);
    if (src == SI_EINVAL)
        errLine(__LINE__, u"%s: poll(%p,%d,%d) caused EFAULT\n", fn, static_cast<void*>(fds), int(count),
                timeout);
    return src;
}
}  // namespace ni_internal

int NiISelect(SI_FD_MASK* readMask, SI_FD_MASK* writeMask, int timeout, uint32_t* ready,
              unsigned char traceIt) {
    static const VUN_UTF16 fn[] = u"NiISelect";
    if (traceIt) {
        if (timeout < 0)
            traceLine(3, u"%s: timeout NI_BLOCK\n", fn);
        else
            traceLine(3, u"%s: timeout %dms\n", fn, timeout);
        dumpMasks(readMask, writeMask, fn, 3);
    }
    unsigned count = 0;
    int err = 0;
    int src;
    do
        src = watchedWait(timeout, [&] {
            // select wants the highest descriptor number plus one; it is taken from the
            // process-wide g_maxSocketNo and not worked out from the masks.
            return SiSelect(g_maxSocketNo.load() + 1, readMask, writeMask, nullptr, timeout, &count, &err);
        });
    while (src == SI_EINTR);
    if (src == SI_OK) {
        if (ready != nullptr) *ready = count;
        if (count > 0) return 0;
        // A timeout of 0 only asks for the present state, so finding nothing is not traced as a
        // time-out.
        if (traceIt && timeout != 0) traceLine(3, u"%s: TIMEOUT occured (%dms)\n", fn, timeout);
        return NIETIMEOUT;
    }
    // Dumped at level 1 whatever traceIt says, so the trace shows which descriptors were in the
    // masks.
    if (src == SI_EINVAL_SOCK) dumpMasks(readMask, writeMask, fn, 1);
    NiISystemError(src, SI_FN_SiSelect, nullptr, nullptr, err, nullptr, nullptr, nullptr, fn, kNiFile,
                   __LINE__, 1);
    return NIEINTERN;
}

void DumpPFDS(const SI_POLL_FD* fds, uint32_t count, int level, const VUN_UTF16* tag) {
    if (ct_level < level) return;
    DpLock();
    EntLev = level;
    DpTrc(tf.load(), u"pfd at %p: (%s)\n", static_cast<const void*>(fds), tag != nullptr ? tag : u"-");
    for (uint32_t i = 0; i < count; ++i) {
        // One line per entry: only its first piece may bring a time stamp.
        DpTrc(tf.load(), u"index %d: sock %d, events = 0x%x revents = 0x%x (", int(i), fds[i].fd,
              unsigned(fds[i].events), unsigned(fds[i].revents));
        // The bits are tested one by one, so an entry with both POLLIN and POLLHUP prints both
        // names.
        if (fds[i].revents & SI_POLLIN) DpTrcNoTiNoThr(tf.load(), u"POLLIN ");
        if (fds[i].revents & SI_POLLOUT) DpTrcNoTiNoThr(tf.load(), u"POLLOUT ");
        if (fds[i].revents & SI_POLLHUP) DpTrcNoTiNoThr(tf.load(), u"POLLHUP ");
        if (fds[i].revents & SI_POLLERR) DpTrcNoTiNoThr(tf.load(), u"POLLERR ");
        DpTrcNoTiNoThr(tf.load(), u"... \n");
    }
    EntLev = 2;
    DpUnlock();
}

int NiIPoll(SI_POLL_FD* fds, uint32_t count, int timeout, uint32_t* ready) {
    static const VUN_UTF16 fn[] = u"NiIPoll";
    if (timeout < 0)
        traceLine(3, u"%s: timeout NI_BLOCK\n", fn);
    else
        traceLine(3, u"%s: timeout %dms\n", fn, timeout);
    DumpPFDS(fds, count, 2, u"IN");
    unsigned n = 0;
    int err = 0;
    int src = pollRetrying(fds, count, timeout, &n, &err, fn);
    if (src != SI_OK) {
        NiISystemError(src, SI_FN_SiPoll, nullptr, nullptr, err, nullptr, nullptr, nullptr, fn, kNiFile,
                       __LINE__, 1);
        return NIEINTERN;
    }
    if (ready != nullptr) *ready = n;
    if (n > 0) {
        DumpPFDS(fds, count, 2, u"OUT");
        return 0;
    }
    if (timeout != 0) traceLine(3, u"%s: TIMEOUT occured (%d ms)\n", fn, timeout);
    return NIETIMEOUT;
}

// Sends the 8-byte ping for kind 1 and the pong for any other kind. offset lets a plain handle
// send in parts: if the first call gets 3 bytes out before its time-out, *offset grows by 3 and
// the next call starts at byte 3 with 5 to go.
int NiICheck(NITAB* h, int timeout, unsigned char kind, uint32_t* offset) {
    static const VUN_UTF16 fn[] = u"NiICheck";
    const uint8_t* msg = kind == 1 ? kPing : kPong;
    uint32_t start = offset != nullptr ? *offset : 0;
    // Keeps 8 - start from wrapping round, since the subtraction is unsigned.
    if (start > 8) start = 8;
    // A handle with buffer data sends through the buffer layer; on that path *offset is read but
    // not moved on.
    if (h->con.mpXhdl != nullptr) {
        int rc = NiBufIWriteUserMsg(h, h->con.mpXhdl, msg + start, static_cast<int>(8 - start), timeout);
        if (rc != 0) {
            errLine(__LINE__, u"%s: NiBufIWriteUserMsg failed (rc=%d)\n", fn, rc);
            return rc;
        }
    } else {
        uint32_t written = 0;
        int rc = NiIWrite(h, msg + start, 8 - start, timeout, NI_MESG_IO, &written);
        // Only a caller that passed offset can resume, so without it a time-out is handled as a
        // failed write.
        if (rc == NIETIMEOUT && offset != nullptr) {
            traceLine(2, u"%s: send incomplete (%d)\n", fn, int(written));
            *offset += written;
            return NIETIMEOUT;
        }
        if (rc != 0) {
            errLine(__LINE__, u"%s: NiIWrite failed (rc=%d)\n", fn, rc);
            return rc;
        }
    }
    hdlLine(h, u"%s: hdl %d sent %s to partner\n", fn, h->mHdl, kind == 1 ? u"NI_PING" : u"NI_PONG");
    return 0;
}

namespace {
int mixedUsage(NITAB* h, const VUN_UTF16* fn) {
    niErrSet(__LINE__, NIEINVAL, u"%s: mixed usage of hdl %d with NiCheck()", fn, h->mHdl);
    errLine(__LINE__, u"%s: mixed usage of hdl %d with NiCheck()\n", fn, h->mHdl);
    return NIEINVAL;
}
int illegalStatus(NITAB* h, const VUN_UTF16* fn) {
    niErrSet(__LINE__, NIEINVAL, u"%s: hdl %d in illegal status %d", fn, h->mHdl, int(h->con.mCheckStat));
    errLine(__LINE__, u"%s: hdl %d in illegal status %d\n", fn, h->mHdl, int(h->con.mCheckStat));
    return NIEINVAL;
}
}  // namespace

// Does not wait for the partner's answer. Status 0 sends a ping and moves to 2; in status 2 a call
// returns NIENO_ANSWER or takes one off mCheckPending and gives the rest in *collectable. Status 1
// is refused as belonging to NiCheck().
int NiICheck2(NITAB* h, int timeout, uint32_t* collectable) {
    static const VUN_UTF16 fn[] = u"NiICheck2";
    *collectable = 0;
    auto& c = h->con;
    if (c.mCheckStat == 1) return mixedUsage(h, fn);
    if (c.mCheckStat > 2) return illegalStatus(h, fn);
    if (c.mCheckStat == 0) {
        c.mCheckStat = 2;
        c.mCheckPending = 0;
        int rc = NiICheck(h, timeout, 1, nullptr);
        if (rc != 0) return rc;
        hdlLine(h, u"%s: hdl %d sent NI_PING to partner\n", fn, h->mHdl);
        return 0;
    }
    if (c.mCheckPending == 0) {
        hdlLine(h, u"%s: no answer since last NiCheck2 call\n", fn);
        return NIENO_ANSWER;
    }
    --c.mCheckPending;
    hdlLine(h, u"%s: number of pending messages: %d\n", fn, int(c.mCheckPending));
    // With mCheckPending at 2, one call leaves 1 in *collectable and stays in status 2; the next
    // leaves 0 and returns to status 0, so the call after that sends a new ping.
    if (c.mCheckPending == 0) c.mCheckStat = 0;
    *collectable = c.mCheckPending;
    return 0;
}

// Ends an exchange begun by NiICheck2. Status 0 is accepted and left alone, so a caller need not
// know whether a ping is open.
int NiICheck2Cancel(NITAB* h) {
    static const VUN_UTF16 fn[] = u"NiICheck2Cancel";
    switch (h->con.mCheckStat) {
        case 0:
            return 0;
        case 1:
            return mixedUsage(h, fn);
        case 2:
            hdlLine(h, u"%s: reset hdl %d from status NI_CHECKINT\n", fn, h->mHdl);
            h->con.mCheckStat = 0;
            h->con.mCheckPending = 0;
            return 0;
        default:
            return illegalStatus(h, fn);
    }
}

// Looks at one byte without taking it from the socket. Both 0 (data waiting) and NIETIMEOUT
// (nothing waiting) mean no fault was found; NIECONN_BROKEN means the connection was closed,
// NIEINVAL that another error is pending.
int NiIHdlGetStatus(NITAB* h) {
    static const VUN_UTF16 fn[] = u"NiIHdlGetStatus";
    SI_SOCK* s = &h->con.mSocket;
    // Peeking without waiting leaves the block mode alone, so a thread using
    // the other direction is not disturbed.
    unsigned char scratch = 0;
    unsigned got = 0;
    int src;
    do src = SiRecv(s, &scratch, 1, SI_MSG_PEEK | MSG_DONTWAIT, &got);
    while (src == SI_EINTR);
    const int level = 3;
    if (src == SI_OK && got > 0) {
        traceLine(level, u"%s: hdl %d/sock %d ok, data pending (len=%d)\n", fn, h->mHdl, s->socketNo,
                  int(got));
        return 0;
    }
    // A successful receive of 0 bytes is how a stream socket shows that the peer has closed its
    // side.
    if (src == SI_OK) {
        NiITracePeerAddr(h, 0, 0, 0, level,
                         u"%s: hdl %d/sock %d connection has been closed by remote peer %%s\n", fn, h->mHdl,
                         s->socketNo);
        return NIECONN_BROKEN;
    }
    // MSG_DONTWAIT turns an empty queue into this code, so here it is a good result.
    if (src == SI_ETIMEOUT) {
        traceLine(level, u"%s: hdl %d/sock %d ok, no data pending\n", fn, h->mHdl, s->socketNo);
        return NIETIMEOUT;
    }
    VUN_UTF16 text[128];
    SiGetErrorText(s->lastError, text, 128);
    if (src == SI_ECONN_BROKEN) {
        NiITracePeerAddr(h, 0, 0, 0, level, u"%s: hdl %d/sock %d connection %%s has been closed (%d: %s)\n",
                         fn, h->mHdl, s->socketNo, s->lastError, text);
        return NIECONN_BROKEN;
    }
    NiITracePeerAddr(h, 0, 0, 0, level, u"%s: hdl %d/sock %d connection %%s has pending error (%d: %s)\n", fn,
                     h->mHdl, s->socketNo, s->lastError, text);
    return NIEINVAL;
}

namespace ni_internal {
// Returns 0 for a handle that may have a packet limit; callers hand on any other result unchanged.
int refuseListen(const NITAB* h, const VUN_UTF16* fn) {
    if (h->mType == NI_LISTEN)
        return paramInvalid(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)",
                            u"%s: parameter invalid (pHdl->mType == NI_LISTEN)\n", fn);
    if (h->mType == NI_RI_LISTEN)
        return paramInvalid(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)",
                            u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)\n", fn);
    return 0;
}
}  // namespace ni_internal

int NiIHdlSetMaxValidPacketLen(NITAB* h, uint32_t len) {
    static const VUN_UTF16 fn[] = u"NiIHdlSetMaxValidPacketLen";
    traceLine(2, u"%s: new len %u for hdl %d\n", fn, unsigned(len), h->mHdl);
    if (int rc = refuseListen(h, fn)) return rc;
    h->mMaxValidPacketLen = len;
    return 0;
}

int NiIHdlGetMaxValidPacketLen(NITAB* h, uint32_t* len) {
    static const VUN_UTF16 fn[] = u"NiIHdlGetMaxValidPacketLen";
    *len = 0;
    if (int rc = refuseListen(h, fn)) return rc;
    *len = h->mMaxValidPacketLen;
    return 0;
}

// how follows the system's shutdown call: 0 ends receiving, 1 ends sending, 2 ends both. The
// handle itself is not closed here.
int NiIShutdownHandle(NITAB* h, int how) {
    static const VUN_UTF16 fn[] = u"NiIShutdownHandle";
    if (h->mType == NI_CONN_WAIT)
        hdlLine(h, u"%s: called while waiting for connection for hdl %d\n", fn, h->mHdl);
    if (how < 0 || how > 2) {
        niErrSet(__LINE__, NIEINVAL, u"%s: invalid howTo %d", fn, how);
        errLine(__LINE__, u"%s: invalid howTo %d for hdl %d\n", fn, how, h->mHdl);
        return NIEINVAL;
    }
    SI_SOCK* s = &h->con.mSocket;
    int src;
    do src = SiShutdown(s, how);
    while (src == SI_EINTR);
    // The socket has already lost its connection, so there is nothing left to shut down; this is
    // traced and the call still returns 0.
    if (src == SI_EINVAL) {
        traceLine(2, u"%s: hdl %d not connected anymore (socket %d; howTo=%d; sirc=%d; errno=%d)\n", fn,
                  h->mHdl, s->socketNo, how, src, s->lastError);
    } else if (src != SI_OK) {
        return NiISystemError(src, SI_FN_SiShutdown, h, s, s->lastError, nullptr, nullptr, nullptr, fn,
                              kNiFile, __LINE__, 1);
    }
    // Shows the directions that were shut: r- for 0, -w for 1, rw for 2.
    hdlLine(h, u"%s: shutdown %c%c of hdl %d\n", fn, how == 1 ? u'-' : u'r', how == 0 ? u'-' : u'w', h->mHdl);
    return 0;
}
