// The waiting thread's side of the select set: the wait, the ready handles
// handed out one by one, the wakeup requests applied after checking each
// against its slot, the repair of requests whose datagram was lost, and the
// handles whose close waits for the set to let go of them.
#include <cstring>
#include <mutex>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_data.h"
#include "cpic/cpic_internal.h"
#include "cpic/data_road.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "cpic/select_set_internal.h"
#include "ni/api/ni_calls.h"
#include "ni/nisel.h"
#include "ni/niwakeup.h"

namespace {

// A collect that fails this often in a row ends the draining.
constexpr int kCollectFailuresMax = 16;
// The local function code of VUN_CMLISTEN3, and its combined request: with
// receive request (8), returning without reading (0x10).
constexpr int CPIC_F_LISTEN3 = 62;
constexpr int kListenVector = 0x08 | 0x10;

// Handles of select-served slots waiting for the set to let go of them
// before they close: a delete request may close only a handle listed here.
struct PendingClose {
    NI_HDL hdl;
    // Time of queuing. Once an entry is as old as cpic_select_check_timeout, STICheckSelectMask
    // closes the handle itself instead of waiting longer for the delete request.
    time_t since;
};
// Guards pending_closes. Apply and STICheckSelectMask take it while they hold CsLock, so code that
// holds this mutex must not ask for CsLock, or two threads could block each other.
std::mutex pending_mutex;
std::vector<PendingClose> pending_closes;

// Finding and removing are one step under the lock, so of two delete requests for one queued entry
// only the first gets true and closes the handle.
bool TakePendingClose(NI_HDL hdl) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    for (auto it = pending_closes.begin(); it != pending_closes.end(); ++it) {
        if (it->hdl == hdl) {
            pending_closes.erase(it);
            return true;
        }
    }
    return false;
}

// The set has no lock of its own: a second thread that listens or takes
// handles while another does waits for it.
std::mutex waiter_mutex;

// Waiting-thread state: only the thread in VUN_CMLISTEN touches it.
std::atomic<time_t> last_call{0};
// When STICheckSelectMask last counted as done. It is kept apart from last_call, which times the
// pings, because the two have different intervals.
std::atomic<time_t> last_sel_check_call{0};

// The handle leaves the set before it is closed; the other way round, the set would still watch a
// number that may soon belong to a new connection. The mask 255 has all eight mode bits set. A
// failed clear is traced, and the close still follows.
void CloseInSet(NISEL* set, NI_HDL hdl, const VUN_UTF16* fn) {
    int rc = NiSelClear(set, hdl, 255);
    if (rc != 0) CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelClear failed (%s)\n", fn, NiErrStr(rc));
    rc = NiCloseHandle(hdl);
    if (rc != 0)
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiCloseHandle failed (%s)\n", fn, NiErrStr(rc));
}

