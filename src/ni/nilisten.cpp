// Listen handles with a TCP socket and a UNIX-domain twin, and accept.
#include <cstring>

#include "names/names_cache.h"
#include "ni/access_control_lists.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "ni/nip.h"

namespace {

using namespace ni_internal;

// Opens listen handles that can hold a TCP socket and a UNIX-domain twin, and turns waiting
// connections into connection handles. NiIListen builds the handle and sets state NI_LISTEN, which
// NiIAccept demands. NiIAccept uses NiIPeekListen to wait and to choose between two sockets,
// screens the peer, then runs the init function NiIListen stored for buffered use. NiIMyAddrVerify
// plays both ends on one host name: it listens on the address and, for a full check, connects to
// itself and accepts. A handle passed out is the caller's to close, even the one that comes with
// NIEACLDENY.
constexpr int kMaxListenLoops = 20;
// Compared as kMaxAcceptBlocks + 1, so eleven would-block answers are tolerated within one
// NiIAccept call and the twelfth ends it.
constexpr int kMaxAcceptBlocks = 10;

bool loopbackAddr(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    if (NiIIsMapped(a)) return b[12] == 127;
    for (int i = 0; i < 15; ++i)
        if (b[i] != 0) return false;
    return b[15] == 1;
}

}  // namespace

// Tries to bind and listen until it succeeds or meets an error it may not retry, with a fresh
// handle for each try. The port is both input and output, as NiIBind gets the caller's pointer.
// The new handle reaches the caller only on success.
int NiIListen(const NI_NODEADDR* addr, uint16_t* port, int proto, unsigned char buffered, unsigned depth,
              NITAB** out, int reuseControl) {
    static const VUN_UTF16 fn[] = u"NiIListen";
    // Kept apart because the port behind the pointer may change during a try, while the retry rule
    // depends on what the caller first asked for.
    const uint16_t wanted = *port;
    for (;;) {
        NITAB* h = nullptr;
        int rc = NiICreateHandle(&h, NI_HDL_LISTEN, &tf);
        if (rc != 0) return rc;
        bool tcp = false, uds = false;
        bool v6 = (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) != 0;
        const bool local = (proto & NI_PROTO_FAM_LOCAL) != 0;
        // Without a stated family TCP is a must, and the twin joins only when no address was given
        // and both settings allow it. A caller that names an address gets TCP alone.
        if (proto == NI_PROTO_FAM_UNSPEC) {
            tcp = true;
            uds = addr == nullptr && NiIUseUDSocket(0) && NiIUseUDSocketForListenHandles();
        } else {
            // One IP family bit overrides the configured IP version. With both bits set, the
            // configured choice from above stands.
            const int ipBits = proto & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6);
            tcp = ipBits != 0;
            if (ipBits == NI_PROTO_FAM_IPv4) v6 = false;
            if (ipBits == NI_PROTO_FAM_IPv6) v6 = true;
            if (local) {
                const unsigned char forced = NiIUseUDSocket(1);
                if (!forced || (addr != nullptr && ipBits != 0 && !loopbackAddr(addr))) {
                    niErrSet(__LINE__, NIEINVAL, u"%s: invalid protocol %d (%d/%d)", fn, proto,
                             addr != nullptr ? 1 : 0, int(forced));
                    errLine(__LINE__, u"%s: invalid protocol %d (%d/%d)\n", fn, proto,
                            addr != nullptr ? 1 : 0, int(forced));
                    NiICloseHandle(h, 0, 0);
                    return NIEINVAL;
                }
                uds = true;
            }
        }
        const bool retryAllowed = local && wanted == 0xFFFF;
        // Only the wanted sockets get a family here, and their number starts as invalid until
        // NiIInitSocket has run.
        if (tcp) h->lis.mIPSocket = {NI_INVALID_SOCK, v6 ? SI_AF_INET6 : SI_AF_INET, SI_SOCK_STREAM, 0};
        if (uds) h->lis.mUDSocket = {NI_INVALID_SOCK, SI_AF_UNIX, SI_SOCK_STREAM, 0};
        for (SI_SOCK* s : {&h->lis.mIPSocket, &h->lis.mUDSocket}) {
            if ((s == &h->lis.mIPSocket && !tcp) || (s == &h->lis.mUDSocket && !uds)) continue;
            rc = NiIInitSocket(h, s, 0);
            if (rc != 0) {
                hdlLine(h, u"%s: NiIInitSocket failed (rc=%d)\n", fn, rc);
                NiICloseHandle(h, 0, 0);
                return rc;
            }
        }
        rc = NiIBind(h, addr, port, local ? 1 : 0, reuseControl);
        if (rc != 0) {
            // NIEINTERN is final, other bind errors are tried again. From depth 0 the count climbs
            // to 19 at most, which makes 20 tries. A caller that starts with a higher depth gets
            // fewer.
            if (retryAllowed && rc != NIEINTERN && depth + 1 < kMaxListenLoops) {
                NiICloseHandle(h, 1, 0);
                *port = 0xFFFF;
                *out = nullptr;
                ++depth;
                continue;
            }
            if (retryAllowed)
                errLine(__LINE__, u"%s: failed to bind UDS (rc=%d;loops=%d)\n", fn, rc, int(depth));
            NiICloseHandle(h, 1, 0);
            return rc;
        }
        rc = NiIBlockMode(h, 0, 0);
        // Failing to change the mode is only logged; the handle still goes on to listen.
        if (rc != 0) hdlLine(h, u"%s: NiIBlockMode failed (rc=%d)\n", fn, rc);
        for (SI_SOCK* s : {&h->lis.mIPSocket, &h->lis.mUDSocket}) {
            if (s->socketNo == NI_INVALID_SOCK) continue;
            int src;
            do src = SiListen(s, static_cast<int>(ni_params.queueLen));
            while (src == SI_EINTR);
            // One socket that can't listen fails the whole handle, so a caller never gets a pair
            // of which only half works.
            if (src != SI_OK) {
                NiISystemError(src, SI_FN_SiListen, h, s, s->lastError, nullptr, nullptr, nullptr, fn,
                               kNiFile, __LINE__, 1);
                NiICloseHandle(h, 1, 0);
                return NIEINTERN;
            }
        }
        // Only remembered here. NiIAccept calls it later on the accepted handle, not on this
        // listen handle.
        if (buffered == 1) h->lis.mpAcceptInitFunc = NiBufIHdlInit;
        NiISetStat(h, NI_LISTEN, fn);
        *out = h;
        return 0;
    }
}

