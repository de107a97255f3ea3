// The layer's attachment against the test message server: which calls log
// in anew, the stored pair, forced and kept detaches, and the re-attach after
// the client dropped the connection on its own; the public storage calls
// that read everything, the group lists and the dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "process/thr.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {
using lgtest::U;

// Runs the layer against a message server started for each test and judges every call from both
// sides: by return codes and the attachment seen here, and by the logins the server recorded.
// SetUp starts the thread and LG layers, switches the server's storage on for reading and writing,
// and keeps its service as UTF-16 for the calls. The tests then script storage contents or odd
// replies through ms_ and call the layer. The attachment outlives a single call, so TearDown
// detaches, while ms_ is still there, before the next test begins.
class LgAttachment : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        ASSERT_TRUE(ms_.running());
        ASSERT_TRUE(ms_.ok("set", R"("serve": true, "storage": {"on": true, "mode": 2})"));
        const std::string s = ms_.service();
        // Widens the text unit by unit, which is right for ASCII only.
        serv_ = std::u16string(s.begin(), s.end());
    }
    void TearDown() override { LgDetach(); }
    // Counts the incoming messages whose login field is set. A call that reuses the connection
    // adds nothing, so the count tells a kept connection from a new one even where the return
    // codes are equal.
    size_t Logins() { return ms_.records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size(); }
    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--deadline", "120"}};
    std::u16string serv_;
};

// The pair is compared by its text, not by its pointers, so two attaches give one login. A
// different service drops the old connection before the new one is tried: when that fails, the
// earlier pair is gone too and no attachment is reported.
TEST_F(LgAttachment, SamePairKeepsTheConnectionAnotherServiceReplacesIt) {
    ASSERT_EQ(LgIAttach(u"127.0.0.1", serv_.c_str()), 0);
    const std::u16string copyHost = u"127.0.0.1", copyServ = serv_;
    ASSERT_EQ(LgIAttach(copyHost.c_str(), copyServ.c_str()), 0);  // equal strings elsewhere
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(LgIAttach(u"127.0.0.1", u"1"), LGEMSLAYER);  // another service: detached, then refused
    VUN_UTF16* host = nullptr;
    EXPECT_FALSE(LgIsAttached(&host, nullptr));
}

// Without force the detach succeeds but leaves the connection open; with force it closes the
// connection and still keeps host and service. That is why LgIsAttached can be true while
// MsIsAttached is false, and why an attach with two nulls can log in a second time.
TEST_F(LgAttachment, KeptAndForcedDetaches) {
    ASSERT_EQ(LgAttach(u"127.0.0.1", serv_.c_str()), 0);
    EXPECT_EQ(LgIDetach(nullptr, false), 0);
    EXPECT_TRUE(MsIsAttached());
    EXPECT_EQ(LgIDetach(nullptr, true), 0);
    EXPECT_FALSE(MsIsAttached());
    VUN_UTF16* host = nullptr;
    VUN_UTF16* serv = nullptr;
    ASSERT_TRUE(LgIsAttached(&host, &serv));
    EXPECT_EQ(U(host), u"127.0.0.1");
    ASSERT_EQ(LgIAttach(nullptr, nullptr), 0);  // logs in anew with the stored pair
    EXPECT_TRUE(MsIsAttached());
    EXPECT_EQ(Logins(), 2u);
}

TEST_F(LgAttachment, AllocAdmRefusesAMissingServiceAndKeepsNothing) {
    EXPECT_EQ(LgIAllocAdm(u"host", u"3600"), 0);
    EXPECT_EQ(LgIAllocAdm(u"host", nullptr), LGEINVAL);
    // LgDetach drops the stored pair as well, unlike the forced LgIDetach, after which the pair is
    // still reported.
    LgDetach();
    EXPECT_FALSE(LgIsAttached(nullptr, nullptr));
}

