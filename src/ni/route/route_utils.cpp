// The public route calls: list, mask and rewrite route strings, and take the
// next hop out of a received route packet.
#include <cstring>

#include "names/names_internal.h"
#include "ni/route/route_support.h"

using namespace niroute;

namespace {

// Writes the error record and a warning line of the same text, and always returns NIEINVAL; a
// caller that needs another code ignores the result and returns its own.
template <class... Args>
int refused(int line, const VUN_UTF16* detail, Args... args) {
    ni_internal::niErrSetAt(kRouteApiFile, line, NIEINVAL, detail, args...);
    ni_internal::locatedLineAt(kRouteApiFile, DpTrcWarn, tf.load(), line,
                               ni_internal::DetailLine(detail).text, args...);
    return NIEINVAL;
}

// Writes a trace line only. A failure that needs an error record has to set it separately.
template <class... Args>
void apiErrLine(int line, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kRouteApiFile, DpTrcErr, tf.load(), line, format, args...);
}

}  // namespace

int NiSecStr2(const VUN_UTF16* pInStr, VUN_UTF16* pSecStr, unsigned bufferLen) {
    static const VUN_UTF16 fn[] = u"NiSecStr2";
    if (pInStr == nullptr) return refused(__LINE__, u"%s: parameter invalid (pInStr == NULL)", fn);
    if (pSecStr == nullptr) return refused(__LINE__, u"%s: parameter invalid (pSecStr == NULL)", fn);
    // The scan stops at bufferLen, so a result equal to it means that the text and its terminator
    // do not fit. A bufferLen of 0 is refused the same way, and pSecStr stays untouched in either
    // case.
    const size_t len = strnlenU16(pInStr, bufferLen);
    if (len >= bufferLen) {
        refused(__LINE__, u"%s: parameter invalid (strlenU(pInStr) >= bufferLen)", fn);
        return NIETOO_SMALL;
    }
    vun::names::maskRouteText(pInStr, len, pSecStr, bufferLen);
    return 0;
}

// Converts the string into a packet and lists that packet. The new packet's offset is 0, so no hop
// counts as passed and each row gets its own host and service. *pCount is the number of hops even
// when the table is shorter, which lets a caller ask for the size with a NULL table and size 0.
int NiRouteToTable(unsigned* pCount, const VUN_UTF16* pRouteString, NI_ROUTE_TABLE* pRouteTable,
                   int tableSize) {
    static const VUN_UTF16 fn[] = u"NiRouteToTable";
    if (pCount == nullptr) return refused(__LINE__, u"%s: parameter invalid (pCount == NULL)", fn);
    if (pRouteString == nullptr)
        return refused(__LINE__, u"%s: parameter invalid (pRouteString == NULL)", fn);
    if (pRouteTable == nullptr && tableSize != 0)
        return refused(__LINE__, u"%s: parameter invalid (pRouteTable == NULL && tableSize != 0)", fn);
    // Has to come before the cast to unsigned below, which would turn a negative size into a huge
    // row count.
    if (tableSize < 0) return refused(__LINE__, u"%s: parameter invalid (tableSize < 0)", fn);
    if (ct_level >= 2) {
        const size_t len = strlenU16(pRouteString);
        SecretText masked(len + 1);
        if (masked.get() == nullptr) {
            const int bytes = static_cast<int>((len + 1) * sizeof(VUN_UTF16));
            ni_internal::locatedLineAt(kRouteApiFile, DpSysErr, tf.load(), __LINE__,
                                       u"%s: malloc failed for %d bytes\n", fn, bytes);
            ni_internal::niErrSetAt(kRouteApiFile, __LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn,
                                    bytes);
            return NIEINTERN;
        }
        NiSecStr2(pRouteString, masked.get(), static_cast<unsigned>(len + 1));
        ni_internal::traceLine(2, u"%s: got '%s'\n", fn, masked.get());
    }
    // The packet holds the passwords in clear, so it is wiped on each way out.
    ScopedRoute packet;
    if (int rc = NiBufIHostToRoute(pRouteString, u"", NI_MESG_IO, &tf, &packet.r); rc != 0) return rc;
    return NiBufIRouteToTable(pCount, &packet.r, pRouteTable, static_cast<unsigned>(tableSize), &tf);
}

