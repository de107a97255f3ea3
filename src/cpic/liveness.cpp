// Liveness of gateway connections: the probe policy, one probe decision per
// slot, the probes of the waiting registrations, and the keep-alive call.
#include <atomic>
#include <cstdlib>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"

namespace {

// Decides when a gateway connection gets a NiCheckEx probe and when it counts as dead.
// VUN_CMSETPING and VUN_CMSETPING2 fill process-wide settings, and STIInitPingParameters copies
// three of them into a slot. STISendNiping, which sweeps the waiting registrations, and
// VUN_CMKEEPALIVE, which serves one conversation, both go through STISendConvNiping. That function
// keeps its progress in the slot: start of the interval, probes sent, bytes written and the
// unresponsive mark.
const VUN_UTF16* OrNull(const VUN_UTF16* s) { return s != nullptr ? s : u"NULL"; }

std::atomic<void (*)(int)> probe_pause_for_test{nullptr};

}  // namespace

void CpicProbePause(int ms) {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread swaps the hook in between.
    void (*pause)(int) = probe_pause_for_test.load(std::memory_order_acquire);
    if (pause != nullptr) {
        pause(ms);
    } else {
        NiWait(ms);
    }
}

void CpicSetProbePauseForTest(void (*pause)(int ms)) {
    probe_pause_for_test.store(pause, std::memory_order_release);
}

// Values are stored as they pass their checks, and a later error does not restore the earlier
// ones. With on=0 and reply=1 the write timeout is kept, both switches end at 0 and the caller
// still gets CM_PARAMETER_ERROR.
int VUN_CMSETPING(int on, int reply, int period, int write_timeout, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMSETPING";
    if (STISetPingPeriod(period) != CM_OK) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__,
                     u"%s: ping_period (=%d) out of range (10 < ping_period <= 86400)\n", fn, period);
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CpicTrc(2, u"%s: ping_period=%d\n", fn, period);
    if (write_timeout < 0) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: ping_timeout < 0", fn);
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    cpic_ping_timeout = write_timeout;
    cpic_ping_set = 1;
    // Only the low byte of the switch counts: 1 and 257 both give 1, while 256 gives 0 and turns
    // probing off.
    const unsigned char active = static_cast<unsigned char>(on & 0xFF);
    cpic_ping = active;
    if (active != 0 && reply != 0) {
        cpic_ping_reply = reply;
    } else {
        cpic_ping_reply = 0;
        cpic_ping_reply_timeout = 0;
        if (active == 0 && reply != 0) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: ping_reply != 0 only if cpic_ping is 1!", fn);
            return CpicStoreRc(CM_PARAMETER_ERROR, rc);
        }
    }
    CpicTrc(2, u"%s: active=%d, withreply=%d, period=%d, timeout2 (write)=%d\n", fn, int(cpic_ping.load()),
            cpic_ping_reply.load(), cpic_ping_period.load(), cpic_ping_timeout.load());
    return CpicStoreRc(CM_OK, rc);
}

// Runs VUN_CMSETPING first and then judges the reply timeout by the stored switches, not by its
// own arguments. With on=1, reply=0 and reply_timeout=30 the timeout becomes 0 and the result is
// CM_PARAMETER_ERROR, although the other settings stay in force.
int VUN_CMSETPING2(int on, int reply, int reply_timeout, int period, int write_timeout, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMSETPING2";
    int result = VUN_CMSETPING(on, reply, period, write_timeout, rc);
    if (result != CM_OK) return result;
    if (cpic_ping.load() != 0 && cpic_ping_reply.load() != 0) {
        if (STISetPingReplyTimeout(reply_timeout) != CM_OK) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__,
                         u"%s: ping_reply_timeout (=%d) out of range (10 < ping_reply_timeout <= 3600)", fn,
                         reply_timeout);
            return CpicStoreRc(CM_PARAMETER_ERROR, rc);
        }
    } else {
        cpic_ping_reply_timeout = 0;
        if (reply_timeout != 0) {
            CpicTrcErrAt(
                kCpicEngineModule, __LINE__,
                u"%s: CPIC_PING_REPLY_TIMEOUT= set to 0, due to inconsistent configuration (%d,%d)\n", fn,
                int(cpic_ping.load()), cpic_ping_reply.load());
            return CpicStoreRc(CM_PARAMETER_ERROR, rc);
        }
    }
    CpicTrc(2, u"%s: ping_reply_timeout=%d\n", fn, cpic_ping_reply_timeout.load());
    return CpicStoreRc(CM_OK, rc);
}

