// Characteristics against the Python test gateway: the set calls' messages
// byte by byte, their limits, the extract and the sync with their replies,
// and a password that reaches neither a trace nor the slot buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
#include "process/dptrc.h"

namespace {

using convtest::VunRc;
using cpictest::U16;
using cpictest::U8;
using datatest::Be32;
using datatest::Bytes;

// The lines of one call in a trace, without the writer's thread ids: its
// banner, its own lines and the extracted name.
std::vector<std::string> CallLines(const std::string& text, const std::string& fn) {
    // The trace also holds lines from lower layers, so this filters by line prefix and keeps the
    // order. Callers pass only the text written since a mark, and compare the result as a whole
    // list; a missing, extra or swapped line of the call then fails the comparison.
    std::vector<std::string> out;
    for (std::string line : cpictest::Lines(text)) {
        // rfind with position 0 matches at the start of the line only, which makes it a prefix
        // test. The prefix goes up to and including "] ", so "[Thr 12] STSCT: ok" becomes "STSCT:
        // ok" and the tests below can anchor at the first character.
        if (line.rfind("[Thr ", 0) == 0 && line.find("] ") != std::string::npos)
            line.erase(0, line.find("] ") + 2);
        // Must come before the general test for the name and a colon, which would otherwise take
        // this line as one of the call's own.
        if (line.rfind(fn + ":START:", 0) == 0) continue;
        // The name followed by a blank is accepted as well as the name with a colon, because
        // "STSYNC after timeout" has no colon. Error text starts with other words and is dropped
        // here, so tests that expect an error search the raw trace text for it.
        if (line == "*************** " + fn + " ***************" || line.rfind(fn + ":", 0) == 0 ||
            line.rfind(fn + " ", 0) == 0 || line.rfind("TP_Name:", 0) == 0)
            out.push_back(line);
    }
    return out;
}

// Fixture for the tests below. The conversation id, its slot, the gateway and the message helpers
// come from the base class; this class adds access to the error text, which is read right after a
// failing call and before the next one can replace it.
class Characteristics : public datatest::DataTest {
protected:
    std::string errText() { return U8(VUN_CMPERR()); }
    // The error text on one line, its wrapping undone.
    std::string flatErrText() {
        std::string out;
        for (char ch : errText()) {
            // A run of line breaks and blanks becomes one blank, and a run at the very start
            // becomes none: "field =\n   TP_name" gives "field = TP_name". A run at the end leaves
            // a single blank, which does not matter to callers that search for a part of the text.
            if (ch == '\n' || ch == ' ') {
                if (!out.empty() && out.back() != ' ') out += ' ';
            } else {
                out += ch;
            }
        }
        return out;
    }
};

// Accepted names, refused lengths and names that grow in UTF-8 run on one conversation, so the
// index into the received messages counts the accepted calls: the second argument of waitFor is 1,
// 2 and then 3.
TEST_F(Characteristics, TpName) {
    open();
    std::u16string name = u"TENCHARSXY";
    int length = 10;
    ASSERT_EQ(STSTPN(id_, name.c_str(), &length, nullptr), CM_OK);
    auto m = waitFor(13, 1);
    ASSERT_EQ(m.size(), 1u);
    // 80 bytes of header and a 64-byte name block behind it.
    ASSERT_EQ(m[0].size(), 144u);
    // The header has room for the first 8 characters, while bytes 56 to 59 give the full length of
    // 10. The whole name is found in the block from byte 80 on, padded with 54 blanks to 64.
    EXPECT_EQ(std::string(m[0].begin() + 48, m[0].begin() + 56), "TENCHARS");
    EXPECT_EQ(Be32(m[0], 56), 10);
    // Bytes 26 and 27 form 0x0040, high byte first: 64, the size of the block behind the header.
    EXPECT_EQ(m[0][26], 0x00);
    EXPECT_EQ(m[0][27], 0x40);
    EXPECT_EQ(m[0][30], 0x04);
    EXPECT_EQ(std::string(m[0].begin() + 80, m[0].end()), "TENCHARSXY" + std::string(54, ' '));

    // The limit is inclusive: 64 characters fill the block without any padding and are still
    // accepted.
    std::u16string longest(64, u'T');
    length = 64;
    EXPECT_EQ(STSTPN(id_, longest.c_str(), &length, nullptr), CM_OK);
    EXPECT_EQ(waitFor(13, 2).size(), 2u);
    // One above the limit and one below zero. Both are refused by the check of the length
    // argument, with 769, before the text matters; the message states the maximum for the value
    // that is too large.
    for (int bad : {65, -1}) {
        SCOPED_TRACE(bad);
        length = bad;
        EXPECT_EQ(STSTPN(id_, longest.c_str(), &length, nullptr), 19);
        EXPECT_EQ(VunRc(), 769);
        EXPECT_NE(errText().find(bad == 65 ? "value=65 (max: 64)" : "value=-1"), std::string::npos)
            << errText();
    }
    // 64 characters whose UTF-8 form needs more than the field's 64 bytes.
    std::u16string wide = std::u16string(60, u'A') + u"\u00e4\u00e4\u00e4\u00e4";
    // The length passes the check on characters, but 60 single bytes and four characters of two
    // bytes make 68, more than 64. The refusal therefore comes from the conversion and carries 777
    // instead of 769.
    length = 64;
    EXPECT_EQ(STSTPN(id_, wide.c_str(), &length, nullptr), 19);
    EXPECT_EQ(VunRc(), 777);
    EXPECT_NE(errText().find("rc=32"), std::string::npos) << errText();
    // The header's 8-byte copy is cut silently in front of a character that
    // does not fit whole, while the block takes the name.
    const std::u16string cut = u"A\u00e4\u00e4\u00e4\u00e4";
    // In UTF-8 the name has 1 + 4 * 2 = 9 bytes. The 8-byte copy holds the A and three two-byte
    // characters, 7 bytes, and a blank in the last place, as half of the fourth character would
    // not be valid. The block holds all 9 bytes and 55 blanks.
    length = 5;
    EXPECT_EQ(STSTPN(id_, cut.c_str(), &length, nullptr), CM_OK);
    m = waitFor(13, 3);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(std::string(m[2].begin() + 48, m[2].begin() + 56), "A\xc3\xa4\xc3\xa4\xc3\xa4 ");
    EXPECT_EQ(std::string(m[2].begin() + 80, m[2].end()),
              "A\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4" + std::string(55, ' '));
    settle();
    // Three accepted calls and three messages: neither the two refused lengths nor the name that
    // did not convert sent anything.
    EXPECT_EQ(requests(R"("function": 13)").size(), 3u);
}

// Same layout as the TP name's message, but with a larger block: 128 bytes for the name and 16
// more that must be zero.
TEST_F(Characteristics, PartnerLuName) {
    open();
    // What an earlier message left behind the header does not go along.
    ASSERT_TRUE(STIAllocBuffer(slot_));
    // The fill is neither blank nor zero, so a leftover byte that went out in the block would
    // differ from both the padding and the zero bytes expected below.
    std::memset(slot_->buffer + 160, 0xEE, 373);
    std::u16string lu(128, u'L');
    int length = 128;
    ASSERT_EQ(STSPLN(id_, lu.c_str(), &length, nullptr), CM_OK);
    auto m = waitFor(15, 1);
    ASSERT_EQ(m.size(), 1u);
    // 80 bytes of header and a block of 144. Bytes 26 and 27 state that size as 0x0090.
    ASSERT_EQ(m[0].size(), 224u);
    EXPECT_EQ(m[0][10], 0x01);
    EXPECT_EQ(m[0][26], 0x00);
    EXPECT_EQ(m[0][27], 0x90);
    EXPECT_EQ(Be32(m[0], 56), 128);
    EXPECT_EQ(std::string(m[0].begin() + 80, m[0].begin() + 208), std::string(128, 'L'));
    // The last 16 bytes of the block are compared with zero, not with blanks: the blank padding
    // belongs to the 128 bytes of the name alone.
    EXPECT_EQ(Bytes(m[0].begin() + 208, m[0].end()), Bytes(16, 0));
    // 129 is the first length above the inclusive limit of 128, which the call before has just
    // used; -5 stands for the negative ones.
    for (int bad : {129, -5}) {
        length = bad;
        EXPECT_EQ(STSPLN(id_, lu.c_str(), &length, nullptr), 19);
        EXPECT_NE(errText().find(bad == 129 ? "value=129 (max: 128)" : "value=-5"), std::string::npos);
    }
    // The header's copy is cut silently as the TP name's is.
    const std::u16string cut = u"A\u00e4\u00e4\u00e4\u00e4";
    // Nine bytes in UTF-8, as for the TP name. The header's copy stops after 7 of them and a blank
    // follows, while the block takes all nine and 119 blanks to fill its 128 bytes.
    length = 5;
    EXPECT_EQ(STSPLN(id_, cut.c_str(), &length, nullptr), CM_OK);
    m = waitFor(15, 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(std::string(m[1].begin() + 48, m[1].begin() + 56), "A\xc3\xa4\xc3\xa4\xc3\xa4 ");
    EXPECT_EQ(std::string(m[1].begin() + 80, m[1].begin() + 208),
              "A\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4" + std::string(119, ' '));
    settle();
    EXPECT_EQ(requests(R"("function": 15)").size(), 2u);
}

// The password (17) and the user id (19) travel inside the header and have no block. One loop
// covers both, since they differ just in their maximum, in the width of the field and in where the
// length stands.
TEST_F(Characteristics, SecurityUserAndPassword) {
    open();
    // The text field starts at byte 48 in both messages and its length follows directly: 48 + 8 =
    // 56 for the password, 48 + 12 = 60 for the user id.
    struct Case {
        int function;
        int max;
        int length_at;
        int width;
    } cases[] = {{17, 8, 56, 8}, {19, 12, 60, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // One character more than the maximum, so that the length one above the limit still lies
        // within the text and the refusal is due to the limit alone.
        std::u16string text(size_t(c.max + 1), u'S');
        int length = c.max;
        auto call = [&](int* len) {
            return c.function == 17 ? STSCSP(id_, text.c_str(), len, nullptr)
                                    : STSCSU(id_, text.c_str(), len, nullptr);
        };
        ASSERT_EQ(call(&length), CM_OK);
        auto m = waitFor(c.function, 1);
        ASSERT_EQ(m.size(), 1u);
        // Header only: 80 bytes with nothing behind.
        ASSERT_EQ(m[0].size(), 80u);
        EXPECT_EQ(std::string(m[0].begin() + 48, m[0].begin() + 48 + c.width),
                  std::string(size_t(c.width), 'S'));
        EXPECT_EQ(Be32(m[0], size_t(c.length_at)), c.max);
        for (int bad : {c.max + 1, -1}) {
            length = bad;
            EXPECT_EQ(call(&length), 19);
            // Builds the tail of the message expected: for the password "9 (max: 8)" and "-1", for
            // the user id "13 (max: 12)" and "-1".
            std::string want = bad > 0 ? std::to_string(bad) + " (max: " + std::to_string(c.max) + ")" : "-1";
            EXPECT_NE(errText().find("value=" + want), std::string::npos) << errText();
        }
    }
    // A shorter user id is blank-padded.
    int four = 4;
    // The loop has already sent one message with function 19, so this one is the second to wait
    // for and stands at index 1.
    ASSERT_EQ(STSCSU(id_, u"USER", &four, nullptr), CM_OK);
    auto m = waitFor(19, 2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(std::string(m[1].begin() + 48, m[1].begin() + 60), "USER        ");
}

// The three calls take a pointer to one number and share a signature, so a table of function
// pointers can drive them. Function 0 marks the receive type, which sends no message.
TEST_F(Characteristics, NumbersAndTheReceiveType) {
    open();
    const struct {
        int (*call)(const unsigned char*, const int*, int*);
        int value;
        int rc;
        int function;
    } cases[] = {
        {STSCST, 2, 0, 21},
        {STSCST, -1, 19, 21},
        {STSCST, 3, 19, 21},
        {STSCT, 1, 0, 23},
        {STSCT, 2, 19, 23},
        {STSRT, 0, 0, 0},
        {STSRT, 1, 0, 0},
        {STSRT, 2, 19, 0},
        // Compared unsigned: a negative value is out of range as well.
        {STSCT, -1, 19, 23},
        {STSRT, -1, 19, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.function) + " " + std::to_string(c.value));
        // Starts at a value that no case expects, so the check below shows that the call stored
        // its return code in the caller's variable, for accepted and refused values alike.
        int rc = -1;
        EXPECT_EQ(c.call(id_, &c.value, &rc), c.rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 19) {
            EXPECT_NE(errText().find("value=" + std::to_string(c.value)), std::string::npos);
        }
    }
    settle();
    // Of the three calls with the security type, just the value 2 was accepted, so there is one
    // message, with the number in bytes 48 to 51, high byte first.
    auto types = requests(R"("function": 21)");
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(Bytes(types[0].begin() + 48, types[0].begin() + 52), (Bytes{0, 0, 0, 2}));
    // One message for the conversation type as well: 1 was accepted, while 2 and -1 were refused
    // without sending.
    EXPECT_EQ(requests(R"("function": 23)").size(), 1u);
    // Both pointers are null here: the missing value is named in the error text, and the missing
    // return code pointer is accepted, as in the other calls of these tests.
    EXPECT_EQ(STSCST(id_, nullptr, nullptr), 19);
    EXPECT_NE(errText().find("parameter=sectype"), std::string::npos);
}

// Every call that sends a message is run against a connection the gateway has reset. Each must
// report 20 for the failed transfer and give up the conversation, so that a further call with the
// same id is refused as unknown.
TEST_F(Characteristics, FailedWriteReleasesTheConversation) {
    const struct {
        const char* name;
        // Plain function pointers are enough because the lambdas capture nothing; the id is handed
        // in, as each case opens a conversation of its own.
        int (*call)(const unsigned char* id);
    } cases[] = {
        {"STSCT",
         [](const unsigned char* id) {
             int type = 1;
             return STSCT(id, &type, nullptr);
         }},
        {"STSCSP",
         [](const unsigned char* id) {
             int length = 6;
             return STSCSP(id, u"pw4711", &length, nullptr);
         }},
        {"STSTPN",
         [](const unsigned char* id) {
             int length = 6;
             return STSTPN(id, u"TPWIRE", &length, nullptr);
         }},
        {"STSPLN",
         [](const unsigned char* id) {
             int length = 4;
             return STSPLN(id, u"LU01", &length, nullptr);
         }},
        {"STSCSU",
         [](const unsigned char* id) {
             int length = 4;
             return STSCSU(id, u"USER", &length, nullptr);
         }},
        {"STSCST",
         [](const unsigned char* id) {
             int type = 2;
             return STSCST(id, &type, nullptr);
         }},
        {"STETPN",
         [](const unsigned char* id) {
             VUN_UTF16 name[64];
             int length = 0;
             return STETPN(id, name, &length, nullptr);
         }},
        {"STSYNC", [](const unsigned char* id) { return STSYNC(id, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // The connection number is pasted into the JSON text. The reset, unlike an orderly close,
        // makes later writes on the socket fail.
        gw_->command("close", R"("conn": )" + conn_ + R"(, "how": "rst")");
        // Gives the reset time to reach this side; without the pause the calls could run before it
        // arrives.
        usleep(50000);
        int rc = CM_OK;
        // The calls that wait for no reply may still succeed once, as a write can end well before
        // the socket reports the reset. The loop tries up to three times and stops at the first
        // failure.
        for (int i = 0; i < 3 && rc == CM_OK; ++i) rc = c.call(id_);
        EXPECT_EQ(rc, 20);
        // The id is looked up again and no longer found: 19 with 473, not a second transfer error.
        EXPECT_EQ(c.call(id_), 19);
        EXPECT_EQ(VunRc(), 473);
        releaseAll();
    }
}

// Replies without data, with a wrong length, late, and with error information, one after the other
// on one conversation. The count of requests in the middle depends on this order.
TEST_F(Characteristics, ExtractTpName) {
    gw_->command("set", R"("tp_name": "ZADOVED")");
    open();
    VUN_UTF16 name[64];
    // The filler shows which units the call writes. A reply of 80 bytes must leave the first one
    // alone, and a name of seven must leave the eighth, so no terminator is written behind the
    // name.
    std::fill(name, name + 64, u'#');
    int length = -1;
    // Without data behind the header.
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"size": 80})");
    ASSERT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(name[0], u'#');
    ASSERT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(cpictest::U8n(name, 8), "ZADOVED#");
    // A length field beyond what came: only what came is converted.
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"fields": {"length_48": 30000}})");
    ASSERT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 7);
    // Time-out: the repeat sends nothing and reads the reply; meanwhile a
    // receive-type call may not take it.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"delay_ms": 600})");
    EXPECT_EQ(STETPN(id_, name, &length, nullptr), CM_VUN_TIMEOUT_RETRY);
    // The slot remembers which function was interrupted. Until that function is repeated, another
    // call that needs the gateway is refused with 20, as the waiting reply would otherwise be read
    // by the wrong call.
    EXPECT_EQ(slot_->interrupted_func, 35);
    EXPECT_EQ(STSYNC(id_, nullptr), 20);
    // Nor does a cancel abandon it: the cancel serves a send or a receive.
    const int hard = 1;
    EXPECT_EQ(VUN_CMCANCEL(id_, &hard, nullptr), CM_PROGRAM_STATE_CHECK);
    EXPECT_TRUE(requests(R"("function": 213)").empty());
    // The receive type is only tested, so it passes the state check.
    const int one = 1;
    EXPECT_EQ(STSRT(id_, &one, nullptr), CM_OK);
    // The longer limit lets the repeat wait for the reply held back by 600 ms instead of running
    // into a second time-out.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    EXPECT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(length, 7);
    // Four requests for five calls: the reply without data, the plain one, the one with the wrong
    // length and the delayed one. The repeat after the time-out adds none.
    EXPECT_EQ(requests(R"("function": 25)").size(), 4u);
    // A reply with the gateway's error information and a code that does not
    // end the conversation: the extract ends well, the information stays.
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"err_info": {"error": "remote", "rc": "748"}, )"
                           R"("appc_rc": 20, "vun_rc": 748})");
    // The return code says success although the error text is filled, so a caller sees the 748
    // only by asking for it. The slot is still found afterwards.
    EXPECT_EQ(STETPN(id_, name, &length, nullptr), CM_OK);
    EXPECT_EQ(VunRc(), 748);
    EXPECT_NE(errText().find("remote"), std::string::npos) << errText();
    EXPECT_NE(STISearchConv(id_, 0, 0), nullptr);
    gw_->command("set", R"("tp_name": null)");
}

