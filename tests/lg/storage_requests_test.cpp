// Admin-storage requests against the test message server, whose storage is
// the independent model (tests/admin/oracle/adtl_model.py): single reads with
// their EBCDIC second record, writes and deletes, bulk reads at the chunk
// limits, long texts, silence and a late reply; and inside a message
// server, the requests executed on the process's own storage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/adtl.h"
#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms_fixture.h"
#include "process/thr.h"
#include "runtime/u16string.h"
#include "support/test_msgserver.h"

namespace {
using lgtest::U;

// Ten consecutive numbers as a JSON array: 40 gives [40,41,...,49].
std::string Ints(int base) {
    std::string s = "[";
    for (int i = 0; i < 10; ++i) s += (i ? "," : "") + std::to_string(base + i);
    return s + "]";
}

// Each test gets its own fixture object and with it a fresh message server, so stored entries,
// settings and recorded requests do not pass from one test to the next.
class LgStorage : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_TRUE(ms_.running());
        // Mode 2 lets the storage be written; a test that needs a refusal sets mode 1 later.
        ASSERT_TRUE(ms_.ok("set", R"("serve": true, "storage": {"on": true, "mode": 2})"));
        ASSERT_EQ(ms_test::TestAttach(MsGetMyConn(), u"127.0.0.1", ms_test::Port(ms_.tcp4Port())), 0);
        // The timeout is generous so that a slow machine does not fail the tests that expect an
        // answer.
        LgSetParam(LG_PARAM_TIMEOUT, 20000);
    }
    void TearDown() override {
        MsIDetach(MsGetMyConn());
        // The timeout belongs to the process and outlives the fixture, so it is set back for the
        // tests that follow.
        LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
    }
    void Fill(const std::string& args) { ASSERT_TRUE(ms_.ok("storage", args)); }
    // n integer entries N00000.. with values i..i+9.
    void FillIntegers(int n) {
        std::string list;
        for (int i = 0; i < n; ++i) {
            char name[16];
            // Five digits with leading zeros keep the order by name equal to the order by number,
            // which the bulk test relies on when it looks at the first and last entry.
            std::snprintf(name, sizeof name, "N%05d", i);
            list += std::string(i ? "," : "") + "[\"" + name + "\"," + Ints(i) + "]";
        }
        Fill(R"("clear": true, "intg": [)" + list + "]");
    }
    // The admin blocks the client sent since the last call.
    std::vector<vuntest::Json> Requests() {
        // The records are fetched before they are forgotten, so a second call in a row returns an
        // empty list.
        auto recs = ms_.records(R"("dir": "in", "kind": "msg", "msflag": 4)");
        ms_.command("forget");
        return recs;
    }
    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--deadline", "120"}};
};

TEST_F(LgStorage, SingleIntegerReadSendsTheKeyTwiceAndTakesTheAnswer) {
    Fill(R"("intg": [["SRV_A", )" + Ints(40) + "]]");
    LG_INTG_ENTRY e{};
    ASSERT_EQ(LgIGetSingleIntgAdm(u"SRV_A", &e), 0);
    EXPECT_EQ(U(e.key), u"SRV_A");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(e.intg[i], 40 + i);
    auto sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    // One message carries both records, so the key in its second form costs no further round trip.
    const auto recs = sent[0].list("ad_records");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].num("opcode"), AD_RZL_STRG);
    // External bodies: the name at bytes 4..23, first as sent, then in EBCDIC.
    EXPECT_EQ(recs[0].str("body_hex").substr(8, 40),
              ms_test::Hex(std::string("SRV_A") + std::string(15, ' ')));
    // Just the five bytes of the name are compared; they must differ between the two records if
    // the second one is in EBCDIC.
    EXPECT_NE(recs[1].str("body_hex").substr(8, 10), recs[0].str("body_hex").substr(8, 10));
    EXPECT_EQ(recs[0].num("errno"), 0);
    EXPECT_EQ(LgIGetSingleIntgAdm(u"MISSING", &e), LGENOENT);
}

