// Queries and settings of one handle that are not I/O: addresses, block mode,
// packet limit, status, trace flag, dumps, single-read mode and the handle
// parameters with their dispatch between the plain handle and the buffered layer.
#include "ni/api/api_internal.h"
#include "ni/buf/nibuf.h"
#include "ni/buf/nibuf_internal.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;
using ni_api::refused;

// These two ids are handled in this file, once the buffered layer has left them untaken or the
// handle has no such layer.
inline constexpr unsigned char NIHP_SINGLE_READ = 50, NIHP_EXPECT_PONG = 51;

// Records the error for the caller and writes the same text to the given trace, then returns
// NIEINVAL so that a call can end with it directly. The line is passed in so that both entries
// point at the place of the refusal, not at this helper.
int invalidParam(int line, TRACE_HANDLE out, const VUN_UTF16* fn, int param, NI_HDL hdl) {
    niErrSet(line, NIEINVAL, u"%s: invalid param %d for hdl %d", fn, param, hdl);
    locatedLine(DpTrcErr, out, line, u"%s: invalid param %d for hdl %d\n", fn, param, hdl);
    return NIEINVAL;
}

// The entry of a connection handle (both listening states refused), else null.
NITAB* connection(NI_HDL hdl, const VUN_UTF16* fn, int* rc) {
    // The code is set to NIEINVAL before the outcome is examined, so a bad handle and a listening
    // one give the same result.
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    *rc = NIEINVAL;
    // The null test has to come first because refuseListen is given the entry.
    if (h == nullptr || refuseListen(h, fn) != 0) return nullptr;
    *rc = 0;
    return h;
}

// Handles whose parameters the calls take: every state but reverse-invoke listening.
NITAB* paramEntry(NI_HDL hdl, const void* param, const VUN_UTF16* fn) {
    // Null tells the caller to return NIEINVAL; each refusal has been recorded by then.
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return nullptr;
    if (param == nullptr) {
        refused(__LINE__, u"%s: parameter invalid (pParamData == NULL)", fn);
        return nullptr;
    }
    // A handle in state NI_LISTEN passes, so code behind this check must still test mType before
    // it uses h->con.
    if (h->mType == NI_RI_LISTEN) {
        refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_RI_LISTEN)", fn);
        return nullptr;
    }
    return h;
}

// The state is tested before the extension pointer because a listening handle keeps its data in
// lis, not con. NI_RI_LISTEN needs no test here: both callers get their entry from paramEntry,
// which has refused it.
bool buffered(const NITAB* h) { return h->mType != NI_LISTEN && h->con.mpXhdl != nullptr; }

// Gives NiIHdlResetTrace the shape the table walk calls: an entry and an untyped pointer, here to
// the flag byte.
void setTraceFlag(NITAB* h, const void* flag) { NiIHdlResetTrace(h, flag); }

}  // namespace

// Asks the socket for its peer, in contrast to NiHdlGetSavedPeer, which reads what the entry
// holds. servNo is required and is zeroed before the state check, so a listening handle or a
// failed lookup leaves port 0 behind.
int NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* addr, unsigned short* servNo, VUN_UTF16* udsPath) {
    static const VUN_UTF16 fn[] = u"NiHdlGetPeer";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (servNo == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServNo == NULL)", fn);
    *servNo = 0;
    if (int rc = refuseListen(h, fn)) return rc;
    // Holds the port in network order until the end. On a little-endian host port 3299 (0x0CE3)
    // sits here as 0xE30C, and SiNtoHs turns it back into 3299.
    uint16_t port = 0;
    if (int rc = NiIGetPeerName(h, &h->con.mSocket, addr, &port, udsPath, 1); rc != 0) return rc;
    // A UNIX-domain peer has a path and no address: the IPv4 any address and port 0 stand for it.
    if (h->con.mSocket.family == SI_AF_UNIX) {
        // Here addr may be null; the caller then gets just the path and port 0.
        if (addr != nullptr) *addr = NI_ADDR_ANY_I4_INIT;
        port = 0;
    }
    *servNo = static_cast<unsigned short>(SiNtoHs(port));
    return 0;
}

