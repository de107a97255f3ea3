// The out-queue of a buffered handle (its ready part and user part), the
// private write of the layer's own messages, and the public send and receive.
#include <cstring>

#include "ni/buf/buf_support.h"
#include "runtime/u16strtol.h"

namespace {

using namespace nibuf;

// While the layer's own handshake is open, messages go out framed as NI_MESG_IO whatever the talk
// mode; mTalkmode takes effect once mHandshake is back at 0.
unsigned char writeMode(const NI_XHDL* x) { return x->mHandshake > 0 ? NI_MESG_IO : x->mTalkmode; }

// True from the moment any TLS state bit is set until NI_SSL_CONNECTED joins them; a state of 0
// means a plain connection.
bool tlsHandshakeRunning(const NITAB* h) {
    return h->mSSLState != 0 && (h->mSSLState & NI_SSL_CONNECTED) == 0;
}

// What the receive waits for while output is ready: during a TLS handshake
// only the direction the TLS layer asks for, since a socket that is always
// writable would wake the wait at once for a push that cannot go on.
short handshakeWaitEvents(const NITAB* h) {
    const uint16_t in = SI_POLLIN | SI_POLLPRI;
    uint16_t events = in | SI_POLLOUT;
    // With only NI_SSL_WANT_READ set, the result is SI_POLLIN | SI_POLLPRI without SI_POLLOUT.
    // With no want flag set, or outside a handshake, all three events stay in.
    if (tlsHandshakeRunning(h) && (h->mSSLState & (NI_SSL_WANT_READ | NI_SSL_WANT_WRITE)) != 0) {
        events = 0;
        if (h->mSSLState & NI_SSL_WANT_READ) events |= in;
        if (h->mSSLState & NI_SSL_WANT_WRITE) events |= SI_POLLOUT;
    }
    return static_cast<short>(events);
}

// The core's write of one message in the record's mode. A raw write cut by the
// time-out leaves no framing state behind: its rest is sent as bytes later.
int coreWrite(NITAB* h, NI_XHDL* x, const unsigned char* data, uint32_t len, int timeout, uint32_t* written) {
    unsigned char mode = writeMode(x);
    int rc = NiIWrite(h, data, len, timeout, mode, written);
    if (rc == NIETIMEOUT && mode == NI_RAW_IO) h->con.mPendDataLenToWrite = 0;
    return rc;
}

// Takes b out of the list but leaves mpCurrOut and mpNextUser alone, so the caller must move those
// first. It also clears b's links, so a neighbour that is still needed has to be read before the
// call.
void unlink(NI_XHDL* x, NIBUFFER* b) {
    if (b->pPrev != nullptr) b->pPrev->pNext = b->pNext;
    if (b->pNext != nullptr) b->pNext->pPrev = b->pPrev;
    if (x->mpOutQueue == b) x->mpOutQueue = b->pNext;
    b->pNext = b->pPrev = nullptr;
}

// mpOutQueue points at the newest message; pNext leads to older ones and pPrev to newer ones.
// Sending therefore starts at the far end and walks along pPrev.
void linkNewest(NI_XHDL* x, NIBUFFER* b) {
    b->pPrev = nullptr;
    b->pNext = x->mpOutQueue;
    if (x->mpOutQueue != nullptr) x->mpOutQueue->pPrev = b;
    x->mpOutQueue = b;
}

// At the end of the ready part: before the user part's oldest message, or newest.
void linkReady(NI_XHDL* x, NIBUFFER* b) {
    // The list reads, newest to oldest: user part, mpNextUser, ready part, mpCurrOut. With U2, U1,
    // R1 queued, b lands between U1 and R1, so it goes out after R1 but ahead of every waiting
    // user message.
    if (NIBUFFER* u = x->mpNextUser; u != nullptr) {
        b->pPrev = u;
        b->pNext = u->pNext;
        if (u->pNext != nullptr) u->pNext->pPrev = b;
        u->pNext = b;
    } else {
        linkNewest(x, b);
    }
}

// TLS output still pending after the queue: one write step of the TLS layer.
int continueSslWrite(NITAB* h, int timeout, const VUN_UTF16* fn, int line) {
    if (!NiBufHasPendingSslWrite(h)) return 0;
    int rc = NiISSLWritePending(h, timeout, fn, line);
    // A time-out only means that the TLS layer has more to write later, so it is returned without
    // a trace line.
    if (rc != 0 && rc != NIETIMEOUT)
        ni_internal::traceLine(1, u"%s: hdl %d got invalid state from SSL layer rc = %d\n", fn, h->mHdl, rc);
    return rc;
}

}  // namespace

