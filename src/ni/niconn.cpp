// Bind and connect of NI handles, pending connects, block mode, socket options.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "names/names_cache.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/nip.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16os.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;

std::atomic<unsigned> lastNetServNoIncDec1{0};  // next port of the free-port search, host order

// Accepts both spellings of "no address": all zero bytes, and the mapped form ::ffff:0.0.0.0.
// Bytes 10 and 11 are left out of the zero test and must then be both 00 or both FF.
bool unspecified(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    bool zero = true;
    for (int i = 0; i < 16; ++i)
        if (b[i] != 0 && !(i == 10 || i == 11)) zero = false;
    return zero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF));
}

void releaseHandle(NITAB* h) { NiICloseHandle(h, 0, 0); }

// The invalid number marks the socket as absent; NiIBind, NiIBlockMode and NiISetSockOpt test for
// it on listen handles.
void closeSock(SI_SOCK* s) {
    int rc;
    do rc = SiClose(s);
    while (rc == SI_EINTR);
    s->socketNo = NI_INVALID_SOCK;
}

// Whoever creates the socket file in the shared directory first would receive the
// conversation: the listener must be ours (or root's) and the file a socket of its owner.
bool trustedUdsPeer(NITAB* h) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // On a connected local domain socket this gives the credentials of the process that listens,
    // as the kernel recorded them, so the socket must be connected before the check.
    if (getsockopt(h->con.mSocket.socketNo, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid_t me = geteuid();
    if (cred.uid != me && cred.uid != 0) return false;
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint32_t rawLen = 0;
    // Rebuilds the file path from the peer address and port that NiIConnectSocket stored in the
    // handle, which gives the same path the connect used.
    if (NiIMakeSockAddr(h, &h->con.mSocket, &h->con.mPeerAddr, h->con.mPeerPort, raw, &rawLen) != 0)
        return false;
    struct stat st;
    // lstat does not follow a symbolic link, so a link placed at the path fails the socket test
    // below even when it points to a socket.
    if (lstat(reinterpret_cast<const char*>(raw), &st) != 0) return false;
    return S_ISSOCK(st.st_mode) && st.st_uid == cred.uid;
}

int switchNonBlocking(NITAB* h, const VUN_UTF16* fn) {
    // The mode is set without asking what the handle has recorded, because the socket is new.
    // Non-blocking mode lets SiConnect come back at once, so that the time-out is kept by the wait
    // in NiICheckPendConnection.
    int rc = NiIBlockMode(h, 0, 0);
    if (rc != 0) hdlLine(h, u"%s: NiIBlockMode failed (rc=%d)\n", fn, rc);
    return rc;
}

// Creates the connection socket, non-blocking; on failure the handle is released.
int newSocket(NITAB* h, const VUN_UTF16* fn) {
    int rc = NiIInitSocket(h, &h->con.mSocket, 0);
    if (rc != 0) {
        hdlLine(h, u"%s: NiIInitSocket failed (rc=%d)\n", fn, rc);
        // The handle is gone after this, so callers return the code at once and must not touch or
        // release it again.
        releaseHandle(h);
        return rc;
    }
    switchNonBlocking(h, fn);
    return 0;
}

}  // namespace

// Connects use local domain sockets when forced or when the connLocal parameter is on; NiIConnect
// forces it for a request of exactly NI_PROTO_FAM_LOCAL.
unsigned char NiIUseUDSocket(unsigned char force) { return force == 1 || ni_params.connLocal ? 1 : 0; }
unsigned char NiIUseUDSocketForListenHandles() { return ni_params.disableUdsForListen ? 0 : 1; }

