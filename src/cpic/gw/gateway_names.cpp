// Names of the gateway protocol's codes and bits, as trace lines print them.
#include <iterator>

#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {

// Turns numeric protocol codes and flag bytes into text for trace lines. A code is looked up in a
// constant table: a hit returns a pointer to constant text, a miss leaves the decimal digits in a
// thread-local buffer of the function that was called. A flag byte is instead expanded, bit by
// bit, into a buffer the caller passes in. A digit text therefore lasts until the same function
// runs again on the same thread. The 32 units here size the digit buffers, ample for the 11
// characters of the longest 32-bit int and its terminator.
constexpr int kNumberUnits = 32;

// The name of code in a sorted table, else its decimal text in the caller's
// per-thread buffer (each name function has its own).
template <size_t N>
const VUN_UTF16* nameOrNumber(const CpicCodeName (&table)[N], int code, VUN_UTF16 (&number)[kNumberUnits]) {
    // The array reference supplies both ends of the table, so a new entry needs no count changed,
    // but it has to go in at its place in ascending code order.
    const VUN_UTF16* name = CpicFindName(std::begin(table), std::end(table), code);
    if (name != nullptr) return name;
    // An unknown code stays visible in the trace: 6 has no entry in kFunctions, so GwFuncName(6)
    // gives the text 6.
    sprintf_sU16(number, kNumberUnits, u"%d", code);
    return number;
}

// Names of the bits 0x01 .. 0x80; null for a bit without a name.
using BitNames = const VUN_UTF16* const[8];

// Joins the names of the set bits from the lowest up, with the space at the end of a name as the
// separator. With kInfo2Bits the byte 0x05 selects entries 0 and 2 and gives "WITH_LONG_LU_NAME
// GW_IMMEDIATE ". The buffer must hold GW_BITS_TEXT_UNITS units, because that is the bound passed
// to the append.
VUN_UTF16* bitList(const BitNames& names, unsigned char bits, VUN_UTF16* buffer) {
    // Without a buffer the result is a constant empty text, which can still be printed. The const
    // is cast away only to fit the return type, so a caller must not write through it.
    if (buffer == nullptr) return const_cast<VUN_UTF16*>(u"");
    // Appending needs a terminated text to start from. This also lets a caller reuse one buffer
    // for several bytes, and makes a zero byte give an empty text.
    buffer[0] = 0;
    for (int i = 0; i < 8; ++i) {
        // A set bit whose entry is null adds nothing: 0x10 through kInfo2Bits comes out as an
        // empty text.
        if ((bits & (1 << i)) && names[i] != nullptr) strcat_sU16(buffer, GW_BITS_TEXT_UNITS, names[i]);
    }
    return buffer;
}

// Ascending by code, with gaps: 2, 4 or 28, for example, print as digits.
constexpr CpicCodeName kFunctions[] = {
    {0, u"NO_REQUEST"},
    {1, u"INITIALIZE_CONVERSATION"},
    {3, u"ACCEPT_CONVERSATION"},
    {5, u"ALLOCATE"},
    {7, u"SEND_DATA"},
    {8, u"ASEND_DATA"},
    {9, u"RECEIVE"},
    {10, u"ARECEIVE"},
    {11, u"DEALLOCATE"},
    {13, u"SET_TP_NAME"},
    {15, u"SET_PARTNER_LU_NAME"},
    {17, u"SET_SECURITY_PASSWORD"},
    {19, u"SET_SECURITY_USER_ID"},
    {21, u"SET_SECURITY_TYPE"},
    {23, u"SET_CONVERSATION_TYPE"},
    {25, u"EXTRACT_TP_NAME"},
    {27, u"FLUSH"},
    {201, u"VUN_ALLOCATE"},
    {202, u"VUN_INIT"},
    {203, u"VUN_SEND"},
    {204, u"AVUN_SEND"},
    {205, u"VUN_SYNC"},
    {206, u"VUN_PING"},
    {207, u"VUN_REGTP"},
    {208, u"VUN_UNREGTP"},
    {209, u"VUN_ACCPTP"},
    {210, u"VUN_UNACCPTP"},
    {211, u"VUN_CANCTP"},
    {212, u"VUN_SET_UID"},
    {213, u"VUN_CANCEL"},
    {214, u"VUN_CANCELED"},
    {215, u"VUN_STOP_STREAMING"},
    {216, u"VUN_CONT_STREAMING"},
};

