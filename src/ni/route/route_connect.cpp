// The one connect behind every client handle: a host text becomes a route
// packet (a plain host is a route of one hop), the first hop is connected,
// and when routers stand ahead the packet goes to the first of them and its
// answer, NI_PONG or NI_RTERR, becomes the result.
#include <cerrno>
#include <cstring>
#include <vector>

#include "names/names_cache.h"
#include "ni/api/ni_calls.h"
#include "ni/route/route_support.h"
#include "runtime/u16printf.h"

using namespace niroute;

namespace {

const VUN_UTF16 kFn[] = u"NiBufIConnect";

// The host text as it may be shown: its passwords masked.
class ShownHost {
public:
    explicit ShownHost(const VUN_UTF16* host) {
        if (host == nullptr) {
            text_.assign(1, 0);
            return;
        }
        const size_t len = strlenU16(host);
        text_.resize(len + 1);
        NiSecStr2(host, text_.data(), static_cast<unsigned>(len + 1));
    }
    const VUN_UTF16* get() const { return text_.data(); }

private:
    std::vector<VUN_UTF16> text_;
};

// A plain connect not finished within its time-out is a refusal.
int pendingRefused(NITAB* h, int timeout) {
    const int err = h->con.mSocket.lastError;
    unsigned char log = 1;
    if ((niTraceMask.load() & NI_TRC_CONNECT) == 0 &&
        (err == ECONNREFUSED || err == ENOENT || !ni_params.traceConnectErrors))
        log = 0;
    VUN_UTF16 peer[NI_MAX_HOSTNAME_LEN + NI_MAX_SERVNAME_LEN + 2] = {};
    if (NiIGetHostName(&h->con.mPeerAddr, peer, NI_MAX_HOSTNAME_LEN, 0, NiLookupMode::Cached,
                       NiIEntryTfRef(h)) != 0)
        NiAddrToStr(&h->con.mPeerAddr, peer, NI_MAX_HOSTNAME_LEN, 1);
    NiIAddAddrPortSep(peer);
    const size_t used = strlenU16(peer);
    if (NiIGetServName(h->con.mPeerPort, peer + used, NI_MAX_SERVNAME_LEN, NiLookupMode::Cached,
                       NiIEntryTfRef(h)) != 0)
        sprintf_sU16(peer + used, NI_MAX_SERVNAME_LEN, u"%d", int(SiNtoHs(h->con.mPeerPort)));
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kRouteFile, __LINE__, log, NI_ECONN_REFUSED_STR, NIECONN_REFUSED,
              u"%s: connection pending after %dms", u"connect", err, peer, kFn, timeout);
    if (ct_level >= 1 && (log == 1 || ct_level >= 2))
        errLine(nullptr, __LINE__, u"%s: non-buffered connect pending after %dms (hdl %d;%s)\n", kFn, timeout,
                h->mHdl, peer);
    NiICloseHandle(h, 0, 0);
    return NIECONN_REFUSED;
}

// The first hop's name may be stale in the cache: it is dropped there, while
// the error information of the failed write stays.
void invalidateFirstHop(const VUN_UTF16* firstHost, NI_TRACE_REF trace) {
    if (firstHost == nullptr || firstHost[0] == 0) return;
    VUN_UTF16* record = nullptr;
    int length = 0;
    VUN_UTF16 saved[ERR_INFO_MAX];
    const bool keep =
        ErrGetAttr(&record, &length) == 0 && record != nullptr && length > 0 && length <= ERR_INFO_MAX;
    if (keep) std::memcpy(saved, record, size_t(length) * sizeof(VUN_UTF16));
    NiISetHostInvalid(firstHost, trace);
    if (keep) ErrCpTo(saved, length);
}

// A packet rest left in the out-queue holds passwords: its buffer is wiped
// before its memory goes.
void wipeAndFree(NIBUFFER** ppBuffer) {
    NIBUFFER* b = *ppBuffer;
    NiIRouteWipe(b->space, b->spaceLen);
    NiBufFree2(ppBuffer);
}