// Tries a local domain socket first when the peer is this host and the protocol allows it, then
// TCP. The port is in network order. *out is set on 0 and also on NIECONN_PENDING, where the
// caller owns a handle whose connect must still be finished; on other codes the handle is already
// released and *out is untouched.
int NiIConnect(const NI_NODEADDR* peer, uint16_t port, int proto, int timeout, std::atomic<TRACE_HANDLE>* tfh,
               NITAB** out) {
    static const VUN_UTF16 fn[] = u"NiIConnect";
    NITAB* h = nullptr;
    int rc = NiICreateHandle(&h, NI_HDL_CONN, tfh);
    if (rc != 0) return rc;
    // With a connect restriction in force, only peers that NiILocalCheck reports as local may be
    // reached. The test comes before a socket exists.
    if (g_connectAcl && NiILocalCheck(peer, NiIEntryTfRef(h), 1) != 1) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(peer, text, NI_NODEADDR_STR_LEN, 1);
        warnLine(__LINE__, u"%s: blocked connection to %s (VUN_CONNECT_RESTRICTION)\n", fn, text);
        releaseHandle(h);
        return NIEINVAL;
    }
    bool udsConnected = false;
    // An unspecified protocol leaves the choice open, so it admits local domain sockets as well as
    // TCP.
    const bool udsWanted = proto == NI_PROTO_FAM_UNSPEC || (proto & NI_PROTO_FAM_LOCAL) != 0;
    const unsigned char useUds = NiIUseUDSocket(proto == NI_PROTO_FAM_LOCAL ? 1 : 0);
    unsigned char local = 0;
    if (udsWanted && useUds) local = NiILocalCheck(peer, NiIEntryTfRef(h), 1);
    if (udsWanted && useUds && local == 1) {
        h->con.mSocket.family = SI_AF_UNIX;
        h->con.mSocket.type = SI_SOCK_STREAM;
        if ((rc = newSocket(h, fn)) != 0) return rc;
        // Runs with report 0 because a failure here is usually followed by the TCP attempt.
        rc = NiIConnectSocket(h, peer, port, timeout, 0);
        // A listener that fails the ownership check is handled like a refused connect, so the code
        // below closes the socket and goes on to TCP.
        if (rc == 0 && !trustedUdsPeer(h)) {
            traceLine(1, u"%s: UDS listener of port %d is not trusted, using TCP\n", fn, int(SiNtoHs(port)));
            rc = NIECONN_REFUSED;
        }
        // A connect still pending counts as failed too: only an established local connection is
        // kept. The handle itself stays open and gets a new socket for TCP.
        if (rc != 0)
            closeSock(&h->con.mSocket);
        else
            udsConnected = true;
    }
    if (!udsConnected) {
        // A caller that asked for the local protocol alone gets no TCP fallback; whatever the
        // cause, the result is NIECONN_REFUSED.
        if (proto == NI_PROTO_FAM_LOCAL) {
            VUN_UTF16 partner[288];
            snprintf_sU16(partner, 288, u"%s%c%d", u"localhost", NiIGetAddrPortSep(u"localhost"),
                          int(SiNtoHs(port)));
            niErrSetFilled(__LINE__, NIECONN_REFUSED, partner, u"%s: UDS connect only", fn);
            errLine(__LINE__, u"%s: force UDS connect to '%s' failed (%d; %d)\n", fn, partner,
                    int(NiIUseUDSocket(1)), int(NiILocalCheck(peer, NiIEntryTfRef(h), 1)));
            releaseHandle(h);
            return NIECONN_REFUSED;
        }
        bool v6 = (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) != 0;
        // Exactly one IP family in the request overrides the process setting. With both or
        // neither, the socket is IPv6 when NI_USE_IP_PROTO has the IPv6 bit, else IPv4.
        const int ipBits = proto & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6);
        if (ipBits == NI_PROTO_FAM_IPv4) v6 = false;
        if (ipBits == NI_PROTO_FAM_IPv6) v6 = true;
        h->con.mSocket = {NI_INVALID_SOCK, v6 ? SI_AF_INET6 : SI_AF_INET, SI_SOCK_STREAM, 0};
        if ((rc = newSocket(h, fn)) != 0) return rc;
        NITHR_GLOB* g = NiIGetThrGlob();
        if (g == nullptr) {
            traceLine(1, u"%s: NiIGetThrGlob failed\n", fn);
            releaseHandle(h);
            return NIEINTERN;
        }
        const bool localSpecified = !unspecified(&g->localAddr);
        // An explicit bind is needed only for a configured port range or a local address set for
        // this thread; otherwise the system picks both during the connect.
        if (ni_params.portRange || localSpecified) {
            // 0xFFFF asks NiIBind to search the range, 0 leaves the port to the system. Both
            // values read the same in either byte order.
            uint16_t bindPort = ni_params.portRange ? 0xFFFF : 0;
            NI_NODEADDR bindAddr = localSpecified ? g->localAddr : NiIAddrAny();
            // A mix of address families between interface and peer is only warned about; the bind
            // and the connect decide whether it works.
            if (localSpecified && NiIIsMapped(&g->localAddr) != NiIIsMapped(peer)) {
                VUN_UTF16 p[NI_NODEADDR_STR_LEN], l[NI_NODEADDR_STR_LEN];
                NiAddrToStr(peer, p, NI_NODEADDR_STR_LEN, 1);
                NiAddrToStr(&g->localAddr, l, NI_NODEADDR_STR_LEN, 1);
                warnLine(__LINE__, u"%s: hdl %d tries to connect to '%s' over interface '%s'\n", fn, h->mHdl,
                         p, l);
            }
            rc = NiIBind(h, &bindAddr, &bindPort, 0, 0);
            if (rc != 0) {
                hdlLine(h, u"%s: NiIBind failed (rc=%d)\n", fn, rc);
                releaseHandle(h);
                return rc;
            }
        }
        rc = NiIConnectSocket(h, peer, port, timeout, 1);
        // The own address serves the trace line alone, so the extra system call is made only when
        // the level would print it.
        if ((rc == 0 || rc == NIECONN_PENDING) && ct_level >= NiIEntryLevel(h)) {
            unsigned char raw[SI_UDS_PATH_LEN];
            uint16_t lport = 0;
            int src;
            do src = SiGetSockName(&h->con.mSocket, raw, SI_UDS_PATH_LEN, &lport);
            while (src == SI_EINTR);
            if (src == SI_OK)
                NiITraceSockAddr(h, &h->con.mSocket, raw, lport, 0, 1, 0, NiIEntryLevel(h),
                                 u"%s: hdl %d took local address %%s\n", fn, h->mHdl);
        }
        // The wait state tells later calls that the handle is not connected yet; the nonzero code
        // goes back together with the handle.
        if (rc == NIECONN_PENDING) {
            NiISetStat(h, NI_CONN_WAIT, fn);
            *out = h;
            return rc;
        }
        if (rc != 0) {
            releaseHandle(h);
            return rc;
        }
    }
    NiISetStat(h, NI_CONNECTED, fn);
    *out = h;
    return 0;
}