// Codes 4 and 17 share the text REMOTE_GATEWAY, so the name alone does not tell them apart.
constexpr CpicCodeName kConnTypes[] = {
    {0, u"UNDEF_TYPE"},          {1, u"CHECK_GATEWAY"},
    {2, u"CONNECT_GWWP"},        {3, u"NORMAL_CLIENT"},
    {4, u"REMOTE_GATEWAY"},      {5, u"STOP_GATEWAY"},
    {6, u"LOCAL_KEMO"},          {7, u"SEND_INTERNAL_ERROR"},
    {8, u"SEND_INFO"},           {9, u"SEND_CMD"},
    {11, u"REGISTER_TP"},        {12, u"UNREGISTER_TP"},
    {14, u"GET_NO_REGISTER_TP"}, {16, u"CANCEL_REGISTER_TP"},
    {17, u"REMOTE_GATEWAY"},     {18, u"CONTAINER_RECEIVED"},
};

constexpr CpicCodeName kClientInfo[] = {{0, u"NO_CLIENT_INFO"}, {1, u"EXTERNAL_CLIENT"}, {2, u"KEMO_CLIENT"}};
constexpr CpicCodeName kRequests[] = {{1, u"APPC_REQ"}, {2, u"APPC_RESPONSE"}};
// A protocol can be given as a small number or as a letter, and both forms lead to the same text:
// 4 and 'C' both print CPIC. The letters follow the numbers because their character values are
// larger, which keeps the table ascending.
constexpr CpicCodeName kProtocols[] = {{1, u"QARNPR"}, {2, u"INT"},   {3, u"EXT"},    {4, u"CPIC"},
                                       {6, u"NE"},     {7, u"REG"},   {'C', u"CPIC"}, {'E', u"EXT"},
                                       {'F', u"NE"},   {'I', u"INT"}, {'R', u"REG"}};
constexpr CpicCodeName kKemoStates[] = {
    {0, u"RESET"},
    {1, u"INIT"},
    {2, u"WAIT_FOR_ACCEPT"},
    {3, u"SEND"},
    {4, u"RECEIVE"},
    {5, u"RECEIVE_WAIT_FOR_DATA"},
    {6, u"WAIT_FOR_SYNC"},
    {7, u"DO_ACCEPT"},
    {8, u"SEND_DO_ACCEPT"},
    {9, u"RECEIVE_DO_ACCEPT"},
    {10, u"WAIT_FOR_CANCEL"},
    {11, u"WAIT_FOR_ERROR"},
    {12, u"ERROR_DURING_ACCEPT"},
};
constexpr CpicCodeName kRegStates[] = {{0, u"NOT_USED"},    {1, u"INIT"},       {2, u"WAITING"},
                                       {3, u"RUNNING"},     {4, u"SECU_ERROR"}, {5, u"NOREG_ERROR"},
                                       {6, u"NORULE_ERROR"}};
constexpr CpicCodeName kConnStates[] = {{0, u"FREE"},         {1, u"INIT"},         {2, u"INITIALIZED"},
                                        {3, u"CONNECT"},      {4, u"CONNECTED"},    {5, u"DISCONNECT"},
                                        {6, u"DISCONNECTED"}, {7, u"CVID_PENDING"}, {8, u"CVID_SEND_OK"}};
// The numbering differs from kSysStates: 1 is FREE here but CONN_PENDING there, and 0 has no name
// here. The two tables cannot stand in for each other.
constexpr CpicCodeName kGwStates[] = {{1, u"FREE"}, {2, u"CONNECTED"}, {3, u"CONN_PENDING"}};
constexpr CpicCodeName kSysStates[] = {{0, u"FREE"}, {1, u"CONN_PENDING"}, {2, u"CONNECTED"}};
constexpr CpicCodeName kWpStates[] = {
    {0, u"FREE"}, {1, u"READY"}, {2, u"BUSY"}, {3, u"PENDING"}, {4, u"DEAD"}};
constexpr CpicCodeName kConnKinds[] = {{0, u"NO_CONN_TYPE"}, {1, u"DATAGRAM"},      {2, u"NORMAL_CONNECT"},
                                       {3, u"SNC_CONNECT"},  {5, u"REQUEST_QUEUE"}, {7, u"CLIENT"},
                                       {8, u"REM_GW"},       {9, u"CONTAINER"},     {10, u"SSL_CLIENT"}};
constexpr CpicCodeName kAdmStates[] = {
    {0, u"INIT"}, {1, u"RUNNING"}, {2, u"SHUTDOWN"}, {3, u"STOP"}, {4, u"MISMATCH"}};
