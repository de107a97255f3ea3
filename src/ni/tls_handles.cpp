// TLS on NI handles: the session of a connected or accepted handle, its
// handshake steps, its state byte and its end, through the TLS layer's calls
// the layer installed.
#include <atomic>

#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/ni_tls.h"

namespace {

using namespace ni_internal;

// Runs TLS sessions on NI handles through a replaceable table of calls. A start checks the handle,
// creates the session and makes the first handshake step; the pending calls then repeat steps
// until the state byte shows a connection, after which the read and write steps carry data. Each
// step feeds its I/O status and code into one state function, which also ends the session when a
// step fails. A session that ends that way marks the handle broken, while a requested stop does
// not. The table must be installed before the first start.
std::atomic<const NI_SSL_CALLS*> sslCalls{nullptr};
// Set once VunSSLInit has succeeded and not lowered again. It is written under ssl_section but may
// be read without it.
std::atomic<bool> sslInitialized{false};

constexpr int kRoleClient = 1, kRoleServer = 2;

// The TLS layer's codes NI maps.
constexpr int kBadSsslHdl = -14, kBadAuthType = -15, kPeerInfoFailed = -19, kNoClientCert = -20,
              kNoServerCert = -21, kNoSslRequest = -25, kServerCertMismatch = -30, kPseError = -40,
              kCredNotFound = -42, kBadTargetName = -47, kBadMatchType = -48, kBadMatchValue = -49;
// What a data step answers when the layer's table went away under a session.
constexpr int kInternalBug = -8;

// Covers all the calls made through the table here, so code that got its table from callsFor() can
// use any of them without a null test.
bool complete(const NI_SSL_CALLS* c) {
    return c != nullptr && c->VunSSLInit != nullptr && c->VunSSLSetTraceFile != nullptr &&
           c->VunSSLSessionInit != nullptr && c->VunSSLSetSiSock != nullptr &&
           c->VunSSLSetTargetHostname != nullptr && c->VunSSLTargetMatchParam != nullptr &&
           c->VunSSLSetSessionCredHdl != nullptr && c->VunSSLSessionStartNB != nullptr &&
           c->VunSSLWriteNB != nullptr && c->VunSSLReadNB != nullptr && c->VunSSLSessionDone != nullptr &&
           c->VunSSLSessionLastError != nullptr && c->VunSSLErrorName != nullptr;
}

// The table, or null (recorded as NIESSL_ERROR) when none is complete.
const NI_SSL_CALLS* callsFor(const VUN_UTF16* fn, int line) {
    // Loaded once and then used for the whole operation, so that one step does not mix two tables
    // if another is installed meanwhile.
    const NI_SSL_CALLS* c = sslCalls.load();
    if (complete(c)) return c;
    niErrSet(line, NIESSL_ERROR, u"%s: TLS layer not installed", fn);
    errLine(line, u"%s: TLS layer not installed\n", fn);
    return nullptr;
}

// Guarantees a printable name for the %s in traces and error records.
const VUN_UTF16* errorName(const NI_SSL_CALLS* c, int rc) {
    const VUN_UTF16* name = c->VunSSLErrorName(rc);
    return name != nullptr ? name : u"?";
}

// A line about a handle at a fixed level (hdlLine: 1 or 2 by its trace switch).
template <class... Args>
void entryTrace(const NITAB* h, int level, const VUN_UTF16* format, Args... args) {
    traceTo(NiIEntryTf(h), level, format, args...);
}

// Any bits without NI_SSL_ACTIVE are a combination newState() does not produce, hence the text
// NIEINVAL. "HS" marks a handshake that is not finished.
const VUN_UTF16* stateText(unsigned char s) {
    if (s == 0) return u"SSL: INACTIVE";
    if ((s & NI_SSL_ACTIVE) == 0) return u"NIEINVAL";
    const bool rd = s & NI_SSL_WANT_READ, wr = s & NI_SSL_WANT_WRITE;
    if (s & NI_SSL_CONNECTED) {
        if (rd && wr) return u"SSL: CONNECTED + READ/WRITE";
        if (rd) return u"SSL: CONNECTED + READ";
        if (wr) return u"SSL: CONNECTED + WRITE";
        return u"SSL: CONNECTED";
    }
    if (rd && wr) return u"SSL: ACTIVE + HS + READ/WRITE";
    if (rd) return u"SSL: ACTIVE + HS + READ";
    if (wr) return u"SSL: ACTIVE + HS + WRITE";
    return u"SSL: ACTIVE + HS + NO ACT";
}

// Computes the state byte from a step's result. A step asking to read in the handshake gives
// ACTIVE with WANT_READ; a step with rc 0 and no handshake bit gives ACTIVE with CONNECTED. An
// errFlag of 1 gives 0, whatever the other arguments are.
unsigned char newState(unsigned char old, int io, int rc, unsigned char errFlag) {
    if (errFlag == 1) return 0;
    unsigned char s = NI_SSL_ACTIVE;
    if ((io & NI_SSSL_IO_HANDSHAKE) == 0) {
        // A connected session stays connected when a data step would block, although rc is not 0
        // then. During the handshake a nonzero rc without the handshake bit does not count as
        // connected.
        if (rc == 0 || (old & NI_SSL_CONNECTED)) s |= NI_SSL_CONNECTED;
    } else if (io & NI_SSSL_IO_NEED_READ) {
        // The wish to read is recorded during a handshake only, the wish to write in both phases.
        s |= NI_SSL_WANT_READ;
    }
    if (io & NI_SSSL_IO_NEED_WRITE) s |= NI_SSL_WANT_WRITE;
    return s;
}

// The state change; a session that ends other than on purpose leaves a
// stream nobody can read in clear, so the handle is broken from then on.
int setState(NITAB* h, int io, int rc, unsigned char errFlag, const VUN_UTF16* caller, unsigned line,
             bool onPurpose) {
    static const VUN_UTF16 fn[] = u"NiISSLSetState";
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    const unsigned char old = h->mSSLState;
    const unsigned char s = newState(old, io, rc, errFlag);
    // An unchanged state ends here, so repeated steps neither fill the trace nor end a session
    // twice.
    if (s == old) return 0;
    if ((s & NI_SSL_CONNECTED) && !(old & NI_SSL_CONNECTED))
        entryTrace(h, 2, u"%s: SSL handshake finished now (SSLState %x)\n", fn, unsigned(s));
    // Neither connected nor waiting for anything: a caller that polls by the state byte would not
    // know which event to wait for, so it is traced.
    if (s == NI_SSL_ACTIVE)
        entryTrace(h, 1, u"%s: not connected but without read/write pending from %u\n", fn, line);
    // The session ends only on the way from active to inactive. With
    // mSslNoSessionDoneOnCloseHandle set, VunSSLSessionDone is skipped and the handle merely
    // forgets the session.
    if ((old & NI_SSL_ACTIVE) && !(s & NI_SSL_ACTIVE)) {
        auto& c = h->con;
        if (c.mSSLHandle != SSSL_INVALID_HDL && h->mSslNoSessionDoneOnCloseHandle == 0) {
            const NI_SSL_CALLS* calls = sslCalls.load();
            int drc = calls != nullptr && calls->VunSSLSessionDone != nullptr
                          ? calls->VunSSLSessionDone(&c.mSSLHandle)
                          : NIESSL_ERROR;
            // A connection already closed by the peer is a normal way for a session to end and is
            // not recorded as an error.
            if (drc != 0 && drc != NI_SSSLRC_CONN_CLOSED) {
                hdlLine(h, u"%s: hdl %d VunSSLSessionDone failed rc = %x\n", fn, h->mHdl, unsigned(drc));
                // The session is gone with its texts: the code is all there is.
                ErrSet(NI_COMPNAME_STR, NI_VERSION, kNiFile, __LINE__, u"%s", drc,
                       u"SSSL: %s: hdl %d VunSSLSessionDone failed (%d)",
                       calls != nullptr && calls->VunSSLErrorName != nullptr ? errorName(calls, drc) : u"?",
                       fn, h->mHdl, drc);
            }
        }
        // Forgotten even if VunSSLSessionDone failed, so the handle does not use the old session
        // again; the failure is recorded but setState() still returns 0.
        c.mSSLHandle = SSSL_INVALID_HDL;
        c.mSSLMoreData = 0;
        if (!onPurpose) c.mBroken = NI_BROKEN_TLS_ENDED;
    }
    h->mSSLState = s;
    hdlLine(h, u"%s: hdl %d new SSLState %s (%x -> %x) [%s %u]\n", fn, h->mHdl, stateText(s), unsigned(old),
            unsigned(s), caller, line);
    return 0;
}

// The failure of a start after its checks: the NI code, the layer's error
// recorded, the session ended. A handshake step that ran leaves the stream
// unusable in clear.
int failedStartTlsHandles(NITAB* h, const NI_SSL_CALLS* c, const VUN_UTF16* fn, const VUN_UTF16* failedCall,
                          int sslRc, bool stepRan, int* pState) {
    int rc = NiISSLtoNiErr(sslRc);
    // The error must be fetched while the session exists, because ending it further down takes its
    // texts along.
    if (h->con.mSSLHandle != SSSL_INVALID_HDL)
        NiISetSslErrorInErrInfo(h, kNiFile, __LINE__);
    else  // no session to ask: the code and the call that failed
        ErrSet(NI_COMPNAME_STR, NI_VERSION, kNiFile, __LINE__, u"%s", sslRc, u"SSSL: %s: %s failed",
               errorName(c, sslRc), fn, failedCall);
    hdlLine(h, u"<<< %s: hdl %d (rc = %d, %s)\n", fn, h->mHdl, rc, NiErrStr(rc));
    // If no handshake step ran, the end counts as on purpose and the handle is not marked broken,
    // so it can still be used in clear. After a step, TLS bytes may already be on the stream.
    if (h->mSSLState & NI_SSL_ACTIVE) setState(h, 0, 0, 1, fn, __LINE__, !stepRan);
    // Also covers a failed VunSSLSessionInit, where the state was not yet active and setState()
    // was not called.
    h->con.mSSLHandle = SSSL_INVALID_HDL;
    if (pState != nullptr) *pState = 0;
    return rc;
}

// Common part of both starts, once the handle passed its checks.
int start(NITAB* h, int role, const VUN_UTF16* target, const VUN_UTF16* match, int authType, void* credHdl,
          int timeout, int* pState, const VUN_UTF16* fn) {
    // Returns 0 when the handshake finished in the first step, NIETIMEOUT when it has to be
    // continued with the pending calls, and another code on failure. *pState, if wanted, receives
    // the new state byte or 0 on failure.
    const NI_SSL_CALLS* c = callsFor(fn, __LINE__);
    if (c == nullptr) {
        if (pState != nullptr) *pState = 0;
        return NIESSL_ERROR;
    }
    auto& con = h->con;
    c->VunSSLSetTraceFile(NiIEntryTf(h));
    if (role == kRoleClient)
        hdlLine(h, u">>> %s: hdl %d (SSLState %x)\n", fn, h->mHdl, unsigned(h->mSSLState));
    else
        hdlLine(h, u">>> %s: hdl %d\n", fn, h->mHdl);
    // Cleared before anything can fail, since failedStartTlsHandles() judges by this value whether
    // there is a session to ask for its error.
    con.mSSLHandle = SSSL_INVALID_HDL;
    if (int rc = NiISSLInit(); rc != 0) {
        hdlLine(h, u"<<< %s: hdl %d (rc = %d, %s)\n", fn, h->mHdl, rc, NiErrStr(rc));
        if (pState != nullptr) *pState = 0;
        return rc;
    }

    int src = c->VunSSLSessionInit(&con.mSSLHandle, role, authType);
    const VUN_UTF16* failedCall = u"VunSSLSessionInit";
    if (src == 0) {
        // Marked active as soon as the session exists; otherwise a failure in the next set-up
        // calls would not lead to VunSSLSessionDone.
        h->mSSLState = NI_SSL_ACTIVE;
        src = c->VunSSLSetSiSock(con.mSSLHandle, &con.mSocket);
        failedCall = u"VunSSLSetSiSock";
    }
    // From here each set-up call runs only if src is still 0, so src and failedCall keep naming
    // the first call that failed.
    if (src == 0 && role == kRoleClient) {
        src = c->VunSSLSetTargetHostname(con.mSSLHandle, target);
        failedCall = u"VunSSLSetTargetHostname";
        // Without a match parameter the layer matches the certificate against the target host.
        if (src == 0 && match != nullptr) {
            src = c->VunSSLTargetMatchParam(con.mSSLHandle, match);
            failedCall = u"VunSSLTargetMatchParam";
        }
    }
    // Credentials are optional for both roles; with a null handle the call is left out.
    if (src == 0 && credHdl != nullptr) {
        entryTrace(h, 2, u"%s: set VunSSLSetSessionCredHdl\n", fn);
        src = c->VunSSLSetSessionCredHdl(con.mSSLHandle, credHdl);
        failedCall = u"VunSSLSetSessionCredHdl";
    }
    if (src != 0) {
        errLine(__LINE__, u"%s: %s failed (%d, %s)\n", fn, failedCall, src, errorName(c, src));
        return failedStartTlsHandles(h, c, fn, failedCall, src, false, pState);
    }
    unsigned uio = 0;
    // The first handshake step. All settings of the session are made before it.
    src = c->VunSSLSessionStartNB(con.mSSLHandle, 0, timeout, &uio);
    const int io = static_cast<int>(uio);
    // Would-block is the usual answer of a handshake that waits for the peer, so it goes on to the
    // state change instead of the failure path.
    if (src != 0 && src != NI_SSSLRC_EWOULDBLOCK) {
        errLine(__LINE__, u"%s: VunSSLSessionStartNB failed (%d, %s)\n", fn, src, errorName(c, src));
        return failedStartTlsHandles(h, c, fn, u"VunSSLSessionStartNB", src, true, pState);
    }
    setState(h, io, src, 0, fn, __LINE__, false);
    // A step may return 0 with the handshake bit still set, so both are tested. NIETIMEOUT then
    // tells the caller to wait for the event in the state byte and call again.
    const int rc = src == NI_SSSLRC_EWOULDBLOCK || (io & NI_SSSL_IO_HANDSHAKE) ? NIETIMEOUT : 0;
    hdlLine(h, u"<<< %s: hdl %d(SSLState %x) io_status: %s | %s (rc=%d)\n", fn, h->mHdl,
            unsigned(h->mSSLState), (io & NI_SSSL_IO_NEED_READ) ? u"SSSL_IO_NEED_READ" : u"-",
            (io & NI_SSSL_IO_NEED_WRITE) ? u"SSSL_IO_NEED_WRITE" : u"-", src);
    if (pState != nullptr) *pState = h->mSSLState;
    return rc;
}

// Refusals common to both starts: a handle of the wrong kind, or one that
// carries or carried TLS.
int startChecks(NITAB* h, NI_STAT type, const VUN_UTF16* fn) {
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    if (h->mType != type)
        return type == NI_CONNECTED
                   ? paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->mType != NI_CONNECTED)", fn)
                   : paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->mType != NI_ACCEPTED)", fn);
    // Any state, not only a finished handshake: a second session would take
    // the socket from the first one mid-handshake.
    if (h->mSSLState != 0)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->mSSLState != 0)", fn);
    // A handle whose earlier session ended in failure is refused here, because the state byte
    // alone is back to 0 and would let it pass.
    if (h->con.mBroken != 0) return NiIBrokenHandle(h, fn);
    return 0;
}

