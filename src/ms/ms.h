// The message-server client: one connection to a message server over a
// buffered NI handle, its messages under the 110-byte header, and the names of
// the protocol's numbers.
//
// Results are int codes: 0 success, negative MSE* codes for failures of the
// client, and for admin opcodes positive MSOP_* codes from the server. Text is
// zero-terminated UTF-16 unless a line says bytes.
//
// Threads: text and table functions have no state and may be called from any
// thread. A connection record (MS_CONNECTION) is used by one thread at a time;
// the process-wide record behind the plain Ms<Op> forms is shared, so its
// callers serialise (the logon-group layer holds its own mutex). The handle
// table's allocation and release are safe from many threads.
//
// Sections, in the order a reader meets them: codes and protocol names; name
// tables; message header and buffer; header versions; connection record and
// detach; sending and receiving; connection table and call forms; connection
// parameters; the TLS calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <type_traits>

#include "names/names.h"
#include "ni/buf/nibuf.h"
#include "ni/ni.h"
#include "ni/nisel.h"
#include "runtime/u16types.h"

// ======== codes and protocol names

// Return codes of the client (MSE*). -45 to -99 are unused.
#define MS_RETURN_CODES(X)        \
    X(MSEINTERN, -1)              \
    X(MSENOMSG, -2)               \
    X(MSEINVAL, -3)               \
    X(MSENOTFOUND, -4)            \
    X(MSEWAKEUP, -5)              \
    X(MSEWRONGNAME, -6)           \
    X(MSEWRONGTYPE, -7)           \
    X(MSEPARTNERDIED, -8)         \
    X(MSEPARTNERUNKNOWN, -9)      \
    X(MSENOTUNIQUE, -10)          \
    X(MSEMSGDESTROYED, -11)       \
    X(MSEWRONGVERSION, -12)       \
    X(MSEREPLYTOOLARGE, -13)      \
    X(MSESHUTDOWN, -14)           \
    X(MSENOSLOTFREE, -15)         \
    X(MSESOCKTOOLARGE, -16)       \
    X(MSEADMIN, -17)              \
    X(MSEREADINCOMPLETE, -18)     \
    X(MSEWRITEINCOMPLETE, -19)    \
    X(MSEACCESSDENIED, -20)       \
    X(MSETYPESNOTALLOWED, -21)    \
    X(MSEHEADERINCOMPLETE, -22)   \
    X(MSENOMEM, -23)              \
    X(MSEVARBUF, -24)             \
    X(MSESOFTSHUTDOWN, -25)       \
    X(MSEDUPKEY, -26)             \
    X(MSESNDTYPEFAILED, -27)      \
    X(MSEMOREDATA, -28)           \
    X(MSEWRONGSERVER, -29)        \
    X(MSEINVHDL, -30)             \
    X(MSEALREADYINIT, -31)        \
    X(MSENOTINIT, -32)            \
    X(MSETESTSOFTSHUTDOWN, -33)   \
    X(MSEINCOMPATIBLEKERNEL, -34) \
    X(MSECONNECTFAILED, -35)      \
    X(MSEREADFAILED, -36)         \
    X(MSECLIENTVERSREQUIRED, -37) \
    X(MSERESTART, -38)            \
    X(MSESUSPEND, -39)            \
    X(MSERESUME, -40)             \
    X(MSEINUSE, -41)              \
    X(MSENOTATTACHED, -42)        \
    X(MSESSLLAYER, -43)           \
    X(MSERESETSUBSYSTEM, -44)     \
    X(MSENILAYER, -100)           \
    X(MSENIQUEUE, -101)           \
    X(MSENISELREAD, -102)         \
    X(MSENISELWRITE, -103)        \
    X(MSERECONNECTION, -104)

// The server's result of an admin opcode (MSOP_*), byte 1 of an admin reply.
#define MS_OPCODE_RESULTS(X)        \
    X(MSOP_OK, 0)                   \
    X(MSOP_UNKNOWN_OPCODE, 1)       \
    X(MSOP_NOMEM, 2)                \
    X(MSOP_SECURITY_KEY_NOTSET, 3)  \
    X(MSOP_UNKNOWN_CLIENT, 4)       \
    X(MSOP_ACCESS_DENIED, 5)        \
    X(MSOP_REQUEST_REQUIRED, 6)     \
    X(MSOP_NAME_REQUIRED, 7)        \
    X(MSOP_GET_HWID_FAILED, 8)      \
    X(MSOP_SEND_FAILED, 9)          \
    X(MSOP_UNKNOWN_DOMAIN, 10)      \
    X(MSOP_UNKNOWN_SERVER, 11)      \
    X(MSOP_NO_DOMAIN_SERVER, 12)    \
    X(MSOP_INVALID_URL, 13)         \
    X(MSOP_UNKNOWN_DUMP_REQ, 14)    \
    X(MSOP_FILENOTFOUND, 15)        \
    X(MSOP_UNKNOWN_RELOAD_REQ, 16)  \
    X(MSOP_FILENOTDEFINED, 17)      \
    X(MSOP_CONVERT_FAILED, 18)      \
    X(MSOP_NOTSET, 19)              \
    X(MSOP_COUNTER_EXCEEDED, 20)    \
    X(MSOP_COUNTER_NOTFOUND, 21)    \
    X(MSOP_COUNTER_DELETED, 22)     \
    X(MSOP_COUNTER_EXISTS, 23)      \
    X(MSOP_EINVAL, 24)              \
    X(MSOP_NO_J2EE_CLUSTERNODE, 25) \
    X(MSOP_UNKNOWN_PROPERTY, 26)    \
    X(MSOP_UNKNOWN_VERSION, 27)     \
    X(MSOP_ICTERROR, 28)            \
    X(MSOP_KERNEL_INCOMPATIBLE, 29) \
    X(MSOP_NIACLCREATE_FAILED, 30)  \
    X(MSOP_NIACLSYNTAX_ERROR, 31)   \
    X(MSOP_CLIENT_VER_REQUIRED, 32) \
    X(MSOP_RESTART, 33)             \
    X(MSOP_TOOSMALL, 34)            \
    X(MSOP_CLONED, 35)

// Message flags (header byte 66).
#define MS_MESSAGE_FLAGS(X) X(MS_ONE_WAY, 1) X(MS_REQUEST, 2) X(MS_REPLY, 3) X(MS_ADMIN, 4)

// Internal flags (header byte 67): how the server handles a message. 11 has no name.
#define MS_INTERNAL_FLAGS(X)         \
    X(MS_SEND_NAME, 1)               \
    X(MS_SEND_TYPE, 2)               \
    X(MS_LOGIN, 3)                   \
    X(MS_LOGOUT, 4)                  \
    X(MS_ADM_OPCODES, 5)             \
    X(MS_MOD_MSGTYPES, 6)            \
    X(MS_SEND_TYPE_ONCE, 7)          \
    X(MS_LOGIN_2, 8)                 \
    X(MS_MOD_STATE, 9)               \
    X(MS_J2EE_LOGIN, 10)             \
    X(MS_J2EE_SEND_TO_CLUSTERID, 12) \
    X(MS_J2EE_SEND_BROADCAST, 13)    \
    X(MS_SEND_TYPE_ACK, 14)          \
    X(MS_J2EE_LOGIN_2, 15)           \
    X(MS_SEND_SERVICE, 16)           \
    X(MS_J2EE_LOGIN_3, 17)           \
    X(MS_J2EE_LOGIN_4, 18)

// Connection parameters (MsIParam).
#define MS_PARAMETERS(X) \
    X(MSP_TIMEOUT_SHORT, 1) X(MSP_TIMEOUT_LONG, 2) X(MSP_BUFFER_LN, 3) X(MSP_TIMEOUT_RETRY, 4) X(MSP_SSL, 5)

// Admin opcodes (byte 0 of an admin request). 72 has no name.
#define MS_ADMIN_OPCODES(X)             \
    X(MS_SERVER_CHG, 1)                 \
    X(MS_SERVER_ADD, 2)                 \
    X(MS_SERVER_SUB, 3)                 \
    X(MS_SERVER_MOD, 4)                 \
    X(MS_SERVER_LST, 5)                 \
    X(MS_CHANGE_IP, 6)                  \
    X(MS_SET_SECURITY_KEY, 7)           \
    X(MS_GET_SECURITY_KEY, 8)           \
    X(MS_GET_SECURITY_KEY2, 9)          \
    X(MS_GET_HWID, 10)                  \
    X(MS_INCRE_TRACE, 11)               \
    X(MS_DECRE_TRACE, 12)               \
    X(MS_RESET_TRACE, 13)               \
    X(MS_ACT_STATISTIC, 14)             \
    X(MS_DEACT_STATISTIC, 15)           \
    X(MS_RESET_STATISTIC, 16)           \
    X(MS_GET_STATISTIC, 17)             \
    X(MS_DUMP_NIBUFFER, 18)             \
    X(MS_RESET_NIBUFFER, 19)            \
    X(MS_OPEN_REQ_LST, 20)              \
    X(MS_SERVER_INFO, 21)               \
    X(MS_SERVER_LIST, 22)               \
    X(MS_SERVER_ENTRY, 23)              \
    X(MS_DOMAIN_INFO, 24)               \
    X(MS_DOMAIN_LIST, 25)               \
    X(MS_DOMAIN_ENTRY, 26)              \
    X(MS_MAP_URL_TO_ADDR, 27)           \
    X(MS_GET_CODEPAGE, 28)              \
    X(MS_SOFT_SHUTDOWN, 29)             \
    X(MS_DUMP_INFO, 30)                 \
    X(MS_FILE_RELOAD, 31)               \
    X(MS_RESET_DOMAIN_CONN, 32)         \
    X(MS_NOOP, 33)                      \
    X(MS_SET_TXT, 34)                   \
    X(MS_GET_TXT, 35)                   \
    X(MS_COUNTER_CREATE, 36)            \
    X(MS_COUNTER_DELETE, 37)            \
    X(MS_COUNTER_INCREMENT, 38)         \
    X(MS_COUNTER_DECREMENT, 39)         \
    X(MS_COUNTER_REGISTER, 40)          \
    X(MS_COUNTER_GET, 41)               \
    X(MS_COUNTER_LST, 42)               \
    X(MS_SET_LOGON, 43)                 \
    X(MS_GET_LOGON, 44)                 \
    X(MS_DEL_LOGON, 45)                 \
    X(MS_SERVER_DISC, 46)               \
    X(MS_SERVER_SHUTDOWN, 47)           \
    X(MS_SERVER_SOFT_SHUTDOWN, 48)      \
    X(MS_J2EE_CLUSTERNODE_CHG, 49)      \
    X(MS_J2EE_CLUSTERNODE_ADD, 50)      \
    X(MS_J2EE_CLUSTERNODE_SUB, 51)      \
    X(MS_J2EE_CLUSTERNODE_MOD, 52)      \
    X(MS_J2EE_CLUSTERNODE_LST, 53)      \
    X(MS_J2EE_SERVICE_REG, 54)          \
    X(MS_J2EE_SERVICE_UNREG, 55)        \
    X(MS_J2EE_SERVICE_LST, 56)          \
    X(MS_J2EE_SERVICE_ADD, 57)          \
    X(MS_J2EE_SERVICE_SUB, 58)          \
    X(MS_J2EE_SERVICE_MOD, 59)          \
    X(MS_J2EE_MOD_STATE, 60)            \
    X(MS_J2EE_SERVICE_GET, 61)          \
    X(MS_J2EE_SERVICE_REG2, 62)         \
    X(MS_NITRACE_SETGET, 63)            \
    X(MS_SERVER_LONG_LIST, 64)          \
    X(MS_J2EE_DEBUG_ENABLE, 65)         \
    X(MS_J2EE_DEBUG_DISABLE, 66)        \
    X(MS_SET_PROPERTY, 67)              \
    X(MS_GET_PROPERTY, 68)              \
    X(MS_DEL_PROPERTY, 69)              \
    X(MS_IP_PORT_TO_NAME, 70)           \
    X(MS_CHECK_ACL, 71)                 \
    X(MS_SERVER_INC, 73)                \
    X(MS_SERVER_TEST_SOFT_SHUTDOWN, 74) \
    X(MS_J2EE_RECONNECT_P1, 75)         \
    X(MS_J2EE_RECONNECT_P2, 76)         \
    X(MS_SERVER_LST_SUBSYSTEM, 77)      \
    X(MS_GET_SID, 78)

// Logon protocols of the logon entries; the short name drops "MS_LOGON_".
#define MS_LOGON_TYPES(X)   \
    X(MS_LOGON_DIAG_LB, 0)  \
    X(MS_LOGON_DIAG_LBS, 1) \
    X(MS_LOGON_DIAG, 2)     \
    X(MS_LOGON_DIAGS, 3)    \
    X(MS_LOGON_RFC, 4)      \
    X(MS_LOGON_RFCS, 5)     \
    X(MS_LOGON_HTTP, 6)     \
    X(MS_LOGON_HTTPS, 7)    \
    X(MS_LOGON_FTP, 8)      \
    X(MS_LOGON_SMTP, 9)     \
    X(MS_LOGON_NNTP, 10)    \
    X(MS_LOGON_DIAG_E, 11)  \
    X(MS_LOGON_DIAGS_E, 12) \
    X(MS_LOGON_RFC_E, 13)   \
    X(MS_LOGON_RFCS_E, 14)  \
    X(MS_LOGON_HTTP_E, 15)  \
    X(MS_LOGON_HTTPS_E, 16) \
    X(MS_LOGON_FTP_E, 17)   \
    X(MS_LOGON_SMTP_E, 18)  \
    X(MS_LOGON_NNTP_E, 19)  \
    X(MS_LOGON_J2EE, 20)    \
    X(MS_LOGON_J2EES, 21)   \
    X(MS_LOGON_J2EE_E, 22)  \
    X(MS_LOGON_J2EES_E, 23) \
    X(MS_LOGON_P4, 24)      \
    X(MS_LOGON_P4S, 25)     \
    X(MS_LOGON_IIOP, 26)    \
    X(MS_LOGON_IIOPS, 27)   \
    X(MS_LOGON_ROVA, 28)    \
    X(MS_LOGON_TELNET, 29)  \
    X(MS_LOGON_DEBUG, 30)   \
    X(MS_LOGON_DPROXY, 31)  \
    X(MS_LOGON_P4HTTP, 32)  \
    X(MS_LOGON_HTTPRI, 33)  \
    X(MS_LOGON_HTTPSRI, 34) \
    X(MS_LOGON_J2EERI, 35)  \
    X(MS_LOGON_J2EESRI, 36) \
    X(MS_LOGON_TRXNS, 37)

#define MS_ENUMERATOR(name, value) name = value,
enum : int { MS_RETURN_CODES(MS_ENUMERATOR) };
enum : int { MS_OPCODE_RESULTS(MS_ENUMERATOR) };
enum : unsigned char { MS_MESSAGE_FLAGS(MS_ENUMERATOR) };
enum : unsigned char { MS_INTERNAL_FLAGS(MS_ENUMERATOR) };
enum : unsigned char { MS_PARAMETERS(MS_ENUMERATOR) };
enum : unsigned char { MS_ADMIN_OPCODES(MS_ENUMERATOR) };
enum MS_LOGON_TYPE : int { MS_LOGON_TYPES(MS_ENUMERATOR) };

// Units of a caller's buffer that every text function of this section and of
// the name tables can fill (MsGetMsgTypes excepted: MS_MSGTYPES_TEXT_LEN).
inline constexpr int MS_TEXT_LEN = 32;

// Text functions: the name of a number, written into the caller's buffer of
// at least MS_TEXT_LEN units (bounded by it) and returned; a number without a
// name is written in decimal.
//   MsErrorText: a negative code's MSE* name; 0 to 35 the MSOP_* name.
//   MsTxt: the message format of a code as a constant ("%s / %s" take the
//     message-server host and service; -11, -18, -19, -22 and -23 take numbers).
//   MsIGetMsiflag: 11 and unnamed values give "-" and eight blanks.
//   MsLogonText2: the short name as a constant (also copied into the buffer).
//   MsStringToLogon: the logon type whose short name equals the text exactly, or -1.
VUN_UTF16* MsErrorText(int code, VUN_UTF16* buffer);
const VUN_UTF16* MsTxt(int code);
VUN_UTF16* MsOpcodeText(unsigned char opcode, VUN_UTF16* buffer);
VUN_UTF16* MsFlagText(unsigned char flag, VUN_UTF16* buffer);
VUN_UTF16* MsParamText(unsigned char param, VUN_UTF16* buffer);
VUN_UTF16* MsIGetMsiflag(unsigned char iflag, VUN_UTF16* buffer);
VUN_UTF16* MsLogonText(int logon, VUN_UTF16* buffer);
const VUN_UTF16* MsLogonText2(int logon, VUN_UTF16* buffer);
int MsStringToLogon(const VUN_UTF16* text);
int MsVersion();  // 4, the header version every attach offers
// The internal names of the same functions; MsIMSErrorText bounds its text by
// size and writes 0 as "0".
VUN_UTF16* MsIErrorText(int code, VUN_UTF16* buffer);
VUN_UTF16* MsIMSErrorText(int code, VUN_UTF16* buffer, int size);
VUN_UTF16* MsIOpcodeText(unsigned char opcode, VUN_UTF16* buffer);
VUN_UTF16* MsIFlagText(unsigned char flag, VUN_UTF16* buffer);
VUN_UTF16* MsIParamText(unsigned char param, VUN_UTF16* buffer);

