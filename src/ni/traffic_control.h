// Traffic control, datagram groups, service-number rules, the link-local test,
// the password comparison, two name-layer wrappers and the reverse-invoke
// entry points (reverse invoke is inactive here).
#pragma once

#include "ni/ni.h"

// Declares the calls that attach traffic-control settings to a connection, together with small
// name, port, address and password checks and the reverse-invoke entry points. The settings travel
// in one record, passed by const pointer to either add call, one naming the connection by table
// entry and the other by handle.
struct NI_TC_PARAM {
    int64_t checkTime;  // seconds from now
    uint64_t inOctets;
    uint64_t outOctets;
    uint32_t inMsgs;
    uint32_t outMsgs;
    void* pTcArg;
    // The callback returns nothing, so it has no return value through which to report a failure to
    // whoever calls it.
    void (*pTcFunc)(NI_HDL hdl, void* arg);
    unsigned char sslConnected;
};

int NiITcAddHdl(NITAB* pHdl, const NI_TC_PARAM* pParam);
int NiITcCheck();
int NiTcAddHdl(NI_HDL hdl, const NI_TC_PARAM* pParam);
int NiTcDelHdl(NI_HDL hdl);
int NiTcCheck();

int NiIDgHdlGroupAdm(NITAB* pHdl, const NI_NODEADDR* group, const NI_NODEADDR* ifAddr, unsigned char join);

unsigned char NiIVunServNameCheck(const VUN_UTF16* name);
unsigned char NiIVunNetServNoCheck(uint16_t netPort);
unsigned char NiIGetCalcNetServNoForServName(const VUN_UTF16* name, uint16_t* netPort);
unsigned char NiIGetCalcServNameForNetServNo(uint16_t netPort, VUN_UTF16* buffer, unsigned bufferLen);

unsigned char NiIIsAddrLinkLocal(NI_NODEADDR addr);
unsigned char NiIIsNonLocalBindActive();
int NiITimeConstPasswordCheck(const char* pRefPw, const char* pUserPw);

int NiHSBufInit(void* ignored, unsigned char ignoredFlag, unsigned hostEntries, unsigned hostTtlValid,
                unsigned hostTtlUnknownName, unsigned hostTtlUnknownAddr, unsigned servTtlValid,
                unsigned servTtlUnknownName, unsigned servTtlUnknownPort);
const VUN_UTF16* NiAddrToHost(const NI_NODEADDR* pAddr);

// A forward declaration is enough because only a pointer to the class appears below.
class NISEL_IMPL;
NITAB* NiIRiCliGetHdl();
int NiIRiCliAccept(int arg);
int NiIRiCliConnect(const NI_NODEADDR* addr, uint16_t port, int timeout, NITAB* pHdl, int* rcOut);
int NiIRiSrvPeek(NITAB* pHdl, int timeout);
// Takes the address of the atomic trace handle, not its current value, so the callee can load it
// whenever it needs it.
int NiIRiSrvAccept(NITAB* pListen, int timeout, std::atomic<TRACE_HANDLE>* tfh, unsigned flags, NITAB** out);
int NiIRiSrvProcEvent(NISEL_IMPL* set, int socketNo, const void* data);