// The direction of the step that carries a handshake on.
enum class Step { Write, Read };

// Makes one handshake step by a write or read of length 0, so no application data is passed.
// Returns 0 once connected, NIETIMEOUT while more steps are needed, and the mapped error after a
// failure that ended the session.
int pending(NITAB* h, int timeout, const VUN_UTF16* caller, int line, Step step) {
    const VUN_UTF16* fn = step == Step::Write ? u"NiISSLWritePending" : u"NiISSLReadPending";
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    const NI_SSL_CALLS* c = callsFor(fn, __LINE__);
    if (c == nullptr) return NIESSL_ERROR;
    if (h->con.mSSLHandle == SSSL_INVALID_HDL) {
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->con.mSSLHandle == SSSL_INVALID_HDL)",
                                fn);
    }
    // Kept for the trace line, which shows the state the step started from.
    const unsigned char before = h->mSSLState;
    unsigned uio = 0;
    int count = 0, src;
    if (step == Step::Write) {
        src = c->VunSSLWriteNB(h->con.mSSLHandle, nullptr, 0, 0, timeout, &uio, &count);
    } else {
        // The length is 0, so nothing is to be stored in the buffer; it just supplies a valid
        // address.
        unsigned char one[1], more = 0;
        src = c->VunSSLReadNB(h->con.mSSLHandle, one, 0, 0, timeout, &more, &uio, &count);
        // A handshake step may take in application data that came with the last flight.
        h->con.mSSLMoreData = src == 0 ? more : 0;
    }
    const int io = static_cast<int>(uio);
    hdlLine(h, u"%s: hdl %d [%s %u] ssl %x (to %u rc %d state %x)\n", fn, h->mHdl, caller, unsigned(line),
            unsigned(before), unsigned(timeout), src, unsigned(io));
    if (src != 0 && src != NI_SSSLRC_EWOULDBLOCK) {
        if (step == Step::Write)
            errLine(__LINE__, u"%s: VunSSLWriteNB failed, rc=%d, %s\n", fn, src, errorName(c, src));
        else
            errLine(__LINE__, u"%s: hdl %d VunSSLReadNB(0) rc=%d, %s\n", fn, h->mHdl, src, errorName(c, src));
        // Comes before setState(), which ends the session that holds the error texts.
        NiISetSslErrorInErrInfo(h, kNiFile, __LINE__);
        // A failed step leaves a session that can only be ended.
        setState(h, io, src, 1, caller, static_cast<unsigned>(line), false);
        return NiISSLtoNiErr(src);
    }
    setState(h, io, src, 0, caller, static_cast<unsigned>(line), false);
    // Judged by the state byte rather than by src, because a step can succeed without finishing
    // the handshake.
    return (h->mSSLState & NI_SSL_CONNECTED) ? 0 : NIETIMEOUT;
}

}  // namespace

