// The system-error mapping, fed by failures of real sockets where the kernel
// gives them, under the trace masks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ni/ni_fixture.h"
#include "ni/ni_internal.h"

namespace {

using ni_test::A;
using ni_test::errField;
using ni_test::NiTest;

// Checks how a failed socket call becomes an NI return code, an error record and a trace line. The
// fixture opens one connection handle over an IPv4 socket, and the tests hand it to
// NiISystemError, mostly through a small helper, together with a socket code and the id of the
// failing function. The outcome also depends on shared state: two global trace masks, the
// traceConnectErrors switch and the errno value kept in the socket. Tests set these first, and
// ErrClear empties the record so that ErrIsAInfo speaks for the latest mapping.
const unsigned char kLoopBytes[4] = {127, 0, 0, 1};

class SysErr : public NiTest {
protected:
    void SetUp() override {
        NiTest::SetUp();
        // The masks are process-wide, so the values found here are kept and put back in TearDown;
        // otherwise one test's mask would decide what the next one reports.
        savedNi = niTraceMask.load();
        savedSi = siTraceMask.load();
        ASSERT_EQ(NiICreateHandle(&h, NI_HDL_CONN, &tf), 0);
        ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &h->con.mSocket), SI_OK);
        NiISetStat(h, NI_CONN_WAIT, u"test");
    }
    void TearDown() override {
        niTraceMask = savedNi;
        siTraceMask = savedSi;
        ni_params.traceConnectErrors = 0;
        NiTest::TearDown();
    }
    // A closed loopback port: connect is refused with ECONNREFUSED.
    int refusedConnect() {
        SI_SOCK l{-1, 0, 0, 0};
        EXPECT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &l), SI_OK);
        EXPECT_EQ(SiBind(&l, kLoopBytes, 4, nullptr), SI_OK);
        // SiBind got no port, so the kernel picked one; SiGetSockName reads it back. Closing the
        // socket then leaves a port number on which nothing listens.
        unsigned short port = 0;
        EXPECT_EQ(SiGetSockName(&l, nullptr, 0, &port), SI_OK);
        SiClose(&l);
        // The handle needs the peer address and port too, because the mapping names the partner in
        // its error text.
        memcpy(&h->con.mPeerAddr, &NI_ADDR_LOCAL_I4_INIT, 16);
        h->con.mPeerPort = port;
        return SiConnect(&h->con.mSocket, kLoopBytes, 4, &port);
    }
    // Takes errno from the handle's socket, so a test can steer the result by changing lastError
    // beforehand. The address and port are optional and serve only the message text.
    int map(int siRc, short fn, const unsigned char* raw = nullptr, const uint16_t* port = nullptr) {
        return NiISystemError(siRc, fn, h, &h->con.mSocket, h->con.mSocket.lastError, nullptr, raw, port,
                              u"caller", u"base/ni/nixxi", 77, 1);
    }
    NITAB* h = nullptr;
    uint64_t savedNi = 0, savedSi = 0;
};

