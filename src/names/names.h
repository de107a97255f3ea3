// Network names and addresses: the 16-byte node address, its text forms,
// masks and matching.
//
// Every address is an IPv6 address in network byte order; IPv4 is held
// IPv4-mapped (::ffff:a.b.c.d). Texts are VUN_UTF16, lengths in units.
// Ports are in host byte order in the public calls and in network byte order
// below them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ni/nicodes.h"
#include "ni/nitext.h"  // NI_ERROR_STR
#include "ni/si.h"
#include "process/dptrc.h"
#include "runtime/u16types.h"

// The address of a trace-stream variable (&tf or a handle's stream); null
// means the process trace.
using NI_TRACE_REF = std::atomic<TRACE_HANDLE>*;

struct NI_NODEADDR {
    unsigned char addr[16];
};

// One hardware address; nothing on this platform fills it.
struct NI_MACADDR {
    unsigned char addr[6];
};

inline constexpr NI_NODEADDR NI_ADDR_ANY_I4_INIT = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}};
inline constexpr NI_NODEADDR NI_ADDR_LOCAL_I4_INIT = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
inline constexpr NI_NODEADDR NI_ADDR_ANY_I6_INIT = {{}};
inline constexpr NI_NODEADDR NI_ADDR_LOCAL_I6_INIT = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
// The constant loopback address. The process's any address (:: once IPv6 is
// active) is the NI core's own variable, not a constant.
inline constexpr NI_NODEADDR NI_ADDR_LOCAL_INIT = NI_ADDR_LOCAL_I4_INIT;

inline constexpr const VUN_UTF16* NI_ADDR_ANY_STR_I4 = u"0.0.0.0";
inline constexpr const VUN_UTF16* NI_ADDR_LOCAL_STR_I4 = u"127.0.0.1";
inline constexpr const VUN_UTF16* NI_ADDR_ANY_STR_I6 = u"::";
inline constexpr const VUN_UTF16* NI_ADDR_LOCAL_STR_I6 = u"::1";
inline constexpr const VUN_UTF16* NI_LOCALHOST_STR = u"localhost";

inline constexpr unsigned NI_IPv4ADDR_STR_LEN = 16;
inline constexpr unsigned NI_NODEADDR_STR_LEN = 46;
inline constexpr unsigned NI_ADDRMASK_STR_LEN = 92;
inline constexpr unsigned NI_SERVNO_STR_LEN = 6;
inline constexpr unsigned NI_UDS_PATH_LEN = 108;

// ---- predicates on the bytes; the one definition of each form used in NI

// First eight bytes zero, bytes 8 to 11 00 00 FF FF.
constexpr bool NiIAddrIsMapped(const NI_NODEADDR& a) {
    for (int i = 0; i < 8; ++i)
        if (a.addr[i] != 0) return false;
    return a.addr[8] == 0 && a.addr[9] == 0 && a.addr[10] == 0xFF && a.addr[11] == 0xFF;
}
// :: or ::ffff:0.0.0.0.
constexpr bool NiIAddrIsUnspecified(const NI_NODEADDR& a) {
    for (int i = 12; i < 16; ++i)
        if (a.addr[i] != 0) return false;
    if (NiIAddrIsMapped(a)) return true;
    for (int i = 0; i < 12; ++i)
        if (a.addr[i] != 0) return false;
    return true;
}
// ::1, or IPv4-mapped 127.x.x.x.
constexpr bool NiIAddrIsLoopback(const NI_NODEADDR& a) {
    if (NiIAddrIsMapped(a)) return a.addr[12] == 127;
    for (int i = 0; i < 15; ++i)
        if (a.addr[i] != 0) return false;
    return a.addr[15] == 1;
}
constexpr bool NiIAddrEqual(const NI_NODEADDR& a, const NI_NODEADDR& b) {
    for (int i = 0; i < 16; ++i)
        if (a.addr[i] != b.addr[i]) return false;
    return true;
}

// ---- address text
int NiAddrToStr(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char flag);
const VUN_UTF16* NiAddrToStr2(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen,
                              unsigned char flag);
int NiAddrMaskToStr(const NI_NODEADDR* addr, const NI_NODEADDR* mask, VUN_UTF16* buffer, unsigned bufferLen);
int NiServToStr(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen);
const VUN_UTF16* NiServToStr2(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen);

// 1 for fe80::/64 exactly, and for IPv4-mapped 169.254.0.0/16 when the
// link-local switch's value-1 bit is set.
unsigned char NiIsAddrLinkLocal(NI_NODEADDR addr);