// Starts the connect and, with a nonzero time-out, waits for it. Returns 0, NIECONN_PENDING or an
// error code, and leaves both the handle's state and its closing to the caller.
int NiIConnectSocket(NITAB* h, const NI_NODEADDR* peer, uint16_t port, int timeout, unsigned char report) {
    static const VUN_UTF16 fn[] = u"NiIConnectSocket";
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint32_t len = 0;
    SI_SOCK* s = &h->con.mSocket;
    int rc = NiIMakeSockAddr(h, s, peer, port, raw, &len);
    if (rc != 0) return rc;
    NiITraceSockAddr(h, s, raw, port, 0, 0, 0, 3, u"%s: hdl %d is connecting to %%s (timeout=%d)\n", fn,
                     h->mHdl, timeout);
    int attempts = 0, inUse = 0;
    int src;
    do {
        src = SiConnect(s, raw, static_cast<int>(len), &port);
        ++attempts;
        // A port conflict is tried again, up to 20 attempts in all. The count is kept apart from
        // the attempts for the lines below: two conflicts followed by a refusal give three
        // attempts and the warning reports 2.
        if (src == SI_EPORT_INUSE) ++inUse;
    } while (src == SI_EPORT_INUSE && attempts < 20);
    // Stored before the result is looked at, because the trace lines and NiICheckPendConnection
    // read the peer from the handle.
    h->con.mPeerAddr = *peer;
    h->con.mPeerPort = port;
    const int level = NiIEntryLevel(h);
    if (src == SI_OK) {
        NiITracePeerAddr(h, 0, 0, 0, level, u"%s: connection of hdl %d established to %%s\n", fn, h->mHdl);
        return 0;
    }
    // An interrupted connect goes on in the background, so it is treated like one in progress and
    // not started again.
    if (src == SI_EINTR || src == SI_ECONN_INPROG) {
        if (timeout == 0) {
            NiITracePeerAddr(h, 0, 0, 0, level, u"%s: connection of hdl %d to %%s in progress (timeout=0)\n",
                             fn, h->mHdl);
            return NIECONN_PENDING;
        }
        // Passes setState 0 since the caller sets the state. A time-out is turned into
        // NIECONN_PENDING: the connect is still running and can be checked again later.
        rc = NiICheckPendConnection(h, timeout, 0);
        return rc == NIETIMEOUT ? NIECONN_PENDING : rc;
    }
    if (src == SI_EPORT_INUSE)
        errLine(__LINE__, u"%s: port still in use after %d tries\n", fn, attempts);
    else if (inUse > 0)
        warnLine(__LINE__, u"%s: error %s after %d SI_EPORT_INUSE\n", fn, SiGetSiErrorName(src), inUse);
    rc = NiISystemError(src, SI_FN_SiConnect, h, s, s->lastError, nullptr, raw, &port, fn, kNiFile, __LINE__,
                        report);
    // NIEINVAL is kept for bad arguments from the caller, such as an IPv6 address for an IPv4
    // socket; the same code from the system call is reported as an internal error.
    return rc == NIEINVAL ? NIEINTERN : rc;
}

