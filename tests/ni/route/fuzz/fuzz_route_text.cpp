// Fuzz target for route strings. First byte 0: the rest is any UTF-16 text,
// given to the packet builder, the masking and the rewriting. Otherwise the
// rest drives a generated route whose passwords use units found nowhere else
// in it: no password unit may survive the masking, and the rewritten route
// must give the same hops apart from its target.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ni/route/route.h"

namespace {

struct Entry {
    std::u16string host, serv, password;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> hops(const VUN_UTF16* text, bool* ok) {
    auto r = std::make_unique<ni_iroute>();
    std::vector<Entry> out;
    *ok = NiBufIHostToRoute(text, u"", 0, nullptr, r.get()) == 0;
    uint32_t off = 0;
    for (unsigned i = 0; *ok && i < r->entries; ++i) {
        VUN_UTF16 h[NI_ROUTE_HOST_LEN], s[NI_ROUTE_SERV_LEN], p[NI_ROUTE_PASSWORD_LEN];
        if (NiBufIRouteGetNext(r.get(), &off, 0, nullptr, h, s, p, nullptr, nullptr, nullptr, 0) != 0)
            abort();
        out.push_back({h, s, p});
    }
    return out;
}

std::u16string generated(const uint16_t* u, size_t n) {
    std::u16string t;
    for (size_t i = 0; i < n; ++i) {
        const unsigned v = u[i];
        t += u"/H/";
        for (unsigned k = 0; k < (v >> 5) % 6; ++k) t += static_cast<char16_t>(u'a' + (v + k) % 26);
        if (v & 1) t += u"/S/" + std::u16string(1 + (v >> 3) % 4, u'1');
        if (v & 6) {
            t += (v & 2) ? u"/P/" : u"/W/";
            for (unsigned k = 0; k < 1 + (v >> 9) % 20; ++k)
                t += static_cast<char16_t>(0x100 + (v + k) % 0x100);
        }
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const size_t n = (size - 1) / 2;
    std::vector<uint16_t> units(n);
    if (n > 0) std::memcpy(units.data(), data + 1, n * 2);
    std::u16string text;
    if (mode == 0)
        text.assign(units.begin(), units.end());
    else
        text = generated(units.data(), n);
    const size_t zero = text.find(u'\0');
    if (zero != std::u16string::npos) text.resize(zero);
    // Exactly sized copies, so that a read past the terminator is caught.
    auto in = std::make_unique<VUN_UTF16[]>(text.size() + 1);
    std::memcpy(in.get(), text.c_str(), (text.size() + 1) * 2);

    auto r = std::make_unique<ni_iroute>();
    NiBufIHostToRoute(in.get(), u"3300", 0, nullptr, r.get());
    const unsigned len = static_cast<unsigned>(text.size() + 1 + (mode % 8));
    auto masked = std::make_unique<VUN_UTF16[]>(len);
    if (NiSecStr2(in.get(), masked.get(), len) != 0) abort();
    if (mode != 0)
        for (size_t i = 0; masked[i] != 0; ++i)
            if (masked[i] >= 0x100) abort();

    const unsigned room = static_cast<unsigned>(text.size() * 2 + 64);
    auto rewritten = std::make_unique<VUN_UTF16[]>(room);
    std::memcpy(rewritten.get(), in.get(), (text.size() + 1) * 2);
    const int rc = NiModifyRoute(rewritten.get(), room, u"target", u"svc");
    if (mode != 0 && rc == 0) {
        bool okBefore = false, okAfter = false;
        auto before = hops(in.get(), &okBefore);
        auto after = hops(rewritten.get(), &okAfter);
        if (!okBefore || !okAfter || before.size() != after.size() || before.empty()) abort();
        before.back().host = u"target";
        before.back().serv = u"svc";
        if (before != after) abort();
    }
    return 0;
}