// Stores the pointer, not a copy, so the table must stay alive while it is installed. Null
// uninstalls it, and later steps then report that no layer is there.
void NiISSLSetCalls(const NI_SSL_CALLS* calls) { sslCalls.store(calls); }

bool NiISSLCallsInstalled() { return complete(sslCalls.load()); }

int NiISSLInit() {
    static const VUN_UTF16 fn[] = u"NiISSLInit";
    // Fast path without the lock; once the flag is up it stays up.
    if (sslInitialized.load()) return 0;
    const NI_SSL_CALLS* c = callsFor(fn, __LINE__);
    if (c == nullptr) return NIESSL_ERROR;
    ThrMtxLock(&ssl_section);
    int rc = 0;
    // Tested again under the lock, since another thread may have completed the initialisation
    // between the first test and the lock.
    if (!sslInitialized.load()) {
        int src = c->VunSSLInit(1, nullptr, nullptr);
        if (src == 0) {
            sslInitialized.store(true);
        } else {
            // Left unset: the next start tries again.
            rc = NiISSLtoNiErr(src);
            ErrSet(NI_COMPNAME_STR, NI_VERSION, kNiFile, __LINE__, u"%s", src,
                   u"SSSL: %s: VunSSLInit failed (%d)", errorName(c, src), fn, src);
            errLine(__LINE__, u"%s: VunSSLInit failed (%d, %s)\n", fn, src, errorName(c, src));
        }
    }
    ThrMtxUnlock(&ssl_section);
    return rc;
}