// Looks once whether a started connect has finished, waiting up to the time-out. Returns 0 when
// established, NIETIMEOUT while it still runs, else the error. The handle changes state only with
// setState 1, and it is not closed on failure.
int NiICheckPendConnection(NITAB* h, int timeout, unsigned char setState) {
    static const VUN_UTF16 fn[] = u"NiICheckPendConnection";
    SI_SOCK* s = &h->con.mSocket;
    int src = watchedWait(timeout, [&] { return SiPeekPendConn(s, timeout); });
    const int level = NiIEntryLevel(h);
    if (src == SI_OK) {
        NiITracePeerAddr(h, 0, 0, 0, level, u"%s: connection of hdl %d to %%s established\n", fn, h->mHdl);
        // The socket type picks the state, as datagram handles pass through here too.
        if (setState == 1) NiISetStat(h, s->type == SI_SOCK_STREAM ? NI_CONNECTED : NI_DG_CONNECTED, fn);
        return 0;
    }
    if (src == SI_ETIMEOUT) {
        NiITracePeerAddr(h, 0, 0, 0, level, u"%s: connection of hdl %d to %%s still in progress (%d)\n", fn,
                         h->mHdl, timeout);
        // A connect still running belongs to a handle in the wait state; any other state is
        // reported and corrected.
        if (setState == 1 && h->mType != NI_CONN_WAIT) {
            errLine(__LINE__, u"%s: invalid state of hdl %d (%d)\n", fn, h->mHdl, int(h->mType));
            NiISetStat(h, NI_CONN_WAIT, fn);
        }
        return NIETIMEOUT;
    }
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint32_t len = 0;
    uint16_t port = h->con.mPeerPort;
    // Stays null when the peer address cannot be rebuilt, so the error is then reported without an
    // address instead of with half-filled bytes.
    const unsigned char* rawp = nullptr;
    if (NiIMakeSockAddr(h, s, &h->con.mPeerAddr, port, raw, &len) == 0) rawp = raw;
    int rc = NiISystemError(src, SI_FN_SiPeekPendConn, h, s, s->lastError, nullptr, rawp, &port, fn, kNiFile,
                            __LINE__, 1);
    return rc == NIEINVAL ? NIEINTERN : rc;
}