// ======== name tables

// Attach states of a connection.
#define MS_ATTACH_STATES(X) \
    X(MS_AS_DETACHED, 0)    \
    X(MS_AS_CONNECT, 1) X(MS_AS_LOGIN, 2) X(MS_AS_OLD_DETACHED, 3) X(MS_AS_OLD_CONNECT, 4)

// Dump kinds of the admin opcode MS_DUMP_INFO.
#define MS_DUMP_KINDS(X)             \
    X(MS_DUMP_MSADM, 1)              \
    X(MS_DUMP_CON, 2)                \
    X(MS_DUMP_PARAMS, 3)             \
    X(MS_DUMP_ALL_CLIENTS, 4)        \
    X(MS_DUMP_ALL_SERVER, 5)         \
    X(MS_DUMP_ALL_DOMAIN, 6)         \
    X(MS_DUMP_DOMAIN_CONN, 7)        \
    X(MS_DUMP_RELEASE, 8)            \
    X(MS_DUMP_SIZEOF, 9)             \
    X(MS_DUMP_FIADM, 10)             \
    X(MS_DUMP_FICON, 11)             \
    X(MS_DUMP_COUNTER, 12)           \
    X(MS_DUMP_STATISTIC, 13)         \
    X(MS_DUMP_NIBUF, 14)             \
    X(MS_DUMP_URLMAP, 15)            \
    X(MS_DUMP_URLPREFIX, 16)         \
    X(MS_DUMP_URLHANDLER, 17)        \
    X(MS_DUMP_NOSERVER, 18)          \
    X(MS_DUMP_ACLINFO, 19)           \
    X(MS_DUMP_PERMISSION_TABLE, 20)  \
    X(MS_DUMP_J2EE_CLUSTER_STAT, 21) \
    X(MS_DUMP_ACL_FILE_EXT, 22)      \
    X(MS_DUMP_ACL_FILE_INT, 23)      \
    X(MS_DUMP_ACL_FILE_ADMIN, 24)    \
    X(MS_DUMP_ACL_FILE_EXTBND, 25)   \
    X(MS_DUMP_ACL_FILE_HTTP, 26)     \
    X(MS_DUMP_ACL_FILE_HTTPS, 27)    \
    X(MS_DUMP_PROCESSINFO, 28)       \
    X(MS_DUMP_SRVLIST_GUI, 29)       \
    X(MS_DUMP_SRVLIST_RFC, 30)       \
    X(MS_DUMP_GRPLIST_GUI, 31)       \
    X(MS_DUMP_GRPLIST_RFC, 32)

// Domains of a client (header byte 56; an attach accepts 0 to 2), with their texts.
#define MS_DOMAINS(X) X(MS_KYT, 0, u"KYT") X(MS_J2EE, 1, u"J2EE") X(MS_PARVEL, 2, u"PARVEL")

// System services: bit numbers of a server's service mask, with their texts.
#define MS_SYSTEM_SERVICES(X)                                       \
    X(MS_SYSTEM_SERVICE_NONE, 0, u"NONE")                           \
    X(MS_SYSTEM_SERVICE_KOSM, 1, u"KOSM")                           \
    X(MS_SYSTEM_SERVICE_J2EE, 2, u"J2EE")                           \
    X(MS_SYSTEM_SERVICE_KERNEL_UPDATE, 3, u"KERNEL_UPDATE")         \
    X(MS_SYSTEM_SERVICE_SERVER_SUSPENDED, 4, u"SERVER_SUSPENDED")   \
    X(MS_SYSTEM_SERVICE_RECONNECT_PENDING, 5, u"RECONNECT_PENDING") \
    X(MS_SYSTEM_SERVICE_DEV_TRACE_ACTIVE, 6, u"DEV_TRACE_ACTIVE")   \
    X(MS_SYSTEM_SERVICE_NOLT_HDR_VER_2, 7, u"NOLT_HDR_VER_2")       \
    X(MS_SYSTEM_SERVICE_SHUTDOWN_SYNC_1, 8, u"SHUTDOWN_SYNC_1")     \
    X(MS_SYSTEM_SERVICE_SHUTDOWN_SYNC_2, 9, u"SHUTDOWN_SYNC_2")     \
    X(MS_SYSTEM_SERVICE_NOLT_HDR_VER_3, 10, u"NOLT_HDR_VER_3")      \
    X(MS_APPL_SERVICE_SVER, 254, u"SVER")

// Properties of the property opcodes, and the kinds of MS_PROPERTY_FQN.
#define MS_PROPERTIES(X)                    \
    X(MS_PROPERTY_TEXT, 1, u"TEXT")         \
    X(MS_PROPERTY_VHOST, 2, u"VHOST")       \
    X(MS_PROPERTY_IPADR, 3, u"IPADR")       \
    X(MS_PROPERTY_PARAM, 4, u"PARAM")       \
    X(MS_PROPERTY_SERVICE, 5, u"SERVICE")   \
    X(MS_PROPERTY_DELALT, 6, u"DELALT")     \
    X(MS_PROPERTY_RELINFO, 7, u"RELINFO")   \
    X(MS_PROPERTY_INFO, 8, u"INFO")         \
    X(MS_PROPERTY_HOSTNAME, 9, u"HOSTNAME") \
    X(MS_PROPERTY_FQN, 10, u"FQN")
#define MS_PROPERTY_FQN_KINDS(X)        \
    X(MS_PROPERTY_FQN_LG, 1, u"FQN_LG") \
    X(MS_PROPERTY_FQN_AS, 2, u"FQN_AS") X(MS_PROPERTY_FQN_IP, 3, u"FQN_IP")

// Reload kinds of the admin opcode MS_FILE_RELOAD.
#define MS_RELOAD_KINDS(X)           \
    X(MS_RELOAD_CLIENT_TAB, 1)       \
    X(MS_RELOAD_SERVER_TAB, 2)       \
    X(MS_RELOAD_DOMAIN_TAB, 3)       \
    X(MS_RELOAD_URLMAP, 4)           \
    X(MS_RELOAD_URLPREFIX, 5)        \
    X(MS_RELOAD_ACL_INFO, 6)         \
    X(MS_RELOAD_PERMISSION_TABLE, 7) \
    X(MS_RELOAD_STOC, 8)             \
    X(MS_RELOAD_ACL_FILE_EXT, 9)     \
    X(MS_RELOAD_ACL_FILE_INT, 10)    \
    X(MS_RELOAD_ACL_FILE_ADMIN, 11)  \
    X(MS_RELOAD_ACL_FILE_EXTBND, 12) \
    X(MS_RELOAD_ACL_FILE_HTTP, 13)   \
    X(MS_RELOAD_ACL_FILE_HTTPS, 14)  \
    X(MS_RELOAD_CRED_FILE, 15)

#define MS_SHUTDOWN_TYPES(X) \
    X(MS_SHUTDOWN_TYPE_HARD, 0) X(MS_SHUTDOWN_TYPE_SOFT, 1) X(MS_SHUTDOWN_TYPE_TEST_SOFT, 2)

// Client types, with their texts.
#define MS_CLIENT_TYPES(X)                                  \
    X(CLIENT_IS_UNKNOWN, 0, u"UNKNOWN")                     \
    X(CLIENT_IS_INTERNAL, 1, u"INTERNAL")                   \
    X(CLIENT_IS_EXTERNAL, 2, u"EXTERNAL")                   \
    X(CLIENT_IS_SERVER, 3, u"SERVER")                       \
    X(CLIENT_IS_DOMAIN_SERVER, 4, u"IS_DOMAIN_SERVER")      \
    X(CLIENT_TO_DOMAIN_SERVER, 5, u"TO_DOMAIN_SERVER")      \
    X(CLIENT_IS_WEBCLIENT, 6, u"WEBCLIENT")                 \
    X(CLIENT_IS_KYTCLIENT, 7, u"KYTCLIENT")                 \
    X(CLIENT_IS_J2EE_DISPATCHER, 8, u"J2EE_DISPATCHER")     \
    X(CLIENT_IS_J2EE_SERVER, 9, u"J2EE_SERVER")             \
    X(CLIENT_IS_DOVBND, 10, u"DOVBND")                      \
    X(CLIENT_IS_ADMIN, 11, u"ADMIN")                        \
    X(CLIENT_IS_J2EE_DOV, 12, u"J2EE_DOV")                  \
    X(CLIENT_IS_REVERSE_INVOKER, 13, u"IS_REVERSE_INVOKER") \
    X(CLIENT_IS_LICENSE_SERVER, 14, u"LICENSE_SERVER")

// Slot states of a client at the server, and states of a server, with texts.
#define MS_SLOT_STATES(X)            \
    X(MS_SLOT_FREE, 1, u"SLOT_FREE") \
    X(MS_CONNECTED, 2, u"CONNECTED") X(MS_LOGGED_IN, 3, u"LOGGED_IN") X(MS_LOGOFF, 4, u"LOGOFF")
#define MS_SERVER_STATES(X)              \
    X(MS_STATE_UNKNOWN, 0, u"UNKNOWN")   \
    X(MS_STATE_ACTIVE, 1, u"ACTIVE")     \
    X(MS_STATE_INACTIVE, 2, u"INACTIVE") \
    X(MS_STATE_SHUTDOWN, 3, u"SHUTDOWN") \
    X(MS_STATE_STOP, 4, u"STOP")         \
    X(MS_STATE_STARTING, 5, u"STARTING") \
    X(MS_STATE_INIT, 6, u"INIT")         \
    X(MS_STATE_RECONNECT, 7, u"RECONNECT")

// States of the server's URL handler and of its HTTP ports, with texts.
#define MS_URL_HANDLER_STATES(X)                   \
    X(MS_HANDLER_INIT, 0, u"INIT")                 \
    X(MS_HANDLER_CONN_PENDING, 1, u"CONN_PENDING") \
    X(MS_HANDLER_LOADING, 2, u"LOADING")           \
    X(MS_HANDLER_LOAD, 3, u"LOAD")                 \
    X(MS_HANDLER_LOADED, 4, u"LOADED")
#define MS_HTTP_PORT_STATES(X)                \
    X(MS_HTTP_INIT, 0, u"INIT")               \
    X(MS_HTTP_INITIALIZED, 1, u"INITIALIZED") \
    X(MS_HTTP_LISTEN, 2, u"LISTEN")           \
    X(MS_HTTP_CLOSED, 3, u"CLOSED")           \
    X(MS_HTTP_ERROR, 4, u"ERROR")             \
    X(MS_HTTP_PENDING, 5, u"PENDING")         \
    X(MS_HTTP_CONNECTING, 6, u"CONNECTING")

#define MS_ENUMERATOR_T(name, value, text) name = value,
enum MS_ATSTATE : unsigned char { MS_ATTACH_STATES(MS_ENUMERATOR) };
enum : int { MS_DUMP_KINDS(MS_ENUMERATOR) };
enum MS_DOMAIN : unsigned char { MS_DOMAINS(MS_ENUMERATOR_T) };
enum : unsigned char { MS_SYSTEM_SERVICES(MS_ENUMERATOR_T) };
enum : int { MS_PROPERTIES(MS_ENUMERATOR_T) };
enum : int { MS_PROPERTY_FQN_KINDS(MS_ENUMERATOR_T) };
enum : unsigned char { MS_RELOAD_KINDS(MS_ENUMERATOR) };
enum : int { MS_SHUTDOWN_TYPES(MS_ENUMERATOR) };
enum MS_CLIENT_TYPE : int { MS_CLIENT_TYPES(MS_ENUMERATOR_T) };
enum MS_STAT : int { MS_SLOT_STATES(MS_ENUMERATOR_T) };
enum : unsigned char { MS_SERVER_STATES(MS_ENUMERATOR_T) };
enum : int { MS_URL_HANDLER_STATES(MS_ENUMERATOR_T) };
enum : int { MS_HTTP_PORT_STATES(MS_ENUMERATOR_T) };

// The message-type mask as text: the names of its set bits from 0x01 up
// ("DIA ", "UPD ", "ENQ ", "BTC ", "SPO ", "UP2 ", "ATP ", "DOV "), "-" for 0.
// All eight bits take 33 units with the terminator.
inline constexpr int MS_MSGTYPES_TEXT_LEN = 33;

// Text functions of the tables, as those of the codes above (the buffer holds
// MS_TEXT_LEN units unless a size is given). MsDomText(32) gives "KYT".
VUN_UTF16* MsIAttachState(int state, VUN_UTF16* buffer, int size);
VUN_UTF16* MsDumpText(int kind, VUN_UTF16* buffer);
VUN_UTF16* MsIDumpText(int kind, VUN_UTF16* buffer);
VUN_UTF16* MsDomText(unsigned char domain, VUN_UTF16* buffer);
VUN_UTF16* MsGetMsgTypes(unsigned char mask, VUN_UTF16* buffer);  // MS_MSGTYPES_TEXT_LEN units
VUN_UTF16* MsIGetMsgtypes(unsigned char mask, VUN_UTF16* buffer);
VUN_UTF16* MsServiceText(unsigned char bit, VUN_UTF16* buffer);
// The texts of every set bit of a service mask of length bytes (bit i in byte
// i / 8), each followed by a blank, as many as fit with room for two more
// units; null for a missing buffer or a size of 0.
VUN_UTF16* MsServiceText2(const unsigned char* mask, int length, VUN_UTF16* buffer, int size);
VUN_UTF16* MsPropertyText(int property, VUN_UTF16* buffer);
VUN_UTF16* MsPropertyFQNText(int kind, VUN_UTF16* buffer);
VUN_UTF16* MsReloadText(unsigned char kind, VUN_UTF16* buffer, int size);
const VUN_UTF16* MsShutdownTypeText(int type);  // "" for an unknown type
VUN_UTF16* MsClientText(int type, VUN_UTF16* buffer);
VUN_UTF16* MsClientStateText(int state, VUN_UTF16* buffer);
VUN_UTF16* MsStateText(unsigned char state, VUN_UTF16* buffer);
VUN_UTF16* MsUrlHandlerState(int state, VUN_UTF16* buffer);
VUN_UTF16* MsHttpPortStateStr(int state, VUN_UTF16* buffer);

// The 8-byte key as 16 upper-case hexadecimal digits, "-" when all bytes are
// 0, in a buffer of the calling thread valid until its next call.
const VUN_UTF16* MsKeyToStr(const unsigned char* key);
// The last occurrence of pattern in text, or null (null for missing
// arguments; an empty pattern gives the text).
const VUN_UTF16* MsIstrrstr(const VUN_UTF16* text, const VUN_UTF16* pattern);
// Trims blanks and tabs at both ends and shrinks inner runs to their first
// character, in place; unchanged when no work copy can be had.
void MsITrimString(VUN_UTF16* text);

// ======== message header and buffer
//
// Every message is one message of the buffered NI layer: the 110-byte header
// of version 4, then at most 32000 data bytes. Integers are big-endian; text
// fields are one byte per character in the network code page (7-bit ASCII,
// or EBCDIC while msBufForeignCodePage is set), blank-padded, without
// terminator. A name field ends at its first zero byte or after 40 bytes.

inline constexpr int MS_HEADER_LEN = 110;
inline constexpr int MS_MAX_DATA = 32000;
inline constexpr int MS_BUFFER_LEN =
    MS_HEADER_LEN + MS_MAX_DATA;  // every connection buffer, sent or received
inline constexpr int MS_NAME_LEN = 40;
inline constexpr int MS_KEY_LEN = 8;

struct MSBUFFER {
    unsigned char eyecatcher[12];       // "**MESSAGE**" and 0 (or its EBCDIC form)
    unsigned char version;              // 4 here; 3 and 2 for the older layouts below
    signed char mserrno;                // 0 or an MSE* code
    unsigned char toname[MS_NAME_LEN];  // receiver; "-" the message server itself
    unsigned char msgtypes;             // message-type mask (or a new state)
    unsigned char reserved;
    unsigned char domain;        // 0 to 2
    unsigned char support_mask;  // login reply: bit 0, the server sends host names
    unsigned char mskey[MS_KEY_LEN];
    unsigned char msflag;   // MS_ONE_WAY .. MS_ADMIN
    unsigned char msiflag;  // MS_SEND_NAME ..
    unsigned char fromname[MS_NAME_LEN];
    unsigned char servno[2];  // sender's port, network order; 0 for none
};
static_assert(sizeof(MSBUFFER) == MS_HEADER_LEN);

// "**MESSAGE**" and 0 in 7-bit ASCII and in EBCDIC; a receiver accepts either.
extern const unsigned char ms_eyecatcher[12];
extern const unsigned char ms_eyecatcher_ebcdic[12];
// The network code page: 0 (at start) 7-bit ASCII, otherwise EBCDIC.
extern std::atomic<unsigned char> msBufForeignCodePage;

struct MS_CONNECTION;

