// Group lookups against the test message server: its server list and its
// admin storage (group records, the servers' integer records and texts) as
// the tests load them (group records packed by the peer); the cache's rereads and fallback, the choice over
// several lookups, the favourite server, the server lists and the report.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lg/lg_fixture.h"
#include "lg/lg_internal.h"
#include "ms/ms.h"
#include "process/thr.h"
#include "runtime/u16string.h"
#include "support/test_msgserver.h"
#include "support/trace_file.h"

namespace {
using lgtest::U;

// Narrows unit by unit, so a text survives only while its units are plain ASCII, as the names and
// reports here are.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
// The way back from Narrow, widening char by char: it suits ASCII and does not decode UTF-8.
std::u16string Std16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One application server as a test describes it to Load. The name and servno go into the server
// list; the name with quality, delta, mask and diaWp goes into the integer record. The defaults of
// 0 let a test give only the numbers that decide its outcome.
struct ListedServer {
    std::string name;
    // The server's own port. LgGroup hands it out as it is, while an RFC lookup adds 100, so 3200
    // is expected as 3300.
    int servno;
    int quality = 0;
    int delta = 0;
    // Group membership, one bit for a group; 0 makes the server a member of none.
    int mask = 0;
    int diaWp = 0;
};

// Gives each test its own message server peer. The layer's cache, parameters and hooks belong to
// the process and outlive a test, so SetUp and TearDown both force a reread, and a test that
// changes more than TearDown restores has to put it back itself.
class LgResolution : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ASSERT_EQ(LgInit(false), 0);
        // An entry cached by an earlier test would otherwise answer for a group of the same name,
        // and the login counts would come out too low.
        LgGroupReread();
        ms_ = std::make_unique<vuntest::TestMsgServer>(vuntest::testMsgServerScript(),
                                                       std::vector<std::string>{"--deadline", "120"});
        ASSERT_TRUE(ms_->running());
        // The peer must serve and have its storage on before Load sends records or a lookup asks
        // for them.
        ASSERT_TRUE(ms_->ok("set", R"("serve": true, "storage": {"on": true, "mode": 2})"));
        // The service is the peer's port as text; it is widened once here because the lookups take
        // UTF-16.
        const std::string s = ms_->service();
        serv_ = std::u16string(s.begin(), s.end());
        // Two tests lower this to 1000, because they wait for a reply that the peer withholds;
        // TearDown puts the default back.
        LgSetParam(LG_PARAM_TIMEOUT, 20000);
    }
    // Runs while the peer is still up, unless the test reset it: ms_ is destroyed with the fixture
    // object, after TearDown.
    void TearDown() override {
        LgDetach();
        LgGroupReread();
        LgSetParam(LG_PARAM_TIMEOUT, LG_DEFAULT_TIMEOUT);
        LgSetParam(LG_PARAM_LB_CACHE_TIMEOUT, LG_DEFAULT_LB_CACHE_TIMEOUT);
    }

    // The message server's servers (all on 127.0.0.1) with their integer
    // records, and the groups' records.
    void Load(const std::vector<ListedServer>& servers, const std::vector<lgtest::Lgfav>& groups) {
        // Three JSON fragments, joined with a comma before every element but the first. Empty
        // vectors give empty arrays, which is how a test gets storage that works but holds no
        // group.
        std::string list, intg, text;
        for (const ListedServer& s : servers) {
            list +=
                std::string(list.empty() ? "" : ",") + R"({"name": ")" + s.name +
                R"(", "host": "localhost", "serv": "vunsrv", "msgtypes": 1, "ipv4": "127.0.0.1", "servno": )" +
                std::to_string(s.servno) + "}";
            // Ten integers in a fixed order: index 5 is the quality, 7 the delta, 8 the group mask
            // and 9 the work processes, the rest 0. For {"app_a", 3200, 100, -1, mask} the record
            // reads 0,0,0,0,0,100,0,-1,mask,0. Moving a position here changes what every
            // load-balancing test stores.
            intg += std::string(intg.empty() ? "" : ",") + R"([")" + s.name + R"(", [0,0,0,0,0,)" +
                    std::to_string(s.quality) + ",0," + std::to_string(s.delta) + "," +
                    std::to_string(s.mask) + "," + std::to_string(s.diaWp) + "]]";
        }
        // Names are put in unescaped, so a group or server name must not hold a quote or a
        // backslash.
        for (const lgtest::Lgfav& g : groups)
            text += std::string(text.empty() ? "" : ",") + R"({"name": ")" + Narrow(g.name) +
                    R"(", "port": )" + std::to_string(g.port) + R"(, "id": )" + std::to_string(g.id) +
                    R"(, "type": )" + std::to_string(g.type) + R"(, "time_reread": )" +
                    std::to_string(g.time_reread) + R"(, "logon_reread": )" + std::to_string(g.logon_reread) +
                    "}";
        // A failed ASSERT leaves only Load, not the test that called it: the test is marked failed
        // but its body runs on.
        ASSERT_TRUE(ms_->ok("set", R"("servers": [)" + list + "]"));
        // The storage is cleared with the same request, so a test that stores texts or other extra
        // records must do it after Load.
        ASSERT_TRUE(
            ms_->ok("storage", R"("clear": true, "intg": [)" + intg + R"(], "groups": [)" + text + "]"));
    }
    // A group record with the values most tests can leave alone. A logon_reread of 100 is far
    // above the few lookups of a usual test, so the count does not force a reread there; port is
    // that of the favourite server. time_reread keeps the default of Lgfav.
    static lgtest::Lgfav Group(const std::u16string& name, int id, int type, int logonReread = 100,
                               uint16_t port = 3201) {
        lgtest::Lgfav g;
        g.name = name;
        g.id = id;
        g.type = type;
        g.logon_reread = logonReread;
        g.port = port;
        return g;
    }
    // An RFC lookup: the port, or the code when it fails.
    int Rfc(const VUN_UTF16* group, std::u16string* host = nullptr) {
        VUN_UTF16 hostname[LG_HOSTNAME_LEN];
        VUN_UTF16 asname[40];
        uint16_t port = 0;
        unsigned char lb = 0;
        // The null SNC buffer with length 0 makes this a lookup without SNC, so no server is asked
        // for its SNC name.
        const int rc = LgGroup4Rfc(u"127.0.0.1", serv_.c_str(), group, hostname, LG_HOSTNAME_LEN, &port,
                                   nullptr, 0, &lb, asname, 40);
        if (host != nullptr) *host = hostname;
        // One int can carry both because the layer's codes are negative, such as -6 for a group
        // not found, and ports are not.
        return rc != 0 ? rc : port;
    }
    // Counts the logins the peer has received since it started. A lookup answered from the cache
    // leaves the count alone and one that reads the group adds a login, which is how the tests
    // tell the two apart. It needs a running peer, so it cannot be used after ms_ is reset.
    size_t Logins() { return ms_->records(R"("dir": "in", "kind": "msg", "login": {"ne": null})").size(); }

    // Owns the peer. Resetting it early is how a test makes the message server unreachable.
    std::unique_ptr<vuntest::TestMsgServer> ms_;
    // Kept apart from ms_, so lookups can still aim at the old port after the peer is gone.
    std::u16string serv_;
};

constexpr int kGroup2 = 1 << 30;  // the membership bit of group 2

// Four lookups over three members: the first three must give 3300, 3310 and 3320 in some order and
// the fourth must start the round again. app_other carries only bit 0 in its mask, so 3330 must
// not appear.
TEST_F(LgResolution, RoundRobinTakesEachServerInTurnAndAnswersFromTheCache) {
    Load({{"app_a", 3200, 0, 0, kGroup2},
          {"app_b", 3210, 0, 0, kGroup2},
          {"app_c", 3220, 0, 0, kGroup2},
          {"app_other", 3230, 0, 0, 1}},
         {Group(u"RR", 2, 201)});
    std::map<int, int> seen;
    // The map shows which servers answered, the vector in what order; the round needs both.
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        const int port = Rfc(u"RR");
        order.push_back(port);
        ++seen[port];
    }
    EXPECT_EQ(seen.size(), 3u) << "app_other is no member; each member once in three";
    for (int port : {3300, 3310, 3320}) EXPECT_GE(seen[port], 1) << port;
    EXPECT_EQ(order[3], order[0]);
    EXPECT_EQ(Logins(), 1u) << "three answers from the cache";
    EXPECT_TRUE(ms_->records(R"("dir": "in", "kind": "msg", "opcode": 9)").empty())
        << "a lookup without SNC asks no server's SNC name";
    // The layer attaches for the read and must have let go by the time the lookup returns.
    EXPECT_FALSE(MsIsAttached());
}