// Replaces host and service of the last hop and writes the route back into the same buffer. A
// plain host name counts as a single hop and comes back as "/H/" host "/S/" service. pHostName and
// pServName must not point into pRouteString, which is overwritten before they are read.
int NiModifyRoute(VUN_UTF16* pRouteString, unsigned bufferLen, const VUN_UTF16* pHostName,
                  const VUN_UTF16* pServName) {
    static const VUN_UTF16 fn[] = u"NiModifyRoute";
    if (pRouteString == nullptr)
        return refused(__LINE__, u"%s: parameter invalid (pRouteString == NULL)", fn);
    if (pHostName == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHostName == NULL)", fn);
    if (pServName == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServName == NULL)", fn);
    if (bufferLen < 32) return refused(__LINE__, u"%s: parameter invalid (bufferLen < 32)", fn);
    ScopedRoute packet;
    // The whole string is parsed before the buffer is touched, so an invalid route leaves it
    // unchanged. The way through the packet turns characters above 127 into '#'.
    if (int rc = NiBufIHostToRoute(pRouteString, u"", NI_MESG_IO, &tf, &packet.r); rc != 0) return rc;

    // Counts the terminator as well, so the next part begins at used - 1 and overwrites it.
    size_t used = 1;
    pRouteString[0] = 0;
    auto append = [&](const VUN_UTF16* marker, const VUN_UTF16* part) {
        const size_t n = strlenU16(part);
        // With bufferLen 32 and used 1, a host of 28 units just fits: 1 + 3 + 28 = 32. On a
        // failure the buffer keeps the parts appended so far, terminated.
        if (used + 3 + n > bufferLen) {
            apiErrLine(__LINE__, u"%s: buffer length %d too small for route\n", fn, int(bufferLen));
            return false;
        }
        VUN_UTF16* end = pRouteString + used - 1;
        std::memcpy(end, marker, 3 * sizeof(VUN_UTF16));
        std::memcpy(end + 3, part, n * sizeof(VUN_UTF16));
        end[3 + n] = 0;
        used += 3 + n;
        return true;
    };
    struct Entry {
        VUN_UTF16 host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN], password[NI_ROUTE_PASSWORD_LEN];
        // Runs on each return from the loop, early ones included.
        ~Entry() { NiIRouteWipe(password, sizeof password); }
    } e;
    uint32_t off = 0;
    const unsigned total = packet.r.entries;
    for (unsigned i = 0; i < total; ++i) {
        if (int rc = NiBufIRouteGetNext(&packet.r, &off, 0, &tf, e.host, e.serv, e.password, nullptr, nullptr,
                                        nullptr, 0);
            rc != 0)
            return rc;
        const bool target = i + 1 == total;
        if (!append(u"/H/", target ? pHostName : e.host)) return NIETOO_SMALL;
        // The last hop always gets a "/S/" part, even for an empty pServName; earlier hops get one
        // only when their service is not empty.
        if ((target || e.serv[0] != 0) && !append(u"/S/", target ? pServName : e.serv)) return NIETOO_SMALL;
        // Passwords come back as "/P/" of the hop they apply to, also when the string gave them as
        // "/W/" of the hop before.
        if (e.password[0] != 0 && !append(u"/P/", e.password)) return NIETOO_SMALL;
    }
    return 0;
}

int NiRouteGetNext(void* pRouteData, unsigned length, NI_ROUTE_HOP* pHop, unsigned char resolve) {
    static const VUN_UTF16 fn[] = u"NiRouteGetNext";
    if (pRouteData == nullptr) return refused(__LINE__, u"%s: parameter invalid (pRouteData == NULL)", fn);
    if (pHop == nullptr) return refused(__LINE__, u"%s: parameter invalid (pHop == NULL)", fn);
    auto* route = static_cast<ni_iroute*>(pRouteData);
    // The length is tested first, so that the eyecatcher is read only from a complete header. It
    // also keeps the subtraction further down from wrapping.
    if (length < NI_ROUTE_HEADER_LEN || std::memcmp(route->eyecatcher, NI_ROUTE_EYECATCHER, 9) != 0) {
        apiErrLine(__LINE__, u"%s: invalid request, route expected\n", fn);
        return NIEINVAL;
    }
    // The header's length is the peer's word: it must fit the entry area and
    // the bytes received.
    const uint32_t L = NiRouteGet32(route->length);
    if (L > NI_ROUTE_MAX_ENTRIES_LEN || L > length - NI_ROUTE_HEADER_LEN) {
        ni_internal::niErrSetAt(kRouteApiFile, __LINE__, NIEINVAL, u"%s: invalid route received", fn);
        apiErrLine(__LINE__, u"%s: invalid route received (%d;%d)\n", fn, int(L), int(length));
        return NIEINVAL;
    }
    // Without this check NiIRouteTakeHop would wrap the count from 0 to 255.
    if (route->remaining == 0) {
        apiErrLine(__LINE__, u"%s: no entries left in route\n", fn);
        return NIEINVAL;
    }
    // Cleared only after the header checks, so a packet refused by them leaves pHop as it was.
    // Without resolve, the address and port number stay zero.
    std::memset(pHop, 0, sizeof *pHop);
    uint32_t off = NiRouteGet32(route->offset);
    ni_internal::traceLine(2, u"%s: next entry %d\n", fn, int(off));
    uint16_t netPort = 0;
    unsigned char hopsBefore = 0;
    if (int rc = NiBufIRouteGetNext(route, &off, 0, &tf, pHop->hostname, pHop->service, pHop->password,
                                    resolve != 0 ? &pHop->nodeaddr : nullptr,
                                    resolve != 0 ? &netPort : nullptr, &hopsBefore, 0);
        rc != 0)
        return rc;
    // The caller's packet moves on only after the hop was read and, if asked for, resolved. After
    // a failed lookup the same call can be repeated for the same hop.
    NiIRouteTakeHop(route, off);
    if (resolve != 0) pHop->servno = SiNtoHs(netPort);
    pHop->rst_entries = route->remaining;
    ni_internal::traceLine(3, u"%s: hostname:%s, service:%s, rst_entries:%d, src_entries:%d\n", fn,
                           pHop->hostname, pHop->service, pHop->rst_entries, pHop->src_entries);
    return 0;
}
