// Conversation initialise: a slot, the destination completed from explicit
// values, process defaults and the side-information file, the connection to
// the gateway and the INITIALIZE_CONVERSATION request whose reply names the
// conversation.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "cpic/gw/gateway_trace.h"
#include "cpic/gw/message_exchange.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "runtime/netfield.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Opens a client conversation in one run: a slot is taken, the values are gathered in an
// InitState, an optional SNC session and the connection are made, and one request is exchanged
// with the gateway. The public entry points differ in what they pass to RunInit, which owns the
// InitState and calls Init. Init returns at the first failure without cleaning up, because RunInit
// releases a slot still held then. An explicit argument goes before a process default, and that
// before side information; a route in the LU then replaces host and service. The request is
// finished after the connect, since the gateway's accept flags decide part of it.
constexpr int kLuUnits = 129;
constexpr int kTpUnits = 65;
constexpr int kSncNameMax = 256;
// As large as the LU buffer: a route arrives in st.lu, so none of its parts can exceed the 128
// units that fit here.
constexpr int kRouteUnits = 129;
constexpr unsigned char kExternalClient = 1;

// The caller passes its own __LINE__, so the error record points at the check that failed and not
// at this helper.
void IllegalConversationInit(const VUN_UTF16* name, int line, const VUN_UTF16* parameter,
                             const VUN_UTF16* value) {
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, line, C_ILLEGAL_PARAMETER2, nullptr, 0, name, parameter,
                 value);
}

void IllegalIntConversationInit(const VUN_UTF16* name, int line, const VUN_UTF16* parameter, int value) {
    VUN_UTF16 text[32];
    snprintf_sU16(text, 32, u"%d", value);
    IllegalConversationInit(name, line, parameter, text);
}

// The first `width` characters as UTF-8 into a blank-padded field of width
// bytes (a character that does not fit whole is left out); a text that
// cannot be converted leaves the field blank.
void PutText(unsigned char* field, int width, const VUN_UTF16* text) {
    // Blanks go in first and the text is written over them: width 8 and "ABC" give "ABC" and five
    // blanks. A null text leaves the whole field blank.
    std::memset(field, ' ', static_cast<size_t>(width));
    if (text == nullptr) return;
    int written = 0;
    const int units = static_cast<int>(strnlenU16(text, static_cast<size_t>(width)));
    const int rc = UtilCpyUcToNet(reinterpret_cast<char*>(field), &written, width, text, units, false, false);
    // 32 passes like 0, because a cut text is an accepted result here. After another code the
    // field is blanked again, as part of the text may already stand in it.
    if (rc != 0 && rc != 32) std::memset(field, ' ', static_cast<size_t>(width));
}

// The working values of one initialise. It owns host, which its destructor frees on whichever path
// Init returns. It must not be copied: service may point at serv or route_serv inside the same
// object, and a copy would free host a second time.
struct InitState {
    const VUN_UTF16* name;
    CONV_PROTO* slot = nullptr;
    bool connected = false;
    VUN_UTF16 lu[kLuUnits] = {};
    VUN_UTF16 tp[kTpUnits] = {};
    VUN_UTF16* host = nullptr;               // CPIC_GWHOST_UNITS
    VUN_UTF16 serv[CPIC_GWSERV_UNITS] = {};  // a default or a side-information value
    // The service connected to: a caller's or a route's is used whole, since
    // a cut name may name another service.
    const VUN_UTF16* service = serv;
    VUN_UTF16 route_serv[kRouteUnits] = {};
    VUN_UTF16 protocol = ' ';
    int trace_level = 0;
    bool lu_given = false, tp_given = false, host_given = false, serv_given = false, prot_given = false,
         trace_given = false;
    bool trace_by_caller = false;  // a level from the side information alone sets no trace up
    CPIC_SNC_DATA snc{};
    // The index order is partner name, own name, library, mode, qop, role. CollectSnc sets these
    // flags and the SNC keys in ReadSideInfo read them by the same numbers.
    bool snc_given[6] = {};
    ~InitState() { std::free(host); }
};

// Returns the slot: closes the connection when one was opened, else resets it.
void Release(InitState& st) {
    // connected decides the way back: once a gateway connection exists, the slot must go through
    // STIDEAL, which drains and closes it. Before that, a plain reset is enough.
    if (st.connected) {
        STIDEAL(st.slot);
    } else {
        STIInitConvProto(st.slot, 1);
    }
    st.slot = nullptr;
}

// The LU (up to its first blank) or the TP (whole) as a zero-terminated
// UTF-8 field, cut to fit; 0 or 20 with 777.
int PutLong(unsigned char* field, int size, const VUN_UTF16* text, bool to_blank, const VUN_UTF16* what) {
    int written = 0;
    // The length passed is that of the whole text, so a longer name is cut by the field size, and
    // code 32 counts as success for that reason.
    int rc =
        StCpyUcToNet(field, &written, size, text, static_cast<int>(strlenU16(text)), 1, to_blank ? 1 : 0);
    if (rc == 0 || rc == 32) return 0;
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NET_CONV_ERROR, nullptr, 0, what, rc);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