// With logon_reread 3, the read serves three lookups, its own included; the fourth logs in again.
// The clock is not moved, so the count alone causes it.
TEST_F(LgResolution, TheLogonCountForcesTheReread) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"COUNTED", 2, 201, 3)});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Rfc(u"COUNTED"), 3300);
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(Rfc(u"COUNTED"), 3300);
    EXPECT_EQ(Logins(), 2u);
}

TEST_F(LgResolution, TheFirstReadIsTracedWithTheTimeAndItsCtimeText) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"TRACED", 2, 201)});
    // The trace must be open before the lookup, since the line is written when the group is read
    // for the first time.
    vuntest::TraceFile trace(2);
    ASSERT_EQ(Rfc(u"TRACED"), 3300);
    const std::string text = trace.Text();
    const std::string key = ": first read = ";
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    char* end = nullptr;
    // strtoul stops at the first character that is no digit, so end marks where the parenthesis
    // with the ctime text has to begin. end points into text, which therefore must stay unchanged
    // until the offset is taken below.
    const time_t when = static_cast<time_t>(std::strtoul(text.c_str() + at + key.size(), &end, 10));
    char ctimeText[64];
    // ctime_r formats in the process's local time zone, so the expected text is made here from the
    // traced number and not written out. It needs at least 26 bytes.
    ASSERT_NE(ctime_r(&when, ctimeText), nullptr);
    // ctime's own text, its line end included: the closing parenthesis starts the next trace line.
    const std::string want = "(" + std::string(ctimeText);
    const size_t from = static_cast<size_t>(end - text.c_str());
    EXPECT_EQ(text.substr(from, want.size()), want) << text;
    // The search starts behind ctime's newline, so it finds the end of the next trace line's
    // prefix; the character after that prefix must be the parenthesis.
    const size_t next = text.find("] ", from + want.size());
    ASSERT_NE(next, std::string::npos) << text;
    EXPECT_EQ(text.substr(next + 2, 1), ")") << text;
}

// Work processes 10 and 20 give deltas of -1000 and -500 from the same starting quality. The
// qualities stay level when a * 1000 = b * 500 with a + b = 30000, so app_a answers about 10000
// times and app_b about 20000. The logon_reread of 32000 keeps the count from forcing a reread,
// which would start the qualities afresh.
TEST_F(LgResolution, WeightedRoundRobinFollowsTheWorkProcesses) {
    Load({{"app_a", 3200, 0, 0, kGroup2, 10}, {"app_b", 3210, 0, 0, kGroup2, 20}},
         {Group(u"WEIGHTED", 2, 202, 32000)});
    std::map<int, int> seen;
    for (int i = 0; i < 30000; ++i) ++seen[Rfc(u"WEIGHTED")];
    ASSERT_EQ(seen.size(), 2u);
    // The margin covers the turns at the start and the end, where the two qualities are not quite
    // level.
    EXPECT_NEAR(seen[3300], 10000, 100);
    EXPECT_NEAR(seen[3310], 20000, 100);
}

// A weighted server's quality and delta from its work processes: 10000000
// and -10000 divided by them (one work process: -10000), none: 1 and -1.
TEST_F(LgResolution, WeightedQualitiesComeFromTheWorkProcesses) {
    // app_a has one work process and app_b none, the smallest weight and the case where there is
    // nothing to divide by.
    Load({{"app_a", 3200, 0, 0, kGroup2, 1}, {"app_b", 3210, 0, 0, kGroup2, 0}},
         {Group(u"WEIGHTED", 2, 202)});
    VUN_UTF16 addr[46], release[16], snc[LG_SNC_LEN], asname[41];
    uint16_t port = 0;
    unsigned char lb = 0;
    LG_LIST* details = nullptr;
    ASSERT_EQ(LgGroupDetails(u"127.0.0.1", serv_.c_str(), u"WEIGHTED", addr, &port, release, snc, &lb, asname,
                             &details),
              0);
    ASSERT_NE(details, nullptr);
    ASSERT_EQ(details->count, 2);
    // Keyed by name because the order of the members in the list is not fixed.
    std::map<std::u16string, std::pair<int, int>> got;
    for (int i = 0; i < details->count; ++i)
        got[U(details->aslist[i].asname)] = {details->aslist[i].intg[LG_INTG_QUALITY],
                                             details->aslist[i].intg[LG_INTG_DELTA]};
    // app_a answered once: its quality already lowered by its delta.
    EXPECT_EQ(got[u"app_a"], std::make_pair(10000000 - 10000, -10000));
    // Quality 1 cannot win against app_a's 10000000, so app_b has not answered and its numbers are
    // still the starting ones.
    EXPECT_EQ(got[u"app_b"], std::make_pair(1, -1));
}

TEST_F(LgResolution, AGroupWithoutLoadBalancingAnswersThroughItsFavouriteServer) {
    // Id 0 and type 0 switch load balancing off. app_a's port 3200 must then play no part: the
    // answers come from the record's own port 3201, plus 100 for RFC.
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"PLAIN", 0, 0, 0, 3201)});
    std::u16string host;
    EXPECT_EQ(Rfc(u"PLAIN", &host), 3301);
    EXPECT_EQ(host, u"127.0.0.1");
    VUN_UTF16 addr[20], release[16], asname[40];
    uint16_t port = 0;
    // Set to 1 so that the 0 expected below must have been written by the lookup.
    unsigned char lb = 1;
    ASSERT_EQ(LgGroup(u"127.0.0.1", serv_.c_str(), u"PLAIN", addr, &port, release, &lb, asname), 0);
    EXPECT_EQ(port, 3201);
    EXPECT_EQ(U(addr), u"127.0.0.1");
    EXPECT_EQ(U(release), u"753");
    EXPECT_EQ(lb, 0);
    // One login for the RFC lookup and one for LgGroup; no answer came from the cache.
    EXPECT_EQ(Logins(), 2u) << "a group without load balancing is read at every lookup";
}

// A member server's short text in admin storage gives the address of a
// load-balanced answer: the text after "IP=" up to a ',' (a text of the
// full 40 units whole); a text without "IP=" leaves the address empty; a
// server without text answers with its listed address.
TEST_F(LgResolution, AServersStoredTextGivesTheAddressOfTheAnswer) {
    const struct {
        const char* what;
        const char* text;  // stored under app_a's name, or none
        const char16_t* addr;
    } cases[] = {
        {"none", nullptr, u"127.0.0.1"},
        {"IP= and more, 40 units", "IP=127.0.0.9,xxxxxxxxxxxxxxxxxxxxxxxxxxx", u"127.0.0.9"},
        {"no IP=", "host=elsewhere", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The group has the same name in each case, so without the reread the cached entry of the
        // case before would answer with its address.
        LgGroupReread();
        Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"LB", 2, 201)});
        // Has to follow Load, which clears the storage.
        if (c.text != nullptr) {
            ASSERT_TRUE(ms_->ok("storage", R"("text": [["app_a", ")" + std::string(c.text) + R"("]])"));
        }
        // Filled beforehand so that an empty result proves the lookup wrote the buffer.
        VUN_UTF16 addr[LG_ADDR_LEN] = u"untouched";
        VUN_UTF16 release[16], asname[40];
        uint16_t port = 0;
        unsigned char lb = 0;
        ASSERT_EQ(LgGroup(u"127.0.0.1", serv_.c_str(), u"LB", addr, &port, release, &lb, asname), 0);
        EXPECT_EQ(port, 3200);
        EXPECT_EQ(lb, 1);
        EXPECT_EQ(U(addr), c.addr);
    }
}

