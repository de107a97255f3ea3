// Accepting conversations on a registration: the accept request, the wait
// for the gateway's next message on the registration's connection, the new
// conversation that shares that connection, the withdrawal of an accept
// request, and the release of an accepted conversation.
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Takes conversations from the gateway on a registration's connection and hands that connection
// back afterwards. The entry points differ by mode: 0 takes a socket number and blocks, 1 takes an
// NI handle and works with the select set. AcceptOnHandle finds and holds the registration, sends
// the accept request once, waits, and passes an announced conversation to Incoming, which fills a
// second slot with the same handles and lets AcceptSnc settle protection. The registration moves
// from REG_INIT to REG_WAITING to REG_RUNNING; Unaccept or CpicReleaseServed brings it back to
// REG_INIT. Since two slots share one connection, only one of them may close it.
constexpr int kAcceptMaxData = 32000;
constexpr int kSncBlockLen = 776;
constexpr int kNewConvPings = 100;
// The longest wait in milliseconds. A time-out of 2147483 seconds still fits as 2147483000;
// 2147484 seconds would overflow the multiplication, so AcceptOnHandle uses this value instead.
constexpr int kLongestWait = std::numeric_limits<int>::max();
// A level inherited from the partner never reaches the dumps of level 3,
// which would write conversation data (logon data) into our trace.
constexpr int kInheritedTraceMax = 2;

namespace sncblock {
// Offsets into the block of kSncBlockLen bytes behind the header. Each name field is 257 bytes
// long, so 2 + 257 = 259, 259 + 257 = 516 and 516 + 257 = 773; the role at 775 is the last of the
// 776 bytes.
constexpr int kPartner = 2;
constexpr int kMyName = 259;
constexpr int kLib = 516;
constexpr int kNameLen = 257;
constexpr int kQop = 773;
[[maybe_unused]] constexpr int kMode = 774;
constexpr int kRole = 775;
}  // namespace sncblock

// The handle to the NI handle and the registration's slot; false with the
// result set (19 with 769 or 473, 20 out of range).
bool FindRegistration(int handle, unsigned char mode, const VUN_UTF16* name, NI_HDL* hdl, unsigned char* id,
                      CONV_PROTO** reg, int* result) {
    *hdl = handle;
    // Only mode 0 translates the handle; in mode 1 the number is used as the NI handle directly.
    if (mode == 0 && NiSockToHdl(handle, hdl) != 0) {
        VUN_UTF16 value[16];
        snprintf_sU16(value, 16, u"%d", handle);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, name,
                     u"handle", value);
        CpicTrcErrInfo();
        *result = CM_PARAMETER_ERROR;
        return false;
    }
    // The range is checked before the handle goes into the id that the search below uses.
    if (*hdl < 0 || *hdl > CPIC_REG_HDL_MAX) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiHdlToSock too large (%d)\n", name, *hdl);
        *result = CM_PRODUCT_SPECIFIC_ERROR;
        return false;
    }
    CpicRegConvId(id, mode, *hdl);
    ErrClear();
    *reg = STISearchConv(id, 1, 0);
    if (*reg == nullptr) {
        CpicTrc(2, u"%s: ret2 from ST_CPIC_PROLOG\n", name);
        *result = CM_PARAMETER_ERROR;
        return false;
    }
    return true;
}

// Both callers already hold the registration through CpicRegBusy when they come here. The result
// is written only when the check fails.
bool StateChecked(CONV_PROTO* reg, const unsigned char* id, const VUN_UTF16* name, int* result) {
    int lrc = 0;
    if (STIKEMOLocCheckState(id, CPIC_F_ACCPTP, reg, &lrc) != 0) {
        CpicTrc(2, u"%s: return from ST_CPIC_PROLOG lrc = %d\n", name, lrc);
        *result = lrc;
        return false;
    }
    CpicTrcIdMap(reg, name);
    return true;
}