// Turns the caller's SNC record into working values plus the six given flags. The starting values
// are mode 2 and role 1; a field that is empty or 0 keeps its start value and stays open for the
// side information.
void CollectSnc(InitState& st, const CPIC_SNC_DATA* snc) {
    st.snc.version = 1;
    st.snc.snc_mode = 2;
    st.snc.snc_role = 1;
    auto all = [&] {
        for (bool& g : st.snc_given) g = true;
    };
    // No SNC record means no SNC: mode 0, with the six flags set so that no SNC value remains to
    // be looked up.
    if (snc == nullptr) {
        st.snc.snc_mode = 0;
        all();
        return;
    }
    if (snc->partnername[0] != 0) {
        strncpy_sU16(st.snc.partnername, 257, snc->partnername, kSncNameMax);
        st.snc_given[0] = true;
    }
    if (snc->myname[0] != 0) {
        // A name starting with a blank counts as given but is not copied, so the own name stays
        // empty and is still not looked up.
        if (snc->myname[0] != ' ') strncpy_sU16(st.snc.myname, 257, snc->myname, kSncNameMax);
        st.snc_given[1] = true;
    }
    if (snc->lib[0] != 0) {
        strncpy_sU16(st.snc.lib, 257, snc->lib, kSncNameMax);
        st.snc_given[2] = true;
    }
    if (snc->snc_role != 0) {
        st.snc.snc_role = snc->snc_role;
        st.snc_given[5] = true;
    }
    if (snc->snc_qop != 0) {
        st.snc.snc_qop = snc->snc_qop;
        st.snc_given[4] = true;
    }
    // Mode 1 settles the mode alone, and missing names may still come from the side information.
    // Mode 0 or 2 needs no further SNC values, so the six flags are set. A mode above 2 is not
    // taken over: the mode stays 2 and open for the lookup.
    if (snc->snc_mode <= 2) {
        st.snc.snc_mode = snc->snc_mode;
        st.snc_given[3] = true;
        if (snc->snc_mode != 1) all();
    }
}

// -2 stands for "not set" in both time-outs. A cpic_timeout of 0 is refused while a
// keepalive_timeout of 0 passes. The first bad field ends the check, so one field is reported per
// call.
int CheckOptions(const VUN_UTF16* name, CPIC_INIT_OPT* opt) {
    if (opt->cpic_timeout <= 0 && opt->cpic_timeout != -2) {
        IllegalIntConversationInit(name, __LINE__, u"init_opt->cpic_timeout", opt->cpic_timeout);
        return CM_PARAMETER_ERROR;
    }
    if (opt->keepalive_timeout < 0 && opt->keepalive_timeout != -2) {
        IllegalIntConversationInit(name, __LINE__, u"init_opt->keepalive_timeout", opt->keepalive_timeout);
        return CM_PARAMETER_ERROR;
    }
    if (opt->export_trace >= 3) {
        IllegalIntConversationInit(name, __LINE__, u"init_opt->export_trace", opt->export_trace);
        return CM_PARAMETER_ERROR;
    }
    if (opt->start_type > 4) {
        IllegalIntConversationInit(name, __LINE__, u"init_opt->start_type", opt->start_type);
        return CM_PARAMETER_ERROR;
    }
    // Written into the caller's own structure, which is why opt is not const.
    opt->net_protocol = 0;
    return CM_OK;
}

// The side-information lookup for the values not given; 0, or the result to
// release with; *read_failed keeps a failed read for later.
int ReadSideInfo(InitState& st, const VUN_UTF16* dest, bool* read_failed) {
    // This refusal and the next one end the initialise, unlike a failed read, which Init may
    // survive.
    if (cpic_use_sideinfo.load() == 0) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SIDEINFO_DISABLED, nullptr, 0);
        return C_SIDEINFO_DISABLED;
    }
    // A destination is needed as soon as one value is open. With host, service, LU, TP and
    // protocol given but trace_level -1, the call still ends here when dest is empty.
    if (CpicEmpty(dest)) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_SYMDEST, nullptr, 0);
        return C_NO_SYMDEST;
    }
    // The lookup works on local copies of protocol, level and the SNC digits. prot has room for
    // one character and its terminator.
    VUN_UTF16 prot[2] = {st.prot_given ? st.protocol : VUN_UTF16(0), 0};
    int level = st.trace_level;
    unsigned char mode = st.snc.snc_mode, qop = st.snc.snc_qop, role = st.snc.snc_role;
    int buffering = cpic_buffering;
    CONV_PROTO* slot = st.slot;
    auto key = [](const VUN_UTF16* n, void* v, int cap, int type, bool given) {
        return CPIC_SI{n, static_cast<int>(strlenU16(n)),    v, cap, type,
                       0, static_cast<unsigned char>(given), 0};
    };
    // The results are read back by position (0 to 5 and 12), so a new key belongs just before the
    // closing null entry, or the indexes below must change too. A string's capacity leaves out the
    // terminator: 128 for the 129 units of st.lu. The connect time-out and the two trace settings
    // are written straight into the slot.
    CPIC_SI keys[] = {
        key(u"GWHOST", st.host, kCpicHostMax, CPIC_SI_STRING, st.host_given),
        key(u"GWSERV", st.serv, CPIC_GWSERV_UNITS - 2, CPIC_SI_STRING, st.serv_given),
        key(u"LU", st.lu, kLuUnits - 1, CPIC_SI_STRING, st.lu_given),
        key(u"TP", st.tp, kTpUnits - 1, CPIC_SI_STRING, st.tp_given),
        key(u"PROTOCOL", prot, 1, CPIC_SI_STRING, st.prot_given),
        key(u"CPIC_TRACE", &level, 7, CPIC_SI_INT, st.trace_given),
        key(u"SNC_PARTNERNAME", st.snc.partnername, kSncNameMax, CPIC_SI_STRING, st.snc_given[0]),
        key(u"SNC_MYNAME", st.snc.myname, kSncNameMax, CPIC_SI_STRING, st.snc_given[1]),
        key(u"SNC_LIB", st.snc.lib, kSncNameMax, CPIC_SI_STRING, st.snc_given[2]),
        key(u"SNC_MODE", &mode, 7, CPIC_SI_DIGIT, st.snc_given[3]),
        key(u"SNC_QOP", &qop, 7, CPIC_SI_DIGIT, st.snc_given[4]),
        key(u"SNC_ROLE", &role, 7, CPIC_SI_DIGIT, st.snc_given[5]),
        key(u"BUFFERING", &buffering, 7, CPIC_SI_INT, cpic_buffering_init != 0),
        key(u"CONNECT_TIMEOUT", &slot->connect_timeout, 7, CPIC_SI_INT, false),
        key(u"TRACE_RAW", &slot->trace_raw, 7, CPIC_SI_INT, cpic_trace_raw_init != 0),
        key(u"TRACE_APPCHDR", &slot->trace_appchdr, 7, CPIC_SI_INT, cpic_trace_appchdr_init != 0),
        CPIC_SI{nullptr, 0, nullptr, 0, 0, 0, 0, 0},
    };
    int vunrc = 0;
    int rc;
    {
        // One thread at a time reads the side information through this function; the lock covers
        // the read and not the evaluation after it.
        ThrCSLock(&sideinfo_cs);
        // The slot's stream is followed, not copied: another thread's file
        // switch may close the copy while the file is read.
        rc = STIReadSideInfo(nullptr, dest, keys, 0, &vunrc, st.slot->trace_level.load(), nullptr,
                             &st.slot->trace_file);
        ThrCSUnlock(&sideinfo_cs);
    }
    // From here on the flags tell what is known after the lookup, no matter where a value came
    // from.
    st.host_given = keys[0].found != 0;
    st.serv_given = keys[1].found != 0;
    st.lu_given = keys[2].found != 0;
    st.tp_given = keys[3].found != 0;
    if (keys[4].found != 0 && !st.prot_given) st.protocol = prot[0];
    st.prot_given = keys[4].found != 0;
    // Sets trace_given but leaves trace_by_caller alone, so Init can still tell a level from the
    // side information from one the caller passed.
    if (keys[5].found != 0 && !st.trace_given) {
        st.trace_level = level;
        st.trace_given = true;
    }
    st.snc.snc_mode = mode;
    st.snc.snc_qop = qop;
    st.snc.snc_role = role;
    // Not an error yet: a route in the LU may still supply host and service. Init decides once the
    // route has been looked at.
    if (rc != 0) {
        *read_failed = true;
        return 0;
    }
    // Host, service and protocol are required after a successful read; LU and TP may stay empty.
    // This runs before Init splits a route, so a route in the LU does not make up for a missing
    // GWHOST at this point.
    if (!st.host_given) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_HOST_IN_SIDE_INFO, nullptr, 0, dest);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (!st.serv_given) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_SERV_IN_SIDE_INFO, nullptr, 0, dest);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    if (!st.prot_given) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_PROT_IN_SIDE_INFO, nullptr, 0, dest);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Changes the slot's buffering state when the key was found: a non-zero value turns it on with
    // an empty buffer, 0 turns it off.
    if (keys[12].found != 0) {
        st.slot->buffer_state = buffering != 0 ? CPIC_BUFFER_EMPTY : CPIC_BUFFER_DISABLED;
        VUN_UTF16 text[64];
        CpicSlotTrc(st.slot, 2, u"%s: new buffer state = %s\n", st.name,
                    STICpicBufferStateText(st.slot->buffer_state, text, 64));
    }
    return 0;
}

