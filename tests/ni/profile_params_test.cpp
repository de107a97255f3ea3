// Profile parameters by name and the traffic-control parameter record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ni/api/ni_calls.h"
#include "ni/ni_fixture.h"
#include "ni/traffic_control.h"

namespace {

using ni_test::errField;
using ni_test::NiTest;
using ni_test::U;

// Checks profile parameters set or tested by name, and the initialisation of the traffic-control
// record. The first test runs values on and just beyond the limits through NiTestPfParam and looks
// for the trace lines; the second applies values with NiSetPfParam and reads the buffer size back
// through NiGetParamEx; the third examines a freshly initialised record.
class ProfileParams : public NiTest {};

TEST_F(ProfileParams, ValuesAtTheirLimits) {
    // The buffer size allows 0 or 32768 to 10000000, hence the pairs 32767/32768 and
    // 10000000/10000001. In "65536kB" the unit is not applied: times 1024 it would be 67108864,
    // above the upper limit.
    struct Case {
        const char* name;
        const char* value;
        int rc;
        const char* line;  // a trace line the check writes, if any
    } cases[] = {
        {"is/socket_buffer_size", "0", 0, nullptr},
        {"is/socket_buffer_size", "32768", 0, nullptr},
        {"is/socket_buffer_size", "10000000", 0, nullptr},
        {"is/socket_buffer_size", "32767", NIEINVAL, "value: 32767 is out of range:[0; 32768 - 10000000]"},
        {"is/socket_buffer_size", "10000001", NIEINVAL,
         "value: 10000001 is out of range:[0; 32768 - 10000000]"},
        {"is/socket_buffer_size", "99999999999999999999999", NIEINVAL, "is out of range"},
        // 2^64 + 40000: a count that wrapped would read 40000, a valid size.
        {"is/socket_buffer_size", "18446744073709591616", NIEINVAL, "is out of range"},
        {"is/socket_buffer_size", "x1", NIEINVAL, "PRF is/socket_buffer_size  value: x1 is invalid"},
        {"is/socket_buffer_size", "65536kB", 0, nullptr},
        {"is/hostbuffer_timeout_valid_entry", "86400", 0, nullptr},
        {"is/hostbuffer_timeout_valid_entry", "86401", NIEINVAL,
         "PRF is/hostbuffer_timeout_valid_entry  value: 86401 is out of range:[0, 86400]"},
        {"is/hostbuffer_timeout_invalid_entry", "0", 0, nullptr},
        {"is/hostbuffer_timeout_invalid_entry", "-1", NIEINVAL, nullptr},
        {"is/other", "1", NIEINVAL, "NiTestPfParam : unknown parameter is/other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(NiTestPfParam(U(c.name).c_str(), U(c.value).c_str()), c.rc);
        if (c.line != nullptr) {
            EXPECT_NE(body().find(c.line), std::string::npos);
        }
    }
    // The negative time-out above was refused without a trace line that quotes its value.
    EXPECT_EQ(body().find("value: -1"), std::string::npos);
    // 300 characters exceed the limit of 256, so the length is reported in place of the unknown
    // name.
    const std::u16string longValue(300, u'1');
    EXPECT_EQ(NiTestPfParam(u"is/other", longValue.c_str()), NIEINVAL);
    EXPECT_NE(body().find("NiTestPfParam: bad value (length 300 >= 256)"), std::string::npos);
    EXPECT_EQ(body().find("unknown parameter is/other\n" + std::string(300, '1')), std::string::npos);
    EXPECT_EQ(NiTestPfParam(nullptr, u"1"), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiTestPfParam: parameter invalid (name == NULL)");
    EXPECT_EQ(NiSetPfParam(u"is/socket_buffer_size", nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSetPfParam: parameter invalid (value == NULL)");
}

TEST_F(ProfileParams, SetAppliesTheValue) {
    NI_PARAM_DATA p{};
    p.param = NIP_SOCK_BUFFER_SIZE;
    ASSERT_EQ(NiGetParamEx(&p), 0);
    // Kept because the test changes the setting and has to put it back.
    const uint32_t before = p.value.uint_val;
    EXPECT_EQ(NiSetPfParam(u"is/socket_buffer_size", u"65536"), 0);
    ASSERT_EQ(NiGetParamEx(&p), 0);
    EXPECT_EQ(p.value.uint_val, 65536u);
    // Refused by the same range check as in NiTestPfParam: 32767 is one below the smallest
    // non-zero size.
    EXPECT_EQ(NiSetPfParam(u"is/socket_buffer_size", u"32767"), NIEINVAL);
    // The same record is reused for the write, so the type of the value has to be filled in first.
    p.datatype = NI_DT_UINT;
    p.value.uint_val = before;
    NiSetParamEx(&p);
    EXPECT_EQ(NiSetPfParam(u"is/hostbuffer_timeout_valid_entry", u"600"), 0);
    EXPECT_EQ(NiSetPfParam(u"is/hostbuffer_timeout_invalid_entry", u"60"), 0);
}

TEST_F(ProfileParams, TrafficControlRecord) {
    NI_TC_PARAM p;
    // Fills the record with a non-zero pattern, so a field that reads as zero below must have been
    // written by the call.
    std::memset(&p, 0xAB, sizeof p);
    EXPECT_EQ(NiTcInitParam(&p), 0);
    EXPECT_EQ(p.checkTime, 0);
    EXPECT_EQ(p.inOctets, 0u);
    EXPECT_EQ(p.outMsgs, 0u);
    EXPECT_EQ(p.pTcFunc, nullptr);
    EXPECT_EQ(p.pTcArg, nullptr);
    EXPECT_EQ(p.sslConnected, 0);
    EXPECT_EQ(NiTcInitParam(nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiTcInitParam: parameter invalid (pParam == NULL)");
}

}  // namespace
