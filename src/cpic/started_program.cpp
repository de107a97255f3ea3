// The accept of a program the gateway started for one conversation, or of a
// program that registers under the name in its arguments and accepts one
// conversation.
#include <algorithm>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Turns the program's stored arguments into one accepted conversation. STACCP calls AcceptStarted,
// which takes a slot and then picks the route: with a TP= argument the slot is given up and
// Registered goes through the public register and accept calls, otherwise Started connects that
// same slot to the gateway. The slot and connected outputs tell STACCP what it has to undo when a
// step fails. Argument errors are recorded for the thread before the code is returned.
constexpr const VUN_UTF16* kStartedProgramFn = u"STACCP";

// The caller passes its own __LINE__, since the macro used in here would record this helper's line
// for each error.
template <class... Args>
void EngineErr(int line, int number, Args... args) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, number, nullptr, 0, args...);
}

// Records the error itself, so callers just return CM_PARAMETER_ERROR. A host of exactly
// kCpicHostMax units is accepted.
bool HostTooLong(const VUN_UTF16* host) {
    size_t len = strlenU16(host);
    if (len <= size_t(kCpicHostMax)) return false;
    VUN_UTF16 value[48];
    snprintf_sU16(value, 48, u"%d (max: %d)", static_cast<int>(len), kCpicHostMax);
    EngineErr(__LINE__, C_ILLEGAL_PARAMETER2, kStartedProgramFn, u"gwhost_length", value);
    return true;
}

// The thread's error information set aside around the unregister, so that
// the caller sees why the accept failed.
int UnregisterKeepingError(int handle) {
    // The record is copied out because the unregister and ErrClear below can change it. At most
    // kCpicErrCopyUnits units are kept; a longer record is cut.
    VUN_UTF16 copy[kCpicErrCopyUnits];
    int kept = 0;
    VUN_UTF16* record = nullptr;
    int length = 0;
    if (ErrIsAInfo() && ErrGetAttr(&record, &length) == 0 && record != nullptr) {
        kept = std::min(length, kCpicErrCopyUnits);
        std::memcpy(copy, record, sizeof(VUN_UTF16) * static_cast<size_t>(kept));
    }
    int rc = VUN_CMUNREGTP(handle, nullptr);
    // Clears whatever the unregister left, so that the earlier error stands alone. If there was
    // none, the thread ends up without error information.
    ErrClear();
    if (kept > 0) ErrCpTo(copy, kept);
    return rc;
}

// The program registers under its name and accepts one conversation. Its
// lines keep the trace of the slot given back first, whose level the
// program's arguments may have raised above the process's.
int Registered(unsigned char* conv_id, const CpicTraceTo& trace) {
    // Not checked for null: AcceptStarted comes here after it has found TP= itself.
    const VUN_UTF16* tp = StSearchPar(u"TP=", 0);
    const VUN_UTF16* host = StSearchPar(u"GWHOST=", 0);
    const VUN_UTF16* serv = StSearchPar(u"GWSERV=", 0);
    // The checks form one chain, so the first problem decides the code, and all of them share the
    // trace line below. Nothing is registered yet, so a refusal needs no cleanup.
    int refused = CM_OK;
    if (host == nullptr) {
        EngineErr(__LINE__, C_NO_HOST_ARG);
        refused = CM_PRODUCT_SPECIFIC_ERROR;
    } else if (HostTooLong(host)) {
        refused = CM_PARAMETER_ERROR;
    } else if (serv == nullptr) {
        EngineErr(__LINE__, C_NO_SERV_ARG);
        refused = CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (refused != CM_OK) {
        trace.Line(2, u"%s\n", ErrPr());
        return refused;
    }
    trace.Line(2, u"%s: run as registered program\n", kStartedProgramFn);
    trace.Line(2, u"%s: TP=%s\n", kStartedProgramFn, tp);
    {
        gwtrace::Shown shown(host);
        trace.Line(2, u"%s: GWHOST=%s\n", kStartedProgramFn, shown.text);
    }
    trace.Line(2, u"%s: GWSERV=%s\n", kStartedProgramFn, serv);
    int handle = -1;
    // Once this succeeds the registration exists, and the failing exits below have to consider
    // ending it because the handle is not handed to the caller.
    int rc = VUN_CMREGTP(tp, host, serv, &handle, nullptr);
    if (rc != CM_OK) return rc;
    const VUN_UTF16* text = StSearchPar(u"TIMEOUT=", 0);
    // Without a TIMEOUT= argument, -1 is passed to the accept.
    const int timeout = text != nullptr ? CpicDecimalSetting(text) : -1;
    trace.Line(2, u"%s: TIMEOUT=%d\n", kStartedProgramFn, timeout);
    rc = VUN_CMACCPTP(handle, timeout, conv_id, nullptr);
    if (rc != CM_OK) {
        // The unregister's own result is dropped; the caller gets the code of the failed accept.
        UnregisterKeepingError(handle);
        return rc;
    }
    int result = 0;
    CONV_PROTO* conv = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_ACCPTP, kStartedProgramFn, &conv, &result)) {
        // No conversation came (a time-out of -2 only arms the wait): the
        // caller never gets the registration's handle, so it ends here.
        if (STISearchConv(conv_id, 0, 0) == nullptr) UnregisterKeepingError(handle);
        return result;
    }
    conv->started_program = 1;
    return CM_OK;
}

