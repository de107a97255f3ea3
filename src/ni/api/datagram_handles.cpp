// Datagram handles: UDP sockets as NI handles (create, bind, fix a peer, send,
// send to, receive with the sender, multicast groups, close) and the self-test
// of multicast delivery on this host.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "names/names_cache.h"
#include "ni/api/api_internal.h"
#include "ni/traffic_control.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;

// Location under which this code records its errors, in place of the kNiFile used by the other
// handle calls.
constexpr const VUN_UTF16* kDgFile = u"base/ni/nixx";

// A refused argument or state: NIEINVAL recorded, the detail as a warning line.
template <class... Args>
int refusedDg(int line, const VUN_UTF16* detail, Args... args) {
    // The arguments are formatted twice, once for the error record and once for the trace line, so
    // they must fit the same detail text.
    niErrSetAt(kDgFile, line, NIEINVAL, detail, args...);
    locatedLineAt(kDgFile, DpTrcWarn, tf.load(), line, DetailLine(detail).text, args...);
    return NIEINVAL;
}

bool isIPv4(const NI_NODEADDR& a) { return NiIIsMapped(&a); }

bool isMulticast(const NI_NODEADDR& a) {
    // For IPv4 the upper four bits of the first address byte decide: 239 is 0xEF and gives 0xE0, a
    // group; 240 is 0xF0 and is none. For IPv6 the first byte is 0xFF. A mapped address starts
    // with 0, so the second test cannot take it for an IPv6 group.
    return (isIPv4(a) && (a.addr[12] & 0xF0) == 0xE0) || a.addr[0] == 0xFF;
}

// The handle check every datagram call makes first: the entry, or null with
// the refusal recorded.
NITAB* dgHandle(NI_HDL hdl, const VUN_UTF16* fn, int line) {
    // A caller answers null with NIEINVAL and must not record anything more, since the refusal is
    // written here.
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) invalidHdlAt(kDgFile, line, fn, hdl);
    return h;
}

// Family and type of a datagram handle's socket; 0, or the refusal.
int checkSocket(const NITAB* h, const VUN_UTF16* fn, int line) {
    // Kept apart from the state check because the group calls need only this half.
    const SI_SOCK& s = h->con.mSocket;
    if (s.family != SI_AF_INET && s.family != SI_AF_INET6)
        return refusedDg(line,
                         u"%s: parameter invalid (pHdl->con.mSocket.family != SI_AF_INET && "
                         u"pHdl->con.mSocket.family != SI_AF_INET6)",
                         fn);
    if (s.type != SI_SOCK_DGRAM)
        return refusedDg(line, u"%s: parameter invalid (pHdl->con.mSocket.type != SI_SOCK_DGRAM)", fn);
    return 0;
}

// State, family and type of a datagram handle, checked after the call's
// arguments; 0, or the refusal.
int dgState(const NITAB* h, const VUN_UTF16* fn, int line) {
    // The state is tested before the socket, since con is the part of the entry that connection
    // and datagram handles use; a listening handle keeps its sockets elsewhere.
    if (h->mType != NI_DG_UNCONNECTED && h->mType != NI_DG_CONNECTED)
        return refusedDg(
            line,
            u"%s: parameter invalid (pHdl->mType != NI_DG_UNCONNECTED && pHdl->mType != NI_DG_CONNECTED)",
            fn);
    return checkSocket(h, fn, line);
}

// The line of a send or receive that went through: level 1 with the handle's
// trace switch, else 2.
bool lineDue(const NITAB* h) { return ct_level >= 2 || (ct_level >= 1 && h->mTrace == 1); }

int sendResult(NITAB* h, const VUN_UTF16* fn, const NI_NODEADDR* to, uint16_t netPort, unsigned sent,
               int dataLen, uint32_t* pSent) {
    // Fewer bytes sent than asked for is not an error here. The caller sees it in *pSent if it
    // passed one, and the trace line shows both numbers.
    if (pSent != nullptr) *pSent = sent;
    if (lineDue(h))
        NiITraceNodeAddr(to, &netPort, 0, NiIEntryTfRef(h), NiIEntryLevel(h),
                         u"%s: hdl %d sent %d of %d bytes to %%s\n", fn, h->mHdl, int(sent), dataLen);
    return 0;
}

}  // namespace

