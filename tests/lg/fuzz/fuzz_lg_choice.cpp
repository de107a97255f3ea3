// Any bytes as a group's servers and their admin-storage data: the
// favourite type, then per server 16 bytes (quality, delta, mask, dia_wp)
// and a 41-unit short text. Reread preparation and 64 lookups; UBSan sees
// any overflow of the quality arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lg/lg_internal.h"

// Builds a load-balanced group from the input, prepares it once and then alternates choosing a
// server with updating that server's quality, so later lookups work on changed values. It traps on
// an index outside -1 to count - 1 and on an address without its final zero. The group only
// borrows the vector's records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    // With a 41-unit text a server takes 16 + 82 = 98 bytes, so inputs under 102 bytes hold none.
    constexpr size_t kServer = 16 + 2 * (LG_IPTEXT_LEN - 1);
    LG_LIST e{};
    std::memcpy(&e.fav_type, data, 4);
    const size_t n = (size - 4) / kServer;
    if (n == 0 || n > 64) return 0;
    std::vector<LG_ASLIST_LB> servers(n);
    for (size_t i = 0; i < n; ++i) {
        LG_ASLIST_LB& s = servers[i];
        std::memset(&s, 0, sizeof s);
        const uint8_t* p = data + 4 + i * kServer;
        std::memcpy(&s.intg[LG_INTG_QUALITY], p, 4);
        std::memcpy(&s.intg[LG_INTG_DELTA], p + 4, 4);
        std::memcpy(&s.intg[LG_INTG_GROUP_MASK], p + 8, 4);
        std::memcpy(&s.intg[LG_INTG_DIA_WP], p + 12, 4);
        std::memcpy(s.ip_text, p + 16, 2 * (LG_IPTEXT_LEN - 1));
        s.ip_text[LG_IPTEXT_LEN - 1] = 0;
        s.use_ip = p[16] & 1;
        s.snc_state = p[17] % 3;
        s.hadrstr[0] = u'1';
    }
    e.aslist = servers.data();
    e.count = static_cast<int>(n);
    e.lb_active = 1;
    // This byte is also the first of server 0's quality.
    LgIPrepareServers(&e, data[4]);
    for (int lookup = 0; lookup < 64; ++lookup) {
        // The two low bits run through the four flag combinations, 16 times each.
        const int i = LgIChooseServer(&e, (lookup & 1) != 0, (lookup & 2) != 0, -1, 0);
        if (i < -1 || i >= e.count) __builtin_trap();
        if (i < 0) continue;
        LgIUpdateQuality(&servers[static_cast<size_t>(i)]);
        VUN_UTF16 addr[LG_ADDR_LEN] = {};
        LgIServerAddr(&servers[static_cast<size_t>(i)], addr, LG_ADDR_LEN);
        if (addr[LG_ADDR_LEN - 1] != 0) __builtin_trap();
        uint16_t port = 0;
        LgIRfcPort(static_cast<unsigned>(servers[static_cast<size_t>(i)].intg[LG_INTG_DIA_WP]) & 0x1FFFF, 2,
                   &port);
    }
    for (const LG_ASLIST_LB& s : servers) LgIIsMember(s.intg[LG_INTG_GROUP_MASK], s.intg[LG_INTG_DIA_WP]);
    return 0;
}
