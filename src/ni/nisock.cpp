// Socket set-up of NI handles, socket options, address trace lines and the
// local-address check.
#include <cstdarg>
#include <cstring>

#include "names/names_cache.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

// Sets up sockets for NI handles and writes trace lines that contain an address. Set-up creates
// the socket if the handle has none, then applies close-on-exec, buffer sizes and flags; a failed
// option is reported but does not stop it. Each address trace function checks the trace level
// first, then builds the address text from cached names, numbers or a UDS path. The caller's line
// is formatted in two passes, the address going in last. The local-address check at the end starts
// NI on first use.
std::atomic<bool> niSockBufferSizeSet{false};

namespace {

using namespace ni_internal;

// A call broken off by a signal is repeated at once, so callers never see SI_EINTR; every other
// code is passed on unchanged.
int retrySetOpt(SI_SOCK* s, int level, int option, const SI_OPT_VAL* v) {
    int rc;
    do rc = SiSetSockOpt(s, level, option, v);
    while (rc == SI_EINTR);
    return rc;
}

int retryGetOpt(SI_SOCK* s, int level, int option, SI_OPT_VAL* v) {
    int rc;
    do rc = SiGetSockOpt(s, level, option, v);
    while (rc == SI_EINTR);
    return rc;
}

// Builds a text such as "SOL_SOCKET-SO_RCVBUF" for the error record. It must run before another
// call on s, because s->lastError has to be that of the failed call. The record names
// NiIInitSocket as the caller, so this helper suits only that function's set-up steps.
int reportOpt(NITAB* h, SI_SOCK* s, int rc, short fn, int level, int option) {
    VUN_UTF16 extra[64];
    sprintf_sU16(extra, 64, u"%s-%s", NiIGetSockLevel(level), NiIGetSockOptName(option));
    return NiISystemError(rc, fn, h, s, s->lastError, extra, nullptr, nullptr, u"NiIInitSocket", kNiFile,
                          __LINE__, 1);
}

int setFlag(SI_SOCK* s, int level, int option) {
    // The value is a single byte holding 1. v only points to it, so it has to stay alive until the
    // call returns.
    unsigned char on = 1;
    SI_OPT_VAL v;
    v.pValue = &on;
    return retrySetOpt(s, level, option, &v);
}

// Buffer sizes: the wanted size where the system's is smaller, or always when forced.
void setBuffers(NITAB* h, SI_SOCK* s, int* rcvOut, int* sndOut, uint32_t wanted, bool force) {
    // The two arrays run in parallel: index 0 is the receive buffer, index 1 the send buffer.
    const int options[2] = {SI_SO_RCVBUF, SI_SO_SNDBUF};
    int* outs[2] = {rcvOut, sndOut};
    for (int i = 0; i < 2; ++i) {
        int32_t cur = 0;
        SI_OPT_VAL v;
        v.pValue = &cur;
        int rc = retryGetOpt(s, SI_SOL_SOCKET, options[i], &v);
        if (rc != SI_OK) {
            reportOpt(h, s, rc, SI_FN_SiGetSockOpt, SI_SOL_SOCKET, options[i]);
            // A size that could not be read counts as 0. As the caller passes a nonzero wanted
            // size, the set below is then still tried.
            cur = 0;
        }
        *outs[i] = cur;
        // With wanted 65536, a current size of 16384 is raised and one of 87380 is kept, unless
        // force is set, which lowers it to 65536. The out value was stored before this step, so it
        // holds the size found, not the size set.
        if (static_cast<uint32_t>(cur) < wanted || force) {
            int32_t size = static_cast<int32_t>(wanted);
            v.pValue = &size;
            rc = retrySetOpt(s, SI_SOL_SOCKET, options[i], &v);
            if (rc != SI_OK) reportOpt(h, s, rc, SI_FN_SiSetSockOpt, SI_SOL_SOCKET, options[i]);
        }
    }
}

}  // namespace

