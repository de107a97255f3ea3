// The end of a conversation: the release of its slot.
#include <cerrno>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/message_exchange.h"

namespace {

constexpr int kErrCopyUnits = 500;

// The thread's error information set aside and put back, so that the
// release's own NI calls do not replace the failure that led to it.
class KeptErrInfo {
public:
    KeptErrInfo() {
        VUN_UTF16* record = nullptr;
        int length = 0;
        if (!ErrIsAInfo() || ErrGetAttr(&record, &length) != 0 || record == nullptr) return;
        kept_ = length < kErrCopyUnits ? length : kErrCopyUnits;
        std::memcpy(copy_, record, kept_ * sizeof(VUN_UTF16));
    }
    void restore() {
        ErrClear();
        if (kept_ > 0) ErrCpTo(copy_, kept_);
    }

private:
    VUN_UTF16 copy_[kErrCopyUnits] = {};
    int kept_ = 0;
};

}  // namespace

int STIDEAL(CONV_PROTO* slot) {
    if (slot == nullptr) return CM_OK;
    int result = CM_OK;
    if (slot->snc_active == 1) STISncDone(slot);
    int saved_errno = errno;
    if (slot->gw_hdl != -1) {
        KeptErrInfo kept;
        result = STIReadPendingData(slot);
        NI_HDL gw = slot->gw_hdl;
        NI_HDL io = slot->io_hdl;
        slot->close_fn(gw, slot->slot_index);
        if (io != -1 && io != gw) slot->close_fn(io, slot->slot_index);
        slot->gw_hdl = -1;
        slot->io_hdl = -1;
        kept.restore();
    }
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