// One RFC lookup's whole answer, with or without the SNC name.
struct RfcAnswer {
    int rc = 0;
    int port = 0;
    std::u16string host, snc, asname;
    // Compares every field, so one expectation covers the code, the port and the three names
    // together.
    bool operator==(const RfcAnswer&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RfcAnswer; without it a failed comparison would print the object's bytes.
void PrintTo(const RfcAnswer& a, std::ostream* os) {
    *os << "rc " << a.rc << ", " << Narrow(a.host) << ":" << a.port << ", snc '" << Narrow(a.snc)
        << "', asname '" << Narrow(a.asname) << "'";
}

TEST_F(LgResolution, ACachedGroupAnswersAsItsFirstLookupDid) {
    // EMPTY is load-balanced without members; FEW has members without SNC
    // names, so its SNC lookups fall to the favourite server, which has one.
    Load({{"app_a", 3200, 0, 0, 1}, {"app_b", 3210, 0, 0, kGroup2}, {"app_c", 3220, 0, 0, kGroup2}},
         {Group(u"EMPTY", 3, 201), Group(u"FEW", 2, 201)});
    ASSERT_TRUE(ms_->ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3201": "p:CN=fav"}},)"
                               R"( "names": {"by_addr": {"127.0.0.1:3201": "app_fav"}})"));
    // The buffers start out zeroed, so anything a lookup does not write reads as empty in the
    // answer. Without SNC it passes a null buffer and length 0, as Rfc does.
    auto lookup = [&](const VUN_UTF16* group, bool snc) {
        VUN_UTF16 host[LG_HOSTNAME_LEN] = {}, sncname[LG_SNC_LB_LEN] = {}, asname[LG_ASNAME_LEN] = {};
        uint16_t port = 0;
        RfcAnswer a;
        a.rc = LgGroup4Rfc(u"127.0.0.1", serv_.c_str(), group, host, LG_HOSTNAME_LEN, &port,
                           snc ? sncname : nullptr, snc ? LG_SNC_LB_LEN : 0, nullptr, asname, LG_ASNAME_LEN);
        a.port = port;
        a.host = host;
        a.snc = sncname;
        a.asname = asname;
        return a;
    };
    const RfcAnswer favourite{0, 3301, u"127.0.0.1", u"", u"app_fav"};
    const RfcAnswer favouriteSnc{0, 3301, u"127.0.0.1", u"p:CN=fav", u"app_fav"};
    // The first round reads the groups and the later ones meet the cached entries. Lookups with
    // and without SNC are mixed on purpose: the kind that came before must not change what the
    // other gets.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lookup(u"EMPTY", false), favourite) << "lookup " << i;
        EXPECT_EQ(lookup(u"EMPTY", true), favouriteSnc) << "lookup " << i;
        EXPECT_EQ(lookup(u"FEW", true), favouriteSnc) << "lookup " << i;
        // Round robin may give either member, so the name is checked against the port that came
        // back. The favourite's name app_fav here would mean that an SNC lookup had overwritten
        // the member's own.
        const RfcAnswer member = lookup(u"FEW", false);
        EXPECT_TRUE(member.port == 3310 || member.port == 3320) << member.port;
        EXPECT_EQ(member.snc, u"");
        EXPECT_EQ(member.asname, member.port == 3310 ? u"app_b" : u"app_c");
    }
    LG_ASLIST* members = nullptr;
    int n = -1;
    // Asked twice so that the answer for a group without members is the same on the second call.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(LgApplSrvList4Group(u"127.0.0.1", serv_.c_str(), u"EMPTY", &members, &n), LGENORFC);
        EXPECT_EQ(members, nullptr);
    }
    ASSERT_EQ(LgApplSrvList4Group(u"127.0.0.1", serv_.c_str(), u"FEW", &members, &n), 0);
    ASSERT_EQ(n, 2);
    // Copied out before the list is freed. The order is drawn at random at a read, so both orders
    // are accepted.
    const std::u16string names[2] = {U(members[0].asname), U(members[1].asname)};
    EXPECT_TRUE((names[0] == u"app_b" && names[1] == u"app_c") ||
                (names[0] == u"app_c" && names[1] == u"app_b"))
        << "the members keep their own names: " << Narrow(names[0]) << ", " << Narrow(names[1]);
    // The list comes from malloc and belongs to the caller.
    std::free(members);
}

// The favourite server's names of a group without servers stand in when the
// server no longer tells them; a load-balanced group whose members have no
// SNC name answers through its favourite too, but keeps no names of it: its
// first member's are that member's own.
TEST_F(LgResolution, TheFavouriteServersNamesStandInWhenTheServerNoLongerTellsThem) {
    Load({{"app_a", 3200, 0, 0, kGroup2}, {"app_b", 3210, 0, 0, kGroup2}},
         {Group(u"PLAIN", 0, 0, 0, 3201), Group(u"FEW", 2, 201, 100, 3201)});
    const struct {
        const VUN_UTF16* group;
        const char16_t* asnameLater;
    } cases[] = {
        {u"PLAIN", u"app_fav"},
        {u"FEW", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.group));
        // The retcode 0 takes back the refusal that the case before left at the peer; without it
        // the second case could not learn the name in its first lookup.
        ASSERT_TRUE(ms_->ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3201": "p:CN=fav"}},)"
                                   R"( "names": {"retcode": 0, "by_addr": {"127.0.0.1:3201": "app_fav"}})"));
        // Gives the port or the code, and both names whatever the outcome, since the second lookup
        // is judged by its names.
        auto lookup = [&](std::u16string* snc, std::u16string* asname) {
            VUN_UTF16 host[LG_HOSTNAME_LEN] = {}, sncname[LG_SNC_LB_LEN] = {}, name[LG_ASNAME_LEN] = {};
            uint16_t port = 0;
            const int rc = LgGroup4Rfc(u"127.0.0.1", serv_.c_str(), c.group, host, LG_HOSTNAME_LEN, &port,
                                       sncname, LG_SNC_LB_LEN, nullptr, name, LG_ASNAME_LEN);
            *snc = sncname;
            *asname = name;
            return rc != 0 ? rc : port;
        };
        std::u16string snc, asname;
        ASSERT_EQ(lookup(&snc, &asname), 3301);
        EXPECT_EQ(snc, u"p:CN=fav");
        EXPECT_EQ(asname, u"app_fav");
        // The instance name cannot be had now.
        ASSERT_TRUE(ms_->ok("set", R"("names": {"retcode": 4})"));
        EXPECT_EQ(lookup(&snc, &asname), 3301);
        EXPECT_EQ(snc, u"p:CN=fav");
        EXPECT_EQ(asname, c.asnameLater);
    }
}

TEST_F(LgResolution, GroupNamesUpToTwentyCharactersAreLookedUp) {
    // With nothing stored, the 20-character name is not found because the server was asked and had
    // no such group.
    Load({}, {});
    EXPECT_EQ(Rfc(u"G2345678901234567890"), LGEGRPNOTFOUND);
    EXPECT_EQ(Logins(), 1u);
    // The code for 21 characters is the same as for 20, so only the unchanged login count shows
    // that the name was refused before the server was asked.
    EXPECT_EQ(Rfc(u"G23456789012345678901"), LGEGRPNOTFOUND);
    EXPECT_EQ(Logins(), 1u);
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_RC)), u"-6");
}

TEST_F(LgResolution, AnUnreachableServerLeavesTheCachedAnswerForTheCacheTimeout) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"KEPT", 2, 201)});
    // Parts of a second are cut off: 5999 counts as 5 seconds, not 6.
    LgSetParam(LG_PARAM_LB_CACHE_TIMEOUT, 5999);  // whole seconds: 5
    ASSERT_EQ(Rfc(u"KEPT"), 3300);
    ms_.reset();                  // refused from now on
    // The clock adds up over the test: 301, then 306, then 307. The timeout runs from the failed
    // reread at 301, so the fallback is 5 seconds old at 306 and still answers, and 6 seconds old
    // at 307 and is dropped.
    LgIAdvanceClockForTest(301);  // past the group's time to reread
    EXPECT_EQ(Rfc(u"KEPT"), 3300);
    LgIAdvanceClockForTest(5);
    EXPECT_EQ(Rfc(u"KEPT"), 3300);
    LgIAdvanceClockForTest(1);
    EXPECT_LT(Rfc(u"KEPT"), 0) << "the fallback is dropped";
    // Asked once more to show that the entry stays gone after it was dropped.
    EXPECT_LT(Rfc(u"KEPT"), 0);
}

TEST_F(LgResolution, AGroupRemovedAtTheServerAnswersFromTheFallbackThenFails) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"GONE", 2, 201)});
    // One whole second, so the step of 2 below is past it.
    LgSetParam(LG_PARAM_LB_CACHE_TIMEOUT, 1000);
    ASSERT_EQ(Rfc(u"GONE"), 3300);
    ASSERT_TRUE(ms_->ok("storage", R"("delete": [[1, "GONE"]])"));
    LgIAdvanceClockForTest(301);
    // The server is reached and no longer has the group, yet the old answer still holds for the
    // timeout; after that the server's own verdict comes through as LGEGRPNOTFOUND.
    EXPECT_EQ(Rfc(u"GONE"), 3300);
    LgIAdvanceClockForTest(2);
    EXPECT_EQ(Rfc(u"GONE"), LGEGRPNOTFOUND);
}

