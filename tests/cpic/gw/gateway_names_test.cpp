// Names of the gateway protocol, masked dumps and the header trace, against
// texts typed from the formats.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "process/dphex.h"
#include "runtime/u16string.h"
#include "support/trace_file.h"

namespace {

// Spot checks one named and one unnamed code from a range of the lookups, by converting the
// returned UTF-16 text to UTF-8. An unnamed code must come back as its decimal number, so 2 gives
// "2" and no lookup fails or returns blank. The exhaustive check of the same functions is in
// EveryValueNameAndNoOther.
TEST(GatewayNames, ValueNames) {
    EXPECT_EQ(cpictest::U8(GwFuncName(203)), "VUN_SEND");
    EXPECT_EQ(cpictest::U8(GwFuncName(2)), "2");
    EXPECT_EQ(cpictest::U8(GwFuncName(255)), "255");
    // Two request types share one name: 17 and 4 both read REMOTE_GATEWAY. The number cannot be
    // recovered from the text, so a table keyed by name would lose one of them.
    EXPECT_EQ(cpictest::U8(GwGetConnStr(17)), "REMOTE_GATEWAY");
    EXPECT_EQ(cpictest::U8(GwGetConnStr(4)), "REMOTE_GATEWAY");
    EXPECT_EQ(cpictest::U8(GwGetConnStr(10)), "10");
    // The protocol argument comes in two codings, a letter or a small number, and both must lead
    // to the same text: 'I' and 2 give INT. A number with no protocol, such as 5, falls back to
    // its digits.
    EXPECT_EQ(cpictest::U8(GwConnProt('I')), "INT");
    EXPECT_EQ(cpictest::U8(GwConnProt(2)), "INT");
    EXPECT_EQ(cpictest::U8(GwConnProt('R')), "REG");
    EXPECT_EQ(cpictest::U8(GwConnProt(5)), "5");
    EXPECT_EQ(cpictest::U8(GwGetCmdStr(22)), "22");
    EXPECT_EQ(cpictest::U8(GwGetCmdStr(56)), "READ_GWSYS_TBL4");
    // The 52 command names listed: 1..20 and 25..56; every other code its number.
    for (int code = 0; code < 256; ++code) {
        // A name counts as present when the text differs from the code's own digits. Code 22 gives
        // "22", so the left side is false and `named` must be false too; code 56 gives
        // READ_GWSYS_TBL4, so both are true. The int counter lets the loop end at 256, which an
        // unsigned char could not reach.
        const std::string name = cpictest::U8(GwGetCmdStr(static_cast<unsigned char>(code)));
        const bool named = (code >= 1 && code <= 20) || (code >= 25 && code <= 56);
        EXPECT_EQ(name != std::to_string(code), named) << code << " " << name;
    }
    EXPECT_EQ(cpictest::U8(GwRegStateName(3)), "RUNNING");
    EXPECT_EQ(cpictest::U8(GwGetNetStat(30)), "SSL_SERVER_HANDSHAKE_PENDING_WRITE");
    EXPECT_EQ(cpictest::U8(GwCpicDataReceived(3)), "INCOMPLETE_DATA_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwCpicStatusReceived(4)), "CONFIRM_DEALLOC_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwCpicRqtsReceived(7)), "7");
    EXPECT_EQ(cpictest::U8(GwGetAppcRc(10003)), "CM_VUN_PING_RECEIVED");
    EXPECT_EQ(cpictest::U8(GwGetAppcRc(4)), "4");
    // GwPrintRemStart takes its buffer from the caller, unlike the lookups above, which are given
    // the code alone.
    VUN_UTF16 buf[32];
    EXPECT_EQ(cpictest::U8(GwPrintRemStart(2, buf)), "REXEC");
    EXPECT_EQ(cpictest::U8(GwPrintRemStart(9, buf)), "9");
    // Code 1 has a name, REMOTE_SHELL, yet without a buffer the result reads as empty text. The
    // missing buffer therefore decides before the code does.
    EXPECT_EQ(cpictest::U8(GwPrintRemStart(1, nullptr)), "");
}

// Ties two independent lookups together: the gateway's return code names must equal those of
// VUN_CMGETVUNERRSTR. The span -5 to 1100 takes in negative codes, the gaps between the name
// groups and the codes past the last name, so both sides must also write unnamed codes alike.
TEST(GatewayNames, GatewayReturnCodesMatchTheLibraryNames) {
    VUN_UTF16 buf[32];
    for (int code = -5; code <= 1100; ++code) {
        // These two codes would fail the comparison, because only one side has a name for them.
        // They are checked by their literal names after the loop, so skipping them here leaves no
        // hole.
        if (code == 680 || code == 757) continue;  // named by the gateway only
        EXPECT_EQ(cpictest::U8(GwGetVunRc(code)), cpictest::U8(VUN_CMGETVUNERRSTR(code, buf))) << code;
    }
    EXPECT_EQ(cpictest::U8(GwGetVunRc(680)), "GW_NORULE_ERROR");
    EXPECT_EQ(cpictest::U8(GwGetVunRc(757)), "GW_PING_NOT_RECEIVED");
    // 758 directly follows the last name of its group, 757, and must already be a plain number. It
    // catches a table that runs one entry too far.
    EXPECT_EQ(cpictest::U8(GwGetVunRc(758)), "758");
}