// Copies the peer address and port kept in the entry without a query on the socket. Both outputs
// are required, and neither is written when the call is refused. The stored port is in network
// order and is converted on the way out.
int NiHdlGetSavedPeer(NI_HDL hdl, NI_NODEADDR* addr, unsigned short* servNo) {
    static const VUN_UTF16 fn[] = u"NiHdlGetSavedPeer";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (addr == nullptr) return refused(__LINE__, u"%s: parameter invalid (pNodeAddr == NULL)", fn);
    if (servNo == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServNo == NULL)", fn);
    if (int rc = refuseListen(h, fn)) return rc;
    *addr = h->con.mPeerAddr;
    *servNo = static_cast<unsigned short>(SiNtoHs(h->con.mPeerPort));
    return 0;
}

// Finds the local name in one of three places, chosen by the handle's state: the listening
// sockets, the values stored for a reverse-invoke listener, or the connection's own socket.
int NiHdlGetName(NI_HDL hdl, NI_NODEADDR* addr, unsigned short* servNo, VUN_UTF16* udsPath) {
    static const VUN_UTF16 fn[] = u"NiHdlGetName";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (servNo == nullptr) return refused(__LINE__, u"%s: parameter invalid (pServNo == NULL)", fn);
    // Stays 0 if none of the branches fills it, so *servNo is then 0 with a successful result.
    uint16_t port = 0;
    // A listening handle can have a UNIX-domain and an IP socket. Each is asked only if the caller
    // wants its output and the socket exists; otherwise that output stays as the caller left it.
    if (h->mType == NI_LISTEN) {
        if (udsPath != nullptr && h->lis.mUDSocket.socketNo != NI_INVALID_SOCK) {
            if (int rc = NiIGetSockName(h, &h->lis.mUDSocket, nullptr, &port, udsPath, 1); rc != 0) return rc;
        }
        // This lookup follows the UNIX-domain one because both write the same port variable, and
        // the IP port has to be the one that remains. With a null addr the IP socket is not asked,
        // so its port is not reported either.
        if (addr != nullptr && h->lis.mIPSocket.socketNo != NI_INVALID_SOCK) {
            if (int rc = NiIGetSockName(h, &h->lis.mIPSocket, addr, &port, nullptr, 1); rc != 0) return rc;
        }
    } else if (h->mType == NI_RI_LISTEN) {
        // A reverse-invoke listener is answered from its entry, without a socket query.
        if (addr != nullptr) *addr = h->ri.mLocalAddr;
        port = h->ri.mLocalPort;
        // An empty path tells the caller that there is no UNIX-domain name.
        if (udsPath != nullptr) udsPath[0] = 0;
    } else {
        if (int rc = NiIGetSockName(h, &h->con.mSocket, addr, &port, udsPath, 1); rc != 0) return rc;
    }
    *servNo = static_cast<unsigned short>(SiNtoHs(port));
    return 0;
}

int NiHdlSetBlockmode(NI_HDL hdl, unsigned char blocking) {
    NITAB* h = checkedHdl(hdl, u"NiHdlSetBlockmode", __LINE__);
    return h != nullptr ? NiIBlockMode(h, blocking, 1) : NIEINVAL;
}

// A result of 0 is ambiguous: it is the stored mode or the answer for a refused handle, which only
// the error record tells apart.
unsigned char NiHdlGetBlockmode(NI_HDL hdl) {
    const NITAB* h = checkedHdl(hdl, u"NiHdlGetBlockmode", __LINE__);
    return h != nullptr ? h->mBlockMode : 0;
}

// Listening handles are not refused here; the entry goes to the helper whatever its state.
int NiHdlSetMaxValidPacketLen(NI_HDL hdl, uint32_t len) {
    NITAB* h = checkedHdl(hdl, u"NiHdlSetMaxValidPacketLen", __LINE__);
    return h != nullptr ? NiIHdlSetMaxValidPacketLen(h, len) : NIEINVAL;
}

int NiHdlGetMaxValidPacketLen(NI_HDL hdl, unsigned* len) {
    static const VUN_UTF16 fn[] = u"NiHdlGetMaxValidPacketLen";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (len == nullptr) return refused(__LINE__, u"%s: parameter invalid ((pMaxValidPacketLen == NULL))", fn);
    return NiIHdlGetMaxValidPacketLen(h, len);
}

// A null entry comes with the code in rc, so a refused handle gives NIEINVAL and not a status.
int NiHdlGetStatus(NI_HDL hdl) {
    int rc = 0;
    NITAB* h = connection(hdl, u"NiHdlGetStatus", &rc);
    return h != nullptr ? NiIHdlGetStatus(h) : rc;
}