// For connected handles only. A start on a wrong, busy or broken handle is refused before any TLS
// call, and *pState is then left unwritten.
int NiISSLStartOnClientConn(NITAB* h, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                            int authType, void* credHdl, int timeout, int* pState) {
    static const VUN_UTF16 fn[] = u"NiISSLStartOnClientConn";
    if (int rc = startChecks(h, NI_CONNECTED, fn); rc != 0) return rc;
    return start(h, kRoleClient, targetHostname, targetMatchParam, authType, credHdl, timeout, pState, fn);
}

// For accepted handles only. Note that timeout comes before credHdl here, the reverse of the
// client start.
int NiISSLStartOnServerConn(NITAB* h, int authType, int timeout, void* credHdl, int* pState) {
    static const VUN_UTF16 fn[] = u"NiISSLStartOnServerConn";
    if (int rc = startChecks(h, NI_ACCEPTED, fn); rc != 0) return rc;
    return start(h, kRoleServer, nullptr, nullptr, authType, credHdl, timeout, pState, fn);
}

int NiISSLWritePending(NITAB* h, int timeout, const VUN_UTF16* caller, int line) {
    return pending(h, timeout, caller, line, Step::Write);
}

// Besides the handshake step it may raise mSSLMoreData, which says that application data has
// already been taken in.
int NiISSLReadPending(NITAB* h, int timeout, const VUN_UTF16* caller, int line) {
    return pending(h, timeout, caller, line, Step::Read);
}