// Writes a fresh header: eyecatcher, version, the domain, names "-", the rest 0.
void MsIBufInitMs(MSBUFFER* header, unsigned char domain, unsigned char version);
// min(n, dstLen) units of src into dst bytes, that count into *count when
// given. 1 when a unit outside the code page stopped it (bytes before it
// written, the rest of dst unchanged), else 0.
int MsCpToNet(unsigned char* dst, int dstLen, int* count, const VUN_UTF16* src, int n);
// min(n, dstLen) bytes of src as units into dst (no terminator); 0.
int MsCpFromNet(VUN_UTF16* dst, int dstLen, int* count, const unsigned char* src, int n);
// The text fields of a whole header (at the offsets of its version byte)
// between 7-bit ASCII and EBCDIC in place, only while msBufForeignCodePage is
// set; a trace line at level 2 either way. The header holds 110 bytes.
// MsBufConvertFromNet returns 0 (nothing done) unless the header begins with
// the EBCDIC eyecatcher, then 1.
void MsBufConvertToNet(MSBUFFER* header);
int MsBufConvertFromNet(MSBUFFER* header);
// The allocation function of a connection's handle: a buffer of
// MS_BUFFER_LEN bytes whatever length asks (NiBufAlloc2, recycled by
// MsIBufFree); 0 or MSENILAYER.
int MsIBufAlloc(NIBUFFER** ppBuffer, int length, const VUN_UTF16* name);
// Frees the buffer *ppBuffer (when set) and clears the pointer.
void MsIBufFree(NIBUFFER** ppBuffer);
// Prepares the connection's buffer for a new outgoing message (allocated
// when the connection has none) with a fresh header. 0, or MSENILAYER with
// the allocation's code as the connection's last NI code.
int MsIBufInit(MS_CONNECTION* conn);

// ======== header versions
//
// Older servers speak the 70-byte header of version 3 (or the 228-byte one of
// version 2): names of 20 bytes, no domain, at most 10000 data bytes. A
// message goes down just before it is written to a connection whose
// negotiated version is lower than its own, and comes up in place right after
// it was read.
//
// Version 3: eyecatcher 0-11, version 12, mserrno 13, receiver 14-33,
// msgtypes 34, zero 35-37, key 38-45, msflag 46, msiflag 47, sender 48-67,
// servno 68-69, data from 70. Version 2: bytes 0-67 as version 3 with its own
// version byte, zero up to 227 (the sender's service as text at 88-107 when
// a server sends one), data from 228.
inline constexpr int MS_V3_HEADER_LEN = 70;
inline constexpr int MS_V2_HEADER_LEN = 228;
inline constexpr int MS_OLD_MAX_DATA = 10000;

// The message msg of len bytes (version 4) written down to target (3, or 2
// for 2 and lower) into dst, which may be msg itself and holds at least
// MS_BUFFER_LEN bytes; *newLen the new length. 0; MSEINVAL for a length
// below the header or above MS_OLD_MAX_DATA data bytes (nothing written).
// A target of 4 or more writes nothing and gives len.
int MsIIConvertHeaderOut(const unsigned char* msg, unsigned char* dst, int len, int* newLen,
                         unsigned char target);
// The converted form without changing msg: when target is below own, into a
// buffer of the calling thread (valid until its next call; MSENOMEM when it
// cannot be had) or the caller's dst (MsIConvertHeaderOut2), else msg itself
// with its length. *out and *newLen are written only when given (newLen is
// required when a conversion takes place). Results as MsIIConvertHeaderOut.
int MsIConvertHeaderOut(const unsigned char* msg, unsigned char** out, int len, int* newLen,
                        unsigned char own, unsigned char target);
int MsIConvertHeaderOut2(const unsigned char* msg, unsigned char* dst, unsigned char** out, int len,
                         int* newLen, unsigned char own, unsigned char target);
// A received message of len bytes, in a buffer of at least MS_BUFFER_LEN
// bytes, brought up in place to version 4 when its version is below own;
// *newLen the new length. 0; MSEHEADERINCOMPLETE with *newLen -1 when it is
// shorter than its header; MSEWRONGSERVER (nothing changed) when it carries
// more than MS_OLD_MAX_DATA data bytes or len exceeds MS_BUFFER_LEN.
int MsIConvertHeaderIn(unsigned char* msg, int len, int* newLen, unsigned char own, unsigned char msgVersion);

// ======== connection record and detach

using MS_EXIT_FUNC = int (*)(int hdl);
struct MSXXLIST;
using MS_SSL_CRED_HDL = void*;  // the TLS layer's credential handle

// One connection to a message server. Defaults (kept by MsIReset): no
// handle, own name "-", write time-out 3000 ms, connect and login-read
// time-out 5000 ms, no retry after a write time-out, 32000 data bytes,
// versions 4, login iflag MS_LOGIN_2, everything else 0 or empty. Heap texts
// belong to the record. Used by one thread at a time.
struct MS_CONNECTION {
    NI_HDL hdl = NI_INVALID_HDL;
    int index = -1;                       // slot in the handle table; -1 the process-wide record
    std::atomic<unsigned char> inuse{0};  // slot allocated (read by the handle check without a lock)
    unsigned char attached = 0;
    unsigned char ssl = 0;  // start TLS at the next attach
    int32_t auth_type = 0;  // handed unchanged to the TLS start
    NISEL* selset = nullptr;
    // 0 while selset is the caller's (MsISetSelectSet): the detach then leaves
    // the handle's entry in it to its owner.
    unsigned char internal_select_set = 1;
    MSBUFFER* msbuf = nullptr;  // the current message: nibuf's data
    NIBUFFER* nibuf = nullptr;
    VUN_UTF16* myname_token = nullptr;  // own name cut at its first inner blank
    VUN_UTF16 myname[MS_NAME_LEN];      // own name, blank-padded
    VUN_UTF16* myserv = nullptr;        // own service, "-" for none
    unsigned char msgtypes = 0;
    unsigned char domain = 0;
    int last_ni_rc = 0;
    int ms_timeS = 3000;  // write time-out, ms
    int ms_timeL = 5000;  // connect and login-read time-out, ms
    int ms_timeR = 0;     // extra wait after a write time-out: 0 none, -1 without limit
    int maxdata = MS_MAX_DATA;
    unsigned char version_neg = 4;
    unsigned char version_own = 4;
    VUN_UTF16* mshost = nullptr;
    VUN_UTF16* msserv = nullptr;
    MS_EXIT_FUNC exit_func = nullptr;  // run with the handle by the detach, before the close
    unsigned char old_connect = 0;
    unsigned char received = 0;  // a message arrived on this handle
    unsigned char sent = 0;      // a message was written on this handle
    MS_ATSTATE atstate = MS_AS_DETACHED;
    VUN_UTF16* release = nullptr;
    int rel_num1 = 0;
    int rel_num2 = 0;
    unsigned rel_num3 = 0;
    unsigned char login_iflag = MS_LOGIN_2;
    unsigned char async = 0;
    unsigned char lg_with_hostname = 0;
    MSXXLIST* server_list = nullptr;  // the entries of the last server list (malloc), kept to the reset
    int server_list_room = 0;         // elements it holds
    // Texts the client-text operations hand out: kept across a detach, until
    // the next call of the same operation (cleared with the slot).
    VUN_UTF16 hwidbuf[100 + 1] = {};
    VUN_UTF16 loc_text[512 + 1] = {};
    VUN_UTF16 loc_release[10 + 1] = {};
    // What the opcode operations hand out beyond a call (system ID, keys,
    // names, the last dump): kept through a detach, freed with the slot.
    struct MS_OP_RESULTS* op_results = nullptr;

    constexpr MS_CONNECTION() : myname{u'-'} {
        for (int i = 1; i < MS_NAME_LEN; ++i) myname[i] = u' ';
    }
    MS_CONNECTION(const MS_CONNECTION&) = delete;
    MS_CONNECTION& operator=(const MS_CONNECTION&) = delete;
};

// Starts NI once per process for the client (2048 handles): 0, or MSENILAYER
// after the error line "MsIInit: NiInit2 failed (...)"; a later call tries again.
int MsIInit();
// Releases what the record holds: closes its handle (no logout), frees its
// texts and its buffer, clears the TLS switch, select set and exit function,
// and puts back the time-outs. 0, or -1 when the close failed (released all
// the same).
int MsIFreeResource(MS_CONNECTION* conn);
// MsIFreeResource, then every default of the record but inuse and index.
MS_CONNECTION* MsIReset(MS_CONNECTION* conn);
// Frees what the opcode operations handed out on the connection (a slot's
// deletion, MsRFree); the reset and the detach keep it.
void MsIFreeOpResults(MS_CONNECTION* conn);
// Gives the connection the process's one select set (created at the first
// call) unless it has one. 0, or MSENILAYER when the set cannot be created.
int MsISelSetCreate(MS_CONNECTION* conn);
// Logs out and closes. The logout (msiflag MS_LOGOUT to "-") is written only
// when the last NI call succeeded and nothing waits in the handle's output or
// out-queue; nothing is read. Then the exit function runs with the handle,
// the handle leaves an own select set, is closed, and the record is reset.
// A record that is not attached is left alone. Always 0.
int MsIDetach(MS_CONNECTION* conn);
// The detach's close alone: the exit function runs with the handle (who
// names the caller in its line), the handle leaves an own select set and is
// closed; the record keeps everything else.
void MsICloseHandle(MS_CONNECTION* conn, const VUN_UTF16* who);

// ======== sending and receiving
//
// Every send and receive of an attached connection passes here. A send
// hands the connection's buffer to NI; a receive replaces it: the header and
// data handed out stay valid until the next send or receive on the
// connection. A write failure (other than a queued message) and a read
// failure (other than a time-out, a ping or an old server's close) detach the
// connection; the thread's error information then tells -22, -29, -35 or
// -36 with the server's host (route passwords masked) and service, unless the
// call was quiet. Calls block at most their time-outs (ms_timeS a write).

// One message whose data are the two parts one after the other (a missing
// part counts as empty) to receiver (a 40-unit name field; a shorter text is
// blank-padded, so "-" is the server itself). key: 8 bytes; with msiflag MS_SEND_TYPE_ACK the
// acknowledgement's key comes back in it. An anonymous client (own name
// "-...") sends only msflag 1, 2 to "MSG_SERVER..." and 4; nobody sends a
// reply to "MSG_SERVER..."; a receiver outside the network code page is
// refused. Data above maxdata (10000 while an old header is negotiated):
// MSEINVAL, or for a reply the reply sent empty with mserrno -13.
// 0, MSENIQUEUE (queued by NI), MSEINVAL, or the write's failure.
int MsISnd2(MS_CONNECTION* conn, const void* data1, int len1, const void* data2, int len2,
            const VUN_UTF16* receiver, unsigned char msgtypes, unsigned char* key, unsigned char msflag,
            unsigned char msiflag, int mserrno);
// Waits up to timeout ms (-1 without limit) for one message: the result is
// its mserrno (0 normally, -28 more replies follow), or -2 nothing came, -5
// only wake-ups or a ping came, -3 not attached, -6 addressed to another
// name, -7 to types this client does not serve, -11 or -12 from the server
// (no outputs), -100 a read failure (detached), or an old server's -29/-35.
// Outputs, each when asked: the data inside the connection's buffer, its
// length, the 8-byte key, msflag and the 40-unit sender name (blank-padded).
// quiet: read failures traced at level 2 and not recorded.
int MsIReceive(MS_CONNECTION* conn, unsigned char** data, int* dataLen, unsigned char* key,
               unsigned char* msflag, VUN_UTF16* fromname, int timeout, unsigned char quiet);
// Asks the server to hand the message to one client of the types (msflag 1
// or 2); with msflag 2 waits without limit for the reply and gives the taking
// client's 40-unit name.
int MsISndTypeOnce(MS_CONNECTION* conn, const void* data, int len, unsigned char msgtypes,
                   unsigned char msflag, VUN_UTF16* name);
// Tell the server the client's new type mask (stored in the record) or state.
int MsIModTypes(MS_CONNECTION* conn, unsigned char msgtypes);
int MsIModState(MS_CONNECTION* conn, unsigned char state);

// The write and read paths under them. MsINiWrite writes the len bytes in
// the connection's buffer (converted down for an old server): 0, MSENIQUEUE,
// MSECONNECTFAILED (the first write), MSENILAYER. MsINiRead reads one message
// into a new buffer: 0 with *len, MSEWAKEUP on an NI time-out, MSEWRONGSERVER,
// MSECONNECTFAILED, MSEREADFAILED, MSEHEADERINCOMPLETE or MSENILAYER, with the
// NI code in *niRc. MsIReadFromHdl waits for the next message of at least a
// header, passing over wake-ups.
int MsINiWrite(MS_CONNECTION* conn, int len);
int MsINiRead(MS_CONNECTION* conn, int timeout, unsigned char quiet, int* len, int* niRc);
int MsIReadFromHdl(MS_CONNECTION* conn, int* len, int timeout, unsigned char quiet);

// A boxed hexadecimal dump of len bytes into the trace (lines at level 2).
void MsPrintBinary(TRACE_HANDLE trace, const void* bytes, int len);
// One line of it: count (at most 16) bytes shown at offset, into line
// (MS_TRACE_LINE_LEN units).
inline constexpr int MS_TRACE_LINE_LEN = 80;
void MsITraceLine(const unsigned char* bytes, VUN_UTF16* line, unsigned offset, unsigned count);

// ======== connection table and call forms
//
// Every operation has one worker, MsI<Op>(MS_CONNECTION*, args...), offered
// in up to three public forms that are written with the two templates below:
//   Ms<Op>(args...)          the process-wide record:  MsOnMyConn(MsI<Op>, args...)
//   MsR<Op>(handle, args...) a slot of the handle table: MsOnHandle(handle, MsI<Op>, args...)
//   Ms<Op>Buf(...)           admin opcodes only: the worker with no connection,
//                            which builds the request into the caller's buffer
// The handle form checks first, without a lock: no table MSENOTINIT; a
// handle outside the table or a free slot MSEINVHDL; then the worker runs.
// A handle must not be deleted, nor the table freed, while another thread
// works with it. The process-wide record is ready without any call.

// The process-wide record.
MS_CONNECTION* MsGetMyConn();
// The slot of handle, or MSENOTINIT / MSEINVHDL.
int MsICheckHandle(int handle, MS_CONNECTION** conn);

template <class Worker, class... Args>
decltype(auto) MsOnMyConn(Worker&& worker, Args&&... args) {
    return std::invoke(std::forward<Worker>(worker), MsGetMyConn(), std::forward<Args>(args)...);
}

// A worker without a result gives 0 after a valid handle.
template <class Worker, class... Args>
int MsOnHandle(int handle, Worker&& worker, Args&&... args) {
    MS_CONNECTION* conn = nullptr;
    if (const int rc = MsICheckHandle(handle, &conn); rc != 0) return rc;
    if constexpr (std::is_void_v<std::invoke_result_t<Worker, MS_CONNECTION*, Args...>>) {
        std::invoke(std::forward<Worker>(worker), conn, std::forward<Args>(args)...);
        return 0;
    } else {
        return std::invoke(std::forward<Worker>(worker), conn, std::forward<Args>(args)...);
    }
}

// The admin-opcode workers end in the request buffer and its length (see
// "admin opcode exchange"); their plain and handle forms leave both null.
template <class Worker, class... Args>
int MsOpOnMyConn(Worker&& worker, Args&&... args) {
    return MsOnMyConn(std::forward<Worker>(worker), std::forward<Args>(args)..., nullptr, nullptr);
}
template <class Worker, class... Args>
int MsOpOnHandle(int handle, Worker&& worker, Args&&... args) {
    return MsOnHandle(handle, std::forward<Worker>(worker), std::forward<Args>(args)..., nullptr, nullptr);
}

// Starts NI for the process-wide record (MsIInit): 0 or MSENILAYER.
int MsInit();
// Creates the table of maxHandles records (handles 0 .. maxHandles - 1; NI
// started too): 0, MSEALREADYINIT (the first table stays), MSEINVAL for 0,
// -1 (the table lock), MSENILAYER, MSENOMEM (also for a table that cannot be
// sized). Thread-safe.
int MsRInit(unsigned maxHandles);
// Frees the table: with force 0 MSEINUSE while a slot is in use; otherwise
// every slot in use is reset first (its handle closed, no logout). 0. A later
// MsRInit may create a new table.
int MsRFree(unsigned char force);
MS_CONNECTION* MsRGetTable();  // the first record, null without a table
int MsRGetMaxConn();           // 0 without a table
// The lowest free slot, reset to the defaults, in *pOutHandle: 0,
// MSENOTINIT, MSEINVAL, -1, MSENOMEM when every slot is taken.
int MsRCreateHdl(int* pOutHandle);
// Releases the slot *pOutHandle (reset: its handle closed without logout)
// and sets *pOutHandle to -1: 0, or MSEINVHDL for a free slot (also set to
// -1); MSENOTINIT, MSEINVAL, and MSEINVHDL for a handle outside the table
// (unchanged). Not while another thread works with that handle.
int MsRDeleteHdl(int* pOutHandle);
// The slot's write and connect time-outs (parameters 1 and 2); getters
// refuse a missing out with MSEINVAL.
int MsRSetTimeS(int handle, int milliseconds);
int MsRSetTimeL(int handle, int milliseconds);
int MsRGetTimeS(int handle, int* milliseconds);
int MsRGetTimeL(int handle, int* milliseconds);

