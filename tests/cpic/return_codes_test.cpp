// Return codes, error numbers and texts, the error calls and the name tables.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "runtime/u16string.h"

using cpictest::U8;
using cpictest::U8n;

namespace {

// A code with a name is answered by a pointer to a constant text, and the caller's buffer receives
// a copy of it. A code without a name is written into the buffer as a decimal number, and the
// buffer itself is returned. Callers may use either the result or the buffer, so both are checked.
TEST(CpicErrorNames, CpicCodeNames) {
    VUN_UTF16 buf[32];
    const VUN_UTF16* r = VUN_CMGETCPICERRSTR(25, buf);
    EXPECT_EQ(U8(r), "CM_PROGRAM_STATE_CHECK");
    // The returned pointer must differ from the buffer for a named code. A caller may then keep it
    // after its own buffer is gone, which would not hold for 4, where the result is the buffer.
    EXPECT_NE(r, buf);
    EXPECT_EQ(U8(buf), "CM_PROGRAM_STATE_CHECK");
    struct Case {
        int code;
        const char* text;
    } numbers[] = {{4, "4"}, {-1, "-1"}, {12, "12"}, {10003, "CM_VUN_PING_RECEIVED"}};
    // 4 and 12 lie in gaps of the name table and -1 lies below it, so they come back as digits.
    // 10003 is the highest named code, far from the dense range that starts at 0.
    for (const Case& c : numbers) EXPECT_EQ(U8(VUN_CMGETCPICERRSTR(c.code, buf)), c.text) << c.code;
    EXPECT_EQ(VUN_CMGETCPICERRSTR(4, buf), buf);
    // With no buffer this getter still returns a valid pointer, but to an empty text, even though
    // 25 has a name. VUN_CMGETVUNERRSTR differs and returns null in that case, so the two must not
    // be made alike by accident.
    const VUN_UTF16* none = VUN_CMGETCPICERRSTR(25, nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], 0);
}

// The VUN-RC getter follows the same rule as the CPI-C one: a name where there is one, otherwise
// the decimal text. 671 is a hole between the named 670 and 672, 786 is the first number past the
// last name, and -7 shows that the sign is kept.
TEST(CpicErrorNames, VunRcNames) {
    VUN_UTF16 buf[32];
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(785, buf)), "C_SERVER_CONN_CLOSED_BY_APPL");
    EXPECT_EQ(U8(buf), "C_SERVER_CONN_CLOSED_BY_APPL");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(671, buf)), "671");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(786, buf)), "786");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(-7, buf)), "-7");
    EXPECT_EQ(U8(VUN_CMGETVUNERRSTR(221, buf)), "CPIC_ERROR");
    // A missing buffer gives null here, even for the named 785, so callers must test the result
    // before they read it.
    EXPECT_EQ(VUN_CMGETVUNERRSTR(785, nullptr), nullptr);
}

// Every CPI-C return code that has a name; every other code is its number.
struct CodeText {
    // The key is a CPI-C return code in kCpicCodeNames but a VUN-RC in kDetailTexts. The two
    // number ranges are unrelated although they share this row type.
    int code;
    const char* text;
};
// The codes are sparse, for example nothing lies between 3 and 6 or between 11 and 17. A new row
// also needs the count of 26 in EveryCpicCodeName raised, and a code entered twice makes that
// count fail.
const CodeText kCpicCodeNames[] = {
    {0, "CM_OK"},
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
    {10003, "CM_VUN_PING_RECEIVED"},
};