// The slot keeps these copies until this runs for it again. The period and the reply timeout are
// not copied: STISendConvNiping reads them from the process settings at each decision, so a change
// there reaches existing slots at once.
void STIInitPingParameters(CONV_PROTO* slot) {
    ThrCSLock(&conv_proto_cs);
    slot->ping = cpic_ping.load();
    slot->ping_reply = cpic_ping_reply.load();
    slot->ping_timeout = cpic_ping_timeout.load();
    ThrCSUnlock(&conv_proto_cs);
}

// Returns 0 both when a probe went out and when none was due. NIETIMEOUT means the write is
// unfinished; other results come with the slot marked unresponsive.
int STISendConvNiping(CONV_PROTO* slot, time_t now, unsigned char force) {
    static const VUN_UTF16 fn[] = u"STISendConvNiping";
    if ((slot->accept_info & GW_ACCEPT_NIPING) == 0) return 0;
    // Without ping-pong on the gateway side no answer can be expected; clearing the flag keeps
    // such a slot from being counted and declared dead below.
    if ((slot->accept_info2 & GW_ACCEPT2_PINGPONG) == 0) slot->ping_reply = 0;
    // The absolute value lets an interval still run out after the clock was set back.
    const int diff = static_cast<int>(std::labs(static_cast<long>(now - slot->ping_begin_interval)));
    const int reply_timeout = cpic_ping_reply_timeout.load();
    const unsigned limit = static_cast<unsigned>(cpic_no_nicheck.load());
    // Stands before the force test, so a forced call fails here too without writing. With a limit
    // of 3 and a timeout of 60, three counted probes and a diff of 61 mark the slot; a diff of 60
    // does not.
    if (slot->ping != 0 && slot->ping_reply != 0 && reply_timeout > 0 && slot->no_nicheck >= limit &&
        diff > reply_timeout) {
        CpicSlotErr(slot, __LINE__,
                    u"%s: %d previous NiCheckEx not answered, limit=%d, timeout=%d, diff= %d\n", fn,
                    int(slot->no_nicheck), int(limit), reply_timeout, diff);
        slot->unresponsive = 1;
        return CM_UNSUCCESSFUL;
    }
    // Force overrides both the slot's switch and the period. Otherwise the period must be
    // exceeded: with 300, a diff of 300 waits and 301 sends.
    if (force == 0 && (slot->ping == 0 || diff <= cpic_ping_period.load())) return 0;
    unsigned written = static_cast<unsigned>(slot->ping_written);
    int rc = NiCheckEx(slot->io_hdl, slot->ping_timeout, slot->ping_reply == 1 ? 1 : 0, &written);
    slot->ping_written = static_cast<int>(written);
    // A timeout is not a failure. ping_written keeps the progress for the next call, and
    // ping_begin_interval is untouched, so the probe stays due.
    if (rc == NIETIMEOUT) {
        slot->ping_pending = 1;
        return NIETIMEOUT;
    }
    if (rc == 0) {
        slot->ping_pending = 0;
        slot->ping_written = 0;
        // The interval restarts only while no probe is counted. A first probe at 1000 sets the
        // start; a second at 1400 leaves it, so at 1500 diff is 500 and measures from the first
        // one.
        if (slot->no_nicheck == 0) slot->ping_begin_interval = now;
        if (slot->ping_reply > 0) ++slot->no_nicheck;
        return 0;
    }
    CpicSlotErr(slot, __LINE__, u"%s: NiCheckEx failed (%s) on index = %d, hdl = %d", fn, NiErrStr(rc),
                slot->slot_index, slot->io_hdl);
    CpicSlotErr(slot, __LINE__, u"gwhost = >%s<, gwserv = >%s<, reg_id = >%s<\n", OrNull(slot->gwhost),
                OrNull(slot->gwserv), OrNull(slot->reg_id));
    slot->unresponsive = 1;
    return force == 1 ? CM_UNSUCCESSFUL : rc;
}

