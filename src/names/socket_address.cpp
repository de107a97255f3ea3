// Socket-level addresses to node addresses, and the plain conversions.
#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>

#include "names/names.h"
#include "names/names_internal.h"
#include "runtime/u16string.h"

using namespace vun::names;

namespace {

// Raw address of the socket's family -> node address, port (host order)
// and path; NIEINVAL for another family, nothing written then.
int solve(const SI_SOCK* sock, const unsigned char* raw, uint16_t netPort, NI_NODEADDR* addr, uint16_t* port,
          VUN_UTF16* path) {
    if (sock->family == SI_AF_INET) {
        NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
        memcpy(a.addr + 12, raw, 4);
        if (addr != nullptr) *addr = a;
        // netPort is still in network byte order: port 80 comes as the bytes 00 50, which a
        // little-endian host reads as 0x5000, and ntohs turns that into 80.
        if (port != nullptr) *port = ntohs(netPort);
    } else if (sock->family == SI_AF_INET6) {
        if (addr != nullptr) memmove(addr->addr, raw, 16);  // the caller's raw bytes may be its addr
        if (port != nullptr) *port = ntohs(netPort);
    } else if (sock->family == SI_AF_UNIX) {
        if (addr != nullptr) *addr = NI_ADDR_LOCAL_INIT;
        if (port != nullptr) *port = 0;
        if (path != nullptr) {
            unsigned i = 0;
            for (; i < NI_UDS_PATH_LEN - 1 && raw[i] != 0; ++i) path[i] = raw[i] < 0x80 ? raw[i] : u'?';
            path[i] = 0;
        }
    } else {
        return NIEINVAL;
    }
    return 0;
}

// The checks both converters make first; rawNull names the missing raw address.
int checkArgs(int line, const VUN_UTF16* fn, const SI_SOCK* sock, const void* raw, const VUN_UTF16* rawNull,
              const VUN_UTF16* udsPath, unsigned udsPathLen) {
    if (sock == nullptr) return paramInvalid(kModNixx, line, fn, u"pSocket == NULL");
    if (raw == nullptr) return paramInvalid(kModNixx, line, fn, rawNull);
    // Checked for every family, because solve gets no buffer length and relies on NI_UDS_PATH_LEN
    // units being there. A null udsPath means the path is not wanted.
    if (udsPath != nullptr && udsPathLen < NI_UDS_PATH_LEN)
        return paramInvalid(kModNixx, line, fn, u"pUDSPath != NULL && udsPathLen < NI_UDS_PATH_LEN");
    return 0;
}

// The family decides how many bytes solve reads, so the minimum length differs by family. A longer
// addrLen is accepted.
int familyCheck(const VUN_UTF16* fn, const SI_SOCK* sock, int addrLen) {
    if (sock->family == SI_AF_INET) {
        if (addrLen < SI_INADDR_LEN) return paramInvalid(kModNixx, __LINE__, fn, u"addrLen < SI_INADDR_LEN");
    } else if (sock->family == SI_AF_INET6) {
        if (addrLen < SI_IN6ADDR_LEN)
            return paramInvalid(kModNixx, __LINE__, fn, u"addrLen < SI_IN6ADDR_LEN");
    } else if (sock->family == SI_AF_UNIX) {
        if (addrLen < SI_UDS_PATH_LEN)
            return paramInvalid(kModNixx, __LINE__, fn, u"addrLen < SI_UDS_PATH_LEN");
    } else {
        return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 0, u"%s: invalid family %d", fn, sock->family);
    }
    return 0;
}

}  // namespace

int NiConvSiAddr(const SI_SOCK* socket, const unsigned char* rawAddr, int addrLen,
                 const unsigned short* portIn, NI_NODEADDR* addr, unsigned short* portOut, VUN_UTF16* udsPath,
                 unsigned udsPathLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiConvSiAddr";
    int rc = checkArgs(__LINE__, pFuncName, socket, rawAddr, u"pAddr == NULL", udsPath, udsPathLen);
    // Must follow checkArgs, since familyCheck reads the socket without a null test.
    if (rc == 0) rc = familyCheck(pFuncName, socket, addrLen);
    if (rc != 0) return rc;
    // *portIn is taken in network order and *portOut comes back in host order. A null portIn
    // counts as port 0.
    return solve(socket, rawAddr, portIn != nullptr ? *portIn : 0, addr, portOut, udsPath);
}

int NiConvSiAddr2(const SI_SOCK* socket, const void* sockAddr, int sockAddrLen, NI_NODEADDR* addr,
                  unsigned short* portOut, VUN_UTF16* udsPath, unsigned udsPathLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiConvSiAddr2";
    int rc = checkArgs(__LINE__, pFuncName, socket, sockAddr, u"pSockAddr == NULL", udsPath, udsPathLen);
    if (rc != 0) return rc;
    // One buffer serves all three families. It starts zeroed, so path bytes that the conversion
    // leaves alone read as the end of the path.
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    unsigned short netPort = 0;
    // The conversion works on a copy because the caller's socket is const; the system error must
    // therefore be read from copy.lastError, not from socket.
    SI_SOCK copy = *socket;
    int sirc = SiConvSockAddr(&copy, sockAddr, sockAddrLen, raw, sizeof raw, &netPort);
    if (sirc != SI_OK) {
        VUN_UTF16 err[128];
        SiGetErrorText(copy.lastError, err, 128);
        const VUN_UTF16* famText = socket->family == SI_AF_UNIX    ? u"UD"
                                   : socket->family == SI_AF_INET  ? u"I4"
                                   : socket->family == SI_AF_INET6 ? u"I6"
                                                                   : u"??";
        const VUN_UTF16* typeText = socket->type == SI_SOCK_STREAM  ? u"ST"
                                    : socket->type == SI_SOCK_DGRAM ? u"DG"
                                                                    : u"??";
        // The log line carries the return code and the system error; the error set for the caller
        // below names just the failed call.
        errorLine(kModNixx, __LINE__, nullptr, u"%s: SiConvSockAddr failed (sirc=%d; %s; %s; errno=%d: %s)\n",
                  pFuncName, sirc, famText, typeText, copy.lastError, err);
        return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 0, u"%s: SiConvSockAddr failed", pFuncName);
    }
    return solve(socket, raw, netPort, addr, portOut, udsPath);
}
