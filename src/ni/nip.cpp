// Platform look-ups: interface addresses, the own host name, host and service
// names through the system resolver.
#include "ni/nip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "process/errinfo.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/utfwrap.h"

namespace {

using namespace ni_internal;

// Asks the operating system for interface addresses, the own host name and the process ID, and
// looks up host and service names in both directions. Addresses travel as 16 bytes with IPv4 in
// mapped form, and ports stay in network byte order. Names are converted from UTF-16 to UTF-8 for
// the resolver and back for the caller. Failed lookups pass through NiPGetAddrInfoError or
// NiPGetServInfoError, which separate an unknown name from a resolver failure. Error lines are
// written under DpLock, so that a saved location stays with its message.
constexpr const VUN_UTF16* kUxFile = u"base/ni/niuxi";

// A null pointer selects the module's own trace handle. The handle is loaded anew on each call, so
// a changed one takes effect at the next line.
TRACE_HANDLE out(std::atomic<TRACE_HANDLE>* tfh) { return tfh != nullptr ? tfh->load() : tf.load(); }

NI_NODEADDR mapped4(const void* four) {
    NI_NODEADDR a;
    unsigned char* b = reinterpret_cast<unsigned char*>(&a);
    std::memset(b, 0, 16);
    b[10] = b[11] = 0xFF;
    std::memcpy(b + 12, four, 4);
    return a;
}

// Copying bytes avoids any demand on the alignment of the source.
NI_NODEADDR raw6(const void* sixteen) {
    NI_NODEADDR a;
    std::memcpy(&a, sixteen, 16);
    return a;
}

bool mapped(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, 12) == 0;
}

// UTF-16 to UTF-8 into a fixed room; false when it does not fit whole.
bool toUtf8(const VUN_UTF16* s, char* dst, int size) {
    int n = 0;
    return UcsToUtf8sFast(dst, size, &n, s) == 0;
}

// The size counts UTF-16 units, not bytes. The conversion result is dropped, so a caller that
// cares about length must check it itself, as the reverse lookups do. With no room nothing is
// written.
void toUcs(const char* s, VUN_UTF16* dst, unsigned size) {
    int n = 0;
    if (size == 0) return;
    Utf8sToUcsFast(dst, static_cast<int>(size), &n, s);
}

// An error line at level 1 with this module's location.
template <class... Args>
void uxErrLine(TRACE_HANDLE h, int line, const VUN_UTF16* format, Args... args) {
    if (ct_level < 1) return;
    // Location and message are two calls that belong together; without the lock another thread
    // could put its own location between them.
    DpLock();
    CTrcSaveLocation(kUxFile, line);
    DpTrcErr(h, format, args...);
    DpUnlock();
}

// Records an internal error and hands back its code, so a caller can do both in one statement. The
// detail text must take exactly one string and one integer, in that order.
int intern(int line, const VUN_UTF16* detail, const VUN_UTF16* label, int value) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, kUxFile, line, NiIErrorText(NIEINTERN, tf.load()), NIEINTERN, detail,
           label, value);
    return NIEINTERN;
}

}  // namespace