TEST_F(SysErr, RefusedConnectUnderConnectBit) {
    ASSERT_EQ(refusedConnect(), SI_ECONN_REFUSE);
    ASSERT_EQ(h->con.mSocket.lastError, ECONNREFUSED);
    // The return code is the same in all three rows; only the reporting differs. The connect bit
    // alone makes a refusal an error, while traceConnectErrors alone does not when errno is
    // ECONNREFUSED.
    struct Row {
        bool bit39;
        bool traceConnect;
        bool error;  // an error line and a record
    } rows[] = {{true, false, true}, {false, true, false}, {false, false, false}};
    for (const Row& r : rows) {
        niTraceMask = r.bit39 ? NI_TRC_CONNECT : 0;
        ni_params.traceConnectErrors = r.traceConnect;
        ErrClear();
        EXPECT_EQ(map(SI_ECONN_REFUSE, SI_FN_SiConnect), NIECONN_REFUSED);
        EXPECT_EQ(ErrIsAInfo(), r.error) << r.bit39 << r.traceConnect;
        if (r.error) {
            EXPECT_EQ(errField(ERR_FLD_RC), "-10");
            EXPECT_EQ(errField(ERR_FLD_SYSCALL), "connect");
            EXPECT_EQ(errField(ERR_FLD_ERROR).rfind("partner '", 0), 0u) << errField(ERR_FLD_ERROR);
        }
    }
    // A refusal for a missing UNIX-domain path is as plain; another cause is an
    // error while the switch is on.
    niTraceMask = 0;
    ni_params.traceConnectErrors = 1;
    // The socket code stays SI_ECONN_REFUSE, so errno alone separates the two cases: ENOENT leaves
    // no record, EACCES does.
    for (int last : {ENOENT, EACCES}) {
        h->con.mSocket.lastError = last;
        ErrClear();
        EXPECT_EQ(map(SI_ECONN_REFUSE, SI_FN_SiConnect), NIECONN_REFUSED);
        EXPECT_EQ(ErrIsAInfo(), last != ENOENT) << last;
    }
    h->con.mSocket.lastError = ECONNREFUSED;
    // A time-out of the same call is an error only while the switch is on.
    for (bool on : {false, true}) {
        ni_params.traceConnectErrors = on;
        ErrClear();
        // The function id takes part in the mapping: a time-out in SiConnect counts as a refused
        // connection, whereas the same code from SiRecv stays NIETIMEOUT.
        EXPECT_EQ(map(SI_ETIMEOUT, SI_FN_SiConnect), NIECONN_REFUSED);
        EXPECT_EQ(ErrIsAInfo(), on);
    }
    EXPECT_EQ(map(SI_ETIMEOUT, SI_FN_SiRecv), NIETIMEOUT);
    std::string b = body();
    EXPECT_NE(b.find("NiPConnect: SiConnect failed for hdl 1/sock "), std::string::npos) << b;
    // The bracketed detail holds the socket code's name and errno; 111 is ECONNREFUSED on Linux,
    // left by the real connect above.
    EXPECT_NE(b.find("(SI_ECONN_REFUSE/111; I4; ST) [nixxi"), std::string::npos) << b;
}

TEST_F(SysErr, PortInUseNamesTheAddress) {
    SI_SOCK l{-1, 0, 0, 0};
    ASSERT_EQ(SiSocketIPv4(SI_SOCK_STREAM, &l), SI_OK);
    ASSERT_EQ(SiBind(&l, kLoopBytes, 4, nullptr), SI_OK);
    ASSERT_EQ(SiListen(&l, 1), SI_OK);
    unsigned short port = 0;
    ASSERT_EQ(SiGetSockName(&l, nullptr, 0, &port), SI_OK);
    // The listener still holds the port, so this bind fails in the kernel and leaves a real errno
    // in the handle's socket.
    ASSERT_EQ(SiBind(&h->con.mSocket, kLoopBytes, 4, &port), SI_EPORT_INUSE);
    EXPECT_EQ(map(SI_EPORT_INUSE, SI_FN_SiBind, kLoopBytes, &port), NIESERV_USED);
    // SiGetSockName returns the port in network byte order, which SiBind takes unchanged; only the
    // readable text needs ntohs.
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(port));
    EXPECT_EQ(errField(ERR_FLD_ERROR), "service '" + addr + "' in use");
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "caller: " + addr);
    // Without an address and port the text falls back to service '0'. The record is not cleared in
    // between, so this also shows that a later failure replaces the earlier text.
    EXPECT_EQ(map(SI_EPORT_INUSE, SI_FN_SiListen), NIESERV_USED);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "service '0' in use");
    SiClose(&l);
}