// Waiting user messages alone do not count as ready. An empty queue can still give true when an
// established TLS connection has output pending.
bool NiBufIHasReadyBuffers(NITAB* h, NI_XHDL* x) {
    return x->mpCurrOut != nullptr || NiBufHasPendingSslWrite(h);
}

int NiBufICheckError(NITAB* h, NI_XHDL* x) {
    static const VUN_UTF16 pFuncName[] = u"NiBufICheckError";
    // In this state mpReadyIn holds a stored error report instead of a received message.
    if (x->mStat != NIBUF_ERR) return 0;
    NIBUFFER* copy = x->mpReadyIn;
    if (copy == nullptr || isPingMarker(copy)) {
        errSet(__LINE__, NIEINTERN, u"%s: buffer of hdl %d in stat err without errinfo", pFuncName, h->mHdl);
        return NIEINTERN;
    }
    int rc = 0;
    // The report is UTF-16 text and len counts bytes, so 200 bytes are passed on as 100
    // characters.
    if (ErrCpTo(reinterpret_cast<const VUN_UTF16*>(copy->data), static_cast<int>(copy->len / 2)) == 0) {
        const VUN_UTF16* rcText = ErrGetFld(ERR_FLD_RC);
        rc = rcText != nullptr ? static_cast<int>(strtolU16(rcText, nullptr, 10)) : 0;
    }
    // An error state must not come back as 0, so a report that cannot be copied, or has no usable
    // return code, counts as NIEINTERN.
    if (rc == 0) rc = NIEINTERN;
    hdlTrace(h, 3, u"%s: setting errInfo for hdl %d (rc=%d)\n", pFuncName, h->mHdl, rc);
    // The report is handed out once. mStat is not reset here, so a further call that finds no new
    // report returns NIEINTERN.
    x->mpReadyIn = nullptr;
    NiBufFree(&copy);
    return rc;
}

// Writes the ready part from oldest to newest and stops at the first message that does not go out
// whole. One deadline covers all the writes, so a long queue cannot stretch the caller's time-out.
// User messages are not touched.
int NiBufISendReadyQueue(NITAB* h, NI_XHDL* x, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISendReadyQueue";
    Deadline deadline(timeout);
    if (h->mSSLState & NI_SSL_ACTIVE) {
        // An unfinished TLS handshake returns NIETIMEOUT here, before any queued byte is written,
        // and the queue stays as it is.
        if (int rc = NiISSLCheckState(h, pFuncName, __LINE__); rc != 0) {
            hdlTrace(h, 2, u"%s: SSL %s hdl %d (SSLState %x) rc %d\n", pFuncName,
                     rc == NIETIMEOUT ? u"HS" : u"error", h->mHdl, unsigned(h->mSSLState), rc);
            return rc;
        }
    }
    while (NIBUFFER* b = x->mpCurrOut) {
        x->mWritable = 0;
        uint32_t written = 0;
        int rc = coreWrite(h, x, b->data, b->len, deadline.left(), &written);
        if (rc == NIETIMEOUT) {
            // The message stays at the front, shortened to its unsent rest: of 100 bytes with 40
            // written, the next call starts at byte 40 and sends 60.
            b->data += written;
            b->len -= written;
            if (written > 0) x->mDataSent = 1;
            return NIETIMEOUT;
        }
        if (rc != 0) return rc;
        x->mDataSent = 1;
        // The next message is read before unlink clears b's links.
        x->mpCurrOut = b->pPrev;
        unlink(x, b);
        NiBufFree(&b);
        // The step to newer messages has reached the user part, or the end of the list when both
        // pointers are null. With U1, R2, R1 queued, sending R2 makes mpCurrOut equal to U1, which
        // is not ready yet, so mpCurrOut becomes null.
        if (x->mpCurrOut == x->mpNextUser) {
            x->mpCurrOut = nullptr;
            if (int urc = NiBufISelUpdate(h, x, nullptr, 0, 0); urc != 0) return urc;
            break;
        }
    }
    return continueSslWrite(h, deadline.left(), pFuncName, __LINE__);
}

