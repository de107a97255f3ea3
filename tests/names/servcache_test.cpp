// The service-name cache against a resolver the test controls.
#include "fake_resolver.h"
#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "support/trace_file.h"

using namespace names_test;

namespace {

using Mode = NiLookupMode;

// Exercises the service-name cache, in both directions between names and ports, against a fake
// resolver that counts the queries reaching it. The counters, the CacheOnly mode and the next free
// slot show whether an answer came from the table, was stored or was dropped. Life times are
// crossed by moving a test clock instead of waiting. A second group of tests passes single entries
// to the cache's trace method and compares the line written.
struct Serv {
    int rc;
    unsigned port;  // host order
};

// The cache delivers the port in network order; it is turned here so that tests compare plain
// numbers. The port starts at 0, so a failed lookup that writes none reports 0.
Serv servNo(NISIMPL& c, const std::u16string& name, Mode mode = Mode::Cached) {
    unsigned short p = 0;
    int rc = c.getServNo(name.c_str(), &p, mode, nullptr);
    return {rc, ntohs(p)};
}

// Gives each test an empty table and one known service, "ssh" on port 22.
class ServCache : public ::testing::Test {
protected:
    UseFakeDns fake;
    NISIMPL_LINEAR cache;
    void SetUp() override {
        ni_params.autoResolvePorts = 1;
        // 100 slots. The tests rely on known entries living 86400 seconds and unknown ones 600.
        ASSERT_EQ(cache.init(100, 86400, 600, 600), 0);
        dns().services["ssh"] = 22;
    }
    // The setting is global and one test switches it off, so it is put back here even when that
    // test ends early.
    void TearDown() override { ni_params.autoResolvePorts = 1; }
};

TEST_F(ServCache, ModesHitsAndLongNames) {
    // CacheOnly never turns to the resolver: the name exists there, but an empty table means
    // unknown and the counter stays at 0.
    EXPECT_EQ(servNo(cache, u"ssh", Mode::CacheOnly).rc, NIESERV_UNKNOWN);
    EXPECT_EQ(dns().servName, 0);
    // NoBuf asks the system and stores nothing, as the CacheOnly miss after it shows. The Cached
    // lookup then asks again and does store, which makes 2 queries.
    EXPECT_EQ(servNo(cache, u"ssh", Mode::NoBuf).port, 22u);
    EXPECT_EQ(servNo(cache, u"ssh", Mode::CacheOnly).rc, NIESERV_UNKNOWN);
    EXPECT_EQ(servNo(cache, u"ssh").port, 22u);
    EXPECT_EQ(servNo(cache, u"ssh", Mode::CacheOnly).port, 22u);
    EXPECT_EQ(dns().servName, 2);

    // 31 characters is the longest name the table takes. One of 32 is still resolved but not
    // stored, so asking for it with CacheOnly fails and says why.
    std::u16string n31(31, u's'), n32(32, u't');
    dns().services[narrow(n31.c_str())] = 1031;
    dns().services[narrow(n32.c_str())] = 1032;
    EXPECT_EQ(servNo(cache, n31).port, 1031u);
    EXPECT_EQ(servNo(cache, n31, Mode::CacheOnly).port, 1031u);
    EXPECT_EQ(servNo(cache, n32).port, 1032u);
    EXPECT_EQ(servNo(cache, n32, Mode::CacheOnly).rc, NIESERV_UNKNOWN);
    EXPECT_NE(errDetail().find("service name too long for buffer"), std::string::npos);
}

TEST_F(ServCache, UnknownNamesAreRememberedForTheirLifeTimeThenRewrittenInPlace) {
    EXPECT_EQ(servNo(cache, u"nosuch").rc, NIESERV_UNKNOWN);
    EXPECT_EQ(servNo(cache, u"nosuch").rc, NIESERV_UNKNOWN);
    // The code is the same both times; the detail and the single query show that the second answer
    // came from the table.
    EXPECT_NE(errDetail().find("service name cached as unknown"), std::string::npos);
    EXPECT_EQ(dns().servName, 1);
    EXPECT_EQ(cache.nextSlot(), 1u);
    // One second past the 600 of an unknown entry. The name has been defined meanwhile, so the new
    // query finds it.
    vun::names::advanceClockForTest(601);
    dns().services["nosuch"] = 1234;
    EXPECT_EQ(servNo(cache, u"nosuch").port, 1234u);
    EXPECT_EQ(dns().servName, 2);
    // The expired entry is reused. Were the answer put into a new slot, the next free one would be
    // 2.
    EXPECT_EQ(cache.nextSlot(), 1u) << "rewritten in place";
}

TEST_F(ServCache, TheHundredthNameWipesTheTable) {
    // Fills slots 0 to 98, which leaves one of the 100 free.
    for (int i = 0; i < 99; ++i) {
        std::string n = "svc" + std::to_string(i);
        dns().services[n] = static_cast<uint16_t>(2000 + i);
        ASSERT_EQ(servNo(cache, wide(n)).rc, 0);
    }
    EXPECT_EQ(cache.nextSlot(), 99u);
    EXPECT_EQ(servNo(cache, u"svc0", Mode::CacheOnly).port, 2000u);
    dns().services["svc99"] = 2099;
    // The lookup that takes the last slot still returns its port, but the table is emptied with
    // it: the next slot is 0, and neither the oldest name nor svc99 itself is left.
    EXPECT_EQ(servNo(cache, u"svc99").port, 2099u);
    EXPECT_EQ(cache.nextSlot(), 0u);
    EXPECT_EQ(servNo(cache, u"svc0", Mode::CacheOnly).rc, NIESERV_UNKNOWN);
    EXPECT_EQ(servNo(cache, u"svc99", Mode::CacheOnly).rc, NIESERV_UNKNOWN);
}

// With autoResolvePorts set, a name the system lacks is computed from its two digits: vundpNN is
// 3200 + NN, vungwNN is 3300 + NN, and with a final "s" 4700 + NN and 4800 + NN. So vungw99 gives
// 3399 and vundp05s gives 4705.
TEST_F(ServCache, ComputedWellKnownNamesAndPorts) {
    struct {
        const char16_t* name;
        unsigned port;
    } names[] = {{u"vundp00", 3200}, {u"vungw99", 3399}, {u"vundp05s", 4705}, {u"vungw01s", 4801}};
    for (auto& n : names) {
        Serv s = servNo(cache, n.name);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.port, n.port);
        EXPECT_EQ(servNo(cache, n.name, Mode::CacheOnly).port, n.port) << "cached as valid";
    }
    // The same rule backwards: 4899 - 4800 = 99 gives vungw99s.
    struct {
        unsigned port;
        const char* name;
    } ports[] = {{3300, "vungw00"}, {4899, "vungw99s"}, {3250, "vundp50"}, {4700, "vundp00s"}};
    VUN_UTF16 buf[32];
    for (auto& p : ports) {
        EXPECT_EQ(cache.getServName(htons(static_cast<uint16_t>(p.port)), buf, 32, Mode::Cached, nullptr), 0);
        EXPECT_EQ(narrow(buf), p.name);
    }
    // "vundp00" needs 8 units with its terminator. The call fails for the caller's small buffer,
    // yet the name is stored, so the next call finds it without a query. A size of 7 is still one
    // short.
    EXPECT_EQ(cache.getServName(htons(3200), buf, 5, Mode::Cached, nullptr), NIETOO_SMALL);
    EXPECT_EQ(cache.getServName(htons(3200), buf, 32, Mode::CacheOnly, nullptr), 0)
        << "cached although too long";
    EXPECT_EQ(narrow(buf), "vundp00");
    EXPECT_EQ(cache.getServName(htons(3200), buf, 7, Mode::CacheOnly, nullptr), NIETOO_SMALL);

