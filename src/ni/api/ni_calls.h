// The public NI call set on handles: client and server handles, message and
// raw I/O, probes, closing, queries, handle parameters, socket options,
// statistics, global parameters, error and wait calls, profile parameters.
//
// Every call that takes a handle checks it first: a negative number, an index
// at or above the table size, an entry not yet set up or free, or a stale
// generation is refused with NIEINVAL ("%s: invalid hdl %d").
#pragma once

#include <cstdint>

#include "ni/ni.h"
#include "ni/nip.h"

// ---- client handles (time-outs in ms; ports in host order)
int NiHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle);
int NiRawHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle);
int NiBufHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle);
int NiBufRawHandle(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int timeout, NI_HDL* pHandle);
int NiHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle);
int NiRawHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle);
int NiBufHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle);
int NiBufRawHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int timeout, NI_HDL* pHandle);
int NiHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                     NI_HDL* pHandle);
int NiRawHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                        NI_HDL* pHandle);
int NiBufHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                        NI_HDL* pHandle);
int NiBufRawHandleForProto(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, int timeout,
                           NI_HDL* pHandle);
int NiHandleEx(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, int protocol, unsigned char talkMode,
               unsigned char buffered, int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pHandle);
int NiHandleForAddrEx(const NI_NODEADDR* pNodeAddr, uint16_t servNo, int protocol, unsigned char talkMode,
                      unsigned char buffered, int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pHandle);
int NiGetHdlProto(NI_HDL hdl);
const VUN_UTF16* NiGetProtoName(unsigned mask);
int NiIsIPv6Activated();

// The one connect behind every client handle: a host text (resolved) or an
// address with a network-order port.
int NiBufIConnect(const VUN_UTF16* pHostName, const VUN_UTF16* pServName, const NI_NODEADDR* pNodeAddr,
                  uint16_t netPort, int protocol, int timeout, unsigned char raw, unsigned char buffered,
                  std::atomic<TRACE_HANDLE>* trace, NITAB** out);

// ---- handle I/O, probes, sockets, closing
inline constexpr int NI_SHUT_RD = 0, NI_SHUT_WR = 1, NI_SHUT_RDWR = 2;
int NiWrite(NI_HDL hdl, const void* pData, int dataLen, int timeout, unsigned* pWritten);
int NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int timeout, unsigned* pWritten);
int NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int timeout, unsigned* pRead);
int NiRawRead(NI_HDL hdl, void* pBuffer, int bufferLen, int timeout, unsigned* pRead);
int NiPeekEx(NI_HDL hdl, unsigned char mode, unsigned char raw, int timeout);
int NiPeek(NI_HDL hdl, int timeout);
int NiWriteOK(NI_HDL hdl, int timeout);
int NiRawPeek(NI_HDL hdl, int timeout);
int NiRawWriteOK(NI_HDL hdl, int timeout);
int NiCheckEx(NI_HDL hdl, int timeout, unsigned char probe, unsigned* pWritten);
int NiCheck2(NI_HDL hdl, int timeout, unsigned* pFailCount);
int NiCheck2Cancel(NI_HDL hdl);
int NiHdlToSock(NI_HDL hdl, int* pSocketNo);
int NiGetRawSocket(NI_HDL hdl, int* pSocketNo);
int NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket);
int NiSockToHdl(int socketNo, NI_HDL* pHandle);
int NiCloseHandle(NI_HDL hdl);
int NiCloseHandleKP(NI_HDL hdl);
int NiShutdownHandle(NI_HDL hdl, int howto);

// ---- TLS on plain handles (the TLS layer's calls installed first, see
// ni/ni_tls.h). The state outputs report the handle's TLS state byte: 1
// active, 2 the layer waits to read, 4 to write, 8 the handshake finished.
// A start gives 0 (finished) or NIETIMEOUT (drive it on with the calls below
// without data), else the failure with state 0. A NULL match parameter
// matches the server certificate against the target host; "NONE" does not.
int NiSSLStartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                           int authType, void* credHdl, int timeout, int* pSslState);
int NiSSLStartOnServerConn(NI_HDL hdl, int authType, int timeout, void* credHdl, int* pSslState);
// One message each way (4-byte length and payload, through TLS when the
// handle carries it); no data on a TLS handle drives pending TLS output or
// input once instead: 0 once the handshake finished, NIETIMEOUT before.
int NiWriteWithSslState(NI_HDL hdl, const unsigned char* data, int dataLen, int timeout,
                        unsigned int* pWritten, int* pSslState);
int NiReadWithSslState(NI_HDL hdl, unsigned char* buffer, int bufferLen, int timeout, unsigned int* pRead,
                       int* pSslState);