// ======== connection parameters and state

// mode 2 sets parameter id from *value, any other mode reads it into *value:
// MSP_TIMEOUT_SHORT, MSP_TIMEOUT_LONG, MSP_TIMEOUT_RETRY (0 none, -1 without
// limit), MSP_SSL (set: above 0 on), MSP_BUFFER_LN (read only, 32110). 0, or
// MSEINVAL for an id the mode does not know or a missing value. The settings
// last until the next detach.
int MsIParam(MS_CONNECTION* conn, unsigned char mode, unsigned char id, int* value);
// TLS at the next attach (ssl 1) with auth_type; the first credential path
// given is kept for the process (a missing one before it: MSEINVAL, its copy
// failing: MSENOMEM); a different path later is refused with MSEINVAL and
// an error line naming both, the connection unchanged. 0.
int MsISetSSLParam(MS_CONNECTION* conn, unsigned char ssl, int32_t authType, const VUN_UTF16* certPath);
// Reloads the process's credential when its files changed: 0, MSEINVAL
// before any TLS attach created it, MSESSLLAYER when the TLS layer fails.
int MsIReloadCert();
// The connection uses the caller's select set from now on; the detach leaves
// the handle's entry in it to its owner. 0.
int MsISetSelectSet(MS_CONNECTION* conn, NISEL* selset);
// Allows the old login for the whole process (1 at start); returns flag.
unsigned char MsIEnableOldConnect(unsigned char flag);
// 0 when attached, else MSEINVAL.
int MsIPrvGetHdl(MS_CONNECTION* conn);
// As MsIPrvGetHdl, also while an asynchronous connect is pending; stores a
// given exit function, which the detach runs once with the handle before it
// closes it.
int MsIPrvGetHdl2(MS_CONNECTION* conn, MS_EXIT_FUNC exitFunc);
int MsIIsAttached(MS_CONNECTION* conn);      // 1 or 0
int MsILgWithHostname(MS_CONNECTION* conn);  // the server's logon-group replies carry host names
int MsILastNiRc(MS_CONNECTION* conn);
// Records code in the thread's error information: MSENILAYER as the
// connection's last NI code (NI's rule); otherwise the client's message with
// "?" for its numbers, unless the thread's record already tells of this code
// (a peer's record stays only for its own code).
void MsIErrSet(MS_CONNECTION* conn, int code);

// ======== TLS calls
//
// The client reaches the TLS layer through one table, so tests can put a
// recording one in place. Codes are the TLS layer's (0 success); the start
// answers an NI code. The built-in entries are the layer's credential calls
// and NI's buffered start (NiBufSSLStartOnClientConn).
struct MS_TLS_FUNCS {
    // role 1 client, 3 anonymous client; cipher suites none, cache size and lifetime -1.
    int (*CreateCredHdl)(const VUN_UTF16* credName, int role, const VUN_UTF16* cipherSuites, int cacheSize,
                         int cacheLifetime, MS_SSL_CRED_HDL* credHdl);
    // when 0: only when the files changed; *reloaded 1 when it really was.
    int (*ReloadCredHdl)(MS_SSL_CRED_HDL credHdl, int when, const VUN_UTF16* cipherSuites, int cacheSize,
                         int cacheLifetime, unsigned char* reloaded);
    int (*StartOnClientConn)(NI_HDL hdl, const VUN_UTF16* targetName, const VUN_UTF16* secondName,
                             int authType, MS_SSL_CRED_HDL credHdl, int timeout);
};
const MS_TLS_FUNCS* MsTlsFuncs();
// Installs funcs (null: the built-in table). Install before the first TLS attach.
void MsSetTlsFuncs(const MS_TLS_FUNCS* funcs);
// The process's credential, created at the first TLS attach from the stored
// path (role 1) or "**DEFAULT**" (role 3 without a path): 0, or MSESSLLAYER
// with the path forgotten and an error line of who.
int MsISSLCredInit(const VUN_UTF16* who = u"MsIAttachEx");

// ======== admin opcode exchange
//
// An admin opcode is one request to "MSG_SERVER" whose data begin with the
// 4-byte head {opcode, retcode 0, version, charset}, then the opcode's data;
// the server answers with a reply whose data begin with the same head, its
// result (MSOP_*) in byte 1. The reply lies in the connection's buffer until
// the next send or receive on it: one request at a time per connection.
//
// Every opcode operation follows the same conventions: a worker
// MsI<Op>(conn, inputs..., outputs..., answer, timeout[, requestBuf,
// requestLen]) in the call forms above; the request built in a zeroed local
// buffer (multi-byte numbers big-endian, text one byte per character in the
// network code page, cut before the first character it cannot carry; bytes
// no field sets are zero); request-only (the Buf form) when both requestBuf
// and requestLen are given; flag MS_ONE_WAY when answer is 0 and timeout -2,
// else MS_REQUEST; outputs written only when answer is set and the result
// is 0; results 0, the server's MSOP_* code, or an MSE* code.

inline constexpr int MS_INFO_HEAD_LEN = 4;

// The receiver of every admin opcode: "MSG_SERVER" and 30 blanks.
extern const VUN_UTF16 ms_msg_server_field[MS_NAME_LEN + 1];

// Sends the request (msflag as given, msiflag MS_SEND_NAME, key zero) and,
// when answer is set, waits up to timeout ms (-1 without limit: wake-ups and
// empty waits are passed over) for its reply: the next message whose byte 0
// is the request's opcode. Replies to other opcodes (late ones, or those to
// a request sent without waiting) are dropped within the same time-out.
// opcode only names the request in the trace (0: the "Received" lines are
// left out). Results: the send's code (MSENIQUEUE: queued by NI, nothing
// awaited); 0 without answer; MSEWAKEUP or MSENOMSG after the time-out,
// MSESHUTDOWN, MSEHEADERINCOMPLETE for a reply under 4 bytes, another code of
// the receive, or a reply's mserrno (-28 more replies follow: *reply is set,
// *replyLen not); else reply byte 1 with *reply (head included) and *replyLen.
int MsOpSendReceive(MS_CONNECTION* conn, unsigned char opcode, const unsigned char* request, int requestLen,
                    unsigned char** reply, int* replyLen, unsigned char answer, int timeout,
                    unsigned char msflag);
// The receive loop of the exchange: opcode is the byte 0 a reply must carry
// (-1 takes any message). *replyLen is written only for a result of 0.
int MsOpReceive(MS_CONNECTION* conn, int opcode, unsigned char** reply, int* replyLen, unsigned char* key,
                unsigned char* msflag, VUN_UTF16* fromname, int timeout);

// The conventions: the message flag for answer and timeout; one request of
// len bytes run by them (request-only form into requestBuf, which holds len
// bytes, with "%s: buffer filled"; else the exchange, with "%s : failed %s
// (%d)" after a failure when an answer was wanted). *reply, when given, is
// the reply after a result of 0 with answer set, else null.
unsigned char MsOpFlag(unsigned char answer, int timeout);
int MsOpRequest(MS_CONNECTION* conn, const VUN_UTF16* who, const unsigned char* request, int len,
                unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                unsigned char** reply, int* replyLen);
// The same with the caller's message flag.
int MsOpRequestFlag(MS_CONNECTION* conn, const VUN_UTF16* who, const unsigned char* request, int len,
                    unsigned char answer, int timeout, unsigned char msflag, unsigned char* requestBuf,
                    int* requestLen, unsigned char** reply, int* replyLen);
// The failure line; rc.
int MsOpTraceFailed(const VUN_UTF16* who, int rc);

// ======== release information
//
// MS_SET_PROPERTY with the property RELINFO, version 1, charset 0: the
// client name (none: zeros) at 4..43, 7 at 44..47, the release text (at
// most 10 characters, zero-filled) at 48..57, the three numbers at 58..69,
// and a given subsystem number at 70..73 (74 bytes, else 70). With an
// answer, the server's subsystem number from reply bytes 70..73 replaces
// *subsystem; a reply without them is MSEHEADERINCOMPLETE, *subsystem kept.
// requestBuf holds 74 bytes (70 in the Buf form, which has no subsystem).
int MsISetRelInfoForClient(MS_CONNECTION* conn, const VUN_UTF16* clientName, const VUN_UTF16* release,
                           int relNum1, int relNum2, unsigned relNum3, int* subsystem, unsigned char answer,
                           int timeout, unsigned char* requestBuf, int* requestLen);
int MsSetRelInfoForClient(const VUN_UTF16* clientName, const VUN_UTF16* release, int relNum1, int relNum2,
                          unsigned relNum3, unsigned char answer, int timeout);
int MsRSetRelInfoForClient(int handle, const VUN_UTF16* clientName, const VUN_UTF16* release, int relNum1,
                           int relNum2, unsigned relNum3, unsigned char answer, int timeout);
int MsSetRelInfoForClientBuf(const VUN_UTF16* clientName, const VUN_UTF16* release, int relNum1, int relNum2,
                             unsigned relNum3, unsigned char* requestBuf, int* requestLen);

// ======== attach and login
//
// The attach connects to mshost (a host or a route string) and msserv,
// starts TLS when the record's switch is on, registers the release
// information when a release text is given, and logs in under the own name
// (at most 40 characters, each in the network code page) with the header
// version offered (4), domain 0 to 2 and the login iflag; the server's reply
// fixes the version spoken (the lower one) and whether its logon-group
// replies carry host names. A server that refuses version 4 (mserrno -12)
// gets a second login of version 3 on a new connection, with the same TLS,
// time-outs and mode. An anonymous client (domain and types 0) whose login
// is answered by a close takes the server for an old one and logs in the old
// way without an answer (unless MsIEnableOldConnect(0)): any endpoint that
// accepts and closes then passes for a message server.
//
// Waits: the connect, the release information and the login reply up to
// ms_timeL each (synchronous). Asynchronous (async 1): the time-outs become
// 0 and the call returns MSENISELWRITE or MSENISELREAD when the caller must
// wait until the handle (*hdlOut designates the record's hdl) is writable or
// readable, then call again with the same arguments; 0 when logged in.
// A connect, writability check, TLS start or select-set entry that fails
// closes the handle and keeps what was set on the record (TLS switch,
// time-outs, select set) and the NI code (last_ni_rc) for the next attach;
// every later failure leaves the record detached (no handle, its settings
// reset but for the TLS switch and authentication type), except MSERESTART. A login that NI only queued is a
// failure too (MSENIQUEUE). Results: 0; MSEINVAL (host, service or own name missing, domain above 2, an own
// name outside the network code page, login data above 32000 bytes); MSENOMEM; MSESSLLAYER (credential, TLS
// start); MSENILAYER (connect, select set, handle setting, own service); MSEWAKEUP (no reply within
// ms_timeL); MSEHEADERINCOMPLETE; MSEWRONGSERVER; the read path's -35, -36; MSERESTART (release refused
// during a restart, still attached); MSEWRONGVERSION; a received mserrno (error information -24 "mserrno
// received (...)"); an MSOP_* refusal of the release information; MSEINTERN (attach state, old login
// disabled).
//
// The login's reply data (at most 32000 bytes; none after an old login or a
// login of version 3) are copied into replyBuf, which holds 32000 bytes, and
// their length stored in *replyLen.
int MsIAttachEx(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char version, unsigned char domain,
                const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3,
                unsigned char loginIflag, const void* loginData, int loginDataLen, void* replyBuf,
                int* replyLen, NI_HDL** hdlOut, unsigned char async, int* subsystem, unsigned char quiet);
// Synchronous, login iflag MS_LOGIN_2, no login data.
int MsIAttach(MS_CONNECTION* conn, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char version, unsigned char domain,
              const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3, int* subsystem,
              unsigned char quiet);
// The old login (attach states 3 and 4): version 3, 10000 data bytes, no reply.
int MsIAttachOld(MS_CONNECTION* conn);

// ======== public connection calls
//
// The plain forms work on the process-wide record, the MsR forms on a slot
// of the handle table (MSENOTINIT, MSEINVHDL first). Every attach form
// offers header version 4.

// Domain 0, login iflag MS_LOGIN_2, synchronous, not quiet.
int MsAttach(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
             const VUN_UTF16* mshost, const VUN_UTF16* msserv);
int MsRAttach(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv);
int MsAttach2(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain);
int MsRAttach2(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
               const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain);
// With the release information (release text of at most 10 characters, else
// empty; *subsystem, when given, sent and replaced by the server's) and
// quiet: NI's connect traces off while connecting, no trace of a failed connect.
int MsAttach3(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
              const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain,
              const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3, int* subsystem,
              unsigned char quiet);
int MsRAttach3(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
               const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain,
               const VUN_UTF16* release, int relNum1, int relNum2, unsigned relNum3, int* subsystem,
               unsigned char quiet);
// Asynchronous: MSENISELWRITE / MSENISELREAD until logged in; *hdlOut
// designates the record's handle field (the record's first field).
int MsAttachAsync(const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                  const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain, NI_HDL** hdlOut);
int MsRAttachAsync(int handle, const VUN_UTF16* myname, const VUN_UTF16* myserv, unsigned char msgtypes,
                   const VUN_UTF16* mshost, const VUN_UTF16* msserv, unsigned char domain, NI_HDL** hdlOut);
// Own service "-", domain 1, the login data (at most 32000 bytes) behind the
// login header; the reply's data into replyBuf (32000 bytes) with their
// length. Login iflag MS_J2EE_LOGIN for a flag other than 0, else
// MS_J2EE_LOGIN_2; by kind 1 MS_J2EE_LOGIN_2, 2 MS_J2EE_LOGIN, 3
// MS_J2EE_LOGIN_3, another kind MSEINTERN without attaching.
int MsAttachJ2EE(const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                 const VUN_UTF16* msserv, int flag, const void* loginData, int loginDataLen, void* replyBuf,
                 int* replyLen, unsigned char async);
int MsAttachJ2EE2(const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                  const VUN_UTF16* msserv, unsigned char kind, const void* loginData, int loginDataLen,
                  void* replyBuf, int* replyLen, unsigned char async);
int MsRAttachJ2EE2(int handle, const VUN_UTF16* myname, unsigned char msgtypes, const VUN_UTF16* mshost,
                   const VUN_UTF16* msserv, unsigned char kind, const void* loginData, int loginDataLen,
                   void* replyBuf, int* replyLen, unsigned char async);

// State, handle and errors; a missing out is MSEINVAL. MsPrvGetHdl stores
// -1, then the handle of an attached record (else MSEINVAL); MsPrvGetHdl2
// also that of a pending asynchronous connect, and keeps a given exit function.
unsigned char MsIsAttached();
int MsRIsAttached(int handle, unsigned char* attached);
int MsPrvGetHdl(int* hdl);
int MsRPrvGetHdl(int handle, int* hdl);
int MsPrvGetHdl2(int* hdl, MS_EXIT_FUNC exitFunc);
int MsRPrvGetHdl2(int handle, int* hdl, MS_EXIT_FUNC exitFunc);
int MsFreeResource();  // closes without logout; 0, or -1 when the close failed
int MsRFreeResource(int handle);
void MsDetach();
int MsRDetach(int handle);
int MsLastNiRc();
int MsRLastNiRc(int handle);
void MsErrSet(int code);
void MsRErrSet(int handle, int code);  // nothing for an invalid handle
int MsLgWithHostname(unsigned char* withHostname);
int MsRLgWithHostname(int handle, unsigned char* withHostname);

// Receiving (MsIReceive; MsReceive2 with the quiet switch). Admin blocks: a
// block built with AdWriteRec lives in the building thread's buffer, so
// MsSndAdmin is called on that thread (it copies the block before it
// returns); a received block lies in the connection's buffer, so AdReadRec
// reads it to its end (state 3) before the next send or receive on the
// connection. Nothing here touches the admin storage or its lock.
int MsReceive(unsigned char** data, int* dataLen, unsigned char* key, unsigned char* msflag,
              VUN_UTF16* fromname, int timeout);
int MsReceive2(unsigned char** data, int* dataLen, unsigned char* key, unsigned char* msflag,
               VUN_UTF16* fromname, int timeout, unsigned char quiet);
int MsRReceive(int handle, unsigned char** data, int* dataLen, unsigned char* key, unsigned char* msflag,
               VUN_UTF16* fromname, int timeout);

// Parameters and settings (MsIParam; MSP_BUFFER_LN cannot be set).
int MsGetParam(unsigned char param, int* value);
int MsRGetParam(int handle, unsigned char param, int* value);
int MsSetParam(unsigned char param, int value);
int MsRSetParam(int handle, unsigned char param, int value);
int MsModTypes(unsigned char msgtypes);
int MsRModTypes(int handle, unsigned char msgtypes);
int MsModState(unsigned char state);
int MsRModState(int handle, unsigned char state);
int MsSetSSLParam(unsigned char ssl, int32_t authType, const VUN_UTF16* certPath);
int MsRSetSSLParam(int handle, unsigned char ssl, int32_t authType, const VUN_UTF16* certPath);
int MsReloadCert();
int MsSetSelectSet(NISEL* selset);
int MsRSetSelectSet(int handle, NISEL* selset);
unsigned char MsEnableOldConnect(unsigned char flag);

