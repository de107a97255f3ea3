// Sending the calling thread's error information to the partner, which ends
// the conversation.
#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/data_road.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/message_exchange.h"

int STISendErrInfoAndRelease(CONV_PROTO* slot, int vun_rc, int cpic_rc) {
    unsigned char gw[8];
    CpicIdLoad(slot->gw_conv_id_bits, gw);
    const int result = STISendErrInfo(slot, gw, slot->hdr_version, F_DEALLOCATE, vun_rc, cpic_rc);
    // What was sent stays the thread's error information.
    STIDEAL2(slot);
    return result;
}

int VUN_CMSENDERRINFO(const unsigned char* conv_id, int vun_rc, int cpic_rc, int* return_code) {
    static const VUN_UTF16 fn[] = u"VUN_CMSENDERRINFO";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    // The prologue leaves the thread's error information alone: it is what is sent.
    if (!STICpicProlog(conv_id, CPIC_F_SENDERRINFO, fn, &slot, &result)) {
        if (return_code != nullptr) *return_code = result;
        return result;
    }
    unsigned char id[8];
    CpicIdLoad(slot->ext_conv_id_bits, id);
    if (slot->trace_level.load(std::memory_order_relaxed) >= 2) {
        VUN_UTF16 vunName[30], cpicName[30];
        CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
        CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(id));
        CpicSlotTrc(slot, 2, u"%s: (%s / %s)\n", fn, VUN_CMGETVUNERRSTR(vun_rc, vunName),
                    VUN_CMGETCPICERRSTR(cpic_rc, cpicName));
    }
    result = STISendErrInfoAndRelease(slot, vun_rc, cpic_rc);
    if (return_code != nullptr) *return_code = result;
    return result;
}
