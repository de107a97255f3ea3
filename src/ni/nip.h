// Platform look-ups of host names, services and interface addresses. No
// state, no cache: every call asks the system. Trace arguments are the
// address of a trace-stream variable (null: the process stream).
#pragma once

#include <atomic>
#include <cstdint>

#include "names/names.h"
#include "process/dptrc.h"
#include "runtime/u16types.h"

struct addrinfo;

// Protocol bits of connect, listen and the name look-ups.
inline constexpr int NI_PROTO_FAM_UNSPEC = 0, NI_PROTO_FAM_LOCAL = 1, NI_PROTO_FAM_IPv4 = 2,
                     NI_PROTO_FAM_IPv6 = 4;

int NiPGetNodeAddrList(NI_NODEADDR* addrs, unsigned char* upFlags, unsigned maxAddrs,
                       unsigned char keepLinkLocal, unsigned* count);
int NiPGetMacAddrList(NI_MACADDR* list, unsigned maxAddrs, unsigned* count);
int NiPMyHostName(VUN_UTF16* buf, unsigned bufLen);
int NiPGetPid(uint32_t* pid);
// resolverCode (optional) receives the resolver's own code (EAI_*, 0 when it
// answered): the return codes fold every failure but an unknown name into
// NIEINTERN, and the name caches must tell a definite answer from an outage.
int NiPGetHostByName(const VUN_UTF16* host, unsigned char ipv4Only, unsigned char numericOnly,
                     NI_NODEADDR* addrs, unsigned* count, VUN_UTF16* canonName, unsigned canonLen,
                     std::atomic<TRACE_HANDLE>* tfh, int* resolverCode = nullptr);
int NiPGetHostByAddr(const NI_NODEADDR* addr, unsigned char numericOnly, VUN_UTF16* buf, unsigned bufLen,
                     std::atomic<TRACE_HANDLE>* tfh, int* resolverCode = nullptr);
int NiPGetServByName(const VUN_UTF16* serv, uint16_t* netPort, std::atomic<TRACE_HANDLE>* tfh,
                     unsigned char recordError);
int NiPGetServByPort(uint16_t netPort, VUN_UTF16* buf, unsigned bufLen, std::atomic<TRACE_HANDLE>* tfh,
                     unsigned char recordError);
int NiPGetAddrInfoError(const VUN_UTF16* label, const VUN_UTF16* systemCall, int resolverCode,
                        const VUN_UTF16* text, unsigned char logFlag);
int NiPGetServInfoError(const VUN_UTF16* label, const VUN_UTF16* systemCall, int resolverCode,
                        const VUN_UTF16* text, unsigned char logFlag, unsigned char recordError);
int NiPTraceAddressInfo(const struct addrinfo* answer, const VUN_UTF16* name, std::atomic<TRACE_HANDLE>* tfh,
                        int level);
