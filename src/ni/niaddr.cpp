// Raw socket addresses and NI addresses, address texts, and the own and peer
// names of a socket.
#include <cstring>
#include <mutex>

#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;

bool isMappedAny(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    return niIsMappedAddr(a) && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
}

// The raw path may fill its field without a closing zero, so it is copied and cut to
// SI_UDS_PATH_LEN - 1 characters before the conversion. The path buffer needs room for
// SI_UDS_PATH_LEN units.
void widenPath(const unsigned char* raw, VUN_UTF16* path) {
    char buf[SI_UDS_PATH_LEN];
    std::memcpy(buf, raw, SI_UDS_PATH_LEN);
    buf[SI_UDS_PATH_LEN - 1] = 0;
    A7sToUcs(path, buf);
}

// The protocols in use, as the address lines name them.
const VUN_UTF16* protoText() { return (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) ? u"IPv4/IPv6" : u"IPv4"; }

// The line comes from the caller, so the error record and the trace line point to the switch that
// met the unknown family. A null handle is shown as -1.
int invalidFamily(const NITAB* h, const SI_SOCK* s, const VUN_UTF16* fn, int line) {
    niErrSet(line, NIEINVAL, u"%s: invalid family %d", fn, s->family);
    errLine(line, u"%s: invalid family %d for hdl %d/sock %d\n", fn, s->family, h != nullptr ? h->mHdl : -1,
            s->socketNo);
    return NIEINVAL;
}

}  // namespace

namespace ni_internal {
void addrPortText(const NI_NODEADDR* addr, unsigned port, VUN_UTF16* out, size_t size) {
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    // An address that cannot be turned into text still gives a usable line: the error text takes
    // its place and the port follows.
    if (NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1) != 0)
        strcpy_sU16(text, NI_NODEADDR_STR_LEN, NI_ERROR_STR);
    snprintf_sU16(out, size, u"%s%c%u", text, NiIGetAddrPortSep(text), port);
}
}  // namespace ni_internal

VUN_UTF16 NiIGetAddrPortSep(const VUN_UTF16* text) {
    return strchrU16(text, u':') != nullptr && strchrU16(text, u'.') == nullptr ? u'.' : u':';
}

// Works in place: the buffer must have room for one more unit besides the closing zero. The old
// terminator is overwritten by the separator, ready for a port to be appended.
void NiIAddAddrPortSep(VUN_UTF16* text) {
    size_t n = strlenU16(text);
    text[n] = NiIGetAddrPortSep(text);
    text[n + 1] = 0;
}