// Stores the byte as given, without reducing it to 0 or 1, and NiHdlGetTrace returns that same
// value. Listening handles are accepted too.
int NiHdlSetTrace(NI_HDL hdl, unsigned char on) {
    NITAB* h = checkedHdl(hdl, u"NiHdlSetTrace", __LINE__);
    if (h == nullptr) return NIEINVAL;
    h->mTrace = on;
    return 0;
}

unsigned char NiHdlGetTrace(NI_HDL hdl) {
    const NITAB* h = checkedHdl(hdl, u"NiHdlGetTrace", __LINE__);
    return h != nullptr ? h->mTrace : 0;
}

// The flag is passed by address because the walk hands its callback an untyped pointer.
void NiSetTraceAll() {
    static const unsigned char on = 1;
    NiIWalkNitab(setTraceFlag, &on);
}

void NiClearTraceAll() {
    static const unsigned char off = 0;
    NiIWalkNitab(setTraceFlag, &off);
}

// Shares NiIHdlDump with NiHdlDump2; the null buffer and length 0 mark the call without a caller's
// buffer. NiHdlDump2 therefore refuses a null buffer instead of passing it on.
void NiHdlDump(NI_HDL hdl) {
    NITAB* h = checkedHdl(hdl, u"NiHdlDump", __LINE__);
    if (h != nullptr) NiIHdlDump(h, nullptr, 0);
}

int NiHdlDump2(NI_HDL hdl, VUN_UTF16* buffer, uint32_t bufferLen) {
    static const VUN_UTF16 fn[] = u"NiHdlDump2";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (buffer == nullptr) return refused(__LINE__, u"%s: parameter invalid (pBuffer == NULL)", fn);
    return NiIHdlDump(h, buffer, bufferLen);
}

void NiDumpNiHdls() { NiIWalkNitab(NiIHdlDump3, nullptr); }

// Also serves NiSetHdlParamEx, which returns this result unchanged. The switch lies in con, so
// listening handles are refused before it is written.
int NiSetSingleRead(NI_HDL hdl, unsigned char on) {
    static const VUN_UTF16 fn[] = u"NiSetSingleRead";
    int rc = 0;
    NITAB* h = connection(hdl, fn, &rc);
    if (h == nullptr) return rc;
    h->con.mSingleRead = on;
    traceTo(NiIEntryTf(h), 2, u"%s: switch %s SINGLE READ MODE for hdl %d/sock %d\n", fn,
            on != 0 ? u"on" : u"off", hdl, h->con.mSocket.socketNo);
    return 0;
}

// The refusal code is dropped: 0 stands for a switched-off mode as well as for a refused handle.
int NiGetSingleRead(NI_HDL hdl) {
    int rc = 0;
    const NITAB* h = connection(hdl, u"NiGetSingleRead", &rc);
    return h != nullptr ? h->con.mSingleRead : 0;
}

int NiGetHdlParamEx(NI_HDL hdl, NI_PARAM_DATA* param) {
    static const VUN_UTF16 fn[] = u"NiGetHdlParamEx";
    NITAB* h = paramEntry(hdl, param, fn);
    if (h == nullptr) return NIEINVAL;
    // The buffered layer is asked first. A failure from it ends the call even if it did not take
    // the id; with rc 0 and taken 0 the plain handle gets its turn.
    if (buffered(h)) {
        unsigned char taken = 0;
        int rc = NiBufIGetHdlParam(h, h->con.mpXhdl, param, &taken);
        if (rc != 0 || taken == 1) return rc;
    }
    // The one id a plain handle can answer; anything else ends as an invalid parameter.
    if (param->param == NIHP_SINGLE_READ) {
        param->datatype = NI_DT_BOOL;
        param->value.bool_val = static_cast<unsigned char>(NiGetSingleRead(hdl));
        return 0;
    }
    return invalidParam(__LINE__, NiIEntryTf(h), fn, param->param, hdl);
}

