// The buffered NI layer: reference-counted message buffers, buffered handles
// with an out-queue, and the NI control messages.
//
// Buffers
//   A NIBUFFER describes a data space. Own buffers hold header and space in one
//   block; duplicates share the data of an own or wrapped buffer; wrapped
//   buffers describe caller memory that the caller's free function releases.
//   Whoever holds a NIBUFFER* holds one reference. Buffers may be allocated,
//   duplicated and released from any thread; one buffer header is used by one
//   thread at a time.
//
// Buffered handles
//   NiBufHandle (the public connect calls) gives a handle with the extension
//   record; NiBufSend and NiBufReceive move whole messages. A handle is used by
//   one thread at a time. Time-outs are in milliseconds: negative waits
//   without limit, 0 polls once; each call keeps one deadline for all its waits.
#pragma once

#include <cstdint>

#include "ni/ni.h"

struct NIBUFFER;
using NIBUF_FREE_FUNC = void (*)(NIBUFFER** ppBuffer);
using NIBUF_ALLOC_FUNC = int (*)(NIBUFFER** ppBuffer, int length, const VUN_UTF16* text);

struct NIBUFFER {
    unsigned char* data;  // first data byte, inside the space
    uint32_t len;         // data bytes from data on
    unsigned char* space;
    uint32_t spaceLen;
    uint32_t type;      // NIBUF_OWN, NIBUF_DUP or NIBUF_WRAPPED
    uint16_t refCount;  // holders of an own or wrapped buffer
    // Own buffer: its recycle function or null; wrapped: the caller's free
    // function; duplicate: its base buffer (a NIBUFFER*).
    void* pFreeFunc;
    void* pUsrInfo;
    NIBUFFER* pNext;  // out-queue: the older neighbour
    NIBUFFER* pPrev;  // out-queue: the newer neighbour
};

inline constexpr uint32_t NIBUF_OWN = 0, NIBUF_DUP = 1, NIBUF_WRAPPED = 2;
// Largest own buffer and largest message of a new buffered handle.
inline constexpr uint32_t NIBUF_MAXALLOC = 0x800000;

// ---- buffers
// A new own buffer with room for length bytes (0 to NIBUF_MAXALLOC) in
// *ppBuffer: data = space, len 0, one reference. NIEINVAL for a null ppBuffer
// or a negative length, NIETOO_BIG above NIBUF_MAXALLOC, NIEINTERN when memory
// runs out; *ppBuffer is unchanged on failure.
int NiBufAlloc(NIBUFFER** ppBuffer, int length, const VUN_UTF16* text);
// As NiBufAlloc; when the last reference goes, recycle (may be null) receives
// the reset buffer instead of its memory being freed, and owns it from then on.
int NiBufAlloc2(NIBUFFER** ppBuffer, int length, const VUN_UTF16* text, NIBUF_FREE_FUNC recycle);
// Drops the caller's reference and clears *ppBuffer (a null *ppBuffer: nothing).
void NiBufFree(NIBUFFER** ppBuffer);
// As NiBufFree, but an own buffer's memory is freed even with a recycle function.
void NiBufFree2(NIBUFFER** ppBuffer);
// A buffer around caller memory: len length, space spaceLen bytes at pData;
// the last release calls pFreeFunc with the releasing holder's pointer, which
// normally calls NiBufUnWrap and frees the memory. NIETOO_BIG when length > spaceLen.
int NiBufWrap(NIBUFFER** ppBuffer, unsigned char* pData, int length, int spaceLen, NIBUF_FREE_FUNC pFreeFunc,
              void* pUsrInfo);
// The wrapped memory after the header is freed and *ppBuffer cleared; null for a
// buffer that is not wrapped, and (NIEINVAL) while other references to it exist.
unsigned char* NiBufUnWrap(NIBUFFER** ppBuffer);
void* NiBufGetPtr(NIBUFFER* pBuffer);
// A second header on the data of pBufferFrom (its base, when it is a duplicate).
// NIEINTERN "reference count at maximum" once 65535 holders share the data.
int NiBufDup(NIBUFFER** ppBufferTo, NIBUFFER* pBufferFrom);

// ---- buffered handle parameters (NiSetHdlParamEx / NiGetHdlParamEx)
inline constexpr unsigned char NIBUFHP_TALKMODE = 60, NIBUFHP_BUFSTAT = 61, NIBUFHP_DATASENT = 62,
                               NIBUFHP_ALLOCFUNC = 63, NIBUFHP_MAXQUEUE = 64, NIBUFHP_WARNQUEUE = 65,
                               NIBUFHP_MAXMSGLEN = 66;
inline constexpr unsigned char NI_BUFSTAT_OFF = 0, NI_BUFSTAT_ON = 1;

// ---- sending and receiving on a buffered handle
//
// NiBufSend ownership: the caller's pointer alone tells.
//   *ppBuffer NULL afterwards: NI owns the buffer (written and released, or
//     queued and released once written or when the handle closes). Results: 0;
//     NIEQUE_FULL (queued; the user queue reached its warning mark or the heap
//     limit: slow down); and failures after NI took the buffer (the out-queue or
//     the message could not be written, the select registration failed).
//   *ppBuffer unchanged: the caller still owns it and frees or resends it.
//     Results: argument refusals, a plain handle, a saved error of the handle
//     reported, NIETIMEOUT (the user queue is full).
// Never blocks past the time-out.
int NiBufSend(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout);
// One complete message in *ppBuffer (release it with NiBufFree), else NULL with
// NIETIMEOUT, NIEPING (a probe was answered), NIEACCEPT, a saved error or
// another code. Pushes pending output while it waits.
int NiBufReceive(NI_HDL hdl, NIBUFFER** ppBuffer, int timeout);
// Completes a pending connect of a buffered handle within the time-out.
int NiBufCheckPendingConn(NI_HDL hdl, int timeout);
// Messages in the whole out-queue of a buffered handle.
int NiBufGetTotalOutQueueLen(NI_HDL hdl, int* pOutQueueLen);

// ---- control messages
// Asks the peer for its NI version (a 1-byte answer) within the time-out.
int NiGetPeerVersion(NI_HDL hdl, int timeout, int* pPeerVersion);
// The table index of a handle (hdl >> 3), or -1 for an invalid handle.
int NiGetHdlTblIdx(NI_HDL hdl);

// ---- TLS on buffered handles (the TLS layer's calls installed first, see
// ni/ni_tls.h). 0 when the handshake finished, NIETIMEOUT while it runs (the
// handle's select hooks and out-queue drive it on), else the failure. A NULL
// match parameter matches the server certificate against the target host.
int NiBufSSLStartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                              int authType, void* credHdl, int timeout);
int NiBufSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void* credHdl);
