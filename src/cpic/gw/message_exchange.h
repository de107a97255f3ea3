// The engine's primitives for one gateway message each way (the slot's
// header version, its I/O functions and its trace), the short request, the
// drain before a close, the raw trace and the error record to the partner.
#pragma once

#include <atomic>
#include <vector>

#include "cpic/cpic_internal.h"

// A reply is always read whole: the header area holds this many bytes (the
// gateway connection's message limit), so nothing of a reply stays in NI.
inline constexpr int GW_RCV_AREA_LEN = 34048;
// Largest error record sent to the partner.
inline constexpr int GW_ERR_RECORD_OUT_MAX = 1000;

// Called before socket I/O when a host set it: (socket, time-out ms, mode 3
// before a read, 4 before a write); its result is not used. Nothing in the
// library sets it.
using CPIC_SOCK_WAITER_FN = int (*)(int socket, int timeout, int mode);
extern std::atomic<CPIC_SOCK_WAITER_FN> cpic_sock_waiter;
// Calls the waiter, when one is set, with the handle's socket.
void CpicWaitOnSocket(NI_HDL hdl, int timeout, int mode);

// Probes one conversation now, and completes a probe written in part: 0 (also
// when the gateway takes no probes or another call is interrupted); 10001
// the probe is written in part; 19; 25; 28 the probe failed.
int VUN_CMKEEPALIVE(const unsigned char* conv_id, int timeout, int* rc);

// The request header template: version 6, the function, the slot's protocol,
// uid -1, the trace level, dt counter, gateway conversation id, both indexes -1.
void STIFillRequestHeader(const CONV_PROTO* conv, unsigned char* header, unsigned char function);
// CommIdx and ConnIdx of a reply as the version carries them; -1 for a field
// its header lacks (version 1: both, version 5: ConnIdx).
int GwReplyCommIdx(const unsigned char* header, unsigned char version);
int GwReplyConnIdx(const unsigned char* header, unsigned char version);

// Sends the message that begins at header (total bytes: header, data, block),
// converted to the given version (hdr_len its header length; room in front of
// header for a longer one). 0 or 20 (error information set).
int STIAsSendToGw(CONV_PROTO* conv, unsigned char* header, const unsigned char* params, unsigned char version,
                  int hdr_len, int total);
// Reads one reply into header (GW_RCV_AREA_LEN bytes) and moves at most
// capacity data bytes to data (when given and elsewhere). *received counts
// header and all data that came: data beyond capacity stay in the header area
// right behind the part moved, for the caller. 0, -1 failure, -2 wrong header
// version, -3 time-out (the next call continues the reply) or back to the
// select set. *cpic_rc: header bytes 32..35. A reply with WITH_ERR_INFO and
// both codes installs the partner's record and moves no data.
int STIAsRcvFromGw(CONV_PROTO* conv, unsigned char* header, unsigned char* data, int capacity, int* received,
                   int timeout, unsigned char* pings, int* cpic_rc);
// An 80-byte request without data and without reply.
int STISendToGw(unsigned char function, CONV_PROTO* conv);
// Drains what the gateway still sends (at most 64 reads of 10 ms and 200 ms
// in all): 0, 17 (gateway code 474) or 18 (731).
int STIReadPendingData(CONV_PROTO* conv);
// Raw dump of a message into the slot's trace (level 2: the header and the
// data's title, 3: data up to CPIC_TRACE_LEN), passwords masked.
void STITrace(CONV_PROTO* conv, const unsigned char* message, unsigned char protocol, int length,
              int direction, int with_header, int errinfo);
// Sends DEALLOCATE-like function with both codes and the thread's error
// record (when it has one) to the partner; the thread's record stays. 0 or 26.
int STISendErrInfo(CONV_PROTO* conv, const unsigned char* conv_id, unsigned char version,
                   unsigned char function, int gw_rc, int cpic_rc);

// A copy of a message with its passwords masked, as GwPrAppc dumps it.
std::vector<unsigned char> GwMaskedCopy(const unsigned char* message, int length, int charset,
                                        int with_header);