// Walks the system's list twice, first to size the name table and then to fill the caller's
// arrays. The count reports the usable addresses found, which may exceed maxAddrs while the result
// is still 0, so the caller must compare the two before reading. A null upFlags limits the result
// to interfaces that are up.
int NiPGetNodeAddrList(NI_NODEADDR* addrs, unsigned char* upFlags, unsigned maxAddrs,
                       unsigned char keepLinkLocal, unsigned* count) {
    static const VUN_UTF16 fn[] = u"NiPGetNodeAddrList";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Saved at once, because the calls that follow may overwrite errno.
        int err = errno;
        intern(__LINE__, u"%s: ioctl failed (%d)", fn, err);
        if (ct_level >= 1) {
            DpLock();
            CTrcSaveLocation(kUxFile, __LINE__);
            DpSysErr(tf.load(), u"%s: ioctl failed\n", fn);
            DpUnlock();
        }
        return NIEINTERN;
    }
    const bool v6 = (NI_USE_IP_PROTO.load() & NI_IPV6_BIT) != 0;
    // The global setting wins over the caller: with bit 0x2 set, link-local addresses are left out
    // even if keepLinkLocal asks for them. The test below touches IPv6 addresses only.
    const bool skipLinkLocal = keepLinkLocal == 0 || (niHandleLinkLocalAddr.load() & 0x2) != 0;
    *count = 0;
    struct Stored {
        // 16 characters and a terminator, matching the cut made when a name is copied.
        VUN_UTF16 name[17];
    };
    // Names only for the addresses that can be stored, which the system's
    // list bounds: a caller's large room costs nothing.
    unsigned entries = 0;
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) ++entries;
    const unsigned room = maxAddrs;
    const unsigned named = room < entries ? room : entries;
    Stored* names = named > 0 ? new (std::nothrow) Stored[named] : nullptr;
    if (named > 0 && names == nullptr) {
        freeifaddrs(list);
        const int bytes = static_cast<int>(named * 17);
        intern(__LINE__, u"%s: malloc failed for %d bytes", fn, bytes);
        if (ct_level >= 1) {
            DpLock();
            CTrcSaveLocation(kUxFile, __LINE__);
            DpSysErr(tf.load(), u"%s: malloc failed for %d bytes\n", fn, bytes);
            DpUnlock();
        }
        return NIEINTERN;
    }
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface that has no address at all.
        if (i->ifa_addr == nullptr) continue;
        int fam = i->ifa_addr->sa_family;
        if (fam != SI_AF_INET && !(fam == SI_AF_INET6 && v6)) continue;
        unsigned char up = (i->ifa_flags & IFF_UP) != 0 ? 1 : 0;
        NI_NODEADDR a;
        if (fam == SI_AF_INET) {
            a = mapped4(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
        } else {
            a = raw6(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
            if (skipLinkLocal && NiIsAddrLinkLocal(a)) {
                traceLine(3, u"-> skip because link local address\n");
                continue;
            }
        }
        // A down interface is kept only if the caller has an array in which to see that it is
        // down.
        if (!up && upFlags == nullptr) continue;
        // This index also fits the name table: the count grows by one at most per list entry, so
        // it stays below both the room and the number of entries.
        if (*count < room) {
            addrs[*count] = a;
            if (upFlags != nullptr) upFlags[*count] = up;
            // The array starts zeroed and 16 characters at most are copied, so the last one always
            // ends the string.
            char name[17] = {};
            std::strncpy(name, i->ifa_name, 16);
            A7sToUcs(names[*count].name, name);
        }
        // Counts addresses that found no room too. With room for 2 and 3 usable addresses, two are
        // stored and the count says 3.
        ++*count;
    }
    // The list can go before the trace, since addresses, flags and names have been copied out of
    // it.
    freeifaddrs(list);
    if (ct_level >= 3) {
        traceLine(3, u"%s: got %d interface(s) from operating system\n", fn, int(*count));
        if (*count > room) traceLine(3, u"returning only the first %d\n", int(room));
        // Both bounds are needed, because the count may be larger than what was stored.
        for (unsigned k = 0; k < *count && k < room; ++k) {
            VUN_UTF16 text[NI_NODEADDR_STR_LEN];
            NiAddrToStr(&addrs[k], text, NI_NODEADDR_STR_LEN, 1);
            const VUN_UTF16* flag = upFlags == nullptr ? u"" : upFlags[k] ? u" UP" : u" DOWN";
            // The address family was not kept, so it is read back from the mapped prefix.
            traceLine(3, u"\t\t[%2d-%-8s] IPv%c-Address: %s%s\n", int(k), names[k].name,
                      mapped(&addrs[k]) ? u'4' : u'6', text, flag);
        }
    }
    delete[] names;
    return 0;
}

// Reports success with an empty list, so a caller that looks only at the result sees a machine
// without MAC addresses. The argument for the list is ignored, and the count may be null.
int NiPGetMacAddrList(NI_MACADDR*, unsigned, unsigned* count) {
    if (ct_level >= 1) {
        DpLock();
        CTrcSaveLocation(kUxFile, __LINE__);
        DpTrcErr(tf.load(), u"%s: no implementation on this platform (%s)\n", u"NiPGetMacAddrList",
                 VUN_PLATFORM_TEXT);
        DpUnlock();
    }
    if (count != nullptr) *count = 0;
    return 0;
}