int NiDgHdlCreateForProto(NI_HDL* pHandle, int protocol) {
    static const VUN_UTF16 fn[] = u"NiDgHdlCreateForProto";
    if (pHandle == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pHandle == NULL)", fn);
    if (protocol != SI_AF_INET && protocol != SI_AF_INET6)
        return refusedDg(__LINE__,
                         u"%s: parameter invalid (protocol != SI_AF_INET && protocol != SI_AF_INET6)", fn);
    *pHandle = NI_INVALID_HDL;
    NITAB* h = nullptr;
    // An ordinary connection handle is created and then turned into a datagram handle step by
    // step. The caller's number is filled in last, so a failure on the way leaves NI_INVALID_HDL.
    if (int rc = NiICreateHandle(&h, NI_HDL_CONN, &tf); rc != 0) return rc;
    // Family and type must be set before NiIInitSocket, which gets this socket description to work
    // on.
    h->con.mSocket.family = protocol;
    h->con.mSocket.type = SI_SOCK_DGRAM;
    if (int rc = NiIInitSocket(h, &h->con.mSocket, 0); rc != 0) {
        // From here on the entry exists, so each failing step has to close it again or it would
        // stay occupied.
        NiICloseHandle(h, 1, 0);
        return rc;
    }
    // Non-blocking like every NI connection socket: a receive with nothing
    // waiting answers NIETIMEOUT instead of stopping the thread.
    if (int rc = NiIBlockMode(h, 0, 0); rc != 0) {
        NiICloseHandle(h, 1, 0);
        return rc;
    }
    // Only this state makes the handle acceptable to the other datagram calls, as dgState tests
    // it.
    NiISetStat(h, NI_DG_UNCONNECTED, fn);
    *pHandle = h->mHdl;
    return 0;
}

int NiDgHdlCreate(NI_HDL* pHandle) {
    return NiDgHdlCreateForProto(pHandle, NiIsIPv6Activated() ? SI_AF_INET6 : SI_AF_INET);
}

int NiDgHdlCreateForAddr(NI_HDL* pHandle, const NI_NODEADDR* pNodeAddr) {
    if (pNodeAddr == nullptr)
        return refusedDg(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)", u"NiDgHdlCreateForAddr");
    // The address only selects the family of the socket. Nothing is bound to it; that takes a
    // separate bind call.
    return NiDgHdlCreateForProto(pHandle, isIPv4(*pNodeAddr) ? SI_AF_INET : SI_AF_INET6);
}

// Binds to an address and port. *pServNo is both input and output, in host order, and is changed
// only when the bind succeeds.
int NiDgHdlBind3(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t* pServNo) {
    static const VUN_UTF16 fn[] = u"NiDgHdlBind3";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pServNo == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pServNo == NULL)", fn);
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    // An IPv4 address needs an IPv4 socket. A null address passes this test and goes on to NiIBind
    // as null.
    if (pNodeAddr != nullptr && isIPv4(*pNodeAddr) && h->con.mSocket.family != SI_AF_INET)
        return refusedDg(
            __LINE__,
            u"%s: parameter invalid (pNodeAddr != NULL && NI_IS_IPv4_ADDR( *pNodeAddr ) == TRUE && "
            u"pHdl->con.mSocket.family != SI_AF_INET)",
            fn);
    // 0xffff asks the free-port search; 0 lets the system choose.
    uint16_t port = *pServNo == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(SiHtoNs(*pServNo));
    // The port is read back after the bind, so a caller that passed 0 learns which one it got. The
    // multicast check below uses this to bind its second receiver to the port of the first.
    if (int rc = NiIBind(h, pNodeAddr, &port, 0, 0); rc != 0) return rc;
    *pServNo = static_cast<uint16_t>(SiNtoHs(port));
    return 0;
}

