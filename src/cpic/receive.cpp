// Receive: the RECEIVE request (or held data and the request as one
// combined message), the reply read with the conversation's time-out, and
// the local buffer whose pieces the following receives hand out.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpic/conversation_data.h"
#include "cpic/data_road.h"
#include "cpic/snc_protection.h"

using namespace cpicdata;

namespace {

constexpr int kLocalBelow = 28000;  // streaming receives below this go through the local buffer

void TraceOutputs(CONV_PROTO* slot, const VUN_UTF16* fn, const ReceiveOut& out, int rc) {
    if (slot->trace_level.load(std::memory_order_relaxed) < 2) return;
    VUN_UTF16 name[32];
    CpicSlotTrc(slot, 2, u"%s: data_received: %s\n", fn, VUN_CMGETDATARCVSTR(*out.data_received, name));
    CpicSlotTrc(slot, 2, u"%s: received_length: %d\n", fn, *out.received_length);
    CpicSlotTrc(slot, 2, u"%s: status_received: %s\n", fn, VUN_CMGETSTATUSSTR(*out.status_received, name));
    CpicSlotTrc(slot, 2, u"%s: request_to_send_received: %s\n", fn, VUN_CMGETRTSSTR(*out.rts, name));
    if ((rc == CM_OK || rc == CM_DEALLOCATED_NORMAL) && !slot->trace_raw)
        STITrace(slot, out.buffer, slot->protocol, *out.received_length, 2, 0, 0);
    if (rc == CM_DEALLOCATED_NORMAL) CpicSlotTrc(slot, 2, u"%s : %s (ok)\n", fn, u"CM_DEALLOCATED_NORMAL");
}

void DropStore(CONV_PROTO* slot) {
    std::free(slot->pieces_store);
    slot->pieces_store = nullptr;
}

// The next piece of the local data into the caller's buffer; the reply's
// own values come with the last piece.
int ServePiece(CONV_PROTO* slot, const ReceiveOut& out) {
    const int want = std::max(out.requested, 0);
    if (want < slot->bytes_to_read) {
        if (want > 0) std::memcpy(out.buffer, slot->local_data + slot->offset, size_t(want));
        *out.received_length = want;
        *out.data_received = CM_INCOMPLETE_DATA_RECEIVED;
        *out.status_received = 0;
        *out.rts = 0;
        slot->offset += want;
        slot->bytes_to_read -= want;
        return CM_OK;
    }
    const int last = slot->bytes_to_read;
    if (last > 0) std::memcpy(out.buffer, slot->local_data + slot->offset, size_t(last));
    *out.received_length = last;
    *out.data_received = slot->saved_data_received;
    *out.status_received = slot->saved_status_received;
    *out.rts = slot->saved_rts;
    slot->offset = 0;
    slot->bytes_to_read = 0;
    slot->use_local_buffer = 0;
    slot->local_data = nullptr;
    DropStore(slot);
    return slot->saved_rc;
}

// The waiting pieces moved to a store of their own, where a sync's reply,
// which is read into the conversation buffer, cannot reach them: also not a
// sync that runs out and is repeated later. False when there is no memory.
bool MovePiecesAside(CONV_PROTO* slot) {
    if (slot->local_data == slot->pieces_store) return true;
    auto* store = static_cast<unsigned char*>(std::malloc(size_t(slot->bytes_to_read)));
    if (store == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno,
                     slot->bytes_to_read);
        CpicTrcErrInfo();
        return false;
    }
    std::memcpy(store, slot->local_data + slot->offset, size_t(slot->bytes_to_read));
    DropStore(slot);
    slot->pieces_store = store;
    slot->local_data = store;
    slot->offset = 0;
    return true;
}