int NiPMyHostName(VUN_UTF16* buf, unsigned bufLen) {
    static const VUN_UTF16 fn[] = u"NiPMyHostName";
    if (gethostnameU16(buf, bufLen) != 0) {
        // Taken before the error and trace calls, which could change errno.
        int err = errno;
        ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kUxFile, __LINE__, 1, NiIErrorText(NIEINTERN, tf.load()),
                  NIEINTERN, u"%s", u"gethostname", err, fn);
        if (ct_level >= 1) {
            DpLock();
            CTrcSaveLocation(kUxFile, __LINE__);
            DpSysErr(tf.load(), u"%s: gethostnameU failed\n", fn);
            DpUnlock();
        }
        return NIEINTERN;
    }
    return 0;
}

// Cannot fail, as getpid has no error result; the return value only fits the pattern of its
// neighbours.
int NiPGetPid(uint32_t* pid) {
    *pid = static_cast<uint32_t>(getpid());
    return 0;
}

// Turns a resolver code into an NI code and records the error. EAI_NONAME, like 0, means that the
// question was answered and the name doesn't exist. Other codes, such as EAI_AGAIN, become
// NIEINTERN with the resolver code recorded, so a temporary failure isn't mistaken for an unknown
// host.
int NiPGetAddrInfoError(const VUN_UTF16* label, const VUN_UTF16* systemCall, int resolverCode,
                        const VUN_UTF16* text, unsigned char logFlag) {
    if (resolverCode == 0 || resolverCode == EAI_NONAME) {
        ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kUxFile, __LINE__, logFlag, NI_EHOST_UNKNOWN_STR,
                  NIEHOST_UNKNOWN, u"%s: '%s' not found", systemCall, 0, text, label, text);
        return NIEHOST_UNKNOWN;
    }
    ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kUxFile, __LINE__, logFlag, NI_EINTERN_STR, NIEINTERN,
              u"%s: '%s' not found", systemCall, resolverCode, label, text);
    return NIEINTERN;
}

// The service counterpart of NiPGetAddrInfoError. The returned code doesn't depend on recordError;
// with any value but 1 the error record is simply left alone, which suits a caller for whom an
// unknown service is normal.
int NiPGetServInfoError(const VUN_UTF16* label, const VUN_UTF16* systemCall, int resolverCode,
                        const VUN_UTF16* text, unsigned char logFlag, unsigned char recordError) {
    traceLine(2, u"NiPGetServInfoError: func %s; sys %s; log %x; isErr %x; errorNo %d\n", label, systemCall,
              unsigned(logFlag), unsigned(recordError), resolverCode);
    // glibc answers an unknown service with EAI_SERVICE.
    if (resolverCode == 0 || resolverCode == EAI_NONAME || resolverCode == EAI_SERVICE) {
        if (recordError == 1)
            ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kUxFile, __LINE__, logFlag, NI_ESERV_UNKNOWN_STR,
                      NIESERV_UNKNOWN, u"%s: '%s' not found", systemCall, 0, text, label, text);
        return NIESERV_UNKNOWN;
    }
    if (recordError == 1)
        ErrSetSys(NI_COMPNAME_STR, NI_VERSION, kUxFile, __LINE__, logFlag, NI_EINTERN_STR, NIEINTERN,
                  u"%s: '%s' not found", systemCall, resolverCode, label, text);
    return NIEINTERN;
}

