// Programs the gateway started, each in a fresh process with its argument list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
#include "support/closed_port.h"
#include "support/temp_dir.h"

namespace {

class StartedProgram : public convtest::ConversationTest {
protected:
    std::string port() const { return std::string(port_.begin(), port_.end()); }
    cpictest::ScenarioRun run(const std::vector<std::string>& args, const std::string& how = "store",
                              const std::vector<std::pair<std::string, const char*>>& env = {}) {
        std::vector<std::string> all{how};
        all.insert(all.end(), args.begin(), args.end());
        return cpictest::RunScenario(all, env, {}, "cpic_started_runner");
    }
};

TEST_F(StartedProgram, ConnectsBackToItsConversation) {
    const std::string host = "GWHOST=127.0.0.1";
    const std::string serv = "GWSERV=" + port();
    struct Case {
        std::vector<std::string> args;
        std::string wire_id;
        int streaming;
        bool twice = false;  // the id is already held by a conversation of the process
        int version = 6;     // the header version the gateway answers
        int hdr_len = 80;
    } cases[] = {
        {{host, serv, "CONVID=CONV0001", "IDX=12"}, "CONV0001", 0},
        {{"CONVID=CONV0002", "IDX=12", serv, host, "STREAMING=1"}, "CONV0002", 1},
        {{"127.0.0.1", port(), "CONV0003", "IDX=12", "STREAMING=0"}, "CONV0003", 0},
        // Only a value beginning with '1' switches streaming on.
        {{host, serv, "CONVID=CONV0006", "IDX=12", "STREAMING=true"}, "CONV0006", 0},
        {{host, serv, "CONVID=TOOLONGCONVID", "IDX=12"}, "TOOLONGC", 0},
        {{host, serv, "CONVID=SHORT", "IDX=12"}, "SHORT   ", 0},
        // Only an id of eight blanks names no conversation.
        {{host, serv, "CONVID=       X", "IDX=12"}, "       X", 0},
        {{host, serv, "CONVID=        ", "IDX=12"}, "        ", 0},
        {{host, serv, "CONVID=CONV0004", "IDX=12"}, "CONV0004", 0, true},
        {{host, serv, "CONVID=CONV0005", "IDX=12"}, "CONV0005", 0, false, 4, 138},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire_id);
        gw_->command("connect", R"("version": )" + std::to_string(c.version));
        auto r = run(c.args, "store", {{"CPIC_RUNNER_TWICE", c.twice ? "1" : nullptr}});
        ASSERT_EQ(r["result"], "0") << r.out << r.err;
        if (c.twice) {
            EXPECT_EQ(r["first"], "0");
            ASSERT_TRUE(gw_->expect(R"("kind": "connect", "req_type": 3, "conv_id": ")" + c.wire_id + "\""));
        }
        // The caller gets an id of ours for the blank one and for one in use;
        // the gateway's stays with the conversation.
        const bool own = c.wire_id != "        " && !c.twice;
        EXPECT_EQ(r["id"] == c.wire_id, own) << r["id"];
        EXPECT_NE(r["id"], "        ");
        EXPECT_EQ(r["gw_id"], c.wire_id);
        EXPECT_EQ(r["guard"], "!") << c.wire_id;
        EXPECT_EQ(r["curr"], c.twice ? "2" : "1");
        // The program's own name while it serves the conversation.
        EXPECT_EQ(r["own_name"], "ZADOVED");
        EXPECT_EQ(r["own_len"], "7");
        EXPECT_EQ(r["hdr_version"], std::to_string(c.version));
        EXPECT_EQ(r["hdr_len"], std::to_string(c.hdr_len));
        EXPECT_EQ(r["protocol"], "3");
        EXPECT_EQ(r["allocated"], "1");
        EXPECT_EQ(r["streaming"], std::to_string(c.streaming)) << c.wire_id;
        EXPECT_EQ(r["local_receive"], std::to_string(c.streaming)) << c.wire_id;
        EXPECT_EQ(r["conn_idx"], "12");
        EXPECT_EQ(r["started"], "0");
        EXPECT_EQ(r["first_call"], "25");  // the first call must be a receive
        EXPECT_EQ(r["dealloc"], "0");
        auto connect = gw_->expect(R"("kind": "connect", "req_type": 3, "conv_id": ")" + c.wire_id + "\"");
        ASSERT_TRUE(connect.has_value()) << c.wire_id;
        EXPECT_EQ(connect->num("conn_idx"), 12);
        std::vector<unsigned char> buffer = connect->bytes("hex");
        ASSERT_GE(buffer.size(), 58u);
        EXPECT_EQ(std::string(buffer.begin() + 46, buffer.begin() + 54), c.wire_id);
        EXPECT_EQ(buffer[54], 6);  // the header version offered
        EXPECT_EQ(buffer[56], 0);
        EXPECT_EQ(buffer[57], 12);
    }
}