// Every VUN-RC with a name, its name and its description, byte for byte.
struct VunRcText {
    // Numbers must be unique, because the test loads the rows into a map keyed by this field and a
    // second row would silently replace the first. The count of 168 taken afterwards reveals such
    // a loss.
    int number;
    const char* name;
    // This is the raw printf-style template, and the lookup must return it with its conversions
    // unfilled. An empty string means that the number has a name but no description, which is not
    // the same as having no row at all.
    const char* descr;
};
// The rows form blocks with holes between them, such as 250 to 449, and single holes at 671 and
// 675. Two numbers may share a description, as 228 and 229 do, so a text does not identify its
// number. The conversions in a template fix the number and types of the arguments that whoever
// records that error has to pass.
const VunRcText kVunRcTexts[] = {
    {0, "VUN_O_K", ""},
    {221, "CPIC_ERROR", "cpic error"},
    {222, "CANT_GET_MEMORY", "can't get memory"},
    {223, "NI_READ_FAILED", "connection to client broken (read)"},
    {224, "NI_WRITE_FAILED", "connection to client broken (write)"},
    {225, "INVALID_REQUEST", "invalid cpic request"},
    {226, "NOT_YET_CONNECTED", "not yet connected"},
    {227, "GW_WP_DIED", "VUN gateway workprocess died"},
    {228, "SHM_READ_FAILED", "shared memory error"},
    {229, "SHM_WRITE_FAILED", "shared memory error"},
    {230, "CONN_EXCEEDED", "max no of connections (%d) exceeded"},
    {231, "NO_MORE_WP", "max no of VUN gateway workprocess exceeded"},
    {232, "CANT_START_WORKPROCESS", "can't start VUN gateway workprocess"},
    {233, "WRONG_COMM_TYPE", "wrong protocol value %c"},
    {234, "CONNECT_FAILED", "connect failed"},
    {235, "GW_TABLE_ERROR", "%s table error"},
    {236, "GW_CONNECT_FAILED", "connect to VUN gateway failed (host %s, service %s)"},
    {237, "GW_DISCONNECTED", "disconnected from VUN gateway"},
    {238, "WRITE_TO_GW_FAILED", "write to VUN gateway failed"},
    {239, "READ_FROM_GW_FAILED", "read from VUN gateway failed"},
    {240, "INVALID_LEN", "invalid length"},
    {241, "INVALID_ENVIRONMENT", "invalid environment"},
    {242, "GW_TIMEOUT", "timeout during allocate"},
    {243, "GW_CONNECT_TO_KEMO", "connect to Kemo failed"},
    {244, "SYSTEM_DISCONNECTED", "connection to CPIC client closed"},
    {245, "MEM_OVERFLOW", "memory overflow"},
    {246, "WRONG_APPCHDR_VERSION", "client with wrong appc header version rejected"},
    {247, "GW_APPC_SERVER_DOWN", "appc server not running"},
    {248, "TXCOM_TABLE_FAILED", "TXCOM table error"},
    {249, "GW_TABLE_OVERFLOW", "%s table overflow"},
    {450, "C_NO_MEM", "no memory available (%d bytes)"},
    {451, "C_NO_SIDE_INFO", "open of side info file %s failed"},
    {452, "C_TP_START", "start of TP >%-.*s< failed"},
    {453, "C_NO_INIT", "no CMINIT/CMACCP executed before"},
    {454, "C_GETLU", "getlu failed"},
    {455, "C_SIGNAL", "signal failed"},
    {456, "C_TIMEOUT", "timeout during allocate to LU %s, TP %s after %d sec"},
    {457, "C_ALLC", "allocate to LU %s, TP %s failed"},
    {458, "C_SEND", "send failed"},
    {459, "C_PREPARE", "prepare failed"},
    {460, "C_FLUSH", "flush failed"},
    {461, "C_RECEIVE", "receive failed"},
    {462, "C_NO_ARGUMENT", "arguments missing"},
    {463, "C_GET_ALLOCATE", "get_allocate/receive_allocate failed"},
    {464, "C_DEAL", "deallocate failed"},
    {465, "C_TP_END", "tp_end failed"},
    {466, "C_MAX_CONV", "max no of %d conversations exceeded"},
    {467, "C_SNAOPEN", "snaopen of LU %s failed"},
    {468, "C_SNACTL", "snactl failed"},
    {469, "C_NO_FLUSH", "no flush in IBM environment"},
    {470, "C_SNACLSE", "snaclse failed"},
    {471, "C_STATE_CHECK", "program state check for conversation %.8s"},
    {472, "C_NO_SIDE_INFO_ENTRY", "no side info entry for dest %.8s found"},
    {473, "C_NO_CONV", "no conversation found with id %.8s"},
    {474, "C_MANUAL_CANCELD", "connection canceled manually"},
    {475, "C_AUTO_CANCELD", "connection canceled automatically"},
    {476, "C_NO_PARTNER", "no partner found"},
    {477, "C_CONFIRM", "confirm failed"},
    {478, "C_CONFIRMED", "confirmed failed"},
    {479, "C_NO_HOST_IN_SIDE_INFO", "missing GWHOST in side info entry %.8s"},
    {480, "C_NO_SERV_IN_SIDE_INFO", "missing GWSERV in side info entry %.8s"},
    {481, "C_NO_PROT_IN_SIDE_INFO", "missing PROTOCOL in side info entry %.8s"},
    {482, "C_NO_LU_IN_SIDE_INFO", "missing LU in side info entry %.8s"},
    {483, "C_NO_TP_IN_SIDE_INFO", "missing TP in side info entry %.8s"},
    {484, "C_NO_GATEWAY_CONNECTION", "no connection to VUN gateway"},
    {485, "C_GETHOSTNAME", "gethostname failed"},
    {486, "C_NO_VUN_CMACCP", "no VUN_CMACCP executed before"},
    {487, "C_NO_PROGRAM_NAME_ARG", "no program name in argument list"},
    {488, "C_NO_HOST_ARG", "no host name in argument list"},
    {489, "C_NO_SERV_ARG", "no service name in argument list"},
    {490, "C_NO_CONVID_ARG", "no conversation ID in argument list"},
    {491, "C_ILLEGAL_PARAMETER", "illegal parameter value"},
    {492, "C_LU62CVCT", "LU62CVCT failed"},
    {493, "C_LU62ATTACH", "LU62ATTCH failed"},
    {494, "C_NO_CONV_TABLE", "file %s, with convert table not found"},
    {495, "C_ILL_CONV_TABLE", "file %s, illegal convert table, %s"},
    {496, "C_ILL_MOD_VALUES", "file %s, illegal parameter for convert modification, %s"},
    {497, "C_NIHOSTTOADDR", "NiHostToAddr failed"},
    {498, "C_NIADDRTOHOST", "NiAddrToHost failed"},
    {499, "C_THOST_FAILED", "read of table THOST failed"},
    {630, "INVALID_MODE", "invalid user session"},
    {631, "MAX_NO_OF_GATEWAYS", "max no of gateway's"},
    {632, "MISSING_LU_SPEC", "missing lu specification (no CMSPLN)"},
    {633, "MAX_CPIC_CLIENTS", "max no of cpic clients"},
    {634, "MISSING_TP_SPEC", "bad tp name"},
    {635, "FORK_FAILED", "fork failed"},
    {636, "BAD_NI_HANDLE", "bad ni handle"},
    {637, "REXEC_FAILED", "rexec failed"},
    {638, "TP_START_FAILED", "start of remote tp failed"},
    {639, "NI_DG_SEND_FAILED", "send of datagram failed"},
    {640, "INTERNAL_ERROR", "internal error"},
    {664, "GW_HOST_UNKNOWN", "host unknown"},
    {665, "GW_SERVICE_UNKNOWN", "service unknown"},
    {666, "GW_NI_ERROR", "error in vun network interface"},
    {667, "GW_EXEC_FAILED", "Start of %s %s failed"},
    {668, "QARN_RESTARTED", "Qarn restarted, please logon again"},
    {669, "SYM_DEST_TOO_LONG", "Symbolic destination too long"},
    {670, "NO_MORE_SIDE_INFO_ENTRY", "no more side info entry found"},
    {672, "KEMO_LOGIN_FAILED", "log on to Kemo on host %s with service %s failed"},
    {673, "IMS_ERROR_PURGING", ""},
    {674, "PENDING_TERM_OUTPUT", ""},
    {676, "GW_SECURITY_ERROR", ""},
    {677, "GW_TIMEOUT_REG_PRGM", ""},
    {678, "TP_REGISTERED", "LU %s, TP = %s on gateway %s registered"},
    {679, "TP_NOTREGISTERED", "timeout during accept for handle %d after %d sec"},
    {720, "TP_REG_SECU_ERROR", ""},
    {721, "GW_SNC_DISABLED", ""},
    {722, "GW_SNC_REQUIRED", ""},
    {723, "GW_SNC_NAME_NOT_SET", ""},
    {724, "GW_SNC_NAME_NO_DEFAULT", ""},
    {725, "GW_SNC_PROT_NOT_SUPP", ""},
    {726, "GW_KEMO_NOT_CONNECTED", ""},
    {727, "GW_SNC_REQUIRED_FOR_LU_TP", ""},
    {728, "CONV_ID_NOT_FOUND", ""},
    {729, "GW_SNC_SECURE_PORT", ""},
    {730, "GW_SNC_START_EXT_DIS", ""},
    {731, "GW_SHUTDOWN", "gateway shutdown"},
    {732, "GW_REM_PRGM_DISABLED", ""},
    {733, "GW_STOLEN_CONVID", ""},
    {734, "GW_NET_CONV_ERROR", ""},
    {735, "GW_MONITOR_DISABLED", ""},
    {736, "GW_DUPLICATE_CVID", "duplicate conversation id %.8s from %s/%s and %s/%s received"},
    {737, "GW_CONNECT_TIMEOUT", ""},
    {738, "GW_REQ_TO_DP_FAILED", ""},
    {739, "GW_CLIENT_ALREADY_DISC", ""},
    {740, "GW_NO_HOST_IN_ROUTE", ""},
    {741, "GW_ROUTE_CONNECT_DIS", ""},
    {742, "GW_CONN_IS_FREE", ""},
    {743, "GW_CONN_IS_DISC", ""},
    {744, "GW_REQBLK_ADM_ERROR", ""},
    {745, "GW_BUFINFO_ERROR", ""},
    {746, "GW_HDLINFO_ERROR", ""},
    {747, "TP_REG_NOREG_ERROR", ""},
    {748, "TP_REG_ACCESS_DENIED", ""},
    {749, "GW_PARAM_NOT_FOUND", ""},
    {750, "GW_PRXY_ACCESS_DENIED", ""},
    {751, "GW_ACCEPT_TIMEOUT", ""},
    {752, "GW_WRONG_SERVER", ""},
    {753, "GW_WRONG_LONG_ROUTE", ""},
    {754, "GW_TP_REG_NORULE_ERROR", ""},
    {755, "GW_TP_REG_CANCEL_DENIED", ""},
    {756, "TP_REG_SECU_ERRORP", ""},
    {760, "C_NO_SIDE_INFO_GW", "open side info file %s on %s failed"},
    {761, "C_RECEIVE_WITH_PAR", "receive failed, %s"},
    {762, "C_NO_SNC_LIB_ARG", "no parameter SNC_LIB in argument list or environment"},
    {763, "C_NO_SNC_NAME_ARG", "no parameter SNC in argument list or environment"},
    {764, "C_SNC_INV_HANDLE", "invalid SNC handle, conversation id %.8s"},
    {765, "C_SNC_DISABLED", "SNC disabled for conversation %.8s, tp = %s"},
    {766, "C_SNC_ERROR", ""},
    {767, "C_SNC_MODE_ON", "SNC required (SNC_MODE=ON defined) for conversation %.8s, tp = %s"},
    {768, "C_SNC_NOT_AVAILABLE", "SNC not available (%s)"},
    {769, "C_ILLEGAL_PARAMETER2", "illegal parameter value ( function=%s / parameter=%s / value=%s )"},
    {770, "C_AREA_TOO_SMALL", "%s too small ( function=%s / (%d/%d) bytes)"},
    {771, "C_SNC_INV_STATE", "illegal SNC mode ( %s / %d )"},
    {772, "C_RETURN_CODES", "Return codes ( function=%s / CPIC-RC=%s / VUN-RC=%s )"},
    {773, "C_REG_STATE_CHECK", "Invalid register state (%s) to perform function %s"},
    {774, "C_CPICTERR", "%s / CPIC-RC=%s / VUN-RC=%s "},
    {775, "C_NO_SYMDEST", "no symbolic destination specified"},
    {776, "C_FUNCTION_NOT_SUPPORTED", "not supported with this version"},
    {777, "C_NET_CONV_ERROR", "converting to/from net format failed"},
    {778, "C_SIDEINFO_DISABLED", "usage of sideinfo file disabled with VUN_CMUSESIDEINFO"},
    {779, "C_TIMEOUT_BLOCK", "timeout during blocking read"},
    {780, "C_FAILOVER_ERROR", "failover error occured (%s)"},
    {781, "C_PROXY_ERROR", "proxy error occured (%s)"},
    {782, "C_MPI_ERROR", "memory pipe error occured (%s)"},
    {783, "C_MTX_ERROR", "mutex error occured (%s)"},
    {784, "C_CS_ERROR", "critical section error occured (%s)"},
    {785, "C_SERVER_CONN_CLOSED_BY_APPL", ""},
};