// The gaps at 4 and at 13 to 15 print as digits.
constexpr CpicCodeName kNetStates[] = {
    {0, u"NET_NORMAL"},
    {1, u"CONNECT_PENDING_READ"},
    {2, u"CONNECT_PENDING_WRITE"},
    {3, u"REG_CONNECT_PENDING_READ"},
    {5, u"SEND_CONN_TO_REM_GW_PENDING"},
    {6, u"RECV_CONN_FROM_REM_GW_PENDING"},
    {7, u"ECHO_CONN_TO_REM_GW_PENDING"},
    {8, u"INFO_PENDING"},
    {9, u"RC_PENDING"},
    {10, u"MONITOR_ANSW_PENDING"},
    {11, u"ERR_INFO_PENDING"},
    {12, u"REGISTRATION_INFO_PENDING"},
    {16, u"MONITOR_NEXT_CMD"},
    {17, u"CONNECT_TO_REM_GW_PENDING"},
    {18, u"RC_PENDING_AND_DELETE"},
    {19, u"GET_PEER_VERSION_FROM_REM_GW"},
    {20, u"GET_PEER_VERSION_FROM_REM_GW_PENDING"},
    {21, u"GET_PEER_VERSION_FROM_REM_GW_READY"},
    {22, u"SEND_CVID_PENDING"},
    {23, u"NICHECK_PENDING"},
    {24, u"SSL_SERVER_HANDSHAKE"},
    {25, u"SSL_CLIENT_HANDSHAKE"},
    {26, u"SSL_CLIENT_CONN_PENDING"},
    {27, u"SSL_CLIENT_HANDSHAKE_PENDING_READ"},
    {28, u"SSL_CLIENT_HANDSHAKE_PENDING_WRITE"},
    {29, u"SSL_SERVER_HANDSHAKE_PENDING_READ"},
    {30, u"SSL_SERVER_HANDSHAKE_PENDING_WRITE"},
};
constexpr CpicCodeName kCommands[] = {
    {1, u"NOOP"},
    {2, u"DELETE_CONN"},
    {3, u"CANCEL_CONN"},
    {4, u"RST_SINGLE_ERR_CNT"},
    {5, u"RST_ALL_ERR_CNT"},
    {6, u"INCREASE_TRACE"},
    {7, u"DECREASE_TRACE"},
    {8, u"READ_SEC_INFO"},
    {9, u"REFRESH_SEC_INFO"},
    {10, u"READ_GWSYS_TBL"},
    {11, u"READ_CONN_TBL"},
    {12, u"READ_PROC_TBL"},
    {13, u"READ_CONN_ATTR"},
    {14, u"READ_MEMORY"},
    {15, u"READ_REQ_BLK"},
    {16, u"ACT_STATISTIC"},
    {17, u"DEACT_STATISTIC"},
    {18, u"READ_STATISTIC"},
    {19, u"RESET_STATISTIC"},
    {20, u"READ_PARAMETER"},
    {25, u"DUMP_NIBUFFER"},
    {26, u"RESET_NIBUFFER"},
    {27, u"ACT_EXTPGM_TRACE"},
    {28, u"DEACT_EXTPGM_TRACE"},
    {29, u"ACT_CONN_TRACE"},
    {30, u"DEACT_CONN_TRACE"},
    {31, u"RESET_TRACE"},
    {32, u"SUICIDE"},
    {33, u"READ_SEC_INFO2"},
    {34, u"CANCEL_REG_TP"},
    {35, u"DUMP"},
    {36, u"READ_GWSYS_TBL2"},
    {37, u"CHANGE_PARAMETER"},
    {38, u"GET_CONN_PARTNER"},
    {39, u"DELETE_CLIENT"},
    {40, u"DELETE_REMGW"},
    {41, u"DISCONNECT"},
    {42, u"ENABLE_RESTART"},
    {43, u"DISABLE_RESTART"},
    {44, u"NI_TRACE"},
    {45, u"CLI_INFO"},
    {46, u"GW_INFO"},
    {47, u"CONVID_INFO"},
    {48, u"GET_NO_REG_TP"},
    {49, u"CV_INFO"},
    {50, u"SO_KEEPALIVE"},
    {51, u"READ_CONN_TBL2"},
    {52, u"READ_GWSYS_TBL3"},
    {53, u"RELOAD_ACL"},
    {54, u"RELOAD_CRED"},
    {55, u"READ_CONN_TBL4"},
    {56, u"READ_GWSYS_TBL4"},
};
// The gateway's names beyond the library's own VUN-RC table.
constexpr CpicCodeName kGatewayOnlyRc[] = {{680, u"GW_NORULE_ERROR"}, {757, u"GW_PING_NOT_RECEIVED"}};