int NiPTraceAddressInfo(const struct addrinfo* answer, const VUN_UTF16* name, std::atomic<TRACE_HANDLE>* tfh,
                        int level) {
    if (ct_level < level) return 0;
    TRACE_HANDLE h = out(tfh);
    // Held until the whole list is written, since a line is put together from several calls that
    // other threads must not interrupt.
    DpLock();
    // The entry level is shared state. It is set back to 2 before the lock is released, so the
    // code between must not return early.
    EntLev = level;
    DpTrc(h, u"addrinfo of '%s':\n", name);
    int n = 0;
    for (const struct addrinfo* a = answer; a != nullptr; a = a->ai_next, ++n) {
        VUN_UTF16 text[64];
        unsigned port = 0;
        if (a->ai_family == AF_INET) {
            auto* s = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            NI_NODEADDR na = mapped4(&s->sin_addr);
            NiAddrToStr(&na, text, 64, 1);
            port = ntohs(s->sin_port);
        } else if (a->ai_family == AF_INET6) {
            auto* s = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            NI_NODEADDR na = raw6(&s->sin6_addr);
            NiAddrToStr(&na, text, 64, 1);
            port = ntohs(s->sin6_port);
        } else {
            sprintf_sU16(text, 64, u"<unknown family %d>", a->ai_family);
        }
        // One line per answer: only its first piece may bring a time stamp.
        DpTrc(h, u"%d: %s%c%d ", n, text, NiIGetAddrPortSep(text), int(port));
        // getaddrinfo sets the canonical name on the first answer only, so later lines usually go
        // without one.
        if (a->ai_canonname != nullptr) {
            VUN_UTF16 canon[256];
            toUcs(a->ai_canonname, canon, 256);
            DpTrcNoTiNoThr(h, u"'%s' ", canon);
        }
        switch (a->ai_socktype) {
            case SOCK_STREAM:
                DpTrcNoTiNoThr(h, u"STREAM ");
                break;
            case SOCK_DGRAM:
                DpTrcNoTiNoThr(h, u"DGRAM ");
                break;
            case SOCK_RAW:
                DpTrcNoTiNoThr(h, u"RAW ");
                break;
            default:
                DpTrcNoTiNoThr(h, u"<unknown socket type %d> ", a->ai_socktype);
                break;
        }
        DpTrcNoTiNoThr(h, u"(%d-%d-%d-%d-%d)\n", a->ai_flags, a->ai_family, a->ai_socktype, a->ai_protocol,
                       int(a->ai_addrlen));
    }
    EntLev = 2;
    DpUnlock();
    return 0;
}

