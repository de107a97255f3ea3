// The combined request: data and, when asked, a receive request in one
// VUN_SEND (reply awaited) or AVUN_SEND message with an 8-byte block of the
// two lengths; the public send-and-receive call and initialise-to-send in
// one call.
#include <cstring>

#include "cpic/conversation_data.h"
#include "cpic/data_road.h"
#include "cpic/snc_protection.h"
#include "runtime/u16string.h"

using namespace cpicdata;

namespace {

// These bits combine in the vector argument: 0x0A, for example, asks for flush and receive
// together.
constexpr int kVectorFlush = 0x02;
constexpr int kVectorReceive = 0x08;
constexpr int kVectorListen = 0x10;
// 0x1E is 0x02 + 0x04 + 0x08 + 0x10. A vector with 0x04 therefore passes the opcode check though
// no constant above names that bit, while 0x01 or 0x20 is refused.
constexpr int kVectorKnown = 0x1E;

// Writes through all three pointers unchecked, so it may run only after the null checks at the top
// of STISEND. The rts output is handled apart because it may be null.
void ZeroOutputs(int* data_received, int* received_length, int* status_received) {
    *data_received = 0;
    *received_length = 0;
    *status_received = 0;
}

// A requested length outside 0..32000 is refused with 769.
bool RoomRefused(CONV_PROTO* slot, int line, const VUN_UTF16* fn, int requested) {
    if (requested >= 0 && requested <= kMaxData) return false;
    IllegalInt(slot, line, fn, u"requested_length", requested);
    return true;
}

// Data an earlier send holds lie where the combined message is built: they
// leave first, as a send of their own. Their message whose reply wait ran
// out keeps BUFFER_FLUSH, so that the repeated call collects that reply
// before its own data leave.
bool HeldDataFirst(const CONV_PROTO* slot) {
    // With a time-out pending, any state but BUFFER_FLUSH means that the awaited reply is not the
    // held message's; STISEND then goes straight on to collect it instead of sending held data.
    return slot->timeout_count == 0 ? slot->buffer_state == CPIC_BUFFER_DATA
                                    : slot->buffer_state == CPIC_BUFFER_FLUSH;
}

int SendHeldFirst(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* fn) {
    // The state must leave BUFFER_DATA before STSEND is called: in that state STSEND would take
    // the bytes as new data and send the held ones as well. In BUFFER_FLUSH it writes them
    // directly. On a repeat after a time-out the state is already BUFFER_FLUSH, and STSEND only
    // collects the outstanding reply.
    if (slot->buffer_state == CPIC_BUFFER_DATA) SetBufferState(slot, CPIC_BUFFER_FLUSH, fn);
    CpicSlotTrc(slot, 2, u"%s: send %d bytes buffered data first\n", fn, slot->held_len);
    int held = slot->held_len;
    int rts = 0;
    const int rc = STSEND(conv_id, slot->buffer + kDataAt, &held, &rts, nullptr);
    // The slot is not touched after a failure, since STSEND may have released it. After a
    // time-out, held_len and BUFFER_FLUSH stay as they are for the repeated call.
    if (rc != CM_OK) return rc;
    slot->held_len = 0;
    SetBufferState(slot, CPIC_BUFFER_DEACT, fn);
    return CM_OK;
}

}  // namespace

