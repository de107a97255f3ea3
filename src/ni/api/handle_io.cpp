// Message and raw I/O on a handle, readiness waits, keep-alive probes, the
// socket behind a handle and back, shutdown and close.
#include "ni/api/api_internal.h"
#include "ni/buf/nibuf_internal.h"
#include "ni/traffic_control.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;
using ni_api::refused;

// TLS connections are written and read through their own calls.
int tlsRefused(const NITAB* h, const VUN_UTF16* fn) {
    // Leaves only a trace line, and the caller sees NIESSL_ERROR. Message calls make this test
    // before they look at the buffer layer, so a TLS connection never reaches either path from
    // NiWrite or NiRead.
    traceLine(1, u"%s: not allowed for SSL connection (hdl %d)\n", fn, h->mHdl);
    return NIESSL_ERROR;
}

// Common body of NiWrite and NiRawWrite. A message write goes to the buffer layer if the handle
// has one and otherwise to NiIWrite as NI_MESG_IO; a raw write skips the TLS and buffer tests and
// goes to NiIWrite as NI_RAW_IO.
int writeCall(NI_HDL hdl, const void* pData, int dataLen, int timeout, unsigned* pWritten, bool raw,
              const VUN_UTF16* fn) {
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (raw && pData == nullptr) return refused(__LINE__, u"%s: parameter invalid (pData == NULL)", fn);
    // A null pointer with length 0 is accepted for a message write, which allows an empty message.
    // Raw writes were already refused above for any null pointer, whatever the length.
    if (pData == nullptr && dataLen != 0)
        return refused(__LINE__, u"%s: parameter invalid (pData == NULL && dataLen != 0)", fn);
    // Must come before the cast to uint32_t further down, where a length of -1 would turn into
    // 4294967295.
    if (dataLen < 0) return refused(__LINE__, u"%s: parameter invalid (dataLen < 0)", fn);
    if (!raw) {
        if (h->mSSLState != 0) return tlsRefused(h, fn);
        // A handle with a buffer layer hands the message over to that layer's own write, so
        // NiIWrite is not called from here and the result is the layer's.
        if (h->con.mpXhdl != nullptr)
            return h->con.mpXhdlOps->write(h, h->con.mpXhdl, static_cast<const unsigned char*>(pData),
                                           dataLen, timeout, reinterpret_cast<int*>(pWritten));
    }
    if (pWritten == nullptr) return refused(__LINE__, u"%s: parameter invalid (pWritten == NULL)", fn);
    return NiIWrite(h, static_cast<const unsigned char*>(pData), static_cast<uint32_t>(dataLen), timeout,
                    raw ? NI_RAW_IO : NI_MESG_IO, pWritten);
}

// Checks shared by NiRead and NiRawRead. Success is told by the returned handle alone: *rc holds
// NIEINVAL in every case, even when the handle is good, so callers must test the pointer and not
// the code.
NITAB* readChecks(NI_HDL hdl, const void* pBuffer, int bufferLen, const unsigned* pRead, const VUN_UTF16* fn,
                  int* rc) {
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    *rc = NIEINVAL;
    if (h == nullptr) return nullptr;
    // A null buffer is fine as long as the length is 0. The negative length has to be caught here
    // because the read calls later cast it to an unsigned type.
    if (pBuffer == nullptr && bufferLen != 0)
        refused(__LINE__, u"%s: parameter invalid (pBuffer == NULL && bufferLen != 0)", fn);
    else if (bufferLen < 0)
        refused(__LINE__, u"%s: parameter invalid (bufferLen < 0)", fn);
    else if (pRead == nullptr)
        refused(__LINE__, u"%s: parameter invalid (pRead == NULL)", fn);
    else
        return h;
    return nullptr;
}

// Listening handles carry no probes.
int refuseListenProbe(const NITAB* h, const VUN_UTF16* fn) {
    // Returns 0 to let the caller go on, otherwise the code to pass back. NiGetSiSocket and
    // NiShutdownHandle use it too, since they work on the connection part of the handle, which a
    // listening handle does not use for its sockets.
    if (h->mType == NI_LISTEN)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", fn);
    if (h->mType == NI_RI_LISTEN)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", fn);
    return 0;
}

