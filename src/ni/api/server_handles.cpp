// Server handles: listening on a service, port or address, and accepting
// connections on them.
#include "names/names_cache.h"
#include "ni/api/api_internal.h"
#include "ni/traffic_control.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;
using ni_api::refused;

// Opens listening handles from a service name, port or address, and accepts connections on them.
// Most public open calls only choose fixed arguments for byService or byPort, which check them
// before NiIListen creates the entry; the caller gets that entry's mHdl. Callers see ports in host
// order while the core works in network order, so listenOn converts on the way in and writes the
// port actually used back on the way out. Accepting works on a listening entry, or on a handle
// with an extension record, over which an already open handle is received.
int listenOn(const NI_NODEADDR* addr, uint16_t* pServNo, int protocol, unsigned char buffered, int reuse,
             NI_HDL* pHandle) {
    // 0xFFFF asks for a port search and reads the same in both byte orders. On a little-endian
    // host, port 3200 (0x0C80) goes to the core as 0x800C.
    uint16_t port = *pServNo == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(SiHtoNs(*pServNo));
    NITAB* h = nullptr;
    int rc = NiIListen(addr, &port, protocol, buffered, 0, &h, reuse);
    if (rc != 0) return rc;
    *pServNo = static_cast<uint16_t>(SiNtoHs(port));
    *pHandle = h->mHdl;
    return 0;
}

int byService(const VUN_UTF16* fn, const VUN_UTF16* pServName, unsigned char buffered, NI_HDL* pHandle) {
    if (pServName == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServName == NULL)", fn);
    // The bounded length stops the scan at the limit even when the name has no terminator. A name
    // of exactly NI_MAX_SERVNAME_LEN units is already too long.
    if (strnlenU16(pServName, NI_MAX_SERVNAME_LEN) >= NI_MAX_SERVNAME_LEN)
        return refused(__LINE__, u"%s: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)", fn);
    if (pHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    *pHandle = NI_INVALID_HDL;
    unsigned short port = 0;
    // The looked-up port goes to NiIListen without a conversion, unlike the caller's port in
    // listenOn. *pHandle is already invalid here, so a failed lookup or listen leaves no stale
    // handle behind.
    if (int rc = NiIGetServNo(pServName, &port, NiLookupMode::Cached, &tf); rc != 0) return rc;
    NITAB* h = nullptr;
    if (int rc = NiIListen(nullptr, &port, 0, buffered, 0, &h, 0); rc != 0) return rc;
    *pHandle = h->mHdl;
    return 0;
}

// *pServNo is both input and output: it is overwritten only after a successful listen, so a failed
// call can be repeated with the same request.
int byPort(const VUN_UTF16* fn, const NI_NODEADDR* addr, uint16_t* pServNo, int protocol,
           unsigned char buffered, int reuse, NI_HDL* pHandle) {
    if (pServNo == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServNo == NULL)", fn);
    if (pHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    *pHandle = NI_INVALID_HDL;
    return listenOn(addr, pServNo, protocol, buffered, reuse, pHandle);
}

}  // namespace

int NiServerHandle(const VUN_UTF16* pServName, NI_HDL* pHandle) {
    return byService(u"NiServerHandle", pServName, 0, pHandle);
}
int NiBufServerHandle(const VUN_UTF16* pServName, NI_HDL* pHandle) {
    return byService(u"NiBufServerHandle", pServName, 1, pHandle);
}
int NiServerHandleForPort(uint16_t* pServNo, NI_HDL* pHandle) {
    return byPort(u"NiServerHandleForPort", nullptr, pServNo, 0, 0, 0, pHandle);
}
int NiBufServerHandleForPort(uint16_t* pServNo, NI_HDL* pHandle) {
    return byPort(u"NiBufServerHandleForPort", nullptr, pServNo, 0, 1, 0, pHandle);
}
int NiServerHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, NI_HDL* pHandle) {
    return byPort(u"NiServerHandleForAddr", pNodeAddr, pServNo, 0, 0, 0, pHandle);
}
int NiBufServerHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, NI_HDL* pHandle) {
    return byPort(u"NiBufServerHandleForAddr", pNodeAddr, pServNo, 0, 1, 0, pHandle);
}