// The partner LU's address into the request when asked for.
void PutLuAddress(unsigned char* header, unsigned char* params, const VUN_UTF16* lu, VUN_UTF16 protocol) {
    // The address is an extra: another protocol, an empty or blank LU, the single "*" or a name
    // that does not resolve leaves the request without one, and the initialise goes on.
    if (cpic_with_lu_addr == 0 || (protocol != 'I' && protocol != 'E')) return;
    if (CpicEmpty(lu) || lu[0] == ' ' || (lu[0] == '*' && lu[1] == 0)) return;
    NI_NODEADDR addr{};
    if (NiHostToAddr(lu, &addr) != 0) return;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Twelve bytes of this prefix mark an IPv4 address in IPv6 form. Then bytes 12 to 15 go into
    // the short field; another address goes whole, 16 bytes, into the long one. The flag set with
    // it tells which field is filled.
    if (std::memcmp(addr.addr, kMapped, 12) == 0) {
        header[appc::kInfo] |= WITH_HOSTADDR;
        std::memcpy(params + vunparams::kAddrIPv4, addr.addr + 12, 4);
    } else {
        header[appc::kInfo2] |= WITH_LONG_HOSTADDR;
        std::memcpy(params + vunparams::kAddrLong, addr.addr, 16);
    }
}

// The handshake's own failures get the handshake's code, naming the gateway;
// a code the gateway answered keeps the record it sent along.
void RecordConnectFailure(int code, const VUN_UTF16* host, const VUN_UTF16* serv) {
    // The listed codes overwrite an error record that already exists. For another code an existing
    // record stays, and only without one is a new record made. This relies on Init clearing the
    // error information before the connect.
    switch (code) {
        case NI_READ_FAILED:
        case NI_WRITE_FAILED:
        case GW_CONNECT_FAILED:
        case INVALID_LEN:
        case GW_HOST_UNKNOWN:
        case GW_SERVICE_UNKNOWN:
        case GW_NI_ERROR:
            break;
        default:
            if (ErrIsAInfo()) return;
    }
    gwtrace::Shown shown(host);
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, code, nullptr, 0, shown.text, serv);
}

void TraceOptions(CONV_PROTO* slot, const VUN_UTF16* name, const CPIC_INIT_OPT* opt) {
    CpicSlotTrc(slot, 2, u"%s: extended init options\n", name);
    CpicSlotTrc(slot, 2, u"    cpic_timeout = %d\n", opt->cpic_timeout);
    CpicSlotTrc(slot, 2, u"    keepalive_timeout = %d\n", opt->keepalive_timeout);
    CpicSlotTrc(slot, 2, u"    export_trace = %d\n", int(opt->export_trace));
    CpicSlotTrc(slot, 2, u"    start_type = %d\n", opt->start_type);
    CpicSlotTrc(slot, 2, u"    net_protocol = %d => %d\n", int(opt->net_protocol), 0);
    CpicSlotTrc(slot, 2, u"    streaming = %d\n", opt->streaming);
}