// Every named return code, typed from the gateway protocol's list; every
// other code prints as its number.
TEST(GatewayNames, EveryReturnCodeNameAndNoOther) {
    // The expected names are typed out here rather than taken from the code under test, so a wrong
    // entry there cannot confirm itself. The gaps matter as much as the entries: 671, 675, 758 and
    // 759 are left out on purpose of the check, which then demands their digits.
    const std::map<int, std::string> vun_rc = {{0, "VUN_O_K"},
                                               {221, "CPIC_ERROR"},
                                               {222, "CANT_GET_MEMORY"},
                                               {223, "NI_READ_FAILED"},
                                               {224, "NI_WRITE_FAILED"},
                                               {225, "INVALID_REQUEST"},
                                               {226, "NOT_YET_CONNECTED"},
                                               {227, "GW_WP_DIED"},
                                               {228, "SHM_READ_FAILED"},
                                               {229, "SHM_WRITE_FAILED"},
                                               {230, "CONN_EXCEEDED"},
                                               {231, "NO_MORE_WP"},
                                               {232, "CANT_START_WORKPROCESS"},
                                               {233, "WRONG_COMM_TYPE"},
                                               {234, "CONNECT_FAILED"},
                                               {235, "GW_TABLE_ERROR"},
                                               {236, "GW_CONNECT_FAILED"},
                                               {237, "GW_DISCONNECTED"},
                                               {238, "WRITE_TO_GW_FAILED"},
                                               {239, "READ_FROM_GW_FAILED"},
                                               {240, "INVALID_LEN"},
                                               {241, "INVALID_ENVIRONMENT"},
                                               {242, "GW_TIMEOUT"},
                                               {243, "GW_CONNECT_TO_KEMO"},
                                               {244, "SYSTEM_DISCONNECTED"},
                                               {245, "MEM_OVERFLOW"},
                                               {246, "WRONG_APPCHDR_VERSION"},
                                               {247, "GW_APPC_SERVER_DOWN"},
                                               {248, "TXCOM_TABLE_FAILED"},
                                               {249, "GW_TABLE_OVERFLOW"},
                                               {450, "C_NO_MEM"},
                                               {451, "C_NO_SIDE_INFO"},
                                               {452, "C_TP_START"},
                                               {453, "C_NO_INIT"},
                                               {454, "C_GETLU"},
                                               {455, "C_SIGNAL"},
                                               {456, "C_TIMEOUT"},
                                               {457, "C_ALLC"},
                                               {458, "C_SEND"},
                                               {459, "C_PREPARE"},
                                               {460, "C_FLUSH"},
                                               {461, "C_RECEIVE"},
                                               {462, "C_NO_ARGUMENT"},
                                               {463, "C_GET_ALLOCATE"},
                                               {464, "C_DEAL"},
                                               {465, "C_TP_END"},
                                               {466, "C_MAX_CONV"},
                                               {467, "C_SNAOPEN"},
                                               {468, "C_SNACTL"},
                                               {469, "C_NO_FLUSH"},
                                               {470, "C_SNACLSE"},
                                               {471, "C_STATE_CHECK"},
                                               {472, "C_NO_SIDE_INFO_ENTRY"},
                                               {473, "C_NO_CONV"},
                                               {474, "C_MANUAL_CANCELD"},
                                               {475, "C_AUTO_CANCELD"},
                                               {476, "C_NO_PARTNER"},
                                               {477, "C_CONFIRM"},
                                               {478, "C_CONFIRMED"},
                                               {479, "C_NO_HOST_IN_SIDE_INFO"},
                                               {480, "C_NO_SERV_IN_SIDE_INFO"},
                                               {481, "C_NO_PROT_IN_SIDE_INFO"},
                                               {482, "C_NO_LU_IN_SIDE_INFO"},
                                               {483, "C_NO_TP_IN_SIDE_INFO"},
                                               {484, "C_NO_GATEWAY_CONNECTION"},
                                               {485, "C_GETHOSTNAME"},
                                               {486, "C_NO_VUN_CMACCP"},
                                               {487, "C_NO_PROGRAM_NAME_ARG"},
                                               {488, "C_NO_HOST_ARG"},
                                               {489, "C_NO_SERV_ARG"},
                                               {490, "C_NO_CONVID_ARG"},
                                               {491, "C_ILLEGAL_PARAMETER"},
                                               {492, "C_LU62CVCT"},
                                               {493, "C_LU62ATTACH"},
                                               {494, "C_NO_CONV_TABLE"},
                                               {495, "C_ILL_CONV_TABLE"},
                                               {496, "C_ILL_MOD_VALUES"},
                                               {497, "C_NIHOSTTOADDR"},
                                               {498, "C_NIADDRTOHOST"},
                                               {499, "C_THOST_FAILED"},
                                               {630, "INVALID_MODE"},
                                               {631, "MAX_NO_OF_GATEWAYS"},
                                               {632, "MISSING_LU_SPEC"},
                                               {633, "MAX_CPIC_CLIENTS"},
                                               {634, "MISSING_TP_SPEC"},
                                               {635, "FORK_FAILED"},
                                               {636, "BAD_NI_HANDLE"},
                                               {637, "REXEC_FAILED"},
                                               {638, "TP_START_FAILED"},
                                               {639, "NI_DG_SEND_FAILED"},
                                               {640, "INTERNAL_ERROR"},
                                               {664, "GW_HOST_UNKNOWN"},
                                               {665, "GW_SERVICE_UNKNOWN"},
                                               {666, "GW_NI_ERROR"},
                                               {667, "GW_EXEC_FAILED"},
                                               {668, "QARN_RESTARTED"},
                                               {669, "SYM_DEST_TOO_LONG"},
                                               {670, "NO_MORE_SIDE_INFO_ENTRY"},
                                               {672, "KEMO_LOGIN_FAILED"},
                                               {673, "IMS_ERROR_PURGING"},
                                               {674, "PENDING_TERM_OUTPUT"},
                                               {676, "GW_SECURITY_ERROR"},
                                               {677, "GW_TIMEOUT_REG_PRGM"},
                                               {678, "TP_REGISTERED"},
                                               {679, "TP_NOTREGISTERED"},
                                               {680, "GW_NORULE_ERROR"},
                                               {720, "TP_REG_SECU_ERROR"},
                                               {721, "GW_SNC_DISABLED"},
                                               {722, "GW_SNC_REQUIRED"},
                                               {723, "GW_SNC_NAME_NOT_SET"},
                                               {724, "GW_SNC_NAME_NO_DEFAULT"},
                                               {725, "GW_SNC_PROT_NOT_SUPP"},
                                               {726, "GW_KEMO_NOT_CONNECTED"},
                                               {727, "GW_SNC_REQUIRED_FOR_LU_TP"},
                                               {728, "CONV_ID_NOT_FOUND"},
                                               {729, "GW_SNC_SECURE_PORT"},
                                               {730, "GW_SNC_START_EXT_DIS"},
                                               {731, "GW_SHUTDOWN"},
                                               {732, "GW_REM_PRGM_DISABLED"},
                                               {733, "GW_STOLEN_CONVID"},
                                               {734, "GW_NET_CONV_ERROR"},
                                               {735, "GW_MONITOR_DISABLED"},
                                               {736, "GW_DUPLICATE_CVID"},
                                               {737, "GW_CONNECT_TIMEOUT"},
                                               {738, "GW_REQ_TO_DP_FAILED"},
                                               {739, "GW_CLIENT_ALREADY_DISC"},
                                               {740, "GW_NO_HOST_IN_ROUTE"},
                                               {741, "GW_ROUTE_CONNECT_DIS"},
                                               {742, "GW_CONN_IS_FREE"},
                                               {743, "GW_CONN_IS_DISC"},
                                               {744, "GW_REQBLK_ADM_ERROR"},
                                               {745, "GW_BUFINFO_ERROR"},
                                               {746, "GW_HDLINFO_ERROR"},
                                               {747, "TP_REG_NOREG_ERROR"},
                                               {748, "TP_REG_ACCESS_DENIED"},
                                               {749, "GW_PARAM_NOT_FOUND"},
                                               {750, "GW_PRXY_ACCESS_DENIED"},
                                               {751, "GW_ACCEPT_TIMEOUT"},
                                               {752, "GW_WRONG_SERVER"},
                                               {753, "GW_WRONG_LONG_ROUTE"},
                                               {754, "GW_TP_REG_NORULE_ERROR"},
                                               {755, "GW_TP_REG_CANCEL_DENIED"},
                                               {756, "TP_REG_SECU_ERRORP"},
                                               {757, "GW_PING_NOT_RECEIVED"},
                                               {760, "C_NO_SIDE_INFO_GW"},
                                               {761, "C_RECEIVE_WITH_PAR"},
                                               {762, "C_NO_SNC_LIB_ARG"},
                                               {763, "C_NO_SNC_NAME_ARG"},
                                               {764, "C_SNC_INV_HANDLE"},
                                               {765, "C_SNC_DISABLED"},
                                               {766, "C_SNC_ERROR"},
                                               {767, "C_SNC_MODE_ON"},
                                               {768, "C_SNC_NOT_AVAILABLE"},
                                               {769, "C_ILLEGAL_PARAMETER2"},
                                               {770, "C_AREA_TOO_SMALL"},
                                               {771, "C_SNC_INV_STATE"},
                                               {772, "C_RETURN_CODES"},
                                               {773, "C_REG_STATE_CHECK"},
                                               {774, "C_CPICTERR"},
                                               {775, "C_NO_SYMDEST"},
                                               {776, "C_FUNCTION_NOT_SUPPORTED"},
                                               {777, "C_NET_CONV_ERROR"},
                                               {778, "C_SIDEINFO_DISABLED"},
                                               {779, "C_TIMEOUT_BLOCK"},
                                               {780, "C_FAILOVER_ERROR"},
                                               {781, "C_PROXY_ERROR"},
                                               {782, "C_MPI_ERROR"},
                                               {783, "C_MTX_ERROR"},
                                               {784, "C_CS_ERROR"},
                                               {785, "C_SERVER_CONN_CLOSED_BY_APPL"}};
    // A separate code space from the one above: 0 is CM_OK here and VUN_O_K there, and the small
    // numbers have names only here. The three codes from 10001 to 10003 lie far from the rest,
    // which is why the loop below runs past 10000.
    const std::map<int, std::string> appc_rc = {{0, "CM_OK"},
                                                {1, "CM_ALLOCATE_FAILURE_NO_RETRY"},
                                                {2, "CM_ALLOCATE_FAILURE_RETRY"},
                                                {3, "CM_CONVERSATION_TYPE_MISMATCH"},
                                                {6, "CM_SECURITY_NOT_VALID"},
                                                {8, "CM_SYNC_LVL_NOT_SUPPORTED_PGM"},
                                                {9, "CM_TPN_NOT_RECOGNIZED"},
                                                {10, "CM_TP_NOT_AVAILABLE_NO_RETRY"},
                                                {11, "CM_TP_NOT_AVAILABLE_RETRY"},
                                                {17, "CM_DEALLOCATED_ABEND"},
                                                {18, "CM_DEALLOCATED_NORMAL"},
                                                {19, "CM_PARAMETER_ERROR"},
                                                {20, "CM_PRODUCT_SPECIFIC_ERROR"},
                                                {21, "CM_PROGRAM_ERROR_NO_TRUNC"},
                                                {22, "CM_PROGRAM_ERROR_PURGING"},
                                                {23, "CM_PROGRAM_ERROR_TRUNC"},
                                                {24, "CM_PROGRAM_PARAMETER_CHECK"},
                                                {25, "CM_PROGRAM_STATE_CHECK"},
                                                {26, "CM_RESOURCE_FAILURE_NO_RETRY"},
                                                {27, "CM_RESOURCE_FAILURE_RETRY"},
                                                {28, "CM_UNSUCCESSFUL"},
                                                {35, "CM_OPERATION_INCOMPLETE"},
                                                {36, "CM_SYSTEM_EVENT"},
                                                {10001, "CM_VUN_TIMEOUT_RETRY"},
                                                {10002, "CM_CANCEL_REQUEST"},
                                                {10003, "CM_VUN_PING_RECEIVED"}};
    // A std::map silently drops a second entry with the same key, so a mistyped duplicate would
    // shrink the list without any other sign. The sizes pin that down: 170 is 1 + 29 + 50 + 11 + 7
    // + 3 + 5 + 38 + 26 over the consecutive groups. Adding a name means raising the number as
    // well.
    ASSERT_EQ(vun_rc.size(), 170u);
    ASSERT_EQ(appc_rc.size(), 26u);
    // Both lookups are asked about the whole span, so each is also tested on the other's codes.
    // Code 221 must be CPIC_ERROR in the first and "221" in the second, while 10003 must be
    // "10003" in the first and CM_VUN_PING_RECEIVED in the second.
    for (int code = -5; code <= 10010; ++code) {
        auto v = vun_rc.find(code);
        EXPECT_EQ(cpictest::U8(GwGetVunRc(code)), v != vun_rc.end() ? v->second : std::to_string(code))
            << code;
        auto a = appc_rc.find(code);
        EXPECT_EQ(cpictest::U8(GwGetAppcRc(code)), a != appc_rc.end() ? a->second : std::to_string(code))
            << code;
    }
}