// ======== message sending calls
//
// Each call fixes receiver, type mask, key, msflag, msiflag and mserrno and
// hands the data (in one or two parts) to MsISnd2, whose rules and results
// hold. A receiver is a 40-unit field or a shorter zero-terminated text
// (sent blank-padded to 40 bytes); "-" and 39 blanks where a call names
// none. Checks before anything is sent:
//   named calls: no receiver or one beginning with "-": MSEWRONGNAME;
//   named calls and MsSndBroadcast: a request or reply (msflag 2 or 3) with
//     a key of zeros to anyone but "MSG_SERVER...": MSEINVAL;
//   type calls: type mask 0: MSEWRONGTYPE (MsSnd2Type: MSEINVAL).
// The Ack calls wait without limit for the server's acknowledgement and
// return its result; MsSndTypeOnce with msflag 2 waits for the taker's name.
// MsSndAdmin sends an admin block (msflag MS_ADMIN, msiflag MS_ADM_OPCODES)
// under the caller's key; see the receiving calls above for its threads.
int MsISndName(MS_CONNECTION* conn, const void* data, int len, const VUN_UTF16* receiver,
               const unsigned char* key, unsigned char msflag);
int MsISnd2Name(MS_CONNECTION* conn, const void* data1, int len1, const void* data2, int len2,
                const VUN_UTF16* receiver, const unsigned char* key, unsigned char msflag);
int MsISndToClusterId(MS_CONNECTION* conn, const void* data, int len, const VUN_UTF16* clusterId,
                      const unsigned char* key, unsigned char msflag);
// By type (msiflag MS_SEND_TYPE or MS_SEND_TYPE_ACK); refusal is the code for type mask 0.
int MsISnd2TypeEx(MS_CONNECTION* conn, const void* data1, int len1, const void* data2, int len2,
                  unsigned char msgtypes, unsigned char msiflag, int refusal);
int MsISndTypeOnceChecked(MS_CONNECTION* conn, const void* data, int len, unsigned char msgtypes,
                          unsigned char msflag, VUN_UTF16* name);
int MsISndAdmin(MS_CONNECTION* conn, const void* data, int len, const unsigned char* key);
int MsISndService(MS_CONNECTION* conn, const void* data, int len, unsigned char service);
int MsISndBroadcast(MS_CONNECTION* conn, const void* data, int len, const unsigned char* key,
                    unsigned char msflag);
// No body; mserrno MSESOFTSHUTDOWN (soft) or MSESHUTDOWN; by name, or by
// type when no receiver (or "-") is given.
int MsISndShutdown(MS_CONNECTION* conn, const VUN_UTF16* receiver, unsigned char msgtypes,
                   unsigned char soft);
// No body, type 1 by type, mserrno MSESUSPEND / MSERESUME.
int MsISndSuspend(MS_CONNECTION* conn);
int MsISndResume(MS_CONNECTION* conn);
// To "MSG_SERVER", msflag MS_REQUEST, msiflag MS_J2EE_LOGIN_4.
int MsIFinishRecoJ2EE(MS_CONNECTION* conn, const void* data, int len, const unsigned char* key);

int MsSndName(const void* data, int len, const VUN_UTF16* receiver, const unsigned char* key,
              unsigned char msflag);
int MsRSndName(int handle, const void* data, int len, const VUN_UTF16* receiver, const unsigned char* key,
               unsigned char msflag);
int MsSnd2Name(const void* data1, int len1, const void* data2, int len2, const VUN_UTF16* receiver,
               const unsigned char* key, unsigned char msflag);
int MsRSnd2Name(int handle, const void* data1, int len1, const void* data2, int len2,
                const VUN_UTF16* receiver, const unsigned char* key, unsigned char msflag);
int MsSndToClusterId(const void* data, int len, const VUN_UTF16* clusterId, const unsigned char* key,
                     unsigned char msflag);
int MsRSndToClusterId(int handle, const void* data, int len, const VUN_UTF16* clusterId,
                      const unsigned char* key, unsigned char msflag);
int MsSndType(const void* data, int len, unsigned char msgtypes);
int MsRSndType(int handle, const void* data, int len, unsigned char msgtypes);
int MsSnd2Type(const void* data1, int len1, const void* data2, int len2, unsigned char msgtypes);
int MsRSnd2Type(int handle, const void* data1, int len1, const void* data2, int len2, unsigned char msgtypes);
int MsSndTypeAck(const void* data, int len, unsigned char msgtypes);
int MsRSndTypeAck(int handle, const void* data, int len, unsigned char msgtypes);
int MsSnd2TypeAck(const void* data1, int len1, const void* data2, int len2, unsigned char msgtypes);
int MsRSnd2TypeAck(int handle, const void* data1, int len1, const void* data2, int len2,
                   unsigned char msgtypes);
int MsSndTypeOnce(const void* data, int len, unsigned char msgtypes, unsigned char msflag, VUN_UTF16* name);
int MsRSndTypeOnce(int handle, const void* data, int len, unsigned char msgtypes, unsigned char msflag,
                   VUN_UTF16* name);
int MsSndAdmin(const void* data, int len, const unsigned char* key);
int MsRSndAdmin(int handle, const void* data, int len, const unsigned char* key);
int MsSndService(const void* data, int len, unsigned char service);
int MsRSndService(int handle, const void* data, int len, unsigned char service);
int MsSndBroadcast(const void* data, int len, const unsigned char* key, unsigned char msflag);
int MsRSndBroadcast(int handle, const void* data, int len, const unsigned char* key, unsigned char msflag);
int MsSndShutdown(const VUN_UTF16* receiver, unsigned char msgtypes, unsigned char soft);
int MsRSndShutdown(int handle, const VUN_UTF16* receiver, unsigned char msgtypes, unsigned char soft);
int MsSndSuspend();
int MsRSndSuspend(int handle);
int MsSndResume();
int MsRSndResume(int handle);
int MsFinishRecoJ2EE(const void* data, int len, const unsigned char* key);
int MsRFinishRecoJ2EE(int handle, const void* data, int len, const unsigned char* key);

// ======== address change, change notices, keep-alive, client-list requests
//
// Requests without reply data (results of the exchange): MS_CHANGE_IP
// (version 2, 24 bytes: the IPv4 address at 4..7 and the node address at
// 8..23, zeros for one not given; MsChangeMyIPAddress passes an IPv4-mapped
// address in both); the head {opcode, 0, version, 0} asking for notices of
// client-list changes (MsSendMeChanges: 1 and 4); the keep-alive MS_NOOP
// with the caller's message flag; the announcement MS_SERVER_LONG_LIST that
// replies may come in parts; and the list request without waiting
// (msflag 2), whose reply the caller receives and reads as the server list's.
int MsIChangeMyIPAddress(MS_CONNECTION* conn, const NI_NODEADDR* nodeAddr, const NI_IPv4ADDR* ipv4,
                         unsigned char answer, int timeout);
int MsISendMeChangesEx(MS_CONNECTION* conn, unsigned char answer, int timeout, unsigned char opcode,
                       unsigned char version);
int MsISendKeepalive(MS_CONNECTION* conn, unsigned char answer, int timeout, unsigned char msflag);
int MsILongClientList(MS_CONNECTION* conn, unsigned char answer, int timeout);
int MsIClientListAsync(MS_CONNECTION* conn);

int MsChangeMyIPAddress(const NI_NODEADDR* nodeAddr, unsigned char answer, int timeout);
int MsRChangeMyIPAddress(int handle, const NI_NODEADDR* nodeAddr, unsigned char answer, int timeout);
int MsChangeMyIPAddress2(const NI_NODEADDR* nodeAddr, const NI_IPv4ADDR* ipv4, unsigned char answer,
                         int timeout);
int MsRChangeMyIPAddress2(int handle, const NI_NODEADDR* nodeAddr, const NI_IPv4ADDR* ipv4,
                          unsigned char answer, int timeout);
int MsChangeMyIPAddressV4(const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout);
int MsRChangeMyIPAddressV4(int handle, const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout);
int MsSendMeChanges(unsigned char answer, int timeout);
int MsSendMeChangesEx(unsigned char answer, int timeout, unsigned char opcode, unsigned char version);
int MsRSendMeChangesEx(int handle, unsigned char answer, int timeout, unsigned char opcode,
                       unsigned char version);
int MsSendKeepalive(unsigned char answer, int timeout, unsigned char msflag);
int MsRSendKeepalive(int handle, unsigned char answer, int timeout, unsigned char msflag);
int MsLongClientList(unsigned char answer, int timeout);
int MsRLongClientList(int handle, unsigned char answer, int timeout);
int MsClientListAsync();
int MsRClientListAsync(int handle);

// ======== application-server list
//
// MS_SERVER_LST (5) or MS_SERVER_LST_SUBSYSTEM (77), head version 104,
// charset 3, after the announcement MS_SERVER_LONG_LIST; the replies carry
// entries of list version 1 to 4 (67, 115, 150, 160 bytes; above 100 read as
// version 1), all but the last with mserrno -28. A server that does not know
// the opcode (mserrno -9) is asked the old way: an empty one-way message to
// "clientinfo", whose answer (within 10 s) holds version-1 entries without a
// head.

inline constexpr unsigned char MS_LIST_REQUEST_VERSION = 104;
inline constexpr int MS_LIST_HOST_LEN = 64;
inline constexpr int MS_LIST_SERV_LEN = 20;
// Bounds of one list call.
inline constexpr int MS_LIST_MAX_REPLIES = 4096;
inline constexpr int MS_LIST_MAX_ENTRIES = 65536;

// One application server of the list.
struct MSXXLIST {
    VUN_UTF16 name[MS_NAME_LEN];       // blank-padded
    VUN_UTF16 host[MS_LIST_HOST_LEN];  // blank-padded
    VUN_UTF16 serv[MS_LIST_SERV_LEN];  // service name, blank-padded
    unsigned char msgtypes;
    NI_NODEADDR nodeaddr;         // the IPv4-mapped hostaddr for versions 1 and 2
    NI_IPv4ADDR hostaddr;         // as received
    unsigned char servno[2];      // port, network order
    unsigned char state;          // MS_STATE_*; 0 for version 1
    unsigned char sysservice[4];  // bit i in byte i / 8 (MS_SYSTEM_SERVICE_*); 0 below version 4
};

// Fetches the list into the connection's array (*list, *count entries;
// valid until the next list call on the connection or its reset). Entries
// whose type mask is 0 are left out with skipNoTypes, those whose state is
// neither 0 nor 1 with skipNotActive. Replies to other requests are
// dropped; each reply is awaited up to timeout ms. Results: 0; the last
// reply's retcode (its entries not taken); MSEINTERN when a reply of
// another list version came (its entries not taken, the others kept);
// MSEVARBUF past MS_LIST_MAX_REPLIES replies or MS_LIST_MAX_ENTRIES
// entries (the entries so far kept, error information "server list exceeds
// %d ..."); MSEHEADERINCOMPLETE, MSENOMEM or a code of the send and receive
// paths (no entries).
int MsIClientList(MS_CONNECTION* conn, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                  unsigned char skipNotActive, unsigned char opcode);
// Only the 4-byte request into requestBuf.
int MsIIClientList(unsigned char* requestBuf, int* requestLen, unsigned char opcode);
int MsIIIClientList(MS_CONNECTION* conn, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                    unsigned char skipNotActive, unsigned char* requestBuf, int* requestLen,
                    unsigned char opcode);
// One wire entry of listVersion into dst: 0, or MSEINTERN for a version
// above clientVersion or without a layout.
int MsConvMsxxlist(MSXXLIST* dst, unsigned char clientVersion, const unsigned char* wire,
                   unsigned char listVersion);

int MsClientList(MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes);
int MsClientList2(MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                  unsigned char skipNotActive);
int MsRClientList(int handle, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes);
int MsRClientList2(int handle, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes,
                   unsigned char skipNotActive);
int MsSubsystemClientList(MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes);
int MsRSubsystemClientList(int handle, MSXXLIST** list, int* count, int timeout, unsigned char skipNoTypes);
int MsClientListBuf(unsigned char* requestBuf, int* requestLen);
int MsClientListSubsystemBuf(unsigned char* requestBuf, int* requestLen);

// ======== server-entry dump

// Sets (on) or clears a system-service bit of the entry: 0, or MSEINVAL for
// no entry or a bit above 10.
int MsServiceModEntry(MSXXLIST* entry, unsigned char bit, unsigned char on);
// 1 when the bit is set; 0 otherwise, for no entry or a bit above 10.
int MsServiceIsActive(const MSXXLIST* entry, unsigned char bit);
// The entry as nine labelled lines (a heading first when given) into buffer
// of *size units, each line cut at the room left; flags 2: the units written
// into *size; flags 1: the buffer also to the trace (level 1).
void MsDoIDumpClientEntry(const MSXXLIST* entry, VUN_UTF16* buffer, int* size, unsigned char flags,
                          const VUN_UTF16* heading);
// The lines into the trace.
void MsDoITraceClientInfo(const MSXXLIST* entry);

// ======== client texts, hardware id and release information
//
// Admin opcodes on a client's entry at the server, named by its client name
// (at most 40 characters, none: a zero field). Every request is a zeroed
// buffer: the head {opcode, 0, 1, 0}, the client name at 4..43, the fields
// below (numbers big-endian). A name or text the network code page cannot
// carry is refused with MSOP_EINVAL, nothing sent: cut, it would name
// another client or store another text. A reply shorter than what an
// operation reads is MSEHEADERINCOMPLETE, outputs untouched. Texts handed
// out live in the connection's record (hwidbuf, loc_text, loc_release):
// valid until the next successful call of the same operation on that
// connection, whatever detach came between; the slot's deletion or
// MsRFree ends them.

inline constexpr int MS_HWID_LEN = 100;
inline constexpr uint32_t MS_HWID_EXTENDED = 7353;  // bytes 4..7 of the extended request
inline constexpr int MS_CLIENT_TEXT_LEN = 512;
inline constexpr int MS_RELEASE_LEN = 10;
inline constexpr int MS_NO_SUBSYSTEM = 99999;  // a release reply without the number

// MS_GET_HWID: 4 bytes, 8 with the extended switch (7353 at 4..7). Reply
// bytes 4..103 into hwidbuf, *hwid (when given) pointed at it.
int MsIGetHardwareId(MS_CONNECTION* conn, unsigned char extended, VUN_UTF16** hwid, unsigned char answer,
                     int timeout, unsigned char* requestBuf, int* requestLen);
// Stores text (required: MSOP_EINVAL without one) under the client name,
// its length cut to 512: MS_SET_TXT (560 bytes: length at 44..47, text at
// 48..559) or, with property, MS_SET_PROPERTY TEXT (564 bytes: property 1
// at 44..47, length at 48..51, text at 52..563).
int MsISetTextForClient(MS_CONNECTION* conn, const VUN_UTF16* name, const VUN_UTF16* text,
                        unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                        unsigned char property);
// Reads the text: MS_GET_TXT (560 bytes; reply length at 44..47, text at
// 48..559) or MS_GET_PROPERTY TEXT (48 bytes; reply length at 48..51, text
// at 52..563). The 512 bytes into loc_text, *text pointed at it, *textLen
// the reply's length (a length outside 0..512: MSEHEADERINCOMPLETE).
int MsIGetTextFromClient(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16** text, int* textLen,
                         unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                         unsigned char property);
// Deletes the text: the plain form stores an empty one (MS_SET_TXT, length
// 0); the property form sends MS_DEL_PROPERTY TEXT (48 bytes).
int MsIDelTextFromClient(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout,
                         unsigned char* requestBuf, int* requestLen, unsigned char property);
// MS_GET_PROPERTY RELINFO, 74 bytes (7 at 44..47). Reply: the release text
// at 48..57 into loc_release, the numbers at 58..61, 62..65, 66..69 (the
// third unsigned); the subsystem number at 70..73, when the reply has it,
// only traced (99999 otherwise). Each output only when given.
int MsIGetRelInfoFromClient(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16** release, int* relNum1,
                            int* relNum2, unsigned* relNum3, unsigned char answer, int timeout,
                            unsigned char* requestBuf, int* requestLen);

int MsGetHardwareId(VUN_UTF16** hwid, unsigned char answer, int timeout);
int MsRGetHardwareId(int handle, VUN_UTF16** hwid, unsigned char answer, int timeout);
int MsGetHardwareIdBuf(unsigned char* requestBuf, int* requestLen);
int MsGetHardwareId2(VUN_UTF16** hwid, unsigned char extended, unsigned char answer, int timeout);
int MsRGetHardwareId2(int handle, VUN_UTF16** hwid, unsigned char extended, unsigned char answer,
                      int timeout);
int MsGetHardwareId2Buf(unsigned char extended, unsigned char* requestBuf, int* requestLen);
int MsSetTextForClient(const VUN_UTF16* name, const VUN_UTF16* text, unsigned char answer, int timeout);
int MsRSetTextForClient(int handle, const VUN_UTF16* name, const VUN_UTF16* text, unsigned char answer,
                        int timeout);
int MsSetTextForClientBuf(const VUN_UTF16* name, const VUN_UTF16* text, unsigned char* requestBuf,
                          int* requestLen);
int MsSetTextPropertyForClient(const VUN_UTF16* name, const VUN_UTF16* text, unsigned char answer,
                               int timeout);
