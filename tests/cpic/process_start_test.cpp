// Attach, detach, the stored argument list, the own TP name and the process
// defaults; once-per-process values run in the scenario runner.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>

#include "cpic/cpic_fixture.h"
#include "cpic/cpic_internal.h"

using cpictest::RunScenario;
using cpictest::U16;
using cpictest::U8;

namespace {

TEST(CpicAttach, OnceAndWithoutReaping) {
    cpictest::TempDir dir;
    auto run = RunScenario({"attach"}, {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["attach1"], "1");
    EXPECT_EQ(run["tp_name_after_first"], "cpic_scenario");
    std::string text = cpictest::Slurp(dir.file("CPICTRC" + run["pid"]));
    EXPECT_EQ(text.find("VUN_STINIT ***"), text.rfind("VUN_STINIT ***")) << text;  // one attach ran
    EXPECT_NE(text.find("VUN_STINIT ***"), std::string::npos) << text;
    EXPECT_EQ(run["attach2"], "1");
    EXPECT_EQ(run["own_path_reads"], "1");
    EXPECT_EQ(run["child_reaped_by_us"], "1");
    EXPECT_EQ(run["child_status"], "7");
    std::string arg0 = run["oracle_arg0"];
    std::string base = arg0.substr(arg0.rfind('/') + 1);
    base = base.substr(0, base.find('.'));
    EXPECT_EQ(run["tp_name"], base.substr(0, 64));
    EXPECT_EQ(run["tp_name"], "cpic_scenario");
    EXPECT_EQ(run["search_trace"], "null");
    EXPECT_EQ(run["search_index1"], "null");  // the list has entry 0 only
    EXPECT_EQ(run["start"], "0");
    EXPECT_EQ(run["ni_started_before"], "1");
    EXPECT_EQ(run["detach"], "1");
    EXPECT_EQ(run["ni_started_after"], "0");
    EXPECT_EQ(run["glob_key_after"], "-1");
    EXPECT_EQ(run["slots_after"], "0");
    EXPECT_EQ(run["err_after"], "0");
}

// The program name is the word the process was started with, not the
// executable's path; a word of 4095 bytes is read whole, a longer one would be
// cut and gives way to the executable's path; a word that is no UTF-8 leaves the
// default name. A trace opened before the attach
// shows its argument-list step.
TEST(CpicAttach, NameFromTheStartWord) {
    cpictest::TempDir dir;
    const std::string trace = dir.file("attach");
    const std::string longest = "/" + std::string(4095 - 14, 'd') + "/vunlongname1";
    ASSERT_EQ(longest.size(), 4095u);
    struct Case {
        std::string word;
        std::string name;
    } cases[] = {{"/opt/vun/bin/vunprog.x", "vunprog"},
                 {longest, "vunlongname1"},
                 {"/" + longest, "cpic_scenario"},
                 {"", "cpic_scenario"},
                 {"/opt/vun/bin/vun\xe4prog", "ZADOVED"}};  // not UTF-8: no name the gateway can take
    for (const Case& c : cases) {
        auto run =
            RunScenario({"attach_name", trace}, {}, {"bash", "-c", "exec -a '" + c.word + "' \"$0\" \"$@\""});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["attach"], "1");
        EXPECT_EQ(run["tp_name"], c.name);
        EXPECT_NE(cpictest::Slurp(trace).find("VUN_CMACCP(..)"), std::string::npos);
        // The attach's first environment read, with the trace open, makes its lock without a word.
        EXPECT_EQ(cpictest::Slurp(trace).find("ThrCSInit(getenv_cs)"), std::string::npos);
    }
    // With standard input closed the start word is read through descriptor 0.
    auto run =
        RunScenario({"attach_name"}, {}, {"bash", "-c", "exec -a /opt/vun/bin/vunprog.x \"$0\" \"$@\" <&-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["tp_name"], "vunprog");
}

// Without a start word the name comes from the executable's path, read whole
// also at its longest, 4095 bytes.
TEST(CpicAttach, NameFromTheLongestExecutablePath) {
    cpictest::TempDir dir;
    const std::string name = "vunexe_longest_named";
    const size_t folder = 4095 - 1 - name.size();
    std::string path = dir.path();
    while (folder - path.size() > 210) {
        path += "/" + std::string(200, 'e');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    path += "/" + std::string(folder - path.size() - 1, 'f');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    path += "/" + name;
    ASSERT_EQ(path.size(), 4095u);
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string own = self;
    std::filesystem::copy_file(own.substr(0, own.rfind('/')) + "/cpic_scenario", path);
    auto run = RunScenario({"attach_name"}, {{"VUN_LONG_EXE", path.c_str()}},
                           {"bash", "-c", "exec -a '' \"$VUN_LONG_EXE\" \"$@\""});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["attach"], "1");
    EXPECT_EQ(run["tp_name"], name);
}

TEST(CpicAttach, DetachWithoutAttach) {
    auto run = RunScenario({"detach_only"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["thread_detach"], "1");
    EXPECT_EQ(run["detach"], "1");
    EXPECT_EQ(run["attach_after"], "1");
    EXPECT_EQ(run["free_no_key"], "-1");
    EXPECT_EQ(run["search_no_list"], "1");
    EXPECT_EQ(run["named_length"], "13");  // cpic_scenario
    EXPECT_EQ(run["free"], "0");
    EXPECT_EQ(run["fresh"], "-1/0/");
    EXPECT_EQ(run["thread_detach_again"], "1");
    EXPECT_EQ(run["err_after_thread_detach"], "20/0");
    EXPECT_EQ(run["glob_after_thread_detach"], "-1");
    EXPECT_EQ(run["logon_then_detach"], "0/1");
}

TEST(CpicAttach, OwnTpName) {
    std::string long_name(70, 'a');
    struct Case {
        std::string arg0;
        std::string name;
    } cases[] = {
        {"/usr/bin/prog.x", "prog"},
        {"DISK:[DIR]PROG.EXE;3", "PROG"},
        {"/usr/bin/", ""},
        {"/x/" + std::string(65, 'b'), std::string(64, 'b')},
        {"/x/pr\xc3\xa4g", "ZADOVED"},
        {"/x/a\xc2\x80", "ZADOVED"},  // code 128 is the first one refused
        {"/x/a\x7f", "a\x7f"},
        {"plain", "plain"},
        {"CPIC_TRACE=9x", "CPIC_TRACE=9x"},  // entry 0 is never searched
    };
    for (const Case& c : cases) {
        auto run = RunScenario({"tpname", c.arg0});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["rc"], "0");
        EXPECT_EQ(run["tp_name"], c.name) << c.arg0;
        EXPECT_EQ(run["tp_name_length"], std::to_string(c.name.size()));
        EXPECT_EQ(run["glob_name"], c.name);
        EXPECT_EQ(run["search_index3"], "null");
        EXPECT_EQ(run["conn_idx"], "4465");  // the 16-bit value of 70001
        EXPECT_EQ(run["search_index1"], "CPIC_TRACE=0");
        EXPECT_EQ(run["search_key"], "0");
        EXPECT_EQ(run["search_arg0"], "null");
        EXPECT_EQ(run["search_null_key"], "null");  // not argument 1
    }
}

TEST(CpicAttach, GetDest) {
    struct Case {
        std::u16string path;
        std::string name;
        std::string cut;
    } cases[] = {
        {u"/usr/bin/prog.x", "prog", "/usr/bin/prog"},
        {u"DISK:[DIR]PROG.EXE;3", "PROG", "DISK:[DIR]PROG"},
        {u"C:\\bin\\a.b.c", "a", "C:\\bin\\a"},
        {u"<dev>name", "name", "<dev>name"},
        {u"/usr/bin/", "", "/usr/bin/"},
        {u".profile", ".profile", ".profile"},
        {u"", "", ""},
    };
    for (Case& c : cases) {
        std::u16string buf = c.path;
        VUN_UTF16* p = buf.data();
        VUN_UTF16* name = CMGetDest(&p);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(U8(name), c.name) << U8(c.path.c_str());
        EXPECT_EQ(U8(buf.c_str()), c.cut);
    }
    // An empty path: nothing before it is read or cut.
    VUN_UTF16 dotted[] = {u'.', 0};
    VUN_UTF16* empty = dotted + 1;
    EXPECT_EQ(CMGetDest(&empty), dotted + 1);
    EXPECT_EQ(dotted[0], u'.');
    EXPECT_EQ(CMGetDest(nullptr), nullptr);
    VUN_UTF16* none = nullptr;
    EXPECT_EQ(CMGetDest(&none), nullptr);
}

// The trace lines of the process defaults call, at the two levels that differ.
TEST(CpicAttach, ProcessDefaultsLines) {
    const std::string error = "ERROR       illegal parameter value ( function=VUN_STINIT /";
    for (const char* level : {"2", "1"}) {
        cpictest::TempDir dir;
        auto run = RunScenario({"stinit"}, {{"CPIC_TRACE", level}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run["early_accp"], "0");
        EXPECT_EQ(run["first"], "0");
        EXPECT_EQ(run["accp"], "0");
        EXPECT_EQ(run["serv20"], "19");
        EXPECT_EQ(run["component"], "CPIC (TCP/IP) with Unicode");
        EXPECT_EQ(run["version"], "3");
        EXPECT_EQ(run["module"], "krn/si/cpic/kemocpic");
        EXPECT_EQ(run["detail"], "");
        EXPECT_EQ(run["errno"], "");  // 0 is not printed
        EXPECT_EQ(run["syscall"], "");
        EXPECT_EQ(run["protocol_x"], "19");
        EXPECT_EQ(run["protocol_detail"], "");
        EXPECT_EQ(run["named"], "0");
        EXPECT_EQ(run["glob_name"], "regsrv");
        EXPECT_EQ(run["unnamed"], "0");
        EXPECT_EQ(run["glob_name_after"], "REGSRV_OWN");  // no program name: the thread keeps its own
        EXPECT_EQ(run["glob_length_after"], "10");
        EXPECT_EQ(run["tp_name"], "regsrv");
        std::string text = cpictest::Slurp(dir.file("CPICTRC" + run["pid"]));
        EXPECT_NE(text.find("opened by VUN_STINIT"), std::string::npos) << text;  // not by VUN_CMACCP
        std::vector<std::string> lines;
        for (const std::string& line : cpictest::Lines(text)) {
            size_t at = line.find("] ");
            std::string body = at == std::string::npos ? line : line.substr(at + 2);
            if (body.rfind("VUN_", 0) == 0 || body.rfind("*****", 0) == 0) lines.push_back(body);
        }
        std::vector<std::string> want;
        if (std::string(level) == "2") {
            const std::string banner = "*************** VUN_STINIT ***************";
            want = {"VUN_CMSetTraceFileSize: trace file size limited to 100 MB",
                    banner,
                    "VUN_STINIT: ok",
                    "VUN_CMACCP(..)",
                    banner,
                    banner,
                    banner,
                    "VUN_STINIT: ok",
                    banner,
                    "VUN_STINIT: ok"};
            EXPECT_NE(text.find(error), std::string::npos) << text;
            EXPECT_NE(text.find("parameter=gwserv_length / value=20 (max: 20) )"), std::string::npos);
            EXPECT_NE(text.find("ERROR       wrong protocol value X"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("ERROR "), std::string::npos) << text;
        }
        EXPECT_EQ(lines, want) << level;
    }
}

class CpicStinit : public testing::Test {
protected:
    void SetUp() override {
        ThrProcInit();
        ErrClear();
    }
    static int Vunrc() {
        int vun = 0;
        VUN_CMERRNO(&vun);
        return vun;
    }
};

TEST_F(CpicStinit, LengthLimits) {
    std::u16string serv19(19, u's'), serv20(20, u's');
    std::u16string host2047(2047, u'h'), host2048(2048, u'h');
    EXPECT_EQ(VUN_STINIT(nullptr, nullptr, serv19.c_str(), u' '), 0);
    CPIC_PROCESS_DEFAULTS d;
    CpicGetProcessDefaults(&d);
    EXPECT_EQ(U8(d.gw_service), std::string(19, 's'));
    EXPECT_EQ(d.service_initialized, 1);
    EXPECT_EQ(VUN_STINIT(nullptr, nullptr, serv20.c_str(), u' '), CM_PARAMETER_ERROR);
    EXPECT_EQ(Vunrc(), 769);
    EXPECT_EQ(
        U8(ErrGetFld(ERR_FLD_ERROR)),
        "illegal parameter value ( function=VUN_STINIT / parameter=gwserv_length / value=20 (max: 20) )");
    EXPECT_EQ(VUN_STINIT(nullptr, host2047.c_str(), nullptr, u' '), 0);
    CpicGetProcessDefaults(&d);
    EXPECT_EQ(U8(d.gw_hostname).size(), 2047u);
    EXPECT_EQ(d.hostname_initialized, 1);
    EXPECT_EQ(VUN_STINIT(nullptr, host2048.c_str(), nullptr, u' '), CM_PARAMETER_ERROR);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=gwhost_length / value=2048 (max: 2048)"),
              std::string::npos);
    // The next call starts by clearing the refused one's error information.
    EXPECT_EQ(VUN_STINIT(nullptr, nullptr, nullptr, u' '), 0);
    int vun = -1;
    EXPECT_EQ(VUN_CMERRNO(&vun), CM_PRODUCT_SPECIFIC_ERROR);
    EXPECT_EQ(vun, 0);
}

TEST_F(CpicStinit, Protocol) {
    EXPECT_EQ(VUN_STINIT(nullptr, nullptr, nullptr, u'X'), CM_PARAMETER_ERROR);
    EXPECT_EQ(Vunrc(), 233);
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "wrong protocol value X");
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_SYSCALL)), "STICheckProtocol");
    for (VUN_UTF16 ch : {u'C', u'E', u'F', u'I', u'R'}) {
        EXPECT_EQ(VUN_STINIT(nullptr, nullptr, nullptr, ch), 0);
        CPIC_PROCESS_DEFAULTS d;
        CpicGetProcessDefaults(&d);
        EXPECT_EQ(d.protocol, ch);
        EXPECT_EQ(d.protocol_initialized, 1);
    }
}

