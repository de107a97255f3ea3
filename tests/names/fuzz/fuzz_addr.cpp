// Fuzz target for the address-text parsers: each input, as UTF-16 text (one
// unit per byte and as byte pairs), goes through every parser; what parses
// is written back and must parse to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "names/names.h"
#include "names/names_internal.h"

namespace {

// A resolver that knows nothing, so host and service texts fail fast.
int noHost(const VUN_UTF16*, bool, NI_NODEADDR*, unsigned* count, VUN_UTF16*, unsigned, int* gai) {
    *count = 0;
    *gai = 0;
    // Both outputs are zeroed before the failure is returned, so a caller that reads them after an
    // error finds defined values.
    return NIEHOST_UNKNOWN;
}
int noServ(const VUN_UTF16*, uint16_t*, bool) { return NIESERV_UNKNOWN; }
int noPort(uint16_t, VUN_UTF16*, unsigned, bool) { return NIESERV_UNKNOWN; }
int noAddr(const NI_NODEADDR*, VUN_UTF16*, unsigned, int* gai) {
    *gai = 0;
    return NIEHOST_UNKNOWN;
}
int noList(NI_NODEADDR*, unsigned, bool, unsigned* count) {
    *count = 0;
    return 0;
}
int noName(VUN_UTF16* b, unsigned) {
    b[0] = 0;
    return 0;
}
const vun::names::Resolver kNothing = {noHost, noServ, noPort, noAddr, noList, noName};

// Needs zero-terminated text. Rejected text is a normal outcome; abort() marks a broken rule
// between the parsers and the writers.
void check(const VUN_UTF16* text) {
    NI_NODEADDR addr, mask, again, againMask;
    unsigned char range = 0, v6 = 0;
    if (NiStrToAddrMask(text, &addr, &mask, &range) == VUN_O_K) {
        VUN_UTF16 out[NI_ADDRMASK_STR_LEN + 1];
        // The buffer has one unit more than the length passed on, and this marker fills it, so a
        // write past that length shows.
        out[NI_ADDRMASK_STR_LEN] = 0x55AA;
        if (NiAddrMaskToStr(&addr, &mask, out, NI_ADDRMASK_STR_LEN) != VUN_O_K) abort();
        if (out[NI_ADDRMASK_STR_LEN] != 0x55AA) abort();
        VUN_UTF16 plain[NI_NODEADDR_STR_LEN];
        if (NiAddrToStr(&addr, plain, NI_NODEADDR_STR_LEN, 1) != VUN_O_K) abort();
        // The plain form carries no mask, so only the address is compared afterwards.
        if (NiStrToAddrMask(plain, &again, &againMask, nullptr) != VUN_O_K) abort();
        if (memcmp(&again, &addr, sizeof addr) != 0) abort();
    }
    NI_NODEADDR single;
    if (NiStrToAddr(&single, text) == VUN_O_K) {
        // Whatever parses as a single address must also parse here, to the same bytes and without
        // counting as a range.
        if (NiStrToAddrMask(text, &addr, &mask, &range) != VUN_O_K || range != 0) abort();
        if (memcmp(&single, &addr, sizeof addr) != 0) abort();
    }
    NiIsStrValidIpAddr(text, &v6);
    unsigned short port = 0;
    NiStrToAddrAndPort(text, &single, &mask, &port);
    NiStrToAddrAndPort(text, &single, nullptr, nullptr);
    NiAddrStrMatch(text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static's initializer runs once, on the first input, before any parser is called.
    static bool ready = (vun::names::setResolver(&kNothing), true);
    (void)ready;
    if (size > 400) return 0;
    std::vector<VUN_UTF16> text(size + 1, 0);
    // A zero would end the text early, so bytes 31 00 32 become "1?2".
    for (size_t i = 0; i < size; ++i) text[i] = data[i] == 0 ? u'?' : data[i];
    check(text.data());
    std::vector<VUN_UTF16> pairs(size / 2 + 1, 0);
    for (size_t i = 0; i + 1 < size; i += 2) {
        // The low byte comes first: 31 00 gives u'1'. An odd last byte is dropped.
        VUN_UTF16 u = static_cast<VUN_UTF16>(data[i] | data[i + 1] << 8);
        pairs[i / 2] = u == 0 ? u'?' : u;
    }
    check(pairs.data());
    return 0;
}
