// Public host and service name calls, host-and-port text, and the
// address conversions.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "process/errinfo.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

using namespace vun::names;

namespace {

// Matches only the exact upper-case prefix "/H/". The tests stop at the first mismatch, so a text
// shorter than three units is not read past its terminator.
bool isRoute(const VUN_UTF16* name) {
    return name != nullptr && name[0] == u'/' && name[1] == u'H' && name[2] == u'/';
}

// Route strings go to traces only with their passwords masked.
int routeRefused(const VUN_UTF16* fn, const VUN_UTF16* name) {
    // The level is tested first so that the masking work and the stack buffer are spent only when
    // the line can be written.
    if (ct_level >= 2) {
        VUN_UTF16 masked[NI_MAX_HOSTNAME_LEN + 16];
        maskRouteSecrets(name, masked, NI_MAX_HOSTNAME_LEN + 16);
        traceLine(2, u"%s: hostname  '%s' unknown\n", fn, masked);
    }
    return NIEHOST_UNKNOWN;
}

// A null name passes, because the calls below treat it as a case of their own. The bounded length
// count stops at 256 units, so 255 units are accepted and 256 are refused without reading further.
bool nameTooLong(const VUN_UTF16* name) {
    return name != nullptr && strnlenU16(name, NI_MAX_HOSTNAME_LEN) >= NI_MAX_HOSTNAME_LEN;
}

// Accepts 0, 2, 4 and their combination 6. An odd value such as 1 is refused, although NiProtoFam
// has an enumerator for it.
bool protocolInvalid(int protocol) { return (protocol & ~(0 | 2 | 4)) != 0; }

// Expects a value protocolInvalid has passed. Asking for both families (6) is the same as asking
// for no particular one, and NiProtoFam has no enumerator for 6, so it is folded into Unspec
// before the cast.
NiProtoFam fam(int protocol) {
    return protocol == 6 ? NiProtoFam::Unspec : static_cast<NiProtoFam>(protocol);
}

// Set once the one lookup of NiGetLoopbackAddr is over, whether it succeeded or not. From then on
// loopback is no longer written and may be read without the lock.
std::atomic<bool> loopbackKnown{false};
std::mutex loopbackLock;
NI_NODEADDR loopback = NI_ADDR_LOCAL_I4_INIT;

}  // namespace

namespace vun::names {

namespace {

// Tests for a three-unit marker "/a/" or "/b/" at p. The left >= 3 test comes first because the
// text is handled by length and p may be near its end. For a marker with one spelling, callers
// pass the same letter twice.
bool markerAt(const VUN_UTF16* p, size_t left, VUN_UTF16 a, VUN_UTF16 b) {
    return left >= 3 && p[0] == u'/' && (p[1] == a || p[1] == b) && p[2] == u'/';
}

}  // namespace

void maskRouteText(const VUN_UTF16* in, size_t len, VUN_UTF16* out, size_t outLen) {
    // Units of out left over if the rest of the input were copied unchanged, with the terminator
    // already set aside. The stars can be longer than the password they replace, so they have to
    // be paid for from this reserve.
    size_t spare = outLen - len - 1;
    size_t i = 0, o = 0;
    while (i < len) {
        size_t m = i;
        while (m < len && !markerAt(in + m, len - m, u'P', u'W')) ++m;
        // The marker itself is copied too, so the trace still shows that a password was given.
        // Without a further marker the rest of the text is copied and the loop ends.
        const size_t copy = m < len ? m + 3 : len;
        for (; i < copy; ++i) out[o++] = in[i];
        if (m >= len) break;
        // A password runs to the next hop, as the route parser reads it.
        size_t e = i;
        while (e < len && !markerAt(in + e, len - e, u'H', u'H')) ++e;
        // An empty password gets no stars, so the output shows that none was set.
        const bool empty = e == i;
        // The units of the dropped password become free for the stars.
        spare += e - i;
        i = e;
        // When there is no room, the password is dropped without stars rather than shown in part.
        // In the example of 13 units, outLen 15 gives spare 1 + 2 = 3 and the stars just fit;
        // outLen 14 gives 2 and the result is "/H/a/P//H/b".
        if (!empty && spare >= 3) {
            out[o++] = u'*';
            out[o++] = u'*';
            out[o++] = u'*';
            spare -= 3;
        }
    }
    out[o] = 0;
}

// The form for terminated strings. Input longer than outLen - 1 is cut there, which gives
// maskRouteText the room it requires; with outLen 0 nothing is written, not even a terminator.
void maskRouteSecrets(const VUN_UTF16* in, VUN_UTF16* out, unsigned outLen) {
    if (outLen == 0) return;
    maskRouteText(in, strnlenU16(in, outLen - 1), out, outLen);
}

}  // namespace vun::names