// Yields a text in each case, even for a null handle, so the result can go straight into a trace
// line.
const VUN_UTF16* NiISSLStatStr(NITAB* h) {
    static const VUN_UTF16 fn[] = u"NiSSLIStatStr";
    if (h == nullptr) {
        paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
        return u"NIEINVAL";
    }
    return stateText(h->mSSLState);
}

int NiIHdlSetParamNoSslSessionDone(NITAB* h, unsigned char value) {
    static const VUN_UTF16 fn[] = u"NiIHdlSetParamNoSslSessionDone";
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    // The switch matters only when a session ends, so it is refused with NIEINTERN on a handle
    // without an active one.
    if (h->mSSLState & NI_SSL_ACTIVE) {
        entryTrace(h, 2, u"%s: set mSslNoSessionDoneOnCloseHandle val = %x\n", fn, unsigned(value));
        h->mSslNoSessionDoneOnCloseHandle = value;
        return 0;
    }
    entryTrace(h, 2, u"%s: call on non SSL connection\n", fn);
    return NIEINTERN;
}

// Ends the session as requested, so the handle is not marked broken. Without an active session it
// does nothing and returns 0.
int NiISSLStopOnConn(NITAB* h) {
    static const VUN_UTF16 fn[] = u"NiISSLStopOnConn";
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    entryTrace(h, 2, u"%s: hdl %u SSLState %x\n", fn, unsigned(h->mHdl), unsigned(h->mSSLState));
    if (h->mSSLState & NI_SSL_ACTIVE) setState(h, 0, 0, 1, fn, __LINE__, true);
    return 0;
}