// A path a local peer chose is text, never a format.
TEST_F(SysErr, UdsPathWithPercentStaysText) {
    // Used as a format, %s, %n and %d would fetch arguments that were not passed, and %n would
    // even write through one.
    std::string path = dir.File("p%s%n%d");
    SI_SOCK a{-1, 0, 0, 0}, b{-1, 0, 0, 0};
    ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, &a), SI_OK);
    ASSERT_EQ(SiSocketUDS(SI_SOCK_STREAM, &b), SI_OK);
    // The zero fill terminates the path, which must be shorter than SI_UDS_PATH_LEN for the copy
    // to fit.
    unsigned char raw[SI_UDS_PATH_LEN] = {};
    memcpy(raw, path.c_str(), path.size());
    ASSERT_EQ(SiBind(&a, raw, SI_UDS_PATH_LEN, nullptr), SI_OK);
    int rc = SiBind(&b, raw, SI_UDS_PATH_LEN, nullptr);
    ASSERT_TRUE(rc == SI_EADDR_NAVAIL || rc == SI_EPORT_INUSE) << rc;
    // Called directly because the failing socket is the second local one, not the handle's, and
    // its own lastError has to go along.
    EXPECT_EQ(NiISystemError(SI_EADDR_NAVAIL, SI_FN_SiBind, h, &b, b.lastError, nullptr, raw, nullptr,
                             u"caller", u"base/ni/nixxi", 1, 1),
              NIESERV_USED);
    EXPECT_EQ(errField(ERR_FLD_ERROR), "service '" + path + "' in use");
    SiClose(&a);
    SiClose(&b);
}

TEST_F(SysErr, MasksDecideRecordAndLine) {
    // Both masks empty: the code only.
    niTraceMask = 0;
    siTraceMask = 0;
    EXPECT_EQ(map(SI_EINVAL_SOCK, SI_FN_SiSend), NIEINVAL);
    EXPECT_EQ(map(SI_ECONN_BROKEN, SI_FN_SiRecv), NIECONN_BROKEN);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(body().find("failed for hdl"), std::string::npos);
    // Bit 61 fills the record whatever the socket mask says.
    niTraceMask = NI_TRC_ALWAYS_ERRINFO;
    EXPECT_EQ(map(SI_EINVAL_SOCK, SI_FN_SiSend), NIEINVAL);
    EXPECT_TRUE(ErrIsAInfo());
    // SI_EINVAL needs both of its bits.
    ErrClear();
    niTraceMask = 0;
    siTraceMask = 0x1;
    EXPECT_EQ(map(SI_EINVAL, SI_FN_SiSend), NIEINVAL);
    EXPECT_FALSE(ErrIsAInfo());
    siTraceMask = 0x3;
    EXPECT_EQ(map(SI_EINVAL, SI_FN_SiSend), NIEINVAL);
    EXPECT_TRUE(ErrIsAInfo());
}