// ---- host names and addresses

int NiHostToAddr(const VUN_UTF16* pHostName, NI_NODEADDR* pNodeAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHostToAddr";
    if (pNodeAddr == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddr == NULL");
    if (nameTooLong(pHostName))
        return paramInvalid(kModNixx, __LINE__, pFuncName,
                            u"pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
    if (isRoute(pHostName)) return routeRefused(pFuncName, pHostName);
    return NiIGetNodeAddr(pHostName, NiProtoFam::Unspec, pNodeAddr, NiLookupMode::Cached, &tf);
}

// As NiHostToAddr, but with a choice of family: 2 for IPv4, 4 for IPv6, 0 or 6 for no preference.
int NiHostToAddr2(const VUN_UTF16* pHostName, int protocol, NI_NODEADDR* pNodeAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHostToAddr2";
    if (pNodeAddr == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddr == NULL");
    if (protocolInvalid(protocol))
        return paramInvalid(
            kModNixx, __LINE__, pFuncName,
            u"(protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0");
    if (nameTooLong(pHostName))
        return paramInvalid(kModNixx, __LINE__, pFuncName,
                            u"pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
    if (isRoute(pHostName)) return routeRefused(pFuncName, pHostName);
    return NiIGetNodeAddr(pHostName, fam(protocol), pNodeAddr, NiLookupMode::Cached, &tf);
}

// Returns the addresses of a host as a list. It asks the resolver directly instead of going
// through NiIGetNodeAddr, which yields a single address. *ppNodeAddrList must be null on entry, so
// an earlier list is not overwritten and lost, and it stays null on failure.
int NiHostToAddr3(const VUN_UTF16* pHostName, int protocol, NI_NODEADDR** ppNodeAddrList,
                  unsigned* pListSize) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHostToAddr3";
    if (nameTooLong(pHostName))
        return paramInvalid(kModNixx, __LINE__, pFuncName,
                            u"pHostName != NULL && strlenU(pHostName) >= NI_MAX_HOSTNAME_LEN");
    if (protocolInvalid(protocol))
        return paramInvalid(
            kModNixx, __LINE__, pFuncName,
            u"(protocol & ~(NI_PROTO_FAM_UNSPEC | NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) != 0");
    if (ppNodeAddrList == nullptr)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"ppNodeAddrList == NULL");
    if (*ppNodeAddrList != nullptr)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"*ppNodeAddrList != NULL");
    if (pListSize == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pListSize == NULL");
    if (isRoute(pHostName)) return routeRefused(pFuncName, pHostName);
    *pListSize = 0;
    const VUN_UTF16* name = pHostName != nullptr ? pHostName : NI_LOCALHOST_STR;
    // With protocol 0 the process setting decides whether IPv6 addresses are looked up. Values 4
    // and 6 ask for them whatever that setting is.
    bool ipv4Only = protocol == 2 || (protocol == 0 && (NI_USE_IP_PROTO & 4) == 0);
    constexpr unsigned kMax = 256;
    auto list = std::make_unique<NI_NODEADDR[]>(kMax);
    unsigned count = kMax;
    int gai = 0;
    int rc = resolver().hostByName(name, ipv4Only, list.get(), &count, nullptr, 0, &gai);
    // Too many addresses is not a failure here: the first 256 are used. The resolver has then put
    // the larger total into count, which is traced and must be set back to 256 before it bounds
    // the copy loop.
    if (rc == NIETOO_SMALL) {
        traceLine(1, u"%s: list for '%s' incomplete (%d<%d)\n", pFuncName, name, static_cast<int>(kMax),
                  static_cast<int>(count));
        count = kMax;
    } else if (rc != 0) {
        return rc;
    }
    // malloc is used because the caller releases the list with free(). At least one element is
    // requested, since malloc(0) may return null and would look like a lack of memory.
    auto* out = static_cast<NI_NODEADDR*>(malloc(sizeof(NI_NODEADDR) * (count > 0 ? count : 1)));
    if (out == nullptr)
        return niError(kModNixx, __LINE__, NIEINTERN, nullptr, 1, u"%s: malloc failed for %d bytes",
                       pFuncName, static_cast<int>(sizeof(NI_NODEADDR) * count));
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
        // The resolver can only be told to leave out IPv6, so for an IPv6-only request the
        // IPv4-mapped entries are dropped here. This is why n can end up smaller than count, even
        // 0.
        if (protocol == 4 && NiIAddrIsMapped(list[i])) continue;
        out[n++] = list[i];
    }
    if (n == 0) {
        // A failed call hands out no list.
        free(out);
        return niError(kModNixx, __LINE__, NIEHOST_UNKNOWN, name, 0, u"%s: no IP address available",
                       pFuncName);
    }
    *ppNodeAddrList = out;
    *pListSize = n;
    return 0;
}

int NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiGetLoopbackAddr";
    if (pNodeAddr == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddr == NULL");
    if (!loopbackKnown.load()) {
        std::lock_guard<std::mutex> g(loopbackLock);
        // Tested again under the lock, because another thread may have finished the lookup while
        // this one waited.
        if (!loopbackKnown.load()) {
            NI_NODEADDR a;
            // The result goes to a local first, so a failed lookup cannot disturb the default in
            // loopback.
            int rc = NiIGetNodeAddr(NI_LOCALHOST_STR, NiProtoFam::Unspec, &a, NiLookupMode::Cached, &tf);
            if (rc == 0) {
                loopback = a;
            } else {
                errorLine(kModNixx, __LINE__, nullptr, u"%s: NiIGetNodeAddr failed (rc=%d)\n", pFuncName, rc);
            }
            // Must come after the write to loopback: a thread that sees true reads the address
            // without the lock. It is set after a failure too, so the lookup is not repeated.
            loopbackKnown = true;
        }
    }
    *pNodeAddr = loopback;
    if (ct_level >= 3) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(pNodeAddr, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(3, u"%s: return %s\n", pFuncName, text);
    }
    return 0;
}

// Finds the host name of an address through the cache. A negative bufferLen is turned into 0, as
// the plain cast would make -1 a length of about 4 billion units.
int NiAddrToHost2(const NI_NODEADDR* pNodeAddr, VUN_UTF16* pHostName, int bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrToHost2";
    if (pHostName == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pHostName == NULL");
    return NiIGetHostName(pNodeAddr, pHostName, bufferLen < 0 ? 0 : static_cast<unsigned>(bufferLen), 0,
                          NiLookupMode::Cached, &tf);
}

// Differs from NiAddrToHost2 in the flag 1, which asks for the full name, so that a short cached
// name does not satisfy the request.
int NiAddrToHostCanon2(const NI_NODEADDR* pNodeAddr, VUN_UTF16* pHostName, int bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiAddrToHostCanon2";
    if (pHostName == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pHostName == NULL");
    return NiIGetHostName(pNodeAddr, pHostName, bufferLen < 0 ? 0 : static_cast<unsigned>(bufferLen), 1,
                          NiLookupMode::Cached, &tf);
}

// Gives the local host name. It may be called before NiInit: the layer is then started here, and a
// failure to start is returned unchanged.
int NiMyHostName(VUN_UTF16* pHostName, int bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiMyHostName";
    if (pHostName == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pHostName == NULL");
    if (bufferLen < 0) return paramInvalid(kModNixx, __LINE__, pFuncName, u"bufferLen < 0");
    if (niIsInitialized.load() < 1) {
        int rc = NiInit();
        if (rc != 0) return rc;
    }
    int rc = NiIGetLocalName(pHostName, static_cast<unsigned>(bufferLen));
    if (rc == 0) traceLine(2, u"%s: hostname = '%s'\n", pFuncName, pHostName);
    return rc;
}

// Finds the full name of the own host by looking up the local name and taking the canonical name
// that comes with it. On success *domain points into the caller's pHostName buffer, so it lives as
// long as that buffer and must not be freed.
int NiGetOwnFQDN(VUN_UTF16* pHostName, int bufferLen, VUN_UTF16** domain) {
    static constexpr const VUN_UTF16* pFuncName = u"NiGetOwnFQDN";
    if (pHostName == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pHostName == NULL");
    if (niIsInitialized.load() < 1) {
        int rc = NiInit();
        if (rc != 0) return rc;
    }
    VUN_UTF16 shortName[NI_MAX_HOSTNAME_LEN];
    int rc = NiIGetLocalName(shortName, NI_MAX_HOSTNAME_LEN);
    if (rc != 0) return rc;
    VUN_UTF16 canon[NI_MAX_HOSTNAME_LEN] = {};
    NI_NODEADDR none;
    // A capacity of 0 says that no addresses are wanted, only the canonical name. A host that was
    // found therefore answers NIETOO_SMALL, which is the good result here, while 0 is treated as
    // an internal error.
    unsigned count = 0;
    int gai = 0;
    rc = resolver().hostByName(shortName, (NI_USE_IP_PROTO & 4) == 0, &none, &count, canon,
                               NI_MAX_HOSTNAME_LEN, &gai);
    if (rc == 0) {
        errorLine(kModNixx, __LINE__, nullptr, u"%s: NiPGetHostByName returned 0\n", pFuncName);
        return NIEINTERN;
    }
    if (rc != NIETOO_SMALL) return rc;
    unsigned len = strlenU16(canon);
    if (bufferLen >= 1) strncpy_sU16(pHostName, static_cast<unsigned>(bufferLen), canon, len);
    // The terminator needs a unit as well, so a name of 10 units requires a bufferLen of at least
    // 11. The sign is tested first, because the cast would turn a negative length into a huge one.
    if (bufferLen < 0 || len >= static_cast<unsigned>(bufferLen)) {
        errorLine(kModNixx, __LINE__, nullptr, u"%s: buffer too small (%d<=%d)\n", pFuncName, bufferLen,
                  static_cast<int>(len));
        return niError(kModNixx, __LINE__, NIETOO_SMALL, pFuncName, 0, u"%s: %d<=%d", pFuncName, bufferLen,
                       static_cast<int>(len));
    }
    // The domain is what follows the first dot: "host.example.com" gives "example.com". A name
    // without a dot gives null, and the call still succeeds.
    if (domain != nullptr) {
        VUN_UTF16* dot = strchrU16(pHostName, u'.');
        *domain = dot != nullptr ? dot + 1 : nullptr;
        if (dot != nullptr) {
            traceLine(2, u"%s: own FQDN = '%s'; domain = '%s'\n", pFuncName, pHostName, *domain);
        } else {
            traceLine(2, u"%s: own FQDN = '%s'; domain part missing\n", pFuncName, pHostName);
        }
    } else {
        traceLine(2, u"%s: own FQDN = '%s'\n", pFuncName, pHostName);
    }
    return 0;
}

// Fills the caller's array with node addresses from the resolver. The second parameter is ignored.
int NiGetNodeAddrList(NI_NODEADDR* pNodeAddrList, int /*second*/, int listSize, unsigned* pFound) {
    static constexpr const VUN_UTF16* pFuncName = u"NiGetNodeAddrList";
    if (pNodeAddrList == nullptr)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddrList == NULL");
    if (listSize == 0) return paramInvalid(kModNixx, __LINE__, pFuncName, u"listSize == 0");
    if (pFound == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pFound == NULL");
    return resolver().nodeAddrList(pNodeAddrList, static_cast<unsigned>(listSize), false, pFound);
}

// Succeeds with a count of 0 and leaves the array untouched, so callers have to go by *pFound and
// not by the return code.
int NiGetMacAddrList(NI_MACADDR* pMacAddrList, unsigned /*listSize*/, unsigned* pFound) {
    static constexpr const VUN_UTF16* pFuncName = u"NiGetMacAddrList";
    if (pMacAddrList == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pMacAddrList == NULL");
    if (pFound == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pFound == NULL");
    traceLine(2, u"%s: no implementation on this platform\n", u"NiPGetMacAddrList");
    *pFound = 0;
    return 0;
}

// The full check, selected by the last argument 1. NiMyAddrCheck runs the same routine with 0 and
// no timeout.
int NiMyAddrVerify(const VUN_UTF16* pMyHostName, int timeout, NI_NODEADDR* pNodeAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiMyAddrVerify";
    if (nameTooLong(pMyHostName))
        return paramInvalid(kModNixx, __LINE__, pFuncName,
                            u"pMyHostName != NULL && strlenU(pMyHostName) >= NI_MAX_HOSTNAME_LEN");
    return NiIMyAddrVerify(pMyHostName, timeout, pNodeAddr, 1);
}

int NiMyAddrCheck(const VUN_UTF16* pMyHostName, NI_NODEADDR* pNodeAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiMyAddrCheck";
    if (nameTooLong(pMyHostName))
        return paramInvalid(kModNixx, __LINE__, pFuncName,
                            u"pMyHostName != NULL && strlenU(pMyHostName) >= NI_MAX_HOSTNAME_LEN");
    return NiIMyAddrVerify(pMyHostName, 0, pNodeAddr, 0);
}

// ---- services

int NiServToNo(const VUN_UTF16* pServName, unsigned short* pServNo) {
    static constexpr const VUN_UTF16* pFuncName = u"NiServToNo";
    if (pServName == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pServName == NULL");
    if (strnlenU16(pServName, NI_MAX_SERVNAME_LEN) >= NI_MAX_SERVNAME_LEN)
        return paramInvalid(kModNixx, __LINE__, pFuncName, u"strlenU(pServName) >= NI_MAX_SERVNAME_LEN");
    if (pServNo == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pServNo == NULL");
    *pServNo = 0;
    unsigned short port = 0;
    int rc = NiIGetServNo(pServName, &port, NiLookupMode::Cached, &tf);
    // The service lookup works in network byte order, so the port is swapped here on the way out;
    // NiNoToServ2 does the reverse on the way in.
    if (rc == 0) *pServNo = ntohs(port);
    return rc;
}

int NiNoToServ2(uint16_t servNo, VUN_UTF16* pServName, int bufferLen) {
    static constexpr const VUN_UTF16* pFuncName = u"NiNoToServ2";
    if (pServName == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pServName == NULL");
    return NiIGetServName(htons(servNo), pServName, bufferLen < 0 ? 0 : static_cast<unsigned>(bufferLen),
                          NiLookupMode::Cached, &tf);
}

// ---- host-cache life times

int NiSetHostBufTimeout(int seconds) { return NiISetHBufTimeout(static_cast<unsigned>(seconds), 1); }
// Flag 6 is 2 + 4: unknown names and unknown addresses get the same life time. The matching getter
// reads just one of them, the value for unknown names (2).
int NiSetHostBufTimeoutInvalid(int seconds) { return NiISetHBufTimeout(static_cast<unsigned>(seconds), 6); }
int NiGetHostBufTimeout(unsigned* seconds) { return NiIGetHBufTimeout(seconds, 1); }
int NiGetHostBufTimeoutInvalid(unsigned* seconds) { return NiIGetHBufTimeout(seconds, 2); }

// ---- host and port text, distance

int NiStrToAddrAndPort(const VUN_UTF16* text, NI_NODEADDR* addr, NI_NODEADDR* mask, unsigned short* port) {
    static constexpr const VUN_UTF16* pFuncName = u"NiStrToAddrAndPort";
    if (text == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pStr == NULL");
    if (addr == nullptr) return paramInvalid(kModNixx, __LINE__, pFuncName, u"pNodeAddr == NULL");
    unsigned len = strnlenU16(text, 1u << 20);
    // 289 units plus the terminator exactly fill work, which makes the unbounded copy below fit.
    if (len < 1 || len > 289)
        return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 2, u"%s: invalid string length of '%s' (%d)",
                       pFuncName, text, static_cast<int>(len));
    VUN_UTF16 work[290];
    strcpyU16(work, text);
    VUN_UTF16* host = work;
    VUN_UTF16* serv = nullptr;
    // Brackets separate an IPv6 address from its service: "[::1]:3200" gives host "::1" and
    // service "3200". The opening bracket must be the first unit, and after the closing one only a
    // colon or the end is accepted.
    if (strchrU16(work, u']') != nullptr) {
        VUN_UTF16* close = strchrU16(work, u']');
        if (work[0] != u'[')
            return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 2, u"%s: invalid square brackets in '%s'",
                           pFuncName, text);
        *close = 0;
        host = work + 1;
        if (close[1] == u':') {
            serv = close + 2;
        } else if (close[1] != 0) {
            return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 2, u"%s: invalid service in '%s'",
                           pFuncName, text);
        }
    } else {
        VUN_UTF16* colon = strchrU16(work, u':');
        // Without brackets, just one colon separates host and service. Two or more mean a bare
        // IPv6 address: "::1" stays whole and has no service.
        if (colon != nullptr && strchrU16(colon + 1, u':') == nullptr) {
            *colon = 0;
            serv = colon + 1;
        }
    }
    // Remains 0 when the text names no service, and that is what *port then receives.
    unsigned short netPort = 0;
    if (serv != nullptr) {
        traceLine(3, u"%s: '%s' -> host='%s'; serv='%s'\n", pFuncName, text, host, serv);
        int rc = NiIGetServNo(serv, &netPort, NiLookupMode::Cached, &tf);
        if (rc != 0) {
            traceLine(2, u"%s: service invalid or unknown '%s' (%s; rc=%d)\n", pFuncName, serv, text, rc);
            return rc;
        }
    } else {
        traceLine(3, u"%s: '%s' -> host='%s'; serv=NULL\n", pFuncName, text, host);
    }
    // The wildcard stands for a range of addresses, so it is refused when the caller has no mask
    // to receive that range.
    if (host[0] == u'*' && host[1] == 0) {
        if (mask == nullptr) {
            traceLine(2, u"%s: wildcard host '%s' (%p)\n", pFuncName, text, static_cast<void*>(mask));
            return niError(kModNixx, __LINE__, NIEINVAL, nullptr, 0, u"%s: wildcard host '%s'", pFuncName,
                           text);
        }
        bool v6 = (NI_USE_IP_PROTO & 4) != 0;
        *addr = v6 ? NI_ADDR_ANY_I6_INIT : NI_ADDR_ANY_I4_INIT;
        *mask = NI_NODEADDR{};
        // Without IPv6 the wildcard covers IPv4 only: the first 12 bytes, the ::ffff: prefix, must
        // match and the last 4 are left open. With IPv6 active the mask stays all zero and leaves
        // every bit open.
        if (!v6)
            for (int i = 0; i < 12; ++i) mask->addr[i] = 0xFF;
    } else {
        bool parsed = false;
        if (mask != nullptr) {
            NI_NODEADDR a, m;
            // Address and mask notation is tried before a name lookup. The locals keep a failed
            // parse from touching the caller's values.
            if (NiStrToAddrMask(host, &a, &m, nullptr) == VUN_O_K) {
                *addr = a;
                *mask = m;
                parsed = true;
            }
        }
        if (!parsed) {
            NI_NODEADDR a;
            int rc = NiIGetNodeAddr(host, NiProtoFam::Unspec, &a, NiLookupMode::Cached, &tf);
            if (rc != 0) {
                traceLine(2, u"%s: host invalid or unknown '%s' (%s; rc=%d; %p)\n", pFuncName, host, text, rc,
                          static_cast<void*>(mask));
                return rc;
            }
            *addr = a;
            // A host that went through the lookup is one single address, so all 128 bits have to
            // match.
            if (mask != nullptr) memset(mask->addr, 0xFF, 16);
        }
    }
    if (port != nullptr) *port = ntohs(netPort);
    return 0;
}

int NiGuessDistance(const VUN_UTF16* hostA, const VUN_UTF16* hostB) {
    static constexpr const VUN_UTF16* pFuncName = u"NiGuessDistance";
    NI_NODEADDR a, b;
    int rc = NiHostToAddr(hostA, &a);
    if (rc == 0) rc = NiHostToAddr(hostB, &b);
    if (rc != 0) {
        errorLine(kModNixx, __LINE__, nullptr, u"%s: NiHostToAddr failed (rc=%d)\n", pFuncName, rc);
        // -1 keeps a failed lookup apart from 0, which means that the very first bit differs.
        return -1;
    }
    int bits = 0;
    for (int i = 0; i < 16; ++i) {
        unsigned diff = a.addr[i] ^ b.addr[i];
        if (diff == 0) {
            bits += 8;
            continue;
        }
        // Ends within 7 shifts, because diff is not zero here and has its highest set bit
        // somewhere in the low eight.
        while ((diff & 0x80) == 0) {
            ++bits;
            diff <<= 1;
        }
        // Only the common prefix counts, so equal bytes after the first difference are ignored.
        break;
    }
    if (ct_level >= 2) {
        VUN_UTF16 ta[NI_NODEADDR_STR_LEN], tb[NI_NODEADDR_STR_LEN];
        NiAddrToStr(&a, ta, NI_NODEADDR_STR_LEN, 1);
        NiAddrToStr(&b, tb, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, u"%s: distance of %s and %s is %d\n", pFuncName, ta, tb, bits);
    }
    return bits;
}
