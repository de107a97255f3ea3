// Network names and addresses: the 16-byte node address, its text forms,
// masks and matching.
//
// Every address is an IPv6 address in network byte order; IPv4 is held
// IPv4-mapped (::ffff:a.b.c.d). Texts are VUN_UTF16, lengths in units.
// Ports are in host byte order in the public calls and in network byte order
// below them.
#pragma once

#include <cstdint>

#include "ni/nicodes.h"
#include "ni/nitext.h"  // NI_ERROR_STR
#include "ni/si.h"
#include "runtime/u16types.h"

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
