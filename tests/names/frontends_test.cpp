// The process's two caches: start, release, the lookup front ends, the
// setters, the dump and the public name calls, against a controlled resolver.
#include <unistd.h>

#include <thread>

#include "fake_resolver.h"
#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "support/trace_file.h"

using namespace names_test;
using vuntest::TraceFile;

namespace {

using Mode = NiLookupMode;
using Fam = NiProtoFam;

// Caches started fresh for each test with the given IP usage.
class FrontEnds : public ::testing::Test {
protected:
    // As a member it outlives TearDown, so the caches are released while the fake resolver is
    // still installed. It is built once per test: a second start() in the same test keeps the
    // tables and counters.
    UseFakeDns fake;
    // Releases first because a second start is refused, and sets the IP usage before the start
    // because the kind of host cache depends on it. The variable is removed so that the caller's
    // environment cannot switch the caches off.
    void start(int ipProto) {
        NiIHSBufRelease();
        NI_USE_IP_PROTO = ipProto;
        unsetenv("VUN_NI_CACHE_DISABLED");
        ASSERT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), 0);
    }
    void TearDown() override {
        NiIHSBufRelease();
        NI_USE_IP_PROTO = 0;
    }
};

// A positive life time of 0 becomes 86400 seconds, one day, which is also the upper limit. Flag 1
// reads the life time of found hosts, 2 and 4 the other two host life times.
TEST_F(FrontEnds, StartClampsLifeTimesAndRefusesASecondStart) {
    start(6);
    unsigned v = 0;
    EXPECT_EQ(NiIGetHSBufIndexSize(), 100u);
    EXPECT_EQ(NiIGetHBufTimeout(&v, 1), 0);
    EXPECT_EQ(v, 86400u);
    EXPECT_EQ(NiIGetHBufTimeout(&v, 2), 0);
    EXPECT_EQ(v, 600u);
    EXPECT_EQ(NiIGetHBufTimeout(&v, 4), 0);
    EXPECT_EQ(v, 600u);
    // Flag 3 is 1 and 2 together: the 86400 of flag 1 is overwritten by the 600 of flag 2.
    EXPECT_EQ(NiIGetHBufTimeout(&v, 3), 0);
    EXPECT_EQ(v, 600u) << "the last flag read wins";
    NIHIMPL* before = NiIHostCache();
    // The arguments differ from those of the first start, so a refused call that still changed
    // something would show in the size of 100 checked below.
    EXPECT_EQ(NiIHSBufInit(5, 1, 1, 1, 1, 1, 1), NIECALL);
    EXPECT_EQ(errDetail(), "NiIHSBufInit: already initialized");
    EXPECT_EQ(NiIHostCache(), before);
    EXPECT_EQ(NiIGetHSBufIndexSize(), 100u);
    EXPECT_NE(dynamic_cast<NIHIMPL_LINEAR6*>(before), nullptr);

    NiIHSBufRelease();
    // 86401 is one second above the limit and is cut to 86400.
    ASSERT_EQ(NiIHSBufInit(10, 86401, 86401, 0, 86400, 0, 0), 0);
    EXPECT_EQ(NiIGetHBufTimeout(&v, 1), 0);
    EXPECT_EQ(v, 86400u);
    EXPECT_EQ(NiIGetHBufTimeout(&v, 2), 0);
    EXPECT_EQ(v, 86400u);
    EXPECT_EQ(NiIGetHBufTimeout(&v, 4), 0);
    EXPECT_EQ(v, 0u) << "a negative life time of 0 stays 0";

    // The setter refuses the value that the start silently cuts down.
    EXPECT_EQ(NiISetHBufTimeout(86401, 1), NIEINVAL);
    EXPECT_EQ(NiISetHBufTimeout(600, 8), NIEINVAL);
    EXPECT_EQ(NiIGetHBufTimeout(nullptr, 1), NIEINVAL);
    EXPECT_EQ(NiSetHostBufTimeout(-1), NIEINVAL);
    EXPECT_EQ(NiSetHostBufTimeoutInvalid(0), 0);
    EXPECT_EQ(NiGetHostBufTimeoutInvalid(&v), 0);
    EXPECT_EQ(v, 0u);
}

