// The prologue of every conversation call, the state check, and allocate:
// the ALLOCATE request of an initialised conversation and its reply.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/message_exchange.h"
#include "runtime/u16string.h"

namespace {

constexpr int kFuncNameUnits = 64;

}  // namespace

// Returns 0 when func may run now, otherwise the CPI-C code that is also in *rc. The functions in
// the switch pass whatever the slot's state is. For the others an interrupted call is tested
// first, then whether a receive has to come first. A receive that passes changes the slot, so run
// this once for each call.
int STIKEMOLocCheckState(const unsigned char* conv_id, int func, CONV_PROTO* slot, int* rc) {
    *rc = 0;
    switch (func) {
        case CPIC_F_CMSRT:
        case CPIC_F_SNCNAME:
        case CPIC_F_ACLKEY:
        case CPIC_F_SNCNAMETOACLKEY:
        case CPIC_F_ACLKEYTOSNCNAME:
        case CPIC_F_SNCMODE:
            return 0;
        default:
            break;
    }
    // Example: STALLC timed out, so interrupted_func is CPIC_F_CMALLC. A second STALLC passes,
    // while a send gets CM_PRODUCT_SPECIFIC_ERROR. A send is let through only when it was itself
    // interrupted or the interrupted call was the sync.
    int interrupted = slot->interrupted_func;
    if (interrupted != 0) {
        // After an interrupted receive too only the repeat, deallocate and
        // cancel may run: any other request would take the outstanding reply.
        bool allowed = func == CPIC_F_CANCEL || func == interrupted || func == CPIC_F_CMDEAL ||
                       (func == CPIC_F_CMSEND && interrupted == CPIC_F_VUN_SYNC);
        if (!allowed) {
            // Two buffers, because both names appear in the same trace call.
            VUN_UTF16 was[kFuncNameUnits], called[kFuncNameUnits];
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         u"%s: continue with interrupted function %s instead of %s", u"STIKEMOLocCheckState",
                         CpicFuncName(interrupted, was, kFuncNameUnits),
                         CpicFuncName(func, called, kFuncNameUnits));
            *rc = CM_PRODUCT_SPECIFIC_ERROR;
            return *rc;
        }
    }
    // In state 2 the first call must be a receive, which moves the state to 1. CPIC_F_ACCPTP
    // passes and leaves it at 2. A refused call leaves it at 2 as well, so a receive can still
    // follow.
    if (slot->first_call_state == 2) {
        if (func == CPIC_F_CMRCV) {
            slot->first_call_state = 1;
        } else if (func != CPIC_F_ACCPTP) {
            VUN_UTF16 called[kFuncNameUnits];
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_STATE_CHECK, nullptr, 0,
                         CpicIdText(conv_id), CpicFuncName(func, called, kFuncNameUnits), u"RECEIVE");
            CpicTrcErrInfo();
            *rc = CM_PROGRAM_STATE_CHECK;
        }
    }
    return *rc;
}

void STITraceDtStart(CONV_PROTO* slot, const VUN_UTF16* name, const VUN_UTF16* label) {
    if (slot->trace_level.load(std::memory_order_relaxed) < 2 || slot->dt_block == nullptr) return;
    const unsigned char* r = slot->dt_block + dtblock::kRootId;
    const unsigned char* c = slot->dt_block + dtblock::kConnId;
    CpicSlotTrc(
        slot, 2,
        u"\n%s:%s{root-id=%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%."
        u"02X}_{conn-id=%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%.02X%."
        u"02X}_%d\n",
        name, label, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13],
        r[14], r[15], c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13],
        c[14], c[15], GwGetInt32(slot->dt_block + dtblock::kCounter));
}

// Traces only when the two ids differ; equal ids need no mapping line.
void CpicTrcIdMap(CONV_PROTO* slot, const VUN_UTF16* name) {
    unsigned char ext[8], gw[8];
    CpicIdLoad(slot->ext_conv_id_bits, ext);
    CpicIdLoad(slot->gw_conv_id_bits, gw);
    if (std::memcmp(ext, gw, 8) != 0)
        CpicTrc(2, u"%s: map ext to gw %.8s ==> %.8s\n", name, CpicIdText(ext), CpicIdText(gw));
}

// On true, *slot is the conversation and *result is untouched. On false, *slot is null, even if
// the state check refused a conversation that was found, and the caller must return *result at
// once.
bool STICpicProlog(const unsigned char* conv_id, int func, const VUN_UTF16* name, CONV_PROTO** slot,
                   int* result) {
    *slot = nullptr;
    if (conv_id == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, name,
                     u"convid", u"<NULL>");
        CpicTrcErrInfo();
        *result = CM_PARAMETER_ERROR;
        return false;
    }
    // Each call starts with a cleared error record. CPIC_F_SENDERRINFO is left out so that the
    // record of an earlier failure is still there for it.
    if (func != CPIC_F_SENDERRINFO) ErrClear();
    bool quiet = func == CPIC_F_CMDEAL || func == CPIC_F_UNREGTP || func == CPIC_F_SENDERRINFO;
    CONV_PROTO* s = STISearchConv(conv_id, quiet ? 0 : 1, 0);
    if (s == nullptr) {
        // Ending something that is no longer found counts as done, so a repeated deallocate
        // returns CM_OK. For other functions an unknown id is a parameter error.
        if (func == CPIC_F_CMDEAL || func == CPIC_F_UNREGTP) {
            CpicTrc(2, u"%s: ret1 from ST_CPIC_PROLOG\n", name);
            *result = CM_OK;
        } else {
            CpicTrc(2, u"%s: ret2 from ST_CPIC_PROLOG\n", name);
            *result = CM_PARAMETER_ERROR;
        }
        return false;
    }
    // Deallocate skips the state check, so a conversation can be ended while a call is interrupted
    // or before its first receive.
    if (func != CPIC_F_CMDEAL) {
        int lrc = 0;
        if (STIKEMOLocCheckState(conv_id, func, s, &lrc) != 0) {
            CpicTrc(2, u"%s: return from ST_CPIC_PROLOG lrc = %d\n", name, lrc);
            *result = lrc;
            return false;
        }
    }
    CpicTrcIdMap(s, name);
    STITraceDtStart(s, name);
    *slot = s;
    return true;
}