// Every value-name table, typed from the gateway protocol's lists: each
// named code gives its name, every other code of the argument's range its
// number (an 8-bit argument: 0..255; an int: a span around the names).
TEST(GatewayNames, EveryValueNameAndNoOther) {
    using Names = std::map<int, std::string>;
    // Adapts a lookup with an 8-bit argument to the common shape of an int in and a std::string
    // out, so that one loop can drive every table. The inner lambda holds the function pointer by
    // value and so stays valid after this call returns. The cast would fold codes outside 0 to 255
    // onto others, so the loop must keep such tables within that range.
    auto byte = [](const VUN_UTF16* (*name)(unsigned char)) {
        return [name](int code) { return cpictest::U8(name(static_cast<unsigned char>(code))); };
    };
    // The counterpart for lookups that take an int. Nothing is cast, so negative codes reach the
    // function unchanged and must be written with their sign.
    auto number = [](const VUN_UTF16* (*name)(int)) {
        return [name](int code) { return cpictest::U8(name(code)); };
    };
    const Names functions = {{0, "NO_REQUEST"},
                             {1, "INITIALIZE_CONVERSATION"},
                             {3, "ACCEPT_CONVERSATION"},
                             {5, "ALLOCATE"},
                             {7, "SEND_DATA"},
                             {8, "ASEND_DATA"},
                             {9, "RECEIVE"},
                             {10, "ARECEIVE"},
                             {11, "DEALLOCATE"},
                             {13, "SET_TP_NAME"},
                             {15, "SET_PARTNER_LU_NAME"},
                             {17, "SET_SECURITY_PASSWORD"},
                             {19, "SET_SECURITY_USER_ID"},
                             {21, "SET_SECURITY_TYPE"},
                             {23, "SET_CONVERSATION_TYPE"},
                             {25, "EXTRACT_TP_NAME"},
                             {27, "FLUSH"},
                             {201, "VUN_ALLOCATE"},
                             {202, "VUN_INIT"},
                             {203, "VUN_SEND"},
                             {204, "AVUN_SEND"},
                             {205, "VUN_SYNC"},
                             {206, "VUN_PING"},
                             {207, "VUN_REGTP"},
                             {208, "VUN_UNREGTP"},
                             {209, "VUN_ACCPTP"},
                             {210, "VUN_UNACCPTP"},
                             {211, "VUN_CANCTP"},
                             {212, "VUN_SET_UID"},
                             {213, "VUN_CANCEL"},
                             {214, "VUN_CANCELED"},
                             {215, "VUN_STOP_STREAMING"},
                             {216, "VUN_CONT_STREAMING"}};
    // The missing keys 10, 13 and 15 are part of the expectation, since the loop demands plain
    // digits for them. The name REMOTE_GATEWAY stands under both 4 and 17.
    const Names request_types = {{0, "UNDEF_TYPE"},          {1, "CHECK_GATEWAY"},
                                 {2, "CONNECT_GWWP"},        {3, "NORMAL_CLIENT"},
                                 {4, "REMOTE_GATEWAY"},      {5, "STOP_GATEWAY"},
                                 {6, "LOCAL_KEMO"},          {7, "SEND_INTERNAL_ERROR"},
                                 {8, "SEND_INFO"},           {9, "SEND_CMD"},
                                 {11, "REGISTER_TP"},        {12, "UNREGISTER_TP"},
                                 {14, "GET_NO_REGISTER_TP"}, {16, "CANCEL_REGISTER_TP"},
                                 {17, "REMOTE_GATEWAY"},     {18, "CONTAINER_RECEIVED"}};
    // Numbers and letters are keys of the same map because the lookup receives either in the same
    // byte. 'I' is 73 in ASCII, so the two codings do not collide. QARNPR has only its number 1,
    // with no letter, and 5 is a gap.
    const Names protocols = {{1, "QARNPR"}, {2, "INT"},   {3, "EXT"},    {4, "CPIC"}, {6, "NE"},   {7, "REG"},
                             {'I', "INT"},  {'E', "EXT"}, {'C', "CPIC"}, {'F', "NE"}, {'R', "REG"}};
    const Names states = {{0, "RESET"},
                          {1, "INIT"},
                          {2, "WAIT_FOR_ACCEPT"},
                          {3, "SEND"},
                          {4, "RECEIVE"},
                          {5, "RECEIVE_WAIT_FOR_DATA"},
                          {6, "WAIT_FOR_SYNC"},
                          {7, "DO_ACCEPT"},
                          {8, "SEND_DO_ACCEPT"},
                          {9, "RECEIVE_DO_ACCEPT"},
                          {10, "WAIT_FOR_CANCEL"},
                          {11, "WAIT_FOR_ERROR"},
                          {12, "ERROR_DURING_ACCEPT"}};
    // The numbering has holes at 4 and from 13 to 15. The loop expects digits there, so an
    // implementation that indexes a dense array without filling its holes would fail.
    const Names net_states = {{0, "NET_NORMAL"},
                              {1, "CONNECT_PENDING_READ"},
                              {2, "CONNECT_PENDING_WRITE"},
                              {3, "REG_CONNECT_PENDING_READ"},
                              {5, "SEND_CONN_TO_REM_GW_PENDING"},
                              {6, "RECV_CONN_FROM_REM_GW_PENDING"},
                              {7, "ECHO_CONN_TO_REM_GW_PENDING"},
                              {8, "INFO_PENDING"},
                              {9, "RC_PENDING"},
                              {10, "MONITOR_ANSW_PENDING"},
                              {11, "ERR_INFO_PENDING"},
                              {12, "REGISTRATION_INFO_PENDING"},
                              {16, "MONITOR_NEXT_CMD"},
                              {17, "CONNECT_TO_REM_GW_PENDING"},
                              {18, "RC_PENDING_AND_DELETE"},
                              {19, "GET_PEER_VERSION_FROM_REM_GW"},
                              {20, "GET_PEER_VERSION_FROM_REM_GW_PENDING"},
                              {21, "GET_PEER_VERSION_FROM_REM_GW_READY"},
                              {22, "SEND_CVID_PENDING"},
                              {23, "NICHECK_PENDING"},
                              {24, "SSL_SERVER_HANDSHAKE"},
                              {25, "SSL_CLIENT_HANDSHAKE"},
                              {26, "SSL_CLIENT_CONN_PENDING"},
                              {27, "SSL_CLIENT_HANDSHAKE_PENDING_READ"},
                              {28, "SSL_CLIENT_HANDSHAKE_PENDING_WRITE"},
                              {29, "SSL_SERVER_HANDSHAKE_PENDING_READ"},
                              {30, "SSL_SERVER_HANDSHAKE_PENDING_WRITE"}};
    // The same 52 names that ValueNames only counts are spelled out here, with the hole from 21 to
    // 24 between the two groups.
    const Names commands = {
        {1, "NOOP"},
        {2, "DELETE_CONN"},
        {3, "CANCEL_CONN"},
        {4, "RST_SINGLE_ERR_CNT"},
        {5, "RST_ALL_ERR_CNT"},
        {6, "INCREASE_TRACE"},
        {7, "DECREASE_TRACE"},
        {8, "READ_SEC_INFO"},
        {9, "REFRESH_SEC_INFO"},
        {10, "READ_GWSYS_TBL"},
        {11, "READ_CONN_TBL"},
        {12, "READ_PROC_TBL"},
        {13, "READ_CONN_ATTR"},
        {14, "READ_MEMORY"},
        {15, "READ_REQ_BLK"},
        {16, "ACT_STATISTIC"},
        {17, "DEACT_STATISTIC"},
        {18, "READ_STATISTIC"},
        {19, "RESET_STATISTIC"},
        {20, "READ_PARAMETER"},
        {25, "DUMP_NIBUFFER"},
        {26, "RESET_NIBUFFER"},
        {27, "ACT_EXTPGM_TRACE"},
        {28, "DEACT_EXTPGM_TRACE"},
        {29, "ACT_CONN_TRACE"},
        {30, "DEACT_CONN_TRACE"},
        {31, "RESET_TRACE"},
        {32, "SUICIDE"},
        {33, "READ_SEC_INFO2"},
        {34, "CANCEL_REG_TP"},
        {35, "DUMP"},
        {36, "READ_GWSYS_TBL2"},
        {37, "CHANGE_PARAMETER"},
        {38, "GET_CONN_PARTNER"},
        {39, "DELETE_CLIENT"},
        {40, "DELETE_REMGW"},
        {41, "DISCONNECT"},
        {42, "ENABLE_RESTART"},
        {43, "DISABLE_RESTART"},
        {44, "NI_TRACE"},
        {45, "CLI_INFO"},
        {46, "GW_INFO"},
        {47, "CONVID_INFO"},
        {48, "GET_NO_REG_TP"},
        {49, "CV_INFO"},
        {50, "SO_KEEPALIVE"},
        {51, "READ_CONN_TBL2"},
        {52, "READ_GWSYS_TBL3"},
        {53, "RELOAD_ACL"},
        {54, "RELOAD_CRED"},
        {55, "READ_CONN_TBL4"},
        {56, "READ_GWSYS_TBL4"},
    };
    VUN_UTF16 kind[32];  // the remote start kind's caller buffer
    // One row per lookup: the label for failure messages, the adapted call, the kind of argument
    // and the expected names. `eight_bit` must agree with the adapter used in the row, because it
    // selects the span of codes to try. A row marked true with an int lookup would never be tried
    // with negative codes.
    const struct {
        const char* function;
        std::function<std::string(int)> name;
        bool eight_bit;
        Names names;
    } tables[] = {
        {"GwFuncName", byte(GwFuncName), true, functions},
        {"GwGetConnStr", byte(GwGetConnStr), true, request_types},
        {"GwGetClientInfo",
         byte(GwGetClientInfo),
         true,
         {{0, "NO_CLIENT_INFO"}, {1, "EXTERNAL_CLIENT"}, {2, "KEMO_CLIENT"}}},
        {"GwRequestStr", byte(GwRequestStr), true, {{1, "APPC_REQ"}, {2, "APPC_RESPONSE"}}},
        {"GwConnProt", byte(GwConnProt), true, protocols},
        {"GwStateName", number(GwStateName), false, states},
        {"GwRegStateName",
         number(GwRegStateName),
         false,
         {{0, "NOT_USED"},
          {1, "INIT"},
          {2, "WAITING"},
          {3, "RUNNING"},
          {4, "SECU_ERROR"},
          {5, "NOREG_ERROR"},
          {6, "NORULE_ERROR"}}},
        {"GwConnState",
         number(GwConnState),
         false,
         {{0, "FREE"},
          {1, "INIT"},
          {2, "INITIALIZED"},
          {3, "CONNECT"},
          {4, "CONNECTED"},
          {5, "DISCONNECT"},
          {6, "DISCONNECTED"},
          {7, "CVID_PENDING"},
          {8, "CVID_SEND_OK"}}},
        {"GwGwState", byte(GwGwState), true, {{1, "FREE"}, {2, "CONNECTED"}, {3, "CONN_PENDING"}}},
        {"GwSysState", number(GwSysState), false, {{0, "FREE"}, {1, "CONN_PENDING"}, {2, "CONNECTED"}}},
        {"GwWpState",
         number(GwWpState),
         false,
         {{0, "FREE"}, {1, "READY"}, {2, "BUSY"}, {3, "PENDING"}, {4, "DEAD"}}},
        {"GwGetConnType",
         byte(GwGetConnType),
         true,
         {{0, "NO_CONN_TYPE"},
          {1, "DATAGRAM"},
          {2, "NORMAL_CONNECT"},
          {3, "SNC_CONNECT"},
          {5, "REQUEST_QUEUE"},
          {7, "CLIENT"},
          {8, "REM_GW"},
          {9, "CONTAINER"},
          {10, "SSL_CLIENT"}}},
        {"GwGetAdmState",
         number(GwGetAdmState),
         false,
         {{0, "INIT"}, {1, "RUNNING"}, {2, "SHUTDOWN"}, {3, "STOP"}, {4, "MISMATCH"}}},
        {"GwCpicDataReceived",
         number(GwCpicDataReceived),
         false,
         {{0, "NO_DATA_RECEIVED"},
          {1, "DATA_RECEIVED"},
          {2, "COMPLETE_DATA_RECEIVED"},
          {3, "INCOMPLETE_DATA_RECEIVED"}}},
        {"GwCpicStatusReceived",
         number(GwCpicStatusReceived),
         false,
         {{0, "NO_STATUS_RECEIVED"},
          {1, "SEND_RECEIVED"},
          {2, "CONFIRM_RECEIVED"},
          {3, "CONFIRM_SEND_RECEIVED"},
          {4, "CONFIRM_DEALLOC_RECEIVED"}}},
        {"GwCpicRqtsReceived",
         number(GwCpicRqtsReceived),
         false,
         {{0, "REQ_TO_SEND_NOT_RECEIVED"}, {1, "REQ_TO_SEND_RECEIVED"}}},
        {"GwGetNetStat", number(GwGetNetStat), false, net_states},
        {"GwGetCmdStr", byte(GwGetCmdStr), true, commands},
        {"GwPrintRemStart",
         [&kind](int code) { return cpictest::U8(GwPrintRemStart(code, kind)); },
         false,
         {{1, "REMOTE_SHELL"}, {2, "REXEC"}, {3, "DISABLED"}, {4, "SECURE_SHELL"}}},
    };
    for (const auto& table : tables) {
        // Adds the function's name to a failure inside the inner loop. Without it a report would
        // show only a code, which many of the tables share.
        SCOPED_TRACE(table.function);
        // An 8-bit argument can be tested completely with its 256 values. An int cannot, so 601
        // values from -300 to 300 are taken, which enclose all the names of those tables and leave
        // a wide margin on both sides.
        const int from = table.eight_bit ? 0 : -300;
        const int to = table.eight_bit ? 255 : 300;
        for (int code = from; code <= to; ++code) {
            auto named = table.names.find(code);
            // The expected text is the listed name or, without one, the decimal number. For
            // GwSysState, 2 must give CONNECTED, 3 must give "3" and -300 must give "-300". A name
            // too many in the code fails here just like a missing one.
            EXPECT_EQ(table.name(code), named != table.names.end() ? named->second : std::to_string(code))
                << code;
        }
    }
}