int Init(InitState& st, unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu_in,
         const VUN_UTF16* tp_in, const VUN_UTF16* host_in, const VUN_UTF16* serv_in, VUN_UTF16 protocol,
         int trace_level, const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data,
         const DISTRIBUTED_TRACING_1* dt);

}  // namespace

// Callers should fill the options through this function: a structure they zero themselves has
// cpic_timeout 0, which CheckOptions refuses, while -2 passes. The fields not set here are 0 or
// null.
int VUN_INIT_OPTIONS(CPIC_INIT_OPT* opt) {
    if (opt == nullptr) return CM_PARAMETER_ERROR;
    *opt = CPIC_INIT_OPT{};
    opt->cpic_timeout = -2;
    opt->keepalive_timeout = -2;
    opt->export_trace = 2;
    return CM_OK;
}

// One table serves both directions: 'F' with to_number 1 gives 6, and 6 with to_number 0 gives
// 'F'. No entry has the number 0, so a result of 0 is clearly a failure. *rc is written on failure
// alone, so a caller tests the result and not *rc.
int STIConvProtocol(int value, int* rc, int to_number) {
    static const struct {
        VUN_UTF16 ch;
        int number;
    } kMap[] = {{'I', 2}, {'E', 3}, {'C', 4}, {'F', 6}, {'R', 7}};
    for (const auto& m : kMap) {
        if (to_number != 0 && value == m.ch) return m.number;
        if (to_number == 0 && value == m.number) return m.ch;
    }
    VUN_UTF16 text[16];
    snprintf_sU16(text, 16, u"0x%X", static_cast<unsigned>(value));
    IllegalConversationInit(u"STIConvProtocol", __LINE__, u"prot", text);
    if (rc != nullptr) *rc = CM_PARAMETER_ERROR;
    return 0;
}

// The result is either the environment's string or the caller's buffer, so it must not be freed,
// and the buffer has to live as long as the result is used.
const VUN_UTF16* STIGetUsername(VUN_UTF16* buffer, int n) {
    const VUN_UTF16* user = STIGetenv(u"USER");
    if (user != nullptr) return user;
    if (NiMyHostName(buffer, n) != 0) return nullptr;
    return buffer;
}

// Works on a copy, because the route is cut in place. The outputs are written once the form of the
// route has been accepted, so after false they are unchanged and Init keeps the LU as it was.
bool STIAnalyzeRoute(const VUN_UTF16* route, const VUN_UTF16* tp, VUN_UTF16* lu_out, int lu_size,
                     VUN_UTF16* tp_out, int tp_size, VUN_UTF16* host_out, int host_size, VUN_UTF16* serv_out,
                     int serv_size) {
    static const VUN_UTF16 fn[] = u"STIAnalyzeRoute";
    gwtrace::Shown shown(route);
    CpicTrc(2, u"%s: route=%s, tp=%s\n", fn, shown.text, tp != nullptr ? tp : u"");
    VUN_UTF16* copy = strdupU16(route);
    if (copy == nullptr) {
        CpicTrc(2, u"%s: strdupU failed (%s)\n", fn, ErrPrErrno(errno));
        return false;
    }
    // A service starting with "vundp" is turned into the gateway service with the same ending:
    // "vundp00" becomes "vungw00". Another service name is taken as it is.
    auto serviceOf = [&](const VUN_UTF16* text) {
        if (strncmpU16(text, u"vundp", 5) == 0) {
            snprintf_sU16(serv_out, serv_size, u"vungw%s", text + 5);
        } else {
            strncpy_sU16(serv_out, serv_size, text, serv_size - 1);
        }
    };
    bool ok = false;
    VUN_UTF16* last = strrchrU16(copy, '/');
    // "/H/gw1/H/srv/S/vundp00" gives LU "srv", TP "vundp00", host "/H/gw1/H/srv" and service
    // "vungw00". The test last > copy has to come before last[-1], which would otherwise be read
    // in front of the string.
    if (last != nullptr && last > copy && last[-1] == 'S') {
        // ".../H/<host>/S/<service>": the gateway is the route up to the host.
        VUN_UTF16* s_part = last - 1;    // 'S'
        VUN_UTF16* before = s_part - 1;  // the '/' in front of "S/"
        VUN_UTF16* h_slash = nullptr;
        for (VUN_UTF16* p = before - 1; p >= copy; --p) {
            if (*p == '/') {
                h_slash = p;
                break;
            }
        }
        // The first tests guard the last one: h_slash[-1] may be read once h_slash is known to lie
        // behind the start of the copy.
        if (before < copy || h_slash == nullptr || h_slash == copy || h_slash[-1] != 'H') {
            CpicTrc(2, u"%s: no host in route(2)\n", fn);
        } else {
            *before = 0;
            strncpy_sU16(lu_out, lu_size, h_slash + 1, lu_size - 1);
            strncpy_sU16(tp_out, tp_size, last + 1, tp_size - 1);
            strncpy_sU16(host_out, host_size, copy, host_size - 1);
            serviceOf(last + 1);
            ok = true;
        }
    } else if (last != nullptr && last > copy && last[-1] == 'H') {
        // A route ending in "/H/<host>" names no service, so it is built from the TP: "vundp00"
        // gives "vungw00". Five units are skipped whatever they are, and with fewer than 7 too
        // little would be left for the ending. The whole route becomes the gateway host.
        if (tp == nullptr || strlenU16(tp) < 7) {
            CpicTrc(2, u"%s: no service found\n", fn);
        } else {
            strncpy_sU16(lu_out, lu_size, last + 1, lu_size - 1);
            strncpy_sU16(tp_out, tp_size, tp, tp_size - 1);
            strncpy_sU16(host_out, host_size, copy, host_size - 1);
            snprintf_sU16(serv_out, serv_size, u"vungw%s", tp + 5);
            ok = true;
        }
    } else {
        CpicTrc(2, u"%s: no host in route(1)\n", fn);
    }
    std::free(copy);
    if (ok) {
        gwtrace::Shown host(host_out);
        CpicTrc(2,
                u"%s: parameters of route:\n%s: lu: %s\n%s: tp: %s\n%s: gw_hostname: %s\n%s: gw_service: "
                u"%s\n",
                fn, fn, lu_out, fn, tp_out, fn, host.text, fn, serv_out);
    }
    return ok;
}