// Takes one of three roads: received pieces still waiting are handed out, a wait that ran out
// earlier is resumed, or a new message is built and sent. The last two then meet at the reply
// handling, which returns at once for a listen or an uncounted-out asynchronous send, and
// otherwise reads the reply and lets CompleteReceive deliver it. The function argument serves only
// to tell TimedOut which call was interrupted.
int STISEND(const unsigned char* conv_id, const unsigned char* data, unsigned char* receive_buffer,
            const int* send_length, const int* requested_length, int* data_received, int* received_length,
            int* status_received, int* rts, int* return_code, unsigned char function, int vector) {
    static const VUN_UTF16 fn[] = u"STISEND";
    // The order matters: send_length is tested before it is read for the data check. Data may be
    // null when there is nothing to send, and receive_buffer when the receive bit is not set; rts
    // is optional and not tested.
    const VUN_UTF16* missing = conv_id == nullptr                      ? u"convid"
                               : requested_length == nullptr           ? u"requested_length"
                               : send_length == nullptr                ? u"send_length"
                               : data_received == nullptr              ? u"data_received"
                               : received_length == nullptr            ? u"received_length"
                               : status_received == nullptr            ? u"status_received"
                               : (data == nullptr && *send_length > 0) ? u"buffer"
                               : (receive_buffer == nullptr && (vector & kVectorReceive)) ? u"buffer"
                                                                                          : nullptr;
    if (missing != nullptr) {
        Illegal(nullptr, __LINE__, fn, missing, u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_CMSEND, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    if (STIGetGlob() == nullptr) return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, return_code);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    CpicSlotTrc(slot, 2, u"%s: sending %d bytes\n", fn, *send_length);
    int r = *requested_length;
    // From here r is the length asked of the partner, while *requested_length stays the caller's
    // own room. Streamed or SNC replies land in the slot's buffer first, so r can be larger than
    // that room.
    if (slot->streaming || SncOn(slot)) {
        CpicSlotTrc(slot, 2, u"%s: use local buffer\n", fn);
        if (!PiecesWaiting(slot)) r = kLocalRequest;
        slot->use_local_buffer = 1;
    }
    // Only a request without data may leave the streamed answer to come
    // unasked: data given with the receive vector alone are sent as well.
    if (slot->streaming && slot->local_receive && (vector != kVectorReceive || *send_length != 0)) {
        CpicSlotTrc(slot, 2, u"%s: streaming active for %.*s, normal CPIC RECEIVE\n", fn, 8,
                    CpicIdText(conv_id));
        slot->local_receive = 0;
    }
    if (rts != nullptr) *rts = 0;
    int dummy_rts = 0;
    // Carries the caller's length, not r, so that the delivery from the slot's buffer is bounded
    // by what the caller asked for.
    const ReceiveOut out{receive_buffer,
                         *requested_length,
                         data_received,
                         received_length,
                         status_received,
                         rts != nullptr ? rts : &dummy_rts,
                         false};
    const int limit = AsyncLimit(slot);
    // Taken once, before the held data are sent and the buffer state changes; both the choice of
    // road and the later send of held data rely on this value.
    const bool held_first = HeldDataFirst(slot);
    if (PiecesWaiting(slot)) {
        CpicSlotTrc(slot, 2, u"%s local data (offset=%d,bytes_to_read=%d)\n", fn, slot->offset,
                    slot->bytes_to_read);
        // Only a receive without data may go on: vector 0x08 with length 0 passes, while 0x08 with
        // 5 bytes, or 0x02 alone, gets the state check. Building a message now would overwrite the
        // unread pieces.
        if (!(vector & kVectorReceive) || *send_length != 0) {
            CpicSlotTrc(slot, 2, u"%s: read all data before send\n", fn);
            VUN_UTF16 name[16];
            StateCheck(slot, __LINE__, conv_id, CpicFuncName(F_VUN_SEND, name, 16), u"RECEIVE");
            *data_received = CM_INCOMPLETE_DATA_RECEIVED;
            *status_received = 0;
            *out.rts = 0;
            return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
        }
        // A listen return reads nothing: the pieces wait for the next receive.
        if (vector & kVectorListen) {
            CpicSlotTrc(slot, 2, u"%s: return (V_LISTEN)\n", fn);
            return CpicStoreRc(CM_OK, return_code);
        }
        if (RoomRefused(slot, __LINE__, fn, *requested_length))
            return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
        // A sync that ran out is resumed first; the pieces wait aside meanwhile.
        if (slot->interrupted_func != CPIC_F_VUN_SYNC)
            return CpicStoreRc(CompleteReceive(slot, conv_id, fn, CM_OK, 0, false, true, out), return_code);
    } else if (slot->timeout_count != 0 && !held_first) {
        // Nothing is built or sent on this road, and the data given are not used: control goes on
        // to the reply still outstanding.
        CpicSlotTrc(slot, 2, u"%s after timeout\n", fn);
        // The pending reply is read into the caller's room: its length is checked as on the send road.
        if ((vector & kVectorReceive) && RoomRefused(slot, __LINE__, fn, *requested_length))
            return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
        if (SncOn(slot)) r = kLocalRequest;
    } else {
        if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
        if (vector & ~kVectorKnown) {
            VUN_UTF16 text[16];
            snprintf_sU16(text, 16, u"%x", unsigned(vector));
            Illegal(slot, __LINE__, fn, u"opcode", text);
            return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
        }
        int n = *send_length;
        if (n < 0 || n > kMaxData) {
            IllegalInt(slot, __LINE__, fn, u"send_length", n);
            return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
        }
        if ((vector & kVectorReceive) && RoomRefused(slot, __LINE__, fn, *requested_length))
            return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
        // Comes after the argument checks, so that a refused call leaves the held data in place,
        // and before the copy below, which writes to the same spot in the buffer.
        if (held_first) {
            const int held_rc = SendHeldFirst(slot, conv_id, fn);
            if (held_rc != CM_OK) return CpicStoreRc(held_rc, return_code);
        }
        // Evaluated after the held data have left, because that send counts too. With a limit of 4
        // and a count of 3, the held send raises the count to 4 and this message becomes
        // synchronous.
        const bool sync = slot->async_count >= limit || (vector & kVectorReceive);
        CpicSlotTrc(slot, 2, sync ? u"%s: send synchronously\n" : u"%s: send asynchronously\n", fn);
        unsigned char* payload = slot->buffer + kDataAt;
        if (n > 0 && data != payload) {
            CpicSlotTrc(slot, 2, u"%s: memcpy needed for %d bytes\n", fn, n);
            std::memcpy(payload, data, size_t(n));
        }
        // The plain data are traced here, before wrapping replaces them in the buffer.
        if (!slot->trace_raw) STITrace(slot, payload, slot->protocol, n, 1, 0, 0);
        const bool snc = SncOn(slot) && n > 0;
        if (snc) {
            // The handshake uses the header area: the header is built after it.
            const unsigned char* wrapped = nullptr;
            // Wrapping changes n to the wrapped length, which the block, the total and the later
            // trace all use. The caller's *send_length stays as it was.
            int wrap_rc = CpicSncWrap(slot, conv_id, fn, payload, &n, CPIC_SNC_COMBINED_ROOM, &wrapped);
            if (wrap_rc != CM_OK) return CpicStoreRc(wrap_rc, return_code);
            std::memmove(payload, wrapped, size_t(n));
        }
        unsigned char* header = slot->buffer + kHeaderAt;
        FillRequest(slot, header, F_AVUN_SEND);
        header[appc::kInfo] = WITH_GW_VUN_PARAMS_HDR;
        GwPutInt16(header + appc::kParamsLen, vunparams::kSendBlockLen);
        if (sync) {
            // The header starts out as the asynchronous form; a synchronous send replaces the
            // function code but only adds to the info byte, which must keep the flag announcing
            // the parameter block.
            header[appc::kFunction] = F_VUN_SEND;
            header[appc::kInfo] |= SYNC_CPIC_FUNCTION;
        }
        if (SncOn(slot)) header[appc::kInfo2] |= GW_SNC_ACTIVE;
        // Only the 8 bytes sent are cleared: a wrapped frame may end near the buffer's end.
        unsigned char* block = payload + n;
        std::memset(block, 0, vunparams::kSendBlockLen);
        // The block follows the data directly. For n = 100 it starts at payload + 100, holds 100
        // in its first four bytes and r in the next four, or 0 without a receive, and the total is
        // appc::kLen + 108.
        GwPutInt32(block, n);
        if (n > 0) header[appc::kVector] |= F_V_SEND_DATA;
        // Receive overrides flush: vector 0x02 sets F_V_FLUSH, but 0x0A sets F_V_RECEIVE without
        // it.
        if ((vector & kVectorFlush) && !(vector & kVectorReceive)) header[appc::kVector] |= F_V_FLUSH;
        if (vector & kVectorReceive) {
            GwPutInt32(block + 4, r);
            header[appc::kVector] |= F_V_RECEIVE;
        }
        // The streamed answer comes without a request, so the message built is not sent and the
        // reply is read straight away. Held data sent first clear local_receive inside STSEND; the
        // request then goes out after all.
        if (vector == kVectorReceive && slot->streaming && slot->local_receive) {
            CpicSlotTrc(slot, 2, u"%s: local receive\n", fn);
        } else {
            const int total = appc::kLen + n + vunparams::kSendBlockLen;
            CpicSlotTrc(slot, 2, u"%s GW_TOTAL_VUNSEND_HDR_LEN: %d\n", fn,
                        appc::kLen + vunparams::kSendBlockLen);
            if (STIAsSendToGw(slot, header, block, slot->hdr_version, slot->hdr_len, total) != 0) {
                STIDEAL2(slot);
                return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
            }
            // Also with nothing wrapped: the line tells the conversation is protected.
            if (SncOn(slot) && !slot->trace_raw) {
                CpicSlotTrc(slot, 2, u"data after SNC\n");
                STITrace(slot, payload, slot->protocol, n, 1, 0, 0);
            }
        }
    }
    // A listen call leaves any reply unread, does not raise async_count and leaves the three
    // receive outputs unwritten.
    if (vector & kVectorListen) {
        CpicSlotTrc(slot, 2, u"%s: return (V_LISTEN)\n", fn);
        return CpicStoreRc(CM_OK, return_code);
    }
    // All three conditions are needed: an outstanding reply, a count at its limit or a receive
    // request each mean that a reply has to be read below.
    if (slot->timeout_count == 0 && slot->async_count < limit && !(vector & kVectorReceive)) {
        ZeroOutputs(data_received, received_length, status_received);
        ++slot->async_count;
        CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
        return CpicStoreRc(CM_OK, return_code);
    }
    // Resumes the interrupted sync instead of reading a reply. A time-out or cancel returns before
    // the outputs are cleared; otherwise they are zeroed, and waiting pieces are left for the next
    // receive.
    if (slot->interrupted_func == CPIC_F_VUN_SYNC) {
        int rc = 0;
        const bool ends = SyncEndsCall(slot, conv_id, &rc);
        if (rc == CM_VUN_TIMEOUT_RETRY || rc == CM_CANCEL_REQUEST) return CpicStoreRc(rc, return_code);
        ZeroOutputs(data_received, received_length, status_received);
        // A sync that ended the conversation left no slot to trace to.
        if (!ends) CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
        return CpicStoreRc(rc, return_code);
    }
    unsigned char* header = slot->buffer + kHeaderAt;
    const bool local = slot->use_local_buffer != 0;
    const int timeout = ReplyTimeout(slot);
    int rc = -3, received = 0, cpic_rc = 0;
    ZeroOutputs(data_received, received_length, status_received);
    // With a zero timeout the first call skips the read, keeps rc at -3 and ends like an expired
    // wait. A repeat, which finds timeout_count set, does read.
    if (timeout == 0 && slot->timeout_count == 0) {
        CpicSlotTrc(slot, 2, u"%s:  don't return data in first call with timeout == 0\n", fn);
    } else {
        // A local read goes behind the header in the slot's buffer with room for r bytes;
        // otherwise the reply goes directly into the caller's buffer, limited to the caller's
        // length.
        unsigned char* area = local ? header + slot->hdr_len : receive_buffer;
        // A call without the receive bit asked for no data: nothing of the reply goes to the caller.
        const int capacity = local ? r : (vector & kVectorReceive) ? *requested_length : 0;
        rc = STIAsRcvFromGw(slot, header, area, capacity, &received, timeout, nullptr, &cpic_rc);
    }
    if (rc == -3) return CpicStoreRc(TimedOut(slot, function, fn), return_code);
    // Unlike a time-out, which keeps the conversation for a repeat, any other read failure
    // releases it, so the slot must not be used afterwards.
    if (rc != 0) {
        STIDEAL2(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
    }
    ReceiveOut moved = out;
    // Tells CompleteReceive whether the data already lie in the caller's buffer, as after a direct
    // read.
    moved.local_moved = !local;
    if (!(vector & kVectorReceive)) moved.requested = 0;
    return CpicStoreRc(CompleteReceive(slot, conv_id, fn, cpic_rc, received, true, true, moved), return_code);
}

// One buffer serves both directions, so a reply can overwrite the data sent. It must hold the
// longer of the two lengths.
int VUN_CMVSEND(const unsigned char* conv_id, unsigned char* buffer, const int* send_length,
                const int* requested_length, int* data_received, int* received_length, int* status_received,
                int* rts, int* return_code, int vector) {
    return STISEND(conv_id, buffer, buffer, send_length, requested_length, data_received, received_length,
                   status_received, rts, return_code, CPIC_F_CMSEND, vector);
}

// Runs initialisation, optional security settings, allocation and the first combined send in that
// order, and stops at the first step that fails. Nothing here releases the conversation when a
// later step fails.
int VUN_CMVINIT(unsigned char* conv_id, const VUN_UTF16* symbolic_destination, const VUN_UTF16* password,
                const int* password_length, const VUN_UTF16* user_id, const int* user_id_length,
                const int* security_type, unsigned char* buffer, const int* send_length,
                const int* requested_length, int* data_received, int* received_length, int* status_received,
                int* rts, int* return_code, int vector) {
    static const VUN_UTF16 fn[] = u"VUN_CMVINIT";
    int rc = 0;
    if (STINIT(conv_id, symbolic_destination, &rc) != CM_OK) return CpicStoreRc(rc, return_code);
    if (STISearchConv(conv_id, 0, 0) == nullptr) {
        Illegal(nullptr, __LINE__, fn, u"conversation_ID", CpicIdText(conv_id));
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    // A missing destination that STINIT let through is refused here, because allocation follows
    // without giving the caller a chance to set one.
    if (symbolic_destination == nullptr || symbolic_destination[0] == 0) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_SYMDEST, nullptr, 0);
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PROGRAM_PARAMETER_CHECK, return_code);
    }
    CpicTrc(2, u"%s: destination = %s\n", fn, symbolic_destination);
    // For any other type, or a null pointer, none of the three setters is called. A null length
    // pointer skips just the user or the password.
    if (security_type != nullptr && (*security_type == 1 || *security_type == 2)) {
        if (user_id_length != nullptr && STSCSU(conv_id, user_id, user_id_length, &rc) != CM_OK)
            return CpicStoreRc(rc, return_code);
        if (password_length != nullptr && STSCSP(conv_id, password, password_length, &rc) != CM_OK)
            return CpicStoreRc(rc, return_code);
        if (STSCST(conv_id, security_type, &rc) != CM_OK) return CpicStoreRc(rc, return_code);
    }
    if (STALLC(conv_id, &rc) != CM_OK) return CpicStoreRc(rc, return_code);
    // After a time-out here the conversation exists already, so the caller has to repeat
    // VUN_CMVSEND; calling VUN_CMVINIT again would initialise anew.
    rc = VUN_CMVSEND(conv_id, buffer, send_length, requested_length, data_received, received_length,
                     status_received, rts, return_code, vector);
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(rc, return_code);
}