// NiIHSBufInit2 takes caches that are already initialised, so their size of 7 is kept. The test
// does not delete the two objects and leaves the pointers alone after the release.
TEST_F(FrontEnds, CallerMadeCachesAreInstalledAsTheyAre) {
    NiIHSBufRelease();
    auto* host = new NIHIMPL_LINEAR;
    auto* serv = new NISIMPL_LINEAR;
    ASSERT_EQ(host->init(7, 86400, 600, 600), 0);
    ASSERT_EQ(serv->init(7, 86400, 600, 600), 0);
    ASSERT_EQ(NiIHSBufInit2(host, serv), 0);
    EXPECT_EQ(NiIHostCache(), host);
    EXPECT_EQ(NiIGetHSBufIndexSize(), 7u);
    // Installed caches block both ways of starting, not just the one that was used.
    EXPECT_EQ(NiIHSBufInit2(host, serv), NIECALL);
    EXPECT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), NIECALL);
    NiIHSBufRelease();
    EXPECT_EQ(NiIHostCache(), nullptr);
}

// These calls report NIECALL and do not start the caches themselves. The two getters without an
// error code give 0 and a null pointer instead.
TEST_F(FrontEnds, CallsBeforeTheStart) {
    NiIHSBufRelease();
    // 77 is a marker: finding it again proves that the failed getter did not write its output.
    unsigned v = 77;
    EXPECT_EQ(NiIGetHBufTimeout(&v, 1), NIECALL);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(errDetail(), "NiIGetHBufTimeout: not initialized");
    EXPECT_EQ(NiGetHostBufTimeout(&v), NIECALL);
    EXPECT_EQ(NiSetHostBufTimeout(5), NIECALL);
    EXPECT_EQ(NiISetHSBufIndexSize(5), NIECALL);
    EXPECT_EQ(NiIGetHSBufIndexSize(), 0u);
    EXPECT_EQ(NiIHSBufFlush(), NIECALL);
    EXPECT_EQ(NiIGetHSBufTimeFunc(), nullptr);
}

// The value is judged by its leading number: "01" and "1x" count as 1 and disable, "2" and the
// empty text do not. A disabled start still succeeds, but with 0 entries.
TEST_F(FrontEnds, CacheDisabledByTheEnvironment) {
    struct {
        const char* value;
        unsigned entries;
    } cases[] = {{"1", 0}, {"01", 0}, {"1x", 0}, {"2", 100}, {"", 100}};
    for (auto& c : cases) {
        NiIHSBufRelease();
        setenv("VUN_NI_CACHE_DISABLED", c.value, 1);
        ASSERT_EQ(NiIHSBufInit(100, 0, 600, 600, 0, 600, 600), 0);
        EXPECT_EQ(NiIGetHSBufIndexSize(), c.entries) << c.value;
    }
    // The environment belongs to the whole process, and not every test goes through start(), which
    // also removes the variable.
    unsetenv("VUN_NI_CACHE_DISABLED");
}

