// Client connection handles: the front ends over the one connect, and the
// protocol queries of a handle.
#include <cstring>

#include "names/names_cache.h"
#include "ni/api/api_internal.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;
using ni_api::refused;

// Talk mode and buffering of a front end.
struct Mode {
    // Both members go straight to NiBufIConnect. The fixed combinations are the constants below,
    // and the Ex calls build theirs from the arguments.
    unsigned char raw;
    unsigned char buffered;
};

// Common path of the calls that take names: check the arguments, connect through NiBufIConnect,
// hand out the handle number. The caller's own name is passed in as fn so that the refusals carry
// it. pendingIsHandle says whether a connect still in progress counts as a usable handle.
int connectByName(const VUN_UTF16* fn, const VUN_UTF16* host, const VUN_UTF16* serv, int protocol, Mode m,
                  int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pHandle, bool pendingIsHandle) {
    if (host == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHostName == NULL)", fn);
    if (serv == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServName == NULL)", fn);
    if (pHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    *pHandle = NI_INVALID_HDL;
    // *pHandle is already invalid at this point, so each failure of the connect leaves the caller
    // with NI_INVALID_HDL and not with an old number.
    NITAB* h = nullptr;
    int rc = NiBufIConnect(host, serv, nullptr, 0, protocol, timeout, m.raw, m.buffered, trace, &h);
    // NIECONN_PENDING is returned in either case, but the number goes out with it only when the
    // front end allows that. Such a caller must look at the handle as well as at the code, since
    // the code is not 0.
    if (rc == 0 || (rc == NIECONN_PENDING && pendingIsHandle)) *pHandle = h->mHdl;
    return rc;
}

// The same path for a numeric address: the names are null and the address and port are passed in
// their place.
int connectByAddr(const VUN_UTF16* fn, const NI_NODEADDR* addr, uint16_t port, int protocol, Mode m,
                  int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pHandle, bool pendingIsHandle) {
    if (addr == nullptr) return refused(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)", fn);
    if (pHandle == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    *pHandle = NI_INVALID_HDL;
    NITAB* h = nullptr;
    // The port comes in host order and goes down in network order: 80 is 0x0050 and becomes 0x5000
    // on a little-endian machine.
    int rc = NiBufIConnect(nullptr, nullptr, addr, static_cast<uint16_t>(SiHtoNs(port)), protocol, timeout,
                           m.raw, m.buffered, trace, &h);
    if (rc == 0 || (rc == NIECONN_PENDING && pendingIsHandle)) *pHandle = h->mHdl;
    return rc;
}

// Raw first, buffered second. In the front ends below, the two buffered modes go with
// pendingIsHandle true and the two unbuffered ones with false.
constexpr Mode kPlain{0, 0}, kRaw{1, 0}, kBuf{0, 1}, kBufRaw{1, 1};

}  // namespace

// This and the following front ends differ only in mode, protocol and the pending rule. They trace
// to the process-wide tf; the Ex calls take the trace from their caller.
int NiHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle) {
    return connectByName(u"NiHandle", pHostName, pServName, 0, kPlain, timeout, &tf, pHandle, false);
}
int NiRawHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle) {
    return connectByName(u"NiRawHandle", pHostName, pServName, 0, kRaw, timeout, &tf, pHandle, false);
}
int NiBufHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle) {
    return connectByName(u"NiBufHandle", pHostName, pServName, 0, kBuf, timeout, &tf, pHandle, true);
}
int NiBufRawHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle) {
    return connectByName(u"NiBufRawHandle", pHostName, pServName, 0, kBufRaw, timeout, &tf, pHandle, true);
}

int NiHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle) {
    return connectByAddr(u"NiHandleForAddr", pNodeAddr, servNo, 0, kPlain, timeout, &tf, pHandle, false);
}
int NiRawHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle) {
    return connectByAddr(u"NiRawHandleForAddr", pNodeAddr, servNo, 0, kRaw, timeout, &tf, pHandle, false);
}
int NiBufHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle) {
    return connectByAddr(u"NiBufHandleForAddr", pNodeAddr, servNo, 0, kBuf, timeout, &tf, pHandle, true);
}
int NiBufRawHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle) {
    return connectByAddr(u"NiBufRawHandleForAddr", pNodeAddr, servNo, 0, kBufRaw, timeout, &tf, pHandle,
                         true);
}

int NiHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                     NI_HDL* pHandle) {
    return connectByName(u"NiHandleForProto", pHostName, pServName, protocol, kPlain, timeout, &tf, pHandle,
                         false);
}
int NiRawHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                        NI_HDL* pHandle) {
    return connectByName(u"NiRawHandleForProto", pHostName, pServName, protocol, kRaw, timeout, &tf, pHandle,
                         false);
}
int NiBufHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                        NI_HDL* pHandle) {
    return connectByName(u"NiBufHandleForProto", pHostName, pServName, protocol, kBuf, timeout, &tf, pHandle,
                         true);
}
int NiBufRawHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                           NI_HDL* pHandle) {
    return connectByName(u"NiBufRawHandleForProto", pHostName, pServName, protocol, kBufRaw, timeout, &tf,
                         pHandle, true);
}