// Binds one socket. *port is in network order and is both input and output: with 0 on an IP socket
// it is replaced by the port the system chose. A null address means any.
int NiIBindSocket(NITAB* h, SI_SOCK* s, const NI_NODEADDR* addr, uint16_t* port, unsigned char report) {
    static const VUN_UTF16 fn[] = u"NiIBindSocket";
    NI_NODEADDR any = NiIAddrAny();
    if (addr == nullptr) addr = &any;
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint32_t len = 0;
    int rc = NiIMakeSockAddr(h, s, addr, *port, raw, &len);
    if (rc != 0) return rc;
    if (s->family == SI_AF_UNIX) {
        VUN_UTF16 path[SI_UDS_PATH_LEN];
        // Turns the raw bytes back into text without asking the socket, so the file deleted below
        // is the very path that will be bound, including any cut in length.
        rc = NiISolveSockAddr(h, s, raw, 0, 0, 0, nullptr, nullptr, path);
        if (rc != 0) {
            hdlLine(h, u"%s: NiISolveSockAddr failed (rc=%d)\n", fn, rc);
            return NIEINTERN;
        }
        // A socket file left by an earlier listener would make the bind fail, so it is removed
        // first. A missing file is the normal case.
        if (unlinkU16(path) != 0 && errno != ENOENT) {
            // Saved at once, since the calls that follow may change errno.
            int err = errno;
            ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kNiFile, __LINE__, 1, NI_ESERV_USED_STR, NIESERV_USED,
                      u"%s: could not delete file '%s' for hdl %d", u"unlink", err, path, fn, path, h->mHdl);
            errLine(__LINE__, u"%s: could not delete file '%s' (hdl %d; errno=%d)\n", fn, path, h->mHdl, err);
            return NIESERV_USED;
        }
    } else if (h->mType == NI_INITIAL_CON && *port == 0 && ni_params.bindAddressNoPort) {
        // With this option Linux leaves the choice of port to the connect, so a bind to an address
        // alone does not use up a port of its own. It suits only a handle about to connect, and
        // failing to set it is merely traced.
        unsigned char on = 1;
        SI_OPT_VAL v;
        v.pValue = &on;
        int src;
        do src = SiSetSockOpt(s, SI_IPPROTO_IP, SI_IP_BIND_ADDRESS_NO_PORT, &v);
        while (src == SI_EINTR);
        if (src != SI_OK)
            traceLine(2, u"%s: can not set IP_BIND_ADDRESS_NO_PORT for Hdl %d, rc = %d\n", fn, h->mHdl, src);
    }
    int src;
    do
        src = s->family == SI_AF_UNIX ? SiBind(s, raw, SI_UDS_PATH_LEN, nullptr)
                                      : SiBind(s, raw, int(len), port);
    while (src == SI_EINTR);
    if (src != SI_OK) {
        // A port in use is an expected answer during the port search, which passes report 0, so
        // that one case is kept quiet.
        unsigned char traceIt = src == SI_EPORT_INUSE && report == 0 ? 0 : 1;
        rc = NiISystemError(src, SI_FN_SiBind, h, s, s->lastError, nullptr, raw, port, fn, kNiFile, __LINE__,
                            traceIt);
        return rc == NIEINVAL ? NIEINTERN : rc;
    }
    // Reads back the port the system assigned, so that the caller, and the local domain path built
    // from it, use the real number.
    if (*port == 0 && s->family != SI_AF_UNIX) {
        unsigned char back[SI_UDS_PATH_LEN];
        do src = SiGetSockName(s, back, SI_UDS_PATH_LEN, port);
        while (src == SI_EINTR);
        if (src != SI_OK) {
            NiISystemError(src, SI_FN_SiGetSockName, h, s, s->lastError, nullptr, nullptr, nullptr, fn,
                           kNiFile, __LINE__, 1);
            return NIEINTERN;
        }
    }
    return 0;
}