// The conversation the gateway started this program for; the slot's
// connection is made here. 0 or the failure's code.
int Started(CONV_PROTO* slot, unsigned char* conv_id, bool* connected) {
    // These arguments are searched with 1, 2 and 3 as the second value, while the registered route
    // uses 0 throughout.
    const VUN_UTF16* host = StSearchPar(u"GWHOST=", 1);
    const VUN_UTF16* serv = StSearchPar(u"GWSERV=", 2);
    const VUN_UTF16* convid = StSearchPar(u"CONVID=", 3);
    if (host == nullptr) {
        EngineErr(__LINE__, C_NO_HOST_ARG);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (HostTooLong(host)) return CM_PARAMETER_ERROR;
    if (serv == nullptr) {
        EngineErr(__LINE__, C_NO_SERV_ARG);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (convid == nullptr) {
        EngineErr(__LINE__, C_NO_CONVID_ARG);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // The id field is 8 bytes without a terminator. Filling it with blanks first gives a short id
    // defined bytes at its end.
    std::memset(conv_id, ' ', 8);
    int written = 0;
    StCpyUcToNet(conv_id, &written, 8, convid, static_cast<int>(strlenU16(convid)), 0, 0);
    const VUN_UTF16* streaming = StSearchPar(u"STREAMING=", 0);
    // Just the first character is looked at. Streaming also switches on local receive; the two are
    // set together.
    if (streaming != nullptr && streaming[0] == u'1') {
        slot->streaming = 1;
        slot->local_receive = 1;
    }
    {
        gwtrace::Shown shown(host);
        CpicSlotTrc(slot, 2, u"%s: gw_hostname: >%s<\n", kStartedProgramFn, shown.text);
    }
    CpicSlotTrc(slot, 2, u"%s: my_hostname: >%s<\n", kStartedProgramFn, my_hostname);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: >%8.8s<\n", kStartedProgramFn,
                StConvNetToUc(conv_id, 8, 0, 0));
    if (slot->streaming)
        CpicSlotTrc(slot, 2, u"%s: streaming active for %.*s, local CPIC receive\n", kStartedProgramFn, 8,
                    StConvNetToUc(conv_id, 8, 0, 0));
    STISetLocalAddr();
    NI_NODEADDR my_addr;
    CpicGetMyHostAddr(&my_addr);
    // Not checked for null here, because AcceptStarted has already refused a missing glob.
    CPIC_GLOB* glob = STIGetGlob();
    // Passed by address to GwIConnect. The value it holds afterwards, not the 6 put in here, sets
    // the header version and the header length for the slot.
    unsigned char version = 6;
    int snc = 0;
    int gw_rc = GwIConnect(GW_NORMAL_CLIENT, host, nullptr, serv, my_hostname, &my_addr, glob->own_name,
                           conv_id, &slot->gw_hdl, &slot->io_hdl, 0, &version, nullptr, &slot->accept_info,
                           &slot->accept_info2, slot->connect_timeout, &snc, slot->conn_idx, u"1100", nullptr,
                           slot->slot_index);
    // Leaves *connected false, so STACCP gives the slot back as one without a connection. From the
    // next line on, a failure gives it back as connected.
    if (gw_rc != 0) return CM_PRODUCT_SPECIFIC_ERROR;
    *connected = true;
    NiHdlSetMaxValidPacketLen(slot->gw_hdl, GW_RCV_AREA_LEN);
    // The slot gets its own copies of host and service and does not depend on the argument
    // strings.
    slot->gwhost = strdupU16(host);
    slot->gwserv = strdupU16(serv);
    slot->hdr_version = version;
    slot->hdr_len = GwHdrLen2(version);
    if (snc != 0) {
        // A mode out of range (19 with 769) fails before any set-up, told to the gateway as one.
        int rc = STISncGetEnv(slot, 1);
        // The role in snc_data decides who starts the SNC set-up; a program that accepts the
        // conversation can still be the SNC initiator.
        const bool initiator = slot->snc_data->snc_role == 1;
        if (rc == CM_OK) {
            rc = initiator ? STISncSetUpInit(slot) : STISncSetUpAccp(slot);
            if (rc != CM_OK)
                CpicSlotErr(slot, __LINE__,
                            initiator ? u"%s:STISncSetUpInit failed %d\n" : u"%s:STISncSetUpAccp failed %d\n",
                            kStartedProgramFn, rc);
        }
        if (rc != CM_OK) {
            // The gateway is told while the connection is still there, since STACCP gives the slot
            // back after this return.
            STISendErrInfo(slot, conv_id, version, F_DEALLOCATE, C_SNC_ERROR, CM_SECURITY_NOT_VALID);
            return rc;
        }
    }
    // An id of blanks names no conversation: the caller gets one of ours.
    if (CpicSlotTakeGwId(slot, conv_id, true, kStartedProgramFn)) CpicIdLoad(slot->ext_conv_id_bits, conv_id);
    // Set after the last step that can fail, so a slot from a failed accept is not marked as
    // allocated here.
    slot->protocol = 3;
    slot->first_call_state = 2;
    slot->allocated = 1;
    CpicSlotTrc(slot, 2, u"%s: ok, conversation_ID: %.8s\n", kStartedProgramFn,
                StConvNetToUc(conv_id, 8, 0, 0));
    return CM_OK;
}

// taken is the slot STACCP must give back on failure, and connected says whether it reached the
// gateway. Both are set as soon as they become true, so each early return leaves them right.
int AcceptStarted(unsigned char* conv_id, CONV_PROTO** taken, bool* connected, bool* registered) {
    ErrSetMyLocation(u"CPIC (TCP/IP) on local host with Unicode");
    ErrClear();
    const int level = CpicGetTraceLevel();
    CpicTrcInit(1, 0, level > 0 ? 1 : 0, 1, kStartedProgramFn);
    CONV_PROTO* slot = nullptr;
    // On failure *taken is still null and there is nothing to give back.
    if (int rc = CpicTakeNewSlot(kStartedProgramFn, &slot, 0); rc != CM_OK) return rc;
    *taken = slot;
    if (level > 0) {
        DpLock();
        // The slot gets the higher of the two levels: with 1 from CpicGetTraceLevel and 2 in
        // cpic_tl it traces at 2.
        slot->trace_level = std::max(level, cpic_tl.load());
        DpUnlock();
    }
    // Checked after the slot was taken, so this refusal also runs through the give-back in STACCP.
    if (conv_id == nullptr) {
        EngineErr(__LINE__, C_ILLEGAL_PARAMETER2, kStartedProgramFn, u"convid", u"<NULL>");
        return CM_PARAMETER_ERROR;
    }
    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) return CM_RESOURCE_FAILURE_RETRY;
    // Overwrites any earlier own name. VUN_CMGETOWNNAME then finds a length of 7 and does not fill
    // in its default.
    strcpy_sU16(glob->own_name, 65, u"ZADOVED");
    glob->own_name_length = 7;
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", kStartedProgramFn);
    CpicSlotTrc(slot, 2, u"%s: my TP_name: >%s<\n", kStartedProgramFn, glob->own_name);
    VUN_UTF16** args = CpicStoredArgs();
    if (args == nullptr) {
        EngineErr(__LINE__, C_NO_VUN_CMACCP);
        return CM_PARAMETER_ERROR;
    }
    if (args[0] == nullptr) {
        EngineErr(__LINE__, C_NO_PROGRAM_NAME_ARG);
        return CM_PARAMETER_ERROR;
    }
    slot->conn_idx = static_cast<int16_t>(STIGetConnIdx());
    STIGetDt(kStartedProgramFn, slot);
    STITraceDtStart(slot, kStartedProgramFn);
    for (int i = 0; args[i] != nullptr; ++i)
        CpicSlotTrc(slot, 2, u"%s: argv[%d]: >%s<\n", kStartedProgramFn, i, args[i]);
    // The presence of TP= alone selects the registered route; the other arguments are checked
    // inside the chosen route.
    if (StSearchPar(u"TP=", 0) != nullptr) {
        // The trace settings are copied before STIInitConvProto resets the slot. *taken is cleared
        // as well, otherwise a failure in Registered would make STACCP give back a slot that is no
        // longer its own.
        const CpicTraceTo trace = CpicSlotTraceKept(slot);
        *taken = nullptr;
        STIInitConvProto(slot, 1);
        *registered = true;
        return Registered(conv_id, trace);
    }
    return Started(slot, conv_id, connected);
}

}  // namespace

// The single place that cleans up: a failed accept returns the slot, if one is still held, and a
// successful one leaves it with the conversation. rc may be null, as the same code is also the
// return value.
int STACCP(unsigned char* conv_id, int* rc) {
    CONV_PROTO* slot = nullptr;
    bool connected = false;
    bool registered = false;
    int result = AcceptStarted(conv_id, &slot, &connected, &registered);
    if (result != CM_OK && slot != nullptr) CpicGiveSlotBack(slot, connected);
    if (rc != nullptr) *rc = result;
    return result;
}