// The detail texts; every other number has the empty detail.
const CodeText kDetailTexts[] = {
    {452, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {457, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {239, "received incomplete data (%d bytes)"},
    {246, "client version %d, gateway version %d (%s/%s)"},
    {458, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {461, "failed with primary rc: 0x%x, secondary rc: 0x%lx"},
    {493, "rc: %d, mode: %s"},
    {471, "called function %s in state %s"},
    {761, "failed with cpic rc: %d, primary rc: 0x%x, secondary rc: 0x%lx"},
    {777, "field = %s, rc=%d"},
};

// Codes around and between the named ones, and the ends of the range.
std::vector<int> ProbeCodes(int last) {
    // INT_MIN is the hard case for a decimal conversion, since its positive counterpart does not
    // fit an int. The values 10000 to 10005 surround the three named codes 10001 to 10003, so a
    // bound that is off by one shows on either side.
    std::vector<int> codes = {INT_MIN, INT_MAX, 1000, 9999, 10000, 10001, 10002, 10003, 10004, 10005};
    // Starting at -2 covers the step from negative numbers to the first table entry, 0. The caller
    // picks a last value beyond its dense range: 40 for CPI-C codes that end at 36, and 800 for
    // VUN-RCs that end at 785.
    for (int c = -2; c <= last; ++c) codes.push_back(c);
    return codes;
}

// Buffers of the exact room of the longest name and its terminator (29 and
// 28 units), so that a longer name shows under the sanitizer.
TEST(CpicErrorNames, EveryCpicCodeName) {
    std::map<int, std::string> names;
    for (const CodeText& r : kCpicCodeNames) names[r.code] = r.text;
    // The map drops repeated keys, so this count proves that the expected table has 26 distinct
    // codes. ASSERT stops the test, because comparing against a damaged table would only give
    // misleading failures.
    ASSERT_EQ(names.size(), 26u);
    for (int code : ProbeCodes(40)) {
        // CM_SYNC_LVL_NOT_SUPPORTED_PGM has 29 letters, and 29 plus the terminator makes 30. The
        // vector puts the units on the heap with nothing to spare, and the fill with x means that
        // a terminator the call fails to write is not hidden by a zero already there.
        std::vector<VUN_UTF16> buf(30, u'x');
        const VUN_UTF16* got = VUN_CMGETCPICERRSTR(code, buf.data());
        const auto named = names.find(code);
        const std::string want = named != names.end() ? named->second : std::to_string(code);
        EXPECT_EQ(U8(got), want) << code;
        EXPECT_EQ(U8(buf.data()), want) << code;
        // Both sides are true together or false together: the result is the buffer exactly when
        // the code has no name. For 25 the lookup finds a row and the pointers differ, for 4 it
        // finds none and they are equal.
        EXPECT_EQ(got == buf.data(), named == names.end()) << code;
    }
}

TEST(CpicErrorNames, EveryVunRcNameDescriptionAndDetail) {
    std::map<int, const VunRcText*> rows;
    // The map keeps pointers into kVunRcTexts and not copies, which works because that array lives
    // as long as the program.
    for (const VunRcText& r : kVunRcTexts) rows[r.number] = &r;
    std::map<int, std::string> details;
    for (const CodeText& r : kDetailTexts) details[r.code] = r.text;
    ASSERT_EQ(rows.size(), 168u);
    ASSERT_EQ(details.size(), 10u);
    for (int number : ProbeCodes(800)) {
        // One unit less than in the CPI-C test: the longest name, C_SERVER_CONN_CLOSED_BY_APPL,
        // has 28 letters and needs 29 units with its terminator.
        std::vector<VUN_UTF16> buf(29, u'x');
        const VUN_UTF16* got = VUN_CMGETVUNERRSTR(number, buf.data());
        const auto row = rows.find(number);
        const bool named = row != rows.end();
        const std::string want = named ? row->second->name : std::to_string(number);
        EXPECT_EQ(U8(got), want) << number;
        EXPECT_EQ(U8(buf.data()), want) << number;
        EXPECT_EQ(got == buf.data(), !named) << number;
        // An empty description is expected both for a number without a row and for a row whose
        // text is empty. This check alone cannot tell 673 from 675; the name check above does,
        // with IMS_ERROR_PURGING against the digits 675.
        EXPECT_EQ(U8(CpicErrDescr(number)), named ? row->second->descr : "") << number;
        const auto detail = details.find(number);
        // Details are independent of descriptions: only ten numbers have one, and a named number
        // such as 453 still has to give the empty text.
        EXPECT_EQ(U8(CpicErrTxt(number)), detail != details.end() ? detail->second : "") << number;
    }
}

TEST(CpicErrorNames, DescriptionsAndDetails) {
    EXPECT_EQ(U8(CpicErrDescr(228)), "shared memory error");
    EXPECT_EQ(U8(CpicErrDescr(229)), "shared memory error");
    EXPECT_EQ(U8(CpicErrDescr(766)), "");
    EXPECT_EQ(U8(CpicErrDescr(466)), "max no of %d conversations exceeded");
    EXPECT_EQ(U8(CpicErrDescr(9999)), "");
    EXPECT_EQ(U8(CpicErrTxt(457)), "failed with primary rc: 0x%x, secondary rc: 0x%lx");
    EXPECT_EQ(U8(CpicErrTxt(777)), "field = %s, rc=%d");
    // 0 is a named number with an empty description and 1 has no row. Both must end in the same
    // empty texts, so a caller need not distinguish them.
    for (int n : {0, 1}) {
        EXPECT_EQ(U8(CpicErrDescr(n)), "");
        EXPECT_EQ(U8(CpicErrTxt(n)), "");
    }
}

// A first lookup from many threads at once sees complete tables.
TEST(CpicErrorNames, FirstLookupFromManyThreads) {
    // Eight threads each make 200 rounds of three lookups, 4800 in all. The workers only count
    // mismatches in an atomic, and the single expectation runs after the joins, so a broken table
    // gives one failure and not thousands.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes t while the thread is
        // running. The counter is captured by reference and outlives the threads, since all of
        // them are joined before the function returns.
        threads.emplace_back([&bad, t] {
            VUN_UTF16 buf[32];
            for (int i = 0; i < 200; ++i) {
                if (U8(CpicErrDescr(473)) != "no conversation found with id %.8s") ++bad;
                if (U8(VUN_CMGETVUNERRSTR(450, buf)) != "C_NO_MEM") ++bad;
                // States 100 to 107 have no name, so the text has to be built with the number in
                // it. Each thread asks for a different number, and a result buffer shared between
                // threads would show up as a neighbour's number.
                std::string want = "unknown state " + std::to_string(100 + t);
                if (U8(CpicStateName(100 + t)) != want) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, 0);
}

// The error record belongs to the thread that set it. The main thread reads back number 472 and
// its text, while a fresh thread finds no record at all, although the first one still exists.
TEST(CpicErrorCalls, ErrnoOnRecordingThreadOnly) {
    ErrClear();
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_NO_SIDE_INFO_ENTRY, nullptr, 0, u"DEST1");
    // The start value -1 is neither the expected 472 nor 0, so an output that was not written
    // cannot pass for a result.
    int rc = -1;
    EXPECT_EQ(VUN_CMERRNO(&rc), CM_OK);
    EXPECT_EQ(rc, 472);
    // The template for 472 is "no side info entry for dest %.8s found", and DEST1 fills its one
    // conversion. The search is for a part of the text because VUN_CMPERR may return more than the
    // description.
    EXPECT_NE(U8(VUN_CMPERR()).find("no side info entry for dest DEST1 found"), std::string::npos);
    EXPECT_EQ(U8(VUN_CMPERRL(1)), U8(VUN_CMPERR()));
    EXPECT_EQ(VUN_CMERRNO(nullptr), CM_OK);  // no place for the number: only the result
    // Joining at once keeps the order fixed: the second thread has finished before the main thread
    // goes on to the reset call.
    std::thread([] {
        int other = -1;
        EXPECT_EQ(VUN_CMERRNO(&other), CM_PRODUCT_SPECIFIC_ERROR);
        // With no record the call fails but still stores 0, so the caller's variable does not keep
        // its old value. The text calls answer with a fixed sentence and not with null.
        EXPECT_EQ(other, 0);
        EXPECT_EQ(U8(VUN_CMPERR()), "no VUN ErrInfo available");
        EXPECT_EQ(U8(VUN_CMPERRL(1)), "no VUN ErrInfo available");
        EXPECT_EQ(VUN_CMERRNO(nullptr), CM_PRODUCT_SPECIFIC_ERROR);
    }).join();
    // The reset call reports success and leaves the record in place, and callers rely on the
    // number being readable afterwards. Emptying the record takes ErrClear, which also keeps this
    // error out of the tests that follow on the same thread.
    EXPECT_EQ(VUN_CMRSTERRNO(), 0);
    EXPECT_EQ(VUN_CMERRNO(&rc), CM_OK);  // not cleared
    ErrClear();
}

TEST(CpicErrorCalls, FieldsOfTheRecord) {
    ErrClear();
    CpicErrSetAt(cpic_component, kCpicCallModule, 77, C_RETURN_CODES, u"STCNVO", 0, u"f", u"20", u"776");
    const VUN_UTF16 *comp = nullptr, *err = nullptr, *sys = nullptr, *module = nullptr, *detail = nullptr;
    int rc = 0;
    // A null out-pointer means that the caller does not want that field, so any subset may be
    // requested. The number is an int output and sits between the error text and the detail in the
    // argument list.
    EXPECT_EQ(VUN_CMGERR(&comp, nullptr, &module, nullptr, &err, &rc, &detail, &sys, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr),
              CM_OK);
    EXPECT_EQ(U8(comp), "CPIC with Unicode");
    EXPECT_EQ(U8(err), "Return codes ( function=f / CPIC-RC=20 / VUN-RC=776 )");
    EXPECT_EQ(U8(sys), "STCNVO");
    // The number is that of the recorded error, 772. The 20 and 776 are merely text arguments that
    // went into the description's three %s conversions and have no influence on it.
    EXPECT_EQ(rc, 772);
    ASSERT_NE(detail, nullptr);  // a number without detail: the empty text
    EXPECT_EQ(U8(detail), "");
    // One argument list fills the description's conversions, then the detail's.
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, 78, C_STATE_CHECK, nullptr, 0, u"CONV0001", u"STALLC",
                 u"RESET");
    const VUN_UTF16* version = nullptr;
    EXPECT_EQ(VUN_CMGERRL(1, &comp, &version, &module, nullptr, &err, &rc, &detail, &sys, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr),
              CM_OK);
    EXPECT_EQ(U8(comp), "CPIC (TCP/IP) with Unicode");
    // The second record was set without a clear in between, and the getter now shows its values.
    // The component text has changed as well, because this record names the engine component and
    // not the call component.
    EXPECT_EQ(U8(version), "3");
    EXPECT_EQ(U8(err), "program state check for conversation CONV0001");
    // Three arguments were passed for two templates: CONV0001 fills the %.8s of the description,
    // and STALLC and RESET fill the two %s of the detail. An argument too few or in the wrong
    // order for the first template would therefore also shift the second.
    EXPECT_EQ(U8(detail), "called function STALLC in state RESET");
    EXPECT_EQ(U8(sys), "");
    EXPECT_EQ(rc, 471);
    ErrClear();
    // A marker that no record can contain. Finding it again after the failed call proves that the
    // text pointers are left alone when there is no record.
    const VUN_UTF16* untouched = u"x";
    comp = untouched;
    // The line belongs to level 2: a level-1 trace does not get it.
    for (int level : {2, 1}) {
        // The trace object is created inside the loop, so each level is checked against its own
        // output and the line from level 2 cannot be found again in the run for level 1.
        cpictest::CpicTraceFile trace(level);
        rc = -1;
        EXPECT_EQ(VUN_CMGERRL(1, &comp, nullptr, nullptr, nullptr, nullptr, &rc, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr),
                  CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(trace.Text().find("VUN_ICMGERR: no VUN ErrInfo available\n") != std::string::npos,
                  level == 2)
            << level << trace.Text();
        EXPECT_EQ(comp, untouched);
        // The failed call treats its outputs differently: the number is set to 0, replacing the
        // -1, while the component pointer keeps what the caller had put there.
        EXPECT_EQ(rc, 0);
    }
}

// Each field of the record reaches its own out-pointer, through each of the
// three calls.
TEST(CpicErrorCalls, EveryFieldToItsPointer) {
    using Out = const VUN_UTF16**;
    using Call = int (*)(Out * f, int* rc);
    // The three calls differ in name and leading argument but fill the same outputs. Lambdas
    // without captures convert to one plain function pointer type, so a single loop can check them
    // all.
    struct Case {
        const char* name;
        Call call;
    } calls[] = {
        {"VUN_CMGERR",
         [](Out* f, int* rc) {
             // The index into f is the position of a text output. Because rc stands between f[4]
             // and f[5], those positions are one behind the parameter positions from there on.
             return VUN_CMGERR(f[0], f[1], f[2], f[3], f[4], rc, f[5], f[6], f[7], f[8], f[9], f[10], f[11],
                               f[12]);
         }},
        {"VUN_CMGERRL",
         [](Out* f, int* rc) {
             return VUN_CMGERRL(2, f[0], f[1], f[2], f[3], f[4], rc, f[5], f[6], f[7], f[8], f[9], f[10],
                                f[11], f[12]);
         }},
        {"VUN_ICMGERRL",
         [](Out* f, int* rc) {
             // This variant takes a character where VUN_CMGERRL takes a level number. Everything
             // behind it must arrive exactly as in the other two calls.
             return VUN_ICMGERRL(' ', f[0], f[1], f[2], f[3], f[4], rc, f[5], f[6], f[7], f[8], f[9], f[10],
                                 f[11], f[12]);
         }},
    };
    // In the calls' order of the text out-pointers.
    const int fields[13] = {ERR_FLD_COMPONENT, ERR_FLD_VERSION, ERR_FLD_MODULE,  ERR_FLD_LINE,
                            ERR_FLD_ERROR,     ERR_FLD_DETAIL,  ERR_FLD_SYSCALL, ERR_FLD_ERRNO,
                            ERR_FLD_LOCATION,  ERR_FLD_TIME,    ERR_FLD_RELEASE, ERR_FLD_ERRNO_TEXT,
                            ERR_FLD_COUNTER};
    ErrClear();
    // The location has to be set before the error is recorded if its field is to hold a text.
    // Without it the check for non-empty fields below would have nothing to find there.
    ErrSetMyLocation(u"desk %d", 7);
    // The arguments are chosen so that every field gets a text: a system call name, an errno value
    // for the number and its text, and error 471, which is one of the few with a detail. An empty
    // field could not show that it went to the right pointer.
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, 91, C_STATE_CHECK, u"STRCV", EACCES, u"CONV0002",
                 u"CMRCV", u"SEND");
    for (const Case& c : calls) {
        const VUN_UTF16* got[13] = {};
        Out out[13];
        // Each output gets its own slot in got, which starts as null, so a pointer that the call
        // skips or writes twice leaves a visible gap.
        for (int i = 0; i < 13; ++i) out[i] = &got[i];
        int rc = 0;
        EXPECT_EQ(c.call(out, &rc), CM_OK) << c.name;
        EXPECT_EQ(rc, 471) << c.name;
        for (int i = 0; i < 13; ++i) {
            // The addresses are compared, not the characters. Two fields with equal text would
            // still differ in address, so a swap of two outputs is caught, and the check also
            // demands that the call hands out the record's own text and no copy.
            EXPECT_EQ(got[i], ErrGetFld(fields[i])) << c.name << " " << U8(field_name[fields[i]]);
            EXPECT_NE(U8(got[i]), "") << c.name << " " << U8(field_name[fields[i]]);
        }
    }
    // The location is set separately from the error, so both are taken back here. Otherwise "desk
    // 7" could appear in records of later tests on this thread.
    ErrSetMyLocation(nullptr);
    ErrClear();
}

std::vector<unsigned char> FreeRecord(const std::string& text) {
    // A record starts with four marker bytes followed by eight more bytes, twelve in all, and the
    // text comes behind them. The eight bytes count up so that a wrong start of the text would
    // bring one of them into the result.
    std::vector<unsigned char> rec = {0xC6, 0xD9, 0xC5, 0xC5, 1, 2, 3, 4, 5, 6, 7, 8};
    for (unsigned char b : cpictest::Ibm500(text)) rec.push_back(b);
    return rec;
}

TEST(CpicErrorCalls, FreeTextRecord) {
    std::vector<unsigned char> rec = FreeRecord("   HELLO");
    // The text with its three leading blanks is 8 characters, and 12 + 8 = 20 shows that the
    // conversion makes one byte of each character. The lengths used below depend on that.
    ASSERT_EQ(rec.size(), 20u);
    // The length is used in both directions: it goes in as the size of the record in bytes and
    // comes out as the number of text units. From 20 bytes, 12 are header and 3 are skipped
    // blanks, which leaves 5.
    int len = 20;
    const VUN_UTF16* t = VUN_CMCERR(rec.data(), &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(U8n(t, len), "HELLO");

    // 13 bytes carry one unit of text; blanks alone leave an empty text.
    std::vector<unsigned char> one = FreeRecord("X");
    // Twelve header bytes and one byte of text form the shortest record that is accepted; the
    // header alone is refused further down.
    len = 13;
    t = VUN_CMCERR(one.data(), &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(U8n(t, len), "X");
    // The blanks of a longer text before stay in the buffer; the skip ends at the text's end.
    std::vector<unsigned char> many = FreeRecord(std::string(20, ' '));
    len = 32;
    // Blanks alone are a valid record: the result is a non-null pointer with length 0. Callers
    // must therefore look at the length and not only at the pointer.
    ASSERT_NE(VUN_CMCERR(many.data(), &len), nullptr);
    EXPECT_EQ(len, 0);
    std::vector<unsigned char> blanks = FreeRecord("   ");
    // Only 3 blanks are in this record, but the 20 from the call before may still lie behind them.
    // A skip that ran on to the first non-blank unit would pass the end of the text and make the
    // length negative.
    len = 15;
    ASSERT_NE(VUN_CMCERR(blanks.data(), &len), nullptr);
    EXPECT_EQ(len, 0);

    len = 12;
    EXPECT_EQ(VUN_CMCERR(rec.data(), &len), nullptr);
    EXPECT_EQ(VUN_CMCERR(rec.data(), nullptr), nullptr);
    // The length has to be valid again here, so that the null record is the sole reason for the
    // refusal. The loop below relies on the same 20.
    len = 20;
    EXPECT_EQ(VUN_CMCERR(nullptr, &len), nullptr);
    // Each of the four marker bytes counts; a refused record keeps its length.
    for (size_t i = 0; i < 4; ++i) {
        // A fresh copy is taken in each round so that exactly one marker byte is wrong. If the
        // damage added up, a check of the first byte alone would pass all four rounds.
        std::vector<unsigned char> other = rec;
        other[i] = 0x40;
        EXPECT_EQ(VUN_CMCERR(other.data(), &len), nullptr) << i;
        EXPECT_EQ(len, 20) << i;
    }
}

// A text longer than the buffer is cut at 256 units, its length with it.
TEST(CpicErrorCalls, FreeTextRecordCapped) {
    // The lengths stand one below the limit, on it, one above it and well above it. With 300 the
    // record is 312 bytes long, and the call has to report 256, not 300, so that the caller does
    // not read beyond what was stored.
    for (int units : {255, 256, 257, 300}) {
        std::vector<unsigned char> rec = FreeRecord(std::string(size_t(units), 'A'));
        int len = int(rec.size());
        const VUN_UTF16* t = VUN_CMCERR(rec.data(), &len);
        ASSERT_NE(t, nullptr) << units;
        const int want = std::min(units, CPIC_CERR_MAX_UNITS);
        EXPECT_EQ(len, want) << units;
        EXPECT_EQ(U8n(t, len), std::string(size_t(want), 'A')) << units;
    }
}

// Each thread reads its own record's text: the buffer is per thread.
TEST(CpicErrorCalls, FreeTextRecordPerThread) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&bad, t] {
            const std::string text = "SENDER" + std::to_string(t);
            // The leading blank makes the call do its skip as well. For thread 0 the record has 12
            // + 1 + 7 = 20 bytes and the returned length must be 7.
            std::vector<unsigned char> rec = FreeRecord(" " + text);
            for (int i = 0; i < 200; ++i) {
                // The length must be set anew in each round because the call overwrites it. Left
                // at 7, it would be shorter than a header and the next call would refuse the
                // record.
                int len = int(rec.size());
                const VUN_UTF16* got = VUN_CMCERR(rec.data(), &len);
                if (got == nullptr || len != int(text.size())) {
                    ++bad;
                    continue;
                }
                // Giving up the processor between the call and the read lets other threads fill
                // their buffers in the meantime. If they all shared one, the text read next would
                // often be a different sender's.
                std::this_thread::yield();
                if (U8n(got, len) != text) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, 0);
}

// These calls exist for their callers' sake but always end in an error. Return value and rc both
// carry the general CPI-C code, and the actual reason, 776, is found only in the error record.
TEST(CpicErrorCalls, UnsupportedConversionCalls) {
    struct Case {
        const char* name;
        int (*call)(int*);
    } cases[] = {
        {"STCNVO", [](int* rc) { return STCNVO(nullptr, nullptr, rc); }},
        {"STCNVI", [](int* rc) { return STCNVI(nullptr, nullptr, rc); }},
        {"VUN_CMLOADCONVTAB", [](int* rc) { return VUN_CMLOADCONVTAB(nullptr, rc); }},
        {"VUN_CMMODCONVTAB", [](int* rc) { return VUN_CMMODCONVTAB(nullptr, nullptr, nullptr, rc); }},
    };
    for (const Case& c : cases) {
        // Clearing before each case makes sure that the fields checked below come from this call
        // and not from the previous one, which left the same number 776.
        ErrClear();
        cpictest::CpicTraceFile trace(2);
        int rc = 0;
        EXPECT_EQ(c.call(&rc), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_EQ(rc, CM_PRODUCT_SPECIFIC_ERROR);
        int vun = 0;
        EXPECT_EQ(VUN_CMERRNO(&vun), CM_OK);
        EXPECT_EQ(vun, 776) << c.name;
        // The system call field holds the name of the failing call, which is the one thing that
        // tells the four records apart.
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), c.name);
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_COMPONENT)), "CPIC with Unicode");
        EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "not supported with this version");
        EXPECT_NE(trace.Text().find("not supported with this version"), std::string::npos);
    }
    ErrClear();
}