namespace {

// SO_REUSEADDR only: SO_REUSEPORT would let any process of the same user
// share the port's connections or datagrams.
void reuseAddr(NITAB* h, bool on) {
    unsigned char flag = on ? 1 : 0;
    SI_OPT_VAL v;
    v.pValue = &flag;
    NiISetSockOpt(h, SI_SOL_SOCKET, SI_SO_REUSEADDR, &v, on ? u"TRUE" : u"FALSE");
}

// Walks the range once, up or down by incServNo, wrapping at its end, until a bind succeeds.
// Without a configured range that is 10000 to 65000, at most 55001 tries: downwards 65000, 64999
// and so on. *port changes only on success.
int searchFreePort(NITAB* h, SI_SOCK* s, const NI_NODEADDR* addr, uint16_t* port) {
    static const VUN_UTF16 fn[] = u"NiIBind";
    unsigned lower = 10000, upper = 65000;
    if (ni_params.portRange) {
        lower = ni_params.minPort;
        upper = ni_params.maxPort;
    }
    // With address reuse off, a port held by another socket makes the bind fail, which is how the
    // loop recognises it as taken.
    reuseAddr(h, false);
    const bool inc = ni_params.incServNo != 0;
    // The shared cursor is read here and written after success, so two threads may start at the
    // same port; the bind decides who gets it. A cursor outside the current range, or contInRange
    // off, starts the search at the range's end.
    unsigned cur = lastNetServNoIncDec1.load();
    if (!ni_params.contInRange || cur < lower || cur > upper) cur = inc ? lower : upper;
    unsigned candidate = cur;
    // A range with its limits swapped would wrap the unsigned count of tries, so it skips the loop
    // and ends as no free port.
    if (upper >= lower) {
        for (unsigned tries = upper - lower + 1; tries > 0; --tries) {
            candidate = cur;
            if (inc)
                cur = cur >= upper ? lower : cur + 1;
            else
                cur = cur <= lower ? upper : cur - 1;
            // Made anew for each try, because NiIBindSocket may write to the port it is given.
            uint16_t net = static_cast<uint16_t>(SiHtoNs(candidate));
            int rc = NiIBindSocket(h, s, addr, &net, 0);
            if (rc == 0) {
                // cur has already moved past the port just taken, so the next search begins with
                // its neighbour: after 65000 going down, 64999.
                lastNetServNoIncDec1 = cur;
                *port = net;
                return 0;
            }
            // Only a used port leads to the next one; other errors, such as an address this host
            // does not have, would recur on each port.
            if (rc != NIESERV_USED) return rc;
            traceTo(NiIEntryTf(h), h->mTrace == 1 ? 2 : 3, u"%s: port %u already used (errno=%d) ...\n", fn,
                    candidate, s->lastError);
        }
    }
    niErrSet(__LINE__, NIENOFREEPORT, u"%s: no free port for hdl %d within min %d max %d", fn, h->mHdl,
             int(lower), int(upper));
    VUN_UTF16 text[256];
    errLine(__LINE__, u"%s: no more free ports (hdl %d; [%d,%d]; last port: %d; %d: %s)\n", fn, h->mHdl,
            int(lower), int(upper), int(candidate), s->lastError, SiGetErrorText(s->lastError, text, 256));
    return NIENOFREEPORT;
}

}  // namespace

// Binds a handle's socket, or both sockets of a listen handle. Port 0xFFFF asks for a search for a
// free port, 0 for one of the system's choice, and the port taken is written back.
int NiIBind(NITAB* h, const NI_NODEADDR* addr, uint16_t* port, unsigned char udsRequired, int reuseControl) {
    static const VUN_UTF16 fn[] = u"NiIBind";
    SI_SOCK* s = nullptr;
    if (h->mType == NI_INITIAL_LIS) {
        if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK) s = &h->lis.mIPSocket;
    } else if (h->mType == NI_INITIAL_CON || h->mType == NI_DG_CONNECTED || h->mType == NI_DG_UNCONNECTED) {
        s = &h->con.mSocket;
    } else {
        niErrSet(__LINE__, NIEINTERN, u"%s: invalid type (%d) of hdl %d", fn, int(h->mType), h->mHdl);
        errLine(__LINE__, u"%s: invalid type (%d) of hdl %d\n", fn, int(h->mType), h->mHdl);
        return NIEINTERN;
    }
    if (s != nullptr) {
        int rc;
        if (*port == 0xFFFF) {
            rc = searchFreePort(h, s, addr, port);
        } else {
            // reuseControl 0 leaves address reuse as it is, 1 turns it on and other values turn it
            // off. It is skipped for port 0.
            if (reuseControl != 0 && *port != 0) reuseAddr(h, reuseControl == 1);
            rc = NiIBindSocket(h, s, addr, port, 1);
        }
        if (rc != 0) return rc;
    }
    const bool listen = h->mType == NI_INITIAL_LIS;
    if (listen && h->lis.mUDSocket.socketNo != NI_INVALID_SOCK) {
        // Must follow the IP bind: the file name is built from the port, which a search or the
        // system may have filled in only now.
        int rc = NiIBindSocket(h, &h->lis.mUDSocket, addr, port, 1);
        if (rc != 0) {
            // Unless the caller insists on the local socket, its failure is tolerated; closing it
            // marks it absent and the listener goes on with IP alone.
            if (udsRequired) return rc;
            closeSock(&h->lis.mUDSocket);
            warnLine(__LINE__, u"%s: Could not bind local domain socket, only listening on internet socket\n",
                     fn);
        }
    }
    NI_NODEADDR any = NiIAddrAny();
    const VUN_UTF16* suffix = !listen                                        ? u""
                              : h->lis.mUDSocket.socketNo == NI_INVALID_SOCK ? u" (IP only)"
                                                                             : u" (inc. UDS)";
    NiITraceNodeAddr(addr != nullptr ? addr : &any, port, 0, NiIEntryTfRef(h), NiIEntryLevel(h),
                     u"%s: hdl %d bound to %%s%s\n", fn, h->mHdl, suffix);
    return 0;
}

