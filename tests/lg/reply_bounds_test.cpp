// Storage replies at their bounds. Bulk-read chunks: the first record of a
// chunk whatever its kind, as many long texts as a chunk holds, the entry
// limit at and one past it, long-text keys padded with blanks and zeros.
// Group records: each version in each list kind, padded and empty names,
// the load-balancing values at zero and one. Group lists from the test
// message server: the secure list's names, a failed storage read. Server
// lists from it: names, hosts and services at and past their fields, servers
// without message types, the system-service bits, silence, J2EE engines
// when asked, a group's members.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "process/thr.h"
#include "runtime/u16string.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {
using lgtest::B;
using lgtest::Block;
using lgtest::Entry;
using lgtest::IntgRec;
using lgtest::Lgfav;
using lgtest::LongPiece;
using lgtest::TextRec;

const int kBoundValues[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

std::u16string KeyOfBound(const VUN_UTF16* key) {
    return std::u16string(key, key + strnlenU16(key, LG_KEY_LEN));
}

std::u16string Numbered(const std::u16string& stem, int i) {
    std::u16string s = stem;
    for (char c : std::to_string(i)) s += static_cast<char16_t>(c);
    return s;
}

void LongText(std::vector<AD_RECORD>* recs, const std::u16string& key, const std::u16string& text) {
    for (int k = 0; k < 3; ++k) recs->push_back(LongPiece(key, text, k));
}

// One chunk into a bulk record; its result code.
int AddChunkOfBound(LgBulk* bulk, std::vector<AD_RECORD> recs, int* entries = nullptr) {
    const auto block = Block(std::move(recs));
    int records = 0, taken = 0;
    const int rc = LgIBulkAddChunk(bulk, B(block), static_cast<int>(block.size()), &records, &taken);
    if (entries != nullptr) *entries = taken;
    return rc;
}

// A chunk repeats the previous one when its very first record does, of
// whichever kind: two chunks that begin differently and go on alike are
// both taken.
TEST(LgReplyBounds, AChunkIsKnownByItsFirstRecordOfAnyKind) {
    const std::u16string text(200, u'x');
    const struct {
        const char* name;
        std::vector<AD_RECORD> (*head)(int chunk);
    } cases[] = {
        {"integer",
         [](int chunk) { return std::vector<AD_RECORD>{IntgRec(Numbered(u"I", chunk), kBoundValues)}; }},
        {"text", [](int chunk) { return std::vector<AD_RECORD>{TextRec(Numbered(u"T", chunk), u"v")}; }},
        {"long text",
         [](int chunk) {
             std::vector<AD_RECORD> recs;
             LongText(&recs, Numbered(u"L", chunk), std::u16string(200, u'y'));
             return recs;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LgBulk bulk;
        for (int chunk = 0; chunk < 2; ++chunk) {
            std::vector<AD_RECORD> recs = c.head(chunk);
            recs.push_back(IntgRec(u"SAME", kBoundValues));
            recs.push_back(TextRec(u"SAME", u"same"));
            LongText(&recs, u"SAME", text);
            EXPECT_EQ(AddChunkOfBound(&bulk, recs), 0) << chunk;
        }
        EXPECT_EQ(bulk.intg_no + bulk.text_no + bulk.ltext_no, 8);
        LgIBulkFree(&bulk);
    }
}

// A chunk of long texts only: every text joined, none lost or overwritten.
TEST(LgReplyBounds, AChunkFullOfLongTexts) {
    const int texts = LG_CHUNK / 3;
    std::vector<AD_RECORD> recs;
    for (int i = 0; i < texts; ++i)
        LongText(&recs, Numbered(u"LT", i),
                 std::u16string(LG_LTEXT_LEN, static_cast<char16_t>(u'A' + i % 26)));
    LgBulk bulk;
    int entries = 0;
    ASSERT_EQ(AddChunkOfBound(&bulk, recs, &entries), 0);
    EXPECT_EQ(entries, texts);
    ASSERT_EQ(bulk.ltext_no, texts);
    for (int i = 0; i < texts; ++i) {
        EXPECT_EQ(KeyOfBound(bulk.ltext[i].key), Numbered(u"LT", i));
        EXPECT_EQ(bulk.ltext[i].ltext[LG_LTEXT_LEN - 1], static_cast<char16_t>(u'A' + i % 26)) << i;
    }
    LgIBulkFree(&bulk);
}

void* (*const kSystemRealloc)(void*, size_t) = std::realloc;
int reallocsLeftOfBound = 0;
void* CountedReallocOfBound(void* p, size_t n) {
    return reallocsLeftOfBound-- > 0 ? kSystemRealloc(p, n) : nullptr;
}

// A chunk grows only the arrays of the kinds it holds: one of short texts
// needs one allocation.
TEST(LgReplyBounds, AChunkGrowsOnlyTheArraysOfItsKinds) {
    LgBulk bulk;
    reallocsLeftOfBound = 1;
    lg_realloc = CountedReallocOfBound;
    const int rc = AddChunkOfBound(&bulk, {TextRec(u"T1", u"one"), TextRec(u"T2", u"two")});
    lg_realloc = std::realloc;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bulk.text_no, 2);
    LgIBulkFree(&bulk);
}

// The entries a bulk read collects, at the limit and one past it (counted
// with entries of another kind already taken, so that no test array grows
// to a million).
TEST(LgReplyBounds, EntryLimitAtAndPastIt) {
    for (const int before : {LG_BULK_MAX_ENTRIES - 2, LG_BULK_MAX_ENTRIES - 1}) {
        LgBulk bulk;
        bulk.ltext_no = before;
        const int rc = AddChunkOfBound(&bulk, {IntgRec(u"ONE", kBoundValues), TextRec(u"TWO", u"two")});
        EXPECT_EQ(rc, before + 2 <= LG_BULK_MAX_ENTRIES ? 0 : LGEINTERN) << before;
        bulk.ltext_no = 0;
        LgIBulkFree(&bulk);
    }
}

// Blanks and zeros after a long text's key are not part of it, in any mix.
TEST(LgReplyBounds, LongTextKeysLoseTheirPadding) {
    const std::u16string padded[] = {
        u"AB" + std::u16string(18, u' '),
        u"AB" + std::u16string(18, u'\0'),
        u"AB " + std::u16string(17, u'\0'),
        u"AB\0 " + std::u16string(16, u' '),
    };
    for (const auto& key : padded) {
        std::vector<AD_RECORD> recs;
        LongText(&recs, key, std::u16string(200, u'z'));
        LgBulk bulk;
        ASSERT_EQ(AddChunkOfBound(&bulk, recs), 0);
        ASSERT_EQ(bulk.ltext_no, 1);
        EXPECT_EQ(std::u16string(bulk.ltext[0].key, bulk.ltext[0].key + LG_KEY_LEN),
                  u"AB" + std::u16string(18, u'\0'));
        LgIBulkFree(&bulk);
    }
}

// ---- group records

// The list of one kind built from the records; its entries' addresses.
std::vector<std::u16string> AddressesOfBound(LG_LIST_KIND kind, const std::vector<LG_TEXT_ENTRY>& entries) {
    void* list = nullptr;
    int count = 0;
    std::vector<std::u16string> out;
    if (LgIBuildList(kind, entries.data(), static_cast<int>(entries.size()), 40, &list, &count) != 0)
        return out;
    for (int i = 0; i < count; ++i) {
        const VUN_UTF16* addr = kind == LG_KIND_LB   ? static_cast<LG_LIST*>(list)[i].addr
                                : kind == LG_KIND_CL ? static_cast<LG_CLLIST*>(list)[i].addr
                                                     : static_cast<LG_CLLIST_SNC*>(list)[i].addr;
        out.push_back(lgtest::U(addr));
    }
    return out;
}

// Versions 1 and 2 carry an IPv4 address, 3 and 4 a node address at
// another place: each list kind reads each from where it is.
TEST(LgRecordBounds, EveryVersionInEveryKind) {
    std::vector<LG_TEXT_ENTRY> entries;
    for (int version = 1; version <= 4; ++version) {
        Lgfav f;
        f.name = Numbered(u"V", version);
        f.version = version;
        f.id = 0x11;
        f.type = 0x22;
        f.time_reread = 0x3344;
        f.logon_reread = 0x5566;
        if (version <= 2) {
            const unsigned char v4[4] = {192, 168, 1, static_cast<unsigned char>(version)};
            std::memcpy(f.ip, v4, 4);
        } else {
            f.ip[0] = 0xFD;
            f.ip[15] = static_cast<unsigned char>(version);
        }
        entries.push_back(Entry(f));
    }
    const std::vector<std::u16string> want = {u"192.168.1.1", u"192.168.1.2", u"fd00::3", u"fd00::4"};
    const struct {
        const char* name;
        LG_LIST_KIND kind;
    } kinds[] = {{"groups", LG_KIND_CL}, {"balancing", LG_KIND_LB}, {"secure", LG_KIND_SNC}};
    for (const auto& k : kinds) EXPECT_EQ(AddressesOfBound(k.kind, entries), want) << k.name;
}

// A group name ends before its trailing blanks and zeros, in any mix; a name
// of nothing else is no group.
TEST(LgRecordBounds, GroupNamesLoseTheirPadding) {
    const struct {
        std::u16string key;
        std::u16string name;  // empty: skipped
    } cases[] = {
        {u"AB " + std::u16string(17, u'\0'), u"AB"},
        {u"AB\0" + std::u16string(17, u' '), u"AB"},
        {std::u16string(20, u'\0'), u""},
        {u" " + std::u16string(19, u'\0'), u""},
    };
    for (const auto& c : cases) {
        Lgfav f;
        f.name = u"X";
        LG_TEXT_ENTRY e = Entry(f);
        std::memcpy(e.key, c.key.data(), sizeof e.key);
        void* list = nullptr;
        int count = 0;
        ASSERT_EQ(LgIBuildList(LG_KIND_CL, &e, 1, 40, &list, &count), 0);
        if (c.name.empty()) {
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_EQ(count, 1);
        const LG_CLLIST& g = *static_cast<LG_CLLIST*>(list);
        EXPECT_EQ(std::u16string(g.group, g.group + 20), c.name + std::u16string(20 - c.name.size(), u'\0'));
    }
}

// Load balancing is on when the group id, the time to reread and the logons
// to reread are each one or more.
TEST(LgRecordBounds, BalancingNeedsEachValueAtLeastOne) {
    const struct {
        int id, time_reread, logon_reread;
        bool active;
    } cases[] = {{1, 1, 1, true}, {0, 1, 1, false}, {1, 0, 1, false}, {1, 1, 0, false}};
    for (const auto& c : cases) {
        Lgfav f;
        f.name = u"LB";
        f.id = c.id;
        f.time_reread = c.time_reread;
        f.logon_reread = c.logon_reread;
        const LG_TEXT_ENTRY e = Entry(f);
        void* list = nullptr;
        int count = 0;
        ASSERT_EQ(LgIBuildList(LG_KIND_LB, &e, 1, 40, &list, &count), 0);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(static_cast<LG_LIST*>(list)->lb_active, c.active)
            << c.id << " " << c.time_reread << " " << c.logon_reread;
    }
}

// ---- group lists from the test message server

class LgListBoundsServed : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        ASSERT_TRUE(ms_.running());
        ASSERT_TRUE(ms_.ok("set", R"("serve": true, "storage": {"on": true, "mode": 2})"));
        ASSERT_TRUE(ms_.ok("storage", R"("clear": true, "groups": [{"name": "GRP_A", "port": 3201},)"
                                      R"( {"name": "GRP_B", "port": 3202}])"));
        LgSetParam(LG_PARAM_TIMEOUT, 20000);
    }
    void TearDown() override {
        LgDetach();
        LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
    }

    vuntest::TestMsgServer ms_{vuntest::testMsgServerScript(), {"--deadline", "120"}};
    const std::string served_ = ms_.service();
    const std::u16string serv_ = std::u16string(served_.begin(), served_.end());
};

// Each group and each server of the secure lists carries the name the
// server has for its address, or none; a name of 255 characters, the
// longest, whole.
TEST_F(LgListBoundsServed, SecureGroupsAndServersCarryTheirOwnNames) {
    const std::string longest = "p:CN=" + std::string(LG_SNC_LEN - 1 - 5, 'x');
    const std::u16string longest16(longest.begin(), longest.end());
    ASSERT_TRUE(ms_.ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3202": ")" + longest +
                                  R"(", "127.0.0.1:3210": ")" + longest +
                                  R"("}},)"
                                  R"( "servers": [{"name": "app_a", "host": "localhost", "serv": "vunsrv",)"
                                  R"( "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3200},)"
                                  R"( {"name": "app_b", "host": "localhost", "serv": "vunsrv",)"
                                  R"( "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3210}])"));
    auto checkGroups = [&](const LG_CLLIST_SNC* list, int count) {
        ASSERT_EQ(count, 2);
        for (int i = 0; i < count; ++i) {
            const std::u16string group = lgtest::U(list[i].group);
            SCOPED_TRACE(std::string(group.begin(), group.end()));
            EXPECT_EQ(lgtest::U(list[i].sncname), group == u"GRP_B" ? longest16 : u"");
        }
    };
    LG_CLLIST_SNC* list = nullptr;
    int count = 0;
    ASSERT_EQ(LgClListSnc(u"127.0.0.1", serv_.c_str(), &list, &count), 0);
    checkGroups(list, count);
    LG_ASLIST_SNC* servers = nullptr;
    int ascount = 0;
    list = nullptr;
    count = 0;
    ASSERT_EQ(LgApplSrvInfoWithSnc(u"127.0.0.1", serv_.c_str(), &servers, &ascount, &list, &count), 0);
    checkGroups(list, count);
    ASSERT_EQ(ascount, 2);
    for (int i = 0; i < ascount; ++i) {
        const std::u16string name = lgtest::U(servers[i].asname);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_EQ(lgtest::U(servers[i].sncname), name == u"app_b" ? longest16 : u"");
    }
}