// An end reported through this entry counts as not on purpose and breaks the handle;
// NiISSLStopOnConn() is the way to end a session without that.
int NiISSLSetState(NITAB* h, int ioState, int sslRc, unsigned char errFlag, const VUN_UTF16* caller,
                   unsigned line) {
    return setState(h, ioState, sslRc, errFlag, caller, line, false);
}

// Copies the session's last error into the error record. It needs a session that has not been
// ended, so callers use it before they change the state.
int NiISetSslErrorInErrInfo(NITAB* h, const VUN_UTF16* file, int line) {
    static const VUN_UTF16 fn[] = u"NiISetSslErrorInErrInfo";
    if (h == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl == NULL)", fn);
    if (h->con.mSSLHandle == SSSL_INVALID_HDL)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pHdl->con.mSSLHandle == SSSL_INVALID_HDL)",
                                fn);
    const NI_SSL_CALLS* c = sslCalls.load();
    if (c == nullptr || c->VunSSLSessionLastError == nullptr) return NIESSL_ERROR;
    int rc = 0;
    unsigned detailLen = 0;
    const VUN_UTF16 *name = nullptr, *description = nullptr, *detail = nullptr;
    // If the layer has no answer, the error record is left as it was and the result is still 0.
    if (c->VunSSLSessionLastError(h->con.mSSLHandle, &rc, &name, &description, &detail, &detailLen) == 0) {
        ErrSet(NI_COMPNAME_STR, NI_VERSION, file, line, u"%s", rc, u"SSSL: %s", name != nullptr ? name : u"?",
               description != nullptr ? description : u"");
    }
    return 0;
}

