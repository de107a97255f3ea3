// Handle queries and handle parameters through the public calls, against a
// second NI handle on loopback and the Python peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>

#include "ni/api/ni_calls.h"
#include "ni/buf/nibuf.h"
#include "ni/ni_fixture.h"
#include "ni/pair_fixture.h"
#include "ni/py_peer.h"

namespace {

using ni_test::A;
using ni_test::errField;
using ni_test::NiTest;
using ni_test::Peer;
using ni_test::U;

// Runs the public query and parameter calls on live handle pairs and compares their return codes,
// the detail text of the last error and the trace that body() returns. Each test opens its own c
// and s ends through pair, uses the fixture's listener as the handle of the wrong kind, and closes
// its ends when it runs through. The status test also connects to scripted peers that end the
// connection. Message wording is compared literally, so rewording an error or trace line in the
// library breaks these tests. Error state and trace level outlast a single call, so steps that
// depend on them clear or set them first.
class HandleQueries : public ni_test::NiPairTest {};

TEST_F(HandleQueries, PeersAndNamesOverUnixDomainAndTcp) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s, 0);
    ASSERT_EQ(NiGetHdlProto(c), NI_PROTO_FAM_LOCAL);
    NI_NODEADDR addr{};
    // Starts at 9 so that the zero expected after the refused listener call can only come from the
    // call itself.
    unsigned short peerPort = 9;
    VUN_UTF16 path[NI_UDS_PATH_UNITS] = {};
    // The listener is the wrong kind of handle here too, yet the detail names the null port
    // pointer: arguments are checked before the handle's type.
    EXPECT_EQ(NiHdlGetPeer(listener, &addr, nullptr, path), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlGetPeer: parameter invalid (pServNo == NULL)");
    EXPECT_EQ(NiHdlGetPeer(listener, &addr, &peerPort, path), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlGetPeer: parameter invalid (pHdl->mType == NI_LISTEN)");
    EXPECT_EQ(peerPort, 0) << "the port is cleared before the state is looked at";
    ASSERT_EQ(NiHdlGetPeer(c, &addr, &peerPort, path), 0);
    const NI_NODEADDR any4 = NI_ADDR_ANY_I4_INIT, loop4 = NI_ADDR_LOCAL_I4_INIT;
    // Over the UNIX domain the client has no address or port to report, so it gets the any address
    // and port 0, and the path alone identifies the peer. With listenPort 4000 the path would end
    // in /s4000.
    EXPECT_EQ(std::memcmp(&addr, &any4, sizeof addr), 0);
    EXPECT_EQ(peerPort, 0);
    EXPECT_EQ(A(path), dir.path() + "/s" + std::to_string(listenPort));
    // The accepted end saved the loopback address for its UNIX-domain peer.
    ASSERT_EQ(NiHdlGetSavedPeer(s, &addr, &peerPort), 0);
    EXPECT_EQ(std::memcmp(&addr, &loop4, sizeof addr), 0);
    EXPECT_EQ(NiHdlGetSavedPeer(s, nullptr, &peerPort), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlGetSavedPeer: parameter invalid (pNodeAddr == NULL)");
    // The listener's name with only the path asked for.
    path[0] = 0;
    // Starts at 1 so that the zero below shows the call wrote it. The path was emptied just
    // before, so a match cannot be left over from the peer query on c.
    unsigned short own = 1;
    ASSERT_EQ(NiHdlGetName(listener, nullptr, &own, path), 0);
    EXPECT_EQ(A(path), dir.path() + "/s" + std::to_string(listenPort));
    EXPECT_EQ(own, 0) << "only the UNIX-domain socket was asked";
    // The listener has two names, and the arguments choose between them: without a path buffer the
    // same handle answers with its TCP port.
    ASSERT_EQ(NiHdlGetName(listener, &addr, &own, nullptr), 0);
    EXPECT_EQ(own, listenPort);
    // An address alone is not enough; with neither a port nor a path pointer the call is refused.
    EXPECT_EQ(NiHdlGetName(listener, &addr, nullptr, nullptr), NIEINVAL);
    // Both ends must be closed before the next pair call overwrites c and s, or these handles
    // could no longer be reached.
    for (NI_HDL h : {c, s}) NiCloseHandle(h);

    // The default third argument gives a TCP pair, so the peer is now the loopback address with
    // the listener's real port.
    pair(&c, &s);
    ASSERT_EQ(NiHdlGetPeer(c, &addr, &peerPort, nullptr), 0);
    EXPECT_EQ(std::memcmp(&addr, &loop4, sizeof addr), 0);
    EXPECT_EQ(peerPort, listenPort);
    unsigned short sPort = 0;
    // The client's own port is not known beforehand, so it is read from c and compared with the
    // port the accepted end saved for its peer.
    ASSERT_EQ(NiHdlGetName(c, nullptr, &own, nullptr), 0);
    ASSERT_EQ(NiHdlGetSavedPeer(s, &addr, &sPort), 0);
    EXPECT_EQ(sPort, own);
    for (NI_HDL h : {c, s}) NiCloseHandle(h);
}

TEST_F(HandleQueries, BlockModeTraceAndDumps) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    EXPECT_EQ(NiHdlGetBlockmode(c), 0);
    EXPECT_EQ(NiHdlSetTrace(c, 1), 0);
    EXPECT_EQ(NiHdlSetBlockmode(c, 1), 0);
    EXPECT_EQ(NiHdlGetBlockmode(c), 1);
    EXPECT_EQ(NiHdlSetBlockmode(c, 1), 0);
    EXPECT_NE(body().find("leave blockmode for hdl " + std::to_string(c) + " TRUE"), std::string::npos);
    // An invalid handle also answers 0, so a result of 0 does not prove that the handle exists and
    // is nonblocking.
    EXPECT_EQ(NiHdlGetBlockmode(-1), 0);
    EXPECT_EQ(NiHdlGetTrace(c), 1);
    // The switch on c was set individually, yet the global clear reaches it; the global set then
    // reaches the listener and s, which were never switched on by themselves.
    NiClearTraceAll();
    EXPECT_EQ(NiHdlGetTrace(c), 0);
    NiSetTraceAll();
    EXPECT_EQ(NiHdlGetTrace(listener), 1);
    EXPECT_EQ(NiHdlGetTrace(s), 1);
    NiClearTraceAll();

    // The length argument counts UTF-16 units, not bytes. Ten units cannot hold the dump, while
    // the 512 used below can.
    VUN_UTF16 small[10];
    EXPECT_EQ(NiHdlDump2(c, small, 10), NIETOO_SMALL);
    EXPECT_EQ(NiHdlDump2(c, nullptr, 10), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlDump2: parameter invalid (pBuffer == NULL)");
    VUN_UTF16 text[512];
    ASSERT_EQ(NiHdlDump2(c, text, 512), 0);
    EXPECT_NE(A(text).find("HANDLE   = " + std::to_string(c)), std::string::npos);
    NiHdlDump(s);
    NiDumpNiHdls();
    // The listener was not dumped by itself, so finding its number shows that NiDumpNiHdls covered
    // it.
    EXPECT_NE(body().find("HANDLE   = " + std::to_string(listener)), std::string::npos);

    // Starts at 7 so that the zero below shows the output is cleared even when the call is
    // refused.
    unsigned len = 7;
    EXPECT_EQ(NiHdlGetMaxValidPacketLen(listener, &len), NIEINVAL);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(NiHdlGetMaxValidPacketLen(c, nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiHdlGetMaxValidPacketLen: parameter invalid ((pMaxValidPacketLen == NULL))");
    EXPECT_EQ(NiHdlSetMaxValidPacketLen(c, 0x8500), 0);
    EXPECT_EQ(NiHdlGetMaxValidPacketLen(c, &len), 0);
    EXPECT_EQ(len, 0x8500u);
    // The core traces the new length before it looks at the state.
    EXPECT_EQ(NiHdlSetMaxValidPacketLen(listener, 10), NIEINVAL);
    // The newline ends the searched text so that handle 1 cannot match a line about handle 12.
    EXPECT_NE(
        body().find("NiIHdlSetMaxValidPacketLen: new len 10 for hdl " + std::to_string(listener) + "\n"),
        std::string::npos);
    for (NI_HDL h : {c, s}) NiCloseHandle(h);
}

TEST_F(HandleQueries, StatusLeavesDataAndSeesTheEnd) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    // On an open connection with nothing to read, NIETIMEOUT is the normal answer and not a sign
    // of a broken handle.
    EXPECT_EQ(NiHdlGetStatus(s), NIETIMEOUT);
    unsigned n = 0;
    ASSERT_EQ(NiWrite(c, "hello", 5, 1000, &n), 0);
    // Waits up to a second for the data to arrive, so the status query does not race the write.
    // The read that follows must still return all five bytes, which shows that neither call
    // consumed any.
    ASSERT_EQ(NiPeek(s, 1000), 0);
    EXPECT_EQ(NiHdlGetStatus(s), 0);
    char buf[8];
    EXPECT_EQ(NiRead(s, buf, 8, 1000, &n), 0);
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(NiHdlGetStatus(listener), NIEINVAL);
    for (NI_HDL h : {c, s}) NiCloseHandle(h);

    for (const char* mode : {"fin", "rst"}) {
        SCOPED_TRACE(mode);
        Peer peer(mode);
        NI_HDL h = toPeer(peer);
        // The peer has to finish before the status is asked, otherwise the connection could still
        // look open. Both ways of ending must give the same code.
        peer.finish();
        EXPECT_EQ(NiHdlGetStatus(h), NIECONN_BROKEN);
        NiCloseHandle(h);
    }
}

TEST_F(HandleQueries, HandleParametersOfAPlainHandle) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    int one = 1, value = 0, limit = 5;
    NI_PARAM_DATA p{};
    p.param = 50;
    p.datatype = NI_DT_BOOL;
    p.value.bool_val = 1;
    EXPECT_EQ(NiSetHdlParamEx(c, &p), 0);
    // One setting seen three ways: written through the record form, it must show in the dedicated
    // getter and in the old int getter.
    EXPECT_EQ(NiGetSingleRead(c), 1);
    EXPECT_EQ(NiGetHdlParam(c, 50, &value), 0);
    EXPECT_EQ(value, 1);

    // A record of the id, datatype and raw value given.
    auto rec = [](unsigned char id, unsigned char type, unsigned char raw) {
        NI_PARAM_DATA r{};
        r.param = id;
        r.datatype = type;
        r.value.raw_val = raw;
        return r;
    };
    const std::string hc = std::to_string(c), hl = std::to_string(listener);
    // One row of the table below. The calls differ in signature, so each is wrapped in a closure;
    // these capture the test's locals by reference and must run while those are in scope.
    struct Refusal {
        const char* name;
        std::function<int()> call;
        std::string detail;
        int rc = NIEINVAL;  // the flag getter answers 0
    };
    // The function named in the detail tells which layer refused. Id 50 is stopped in
    // NiSetHdlParam itself, while id 64 is passed on, so its message carries NiSetHdlParamEx.
    const Refusal refusals[] = {
        {"oldSetterPacksNo50", [&] { return NiSetHdlParam(c, 50, &one); },
         "NiSetHdlParam: invalid param 50 for hdl " + hc},
        {"singleReadNotBool",
         [&] {
             auto r = rec(50, NI_DT_UINT, 1);
             return NiSetHdlParamEx(c, &r);
         },
         "NiSetHdlParamEx: parameter invalid (pParamData->datatype != NI_DT_BOOL)"},
        // The single-read switch refuses a listener, and the call passes that on.
        {"singleReadOnListener",
         [&] {
             auto r = rec(50, NI_DT_BOOL, 1);
             return NiSetHdlParamEx(listener, &r);
         },
         "NiSetSingleRead: parameter invalid (pHdl->mType == NI_LISTEN)"},
        {"queueLimitOfPlain", [&] { return NiSetHdlParam(c, 64, &limit); },
         "NiSetHdlParamEx: invalid param 64 for hdl " + hc},
        {"warnLimitOfPlain", [&] { return NiGetHdlParam(c, 65, &value); },
         "NiGetHdlParamEx: invalid param 65 for hdl " + hc},
        {"oldGetterNullValue", [&] { return NiGetHdlParam(c, 50, nullptr); },
         "NiGetHdlParam: parameter invalid (pValue == NULL)"},
        {"getterNullRecord", [&] { return NiGetHdlParamEx(c, nullptr); },
         "NiGetHdlParamEx: parameter invalid (pParamData == NULL)"},
        {"bufferingOff",
         [&] {
             // The datatype is right here, so it is the value 0 that is refused: this parameter
             // accepts NI_BUFSTAT_ON alone.
             auto r = rec(61, NI_DT_RAW, 0);
             return NiSetHdlParamEx(c, &r);
         },
         "NiSetHdlParamEx: parameter invalid (pParamData->value.raw_val != NI_BUFSTAT_ON)"},
        {"bufferingNotRaw",
         [&] {
             auto r = rec(61, NI_DT_UINT, NI_BUFSTAT_ON);
             return NiSetHdlParamEx(c, &r);
         },
         "NiSetHdlParamEx: parameter invalid (pParamData->datatype != NI_DT_RAW)"},
        // A listening entry has no room for an extension: buffering it is an invalid parameter.
        {"bufferingAListener",
         [&] {
             auto r = rec(61, NI_DT_RAW, NI_BUFSTAT_ON);
             return NiSetHdlParamEx(listener, &r);
         },
         "NiSetHdlParamEx: invalid param 61 for hdl " + hl},
        {"getterOfNoOnesId",
         [&] {
             // Id 61 can be set but not read back. The trace search after the loop needs this row
             // to have run.
             auto r = rec(61, 0, 0);
             return NiGetHdlParamEx(c, &r);
         },
         "NiGetHdlParamEx: invalid param 61 for hdl " + hc},
        {"setterNullRecord", [&] { return NiSetHdlParamEx(c, nullptr); },
         "NiSetHdlParamEx: parameter invalid (pParamData == NULL)"},
        {"oldSetterNullValue", [&] { return NiSetHdlParam(c, 61, nullptr); },
         "NiSetHdlParam: parameter invalid (pValue == NULL)"},
        // The old setter refuses an id it does not pack before it looks at the handle.
        {"oldSetterUnpacked", [&] { return NiSetHdlParam(-1, 62, &one); },
         "NiSetHdlParam: invalid param 62 for hdl -1"},
        {"singleReadOfListener", [&] { return NiGetSingleRead(listener); },
         "NiGetSingleRead: parameter invalid (pHdl->mType == NI_LISTEN)", 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Without the clear, a call that set no error could pass on the detail left by the row
        // before.
        ErrClear();
        EXPECT_EQ(r.call(), r.rc);
        EXPECT_EQ(errField(ERR_FLD_DETAIL), r.detail);
    }
    // "invalid param" of the record forms is an error line in the handle's trace.
    EXPECT_NE(body().find("*** ERROR => NiGetHdlParamEx: invalid param 61 for hdl " + hc + " ["),
              std::string::npos);

    // Comes last because it leaves c in a state where NiCheck2 is refused.
    p = rec(51, NI_DT_RAW, 0);
    EXPECT_EQ(NiSetHdlParamEx(c, &p), 0);
    EXPECT_EQ(NiCheck2(c, 0, reinterpret_cast<unsigned*>(&value)), NIEINVAL);  // a probe is awaited
    for (NI_HDL h : {c, s}) NiCloseHandle(h);
}

// Counts the buffers it gives the buffered layer.
int queryAllocations = 0;
// Hands arguments and result through unchanged, so the buffers are released with NiBufFree as
// usual. The counter is never reset, so a second user would have to compare differences.
int countingQueryAlloc(NIBUFFER** ppBuffer, int length, const VUN_UTF16* text) {
    ++queryAllocations;
    return NiBufAlloc(ppBuffer, length, text);
}

TEST_F(HandleQueries, BufferingSwitchedOnAndItsParameters) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    NI_PARAM_DATA p{};
    p.param = NIBUFHP_BUFSTAT;
    p.datatype = NI_DT_RAW;
    p.value.raw_val = NI_BUFSTAT_ON;
    // "bufstat" goes out at level 1 with the handle's trace switch on, else at level 2.
    NI_HDL c2 = -1, s2 = -1;
    pair(&c2, &s2);
    NiHdlSetTrace(c2, 1);
    // At level 1 only the handle with its own switch on, c2, may write the line. The level returns
    // to 2 before s is switched, which is why s shows the line without a switch.
    ct_level = 1;
    ASSERT_EQ(NiSetHdlParamEx(c2, &p), 0);
    ASSERT_EQ(NiSetHdlParamEx(s2, &p), 0);
    ct_level = 2;
    EXPECT_NE(body().find("NiSetHdlParamEx: hdl " + std::to_string(c2) + ", bufstat 1\n"), std::string::npos);
    EXPECT_EQ(body().find("NiSetHdlParamEx: hdl " + std::to_string(s2) + ", bufstat 1\n"), std::string::npos);
    for (NI_HDL h : {c2, s2}) NiCloseHandle(h);
    ASSERT_EQ(NiSetHdlParamEx(s, &p), 0);
    EXPECT_NE(body().find("NiSetHdlParamEx: hdl " + std::to_string(s) + ", bufstat 1\n"), std::string::npos);
    const std::string t = body();
    // Searching backwards from the message finds the nearest warning prefix. That prefix is 15
    // characters long, so a distance under 40 leaves fewer than 25 for what stands between, which
    // ties both to the same line.
    const size_t at = t.find("call may cause problems with select sets (hdl " + std::to_string(s) + ")");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(t.rfind("*** WARNING => ", at), std::string::npos) << "a warning line";
    EXPECT_LT(at - t.rfind("*** WARNING => ", at), 40u) << t.substr(at - 60, 120);
    int limit = 7, value = 0;
    // A plain handle refuses the queue limit; with buffering on it is accepted. The two limits get
    // different values, 7 and 2, so storing one in the other's place would show.
    EXPECT_EQ(NiSetHdlParam(s, NIBUFHP_MAXQUEUE, &limit), 0);
    EXPECT_EQ(NiGetHdlParam(s, NIBUFHP_MAXQUEUE, &value), 0);
    EXPECT_EQ(value, 7);
    limit = 2;
    EXPECT_EQ(NiSetHdlParam(s, NIBUFHP_WARNQUEUE, &limit), 0);
    EXPECT_EQ(NiGetHdlParam(s, NIBUFHP_WARNQUEUE, &value), 0);
    EXPECT_EQ(value, 2);
    // The talk mode travels as the int's low byte.
    int mode = 0x101;
    EXPECT_EQ(NiSetHdlParam(s, NIBUFHP_TALKMODE, &mode), 0);
    // Reads the handle's internal entry to see what was stored: 0x101 is cut to 0x01, which must
    // equal NI_RAW_IO.
    EXPECT_EQ(NiIHdlToEntry(s)->con.mpXhdl->mTalkmode, NI_RAW_IO);
    // Message mode is set before the receive below, which expects the three bytes as one message.
    mode = NI_MESG_IO;
    EXPECT_EQ(NiSetHdlParam(s, NIBUFHP_TALKMODE, &mode), 0);
    // The buffered layer answers the record form; the old form has no int for it.
    EXPECT_EQ(NiGetHdlParam(s, NIBUFHP_MAXMSGLEN, &value), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiGetHdlParam: invalid param 66 for hdl " + std::to_string(s));
    // The allocation function travels in place of the int pointer.
    EXPECT_EQ(NiSetHdlParam(s, NIBUFHP_ALLOCFUNC, reinterpret_cast<int*>(&countingQueryAlloc)), 0);
    unsigned n = 0;
    ASSERT_EQ(NiWrite(c, "abc", 3, 1000, &n), 0);
    NIBUFFER* b = nullptr;
    // The received buffer belongs to the test, which frees it below. One message must cost exactly
    // one call of the installed allocator.
    ASSERT_EQ(NiBufReceive(s, &b, 2000), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->len), "abc");
    EXPECT_EQ(queryAllocations, 1);
    NiBufFree(&b);
    for (NI_HDL h : {c, s}) NiCloseHandle(h);
}

}  // namespace
