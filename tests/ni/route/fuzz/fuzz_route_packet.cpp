// Fuzz target for route packets from a peer: the bytes after the first are
// the packet, copied into a buffer of exactly their size so that any read
// past them is caught; hops are taken until the reader refuses. The same
// bytes in a whole packet record are listed into as many rows as the first
// byte says.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ni/route/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned rows = data[0] % 5;
    ++data;
    --size;
    auto exact = std::make_unique<unsigned char[]>(size);
    std::memcpy(exact.get(), data, size);
    NI_ROUTE_HOP hop;
    for (int i = 0; i < 300 && NiRouteGetNext(exact.get(), static_cast<unsigned>(size), &hop, 0) == 0; ++i) {
    }
    auto whole = std::make_unique<ni_iroute>();
    std::memset(whole.get(), 0, sizeof(ni_iroute));
    std::memcpy(whole.get(), data, size < sizeof(ni_iroute) ? size : sizeof(ni_iroute));
    NI_ROUTE_TABLE table[4];
    unsigned count = 0;
    NiBufIRouteToTable(&count, whole.get(), rows == 0 ? nullptr : table, rows, nullptr);
    return 0;
}
