// NI start and stop, environment switches, global parameters and masks.
// Starts that depend on the environment or the interfaces run in a child.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "ni/access_lists.h"
#include "ni/ni_fixture.h"

namespace {

using ni_test::A;
using ni_test::canMakeNamespaces;
using ni_test::errField;
using ni_test::NiTest;
using ni_test::U;

// These tests start and stop NI and check what that leaves in process-wide state: the use count,
// the handle table, the parameters and the trace masks. Tests on the NiTest fixture begin with NI
// already started once at kHandles; the others need a process in which NI is not started.
// Parameter tests write through setParam and read back through getParam, which pick the union
// member and carry the return code. Starts that depend on the environment or on network interfaces
// run in a forked child, which reports its verdict as an exit code.
int setParam(unsigned char id, unsigned char type, uint32_t v) {
    NI_PARAM_DATA p{};
    p.param = id;
    p.datatype = type;
    if (type == NI_DT_USHORT)
        p.value.ushort_val = static_cast<uint16_t>(v);
    else if (type == NI_DT_BOOL || type == NI_DT_RAW)
        p.value.bool_val = static_cast<unsigned char>(v);
    else
        p.value.uint_val = v;
    return NiSetParamEx(&p);
}

// The request carries just the id, so the datatype and value in the returned struct are
// NiGetParamEx's answer. The return code goes out through rc so that callers can check refused
// reads too.
NI_PARAM_DATA getParam(unsigned char id, int* rc) {
    NI_PARAM_DATA p{};
    p.param = id;
    *rc = NiGetParamEx(&p);
    return p;
}

TEST_F(NiTest, SecondStartKeepsTheFirstSize) {
    // The fixture's start counts as the first, so this one raises the count to 2 and the size
    // asked for is dropped. In the trace line init=1 is the count before this call, par=64 the
    // request and cur=16 the size kept.
    EXPECT_EQ(NiInit2(64), 0);
    EXPECT_EQ(ni_max_hdls.load(), kHandles);
    EXPECT_EQ(niIsInitialized.load(), 2);
    EXPECT_NE(
        body().find("NiInit3: NI already initialized; param 'maxHandles' ignored (init=1;par=64;cur=16)\n"),
        std::string::npos);
    // Two starts need two stops: this one takes the count from 2 to 1, the number in the trace
    // line, and the table has to survive it.
    EXPECT_EQ(NiExit(), 0);
    EXPECT_NE(body().find("NiExit: NI library still in use (1)\n"), std::string::npos);
    EXPECT_NE(nitab, nullptr);
    // The core start refuses while a table exists.
    NITAB* before = nitab;
    EXPECT_EQ(NiIInit(8), NIECALL);
    EXPECT_EQ(nitab, before);
    EXPECT_EQ(ni_max_hdls.load(), kHandles);
    // The size is checked even while NI is running, so a bad value gives an error instead of the
    // "ignored" line that 64 got above.
    EXPECT_EQ(NiInit2(0), NIEINVAL);
    EXPECT_EQ(NiInit3(32769), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiInit3: parameter invalid (maxHandles > NI_MAX_HDLS)");
}

TEST_F(NiTest, FailedStartLeavesNoTable) {
    // The fixture's start must be undone first, because a start that finds a table would not reach
    // the path that fails.
    ASSERT_EQ(NiExit(), 0);
    ASSERT_EQ(nitab, nullptr);
    // With no table, a size of 0 through NiInit3 ends in NIEINTERN. Table, free list, size and
    // count must then all read as not started.
    EXPECT_EQ(NiInit3(0), NIEINTERN);
    EXPECT_EQ(nitab, nullptr);
    EXPECT_EQ(nitab_free_hdl, nullptr);
    EXPECT_EQ(ni_max_hdls.load(), 0);
    EXPECT_EQ(niIsInitialized.load(), 0);
    EXPECT_EQ(NiThrInit(), NIECALL);
}

// The stop frees the accept list, so the next start may make a new one.
TEST_F(NiTest, StopFreesTheAcceptList) {
    // The count is 1 here, so the single NiExit below is the last stop and frees the table along
    // with the list.
    ASSERT_EQ(NiAlInit(10, 2, 3, 1), 0);
    ASSERT_EQ(NiExit(), 0);
    ASSERT_EQ(nitab, nullptr);
    ASSERT_EQ(NiInit2(kHandles), 0);
    EXPECT_EQ(NiAlRelease(), NIECALL) << "no list after the restart";
    EXPECT_EQ(NiAlInit(10, 2, 3, 1), 0);
}

// Threads that start NI at once share one table.
TEST(NiStart, ConcurrentImplicitStarts) {
    ThrProcInit();
    // This test has no fixture and relies on earlier tests in the process having left the count at
    // 0.
    ASSERT_EQ(niIsInitialized.load(), 0);
    std::vector<std::thread> ts;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed. The lambda takes i by value because the loop goes on changing
    // it.
    std::vector<NITAB*> tables(8);
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            NITAB* h = nullptr;
            // No thread calls a start function: creating a handle starts NI when it is not running
            // yet.
            EXPECT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
            tables[i] = nitab;
        });
    for (auto& t : ts) t.join();
    for (NITAB* t : tables) EXPECT_EQ(t, tables[0]);
    // The count depends on timing: if three threads find NI not started, it ends at 3. That is why
    // the clean-up stops NI in a loop and not once.
    EXPECT_GE(niIsInitialized.load(), 1) << "only starts that found NI not started count";
    EXPECT_LE(niIsInitialized.load(), 8);
    EXPECT_EQ(ni_max_hdls.load(), NI_IMPLICIT_HDLS);
    int active = 0;
    // Each thread left one handle open, so the shared active list must hold eight. The walk has to
    // come before the stops, which free the table.
    for (NITAB* h = g_pActiveHdlList; h != nullptr; h = h->mpNext) ++active;
    EXPECT_EQ(active, 8);
    while (niIsInitialized.load() > 0) NiExit();
    EXPECT_EQ(nitab, nullptr);
}