// An unnamed code has no fixed text, so its digits must be written into some buffer. This test
// holds on to such a pointer while another thread asks for many other unnamed codes. With buffers
// shared between threads, the text behind the pointer would be overwritten.
TEST(GatewayNames, UnnamedCodesUseBuffersOfTheirThread) {
    const VUN_UTF16* mine = GwFuncName(100);
    std::string other;
    std::thread t([&] {
        // The codes run from 150 to 189, none of which has a name, so each of the 1000 calls needs
        // a number written. That many calls would also go round a small shared set of buffers many
        // times.
        for (int i = 0; i < 1000; ++i) GwFuncName(static_cast<unsigned char>(150 + i % 40));
        // The text is copied into a std::string while the thread is still running. Handing out the
        // raw pointer would leave the main thread reading a buffer that may end with its thread.
        other = cpictest::U8(GwFuncName(99));
    });
    // The join comes before both checks: it makes `other` safe to read without a lock and ensures
    // that all calls of the second thread are over when `mine` is read.
    t.join();
    EXPECT_EQ(cpictest::U8(mine), "100");
    EXPECT_EQ(other, "99");
}

// Each set bit of a flag byte adds a name, from the lowest bit up. Blanks are part of the expected
// text: a name is normally followed by one, but the last name of GwGetInfo, GwGetInfo3 and
// GwGetAcceptInfo has none. The header trace prints these texts unchanged, so altering a blank
// here alters its lines too.
TEST(GatewayNames, BitLists) {
    VUN_UTF16 buf[GW_BITS_TEXT_UNITS];
    // 0x05 is bits 0x01 and 0x04, which give the first and third names of the full list checked
    // below. The bit between them leaves no gap in the text.
    EXPECT_EQ(cpictest::U8(GwGetInfo(0x05, buf)), "SYNC_CPIC_FUNCTION WITH_GW_VUN_PARAMS_HDR ");
    EXPECT_EQ(cpictest::U8(GwGetInfo(0, buf)), "");
    EXPECT_EQ(cpictest::U8(GwGetInfo(0xFF, buf)),
              "SYNC_CPIC_FUNCTION WITH_HOSTADDR WITH_GW_VUN_PARAMS_HDR CPIC_SYNC_REQ WITH_ERR_INFO "
              "DATA_WITH_TERM_OUTPUT DATA_WITH_TERM_INPUT KEMO_CPIC_LOGIN_WITH_TERM");
    // Two bits are set but only one name comes out, so this list drops a bit it has no name for.
    EXPECT_EQ(cpictest::U8(GwGetInfo2(0x30, buf)), "SNC_INIT_PHASE ");
    EXPECT_EQ(
        cpictest::U8(GwGetInfo3(0xFF, buf)),
        "GW_WITH_CODE_PAGE GW_ASYNC_RFC GW_CANCEL_HARD GW_CANCEL_SOFT GW_WITH_GUI_TIMEOUT GW_TERMIO_ERROR "
        "GW_EXTENDED_INIT_OPTIONS GW_DIST_TRACE");
    EXPECT_EQ(cpictest::U8(GwGetInfo4(0xFF, buf)), "GW_WITH_DBG_CTL GW_WITH_STREAMING GW_WITH_RFCDEST ");
    // The vector list treats unnamed bits differently from the info lists: they appear as 0x20,
    // 0x40 and 0x80 rather than vanishing. The same input 0xFF to GwGetInfo4 just above yields its
    // three names and no trace of the other five bits.
    EXPECT_EQ(cpictest::U8(GwGetVector(0xFF, buf)),
              "F_V_INITIALIZE_CONVERSATION F_V_ALLOCATE F_V_SEND_DATA F_V_RECEIVE F_V_FLUSH 0x20 0x40 0x80 ");
    EXPECT_EQ(cpictest::U8(GwGetAcceptInfo(0xCB, buf)),
              "EINFO PING CONN_EINFO EXTINITOPT GW_ACCEPT_DIST_TRACE");
    EXPECT_EQ(cpictest::U8(GwGetAcceptInfo2(0x0F, buf)), "CLIENT_PARAMS_CLEANED STREAM RFCDEST PINGPONG ");
    // Without a buffer the result is empty text, although 0x05 has two names. It is the same rule
    // GwPrintRemStart follows.
    EXPECT_EQ(cpictest::U8(GwGetInfo(0x05, nullptr)), "");
}

// A dump without its address column, which differs between copies.
std::string withoutAddresses(const std::string& dump) {
    // Cuts 6 to 16 lowercase hex digits and the two blanks after them when they directly follow "]
    // ". For example, "] 7ffe0012ab40  00" becomes "] 00". The pattern needs both blanks, so a
    // shorter or differently spaced number stays in the text and is compared.
    return std::regex_replace(dump, std::regex("\\] [0-9a-f]{6,16}  "), "] ");
}

// The dump of `message` must equal the plain dump of `expected`.
void expectDumpedAs(const std::vector<unsigned char>& message, const std::vector<unsigned char>& expected,
                    int charset, int with_header) {
    std::string got;
    std::string want;
    {
        // Each dump has a block of its own, so the first trace object is gone before the second
        // one is created. The text must be fetched inside the block, while the object still
        // exists.
        vuntest::TraceFile trace(3);
        std::vector<unsigned char> before = message;
        // The length is passed separately from the pointer, so the dump knows the end of the
        // message only from this number. The tests with short messages depend on its being the
        // true size.
        GwPrAppc(tf.load(), u"title", message.data(), static_cast<int>(message.size()), charset, 1,
                 with_header);
        // Masking must happen on a copy. If the dump wrote its X bytes into the message itself,
        // the output would look right while the message later sent was damaged.
        EXPECT_EQ(message, before);  // the caller's bytes stay as they were
        got = trace.Text();
    }
    {
        vuntest::TraceFile trace(3);
        // The expected dump sets the first 80 bytes apart only if something follows them. A
        // message of 453 bytes gets a prefix of 80, one of exactly 80 gets 0, and a call without a
        // header gets 0 at any length.
        int prefix = with_header && message.size() > 80 ? 80 : 0;
        // A message that is all header is expected in character set 0 whatever the caller asked
        // for. This is how the password request of 80 bytes, passed with character set 2, can be
        // compared with a plain dump.
        DpPrintBin(tf.load(), u"title", expected.data(), static_cast<int>(expected.size()),
                   with_header && message.size() <= 80 ? 0 : charset, 1, prefix);
        want = trace.Text();
    }
    // Two empty texts would also be equal, so the comparison alone would pass if neither call
    // wrote anything. Looking for the first offset proves that the dump really took place.
    EXPECT_NE(got.find("000000"), std::string::npos);
    EXPECT_EQ(withoutAddresses(got), withoutAddresses(want));
}

// Builds a version 6 message with a zeroed 80-byte header and data bytes of 0x31, the digit '1'.
// The filler differs from 'X', so an unmasked byte shows up as a difference. `length` must be at
// least 80, because the header is cleared without a check against it.
std::vector<unsigned char> request(unsigned char function, size_t length) {
    std::vector<unsigned char> m(length, 0x31);
    std::memset(m.data(), 0, 80);
    m[0] = 6;
    m[1] = function;
    return m;
}