// The reply's SNC frame unwrapped into its place behind the header. The
// combined send and receive names the wrapped data in capitals.
int Unwrap(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn, bool combined, int* length) {
    unsigned char* header = slot->buffer + kHeaderAt;
    unsigned char* data = header + slot->hdr_len;
    if (!slot->trace_raw) {
        // The message as it came: header, then the wrapped data.
        CpicSlotTrc(slot, 2, combined ? u"data before SNC\n" : u"data before snc\n");
        STITrace(slot, header, slot->protocol, slot->hdr_len + *length, 2, 1, 0);
    }
    CpicSlotTrc(slot, 2, u"---> start snc processing\n");
    const unsigned char* plain = nullptr;
    int plain_length = 0;
    int rc = STISncIn(slot, data, *length, &plain, &plain_length);
    // The unwrapped data must fit where the frame was.
    if (rc == CM_OK && plain_length > CPIC_SNC_SEND_ROOM) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0);
        rc = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (rc != CM_OK) {
        SncStepFailed(slot, conv_id, u"%s:STISncIn failed %d\n", fn, rc);
        return rc;
    }
    if (plain_length > 0) std::memmove(data, plain, size_t(plain_length));
    *length = plain_length;
    CpicSlotTrc(slot, 2, u"<--- end snc processing\n");
    return CM_OK;
}

void KeepReplyValues(CONV_PROTO* slot, const unsigned char* header, int cpic_rc) {
    slot->saved_data_received = GwGetInt32(header + appc::kDataReceived);
    slot->saved_status_received = GwGetInt32(header + appc::kStatusReceived);
    slot->saved_rts = GwGetInt32(header + appc::kRtsReceived);
    slot->saved_rc = cpic_rc;
}

}  // namespace