// NI keeps the local address per thread: a thread that bound its connections
// to an address is given the any address back once that is set again.
thread_local bool local_addr_applied = false;

// Runs before a connection is opened, on the thread that opens it, because the setting it makes
// belongs to that thread.
int STISetLocalAddr() {
    NI_NODEADDR addr{};
    const bool set = CpicGetOutgoingAdapter(&addr);
    if (!set) {
        CpicTrc(2, u"%s: still initial\n", u"STIsetLocalAddr");
        // A thread that never applied an address has nothing to undo. One that did goes on with
        // the any address, once: the flag then turns false and later calls return here.
        if (!local_addr_applied) return CM_OK;
        static const unsigned char kAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
        std::memcpy(&addr, kAny, sizeof addr);
    }
    NI_PARAM_DATA param{};
    param.param = NIP_LOCAL_ADDR;
    param.datatype = 5;
    param.value.nodeaddr_val = addr;
    int rc = NiSetParamEx(&param);
    if (rc != 0) {
        CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: NiSetParamEx(NIP_LOCAL_ADDR) failed (rc=%d)\n",
                     u"STIsetLocalAddr", rc);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Updated after success only. If NI refuses the any address, the flag stays true and the next
    // call tries again.
    local_addr_applied = set;
    return CM_OK;
}

namespace {

int Init(InitState& st, unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu_in,
         const VUN_UTF16* tp_in, const VUN_UTF16* host_in, const VUN_UTF16* serv_in, VUN_UTF16 protocol,
         int trace_level, const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data,
         const DISTRIBUTED_TRACING_1* dt) {
    const VUN_UTF16* name = st.name;
    ErrSetMyLocation(u"CPIC (TCP/IP) on local host with Unicode");
    ErrClear();

    FILE* private_stream = opt != nullptr ? opt->trace_stream : nullptr;
    int private_level = opt != nullptr ? opt->trace_level : 0;
    // A private trace needs both a stream and a non-zero level. With one of them missing, the
    // process trace is set up instead.
    bool private_trace = private_stream != nullptr && private_level != 0;
    if (!private_trace) {
        // A non-zero level in the options goes before the trace_level argument here.
        int requested = opt != nullptr && opt->trace_level != 0 ? opt->trace_level : trace_level;
        CpicTrcInit(1, 1, requested > 0 ? 1 : 0, 0, name);
    }
    int rc = CpicTakeNewSlot(name, &st.slot, 1, private_trace ? private_stream : nullptr,
                             private_trace ? private_level : 0);
    if (rc != CM_OK) return rc;
    CONV_PROTO* slot = st.slot;
    const int index = slot->slot_index;
    DpLock();
    // The process level is the lower limit: trace_level 1 with a process level of 2 gives 2. A
    // private level, set next, replaces this one under the same limit.
    if (trace_level >= 0) slot->trace_level = std::max(trace_level, cpic_tl.load());
    if (private_trace) {
        slot->trace_file = private_stream;
        slot->trace_level = std::max(private_level, cpic_tl.load());
    }
    DpUnlock();
    CpicSlotTrc(slot, 2, u"*************** %s ***************\n", name);

    CPIC_GLOB* glob = STIGetGlob();
    if (glob == nullptr) return CM_RESOURCE_FAILURE_RETRY;
    // Checked after the slot is taken, so RunInit can write the error to the slot's trace and then
    // give the slot back.
    if (conv_id == nullptr) {
        IllegalConversationInit(name, __LINE__, u"convid", u"<NULL>");
        return CM_PARAMETER_ERROR;
    }

    // Explicit values and process defaults.
    CPIC_PROCESS_DEFAULTS defaults;
    CpicGetProcessDefaults(&defaults);
    st.host = callocU(CPIC_GWHOST_UNITS, sizeof(VUN_UTF16));
    if (st.host == nullptr) {
        CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno,
                     int(CPIC_GWHOST_UNITS * sizeof(VUN_UTF16)));
        return CM_RESOURCE_FAILURE_NO_RETRY;
    }
    if (!CpicEmpty(lu_in)) {
        strncpy_sU16(st.lu, kLuUnits, lu_in, kLuUnits - 1);
        st.lu_given = true;
    }
    if (!CpicEmpty(tp_in)) {
        strncpy_sU16(st.tp, kTpUnits, tp_in, kTpUnits - 1);
        st.tp_given = true;
    }
    // Too long a host is refused, while LU and TP are cut to their buffers. The process default
    // counts when the caller passed no host.
    if (!CpicEmpty(host_in)) {
        size_t len = strlenU16(host_in);
        if (len > size_t(kCpicHostMax)) {
            VUN_UTF16 value[48];
            snprintf_sU16(value, 48, u"%d (max: %d)", static_cast<int>(len), kCpicHostMax);
            IllegalConversationInit(name, __LINE__, u"gwhost_length", value);
            return CM_PARAMETER_ERROR;
        }
        strcpy_sU16(st.host, CPIC_GWHOST_UNITS, host_in);
        st.host_given = true;
    } else if (defaults.hostname_initialized != 0) {
        strcpy_sU16(st.host, CPIC_GWHOST_UNITS, defaults.gw_hostname);
        st.host_given = true;
    }
    // Points at the caller's string without a copy, so that string must stay valid until the call
    // returns; the slot gets its own copy after the connect.
    if (!CpicEmpty(serv_in)) {
        st.service = serv_in;
        st.serv_given = true;
    } else if (defaults.service_initialized != 0) {
        strcpy_sU16(st.serv, CPIC_GWSERV_UNITS, defaults.gw_service);
        st.serv_given = true;
    }
    if (protocol != ' ') {
        st.protocol = protocol;
        st.prot_given = true;
    } else if (defaults.protocol_initialized != 0) {
        st.protocol = defaults.protocol;
        st.prot_given = true;
    }
    // With protocol 'R' an LU has no use: it is emptied, yet marked as given so that its absence
    // does not start a lookup.
    if (st.prot_given && st.protocol == 'R') {
        st.lu[0] = 0;
        st.lu_given = true;
    }
    st.trace_given = trace_level != -1;
    // Kept apart from trace_given, which ReadSideInfo may set later.
    st.trace_by_caller = st.trace_given;
    st.trace_level = trace_level == -1 ? 0 : trace_level;

