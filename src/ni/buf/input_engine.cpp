// The receive side of a buffered handle: the input engine that assembles one
// message at a time, and the core's read, write and check operations on
// buffered handles.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ni/buf/buf_support.h"
#include "runtime/u16string.h"

namespace {

using namespace nibuf;

// Allocated at once for a message; above it the space grows by doubling as bytes
// arrive, so a header alone never reserves megabytes.
constexpr uint32_t kFirstSpace = 64 * 1024;
// Raw input carries no announced length to size a buffer by, so a raw read gets a fixed amount of
// room and whatever arrives within it counts as one message.
constexpr uint32_t kRawChunk = 1460, kRawChunkIPv6 = 1440;

// Compares the ten zero bytes and two 0xFF bytes that open an IPv4-mapped IPv6 address; the last
// four bytes, the IPv4 address itself, play no part.
bool isMappedIPv4(const NI_NODEADDR& a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, 12) == 0;
}

// The socket family alone does not decide: an IPv6 socket can carry an IPv4 peer under a mapped
// address, and such a connection gets the IPv4 chunk.
uint32_t rawChunk(const NITAB* h) {
    return h->con.mSocket.family == SI_AF_INET6 && !isMappedIPv4(h->con.mPeerAddr) ? kRawChunkIPv6
                                                                                   : kRawChunk;
}

void peerAndLocal(NITAB* h, VUN_UTF16* peer, size_t size, int* local) {
    ni_internal::addrPortText(&h->con.mPeerAddr, SiNtoHs(h->con.mPeerPort), peer, size);
    // Stays 0 if the query stores nothing, so the error text then shows local port 0.
    uint16_t lport = 0;
    NiIGetSockName(h, &h->con.mSocket, nullptr, &lport, nullptr, 0);
    *local = SiNtoHs(lport);
}

// The engine's progress lines: level 2 with the handle's trace switch on, else level 3.
template <class... Args>
void engineLine(const NITAB* h, const VUN_UTF16* format, Args... args) {
    ni_internal::traceTo(NiIEntryTf(h), h->mTrace == 1 ? 2 : 3, format, args...);
}

// Tells control messages from payload in routed mode, so that NiBufIIn does not unwrap them. The
// length is tested before the bytes are compared, so a short message is not read past its end, and
// the closing zero belongs to the match.
bool isControl(const NIBUFFER* b) {
    static const unsigned char ping[8] = {'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
    static const unsigned char pong[8] = {'N', 'I', '_', 'P', 'O', 'N', 'G', 0};
    static const unsigned char rterr[9] = {'N', 'I', '_', 'R', 'T', 'E', 'R', 'R', 0};
    if (b->len == 8) return std::memcmp(b->data, ping, 8) == 0 || std::memcmp(b->data, pong, 8) == 0;
    return b->len >= 24 && std::memcmp(b->data, rterr, 9) == 0;
}

// A message longer than the space so far: a space twice as large (at most the
// message), the bytes moved over.
int growFragIn(NITAB* h, NI_XHDL* x, uint32_t total) {
    NIBUFFER* old = x->mpFragIn;
    // The doubling is done in 64 bits so that it cannot wrap. For a message of 200000 bytes the
    // space goes from 65536 to 131072 and then to 200000. The caller comes here only when the
    // space is below the total, so the new space is never smaller than the old one.
    uint32_t size = std::min<uint64_t>(uint64_t(old->spaceLen) * 2, total);
    NIBUFFER* grown = nullptr;
    // The new buffer is built beside the old one: if the allocation fails, mpFragIn still owns the
    // bytes received so far.
    if (int rc = NiBufICallAlloc(h, x, &grown, size, u"NIBUF-IN"); rc != 0) return rc;
    std::memcpy(grown->space, old->data, old->len);
    grown->len = old->len;
    x->mpFragIn = grown;
    NiBufFree(&old);
    return 0;
}

// Step 3 of the cycle: the core announced a message longer than the room given.
int tooSmall(NITAB* h, NI_XHDL* x, bool raw) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIIn";
    const uint32_t missing = static_cast<uint32_t>(h->con.mPendDataLenToRead);
    if (x->mpFragIn != nullptr && !raw) {
        // The pending length counts what is still to come, not the whole message. With 65536 bytes
        // held and 134464 missing, the total is 200000.
        uint32_t total = x->mpFragIn->len + missing;
        if (x->mpFragIn->spaceLen < total) return growFragIn(h, x, total);
    }
    // A buffer that already holds the total, or a raw read, gives no reason for more space; going
    // on would repeat the same read without progress.
    if (x->mpFragIn != nullptr || raw) {
        errSet(__LINE__, NIEINTERN, u"%s: NIETOO_SMALL with allocated buffer", pFuncName);
        errLine(__LINE__, u"%s: NIETOO_SMALL with allocated buffer (hdl %d)\n", pFuncName, h->mHdl);
        return NIEINTERN;
    }
    // Reached only while no buffer exists, when the missing length is that of the whole message.
    // An oversized announcement is therefore refused before memory is allocated for it.
    if (missing > x->mMaxMsgLen) {
        VUN_UTF16 peer[128];
        int local = 0;
        peerAndLocal(h, peer, 128, &local);
        errSet(__LINE__, NIETOO_BIG, u"%s: message length %d exceeds max (%d)", pFuncName, int(missing),
               int(x->mMaxMsgLen));
        errLine(__LINE__, u"%s: invalid data (len=%d;0x%x;max=%d;hdl %d;peer=%s;local=%d)\n", pFuncName,
                int(missing), missing, int(x->mMaxMsgLen), h->mHdl, peer, local);
        // The unread payload would be taken as the next header.
        h->con.mBroken = 1;
        return NIETOO_BIG;
    }
    return NiBufICallAlloc(h, x, &x->mpFragIn, std::min(missing, kFirstSpace), u"NIBUF-IN");
}

