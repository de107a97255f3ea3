// The select set: one waiting thread, requests posted by other threads, the
// checks a request passes before it is applied, and the repair of requests
// whose datagram was lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cpic/conversation_data.h"
#include "cpic/conversation_fixture.h"
#include "cpic/cpic_fixture.h"
#include "cpic/registration_fixture.h"
#include "cpic/select_set_internal.h"
#include "ni/nisel.h"
#include "ni/niwakeup.h"
#include "ni/sisel.h"
#include "process/errinfo.h"

namespace {

using convtest::OpenFds;
using convtest::VunRc;
using cpictest::U8;

// The test clock only moves forward, across tests too: the listener keeps
// its last probe and check times for the process.
std::atomic<time_t> test_now{1000};
time_t TestNow() { return test_now.load(); }

int HighestFd() {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (access(path, F_OK) == 0) highest = fd;
    }
    return highest;
}

// A first creation of the select set with `spare` descriptors left: its
// result, and whether the set counted as ready right after.
int CreateWithDescriptorsLeft(int spare, int (*create)(), bool* ready) {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(HighestFd() + 1 + spare);
    setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<int> fillers;  // the gaps too
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < spare && !fillers.empty(); ++i) {
        close(fillers.back());
        fillers.pop_back();
    }
    const int rc = create();
    *ready = CpicSelSetReady();
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    return rc;
}

// The lines in this order; the first missing one on standard error.
bool LinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) {
            std::fprintf(stderr, "missing: %s\n%s", line.c_str(), text.c_str());
            return false;
        }
    }
    return true;
}

// Reads until the partner passes the turn (or ends); the data in order.
int ReceiveTurn(const unsigned char* id, std::string* data, bool first_answered);

class Listen : public regtest::RegistrationTest {
protected:
    void SetUp() override {
        CpicSetClockForTest(TestNow);
        test_now += 1000;
        regtest::RegistrationTest::SetUp();
    }
    void TearDown() override {
        CpicSetWakeupSendForTest(nullptr);
        CpicSetClockForTest(nullptr);
        regtest::RegistrationTest::TearDown();
    }
    void registerAs(const char16_t* tp, int* handle, std::string* conn) {
        ASSERT_EQ(reg3(tp, handle), CM_OK);
        std::string name(tp, tp + std::char_traits<char16_t>::length(tp));
        auto block = gw_->expect(R"("kind": "reg_block", "reg_tp": ")" + name + "\"");
        ASSERT_TRUE(block.has_value());
        *conn = std::to_string(block->num("conn"));
    }
    // A registration and its slot, its gateway connection unnamed.
    CONV_PROTO* registeredSlot(const char16_t* tp, int* handle) {
        std::string conn;
        registerAs(tp, handle, &conn);
        return HasFatalFailure() ? nullptr : regSlot(1, *handle);
    }
    // Registrations whose gateway connections the test does not name.
    void registerEach(std::initializer_list<std::pair<const char16_t*, int*>> registrations) {
        for (const auto& [tp, handle] : registrations) {
            std::string conn;
            registerAs(tp, handle, &conn);
        }
    }
    // A conversation accepted on a registration of its own: the gateway's
    // connection, its id and its slot.
    struct Accepted {
        std::string conn;
        unsigned char id[8] = {};
        CONV_PROTO* conv = nullptr;
    };
    // The conversation has received the partner's first turn, "first" (the
    // first call must be a receive).
    void acceptWithFirstTurn(const char16_t* tp, const char* conv_id, Accepted* a) {
        int handle = -1;
        registerAs(tp, &handle, &a->conn);
        if (HasFatalFailure()) return;
        EXPECT_EQ(VUN_CMACCPTP3(handle, -2, a->id, nullptr, nullptr), CM_OK);
        gw_->command("regtp", R"("conn": )" + a->conn + R"(, "conv_id": ")" + conv_id + "\"");
        ASSERT_EQ(VUN_CMACCPTP3(handle, 5, a->id, nullptr, nullptr), CM_OK);
        gw_->command("queue", R"("conn": )" + a->conn + R"(, "text": "first", "status_received": 1)");
        std::string got;
        ASSERT_EQ(ReceiveTurn(a->id, &got, false), CM_OK);
        EXPECT_EQ(got, "first");
        a->conv = STISearchConv(a->id, 0, 0);
        ASSERT_NE(a->conv, nullptr);
    }
    static int post(const void* request, uint32_t length) {
        return NiWakeupExec2(cpic_wakeup_client, static_cast<const unsigned char*>(request), length);
    }
};