int MsRSetTextPropertyForClient(int handle, const VUN_UTF16* name, const VUN_UTF16* text,
                                unsigned char answer, int timeout);
int MsGetTextFromClient(const VUN_UTF16* name, VUN_UTF16** text, int* textLen, unsigned char answer,
                        int timeout);
int MsRGetTextFromClient(int handle, const VUN_UTF16* name, VUN_UTF16** text, int* textLen,
                         unsigned char answer, int timeout);
int MsGetTextFromClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);
int MsGetTextPropertyFromClient(const VUN_UTF16* name, VUN_UTF16** text, int* textLen, unsigned char answer,
                                int timeout);
int MsRGetTextPropertyFromClient(int handle, const VUN_UTF16* name, VUN_UTF16** text, int* textLen,
                                 unsigned char answer, int timeout);
int MsDelTextFromClient(const VUN_UTF16* name, unsigned char answer, int timeout);
int MsRDelTextFromClient(int handle, const VUN_UTF16* name, unsigned char answer, int timeout);
int MsDelTextPropertyFromClient(const VUN_UTF16* name, unsigned char answer, int timeout);
int MsRDelTextPropertyFromClient(int handle, const VUN_UTF16* name, unsigned char answer, int timeout);
// The property form's 48-byte request.
int MsDelTextFromClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);
int MsGetRelInfoFromClient(const VUN_UTF16* name, VUN_UTF16** release, int* relNum1, int* relNum2,
                           unsigned* relNum3, unsigned char answer, int timeout);
int MsRGetRelInfoFromClient(int handle, const VUN_UTF16* name, VUN_UTF16** release, int* relNum1,
                            int* relNum2, unsigned* relNum3, unsigned char answer, int timeout);
int MsGetRelInfoFromClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);

// ======== counters
//
// Requests of 52 bytes: head {opcode, 0, 1, 3}, the counter id (at most 40
// characters) at 4..43, the value at 44..47, the create option at 51. The
// id is checked first (none, longer than 40, outside the network code
// page) and then the value (below 0): MSOP_EINVAL with its line, nothing
// built. After a successful reply the reply's 40-character id field is
// written back into the caller's id buffer, which holds 40 units.

inline constexpr int MS_COUNTER_ID_LEN = 40;

// One counter of the list, in host order.
struct MS_COUNTER_1 {
    VUN_UTF16 id[MS_COUNTER_ID_LEN + 1];  // to its first zero byte, terminated
    int32_t value1;
    int32_t value2;
};

int MsICreateCounter(MS_CONNECTION* conn, VUN_UTF16* id, int init, unsigned char option, unsigned char answer,
                     int timeout, unsigned char* requestBuf, int* requestLen);
int MsIDeleteCounter(MS_CONNECTION* conn, VUN_UTF16* id, unsigned char answer, int timeout,
                     unsigned char* requestBuf, int* requestLen);
int MsIIncrementCounter(MS_CONNECTION* conn, VUN_UTF16* id, int step, unsigned char answer, int timeout,
                        unsigned char* requestBuf, int* requestLen);
int MsIDecrementCounter(MS_CONNECTION* conn, VUN_UTF16* id, int step, unsigned char answer, int timeout,
                        unsigned char* requestBuf, int* requestLen);
int MsIRegisterCounter(MS_CONNECTION* conn, VUN_UTF16* id, int threshold, unsigned char answer, int timeout,
                       unsigned char* requestBuf, int* requestLen);
// The two numbers at 44..47 and 48..51; after a failed exchange both
// given outputs are 0.
int MsIGetCounter(MS_CONNECTION* conn, VUN_UTF16* id, int* value1, int* value2, unsigned char answer,
                  int timeout, unsigned char* requestBuf, int* requestLen);
// MS_COUNTER_LST (sent as 52 bytes, the Buf form hands out the 4-byte head):
// the numbers at 44..47 and 48..51 (the second at most the entries'
// count), the 48-byte entries from byte 52 as an array the caller frees
// with free (null when there is none). A reply under 52 bytes is
// MSEHEADERINCOMPLETE; after a failed exchange both number outputs are 0.
int MsILstCounter(MS_CONNECTION* conn, int* number1, int* number2, MS_COUNTER_1** entries,
                  unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);

int MsCreateCounter(VUN_UTF16* id, int init, unsigned char option, unsigned char answer, int timeout);
int MsRCreateCounter(int handle, VUN_UTF16* id, int init, unsigned char option, unsigned char answer,
                     int timeout);
int MsCreateCounterBuf(VUN_UTF16* id, int init, unsigned char option, unsigned char* requestBuf,
                       int* requestLen);
int MsDeleteCounter(VUN_UTF16* id, unsigned char answer, int timeout);
int MsRDeleteCounter(int handle, VUN_UTF16* id, unsigned char answer, int timeout);
int MsDeleteCounterBuf(VUN_UTF16* id, unsigned char* requestBuf, int* requestLen);
int MsIncrementCounter(VUN_UTF16* id, int step, unsigned char answer, int timeout);
int MsRIncrementCounter(int handle, VUN_UTF16* id, int step, unsigned char answer, int timeout);
int MsIncrementCounterBuf(VUN_UTF16* id, int step, unsigned char* requestBuf, int* requestLen);
int MsDecrementCounter(VUN_UTF16* id, int step, unsigned char answer, int timeout);
int MsRDecrementCounter(int handle, VUN_UTF16* id, int step, unsigned char answer, int timeout);
int MsDecrementCounterBuf(VUN_UTF16* id, int step, unsigned char* requestBuf, int* requestLen);
int MsRegisterCounter(VUN_UTF16* id, int threshold, unsigned char answer, int timeout);
int MsRRegisterCounter(int handle, VUN_UTF16* id, int threshold, unsigned char answer, int timeout);
int MsRegisterCounterBuf(VUN_UTF16* id, int threshold, unsigned char* requestBuf, int* requestLen);
int MsGetCounter(VUN_UTF16* id, int* value1, int* value2, unsigned char answer, int timeout);
int MsRGetCounter(int handle, VUN_UTF16* id, int* value1, int* value2, unsigned char answer, int timeout);
int MsGetCounterBuf(VUN_UTF16* id, unsigned char* requestBuf, int* requestLen);
int MsLstCounter(int* number1, int* number2, MS_COUNTER_1** entries, unsigned char answer, int timeout);
int MsRLstCounter(int handle, int* number1, int* number2, MS_COUNTER_1** entries, unsigned char answer,
                  int timeout);
int MsLstCounterBuf(unsigned char* requestBuf, int* requestLen);

// ======== server administration requests and request dump

inline constexpr int MS_OPEN_REQUEST_LEN = 88;  // one open request's record

// The cluster statistics text (the dump of kind MS_DUMP_J2EE_CLUSTER_STAT,
// option 2, waiting the connection's ms_timeL): its first min(size, units
// the reply carries) units into buffer, terminated only when the text is
// shorter than that. MSEINVAL for no buffer or a size below 1 (nothing
// sent); the dump's results unchanged.
int MsIGetJ2EEClusterStatistics(MS_CONNECTION* conn, VUN_UTF16* buffer, int size);
int MsGetJ2EEClusterStatistics(VUN_UTF16* buffer, int size);
int MsRGetJ2EEClusterStatistics(int handle, VUN_UTF16* buffer, int size);
// Any admin opcode 1..78 without a body: head {opcode, 0, version, 3}
// (others MSOP_EINVAL, nothing built).
int MsIOpcode(MS_CONNECTION* conn, unsigned char opcode, unsigned char version, unsigned char answer,
              int timeout, unsigned char* requestBuf, int* requestLen);
// MS_GET_STATISTIC {17, 0, 3, 3}: *record points at the statistics record
// in the reply (network form, in the connection's buffer). A reply must
// hold the record's two first bytes and, while statistics are active, the
// whole record of its version (1212 bytes, 1276 for version 3), else
// MSEHEADERINCOMPLETE.
int MsIGetStatistik(MS_CONNECTION* conn, const unsigned char** record, unsigned char answer, int timeout,
                    unsigned char* requestBuf, int* requestLen);
// MS_FILE_RELOAD of kind 1..15 (MS_RELOAD_*; others MSOP_EINVAL): 8 bytes.
int MsIReloadFile(MS_CONNECTION* conn, unsigned char kind, unsigned char answer, int timeout,
                  unsigned char* requestBuf, int* requestLen);
// MS_OPEN_REQ_LST (52 bytes; the Buf form hands out the 4-byte head): the
// 88-byte records after the reply's head, their count and the first. Both
// outputs are 0 and null first.
int MsILstOpenRequests(MS_CONNECTION* conn, int* count, const unsigned char** list, unsigned char answer,
                       int timeout, unsigned char* requestBuf, int* requestLen);
// Prints a request body of len bytes readably to stream: 0, or MSOP_EINVAL
// for no stream, no request, a length under 4, or a counter request under
// 52 bytes (after the head's lines).
int MsDumpInfo(FILE* stream, const unsigned char* request, int len);

int MsOpcode(unsigned char opcode, unsigned char version, unsigned char answer, int timeout);
int MsROpcode(int handle, unsigned char opcode, unsigned char version, unsigned char answer, int timeout);
int MsOpcodeBuf(unsigned char opcode, unsigned char version, unsigned char* requestBuf, int* requestLen);
int MsGetStatistik(const unsigned char** record, unsigned char answer, int timeout);
int MsRGetStatistik(int handle, const unsigned char** record, unsigned char answer, int timeout);
int MsGetStatistikBuf(unsigned char* requestBuf, int* requestLen);
int MsReloadFile(unsigned char kind, unsigned char answer, int timeout);
int MsRReloadFile(int handle, unsigned char kind, unsigned char answer, int timeout);
int MsReloadFileBuf(unsigned char kind, unsigned char* requestBuf, int* requestLen);
int MsLstOpenRequests(int* count, const unsigned char** list, unsigned char answer, int timeout);
int MsRLstOpenRequests(int handle, int* count, const unsigned char** list, unsigned char answer, int timeout);
int MsLstOpenRequestsBuf(unsigned char* requestBuf, int* requestLen);

// ======== client disconnect, shutdown and NI trace
//
// On another client, named by its client name (none: a zero field). The
// disconnect and shutdown requests are 164 bytes, head version 4; a
// shutdown text of L units (at most 1024) adds its length (2 bytes, 164),
// its bytes and a zero byte. MS_NITRACE_SETGET is 48 bytes: set (1) or get
// (0) at 44..45, the switch at 46..47.

// MS_SERVER_DISC.
int MsIDiscClient(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout,
                  unsigned char* requestBuf, int* requestLen);
// Type MS_SHUTDOWN_TYPE_HARD, _SOFT or _TEST_SOFT (opcodes 47, 48, 74);
// another type or a longer text MSOP_EINVAL, nothing built.
int MsIShutdownClient(MS_CONNECTION* conn, const VUN_UTF16* name, int type, const VUN_UTF16* text,
                      unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);
// set 1: the switch on (any byte but 0) or off; set 0: reads the client's
// switch (reply bytes 46..47, signed) into *out (when given).
int MsISetGetNiTrace(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char on, unsigned char set,
                     unsigned char* out, unsigned char answer, int timeout, unsigned char* requestBuf,
                     int* requestLen);

int MsDiscClient(const VUN_UTF16* name, unsigned char answer, int timeout);
int MsRDiscClient(int handle, const VUN_UTF16* name, unsigned char answer, int timeout);
int MsDiscClientBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);
int MsShutdownClient(const VUN_UTF16* name, int type, const VUN_UTF16* text, unsigned char answer,
                     int timeout);
int MsRShutdownClient(int handle, const VUN_UTF16* name, int type, const VUN_UTF16* text,
                      unsigned char answer, int timeout);
int MsShutdownClientBuf(const VUN_UTF16* name, int type, const VUN_UTF16* text, unsigned char* requestBuf,
                        int* requestLen);
int MsSetNiTrace(const VUN_UTF16* name, unsigned char on, unsigned char answer, int timeout);
int MsRSetNiTrace(int handle, const VUN_UTF16* name, unsigned char on, unsigned char answer, int timeout);
int MsSetNiTraceBuf(const VUN_UTF16* name, unsigned char on, unsigned char* requestBuf, int* requestLen);
int MsGetNiTrace(const VUN_UTF16* name, unsigned char* out, unsigned char answer, int timeout);
int MsRGetNiTrace(int handle, const VUN_UTF16* name, unsigned char* out, unsigned char answer, int timeout);
int MsGetNiTraceBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);

// ======== virtual hosts
//
// The property VHOST of a client: after the 48-byte property head a logon
// entry (MS_LOGON_1) of the logon protocol (not checked) with the client
// name and the misc text "VHOST=<vhost>"; set adds port, IPv4 address, host
// and the node address as IPv6 block, get and delete nothing more. The read
// takes the entry at reply byte 48 as MsIExtractLogon does (the misc text
// dropped); a reply shorter than the head or an entry that runs past it is
// MSEHEADERINCOMPLETE, the outputs as they were. A client name or host the
// network code page cannot carry is MSOP_EINVAL, nothing sent.
int MsISetVirtHost(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                   const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer,
                   int timeout, unsigned char* requestBuf, int* requestLen);
int MsIGetVirtHost(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host,
                   int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer,
                   int timeout, unsigned char* requestBuf, int* requestLen);
int MsIDelVirtHost(MS_CONNECTION* conn, const VUN_UTF16* name, int vhost, int logon, unsigned char answer,
                   int timeout, unsigned char* requestBuf, int* requestLen);

// The plain set forms derive the IPv4 address of an IPv4-mapped node
// address; the request-only form of the node address does not.
int MsSetVirtHost(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host, const NI_NODEADDR* node,
                  uint16_t port, unsigned char answer, int timeout);
int MsSetVirtHost2(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                   const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer,
                   int timeout);
int MsSetVirtHostV4(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                    const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer, int timeout);
int MsRSetVirtHost(int handle, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                   const NI_NODEADDR* node, uint16_t port, unsigned char answer, int timeout);
int MsRSetVirtHost2(int handle, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                    const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer,
                    int timeout);
int MsRSetVirtHostV4(int handle, const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                     const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char answer, int timeout);
int MsSetVirtHostBuf(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                     const NI_NODEADDR* node, uint16_t port, unsigned char* requestBuf, int* requestLen);
int MsSetVirtHost2Buf(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                      const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                      unsigned char* requestBuf, int* requestLen);
int MsSetVirtHostBufV2(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                       const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                       unsigned char* requestBuf, int* requestLen);
int MsSetVirtHostV4Buf(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                       const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char* requestBuf, int* requestLen);
int MsSetVirtHostBufV4(const VUN_UTF16* name, int vhost, int logon, const VUN_UTF16* host,
                       const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char* requestBuf, int* requestLen);
int MsGetVirtHost(const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                  NI_NODEADDR* node, uint16_t* port, unsigned char answer, int timeout);
int MsGetVirtHost2(const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                   NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout);
int MsGetVirtHostV4(const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                    NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout);
int MsRGetVirtHost(int handle, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                   NI_NODEADDR* node, uint16_t* port, unsigned char answer, int timeout);
int MsRGetVirtHost2(int handle, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                    NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout);
int MsRGetVirtHostV4(int handle, const VUN_UTF16* name, int vhost, int logon, VUN_UTF16* host, int hostSize,
                     NI_IPv4ADDR* ipv4, uint16_t* port, unsigned char answer, int timeout);
int MsGetVirtHostBuf(const VUN_UTF16* name, int vhost, int logon, unsigned char* requestBuf, int* requestLen);
int MsDelVirtHost(const VUN_UTF16* name, int vhost, int logon, unsigned char answer, int timeout);
int MsRDelVirtHost(int handle, const VUN_UTF16* name, int vhost, int logon, unsigned char answer,
                   int timeout);
int MsDelVirtHostBuf(const VUN_UTF16* name, int vhost, int logon, unsigned char* requestBuf, int* requestLen);

// ======== alternate addresses
//
// The property IPADR of a client: a 20-byte record {IPv4 address, IPv6
// address} after the 48-byte property head (add and remove 68 bytes, read
// 48); DELALT removes them all (48 bytes). The plain forms of add derive
// the IPv4 address of an IPv4-mapped node address.

// The records of a read's reply body (from byte 48, whole ones) into
// allocated lists of their non-zero IPv6 and IPv4 parts, each pair of
// outputs only when both are given (none: count 0, list null). 0, MSEINVAL
// (no body, negative length) or MSENOMEM (no list left allocated).
int MsExtractAltIpadrFromBuf(const unsigned char* body, int len, int* count6, NI_NODEADDR** list6,
                             int* count4, NI_IPv4ADDR** list4);
int MsISetAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, const NI_NODEADDR* node,
                   const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout, unsigned char* requestBuf,
                   int* requestLen);
int MsIGetAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, int* count6, NI_NODEADDR** list6, int* count4,
                   NI_IPv4ADDR** list4, unsigned char answer, int timeout, unsigned char* requestBuf,
                   int* requestLen);
int MsIDelAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, const NI_NODEADDR* node,
                   const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout, unsigned char* requestBuf,
                   int* requestLen);
int MsIDelAllAltIpadr(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char answer, int timeout,
                      unsigned char* requestBuf, int* requestLen);

