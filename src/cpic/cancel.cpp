// Cancel: abandoning a send or receive that timed out (VUN_CANCEL and the
// gateway's confirmation), and answering a cancel the gateway sent.
#include "cpic/conversation_data.h"
#include "cpic/data_road.h"
#include "cpic/registered_server.h"

using namespace cpicdata;

namespace {

constexpr int kDefaultBound = 60000;

// The 80-byte cancel messages are built apart from the conversation buffer,
// whose header area may hold the abandoned call's partial reply.
int SendCancelMessage(CONV_PROTO* slot, unsigned char function, unsigned char info3, unsigned char info) {
    unsigned char area[kHeaderAt + appc::kLen];
    unsigned char* header = area + kHeaderAt;
    FillRequest(slot, header, function);
    header[appc::kInfo3] = info3;
    header[appc::kInfo] = info;
    return STIAsSendToGw(slot, header, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen);
}

// How long the cancel waits for its confirmation: the conversation's
// receive time-out when it has one, else the connect time-out.
int CancelBound(const CONV_PROTO* slot) {
    int t = ReplyTimeout(slot);
    if (t > 0) return t;
    t = slot->connect_timeout > 0 ? slot->connect_timeout : cpic_connect_timeout.load();
    return t > 0 ? t : kDefaultBound;
}

}  // namespace

int VUN_CMCANCEL(const unsigned char* conv_id, const int* cancel_type, int* return_code) {
    static const VUN_UTF16 fn[] = u"VUN_CMCANCEL";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_CANCEL, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    if (cancel_type == nullptr) {
        Illegal(slot, __LINE__, fn, u"cancel_type", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    VUN_UTF16 type_name[28];
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: type %s, conversation_ID: %.8s\n", fn,
                VUN_CMGETCANCELTYPESTR(*cancel_type, type_name), CpicIdText(conv_id));
    if (*cancel_type != 0 && *cancel_type != 1) {
        IllegalInt(slot, __LINE__, fn, u"cancel_type", *cancel_type);
        return CpicStoreRc(CM_PARAMETER_ERROR, return_code);
    }
    if (slot->timeout_count == 0 ||
        (slot->interrupted_func != CPIC_F_CMRCV && slot->interrupted_func != CPIC_F_CMSEND)) {
        VUN_UTF16 name[10];
        // Room for the whole text: "without interruption=%d" does not fit 20 units.
        VUN_UTF16 state[40];
        if (slot->timeout_count != 0) {
            snprintf_sU16(state, 40, u"interrupted=%s", CpicFuncName(slot->interrupted_func, name, 10));
        } else {
            snprintf_sU16(state, 40, u"without interruption=%d", slot->timeout_count);
        }
        StateCheck(slot, __LINE__, conv_id, fn, state);
        return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    }
    if (slot->buffer_state == CPIC_BUFFER_DATA) SetBufferState(slot, CPIC_BUFFER_DATA, fn);
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    if (*cancel_type == 0) CpicSlotTrc(slot, 2, u"%s: switch to SOFT CANCEL\n", fn);
    if (SendCancelMessage(slot, F_VUN_CANCEL, GW_CANCEL_SOFT, SYNC_CPIC_FUNCTION) != 0) {
        STIDEAL(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
    }
    // Cancel is the way out of a time-out: its own wait is bounded too.
    const long long deadline = CpicNowMillis() + CancelBound(slot);
    while (true) {
        const long long left = deadline - CpicNowMillis();
        int received = 0, cpic_rc = 0;
        int rc = -3;
        unsigned char pings = 0;
        if (left > 0) {
            rc = STIAsRcvFromGw(slot, slot->buffer + kHeaderAt, slot->buffer, GW_RCV_AREA_LEN, &received,
                                int(left), &pings, &cpic_rc);
        }
        // A ping on a conversation the select set serves returns early:
        // nothing failed, the confirmation is still to come.
        if (rc == -3 && pings != 0 && slot->select_served) continue;
        if (rc == -3) {
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_TIMEOUT_BLOCK, nullptr, 0);
            TraceErr(slot);
            STIDEAL2(slot);
            return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
        }
        if (rc != 0) return CpicStoreRc(ReadFailed(slot), return_code);
        if (cpic_rc == CM_CANCEL_REQUEST) {
            CpicSlotTrc(slot, 2, u"%s: received cancel confirm request\n", fn);
            // The abandoned call is over: every call may follow.
            slot->timeout_count = 0;
            slot->interrupted_func = 0;
            slot->cancel_received = 0;
            return CpicStoreRc(CM_OK, return_code);
        }
        if (cpic_rc != 0) {
            STIDEAL(slot);
            return CpicStoreRc(cpic_rc, return_code);
        }
        // A late answer to the abandoned call: dropped.
    }
}

int VUN_CMCANCELED(const unsigned char* conv_id, int* return_code) {
    static const VUN_UTF16 fn[] = u"VUN_CMCANCELED";
    constexpr int kFunc = 60;
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, kFunc, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    if (!slot->cancel_received) {
        StateCheck(slot, __LINE__, conv_id, fn, u"no cancel request received");
        return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    }
    slot->cancel_received = 0;
    // Held data are dropped; a conversation without buffering keeps it off.
    if (slot->buffer_state != CPIC_BUFFER_DISABLED) SetNothingHeld(slot, fn);
    slot->held_len = 0;
    if (SendCancelMessage(slot, F_VUN_CANCELED, 0, 0) != 0) {
        STIDEAL(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, return_code);
}