// While an extract waits to be repeated, every set call is refused under its
// own function code and sends nothing; the receive type alone passes.
TEST_F(Characteristics, SetCallsWaitForAnInterruptedExtract) {
    open();
    cpictest::CpicTraceFile trace(2);
    VUN_UTF16 name[64];
    int name_length = 0;
    // The limit of 200 runs out before the reply, held back for 600 ms, arrives. That leaves the
    // extract interrupted for the whole loop below.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 25, "count": 1, "fault": {"delay_ms": 600})");
    ASSERT_EQ(STETPN(id_, name, &name_length, nullptr), CM_VUN_TIMEOUT_RETRY);
    const int four = 4, one = 1;
    const struct {
        const char* function;
        // std::function is needed here because the lambdas capture the fixture and the local
        // lengths, which a plain function pointer cannot do.
        std::function<int()> call;
    } cases[] = {
        {"CMSTPN", [&] { return STSTPN(id_, u"TPNM", &four, nullptr); }},
        {"CMSPLN", [&] { return STSPLN(id_, u"LU01", &four, nullptr); }},
        {"CMSCSP", [&] { return STSCSP(id_, u"pw47", &four, nullptr); }},
        {"CMSCSU", [&] { return STSCSU(id_, u"USER", &four, nullptr); }},
        {"CMSCST", [&] { return STSCST(id_, &one, nullptr); }},
        {"CMSCT", [&] { return STSCT(id_, &one, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // Remembers where the trace ended before the call. The search starts there, so a line
        // written for an earlier case cannot satisfy this one.
        const size_t mark = trace.Text().size();
        EXPECT_EQ(c.call(), CM_PRODUCT_SPECIFIC_ERROR);
        EXPECT_NE(trace.Text().find(std::string("continue with interrupted function CMETPN instead of ") +
                                        c.function + " [",
                                    mark),
                  std::string::npos)
            << trace.Text().substr(mark);
    }
    EXPECT_EQ(STSRT(id_, &one, nullptr), CM_OK);
    // Finishes the interrupted extract before the requests are counted, so a set call that had
    // merely been put off until then would show up too.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    ASSERT_EQ(STETPN(id_, name, &name_length, nullptr), CM_OK);
    settle();
    for (int function : {13, 15, 17, 19, 21, 23})
        EXPECT_TRUE(requests(R"("function": )" + std::to_string(function)).empty()) << function;
}

// The reply's code decides whether the conversation survives a sync: 10002 and 20 keep it, while
// 17, 18, 26 and 27 end it. After the table follows a sync that times out and is repeated.
TEST_F(Characteristics, Sync) {
    // The return code alone does not tell whether the slot is gone: 20 appears twice, once from a
    // reply, where the conversation stays, and once from a reset connection, where it is released.
    const struct {
        const char* fault;
        int rc;
        bool released;
    } cases[] = {{R"("appc_rc": 10002)", 10002, false},
                 {R"("appc_rc": 20, "vun_rc": 748)", 20, false},
                 {R"("appc_rc": 17, "vun_rc": 474)", 17, true},
                 {R"("appc_rc": 18)", 18, true},
                 {R"("appc_rc": 26)", 26, true},
                 {R"("appc_rc": 27)", 27, true},
                 {R"("action": "rst")", 20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        open();
        gw_->command("inject", std::string(R"("on": 205, "count": 1, "fault": {)") + c.fault + "}");
        EXPECT_EQ(STSYNC(id_, nullptr), c.rc);
        // A null result of the search means that the slot has been released; it is compared with
        // the flag, so both outcomes are checked by one line.
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, c.released);
        releaseAll();
    }
    open();
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"delay_ms": 600})");
    EXPECT_EQ(STSYNC(id_, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(slot_->interrupted_func, CPIC_F_VUN_SYNC);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    EXPECT_EQ(STSYNC(id_, nullptr), CM_OK);
    // Two calls, one request: the repeat just picked up the late reply.
    EXPECT_EQ(requests(R"("function": 205)").size(), 1u);
}

// The own TP name belongs to the process and not to a conversation, so the call takes no id. The
// name in force before is saved first and put back at the end, as later tests in the same process
// would otherwise see the changed one.
TEST_F(Characteristics, OwnTpName) {
    CPIC_PROCESS_DEFAULTS before;
    CpicGetProcessDefaults(&before);
    std::u16string name(65, u'N');
    // The order matters: 64 is the last accepted length, so after each of the two refusals the
    // stored length must still be 64.
    const struct {
        int length;
        int rc;
    } cases[] = {{0, 0}, {64, 0}, {65, 19}, {-1, 19}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(STSLTP(name.c_str(), &c.length, nullptr), c.rc);
        CPIC_PROCESS_DEFAULTS d;
        CpicGetProcessDefaults(&d);
        if (c.rc == 0) {
            EXPECT_EQ(d.my_TP_name_length, c.length);
            // The stored name is read up to its zero, so this also checks that the call terminates
            // it at the given length, down to an empty name for length 0.
            EXPECT_EQ(std::u16string(d.my_TP_name), name.substr(0, size_t(c.length)));
        } else {
            EXPECT_EQ(d.my_TP_name_length, 64);
        }
    }
    // The next initialise takes the shorter name whole and nothing behind it.
    open(false);
    releaseAll();
    const int five = 5, sixty_four = 64;
    // The long name is set first on purpose: if the short one were stored without an end, the
    // remaining N characters would follow OWNTP in the name compared below.
    ASSERT_EQ(STSLTP(name.c_str(), &sixty_four, nullptr), 0);
    ASSERT_EQ(STSLTP(u"OWNTP", &five, nullptr), 0);
    open(false);
    EXPECT_EQ(U8(STIGetGlob()->own_name), "OWNTP");
    int n = before.my_TP_name_length;
    EXPECT_EQ(STSLTP(before.my_TP_name, &n, nullptr), 0);
}

// Runs once for each trace level from 1 to 3, with an accepted and a refused password, and then
// searches the trace and the slot's buffer for the beginning of either text.
TEST_F(Characteristics, PasswordReachesNoTraceAndLeavesNoCopy) {
    for (int at : {1, 2, 3}) {
        SCOPED_TRACE(at);
        open();
        cpictest::CpicTraceFile trace(at);
        // The exchange sets the process level and returns the old one, which is put back after the
        // two calls. The level is shared by the process and not bound to this conversation.
        int old_level = ct_level.exchange(at);
        // Both trace switches of the slot are turned on together with the level, so that the
        // search below covers the most talkative setting and not just the default one.
        slot_->trace_raw = 1;
        slot_->trace_appchdr = 1;
        ASSERT_EQ(VUN_CMSETCONVTRACE(id_, at, cpic_tf.load(), nullptr), 0);
        int length = 8;
        ASSERT_EQ(STSCSP(id_, u"Pw9xQz7k", &length, nullptr), CM_OK);
        // A refused password is wiped as well.
        std::u16string wide = u"Pw\u00e4\u00e4\u00e4\u00e4\u00e4";
        // Seven characters pass the limit of 8, but in UTF-8 they take 2 + 5 * 2 = 12 bytes. The
        // call thus fails while converting, when a part of the password may already stand in the
        // buffer.
        length = 7;
        EXPECT_EQ(STSCSP(id_, wide.c_str(), &length, nullptr), 19);
        ct_level = old_level;
        auto m = waitFor(17, 1);
        ASSERT_EQ(m.size(), 1u);
        // The password did reach the gateway, so its absence from the buffer afterwards means that
        // it was removed and not that it had never been there.
        EXPECT_EQ(std::string(m[0].begin() + 48, m[0].begin() + 56), "Pw9xQz7k");
        // Built with an explicit size, because a string made from the pointer alone would end at
        // the first zero byte and leave the rest of the buffer unsearched.
        const std::string buffer(reinterpret_cast<char*>(slot_->buffer), CPIC_BUFFER_SIZE);
        EXPECT_EQ(buffer.find("Pw9x"), std::string::npos);
        EXPECT_EQ(buffer.find("Pw\xc3\xa4"), std::string::npos);
        std::string text = trace.Text();
        // Counterproof: from level 2 on the trace does contain lines of this call, so the searches
        // that must find nothing are not run on an empty text.
        if (at >= 2) {
            EXPECT_NE(text.find("STSCSP"), std::string::npos);
        }
        EXPECT_EQ(text.find("Pw9x"), std::string::npos);
        EXPECT_EQ(text.find("Pw\xc3\xa4"), std::string::npos);
        releaseAll();
    }
}

// Each message's 80 header bytes: the request template with the
// conversation's ConnIdx, counter and the process trace level, and the
// call's own fields; then what follows the header.
TEST_F(Characteristics, EachMessageByteForByte) {
    open();
    // Each byte of the two values differs from its neighbours, so swapped or shifted bytes in the
    // header would be noticed.
    slot_->conn_idx = 0x0A0B;
    slot_->dt_counter = 0x01020304;
    const int old_level = ct_level.exchange(1);
    const int nine = 9, four = 4, six = 6, one = 1;
    VUN_UTF16 name[64];
    int name_length = 0;
    // 9 characters and 119 blanks make the 128 bytes of the name; the other 16 of the 144 keep the
    // zero they were created with.
    const Bytes lu_block = [] {
        Bytes b(144, 0);
        std::string text = "LUNAME01X" + std::string(119, ' ');
        std::copy(text.begin(), text.end(), b.begin());
        return b;
    }();
    const struct {
        int function;
        std::function<int()> call;
        // Pairs of an offset in the header and the bytes expected there. They are laid over the
        // template, so a case lists just what its call changes: {26, {0, 0x90}} replaces bytes 26
        // and 27.
        std::vector<std::pair<size_t, Bytes>> fields;
        Bytes behind;
    } cases[] = {
        {13,
         [&] { return STSTPN(id_, u"TPNAME01X", &nine, nullptr); },
         {{10, {0}},
          {26, {0, 64}},
          {30, {4}},
          {48, Bytes{'T', 'P', 'N', 'A', 'M', 'E', '0', '1', 0, 0, 0, 9}}},
         [] {
             std::string text = "TPNAME01X" + std::string(55, ' ');
             return Bytes(text.begin(), text.end());
         }()},
        {15,
         [&] { return STSPLN(id_, u"LUNAME01X", &nine, nullptr); },
         {{10, {1}},
          {26, {0, 0x90}},
          {30, {4}},
          {48, Bytes{'L', 'U', 'N', 'A', 'M', 'E', '0', '1', 0, 0, 0, 9}}},
         lu_block},
        {17,
         [&] { return STSCSP(id_, u"PW01", &four, nullptr); },
         {{48, Bytes{'P', 'W', '0', '1', ' ', ' ', ' ', ' ', 0, 0, 0, 4}}},
         {}},
        {19,
         [&] { return STSCSU(id_, u"USER01", &six, nullptr); },
         {{48, Bytes{'U', 'S', 'E', 'R', '0', '1', ' ', ' ', ' ', ' ', ' ', ' ', 0, 0, 0, 6}}},
         {}},
        {21, [&] { return STSCST(id_, &one, nullptr); }, {{48, {0, 0, 0, 1}}}, {}},
        {23, [&] { return STSCT(id_, &one, nullptr); }, {{48, {0, 0, 0, 1}}}, {}},
        {25, [&] { return STETPN(id_, name, &name_length, nullptr); }, {{30, {1}}}, {}},
        {205, [&] { return STSYNC(id_, nullptr); }, {{30, {1}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_EQ(c.call(), CM_OK);
        auto m = waitFor(c.function, 1);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_EQ(m[0].size(), 80u + c.behind.size());
        // The template takes the conversation's values from the slot. For function 17 twelve bytes
        // are then copied over it from byte 48: the password padded to 8, then its length as 0, 0,
        // 0, 4.
        Bytes want = datatest::RequestHeader(slot_, static_cast<unsigned char>(c.function), 0x0A0B);
        for (const auto& [at, bytes] : c.fields)
            std::copy(bytes.begin(), bytes.end(), want.begin() + long(at));
        // The complete header is compared, so a byte that a call changes without its being listed
        // in the table fails the test as well.
        EXPECT_EQ(Bytes(m[0].begin(), m[0].begin() + 80), want);
        EXPECT_EQ(Bytes(m[0].begin() + 80, m[0].end()), c.behind);
    }
    ct_level = old_level;
}

// The extract reads its name directly behind the header and gives a
// conversation without a ConnIdx the reply's; the sync reads no data and
// takes none.
TEST_F(Characteristics, RepliesConnIdxAndRequestedLength) {
    gw_->command("set", R"("tp_name": "ZADOVED")");
    open();
    cpictest::CpicTraceFile trace(2);
    ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 2, cpic_tf.load(), nullptr), 0);
    VUN_UTF16 name[64];
    int name_length = 0;
    for (const char* fn : {"STETPN", "STSYNC"}) {
        SCOPED_TRACE(fn);
        // Compares as a string: fn is a character pointer, and comparing two pointers would test
        // addresses instead of text.
        const bool extract = fn == std::string("STETPN");
        // Set again for each of the two calls, because the extract leaves 291 in the slot and the
        // sync must start without one.
        slot_->conn_idx = -1;
        // Requests sent without a reply wait before it; the reply clears their count.
        slot_->async_count = 3;
        gw_->command("inject", std::string(R"("on": )") + (extract ? "25" : "205") +
                                   R"(, "count": 1, "fault": {"fields": {"conn_idx": 291}})");
        const size_t mark = trace.Text().size();
        ASSERT_EQ(extract ? STETPN(id_, name, &name_length, nullptr) : STSYNC(id_, nullptr), CM_OK);
        EXPECT_EQ(slot_->async_count, 0);
        const std::string text = trace.Text().substr(mark);
        // The two calls offer the same receive length and differ in what they request: 32000 bytes
        // for the extract, none for the sync.
        EXPECT_NE(text.find(extract ? "STIAsRcvFromGw: rcv length=34048, req length=32000\n"
                                    : "STIAsRcvFromGw: rcv length=34048, req length=0\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(slot_->conn_idx, extract ? 291 : -1);
        // One check for both directions: the line must be present for the extract and absent for
        // the sync, which keeps its -1.
        EXPECT_EQ(text.find(std::string(fn) + ": set conn_idx (291)\n") != std::string::npos, extract)
            << text;
    }
    EXPECT_EQ(name_length, 7);
    EXPECT_EQ(cpictest::U8n(name, 7), "ZADOVED");
    gw_->command("set", R"("tp_name": null)");
}

// A conversation whose gateway speaks header version 4 (138 bytes): each set
// call's header is converted in front of its block, which follows whole.
TEST_F(Characteristics, SetCallsInAnOlderHeaderVersion) {
    gw_->command("connect", R"("version": 4, "once": true)");
    open();
    // The sizes below hold for version 4 alone, so the test stops here if the conversation was set
    // up with another one.
    ASSERT_EQ(slot_->hdr_version, 4);
    const int ten = 10, four = 4, eight = 8;
    ASSERT_EQ(STSTPN(id_, u"TENCHARSXY", &ten, nullptr), CM_OK);
    ASSERT_EQ(STSPLN(id_, u"LU01", &four, nullptr), CM_OK);
    ASSERT_EQ(STSCSP(id_, u"Pw9xQz7k", &eight, nullptr), CM_OK);
    settle();
    // Asks for the gateway's incoming records of this connection by function code. Their "hex"
    // field gives the message as it came over the wire, with the older header still in place.
    auto sent = [&](int function) {
        return gw_->records(R"("kind": "appc", "dir": "in", "conn": )" + conn_ + R"(, "function": )" +
                            std::to_string(function));
    };
    auto tpn = sent(13);
    ASSERT_EQ(tpn.size(), 1u);
    Bytes m = tpn[0].bytes("hex");
    // The older header has 138 bytes instead of 80, while the block keeps its 64. Its name
    // therefore starts at byte 138.
    ASSERT_EQ(m.size(), 138u + 64u);
    EXPECT_EQ(std::string(m.begin() + 138, m.end()), "TENCHARSXY" + std::string(54, ' '));
    auto lu = sent(15);
    ASSERT_EQ(lu.size(), 1u);
    m = lu[0].bytes("hex");
    ASSERT_EQ(m.size(), 138u + 144u);
    // 138 + 128 = 266 is where the name ends, and the 16 zero bytes follow up to the end of the
    // message.
    EXPECT_EQ(std::string(m.begin() + 138, m.begin() + 266), "LU01" + std::string(124, ' '));
    EXPECT_EQ(Bytes(m.begin() + 266, m.end()), Bytes(16, 0));
    auto password = sent(17);
    ASSERT_EQ(password.size(), 1u);
    EXPECT_EQ(password[0].bytes("hex").size(), 138u);
    // The header passes through a conversion here, so the search for a remaining copy of the
    // password is repeated for this path.
    const std::string buffer(reinterpret_cast<char*>(slot_->buffer), CPIC_BUFFER_SIZE);
    EXPECT_EQ(buffer.find("Pw9x"), std::string::npos);
}

// Each call's lines at level 2: the banner, the id, its value line and "ok".
TEST_F(Characteristics, LinesAtLevelTwo) {
    gw_->command("set", R"("tp_name": "ZADOVED")");
    open();
    cpictest::CpicTraceFile trace(2);
    ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 2, cpic_tf.load(), nullptr), 0);
    // The id is 8 bytes long and is copied with that explicit length, not read up to a zero.
    const std::string id(reinterpret_cast<const char*>(id_), 8);
    const int ten = 10, four = 4, one = 1, zero = 0, eight = 8;
    VUN_UTF16 name[64];
    int name_length = 0;
    // The last column holds the lines between the id and "ok". It is empty where a call writes no
    // value, which for the password is the point: its text may not appear.
    const struct {
        const char* fn;
        std::function<int()> call;
        std::vector<std::string> value;
    } cases[] = {
        // The length argument is the width: a shorter name is right-aligned.
        {"STSTPN", [&] { return STSTPN(id_, u"SHORT", &ten, nullptr); }, {"STSTPN: tpname:      SHORT"}},
        {"STSPLN", [&] { return STSPLN(id_, u"LU01", &four, nullptr); }, {"STSPLN: partner luname: LU01"}},
        {"STSCSU", [&] { return STSCSU(id_, u"USER", &four, nullptr); }, {"STSCSU: userid: USER"}},
        {"STSCSP", [&] { return STSCSP(id_, u"Pw9xQz7k", &eight, nullptr); }, {}},
        {"STSCST", [&] { return STSCST(id_, &one, nullptr); }, {}},
        {"STSCT", [&] { return STSCT(id_, &zero, nullptr); }, {}},
        {"STSRT", [&] { return STSRT(id_, &one, nullptr); }, {}},
        {"STETPN", [&] { return STETPN(id_, name, &name_length, nullptr); }, {"TP_Name: >ZADOVED<"}},
        // A reply without data behind the header has no name line.
        {"STETPN",
         [&] {
             gw_->command("inject", R"("on": 25, "count": 1, "fault": {"size": 80})");
             return STETPN(id_, name, &name_length, nullptr);
         },
         {}},
        {"STSYNC", [&] { return STSYNC(id_, nullptr); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fn);
        // Taken anew for each case, as STETPN occurs twice and the second run must not be judged
        // by the lines of the first.
        const size_t mark = trace.Text().size();
        ASSERT_EQ(c.call(), CM_OK);
        std::vector<std::string> want = {std::string("*************** ") + c.fn + " ***************",
                                         std::string(c.fn) + ": conversation_ID: " + id};
        want.insert(want.end(), c.value.begin(), c.value.end());
        want.push_back(std::string(c.fn) + ": ok");
        EXPECT_EQ(CallLines(trace.Text().substr(mark), c.fn), want);
    }
    // STSTPN: bytes 56..59 carry the length argument, the characters end at the name's zero.
    auto tpn = waitFor(13, 1);
    ASSERT_EQ(tpn.size(), 1u);
    EXPECT_EQ(std::string(tpn[0].begin() + 48, tpn[0].begin() + 56), "SHORT   ");
    EXPECT_EQ(Be32(tpn[0], 56), 10);
    EXPECT_EQ(std::string(tpn[0].begin() + 80, tpn[0].end()), "SHORT" + std::string(59, ' '));
    // The own TP name on the CPI-C trace.
    CPIC_PROCESS_DEFAULTS before;
    CpicGetProcessDefaults(&before);
    size_t mark = trace.Text().size();
    // Four of the five characters are taken. Without a conversation there is no line with an id,
    // just the banner and "ok".
    ASSERT_EQ(STSLTP(u"OWNTP", &four, nullptr), CM_OK);
    EXPECT_EQ(CallLines(trace.Text().substr(mark), "STSLTP"),
              (std::vector<std::string>{"*************** STSLTP ***************", "STSLTP: ok"}));
    int n = before.my_TP_name_length;
    EXPECT_EQ(STSLTP(before.my_TP_name, &n, nullptr), 0);
    // Its refusals write the error text there, after the banner once the
    // pointers passed.
    const int sixty_five = 65;
    // The length of 65 is wrong in both runs. With a null name the pointer check refuses the call
    // before the banner is written; with a name the banner comes first and the length is refused
    // after it.
    for (bool null_name : {true, false}) {
        SCOPED_TRACE(null_name);
        mark = trace.Text().size();
        ASSERT_EQ(STSLTP(null_name ? nullptr : u"OWNTP", &sixty_five, nullptr), CM_PARAMETER_ERROR);
        const std::string text = trace.Text().substr(mark);
        const size_t error_at = text.find("ERROR       illegal parameter value ( function=STSLTP /");
        EXPECT_NE(error_at, std::string::npos) << text;
        // If the banner is missing, find returns npos, which is larger than any position, so the
        // comparison is false, as the null name requires.
        EXPECT_EQ(text.find("*************** STSLTP ***************") < error_at, !null_name) << text;
    }
    // A repeated reply wait.
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 200, nullptr), 0);
    gw_->command("inject", R"("on": 205, "count": 1, "fault": {"delay_ms": 600})");
    mark = trace.Text().size();
    EXPECT_EQ(STSYNC(id_, nullptr), CM_VUN_TIMEOUT_RETRY);
    ASSERT_EQ(VUN_CMTIMEOUT2(id_, 5000, nullptr), 0);
    EXPECT_EQ(STSYNC(id_, nullptr), CM_OK);
    // Both calls lie behind one mark. The first ends with the time-out line and without "ok"; the
    // second writes the banner and the id again, says that it continues after a time-out and ends
    // with "ok".
    EXPECT_EQ(
        CallLines(trace.Text().substr(mark), "STSYNC"),
        (std::vector<std::string>{"*************** STSYNC ***************", "STSYNC: conversation_ID: " + id,
                                  "STSYNC: return after 1. timeout", "*************** STSYNC ***************",
                                  "STSYNC: conversation_ID: " + id, "STSYNC after timeout", "STSYNC: ok"}));
    gw_->command("set", R"("tp_name": null)");
}

// A refused value at level 2: the banner and the id, then the error text on
// the conversation's trace; no value line (it would read the caller's text
// by a length that was refused) and no "ok".
TEST_F(Characteristics, RefusalsAtLevelTwo) {
    open();
    cpictest::CpicTraceFile trace(2);
    ASSERT_EQ(VUN_CMSETCONVTRACE(id_, 2, cpic_tf.load(), nullptr), 0);
    const std::string id(reinterpret_cast<const char*>(id_), 8);
    const int sixty_five = 65, minus = -1, big = 129, thirteen = 13, two = 2, eight = 8;
    // Eight characters of two bytes each: the length of 8 is within the password's limit, but 16
    // bytes do not fit the field. This case fails in the conversion, the others in the check of
    // the value.
    const std::u16string wide = u"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";
    const struct {
        const char* fn;
        std::function<int()> call;
        const char* error;
    } cases[] = {
        {"STSTPN", [&] { return STSTPN(id_, u"TP", &sixty_five, nullptr); },
         "illegal parameter value ( function=STSTPN /"},
        {"STSTPN", [&] { return STSTPN(id_, u"TP", &minus, nullptr); },
         "illegal parameter value ( function=STSTPN /"},
        {"STSPLN", [&] { return STSPLN(id_, u"LU", &big, nullptr); },
         "illegal parameter value ( function=STSPLN /"},
        {"STSCSU", [&] { return STSCSU(id_, u"US", &thirteen, nullptr); },
         "illegal parameter value ( function=STSCSU /"},
        {"STSCT", [&] { return STSCT(id_, &two, nullptr); }, "illegal parameter value ( function=STSCT /"},
        {"STSRT", [&] { return STSRT(id_, &minus, nullptr); }, "illegal parameter value ( function=STSRT /"},
        {"STSCSP", [&] { return STSCSP(id_, wide.c_str(), &eight, nullptr); },
         "converting to/from net format failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " " + c.error);
        const size_t mark = trace.Text().size();
        EXPECT_EQ(c.call(), CM_PARAMETER_ERROR);
        const std::string text = trace.Text().substr(mark);
        // Comparing the complete list also proves what is absent: a value line or "ok" would be a
        // third entry. The error text is no part of the list, so it is looked up in the raw text
        // afterwards.
        EXPECT_EQ(CallLines(text, c.fn),
                  (std::vector<std::string>{std::string("*************** ") + c.fn + " ***************",
                                            std::string(c.fn) + ": conversation_ID: " + id}));
        EXPECT_NE(text.find(std::string("ERROR       ") + c.error), std::string::npos) << text;
    }
}

// Null arguments name their parameter, before any line or message.
TEST_F(Characteristics, NullArgumentsAreNamed) {
    open();
    const int four = 4;
    VUN_UTF16 name[64];
    int name_length = 0;
    // Where a call takes a text and a length, one case passes null for the text and another for
    // the length. The last case leaves out the id itself, which is reported in the same way.
    const struct {
        const char* parameter;
        std::function<int()> call;
    } cases[] = {
        {"tpname", [&] { return STSTPN(id_, nullptr, &four, nullptr); }},
        {"namelen", [&] { return STSTPN(id_, u"TP", nullptr, nullptr); }},
        {"luname", [&] { return STSPLN(id_, nullptr, &four, nullptr); }},
        {"namelen", [&] { return STSPLN(id_, u"LU", nullptr, nullptr); }},
        {"password", [&] { return STSCSP(id_, nullptr, &four, nullptr); }},
        {"passwordlen", [&] { return STSCSP(id_, u"PW", nullptr, nullptr); }},
        {"user", [&] { return STSCSU(id_, nullptr, &four, nullptr); }},
        {"userlen", [&] { return STSCSU(id_, u"US", nullptr, nullptr); }},
        {"conv_type", [&] { return STSCT(id_, nullptr, nullptr); }},
        {"rcvtype", [&] { return STSRT(id_, nullptr, nullptr); }},
        {"tpname", [&] { return STETPN(id_, nullptr, &name_length, nullptr); }},
        {"namelen", [&] { return STETPN(id_, name, nullptr, nullptr); }},
        {"tpname", [&] { return STSLTP(nullptr, &four, nullptr); }},
        {"namelen", [&] { return STSLTP(u"TP", nullptr, nullptr); }},
        {"convid", [&] { return STSCT(nullptr, &four, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        EXPECT_EQ(c.call(), CM_PARAMETER_ERROR);
        EXPECT_EQ(VunRc(), 769);
        // The flattened text is needed because the error text is wrapped: a line break between the
        // name and the value would hide the match.
        EXPECT_NE(flatErrText().find(std::string("parameter=") + c.parameter + " / value=<NULL>"),
                  std::string::npos)
            << errText();
    }
    settle();
    EXPECT_EQ(requests(R"("dir": "in", "function": 25)").size(), 0u);
    // Sends are counted once for all cases, after the loop. Function 21 is not in the list because
    // the table has no call for it.
    for (int f : {13, 15, 17, 19, 23}) {
        EXPECT_EQ(requests(R"("dir": "in", "function": )" + std::to_string(f)).size(), 0u) << f;
    }
}

// A text whose UTF-8 form does not fit its field: 777 with the field's name,
// nothing sent.
TEST_F(Characteristics, TextThatDoesNotFitItsField) {
    open();
    const std::u16string wide = u"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";
    const int eight = 8, twelve = 12;
    // 128 characters, exactly the limit, but 124 + 4 * 2 = 132 bytes in UTF-8, four more than the
    // field holds.
    const std::u16string lu = std::u16string(124, u'L') + wide.substr(0, 4);
    const int lu_length = 128;
    // The lengths pass the character limits, so each call fails in the conversion. The user id
    // takes 12 characters, USERID and six of two bytes: 6 + 12 = 18 bytes for a field of 12. The
    // string joined inside that lambda lives until the call has returned.
    const struct {
        const char* field;
        int function;
        std::function<int()> call;
    } cases[] = {
        {"vun_params->vun_cmspln.long_LU_name", 15,
         [&] { return STSPLN(id_, lu.c_str(), &lu_length, nullptr); }},
        {"appc_hdr->nparams.cmscsu.security_user_ID", 19,
         [&] { return STSCSU(id_, (u"USERID" + wide).c_str(), &twelve, nullptr); }},
        {"appc_hdr->nparams.cmscsp.security_password", 17,
         [&] { return STSCSP(id_, wide.c_str(), &eight, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(c.call(), CM_PARAMETER_ERROR);
        EXPECT_EQ(VunRc(), 777);
        EXPECT_NE(flatErrText().find(std::string("field = ") + c.field + ", rc=32"), std::string::npos)
            << errText();
    }
    settle();
    for (const auto& c : cases) {
        EXPECT_EQ(requests(R"("dir": "in", "function": )" + std::to_string(c.function)).size(), 0u)
            << c.field;
    }
}

// The extracted name: one longer than the caller's 64 units is cut there; one
// that does not convert, and a reply that ends the conversation, release it.
TEST_F(Characteristics, ExtractedNameFaults) {
    VUN_UTF16 name[64];
    // Each case sets the gateway's name, may add a fault to the reply, and states the outcome. A
    // vun_rc of 0 means that the error is not checked. In the case that is not UTF-8, the length
    // field of 47 covers the 7 bytes of the name and the 40 extra ones.
    const struct {
        const char* name;
        std::string set;
        std::string fault;
        int rc;
        int length;
        int vun_rc;
    } cases[] = {
        {"65 characters", std::string(R"("tp_name": ")") + std::string(65, 'E') + "\"", "", CM_OK, 64, 0},
        {"64 characters", std::string(R"("tp_name": ")") + std::string(64, 'E') + "\"", "", CM_OK, 64, 0},
        // The length counts the units converted, not the name's 8 bytes.
        {"a two-byte character", R"("tp_name": "Z\u00c4DOVED")", "", CM_OK, 7, 0},
        {"not UTF-8", R"("tp_name": "ZADOVED")", R"("extra": 40, "fields": {"length_48": 47})",
         CM_PRODUCT_SPECIFIC_ERROR, 0, 777},
        // A negative length field takes nothing of what came.
        {"a negative length", R"("tp_name": "ZADOVED")", R"("fields": {"length_48": -1})", CM_OK, 0, 0},
        {"deallocated", R"("tp_name": "ZADOVED")", R"("appc_rc": 17, "vun_rc": 474)", CM_DEALLOCATED_ABEND, 7,
         0},
        {"resource failure", R"("tp_name": "ZADOVED")", R"("appc_rc": 26)", CM_RESOURCE_FAILURE_NO_RETRY, 7,
         0},
        {"deallocated normally", R"("tp_name": "ZADOVED")", R"("appc_rc": 18)", CM_DEALLOCATED_NORMAL, 7, 0},
        {"resource failure, retry", R"("tp_name": "ZADOVED")", R"("appc_rc": 27)", CM_RESOURCE_FAILURE_RETRY,
         7, 0},
        // Any other code of the reply ends the extract well; the conversation stays.
        {"another reply code", R"("tp_name": "ZADOVED")", R"("appc_rc": 10002)", CM_OK, 7, 0},
        {"no reply, the connection reset", R"("tp_name": "ZADOVED")", R"("action": "rst")",
         CM_PRODUCT_SPECIFIC_ERROR, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw_->command("set", c.set);
        open();
        // An empty fault injects nothing, so the first cases get the gateway's regular reply.
        if (!c.fault.empty()) gw_->command("inject", R"("on": 25, "count": 1, "fault": {)" + c.fault + "}");
        std::fill(name, name + 64, u'#');
        // No case expects -1, so the call must store a length even when it fails: 0 after a reset
        // connection or a name that does not convert.
        int length = -1;
        EXPECT_EQ(STETPN(id_, name, &length, nullptr), c.rc);
        EXPECT_EQ(length, c.length);
        if (c.vun_rc != 0) {
            EXPECT_EQ(VunRc(), c.vun_rc);
            EXPECT_NE(flatErrText().find("field = TP_name,"), std::string::npos) << errText();
        }
        // Applies to the two long names. For 65 characters it shows that the first 64 are
        // delivered and the last one is cut, without any error.
        if (c.length > 8) {
            EXPECT_EQ(cpictest::U8n(name, 64), std::string(64, 'E'));
        }
        // In this table the conversation is gone exactly where the call returned an error. The
        // replies with codes 17, 18, 26 and 27 still deliver the name first, with a length of 7.
        EXPECT_EQ(STISearchConv(id_, 0, 0) == nullptr, c.rc != CM_OK);
        releaseAll();
    }
    gw_->command("set", R"("tp_name": null)");
}

}  // namespace