// The service is checked before the host and the host before the protocol: a
// refused value leaves the later ones unset, the earlier ones taken.
TEST_F(CpicStinit, RefusedValueLeavesTheLaterOnes) {
    ASSERT_EQ(VUN_STINIT(nullptr, u"gwhost1", u"vungw00", u'C'), 0);
    std::u16string serv20(20, u's'), host2048(2048, u'h');
    struct Case {
        const char* label;
        std::u16string host;
        std::u16string serv;
        VUN_UTF16 protocol;
        int vunrc;
        std::string host_after;
        std::string serv_after;
        VUN_UTF16 protocol_after;
    } cases[] = {
        {"service refused", u"gwhost2", serv20, u'E', 769, "gwhost1", "vungw00", u'C'},
        {"host refused", host2048, u"vungw02", u'F', 769, "gwhost1", "vungw02", u'C'},
        {"protocol refused", u"gwhost3", u"vungw03", u'X', 233, "gwhost3", "vungw03", u'C'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VUN_STINIT(nullptr, c.host.c_str(), c.serv.c_str(), c.protocol), CM_PARAMETER_ERROR)
            << c.label;
        EXPECT_EQ(Vunrc(), c.vunrc) << c.label;
        CPIC_PROCESS_DEFAULTS d;
        CpicGetProcessDefaults(&d);
        EXPECT_EQ(U8(d.gw_hostname), c.host_after) << c.label;
        EXPECT_EQ(U8(d.gw_service), c.serv_after) << c.label;
        EXPECT_EQ(d.protocol, c.protocol_after) << c.label;
    }
}

