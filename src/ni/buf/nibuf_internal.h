// The buffered NI layer as the rest of NI sees it: the extension record of a
// buffered handle, its operations, the control-message reader and writers,
// and the hooks the core and the public handle calls reach it through.
#pragma once

#include <atomic>

#include "ni/buf/nibuf.h"
#include "ni/ni.h"

class NISEL_IMPL;

// Statuses of a record.
inline constexpr unsigned char NIBUF_OFF = 0, NIBUF_CONN_WAIT = 1, NIBUF_OK = 2, NIBUF_ERR = 3,
                               NIBUF_ACCEPTING = 4, NIBUF_SENDING = 5;

// A per-handle extension (none is installed by the system; only its callers exist).
struct NIBUF_EXT_FUNCS {
    int (*unwrap)(NITAB* hdl, NI_XHDL* x, void* ctx, const unsigned char* in, uint32_t inLen, int timeout,
                  unsigned char** out, uint32_t* outLen);
    int (*wrap)(NITAB* hdl, NI_XHDL* x, void* ctx, const unsigned char* in, uint32_t inLen,
                unsigned char** out, uint32_t* outLen, unsigned char* done);
    void (*release)(NITAB* hdl, NI_XHDL* x, void* ctx);
};

struct NI_XHDL {
    unsigned char mStat;
    unsigned char mTalkmode;
    unsigned char mHandshake;
    NIBUF_ALLOC_FUNC mpAllocFunc;
    void* mpExtCtx;
    const NIBUF_EXT_FUNCS* mpExtFuncs;
    uint32_t mMaxMsgLen;
    unsigned char mDataSent;
    NIBUFFER* mpOutQueue;  // newest message
    NIBUFFER* mpNextUser;  // oldest message of the user part
    NIBUFFER* mpCurrOut;   // oldest message of the ready part
    uint32_t mUserQueueLen;
    uint32_t mMaxUserQueLen;
    uint32_t mWarnUserQueLen;
    NIBUFFER* mpFragIn;   // message being received
    NIBUFFER* mpReadyIn;  // complete message, saved error copy, or the ping marker
    unsigned char mSendHdlPossible;
    NITAB* mpSendHdl;
    void* mpPassHdlData;
    NITAB* mpAcceptedHdl;
    NISEL_IMPL* mpSelSet;
    unsigned char mUserMode;
    unsigned char mSetMode;
    unsigned char mUserStat;
    unsigned char mWritable;
};

// The marker of an answered probe in mpReadyIn; never holds data, never released.
extern NIBUFFER NIPING_BUFFER;
// Process-wide bytes in own buffers and the heap limit (global parameter 30, 0 = none).
uint64_t NiBufIHeapSize();
uint32_t NiBufIHeapLimit();
extern std::atomic<bool> nibuf_newWriteFlagModeOff;

// ---- start and stop of the layer
int NiBufIInit();
int NiBufIExit();
// An external opcode hook: NIEINVAL means it does not take the opcode.
using NIBUF_OPCODE_FUNC = int (*)(NITAB* h, NI_XHDL* x, unsigned char opcode, int zero,
                                  const unsigned char* data, uint32_t len);
int NiBufISetExtFunc(void (*exitFunc)(), NIBUF_OPCODE_FUNC opCodeFunc, TRACE_HANDLE tfh);
int NiBufISetExtFunc2(void (*exitFunc)(), NIBUF_OPCODE_FUNC opCodeFunc, TRACE_HANDLE tfh,
                      unsigned char traceIt);
NIBUF_OPCODE_FUNC NiBufIExtOpCodeHook();

// ---- buffers
int NiBufIAlloc(NIBUFFER** ppBuffer, uint32_t length, const VUN_UTF16* text, TRACE_HANDLE tfh);

// ---- records (NiBufIHdlInit, NiBufISetParam, NiBufIGetParam are declared in ni.h)
int NiBufIClose(NITAB* h, NI_XHDL* x);
void NiBufISetStatus(NITAB* h, NI_XHDL* x, unsigned char stat);
int NiBufISetHS(NITAB* h, NI_XHDL* x, unsigned char on);
int NiBufISetError(NITAB* h, NI_XHDL* x, int rc);
const VUN_UTF16* NiBufIStatusText(unsigned char stat, TRACE_HANDLE tfh);
// The record of a buffered entry; NIEINVAL "(*ppBufHdl == NULL)" for a plain one.
int NiBufIGetBufHdl(NITAB* h, NI_XHDL** ppBufHdl);

// ---- control messages
// Looks at one received message: 0 data (or a version reply turned into 1 byte),
// NIEOPCODE consumed (*rc: the peer's code of an error report), NIEPING an
// answer to this handle's probe, or the failure of an answer.
int NiBufIProcMsg(NITAB* h, NI_XHDL* x, unsigned char* data, uint32_t* len, int* rc, unsigned char* version);
int NiBufISendMsg2(NITAB* h, NI_XHDL* x, int timeout, int rc, unsigned char opcode, const unsigned char* data,
                   uint32_t dataLen);
