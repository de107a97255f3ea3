// Registration of a server program at the gateway, its withdrawal, and the
// gateway's count and cancellation of the registrations of a name.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "cpic/gw/message_exchange.h"
#include "cpic/registered_server.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// The unregister drain: a gateway that keeps sending must not hold the call.
constexpr int kDrainReads = 64;
constexpr int kDrainMillis = 500;
// What is read into this buffer is thrown away, so a longer message does no harm: the drain goes
// on after NIETOO_SMALL.
constexpr int kDrainBuffer = 1024;

// Only records the error; the caller still has to return CM_PARAMETER_ERROR. The line is handed in
// so that the record points at the check that failed and not at this helper.
void IllegalRegistration(const VUN_UTF16* name, int line, const VUN_UTF16* parameter,
                         const VUN_UTF16* value) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_ILLEGAL_PARAMETER2, nullptr, 0, name, parameter,
                 value);
}

// Shows the length in place of the text itself: a host of 3000 units gives "3000 (max: 2048)". Two
// ints of up to 11 characters each and the fixed text stay well below the 48 units.
void TooLong(const VUN_UTF16* name, int line, const VUN_UTF16* parameter, size_t length, int max) {
    VUN_UTF16 value[48];
    snprintf_sU16(value, 48, u"%d (max: %d)", static_cast<int>(length), max);
    IllegalRegistration(name, line, parameter, value);
}

// The checks of the texts; false with 769 recorded. Only a registration
// refuses '*' (the gateway would take it as a pattern).
bool TextsFit(const VUN_UTF16* name, const VUN_UTF16* tp, size_t tp_len, size_t host_len,
              const VUN_UTF16* serv, const VUN_UTF16* tp_param, bool no_star) {
    // The first check that fails decides which parameter is recorded, so one call reports one
    // fault. The '*' check can read tp because an empty name has been sorted out before it.
    if (tp_len == 0) {
        IllegalRegistration(name, __LINE__, tp_param, u"<NULL>");
    } else if (tp_len > size_t(CPIC_REG_TP_MAX)) {
        TooLong(name, __LINE__, u"tp_name_length", tp_len, CPIC_REG_TP_MAX);
    } else if (no_star && strchrU16(tp, u'*') != nullptr) {
        IllegalRegistration(name, __LINE__, u"tpname", tp);
    } else if (host_len == 0) {
        IllegalRegistration(name, __LINE__, u"gwhost", u"<NULL>");
    } else if (host_len > size_t(CPIC_REG_HOST_MAX)) {
        TooLong(name, __LINE__, u"gwhost_length", host_len, CPIC_REG_HOST_MAX);
    } else if (CpicEmpty(serv)) {
        IllegalRegistration(name, __LINE__, u"gwserv", u"<NULL>");
    } else {
        return true;
    }
    return false;
}

// A slot taken for a registration or a query: given back on every failure,
// through the release when a connection was made.
struct TakenSlot {
    CONV_PROTO* slot = nullptr;
    // Set as soon as Connect succeeded, so that a failure after it goes through the release and
    // one before it does not.
    bool connected = false;
    ~TakenSlot() {
        if (slot != nullptr) CpicGiveSlotBack(slot, connected);
    }
    // Ends the guard's ownership. Register calls it when the slot lives on as the registration,
    // Query when it releases the slot itself.
    void keep() { slot = nullptr; }
};

// Starts the globals when needed and takes a slot; 0, or the code of what failed.
int TakeSlot(TakenSlot& taken, const VUN_UTF16* name) {
    int rc = CpicTakeNewSlot(name, &taken.slot, 0);
    if (rc != CM_OK) return rc;
    CpicSlotTrc(taken.slot, 2, u"*************** %s ***************\n", name);
    // The slot is already in taken here, so a missing glob needs no clean-up: the guard gives the
    // slot back when the caller returns.
    return STIGetGlob() == nullptr ? CM_RESOURCE_FAILURE_RETRY : CM_OK;
}

