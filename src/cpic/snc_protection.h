// The engine's side of SNC-protected conversations: the one-time start of
// the SNC layer, the wrap of outgoing and the unwrap of incoming data with
// the context establishment carried in gateway messages of their own.
//
// Every session call runs without a CPI-C lock (the SNC layer locks each
// session); snc_cs guards only the start and the trace hand-over. A session
// belongs to the thread working on its conversation.
#pragma once

#include <atomic>

#include "cpic/cpic_internal.h"

// 1 once this engine started the SNC layer; never reset.
extern std::atomic<int> cpic_snc_initialized;

// Starts the SNC layer once per process: the library name (empty: the layer
// chooses; null: not handed over at all) and program type (9 initiating, 0
// otherwise) of the first start hold. Threads that meet a start in progress wait for it.
// 0 with *available, or the failed SncInit's code (the next call tries
// again).
int CpicSncStart(const VUN_UTF16* lib, int program_type, unsigned char* available);

// Hands a trace stream to the SNC layer under snc_cs (never call it under
// the trace lock).
void CpicSncSetTrace(FILE* stream);

// Records an SNC code for the thread (component of the SNC layer) and writes
// "<fn>: <step> (<name>)" as an error line to the stream at level 1.
void CpicSncFailed(const CpicTraceTo& to, int line, const VUN_UTF16* fn, const VUN_UTF16* step, int snc_rc);

// Wraps length bytes (above 0) of an SNC conversation, running the context
// establishment first when the SNC layer asks for it; conv_id goes into the
// handshake messages. The wrapped frame (owned by the session until its next
// call) must fit room bytes. 0 with *out and *out_length; 20 (the
// conversation is released when a handshake message could not be written or
// read); or the CPI-C code of a handshake answer, which released it.
int STISncOut(const unsigned char* conv_id, CONV_PROTO* slot, const unsigned char* data, int length, int room,
              const unsigned char** out, int* out_length);

// Unwraps a received frame, answering handshake tokens until application
// data or an established context without data arrives; the slot's header
// area then holds the last message read. 0 with *out (null when nothing
// came) and *out_length; 20; or a handshake answer's CPI-C code.
int STISncIn(CONV_PROTO* slot, const unsigned char* data, int length, const unsigned char** out,
             int* out_length);

// The wrap of a send's *n bytes (above 0) between its trace lines: 0 with
// the frame in *out and its length in *n; else STISncOut's code, the failure
// told to the gateway when the conversation is still there.
int CpicSncWrap(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn,
                const unsigned char* data, int* n, int room, const unsigned char** out);

// After a failed wrap or unwrap of a conversation that is still there: the
// error line (format with fn and rc) and the failure told to the gateway
// with 766 and 6, which releases the conversation.
void SncStepFailed(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* format,
                   const VUN_UTF16* fn, int rc);

// Room behind the header for a data message's data, and for the data of a
// combined request with its 8-byte block.
inline constexpr int CPIC_SNC_SEND_ROOM = CPIC_BUFFER_SIZE - 160;
inline constexpr int CPIC_SNC_COMBINED_ROOM = CPIC_SNC_SEND_ROOM - 8;
