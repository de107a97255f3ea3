// Accept list (connections per peer class) and per-peer trace list.
#pragma once

#include "ni/ni.h"

inline constexpr unsigned char NI_AL_TYPE_UNKNOWN = 1, NI_AL_TYPE_FRIENDLY = 2, NI_AL_TYPE_SUSPICIOUS = 3,
                               NI_AL_TYPE_INVADER = 4;

struct NI_AL_ENTRY {
    NI_NODEADDR addr;
    unsigned char type;  // 0 free
    uint16_t count;
};

int NiAlInit(uint32_t size, uint16_t maxUnknownConns, uint16_t maxFriendlyConns, uint16_t maxSuspiciousConns);
int NiAlRelease();
// Frees the accept list without its lock: only the core stop calls it, after
// every handle is closed and the locks are gone.
void NiIAlFree();
int NiAlChangeType(NI_HDL hdl, int newEntryType);
int NiAlChangeType2(const NI_NODEADDR* pPeerAddr, unsigned char newEntryType, unsigned char create);
int NiAlGetList(NI_NODEADDR** ppPeerAddrList, unsigned char** ppEntryTypeList, uint16_t** ppConnCountList,
                uint32_t* pListSize);
// The caller holds accListMutex; slot index or -1.
int NiIAlFindEntry(const NI_NODEADDR* addr, unsigned char allocate, unsigned char* newSlot);

int NiSetTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask);
int NiClearTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask);
int NiGetTraceForPeerList(NI_NODEADDR* pPeerAddrList, NI_NODEADDR* pPeerAddrMaskList, uint32_t length,
                          uint32_t* pFound);