// The partner's trace level, capped, when the process takes it.
void InheritTraceLevel(CONV_PROTO* reg, unsigned char partner, const VUN_UTF16* name) {
    // Nothing changes unless the option is exactly 1 and the partner's level is higher than the
    // registration's own.
    if (cpic_accept_remote_trace.load() != 1 || partner <= reg->trace_level.load()) return;
    DpLock();
    if (reg->trace_file.load() == nullptr) {
        CpicTrcSetUpAgain(name);
        reg->trace_file = cpic_tf.load();
    }
    // Saved only on the first raise. A second raise would otherwise save an inherited level, and
    // CpicReleaseServed could not restore the registration's own.
    if (reg->trace_inherited == 0) reg->saved_trace_level = reg->trace_level.load();
    reg->trace_inherited = 1;
    const int wanted = std::min<int>(partner, kInheritedTraceMax);
    // The cap binds only the partner's share, and the level is never lowered. With cpic_tl 0 and
    // an own level of 1, a partner level of 3 gives 2; with cpic_tl 3 the result is 3.
    reg->trace_level = std::max({cpic_tl.load(), wanted, reg->trace_level.load()});
    DpUnlock();
    CpicSlotTrc(reg, 2, u"%s: partner send trace level %d\n", name, int(partner));
}

// Tells the gateway the conversation is refused and releases it; 17 unless
// the caller names another result. The registration, out of the select set
// while the conversation was to run, is marked as waiting nowhere.
int Refuse(CONV_PROTO* conv, CONV_PROTO* reg, int result = CM_DEALLOCATED_ABEND) {
    STISetStatus(CPIC_STAT_INIT, reg, u"STICmAccpTp");
    // The gateway is told CM_SECURITY_NOT_VALID whatever code the caller gets. The conversation is
    // released here, so callers return at once and do not touch it again.
    STISendErrInfoAndRelease(conv, C_SNC_ERROR, CM_SECURITY_NOT_VALID);
    return result;
}

// The SNC values an accepted conversation takes. Names, library and
// protection level come only from local settings; the partner may switch an
// undecided conversation on, and must not ask for the role we do not take.
int AcceptSnc(CONV_PROTO* conv, CONV_PROTO* reg, const unsigned char* block, const VUN_UTF16* name) {
    CPIC_SNC_DATA* snc = conv->snc_data;
    CPIC_GLOB* glob = STIGetGlob();
    const VUN_UTF16* own = glob != nullptr ? glob->own_name : u"";
    // Without a block from the partner, a conversation goes on unprotected unless the local mode
    // is 1, which demands SNC and refuses it.
    if (block == nullptr) {
        if (snc->snc_mode != 1) return CM_OK;
        unsigned char id[8];
        CpicIdLoad(conv->ext_conv_id_bits, id);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_MODE_ON, nullptr, 0, CpicIdText(id),
                     own);
        CpicSlotTrc(conv, 2, u"%s\n", ErrPr());
        return Refuse(conv, reg);
    }
    // The opposite mismatch: the partner wants SNC, but it is switched off locally.
    if (snc->snc_mode == 0) {
        unsigned char id[8];
        CpicIdLoad(conv->ext_conv_id_bits, id);
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_DISABLED, nullptr, 0, CpicIdText(id),
                     own);
        CpicSlotTrc(conv, 2, u"%s\n", ErrPr());
        return Refuse(conv, reg);
    }
    CpicSlotTrc(conv, 2, u"%s: SNC required\n", name);
    // A mode out of range (19 with 769) refuses the conversation like a failed set-up.
    if (int rc = STISncGetEnv(conv, 0); rc != CM_OK) return Refuse(conv, reg, rc);
    // The partner's names and protection level are only traced here; none of them is copied into
    // the SNC data.
    CpicSlotTrc(conv, 2, u"%s: partner's SNC names: partner >%s<, own >%s<, lib >%s<, qop %d\n", name,
                StConvNetToUc(block + sncblock::kPartner, sncblock::kNameLen, 1, 0),
                StConvNetToUc(block + sncblock::kMyName, sncblock::kNameLen, 1, 0),
                StConvNetToUc(block + sncblock::kLib, sncblock::kNameLen, 1, 0), int(block[sncblock::kQop]));
    if (snc->snc_mode == 2) snc->snc_mode = 1;
    // The role byte is read from our side: 1 asks us to initiate, any other value asks us to
    // accept.
    const bool initiate = block[sncblock::kRole] == 1;
    const unsigned char asked = initiate ? 1 : 2;
    // An undecided role takes what the partner asks for; a role that is already set stays and is
    // compared below.
    if (snc->snc_role == 0) snc->snc_role = asked;
    const bool we_initiate = snc->snc_role != 2;
    // Own role 2 with role byte 1 is a mismatch and is refused. Own role 0 with byte 1 becomes 1
    // and matches, but an initiator also needs a partner name from the local settings, because the
    // name in the block is not used.
    if (we_initiate != initiate || (we_initiate && snc->partnername[0] == 0)) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_ERROR, nullptr, 0, name);
        CpicSlotTrc(conv, 2, u"%s: SNC role %d asked by the partner refused (own role %d)\n", name,
                    int(asked), int(snc->snc_role));
        return Refuse(conv, reg);
    }
    int rc = we_initiate ? STISncSetUpInit(conv) : STISncSetUpAccp(conv);
    if (rc != CM_OK) return Refuse(conv, reg, rc);
    return CM_OK;
}