// Sends one message of the layer, given either as a buffer or as data and len; a buffer takes
// precedence. NIETIMEOUT means that the unsent rest now waits in the ready part, so the caller
// must not send the message again.
int NiBufIPrivWrite(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, const unsigned char* data, uint32_t len,
                    int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIPrivWrite";
    if (ppBuffer != nullptr) {
        data = (*ppBuffer)->data;
        len = (*ppBuffer)->len;
    }
    Deadline deadline(timeout);
    uint32_t written = 0;
    // Ready output goes first; once it is out, the message follows in the same call.
    int rc = NiBufIHasReadyBuffers(h, x) ? NiBufISendReadyQueue(h, x, deadline.left()) : 0;
    if (rc == 0) {
        x->mWritable = 0;
        // During a TLS handshake nothing is written, so written stays 0 and the whole message is
        // queued below.
        rc = tlsHandshakeRunning(h) ? NIETIMEOUT : coreWrite(h, x, data, len, deadline.left(), &written);
    }
    if (rc != NIETIMEOUT) {
        // Sent or failed for good, the caller's buffer is used up either way.
        if (ppBuffer != nullptr) NiBufFree(ppBuffer);
        return rc;
    }
    NIBUFFER* rest = nullptr;
    if (ppBuffer != nullptr) {
        // The caller's buffer itself carries the rest: never a copy.
        rest = *ppBuffer;
        rest->data += written;
        rest->len -= written;
    } else if (int crc = NiBufICopyTo(h, x, &rest, data + written, len - written); crc != 0) {
        return crc;
    }
    // Only the first ready message becomes mpCurrOut. If older output is waiting, it keeps its
    // turn and the pointer stays.
    bool wasEmpty = x->mpCurrOut == nullptr;
    linkReady(x, rest);
    // The queue owns the buffer from here on; clearing the caller's pointer keeps it from being
    // freed twice.
    if (ppBuffer != nullptr) *ppBuffer = nullptr;
    hdlTrace(h, 3, u"%s: put buffer %p in ready-queue for hdl %d\n", pFuncName, static_cast<void*>(rest),
             h->mHdl);
    NiBufIDumpOutQueue(h, x, 3);
    if (wasEmpty) {
        x->mpCurrOut = rest;
        if (int urc = NiBufISelUpdate(h, x, nullptr, 0, 0); urc != 0) return urc;
    }
    return NIETIMEOUT;
}

// Two results look alike but differ in ownership: NIETIMEOUT means the queue was full and the
// message was not taken, while NIEQUE_FULL means it was queued and the sender should slow down.
int NiBufIAddToUserQueue(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, const unsigned char* data, uint32_t len) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIAddToUserQueue";
    if (x->mUserQueueLen >= x->mMaxUserQueLen) {
        hdlTrace(h, 2, u"%s: queue for hdl %d full (%d packets)\n", pFuncName, h->mHdl,
                 int(x->mUserQueueLen));
        return NIETIMEOUT;
    }
    NIBUFFER* b = nullptr;
    if (ppBuffer != nullptr) {
        b = *ppBuffer;
        *ppBuffer = nullptr;
    } else if (int rc = NiBufICopyTo(h, x, &b, data, len); rc != 0) {
        return rc;
    }
    linkNewest(x, b);
    // The first message of an empty user part is also its oldest, hence the next to be sent.
    if (x->mpNextUser == nullptr) x->mpNextUser = b;
    ++x->mUserQueueLen;
    if (x->mHandshake == 0)
        if (int rc = NiBufISelUpdate(h, x, nullptr, 0, 0); rc != 0) return rc;
    uint64_t heap = NiBufIHeapSize();
    hdlTrace(h, 2, u"%s: added buffer %p to out-queue (hdl %d, %d packets, heap %d)\n", pFuncName,
             static_cast<void*>(b), h->mHdl, int(x->mUserQueueLen), int(heap));
    NiBufIDumpOutQueue(h, x, 3);
    // The warning starts mWarnUserQueLen messages before the limit: with a maximum of 100 and a
    // margin of 10, it is returned from the 90th message on.
    if (x->mUserQueueLen + x->mWarnUserQueLen >= x->mMaxUserQueLen) {
        hdlTrace(h, 2, u"%s: out-queue for hdl %d down to %d packets\n", pFuncName, h->mHdl,
                 int(x->mMaxUserQueLen - x->mUserQueueLen));
        return NIEQUE_FULL;
    }
    // A limit of 0 switches the check off. The signed 64-bit difference goes negative when the
    // heap is past the limit, where an unsigned one would wrap to a large value.
    if (uint32_t limit = NiBufIHeapLimit(); limit != 0 && int64_t(limit) - int64_t(heap) <= 0) {
        hdlTrace(h, 2, u"%s: heap-space exhausted (%d > limit %d)\n", pFuncName, int(heap), int(limit));
        return NIEQUE_FULL;
    }
    return 0;
}