// A storage read that fails: the plain and secure lists fail inside the
// layer, the load-balancing list as the message-server layer's failure; the
// secure list traces the storage code as a number, the others by name. A
// group's own record is read alone (the SNC-name lookup reads it as a plain
// list, a group lookup as a load-balancing one), and fails the same way.
TEST_F(LgListBoundsServed, AFailedStorageReadFailsEachKindItsWay) {
    const struct {
        const char* name;
        // The call; n receives the entries it handed out (a group lookup: 1).
        int (*list)(const VUN_UTF16*, const VUN_UTF16*, int*);
        int rc;
        const char* line;
        int good;  // n of the call once the storage answers
    } cases[] = {
        {"plain",
         [](const VUN_UTF16* h, const VUN_UTF16* s, int* n) {
             LG_CLLIST* l = nullptr;
             return LgClList(h, s, &l, n);
         },
         LGEINTERN, "LgIClList: LgIGetAllTextAdm (rc=LGEMSLAYER)", 2},
        {"secure",
         [](const VUN_UTF16* h, const VUN_UTF16* s, int* n) {
             LG_CLLIST_SNC* l = nullptr;
             return LgClListSnc(h, s, &l, n);
         },
         LGEINTERN, "LgIClListSnc: LgIGetAllTextAdm (rc=-101)", 2},
        {"balancing",
         [](const VUN_UTF16* h, const VUN_UTF16* s, int* n) {
             LG_LIST* l = nullptr;
             return LgClListLb(h, s, &l, n);
         },
         LGEMSLAYER, "LgIClListLb: LgIGetAllTextAdm (rc=LGEMSLAYER)", 2},
        {"plain, one group",
         [](const VUN_UTF16* h, const VUN_UTF16* s, int* n) {
             const VUN_UTF16* gh = nullptr;
             const VUN_UTF16* gs = nullptr;
             VUN_UTF16* name = nullptr;
             const int rc = LgGroupToAdrSnc(h, s, nullptr, u"GRP_B", &gh, &gs, &name);
             *n = gs != nullptr && lgtest::U(gs) == u"3202" ? 1 : 0;
             return rc;
         },
         LGEINTERN, "LgIClList: LgIGetSingleTextAdm (rc=LGEMSLAYER)", 1},
        {"balancing, one group",
         [](const VUN_UTF16* h, const VUN_UTF16* s, int* n) {
             VUN_UTF16 addr[LG_ADDR_LEN];
             uint16_t port = 0;
             const int rc = LgGroup(h, s, u"GRP_B", addr, &port, nullptr, nullptr, nullptr);
             *n = rc == 0 && port == 3202 ? 1 : 0;
             return rc;
         },
         LGEMSLAYER, "LgIClListLb: LgIGetSingleTextAdm (rc=LGEMSLAYER)", 1},
    };
    ASSERT_TRUE(ms_.ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3202": "p:CN=grp_b"}})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ms_.ok("on", R"("match": {"msflag": 4}, "count": 1, "reply": {"mserrno": -20})"));
        int count = -1;
        vuntest::TraceFile trace(1);
        EXPECT_EQ(c.list(u"127.0.0.1", serv_.c_str(), &count), c.rc);
        EXPECT_EQ(count, 0);
        EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        int good = -1;
        EXPECT_EQ(c.list(u"127.0.0.1", serv_.c_str(), &good), 0);
        EXPECT_EQ(good, c.good);
    }
}