TEST_F(LgStorage, KeysAreCutAtTwentyAndPaddedWithBlanks) {
    Fill(R"("text": [["ABCDEFGHIJKLMNOPQRST", "twenty"], ["ABC", "three"]])");
    LG_TEXT_ENTRY e{};
    int len = 0;
    // The key has 25 units and the first 20 are the stored key, so the entry is found and comes
    // back under the cut key.
    ASSERT_EQ(LgIGetSingleTextAdm(u"ABCDEFGHIJKLMNOPQRSTUVWXY", &e, 0, &len), 0);
    EXPECT_EQ(std::u16string(e.key, e.key + 20), u"ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(U(e.text), u"twenty");
    // The length is that of the stored text field, 40 units, not of "twenty". The caller may pass
    // null for it, as the next read does.
    EXPECT_EQ(len, 40);
    ASSERT_EQ(LgIGetSingleTextAdm(u"ABC", &e, 0, nullptr), 0);
    EXPECT_EQ(U(e.key), u"ABC");
    EXPECT_EQ(U(e.text), u"three");
}

TEST_F(LgStorage, WritesAndDeletesAnswerWithTheReplyBlock) {
    const int values[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, -10};
    unsigned char* reply = nullptr;
    int len = 0;
    // A return code of 0 says that a reply came, not that the storage agreed. The outcome is in
    // the error code of the reply's record, which the caller has to read.
    ASSERT_EQ(LgISetAdmInt(&reply, &len, u"NEW", values), 0);
    LG_INTG_ENTRY e{};
    ASSERT_EQ(LgIGetSingleIntgAdm(u"NEW", &e), 0);
    EXPECT_EQ(e.intg[9], -10);
    ASSERT_EQ(LgIDelAdm(&reply, &len, u"NEW", 1), 0);
    AD_RECORD* rec = nullptr;
    // The reader keeps its place in this state, and 1 starts it at the first record. It is set to
    // 1 again before each further block.
    unsigned char state = 1;
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(reply), len, &state, &rec), 0);
    EXPECT_EQ(rec->errcode, 0);
    // Deleting an entry that is gone still returns 0; the record of the reply then carries the
    // code for no entry.
    ASSERT_EQ(LgIDelAdm(&reply, &len, u"NEW", 1), 0);
    state = 1;
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(reply), len, &state, &rec), 0);
    EXPECT_EQ(LgIMapAdtl2LgRc(rec->errcode), LGENOENT);
    // A read-only storage refuses the write.
    ASSERT_TRUE(ms_.ok("set", R"("storage": {"mode": 1})"));
    ASSERT_EQ(LgISetAdmInt(&reply, &len, u"NEW", values), 0);
    state = 1;
    ASSERT_EQ(AdReadRec(reinterpret_cast<AD_BLOCK*>(reply), len, &state, &rec), 0);
    EXPECT_EQ(LgIMapAdtl2LgRc(rec->errcode), LGEACCESSDENIED);
}

// The arguments are checked before a block is sent: a delete mode of 3 or a null key is an
// internal error, and the server's record of requests stays empty.
TEST_F(LgStorage, BadModesAndMissingKeysSendNothing) {
    unsigned char* reply = nullptr;
    int len = 0;
    const int values[10] = {};
    EXPECT_EQ(LgIDelAdm(&reply, &len, u"K", 3), LGEINTERN);
    EXPECT_EQ(LgIDelAdm(&reply, &len, nullptr, 1), LGEINTERN);
    EXPECT_EQ(LgISetAdmInt(&reply, &len, nullptr, values), LGEINTERN);
    EXPECT_TRUE(Requests().empty());
}

struct BulkCase {
    const char* name;
    int entries;
    size_t requests;
};

class LgStorageBulk : public LgStorage, public testing::WithParamInterface<BulkCase> {};

TEST_P(LgStorageBulk, IntegersInChunks) {
    FillIntegers(GetParam().entries);
    // The result is dropped; the call clears what was recorded so that the count below covers the
    // bulk read alone.
    Requests();
    LG_INTG_ENTRY* entries = nullptr;
    // The start value is none a read can give, so an empty storage passes only if the call really
    // writes 0.
    int count = -1;
    ASSERT_EQ(LgIGetAllIntgAdm(&entries, &count), 0);
    EXPECT_EQ(count, GetParam().entries);
    EXPECT_EQ(Requests().size(), GetParam().requests);
    if (count > 0) {
        ASSERT_NE(entries, nullptr);
        // Entry i was stored with the values from i on, so its first value tells its position
        // across the chunk limit.
        EXPECT_EQ(entries[count - 1].intg[0], count - 1);
        EXPECT_EQ(U(entries[0].key), u"N00000");
    } else {
        EXPECT_EQ(entries, nullptr);
    }
    // The list belongs to the caller and comes from malloc or realloc; for an empty storage it is
    // null, which free accepts.
    std::free(entries);
}

