// NI code names and texts.
#include <gtest/gtest.h>

#include <string>

#include "ni/nicodes.h"
#include "ni/nitext.h"
#include "process/trace_support.h"

namespace {

using trace_test::Body;
using trace_test::OpenTrace;
using trace_test::TempDir;

// Checks the lookups that turn an NI return code into its name and its message text. Both give
// UTF-16 strings, which narrow() turns into plain strings so that they compare with literals. The
// first test walks a table of codes and passes no trace handle. The second opens a trace file,
// asks for codes the lookups reject, and then reads the file back for the lines they left there.
// The trace is state shared beyond the test, so that test ends by resetting it.
std::string narrow(const VUN_UTF16* s) {
    std::string out;
    // A null pointer ends the loop at once and gives an empty string, so a null result shows up as
    // a failed comparison and not as a crash. The cast keeps one char per UTF-16 unit, which is
    // enough for ASCII texts.
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

TEST(NiCodes, NamesAndTexts) {
    struct Row {
        int code;
        const char* name;
        const char* text;
    } rows[] = {
        {-1, "NIEINTERN", "internal error"},
        {-2, "NIEHOST_UNKNOWN", "hostname '%s' unknown"},
        {-3, "NIESERV_UNKNOWN", "service '%s' unknown"},
        {-4, "NIESERV_USED", "service '%s' in use"},
        {-5, "NIETIMEOUT", "timeout occured"},
        {-6, "NIECONN_BROKEN", "connection to partner '%s' broken"},
        {-7, "NIETOO_SMALL", "internal error\n(this retcode should be handled by caller of NI-layer)"},
        {-8, "NIEINVAL", "internal error\n(this retcode should be handled by caller of NI-layer)"},
        {-10, "NIECONN_REFUSED", "partner '%s' not reached"},
        {-11, "NIEPING", "internal error\n(this retcode should be handled by caller of NI-layer)"},
        {-12, "NIECONN_PENDING", "timeout while pending for route completion"},
        {-13, "NIEVERSION", "invalid client version"},
        {-15, "NIENOFREEPORT", "no free connect port found within range"},
        {-16, "NIEMYHOST_VERIFY", "verify own hostname '%s' failed"},
        {-17, "NIESNC_FAILURE", "SNC processing failed:\n%s"},
        {-18, "NIEOPCODE", "Opcode received"},
        {-19, "NIEQUE_FULL", "Queue overflow"},
        {-20, "NIETOO_BIG", "Network packet too big"},
        {-21, "NIEACCEPT", "Accepted handle pending"},
        {-22, "NIEPASSED", "Handle passed to other process"},
        {-24, "NIECALL", "Unexpected function call"},
        {-90, "NIEROUT_HOST_UNKNOWN", "hostname '%s' unknown"},
        {-91, "NIEROUT_SERV_UNKNOWN", "service '%s' unknown"},
        {-92, "NIEROUT_CONN_REFUSED", "partner '%s' not reached"},
        {-93, "NIEROUT_INTERN", "internal error"},
        {-94, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
        {-95, "NIEROUT_CONN_BROKEN", "connection to %s, %s broken"},
        {-96, "NIEROUT_VERSION", "invalid client version"},
        {-97, "NIEROUT_CANCELED", "route canceled by administator"},
        {-98, "NIEROUT_SHUTDOWN", "router shutdown"},
        {-99, "NIEROUT_INFO_DENIED", "info access denied (%s to %s, %s)"},
        {-100, "NIEROUT_OVERFLOW", "maximum number of clients reached"},
        {-101, "NIEROUT_MODE_DENIED", "talkmode Native2 not allowed"},
        {-102, "NIEROUT_NOCLIENT", "invalid client requested"},
        {-104, "NIEROUT_SNC_FAILURE", "SNC processing failed:\n%s"},
    };
    for (const Row& r : rows) {
        // The lookup gives the bare template: %s and line breaks are compared as they stand, since
        // filling them in is not part of it.
        EXPECT_EQ(narrow(NiIErrorName(r.code, nullptr)), r.name) << r.code;
        EXPECT_EQ(narrow(NiIErrorText(r.code, nullptr)), r.text) << r.code;
    }
    // These codes are checked for their names only. 0, -29 and -25 have no text, which the next
    // test relies on.
    EXPECT_EQ(narrow(NiIErrorName(0, nullptr)), "VUN_O_K");
    EXPECT_EQ(narrow(NiIErrorName(-29, nullptr)), "NIESSL_ERROR");
    EXPECT_EQ(narrow(NiIErrorName(-42, nullptr)), "NIESSL_BAD_MATCH_VALUE");
    EXPECT_EQ(narrow(NiIErrorName(-25, nullptr)), "NIEACLDENY");
}

// Codes without text and values that are no NI codes give the error text and a line.
TEST(NiCodes, UnknownAndTextless) {
    TempDir dir;
    std::string path = OpenTrace(dir, "dev.trc", 1);
    // Having a name does not imply having a text: 0, -25 and -29 are named above and still give
    // the error text here.
    for (int code : {0, -23, -25, -29, -103})
        EXPECT_EQ(narrow(NiIErrorText(code, tf.load())), "*** ERROR ***");
    // The values cover gaps between the table's codes, such as -9 and -14, a positive number, and
    // -105 just below the table's lowest code, -104.
    for (int code : {-9, -14, -27, -28, -43, -89, 1, -105})
        EXPECT_EQ(narrow(NiIErrorName(code, tf.load())), "*** ERROR ***") << code;
    std::string body = Body(path);
    // Each line names the lookup that was asked, so a missing text and a missing name can be told
    // apart in the trace.
    EXPECT_NE(body.find("NiIErrorText: unknown error 0\n"), std::string::npos);
    EXPECT_NE(body.find("NiIErrorText: unknown error -23\n"), std::string::npos);
    EXPECT_NE(body.find("NiIErrorName: unknown error -9\n"), std::string::npos);
    EXPECT_NE(body.find("NiIErrorName: unknown error -105\n"), std::string::npos);
    trace_test::ResetTrace();
}

}  // namespace