// Takes the oldest message out of the user part. With keep set it stays in the list and only the
// border moves, which makes it the newest ready message; otherwise it is unlinked and freed.
void NiBufIRemoveFromUserQueue(NITAB* h, NI_XHDL* x, unsigned char keep) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIRemoveFromUserQueue";
    NIBUFFER* b = x->mpNextUser;
    if (b == nullptr) return;
    // Must come before unlink, which clears pPrev.
    x->mpNextUser = b->pPrev;
    --x->mUserQueueLen;
    if (keep) {
        // If ready messages are already waiting, they are older and go first, so mpCurrOut keeps
        // pointing at them.
        if (x->mpCurrOut == nullptr) x->mpCurrOut = b;
    } else {
        unlink(x, b);
        NiBufFree(&b);
    }
    NiBufISelUpdateTraced(h, x, pFuncName);
    uint64_t heap = NiBufIHeapSize();
    if (x->mUserQueueLen > 0)
        hdlTrace(h, 3, u"%s: reduced user-queue (hdl %d, %d packets, heap now %d)\n", pFuncName, h->mHdl,
                 int(x->mUserQueueLen), int(heap));
    else
        hdlTrace(h, 3, u"%s: free user-queue (hdl %d, heap now %d)\n", pFuncName, h->mHdl, int(heap));
    // A list that is not empty must have at least one of the two pointers set.
    if (x->mpNextUser == nullptr && x->mpCurrOut == nullptr && x->mpOutQueue != nullptr) {
        errLine(__LINE__, u"%s: internal status error\n", pFuncName);
        x->mpOutQueue = nullptr;
    }
    NiBufIDumpOutQueue(h, x, 3);
}

// Pushes out as much as the time allows: first the layer's handshake, then the ready part, then
// the user messages one at a time. It returns 0 only with the queue empty and no TLS write
// pending.
int NiBufIEmptyOutQueue(NITAB* h, NI_XHDL* x, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIEmptyOutQueue";
    Deadline deadline(timeout);
    ni_internal::traceLine(2, u"%s: mHandshake %x mpCurrOut %p mpOutQueue %p mpNextUser %p\n", pFuncName,
                           unsigned(x->mHandshake), static_cast<void*>(x->mpCurrOut),
                           static_cast<void*>(x->mpOutQueue), static_cast<void*>(x->mpNextUser));
    if (x->mHandshake > 0) {
        int rc = NiBufIFinishHandshake(h, x, deadline.left());
        if (rc == NIEPING) {
            // The ping is remembered for the next NiBufReceive, but a message already waiting in
            // the slot is not overwritten.
            if (x->mpReadyIn == nullptr) x->mpReadyIn = &NIPING_BUFFER;
            return NIETIMEOUT;
        }
        if (rc != 0 && rc != NIEACCEPT) return rc;
    }
    if (NiBufIHasReadyBuffers(h, x))
        if (int rc = NiBufISendReadyQueue(h, x, deadline.left()); rc != 0) return rc;
    while (x->mpOutQueue != nullptr) {
        // User messages wait until the layer's handshake is over; the ready part above was allowed
        // to go out before that.
        if (x->mHandshake > 0) return NIETIMEOUT;
        if (x->mpNextUser == nullptr) {
            errLine(__LINE__, u"%s: no more packets in user- or ready-queue?\n", pFuncName);
            NiBufIDumpOutQueue(h, x, 1);
            return NIETIMEOUT;
        }
        // The extension turns a user message into output, possibly over several rounds: until done
        // is set, the same message is wrapped again on the next pass.
        if (x->mpExtFuncs != nullptr) {
            NIBUFFER* u = x->mpNextUser;
            unsigned char* out = nullptr;
            uint32_t outLen = 0;
            unsigned char done = 0;
            if (int rc = x->mpExtFuncs->wrap(h, x, x->mpExtCtx, u->data, u->len, &out, &outLen, &done);
                rc != 0)
                return rc;
            int rc = NiBufIPrivWrite(h, x, nullptr, out, outLen, deadline.left());
            // Comes before the check of rc, because after a time-out the wrapped output already
            // sits in the ready part. A consumed message left in the user part would be wrapped
            // and sent twice.
            if (done) NiBufIRemoveFromUserQueue(h, x, 0);
            if (rc != 0) return rc;
            continue;
        }
        // The ready part is empty at this point, so the message becomes mpCurrOut and the next
        // call sends it.
        NiBufIRemoveFromUserQueue(h, x, 1);
        if (int rc = NiBufISendReadyQueue(h, x, deadline.left()); rc != 0) return rc;
    }
    return continueSslWrite(h, deadline.left(), pFuncName, __LINE__);
}