// 290 entries fill one chunk exactly, so a second request must find out that nothing follows; 291
// and 300 need it for the rest. A single entry comes in a short chunk and needs no second request,
// while an empty storage is asked twice.
INSTANTIATE_TEST_SUITE_P(Limits, LgStorageBulk,
                         testing::Values(BulkCase{"empty", 0, 2}, BulkCase{"one", 1, 1},
                                         BulkCase{"chunk", 290, 2}, BulkCase{"chunk_and_one", 291, 2},
                                         BulkCase{"three_hundred", 300, 2}),
                         [](const testing::TestParamInfo<BulkCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LgStorage, EverythingWithLongTexts) {
    // 200 units in the pieces of 70, 70 and 60, each with its own letter, so a mistake in joining
    // them shows.
    const std::string longText = std::string(70, 'a') + std::string(70, 'b') + std::string(60, 'c');
    Fill(R"("clear": true, "intg": [["I1", )" + Ints(1) +
         R"(]], "text": [["T1", "short"]], "ltext": [["L1", ")" + longText + R"("], ["L2", "tiny"]])");
    LG_INTG_ENTRY* intg = nullptr;
    LG_TEXT_ENTRY* text = nullptr;
    LG_LTEXT_ENTRY* ltext = nullptr;
    int ni = 0, nt = 0, nl = 0;
    ASSERT_EQ(LgIGetAllAdm2(&intg, &ni, &text, &nt, &ltext, &nl), 0);
    EXPECT_EQ(ni, 1);
    EXPECT_EQ(nt, 1);
    ASSERT_EQ(nl, 2);
    EXPECT_EQ(std::u16string(ltext[0].ltext, ltext[0].ltext + 200),
              std::u16string(longText.begin(), longText.end()));
    EXPECT_EQ(U(ltext[1].key), u"L2");
    EXPECT_EQ(ltext[1].ltext[0], u't');
    std::free(intg);
    std::free(text);
    std::free(ltext);
}

TEST_F(LgStorage, SilenceIsATimeOutThatLeavesTheConnection) {
    Fill(R"("intg": [["SRV_A", )" + Ints(40) + "]]");
    // The server swallows a single admin message and then answers as before. The entry does exist,
    // so the failure below comes from the silence and not from a missing key.
    ASSERT_TRUE(ms_.ok("on", R"("match": {"msflag": 4}, "count": 1, "reply": {"ignore": true})"));
    // The short timeout is set after the attach of SetUp, so that the attach itself still has the
    // long one.
    LgSetParam(LG_PARAM_TIMEOUT, 300);
    LG_INTG_ENTRY e{};
    EXPECT_EQ(LgIGetSingleIntgAdm(u"SRV_A", &e), LGETIMEOUT);
    // The return code is also recorded in the error fields, where the text names the timeout in
    // force.
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_RC)), u"-4");
    EXPECT_NE(U(ErrGetFld(ERR_FLD_ERROR)).find(u"timeout (300 msecs)"), std::u16string::npos);
    EXPECT_EQ(MsIIsAttached(MsGetMyConn()), 0);
}

}  // namespace