// Codes without a case of their own become NIESSL_ERROR. Would-block has none, so callers must
// handle it before they map a code.
int NiISSLtoNiErr(int sslRc) {
    switch (sslRc) {
        case 0:
            return 0;
        case NI_SSSLRC_CONN_CLOSED:
            return NIESSL_CONN_CLOSED;
        case kBadSsslHdl:
            return NIESSL_BAD_SSSL_HDL;
        case kBadAuthType:
            return NIESSL_BAD_AUTH_TYPE;
        case kPeerInfoFailed:
            return NIESSL_PEER_INFO_FAILED;
        case kNoClientCert:
            return NIESSL_NO_CLIENT_CERT;
        case kNoServerCert:
            return NIESSL_NO_SERVER_CERT;
        case kNoSslRequest:
            return NIESSL_NO_SSL3_REQUEST;
        case kServerCertMismatch:
            return NIESSL_SERVER_CERT_MISMATCH;
        case kPseError:
            return NIESSL_PSE_ERROR;
        case kCredNotFound:
            return NIESSL_CRED_NOT_FOUND;
        case kBadTargetName:
            return NIESSL_BAD_TARGET_NAME;
        case kBadMatchType:
            return NIESSL_BAD_MATCH_TYPE;
        case kBadMatchValue:
            return NIESSL_BAD_MATCH_VALUE;
        default:
            return NIESSL_ERROR;
    }
}

namespace {

// The state after a data step: 0 and would-block keep the session; any other
// result records the layer's error and ends it.
int afterDataStep(NITAB* h, int src, int io, const VUN_UTF16* caller, int line) {
    if (src == 0 || src == NI_SSSLRC_EWOULDBLOCK) {
        setState(h, io, src, 0, caller, static_cast<unsigned>(line), false);
    } else {
        // The same order as in pending(): record the error first, then end the session.
        NiISetSslErrorInErrInfo(h, kNiFile, line);
        setState(h, io, src, 1, caller, static_cast<unsigned>(line), false);
    }
    // Passes the layer's own code on unchanged; mapping it to an NI code is left to the caller.
    return src;
}

}  // namespace

// One write attempt that returns a code of the TLS layer, not of NI. *written may be less than
// length, and the handle must carry a session.
int NiISSLWriteStep(NITAB* h, const unsigned char* data, int length, int timeout, int* written, int* io,
                    const VUN_UTF16* caller, int line) {
    *written = 0;
    *io = 0;
    const NI_SSL_CALLS* c = callsFor(caller, line);
    // A code in the layer's own numbering, because that is what callers of a step expect. The
    // outputs are already 0 at this point.
    if (c == nullptr) return kInternalBug;
    unsigned uio = 0;
    int src = c->VunSSLWriteNB(h->con.mSSLHandle, data, length, 0, timeout, &uio, written);
    *io = static_cast<int>(uio);
    return afterDataStep(h, src, *io, caller, line);
}

// The reading counterpart of the write step. *more tells the caller that the layer holds further
// data, which a wait on the socket would not show.
int NiISSLReadStep(NITAB* h, unsigned char* buffer, int maxLength, int timeout, int* got, int* io, int* more,
                   const VUN_UTF16* caller, int line) {
    *got = 0;
    *io = 0;
    *more = 0;
    const NI_SSL_CALLS* c = callsFor(caller, line);
    if (c == nullptr) return kInternalBug;
    unsigned uio = 0;
    unsigned char umore = 0;
    int src = c->VunSSLReadNB(h->con.mSSLHandle, buffer, maxLength, 0, timeout, &umore, &uio, got);
    *io = static_cast<int>(uio);
    *more = umore;
    // Remembered on the handle only after a successful read; after would-block or an error the
    // mark is lowered.
    h->con.mSSLMoreData = src == 0 ? umore : 0;
    return afterDataStep(h, src, *io, caller, line);
}

// Makes a single write step and translates its result into an NI code. If 10 of 16 bytes go out,
// *sent is 10 and the result NIETIMEOUT, so the caller has to continue with the remaining 6.
int NiISSLWriteBytes(NITAB* h, const unsigned char* data, uint32_t length, int timeout, uint32_t* sent,
                     const VUN_UTF16* caller) {
    *sent = 0;
    int io = 0, written = 0;
    int src = NiISSLWriteStep(h, data, static_cast<int>(length), timeout, &written, &io, caller, __LINE__);
    if (src == 0 || src == NI_SSSLRC_EWOULDBLOCK) {
        *sent = static_cast<uint32_t>(written);
        return *sent == length ? 0 : NIETIMEOUT;
    }
    // A closed connection is reported as NIECONN_BROKEN here, not as the NIESSL_CONN_CLOSED that
    // NiISSLtoNiErr() would give.
    return src == NI_SSSLRC_CONN_CLOSED ? NIECONN_BROKEN : NiISSLtoNiErr(src);
}