// ---- address parsing and matching
int NiStrToAddrMask(const VUN_UTF16* text, NI_NODEADDR* addr, NI_NODEADDR* mask, unsigned char* rangeFlag);
int NiStrToAddr(NI_NODEADDR* addr, const VUN_UTF16* text);  // output first
int NiIsStrValidIpAddr(const VUN_UTF16* text, unsigned char* isIPv6);
unsigned char NiAddrMatch(const NI_NODEADDR* a, const NI_NODEADDR* b, const NI_NODEADDR* mask);
unsigned char NiAddrStrMatch(const VUN_UTF16* textA, const VUN_UTF16* textB);
// Host alone, "host:service" or "[host]:service"; the port in host order.
int NiStrToAddrAndPort(const VUN_UTF16* text, NI_NODEADDR* addr, NI_NODEADDR* mask, unsigned short* port);
// Leading bits the two hosts' addresses share, -1 when one does not resolve.
int NiGuessDistance(const VUN_UTF16* hostA, const VUN_UTF16* hostB);

// ---- socket-level addresses (raw port in network order, the result in host order)
int NiConvSiAddr(const SI_SOCK* socket, const unsigned char* rawAddr, int addrLen,
                 const unsigned short* portIn, NI_NODEADDR* addr, unsigned short* portOut, VUN_UTF16* udsPath,
                 unsigned udsPathLen);
int NiConvSiAddr2(const SI_SOCK* socket, const void* sockAddr, int sockAddrLen, NI_NODEADDR* addr,
                  unsigned short* portOut, VUN_UTF16* udsPath, unsigned udsPathLen);

// ---- public host and service name calls (ports in host order)
int NiMyHostName(VUN_UTF16* pHostName, int bufferLen);
int NiGetOwnFQDN(VUN_UTF16* pHostName, int bufferLen, VUN_UTF16** domain);
int NiGetNodeAddrList(NI_NODEADDR* pNodeAddrList, int second, int listSize, unsigned* pFound);
int NiGetMacAddrList(NI_MACADDR* pMacAddrList, unsigned listSize, unsigned* pFound);
int NiHostToAddr(const VUN_UTF16* pHostName, NI_NODEADDR* pNodeAddr);
int NiHostToAddr2(const VUN_UTF16* pHostName, int protocol, NI_NODEADDR* pNodeAddr);
// The list is the caller's to free (free) when it is not null after the call.
int NiHostToAddr3(const VUN_UTF16* pHostName, int protocol, NI_NODEADDR** ppNodeAddrList,
                  unsigned* pListSize);
int NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr);
int NiAddrToHost2(const NI_NODEADDR* pNodeAddr, VUN_UTF16* pHostName, int bufferLen);
int NiAddrToHostCanon2(const NI_NODEADDR* pNodeAddr, VUN_UTF16* pHostName, int bufferLen);
// The own host name (null) or the given one must resolve to an address a
// listener can take; the full check also connects to itself and refuses
// loopback addresses.
int NiMyAddrVerify(const VUN_UTF16* pMyHostName, int timeout, NI_NODEADDR* pNodeAddr);
int NiMyAddrCheck(const VUN_UTF16* pMyHostName, NI_NODEADDR* pNodeAddr);
int NiServToNo(const VUN_UTF16* pServName, unsigned short* pServNo);
int NiNoToServ2(uint16_t servNo, VUN_UTF16* pServName, int bufferLen);
int NiSetHostBufTimeout(int seconds);
int NiSetHostBufTimeoutInvalid(int seconds);
int NiGetHostBufTimeout(unsigned* seconds);
int NiGetHostBufTimeoutInvalid(unsigned* seconds);

struct NI_IPv4ADDR {
    unsigned char addr[4];
};
inline NI_NODEADDR NiTransIPv4ToNode(NI_IPv4ADDR a) {
    NI_NODEADDR n = NI_ADDR_ANY_I4_INIT;
    for (int i = 0; i < 4; ++i) n.addr[12 + i] = a.addr[i];
    return n;
}
// The last four bytes; no check that the address is IPv4-mapped.
inline NI_IPv4ADDR NiTransNodeToIPv4(NI_NODEADDR n) {
    return {{n.addr[12], n.addr[13], n.addr[14], n.addr[15]}};
}
inline NI_NODEADDR NiTransRawToNode(const unsigned char* raw16) {
    NI_NODEADDR n;
    for (int i = 0; i < 16; ++i) n.addr[i] = raw16[i];
    return n;
}
inline void NiTransNodeToRaw(NI_NODEADDR n, unsigned char* raw16) {
    for (int i = 0; i < 16; ++i) raw16[i] = n.addr[i];
}
inline NI_IPv4ADDR NiTransRawToIPv4(const unsigned char* raw4) {
    return {{raw4[0], raw4[1], raw4[2], raw4[3]}};
}
inline void NiTransIPv4ToRaw(NI_IPv4ADDR a, unsigned char* raw4) {
    for (int i = 0; i < 4; ++i) raw4[i] = a.addr[i];
}

// ---- the local-address check
int NiILHInit();
int NiILHRelease();
int NiIGetLocalName(VUN_UTF16* buffer, unsigned bufferLen);
unsigned char NiILocalCheck(const NI_NODEADDR* addr, NI_TRACE_REF trace, unsigned char bindCheck);
void NiIFlushLocalCheckCache();
