// The host-name caches against a resolver the test controls.
#include <netdb.h>

#include <functional>
#include <thread>

#include "fake_resolver.h"
#include "names/names_cache.h"
#include "names/names_internal.h"
#include "runtime/u16env.h"
#include "support/trace_file.h"

using namespace names_test;

namespace {

// A null handle goes into the look-ups; the warning and error lines checked at the end are
// expected even so.
constexpr NI_TRACE_REF kTrace = nullptr;
using Mode = NiLookupMode;
using Fam = NiProtoFam;

std::u16string repeat(char c, size_t n) { return std::u16string(n, static_cast<char16_t>(c)); }

// Return code and address travel together, so a test can check the address only where the code
// promises one.
struct Lookup {
    int rc;
    NI_NODEADDR addr;
};

// The result starts zeroed, so after a failed call that writes nothing the address is all zero and
// not stack rubbish. The defaults take the ordinary path: cache first, any address family.
Lookup nodeAddr(NIHIMPL& c, const std::u16string& name, Mode mode = Mode::Cached, Fam fam = Fam::Unspec) {
    Lookup l{};
    l.rc = c.getNodeAddr(name.c_str(), &l.addr, mode, fam, kTrace);
    return l;
}

// Both host caches, each under the same table of cases where they agree.
template <class Cache>
class HostCacheTest : public ::testing::Test {
protected:
    // Declared before the cache, so it is built first and destroyed last: the fake resolver is in
    // place for the cache's whole life.
    UseFakeDns fake;
    Cache cache;
    void SetUp() override {
        // init reads this variable, so a value left in the environment could change which address
        // the dual-stack cache picks.
        unsetenv("NI_ADDR_POLICY");
        // 100 slots, 86400 seconds for valid entries and 600 for negative ones; the clock steps in
        // the tests below are chosen around these numbers.
        ASSERT_EQ(cache.init(100, 86400, 600, 600), 0);
        dns().hosts["gw.example.test"] = {addr("10.99.0.5")};
        dns().hosts["other.example.test"] = {addr("10.99.0.6")};
    }
};
using Caches = ::testing::Types<NIHIMPL_LINEAR6, NIHIMPL_LINEAR>;
TYPED_TEST_SUITE(HostCacheTest, Caches);

TYPED_TEST(HostCacheTest, ModesAndStoring) {
    auto& c = this->cache;
    Lookup l = nodeAddr(c, u"gw.example.test", Mode::CacheOnly);
    EXPECT_EQ(l.rc, NIEHOST_UNKNOWN);
    // The text before the first colon is left out of the comparison. Without any colon, substr
    // throws and the test fails.
    EXPECT_EQ(errDetail().substr(errDetail().find(':')), ": hostname not cached");
    EXPECT_EQ(dns().byName, 0) << "mode 1 never asks the resolver";

    l = nodeAddr(c, u"gw.example.test", Mode::NoBuf);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(hex(l.addr), hex(addr("10.99.0.5")));
    EXPECT_EQ(nodeAddr(c, u"gw.example.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN)
        << "mode 2 stores nothing";

    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    // One call came from the NoBuf look-up and one from the first Cached look-up; the CacheOnly
    // look-ups added none.
    EXPECT_EQ(dns().byName, 2);
    l = nodeAddr(c, u"gw.example.test", Mode::CacheOnly);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(hex(l.addr), hex(addr("10.99.0.5")));
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    EXPECT_EQ(dns().byName, 2) << "answered from the cache";

    // An empty name has its own detail text, even in the mode that leaves the cache aside.
    EXPECT_EQ(nodeAddr(c, u"", Mode::NoBuf).rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(errDetail(), "hostname empty");
}

TYPED_TEST(HostCacheTest, LongNames) {
    auto& c = this->cache;
    // 255 units is the longest name the caches store. One unit more still resolves, but each later
    // look-up of it has to go to the resolver again.
    std::u16string n255 = repeat('a', 255), n256 = repeat('b', 256);
    dns().hosts[narrow(n255.c_str())] = {addr("10.0.0.1")};
    dns().hosts[narrow(n256.c_str())] = {addr("10.0.0.2")};
    EXPECT_EQ(nodeAddr(c, n255).rc, 0);
    EXPECT_EQ(nodeAddr(c, n255, Mode::CacheOnly).rc, 0);
    EXPECT_EQ(nodeAddr(c, n256).rc, 0) << "resolved";
    EXPECT_EQ(nodeAddr(c, n256, Mode::CacheOnly).rc, NIEHOST_UNKNOWN) << "not cached";
    EXPECT_NE(errDetail().find("hostname too long for buffer"), std::string::npos);
    // One call for each name: the CacheOnly look-ups add nothing, whether they hit or miss.
    EXPECT_EQ(dns().byName, 2);
}

TYPED_TEST(HostCacheTest, DefiniteFailuresAreRememberedTransientOnesNot) {
    auto& c = this->cache;
    EXPECT_EQ(nodeAddr(c, u"nowhere.example.test").rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(nodeAddr(c, u"nowhere.example.test").rc, NIEHOST_UNKNOWN);
    EXPECT_NE(errDetail().find("hostname cached as unknown"), std::string::npos);
    EXPECT_EQ(dns().byName, 1);
    // One second past the 600 of the negative life time, so the remembered failure no longer
    // counts.
    vun::names::advanceClockForTest(601);
    EXPECT_EQ(nodeAddr(c, u"nowhere.example.test").rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(dns().byName, 2) << "asked again after the negative life time";

    // The resolver's own code decides, whatever the core's return code folds
    // it into: a name without addresses is remembered; a resolver that could
    // not be reached or failed on its side is asked again at once.
    const struct {
        int gai;
        bool remembered;
    } codes[] = {{EAI_NODATA, true}, {EAI_AGAIN, false}, {EAI_FAIL, false}, {EAI_SYSTEM, false}};
    for (const auto& k : codes) {
        SCOPED_TRACE(gai_strerror(k.gai));
        // Each code gets a name of its own, so no case finds an entry left by an earlier one. The
        // minus sign drops the sign of a negative code: -3 gives code3.example.test.
        std::u16string name = u"code" + wide(std::to_string(-k.gai)) + u".example.test";
        dns().failures[narrow(name.c_str())] = k.gai;
        EXPECT_EQ(nodeAddr(c, name).rc, NIEHOST_UNKNOWN);
        EXPECT_EQ(errDetail().find("not cached") != std::string::npos, !k.remembered) << errDetail();
        dns().failures.clear();
        dns().hosts[narrow(name.c_str())] = {addr("10.99.0.9")};
        Lookup l = nodeAddr(c, name);
        EXPECT_EQ(l.rc, k.remembered ? NIEHOST_UNKNOWN : 0);
        if (!k.remembered) {
            EXPECT_EQ(hex(l.addr), hex(addr("10.99.0.9")));
        }
    }

    // Negative life time 0: nothing negative is stored.
    ASSERT_EQ(c.setHostBufTimeout(0, 6), 0);
    // Counting starts afresh, so the 2 below means that both look-ups reached the resolver.
    dns().byName = 0;
    EXPECT_EQ(nodeAddr(c, u"gone.example.test").rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(nodeAddr(c, u"gone.example.test").rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(dns().byName, 2);
}

TYPED_TEST(HostCacheTest, ValidEntriesExpire) {
    auto& c = this->cache;
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    // Stored at time T, the entry is tried at T+86400, where its age equals the life time and it
    // still counts, then at T+86401, where it does not.
    vun::names::advanceClockForTest(86400);
    EXPECT_EQ(nodeAddr(c, u"gw.example.test", Mode::CacheOnly).rc, 0) << "good while age <= life time";
    vun::names::advanceClockForTest(1);
    EXPECT_EQ(nodeAddr(c, u"gw.example.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);

    // The clock set back: a stamp further ahead than the life time has outlived it too.
    EXPECT_EQ(nodeAddr(c, u"other.example.test").rc, 0);
    // The second name was stamped at T+86401. Going back 86400 puts the stamp ahead by exactly the
    // life time, which is still accepted; one more second back makes it 86401 ahead and the entry
    // is dropped.
    vun::names::advanceClockForTest(-86400);
    EXPECT_EQ(nodeAddr(c, u"other.example.test", Mode::CacheOnly).rc, 0) << "stamp ahead by the life time";
    vun::names::advanceClockForTest(-1);
    int asked = dns().byName;
    EXPECT_EQ(nodeAddr(c, u"other.example.test").rc, 0);
    EXPECT_EQ(dns().byName, asked + 1) << "the resolver is asked again";
    // Gives back the 86401 seconds that the two backward steps took, so the clock is not left
    // behind the stamps already written.
    vun::names::advanceClockForTest(86401);
}

TYPED_TEST(HostCacheTest, OffCacheAndTtlValidZero) {
    auto& c = this->cache;
    // Size 0 switches the cache off without making look-ups fail: both go to the resolver, and a
    // dump reports its end at once, with return code 0.
    ASSERT_EQ(c.setIndexSize(0), 0);
    EXPECT_EQ(c.getIndexSize(), 0u);
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    EXPECT_EQ(dns().byName, 2);
    unsigned char done = 0;
    VUN_UTF16 line[256];
    c.lockLineDump();
    EXPECT_EQ(c.dumpBufLine(line, 256, &done, 2), 0);
    c.unlockLineDump();
    EXPECT_EQ(done, 1);

    ASSERT_EQ(c.setIndexSize(10), 0);
    // Selector 1 changes the life time of valid entries, where the 6 used earlier changes the
    // negative ones. With 0 here, look-ups neither read nor store valid answers.
    ASSERT_EQ(c.setHostBufTimeout(0, 1), 0);
    EXPECT_EQ(c.setHostEntry(u"manual.example.test", u"10.1.1.1", STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    EXPECT_EQ(dns().byName, 3) << "ttlValid 0 bypasses the cache";
    c.lockLineDump();
    EXPECT_EQ(c.dumpBufLine(line, 256, &done, 1), 0);
    c.unlockLineDump();
    EXPECT_EQ(done, 0);
    EXPECT_NE(narrow(line).find("manual.example.test"), std::string::npos) << "setHostEntry still stores";
}

TYPED_TEST(HostCacheTest, SetIndexSizeFailureLeavesTheCacheOff) {
    auto& c = this->cache;
    // A size that cannot be set up does not bring the old table back: the cache ends at size 0 and
    // acts as if switched off.
    EXPECT_EQ(c.setIndexSize(0xFFFFFFFFu), NIEINTERN);
    EXPECT_EQ(c.getIndexSize(), 0u);
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0) << "lookups go to the resolver";
    // SetUp has already called init once, and a second call is normally refused, as the next line
    // shows. That this one succeeds proves the failed resize returned the object to its
    // uninitialized state.
    EXPECT_EQ(c.init(5, 86400, 600, 600), 0) << "nothing half-built stays";
    EXPECT_EQ(c.init(5, 86400, 600, 600), NIECALL);
}

TYPED_TEST(HostCacheTest, DumpModeThreeShowsTheStateLettersAndRawAddress) {
    auto& c = this->cache;
    // An answer whose canonical name differs from the name asked for serves name look-ups only, so
    // the dumped state must not claim the address direction.
    dns().canon["gw.example.test"] = "gw1.example.test";  // not its own canonical name: no reverse bit
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    EXPECT_EQ(nodeAddr(c, u"nowhere.example.test").rc, NIEHOST_UNKNOWN);
    VUN_UTF16 line[256];
    unsigned char done = 0;
    std::vector<std::string> lines;
    c.lockLineDump();
    while (c.dumpBufLine(line, 256, &done, 3) == 0 && done == 0) lines.push_back(narrow(line));
    c.unlockLineDump();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a starts-with test. Slot number, state, flags and address are
    // pinned; the rest of the line is not compared as a whole.
    EXPECT_EQ(lines[0].rfind("0   VALID   A[-] H[A]  08 10.99.0.5", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("gw.example.test [10.99.0.5]"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("1   UNKNOWN A[-] H[I]  02 -", 0), 0u) << lines[1];
}

TYPED_TEST(HostCacheTest, DumpRetriesTheSameSlotAfterAShortBuffer) {
    auto& c = this->cache;
    EXPECT_EQ(nodeAddr(c, u"gw.example.test").rc, 0);
    EXPECT_EQ(nodeAddr(c, u"other.example.test").rc, 0);
    VUN_UTF16 line[256];
    // Starts at a value that is neither 0 nor 1, so the check for 0 proves that the call writes
    // the flag itself.
    unsigned char done = 7;
    c.lockLineDump();
    EXPECT_EQ(c.dumpBufLine(line, 256, &done, 2), 0);
    EXPECT_EQ(done, 0);
    std::string first = narrow(line);
    // Ten units cannot hold the line. The dump position must stay on slot 1, so that the next call
    // with a full buffer returns other.example.test and does not skip it.
    EXPECT_EQ(c.dumpBufLine(line, 10, &done, 2), NIETOO_SMALL);
    EXPECT_EQ(errDetail().substr(errDetail().find(':')), ": buffer too small");
    EXPECT_EQ(c.dumpBufLine(line, 256, &done, 2), 0);
    std::string second = narrow(line);
    // Both slots have been shown by now. Running out is no error: the return code stays 0 and the
    // flag turns to 1, which is why the dump loops here test both.
    EXPECT_EQ(c.dumpBufLine(line, 256, &done, 9), 0);
    EXPECT_EQ(done, 1);
    c.unlockLineDump();
    EXPECT_EQ(first.rfind("0   VALID   A 10.99.0.5", 0), 0u) << first;
    EXPECT_NE(second.find("other.example.test"), std::string::npos) << second;
}

// ---- the dual-stack cache

class Linear6 : public ::testing::Test {
protected:
    UseFakeDns fake;
    NIHIMPL_LINEAR6 cache;
    // The cache is not initialized here, because the tests need different sizes and policies and a
    // second init would be refused.
    void SetUp() override { unsetenv("NI_ADDR_POLICY"); }
    void start(const char* policy = nullptr, unsigned entries = 100) {
        // The policy is read during init, so the variable is set just for that call and removed
        // right after it. Otherwise caches made later in the same process would pick it up.
        if (policy != nullptr) setenv("NI_ADDR_POLICY", policy, 1);
        ASSERT_EQ(cache.init(entries, 86400, 600, 600), 0);
        unsetenv("NI_ADDR_POLICY");
    }
};

TEST_F(Linear6, KeysAreSevenBitAndCaseInsensitive) {
    start();
    // The fake keeps the two spellings apart, with different addresses. Getting fd00::5 for the
    // lower-case spelling therefore proves that the entry stored under the mixed-case one was
    // found.
    dns().hosts["Gw.Example.Test"] = {addr("fd00::5")};
    dns().hosts["gw.example.test"] = {addr("fd00::6")};
    dns().hosts["g?.example.test"] = {addr("10.0.0.7")};  // the fake sees non-ASCII units as '?'
    EXPECT_EQ(nodeAddr(cache, u"Gw.Example.Test").rc, 0);
    Lookup l = nodeAddr(cache, u"gw.example.test", Mode::CacheOnly);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(hex(l.addr), hex(addr("fd00::5")));
    // The name resolves, but a key with a unit outside seven bits is not stored, so the CacheOnly
    // look-up misses. Storing it by hand is refused outright.
    EXPECT_EQ(nodeAddr(cache, u"g\u00fc.example.test").rc, 0);
    EXPECT_EQ(nodeAddr(cache, u"g\u00fc.example.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(cache.setHostEntry(u"g\u00fc.example.test", u"10.0.0.8", STAT_VALID_NAME, 0), NIEINVAL);
    EXPECT_EQ(cache.setHostInvalid(u"GW.EXAMPLE.TEST", nullptr), 0);
    EXPECT_EQ(nodeAddr(cache, u"gw.example.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
}

TEST_F(Linear6, ProtocolBypassesTheCache) {
    start();
    dns().hosts["dual.example.test"] = {addr("fd00::5"), addr("10.99.0.5")};
    dns().hosts["v4.example.test"] = {addr("10.99.0.6")};
    // Asking for one family skips the first address, fd00::5, and returns the IPv4 one. The
    // CacheOnly miss that follows shows that this filtered answer was not kept, where it could
    // have served callers who accept any family.
    Lookup l = nodeAddr(cache, u"dual.example.test", Mode::Cached, Fam::IPv4);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(hex(l.addr), hex(addr("10.99.0.5")));
    EXPECT_EQ(nodeAddr(cache, u"dual.example.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
    l = nodeAddr(cache, u"dual.example.test", Mode::Cached, static_cast<Fam>(6));
    EXPECT_EQ(hex(l.addr), hex(addr("fd00::5"))) << "6 counts as any";
    EXPECT_EQ(nodeAddr(cache, u"v4.example.test", Mode::Cached, Fam::IPv6).rc, NIEHOST_UNKNOWN);
}

TEST_F(Linear6, FullTableReplacesTheOldestStamp) {
    start(nullptr, 3);
    for (const char* n : {"a.test", "b.test", "c.test", "d.test"}) dns().hosts[n] = {addr("10.0.0.1")};
    EXPECT_EQ(cache.setHostEntry(u"a.test", u"10.0.0.1", STAT_VALID_NAME, 0), 0);
    // Gives the first entry an older stamp than the other two. With three slots taken, d.test must
    // then replace a.test and lands in slot 0.
    vun::names::advanceClockForTest(5);
    EXPECT_EQ(cache.setHostEntry(u"b.test", u"10.0.0.1", STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(cache.setHostEntry(u"c.test", u"10.0.0.1", STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(nodeAddr(cache, u"d.test").rc, 0);
    EXPECT_EQ(nodeAddr(cache, u"a.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN) << "oldest went";
    EXPECT_EQ(nodeAddr(cache, u"d.test", Mode::CacheOnly).rc, 0);
    dns().hosts["e.test"] = {addr("10.0.0.1")};
    EXPECT_EQ(nodeAddr(cache, u"e.test").rc, 0);
    // b, c and d (in slot 0) share one stamp: the lowest slot goes.
    EXPECT_EQ(nodeAddr(cache, u"d.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN) << "lowest slot among equals";
    EXPECT_EQ(nodeAddr(cache, u"b.test", Mode::CacheOnly).rc, 0);
    EXPECT_EQ(nodeAddr(cache, u"c.test", Mode::CacheOnly).rc, 0);
}

TEST_F(Linear6, SetHostInvalidRemovesEveryEntryOfTheName) {
    start();
    EXPECT_EQ(cache.setHostEntry(u"x.test", u"10.0.0.1", STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(cache.setHostEntry(nullptr, u"10.0.0.2", STAT_VALID_ADDR, 0), 0);
    // Stores the name again, this time without an address, beside the address-only entry. One
    // removal must leave nothing under x.test, so a second removal finds no entry.
    EXPECT_EQ(cache.setHostEntry(u"x.test", nullptr, STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(cache.setHostInvalid(u"x.test", nullptr), 0);
    EXPECT_EQ(nodeAddr(cache, u"x.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(cache.setHostInvalid(u"x.test", nullptr), NIEHOST_UNKNOWN);
    EXPECT_NE(errDetail().find("hostname not cached"), std::string::npos);
}

TEST_F(Linear6, ReverseLookupsAndFqdn) {
    start();
    NI_NODEADDR a = addr("fd00::5");
    dns().reverse[hex(a)] = "node5";
    VUN_UTF16 buf[64];
    EXPECT_EQ(cache.getHostName(&a, buf, 64, 0, Mode::Cached, kTrace), 0);
    EXPECT_EQ(narrow(buf), "node5");
    EXPECT_EQ(cache.getHostName(&a, buf, 64, 0, Mode::CacheOnly, kTrace), 0);
    // "node5" needs five units and its closing zero, so a buffer of 5 is one short even on a cache
    // hit.
    EXPECT_EQ(cache.getHostName(&a, buf, 5, 0, Mode::CacheOnly, kTrace), NIETOO_SMALL);
    // The fake now answers with a dotted name. The cached "node5" has no domain part, so a request
    // for a full name passes over it and asks again.
    dns().reverse[hex(a)] = "node5.example.test";
    EXPECT_EQ(cache.getHostName(&a, buf, 64, 1, Mode::Cached, kTrace), 0) << "short name skipped for FQDN";
    EXPECT_EQ(narrow(buf), "node5.example.test");
    NI_NODEADDR b = addr("fd00::6");
    EXPECT_EQ(cache.getHostName(&b, buf, 64, 0, Mode::Cached, kTrace), NIEHOST_UNKNOWN);
    EXPECT_EQ(cache.getHostName(&b, buf, 64, 0, Mode::Cached, kTrace), NIEHOST_UNKNOWN);
    EXPECT_NE(errDetail().find("address cached as unknown"), std::string::npos);
    // One call each for the short name, the full name and the unknown address; its second look-up
    // is served by the remembered failure.
    EXPECT_EQ(dns().byAddr, 3);
}

TEST_F(Linear6, PolicyRules) {
    dns().hosts["multi.test"] = {addr("10.1.0.1"), addr("fd00::1"), addr("2001:db8::1"), addr("192.168.0.1")};
    struct {
        const char* policy;
        const char* pick;
        unsigned rules;
    } cases[] = {
        {"::/0,5", "10.1.0.1", 1},
        {"fd00::/8,10;::/0,5", "fd00::1", 2},
        {"2001:db8::/32,50;fd00::/8,40;10.0.0.0/8,60", "10.1.0.1", 3},
        {"192.168.0.0/16,70;::/0,20", "192.168.0.1", 2},
        // Without overlapping rules the effective length changes nothing; with a
        // ::ffff:0:0/96 rule an IPv4 /16 rule is still the longer match.
        {"::ffff:0:0/96,10;192.168.0.0/16,70;2001:db8::/32,30", "192.168.0.1", 3},
        {"nocomma/8;10.0.0.0,5;2001:db8::/32,30", "2001:db8::1", 1},
        {"2001:db8::/32,1001;::/0,3", "10.1.0.1", 1},
        {"fe80::/10,10", "10.1.0.1", 1},  // matches nothing: first address, with a warning
        {"10.0.0.0/8,40;10.0.0.0/8,50", "10.1.0.1", 2},
    };
    for (auto& c : cases) {
        // Each case needs a fresh cache, because the policy is read once, at init.
        NIHIMPL_LINEAR6 cache6;
        setenv("NI_ADDR_POLICY", c.policy, 1);
        ASSERT_EQ(cache6.init(10, 86400, 600, 600), 0);
        unsetenv("NI_ADDR_POLICY");
        EXPECT_EQ(cache6.ruleCount(), c.rules) << c.policy;
        Lookup l = nodeAddr(cache6, u"multi.test");
        EXPECT_EQ(l.rc, 0);
        EXPECT_EQ(hex(l.addr), hex(addr(c.pick))) << c.policy;
    }
}

TEST_F(Linear6, PolicyLimits) {
    std::string many;
    for (int i = 0; i < 21; ++i) many += "10." + std::to_string(i) + ".0.0/16," + std::to_string(i) + ";";
    start(many.c_str());
    EXPECT_EQ(cache.ruleCount(), 20u);
    NIHIMPL_LINEAR6 big;
    std::string huge(1024, ';');
    // Six characters replace six, so the text stays 1024 long. It opens with a good rule, yet a
    // policy of that length is ignored as a whole and yields none.
    huge.replace(0, 6, "::/0,5");
    setenv("NI_ADDR_POLICY", huge.c_str(), 1);
    ASSERT_EQ(big.init(10, 86400, 600, 600), 0);
    unsetenv("NI_ADDR_POLICY");
    EXPECT_EQ(big.ruleCount(), 0u);
    NIHIMPL_LINEAR6 off;
    setenv("NI_ADDR_POLICY", "::/0,5", 1);
    ASSERT_EQ(off.init(0, 86400, 600, 600), 0);
    unsetenv("NI_ADDR_POLICY");
    EXPECT_EQ(off.ruleCount(), 0u) << "entry count 0 ignores the policy";
}

TEST_F(Linear6, ThreadsLookUpResizeFlushAndDump) {
    // Twenty slots for forty names keep entries being replaced while the threads run. Results are
    // not checked: the test is about surviving the mix of calls without a crash, a hang or a data
    // race.
    start(nullptr, 20);
    for (int i = 0; i < 40; ++i) dns().hosts["h" + std::to_string(i) + ".test"] = {addr("10.0.0.1")};
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop goes on changing it while earlier
    // threads already run.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // 7 and 40 share no factor, so each thread meets all forty names in every forty
                // rounds, each from its own starting point: t = 1 and i = 3 give h22.test.
                std::u16string name = wide("h" + std::to_string((i * 7 + t) % 40) + ".test");
                NI_NODEADDR a;
                cache.getNodeAddr(name.c_str(), &a, Mode::Cached, Fam::Unspec, nullptr);
                // i is a multiple of 50 here, so the size switches between 10 and 20 and the table
                // is rebuilt under the other threads.
                if (t == 0 && i % 50 == 0) cache.setIndexSize(10 + i % 20);
                if (t == 1 && i % 60 == 0) cache.flush();
                if (t == 2 && i % 40 == 0) cache.setHostBufTimeout(100 + i, 1);
                if (t == 3 && i % 30 == 0) {
                    VUN_UTF16 line[256];
                    unsigned char done = 0;
                    cache.lockLineDump();
                    // The lines themselves are thrown away. The loop ends on an error as well as
                    // at the last slot, so the unlock below is always reached.
                    while (cache.dumpBufLine(line, 256, &done, 1) == 0 && done == 0) {
                    }
                    cache.unlockLineDump();
                }
            }
        });
    // The threads use the fixture's cache by reference, so they must all have ended before the
    // fixture is destroyed.
    for (auto& th : threads) th.join();
}

// ---- the IPv4-only cache

class Linear4 : public ::testing::Test {
protected:
    UseFakeDns fake;
    NIHIMPL_LINEAR cache;
};

TEST_F(Linear4, ExactNamesNonAsciiCachedAndTheOverflowWipe) {
    // With three slots, two answers fit. The third still reaches its caller, but it is not stored
    // and the whole table is emptied, which brings nextSlot back to 0.
    ASSERT_EQ(cache.init(3, 86400, 600, 600), 0);
    dns().hosts["a.test"] = {addr("10.0.0.1")};
    dns().hosts["A.test"] = {addr("10.0.0.2")};
    dns().hosts["?.test"] = {addr("10.0.0.3")};
    EXPECT_EQ(nodeAddr(cache, u"a.test").rc, 0);
    EXPECT_EQ(nodeAddr(cache, u"A.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN) << "case counts";
    EXPECT_EQ(nodeAddr(cache, u"\u00e9.test").rc, 0);
    EXPECT_EQ(cache.nextSlot(), 2u);
    EXPECT_EQ(nodeAddr(cache, u"\u00e9.test", Mode::CacheOnly).rc, 0) << "non-ASCII names are cached";
    EXPECT_EQ(nodeAddr(cache, u"A.test").rc, 0) << "the third answer empties the table";
    EXPECT_EQ(cache.nextSlot(), 0u);
    EXPECT_EQ(nodeAddr(cache, u"a.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(nodeAddr(cache, u"A.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);

    // A table that setHostEntry filled: the next answer is not stored and empties it.
    for (const char16_t* n : {u"x", u"y", u"z"})
        EXPECT_EQ(cache.setHostEntry(n, u"10.0.0.7", STAT_VALID_NAME, 0), 0);
    // Entries set by hand may use the last slot too, so the table is now completely full, a state
    // that look-ups alone do not reach.
    EXPECT_EQ(cache.nextSlot(), 3u);
    EXPECT_EQ(nodeAddr(cache, u"a.test").rc, 0);
    EXPECT_EQ(cache.nextSlot(), 0u);
    EXPECT_EQ(nodeAddr(cache, u"a.test", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(nodeAddr(cache, u"x", Mode::CacheOnly).rc, NIEHOST_UNKNOWN);
    EXPECT_EQ(nodeAddr(cache, u"a.test").rc, 0);
    EXPECT_EQ(nodeAddr(cache, u"a.test", Mode::CacheOnly).rc, 0) << "answers are cached again";
}

TEST_F(Linear4, OutdatedSlotsRefreshInPlaceAndAnswersServeBothWays) {
    ASSERT_EQ(cache.init(10, 86400, 600, 600), 0);
    dns().hosts["self.test"] = {addr("10.0.0.1")};
    // A name that is its own canonical name gives an entry valid in both directions. The alias
    // below has another canonical name, so its address must not be answered with "alias".
    dns().canon["self.test"] = "self.test";
    dns().hosts["alias"] = {addr("10.0.0.2")};
    dns().canon["alias"] = "real.test";
    EXPECT_EQ(nodeAddr(cache, u"self.test").rc, 0);
    EXPECT_EQ(nodeAddr(cache, u"alias").rc, 0);
    EXPECT_EQ(cache.nextSlot(), 2u);
    VUN_UTF16 buf[64];
    NI_NODEADDR a1 = addr("10.0.0.1"), a2 = addr("10.0.0.2");
    EXPECT_EQ(cache.getHostName(&a1, buf, 64, 0, Mode::CacheOnly, kTrace), 0)
        << "canonical name serves reverse";
    EXPECT_EQ(narrow(buf), "self.test");
    EXPECT_EQ(cache.getHostName(&a2, buf, 64, 0, Mode::CacheOnly, kTrace), NIEHOST_UNKNOWN);
    NI_NODEADDR a3 = addr("10.0.0.3");
    dns().reverse[hex(a3)] = "three.test";
    EXPECT_EQ(cache.getHostName(&a3, buf, 64, 0, Mode::Cached, kTrace), 0);
    Lookup l = nodeAddr(cache, u"three.test", Mode::CacheOnly);
    EXPECT_EQ(l.rc, 0) << "a reverse answer serves name lookups";
    EXPECT_EQ(hex(l.addr), hex(a3));
    EXPECT_EQ(cache.nextSlot(), 3u);
    // One second past the life time. The entry for self.test is outdated but keeps its slot, and
    // the new address is written there, so nextSlot stays at 3.
    vun::names::advanceClockForTest(86401);
    dns().hosts["self.test"] = {addr("10.0.0.9")};
    l = nodeAddr(cache, u"self.test");
    EXPECT_EQ(hex(l.addr), hex(addr("10.0.0.9")));
    EXPECT_EQ(cache.nextSlot(), 3u) << "refreshed in its own slot";
    // This cache holds IPv4 addresses only, and refuses others even when the look-up would not
    // touch the table.
    NI_NODEADDR v6 = addr("fd00::1");
    EXPECT_EQ(cache.getHostName(&v6, buf, 64, 0, Mode::NoBuf, kTrace), NIEINVAL);
}

TEST_F(Linear4, SetHostInvalidClosesTheGapAndStateZeroCountsNoSlot) {
    ASSERT_EQ(cache.init(5, 86400, 600, 600), 0);
    EXPECT_EQ(cache.setHostEntry(u"x", u"10.0.0.1", STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(cache.setHostEntry(u"y", u"10.0.0.2", STAT_VALID_NAME, 0), 0);
    EXPECT_EQ(cache.setHostEntry(u"z", u"10.0.0.3", STAT_VALID_NAME, 0), 0);
    // State 0 marks nothing as valid. The call succeeds, but the slot it would use remains free,
    // so nextSlot must not move on.
    EXPECT_EQ(cache.setHostEntry(u"w", u"10.0.0.4", 0, 0), 0);
    EXPECT_EQ(cache.nextSlot(), 3u) << "a slot that stays free is not counted";
    EXPECT_EQ(cache.setHostEntry(u"v", u"fd00::1", STAT_VALID_NAME, 0), NIEINVAL);
    // Removing slot 0 moves z from slot 2 into it, so the used slots stay contiguous and nextSlot
    // drops from 3 to 2. Without the move, z would lie beyond the counted slots and could no
    // longer be found.
    EXPECT_EQ(cache.setHostInvalid(u"x", nullptr), 0);
    EXPECT_EQ(cache.nextSlot(), 2u);
    EXPECT_EQ(nodeAddr(cache, u"z", Mode::CacheOnly).rc, 0) << "the last slot moved into the gap";
    EXPECT_EQ(cache.setHostInvalid(u"x", nullptr), NIEHOST_UNKNOWN);
    EXPECT_EQ(cache.setHostInvalid(u"z", nullptr), 0);
    EXPECT_EQ(cache.setHostInvalid(u"y", nullptr), 0);
    EXPECT_EQ(cache.nextSlot(), 0u);
    EXPECT_EQ(cache.setHostInvalid(u"y", nullptr), NIEHOST_UNKNOWN);
}

// ---- error and warning lines of the caches

struct TaggedLineCase {
    const char* name;
    std::function<void()> act;
    const char* line;    // tag and text, as the trace shows them
    const char* module;  // the place written with it
};

template <class Cache>
void twice(Cache& c) {
    // On a fresh object this already initializes the table, so the init that follows is the second
    // one and gets refused. The template serves host and service caches alike.
    c.setIndexSize(3);
    static_cast<void>(c.init(3, 60, 60, 60));
}

template <class Cache>
void lookUp(const char16_t* name, const char* policy = nullptr) {
    // A new cache for each call, because the policy counts only at init. Return codes are dropped:
    // the trace line is what gets checked.
    Cache c;
    if (policy != nullptr) setenv("NI_ADDR_POLICY", policy, 1);
    static_cast<void>(c.init(3, 60, 60, 60));
    unsetenv("NI_ADDR_POLICY");
    NI_NODEADDR a;
    static_cast<void>(c.getNodeAddr(name, &a, Mode::Cached, Fam::Unspec, kTrace));
}

template <class Cache>
void reverse() {
    Cache c;
    static_cast<void>(c.init(3, 60, 60, 60));
    NI_NODEADDR a = addr("10.0.0.5");
    // The test sets a 300-character name for this address, far more than fits in 64 units, so the
    // reverse look-up has to fail.
    VUN_UTF16 buf[64];
    static_cast<void>(c.getHostName(&a, buf, 64, 0, Mode::Cached, kTrace));
}

// One unit more than the longest host name that is cached.
const std::u16string kName256(256, u'n');
const std::u16string kService32(32, u's');
// Six characters and 1018 semicolons make 1024, the length at which a policy is ignored.
const std::string kPolicy1024 = "::/0,5" + std::string(1018, ';');
// Built by a lambda called on the spot, so the string can be const. It holds 21 rules, one more
// than the table takes.
const std::string kPolicy21 = [] {
    std::string p;
    for (int i = 0; i < 21; ++i) p += "10." + std::to_string(i) + ".0.0/16,1;";
    return p;
}();

// Each expected text stops before the part that varies or gets long, such as the rest of a
// repeated name. The blank in "nixxhl " is needed: without it the IPv4 cases would also accept a
// line from nixxhl6.
const TaggedLineCase kTaggedLines[] = {
    {"SecondInitV4",
     [] {
         NIHIMPL_LINEAR c;
         twice(c);
     },
     "*** ERROR => NiHLInit: already initialized)", "nixxhl "},
    {"SecondInitV6",
     [] {
         NIHIMPL_LINEAR6 c;
         twice(c);
     },
     "*** ERROR => NiHL6Init: already initialized)", "nixxhl6"},
    {"SecondInitService",
     [] {
         NISIMPL_LINEAR c;
         twice(c);
     },
     "*** ERROR => NiSrvLInit: already initialized)", "nixxsl"},
    {"ResizeFailsV4", [] { NIHIMPL_LINEAR().setIndexSize(0xFFFFFFFFu); },
     "*** ERROR => NiHLSetIndexSize: init failed (rc=-1)", "nixxhl "},
    {"ResizeFailsV6", [] { NIHIMPL_LINEAR6().setIndexSize(0xFFFFFFFFu); },
     "*** ERROR => NiHL6SetIndexSize: init failed (rc=-1)", "nixxhl6"},
    {"ResizeFailsService", [] { NISIMPL_LINEAR().setIndexSize(0xFFFFFFFFu); },
     "*** ERROR => NiSrvLSetIndexSize: init failed (rc=-1)", "nixxsl"},
    {"ResolverFailsV4", [] { lookUp<NIHIMPL_LINEAR>(u"broken.test"); },
     "*** ERROR => NiHLGetNodeAddr: NiPGetHostByName failed (rc=-1)", "nixxhl "},
    {"ReverseFailsV4", [] { reverse<NIHIMPL_LINEAR>(); },
     "*** ERROR => NiHLGetHostName: NiPGetHostByAddr failed (rc=-7)", "nixxhl "},
    {"ReverseFailsV6", [] { reverse<NIHIMPL_LINEAR6>(); },
     "*** ERROR => NiHL6GetHostName: NiPGetHostByAddr failed (rc=-7)", "nixxhl6"},
    {"LongNameV4", [] { lookUp<NIHIMPL_LINEAR>(kName256.c_str()); },
     "*** WARNING => NiHLGetNodeAddr: hostname 'nnn", "nixxhl "},
    {"LongNameRemovedV6", [] { NIHIMPL_LINEAR6().setHostInvalid(kName256.c_str(), kTrace); },
     "*** WARNING => NiHL6SetHostInvalid: hostname 'nnn", "nixxhl6"},
    {"LongServiceName",
     [] {
         NISIMPL_LINEAR c;
         // The port is never read. The cache has not been initialized either: the warning about
         // the name's length is expected without a table.
         unsigned short port;
         static_cast<void>(c.getServNo(kService32.c_str(), &port, Mode::Cached, kTrace));
     },
     "*** WARNING => NiSrvLGetServNo: service name 'sss", "nixxsl"},
    {"LongPolicyRule",
     [] { lookUp<NIHIMPL_LINEAR6>(u"gw.test", "10.0.0.0/8,1000000000000000000000000000000000000000000000"); },
     "*** WARNING => NiHL6addPolicyRule: policy rule '10.0.0.0/8,1", "nixxhl6"},
    {"PolicyMatchesNothing", [] { lookUp<NIHIMPL_LINEAR6>(u"gw.test", "fe80::/10,10"); },
     "*** WARNING => NiHL6OSLookupNameToAddr: 'policy table' does not match", "nixxhl6"},
    {"PolicyTooLarge", [] { lookUp<NIHIMPL_LINEAR6>(u"gw.test", kPolicy1024.c_str()); },
     "*** WARNING => NiHL6InitPolicy: NI_ADDR_POLICY '::/0,5;", "nixxhl6"},
    {"PolicyOverflow", [] { lookUp<NIHIMPL_LINEAR6>(u"gw.test", kPolicy21.c_str()); },
     "*** WARNING => NiHL6InitPolicy: NI_ADDR_POLICY table overflow (20>=20)", "nixxhl6"},
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TaggedLineCase& c, std::ostream* os) { *os << c.name; }

class TaggedLines : public ::testing::TestWithParam<TaggedLineCase> {};

TEST_P(TaggedLines, CarryTheirTagAndPlaceAtLevelOne) {
    const TaggedLineCase& c = GetParam();
    UseFakeDns fake;
    dns().hosts["gw.test"] = {addr("10.0.0.1")};
    // Each answer here feeds particular cases: a good host for the policy cases, a resolver
    // failure for broken.test and an overlong name for the reverse ones.
    dns().failures["broken.test"] = EAI_FAIL;
    dns().reverse[hex(addr("10.0.0.5"))] = std::string(300, 'r');
    // Opened before the action runs, or its lines would be missed. Level 1 is enough for errors
    // and warnings to appear.
    vuntest::TraceFile trace(1);
    c.act();
    std::string text = trace.TextWithoutThreadIds();
    size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the one line from the match to its end, so the module must stand on the same line
    // as the message. On a last line without a line break, substr takes the rest of the text.
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(std::string("[") + c.module), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Caches, TaggedLines, ::testing::ValuesIn(kTaggedLines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
