// TLS on buffered handles: the starts, the state check that moves a
// handshake on, and the test for unwritten TLS output. The TLS steps
// themselves are the core's.
#include "ni/buf/buf_support.h"

namespace {

using namespace nibuf;

// Serves as a mask and as an exact value: a state equal to it has no want flag or other bit set.
constexpr unsigned char kEstablished = NI_SSL_ACTIVE | NI_SSL_CONNECTED;

// Runs one TLS step with a time-out of 1. A time-out is an ordinary result while the peer has yet
// to answer, so only other failures are traced.
int step(NITAB* h, bool write, const VUN_UTF16* fn, const VUN_UTF16* caller, int line) {
    int rc = write ? NiISSLWritePending(h, 1, caller, line) : NiISSLReadPending(h, 1, caller, line);
    if (rc != 0 && rc != NIETIMEOUT)
        ni_internal::traceLine(1, u"%s: hdl %d got invalid state from SSL layer rc = %d\n", fn, h->mHdl, rc);
    return rc;
}

}  // namespace

bool NiBufHasPendingSslWrite(NITAB* h) {
    // Both established bits are required, because a want-write during the handshake belongs to the
    // handshake and is driven by NiISSLCheckState.
    return (h->mSSLState & kEstablished) == kEstablished && (h->mSSLState & NI_SSL_WANT_WRITE) != 0;
}

// Returns 0 when the connection needs no TLS work, NIETIMEOUT while the handshake is still
// running, and another code on failure. Each call takes at most a few short steps, so callers
// repeat it until the handshake ends.
int NiISSLCheckState(NITAB* h, const VUN_UTF16* caller, int line) {
    static const VUN_UTF16 pFuncName[] = u"NiISSLCheckState";
    if (h == nullptr) return refuse(__LINE__, u"%s: parameter invalid (pHdl == NULL)", pFuncName);
    const unsigned at = static_cast<unsigned>(line);
    if ((h->mSSLState & NI_SSL_ACTIVE) == 0) {
        ni_internal::traceLine(2, u"%s: no SSL active on hdl %d [%s %u]\n", pFuncName, h->mHdl, caller, at);
        return 0;
    }
    if (h->mSSLState == kEstablished) {
        ni_internal::traceLine(3, u"%s: no SSL event to process on hdl %d [%s %u]\n", pFuncName, h->mHdl,
                               caller, at);
        return 0;
    }
    int rc = 0;
    const unsigned char pending = NI_SSL_WANT_READ | NI_SSL_WANT_WRITE;
    if ((h->mSSLState & NI_SSL_CONNECTED) == 0) {
        ni_internal::traceLine(2, u"%s: SSLState %x on hdl %d [%s %u]\n", pFuncName, unsigned(h->mSSLState),
                               h->mHdl, caller, at);
        // Without a want flag the direction is unknown, so a write step is tried to make the TLS
        // layer either finish or say what it waits for.
        if ((h->mSSLState & pending) == 0) {
            ni_internal::traceLine(1,
                                   u"%s: SSLState %x, hdl %d in HS no pending event, get SSL state [%s %u]\n",
                                   pFuncName, unsigned(h->mSSLState), h->mHdl, caller, at);
            rc = step(h, true, pFuncName, caller, line);
            if (rc != 0 && rc != NIETIMEOUT) return rc;
        }
        // Tested again because the step above may have completed the handshake.
        if ((h->mSSLState & NI_SSL_CONNECTED) == 0) {
            // Still no direction to wait for: returning a time-out would let the caller poll for
            // an event that never comes.
            if ((h->mSSLState & pending) == 0) {
                ni_internal::traceLine(
                    1, u"%s: SSLState %x, hdl %d still in HS no pending event, return NIESSL_ERROR [%s %u]\n",
                    pFuncName, unsigned(h->mSSLState), h->mHdl, caller, at);
                return NIESSL_ERROR;
            }
            if (h->mSSLState & NI_SSL_WANT_WRITE) {
                rc = step(h, true, pFuncName, caller, line);
                if (rc != 0 && rc != NIETIMEOUT) return rc;
            }
            // Read afresh after the write step, so a handshake that has just sent its part and now
            // wants the answer goes on in the same call.
            if (h->mSSLState & NI_SSL_WANT_READ) {
                rc = step(h, false, pFuncName, caller, line);
                if (rc != 0 && rc != NIETIMEOUT) return rc;
            }
        }
    }
    if (h->mSSLState & NI_SSL_CONNECTED) {
        // The record is taken only from an entry whose type has 3 in its upper four bits: 0x31 &
        // 0xF0 gives 0x30 and passes, 0x21 gives 0x20 and leaves x null.
        NI_XHDL* x = (h->mType & 0xF0) == 0x30 ? h->con.mpXhdl : nullptr;
        // Pending TLS output is written here only when the out-queue is empty; otherwise the
        // queue's own send continues it after its messages.
        if ((h->mSSLState & NI_SSL_WANT_WRITE) && x != nullptr && x->mpOutQueue == nullptr) {
            rc = step(h, true, pFuncName, caller, line);
            if (rc != 0 && rc != NIETIMEOUT) return rc;
        }
        return rc;
    }
    ni_internal::traceLine(2, u"%s: SSLState %x on hdl %d handshake ongoing [%s %u]\n", pFuncName,
                           unsigned(h->mSSLState), h->mHdl, caller, at);
    // For NiBufISendReadyQueue this means stop and keep the queue for a later call.
    return NIETIMEOUT;
}

namespace {

// A start's handle rule and closing line; the core checks the rest.
template <class Start>
int bufStart(NI_HDL hdl, const VUN_UTF16* fn, Start startOn) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return ni_internal::invalidHdlAt(kBufFile, __LINE__, fn, hdl);
    // The result is traced and returned unchanged, so a start that timed out looks the same to the
    // caller as it does from the core.
    int rc = startOn(h);
    hdlTrace(h, 2, u"<<< %s: hdl %d (%d, %s)\n", fn, hdl, rc, NiErrStr(rc));
    return rc;
}

}  // namespace

int NiBufSSLStartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                              int authType, void* credHdl, int timeout) {
    return bufStart(hdl, u"NiBufSSLStartOnClientConn", [&](NITAB* h) {
        return NiISSLStartOnClientConn(h, targetHostname, targetMatchParam, authType, credHdl, timeout,
                                       nullptr);
    });
}

// Here timeout comes before credHdl, the reverse of the client start.
int NiBufSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void* credHdl) {
    return bufStart(hdl, u"NiBufSSLStartOnServerConn", [&](NITAB* h) {
        return NiISSLStartOnServerConn(h, authType, timeout, credHdl, nullptr);
    });
}