// The conversation the gateway announced: a new slot on the registration's
// connection. 0 with the id written, or the result of a failure.
int Incoming(CONV_PROTO* reg, unsigned char* header, int received, unsigned char* conv_id, unsigned char mode,
             const VUN_UTF16* name) {
    // The two flags announce optional blocks behind the header, the SNC block first and the trace
    // block after it. The length is checked before a slot is taken, because the code further down
    // reads both blocks without checking again.
    const bool snc = (header[appc::kInfo2] & SNC_INIT_PHASE) != 0;
    const bool dt = (header[appc::kInfo3] & GW_DIST_TRACE) != 0;
    if (snc || dt) {
        const int expected = appc::kLen + (snc ? kSncBlockLen : 0) + (dt ? DT_BLOCK_LEN : 0);
        if (received < expected) {
            CpicSlotErr(reg, __LINE__, u"%s: not all data received, expected = %d bytes, received %d bytes\n",
                        name, expected, received);
            CpicRegGiveUp(reg);
            return CM_DEALLOCATED_ABEND;
        }
    }
    int index = -1;
    int rc = STIGetNewConv(name, &index);
    if (rc != CM_OK) {
        CpicSlotTrc(reg, 2, u"%s: no free slot found\n", name);
        // The request is built where the id lies: copy it out first.
        unsigned char refused[8];
        std::memcpy(refused, header + appc::kConvId, 8);
        STISendErrInfo(reg, refused, reg->hdr_version, F_DEALLOCATE, C_NO_MEM, CM_DEALLOCATED_ABEND);
        // Nothing can wait on this registration any more: give it up whole.
        CpicRegGiveUp(reg);
        return rc;
    }
    CONV_PROTO* conv = CpicSlot(index);
    // While the registration is running, AcceptOnHandle turns down another accept on it with a
    // state error. CpicReleaseServed sets it back to REG_INIT.
    reg->reg_state = REG_RUNNING;
    if (mode == 0) STISetStatus(CPIC_STAT_RUN, reg, name);
    reg->timeout_count = 0;

    // Both slots now carry the same handles. Whoever ends one of them must first clear the handles
    // on the side that is not to close the connection.
    conv->gw_hdl = reg->gw_hdl;
    conv->io_hdl = reg->io_hdl;
    conv->hdr_version = reg->hdr_version;
    conv->hdr_len = reg->hdr_len;
    conv->protocol = reg->protocol;
    conv->first_call_state = reg->first_call_state;
    conv->started_program = reg->started_program;
    conv->reg_state = REG_RUNNING;
    conv->user_data = reg->user_data;
    conv->accept_info = reg->accept_info;
    conv->accept_info2 = reg->accept_info2;
    *conv->snc_data = *reg->snc_data;
    // The host and service names are duplicated, so that neither slot depends on the other's
    // strings.
    conv->gwhost = reg->gwhost != nullptr ? strdupU16(reg->gwhost) : nullptr;
    conv->gwserv = reg->gwserv != nullptr ? strdupU16(reg->gwserv) : nullptr;
    DpLock();
    conv->trace_level = reg->trace_level.load();
    conv->trace_file = reg->trace_file.load();
    DpUnlock();
    conv->ping_written = reg->ping_written;
    conv->no_nicheck = reg->no_nicheck;
    conv->ping_pending = reg->ping_pending;
    // A cut probe is the shared connection's: the conversation completes it,
    // and the registration's next request must not wait for it again.
    reg->ping_written = 0;
    reg->ping_pending = 0;
    conv->unresponsive = reg->unresponsive.load();
    conv->unresponsive_reported = reg->unresponsive_reported.load();
    conv->ping_begin_interval = reg->ping_begin_interval;
    conv->select_served = mode;
    // The way back to the registration: CpicReleaseServed looks up the slot with this index.
    conv->reg_hook = reg->slot_index;
    if (header[appc::kInfo4] & GW_WITH_STREAMING) {
        CpicSlotTrc(conv, 2, u"%s: streaming active for %.*s, local CPIC receive\n", name, 8,
                    StConvNetToUc(header + appc::kConvId, 8, 0, 0));
        conv->streaming = 1;
        conv->local_receive = 1;
    }
    // A probe that was cut off must be completed before the conversation writes anything else to
    // the shared connection.
    if (conv->ping_pending) {
        for (int i = 0; i < kNewConvPings; ++i) {
            // 0 ends the loop, NIETIMEOUT pauses and tries again, and anything else frees the new
            // slot while the caller's id is still blank. If all 100 attempts time out, the
            // conversation goes on regardless.
            int prc = STISendConvNiping(conv, CpicNowSeconds(), 0);
            if (prc == 0) break;
            if (prc != NIETIMEOUT) {
                STISetStatus(CPIC_STAT_INIT, conv, name);
                STIDEAL2(conv);
                return prc == CM_UNSUCCESSFUL ? CM_UNSUCCESSFUL : CM_PRODUCT_SPECIFIC_ERROR;
            }
            CpicSlotTrc(conv, 2, u"%s: NiCheckEx() timeout\n", name);
            CpicProbePause(50);
        }
    }
    unsigned char id[8];
    std::memcpy(id, header + appc::kConvId, 8);
    // An id of blanks names no conversation: the caller gets one of ours.
    CpicSlotTakeGwId(conv, id, true, name);
    conv->conn_idx = GwGetInt16(header + appc::kConnIdx);
    // The caller holds the id from here on, also when SNC refuses it.
    CpicIdLoad(conv->ext_conv_id_bits, conv_id);

    const unsigned char* behind = header + appc::kLen;
    // AcceptSnc works on the conversation's own copy of the SNC data. A mode or role settled here
    // does not carry over to the registration's next conversation.
    rc = AcceptSnc(conv, reg, snc ? behind : nullptr, name);
    if (rc != CM_OK) return rc;
    if (dt) {
        // The trace block starts 776 bytes behind the header when an SNC block precedes it, and
        // directly behind the header otherwise.
        std::memcpy(conv->dt_block, behind + (snc ? kSncBlockLen : 0), DT_BLOCK_LEN);
        CpicSlotTrc(conv, 2, u"%s: dt copied\n", name);
    } else {
        // The partner sent no trace block, so one is created locally.
        STICreateDt(name, nullptr, conv);
    }
    STITraceDtStart(conv, name, u"STARTED: ");
    conv->first_call_state = 2;
    conv->trace_raw = cpic_trace_raw;
    conv->trace_appchdr = cpic_trace_appchdr;
    // Set only once every check that can refuse the conversation has passed.
    conv->allocated = 1;
    CpicSlotTrc(conv, 2, u"%s: conversation id = >%*.*s< ok\n", name, 8, 8, CpicIdText(conv_id));
    return CM_OK;
}

