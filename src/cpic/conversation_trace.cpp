// A conversation's own trace level and stream, its local removal, and its
// distributed-trace identifiers.
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"

namespace {

// Works on one open conversation at a time: sets or reads its trace level and stream, drops it
// locally, or copies out its distributed-trace identifiers. Each public call goes through
// STICpicProlog first, which checks the ID for that function and yields the slot; when it refuses,
// its result goes straight back to the caller and the slot is not touched. Trace level and stream
// are a pair, written and read under DpLock. Removal ends with the slot reset, so nothing may use
// the slot after that.
void BannerConversationTrace(CONV_PROTO* slot, const VUN_UTF16* fn, const unsigned char* conv_id) {
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.*s\n", fn, 8, CpicIdText(conv_id));
}

}  // namespace

int VUN_CMSETCONVTRACE(const unsigned char* conv_id, int level, FILE* stream, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMSETCONVTRACE";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_SETCONVTRACE, fn, &slot, &result)) return CpicStoreRc(result, rc);
    // Both fields change under one lock, so a reader that takes it cannot see the new level with
    // the old stream. The banner follows the store, when the new pair is already in place.
    DpLock();
    slot->trace_level = level;
    slot->trace_file = stream;
    DpUnlock();
    BannerConversationTrace(slot, fn, conv_id);
    return CpicStoreRc(CM_OK, rc);
}

int VUN_CMGETCONVTRACE(const unsigned char* conv_id, int* level, FILE** stream, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETCONVTRACE";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_GETTRACE, fn, &slot, &result)) return CpicStoreRc(result, rc);
    DpLock();
    // Local copies keep the pair consistent after the unlock: the caller and the trace line get
    // the same values even if another thread changes them meanwhile. Either output pointer may be
    // null and is then skipped.
    int l = slot->trace_level.load();
    FILE* f = slot->trace_file.load();
    DpUnlock();
    if (level != nullptr) *level = l;
    if (stream != nullptr) *stream = f;
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.*s, trace=%d, fp=%p\n", fn, 8, CpicIdText(conv_id), l,
                static_cast<void*>(f));
    return CpicStoreRc(CM_OK, rc);
}

int VUN_CMDELETE(const unsigned char* conv_id, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMDELETE";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_DELETE, fn, &slot, &result)) return CpicStoreRc(result, rc);
    BannerConversationTrace(slot, fn, conv_id);
    // Kept in a local because the registration's handle is compared with it below, after it has
    // been closed.
    NI_HDL hdl = slot->gw_hdl;
    if (hdl != -1) NiCloseHandle(hdl);
    // An accepted conversation shares its registration's handle: the
    // registration goes with it instead of waiting on a closed handle.
    CONV_PROTO* reg = slot->reg_hook >= 0 ? CpicSlot(slot->reg_hook) : nullptr;
    // The hook may be negative (none), lead back to this very slot, or name a slot no longer in
    // use; in these cases only the conversation itself is reset.
    if (reg != nullptr && reg != slot && reg->in_use.load() != 0) {
        // A shared handle must be closed just once: with 7 in both slots the close above was
        // enough, while a registration holding 9 has its 9 closed here.
        if (reg->gw_hdl != -1 && reg->gw_hdl != hdl) NiCloseHandle(reg->gw_hdl);
        reg->gw_hdl = -1;
        reg->io_hdl = -1;
        STIInitConvProto(reg, 1);
    }
    // Once reset the slot may be taken by another thread: the last line goes
    // where the conversation's lines went.
    const CpicTraceTo kept = CpicSlotTraceKept(slot);
    STIInitConvProto(slot, 1);
    kept.Line(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

int VUN_CMGETDT(const unsigned char* conv_id, DISTRIBUTED_TRACING_1* dt, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETDT";
    // Tested ahead of the prolog, so a missing output returns 19 without looking up the
    // conversation. The error is recorded at any trace level but printed only from level 2 on.
    if (dt == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, fn,
                     u"dt", u"<NULL>");
        if (cpic_tl.load() >= 2) CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_GETDT, fn, &slot, &result)) return CpicStoreRc(result, rc);
    BannerConversationTrace(slot, fn, conv_id);
    const unsigned char* b = slot->dt_block;
    const unsigned char* r = b + dtblock::kRootId;
    const unsigned char* c = b + dtblock::kConnId;
    // The longest text just fits: 22 units of fixed text up to the counter, 64 hex digits, 11
    // units for the counter, the newline and the terminator make 99.
    VUN_UTF16 text[100];
    snprintf_sU16(
        text, 100,
        u"{root-id=%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X}_{"
        u"conn-id=%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X}_%d\n",
        r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15],
        c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15],
        GwGetInt32(b + dtblock::kCounter));
    CpicSlotTrc(slot, 2, u"%s: %s\n", fn, text);
    dt->version = b[dtblock::kVersion];
    // The creator field need not be zero-terminated, so the scan is bounded by its length.
    int n = 0;
    while (n < dtblock::kCreatorLen && b[dtblock::kCreator + n] != 0) ++n;
    // The block holds the creator as UTF-8. One of 8 characters leaves no room
    // for the terminator, nor does a character cut off at the end: empty.
    VUN_UTF16 creator[dtblock::kCreatorLen] = {};
    int units = 0;
    // A full destination also counts as failure, although it leaves cut text behind; clearing the
    // buffer keeps that fragment from the caller. For a short name such as "ABC" the zero-filled
    // buffer supplies the rest of the field.
    if (StCpyNetToUc(creator, &units, dtblock::kCreatorLen, b + dtblock::kCreator, n, 1, 0) != 0)
        std::memset(creator, 0, sizeof creator);
    std::memcpy(dt->creator_id, creator, sizeof dt->creator_id);
    std::memcpy(dt->root_id, r, dtblock::kIdLen);
    std::memcpy(dt->connection_id, c, dtblock::kIdLen);
    // The caller's counter is the slot's own field; the trace text above shows the one held in the
    // block.
    dt->counter = slot->dt_counter;
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}