TEST_F(Listen, NothingReady) {
    int handle = 7;
    void* user = reinterpret_cast<void*>(0x1234);
    int rc = -1;
    ErrClear();
    EXPECT_EQ(VUN_CMGETNEXTHDL(&handle, &user, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(handle, -1);
    // No handle is no handle to take out of the set: nothing recorded.
    EXPECT_EQ(U8(ErrGetFld(ERR_FLD_ERROR)), "");
    EXPECT_EQ(VUN_CMGETNEXTHDL(nullptr, nullptr, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=handle / value=<NULL>"), std::string::npos);
    int length = 10;
    EXPECT_EQ(VUN_CMLISTEN3(nullptr, &length, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(rc, CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 769);
    EXPECT_NE(U8(ErrGetFld(ERR_FLD_ERROR)).find("parameter=convid / value=<NULL>"), std::string::npos);
    const unsigned char unknown[8] = {'N', 'O', 'S', 'U', 'C', 'H', 'I', 'D'};
    EXPECT_EQ(VUN_CMLISTEN3(unknown, &length, &rc), CM_PARAMETER_ERROR);
    EXPECT_EQ(VunRc(), 473);
    // A time-out with probes off.
    cpictest::CpicTraceFile trace(2);
    EXPECT_EQ(VUN_CMLISTEN(0, &rc), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(rc, CM_VUN_TIMEOUT_RETRY);
    // Nothing ready at level 2: no slot is looked for.
    EXPECT_EQ(VUN_CMGETNEXTHDL(&handle, &user, &rc), CM_OK);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(VUN_CMGETNEXTHDL(nullptr, nullptr, &rc), CM_PARAMETER_ERROR);
    const std::string text = trace.Text();
    size_t at = 0;
    for (const char* line : {"*************** VUN_CMLISTEN ***************\n", "VUN_CMLISTEN: timeout = 0\n",
                             "VUN_CMLISTEN: timeout after 0 msecs\n", "parameter=handle / value=<NULL>"}) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find("*** ERROR"), std::string::npos) << text;
}

// The calls that need the select set, in a process that has none.
bool CallsWithoutSelectSetGive28() {
    int handle = 0;
    int rc = -1;
    bool ok = VUN_CMGETNEXTHDL(&handle, nullptr, &rc) == 28 && rc == 28;
    ok = ok && VUN_CMUNREGTP3(3, &rc) == 28 && rc == 28;
    ok = ok && VUN_CMUNACCPTP3(3, &rc) == 28 && rc == 28;
    // A conversation of its own passes the prologue; the missing set answers.
    STInitGlobals(nullptr, 0, nullptr, 0);
    int index = -1;
    ok = ok && STIGetNewConv(u"test", &index) == CM_OK;
    const unsigned char id[8] = {'L', 'S', 'N', '3', 'N', 'O', 'S', 'T'};
    CONV_PROTO* slot = CpicSlot(index);
    CpicSlotAssignId(slot, id);
    FILE* trace = std::tmpfile();
    slot->trace_level = 2;
    slot->trace_file = trace;
    int length = 100;
    ok = ok && VUN_CMLISTEN3(id, &length, &rc) == 28 && rc == 28;
    char line[128] = {};
    std::fflush(trace);
    std::rewind(trace);
    bool said = false;
    while (std::fgets(line, sizeof line, trace) != nullptr)
        said = said || std::strstr(line, "VUN_CMLISTEN3: not initialized\n") != nullptr;
    return ok && said && !CpicSelSetReady();
}

TEST(ListenNoSet, GetNextBeforeAnySelectSetGives28) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(CallsWithoutSelectSetGive28() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// No descriptor left for the wakeup channel: the set made by the failed
// attempt is kept, and a finished creation is not repeated.
bool NoDescriptorForTheChannel() {
    STInitGlobals(nullptr, 0, nullptr, 0);
    cpictest::CpicTraceFile trace(3);
    bool ready_after_failure = true;
    int first = CreateWithDescriptorsLeft(
        0, [] { return VUN_CMLISTEN(0, nullptr); }, &ready_after_failure);
    const std::string failed = trace.Text();
    int second = STIInitSelSet(nullptr);
    const size_t mark = trace.Text().size();
    int third = STIInitSelSet(nullptr);
    const std::string text = trace.Text();
    const std::string m = std::to_string(cpic_max_conv.load());
    const std::string s = std::to_string(cpic_server_nihdl.load());
    bool lines = LinesInOrder(
        text,
        {"*************** STIInitSelSet ***************\n",
         "STIInitSelSet: created select set (" + m + " sockets)\n",
         "STIInitSelSet: created select set at address ", "*** ERROR => STIInitSelSet: NiWakeupOpen failed (",
         "VUN_CMLISTEN: STIInitSelSet failed (26)\n", "*************** STIInitSelSet ***************\n",
         "STIInitSelSet: opened server handle " + s + "\n", "STIInitSelSet: attached to server\n",
         "STIInitSelSet: ok\n"});
    lines =
        lines && text.find("created select set (", failed.size()) == std::string::npos && text.size() == mark;
    return first == 26 && !ready_after_failure && second == 0 && third == 0 && CpicSelSetReady() && lines;
}

// The server's pair opens, its client cannot: the server is closed again and
// the next call makes the channel whole.
bool NoDescriptorForTheClient() {
    STInitGlobals(nullptr, 0, nullptr, 0);
    cpictest::CpicTraceFile trace(2);
    bool ready_after_failure = true;
    int first = CreateWithDescriptorsLeft(
        2, [] { return STIInitSelSet(nullptr); }, &ready_after_failure);
    const int server_after_failure = cpic_server_nihdl.load();
    // The half-made set is not handed to the getter.
    int none = 7;
    const bool unready = VUN_CMGETNEXTHDL(&none, nullptr, nullptr) == CM_UNSUCCESSFUL && none == 7;
    const size_t mark = trace.Text().size();
    int second = VUN_CMLISTEN(0, nullptr);
    const std::string text = trace.Text();
    bool lines = LinesInOrder(
        text,
        {"*************** STIInitSelSet ***************\n", "STIInitSelSet: created select set (",
         "STIInitSelSet: opened server handle ", "*** ERROR => STIInitSelSet: NiWakeupAttach() failed (",
         "STIInitSelSet: closed server handle\n", "*************** STIInitSelSet ***************\n",
         "STIInitSelSet: opened server handle ", "STIInitSelSet: attached to server\n", "STIInitSelSet: ok\n",
         "VUN_CMLISTEN: timeout after 0 msecs\n"});
    lines = lines && text.find("detach from wakeup server") == std::string::npos &&
            text.find("created select set (", mark) == std::string::npos;
    return first == 26 && server_after_failure == -1 && unready && !ready_after_failure &&
           second == CM_VUN_TIMEOUT_RETRY && CpicSelSetReady() && cpic_server_nihdl.load() != -1 && lines;
}

// The set kept from a failed attempt has no place left for the wakeup
// server: its client is detached and the server closed again, no descriptor
// stays behind, and the next call, with a place freed, makes the channel whole.
int NoPlaceForTheServer() {
    setenv("CPIC_MAX_CONV", "1", 1);
    STInitGlobals(nullptr, 0, nullptr, 0);
    bool ready = true;
    if (cpic_max_conv.load() != 1 ||
        CreateWithDescriptorsLeft(
            0, [] { return STIInitSelSet(nullptr); }, &ready) != 26 ||
        ready)
        return 1;
    NISEL* const set = cpic_selset.load();
    NI_HDL fillers[2] = {-1, -1};  // the set's two places
    for (NI_HDL& h : fillers)
        if (set == nullptr || NiDgHdlCreate(&h) != 0 || NiSelSet(set, h, NI_READ, nullptr) != 0) return 2;
    cpictest::CpicTraceFile trace(2);
    const int fds = OpenFds();
    int rc = -1;
    if (STIInitSelSet(&rc) != 26 || rc != 26) return 3;
    if (CpicSelSetReady() || cpic_server_nihdl.load() != -1 || cpic_selset.load() != set) return 4;
    if (OpenFds() != fds) return 5;
    const std::string text = trace.Text();
    std::smatch opened;
    if (!std::regex_search(text, opened, std::regex("STIInitSelSet: opened server handle (\\d+)\n")))
        return 6;
    if (!LinesInOrder(text, {"STIInitSelSet: attached to server\n"}) ||
        !std::regex_search(text, std::regex("\\*\\*\\* ERROR => STIInitSelSet: NiSelSet\\([^,\n]+," +
                                            opened[1].str() + ",NI_READ,NULL\\) failed \\(")) ||
        !LinesInOrder(text, {"STIInitSelSet: NiSelSet(", "STIInitSelSet: detach from wakeup server\n",
                             "STIInitSelSet: closed server handle\n"}) ||
        text.find("STIInitSelSet: ok\n") != std::string::npos)
        return 7;
    if (NiSelClear(set, fillers[1], 255) != 0 || STIInitSelSet(&rc) != CM_OK || rc != CM_OK ||
        !CpicSelSetReady() || cpic_server_nihdl.load() == -1 || cpic_selset.load() != set)
        return 8;
    return 0;
}

TEST(ListenNoSet, FailedCreationIsRepairedByTheNextCall) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(NoDescriptorForTheChannel() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(NoDescriptorForTheClient() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(NoPlaceForTheServer()), ::testing::ExitedWithCode(0), "");
}

// The set has room for a handle of every slot besides the wakeup server's:
// with two slots, both served through the set, both wait in it.
bool EverySlotWaitsInTheSet() {
    setenv("CPIC_MAX_CONV", "2", 1);
    STInitGlobals(nullptr, 0, nullptr, 0);
    if (cpic_max_conv.load() != 2 || STIInitSelSet(nullptr) != CM_OK) return false;
    cpictest::CpicTraceFile trace(2);
    std::vector<NI_HDL> handles;
    for (int i = 0; i < 2; ++i) {
        int index = -1;
        NI_HDL h = -1;
        if (STIGetNewConv(u"test", &index) != CM_OK || NiDgHdlCreate(&h) != 0) return false;
        CONV_PROTO* slot = CpicSlot(index);
        slot->select_served = 1;
        slot->io_hdl = h;
        slot->gw_hdl = h;
        if (STISelSet(slot, h, NI_READ, nullptr) != 0) return false;
        handles.push_back(h);
    }
    int hdl = 7;
    if (VUN_CMLISTEN(5000, nullptr) != CM_OK || VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr) != CM_OK ||
        hdl != -1)
        return false;
    for (NI_HDL h : handles)
        if (NiSelIsMember(CpicSelSet(), h) == 0) return false;
    const std::string text = trace.Text();
    return LinesInOrder(text, {"VUN_CMGETNEXTHDL: 2 wakeup request(s) processed \n"}) &&
           text.find("NiSelSet failed") == std::string::npos;
}

// A set larger than NI makes (32768 places) is refused: the call fails with
// 26, no set is kept, and the next call tries again.
bool SetLargerThanNiMakes() {
    setenv("CPIC_MAX_CONV", "32768", 1);
    STInitGlobals(nullptr, 0, nullptr, 0);
    cpictest::CpicTraceFile trace(2);
    int rc = -1;
    const bool refused = VUN_CMLISTEN(0, &rc) == 26 && rc == 26 && STIInitSelSet(&rc) == 26 && rc == 26 &&
                         !CpicSelSetReady() && cpic_selset.load() == nullptr;
    const std::string text = trace.Text();
    int said = 0;
    for (size_t at = 0; (at = text.find("*** ERROR => STIInitSelSet: NiSelNewSet(", at)) != std::string::npos;
         ++at) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        said += line.find(",32768) failed (") != std::string::npos ? 1 : 0;
    }
    return refused && said == 2 &&
           text.find("VUN_CMLISTEN: STIInitSelSet failed (26)\n") != std::string::npos &&
           text.find("opened server handle") == std::string::npos;
}

TEST(ListenNoSet, SetSizedForEverySlotAndTheServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(EverySlotWaitsInTheSet() ? 0 : 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(SetLargerThanNiMakes() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// An NI handle counts its slot's uses in its low three bits: slot 0 gives
// handle 0 on its eighth use, here to the wakeup server. Its requests are
// drained, not handed out. Then its descriptor reads as no datagram socket:
// the drain gives up after 16 failed collects in a row.
int ServerOnHandleZero() {
    STInitGlobals(nullptr, 0, nullptr, 0);
    for (int i = 1; i <= 7; ++i) {
        NI_HDL h = -1;
        if (NiDgHdlCreate(&h) != 0 || h != i || NiDgHdlClose(h) != 0) return 1;
    }
    if (STIInitSelSet(nullptr) != CM_OK || cpic_server_nihdl.load() != 0) return 2;
    // A short datagram, and a long one read one byte past a request.
    const unsigned char junk[40] = {};
    if (NiWakeupExec2(cpic_wakeup_client, junk, 5) != 0 || NiWakeupExec2(cpic_wakeup_client, junk, 40) != 0)
        return 3;
    cpictest::CpicTraceFile trace(2);
    int hdl = 7;
    if (VUN_CMLISTEN(5000, nullptr) != CM_OK || VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr) != CM_OK ||
        hdl != -1)
        return 4;
    if (trace.Text().find("wakeup request of 5 bytes dropped") == std::string::npos ||
        trace.Text().find("wakeup request of 33 bytes dropped") == std::string::npos)
        return 5;
    // The slot table freed (as at detach) while the set lives: a well-formed
    // add names no slot, and is said and dropped.
    CpicFreeSlots();
    unsigned char late[CPIC_WAKEUP_REQUEST_LEN];
    CpicFillWakeupRequest(late, 5, NI_READ, CPIC_STAT_ADD, 0, 0);
    if (NiWakeupExec2(cpic_wakeup_client, late, sizeof late) != 0) return 10;
    if (VUN_CMLISTEN(5000, nullptr) != CM_OK || VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr) != CM_OK ||
        hdl != -1)
        return 11;
    if (!LinesInOrder(trace.Text(),
                      {"*** ERROR => VUN_CMGETNEXTHDL: conv entry not found for wake up handle (5)",
                       "*** ERROR => VUN_CMGETNEXTHDL: wakeup request for slot 0 dropped",
                       "VUN_CMGETNEXTHDL: 0 wakeup request(s) processed \n"}))
        return 12;
    int sock = -1;
    const int null_fd = open("/dev/null", O_RDONLY);
    if (NiHdlToSock(0, &sock) != 0 || null_fd < 0 || dup2(null_fd, sock) != sock) return 6;
    const size_t mark = trace.Text().size();
    hdl = 7;
    if (VUN_CMLISTEN(5000, nullptr) != CM_OK || VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr) != CM_OK ||
        hdl != -1)
        return 7;
    const std::string text = trace.Text().substr(mark);
    size_t failed = 0;
    for (size_t at = 0;
         (at = text.find("VUN_CMGETNEXTHDL: NiWakeupCollect2 failed (", at)) != std::string::npos; ++at)
        ++failed;
    if (failed != 16) return 8;
    const size_t given_up =
        text.find("VUN_CMGETNEXTHDL: 16 failed collects in a row, wakeup requests left [");
    if (given_up == std::string::npos || given_up < text.rfind("NiWakeupCollect2 failed (")) return 9;
    return 0;
}

TEST(ListenNoSet, WakeupServerOnHandleZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(ServerOnHandleZero()), ::testing::ExitedWithCode(0), "");
}

TEST(SelectStatus, NamesOfEachStatus) {
    const char* const names[] = {"CPIC_STAT_INIT", "CPIC_STAT_ADD",  "CPIC_STAT_SUB", "CPIC_STAT_DEL",
                                 "CPIC_STAT_GET",  "CPIC_STAT_RUN3", "CPIC_STAT_SEL", "CPIC_STAT_CALLER",
                                 "CPIC_STAT_RUN",  "CPIC_STAT_WAIT"};
    for (int status = 0; status < 10; ++status) EXPECT_EQ(U8(CpicStatOpcode2Str(status)), names[status]);
    for (int status : {-1, 10, 0x7fffffff}) EXPECT_EQ(U8(CpicStatOpcode2Str(status)), "?") << status;
}

TEST_F(Listen, NoUdpSocketInTheProcess) {
    std::set<std::string> udp;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<std::string> cols;
            size_t pos = 0;
            while (pos < line.size()) {
                size_t start = line.find_first_not_of(' ', pos);
                if (start == std::string::npos) break;
                size_t end = line.find(' ', start);
                cols.push_back(line.substr(start, end - start));
                pos = end == std::string::npos ? line.size() : end;
            }
            if (cols.size() > 9) udp.insert(cols[9]);
        }
    }
    int sockets = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        std::string target(link);
        if (target.rfind("socket:[", 0) != 0) continue;
        ++sockets;
        std::string inode = target.substr(8, target.size() - 9);
        EXPECT_EQ(udp.count(inode), 0u) << "descriptor " << fd << " is a UDP socket";
    }
    EXPECT_GE(sockets, 2);  // the wakeup pair at least
}

TEST_F(Listen, ThreeRegistrationsOneWaiter) {
    int h[3];
    std::string conn[3];
    registerAs(u"LSN_A", &h[0], &conn[0]);
    registerAs(u"LSN_B", &h[1], &conn[1]);
    registerAs(u"LSN_C", &h[2], &conn[2]);
    std::vector<std::thread> posters;
    int users[3];
    for (int i = 0; i < 3; ++i) {
        posters.emplace_back([&, i] {
            unsigned char id[8];
            EXPECT_EQ(VUN_CMACCPTP3(h[i], -2, id, &users[i], nullptr), CM_OK);
        });
    }
    for (auto& t : posters) t.join();
    // The gateway's driver is not shared between threads.
    for (int i = 0; i < 3; ++i) gw_->command("regtp", R"("conn": )" + conn[i]);
    std::vector<int> seen;
    std::vector<void*> seen_users;
    for (int round = 0; round < 40 && seen.size() < 3; ++round) {
        int rc = VUN_CMLISTEN(500, nullptr);
        if (rc != CM_OK) continue;
        for (;;) {
            int hdl = -1;
            void* user = nullptr;
            ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, &user, nullptr), CM_OK);
            if (hdl == -1) break;
            seen.push_back(hdl);
            seen_users.push_back(user);
        }
    }
    std::vector<int> want(h, h + 3);
    std::vector<int> got = seen;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    for (size_t i = 0; i < seen.size(); ++i) {
        int k = int(std::find(h, h + 3, seen[i]) - h);
        EXPECT_EQ(seen_users[i], &users[k]);
    }
    // Handed out once: they wait again only when posted again.
    EXPECT_EQ(VUN_CMLISTEN(200, nullptr), CM_VUN_TIMEOUT_RETRY);
    int hdl = 0;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    EXPECT_EQ(hdl, -1);
    for (int i = 0; i < 3; ++i) {
        unsigned char id[8];
        ASSERT_EQ(VUN_CMACCPTP3(h[i], 5, id, nullptr, nullptr), CM_OK);
        STDEAL(id, nullptr);
    }
}