// A gateway whose answer asks for SNC: the program's SNC arguments set up the
// security context, as initiator or acceptor by its role; a failing set-up
// tells the gateway (766, 6) and ends the program's conversation.
TEST_F(StartedProgram, SncTheGatewayAsksFor) {
    const std::vector<std::string> base = {"GWHOST=127.0.0.1", "GWSERV=" + port(), "IDX=12"};
    struct Case {
        const char* name;
        bool asked;
        std::vector<std::string> more;
        const char* snc;  // the runner's fake mechanism; "fake:CALL" fails CALL
        std::string result;
        std::string calls;
        std::string line;  // on the CPI-C trace at level 1
        int vunrc = SNCERR_GSSAPI;
    } cases[] = {
        {"initiator",
         true,
         {"CONVID=SNCINIT1", "SNC_ROLE=1", "SNC_PARTNERNAME=p:CN=PARTNER", "SNC_LIB=/opt/none/libsnc.so"},
         "fake",
         "0",
         "SetParamU(/opt/none/libsnc.so);Init(9);SessionInit;SessionInitiatorU(p:CN=PARTNER)",
         ""},
        {"acceptor",
         true,
         {"CONVID=SNCACPT1"},
         "fake",
         "0",
         "SetParamU();Init(0);SessionInit;SetQOP(8,9,9);SessionAcceptor",
         ""},
        {"initiator fails",
         true,
         {"CONVID=SNCFAIL1", "SNC_ROLE=1"},
         "fake:SessionInitiatorU",
         "20",
         "SetParamU();Init(9);SessionInit;SessionInitiatorU();SessionDone",
         "STACCP:STISncSetUpInit failed 20"},
        {"acceptor fails",
         true,
         {"CONVID=SNCFAIL2"},
         "fake:SessionAcceptor",
         "20",
         "SetParamU();Init(0);SessionInit;SetQOP(8,9,9);SessionAcceptor;SessionDone",
         "STACCP:STISncSetUpAccp failed 20"},
        {"not asked", false, {"CONVID=SNCNONE1", "SNC_ROLE=1"}, "fake", "0", "", ""},
        // A mode above 2 is refused before any set-up.
        {"mode above 2", true, {"CONVID=SNCMODE3", "SNC_MODE=3", "SNC_ROLE=1"}, "fake", "19", "", "", 769},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gw_->command("connect", c.asked ? R"("accept_info": 255, "once": true)" : R"("once": true)");
        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        vuntest::TempDir dir("cpic_started_");
        auto r =
            run(args, "store",
                {{"CPIC_RUNNER_SNC", c.snc}, {"CPIC_TRACE", "1"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        EXPECT_EQ(r["result"], c.result) << r.out << r.err;
        const std::string wire_id = c.more[0].substr(7);
        if (c.result == "0") {
            EXPECT_EQ(r["id"], wire_id);
            EXPECT_EQ(r["snc_active"] == "1", c.asked) << r["snc_active"];
            EXPECT_EQ(r["dealloc"], "0");
        } else {
            EXPECT_EQ(r["vunrc"], std::to_string(c.vunrc)) << r.out;
            EXPECT_EQ(r["curr"], "0");
            // The connection made is closed with the slot.
            EXPECT_EQ(r["sockets"], "0");
            // The gateway learns why: DEALLOCATE with 766 and 6.
            auto refusal =
                gw_->expect(R"("kind": "appc", "dir": "in", "function": 11, "conv_id": ")" + wire_id + "\"");
            ASSERT_TRUE(refusal.has_value());
            std::vector<unsigned char> h = refusal->bytes("hex");
            ASSERT_GE(h.size(), 80u);
            EXPECT_EQ(datatest::Be32(h, 32), 6);
            EXPECT_EQ(datatest::Be32(h, 36), 766);
        }
        // The role decides the mechanism's start and the session's side.
        EXPECT_EQ(r["snc_calls"], c.calls);
        std::string trace;
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            trace += cpictest::Slurp(file.path().string());
        ASSERT_FALSE(trace.empty());
        if (c.line.empty()) {
            EXPECT_EQ(trace.find("failed"), std::string::npos) << trace;
        } else {
            EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
        }
    }
}

TEST_F(StartedProgram, MissingPieces) {
    const std::string host = "GWHOST=127.0.0.1";
    const std::string serv = "GWSERV=" + port();
    vuntest::ClosedPort closed_port;
    const std::string closed = std::to_string(closed_port.port());
    const std::string unknown = std::to_string(NIEHOST_UNKNOWN);
    const std::string refused = std::to_string(NIECONN_REFUSED);
    struct Case {
        std::string how;
        std::vector<std::string> args;
        std::string result;
        std::string vunrc;
        bool full = false;  // a conversation of the process holds the only slot
    } cases[] = {
        {"none", {}, "19", "486"},
        {"empty", {}, "19", "487"},
        {"store", {}, "20", "488"},
        {"store", {host}, "20", "489"},
        {"store", {host, serv}, "20", "490"},
        {"store", {"GWHOST=" + std::string(2049, 'h'), serv, "CONVID=X"}, "19", "769"},
        // A host of 2048 characters is tried.
        {"store", {"GWHOST=" + std::string(2048, 'h'), serv, "CONVID=X"}, "20", unknown},
        {"nullid", {host, serv, "CONVID=X"}, "19", "769"},
        {"store", {host, "GWSERV=" + closed, "CONVID=X"}, "20", refused},
        {"store", {host, serv, "CONVID=X"}, "20", "466", true},
        // With TP= no argument is taken by its position.
        {"store", {"TP=STARTED_REG", "127.0.0.1", port()}, "20", "488"},
        {"store", {"TP=STARTED_REG", host}, "20", "489"},
        {"store", {"TP=STARTED_REG", "GWHOST=" + std::string(2049, 'h'), serv}, "19", "769"},
        {"store", {"TP=STARTED_REG", host, "GWSERV=" + closed}, "20", refused},
    };
    for (const Case& c : cases) {
        auto r =
            run(c.args, c.how,
                {{"CPIC_MAX_CONV", c.full ? "1" : nullptr}, {"CPIC_RUNNER_TWICE", c.full ? "1" : nullptr}});
        EXPECT_EQ(r["result"], c.result) << c.how << " " << c.args.size() << r.err;
        EXPECT_EQ(r["vunrc"], c.vunrc) << c.how << " " << c.args.size();
        // The slot taken is given back, and no connection stays open but the first conversation's.
        EXPECT_EQ(r["curr"], c.full ? "1" : "0") << c.how << " " << c.args.size();
        EXPECT_EQ(r["sockets"], c.full ? "1" : "0") << c.how << " " << c.args.size();
    }
}

// Its end unregisters it; when the request cannot leave, the release says so
// on the trace and still ends the conversation. When the gateway has already
// told of its shutdown, nothing is unregistered.
TEST_F(StartedProgram, RegistersUnderItsNameAndAcceptsOne) {
    struct Case {
        const char* tp;
        const char* shut;  // the runner shuts its connection for writing before the deallocation
        const char* timeout;
        const char* line;  // the time-out taken, decimal; without the argument the wait has no limit
        const char* notice = nullptr;  // the gateway's shutdown notice waits before the deallocation
    } cases[] = {{"STARTED_TP", nullptr, "TIMEOUT=19", "STACCP: TIMEOUT=19\n"},
                 {"STARTED_SHUT", "1", "TIMEOUT=10", "STACCP: TIMEOUT=10\n"},
                 {"STARTED_DOWN", nullptr, "TIMEOUT=10", "STACCP: TIMEOUT=10\n", "1"},
                 {"STARTED_NOTO", nullptr, nullptr, "STACCP: TIMEOUT=-1\n"},
                 // Past the int range: the range's end, not the low bits (10).
                 {"STARTED_HUGE", nullptr, "TIMEOUT=4294967306", "STACCP: TIMEOUT=2147483647\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tp);
        std::string conn;
        std::thread gateway([&] {
            auto block = gw_->expect(std::string(R"("kind": "reg_block", "reg_tp": ")") + c.tp + "\"", 10000);
            ASSERT_TRUE(block.has_value());
            conn = std::to_string(block->num("conn"));
            ASSERT_TRUE(
                gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn, 10000));
            gw_->command("regtp", R"("conn": )" + conn + R"(, "conv_id": "REGCONV1", "conn_idx": 4712)");
            if (c.notice != nullptr)
                gw_->command("canctp", R"("conn": )" + conn + R"(, "conv_id": "REGCONV1", "vun_rc": 731)");
        });
        vuntest::TempDir dir("cpic_started_");
        std::vector<std::pair<std::string, const char*>> env = {{"CPIC_TRACE", "2"},
                                                                {"CPIC_TRACE_DIR", dir.path().c_str()}};
        if (c.shut != nullptr) env.emplace_back("CPIC_RUNNER_SHUT", c.shut);
        if (c.notice != nullptr) env.emplace_back("CPIC_RUNNER_NOTICE", c.notice);
        std::vector<std::string> args = {std::string("TP=") + c.tp, "GWHOST=127.0.0.1", "GWSERV=" + port()};
        if (c.timeout != nullptr) args.emplace_back(c.timeout);
        auto r = run(args, "store", env);
        gateway.join();
        ASSERT_FALSE(conn.empty());
        EXPECT_EQ(r["result"], "0") << r.out << r.err;
        EXPECT_EQ(r["id"], "REGCONV1");
        EXPECT_EQ(r["started"], "1");
        EXPECT_EQ(r["dealloc"], "0");
        // The registration ends with its conversation: no slot and no connection stay.
        EXPECT_EQ(r["curr_after"], "0");
        EXPECT_EQ(r["sockets_after"], "0");
        auto connect = gw_->expect(R"("kind": "connect", "req_type": 11)");
        ASSERT_TRUE(connect.has_value());
        std::string trace;
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            trace += cpictest::Slurp(file.path().string());
        EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
        const size_t failed = trace.find("STIDEAL: failed to send REG_INIT request");
        if (c.shut != nullptr) {
            EXPECT_EQ(r["shut"], "0");
            EXPECT_NE(failed, std::string::npos) << trace;
            // The handle is closed; neither the deallocation nor the unregistration left.
            EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
            EXPECT_TRUE(
                gw_->records(R"("kind": "appc", "dir": "in", "function": 11, "conn": )" + conn).empty());
            EXPECT_TRUE(
                gw_->records(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn).empty());
            continue;
        }
        EXPECT_EQ(failed, std::string::npos) << trace;
        if (c.notice != nullptr) {
            EXPECT_EQ(r["notice"], "1");
            // The drain takes the notice; the drain of the close finds nothing more (0).
            EXPECT_NE(trace.find("StIReadPendingData: gateway shutdown\n"), std::string::npos) << trace;
            EXPECT_TRUE(gw_->expect(R"("kind": "close", "conn": )" + conn).has_value());
            EXPECT_TRUE(
                gw_->records(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn).empty());
            continue;
        }
        // Its end ends the registration on the gateway: no slot index, the
        // gateway's connection index.
        auto unreg = gw_->expect(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn);
        ASSERT_TRUE(unreg.has_value());
        auto h = unreg->bytes("hex");
        ASSERT_GE(h.size(), 80u);
        EXPECT_EQ(std::vector<unsigned char>(h.begin() + 76, h.begin() + 80),
                  (std::vector<unsigned char>{0xFF, 0xFF, 0x12, 0x68}));
    }
}

// A registered program handed a conversation whose id a conversation of the
// process already holds gets an id of ours; the trace maps it to the gateway's.
TEST_F(StartedProgram, RegisteredConversationWithAnIdInUse) {
    std::thread gateway([&] {
        for (int i = 0; i < 2; ++i) {
            auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "STARTED_DUP")", 10000);
            ASSERT_TRUE(block.has_value());
            const std::string conn = std::to_string(block->num("conn"));
            ASSERT_TRUE(
                gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn, 10000));
            gw_->command("regtp", R"("conn": )" + conn + R"(, "conv_id": "REGDUP01", "conn_idx": 7)");
        }
    });
    vuntest::TempDir dir("cpic_started_");
    auto r = run({"TP=STARTED_DUP", "GWHOST=127.0.0.1", "GWSERV=" + port(), "TIMEOUT=10"}, "store",
                 {{"CPIC_TRACE", "2"}, {"CPIC_TRACE_DIR", dir.path().c_str()}, {"CPIC_RUNNER_TWICE", "1"}});
    gateway.join();
    EXPECT_EQ(r["first"], "0") << r.out << r.err;
    ASSERT_EQ(r["result"], "0") << r.out << r.err;
    EXPECT_EQ(r["gw_id"], "REGDUP01");
    EXPECT_NE(r["id"], "REGDUP01");
    EXPECT_EQ(r["started"], "1");
    EXPECT_EQ(r["curr"], "4");  // two registrations, each with its conversation
    std::string trace;
    for (const auto& file : std::filesystem::directory_iterator(dir.path()))
        trace += cpictest::Slurp(file.path().string());
    EXPECT_NE(trace.find("] STACCP: map ext to gw " + r["id"] + " ==> REGDUP01\n"), std::string::npos)
        << trace;
}

