// The one-time start of the CPI-C globals and the CPIC_* settings, one fresh
// process per case.
#include <algorithm>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"

using cpictest::RunScenario;
using cpictest::Slurp;
using cpictest::TempDir;

namespace {

using Env = std::vector<std::pair<std::string, const char*>>;

// The automatic trace file of the run in dir (its name carries the runner's pid).
std::string TraceText(const TempDir& dir) {
    // The pid in the file name is not known here, so the shell's pattern finds it. The joined copy
    // is named "all", which the pattern does not match, so cat does not read its own output. With
    // no trace file the pattern stays unexpanded, cat fails and the caller gets an empty text.
    if (std::system(("cat " + dir.path() + "/CPICTRC* > " + dir.file("all") + " 2>/dev/null").c_str()) != 0)
        return "";
    return Slurp(dir.file("all"));
}

// One start of the process: the variables it gets, the values it must report and pieces of text
// its trace must hold. Values are compared as text, so "200" and "0200" would differ. A key that a
// row leaves out is not compared for that row.
struct Row {
    // The values are bare pointers, not copies, so what they point to has to last until
    // RunScenario returns. The first pair also names the row in failure messages, so put the
    // variable under test first.
    Env env;
    std::vector<std::pair<std::string, std::string>> expect;
    // Searched for as substrings, in no particular order; StartLines below is the test that checks
    // order.
    std::vector<std::string> lines;  // in the CPI-C trace at level 2
};

// Limits are tested from both sides: CPIC_MAX_CONV 1023999 is taken, while 1024000 falls back to
// 200. CPIC_PING keeps the low eight bits of its number, so 256 reads as 0 and 511 as 255. A
// refused value does not fail the start, which goes on with a corrected one.
TEST(CpicGlobals, Settings) {
    // The numbers past the int range are chosen so that cutting them to 32 bits would give a value
    // the setting accepts: 4294967346 would become 50 slots, 4294967297 a count of 1, 4294967306 a
    // period of 10, -4294967000 a length of 296, and 4294967295 a time-out of -1. The fallback
    // values therefore show that the number was held at the end of the range and then refused.
    std::vector<Row> rows = {
        // Every setting's default, and what the start finds before it runs.
        {{},
         {{"initialized_before", "0"},
          {"cpic_max_conv_before", "-1"},
          {"use_uds_before", "-1"},
          {"slots", "200"},
          {"cpic_max_conv", "200"},
          {"connect_timeout", "60000"},
          {"timeout", "-1"},
          {"use_uds", "1"},
          {"ni_connlocal", "1"},
          {"ni_max_hdls", "32768"},
          {"use_sideinfo", "1"},
          {"buffering", "1"},
          {"buffering_init", "0"},
          {"with_lu_addr", "0"},
          {"trace_len", "32000"},
          {"trace_raw", "0"},
          {"trace_raw_init", "0"},
          {"trace_appchdr", "0"},
          {"trace_appchdr_init", "0"},
          {"ping", "0"},
          {"ping_reply", "0"},
          {"ping_reply_timeout", "0"},
          {"ping_period", "180"},
          {"ping_timeout", "50"},
          {"select_check_period", "30"},
          {"select_check_timeout", "20"},
          {"no_nicheck", "5"},
          {"accept_remote_trace", "0"}},
         {}},
        {{{"CPIC_MAX_CONV", "0"}}, {{"slots", "200"}}, {}},
        {{{"CPIC_MAX_CONV", "-5"}}, {{"slots", "200"}}, {}},
        {{{"CPIC_MAX_CONV", "1024000"}}, {{"slots", "200"}}, {}},
        {{{"CPIC_MAX_CONV", "1023999"}}, {{"slots", "1023999"}}, {}},
        {{{"CPIC_CONNECT_TIMEOUT", "0"}}, {{"connect_timeout", "60000"}}, {}},
        {{{"CPIC_CONNECT_TIMEOUT", "-1"}}, {{"connect_timeout", "-1"}}, {}},
        {{{"CPIC_CONNECT_TIMEOUT", "86400000"}}, {{"connect_timeout", "60000"}}, {}},
        {{{"CPIC_BUFFERING", "0x"}}, {{"buffering", "0"}, {"buffering_init", "1"}}, {}},
        {{{"CPIC_BUFFERING", "no"}}, {{"buffering", "1"}, {"buffering_init", "1"}}, {}},
        {{{"CPIC_USE_UDS", "0"}},
         {{"use_uds", "0"}, {"ni_connlocal", "0"}},
         {"use unix domain sockets=FALSE"}},
        {{{"CPIC_PING", "256"}}, {{"ping", "0"}}, {}},
        {{{"CPIC_PING", "0"}, {"CPIC_PING_REPLY", "1"}},
         {{"ping_reply", "0"}},
         {"don't use CPIC_PING_REPLY if CPIC_PING is 0!"}},
        {{{"CPIC_PING_PERIOD", "9"}},
         {{"ping_period", "180"}},
         {"CPIC_PING_PERIOD (=9) out of range (10 < CPIC_PING_PERIOD <= 86400)"}},
        {{{"CPIC_PING_PERIOD", "10"}}, {{"ping_period", "10"}}, {}},
        {{{"CPIC_PING", "1"}, {"CPIC_PING_REPLY", "1"}, {"CPIC_PING_REPLY_TIMEOUT", "5"}},
         {{"ping_reply_timeout", "0"}},
         {"CPIC_PING_REPLY_TIMEOUT=(5) out of range, (10< CPIC_PING_REPLY_TIMEOUT<= 3600),correct to 0"}},
        {{{"CPIC_PING", "1"}, {"CPIC_PING_REPLY", "1"}, {"CPIC_PING_REPLY_TIMEOUT", "3600"}},
         {{"ping_reply_timeout", "3600"}},
         {}},
        {{{"CPIC_PING_REPLY_TIMEOUT", "20"}},
         {{"ping_reply_timeout", "0"}},
         {"CPIC_PING_REPLY_TIMEOUT= set to 0, due to inconsistent configuration (0,0)"}},
        {{{"CPIC_SELECT_CHECK_PERIOD", "9"}},
         {{"select_check_period", "30"}},
         {"cpic_select_check_period < 10 sec, goto default 30 sec!!!"}},
        {{{"CPIC_SELECT_CHECK_PERIOD", "86401"}},
         {{"select_check_period", "30"}},
         {"cpic_select_check_period > 86400 sec (24H), goto default 30 sec!!!"}},
        {{{"CPIC_SELECT_CHECK_TIMEOUT", "0"}},
         {{"select_check_timeout", "20"}},
         {"cpic_select_check_timeout < 1 sec, set to default = 20 sec!!!"}},
        {{{"CPIC_SELECT_CHECK_TIMEOUT", "-1"}},
         {{"select_check_timeout", "20"}},
         {"cpic_select_check_timeout > 86400 sec (24H), set to default 20 sec!!!"}},
        {{{"CPIC_NO_NICHECK", "0"}}, {{"no_nicheck", "5"}}, {"CPIC_NO_NICHECK=0 out of range, correct to 5"}},
        {{{"CPIC_NO_NICHECK", "10000"}}, {{"no_nicheck", "10000"}}, {}},
        {{{"CPIC_TRACE_LEN", "-3"}}, {{"trace_len", "32000"}}, {}},
        {{{"CPIC_TRACE_LEN", " 77xyz"}}, {{"trace_len", "77"}}, {"CPIC_TRACE_LEN=77"}},
        {{{"CPIC_ACCEPT_REMOTE_TRACE", "2"}}, {{"accept_remote_trace", "1"}}, {}},
        {{{"CPIC_ACCEPT_REMOTE_TRACE", "0"}}, {{"accept_remote_trace", "0"}}, {}},
        {{{"CPIC_WITH_LU_ADDR", "1"}}, {{"with_lu_addr", "1"}}, {"STInitGlobals: with lu addr"}},
        // Limits at their value and one past it; an empty value is set and reads as 0.
        {{{"CPIC_CONNECT_TIMEOUT", "86399999"},
          {"CPIC_SELECT_CHECK_PERIOD", "10"},
          {"CPIC_SELECT_CHECK_TIMEOUT", "86400"},
          {"CPIC_NO_NICHECK", "1"},
          {"CPIC_PING_PERIOD", "86400"},
          {"CPIC_MAX_CONV", "1"},
          {"CPIC_TRACE_LEN", "0"},
          {"CPIC_WITH_LU_ADDR", "2"},
          {"CPIC_TRACE_RAW", "3"},
          {"CPIC_TRACE_APPCHDR", "2"},
          {"CPIC_PING", "511"},
          {"CPIC_PING_REPLY", "1"},
          {"CPIC_PING_REPLY_TIMEOUT", "10"}},
         {{"connect_timeout", "86399999"},
          {"select_check_period", "10"},
          {"select_check_timeout", "86400"},
          {"no_nicheck", "1"},
          {"ping_period", "86400"},
          {"slots", "1"},
          {"trace_len", "0"},
          {"with_lu_addr", "0"},
          {"trace_raw", "3"},
          {"trace_raw_init", "1"},
          {"trace_appchdr", "2"},
          {"trace_appchdr_init", "1"},
          {"ping", "255"},
          {"ping_reply_timeout", "10"}},
         {"cpic_max_conv=1", "CPIC_TRACE_LEN=0", "cpic_trace_raw=3", "cpic_trace_appchdr=2", "cpic_ping=255",
          "cpic_ping_reply_timeout=10"}},
        {{{"CPIC_CONNECT_TIMEOUT", "1"},
          {"CPIC_SELECT_CHECK_PERIOD", "86400"},
          {"CPIC_SELECT_CHECK_TIMEOUT", "1"},
          {"CPIC_PING_PERIOD", "86401"},
          {"CPIC_PING", "1"},
          {"CPIC_PING_REPLY", "1"},
          {"CPIC_PING_REPLY_TIMEOUT", "9"}},
         {{"connect_timeout", "1"},
          {"select_check_period", "86400"},
          {"select_check_timeout", "1"},
          {"ping_period", "180"},
          {"ping_reply_timeout", "0"}},
         {"(=86401) out of range", "CPIC_PING_REPLY_TIMEOUT=(9) out of range"}},
        {{{"CPIC_USE_UDS", ""},
          {"CPIC_BUFFERING", ""},
          {"CPIC_CONNECT_TIMEOUT", ""},
          {"CPIC_PING", "1"},
          {"CPIC_PING_REPLY", "1"},
          {"CPIC_PING_REPLY_TIMEOUT", "3601"}},
         {{"use_uds", "0"},
          {"ni_connlocal", "0"},
          {"buffering", "1"},
          {"buffering_init", "1"},
          {"connect_timeout", "60000"},
          {"ping_reply_timeout", "0"}},
         {"use unix domain sockets=FALSE", "cpic_buffering=1", "cpic_connect_timeout=60000",
          "CPIC_PING_REPLY_TIMEOUT=(3601) out of range"}},
        // Numbers past the int range take its end, not their low 32 bits.
        {{{"CPIC_CONNECT_TIMEOUT", "4294967295"},
          {"CPIC_MAX_CONV", "4294967346"},
          {"CPIC_NO_NICHECK", "4294967297"},
          {"CPIC_SELECT_CHECK_PERIOD", "4294967306"},
          {"CPIC_TRACE_LEN", "-4294967000"}},
         {{"connect_timeout", "60000"},
          {"slots", "200"},
          {"no_nicheck", "5"},
          {"select_check_period", "30"},
          {"trace_len", "32000"}},
         {"CPIC_NO_NICHECK=2147483647 out of range, correct to 5",
          "cpic_select_check_period > 86400 sec (24H), goto default 30 sec!!!"}},
        {{{"CPIC_CONNECT_TIMEOUT", "-2"},
          {"CPIC_SELECT_CHECK_TIMEOUT", "86401"},
          {"CPIC_ACCEPT_REMOTE_TRACE", "-1"},
          {"CPIC_PING", "1"},
          {"CPIC_PING_REPLY", "0"},
          {"CPIC_PING_REPLY_TIMEOUT", "20"}},
         {{"connect_timeout", "60000"},
          {"select_check_timeout", "20"},
          {"accept_remote_trace", "0"},
          {"ping_reply_timeout", "0"}},
         {"cpic_connect_timeout=60000",
          "cpic_select_check_timeout > 86400 sec (24H), set to default 20 sec!!!",
          "cpic_accept_remote_trace=0",
          "CPIC_PING_REPLY_TIMEOUT= set to 0, due to inconsistent configuration (1,0)"}},
    };
    for (Row& row : rows) {
        // A directory for each row keeps the traces apart: TraceText joins whatever matches in the
        // directory, so a shared one would let a line from an earlier row satisfy a later one.
        TempDir dir;
        // A copy, because the trace variables added next must not show up in row.env, whose first
        // entry and emptiness decide the label below.
        Env env = row.env;
        // The lines a row looks for, and the closing "ok" line, are mostly of level 2 and would be
        // missing at level 1.
        env.push_back({"CPIC_TRACE", "2"});
        env.push_back({"CPIC_TRACE_DIR", dir.path().c_str()});
        auto run = RunScenario({"globals"}, env);
        // The row without variables has no first entry to read, so it gets a label of its own.
        std::string label = row.env.empty() ? "defaults" : row.env[0].first + "=" + row.env[0].second;
        // A process that did not end cleanly stops the whole test here, since its reported values
        // mean nothing. The comparisons after it are EXPECTs, so one wrong setting does not hide
        // the others.
        ASSERT_EQ(run.status, 0) << label << run.err;
        EXPECT_EQ(run["start"], "0") << label;
        for (const auto& [key, value] : row.expect) EXPECT_EQ(run[key], value) << label << " " << key;
        std::string all = TraceText(dir);
        for (const std::string& line : row.lines)
            EXPECT_NE(all.find(line), std::string::npos) << label << line;
        // This holds for rows without lines of their own too: it shows that a trace was written
        // and that the start got to its end after correcting a setting.
        EXPECT_NE(all.find("STInitGlobals: ok"), std::string::npos) << label;
    }
}

// The start's own lines of a file ("[Thr n] " and an error line's location cut off).
std::vector<std::string> StartLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& line : cpictest::Lines(Slurp(path))) {
        // For "[Thr 1] STInitGlobals: ok" the bracket is found at 6 and the body starts at 8. A
        // line without such a prefix is kept whole.
        size_t at = line.find("] ");
        std::string body = at == std::string::npos ? line : line.substr(at + 2);
        // The name may stand anywhere in the body, because an error line puts "*** ERROR => "
        // ahead of it. Lines from other functions are dropped, so callers can compare the complete
        // list.
        if (body.find("STInitGlobals:") == std::string::npos) continue;
        // An ordinary line has no location: find then returns npos, and substr takes the rest of
        // the line unchanged.
        out.push_back(body.substr(0, body.find(" [kemocpic")));
    }
    return out;
}