int NiDgHdlBindName(NI_HDL hdl, const VUN_UTF16* pHostName, const VUN_UTF16* pServName) {
    static const VUN_UTF16 fn[] = u"NiDgHdlBindName";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pServName == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pServName == NULL)", fn);
    // The length is measured only up to the limit, so an unterminated name is not read beyond it.
    // A name of exactly the limit is refused, as it leaves no room for the terminator.
    if (strnlenU16(pServName, NI_MAX_SERVNAME_LEN) >= NI_MAX_SERVNAME_LEN)
        return refusedDg(__LINE__, u"%s: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)", fn);
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    // A null or empty host name means any address, and then no lookup is made.
    const bool named = pHostName != nullptr && pHostName[0] != 0;
    if (named && strnlenU16(pHostName, NI_MAX_HOSTNAME_LEN) >= NI_MAX_HOSTNAME_LEN)
        return refusedDg(__LINE__, u"%s: parameter invalid (strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN)", fn);
    NI_NODEADDR addr = NiIAddrAny();
    if (named) {
        if (int rc =
                NiIGetNodeAddr(pHostName, NiProtoFam::Unspec, &addr, NiLookupMode::Cached, NiIEntryTfRef(h));
            rc != 0) {
            // The lookup's own code appears only in this line; the caller gets NIEINVAL for a bad
            // host as for a bad service.
            locatedLineAt(kDgFile, DpTrcErr, NiIEntryTf(h), __LINE__,
                          u"%s: invalid hostname '%s' (rc=%d;hdl %d)\n", fn, pHostName, rc, h->mHdl);
            return NIEINVAL;
        }
    }
    unsigned short port = 0;
    if (int rc = NiIGetServNo(pServName, &port, NiLookupMode::Cached, NiIEntryTfRef(h)); rc != 0) {
        locatedLineAt(kDgFile, DpTrcErr, NiIEntryTf(h), __LINE__,
                      u"%s: invalid service '%s' (rc=%d;hdl %d)\n", fn, pServName, rc, h->mHdl);
        return NIEINVAL;
    }
    const bool v4 = isIPv4(addr);
    // Must match in both directions: an IPv4 address needs an IPv4 socket, and any other address a
    // socket that is not IPv4. This can also refuse the default address when no host was named.
    if (v4 != (h->con.mSocket.family == SI_AF_INET)) {
        locatedLineAt(kDgFile, DpTrcErr, NiIEntryTf(h), __LINE__,
                      u"%s: invalid protocol '%s' (rc=%d;hdl %d)\n", fn, v4 ? u"I4" : u"I6", 0, h->mHdl);
        return NIEINVAL;
    }
    // The service lookup delivers the port in network order, so unlike in NiDgHdlBind3 it is not
    // converted. The port finally bound is not handed back.
    uint16_t netPort = port;
    return NiIBind(h, &addr, &netPort, 0, 0);
}

// Fixes the peer so that NiDgHdlSend can be used. A handle that is already connected is accepted
// too and gets the new peer.
int NiDgHdlConnect(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t servNo) {
    static const VUN_UTF16 fn[] = u"NiDgHdlConnect";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pNodeAddr == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)", fn);
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    if (isIPv4(*pNodeAddr) && h->con.mSocket.family != SI_AF_INET)
        return refusedDg(
            __LINE__,
            u"%s: parameter invalid (pNodeAddr != NULL && NI_IS_IPv4_ADDR( * pNodeAddr ) == TRUE && "
            u"pHdl->con.mSocket.family != SI_AF_INET)",
            fn);
    const uint16_t netPort = static_cast<uint16_t>(SiHtoNs(servNo));
    if (int rc = NiIConnectSocket(h, pNodeAddr, netPort, -1, 1); rc != 0) return rc;
    // State and peer change only after the socket accepted the address, so a failed call leaves
    // the old ones in the entry. The stored peer is what NiDgHdlSend names in its trace and error
    // texts.
    NiISetStat(h, NI_DG_CONNECTED, fn);
    h->con.mPeerAddr = *pNodeAddr;
    h->con.mPeerPort = netPort;
    return 0;
}

int NiDgHdlSend(NI_HDL hdl, const void* pData, int dataLen, uint32_t* pSent) {
    static const VUN_UTF16 fn[] = u"NiDgHdlSend";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pData == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pData == NULL)", fn);
    // A length of 0 is allowed: an empty datagram is valid in UDP.
    if (dataLen < 0) return refusedDg(__LINE__, u"%s: parameter invalid (dataLen < 0)", fn);
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    // Without a fixed peer there is no destination; such handles send with NiDgHdlSendTo.
    if (h->mType != NI_DG_CONNECTED)
        return refusedDg(__LINE__, u"%s: parameter invalid (pHdl->mType != NI_DG_CONNECTED)", fn);
    SI_SOCK* s = &h->con.mSocket;
    unsigned sent = 0;
    int src;
    // A signal can interrupt the call before anything was sent, so it is simply repeated.
    do src = SiSend(s, pData, static_cast<unsigned>(dataLen), 0, &sent);
    while (src == SI_EINTR);
    if (src != SI_OK) {
        VUN_UTF16 peer[NI_NODEADDR_STR_LEN + 8];
        addrPortText(&h->con.mPeerAddr, unsigned(SiNtoHs(h->con.mPeerPort)), peer, NI_NODEADDR_STR_LEN + 8);
        return NiISystemError(src, SI_FN_SiSend, h, s, s->lastError, peer, nullptr, nullptr, fn, kDgFile,
                              __LINE__, 1);
    }
    return sendResult(h, fn, &h->con.mPeerAddr, h->con.mPeerPort, sent, dataLen, pSent);
}