int NiIBlockMode(NITAB* h, unsigned char blocking, unsigned char onlyIfChanged) {
    static const VUN_UTF16 fn[] = u"NiIBlockMode";
    // Trusts the mode recorded in the handle and saves the system call when nothing would change.
    if (onlyIfChanged == 1 && h->mBlockMode == blocking) {
        traceTo(NiIEntryTf(h), h->mTrace == 1 ? 1 : 3, u"%s: leave blockmode for hdl %d %s\n", fn, h->mHdl,
                h->mBlockMode == 1 ? u"TRUE" : u"FALSE");
        return 0;
    }
    // The low four bits of the type give the kind of handle, whatever its state, and so which
    // sockets it holds.
    const int kind = h->mType & 0x0F;
    if (kind == NI_HDL_RI_LISTEN) {
        niErrSet(__LINE__, NIEINVAL, u"%s: not supported for RI hdl %d", fn, h->mHdl);
        errLine(__LINE__, u"%s: not supported for RI hdl %d\n", fn, h->mHdl);
        return NIEINVAL;
    }
    SI_SOCK* socks[2] = {nullptr, nullptr};
    if (kind == NI_HDL_LISTEN) {
        if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK) socks[0] = &h->lis.mIPSocket;
        if (h->lis.mUDSocket.socketNo != NI_INVALID_SOCK) socks[1] = &h->lis.mUDSocket;
    } else {
        socks[0] = &h->con.mSocket;
    }
    for (SI_SOCK* s : socks) {
        if (s == nullptr) continue;
        int src;
        do src = SiSetBlockMode(s, blocking);
        while (src == SI_EINTR);
        if (src != SI_OK)
            return NiISystemError(src, SI_FN_SiSetBlockMode, h, s, s->lastError, nullptr, nullptr, nullptr,
                                  fn, kNiFile, __LINE__, 1);
    }
    // Recorded only after each open socket has switched, since the shortcut above relies on it.
    h->mBlockMode = blocking;
    hdlLine(h, u"%s: set blockmode for hdl %d %s\n", fn, h->mHdl, blocking == 1 ? u"TRUE" : u"FALSE");
    return 0;
}

int NiISetSockOpt(NITAB* h, int level, int option, const SI_OPT_VAL* v, const VUN_UTF16* valueText) {
    static const VUN_UTF16 fn[] = u"NiISetSockOpt";
    const int kind = h->mType & 0x0F;
    if (kind == NI_HDL_RI_LISTEN) {
        niErrSet(__LINE__, NIEINVAL, u"%s: not supported for RI hdl %d", fn, h->mHdl);
        errLine(__LINE__, u"%s: not supported for RI hdl %d\n", fn, h->mHdl);
        return NIEINVAL;
    }
    // Sets the option on one socket only: a listen handle uses its IP socket when open, else the
    // local domain one.
    SI_SOCK* s = kind == NI_HDL_LISTEN
                     ? (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &h->lis.mIPSocket : &h->lis.mUDSocket)
                     : &h->con.mSocket;
    int src;
    do src = SiSetSockOpt(s, level, option, v);
    while (src == SI_EINTR);
    if (src != SI_OK) {
        // Adds the level and option names to the error record, since the system's error text alone
        // would not tell which option failed.
        VUN_UTF16 extra[256];
        sprintf_sU16(extra, 256, u"%s-%s", NiIGetSockLevel(level), NiIGetSockOptName(option));
        return NiISystemError(src, SI_FN_SiSetSockOpt, h, s, s->lastError, extra, nullptr, nullptr, fn,
                              kNiFile, __LINE__, 1);
    }
    hdlLine(h, u"%s: set option %s-%s of hdl %d to %s\n", fn, NiIGetSockLevel(level),
            NiIGetSockOptName(option), h->mHdl, valueText != nullptr ? valueText : u"?");
    return 0;
}
