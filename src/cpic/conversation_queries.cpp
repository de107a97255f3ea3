// Queries of one conversation (handles, gateway texts, header version), of
// the stored argument list and of the gateway, and the process settings.
#include <cstdlib>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Upper bound, itself allowed, of the count that VUN_CMNO_NICHECK accepts; the lower bound is 1.
constexpr int kNoNiCheckMax = 10000;

// Callers pass their own __LINE__, so the recorded error points at the failed check and not at
// this helper.
void IllegalConversationQueries(const VUN_UTF16* fn, int line, const VUN_UTF16* parameter,
                                const VUN_UTF16* value) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_ILLEGAL_PARAMETER2, nullptr, 0, fn, parameter,
                 value);
}

// The slot of a query that runs no prologue; null with 19 recorded.
CONV_PROTO* FindForQuery(const unsigned char* conv_id, const VUN_UTF16* fn, unsigned char report) {
    // Null is caught here because STISearchConv returns null for it without recording an error,
    // whatever report says.
    if (conv_id == nullptr) {
        IllegalConversationQueries(fn, __LINE__, u"convid", u"<NULL>");
        return nullptr;
    }
    // The search runs with also_gw 0, so only a slot's own id matches, not its gateway id. A hit
    // found by scanning also becomes glob->conv_index, where the next search looks first. With
    // report 1 the search records C_NO_CONV itself before the parameter error below is recorded.
    CONV_PROTO* slot = STISearchConv(conv_id, report, 0);
    if (slot == nullptr) {
        IllegalConversationQueries(fn, __LINE__, u"conversation_ID", CpicIdText(conv_id));
        if (cpic_tl.load() >= 2) CpicTrcErrInfo();
    }
    return slot;
}

void BannerConversationQueries(CONV_PROTO* slot, const VUN_UTF16* fn, const unsigned char* conv_id) {
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
}

