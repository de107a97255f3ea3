// The local-address check: against a controlled interface list, and against
// this host's real interfaces and sockets.
#include <ifaddrs.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "fake_resolver.h"
#include "names/names.h"
#include "netns_fixture.h"
#include "ni/ni.h"
#include "support/syscall_filter.h"
#include "support/trace_file.h"

using namespace names_test;

// Checks how NiILocalCheck decides whether an address belongs to this host. Most tests run on a
// fake resolver whose interface list, failure code and query counter the test sets, so cached and
// fresh answers can be told apart. A table of cases runs each path at two trace levels and
// compares result, trace lines and error information. The last tests leave the fake: one reads the
// host's real interfaces, one runs in a forked child with its own network namespace. The
// environment variable and the name layer's state belong to the process, so tests restart the
// layer before they check.
size_t NiILocalCheckCapacityForTest();

namespace {

// Installs the fake resolver for the length of a test. Tests fill dns().interfaces and then call
// restart(), which drops what an earlier test left in the cached list.
class LocalCheck : public ::testing::Test {
protected:
    UseFakeDns fake;
    // Starts the layer anew with the given cache period; null leaves the variable unset, so the
    // default of 3 seconds applies.
    void restart(const char* period) {
        // NiILHInit() refuses a second start with NIECALL, so the layer has to be down first. The
        // variable changes while it is down, before anything can use the new period.
        NiILHRelease();
        if (period == nullptr) {
            unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
        } else {
            setenv("VUN_NI_LOCAL_CHECK_CACHE", period, 1);
        }
        ASSERT_EQ(NiILHInit(), 0);
        NiIFlushLocalCheckCache();
        // Reset last, so that the counts a test expects cover its own checks and not the restart.
        dns().ifQueries = 0;
    }
    // The variable would otherwise outlive the test and change the cache period for later ones in
    // the same process.
    void TearDown() override {
        NiILHRelease();
        unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
    }
    // With bind 0 the interface list decides; with bind 1 a listed address must also pass a bind
    // on a real socket, which addresses of the fake list normally fail.
    unsigned char check(const char* a, unsigned char bind = 0) {
        NI_NODEADDR n = addr(a);
        return NiILocalCheck(&n, nullptr, bind);
    }
};

TEST_F(LocalCheck, LoopbackAndUnspecifiedNeedNoQuery) {
    restart(nullptr);
    EXPECT_EQ(check("127.0.0.2"), 1);
    EXPECT_EQ(check("::1"), 1);
    EXPECT_EQ(check("::"), 0);
    EXPECT_EQ(check("0.0.0.0"), 0);
    // Still zero after four checks: loopback and unspecified addresses are decided from their
    // value, without reading the interface list.
    EXPECT_EQ(dns().ifQueries, 0);
    // A null address gives the plain answer 0, the same as "not local"; the error information is
    // what tells the two apart.
    EXPECT_EQ(NiILocalCheck(nullptr, nullptr, 0), 0);
    EXPECT_EQ(errDetail(), "NiILocalCheck: parameter invalid (pNodeAddr == NULL)");
}

TEST_F(LocalCheck, ListedAddressesAndLinkLocal) {
    dns().interfaces = {addr("10.99.0.1"), addr("fd00::1"), addr("fe80::1")};
    restart(nullptr);
    // The first check reads the list. The next two, a hit and a miss, are answered from it, so the
    // counter stays at 1.
    EXPECT_EQ(check("10.99.0.1"), 1);
    EXPECT_EQ(check("fd00::1"), 1);
    EXPECT_EQ(check("10.99.0.2"), 0);
    EXPECT_EQ(dns().ifQueries, 1) << "the cached list serves the period";
    EXPECT_EQ(check("fe80::1"), 1);
    EXPECT_EQ(check("fe80::2"), 0);
    // One query for the cached list plus one for each of the two fe80 checks makes 3, whether the
    // address is found or not.
    EXPECT_EQ(dns().ifQueries, 3) << "link-local addresses ask the system each time";
}

TEST_F(LocalCheck, TheListIsReadAgainAfterThePeriod) {
    dns().interfaces = {addr("10.99.0.1")};
    restart(nullptr);
    EXPECT_EQ(check("10.99.0.7"), 0);
    // The fake system changes at once, but the cached list was read before this and does not hold
    // the new address.
    dns().interfaces.push_back(addr("10.99.0.7"));
    vun::names::advanceClockForTest(2);
    EXPECT_EQ(check("10.99.0.7"), 0) << "within the 3 s period";
    // The steps add up: 2 + 2 = 4 seconds since the list was read, which is past the period of 3,
    // so this check reads it again.
    vun::names::advanceClockForTest(2);
    EXPECT_EQ(check("10.99.0.7"), 1) << "address changes are seen";
    dns().interfaces = {};
    // The list was last read at second 4, so another full period has to pass before the emptied
    // list is noticed.
    vun::names::advanceClockForTest(4);
    EXPECT_EQ(check("10.99.0.1"), 0) << "and removals too";
}

TEST_F(LocalCheck, CacheOffByTheEnvironment) {
    dns().interfaces = {addr("10.99.0.1")};
    // Zero, a negative number and text that is no number each switch the cache off. Two checks
    // then cost two queries, and restart() sets the counter back for the next value.
    for (const char* v : {"0", "-1", "abc"}) {
        restart(v);
        EXPECT_EQ(check("10.99.0.1"), 1);
        EXPECT_EQ(check("10.99.0.1"), 1);
        EXPECT_EQ(dns().ifQueries, 2) << v;
    }
    // The smallest whole period already caches: no clock step lies between the two checks, so they
    // share one query.
    restart("1");
    EXPECT_EQ(check("10.99.0.1"), 1);
    EXPECT_EQ(check("10.99.0.1"), 1);
    EXPECT_EQ(dns().ifQueries, 1);
}

TEST_F(LocalCheck, ListGrowsInStepsOf64) {
    for (int i = 0; i < 100; ++i)
        dns().interfaces.push_back(addr(("10.1.0." + std::to_string(i + 1)).c_str()));
    restart(nullptr);
    // Looks for the last entry, which lies beyond the first 64 and would be missed if the list
    // were cut there.
    EXPECT_EQ(check("10.1.0.100"), 1);
    // 100 entries need two steps, 2 * 64 = 128.
    EXPECT_EQ(NiILocalCheckCapacityForTest(), 128u);
}

TEST_F(LocalCheck, LocalNameAndSecondInit) {
    dns().myName = "node1";
    restart(nullptr);
    // The layer is already up from restart(), and a second start is refused rather than ignored.
    EXPECT_EQ(NiILHInit(), NIECALL);
    VUN_UTF16 buf[16];
    // "node1" needs 5 characters plus the terminator. A size of 5 fails, yet the buffer gets the
    // part that fits, "node" and a terminator. The detail shows the failed comparison, size <=
    // length.
    EXPECT_EQ(NiIGetLocalName(buf, 5), NIETOO_SMALL);
    EXPECT_EQ(narrow(buf), "node");
    EXPECT_EQ(errDetail(), "NiIGetLocalName: 5<=5");
    // 6 is the smallest size that holds the name and its terminator.
    EXPECT_EQ(NiIGetLocalName(buf, 6), 0);
    EXPECT_EQ(narrow(buf), "node1");
    EXPECT_EQ(NiMyHostName(buf, 16), 0);
    EXPECT_EQ(NiMyHostName(nullptr, 16), NIEINVAL);
    EXPECT_EQ(NiMyHostName(buf, -1), NIEINVAL);
}

// The lines, codes and error information of each path, at the trace level
// of its lines and one below it: plain lines then vanish, tagged ones stay.
struct LocalLineCase {
    // Also becomes the end of the test's name, so it may hold just letters, digits and
    // underscores.
    const char* name;
    int level;           // of the plain lines (1 when there are none)
    const char* period;  // VUN_NI_LOCAL_CHECK_CACHE, null: unset
    // Runs after restart() has flushed the cache, so a list set here is the one the check reads. A
    // plain function pointer, hence the lambdas in the table capture nothing.
    void (*arrange)();   // after the start
    int (*act)();
    int result;
    // Each text is searched as a part of the trace, so it may stop before a source position or an
    // error number that varies.
    std::vector<std::string> lines;  // in this order; "*** " ones are tagged
    std::string detail;              // "": no error information
};

// Stands in for the fixture's check(), which the captureless lambdas of the table cannot reach.
int checkOf(const char* text, unsigned char bind) {
    NI_NODEADDR a = addr(text);
    return NiILocalCheck(&a, nullptr, bind);
}

// The interface query fails with NIETOO_SMALL.
void queryFails() {
    // Both addresses are listed and would be found if the query worked, so a result of 0 shows
    // that the failure decided.
    dns().interfaces = {addr("10.99.0.1"), addr("fe80::1")};
    dns().ifFailure = NIETOO_SMALL;
}

// Makes the next start fail, since 300 characters do not fit the name buffer. The release matters:
// with the layer still up, the call under test would not start it again and would never meet the
// long name.
void longHostName() {
    dns().myName = std::string(300, 'h');
    NiILHRelease();
}

// A case runs at its level and one below. ListQueryFails has level 2: at 2 both its lines appear,
// at 1 the "Refreshing" line goes and the tagged error stays. A case of level 1 also runs at 0,
// where no line is expected.
const LocalLineCase kLocalLines[] = {
    {"Loopback",
     3,
     nullptr,
     [] {},
     [] { return checkOf("127.0.0.2", 1); },
     1,
     {"NiILocalCheck: local loopback address: 127.0.0.2\n"},
     ""},
    {"NullAddress",
     1,
     nullptr,
     [] {},
     [] { return int(NiILocalCheck(nullptr, nullptr, 1)); },
     0,
     {"*** WARNING => NiILocalCheck: parameter invalid (pNodeAddr == NULL) [nixxlh"},
     "NiILocalCheck: parameter invalid (pNodeAddr == NULL)"},
    {"LinkLocalFound",
     2,
     nullptr,
     [] {
         // The address sought is second, so the trace has to list both entries, in order, before
         // it reports the match.
         dns().interfaces = {addr("10.99.0.1"), addr("fe80::1")};
     },
     [] { return checkOf("fe80::1", 1); },
     1,
     {"found 2 addresses\n", "[0] 10.99.0.1\n", "[1] fe80::1\n", "-> addr found -> local addr\n"},
     ""},
    {"LinkLocalQueryFails",
     2,
     nullptr,
     queryFails,
     [] { return checkOf("fe80::1", 1); },
     0,
     {"found 0 addresses\n"},
     ""},
    {"Listed",
     2,
     nullptr,
     [] { dns().interfaces = {addr("10.99.0.1")}; },
     [] { return checkOf("10.99.0.1", 0); },
     1,
     {"NiILHAddrListLocal::refresh: Refreshing list of local addresses\n",
      "NiILocalCheck: 10.99.0.1 -> is a local address\n"},
     ""},
    {"ListQueryFails",
     2,
     nullptr,
     queryFails,
     [] { return checkOf("10.99.0.1", 0); },
     0,
     {"NiILHAddrListLocal::refresh: Refreshing list of local addresses\n",
      "*** ERROR => NiILHAddrListLocal::refresh: NiPGetNodeAddrList failed (rc=-7) [nixxlh"},
     "NiILHAddrListLocal::refresh: NiPGetNodeAddrList failed (rc=-7)"},
    {"UncachedQueryFails",
     1,
     "0",
     queryFails,
     [] { return checkOf("10.99.0.1", 0); },
     0,
     {"*** ERROR => NiIAddrListLocalCheck: NiPGetNodeAddrList failed (rc=-7) [nixxlh"},
     "NiIAddrListLocalCheck: NiPGetNodeAddrList failed (rc=-7)"},
    {"ListedButNotBound",
     3,
     nullptr,
     [] { dns().interfaces = {addr("192.0.2.77")}; },
     [] { return checkOf("192.0.2.77", 1); },
     0,
     {"NiIBindLocalCheck: SiBind failed (sirc=", ";99-Cannot assign requested address 192.0.2.77)\n"},
     ""},
    {"Flush",
     2,
     nullptr,
     [] {},
     [] {
         // The flush returns nothing, so a fixed 0 fills the result column; the case is about its
         // trace line.
         NiIFlushLocalCheckCache();
         return 0;
     },
     0,
     {"NiILHAddrListLocal::flush: Clearing list of local addresses\n"},
     ""},
    {"SecondStart",
     1,
     nullptr,
     [] {},
     [] { return NiILHInit(); },
     NIECALL,
     {"*** ERROR => NiILHInit: already initialized [nixxlh"},
     "NiILHInit: already initialized"},
    {"HostNameFails",
     1,
     nullptr,
     longHostName,
     [] { return NiILHInit(); },
     NIETOO_SMALL,
     {"*** ERROR => NiILHInit: NiPMyHostName failed (rc=-7) [nixxlh"},
     ""},
    {"LocalNameStartFails",
     1,
     nullptr,
     longHostName,
     [] {
         VUN_UTF16 buf[8] = {u'x', 0};
         return NiIGetLocalName(buf, 8);
     },
     NIETOO_SMALL,
     {"*** ERROR => NiILHInit: NiPMyHostName failed (rc=-7) [nixxlh",
      "*** ERROR => NiIGetLocalName: NiILHInit failed (rc=-7) [nixxlh"},
     ""},
    {"CheckStartFails",
     1,
     nullptr,
     longHostName,
     [] { return checkOf("10.99.0.1", 1); },
     0,
     {"*** ERROR => NiILocalCheck: NiILHInit failed (rc=-7) [nixxlh"},
     ""},
    {"NameTooLong",
     1,
     nullptr,
     [] {},
     [] {
         // The size passed counts, not the size of the array: 5 is too small for a five-letter
         // name although 8 units are there.
         VUN_UTF16 buf[8];
         return NiIGetLocalName(buf, 5);
     },
     NIETOO_SMALL,
     {"*** ERROR => NiIGetLocalName: buffer too small (5<=5) [nixxlh"},
     "NiIGetLocalName: 5<=5"},
    {"NoBuffer",
     1,
     nullptr,
     [] {},
     [] {
         // The marks show whether a size of 0 is respected. If either is overwritten, even by a
         // terminator, the case returns 99, which cannot match the expected code.
         VUN_UTF16 buf[2] = {u'x', u'y'};
         int rc = NiIGetLocalName(buf, 0);
         return buf[0] == u'x' && buf[1] == u'y' ? rc : 99;
     },
     NIETOO_SMALL,
     {"*** ERROR => NiIGetLocalName: buffer too small (0<=5) [nixxlh"},
     "NiIGetLocalName: 0<=5"},
};

// GoogleTest finds this by its name and prints the case with it; otherwise a failure would show
// the struct as raw bytes.
void PrintTo(const LocalLineCase& c, std::ostream* os) { *os << c.name; }

// Takes restart() and the clean-up from LocalCheck and adds the table case as parameter.
class LocalLines : public LocalCheck, public ::testing::WithParamInterface<LocalLineCase> {};

TEST_P(LocalLines, AtTheirLevel) {
    const LocalLineCase& c = GetParam();
    for (int level : {c.level, c.level - 1}) {
        SCOPED_TRACE("trace level " + std::to_string(level));
        // Both levels run inside one test with one fixture, so the second round must lose the
        // list, failure code and host name that the first one arranged.
        dns().clear();
        restart(c.period);
        c.arrange();
        // Opened after the start and the arrangement, so their own lines do not get into the text
        // that is searched.
        vuntest::TraceFile trace(level);
        // Without this, error information from an earlier call could stand where a case expects
        // none.
        ErrClear();
        EXPECT_EQ(c.act(), c.result);
        EXPECT_EQ(errDetail(), c.detail);
        const std::string text = trace.TextWithoutThreadIds();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // At level 0 nothing is shown; from 1 on tagged lines are, and plain ones once the
            // level reaches the case's own.
            const bool shown = level >= 1 && (line.rfind("*** ", 0) == 0 || level >= c.level);
            size_t found = text.find(line, at);
            EXPECT_EQ(found != std::string::npos, shown) << line << " in\n" << text;
            // The next search starts behind this match, which enforces the order of the lines. An
            // absent line leaves the position as it was.
            if (found != std::string::npos) at = found + line.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LocalLines, ::testing::ValuesIn(kLocalLines),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle's own trace stream receives the check's lines.
TEST_F(LocalCheck, LinesGoToTheStreamGiven) {
    dns().interfaces = {addr("10.99.0.1"), addr("fe80::1")};
    restart(nullptr);
    // The check takes the address of this atomic handle; the second TraceFile below attaches its
    // stream to it.
    std::atomic<TRACE_HANDLE> own{nullptr};
    // Runs at the same level as the handle's stream, so lines missing here were sent elsewhere and
    // not just filtered out.
    vuntest::TraceFile process(3);
    vuntest::TraceFile handle(own, 3);
    for (const char* a : {"127.0.0.1", "10.99.0.1", "fe80::1"}) {
        NI_NODEADDR n = addr(a);
        EXPECT_EQ(NiILocalCheck(&n, &own, 0), 1) << a;
    }
    NI_NODEADDR other = addr("192.0.2.77");
    dns().interfaces.push_back(other);
    // The list was cached by the loop above. Without the flush the new address would be missing
    // from it, and the check would end before the bind test whose line is expected.
    NiIFlushLocalCheckCache();
    EXPECT_EQ(NiILocalCheck(&other, &own, 1), 0);
    const std::string text = handle.TextWithoutThreadIds();
    for (const char* line :
         {"NiILocalCheck: local loopback address: 127.0.0.1\n", "Refreshing list of local addresses\n",
          "NiILocalCheck: 10.99.0.1 -> is a local", "found 2 addresses\n", "[1] fe80::1\n",
          "-> addr found -> local addr\n", "NiIBindLocalCheck: SiBind failed (sirc="})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    // The counterpart of the search above: the lines must go to the given stream instead of the
    // process trace, not to both.
    EXPECT_EQ(process.TextWithoutThreadIds().find("NiILocalCheck"), std::string::npos)
        << process.TextWithoutThreadIds();
}

// socket() refuses AF_INET6 with EAFNOSUPPORT from here on, as on a host
// without IPv6; everything else passes.
bool refuseIPv6Sockets() { return vuntest::RefuseSyscall(__NR_socket, 0, AF_INET6, EAFNOSUPPORT); }

// Runs in the forked child: reports each failed check on stderr.
void checksWithoutIPv6Sockets() {
    // Counts failures by hand, because the parent sees the child's exit code and stderr but not
    // its GoogleTest results.
    int failed = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) fprintf(stderr, "failed: %s\n", what), ++failed;
    };
    // A seccomp filter cannot be taken off a process again, which is why this runs in a child that
    // ends afterwards.
    if (!refuseIPv6Sockets()) {
        fprintf(stderr, "seccomp filter refused: %s\n", strerror(errno));
        _exit(1);
    }
    // Proves that the filter works and is narrow: IPv6 sockets fail with the intended errno while
    // IPv4 ones still open. Otherwise the checks below could pass for another reason.
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    expect(s6 < 0 && errno == EAFNOSUPPORT, "socket(AF_INET6) fails with EAFNOSUPPORT");
    int s4 = socket(AF_INET, SOCK_DGRAM, 0);
    expect(s4 >= 0, "socket(AF_INET) still works");
    if (s4 >= 0) close(s4);
    NI_NODEADDR listed = addr("fd00::1");
    // The list alone needs no IPv6 socket, so the same address counts as local here and fails
    // below when the bind test is added.
    expect(NiILocalCheck(&listed, nullptr, 0) == 1, "listed, no bind test: local");
    ErrClear();
    vuntest::TraceFile trace(1);
    expect(NiILocalCheck(&listed, nullptr, 1) == 0, "bind test without IPv6 sockets: not local");
    expect(trace.TextWithoutThreadIds().find("*** ERROR => NiIBindLocalCheck: SiSocket failed (sirc=") !=
               std::string::npos,
           "the error line names the socket");
    // ERR_FLD_RC holds the code as decimal text, hence the comparison with a string.
    expect(errRc() == std::to_string(NIEINTERN), "NIEINTERN information");
    expect(errDetail().find("NiIBindLocalCheck: SiSocket failed") != std::string::npos,
           "detail names the socket");
    // Leaves at once, without the destructors and exit handlers the child shares with the test
    // program.
    _exit(failed == 0 ? 0 : 1);
}

TEST_F(LocalCheck, WithoutIPv6SocketsAnIPv6AddressIsNotLocal) {
    // Set before the child starts, which then checks against this same list.
    dns().interfaces = {addr("fd00::1")};
    restart(nullptr);
    EXPECT_EXIT(checksWithoutIPv6Sockets(), ::testing::ExitedWithCode(0), "");
}

// This host's real interfaces: an address configured here is local with the
// bind test as confirmation; a documentation address is not.
TEST(LocalCheckReal, OwnAddressesAndOthers) {
    // Takes the fake away, so the interface query reaches the system. For the same reason this is
    // a plain TEST and not one of the fixture, which would install the fake.
    vun::names::setResolver(nullptr);
    NiILHRelease();
    unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
    ASSERT_EQ(NiILHInit(), 0);
    NiIFlushLocalCheckCache();
    ifaddrs* ifs = nullptr;
    ASSERT_EQ(getifaddrs(&ifs), 0);
    NI_NODEADDR own{};
    bool found = false;
    for (ifaddrs* i = ifs; i != nullptr && !found; i = i->ifa_next) {
        // getifaddrs() may return entries without an address, so the pointer is tested before the
        // family.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // The top byte in host order is 127 for loopback. Such an address is accepted without the
        // list and would prove nothing about it.
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        // Builds the IPv4-mapped form: the constant supplies the prefix, and the four address
        // bytes go to 12 to 15 in network order, as they are.
        own = NI_ADDR_ANY_I4_INIT;
        memcpy(own.addr + 12, &sin->sin_addr, 4);
        found = true;
    }
    freeifaddrs(ifs);
    NI_NODEADDR other = addr("192.0.2.77");
    EXPECT_EQ(NiILocalCheck(&other, nullptr, 1), 0);
    EXPECT_EQ(NiILocalCheck(&other, nullptr, 0), 0);
    // Comes after the two negative checks, so those are made even on a host that has nothing but
    // loopback.
    if (!found) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
    EXPECT_EQ(NiILocalCheck(&own, nullptr, 1), 1);
    EXPECT_EQ(NiILocalCheck(&own, nullptr, 0), 1);
    NiILHRelease();
}

// In a network namespace of its own (child process): addresses on one end of a veth pair
// interface are local, others are not, also with ip_nonlocal_bind set.
void inNamespace(const std::string&) {
    // Set in the child, so the parent's copy keeps its value.
    NI_USE_IP_PROTO = 6;
    vun::names::setResolver(nullptr);
    NiILHRelease();
    unsetenv("VUN_NI_LOCAL_CHECK_CACHE");
    NS_CHECK(NiILHInit() == 0);
    NiIFlushLocalCheckCache();
    // Asks with the bind test, so an address has to be in the list and bindable as well.
    auto local = [](const char* a) {
        NI_NODEADDR n = addr(a);
        return NiILocalCheck(&n, nullptr, 1);
    };
    NS_CHECK(local("10.99.0.1") == 1);
    NS_CHECK(local("fd00::1") == 1);
    NS_CHECK(local("fe80::1234") == 1);
    // Differs from the configured link-local address in the last digit alone, so matching the fe80
    // prefix is not enough.
    NS_CHECK(local("fe80::1235") == 0);
    NS_CHECK(local("10.99.0.2") == 0);
    NS_CHECK(local("fd00::2") == 0);
    // With non-local binds allowed the bind test succeeds everywhere; the list decides.
    if (system("sysctl -q -w net.ipv4.ip_nonlocal_bind=1 net.ipv6.ip_nonlocal_bind=1") == 0) {
        NS_CHECK(local("10.99.0.2") == 0);
        NS_CHECK(local("fd00::2") == 0);
        NS_CHECK(local("10.99.0.1") == 1);
    }
    // A new address is seen once the refresh period has passed.
    NS_CHECK(system("ip addr add 10.99.0.3/24 dev veth0") == 0);
    // 4 seconds exceed the default period of 3, so the next check reads the interfaces again.
    vun::names::advanceClockForTest(4);
    NS_CHECK(local("10.99.0.3") == 1);
    // Starts with a command that succeeds, so each addition can be appended with "&&" and one
    // failure makes the whole line fail.
    std::string cmd = "true";
    for (int i = 10; i < 110; ++i) cmd += " && ip addr add 10.98.0." + std::to_string(i) + "/32 dev veth0";
    NS_CHECK(system(cmd.c_str()) == 0);
    vun::names::advanceClockForTest(4);
    NS_CHECK(local("10.98.0.109") == 1);
    NS_CHECK(NiILocalCheckCapacityForTest() == 128);
}

TEST(LocalCheckNamespace, VethAddresses) {
    // The peer is up because a veth end has no carrier without it. "nodad" skips duplicate address
    // detection, so the IPv6 addresses can be bound at once instead of staying tentative for a
    // while.
    NsSetup setup{
        "",
        "ip link add veth0 type veth peer name peer0 && ip link set peer0 up && ip link set veth0 up && "
        "ip addr add 10.99.0.1/24 dev veth0 && ip -6 addr add fd00::1/64 dev veth0 nodad && "
        "ip -6 addr add fe80::1234/64 dev veth0 nodad",
        {}};
    runInNamespaces(setup, inNamespace);
}

}  // namespace