TEST(CpicNames, FunctionNames) {
    VUN_UTF16 buf[16];
    EXPECT_EQ(U8(CpicFuncName(255, buf, 16)), "255");
    EXPECT_EQ(U8(CpicFuncName(256, buf, 16)), "CM_NO_FUNCTION");
    // 256 gives the same name as 0, while 255 and 2 give their digits. That agrees with a code
    // taken as one byte, where 256 wraps round to 0.
    EXPECT_EQ(U8(CpicFuncName(7, buf, 16)), "CMSEND");
    EXPECT_EQ(CpicFuncName(7, buf, 16), buf);
    EXPECT_EQ(U8(CpicFuncName(66, buf, 16)), "CM_GETTRACE");
    EXPECT_EQ(U8(CpicFuncName(2, buf, 16)), "2");
    // CMSEND needs 7 units with its terminator and only 4 are offered. The call must not store a
    // shortened name: it empties the buffer, which the x in the first unit makes visible, and
    // still returns it.
    VUN_UTF16 small[4] = {u'x', u'x', u'x', 0};
    const VUN_UTF16* r = CpicFuncName(7, small, 4);
    EXPECT_EQ(r, small);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(CpicFuncName(7, nullptr, 16), nullptr);
    // Which names come back as the buffer and which as the constant text.
    struct Case {
        int code;
        const char* name;
        // True means that the result is the caller's own buffer and lasts only as long as that
        // does; false means a constant text. The name is written to the buffer in both cases, so
        // only the address shows the difference.
        bool in_buffer;
    } cases[] = {{0, "CM_NO_FUNCTION", false},
                 {1, "CMINIT", true},
                 {27, "CMCFM", false},
                 {33, "CMPTR", false},
                 {35, "CMETPN", true},
                 {41, "CMSMN", true},
                 {43, "CM_GET_SIDE_INFO", false},
                 {47, "CMSRT", true},
                 {48, "CMSCT", true},
                 {49, "CM_ACCPTP", false},
                 {66, "CM_GETTRACE", false}};
    for (const Case& c : cases) {
        VUN_UTF16 own[24] = {};
        const VUN_UTF16* got = CpicFuncName(c.code, own, 24);
        EXPECT_EQ(U8(got), c.name) << c.code;
        EXPECT_EQ(U8(own), c.name) << c.code;
        EXPECT_EQ(got == own, c.in_buffer) << c.code;
    }
}