// One collected request, checked and applied; true when applied.
bool Apply(NISEL* set, const unsigned char* request, uint32_t length, int counter) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETNEXTHDL";
    // A longer datagram is cut at one byte more than a request by the caller's buffer, so its
    // length differs here too. Nothing is decoded before this test, which keeps the copies below
    // within the bytes received.
    if (length != CPIC_WAKEUP_REQUEST_LEN) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: wakeup request of %u bytes dropped\n", fn, length);
        return false;
    }
    int handle = 0, op = 0, index = 0;
    uint32_t generation = 0;
    // The fields are copied out byte by byte because the request buffer has no guaranteed
    // alignment for an int.
    std::memcpy(&handle, request + wakeup::kHandle, 4);
    std::memcpy(&op, request + wakeup::kOp, 4);
    std::memcpy(&index, request + wakeup::kSlot, 4);
    std::memcpy(&generation, request + wakeup::kGeneration, 4);
    const unsigned char mode = request[wakeup::kMode];
    if (op < CPIC_STAT_ADD || op > CPIC_STAT_DEL) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: unknown mask (%d)\n", fn, op);
        return false;
    }
    CONV_PROTO* slot = CpicSlot(index);
    if (conv_proto_count.load(std::memory_order_acquire) == 0) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: conv entry not found for wake up handle (%d)\n", fn,
                     handle);
    }
    // Status, stamp and handle must be compared and changed under one lock, since
    // STICheckSelectMask reads and repairs the same fields.
    CsLock lock;
    // A slot can be released and taken by another conversation while a request is on its way. If
    // the request carries generation 5 and the slot is now at 6, it belongs to the earlier user
    // and must not touch the present one.
    const bool current = slot != nullptr && slot->in_use.load(std::memory_order_acquire) != 0 &&
                         slot->generation.load(std::memory_order_acquire) == generation;
    // Deletes are handled before the slot tests, because the slot may already be free or reused by
    // then. What entitles the request is the entry in the pending list, not the slot.
    if (op == CPIC_STAT_DEL) {
        // Only a handle the engine itself queued for closing is closed.
        if (!TakePendingClose(handle)) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: delete of hdl %d not queued, dropped\n", fn,
                         handle);
            return false;
        }
        CloseInSet(set, handle, fn);
        // The slot's status is reset only if the slot still belongs to the request and still holds
        // this handle; otherwise the fields describe another connection.
        if (current && slot->io_hdl == handle) {
            slot->select_status = CPIC_STAT_INIT;
            slot->select_request_time = 0;
        }
        CpicTrc(2, u"%s: %d.) Delete hdl %d from select mask\n", fn, counter, handle);
        return true;
    }
    if (slot == nullptr || index < 0) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: wakeup request for slot %d dropped\n", fn, index);
        return false;
    }
    // Being overtaken by a release is normal, so this is a plain trace line and not an error
    // entry.
    if (!current) {
        CpicTrc(2, u"%s: stale wakeup request for slot %d (hdl %d) dropped\n", fn, index, handle);
        return false;
    }
    // Even in the right generation the slot may have changed its connection or left the select
    // service. Acting on the handle then would put a number into the set that the slot no longer
    // owns.
    if (slot->select_served == 0 || slot->io_hdl != handle) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__,
                     u"%s: wakeup request for hdl %d does not match slot %d, dropped\n", fn, handle, index);
        return false;
    }
    if (op == CPIC_STAT_ADD) {
        int rc = NiSelSet(set, handle, mode, slot->user_data);
        if (rc != 0)
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelSet failed (%s)\n", fn, NiErrStr(rc));
        slot->select_status = CPIC_STAT_SEL;
        // A stamp of 0 marks the request as answered and takes the slot out of the repair in
        // STICheckSelectMask.
        slot->select_request_time = 0;
        CpicTrc(2, u"%s: %d.) set Select Status on hdl %d to %16.16s\n", fn, counter, handle,
                CpicStatOpcode2Str(CPIC_STAT_SEL));
    } else {
        // Only the modes named in the request are cleared, and the connection stays open; closing
        // is left to the delete branch.
        int rc = NiSelClear(set, handle, mode);
        if (rc != 0)
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelClear failed (%s)\n", fn, NiErrStr(rc));
        slot->select_status = CPIC_STAT_INIT;
        slot->select_request_time = 0;
        CpicTrc(2, u"%s: %d.) Suspend hdl %d from select mask (set status %16.16s)\n", fn, counter, handle,
                CpicStatOpcode2Str(CPIC_STAT_INIT));
    }
    return true;
}

// Empties the wakeup server in one go, so that one ready signal from its handle serves all
// requests queued by then. Each request is judged by Apply on its own, and a dropped one does not
// stop the rest.
void DrainWakeups(NISEL* set) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETNEXTHDL";
    CpicTrc(2, u"%s: request(s) for Wakeup server\n", fn);
    int counter = 0;
    int failures = 0;
    while (true) {
        // One byte more than a request, so that a longer datagram shows.
        unsigned char request[CPIC_WAKEUP_REQUEST_LEN + 1];
        uint32_t length = 0;
        int rc = NiWakeupCollect2(cpic_wakeup_server, request, sizeof request, &length);
        // A time-out means that no further request is waiting; it is the regular end of the loop.
        if (rc == NIETIMEOUT) break;
        if (rc != 0) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiWakeupCollect2 failed (%s)\n", fn,
                         NiErrStr(rc));
            // Only failures in a row count: 15 failures and one success start again at 0, while
            // the 16th failure without a success between ends the loop. Without this limit a
            // broken wakeup server would keep the thread here forever.
            if (++failures >= kCollectFailuresMax) {
                CpicTrcErrAt(kCpicEngineModule, __LINE__,
                             u"%s: %d failed collects in a row, wakeup requests left\n", fn, failures);
                break;
            }
            continue;
        }
        failures = 0;
        // The trace inside Apply shows the number the request will have if it is applied; a
        // dropped one leaves the counter alone, so the next request gets the same number.
        if (Apply(set, request, length, counter + 1)) ++counter;
    }
    CpicTrc(2, u"%s: %d wakeup request(s) processed \n", fn, counter);
}

}  // namespace

