// Send: data held by the send buffering or written as ASEND_DATA, and every
// fifth (twentieth when streaming) request as SEND_DATA with a reply wait.
#include <cstring>

#include "cpic/conversation_data.h"
#include "cpic/data_road.h"
#include "cpic/snc_protection.h"

using namespace cpicdata;

bool cpicdata::SyncEndsCall(CONV_PROTO* slot, const unsigned char* conv_id, int* rc) {
    const uint32_t generation = slot->generation.load(std::memory_order_acquire);
    *rc = STSYNC(conv_id, nullptr);
    return *rc == CM_VUN_TIMEOUT_RETRY || *rc == CM_CANCEL_REQUEST ||
           slot->generation.load(std::memory_order_acquire) != generation;
}

namespace {

// Writes one data message of n bytes (the data at data, or already behind
// the header), wrapped on an SNC conversation; true when it went out
// synchronously in *sync. 0; 20 after a failed write (the conversation is
// released); a failed wrap's code (the partner is told).
int WriteData(CONV_PROTO* slot, const unsigned char* conv_id, const unsigned char* data, int n,
              const VUN_UTF16* fn, bool* sync) {
    unsigned char* header = slot->buffer + kHeaderAt;
    if (!slot->trace_raw) STITrace(slot, data, slot->protocol, n, 1, 0, 0);
    const bool snc = SncOn(slot) && n > 0;
    if (snc) {
        int rc = CpicSncWrap(slot, conv_id, fn, data, &n, CPIC_SNC_SEND_ROOM, &data);
        if (rc != CM_OK) return rc;
    }
    FillRequest(slot, header, F_ASEND_DATA);
    *sync = slot->async_count >= AsyncLimit(slot);
    if (*sync) {
        header[appc::kFunction] = F_SEND_DATA;
        header[appc::kInfo] = SYNC_CPIC_FUNCTION;
        CpicSlotTrc(slot, 2, u"%s: send synchronously\n", fn);
    } else {
        CpicSlotTrc(slot, 2, u"%s: send asynchronously\n", fn);
    }
    if (SncOn(slot)) header[appc::kInfo2] = GW_SNC_ACTIVE;
    GwPutInt32(header + appc::kSendLength, n);
    if (n > 0 && data != slot->buffer + kDataAt) std::memcpy(slot->buffer + kDataAt, data, size_t(n));
    if (STIAsSendToGw(slot, header, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen + n) != 0) {
        STIDEAL2(slot);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Also after an empty message, which nothing wrapped.
    if (SncOn(slot) && !slot->trace_raw) {
        CpicSlotTrc(slot, 2, u"data after snc\n");
        STITrace(slot, slot->buffer + kDataAt, slot->protocol, n, 1, 0, 0);
    }
    return CM_OK;
}

// The reply of a synchronous send, or the count of one that needs none.
int SendReply(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn) {
    if (slot->async_count < AsyncLimit(slot)) {
        ++slot->async_count;
        CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
        return CM_OK;
    }
    int cpic_rc = 0;
    unsigned char* header = slot->buffer + kHeaderAt;
    if (slot->interrupted_func == CPIC_F_VUN_SYNC) {
        // Otherwise the resumed sync's reply is this send's reply.
        if (SyncEndsCall(slot, conv_id, &cpic_rc)) return cpic_rc;
    } else {
        CpicSlotTrc(slot, 2, u"%s: synchronize with partner\n", fn);
        int received = 0, rc = 0;
        unsigned char pings = 0;
        while (true) {
            rc = STIAsRcvFromGw(slot, header, nullptr, 0, &received, -1, &pings, &cpic_rc);
            if (rc != -3 || pings == 0 || !slot->select_served) break;
            CpicSlotTrc(slot, 2, u"%s: received ping from partner\n", fn);
            CpicSlotTrc(slot, 2, u"%s: attempt to synchronize again\n", fn);
        }
        if (rc == -3) return TimedOut(slot, CPIC_F_CMSEND, fn);
        if (rc != 0) return ReadFailed(slot);
        slot->timeout_count = 0;
        slot->interrupted_func = 0;
        if ((header[appc::kInfo] & CPIC_SYNC_REQ) && cpic_rc == 0) {
            // A sync that times out leaves the count at its limit, so that
            // the repeated send resumes it. Otherwise the send's own reply
            // decides.
            int sync_rc = 0;
            if (SyncEndsCall(slot, conv_id, &sync_rc)) return sync_rc;
        }
    }
    slot->async_count = 0;
    TakeConnIdx(slot, header, fn);
    if (EndsConversation(cpic_rc)) {
        STIDEAL(slot);
        return cpic_rc;
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return cpic_rc;
}

// The held message's reply did not end in 0. A time-out keeps BUFFER_DATA2,
// so that the repeated send completes it and then sends the new data; any
// other code ends the send without them, and the held data have left.
int HeldReplyFailed(CONV_PROTO* slot, const unsigned char* conv_id, int rc, const VUN_UTF16* fn) {
    if (rc != CM_VUN_TIMEOUT_RETRY && STISearchConv(conv_id, 0, 0) == slot)
        SetBufferState(slot, CPIC_BUFFER_DEACT, fn);
    return rc;
}

// After the held data: buffering is off until the next receive, and the
// caller's data leave as a send of their own.
int SendAfterHeld(CONV_PROTO* slot, const unsigned char* conv_id, const unsigned char* data, int* send_length,
                  int* rts, const VUN_UTF16* fn) {
    SetBufferState(slot, CPIC_BUFFER_DEACT, fn);
    CpicSlotTrc(slot, 2, u"%s: switch off buffering\n", fn);
    CpicSlotTrc(slot, 2, u"%s: send %d bytes buffered data now\n", fn, slot->held_len);
    int next = slot->held_len;
    int rc = STSEND(conv_id, data, &next, rts, nullptr);
    *send_length = next;
    // An 18 released the slot, which may already serve another conversation: no line goes there.
    if (rc == CM_OK) CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return rc;
}

int STIntSend(const unsigned char* conv_id, const unsigned char* data, int* send_length, int* rts,
              int dt_counter, const VUN_UTF16* fn, int* return_code) {
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_CMSEND, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    if (data == nullptr || send_length == nullptr || rts == nullptr) {
        Illegal(slot, __LINE__, fn,
                data == nullptr          ? u"buffer"
                : send_length == nullptr ? u"sendlen"
                                         : u"rts",
                u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    *rts = 0;
    int n = *send_length;
    if (STIGetGlob() == nullptr) return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, return_code);
    if (slot->allocated == 0) return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    if (slot->cancel_received) {
        StateCheck(slot, __LINE__, conv_id, fn, u"cancel request received");
        return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    }
    // Pieces of a received reply still wait in the buffer the send builds in.
    if (PiecesWaiting(slot)) {
        StateCheck(slot, __LINE__, conv_id, fn, u"RECEIVE");
        return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    }
    if (dt_counter >= 0) {
        slot->dt_counter = dt_counter;
        if (slot->dt_block != nullptr) GwPutInt32(slot->dt_block + dtblock::kCounter, dt_counter);
    }
    if (slot->streaming && slot->local_receive) {
        CpicSlotTrc(slot, 2, u"%s: streaming active for %.*s, normal CPIC RECEIVE\n", fn, 8,
                    CpicIdText(conv_id));
        slot->local_receive = 0;
    }
    if (slot->timeout_count != 0) {
        CpicSlotTrc(slot, 2, u"%s after timeout\n", fn);
        const bool held = slot->buffer_state == CPIC_BUFFER_DATA2;
        int rc = SendReply(slot, conv_id, fn);
        // A repeat that collected the held data's reply still owes the new data.
        if (held)
            rc = rc == CM_OK ? SendAfterHeld(slot, conv_id, data, send_length, rts, fn)
                             : HeldReplyFailed(slot, conv_id, rc, fn);
        return CpicStoreRc(rc, return_code);
    }
    if (n < 0 || n > kMaxData) {
        IllegalInt(slot, __LINE__, fn, u"send_length", n);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    VUN_UTF16 state_text[64];
    switch (slot->buffer_state) {
        case CPIC_BUFFER_DISABLED:
        case CPIC_BUFFER_DEACT:
        case CPIC_BUFFER_FLUSH:
            break;
        case CPIC_BUFFER_EMPTY:
            SetBufferState(slot, CPIC_BUFFER_DATA, fn);
            slot->held_len = n;
            if (n > 0) std::memcpy(slot->buffer + kDataAt, data, size_t(n));
            CpicSlotTrc(slot, 2, u"%s: %d bytes buffered\n", fn, n);
            return CpicStoreRc(CM_OK, return_code);
        case CPIC_BUFFER_DATA: {
            // The held data leave first, then the new data as a send of their own.
            const int held = slot->held_len;
            *send_length = held;
            slot->held_len = n;
            SetBufferState(slot, CPIC_BUFFER_DATA2, fn);
            CpicSlotTrc(slot, 2, u"%s: sending %d bytes\n", fn, held);
            bool sync = false;
            int rc = WriteData(slot, conv_id, slot->buffer + kDataAt, held, fn, &sync);
            if (rc != CM_OK) return CpicStoreRc(rc, return_code);
            // Its reply is read now, so that the next reply read is the new data's own.
            int held_rc = SendReply(slot, conv_id, fn);
            if (held_rc != CM_OK)
                return CpicStoreRc(HeldReplyFailed(slot, conv_id, held_rc, fn), return_code);
            return CpicStoreRc(SendAfterHeld(slot, conv_id, data, send_length, rts, fn), return_code);
        }
        default: {
            VUN_UTF16 detail[80];
            snprintf_sU16(detail, 80, u"state=%s",
                          STICpicBufferStateText(slot->buffer_state, state_text, 64));
            StateCheck(slot, __LINE__, conv_id, fn, detail);
            return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
        }
    }
    bool sync = false;
    int rc = WriteData(slot, conv_id, data, n, fn, &sync);
    if (rc != CM_OK) return CpicStoreRc(rc, return_code);
    return CpicStoreRc(SendReply(slot, conv_id, fn), return_code);
}

}  // namespace

int STSEND(const unsigned char* conv_id, const unsigned char* buffer, int* send_length, int* rts,
           int* return_code) {
    return STIntSend(conv_id, buffer, send_length, rts, -1, u"STSEND", return_code);
}

int STSEND2(const unsigned char* conv_id, const unsigned char* buffer, int* send_length, int* rts,
            int dt_counter, int* return_code) {
    return STIntSend(conv_id, buffer, send_length, rts, dt_counter, u"STSEND2", return_code);
}