TEST_F(Listen, UnresponsiveSlotsFirstInTableOrder) {
    int a = -1, b = -1;
    std::string ca, cb;
    registerAs(u"LSN_DEAD_A", &a, &ca);
    registerAs(u"LSN_DEAD_B", &b, &cb);
    CONV_PROTO* sa = regSlot(1, a);
    CONV_PROTO* sb = regSlot(1, b);
    sb->unresponsive = 1;
    sa->unresponsive = 1;
    std::vector<int> order =
        sa->slot_index < sb->slot_index ? std::vector<int>{a, b} : std::vector<int>{b, a};
    void* untouched = reinterpret_cast<void*>(0x5a5a);
    for (int want : order) {
        int hdl = -1;
        void* user = untouched;
        EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, &user, nullptr), CM_OK);
        EXPECT_EQ(hdl, want);
        EXPECT_EQ(user, untouched);
    }
    EXPECT_EQ(sa->unresponsive_reported.load(), 1);
    EXPECT_EQ(sb->unresponsive_reported.load(), 1);
    int hdl = 0;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    EXPECT_EQ(hdl, -1);
}

TEST_F(Listen, LostRequestIsRepairedByTheMaskCheck) {
    int handle = -1;
    std::string conn;
    registerAs(u"LSN_LOST", &handle, &conn);
    // A check that finds nothing starts the check period now.
    test_now += cpic_select_check_period + 1;
    EXPECT_EQ(VUN_CMLISTEN(0, nullptr), CM_VUN_TIMEOUT_RETRY);
    CpicSetWakeupSendForTest([](const unsigned char*, uint32_t) { return int(NIETIMEOUT); });
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    CpicSetWakeupSendForTest(nullptr);
    CONV_PROTO* reg = regSlot(1, handle);
    EXPECT_EQ(reg->select_status, CPIC_STAT_ADD);
    gw_->command("regtp", R"("conn": )" + conn);
    // Neither the request's age nor the period reached: it waits.
    test_now += cpic_select_check_timeout - 1;
    EXPECT_EQ(VUN_CMLISTEN(300, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_EQ(reg->select_status, CPIC_STAT_ADD);
    test_now += cpic_select_check_period - cpic_select_check_timeout + 2;
    {
        cpictest::CpicTraceFile trace(2);
        const int level = reg->trace_level.exchange(2);
        FILE* const stream = reg->trace_file.exchange(trace.stream());
        EXPECT_EQ(VUN_CMLISTEN(300, nullptr), CM_VUN_TIMEOUT_RETRY);
        reg->trace_level = level;
        reg->trace_file = stream;
        const std::string text = trace.Text(), h = std::to_string(handle);
        for (const std::string& line :
             {std::string("STICheckSelectMask: Enter function\n"),
              "*** WARNING => STICheckSelectMask: UDP package drop on hdl " + h + ", reg_hook ",
              "STICheckSelectMask: set Select Status from    CPIC_STAT_ADD for hdl " + h +
                  " to CPIC_STAT_SEL\n",
              std::string("VUN_CMLISTEN: STICheckSelectMask NOT ok !!!\n")}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
    }
    EXPECT_EQ(reg->select_status, CPIC_STAT_SEL);
    EXPECT_EQ(reg->select_request_time, 0);
    // Now in the set: the conversation waiting behind it makes it ready.
    EXPECT_EQ(VUN_CMLISTEN(2000, nullptr), CM_OK);
    int hdl = -1;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    EXPECT_EQ(hdl, handle);
    ASSERT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr), CM_OK);
    STDEAL(id, nullptr);
}

// Lost requests of the other kinds: an add for a handle already in the set,
// a suspend, and the delete of an unregistered handle.
TEST_F(Listen, LostSuspendAndDeleteAreRepairedByTheMaskCheck) {
    int member = -1, kept = -1, gone = -1;
    registerEach({{u"LSN_MEMBER", &member}, {u"LSN_SUSPEND", &kept}, {u"LSN_DELETE", &gone}});
    unsigned char id[8];
    ASSERT_EQ(VUN_CMACCPTP3(member, -2, id, nullptr, nullptr), CM_OK);
    ASSERT_EQ(VUN_CMACCPTP3(kept, -2, id, nullptr, nullptr), CM_OK);
    settle();  // applies both adds; starts the check period
    CONV_PROTO* in_set = regSlot(1, member);
    CONV_PROTO* suspended = regSlot(1, kept);
    ASSERT_EQ(suspended->select_status, CPIC_STAT_SEL);
    ASSERT_NE(NiSelIsMember(CpicSelSet(), kept), 0);
    {
        // A failed post is an error line: the add's and the suspend's in the
        // CPI-C trace, the delete's in the conversation's.
        cpictest::CpicTraceFile deleted(0);
        cpictest::CpicTraceFile posts(2);
        CONV_PROTO* closing = regSlot(1, gone);
        closing->trace_level = 1;
        closing->trace_file = deleted.stream();
        CpicSetWakeupSendForTest([](const unsigned char*, uint32_t) { return int(NIETIMEOUT); });
        EXPECT_EQ(STISelSet(in_set, member, NI_READ, nullptr), NIETIMEOUT);
        EXPECT_EQ(STISelClear(suspended, kept, 255), NIETIMEOUT);
        ASSERT_EQ(unreg3(gone), CM_OK);  // its close is posted, and lost
        CpicSetWakeupSendForTest(nullptr);
        const std::string text = posts.Text(), in_slot = deleted.Text();
        const std::string m = std::to_string(member), k = std::to_string(kept), g = std::to_string(gone);
        const std::string sent = "[^,\n]+,[^,\n]+,32";
        for (const std::string& pattern :
             {"STISelSet: set Select Status add \\(CPIC_STAT_ADD\\) for hdl " + m + "\n",
              "\\*\\*\\* ERROR => STISelSet: NiWakeupExec2\\(" + sent + "\\)\\) failed \\(",
              "STISelClear: set Select Status clear \\(CPIC_STAT_SUB\\) for hdl " + k + "\n",
              "\\*\\*\\* ERROR => STISelClear: NiWakeupExec2\\(" + sent + "\\) failed \\(",
              "STISelDelete: set Select Status del \\(CPIC_STAT_DEL\\) for hdl " + g + "\n"}) {
            EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << pattern << text;
        }
        EXPECT_EQ(text.find("STISelDelete: NiWakeupExec2"), std::string::npos) << text;
        EXPECT_TRUE(std::regex_search(
            in_slot,
            std::regex("\\*\\*\\* ERROR => STISelDelete: NiWakeupExec2\\(" + sent + "\\) failed \\(")))
            << in_slot;
    }
    EXPECT_EQ(suspended->select_status, CPIC_STAT_SUB);
    cpictest::CpicTraceFile trace(2);
    const int level = suspended->trace_level.exchange(2);
    FILE* const stream = suspended->trace_file.exchange(trace.stream());
    test_now += cpic_select_check_period + 1;
    EXPECT_EQ(VUN_CMLISTEN(0, nullptr), CM_VUN_TIMEOUT_RETRY);
    suspended->trace_level = level;
    suspended->trace_file = stream;
    EXPECT_EQ(in_set->select_status, CPIC_STAT_SEL);
    EXPECT_EQ(suspended->select_status, CPIC_STAT_INIT);
    EXPECT_EQ(suspended->select_request_time, 0);
    EXPECT_NE(NiSelIsMember(CpicSelSet(), member), 0);
    EXPECT_EQ(NiSelIsMember(CpicSelSet(), kept), 0);
    int sock = -1;
    EXPECT_NE(NiHdlToSock(gone, &sock), 0) << "the lost delete closed the handle";
    const std::string text = trace.Text(), m = std::to_string(member), k = std::to_string(kept),
                      g = std::to_string(gone);
    for (const std::string& line :
         {"STICheckSelectMask: Select Status: hdl " + m + " is already Member\n",
          "*** WARNING => STICheckSelectMask: UDP package drop on hdl " + k + ", SelClear",
          "STICheckSelectMask: set Select Status from    CPIC_STAT_SUB for hdl " + k + " to CPIC_STAT_INI\n",
          "*** WARNING => STICheckSelectMask: UDP package drop on hdl " + g + ", SelDelete",
          "STICheckSelectMask: delete hdl " + g +
              " from select mask, set Select Status from    CPIC_STAT_DEL to CPIC_STAT_INIT\n",
          std::string("VUN_CMLISTEN: STICheckSelectMask NOT ok !!!\n")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    for (const char* failure : {"NiSelSet failed", "NiSelClear failed", "NiCloseHandle failed"})
        EXPECT_EQ(text.find(failure), std::string::npos) << failure << text;
}

// A request's time stamp never moves back: a thread that read the clock
// before another one but posts after it leaves the later stamp, by which the
// select-mask check measures the request's age. A suspend leaves the pointer
// the last accept stored, which a conversation accepted later takes.
TEST_F(Listen, SuspendsKeepTheLatestStampAndThePointer) {
    int handle = -1;
    CONV_PROTO* reg = registeredSlot(u"LSN_STAMP", &handle);
    ASSERT_NE(reg, nullptr);
    int marker = 0;
    reg->user_data = &marker;
    CpicSetWakeupSendForTest([](const unsigned char*, uint32_t) { return int(NIETIMEOUT); });
    const time_t posted = test_now;
    EXPECT_EQ(STISelClear(reg, handle, 255), NIETIMEOUT);
    EXPECT_EQ(reg->select_request_time, posted);
    CpicSetClockForTest([] { return test_now.load() - 5; });
    EXPECT_EQ(STISelClear(reg, handle, 255), NIETIMEOUT);
    EXPECT_EQ(reg->select_request_time, posted);
    CpicSetClockForTest(TestNow);
    test_now += 3;
    EXPECT_EQ(STISelClear(reg, handle, 255), NIETIMEOUT);
    EXPECT_EQ(reg->select_request_time, posted + 3);
    EXPECT_EQ(reg->user_data, &marker);
    CpicSetWakeupSendForTest(nullptr);
    // The registration never waited in the set: nothing is left to repair.
    reg->select_status = CPIC_STAT_INIT;
    reg->select_request_time = 0;
}

// The check reports what it repaired: 1 for an add, 2 for a suspend, 3 for a
// delete (the last one repaired), 0 when nothing was lost.
TEST_F(Listen, MaskCheckReportsWhatItRepaired) {
    int added = -1, suspended = -1, deleted = -1;
    registerEach({{u"LSN_MASK_ADD", &added}, {u"LSN_MASK_SUB", &suspended}, {u"LSN_MASK_DEL", &deleted}});
    unsigned char id[8];
    ASSERT_EQ(VUN_CMACCPTP3(suspended, -2, id, nullptr, nullptr), CM_OK);
    settle();
    int changed = -1;
    // What earlier tests left is old enough for the check: done with first.
    STICheckSelectMask(test_now + cpic_select_check_timeout, &changed);
    EXPECT_EQ(STICheckSelectMask(test_now + cpic_select_check_timeout, &changed), 0);
    EXPECT_EQ(changed, 0);
    const std::vector<std::pair<std::function<void()>, int>> lost = {
        {[&] { EXPECT_EQ(VUN_CMACCPTP3(added, -2, id, nullptr, nullptr), CM_OK); }, 1},
        {[&] { EXPECT_EQ(STISelClear(regSlot(1, suspended), suspended, 255), NIETIMEOUT); }, 2},
        {[&] { EXPECT_EQ(unreg3(deleted), CM_OK); }, 3},
    };
    for (const auto& [lose, want] : lost) {
        SCOPED_TRACE(want);
        CpicSetWakeupSendForTest([](const unsigned char*, uint32_t) { return int(NIETIMEOUT); });
        lose();
        CpicSetWakeupSendForTest(nullptr);
        changed = -1;
        EXPECT_EQ(STICheckSelectMask(test_now + cpic_select_check_timeout, &changed), 0);
        EXPECT_EQ(changed, want);
    }
    // A mark without its time stamp is no posted request: left as it is.
    CONV_PROTO* marked = regSlot(1, suspended);
    ASSERT_EQ(NiSelIsMember(CpicSelSet(), suspended), 0);
    for (int status : {CPIC_STAT_ADD, CPIC_STAT_SUB}) {
        SCOPED_TRACE(status);
        marked->select_status = status;
        marked->select_request_time = 0;
        changed = -1;
        EXPECT_EQ(STICheckSelectMask(test_now + cpic_select_check_timeout, &changed), 0);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(marked->select_status, status);
    }
    marked->select_status = CPIC_STAT_INIT;
    EXPECT_EQ(NiSelIsMember(CpicSelSet(), suspended), 0);
}

// The waiting thread's lines for each request it applies, and the status of
// a handle it hands out: CPIC_STAT_GET only at CPI-C trace level 2.
TEST_F(Listen, CollectedRequestsAndHandedOutHandles) {
    int handle = -1;
    std::string conn;
    registerAs(u"LSN_LINES", &handle, &conn);
    CONV_PROTO* reg = regSlot(1, handle);
    const std::string h = std::to_string(handle);
    cpictest::CpicTraceFile trace(2);
    const int level = reg->trace_level.exchange(2);
    FILE* const stream = reg->trace_file.exchange(trace.stream());
    auto lines_after = [&](size_t mark) { return trace.Text().substr(mark); };
    auto expect_lines = [](const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
    };
    unsigned char id[8];
    size_t mark = trace.Text().size();
    ASSERT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    settle();
    expect_lines(lines_after(mark),
                 {"VUN_CMGETNEXTHDL: request(s) for Wakeup server\n",
                  "VUN_CMGETNEXTHDL: 1.) set Select Status on hdl " + h + " to    CPIC_STAT_SEL\n",
                  "VUN_CMGETNEXTHDL: 1 wakeup request(s) processed \n"});
    // A conversation waits behind the registration: handed out once, marked as taken.
    gw_->command("regtp", R"("conn": )" + conn);
    EXPECT_EQ(VUN_CMLISTEN(2000, nullptr), CM_OK);
    mark = trace.Text().size();
    int hdl = -1;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    EXPECT_EQ(hdl, handle);
    EXPECT_EQ(reg->select_status, CPIC_STAT_GET);
    expect_lines(lines_after(mark),
                 {"STISearchConvFromHdl: found conv after search (" + std::to_string(reg->slot_index) + ")\n",
                  "VUN_CMGETNEXTHDL: set Select Status on hdl " + h + " to    CPIC_STAT_GET\n",
                  "VUN_CMGETNEXTHDL: ok, hdl = " + h + "\n"});
    ASSERT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr), CM_OK);
    STDEAL(id, nullptr);
    // Below level 2 the slot keeps the status the add gave it.
    ASSERT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    settle();
    gw_->command("regtp", R"("conn": )" + conn);
    EXPECT_EQ(VUN_CMLISTEN(2000, nullptr), CM_OK);
    cpic_tl = 1;
    hdl = -1;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    cpic_tl = 2;
    EXPECT_EQ(hdl, handle);
    EXPECT_EQ(reg->select_status, CPIC_STAT_SEL);
    ASSERT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr), CM_OK);
    STDEAL(id, nullptr);
    // A suspend, an unknown op and the delete of the unregistered handle.
    mark = trace.Text().size();
    EXPECT_EQ(STISelClear(reg, handle, 255), 0);
    std::vector<unsigned char> unknown(CPIC_WAKEUP_REQUEST_LEN);
    CpicFillWakeupRequest(unknown.data(), handle, NI_READ, 4, reg->slot_index, reg->generation.load());
    ASSERT_EQ(post(unknown.data(), uint32_t(unknown.size())), 0);
    settle();
    expect_lines(lines_after(mark), {"VUN_CMGETNEXTHDL: 1.) Suspend hdl " + h +
                                         " from select mask (set status   CPIC_STAT_INIT)\n",
                                     "*** ERROR => VUN_CMGETNEXTHDL: unknown mask (4)",
                                     "VUN_CMGETNEXTHDL: 1 wakeup request(s) processed \n"});
    EXPECT_EQ(reg->select_status, CPIC_STAT_INIT);
    reg->trace_level = level;
    reg->trace_file = stream;
    mark = trace.Text().size();
    ASSERT_EQ(unreg3(handle), CM_OK);
    settle();
    expect_lines(lines_after(mark), {"VUN_CMGETNEXTHDL: 1.) Delete hdl " + h + " from select mask\n"});
    // Every request applied cleanly: no failure lines, and the table was there.
    const std::string text = trace.Text();
    for (const char* failure :
         {"NiSelSet failed", "NiSelClear failed", "NiCloseHandle failed", "conv entry not found"})
        EXPECT_EQ(text.find(failure), std::string::npos) << failure << text;
}

