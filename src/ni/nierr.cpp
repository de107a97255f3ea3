// The system-error mapping: a failed socket call becomes an NI code, an error
// record and a trace line.
#include <cerrno>

#include "names/names_cache.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;

// Turns a failed SI socket call into an NI return code and, where the trace settings ask for it,
// into an error record and a trace line. NiISystemError works in a fixed order: peer text from the
// raw address, names, a switch over the SI code, then detail, record and trace. The switch passes
// its choices on in local variables, so later steps depend on what each case left in the peer
// text, the filling and the trace flag. Masks and levels decide only what is reported; the
// returned code does not depend on them. The small helpers sort function codes and handle types
// and build the peer texts.
bool isConnectCall(short f) {
    return f == SI_FN_SiConnect || f == SI_FN_SiConnect2 || f == SI_FN_SiPeekPendConn;
}
bool isBindCall(short f) { return f == SI_FN_SiBind || f == SI_FN_SiBind2; }
// The range test relies on the SI_FN codes of the send family being consecutive, from SiSend up to
// SiSendMsg2. A code placed between them counts as a send.
bool isSendCall(short f) { return f >= SI_FN_SiSend && f <= SI_FN_SiSendMsg2; }
bool isRecvCall(short f) { return f >= SI_FN_SiRecv && f <= SI_FN_SiRecvMsg2; }
// A null handle gives false, so NiISystemError can pass its pHdl on unchecked.
bool isListenState(const NITAB* h) {
    return h != nullptr && (h->mType == NI_LISTEN || h->mType == NI_RI_LISTEN || h->mType == NI_INITIAL_RIL);
}
// Only the low four bits of mType are compared, so higher bits do not matter here. A true result
// is what permits hostServText and brokenPeerText to read h->con.
bool isConnEntry(const NITAB* h) {
    return h != nullptr && (h->mType & 0x0F) != NI_HDL_LISTEN && (h->mType & 0x0F) != NI_HDL_RI_LISTEN;
}

// Host name + separator + service name of the handle's peer.
void hostServText(const NITAB* h, VUN_UTF16* out, size_t size) {
    if (!isConnEntry(h)) {
        strcpy_sU16(out, size, u"???");
        return;
    }
    VUN_UTF16 host[256];
    VUN_UTF16 serv[32];
    // Both lookups run with CacheOnly, and the result only fills the message text of the error
    // record.
    NiIGetHostName(&h->con.mPeerAddr, host, 256, 0, NiLookupMode::CacheOnly, NiIEntryTfRef(h));
    NiIGetServName(h->con.mPeerPort, serv, 32, NiLookupMode::CacheOnly, NiIEntryTfRef(h));
    VUN_UTF16 addr[NI_NODEADDR_STR_LEN];
    // The numeric address is needed only to pick the separator before the service name; it does
    // not appear in the output itself.
    NiAddrToStr(&h->con.mPeerAddr, addr, NI_NODEADDR_STR_LEN, 1);
    snprintf_sU16(out, size, u"%s%c%s", host, NiIGetAddrPortSep(addr), serv);
}

// "P=peer; L=own" of a broken connection.
void brokenPeerText(const NITAB* h, const SI_SOCK* s, VUN_UTF16* out, size_t size) {
    VUN_UTF16 peer[128] = u"";
    // True implies that s is not null, so the early return below also covers the dereference of s
    // further down.
    bool ip = s != nullptr && s->family != SI_AF_UNIX;
    if (isConnEntry(h)) addrPortText(&h->con.mPeerAddr, SiNtoHs(h->con.mPeerPort), peer, 128);
    if (!ip) {
        strcpy_sU16(out, size, peer);
        return;
    }
    VUN_UTF16 own[128] = u"???";
    unsigned char raw[SI_UDS_PATH_LEN];
    uint16_t port = 0;
    // The query runs on a copy, so the caller's socket, lastError included, stays as the failed
    // call left it.
    SI_SOCK copy = *s;
    int rc;
    // An interrupted query is repeated. Only SI_AF_INET gets the IPv4 length; any other family
    // that reaches this point gets the IPv6 length.
    do rc = SiGetSockName(&copy, raw, s->family == SI_AF_INET ? SI_INADDR_LEN : SI_IN6ADDR_LEN, &port);
    while (rc == SI_EINTR);
    NI_NODEADDR a;
    uint16_t p = 0;
    if (rc == SI_OK && NiISolveSockAddr(h, s, raw, port, 0, 1, &a, &p, nullptr) == 0)
        addrPortText(&a, SiNtoHs(p), own, 128);
    snprintf_sU16(out, size, u"P=%s; L=%s", peer, own);
}

}  // namespace

