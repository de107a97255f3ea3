// TLS on plain handles: the starts, message I/O that reports the TLS state
// (and, without data, drives an unfinished handshake), the state query and
// the no-session-done switch. The TLS work is the core's.
#include "ni/api/api_internal.h"
#include "ni/ni_tls.h"

namespace {

using ni_api::checkedHdl;
using ni_api::refused;

// Connects the public TLS calls to the core and tells callers the handle's TLS state. Each call
// first resolves its handle; the starts and the session switch then pass straight on. The read and
// write calls have three ways to go: a call without data on a TLS handle drives the pending
// handshake, a handle with an extension record uses that record's operations, and a plain handle
// uses message I/O. They copy mSSLState out afterwards, on success and failure alike, because the
// I/O itself may have moved the state on.
void report(const NITAB* h, int* pSslState) {
    if (pSslState != nullptr) *pSslState = h->mSSLState;
}

}  // namespace

int NiSSLStartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                           int authType, void* credHdl, int timeout, int* pSslState) {
    NITAB* h = checkedHdl(hdl, u"NiSSLStartOnClientConn", __LINE__);
    if (h == nullptr) return NIEINVAL;
    return NiISSLStartOnClientConn(h, targetHostname, targetMatchParam, authType, credHdl, timeout,
                                   pSslState);
}

int NiSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void* credHdl, int* pSslState) {
    NITAB* h = checkedHdl(hdl, u"NiSSLStartOnServerConn", __LINE__);
    if (h == nullptr) return NIEINVAL;
    return NiISSLStartOnServerConn(h, authType, timeout, credHdl, pSslState);
}

int NiWriteWithSslState(NI_HDL hdl, const unsigned char* data, int dataLen, int timeout,
                        unsigned int* pWritten, int* pSslState) {
    static const VUN_UTF16 fn[] = u"NiWriteWithSslState";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // Listening entries must be turned away before con is used below, since they have no
    // connection data.
    if (int rc = ni_internal::refuseListen(h, fn); rc != 0) return rc;
    // A null pointer is valid with length 0, which is how a caller drives the handshake without
    // sending anything.
    if (data == nullptr && dataLen != 0)
        return refused(__LINE__, u"%s: parameter invalid (pData == NULL && dataLen != 0)", fn);
    if (dataLen < 0) return refused(__LINE__, u"%s: parameter invalid (dataLen < 0)", fn);
    // Outputs are cleared only after the checks above, so those refusals leave the caller's
    // variables untouched.
    if (pWritten != nullptr) *pWritten = 0;
    if (pSslState != nullptr) *pSslState = 0;
    // With TLS active, an empty write means "continue the handshake" and *pWritten stays 0. With
    // state 0 it takes the normal write path below.
    if (h->mSSLState != 0 && (data == nullptr || dataLen == 0)) {
        int rc = NiISSLWritePending(h, timeout, fn, __LINE__);
        report(h, pSslState);
        return rc;
    }
    int rc;
    if (h->con.mpXhdl != nullptr) {
        rc = h->con.mpXhdlOps->write(h, h->con.mpXhdl, data, dataLen, timeout,
                                     reinterpret_cast<int*>(pWritten));
    } else {
        // The count is required only on this plain path; the extension's write receives the
        // pointer as it is, null included.
        if (pWritten == nullptr) return refused(__LINE__, u"%s: parameter invalid (pWritten == NULL)", fn);
        // The cast cannot wrap, because negative lengths were refused above.
        rc = NiIWrite(h, data, static_cast<uint32_t>(dataLen), timeout, NI_MESG_IO, pWritten);
    }
    report(h, pSslState);
    return rc;
}

int NiReadWithSslState(NI_HDL hdl, unsigned char* buffer, int bufferLen, int timeout, unsigned int* pRead,
                       int* pSslState) {
    static const VUN_UTF16 fn[] = u"NiReadWithSslState";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (int rc = ni_internal::refuseListen(h, fn); rc != 0) return rc;
    if (buffer == nullptr && bufferLen != 0)
        return refused(__LINE__, u"%s: parameter invalid (pBuffer == NULL && bufferLen != 0)", fn);
    if (bufferLen < 0) return refused(__LINE__, u"%s: parameter invalid (bufferLen < 0)", fn);
    if (pRead != nullptr) *pRead = 0;
    if (pSslState != nullptr) *pSslState = 0;
    // This comes before the pRead check, so a caller can drive the handshake with neither a buffer
    // nor a counter.
    if (h->mSSLState != 0 && (buffer == nullptr || bufferLen == 0)) {
        int rc = NiISSLReadPending(h, timeout, fn, __LINE__);
        report(h, pSslState);
        return rc;
    }
    // Unlike the write call, reading data needs the counter on both paths.
    if (pRead == nullptr) return refused(__LINE__, u"%s: parameter invalid (pRead == NULL)", fn);
    int rc;
    if (h->con.mpXhdl != nullptr) {
        rc = h->con.mpXhdlOps->read(h, h->con.mpXhdl, buffer, bufferLen, timeout,
                                    reinterpret_cast<int*>(pRead));
    } else {
        rc = ni_api::readMessage(h, buffer, bufferLen, timeout, pRead);
    }
    report(h, pSslState);
    return rc;
}

int NiHdlGetSSLState(NI_HDL hdl, int* pSslState) {
    static const VUN_UTF16 fn[] = u"NiHdlGetSSLState";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // Here the state is the only result, so a null pointer is refused, whereas the I/O calls treat
    // it as "not wanted".
    if (pSslState == nullptr) return refused(__LINE__, u"%s: parameter invalid (pSslState == 0)", fn);
    *pSslState = h->mSSLState;
    return 0;
}

int NiHdlSetParamNoSslSessionDone(NI_HDL hdl, unsigned char value) {
    NITAB* h = checkedHdl(hdl, u"NiHdlSetParamNoSslSessionDone", __LINE__);
    if (h == nullptr) return NIEINVAL;
    return NiIHdlSetParamNoSslSessionDone(h, value);
}