// Walks through the places where a password can stand and, for each, the nearest message where
// nothing may be masked. Every case gives the original and a hand-masked twin to expectDumpedAs,
// so both a missed byte and one masked too many fail.
TEST(GatewayDump, PasswordsAreMaskedInACopy) {
    // 453 is the smallest full size: 80 bytes of header plus a parameter block of 373. The block
    // starts at 80 and its password lies at offsets 261 to 268, which puts it at 341 to 348 in the
    // message.
    auto init = request(F_VUN_INIT, 453);
    init[30] = WITH_GW_VUN_PARAMS_HDR;
    auto masked = init;
    for (int i = 341; i <= 348; ++i) masked[i] = 'X';
    expectDumpedAs(init, masked, 0, 1);

    // The same length with a different function stays as it is, so length alone does not trigger
    // the mask.
    auto plainInit = request(F_INITIALIZE_CONVERSATION, 453);
    expectDumpedAs(plainInit, plainInit, 0, 1);

    // Here the password sits in the header itself, at bytes 48 to 55, so even a message without
    // any data has something to hide.
    auto password = request(F_SET_SECURITY_PASSWORD, 80);
    std::memcpy(password.data() + 48, "secret!!", 8);
    auto hidden = password;
    std::memset(hidden.data() + 48, 'X', 8);
    expectDumpedAs(password, hidden, 2, 1);

    auto allocate = request(F_VUN_ALLOCATE, 100);  // its first 8 data bytes
    auto allocateMasked = allocate;
    std::memset(allocateMasked.data() + 80, 'X', 8);
    expectDumpedAs(allocate, allocateMasked, 0, 1);
    // With no data behind the header there is nothing to mask. The pair of 80 and 81 bytes fixes
    // the lower edge: the mask covers up to 8 data bytes but no more than the message has.
    auto headerOnly = request(F_VUN_ALLOCATE, 80);
    expectDumpedAs(headerOnly, headerOnly, 0, 1);
    auto oneByte = request(F_VUN_ALLOCATE, 81);  // a single data byte is masked too
    auto oneByteMasked = oneByte;
    oneByteMasked[80] = 'X';
    expectDumpedAs(oneByte, oneByteMasked, 0, 1);
    // Counted back from the end, a block of 373 bytes would start at 79, inside the header. The
    // message therefore holds no complete block, and its bytes are left alone even though the
    // block bit is set.
    auto shortInit = request(F_VUN_INIT, 452);  // one byte short of header and block
    shortInit[30] = WITH_GW_VUN_PARAMS_HDR;
    expectDumpedAs(shortInit, shortInit, 0, 1);

    // A version 4 header is 78 bytes long, so the password moves to 339 to 346. The message is 7
    // bytes longer than the 453 of the first case, which separates the two ways of finding the
    // block: from the end it would start at 87 and the mask would miss.
    auto old = request(F_VUN_INIT, 460);  // header version 4: the block right after byte 78
    old[0] = 4;
    auto oldMasked = old;
    for (int i = 78 + 261; i <= 78 + 268; ++i) oldMasked[i] = 'X';
    expectDumpedAs(old, oldMasked, 0, 1);

    // With the same 460 bytes but version 5, the block is found from the end: 460 - 373 = 87, so
    // the password is at 348 to 355. Compared with the case before, only the version and the block
    // bit differ.
    auto five = request(F_VUN_INIT, 460);  // version 5 already puts the block at the end
    five[0] = 5;
    five[30] = WITH_GW_VUN_PARAMS_HDR;
    auto fiveMasked = five;
    for (int i = 87 + 261; i <= 87 + 268; ++i) fiveMasked[i] = 'X';
    expectDumpedAs(five, fiveMasked, 0, 1);

    // 500 - 373 = 127, so bytes 388 to 395 are masked. A VUN_INIT long enough for a block is thus
    // masked on its length alone, which keeps a password hidden even if the sender left the bit
    // unset.
    auto noBit = request(F_VUN_INIT, 500);  // no block bit: a full block at the end is masked
    auto noBitMasked = noBit;
    for (int i = 127 + 261; i <= 127 + 268; ++i) noBitMasked[i] = 'X';
    expectDumpedAs(noBit, noBitMasked, 0, 1);
}

// Covers the two missing inputs. A null title still gives a dump, with "<empty>" in the title's
// place, while a null message gives no output at all.
TEST(GatewayDump, NullTitleAndNullMessage) {
    auto message = request(F_SEND_DATA, 90);
    vuntest::TraceFile trace(3);
    GwPrAppcAll(tf.load(), nullptr, message.data(), static_cast<int>(message.size()), 0);
    EXPECT_NE(trace.Text().find("<empty>"), std::string::npos) << trace.Text();
    // The size is taken after the first dump, so the second check measures only what the next call
    // adds. The length of 90 is passed along with the null pointer on purpose: the pointer must be
    // tested before the length is believed.
    const size_t before = trace.Text().size();
    GwPrAppc2All(tf.load(), u"title", nullptr, 90, 0);
    EXPECT_EQ(trace.Text().size(), before);
}

// The two entries: with a header (its passwords masked, the header apart)
// and without one (the bytes as they are, no header).
TEST(GatewayDump, EntriesDumpWithAndWithoutAHeader) {
    auto init = request(F_VUN_INIT, 453);
    // With the bit set and 453 bytes, this is a message whose password would be masked if it were
    // read with its header. That makes it suitable for telling the two entries apart.
    init[30] = WITH_GW_VUN_PARAMS_HDR;
    auto masked = init;
    for (int i = 341; i <= 348; ++i) masked[i] = 'X';
    const int n = static_cast<int>(init.size());
    std::string got_all, got_plain, want_all, want_plain;
    {
        vuntest::TraceFile trace(3);
        GwPrAppcAll(tf.load(), u"title", init.data(), n, 0);
        got_all = trace.Text();
    }
    {
        vuntest::TraceFile trace(3);
        // This entry does not interpret the bytes, so the expected text below is made from `init`,
        // not from `masked`: the eight bytes at 341 to 348 appear as they are. Callers that pass a
        // message with a header to it get no masking.
        GwPrAppc2All(tf.load(), u"title", init.data(), n, 0);
        got_plain = trace.Text();
    }
    {
        vuntest::TraceFile trace(3);
        // The final 80 sets the header apart, while the plain dump further down passes 0. The two
        // expected texts therefore differ in their layout as well as in the password bytes.
        DpPrintBin(tf.load(), u"title", masked.data(), n, 0, 1, 80);
        want_all = trace.Text();
    }
    {
        vuntest::TraceFile trace(3);
        DpPrintBin(tf.load(), u"title", init.data(), n, 0, 1, 0);
        want_plain = trace.Text();
    }
    EXPECT_NE(got_all.find("000000"), std::string::npos);
    EXPECT_EQ(withoutAddresses(got_all), withoutAddresses(want_all));
    EXPECT_EQ(withoutAddresses(got_plain), withoutAddresses(want_plain));
}

// A message no longer than its header is dumped as plain bytes whatever the
// character set; one byte, or a header with three data bytes of a "CONN"
// record, is read no further than its end.
TEST(GatewayDump, ShortMessagesStayInsideTheirBytes) {
    auto header = request(F_SEND_DATA, 80);
    // Both character sets are tried with a message of exactly 80 bytes. expectDumpedAs turns the
    // expected side to character set 0 for this size, so the test fails if the dump converts the
    // header.
    for (int charset : {1, 2}) expectDumpedAs(header, header, charset, 1);
    // The function code normally stands in byte 1, which this message does not have; its only byte
    // is byte 0. A dump that looked at byte 1, or masked bytes 48 to 55 unchecked, would go past
    // the end of the vector.
    expectDumpedAs({F_SET_SECURITY_PASSWORD}, {F_SET_SECURITY_PASSWORD}, 0, 1);
    auto cut = request(F_SEND_DATA, 83);
    // In EBCDIC these are the letters "CON". The fourth letter would be at index 83, just behind
    // the last byte, so recognising the record must begin with a length check.
    const unsigned char head[] = {0xC3, 0xD6, 0xD5};
    std::memcpy(cut.data() + 80, head, 3);
    expectDumpedAs(cut, cut, 1, 1);
}

// Some data records carry a password whatever the function code says. They are recognised by the
// EBCDIC letters "CONN" at the start of the data, and their bytes 15 to 22 are masked. The cases
// vary the header, the character set and the length around this rule.
TEST(GatewayDump, EbcdicConnRecordMasksItsPassword) {
    std::vector<unsigned char> conn(40, 0xF1);
    const unsigned char head[] = {0xC3, 0xD6, 0xD5, 0xD5};
    std::memcpy(conn.data(), head, 4);
    auto masked = conn;
    // The mask byte depends on how the dump will show the data. With character set 1 an ASCII 'X'
    // would read as something else, so the byte is converted in order to appear as X to the
    // reader.
    for (int i = 15; i <= 22; ++i) masked[i] = PrToEbcdic('X');
    expectDumpedAs(conn, masked, 1, 0);

    // The record begins after the 80 header bytes, so its password is at 80 + 15 = 95 up to 102.
    // The function is an ordinary SEND_DATA, and character set 0 takes the plain 'X' as the mask.
    std::vector<unsigned char> withHeader = request(F_SEND_DATA, 120);
    std::memcpy(withHeader.data() + 80, head, 4);
    auto maskedHeader = withHeader;
    for (int i = 95; i <= 102; ++i) maskedHeader[i] = 'X';
    expectDumpedAs(withHeader, maskedHeader, 0, 1);

    auto ascii = conn;  // shown as EBCDIC: the mask is the byte that reads 'X' there
    auto asciiMasked = conn;
    for (int i = 15; i <= 22; ++i) asciiMasked[i] = PrToAscii('X');
    expectDumpedAs(ascii, asciiMasked, 2, 0);

    std::vector<unsigned char> shortRecord(18, 0xF1);  // the mask stops at the message end
    std::memcpy(shortRecord.data(), head, 4);
    auto shortMasked = shortRecord;
    for (int i = 15; i < 18; ++i) shortMasked[i] = PrToEbcdic('X');
    expectDumpedAs(shortRecord, shortMasked, 1, 0);

    auto other = conn;  // a record that differs only in its fourth byte keeps its bytes
    // The fourth byte changes from 0xD5 to 0xE7, EBCDIC 'N' to 'X'. Comparing only three letters
    // would mask this record wrongly.
    other[3] = 0xE7;
    expectDumpedAs(other, other, 1, 0);
}

