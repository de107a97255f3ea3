// Programs the gateway started, each in a fresh process with its argument list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/data_fixture.h"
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
    } cases[] = {
        {{host, serv, "CONVID=CONV0001", "IDX=12"}, "CONV0001", 0},
        {{"CONVID=CONV0002", "IDX=12", serv, host, "STREAMING=1"}, "CONV0002", 1},
        {{"127.0.0.1", port(), "CONV0003", "IDX=12", "STREAMING=0"}, "CONV0003", 0},
        {{host, serv, "CONVID=TOOLONGCONVID", "IDX=12"}, "TOOLONGC", 0},
        {{host, serv, "CONVID=SHORT", "IDX=12"}, "SHORT   ", 0},
        // Only an id of eight blanks names no conversation.
        {{host, serv, "CONVID=       X", "IDX=12"}, "       X", 0},
        {{host, serv, "CONVID=        ", "IDX=12"}, "        ", 0},
    };
    for (const Case& c : cases) {
        auto r = run(c.args);
        ASSERT_EQ(r["result"], "0") << r.out << r.err;
        // The caller gets an id of ours for the blank one.
        EXPECT_EQ(r["id"] == c.wire_id, c.wire_id != "        ") << r["id"];
        EXPECT_NE(r["id"], "        ");
        EXPECT_EQ(r["guard"], "!") << c.wire_id;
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
            EXPECT_EQ(r["vunrc"], std::to_string(SNCERR_GSSAPI)) << r.out;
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
    struct Case {
        std::string how;
        std::vector<std::string> args;
        std::string result;
        std::string vunrc;
    } cases[] = {
        {"none", {}, "19", "486"},
        {"empty", {}, "19", "487"},
        {"store", {}, "20", "488"},
        {"store", {host}, "20", "489"},
        {"store", {host, serv}, "20", "490"},
        {"store", {"GWHOST=" + std::string(2049, 'h'), serv, "CONVID=X"}, "19", "769"},
        // With TP= no argument is taken by its position.
        {"store", {"TP=STARTED_REG", "127.0.0.1", port()}, "20", "488"},
        {"store", {"TP=STARTED_REG", host}, "20", "489"},
    };
    for (const Case& c : cases) {
        auto r = run(c.args, c.how);
        EXPECT_EQ(r["result"], c.result) << c.how << " " << c.args.size() << r.err;
        EXPECT_EQ(r["vunrc"], c.vunrc) << c.how << " " << c.args.size();
    }
}

// Its end unregisters it; when the request cannot leave, the release says so
// on the trace and still ends the conversation.
TEST_F(StartedProgram, RegistersUnderItsNameAndAcceptsOne) {
    struct Case {
        const char* tp;
        const char* shut;  // the runner shuts its connection for writing before the deallocation
    } cases[] = {{"STARTED_TP", nullptr}, {"STARTED_SHUT", "1"}};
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
        });
        vuntest::TempDir dir("cpic_started_");
        std::vector<std::pair<std::string, const char*>> env = {{"CPIC_TRACE", "1"},
                                                                {"CPIC_TRACE_DIR", dir.path().c_str()}};
        if (c.shut != nullptr) env.emplace_back("CPIC_RUNNER_SHUT", c.shut);
        auto r = run({std::string("TP=") + c.tp, "GWHOST=127.0.0.1", "GWSERV=" + port(), "TIMEOUT=10"},
                     "store", env);
        gateway.join();
        ASSERT_FALSE(conn.empty());
        EXPECT_EQ(r["result"], "0") << r.out << r.err;
        EXPECT_EQ(r["id"], "REGCONV1");
        EXPECT_EQ(r["started"], "1");
        EXPECT_EQ(r["dealloc"], "0");
        auto connect = gw_->expect(R"("kind": "connect", "req_type": 11)");
        ASSERT_TRUE(connect.has_value());
        std::string trace;
        for (const auto& file : std::filesystem::directory_iterator(dir.path()))
            trace += cpictest::Slurp(file.path().string());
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

TEST_F(StartedProgram, AcceptTimeOutUnregisters) {
    auto r = run({"TP=STARTED_LATE", "GWHOST=127.0.0.1", "GWSERV=" + port(), "TIMEOUT=0"});
    EXPECT_EQ(r["result"], "10001") << r.out << r.err;
    EXPECT_EQ(r["vunrc"], "0");  // what the accept left: a time-out records nothing
    auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": "STARTED_LATE")");
    ASSERT_TRUE(block.has_value());
    std::string conn = std::to_string(block->num("conn"));
    EXPECT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 208, "conn": )" + conn).has_value());
}

}  // namespace