// Goes on after a failing slot, so one dead connection does not keep the rest from being probed.
// The result is the last hard failure; timeouts are left out because the next sweep continues
// them.
int STISendNiping(time_t now) {
    if (cpic_ping.load() == 0) return 0;
    int result = 0;
    const int n = conv_proto_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        CONV_PROTO* s = CpicSlot(i);
        // in_use is read first, with acquire, before the plain fields of the slot are looked at.
        if (s->in_use.load(std::memory_order_acquire) == 0 || s->ping == 0 || s->select_served != 1 ||
            s->reg_state != REG_WAITING || (s->accept_info & GW_ACCEPT_NIPING) == 0)
            continue;
        int rc = STISendConvNiping(s, now, 0);
        if (rc != 0 && rc != NIETIMEOUT) result = rc;
    }
    return result;
}

int VUN_CMKEEPALIVE(const unsigned char* conv_id, int timeout, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMKEEPALIVE";
    const time_t now = CpicNowSeconds();
    if (conv_id == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, fn,
                     u"convid", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CONV_PROTO* slot = STISearchConv(conv_id, 0, 0);
    // Ends after the id: the error text reads it whole.
    const VUN_UTF16* id_text = CpicIdText(conv_id);
    if (slot == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, fn,
                     u"conversation_ID", id_text);
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.*s\n", fn, 8, id_text);
    // A gateway that cannot be probed is no error, so CM_OK does not prove that a probe was sent.
    if ((slot->accept_info & GW_ACCEPT_NIPING) == 0) {
        CpicSlotTrc(slot, 2, u"%s: GW_ACCEPT_NIPING is not available on remote GW\n", fn);
        return CpicStoreRc(CM_OK, rc);
    }
    if ((slot->accept_info2 & GW_ACCEPT2_PINGPONG) == 0) slot->ping_reply = 0;
    if (slot->io_hdl == NI_INVALID_HDL) {
        CpicSlotTrc(slot, 2, u"%s: not connected\n", fn);
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    if (slot->allocated == 0) {
        CpicSlotTrc(slot, 2, u"%s: not allocated\n", fn);
        return CpicStoreRc(CM_PROGRAM_STATE_CHECK, rc);
    }
    if (slot->timeout_count != 0) {
        VUN_UTF16 name[64];
        // The returned pointer can be ignored, because CpicFuncName fills a buffer of positive
        // size whether or not it knows the code.
        CpicFuncName(slot->interrupted_func, name, 64);
        if (slot->interrupted_func != CPIC_F_CMRCV) {
            CpicSlotTrc(slot, 2, u"%s: no NICheck, previous call %s interrupted\n", fn, name);
            return CpicStoreRc(CM_OK, rc);
        }
        CpicSlotTrc(slot, 2, u"%s: send NICheck, previous call %s interrupted (%d)\n", fn, name,
                    int(slot->no_nicheck));
    }
    CpicWaitOnSocket(slot->io_hdl, -1, 4);
    // Forced, so the probe goes out regardless of the slot's switch and period; the check for
    // overdue answers still applies.
    int probe = STISendConvNiping(slot, now, 1);
    if (probe == 0) {
        CpicSlotTrc(slot, 2, u"%s: NiCheckEx ok (%d)\n", fn, int(slot->no_nicheck));
        return CpicStoreRc(CM_OK, rc);
    }
    if (probe == NIETIMEOUT) {
        CpicSlotTrc(slot, 2, u"%s: NiCheckEx, timeout received (timeout=%d, bytes written=%d)\n", fn, timeout,
                    slot->ping_written);
        return CpicStoreRc(CM_VUN_TIMEOUT_RETRY, rc);
    }
    CpicSlotErr(slot, __LINE__, u"%s: STiSendConvNiping failed, rc=%d\n", fn, probe);
    return CpicStoreRc(CM_UNSUCCESSFUL, rc);
}