// The header trace of a slot whose trace goes to a temporary file.
class HeaderTrace : public ::testing::Test {
protected:
    // Gives every test a zeroed slot with its own file. The level matters: at 2 the header trace
    // writes its lines, and FieldsAbsentFromTheVersionAndLengthsFromTheMessage shows that at 1 it
    // writes none.
    void SetUp() override {
        file_ = std::tmpfile();
        slot_.trace_level = 2;
        slot_.trace_file = file_;
    }
    // `file_` may no longer be the file opened in SetUp, because lines() swaps it. Closing the
    // member rather than a remembered pointer avoids closing one file twice and leaking the other.
    void TearDown() override { std::fclose(file_); }
    // Every trace line, without the thread prefix the trace puts in front and
    // the time stamp it writes when a new second begins.
    std::string lines() {
        // The trace writes through the same stream, so the buffered output is flushed and the
        // position set back before reading. C requires such a step when a stream changes from
        // writing to reading.
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char line[1024];
        const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\\n");
        while (std::fgets(line, sizeof line, file_) != nullptr) {
            // The thread prefix is removed first, so that a time stamp written with a prefix also
            // matches the pattern below. The anchor limits the removal to the start of what was
            // read. Lines of more than 1023 characters would arrive in pieces and be treated as
            // several.
            const std::string text = std::regex_replace(line, std::regex("^\\[Thr [^\\]]*\\] "), "");
            // regex_match needs the entire line to be a time stamp, including its newline. A trace
            // line that merely contains something similar is kept and compared.
            if (!std::regex_match(text, stamp)) out += text;
        }
        // Replacing the file empties the trace, so the next call returns only what was written
        // since. The slot has to be given the new pointer at once, since its old one is closed.
        std::fclose(file_);
        file_ = std::tmpfile();
        slot_.trace_file = file_;
        return out;
    }
    // The braces zero the whole structure. The tests set only the level and the file, so all other
    // fields reach the trace as zero or null.
    CONV_PROTO slot_{};
    FILE* file_ = nullptr;
};

// Compares the full text for one request with a parameter block, including the order of the lines
// and their blanks. The Info3 line appears because its byte is set, while the lines for Info2 and
// Info4 are absent because theirs are zero.
TEST_F(HeaderTrace, InitializeRequest) {
    std::array<unsigned char, 80> h{};
    // In order: version 6, function 1, protocol 2 (INT), mode 0 and the two bytes of the UID.
    // 0xFFFF is printed as -1, so the UID is read as a signed 16-bit number.
    const unsigned char head[] = {6, 1, 2, 0, 0xFF, 0xFF};
    std::memcpy(h.data(), head, sizeof head);
    h[11] = 2;
    h[16] = GW_DIST_TRACE;
    h[30] = SYNC_CPIC_FUNCTION | WITH_GW_VUN_PARAMS_HDR;
    // The 33 characters fill bytes 40 to 72: eight blanks as the conversation ID, then eight each
    // for DEST, LU and TP, and 'I' as the conversation type at 72. The blanks inside the literal
    // are the padding that keeps the later fields in place.
    std::memcpy(h.data() + 40, "        DEST    LU      ZADOVED I", 33);
    h[73] = 2;
    h[76] = 0;
    // Bytes 76 and 77 together form CommIdx, high byte first, so 0 and 3 give 3. The next pair,
    // 0xFFFF, is ConnIdx and gives -1.
    h[77] = 3;
    h[78] = h[79] = 0xFF;
    std::array<unsigned char, 373> p{};
    // The long TP name is at offset 309 of the 373-byte block. It is printed in addition to the
    // eight-character name from the header, not in its place.
    std::memcpy(p.data() + 309, "ZADOVED", 7);
    STIAnalyzeAppcHdr(&slot_, h.data(), p.data(), APPC_REQ);
    EXPECT_EQ(lines(),
              "STIAnalyzeAppcHdr: analyze appc hdr\n"
              ">> reqtype     : APPC_REQ\n"
              ">> function    : INITIALIZE_CONVERSATION\n"
              ">> CommIdx     : 3\n"
              ">> ConnIdx     : -1\n"
              ">> Version     : 6\n"
              ">> Trace       : 2\n"
              ">> Protocol    : INT\n"
              ">> UID         : -1\n"
              ">> Mode        : 0\n"
              ">> VunRc       : 0 (VUN_O_K)\n"
              ">> AppcRc      : 0 (CM_OK)\n"
              ">> ConvId      :         \n"
              ">> Info        : SYNC_CPIC_FUNCTION WITH_GW_VUN_PARAMS_HDR \n"
              ">> Info3       : GW_DIST_TRACE\n"
              ">> DEST        : DEST    \n"
              ">> LU          : LU      \n"
              ">> TP          : ZADOVED \n"
              ">> CType       : I\n"
              ">> Cli Info    : KEMO_CLIENT\n"
              ">> long TP     : ZADOVED\n");
}

TEST_F(HeaderTrace, ReceiveReply) {
    std::array<unsigned char, 80> h{};
    const unsigned char head[] = {6, 9, 2, 0, 0xFF, 0xFF};
    std::memcpy(h.data(), head, sizeof head);
    std::memcpy(h.data() + 40, "12345678", 8);
    // Four 32-bit numbers, high byte first, from byte 52 on: what was received (2), the length
    // (10), the status (1) and the request to send (0). Each of them except the length is printed
    // as a number and a name, with "CM_" in front of the text the name lookup gives.
    const unsigned char fields[] = {0, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    std::memcpy(h.data() + 52, fields, sizeof fields);
    // The indexes are the reverse of the previous test: CommIdx is 0xFFFF and ConnIdx is 5.
    // Swapping the two pairs in the code would fail in both tests.
    h[76] = h[77] = 0xFF;
    h[79] = 5;
    STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_RESPONSE);
    EXPECT_EQ(lines(),
              "STIAnalyzeAppcHdr: analyze appc hdr\n"
              ">> reqtype     : APPC_RESPONSE\n"
              ">> function    : RECEIVE\n"
              ">> CommIdx     : -1\n"
              ">> ConnIdx     : 5\n"
              ">> Version     : 6\n"
              ">> Trace       : 0\n"
              ">> Protocol    : INT\n"
              ">> UID         : -1\n"
              ">> Mode        : 0\n"
              ">> VunRc       : 0 (VUN_O_K)\n"
              ">> AppcRc      : 0 (CM_OK)\n"
              ">> ConvId      : 12345678\n"
              ">> Data rec    : 2 (CM_COMPLETE_DATA_RECEIVED)\n"
              ">> Rec Ln      : 10\n"
              ">> Stat rec    : 1 (CM_SEND_RECEIVED)\n"
              ">> ReqToSnd    : 0 (CM_REQ_TO_SEND_NOT_RECEIVED)\n");
}

// Checks that header bytes are used only as far as the version defines them, and that a length
// from the message cannot widen a field. The last call shows that level 1 silences the trace.
TEST_F(HeaderTrace, FieldsAbsentFromTheVersionAndLengthsFromTheMessage) {
    std::array<unsigned char, 80> h{};
    h[0] = 5;
    h[1] = F_SET_TP_NAME;
    h[76] = 0;
    h[77] = 7;
    h[78] = 0x12;  // data behind a 78-byte header, not a ConnIdx
    h[79] = 0x34;
    std::memcpy(h.data() + 48, "ABCDEFGH", 8);
    // Only the highest byte is set, so the length reads 0x7F000000, over two thousand million. The
    // line must still show just the eight bytes of the name, padded with blanks to twelve, because
    // the field's size limits the length.
    h[56] = 0x7F;  // a length far beyond the 8-byte field
    // The comma operator runs the trace first and then yields the text of lines(). The order is
    // guaranteed by the language, so the call and its result fit into one expression.
    std::string text = (STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ), lines());
    EXPECT_NE(text.find(">> CommIdx     : 7\n>> ConnIdx     : -1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(">> TP          : ABCDEFGH    \n"), std::string::npos) << text;
    // In version 1 both indexes are absent and read -1, although bytes 76 to 79 still hold the
    // values set above. In version 5 the first of them was present and gave 7.
    h[0] = 1;
    text = (STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ), lines());
    EXPECT_NE(text.find(">> CommIdx     : -1\n>> ConnIdx     : -1\n"), std::string::npos) << text;
    slot_.trace_level = 1;
    EXPECT_EQ((STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ), lines()), "");
}

