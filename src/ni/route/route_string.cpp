// Route strings into route packets.
#include <string.h>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "ni/route/route_support.h"

using namespace niroute;

// A plain memset on memory about to be freed or to go out of scope may be dropped by the
// optimizer; explicit_bzero is not.
void NiIRouteWipe(void* p, size_t bytes) { explicit_bzero(p, bytes); }

// The caller must have checked that a hop is left, since taking one from a count of 0 would wrap
// the byte to 255.
void NiIRouteTakeHop(ni_iroute* route, uint32_t newOffset) {
    NiRoutePut32(route->offset, newOffset);
    route->remaining = static_cast<unsigned char>(route->remaining - 1);
}

namespace niroute {

// The allocation may fail without any report here, so users test get() before they write to it.
SecretText::SecretText(size_t units) : p_(mallocU(units)), units_(units) {}

SecretText::~SecretText() {
    if (p_ == nullptr) return;
    NiIRouteWipe(p_, units_ * sizeof *p_);
    std::free(p_);
}

}  // namespace niroute

namespace {

using Text = std::u16string_view;

// Gives the index of the leading slash, so the text behind a marker starts at the result + 3. Only
// the upper-case letter passed in matches.
size_t findMarker(Text s, char16_t kind, size_t from = 0) {
    const char16_t m[3] = {u'/', kind, u'/'};
    return s.find(Text(m, 3), from);
}

bool holdsPasswordMarker(Text s) {
    return findMarker(s, u'P') != Text::npos || findMarker(s, u'W') != Text::npos;
}

// A service as it may be traced: masked, cut to a service's length.
void maskedPrefix(const VUN_UTF16* text, VUN_UTF16 (&out)[NI_ROUTE_SERV_LEN]) {
    VUN_UTF16 cut[NI_ROUTE_SERV_LEN];
    // Cutting comes first because NiSecStr2 refuses a text that does not fit its buffer together
    // with the terminator.
    strncpy_sU16(cut, NI_ROUTE_SERV_LEN, text, NI_ROUTE_SERV_LEN - 1);
    NiSecStr2(cut, out, NI_ROUTE_SERV_LEN);
}

// Yields one byte per unit, which is why NiBufIAddRouteEntry can count the space it needs in
// units.
unsigned char sevenBit(VUN_UTF16 c) { return c > 127 ? '#' : static_cast<unsigned char>(c); }

// One hop of a route string cut into its parts; the views point into the
// working copy, which the caller terminates part by part.
struct Hop {
    Text host, serv, password;
};

}  // namespace

// Appends one entry as three zero-terminated strings: "gw", "99" and an empty password take 3 + 3
// + 1 = 7 bytes. Both refusals come before the first write, so a failed call leaves the route as
// it was.
int NiBufIAddRouteEntry(const VUN_UTF16* host, const VUN_UTF16* serv, const VUN_UTF16* password,
                        NI_TRACE_REF trace, ni_iroute* route) {
    static const VUN_UTF16 fn[] = u"NiBufIAddRouteEntry";
    const size_t hl = strlenU16(host), sl = strlenU16(serv), pl = strlenU16(password);
    const size_t need = hl + 1 + sl + 1 + pl + 1;
    const uint32_t used = NiRouteGet32(route->length);
    // The subtraction is unsigned and relies on the length already in the route not exceeding the
    // limit.
    if (need > NI_ROUTE_MAX_ENTRIES_LEN - used)
        return fail(trace, __LINE__, NIETOO_SMALL, u"%s: not enough space (%d>%d-%d)", fn, int(need),
                    int(NI_ROUTE_MAX_ENTRIES_LEN), int(used));
    // The counts are single bytes: a 256th entry would wrap them.
    if (route->entries >= NI_ROUTE_MAX_HOPS)
        return fail(trace, __LINE__, NIETOO_SMALL, u"%s: too many hops (%d>%d)", fn, int(route->entries) + 1,
                    int(NI_ROUTE_MAX_HOPS));
    unsigned char* p = route->data + used;
    for (const VUN_UTF16* part : {host, serv, password}) {
        while (*part != 0) *p++ = sevenBit(*part++);
        *p++ = 0;
    }
    ++route->entries;
    ++route->remaining;
    NiRoutePut32(route->length, static_cast<uint32_t>(used + need));
    return 0;
}