    // Computing would give 3302; the different port proves that the system is asked first.
    dns().services["vungw02"] = 3399;
    EXPECT_EQ(servNo(cache, u"vungw02").port, 3399u) << "a system entry wins";
    EXPECT_EQ(servNo(cache, u"vundpxx").rc, NIESERV_UNKNOWN);
    // Both lookups below use a name and a port not asked for before, so no computed answer from
    // the cache can hide that the rule is off.
    ni_params.autoResolvePorts = 0;
    EXPECT_EQ(servNo(cache, u"vundp01").rc, NIESERV_UNKNOWN);
    EXPECT_EQ(cache.getServName(htons(3301), buf, 32, Mode::Cached, nullptr), NIESERV_UNKNOWN);
}

TEST_F(ServCache, PortsKnownAndUnknown) {
    VUN_UTF16 buf[32];
    EXPECT_EQ(cache.getServName(htons(22), buf, 32, Mode::Cached, nullptr), 0);
    EXPECT_EQ(narrow(buf), "ssh");
    // The size limit holds for cached answers too: "ssh" needs 4 units with its terminator.
    EXPECT_EQ(cache.getServName(htons(22), buf, 3, Mode::CacheOnly, nullptr), NIETOO_SMALL);
    EXPECT_EQ(cache.getServName(htons(9), buf, 32, Mode::Cached, nullptr), NIESERV_UNKNOWN);
    EXPECT_EQ(cache.getServName(htons(9), buf, 32, Mode::Cached, nullptr), NIESERV_UNKNOWN);
    EXPECT_NE(errDetail().find("service '9' cached as unknown"), std::string::npos) << errDetail();
    // One query for port 22 and one for port 9; the other two calls were answered from the table.
    EXPECT_EQ(dns().servPort, 2);
}