TEST_F(LgResolution, ServerListsGroupsAndAvailability) {
    // app_b has mask 0 and belongs to no group. ONE has id 2 and so app_a as its member; TWO has
    // id 0 and no load balancing.
    Load({{"app_a", 3200, 0, 0, kGroup2}, {"app_b", 3210, 0, 0, 0}},
         {Group(u"ONE", 2, 0), Group(u"TWO", 0, 0)});
    LG_ASLIST* as = nullptr;
    LG_CLLIST* cl = nullptr;
    int asn = -1, cln = -1;
    ASSERT_EQ(LgApplSrvInfo(u"127.0.0.1", serv_.c_str(), &as, &asn, &cl, &cln), 0);
    ASSERT_EQ(asn, 2);
    // The list keeps the order of the server list, so index 1 is app_b.
    EXPECT_EQ(U(as[1].asname), u"app_b");
    EXPECT_EQ(U(as[1].snrstr), u"3210");
    EXPECT_EQ(U(as[1].hadrstr), u"127.0.0.1");
    // Message type 1 as text; each type is followed by a blank.
    EXPECT_EQ(U(as[1].vunserv), u"DIA ");
    EXPECT_EQ(cln, 2);
    EXPECT_FALSE(MsIsAttached());
    // Both lists may be left out, each together with its count.
    EXPECT_EQ(LgApplSrvInfo(u"127.0.0.1", serv_.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    int rc = -1;
    EXPECT_EQ(LgApplSrvAvailable(u"127.0.0.1", serv_.c_str(), u"app_b", &rc), 1);
    // The whole name must match, so the common beginning "app_" is no server. The result 0 with rc
    // 0 means the list was read and the name is not in it, unlike the 0 with LGEMSLAYER at the
    // end.
    EXPECT_EQ(LgApplSrvAvailable(u"127.0.0.1", serv_.c_str(), u"app_", &rc), 0);
    EXPECT_EQ(rc, 0);

    LG_ASLIST* members = nullptr;
    int n = 0;
    ASSERT_EQ(LgApplSrvList4Group(u"127.0.0.1", serv_.c_str(), u"ONE", &members, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(U(members[0].asname), u"app_a");
    std::free(members);
    // members still holds the pointer freed above, so the layer has to set it to null when it
    // fails, or the caller would be left with a dangling pointer.
    EXPECT_EQ(LgApplSrvList4Group(u"127.0.0.1", serv_.c_str(), u"TWO", &members, &n), LGENORFC);
    EXPECT_EQ(members, nullptr);

    ms_.reset();
    // The return value alone cannot tell a missing server from an unreachable message server; rc
    // can.
    EXPECT_EQ(LgApplSrvAvailable(u"127.0.0.1", serv_.c_str(), u"app_b", &rc), 0);
    EXPECT_EQ(rc, LGEMSLAYER);
}

TEST_F(LgResolution, TheReportDescribesTheGroupAndItsServersWithinTheBuffer) {
    // One lookup chooses one server: of two weights above 10000 one keeps its delta of 0.
    Load({{"app_a", 3200, 0, 0, kGroup2, 10},
          {"app_b", 3210, 0, 0, kGroup2, 20000},
          {"app_c", 3220, 0, 0, kGroup2, 30000}},
         {Group(u"SHOWN", 2, 202)});
    // len receives the length without the terminator, as the comparison with report.size() shows.
    VUN_UTF16 buf[2000];
    int len = -1;
    ASSERT_EQ(LgGroupDetails2Str(u"127.0.0.1", serv_.c_str(), u"SHOWN", false, buf, 2000, &len), 0);
    const std::u16string report = buf;
    EXPECT_EQ(static_cast<size_t>(len), report.size());
    EXPECT_NE(report.find(u"detailed informations for logon group SHOWN\n"), std::u16string::npos);
    EXPECT_NE(report.find(u" extended load balance active\n"), std::u16string::npos);
    EXPECT_NE(report.find(u"  fav type = WEIGHTED_ROUND_ROBIN\n"), std::u16string::npos);
    EXPECT_NE(report.find(u"  appl server (name [quality,deltaquality,random,diawp])\n"),
              std::u16string::npos);
    const size_t a = report.find(u"    app_a [");
    ASSERT_NE(a, std::u16string::npos);
    // The line from its indent up to its newline. Its numbers follow from 10 work processes:
    // -10000 / 10 = -1000 as the delta, and 10 in the last column. For 20000 and 30000 the integer
    // division gives 0, and the last column of a server with delta 0 is a dash.
    const std::u16string lineA = report.substr(a, report.find(u'\n', a) - a);
    EXPECT_NE(lineA.find(u",-1000,"), std::u16string::npos);
    EXPECT_EQ(lineA.substr(lineA.size() - 4), u",10]");
    EXPECT_NE(report.find(u",-]\n"), std::u16string::npos) << "a weight above 10000 leaves delta 0";

    // 30 units take 29 of the report and the terminator. Cutting is no failure: the call gives 0
    // and len tells what was written.
    VUN_UTF16 small[30];
    ASSERT_EQ(LgGroupDetails2Str(u"127.0.0.1", serv_.c_str(), u"SHOWN", false, small, 30, &len), 0);
    EXPECT_EQ(len, 29);
    // The second report makes a choice of its own, so its numbers may differ from the first, but
    // 29 units end inside the title, which does not depend on the choice.
    EXPECT_EQ(U(small), report.substr(0, 29));
    EXPECT_EQ(LgGroupDetails2Str(nullptr, nullptr, u"SHOWN", false, nullptr, 0, &len), LGEINVAL);
}

// With SNC names: the title says so, the chosen server's name (or none: a
// report chooses among all members) has its line and each member its column;
// a group whose favourite server has no name is -10 and still reported.
TEST_F(LgResolution, TheReportWithSncNames) {
    Load({{"app_a", 3200, 0, 0, kGroup2}, {"app_b", 3210, 0, 0, kGroup2}},
         {Group(u"SNC_LB", 2, 201), Group(u"PLAIN", 0, 0, 0, 3201)});
    // app_b alone has an SNC name. app_a's column is therefore empty, and so is the name of
    // PLAIN's favourite on port 3201.
    ASSERT_TRUE(ms_->ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3210": "p:CN=app_b"}})"));
    const struct {
        const VUN_UTF16* group;
        int rc;
        std::vector<std::u16string> lines;
    } cases[] = {
        {u"SNC_LB",
         0,
         {u"detailed informations for logon group SNC_LB (with SNC)\n",
          u"  appl server (name [quality,deltaquality,random])\n", u" []\n", u" [p:CN=app_b]\n"}},
        {u"PLAIN",
         LGENOSNCACTIVEG,
         {u"detailed informations for logon group PLAIN (with SNC)\n", u" port = 3201\n", u" sncname = \n",
          u" extended load balance inactive\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.group));
        VUN_UTF16 buf[2000];
        int len = -1;
        // PLAIN fails with its code and still has to fill the buffer and len, so the checks below
        // run for both cases.
        ASSERT_EQ(LgGroupDetails2Str(u"127.0.0.1", serv_.c_str(), c.group, true, buf, 2000, &len), c.rc);
        const std::u16string report = buf;
        EXPECT_EQ(static_cast<size_t>(len), report.size());
        // A copy, because the line with the SNC name depends on which server this report chose.
        std::vector<std::u16string> lines = c.lines;
        // Either member may have been drawn, and the report itself says which: with app_b the name
        // must follow, with app_a the line must be there but empty.
        if (c.rc == 0)
            lines.push_back(report.find(u" application server name = app_b\n") != std::u16string::npos
                                ? u" sncname = p:CN=app_b\n"
                                : u" sncname = \n");
        for (const std::u16string& line : lines)
            EXPECT_NE(report.find(line), std::u16string::npos) << Narrow(line) << "\n" << Narrow(report);
    }
}

}  // namespace

// The server record from one list entry, without a message server.
TEST(LgServerRecord, TypesAndSystemServices) {
    MSXXLIST e{};
    // The list's text fields are padded with blanks and have no terminator, so they are filled
    // with blanks first; name and host are then filled to their full lengths.
    for (auto* f : {e.name, e.host, e.serv}) memsetU16(f, u' ', 20);
    memsetU16(e.name, u' ', MS_NAME_LEN);
    memsetU16(e.host, u' ', MS_LIST_HOST_LEN);
    // 16 bytes are 8 units, copied without the terminator. The blank after srv_01 ends the name,
    // so the x behind it must not show up in the record.
    std::memcpy(e.name, u"srv_01 x", 16);
    // The port in network byte order: 0x0C80 is 3200.
    e.servno[0] = 0x0C;
    e.servno[1] = 0x80;
    LG_ASLIST rec{};
    bool ask = true;
    // No message types at all: the text is a dash, and the flag is left or set true.
    e.msgtypes = 0;
    LgIFillAsList(&rec, &e, &ask);
    EXPECT_EQ(U(rec.asname), u"srv_01");
    EXPECT_EQ(U(rec.snrstr), u"3200");
    EXPECT_EQ(U(rec.vunserv), u"-");
    EXPECT_TRUE(ask);
    // Eight types of 4 units make 32. KOSM with its blank makes 37, while J2EE would make 42 and
    // is left out whole, not cut.
    e.msgtypes = 0xFF;  // 32 units of types, then the services
    e.sysservice[0] = 6;
    LgIFillAsList(&rec, &e, &ask);
    EXPECT_EQ(U(rec.vunserv), u"DIA UPD ENQ BTC SPO UP2 ATP DOV KOSM ");
    EXPECT_FALSE(ask);
    // Without the top bit DOV is gone: 28 units of types plus 5 for each service make 38, which
    // fits. The flag is optional, so null is passed here.
    e.msgtypes = 0x7F;  // 28 units: both services fit
    LgIFillAsList(&rec, &e, nullptr);
    EXPECT_EQ(U(rec.vunserv), u"DIA UPD ENQ BTC SPO UP2 ATP KOSM J2EE ");
}

// Refused before any message server is asked.
TEST(LgResolutionArguments, ChecksNameTheLastOrTheFirstMissingArgument) {
    // Everything is missing and port is named: in this function a later check overwrites the text
    // of an earlier one.
    EXPECT_EQ(LgGroup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"port = NULL");
    uint16_t port = 0;
    VUN_UTF16 host[8];
    // The length of 0 is named as long as a port is given; the next call leaves out the port too,
    // and then the port is named.
    EXPECT_EQ(LgGroup4Gui(nullptr, nullptr, u"G", host, 0, &port, nullptr, 0), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"hostname_ln = 0");
    EXPECT_EQ(LgGroup4Gui(nullptr, nullptr, u"G", nullptr, 0, nullptr, nullptr, 0), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"port = NULL");
    // Here the first missing argument is named, group, although all those after it are missing
    // too.
    EXPECT_EQ(LgGroupDetails(u"127.0.0.1", u"3600", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"group = NULL");

    LG_ASLIST* as = nullptr;
    LG_CLLIST* cl = nullptr;
    int clcount = -1;
    // A list asked for without its count is refused. The count that was given must already be 0
    // then, so a caller that ignores the code walks over no entries.
    EXPECT_EQ(LgApplSrvInfo(u"127.0.0.1", u"3600", &as, nullptr, &cl, &clcount), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"&ascount = NULL");
    EXPECT_EQ(clcount, 0) << "a count given is set first";
    int ascount = -1;
    EXPECT_EQ(LgApplSrvInfo(u"127.0.0.1", u"3600", &as, &ascount, &cl, nullptr), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"&clcount = NULL");
    EXPECT_EQ(ascount, 0);
    // Group, list and count are missing and the count is named. The two calls below add one
    // argument at a time to reach the other two texts.
    EXPECT_EQ(LgApplSrvList4Group(u"127.0.0.1", u"3600", nullptr, nullptr, nullptr), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"&ascount = NULL");
    EXPECT_EQ(LgApplSrvList4Group(u"127.0.0.1", u"3600", nullptr, &as, &ascount), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"group = NULL");
    EXPECT_EQ(LgApplSrvList4Group(u"127.0.0.1", u"3600", u"G", nullptr, &ascount), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"&aslist = NULL");
    int rc = 0;
    // This function answers yes or no, so the refusal comes back through rc and the result is 0.
    EXPECT_EQ(LgApplSrvAvailable(u"127.0.0.1", u"3600", nullptr, &rc), 0);
    EXPECT_EQ(rc, LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"srvname = NULL");
    EXPECT_FALSE(MsIsAttached());
}

namespace {

TEST_F(LgResolution, TheSpecialGroupAsksForTheNextLogon) {
    // The entry's prot list has both the plain logon (2) and the secure one (3). No group record
    // is loaded: the special group is answered from the logon entries.
    ASSERT_TRUE(ms_->ok("set", R"("logon": {"entries": [{"name": "*", "prot": [2, 3], "port": 3210,)"
                               R"( "ipv4": "10.0.0.7"}]}, "admin": {"profile": {"VUN_RELEASE": "789"}})"));
    // Filled beforehand; the entry names no host, so an empty text must replace the x.
    std::u16string host = u"x";
    EXPECT_EQ(Rfc(LG_ANY_GROUP, &host), 3210) << "the port as given, also for RFC";
    EXPECT_EQ(host, u"");
    VUN_UTF16 addr[20], release[16], asname[40];
    uint16_t port = 0;
    unsigned char lb = 1;
    ASSERT_EQ(LgGroup(u"127.0.0.1", serv_.c_str(), LG_ANY_GROUP, addr, &port, release, &lb, asname), 0);
    EXPECT_EQ(U(addr), u"10.0.0.7");
    EXPECT_EQ(U(release), u"789");
    // The longest release the 16 units take, and one unit more.
    ASSERT_TRUE(ms_->ok("set", R"("admin": {"profile": {"VUN_RELEASE": "789012345678901"}})"));
    ASSERT_EQ(LgGroup(u"127.0.0.1", serv_.c_str(), LG_ANY_GROUP, addr, &port, release, &lb, asname), 0);
    EXPECT_EQ(U(release), u"789012345678901");
    ASSERT_TRUE(ms_->ok("set", R"("admin": {"profile": {"VUN_RELEASE": "7890123456789012"}})"));
    ASSERT_EQ(LgGroup(u"127.0.0.1", serv_.c_str(), LG_ANY_GROUP, addr, &port, release, &lb, asname), 0);
    EXPECT_EQ(U(release), u"") << "one unit more does not fit";
    // A changed setting shows in the very next lookup, with no reread forced in between, so this
    // group's answers are not kept from one lookup to the next.
    ASSERT_TRUE(ms_->ok("set", R"("logon": {"entries": []})"));
    EXPECT_EQ(Rfc(LG_ANY_GROUP), LGENOSERVER);
    struct Refusal {
        int retcode, rc;
    };
    // An entry is on offer in each case, so only the retcode can cause the failure: 4 and 1 count
    // as a group not found, 5 as a failure of the message server.
    for (const Refusal& r :
         {Refusal{4, LGEGRPNOTFOUND}, Refusal{1, LGEGRPNOTFOUND}, Refusal{5, LGEMSLAYER}}) {
        ASSERT_TRUE(ms_->ok("set", R"("logon": {"retcode": )" + std::to_string(r.retcode) +
                                       R"(, "entries": [{"name": "*"}]})"));
        EXPECT_EQ(Rfc(LG_ANY_GROUP), r.rc) << "retcode " << r.retcode;
    }
}

// Asked with an SNC name, the special group asks for the next secure
// logon and then the SNC name of the server it names; a server without one
// fails the lookup as a group without SNC.
TEST_F(LgResolution, TheSpecialGroupWithSncAsksForASecureLogonAndItsName) {
    // In the last case the server has an SNC name but takes no secure logon, so no server is found
    // at all and the name does not matter.
    const struct {
        const char* what;
        const char* prot;  // the logon protocols the server takes (2 plain, 3 secure)
        const char* key;   // the server's SNC name, or none
        int rc;
        const char16_t* snc;
    } cases[] = {
        {"secure logon with a name", "[3]", R"("p:CN=next")", 0, u"p:CN=next"},
        {"secure logon without a name", "[3]", "null", LGENOSNCACTIVEG, u""},
        {"plain logon only", "[2]", R"("p:CN=next")", LGENOSERVER, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The key is spliced in as raw JSON, which is why the table holds a quoted string or the
        // word null. Retcode and default are set again for each case.
        ASSERT_TRUE(
            ms_->ok("set", std::string(R"("logon": {"entries": [{"name": "*", "prot": )") + c.prot +
                               R"(, "port": 3210, "ipv4": "127.0.0.1"}]},)"
                               R"( "keys": {"retcode": 0, "default": null, "by_addr": {"127.0.0.1:3210": )" +
                               c.key + "}}"));
        // Filled beforehand, so the empty text expected after a failure must come from the call.
        VUN_UTF16 addr[20], release[16], snc[LG_SNC_LEN] = u"untouched", asname[40];
        uint16_t port = 0;
        unsigned char lb = 1;
        EXPECT_EQ(
            LgGroupSnc(u"127.0.0.1", serv_.c_str(), LG_ANY_GROUP, addr, &port, release, snc, &lb, asname),
            c.rc);
        EXPECT_EQ(U(snc), c.snc);
        if (c.rc == 0) {
            EXPECT_EQ(U(addr), u"127.0.0.1");
            EXPECT_EQ(port, 3210);
        }
        EXPECT_FALSE(MsIsAttached());
    }
}

// The instance name of the server at an address and port, as the message
// server names it: 40 units whole, its default, its refusal handed back; a
// service that does not convert, and missing arguments (the last one
// named), refused before anything is asked.
TEST_F(LgResolution, TheNameOfTheServerAtAnAddress) {
    // The longest name expected whole; the buffer of LG_ASNAME_LEN has to hold it and its
    // terminator.
    const std::string name40(40, 'n');
    const struct {
        const char* what;
        std::string names;  // the peer's settings for names by address
        const VUN_UTF16* ipadr;
        const VUN_UTF16* port;
        bool out;  // a name buffer given
        int rc;
        std::u16string name;
        const char16_t* errtext;  // the error information's text, or none
    } cases[] = {
        {"a name of 40 units", R"("by_addr": {"127.0.0.1:3210": ")" + name40 + R"("})", u"127.0.0.1", u"3210",
         true, 0, std::u16string(40, u'n'), nullptr},
        {"the default name", R"("by_addr": {})", u"127.0.0.1", u"3210", true, 0, u"appsrv01_TST_00", nullptr},
        {"refused", R"("retcode": 4)", u"127.0.0.1", u"3210", true, MSOP_UNKNOWN_CLIENT, u"unset", nullptr},
        {"a service that does not convert", R"("retcode": 0)", u"127.0.0.1", u"no-such-service", true,
         LGEINVAL, u"unset", nullptr},
        {"nothing given", R"("retcode": 0)", nullptr, nullptr, false, LGEINVAL, u"unset", u"&name = NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fragment of the case comes last, so in the refused case a second retcode follows the
        // first and the peer must let the later one win. Cases with nothing to change repeat
        // retcode 0, because something has to follow the comma.
        ASSERT_TRUE(ms_->ok(
            "set", std::string(R"("names": {"retcode": 0, "default": "appsrv01_TST_00", )") + c.names + "}"));
        VUN_UTF16 name[LG_ASNAME_LEN] = u"unset";
        EXPECT_EQ(LgAdrPortToName(u"127.0.0.1", serv_.c_str(), c.ipadr, c.port, c.out ? name : nullptr),
                  c.rc);
        // A failure leaves the caller's buffer as it was, unlike the SNC lookups by group, which
        // empty theirs.
        EXPECT_EQ(U(name), c.name);
        if (c.errtext != nullptr) {
            EXPECT_EQ(U(LgIErrTxt()), c.errtext);
        }
        // The cases share one peer; detaching lets each start without an attachment from the one
        // before.
        LgDetach();
    }
}

namespace {
// What the favourite hook was last called with, and how often since the test reset it.
struct HookCall {
    std::u16string addr, serv;
    int vhost = 0, vhost2 = 0, calls = 0;
};
// Global because the hooks are plain functions without a context argument, so this is the way for
// them to reach the test.
HookCall hookCall;
int hookAnswer = 0;
int CheckFavourite(const VUN_UTF16* addr, const VUN_UTF16* serv, int vhost, int vhost2) {
    // The right side is built before the assignment, so the old count is read first and calls goes
    // up by one while the other fields are replaced.
    hookCall = {U(addr), U(serv), vhost, vhost2, hookCall.calls + 1};
    // 0 refuses the favourite, any other answer accepts it.
    return hookAnswer;
}
// Stands in for the message server's name request; 0 means that the name was written.
int NameFavourite(const VUN_UTF16*, const VUN_UTF16*, VUN_UTF16* name) {
    strcpyU16(name, u"app_hooked");
    return 0;
}
}  // namespace

TEST_F(LgResolution, TheHostProgramsHooksCheckTheFavouriteAndNameIt) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"PLAIN", 0, 0, 0, 3201)});
    LgMsSetMsChkVhost2(CheckFavourite, u"check");
    LgMsGetNameByIpadr(NameFavourite, u"names");
    struct Case {
        int vhost, answer, rc, calls;
        std::u16string asname;
    };
    // Virtual host 0 counts as one and is asked about, 5 is asked about and accepted, and -1 means
    // none: the hook would refuse there but must not be called.
    for (const Case& c : {Case{0, 0, LGENOSERVER, 1, u""}, Case{5, 1, 0, 1, u"app_hooked"},
                          Case{-1, 0, 0, 0, u"app_hooked"}}) {
        hookCall = {};
        hookAnswer = c.answer;
        // The x has to disappear even when the favourite is refused.
        VUN_UTF16 addr[46], release[16], asname[41] = u"x";
        uint16_t port = 0;
        unsigned char lb = 1;
        EXPECT_EQ(LgGroupV(u"127.0.0.1", serv_.c_str(), u"PLAIN", c.vhost, 7, addr, 46, &port, release, 16,
                           &lb, asname, 41),
                  c.rc)
            << "vhost " << c.vhost << ", hook " << c.answer;
        EXPECT_EQ(hookCall.calls, c.calls);
        if (c.calls > 0) {
            EXPECT_EQ(hookCall.addr, u"127.0.0.1");
            EXPECT_EQ(hookCall.serv, u"3201");
            EXPECT_EQ(hookCall.vhost, c.vhost);
            EXPECT_EQ(hookCall.vhost2, 7);
        }
        EXPECT_EQ(U(asname), c.asname);
        // Counts this case's entries by its virtual host. The cases use 0, 5 and -1, so one cannot
        // count another's entry.
        int kept = 0;
        for (int i = 0; i < LG_CACHE_SIZE; ++i)
            kept += LgICache()[i].in_use && LgICache()[i].vhost == c.vhost;
        EXPECT_EQ(kept, c.rc == 0 ? 1 : 0) << "a refused favourite leaves no entry";
    }
    // The hooks and the flag hold for the whole process and TearDown does not touch them, so they
    // are put back here. The loop above uses EXPECT only, so a failure in it still reaches this
    // point.
    LgMsSetMsChkVhost2(nullptr, nullptr);
    LgMsGetNameByIpadr(nullptr, nullptr);
    lg_client_is_msgserver.store(false);
}

// The favourite type decides the choice: below 201 the best quality the
// storage gives (app_a twice), from 201 to 255 (the record's byte) round
// robin (both servers in turn), 202 weighted aside; each type at its bound.
TEST_F(LgResolution, TheFavouriteTypeDecidesTheChoice) {
    // 200 and 201 are the two sides of the border, and 255 is the largest type a byte can hold.
    const struct {
        int type;
        bool inTurn;
    } cases[] = {{200, false}, {201, true}, {255, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        LgGroupReread();
        // With delta -1 one answer takes app_a from 100 to 99, still above app_b's 50, so a choice
        // by quality takes app_a twice. Round robin has to alternate in spite of those numbers.
        Load({{"app_a", 3200, 100, -1, kGroup2}, {"app_b", 3210, 50, -1, kGroup2}}, {Group(u"G", 2, c.type)});
        const int first = Rfc(u"G");
        const int second = Rfc(u"G");
        if (c.inTurn) {
            EXPECT_NE(first, second);
        } else {
            EXPECT_EQ(first, 3300);
            EXPECT_EQ(second, 3300);
        }
    }
}

// At trace level 3 the choice shows each server with its group mask in base
// 2 (all 32 digits for a mask with its top bit set), quality and delta.
TEST_F(LgResolution, TheChoiceShowsEachServerAtTraceLevelThree) {
    // Bits 31 and 30 together, hence the two ones and thirty zeros expected below. The mask is
    // negative as an int, so this also shows that its digits are printed unsigned.
    Load({{"app_a", 3200, 100, -1, kGroup2 | INT_MIN}}, {Group(u"G", 2, 0)});
    vuntest::TraceFile trace(3);
    EXPECT_EQ(Rfc(u"G"), 3300);
    // The quality is still 100: the servers are traced before the chosen one is lowered by its
    // delta.
    EXPECT_NE(trace.Text().find(": app_a : group=11" + std::string(30, '0') + " qual=100 delta=-1\n"),
              std::string::npos)
        << trace.Text();
}

// Each reread draws the order of servers of equal quality at random: over
// 30 rereads of two round-robin servers each answers first at least once
// (the chance that one never does is below 1 in 500 million).
TEST_F(LgResolution, AfterEachRereadTheFirstServerIsDrawn) {
    Load({{"app_a", 3200, 0, 0, kGroup2}, {"app_b", 3210, 0, 0, kGroup2}}, {Group(u"RR", 2, 201)});
    std::map<int, int> first;
    for (int i = 0; i < 30; ++i) {
        LgGroupReread();
        ++first[Rfc(u"RR")];
    }
    // One given server is missing from all 30 draws with chance 1 in 2^30; for either of the two
    // it is 1 in 2^29, about 1 in 537 million.
    EXPECT_EQ(first.size(), 2u);
}

namespace {
const VUN_UTF16* refusedService = u"";  // of the server the choice hook refuses
int askedChoice = 0;
// Judges by the port text alone and counts its calls; the comparison is by content, not by
// pointer.
int CheckServer(const LG_ASLIST_LB* server, int, int, int) {
    ++askedChoice;
    return U(server->snrstr) == refusedService ? 0 : 1;
}
}  // namespace

// The host program's check of each server is asked only for a virtual host
// (0 among them); a server it refuses is not chosen.
TEST_F(LgResolution, TheHostProgramsCheckRefusesServersOfAVirtualHost) {
    Load({{"app_a", 3200, 100, -1, kGroup2}, {"app_b", 3210, 50, -1, kGroup2}}, {Group(u"G", 2, 0)});
    LgMsSetMsChkVhost(CheckServer, u"check servers");
    // Refuses app_a, which has the better quality, so the answer moves to app_b exactly when the
    // check is obeyed.
    refusedService = u"3200";
    // No reread is needed between the two: a cache entry belongs to its virtual host, so the
    // answer for -1 cannot serve 0.
    for (const int vhost : {-1, 0}) {
        SCOPED_TRACE(vhost);
        askedChoice = 0;
        VUN_UTF16 addr[46], release[16], asname[41];
        uint16_t port = 0;
        unsigned char lb = 0;
        EXPECT_EQ(LgGroupV(u"127.0.0.1", serv_.c_str(), u"G", vhost, 7, addr, 46, &port, release, 16, &lb,
                           asname, 41),
                  0);
        EXPECT_EQ(port, vhost < 0 ? 3200 : 3210);
        // Only whether the hook was asked is checked, as the number of calls is up to the choice.
        EXPECT_EQ(askedChoice > 0, vhost >= 0);
    }
    // Process-wide settings again, put back by hand.
    LgMsSetMsChkVhost(nullptr, nullptr);
    lg_client_is_msgserver.store(false);
}

TEST_F(LgResolution, SncNamesOfMembersAndOfTheFavouriteServer) {
    Load({{"app_a", 3200, 0, 0, kGroup2}, {"app_b", 3210, 0, 0, kGroup2}},
         {Group(u"SNC_LB", 2, 201), Group(u"PLAIN", 0, 0, 0, 3201)});
    // Only app_b has an SNC name; the favourite server of PLAIN none.
    ASSERT_TRUE(ms_->ok("set", R"("keys": {"default": null, "by_addr": {"127.0.0.1:3210": "p:CN=app_b"}})"));
    VUN_UTF16 host[LG_HOSTNAME_LEN], snc[LG_SNC_LB_LEN];
    uint16_t port = 0;
    // Plain round robin would come to app_a within two of the three lookups, so a constant 3310
    // shows that members without an SNC name are passed over.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LgGroup4Rfc(u"127.0.0.1", serv_.c_str(), u"SNC_LB", host, LG_HOSTNAME_LEN, &port, snc,
                              LG_SNC_LB_LEN, nullptr, nullptr, 0),
                  0);
        EXPECT_EQ(port, 3310) << "only the server with a name is chosen";
        EXPECT_EQ(U(snc), u"p:CN=app_b");
    }
    EXPECT_EQ(LgGroup4Rfc(u"127.0.0.1", serv_.c_str(), u"PLAIN", host, LG_HOSTNAME_LEN, &port, snc,
                          LG_SNC_LB_LEN, nullptr, nullptr, 0),
              LGENOSNCACTIVEG)
        << "also with a host name asked";
    EXPECT_EQ(U(snc), u"");

    VUN_UTF16* name = nullptr;
    const VUN_UTF16* gh = nullptr;
    const VUN_UTF16* gs = nullptr;
    EXPECT_EQ(LgGroupToAdrSnc(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"group = NULL");
    EXPECT_EQ(LgAdrToSncName(u"127.0.0.1", serv_.c_str(), nullptr, u"", u"3210", &name), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"hostname = NULL");
    ASSERT_EQ(LgAdrToSncName(u"127.0.0.1", serv_.c_str(), nullptr, u"127.0.0.1", u"3210", &name), 0);
    EXPECT_EQ(U(name), u"p:CN=app_b");
    // The same lack has two codes: LGENOSNCACTIVE for an address and LGENOSNCACTIVEG for a group.
    EXPECT_EQ(LgAdrToSncName(u"127.0.0.1", serv_.c_str(), nullptr, u"127.0.0.1", u"3200", &name),
              LGENOSNCACTIVE);
    EXPECT_EQ(LgGroupToAdrSnc(u"127.0.0.1", serv_.c_str(), nullptr, u"PLAIN", &gh, &gs, &name),
              LGENOSNCACTIVEG);
    EXPECT_EQ(LgGroupToAdrSnc(u"127.0.0.1", serv_.c_str(), nullptr, u"NONE", &gh, &gs, &name),
              LGEGRPNOTFOUND);
    // The calls above left the layer's own record in the error information; it has to go, or the
    // component check below would find the old one. The top-level domain .invalid is reserved and
    // does not resolve.
    ErrClear();
    EXPECT_EQ(LgAdrToSncName(u"127.0.0.1", serv_.c_str(), nullptr, u"no-such-host.invalid", u"3210", &name),
              LGEINVAL);
    EXPECT_NE(U(ErrGetFld(ERR_FLD_COMPONENT)), u"LG")
        << "an address that does not resolve is not the layer's record";
    // Lookups by server name use the peer's by_name table, not the one by address used so far.
    ASSERT_TRUE(ms_->ok("set", R"("keys": {"by_name": {"app_b": "p:CN=app_b"}})"));
    ASSERT_EQ(LgApplSrvSncname(u"127.0.0.1", serv_.c_str(), nullptr, u"app_b", &name), 0);
    EXPECT_EQ(U(name), u"p:CN=app_b");
    EXPECT_FALSE(MsIsAttached());
}

// The public SNC-name lookups by the message server's answer: a group's
// address and service with the name of the server behind them, an unknown
// server, and any other answer or none, which is traced with what was asked.
TEST_F(LgResolution, SncNameLookupsByTheMessageServersAnswer) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"SNCG", 2, 201, 100, 3207)});
    // Keeps the silent case short, since it has to wait out the full timeout.
    LgSetParam(LG_PARAM_TIMEOUT, 1000);
    enum Asked { kGroup, kAddress, kName };
    const struct {
        const char* what;
        Asked asked;
        const char* keys;  // the peer's security-key settings
        const char* on;    // a rule for the key request, or none
        int rc;
        const char* name;     // the SNC name handed out
        const char* errtext;  // the error information's text, or none
        const char* line;     // a trace line, or none
    } cases[] = {
        {"group", kGroup, R"("by_addr": {"127.0.0.1:3207": "p:CN=sncg"}, "default": null)", nullptr, 0,
         "p:CN=sncg", nullptr, "LgISncAdr2: sncname = <p:CN=sncg>"},
        {"unknown by address", kAddress, R"("retcode": 4)", nullptr, LGESRVNOTFOUND, nullptr,
         "Server 127.0.0.1 / 3210 not found", nullptr},
        {"unknown by name", kName, R"("retcode": 4)", nullptr, LGESRVNOTFOUND, nullptr,
         "Server app_b not found", nullptr},
        {"refused by address", kAddress, R"("retcode": 5)", nullptr, LGEINTERN, nullptr, nullptr,
         "LgISncAdr2: for 127.0.0.1 / 3210 failed, rc=MSOP_ACCESS_DENIED"},
        {"refused by name", kName, R"("retcode": 5)", nullptr, LGEINTERN, nullptr, nullptr,
         "LgISncAdr2: for app_b failed, rc=MSOP_ACCESS_DENIED"},
        {"silent by address", kAddress, R"("retcode": 0)", R"({"ignore": true})", LGEINTERN, nullptr, nullptr,
         "LgISncAdr2: for 127.0.0.1 / 3210 failed, rc=MSENOMSG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            ms_->ok("set", std::string(R"("keys": {"retcode": 0, "default": "p:CN=any", )") + c.keys + "}"));
        // The rule catches one request with opcode 9, the one for a server's SNC name, and is then
        // used up.
        if (c.on != nullptr) {
            ASSERT_TRUE(
                ms_->ok("on", R"("match": {"opcode": 9}, "count": 1, "reply": )" + std::string(c.on)));
        }
        // Opened anew in each case, so that a line is looked for in the trace of its own call.
        vuntest::TraceFile trace(2);
        ErrClear();
        VUN_UTF16* name = nullptr;
        const VUN_UTF16* gh = nullptr;
        const VUN_UTF16* gs = nullptr;
        int rc = 0;
        if (c.asked == kGroup)
            rc = LgGroupToAdrSnc(u"127.0.0.1", serv_.c_str(), nullptr, u"SNCG", &gh, &gs, &name);
        else if (c.asked == kAddress)
            rc = LgAdrToSncName(u"127.0.0.1", serv_.c_str(), nullptr, u"127.0.0.1", u"3210", &name);
        else
            rc = LgApplSrvSncname(u"127.0.0.1", serv_.c_str(), nullptr, u"app_b", &name);
        EXPECT_EQ(rc, c.rc);
        if (c.name != nullptr) {
            EXPECT_EQ(U(name), Std16(c.name));
        } else {
            EXPECT_EQ(name, nullptr) << "a failed lookup leaves the name untouched";
        }
        // The group's address and service come from its record: port 3207 is that of the
        // favourite, not app_a's 3200.
        if (c.asked == kGroup) {
            EXPECT_EQ(U(gh), u"127.0.0.1");
            EXPECT_EQ(U(gs), u"3207");
        }
        if (c.errtext != nullptr) {
            // Builds the error information from the code and from what the failed call remembered,
            // which is how the text can name the server asked for.
            LgErrSet(c.rc);
            EXPECT_EQ(U(ErrGetFld(ERR_FLD_ERROR)), Std16(c.errtext));
        }
        if (c.line != nullptr) {
            EXPECT_NE(trace.Text().find(c.line), std::string::npos) << trace.Text();
        }
        EXPECT_FALSE(MsIsAttached());
    }
}