int NiHdlGetSSLState(NI_HDL hdl, int* pSslState);
// Keeps the session unended when TLS leaves the handle: NIEINTERN (nothing
// recorded) on a handle without TLS.
int NiHdlSetParamNoSslSessionDone(NI_HDL hdl, unsigned char value);

// ---- server handles and accept (ports in host order, overwritten with the port bound;
// 0xffff searches a free port of NI's range, 0 lets the system choose)
inline constexpr uint16_t NI_FINDSERV_OS = 0;
int NiServerHandle(const VUN_UTF16* pServName, NI_HDL* pHandle);
int NiBufServerHandle(const VUN_UTF16* pServName, NI_HDL* pHandle);
int NiServerHandleForPort(uint16_t* pServNo, NI_HDL* pHandle);
int NiBufServerHandleForPort(uint16_t* pServNo, NI_HDL* pHandle);
int NiServerHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, NI_HDL* pHandle);
int NiBufServerHandleForAddr(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, NI_HDL* pHandle);
int NiBufServerHandleForAddrReuse(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, NI_HDL* pHandle,
                                  unsigned char reuse);
int NiServerHandleEx(const NI_NODEADDR* pNodeAddr, uint16_t* pServNo, int protocol, unsigned char buffered,
                     NI_HDL* pHandle);
int NiAcceptEx(NI_HDL listenHdl, int timeout, NI_HDL* pOutHandle, NI_NODEADDR* pPeerAddr,
               unsigned short* pPeerPort);
int NiAcceptEx2(NI_HDL listenHdl, int timeout, std::atomic<TRACE_HANDLE>* trace, NI_HDL* pOutHandle,
                NI_NODEADDR* pPeerAddr, unsigned short* pPeerPort);
// A handle passed by the peer process over a buffered connection.
int NiBufGetSentHdl(NI_HDL hdl, int timeout, NI_HDL* pNewHdl);
// Hands hdl to the process at the other end of the buffered UNIX-domain handle
// carrier; attributes 1 passes its talk mode, buffering and blocking mode.
// NIETIMEOUT: the exchange goes on with the next call.
int NiBufSendHandle(NI_HDL carrier, NI_HDL hdl, int timeout, int attributes);

// ---- statistics (a refused handle gives 0, the code only in the error information)
int NiHdlGetConStat(NI_HDL hdl);
uint64_t NiHdlGetOutOctets(NI_HDL hdl);
uint64_t NiHdlGetInOctets(NI_HDL hdl);
uint32_t NiHdlGetOutMsgs(NI_HDL hdl);
uint32_t NiHdlGetInMsgs(NI_HDL hdl);
int NiHdlGetStartTime(NI_HDL hdl);
// Sockets the process could open, at most count; nothing is left open.
int NiGetMaxSockets(unsigned count);

// ---- global parameters, pending counts, error record, sleeps, port order
int NiSetParam(int param, int value);
int NiGetParam(int param);
int NiReadPending(NI_HDL hdl);
// Bytes of a partly written message; 0 on a buffered handle once its
// out-queue was flushed as far as possible without waiting.
int NiWritePending(NI_HDL hdl);
// Records rc unless the thread's record already tells of it; a record from
// elsewhere (a peer's) stays only while its code is rc.
void NiErrSet(int rc);
void NiWait(int milliSec);
void NiWaitSilent(int milliSec);
uint16_t NiNetServno(uint16_t port);
uint16_t NiHostServno(uint16_t port);

// ---- handle queries and handle parameters (ports in host order)
int NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* addr, unsigned short* servNo, VUN_UTF16* udsPath);
int NiHdlGetSavedPeer(NI_HDL hdl, NI_NODEADDR* addr, unsigned short* servNo);
int NiHdlGetName(NI_HDL hdl, NI_NODEADDR* addr, unsigned short* servNo, VUN_UTF16* udsPath);
int NiHdlSetBlockmode(NI_HDL hdl, unsigned char blocking);
unsigned char NiHdlGetBlockmode(NI_HDL hdl);
int NiHdlSetMaxValidPacketLen(NI_HDL hdl, uint32_t len);
int NiHdlGetMaxValidPacketLen(NI_HDL hdl, unsigned* len);
int NiHdlGetStatus(NI_HDL hdl);
int NiHdlSetTrace(NI_HDL hdl, unsigned char on);
unsigned char NiHdlGetTrace(NI_HDL hdl);
void NiSetTraceAll();
void NiClearTraceAll();
void NiHdlDump(NI_HDL hdl);
int NiHdlDump2(NI_HDL hdl, VUN_UTF16* buffer, uint32_t bufferLen);
void NiDumpNiHdls();
int NiGetHdlParam(NI_HDL hdl, unsigned char param, int* value);
// For id 63 (the buffered layer's allocation function) value is the function
// itself, passed in place of the int pointer.
int NiSetHdlParam(NI_HDL hdl, unsigned char param, int* value);
int NiGetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA* param);
// Returns the failure of the single-read switch or of the buffered layer's start.
int NiSetHdlParamEx(NI_HDL hdl, const NI_PARAM_DATA* param);
int NiSetSingleRead(NI_HDL hdl, unsigned char on);
int NiGetSingleRead(NI_HDL hdl);