// The two public closes differ only in removeFile: NiCloseHandle passes 1 and NiCloseHandleKP
// passes 0. Datagram handles are refused and stay open, so they cannot be released through either
// call.
int closeCall(NI_HDL hdl, unsigned char removeFile, const VUN_UTF16* fn) {
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (h->mType == NI_DG_UNCONNECTED)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_DG_UNCONNECTED)", fn);
    if (h->mType == NI_DG_CONNECTED)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_DG_CONNECTED)", fn);
    return NiICloseHandle(h, removeFile, 0);
}

}  // namespace

int NiWrite(NI_HDL hdl, const void* pData, int dataLen, int timeout, unsigned* pWritten) {
    return writeCall(hdl, pData, dataLen, timeout, pWritten, false, u"NiWrite");
}

// Works below the message layer, so it is also accepted on TLS connections and on handles with a
// buffer layer, where NiWrite would refuse or take another path.
int NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int timeout, unsigned* pWritten) {
    return writeCall(hdl, pData, dataLen, timeout, pWritten, true, u"NiRawWrite");
}

int NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int timeout, unsigned* pRead) {
    static const VUN_UTF16 fn[] = u"NiRead";
    int rc = 0;
    NITAB* h = readChecks(hdl, pBuffer, bufferLen, pRead, fn, &rc);
    if (h == nullptr) return rc;
    // The order matters: TLS is refused first, then a buffered handle reads through its own layer,
    // and only a plain handle reaches readMessage.
    if (h->mSSLState != 0) return tlsRefused(h, fn);
    if (h->con.mpXhdl != nullptr)
        return h->con.mpXhdlOps->read(h, h->con.mpXhdl, static_cast<unsigned char*>(pBuffer), bufferLen,
                                      timeout, reinterpret_cast<int*>(pRead));
    return ni_api::readMessage(h, static_cast<unsigned char*>(pBuffer), bufferLen, timeout, pRead);
}

int ni_api::readMessage(NITAB* h, unsigned char* buf, int bufferLen, int timeout, unsigned* pRead) {
    // A failed read is returned as it is, before anything looks at the buffer, since its content
    // and length count only after success.
    int rc = NiIRead(h, buf, static_cast<uint32_t>(bufferLen), timeout, NI_MESG_IO, pRead);
    if (rc != 0) return rc;
    // Probes, their answers and the peer's control messages are consumed here.
    uint32_t len = *pRead;
    int peerRc = 0;
    rc = NiBufIProcMsg(h, nullptr, buf, &len, &peerRc, nullptr);
    // Zero means an ordinary message, and the length set by NiIRead stands. For any other result
    // the length is cleared, so a consumed control message is not mistaken for data.
    if (rc == 0) return 0;
    *pRead = 0;
    // NIEOPCODE says that the peer sent a control message carrying its own code. That code, left
    // in peerRc, decides what the caller gets; other results pass through unchanged.
    return rc == NIEOPCODE ? NiIPeerCodeResult(peerRc) : rc;
}

// Nothing is interpreted on this path: control messages are not filtered out as in readMessage,
// and TLS and buffered handles are read directly as well.
int NiRawRead(NI_HDL hdl, void* pBuffer, int bufferLen, int timeout, unsigned* pRead) {
    int rc = 0;
    NITAB* h = readChecks(hdl, pBuffer, bufferLen, pRead, u"NiRawRead", &rc);
    if (h == nullptr) return rc;
    return NiIRead(h, static_cast<unsigned char*>(pBuffer), static_cast<uint32_t>(bufferLen), timeout,
                   NI_RAW_IO, pRead);
}