// Back into the select set with the caller's pointer.
void Rearm(CONV_PROTO* reg, NI_HDL hdl, void* user) { STISelSet(reg, hdl, NI_READ, user); }

// The time-out is in seconds. -2 places the request and returns without waiting, and any other
// negative value is passed on as -1. After a time-out the registration stays in REG_WAITING, so
// the caller can simply call again. Most failures of the connection or the protocol give up the
// registration as a whole.
int AcceptOnHandle(int handle, int timeout, unsigned char* conv_id, unsigned char mode, const VUN_UTF16* name,
                   void* user) {
    if (conv_id == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, name,
                     u"convid", u"<NULL>");
        CpicTrcErrInfo();
        return CM_PARAMETER_ERROR;
    }
    NI_HDL hdl = NI_INVALID_HDL;
    unsigned char reg_id[8];
    CONV_PROTO* reg = nullptr;
    int result = 0;
    if (!FindRegistration(handle, mode, name, &hdl, reg_id, &reg, &result)) return result;
    // This object lives until the function returns, so the registration stays held through the
    // wait and through Incoming as well.
    CpicRegBusy busy(reg, name);
    if (!busy.held()) return CM_PROGRAM_STATE_CHECK;
    if (!StateChecked(reg, reg_id, name, &result)) return result;
    DpLock();
    // A trace level without a file is switched off before the first trace line of this call.
    if (reg->trace_level.load() > 0 && reg->trace_file.load() == nullptr) reg->trace_level = 0;
    DpUnlock();
    CpicSlotTrc(reg, 2, u"*************** %s ***************\n", name);
    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) {
        CpicSlotTrc(reg, 2, u"%s: kemoglob unavailable\n", name);
        CpicRegGiveUp(reg);
        return CM_RESOURCE_FAILURE_RETRY;
    }
    STIInitPingParameters(reg);
    if (reg->reg_id != nullptr) {
        // The registration's id becomes the process's own name, which AcceptSnc puts into its
        // error texts.
        strncpy_sU16(glob->own_name, 65, reg->reg_id, CPIC_REG_TP_MAX);
        glob->own_name_length = static_cast<int>(strlenU16(glob->own_name));
    }
    CpicSlotTrc(reg, 2, u"%s: reg_hook  = %d\n", name, reg->slot_index);
    CpicSlotTrc(reg, 2, u"%s: handle    = %d\n", name, handle);
    CpicSlotTrc(reg, 2, u"%s: NI handle = %d\n", name, hdl);
    CpicSlotTrc(reg, 2, u"%s: timeout   = %d\n", name, timeout);
    CpicSlotTrc(reg, 2, u"%s: convid    = %.*s\n", name, 8, CpicIdText(reg_id));
    // REG_INIT means that no request is out yet, REG_WAITING that an earlier call left one
    // outstanding. In any other state an accept is an error, and the registration is kept.
    if (reg->reg_state != REG_INIT && reg->reg_state != REG_WAITING) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_REG_STATE_CHECK, nullptr, 0,
                     GwRegStateName(reg->reg_state), name);
        CpicSlotTrc(reg, 2, u"%s\n", ErrPr());
        STISetStatus(CPIC_STAT_INIT, reg, name);
        return CM_PROGRAM_STATE_CHECK;
    }
    const int reply_timeout = cpic_ping_reply_timeout.load();
    // Applies only to a repeated accept: the first one has no outstanding request. A reply
    // time-out of 0 turns this check off.
    if (reg->reg_state == REG_WAITING && reply_timeout != 0 && reg->unresponsive && reg->no_nicheck > 0) {
        CpicSlotErr(reg, __LINE__, u"%s: no NiPong received in %d seconds, close unresponsive hdl %d\n", name,
                    reply_timeout, hdl);
        CpicSlotTrc(reg, 2, u"%s:(1) no_nicheck=%d, ping_begin_interval=%d, now=%d\n", name,
                    int(reg->no_nicheck), int(reg->ping_begin_interval), int(CpicNowSeconds()));
        CpicRegGiveUp(reg);
        return CM_UNSUCCESSFUL;
    }
    // Blanked before anything is sent, so that a time-out or a failure does not leave an old id
    // with the caller.
    std::memcpy(conv_id, kCpicBlankId, 8);
    // The request goes out once. A call after a time-out finds REG_WAITING, skips this block and
    // waits for the answer to the earlier request.
    if (reg->reg_state == REG_INIT) {
        reg->gw_hdl = hdl;
        reg->io_hdl = hdl;
        if (STISendToGw(F_VUN_ACCPTP, reg) != 0) {
            CpicSlotErr(reg, __LINE__, u"%s: failed to send REG_WAITING request", name);
            CpicRegGiveUp(reg);
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
    }
    reg->reg_state = REG_WAITING;
    if (timeout == -2) {
        // The request is already out; the select set reports when its answer can be read, and a
        // later accept call takes it.
        Rearm(reg, hdl, user);
        CpicSlotTrc(reg, 2, u"%s: return immediately\n", name);
        return CM_OK;
    }
    // Seconds beyond the milliseconds an int holds wait the longest it can (about 24 days).
    const int wait = timeout < 0 ? -1 : timeout > kLongestWait / 1000 ? kLongestWait : timeout * 1000;
    if (!STIAllocBuffer(reg)) return CM_RESOURCE_FAILURE_NO_RETRY;
    unsigned char* header = reg->buffer + appc::kLen;
    // A reply cut by an earlier time-out continues where it stopped.
    if (reg->partial_len == 0) {
        // Done only when no cut reply is held, since the bytes received so far lie in this buffer
        // and would be overwritten.
        STIFillRequestHeader(reg, header, F_NO_REQUEST);
        // Clears the room for the SNC block, so that nothing from an earlier message remains
        // there.
        std::memset(header + appc::kLen, 0, kSncBlockLen);
    }
    STISetStatus(mode == 1 ? CPIC_STAT_RUN3 : CPIC_STAT_WAIT, reg, name);
    int received = 0;
    int cpic_rc = 0;
    unsigned char pings = 0;
    int rrc = STIAsRcvFromGw(reg, header, nullptr, kAcceptMaxData, &received, wait, &pings, &cpic_rc);
    if (rrc == -3) {
        // In mode 1 a ping that ends the wait goes back to the caller's select loop and is not
        // counted as a time-out. In mode 0 the same case is handled as a time-out below.
        if (pings > 0 && mode == 1) {
            Rearm(reg, hdl, user);
            CpicSlotTrc(reg, 2, u"%s: return after VUN_PING from STIAsRcvFromGw\n", name);
            return CM_VUN_PING_RECEIVED;
        }
        ++reg->timeout_count;
        CpicSlotTrc(reg, 2, u"%s: timeout after %d secs\n", name, timeout);
        if (reg->ping != 0) {
            const time_t now = CpicNowSeconds();
            CpicSlotTrc(reg, 2, u"%s:(2) no_nicheck=%d, ping_begin_interval=%d, now=%d\n", name,
                        int(reg->no_nicheck), int(reg->ping_begin_interval), int(now));
            // With pings switched on, each time-out also probes the connection. NIETIMEOUT from
            // the probe is tolerated and the registration lives on; any other failure gives it up.
            int prc = STISendConvNiping(reg, now, 0);
            if (prc != 0 && prc != NIETIMEOUT) {
                CpicSlotTrc(reg, 2, u"%s:close connection!\n", name);
                CpicRegGiveUp(reg);
                return prc == CM_UNSUCCESSFUL ? CM_UNSUCCESSFUL : CM_PRODUCT_SPECIFIC_ERROR;
            }
        }
        // Mode 1 must go back into the select set, or the caller's loop would not be told of the
        // answer.
        if (mode == 1) {
            Rearm(reg, hdl, user);
        } else {
            STISetStatus(CPIC_STAT_CALLER, reg, name);
        }
        CpicSlotTrc(reg, 2, u"%s: return after timeout from STIAsRcvFromGw\n", name);
        return CM_VUN_TIMEOUT_RETRY;
    }
    if (rrc != 0) {
        CpicSlotTrc(reg, 2, u"%s\n", ErrPr());
        CpicRegGiveUp(reg);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Comes before the message type is examined, so the partner's level also applies to the trace
    // of a cancellation.
    InheritTraceLevel(reg, header[appc::kTrace], name);
    const unsigned char function = header[appc::kFunction];
    // A cancellation ends the registration, not just this accept. Shutdown and manual cancel
    // return the same code and differ only in the error information.
    if (function == F_VUN_CANCTP) {
        if (GwGetInt32(header + appc::kVunRc) == GW_SHUTDOWN) {
            CpicSlotTrc(reg, 2, u"%s: gateway shutdown\n", name);
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, GW_SHUTDOWN, nullptr, 0);
        } else {
            CpicSlotTrc(reg, 2, u"%s: program manually canceled\n", name);
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_MANUAL_CANCELD, nullptr, 0);
        }
        CpicRegGiveUp(reg);
        return CM_DEALLOCATED_NORMAL;
    }
    // Only F_VUN_REGTP announces a conversation. For any other message the registration is given
    // up, and a code delivered with the message takes precedence over the general one.
    if (function != F_VUN_REGTP) {
        CpicSlotTrc(reg, 2, u"%s: rqtype %s\n", name, GwFuncName(function));
        CpicRegGiveUp(reg);
        if (cpic_rc != CM_OK) return cpic_rc;
        // Without a code of its own the message must not read as an accepted conversation.
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, INVALID_REQUEST, nullptr, 0);
        CpicTrcErrInfo();
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // The user pointer travels with the conversation, as the select set hands it out.
    if (mode == 1 && user != nullptr) reg->user_data = user;
    return Incoming(reg, header, received, conv_id, mode, name);
}