int NiBufIWriteUserMsg(NITAB* h, NI_XHDL* x, const unsigned char* data, int len, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIWriteUserMsg";
    if (int rc = NiBufICheckError(h, x); rc != 0) return rc;
    // Raw mode is refused only after the handshake, since writeMode uses NI_MESG_IO until then.
    if (x->mHandshake == 0 && x->mTalkmode == NI_RAW_IO)
        return failWith(__LINE__, NIEINVAL, u"%s: invalid talkmode of hdl %d", pFuncName, h->mHdl);
    int rc = NiBufIPrivWrite(h, x, nullptr, data, static_cast<uint32_t>(len), timeout);
    // After a time-out the rest is queued and will go out later, so the caller sees success.
    return rc == NIETIMEOUT ? 0 : rc;
}

// Waits for input while still pushing ready output, so that a peer waiting for that output can
// answer. The input engine takes over once nothing is ready or input arrives outside a TLS
// handshake.
int NiBufITryToRead(NITAB* h, NI_XHDL* x, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufITryToRead";
    Deadline deadline(timeout);
    while (NiBufIHasReadyBuffers(h, x)) {
        SI_POLL_FD fd{};
        fd.fd = h->con.mSocket.socketNo;
        fd.events = handshakeWaitEvents(h);
        uint32_t ready = 0;
        if (int rc = NiIPoll(&fd, 1, deadline.left(), &ready); rc != 0) return rc;
        // Input during a TLS handshake is the handshake's: the out-queue's push
        // steps it on, and the queue goes out once it ends. Leaving for the
        // input engine then would wait for an answer to a message not yet sent.
        const bool input = (fd.revents & (SI_POLLIN | SI_POLLPRI)) != 0;
        if ((fd.revents & SI_POLLOUT) || (input && tlsHandshakeRunning(h))) {
            // A time-out of 0 keeps the push from blocking; the waiting is done in NiIPoll, within
            // the deadline.
            int rc = NiBufIEmptyOutQueue(h, x, 0);
            if (rc != 0 && rc != NIETIMEOUT) {
                errLine(__LINE__, u"%s: NiBufIEmptyOutQueue failed (rc=%d)\n", pFuncName, rc);
                return rc;
            }
            // A handshake the push could not move on waits for the peer: the
            // socket may stay writable meanwhile, so the deadline ends the wait.
            if (rc == NIETIMEOUT && tlsHandshakeRunning(h) && deadline.passed()) return NIETIMEOUT;
        }
        // Pushing more output is pointless on a failed socket, so the input engine below deals
        // with the condition.
        if (fd.revents & (SI_POLLERR | SI_POLLHUP | SI_POLLNVAL)) break;
        if (input && !tlsHandshakeRunning(h)) break;
    }
    return NiBufIIn(h, x, deadline.left());
}

// Turns a handle into its table entry and buffer record. A stored error is reported here, before a
// send or receive does any work.
int nibuf::recordOf(NI_HDL hdl, const VUN_UTF16* fn, NITAB** ph, NI_XHDL** px) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, fn, hdl);
    *ph = h;
    if (int rc = NiBufIGetBufHdl(h, px); rc != 0) return rc;
    return NiBufICheckError(h, *px);
}

