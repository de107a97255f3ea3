// Names and messages of the client's codes and of the protocol's small
// numbers, against tables typed here: the edge cases, then a walk over every
// value 0..255 (and -255..-1 for the return codes) of every table.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "ms/ms.h"
#include "ms/ms_fixture.h"

namespace {

using ms_test::U16;
using ms_test::U8;

// "N NAME N NAME ..." as a map.
std::map<int, std::string> Pairs(const std::string& text) {
    // The stream skips any run of whitespace, so an entry may be split between literals, but
    // adjacent literals join with nothing in between. A literal that is followed by another must
    // therefore end in a space. Without it "MSEWRONGTYPE" and "-8" would fuse into one name, the
    // next word would fail to parse as a number, and the rest of the table would be dropped.
    std::map<int, std::string> out;
    std::istringstream in(text);
    int n;
    // A name is a single token, so it cannot contain a space.
    std::string name;
    while (in >> n >> name) out[n] = name;
    // The loop ends at the first failed read, whether that is the end of the text or a bad number,
    // and neither is reported. A repeated number keeps its last name. A repeated name is fine.
    return out;
}

// Codes between -45 and -99 have no entry, nor does anything below -104. A missing entry is itself
// an expectation: the walk then wants the decimal number, such as "-50" for -50.
const std::map<int, std::string> kReturnCodes = Pairs(
    "-1 MSEINTERN -2 MSENOMSG -3 MSEINVAL -4 MSENOTFOUND -5 MSEWAKEUP -6 MSEWRONGNAME -7 MSEWRONGTYPE "
    "-8 MSEPARTNERDIED -9 MSEPARTNERUNKNOWN -10 MSENOTUNIQUE -11 MSEMSGDESTROYED -12 MSEWRONGVERSION "
    "-13 MSEREPLYTOOLARGE -14 MSESHUTDOWN -15 MSENOSLOTFREE -16 MSESOCKTOOLARGE -17 MSEADMIN "
    "-18 MSEREADINCOMPLETE -19 MSEWRITEINCOMPLETE -20 MSEACCESSDENIED -21 MSETYPESNOTALLOWED "
    "-22 MSEHEADERINCOMPLETE -23 MSENOMEM -24 MSEVARBUF -25 MSESOFTSHUTDOWN -26 MSEDUPKEY "
    "-27 MSESNDTYPEFAILED -28 MSEMOREDATA -29 MSEWRONGSERVER -30 MSEINVHDL -31 MSEALREADYINIT -32 MSENOTINIT "
    "-33 MSETESTSOFTSHUTDOWN -34 MSEINCOMPATIBLEKERNEL -35 MSECONNECTFAILED -36 MSEREADFAILED "
    "-37 MSECLIENTVERSREQUIRED -38 MSERESTART -39 MSESUSPEND -40 MSERESUME -41 MSEINUSE -42 MSENOTATTACHED "
    "-43 MSESSLLAYER -44 MSERESETSUBSYSTEM -100 MSENILAYER -101 MSENIQUEUE -102 MSENISELREAD "
    "-103 MSENISELWRITE -104 MSERECONNECTION");

// The non-negative half of what MsErrorText is expected to name. The numbers run without a gap
// from 0 to 35, so 36 is the first one expected back as digits.
const std::map<int, std::string> kOpcodeResults = Pairs(
    "0 MSOP_OK 1 MSOP_UNKNOWN_OPCODE 2 MSOP_NOMEM 3 MSOP_SECURITY_KEY_NOTSET 4 MSOP_UNKNOWN_CLIENT "
    "5 MSOP_ACCESS_DENIED 6 MSOP_REQUEST_REQUIRED 7 MSOP_NAME_REQUIRED 8 MSOP_GET_HWID_FAILED 9 "
    "MSOP_SEND_FAILED "
    "10 MSOP_UNKNOWN_DOMAIN 11 MSOP_UNKNOWN_SERVER 12 MSOP_NO_DOMAIN_SERVER 13 MSOP_INVALID_URL "
    "14 MSOP_UNKNOWN_DUMP_REQ 15 MSOP_FILENOTFOUND 16 MSOP_UNKNOWN_RELOAD_REQ 17 MSOP_FILENOTDEFINED "
    "18 MSOP_CONVERT_FAILED 19 MSOP_NOTSET 20 MSOP_COUNTER_EXCEEDED 21 MSOP_COUNTER_NOTFOUND "
    "22 MSOP_COUNTER_DELETED 23 MSOP_COUNTER_EXISTS 24 MSOP_EINVAL 25 MSOP_NO_J2EE_CLUSTERNODE "
    "26 MSOP_UNKNOWN_PROPERTY 27 MSOP_UNKNOWN_VERSION 28 MSOP_ICTERROR 29 MSOP_KERNEL_INCOMPATIBLE "
    "30 MSOP_NIACLCREATE_FAILED 31 MSOP_NIACLSYNTAX_ERROR 32 MSOP_CLIENT_VER_REQUIRED 33 MSOP_RESTART "
    "34 MSOP_TOOSMALL 35 MSOP_CLONED");

const std::map<int, std::string> kFlags = Pairs("1 MS_ONE_WAY 2 MS_REQUEST 3 MS_REPLY 4 MS_ADMIN");

// 11 is left out on purpose of the check: for this table an unnamed value must give a dash padded
// with spaces, not its number.
const std::map<int, std::string> kIflags = Pairs(
    "1 MS_SEND_NAME 2 MS_SEND_TYPE 3 MS_LOGIN 4 MS_LOGOUT 5 MS_ADM_OPCODES 6 MS_MOD_MSGTYPES "
    "7 MS_SEND_TYPE_ONCE 8 MS_LOGIN_2 9 MS_MOD_STATE 10 MS_J2EE_LOGIN 12 MS_J2EE_SEND_TO_CLUSTERID "
    "13 MS_J2EE_SEND_BROADCAST 14 MS_SEND_TYPE_ACK 15 MS_J2EE_LOGIN_2 16 MS_SEND_SERVICE 17 MS_J2EE_LOGIN_3 "
    "18 MS_J2EE_LOGIN_4");

const std::map<int, std::string> kParams =
    Pairs("1 MSP_TIMEOUT_SHORT 2 MSP_TIMEOUT_LONG 3 MSP_BUFFER_LN 4 MSP_TIMEOUT_RETRY 5 MSP_SSL");

// 0 and 72 have no entry, so MsOpcodeText must print them as "0" and "72". Adding a name here
// changes what the walk demands for that value.
const std::map<int, std::string> kOpcodes = Pairs(
    "1 MS_SERVER_CHG 2 MS_SERVER_ADD 3 MS_SERVER_SUB 4 MS_SERVER_MOD 5 MS_SERVER_LST 6 MS_CHANGE_IP "
    "7 MS_SET_SECURITY_KEY 8 MS_GET_SECURITY_KEY 9 MS_GET_SECURITY_KEY2 10 MS_GET_HWID 11 MS_INCRE_TRACE "
    "12 MS_DECRE_TRACE 13 MS_RESET_TRACE 14 MS_ACT_STATISTIC 15 MS_DEACT_STATISTIC 16 MS_RESET_STATISTIC "
    "17 MS_GET_STATISTIC 18 MS_DUMP_NIBUFFER 19 MS_RESET_NIBUFFER 20 MS_OPEN_REQ_LST 21 MS_SERVER_INFO "
    "22 MS_SERVER_LIST 23 MS_SERVER_ENTRY 24 MS_DOMAIN_INFO 25 MS_DOMAIN_LIST 26 MS_DOMAIN_ENTRY "
    "27 MS_MAP_URL_TO_ADDR 28 MS_GET_CODEPAGE 29 MS_SOFT_SHUTDOWN 30 MS_DUMP_INFO 31 MS_FILE_RELOAD "
    "32 MS_RESET_DOMAIN_CONN 33 MS_NOOP 34 MS_SET_TXT 35 MS_GET_TXT 36 MS_COUNTER_CREATE 37 "
    "MS_COUNTER_DELETE "
    "38 MS_COUNTER_INCREMENT 39 MS_COUNTER_DECREMENT 40 MS_COUNTER_REGISTER 41 MS_COUNTER_GET "
    "42 MS_COUNTER_LST 43 MS_SET_LOGON 44 MS_GET_LOGON 45 MS_DEL_LOGON 46 MS_SERVER_DISC "
    "47 MS_SERVER_SHUTDOWN 48 MS_SERVER_SOFT_SHUTDOWN 49 MS_J2EE_CLUSTERNODE_CHG 50 MS_J2EE_CLUSTERNODE_ADD "
    "51 MS_J2EE_CLUSTERNODE_SUB 52 MS_J2EE_CLUSTERNODE_MOD 53 MS_J2EE_CLUSTERNODE_LST 54 MS_J2EE_SERVICE_REG "
    "55 MS_J2EE_SERVICE_UNREG 56 MS_J2EE_SERVICE_LST 57 MS_J2EE_SERVICE_ADD 58 MS_J2EE_SERVICE_SUB "
    "59 MS_J2EE_SERVICE_MOD 60 MS_J2EE_MOD_STATE 61 MS_J2EE_SERVICE_GET 62 MS_J2EE_SERVICE_REG2 "
    "63 MS_NITRACE_SETGET 64 MS_SERVER_LONG_LIST 65 MS_J2EE_DEBUG_ENABLE 66 MS_J2EE_DEBUG_DISABLE "
    "67 MS_SET_PROPERTY 68 MS_GET_PROPERTY 69 MS_DEL_PROPERTY 70 MS_IP_PORT_TO_NAME 71 MS_CHECK_ACL "
    "73 MS_SERVER_INC 74 MS_SERVER_TEST_SOFT_SHUTDOWN 75 MS_J2EE_RECONNECT_P1 76 MS_J2EE_RECONNECT_P2 "
    "77 MS_SERVER_LST_SUBSYSTEM 78 MS_GET_SID");

// Each name must begin with MS_LOGON_, because ShortLogon cuts that many characters off without
// looking at them. What remains must be unique, since the walk also turns the short name back into
// its number.
const std::map<int, std::string> kLogons = Pairs(
    "0 MS_LOGON_DIAG_LB 1 MS_LOGON_DIAG_LBS 2 MS_LOGON_DIAG 3 MS_LOGON_DIAGS 4 MS_LOGON_RFC 5 MS_LOGON_RFCS "
    "6 MS_LOGON_HTTP 7 MS_LOGON_HTTPS 8 MS_LOGON_FTP 9 MS_LOGON_SMTP 10 MS_LOGON_NNTP 11 MS_LOGON_DIAG_E "
    "12 MS_LOGON_DIAGS_E 13 MS_LOGON_RFC_E 14 MS_LOGON_RFCS_E 15 MS_LOGON_HTTP_E 16 MS_LOGON_HTTPS_E "
    "17 MS_LOGON_FTP_E 18 MS_LOGON_SMTP_E 19 MS_LOGON_NNTP_E 20 MS_LOGON_J2EE 21 MS_LOGON_J2EES "
    "22 MS_LOGON_J2EE_E 23 MS_LOGON_J2EES_E 24 MS_LOGON_P4 25 MS_LOGON_P4S 26 MS_LOGON_IIOP 27 "
    "MS_LOGON_IIOPS "
    "28 MS_LOGON_ROVA 29 MS_LOGON_TELNET 30 MS_LOGON_DEBUG 31 MS_LOGON_DPROXY 32 MS_LOGON_P4HTTP "
    "33 MS_LOGON_HTTPRI 34 MS_LOGON_HTTPSRI 35 MS_LOGON_J2EERI 36 MS_LOGON_J2EESRI 37 MS_LOGON_TRXNS");

const std::map<int, std::string> kAttachStates =
    Pairs("0 MS_AS_DETACHED 1 MS_AS_CONNECT 2 MS_AS_LOGIN 3 MS_AS_OLD_DETACHED 4 MS_AS_OLD_CONNECT");

// Serves as the expected table for both MsDumpText and MsIDumpText, so a change here applies to
// the two functions at once.
const std::map<int, std::string> kDumpKinds = Pairs(
    "1 MS_DUMP_MSADM 2 MS_DUMP_CON 3 MS_DUMP_PARAMS 4 MS_DUMP_ALL_CLIENTS 5 MS_DUMP_ALL_SERVER "
    "6 MS_DUMP_ALL_DOMAIN 7 MS_DUMP_DOMAIN_CONN 8 MS_DUMP_RELEASE 9 MS_DUMP_SIZEOF 10 MS_DUMP_FIADM "
    "11 MS_DUMP_FICON 12 MS_DUMP_COUNTER 13 MS_DUMP_STATISTIC 14 MS_DUMP_NIBUF 15 MS_DUMP_URLMAP "
    "16 MS_DUMP_URLPREFIX 17 MS_DUMP_URLHANDLER 18 MS_DUMP_NOSERVER 19 MS_DUMP_ACLINFO "
    "20 MS_DUMP_PERMISSION_TABLE 21 MS_DUMP_J2EE_CLUSTER_STAT 22 MS_DUMP_ACL_FILE_EXT 23 "
    "MS_DUMP_ACL_FILE_INT "
    "24 MS_DUMP_ACL_FILE_ADMIN 25 MS_DUMP_ACL_FILE_EXTBND 26 MS_DUMP_ACL_FILE_HTTP 27 MS_DUMP_ACL_FILE_HTTPS "
    "28 MS_DUMP_PROCESSINFO 29 MS_DUMP_SRVLIST_GUI 30 MS_DUMP_SRVLIST_RFC 31 MS_DUMP_GRPLIST_GUI "
    "32 MS_DUMP_GRPLIST_RFC");

// 0 and 32 share one name, so the text cannot be mapped back to a single number.
const std::map<int, std::string> kDomains = Pairs("0 KYT 1 J2EE 2 PARVEL 32 KYT");

// The numbers serve in two ways: as the value given to MsServiceText and as the bit position in
// the mask given to MsServiceText2. Values 11 to 253 and 255 are unnamed.
const std::map<int, std::string> kServices = Pairs(
    "0 NONE 1 KOSM 2 J2EE 3 KERNEL_UPDATE 4 SERVER_SUSPENDED 5 RECONNECT_PENDING 6 DEV_TRACE_ACTIVE "
    "7 NOLT_HDR_VER_2 8 SHUTDOWN_SYNC_1 9 SHUTDOWN_SYNC_2 10 NOLT_HDR_VER_3 254 SVER");

const std::map<int, std::string> kProperties =
    Pairs("1 TEXT 2 VHOST 3 IPADR 4 PARAM 5 SERVICE 6 DELALT 7 RELINFO 8 INFO 9 HOSTNAME 10 FQN");
const std::map<int, std::string> kFqnKinds = Pairs("1 FQN_LG 2 FQN_AS 3 FQN_IP");

const std::map<int, std::string> kReloadKinds = Pairs(
    "1 MS_RELOAD_CLIENT_TAB 2 MS_RELOAD_SERVER_TAB 3 MS_RELOAD_DOMAIN_TAB 4 MS_RELOAD_URLMAP "
    "5 MS_RELOAD_URLPREFIX 6 MS_RELOAD_ACL_INFO 7 MS_RELOAD_PERMISSION_TABLE 8 MS_RELOAD_STOC "
    "9 MS_RELOAD_ACL_FILE_EXT 10 MS_RELOAD_ACL_FILE_INT 11 MS_RELOAD_ACL_FILE_ADMIN 12 "
    "MS_RELOAD_ACL_FILE_EXTBND "
    "13 MS_RELOAD_ACL_FILE_HTTP 14 MS_RELOAD_ACL_FILE_HTTPS 15 MS_RELOAD_CRED_FILE");

// Numbers outside this table are expected to give an empty text instead of their digits.
const std::map<int, std::string> kShutdownTypes =
    Pairs("0 MS_SHUTDOWN_TYPE_HARD 1 MS_SHUTDOWN_TYPE_SOFT 2 MS_SHUTDOWN_TYPE_TEST_SOFT");

const std::map<int, std::string> kClientTypes = Pairs(
    "0 UNKNOWN 1 INTERNAL 2 EXTERNAL 3 SERVER 4 IS_DOMAIN_SERVER 5 TO_DOMAIN_SERVER 6 WEBCLIENT 7 KYTCLIENT "
    "8 J2EE_DISPATCHER 9 J2EE_SERVER 10 DOVBND 11 ADMIN 12 J2EE_DOV 13 IS_REVERSE_INVOKER 14 LICENSE_SERVER");

// Starts at 1, so state 0 is expected as "0", unlike the server states below, where 0 has a name.
const std::map<int, std::string> kSlotStates = Pairs("1 SLOT_FREE 2 CONNECTED 3 LOGGED_IN 4 LOGOFF");
const std::map<int, std::string> kServerStates =
    Pairs("0 UNKNOWN 1 ACTIVE 2 INACTIVE 3 SHUTDOWN 4 STOP 5 STARTING 6 INIT 7 RECONNECT");
const std::map<int, std::string> kHandlerStates = Pairs("0 INIT 1 CONN_PENDING 2 LOADING 3 LOAD 4 LOADED");
const std::map<int, std::string> kHttpStates =
    Pairs("0 INIT 1 INITIALIZED 2 LISTEN 3 CLOSED 4 ERROR 5 PENDING 6 CONNECTING");

// Lends a text function a buffer of 64 units and returns its result as a string. Size arguments
// passed from inside f must not exceed 64.
std::string Buf(const std::function<const VUN_UTF16*(VUN_UTF16*)>& f) {
    VUN_UTF16 buffer[64];
    // The filler makes untouched memory visible: a function that returns the buffer without
    // writing to it cannot pass for one that wrote an empty text.
    for (VUN_UTF16& c : buffer) c = u'#';
    // The result usually points into the local array, so it has to be converted before this
    // function returns.
    return U8(f(buffer));
}

// One row of the edge case table. The call is stored and not yet made, so it runs inside the
// checking loop, next to the label that names it on failure.
struct TextCase {
    const char* what;
    std::function<std::string()> got;
    std::string expected;
};

// A size argument counts the terminator: size 5 leaves four characters of MSEINVAL, "MSEI", and
// size 8 leaves "MS_AS_O". MsIMSErrorText prints 0 as "0", where MsErrorText gives "MSOP_OK".
// MsStringToLogon is case sensitive and wants the short name, so "rfc" and "MS_LOGON_RFC" both
// give -1. The MsTxt texts are compared exactly: the one for -1 ends in a space, and those with %s
// or %d are returned with the placeholders unfilled.
TEST(MsTexts, EdgeCases) {
    // Bits count from the lowest bit of the first byte. 0x04 in byte 0 is bit 2, J2EE, and 0x01 in
    // byte 1 is bit 8 + 0 = 8, SHUTDOWN_SYNC_1. The cases below shrink the buffer: with size 8
    // only the whole first name "J2EE " is left, and with size 6 the result is empty. A name is
    // dropped whole and not cut in the middle.
    const unsigned char twoBits[2] = {0x04, 0x01};  // bits 2 and 8
    // A single non-zero byte is enough to get the full 16 digits, with the zero bytes written out
    // as "00".
    const unsigned char keyAB[8] = {0xAB, 0, 0, 0, 0, 0, 0, 0};
    const unsigned char keyZero[8] = {};
    // Shows the order of the digits: each byte becomes two upper case hex digits, first byte first
    // and high half first, so 0x01, 0x23 reads "0123".
    const unsigned char keyAll[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // Rows that use the arrays above capture them by reference, so the table must be run within
    // this function. In the message type rows each bit adds one name with a trailing space, lowest
    // bit first: 0x81 has bits 0 and 7 set and gives "DIA DOV ".
    const TextCase cases[] = {
        {"MsErrorText(-30)", [] { return Buf([](VUN_UTF16* b) { return MsErrorText(-30, b); }); },
         "MSEINVHDL"},
        {"MsErrorText(-50)", [] { return Buf([](VUN_UTF16* b) { return MsErrorText(-50, b); }); }, "-50"},
        {"MsErrorText(0)", [] { return Buf([](VUN_UTF16* b) { return MsErrorText(0, b); }); }, "MSOP_OK"},
        {"MsErrorText(35)", [] { return Buf([](VUN_UTF16* b) { return MsErrorText(35, b); }); },
         "MSOP_CLONED"},
        {"MsErrorText(36)", [] { return Buf([](VUN_UTF16* b) { return MsErrorText(36, b); }); }, "36"},
        {"MsErrorText(-101)", [] { return Buf([](VUN_UTF16* b) { return MsErrorText(-101, b); }); },
         "MSENIQUEUE"},
        {"MsTxt(-30)", [] { return U8(MsTxt(-30)); }, "internal error"},
        {"MsTxt(-3)", [] { return U8(MsTxt(-3)); },
         "internal error (this retcode should be handled by caller of MS-layer)"},
        {"MsTxt(-38)", [] { return U8(MsTxt(-38)); },
         "internal error (this retcode should be handled by caller of MS-layer)"},
        {"MsTxt(-1)", [] { return U8(MsTxt(-1)); }, "internal error "},
        {"MsTxt(-101)", [] { return U8(MsTxt(-101)); }, "internal error"},
        {"MsTxt(5)", [] { return U8(MsTxt(5)); }, "internal error"},
        {"MsTxt(-29)", [] { return U8(MsTxt(-29)); },
         "The message received isn't from a message server.\nAre you really connected to the message "
         "server?\nPlease check your connection parameters.\n(%s / %s)"},
        {"MsTxt(-35)", [] { return U8(MsTxt(-35)); },
         "The connection to the specified message server (%s / %s) failed.\nPlease check the trace file of "
         "the "
         "message server\nPlease check hostname and/or service for typing errors\nPlease check whether a "
         "network filter has been activated (parameter ms/acl_file_int)\n"},
        {"MsTxt(-36)", [] { return U8(MsTxt(-36)); },
         "Reading data from the message server (%s / %s) failed.\nPlease check the trace file of the message "
         "server."},
        {"MsTxt(-22)", [] { return U8(MsTxt(-22)); },
         "MSEHEADERINCOMPLETE: received buffer too small (%d bytes)"},
        {"MsTxt(-100)", [] { return U8(MsTxt(-100)); }, "error in NI-layer"},
        {"MsOpcodeText(72)", [] { return Buf([](VUN_UTF16* b) { return MsOpcodeText(72, b); }); }, "72"},
        {"MsOpcodeText(0)", [] { return Buf([](VUN_UTF16* b) { return MsOpcodeText(0, b); }); }, "0"},
        {"MsOpcodeText(5)", [] { return Buf([](VUN_UTF16* b) { return MsOpcodeText(5, b); }); },
         "MS_SERVER_LST"},
        {"MsIGetMsiflag(11)", [] { return Buf([](VUN_UTF16* b) { return MsIGetMsiflag(11, b); }); },
         "-        "},
        {"MsStringToLogon(RFC)", [] { return std::to_string(MsStringToLogon(u"RFC")); }, "4"},
        {"MsStringToLogon(rfc)", [] { return std::to_string(MsStringToLogon(u"rfc")); }, "-1"},
        {"MsStringToLogon(MS_LOGON_RFC)", [] { return std::to_string(MsStringToLogon(u"MS_LOGON_RFC")); },
         "-1"},
        {"MsStringToLogon(TRXNS)", [] { return std::to_string(MsStringToLogon(u"TRXNS")); }, "37"},
        {"MsLogonText(38)", [] { return Buf([](VUN_UTF16* b) { return MsLogonText(38, b); }); }, "38"},
        {"MsLogonText2(4)", [] { return Buf([](VUN_UTF16* b) { return MsLogonText2(4, b); }); }, "RFC"},
        {"MsLogonText2(-1)", [] { return Buf([](VUN_UTF16* b) { return MsLogonText2(-1, b); }); }, "-1"},
        {"MsVersion", [] { return std::to_string(MsVersion()); }, "4"},
        {"MsIMSErrorText(0, 2)", [] { return Buf([](VUN_UTF16* b) { return MsIMSErrorText(0, b, 2); }); },
         "0"},
        {"MsIMSErrorText(-3, 5)", [] { return Buf([](VUN_UTF16* b) { return MsIMSErrorText(-3, b, 5); }); },
         "MSEI"},
        {"MsIMSErrorText(24, 64)", [] { return Buf([](VUN_UTF16* b) { return MsIMSErrorText(24, b, 64); }); },
         "MSOP_EINVAL"},
        {"MsIMSErrorText(-60, 64)",
         [] { return Buf([](VUN_UTF16* b) { return MsIMSErrorText(-60, b, 64); }); }, "-60"},
        {"MsGetMsgTypes(0x81)", [] { return Buf([](VUN_UTF16* b) { return MsGetMsgTypes(0x81, b); }); },
         "DIA DOV "},
        {"MsGetMsgTypes(0xFF)", [] { return Buf([](VUN_UTF16* b) { return MsGetMsgTypes(0xFF, b); }); },
         "DIA UPD ENQ BTC SPO UP2 ATP DOV "},
        {"MsGetMsgTypes(0)", [] { return Buf([](VUN_UTF16* b) { return MsGetMsgTypes(0, b); }); }, "-"},
        {"MsServiceText(254)", [] { return Buf([](VUN_UTF16* b) { return MsServiceText(254, b); }); },
         "SVER"},
        {"MsServiceText(11)", [] { return Buf([](VUN_UTF16* b) { return MsServiceText(11, b); }); }, "11"},
        {"MsServiceText2 64",
         [&] { return Buf([&](VUN_UTF16* b) { return MsServiceText2(twoBits, 2, b, 64); }); },
         "J2EE SHUTDOWN_SYNC_1 "},
        {"MsServiceText2 8",
         [&] { return Buf([&](VUN_UTF16* b) { return MsServiceText2(twoBits, 2, b, 8); }); }, "J2EE "},
        {"MsServiceText2 6",
         [&] { return Buf([&](VUN_UTF16* b) { return MsServiceText2(twoBits, 2, b, 6); }); }, ""},
        {"MsServiceText2 size 0",
         [&] { return Buf([&](VUN_UTF16* b) { return MsServiceText2(twoBits, 2, b, 0); }); }, "(null)"},
        {"MsServiceText2 no buffer", [&] { return U8(MsServiceText2(twoBits, 2, nullptr, 64)); }, "(null)"},
        {"MsDomText(32)", [] { return Buf([](VUN_UTF16* b) { return MsDomText(32, b); }); }, "KYT"},
        {"MsDomText(3)", [] { return Buf([](VUN_UTF16* b) { return MsDomText(3, b); }); }, "3"},
        {"MsShutdownTypeText(3)", [] { return U8(MsShutdownTypeText(3)); }, ""},
        {"MsClientStateText(0)", [] { return Buf([](VUN_UTF16* b) { return MsClientStateText(0, b); }); },
         "0"},
        {"MsIAttachState(9, 64)", [] { return Buf([](VUN_UTF16* b) { return MsIAttachState(9, b, 64); }); },
         "9"},
        {"MsIAttachState(3, 8)", [] { return Buf([](VUN_UTF16* b) { return MsIAttachState(3, b, 8); }); },
         "MS_AS_O"},
        {"MsReloadText(15, 10)", [] { return Buf([](VUN_UTF16* b) { return MsReloadText(15, b, 10); }); },
         "MS_RELOAD"},
        {"MsKeyToStr AB", [&] { return U8(MsKeyToStr(keyAB)); }, "AB00000000000000"},
        {"MsKeyToStr zero", [&] { return U8(MsKeyToStr(keyZero)); }, "-"},
        {"MsKeyToStr all", [&] { return U8(MsKeyToStr(keyAll)); }, "0123456789ABCDEF"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row by its
    // label.
    for (const TextCase& c : cases) EXPECT_EQ(c.got(), c.expected) << c.what;
}

TEST(MsTexts, StrrstrAndTrim) {
    // The search results are compared as addresses, not as text, so the searched string needs a
    // named array to which an offset can be added.
    const VUN_UTF16 abcabc[] = u"abcabc";
    // "bc" occurs at offsets 1 and 4, and the last one is wanted.
    EXPECT_EQ(MsIstrrstr(abcabc, u"bc"), abcabc + 4);
    const VUN_UTF16 abc[] = u"abc";
    EXPECT_EQ(MsIstrrstr(abc, u"abc"), abc);
    // An empty search text matches at the start of the string, not at its end.
    EXPECT_EQ(MsIstrrstr(abc, u""), abc);
    EXPECT_EQ(MsIstrrstr(abc, u"abd"), nullptr);
    // The search text is longer than the string, so the difference of the lengths is -1. A search
    // starting from that offset would begin before the array.
    EXPECT_EQ(MsIstrrstr(u"ab", u"abc"), nullptr);
    EXPECT_EQ(MsIstrrstr(nullptr, u"a"), nullptr);
    EXPECT_EQ(MsIstrrstr(abc, nullptr), nullptr);
    const VUN_UTF16 aaa[] = u"aaaa";
    // Matches may overlap: "aa" fits at offsets 0, 1 and 2, and the last one counts.
    EXPECT_EQ(MsIstrrstr(aaa, u"aa"), aaa + 2);

    // Spaces and tabs are removed at both ends, and an inner run of them shrinks to its first
    // character. So "a\t  b" keeps the tab, while "a  \t b" keeps a space.
    struct {
        std::u16string in;
        std::string out;
    } trims[] = {
        {u"  a\t  b ", "a\tb"}, {u" \t \t", ""},   {u"", ""}, {u"x", "x"},
        {u"a  \t b", "a b"},    {u"\tab\t", "ab"},
    };
    for (auto& t : trims) {
        // Trimming works in place, so it gets a copy and the original input stays available for
        // the failure message.
        std::u16string text = t.in;
        MsITrimString(text.data());
        // The trim moves the terminator but cannot change the length held by the string object.
        // Reading through c_str() stops at the new terminator, where comparing the whole object
        // would include what is left behind it.
        EXPECT_EQ(U8(text.c_str()), t.out) << U8(t.in.c_str());
    }
    // There is no result to compare. The check is that a null pointer is accepted without a crash.
    MsITrimString(nullptr);
}

// Every value of a table: its name where the table has one, else the decimal
// number (or the table's own text for unnamed values).
void Walk(const char* table, const std::map<int, std::string>& names, int from, int to,
          const std::function<std::string(int)>& text, const char* unnamed = nullptr) {
    // Both ends are included. The counter is an int, so it can pass 255 and end the loop, which an
    // unsigned char could not.
    for (int v = from; v <= to; ++v) {
        auto it = names.find(v);
        // With the opcode table, 5 expects "MS_SERVER_LST" and 72 expects "72". If the caller
        // passes its own text for unnamed values, that text replaces the digits, even when it is
        // empty.
        const std::string expected =
            it != names.end() ? it->second : (unnamed == nullptr ? std::to_string(v) : unnamed);
        EXPECT_EQ(text(v), expected) << table << " " << v;
    }
}

// sizeof counts the terminator of the literal, hence the - 1: 10 - 1 = 9 characters are cut, and
// "MS_LOGON_RFC" becomes "RFC". substr throws if the name is shorter than that.
std::string ShortLogon(const std::string& name) { return name.substr(sizeof "MS_LOGON_" - 1); }

TEST(MsTexts, WalkOfEveryTable) {
    using F = std::function<std::string(int)>;
    // Turns a function of value and buffer into the one-argument form that Walk takes, giving it a
    // freshly filled buffer on each call. f is captured by value because the returned function
    // outlives this call. The inner lambda may use references, since it runs before Buf returns.
    auto b = [](auto f) { return F([f](int v) { return Buf([&](VUN_UTF16* buf) { return f(v, buf); }); }); };
    // Makes the narrowing to a byte explicit. It loses nothing for 0 to 255, but a negative value
    // would wrap, -1 to 255, so it is no use for the return codes.
    const auto u8 = static_cast<unsigned char (*)(int)>([](int v) { return static_cast<unsigned char>(v); });
    // MsErrorText is walked in two halves because the sign selects the table: negative values are
    // return codes, the others opcode results.
    Walk("MsErrorText-", kReturnCodes, -255, -1,
         b([](int v, VUN_UTF16* buf) { return MsErrorText(v, buf); }));
    Walk("MsErrorText+", kOpcodeResults, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsErrorText(v, buf); }));
    Walk("MsOpcodeText", kOpcodes, 0, 255,
         b([u8](int v, VUN_UTF16* buf) { return MsOpcodeText(u8(v), buf); }));
    Walk("MsFlagText", kFlags, 0, 255, b([u8](int v, VUN_UTF16* buf) { return MsFlagText(u8(v), buf); }));
    Walk("MsParamText", kParams, 0, 255, b([u8](int v, VUN_UTF16* buf) { return MsParamText(u8(v), buf); }));
    // The last argument must match the padded dash exactly, trailing spaces included.
    Walk("MsIGetMsiflag", kIflags, 0, 255,
         b([u8](int v, VUN_UTF16* buf) { return MsIGetMsiflag(u8(v), buf); }), "-        ");
    Walk("MsLogonText", kLogons, 0, 255, b([](int v, VUN_UTF16* buf) { return MsLogonText(v, buf); }));
    std::map<int, std::string> shortLogons;
    // The short names are derived from the full ones, so the two logon tables cannot drift apart.
    for (auto& [n, name] : kLogons) shortLogons[n] = ShortLogon(name);
    Walk("MsLogonText2", shortLogons, 0, 255, b([](int v, VUN_UTF16* buf) { return MsLogonText2(v, buf); }));
    // The way back from text to number: "RFC" must give 4. For a value without a name the digits
    // are passed in, and "38" must give -1, so a decimal string is not accepted as a logon type.
    for (int v = 0; v <= 255; ++v) {
        auto it = shortLogons.find(v);
        const std::u16string text = U16(it != shortLogons.end() ? it->second : std::to_string(v));
        EXPECT_EQ(MsStringToLogon(text.c_str()), it != shortLogons.end() ? v : -1) << v;
    }
    Walk("MsIAttachState", kAttachStates, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsIAttachState(v, buf, 64); }));
    Walk("MsDumpText", kDumpKinds, 0, 255, b([](int v, VUN_UTF16* buf) { return MsDumpText(v, buf); }));
    Walk("MsIDumpText", kDumpKinds, 0, 255, b([](int v, VUN_UTF16* buf) { return MsIDumpText(v, buf); }));
    Walk("MsDomText", kDomains, 0, 255, b([u8](int v, VUN_UTF16* buf) { return MsDomText(u8(v), buf); }));
    Walk("MsServiceText", kServices, 0, 255,
         b([u8](int v, VUN_UTF16* buf) { return MsServiceText(u8(v), buf); }));
    Walk("MsPropertyText", kProperties, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsPropertyText(v, buf); }));
    Walk("MsPropertyFQNText", kFqnKinds, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsPropertyFQNText(v, buf); }));
    // 64 is the full size of the buffer in Buf, so no name is cut here. Truncation is covered by
    // the edge cases.
    Walk("MsReloadText", kReloadKinds, 0, 255,
         b([u8](int v, VUN_UTF16* buf) { return MsReloadText(u8(v), buf, 64); }));
    // This function takes no buffer, so it is wrapped directly and not through b.
    Walk("MsShutdownTypeText", kShutdownTypes, 0, 255, F([](int v) { return U8(MsShutdownTypeText(v)); }),
         "");
    Walk("MsClientText", kClientTypes, 0, 255, b([](int v, VUN_UTF16* buf) { return MsClientText(v, buf); }));
    Walk("MsClientStateText", kSlotStates, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsClientStateText(v, buf); }));
    Walk("MsStateText", kServerStates, 0, 255,
         b([u8](int v, VUN_UTF16* buf) { return MsStateText(u8(v), buf); }));
    Walk("MsUrlHandlerState", kHandlerStates, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsUrlHandlerState(v, buf); }));
    Walk("MsHttpPortStateStr", kHttpStates, 0, 255,
         b([](int v, VUN_UTF16* buf) { return MsHttpPortStateStr(v, buf); }));

    // Each bit of the type mask alone, and each service bit of a 32-byte mask alone.
    const char* bits[8] = {"DIA ", "UPD ", "ENQ ", "BTC ", "SPO ", "UP2 ", "ATP ", "DOV "};
    // The index in bits is the bit number, so bit 3 gives the mask 0x08 and the text "BTC ". The
    // trailing space belongs to the expected text even when there is a single name.
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_EQ(
            Buf([&](VUN_UTF16* buf) { return MsGetMsgTypes(static_cast<unsigned char>(1 << bit), buf); }),
            bits[bit]);
    // 32 bytes of 8 bits give the 256 service numbers, so each possible one is tried.
    for (int bit = 0; bit < 256; ++bit) {
        // Cleared on each pass, so that the bit of the previous pass does not add a second name.
        unsigned char mask[32] = {};
        // For bit 254 this sets byte 254 / 8 = 31 to 1 << 6 = 0x40, and the expected text is "SVER
        // ".
        mask[bit / 8] = static_cast<unsigned char>(1 << (bit % 8));
        auto it = kServices.find(bit);
        // A set bit without a name is not skipped but printed as its number: bit 11 is 0x08 in
        // byte 1 and gives "11 ", with the same trailing space as a name.
        EXPECT_EQ(Buf([&](VUN_UTF16* buf) { return MsServiceText2(mask, 32, buf, 64); }),
                  (it != kServices.end() ? it->second : std::to_string(bit)) + " ")
            << bit;
    }
}

}  // namespace