TEST_F(ServCache, DumpDropsExpiredEntriesAndClosesGaps) {
    dns().services["a"] = 1;
    dns().services["b"] = 2;
    // The order fixes the slots: a in 0, nosuch in 1, b in 2. The entry that expires is thus the
    // middle one, and dropping it leaves a gap.
    ASSERT_EQ(servNo(cache, u"a").rc, 0);
    ASSERT_EQ(servNo(cache, u"nosuch").rc, NIESERV_UNKNOWN);
    ASSERT_EQ(servNo(cache, u"b").rc, 0);
    vun::names::advanceClockForTest(601);  // only the unknown entry has expired
    VUN_UTF16 line[128];
    unsigned char done = 0;
    std::vector<std::string> lines;
    // The line-by-line dump runs between this lock and its unlock, because its position has to
    // hold from one call to the next.
    cache.lockLineDump();
    while (cache.dumpBufLine(line, 128, &done, 1) == 0 && done == 0) lines.push_back(narrow(line));
    cache.unlockLineDump();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0\tVALID\t1\ta\n");
    // b moved from slot 2 to 1 to close the gap, and the next free slot went from 3 to 2.
    EXPECT_EQ(lines[1], "1\tVALID\t2\tb\n");
    EXPECT_EQ(cache.nextSlot(), 2u);
    // The known entries are now 601 + 86401 seconds old, past their 86400. The dump reports its
    // end on the first call and leaves an empty table.
    vun::names::advanceClockForTest(86401);
    cache.lockLineDump();
    EXPECT_EQ(cache.dumpBufLine(line, 128, &done, 2), 0);
    cache.unlockLineDump();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(cache.nextSlot(), 0u);
}

TEST_F(ServCache, OffCacheAsksTheSystemEveryTime) {
    // Size 0 switches storing off, so two equal lookups cost two queries.
    ASSERT_EQ(cache.setIndexSize(0), 0);
    EXPECT_EQ(servNo(cache, u"ssh").port, 22u);
    EXPECT_EQ(servNo(cache, u"ssh").port, 22u);
    EXPECT_EQ(dns().servName, 2);
    // A size that cannot be provided is refused and the old one, 0, stays in force. The cache can
    // still be set up again afterwards.
    EXPECT_EQ(cache.setIndexSize(0xFFFFFFFFu), NIEINTERN);
    EXPECT_EQ(cache.getIndexSize(), 0u);
    EXPECT_EQ(cache.init(3, 1, 1, 1), 0);
}

// The trace slot of the service cache: one entry as one trace line.
struct TraceServCase {
    const char* name;
    serventU16 entry;
    int level;         // of the call; the trace runs at level 2
    const char* line;  // "" when nothing is written
};

// Builds an entry with the port in network order, as the resolver's own entries have it. Alias
// slots beyond the given ones keep their initial value, and the expected lines rely on that being
// null.
serventU16 servent(const VUN_UTF16* name, std::initializer_list<const VUN_UTF16*> aliases, unsigned port,
                   const VUN_UTF16* proto) {
    serventU16 e;
    e.s_name = name;
    unsigned i = 0;
    for (const VUN_UTF16* a : aliases) e.s_aliases[i++] = a;
    e.s_port = htons(static_cast<uint16_t>(port));
    e.s_proto = proto;
    return e;
}

