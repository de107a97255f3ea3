// Admin-block requests against the test message server (its blocks read and
// written by the independent oracle adrec.py): profile values with their
// continuations and refusals, the time information, a silent server; and
// the statistics record as text at every buffer size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_served.h"
#include "support/test_msgserver.h"

namespace {

using ms_test::U16;
using ms_test::U8;

// Each test scripts the peer's admin block through Admin, sends a request through Value or a
// direct MsAd call, then checks both sides: the return code with the caller's buffer, and the
// request as the peer recorded it. The calls take no connection argument, so they depend on the
// attachment the base fixture sets up. The statistics and builder tests further down need no
// server and work on byte arrays alone.
class MsAdmin : public ms_test::ServedAttach {
protected:
    // Takes the inside of a JSON object, without its braces. A failed ASSERT here leaves only this
    // helper, so the test itself runs on.
    void Admin(const std::string& members) { ASSERT_TRUE(ms_.ok("set", R"("admin": {)" + members + "}")); }
    // Refills the buffer with '#' before every call, so a test can tell "nothing written" (still
    // '#') from "emptied" (0). The size counts UTF-16 units including the terminator and must be
    // at least 1.
    int Value(const std::u16string& name, int size = 64) {
        value_.assign(static_cast<size_t>(size), u'#');
        value_[0] = u'#';
        return MsAdGetProfileValue(name.c_str(), value_.data(), size);
    }
    std::string Text() const { return U8(value_.c_str()); }
    std::u16string value_;
};

TEST_F(MsAdmin, ProfileValues) {
    Admin(
        R"("records": null, "profile": {"VUN_RELEASE": "123", "LONG": "12345678901234567890"}, "errno": 0)");
    ASSERT_EQ(Value(u"VUN_RELEASE"), 0);
    EXPECT_EQ(Text(), "123");
    auto request = ms_.expect(R"("dir": "in", "msflag": 4)");
    ASSERT_TRUE(request.has_value());
    const auto records = request->list("ad_records");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].num("opcode"), AD_SELFIDENT);
    EXPECT_EQ(records[1].num("opcode"), AD_PROFILE);
    EXPECT_EQ(records[1].str("text"), "VUN_RELEASE");
    EXPECT_EQ(request->num("msiflag"), MS_ADM_OPCODES);
    EXPECT_EQ(request->str("to"), "-");

    // The bare value of AD_PROFILE2.
    std::u16string v(16, u'#');
    ASSERT_EQ(MsAdGetProfileValue2(u"VUN_RELEASE", v.data(), 16), 0);
    EXPECT_EQ(U8(v.c_str()), "123");

    // Twenty characters into ten units: nothing.
    EXPECT_EQ(Value(u"LONG", 10), MSOP_TOOSMALL);
    // Too small a buffer is emptied, not filled with a cut value. Twenty characters need 21 units
    // with the terminator, as the next call shows.
    EXPECT_EQ(value_[0], 0);
    EXPECT_EQ(Value(u"LONG", 21), 0);
    EXPECT_EQ(Text(), "12345678901234567890");

    // A name of 150 characters goes as its first 100.
    const std::u16string name150(150, u'N');
    // Drops what was recorded so far; otherwise the expect below could match one of the earlier
    // requests. The result of Value is ignored because only the name sent matters here.
    ASSERT_TRUE(ms_.ok("forget"));
    Value(name150);
    request = ms_.expect(R"("dir": "in", "msflag": 4)");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->list("ad_records")[1].str("text"), std::string(100, 'N'));
}