// Every code of the byte: the 43 names, every other code its decimal text.
TEST(CpicNames, FunctionNameTable) {
    // Up to 45 the named codes after 0 are all odd, and from 46 to 66 every code has a name. An
    // even code such as 2 or 44 must therefore come back as digits.
    const std::map<int, std::string> names = {{0, "CM_NO_FUNCTION"},
                                              {1, "CMINIT"},
                                              {3, "CMACCP"},
                                              {5, "CMALLC"},
                                              {7, "CMSEND"},
                                              {9, "CMRCV"},
                                              {11, "CMDEAL"},
                                              {17, "CMSTPN"},
                                              {19, "CMSPLN"},
                                              {21, "CMSCSP"},
                                              {23, "CMSCSU"},
                                              {25, "CMSCST"},
                                              {27, "CMCFM"},
                                              {29, "CMFLUS"},
                                              {31, "CMCFMD"},
                                              {33, "CMPTR"},
                                              {35, "CMETPN"},
                                              {37, "CMELUN"},
                                              {39, "CMEMN"},
                                              {41, "CMSMN"},
                                              {43, "CM_GET_SIDE_INFO"},
                                              {45, "CM_SET_KEEP_SESSION"},
                                              {46, "CM_VUN_SYNC"},
                                              {47, "CMSRT"},
                                              {48, "CMSCT"},
                                              {49, "CM_ACCPTP"},
                                              {50, "CM_REGTP"},
                                              {51, "CM_UNREGTP"},
                                              {52, "CM_SNCNAME"},
                                              {53, "CM_ACLKEY"},
                                              {54, "CM_SNCNAMETOACLKEY"},
                                              {55, "CM_ACLKEYTOSNCNAME"},
                                              {56, "CM_SENDERROR"},
                                              {57, "CM_SNCMODE"},
                                              {58, "CM_UNACCPTP"},
                                              {59, "CM_CANCEL"},
                                              {60, "CM_CANCELED"},
                                              {61, "CM_SENDERRINFO"},
                                              {62, "CM_LISTEN3"},
                                              {63, "CM_SETTRACE"},
                                              {64, "CM_DELETE"},
                                              {65, "CM_GETDT"},
                                              {66, "CM_GETTRACE"}};
    ASSERT_EQ(names.size(), 43u);
    // All 256 values of a byte are tried, so 213 of them must give their decimal text. The buffer
    // of 24 units has room for the longest name, CM_SET_KEEP_SESSION with 19 letters.
    for (int code = 0; code < 256; ++code) {
        VUN_UTF16 buf[24] = {};
        auto named = names.find(code);
        const std::string want = named != names.end() ? named->second : std::to_string(code);
        EXPECT_EQ(U8(CpicFuncName(code, buf, 24)), want) << code;
        EXPECT_EQ(U8(buf), want) << code;
    }
    // A name fits with its terminator or leaves the buffer empty; a constant
    // name comes back all the same.
    VUN_UTF16 seven[7] = {}, six[6] = {u'x', 0};
    // Six letters and the terminator fit exactly into 7 units. With 6 units the terminator has no
    // room, and the name is dropped altogether rather than stored without an end.
    EXPECT_EQ(U8(CpicFuncName(7, seven, 7)), "CMSEND");
    EXPECT_EQ(CpicFuncName(7, six, 6), six);
    EXPECT_EQ(six[0], 0);
    VUN_UTF16 four[4] = {u'x', 0};
    // The buffer is too small for CMCFM and is emptied, yet the result is still the full name,
    // because this name is a constant text. The result and the buffer can thus disagree when the
    // room is short.
    EXPECT_EQ(U8(CpicFuncName(27, four, 4)), "CMCFM");
    EXPECT_EQ(four[0], 0);
}

