// Stand-ins of the NI services layer that remain: handle passing (nothing
// is ever passed) and the one-hop connect that the router road replaces.
#include <cerrno>
#include <cstring>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

int NiBufGetSentHdl(NI_HDL, int, NI_HDL*) { return NIETIMEOUT; }

// ---- the one-hop connect (route strings come with the router road)

namespace {

using namespace ni_internal;

NiProtoFam ipFamily(int protocol) {
    const int ip = protocol & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6);
    return ip == NI_PROTO_FAM_IPv4   ? NiProtoFam::IPv4
           : ip == NI_PROTO_FAM_IPv6 ? NiProtoFam::IPv6
                                     : NiProtoFam::Unspec;
}

// A plain connect not finished within its time-out is a refusal.
int pendingRefused(NITAB* h, int timeout, const VUN_UTF16* fn) {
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
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kNiFile, __LINE__, log, NI_ECONN_REFUSED_STR, NIECONN_REFUSED,
              u"%s: connection pending after %dms", u"connect", err, peer, fn, timeout);
    if (ct_level >= 1 && (log == 1 || ct_level >= 2))
        errLine(__LINE__, u"%s: non-buffered connect pending after %dms (hdl %d;%s)\n", fn, timeout, h->mHdl,
                peer);
    NiICloseHandle(h, 0, 0);
    return NIECONN_REFUSED;
}

}  // namespace

int NiBufIConnect(const VUN_UTF16* host, const VUN_UTF16* serv, const NI_NODEADDR* addr, uint16_t netPort,
                  int protocol, int timeout, unsigned char raw, unsigned char buffered,
                  std::atomic<TRACE_HANDLE>* trace, NITAB** out) {
    static const VUN_UTF16 fn[] = u"NiBufIConnect";
    *out = nullptr;
    if (trace == nullptr) trace = &tf;  // no stream of the caller's: the process trace
    if ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)
        return paramInvalidText(
            __LINE__,
            u"%s: parameter invalid ((protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_LOCAL | "
            u"NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0)",
            fn);
    NI_NODEADDR peer{};
    uint16_t port = netPort;
    if (host != nullptr) {
        if (host[0] == u'/' && host[1] == u'H' && host[2] == u'/') {
            VUN_UTF16 masked[NI_MAX_HOSTNAME_LEN + 16];
            vun::names::maskRouteSecrets(host, masked, NI_MAX_HOSTNAME_LEN + 16);
            niErrSetFilled(__LINE__, NIEHOST_UNKNOWN, masked, u"%s: route strings need the router (%s)", fn,
                           masked);
            traceLine(2, u"%s: route '%s' not supported\n", fn, masked);
            return NIEHOST_UNKNOWN;
        }
        if (int rc = NiIGetNodeAddr(host, ipFamily(protocol), &peer, NiLookupMode::Cached, trace); rc != 0)
            return rc;
        if (int rc = NiIGetServNo(serv, &port, NiLookupMode::Cached, trace); rc != 0) return rc;
    } else {
        peer = *addr;
    }
    NITAB* h = nullptr;
    bool pending = false;
    int rc;
    if (buffered == 1) {
        rc = NiIConnect(&peer, port, protocol, timeout, trace, &h);
        if (rc == NIECONN_PENDING)
            pending = true;
        else if (rc != 0)
            return rc;
    } else {
        rc = NiIConnect(&peer, port, protocol, timeout == 0 ? -1 : timeout, trace, &h);
        if (rc == NIECONN_PENDING) return pendingRefused(h, timeout, fn);
        if (rc != 0) return rc;
    }
    if (buffered == 1) {
        rc = NiBufIHdlInit(h);
        if (rc == 0 && raw == 1 && h->con.mpXhdl != nullptr) {
            NI_PARAM_DATA talk{};
            talk.param = 60;  // talk mode
            talk.datatype = NI_DT_RAW;
            talk.value.raw_val = NI_RAW_IO;
            unsigned char taken = 0;
            rc = h->con.mpXhdlOps->setParam(h, h->con.mpXhdl, &talk, &taken);
        }
        if (rc != 0) {
            NiICloseHandle(h, 0, 0);
            return rc;
        }
    }
    *out = h;
    return pending ? NIECONN_PENDING : 0;
}