// Offers the parameter to the buffered layer first, as NiGetHdlParamEx does, and then handles what
// concerns the plain handle.
int NiSetHdlParamEx(NI_HDL hdl, const NI_PARAM_DATA* param) {
    static const VUN_UTF16 fn[] = u"NiSetHdlParamEx";
    NITAB* h = paramEntry(hdl, param, fn);
    if (h == nullptr) return NIEINVAL;
    if (buffered(h)) {
        unsigned char taken = 0;
        int rc = NiBufISetHdlParam(h, h->con.mpXhdl, param, &taken);
        if (rc != 0 || taken == 1) return rc;
    }
    switch (param->param) {
        case NIHP_SINGLE_READ:
            if (param->datatype != NI_DT_BOOL)
                return refused(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_BOOL)", fn);
            // The switch's own refusal (a listening handle) is the call's result.
            return NiSetSingleRead(hdl, param->value.bool_val);
        // Neither datatype nor value is looked at: naming the id switches the check on, and
        // nothing here switches it off. A listening handle gets 0 with no change.
        case NIHP_EXPECT_PONG:
            if (h->mType != NI_LISTEN) h->con.mCheckStat = 1;
            return 0;
        // Turns a plain connection into a buffered one. A listening handle, or one that has its
        // extension already, leaves the switch and is refused as an invalid parameter.
        case NIBUFHP_BUFSTAT:
            if (h->mType != NI_LISTEN && h->con.mpXhdl == nullptr) {
                if (param->datatype != NI_DT_RAW)
                    return refused(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_RAW)",
                                   fn);
                // Buffering can be switched on here but not off.
                if (param->value.raw_val != NI_BUFSTAT_ON)
                    return refused(__LINE__,
                                   u"%s: parameter invalid (pParamData->value.raw_val != NI_BUFSTAT_ON)", fn);
                locatedLine(DpTrcWarn, NiIEntryTf(h), __LINE__,
                            u"%s: call may cause problems with select sets (hdl %d)\n", fn, hdl);
                int rc = NiBufIHdlInit(h);
                // Written whether or not the creation succeeded, so this line alone is no proof
                // that the handle is buffered.
                hdlLine(h, u"%s: hdl %d, bufstat %d\n", fn, hdl, int(param->value.raw_val));
                // A failed creation of the extension is the call's result.
                return rc;
            }
            break;
        default:
            break;
    }
    return invalidParam(__LINE__, NiIEntryTf(h), fn, param->param, hdl);
}

// An int front for NiGetHdlParamEx: it fetches the typed record and then picks the value member
// that belongs to the id.
int NiGetHdlParam(NI_HDL hdl, unsigned char param, int* value) {
    static const VUN_UTF16 fn[] = u"NiGetHdlParam";
    if (value == nullptr) return refused(__LINE__, u"%s: parameter invalid (pValue == NULL)", fn);
    NI_PARAM_DATA p{};
    p.param = param;
    if (int rc = NiGetHdlParamEx(hdl, &p); rc != 0) return rc;
    if (param == NIHP_SINGLE_READ) {
        *value = p.value.bool_val;
        return 0;
    }
    if (param == NIBUFHP_MAXQUEUE || param == NIBUFHP_WARNQUEUE) {
        *value = static_cast<int>(p.value.uint_val);
        return 0;
    }
    // An id can succeed in the call above and still end here, because its value has no int form
    // known to this function. The general trace is used since no entry is at hand.
    return invalidParam(__LINE__, tf.load(), fn, param, hdl);
}

int NiSetHdlParam(NI_HDL hdl, unsigned char param, int* value) {
    static const VUN_UTF16 fn[] = u"NiSetHdlParam";
    if (value == nullptr) return refused(__LINE__, u"%s: parameter invalid (pValue == NULL)", fn);
    NI_PARAM_DATA p{};
    p.param = param;
    // The id decides the datatype and the value member, which have to agree because
    // NiSetHdlParamEx checks the type before it reads some of the values.
    switch (param) {
        case NIBUFHP_TALKMODE:
        case NIBUFHP_BUFSTAT:
            p.datatype = NI_DT_RAW;
            // Just the low byte is kept: 257 arrives as 1.
            p.value.raw_val = static_cast<unsigned char>(*value);
            break;
        case NIBUFHP_ALLOCFUNC:
            // The caller passes its allocation function in place of the int pointer.
            p.datatype = NI_DT_ALLOCFUNC;
            // The pointer itself is the value and must not be dereferenced here.
            p.value.voidptr_val = reinterpret_cast<void*>(value);
            break;
        case NIBUFHP_MAXQUEUE:
        case NIBUFHP_WARNQUEUE:
            p.datatype = NI_DT_UINT;
            // A negative int wraps: -1 becomes 4294967295.
            p.value.uint_val = static_cast<uint32_t>(*value);
            break;
        // Refused before the handle has been checked, so a bad handle with such an id is reported
        // as a bad parameter.
        default:
            return invalidParam(__LINE__, tf.load(), fn, param, hdl);
    }
    return NiSetHdlParamEx(hdl, &p);
}