// Puts the handle on the list that Apply consults. It has to be there before the delete request is
// collected, or Apply drops that request. From then on the waiting side does the closing, so the
// caller must not close the handle as well.
int STISelDeleteQueue(NI_HDL hdl) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending_closes.push_back({hdl, CpicNowSeconds()});
    return 0;
}

// Does by itself what a lost wakeup request should have done: it walks the slots for old add and
// suspend requests, then the pending list for old closes. *changed stays 0 when nothing was
// overdue, and becomes 1 after an add, 2 after a clear and 3 after a close; the last repair
// decides. The return value is 0 in every case.
int STICheckSelectMask(time_t now, int* changed) {
    static const VUN_UTF16 fn[] = u"STICheckSelectMask";
    *changed = 0;
    CpicTrc(2, u"%s: Enter function\n", fn);
    NISEL* set = CpicSelSet();
    if (set == nullptr) return 0;
    const int timeout = cpic_select_check_timeout;
    CsLock lock;
    const int n = conv_proto_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        CONV_PROTO* s = CpicSlot(i);
        // Status and stamp first: both are written under this lock, and a
        // posted request was posted after the slot was set up.
        const int status = s->select_status;
        // A slot qualifies only with an open stamp, an add or suspend still waiting, and a
        // time-out that has passed. With a time-out of 30 and a stamp of 1000, second 1020 is too
        // early and second 1030 is due.
        if (s->select_request_time <= 0 || uint32_t(now - s->select_request_time) < uint32_t(timeout) ||
            (status != CPIC_STAT_ADD && status != CPIC_STAT_SUB) ||
            s->in_use.load(std::memory_order_acquire) == 0 || s->select_served == 0)
            continue;
        const NI_HDL hdl = s->gw_hdl;
        if (status == CPIC_STAT_ADD) {
            // The handle is already in the set, so only the status has to catch up. *changed is
            // left alone, as nothing in the set was altered, and the new status alone keeps the
            // slot out of the next check.
            if (NiSelIsMember(set, hdl) != 0) {
                s->select_status = CPIC_STAT_SEL;
                CpicTrc(2, u"%s: Select Status: hdl %d is already Member\n", fn, hdl);
                continue;
            }
            // The modes asked for were in the lost request and are not read from the slot, so the
            // handle is added for reading.
            int rc = NiSelSet(set, hdl, NI_READ, s->user_data);
            if (rc != 0) {
                CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelSet failed (%s)\n", fn, NiErrStr(rc));
                *changed = rc;
            }
            CpicSlotWarn(s, __LINE__, u"%s: UDP package drop on hdl %d, reg_hook %d\n", fn, hdl, s->reg_hook);
            CpicSlotTrc(s, 2, u"%s: set Select Status from %16.16s for hdl %d to CPIC_STAT_SEL\n", fn,
                        CpicStatOpcode2Str(status), hdl);
            s->select_status = CPIC_STAT_SEL;
            s->select_request_time = 0;
            *changed = 1;
        } else {
            // All modes are cleared, since the modes named in the lost request are unknown here.
            int rc = NiSelClear(set, hdl, 255);
            if (rc != 0)
                CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelClear failed (%s)\n", fn, NiErrStr(rc));
            CpicSlotWarn(s, __LINE__, u"%s: UDP package drop on hdl %d, SelClear\n", fn, hdl);
            CpicSlotTrc(s, 2, u"%s: set Select Status from %16.16s for hdl %d to CPIC_STAT_INI\n", fn,
                        CpicStatOpcode2Str(status), hdl);
            s->select_status = CPIC_STAT_INIT;
            s->select_request_time = 0;
            *changed = 2;
        }
    }
    // Deletes whose datagram was lost: the slot is gone, the list remembers.
    std::vector<NI_HDL> overdue;
    {
        std::lock_guard<std::mutex> plock(pending_mutex);
        for (auto it = pending_closes.begin(); it != pending_closes.end();) {
            if (uint32_t(now - it->since) >= uint32_t(timeout)) {
                // The entry is removed before the handle is closed. If the delete request arrives
                // late after all, Apply no longer finds the handle and cannot close a number that
                // has been given out again.
                overdue.push_back(it->hdl);
                it = pending_closes.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The closes run after pending_mutex is released, so a thread that wants to queue another
    // handle does not wait for them.
    for (NI_HDL hdl : overdue) {
        CpicTrcWarnAt(kCpicEngineModule, __LINE__, u"%s: UDP package drop on hdl %d, SelDelete\n", fn, hdl);
        CloseInSet(set, hdl, fn);
        CpicTrc(2, u"%s: delete hdl %d from select mask, set Select Status from %16.16s to CPIC_STAT_INIT\n",
                fn, hdl, CpicStatOpcode2Str(CPIC_STAT_DEL));
        *changed = 3;
    }
    return 0;
}

// Returns the handle of the first used slot that is marked unresponsive and not yet reported, or
// -1. Further ones come with later calls, one handle per call.
int STICheckConvProto4UnResponsive() {
    const int n = conv_proto_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        CONV_PROTO* s = CpicSlot(i);
        if (s->in_use.load(std::memory_order_acquire) == 0 ||
            s->unresponsive.load(std::memory_order_acquire) != 1)
            continue;
        unsigned char unreported = 0;
        // The exchange from 0 to 1 succeeds for one caller only, so a handle is reported once even
        // if two threads find it together. A slot already reported is passed over and the search
        // goes on.
        if (s->unresponsive_reported.compare_exchange_strong(unreported, 1)) return s->io_hdl;
    }
    return -1;
}

// Waits on the set, then does the periodic work that has no thread of its own: the repair of lost
// requests and the pings. It only says that something may be ready; the handles themselves are
// fetched with VUN_CMGETNEXTHDL.
int VUN_CMLISTEN(int timeout, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMLISTEN";
    const time_t now = CpicNowSeconds();
    // The first call starts both clocks, so neither the check nor the pings are due straight away.
    if (last_call.load() == 0) {
        last_call = now;
        last_sel_check_call = now;
    }
    NISEL* set = CpicSelSet();
    // The set is created on first use, so a caller needs no separate set-up before it listens.
    if (set == nullptr) {
        int irc = STIInitSelSet(nullptr);
        if (irc != CM_OK) {
            CpicTrc(2, u"%s: STIInitSelSet failed (%d)\n", fn, irc);
            return CpicStoreRc(irc, rc);
        }
        set = CpicSelSet();
    }
    // Held during the whole select. A call of VUN_CMGETNEXTHDL in another thread therefore waits
    // until this one returns, for as long as the time-out allows.
    std::lock_guard<std::mutex> waiter(waiter_mutex);
    CpicTrc(2, u"*************** %s ***************\n", fn);
    CpicTrc(2, u"%s: timeout = %d\n", fn, timeout);
    int src = NiSelSelect(set, timeout);
    if (src != 0 && src != NIETIMEOUT) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSelSelect failed (%s)\n", fn, NiErrStr(src));
        return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    }
    const int period = cpic_select_check_period;
    // now was taken before the wait, so the time spent in the select counts only from the next
    // call on. With a period of 60 and a last check at 1000, second 1060 is not yet due and 1061
    // is. A period of 0 or less turns the check off.
    const bool check_due = period > 0 && now - last_sel_check_call.load() > period;
    if (src == NIETIMEOUT) {
        if (check_due) {
            int changed = 0;
            STICheckSelectMask(now, &changed);
            last_sel_check_call = now;
            CpicTrc(2, changed == 0 ? u"%s: STICheckSelectMask ok\n" : u"%s: STICheckSelectMask NOT ok !!!\n",
                    fn);
        }
        int prc = STISendNiping(now);
        last_call = now;
        // A time-out is reported only when the pings went well too. Any other result returns
        // CM_OK, so that the caller goes on to fetch handles, and VUN_CMGETNEXTHDL looks for
        // unresponsive conversations first.
        if (prc == 0 || prc == NIETIMEOUT) {
            CpicTrc(2, u"%s: timeout after %d msecs\n", fn, timeout);
            return CpicStoreRc(CM_VUN_TIMEOUT_RETRY, rc);
        }
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: STISendNiping returns: %d \n", fn, prc);
        return CpicStoreRc(CM_OK, rc);
    }
    // The ping interval in seconds is 1 or 2: a time-out of 1000 gives 1, 2500 gives 2, while 500,
    // 5000 and -1 all end at 2.
    int interval = timeout / 1000;
    if (interval < 1 || interval > 2) interval = 2;
    if (check_due) {
        int changed = 0;
        STICheckSelectMask(now, &changed);
        // After a repair the stamp is left as it was, so the next call checks again at once; a
        // quiet period starts only after a check that found nothing.
        if (changed == 0) last_sel_check_call = now;
        CpicTrc(2, changed == 0 ? u"%s: STICheckSelectMask ok\n" : u"%s: STICheckSelectMask NOT ok !!!\n",
                fn);
    }
    // On a busy set the select seldom times out, so the pings have to be sent from this path as
    // well. With an interval of 2 they are due once three whole seconds lie between the stamps.
    if (now - last_call.load() > interval) {
        int prc = STISendNiping(now);
        CpicTrc(2, u"%s: STISendNiping returns: %d \n", fn, prc);
        last_call = now;
        if (prc != 0 && prc != NIETIMEOUT)
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: STISendNiping returns: %d \n", fn, prc);
        return CpicStoreRc(CM_OK, rc);
    }
    CpicTrc(2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}

// Hands out one ready handle per call, or -1 when none is left, always with CM_OK. Unresponsive
// conversations come before the set is asked, since their handles may never become ready.
int VUN_CMGETNEXTHDL(int* handle, void** user_data, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMGETNEXTHDL";
    NISEL* set = CpicSelSet();
    if (set == nullptr) {
        CpicTrc(2, u"%s: not initialized\n", fn);
        return CpicStoreRc(CM_UNSUCCESSFUL, rc);
    }
    if (handle == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_ILLEGAL_PARAMETER2, nullptr, 0, fn,
                     u"handle", u"<NULL>");
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    std::lock_guard<std::mutex> waiter(waiter_mutex);
    CpicTrc(2, u"*************** %s ***************\n", fn);
    int unresponsive = STICheckConvProto4UnResponsive();
    if (unresponsive != -1) {
        *handle = unresponsive;
        CpicTrc(2, u"%s: return unresponsive hdl = %d\n", fn, unresponsive);
        return CpicStoreRc(CM_OK, rc);
    }
    const NI_HDL server = cpic_server_nihdl.load();
    const void* data = nullptr;
    unsigned char r = 0, w = 0, c = 0;
    int hdl = NiSelNext(set, &r, &w, &c, &data);
    // The wakeup server's handle sits in the same set but belongs to the engine, so the caller
    // must not see it. Its requests are applied and the next handle is taken, with data reset so
    // that the server's value is not passed on.
    while (hdl != -1 && hdl == server) {
        DrainWakeups(set);
        data = nullptr;
        hdl = NiSelNext(set, &r, &w, &c, &data);
    }
    if (user_data != nullptr) *user_data = const_cast<void*>(data);
    // A handle handed out leaves the set, or it would be reported ready again until someone had
    // read from it. It is watched again only after a new add request, such as the one at the end
    // of VUN_CMLISTEN3.
    if (hdl != -1) NiSelClear(set, hdl, 255);
    *handle = hdl;
    if (hdl != -1 && cpic_tl.load() >= 2) {
        if (CONV_PROTO* s = STISearchConvFromHdl(hdl)) {
            STISetStatus(CPIC_STAT_GET, s, fn);
        } else {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: CPIC_STAT_GET NOT set, invalid NI Handle (%d)",
                         fn, hdl);
        }
    }
    CpicTrc(2, u"%s: ok, hdl = %d\n", fn, hdl);
    return CpicStoreRc(CM_OK, rc);
}