// Shared body of VUN_CMHANDLE and VUN_CMNIHANDLE. With socket true the slot's io_hdl is translated
// by NiHdlToSock, otherwise it is handed out as it is. The id is checked before out, so a call
// with both wrong reports the id.
int HandleQuery(const unsigned char* conv_id, int* out, int* rc, const VUN_UTF16* fn, bool socket) {
    CONV_PROTO* slot = FindForQuery(conv_id, fn, 1);
    if (slot == nullptr) return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    if (out == nullptr) {
        IllegalConversationQueries(fn, __LINE__, u"handle", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    BannerConversationQueries(slot, fn, conv_id);
    // A slot can be valid and still have no connection. That gives CM_PRODUCT_SPECIFIC_ERROR,
    // while bad arguments give CM_PARAMETER_ERROR, so callers can tell the two apart.
    if (slot->io_hdl == -1) {
        CpicSlotErr(slot, __LINE__, u"%s: no connection to gateway", fn);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    if (socket) {
        if (NiHdlToSock(slot->io_hdl, out) != 0) return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    } else {
        *out = slot->io_hdl;
    }
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

// Shared body of VUN_CMGWHOST and VUN_CMGWSERV. entry is the index into the stored arguments: 0
// holds the program name, 1 the host and 2 the service. On success *out points into the stored
// list itself, so the caller must neither free nor change it.
int ArgQuery(const VUN_UTF16* fn, const VUN_UTF16* parameter, int entry, const VUN_UTF16** out, int* rc) {
    if (out == nullptr) {
        IllegalConversationQueries(fn, __LINE__, parameter, u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CpicTrc(2, u"*************** %s ***************\n", fn);
    VUN_UTF16** args = CpicStoredArgs();
    int missing = 0;
    int result = CM_PRODUCT_SPECIFIC_ERROR;
    // The checks go through the list in order and stop at the first gap, so args[2] is not read
    // when the host is missing. Only a list that was never stored counts as a parameter error; an
    // absent or empty entry is a product specific error.
    if (args == nullptr) {
        missing = C_NO_VUN_CMACCP;
        result = CM_PARAMETER_ERROR;
    } else if (args[0] == nullptr || args[0][0] == 0) {
        missing = C_NO_PROGRAM_NAME_ARG;
    } else if (args[1] == nullptr || args[1][0] == 0) {
        // The service matters only to the query that returns it. With a program name and a host
        // but no service, VUN_CMGWHOST succeeds and VUN_CMGWSERV fails with C_NO_SERV_ARG.
        missing = C_NO_HOST_ARG;
    } else if (entry == 2 && (args[2] == nullptr || args[2][0] == 0)) {
        missing = C_NO_SERV_ARG;
    }
    if (missing != 0) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, missing, nullptr, 0);
        if (cpic_tl.load() >= 2) CpicTrcErrInfo();
        return CpicStoreRc(result, rc);
    }
    *out = args[entry];
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

}  // namespace

int VUN_CMHANDLE(const unsigned char* conv_id, int* socket, int* rc) {
    return HandleQuery(conv_id, socket, rc, u"VUN_CMHANDLE", true);
}

int VUN_CMNIHANDLE(const unsigned char* conv_id, int* handle, int* rc) {
    return HandleQuery(conv_id, handle, rc, u"VUN_CMNIHANDLE", false);
}

// type selects the answer: 1 gives the gateway host, 2 the gateway service and 3 the symbolic
// destination, all through s_info; 4 gives the header version through i_info. Only the pointer
// that the type uses is checked, so the other may be null.
int VUN_CMCONVINFO(const unsigned char* conv_id, int type, VUN_UTF16** s_info, int* i_info, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMCONVINFO";
    CONV_PROTO* slot = FindForQuery(conv_id, fn, 0);
    if (slot == nullptr) return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.*s\n", fn, 8, CpicIdText(conv_id));
    // One unsigned comparison covers both ends of the range. Type 4 becomes 3 and passes, type 5
    // becomes 4 and fails, and type 0 wraps round to the largest unsigned value and fails.
    if (static_cast<unsigned>(type) - 1 > 3) {
        VUN_UTF16 value[16];
        snprintf_sU16(value, 16, u"%d", type);
        IllegalConversationQueries(fn, __LINE__, u"type", value);
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    if (type == 4) {
        if (i_info == nullptr) {
            IllegalConversationQueries(fn, __LINE__, u"iInfo", u"<NULL>");
            return CpicStoreRc(CM_PARAMETER_ERROR, rc);
        }
        *i_info = slot->hdr_version;
        return CpicStoreRc(CM_OK, rc);
    }
    if (s_info == nullptr) {
        IllegalConversationQueries(fn, __LINE__, u"sInfo", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    const VUN_UTF16* text = type == 1 ? slot->gwhost : type == 2 ? slot->gwserv : slot->sym_dest;
    // An empty symbolic destination counts as not set, but an empty host or service is still
    // returned as text.
    if (text == nullptr || (type == 3 && text[0] == 0)) return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    *s_info = strdupU16(text);
    return CpicStoreRc(*s_info != nullptr ? CM_OK : CM_PRODUCT_SPECIFIC_ERROR, rc);
}

int VUN_CMGWHOST(const VUN_UTF16** host, int* rc) {
    return ArgQuery(u"VUN_CMGWHOST", u"gwhost", 1, host, rc);
}

int VUN_CMGWSERV(const VUN_UTF16** service, int* rc) {
    return ArgQuery(u"VUN_CMGWSERV", u"gwserv", 2, service, rc);
}

// It has no failure path: any of the three pointers may be null and is then skipped.
int VUN_CMGETCONVINFO(int* current, int* peak, int* max) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETCONVINFO";
    // Before the slot table exists all three are unknown.
    int c = -1, p = -1, m = -1;
    if (conv_proto_count.load() > 0) {
        // Current and peak are read under one lock so that they belong to the same moment;
        // cpic_max_conv is atomic and is read outside it.
        ThrCSLock(&conv_proto_cs);
        c = cpic_curr_conv;
        p = cpic_peak_conv;
        ThrCSUnlock(&conv_proto_cs);
        m = cpic_max_conv.load();
    }
    CpicTrc(2, u"*************** %s ***************\n", fn);
    CpicTrc(2, u"%s: current=%d, peak=%d, max=%d\n", fn, c, p, m);
    CpicTrc(2, u"%s: ok\n", fn);
    if (current != nullptr) *current = c;
    if (peak != nullptr) *peak = p;
    if (max != nullptr) *max = m;
    return CM_OK;
}

// Asks the gateway at host and service for two numbers. info must have room for two ints and is
// written only on success.
int VUN_STINFO(const VUN_UTF16* host, const VUN_UTF16* service, int* info, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_STINFO";
    CpicTrcInit(1, 0, 0, 1, fn);
    // Names the first null argument in order. The last name is also the result when nothing is
    // null, but it is used only if the check below fails.
    const VUN_UTF16* missing = host == nullptr ? u"gwhost" : service == nullptr ? u"gwserv" : u"gwinfo";
    if (host == nullptr || service == nullptr || info == nullptr) {
        IllegalConversationQueries(fn, __LINE__, missing, u"<NULL>");
        if (cpic_tl.load() >= 2) CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CpicTrc(2, u"*************** %s ***************\n", fn);
    if (int start_rc = CpicStartGlobals(0); start_rc != CM_OK) return CpicStoreRc(start_rc, rc);
    // The four bytes hold two 16-bit numbers: bytes 0 and 1 go to info[0], bytes 2 and 3 to
    // info[1].
    unsigned char record[4] = {};
    if (GwInfo(host, service, record) != 0) {
        gwtrace::Shown shown(host);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, GW_CONNECT_FAILED, nullptr, 0, shown.text,
                     service);
        if (cpic_tl.load() >= 2) CpicTrcErrInfo();
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    info[0] = GwGetInt16(record);
    info[1] = GwGetInt16(record + 2);
    CpicTrc(2, u"%s: ok (tcp=%d, sna=%d)\n", fn, info[0], info[1]);
    return CpicStoreRc(CM_OK, rc);
}

// A negative value is refused and leaves the setting as it was. VUN_CMACCEPT_REMOTE_TRACE instead
// takes a negative value as off.
int VUN_CMUSEUDS(int on) {
    if (on < 0) return CM_PARAMETER_ERROR;
    cpic_use_uds = on > 0 ? 1 : 0;
    CpicTrc(2, u"%s: use unix domain sockets = %s\n", u"VUN_CMUSEUDS", on > 0 ? u"TRUE" : u"FALSE");
    return CM_OK;
}

int VUN_CMACCEPT_REMOTE_TRACE(int on) {
    cpic_accept_remote_trace = on > 0 ? 1 : 0;
    CpicTrc(2, u"%s: accept remote trace = %s\n", u"VUN_CMACCEPT_REMOTE_TRACE", on > 0 ? u"TRUE" : u"FALSE");
    return CM_OK;
}

// An out-of-range count changes nothing: the value traced as the correction is the setting already
// in force.
int VUN_CMNO_NICHECK(int count) {
    static const VUN_UTF16 fn[] = u"VUN_CMNO_NICHECK";
    if (count < 1 || count > kNoNiCheckMax) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: no_nicheck=%d out of range, correct to %d\n", fn,
                     count, cpic_no_nicheck.load());
        return CM_PARAMETER_ERROR;
    }
    cpic_no_nicheck = count;
    CpicTrc(2, u"%s: cpic_ni_nocheck = %d\n", fn, count);
    return CM_OK;
}