// Returns NIEINTERN if the socket cannot be created and NIEINVAL for an unknown socket type.
// Failures of close-on-exec, buffer sizes or flags are only reported, and the result is still 0.
int NiIInitSocket(NITAB* h, SI_SOCK* s, unsigned char) {
    static const VUN_UTF16 fn[] = u"NiIInitSocket";
    bool created = false;
    if (s->socketNo == NI_INVALID_SOCK) {
        int rc;
        do rc = SiSocket(s->family, s->type, 0, s);
        while (rc == SI_EINTR);
        if (rc != SI_OK) {
            VUN_UTF16 text[128];
            errLine(__LINE__, u"%s: SiSocket failed (sirc=%d; %s; %s; errno=%d: %s)\n", fn, rc,
                    familyAbbrev(s), typeAbbrev(s), s->lastError, SiGetErrorText(s->lastError, text, 128));
            NiISystemError(rc, SI_FN_SiSocket, h, s, s->lastError, nullptr, nullptr, nullptr, fn, kNiFile,
                           __LINE__, 1);
            return NIEINTERN;
        }
        created = true;
    }
    int seen = g_maxSocketNo.load();
    // Raises the shared maximum without a lock. A failed exchange reloads seen: if this socket is
    // 12, seen is 10 and another thread stores 15, the exchange fails, seen becomes 15 and the
    // loop ends with the higher number kept.
    while (s->socketNo > seen && !g_maxSocketNo.compare_exchange_weak(seen, s->socketNo)) {
    }
    // Sockets are made close-on-exec atomically; an accepted or passed one may not be.
    int rc;
    do rc = SiSetCloseExec(s, 1);
    while (rc == SI_EINTR);
    if (rc != SI_OK)
        NiISystemError(rc, SI_FN_SiSetCloseExec, h, s, s->lastError, nullptr, nullptr, nullptr, fn, kNiFile,
                       __LINE__, 1);

    int rcvSize = 0, sndSize = 0;
    const uint32_t setting = niSockBufferSize.load();
    // The setting carries the size and the force bit in one number, so the bit is masked off
    // before the rest is used as a size. Force without a size has no effect, which keeps a size of
    // 0 from ever being set.
    const uint32_t wanted = setting & ~NI_SOCK_BUF_FORCE;
    const bool force = (setting & NI_SOCK_BUF_FORCE) != 0 && wanted != 0;
    // Linux stops tuning a socket's buffers once a size is set: only an explicit setting applies one.
    if (s->family != SI_AF_UNIX && wanted != 0 && (niSockBufferSizeSet.load() || force))
        setBuffers(h, s, &rcvSize, &sndSize, wanted, force);

    // TCP options make no sense on UNIX sockets. A UNIX stream socket passes through all three
    // branches without a flag: its family excludes it here, its type excludes it from the two
    // below.
    if (s->type == SI_SOCK_STREAM && s->family != SI_AF_UNIX) {
        const int levels[3] = {SI_IPPROTO_TCP, SI_SOL_SOCKET, SI_SOL_SOCKET};
        const int options[3] = {SI_TCP_NODELAY, SI_SO_REUSEADDR, SI_SO_KEEPALIVE};
        for (int i = 0; i < 3; ++i) {
            rc = setFlag(s, levels[i], options[i]);
            // SI_EINVAL is passed over silently for the first two options. On the third,
            // SO_KEEPALIVE, it is taken as a sign that the peer has already shut the connection
            // down, and gives a warning instead of an error record.
            if (rc == SI_OK || (rc == SI_EINVAL && i < 2)) continue;
            if (rc == SI_EINVAL)
                NiITracePeerAddr(
                    h, 1, 0, 0, 1,
                    u"*** WARNING => %s: connection from %%s has been already shut down (hdl %d)\n", fn,
                    h->mHdl);
            else
                reportOpt(h, s, rc, SI_FN_SiSetSockOpt, levels[i], options[i]);
        }
    } else if (s->type == SI_SOCK_DGRAM) {
        rc = setFlag(s, SI_SOL_SOCKET, SI_SO_REUSEADDR);
        if (rc != SI_OK) reportOpt(h, s, rc, SI_FN_SiSetSockOpt, SI_SOL_SOCKET, SI_SO_REUSEADDR);
    } else if (s->type != SI_SOCK_STREAM) {
        niErrSet(__LINE__, NIEINVAL, u"%s: invalid socket type (%d)", fn, s->type);
        errLine(__LINE__, u"%s: invalid socket type for %shdl %d/sock %d (%d)\n", fn, created ? u"new " : u"",
                h->mHdl, s->socketNo, s->type);
        // The socket is closed whether it was created above or came in open. Resetting the number
        // afterwards keeps NiICloseHandle from closing it a second time, when the number may
        // already belong to another socket.
        do rc = SiClose(s);
        while (rc == SI_EINTR);
        s->socketNo = NI_INVALID_SOCK;
        return NIEINVAL;
    }
    hdlLine(h, u"%s: set default settings for %shdl %d/sock %d (%s; %s)\n", fn, created ? u"new " : u"",
            h->mHdl, s->socketNo, familyAbbrev(s), typeAbbrev(s));
    // Rcv and Snd show the sizes found before any change. They stay 0 when setBuffers was not
    // called, for example when no size is configured.
    if (s->family != SI_AF_UNIX)
        traceLine(3, u"BufSize: Min %d Rcv %d Snd %d %s\n", int(wanted), rcvSize, sndSize,
                  force ? u"(forced set)" : u" ");
    return 0;
}