// A host whose name cannot be found out still connects, under the name "Unknown".
void OwnHostName(VUN_UTF16* name) {
    if (CpicMyHostName(name, CPIC_HOSTNAME_UNITS) != 0) strcpy_sU16(name, CPIC_HOSTNAME_UNITS, u"Unknown");
}

// Connects the slot with the given type; 0 or 20 (error information set).
int Connect(CONV_PROTO* slot, unsigned char type, const VUN_UTF16* tp, const VUN_UTF16* host,
            const VUN_UTF16* serv, bool accept_info) {
    VUN_UTF16 own[CPIC_HOSTNAME_UNITS];
    OwnHostName(own);
    STISetLocalAddr();
    NI_NODEADDR my_addr;
    CpicGetMyHostAddr(&my_addr);
    // Handed over by address and read again after the connect: the value it holds then, not
    // necessarily 6, sets the slot's header version and the header length derived from it.
    unsigned char version = 6;
    int gw_rc = GwIConnect(type, host, nullptr, serv, own, &my_addr, tp, nullptr, &slot->gw_hdl,
                           &slot->io_hdl, 0, &version, nullptr, accept_info ? &slot->accept_info : nullptr,
                           accept_info ? &slot->accept_info2 : nullptr, cpic_connect_timeout.load(), nullptr,
                           -1, u"1100", nullptr, slot->slot_index);
    if (gw_rc != 0) return CM_PRODUCT_SPECIFIC_ERROR;
    NiHdlSetMaxValidPacketLen(slot->gw_hdl, GW_RCV_AREA_LEN);
    // Copies, because a registration's slot outlives the call while the texts belong to the
    // caller. On a failed connect this is not reached and both fields stay as they were.
    slot->gwhost = strdupU16(host);
    slot->gwserv = strdupU16(serv);
    slot->hdr_version = version;
    slot->hdr_len = GwHdrLen2(version);
    return CM_OK;
}

void TraceTexts(CONV_PROTO* slot, const VUN_UTF16* name, const VUN_UTF16* tp, const VUN_UTF16* host,
                const VUN_UTF16* serv) {
    CpicSlotTrc(slot, 2, u"%s: tpname: >%s<\n", name, tp);
    gwtrace::Shown shown(host);
    CpicSlotTrc(slot, 2, u"%s: gwhost: >%s<\n", name, shown.text);
    CpicSlotTrc(slot, 2, u"%s: gwserv: >%s<\n", name, serv);
}