// Every line of the start in its order, at its level and in its stream.
TEST(CpicGlobals, StartLines) {
    // The two prefixes tell a plain line from an error line, so the lists below also pin which of
    // the two forms a message takes.
    const std::string g = "STInitGlobals: ";
    const std::string e = "*** ERROR => STInitGlobals: ";
    // The six lines that open a start with the default slot count and UNIX-domain sockets on. Host
    // name and address differ from machine to machine, so they are taken from what the same run
    // reported.
    auto head = [&g](cpictest::ScenarioRun& run) {
        return std::vector<std::string>{
            g + "trace lib initialized",       g + "cpic_root_id created",
            g + "cpic_max_conv=200",           g + "hostname=" + run["hostname"],
            g + "hostaddr=" + run["hostaddr"], g + "use unix domain sockets=TRUE"};
    };
    // Every line of a start that corrects nothing is a level-2 line.
    for (const char* level : {"2", "1"}) {
        TempDir dir;
        // Apart from CPIC_USE_UDS, the settings given here are valid and differ from their
        // defaults, so a line showing a default would mean the variable was not read. The reply
        // time-out of 30 survives because CPIC_PING and CPIC_PING_REPLY are both 1; otherwise it
        // would be set to 0.
        auto run =
            RunScenario({"globals", "arg0=/opt/vun/bin/regsrv.x"}, {{"CPIC_TRACE", level},
                                                                    {"CPIC_TRACE_DIR", dir.path().c_str()},
                                                                    {"CPIC_USE_UDS", "1"},
                                                                    {"CPIC_TRACE_LEN", "100"},
                                                                    {"CPIC_BUFFERING", "0"},
                                                                    {"CPIC_WITH_LU_ADDR", "1"},
                                                                    {"CPIC_CONNECT_TIMEOUT", "5000"},
                                                                    {"CPIC_TRACE_RAW", "1"},
                                                                    {"CPIC_TRACE_APPCHDR", "1"},
                                                                    {"CPIC_PING", "1"},
                                                                    {"CPIC_PING_REPLY", "1"},
                                                                    {"CPIC_PING_REPLY_TIMEOUT", "30"},
                                                                    {"CPIC_PING_PERIOD", "60"},
                                                                    {"CPIC_PING_TIMEOUT", "70"},
                                                                    {"CPIC_SELECT_CHECK_PERIOD", "40"},
                                                                    {"CPIC_SELECT_CHECK_TIMEOUT", "25"},
                                                                    {"CPIC_NO_NICHECK", "7"},
                                                                    {"CPIC_ACCEPT_REMOTE_TRACE", "1"}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["start"], "0");
        // A second start in the same process succeeds without doing the work again; its one line,
        // "already initialized", closes the expected list.
        EXPECT_EQ(run["again"], "0");
        std::vector<std::string> want = head(run);
        // The order here is the order in which the start handles its settings, and the whole list
        // is compared, so an added, missing or moved line fails. The program name is expected
        // without its directory and extension: /opt/vun/bin/regsrv.x gives regsrv.
        want.insert(
            want.end(),
            {g + "CPIC_TRACE_LEN=100", g + "cpic_buffering=0", g + "with lu addr",
             g + "cpic_connect_timeout=5000", g + "cpic_trace_raw=1", g + "cpic_trace_appchdr=1",
             g + "cpic_ping=1", g + "cpic_ping_reply=1", g + "cpic_ping_reply_timeout=30",
             g + "cpic_ping_period=60", g + "cpic_ping_timeout=70", g + "cpic_select_check_period=40",
             g + "cpic_select_check_timeout=25", g + "cpic_no_nicheck=7", g + "cpic_accept_remote_trace=1",
             g + "tpname=regsrv", g + "ok", g + "already initialized"});
        // At level 1 the same start must leave no line at all, which proves that none of those
        // above is written at a lower level.
        if (std::string(level) == "1") want.clear();
        EXPECT_EQ(StartLines(dir.file("CPICTRC" + run["pid"])), want) << level;
    }
    {
        // A program name the gateway cannot take still gets its line.
        TempDir dir;
        // The two escaped bytes are one non-ASCII letter in UTF-8. The g may follow the escape
        // directly because it is not a hexadecimal digit; a letter from a to f there would be read
        // as part of the escape.
        auto run = RunScenario({"globals", "arg0=/x/pr\xc3\xa4g"},
                               {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> lines = StartLines(dir.file("CPICTRC" + run["pid"]));
        // ZADOVED is the name expected in place of the one given. Presence is enough here, as the
        // order is pinned by the case above.
        EXPECT_NE(std::find(lines.begin(), lines.end(), g + "tpname=ZADOVED"), lines.end());
    }
    {
        // A stream of its own at level 2, the CPI-C trace at 1: the select-check
        // errors go to the CPI-C trace, every other line to the stream passed.
        TempDir dir;
        const std::string own = dir.file("own");
        // Four settings are out of range on purpose, so that error lines arise for both
        // destinations. The text after the colon is the level of the stream passed, which is
        // independent of CPIC_TRACE.
        auto run = RunScenario({"globals", "stream=" + own + ":2"}, {{"CPIC_TRACE", "1"},
                                                                     {"CPIC_TRACE_DIR", dir.path().c_str()},
                                                                     {"CPIC_PING_PERIOD", "3"},
                                                                     {"CPIC_SELECT_CHECK_PERIOD", "86401"},
                                                                     {"CPIC_SELECT_CHECK_TIMEOUT", "0"},
                                                                     {"CPIC_NO_NICHECK", "10001"}});
        ASSERT_EQ(run.status, 0) << run.err;
        // Comparing the complete list proves two things: these errors are written even at level 1,
        // and the errors for CPIC_PING_PERIOD and CPIC_NO_NICHECK do not land here.
        std::vector<std::string> cpic = {
            e + "cpic_select_check_period > 86400 sec (24H), goto default 30 sec!!!",
            e + "cpic_select_check_timeout < 1 sec, set to default = 20 sec!!!"};
        EXPECT_EQ(StartLines(dir.file("CPICTRC" + run["pid"])), cpic);
        // The select-check settings are split between the streams: their errors are in the list
        // above, but the lines with the corrected values 30 and 20 belong to this one. There is no
        // tpname line in this list, unlike the runs above that pass arg0.
        std::vector<std::string> want = head(run);
        // Unset variables show their values too; only CPIC_TRACE_LEN and
        // CPIC_WITH_LU_ADDR write nothing then.
        want.insert(
            want.end(),
            {g + "cpic_buffering=1", g + "cpic_connect_timeout=60000", g + "cpic_trace_raw=0",
             g + "cpic_trace_appchdr=0", g + "cpic_ping=0", g + "cpic_ping_reply=0",
             g + "cpic_ping_reply_timeout=0",
             e + "CPIC_PING_PERIOD (=3) out of range (10 < CPIC_PING_PERIOD <= 86400)",
             g + "cpic_ping_period=180", g + "cpic_ping_timeout=50", g + "cpic_select_check_period=30",
             g + "cpic_select_check_timeout=20", e + "CPIC_NO_NICHECK=10001 out of range, correct to 5",
             g + "cpic_no_nicheck=5", g + "cpic_accept_remote_trace=0", g + "ok", g + "already initialized"});
        EXPECT_EQ(StartLines(own), want);
    }
}

TEST(CpicGlobals, IdentifiersAndLocation) {
    auto run = RunScenario({"globals"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string root = run["root_id"];
    // The size has to be right before the first half is cut out and parsed below.
    ASSERT_EQ(root.size(), 16u);
    // Lower-case digits would fail here: the halves are written with "%X".
    for (char c : root) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << root;
    // The first eight digits are a time in seconds. The id holds the second before the clock
    // reading, and the process ran a little earlier than this check, so a difference of up to ten
    // seconds is allowed.
    long long start = std::stoll(root.substr(0, 8), nullptr, 16);
    EXPECT_LE(std::llabs(start - (long long)time(nullptr)), 10);
    EXPECT_EQ(run["creator_a7"], "CPIC");
    EXPECT_EQ(run["creator_a7_tail"], "0");  // four zero bytes after the text
    EXPECT_EQ(run["creator_id"], "CPIC");
    EXPECT_EQ(run["dt_version"], "1");
    EXPECT_EQ(run["location"], "CPIC (TCP/IP) on local host " + run["hostname"] + " with Unicode");
    EXPECT_EQ(run["ni_started"], "1");
}

// Each half of the root id: the second before the reading, its low 32 bits as
// "%X"; a shorter text leaves the rest of the half zero.
TEST(CpicGlobals, RootIdHalf) {
    // Worked through: 0x10000000 less one is 0xFFFFFFF, seven digits and one zero byte.
    // 0x100000010 less one is 0x10000000F, whose low 32 bits are F. Zero less one is -1, whose low
    // 32 bits are eight Fs.
    struct Case {
        time_t now;
        // The shorter texts are built with an explicit length of 8, because the zero bytes belong
        // to the expected value and a plain literal would end at the first of them.
        std::string half;
    } cases[] = {
        {0x69A0B0C1, "69A0B0C0"},
        {0x10000000, std::string("FFFFFFF\0", 8)},
        {0x100000010, std::string("F\0\0\0\0\0\0\0", 8)},  // past 2106: the low 32 bits
        {0, "FFFFFFFF"},
        {1, std::string("0\0\0\0\0\0\0\0", 8)},
    };
    for (const Case& c : cases) {
        unsigned char half[9] = {};
        // A marker just past the half. A formatted text of eight digits followed by its
        // terminating zero would need nine bytes and would overwrite it; in the real id that byte
        // is the start of the next field.
        half[8] = 0x5A;
        CpicRootIdHalf(c.now, half);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(half), 8), c.half) << c.now;
        EXPECT_EQ(half[8], 0x5A) << c.now;
    }
}

// Every key of the thread library taken: the start fails at the per-thread
// record's key with the library's own result, and starts once a key is free.
TEST(CpicGlobals, KeyTableUsedUp) {
    TempDir dir;
    auto run = RunScenario({"keys_used_up"}, {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Taken from the library's constant rather than written out, since the number is part of the
    // messages compared below.
    const std::string code = std::to_string(THR_RC_NO_RESOURCES);
    EXPECT_EQ(run["keyget"], code);
    EXPECT_EQ(run["start"], "20");
    EXPECT_EQ(run["rc"], "20");
    // The failed start must leave the process marked as not started. Otherwise the retry would
    // return at once as "already initialized" instead of making the key.
    EXPECT_EQ(run["initialized"], "0");
    EXPECT_EQ(run["glob_without_key"], "0");
    EXPECT_EQ(run["vunrc"], "784");
    // Compared letter for letter, spelling included, so a change to the message text has to be
    // made here and in the trace check below.
    EXPECT_EQ(run["error"], "critical section error occured (ThrKeyGet failed (" + code + "))");
    EXPECT_EQ(run["syscall"], "STInitGlobals");
    EXPECT_EQ(run["retry"], "0");
    EXPECT_EQ(run["retry_initialized"], "1");
    EXPECT_EQ(run["glob"], "1");
    // The failure is in the trace twice: as the error information, with its general wording, and
    // as the start's own error line, which names just the failed call.
    std::string text = Slurp(dir.file("CPICTRC" + run["pid"]));
    EXPECT_NE(text.find("ERROR       critical section error occured (ThrKeyGet failed (" + code + "))"),
              std::string::npos)
        << text;
    std::vector<std::string> lines = StartLines(dir.file("CPICTRC" + run["pid"]));
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "*** ERROR => STInitGlobals: ThrKeyGet failed (" + code + ")"),
        lines.end());
}

TEST(CpicGlobals, SixteenThreadsStartOnce) {
    auto run = RunScenario({"globals_threads"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["bad"], "0");
    // The return codes cannot show that the work was done once, because a repeated start also
    // returns 0. This count can.
    EXPECT_EQ(run["ni_started"], "1");
    EXPECT_EQ(run["initialized"], "1");
}

// A start that waited for the lock while another thread completed it stops
// at its second test; the line that says so is one of level 2, so a start at
// level 1 writes nothing.
TEST(CpicGlobals, StartCompletedWhileWaiting) {
    for (const char* level : {"2", "1"}) {
        auto run = RunScenario({"start_waits", level});
        ASSERT_EQ(run.status, 0) << level << run.err;
        // One expected text serves the three line counts below: "1" at level 2 and "0" at level 1.
        // The return codes stay 0 at both levels, so the trace level changes what is written and
        // not how the start behaves.
        const std::string written = std::string(level) == "2" ? "1" : "0";
        EXPECT_EQ(run["cs_first"], "0") << level;
        EXPECT_EQ(run["cs_again"], "0") << level;  // not the library's "exists"
        EXPECT_EQ(run["first"], "0") << level;
        EXPECT_EQ(run["waiting"], "0") << level;
        EXPECT_EQ(run["waiting_rc"], "0") << level;
        EXPECT_EQ(run["passed_first"], written) << level;
        EXPECT_EQ(run["after_cs"], written) << level;
        EXPECT_EQ(run["lines"], written) << level;
        EXPECT_EQ(run["started_twice"], "0") << level;
        EXPECT_EQ(run["ni_started"], "1") << level;
    }
}

// A lock another thread made before the first start (the thread library
// reports the start's creation as existing) counts as made: the start runs,
// and later calls find the lock made.
TEST(CpicGlobals, LockMadeBeforeTheStart) {
    auto run = RunScenario({"globals", "cs_made"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* key : {"cs_made", "start", "rc", "cs_later"}) EXPECT_EQ(run[key], "0") << key;
    // The default slot count shows that the start did its work and did not take the existing lock
    // for a finished start.
    EXPECT_EQ(run["slots"], "200");
}

TEST(CpicGlobals, OwnHostNameUnreadable) {
    // The second argument selects whether the unreadable name is tolerated: with 0 the start
    // succeeds with "::" as address and an empty location, with 1 it fails with 20 and error 485.
    auto lenient = RunScenario({"host_fails", "0"});
    ASSERT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_EQ(lenient["start"], "0");
    EXPECT_EQ(lenient["initialized"], "1");
    EXPECT_EQ(lenient["hostaddr"], "::");
    EXPECT_EQ(lenient["location"], "");
    auto fatal = RunScenario({"host_fails", "1"});
    ASSERT_EQ(fatal.status, 0) << fatal.err;
    EXPECT_EQ(fatal["start"], "20");
    EXPECT_EQ(fatal["initialized"], "0");
    EXPECT_EQ(fatal["vunrc"], "485");
    EXPECT_EQ(fatal["error"], "gethostname failed");
    EXPECT_EQ(fatal["syscall"], "NiMyHostName");
    TempDir dir;
    // The retry runs in the same process, so it shows what a failed start leaves behind. Seven
    // slots instead of the default 200 make the count recognisable in the lines.
    auto again =
        RunScenario({"host_fails", "1", "retry"},
                    {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}, {"CPIC_MAX_CONV", "7"}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again["start"], "20");
    EXPECT_EQ(again["retry"], "0");
    EXPECT_EQ(again["retry_initialized"], "1");
    EXPECT_EQ(again["slots"], "7");
    // The failed start's error information in the CPI-C trace.
    std::string text = Slurp(dir.file("CPICTRC" + again["pid"]));
    EXPECT_NE(text.find("ERROR       gethostname failed"), std::string::npos) << text;
    std::vector<std::string> lines = StartLines(dir.file("CPICTRC" + again["pid"]));
    // Guards the indexing below, which would otherwise read past the end of a short trace.
    ASSERT_GE(lines.size(), 7u);
    // The first try gets as far as its third line, index 2, before the host name fails it; the
    // second try therefore begins at index 3.
    EXPECT_EQ(lines[2], "STInitGlobals: cpic_max_conv=7");
    EXPECT_EQ(lines[3], "STInitGlobals: trace lib initialized");  // the second try
    EXPECT_EQ(lines[4], "STInitGlobals: cpic_root_id created");
    // The slots of the failed try are kept: the second try finds them and must not allocate a
    // second set.
    EXPECT_EQ(lines[5], "STInitGlobals: conversation slots already allocated, cpic_max_conv=7");
}

TEST(CpicGlobals, OwnHostNameUnreadableAtFirstCall) {
    struct Case {
        const char* call;
        const char* initialized;
    };
    // The calls fall into two groups: init and maxconv fail with the start's own error, while the
    // other four tolerate the unreadable name and leave the process started.
    for (const Case& c : {Case{"init", "0"}, Case{"stinfo", "1"}, Case{"selset", "1"}, Case{"regtp", "1"},
                          Case{"accept", "1"}, Case{"maxconv", "0"}}) {
        auto run = RunScenario({"host_fails_call", c.call});
        ASSERT_EQ(run.status, 0) << c.call << run.err;
        EXPECT_EQ(run["initialized"], c.initialized) << c.call;
        if (std::string(c.initialized) == "0") {
            EXPECT_EQ(run["result"], "20") << c.call;
            EXPECT_EQ(run["vunrc"], "485") << c.call;
        } else {
            // Such a call may still fail for a reason of its own, so its result is not compared;
            // the host name just must not be that reason.
            EXPECT_NE(run["vunrc"], "485") << c.call;
        }
    }
}

// A host name missing from the hosts file, in a UTS and network namespace of
// the test's own (no resolver traffic leaves it).
TEST(CpicGlobals, OwnHostNameUnresolved) {
    // Setting a host name needs root and a UTS namespace of its own, or the name of the machine
    // itself would change. Where the trial run of unshare fails, the test is skipped and not
    // failed.
    if (geteuid() != 0 || std::system("unshare -un true 2>/dev/null") != 0) GTEST_SKIP() << "needs unshare";
    // A name with a character of code 128 or more is replaced by the address text.
    struct Case {
        // The name set and the name reported differ where the start replaces it. The last two
        // cases sit on either side of the limit: code 128 is replaced, code 127 is kept.
        std::string host;
        std::string shown;
        const char* level = "2";
    } cases[] = {{"cpic-no-such-host-7f3a", "cpic-no-such-host-7f3a"},
                 {"cpic-no-such-host-7f3a", "cpic-no-such-host-7f3a", "1"},  // lines of level 2
                 {"cpic-h\xc3\xb4st", "::"},
                 {"cpic-h\xc2\x80", "::"},
                 {"cpic-h\x7f", "cpic-h\x7f"}};
    for (const Case& c : cases) {
        TempDir dir;
        // The wrapper sets the name inside the new namespace and then runs the program in place of
        // the shell: sh takes the words after its script as $0 and $@. printf is used so that no
        // newline is added to the name.
        auto run =
            RunScenario({"globals"}, {{"CPIC_TRACE", c.level}, {"CPIC_TRACE_DIR", dir.path().c_str()}},
                        {"unshare", "-un", "sh", "-c",
                         "printf %s '" + c.host + "' > /proc/sys/kernel/hostname && exec \"$0\" \"$@\""});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["start"], "0");
        EXPECT_EQ(run["hostname"], c.shown);
        EXPECT_EQ(run["hostaddr"], "::");
        std::string all = TraceText(dir);
        // The remaining checks look for lines of level 2, so this case ends once their absence is
        // shown.
        if (std::string(c.level) == "1") {
            EXPECT_EQ(all.find("STInitGlobals:"), std::string::npos) << all;
            continue;
        }
        EXPECT_NE(all.find("STInitGlobals: new VUNonDARWN (IV) code in place"), std::string::npos) << all;
        EXPECT_NE(all.find("STInitGlobals: hostname=" + c.shown + "\n"), std::string::npos) << all;
        // The failed lookup is checked for names that were kept, since the message quotes the name
        // that was looked up.
        if (c.host == c.shown) {
            EXPECT_NE(
                all.find("STInitGlobals: NiHostToAddr (" + c.host + ") failed, initialize address with ::"),
                std::string::npos);
        }
    }
}

// A probe setting made before the start keeps the CPIC_PING variables unread.
TEST(CpicGlobals, PingCallBeforeTheStart) {
    TempDir dir;
    // The variables contradict the earlier call in all four values, so a variable that was read
    // would show. The period of 60 and time-out of 70 also differ from the defaults 180 and 50,
    // which leaves the call as their source.
    auto run = RunScenario({"globals", "setping"}, {{"CPIC_TRACE", "2"},
                                                    {"CPIC_TRACE_DIR", dir.path().c_str()},
                                                    {"CPIC_PING", "0"},
                                                    {"CPIC_PING_REPLY", "1"},
                                                    {"CPIC_PING_PERIOD", "20"},
                                                    {"CPIC_PING_TIMEOUT", "5"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["start"], "0");
    EXPECT_EQ(run["ping"], "1");
    EXPECT_EQ(run["ping_reply"], "0");
    EXPECT_EQ(run["ping_period"], "60");
    EXPECT_EQ(run["ping_timeout"], "70");
    std::string all = TraceText(dir);
    EXPECT_EQ(all.find("STInitGlobals: cpic_ping"), std::string::npos) << all;
    // CPIC_PING 0 with CPIC_PING_REPLY 1 normally draws an error line, as in the Settings test.
    // Its absence shows that the pair was not even examined.
    EXPECT_EQ(all.find("CPIC_PING_REPLY"), std::string::npos) << all;
}

// The unanswered-check count and the remote trace switch set by their calls
// before the start: a set and valid variable overwrites the call's value, a
// missing or refused one leaves it.
TEST(CpicGlobals, SettingCallsBeforeTheStart) {
    const struct {
        const char* name;
        Env env;
        const char* no_nicheck;
        const char* remote;
        const char* line;  // in the CPI-C trace, or null
    } cases[] = {
        {"no variables", {}, "9", "1", nullptr},
        {"variables set",
         {{"CPIC_NO_NICHECK", "7"}, {"CPIC_ACCEPT_REMOTE_TRACE", "0"}, {"CPIC_USE_UDS", "1"}},
         "7",
         "0",
         nullptr},
        {"count out of range",
         {{"CPIC_NO_NICHECK", "10001"}},
         "9",
         "1",
         "*** ERROR => STInitGlobals: CPIC_NO_NICHECK=10001 out of range, correct to 9 ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Env env = c.env;
        env.push_back({"CPIC_TRACE", "2"});
        env.push_back({"CPIC_TRACE_DIR", dir.path().c_str()});
        // The values of the calls, 9, 1 and 0, are the opposite of or different from the defaults
        // 5, 0 and 1, so a value that was kept cannot be mistaken for a default that was restored.
        // For the same reason the refused 10001 is "corrected" to 9 here and to 5 elsewhere: the
        // fallback is the value in force.
        auto run = RunScenario({"globals", "nicheck=9", "remote=1", "uds=0"}, env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["nicheck_call"], "0");
        EXPECT_EQ(run["remote_call"], "0");
        // The UNIX-domain switch called first keeps CPIC_USE_UDS unread.
        EXPECT_EQ(run["uds_call"], "0");
        // This holds in the second case too, where CPIC_USE_UDS is 1: unlike the other two
        // settings, the variable does not overwrite the call.
        EXPECT_EQ(run["use_uds"], "0");
        EXPECT_EQ(run["ni_connlocal"], "0");
        EXPECT_EQ(run["start"], "0");
        EXPECT_EQ(run["no_nicheck"], c.no_nicheck);
        EXPECT_EQ(run["accept_remote_trace"], c.remote);
        const std::string all = TraceText(dir);
        // The line gives the value that came out in the end, whether or not a variable was set, so
        // it is expected in all three cases.
        EXPECT_NE(all.find(std::string("STInitGlobals: cpic_no_nicheck=") + c.no_nicheck + "\n"),
                  std::string::npos)
            << all;
        EXPECT_EQ(all.find("STInitGlobals: use unix domain sockets="), std::string::npos) << all;
        if (c.line != nullptr) {
            EXPECT_NE(all.find(c.line), std::string::npos) << all;
        }
    }
}

TEST(CpicGlobals, SlotCountBeforeTheStart) {
    // The start names the slots it found, at level 2.
    for (const char* level : {"2", "1"}) {
        TempDir dir;
        // The call makes its 50 slots before the start looks at CPIC_MAX_CONV, so the 300 has no
        // effect.
        auto run = RunScenario(
            {"maxconv", "50"},
            {{"CPIC_MAX_CONV", "300"}, {"CPIC_TRACE", level}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["maxconv_50"], "0");
        EXPECT_EQ(run["slots"], "50");
        EXPECT_EQ(run["initialized"], "1");
        // Compares presence with the level: the line must be there at level 2 and must be missing
        // at level 1.
        EXPECT_EQ(
            TraceText(dir).find("STInitGlobals: conversation slots already allocated, cpic_max_conv=50\n") !=
                std::string::npos,
            std::string(level) == "2")
            << level;
    }
    // One count below the range and one just past its end. The variable falls back to 200 for such
    // numbers, but the call refuses them with 19, allocates no slots and does not start the
    // globals.
    auto negative = RunScenario({"maxconv", "-1", "1024000"});
    EXPECT_EQ(negative["maxconv_-1"], "19");
    EXPECT_EQ(negative["maxconv_1024000"], "19");
    EXPECT_EQ(negative["slots"], "0");
    EXPECT_EQ(negative["initialized"], "0");
}

}  // namespace