// ---- server lists from the test message server

// The servers of the list, as LgApplSrvInfo gives them.
std::vector<LG_ASLIST> ServersOfBound(const std::u16string& serv, int* rc) {
    LG_ASLIST* list = nullptr;
    int count = 0;
    *rc = LgApplSrvInfo(u"127.0.0.1", serv.c_str(), &list, &count, nullptr, nullptr);
    return *rc == 0 && list != nullptr ? std::vector<LG_ASLIST>(list, list + count)
                                       : std::vector<LG_ASLIST>{};
}

// A name fills its 40 units, a host keeps 32 of its 64 characters, a
// service its 20: each terminated inside its own field.
TEST_F(LgListBoundsServed, ServerTextsAtTheirFieldsLengths) {
    const std::string name40(40, 'N'), host40 = std::string(32, 'h') + "TOO_LONG", serv20(20, 's');
    ASSERT_TRUE(ms_.ok("set", R"("servers": [{"name": ")" + name40 + R"(", "host": ")" + host40 +
                                  R"(", "serv": ")" + serv20 +
                                  R"(", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3200}])"));
    int rc = -1;
    const std::vector<LG_ASLIST> servers = ServersOfBound(serv_, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(servers.size(), 1u);
    const LG_ASLIST& s = servers[0];
    EXPECT_EQ(lgtest::U(s.asname), std::u16string(40, u'N'));
    EXPECT_EQ(lgtest::U(s.hname), std::u16string(32, u'h'));
    EXPECT_EQ(lgtest::U(s.sname), std::u16string(20, u's'));
    EXPECT_EQ(lgtest::U(s.snrstr), u"3200");
}