TEST(CpicNames, StatesAndCharacteristics) {
    EXPECT_EQ(U8(CpicStateName(3)), "SEND PENDING");
    // The state names end at 5, so 6 and -1 are the nearest values outside. Unlike the other
    // getters, this one puts words before the number and takes no buffer from the caller.
    EXPECT_EQ(U8(CpicStateName(6)), "unknown state 6");
    EXPECT_EQ(U8(CpicStateName(-1)), "unknown state -1");
    // The longest names read into this buffer, such as CM_CONFIRM_DEALLOC_RECEIVED, have 27
    // letters, so 28 units are just enough. These getters take no size, which leaves the caller
    // responsible for the room.
    VUN_UTF16 buf[28];
    EXPECT_EQ(U8(VUN_CMGETRTSSTR(2, buf)), "2");
    EXPECT_EQ(VUN_CMGETRTSSTR(2, buf), buf);
    const VUN_UTF16* soft = VUN_CMGETCANCELTYPESTR(1, buf);
    EXPECT_EQ(U8(soft), "VUN_CM_CANCEL_SOFT");
    EXPECT_NE(soft, buf);
    EXPECT_EQ(U8(buf), "VUN_CM_CANCEL_SOFT");  // the buffer gets the name too
    EXPECT_EQ(U8(VUN_CMGETSTATUSSTR(4, buf)), "CM_CONFIRM_DEALLOC_RECEIVED");
    EXPECT_EQ(U8(VUN_CMGETDATARCVSTR(3, buf)), "CM_INCOMPLETE_DATA_RECEIVED");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int and
    // cannot simply be negated.
    EXPECT_EQ(U8(VUN_CMGETDATARCVSTR(-2147483647 - 1, buf)), "-2147483648");
    EXPECT_EQ(VUN_CMGETSTATUSSTR(1, nullptr), nullptr);
    // Each table whole, and the first value past it as its number.
    using Getter = const VUN_UTF16* (*)(int, VUN_UTF16*);
    struct Table {
        Getter get;
        // The position in the list is the value that the getter is asked for, so the order must
        // follow the codes, beginning at 0.
        std::vector<std::string> names;
    } tables[] = {
        {VUN_CMGETSTATUSSTR,
         {"CM_NO_STATUS_RECEIVED", "CM_SEND_RECEIVED", "CM_CONFIRM_RECEIVED", "CM_CONFIRM_SEND_RECEIVED",
          "CM_CONFIRM_DEALLOC_RECEIVED"}},
        {VUN_CMGETDATARCVSTR,
         {"CM_NO_DATA_RECEIVED", "CM_DATA_RECEIVED", "CM_COMPLETE_DATA_RECEIVED",
          "CM_INCOMPLETE_DATA_RECEIVED"}},
        {VUN_CMGETRTSSTR, {"CM_REQ_TO_SEND_NOT_RECEIVED", "CM_REQ_TO_SEND_RECEIVED"}},
        {VUN_CMGETCANCELTYPESTR, {"VUN_CM_CANCEL_HARD", "VUN_CM_CANCEL_SOFT"}},
    };
    for (const Table& t : tables) {
        const int n = static_cast<int>(t.names.size());
        // The loop runs from one below the table to one above it. The status table has 5 names, so
        // -1 and 5 must come back as digits and 0 to 4 as names.
        for (int v = -1; v <= n; ++v) {
            VUN_UTF16 out[28] = {};
            // The range test comes first, so the vector is not indexed with -1 or n, and v is
            // known to be non-negative when it is cast to size_t.
            const std::string want = v >= 0 && v < n ? t.names[size_t(v)] : std::to_string(v);
            EXPECT_EQ(U8(t.get(v, out)), want) << t.names[0] << " " << v;
            EXPECT_EQ(U8(out), want) << t.names[0] << " " << v;
        }
    }
    const char* states[] = {"RESET", "INIT", "SEND", "SEND PENDING", "RECEIVE", "CONFIRM DEALLOCATE"};
    for (int st = 0; st < 6; ++st) EXPECT_EQ(U8(CpicStateName(st)), states[st]);
}

TEST(CpicNames, BufferStates) {
    VUN_UTF16 buf[64];
    EXPECT_EQ(U8(STICpicBufferStateText(7, buf, 64)), "BUFFER_LISTEN3");
    // 8 is the first value past BUFFER_LISTEN3 and comes back as its number, without the words
    // that CpicStateName adds.
    EXPECT_EQ(U8(STICpicBufferStateText(8, buf, 64)), "8");
    EXPECT_EQ(U8(STICpicBufferStateText(0, buf, 64)), "BUFFER_DISABLED");
    // Without a buffer the result has to read as empty text, even though a room of 64 units is
    // claimed.
    EXPECT_EQ(U8(STICpicBufferStateText(1, nullptr, 64)), "");
}

}  // namespace