void traceRoute(const ni_iroute& r, NI_TRACE_REF trace) {
    const TRACE_HANDLE t = handleOf(trace);
    DpTrcAtLevel(t, 2, u"%s: connect to route:\n", kFn);
    uint32_t off = NiRouteGet32(r.offset);
    ni_iroute copy = r;
    for (unsigned i = 0; i < r.remaining; ++i) {
        VUN_UTF16 host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN], pw[NI_ROUTE_PASSWORD_LEN];
        if (NiBufIRouteGetNext(&copy, &off, 0, trace, host, serv, pw, nullptr, nullptr, nullptr, 0) != 0)
            break;
        // A caller's service may hold a marker too: both show masked.
        VUN_UTF16 shownHost[NI_ROUTE_HOST_LEN], shownServ[NI_ROUTE_SERV_LEN];
        NiSecStr2(host, shownHost, NI_ROUTE_HOST_LEN);
        NiSecStr2(serv, shownServ, NI_ROUTE_SERV_LEN);
        DpLock();
        DpTrc(t, u"\t<%s>\t", shownHost);
        DpTrcNoTiNoThr(t, u"\t<%s>\t", shownServ);
        DpTrcNoTiNoThr(t, u"\t%s\n", pw[0] != 0 ? u"<pass>" : u"");
        DpUnlock();
        NiIRouteWipe(pw, sizeof pw);
    }
    NiIRouteWipe(&copy, sizeof copy);
}

}  // namespace