// Step 7: the control-message reader on a complete message; 1 when the engine
// goes on with the message, else the engine's result in *result.
bool controlStep(NITAB* h, NI_XHDL* x, int* result) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIIn";
    NIBUFFER* f = x->mpFragIn;
    int peerRc = 0;
    // The length is passed by address, so the call can change the message's length as well as
    // inspect its bytes. peerRc brings back a code from the message, used below.
    int rc = NiBufIProcMsg(h, x, f->data, &f->len, &peerRc, nullptr);
    // Both results mean the message was consumed here: it is freed and does not reach mpReadyIn.
    // The selection is refreshed because the handle's input state has changed.
    if (rc == NIEOPCODE || rc == NIEPING) {
        NiBufFree(&x->mpFragIn);
        if (int urc = NiBufISelUpdate(h, x, nullptr, 0, 0); urc != 0) {
            *result = urc;
            return false;
        }
        // Without a peer code the result is 0 although no message was delivered, so callers of
        // NiBufIIn must look at mpReadyIn and not rely on the 0 alone.
        if (rc == NIEOPCODE) {
            *result = peerRc != 0 ? NiIPeerCodeResult(peerRc) : 0;
        } else if (x->mStat == NIBUF_CONN_WAIT) {
            // While the connection is being waited for, this answer completes it: the handle
            // becomes usable, the handshake count is cleared, and the caller sees 0 instead of
            // NIEPING.
            NiBufISetStatus(h, x, NIBUF_OK);
            NiBufISetHS(h, x, 0);
            *result = 0;
        } else {
            *result = NIEPING;
        }
        return false;
    }
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiBufIProcMsg failed (rc=%d)\n", pFuncName, rc);
        *result = rc;
        return false;
    }
    // Until the connection stands, only the control messages handled above are acceptable;
    // ordinary data ends the input with an error.
    if (x->mStat == NIBUF_CONN_WAIT) {
        errSet(__LINE__, NIEINTERN, u"%s: invalid data received", pFuncName);
        errLine(__LINE__, u"%s: invalid data received (hdl %d;len=%d;msg=%d)\n", pFuncName, h->mHdl,
                int(f->len), peerRc);
        *result = NIEINTERN;
        return false;
    }
    return true;
}

}  // namespace