int NiBufIHostToRoute(const VUN_UTF16* hostOrRoute, const VUN_UTF16* serv, unsigned char talkmode,
                      NI_TRACE_REF trace, ni_iroute* route) {
    static const VUN_UTF16 fn[] = u"NiBufIHostToRoute";
    // NiBufIAddRouteEntry adds to the length and both counts, so they have to start at zero, as
    // does the offset of the next hop.
    std::memset(route, 0, sizeof *route);
    std::memcpy(route->eyecatcher, NI_ROUTE_EYECATCHER, sizeof route->eyecatcher);
    route->version = NI_ROUTE_VERSION;
    route->niVersion = NI_VERSION;
    route->talkmode = talkmode;
    // A text without a leading "/H/" is taken whole as a host name and becomes a route of one hop
    // without a password.
    if (strncmpU16(hostOrRoute, u"/H/", 3) != 0)
        return NiBufIAddRouteEntry(hostOrRoute, serv, u"", trace, route);

    const size_t len = strlenU16(hostOrRoute);
    SecretText copy(len + 1);
    if (copy.get() == nullptr) {
        const int bytes = static_cast<int>((len + 1) * sizeof(VUN_UTF16));
        ni_internal::locatedLineAt(kRouteFile, DpSysErr, handleOf(trace), __LINE__,
                                   u"%s: malloc failed for %d bytes\n", fn, bytes);
        ni_internal::niErrSetAt(kRouteFile, __LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn,
                                bytes);
        return NIEINTERN;
    }
    std::memcpy(copy.get(), hostOrRoute, (len + 1) * sizeof(VUN_UTF16));
    if (ct_level >= 2) {
        // A failed allocation here costs only the trace line; the conversion goes on.
        SecretText masked(len + 1);
        if (masked.get() != nullptr) {
            NiSecStr2(hostOrRoute, masked.get(), static_cast<unsigned>(len + 1));
            traceAt(trace, 2, u"RouteString <%s>\n", masked.get());
        }
    }

    VUN_UTF16* const text = copy.get();
    const Text all(text, len);
    const size_t servLen = strlenU16(serv);
    std::optional<Text> carried;  // a "/W/" password for the next hop
    // Each round handles the text between two "/H/" markers. In "/H/gw/S/99/W/pw/H/srv" the first
    // round has start 3 and cut 15 and adds gw, 99 and no password, while "pw" is carried. The
    // second starts at 18, is the last, and adds srv with the serv parameter and the password
    // "pw".
    for (size_t start = 3;;) {
        size_t cut = findMarker(all, u'H', start);
        const bool last = cut == Text::npos;
        if (last) cut = len;
        const Text hop = all.substr(start, cut - start);
        Hop h;
        const size_t s = findMarker(hop, u'S');
        h.host = s == Text::npos ? hop : hop.substr(0, s);
        h.serv = s == Text::npos ? Text() : hop.substr(s + 3);
        // Markers are looked for behind the start of the service, or of the host.
        Text& tail = s == Text::npos ? h.host : h.serv;
        size_t p = Text::npos;
        // A carried password wins. A "/P/" in the same hop is then not cut off, and the marker
        // check below refuses the route.
        if (carried) {
            h.password = *carried;
        } else if ((p = findMarker(tail, u'P')) != Text::npos) {
            h.password = tail.substr(p + 3);
            tail = tail.substr(0, p);
        }
        carried.reset();
        // Behind a "/P/" the rest of the hop is password, so a "/W/" in there is not looked for.
        if (p == Text::npos) {
            if (const size_t w = findMarker(tail, u'W'); w != Text::npos) {
                // After the last hop there is nobody to carry the password to; it is cut off and
                // dropped.
                if (!last) carried = tail.substr(w + 3);
                tail = tail.substr(0, w);
            }
        }
        // A marker left in the host or service would send the password to the
        // resolver or to the router as a name.
        if (holdsPasswordMarker(h.host) || holdsPasswordMarker(h.serv))
            return fail(trace, __LINE__, NIEINVAL, u"%s: invalid route string", fn);
        // Terminate the parts in the copy: each is followed by a marker or the end.
        auto terminated = [](Text t) {
            // Overwrites the first slash of the marker behind the part. That does no harm to the
            // search, which goes on at cut + 3, behind the marker.
            const_cast<VUN_UTF16*>(t.data())[t.size()] = 0;
            return t.data();
        };
        VUN_UTF16 defaultServ[5];
        const VUN_UTF16* hostZ = terminated(h.host);
        const VUN_UTF16* servZ;
        // Without a "/S/" the view h.serv has no data pointer, so it must not reach terminated.
        // The last hop takes the caller's service, earlier hops the router default.
        if (s != Text::npos)
            servZ = terminated(h.serv);
        else if (last)
            servZ = serv;
        else
            servZ = strcpyU16(defaultServ, NI_ROUTER_DEFAULT_SERV);
        const VUN_UTF16* passZ = h.password.empty() ? u"" : terminated(h.password);
        // Only traced: the service in the route string wins. The comparison covers servLen units,
        // so an empty serv parameter never counts as different.
        if (last && s != Text::npos && strncmpU16(servZ, serv, servLen) != 0 && ct_level >= 2) {
            VUN_UTF16 shownRoute[NI_ROUTE_SERV_LEN], shownParam[NI_ROUTE_SERV_LEN];
            maskedPrefix(servZ, shownRoute);
            maskedPrefix(serv, shownParam);
            traceAt(trace, 2, u"service in route <%s> != servname param <%s>\n", shownRoute, shownParam);
        }
        if (int rc = NiBufIAddRouteEntry(hostZ, servZ, passZ, trace, route); rc != 0) {
            errLine(trace, __LINE__, u"%s: NiBufIAddRouteEntry failed (rc=%d)\n", fn, rc);
            return rc;
        }
        if (last) break;
        start = cut + 3;
    }
    return 0;
}