// Readiness test behind NiPeek, NiWriteOK and their raw forms. The handle type picks the route:
// listeners have their own peek, a buffered handle asks its layer unless raw is set, and the rest
// ask NiIPeek.
int NiPeekEx(NI_HDL hdl, unsigned char mode, unsigned char raw, int timeout) {
    static const VUN_UTF16 fn[] = u"NiPeekEx";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (mode != NI_READ && mode != NI_WRITE)
        return refused(__LINE__, u"%s: parameter invalid (mode != NI_READ && mode != NI_WRITE)", fn);
    if (h->mType == NI_LISTEN) {
        // A listener can never become writable, so this answers as a time-out at once, without
        // waiting for the time given.
        if (mode == NI_WRITE) {
            errLine(__LINE__, u"%s: invalid call for listen hdl %d\n", fn, hdl);
            return NIETIMEOUT;
        }
        int rc = NiIPeekListen(h, timeout, nullptr);
        // NIEINVAL from this function tells the caller that an argument was wrong. The arguments
        // have passed by now, so the same code from the inner call is turned into NIEINTERN.
        return rc == NIEINVAL ? NIEINTERN : rc;
    }
    if (h->mType == NI_RI_LISTEN) {
        if (mode == NI_WRITE) {
            errLine(__LINE__, u"%s: invalid call for pseudo listen hdl %d\n", fn, hdl);
            return NIETIMEOUT;
        }
        return NiIRiSrvPeek(h, timeout);
    }
    // With a buffer layer the message-level answer comes from its check call, which takes the
    // direction as NI_READ or NI_WRITE. NiIPeek below needs it translated to the SI_PEEK values.
    if (raw == 0 && h->con.mpXhdl != nullptr) {
        return h->con.mpXhdlOps->check(h, h->con.mpXhdl, timeout, nullptr, mode);
    }
    return NiIPeek(h, mode == NI_READ ? SI_PEEK_RD : SI_PEEK_WR, timeout);
}

// Use the form that matches the I/O call that follows: NiPeek and NiWriteOK go with NiRead and
// NiWrite, the raw forms with NiRawRead and NiRawWrite. On a buffered handle the two kinds ask
// different layers.
int NiPeek(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_READ, 0, timeout); }
int NiWriteOK(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_WRITE, 0, timeout); }
int NiRawPeek(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_READ, 1, timeout); }
int NiRawWriteOK(NI_HDL hdl, int timeout) { return NiPeekEx(hdl, NI_WRITE, 1, timeout); }

int NiCheckEx(NI_HDL hdl, int timeout, unsigned char probe, unsigned* pWritten) {
    static const VUN_UTF16 fn[] = u"NiCheckEx";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (int rc = refuseListenProbe(h, fn)) return rc;
    // Only the exact value 1 asks for a probe; a value such as 2 is treated like 0. The state is
    // set before NiICheck runs, so that call already sees it.
    if (probe == 1) h->con.mCheckStat = 1;
    return NiICheck(h, timeout, probe == 1 ? 1 : 0, pWritten);
}

// The fail count is required, and it is checked before the handle type, so a null pointer is
// refused on listening handles too.
int NiCheck2(NI_HDL hdl, int timeout, unsigned* pFailCount) {
    static const VUN_UTF16 fn[] = u"NiCheck2";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pFailCount == nullptr) return refused(__LINE__, u"%s: parameter invalid (pFailCount == NULL)", fn);
    if (int rc = refuseListenProbe(h, fn)) return rc;
    return NiICheck2(h, timeout, pFailCount);
}

int NiCheck2Cancel(NI_HDL hdl) {
    static const VUN_UTF16 fn[] = u"NiCheck2Cancel";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // The same types are refused as in NiCheck2, so a handle that could not start the check cannot
    // cancel one either.
    if (int rc = refuseListenProbe(h, fn)) return rc;
    return NiICheck2Cancel(h);
}

// Gives the bare socket number while the handle keeps its own reference to it. The output is set
// to NI_INVALID_SOCK before the type checks, so a later refusal does not leave an old number
// behind.
int NiHdlToSock(NI_HDL hdl, int* pSocketNo) {
    static const VUN_UTF16 fn[] = u"NiHdlToSock";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pSocketNo == nullptr) return refused(__LINE__, u"%s: parameter invalid (pSocketNo == NULL)", fn);
    *pSocketNo = NI_INVALID_SOCK;
    if (h->mType == NI_RI_LISTEN)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", fn);
    // A connection still being set up is checked first, and its number is given out only if that
    // succeeds. NIESERV_USED is reported to the caller as NIECONN_REFUSED.
    if (h->mType == NI_CONN_WAIT) {
        int rc = NiICheckPendConnection(h, -1, 1);
        if (rc != 0) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
    }
    // A listener may have two sockets but only one number fits the result: the IP socket wins, and
    // the mUDSocket number is given only when there is no IP socket.
    if (h->mType == NI_LISTEN) {
        if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK)
            *pSocketNo = h->lis.mIPSocket.socketNo;
        else if (h->lis.mUDSocket.socketNo != NI_INVALID_SOCK)
            *pSocketNo = h->lis.mUDSocket.socketNo;
        else
            return refused(__LINE__,
                           u"%s: parameter invalid (pHdl->lis.mIPSocket.socketNo == NI_INVALID_SOCK && "
                           u"pHdl->lis.mUDSocket.socketNo == NI_INVALID_SOCK)",
                           fn);
        return 0;
    }
    if (h->con.mSocket.socketNo == NI_INVALID_SOCK)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->con.mSocket.socketNo == NI_INVALID_SOCK)",
                       fn);
    *pSocketNo = h->con.mSocket.socketNo;
    return 0;
}