// The position of an entry is its bit: entry i names 1 << i, so entries must not be moved or left
// out. The last one needs no trailing space, since no name can follow bit 0x80.
BitNames kInfoBits = {u"SYNC_CPIC_FUNCTION ",   u"WITH_HOSTADDR ",           u"WITH_GW_VUN_PARAMS_HDR ",
                      u"CPIC_SYNC_REQ ",        u"WITH_ERR_INFO ",           u"DATA_WITH_TERM_OUTPUT ",
                      u"DATA_WITH_TERM_INPUT ", u"KEMO_CPIC_LOGIN_WITH_TERM"};
// The null holds the place of bit 0x10. Taking it out would move SNC_INIT_PHASE from 0x20 down to
// 0x10 and shift the names after it as well.
BitNames kInfo2Bits = {
    u"WITH_LONG_LU_NAME ", u"WITH_LONG_HOSTADDR ", u"GW_IMMEDIATE ",     u"GW_SNC_ACTIVE ", nullptr,
    u"SNC_INIT_PHASE ",    u"GW_STATELESS ",       u"GW_NO_STATE_CHECK "};
BitNames kInfo3Bits = {u"GW_WITH_CODE_PAGE ",        u"GW_ASYNC_RFC ",        u"GW_CANCEL_HARD ",
                       u"GW_CANCEL_SOFT ",           u"GW_WITH_GUI_TIMEOUT ", u"GW_TERMIO_ERROR ",
                       u"GW_EXTENDED_INIT_OPTIONS ", u"GW_DIST_TRACE"};
// Only the three lowest bits have names, so a byte such as 0xF8 gives an empty text although it is
// not zero.
BitNames kInfo4Bits = {u"GW_WITH_DBG_CTL ",
                       u"GW_WITH_STREAMING ",
                       u"GW_WITH_RFCDEST ",
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};
// The upper three bits carry their hex value as text instead of null, so they are not lost: 0x21
// gives "F_V_INITIALIZE_CONVERSATION 0x20 ".
BitNames kVectorBits = {u"F_V_INITIALIZE_CONVERSATION ",
                        u"F_V_ALLOCATE ",
                        u"F_V_SEND_DATA ",
                        u"F_V_RECEIVE ",
                        u"F_V_FLUSH ",
                        u"0x20 ",
                        u"0x40 ",
                        u"0x80 "};
BitNames kAcceptBits = {u"EINFO ",     u"PING ",   u"SNC ",        u"CONN_EINFO ",
                        u"CODE_PAGE ", u"NIPING ", u"EXTINITOPT ", u"GW_ACCEPT_DIST_TRACE"};
BitNames kAccept2Bits = {
    u"CLIENT_PARAMS_CLEANED ", u"STREAM ", u"RFCDEST ", u"PINGPONG ", nullptr, nullptr, nullptr, nullptr};

// A name of one of the library's "CM_" tables without its prefix.
const VUN_UTF16* withoutCmPrefix(const VUN_UTF16* (*name)(int, VUN_UTF16*), int value,
                                 VUN_UTF16 (&number)[kNumberUnits]) {
    // The lookup gets a local buffer so that its address can serve as a marker: a result pointing
    // there is taken to mean that the value has no constant name.
    VUN_UTF16 scratch[kNumberUnits];
    const VUN_UTF16* text = name(value, scratch);
    // Moves the pointer past the three units of the prefix without copying. The result stays valid
    // because it points into constant text, not into scratch.
    if (text != scratch) return text + 3;  // a constant "CM_..." name
    // The scratch buffer ends with this call, so the number is printed afresh into the buffer of
    // the caller, which lives on.
    sprintf_sU16(number, kNumberUnits, u"%d", value);
    return number;
}

}  // namespace

// Each expansion defines one lookup function with a digit buffer of its own. Being thread_local,
// the buffer outlives the return and is not shared between threads. Different name functions can
// thus feed one trace line, but two calls of the same function with unknown codes would both show
// the digits written last.
#define VUN_GW_NAME(function, type, table)             \
    const VUN_UTF16* function(type code) {             \
        thread_local VUN_UTF16 number[kNumberUnits];   \
        return nameOrNumber(table, int(code), number); \
    }