// The count is the room in addrs on entry and the number of addresses on return. Without a usable
// address the result is NIEHOST_UNKNOWN, and with too little room NIETOO_SMALL. The raw resolver
// code goes to resolverCode when that isn't null.
int NiPGetHostByName(const VUN_UTF16* host, unsigned char ipv4Only, unsigned char numericOnly,
                     NI_NODEADDR* addrs, unsigned* count, VUN_UTF16* canonName, unsigned canonLen,
                     std::atomic<TRACE_HANDLE>* tfh, int* resolverCode) {
    static const VUN_UTF16 fn[] = u"NiPGetHostByName";
    int unused = 0;
    // Bound to a local when the caller passes null, so that the code below can assign without
    // testing.
    int& code = resolverCode != nullptr ? *resolverCode : unused;
    code = 0;
    const unsigned char logFlag = (niTraceMask.load() & NI_TRC_HOST_LOOKUP) ? 1 : 0;
    struct addrinfo hints {};
    hints.ai_family = ipv4Only == 1 ? AF_INET : AF_UNSPEC;
    // Naming one socket type keeps the resolver from repeating an address for stream, datagram and
    // raw.
    hints.ai_socktype = SOCK_RAW;
    hints.ai_flags = (numericOnly == 1 ? AI_NUMERICHOST : 0) | (canonName != nullptr ? AI_CANONNAME : 0);
    char name[256];
    // A name too long to pass whole is unknown; a cut name could resolve to another host.
    if (!toUtf8(host, name, sizeof name)) {
        code = EAI_NONAME;
        return NiPGetAddrInfoError(fn, u"getaddrinfo", code, host, logFlag);
    }
    struct addrinfo* answer = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &answer);
    if (rc != 0) {
        code = rc;
        return NiPGetAddrInfoError(fn, u"getaddrinfo", rc, host, logFlag);
    }
    NiPTraceAddressInfo(answer, host, tfh, 3);
    // An empty string tells the caller that the resolver gave no canonical name, rather than
    // leaving old text in the buffer.
    if (canonName != nullptr && canonLen > 0) {
        if (answer->ai_canonname != nullptr)
            toUcs(answer->ai_canonname, canonName, canonLen);
        else
            canonName[0] = 0;
    }
    const bool skipLinkLocal = (niHandleLinkLocalAddr.load() & 0x2) != 0;
    unsigned stored = 0;
    const struct addrinfo* a = answer;
    // Skipped answers don't use up room. When the room is full, the loop leaves a at the first
    // answer not yet looked at, and the count below goes on from there.
    for (; a != nullptr && stored < *count; a = a->ai_next) {
        NI_NODEADDR na;
        if (a->ai_family == AF_INET) {
            na = mapped4(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
        } else if (a->ai_family == AF_INET6) {
            if (ipv4Only == 1) {
                traceTo(out(tfh), 2, u"%s: found unwanted family %d\n", fn, a->ai_family);
                continue;
            }
            na = raw6(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        } else {
            if (ct_level >= 1) {
                DpLock();
                CTrcSaveLocation(kUxFile, __LINE__);
                DpTrcWarn(out(tfh), u"%s: invalid family %d for host %s\n", fn, a->ai_family, host);
                DpUnlock();
            }
            continue;
        }
        // Unlike in the interface list, IPv4 addresses go through this test as well, and no
        // argument can switch it off.
        if (skipLinkLocal && NiIsAddrLinkLocal(na)) {
            VUN_UTF16 text[NI_NODEADDR_STR_LEN];
            NiAddrToStr(&na, text, NI_NODEADDR_STR_LEN, 1);
            traceTo(out(tfh), 2, u"%s: ignore link local addr [%s]\n", fn, text);
            std::memset(&addrs[stored], 0, sizeof addrs[stored]);  // the slot stays free
            continue;
        }
        addrs[stored++] = na;
    }
    // The rest is counted without the filters, so the total can be higher than the number of
    // usable addresses. With room for 2 and 5 answers, two are stored, three are left and the
    // count becomes 5.
    unsigned left = 0;
    for (; a != nullptr; a = a->ai_next) ++left;
    freeaddrinfo(answer);
    *count = stored + left;
    // The addresses stored so far remain valid, and the count tells how much room is enough for
    // these answers. A count of 0 on entry therefore works as a question about size.
    if (left > 0) return NIETOO_SMALL;
    // The resolver may have succeeded and the filters dropped what it found. Then resolverCode is
    // 0 and no error has been recorded.
    return stored > 0 ? 0 : NIEHOST_UNKNOWN;
}

// Finds the name of an address or, with numericOnly set to 1, writes the address as text. If the
// buffer is too small it is left untouched.
int NiPGetHostByAddr(const NI_NODEADDR* addr, unsigned char numericOnly, VUN_UTF16* buf, unsigned bufLen,
                     std::atomic<TRACE_HANDLE>* tfh, int* resolverCode) {
    static const VUN_UTF16 fn[] = u"NiPGetHostByAddr";
    if (resolverCode != nullptr) *resolverCode = 0;
    const unsigned char logFlag = (niTraceMask.load() & NI_TRC_ADDR_LOOKUP) ? 1 : 0;
    struct sockaddr_storage ss {};
    socklen_t len;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(addr);
    // A mapped address is handed over as real IPv4, so that the lookup goes to the IPv4 records
    // instead of asking for an IPv6 address.
    if (mapped(addr)) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        std::memcpy(&s4->sin_addr, b + 12, 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        std::memcpy(&s6->sin6_addr, b, 16);
        len = sizeof(sockaddr_in6);
    }
    char name[256];
    // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would return the
    // digits as if they were a name.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0,
                         numericOnly == 1 ? NI_NUMERICHOST : NI_NAMEREQD);
    if (rc != 0) {
        if (resolverCode != nullptr) *resolverCode = rc;
        VUN_UTF16 text[NI_NODEADDR_STR_LEN] = u"???";
        if (numericOnly == 0) NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        return NiPGetAddrInfoError(fn, u"getnameinfo", rc, text, logFlag);
    }
    VUN_UTF16 wide[256];
    toUcs(name, wide, 256);
    size_t n = std::strlen(name);
    // Equal length is too long as well, because of the terminator: a name of 8 characters needs a
    // buffer of 9. The length is in UTF-8 bytes, which is never less than the UTF-16 units needed,
    // so the check may refuse too early but not too late.
    if (n >= bufLen) {
        uxErrLine(out(tfh), __LINE__, u"NiPGetHostByAddr: name '%s' too long (%d>=%d)\n", wide, int(n),
                  int(bufLen));
        return NIETOO_SMALL;
    }
    strcpy_sU16(buf, bufLen, wide);
    if (numericOnly == 0 && ct_level >= 3) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
        traceTo(out(tfh), 3, u"%s: addrname of %s is '%s'\n", fn, text, buf);
    }
    return 0;
}