// Withdraws an outstanding accept request but keeps the registration and its connection. On
// success the state is REG_INIT again, so the next accept sends a new request.
int Unaccept(int handle, unsigned char mode, const VUN_UTF16* name) {
    NI_HDL hdl = NI_INVALID_HDL;
    unsigned char reg_id[8];
    CONV_PROTO* reg = nullptr;
    int result = 0;
    if (!FindRegistration(handle, mode, name, &hdl, reg_id, &reg, &result)) return result;
    CpicRegBusy busy(reg, name);
    if (!busy.held()) return CM_PROGRAM_STATE_CHECK;
    if (!StateChecked(reg, reg_id, name, &result)) return result;
    // Leaves the select set before the state is checked, so this takes effect even if the call
    // then fails with a state error.
    if (mode == 1) STISelClear(reg, hdl, 255);
    CpicSlotTrc(reg, 2, u"*************** %s ***************\n", name);
    if (reg->reg_state != REG_WAITING) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_REG_STATE_CHECK, nullptr, 0,
                     GwRegStateName(reg->reg_state), name);
        CpicSlotTrc(reg, 2, u"%s\n", ErrPr());
        return CM_PROGRAM_STATE_CHECK;
    }
    CpicSlotTrc(reg, 2, u"%s: handle  = >%d<\n", name, handle);
    // On a connection already known to be broken nothing is sent, and the registration is given up
    // directly.
    const bool broken = reg->conn_broken != 0;
    if (broken || STISendToGw(F_VUN_UNACCPTP, reg) != 0) {
        if (!broken) CpicSlotErr(reg, __LINE__, u"%s: failed to send REG_INIT request", name);
        CpicSlotTrc(reg, 2, u"%s: ==> VUN_CMUNREGTP(%d)\n", name, handle);
        // Marked before the give-up, so that the mark is already in place while the registration
        // is taken down.
        reg->conn_broken = 1;
        CpicRegGiveUp(reg);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CpicSlotTrc(reg, 2, u"%s: send REG_INIT request", name);
    reg->timeout_count = 0;
    // Changed only after the request was sent; a failed send does not get here.
    reg->reg_state = REG_INIT;
    CpicSlotTrc(reg, 2, u"%s: ok\n", name);
    return CM_OK;
}

}  // namespace