TEST_F(MsAdmin, ContinuationsAndRefusals) {
    // "N=" and 98 characters make a text of 100. Errno 3 on that record announces another one,
    // whose text is appended whole, without a name of its own: 98 + 4 = 102 characters, which fit
    // into 128 units.
    const std::string first98(98, 'v');
    Admin(R"("records": [{"opcode": 1, "errno": 3, "text": "N=)" + first98 +
          R"("}, {"opcode": 1, "errno": 0, "text": "rest"}])");
    ASSERT_EQ(Value(u"N", 128), 0);
    EXPECT_EQ(Text(), first98 + "rest");

    Admin(R"("records": [{"opcode": 1, "errno": 6, "text": ""}])");
    // The record's errno comes back as the result, and the buffer is left alone.
    EXPECT_EQ(Value(u"N"), 6);
    EXPECT_EQ(value_[0], u'#');

    // A record of another errno is passed over.
    Admin(
        R"("records": [{"opcode": 1, "errno": 9, "text": "X=1"}, {"opcode": 1, "errno": 0, "text": "Y=abc"}])");
    EXPECT_EQ(Value(u"Y"), 0);
    EXPECT_EQ(Text(), "abc");
    Admin(
        R"("records": [{"opcode": 1, "errno": 0, "text": "Y=abc"}, {"opcode": 1, "errno": 9, "text": "X=1"}])");
    // The same two records in the other order: the last record's errno decides the result, so 9 is
    // returned although the value has already been written.
    EXPECT_EQ(Value(u"Y"), 9);
    EXPECT_EQ(Text(), "abc");
    // No "=": nothing written.
    Admin(R"("records": [{"opcode": 1, "errno": 0, "text": "noequals"}])");
    // A result of 0 therefore does not prove that the buffer was filled.
    EXPECT_EQ(Value(u"Y"), 0);
    EXPECT_EQ(value_[0], u'#');
}

TEST_F(MsAdmin, TimeInformation) {
    // The fields are cut by position, not by separators: the digits run together, yet 42 ends the
    // first number and 20261213120000 is the time stamp.
    Admin(R"("records": [{"opcode": 8, "errno": 0, "text": "         4220261213120000CET             7"}])");
    // Neither array has room for a terminator, so they are compared by length below.
    VUN_UTF16 text14[14], text6[6];
    int64_t number1 = 0;
    int number2 = 0;
    ASSERT_EQ(MsAdGetTimeInfo(text14, &number1, text6, &number2), 0);
    EXPECT_EQ(number1, 42);
    EXPECT_EQ(ms_test::U8n(text14, 14), "20261213120000");
    EXPECT_EQ(ms_test::U8n(text6, 6), "CET   ");
    EXPECT_EQ(number2, 7);
    // Outputs the caller does not want may be null.
    ASSERT_EQ(MsAdGetTimeInfo(nullptr, nullptr, nullptr, &number2), 0);
    auto request = ms_.expect(R"("dir": "in", "msflag": 4)");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->list("ad_records")[1].num("opcode"), AD_TIMEINFO);
}

// A silent server: the wait ends after ms_timeL and the connection is
// detached, so that a late block cannot answer the next request.
TEST_F(MsAdmin, SilenceEndsTheWaitAndDetaches) {
    ASSERT_EQ(MsSetParam(MSP_TIMEOUT_LONG, 300), 0);
    ASSERT_TRUE(ms_.ok("on", R"("match": {"msflag": 4}, "reply": {"ignore": true})"));
    EXPECT_EQ(Value(u"VUN_RELEASE"), MSENOMSG);
    EXPECT_EQ(value_[0], u'#');
    EXPECT_EQ(MsIsAttached(), 0);
}