TEST_F(LgAttachment, AfterTheClientDroppedTheConnectionTheNextCallLogsInAgain) {
    ASSERT_TRUE(ms_.ok("storage", R"("intg": [["SRV", [1,2,3,4,5,6,7,8,9,10]]])"));
    ASSERT_EQ(LgAttach(u"127.0.0.1", serv_.c_str()), 0);
    // The server swallows one matching request, so the first read runs into the short time-out and
    // fails. The rule is then used up and the second read gets its answer.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"msflag": 4}, "count": 1, "reply": {"ignore": true})"));
    LgSetParam(LG_PARAM_TIMEOUT, 300);
    int intg[10] = {};
    EXPECT_EQ(LgGetInteger(nullptr, nullptr, u"SRV", intg), LGEMSLAYER);
    // Raised again before the retry, which has to log in as well as read.
    LgSetParam(LG_PARAM_TIMEOUT, 20000);
    EXPECT_EQ(LgGetInteger(nullptr, nullptr, u"SRV", intg), 0);
    EXPECT_EQ(intg[9], 10);
    // One login from LgAttach and one from the read after the time-out; the null host and service
    // of that read stand for the stored pair.
    EXPECT_EQ(Logins(), 2u);
}

// A call that names its server attaches, reads and detaches by itself. The empty key is refused
// before any connection is made, so the login count stays at 1.
TEST_F(LgAttachment, ACallNamingTheServerLeavesNothingOpen) {
    ASSERT_TRUE(ms_.ok("storage", R"("intg": [["SRV", [1,2,3,4,5,6,7,8,9,10]]])"));
    int intg[10] = {};
    EXPECT_EQ(LgGetInteger(u"127.0.0.1", serv_.c_str(), u"SRV", intg), 0);
    EXPECT_FALSE(MsIsAttached());
    EXPECT_FALSE(LgIsAttached(nullptr, nullptr));
    EXPECT_EQ(LgGetInteger(u"127.0.0.1", serv_.c_str(), u"", intg), LGEINVAL);
    EXPECT_EQ(Logins(), 1u);
}

TEST_F(LgAttachment, ReadAllCallsHandOutEveryEntryOfTheirKind) {
    ASSERT_TRUE(ms_.ok("storage",
                       R"("intg": [["I1", [1,2,3,4,5,6,7,8,9,10]], ["I2", [0,0,0,0,0,0,0,0,0,7]]],)"
                       R"("text": [["T1", "some text"]], "ltext": [["L1", "a long text"]],)"
                       R"("groups": [{"name": "GRP", "id": 0}])"));
    const VUN_UTF16* host = u"127.0.0.1";
    LG_INTG_ENTRY* intg = nullptr;
    LG_TEXT_ENTRY* text = nullptr;
    LG_LTEXT_ENTRY* ltext = nullptr;
    int ni = -1, nt = -1, nl = -1;
    ASSERT_EQ(LgGetAllAdm(host, serv_.c_str(), &ni, &intg, &nt, &text, &nl, &ltext), 0);
    EXPECT_EQ(ni, 2);
    // Two texts although one was stored: the group is kept as a text record too, so T1 and GRP are
    // both counted.
    EXPECT_EQ(nt, 2);
    EXPECT_EQ(nl, 1);
    // The three arrays belong to the caller, who releases each with free.
    std::free(intg);
    std::free(text);
    std::free(ltext);
    // The entry of key T1 (the group's record comes first).
    auto t1 = [&](const LG_TEXT_ENTRY* list, int count) -> const VUN_UTF16* {
        for (int i = 0; i < count; ++i)
            if (std::u16string(list[i].key, 2) == u"T1") return list[i].text;
        return u"";
    };
    ASSERT_EQ(LgGetAllShortText(host, serv_.c_str(), &nt, &text), 0);
    ASSERT_EQ(nt, 2);
    // Ten units are compared, one more than the nine of the text, so the unit after it counts: a
    // zero here, a blank in the raw values below.
    EXPECT_EQ(std::u16string(t1(text, nt), 10), std::u16string(u"some text\0", 10))
        << "trailing blanks dropped";
    std::free(text);
    ASSERT_EQ(LgGetAllLogonGroups(host, serv_.c_str(), &nt, &text), 0);
    EXPECT_EQ(std::u16string(t1(text, nt), 10), u"some text ") << "raw values";
    std::free(text);
    // A pointer that is not null and was not allocated, so that the clearing shows; it must not
    // reach free.
    text = reinterpret_cast<LG_TEXT_ENTRY*>(&nt);
    EXPECT_EQ(LgGetAllShortText(host, serv_.c_str(), nullptr, &text), LGEINVAL);
    EXPECT_EQ(text, nullptr) << "the array is cleared before the count is checked";
    EXPECT_FALSE(MsIsAttached());

    LG_INTG_ENTRY one;
    // The key is a field padded with blanks and has no terminator: the copy stops at the size of
    // the field. LgGetInteger2 takes the key from the entry and puts the values into the same
    // entry.
    std::memcpy(one.key, u"I2                  ", sizeof one.key);
    ASSERT_EQ(LgGetInteger2(host, serv_.c_str(), &one), 0);
    EXPECT_EQ(one.intg[9], 7);
}