int NiBufServerHandleForAddrReuse(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, NI_HDL* pHandle,
                                  unsigned char reuse) {
    // Reuse applies to fixed ports only; a searched or system-chosen port leaves the options alone.
    const bool fixed = pServNo != nullptr && *pServNo != 0xFFFF && *pServNo != NI_FINDSERV_OS;
    // Three values reach the core: 0 leaves the options alone, 1 asks for reuse and 2 stands for a
    // fixed port without it. Port 3200 with reuse 0 gives 2, while 0xFFFF gives 0 whatever reuse
    // says. A null pServNo also gives 0 and is then refused by byPort.
    const int control = fixed ? (reuse == 1 ? 1 : 2) : 0;
    return byPort(u"NiBufServerHandleForAddrReuse", pNodeAddr, pServNo, 0, 1, control, pHandle);
}

int NiServerHandleEx(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, int protocol, unsigned char buffered,
                     NI_HDL* pHandle) {
    static const VUN_UTF16 fn[] = u"NiServerHandleEx";
    if (pServNo == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServNo == NULL)", fn);
    if (pHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    if ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
        return refused(__LINE__,
                       u"%s: parameter invalid ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | "
                       u"NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)",
                       fn);
    // Only the purely local family is refused; local combined with an IP family passes this check.
    if (protocol == NI_PROTO_FAM_LOCAL)
        return refused(__LINE__, u"%s: parameter invalid (protocol == NI_PROTO_FAM_LOCAL)", fn);
    // With the local family included, the port must not be left to the system. *pServNo can be
    // read here because the null check came first.
    if ((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS)
        return refused(
            __LINE__,
            u"%s: parameter invalid ((protocol & NI_PROTO_FAM_LOCAL) != 0 && *pServNo == NI_FINDSERV_OS)",
            fn);
    *pHandle = NI_INVALID_HDL;
    return listenOn(pNodeAddr, pServNo, protocol, buffered, 0, pHandle);
}

int NiAcceptEx(NI_HDL listenHdl, int timeout, NI_HDL* pOutHandle, NI_NODEADDR* pPeerAddr,
               unsigned short* pPeerPort) {
    return NiAcceptEx2(listenHdl, timeout, &tf, pOutHandle, pPeerAddr, pPeerPort);
}

int NiAcceptEx2(NI_HDL listenHdl, int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pOutHandle,
                NI_NODEADDR* pPeerAddr, unsigned short* pPeerPort) {
    static const VUN_UTF16 fn[] = u"NiAcceptEx2";
    NITAB* l = checkedHdl(listenHdl, fn, __LINE__);
    if (l == nullptr) return NIEINVAL;
    if (pOutHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pOutHandle == NULL)", fn);
    if (trace == nullptr) trace = &tf;  // no stream of the caller's: the process trace
    const bool listening = l->mType == NI_LISTEN || l->mType == NI_RI_LISTEN;
    // A connection with an extension record yields a handle sent over it instead of a new
    // connection. The listening test comes first because listening entries use the union
    // differently, so con must not be read for them.
    if (!listening && l->con.mpXhdl != nullptr) {
        int rc = NiBufGetSentHdl(listenHdl, timeout, pOutHandle);
        if (rc != 0) return rc;
        // A handle passed this way has no remote peer to report, so the caller gets the local
        // address and port 0.
        if (pPeerAddr != nullptr) *pPeerAddr = NI_ADDR_LOCAL_INIT;
        if (pPeerPort != nullptr) *pPeerPort = 0;
        return 0;
    }
    if (!listening)
        return refused(__LINE__,
                       u"%s: parameter invalid (pListenHdl->mType != NI_LISTEN && pListenHdl->mType != "
                       u"NI_RI_LISTEN)",
                       fn);
    NITAB* h = nullptr;
    int rc = l->mType == NI_RI_LISTEN ? NiIRiSrvAccept(l, timeout, trace, 0, &h)
                                      : NiIAccept(l, timeout, trace, &h);
    // NIEACLDENY does not return yet: the entry exists in that case, and the caller still learns
    // which peer was turned away.
    if (rc != 0 && rc != NIEACLDENY) return rc;
    if (pPeerAddr != nullptr) *pPeerAddr = h->con.mPeerAddr;
    if (pPeerPort != nullptr) *pPeerPort = static_cast<unsigned short>(SiNtoHs(h->con.mPeerPort));
    if (rc == NIEACLDENY) {
        // The denied connection must be closed here, because its handle is never given to the
        // caller. *pOutHandle stays unwritten.
        NiICloseHandle(h, 0, 0);
        return NIEACLDENY;
    }
    *pOutHandle = h->mHdl;
    return 0;
}