// Waits on whichever of the two sockets are open and returns 0, NIETIMEOUT or an error. It takes
// no connection, so a later accept can still find nothing. A null ready pointer means the caller
// doesn't need to know which socket it was.
int NiIPeekListen(NITAB* h, int timeout, SI_SOCK** ready) {
    static const VUN_UTF16 fn[] = u"NiIPeekListen";
    SI_POLL_FD fds[2];
    unsigned n = 0;
    // Runs parallel to fds, so an index into the poll results also finds the socket. The twin,
    // when open, comes last.
    SI_SOCK* socks[2] = {nullptr, nullptr};
    if (h->lis.mIPSocket.socketNo != NI_INVALID_SOCK) socks[n++] = &h->lis.mIPSocket;
    if (h->lis.mUDSocket.socketNo != NI_INVALID_SOCK) socks[n++] = &h->lis.mUDSocket;
    for (unsigned i = 0; i < n; ++i)
        fds[i] = {socks[i]->socketNo, static_cast<short>(SI_POLLIN | SI_POLLPRI), 0};
    unsigned count = 0;
    int err = 0;
    int src = pollRetrying(fds, n, timeout, &count, &err, fn);
    if (src != SI_OK) {
        int rc = NiISystemError(src, SI_FN_SiPoll, h, nullptr, err, nullptr, nullptr, nullptr, fn, kNiFile,
                                __LINE__, 1);
        // NIEINVAL would read as a wrong argument from the caller, so a poll failure of that kind
        // is reported as internal.
        return rc == NIEINVAL ? NIEINTERN : rc;
    }
    const int level = h->mTrace == 1 ? 1 : 3;
    if (count == 0) {
        traceTo(NiIEntryTf(h), level, u"%s: peek for hdl %d timed out (%dms)\n", fn, h->mHdl, timeout);
        return NIETIMEOUT;
    }
    if (ready != nullptr) {
        const short want = SI_POLLIN | SI_POLLPRI;
        SI_SOCK* chosen = nullptr;
        // The scan runs backwards: with both sockets readable, n is 2, index 1 is looked at first
        // and the twin wins.
        for (int i = static_cast<int>(n) - 1; i >= 0 && chosen == nullptr; --i)
            if (fds[i].revents & want) chosen = socks[i];  // the twin (last) first
        // Poll counted a socket, yet none shows readable or priority data, for instance when only
        // an error flag is set. The caller gets a timeout instead of a socket it could not accept
        // from.
        if (chosen == nullptr) {
            *ready = nullptr;
            errLine(__LINE__, u"%s: invalid status (%d-%d-%d-%d)\n", fn, int(count), int(n),
                    int(fds[0].revents), n > 1 ? int(fds[1].revents) : 0);
            return NIETIMEOUT;
        }
        *ready = chosen;
    }
    traceTo(NiIEntryTf(h), level, u"%s: peek successful for hdl %d\n", fn, h->mHdl);
    return 0;
}