// A numeric text is decided without the resolver. It can still be refused, either because the
// family asked for does not fit or because IPv6 is not in use.
TEST_F(FrontEnds, NodeAddrNumericTexts) {
    start(2);
    NI_NODEADDR a;
    EXPECT_EQ(NiIGetNodeAddr(u"10.1.2.3", Fam::Unspec, &a, Mode::Cached, nullptr), 0);
    EXPECT_EQ(hex(a), hex(addr("10.1.2.3")));
    EXPECT_EQ(NiIGetNodeAddr(u"127.0.0.1", Fam::IPv6, &a, Mode::Cached, nullptr), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiIGetNodeAddr: invalid IPv6 address passed (127.0.0.1)");
    EXPECT_EQ(NiIGetNodeAddr(u"::1", Fam::Unspec, &a, Mode::Cached, nullptr), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiIGetNodeAddr: invalid address passed (::1) IPv6 not active");
    EXPECT_EQ(dns().byName, 0);
    start(6);
    EXPECT_EQ(NiIGetNodeAddr(u"::1", Fam::IPv4, &a, Mode::Cached, nullptr), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiIGetNodeAddr: invalid IPv4 address passed (::1)");
    EXPECT_EQ(NiIGetNodeAddr(u"fd00::5", Fam::Unspec, &a, Mode::Cached, nullptr), 0);
    EXPECT_EQ(dns().byName, 0) << "numeric texts touch no cache";

    // Begins like a number but is none, so it goes on to the name lookup. The failed numeric
    // attempt must not leave its error information behind after the success.
    dns().hosts["1host"] = {addr("10.9.9.9")};
    EXPECT_EQ(NiIGetNodeAddr(u"1host", Fam::Unspec, &a, Mode::Cached, nullptr), 0);
    EXPECT_EQ(hex(a), hex(addr("10.9.9.9")));
    EXPECT_EQ(errDetail().find("NiStrToAddrMask"), std::string::npos)
        << "the parser's error information is gone";
}

// The name resolves, but only to IPv4, so asking for IPv6 ends as unknown host. The detail text
// gives the reason while the error text names the host.
TEST_F(FrontEnds, FamilyOfTheAnswer) {
    start(2);
    dns().hosts["v4only.test"] = {addr("10.99.0.5")};
    NI_NODEADDR a;
    EXPECT_EQ(NiIGetNodeAddr(u"v4only.test", Fam::IPv6, &a, Mode::Cached, nullptr), NIEHOST_UNKNOWN);
    EXPECT_EQ(errDetail(), "NiIGetNodeAddr: only IPv4 addresses available");
    EXPECT_EQ(narrow(ErrGetFld(ERR_FLD_ERROR)), "hostname 'v4only.test' unknown");
}

TEST_F(FrontEnds, HostNameSpecialCasesAndFailures) {
    start(2);
    VUN_UTF16 buf[64];
    // "localhost" has 9 characters and needs a tenth unit for the closing zero, so a length of 9
    // fails and 10 is just enough.
    EXPECT_EQ(NiIGetHostName(nullptr, buf, 9, 0, Mode::Cached, nullptr), NIETOO_SMALL);
    EXPECT_EQ(errDetail(), "NiIGetHostName: buffer too small (9<9)");
    EXPECT_EQ(NiIGetHostName(nullptr, buf, 10, 0, Mode::Cached, nullptr), 0);
    EXPECT_EQ(narrow(buf), "localhost");
    // The any-address is printed as a number without a reverse lookup, which the count of 0 below
    // confirms.
    NI_NODEADDR any = NI_ADDR_ANY_I4_INIT;
    EXPECT_EQ(NiIGetHostName(&any, buf, 64, 0, Mode::Cached, nullptr), 0);
    EXPECT_EQ(narrow(buf), "0.0.0.0");
    EXPECT_EQ(dns().byAddr, 0);
    NI_NODEADDR a = addr("10.7.7.7");
    // The return code reports the failure, yet the buffer holds the numeric text, so a caller can
    // print it either way.
    EXPECT_EQ(NiIGetHostName(&a, buf, 64, 0, Mode::Cached, nullptr), NIEHOST_UNKNOWN);
    EXPECT_EQ(narrow(buf), "10.7.7.7") << "the numeric text stays";
    EXPECT_EQ(NiAddrToHost2(&a, buf, 64), NIEHOST_UNKNOWN);
    EXPECT_EQ(narrow(buf), "10.7.7.7");
}

// NiIGetServNo delivers the port in network byte order, hence htons(3300), while NiServToNo
// delivers host order, hence the plain 7 and 3299.
TEST_F(FrontEnds, ServiceNumbersAndNames) {
    start(2);
    unsigned short p = 1;
    EXPECT_EQ(NiIGetServNo(u"3300", &p, Mode::Cached, nullptr), 0);
    EXPECT_EQ(p, htons(3300));
    EXPECT_EQ(NiIGetServNo(u"0", &p, Mode::Cached, nullptr), 0);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(dns().servName, 0);
    // 65536 does not fit in 16 bits and the other two are not plain numbers, so all three are
    // looked up as names. Three different texts give three resolver calls.
    for (const char16_t* t : {u"65536", u"33a", u"-1"})
        EXPECT_EQ(NiIGetServNo(t, &p, Mode::Cached, nullptr), NIESERV_UNKNOWN);
    EXPECT_EQ(dns().servName, 3) << "went to the cache";

    unsigned short port = 0;
    // The limit counts the closing zero: 31 characters pass, 32 are refused before any lookup.
    std::u16string n31(31, u'a'), n32(32, u'a');
    dns().services[narrow(n31.c_str())] = 7;
    EXPECT_EQ(NiServToNo(n31.c_str(), &port), 0);
    EXPECT_EQ(port, 7);
    EXPECT_EQ(NiServToNo(n32.c_str(), &port), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiServToNo: parameter invalid (strlenU(pServName) >= NI_MAX_SERVNAME_LEN)");
    int before = dns().servName;
    EXPECT_EQ(NiServToNo(u"3299", &port), 0);
    EXPECT_EQ(port, 3299);
    EXPECT_EQ(dns().servName, before);

    VUN_UTF16 buf[32];
    // With this parameter on, port 3300 gets a name although the service table has no entry for
    // it. With it off, 3301 stays unknown and the buffer holds its digits.
    ni_params.autoResolvePorts = 1;
    EXPECT_EQ(NiNoToServ2(3300, buf, 32), 0);
    EXPECT_EQ(narrow(buf), "vungw00");
    ni_params.autoResolvePorts = 0;
    EXPECT_EQ(NiNoToServ2(3301, buf, 32), NIESERV_UNKNOWN);
    EXPECT_EQ(narrow(buf), "3301");
    // ni_params is shared by the whole process, so the setting is put back to 1 for the tests that
    // follow.
    ni_params.autoResolvePorts = 1;
}

// len is the buffer size on entry and the units written, closing zero included, on return. done
// tells whether the whole dump fitted; a short buffer is no error.
TEST_F(FrontEnds, PrintBufShortBuffersAndRestart) {
    start(2);
    dns().hosts["a.test"] = {addr("10.0.0.1")};
    dns().hosts["b.test"] = {addr("10.0.0.2")};
    NI_NODEADDR a;
    ASSERT_EQ(NiHostToAddr(u"a.test", &a), 0);
    ASSERT_EQ(NiHostToAddr(u"b.test", &a), 0);
    std::vector<VUN_UTF16> buf(4096);
    int len = 4096;
    unsigned char done = 0;
    ASSERT_EQ(NiHBufPrintBuf(buf.data(), &len, &done), 0);
    EXPECT_EQ(done, 1);
    std::string full = narrow(buf.data());
    EXPECT_EQ(static_cast<size_t>(len), full.size() + 1);
    EXPECT_EQ(full.rfind(std::string(45, '-') + "\n#   status  t address IPv4    hostname\n", 0), 0u) << full;
    EXPECT_NE(full.find("a.test"), std::string::npos);
    EXPECT_NE(full.find("#   status  port        service\n"), std::string::npos);

    // Two rules of 45 dashes, their two line ends and the 39 units of the title line make 131.
    size_t header =
        std::string(45, '-').size() * 2 + 2 + std::string("#   status  t address IPv4    hostname\n").size();
    // 136 units hold the header but no entry line, since 5 are left. The result is the header
    // alone: 131 units and the zero, so len comes back as 132.
    len = static_cast<int>(header + 5);
    ASSERT_EQ(NiHBufPrintBuf(buf.data(), &len, &done), 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(static_cast<size_t>(len), header + 1) << "units written + 1";
    len = 10;
    ASSERT_EQ(NiHBufPrintBuf(buf.data(), &len, &done), 0);
    EXPECT_EQ(len, 0) << "the header does not fit";
    // No position is carried over from the dumps cut short above: a large buffer gets the complete
    // text again.
    len = 4096;
    ASSERT_EQ(NiHBufPrintBuf(buf.data(), &len, &done), 0);
    EXPECT_EQ(narrow(buf.data()), full) << "starts again from entry 0";
    len = -1;
    EXPECT_EQ(NiHBufPrintBuf(buf.data(), &len, &done), NIEINVAL);

    // A mode the caches refuse fails at the first line, host or service.
    dns().services["svc"] = 3456;
    unsigned short port = 0;
    ASSERT_EQ(NiServToNo(u"svc", &port), 0);
    const std::string servHeader =
        "\n" + std::string(39, '-') + "\n#   status  port        service\n" + std::string(39, '-') + "\n";
    // The first round fails at a host line. The second empties only the host cache, so the host
    // part is just its header and the first line to fail is the service line.
    for (bool hostEntries : {true, false}) {
        if (!hostEntries) {
            ASSERT_EQ(NiIHostCache()->flush(), 0);
        }
        TraceFile trace(1);
        len = 4096;
        EXPECT_EQ(NiHBufPrintBufInternal(buf.data(), &len, &done, 4), NIEINVAL);
        // The number in the message is the room left when the line was tried: 4096 less the host
        // header of 131 is 3965. In the second round the service header is taken off as well.
        const std::string line = hostEntries ? "*** ERROR => NiHBufPrintBuf: dumpHostLine failed (rc=-8; " +
                                                   std::to_string(4096 - header) + ")"
                                             : "*** ERROR => NiHBufPrintBuf: dumpServLine failed (rc=-8; " +
                                                   std::to_string(4096 - header - servHeader.size()) + ")";
        EXPECT_NE(trace.Text().find(line), std::string::npos) << trace.Text();
    }
}

// Each section ends with a line holding "*". Only the start of the text is compared, because the
// flush time after the process id changes from run to run.
TEST_F(FrontEnds, GetAllListsBothCachesThePidAndTheFlushTime) {
    start(6);
    dns().hosts["a.test"] = {addr("fd00::1")};
    dns().services["svc"] = 99;
    NI_NODEADDR a;
    ASSERT_EQ(NiHostToAddr(u"a.test", &a), 0);
    unsigned short p;
    ASSERT_EQ(NiServToNo(u"svc", &p), 0);
    // Must be null on entry; the call allocates the text and the caller releases it with free().
    VUN_UTF16* data = nullptr;
    int len = 0;
    ASSERT_EQ(NiHSBufGetAll(&data, &len), 0);
    ASSERT_NE(data, nullptr);
    std::string text = narrow(data);
    EXPECT_EQ(static_cast<size_t>(len), text.size() + 1);
    EXPECT_EQ(text.rfind("0\tVALID\tA\t~\tfd00::1\ta.test\n*\n0\tVALID\t99\tsvc\n*\n" +
                             std::to_string(getpid()) + "\n*\n",
                         0),
              0u)
        << text;
    // data still points to the first text, so the call is refused. The pointer is left alone,
    // which is why the free() below releases that text.
    EXPECT_EQ(NiHSBufGetAll(&data, &len), NIEINVAL);
    EXPECT_EQ(errDetail(), "NiHSBufGetAll: parameter invalid (*ppData != NULL)");
    free(data);
}

std::atomic<unsigned> fakeMicros{0};
// The addition returns the new value, so two readings in a row are always 2,500,000 microseconds
// apart and the test need not wait.
unsigned steppingClock() { return fakeMicros += 2500000; }  // 2.5 s per reading

TEST_F(FrontEnds, SlowLookupsAreTracedWithTheInstalledClock) {
    start(2);
    dns().hosts["slow.test"] = {addr("10.0.0.1")};
    // The limit is in milliseconds: the 2500 measured are above 1000, so even a successful lookup
    // is traced.
    ASSERT_EQ(NiISetHSBufTraceLimit(1000), 0);
    ASSERT_EQ(NiISetHSBufTimeFunc(reinterpret_cast<void*>(&steppingClock)), 0);
    EXPECT_EQ(NiIGetHSBufTimeFunc(), reinterpret_cast<void*>(&steppingClock));
    TraceFile trace(1);
    NI_NODEADDR a;
    ASSERT_EQ(NiHostToAddr(u"slow.test", &a), 0);
    EXPECT_NE(
        trace.Text().find("NiHLGetNodeAddr: to get 'slow.test' succeeded in 2500ms (tl=1000ms; MT; UC)"),
        std::string::npos)
        << trace.Text();
}

// The values after /P/ and /W/ are replaced by "***" while hosts and port stay readable. The last
// check searches the whole trace, so a secret in some other line would fail too.
TEST_F(FrontEnds, RouteStringsReachTheTraceMasked) {
    start(2);
    TraceFile trace(2);
    NI_NODEADDR a;
    EXPECT_EQ(NiHostToAddr(u"/H/gw.test/S/3300/P/secret1/H/host2/W/secret2", &a), NIEHOST_UNKNOWN);
    std::string text = trace.Text();
    EXPECT_NE(text.find("NiHostToAddr: hostname  '/H/gw.test/S/3300/P/***/H/host2/W/***' unknown"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(FrontEnds, PublicHostCalls) {
    start(2);
    dns().hosts["h.test"] = {addr("10.0.0.1")};
    dns().hosts["/h/lower"] = {addr("10.0.0.2")};
    NI_NODEADDR a;
    // Sets known error information first; finding "before" afterwards proves that refusing a route
    // string leaves it alone.
    ErrSet(u"X", 1, u"m", 1, u"t", -1, u"before");
    EXPECT_EQ(NiHostToAddr(u"/H/gw.test/S/3300/P/secret", &a), NIEHOST_UNKNOWN);
    EXPECT_EQ(errDetail(), "before") << "no error information";
    // The route prefix is case-sensitive: "/h/" is an ordinary host name and is looked up.
    EXPECT_EQ(NiHostToAddr(u"/h/lower", &a), 0);
    // 255 characters is the longest host name accepted; 256 is refused as a parameter error even
    // though it might be resolvable.
    std::u16string n255(255, u'x'), n256(256, u'x');
    dns().hosts[narrow(n255.c_str())] = {addr("10.0.0.3")};
    EXPECT_EQ(NiHostToAddr(n255.c_str(), &a), 0);
    EXPECT_EQ(NiHostToAddr(n256.c_str(), &a), NIEINVAL);
    for (int proto : {1, 8}) EXPECT_EQ(NiHostToAddr2(u"h.test", proto, &a), NIEINVAL);
    EXPECT_EQ(NiHostToAddr2(u"h.test", 6, &a), 0);

    NI_NODEADDR* list = nullptr;
    unsigned count = 9;
    dns().hosts["localhost"] = {addr("127.0.0.1")};
    // Protocol 4 asks for IPv6 only and localhost has just an IPv4 address here. The count goes
    // from the preset 9 to 0 and no array is handed out.
    EXPECT_EQ(NiHostToAddr3(u"localhost", 4, &list, &count), NIEHOST_UNKNOWN);
    EXPECT_EQ(errDetail(), "NiHostToAddr3: no IP address available");
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    dns().hosts["two.test"] = {addr("10.0.0.1"), addr("10.0.0.2")};
    // On success the array is allocated for the caller, who must free it.
    EXPECT_EQ(NiHostToAddr3(u"two.test", 0, &list, &count), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 2u);
    free(list);
}

// A single colon separates host and service. An IPv6 address with a port needs square brackets,
// because a text with several colons and no brackets is taken as host only.
TEST_F(FrontEnds, StrToAddrAndPort) {
    start(6);
    dns().hosts["gw.test"] = {addr("10.99.0.5")};
    NI_NODEADDR a, m;
    unsigned short port = 1;
    EXPECT_EQ(NiStrToAddrAndPort(u"gw.test:3300", &a, &m, &port), 0);
    EXPECT_EQ(hex(a), hex(addr("10.99.0.5")));
    EXPECT_EQ(hex(m), hex(prefixMask(128))) << "a host name gives an all-ones mask";
    EXPECT_EQ(port, 3300);
    EXPECT_EQ(NiStrToAddrAndPort(u"[::1]:3300", &a, nullptr, &port), 0);
    EXPECT_EQ(hex(a), hex(addr("::1")));
    EXPECT_EQ(port, 3300);
    EXPECT_EQ(NiStrToAddrAndPort(u"::1", &a, nullptr, &port), 0);
    EXPECT_EQ(hex(a), hex(addr("::1")));
    EXPECT_EQ(port, 0) << "several colons: all host";
    // IPv4 addresses are held in mapped form behind 96 fixed bits, so /8 becomes a prefix of 96 +
    // 8 = 104.
    EXPECT_EQ(NiStrToAddrAndPort(u"10.0.0.0/8:vungw01", &a, &m, &port), 0);
    EXPECT_EQ(hex(m), hex(prefixMask(104)));
    EXPECT_EQ(port, 3301);

    // Address and port are preset to known values before each refused text, so a partial result
    // would be noticed. This matters for "gw.test:nosuch", where the host alone is valid.
    NI_NODEADDR keep = addr("9.9.9.9");
    struct {
        const char16_t* text;
        NI_NODEADDR* mask;
        int rc;
        const char* detail;
    } refused[] = {
        {u"::1]", nullptr, NIEINVAL, "NiStrToAddrAndPort: invalid square brackets in '::1]'"},
        {u"[::1]x", nullptr, NIEINVAL, "NiStrToAddrAndPort: invalid service in '[::1]x'"},
        {u"*", nullptr, NIEINVAL, "NiStrToAddrAndPort: wildcard host '*'"},
        {u"", nullptr, NIEINVAL, "NiStrToAddrAndPort: invalid string length of '' (0)"},
        {u"gw.test:nosuch", nullptr, NIESERV_UNKNOWN, nullptr},
        {u"nohost.test:3300", nullptr, NIEHOST_UNKNOWN, nullptr},
    };
    for (auto& r : refused) {
        a = keep;
        port = 77;
        EXPECT_EQ(NiStrToAddrAndPort(r.text, &a, r.mask, &port), r.rc) << narrow(r.text);
        // No detail is listed for failed lookups; for those only the return code and the outputs
        // are compared.
        if (r.detail != nullptr) {
            EXPECT_EQ(errDetail(), r.detail);
        }
        EXPECT_EQ(hex(a), hex(keep)) << "outputs untouched";
        EXPECT_EQ(port, 77);
    }
    // The same wildcard is refused above without a mask pointer: "every address" can only be
    // expressed through the mask.
    EXPECT_EQ(NiStrToAddrAndPort(u"*:3300", &a, &m, &port), 0);
    EXPECT_EQ(hex(a), hex(NI_ADDR_ANY_I6_INIT));
    EXPECT_EQ(hex(m), hex(NI_NODEADDR{})) << "with IPv6 in use, every address";
    start(2);
    EXPECT_EQ(NiStrToAddrAndPort(u"*", &a, &m, &port), 0);
    EXPECT_EQ(hex(a), hex(NI_ADDR_ANY_I4_INIT));
    EXPECT_EQ(hex(m), hex(prefixMask(96))) << "every IPv4-mapped address";
    NI_NODEADDR any4 = addr("10.1.2.3"), v6 = addr("fd00::1");
    EXPECT_EQ(NiAddrMatch(&any4, &a, &m), 1);
    EXPECT_EQ(NiAddrMatch(&v6, &a, &m), 0);
}

// The result is the number of leading bits that two addresses share, out of 128, so a larger value
// means closer. A failed lookup gives -1.
TEST_F(FrontEnds, GuessDistance) {
    start(2);
    dns().hosts["a.test"] = {addr("10.1.2.3")};
    dns().hosts["b.test"] = {addr("10.1.3.3")};
    EXPECT_EQ(NiGuessDistance(u"a.test", u"a.test"), 128);
    // After the 96 mapped bits, 10.1 gives 16 more. The third bytes, 2 and 3, differ only in their
    // last bit and add 7, so 23 in all.
    EXPECT_EQ(NiGuessDistance(u"a.test", u"b.test"), 96 + 23);
    TraceFile trace(1);
    EXPECT_EQ(NiGuessDistance(u"a.test", u"nosuch.test"), -1);
    EXPECT_NE(trace.Text().find("*** ERROR => NiGuessDistance: NiHostToAddr failed (rc=-2)"),
              std::string::npos)
        << trace.Text();
}

TEST_F(FrontEnds, TransConversions) {
    NI_IPv4ADDR x{{192, 0, 2, 7}};
    NI_IPv4ADDR y = NiTransNodeToIPv4(NiTransIPv4ToNode(x));
    EXPECT_EQ(memcmp(&x, &y, 4), 0);
    // ::1 is not an IPv4-mapped address; the conversion still gives its last bytes, here ending in
    // 1.
    NI_IPv4ADDR l = NiTransNodeToIPv4(addr("::1"));
    EXPECT_EQ(l.addr[3], 1);
    EXPECT_EQ(l.addr[0], 0);
}

// No thread starts the caches explicitly: the first lookups do, possibly several at once. Four of
// the threads also resize, flush, change a life time or dump while the others keep looking up.
TEST_F(FrontEnds, EightThreadsLazyStartLookupsAndSetters) {
    NiIHSBufRelease();
    NI_USE_IP_PROTO = 6;
    // The tables are filled before the first thread exists, because these writes do not take the
    // resolver's lock.
    for (int i = 0; i < 20; ++i) dns().hosts["t" + std::to_string(i)] = {addr("10.0.0.1")};
    dns().services["svc"] = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                NI_NODEADDR a;
                // The thread number shifts the sequence, so threads at the same step ask for
                // different names out of the 20.
                std::u16string n = wide("t" + std::to_string((i + t) % 20));
                NiHostToAddr(n.c_str(), &a);
                unsigned short p;
                NiServToNo(u"svc", &p);
                // i is 0, 50, 100 and 150 here, so i % 7 gives 0 to 3 and the size moves between
                // 50 and 53 entries.
                if (t == 0 && i % 50 == 0) NiISetHSBufIndexSize(50 + i % 7);
                if (t == 1 && i % 40 == 0) NiIHSBufFlush();
                if (t == 2 && i % 30 == 0) NiSetHostBufTimeout(100 + i);
                if (t == 3 && i % 60 == 0) {
                    std::vector<VUN_UTF16> buf(8192);
                    int len = 8192;
                    unsigned char done;
                    NiHBufPrintBuf(buf.data(), &len, &done);
                }
            }
        });
    for (auto& th : threads) th.join();
    // Lookup results are not compared; this check shows that the caches were started by the
    // lookups and are still installed after the flushes and resizes.
    EXPECT_NE(NiIHostCache(), nullptr);
}

}  // namespace
