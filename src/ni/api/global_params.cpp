// Process-wide NI calls: the old-style parameter calls, pending byte counts,
// the error record and code names, sleeps and port byte order.
#include "ni/api/api_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;

// The ids the old-style calls pass on; NiSetParam packs the core's datatype of each.
bool oldStyleId(int id) {
    // NIP_VERSION is absent on purpose of the split between the two calls: NiGetParam can read it,
    // but NiSetParam refuses it here as unknown. An id added to this list also needs a case in
    // NiGetParam, or it can be set but not read back.
    switch (id) {
        case NIP_PORTRANGE:
        case NIP_MAXPORT:
        case NIP_MINPORT:
        case NIP_HSBUF_OPCODE:
        case NIP_HSBUF_INDEX_SIZE:
        case NIP_FRAGTEST:
        case NIP_CONNLOCAL:
        case NIP_QTEST:
        case NIP_TRACE_ALL:
        case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
            return true;
        default:
            return false;
    }
}

// The caller passes its own line and name, so both the error record and the log point at the call
// that refused the id. NiSetParam hands the NIEINVAL on, while NiGetParam drops it and returns -1,
// because its return value is the parameter itself.
int unknownParam(int line, const VUN_UTF16* fn, int id) {
    niErrSet(line, NIEINVAL, u"%s: param %d unknown", fn, id);
    errLine(line, u"%s: param %d unknown\n", fn, id);
    return NIEINVAL;
}

// Returns a byte count, or -1 when the handle is bad or refuseListen turns it down, so callers
// must test for a negative result before using it as a size. readSide is 1 for the receiving side
// and 2 for the sending side.
int pending(NI_HDL hdl, unsigned char readSide, const VUN_UTF16* fn) {
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr || refuseListen(h, fn) != 0) return -1;
    // This call has to run even when its count is dropped below: for a buffered handle on the
    // write side it is what tries the flush.
    const int count = NiIPending(h, readSide, 0);
    // A buffered handle's rest stays queued for later: its caller sees 0 once
    // the flush that does not wait has been tried.
    return readSide == 1 || h->con.mpXhdl == nullptr ? count : 0;
}

// Shared by NiWait and NiWaitSilent. Nothing is returned, so a negative time or a failed select is
// only reported through the log and the caller simply carries on at once.
void sleepMs(int milliSec, bool traced) {
    static const VUN_UTF16 fn[] = u"NiIWait";
    if (milliSec < 0) {
        paramInvalid(__LINE__, u"%s: parameter invalid (milliSec < 0)",
                     u"%s: parameter invalid (milliSec < 0)\n", fn);
        return;
    }
    if (traced) traceLine(2, u"%s: sleep (%dms) ...\n", u"NiWait", milliSec);
    // A select over no sockets: its time-out is the sleep.
    uint32_t ready = 0;
    // NIETIMEOUT is the successful outcome here, since no socket can become ready. Any other code
    // means the full time may not have passed, and it is logged even for the silent variant.
    if (int rc = NiISelect(nullptr, nullptr, milliSec, &ready, traced ? 1 : 0); rc != NIETIMEOUT)
        errLine(__LINE__, u"%s: NiISelect failed (rc=%d;to=%dms)\n", fn, rc, milliSec);
}

}  // namespace

int NiSetParam(int param, int value) {
    // Only the low byte names the parameter, and higher bits are dropped before the check. With
    // NIP_MAXPORT + 256 the call still sets NIP_MAXPORT.
    const int id = param & 0xFF;
    if (!oldStyleId(id)) return unknownParam(__LINE__, u"NiSetParam", id);
    // The datatype decides which union member is filled, and the value is narrowed to that member:
    // for a USHORT parameter 65537 arrives as 1, and for a BOOL one 256 arrives as 0. Range checks
    // beyond that are left to NiSetParamEx.
    const unsigned char type = paramType(static_cast<unsigned char>(id));
    NI_PARAM_DATA p{};
    p.param = static_cast<unsigned char>(id);
    p.datatype = type;
    if (type == NI_DT_BOOL)
        p.value.bool_val = static_cast<unsigned char>(value);
    else if (type == NI_DT_RAW)
        p.value.raw_val = static_cast<unsigned char>(value);
    else if (type == NI_DT_USHORT)
        p.value.ushort_val = static_cast<uint16_t>(value);
    else
        p.value.uint_val = static_cast<uint32_t>(value);
    return NiSetParamEx(&p);
}