// A server that takes no message types is not in the list; the system
// services after the types are the ones whose bits are set, while the text
// is shorter than 37 units.
TEST_F(LgListBoundsServed, ServersTypesAndSystemServices) {
    ASSERT_TRUE(ms_.ok(
        "set",
        R"("servers": [)"
        R"({"name": "no_types", "msgtypes": 0, "ipv4": "127.0.0.1", "servno": 3200},)"
        R"({"name": "svc_0", "msgtypes": 1, "sysservice": 1, "ipv4": "127.0.0.1", "servno": 3201},)"
        R"({"name": "svc_1", "msgtypes": 1, "sysservice": 2, "ipv4": "127.0.0.1", "servno": 3202},)"
        R"({"name": "svc_2", "msgtypes": 1, "sysservice": 4, "ipv4": "127.0.0.1", "servno": 3203},)"
        R"({"name": "svc_12", "msgtypes": 3, "sysservice": 6, "ipv4": "127.0.0.1", "servno": 3204},)"
        R"({"name": "all_12", "msgtypes": 255, "sysservice": 6, "ipv4": "127.0.0.1", "servno": 3205}])"));
    int rc = -1;
    const std::vector<LG_ASLIST> servers = ServersOfBound(serv_, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<std::pair<std::u16string, std::u16string>> got;
    for (const LG_ASLIST& s : servers) got.emplace_back(lgtest::U(s.asname), lgtest::U(s.vunserv));
    const std::vector<std::pair<std::u16string, std::u16string>> want = {
        {u"svc_0", u"DIA "},
        {u"svc_1", u"DIA KOSM "},
        {u"svc_2", u"DIA J2EE "},
        {u"svc_12", u"DIA UPD KOSM J2EE "},
        {u"all_12", u"DIA UPD ENQ BTC SPO UP2 ATP DOV KOSM "},  // 37 units: no room for J2EE
    };
    EXPECT_EQ(got, want);
}

// The first entry of a GUI or RFC list: its name, host, port and SNC name.
const VUN_UTF16* EntryName(const MS_ASENTRY2& e) { return e.asname; }
const VUN_UTF16* EntryName(const MS_CLENTRY2& e) { return e.group; }
template <class Entry>
void FirstEntry(int (*list)(const VUN_UTF16*, const VUN_UTF16*, Entry**, int*), const std::u16string& serv,
                std::u16string* name, std::u16string* host, int* port, std::u16string* snc) {
    Entry* l = nullptr;
    int n = 0;
    ASSERT_EQ(list(u"127.0.0.1", serv.c_str(), &l, &n), 0);
    ASSERT_GE(n, 1);
    *name = EntryName(l[0]);
    *host = l[0].hostname;
    *port = l[0].port;
    *snc = l[0].snc;
    std::free(l);
}

// The GUI and RFC lists: built from the layer's own lists with their SNC
// names (the RFC port is the listed one plus 100) unless the message server
// sends host names; then the server's own lists, of the kind asked for.
TEST_F(LgListBoundsServed, GuiAndRfcListsOfEachSource) {
    ASSERT_TRUE(ms_.ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3200": "p:CN=app_a"}},)"
                              R"( "servers": [{"name": "app_a", "host": "localhost", "serv": "vunsrv",)"
                              R"( "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3200}])"));
    using Servers = int (*)(const VUN_UTF16*, const VUN_UTF16*, MS_ASENTRY2**, int*);
    using Groups = int (*)(const VUN_UTF16*, const VUN_UTF16*, MS_CLENTRY2**, int*);
    const struct {
        const char* what;
        bool hostNames;
        Servers servers;  // or
        Groups groups;
        const char16_t* name;  // of the first entry
        const char16_t* host;
        int port;
        const char16_t* snc;
    } cases[] = {
        {"servers, GUI", false, LgApplSrvList4Gui, nullptr, u"app_a", u"127.0.0.1", 3200, u"p:CN=app_a"},
        {"servers, RFC", false, LgApplSrvList4Rfc, nullptr, u"app_a", u"127.0.0.1", 3300, u"p:CN=app_a"},
        {"groups, GUI", false, nullptr, LgGroupList4Gui, u"GRP_A", u"127.0.0.1", 3201, u""},
        {"groups, RFC", false, nullptr, LgGroupList4Rfc, u"GRP_A", u"127.0.0.1", 3301, u""},
        {"servers, GUI, host names", true, LgApplSrvList4Gui, nullptr, u"appsrv01_TST_00", u"apphost01.test",
         3200, u"p:CN=appsrv01"},
        {"servers, RFC, host names", true, LgApplSrvList4Rfc, nullptr, u"appsrv01_TST_00", u"apphost01.test",
         3300, u"p:CN=appsrv01"},
        {"groups, GUI, host names", true, nullptr, LgGroupList4Gui, u"GROUP1", u"lbhost.test", 3600,
         u"p:CN=lbhost"},
        {"groups, RFC, host names", true, nullptr, LgGroupList4Rfc, u"GROUP1", u"lbhost.test", 3300,
         u"p:CN=lbhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ms_.ok("set", std::string(R"("support_mask": )") + (c.hostNames ? "1" : "0")));
        std::u16string name, host, snc;
        int port = -1;
        if (c.servers != nullptr) {
            FirstEntry(c.servers, serv_, &name, &host, &port, &snc);
        } else {
            FirstEntry(c.groups, serv_, &name, &host, &port, &snc);
        }
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(snc, c.snc);
    }
    // The server's own list that fails: a refusal as the message server's
    // failure (its code kept), no answer in time as a time-out.
    const struct {
        const char* what;
        const char* command;  // to the peer
        const char* args;
        int rc;
        int msrc;
    } failures[] = {
        {"refused", "set", R"("dump": {"retcode": 14})", LGEMSLAYER, MSOP_UNKNOWN_DUMP_REQ},
        {"silent", "on", R"("match": {"opcode": 30}, "count": 1, "reply": {"ignore": true})", LGETIMEOUT, 0},
    };
    ASSERT_TRUE(ms_.ok("set", R"("support_mask": 1)"));
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(ms_.ok(f.command, f.args));
        last_msrc.store(0);
        LgSetParam(LG_PARAM_TIMEOUT, 500);
        MS_ASENTRY2* l = nullptr;
        int n = -1;
        EXPECT_EQ(LgApplSrvList4Gui(u"127.0.0.1", serv_.c_str(), &l, &n), f.rc);
        LgSetParam(LG_PARAM_TIMEOUT, 20000);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(last_msrc.load(), f.msrc);
        ASSERT_TRUE(ms_.ok("set", R"("dump": {"retcode": 0})"));
    }
}

