// Steps the send, receive, combined, cancel and characteristic calls share:
// request headers, the reply time-out, buffer-state changes and the error
// lines of a known conversation.
#pragma once

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/message_exchange.h"
#include "runtime/u16printf.h"

namespace cpicdata {

// Room for a data message: reserve for an older header version, the header,
// then the data (held data live here between calls).
inline constexpr int kHeaderAt = 80;
inline constexpr int kDataAt = 160;
inline constexpr int kMaxData = 32000;
// What a local-buffer receive asks for: the gateway connection's limit.
inline constexpr int kLocalRequest = GW_RCV_AREA_LEN;

// The header template of a conversation request with the slot's ConnIdx.
inline void FillRequest(const CONV_PROTO* slot, unsigned char* header, unsigned char function) {
    STIFillRequestHeader(slot, header, function);
    GwPutInt16(header + appc::kConnIdx, slot->conn_idx);
}

inline int ReplyTimeout(const CONV_PROTO* slot) {
    return slot->own_timeout != 0 ? slot->rcv_timeout : cpic_timeout.load();
}

// snc_active is 2 until SNC is decided: only 1 protects the conversation.
inline bool SncOn(const CONV_PROTO* slot) { return slot->snc_active == 1; }

// Pieces of a reply wait in the local buffer. The read position alone does
// not tell: a receive of 0 bytes leaves all of a reply waiting at offset 0.
inline bool PiecesWaiting(const CONV_PROTO* slot) {
    return slot->use_local_buffer && slot->bytes_to_read > 0;
}

// Requests in a row that leave without a reply wait.
inline int AsyncLimit(const CONV_PROTO* slot) { return slot->streaming ? 20 : 5; }

// Reply codes after which the gateway has ended the conversation.
inline bool EndsConversation(int rc) {
    return rc == CM_DEALLOCATED_ABEND || rc == CM_DEALLOCATED_NORMAL || rc == CM_RESOURCE_FAILURE_NO_RETRY ||
           rc == CM_RESOURCE_FAILURE_RETRY;
}

inline void SetBufferState(CONV_PROTO* slot, int state, const VUN_UTF16* fn) {
    slot->buffer_state = state;
    VUN_UTF16 text[64];
    CpicSlotTrc(slot, 2, u"%s: new buffer state = %s\n", fn, STICpicBufferStateText(state, text, 64));
}

// An answer awaited through the select set (BUFFER_LISTEN, or BUFFER_LISTEN3
// while its request goes out): a conversation without buffering goes back to
// BUFFER_DISABLED once it is read, not to BUFFER_EMPTY, which would start
// holding its sends.
inline void EnterListen(CONV_PROTO* slot, int state, const VUN_UTF16* fn) {
    if (slot->buffer_state == CPIC_BUFFER_DISABLED) slot->listen_unbuffered = 1;
    SetBufferState(slot, state, fn);
}
// Nothing held or awaited any more.
inline void SetNothingHeld(CONV_PROTO* slot, const VUN_UTF16* fn) {
    SetBufferState(slot, slot->listen_unbuffered ? CPIC_BUFFER_DISABLED : CPIC_BUFFER_EMPTY, fn);
    slot->listen_unbuffered = 0;
}

// The thread's error text on the slot's trace.
inline void TraceErr(CONV_PROTO* slot) { CpicSlotTrc(slot, 2, u"%s\n", ErrPr()); }

// 769 for a parameter of a known conversation (slot null: the CPI-C trace).
inline void Illegal(CONV_PROTO* slot, int line, const VUN_UTF16* fn, const VUN_UTF16* param,
                    const VUN_UTF16* value) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_ILLEGAL_PARAMETER2, nullptr, 0, fn, param,
                 value);
    if (slot != nullptr) {
        TraceErr(slot);
    } else {
        CpicTrcErrInfo();
    }
}
inline void IllegalInt(CONV_PROTO* slot, int line, const VUN_UTF16* fn, const VUN_UTF16* param, int value) {
    VUN_UTF16 text[16];
    snprintf_sU16(text, 16, u"%d", value);
    Illegal(slot, line, fn, param, text);
}

// 471 for a call the conversation's state does not allow.
inline void StateCheck(CONV_PROTO* slot, int line, const unsigned char* conv_id, const VUN_UTF16* fn,
                       const VUN_UTF16* state) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_STATE_CHECK, nullptr, 0, CpicIdText(conv_id), fn,
                 state);
    TraceErr(slot);
}

// A reply wait that ran out: the call is left to be repeated or cancelled.
inline int TimedOut(CONV_PROTO* slot, int func, const VUN_UTF16* fn) {
    ++slot->timeout_count;
    slot->interrupted_func = static_cast<unsigned char>(func);
    CpicSlotTrc(slot, 2, u"%s: return after %d. timeout\n", fn, slot->timeout_count);
    return CM_VUN_TIMEOUT_RETRY;
}

// A reply that cannot be read ends the conversation.
inline int ReadFailed(CONV_PROTO* slot) {
    STIDEAL(slot);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// A reply's ConnIdx for a conversation that has none yet. A header version
// without the field (1, 5) gives none: its bytes 78..79 are data.
inline void TakeConnIdx(CONV_PROTO* slot, const unsigned char* header, const VUN_UTF16* fn) {
    if (slot->conn_idx != -1) return;
    slot->conn_idx = static_cast<int16_t>(GwReplyConnIdx(header, slot->hdr_version));
    CpicSlotTrc(slot, 2, u"%s: set conn_idx (%d)\n", fn, int(slot->conn_idx));
}

// The caller's receive outputs. local_moved: the reply's first requested
// bytes were moved into buffer already.
struct ReceiveOut {
    unsigned char* buffer;
    int requested;
    int* data_received;
    int* received_length;
    int* status_received;
    int* rts;
    bool local_moved;
};

// Runs the sync (STSYNC) inside another call; its result in *rc. True when
// that result is the call's own: the wait ran out (10001), a cancel request
// came (10002), or the sync ended the conversation and released it.
bool SyncEndsCall(CONV_PROTO* slot, const unsigned char* conv_id, int* rc);

// The receive's handling of a reply (or, fresh false, of the next piece of
// local data) in the slot's header area: codes, counters, the local buffer,
// the outputs and their trace, the release on a code that ends the
// conversation. combined: the combined request's flavour (no trace counter
// or code page taken, a sync the reply asks for is run).
int CompleteReceive(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn, int cpic_rc,
                    int received, bool fresh, bool combined, const ReceiveOut& out);

}  // namespace cpicdata