// Gets a buffer from the handle's own allocation function and checks it before use. One with less
// space than asked for is freed again, so the caller is not left with a buffer that its next write
// would overrun.
int NiBufICallAlloc(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, uint32_t len, const VUN_UTF16* tag) {
    static const VUN_UTF16 pFuncName[] = u"NiBufICallAlloc";
    if (int rc = x->mpAllocFunc(ppBuffer, static_cast<int>(len), tag); rc != 0) return rc;
    NIBUFFER* b = *ppBuffer;
    if (b->spaceLen < len) {
        VUN_UTF16 peer[128];
        int local = 0;
        peerAndLocal(h, peer, 128, &local);
        errSet(__LINE__, NIETOO_BIG, u"%s: retured buffer too small (%d<%d)", pFuncName, int(b->spaceLen),
               int(len));
        errLine(__LINE__, u"%s: allocfunc returned small buffer (%d<%d;hdl %d;peer=%s;local=%d)\n", pFuncName,
                int(b->spaceLen), int(len), h->mHdl, peer, local);
        NiBufFree(ppBuffer);
        return NIETOO_BIG;
    }
    // The engine appends at data + len, so a buffer has to start out empty with data at the
    // beginning of its space, whatever state the allocation function left it in.
    b->data = b->space;
    b->len = 0;
    return 0;
}

// Makes *ppBuffer hold the given bytes, reusing its buffer where possible. On success the caller
// owns the result through the same pointer.
int NiBufICopyTo(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, const unsigned char* data, uint32_t len) {
    static const VUN_UTF16 pFuncName[] = u"NiBufICopyTo";
    NIBUFFER* b = *ppBuffer;
    // Bytes that already lie inside the buffer are not moved. If an unwrapped payload of 80 bytes
    // starts 20 bytes into the space, data becomes space + 20 and len 80.
    if (b != nullptr && data >= b->space && data + len <= b->space + b->spaceLen) {
        b->data = const_cast<unsigned char*>(data);
        b->len = len;
        ni_internal::traceLine(3, u"%s: Adjusting data in NIBUF len=%d\n", pFuncName, int(len));
        return 0;
    }
    if (b != nullptr && b->spaceLen < len) NiBufFree(ppBuffer);
    if (*ppBuffer == nullptr)
        if (int rc = NiBufICallAlloc(h, x, ppBuffer, len, u"NIBUF"); rc != 0) return rc;
    b = *ppBuffer;
    // An empty result may come with a null pointer, which must not be passed to memmove.
    if (len > 0) std::memmove(b->space, data, len);
    b->data = b->space;
    b->len = len;
    ni_internal::traceLine(3, u"%s: save data in NIBUF len=%d\n", pFuncName, int(len));
    return 0;
}

