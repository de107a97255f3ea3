// Reading hops out of route packets and listing them.
#include <cstring>

#include "names/names_cache.h"
#include "ni/api/ni_calls.h"
#include "ni/route/route_support.h"

using namespace niroute;

namespace {

// Length of the zero-terminated string at from, terminator included, looked
// for inside [from, end) only; end - from + 1 when it has none there.
uint32_t measured(const unsigned char* data, uint32_t from, uint32_t end) {
    if (from >= end) return 1;
    const void* z = std::memchr(data + from, 0, end - from);
    // Without a terminator the result is one byte more than is left, so start plus result always
    // lands behind end and the caller's range checks refuse the entry. With from 4 and end 10 the
    // result is 7, and 4 + 7 = 11 exceeds 10.
    return z == nullptr ? end - from + 1
                        : static_cast<uint32_t>(static_cast<const unsigned char*>(z) - data) - from + 1;
}

// Zero-extends each byte and silently cuts a longer text at max. The buffer must hold max + 1
// units, because the terminator goes behind the copied ones.
void widen(VUN_UTF16* out, const unsigned char* in, uint32_t len, uint32_t max) {
    const uint32_t n = len < max ? len : max;
    for (uint32_t i = 0; i < n; ++i) out[i] = in[i];
    out[n] = 0;
}

// Both family bits set, or neither, mean no filter, so a protocol of 0 accepts either family.
NiProtoFam filterOf(int protocol) {
    switch (protocol & (NI_PROTO_FAM_IPv4 | NI_PROTO_FAM_IPv6)) {
        case NI_PROTO_FAM_IPv4:
            return NiProtoFam::IPv4;
        case NI_PROTO_FAM_IPv6:
            return NiProtoFam::IPv6;
        default:
            return NiProtoFam::Unspec;
    }
}

int invalidRoute(NI_TRACE_REF trace, int line, const VUN_UTF16* format, const VUN_UTF16* fn, int a, int b,
                 int c = 0, int d = 0, int e = 0) {
    // The error record gets only the fixed text; the offsets and lengths that explain the refusal
    // go to the trace line.
    ni_internal::niErrSetAt(kRouteFile, line, NIEINVAL, u"%s: invalid route received", fn);
    errLine(trace, line, format, fn, a, b, c, d, e);
    return NIEINVAL;
}

}  // namespace

int NiBufIRouteGetNext(ni_iroute* route, uint32_t* offset, int protocol, NI_TRACE_REF trace, VUN_UTF16* host,
                       VUN_UTF16* serv, VUN_UTF16* password, NI_NODEADDR* addr, uint16_t* netPort,
                       unsigned char* hopsBefore, unsigned char strip) {
    static const VUN_UTF16 fn[] = u"NiBufIRouteGetNext";
    const uint32_t L = NiRouteGet32(route->length);
    const uint32_t off = *offset;
    unsigned char* const d = route->data;
    // The length comes from the peer: nothing is read past the entry area.
    if (L > NI_ROUTE_MAX_ENTRIES_LEN)
        return invalidRoute(trace, __LINE__, u"%s: invalid route received (%d>%d)\n", fn, int(L),
                            int(NI_ROUTE_MAX_ENTRIES_LEN));
    if (off >= L)
        return invalidRoute(trace, __LINE__, u"%s: invalid route received (%d;%d)\n", fn, int(off), int(L));
    const uint32_t h = measured(d, off, L);
    // Equality is refused here and for the service because another string must still follow. Only
    // the password's terminator may be the last byte of the entry area, hence the plain > in its
    // check.
    if (off + h >= L)
        return invalidRoute(trace, __LINE__, u"%s: invalid route received (%d;%d;%d)\n", fn, int(off), int(h),
                            int(L));
    const uint32_t s = measured(d, off + h, L);
    if (off + h + s >= L)
        return invalidRoute(trace, __LINE__, u"%s: invalid route received (%d;%d;%d;%d)\n", fn, int(off),
                            int(h), int(s), int(L));
    const uint32_t p = measured(d, off + h + s, L);
    if (off + h + s + p > L)
        return invalidRoute(trace, __LINE__, u"%s: invalid route received (%d;%d;%d;%d;%d)\n", fn, int(off),
                            int(h), int(s), int(p), int(L));
    if (hopsBefore != nullptr && route->remaining > route->entries)
        return invalidRoute(trace, __LINE__, u"%s: invalid route received (%d;%d)\n", fn,
                            int(route->remaining), int(route->entries));

    uint32_t next = off + h + s + p;
    VUN_UTF16 ownHost[NI_ROUTE_HOST_LEN], ownServ[NI_ROUTE_SERV_LEN];
    if (host == nullptr) host = ownHost;
    if (serv == nullptr) serv = ownServ;
    widen(host, d + off, h - 1, NI_ROUTE_HOST_LEN - 1);
    widen(serv, d + off + h, s - 1, NI_ROUTE_SERV_LEN - 1);
    if (password != nullptr) widen(password, d + off + h + s, p - 1, NI_ROUTE_PASSWORD_LEN - 1);
    // Removes the password text but keeps its terminator, so the entry still has three strings.
    // For "a", "b", "pw" with L = 7, at is 4 and p is 3: the terminator moves from byte 6 to byte
    // 4, the two bytes freed at the end are wiped, and both the length and next drop to 5. The
    // password was copied out above, before its bytes are overwritten.
    if (strip != 0 && p > 1) {
        const uint32_t at = off + h + s;
        std::memmove(d + at, d + at + p - 1, L - (at + p - 1));
        NiIRouteWipe(d + L - (p - 1), p - 1);
        NiRoutePut32(route->length, L - (p - 1));
        next -= p - 1;
    }
    *offset = next;
    if (addr != nullptr) {
        *addr = NiIsIPv6Activated() != 0 ? NI_ADDR_ANY_I6_INIT : NI_ADDR_ANY_I4_INIT;
        // The caller's offset has already moved on and a strip is already done, so a failed lookup
        // still leaves *offset behind this entry, with the host and service texts filled in.
        if (int rc = NiIGetNodeAddr(host, filterOf(protocol), addr, NiLookupMode::Cached, trace); rc != 0)
            return rc;
    }
    if (netPort != nullptr) {
        *netPort = 0;
        if (int rc = NiIGetServNo(serv, netPort, NiLookupMode::Cached, trace); rc != 0) return rc;
    }
    if (hopsBefore != nullptr)
        *hopsBefore = static_cast<unsigned char>(route->entries - route->remaining - 1);
    return 0;
}