// A delete collected while its slot still holds the handle: the handle is
// closed and the slot leaves the set's bookkeeping.
TEST_F(Listen, DeleteCollectedBeforeTheSlotIsReset) {
    int handle = -1;
    CONV_PROTO* reg = registeredSlot(u"LSN_DEL_LIVE", &handle);
    ASSERT_NE(reg, nullptr);
    // Waiting in the set when its delete comes.
    unsigned char id[8];
    ASSERT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    settle();
    ASSERT_NE(NiSelIsMember(CpicSelSet(), handle), 0);
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(handle, &sock), 0);
    ASSERT_EQ(STISelDelete(reg, handle), 0);
    EXPECT_EQ(reg->select_status, CPIC_STAT_DEL);
    settle();
    EXPECT_EQ(reg->select_status, CPIC_STAT_INIT);
    EXPECT_EQ(reg->select_request_time, 0);
    int closed = -1;
    EXPECT_NE(NiHdlToSock(handle, &closed), 0) << "the handle was not closed";
    // Its descriptor number, taken again by a readable socket, is not watched.
    int pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    ASSERT_EQ(dup2(pair[0], sock), sock);
    EXPECT_EQ(VUN_CMLISTEN(0, nullptr), CM_VUN_TIMEOUT_RETRY);
    int hdl = 7;
    EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
    EXPECT_EQ(hdl, -1);
    for (int fd : {sock, pair[0], pair[1]}) close(fd);
    // The registration is gone with its handle: give the slot back.
    std::erase(handles_, handle);
    reg->gw_hdl = NI_INVALID_HDL;
    reg->io_hdl = NI_INVALID_HDL;
    CpicGiveSlotBack(reg, false);
}