VUN_GW_NAME(GwFuncName, unsigned char, kFunctions)
VUN_GW_NAME(GwGetConnStr, unsigned char, kConnTypes)
VUN_GW_NAME(GwGetClientInfo, unsigned char, kClientInfo)
VUN_GW_NAME(GwRequestStr, unsigned char, kRequests)
VUN_GW_NAME(GwConnProt, unsigned char, kProtocols)
VUN_GW_NAME(GwStateName, int, kKemoStates)
VUN_GW_NAME(GwRegStateName, int, kRegStates)
VUN_GW_NAME(GwConnState, int, kConnStates)
VUN_GW_NAME(GwGwState, unsigned char, kGwStates)
VUN_GW_NAME(GwSysState, int, kSysStates)
VUN_GW_NAME(GwWpState, int, kWpStates)
VUN_GW_NAME(GwGetConnType, unsigned char, kConnKinds)
VUN_GW_NAME(GwGetAdmState, int, kAdmStates)
VUN_GW_NAME(GwGetNetStat, int, kNetStates)
VUN_GW_NAME(GwGetCmdStr, unsigned char, kCommands)
#undef VUN_GW_NAME

const VUN_UTF16* GwCpicDataReceived(int value) {
    thread_local VUN_UTF16 number[kNumberUnits];
    // The table's lookup function is passed as a pointer, so the three GwCpic functions share one
    // way of cutting the prefix and differ only in table and buffer.
    return withoutCmPrefix(VUN_CMGETDATARCVSTR, value, number);
}

const VUN_UTF16* GwCpicStatusReceived(int value) {
    thread_local VUN_UTF16 number[kNumberUnits];
    return withoutCmPrefix(VUN_CMGETSTATUSSTR, value, number);
}

const VUN_UTF16* GwCpicRqtsReceived(int value) {
    thread_local VUN_UTF16 number[kNumberUnits];
    return withoutCmPrefix(VUN_CMGETRTSSTR, value, number);
}

const VUN_UTF16* GwGetAppcRc(int code) {
    thread_local VUN_UTF16 number[kNumberUnits];
    // Hands on the library's text as it comes, with no prefix cut off. The buffer is thread_local
    // because the returned pointer may point to it.
    const VUN_UTF16* text = VUN_CMGETCPICERRSTR(code, number);
    return text;
}

const VUN_UTF16* GwGetVunRc(int code) {
    thread_local VUN_UTF16 number[kNumberUnits];
    const VUN_UTF16* text = VUN_CMGETVUNERRSTR(code, number);
    // A pointer other than the buffer is a name from the library, and it takes precedence over the
    // gateway's own table.
    if (text != number) return text;
    const VUN_UTF16* gateway = CpicFindName(std::begin(kGatewayOnlyRc), std::end(kGatewayOnlyRc), code);
    // For a code in neither table the buffer goes back as the library call left it.
    return gateway != nullptr ? gateway : number;
}

// Returns the caller's buffer so that the call can stand as a print argument. Two such calls in
// one print need two buffers, since each call starts by emptying its own.
VUN_UTF16* GwGetInfo(unsigned char bits, VUN_UTF16* buffer) { return bitList(kInfoBits, bits, buffer); }
VUN_UTF16* GwGetInfo2(unsigned char bits, VUN_UTF16* buffer) { return bitList(kInfo2Bits, bits, buffer); }
VUN_UTF16* GwGetInfo3(unsigned char bits, VUN_UTF16* buffer) { return bitList(kInfo3Bits, bits, buffer); }
VUN_UTF16* GwGetInfo4(unsigned char bits, VUN_UTF16* buffer) { return bitList(kInfo4Bits, bits, buffer); }
VUN_UTF16* GwGetVector(unsigned char bits, VUN_UTF16* buffer) { return bitList(kVectorBits, bits, buffer); }
VUN_UTF16* GwGetAcceptInfo(unsigned char bits, VUN_UTF16* buffer) {
    return bitList(kAcceptBits, bits, buffer);
}
VUN_UTF16* GwGetAcceptInfo2(unsigned char bits, VUN_UTF16* buffer) {
    return bitList(kAccept2Bits, bits, buffer);
}

// The text goes into the caller's buffer whether or not the kind is known, so that buffer needs at
// least kNumberUnits units. Kind 2 gives REXEC, kind 7 gives the digit 7.
VUN_UTF16* GwPrintRemStart(int kind, VUN_UTF16* buffer) {
    static constexpr CpicCodeName kinds[] = {
        {1, u"REMOTE_SHELL"}, {2, u"REXEC"}, {3, u"DISABLED"}, {4, u"SECURE_SHELL"}};
    if (buffer == nullptr) return const_cast<VUN_UTF16*>(u"");
    const VUN_UTF16* name = CpicFindName(std::begin(kinds), std::end(kinds), kind);
    if (name != nullptr) {
        strcpy_sU16(buffer, kNumberUnits, name);
    } else {
        sprintf_sU16(buffer, kNumberUnits, u"%d", kind);
    }
    return buffer;
}