// Reads until one message is complete and moves it from mpFragIn to mpReadyIn. On a timeout the
// partial message stays in mpFragIn and the next call continues it. A return of 0 can also mean
// that a control message was consumed and nothing is ready.
int NiBufIIn(NITAB* h, NI_XHDL* x, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIIn";
    // One deadline covers the whole call, so repeated reads share the caller's timeout instead of
    // each starting it afresh.
    Deadline deadline(timeout);
    if (x->mStat == NIBUF_ACCEPTING) {
        int rc = NiBufIAcceptSentHdl(h, x, deadline.left());
        if (rc == 0) return NIEACCEPT;
        if (rc == NIETIMEOUT) return rc;  // no descriptor yet: the next input tries again
        // A failed take-over ends: retrying it on every input would repeat the failure.
        // The report clears the thread's error information; the caller still needs it.
        VUN_UTF16* record = nullptr;
        int units = 0;
        std::vector<VUN_UTF16> saved;
        if (ErrGetAttr(&record, &units) == 0 && record != nullptr && units > 0)
            saved.assign(record, record + units);
        NiBufISendErr(h, x, 0, rc);
        NiBufIEndAccepting(h, x);
        if (!saved.empty()) ErrCpTo(saved.data(), static_cast<int>(saved.size()));
        return rc;
    }
    for (;;) {
        // Raw mode applies only once the handshake is over; handshake messages are read with
        // message framing even on a raw handle.
        const bool raw = x->mTalkmode == NI_RAW_IO && x->mHandshake == 0;
        unsigned char* buf = nullptr;
        // With no buffer yet, a framed read offers no room. The core then reports NIETOO_SMALL
        // with the announced length, and tooSmall allocates by it before the read is repeated.
        uint32_t room = 0;
        if (NIBUFFER* f = x->mpFragIn; f != nullptr) {
            buf = f->data + f->len;
            // Free space behind the bytes held, allowing for data that does not begin at the start
            // of the space: 65536 bytes of space with 1000 received leave 64536.
            room = f->spaceLen - static_cast<uint32_t>(f->data - f->space) - f->len;
        } else if (raw) {
            if (int rc = NiBufICallAlloc(h, x, &x->mpFragIn, rawChunk(h), u"NIBUF-IN"); rc != 0) return rc;
            if (int rc = NiBufISelUpdate(h, x, nullptr, 0, 0); rc != 0) return rc;
            buf = x->mpFragIn->data;
            room = x->mpFragIn->spaceLen;
        }
        const unsigned char mode = raw ? NI_RAW_IO : (x->mHandshake > 0 ? NI_MESG_IO : x->mTalkmode);
        uint32_t got = 0;
        int rc = NiIRead(h, buf, room, deadline.left(), mode, &got);
        if (rc == NIETOO_SMALL) {
            // Bytes delivered along with NIETOO_SMALL must be counted first, because tooSmall adds
            // the missing length to len. The value 0xFFFFFFFF is not taken as a count.
            if (x->mpFragIn != nullptr && got > 0 && got != 0xFFFFFFFFu) x->mpFragIn->len += got;
            if (int arc = tooSmall(h, x, raw); arc != 0) return arc;
            continue;
        }
        if (rc == NIETIMEOUT) {
            // Room is nonzero only when mpFragIn exists, so this test also guards the pointer. The
            // bytes that did arrive are kept for the next call.
            if (room > 0) {
                x->mpFragIn->len += got;
                engineLine(h, u"%s: NIBUF len=%d\n", pFuncName, int(x->mpFragIn->len));
            }
            return NIETIMEOUT;
        }
        if (rc != 0) return rc;
        // Success without any room means an empty message. It still gets a buffer, since the steps
        // below work on mpFragIn.
        if (buf == nullptr) {
            if (int arc = NiBufICallAlloc(h, x, &x->mpFragIn, 0, u"NIBUF-IN"); arc != 0) return arc;
            if (int urc = NiBufISelUpdate(h, x, nullptr, 0, 0); urc != 0) return urc;
        }
        x->mpFragIn->len += got;
        engineLine(h, u"%s: NIBUF len=%d\n", pFuncName, int(x->mpFragIn->len));
        if (x->mTalkmode == NI_MESG_IO || x->mHandshake > 0 || x->mStat == NIBUF_CONN_WAIT) {
            int result = 0;
            if (!controlStep(h, x, &result)) return result;
        }
        if (x->mpExtFuncs != nullptr) {
            NIBUFFER* f = x->mpFragIn;
            // Control messages in routed mode bypass unwrap and are delivered to the reader
            // unchanged.
            if (x->mTalkmode == NI_ROUT_IO && isControl(f)) {
                const VUN_UTF16* what = f->len != 8         ? u"%s: error message detected on hdl %d\n"
                                        : f->data[4] == 'I' ? u"%s: NI_PING detected on hdl %d\n"
                                                            : u"%s: NI_PONG detected on hdl %d\n";
                hdlTrace(h, 3, what, pFuncName, h->mHdl);
            } else {
                unsigned char* out = nullptr;
                uint32_t outLen = 0;
                int erc =
                    x->mpExtFuncs->unwrap(h, x, x->mpExtCtx, f->data, f->len, deadline.left(), &out, &outLen);
                // The extension consumed the message itself; the loop reads the next one within
                // the time that is left.
                if (erc == NIEOPCODE) {
                    NiBufFree(&x->mpFragIn);
                    continue;
                }
                if (erc != 0) return erc;
                if (int crc = NiBufICopyTo(h, x, &x->mpFragIn, out, outLen); crc != 0) return crc;
            }
        }
        // The ping marker is the shared NIPING_BUFFER and must not be freed. A real message still
        // waiting here is dropped, so a caller that wants to keep it has to check mpReadyIn before
        // calling.
        if (!isPingMarker(x->mpReadyIn)) NiBufFree(&x->mpReadyIn);
        x->mpReadyIn = x->mpFragIn;
        x->mpFragIn = nullptr;
        engineLine(h, u"%s: packet complete for hdl %d\n", pFuncName, h->mHdl);
        return 0;
    }
}

