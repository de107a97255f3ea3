// The operating system's answers for names, services, interfaces and the own
// host name, behind hooks that tests replace; and the caches' clocks.
//
// Stand-in: until the NI core's platform lookups are available these ask
// glibc directly, with their result codes.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "names/names_internal.h"
#include "names/ni_core_standin.h"

namespace vun::names {

namespace {

std::string toUtf8(const VUN_UTF16* s) {
    std::string out;
    for (; *s != 0; ++s) {
        uint32_t c = *s;
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// 7-bit and Latin text from the system: bytes widened; returns false when it does not fit.
bool widen(const char* s, VUN_UTF16* out, unsigned len) {
    size_t n = strlen(s);
    if (n >= len) return false;
    for (size_t i = 0; i <= n; ++i) out[i] = static_cast<unsigned char>(s[i]);
    return true;
}

NI_NODEADDR fromSockaddr(const sockaddr* sa) {
    NI_NODEADDR a{};
    if (sa->sa_family == AF_INET) {
        a = NI_ADDR_ANY_I4_INIT;
        memcpy(a.addr + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else {
        memcpy(a.addr, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
    return a;
}

bool leaveOutLinkLocal(const NI_NODEADDR& a) {
    return (niHandleLinkLocalAddr & 2) != 0 && !NiIAddrIsMapped(a) && NiIsAddrLinkLocal(a) != 0;
}

int sysHostByName(const VUN_UTF16* name, bool ipv4Only, NI_NODEADDR* list, unsigned* count, VUN_UTF16* canon,
                  unsigned canonLen, int* gai) {
    static constexpr const VUN_UTF16* pFuncName = u"NiPGetHostByName";
    *gai = 0;
    addrinfo hints{};
    hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = canon != nullptr ? AI_CANONNAME : 0;
    addrinfo* res = nullptr;
    std::string host = toUtf8(name);
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        *gai = rc;
        *count = 0;
        if (rc == EAI_NONAME)
            return niError(kModNixx, __LINE__, NIEHOST_UNKNOWN, name, 0, u"%s: getaddrinfo failed (%d)",
                           pFuncName, rc);
        return niError(kModNixx, __LINE__, NIEINTERN, name, 0, u"%s: getaddrinfo failed for '%s' (%d)",
                       pFuncName, name, rc);
    }
    if (canon != nullptr && canonLen > 0) {
        canon[0] = 0;
        if (res->ai_canonname == nullptr || !widen(res->ai_canonname, canon, canonLen)) canon[0] = 0;
    }
    unsigned room = *count, total = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ipv4Only && ai->ai_family != AF_INET) continue;
        NI_NODEADDR a = fromSockaddr(ai->ai_addr);
        if (leaveOutLinkLocal(a)) continue;
        if (total < room) list[total] = a;
        ++total;
    }
    freeaddrinfo(res);
    if (total == 0) {
        *count = 0;
        return NIEHOST_UNKNOWN;
    }
    if (total > room) {
        *count = total;
        return NIETOO_SMALL;
    }
    *count = total;
    return VUN_O_K;
}

int sysHostByAddr(const NI_NODEADDR* addr, VUN_UTF16* buf, unsigned len, int* gai) {
    static constexpr const VUN_UTF16* pFuncName = u"NiPGetHostByAddr";
    *gai = 0;
    sockaddr_storage ss{};
    socklen_t sl;
    if (NiIAddrIsMapped(*addr)) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, addr->addr + 12, 4);
        sl = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, addr->addr, 16);
        sl = sizeof *sin6;
    }
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), sl, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        *gai = rc;
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        int code = rc == EAI_NONAME ? NIEHOST_UNKNOWN : NIEINTERN;
        return niError(kModNixx, __LINE__, code, text, 0, u"%s: getnameinfo failed (%d)", pFuncName, rc);
    }
    if (!widen(host, buf, len)) {
        traceLine(1, u"NiPGetHostByAddr: name '%s' too long (%d>=%d)\n", buf, static_cast<int>(strlen(host)),
                  static_cast<int>(len));
        return NIETOO_SMALL;
    }
    return VUN_O_K;
}

int sysServByName(const VUN_UTF16* name, uint16_t* port, bool report) {
    std::string s = toUtf8(name);
    servent se, *found = nullptr;
    char buf[1024];
    if (getservbyname_r(s.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
        if (report)
            niError(kModNixx, __LINE__, NIESERV_UNKNOWN, name, 0, u"%s: service '%s' unknown",
                    u"NiPGetServByName", name);
        return NIESERV_UNKNOWN;
    }
    *port = static_cast<uint16_t>(found->s_port);
    return VUN_O_K;
}

int sysServByPort(uint16_t port, VUN_UTF16* out, unsigned len, bool report) {
    servent se, *found = nullptr;
    char buf[1024];
    if (getservbyport_r(port, "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr ||
        !widen(found->s_name, out, len)) {
        if (report) {
            VUN_UTF16 text[8];
            NiServToStr(static_cast<uint16_t>(ntohs(port)), text, 8);
            niError(kModNixx, __LINE__, NIESERV_UNKNOWN, text, 0, u"%s: port %s unknown", u"NiPGetServByPort",
                    text);
        }
        return NIESERV_UNKNOWN;
    }
    return VUN_O_K;
}

int sysNodeAddrList(NI_NODEADDR* list, unsigned max, bool withLinkLocal, unsigned* count) {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return niError(kModNixx, __LINE__, NIEINTERN, nullptr, 1, u"%s: getifaddrs failed (%d)",
                       u"NiPGetNodeAddrList", errno);
    unsigned n = 0;
    bool v6 = (NI_USE_IP_PROTO & 4) != 0;
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != AF_INET && !(fam == AF_INET6 && v6)) continue;
        NI_NODEADDR a = fromSockaddr(i->ifa_addr);
        if (fam == AF_INET6 && NiIsAddrLinkLocal(a) && (!withLinkLocal || (niHandleLinkLocalAddr & 2) != 0))
            continue;
        if (n < max) list[n] = a;
        ++n;
    }
    freeifaddrs(ifs);
    *count = n;
    return VUN_O_K;
}

int sysMyHostName(VUN_UTF16* buf, unsigned len) {
    char host[256 + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return niError(kModNixx, __LINE__, NIEINTERN, nullptr, 1, u"%s: gethostname failed (%d)",
                       u"NiPMyHostName", errno);
    if (!widen(host, buf, len)) return NIETOO_SMALL;
    return VUN_O_K;
}

constexpr Resolver kSystem = {sysHostByName, sysServByName,   sysServByPort,
                              sysHostByAddr, sysNodeAddrList, sysMyHostName};
std::atomic<const Resolver*> current{&kSystem};
std::atomic<int64_t> clockOffset{0};

}  // namespace

const Resolver& resolver() { return *current.load(); }
void setResolver(const Resolver* r) { current = r != nullptr ? r : &kSystem; }
const Resolver& systemResolver() { return kSystem; }

int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)) + clockOffset.load(); }
void advanceClockForTest(int64_t seconds) { clockOffset += seconds; }

}  // namespace vun::names