// Takes a slot, checks the texts, connects, and names the slot after its handle. Each early return
// leaves the slot in taken, whose owner STIRegTp gives it back; only keep() at the end makes the
// registration last. *handle is written after the last check that can fail, so a failed call
// leaves the caller's value alone.
int Register(TakenSlot& taken, const VUN_UTF16* tp, const VUN_UTF16* host, const VUN_UTF16* serv, int* handle,
             const CPIC_SNC_DATA* snc, unsigned char mode, const VUN_UTF16* name) {
    CpicTrcInit(1, 0, 0, 1, name);
    const VUN_UTF16* missing = tp == nullptr       ? u"tpname"
                               : host == nullptr   ? u"gwhost"
                               : serv == nullptr   ? u"gwserv"
                               : handle == nullptr ? u"handle"
                                                   : nullptr;
    if (missing != nullptr) {
        IllegalRegistration(name, __LINE__, missing, u"<NULL>");
        CpicTrcErrInfo();
        return CM_PARAMETER_ERROR;
    }
    ErrClear();
    int rc = TakeSlot(taken, name);
    if (rc != CM_OK) return rc;
    CONV_PROTO* slot = taken.slot;
    CPIC_GLOB* glob = STIGetGlob();

    size_t tp_len = strlenU16(tp);
    size_t host_len = strlenU16(host);
    if (!TextsFit(name, tp, tp_len, host_len, serv, u"tpname", true)) return CM_PARAMETER_ERROR;
    TraceTexts(slot, name, tp, host, serv);

    // own_name is replaced by tp only after the connect below has succeeded, so a name that is
    // already there at this point goes before tp.
    slot->reg_id = strdupU16(glob->own_name_length != 0 ? glob->own_name : tp);
    if (snc != nullptr) {
        *slot->snc_data = *snc;
        CpicSlotTrc(slot, 2, u"%s: SNC data stored\n", name);
    }
    rc = Connect(slot, GW_REGISTER_TP, tp, host, serv, true);
    if (rc != CM_OK) return rc;
    // From here a failure must also end the connection, as in the two handle checks below.
    taken.connected = true;
    slot->protocol = 7;
    slot->first_call_state = 3;
    slot->reg_state = REG_INIT;
    // TextsFit lets at most 64 units through, so 65 units hold every accepted name with its zero,
    // and own_name_length agrees with the stored text.
    strncpy_sU16(glob->own_name, 65, tp, CPIC_REG_TP_MAX);
    glob->own_name_length = static_cast<int>(tp_len);

    NI_HDL hdl = slot->gw_hdl;
    // In mode 1 the NI handle itself goes out and the conversion is skipped; in mode 0 out is
    // overwritten with the socket number.
    int out = hdl;
    if (mode == 0 && NiHdlToSock(hdl, &out) != 0) {
        CpicSlotErr(slot, __LINE__, u"%s: NiHdlToSock failed (%d/%d)\n", name, hdl, out);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // The NI handle is checked in both modes, since the id is built from it and not from the
    // socket number. Beyond 9999999 it would need an eighth digit, and two registrations could end
    // up with the same id.
    if (hdl < 0 || hdl > CPIC_REG_HDL_MAX) {
        CpicSlotErr(slot, __LINE__, u"%s: NiHdlToSock too large (%d)\n", name, hdl);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    *handle = out;
    slot->select_served = mode != 0 ? 1 : 0;
    slot->select_request_time = 0;
    unsigned char id[8];
    // The slot must carry exactly this id: STIUnRegTp builds it again from the caller's handle and
    // mode and finds the slot by it.
    CpicRegConvId(id, mode, hdl);
    CpicIdStore(slot->gw_conv_id_bits, id);
    CpicSlotAssignId(slot, id);
    CpicSlotTrc(slot, 2, u"%s: handle: (%d/%d) ok\n", name, out, hdl);
    taken.keep();
    return CM_OK;
}

// Reads what the gateway still sends after VUN_UNREGTP, bounded in reads and time.
void DrainRegistration(CONV_PROTO* slot) {
    unsigned char buffer[kDrainBuffer];
    // The end is compared before each read, so a read that has begun is not cut off by it; its own
    // limit is the ping time-out. A steady clock keeps changes of the system time out of the
    // bound.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMillis);
    for (int reads = 0; reads < kDrainReads && std::chrono::steady_clock::now() < end; ++reads) {
        int n = 0;
        int rc =
            slot->read_fn(slot->gw_hdl, buffer, kDrainBuffer, cpic_ping_timeout.load(), &n, slot->slot_index);
        slot->no_nicheck = 0;
        // Any other code, a read time-out included, means that nothing more is worth waiting for.
        // A ping or a message larger than the buffer shows that the gateway is still sending.
        if (rc != 0 && rc != NIETOO_SMALL && rc != NIEPING) break;
    }
}

// The count and cancel queries: one connection for the length of the call.
int Query(unsigned char type, const VUN_UTF16* name, const VUN_UTF16* tp, const VUN_UTF16* host,
          const VUN_UTF16* serv, int* const* outs, const VUN_UTF16* const* out_names, int n_outs) {
    // Both queries share this road: check, connect with the query's type, read one answer of fixed
    // size, release. The type tells the gateway what is wanted; n_outs says how many numbers the
    // caller gets.
    CpicTrcInit(1, 0, 0, 1, name);
    const VUN_UTF16* missing = tp == nullptr ? u"tpname" : host == nullptr ? u"gwhost" : nullptr;
    // out_names runs parallel to outs, and the loop stops at the first null pointer, so the
    // leftmost missing output is the one named.
    for (int i = 0; missing == nullptr && i < n_outs; ++i)
        if (outs[i] == nullptr) missing = out_names[i];
    if (missing != nullptr) {
        IllegalRegistration(name, __LINE__, missing, u"<NULL>");
        CpicTrcErrInfo();
        return CM_PARAMETER_ERROR;
    }
    TakenSlot taken;
    int rc = TakeSlot(taken, name);
    if (rc != CM_OK) return rc;
    CONV_PROTO* slot = taken.slot;
    const int index = slot->slot_index;
    // Zeroed only now, after the null checks and with a slot in hand: a call that failed earlier
    // leaves the outputs untouched, a later failure leaves them 0.
    for (int i = 0; i < n_outs; ++i) *outs[i] = 0;
    ErrClear();
    if (!TextsFit(name, tp, strlenU16(tp), strlenU16(host), serv, u"tp", false)) return CM_PARAMETER_ERROR;
    TraceTexts(slot, name, tp, host, serv);
    rc = Connect(slot, type, tp, host, serv, false);
    if (rc != CM_OK) {
        // The cancel shows the failure before the common tail shows it again.
        if (type == GW_CANCEL_REGISTER_TP) CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
        return rc;
    }
    taken.connected = true;
    CpicWaitOnSocket(slot->gw_hdl, slot->connect_timeout, 3);
    // The answer comes right behind the handshake: wait as long as a connect may.
    unsigned char answer[GW_NO_REGISTRATION_LN];
    int n = 0;
    rc = slot->read_fn(slot->gw_hdl, answer, GW_NO_REGISTRATION_LN, slot->connect_timeout, &n, index);
    if (rc != 0) {
        NiErrSet(rc);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Only a complete answer is decoded; with fewer bytes the rest of the array would be
    // uninitialised.
    if (n != GW_NO_REGISTRATION_LN) {
        CpicSlotErr(slot, __LINE__, u"%s: readlen(%d) <> GW_NO_REGISTRATION_LN(%d)", name, n,
                    GW_NO_REGISTRATION_LN);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Number i stands at byte 2 * i. The count query takes bytes 0, 2, 4 and 6; the cancel query
    // takes 0 and 2 and ignores the last four bytes, though they must have arrived too.
    for (int i = 0; i < n_outs; ++i) *outs[i] = GwGetInt16(answer + 2 * i);
    if (n_outs == 4) {
        CpicSlotTrc(slot, 2, u"%s: %s ( %d / %d / %d / %d )\n", name, tp, *outs[0], *outs[1], *outs[2],
                    *outs[3]);
    } else {
        CpicSlotTrc(slot, 2, u"%s: %s (total=%d canceled=%d)\n", name, tp, *outs[0], *outs[1]);
    }
    // The trace target is saved before STIDEAL because the slot may not be used for the last line
    // once it is released. keep() comes before the release as well, otherwise the guard would give
    // the same slot back a second time.
    const CpicTraceTo kept = CpicSlotTraceKept(slot);
    taken.keep();
    STIDEAL(slot);
    kept.Line(2, u"%s: ok\n", name);
    return CM_OK;
}

}  // namespace

// The precision 7 pads with zeros: handle 42 gives "N0000042" in mode 1 and "H0000042" in mode 0.
// Exactly 8 bytes are copied, without a closing zero, so id is no C string. The handle must lie
// within 0..CPIC_REG_HDL_MAX, which Register and STIUnRegTp check first.
void CpicRegConvId(unsigned char* id, unsigned char mode, int ni_hdl) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%.*d", mode != 0 ? 'N' : 'H', 7, ni_hdl);
    std::memcpy(id, text, 8);
}

void CpicRegGiveUp(CONV_PROTO* reg) {
    // A handle that is already invalid is not closed again. Only gw_hdl is closed; io_hdl is just
    // forgotten with it.
    if (reg->gw_hdl != NI_INVALID_HDL) reg->close_fn(reg->gw_hdl, reg->slot_index);
    reg->gw_hdl = NI_INVALID_HDL;
    reg->io_hdl = NI_INVALID_HDL;
    STISetStatus(CPIC_STAT_INIT, reg, u"CpicRegGiveUp");
    STIInitConvProto(reg, 1);
}

CpicRegBusy::CpicRegBusy(CONV_PROTO* reg, const VUN_UTF16* caller) : reg_(reg) {
    // Remembered so that the destructor can tell the registration it claimed from a later use of
    // the same slot.
    generation_ = reg->generation.load(std::memory_order_acquire);
    unsigned char idle = 0;
    // The exchange from 0 to 1 succeeds for one caller at a time; the others do not wait but fail
    // at once.
    held_ = reg->reg_busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
    if (!held_) {
        // The other call owns the state meanwhile: it is not read here.
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_REG_STATE_CHECK, nullptr, 0, u"BUSY",
                     caller);
        CpicTrcErrInfo();
    }
}

// Without a successful claim the flag belongs to another call and must stay. With another
// generation the slot has been reset since, and clearing the flag could release a claim made by
// its next user.
CpicRegBusy::~CpicRegBusy() {
    if (!held_ || reg_->generation.load(std::memory_order_acquire) != generation_) return;
    // The release order pairs with the exchange in the constructor: the next holder sees
    // everything this call wrote to the registration.
    reg_->reg_busy.store(0, std::memory_order_release);
}

int STIRegTp(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle,
             const CPIC_SNC_DATA* snc, unsigned char mode, const VUN_UTF16* caller, int* rc) {
    // The guard lives here, outside Register, so each of Register's returns is covered by one
    // destructor.
    TakenSlot taken;
    int result = Register(taken, tp, gwhost, gwserv, handle, snc, mode, caller);
    return CpicStoreRc(result, rc);
}

// The mode must be the one of the registration. A handle from VUN_CMREGTP3 is stored under an "N"
// id; asked for with mode 0 the search uses "H", finds no such slot, and the call does not touch
// that registration.
int STIUnRegTp(int handle, unsigned char mode, const VUN_UTF16* name, int* rc) {
    CpicTrc(2, u"*************** %s ***************\n", name);
    NI_HDL hdl = handle;
    if (mode == 0 && NiSockToHdl(handle, &hdl) != 0) {
        VUN_UTF16 value[16];
        snprintf_sU16(value, 16, u"%d", handle);
        IllegalRegistration(name, __LINE__, u"handle", value);
        CpicTrcErrInfo();
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    if (hdl < 0 || hdl > CPIC_REG_HDL_MAX) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiHdlToSock too large (%d)\n", name, hdl);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    unsigned char id[8];
    CpicRegConvId(id, mode, hdl);
    ErrClear();
    CONV_PROTO* slot = STISearchConv(id, 0, 0);
    if (slot == nullptr) {
        CpicTrc(2, u"%s: ret1 from ST_CPIC_PROLOG\n", name);
        return CpicStoreRc(CM_OK, rc);
    }
    // Claimed before the state is looked at and held until the return, so that no accept can
    // change the state between the check and the close.
    CpicRegBusy busy(slot, name);
    if (!busy.held()) return CpicStoreRc(CM_PROGRAM_STATE_CHECK, rc);
    int lrc = 0;
    if (STIKEMOLocCheckState(id, CPIC_F_UNREGTP, slot, &lrc) != 0) {
        CpicTrc(2, u"%s: return from ST_CPIC_PROLOG lrc = %d\n", name, lrc);
        return CpicStoreRc(lrc, rc);
    }
    CpicTrcIdMap(slot, name);
    // The waiting thread is asked to let go of the handle before it is closed further down. The
    // result of the request is not looked at.
    if (slot->select_status == CPIC_STAT_SEL && mode == 1) STISelClear(slot, hdl, 255);
    if (slot->reg_state != REG_INIT && slot->reg_state != REG_WAITING) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_REG_STATE_CHECK, nullptr, 0,
                     GwRegStateName(slot->reg_state), name);
        CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
        return CpicStoreRc(CM_PARAMETER_ERROR, rc);
    }
    // The send and the drain work through the slot's own handles, so these are set from the
    // caller's handle first.
    slot->gw_hdl = hdl;
    slot->io_hdl = hdl;
    // On a broken connection there is nobody to tell and nothing to drain. The result of the send
    // is not checked: the close follows either way.
    if (slot->conn_broken == 0) {
        STISendToGw(F_VUN_UNREGTP, slot);
        DrainRegistration(slot);
    }
    int close_rc = slot->close_fn(hdl, slot->slot_index);
    // A failed close returns before the reset, so the slot keeps its handles and its id.
    if (close_rc != 0) {
        NiErrSet(close_rc);
        CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
        CpicSlotErr(slot, __LINE__, u"%s: STINiCloseHandle failed\n", name);
        return CpicStoreRc(CM_PRODUCT_SPECIFIC_ERROR, rc);
    }
    slot->gw_hdl = NI_INVALID_HDL;
    slot->io_hdl = NI_INVALID_HDL;
    CpicSlotTrc(slot, 2, u"%s: handle: (%d/%d) ok\n", name, handle, hdl);
    STIInitConvProto(slot, 1);
    return CpicStoreRc(CM_OK, rc);
}