const VUN_UTF16* NiIGetSockLevel(int level) {
    if (level == SI_SOL_SOCKET) return u"SOL_SOCKET";
    if (level == SI_IPPROTO_IP) return u"IPPROTO_IP";
    if (level == SI_IPPROTO_IPV6) return u"IPPROTO_IPV6";
    if (level == SI_IPPROTO_TCP) return u"SI_IPPROTO_TCP";
    return u"?";
}

const VUN_UTF16* NiIGetSockOptName(int option) {
    static const struct {
        int option;
        const VUN_UTF16* name;
    } names[] = {
        {SI_SO_SNDBUF, u"SO_SNDBUF"},
        {SI_SO_RCVBUF, u"SO_RCVBUF"},
        {SI_SO_ERROR, u"SO_ERROR"},
        {SI_SO_REUSEADDR, u"SO_REUSEADDR"},
        {SI_SO_REUSEPORT, u"SO_REUSEPORT"},
        {SI_SO_KEEPALIVE, u"SO_KEEPALIVE"},
        {SI_SO_LINGER, u"SO_LINGER"},
        {SI_IP_MULTICAST_IF, u"IP_MULTICAST_IF"},
        {SI_IP_MULTICAST_TTL, u"IP_MULTICAST_TTL"},
        {SI_IP_MULTICAST_LOOP, u"IP_MULTICAST_LOOP"},
        {SI_IP_ADD_MEMBERSHIP, u"IP_ADD_MEMBERSHIP"},
        {SI_IP_DROP_MEMBERSHIP, u"IP_DROP_MEMBERSHIP"},
        {SI_IPV6_MULTICAST_IF, u"IPV6_MULTICAST_IF"},
        {SI_IPV6_MULTICAST_HOPS, u"IPV6_MULTICAST_HOPS"},
        {SI_IPV6_MULTICAST_LOOP, u"IPV6_MULTICAST_LOOP"},
        {SI_IPV6_ADD_MEMBERSHIP, u"IPV6_JOIN_GROUP"},
        {SI_IPV6_DROP_MEMBERSHIP, u"IPV6_LEAVE_GROUP"},
        {SI_TCP_NODELAY, u"TCP_NODELAY"},
    };
    // The search does not look at the level, so table order decides should two levels use the same
    // option number.
    for (const auto& n : names)
        if (n.option == option) return n.name;
    return u"?";
}

