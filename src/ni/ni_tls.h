// TLS on NI handles: starting a session on a connected or accepted handle,
// driving its handshake, its state byte and its end.
//
// The TLS layer sits above NI, so NI reaches it only through the table of its
// calls below, which the layer fills (VunSSLInstallNiCalls, src/tls) and which
// every caller above installs before its first start. Without the table a
// start answers NIESSL_ERROR.
#pragma once

#include <cstdio>

#include "ni/ni.h"

// The TLS layer's start record; NI passes none.
struct vunssl_init_params;

// The TLS layer's calls NI makes, with the layer's own arguments and codes.
struct NI_SSL_CALLS {
    int (*VunSSLInit)(unsigned char readProfile, const vunssl_init_params* params, void* reserved);
    int (*VunSSLSetTraceFile)(FILE* fp);
    int (*VunSSLSessionInit)(SSSL_HDL* session, int role, int authType);
    int (*VunSSLSetSiSock)(SSSL_HDL session, SI_SOCK* sock);
    int (*VunSSLSetTargetHostname)(SSSL_HDL session, const VUN_UTF16* hostname);
    int (*VunSSLTargetMatchParam)(SSSL_HDL session, const VUN_UTF16* matchParam);
    int (*VunSSLSetSessionCredHdl)(SSSL_HDL session, void* credHdl);
    int (*VunSSLSessionStartNB)(SSSL_HDL session, unsigned flags, int timeout, unsigned* ioState);
    int (*VunSSLWriteNB)(SSSL_HDL session, const void* data, int length, unsigned flags, int timeout,
                         unsigned* ioState, int* written);
    int (*VunSSLReadNB)(SSSL_HDL session, void* buffer, int maxLength, unsigned flags, int timeout,
                        unsigned char* moreData, unsigned* ioState, int* readLength);
    int (*VunSSLSessionDone)(SSSL_HDL* session);
    int (*VunSSLSessionLastError)(SSSL_HDL session, int* rc, const VUN_UTF16** name,
                                  const VUN_UTF16** description, const VUN_UTF16** detail,
                                  unsigned* detailLength);
    const VUN_UTF16* (*VunSSLErrorName)(int rc);
};

// Installs the table (null removes it); the table must outlive every session.
void NiISSLSetCalls(const NI_SSL_CALLS* calls);
// True when a table with every call is installed.
bool NiISSLCallsInstalled();

// ---- the TLS layer's codes and I/O-state bits NI reads
inline constexpr int NI_SSSLRC_CONN_CLOSED = -10;
inline constexpr int NI_SSSLRC_EWOULDBLOCK = -71;
inline constexpr int NI_SSSL_IO_NEED_READ = 0x001, NI_SSSL_IO_NEED_WRITE = 0x002;
// A handshake or a renegotiation runs.
inline constexpr int NI_SSSL_IO_HANDSHAKE = 0x300;

// ---- the core's TLS calls (results are NI codes)
// Starts the TLS layer once per process; a failed start is tried again by the next call.
int NiISSLInit();
// A client session on a connected handle: 0 when the handshake finished,
// NIETIMEOUT while it runs (driven on by the pending calls), else the NI code
// of the failure with the session ended. A NULL match parameter matches the
// server's certificate against the target host; "NONE" switches the check off.
int NiISSLStartOnClientConn(NITAB* pHdl, const VUN_UTF16* targetHostname, const VUN_UTF16* targetMatchParam,
                            int authType, void* credHdl, int timeout, int* pState);
int NiISSLStartOnServerConn(NITAB* pHdl, int authType, int timeout, void* credHdl, int* pState);
// One non-blocking TLS write or read step without data (pushes output or the
// handshake): 0 once connected, NIETIMEOUT while the handshake runs.
int NiISSLWritePending(NITAB* pHdl, int timeout, const VUN_UTF16* caller, int line);
int NiISSLReadPending(NITAB* pHdl, int timeout, const VUN_UTF16* caller, int line);
// The state byte as text ("SSL: CONNECTED + WRITE", ...); static.
const VUN_UTF16* NiISSLStatStr(NITAB* pHdl);
int NiIHdlSetParamNoSslSessionDone(NITAB* pHdl, unsigned char value);
// Ends the session of a handle on purpose (close): state 0, the handle stays usable.
int NiISSLStopOnConn(NITAB* pHdl);
// The state byte from a TLS call's I/O-state word and result; error flag 1
// ends the session and marks the handle broken.
int NiISSLSetState(NITAB* pHdl, int ioState, int sslRc, unsigned char errFlag, const VUN_UTF16* caller,
                   unsigned line);
// The session's last TLS error into the thread's error information.
int NiISetSslErrorInErrInfo(NITAB* pHdl, const VUN_UTF16* file, int line);
int NiISSLtoNiErr(int sslRc);
// One TLS write or read of application data for the framing, the state kept
// in step: the layer's result. Any result
// but 0 and would-block records the layer's error and ends the session.
int NiISSLWriteStep(NITAB* pHdl, const unsigned char* data, int length, int timeout, int* written,
                    int* ioState, const VUN_UTF16* caller, int line);
int NiISSLReadStep(NITAB* pHdl, unsigned char* buffer, int maxLength, int timeout, int* got, int* ioState,
                   int* moreData, const VUN_UTF16* caller, int line);
// Writes bytes as they are (no framing) through the session: 0 when all went,
// NIETIMEOUT with *sent short of length, else the failure (the session ended).
int NiISSLWriteBytes(NITAB* pHdl, const unsigned char* data, uint32_t length, int timeout, uint32_t* sent,
                     const VUN_UTF16* caller);