// Takes one connection and returns it as a handle in state NI_ACCEPTED. NIETIMEOUT covers more
// than an expired wait: it also stands for too many would-blocks and for a peer refused by the
// local and accept checks.
int NiIAccept(NITAB* l, int timeout, std::atomic<TRACE_HANDLE>* tfh, NITAB** out) {
    static const VUN_UTF16 fn[] = u"NiIAccept";
    if (l->mType != NI_LISTEN) {
        niErrSet(__LINE__, NIEINTERN, u"%s: invalid type %d", fn, int(l->mType));
        errLine(__LINE__, u"%s: invalid type %d for hdl %d\n", fn, int(l->mType), l->mHdl);
        return NIEINTERN;
    }
    const int level = l->mTrace == 1 ? 1 : 3;
    const bool both =
        l->lis.mIPSocket.socketNo != NI_INVALID_SOCK && l->lis.mUDSocket.socketNo != NI_INVALID_SOCK;
    SI_SOCK* from = l->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &l->lis.mIPSocket : &l->lis.mUDSocket;
    // With one socket the accept is tried at once and a wait follows only if nothing was there.
    // With two, the poll has to come first to tell which one to take from.
    bool wait = both;
    int blocks = 0;
    SI_SOCK accepted{NI_INVALID_SOCK, 0, 0, 0};
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint16_t port = 0;
    // A connection gone or taken before the accept sends it back to wait, with the time left.
    const Deadline deadline(timeout);
    for (;;) {
        if (wait) {
            SI_SOCK* ready = nullptr;
            int rc = NiIPeekListen(l, deadline.left(), both ? &ready : nullptr);
            if (rc == NIETIMEOUT) return rc;
            if (rc != 0) {
                hdlLine(l, u"%s: NiIPeekListen failed (rc=%d)\n", fn, rc);
                return rc;
            }
            if (ready != nullptr) from = ready;
        }
        int src;
        // Cleared on each round so that bytes from an earlier attempt can't become part of this
        // peer's address.
        std::memset(raw, 0, sizeof raw);
        const int rawLen = from->family == SI_AF_INET    ? SI_INADDR_LEN
                           : from->family == SI_AF_INET6 ? SI_IN6ADDR_LEN
                                                         : SI_UDS_PATH_LEN;
        do src = SiAccept(from, raw, rawLen, &port, &accepted);
        while (src == SI_EINTR);
        if (src == SI_OK) {
            traceTo(NiIEntryTf(l), level, u"%s: hdl %d accepted connection\n", fn, l->mHdl);
            break;
        }
        // The peer left before it was taken. This isn't counted as a would-block, so only the
        // deadline limits how often it may happen.
        if (src == SI_ECONN_BROKEN) {
            traceTo(NiIEntryTf(l), level, u"%s: hdl %d accepted already closed connection\n", fn, l->mHdl);
            wait = true;
            continue;
        }
        if (src == SI_ETIMEOUT) {
            // The first would-block is expected: nothing was waiting before the first wait.
            if (++blocks > 1)
                errLine(__LINE__,
                        u"%s: hdl %d %s got EAGAIN after select socket successfully; call operating "
                        u"system-supplier\n",
                        fn, l->mHdl, u"SiAccept");
            if (blocks > kMaxAcceptBlocks + 1) return NIETIMEOUT;
            wait = true;
            continue;
        }
        return NiISystemError(src, SI_FN_SiAccept, l, from, from->lastError, nullptr, nullptr, nullptr, fn,
                              kNiFile, __LINE__, 1);
    }
    NITAB* h = nullptr;
    int rc = NiICreateHandle(&h, NI_HDL_CONN, tfh);
    if (rc != 0) {
        // No handle owns the socket yet, so it has to be closed directly. Once it is stored in the
        // new handle, the error paths close the handle instead.
        SiClose(&accepted);
        return rc;
    }
    h->con.mSocket = accepted;
    NiISolveSockAddr(h, &accepted, raw, port, 0, 0, &h->con.mPeerAddr, &h->con.mPeerPort, nullptr);
    // Fails closed: any answer but 0 refuses the peer.
    rc = NiIAclAdmit(l, &h->con.mPeerAddr);
    // The refused handle is still passed out, with its peer address filled in but its socket not
    // set up by NiIInitSocket. The caller must close it.
    if (rc != 0) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(&h->con.mPeerAddr, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, u"%s: ACL permission denied for %s (rc=%d)\n", fn, text, rc);
        *out = h;
        return NIEACLDENY;
    }
    // The accept check is asked only when the local check did not answer 1. If neither does, the
    // connection is dropped and the caller sees a plain timeout.
    if (NiILocalCheck(&h->con.mPeerAddr, NiIEntryTfRef(h), 1) != 1 && NiIAlCheckAccept(h) != 1) {
        NiICloseHandle(h, 0, 0);
        return NIETIMEOUT;
    }
    rc = NiIInitSocket(h, &h->con.mSocket, 0);
    if (rc != 0) {
        hdlLine(h, u"%s: NiIInitSocket failed (rc=%d)\n", fn, rc);
        NiICloseHandle(h, 0, 0);
        return rc;
    }
    // Accepted sockets do not inherit the listener's non-blocking mode.
    rc = NiIBlockMode(h, 0, 0);
    if (rc != 0) hdlLine(h, u"%s: NiIBlockMode failed (rc=%d)\n", fn, rc);
    // Has to come before the trace calls below, because they take their level from the new handle.
    if (l->mTrace == 1) h->mTrace = 1;
    NiISetStat(h, NI_ACCEPTED, fn);
    if (h->mTrace != 1) NiICheckPeerAddr(h, &h->con.mPeerAddr);
    NiITracePeerAddr(h, 0, 0, 0, NiIEntryLevel(h), u"%s: hdl %d accepted hdl %d from %%s\n", fn, l->mHdl,
                     h->mHdl);
    if (h->con.mSocket.family != SI_AF_UNIX) {
        unsigned char own[SI_UDS_PATH_LEN];
        uint16_t ownPort = 0;
        int src;
        do src = SiGetSockName(&h->con.mSocket, own, SI_UDS_PATH_LEN, &ownPort);
        while (src == SI_EINTR);
        // The own address serves the trace alone, so failing to read it doesn't cost the
        // connection.
        if (src == SI_OK)
            NiITraceSockAddr(h, &h->con.mSocket, own, ownPort, 0, 1, 0, NiIEntryLevel(h),
                             u"%s: hdl %d took local address %%s\n", fn, h->mHdl);
        else
            errLine(__LINE__, u"%s: SiGetSockName failed (sirc=%d)\n", fn, src);
    }
    // Runs last, on a handle that is otherwise complete. If it fails, the connection is closed and
    // nothing is passed out.
    if (l->lis.mpAcceptInitFunc != nullptr) {
        rc = l->lis.mpAcceptInitFunc(h);
        if (rc != 0) {
            errLine(__LINE__, u"%s: initialization of specialized type failed (rc=%d)\n", fn, rc);
            NiICloseHandle(h, 0, 0);
            return rc;
        }
    }
    *out = h;
    return 0;
}

