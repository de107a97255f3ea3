// Stand-in: the NI core's process settings that the name layer reads, until
// the NI core's start and parameters provide them. The core replaces this
// file; its definitions keep these names and meanings.
#pragma once

#include <atomic>

#include "runtime/u16types.h"

// IP protocol usage: 0 undecided, 2 IPv4 only, 6 IPv4 and IPv6 (bit 4: IPv6 active).
extern std::atomic<int> NI_USE_IP_PROTO;
// Link-local switch: bit 1 counts 169.254.0.0/16 as link-local, bit 2 leaves
// link-local IPv6 addresses out of lists.
extern std::atomic<int> niHandleLinkLocalAddr;