// Each common line takes its own bytes: every field a value of its own.
TEST_F(HeaderTrace, CommonLinesTakeTheirOwnBytes) {
    std::array<unsigned char, 80> h{};
    const unsigned char head[] = {6, F_DEALLOCATE, 'C', 7, 0x01, 0x02};
    std::memcpy(h.data(), head, sizeof head);
    // The extra 0x10 has no name in this list and must leave nothing in the Info2 line. The 0x80
    // added to byte 21 checks the same for Info4.
    h[10] = GW_SNC_ACTIVE | 0x10;
    h[11] = 3;
    h[16] = GW_CANCEL_HARD;
    h[21] = GW_WITH_DBG_CTL | 0x80;
    h[30] = WITH_ERR_INFO;
    h[31] = F_V_FLUSH;  // not shown for this function
    // The APPC code comes first in the header, at byte 32, with the gateway code after it at 36;
    // the trace prints them the other way round. 0x02EC is 748, TP_REG_ACCESS_DENIED, and 17 is
    // CM_DEALLOCATED_ABEND. Exchanged reads would give different names.
    const unsigned char codes[] = {0, 0, 0, 17, 0, 0, 0x02, 0xEC};
    std::memcpy(h.data() + 32, codes, sizeof codes);
    // The literal is split after \xa4 because a hex escape takes in every hex digit that follows,
    // so the C and D would become part of it. The eight bytes hold seven characters, as c3 a4 is a
    // single one in UTF-8.
    std::memcpy(h.data() + 40,
                "AB\xc3\xa4"
                "CD12",
                8);
    // 0x0304 is 772 and 0xFFFE is -2. Using different high and low bytes reveals swapped bytes,
    // which 0 and 0xFFFF would not.
    const unsigned char indexes[] = {0x03, 0x04, 0xFF, 0xFE};
    std::memcpy(h.data() + 76, indexes, sizeof indexes);
    STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, APPC_REQ);
    EXPECT_EQ(lines(),
              "STIAnalyzeAppcHdr: analyze appc hdr\n"
              ">> reqtype     : APPC_REQ\n"
              ">> function    : DEALLOCATE\n"
              ">> CommIdx     : 772\n"
              ">> ConnIdx     : -2\n"
              ">> Version     : 6\n"
              ">> Trace       : 3\n"
              ">> Protocol    : CPIC\n"
              ">> UID         : 258\n"
              ">> Mode        : 7\n"
              ">> VunRc       : 748 (TP_REG_ACCESS_DENIED)\n"
              ">> AppcRc      : 17 (CM_DEALLOCATED_ABEND)\n"
              ">> ConvId      :  AB\xc3\xa4"  // seven characters, right-aligned in eight
              "CD12\n"
              ">> Info        : WITH_ERR_INFO \n"
              ">> Info2       : GW_SNC_ACTIVE \n"
              ">> Info3       : GW_CANCEL_HARD \n"
              ">> Info4       : GW_WITH_DBG_CTL \n");
    // Any direction but a request is a reply; no header, nothing at all.
    h[1] = F_SEND_DATA;
    // Byte 55 is the lowest byte of the 32-bit number at 52, so the field reads 1. For a SEND_DATA
    // reply that number is the request to send, whereas for a RECEIVE reply the same position
    // tells what was received.
    h[52 + 3] = 1;
    // 3 is neither APPC_REQ nor APPC_RESPONSE. The trace treats it as a reply, both in the reqtype
    // line and in the choice of fields it prints.
    STIAnalyzeAppcHdr(&slot_, h.data(), nullptr, 3);
    const std::string reply = lines();
    EXPECT_NE(reply.find(">> reqtype     : APPC_RESPONSE\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find(">> Req to Send : 1 (CM_REQ_TO_SEND_RECEIVED)\n"), std::string::npos) << reply;
    // Not even the opening line may be written when the header is null. The earlier lines() call
    // already emptied the file, so any text found here would come from this call.
    STIAnalyzeAppcHdr(&slot_, nullptr, nullptr, APPC_REQ);
    EXPECT_EQ(lines(), "");
}

// Each function's own lines after the common ones, in both directions: which
// header bytes and which bytes of the parameter block each takes.
TEST_F(HeaderTrace, LinesOfEachFunction) {
    // Writes a number high byte first, the order the header uses, whatever the byte order of the
    // machine. 500 becomes 00 00 01 F4. `at` needs four writable bytes.
    auto put32 = [](unsigned char* at, int value) {
        const unsigned char bytes[] = {
            static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
        std::memcpy(at, bytes, 4);
    };
    // A VUN_INIT request with its block whose only field is the user (12
    // bytes) and its length; the lines before the user's.
    auto initUser = [&](const char* user, int length) {
        // The returned filler keeps the text pointer and the length by value but put32 by
        // reference. It may therefore be used only while this test's put32 exists, which holds for
        // the rows, as they live in the same function.
        return [&put32, user, length](unsigned char* h, unsigned char* p) {
            h[30] = WITH_GW_VUN_PARAMS_HDR;
            std::memcpy(h + 48, "DESTA   LUA     TPA     I", 25);
            // Exactly twelve bytes are copied, so `user` must have at least that many. The length
            // follows directly at 285, which is what makes an overlong read of the user visible.
            std::memcpy(p + 273, user, 12);
            put32(p + 285, length);
        };
    };
    // For VUN_INIT the Vector line is printed even when no bit is set, unlike the Info lines,
    // which disappear at zero. The long TP line is there with an empty name because the block is
    // present.
    const std::string init_head =
        ">> Vector      : \n"
        ">> Info        : WITH_GW_VUN_PARAMS_HDR \n"
        ">> DEST        : DESTA   \n"
        ">> LU          : LUA     \n"
        ">> TP          : TPA     \n"
        ">> CType       : I\n"
        ">> Cli Info    : NO_CLIENT_INFO\n"
        ">> long TP     : \n";
    // A row describes one message: the direction and function select the lines, `fill` sets the
    // bytes, and `with_block` decides whether the block is handed over or null. The bytes a filler
    // writes to the block are simply not seen when `with_block` is false.
    struct Row {
        const char* name;
        int direction;
        unsigned char function;
        std::function<void(unsigned char* header, unsigned char* block)> fill;
        bool with_block;
        std::string lines;  // after the ConvId line
    };
    const Row rows[] = {
        {"VUN_INIT request with every block field", APPC_REQ, F_VUN_INIT,
         [&](unsigned char* h, unsigned char* p) {
             // Several lines depend on bits rather than on the data: WITH_HOSTADDR brings the IPv4
             // line, and the two bits in byte 10 bring the long LU name and the long address. The
             // rows made with initUser leave these bits clear and expect no such lines.
             h[30] = WITH_GW_VUN_PARAMS_HDR | WITH_HOSTADDR;
             h[10] = WITH_LONG_LU_NAME | WITH_LONG_HOSTADDR;
             // These two bits bring the Send Length and Req Length lines at the end. The user rows
             // further down have the same block but no vector bits, and their text stops after Sec
             // Type.
             h[31] = F_V_SEND_DATA | F_V_RECEIVE;
             std::memcpy(h + 48, "DESTA   LUA     TPA     I", 25);
             h[73] = 1;
             std::memcpy(p + 309, "SRVTP", 5);
             std::memcpy(p + 105, "LUNAME", 6);
             const unsigned char v4[] = {10, 1, 2, 3};
             std::memcpy(p + 301, v4, 4);
             // The sixteen bytes are printed in the short IPv6 form, where the long run of zeros
             // becomes "::", giving 2001:db8::5.
             const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
             std::memcpy(p + 233, v6, 16);
             std::memcpy(p + 273, "OPERATOR", 8);
             // The five numbers and addresses behind the user lie next to each other, at 285, 289,
             // 293, 297 and 301. Different values for each make a read that is four bytes off show
             // up.
             put32(p + 285, 8);
             put32(p + 289, 1);
             put32(p + 293, 100);
             put32(p + 297, 200);
         },
         true,
         ">> Vector      : F_V_SEND_DATA F_V_RECEIVE \n"
         ">> Info        : WITH_HOSTADDR WITH_GW_VUN_PARAMS_HDR \n"
         ">> Info2       : WITH_LONG_LU_NAME WITH_LONG_HOSTADDR \n"
         ">> DEST        : DESTA   \n"
         ">> LU          : LUA     \n"
         ">> TP          : TPA     \n"
         ">> CType       : I\n"
         ">> Cli Info    : EXTERNAL_CLIENT\n"
         ">> long TP     : SRVTP\n"
         ">> long LU     : LUNAME\n"
         ">> Addr (IPv4) : 10.1.2.3\n"
         ">> Addr (long) : 2001:db8::5\n"
         ">> Sec Usr     : OPERATOR    \n"
         ">> SecUsrLn    : 8\n"
         ">> Sec Type    : 1\n"
         ">> Send Length : 100\n"
         ">> Req Length  : 200\n"},
        {"VUN_INIT request without its block", APPC_REQ, F_VUN_INIT,
         [&](unsigned char* h, unsigned char*) { std::memcpy(h + 48, "DESTA   LUA     TPA     I", 25); },
         false,
         ">> Vector      : \n"
         ">> DEST        : DESTA   \n"
         ">> LU          : LUA     \n"
         ">> TP          : TPA     \n"
         ">> CType       : I\n"
         ">> Cli Info    : NO_CLIENT_INFO\n"},
        {"ASEND_DATA request with its block", APPC_REQ, F_ASEND_DATA,
         [&](unsigned char* h, unsigned char* p) {
             h[30] = WITH_GW_VUN_PARAMS_HDR;
             // The bits are set, but no Vector line is expected for this function. They still
             // count, as they decide whether the block's two lengths are printed.
             h[31] = F_V_SEND_DATA | F_V_RECEIVE;
             h[21] = GW_WITH_STREAMING;
             put32(h + 48, 500);
             // The header's length is 500 and the block's is 501, so the two Send Length lines can
             // be told apart. The block's number does not replace the one in the header.
             put32(p, 501);
             put32(p + 4, 32000);
         },
         true,
         ">> Info        : WITH_GW_VUN_PARAMS_HDR \n"
         ">> Info4       : GW_WITH_STREAMING \n"
         ">> Send Length : 500\n"
         ">> Send Length : 501\n"
         ">> Req Length  : 32000\n"},
        {"ARECEIVE request", APPC_REQ, F_ARECEIVE,
         [&](unsigned char* h, unsigned char*) { put32(h + 48, 1024); }, false, ">> Req Length  : 1024\n"},
        {"SET_PARTNER_LU_NAME request", APPC_REQ, F_SET_PARTNER_LU_NAME,
         [&](unsigned char* h, unsigned char* p) {
             h[30] = WITH_GW_VUN_PARAMS_HDR;
             std::memcpy(h + 48, "LU01    ", 8);
             // The length 4 covers "LU01", which is then padded to twelve characters. The long
             // name comes from the start of the block and is not cut to this length.
             put32(h + 56, 4);
             std::memcpy(p, "LU01.LONG", 9);
         },
         true,
         ">> Info        : WITH_GW_VUN_PARAMS_HDR \n"
         ">> LU          : LU01        \n"
         ">> LU len      : 4\n"
         ">> long LU     : LU01.LONG\n"},
        {"SET_TP_NAME request with its block", APPC_REQ, F_SET_TP_NAME,
         [&](unsigned char* h, unsigned char* p) {
             h[30] = WITH_GW_VUN_PARAMS_HDR;
             std::memcpy(h + 48, "TP01    ", 8);
             // A length shorter than the name cuts it: three of "TP01" leave "TP0" and nine
             // blanks. The long name keeps all its characters.
             put32(h + 56, 3);
             std::memcpy(p, "TP01.LONG", 9);
         },
         true,
         ">> Info        : WITH_GW_VUN_PARAMS_HDR \n"
         ">> TP          : TP0         \n"
         ">> TP len      : 3\n"
         ">> long TP     : TP01.LONG\n"},
        {"SET_SECURITY_USER_ID request", APPC_REQ, F_SET_SECURITY_USER_ID,
         [&](unsigned char* h, unsigned char*) {
             std::memcpy(h + 48, "USER1       ", 12);
             put32(h + 60, 5);
         },
         false,
         ">> Sec Usr     : USER1       \n"
         ">> SecUsrLn    : 5\n"},
        {"SET_SECURITY_USER_ID request filling its field", APPC_REQ, F_SET_SECURITY_USER_ID,
         [&](unsigned char* h, unsigned char*) {
             std::memcpy(h + 48, "USER12345678", 12);
             // The name takes up all twelve bytes with no terminator, and the length field begins
             // right behind it. The text must end at the field's size, not at the first zero byte.
             put32(h + 60, 12);
         },
         false,
         ">> Sec Usr     : USER12345678\n"
         ">> SecUsrLn    : 12\n"},
        {"VUN_INIT request whose block's user fills its field", APPC_REQ, F_VUN_INIT,
         initUser("OPERATOR0012", 12), true,
         init_head + ">> Sec Usr     : OPERATOR0012\n"
                     ">> SecUsrLn    : 12\n"
                     ">> Sec Type    : 0\n"},
        // A length far beyond the field whose first byte is a character: the
        // field's 12 bytes are shown, never the length behind them.
        {"SET_SECURITY_USER_ID request with a huge length", APPC_REQ, F_SET_SECURITY_USER_ID,
         [&](unsigned char* h, unsigned char*) {
             std::memcpy(h + 48, "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 12);
             // 0x41 is the letter 'A' and stands at byte 60, directly behind the name. Reading on
             // would add an A to the text. The twelve bytes are six characters, so six blanks are
             // added to reach a width of twelve characters.
             put32(h + 60, 0x41000000);
         },
         false,
         ">> Sec Usr     : \xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4      \n"
         ">> SecUsrLn    : 1090519040\n"},
        {"VUN_INIT request whose block's user has a huge length", APPC_REQ, F_VUN_INIT,
         initUser("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 0x41000000), true,
         init_head + ">> Sec Usr     : \xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4      \n"
                     ">> SecUsrLn    : 1090519040\n"
                     ">> Sec Type    : 0\n"},
        {"SET_SECURITY_USER_ID request with length 0", APPC_REQ, F_SET_SECURITY_USER_ID,
         [&](unsigned char* h, unsigned char*) { std::memcpy(h + 48, "USER1       ", 12); }, false,
         ">> Sec Usr     :             \n"
         ">> SecUsrLn    : 0\n"},
        {"SET_SECURITY_TYPE request", APPC_REQ, F_SET_SECURITY_TYPE,
         [&](unsigned char* h, unsigned char*) { put32(h + 48, 2); }, false, ">> Sec Type    : 2\n"},
        {"SET_CONVERSATION_TYPE request", APPC_REQ, F_SET_CONVERSATION_TYPE,
         [&](unsigned char* h, unsigned char*) { put32(h + 48, 1); }, false, ">> Conv Type   : 1\n"},
        {"VUN_SET_UID request", APPC_REQ, F_VUN_SET_UID,
         [&](unsigned char* h, unsigned char*) {
             // This request carries the new UID in bytes 48 and 49, where others keep a name or a
             // 32-bit number. 0x0102 gives 258, and the single byte after it is the mode.
             h[48] = 0x01;
             h[49] = 0x02;
             h[50] = 3;
         },
         false,
         ">> new UID     : 258\n"
         ">> new Mode    : 3\n"},
        {"DEALLOCATE request", APPC_REQ, F_DEALLOCATE, [&](unsigned char*, unsigned char*) {}, false, ""},
        {"ACCEPT_CONVERSATION reply", APPC_RESPONSE, F_ACCEPT_CONVERSATION,
         [&](unsigned char* h, unsigned char*) {
             put32(h + 52, 1);
             put32(h + 56, 12);
             put32(h + 60, 0);
             put32(h + 64, 1);
             // The client info comes from byte 68 in this reply, whereas the initialize requests
             // take it from byte 73. The expected text is KEMO_CLI, eight characters, while the
             // request shows KEMO_CLIENT.
             h[68] = 2;
         },
         false,
         ">> Cli Info    : KEMO_CLI\n"
         ">> Data rec    : 1 (CM_DATA_RECEIVED)\n"
         ">> Rec Ln      : 12\n"
         ">> Stat rec    : 0 (CM_NO_STATUS_RECEIVED)\n"
         ">> ReqToSnd    : 1 (CM_REQ_TO_SEND_RECEIVED)\n"},
        {"SEND_DATA reply", APPC_RESPONSE, F_SEND_DATA,
         [&](unsigned char* h, unsigned char*) { put32(h + 52, 1); }, false,
         ">> Req to Send : 1 (CM_REQ_TO_SEND_RECEIVED)\n"},
        {"VUN_SEND reply that received", APPC_RESPONSE, F_VUN_SEND,
         [&](unsigned char* h, unsigned char*) {
             // The receive bit decides whether the four numbers from byte 52 on are printed at
             // all. The send bit alone, as in the AVUN_SEND row that follows, gives only the
             // Vector line.
             h[31] = F_V_SEND_DATA | F_V_RECEIVE;
             put32(h + 52, 3);
             put32(h + 56, 32000);
             put32(h + 60, 0);
             put32(h + 64, 0);
         },
         false,
         ">> Vector      : F_V_SEND_DATA F_V_RECEIVE \n"
         ">> Data rec    : 3 (CM_INCOMPLETE_DATA_RECEIVED)\n"
         ">> Rec Length  : 32000\n"
         ">> Stat rec    : 0 (CM_NO_STATUS_RECEIVED)\n"
         ">> ReqToSnd    : 0 (CM_REQ_TO_SEND_NOT_RECEIVED)\n"},
        {"AVUN_SEND reply that only sent", APPC_RESPONSE, F_AVUN_SEND,
         [&](unsigned char* h, unsigned char*) { h[31] = F_V_SEND_DATA; }, false,
         ">> Vector      : F_V_SEND_DATA \n"},
        {"SET_TP_NAME reply", APPC_RESPONSE, F_SET_TP_NAME,
         [&](unsigned char* h, unsigned char*) { put32(h + 56, 4); }, false, ""},
        {"SET_TP_NAME request with a block but not its bit", APPC_REQ, F_SET_TP_NAME,
         [&](unsigned char* h, unsigned char* p) {
             std::memcpy(h + 48, "TP01    ", 8);
             put32(h + 56, 4);
             // The block is passed and filled, but byte 30 lacks the bit that announces it. No
             // long TP line may appear, so a pointer alone is not enough.
             std::memcpy(p, "TP01.LONG", 9);
         },
         true,
         ">> TP          : TP01        \n"
         ">> TP len      : 4\n"},
        {"SEND_DATA request with vector bits but no block", APPC_REQ, F_SEND_DATA,
         [&](unsigned char* h, unsigned char*) {
             // The opposite case: the bits promise a block, but the pointer is null. Only the
             // header's length is printed, and the block must not be read.
             h[30] = WITH_GW_VUN_PARAMS_HDR;
             h[31] = F_V_SEND_DATA | F_V_RECEIVE;
             put32(h + 48, 77);
         },
         false,
         ">> Info        : WITH_GW_VUN_PARAMS_HDR \n"
         ">> Send Length : 77\n"},
        {"SEND_DATA request with a block but no vector bits", APPC_REQ, F_SEND_DATA,
         [&](unsigned char* h, unsigned char* p) {
             h[30] = WITH_GW_VUN_PARAMS_HDR;
             put32(h + 48, 77);
             // 78 and 79 must not appear in the text. Both block and bit are present, but without
             // vector bits the block's lengths do not count.
             put32(p, 78);
             put32(p + 4, 79);
         },
         true,
         ">> Info        : WITH_GW_VUN_PARAMS_HDR \n"
         ">> Send Length : 77\n"},
        {"ARECEIVE reply", APPC_RESPONSE, F_ARECEIVE,
         [&](unsigned char* h, unsigned char*) {
             put32(h + 52, 1);
             put32(h + 56, 9);
             put32(h + 60, 4);
             put32(h + 64, 1);
         },
         false,
         ">> Data rec    : 1 (CM_DATA_RECEIVED)\n"
         ">> Rec Ln      : 9\n"
         ">> Stat rec    : 4 (CM_CONFIRM_DEALLOC_RECEIVED)\n"
         ">> ReqToSnd    : 1 (CM_REQ_TO_SEND_RECEIVED)\n"},
        {"ASEND_DATA reply", APPC_RESPONSE, F_ASEND_DATA,
         [&](unsigned char* h, unsigned char*) { put32(h + 52, 0); }, false,
         ">> Req to Send : 0 (CM_REQ_TO_SEND_NOT_RECEIVED)\n"},
        {"VUN_SEND reply without the receive bit", APPC_RESPONSE, F_VUN_SEND,
         [&](unsigned char* h, unsigned char*) {
             h[31] = F_V_SEND_DATA | F_V_FLUSH;
             // The 2 would print as complete data received if the reply were read without regard
             // to the vector. Send and flush bits do not open these fields.
             put32(h + 52, 2);
         },
         false, ">> Vector      : F_V_SEND_DATA F_V_FLUSH \n"},
        {"INITIALIZE_CONVERSATION reply", APPC_RESPONSE, F_INITIALIZE_CONVERSATION,
         [&](unsigned char* h, unsigned char*) { std::memcpy(h + 48, "DESTA   LUA     TPA     I", 25); },
         false, ""},
        {"RECEIVE reply read as a request", APPC_REQ, F_RECEIVE,
         [&](unsigned char* h, unsigned char*) {
             put32(h + 48, 300);
             // The direction decides which bytes are used: as a request, the function prints the
             // length at 48 and ignores the number at 52, which a reply would show as received
             // data.
             put32(h + 52, 2);
         },
         false, ">> Req Length  : 300\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Header and block are created anew for each row, so no row can pass on bytes left by the
        // one before. A filler sets only what its case needs, and everything else is zero.
        std::array<unsigned char, 80> h{};
        const unsigned char head[] = {6, row.function, 2, 0, 0xFF, 0xFF};
        std::memcpy(h.data(), head, sizeof head);
        std::memcpy(h.data() + 40, "CONV0001", 8);
        std::array<unsigned char, 373> p{};
        // The filler runs after the common bytes are in place, so it could override them. It must
        // keep the conversation ID, because the check below looks for that line.
        row.fill(h.data(), p.data());
        STIAnalyzeAppcHdr(&slot_, h.data(), row.with_block ? p.data() : nullptr, row.direction);
        const std::string text = lines();
        const std::string conv_id = ">> ConvId      : CONV0001\n";
        // The text up to and including the ConvId line is common to all functions and is checked
        // in the tests above. Only what follows it belongs to the row.
        const size_t at = text.find(conv_id);
        // A fatal check is needed, since `at` is used to compute a position next. With npos the
        // sum would wrap round to a small number and compare an arbitrary part of the text.
        ASSERT_NE(at, std::string::npos) << text;
        // The rest is compared to its very end. A line too many fails just like a missing one,
        // which is why the rows with empty text are real tests.
        EXPECT_EQ(text.substr(at + conv_id.size()), row.lines);
    }
}

}  // namespace