TEST_F(LgResolution, FullyQualifiedHostNamesWhenTheServerSendsThem) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"LB", 2, 201), Group(u"PLAIN", 0, 0, 0, 3201)});
    // The peer sends full host names under the server's name for a load-balanced group and under
    // the group's name otherwise. Only PLAIN has a port here: 3333, expected as 3433.
    ASSERT_TRUE(ms_->ok("set", R"("support_mask": 1, "fqn": {"hosts": {"app_a": "appa.example.test",)"
                               R"( "PLAIN": "plain.example.test"}, "ports": {"PLAIN": 3333}})"));
    std::u16string host;
    EXPECT_EQ(Rfc(u"LB", &host), 3300);
    EXPECT_EQ(host, u"appa.example.test");
    EXPECT_EQ(Rfc(u"PLAIN", &host), 3433) << "the group's own port, plus 100";
    EXPECT_EQ(host, u"plain.example.test");
    // The longest host name the layer takes, 1023 units, and one past it:
    // the server's host name is then empty, the group answers with its
    // address and own port.
    for (const size_t n : {LG_HOSTNAME_LEN - 1, LG_HOSTNAME_LEN}) {
        SCOPED_TRACE(n);
        const std::string name(n, 'h');
        const bool fits = n < LG_HOSTNAME_LEN;
        // LB is load-balanced and therefore cached; without this it would answer with the host
        // name of the round before.
        LgGroupReread();
        ASSERT_TRUE(ms_->ok("set", R"("fqn": {"hosts": {"app_a": ")" + name + R"(", "PLAIN": ")" + name +
                                       R"("}, "ports": {"PLAIN": 3333}})"));
        EXPECT_EQ(Rfc(u"LB", &host), 3300);
        EXPECT_EQ(host, fits ? std::u16string(n, u'h') : u"");
        EXPECT_EQ(Rfc(u"PLAIN", &host), fits ? 3433 : 3301);
        EXPECT_EQ(host, fits ? std::u16string(n, u'h') : u"127.0.0.1");
    }
}