int NiGetRawSocket(NI_HDL hdl, int* pSocketNo) { return NiHdlToSock(hdl, pSocketNo); }

// Copies the whole socket structure instead of only its number. It is stricter than NiHdlToSock:
// pending connections are refused rather than checked, listeners are refused too, and *pSocket is
// left untouched on every refusal.
int NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket) {
    static const VUN_UTF16 fn[] = u"NiGetSiSocket";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pSocket == nullptr) return refused(__LINE__, u"%s: parameter invalid (pSocket == NULL)", fn);
    if (h->mType == NI_CONN_WAIT)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_CONN_WAIT)", fn);
    if (int rc = refuseListenProbe(h, fn)) return rc;
    if (h->con.mSocket.socketNo == NI_INVALID_SOCK)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->con.mSocket.socketNo == NI_INVALID_SOCK)",
                       fn);
    *pSocket = h->con.mSocket;
    return 0;
}

// Searches the handle table from the start and returns the first handle that holds the socket. No
// handle is created, so a socket not yet known here ends in NIEINVAL with *pHandle set to
// NI_INVALID_HDL.
int NiSockToHdl(int socketNo, NI_HDL* pHandle) {
    static const VUN_UTF16 fn[] = u"NiSockToHdl";
    if (socketNo < 0) return refused(__LINE__, u"%s: parameter invalid (socketNo < 0)", fn);
    if (pHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    *pHandle = NI_INVALID_HDL;
    NITAB* table = nitab;
    // Without a table the size is 0, the loop does not run, and the call ends as not found.
    const int size = table != nullptr ? ni_max_hdls.load() : 0;
    for (int i = 0; i < size; ++i) {
        const NITAB* h = &table[i];
        // Skips entries up to NI_INITIAL_CON and pseudo listeners, so a socket number in them is
        // not taken for a match.
        if (h->mType <= NI_INITIAL_CON || h->mType == NI_RI_LISTEN) continue;
        // The type decides where the numbers are kept. A listener matches on either of its two
        // sockets, so the second one is found as well, though NiHdlToSock prefers the IP socket.
        const bool match = h->mType == NI_LISTEN ? h->lis.mIPSocket.socketNo == socketNo ||
                                                       h->lis.mUDSocket.socketNo == socketNo
                                                 : h->con.mSocket.socketNo == socketNo;
        if (match) {
            *pHandle = h->mHdl;
            return 0;
        }
    }
    niErrSet(__LINE__, NIEINVAL, u"%s: sock %d not found", fn, socketNo);
    errLine(__LINE__, u"%s: sock %d not found\n", fn, socketNo);
    return NIEINVAL;
}

int NiCloseHandle(NI_HDL hdl) { return closeCall(hdl, 1, u"NiCloseHandle"); }
int NiCloseHandleKP(NI_HDL hdl) { return closeCall(hdl, 0, u"NiCloseHandleKP"); }

int NiShutdownHandle(NI_HDL hdl, int howto) {
    static const VUN_UTF16 fn[] = u"NiShutdownHandle";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // The direction is checked before the handle type, and shutting down does not close: the
    // handle still has to go through NiCloseHandle or NiCloseHandleKP.
    if (howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != NI_SHUT_RDWR)
        return refused(__LINE__,
                       u"%s: parameter invalid (howto != NI_SHUT_RD && howto != NI_SHUT_WR && howto != "
                       u"NI_SHUT_RDWR)",
                       fn);
    if (int rc = refuseListenProbe(h, fn)) return rc;
    return NiIShutdownHandle(h, howto);
}
