// Conversation starts against the Python test gateway in bulk and at their
// limits: a thousand failures, a full slot table, an id the gateway hands out
// twice, a connect that stays pending, a route through the test router, the
// partner LU's address against the system resolver, UNIX-domain sockets
// switched off before the start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpic/conversation.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"
#include "cpic/gw/gateway.h"
#include "cpic/gw/gateway_io.h"
#include "support/test_router.h"

namespace {

using convtest::CurrentConversations;
using convtest::OpenFds;
using convtest::VunRc;
using cpictest::U16;
using cpictest::U8;
using Bytes = std::vector<unsigned char>;

class ConversationStart : public convtest::ConversationTest {};

std::string Text(const Bytes& b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}

TEST_F(ConversationStart, ThousandFailedInitialisesLeaveNoSlotDescriptorOrMemory) {
    const vuntest::ClosedPort closed;
    // Three roads of failure: no connection, a bad connect answer, a refused
    // INIT with the gateway's error record.
    auto fail = [&](int kind) {
        unsigned char id[8];
        int rc = 0;
        const VUN_UTF16* port = kind == 0 ? closed.c_str() : port_.c_str();
        if (kind == 1) gw_->command("connect", R"("length": 63, "once": true)");
        if (kind == 2)
            gw_->command("inject",
                         R"("on": 1, "fault": {"appc_rc": 2, "vun_rc": 236, "err_info": {}}, "count": 1)");
        return VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port, 'I', 0, nullptr, nullptr, &rc);
    };
    const int want[3] = {CM_PRODUCT_SPECIFIC_ERROR, CM_PRODUCT_SPECIFIC_ERROR, 2};
    // Once each first, so that what is made on first use does not count.
    for (int kind = 0; kind < 3; ++kind) ASSERT_EQ(fail(kind), want[kind]) << kind;
    const int fds = OpenFds();
    const int convs = CurrentConversations();
    const size_t heap = gwtest::HeapInUse();
    int wrong = 0;
    std::string first_wrong;
    for (int i = 0; i < 1000; ++i) {
        int result = fail(i % 3);
        if (result != want[i % 3] && wrong++ == 0)
            first_wrong = std::to_string(i) + ": " + std::to_string(result) + " " + U8(VUN_CMPERR());
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(CurrentConversations(), convs);
    // A slot buffer (34581 bytes) or a handle lost per failure would show
    // as megabytes.
    EXPECT_LT(gwtest::HeapInUse(), heap + 256 * 1024);
    unsigned char id[8];
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
}

TEST_F(ConversationStart, IdHandedOutTwiceGivesAGeneratedIdAndTheGatewayKeepsItsOwn) {
    unsigned char first[8], second[8];
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, first), CM_OK);
    const std::string gateway_id = Text(Bytes(first, first + 8), 0, 8);
    gw_->command("inject", R"("on": 1, "count": 1, "fault": {"fields": {"conv_id": )" +
                               vuntest::jsonQuote(gateway_id) + "}}");
    cpictest::CpicTraceFile trace(2);
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, second), CM_OK);
    const std::string own_id = Text(Bytes(second, second + 8), 0, 8);
    EXPECT_NE(own_id, gateway_id);
    EXPECT_NE(trace.Text().find("VUN_STINIT4: found duplicate conversation id\n"), std::string::npos)
        << trace.Text();
    EXPECT_NE(trace.Text().find("VUN_STINIT4: ok, conversation_ID: " + own_id + "\n"), std::string::npos)
        << trace.Text();
    CONV_PROTO* a = STISearchConv(first, 0, 0);
    CONV_PROTO* b = STISearchConv(second, 0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    gw_->command("forget");
    ASSERT_EQ(STALLC(second, nullptr), CM_OK);
    auto allocate = gw_->expect(R"("kind": "appc", "dir": "in", "function": 5)");
    ASSERT_TRUE(allocate.has_value());
    EXPECT_EQ(Text(allocate->bytes("hex"), 40, 8), gateway_id);
    EXPECT_NE(trace.Text().find("STALLC: map ext to gw " + own_id + " ==> " + gateway_id), std::string::npos)
        << trace.Text();
    // The first conversation still answers to its own id.
    EXPECT_EQ(STALLC(first, nullptr), CM_OK);
    // Once the first is gone the id is still the second's gateway id: a third
    // conversation that is handed it gets an id of its own as well.
    STIDEAL(STISearchConv(first, 0, 0));
    gw_->command("inject", R"("on": 1, "count": 1, "fault": {"fields": {"conv_id": )" +
                               vuntest::jsonQuote(gateway_id) + "}}");
    unsigned char third[8];
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, third), CM_OK);
    EXPECT_NE(Text(Bytes(third, third + 8), 0, 8), gateway_id);
}

