// Route strings and route packets: the path to a server behind one or more
// routers, the packet the first router is sent, and the public calls that
// list, mask and rewrite routes.
#pragma once

#include <cstdint>

#include "names/names.h"
#include "runtime/u16string.h"

inline constexpr unsigned NI_ROUTE_HEADER_LEN = 24;
inline constexpr unsigned NI_ROUTE_MAX_ENTRIES_LEN = 10000;
inline constexpr unsigned NI_ROUTE_MAX_HOPS = 255;
inline constexpr unsigned char NI_ROUTE_VERSION = 2;
inline constexpr unsigned NI_ROUTE_HOST_LEN = 256;  // units with the terminator
inline constexpr unsigned NI_ROUTE_SERV_LEN = 32;
inline constexpr unsigned NI_ROUTE_PASSWORD_LEN = 113;
inline constexpr const char NI_ROUTE_EYECATCHER[] = "NI_ROUTE";  // 9 bytes with its zero
inline constexpr const VUN_UTF16* NI_ROUTER_DEFAULT_SERV = u"3299";

// The packet as it travels: bytes only, integers big-endian, so any buffer
// may be looked at through it.
struct ni_iroute {
    unsigned char eyecatcher[9];
    unsigned char version;
    unsigned char niVersion;
    unsigned char entries;   // entry count
    unsigned char talkmode;  // NI_MESG_IO or NI_RAW_IO
    unsigned char reserved[2];
    unsigned char remaining;  // entries from the current offset on
    unsigned char length[4];  // bytes used in data
    unsigned char offset[4];  // first entry not taken yet
    unsigned char data[NI_ROUTE_MAX_ENTRIES_LEN];
};
static_assert(sizeof(ni_iroute) == NI_ROUTE_HEADER_LEN + NI_ROUTE_MAX_ENTRIES_LEN);

inline uint32_t NiRouteGet32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void NiRoutePut32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
// Bytes of the packet on the wire.
inline unsigned NiRouteWireLen(const ni_iroute* r) { return NI_ROUTE_HEADER_LEN + NiRouteGet32(r->length); }

struct NI_ROUTE_TABLE {
    VUN_UTF16 hostname[NI_ROUTE_HOST_LEN];
    VUN_UTF16 service[NI_ROUTE_SERV_LEN];
};

struct NI_ROUTE_HOP {
    VUN_UTF16 hostname[NI_ROUTE_HOST_LEN];
    NI_NODEADDR nodeaddr;
    VUN_UTF16 service[NI_ROUTE_SERV_LEN];
    uint16_t servno;  // host byte order
    VUN_UTF16 password[NI_ROUTE_PASSWORD_LEN];
    int src_entries;
    int rst_entries;
};

// ---- packets (internal to NI)

int NiBufIHostToRoute(const VUN_UTF16* hostOrRoute, const VUN_UTF16* serv, unsigned char talkmode,
                      NI_TRACE_REF trace, ni_iroute* route);
int NiBufIAddRouteEntry(const VUN_UTF16* host, const VUN_UTF16* serv, const VUN_UTF16* password,
                        NI_TRACE_REF trace, ni_iroute* route);
// Reads the entry at *offset of a packet whose entries length is at most
// 10000 and whose 24 + length bytes are all readable.
int NiBufIRouteGetNext(ni_iroute* route, uint32_t* offset, int protocol, NI_TRACE_REF trace, VUN_UTF16* host,
                       VUN_UTF16* serv, VUN_UTF16* password, NI_NODEADDR* addr, uint16_t* netPort,
                       unsigned char* hopsBefore, unsigned char strip);
int NiBufIRouteToTable(unsigned* count, ni_iroute* route, NI_ROUTE_TABLE* rows, unsigned nrows,
                       NI_TRACE_REF trace);

// Takes the hop at the current offset: offset behind it, remaining one lower.
void NiIRouteTakeHop(ni_iroute* route, uint32_t newOffset);

// Clears a packet or text that may hold passwords; the compiler keeps it.
void NiIRouteWipe(void* p, size_t bytes);

// ---- public calls

int NiRouteToTable(unsigned* pCount, const VUN_UTF16* pRouteString, NI_ROUTE_TABLE* pRouteTable,
                   int tableSize);
int NiSecStr2(const VUN_UTF16* pInStr, VUN_UTF16* pSecStr, unsigned bufferLen);
int NiModifyRoute(VUN_UTF16* pRouteString, unsigned bufferLen, const VUN_UTF16* pHostName,
                  const VUN_UTF16* pServName);
int NiRouteGetNext(void* pRouteData, unsigned length, NI_ROUTE_HOP* pHop, unsigned char resolve);