int NiBufIConnect(const VUN_UTF16* host, const VUN_UTF16* serv, const NI_NODEADDR* addr, uint16_t netPort,
                  int protocol, int timeout, unsigned char raw, unsigned char buffered, NI_TRACE_REF trace,
                  NITAB** out) {
    *out = nullptr;
    if (trace == nullptr) trace = &tf;  // no stream of the caller's: the process trace
    if ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
        return ni_internal::paramInvalidText(
            __LINE__,
            u"%s: parameter invalid ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | "
            u"NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)",
            kFn);
    ScopedRoute packet;
    NI_NODEADDR peer{};
    uint16_t port = netPort;
    VUN_UTF16 firstHost[NI_ROUTE_HOST_LEN] = {};
    unsigned remaining = 0;
    if (host != nullptr) {
        if (int rc = NiBufIHostToRoute(host, serv, raw, trace, &packet.r); rc != 0) {
            errLine(trace, __LINE__, u"%s: NiBufIHostToRoute failed (rc=%d)\n", kFn, rc);
            return rc;
        }
        if (ct_level >= 2 && packet.r.entries > 1) traceRoute(packet.r, trace);
        uint32_t off = NiRouteGet32(packet.r.offset);
        if (int rc = NiBufIRouteGetNext(&packet.r, &off, protocol & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6),
                                        trace, firstHost, nullptr, nullptr, &peer, &port, nullptr, 0);
            rc != 0)
            return rc;
        NiIRouteTakeHop(&packet.r, off);
        remaining = packet.r.remaining;
    } else {
        peer = *addr;
    }
    // A router is never reached over a UNIX-domain socket.
    if (remaining > 0 && protocol == NI_PROTO_FAM_UNSPEC) protocol = NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6;

    // A plain connect through routers has one deadline for connect, write and
    // wait together; 0 or negative is no limit for any of them.
    nibuf::Deadline deadline(timeout);
    auto plainStep = [&] { return timeout <= 0 ? -1 : deadline.left(); };
    NITAB* h = nullptr;
    bool pending = false;
    if (buffered == 1) {
        const int rc = NiIConnect(&peer, port, protocol, timeout, trace, &h);
        if (rc == NIECONN_PENDING)
            pending = true;
        else if (rc != 0)
            return rc;
    } else {
        const int rc = NiIConnect(&peer, port, protocol, plainStep(), trace, &h);
        if (rc == NIECONN_PENDING) return pendingRefused(h, timeout);
        if (rc != 0) return rc;
    }
    NI_XHDL* x = nullptr;
    if (buffered == 1 || remaining > 0) {
        int rc = NiBufIHdlInit(h);
        if (rc == 0) rc = NiBufIGetBufHdl(h, &x);
        if (rc != 0) {
            NiICloseHandle(h, 0, 0);
            return rc;
        }
        if (raw == 1) x->mTalkmode = NI_RAW_IO;
    }
    if (remaining == 0) {
        *out = h;
        return pending ? NIECONN_PENDING : 0;
    }

    nibuf::hdlTrace(h, 2, u"%s: forward route to VUNrouter\n", kFn);
    NiBufISetStatus(h, x, NIBUF_CONN_WAIT);
    h->con.mCheckStat = 1;
    NiBufISetHS(h, x, 1);
    if (buffered == 1) x->mSendHdlPossible = 0;
    const uint32_t wireLen = NiRouteWireLen(&packet.r);
    NIBUFFER* b = nullptr;
    int rc = NiBufAlloc2(&b, static_cast<int>(wireLen), u"NI_ROUTE", wipeAndFree);
    if (rc == 0) {
        std::memcpy(b->data, &packet.r, wireLen);
        b->len = wireLen;
        const int writeTimeout = buffered == 1 ? (pending ? 0 : timeout) : plainStep();
        rc = NiBufIPrivWrite(h, x, &b, nullptr, 0, writeTimeout);
        if (b != nullptr) NiBufFree(&b);
    }
    const ShownHost shown(host);
    if (rc != 0 && rc != NIETIMEOUT) {
        invalidateFirstHop(firstHost, trace);
        NiICloseHandle(h, 0, 0);
        return rc;
    }
    if (rc == NIETIMEOUT && buffered != 1) {
        // The code's text names the partner: the first hop.
        ni_internal::niErrSetAt(kRouteFile, __LINE__, NIECONN_REFUSED, u"%s: route could not be sent in %dms",
                                firstHost, kFn, timeout);
        errLine(trace, __LINE__, u"%s: non-buffered hdl %d could not be sent in %dms (%s)\n", kFn, h->mHdl,
                timeout, shown.get());
        invalidateFirstHop(firstHost, trace);
        NiICloseHandle(h, 0, 0);
        return NIECONN_REFUSED;
    }
    if (buffered == 1) {
        if (pending) {
            *out = h;
            return NIECONN_PENDING;
        }
        if (timeout != -1) {
            *out = h;
            return 0;
        }
    }
    // Wait for the router's answer: NI_PONG ends the handshake.
    do {
        rc = buffered == 1 ? NiBufIFinishHandshake(h, x, -1) : NiBufIIn(h, x, plainStep());
    } while (rc == 0 && x->mStat == NIBUF_CONN_WAIT);
    if (rc == 0) {
        if (buffered != 1) NiBufIClose(h, x);
        *out = h;
        return 0;
    }
    if (buffered == 1) {
        errLine(nullptr, __LINE__,
                u"%s: route connect for buffered hdl %d failed (rc=%d;%s); pong not received\n", kFn, h->mHdl,
                rc, shown.get());
    } else if (rc == NIETIMEOUT) {
        traceAt(trace, 1, u"%s: route connect of non-buffered hdl %d to '%s' timeout\n", kFn, h->mHdl,
                shown.get());
        ni_internal::niErrSetAt(kRouteFile, __LINE__, NIETIMEOUT, u"%s: route connect '%s' timeout", kFn,
                                shown.get());
    } else {
        errLine(trace, __LINE__,
                u"%s: route connect for non-buffered hdl %d failed (rc=%d;%s); pong not received\n", kFn,
                h->mHdl, rc, shown.get());
    }
    NiICloseHandle(h, 0, 0);
    return rc;
}