// Shows that a host name leads back to this machine. Listening on its address proves that the
// address is local; the full check also proves that a connection to it arrives. The timeout goes
// to the connect and again to the accept, so the two together may take longer.
int NiIMyAddrVerify(const VUN_UTF16* hostName, int timeout, NI_NODEADDR* pAddr, unsigned char fullCheck) {
    static const VUN_UTF16 fn[] = u"NiIMyAddrVerify";
    VUN_UTF16 own[256];
    if (hostName == nullptr) {
        int rc = NiIGetLocalName(own, 256);
        if (rc != 0) {
            errLine(__LINE__, u"%s: getHostName failed (rc=%d)\n", fn, rc);
            return rc;
        }
        hostName = own;
    }
    traceLine(2, u"--- verify own hostname '%s' -->\n", hostName);
    NI_NODEADDR addr;
    int rc = NiIGetNodeAddr(hostName, NiProtoFam::Unspec, &addr, NiLookupMode::Cached, &tf);
    if (rc != 0) {
        errLine(__LINE__, u"%s: getNodeAddr failed ('%s'; rc=%d)\n", fn, hostName, rc);
        return rc;
    }
    // A loopback address would pass the tests below on any machine and say nothing about the name,
    // so the full check turns it down first.
    if (fullCheck == 1 && loopbackAddr(&addr)) {
        niErrSetFilled(__LINE__, NIEMYHOST_VERIFY, hostName, u"%s: '%s' is a loopback address", fn, hostName);
        return NIEMYHOST_VERIFY;
    }
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    NiAddrToStr(&addr, text, NI_NODEADDR_STR_LEN, 1);
    uint16_t port = 0;
    NITAB* l = nullptr;
    // The address is explicit and the family open, so this gives a TCP socket only. The connect
    // below relies on the port left here by the bind.
    rc = NiIListen(&addr, &port, NI_PROTO_FAM_UNSPEC, 0, 0, &l, 0);
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiIListen failed ('%s'; %s; rc=%d)\n", fn, hostName, text, rc);
        return rc;
    }
    auto done = [&] {
        traceLine(2, u"<-- verify own hostname o.k. ---\n");
        if (pAddr != nullptr) *pAddr = addr;
        return 0;
    };
    if (fullCheck != 1) {
        NiICloseHandle(l, 1, 0);
        return done();
    }
    NITAB* c = nullptr;
    // Connecting before accepting works in one thread because the system completes the connection
    // from the listen queue.
    rc = NiIConnect(&addr, port, NI_PROTO_FAM_UNSPEC, timeout, &tf, &c);
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiIConnect failed ('%s'; %s%c%d; %dms; rc=%d)\n", fn, hostName, text,
                NiIGetAddrPortSep(text), int(SiNtoHs(port)), timeout, rc);
        NiICloseHandle(l, 1, 0);
        // A pending connect can leave a handle behind, which has to be closed here as well.
        if (rc == NIECONN_PENDING && c != nullptr) NiICloseHandle(c, 0, 0);
        if (rc == NIECONN_REFUSED) {
            niErrSetFilled(__LINE__, NIEMYHOST_VERIFY, hostName, u"%s: connect to own host failed", fn);
            return NIEMYHOST_VERIFY;
        }
        return rc;
    }
    NITAB* a = nullptr;
    rc = NiIAccept(l, timeout, &tf, &a);
    if (rc != 0) {
        errLine(__LINE__, u"%s: NiIAccept failed ('%s'; %s%c%d; %dms; rc=%d)\n", fn, hostName, text,
                NiIGetAddrPortSep(text), int(SiNtoHs(port)), timeout, rc);
        NiICloseHandle(l, 1, 0);
        NiICloseHandle(c, 0, 0);
        if (rc == NIEACLDENY && a != nullptr) NiICloseHandle(a, 1, 0);
        // A timeout or a refused connect means the name failed the test and becomes
        // NIEMYHOST_VERIFY. Other codes go back unchanged, since they say nothing certain about
        // the name.
        if (rc == NIETIMEOUT) {
            niErrSetFilled(__LINE__, NIEMYHOST_VERIFY, hostName, u"%s: accept from own host failed", fn);
            return NIEMYHOST_VERIFY;
        }
        return rc;
    }
    // Called for its trace line and for copying the address; its result is the constant 0.
    done();
    NiICloseHandle(a, 0, 0);
    NiICloseHandle(c, 0, 0);
    NiICloseHandle(l, 1, 0);
    return 0;
}