// Sends to the address given with each call and leaves the state and the stored peer alone, so one
// handle can serve many receivers.
int NiDgHdlSendTo(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t servNo, const void* pData, int dataLen,
                  uint32_t* pSent) {
    static const VUN_UTF16 fn[] = u"NiDgHdlSendTo";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pNodeAddr == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)", fn);
    if (pData == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pData == NULL)", fn);
    if (dataLen < 0) return refusedDg(__LINE__, u"%s: parameter invalid (dataLen < 0)", fn);
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    SI_SOCK* s = &h->con.mSocket;
    const uint16_t netPort = static_cast<uint16_t>(SiHtoNs(servNo));
    // The buffer has the size of the longest address form, a local socket path, and so holds both
    // IP forms as well. NiIMakeSockAddr reports the length really used in rawLen.
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint32_t rawLen = 0;
    if (int rc = NiIMakeSockAddr(h, s, pNodeAddr, netPort, raw, &rawLen); rc != 0) {
        locatedLineAt(kDgFile, DpTrcErr, NiIEntryTf(h), __LINE__, u"%s: NiIMakeSockAddr failed (rc=%d)\n", fn,
                      rc);
        return NIEINTERN;
    }
    int sent = 0;
    int src;
    do
        src = SiSendTo(s, pData, static_cast<unsigned>(dataLen), 0, raw, static_cast<int>(rawLen), &netPort,
                       &sent);
    while (src == SI_EINTR);
    if (src != SI_OK)
        return NiISystemError(src, SI_FN_SiSendTo, h, s, s->lastError, nullptr, raw, &netPort, fn, kDgFile,
                              __LINE__, 1);
    return sendResult(h, fn, pNodeAddr, netPort, static_cast<unsigned>(sent), dataLen, pSent);
}

// Receives one datagram. Sender address, port and length are optional outputs. On a timeout or a
// socket error none of them is written.
int NiDgHdlRecvFrom(NI_HDL hdl, NI_NODEADDR* pFromAddr, uint16_t* pFromPort, void* pBuffer, int bufferLen,
                    int* pRead) {
    static const VUN_UTF16 fn[] = u"NiDgHdlRecvFrom";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pBuffer == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pBuffer == NULL)", fn);
    if (bufferLen < 0) return refusedDg(__LINE__, u"%s: parameter invalid (bufferLen < 0)", fn);
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    SI_SOCK* s = &h->con.mSocket;
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    unsigned short netPort = 0;
    int got = 0;
    int src;
    // MSG_TRUNC: the datagram's whole length even when the buffer took less.
    do src = SiRecvFrom(s, pBuffer, bufferLen, MSG_TRUNC, raw, SI_UDS_PATH_LEN, &netPort, &got);
    while (src == SI_EINTR);
    // The socket does not block, so this is the ordinary answer when nothing is waiting. It is
    // returned without an error record of its own.
    if (src == SI_ETIMEOUT) {
        hdlLine(h, u"%s: receive for hdl %d timed out\n", fn, h->mHdl);
        return NIETIMEOUT;
    }
    if (src != SI_OK)
        return NiISystemError(src, SI_FN_SiRecvFrom, h, s, s->lastError, nullptr, nullptr, nullptr, fn,
                              kDgFile, __LINE__, 1);
    // With MSG_TRUNC got may exceed the buffer: for a datagram of 25 bytes and a buffer of 10, got
    // is 25, kept is 10, *pRead becomes 10 and the call ends with NIETOO_SMALL.
    const bool cut = got > bufferLen;
    const int kept = cut ? bufferLen : got;
    // Set before the cut is reported, so a caller that gets NIETOO_SMALL still knows how many
    // bytes of the buffer are valid.
    if (pRead != nullptr) *pRead = kept;
    // The sender is worked out only if the caller or the trace line needs it.
    if (pFromAddr != nullptr || pFromPort != nullptr || lineDue(h)) {
        NI_NODEADDR from{};
        uint16_t port = 0;
        // The result is not looked at, and from and port start as zero. A sender that cannot be
        // resolved does not spoil the data already received.
        NiISolveSockAddr(h, s, raw, netPort, 0, 0, &from, &port, nullptr);
        if (pFromAddr != nullptr) *pFromAddr = from;
        if (pFromPort != nullptr) *pFromPort = static_cast<uint16_t>(SiNtoHs(port));
        if (lineDue(h))
            NiITraceNodeAddr(&from, &port, 0, NiIEntryTfRef(h), NiIEntryLevel(h),
                             u"%s: hdl %d received %d bytes from %%s\n", fn, h->mHdl, got);
    }
    if (cut) {
        // A datagram cut to the buffer is not a success: the rest is gone.
        niErrSetAt(kDgFile, __LINE__, NIETOO_SMALL, u"%s: datagram of %d bytes cut to %d (hdl %d)", fn, got,
                   kept, h->mHdl);
        hdlLine(h, u"%s: datagram of %d bytes cut to %d (hdl %d)\n", fn, got, kept, h->mHdl);
        return NIETOO_SMALL;
    }
    return 0;
}