// The general form. It hands out a pending handle whatever the buffering, so a caller without
// buffering must also expect NIECONN_PENDING together with a valid number.
int NiHandleEx(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, unsigned char talkMode,
               unsigned char buffered, int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pHandle) {
    // Only NI_RAW_IO selects raw; every other talk mode is treated as not raw.
    const Mode m{static_cast<unsigned char>(talkMode == NI_RAW_IO ? 1 : 0), buffered};
    return connectByName(u"NiHandleEx", pHostName, pServName, protocol, m, timeout, trace, pHandle, true);
}

int NiHandleForAddrEx(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int protocol, unsigned char talkMode,
                      unsigned char buffered, int timeout, std::atomic<TRACE_HANDLE>* trace,
                      NI_HDL* pHandle) {
    const Mode m{static_cast<unsigned char>(talkMode == NI_RAW_IO ? 1 : 0), buffered};
    return connectByAddr(u"NiHandleForAddrEx", pNodeAddr, servNo, protocol, m, timeout, trace, pHandle, true);
}

namespace {

// IPv4 for a mapped address, both for the unspecified ::, else IPv6.
int protoOfV6Addr(const NI_NODEADDR& a) {
    static const NI_NODEADDR any6 = NI_ADDR_ANY_I6_INIT;
    if (NiIIsMapped(&a)) return NI_PROTO_FAM_IPv4;
    if (std::memcmp(&a, &any6, sizeof a) == 0) return NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6;
    return NI_PROTO_FAM_IPv6;
}

}  // namespace

// Answers a mask of NI_PROTO_FAM bits. A listening handle can have several, a connection has one.
// The result 0 covers a refused handle as well as a listening handle without sockets.
int NiGetHdlProto(NI_HDL hdl) {
    static const VUN_UTF16 fn[] = u"NiGetHdlProto";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return 0;
    if (h->mType == NI_LISTEN) {
        // A listening handle may hold a local socket next to its IP socket, so the local bit is
        // collected first and the IP bits are added to it.
        int mask = h->lis.mUDSocket.socketNo != NI_INVALID_SOCK ? NI_PROTO_FAM_LOCAL : 0;
        SI_SOCK* ip = &h->lis.mIPSocket;
        if (ip->socketNo == NI_INVALID_SOCK) return mask;
        if (ip->family == SI_AF_INET) return mask | NI_PROTO_FAM_IPv4;
        // The family of an IPv6 socket does not tell whether it also serves IPv4; that depends on
        // the address it is bound to, which has to be asked for.
        NI_NODEADDR own{};
        uint16_t port = 0;
        int rc = NiIGetSockName(h, ip, &own, &port, nullptr, 0);
        if (rc != 0) {
            errLine(__LINE__, u"%s: NiIGetSockName for hdl %d failed (rc=%d)\n", fn, hdl, rc);
            // The local bit is dropped too, so a failed query never looks like a complete answer.
            return 0;
        }
        return mask | protoOfV6Addr(own);
    }
    if (h->mType == NI_RI_LISTEN) return protoOfV6Addr(h->ri.mLocalAddr);
    if (h->con.mSocket.family == SI_AF_UNIX) return NI_PROTO_FAM_LOCAL;
    if (h->con.mSocket.family == SI_AF_INET) return NI_PROTO_FAM_IPv4;
    // An IPv6 socket can carry an IPv4 connection. The peer then has a mapped address, and the
    // answer is IPv4.
    return NiIIsMapped(&h->con.mPeerAddr) ? NI_PROTO_FAM_IPv4 : NI_PROTO_FAM_IPv6;
}

const VUN_UTF16* NiGetProtoName(unsigned mask) {
    // The mask is the index, so the order follows the bit values 1 for UDS, 2 for IPv4 and 4 for
    // IPv6: mask 5 gives "UDS,IPv6". Masks from 8 up are outside the table and answered as
    // unknown.
    static const VUN_UTF16* const names[] = {u"unspec.", u"UDS",      u"IPv4",      u"UDS,IPv4",
                                             u"IPv6",    u"UDS,IPv6", u"IPv4,IPv6", u"UDS,IPv4,IPv6"};
    return mask < 8 ? names[mask] : u"unknown";
}

// Reads the current setting at each call and reduces the bit to 1 or 0.
int NiIsIPv6Activated() { return (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) != 0 ? 1 : 0; }

// No call installs a reverse-invoke client configuration.
int NiIRiCliConfig() { return 0; }
