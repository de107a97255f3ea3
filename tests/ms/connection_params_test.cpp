// Connection parameters, TLS settings through a recording table, the exit
// function, and codes recorded in the thread's error information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ms/ms.h"
#include "ms/ms_fixture.h"
#include "ms/ms_internal.h"
#include "ni/ni_fixture.h"
#include "process/errinfo.h"
#include "support/trace_file.h"
#include "tls/tls.h"

namespace {

using ms_test::U8;

using ms_test::ErrField;

// Operation 2 sets a parameter and operation 1 reads it back. The cases share one connection and
// run in order, each reading the value right after its own set.
TEST(MsParams, SetAndGetEachParameter) {
    MS_CONNECTION conn;
    vuntest::TraceFile trace(2);
    // The value read can differ from the value set: the buffer length refuses the set and still
    // reads 32110, and the SSL switch turns 7 into 1 and -3 into 0, while a retry timeout of -1 is
    // kept as it is.
    struct {
        unsigned char id;
        int set;
        int setRc;
        int got;
    } cases[] = {
        {MSP_TIMEOUT_SHORT, 1500, 0, 1500},
        {MSP_TIMEOUT_LONG, 9000, 0, 9000},
        {MSP_BUFFER_LN, 5, MSEINVAL, 32110},
        {MSP_TIMEOUT_RETRY, -1, 0, -1},
        {MSP_SSL, 7, 0, 1},
        {MSP_SSL, 0, 0, 0},
        {MSP_SSL, -3, 0, 0},
    };
    for (const auto& c : cases) {
        int value = c.set;
        EXPECT_EQ(MsIParam(&conn, 2, c.id, &value), c.setRc) << int(c.id);
        // No case expects -99, so a get that returned 0 without writing the value would be
        // noticed.
        value = -99;
        EXPECT_EQ(MsIParam(&conn, 1, c.id, &value), 0) << int(c.id);
        EXPECT_EQ(value, c.got) << int(c.id);
    }
    int value = 1;
    EXPECT_EQ(MsIParam(&conn, 2, 6, &value), MSEINVAL);
    // Operation 0 is refused too, and the trace checked below reports it as an unknown get
    // parameter.
    EXPECT_EQ(MsIParam(&conn, 0, 0, &value), MSEINVAL);
    // A null value pointer is refused even for a parameter that can be set.
    EXPECT_EQ(MsIParam(&conn, 2, MSP_TIMEOUT_SHORT, nullptr), MSEINVAL);
    const std::string text = trace.Text();
    // The set line shows the raw value, 7 for ssl, and the get line the stored one, 1. The unknown
    // set parameter 3 is the refused buffer length.
    for (const char* line :
         {"MsIParam: set ms_timeS to 1500", "MsIParam: return ms_timeL 9000", "MsIParam: unknown set param 3",
          "MsIParam: return bufferln 32110", "MsIParam: set ms_timeR to -1", "MsIParam: set ssl to 7",
          "MsIParam: return ssl 1", "MsIParam: unknown set param 6", "MsIParam: unknown get param 0"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// Walks one record by hand through the states unattached, connect pending, connect timed out and
// attached, and checks in which of them the handle is given out and an exit function is taken.
TEST(MsParams, StateQueriesAndExitFunction) {
    MS_CONNECTION conn;
    EXPECT_EQ(MsIIsAttached(&conn), 0);
    {
        vuntest::TraceFile refusals(2);
        EXPECT_EQ(MsIPrvGetHdl(&conn), MSEINVAL);
        EXPECT_EQ(MsIPrvGetHdl2(&conn, nullptr), MSEINVAL);
        // An empty select set is accepted on an unattached connection and leaves the internal
        // marker at 0.
        EXPECT_EQ(MsISetSelectSet(&conn, nullptr), 0);
        const std::string text = refusals.Text();
        EXPECT_NE(text.find("] MsIPrvGetHdl: not_attached\n"), std::string::npos) << text;
        EXPECT_NE(text.find("*** ERROR => MsPrvGetHdl2: not_attached ["), std::string::npos) << text;
        EXPECT_NE(text.find("] MsISetSelectSet: ok\n"), std::string::npos) << text;
        EXPECT_EQ(conn.internal_select_set, 0);
    }
    // Static, so that the lambda needs no capture and can convert to a plain function pointer.
    static int calls = 0;
    const MS_EXIT_FUNC exitFunc = [](int) { return ++calls; };
    // An asynchronous attach whose connect is pending.
    conn.async = 1;
    conn.last_ni_rc = NIECONN_PENDING;
    vuntest::TraceFile trace(2);
    EXPECT_EQ(MsIPrvGetHdl2(&conn, exitFunc), 0);
    EXPECT_EQ(conn.exit_func, exitFunc);
    EXPECT_NE(trace.Text().find("MsPrvGetHdl2: set exit function"), std::string::npos);
    // The asynchronous flag alone is not enough: once the last NI code is no longer the pending
    // one, the handle is refused again.
    conn.last_ni_rc = NIETIMEOUT;
    EXPECT_EQ(MsIPrvGetHdl2(&conn, nullptr), MSEINVAL);
    // Being attached is sufficient by itself; the timeout code is still in the record and both
    // calls succeed.
    conn.attached = 1;
    EXPECT_EQ(MsIPrvGetHdl(&conn), 0);
    EXPECT_EQ(MsIPrvGetHdl2(&conn, nullptr), 0);
    EXPECT_EQ(conn.exit_func, exitFunc);  // an empty function is not stored
    EXPECT_EQ(MsIIsAttached(&conn), 1);
    EXPECT_EQ(MsILastNiRc(&conn), NIETIMEOUT);
    conn.lg_with_hostname = 1;
    EXPECT_EQ(MsILgWithHostname(&conn), 1);
    // Storing the function and asking for the handle must not run it.
    EXPECT_EQ(calls, 0);
    // The switch is global and not part of the connection. The call returns the new value, and the
    // second call leaves it at 1 for the tests that follow.
    EXPECT_EQ(MsIEnableOldConnect(0), 0);
    EXPECT_EQ(ms_enable_old_connect.load(), 0);
    EXPECT_EQ(MsIEnableOldConnect(1), 1);
}

// A real connect still pending (a listener whose backlog is full): the
// asynchronous attach's handle takes an exit function.
TEST(MsParams, ExitFunctionOfAPendingConnect) {
    ASSERT_EQ(MsIInit(), 0);
    ni_test::FullBacklog backlog;
    MS_CONNECTION conn;
    const std::u16string port = ms_test::Port(backlog.port());
    // With a timeout of 0 the call does not wait for the connect: it returns the pending code and
    // has already filled in the handle.
    const int rc = NiBufHandle(u"127.0.0.1", port.c_str(), 0, &conn.hdl);
    ASSERT_EQ(rc, NIECONN_PENDING);
    // Sets by hand the two fields that mark a pending asynchronous attach, as no attach call runs
    // here.
    conn.async = 1;
    conn.last_ni_rc = rc;
    // This variant wants a finished attach; only MsIPrvGetHdl2 also accepts a pending one.
    EXPECT_EQ(MsIPrvGetHdl(&conn), MSEINVAL);
    EXPECT_EQ(MsIPrvGetHdl2(&conn, [](int) { return 0; }), 0);
    EXPECT_NE(conn.exit_func, nullptr);
    EXPECT_EQ(MsIFreeResource(&conn), 0);  // closes the pending handle
    EXPECT_EQ(conn.hdl, -1);
    EXPECT_EQ(conn.exit_func, nullptr);
}

// ---- TLS: a table that records what the client asks and answers scripted codes.
struct Recorded {
    // What the last create call was given.
    std::string credName;
    int role = 0;
    // Stays at -1 until a reload is asked for.
    int reloadWhen = -1;
    // These codes, and the reloaded flag below, are answers and not records: a test sets them
    // before its call.
    int createRc = 0, reloadRc = 0;
    unsigned char reloaded = 0;
    int creates = 0, reloads = 0;
};
// Global because the table holds plain function pointers, whose lambdas cannot capture anything.
Recorded recorded;
// Only its address is used, as a credential handle that is not null and can be recognised later.
int dummyCredential;

// The entries are matched by position: create a credential, reload it, start TLS on a client
// connection.
const MS_TLS_FUNCS recording = {
    [](const VUN_UTF16* name, int role, const VUN_UTF16*, int, int, MS_SSL_CRED_HDL* out) {
        ++recorded.creates;
        recorded.credName = U8(name);
        recorded.role = role;
        // The handle is written on success only; a scripted failure leaves the caller's variable
        // untouched.
        if (recorded.createRc == 0) *out = &dummyCredential;
        return recorded.createRc;
    },
    [](MS_SSL_CRED_HDL cred, int when, const VUN_UTF16*, int, int, unsigned char* reloaded) {
        ++recorded.reloads;
        // A reload with any handle but the one handed out by create is recorded as -99, so
        // checking this field also checks the credential.
        recorded.reloadWhen = cred == &dummyCredential ? when : -99;
        *reloaded = recorded.reloaded;
        return recorded.reloadRc;
    },
    [](NI_HDL, const VUN_UTF16*, const VUN_UTF16*, int, MS_SSL_CRED_HDL, int) { return 0; },
};

// The certificate path and the credential outlive a single connection, so both are forgotten
// before and after each test. Passing a null table brings the built-in calls back.
class MsTls : public ::testing::Test {
protected:
    void SetUp() override {
        MsIForgetTlsForTest();
        recorded = Recorded{};
    }
    void TearDown() override {
        MsSetTlsFuncs(nullptr);
        MsIForgetTlsForTest();
    }
};

// The path is shared by all connections while the switch and the authentication type belong to one
// of them. A refused call must change neither.
TEST_F(MsTls, TheFirstPathIsKeptAndAnotherRefused) {
    MS_CONNECTION conn;
    // With no path given and none stored the call fails before it turns SSL on.
    EXPECT_EQ(MsISetSSLParam(&conn, 1, 2, nullptr), MSEINVAL);  // no path yet
    EXPECT_EQ(conn.ssl, 0);
    vuntest::TraceFile trace(2);
    EXPECT_EQ(MsISetSSLParam(&conn, 1, 2, u"/pse/A.pse"), 0);
    EXPECT_EQ(conn.ssl, 1);
    EXPECT_EQ(conn.auth_type, 2);
    EXPECT_EQ(MsISetSSLParam(&conn, 0, 3, u"/pse/A.pse"), 0);
    EXPECT_EQ(MsISetSSLParam(&conn, 1, 4, nullptr), 0);  // the path stored serves
    EXPECT_EQ(conn.auth_type, 4);
    // The call asks for SSL off and type 5; after the refusal the connection still has 1 and 4
    // from the call before.
    EXPECT_EQ(MsISetSSLParam(&conn, 0, 5, u"/pse/B.pse"), MSEINVAL);
    EXPECT_EQ(conn.ssl, 1);
    EXPECT_EQ(conn.auth_type, 4);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MsISetSSLParam: ssl=TRUE, auth_type=2, cert_path=/pse/A.pse"), std::string::npos);
    EXPECT_NE(text.find("MsISetSSLParam: ssl=FALSE, auth_type=3, cert_path=/pse/A.pse"), std::string::npos);
    EXPECT_NE(text.find("cert_path /pse/B.pse refused, /pse/A.pse in use"), std::string::npos) << text;
    // The credential comes from the path kept, as a client's.
    MsSetTlsFuncs(&recording);
    EXPECT_EQ(MsISSLCredInit(), 0);
    EXPECT_EQ(recorded.credName, "/pse/A.pse");
    EXPECT_EQ(recorded.role, 1);
    // The second call finds the credential in place and succeeds without creating another, so the
    // count stays at 1.
    EXPECT_EQ(MsISSLCredInit(), 0);
    EXPECT_EQ(recorded.creates, 1);
}

TEST_F(MsTls, ReloadNeedsTheCredentialOfATlsAttach) {
    vuntest::TraceFile trace(2);
    // Without a credential there is nothing to reload, and the call does not create one.
    EXPECT_EQ(MsIReloadCert(), MSEINVAL);
    EXPECT_NE(trace.Text().find("MsIReloadCert: SSL credentials not initialized"), std::string::npos);
    MsSetTlsFuncs(&recording);
    ASSERT_EQ(MsISSLCredInit(), 0);  // without a path: the default credential, anonymous
    EXPECT_EQ(recorded.credName, "**DEFAULT**");
    EXPECT_EQ(recorded.role, 3);

    // The caller sees just the general SSL layer code; the name of the TLS error is found in the
    // trace.
    recorded.reloadRc = SSSLERR_BAD_CRED_HDL;
    EXPECT_EQ(MsIReloadCert(), MSESSLLAYER);
    EXPECT_NE(trace.Text().find(std::string("MsIReloadCert: VunSSLReloadCredHdl failed (") +
                                U8(VunSSLErrorName(SSSLERR_BAD_CRED_HDL)) + ")"),
              std::string::npos);
    // Success with nothing reloaded writes no line. This is checked before the flag is set to 1,
    // because the trace keeps growing through the test.
    recorded.reloadRc = 0;
    EXPECT_EQ(MsIReloadCert(), 0);
    EXPECT_EQ(trace.Text().find("VunSSLReloadCredHdl reloaded"), std::string::npos);
    recorded.reloaded = 1;
    EXPECT_EQ(MsIReloadCert(), 0);
    EXPECT_NE(trace.Text().find("MsIReloadCert: VunSSLReloadCredHdl reloaded"), std::string::npos);
    // The failed, the unchanged and the successful reload each reached the table once.
    EXPECT_EQ(recorded.reloads, 3);
    EXPECT_EQ(recorded.reloadWhen, 0);  // only when the files changed
}

// The built-in calls are the TLS layer's: before its start a credential is
// refused, so the attach fails and never runs in clear; the start is NI's,
// which checks the handle first.
TEST_F(MsTls, BuiltInCallsAreTheLayersAndNis) {
    MS_CONNECTION conn;
    ASSERT_EQ(MsISetSSLParam(&conn, 1, 0, u"/pse/A.pse"), 0);
    vuntest::TraceFile trace(1);
    EXPECT_EQ(MsISSLCredInit(), MSESSLLAYER);
    // The line names the attach that creates the credential.
    EXPECT_NE(trace.Text().find(std::string("*** ERROR => MsIAttachEx: VunSSLCreateCredHdl failed (") +
                                U8(VunSSLErrorName(SSSLERR_INIT_FIRST)) + ")"),
              std::string::npos);
    // A failed creation leaves no handle behind that a later attach could pick up.
    EXPECT_EQ(MsISSLCredHdl(), nullptr);
    // The failure forgot the path: another one is taken now.
    EXPECT_EQ(MsISetSSLParam(&conn, 1, 0, u"/pse/B.pse"), 0);
    const MS_TLS_FUNCS* builtin = MsTlsFuncs();
    unsigned char reloaded = 0;
    // The start of the layer is checked before the handle, so the null credential gives the same
    // code as the creation above.
    EXPECT_EQ(builtin->ReloadCredHdl(nullptr, 0, nullptr, -1, -1, &reloaded), SSSLERR_INIT_FIRST);
    // An NI code comes back here, not one of the TLS layer, as the invalid handle is refused
    // first.
    EXPECT_EQ(builtin->StartOnClientConn(NI_INVALID_HDL, u"localhost", nullptr, 0, nullptr, 1000), NIEINVAL);
}

// ---- error information
class MsErrSet : public ::testing::Test {
protected:
    // Starts with an empty record and a known location, since the location set here is what tells
    // the client's own records from those of a peer.
    void SetUp() override {
        ErrClear();
        ErrSetMyLocation(u"this host");
    }
    void TearDown() override { ErrClear(); }
};

// The counter serves as the identity of a record: unchanged after the same code is set again,
// different once another code, -4 after -3, has replaced it.
TEST_F(MsErrSet, OwnRecordOfTheSameCodeStays) {
    MS_CONNECTION conn;
    MsIErrSet(&conn, MSEINVAL);
    EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "MS (message handling interface, multithreaded)");
    EXPECT_EQ(ErrField(ERR_FLD_RC), "-3");
    EXPECT_EQ(ErrField(ERR_FLD_ERROR),
              "internal error (this retcode should be handled by caller of MS-layer)");
    const std::string counter = ErrField(ERR_FLD_COUNTER);
    MsIErrSet(&conn, MSEINVAL);
    EXPECT_EQ(ErrField(ERR_FLD_COUNTER), counter);  // the same record
    MsIErrSet(&conn, MSENOTFOUND);
    EXPECT_EQ(ErrField(ERR_FLD_RC), "-4");
    EXPECT_NE(ErrField(ERR_FLD_COUNTER), counter);
}

// A code set on its own brings no values for the placeholders of its text, so each becomes a
// question mark. MSEVARBUF has nothing but a placeholder, which leaves a single "?".
TEST_F(MsErrSet, NumbersOfTheMessageBecomeQuestionMarks) {
    MS_CONNECTION conn;
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {MSEMSGDESTROYED,
         "The message is destroyed, received ? bytes.\nAre you really connected to the message "
         "server?\nPlease "
         "check your connection parameters.\n(? / ?)"},
        {MSEREADINCOMPLETE, "timeout (? msecs) while waiting for complete message (? bytes read)"},
        {MSEWRITEINCOMPLETE, "timeout (? msecs), incomplete write (? of ? bytes)"},
        {MSEHEADERINCOMPLETE, "MSEHEADERINCOMPLETE: received buffer too small (? bytes)"},
        {MSENOMEM, "MSENOMEM: can't allocate ? bytes"},
        {MSEVARBUF, "?"},
        {MSECONNECTFAILED,
         "The connection to the specified message server (? / ?) failed.\nPlease check the trace file of the "
         "message server\nPlease check hostname and/or service for typing errors\nPlease check whether a "
         "network "
         "filter has been activated (parameter ms/acl_file_int)\n"},
    };
    // Neighbouring cases have different codes, so each call writes a new record instead of keeping
    // the one before.
    for (const auto& c : cases) {
        MsIErrSet(&conn, c.code);
        EXPECT_EQ(ErrField(ERR_FLD_ERROR), c.text) << c.code;
        EXPECT_EQ(ErrField(ERR_FLD_RC), std::to_string(c.code));
    }
}

TEST_F(MsErrSet, PeersRecordStaysOnlyForItsOwnCode) {
    MS_CONNECTION conn;
    for (int code : {MSEWRONGSERVER, MSEREADFAILED}) {
        // Plays a record that came from the server: it is written under another location, and the
        // client's own location is restored before the client records its code.
        ErrSetMyLocation(u"peer host");
        ErrSet(u"MS (message handling interface, multithreaded)", 4, u"remote", 1, u"peer text",
               MSEWRONGSERVER, u"peer detail");
        ErrSetMyLocation(u"this host");
        MsIErrSet(&conn, code);
        // The peer's detail survives only when the client reports the same code; for the failed
        // read a new record with an empty detail takes its place.
        EXPECT_EQ(ErrField(ERR_FLD_DETAIL), code == MSEWRONGSERVER ? "peer detail" : "") << code;
        EXPECT_EQ(ErrField(ERR_FLD_RC), std::to_string(code));
    }
}

// For MSENILAYER the record names the NI component and carries the connection's last NI code, here
// -10 for a refused connect, instead of the MS code.
TEST_F(MsErrSet, NiLayerRecordsTheLastNiCode) {
    MS_CONNECTION conn;
    conn.last_ni_rc = NIECONN_REFUSED;
    MsIErrSet(&conn, MSENILAYER);
    EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "NI (network interface)");
    EXPECT_EQ(ErrField(ERR_FLD_RC), "-10");
    // Another component's record of the same number is not the client's.
    ErrSet(u"NI (network interface)", 40, u"", 0, u"ni text", MSEINVAL, u"");
    MsIErrSet(&conn, MSEINVAL);
    EXPECT_EQ(ErrField(ERR_FLD_COMPONENT), "MS (message handling interface, multithreaded)");
}

}  // namespace