namespace {

// The record holds bytes that are no printable text, so the whole text field is given to the
// server in hex.
std::string ValueHex(const lgtest::Lgfav& f) {
    const LG_TEXT_ENTRY e = lgtest::Entry(f);
    return ms_test::Hex(e.text, sizeof e.text);
}

TEST_F(LgStorage, GroupListsFromTheStoredRecords) {
    lgtest::Lgfav g1;
    g1.name = u"GROUP_ONE";
    lgtest::Mapped(g1.ip, 127, 0, 0, 1);
    g1.port = 3201;
    g1.id = 2;
    g1.type = 201;
    // The copy shares port, id and type with the first group and differs in name, version and
    // address.
    lgtest::Lgfav g3 = g1;
    g3.name = u"GROUP_THREE";
    g3.version = 3;
    std::memset(g3.ip, 0, 16);
    // Fifteen zero bytes and a 1 are the IPv6 loopback address, which the list must show as ::1.
    g3.ip[15] = 1;
    Fill(R"("clear": true, "text": [["GROUP_ONE", {"hex": ")" + ValueHex(g1) +
         R"("}], ["GROUP_THREE", {"hex": ")" + ValueHex(g3) + R"("}], ["PLAIN", "not a group"]])");
    LG_CLLIST* cl = nullptr;
    int n = 0;
    ASSERT_EQ(LgIClList(&cl, &n, nullptr), 0);
    // Three texts are stored, but PLAIN has no group record and is left out without failing the
    // list.
    ASSERT_EQ(n, 2);
    EXPECT_EQ(U(cl[0].group), u"GROUP_ONE");
    EXPECT_EQ(U(cl[0].addr), u"127.0.0.1");
    EXPECT_EQ(U(cl[0].serv), u"3201");
    EXPECT_EQ(U(cl[0].release), u"753");
    EXPECT_EQ(U(cl[1].addr), u"::1");
    LG_LIST* lb = nullptr;
    ASSERT_EQ(LgIClListLb(&lb, &n, u"GROUP_ONE"), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(lb[0].group_id, 2);
    EXPECT_EQ(lb[0].fav_type, 201);
    EXPECT_TRUE(lb[0].lb_active);
    // An unknown group is no failure of the call: it returns 0 with an empty list, and the reason
    // is left in last_msrc.
    ASSERT_EQ(LgIClListLb(&lb, &n, u"NO_SUCH_GROUP"), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(last_msrc.load(), LGENOENT);
}

// ---- inside a message server: the storage executed in this process

// The modes the storage executor was called with; an endless executor
// always has another reply, so that the reply block overflows.
std::vector<int> g_localModes;
bool g_localEndless = false;
const int kZeros[10] = {};
int LocalStrg(const VUN_UTF16* in, VUN_UTF16* out, unsigned char* more, int mode) {
    g_localModes.push_back(mode);
    // The switch is tested after the mode is recorded, so the endless calls are recorded too.
    if (g_localEndless) {
        *more = 2;
        return 0;
    }
    // The call goes on to the real executor, so the modes recorded above also take effect: a write
    // in mode 1 is refused.
    return AdXStrgSec(in, out, more, mode);
}
// The host's server list: none, or its failure.
int g_listRc = 0;
int HostList(void** list, int* count, int, int, int, int) {
    *list = nullptr;
    *count = 0;
    return g_listRc;
}

// A lookup of the load-balanced group in the process's storage.
int LocalLookup() {
    VUN_UTF16 addr[LG_ADDR_LEN];
    uint16_t port = 0;
    // Address and port are not looked at; the callers compare just the return code. The host and
    // service are formal, as with the hook set no server is contacted.
    return LgGroup(u"127.0.0.1", u"3600", u"LOCAL_LB", addr, &port, nullptr, nullptr, nullptr);
}

// With the server-list hook set, no message server is asked: each request
// runs on the process's own storage, read-only (mode 1) but for the dump
// (mode 2), a single read with its key once; an executor that fails fails
// the request as the layer's (the call then as the message server's).
TEST(LgStorageLocal, RequestsRunOnTheProcesssOwnStorage) {
    ThrProcInit();
    AD_STRG_HDL* hdl = AdtlCreateHdl(10, 10, 10);
    ASSERT_NE(hdl, nullptr);
    AdtlSetHdl(hdl);
    // The recording executor takes the place of the opcode's own, so the requests below pass
    // through it.
    ASSERT_EQ(AdDefOpcodeSec(AD_RZL_STRG, LocalStrg), 0);
    const int stored[10] = {7, 6, 5, 4, 3, 2, 1, 0, -1, -2};
    VUN_UTF16 body[AD_BODY_LEN] = {};
    VUN_UTF16 reply[AD_BODY_LEN] = {};
    unsigned char more = 1;  // a new request
    ASSERT_EQ(AdtlStrgBldRqCreateIntg(body, u"LOCAL               ", stored), 0);
    // The entry is created by a direct call of the real executor, so it leaves no trace in the
    // recorded modes. It needs mode 2, as mode 1 refuses writes.
    ASSERT_EQ(AdXStrgSec(body, reply, &more, 2), 0);
    // A load-balanced group's record, read by a lookup.
    lgtest::Lgfav lb;
    lb.name = u"LOCAL_LB";
    const LG_TEXT_ENTRY group = lgtest::Entry(lb);
    // The executor uses this as an output too, so it is set back to 1 for another new request.
    more = 1;
    ASSERT_EQ(AdtlStrgBldRqCreateText(body, group.key, group.text), 0);
    ASSERT_EQ(AdXStrgSec(body, reply, &more, 2), 0);
    // The hook is set once the storage is filled; from here on the layer works on the process's
    // own storage.
    LgMsGetList(HostList, u"host list");
    const struct {
        const char* what;
        bool endless;
        int listRc;  // of the host's server list
        int (*call)();
        int rc;
        std::vector<int> modes;
        const char* line;  // a trace line, or none
    } cases[] = {
        {"single read",
         false,
         0,
         [] {
             int intg[10] = {};
             const int rc = LgGetInteger(nullptr, nullptr, u"LOCAL", intg);
             // Wrong data under a good return code becomes -1000, which differs from the codes
             // expected in the table, so the single comparison in the loop covers the values as
             // well.
             const bool stored = intg[0] == 7 && intg[9] == -2;
             return rc != 0 ? rc : stored ? 0 : -1000;
         },
         0,
         {1},
         nullptr},
        {"bulk read",
         false,
         0,
         [] {
             int count = 0;
             LG_INTG_ENTRY* all = nullptr;
             const int rc = LgGetAllInteger(nullptr, nullptr, &count, &all);
             const bool one = count == 1 && all != nullptr && all[0].intg[1] == 6;
             std::free(all);
             return rc != 0 ? rc : one ? 0 : -1000;
         },
         0,
         {1, 1},
         nullptr},
        {"write, read-only",
         false,
         0,
         [] { return LgSetInteger(nullptr, nullptr, u"LOCAL", kZeros); },
         LGEACCESSDENIED,
         {1},
         nullptr},
        {"dump, full access", false, 0, [] { return LgDumpAdm(nullptr, nullptr); }, 0, {2}, nullptr},
        {"executor fails",
         true,
         0,
         [] {
             int intg[10] = {};
             return LgGetInteger(nullptr, nullptr, u"LOCAL", intg);
         },
         LGEMSLAYER,
         {},
         "LgIGetSingleIntgAdm: AdExecBlkConvSec (rc=ADEBLKTOOLARGE)"},
        {"group lookup, the host lists no server",
         false,
         0,
         [] { return LocalLookup(); },
         LGENOSERVER,
         {1},
         "LgIGetAppSrv: no server found"},
        {"group lookup, the host's list fails",
         false,
         MSENOMSG,
         [] { return LocalLookup(); },
         LGEMSLAYER,
         {1},
         "LgIAsListLb: host list (rc=MSENOMSG)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_localModes.clear();
        g_localEndless = c.endless;
        g_listRc = c.listRc;
        vuntest::TraceFile trace(1);
        EXPECT_EQ(c.call(), c.rc);
        // With the endless executor the number of calls depends on how many replies fit into the
        // block, so the modes are not compared.
        if (!c.endless) {
            EXPECT_EQ(g_localModes, c.modes);
        }
        if (c.line != nullptr) {
            EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        }
        // No case may have attached to a message server on the way.
        EXPECT_FALSE(MsIsAttached());
    }
    g_localEndless = false;
    g_listRc = 0;
    // Hook, flag and opcodes are global to the process, so they are cleared for the tests that
    // follow.
    LgMsGetList(nullptr, nullptr);
    lg_client_is_msgserver.store(false);
    AdClearOpcodes();
    // The storage is taken out of use before it is destroyed, so the process does not keep a
    // pointer to freed memory.
    AdtlSetHdl(nullptr);
    AdtlDestroyHdl(&hdl);
}

}  // namespace