// Blanks name no conversation: a gateway that hands them out gets a
// conversation with an id of its own, which the caller's later calls find
// and which still speaks to the gateway under the blanks.
TEST_F(ConversationStart, BlankIdFromTheGatewayGivesAGeneratedId) {
    const std::string blanks(8, ' ');
    gw_->command("inject", R"("on": 1, "count": 1, "fault": {"fields": {"conv_id": )" +
                               vuntest::jsonQuote(blanks) + "}}");
    cpictest::CpicTraceFile trace(2);
    unsigned char id[8];
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
    const std::string own_id = Text(Bytes(id, id + 8), 0, 8);
    EXPECT_NE(own_id, blanks);
    EXPECT_NE(trace.Text().find("VUN_STINIT4: ok, conversation_ID: " + own_id + "\n"), std::string::npos)
        << trace.Text();
    ASSERT_NE(STISearchConv(id, 0, 0), nullptr);
    gw_->command("forget");
    ASSERT_EQ(STALLC(id, nullptr), CM_OK);
    auto allocate = gw_->expect(R"("kind": "appc", "dir": "in", "function": 5)");
    ASSERT_TRUE(allocate.has_value());
    EXPECT_EQ(Text(allocate->bytes("hex"), 40, 8), blanks);
}

TEST_F(ConversationStart, FullSlotTableRefusesTheNextWith466) {
    unsigned char id[8];
    // The first start sizes the table.
    ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
    const int max = cpic_max_conv.load();
    ASSERT_GT(max, 0);
    ASSERT_LE(max, 400) << "the test opens every slot";
    for (int i = CurrentConversations(); i < max; ++i)
        ASSERT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK) << i;
    const int fds = OpenFds();
    const size_t accepted = gw_->records(R"("kind": "accept")").size();
    int rc = 0;
    EXPECT_EQ(
        VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port_.c_str(), 'I', 0, nullptr, nullptr, &rc),
        CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(VunRc(), 466);
    EXPECT_NE(U8(VUN_CMPERR()).find(std::to_string(max)), std::string::npos) << U8(VUN_CMPERR());
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(CurrentConversations(), max);
    EXPECT_EQ(gw_->records(R"("kind": "accept")").size(), accepted);
    // A released slot is taken again.
    STIDEAL(STISearchConv(open_.back().data(), 0, 0));
    open_.pop_back();
    EXPECT_EQ(init(nullptr, u"LU", u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
}

TEST_F(ConversationStart, ConnectTimeoutZeroAndAPendingConnectLeaveNoHandle) {
    // A listener whose accept queue is full drops further connection
    // requests, so a connect to it stays pending.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::u16string port = U16(std::to_string(ntohs(a.sin_port)));

    const int saved = cpic_connect_timeout.load();
    int rc = 0;
    ASSERT_EQ(VUN_CMCONNECTTIMEOUT(0, &rc), 0);
    const int fds = OpenFds();
    const int convs = CurrentConversations();
    unsigned char id[8];
    const int result =
        VUN_STINIT4(id, nullptr, u"LU", u"TP", u"127.0.0.1", port.c_str(), 'I', 0, nullptr, nullptr, &rc);
    const int code = VunRc();
    VUN_CMCONNECTTIMEOUT(saved, &rc);
    EXPECT_EQ(result, CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(code, GW_NI_ERROR) << U8(VUN_CMPERR());
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(CurrentConversations(), convs);
    close(filler);
    close(listener);
}

// The addresses `getent ahosts` gives for a name, as 4 or 16 bytes.
std::set<Bytes> ResolverAddresses(const std::string& name) {
    std::set<Bytes> out;
    FILE* p = popen(("getent ahosts '" + name + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string text;
        std::istringstream(line) >> text;
        unsigned char v4[4], v6[16];
        if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
            out.insert(Bytes(v4, v4 + 4));
        } else if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
            // An IPv4-mapped answer is the IPv4 address.
            static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            out.insert(std::memcmp(v6, mapped, 12) == 0 ? Bytes(v6 + 12, v6 + 16) : Bytes(v6, v6 + 16));
        }
    }
    pclose(p);
    return out;
}

// The LU address an INIT request carries: the IPv4 field with its flag, or
// the 16-byte field with its own; empty: none (both fields zero).
void ExpectLuAddress(const Bytes& m, const Bytes& v4, const Bytes& v6) {
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ((m[30] & 0x02) != 0, !v4.empty());
    EXPECT_EQ((m[10] & 0x02) != 0, !v6.empty());
    EXPECT_EQ(Bytes(m.begin() + 80 + 301, m.begin() + 80 + 305), v4.empty() ? Bytes(4, 0) : v4);
    EXPECT_EQ(Bytes(m.begin() + 80 + 233, m.begin() + 80 + 249), v6.empty() ? Bytes(16, 0) : v6);
}

TEST_F(ConversationStart, PartnerLuAddressIsWhatTheResolverGives) {
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const unsigned char saved = cpic_with_lu_addr;
    cpic_with_lu_addr = 1;
    for (const std::string& name : std::vector<std::string>{"127.0.0.5", "localhost", host}) {
        SCOPED_TRACE(name);
        const std::set<Bytes> resolved = ResolverAddresses(name);
        ASSERT_FALSE(resolved.empty());
        gw_->command("forget");
        unsigned char id[8];
        ASSERT_EQ(init(nullptr, U16(name).c_str(), u"TP", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
        Bytes m = initRequest();
        ASSERT_EQ(m.size(), 453u);
        constexpr size_t kBlock = 80;
        const bool v4 = (m[30] & 0x02) != 0;
        const bool v6 = (m[10] & 0x02) != 0;
        ASSERT_NE(v4, v6) << "one address, in one form";
        Bytes sent = v4 ? Bytes(m.begin() + kBlock + 301, m.begin() + kBlock + 305)
                        : Bytes(m.begin() + kBlock + 233, m.begin() + kBlock + 249);
        EXPECT_EQ(resolved.count(sent), 1u) << vuntest::hexOf(sent.data(), sent.size());
        // The other field stays empty.
        Bytes other = v4 ? Bytes(m.begin() + kBlock + 233, m.begin() + kBlock + 249)
                         : Bytes(m.begin() + kBlock + 301, m.begin() + kBlock + 305);
        EXPECT_EQ(other, Bytes(other.size(), 0));
        EXPECT_EQ(m[kBlock + 305], 0);
        releaseAll();
    }
    // Only 'I' and 'E' send it; no address for an LU that begins with a
    // blank, for "*", or for a name the resolver refuses; any other LU of
    // one character is resolved.
    const struct {
        const char* lu;
        VUN_UTF16 protocol;
        Bytes v4, v6;
    } rows[] = {
        {"127.0.0.5", 'E', {127, 0, 0, 5}, {}}, {"127.0.0.5", 'C', {}, {}},
        {"no-such-host.invalid", 'I', {}, {}},  {"*", 'I', {}, {}},
        {"0", 'I', {0, 0, 0, 0}, {}},           {" LU", 'I', {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.lu) + " " + char(row.protocol));
        gw_->command("forget");
        unsigned char id[8];
        ASSERT_EQ(init(nullptr, U16(row.lu).c_str(), u"TP", row.protocol, nullptr, u"127.0.0.1", nullptr, id),
                  CM_OK);
        ExpectLuAddress(initRequest(), row.v4, row.v6);
        releaseAll();
    }
    cpic_with_lu_addr = saved;
}

// With NI's IPv6 on (a process each, set before NI starts), an LU address
// that is not IPv4-mapped goes whole into the long field; a mapped one goes
// into the IPv4 field. "::ff00:102:304" differs from a mapped address only in
// its twelfth byte.
TEST_F(ConversationStart, PartnerLuAddressOfIPv6) {
    const struct {
        const char* lu;
        Bytes v4, v6;
    } rows[] = {
        {"::1", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::ff00:102:304", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 1, 2, 3, 4}},
        {"::ffff:1.2.3.4", {1, 2, 3, 4}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lu);
        gw_->command("forget");
        auto run = cpictest::RunScenario({"lu_address", U8(port_.c_str()), row.lu},
                                         {{"NI_USEIPv6", "1"}, {"CPIC_USE_UDS", "0"}, {"USER", "luuser"}});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run["init"], "0") << run.out;
        const Bytes m = initRequest();
        ExpectLuAddress(m, row.v4, row.v6);
        // The user field right behind the long address keeps its text.
        ASSERT_EQ(m.size(), 453u);
        EXPECT_EQ(std::string(m.begin() + 80 + 249, m.begin() + 80 + 261), "luuser      ");
    }
}

// The longest program name, 64 units, is the initialise's own name whole.
TEST_F(ConversationStart, LongestProgramNameIsTheOwnNameWhole) {
    const std::string name(64, 'p');
    auto run = cpictest::RunScenario({"lu_address", U8(port_.c_str()), "LU", "/opt/vun/" + name},
                                     {{"CPIC_USE_UDS", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["stinit"], "0") << run.out;
    EXPECT_EQ(run["own_name"], name) << run.out;
}

using Router = vuntest::TestRouter;

// What the gateway connect was asked for, through the connect hook.
std::string hooked_host, hooked_service;
GW_CONNECT_FN plain_connect = nullptr;
int RecordingConnect(const VUN_UTF16* host, const VUN_UTF16* service, int timeout, NI_HDL* hdl, int protocol,
                     int slot) {
    hooked_host = U8(host);
    hooked_service = U8(service);
    return plain_connect(host, service, timeout, hdl, protocol, slot);
}

TEST_F(ConversationStart, RouteLuReachesTheGatewayThroughTheRouter) {
    Router router;
    ASSERT_GT(router.port(), 0);
    const GW_IO io = GwIo();
    plain_connect = io.connect;
    GwSetFptr(RecordingConnect, io.connect_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string gw_port = U8(port_.c_str());
    const std::string via = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1";
    unsigned char id[8];
    const int result =
        init(nullptr, U16(via + "/S/" + gw_port).c_str(), u"TP", 'I', nullptr, u"gw.invalid", u"1", id);
    GwResetFptr();
    ASSERT_EQ(result, CM_OK) << U8(VUN_CMPERR());
    EXPECT_EQ(hooked_host, via);
    EXPECT_EQ(hooked_service, gw_port);
    Bytes m = initRequest();
    ASSERT_EQ(m.size(), 453u);
    EXPECT_EQ(Text(m, 56, 8), "127.0.0.");
    EXPECT_EQ(Text(m, 80 + 105, 10), std::string("127.0.0.1") + '\0');
    EXPECT_EQ(Text(m, 80 + 309, gw_port.size() + 1), gw_port + '\0');
    // The conversation runs through the router.
    EXPECT_EQ(STALLC(id, nullptr), CM_OK);
}

// Only an LU of more than three units that begins with "/H/" is a route: "/H/"
// alone and "/Hq/H/x" travel as LUs to the given gateway; "/H/x" asks for the
// gateway through that route and the service the TP names.
TEST_F(ConversationStart, OnlyAnLuBeginningWithAHostMarkIsARoute) {
    const GW_IO io = GwIo();
    plain_connect = io.connect;
    const struct {
        const char* lu;
        const char* host;
        const char* service;
    } rows[] = {
        {"/H/", "127.0.0.1", nullptr},
        {"/Hq/H/x", "127.0.0.1", nullptr},
        {"/H/x", "/H/x", "vungw00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lu);
        gw_->command("forget");
        hooked_host = hooked_service = "";
        GwSetFptr(RecordingConnect, io.connect_name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        unsigned char id[8];
        int rc = -1;
        const int result = VUN_STINIT4(id, nullptr, U16(row.lu).c_str(), u"vundp00", u"127.0.0.1",
                                       port_.c_str(), 'I', 0, nullptr, nullptr, &rc);
        GwResetFptr();
        EXPECT_EQ(hooked_host, row.host);
        if (row.service != nullptr) {
            EXPECT_EQ(hooked_service, row.service);
            EXPECT_NE(result, CM_OK);
            continue;
        }
        ASSERT_EQ(result, CM_OK) << U8(VUN_CMPERR());
        open_.emplace_back(id, id + 8);
        EXPECT_EQ(hooked_service, U8(port_.c_str()));
        Bytes m = initRequest();
        ASSERT_EQ(m.size(), 453u);
        EXPECT_EQ(Text(m, 56, 8), (std::string(row.lu) + "        ").substr(0, 8));
        releaseAll();
    }
}

TEST_F(ConversationStart, UnixDomainSocketsSwitchedOffBeforeTheStart) {
    vuntest::TempDir tmp("cpicuds");
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/.vunstream" + std::to_string(gw_->tcp4Port());
    ASSERT_TRUE(gw_->command("listen_uds", "\"path\": \"" + path + "\"").truth("ok"));
    const struct {
        const char* when;
        const char* family;
    } rows[] = {{"never", "uds"}, {"before", "tcp4"}, {"after", "uds"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.when);
        gw_->command("forget");
        auto run = cpictest::RunScenario({"use_uds", row.when, U8(port_.c_str()), dir + "/.vunstream%d"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["init"], "0") << run.out;
        EXPECT_EQ(run["useuds"], row.when == std::string("never") ? "<missing>" : "0");
        auto accept = gw_->expect(R"("kind": "accept")");
        ASSERT_TRUE(accept.has_value());
        EXPECT_EQ(accept->str("family"), row.family);
    }
}

// The defaults of VUN_STINIT complete a destination that has no
// side-information entry; without a default protocol the failed read stands.
// A process each: the defaults stay.
TEST_F(ConversationStart, ProcessDefaultsCompleteADestinationWithoutAnEntry) {
    vuntest::TempDir tmp("cpicdefaults");
    const std::string missing = tmp.path() + "/sideinfo";
    for (const char* protocol : {"I", " "}) {
        SCOPED_TRACE(protocol);
        gw_->command("forget");
        auto run = cpictest::RunScenario({"defaults", U8(port_.c_str()), protocol},
                                         {{"SIDE_INFO", missing.c_str()}, {"CPIC_USE_UDS", "0"}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["stinit"], "0");
        if (protocol[0] == ' ') {
            EXPECT_EQ(run["init"], "20") << run.out;
            EXPECT_EQ(run["vunrc"], "451") << run.out;
            continue;
        }
        EXPECT_EQ(run["init"], "0") << run.out;
        Bytes m = initRequest();
        ASSERT_EQ(m.size(), 453u);
        EXPECT_EQ(Text(m, 48, 8), "NOENTRY ");
        EXPECT_EQ(Text(m, 56, 16), std::string(16, ' '));
        EXPECT_EQ(m[2], 2);
        EXPECT_EQ(m[72], 'I');
    }
}

// The bridge's initialise as the first call of a process: its options carry
// level 0, so the level argument opens the CPI-C trace before the slot is
// taken, and the slot's first lines are in the file.
TEST_F(ConversationStart, FirstInitialiseOpensTheTraceForItsLevelArgument) {
    vuntest::TempDir tmp("cpicinittrace");
    auto run = cpictest::RunScenario({"init_trace", U8(port_.c_str()), "2"},
                                     {{"CPIC_TRACE_DIR", tmp.path().c_str()}, {"CPIC_USE_UDS", "0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["init"], "0") << run.out;
    EXPECT_EQ(run["cpic_tl"], "1") << run.out;
    std::ifstream in(run["trace_path"]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"*************** VUN_STINIT4 ***************\n", "VUN_STINIT4: my TP_name: >"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

// Each gateway message of a start leaves in one system call, its length in
// front: the connect buffer (64 bytes), INIT (453) and ALLOCATE (80).
TEST(StartWrites, EveryMessageInOneSystemCall) {
    // Socket calls only: the gateway's commands go down a pipe with write.
    auto run = cpictest::RunUnderStrace(
        "ConversationStart.IdHandedOutTwiceGivesAGeneratedIdAndTheGatewayKeepsItsOwn",
        "sendmsg,sendto,writev");
    if (!run.traced) GTEST_SKIP() << "strace cannot trace here";
    EXPECT_EQ(run.status, 0);
    auto count = [&](const std::string& result) {
        int n = 0;
        for (const std::string& line : run.lines)
            n += line.size() >= result.size() &&
                 line.compare(line.size() - result.size(), result.size(), result) == 0;
        return n;
    };
    EXPECT_EQ(count(") = 68"), 3);   // connect buffers
    EXPECT_EQ(count(") = 457"), 3);  // INIT requests
    EXPECT_EQ(count(") = 84"), 2);   // ALLOCATE requests (the third conversation allocates none)
    EXPECT_EQ(count(") = 4"), 0);    // no length written alone
}

}  // namespace