TEST(MsAdminBuilders, BlocksAndEntries) {
    AD_BLOCK* block = nullptr;
    int len = 0;
    ASSERT_EQ(MsAdClientList(&block, &len), 0);
    ASSERT_EQ(len, AD_HEAD_LEN + 2 * AD_REC_EXT_LEN);
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    EXPECT_EQ(bytes[AD_HEAD_LEN + AD_REC_EXT_LEN], AD_MSGSERVER);
    // Bytes 4 to 7 of the second record, just behind its opcode and the rest of its first four
    // bytes.
    EXPECT_EQ(ms_test::Hex(bytes + AD_HEAD_LEN + AD_REC_EXT_LEN + 4, 4), "05000403");
    const unsigned char body[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const unsigned char* data = nullptr;
    unsigned char value = 0;
    ASSERT_EQ(MsAdRetClientEntry(body, &data, &value), 0);
    EXPECT_EQ(value, 3);
    // The entry's data pointer points into the caller's body and is no copy, so it is valid only
    // as long as the body is.
    EXPECT_EQ(data, body + 4);
}

// ---- the statistics text

struct Record {
    unsigned char b[MS_STAT_NET_LEN] = {};
    // Stores in network byte order: put(4, 5) gives the bytes 0, 0, 0, 5 at offsets 4 to 7. There
    // is no range check, so at + 3 must lie within the record.
    void put(int at, uint32_t v) {
        b[at] = static_cast<unsigned char>(v >> 24);
        b[at + 1] = static_cast<unsigned char>(v >> 16);
        b[at + 2] = static_cast<unsigned char>(v >> 8);
        b[at + 3] = static_cast<unsigned char>(v);
    }
};

// On success the converter returns the same number it writes back to len. Any other result becomes
// "rc N", which makes the caller's text comparison fail with the code visible.
std::string Stat(const Record& r, int size = 20000) {
    std::vector<VUN_UTF16> buf(static_cast<size_t>(size));
    int len = size;
    const int rc = MsCnvtStatistik2Buffer(r.b, buf.data(), &len);
    if (rc != len) return "rc " + std::to_string(rc);
    return U8(buf.data());
}

TEST(MsStatistics, TextOfTheRecord) {
    Record r;
    r.b[1] = 2;
    EXPECT_EQ(Stat(r), "server version       : 2\nclient version       : 3\nstatistic not active");
    r.b[0] = 1;
    // A counter is a low word followed by a high word that counts millions: 3 * 1000000 + 5 gives
    // the 3000005 expected below.
    r.put(4, 5);  // p0
    r.put(8, 3);  // p1
    r.put(28, 7);
    r.put(32, 2);  // #logins: high 2, low 7
    r.put(68, 200);
    // Each opcode counter takes 8 bytes, low word first; op + 1 keeps all 80 of them non-zero.
    for (int op = 0; op < 80; ++op) r.put(72 + 8 * op, static_cast<uint32_t>(op + 1));
    const std::string text = Stat(r);
    EXPECT_NE(text.find("#total requests      : 3000005\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#logins              : 2000007\n"), std::string::npos);
    EXPECT_EQ(text.find("#error"), std::string::npos);
    // 80 admin-opcode lines at most, though the count says 200.
    size_t lines = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u + 1u + 1u + 80u + 2u)
        << text;  // versions, total, logins, opcodes, bytes read/written

    Record n;
    EXPECT_EQ(MsCnvtStatistik2Buffer(nullptr, nullptr, nullptr), MSOP_EINVAL);
    int len = 10;
    EXPECT_EQ(MsCnvtStatistik2Buffer(n.b, nullptr, &len), MSOP_EINVAL);
}

TEST(MsStatistics, VersionThreeAndEveryBufferSize) {
    Record r;
    r.b[0] = 1;
    r.b[1] = 3;
    r.put(744, 50);
    // Version 3 keeps its opcode counters from offset 748. Opcodes 0 to 50 are 51 entries, the
    // last at 1148, clear of the client count at 1212.
    for (int op = 0; op <= 50; ++op) r.put(748 + 8 * op, 1);
    r.put(1212, 12);
    // Exactly 24 characters are copied without a terminator; the bytes behind them are still 0
    // from the record's initialiser.
    std::memcpy(r.b + 1216, "Sun Dec 13 10:00:00 2026", 24);
    std::memcpy(r.b + 1246, "Sun Dec 13 11:00:00 2026", 24);
    const std::string whole = Stat(r);
    EXPECT_NE(whole.find("#no clients          : 12\n"), std::string::npos) << whole;
    EXPECT_NE(whole.find("start time           : Sun Dec 13 10:00:00 2026actual time"), std::string::npos);
    EXPECT_NE(whole.find("UNKNOWN              : 1\n"), std::string::npos);
    // Every size gives a terminated prefix of whole lines, its length + 1;
    // the two time lines end without a newline.
    std::vector<size_t> ends = {0, whole.find("actual time"), whole.size()};
    for (size_t at = 0; (at = whole.find('\n', at)) != std::string::npos; ++at) ends.push_back(at + 1);
    // From room for the terminator alone up to the whole text with its terminator. The first line
    // has 25 characters, so at size 25 only the empty text is possible and the result is 1.
    for (int size = 1; size <= static_cast<int>(whole.size()) + 1; ++size) {
        // The non-zero filling keeps a missing terminator from passing unnoticed as an already
        // zeroed unit.
        std::vector<VUN_UTF16> buf(static_cast<size_t>(size), 0x5A5A);
        int len = size;
        const int rc = MsCnvtStatistik2Buffer(r.b, buf.data(), &len);
        const std::string got = U8(buf.data());
        ASSERT_EQ(rc, static_cast<int>(got.size()) + 1) << size;
        ASSERT_EQ(len, rc) << size;
        ASSERT_EQ(whole.compare(0, got.size(), got), 0) << size;
        ASSERT_NE(std::find(ends.begin(), ends.end(), got.size()), ends.end()) << size;
    }
}

}  // namespace
