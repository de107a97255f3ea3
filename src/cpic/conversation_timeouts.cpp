// The receive and connect time-outs: process-wide, and one conversation's own.
#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway_io.h"
#include "runtime/u16printf.h"

namespace {

// Checks a time-out in milliseconds and stores it, either in one of two process-wide atomics or in
// a single conversation's slot. The two process-wide calls differ only in their target and trace
// texts and share SetProcessTimeout; the per-conversation call finds its slot by ID and makes the
// same range check itself. Accepted are -1 and everything from 0 up. The store comes after the
// checks, so a refused call leaves the earlier setting as it was.
constexpr int kBlock = -1;  // waits without limit

void RecordIllegalConversationTimeouts(const VUN_UTF16* fn, int line, const VUN_UTF16* parameter,
                                       const VUN_UTF16* value) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_ILLEGAL_PARAMETER2, nullptr, 0, fn, parameter,
                 value);
}

// The two lines name the setting: "set timeout to ..." or "set connect timeout to ...".
int SetProcessTimeout(const VUN_UTF16* fn, std::atomic<int>& target, const VUN_UTF16* block_line,
                      const VUN_UTF16* msec_line, int timeout, int* rc) {
    CpicTrc(2, u"*************** %s ***************\n", fn);
    // Without the globals the call ends here with 27, before the value is even checked, and the
    // target keeps its old setting.
    if (STIGetGlob() == nullptr) return CpicStoreRc(CM_RESOURCE_FAILURE_RETRY, rc);
    if (timeout == kBlock) {
        CpicTrc(2, block_line, fn);
    } else if (timeout < kBlock) {
        // Sixteen units hold any int: -2147483648 takes 11 plus the terminator. A timeout of -5 is
        // recorded as "-5" under VUN-RC 769, and the call returns 20.
        VUN_UTF16 value[16];
        snprintf_sU16(value, 16, u"%d", timeout);
        RecordIllegalConversationTimeouts(fn, __LINE__, u"timeout", value);
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    } else {
        CpicTrc(2, msec_line, fn, static_cast<long>(timeout));
    }
    target.store(timeout);
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

}  // namespace

int VUN_CMTIMEOUT(int timeout, int* rc) {
    return SetProcessTimeout(u"VUN_CMTIMEOUT", cpic_timeout, u"%s: set timeout to VUN_CMBLOCK\n",
                             u"%s: set timeout to %ld msec\n", timeout, rc);
}

int VUN_CMCONNECTTIMEOUT(int timeout, int* rc) {
    return SetProcessTimeout(u"VUN_CMCONNECTTIMEOUT", cpic_connect_timeout,
                             u"%s: set connect timeout to VUN_CMBLOCK\n",
                             u"%s: set connect timeout to %ld msec\n", timeout, rc);
}

int VUN_CMTIMEOUT2(const unsigned char* conv_id, int timeout, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMTIMEOUT2";
    if (conv_id == nullptr) {
        RecordIllegalConversationTimeouts(fn, __LINE__, u"convid", u"<NULL>");
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CONV_PROTO* slot = STISearchConv(conv_id, 0, 0);
    if (slot == nullptr) {
        // An ID is eight bytes and needs no terminator from the caller, so it is widened byte by
        // byte and ended here to serve as error text.
        VUN_UTF16 id[9];
        for (int i = 0; i < 8; ++i) id[i] = conv_id[i];
        id[8] = 0;
        RecordIllegalConversationTimeouts(fn, __LINE__, u"conversation_ID", id);
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, VUN_CMPRCONVID(conv_id, nullptr));
    if (timeout == kBlock) {
        CpicSlotTrc(slot, 2, u"%s: set timeout to VUN_CMBLOCK\n", fn);
    } else if (timeout < kBlock) {
        VUN_UTF16 value[16];
        snprintf_sU16(value, 16, u"%d", timeout);
        RecordIllegalConversationTimeouts(fn, __LINE__, u"timeout", value);
        CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    } else {
        CpicSlotTrc(slot, 2, u"%s: set timeout to %ld msec\n", fn, static_cast<long>(timeout));
    }
    slot->rcv_timeout = timeout;
    // The flag has to go with the value: -1 and 0 are both valid settings, so no plain timeout
    // could mean that the conversation has none of its own.
    slot->own_timeout = 1;
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}