// Turns the raw bytes of a socket address into the NI form, the reverse of NiIMakeSockAddr. Each
// output may be null and is then skipped; the port is passed on in the byte order it came in.
int NiISolveSockAddr(const NITAB* h, const SI_SOCK* s, const unsigned char* raw, uint16_t port,
                     unsigned char resolveUds, unsigned char ownName, NI_NODEADDR* pAddr, uint16_t* pPort,
                     VUN_UTF16* pPath) {
    static const VUN_UTF16 fn[] = u"NiISolveSockAddr";
    switch (s->family) {
        case SI_AF_INET: {
            if (pAddr != nullptr) {
                unsigned char* b = reinterpret_cast<unsigned char*>(pAddr);
                std::memset(b, 0, 16);
                b[10] = b[11] = 0xFF;
                std::memcpy(b + 12, raw, 4);
            }
            if (pPort != nullptr) *pPort = port;
            if (pPath != nullptr) pPath[0] = 0;
            return 0;
        }
        case SI_AF_INET6:
            if (pAddr != nullptr) std::memcpy(pAddr, raw, 16);
            if (pPort != nullptr) *pPort = port;
            if (pPath != nullptr) pPath[0] = 0;
            return 0;
        case SI_AF_UNIX: {
            // A local domain socket has no IP address or port of its own, so it is reported as the
            // local address with port 0; only the path tells such sockets apart.
            if (pAddr != nullptr) *pAddr = NiIAddrLocal();
            if (pPort != nullptr) *pPort = 0;
            // An empty raw path is looked up from the socket itself when the caller asks for it;
            // ownName chooses between the socket's own name and its peer's.
            if (resolveUds == 1 && raw[0] == 0) {
                unsigned char name[SI_UDS_PATH_LEN] = {};
                // The name calls take a non-const socket and leave their error number in it, so
                // they work on a copy, and the error report reads lastError from that copy.
                SI_SOCK copy = *s;
                int rc;
                do
                    rc = ownName == 1 ? SiGetSockName(&copy, name, SI_UDS_PATH_LEN, nullptr)
                                      : SiGetPeerName(&copy, name, SI_UDS_PATH_LEN, nullptr);
                while (rc == SI_EINTR);
                if (rc != SI_OK)
                    return NiISystemError(rc, ownName == 1 ? SI_FN_SiGetSockName : SI_FN_SiGetPeerName, h,
                                          &copy, copy.lastError, nullptr, nullptr, nullptr, fn, kNiFile,
                                          __LINE__, 1);
                if (pPath != nullptr) widenPath(name, pPath);
                return 0;
            }
            if (pPath != nullptr) widenPath(raw, pPath);
            return 0;
        }
        default:
            return invalidFamily(h, s, fn, __LINE__);
    }
}

// Builds the raw address for the socket's family, not the address's. The buffer needs 4 bytes for
// IPv4, 16 for IPv6 and SI_UDS_PATH_LEN for a local domain socket. The port matters here only for
// the last, where it is in network order and becomes part of the path.
int NiIMakeSockAddr(const NITAB* h, const SI_SOCK* s, const NI_NODEADDR* pAddr, uint16_t port,
                    unsigned char* raw, uint32_t* pLen) {
    static const VUN_UTF16 fn[] = u"NiIMakeSockAddr";
    static std::once_flag byteOrder;
    std::call_once(byteOrder, [] {
        traceLine(2, u"%s: CPU byte order: little endian, reverse network, low val .. high val\n", fn);
    });
    const unsigned char* b = reinterpret_cast<const unsigned char*>(pAddr);
    switch (s->family) {
        case SI_AF_INET:
            // An AF_INET socket can carry only mapped addresses; a real IPv6 address is refused
            // here, before its last four bytes could pass as an IPv4 address.
            if (!niIsMappedAddr(pAddr)) {
                VUN_UTF16 text[NI_NODEADDR_STR_LEN];
                NiAddrToStr(pAddr, text, NI_NODEADDR_STR_LEN, 1);
                niErrSet(__LINE__, NIEINVAL, u"%s: socket does not support IPv6", fn);
                errLine(
                    __LINE__,
                    u"%s: IPv6 address '%s' not supported by hdl %d with AF_INET sock %d (probably IPv6 not "
                    u"enabled (%s))\n",
                    fn, text, h != nullptr ? h->mHdl : -1, s->socketNo, protoText());
                return NIEINVAL;
            }
            std::memcpy(raw, b + 12, 4);
            *pLen = 4;
            return 0;
        case SI_AF_INET6:
            // Only a warning: the mapped wildcard is still handed on, and the later bind decides.
            if (isMappedAny(pAddr))
                warnLine(
                    __LINE__,
                    u"%s: probably requested address 0.0.0.0 can't be assign to IPv6 socket (hdl %d/sock %d; "
                    u"NI_USE_IP_PROTO=%s)\n",
                    fn, h != nullptr ? h->mHdl : -1, s->socketNo, protoText());
            std::memcpy(raw, b, 16);
            *pLen = 16;
            return 0;
        case SI_AF_UNIX: {
            VUN_UTF16 path[NI_UDS_PATH_UNITS];
            // The path pattern is a shared parameter, so it is read under its lock. The peer
            // address is not used: both ends reach the same file through the port number alone.
            ThrMtxLock(&param_section);
            int n = snprintf_sU16(path, NI_UDS_PATH_UNITS, nip_uds_path, unsigned(SiNtoHs(port)));
            ThrMtxUnlock(&param_section);
            if (n < 0) path[0] = 0;
            // Zeroing first pads the path, and the copy stops at SI_UDS_PATH_KEPT bytes, so a
            // longer path is cut. The length reported is the whole field, whatever the path's
            // length.
            std::memset(raw, 0, SI_UDS_PATH_LEN);
            char narrow[NI_UDS_PATH_UNITS];
            UcsToB7s(narrow, path);
            std::memcpy(raw, narrow, std::min<size_t>(std::strlen(narrow), SI_UDS_PATH_KEPT));
            *pLen = SI_UDS_PATH_LEN;
            return 0;
        }
        default:
            return invalidFamily(h, s, fn, __LINE__);
    }
}