// Allocates on first need and keeps the buffer for later calls, contents included, so callers must
// set each byte they send. After a failure the pointer stays null and the next call tries again.
bool STIAllocBuffer(CONV_PROTO* slot) {
    if (slot->buffer != nullptr) return true;
    slot->buffer = static_cast<unsigned char*>(std::malloc(CPIC_BUFFER_SIZE));
    if (slot->buffer != nullptr) return true;
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno, CPIC_BUFFER_SIZE);
    CpicTrcErrInfo();
    return false;
}

int STALLC(const unsigned char* conv_id, int* return_code) {
    static const VUN_UTF16 fn[] = u"STALLC";
    int result = 0;
    CONV_PROTO* slot = nullptr;
    auto done = [&](int rc) {
        if (return_code != nullptr) *return_code = rc;
        return rc;
    };
    if (!STICpicProlog(conv_id, CPIC_F_CMALLC, fn, &slot, &result)) return done(result);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    if (STIGetGlob() == nullptr) {
        CpicTrcErrInfo();
        return done(CM_RESOURCE_FAILURE_RETRY);
    }
    // After a time-out the request is already with the gateway and only its reply is outstanding.
    // The repeat therefore goes straight to the read; a second ALLOCATE would leave one reply too
    // many.
    if (slot->timeout_count != 0) {
        CpicSlotTrc(slot, 2, u"%s after timeout\n", fn);
    } else {
        if (!STIAllocBuffer(slot)) return done(CM_RESOURCE_FAILURE_NO_RETRY);
        unsigned char* header = slot->buffer + 80;
        STIFillRequestHeader(slot, header, F_ALLOCATE);
        header[appc::kInfo] = SYNC_CPIC_FUNCTION;
        GwPutInt16(header + appc::kConnIdx, slot->conn_idx);
        if (STIAsSendToGw(slot, header, nullptr, slot->hdr_version, slot->hdr_len, appc::kLen) != 0) {
            STIDEAL(slot);
            return done(CM_PRODUCT_SPECIFIC_ERROR);
        }
    }
    unsigned char* header = slot->buffer + 80;
    // The conversation's own receive time-out counts only when own_timeout is set; otherwise the
    // process-wide value applies.
    int timeout = slot->own_timeout != 0 ? slot->rcv_timeout : cpic_timeout.load();
    int received = 0, cpic_rc = 0;
    unsigned char pings = 0;
    // The reply header overwrites the request in the same place. No data area is passed, as only a
    // header is wanted.
    int rc = STIAsRcvFromGw(slot, header, nullptr, 0, &received, timeout, &pings, &cpic_rc);
    // -3 is a time-out, the one read failure that keeps the conversation. Count and function are
    // recorded together: the function makes the state check admit the repeat, the count makes the
    // repeat skip the send.
    if (rc == -3) {
        ++slot->timeout_count;
        slot->interrupted_func = CPIC_F_CMALLC;
        CpicSlotTrc(slot, 2, u"%s: return after %d. timeout\n", fn, slot->timeout_count);
        return done(CM_VUN_TIMEOUT_RETRY);
    }
    if (rc != 0) {
        STIDEAL(slot);
        return done(CM_PRODUCT_SPECIFIC_ERROR);
    }
    if (header[appc::kInfo3] & GW_WITH_CODE_PAGE) {
        // Clears the top bit of each of the four bytes, for example 0xB1 becomes 0x31.
        for (int i = 0; i < 4; ++i) slot->partner_codepage[i] = header[appc::kCodePage + i] & 0x7F;
        CpicSlotTrc(slot, 2, u"%s: rem code page = >%.*s<\n", fn, 4, slot->partner_codepage);
    }
    // The reply can only switch streaming off; nothing here switches it on.
    if (!(header[appc::kInfo4] & GW_WITH_STREAMING)) {
        slot->streaming = 0;
        unsigned char ext[8];
        CpicIdLoad(slot->ext_conv_id_bits, ext);
        CpicSlotTrc(slot, 2, u"%s: streaming deactivated for %.*s\n", fn, 8, CpicIdText(ext));
    }
    // Cleared before cpic_rc is looked at: a reply, even a refusal, ends the interruption.
    slot->timeout_count = 0;
    slot->interrupted_func = 0;
    if (cpic_rc != 0) {
        STIDEAL(slot);
        return done(cpic_rc);
    }
    slot->allocated = 1;
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return done(CM_OK);
}
