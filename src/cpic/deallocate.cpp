// The end of a conversation: the release of its slot.
#include <cerrno>
#include <cstring>
#include <optional>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"

namespace {

// The thread's error information set aside and put back, so that the
// release's own NI calls do not replace the failure that led to it.
class KeptErrInfo {
public:
    KeptErrInfo() {
        VUN_UTF16* record = nullptr;
        int length = 0;
        if (!ErrIsAInfo() || ErrGetAttr(&record, &length) != 0 || record == nullptr) return;
        kept_ = length < kCpicErrCopyUnits ? length : kCpicErrCopyUnits;
        std::memcpy(copy_, record, kept_ * sizeof(VUN_UTF16));
    }
    void restore() {
        ErrClear();
        if (kept_ > 0) ErrCpTo(copy_, kept_);
    }

private:
    VUN_UTF16 copy_[kCpicErrCopyUnits] = {};
    int kept_ = 0;
};

}  // namespace

int STIDEAL(CONV_PROTO* slot) {
    if (slot == nullptr) return CM_OK;
    // The caller's errno outlives every road of the release, also the
    // withdrawal or unregistration a served conversation sends first.
    const int saved_errno = errno;
    int result = CM_OK;
    if (slot->snc_active == 1) STISncDone(slot);
    // The failure that led to the release outlives the release's own NI
    // calls: a served conversation's drain and withdrawal as well as the close.
    std::optional<KeptErrInfo> kept;
    if (slot->gw_hdl != -1) kept.emplace();
    bool skip_drain = false;
    if ((slot->reg_hook >= 0 || slot->started_program != 0) &&
        CpicReleaseServed(slot, &result, &skip_drain)) {
        if (kept) kept->restore();
        STIInitConvProto(slot, 1);
        errno = saved_errno;
        return result;
    }
    if (slot->gw_hdl != -1) {
        if (!kept) kept.emplace();
        if (!skip_drain) result = STIReadPendingData(slot);
        NI_HDL gw = slot->gw_hdl;
        NI_HDL io = slot->io_hdl;
        slot->close_fn(gw, slot->slot_index);
        if (io != -1 && io != gw) slot->close_fn(io, slot->slot_index);
        slot->gw_hdl = -1;
        slot->io_hdl = -1;
    }
    if (kept) kept->restore();
    STIInitConvProto(slot, 1);
    errno = saved_errno;
    return result;
}

int STIDEAL2(CONV_PROTO* slot) {
    KeptErrInfo kept;
    int result = STIDEAL(slot);
    kept.restore();
    return result;
}

void CpicGiveSlotBack(CONV_PROTO* slot, bool connected) {
    if (ErrIsAInfo()) CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
    if (connected) {
        STIDEAL2(slot);
    } else {
        STIInitConvProto(slot, 1);
    }
}

namespace {

// Sends an 80-byte request of the slot without reading a reply.
int SendShort(CONV_PROTO* slot, unsigned char function) {
    unsigned char* header = slot->buffer + 80;
    STIFillRequestHeader(slot, header, function);
    GwPutInt16(header + appc::kConnIdx, slot->conn_idx);
    return STIAsSendToGw(slot, header, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen);
}

// Held data leave before the request that ends or flushes the conversation;
// false with *rc when their send failed. The first line names the deallocate
// for both calls.
bool SendHeld(CONV_PROTO* slot, const unsigned char* conv_id, const VUN_UTF16* name, const VUN_UTF16* line,
              int* rc) {
    if (slot->buffer_state != CPIC_BUFFER_DATA) return true;
    // While a call waits for its reply nothing may go ahead of it: the
    // held data are dropped with the conversation's state.
    if (slot->timeout_count != 0) return true;
    CpicSlotTrc(slot, 2, line, u"STDEAL", slot->held_len);
    slot->buffer_state = CPIC_BUFFER_FLUSH;
    VUN_UTF16 text[64];
    CpicSlotTrc(slot, 2, u"%s: new buffer state = %s\n", name,
                STICpicBufferStateText(slot->buffer_state, text, 64));
    int held = slot->held_len;
    int rts = 0;
    *rc = STSEND(conv_id, slot->buffer + 160, &held, &rts, nullptr);
    return *rc == CM_OK;
}

void EmptyHeldBuffer(CONV_PROTO* slot, const VUN_UTF16* name) {
    if (slot->buffer_state == CPIC_BUFFER_DISABLED) return;
    slot->buffer_state = CPIC_BUFFER_EMPTY;
    VUN_UTF16 text[64];
    CpicSlotTrc(slot, 2, u"%s: new buffer state = %s\n", name,
                STICpicBufferStateText(slot->buffer_state, text, 64));
}

}  // namespace

int STDEAL(const unsigned char* conv_id, int* return_code) {
    static const VUN_UTF16 fn[] = u"STDEAL";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_CMDEAL, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    if (!SendHeld(slot, conv_id, fn, u"%s: send %d buffered bytes before deallocate\n", &result))
        return CpicStoreRc(result, return_code);
    EmptyHeldBuffer(slot, fn);
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    if (SendShort(slot, F_DEALLOCATE) != 0)
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: DEALLOCATE not sent: %s", fn, ErrPr());
    const CpicTraceTo kept = CpicSlotTraceKept(slot);
    result = STIDEAL(slot);
    if (kept.level >= 2) {
        VUN_UTF16 name[30];
        kept.Line(2, u"%s: %s\n", fn, VUN_CMGETCPICERRSTR(result, name));
    }
    return CpicStoreRc(result, return_code);
}

int STFLUS(const unsigned char* conv_id, int* return_code) {
    static const VUN_UTF16 fn[] = u"STFLUS";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_CMFLUS, fn, &slot, &result)) return CpicStoreRc(result, return_code);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    if (slot->allocated == 0) {
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PROGRAM_STATE_CHECK, return_code);
    }
    if (!SendHeld(slot, conv_id, fn, u"%s: send %d buffered bytes before flush\n", &result))
        return CpicStoreRc(result, return_code);
    EmptyHeldBuffer(slot, fn);
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, return_code);
    if (SendShort(slot, F_FLUSH) != 0) {
        STIDEAL(slot);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, return_code);
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, return_code);
}