int NiBufISendMsg(NITAB* h, NI_XHDL* x, int timeout, unsigned char opcode, const unsigned char* data,
                  uint32_t dataLen);
int NiBufISendErr(NITAB* h, NI_XHDL* x, int timeout, int rc);
// The code a plain read returns for a consumed control message: the peer's
// code when it is one NI knows (else NIEINTERN), NIEPING for none.
int NiIPeerCodeResult(int peerRc);
// Control replies of a plain handle wait in a private buffer of the entry; every
// write sends them first. 0 when none remain, NIETIMEOUT, or a socket failure.
int NiIFlushCtrlReplies(NITAB* h, int timeout);
void NiIFreeCtrlReplies(NITAB* h);

// ---- handle passing
// Whether opcodes 5, 6 and 8 count on this carrier: a UNIX-domain peer of our user or root.
bool NiBufIPassAllowed(NITAB* h, NI_XHDL* x);
int NiBufIProcPassOpcode(NITAB* h, NI_XHDL* x, unsigned char opcode, const unsigned char* data, uint32_t len);
int NiBufISendSocket(NITAB* h, NI_XHDL* x, SI_SOCK* sock, uint32_t pid);
int NiBufIAcceptSentHdl(NITAB* h, NI_XHDL* x, int timeout);
// A failed take-over: the offer dropped, the handshake lowered, status OK.
void NiBufIEndAccepting(NITAB* h, NI_XHDL* x);

// ---- out-queue, send and receive
int NiBufICheckError(NITAB* h, NI_XHDL* x);
int NiBufIPrivWrite(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, const unsigned char* data, uint32_t len,
                    int timeout);
int NiBufIEmptyOutQueue(NITAB* h, NI_XHDL* x, int timeout);
int NiBufIAddToUserQueue(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, const unsigned char* data, uint32_t len);
int NiBufISendReadyQueue(NITAB* h, NI_XHDL* x, int timeout);
bool NiBufIHasReadyBuffers(NITAB* h, NI_XHDL* x);
int NiBufITryToRead(NITAB* h, NI_XHDL* x, int timeout);
void NiBufIFreeOutQueue(NITAB* h, NI_XHDL* x, const VUN_UTF16* fn);

// ---- input engine and the core's operations on buffered handles
int NiBufIIn(NITAB* h, NI_XHDL* x, int timeout);
// Input the TLS layer read off the socket but did not hand out yet is seen by
// no select: once a message is taken, the next one comes in at once (or its
// failure is saved for the caller).
void NiBufITakeTlsHeld(NITAB* h, NI_XHDL* x);
int NiBufIRead(NITAB* h, NI_XHDL* x, unsigned char* buf, int len, int timeout, int* readLen);
int NiBufIWrite(NITAB* h, NI_XHDL* x, const unsigned char* buf, int len, int timeout, int* writeLen);
int NiBufICallAlloc(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, uint32_t len, const VUN_UTF16* tag);
int NiBufICopyTo(NITAB* h, NI_XHDL* x, NIBUFFER** ppBuffer, const unsigned char* data, uint32_t len);
void NiBufIRemoveFromUserQueue(NITAB* h, NI_XHDL* x, unsigned char keep);
int NiBufIFinishHandshake(NITAB* h, NI_XHDL* x, int timeout);

// ---- handle parameters and dumps
int NiBufIGetHdlParam(NITAB* h, NI_XHDL* x, NI_PARAM_DATA* param, unsigned char* taken);
int NiBufISetHdlParam(NITAB* h, NI_XHDL* x, const NI_PARAM_DATA* param, unsigned char* taken);
void* NiBufIGetExt(NI_XHDL* x);
uint32_t NiBufIGetOutQueueLen(NI_XHDL* x);
void NiBufIDumpHdlInfo(NITAB* h, NI_XHDL* x, int level, bool head, bool misc, bool sel, bool queues);
void NiBufIDumpOutQueue(NITAB* h, NI_XHDL* x, int level);

// ---- select sets
// NiBufISelUpdate for callers that go on whatever it answers: a failure is only traced.
void NiBufISelUpdateTraced(NITAB* h, NI_XHDL* x, const VUN_UTF16* fn);
int NiBufISelUpdate(NITAB* h, NI_XHDL* x, const void* data, unsigned char forceSet,
                    unsigned char forceRemove);
void NiBufICheckRemoveBrokenHandle(NITAB* h, NI_XHDL* x);

// ---- TLS state of buffered handles
bool NiBufHasPendingSslWrite(NITAB* h);

// ---- access-list layer start and stop
int NiIAclInit();
int NiIAclExit();