// Reads through NiGetParamEx and then picks the union member by id, so each case must name the
// member that matches the parameter's datatype. Failure is reported as -1, not as an NI error
// code.
int NiGetParam(int param) {
    static const VUN_UTF16 fn[] = u"NiGetParam";
    const int id = param & 0xFF;
    NI_PARAM_DATA p{};
    p.param = static_cast<unsigned char>(id);
    if (int rc = NiGetParamEx(&p); rc != 0) {
        errLine(__LINE__, u"%s: NiGetParamEx failed (rc=%d;param=%d)\n", fn, rc, id);
        return -1;
    }
    switch (id) {
        case NIP_PORTRANGE:
        case NIP_HSBUF_OPCODE:
        case NIP_CONNLOCAL:
        case NIP_TRACE_ALL:
        case NIP_DISABLE_UDS_FOR_LISTEN_HANDLES:
            return p.value.bool_val;
        case NIP_MAXPORT:
        case NIP_MINPORT:
            return p.value.ushort_val;
        case NIP_HSBUF_INDEX_SIZE:
        case NIP_VERSION:
        case NIP_FRAGTEST:
        case NIP_QTEST:
            return static_cast<int>(p.value.uint_val);
        default:
            unknownParam(__LINE__, fn, id);
            return -1;
    }
}

int NiReadPending(NI_HDL hdl) { return pending(hdl, 1, u"NiReadPending"); }
int NiWritePending(NI_HDL hdl) { return pending(hdl, 2, u"NiWritePending"); }

// Makes the error record agree with rc while keeping a more detailed record that already tells of
// the same code. The record is rewritten when there is none, when its code differs, or when it was
// made here under another component name.
void NiErrSet(int rc) {
    // With no record present these two codes leave nothing behind, because the function returns
    // without creating one.
    if (rc == NIESNC_FAILURE || rc == NIEROUT_SNC_FAILURE) {
        // The security layer's record stays; it only takes NI's code and name.
        if (ErrIsAInfo()) {
            ErrReplace(ERR_FLD_RC, rc);
            ErrReplace(ERR_FLD_COMPONENT, NI_COMPNAME_STR);
        }
        return;
    }
    if (ErrIsAInfo()) {
        // The record keeps its code as text, so rc is printed before comparing. Sixteen units are
        // enough for the longest int, "-2147483648", with its terminator.
        VUN_UTF16 code[16];
        sprintf_sU16(code, 16, u"%d", rc);
        const bool sameCode = strcmpU16(ErrGetFld(ERR_FLD_RC), code) == 0;
        const VUN_UTF16* mine = ErrGetMyLocation();
        // An unknown own location counts as foreign, which favours keeping a record with the same
        // code. For example, a foreign record with code -10 survives NiErrSet(-10), but
        // NiErrSet(-5) replaces it.
        const bool foreign = mine == nullptr || strcmpU16(ErrGetFld(ERR_FLD_LOCATION), mine) != 0;
        // A peer's record stays only while it tells of this same code.
        if (foreign && sameCode) return;
        if (!foreign && sameCode && strcmpU16(ErrGetFld(ERR_FLD_COMPONENT), NI_COMPNAME_STR) == 0) return;
    }
    static const VUN_UTF16 q[] = u"?";
    ErrSet(NI_COMPNAME_STR, NI_VERSION, u"", 0, NiIErrorText(rc, tf.load()), rc, u"NiErrSet", q, q, q, q);
}

// Yields the symbolic name of the code, whereas the record built by NiErrSet carries the
// descriptive text from NiIErrorText.
const VUN_UTF16* NiErrStr(int rc) { return NiIErrorName(rc, tf.load()); }

void NiWait(int milliSec) { sleepMs(milliSec, true); }
void NiWaitSilent(int milliSec) { sleepMs(milliSec, false); }

// On a little-endian host port 3200 (0x0C80) becomes 32780 (0x800C), and NiHostServno turns it
// back. On a big-endian host both return the port unchanged.
uint16_t NiNetServno(uint16_t port) { return static_cast<uint16_t>(SiHtoNs(port)); }
uint16_t NiHostServno(uint16_t port) { return static_cast<uint16_t>(SiNtoHs(port)); }