// Codes the message-server client gave, handed back unchanged by the system
// ID read: the thread's error information tells the client's code with the
// client's text, not the layer's text of the same number. A later call of
// the layer that fails with that number on its own is the layer's again.
TEST_F(LgResolution, AClientCodeHandedBackIsTheClientsInTheErrorInformation) {
    Load({{"app_a", 3200, 0, 0, kGroup2}}, {Group(u"ONE", 2, 201)});
    // Leaves the server on 3200 without an SNC name, which the last part needs to make the layer
    // fail on its own.
    ASSERT_TRUE(ms_->ok("set", R"("keys": {"default": null})"));
    LgSetParam(LG_PARAM_TIMEOUT, 1000);
    const struct {
        const char* what;
        const char* reply;
        int code;
    } cases[] = {
        {"nothing came in time", R"({"ignore": true})", MSENOMSG},
        {"a wake-up ended the wait", R"([{"wakeup": 3}])", MSEWAKEUP},
    };
    for (const auto& c : cases) {
        // Opcode 78 is the request behind LgGetSID; the rule spoils one reply and is then used up.
        ASSERT_TRUE(
            ms_->ok("on", R"("match": {"opcode": 78}, "count": 1, "reply": )" + std::string(c.reply)));
        VUN_UTF16 sid[9];
        ErrClear();
        ASSERT_EQ(LgGetSID(u"127.0.0.1", serv_.c_str(), sid, 9), c.code) << c.what;
        // Handed only the number, LgErrSet must still know that it came from the client. -5, for
        // one, is MSEWAKEUP there and LGENOSNCACTIVE in the layer.
        LgErrSet(c.code);
        EXPECT_EQ(U(ErrGetFld(ERR_FLD_COMPONENT)), u"MS (message handling interface, multithreaded)")
            << c.what;
        EXPECT_EQ(U(ErrGetFld(ERR_FLD_RC)), c.code == MSENOMSG ? u"-2" : u"-5") << c.what;
        EXPECT_EQ(U(ErrGetFld(ERR_FLD_ERROR)),
                  u"internal error (this retcode should be handled by caller of MS-layer)")
            << c.what;
    }
    // Left unread, the mark does not outlive the next call: the layer's own -5.
    ASSERT_TRUE(ms_->ok("on", R"("match": {"opcode": 78}, "count": 1, "reply": [{"wakeup": 3}])"));
    VUN_UTF16 sid[9];
    // LgErrSet is left out here on purpose, so the mark for the client's -5 is still set when the
    // next call begins.
    ASSERT_EQ(LgGetSID(u"127.0.0.1", serv_.c_str(), sid, 9), MSEWAKEUP);
    VUN_UTF16* name = nullptr;
    ASSERT_EQ(LgAdrToSncName(u"127.0.0.1", serv_.c_str(), nullptr, u"127.0.0.1", u"3200", &name),
              LGENOSNCACTIVE);
    // The same number as just before, now from the layer itself: component and text must be the
    // layer's.
    LgErrSet(LGENOSNCACTIVE);
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_COMPONENT)), u"LG");
    EXPECT_EQ(U(ErrGetFld(ERR_FLD_ERROR)), u"SNC not active for server 127.0.0.1 / 3200");
}