// A request whose operation on the set fails is said, and counts as applied
// all the same: the slot leaves the status its post gave it.
TEST_F(Listen, FailedSetOperationsCountAsApplied) {
    int handle = -1;
    CONV_PROTO* reg = registeredSlot(u"LSN_FAIL_OP", &handle);
    ASSERT_NE(reg, nullptr);
    // The slot's handle is one NI does not know.
    const int unknown = NI_MAX_HDLS - 1;
    const std::string u = std::to_string(unknown), g = "VUN_CMGETNEXTHDL: ", e = "*** ERROR => " + g;
    struct Case {
        const char* name;
        std::function<int()> post;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"add",
         [&] { return STISelSet(reg, unknown, NI_READ, nullptr); },
         CPIC_STAT_SEL,
         {e + "NiSelSet failed (", g + "1.) set Select Status on hdl " + u + " to    CPIC_STAT_SEL\n"}},
        {"suspend",
         [&] { return STISelClear(reg, unknown, NI_READ); },
         CPIC_STAT_INIT,
         {e + "NiSelClear failed (",
          g + "1.) Suspend hdl " + u + " from select mask (set status   CPIC_STAT_INIT)\n"}},
        {"delete",
         [&] { return STISelDelete(reg, unknown); },
         CPIC_STAT_INIT,
         {e + "NiSelClear failed (", e + "NiCloseHandle failed (",
          g + "1.) Delete hdl " + u + " from select mask\n"}},
    };
    const NI_HDL io_hdl = reg->io_hdl;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reg->io_hdl = unknown;
        ASSERT_EQ(c.post(), 0);
        cpictest::CpicTraceFile trace(2);
        settle();
        reg->io_hdl = io_hdl;
        EXPECT_EQ(reg->select_status, c.status);
        EXPECT_EQ(reg->select_request_time, 0);
        std::vector<std::string> lines = c.lines;
        lines.push_back(g + "1 wakeup request(s) processed \n");
        EXPECT_TRUE(LinesInOrder(trace.Text(), lines));
    }
}

TEST_F(Listen, RequestsAreCheckedBeforeTheyApply) {
    int handle = -1, other = -1;
    std::string conn, conn2;
    registerAs(u"LSN_CHECK", &handle, &conn);
    registerAs(u"LSN_OTHER", &other, &conn2);
    CONV_PROTO* reg = regSlot(1, handle);
    const int index = reg->slot_index;
    const uint32_t gen = reg->generation.load();
    auto request = [&](int hdl, int op, int slot, uint32_t generation) {
        std::vector<unsigned char> r(CPIC_WAKEUP_REQUEST_LEN);
        CpicFillWakeupRequest(r.data(), hdl, NI_READ, op, slot, generation);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"31 bytes",
         [&] {
             auto r = request(handle, 1, index, gen);
             r.pop_back();
             return r;
         }()},
        {"33 bytes",
         [&] {
             auto r = request(handle, 1, index, gen);
             r.push_back(0);
             return r;
         }()},
        {"op 0", request(handle, 0, index, gen)},
        {"op 4", request(handle, 4, index, gen)},
        // Each field is read whole: a high byte alone makes it another value.
        {"op 1 with a high byte", request(handle, 0x01000001, index, gen)},
        {"slot with a high byte", request(handle, 1, index + 0x01000000, gen)},
        {"generation off in its high byte", request(handle, 1, index, gen + 0x01000000)},
        {"handle with a high byte", request(handle + 0x01000000, 1, index, gen)},
        {"slot past the table", request(handle, 1, conv_proto_count.load(), gen)},
        {"negative slot", request(handle, 1, -1, gen)},
        {"slot not in use", request(handle, 1, conv_proto_count.load() - 1, 0)},
        {"old generation", request(handle, 1, index, gen - 1)},
        {"another slot's handle", request(other, 1, index, gen)},
        {"delete never queued",
         request(other, 3, regSlot(1, other)->slot_index, regSlot(1, other)->generation)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(post(c.bytes.data(), uint32_t(c.bytes.size())), 0) << c.name;
        settle();
        EXPECT_EQ(NiSelIsMember(CpicSelSet(), handle), 0) << c.name;
        EXPECT_EQ(NiSelIsMember(CpicSelSet(), other), 0) << c.name;
        int sock = -1;
        EXPECT_EQ(NiHdlToSock(other, &sock), 0) << c.name << ": the handle was closed";
        EXPECT_EQ(reg->select_status, CPIC_STAT_INIT) << c.name;
    }
    // Its own slot, but one not served through the set: a conversation of
    // that kind closes its handle itself, which must then sit in no set.
    auto good = request(handle, 1, index, gen);
    reg->select_served = 0;
    ASSERT_EQ(post(good.data(), uint32_t(good.size())), 0);
    settle();
    reg->select_served = 1;
    EXPECT_EQ(NiSelIsMember(CpicSelSet(), handle), 0) << "not served";
    EXPECT_EQ(reg->select_status, CPIC_STAT_INIT) << "not served";
    // The same request, for a served slot, applies.
    ASSERT_EQ(post(good.data(), uint32_t(good.size())), 0);
    settle();
    EXPECT_NE(NiSelIsMember(CpicSelSet(), handle), 0);
    EXPECT_EQ(reg->select_status, CPIC_STAT_SEL);
}

TEST_F(Listen, SlotResetBetweenPostAndCollectIsStale) {
    int handle = -1;
    std::string conn;
    registerAs(u"LSN_STALE", &handle, &conn);
    CONV_PROTO* reg = regSlot(1, handle);
    const int index = reg->slot_index;
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    // Gone before the waiting thread collects, and the slot taken again.
    EXPECT_EQ(unreg3(handle), CM_OK);
    int again = -1;
    ASSERT_EQ(reg3(u"LSN_STALE", &again), CM_OK);
    CONV_PROTO* now = regSlot(1, again);
    ASSERT_NE(now, nullptr);
    settle();
    if (now->slot_index == index) {
        EXPECT_EQ(now->select_status, CPIC_STAT_INIT);
    }
    EXPECT_EQ(NiSelIsMember(CpicSelSet(), again), 0);
}

TEST_F(Listen, ProbeIntervalWhileHandlesArrive) {
    gw_->command("connect", R"("accept_info": 251, "accept_info2": 14, "once": true)");
    ASSERT_EQ(VUN_CMSETPING(1, 0, 10, 50, nullptr), CM_OK);
    int handle = -1;
    std::string conn;
    registerAs(u"LSN_PROBE", &handle, &conn);
    unsigned char id[8];
    EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
    CONV_PROTO* reg = regSlot(1, handle);
    reg->ping_begin_interval = test_now;  // nothing due yet
    settle();                             // a time-out: the probes' clock starts now
    const std::string probe = R"("kind": "probe", "dir": "in", "conn": )" + conn;
    EXPECT_FALSE(gw_->expect(probe, 200).has_value());
    // Seconds on since the step before; each pair ends one second past the
    // interval since the last probe (a time-out in whole seconds, 1 or 2).
    struct Case {
        int timeout;
        int advance;
        bool probe;
    } cases[] = {{1000, 1, false}, {1000, 1, true},  {1999, 1, false}, {1999, 1, true}, {3000, 2, false},
                 {3000, 1, true},  {5000, 2, false}, {5000, 1, true},  {-1, 2, false},  {-1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeout) + " +" + std::to_string(c.advance));
        test_now += c.advance;
        reg->ping_begin_interval = test_now - 100;  // due whenever the listener probes
        // A datagram keeps the set ready (it is dropped as malformed).
        unsigned char wake[1] = {0};
        ASSERT_EQ(post(wake, 1), 0);
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMLISTEN(c.timeout, nullptr), CM_OK);
        for (int hdl = 0; hdl != -1;) ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
        EXPECT_EQ(trace.Text().find("VUN_CMLISTEN: STISendNiping returns: 0 \n") != std::string::npos,
                  c.probe);
        if (c.probe) {
            EXPECT_TRUE(gw_->expect(probe, 2000).has_value());
        }
    }
    // A time-out probes too and starts the interval: handles ready in the
    // same second bring no probe.
    test_now += 3;
    reg->ping_begin_interval = test_now - 100;
    EXPECT_EQ(VUN_CMLISTEN(0, nullptr), CM_VUN_TIMEOUT_RETRY);
    EXPECT_TRUE(gw_->expect(probe, 2000).has_value());
    reg->ping_begin_interval = test_now - 100;
    unsigned char wake[1] = {0};
    ASSERT_EQ(post(wake, 1), 0);
    {
        cpictest::CpicTraceFile trace(2);
        EXPECT_EQ(VUN_CMLISTEN(1000, nullptr), CM_OK);
        for (int hdl = 0; hdl != -1;) ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
        EXPECT_EQ(trace.Text().find("VUN_CMLISTEN: STISendNiping returns"), std::string::npos)
            << trace.Text();
    }
    // Nothing went out where the listener said it did not probe.
    EXPECT_FALSE(gw_->expect(probe, 200).has_value());
    VUN_CMSETPING(0, 0, 180, 50, nullptr);
}