namespace ni_internal {
const VUN_UTF16* familyAbbrev(const SI_SOCK* s) {
    if (s == nullptr) return u"??";
    if (s->family == SI_AF_UNIX) return u"UD";
    if (s->family == SI_AF_INET) return u"I4";
    if (s->family == SI_AF_INET6) return u"I6";
    return u"??";
}

const VUN_UTF16* typeAbbrev(const SI_SOCK* s) {
    if (s == nullptr) return u"??";
    if (s->type == SI_SOCK_STREAM) return u"ST";
    if (s->type == SI_SOCK_DGRAM) return u"DG";
    return u"??";
}
}  // namespace ni_internal

// Both pHdl and pSock may be null; a null rawAddr means no peer text, and a null pPort counts as
// port 0. traceIt is the caller's wish and may be changed in either direction by the switch. The
// NI code is returned even when nothing is reported.
int NiISystemError(int siRc, short siFunc, const NITAB* pHdl, const SI_SOCK* pSock, int sysErrno,
                   const VUN_UTF16* extraText, const unsigned char* rawAddr, const uint16_t* pPort,
                   const VUN_UTF16* caller, const VUN_UTF16* file, int line, unsigned char traceIt) {
    // 1. the peer text of the address the call worked on
    VUN_UTF16 peer[256] = u"";
    if (rawAddr != nullptr && pSock != nullptr) {
        NI_NODEADDR addr;
        uint16_t port = 0;
        VUN_UTF16 path[SI_UDS_PATH_LEN] = u"";
        if (NiISolveSockAddr(pHdl, pSock, rawAddr, pPort != nullptr ? *pPort : 0, 0, 0, &addr, &port, path) ==
            0) {
            // A filled path is preferred over address and port. If the address cannot be resolved,
            // peer stays empty, and the later steps test peer[0] for that.
            if (path[0] != 0)
                strcpy_sU16(peer, 256, path);
            else
                addrPortText(&addr, SiNtoHs(port), peer, 256);
        }
    }
    // 2. names
    const VUN_UTF16* errName = SiGetSiErrorName(siRc);
    if (errName == nullptr) errName = u"???";
    const VUN_UTF16* funcName = SiGetFuncName(siFunc);
    if (funcName == nullptr) funcName = u"???";
    const VUN_UTF16* sysName = SiGetLibFuncName(siFunc);
    if (sysName == nullptr) sysName = u"???";

    // 3. the mapping; the message text stays a constant format, its filling an argument
    const uint64_t siMask = siTraceMask.load();
    const uint64_t niMask = niTraceMask.load();
    // These defaults stand for each case that sets no code of its own, such as SI_ESYSCALL or
    // SI_EMEMORY, and for unlisted codes.
    int rc = NIEINTERN;
    const VUN_UTF16* text = NI_EINTERN_STR;
    VUN_UTF16 filling[512] = u"";
    VUN_UTF16 detailPart[128] = u"";
    bool allowed = true;
    bool hostServ = false;  // the filling is the peer's host and service names
    // All the given bits must be set, not just one: for 0x1 | 0x2 a mask of 0x3 passes and a mask
    // of 0x2 does not.
    auto bits = [&](uint64_t b) { return (siMask & b) == b; };
    switch (siRc) {
        case SI_EINVAL:
            rc = NIEINVAL;
            text = NI_EINVAL_STR;
            allowed = bits(0x1 | 0x2);
            if (siFunc == SI_FN_SiShutdown && (niMask & NI_TRC_SHUTDOWN_INVAL) == 0) traceIt = 0;
            break;
        case SI_EINVAL_SOCK:
            rc = NIEINVAL;
            text = NI_EINVAL_STR;
            allowed = bits(0x2);
            break;
        case SI_EINVAL_FAMI:
            allowed = bits(0x4 | 0x8);
            // detailPart goes into the trace line only, where it takes the place of the peer text;
            // the error record does not carry it.
            sprintf_sU16(detailPart, 128, u"; %d", pSock != nullptr ? pSock->family : 0);
            break;
        case SI_EINVAL_OPT:
            allowed = bits(0x8);
            break;
        case SI_EINTR:
            allowed = bits(0x10);
            break;
        case SI_ESYSCALL:
            allowed = bits(0x20);
            break;
        case SI_ECONN_INPROG:
            allowed = bits(0x200);
            break;
        case SI_EINTERN:
            allowed = bits(0x1000);
            break;
        case SI_ENOTIMPL:
            allowed = bits(0x2000);
            break;
        case SI_EMEMORY:
            allowed = bits(0x4000);
            break;
        case SI_EPORT_INUSE:
            rc = NIESERV_USED;
            text = NI_ESERV_USED_STR;
            allowed = bits(0x80);
            // Only a bind has an address that names the service, so a bind with a known peer
            // reports that text and everything else reports "service '0' in use".
            strcpy_sU16(filling, 512, isBindCall(siFunc) && peer[0] != 0 ? peer : u"0");
            break;
        case SI_EMFILE:
            rc = NIEINVAL;
            text = NI_EINVAL_STR;
            allowed = bits(0x8000);
            sprintf_sU16(detailPart, 128, u"; own high %d; max hds %d", g_maxSocketNo.load(),
                         ni_max_hdls.load());
            break;
        case SI_ETIMEOUT:
            allowed = bits(0x800);
            // The test names the two connect calls instead of using isConnectCall, so a timeout in
            // SiPeekPendConn stays NIETIMEOUT and does not become a refused connection.
            if (siFunc == SI_FN_SiConnect || siFunc == SI_FN_SiConnect2) {
                rc = NIECONN_REFUSED;
                text = NI_ECONN_REFUSED_STR;
                hostServ = true;
                // This overwrites the caller's wish: with NI_TRC_CONNECT off, the parameter alone
                // decides.
                if ((niMask & NI_TRC_CONNECT) == 0) traceIt = ni_params.traceConnectErrors ? 1 : 0;
            } else {
                rc = NIETIMEOUT;
                text = NI_ETIMEOUT_STR;
            }
            break;
        case SI_EADDR_NAVAIL:
        case SI_ECONN_REFUSE:
            allowed = bits(siRc == SI_EADDR_NAVAIL ? 0x40 : 0x100);
            // A failed bind concerns the own address, not a partner. A Unix-domain socket reports
            // its path as a service in use, other families report that the own host could not be
            // verified.
            if (isBindCall(siFunc)) {
                bool uds = pSock != nullptr && pSock->family == SI_AF_UNIX;
                rc = uds ? NIESERV_USED : NIEMYHOST_VERIFY;
                text = uds ? NI_ESERV_USED_STR : NI_EMYHOST_VERIFY_STR;
                strcpy_sU16(filling, 512, peer[0] != 0 ? peer : u"???");
                // The path is already in the filling; clearing peer keeps it from appearing a
                // second time in the detail and the trace line.
                if (uds) peer[0] = 0;
            } else {
                rc = NIECONN_REFUSED;
                text = NI_ECONN_REFUSED_STR;
                if ((niMask & NI_TRC_CONNECT) == 0) {
                    int last = pSock != nullptr ? pSock->lastError : 0;
                    // A plain refusal is one where nobody listens: ECONNREFUSED, or ENOENT for a
                    // missing Unix-domain path. It stays quiet even with traceConnectErrors on,
                    // while a refusal with another errno is reported.
                    bool plain = siRc == SI_ECONN_REFUSE && (last == ECONNREFUSED || last == ENOENT);
                    traceIt = isConnectCall(siFunc) && ni_params.traceConnectErrors && !plain ? 1 : 0;
                }
                if (peer[0] != 0 && isListenState(pHdl))
                    strcpy_sU16(filling, 512, peer);
                else
                    hostServ = true;
                // Connect errors appear under fixed names whatever the caller passed. The new
                // caller name shows in both record and trace line, sysName only in the record;
                // funcName still tells the real SI call.
                if (isConnectCall(siFunc)) {
                    sysName = u"connect";
                    caller = siFunc == SI_FN_SiPeekPendConn ? u"NiPConnect2" : u"NiPConnect";
                }
            }
            break;
        case SI_ECONN_BROKEN:
            rc = NIECONN_BROKEN;
            text = NI_ECONN_BROKEN_STR;
            allowed = bits(0x400);
            if ((niMask & NI_TRC_SEND_BROKEN) == 0 && isSendCall(siFunc)) traceIt = 0;
            if ((niMask & NI_TRC_RECV_BROKEN) == 0 && isRecvCall(siFunc)) traceIt = 0;
            if (peer[0] != 0 && isListenState(pHdl))
                strcpy_sU16(filling, 512, peer);
            else
                hostServ = true;
            // This has to follow the choice of the filling. Filled earlier, the "P=...; L=..."
            // text would be taken as the partner name of a listen handle.
            if (peer[0] == 0) brokenPeerText(pHdl, pSock, peer, 256);
            break;
        default:
            break;  // always reported
    }

    // 4. detail
    VUN_UTF16 detail[256];
    if (peer[0] != 0)
        snprintf_sU16(detail, 256, u"%s: %s", caller, peer);
    else
        strcpy_sU16(detail, 256, caller);

    // 5. error record; the names are looked up only for it
    if ((allowed && traceIt == 1 && ct_log_level.load() >= 1) || (niMask & NI_TRC_ALWAYS_ERRINFO) != 0) {
        if (hostServ) hostServText(pHdl, filling, 512);
        // The argument list must match the placeholders. "partner '%s' not reached" uses up
        // filling before detail; "timeout occured" has no placeholder, so passing filling there
        // would put it where detail belongs.
        if (NiITextTakesArg(text))
            ErrSetSys(NI_COMPNAME_STR, NI_VERSION, file, line, traceIt, text, rc, u"%s", sysName, sysErrno,
                      filling, detail);
        else
            ErrSetSys(NI_COMPNAME_STR, NI_VERSION, file, line, traceIt, text, rc, u"%s", sysName, sysErrno,
                      detail);
    }

    // 6. trace line
    const int level = ct_level.load();
    // With traceIt 1 the line appears from level 1, otherwise from level 2. Without a handle there
    // is no line, since both the trace file and the handle number come from pHdl.
    if (((traceIt == 1 && level >= 1) || level >= 2) && allowed && pHdl != nullptr) {
        VUN_UTF16 part[300] = u"";
        if (detailPart[0] != 0)
            strcpy_sU16(part, 300, detailPart);
        else if (peer[0] != 0)
            snprintf_sU16(part, 300, u"; %s", peer);
        const VUN_UTF16* sep = extraText != nullptr ? u"; " : u"";
        const VUN_UTF16* extra = extraText != nullptr ? extraText : u"";
        TRACE_HANDLE out = NiIEntryTf(pHdl);
        DpLock();
        if (traceIt == 1) CTrcSaveLocation(file, line);
        LineWriter write = traceIt == 1 ? static_cast<LineWriter>(DpTrcErr) : static_cast<LineWriter>(DpTrc);
        // EntLev is shared state: it is lowered for the plain trace call and put back to 2 before
        // DpUnlock, so both changes must stay inside the lock.
        if (traceIt != 1) EntLev = 1;
        // Without pSock the line prints both listen sockets out of pHdl->lis, so a caller that
        // passes no socket needs a handle whose lis part is valid.
        if (pSock != nullptr)
            write(out, u"%s: %s failed for hdl %d/sock %d\n    (%s/%d; %s; %s%s%s%s)\n", caller, funcName,
                  pHdl->mHdl, pSock->socketNo, errName, sysErrno, familyAbbrev(pSock), typeAbbrev(pSock),
                  part, sep, extra);
        else
            write(out, u"%s: %s failed for hdl %d / sock %d - sock %d\n    (%s/%d%s%s%s)\n", caller, funcName,
                  pHdl->mHdl, pHdl->lis.mIPSocket.socketNo, pHdl->lis.mUDSocket.socketNo, errName, sysErrno,
                  part, sep, extra);
        EntLev = 2;
        DpUnlock();
    }
    return rc;
}