// A server list that does not come within the layer's time-out is a time-out.
TEST_F(LgListBoundsServed, ASilentServerListIsATimeOut) {
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": )" + std::to_string(MS_SERVER_LST) +
                                 R"(}, "count": 1, "reply": {"ignore": true})"));
    LgSetParam(LG_PARAM_TIMEOUT, 500);
    int rc = 0;
    EXPECT_TRUE(ServersOfBound(serv_, &rc).empty());
    EXPECT_EQ(rc, LGETIMEOUT);
}

// Asked for J2EE engines, the layer marks the servers the message server
// names as running one, and only those; a server without one does not end
// the asking, a message server that cannot answer the query is not asked
// again in that list, and not asking makes no query.
TEST_F(LgListBoundsServed, J2eeEnginesWhenAsked) {
    ASSERT_TRUE(ms_.ok("set", R"("servers": [)"
                              R"({"name": "app_j", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3200},)"
                              R"({"name": "app_p", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3201},)"
                              R"({"name": "app_k", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": 3202}])"));
    const struct {
        const char* name;
        bool ask;
        const char* entries;
        std::vector<std::u16string> vunserv;
        size_t queries;
    } cases[] = {
        {"two engines",
         true,
         R"([{"name": "app_j", "prot": [20], "port": 50000}, {"name": "app_k", "prot": [20], "port": 50002}])",
         {u"DIA J2EE ", u"DIA ", u"DIA J2EE "},
         3},
        {"query not supported",
         true,
         R"([{"name": "*", "prot": [20], "port": 50000, "retcode": 4}])",
         {u"DIA ", u"DIA ", u"DIA "},
         1},
        {"not asked",
         false,
         R"([{"name": "*", "prot": [20], "port": 50000}])",
         {u"DIA ", u"DIA ", u"DIA "},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ms_.ok("set", std::string(R"("logon": {"entries": )") + c.entries + "}"));
        const std::string queried =
            R"("dir": "in", "kind": "msg", "opcode": )" + std::to_string(MS_GET_LOGON);
        const size_t before = ms_.records(queried).size();
        LgGetJ2eeInfo(c.ask);
        int rc = -1;
        const std::vector<LG_ASLIST> servers = ServersOfBound(serv_, &rc);
        LgGetJ2eeInfo(false);
        ASSERT_EQ(rc, 0);
        std::vector<std::u16string> got;
        for (const LG_ASLIST& s : servers) got.push_back(lgtest::U(s.vunserv));
        EXPECT_EQ(got, c.vunserv);
        EXPECT_EQ(ms_.records(queried).size() - before, c.queries);
    }
}

// A server list the message server refuses is the message-server layer's
// failure, not a time-out.
TEST_F(LgListBoundsServed, ARefusedServerListIsTheMessageServerLayers) {
    ASSERT_TRUE(ms_.ok("on", R"("match": {"opcode": )" + std::to_string(MS_SERVER_LST) +
                                 R"(}, "count": 1, "reply": {"mserrno": -20})"));
    int rc = 0;
    EXPECT_TRUE(ServersOfBound(serv_, &rc).empty());
    EXPECT_EQ(rc, LGEMSLAYER);
    EXPECT_FALSE(MsIsAttached()) << "a failed list detaches";
}

}  // namespace