// Each road of the wait, step after step on the process's probe and check
// times: what it returns and writes, and when the next check comes.
TEST_F(Listen, RoadsOfTheWait) {
    // The gateway of the first registration answers probes; it probes only
    // in the last step.
    gw_->command("connect", R"("accept_info": 251, "accept_info2": 14, "once": true)");
    int probing = -1, first = -1, second = -1, closing = -1;
    registerEach({{u"LSN_ROAD_P", &probing},
                  {u"LSN_ROAD_A", &first},
                  {u"LSN_ROAD_B", &second},
                  {u"LSN_ROAD_D", &closing}});
    // Both times now: the first wait settles what earlier tests left.
    settle();
    settle();
    // Requests whose datagram is lost, for the check to repair.
    auto losing = [] {
        CpicSetWakeupSendForTest([](const unsigned char*, uint32_t) { return int(NIETIMEOUT); });
    };
    auto lose_add = [&](int handle) {
        losing();
        unsigned char id[8];
        EXPECT_EQ(VUN_CMACCPTP3(handle, -2, id, nullptr, nullptr), CM_OK);
        CpicSetWakeupSendForTest(nullptr);
        EXPECT_EQ(regSlot(1, handle)->select_status, CPIC_STAT_ADD);
    };
    const std::string p = std::to_string(probing), a = std::to_string(first), d = std::to_string(closing);
    const int period = cpic_select_check_period, age = cpic_select_check_timeout;
    const std::vector<std::string> no_failures = {"NiSelSet failed", "NiSelClear failed",
                                                  "NiCloseHandle failed"};
    struct Step {
        const char* name;
        std::function<void()> before;
        int advance;
        bool ready;
        int timeout;
        int level;
        int rc;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        std::function<void()> after = nullptr;
    } steps[] = {
        {"ready, nothing due",
         nullptr,
         0,
         true,
         1000,
         2,
         CM_OK,
         {"*************** VUN_CMLISTEN ***************\n", "VUN_CMLISTEN: timeout = 1000\n",
          "VUN_CMLISTEN: ok\n"},
         {"STISendNiping returns", "Enter function"}},
        {"ready, probes due after more than a second",
         nullptr,
         2,
         true,
         1000,
         2,
         CM_OK,
         {"VUN_CMLISTEN: STISendNiping returns: 0 \n"},
         {"VUN_CMLISTEN: ok\n", "Enter function"}},
        {"ready, exactly a period after the check",
         nullptr,
         period - 2,
         true,
         1000,
         2,
         CM_OK,
         {},
         {"Enter function"}},
        {"ready, check due, nothing lost",
         nullptr,
         1,
         true,
         1000,
         2,
         CM_OK,
         {"STICheckSelectMask: Enter function\n", "VUN_CMLISTEN: STICheckSelectMask ok\n",
          "VUN_CMLISTEN: ok\n"},
         {"NOT ok"}},
        {"ready, a second after that check", nullptr, 1, true, 1000, 2, CM_OK, {}, {"Enter function"}},
        {"ready, short of the next check",
         nullptr,
         period - age,
         true,
         1000,
         2,
         CM_OK,
         {},
         {"Enter function"}},
        // Lost just so long before the check that they count as lost.
        {"ready, the check repairs an add and a delete",
         [&] {
             lose_add(first);
             losing();
             EXPECT_EQ(unreg3(closing), CM_OK);
             CpicSetWakeupSendForTest(nullptr);
         },
         age,
         true,
         1000,
         2,
         CM_OK,
         {"STICheckSelectMask: Enter function\n",
          "*** WARNING => STICheckSelectMask: UDP package drop on hdl " + a + ", reg_hook ",
          "*** WARNING => STICheckSelectMask: UDP package drop on hdl " + d + ", SelDelete",
          "VUN_CMLISTEN: STICheckSelectMask NOT ok !!!\n"},
         no_failures},
        // A check that repaired runs again at the next call.
        {"ready, right after a repair",
         nullptr,
         0,
         true,
         1000,
         2,
         CM_OK,
         {"STICheckSelectMask: Enter function\n", "VUN_CMLISTEN: STICheckSelectMask ok\n"},
         {"NOT ok"}},
        {"ready, a second after the check", nullptr, 1, true, 1000, 2, CM_OK, {}, {"Enter function"}},
        {"time-out, the check repairs a lost add",
         [&] { lose_add(second); },
         period + 1,
         false,
         0,
         2,
         CM_VUN_TIMEOUT_RETRY,
         {"STICheckSelectMask: Enter function\n", "VUN_CMLISTEN: STICheckSelectMask NOT ok !!!\n",
          "VUN_CMLISTEN: timeout after 0 msecs\n"},
         no_failures},
        // After a time-out the check waits a period whatever it found.
        {"time-out, a second after a repair",
         nullptr,
         1,
         false,
         0,
         2,
         CM_VUN_TIMEOUT_RETRY,
         {"VUN_CMLISTEN: timeout after 0 msecs\n"},
         {"Enter function"}},
        {"ready, the check switched off",
         [] { cpic_select_check_period = 0; },
         period + 1,
         true,
         1000,
         2,
         CM_OK,
         {},
         {"Enter function"}},
        {"time-out, the check switched off",
         [] { cpic_select_check_period = -1; },
         period + 1,
         false,
         0,
         2,
         CM_VUN_TIMEOUT_RETRY,
         {},
         {"Enter function"},
         [period] { cpic_select_check_period = period; }},
        {"the select fails",
         [] {
             siSelPollFn = [](SI_POLL_FD*, unsigned, int, unsigned* ready, int* err) {
                 *ready = 0;
                 *err = EBADF;
                 return int(SI_ESYSCALL);
             };
         },
         0,
         false,
         1000,
         1,
         CM_RESOURCE_FAILURE_NO_RETRY,
         {"*** ERROR => VUN_CMLISTEN: NiSelSelect failed ("},
         {"timeout ="},
         [] { siSelPollFn = SiPoll; }},
        // The probe finds the partner silent past the reply time-out; its
        // handle is handed out first.
        {"ready, a probe fails",
         [&] {
             ASSERT_EQ(VUN_CMSETPING2(1, 1, 300, 60, 50, nullptr), CM_OK);
             unsigned char id[8];
             ASSERT_EQ(VUN_CMACCPTP3(probing, -2, id, nullptr, nullptr), CM_OK);
             CONV_PROTO* reg = regSlot(1, probing);
             reg->no_nicheck = unsigned(cpic_no_nicheck.load());
             reg->ping_begin_interval = test_now - 400;
         },
         3,
         true,
         1000,
         2,
         CM_OK,
         {"VUN_CMLISTEN: STISendNiping returns: 28 \n",
          "*** ERROR => VUN_CMLISTEN: STISendNiping returns: 28 ",
          "VUN_CMGETNEXTHDL: return unresponsive hdl = " + p + "\n"},
         {"VUN_CMLISTEN: ok\n"},
         [] { VUN_CMSETPING2(0, 0, 0, 180, 50, nullptr); }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.before) s.before();
        ASSERT_FALSE(HasFatalFailure());
        test_now += s.advance;
        cpictest::CpicTraceFile trace(s.level);
        DpLock();
        for (int h : {first, second}) {
            regSlot(1, h)->trace_level = 2;
            regSlot(1, h)->trace_file = trace.stream();
        }
        DpUnlock();
        if (s.ready) {
            unsigned char wake[1] = {0};  // dropped as malformed
            ASSERT_EQ(post(wake, 1), 0);
        }
        int rc = -1;
        EXPECT_EQ(VUN_CMLISTEN(s.timeout, &rc), s.rc);
        EXPECT_EQ(rc, s.rc);
        for (int hdl = 0; hdl != -1;) ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
        if (s.after) s.after();
        DpLock();
        for (int h : {first, second}) {
            regSlot(1, h)->trace_level = 0;
            regSlot(1, h)->trace_file = nullptr;
        }
        DpUnlock();
        const std::string text = trace.Text();
        EXPECT_TRUE(LinesInOrder(text, s.lines));
        for (const std::string& line : s.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(regSlot(1, first)->select_status, CPIC_STAT_SEL);
    EXPECT_EQ(regSlot(1, second)->select_status, CPIC_STAT_SEL);
    int sock = -1;
    EXPECT_NE(NiHdlToSock(closing, &sock), 0) << "the lost delete closed the handle";
}

// Two threads at the select set, one waiting in its select: the order in
// which they leave it.
namespace waiters {
std::mutex mutex;
std::condition_variable cv;
std::vector<std::string> order;
bool in_select = false;
std::atomic<pid_t> taker{0};

// Whether the thread sleeps on a lock another thread holds.
bool SleepsOnALock(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_futex;
}

// Lets go once the other thread has left the set, or sleeps on a lock.
int HeldSelect(SI_POLL_FD* fds, unsigned count, int, unsigned* ready, int* err) {
    std::unique_lock<std::mutex> lock(mutex);
    in_select = true;
    cv.notify_all();
    while (order.empty() && !(taker.load() != 0 && SleepsOnALock(taker.load())))
        cv.wait_for(lock, std::chrono::milliseconds(1));
    order.push_back("select");
    lock.unlock();
    return SiPoll(fds, count, 0, ready, err);
}
}  // namespace waiters

// The set has no lock of its own: a thread that takes handles while another
// waits in the select waits for that one.
TEST_F(Listen, SecondThreadWaitsForTheSelect) {
    std::thread second([] {
        {
            std::unique_lock<std::mutex> lock(waiters::mutex);
            waiters::cv.wait(lock, [] { return waiters::in_select; });
        }
        waiters::taker = gettid();
        int hdl = 0;
        EXPECT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
        std::lock_guard<std::mutex> lock(waiters::mutex);
        waiters::order.push_back("next handle");
        waiters::cv.notify_all();
    });
    siSelPollFn = waiters::HeldSelect;
    VUN_CMLISTEN(0, nullptr);
    siSelPollFn = SiPoll;
    second.join();
    EXPECT_EQ(waiters::order, (std::vector<std::string>{"select", "next handle"}));
}

// A ready handle that no slot holds is handed out with its data and taken out
// of the wait; at CPI-C level 2 the search says it found no slot.
TEST_F(Listen, HandleOfNoSlot) {
    NI_WAKEUP_SERVER* server = nullptr;
    ASSERT_EQ(NiWakeupOpen(&server), 0);
    NI_WAKEUP_CLIENT* client = nullptr;
    ASSERT_EQ(NiWakeupAttach(server, &client), 0);
    const int hdl = NiWakeupGetNiHdl(server);
    int marker = 0;
    for (int level : {2, 1}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(NiSelSet(CpicSelSet(), hdl, NI_READ, &marker), 0);
        ASSERT_EQ(NiWakeupExec(client), 0);
        cpictest::CpicTraceFile trace(level);
        EXPECT_EQ(VUN_CMLISTEN(1000, nullptr), CM_OK);
        int got = -1;
        void* user = nullptr;
        EXPECT_EQ(VUN_CMGETNEXTHDL(&got, &user, nullptr), CM_OK);
        EXPECT_EQ(got, hdl);
        EXPECT_EQ(user, &marker);
        EXPECT_EQ(NiSelIsMember(CpicSelSet(), hdl), 0);
        const std::string text = trace.Text();
        for (const std::string& line :
             {std::string("*** ERROR => STISearchConvFromHdl: Ni handle NOT found in conv_proto "),
              "*** ERROR => VUN_CMGETNEXTHDL: CPIC_STAT_GET NOT set, invalid NI Handle (" +
                  std::to_string(hdl) + ")"}) {
            EXPECT_EQ(text.find(line) != std::string::npos, level == 2) << line << text;
        }
        uint32_t count = 0;
        EXPECT_EQ(NiWakeupCollect(server, &count), 0);
    }
    EXPECT_EQ(NiWakeupDetach(&client), 0);
    EXPECT_EQ(NiWakeupClose(&server), 0);
}

// The slot of a handle: none for -1, also where a slot without connection
// holds -1; handle 0 is a handle like any other.
TEST_F(Listen, SlotOfAHandle) {
    int index = -1;
    ASSERT_EQ(STIGetNewConv(u"test", &index), CM_OK);
    CONV_PROTO* slot = CpicSlot(index);
    ASSERT_EQ(slot->io_hdl, -1);
    EXPECT_EQ(STISearchConvFromHdl(-1), nullptr);
    slot->io_hdl = 0;
    EXPECT_NE(STISearchConvFromHdl(0), nullptr);
    slot->io_hdl = -1;
    STIInitConvProto(slot, 1);
}

int ReceiveTurn(const unsigned char* id, std::string* data, bool first_answered = false) {
    unsigned char buffer[32000];
    for (int i = 0; i < 64; ++i) {
        int requested = sizeof buffer, data_received = 0, length = 0, status = 0, rts = 0, rc = 0;
        int result = STRCV(id, buffer, &requested, &data_received, &length, &status, &rts, &rc);
        if (result != CM_OK) return result;
        data->append(reinterpret_cast<char*>(buffer), size_t(length));
        if (status == CM_SEND_RECEIVED) return CM_OK;
        (void)first_answered;
    }
    return -1;
}

// Waits through the set until handles are ready: the last of them, or -1
// after some ten seconds.
int LastReadyHandle() {
    int ready = -1;
    for (int i = 0; i < 20 && ready == -1; ++i) {
        if (VUN_CMLISTEN(500, nullptr) != CM_OK) continue;
        for (int hdl = 0; hdl != -1;) {
            if (VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr) != CM_OK) return -1;
            if (hdl != -1) ready = hdl;
        }
    }
    return ready;
}

TEST_F(Listen, Listen3SendsTheRequestAndTheAnswerComesThroughTheSet) {
    Accepted accepted;
    acceptWithFirstTurn(u"LSN_L3", "L3CONV01", &accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto& [conn, id, conv] = accepted;
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "in", "function": 9, "conn": )" + conn).has_value());

    int rc = -1;
    cpictest::CpicTraceFile trace(0);
    const int level = conv->trace_level.exchange(2);
    FILE* const stream = conv->trace_file.exchange(trace.stream());
    for (int bad : {32001, -1}) {
        EXPECT_EQ(VUN_CMLISTEN3(id, &bad, &rc), CM_PARAMETER_ERROR) << bad;
        EXPECT_EQ(VunRc(), 769);
    }
    EXPECT_EQ(VUN_CMLISTEN3(id, nullptr, &rc), CM_OK);
    conv->trace_level = level;
    conv->trace_file = stream;
    {
        const std::string text = trace.Text();
        size_t at = 0;
        for (const char* line :
             {"parameter=requested_length / value=32001 )", "parameter=requested_length / value=-1 )",
              "*************** VUN_CMLISTEN3 ***************\n", "VUN_CMLISTEN3: conversation_ID: L3CONV01\n",
              "VUN_CMLISTEN3: send rcv request\n", "VUN_CMLISTEN3: new buffer state = BUFFER_LISTEN3\n",
              "VUN_CMLISTEN3: new buffer state = BUFFER_LISTEN\n", "VUN_CMLISTEN3: ok\n"}) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
    }
    auto request = gw_->expect(R"("kind": "appc", "dir": "in", "function": 9, "conn": )" + conn);
    ASSERT_TRUE(request.has_value());
    std::vector<unsigned char> h = request->bytes("hex");
    EXPECT_EQ(std::vector<unsigned char>(h.begin() + 48, h.begin() + 52),
              (std::vector<unsigned char>{0, 0, 0x7D, 0x00}));
    gw_->command("queue", R"("conn": )" + conn + R"(, "text": "second", "status_received": 1)");
    EXPECT_EQ(LastReadyHandle(), conv->io_hdl);
    std::string got;
    ASSERT_EQ(ReceiveTurn(id, &got), CM_OK);
    EXPECT_EQ(got, "second");
    // The answer came to the request LISTEN3 sent: no second one.
    EXPECT_FALSE(
        gw_->expect(R"("kind": "appc", "dir": "in", "function": 9, "conn": )" + conn, 300).has_value());

    // Held data leave with the request in one message, and nothing is read.
    std::memcpy(conv->buffer + 160, "held!", 5);
    conv->held_len = 5;
    conv->buffer_state = CPIC_BUFFER_DATA;
    const size_t mark = trace.Text().size();
    conv->trace_level = 2;
    conv->trace_file = trace.stream();
    EXPECT_EQ(VUN_CMLISTEN3(id, nullptr, &rc), CM_OK);
    conv->trace_level = level;
    conv->trace_file = stream;
    {
        const std::string text = trace.Text().substr(mark);
        size_t at = 0;
        for (const char* line :
             {"VUN_CMLISTEN3: new buffer state = BUFFER_DATA2\n", "VUN_CMLISTEN3: send 5 buffered bytes\n",
              "VUN_CMLISTEN3: new buffer state = BUFFER_LISTEN\n", "VUN_CMLISTEN3: ok\n"}) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        EXPECT_EQ(text.find("send rcv request"), std::string::npos) << text;
    }
    auto combined = gw_->expect(R"("kind": "appc", "dir": "in", "function": 203, "conn": )" + conn);
    ASSERT_TRUE(combined.has_value());
    std::vector<unsigned char> m = combined->bytes("hex");
    EXPECT_EQ(m[31], 0x0C);
    EXPECT_NE(std::string(m.begin(), m.end()).find("held!"), std::string::npos);
    EXPECT_EQ(conv->buffer_state, CPIC_BUFFER_LISTEN);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

// A conversation without send buffering asks for its answer too, and after
// the answer its sends still leave at once.
TEST_F(Listen, Listen3WithoutBuffering) {
    Accepted accepted;
    acceptWithFirstTurn(u"LSN_L3_OFF", "L3OFF001", &accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto& [conn, id, conv] = accepted;
    const std::string receive = R"("kind": "appc", "dir": "in", "function": 9, "conn": )" + conn;
    ASSERT_TRUE(gw_->expect(receive).has_value());
    conv->buffer_state = CPIC_BUFFER_DISABLED;
    int rc = -1;
    EXPECT_EQ(VUN_CMLISTEN3(id, nullptr, &rc), CM_OK);
    EXPECT_EQ(conv->buffer_state, CPIC_BUFFER_LISTEN);
    ASSERT_TRUE(gw_->expect(receive).has_value());
    gw_->command("queue", R"("conn": )" + conn + R"(, "text": "answer", "status_received": 1)");
    EXPECT_EQ(LastReadyHandle(), conv->io_hdl);
    std::string got;
    ASSERT_EQ(ReceiveTurn(id, &got), CM_OK);
    EXPECT_EQ(got, "answer");
    EXPECT_EQ(conv->buffer_state, CPIC_BUFFER_DISABLED);
    int length = 4, rts = 0;
    EXPECT_EQ(STSEND(id, reinterpret_cast<const unsigned char*>("data"), &length, &rts, nullptr), CM_OK);
    EXPECT_TRUE(
        gw_->expect(R"("kind": "appc", "dir": "in", "function": [7, 8], "conn": )" + conn).has_value());
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

// What the state check refuses, and what each buffer state sends: a request
// where buffering is off, nothing where the answer is already asked for.
TEST_F(Listen, Listen3ByCallStateAndBufferState) {
    Accepted accepted;
    acceptWithFirstTurn(u"LSN_L3_STATE", "L3STATE1", &accepted);
    ASSERT_FALSE(HasFatalFailure());
    // Plain names, not a structured binding: the lambdas below capture them.
    const std::string& conn = accepted.conn;
    const unsigned char* id = accepted.id;
    CONV_PROTO* conv = accepted.conv;
    const std::string request = R"("kind": "appc", "dir": "in", "function": 9, "conn": )" + conn;
    ASSERT_TRUE(gw_->expect(request).has_value());
    struct Case {
        const char* name;
        std::function<void()> set, reset;
        int rc;
        bool sent;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {"an interrupted receive",
         [&] {
             conv->interrupted_func = CPIC_F_CMRCV;
             conv->timeout_count = 1;
         },
         [&] {
             conv->interrupted_func = 0;
             conv->timeout_count = 0;
         },
         CM_PRODUCT_SPECIFIC_ERROR,
         false,
         {"*** ERROR => STIKEMOLocCheckState: continue with interrupted function CMRCV instead of CM_LISTEN3",
          "VUN_CMLISTEN3: return from ST_CPIC_PROLOG lrc = 20\n"},
         {"*************** VUN_CMLISTEN3"}},
        {"before the first receive",
         [&] { conv->first_call_state = 2; },
         [&] { conv->first_call_state = 1; },
         CM_PROGRAM_STATE_CHECK,
         false,
         {"CM_LISTEN3", "VUN_CMLISTEN3: return from ST_CPIC_PROLOG lrc = 25\n"},
         {"*************** VUN_CMLISTEN3"}},
        {"buffering off",
         [&] { conv->buffer_state = CPIC_BUFFER_DEACT; },
         nullptr,
         CM_OK,
         true,
         {"VUN_CMLISTEN3: send rcv request\n", "VUN_CMLISTEN3: new buffer state = BUFFER_LISTEN3\n",
          "VUN_CMLISTEN3: new buffer state = BUFFER_LISTEN\n", "VUN_CMLISTEN3: ok\n"},
         {}},
        // Last: the answer to the request sent before is still to come.
        {"the answer already asked for",
         nullptr,
         nullptr,
         CM_OK,
         false,
         {"VUN_CMLISTEN3: new buffer state = BUFFER_LISTEN\n", "VUN_CMLISTEN3: ok\n"},
         {"send rcv request", "BUFFER_LISTEN3", "STIRCV"}},
    };
    const int level = conv->trace_level;
    FILE* const stream = conv->trace_file;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.set) c.set();
        const int state = conv->buffer_state;
        cpictest::CpicTraceFile trace(2);
        DpLock();
        conv->trace_level = 2;
        conv->trace_file = trace.stream();
        DpUnlock();
        int rc = -1;
        EXPECT_EQ(VUN_CMLISTEN3(id, nullptr, &rc), c.rc);
        EXPECT_EQ(rc, c.rc);
        DpLock();
        conv->trace_level = level;
        conv->trace_file = stream;
        DpUnlock();
        if (c.reset) c.reset();
        if (c.rc != CM_OK) {
            EXPECT_EQ(conv->buffer_state, state);
        }
        if (c.sent) {
            EXPECT_TRUE(gw_->expect(request).has_value());
        }
        const std::string text = trace.Text();
        EXPECT_TRUE(LinesInOrder(text, c.lines));
        for (const std::string& line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << text;
    }
    // The one answer ends the wait of both calls.
    gw_->command("queue", R"("conn": )" + conn + R"(, "text": "answer", "status_received": 1)");
    std::string got;
    ASSERT_EQ(ReceiveTurn(id, &got), CM_OK);
    EXPECT_EQ(got, "answer");
    EXPECT_FALSE(gw_->expect(request, 200).has_value());
    settle();
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

// A receive request that cannot be written releases the conversation: the
// call still returns 0, and nothing is posted for the slot it had.
TEST_F(Listen, Listen3WhoseRequestCannotBeWritten) {
    Accepted accepted;
    acceptWithFirstTurn(u"LSN_L3_RST", "L3RST001", &accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto& [conn, id, conv] = accepted;
    int sock = -1;
    ASSERT_EQ(NiHdlToSock(conv->io_hdl, &sock), 0);
    gw_->command("close", R"("conn": )" + conn + R"(, "how": "rst")");
    // The reset has arrived before the request is written.
    ASSERT_TRUE(cpictest::WaitForReset(sock));
    int rc = -1;
    int none = 0;  // the least length
    EXPECT_EQ(VUN_CMLISTEN3(id, &none, &rc), CM_OK);
    EXPECT_EQ(rc, CM_OK);
    EXPECT_EQ(STISearchConv(id, 0, 0), nullptr);
    EXPECT_NE(conv->select_status, CPIC_STAT_ADD);
    EXPECT_EQ(conv->select_request_time, 0);
    EXPECT_EQ(VUN_CMLISTEN3(id, nullptr, &rc), CM_PARAMETER_ERROR);
}

// A gateway ping that arrives while a conversation served through the set
// waits for a reply: a synchronous send reads on for its reply, a receive
// returns so that the set serves the conversation again.
TEST_F(Listen, PingDuringTheReplyWaitOfAServedConversation) {
    Accepted accepted;
    acceptWithFirstTurn(u"LSN_PING", "PGCONV01", &accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto& [conn, id, conv] = accepted;
    ASSERT_EQ(conv->select_served, 1);
    // What comes ahead of the reply: a gateway ping message, the gateway's
    // answer to an NI probe of ours, or nothing (the wait runs out).
    enum Ahead { kGatewayPing, kProbeAnswer, kNothing };
    struct Case {
        const char* name;
        Ahead ahead;
        bool send;
        int rc;
        std::vector<std::string> lines;
        int state;
    } cases[] = {
        {"synchronous send, gateway ping",
         kGatewayPing,
         true,
         CM_OK,
         {"STSEND: synchronize with partner\n", "STIAsRcvFromGw: timeout value: -1\n",
          "STIAsRcvFromGw: ping received. Remote NI handle(NIHDL001), remote sysidx (7)\n",
          "STIAsRcvFromGw: return to set handle in NiSelSet\n", "STSEND: received ping from partner\n",
          "STSEND: attempt to synchronize again\n", "STIAsRcvFromGw: Receive from Gateway o.k. (80 bytes)\n",
          "STSEND: ok\n"},
         CPIC_BUFFER_DISABLED},
        {"synchronous send, NI probe answered",
         kProbeAnswer,
         true,
         CM_OK,
         {"STSEND: synchronize with partner\n", "STIAsRcvFromGw: NIEPING during read\n",
          "STIAsRcvFromGw: return to set handle in NiSelSet\n", "STSEND: received ping from partner\n",
          "STSEND: attempt to synchronize again\n", "STIAsRcvFromGw: Receive from Gateway o.k. (80 bytes)\n",
          "STSEND: ok\n"},
         CPIC_BUFFER_DISABLED},
        {"receive, gateway ping",
         kGatewayPing,
         false,
         CM_VUN_PING_RECEIVED,
         {"STIAsRcvFromGw: return to set handle in NiSelSet\n",
          "STIRCV: return after ping from STIAsRcvFromGw\n", "STIRCV: new buffer state = BUFFER_LISTEN\n"},
         CPIC_BUFFER_LISTEN},
        {"receive, NI probe answered",
         kProbeAnswer,
         false,
         CM_VUN_PING_RECEIVED,
         {"STIAsRcvFromGw: NIEPING during read\n", "STIAsRcvFromGw: return to set handle in NiSelSet\n",
          "STIRCV: return after ping from STIAsRcvFromGw\n", "STIRCV: new buffer state = BUFFER_LISTEN\n"},
         CPIC_BUFFER_LISTEN},
        // Last: the receive stays interrupted.
        {"receive, time-out",
         kNothing,
         false,
         CM_VUN_TIMEOUT_RETRY,
         {"STIRCV: return after 1. timeout\n", "STIRCV: return after timeout from STIAsRcvFromGw\n"},
         CPIC_BUFFER_DISABLED},
    };
    const int level = conv->trace_level;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cpictest::CpicTraceFile trace(2);
        DpLock();
        conv->trace_level = 2;
        conv->trace_file = trace.stream();
        DpUnlock();
        conv->buffer_state = CPIC_BUFFER_DISABLED;
        conv->async_count = 5;
        // On the connection ahead of the reply.
        if (c.ahead == kNothing) {
            ASSERT_EQ(VUN_CMTIMEOUT2(id, 50, nullptr), CM_OK);
        } else if (c.ahead == kProbeAnswer) {
            unsigned written = 0;
            ASSERT_EQ(NiCheckEx(conv->io_hdl, 1000, 1, &written), 0);
            ASSERT_TRUE(gw_->expect(R"("kind": "probe", "dir": "out", "probe": "NI_PONG", "conn": )" + conn)
                            .has_value());
        } else {
            gw_->command("vunping", R"("conn": )" + conn);
            ASSERT_TRUE(
                gw_->expect(R"("kind": "appc", "dir": "out", "function": 206, "conn": )" + conn).has_value());
        }
        int rc = -1;
        if (c.send) {
            int length = 4, rts = 0;
            rc = STSEND(id, reinterpret_cast<const unsigned char*>("data"), &length, &rts, nullptr);
        } else {
            unsigned char buffer[100];
            int requested = sizeof buffer, data_received = 0, length = 0, status = 0, rts = 0;
            rc = STRCV(id, buffer, &requested, &data_received, &length, &status, &rts, nullptr);
        }
        EXPECT_EQ(rc, c.rc);
        const std::string text = trace.Text();
        size_t at = 0;
        for (const std::string& line : c.lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << text;
        }
        EXPECT_EQ(conv->buffer_state, c.state);
        EXPECT_EQ(conv->async_count, c.send ? 0 : 5);
        EXPECT_EQ(conv->timeout_count, c.rc == CM_VUN_TIMEOUT_RETRY ? 1 : 0);
        conv->trace_level = level;
    }
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

// A receive without buffering that a ping sends back to the set reads its
// answer later and stays without buffering.
TEST_F(Listen, PingDuringAReceiveWithoutBuffering) {
    Accepted accepted;
    acceptWithFirstTurn(u"LSN_PING_OFF", "PGOFF001", &accepted);
    ASSERT_FALSE(HasFatalFailure());
    auto& [conn, id, conv] = accepted;
    conv->buffer_state = CPIC_BUFFER_DISABLED;
    gw_->command("vunping", R"("conn": )" + conn);
    ASSERT_TRUE(gw_->expect(R"("kind": "appc", "dir": "out", "function": 206, "conn": )" + conn).has_value());
    unsigned char buffer[100];
    int requested = sizeof buffer, data_received = 0, length = 0, status = 0, rts = 0;
    EXPECT_EQ(STRCV(id, buffer, &requested, &data_received, &length, &status, &rts, nullptr),
              CM_VUN_PING_RECEIVED);
    EXPECT_EQ(conv->buffer_state, CPIC_BUFFER_LISTEN);
    gw_->command("queue", R"("conn": )" + conn + R"(, "text": "answer", "status_received": 1)");
    std::string got;
    ASSERT_EQ(ReceiveTurn(id, &got), CM_OK);
    EXPECT_EQ(got, "answer");
    EXPECT_EQ(conv->buffer_state, CPIC_BUFFER_DISABLED);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
}

TEST_F(Listen, ThousandExchangesThroughTheRelay) {
    gw_->command("set", R"("relay": true)");
    int handle = -1;
    std::string conn;
    registerAs(u"LSN_RELAY", &handle, &conn);
    constexpr int kExchanges = 1000;
    std::atomic<bool> server_ok{false};
    std::thread server([&] {
        unsigned char id[8];
        int marker = 0;
        ASSERT_EQ(VUN_CMACCPTP3(handle, -2, id, &marker, nullptr), CM_OK);
        // Wait for the registration to turn ready, then accept.
        bool accepted = false;
        for (int i = 0; i < 100 && !accepted; ++i) {
            if (VUN_CMLISTEN(200, nullptr) != CM_OK) continue;
            for (int hdl = 0; hdl != -1;) {
                void* user = nullptr;
                ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, &user, nullptr), CM_OK);
                if (hdl == handle) {
                    EXPECT_EQ(user, &marker);
                    ASSERT_EQ(VUN_CMACCPTP3(handle, 5, id, nullptr, nullptr), CM_OK);
                    accepted = true;
                }
            }
        }
        ASSERT_TRUE(accepted);
        int result = CM_OK;
        for (int n = 0;; ++n) {
            std::string data;
            result = ReceiveTurn(id, &data);
            if (result != CM_OK) break;
            int length = int(data.size());
            int rts = 0;
            ASSERT_EQ(STSEND(id, reinterpret_cast<const unsigned char*>(data.data()), &length, &rts, nullptr),
                      CM_OK);
            // The next request goes out now; its answer comes through the set.
            ASSERT_EQ(VUN_CMLISTEN3(id, nullptr, nullptr), CM_OK);
            bool ready = false;
            for (int i = 0; i < 100 && !ready; ++i) {
                if (VUN_CMLISTEN(1000, nullptr) != CM_OK) continue;
                for (int hdl = 0; hdl != -1;) {
                    ASSERT_EQ(VUN_CMGETNEXTHDL(&hdl, nullptr, nullptr), CM_OK);
                    ready = ready || hdl == handle;
                }
            }
            ASSERT_TRUE(ready) << n;
        }
        EXPECT_EQ(result, CM_DEALLOCATED_NORMAL);
        server_ok = true;
    });
    unsigned char id[8];
    ASSERT_EQ(init(nullptr, u"LU", u"LSN_RELAY", 'I', nullptr, u"127.0.0.1", nullptr, id), CM_OK);
    ASSERT_EQ(STALLC(id, nullptr), CM_OK);
    std::mt19937 random(27);
    int intact = 0;
    for (int n = 0; n < kExchanges; ++n) {
        std::string data(1 + random() % 3000, '\0');
        for (char& c : data) c = char(random());
        int length = int(data.size());
        int rts = 0;
        ASSERT_EQ(STSEND(id, reinterpret_cast<const unsigned char*>(data.data()), &length, &rts, nullptr),
                  CM_OK);
        std::string echo;
        ASSERT_EQ(ReceiveTurn(id, &echo), CM_OK) << n;
        if (echo == data) ++intact;
    }
    EXPECT_EQ(intact, kExchanges);
    EXPECT_EQ(STDEAL(id, nullptr), CM_OK);
    open_.clear();
    server.join();
    EXPECT_TRUE(server_ok.load());
    gw_->command("set", R"("relay": false)");
}

}  // namespace