// Sends a message behind all earlier output, or queues it. Once the queue has been pushed, a hard
// failure of that push or of the wrap frees the message, while a full queue leaves it with the
// caller.
int NiBufSend(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufSend";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, hdl);
    if (ppBuffer == nullptr) return refuse(__LINE__, u"%s: parameter invalid (ppBuffer == NULL)", pFuncName);
    if (*ppBuffer == nullptr)
        return refuse(__LINE__, u"%s: parameter invalid (*ppBuffer == NULL)", pFuncName);
    ni_internal::traceLine(3, u"\n%s: start\n", pFuncName);
    NI_XHDL* x = nullptr;
    if (int rc = recordOf(hdl, pFuncName, &h, &x); rc != 0) return rc;
    Deadline deadline(timeout);
    int result = 0;
    int rc = NiBufIEmptyOutQueue(h, x, deadline.left());
    if (rc != 0 && rc != NIETIMEOUT) {
        NiBufFree(ppBuffer);
        return rc;
    }
    if (rc == NIETIMEOUT) {
        // Older output is still waiting, so the message has to line up behind it to keep the
        // order.
        result = NiBufIAddToUserQueue(h, x, ppBuffer, nullptr, 0);
        // NIEQUE_FULL is passed on at the end as a warning, because the message was accepted.
        if (result != 0 && result != NIEQUE_FULL) return result;
    } else if (x->mpExtFuncs != nullptr) {
        NIBUFFER* b = *ppBuffer;
        unsigned char* out = nullptr;
        uint32_t outLen = 0;
        unsigned char done = 0;
        if (int wrc = x->mpExtFuncs->wrap(h, x, x->mpExtCtx, b->data, b->len, &out, &outLen, &done);
            wrc != 0) {
            NiBufFree(ppBuffer);
            return wrc;
        }
        int prc = NiBufIPrivWrite(h, x, nullptr, out, outLen, deadline.left());
        if (done) NiBufFree(ppBuffer);
        if (prc != 0 && prc != NIETIMEOUT) {
            // A message the wrap left unconsumed stays the caller's.
            return prc;
        }
        if (!done) {
            // The part not yet wrapped waits in the user part, where NiBufIEmptyOutQueue continues
            // the wrapping.
            result = NiBufIAddToUserQueue(h, x, ppBuffer, nullptr, 0);
            if (result != 0 && result != NIEQUE_FULL) return result;
        }
    } else {
        rc = NiBufIPrivWrite(h, x, ppBuffer, nullptr, 0, deadline.left());
        // A time-out is no failure here: the unsent rest is in the ready part and the send returns
        // 0.
        if (rc != 0 && rc != NIETIMEOUT) return rc;
    }
    if (NiBufISelUpdate(h, x, nullptr, 0, 0) != 0) return NIEINTERN;
    return result;
}

int NiBufReceive(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufReceive";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, pFuncName, hdl);
    if (ppBuffer == nullptr) return refuse(__LINE__, u"%s: parameter invalid (ppBuffer == NULL)", pFuncName);
    *ppBuffer = nullptr;
    ni_internal::traceLine(3, u"\n%s starting\n", pFuncName);
    NI_XHDL* x = nullptr;
    if (int rc = recordOf(hdl, pFuncName, &h, &x); rc != 0) return rc;
    // A message already received is delivered before the accept is reported, but the accept comes
    // ahead of a ping.
    if (x->mpAcceptedHdl != nullptr && (x->mpReadyIn == nullptr || isPingMarker(x->mpReadyIn)))
        return NIEACCEPT;
    if (isPingMarker(x->mpReadyIn)) {
        // The marker is a shared static buffer, so it is only taken out of the slot and not freed.
        x->mpReadyIn = nullptr;
        NiBufISelUpdateTraced(h, x, pFuncName);
        return NIEPING;
    }
    if (x->mpReadyIn == nullptr)
        if (int rc = NiBufITryToRead(h, x, timeout); rc != 0) return rc;
    // The read can succeed without completing a message, or leave just a ping marker, which a
    // later call reports.
    if (x->mpReadyIn == nullptr || isPingMarker(x->mpReadyIn)) return NIETIMEOUT;
    *ppBuffer = x->mpReadyIn;
    // The message belongs to the caller now, and the slot is free before the calls below run.
    x->mpReadyIn = nullptr;
    NiBufITakeTlsHeld(h, x);
    NiBufISelUpdateTraced(h, x, pFuncName);
    return 0;
}