int VUN_CMREGTP(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle, int* rc) {
    return STIRegTp(tp, gwhost, gwserv, handle, nullptr, 0, u"VUN_CMREGTP", rc);
}

int VUN_CMREGTP2(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle,
                 const CPIC_SNC_DATA* snc, int* rc) {
    return STIRegTp(tp, gwhost, gwserv, handle, snc, 0, u"VUN_CMREGTP2", rc);
}

int VUN_CMREGTP3(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* handle,
                 const CPIC_SNC_DATA* snc, int* rc) {
    // Made before anything else, so a failure here costs neither a slot nor a connection.
    int result = STIInitSelSet(rc);
    if (result != CM_OK) return CpicStoreRc(result, rc);
    return STIRegTp(tp, gwhost, gwserv, handle, snc, 1, u"VUN_CMREGTP3", rc);
}

int VUN_CMUNREGTP(int handle, int* rc) { return STIUnRegTp(handle, 0, u"VUN_CMUNREGTP", rc); }

int VUN_CMUNREGTP3(int handle, int* rc) {
    // Without the set VUN_CMREGTP3 cannot have registered anything, so the handle is not even
    // looked up.
    if (!CpicSelSetReady()) return CpicStoreRc(CM_UNSUCCESSFUL, rc);
    return STIUnRegTp(handle, 1, u"VUN_CMUNREGTP3", rc);
}

int VUN_CMNOREGTP(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* total,
                  int* init, int* waiting, int* running, int* rc) {
    // The order is that of the numbers in the gateway's answer and must match the names below;
    // swapping two entries would swap the counts.
    int* outs[] = {total, init, waiting, running};
    const VUN_UTF16* names[] = {u"reg_total", u"reg_init", u"reg_waiting", u"reg_running"};
    return CpicStoreRc(Query(GW_GET_NO_REGISTER_TP, u"VUN_CMNOREGTP", tp, gwhost, gwserv, outs, names, 4),
                       rc);
}

int VUN_CMCANCREGTP(const VUN_UTF16* tp, const VUN_UTF16* gwhost, const VUN_UTF16* gwserv, int* total,
                    int* canceled, int* rc) {
    // Two entries also choose the "total/canceled" trace line in Query, which tells the two
    // queries apart by this count.
    int* outs[] = {total, canceled};
    const VUN_UTF16* names[] = {u"reg_total", u"reg_canceled"};
    return CpicStoreRc(Query(GW_CANCEL_REGISTER_TP, u"VUN_CMCANCREGTP", tp, gwhost, gwserv, outs, names, 2),
                       rc);
}