int STICmAccpTp(int handle, int timeout, unsigned char* conv_id, unsigned char mode, const VUN_UTF16* caller,
                void* user_data, int* rc) {
    return CpicStoreRc(AcceptOnHandle(handle, timeout, conv_id, mode, caller, user_data), rc);
}

int STICmUnaccpTp(int handle, unsigned char mode, const VUN_UTF16* caller, int* rc) {
    return CpicStoreRc(Unaccept(handle, mode, caller), rc);
}

int VUN_CMACCPTP(int handle, int timeout, unsigned char* conv_id, int* rc) {
    return STICmAccpTp(handle, timeout, conv_id, 0, u"VUN_CMACCPTP", nullptr, rc);
}

int VUN_CMACCPTP3(int handle, int timeout, unsigned char* conv_id, void* user_data, int* rc) {
    // Mode 1 puts the registration into the select set, so the set has to exist before the accept
    // starts.
    int result = STIInitSelSet(rc);
    if (result != CM_OK) return CpicStoreRc(result, rc);
    return STICmAccpTp(handle, timeout, conv_id, 1, u"VUN_CMACCPTP3", user_data, rc);
}

int VUN_CMUNACCPTP(int handle, int* rc) { return STICmUnaccpTp(handle, 0, u"VUN_CMUNACCPTP", rc); }