// The thread's error information after the call is the one the accept left.
TEST_F(StartedProgram, AcceptFailureUnregisters) {
    struct Case {
        const char* name;
        const char* timeout;
        const char* cmd;  // the gateway's message while the accept waits
        const char* args;
        std::string result;
        std::string vunrc;
    } cases[] = {
        // A time-out records nothing.
        {"time-out", "TIMEOUT=0", nullptr, nullptr, "10001", "0"},
        // An accept that only arms the wait hands out no conversation.
        {"no conversation", "TIMEOUT=-2", nullptr, nullptr, "19", "473"},
        // The accept gave the registration up: nothing is left to unregister.
        {"cancelled", "TIMEOUT=10", "canctp", R"("vun_rc": 731)", "18", "731"},
        {"closed", "TIMEOUT=10", "close", "", "20", std::to_string(NIECONN_BROKEN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string conn;
        std::thread gateway([&] {
            auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "STARTED_LATE")", 10000);
            ASSERT_TRUE(block.has_value());
            conn = std::to_string(block->num("conn"));
            if (c.cmd == nullptr) return;
            ASSERT_TRUE(
                gw_->expect(R"("kind": "appc", "dir": "in", "function": 209, "conn": )" + conn, 10000));
            gw_->command(c.cmd, R"("conn": )" + conn + (*c.args != 0 ? ", " : "") + c.args);
        });
        vuntest::TempDir dir("cpic_started_");
        auto r = run({"TP=STARTED_LATE", "GWHOST=127.0.0.1", "GWSERV=" + port(), c.timeout}, "store",
                     {{"CPIC_TRACE", "1"}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        gateway.join();
        EXPECT_EQ(r["result"], c.result) << r.out << r.err;
        EXPECT_EQ(r["vunrc"], c.vunrc);
        // Nothing is put back where the accept left no error information.
        std::string trace;
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            trace += cpictest::Slurp(file.path().string());
        EXPECT_EQ(trace.find("ErrCpTo"), std::string::npos) << trace;
        const std::string unreg = R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn;
        if (c.cmd == nullptr) {
            EXPECT_TRUE(gw_->expect(unreg).has_value());
        } else {
            EXPECT_TRUE(gw_->records(unreg).empty());
        }
    }
}

// A trace level among the program's arguments sets the conversation's
// level: the larger of it and the trace's own. A program that registers
// gives its first slot back, and its lines and refusals keep that level.
TEST_F(StartedProgram, TraceLevelFromItsArguments) {
    const std::string host = "GWHOST=127.0.0.1";
    const std::string serv = "GWSERV=" + port();
    const std::string mine = "] STACCP: my TP_name: >ZADOVED<\n";
    const std::string reg = "] STACCP: run as registered program\n";
    struct Case {
        std::vector<std::string> args;
        const char* env_level;  // CPIC_TRACE of the process
        std::string result;
        std::string line;  // the level-2 line looked for
        bool lines;        // and whether it is written
    } cases[] = {
        {{host, serv, "CONVID=LEVEL001", "CPIC_TRACE=2"}, "1", "0", mine, true},
        {{host, serv, "CONVID=LEVEL001", "TRACE=2"}, "1", "0", mine, true},
        {{host, serv, "CONVID=LEVEL001", "TRACE=0"}, "1", "0", mine, false},
        {{host, serv, "CONVID=LEVEL001", "TRACE=1"}, "2", "0", mine, true},
        {{"TP=LEVELREG", host, serv, "TIMEOUT=0", "TRACE=2"}, "1", "10001", reg, true},
        {{"TP=LEVELREG", host, serv, "TIMEOUT=0", "TRACE=2"}, "1", "10001", "] STACCP: TIMEOUT=0\n", true},
        {{"TP=LEVELREG", host, serv, "TIMEOUT=0", "TRACE=0"}, "1", "10001", reg, false},
        {{"TP=LEVELREG", serv, "TRACE=2"}, "1", "20", "] ERROR       no host name in argument list\n", true},
        {{"TP=LEVELREG", host, "TRACE=2"},
         "1",
         "20",
         "] ERROR       no service name in argument list\n",
         true},
        {{"TP=LEVELREG", host, "TRACE=0"},
         "1",
         "20",
         "] ERROR       no service name in argument list\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back() + " " + c.env_level + " " + c.line);
        vuntest::TempDir dir("cpic_started_");
        auto r = run(c.args, "store", {{"CPIC_TRACE", c.env_level}, {"CPIC_TRACE_DIR", dir.path().c_str()}});
        EXPECT_EQ(r["result"], c.result) << r.out << r.err;
        std::string trace;
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            trace += cpictest::Slurp(file.path().string());
        EXPECT_FALSE(trace.empty());
        EXPECT_EQ(trace.find(c.line) != std::string::npos, c.lines) << trace;
    }
}

// The lines of each road at level 2, in order, and none of them at level 1.
TEST_F(StartedProgram, LinesOfEachRoad) {
    const std::string host = "GWHOST=127.0.0.1";
    const std::string serv = "GWSERV=" + port();
    const std::string root = "00112233445566778899AABBCCDDEEFF";
    const std::string conn = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool twice;
        std::string result;
        std::vector<std::string> lines;
    } cases[] = {
        {"started",
         {host, serv, "CONVID=LINES001", "IDX=7", "STREAMING=1", "DT_ROOT_ID=" + root,
          "DT_CONNECTION_ID=" + conn, "DT_CREATOR_ID=LINETEST"},
         false,
         "0",
         {"STACCP: conv_proto entry 0 found and initialized\n", "] *************** STACCP ***************\n",
          "] STACCP: my TP_name: >ZADOVED<\n", "] STACCP: dt structure copied from command line\n", "] \n",
          "] STACCP:START: {root-id=" + root + "}_{conn-id=" + conn + "}_1\n",
          "] STACCP: argv[0]: >cpic_started<\n", "] STACCP: argv[1]: >" + host + "<\n",
          "] STACCP: argv[2]: >" + serv + "<\n", "] STACCP: argv[3]: >CONVID=LINES001<\n",
          "] STACCP: argv[8]: >DT_CREATOR_ID=LINETEST<\n", "] STACCP: gw_hostname: >127.0.0.1<\n",
          "] STACCP: my_hostname: >", "] STACCP: conversation_ID: >LINES001<\n",
          "] STACCP: streaming active for LINES001, local CPIC receive\n",
          "GwIConnect: connect to gateway 127.0.0.1 / " + port(),
          "] STACCP: ok, conversation_ID: LINES001\n"}},
        {"duplicate",
         {host, serv, "CONVID=LINES002"},
         true,
         "0",
         {"] STACCP: conversation_ID: >LINES002<\n", "GwIConnect: connect to gateway",
          "] STACCP: found duplicate conversation id\n", "] STACCP: ok, conversation_ID: 0INES002\n"}},
        // The error information goes to the slot's trace before the slot is
        // given back.
        {"no id",
         {host, serv},
         false,
         "20",
         {"] STACCP: argv[2]: >" + serv + "<\n", "] ERROR       no conversation ID in argument list\n"}},
        {"registered",
         {"TP=LINESREG", host, serv, "TIMEOUT=0"},
         false,
         "10001",
         {"] STACCP: argv[4]: >TIMEOUT=0<\n", "] STACCP: run as registered program\n",
          "] STACCP: TP=LINESREG\n", "] STACCP: GWHOST=127.0.0.1\n", "] STACCP: " + serv + "\n",
          "VUN_CMREGTP", "] STACCP: TIMEOUT=0\n", "VUN_CMACCPTP"}},
        {"registered without conversation",
         {"TP=LINESREG", host, serv, "TIMEOUT=-2"},
         false,
         "19",
         {"] STACCP: TIMEOUT=-2\n", "VUN_CMACCPTP", "] STACCP: ret2 from ST_CPIC_PROLOG\n", "VUN_CMUNREGTP"}},
        {"host too long",
         {"GWHOST=" + std::string(2049, 'h'), serv, "CONVID=X"},
         false,
         "19",
         {"] ERROR       illegal parameter value ( function=STACCP /\n",
          "parameter=gwhost_length / value=2049 (max: 2048) )\n"}},
        {"registered host too long",
         {"TP=LINESREG", "GWHOST=" + std::string(2049, 'h'), serv},
         false,
         "19",
         {"] ERROR       illegal parameter value ( function=STACCP /\n",
          "parameter=gwhost_length / value=2049 (max: 2048) )\n"}},
        {"registered without host",
         {"TP=LINESREG", serv},
         false,
         "20",
         {"] STACCP: argv[2]: >" + serv + "<\n", "] ERROR       no host name in argument list\n"}},
    };
    for (const Case& c : cases) {
        for (const char* level : {"2", "1"}) {
            SCOPED_TRACE(std::string(c.name) + " at level " + level);
            vuntest::TempDir dir("cpic_started_");
            auto r = run(c.args, "store",
                         {{"CPIC_TRACE", level},
                          {"CPIC_TRACE_DIR", dir.path().c_str()},
                          {"CPIC_RUNNER_TWICE", c.twice ? "1" : nullptr}});
            EXPECT_EQ(r["result"], c.result) << r.out << r.err;
            std::string trace;
            for (const auto& file : std::filesystem::directory_iterator(dir.path()))
                trace += cpictest::Slurp(file.path().string());
            const bool full = std::string(level) == "2";
            // The second accept's lines follow the first's.
            size_t at = c.twice && full ? trace.find("] STACCP: ok, conversation_ID: LINES002\n") : 0;
            ASSERT_NE(at, std::string::npos) << trace;
            for (const std::string& line : c.lines) {
                size_t found = trace.find(line, at);
                if (full) {
                    ASSERT_NE(found, std::string::npos) << line << "\n" << trace;
                    at = found + line.size();
                } else if (line.rfind("] ", 0) == 0) {
                    EXPECT_EQ(found, std::string::npos) << line << "\n" << trace;
                }
            }
        }
    }
}

}  // namespace
