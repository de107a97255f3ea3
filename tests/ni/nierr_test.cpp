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

std::string narrow(const VUN_UTF16* s) {
    std::string out;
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
        {-5, "NIETIMEOUT", "timeout occured"},
        {-7, "NIETOO_SMALL", "internal error\n(this retcode should be handled by caller of NI-layer)"},
        {-8, "NIEINVAL", "internal error\n(this retcode should be handled by caller of NI-layer)"},
        {-11, "NIEPING", "internal error\n(this retcode should be handled by caller of NI-layer)"},
        {-12, "NIECONN_PENDING", "timeout while pending for route completion"},
        {-16, "NIEMYHOST_VERIFY", "verify own hostname '%s' failed"},
        {-17, "NIESNC_FAILURE", "SNC processing failed:\n%s"},
        {-24, "NIECALL", "Unexpected function call"},
        {-94, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
        {-97, "NIEROUT_CANCELED", "route canceled by administator"},
        {-104, "NIEROUT_SNC_FAILURE", "SNC processing failed:\n%s"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(narrow(NiIErrorName(r.code, nullptr)), r.name) << r.code;
        EXPECT_EQ(narrow(NiIErrorText(r.code, nullptr)), r.text) << r.code;
    }
    EXPECT_EQ(narrow(NiIErrorName(0, nullptr)), "VUN_O_K");
    EXPECT_EQ(narrow(NiIErrorName(-29, nullptr)), "NIESSL_ERROR");
    EXPECT_EQ(narrow(NiIErrorName(-42, nullptr)), "NIESSL_BAD_MATCH_VALUE");
    EXPECT_EQ(narrow(NiIErrorName(-25, nullptr)), "NIEACLDENY");
}

// Codes without text and values that are no NI codes give the error text and a line.
TEST(NiCodes, UnknownAndTextless) {
    TempDir dir;
    std::string path = OpenTrace(dir, "dev.trc", 1);
    for (int code : {0, -23, -25, -29, -103})
        EXPECT_EQ(narrow(NiIErrorText(code, tf.load())), "*** ERROR ***");
    for (int code : {-9, -14, -27, -28, -43, -89, 1, -105})
        EXPECT_EQ(narrow(NiIErrorName(code, tf.load())), "*** ERROR ***") << code;
    std::string body = Body(path);
    EXPECT_NE(body.find("NiIErrorText: unknown error 0\n"), std::string::npos);
    EXPECT_NE(body.find("NiIErrorText: unknown error -23\n"), std::string::npos);
    EXPECT_NE(body.find("NiIErrorName: unknown error -9\n"), std::string::npos);
    EXPECT_NE(body.find("NiIErrorName: unknown error -105\n"), std::string::npos);
    trace_test::ResetTrace();
}

}  // namespace