    CollectSnc(st, snc);
    if (opt != nullptr) {
        rc = CheckOptions(name, opt);
        if (rc != CM_OK) return rc;
    }

    strcpy_sU16(glob->own_name, 65, defaults.my_TP_name);
    glob->own_name_length = static_cast<int>(strlenU16(glob->own_name));
    CpicSlotTrc(slot, 2, u"%s: my TP_name: >%s<\n", name, glob->own_name);

    // Has to run before the request header is filled, since the header takes slot->dt_counter.
    STICreateDt(name, dt, slot);
    STITraceDtStart(slot, name);
    // The process values come first, as the side information may overwrite them through the
    // pointers in its key table.
    slot->trace_raw = cpic_trace_raw;
    slot->trace_appchdr = cpic_trace_appchdr;
    slot->user_data = user_data;

    // A slot may still have a buffer from before, which is then used again.
    if (slot->buffer == nullptr) {
        slot->buffer = static_cast<unsigned char*>(std::malloc(CPIC_BUFFER_SIZE));
        if (slot->buffer == nullptr) {
            CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_MEM, u"malloc", errno,
                         CPIC_BUFFER_SIZE);
            return CM_RESOURCE_FAILURE_NO_RETRY;
        }
    }
    // Header and parameters go out as one block, the parameters 80 bytes behind the header. The
    // single memset relies on this: it clears both parts if appc::kLen matches that distance.
    unsigned char* header = slot->buffer + 80;
    unsigned char* params = slot->buffer + 160;
    std::memset(header, 0, appc::kLen + vunparams::kLen);
    header[appc::kVersion] = 6;
    GwPutInt16(header + appc::kUid, -1);
    GwPutInt32(header + appc::kDtCounter, slot->dt_counter);
    GwPutInt16(header + appc::kParamsLen, vunparams::kLen);
    header[appc::kInfo] = WITH_GW_VUN_PARAMS_HDR;
    std::memset(header + appc::kLu, ' ', 16);
    GwPutInt16(header + appc::kCommIdx, -1);
    GwPutInt16(header + appc::kConnIdx, -1);

    // The file is read as soon as one value is open, even if it is just the trace level.
    bool all_given =
        st.host_given && st.serv_given && st.lu_given && st.tp_given && st.prot_given && st.trace_given;
    for (bool g : st.snc_given) all_given = all_given && g;
    bool read_failed = false;
    if (!all_given) {
        rc = ReadSideInfo(st, dest, &read_failed);
        if (rc != 0) return rc;
    }

    // An LU that is a route: the gateway sits behind the route.
    if (st.protocol == 'I' && strlenU16(st.lu) > 3 && strncmpU16(st.lu, u"/H/", 3) == 0) {
        // Separate buffers are needed because STIAnalyzeRoute still reads the TP after writing its
        // outputs. On success the route's host and service replace those the caller gave.
        VUN_UTF16 lu[kRouteUnits], tp[kRouteUnits], host[kRouteUnits];
        if (STIAnalyzeRoute(st.lu, st.tp, lu, kRouteUnits, tp, kRouteUnits, host, kRouteUnits, st.route_serv,
                            kRouteUnits)) {
            strncpy_sU16(st.lu, kLuUnits, lu, kLuUnits - 1);
            strncpy_sU16(st.tp, kTpUnits, tp, kTpUnits - 1);
            strcpy_sU16(st.host, CPIC_GWHOST_UNITS, host);
            st.service = st.route_serv;
            st.lu_given = st.tp_given = st.host_given = st.serv_given = true;
        }
    }

    // The LU goes out twice: its first 8 characters in the header and up to its first blank in the
    // long field, which the flag announces. "longhostname" is sent as "longhost" and in full.
    if (st.lu[0] != 0) {
        PutText(header + appc::kLu, 8, st.lu);
        rc = PutLong(params + vunparams::kLongLu, vunparams::kLongLuLen, st.lu, true,
                     u"vun_params->vun_cminit.long_LU_name");
        if (rc != 0) return rc;
        header[appc::kInfo2] |= WITH_LONG_LU_NAME;
    }
    if (st.tp[0] != 0) {
        PutText(header + appc::kTp, 8, st.tp);
        rc = PutLong(params + vunparams::kLongTp, vunparams::kLongTpLen, st.tp, false,
                     u"vun_params->vun_cminit.long_TP_name");
        if (rc != 0) return rc;
    }

    CPIC_TRACE_STATE ts;
    CpicTrcGetState(&ts);
    if (ts.init_trace != 0 || st.trace_by_caller) {
        CpicTrcInit(0, 1, st.trace_level > 0 ? 1 : 0, 1, name);
        DpLock();
        slot->trace_level = std::max(st.trace_level, cpic_tl.load());
        // The slot was taken before this set-up could open the file: without
        // a stream of its own its lines go there, not to standard error.
        if (slot->trace_file.load() == nullptr) slot->trace_file = cpic_tf.load();
        DpUnlock();
    }

    // The decision put off by ReadSideInfo: without host, service or protocol the failed read now
    // ends the call, and its error record is still there for the caller.
    if (read_failed) {
        if (!(st.host_given && st.serv_given && st.prot_given)) {
            CpicSlotTrc(slot, 2, u"%s\n", ErrPr());
            return CM_PRODUCT_SPECIFIC_ERROR;
        }
    }
    // Drops the record of a read failure that was survived. Left in place, it would make
    // RecordConnectFailure keep it instead of reporting a later connect error.
    ErrClear();
    {
        gwtrace::Shown host(st.host);
        CpicSlotTrc(slot, 2, u"%s: GWHOST=%s\n", name, host.text);
    }
    CpicSlotTrc(slot, 2, u"%s: GWSERV=%s\n", name, st.service);
    CpicSlotTrc(slot, 2, u"%s: PROTOCOL=%c\n", name, st.protocol);
    CpicSlotTrc(slot, 2, u"%s: TRACE=%d (%d)\n", name, slot->trace_level.load(), cpic_tl.load());
    if (st.protocol == 'R') CpicSlotTrc(slot, 2, u"%s: SERVERID=%s\n", name, st.tp);

    // Explicit, default and side-information protocols pass this same check, so an unknown
    // character ends the call before a connection is opened.
    int protocol_number = STIConvProtocol(st.protocol, &rc, 1);
    if (protocol_number == 0) return CM_PARAMETER_ERROR;

    if (opt != nullptr) {
        header[appc::kInfo3] |= GW_EXTENDED_INIT_OPTIONS;
        GwPutInt32(params + vunparams::kCpicTimeout, opt->cpic_timeout);
        GwPutInt32(params + vunparams::kKeepaliveTimeout, opt->keepalive_timeout);
        params[vunparams::kExportTrace] = opt->export_trace;
        params[vunparams::kStartType] = static_cast<unsigned char>(opt->start_type);
        params[vunparams::kNetProtocol] = 0;
        // Only 1 asks for streaming; 2, for example, is sent as 0. Without options these fields
        // keep the zeros from the memset and the flag stays off.
        params[vunparams::kStreaming] = opt->streaming == 1 ? 1 : 0;
        TraceOptions(slot, name, opt);
    }

    // Mode 1 alone makes a session; 0 and 2 go on without one. The set-up comes before the
    // connect, so after a failure here Release simply resets the slot.
    if (st.snc.snc_mode == 1) {
        *slot->snc_data = st.snc;
        STISncGetEnv(slot, 0);
        int snc_rc = slot->snc_data->snc_role == 2 ? STISncSetUpAccp(slot) : STISncSetUpInit(slot);
        if (snc_rc != 0) {
            CpicTraceTo to{nullptr, slot->trace_level.load(), &slot->trace_file};
            to.Error(kCpicEngineModule, __LINE__,
                     slot->snc_data->snc_role == 2 ? u"%s:STISncSetUpAccp failed %d\n"
                                                   : u"%s:STISncSetUpInit failed %d\n",
                     name, snc_rc);
            return snc_rc;
        }
    }

    // A failure is traced and the connect still goes ahead.
    STISetLocalAddr();

    NI_NODEADDR my_addr;
    CpicGetMyHostAddr(&my_addr);
    unsigned char version = 0;
    int gw_rc =
        GwIConnect(GW_NORMAL_CLIENT, st.host, nullptr, st.service, my_hostname, &my_addr, glob->own_name,
                   nullptr, &slot->gw_hdl, &slot->io_hdl, 0, &version, nullptr, &slot->accept_info,
                   &slot->accept_info2, slot->connect_timeout, nullptr, -1, u"1100", nullptr, index);
    if (gw_rc != 0) {
        RecordConnectFailure(gw_rc, st.host, st.service);
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    CpicSetMyHostAddr(&my_addr);
    // Must follow the successful connect directly: from here on a failing return has an open
    // connection that Release has to close through STIDEAL.
    st.connected = true;
    NiHdlSetMaxValidPacketLen(slot->gw_hdl, GW_RCV_AREA_LEN);
    // The slot needs copies of its own: st.host is freed when RunInit returns, and the service may
    // be the caller's string.
    slot->gwhost = strdupU16(st.host);
    slot->gwserv = strdupU16(st.service);
    slot->sym_dest = strdupU16(dest != nullptr ? dest : u"");

    header[appc::kFunction] = F_INITIALIZE_CONVERSATION;
    header[appc::kTrace] = static_cast<unsigned char>(slot->trace_level.load());
    header[appc::kInfo] |= SYNC_CPIC_FUNCTION;
    header[appc::kProtocol] = static_cast<unsigned char>(protocol_number);
    // The trace block is sent only to a gateway that accepts it. For another one the counter put
    // into the header earlier is set back to 0.
    if (slot->accept_info & GW_ACCEPT_DIST_TRACE) {
        header[appc::kInfo3] |= GW_DIST_TRACE;
        std::memcpy(params + vunparams::kDtBlock, slot->dt_block, DT_BLOCK_LEN);
    } else {
        GwPutInt32(header + appc::kDtCounter, 0);
    }
    PutText(header + appc::kDest, 8, dest);
    // The 8-byte field cuts a longer destination: "PRODUCTION" goes out as "PRODUCTI". A gateway
    // that accepts the 32-byte field gets the full name there too.
    if (slot->accept_info2 & GW_ACCEPT2_RFCDEST) {
        header[appc::kInfo4] |= GW_WITH_RFCDEST;
        PutText(params + vunparams::kRfcDest, 32, dest);
    }
    VUN_UTF16 user_buffer[64];
    const VUN_UTF16* user = STIGetUsername(user_buffer, 64);
    if (user == nullptr) user = u"?";
    PutText(params + vunparams::kUser, 12, user);
    header[appc::kCType] = static_cast<unsigned char>(st.protocol);
    header[appc::kClientInfo] = kExternalClient;
    // The slot number replaces the -1 set earlier. The connection index stays -1 in the request,
    // and the reply brings the real one.
    GwPutInt16(header + appc::kCommIdx, static_cast<int16_t>(index));
    GwPutInt16(header + appc::kConnIdx, -1);
    PutLuAddress(header, params, st.lu, st.protocol);
    if (slot->snc_active == 1) header[appc::kInfo2] |= SNC_INIT_PHASE;
    std::memset(header + appc::kConvId, ' ', appc::kConvIdLen);

    slot->hdr_version = version;
    slot->hdr_len = GwHdrLen2(version);
    slot->protocol = static_cast<unsigned char>(protocol_number);
    if (STIAsSendToGw(slot, header, params, version, slot->hdr_len, appc::kLen + vunparams::kLen) != 0)
        return CM_PRODUCT_SPECIFIC_ERROR;
    int received = 0, cpic_rc = 0;
    unsigned char pings = 0;
    // The reply lands in the same header bytes the request left from, so the request can no longer
    // be read after this. rc reports a failed receive, while cpic_rc is the code inside the reply
    // and goes to the caller unchanged.
    rc = STIAsRcvFromGw(slot, header, nullptr, 0, &received, slot->rcv_timeout, &pings, &cpic_rc);
    if (rc != 0) return CM_PRODUCT_SPECIFIC_ERROR;
    if (cpic_rc != 0) return cpic_rc;

    unsigned char id[8];
    std::memcpy(id, header + appc::kConvId, 8);
    // Blanks name no conversation: the caller could never reach one handed them.
    CpicSlotTakeGwId(slot, id, true, name);
    slot->conn_idx = static_cast<int16_t>(GwReplyConnIdx(header, version));
    // The caller's id is written after the last step that can fail, so a failed initialise leaves
    // conv_id untouched. It comes from the slot and not straight from the reply.
    CpicIdLoad(slot->ext_conv_id_bits, conv_id);
    {
        VUN_UTF16 shown[9];
        VUN_CMPRCONVID(conv_id, shown);
        shown[8] = 0;
        CpicSlotTrc(slot, 2, u"%s: ok, conversation_ID: %.8s\n", name, shown);
        if (header[appc::kInfo4] & GW_WITH_STREAMING) {
            CpicSlotTrc(slot, 2, u"%s: streaming active for %.*s\n", name, 8, shown);
            slot->streaming = 1;
        }
    }
    // The slot now belongs to the conversation and stays in use until it is released.
    st.slot = nullptr;
    return CM_OK;
}