int NiDgHdlClose(NI_HDL hdl) {
    static const VUN_UTF16 fn[] = u"NiDgHdlClose";
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // Keeps this call from closing stream or listening handles, which are refused with NIEINVAL.
    if (int rc = dgState(h, fn, __LINE__); rc != 0) return rc;
    return NiICloseHandle(h, 1, 0);
}

namespace {

// Common path of joining (join 1) and leaving (join 0) a group.
int groupAdm(NI_HDL hdl, const NI_NODEADDR* pMcNodeAddr, unsigned char join, const VUN_UTF16* fn) {
    NITAB* h = dgHandle(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // The two listening types must be refused before checkSocket, which reads con and so a part of
    // the entry they do not use. Other states are not tested; the socket's family and type decide.
    if (h->mType == NI_LISTEN)
        return refusedDg(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", fn);
    if (h->mType == NI_RI_LISTEN)
        return refusedDg(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", fn);
    if (int rc = checkSocket(h, fn, __LINE__); rc != 0) return rc;
    if (pMcNodeAddr == nullptr)
        return refusedDg(__LINE__, u"%s: parameter invalid (pMcNodeAddr == NULL)", fn);
    if (!isMulticast(*pMcNodeAddr))
        return refusedDg(__LINE__, u"%s: parameter invalid (NI_IS_ADDR_MULTICAST( *pMcNodeAddr ) == FALSE)",
                         fn);
    return NiIDgHdlGroupAdm(h, pMcNodeAddr, nullptr, join);
}

}  // namespace

int NiDgHdlJoinGroup(NI_HDL hdl, const NI_NODEADDR* pMcNodeAddr) {
    return groupAdm(hdl, pMcNodeAddr, 1, u"NiDgHdlJoinGroup");
}

int NiDgHdlLeaveGroup(NI_HDL hdl, const NI_NODEADDR* pMcNodeAddr) {
    return groupAdm(hdl, pMcNodeAddr, 0, u"NiDgHdlLeaveGroup");
}

namespace {

template <class... Args>
void checkFailed(const VUN_UTF16* format, Args... args) {
    traceLine(1, format, args...);
}

}  // namespace

// Sends four bytes from hdlX to the group and expects them at hdl1 and hdl2, both bound to the
// same port and joined to the group. The answer is 0 only if both received four bytes. Failures
// are traced at level 1, the steps that went well at level 2.
int NiDgSendToMulticastAddrLocalCheck(const NI_NODEADDR* pMcAddr) {
    static const VUN_UTF16 fn[] = u"NiDgSendToMulticastAddrLocalCheck";
    if (pMcAddr == nullptr) return refusedDg(__LINE__, u"%s: parameter invalid (pMcAddr == NULL)", fn);
    if (!isMulticast(*pMcAddr))
        return refusedDg(__LINE__, u"%s: parameter invalid (NI_IS_ADDR_MULTICAST( *pMcAddr ) == FALSE)", fn);
    const bool v4 = isIPv4(*pMcAddr);
    NI_NODEADDR bindAddr{};
    if (v4) bindAddr.addr[10] = bindAddr.addr[11] = 0xFF;
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    int result = 0;
    if (int rc = NiAddrToStr(pMcAddr, text, NI_NODEADDR_STR_LEN, 1); rc != 0) {
        uint64_t hi = 0, lo = 0;
        // Puts the 16 bytes into two numbers, first byte highest, so that an address without a
        // text form can still be traced in hexadecimal.
        for (int i = 0; i < 8; ++i) {
            hi = (hi << 8) | pMcAddr->addr[i];
            lo = (lo << 8) | pMcAddr->addr[8 + i];
        }
        checkFailed(u"%s: NiAddrToStr for 0x%016lx %016lx failed with rc = %d\n", fn,
                    static_cast<unsigned long>(hi), static_cast<unsigned long>(lo), rc);
        traceLine(2, u"%s: finished (rc = %d)\n", fn, NIEINVAL);
        return NIEINVAL;
    }
    traceLine(2, u"%s: test for IP address %s\n", fn, text);
    if (!v4) {
        // The environment variable is read directly. A text that is not a number gives 0 from atoi
        // and counts as not activated.
        const char* active = std::getenv("VUN_IPv6_ACTIVE");
        if (active == nullptr) {
            checkFailed(u"%s: check IPv6 address (%s) failed, IPv6 not activated (VUN_IPv6_ACTIVE not set)\n",
                        fn, text);
            return NIEINVAL;
        }
        const int value = std::atoi(active);
        if (value <= 0) {
            checkFailed(u"%s: check IPv6 address (%s) failed, IPv6 not activated (VUN_IPv6_ACTIVE = %d)\n",
                        fn, text, value);
            return NIEINVAL;
        }
    }
    NI_HDL hdls[3] = {NI_INVALID_HDL, NI_INVALID_HDL, NI_INVALID_HDL};  // hdlX, hdl1, hdl2
    static const VUN_UTF16* const names[3] = {u"hdlX", u"hdl1", u"hdl2"};
    for (int i = 0; i < 3; ++i) {
        if (int rc = NiDgHdlCreateForAddr(&hdls[i], &bindAddr); rc != 0) {
            checkFailed(u"%s: (%s) NiDgHdlCreateForAddr for %s failed with rc = %d\n", fn, text, names[i],
                        rc);
            // Closes only the handles created before the failing one, which has no valid number.
            for (int j = 0; j < i; ++j) NiDgHdlClose(hdls[j]);
            return NIEINVAL;
        }
    }
    const NI_HDL hdlX = hdls[0], hdl1 = hdls[1], hdl2 = hdls[2];
    uint16_t port = 0;
    // A loop that runs once: each break leads to the closing of all three handles below, which a
    // return would skip.
    do {
        // Both receivers need this before their bind, or the second bind to the same port would
        // fail.
        if (int rc = NiSetSO_ReuseAddr(hdl1, 1); rc != 0) {
            checkFailed(u"%s: (%s) NiSetSO_ReuseAddr for hdl1 failed with rc = %d\n", fn, text, rc);
            result = NIEINVAL;
            break;
        }
        if (int rc = NiSetSO_ReuseAddr(hdl2, 1); rc != 0) {
            checkFailed(u"%s: (%s) NiSetSO_ReuseAddr for hdl2 failed with rc = %d\n", fn, text, rc);
            result = NIEINVAL;
            break;
        }
        if (v4) {
            // A TTL of 0 keeps the test datagram on this host. This option exists for IPv4 only,
            // so the IPv6 test skips it.
            if (int rc = NiSetIP_MulticastTTL(hdlX, 0); rc != 0) {
                checkFailed(u"%s: (%s) NiSetIP_MulticastTTL for hdlX to 0 failed with rc = %d\n", fn, text,
                            rc);
                result = NIEINVAL;
                break;
            }
            traceLine(2, u"%s: NiSetIP_MulticastTTL for hdlX to 0 OK\n", fn);
        }
        if (int rc = NiDgHdlBind3(hdl1, &bindAddr, &port); rc != 0) {
            checkFailed(u"%s: (%s) NiDgHdlBind3 for hdl1 failed with rc = %d\n", fn, text, rc);
            result = NIEINVAL;
            break;
        }
        traceLine(2, u"%s: NiDgHdlBind3 for hdl1 netServNo = %u\n", fn, unsigned(port));
        // The first bind passed 0 and got a port chosen by the system. The second must ask for
        // exactly that one, in a copy, since the send below still needs port.
        uint16_t port2 = port;
        if (int rc = NiDgHdlBind3(hdl2, &bindAddr, &port2); rc != 0) {
            checkFailed(u"%s: (%s) NiDgHdlBind3 for hdl2 failed with rc = %d\n", fn, text, rc);
            result = NIEINVAL;
            break;
        }
        traceLine(2, u"%s: NiDgHdlBind3 for hdl2 servNo = %u\n", fn, unsigned(port2));
        if (int rc = NiDgHdlJoinGroup(hdl1, pMcAddr); rc != 0) {
            checkFailed(u"%s: NiDgHdlJoinGroup for hdl1 to %s failed with rc = %d\n", fn, text, rc);
            // From the joins up to the connect, the failing call's own code is returned, while the
            // earlier steps all answer NIEINVAL.
            result = rc;
            break;
        }
        if (int rc = NiDgHdlJoinGroup(hdl2, pMcAddr); rc != 0) {
            checkFailed(u"%s: NiDgHdlJoinGroup for hdl2 to %s failed with rc = %d\n", fn, text, rc);
            result = rc;
            break;
        }
        // Comes after both joins: a datagram sent before a receiver has joined would not reach it.
        if (int rc = NiDgHdlConnect(hdlX, pMcAddr, port); rc != 0) {
            checkFailed(u"%s: NiDgHdlConnect for hdlX to %s:%u failed with rc = %d\n", fn, text,
                        unsigned(port), rc);
            result = rc;
            break;
        }
        static const unsigned char abcd[4] = {'a', 'b', 'c', 'd'};
        uint32_t sent = 0;
        const int src = NiDgHdlSend(hdlX, abcd, 4, &sent);
        if (src != 0 || sent != 4) {
            const NITAB* x = NiIHdlToEntry(hdlX);
            checkFailed(u"%s: NiDgHdlSend for %s:%d failed with rc = %d (errno %d)\n", fn, text, int(port),
                        src, x != nullptr ? x->con.mSocket.lastError : 0);
            result = NIEINVAL;
            break;
        }
        traceLine(2, u"%s: NiDgHdlSend %s:%d (%d bytes) for hdlX %x %x %x %x OK\n", fn, text, int(port), 4,
                  unsigned(abcd[0]), unsigned(abcd[1]), unsigned(abcd[2]), unsigned(abcd[3]));
        bool peeked = true;
        // Both receivers are asked even if the first gets nothing, so the trace shows whether one
        // or both missed the datagram.
        for (int i = 1; i <= 2; ++i) {
            if (int rc = NiPeek(hdls[i], 5000); rc != 0) {
                checkFailed(u"%s: (%s) NiPeek for %s failed with rc = %d\n", fn, text, names[i], rc);
                result = NIEINTERN;
                peeked = false;
            }
        }
        // The receive is tried only when data is waiting at both handles.
        if (!peeked) break;
        for (int i = 1; i <= 2; ++i) {
            unsigned char buf[10] = {};
            int got = 0;
            const int rc = NiDgHdlRecvFrom(hdls[i], nullptr, nullptr, buf, sizeof buf, &got);
            // The buffer is longer than the four bytes sent, so a longer datagram would show in
            // got. Only the length is compared; the content goes to the trace.
            if (rc != 0 || got != 4) {
                checkFailed(u"%s: (%s) NiDgHdlRecvFrom for %s failed with rc = %d (%d/%d)\n", fn, text,
                            names[i], rc, got, 4);
                // No break here: the second receiver is still read and traced, and its success
                // does not reset the result.
                result = NIEINTERN;
            } else {
                traceLine(2, u"%s: NiDgHdlRecvFrom %d bytes for %s %x %x %x %x\n", fn, got, names[i],
                          unsigned(buf[0]), unsigned(buf[1]), unsigned(buf[2]), unsigned(buf[3]));
            }
        }
    } while (false);
    // The receivers are closed before the sender. A failing close is traced but does not change
    // the result of the test.
    for (int i : {1, 2, 0})
        if (int rc = NiDgHdlClose(hdls[i]); rc != 0)
            checkFailed(u"%s: (%s) NiDgHdlClose for %s failed with rc = %d\n", fn, text, names[i], rc);
    traceLine(2, u"%s: finished (rc = %d)\n", fn, result);
    return result;
}