// Stores the hook that CpicWaitOnSocket calls before socket reads and writes. It takes effect with
// the next such call in any thread, and null switches it off.
int VUN_CPIC_SET_SOCK_WAITER(CPIC_SOCK_WAITER_HOOK waiter) {
    cpic_sock_waiter.store(waiter);
    return 0;
}

// Asks the partner for data without waiting for the answer, then puts the connection into the
// select set. The arrival shows through VUN_CMLISTEN and VUN_CMGETNEXTHDL. The set must exist
// already; unlike VUN_CMLISTEN, this call does not create it.
int VUN_CMLISTEN3(const unsigned char* conv_id, const int* requested_length, int* rc) {
    static const VUN_UTF16 fn[] = u"VUN_CMLISTEN3";
    using cpicdata::EnterListen;
    using cpicdata::Illegal;
    using cpicdata::IllegalInt;
    using cpicdata::kDataAt;
    using cpicdata::kMaxData;
    using cpicdata::SetBufferState;
    int requested = requested_length != nullptr ? *requested_length : kMaxData;
    if (conv_id == nullptr) {
        Illegal(nullptr, __LINE__, fn, u"convid", u"<NULL>");
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    int result = 0;
    CONV_PROTO* slot = nullptr;
    if (!STICpicProlog(conv_id, CPIC_F_LISTEN3, fn, &slot, &result)) return CpicStoreRc(result, rc);
    if (requested < 0 || requested > kMaxData) {
        IllegalInt(slot, __LINE__, fn, u"requested_length", requested);
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    if (CpicSelSet() == nullptr) {
        CpicSlotTrc(slot, 2, u"%s: not initialized\n", fn);
        return CpicStoreRc(CM_UNSUCCESSFUL, rc);
    }
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", fn);
    CpicSlotTrc(slot, 2, u"%s: conversation_ID: %.8s\n", fn, CpicIdText(conv_id));
    if (!STIAllocBuffer(slot)) return CpicStoreRc(CM_RESOURCE_FAILURE_NO_RETRY, rc);
    int data_received = 0, received_length = 0, status_received = 0, rts = 0;
    // Remembered now because SetBufferState changes the state just below, and held_len must be
    // reset afterwards only if data were really sent. In a state that neither branch names, no
    // request goes out and the slot is only registered.
    const bool sent_held = slot->buffer_state == CPIC_BUFFER_DATA;
    if (sent_held) {
        SetBufferState(slot, CPIC_BUFFER_DATA2, fn);
        CpicSlotTrc(slot, 2, u"%s: send %d buffered bytes\n", fn, slot->held_len);
        // The send gets a local copy of the length, so the slot's own field stays unchanged until
        // the slot has been looked up again.
        int held = slot->held_len;
        // Held data and the receive request in one message; the answer comes through the set.
        STISEND(conv_id, slot->buffer + kDataAt, slot->buffer + kDataAt, &held, &requested, &data_received,
                &received_length, &status_received, &rts, nullptr, CPIC_F_CMRCV, kListenVector);
    } else if (slot->buffer_state == CPIC_BUFFER_EMPTY || slot->buffer_state == CPIC_BUFFER_DEACT ||
               slot->buffer_state == CPIC_BUFFER_DISABLED) {
        // Without buffering too: the answer comes only to a request.
        CpicSlotTrc(slot, 2, u"%s: send rcv request\n", fn);
        EnterListen(slot, CPIC_BUFFER_LISTEN3, fn);
        STIRCV(conv_id, slot->buffer + kDataAt, &requested, &data_received, &received_length,
               &status_received, &rts, 0, nullptr);
    }
    // A failed write shows at the next receive; the slot may be gone by then
    // and serve another conversation, whose held data stay.
    if (STISearchConv(conv_id, 0, 0) != slot) return CpicStoreRc(CM_OK, rc);
    if (sent_held) slot->held_len = 0;
    // The state is set before the handle is registered, because the waiting thread may hand it out
    // as soon as the request is applied, and the slot must be in the listen state by then.
    SetBufferState(slot, CPIC_BUFFER_LISTEN, fn);
    STISelSet(slot, slot->io_hdl, NI_READ, slot->user_data);
    CpicSlotTrc(slot, 2, u"%s: ok\n", fn);
    return CpicStoreRc(CM_OK, rc);
}