int MsSetAltIpadr(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer, int timeout);
int MsSetAltIpadr2(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                   unsigned char answer, int timeout);
int MsSetAltIpadrV4(const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout);
int MsRSetAltIpadr(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer,
                   int timeout);
int MsRSetAltIpadr2(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                    unsigned char answer, int timeout);
int MsRSetAltIpadrV4(int handle, const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer,
                     int timeout);
int MsSetAltIpadrBuf(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char* requestBuf,
                     int* requestLen);
int MsSetAltIpadr2Buf(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                      unsigned char* requestBuf, int* requestLen);
int MsGetAltIpadr(const VUN_UTF16* name, int* count6, NI_NODEADDR** list6, int* count4, NI_IPv4ADDR** list4,
                  unsigned char answer, int timeout);
int MsRGetAltIpadr(int handle, const VUN_UTF16* name, int* count6, NI_NODEADDR** list6, int* count4,
                   NI_IPv4ADDR** list4, unsigned char answer, int timeout);
int MsGetAltIpadrBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);
int MsDelAltIpadr(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer, int timeout);
int MsDelAltIpadr2(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                   unsigned char answer, int timeout);
int MsDelAltIpadrV4(const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer, int timeout);
int MsRDelAltIpadr(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char answer,
                   int timeout);
int MsRDelAltIpadr2(int handle, const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                    unsigned char answer, int timeout);
int MsRDelAltIpadrV4(int handle, const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char answer,
                     int timeout);
int MsDelAltIpadrBuf(const VUN_UTF16* name, const NI_NODEADDR* node, unsigned char* requestBuf,
                     int* requestLen);
int MsDelAltIpadr2Buf(const VUN_UTF16* name, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                      unsigned char* requestBuf, int* requestLen);
int MsDelAltIpadrV4Buf(const VUN_UTF16* name, const NI_IPv4ADDR* ipv4, unsigned char* requestBuf,
                       int* requestLen);
int MsDelAllAltIpadr(const VUN_UTF16* name, unsigned char answer, int timeout);
int MsRDelAllAltIpadr(int handle, const VUN_UTF16* name, unsigned char answer, int timeout);
int MsDelAllAltIpadrBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);

// ======== profile values and services
//
// Property PARAM: a parameter of the server by name (at most 100 units);
// set carries a value of at most 1024 units (158 + V bytes), get is 154
// bytes and reads the value's length at reply byte 152 and its bytes from
// 156. Property SERVICE of a client: set and delete carry one service
// number (51 bytes), get reads a count at 48 and the numbers from 50.

inline constexpr int MS_PARAM_NAME_LEN = 100;
inline constexpr int MS_PARAM_VALUE_LEN = 1024;

// MSEINVAL for no name or value, or one too long.
int MsISetProfileValue(MS_CONNECTION* conn, const VUN_UTF16* name, const VUN_UTF16* value,
                       unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);
// value holds *size units (at least 1); at most *size - 1 units of the
// value are stored, terminated, their count into *size. MSEINVAL for a
// missing argument, a size under 1, a name too long or a negative length
// in the reply; a length past the reply MSEHEADERINCOMPLETE.
int MsIGetProfileValue(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16* value, int* size,
                       unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);
int MsISetService(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout, unsigned char* requestBuf, int* requestLen);
int MsIDelService(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout, unsigned char* requestBuf, int* requestLen);
// The first min(count, max) service numbers into services, that number
// (a negative count as received) into *count.
int MsIGetService(MS_CONNECTION* conn, const VUN_UTF16* name, int max, int* count, unsigned char* services,
                  unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);

int MsSetProfileValue(const VUN_UTF16* name, const VUN_UTF16* value, unsigned char answer, int timeout);
int MsRSetProfileValue(int handle, const VUN_UTF16* name, const VUN_UTF16* value, unsigned char answer,
                       int timeout);
int MsSetProfileValueBuf(const VUN_UTF16* name, const VUN_UTF16* value, unsigned char* requestBuf,
                         int* requestLen);
int MsGetProfileValue(const VUN_UTF16* name, VUN_UTF16* value, int* size, unsigned char answer, int timeout);
int MsRGetProfileValue(int handle, const VUN_UTF16* name, VUN_UTF16* value, int* size, unsigned char answer,
                       int timeout);
int MsGetProfileValueBuf(const VUN_UTF16* name, VUN_UTF16* value, int* size, unsigned char* requestBuf,
                         int* requestLen);
int MsSetService(const VUN_UTF16* name, unsigned char service, unsigned char answer, int timeout);
int MsRSetService(int handle, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout);
int MsSetServiceBuf(const VUN_UTF16* name, unsigned char service, unsigned char* requestBuf, int* requestLen);
int MsGetService(const VUN_UTF16* name, int max, int* count, unsigned char* services, unsigned char answer,
                 int timeout);
int MsRGetService(int handle, const VUN_UTF16* name, int max, int* count, unsigned char* services,
                  unsigned char answer, int timeout);
int MsGetServiceBuf(const VUN_UTF16* name, unsigned char* requestBuf, int* requestLen);
int MsDelService(const VUN_UTF16* name, unsigned char service, unsigned char answer, int timeout);
int MsRDelService(int handle, const VUN_UTF16* name, unsigned char service, unsigned char answer,
                  int timeout);
int MsDelServiceBuf(const VUN_UTF16* name, unsigned char service, unsigned char* requestBuf, int* requestLen);

// ======== access checks, server states, TCP information, host names
//
// MS_CHECK_ACL: 4 bytes (version 1), or 24 with a host's address at 8..23
// (version 2); the result at reply bytes 4..5 is returned: 0 allowed,
// MSOP_ACCESS_DENIED with the server's text (allocated, the caller frees
// it with free), MSOP_FILENOTFOUND no list. The states are the server's
// parameters "ms_state", "ms_suspended", "ms_subsystem_state" and
// "ms_subsystem_ext_visible". TCP information is the property INFO (text
// of 1..3999 units, always MS_REQUEST), the host name of a client the
// property HOSTNAME (1076 bytes, at most 1024 units).

int MsIIsAllowed(MS_CONNECTION* conn, const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer,
                 int timeout);
// Reads "ms_suspended" within the connection's ms_timeL: its low byte.
int MsIIsSystemSuspended(MS_CONNECTION* conn, unsigned char* flag);
// *flag 1 when "ms_subsystem_state" reads 1, else 0.
int MsIIsSubsystemActive(MS_CONNECTION* conn, unsigned char answer, int timeout, unsigned char* flag);
int MsISetTcpInfo(MS_CONNECTION* conn, const VUN_UTF16* text, unsigned char answer, int timeout);
int MsIDelTcpInfo(MS_CONNECTION* conn, unsigned char answer, int timeout);
// The client's text, allocated (the caller frees it with free).
int MsIGetTcpInfo(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16** text, unsigned char answer,
                  int timeout);
int MsISetHostnameForClient(MS_CONNECTION* conn, const VUN_UTF16* name, const VUN_UTF16* hostname,
                            unsigned char answer, int timeout);

int MsIsAllowed(VUN_UTF16** text, unsigned char answer, int timeout);
int MsRIsAllowed(int handle, VUN_UTF16** text, unsigned char answer, int timeout);
int MsIsClientAllowed(const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer, int timeout);
int MsRIsClientAllowed(int handle, const VUN_UTF16* host, VUN_UTF16** text, unsigned char answer,
                       int timeout);
int MsGetState(VUN_UTF16* value, int* size, unsigned char answer, int timeout);
int MsRGetState(int handle, VUN_UTF16* value, int* size, unsigned char answer, int timeout);
int MsIsSystemSuspended(unsigned char* flag);
int MsRIsSystemSuspended(int handle, unsigned char* flag);
// An empty text deletes the information.
int MsSetTcpInfo(const VUN_UTF16* text, unsigned char answer, int timeout);
int MsRSetTcpInfo(int handle, const VUN_UTF16* text, unsigned char answer, int timeout);
int MsDelTcpInfo(unsigned char answer, int timeout);
int MsRDelTcpInfo(int handle, unsigned char answer, int timeout);
int MsGetTcpInfo(const VUN_UTF16* name, VUN_UTF16** text, unsigned char answer, int timeout);
int MsRGetTcpInfo(int handle, const VUN_UTF16* name, VUN_UTF16** text, unsigned char answer, int timeout);
int MsActivateSubsystem(unsigned char answer, int timeout);
int MsRActivateSubsystem(int handle, unsigned char answer, int timeout);
int MsSwitchExternalVisibility(unsigned char answer, int timeout);
int MsRSwitchExternalVisibility(int handle, unsigned char answer, int timeout);
int MsIsSubsystemActive(unsigned char answer, int timeout, unsigned char* flag);
int MsRIsSubsystemActive(int handle, unsigned char answer, int timeout, unsigned char* flag);
int MsSetHostnamePropertyForClient(const VUN_UTF16* name, const VUN_UTF16* hostname, unsigned char answer,
                                   int timeout);
int MsRSetHostnamePropertyForClient(int handle, const VUN_UTF16* name, const VUN_UTF16* hostname,
                                    unsigned char answer, int timeout);
// ======== logon entries
//
// MS_SET_LOGON (43), MS_GET_LOGON (44) and MS_DEL_LOGON (45), head version
// 1, charset 3, each carrying one MS_LOGON_1: protocol (2 bytes), port (2),
// IPv4 address (4), then name, protname, host and misc, each a 16-bit length
// and that many bytes (at most 128, 128, 256, 256), an optional IPv6 block
// (the length 16 and the node address) and the end mark 0xFFFF. Requests:
// at most 680 bytes (set), 150 (get), 22 (delete). Protocols 0 and 1 are the
// logon groups' entries: they can be read and deleted, not set. Texts the
// network code page cannot carry are refused with MSOP_EINVAL (24), nothing
// sent; so is a protocol out of range.
inline constexpr int MS_LOGON_MAX_LEN = 804;  // one MS_LOGON_1
inline constexpr int MS_LOGON_REQUEST_LEN = 1040;

// Writes an entry at out (room for MS_LOGON_MAX_LEN bytes); node and ipv4
// may be null, texts null for none. The bytes written, end mark included,
// or MSEINVAL for a text outside the network code page.
int MsIBuildLogonData(unsigned char* out, const VUN_UTF16* name, int protocol, uint16_t port,
                      const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, const VUN_UTF16* protname,
                      const VUN_UTF16* host, const VUN_UTF16* misc);
// Reads the entry in the len bytes at entry into the outputs that are given
// (host and misc: min(length, size - 1) characters and a terminator; the
// node address is the IPv4-mapped address unless an IPv6 block follows).
// The outputs are written only when the entry is whole within len: else
// MSEHEADERINCOMPLETE. text and textSize are not used. 0.
int MsIExtractLogon(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                    VUN_UTF16* host, int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                    VUN_UTF16* misc, int miscSize);
int MsExtractLogon(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                   VUN_UTF16* host, int hostSize, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc,
                   int miscSize);
int MsExtractLogon2(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                    VUN_UTF16* host, int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                    VUN_UTF16* misc, int miscSize);
int MsExtractLogonV4(const unsigned char* entry, int len, int* protocol, VUN_UTF16* text, int textSize,
                     VUN_UTF16* host, int hostSize, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                     int miscSize);

// Set: protocol 2 to 37. The plain forms require the node address and fill
// the IPv4 field from an IPv4-mapped one; the 2 forms send each address
// given; the V4 forms only the IPv4 address (no IPv6 block).
int MsISetLogon(MS_CONNECTION* conn, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc,
                unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);
int MsSetLogon(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
               uint16_t port, const VUN_UTF16* misc, unsigned char answer, int timeout);
int MsRSetLogon(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                const NI_NODEADDR* node, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
                int timeout);
int MsSetLogonV2(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
                 const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
                 int timeout);
int MsRSetLogonV2(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                  const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc,
                  unsigned char answer, int timeout);
int MsRSetLogon2(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                 const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc,
                 unsigned char answer, int timeout);
int MsSetLogonV4(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_IPv4ADDR* ipv4,
                 uint16_t port, const VUN_UTF16* misc, unsigned char answer, int timeout);
int MsRSetLogonV4(int handle, int protocol, const VUN_UTF16* protname, const VUN_UTF16* host,
                  const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc, unsigned char answer,
                  int timeout);
// Request only; MsSetLogonBuf accepts a missing node address.
int MsSetLogonBuf(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
                  uint16_t port, const VUN_UTF16* misc, unsigned char* requestBuf, int* requestLen);
int MsSetLogon2Buf(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_NODEADDR* node,
                   const NI_IPv4ADDR* ipv4, uint16_t port, const VUN_UTF16* misc, unsigned char* requestBuf,
                   int* requestLen);
int MsSetLogonV4Buf(int protocol, const VUN_UTF16* protname, const VUN_UTF16* host, const NI_IPv4ADDR* ipv4,
                    uint16_t port, const VUN_UTF16* misc, unsigned char* requestBuf, int* requestLen);

// Delete: protocol 0 to 37; the request is exactly 22 bytes.
int MsIDelLogon(MS_CONNECTION* conn, int protocol, unsigned char answer, int timeout,
                unsigned char* requestBuf, int* requestLen);
int MsDelLogon(int protocol, unsigned char answer, int timeout);
int MsRDelLogon(int handle, int protocol, unsigned char answer, int timeout);
int MsDelLogonBuf(int protocol, unsigned char* requestBuf, int* requestLen);

// Get: the entry of a named server (or "*": the next server offering the
// protocol, or a group) into the outputs given; sizes in units, terminator
// included. The outputs are written only on 0. Results: 0; MSOP_EINVAL (no
// name, protocol out of range; the next-server forms take 2 to 37 only);
// the server's refusal (MSOP_NOTSET: no such entry); MSEHEADERINCOMPLETE
// for a reply that does not hold a whole entry; the exchange's codes.
int MsIGetLogon(MS_CONNECTION* conn, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                int miscSize, unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);
int MsGetLogon(const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host, int hostSize,
               NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer,
               int timeout);
int MsRGetLogon(int handle, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                int hostSize, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc, int miscSize,
                unsigned char answer, int timeout);
int MsGetLogon2(const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host, int hostSize,
                NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize,
                unsigned char answer, int timeout);
int MsRGetLogon2(int handle, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                 int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                 int miscSize, unsigned char answer, int timeout);
int MsGetLogonV4(const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host, int hostSize,
                 NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer,
                 int timeout);
int MsRGetLogonV4(int handle, const VUN_UTF16* name, int protocol, VUN_UTF16* text, VUN_UTF16* host,
                  int hostSize, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc, int miscSize,
                  unsigned char answer, int timeout);
int MsGetLogonBuf(const VUN_UTF16* name, int protocol, unsigned char* requestBuf, int* requestLen);
int MsGetNextLogon(int protocol, VUN_UTF16* host, int hostSize, NI_NODEADDR* node, uint16_t* port,
                   VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout);
int MsGetNextLogon2(int protocol, VUN_UTF16* host, int hostSize, NI_NODEADDR* node, NI_IPv4ADDR* ipv4,
                    uint16_t* port, VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout);
int MsGetNextLogonV4(int protocol, VUN_UTF16* host, int hostSize, NI_IPv4ADDR* ipv4, uint16_t* port,
                     VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout);
int MsGetLogonGroup(const VUN_UTF16* group, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* misc, int miscSize,
                    unsigned char answer, int timeout);
int MsGetLogonGroup2(const VUN_UTF16* group, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                     VUN_UTF16* misc, int miscSize, unsigned char answer, int timeout);
int MsGetLogonGroupV4(const VUN_UTF16* group, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* misc,
                      int miscSize, unsigned char answer, int timeout);
// A group's SNC entry (protocol 1): its misc text's first blank-delimited
// word into word, the rest of its line (blanks kept) into snc; each buffer
// gets min(token, size) units, terminated only when fewer than size.
int MsIGetLogonGroupSnc(MS_CONNECTION* conn, const VUN_UTF16* group, NI_NODEADDR* node, NI_IPv4ADDR* ipv4,
                        uint16_t* port, VUN_UTF16* word, int wordSize, VUN_UTF16* snc, int sncSize,
                        unsigned char answer, int timeout);
int MsGetLogonGroupSnc(const VUN_UTF16* group, NI_NODEADDR* node, uint16_t* port, VUN_UTF16* word,
                       int wordSize, VUN_UTF16* snc, int sncSize, unsigned char answer, int timeout);
int MsGetLogonGroupSnc2(const VUN_UTF16* group, NI_NODEADDR* node, NI_IPv4ADDR* ipv4, uint16_t* port,
                        VUN_UTF16* word, int wordSize, VUN_UTF16* snc, int sncSize, unsigned char answer,
                        int timeout);
int MsGetLogonGroupSncV4(const VUN_UTF16* group, NI_IPv4ADDR* ipv4, uint16_t* port, VUN_UTF16* word,
                         int wordSize, VUN_UTF16* snc, int sncSize, unsigned char answer, int timeout);

