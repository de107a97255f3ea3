// CPI-C return codes and secondary error numbers (VUN-RC): their names and
// texts, and the calls through which a caller reads the thread's error
// information.
#include <algorithm>
#include <iterator>

#include "cpic/cpic_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

namespace {

// Sorted by code; constant data, so a first lookup from several threads sees
// a complete table.
constexpr CpicCodeName kCpicCodes[] = {
    {0, u"CM_OK"},
    {1, u"CM_ALLOCATE_FAILURE_NO_RETRY"},
    {2, u"CM_ALLOCATE_FAILURE_RETRY"},
    {3, u"CM_CONVERSATION_TYPE_MISMATCH"},
    {6, u"CM_SECURITY_NOT_VALID"},
    {8, u"CM_SYNC_LVL_NOT_SUPPORTED_PGM"},
    {9, u"CM_TPN_NOT_RECOGNIZED"},
    {10, u"CM_TP_NOT_AVAILABLE_NO_RETRY"},
    {11, u"CM_TP_NOT_AVAILABLE_RETRY"},
    {17, u"CM_DEALLOCATED_ABEND"},
    {18, u"CM_DEALLOCATED_NORMAL"},
    {19, u"CM_PARAMETER_ERROR"},
    {20, u"CM_PRODUCT_SPECIFIC_ERROR"},
    {21, u"CM_PROGRAM_ERROR_NO_TRUNC"},
    {22, u"CM_PROGRAM_ERROR_PURGING"},
    {23, u"CM_PROGRAM_ERROR_TRUNC"},
    {24, u"CM_PROGRAM_PARAMETER_CHECK"},
    {25, u"CM_PROGRAM_STATE_CHECK"},
    {26, u"CM_RESOURCE_FAILURE_NO_RETRY"},
    {27, u"CM_RESOURCE_FAILURE_RETRY"},
    {28, u"CM_UNSUCCESSFUL"},
    {35, u"CM_OPERATION_INCOMPLETE"},
    {36, u"CM_SYSTEM_EVENT"},
    {10001, u"CM_VUN_TIMEOUT_RETRY"},
    {10002, u"CM_CANCEL_REQUEST"},
    {10003, u"CM_VUN_PING_RECEIVED"},
};

// One row of the secondary error table. The strings are literals, so a pointer handed out from a
// row stays valid for the life of the process.
struct VunRc {
    int number;
    const VUN_UTF16* name;
    // May be empty but is never null in the table below, so CpicErrDescr can return it unchecked.
    // Where it holds placeholders, it is a format for someone else to fill in.
    const VUN_UTF16* descr;
};

// Rows must stay in strictly ascending order of number, because FindVunRc searches by halving. A
// row added out of place can hide itself and its neighbours from the search without any error at
// build time. Gaps are normal: 249 is followed by 450, and 671 and 675 have no row. A number
// without a text still gets a row with an empty descr, so that its name can be found.
constexpr VunRc kVunRc[] = {
    {0, u"VUN_O_K", u""},
    {221, u"CPIC_ERROR", u"cpic error"},
    {222, u"CANT_GET_MEMORY", u"can't get memory"},
    {223, u"NI_READ_FAILED", u"connection to client broken (read)"},
    {224, u"NI_WRITE_FAILED", u"connection to client broken (write)"},
    {225, u"INVALID_REQUEST", u"invalid cpic request"},
    {226, u"NOT_YET_CONNECTED", u"not yet connected"},
    {227, u"GW_WP_DIED", u"VUN gateway workprocess died"},
    {228, u"SHM_READ_FAILED", u"shared memory error"},
    {229, u"SHM_WRITE_FAILED", u"shared memory error"},
    {230, u"CONN_EXCEEDED", u"max no of connections (%d) exceeded"},
    {231, u"NO_MORE_WP", u"max no of VUN gateway workprocess exceeded"},
    {232, u"CANT_START_WORKPROCESS", u"can't start VUN gateway workprocess"},
    {233, u"WRONG_COMM_TYPE", u"wrong protocol value %c"},
    {234, u"CONNECT_FAILED", u"connect failed"},
    {235, u"GW_TABLE_ERROR", u"%s table error"},
    {236, u"GW_CONNECT_FAILED", u"connect to VUN gateway failed (host %s, service %s)"},
    {237, u"GW_DISCONNECTED", u"disconnected from VUN gateway"},
    {238, u"WRITE_TO_GW_FAILED", u"write to VUN gateway failed"},
    {239, u"READ_FROM_GW_FAILED", u"read from VUN gateway failed"},
    {240, u"INVALID_LEN", u"invalid length"},
    {241, u"INVALID_ENVIRONMENT", u"invalid environment"},
    {242, u"GW_TIMEOUT", u"timeout during allocate"},
    {243, u"GW_CONNECT_TO_KEMO", u"connect to Kemo failed"},
    {244, u"SYSTEM_DISCONNECTED", u"connection to CPIC client closed"},
    {245, u"MEM_OVERFLOW", u"memory overflow"},
    {246, u"WRONG_APPCHDR_VERSION", u"client with wrong appc header version rejected"},
    {247, u"GW_APPC_SERVER_DOWN", u"appc server not running"},
    {248, u"TXCOM_TABLE_FAILED", u"TXCOM table error"},
    {249, u"GW_TABLE_OVERFLOW", u"%s table overflow"},
    {450, u"C_NO_MEM", u"no memory available (%d bytes)"},
    {451, u"C_NO_SIDE_INFO", u"open of side info file %s failed"},
    {452, u"C_TP_START", u"start of TP >%-.*s< failed"},
    {453, u"C_NO_INIT", u"no CMINIT/CMACCP executed before"},
    {454, u"C_GETLU", u"getlu failed"},
    {455, u"C_SIGNAL", u"signal failed"},
    {456, u"C_TIMEOUT", u"timeout during allocate to LU %s, TP %s after %d sec"},
    {457, u"C_ALLC", u"allocate to LU %s, TP %s failed"},
    {458, u"C_SEND", u"send failed"},
    {459, u"C_PREPARE", u"prepare failed"},
    {460, u"C_FLUSH", u"flush failed"},
    {461, u"C_RECEIVE", u"receive failed"},
    {462, u"C_NO_ARGUMENT", u"arguments missing"},
    {463, u"C_GET_ALLOCATE", u"get_allocate/receive_allocate failed"},
    {464, u"C_DEAL", u"deallocate failed"},
    {465, u"C_TP_END", u"tp_end failed"},
    {466, u"C_MAX_CONV", u"max no of %d conversations exceeded"},
    {467, u"C_SNAOPEN", u"snaopen of LU %s failed"},
    {468, u"C_SNACTL", u"snactl failed"},
    {469, u"C_NO_FLUSH", u"no flush in IBM environment"},
    {470, u"C_SNACLSE", u"snaclse failed"},
    {471, u"C_STATE_CHECK", u"program state check for conversation %.8s"},
    {472, u"C_NO_SIDE_INFO_ENTRY", u"no side info entry for dest %.8s found"},
    {473, u"C_NO_CONV", u"no conversation found with id %.8s"},
    {474, u"C_MANUAL_CANCELD", u"connection canceled manually"},
    {475, u"C_AUTO_CANCELD", u"connection canceled automatically"},
    {476, u"C_NO_PARTNER", u"no partner found"},
    {477, u"C_CONFIRM", u"confirm failed"},
    {478, u"C_CONFIRMED", u"confirmed failed"},
    {479, u"C_NO_HOST_IN_SIDE_INFO", u"missing GWHOST in side info entry %.8s"},
    {480, u"C_NO_SERV_IN_SIDE_INFO", u"missing GWSERV in side info entry %.8s"},
    {481, u"C_NO_PROT_IN_SIDE_INFO", u"missing PROTOCOL in side info entry %.8s"},
    {482, u"C_NO_LU_IN_SIDE_INFO", u"missing LU in side info entry %.8s"},
    {483, u"C_NO_TP_IN_SIDE_INFO", u"missing TP in side info entry %.8s"},
    {484, u"C_NO_GATEWAY_CONNECTION", u"no connection to VUN gateway"},
    {485, u"C_GETHOSTNAME", u"gethostname failed"},
    {486, u"C_NO_VUN_CMACCP", u"no VUN_CMACCP executed before"},
    {487, u"C_NO_PROGRAM_NAME_ARG", u"no program name in argument list"},
    {488, u"C_NO_HOST_ARG", u"no host name in argument list"},
    {489, u"C_NO_SERV_ARG", u"no service name in argument list"},
    {490, u"C_NO_CONVID_ARG", u"no conversation ID in argument list"},
    {491, u"C_ILLEGAL_PARAMETER", u"illegal parameter value"},
    {492, u"C_LU62CVCT", u"LU62CVCT failed"},
    {493, u"C_LU62ATTACH", u"LU62ATTCH failed"},
    {494, u"C_NO_CONV_TABLE", u"file %s, with convert table not found"},
    {495, u"C_ILL_CONV_TABLE", u"file %s, illegal convert table, %s"},
    {496, u"C_ILL_MOD_VALUES", u"file %s, illegal parameter for convert modification, %s"},
    {497, u"C_NIHOSTTOADDR", u"NiHostToAddr failed"},
    {498, u"C_NIADDRTOHOST", u"NiAddrToHost failed"},
    {499, u"C_THOST_FAILED", u"read of table THOST failed"},
    {630, u"INVALID_MODE", u"invalid user session"},
    {631, u"MAX_NO_OF_GATEWAYS", u"max no of gateway's"},
    {632, u"MISSING_LU_SPEC", u"missing lu specification (no CMSPLN)"},
    {633, u"MAX_CPIC_CLIENTS", u"max no of cpic clients"},
    {634, u"MISSING_TP_SPEC", u"bad tp name"},
    {635, u"FORK_FAILED", u"fork failed"},
    {636, u"BAD_NI_HANDLE", u"bad ni handle"},
    {637, u"REXEC_FAILED", u"rexec failed"},
    {638, u"TP_START_FAILED", u"start of remote tp failed"},
    {639, u"NI_DG_SEND_FAILED", u"send of datagram failed"},
    {640, u"INTERNAL_ERROR", u"internal error"},
    {664, u"GW_HOST_UNKNOWN", u"host unknown"},
    {665, u"GW_SERVICE_UNKNOWN", u"service unknown"},
    {666, u"GW_NI_ERROR", u"error in vun network interface"},
    {667, u"GW_EXEC_FAILED", u"Start of %s %s failed"},
    {668, u"QARN_RESTARTED", u"Qarn restarted, please logon again"},
    {669, u"SYM_DEST_TOO_LONG", u"Symbolic destination too long"},
    {670, u"NO_MORE_SIDE_INFO_ENTRY", u"no more side info entry found"},
    {672, u"KEMO_LOGIN_FAILED", u"log on to Kemo on host %s with service %s failed"},
    {673, u"IMS_ERROR_PURGING", u""},
    {674, u"PENDING_TERM_OUTPUT", u""},
    {676, u"GW_SECURITY_ERROR", u""},
    {677, u"GW_TIMEOUT_REG_PRGM", u""},
    {678, u"TP_REGISTERED", u"LU %s, TP = %s on gateway %s registered"},
    {679, u"TP_NOTREGISTERED", u"timeout during accept for handle %d after %d sec"},
    {720, u"TP_REG_SECU_ERROR", u""},
    {721, u"GW_SNC_DISABLED", u""},
    {722, u"GW_SNC_REQUIRED", u""},
    {723, u"GW_SNC_NAME_NOT_SET", u""},
    {724, u"GW_SNC_NAME_NO_DEFAULT", u""},
    {725, u"GW_SNC_PROT_NOT_SUPP", u""},
    {726, u"GW_KEMO_NOT_CONNECTED", u""},
    {727, u"GW_SNC_REQUIRED_FOR_LU_TP", u""},
    {728, u"CONV_ID_NOT_FOUND", u""},
    {729, u"GW_SNC_SECURE_PORT", u""},
    {730, u"GW_SNC_START_EXT_DIS", u""},
    {731, u"GW_SHUTDOWN", u"gateway shutdown"},
    {732, u"GW_REM_PRGM_DISABLED", u""},
    {733, u"GW_STOLEN_CONVID", u""},
    {734, u"GW_NET_CONV_ERROR", u""},
    {735, u"GW_MONITOR_DISABLED", u""},
    {736, u"GW_DUPLICATE_CVID", u"duplicate conversation id %.8s from %s/%s and %s/%s received"},
    {737, u"GW_CONNECT_TIMEOUT", u""},
    {738, u"GW_REQ_TO_DP_FAILED", u""},
    {739, u"GW_CLIENT_ALREADY_DISC", u""},
    {740, u"GW_NO_HOST_IN_ROUTE", u""},
    {741, u"GW_ROUTE_CONNECT_DIS", u""},
    {742, u"GW_CONN_IS_FREE", u""},
    {743, u"GW_CONN_IS_DISC", u""},
    {744, u"GW_REQBLK_ADM_ERROR", u""},
    {745, u"GW_BUFINFO_ERROR", u""},
    {746, u"GW_HDLINFO_ERROR", u""},
    {747, u"TP_REG_NOREG_ERROR", u""},
    {748, u"TP_REG_ACCESS_DENIED", u""},
    {749, u"GW_PARAM_NOT_FOUND", u""},
    {750, u"GW_PRXY_ACCESS_DENIED", u""},
    {751, u"GW_ACCEPT_TIMEOUT", u""},
    {752, u"GW_WRONG_SERVER", u""},
    {753, u"GW_WRONG_LONG_ROUTE", u""},
    {754, u"GW_TP_REG_NORULE_ERROR", u""},
    {755, u"GW_TP_REG_CANCEL_DENIED", u""},
    {756, u"TP_REG_SECU_ERRORP", u""},
    {760, u"C_NO_SIDE_INFO_GW", u"open side info file %s on %s failed"},
    {761, u"C_RECEIVE_WITH_PAR", u"receive failed, %s"},
    {762, u"C_NO_SNC_LIB_ARG", u"no parameter SNC_LIB in argument list or environment"},
    {763, u"C_NO_SNC_NAME_ARG", u"no parameter SNC in argument list or environment"},
    {764, u"C_SNC_INV_HANDLE", u"invalid SNC handle, conversation id %.8s"},
    {765, u"C_SNC_DISABLED", u"SNC disabled for conversation %.8s, tp = %s"},
    {766, u"C_SNC_ERROR", u""},
    {767, u"C_SNC_MODE_ON", u"SNC required (SNC_MODE=ON defined) for conversation %.8s, tp = %s"},
    {768, u"C_SNC_NOT_AVAILABLE", u"SNC not available (%s)"},
    {769, u"C_ILLEGAL_PARAMETER2", u"illegal parameter value ( function=%s / parameter=%s / value=%s )"},
    {770, u"C_AREA_TOO_SMALL", u"%s too small ( function=%s / (%d/%d) bytes)"},
    {771, u"C_SNC_INV_STATE", u"illegal SNC mode ( %s / %d )"},
    {772, u"C_RETURN_CODES", u"Return codes ( function=%s / CPIC-RC=%s / VUN-RC=%s )"},
    {773, u"C_REG_STATE_CHECK", u"Invalid register state (%s) to perform function %s"},
    {774, u"C_CPICTERR", u"%s / CPIC-RC=%s / VUN-RC=%s "},
    {775, u"C_NO_SYMDEST", u"no symbolic destination specified"},
    {776, u"C_FUNCTION_NOT_SUPPORTED", u"not supported with this version"},
    {777, u"C_NET_CONV_ERROR", u"converting to/from net format failed"},
    {778, u"C_SIDEINFO_DISABLED", u"usage of sideinfo file disabled with VUN_CMUSESIDEINFO"},
    {779, u"C_TIMEOUT_BLOCK", u"timeout during blocking read"},
    {780, u"C_FAILOVER_ERROR", u"failover error occured (%s)"},
    {781, u"C_PROXY_ERROR", u"proxy error occured (%s)"},
    {782, u"C_MPI_ERROR", u"memory pipe error occured (%s)"},
    {783, u"C_MTX_ERROR", u"mutex error occured (%s)"},
    {784, u"C_CS_ERROR", u"critical section error occured (%s)"},
    {785, u"C_SERVER_CONN_CLOSED_BY_APPL", u""},
};

// Second-line texts for a few of the numbers in kVunRc. The table borrows CpicCodeName, so here
// the name field holds a format and not a symbol. It must ascend by code like the other tables,
// since CpicFindName searches it. The placeholders fix the number, order and width of the
// arguments: 0x%lx needs a long where 0x%x needs an int, so a changed text means changed arguments
// wherever it is formatted.
constexpr CpicCodeName kDetails[] = {
    {239, u"received incomplete data (%d bytes)"},
    {246, u"client version %d, gateway version %d (%s/%s)"},
    {452, u"failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {457, u"failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {458, u"failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {461, u"failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {471, u"called function %s in state %s"},
    {493, u"rc: %d, mode: %s"},
    {761, u"failed with cpic rc: %d, primary rc: 0x%x, secondary rc: 0x%lx"},
    {777, u"field = %s, rc=%d"},
};

// Returns the row for exactly this number, or null. The result points into the constant table, so
// the caller neither frees it nor needs a lock.
const VunRc* FindVunRc(int number) {
    // Finds the first row whose number is not below the one asked for, which is not yet a match.
    // For 300 the search stops at the row for 450; for 1000 it runs to the end.
    auto it = std::lower_bound(std::begin(kVunRc), std::end(kVunRc), number,
                               [](const VunRc& e, int c) { return e.number < c; });
    // The end test has to come first, since the end position must not be read. The equality test
    // then turns a landing in a gap into null: 300 stops at 450, the numbers differ, and nothing
    // is found.
    return it != std::end(kVunRc) && it->number == number ? it : nullptr;
}

// The name into the buffer and as result, or the decimal text in the buffer.
const VUN_UTF16* NameOrNumber(const VUN_UTF16* name, int code, VUN_UTF16* buffer) {
    // Both branches write to the buffer without knowing its size, so the caller must provide
    // enough room. The longest names in kCpicCodes have 29 units, which makes 30 with the
    // terminator; a decimal int needs at most 12.
    if (name != nullptr) {
        strcpyU16(buffer, name);
        // This is the table's own string and not the copy, so it outlives the buffer and does not
        // change when the buffer is reused.
        return name;
    }
    // An unknown code still yields something printable: 671 becomes the text "671". Here the
    // result is the buffer itself, so it lives only as long as the caller keeps the buffer intact.
    sprintfU16(buffer, u"%d", code);
    return buffer;
}

// Holds the text VUN_CMCERR returns. Each thread has its own copy, so callers on different threads
// don't disturb each other, but the next successful call on the same thread overwrites the earlier
// result.
thread_local VUN_UTF16 cerr_text[CPIC_CERR_MAX_UNITS];

}  // namespace

// Works on any half-open range of CpicCodeName that ascends by code; both kCpicCodes and kDetails
// are searched through it. The result is null when the code has no entry, which leaves the choice
// of a fallback to the caller: one turns it into an empty string, another into the decimal number.
const VUN_UTF16* CpicFindName(const CpicCodeName* begin, const CpicCodeName* end, int code) {
    // Code 7 is a useful case in kCpicCodes: the entries go from 6 to 8, so the search stops at 8
    // and the comparison below rejects it.
    auto it = std::lower_bound(begin, end, code, [](const CpicCodeName& e, int c) { return e.code < c; });
    return it != end && it->code == code ? it->name : nullptr;
}

// Gives the text of a number exactly as the table has it, with placeholders unfilled: 230 yields
// "max no of connections (%d) exceeded". The result is never null, but an empty string has two
// meanings, a number without a row or a row without a text. VUN_CMGETVUNERRSTR can tell these
// apart.
const VUN_UTF16* CpicErrDescr(int number) {
    // Answers the two values without a search. The table would give the same: row 0 has an empty
    // text and 1 has no row.
    if (number == 0 || number == 1) return u"";
    const VunRc* e = FindVunRc(number);
    return e != nullptr ? e->descr : u"";
}

// Looks up the additional detail format for a number, never null. Most numbers have none and give
// an empty string, so a caller can test the first unit to see whether there is a second text to
// format.
const VUN_UTF16* CpicErrTxt(int number) {
    const VUN_UTF16* detail = CpicFindName(std::begin(kDetails), std::end(kDetails), number);
    return detail != nullptr ? detail : u"";
}

// Turns a CPI-C return code into its name, in the buffer and as the result. Code 19 gives
// "CM_PARAMETER_ERROR"; code 7, which has no entry, gives "7".
const VUN_UTF16* VUN_CMGETCPICERRSTR(int code, VUN_UTF16* buffer) {
    // Without a buffer there is no place for the decimal form, so even a known code gives an empty
    // string. VUN_CMGETVUNERRSTR answers null in the same case, so callers can't treat the two
    // alike.
    if (buffer == nullptr) return u"";
    return NameOrNumber(CpicFindName(std::begin(kCpicCodes), std::end(kCpicCodes), code), code, buffer);
}

// The counterpart for secondary error numbers: 230 gives "CONN_EXCEEDED". It searches kVunRc, so
// passing a CPI-C return code here finds the wrong table; 20 would come back as "20".
const VUN_UTF16* VUN_CMGETVUNERRSTR(int number, VUN_UTF16* buffer) {
    if (buffer == nullptr) return nullptr;
    const VunRc* e = FindVunRc(number);
    return NameOrNumber(e != nullptr ? e->name : nullptr, number, buffer);
}

// The information is asked for first, so that ErrPr runs only when there is some to print.
// Otherwise the caller gets a fixed literal, which it must not free or write to.
const VUN_UTF16* VUN_CMPERR() { return ErrIsAInfo() ? ErrPr() : u"no VUN ErrInfo available"; }

// Same guard and same fallback as VUN_CMPERR. The language reaches only ErrPrL; the fallback text
// is English whatever is passed.
const VUN_UTF16* VUN_CMPERRL(int language) {
    return ErrIsAInfo() ? ErrPrL(language) : u"no VUN ErrInfo available";
}

// All the calls that return error fields end up here. The text fields are filled by ErrGetL
// straight into the caller's pointers, while rc takes a detour: it is fetched as text and
// converted to an int. When ErrIsAInfo reports nothing, ErrGetL isn't called and the caller's text
// pointers keep their old values, so they may be read only after CM_OK.
int VUN_ICMGERRL(int language, const VUN_UTF16** component, const VUN_UTF16** version,
                 const VUN_UTF16** module, const VUN_UTF16** line, const VUN_UTF16** error, int* rc,
                 const VUN_UTF16** detail, const VUN_UTF16** syscall, const VUN_UTF16** err_no,
                 const VUN_UTF16** location, const VUN_UTF16** time, const VUN_UTF16** release,
                 const VUN_UTF16** errno_text, const VUN_UTF16** counter) {
    // Starts as null so that a field left unset by ErrGetL counts as 0 below instead of being an
    // undefined pointer.
    const VUN_UTF16* rc_text = nullptr;
    if (!ErrIsAInfo() || ErrGetL(language, component, version, module, line, error, &rc_text, detail, syscall,
                                 err_no, location, time, release, errno_text, counter) != 0) {
        CpicTrc(2, u"VUN_ICMGERR: no VUN ErrInfo available\n");
        // A 0 is stored on failure too, so *rc alone can't tell "no information" from a recorded
        // 0. Only the return value does.
        if (rc != nullptr) *rc = 0;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    // Decimal text such as "236" becomes 236, and a missing text becomes 0. The rc pointer is
    // optional, as the null test shows.
    if (rc != nullptr) *rc = rc_text != nullptr ? static_cast<int>(strtolU16(rc_text, nullptr, 10)) : 0;
    return CM_OK;
}

int VUN_CMGERRL(int language, const VUN_UTF16** component, const VUN_UTF16** version,
                const VUN_UTF16** module, const VUN_UTF16** line, const VUN_UTF16** error, int* rc,
                const VUN_UTF16** detail, const VUN_UTF16** syscall, const VUN_UTF16** err_no,
                const VUN_UTF16** location, const VUN_UTF16** time, const VUN_UTF16** release,
                const VUN_UTF16** errno_text, const VUN_UTF16** counter) {
    return VUN_ICMGERRL(language, component, version, module, line, error, rc, detail, syscall, err_no,
                        location, time, release, errno_text, counter);
}

// Differs from VUN_CMGERRL only in passing a blank as the language.
int VUN_CMGERR(const VUN_UTF16** component, const VUN_UTF16** version, const VUN_UTF16** module,
               const VUN_UTF16** line, const VUN_UTF16** error, int* rc, const VUN_UTF16** detail,
               const VUN_UTF16** syscall, const VUN_UTF16** err_no, const VUN_UTF16** location,
               const VUN_UTF16** time, const VUN_UTF16** release, const VUN_UTF16** errno_text,
               const VUN_UTF16** counter) {
    return VUN_ICMGERRL(' ', component, version, module, line, error, rc, detail, syscall, err_no, location,
                        time, release, errno_text, counter);
}

// Asks for the numeric rc alone. The null pointers travel unchanged through VUN_CMGERR to ErrGetL,
// except that the text of rc is still collected in a local there, which is why the number can be
// delivered.
int VUN_CMERRNO(int* rc) {
    return VUN_CMGERR(nullptr, nullptr, nullptr, nullptr, nullptr, rc, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr);
}

int VUN_CMRSTERRNO() { return 0; }

// The text is cut at the buffer's 256 units, and its length with it.
const VUN_UTF16* VUN_CMCERR(const unsigned char* buffer, int* length) {
    // Compared with the raw bytes, before any conversion, because only the part after the first 12
    // bytes is converted.
    static constexpr unsigned char kFree[4] = {0xC6, 0xD9, 0xC5, 0xC5};
    // On entry *length is the size of the whole block, including 12 bytes in front of the text. A
    // block of exactly 12 has no text and gives null. Passing this test also guarantees that the 4
    // bytes compared next lie within the stated length and that n is at least 1. On each null
    // return *length is left as it was.
    if (length == nullptr || buffer == nullptr || *length <= 12) return nullptr;
    if (std::memcmp(buffer, kFree, sizeof kFree) != 0) return nullptr;
    // A block of 20 bytes has 8 bytes of text; one of 300 has 288 and is cut to 256, so the
    // conversion can't run past cerr_text.
    int n = std::min(*length - 12, CPIC_CERR_MAX_UNITS);
    E8nToUcn(cerr_text, reinterpret_cast<const char*>(buffer) + 12, n);
    // Leading blanks are skipped by moving the start, not the text. With 8 units of which 3 are
    // leading blanks, start becomes 3 and *length 5. If all are blanks, start reaches n and
    // *length is 0, yet the result is not null.
    int start = 0;
    while (start < n && cerr_text[start] == u' ') ++start;
    *length = n - start;
    // Points into the thread's buffer, possibly past its beginning. No terminator is written here,
    // so the caller must go by *length.
    return cerr_text + start;
}

// The text is passed as an argument and not as the format, so percent signs in it are printed as
// they are.
void CpicTrcErrInfo() { CpicTrc(2, u"%s\n", ErrPr()); }