// The text lives in a buffer of the calling thread and the next call on that thread overwrites it,
// so two results must not be used in one trace line. Failures give the error text, not null.
const VUN_UTF16* NiAddrToStrStatic(const NI_NODEADDR* pAddr, unsigned char flag) {
    NITHR_GLOB* g = NiIGetThrGlob();
    if (g == nullptr) {
        errLine(__LINE__, u"%s: NiIGetThrGlob failed\n", u"NiAddrToStrStatic");
        return NI_ERROR_STR;
    }
    if (NiAddrToStr(pAddr, g->addrText, 46, flag) != 0) return NI_ERROR_STR;
    return g->addrText;
}

namespace {

int sockOrPeerName(const NITAB* h, SI_SOCK* s, NI_NODEADDR* pAddr, uint16_t* pPort, VUN_UTF16* pPath,
                   unsigned char report, bool peer) {
    const VUN_UTF16* fn = peer ? u"NiIGetPeerName" : u"NiIGetSockName";
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    uint16_t port = 0;
    int rc;
    do
        rc = peer ? SiGetPeerName(s, raw, SI_UDS_PATH_LEN, &port)
                  : SiGetSockName(s, raw, SI_UDS_PATH_LEN, &port);
    while (rc == SI_EINTR);
    // An invalid-argument answer is treated as a broken connection, so it is reported like one.
    if (rc == SI_EINVAL) rc = SI_ECONN_BROKEN;
    if (rc != SI_OK) {
        // Without report the caller gets a plain NIEINTERN and no error record or line is made
        // here.
        if (report != 1) return NIEINTERN;
        return NiISystemError(rc, peer ? SI_FN_SiGetPeerName : SI_FN_SiGetSockName, h, s, s->lastError,
                              nullptr, nullptr, nullptr, fn, kNiFile, __LINE__,
                              rc == SI_ECONN_BROKEN ? 0 : 1);
    }
    // An empty local path is resolved by a second query for the same side, own or peer. A failure
    // is narrowed to NIEINTERN for the caller.
    int src = NiISolveSockAddr(h, s, raw, port, 1, peer ? 0 : 1, pAddr, pPort, pPath);
    if (src != 0) {
        errLine(__LINE__, u"%s: NiISolveSockAddr failed (rc=%d)\n", fn, src);
        return NIEINTERN;
    }
    return 0;
}

}  // namespace

int NiIGetSockName(const NITAB* h, SI_SOCK* s, NI_NODEADDR* pAddr, uint16_t* pPort, VUN_UTF16* pPath,
                   unsigned char report) {
    return sockOrPeerName(h, s, pAddr, pPort, pPath, report, false);
}

int NiIGetPeerName(const NITAB* h, SI_SOCK* s, NI_NODEADDR* pAddr, uint16_t* pPort, VUN_UTF16* pPath,
                   unsigned char report) {
    return sockOrPeerName(h, s, pAddr, pPort, pPath, report, true);
}
