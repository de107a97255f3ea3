// Stand-in of the name layer's host and service caches and local-host data:
// the calls the NI core makes, resolving straight through the platform
// look-ups with no cache. The name layer replaces each call with its real one
// and deletes it here.
//
// Trace arguments are the address of a trace-stream variable (&tf or an
// entry's mpTf); null means the process stream.
#pragma once

#include <atomic>
#include <cstdint>

#include "names/names.h"
#include "process/dptrc.h"
#include "runtime/u16types.h"

using NI_TRACE_REF = std::atomic<TRACE_HANDLE>*;

// Host text (name or numeric) to an address; protocol 0 any, else NI_PROTO_FAM_IPv4/IPv6.
int NiIGetNodeAddr(const VUN_UTF16* name, int protocol, NI_NODEADDR* addr, unsigned lookupMode,
                   NI_TRACE_REF trace);
// Host name of an address (null: "localhost"); on failure the address text and the code.
int NiIGetHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, unsigned char fqdn,
                   unsigned lookupMode, NI_TRACE_REF trace);
// Service name of a port in network order; on failure the decimal port and the code.
int NiIGetServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, unsigned lookupMode,
                   NI_TRACE_REF trace);
// The own host name; NIETOO_SMALL with a cut copy when it does not fit.
int NiIGetLocalName(VUN_UTF16* buffer, unsigned bufferLen);
int NiGetLoopbackAddr(NI_NODEADDR* addr);

int NiIHSBufInit(unsigned entries, unsigned hostTtlValid, unsigned hostTtlUnknownName,
                 unsigned hostTtlUnknownAddr, unsigned servTtlValid, unsigned servTtlUnknownName,
                 unsigned servTtlUnknownPort);
int NiIHSBufRelease();
int NiIHSBufFlush();
int NiISetHSBufIndexSize(unsigned entries);
unsigned NiIGetHSBufIndexSize();
int NiISetHBufTimeout(unsigned seconds, unsigned flags);
int NiIGetHBufTimeout(unsigned* seconds, unsigned flags);
int NiISetHSBufTraceLimit(unsigned ms);
unsigned NiIGetHSBufTraceLimit();
int NiISetHSBufTimeFunc(void* func);
void* NiIGetHSBufTimeFunc();
int NiHBufPrintBuf(VUN_UTF16* buffer, int* bufferLen, unsigned char* done);

int NiILHInit();
int NiILHRelease();
void NiIFlushLocalCheckCache();
unsigned char NiILocalCheck(const NI_NODEADDR* addr, NI_TRACE_REF trace, unsigned char bindCheck);
