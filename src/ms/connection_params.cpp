// The small operations on a connection that are no messages: the numbered
// parameters, the caller's select set, the old-login switch, the handle with
// an exit function, the state queries, and a code recorded as the thread's
// error information.
#include "ms/ms_internal.h"
#include "ni/api/ni_calls.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Reads and changes single settings of a connection record without sending anything. The parameter
// calls share one entry, MsIParam, whose mode picks the setter or the getter; the other functions
// store a select set or an exit function that the close of the connection uses later, or answer
// from the record's state. MsIErrSet turns a return code into the thread's error information,
// unless a record of the same code that should stay is already there.
const VUN_UTF16 kConnectionParamsFile[] = u"connection_params.cpp";

int SetParamConnectionParams(MS_CONNECTION* conn, unsigned char id, int value, const VUN_UTF16* who) {
    switch (id) {
        case MSP_TIMEOUT_SHORT:
            conn->ms_timeS = value;
            MsTrc(2, u"%s: set ms_timeS to %d\n", who, value);
            return 0;
        case MSP_TIMEOUT_LONG:
            conn->ms_timeL = value;
            MsTrc(2, u"%s: set ms_timeL to %d\n", who, value);
            return 0;
        case MSP_TIMEOUT_RETRY:
            conn->ms_timeR = value;
            MsTrc(2, u"%s: set ms_timeR to %d\n", who, value);
            return 0;
        case MSP_SSL:
            // Reduced to 0 or 1, while the trace shows the value as passed: 5 is stored as 1, and
            // -1 as 0.
            conn->ssl = value > 0 ? 1 : 0;
            MsTrc(2, u"%s: set ssl to %d\n", who, value);
            return 0;
        default:
            MsTrc(2, u"%s: unknown set param %d\n", who, id);
            return MSEINVAL;
    }
}

int GetParamConnectionParams(const MS_CONNECTION* conn, unsigned char id, int* value, const VUN_UTF16* who) {
    switch (id) {
        case MSP_TIMEOUT_SHORT:
            *value = conn->ms_timeS;
            MsTrc(2, u"%s: return ms_timeS %d\n", who, *value);
            return 0;
        case MSP_TIMEOUT_LONG:
            *value = conn->ms_timeL;
            MsTrc(2, u"%s: return ms_timeL %d\n", who, *value);
            return 0;
        // Can be read but not set: it is a constant, and the setter answers this id with MSEINVAL.
        case MSP_BUFFER_LN:
            *value = MS_BUFFER_LEN;
            MsTrc(2, u"%s: return bufferln %d\n", who, *value);
            return 0;
        case MSP_TIMEOUT_RETRY:
            *value = conn->ms_timeR;
            MsTrc(2, u"%s: return ms_timeR %d\n", who, *value);
            return 0;
        case MSP_SSL:
            *value = conn->ssl;
            MsTrc(2, u"%s: return ssl %d\n", who, *value);
            return 0;
        default:
            MsTrc(2, u"%s: unknown get param %d\n", who, id);
            return MSEINVAL;
    }
}

// The message of code with "?" for each of its conversions: the record has
// no numbers to fill them, and the text must never be a format without them.
void WithoutNumbers(const VUN_UTF16* text, VUN_UTF16* out, size_t size) {
    size_t n = 0;
    for (const VUN_UTF16* p = text; *p != 0 && n + 1 < size; ++p) {
        // "rc=%5d, 100%%" becomes "rc=?, 100%": the flags, width and length letters are skipped,
        // the conversion letter gives "?", and a doubled percent sign gives one.
        if (*p != u'%') {
            out[n++] = *p;
            continue;
        }
        while (p[1] != 0 && strchrU16(u"-+ #0123456789.*hlLqjzt", p[1]) != nullptr) ++p;
        // Stays on the last character when the text ends inside a conversion, so the loop still
        // meets the terminating zero.
        if (p[1] != 0) ++p;
        out[n++] = *p == u'%' ? u'%' : u'?';
    }
    out[n] = 0;
}

bool SameCode(int code) {
    VUN_UTF16 text[16];
    // The error information holds its code as text, so the number is compared in decimal form.
    sprintf_sU16(text, 16, u"%d", code);
    return strcmpU16(ErrGetFld(ERR_FLD_RC), text) == 0;
}

}  // namespace

int MsIParam(MS_CONNECTION* conn, unsigned char mode, unsigned char id, int* value) {
    static const VUN_UTF16 who[] = u"MsIParam";
    if (value == nullptr) return MSEINVAL;
    // Mode 2 sets; every other mode reads.
    return mode == 2 ? SetParamConnectionParams(conn, id, *value, who)
                     : GetParamConnectionParams(conn, id, value, who);
}

int MsISetSelectSet(MS_CONNECTION* conn, NISEL* selset) {
    conn->selset = selset;
    // Tells MsICloseHandle not to clear the handle from this set. It holds until the next
    // MsIReset, which sets the flag back to 1.
    conn->internal_select_set = 0;
    MsTrc(2, u"%s: ok\n", u"MsISetSelectSet");
    return 0;
}

unsigned char MsIEnableOldConnect(unsigned char flag) {
    ms_enable_old_connect.store(flag, std::memory_order_relaxed);
    return flag;
}

int MsIPrvGetHdl(MS_CONNECTION* conn) {
    if (conn->attached) return 0;
    MsTrc(2, u"%s: not_attached\n", u"MsIPrvGetHdl");
    return MSEINVAL;
}

int MsIPrvGetHdl2(MS_CONNECTION* conn, MS_EXIT_FUNC exitFunc) {
    static const VUN_UTF16 who[] = u"MsPrvGetHdl2";
    // A connect still under way counts as well, so an exit function can be set before the attach
    // is complete.
    if (!conn->attached && !(conn->async && conn->last_ni_rc == NIECONN_PENDING)) {
        MsTrcErrAt(kConnectionParamsFile, __LINE__, u"%s: not_attached", who);
        return MSEINVAL;
    }
    // A null function leaves an earlier one in place.
    if (exitFunc != nullptr) {
        conn->exit_func = exitFunc;
        MsTrc(2, u"%s: set exit function\n", who);
    }
    return 0;
}

int MsIIsAttached(MS_CONNECTION* conn) { return conn->attached ? 1 : 0; }
int MsILgWithHostname(MS_CONNECTION* conn) { return conn->lg_with_hostname ? 1 : 0; }
int MsILastNiRc(MS_CONNECTION* conn) { return conn->last_ni_rc; }

void MsIErrSet(MS_CONNECTION* conn, int code) {
    if (code == MSENILAYER) {
        // The NI layer's own code says more than MSENILAYER, so that one is recorded.
        NiErrSet(conn->last_ni_rc);
        return;
    }
    if (ErrIsAInfo() && SameCode(code)) {
        // A record of this code stays: a peer's, or the client's own.
        const VUN_UTF16* mine = ErrGetMyLocation();
        // With no location of its own the thread cannot claim the record, so it counts as foreign
        // and stays.
        const bool foreign = mine == nullptr || strcmpU16(ErrGetFld(ERR_FLD_LOCATION), mine) != 0;
        if (foreign || strcmpU16(ErrGetFld(ERR_FLD_COMPONENT), kMsComponent) == 0) return;
    }
    VUN_UTF16 text[512];
    WithoutNumbers(MsTxt(code), text, 512);
    ErrSet(kMsComponent, kMsErrVersion, u"", 0, u"%s", code, u"", text);
}