int NiIGetSockOpt(NITAB* h, int level, int option, SI_OPT_VAL* v) {
    static const VUN_UTF16 fn[] = u"NiIGetSockOpt";
    SI_SOCK* s;
    // A pseudo listen handle is refused in both its initial and its listening state, since the
    // choice below covers only the lis and con sockets.
    if (h->mType == NI_RI_LISTEN || h->mType == NI_INITIAL_RIL) {
        niErrSet(__LINE__, NIEINVAL, u"%s: not supported for RI hdl %d", fn, h->mHdl);
        errLine(__LINE__, u"%s: not supported for RI hdl %d\n", fn, h->mHdl);
        return NIEINVAL;
    }
    // The low four bits give the kind of handle whatever its state. A listener can have two
    // sockets: the IP one is asked if it is open, otherwise the UDS one.
    if ((h->mType & 0x0F) == NI_HDL_LISTEN)
        s = h->lis.mIPSocket.socketNo != NI_INVALID_SOCK ? &h->lis.mIPSocket : &h->lis.mUDSocket;
    else
        s = &h->con.mSocket;
    int rc = retryGetOpt(s, level, option, v);
    if (rc == SI_OK) return 0;
    VUN_UTF16 extra[64];
    sprintf_sU16(extra, 64, u"%s-%s", NiIGetSockLevel(level), NiIGetSockOptName(option));
    return NiISystemError(rc, SI_FN_SiGetSockOpt, h, s, s->lastError, extra, nullptr, nullptr, fn, kNiFile,
                          __LINE__, 1);
}

namespace {

// The text of an address and port: names from the caches or numbers.
void nodeText(const NI_NODEADDR* addr, const uint16_t* port, unsigned char useNames,
              std::atomic<TRACE_HANDLE>* tfh, VUN_UTF16* out, size_t size) {
    VUN_UTF16 host[256] = u"";
    VUN_UTF16 serv[32] = u"";
    VUN_UTF16 numeric[NI_NODEADDR_STR_LEN] = u"";
    if (addr != nullptr) {
        // The numeric form is needed even when names are wanted, because the separator between
        // address and port is chosen from it.
        NiAddrToStr(addr, numeric, NI_NODEADDR_STR_LEN, 1);
        if (useNames == 1)
            NiIGetHostName(addr, host, 256, 0, NiLookupMode::CacheOnly, tfh);
        else
            strcpy_sU16(host, 256, numeric);
    }
    if (port != nullptr) {
        // The port is in network byte order. The name lookup takes it as it is; only the printed
        // number is converted.
        if (useNames == 1)
            NiIGetServName(*port, serv, 32, NiLookupMode::CacheOnly, tfh);
        else
            sprintf_sU16(serv, 32, u"%u", unsigned(SiNtoHs(*port)));
    }
    // A separator appears only between two parts. With one pointer null its part stays empty and
    // the other stands alone; with both null the text is empty.
    if (addr != nullptr && port != nullptr)
        snprintf_sU16(out, size, u"%s%c%s", host, NiIGetAddrPortSep(numeric), serv);
    else
        snprintf_sU16(out, size, u"%s%s", host, serv);
}

// Formats the caller's line (its own arguments first), then fills the "%s" left for the address text.
void writeWithAddr(TRACE_HANDLE out, int level, const VUN_UTF16* addrText, const VUN_UTF16* fmt, va_list ap) {
    if (ct_level < level) return;
    VUN_UTF16 line[256];
    va_list copy;
    // Formatting uses up a va_list, so it works on a copy and leaves ap for the caller to end.
    va_copy(copy, ap);
    // The caller doubles the percent sign of the address placeholder so that it survives this
    // pass. "%s: peer %%s (hdl %d)" with "NiIRead" and 8 becomes "NiIRead: peer %s (hdl 8)", and
    // the address goes in when the line is written.
    int n = vsnprintf_sU16(line, 256, fmt, copy);
    va_end(copy);
    // If the first pass fails, the whole line is dropped.
    if (n < 0) return;
    // The first pass carries only the caller's own values, never outside text, so
    // the result is a format with one "%s" left.
    DpTrcAtLevel(out, level, line, addrText);
}

}  // namespace

void NiITraceNodeAddr(const NI_NODEADDR* addr, const uint16_t* port, unsigned char useNames,
                      std::atomic<TRACE_HANDLE>* tfh, int level, const VUN_UTF16* fmt, ...) {
    // Testing the level before building the text spares a suppressed line the cache lookups.
    if (ct_level < level) return;
    // Large enough for the longest result of nodeText: 255 characters of host, 1 separator, 31 of
    // service and the terminator make 288.
    VUN_UTF16 text[300];
    nodeText(addr, port, useNames, tfh, text, 300);
    va_list ap;
    va_start(ap, fmt);
    writeWithAddr(tfh != nullptr ? tfh->load() : tf.load(), level, text, fmt, ap);
    va_end(ap);
}