// Each socket code is reported only while its bits of the socket mask are
// set: without one of them neither record nor line, with all of them both.
TEST_F(SysErr, EachCodeHasItsMaskBits) {
    struct Row {
        int siRc;
        uint64_t bits;
    } rows[] = {
        {SI_EINVAL, 0x1 | 0x2},   {SI_EINVAL_SOCK, 0x2},    {SI_EINVAL_FAMI, 0x4 | 0x8},
        {SI_EINVAL_OPT, 0x8},     {SI_EINTR, 0x10},         {SI_ESYSCALL, 0x20},
        {SI_EADDR_NAVAIL, 0x40},  {SI_EPORT_INUSE, 0x80},   {SI_ECONN_REFUSE, 0x100},
        {SI_ECONN_INPROG, 0x200}, {SI_ECONN_BROKEN, 0x400}, {SI_ETIMEOUT, 0x800},
        {SI_EINTERN, 0x1000},     {SI_ENOTIMPL, 0x2000},    {SI_EMEMORY, 0x4000},
        {SI_EMFILE, 0x8000},
    };
    // With the always bit set, a record would appear whatever the socket mask says. The other
    // saved bits stay, since a broken connection on a send is reported under NI_TRC_SEND_BROKEN.
    niTraceMask = savedNi & ~NI_TRC_ALWAYS_ERRINFO;
    for (const Row& r : rows) {
        // Visits each bit of the row and removes just that one. For 0x4 | 0x8 the values 1 and 2
        // are skipped, then the masks 0xFFFB and 0xFFF7 are tried, and the loop ends at 16.
        for (uint64_t bit = 1; bit <= r.bits; bit <<= 1) {
            if ((r.bits & bit) == 0) continue;
            SCOPED_TRACE(testing::Message() << r.siRc << " without " << bit);
            siTraceMask = 0xFFFF & ~bit;
            ErrClear();
            // The trace keeps growing, so the search starts at its present end and lines of
            // earlier rows do not count.
            const size_t before = body().size();
            map(r.siRc, SI_FN_SiSend);
            EXPECT_FALSE(ErrIsAInfo());
            EXPECT_EQ(body().find("failed for hdl", before), std::string::npos);
        }
        SCOPED_TRACE(r.siRc);
        siTraceMask = 0xFFFF;
        ErrClear();
        const size_t before = body().size();
        map(r.siRc, SI_FN_SiSend);
        EXPECT_TRUE(ErrIsAInfo());
        EXPECT_NE(body().find("failed for hdl", before), std::string::npos);
    }
}

TEST_F(SysErr, BrokenConnectionBitsAndShutdown) {
    struct Row {
        uint64_t mask;
        short fn;
        int siRc;
        bool error;
    } rows[] = {
        {NI_TRC_SEND_BROKEN, SI_FN_SiSend, SI_ECONN_BROKEN, true},
        {0, SI_FN_SiSendV, SI_ECONN_BROKEN, false},
        {NI_TRC_RECV_BROKEN, SI_FN_SiRecv, SI_ECONN_BROKEN, true},
        {NI_TRC_SEND_BROKEN, SI_FN_SiRecv, SI_ECONN_BROKEN, false},
        {0, SI_FN_SiShutdown, SI_EINVAL, false},
        {NI_TRC_SHUTDOWN_INVAL, SI_FN_SiShutdown, SI_EINVAL, true},
    };
    for (const Row& r : rows) {
        niTraceMask = r.mask;
        ErrClear();
        map(r.siRc, r.fn);
        EXPECT_EQ(ErrIsAInfo(), r.error) << r.fn << " " << r.mask;
    }
    // Bit 61 keeps the record though the failure is no error.
    niTraceMask = NI_TRC_ALWAYS_ERRINFO;
    ErrClear();
    EXPECT_EQ(map(SI_ECONN_BROKEN, SI_FN_SiRecv), NIECONN_BROKEN);
    EXPECT_TRUE(ErrIsAInfo());
}

TEST_F(SysErr, DetailParts) {
    // This value comes back as "own high 123" in the SI_EMFILE detail, next to the 16 handles of
    // the table.
    g_maxSocketNo = 123;
    EXPECT_EQ(map(SI_EMFILE, SI_FN_SiSocket), NIEINVAL);
    EXPECT_EQ(map(SI_EINVAL_FAMI, SI_FN_SiSocket), NIEINTERN);
    EXPECT_EQ(map(99, SI_FN_SiSocket), NIEINTERN);
    std::string b = body();
    EXPECT_NE(b.find("(SI_EMFILE/0; I4; ST; own high 123; max hds 16) [nixxi"), std::string::npos) << b;
    EXPECT_NE(b.find("(SI_EINVAL_FAMI/0; I4; ST; 2) [nixxi"), std::string::npos) << b;
    EXPECT_NE(b.find(std::string("(") + "???" + "/0; I4; ST) [nixxi"), std::string::npos) << b;
}

}  // namespace
