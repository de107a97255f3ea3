// Wakeup channel: a thread waiting in an NI select set keeps the server's
// handle in its set; other threads of the process send datagrams through
// attached clients to wake it.
#pragma once

#include <atomic>

#include "ni/ni.h"

struct NI_WAKEUP_SERVER {
    std::atomic<NITAB*> mpHdl;  // NULL once closed while clients remain
    int mSendSocket;            // the pair's sending end, duplicated for each client
    int mSocketNo;              // the receiving end's number, for trace lines after the close
    uint16_t mCntNo;
    THR_MUTEX mMutex;
};

struct NI_WAKEUP_CLIENT {
    NITAB* mpHdl;
    NI_WAKEUP_SERVER* mpServer;
};

inline constexpr unsigned char NI_WAKEUP_BYTE = 0x76;

int NiWakeupOpen(NI_WAKEUP_SERVER** ppServer);
int NiWakeupClose(NI_WAKEUP_SERVER** ppServer);
NI_HDL NiWakeupGetNiHdl(NI_WAKEUP_SERVER* pServer);
unsigned NiWakeupGetCntNo(NI_WAKEUP_SERVER* pServer);
int NiWakeupAttach(NI_WAKEUP_SERVER* pServer, NI_WAKEUP_CLIENT** ppClient);
int NiWakeupDetach(NI_WAKEUP_CLIENT** ppClient);
int NiWakeupExec(NI_WAKEUP_CLIENT* pClient);
int NiWakeupExec2(NI_WAKEUP_CLIENT* pClient, const unsigned char* data, uint32_t len);
int NiWakeupCollect(NI_WAKEUP_SERVER* pServer, uint32_t* pCount);
int NiWakeupCollect2(NI_WAKEUP_SERVER* pServer, unsigned char* buf, uint32_t len, uint32_t* pLen);