TEST_F(CpicStinit, UnusedInitialiseEntry) { EXPECT_EQ(VUN_CMINIT(nullptr, nullptr, nullptr, 0), CM_OK); }

// A started program's trace level from its arguments: "CPIC_TRACE=" first,
// then "TRACE=", decimal; a number past the int range takes the range's end,
// not its low bits (which made 2^32 read as 0, no trace).
TEST(CpicAttach, TraceLevelFromArguments) {
    auto run = RunScenario({"trace_args"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["cpic_trace"], "19");
    EXPECT_EQ(run["trace"], "3");
    EXPECT_EQ(run["both"], "2");
    EXPECT_EQ(run["none"], "0");
    EXPECT_EQ(run["past_max"], "2147483647");
    EXPECT_EQ(run["past_min"], "-2147483648");
    EXPECT_EQ(run["conn_idx_none"], "-1");  // no "IDX="
}

// Nothing given: only the own TP name may change.
TEST_F(CpicStinit, NothingGivenChangesNothing) {
    ASSERT_EQ(VUN_STINIT(nullptr, u"gwhost1", u"vungw00", u'I'), 0);
    CPIC_PROCESS_DEFAULTS before, after;
    CpicGetProcessDefaults(&before);
    EXPECT_EQ(VUN_STINIT(nullptr, nullptr, nullptr, u' '), 0);
    EXPECT_EQ(VUN_STINIT(nullptr, u"", u"", u' '), 0);
    CpicGetProcessDefaults(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(U8(after.gw_hostname), "gwhost1");
}

// A process that never says otherwise looks addresses up by name: the
// gateway's conversions give the resolver's name of 127.0.0.1, not its digits.
TEST(GatewayNames, AddressesAreLookedUpUnlessSwitchedOff) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST] = {};
    ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, name, sizeof name, nullptr,
                          0, NI_NAMEREQD),
              0);
    ASSERT_STRNE(name, "127.0.0.1");
    auto run = RunScenario({"addr_to_host"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run["host"], name);
    EXPECT_EQ(run["host2"], name);
}

}  // namespace
