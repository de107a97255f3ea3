// TLS on NI handles where no session is needed: the state byte and its
// texts, the code mapping, the refusals of the starts and the TLS-state
// calls on plain handles, and what a start does without the TLS layer's
// calls installed.
#include <gtest/gtest.h>

#include <string>

#include "ni/buf/nibuf.h"
#include "ni/ni_tls.h"
#include "ni/pair_fixture.h"

namespace {

using ni_test::A;
using ni_test::errField;
using ni_test::NiPairTest;

class NiTls : public NiPairTest {
protected:
    void SetUp() override {
        NiPairTest::SetUp();
        NiISSLSetCalls(nullptr);
    }
    // Nothing comes within 200 ms on h.
    void expectSilence(NI_HDL h) {
        char buf[64];
        unsigned n = 0;
        EXPECT_EQ(NiRawRead(h, buf, sizeof buf, 200, &n), NIETIMEOUT) << std::string(buf, n);
    }
};

TEST_F(NiTls, StateTexts) {
    const std::pair<unsigned char, const char*> rows[] = {
        {0x00, "SSL: INACTIVE"},
        {0x04, "NIEINVAL"},
        {0x0C, "NIEINVAL"},
        {0x01, "SSL: ACTIVE + HS + NO ACT"},
        {0x03, "SSL: ACTIVE + HS + READ"},
        {0x05, "SSL: ACTIVE + HS + WRITE"},
        {0x07, "SSL: ACTIVE + HS + READ/WRITE"},
        {0x09, "SSL: CONNECTED"},
        {0x0B, "SSL: CONNECTED + READ"},
        {0x0D, "SSL: CONNECTED + WRITE"},
        {0x0F, "SSL: CONNECTED + READ/WRITE"},
    };
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    NITAB* h = NiIHdlToEntry(c);
    for (const auto& [state, text] : rows) {
        h->mSSLState = state;
        EXPECT_EQ(A(NiISSLStatStr(h)), text) << int(state);
    }
    h->mSSLState = 0;
    EXPECT_EQ(A(NiISSLStatStr(nullptr)), "NIEINVAL");
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiSSLIStatStr: parameter invalid (pHdl == NULL)");
}

TEST_F(NiTls, LayerCodesMapToNiCodes) {
    const std::pair<int, int> rows[] = {
        {0, 0},
        {-10, NIESSL_CONN_CLOSED},
        {-14, NIESSL_BAD_SSSL_HDL},
        {-15, NIESSL_BAD_AUTH_TYPE},
        {-19, NIESSL_PEER_INFO_FAILED},
        {-20, NIESSL_NO_CLIENT_CERT},
        {-21, NIESSL_NO_SERVER_CERT},
        {-25, NIESSL_NO_SSL3_REQUEST},
        {-30, NIESSL_SERVER_CERT_MISMATCH},
        {-40, NIESSL_PSE_ERROR},
        {-42, NIESSL_CRED_NOT_FOUND},
        {-47, NIESSL_BAD_TARGET_NAME},
        {-48, NIESSL_BAD_MATCH_TYPE},
        {-49, NIESSL_BAD_MATCH_VALUE},
        {-71, NIESSL_ERROR},
        {-102, NIESSL_ERROR},
        {-1, NIESSL_ERROR},
        {1, NIESSL_ERROR},
    };
    for (const auto& [tls, ni] : rows) EXPECT_EQ(NiISSLtoNiErr(tls), ni) << tls;
}

// The state byte from the layer's I/O-state word (0x100 handshake, 0x001
// read, 0x002 write) and result; the active bit falling never sends a byte.
TEST_F(NiTls, StateFollowsTheLayersWord) {
    struct Row {
        unsigned char before;
        int io;
        int rc;
        unsigned char err;
        unsigned char after;
    };
    const Row rows[] = {
        {0x01, 0x101, -71, 0, 0x03},                               // handshake waits to read
        {0x01, 0x102, -71, 0, 0x05},                               // to write
        {0x01, 0x103, -71, 0, 0x07}, {0x01, 0x201, -71, 0, 0x03},  // a renegotiation counts as a handshake
        {0x03, 0x000, 0, 0, 0x09},                                 // finished
        {0x03, 0x000, -71, 0, 0x01},  // no handshake word, no success: not connected
        {0x09, 0x002, 0, 0, 0x0D},    // established, output waits
        {0x0D, 0x000, -71, 0, 0x09},  // stays connected
        {0x09, 0x101, -71, 0, 0x03},  // a renegotiation takes the connected bit
        {0x09, 0x000, 0, 1, 0x00},    // error flag: inactive
    };
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    NITAB* h = NiIHdlToEntry(c);
    for (const Row& r : rows) {
        h->mSSLState = r.before;
        EXPECT_EQ(NiISSLSetState(h, r.io, r.rc, r.err, u"test", 7), 0);
        EXPECT_EQ(h->mSSLState, r.after) << std::hex << int(r.before) << " " << r.io << " " << r.rc;
    }
    EXPECT_EQ(NiISSLSetState(nullptr, 0, 0, 0, u"test", 7), NIEINVAL);
    const std::string t = body();
    EXPECT_NE(t.find("NiISSLSetState: SSL handshake finished now (SSLState 9)"), std::string::npos);
    EXPECT_NE(t.find("NiISSLSetState: hdl " + std::to_string(c) +
                     " new SSLState SSL: CONNECTED + WRITE (9 -> d) [test 7]"),
              std::string::npos);
    EXPECT_NE(t.find("NiISSLSetState: not connected but without read/write pending from 7"),
              std::string::npos);
    NiCloseHandle(c);
    NiCloseHandle(s);
}

// A session that ends other than by a stop leaves the stream to TLS records:
// nothing goes out in clear afterwards, and the handle stays open. A stop
// (the caller's own end) leaves it usable.
TEST_F(NiTls, EndedSessionBreaksTheHandleAStopDoesNot) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    NITAB* h = NiIHdlToEntry(c);
    h->mSSLState = NI_SSL_ACTIVE | NI_SSL_CONNECTED;
    EXPECT_EQ(NiISSLStopOnConn(h), 0);
    EXPECT_EQ(h->mSSLState, 0);
    unsigned n = 0;
    char buf[16];
    EXPECT_EQ(NiWrite(c, "plain", 5, 1000, &n), 0);
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 1000, &n), 0);

    h->mSSLState = NI_SSL_ACTIVE | NI_SSL_CONNECTED;
    EXPECT_EQ(NiISSLSetState(h, 0, -10, 1, u"test", 1), 0);
    EXPECT_EQ(h->mSSLState, 0);
    EXPECT_EQ(NiWrite(c, "secret", 6, 1000, &n), NIECONN_BROKEN);
    EXPECT_EQ(errField(ERR_FLD_DETAIL).find("NiIWrite: hdl " + std::to_string(c) + " TLS session ended"), 0u)
        << errField(ERR_FLD_DETAIL);
    EXPECT_EQ(NiRawWrite(c, "secret", 6, 1000, &n), NIECONN_BROKEN);
    EXPECT_EQ(NiRead(c, buf, sizeof buf, 100, &n), NIECONN_BROKEN);
    expectSilence(s);
    EXPECT_EQ(NiSSLStartOnClientConn(c, u"localhost", nullptr, 0, nullptr, 1000, nullptr), NIECONN_BROKEN);
    EXPECT_EQ(NiCloseHandle(c), 0);
    NiCloseHandle(s);
}

