// The operating system's answers for names, services, interfaces and the own
// host name (the NI core's platform look-ups), behind hooks that tests
// replace; and the caches' seconds clock.
#include <ctime>

#include "names/names_internal.h"
#include "ni/nip.h"

namespace vun::names {

namespace {

// The platform look-ups hand over the resolver's own code: NIEINTERN covers
// EAI_NODATA (definite) as well as EAI_AGAIN (an outage).
int sysHostByName(const VUN_UTF16* name, bool ipv4Only, NI_NODEADDR* list, unsigned* count, VUN_UTF16* canon,
                  unsigned canonLen, int* gai) {
    return NiPGetHostByName(name, ipv4Only ? 1 : 0, 0, list, count, canon, canonLen, &tf, gai);
}

int sysHostByAddr(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, int* gai) {
    return NiPGetHostByAddr(addr, 0, buffer, bufferLen, &tf, gai);
}

int sysServByName(const VUN_UTF16* name, uint16_t* port, bool report) {
    return NiPGetServByName(name, port, &tf, report ? 1 : 0);
}

int sysServByPort(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, bool report) {
    return NiPGetServByPort(port, buffer, bufferLen, &tf, report ? 1 : 0);
}

int sysNodeAddrList(NI_NODEADDR* list, unsigned maxEntries, bool withLinkLocal, unsigned* count) {
    return NiPGetNodeAddrList(list, nullptr, maxEntries, withLinkLocal ? 1 : 0, count);
}

int sysMyHostName(VUN_UTF16* buffer, unsigned bufferLen) { return NiPMyHostName(buffer, bufferLen); }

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