int RunInit(const VUN_UTF16* name, unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu,
            const VUN_UTF16* tp, const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol,
            int trace_level, const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data,
            const DISTRIBUTED_TRACING_1* dt, int* rc) {
    InitState st;
    st.name = name;
    int result = Init(st, conv_id, dest, lu, tp, host, serv, protocol, trace_level, snc, opt, user_data, dt);
    if (result != CM_OK && st.slot != nullptr) {
        // The error text is written before Release, while the slot still has its trace stream and
        // level.
        if (ErrIsAInfo()) CpicSlotTrc(st.slot, 2, u"%s\n", ErrPr());
        Release(st);
    }
    if (rc != nullptr) *rc = result;
    return result;
}

// Used by the calls without an SNC argument. Mode 2 makes CollectSnc mark the six SNC values as
// given and is not 1, so these calls make no SNC session.
const CPIC_SNC_DATA kDefaultSnc = [] {
    CPIC_SNC_DATA d{};
    d.version = 1;
    d.snc_mode = 2;
    d.snc_role = 1;
    return d;
}();

}  // namespace

// A trace level of -1 leaves one value open, so this call always goes through the side-information
// lookup and cannot work without a destination.
int STINIT(unsigned char* conv_id, const VUN_UTF16* dest, int* rc) {
    return RunInit(u"STINIT", conv_id, dest, nullptr, nullptr, nullptr, nullptr, ' ', -1, &kDefaultSnc,
                   nullptr, nullptr, nullptr, rc);
}