// Input already held by the TLS layer does not make the socket readable, so waiting on the socket
// could miss it. This reads with a zero timeout until something is ready or the held data runs
// out.
void NiBufITakeTlsHeld(NITAB* h, NI_XHDL* x) {
    static const VUN_UTF16 pFuncName[] = u"NiBufITakeTlsHeld";
    while (x->mpReadyIn == nullptr && h->con.mSSLMoreData != 0 && (h->mSSLState & NI_SSL_CONNECTED) &&
           x->mStat != NIBUF_ERR && x->mStat != NIBUF_ACCEPTING) {
        hdlTrace(h, 3, u"%s: TLS holds more input for hdl %d\n", pFuncName, h->mHdl);
        const int rc = NiBufIIn(h, x, 0);
        if (rc == NIEPING) {
            // The marker remembers the ping for the next read and, by filling mpReadyIn, also ends
            // the loop.
            if (x->mpReadyIn == nullptr) x->mpReadyIn = &NIPING_BUFFER;
        } else if (rc == NIETIMEOUT || rc == NIEACCEPT) {
            return;
        } else if (rc != 0) {
            ni_internal::traceLine(2, u"%s: NiBufIIn rc %d\n", pFuncName, rc);
            // There is no return value to carry the failure, so it is recorded on the handle.
            NiBufISetError(h, x, rc);
            return;
        }
    }
}

int NiBufIRead(NITAB* h, NI_XHDL* x, unsigned char* buf, int len, int timeout, int* readLen) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIRead";
    ni_internal::traceLine(3, u"\n%s starting\n", pFuncName);
    *readLen = 0;
    if (int rc = NiBufICheckError(h, x); rc != 0) return rc;
    // A handle taken over waits until NiBufGetSentHdl hands it out.
    if (x->mpAcceptedHdl != nullptr && (x->mpReadyIn == nullptr || isPingMarker(x->mpReadyIn)))
        return NIEACCEPT;
    // The marker is cleared before returning, so one ping is reported once.
    if (isPingMarker(x->mpReadyIn)) {
        x->mpReadyIn = nullptr;
        NiBufISelUpdateTraced(h, x, pFuncName);
        return NIEPING;
    }
    if (x->mpReadyIn == nullptr) {
        if (int rc = NiBufITryToRead(h, x, timeout); rc != 0) return rc;
        // A return of 0 may stand for a consumed control message. A ping marker found here stays
        // in place for the next call to report.
        if (x->mpReadyIn == nullptr || isPingMarker(x->mpReadyIn)) return NIETIMEOUT;
    }
    NIBUFFER* m = x->mpReadyIn;
    uint32_t room = len > 0 ? static_cast<uint32_t>(len) : 0;
    uint32_t n = std::min(m->len, room);
    if (n > 0) memcpy_sRFB(buf, room, m->data, n);
    *readLen = static_cast<int>(n);
    // Also true for an empty message, which returns 0 with a read length of 0. Held TLS input is
    // taken before the selection update, so that the update works on the new state.
    if (n == m->len) {
        NiBufFree(&x->mpReadyIn);
        NiBufITakeTlsHeld(h, x);
        NiBufISelUpdateTraced(h, x, pFuncName);
        return 0;
    }
    hdlTrace(h, 3, u"%s: NIBUF len=%d\n", pFuncName, int(m->len));
    errSet(__LINE__, NIETOO_SMALL, u"%s: buffer too small (%d<%d)", pFuncName, len, int(m->len));
    // The rest stays readable: a 100-byte message read with a 40-byte buffer returns 40 bytes and
    // NIETOO_SMALL, and the next read starts at byte 40 with 60 left.
    m->data += n;
    m->len -= n;
    return NIETOO_SMALL;
}

