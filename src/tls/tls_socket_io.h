// Socket I/O of the TLS layer's own engine (block modes NB and NEW): the
// socket of a session is non-blocking and every wait happens in poll.
#pragma once

#include <cstdint>

#include "ni/ni.h"
#include "ni/si.h"

struct SSSL_HDL_DESC;

// Elapsed milliseconds on the monotonic clock, 0 to 2147483647.
struct LRTIMER {
    int64_t start_ns;
};
void start_lrtimer(LRTIMER* timer);
int read_lrtimer(const LRTIMER* timer);

// NI handles: 0, -23 (no handle) or -24.
int VunISSLNiSetBlockmode(NI_HDL ni_hdl, unsigned char blocking);
// 0, or -10 when the peer closed the connection.
int VunISSLNiHdlGetStatus(NI_HDL ni_hdl);
// Copies the handle's socket record: 0 or -24.
int VunISSLGetSiSockFromNiHdl(NI_HDL ni_hdl, SI_SOCK* record);

// blocking 1 blocks, anything else does not: 0, -32, -10 or -33.
int VunISSLSiSetBlockmode(SI_SOCK* sock, unsigned char blocking);
// Peeks without waiting; a blocking socket is blocking again afterwards.
// 0 (also after an orderly close), -10, -32 or -33.
int VunISSLSiSockGetStatus(SI_SOCK* sock, unsigned char blocking);
// Waits for events: an SI code, 0 ready, 13 the limit reached.
int VunISSLSiPeek(SI_SOCK* sock, unsigned short events, unsigned short* revents, int* timeout);
// Test seam: the poll of VunISSLSiPeek (null: SiPoll), for the answers no
// real socket gives (a poll asked to try again, a bad address).
using VUNISSL_POLL_FN = int (*)(SI_POLL_FD* fds, unsigned count, int timeoutMs, unsigned* readyOut,
                                int* errOut);
void VunISSLSetPollForTest(VUNISSL_POLL_FN poll);

// 0 all written, -71 the limit reached (written counts what went), -10, -32
// or -36.
int VunISSLNetWrite(SSSL_HDL_DESC* hdl, const void* data, int length, int* timeout, int* written);
// 0 once at least minimum bytes arrived (up to capacity), -71, -10 (also after
// some bytes), -8 or -37.
int VunISSLNetRead(SSSL_HDL_DESC* hdl, void* buffer, int capacity, int minimum, int* timeout, int* received);
// Status of the session's socket, then a wait for input within the limit:
// 0, -10, -33, -71 or -38. A limit of 0 or -1 does not wait.
int VunISSLNetCheck(SSSL_HDL_DESC* hdl, int* timeout);

void vunissl_trace_siwrite(SSSL_HDL_DESC* hdl, int code, int requested, int sent);
void vunissl_trace_sirecv(SSSL_HDL_DESC* hdl, int code, int capacity, int received);