int VUN_STINIT2(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level, int* rc) {
    return RunInit(u"VUN_STINIT2", conv_id, dest, lu, tp, host, serv, protocol, trace_level, &kDefaultSnc,
                   nullptr, nullptr, nullptr, rc);
}

int VUN_STINIT3(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, int* rc) {
    // A null snc is allowed and means a conversation without SNC.
    return RunInit(u"VUN_STINIT3", conv_id, dest, lu, tp, host, serv, protocol, trace_level, snc, nullptr,
                   nullptr, nullptr, rc);
}

int VUN_STINIT4(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, int* rc) {
    return RunInit(u"VUN_STINIT4", conv_id, dest, lu, tp, host, serv, protocol, trace_level, snc, opt,
                   nullptr, nullptr, rc);
}

int VUN_STINIT5(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data, int* rc) {
    // user_data is stored in the slot as a bare pointer, so what it points to must live as long as
    // the conversation uses it.
    return RunInit(u"VUN_STINIT5", conv_id, dest, lu, tp, host, serv, protocol, trace_level, snc, opt,
                   user_data, nullptr, rc);
}

int VUN_STINIT6(unsigned char* conv_id, const VUN_UTF16* dest, const VUN_UTF16* lu, const VUN_UTF16* tp,
                const VUN_UTF16* host, const VUN_UTF16* serv, VUN_UTF16 protocol, int trace_level,
                const CPIC_SNC_DATA* snc, CPIC_INIT_OPT* opt, void* user_data,
                const DISTRIBUTED_TRACING_1* dt, int* rc) {
    return RunInit(u"VUN_STINIT6", conv_id, dest, lu, tp, host, serv, protocol, trace_level, snc, opt,
                   user_data, dt, rc);
}