int NiBufIWrite(NITAB* h, NI_XHDL* x, const unsigned char* buf, int len, int timeout, int* writeLen) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIWrite";
    ni_internal::traceLine(3, u"\n%s: start\n", pFuncName);
    if (writeLen != nullptr) *writeLen = 0;
    if (int rc = NiBufICheckError(h, x); rc != 0) return rc;
    Deadline deadline(timeout);
    const uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
    int result = 0;
    // Output queued earlier goes first, which keeps the messages in order. If it cannot be emptied
    // in time, the new message joins the queue behind it.
    int rc = NiBufIEmptyOutQueue(h, x, deadline.left());
    if (rc == NIETIMEOUT) {
        result = NiBufIAddToUserQueue(h, x, nullptr, buf, n);
        // NIEQUE_FULL is passed on at the end, but the message counts as taken and writeLen
        // reports its full length.
        if (result != 0 && result != NIEQUE_FULL) return result;
    } else if (rc != 0) {
        return rc;
    } else if (x->mpExtFuncs != nullptr) {
        unsigned char* out = nullptr;
        uint32_t outLen = 0;
        unsigned char done = 0;
        if (int wrc = x->mpExtFuncs->wrap(h, x, x->mpExtCtx, buf, n, &out, &outLen, &done); wrc != 0)
            return wrc;
        int prc = NiBufIPrivWrite(h, x, nullptr, out, outLen, deadline.left());
        // A timeout is not reported to the caller here; the message counts as accepted.
        if (prc != 0 && prc != NIETIMEOUT) return prc;
        // The extension did not take the caller's data into its output, so the original bytes are
        // queued after it.
        if (!done) {
            result = NiBufIAddToUserQueue(h, x, nullptr, buf, n);
            if (result != 0 && result != NIEQUE_FULL) return result;
        }
    } else {
        int prc = NiBufIPrivWrite(h, x, nullptr, buf, n, deadline.left());
        if (prc != 0 && prc != NIETIMEOUT) return prc;
    }
    if (writeLen != nullptr) *writeLen = static_cast<int>(n);
    if (NiBufISelUpdate(h, x, nullptr, 0, 0) != 0) return NIEINTERN;
    return result;
}

int NiBufICheck(NITAB* h, NI_XHDL* x, int timeout, int* count, unsigned char readSide) {
    ni_internal::traceLine(2, u"NiBufICheck: mode %x hdl %d\n", unsigned(readSide), h->mHdl);
    if (readSide == 1) {
        // An unfinished message is read further even when a complete one is already waiting.
        if (x->mpFragIn != nullptr || x->mpReadyIn == nullptr) {
            int rc = NiBufITryToRead(h, x, timeout);
            if (rc != 0 && rc != NIETIMEOUT) return rc;
        }
        // A ping marker is not data, so a handle holding only that reports NIETIMEOUT. The count
        // is then the number of bytes of the partial message, or 0.
        bool waiting = x->mpReadyIn != nullptr && !isPingMarker(x->mpReadyIn);
        if (count != nullptr) {
            if (waiting)
                *count = static_cast<int>(x->mpReadyIn->len);
            else
                *count = x->mpFragIn != nullptr ? static_cast<int>(x->mpFragIn->len) : 0;
        }
        return waiting ? 0 : NIETIMEOUT;
    }
    if (count != nullptr) *count = 0;
    return NiBufIEmptyOutQueue(h, x, timeout);
}

// Alternates between sending and receiving until the handshake count reaches 0; the count is
// lowered by the operations called, not here.
int NiBufIFinishHandshake(NITAB* h, NI_XHDL* x, int timeout) {
    static const VUN_UTF16 pFuncName[] = u"NiBufIFinishHandshake";
    Deadline deadline(timeout);
    while (x->mHandshake > 0) {
        // Ready output goes before any read, since the peer may be waiting for it before it
        // answers.
        const bool output = NiBufIHasReadyBuffers(h, x);
        // The next message would replace one that waits to be read: the
        // exchange goes on with the reads after it.
        if (!output && x->mpReadyIn != nullptr && !isPingMarker(x->mpReadyIn)) return NIETIMEOUT;
        int rc = output ? NiBufISendReadyQueue(h, x, deadline.left()) : NiBufIIn(h, x, deadline.left());
        if (rc == 0) continue;
        if (rc == NIEPING) warnLine(__LINE__, u"%s: PONG received during handshake\n", pFuncName);
        return rc;
    }
    return 0;
}