// Writes the port in network byte order, just as the resolver delivers it. On failure the caller's
// value stays as it was.
int NiPGetServByName(const VUN_UTF16* serv, uint16_t* netPort, std::atomic<TRACE_HANDLE>* tfh,
                     unsigned char recordError) {
    static const VUN_UTF16 fn[] = u"NiPGetServByName";
    const unsigned char logFlag = (niTraceMask.load() & NI_TRC_SERV_LOOKUP) ? 1 : 0;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // The same service may have different ports for TCP and UDP; this asks for the stream one.
    hints.ai_socktype = SOCK_STREAM;
    char name[32];
    // The room is 32 bytes with the terminator. A longer name is reported as unknown instead of
    // being cut, since the shortened name could belong to another service.
    if (!toUtf8(serv, name, sizeof name))
        return NiPGetServInfoError(fn, u"getaddrinfo", EAI_NONAME, serv, logFlag, recordError);
    struct addrinfo* answer = nullptr;
    // Without a host the answers carry loopback addresses. Only the port matters, and the first
    // answer is enough for it.
    int rc = getaddrinfo(nullptr, name, &hints, &answer);
    if (rc != 0) return NiPGetServInfoError(fn, u"getaddrinfo", rc, serv, logFlag, recordError);
    NiPTraceAddressInfo(answer, serv, tfh, 3);
    int result = 0;
    if (answer == nullptr) {
        ErrSet(NI_COMPNAME_STR, NI_VERSION, kUxFile, __LINE__, NI_EINTERN_STR, NIEINTERN,
               u"%s: result for '%s' is NULL", fn, serv);
        uxErrLine(out(tfh), __LINE__, u"%s: result for '%s' is NULL\n", fn, serv);
        result = NIEINTERN;
    } else if (answer->ai_family == AF_INET) {
        *netPort = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_port;
    } else if (answer->ai_family == AF_INET6) {
        *netPort = reinterpret_cast<const sockaddr_in6*>(answer->ai_addr)->sin6_port;
    } else {
        result = intern(__LINE__, u"%s: invalid family %d", fn, answer->ai_family);
        uxErrLine(out(tfh), __LINE__, u"%s: invalid family %d\n", fn, answer->ai_family);
    }
    // Must wait until here, because the port is read straight out of the answer.
    if (answer != nullptr) freeaddrinfo(answer);
    return result;
}

// Takes the port in network byte order. A port without a service name gives NIESERV_UNKNOWN, never
// its own digits as a name.
int NiPGetServByPort(uint16_t netPort, VUN_UTF16* buf, unsigned bufLen, std::atomic<TRACE_HANDLE>* tfh,
                     unsigned char recordError) {
    static const VUN_UTF16 fn[] = u"NiPGetServByPort";
    const unsigned char logFlag = (niTraceMask.load() & NI_TRC_PORT_LOOKUP) ? 1 : 0;
    // Only the port is of interest, so the address stays zero and no host name is asked for below.
    struct sockaddr_in s4 {};
    s4.sin_family = AF_INET;
    s4.sin_port = netPort;
    char name[32];
    // Five digits and a terminator, just enough for 65535.
    VUN_UTF16 portText[6];
    sprintf_sU16(portText, 6, u"%u", unsigned(ntohs(netPort)));
    int rc =
        getnameinfo(reinterpret_cast<sockaddr*>(&s4), sizeof s4, nullptr, 0, name, sizeof name, NI_NAMEREQD);
    if (rc != 0) return NiPGetServInfoError(fn, u"getnameinfo", rc, portText, logFlag, recordError);
    // getnameinfo answers a port it has no name for with the number itself, whatever NI_NAMEREQD
    // says about hosts. "50123" is digits to the end and counts as unknown, while a name such as
    // "9pfs" stops at the p and is kept.
    if (std::isdigit(static_cast<unsigned char>(name[0]))) {
        char* end = nullptr;
        long v = std::strtol(name, &end, 10);
        if (*end == 0 && v >= 0 && v <= 65535)
            return NiPGetServInfoError(fn, u"getnameinfo", 0, portText, logFlag, recordError);
    }
    VUN_UTF16 wide[32];
    toUcs(name, wide, 32);
    size_t n = std::strlen(name);
    // Same rule as in NiPGetHostByAddr: one place more than the name's length is needed, and a
    // buffer that is too small isn't written to.
    if (n >= bufLen) {
        uxErrLine(out(tfh), __LINE__, u"NiPGetServByPort: name '%s' too long (%d>=%d)\n", wide, int(n),
                  int(bufLen));
        return NIETOO_SMALL;
    }
    strcpy_sU16(buf, bufLen, wide);
    traceTo(out(tfh), 3, u"%s: servname of %s is '%s'\n", fn, portText, buf);
    return 0;
}