int NiBufIRouteToTable(unsigned* count, ni_iroute* route, NI_ROUTE_TABLE* rows, unsigned nrows,
                       NI_TRACE_REF trace) {
    static const VUN_UTF16 fn[] = u"NiBufIRouteToTable";
    const uint32_t cur = NiRouteGet32(route->offset);
    // Passed hops write their service one row further down, so nothing else would set the service
    // of the first row.
    if (nrows > 0) rows[0].service[0] = 0;
    const unsigned total = route->entries;
    *count = total;
    unsigned row = 0;
    int nextRow = -1;  // the row filled from the entry at the current offset
    uint32_t off = 0;
    // The walk starts at the first entry, not at the current offset, so hops already passed are
    // listed too. k counts the entries left including this one: with 5 entries and 3 rows, k = 5
    // and 4 are read but skipped, and k = 3, 2, 1 fill rows 0 to 2.
    for (unsigned k = total; k >= 1; --k) {
        const uint32_t at = off;
        const bool passed = cur > at;
        VUN_UTF16 host[NI_ROUTE_HOST_LEN], serv[NI_ROUTE_SERV_LEN];
        if (int rc =
                NiBufIRouteGetNext(route, &off, 0, trace, host, serv, nullptr, nullptr, nullptr, nullptr, 0);
            rc != 0) {
            errLine(trace, __LINE__, u"%s: NiBufIRouteGetNext failed (rc=%d)\n", fn, rc);
            return rc;
        }
        if (k > nrows) continue;  // a short table keeps the last entries
        if (passed) {
            // A router may leave the address it came from, behind a blank.
            NI_NODEADDR a;
            if (host[0] == u' ' && NiStrToAddr(&a, host + 1) == 0)
                strcpyU16(rows[row].hostname, host + 1);
            else
                rows[row].hostname[0] = 0;
            ++row;
            // The service belongs to the following row, which may not exist after the last entry.
            // The first hop not yet passed overwrites it with its own service.
            if (row < nrows) strcpyU16(rows[row].service, serv);
        } else {
            // Stays -1 when all hops are passed or the next one was skipped for lack of rows; then
            // no row is marked in the trace.
            if (at == cur) nextRow = static_cast<int>(row);
            strcpyU16(rows[row].hostname, host);
            strcpyU16(rows[row].service, serv);
            ++row;
        }
    }
    if (ct_level >= 2) {
        const unsigned shown = total < nrows ? total : nrows;
        traceAt(trace, 2, u"%s result from total %d entries:\n", fn, int(total));
        traceAt(trace, 2, u"%-20s/%-*s\n", u"hostname", 32, u"service");
        for (unsigned i = 0; i < shown; ++i)
            traceAt(trace, 2, u"%-20s/%-*s%s", rows[i].hostname, 32, rows[i].service,
                    int(i) == nextRow ? u"< next\n" : u"\n");
        traceAt(trace, 2, u"\n");
    }
    return 0;
}