int VUN_CMUNACCPTP3(int handle, int* rc) {
    // Unlike the accept, the withdrawal does not set up a select set. Without one the call fails
    // with CM_UNSUCCESSFUL.
    if (!CpicSelSetReady()) return CpicStoreRc(CM_UNSUCCESSFUL, rc);
    return STICmUnaccpTp(handle, 1, u"VUN_CMUNACCPTP3", rc);
}

// Ends an accepted conversation and decides who keeps the shared connection. True means that it
// went back to the registration and the slot's handles are cleared; false means that the slot
// still has its handles and the caller's close has to deal with them.
bool CpicReleaseServed(CONV_PROTO* slot, int* result, bool* skip_drain) {
    static const VUN_UTF16 fn[] = u"STIDEAL";
    *skip_drain = false;
    const bool connected = slot->gw_hdl != NI_INVALID_HDL && slot->io_hdl != NI_INVALID_HDL;
    // Data still unread on the shared connection is taken off first; otherwise the registration's
    // next accept could read it as its own answer. An unconnected slot skips this with 0.
    int r = connected ? STIReadPendingData(slot) : 0;
    CONV_PROTO* reg = CpicSlot(slot->reg_hook);
    // The hook must lead to a different slot that is still in use; otherwise no registration is
    // touched below.
    const bool reg_ok = reg != nullptr && reg != slot && reg->in_use.load(std::memory_order_acquire) != 0;
    if (slot->started_program) {
        if (r == 0 && STISendToGw(F_VUN_UNREGTP, slot) != 0)
            CpicSlotErr(slot, __LINE__, u"%s: failed to send REG_INIT request", fn);
        // The program's registration ends with its conversation: its slot goes
        // too, and the conversation's close below closes the shared handle once.
        if (reg_ok) {
            reg->gw_hdl = NI_INVALID_HDL;
            reg->io_hdl = NI_INVALID_HDL;
            CpicRegGiveUp(reg);
        }
        *result = r;
        return false;
    }
    bool sent = r != 0;
    // An unconnected slot counts as not sent and so ends in the branch that gives up the
    // registration.
    if (r == 0) sent = connected && STISendToGw(F_VUN_UNACCPTP, slot) == 0;
    int sock = -1;  // the registration's socket number, for the line that gives it up
    if (reg_ok) {
        CpicSlotTrc(slot, 2, u"%s: conv[%d].reg_state (reg_hook) = REG_INIT\n", fn, slot->reg_hook);
        DpLock();
        // Undoes InheritTraceLevel: a registration with its own level 1 that was raised to 2 goes
        // back to 1.
        if (reg->trace_inherited != 0 && reg->trace_level.load() != 0) {
            CpicSlotTrc(slot, 2, u"%s: reset inherited trace level\n", fn);
            CpicSlotTrc(slot, 2, u"STDEAL: ok\n");
            reg->trace_level = reg->saved_trace_level;
            reg->trace_inherited = 0;
        }
        DpUnlock();
        // The next accept on this registration starts afresh with a new request.
        reg->reg_state = REG_INIT;
        // The number serves only the trace line below; -1 suppresses that line.
        if (reg->io_hdl == NI_INVALID_HDL || NiHdlToSock(reg->io_hdl, &sock) != 0) sock = -1;
    }
    if (sent) {
        CpicSlotTrc(slot, 2, u"%s: call STIInitConvProto and return cm_rc: %d\n", fn, r);
        // The handles belong to the registration.
        slot->gw_hdl = NI_INVALID_HDL;
        slot->io_hdl = NI_INVALID_HDL;
        *result = r;
        return true;
    }
    *skip_drain = true;
    if (r == 0) CpicSlotErr(slot, __LINE__, u"%s: failed to send REG_INIT request", fn);
    if (reg_ok) {
        if (sock != -1) CpicSlotTrc(slot, 2, u"%s: ==> VUN_CMUNREGTP(%d)\n", fn, sock);
        reg->conn_broken = 1;
        // The conversation's close below closes the shared handle once.
        reg->gw_hdl = NI_INVALID_HDL;
        reg->io_hdl = NI_INVALID_HDL;
        CpicRegGiveUp(reg);
    }
    *result = r;
    return false;
}