// ---- socket options (flags 0 or 1; getters write only after a successful read)
// Address reuse sets SO_REUSEADDR alone, on every handle kind, listening ones included.
int NiSetSO_ReuseAddr(NI_HDL hdl, unsigned char on);
int NiGetSO_ReuseAddr(NI_HDL hdl, unsigned char* pValue);
int NiSetSO_KeepAlive(NI_HDL hdl, unsigned char on);
int NiGetSO_KeepAlive(NI_HDL hdl, unsigned char* pValue);
int NiSetSO_Linger(NI_HDL hdl, unsigned char onOff, int timeout);
int NiGetSO_Linger(NI_HDL hdl, unsigned char* pOnOff, int* pTimeout);
// Linux keeps (and reports) twice the buffer size asked for.
int NiSetSO_SndBuf(NI_HDL hdl, int size);
int NiGetSO_SndBuf(NI_HDL hdl, int* pValue);
int NiSetSO_RcvBuf(NI_HDL hdl, int size);
int NiGetSO_RcvBuf(NI_HDL hdl, int* pValue);
int NiSetTCP_NoDelay(NI_HDL hdl, unsigned char on);
int NiGetTCP_NoDelay(NI_HDL hdl, unsigned char* pValue);
// IPv4 sockets only; another family is refused with NIEINVAL before any system call.
int NiSetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR addr);
int NiGetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR* pAddr);
int NiSetIP_MulticastTTL(NI_HDL hdl, int ttl);
int NiGetIP_MulticastTTL(NI_HDL hdl, int* pHops);

// ---- profile parameters by name ("is/hostbuffer_timeout_valid_entry",
// "is/hostbuffer_timeout_invalid_entry", "is/socket_buffer_size") and the
// traffic-control record (the list calls are in traffic_control.h)
int NiTestPfParam(const VUN_UTF16* name, const VUN_UTF16* value);
int NiSetPfParam(const VUN_UTF16* name, const VUN_UTF16* value);
struct NI_TC_PARAM;
int NiTcInitParam(NI_TC_PARAM* param);

// ---- datagram handles (UDP; ports in host order; protocols SI_AF_INET 2 and
// SI_AF_INET6 10). Sockets are non-blocking: a receive with nothing waiting
// gives NIETIMEOUT; a datagram longer than the buffer gives NIETOO_SMALL with
// the bytes kept in *pRead (the rest is gone).
int NiDgHdlCreate(NI_HDL* pHandle);
int NiDgHdlCreateForProto(NI_HDL* pHandle, int protocol);
int NiDgHdlCreateForAddr(NI_HDL* pHandle, const NI_NODEADDR* pNodeAddr);
// 0 lets the system choose the port, 0xffff asks the free-port search; the
// port bound comes back in *pServNo.
int NiDgHdlBind3(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t* pServNo);
int NiDgHdlBindName(NI_HDL hdl, const VUN_UTF16* pHostName, const VUN_UTF16* pServName);
int NiDgHdlConnect(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t servNo);
int NiDgHdlSend(NI_HDL hdl, const void* pData, int dataLen, uint32_t* pSent);
int NiDgHdlSendTo(NI_HDL hdl, const NI_NODEADDR* pNodeAddr, uint16_t servNo, const void* pData, int dataLen,
                  uint32_t* pSent);
int NiDgHdlRecvFrom(NI_HDL hdl, NI_NODEADDR* pFromAddr, uint16_t* pFromPort, void* pBuffer, int bufferLen,
                    int* pRead);
int NiDgHdlClose(NI_HDL hdl);
int NiDgHdlJoinGroup(NI_HDL hdl, const NI_NODEADDR* pMcNodeAddr);
int NiDgHdlLeaveGroup(NI_HDL hdl, const NI_NODEADDR* pMcNodeAddr);
// Whether a datagram sent to the group reaches two receivers on this host: 0,
// NIEINTERN when a wait or receive failed, the join's or connect's code, else NIEINVAL.
int NiDgSendToMulticastAddrLocalCheck(const NI_NODEADDR* pMcAddr);