TEST_F(NiTest, Parameters) {
    // Here set is the value sent, read the value expected back, and a null line means no trace
    // text is checked. The two differ where NI adjusts the input: a switch set to 7 reads 1, a
    // minimum port of 0 becomes 1, and queue lengths 3 and 4 become 5. NIP_QTEST packs two numbers
    // as first * 256 + second: 2610 is 10 * 256 + 50, and 356 is 256 + 100. Second parts of 0
    // (2560) and 101 (357) are refused and leave 0.
    struct Row {
        unsigned char id;
        unsigned char type;
        uint32_t set;
        uint32_t read;
        const char* line;
    } rows[] = {
        {NIP_PORTRANGE, NI_DT_BOOL, 7, 1, "NiSetParamEx: switch NIP_PORTRANGE on\n"},
        {NIP_MAXPORT, NI_DT_USHORT, 2000, 2000, "NiSetParamEx: set NIP_MAXPORT 2000\n"},
        {NIP_MINPORT, NI_DT_USHORT, 0, 1, "NiSetParamEx: set NIP_MINPORT 1\n"},
        {NIP_FRAGTEST, NI_DT_UINT, 3, 3, "NiSetParamEx: switch NIP_FRAGTEST to 3\n"},
        {NIP_CONNLOCAL, NI_DT_BOOL, 0, 0, "NiSetParamEx: switch NIP_CONNLOCAL off\n"},
        {NIP_QUEUE_LEN, NI_DT_UINT, 3, 5, "NiSetParamEx: set NIP_QUEUE_LEN to 5\n"},
        {NIP_QUEUE_LEN, NI_DT_UINT, 4, 5, nullptr},
        {NIP_QUEUE_LEN, NI_DT_UINT, 6, 6, "NiSetParamEx: set NIP_QUEUE_LEN to 6\n"},
        {NIP_QTEST, NI_DT_UINT, 2610, 2610, "NiSetParamEx: set NIP_QTEST to (10, 50) ~ 2610\n"},
        {NIP_QTEST, NI_DT_UINT, 2560, 0, "NiSetParamEx: illegal value (10, 0) ~ 2560 for NIP_QTEST\n"},
        {NIP_QTEST, NI_DT_UINT, 356, 356, "NiSetParamEx: set NIP_QTEST to (1, 100) ~ 356\n"},
        {NIP_QTEST, NI_DT_UINT, 357, 0, "NiSetParamEx: illegal value (1, 101) ~ 357 for NIP_QTEST\n"},
        {NIP_TRACE_ALL, NI_DT_BOOL, 1, 1, "NiSetParamEx: switch NIP_TRACE_ALL on\n"},
        {NIP_INC_SERV_NO, NI_DT_BOOL, 1, 1, "NiSetParamEx: switch NIP_INC_SERV_NO to inc\n"},
        {NIP_CONT_IN_RANGE, NI_DT_BOOL, 0, 0, "NiSetParamEx: switch NIP_CONT_IN_RANGE off\n"},
        {NIP_POLL_TRC_LIMIT, NI_DT_UINT, 4, 4, "NiSetParamEx: switch poll/select trace to 4\n"},
        {NIP_SOCK_BUFFER_SIZE, NI_DT_UINT, 65536, 65536, "NiSetParamEx: set NIP_SOCK_BUFFER_SIZE 65536\n"},
        {NIP_TRACE_CONNECT_ERRORS, NI_DT_BOOL, 1, 1, "NiSetParamEx: switch NIP_TRACE_CONNECT_ERRORS on\n"},
        {NIP_DISABLE_UDS_FOR_LISTEN_HANDLES, NI_DT_BOOL, 1, 1,
         "NiSetParamEx: switch NIP_DISABLE_UDS_FOR_LISTEN_HANDLES on\n"},
        {NIP_BIND_ADDRESS_NO_PORT, NI_DT_BOOL, 1, 1, "NiSetParamEx: switch NIP_BIND_ADDRESS_NO_PORT on\n"},
        {NIP_HSBUF_INDEX_SIZE, NI_DT_UINT, 50, 50, nullptr},
        {NIP_DNS_TRC_LIMIT, NI_DT_UINT, 300, 300, nullptr},
    };
    for (const Row& r : rows) {
        // Adjusted values and illegal NIP_QTEST pairs also return 0, so only the value read back
        // shows what was stored.
        EXPECT_EQ(setParam(r.id, r.type, r.set), 0) << int(r.id);
        int rc = 0;
        NI_PARAM_DATA p = getParam(r.id, &rc);
        EXPECT_EQ(rc, 0) << int(r.id);
        EXPECT_EQ(p.datatype, r.type) << int(r.id);
        // This must mirror the member choice in setParam. No row uses NI_DT_RAW; one that did
        // would need its own case, since setParam stores it in bool_val and this would read
        // uint_val.
        uint32_t v = r.type == NI_DT_USHORT ? p.value.ushort_val
                     : r.type == NI_DT_BOOL ? p.value.bool_val
                                            : p.value.uint_val;
        EXPECT_EQ(v, r.read) << int(r.id);
        if (r.line != nullptr) {
            EXPECT_NE(body().find(r.line), std::string::npos) << r.line;
        }
    }
    int rc = 0;
    NI_PARAM_DATA v = getParam(NIP_VERSION, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(v.datatype, NI_DT_UINT);
    EXPECT_EQ(v.value.uint_val, 40u);
    // The timeout can be set but not read: the get reports its id, 21, as unknown, while the set
    // of 600 below succeeds.
    getParam(NIP_HSBUF_TIMEOUT, &rc);
    EXPECT_EQ(rc, NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiGetParamEx: param 21 unknown");
    EXPECT_EQ(setParam(NIP_HSBUF_TIMEOUT, NI_DT_UINT, 600), 0);
    EXPECT_EQ(setParam(NIP_HSBUF_TIMEOUT, NI_DT_UINT, 86401), NIEINVAL);
    // The version is the reverse case, readable but not settable.
    EXPECT_EQ(setParam(NIP_VERSION, NI_DT_UINT, 41), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSetParamEx: param 6");
    EXPECT_EQ(setParam(7, NI_DT_UINT, 1), NIEINVAL);
    // The value 1 is not the reason for the refusal; the detail text shows that the datatype is,
    // as this port wants NI_DT_USHORT.
    EXPECT_EQ(setParam(NIP_MAXPORT, NI_DT_UINT, 1), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiSetParamEx: parameter invalid (pParamData->datatype != NI_DT_USHORT)");
    EXPECT_EQ(setParam(NIP_QUEUE_LEN, NI_DT_BOOL, 30), 0) << "the queue length's datatype is not tested";
    EXPECT_EQ(setParam(NIP_HSBUF_OPCODE, NI_DT_RAW, 1), 0);
    EXPECT_EQ(setParam(NIP_HSBUF_OPCODE, NI_DT_RAW, 2), NIEINVAL);
    EXPECT_EQ(setParam(NIP_BUF_MAX_BYTES, NI_DT_UINT, 1000), 0);
    EXPECT_EQ(setParam(NIP_BUF_MAX_BYTES, NI_DT_BOOL, 1), NIEINVAL);
    EXPECT_EQ(NiSetParamEx(nullptr), NIEINVAL);
}

// Templates must hold one "%d", nothing else to format, and fit the kept path.
TEST_F(NiTest, UdsPathTemplates) {
    // Both the template and its expansion have to fit. A slash, 95 letters and "%d" make 98 units
    // and 96 + 5 = 101 bytes with a 5-digit port, which passes; with 98 letters the template is
    // just 101 units, but 99 + 5 = 104 bytes is refused. An escaped percent sign is refused too,
    // even beside a single "%d".
    struct Row {
        std::string path;
        int rc;
    } rows[] = {
        {std::string(105, 'a'), NIEINVAL},
        {"/" + std::string(101, 'a') + "%d", NIEINVAL},  // 104 units
        {"/" + std::string(95, 'a') + "%d", 0},          // 98 units: 101 bytes with a 5-digit port
        {"/" + std::string(98, 'a') + "%d", NIEINVAL},   // 104 bytes with a 5-digit port
        {"/tmp/x%s%d", NIEINVAL},
        {"/tmp/x%d%d", NIEINVAL},
        {"/tmp/x", NIEINVAL},
        {"/tmp/x%%%d", NIEINVAL},
        {"/tmp/.vunstream%d", 0},
    };
    for (const Row& r : rows) {
        // The parameter holds a bare pointer into this string, so the string must stay alive until
        // NiSetParamEx returns.
        std::u16string p16 = U(r.path);
        NI_PARAM_DATA p{};
        p.param = NIP_UDS_PATH;
        p.datatype = NI_DT_UCPTR;
        p.value.ucptr_val = p16.data();
        EXPECT_EQ(NiSetParamEx(&p), r.rc) << r.path;
    }
    // The last row succeeds and leaves the error fields alone, so this detail still comes from the
    // row before it.
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSetParamEx: invalid template for param NIP_UDS_PATH");
    // For a path the caller supplies the buffer, and NiGetParamEx writes into it through
    // ucptr_val.
    VUN_UTF16 out[NI_UDS_PATH_UNITS];
    NI_PARAM_DATA g{};
    g.param = NIP_UDS_PATH;
    g.value.ucptr_val = out;
    EXPECT_EQ(NiGetParamEx(&g), 0);
    EXPECT_EQ(A(out), "/tmp/.vunstream%d");
    // Length has its own message, apart from the template one: 105 units already fail, as the
    // limit itself is excluded.
    std::u16string longOne = U(std::string(105, 'a'));
    NI_PARAM_DATA p{};
    p.param = NIP_UDS_PATH;
    p.datatype = NI_DT_UCPTR;
    p.value.ucptr_val = longOne.data();
    NiSetParamEx(&p);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSetParamEx: path too long for param NIP_UDS_PATH (105>=105)");
}

TEST_F(NiTest, TraceMasks) {
    // The masks are process-wide, so their starting values are kept here and put back at the end
    // for later tests.
    uint64_t ni = niTraceMask.load(), si = siTraceMask.load();
    EXPECT_EQ(ni, 0x3004018000000000ull);
    EXPECT_EQ(si, 0xFFFFull);
    NiEnableTrace(1);
    NiDisableTrace(NI_TRC_CONNECT);
    // Enabling 1 adds the lowest bit and disabling NI_TRC_CONNECT clears 0x8000000000, so
    // ...0180... becomes ...0100...; the other bits must stay.
    EXPECT_EQ(niTraceMask.load(), 0x3004010000000001ull);
    NiDisableSiTrace(0xF0);
    NiEnableSiTrace(0x10000);
    // 0xFFFF without 0xF0 is 0xFF0F, and adding 0x10000 gives 0x1FF0F.
    EXPECT_EQ(NiGetSiTrace(), 0x1FF0Full);
    NiSetSiTrace(si);
    niTraceMask = ni;
    EXPECT_NE(body().find("NiDisableTrace: new mask 3004010000000001\n"), std::string::npos);
}

TEST_F(NiTest, ThreadDataAndLocalAddress) {
    NITHR_GLOB* g = NiIGetThrGlob();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(memcmp(&g->localAddr, &NI_ADDR_ANY_I4_INIT, 16), 0);
    NI_PARAM_DATA p{};
    p.param = NIP_LOCAL_ADDR;
    p.datatype = NI_DT_NODEADDR;
    p.value.nodeaddr_val = NI_ADDR_LOCAL_I4_INIT;
    EXPECT_EQ(NiSetParamEx(&p), 0);
    // The address was set on the main thread only. A new thread must still see the IPv4 any
    // address, which shows that the setting belongs to the calling thread.
    std::thread([] {
        NITHR_GLOB* other = NiIGetThrGlob();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(memcmp(&other->localAddr, &NI_ADDR_ANY_I4_INIT, 16), 0);
    }).join();
    int rc = 0;
    NI_PARAM_DATA r = getParam(NIP_LOCAL_ADDR, &rc);
    EXPECT_EQ(memcmp(&r.value.nodeaddr_val, &NI_ADDR_LOCAL_I4_INIT, 16), 0);
    EXPECT_NE(body().find("NiSetParamEx: Set NIP_LOCAL_ADDR to 127.0.0.1\n"), std::string::npos);
}

// ---- starts under a changed environment, each in a child

struct EnvCase {
    const char* name;
    const char* value;  // null: unset
};

// Runs fn in a child whose environment holds the given variables; the child's exit code.
template <class Fn>
int inChild(std::vector<EnvCase> env, Fn fn) {
    // The fork keeps changes to the environment and to NI's globals out of the test process, so
    // each case begins with NI as the parent left it.
    pid_t pid = fork();
    if (pid == 0) {
        for (const EnvCase& e : env) {
            if (e.value == nullptr)
                unsetenv(e.name);
            else
                setenv(e.name, e.value, 1);
        }
        // _exit skips exit handlers, destructors and the flushing of stdio buffers copied from the
        // parent. The code must fit in 8 bits.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, so fn should not return it itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(NiStartEnv, SocketBufferSize) {
    struct Row {
        const char* value;
        uint32_t size;
    } rows[] = {{"10000001", 32768}, {"-1", 32768}, {"abc", 32768}, {"0", 0}, {"10000000", 10000000}};
    for (const Row& r : rows) {
        int rc = inChild({{"NI_SOCK_BUF_SIZE", r.value}}, [&] {
            // A known size is set before the start, so a refused value shows as 32768 left in
            // place. 10000000 is still accepted and 10000001 is not; 0 counts as valid.
            niSockBufferSize = 32768;
            if (NiInit() != 0) return 1;
            return niSockBufferSize.load() == r.size ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << r.value;
    }
}

TEST(NiStartEnv, SwitchesFromTheEnvironment) {
    EXPECT_EQ(inChild({{"VUN_CONNECT_RESTRICTION", "LOCAL"}},
                      [] { return NiInit() == 0 && g_connectAcl == 1 ? 0 : 1; }),
              0);
    EXPECT_EQ(inChild({{"VUN_CONNECT_RESTRICTION", "ALL"}},
                      [] { return NiInit() == 0 && g_connectAcl == 0 ? 0 : 1; }),
              0);
    EXPECT_EQ(inChild({{"VUN_NI_HANDLE_LINK_LOCAL_ADDR", "3"}},
                      [] { return NiInit() == 0 && niHandleLinkLocalAddr.load() == 3 ? 0 : 1; }),
              0);
    // 3 is accepted above, while 4 is refused and leaves 0.
    EXPECT_EQ(inChild({{"VUN_NI_HANDLE_LINK_LOCAL_ADDR", "4"}},
                      [] { return NiInit() == 0 && niHandleLinkLocalAddr.load() == 0 ? 0 : 1; }),
              0);
    // VUN_IPv6_ACTIVE=2 is refused and keeps IPv4 with its line.
    trace_test::TempDir dir;
    // The child writes its trace into the parent's directory. Since it leaves through _exit, its
    // copy of dir is not destroyed and the file is still there for the parent to read.
    std::string path = dir.File("env.trc");
    int rc = inChild({{"VUN_IPv6_ACTIVE", "2"}, {"NI_USEIPv6", ""}}, [&] {
        trace_test::OpenTrace(dir, "env.trc", 1);
        if (NiInit() != 0) return 1;
        return NI_USE_IP_PROTO.load() == 2 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(trace_test::Body(path).find("NiISetIPProtoUsage: invalid value '2' for VUN_IPv6_ACTIVE [0,1]"),
              std::string::npos);
    // 0 is a valid value and gives IPv4 even though NI_USEIPv6 is set.
    EXPECT_EQ(inChild({{"VUN_IPv6_ACTIVE", "0"}, {"NI_USEIPv6", ""}},
                      [] { return NiInit() == 0 && NI_USE_IP_PROTO.load() == 2 ? 0 : 1; }),
              0);
}

// ---- IPv6 decisions inside private network namespaces (root only)

// In a child with its own network namespace: runs the set-up commands, starts NI
// with NI_USEIPv6 set and returns the protocol usage it chose.
int ipv6Decision(const std::vector<std::string>& setup) {
    pid_t pid = fork();
    if (pid == 0) {
        // Exit codes from 101 up name the step that failed, apart from the answers 2 and 6: 101 no
        // namespace, 102 a set-up command, 103 the start, 104 a mismatch.
        if (unshare(CLONE_NEWNET) != 0) _exit(101);
        for (const std::string& cmd : setup)
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) _exit(102);
        setenv("NI_USEIPv6", "", 1);
        // An inherited value could decide the protocol by itself and hide the effect of the
        // interfaces.
        unsetenv("VUN_IPv6_ACTIVE");
        if (NiInit() != 0) _exit(103);
        int use = NI_USE_IP_PROTO.load();
        NI_NODEADDR any = NiIAddrAny();
        bool anyIs6 = memcmp(&any, &NI_ADDR_ANY_I6_INIT, 16) == 0;
        // The any address must agree with the protocol: 6 needs the IPv6 one and 2 must not have
        // it.
        _exit(use == 6 && anyIs6 ? 6 : use == 2 && !anyIs6 ? 2 : 104);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(NiNamespace, IPv6Decision) {
    if (!canMakeNamespaces()) GTEST_SKIP() << "no CAP_NET_ADMIN: network namespaces cannot be made";
    const std::string lo = "ip link set lo up";
    // Both ends are brought up because a veth end has no carrier while its peer is down.
    const std::string veth =
        "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up";
    // nodad skips duplicate address detection, so the address is usable at once and not tentative
    // when NI starts. The command needs v0, so it must follow veth.
    const std::string doc6 = "ip -6 addr add 2001:db8::5/64 dev v0 nodad";
    EXPECT_EQ(ipv6Decision({lo}), 2) << "only lo: no IPv6 address besides ::1";
    // IPv6 needs both a further address and ::1: the cases around this one each take away one of
    // the two and fall back to 2.
    EXPECT_EQ(ipv6Decision({lo, veth, doc6}), 6);
    EXPECT_EQ(ipv6Decision({lo, veth, doc6, "ip -6 addr del ::1/128 dev lo"}), 2) << "no ::1";
}

}  // namespace