// ======== host names and system ID
//
// MS_GET_PROPERTY with MS_PROPERTY_FQN (96 bytes, head version 1, charset
// 0): the name asked about (at most 40 characters) at 48..87, the kind at 88
// (1 group, 2 server, 3 address), the RFC switch at 89, the port at 92..93.
// Always a request (no answer with timeout -2: MSOP_EINVAL). The reply's
// 90..91 = 19 says no name is set (MSOP_NOTSET); its port at 92..93, the
// host length n at 94..95, the host at 96. size is the longest host the
// caller takes (its buffer holds size + 1 units): a longer one MSOP_TOOSMALL
// (34), one above 1024 MSOP_EINVAL, one past the reply MSEHEADERINCOMPLETE,
// the buffers unchanged. The groups' forms send *port and replace it by the
// reply's; the server-name form sends 0 and hands out none.
int MsIGetHostname(MS_CONNECTION* conn, const VUN_UTF16* name, unsigned char rfc, unsigned char kind,
                   VUN_UTF16* host, uint16_t size, uint16_t* port, unsigned char answer, int timeout);
int MsGetHostname4GroupRfc(const VUN_UTF16* group, VUN_UTF16* host, uint16_t size, uint16_t* port,
                           unsigned char answer, int timeout);
int MsRGetHostname4GroupRfc(int handle, const VUN_UTF16* group, VUN_UTF16* host, uint16_t size,
                            uint16_t* port, unsigned char answer, int timeout);
int MsGetHostname4GroupGui(const VUN_UTF16* group, VUN_UTF16* host, uint16_t size, uint16_t* port,
                           unsigned char answer, int timeout);
int MsRGetHostname4GroupGui(int handle, const VUN_UTF16* group, VUN_UTF16* host, uint16_t size,
                            uint16_t* port, unsigned char answer, int timeout);
int MsGetHostname4Servername(const VUN_UTF16* server, VUN_UTF16* host, uint16_t size, unsigned char answer,
                             int timeout);
int MsRGetHostname4Servername(int handle, const VUN_UTF16* server, VUN_UTF16* host, uint16_t size,
                              unsigned char answer, int timeout);
int MsGetHostname4IpadrPort(const VUN_UTF16* address, uint16_t port, VUN_UTF16* host, uint16_t size,
                            unsigned char answer, int timeout);
int MsRGetHostname4IpadrPort(int handle, const VUN_UTF16* address, uint16_t port, VUN_UTF16* host,
                             uint16_t size, unsigned char answer, int timeout);

// MS_GET_SID (12 bytes, head {78, 0, 1, 3}): the 8-character system ID from
// reply bytes 4..11 and a terminator into buffer (9 units). A reply under
// 12 bytes is MSEHEADERINCOMPLETE, the buffer unchanged.
int MsIGetSID(MS_CONNECTION* conn, VUN_UTF16* buffer, unsigned char answer, int timeout);
int MsGetSID(VUN_UTF16* buffer, unsigned char answer, int timeout);

// ======== security keys and client names by address
//
// MS_SET_SECURITY_KEY (7), MS_GET_SECURITY_KEY (8), MS_GET_SECURITY_KEY2 (9)
// and MS_IP_PORT_TO_NAME (70). Keys are SNC names of up to 256 characters.
// The key and the name handed out point into the connection's results
// (MsIOpResults): valid until the next call of the same operation on that
// connection, through a detach, until the slot is deleted. Outputs are
// written only on 0; a reply that does not hold what is read (a key field,
// a name and its length) is MSEHEADERINCOMPLETE. Names and keys sent that
// the network code page cannot carry are MSOP_EINVAL, nothing sent.

// 300 bytes {7, 0, 1, 0}: client name at 4..43, key at 44..299. Traced
// (success or failure) whether an answer is awaited or not.
int MsISetMySecurityKey(MS_CONNECTION* conn, const VUN_UTF16* client, const VUN_UTF16* key,
                        unsigned char answer, int timeout);
int MsSetMySecurityKey(const VUN_UTF16* client, const VUN_UTF16* key, unsigned char answer, int timeout);
int MsRSetMySecurityKey(int handle, const VUN_UTF16* client, const VUN_UTF16* key, unsigned char answer,
                        int timeout);
// 300 bytes {8, 0, 1, 11}: client name at 4..43. The key from reply bytes
// 24..279 when the reply's version is 1 and its charset 11, else 44..299.
int MsIGetSecurityKeyByName(MS_CONNECTION* conn, const VUN_UTF16* client, VUN_UTF16** key,
                            unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen);
int MsGetSecurityKeyByName(const VUN_UTF16* client, VUN_UTF16** key, unsigned char answer, int timeout);
int MsRGetSecurityKeyByName(int handle, const VUN_UTF16* client, VUN_UTF16** key, unsigned char answer,
                            int timeout);
int MsGetSecurityKeyByNameBuf(const VUN_UTF16* client, unsigned char* requestBuf, int* requestLen);
// 282 bytes {9, 0, 2, 0}: IPv4 address at 4..7 (zero when none), port at
// 8..9, node address at 266..281 (zero when none); the key from reply bytes
// 10..265. The plain forms send an IPv4-mapped node address's IPv4 form
// too; the 2 forms both as given; the V4 forms the IPv4 address only.
int MsIGetSecurityKeyByIpAdr(MS_CONNECTION* conn, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4,
                             uint16_t port, VUN_UTF16** key, unsigned char answer, int timeout,
                             unsigned char* requestBuf, int* requestLen);
int MsGetSecurityKeyByIpAdr(const NI_NODEADDR* node, uint16_t port, VUN_UTF16** key, unsigned char answer,
                            int timeout);
int MsRGetSecurityKeyByIpAdr(int handle, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** key,
                             unsigned char answer, int timeout);
int MsGetSecurityKeyByIpAdrBuf(const NI_NODEADDR* node, uint16_t port, unsigned char* requestBuf,
                               int* requestLen);
int MsGetSecurityKeyByIpAdr2(const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key,
                             unsigned char answer, int timeout);
int MsRGetSecurityKeyByIpAdr2(int handle, const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                              VUN_UTF16** key, unsigned char answer, int timeout);
int MsGetSecurityKeyByIpAdr2Buf(const NI_NODEADDR* node, const NI_IPv4ADDR* ipv4, uint16_t port,
                                unsigned char* requestBuf, int* requestLen);
int MsGetSecurityKeyByIpAdrV4(const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key, unsigned char answer,
                              int timeout);
int MsRGetSecurityKeyByIpAdrV4(int handle, const NI_IPv4ADDR* ipv4, uint16_t port, VUN_UTF16** key,
                               unsigned char answer, int timeout);
int MsGetSecurityKeyByIpAdrV4Buf(const NI_IPv4ADDR* ipv4, uint16_t port, unsigned char* requestBuf,
                                 int* requestLen);
// 27 bytes. Version 2 (version 0 or 2 asked): {70, 0, 2, 0}, node address
// at 4..19, port at 20..21; the reply's name length at 22..25 and the name
// at 26. A reply of another version is asked again, once, in version 1:
// {70, 0, 1, 0}, the node address's last four bytes at 4..7, port at 8..9;
// length at 10..13, name at 14. A length below 0 or past the reply:
// MSEHEADERINCOMPLETE. No node address: MSOP_EINVAL, nothing sent.
// MSENOMEM when the name's buffer cannot be had (the last name is gone).
int MsIGetNameByIpAdr(MS_CONNECTION* conn, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name,
                      unsigned char answer, int timeout, unsigned char* requestBuf, int* requestLen,
                      unsigned char version);
int MsGetNameByIpAdr(const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name, unsigned char answer,
                     int timeout);
int MsRGetNameByIpAdr(int handle, const NI_NODEADDR* node, uint16_t port, VUN_UTF16** name,
                      unsigned char answer, int timeout);
int MsGetNameByIpAdrBuf(const NI_NODEADDR* node, uint16_t port, unsigned char* requestBuf, int* requestLen);

// ======== dump requests and the FQDN server and group lists
//
// MS_DUMP_INFO (52 bytes, {30, 0, 1, 3}): option at 4, at 8..9 0xFFFF with
// a name (at most 40 characters at 12..51) or the entry number, the kind
// (1 to 32) at 10..11. The reply's text goes into the connection's dump text
// (MS_DUMP_TEXT_LEN units and a terminator, valid until the next dump on
// the connection); *length is the reply's length, head included. Results:
// 0; MSOP_EINVAL (name above 40 characters or outside the network code
// page); MSOP_UNKNOWN_DUMP_REQ (kind); the exchange's codes; MSENOMEM.
inline constexpr int MS_DUMP_TEXT_LEN = 32001;
int MsIDump(MS_CONNECTION* conn, const VUN_UTF16* name, int entry, int kind, unsigned char option,
            VUN_UTF16** text, int* length, unsigned char answer, int timeout, unsigned char* requestBuf,
            int* requestLen);
int MsDump(const VUN_UTF16* name, int entry, int kind, VUN_UTF16** text, int* length, unsigned char answer,
           int timeout);
int MsRDump(int handle, const VUN_UTF16* name, int entry, int kind, VUN_UTF16** text, int* length,
            unsigned char answer, int timeout);
int MsDump2(const VUN_UTF16* name, int entry, int kind, unsigned char option, VUN_UTF16** text, int* length,
            unsigned char answer, int timeout);
int MsRDump2(int handle, const VUN_UTF16* name, int entry, int kind, unsigned char option, VUN_UTF16** text,
             int* length, unsigned char answer, int timeout);
int MsDumpBuf(const VUN_UTF16* name, int entry, int kind, unsigned char* requestBuf, int* requestLen);
int MsDump2Buf(const VUN_UTF16* name, int entry, int kind, unsigned char option, unsigned char* requestBuf,
               int* requestLen);

inline constexpr int MS_ASNAME_UNITS = 41;
inline constexpr int MS_GROUP_UNITS = 21;
inline constexpr int MS_FQDN_HOST_UNITS = 1024;
inline constexpr int MS_VUNSRV_UNITS = 41;
inline constexpr int MS_SNC_UNITS = 256;

// One application server, one logon group (texts terminated).
struct MS_ASENTRY2 {
    VUN_UTF16 asname[MS_ASNAME_UNITS];
    VUN_UTF16 hostname[MS_FQDN_HOST_UNITS];
    uint16_t port;
    VUN_UTF16 vunsrv[MS_VUNSRV_UNITS];
    VUN_UTF16 snc[MS_SNC_UNITS];
};
struct MS_CLENTRY2 {
    VUN_UTF16 group[MS_GROUP_UNITS];
    VUN_UTF16 hostname[MS_FQDN_HOST_UNITS];
    uint16_t port;
    VUN_UTF16 snc[MS_SNC_UNITS];
};

// Lines: "ASNAME=%s|HOSTNAME=%s|PORT=%d|VUNSRV=%s|SNC=%s" and
// "GROUP=%s|HOSTNAME=%s|PORT=%d|SNC=%s". Writers: 0 (*length the units
// written), 1 a missing argument, 2 the line does not fit (*length -1).
// Parsers (the line split in place): the tokens in any order, other keys
// ignored, the first occurrence of a key wins, an empty value is missing;
// 0, 1 a missing argument, 2 a value too long for its field or a key inside
// a token, 3 a name, host or port missing or a port that is not a decimal
// number of 0..65535. The port out is written only on 0.
int MsSerializeApplListSingle(VUN_UTF16* buffer, int size, int* length, const VUN_UTF16* asname,
                              const VUN_UTF16* hostname, uint16_t port, const VUN_UTF16* vunsrv,
                              const VUN_UTF16* snc);
int MsSerializeLgListSingle(VUN_UTF16* buffer, int size, int* length, const VUN_UTF16* group,
                            const VUN_UTF16* hostname, uint16_t port, const VUN_UTF16* snc);
int MsDeserializeApplListSingle(VUN_UTF16* line, VUN_UTF16* asname, int asnameSize, VUN_UTF16* hostname,
                                int hostSize, VUN_UTF16* vunsrv, int vunsrvSize, uint16_t* port,
                                VUN_UTF16* snc, int sncSize);
int MsDeserializeLgListSingle(VUN_UTF16* line, VUN_UTF16* group, int groupSize, VUN_UTF16* hostname,
                              int hostSize, uint16_t* port, VUN_UTF16* snc, int sncSize);

// A dump text (split in place) into a new array, one record a line that
// parses (the others dropped); *array null when none did. 0 or MSENOMEM
// (nothing handed out).
int MsIParseApplList(VUN_UTF16* text, MS_ASENTRY2** array, int* count);
int MsIParseLgList(VUN_UTF16* text, MS_CLENTRY2** array, int* count);

// The lists: dump kind 29 / 31 (gui 1) or 30 / 32 with option 2. The array
// is allocated for the caller, who frees it with free (null with count 0
// when no line parsed or the reply holds under 40 / 30 bytes). Results: 0;
// MSOP_EINVAL (no array or count out); the dump's code (no array); MSENOMEM
// (no array).
int MsClientListFQDN(MS_CONNECTION* conn, MS_ASENTRY2** array, int* count, unsigned char gui, int timeout,
                     unsigned char answer);
int MsGroupListFQDN(MS_CONNECTION* conn, MS_CLENTRY2** array, int* count, unsigned char gui, int timeout,
                    unsigned char answer);
int MsClientListGui(MS_ASENTRY2** array, int* count, int timeout, unsigned char answer);
int MsRClientListGui(int handle, MS_ASENTRY2** array, int* count, int timeout, unsigned char answer);
int MsClientListRfc(MS_ASENTRY2** array, int* count, int timeout, unsigned char answer);
int MsRClientListRfc(int handle, MS_ASENTRY2** array, int* count, int timeout, unsigned char answer);
int MsGroupListGui(MS_CLENTRY2** array, int* count, int timeout, unsigned char answer);
int MsRGroupListGui(int handle, MS_CLENTRY2** array, int* count, int timeout, unsigned char answer);
int MsGroupListRfc(MS_CLENTRY2** array, int* count, int timeout, unsigned char answer);
int MsRGroupListRfc(int handle, MS_CLENTRY2** array, int* count, int timeout, unsigned char answer);

// ======== message-server admin requests (admin blocks)
//
// Builders: a new request block of the calling thread (AdWriteRec mode 1,
// after the self-identification record) with one record: AD_PROFILE or
// AD_PROFILE2 with the name's first 100 characters, AD_TIMEINFO, or
// AD_MSGSERVER with body bytes 5, 0, 4, 3. 0, or AdWriteRec's ADE* code
// (nothing to send). flag is not used.
struct AD_BLOCK;
int MsAdProfile(AD_BLOCK** block, int* len, const VUN_UTF16* name, int flag);
int MsAdProfile2(AD_BLOCK** block, int* len, const VUN_UTF16* name, int flag);
int MsAdTimeInfo(AD_BLOCK** block, int* len);
int MsAdClientList(AD_BLOCK** block, int* len);
// Body byte 2 into *value, body + 4 into *data: 0, MSOP_EINVAL for a null.
int MsAdRetClientEntry(const unsigned char* body, const unsigned char** data, unsigned char* value);

// A profile value (AD_PROFILE: "name=value", AD_PROFILE2: the value) into
// value of size units, terminated; records with errcode 3 continue it. The
// block is sent under a key of zeros and its answer awaited ms_timeL: none
// (or only wake-ups) gives MSENOMSG with the connection detached, since a
// late block would answer the next request. Results: the last record's
// errcode (0, 3, or that of a record passed over); 6 (not found, the buffer
// as it was); MSOP_TOOSMALL with value empty when it does not fit;
// MSOP_EINVAL for a missing argument; MSEHEADERINCOMPLETE for a block
// without records; the ADE* code of a block that cannot be built or read;
// the send's and receive's codes.
int MsIAdGetProfileValue(MS_CONNECTION* conn, const VUN_UTF16* name, VUN_UTF16* value, int size,
                         unsigned char opcode);
int MsAdGetProfileValue(const VUN_UTF16* name, VUN_UTF16* value, int size);
int MsAdGetProfileValue2(const VUN_UTF16* name, VUN_UTF16* value, int size);
// The time information's first record: characters 0..10 as a number into
// *number1, 11..24 into text14 and 25..30 into text6 (no terminators),
// 31..41 as a number into *number2, each when given and the record's
// errcode is 0, 3 or 6; the result is that errcode, or a code as above.
int MsIAdGetTimeInfo(MS_CONNECTION* conn, VUN_UTF16* text14, int64_t* number1, VUN_UTF16* text6,
                     int* number2);
int MsAdGetTimeInfo(VUN_UTF16* text14, int64_t* number1, VUN_UTF16* text6, int* number2);

// The statistics record (network form, MS_STAT_NET_LEN bytes) as lines of
// text into buffer of *len units: whole lines while they fit, always
// terminated; *len and the result the units written + 1. MSOP_EINVAL for a
// null argument or *len below 1.
inline constexpr int MS_STAT_NET_LEN = 1276;
int MsCnvtStatistik2Buffer(const unsigned char* record, VUN_UTF16* buffer, int* len);
// One counter line ("%-20.20s : " and the value) of a 4-part (16 bytes) or a
// 2-part counter (8 bytes; nothing for zero) into buffer of room units: the
// units written, 0 when nothing was.
int MsPrintDOV15_4(VUN_UTF16* buffer, int room, const unsigned char* counter, const VUN_UTF16* label);
int MsPrintDOV15_2(VUN_UTF16* buffer, int room, const unsigned char* counter, const VUN_UTF16* label);