TEST_F(LgResolution, SystemIdAndTheListsForGuiAndRfcCallers) {
    Load({{"app_a", 3201, 0, 0, kGroup2}}, {Group(u"ONE", 2, 0)});
    ASSERT_TRUE(ms_->ok("set", R"("sid": {"sid": "ABCDEFGH"}, "keys": {"default": null})"));
    VUN_UTF16 sid[12];
    // A buffer below 8 units is refused. One of 8 holds 7 characters and the terminator, so the
    // eighth character of the ID is cut off without an error; 12 units take it whole.
    EXPECT_EQ(LgGetSID(u"127.0.0.1", serv_.c_str(), sid, 7), LGEINVAL);
    ASSERT_EQ(LgGetSID(u"127.0.0.1", serv_.c_str(), sid, 8), 0);
    EXPECT_EQ(U(sid), u"ABCDEFG");
    ASSERT_EQ(LgGetSID(u"127.0.0.1", serv_.c_str(), sid, 12), 0);
    EXPECT_EQ(U(sid), u"ABCDEFGH");

    // No host names: the layer's own lists, RFC ports 100 above the servers'.
    MS_ASENTRY2* as = nullptr;
    int n = 0;
    ASSERT_EQ(LgApplSrvList4Rfc(u"127.0.0.1", serv_.c_str(), &as, &n), 0);
    ASSERT_EQ(n, 1);
    // The server's 3201 plus 100; the GUI list below gives 3201 unchanged.
    EXPECT_EQ(as[0].port, 3301);
    EXPECT_EQ(U(as[0].hostname), u"127.0.0.1");
    // The caller owns each list and frees it before the next call overwrites the pointer.
    std::free(as);
    ASSERT_EQ(LgApplSrvList4Gui(u"127.0.0.1", serv_.c_str(), &as, &n), 0);
    EXPECT_EQ(as[0].port, 3201);
    std::free(as);
    MS_CLENTRY2* groups = nullptr;
    ASSERT_EQ(LgGroupList4Rfc(u"127.0.0.1", serv_.c_str(), &groups, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(U(groups[0].group), u"ONE");
    std::free(groups);
    EXPECT_FALSE(MsIsAttached());
    // The count is given but there is no place for the list, so the call is refused and the list
    // is named.
    EXPECT_EQ(LgApplSrvList4Rfc(u"127.0.0.1", serv_.c_str(), nullptr, &n), LGEINVAL);
    EXPECT_EQ(U(LgIErrTxt()), u"aslist= NULL");
}

}  // namespace