void NiITraceSockAddr(const NITAB* h, const SI_SOCK* s, const unsigned char* raw, uint16_t port,
                      unsigned char resolveUds, unsigned char ownName, unsigned char useNames, int level,
                      const VUN_UTF16* fmt, ...) {
    if (ct_level < level) return;
    NI_NODEADDR addr;
    uint16_t p = 0;
    VUN_UTF16 path[SI_UDS_PATH_LEN] = u"";
    int rc = NiISolveSockAddr(h, s, raw, port, resolveUds, ownName, &addr, &p, path);
    // When the address cannot be resolved, this line replaces the caller's, at the same level.
    if (rc != 0) {
        traceTo(NiIEntryTf(h), level, u"%s: NiISolveSockAddr failed (rc=%d)\n", u"NiITraceSockAddr", rc);
        return;
    }
    VUN_UTF16 text[300];
    if (s->family == SI_AF_UNIX)
        strcpy_sU16(text, 300, path);
    else
        nodeText(&addr, &p, useNames, NiIEntryTfRef(h), text, 300);
    va_list ap;
    va_start(ap, fmt);
    writeWithAddr(NiIEntryTf(h), level, text, fmt, ap);
    va_end(ap);
}

void NiITracePeerAddr(const NITAB* h, unsigned char resolveUds, unsigned char ownName, unsigned char useNames,
                      int level, const VUN_UTF16* fmt, ...) {
    if (ct_level < level) return;
    VUN_UTF16 text[300];
    const SI_SOCK* s = &h->con.mSocket;
    if (s->family == SI_AF_UNIX) {
        if (resolveUds == 1) {
            VUN_UTF16 path[SI_UDS_PATH_LEN] = u"";
            // The name calls need a writable SI_SOCK, while the handle is const here, so they get
            // a copy.
            SI_SOCK copy = *s;
            int rc = ownName == 1 ? NiIGetSockName(h, &copy, nullptr, nullptr, path, 1)
                                  : NiIGetPeerName(h, &copy, nullptr, nullptr, path, 1);
            strcpy_sU16(text, 300, rc == 0 ? path : NI_ERROR_STR);
        } else {
            // Without resolveUds no socket call is made; the stored peer port serves to tell UDS
            // connections apart.
            sprintf_sU16(text, 300, u"UDS addr (%d)", int(SiNtoHs(h->con.mPeerPort)));
        }
    } else if (ownName == 1) {
        NI_NODEADDR addr;
        uint16_t port = 0;
        SI_SOCK copy = *s;
        if (NiIGetSockName(h, &copy, &addr, &port, nullptr, 1) == 0)
            nodeText(&addr, &port, useNames, NiIEntryTfRef(h), text, 300);
        else
            strcpy_sU16(text, 300, NI_ERROR_STR);
    } else {
        // The peer's address comes from the handle and not from the socket, so it can still be
        // shown after the peer has shut the connection down. The own address above has to be asked
        // from the socket.
        nodeText(&h->con.mPeerAddr, &h->con.mPeerPort, useNames, NiIEntryTfRef(h), text, 300);
    }
    va_list ap;
    va_start(ap, fmt);
    writeWithAddr(NiIEntryTf(h), level, text, fmt, ap);
    va_end(ap);
}

unsigned char NiLocalCheck(const NI_NODEADDR* addr) { return NiLocalCheck2(addr, 1); }

unsigned char NiLocalCheck2(const NI_NODEADDR* addr, int mode) {
    static const VUN_UTF16 fn[] = u"NiLocalCheck2";
    if (addr == nullptr) {
        paramInvalid(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)",
                     u"%s: parameter invalid (pNodeAddr == NULL)\n", fn);
        return 0;
    }
    // NI is started on demand. If that fails the answer is 0 too, so 0 means either not local or
    // not determined.
    if (!niReady.load() && NiInit() != 0) return 0;
    unsigned char local = NiILocalCheck(addr, &tf, static_cast<unsigned char>(mode));
    if (ct_level >= 2) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, u"%s: address %s is %slocal\n", fn, text, local ? u"" : u"not ");
    }
    return local;
}

bool NiIIsMapped(const NI_NODEADDR* a) { return niIsMappedAddr(a); }