namespace cpicdata {

int CompleteReceive(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn, int cpic_rc,
                    int received, bool fresh, bool combined, const ReceiveOut& out) {
    unsigned char* header = slot->buffer + kHeaderAt;
    if (!combined) {
        if (slot->dt_block != nullptr)
            std::memcpy(slot->dt_block + dtblock::kCounter, header + appc::kDtCounter, 4);
        slot->dt_counter = GwGetInt32(header + appc::kDtCounter);
    }
    // Whatever its code, a reply ends the wait that a time-out left open.
    slot->timeout_count = 0;
    slot->interrupted_func = 0;
    if (cpic_rc != CM_OK && cpic_rc != CM_DEALLOCATED_NORMAL) {
        if (EndsConversation(cpic_rc)) STIDEAL(slot);
        return cpic_rc;
    }
    if (!combined && (header[appc::kInfo3] & GW_WITH_CODE_PAGE)) {
        for (int i = 0; i < 4; ++i) slot->partner_codepage[i] = header[appc::kCodePage + i] & 0x7F;
        CpicSlotTrc(slot, 2, u"%s: rem code page = >%.*s<\n", fn, 4, slot->partner_codepage);
    }
    slot->async_count = 0;
    TakeConnIdx(slot, header, fn);
    int rc = cpic_rc;
    if (fresh) {
        // Counts come from what arrived, never from the length field alone;
        // an SNC frame is all that came behind the header, whatever the field says.
        const int behind = std::max(received - slot->hdr_len, 0);
        int length = SncOn(slot) ? behind : std::clamp(GwGetInt32(header + appc::kRecLen), 0, behind);
        // Named before the unwrap's lines, which belong to the local buffer's road.
        if (slot->use_local_buffer) CpicSlotTrc(slot, 2, u"%s: use local buffer\n", fn);
        if (SncOn(slot) && length > 0) {
            int snc_rc = Unwrap(slot, conv_id, fn, combined, &length);
            if (snc_rc != CM_OK) return snc_rc;
            // A handshake read further messages: the last one's code counts.
            cpic_rc = rc = GwGetInt32(header + appc::kAppcRc);
        }
        // Nothing was asked for: nothing is handed out.
        if (!slot->use_local_buffer && out.requested <= 0) length = 0;
        if (slot->use_local_buffer || length > out.requested) {
            // Data beyond the caller's room wait in the buffer as pieces.
            slot->use_local_buffer = 1;
            DropStore(slot);
            slot->local_data = length > 0 ? header + slot->hdr_len : nullptr;
            slot->offset = 0;
            slot->bytes_to_read = length;
            KeepReplyValues(slot, header, cpic_rc);
            if (out.local_moved) {
                // The first piece is already in the caller's buffer.
                slot->offset = out.requested;
                slot->bytes_to_read = length - out.requested;
                *out.received_length = out.requested;
                *out.data_received = CM_INCOMPLETE_DATA_RECEIVED;
                *out.status_received = 0;
                *out.rts = 0;
                rc = CM_OK;
            } else {
                rc = ServePiece(slot, out);
            }
        } else {
            *out.received_length = length;
            *out.data_received = GwGetInt32(header + appc::kDataReceived);
            *out.status_received = GwGetInt32(header + appc::kStatusReceived);
            *out.rts = GwGetInt32(header + appc::kRtsReceived);
        }
    } else {
        CpicSlotTrc(slot, 2, u"%s: use local buffer\n", fn);
        rc = ServePiece(slot, out);
    }
    TraceOutputs(slot, fn, out, rc);
    if (EndsConversation(rc)) {
        STIDEAL(slot);
        return rc;
    }
    // The reply's own code decides: with pieces waiting the call's is 0 even
    // after a reply that ended the conversation.
    if (combined && fresh && cpic_rc == CM_OK && (header[appc::kInfo] & CPIC_SYNC_REQ)) {
        // The sync's reply is read where waiting pieces lie.
        if (PiecesWaiting(slot) && !MovePiecesAside(slot)) return CM_RESOURCE_FAILURE_NO_RETRY;
        int sync_rc = 0;
        if (SyncEndsCall(slot, conv_id, &sync_rc)) return sync_rc;
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return rc;
}

}  // namespace cpicdata

int STIRCV(const unsigned char* conv_id, unsigned char* buffer, const int* requested_length,
           int* data_received, int* received_length, int* status_received, int* rts, int pending_data,
           int* return_code) {
    static const VUN_UTF16 fn[] = u"STIRCV";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_CMRCV, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    const VUN_UTF16* missing = buffer == nullptr             ? u"buffer"
                               : requested_length == nullptr ? u"reqlen"
                               : data_received == nullptr    ? u"data"
                               : received_length == nullptr  ? u"received_length"
                               : status_received == nullptr  ? u"status"
                               : rts == nullptr              ? u"rts"
                                                             : nullptr;
    if (missing != nullptr) {
        Illegal(slot, __LINE__, fn, missing, u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    if (STIGetGlob() == nullptr) return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, return_code);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    CpicSlotTrc(slot, 2, u"%s: requested_length: %d bytes\n", fn, *requested_length);
    if (slot->allocated == 0) return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    const int requested = *requested_length;
    *received_length = *status_received = *data_received = *rts = 0;
    // Every road reads into the caller's buffer: its length is checked first.
    if (requested < 0 || requested > kMaxData) {
        IllegalInt(slot, __LINE__, fn, u"requested_length", requested);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    int n = requested;
    if (SncOn(slot) || (slot->streaming && n < kLocalBelow)) {
        CpicSlotTrc(slot, 2, u"%s: use local buffer\n", fn);
        if (!PiecesWaiting(slot)) n = kLocalRequest;
        slot->use_local_buffer = 1;
    }
    const ReceiveOut out{buffer, requested, data_received, received_length, status_received, rts, false};
    bool request = true;
    if (slot->buffer_state == CPIC_BUFFER_LISTEN || slot->local_receive) {
        // The answer to an earlier request is read now.
        if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
        if (slot->partial_len == 0)
            CpicSlotTrc(slot, 2,
                        slot->buffer_state == CPIC_BUFFER_LISTEN ? u"%s: after VUN_CMLISTEN3()\n"
                                                                 : u"%s: local CPIC receive\n",
                        fn);
        if (slot->buffer_state == CPIC_BUFFER_LISTEN) SetNothingHeld(slot, fn);
        request = false;
    } else if (slot->buffer_state == CPIC_BUFFER_DATA) {
        CpicSlotTrc(slot, 2, u"%s: send %d buffered bytes before receive\n", fn, slot->held_len);
        SetBufferState(slot, CPIC_BUFFER_DATA2, fn);
        int rc = 0;
        int held = slot->held_len;
        rc = STISEND(conv_id, slot->buffer + kDataAt, buffer, &held, requested_length, data_received,
                     received_length, status_received, rts, nullptr, CPIC_F_CMRCV, 12);
        // A refused or failed combined request, and every 18, released the
        // slot: it may serve another conversation already, so no line goes there.
        if (STISearchConv(conv_id, 0, 0) == slot) {
            SetBufferState(slot, CPIC_BUFFER_EMPTY, fn);
            slot->held_len = 0;
            if (rc == CM_OK) CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
        }
        return CpicStoreRc(rc, return_code);
    } else if (slot->buffer_state != CPIC_BUFFER_DISABLED && slot->buffer_state != CPIC_BUFFER_LISTEN3 &&
               slot->buffer_state != CPIC_BUFFER_EMPTY) {
        SetBufferState(slot, CPIC_BUFFER_EMPTY, fn);
    }
    const bool pieces = PiecesWaiting(slot);
    if (request) {
        if (pieces) {
            CpicSlotTrc(slot, 2, u"%s local data (offset=%d,bytes_to_read=%d)\n", fn, slot->offset,
                        slot->bytes_to_read);
        } else if (slot->timeout_count != 0) {
            CpicSlotTrc(slot, 2, u"%s after timeout\n", fn);
            if (SncOn(slot)) n = kLocalRequest;
        } else {
            if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
            unsigned char* header = slot->buffer + kHeaderAt;
            FillRequest(slot, header, F_RECEIVE);
            header[appc::kInfo] = SYNC_CPIC_FUNCTION;
            GwPutInt32(header + appc::kReqLength, n);
            if (!pending_data &&
                STIAsSendToGw(slot, header, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen) != 0) {
                STIDEAL2(slot);
                return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
            }
        }
    }
    if (slot->buffer_state == CPIC_BUFFER_LISTEN3) {
        CpicSlotTrc(slot, 2, u"%s: send only rcv request, return immediately\n", fn);
        return CpicStoreRc(CM_OK, return_code);
    }
    if (pieces)
        return CpicStoreRc(CompleteReceive(slot, conv_id, fn, CM_OK, 0, false, false, out), return_code);
    unsigned char* header = slot->buffer + kHeaderAt;
    const bool local = slot->use_local_buffer != 0;
    unsigned char* area = local ? header + slot->hdr_len : buffer;
    const int timeout = ReplyTimeout(slot);
    int rc = -3, received = 0, cpic_rc = 0;
    unsigned char pings = 0;
    if (timeout == 0 && slot->timeout_count == 0) {
        CpicSlotTrc(slot, 2, u"%s:  don't return data in CMRCV's first call with timeout == 0\n", fn);
    } else {
        rc = STIAsRcvFromGw(slot, header, area, local ? n : requested, &received, timeout, &pings, &cpic_rc);
    }
    if (rc == -3) {
        if (pings != 0 && slot->select_served) {
            CpicSlotTrc(slot, 2, u"%s: return after ping from STIAsRcvFromGw\n", fn);
            EnterListen(slot, CPIC_BUFFER_LISTEN, fn);
            return CpicStoreRc(CM_VUN_PING_RECEIVED, return_code);
        }
        if (!pending_data) {
            TimedOut(slot, CPIC_F_CMRCV, fn);
        } else {
            CpicSlotTrc(slot, 2, u"%s: return ok after pending data\n", fn);
        }
        if (slot->select_served) CpicSlotTrc(slot, 2, u"%s: return after timeout from STIAsRcvFromGw\n", fn);
        return CpicStoreRc(CM_VUN_TIMEOUT_RETRY, return_code);
    }
    if (rc != 0) {
        STIDEAL2(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
    }
    ReceiveOut moved = out;
    moved.local_moved = !local;
    return CpicStoreRc(CompleteReceive(slot, conv_id, fn, cpic_rc, received, true, false, moved),
                       return_code);
}

int STRCV(const unsigned char* conv_id, unsigned char* buffer, const int* requested_length,
          int* data_received, int* received_length, int* status_received, int* rts, int* return_code) {
    return STIRCV(conv_id, buffer, requested_length, data_received, received_length, status_received, rts, 0,
                  return_code);
}

int STRCV2(const unsigned char* conv_id, unsigned char* buffer, const int* requested_length,
           int* data_received, int* received_length, int* status_received, int* rts, int pending_data,
           int* return_code) {
    return STIRCV(conv_id, buffer, requested_length, data_received, received_length, status_received, rts,
                  pending_data, return_code);
}