// Fills the whole alias array and so leaves no null to stop at; the trace must stop at the end of
// the array.
serventU16 fullAliasList() {
    serventU16 e = servent(u"full", {}, 1, u"udp");
    for (auto& a : e.s_aliases) a = u"x";
    return e;
}

std::string fullAliasLine() {
    std::string out = "SN='full'";
    // The bound is inclusive because the array has one slot more than NI_SERVENT_MAX_ALIASES.
    for (unsigned i = 0; i <= NI_SERVENT_MAX_ALIASES; ++i) out += "; Ali[" + std::to_string(i) + "]='x'";
    return out + "; Port=1; PC=udp\n";
}

// Must stand before the table, which keeps a pointer into this string: objects of one source file
// are initialized in the order they are defined.
const std::string kFullAliasLine = fullAliasLine();

// 4660 is 0x1234, so a forgotten byte swap would show as 13330. In the "gap" case the null in the
// middle hides "three" behind it.
const TraceServCase kTraceServCases[] = {
    {"NameAliasesPortProtocol", servent(u"vunsvc", {u"svc-a", u"svc-b"}, 4660, u"tcp"), 2,
     "SN='vunsvc'; Ali[0]='svc-a'; Ali[1]='svc-b'; Port=4660; PC=tcp\n"},
    {"NothingButZeroPort", servent(nullptr, {}, 0, nullptr), 1, "SN='(null)'; Port=0; PC=(null)\n"},
    {"HighestPort", servent(u"top", {u"t"}, 65535, u"tcp"), 2, "SN='top'; Ali[0]='t'; Port=65535; PC=tcp\n"},
    {"AliasesEndAtTheFirstNull", servent(u"gap", {u"one", nullptr, u"three"}, 80, u"tcp"), 2,
     "SN='gap'; Ali[0]='one'; Port=80; PC=tcp\n"},
    {"FullAliasArrayEndsAtItsEnd", fullAliasList(), 2, kFullAliasLine.c_str()},
    {"LevelAboveTheTraceLevel", servent(u"quiet", {}, 80, u"tcp"), 3, ""},
};

class TraceServ : public ::testing::TestWithParam<TraceServCase> {};

TEST_P(TraceServ, WritesOneLineWithOneThreadPrefix) {
    const TraceServCase& c = GetParam();
    NISIMPL_LINEAR linear;
    NISIMPL& cache = linear;
    vuntest::TraceFile trace(2);
    // A time stamp due after every second piece would split a line written piecewise.
    CTrcSetMaxLinesBetweenTimestamps(2);
    // Returns 0 even when the level keeps the line from being written.
    EXPECT_EQ(cache.traceServ(&c.entry, c.level), 0);
    CTrcResetMaxLinesBetweenTimestamps();
    EXPECT_EQ(EntLev, 2) << "the line level is back at rest";
    // The trace may put a time-stamp line first; the entry is the one line
    // naming a service, its thread prefix written once, before the name.
    std::vector<std::string> lines;
    std::string raw = trace.Text();
    // Cuts the trace into lines that keep their newline. A last piece without one ends at the end
    // of the text, which also ends the loop.
    for (size_t at = 0, end; at < raw.size(); at = end + 1) {
        end = raw.find('\n', at);
        if (end == std::string::npos) end = raw.size();
        std::string line = raw.substr(at, end + 1 - at);
        if (line.find("SN=") != std::string::npos) lines.push_back(line);
    }
    if (*c.line == 0) {
        EXPECT_TRUE(lines.empty()) << raw;
        return;
    }
    ASSERT_EQ(lines.size(), 1u) << raw;
    ASSERT_EQ(lines[0].rfind("[Thr ", 0), 0u) << raw;
    // Drops the first thread prefix. A second one inside the entry would remain in the text and
    // make the comparison fail.
    std::string line = lines[0].substr(lines[0].find("] ") + 2);
    EXPECT_EQ(line, c.line);
}

void PrintTo(const TraceServCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Entries, TraceServ, ::testing::ValuesIn(kTraceServCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The level would allow a line, so the empty trace shows that the null entry is rejected before
// anything is written.
TEST(TraceServNull, NullEntryIsRefusedWithoutALine) {
    NISIMPL_LINEAR cache;
    vuntest::TraceFile trace(3);
    EXPECT_EQ(cache.traceServ(nullptr, 1), NIEINVAL);
    EXPECT_EQ(trace.Text(), "");
}

}  // namespace