TEST_F(NiTls, StartsRefuseWrongHandles) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    int state = 99;
    EXPECT_EQ(NiSSLStartOnClientConn(s, u"localhost", nullptr, 0, nullptr, 1000, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiISSLStartOnClientConn: parameter invalid (pHdl->mType != NI_CONNECTED)");
    EXPECT_EQ(NiSSLStartOnServerConn(c, 0, 1000, nullptr, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiISSLStartOnServerConn: parameter invalid (pHdl->mType != NI_ACCEPTED)");
    EXPECT_EQ(NiSSLStartOnClientConn(listener, u"localhost", nullptr, 0, nullptr, 1000, &state), NIEINVAL);
    EXPECT_EQ(NiSSLStartOnClientConn(-1, u"localhost", nullptr, 0, nullptr, 1000, &state), NIEINVAL);
    EXPECT_EQ(state, 99) << "refusals leave the output alone";
    EXPECT_EQ(NiISSLStartOnClientConn(nullptr, u"localhost", nullptr, 0, nullptr, 1000, nullptr), NIEINVAL);
    // Any TLS state refuses a second session, not only a finished handshake.
    for (unsigned char st : {0x01, 0x03, 0x05, 0x09}) {
        NiIHdlToEntry(c)->mSSLState = st;
        EXPECT_EQ(NiSSLStartOnClientConn(c, u"localhost", nullptr, 0, nullptr, 1000, nullptr), NIEINVAL);
        EXPECT_EQ(errField(ERR_FLD_DETAIL),
                  "NiISSLStartOnClientConn: parameter invalid (pHdl->mSSLState != 0)");
    }
    NiIHdlToEntry(c)->mSSLState = 0;
    NiCloseHandle(c);
    NiCloseHandle(s);
}

// Without the layer's calls a start fails before anything goes out: the
// handle stays plain and usable.
TEST_F(NiTls, StartWithoutTheLayerAnswersNiesslError) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    int state = 99;
    EXPECT_EQ(NiSSLStartOnClientConn(c, u"localhost", nullptr, 0, nullptr, 1000, &state), NIESSL_ERROR);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiISSLStartOnClientConn: TLS layer not installed");
    EXPECT_EQ(NiSSLStartOnServerConn(s, 0, 1000, nullptr, &state), NIESSL_ERROR);
    EXPECT_EQ(NiISSLInit(), NIESSL_ERROR);
    EXPECT_FALSE(NiISSLCallsInstalled());
    unsigned n = 0;
    char buf[16];
    EXPECT_EQ(NiWrite(c, "plain", 5, 1000, &n), 0);
    EXPECT_EQ(NiRead(s, buf, sizeof buf, 1000, &n), 0);
    EXPECT_EQ(NiBufSSLStartOnClientConn(c, u"localhost", nullptr, 0, nullptr, 1000), NIESSL_ERROR);
    NiCloseHandle(c);
    NiCloseHandle(s);
}

TEST_F(NiTls, StateCallsOnPlainHandles) {
    NI_HDL c = -1, s = -1;
    pair(&c, &s);
    int state = 99;
    unsigned n = 99;
    // Without TLS and without data: an empty message.
    EXPECT_EQ(NiWriteWithSslState(c, nullptr, 0, 1000, &n, &state), 0);
    EXPECT_EQ(state, 0);
    unsigned char buf[16];
    state = 99;
    EXPECT_EQ(NiReadWithSslState(s, buf, sizeof buf, 1000, &n, &state), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(state, 0);
    state = 99;
    EXPECT_EQ(NiWriteWithSslState(c, buf, 1, 1000, nullptr, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiWriteWithSslState: parameter invalid (pWritten == NULL)");
    EXPECT_EQ(state, 0) << "the state output is set before the count pointer is looked at";
    EXPECT_EQ(NiWriteWithSslState(c, nullptr, 1, 1000, &n, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL),
              "NiWriteWithSslState: parameter invalid (pData == NULL && dataLen != 0)");
    EXPECT_EQ(NiWriteWithSslState(c, buf, -1, 1000, &n, &state), NIEINVAL);
    EXPECT_EQ(NiReadWithSslState(s, nullptr, 1, 1000, &n, &state), NIEINVAL);
    EXPECT_EQ(NiReadWithSslState(s, buf, -1, 1000, &n, &state), NIEINVAL);
    EXPECT_EQ(NiReadWithSslState(s, buf, sizeof buf, 1000, nullptr, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiReadWithSslState: parameter invalid (pRead == NULL)");
    // A listening entry keeps its sockets where a connection keeps its fields.
    EXPECT_EQ(NiReadWithSslState(listener, buf, sizeof buf, 1000, &n, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiReadWithSslState: parameter invalid (pHdl->mType == NI_LISTEN)");
    EXPECT_EQ(NiWriteWithSslState(listener, nullptr, 0, 1000, &n, &state), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiWriteWithSslState: parameter invalid (pHdl->mType == NI_LISTEN)");
    EXPECT_EQ(NiHdlGetSSLState(c, nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiHdlGetSSLState: parameter invalid (pSslState == 0)");
    EXPECT_EQ(NiHdlGetSSLState(c, &state), 0);
    EXPECT_EQ(state, 0);

    // A probe is answered and ends the read with NIEPING.
    const unsigned char ping[8] = {'N', 'I', '_', 'P', 'I', 'N', 'G', 0};
    EXPECT_EQ(NiWrite(c, ping, 8, 1000, &n), 0);
    n = 99;
    EXPECT_EQ(NiReadWithSslState(s, buf, sizeof buf, 1000, &n, &state), NIEPING);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(NiRawRead(c, buf, 12, 1000, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), std::string("\0\0\0\x08NI_PONG\0", 12));

    // The no-session-done switch needs a session: -1 and nothing recorded.
    ErrClear();
    EXPECT_EQ(NiHdlSetParamNoSslSessionDone(c, 1), NIEINTERN);
    EXPECT_FALSE(ErrIsAInfo());
    EXPECT_EQ(NiIHdlToEntry(c)->mSslNoSessionDoneOnCloseHandle, 0);
    EXPECT_NE(body().find("NiIHdlSetParamNoSslSessionDone: call on non SSL connection"), std::string::npos);
    NiCloseHandle(c);
    NiCloseHandle(s);
}

TEST_F(NiTls, BufferedStartsCheckTheHandleFirst) {
    EXPECT_EQ(NiBufSSLStartOnClientConn(-1, u"localhost", nullptr, 0, nullptr, 1000), NIEINVAL);
    EXPECT_EQ(NiBufSSLStartOnServerConn(-1, 0, 1000, nullptr), NIEINVAL);
    EXPECT_EQ(errField(ERR_FLD_DETAIL), "NiBufSSLStartOnServerConn: invalid hdl -1");
    EXPECT_NE(body().find("NiBufSSLStartOnClientConn: invalid hdl -1"), std::string::npos);
    EXPECT_EQ(body().find("WARNING"), std::string::npos) << "the handle -1 is no warning";
    EXPECT_EQ(NiBufSSLStartOnClientConn(8 * kHandles, u"localhost", nullptr, 0, nullptr, 1000), NIEINVAL);
    EXPECT_NE(body().find("WARNING"), std::string::npos);
}

}  // namespace