// Writes and deletes by the first reply record: done (a short text shown
// with its value), an entry that is not there, a storage that refuses.
TEST_F(LgAttachment, WritesAndDeletesAnswerByTheFirstReplyRecord) {
    // Static, so that the lambdas can use the arrays without a capture; a lambda that captures
    // would not convert to the plain function pointer in the table.
    static const int kValues[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    static const VUN_UTF16 kShortText[LG_TEXT_LEN] = u"a value";  // a whole field: the write copies it all
    const struct {
        const char* what;
        int mode;  // of the peer's storage: 1 read-only, 2 read-write
        int (*call)(const VUN_UTF16* host, const VUN_UTF16* serv);
        int rc;
        const char* line;
    } cases[] = {
        {"integer written", 2,
         [](const VUN_UTF16* h, const VUN_UTF16* s) { return LgSetInteger(h, s, u"W_INT", kValues); }, 0,
         "LgISetInteger: W_INT written\n"},
        {"text written", 2,
         [](const VUN_UTF16* h, const VUN_UTF16* s) { return LgSetShortText(h, s, u"W_TXT", kShortText); }, 0,
         "LgISetShortText: W_TXT = a value\n"},
        {"integer deleted", 2,
         [](const VUN_UTF16* h, const VUN_UTF16* s) { return LgDelInteger(h, s, u"W_INT"); }, 0,
         "LgIDelInteger: W_INT deleted\n"},
        {"text deleted", 2,
         [](const VUN_UTF16* h, const VUN_UTF16* s) { return LgDelShortText(h, s, u"W_TXT"); }, 0,
         "LgIDelShortText: W_TXT deleted\n"},
        {"integer not there", 2,
         [](const VUN_UTF16* h, const VUN_UTF16* s) { return LgDelInteger(h, s, u"W_INT"); }, LGENOENT,
         "LgIDelInteger: AdReadRec for key = W_INT (errno="},
        {"write refused", 1,
         [](const VUN_UTF16* h, const VUN_UTF16* s) { return LgSetInteger(h, s, u"W_INT", kValues); },
         LGEACCESSDENIED, "LgISetInteger: AdReadRec for key = W_INT (errno="},
    };
    // The order of the cases matters: the deletes need what the writes left, and the integer is
    // not there in the fifth case because the third deleted it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ms_.ok("set", R"("storage": {"mode": )" + std::to_string(c.mode) + "}"));
        vuntest::TraceFile trace(2);
        EXPECT_EQ(c.call(u"127.0.0.1", serv_.c_str()), c.rc);
        // The failure lines are matched up to the error number, whose value is left open.
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        EXPECT_FALSE(MsIsAttached());
    }
}

TEST_F(LgAttachment, GroupListsKeepTheirAttachmentAndTheDumpAsksTheStorage) {
    ASSERT_TRUE(
        ms_.ok("storage", R"("groups": [{"name": "GRP_A", "id": 3, "type": 201}, {"name": "GRP_B"}])"));
    LG_LIST* lb = nullptr;
    int n = 0;
    ASSERT_EQ(LgClListLb(u"127.0.0.1", serv_.c_str(), &lb, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(U(lb[0].group), u"GRP_A");
    EXPECT_EQ(lb[0].group_id, 3);
    EXPECT_TRUE(MsIsAttached()) << "the list calls do not detach";
    EXPECT_EQ(LgClList(u"127.0.0.1", serv_.c_str(), nullptr, &n), LGEINVAL);
    EXPECT_EQ(LgDumpAdm(u"127.0.0.1", serv_.c_str()), 0);
    ASSERT_TRUE(ms_.ok("set", R"("storage": {"mode": 1})"));  // read-only: the dump is refused
    EXPECT_EQ(LgDumpAdm(u"127.0.0.1", serv_.c_str()), LGEACCESSDENIED);
    // The list call logs in and stays attached, and both dumps name the same pair, so they reuse
    // its connection, even the one that is refused.
    EXPECT_EQ(Logins(), 1u);
}

}  // namespace
