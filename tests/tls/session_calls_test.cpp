// The checks and rules of the session set-up, credential and parameter calls,
// one table each: roles and authentication types, target host names and the
// match parameter, starts that cannot run, credentials and bundles on
// sessions, reload and cache settings, the process-wide parameters with the
// SNI block list, session parameters, the default credential names, and the
// peer's chain as a client sees it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "ni/api/ni_calls.h"
#include "session_support.h"
#include "support/temp_dir.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_internal.h"
#include "tls/tls_session.h"

using namespace tlstest;
using vctest::P;
using vctest::Process;

namespace {

// Walks pairs of role and authentication type through VunSSLSessionInit and reads the made session
// through D(). The calls at the top must run before PkiLayer is built, because they expect the
// answer of a layer that has not been started; moved below it they would be judged by their
// arguments alone.
TEST(TlsSessionCalls, RolesAndAuthenticationTypes) {
    // The handle starts as a junk, non-null value so that the later comparison with nullptr proves
    // a write. Starting from nullptr, the test would also pass if a refused call left the caller's
    // handle alone.
    SSSL_HDL h = reinterpret_cast<SSSL_HDL>(8);
    EXPECT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, 0), SSSLERR_INIT_FIRST);
    EXPECT_EQ(h, nullptr);
    // The missing place for the handle is found before the state of the layer is looked at, so the
    // answer here is the argument error and not SSSLERR_INIT_FIRST as in the call above.
    EXPECT_EQ(VunSSLSessionInit(nullptr, SSSL_ROLE_CLIENT, 0), SSSLERR_FUNC_ARGS);
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // One row per combination. role_after is the role the session ends up with, which can differ
    // from the one asked for: role 1 with type 0 or 4 is stored as role 3, while role 1 with type
    // 3 or 5 stays 1. In refused rows role_after is 0 and is not read, because there is no session
    // to look into.
    struct Case {
        int role, auth, rc, role_after;
        const char* line;
    } cases[] = {
        {1, 0, 0, 3, nullptr},
        {1, 1, SSSLERR_BAD_AUTH_TYPE, 0, "(ROLE_CLIENT,AUTH_ASK_CLIENT_CERT) invalid combination"},
        {1, 2, SSSLERR_BAD_AUTH_TYPE, 0, "(ROLE_CLIENT,AUTH_REQUIRE_CLIENT_CERT) invalid combination"},
        {1, 3, 0, 1, nullptr},
        {1, 4, 0, 3, nullptr},
        {1, 5, 0, 1, nullptr},
        {2, 0, 0, 2, nullptr},
        {2, 1, 0, 2, nullptr},
        {2, 2, 0, 2, nullptr},
        {2, 3, SSSLERR_BAD_AUTH_TYPE, 0, "(ROLE_SERVER, AUTH_DEFAULT_CLIENT_CERT) invalid combination"},
        {2, 4, SSSLERR_BAD_AUTH_TYPE, 0, nullptr},
        {2, 5, SSSLERR_BAD_AUTH_TYPE, 0, nullptr},
        {3, 0, 0, 3, nullptr},
        {3, 1, SSSLERR_BAD_AUTH_TYPE, 0, "(ROLE_ANON_CLIENT,AUTH_ASK_CLIENT_CERT) invalid combination"},
        {3, 2, SSSLERR_BAD_AUTH_TYPE, 0, "(ROLE_ANON_CLIENT,AUTH_REQUIRE_CLIENT_CERT) invalid combination"},
        {3, 3, SSSLERR_BAD_AUTH_TYPE, 0, "(ROLE_ANON_CLIENT,AUTH_USE_CLIENT_CERT) invalid combination"},
        {3, 4, 0, 3, nullptr},
        {3, 5, SSSLERR_BAD_AUTH_TYPE, 0, nullptr},
        {1, 6, SSSLERR_BAD_AUTH_TYPE, 0, nullptr},
        {1, -1, SSSLERR_BAD_AUTH_TYPE, 0, nullptr},
        {4, 0, SSSLERR_BAD_ROLE, 0, nullptr},
        {0, 0, SSSLERR_BAD_ROLE, 0, nullptr},
    };
    // Each row gets its own trace and a fresh junk handle, so a line found or missing belongs to
    // this row, and a null handle after a refusal was written by this call and not left by the row
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.role) + "/" + std::to_string(c.auth));
        LayerTrace trace(1);
        h = reinterpret_cast<SSSL_HDL>(8);
        EXPECT_EQ(VunSSLSessionInit(&h, c.role, c.auth), c.rc);
        if (c.rc == 0) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(D(h)->role, c.role_after);
            EXPECT_EQ(D(h)->state, SSSL_STATE_READY);
            // A new session has no connection yet: the NI handle and the socket number both hold
            // their invalid values until VunSSLSetNiHdl or VunSSLSetSiSock gives it one.
            EXPECT_EQ(D(h)->ni_hdl, NI_INVALID_HDL);
            EXPECT_EQ(D(h)->si_sock.socketNo, -1);
            // No server verification is worth a warning where errors are seen.
            EXPECT_EQ(trace.Text().find("*** WARNING =>   Warning: SSSL_AUTH_SERVER_CERT_NO_VERIFY") !=
                          std::string::npos,
                      c.auth >= 4);
            EXPECT_EQ(VunSSLSessionDone(&h), 0);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_NE(trace.Text().find("<<- ERROR: VunSSLSessionInit()=="), std::string::npos)
                << trace.Text();
        }
        // Only the combinations named have a line.
        const size_t at = trace.Text().find(c.line != nullptr ? c.line : "invalid combination");
        // For a row without a line of its own the search used the common words "invalid
        // combination", so a message about some other pair would be caught too. Row {2, 4} shows
        // the case: it is refused with SSSLERR_BAD_AUTH_TYPE and yet must write no such line.
        EXPECT_EQ(at != std::string::npos, c.line != nullptr) << trace.Text();
    }
    // The refused rows count here as well: a call that fails after it has begun to build a session
    // has to release it, or the number of live handles stays above zero.
    EXPECT_EQ(VunISSLLiveHdlCount(), 0u);
}

// A role without a default credential: its session is refused (-31) and
// released, or, when the layer waits for the sessions' own credentials, made
// in state 1, where a start answers -86.
TEST(TlsSessionCalls, ARoleWithoutItsDefaultCredential) {
    // The session gets a real connected socket, so that the start further down has nothing left to
    // complain of but the credential.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SI_SOCK s = Sock(fds[0], AF_UNIX);
    // The two passes differ only in the last argument of PkiLayer. The layer is built anew inside
    // the loop, so the second pass does not inherit settings or sessions from the first.
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "waits" : "refuses");
        PkiLayer layer("", "client.pse", "anon.pse", wait);
        ASSERT_EQ(layer.rc(), 0);
        LayerTrace trace(1);
        SSSL_HDL h = reinterpret_cast<SSSL_HDL>(8);
        EXPECT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT),
                  wait ? 0 : SSSLERR_ROLE_NOT_AVAIL);
        if (wait) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(D(h)->state, SSSL_STATE_NO_CRED);
            // The socket has to be set before the start. Without a connection a start answers
            // SSSLERR_NEED_NI_HDL, which would hide the missing credential this branch is about.
            ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
            EXPECT_EQ(VunSSLSessionStart(h), SSSLERR_MISSING_SESSION_CRED);
            EXPECT_EQ(VunSSLSessionDone(&h), 0);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_NE(trace.Text().find("<<- ERROR: VunSSLSessionInit()==SSSLERR_ROLE_NOT_AVAIL\n"),
                      std::string::npos)
                << trace.Text();
        }
        // Counted while the layer still lives, so a zero is owed to VunSSLSessionInit and
        // VunSSLSessionDone themselves and not to the clean-up when the layer goes out of scope.
        EXPECT_EQ(VunISSLLiveHdlCount(), 0u);
    }
    close(fds[0]);
    close(fds[1]);
}

// Uses one client and one server session side by side, because both calls belong to clients: the
// same valid arguments that the client takes are answered with SSSLERR_CLIENT_ONLY on the server.
// The client is not started, so its stored values can be read back at once through D().
TEST(TlsSessionCalls, TargetHostAndMatchParameter) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_HDL client = nullptr, server = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    EXPECT_EQ(VunSSLSetTargetHostname(client, nullptr), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLSetTargetHostname(client, u""), SSSLERR_FUNC_ARGS);
    // A name made of dots alone is treated like an empty one, as an argument error, although a
    // trailing dot behind a real name is accepted by the next call.
    EXPECT_EQ(VunSSLSetTargetHostname(client, u"..."), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLSetTargetHostname(client, u"host.test."), 0);
    EXPECT_EQ(Narrow(D(client)->target_hostname), "host.test.");
    // The trailing dot is kept and counted: "host.test" has 9 characters, and with its dot the
    // stored length is 10.
    EXPECT_EQ(D(client)->target_hostname_len, 10u);
    EXPECT_EQ(VunSSLSetTargetHostname(server, u"host.test"), SSSLERR_CLIENT_ONLY);
    // The word is compared without regard to case, but as a whole. The calls below pin down both
    // ends of that rule: "NONEX" begins with the word and "NON" is a beginning of it, and both are
    // refused as SSSLERR_BAD_MATCH_TYPE.
    for (const char16_t* none : {u"none", u"NoNe", u"NONE"}) {
        EXPECT_EQ(VunSSLTargetMatchParam(client, none), 0);
    }
    EXPECT_EQ(D(client)->no_target_match, 1);
    // These refusals leave the setting made above as it was tested, and they use two codes: a text
    // that is not the known word is a bad match type, while an empty or missing text is an
    // argument error.
    EXPECT_EQ(VunSSLTargetMatchParam(client, u"NONEX"), SSSLERR_BAD_MATCH_TYPE);
    EXPECT_EQ(VunSSLTargetMatchParam(client, u"NON"), SSSLERR_BAD_MATCH_TYPE);
    EXPECT_EQ(VunSSLTargetMatchParam(client, u""), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLTargetMatchParam(client, nullptr), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLTargetMatchParam(server, u"NONE"), SSSLERR_CLIENT_ONLY);
    // The value 12 is no address of a session, and reading memory there would end the process. The
    // handle therefore has to be refused by its value before anything is read through it.
    EXPECT_EQ(VunSSLTargetMatchParam(reinterpret_cast<SSSL_HDL>(12), u"NONE"), SSSLERR_BAD_SSSL_HDL);
    VunSSLSessionDone(&client);
    VunSSLSessionDone(&server);
}

// Takes one client session through the things a start needs, one at a time: a place for the I/O
// state, a connection, a target host name and a credential. Each refusal is provoked while the
// earlier needs are met, and the second half shows what the set-up calls answer once the handshake
// is running.
TEST(TlsSessionCalls, StartsThatCannotRun) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // The odd starting value makes the later comparison with 0 meaningful: a refused start still
    // clears the caller's I/O state.
    unsigned io = 7;
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    {
        // Each refusal names flags and time-out, without an I/O state.
        LayerTrace trace(1);
        // No connection is set at this point either, so the argument error shows that the missing
        // pointer for the I/O state is found before the missing connection.
        EXPECT_EQ(VunSSLSessionStartNB(h, 0x2001, 7, nullptr), SSSLERR_FUNC_ARGS);
        EXPECT_EQ(VunSSLSessionStartNB(h, 0x11, -1, &io), SSSLERR_NEED_NI_HDL);
        const std::string text = trace.Text();
        // The texts come in pairs, the return code and then the arguments of the same call. Flags
        // are written as eight hexadecimal digits and the time-out as a signed decimal, so 0x2001
        // and 7 read as fl=00002001, timeout=7.
        for (const char* line :
             {")==SSSLERR_FUNC_ARGS\n", "    in: text  = \"fl=00002001, timeout=7\"\n",
              ")==SSSLERR_NEED_NI_HDL\n", "    in: text  = \"fl=00000011, timeout=-1\"\n"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        }
    }
    EXPECT_EQ(io, 0u);
    EXPECT_EQ(VunSSLSessionStart(h), SSSLERR_NEED_NI_HDL);
    // A descriptor of -1 and a null pointer are refused with the same code, and the session stays
    // without a connection, so the socket set further down is the first it takes.
    SI_SOCK bad{-1, AF_INET, SOCK_STREAM, 0};
    EXPECT_EQ(VunSSLSetSiSock(h, &bad), SSSLERR_BAD_SI_SOCK);
    EXPECT_EQ(VunSSLSetSiSock(h, nullptr), SSSLERR_BAD_SI_SOCK);
    int fds[2];
    // A connected pair whose second end is neither read nor written here. The client can send its
    // first message into it, but no answer comes back, and that is what later leaves the handshake
    // waiting for a read.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SI_SOCK s = Sock(fds[0], AF_UNIX);
    ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
    EXPECT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), SSSLERR_MISSING_TARGET_HOSTNAME);
    // A failed credential call makes a ready session unstartable.
    EXPECT_EQ(VunSSLSetSessionCredential(h, u"/nonexistent/none.pse"), SSSLERR_PSE_NOT_EXISTING);
    // The session had a usable default credential before the failed call, and it does not fall
    // back to it: the state goes from ready to without a credential until a later credential call
    // succeeds.
    EXPECT_EQ(D(h)->state, SSSL_STATE_NO_CRED);
    // With the host name in place the credential is the one thing still missing, so the next
    // answer cannot be owed to the name.
    ASSERT_EQ(VunSSLSetTargetHostname(h, u"localhost"), 0);
    EXPECT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), SSSLERR_MISSING_SESSION_CRED);
    // A successful one makes it startable again.
    const std::u16string anon = W(P("anon.pse"));
    EXPECT_EQ(VunSSLSetSessionCredential(h, U(anon)), 0);
    EXPECT_EQ(D(h)->state, SSSL_STATE_READY);
    {
        // A step that would block names the I/O state it waits for; the
        // no-flush flag is not kept.
        LayerTrace trace(2);
        // The time-out of 0 makes the step return as soon as it would have to wait. The io value
        // shown as (HS)R stands for the two bits tested next, handshake and need-read, and 0x11 is
        // what remains of the flags once SSSL_NBF_NO_FLUSH is taken out.
        EXPECT_EQ(VunSSLSessionStartNB(h, SSSL_NBF_NO_FLUSH | 0x11, 0, &io), SSSLRC_EWOULDBLOCK);
        EXPECT_EQ(io, SSSL_IO_HANDSHAKE | SSSL_IO_NEED_READ);
        EXPECT_EQ(D(h)->io_flags, 0x11u);
        EXPECT_EQ(D(h)->state, SSSL_STATE_HANDSHAKE);
        const std::string text = trace.Text();
        EXPECT_NE(text.find("    in: text  = \"fl=00000011, timeout=0, io=(HS)R\"\n"), std::string::npos)
            << text;
    }
    // The session is now in the handshake state, so a further start with flags 0 is refused
    // instead of beginning a second handshake on the same connection.
    EXPECT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), SSSLERR_SESSION_ALREADY_STARTED);
    CRED_HDL cred = nullptr;
    // The credential of a session can be asked for only once the handshake is done; a running
    // handshake still counts as not started here. The next call shows that a missing output
    // pointer is found before that state is looked at.
    EXPECT_EQ(VunSSLGetSessionCredHdl(h, &cred), SSSLERR_SESSION_NOT_STARTED);
    EXPECT_EQ(VunSSLGetSessionCredHdl(h, nullptr), SSSLERR_FUNC_ARGS);
    // Set-up calls after the start: the name is checked first, the state
    // before the role of a bundle.
    EXPECT_EQ(VunSSLSetSessionCredential(h, u""), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLSetSessionCredential(h, nullptr), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLSetSessionCredential(h, U(anon)), SSSLERR_SESSION_ALREADY_STARTED);
    CRED_BUNDLE* bundle = nullptr;
    // The bundle is built from the default server credential for the one call below that is to
    // refuse it. Since that call takes no hold on it, the test still owns the bundle and has to
    // release it itself.
    ASSERT_EQ(
        VunSSLAddCredHdlToCredBundle(kelmssl_default_cred(SSSL_ROLE_SERVER), u"", &bundle, nullptr, nullptr),
        0);
    EXPECT_EQ(VunSSLSetSessionCredBundle(h, bundle), SSSLERR_SESSION_ALREADY_STARTED);
    EXPECT_EQ(VunSSLReleaseCredBundle(&bundle), 0);
    EXPECT_EQ(VunSSLSetTargetHostname(h, u"other"), SSSLERR_SESSION_ALREADY_STARTED);
    EXPECT_EQ(VunSSLSetSiSock(h, &s), SSSLERR_SESSION_ALREADY_STARTED);
    EXPECT_EQ(VunSSLSetSessionCredHdl(h, kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT)),
              SSSLERR_SESSION_ALREADY_STARTED);
    // The blocking type follows the same rule as the connection, the name and the credentials: it
    // is fixed when the handshake starts.
    EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_BLOCKING_TYPE, 1, nullptr),
              SSSLERR_SESSION_ALREADY_STARTED);
    VunSSLSessionDone(&h);
    close(fds[0]);
    close(fds[1]);
}

// Each set-up, start, end and error call refuses a stopped layer (-6), a
// pointer that is no session (-14) and, where it sets up, a started session
// (-18); an end without a place for the handle is -5 even before the start.
TEST(TlsSessionCalls, CallsThatRefuseTheLayerTheHandleOrTheState) {
    // Runs one table of calls three times: before the layer is started, with a pointer that is no
    // session, and on a session whose handshake is under way. The column "started" is used by the
    // third pass alone; the first two expect the same code from all rows.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SI_SOCK s = Sock(fds[0], AF_UNIX);
    const unsigned char byte = 0x16;
    unsigned io = 7;
    int taken = 5;
    int code = 9;
    const VUN_UTF16* name = nullptr;
    const VUN_UTF16* detail = nullptr;
    // The calls capture the outputs by reference. That lets each pass set them to odd values
    // before a row runs and read afterwards what the call wrote into them, even though the calls
    // themselves are stored in a table.
    struct Case {
        const char* call;
        std::function<int(SSSL_HDL)> run;
        int started;  // the answer on a session whose handshake runs
    } cases[] = {
        {"SetSiSock", [&](SSSL_HDL h) { return VunSSLSetSiSock(h, &s); }, SSSLERR_SESSION_ALREADY_STARTED},
        {"SetNiHdl", [](SSSL_HDL h) { return VunSSLSetNiHdl(h, 5); }, SSSLERR_SESSION_ALREADY_STARTED},
        {"SetTargetHostname", [](SSSL_HDL h) { return VunSSLSetTargetHostname(h, u"host.test"); },
         SSSLERR_SESSION_ALREADY_STARTED},
        {"TargetMatchParam", [](SSSL_HDL h) { return VunSSLTargetMatchParam(h, u"NONE"); },
         SSSLERR_SESSION_ALREADY_STARTED},
        {"SessionStart", [](SSSL_HDL h) { return VunSSLSessionStart(h); }, SSSLERR_SESSION_ALREADY_STARTED},
        {"SessionStartNB", [&](SSSL_HDL h) { return VunSSLSessionStartNB(h, 0, 0, &io); },
         SSSLERR_SESSION_ALREADY_STARTED},
        {"PrefillReadBuffer", [&](SSSL_HDL h) { return VunSSLPrefillReadBuffer(h, &byte, 1, &taken); },
         SSSLERR_SESSION_ALREADY_STARTED},
        {"SessionLastError",
         [&](SSSL_HDL h) { return VunSSLSessionLastError(h, &code, &name, nullptr, &detail, nullptr); }, 0},
    };
    // What the last-error call hands back when there is no session to ask: the code 0, the name
    // "<?>" and an empty detail. The outputs are written in that case too, so a caller that prints
    // them without looking at the return code finds valid texts.
    const auto outs_cleared = [&] {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Narrow(name), "<?>");
        EXPECT_EQ(Narrow(detail), "");
    };
    // Aligned like a real descriptor, readable and filled with zeros, so a refusal cannot be put
    // down to a bad alignment or an unreadable address: the call has to notice that these bytes
    // are no session.
    alignas(8) unsigned char not_a_session[64] = {};
    const auto stranger = static_cast<SSSL_HDL>(not_a_session);
    SSSL_HDL h = stranger;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // All outputs are reset for each row, because the rows share them; a value cleared by one
        // row would otherwise count as cleared by the next.
        io = 7, taken = 5, code = 9, name = detail = nullptr;
        EXPECT_EQ(c.run(stranger), SSSLERR_INIT_FIRST);
        const std::string call = c.call;
        if (call == "PrefillReadBuffer") {
            // The number of bytes taken is set to 0 on a refusal, so a caller that goes on with
            // the rest of its data by this count does not skip bytes that were not stored.
            EXPECT_EQ(taken, 0);
        } else if (call == "SessionLastError") {
            outs_cleared();
        }
    }
    // The order of the two checks shows in the pair of calls: with a handle given the stopped
    // layer is reported, without a place for the handle the argument error comes first. The
    // non-blocking end below keeps the same order.
    EXPECT_EQ(VunSSLSessionDone(&h), SSSLERR_INIT_FIRST);
    EXPECT_EQ(VunSSLSessionDone(nullptr), SSSLERR_FUNC_ARGS);
    io = 7;
    EXPECT_EQ(VunSSLSessionDoneNB(&h, 0, 0, &io), SSSLERR_INIT_FIRST);
    EXPECT_EQ(io, 0u);
    io = 7;
    // The I/O state is cleared even when the call fails for its other argument, as it was in the
    // refusal by the stopped layer just before.
    EXPECT_EQ(VunSSLSessionDoneNB(nullptr, 0, 0, &io), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(io, 0u);

    // The layer is started only now, since everything above relies on its absence. From here on
    // the same stranger pointer is refused for what it is and no longer for the missing layer.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        io = 7, taken = 5, code = 9, name = detail = nullptr;
        EXPECT_EQ(c.run(stranger), SSSLERR_BAD_SSSL_HDL);
        if (std::string(c.call) == "SessionLastError") outs_cleared();
    }
    EXPECT_EQ(VunSSLSessionDone(&h), SSSLERR_BAD_SSSL_HDL);
    // A refused end leaves the caller's handle as it was, unlike a refused VunSSLSessionInit,
    // which sets it to null. The caller can still see which value was wrong.
    EXPECT_EQ(h, stranger);
    EXPECT_EQ(VunSSLSessionDoneNB(&h, 0, 0, nullptr), SSSLERR_BAD_SSSL_HDL);
    EXPECT_EQ(VunSSLSessionDone(nullptr), SSSLERR_FUNC_ARGS);

    // The blocking start's own checks, in their order.
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    // The socket is set first and the credential is then made to fail while the host name is
    // missing too. The two answers that follow give the order: the credential is complained of
    // before the name, and the refused starts leave the session ready for another try.
    ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
    EXPECT_EQ(VunSSLSetSessionCredential(h, u"/nonexistent/none.pse"), SSSLERR_PSE_NOT_EXISTING);
    EXPECT_EQ(VunSSLSessionStart(h), SSSLERR_MISSING_SESSION_CRED);
    const std::u16string anon = W(P("anon.pse"));
    ASSERT_EQ(VunSSLSetSessionCredential(h, U(anon)), 0);
    EXPECT_EQ(VunSSLSessionStart(h), SSSLERR_MISSING_TARGET_HOSTNAME);
    EXPECT_EQ(D(h)->state, SSSL_STATE_READY);
    ASSERT_EQ(VunSSLSetTargetHostname(h, u"localhost"), 0);
    // Brings the session into the handshake state that the third pass needs; the other end of the
    // pair stays silent, so it remains there.
    ASSERT_EQ(VunSSLSessionStartNB(h, 0, 0, &io), SSSLRC_EWOULDBLOCK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The last-error call is the one row that answers 0 here, since asking for an error is
        // allowed in this state. The others refuse without side effects, which the three
        // comparisons after the loop confirm: the state, the match setting and the name are those
        // from before the table ran.
        EXPECT_EQ(c.run(h), c.started);
    }
    EXPECT_EQ(D(h)->state, SSSL_STATE_HANDSHAKE);
    EXPECT_EQ(D(h)->no_target_match, 0);
    EXPECT_EQ(Narrow(D(h)->target_hostname), "localhost");
    VunSSLSessionDone(&h);  // the peer never answered: the code says so, the handle is gone
    EXPECT_EQ(h, nullptr);
    close(fds[0]);
    close(fds[1]);
}

// Follows credentials from their creation to their release. First handles are made by name, then
// they are given to a client and a server session, then a bundle replaces the server's credential,
// and the reference counts of contexts and bundle are watched until the sessions end. The steps
// build on each other and cannot be reordered.
TEST(TlsSessionCalls, CredentialsOnSessions) {
    // The missing output pointer is not what is reported: this call looks at the layer before its
    // arguments, the other way round from VunSSLSessionInit.
    EXPECT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, -1, -1, nullptr),
              SSSLERR_INIT_FIRST);
    CRED_HDL cred = nullptr;
    EXPECT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, -1, -1, &cred),
              SSSLERR_INIT_FIRST);
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        // The exit line names the settings; the handle only once there is one.
        LayerTrace trace(2);
        // The refused role makes the call fail with its settings already known, so the exit line
        // can show them. Missing suites are written as an empty text, and the line ends after the
        // lifetime because no handle exists.
        EXPECT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", 0, nullptr, -1, -1, &cred), SSSLERR_BAD_ROLE);
        const std::string text = trace.Text();
        EXPECT_NE(
            text.find("    in: text  = \"cred_name=\"**DEFAULT**\", csuites=\"\", csize=-1, cltime=-1\"\n"),
            std::string::npos)
            << text;
    }
    {
        LayerTrace trace(2);
        CRED_HDL made = nullptr;
        ASSERT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, -1, -1, &made), 0);
        // The handle is written as plain hexadecimal digits without a leading 0x, behind the two
        // cache settings, so the expected text is built with %lx from the address just returned.
        char shown[64];
        std::snprintf(shown, sizeof shown, "csize=-1, cltime=-1, cred_hdl=%lx\"\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(made)));
        EXPECT_NE(trace.Text().find(shown), std::string::npos) << shown << "\n" << trace.Text();
    }
    EXPECT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", 4, nullptr, -1, -1, &cred), SSSLERR_BAD_ROLE);
    EXPECT_EQ(VunSSLCreateCredHdl(u"", SSSL_ROLE_SERVER, nullptr, -1, -1, &cred), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLCreateCredHdl(nullptr, SSSL_ROLE_SERVER, nullptr, -1, -1, &cred), SSSLERR_FUNC_ARGS);
    // "**DEFAULT**" twice: the default handle itself; with own settings a new one.
    CRED_HDL a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, -1, -1, &a), 0);
    ASSERT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, -1, -1, &b), 0);
    // Without settings of its own the name gives the shared default handle, so two callers get the
    // same pointer. A setting such as the cache size of 100 below must not change that shared
    // credential, and so a separate one is made for it.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, kelmssl_default_cred(SSSL_ROLE_SERVER));
    ASSERT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, 100, -1, &c), 0);
    EXPECT_NE(c, a);
    // A CLIENT naming the anonymous PSE gets the anonymous credential.
    const std::u16string anon = W(P("anon.pse"));
    CRED_HDL anonymous = nullptr;
    ASSERT_EQ(VunSSLCreateCredHdl(U(anon), SSSL_ROLE_CLIENT, nullptr, -1, -1, &anonymous), 0);
    EXPECT_EQ(anonymous, kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT));
    EXPECT_EQ(static_cast<SSSL_CRED_ENTRY*>(anonymous)->role, SSSL_ROLE_ANONYMOUS_CLIENT);
    // An anonymous client naming the anonymous PSE gets it too, naming the client PSE a new one;
    // own suites make a new one as well.
    CRED_HDL again = nullptr, other = nullptr, with_suites = nullptr;
    ASSERT_EQ(VunSSLCreateCredHdl(U(anon), SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, -1, -1, &again), 0);
    EXPECT_EQ(again, anonymous);
    const std::u16string client_pse = W(P("client.pse"));
    // The client PSE is also the file behind a default credential, but of another role. The result
    // is neither of the two default handles: the file name alone does not decide, the role has to
    // fit as well.
    ASSERT_EQ(VunSSLCreateCredHdl(U(client_pse), SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, -1, -1, &other), 0);
    EXPECT_NE(other, anonymous);
    EXPECT_NE(other, kelmssl_default_cred(SSSL_ROLE_CLIENT));
    {
        // A new credential's suites are shown from level 2 on.
        LayerTrace shown(2);
        ASSERT_EQ(VunSSLCreateCredHdl(U(anon), SSSL_ROLE_ANONYMOUS_CLIENT, u"HIGH", -1, -1, &with_suites), 0);
        EXPECT_NE(shown.Text().find("  The AnonClient SSL_CTX provides these "), std::string::npos)
            << shown.Text();
    }
    ASSERT_NE(with_suites, nullptr);
    EXPECT_NE(with_suites, anonymous);

    SSSL_HDL client = nullptr, server = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_SRVCERT_NO_VERIFY), 0);
    ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    // Handles not in the list: NULL, misaligned (a multiple of 4 only), foreign.
    auto* entry = static_cast<SSSL_CRED_ENTRY*>(a);
    // Aligned memory that belongs to the test and to no credential. The misaligned handle in the
    // list beside it points into a real credential, so nearness to a valid entry must not be
    // enough either.
    long foreign[4] = {};
    for (CRED_HDL bad :
         {static_cast<CRED_HDL>(nullptr), reinterpret_cast<CRED_HDL>(reinterpret_cast<char*>(entry) + 4),
          static_cast<CRED_HDL>(foreign)}) {
        EXPECT_EQ(VunSSLSetSessionCredHdl(client, bad), SSSLERR_BAD_CRED_HDL);
    }
    EXPECT_EQ(D(client)->state, SSSL_STATE_READY);  // refused by the checks: unchanged
    // A server takes only server credentials; the failed attempt leaves it unstartable.
    EXPECT_EQ(VunSSLSetSessionCredHdl(server, anonymous), SSSLERR_CRED_ROLE_MISMATCH);
    EXPECT_EQ(D(server)->state, SSSL_STATE_NO_CRED);
    // An anonymous credential makes the client anonymous, without verification kept.
    LayerTrace trace(2);
    // The client was made with SSSL_AUTH_SRVCERT_NO_VERIFY. The anonymous role does not know that
    // type, so role and type have to change together; changing the role alone would leave a pair
    // that VunSSLSessionInit refuses.
    EXPECT_EQ(VunSSLSetSessionCredHdl(client, anonymous), 0);
    EXPECT_EQ(D(client)->role, SSSL_ROLE_ANONYMOUS_CLIENT);
    EXPECT_EQ(D(client)->auth_type, SSSL_AUTH_ANON_SRVCERT_NO_VERIFY);
    EXPECT_NE(trace.Text().find("ROLE_ANON_CLIENT cred_hdl forces AUTH_ANON_SRVCERT_NO_VERIFY session"),
              std::string::npos);
    // Bundles: servers only, checked, and no blocking mode 2 with one.
    CRED_BUNDLE* bundle = nullptr;
    // A null bundle variable makes the call create the bundle and store its address there. Later
    // additions pass the same variable and so go into the bundle that exists.
    ASSERT_EQ(VunSSLAddCredHdlToCredBundle(a, u"", &bundle, nullptr, nullptr), 0);
    EXPECT_EQ(VunSSLAddCredHdlToCredBundle(anonymous, u"x.test", &bundle, nullptr, nullptr),
              SSSLERR_SERVER_ONLY);
    EXPECT_EQ(VunSSLAddCredHdlToCredBundle(a, u"x.test", nullptr, nullptr, nullptr), SSSLERR_FUNC_ARGS);
    // A misaligned handle or bundle is refused, and the outputs read -1.
    int match = 5;
    long lifetime = 5;
    // The two outputs start at 5, so the -1 they read afterwards was written by the refused call.
    // A caller can thus tell "no answer" from a real match of 0 or a real lifetime.
    EXPECT_EQ(VunSSLAddCredHdlToCredBundle(reinterpret_cast<CRED_HDL>(reinterpret_cast<char*>(entry) + 4),
                                           u"x.test", &bundle, &match, &lifetime),
              SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(match, -1);
    EXPECT_EQ(lifetime, -1);
    CRED_BUNDLE* misaligned = reinterpret_cast<CRED_BUNDLE*>(reinterpret_cast<char*>(bundle) + 4);
    EXPECT_EQ(VunSSLAddCredHdlToCredBundle(a, u"x.test", &misaligned, &match, &lifetime),
              SSSLERR_BAD_CRED_BUNDLE);
    EXPECT_EQ(VunSSLReleaseCredBundle(nullptr), SSSLERR_FUNC_ARGS);
    // The address of the variable and the bundle in it are judged apart: a null address is an
    // argument error, while a variable holding a shifted or null bundle is a bad bundle.
    EXPECT_EQ(VunSSLReleaseCredBundle(&misaligned), SSSLERR_BAD_CRED_BUNDLE);
    EXPECT_EQ(VunSSLSetSessionCredBundle(client, bundle), SSSLERR_SERVER_ONLY);
    EXPECT_EQ(VunSSLSetSessionCredBundle(server, reinterpret_cast<CRED_BUNDLE*>(foreign)),
              SSSLERR_BAD_CRED_BUNDLE);
    // The bundle replaces the credential the server had: its context is let go.
    ASSERT_EQ(VunSSLSetSessionCredHdl(server, a), 0);
    const SSSL_CTX_REC* server_ctx = static_cast<SSSL_CRED_ENTRY*>(a)->context;
    // The count is read after the session has taken its hold on the context, so giving the bundle
    // must bring it down by one. If the count were 4 here, it would have to be 3 afterwards.
    const int64_t server_holders = server_ctx->ref_count;
    ASSERT_EQ(TlsBindingRecord(D(server))->context, server_ctx);
    EXPECT_EQ(VunSSLSetSessionCredBundle(server, bundle), 0);
    // The name goes together with the context, since the session does not own it but points at the
    // name of the context it took. Keeping it would leave a pointer into a context on which the
    // session no longer has a hold.
    EXPECT_EQ(TlsBindingRecord(D(server))->context, nullptr);
    EXPECT_EQ(TlsBindingRecord(D(server))->pse_name, nullptr);
    EXPECT_EQ(D(server)->cred_hdl, nullptr);
    EXPECT_EQ(server_ctx->ref_count, server_holders - 1);
    EXPECT_EQ(D(server)->state, SSSL_STATE_READY);
    // Giving a bundle moves the session to the new blocking mode, because the old one cannot work
    // with a bundle. The calls below find that mode 1 is accepted while 2 and 0 are refused, and
    // that the refusal of 0 adds no second line.
    EXPECT_EQ(D(server)->block_mode, SSSL_BLOCKMODE_NEW);
    // Only mode 2 with a bundle has its error line.
    const std::string impossible = "  Session is using CredBundle -- OLD Blocking mode impossible!";
    EXPECT_EQ(VunSSLSetSessionParam(server, SSSL_SPARAM_BLOCKING_TYPE, 2, nullptr),
              SSSLERR_BLOCKMODE_MISMATCH);
    EXPECT_EQ(Occurrences(trace.Text(), impossible), 1) << trace.Text();
    EXPECT_EQ(VunSSLSetSessionParam(server, SSSL_SPARAM_BLOCKING_TYPE, 1, u"given text"), 0);
    EXPECT_NE(trace.Text().find("given text"), std::string::npos) << trace.Text();
    EXPECT_EQ(VunSSLSetSessionParam(server, SSSL_SPARAM_BLOCKING_TYPE, 0, nullptr),
              SSSLERR_BLOCKMODE_MISMATCH);
    EXPECT_EQ(Occurrences(trace.Text(), impossible), 1) << trace.Text();
    // The owner's release leaves the session's reference; the session's end frees the bundle.
    const CRED_BUNDLE* owned = bundle;
    // There are two holds on the bundle now, the owner's and the session's. The release ends the
    // first and clears the owner's variable, which is why the address was copied before: through
    // the copy the bundle can still be shown to be valid.
    EXPECT_EQ(VunSSLReleaseCredBundle(&bundle), 0);
    EXPECT_EQ(bundle, nullptr);
    EXPECT_NE(D(server)->cred_bundle, nullptr);
    EXPECT_EQ(VunISSLCheckBundle(owned), 0);
    EXPECT_EQ(VunSSLReleaseCredBundle(&bundle), SSSLERR_BAD_CRED_BUNDLE);
    {
        // A bundle its owner released is no longer given to a session; the
        // attempt still leaves the blocking engine, and the session keeps its
        // credential and its state.
        SSSL_HDL late = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&late, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
        // The mode is confirmed as old beforehand, since the point of the block is a change that
        // survives a failure: the switch of the blocking mode happens before the bundle is judged,
        // whereas credential and state are left alone.
        ASSERT_EQ(D(late)->block_mode, SSSL_BLOCKMODE_OLD);
        const CRED_HDL own = D(late)->cred_hdl;
        EXPECT_EQ(VunSSLSetSessionCredBundle(late, const_cast<CRED_BUNDLE*>(owned)), SSSLERR_BAD_CRED_BUNDLE);
        EXPECT_EQ(D(late)->cred_bundle, nullptr);
        EXPECT_EQ(D(late)->block_mode, SSSL_BLOCKMODE_NEW);
        EXPECT_EQ(D(late)->state, SSSL_STATE_READY);
        EXPECT_EQ(D(late)->cred_hdl, own);
        VunSSLSessionDone(&late);
    }
    // The session's end gives back its hold on the credential's context.
    const SSSL_CTX_REC* held = static_cast<SSSL_CRED_ENTRY*>(anonymous)->context;
    // Read just before the client ends, so the difference of one is due to this session, whatever
    // other sessions or credentials still hold the context.
    const int64_t holders = held->ref_count;
    VunSSLSessionDone(&client);
    EXPECT_EQ(held->ref_count, holders - 1);
    VunSSLSessionDone(&server);
    // The owner let go earlier and the session held the last reference, so its end removes the
    // bundle and the same address is no longer accepted as one.
    EXPECT_EQ(VunISSLCheckBundle(owned), SSSLERR_BAD_CRED_BUNDLE);
    // A client's own certificate is dropped, a skipped verification kept, each
    // with its line of level 2; no certificate stays so quietly.
    const struct {
        SSSL_AUTH_T auth, forced;
        const char* line;
    } forcing[] = {
        {SSSL_AUTH_USE_CLIENT_CERT, SSSL_AUTH_NO_CLIENT_CERT, "forces AUTH_NO_CLIENT_CERT session\n"},
        {SSSL_AUTH_SRVCERT_NO_VERIFY, SSSL_AUTH_ANON_SRVCERT_NO_VERIFY,
         "forces AUTH_ANON_SRVCERT_NO_VERIFY session\n"},
        {SSSL_AUTH_NO_CLIENT_CERT, SSSL_AUTH_NO_CLIENT_CERT, nullptr},
    };
    // Each row runs at level 2 and at level 1. The change of role and type must be the same in
    // both, because only the line about it depends on the trace level. The trace is opened after
    // the session is made, so the text holds nothing but the credential call.
    for (const auto& f : forcing) {
        for (const int level : {2, 1}) {
            SSSL_HDL other = nullptr;
            ASSERT_EQ(VunSSLSessionInit(&other, SSSL_ROLE_CLIENT, f.auth), 0);
            LayerTrace forced(level);
            EXPECT_EQ(VunSSLSetSessionCredHdl(other, anonymous), 0);
            EXPECT_EQ(D(other)->role, SSSL_ROLE_ANONYMOUS_CLIENT);
            EXPECT_EQ(D(other)->auth_type, f.forced);
            const std::string text = forced.Text();
            if (f.line != nullptr) {
                EXPECT_EQ(
                    text.find(std::string("  ROLE_ANON_CLIENT cred_hdl ") + f.line) != std::string::npos,
                    level == 2)
                    << text;
            }
            // The second search uses the bare word "forces", which catches a line with a wrong
            // type as well. It covers the two silent cases: a row that needs no change, and the
            // lower level.
            if (f.line == nullptr || level == 1) {
                EXPECT_EQ(text.find("forces"), std::string::npos) << text;
            }
            VunSSLSessionDone(&other);
        }
    }
}

// Credentials named by PSE file: a server takes only the default server
// PSE; a client's default and anonymous PSEs give the default credentials,
// the anonymous ones and a tenant's anonymous PSE make the client anonymous.
TEST(TlsSessionCalls, SessionCredentialsByName) {
    // Names PSE files to sessions of both roles and reads from the session how the name was
    // understood. A tenant's anonymous PSE is recognised by its file name and not by its content:
    // the rows vary the name while the file is a copy of the common anonymous PSE or does not
    // exist.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    vuntest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string tenant = dir.file("VUNSSLD_ANONYMt01.pse");
    std::filesystem::copy_file(P("anon.pse"), tenant);
    // The columns with "after" give the role and type the session is left with, for failures too,
    // since a recognised tenant name changes them before the file is opened. A null line means
    // that the trace is not judged for that row, not that it must be empty.
    struct Row {
        const char* name;
        int role, auth;
        std::string pse;
        int rc, role_after, auth_after;
        const char* line;
    } rows[] = {
        {"server default", SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT, P("server.pse"), 0, SSSL_ROLE_SERVER,
         SSSL_AUTH_NO_CLIENT_CERT, "KelmSSL_SetSessionCred(): request for default server credentials\n"},
        {"server other", SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT, P("client.pse"),
         SSSLERR_NOT_IMPLEMENTED_SERVER, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT, nullptr},
        {"client default", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT, P("client.pse"), 0, SSSL_ROLE_CLIENT,
         SSSL_AUTH_USE_CLIENT_CERT, "KelmSSL_SetSessionCred(): request for default client credentials\n"},
        {"client anonymous", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT, P("anon.pse"), 0,
         SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_AUTH_NO_CLIENT_CERT,
         "KelmSSL_SetSessionCred(): request for anonymous credentials\n"},
        {"client anonymous unverified", SSSL_ROLE_CLIENT, SSSL_AUTH_SRVCERT_NO_VERIFY, P("anon.pse"), 0,
         SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_AUTH_ANON_SRVCERT_NO_VERIFY, nullptr},
        {"tenant anonymous", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT, tenant, 0,
         SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_AUTH_NO_CLIENT_CERT,
         "KelmSSL_SetSessionCred(): tenant-specific anonymous PSE \""},
        {"tenant name too short", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT,
         dir.file("VUNSSLD_ANONYMt1.pse"), SSSLERR_PSE_NOT_EXISTING, SSSL_ROLE_CLIENT,
         SSSL_AUTH_USE_CLIENT_CERT, nullptr},
        // A tenant's PSE that cannot be opened: the session stays anonymous
        // with the type that goes with it, each of the two adjusted.
        {"tenant missing", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT, dir.file("VUNSSLD_ANONYMt09.pse"),
         SSSLERR_PSE_NOT_EXISTING, SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_AUTH_NO_CLIENT_CERT,
         "KelmSSL_SetSessionCred(): tenant-specific anonymous PSE \""},
        {"tenant missing unverified", SSSL_ROLE_CLIENT, SSSL_AUTH_SRVCERT_NO_VERIFY,
         dir.file("VUNSSLD_ANONYMt09.pse"), SSSLERR_PSE_NOT_EXISTING, SSSL_ROLE_ANONYMOUS_CLIENT,
         SSSL_AUTH_ANON_SRVCERT_NO_VERIFY, nullptr},
        // The tenant's file name counts after either separator, not after
        // any other character.
        {"tenant after backslash", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT, "t\\VUNSSLD_ANONYMt09.pse",
         SSSLERR_PSE_NOT_EXISTING, SSSL_ROLE_ANONYMOUS_CLIENT, SSSL_AUTH_NO_CLIENT_CERT,
         "KelmSSL_SetSessionCred(): tenant-specific anonymous PSE \""},
        {"tenant name run on", SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT,
         dir.file("tVUNSSLD_ANONYMt09.pse"), SSSLERR_PSE_NOT_EXISTING, SSSL_ROLE_CLIENT,
         SSSL_AUTH_USE_CLIENT_CERT, nullptr},
    };
    // A new session is made for each row and level. A name can change role, type and state even
    // when it is refused, so a session used twice would start the second run from the result of
    // the first.
    for (const Row& r : rows) {
        // Each line is of level 3.
        for (const int level : {3, 2}) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(level));
            SSSL_HDL h = nullptr;
            ASSERT_EQ(VunSSLSessionInit(&h, r.role, r.auth), 0);
            LayerTrace trace(level);
            const std::u16string name = W(r.pse);
            EXPECT_EQ(VunSSLSetSessionCredential(h, U(name)), r.rc);
            EXPECT_EQ(D(h)->role, r.role_after);
            EXPECT_EQ(D(h)->auth_type, r.auth_after);
            // A refused name leaves the session without a credential whatever the reason, be it a
            // missing file or a PSE the server role does not accept.
            EXPECT_EQ(D(h)->state, r.rc == 0 ? SSSL_STATE_READY : SSSL_STATE_NO_CRED);
            // The session names the PSE of the context it took, which its
            // error lines show; a refused name leaves it none.
            const KELMSSL_SESSION* record = TlsBindingRecord(D(h));
            if (r.rc == 0) {
                ASSERT_NE(record->context, nullptr);
                EXPECT_NE(record->pse_name, nullptr);
                EXPECT_EQ(record->pse_name, record->context->pse_name);
            } else {
                EXPECT_EQ(record->pse_name, nullptr);
            }
            if (r.line != nullptr) {
                EXPECT_EQ(trace.Text().find(r.line) != std::string::npos, level == 3) << trace.Text();
            }
            VunSSLSessionDone(&h);
        }
    }
    // A second name lets go of the first name's context.
    SSSL_CTX_REC* first = kelmssl_default_cred(SSSL_ROLE_CLIENT)->context;
    // The count is taken before the session exists, so it covers what the session got when it was
    // made as well. Whatever that was, one hold must remain after the client PSE is named, for
    // example 3 becoming 4, and the anonymous PSE then brings it back to 3.
    const int64_t held = first->ref_count;
    SSSL_HDL twice = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&twice, SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT), 0);
    const std::u16string client_name = W(P("client.pse")), anon_name = W(P("anon.pse"));
    ASSERT_EQ(VunSSLSetSessionCredential(twice, U(client_name)), 0);
    EXPECT_EQ(first->ref_count, held + 1);
    ASSERT_EQ(VunSSLSetSessionCredential(twice, U(anon_name)), 0);
    EXPECT_EQ(first->ref_count, held);
    VunSSLSessionDone(&twice);
    // The default server PSE whose context cannot be taken is refused like
    // any other name a server cannot use.
    SSSL_CRED_ENTRY* server_default = kelmssl_default_cred(SSSL_ROLE_SERVER);
    SSSL_CTX_REC* server_context = server_default->context;
    // Takes the context away from the default server credential to force the failure, since the
    // file itself is fine. The pointer is kept and put back right after the call, so that the
    // credential is whole again before the session and the layer end.
    server_default->context = nullptr;
    SSSL_HDL server = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    const std::u16string server_name = W(P("server.pse"));
    EXPECT_EQ(VunSSLSetSessionCredential(server, U(server_name)), SSSLERR_NOT_IMPLEMENTED_SERVER);
    server_default->context = server_context;
    VunSSLSessionDone(&server);
    // Asking for the anonymous PSE as a CLIENT credential gives the anonymous
    // one, said at level 2.
    const std::u16string anon = W(P("anon.pse"));
    for (const int level : {2, 1}) {
        LayerTrace trace(level);
        CRED_HDL cred = nullptr;
        ASSERT_EQ(VunSSLCreateCredHdl(U(anon), SSSL_ROLE_CLIENT, nullptr, -1, -1, &cred), 0);
        // The line is tied to the level while the credential is made in both passes: forcing the
        // role is part of the result, the notice about it is only for the trace.
        EXPECT_EQ(trace.Text().find("  backwards-compatibility: forcing ROLE_ANON_CLIENT for '" +
                                    P("anon.pse") + "'\n") != std::string::npos,
                  level == 2)
            << trace.Text();
    }
}

// Credential handles by name: a client's default or anonymous PSE without
// settings of its own gives the role's default handle (a CLIENT asking for
// the anonymous PSE is made anonymous first); settings of its own, any other
// name and every name of a server give a new credential of that PSE.
TEST(TlsSessionCalls, CredentialHandlesByName) {
    // Creates handles from names and settings and compares them with the three default handles.
    // The rows vary one thing at a time from the plain client case, so it can be seen which single
    // setting is enough to get a credential of its own.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // A row ends in one of three ways. With rc not 0 there is no handle; with default_of set the
    // handle must be that role's default and the remaining columns are unused; with default_of 0
    // the handle is new, and role_made and pse say what it must contain.
    struct Row {
        const char* what;
        std::string name;
        int role;
        const char16_t* suites;
        int size, lifetime;
        int rc;
        int default_of;  // the role whose default handle is given, or 0: a new one
        int role_made;   // of the new credential
        std::string pse;
    } const rows[] = {
        {"client's own", P("client.pse"), SSSL_ROLE_CLIENT, nullptr, -1, -1, 0, SSSL_ROLE_CLIENT, 0, ""},
        {"client's own with a cache size", P("client.pse"), SSSL_ROLE_CLIENT, nullptr, 10, -1, 0, 0,
         SSSL_ROLE_CLIENT, P("client.pse")},
        {"client's own with suites", P("client.pse"), SSSL_ROLE_CLIENT, u"HIGH", -1, -1, 0, 0,
         SSSL_ROLE_CLIENT, P("client.pse")},
        {"anonymous asked by a client, own lifetime", P("anon.pse"), SSSL_ROLE_CLIENT, nullptr, -1, 60, 0, 0,
         SSSL_ROLE_ANONYMOUS_CLIENT, P("anon.pse")},
        {"anonymous", P("anon.pse"), SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, -1, -1, 0,
         SSSL_ROLE_ANONYMOUS_CLIENT, 0, ""},
        {"client's PSE for an anonymous client", P("client.pse"), SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, -1, -1,
         0, 0, SSSL_ROLE_ANONYMOUS_CLIENT, P("client.pse")},
        {"server's own", P("server.pse"), SSSL_ROLE_SERVER, nullptr, -1, -1, 0, 0, SSSL_ROLE_SERVER,
         P("server.pse")},
        {"default with a cache size", "**DEFAULT**", SSSL_ROLE_CLIENT, nullptr, 10, -1, 0, 0,
         SSSL_ROLE_CLIENT, P("client.pse")},
        {"missing", P("missing.pse"), SSSL_ROLE_CLIENT, nullptr, -1, -1, SSSLERR_PSE_NOT_EXISTING, 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CRED_HDL made = reinterpret_cast<CRED_HDL>(8);
        const std::u16string name = W(r.name);
        EXPECT_EQ(VunSSLCreateCredHdl(U(name), r.role, reinterpret_cast<const VUN_UTF16*>(r.suites), r.size,
                                      r.lifetime, &made),
                  r.rc);
        if (r.rc != 0) {
            // The handle was preset to a junk value, so null here means that the failing call
            // cleared it.
            EXPECT_EQ(made, nullptr);
            continue;
        }
        ASSERT_NE(made, nullptr);
        if (r.default_of != 0) {
            EXPECT_EQ(made, kelmssl_default_cred(r.default_of));
            continue;
        }
        auto* entry = static_cast<SSSL_CRED_ENTRY*>(made);
        // The new handle is held against the defaults of all three roles and not just the one
        // asked for, because a role can be changed on the way: a client asking for the anonymous
        // PSE ends as an anonymous one.
        for (int role : {SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT, SSSL_ROLE_ANONYMOUS_CLIENT})
            EXPECT_NE(made, kelmssl_default_cred(role)) << role;
        EXPECT_EQ(entry->role, r.role_made);
        // The entry holds the path that was resolved. For "**DEFAULT**" with a cache size this is
        // the path of the client PSE and not the word that was passed in.
        EXPECT_STREQ(entry->pse_name, r.pse.c_str());
        EXPECT_EQ(entry->has_fallback, 0);
    }
}

// A tenant's anonymous PSE that is also the default anonymous PSE: the
// session becomes anonymous and takes the default credential.
TEST(TlsSessionCalls, ATenantPseThatIsTheDefaultAnonymousPse) {
    // The layer is configured with a tenant file as its anonymous PSE, so one name meets two rules
    // at once. Both must act in turn: the tenant rule makes the session anonymous, then the
    // comparison with the default PSE, now for the anonymous role, finds a match. Both trace lines
    // are therefore expected.
    vuntest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string tenant = dir.file("VUNSSLD_ANONYMt02.pse");
    std::filesystem::copy_file(P("anon.pse"), tenant);
    PkiLayer layer("server.pse", "client.pse", tenant);
    ASSERT_EQ(layer.rc(), 0);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT), 0);
    LayerTrace trace(3);
    const std::u16string name = W(tenant);
    EXPECT_EQ(VunSSLSetSessionCredential(h, U(name)), 0);
    EXPECT_EQ(D(h)->role, SSSL_ROLE_ANONYMOUS_CLIENT);
    EXPECT_EQ(D(h)->auth_type, SSSL_AUTH_NO_CLIENT_CERT);
    // The session holds the shared default handle, so no second credential is made for the same
    // file.
    EXPECT_EQ(D(h)->cred_hdl, kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT));
    EXPECT_NE(
        trace.Text().find("KelmSSL_SetSessionCred(): tenant-specific anonymous PSE \"" + tenant + "\"\n"),
        std::string::npos)
        << trace.Text();
    EXPECT_NE(trace.Text().find("KelmSSL_SetSessionCred(): request for anonymous credentials\n"),
              std::string::npos)
        << trace.Text();
    VunSSLSessionDone(&h);
}

// A default client or anonymous PSE that is missing: a session asking for
// it by name is told at level 2 which PSE stands in, and a reload of the
// default client credential says whether the fallback is still in use.
TEST(TlsSessionCalls, FallbackPsesAreNamed) {
    vuntest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string client = dir.file("VUNSSLC.pse"), anonymous = dir.file("VUNSSLA.pse");
    // The warnings name the PSEs by their fixed names, VUNSSLS.pse for the server among them,
    // although the layer in this test was given another path for it. The column "asked" refers to
    // one of the two paths above, which outlive the table.
    struct Row {
        const char* name;
        bool client_there, anonymous_there;
        const std::string& asked;
        const char* line;
    } rows[] = {
        {"client missing", false, true, client,
         "WARNING: VUNSSLC.pse missing -- using VUNSSLS.pse as fallback\n"},
        {"anonymous missing", true, false, anonymous,
         "WARNING: VUNSSLA.pse missing -- using VUNSSLC.pse as fallback\n"},
        {"both missing", false, false, anonymous,
         "WARNING: VUNSSLA.pse missing -- using VUNSSLS.pse as fallback\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The files left by the row before are removed first, and those of this row are copied
        // before PkiLayer is built, since the default credentials are made from what is there when
        // the layer starts.
        std::filesystem::remove(client);
        std::filesystem::remove(anonymous);
        if (r.client_there) std::filesystem::copy_file(P("client.pse"), client);
        if (r.anonymous_there) std::filesystem::copy_file(P("anon.pse"), anonymous);
        PkiLayer layer("server.pse", client, anonymous);
        ASSERT_EQ(layer.rc(), 0);
        // Each role's names as callers read them: the PSE in use, the one
        // configured, and the one that stands in (none for the server).
        const std::string& stand_in = r.client_there ? client : P("server.pse");
        const struct {
            int role;
            std::string current, configured, fallback;
        } names[] = {
            {SSSL_ROLE_SERVER, P("server.pse"), P("server.pse"), "(null)"},
            {SSSL_ROLE_CLIENT, r.client_there ? client : P("server.pse"), client, P("server.pse")},
            {SSSL_ROLE_ANONYMOUS_CLIENT, r.anonymous_there ? anonymous : stand_in, anonymous, stand_in},
        };
        for (const auto& n : names) {
            // The fallback starts as a text, not as null, so the "(null)" expected for the server
            // proves that the call wrote a null there.
            const VUN_UTF16 *current = nullptr, *configured = nullptr, *fallback = u"x", *dir = nullptr;
            ASSERT_EQ(VunSSLGetDefaultCredName(n.role, &current, &configured, &fallback, &dir), 0) << n.role;
            EXPECT_EQ(Narrow(current), n.current) << n.role;
            EXPECT_EQ(Narrow(configured), n.configured) << n.role;
            EXPECT_EQ(Narrow(fallback), n.fallback) << n.role;
            // The addresses are compared, not the texts: the call hands out the directory the
            // layer holds and not a copy of it.
            EXPECT_EQ(dir, kelmssl_pse_dir()) << n.role;
        }
        for (int level : {2, 1}) {
            SSSL_HDL h = nullptr;
            ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_USE_CLIENT_CERT), 0);
            LayerTrace trace(level);
            const std::u16string name = W(r.asked);
            EXPECT_EQ(VunSSLSetSessionCredential(h, U(name)), 0);
            EXPECT_EQ(trace.Text().find(r.line) != std::string::npos, level == 2)
                << level << ": " << trace.Text();
            VunSSLSessionDone(&h);
        }
        if (!r.anonymous_there) {
            // The anonymous default falls back to the client's PSE, or to the server's without one.
            LayerTrace trace(1);
            unsigned char reloaded = 0;
            EXPECT_EQ(VunSSLReloadCredHdl(kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT),
                                          SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded),
                      0);
            const std::string text = trace.Text();
            EXPECT_NE(text.find("  Reload FALLBACK for SSL cred \"" + anonymous + "\"\n"), std::string::npos)
                << text;
            EXPECT_NE(text.find("    fallback to \"" + (r.client_there ? client : P("server.pse")) + "\"\n"),
                      std::string::npos)
                << text;
            const VUN_UTF16* current = nullptr;
            ASSERT_EQ(
                VunSSLGetDefaultCredName(SSSL_ROLE_ANONYMOUS_CLIENT, &current, nullptr, nullptr, nullptr), 0);
            ASSERT_NE(current, nullptr);
            EXPECT_EQ(Narrow(current), r.client_there ? client : P("server.pse"));
            // At level 0 nothing is said; once its own PSE is there the default takes it.
            LayerTrace quiet(0);
            EXPECT_EQ(VunSSLReloadCredHdl(kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT),
                                          SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded),
                      0);
            // The search leaves out the first letter so that both "Reload" and "reload" are found.
            EXPECT_EQ(quiet.Text().find("eload"), std::string::npos) << quiet.Text();
            EXPECT_EQ(quiet.Text().find("fallback"), std::string::npos) << quiet.Text();
            std::filesystem::copy_file(P("anon.pse"), anonymous);
            EXPECT_EQ(VunSSLReloadCredHdl(kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT),
                                          SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded),
                      0);
            ASSERT_EQ(
                VunSSLGetDefaultCredName(SSSL_ROLE_ANONYMOUS_CLIENT, &current, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(Narrow(current), anonymous);
            // The anonymous PSE is taken away again, so that what follows in this row does not
            // depend on the copy made for the last reload.
            std::filesystem::remove(anonymous);
        }
        if (r.client_there) continue;
        // The client's own PSE appears between the reloads.
        CRED_HDL cred = kelmssl_default_cred(SSSL_ROLE_CLIENT);
        for (const char* word : {"FALLBACK", "NEW", "OK"}) {
            if (std::string(word) == "NEW") std::filesystem::copy_file(P("client.pse"), client);
            LayerTrace trace(1);
            unsigned char reloaded = 0;
            EXPECT_EQ(VunSSLReloadCredHdl(cred, SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded), 0);
            const std::string text = trace.Text();
            EXPECT_NE(text.find("  Reload " + std::string(word) + " for SSL cred \"" + client + "\"\n"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("    fallback to \"" + P("server.pse") + "\"\n") != std::string::npos,
                      std::string(word) == "FALLBACK")
                << text;
            // The default's current name follows: the server's PSE while it stands in.
            const VUN_UTF16* current = nullptr;
            ASSERT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_CLIENT, &current, nullptr, nullptr, nullptr), 0);
            ASSERT_NE(current, nullptr);
            EXPECT_EQ(Narrow(current), std::string(word) == "FALLBACK" ? P("server.pse") : client);
            // The answer comes from the state kept with the default credential, so it changes with
            // the reload that finds the file.
            EXPECT_EQ(kelmssl_default_pse_missing(SSSL_ROLE_CLIENT), std::string(word) == "FALLBACK");
        }
        // An unchanged PSE is reloaded "if changed" only with settings of its own
        // (a cache size or lifetime of 0 among them); the lines are of level 1.
        for (const auto& [size, lifetime, level] :
             {std::tuple{-1, -1, 1}, {0, -1, 1}, {-1, 0, 1}, {0, -1, 0}}) {
            LayerTrace trace(level);
            unsigned char reloaded = 0;
            // With -1 for size and lifetime nothing is asked for and the unchanged file is left
            // alone. A 0 is a real setting, so {0, -1} and {-1, 0} do reload. The last entry
            // repeats {0, -1} at level 0, where the same reload must not be mentioned.
            EXPECT_EQ(VunSSLReloadCredHdl(cred, SSSL_RELOAD_IFCHANGED, nullptr, size, lifetime, &reloaded),
                      0);
            EXPECT_EQ(trace.Text().find("  Reload OK for SSL cred") != std::string::npos,
                      level == 1 && (size == 0 || lifetime == 0))
                << size << " " << lifetime << " " << level << "\n"
                << trace.Text();
        }
        // The anonymous default's fallback follows the client's PSE now in
        // use, also when a reload of its own unreadable PSE fails.
        std::FILE* broken = std::fopen(anonymous.c_str(), "w");
        ASSERT_NE(broken, nullptr);
        std::fputs("no PSE\n", broken);
        std::fclose(broken);
        const VUN_UTF16* fallback = nullptr;
        ASSERT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, nullptr, &fallback, nullptr),
                  0);
        // Still the server's PSE: the client credential has moved to its own file by now, but the
        // anonymous default learns of it at its own next reload. The pair of queries around the
        // failing reload shows that this reload brings the name up to date even though it returns
        // an error.
        EXPECT_EQ(Narrow(fallback), P("server.pse"));
        unsigned char reloaded = 0;
        EXPECT_NE(VunSSLReloadCredHdl(kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT),
                                      SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded),
                  0);
        ASSERT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_ANONYMOUS_CLIENT, nullptr, nullptr, &fallback, nullptr),
                  0);
        EXPECT_EQ(Narrow(fallback), client);
    }
}

// Without a client default the anonymous default's fallback is the server's
// PSE, at the start and at a reload alike.
TEST(TlsSessionCalls, AnonymousFallbackWithoutAClientDefault) {
    vuntest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    PkiLayer layer("server.pse", "", dir.file("VUNSSLA.pse"));
    ASSERT_EQ(layer.rc(), 0);
    // The rest of the test means something only without a client default, so this is asserted and
    // not merely expected.
    ASSERT_EQ(kelmssl_default_cred(SSSL_ROLE_CLIENT), nullptr);
    EXPECT_STREQ(kelmssl_default_pse_in_use(SSSL_ROLE_ANONYMOUS_CLIENT), P("server.pse").c_str());
    LayerTrace trace(1);
    unsigned char reloaded = 0;
    EXPECT_EQ(VunSSLReloadCredHdl(kelmssl_default_cred(SSSL_ROLE_ANONYMOUS_CLIENT), SSSL_RELOAD_UNCONDITIONAL,
                                  nullptr, -1, -1, &reloaded),
              0);
    EXPECT_NE(trace.Text().find("    fallback to \"" + P("server.pse") + "\"\n"), std::string::npos)
        << trace.Text();
    EXPECT_STREQ(kelmssl_default_pse_in_use(SSSL_ROLE_ANONYMOUS_CLIENT), P("server.pse").c_str());
}

// The library answering the session queries of an established session,
// then refusing them.
int RefuseQuery(VC_SSL*, int, void*, void*) { return 0; }
// Stands for a library that succeeds but has nothing to give: the return value says success, the
// length is 0 and the value is a valid pointer. RefuseQuery differs in the return value alone,
// which is what the caller has to go by.
int EmptyAnswer(VC_SSL*, int, void* length, void* value) {
    *static_cast<int*>(length) = 0;
    *static_cast<const void**>(value) = "";
    return 1;
}

// Puts a changed copy of the library's function table in place of the real one for single calls,
// so that a query fails on a session that is otherwise sound. The handshake has to be complete
// first, since it uses the same table.
TEST(TlsSessionCalls, LibraryQueriesThatFail) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    ASSERT_TRUE(pair.Handshake());
    // The server asks the library for the name, as one started in block
    // mode OLD does.
    D(pair.server)->block_mode = SSSL_BLOCKMODE_OLD;
    // The length is what the library reports, without a terminator: 9 characters of "localhost"
    // for the server name, and 12 bytes for the channel binding, which in TLS 1.2 is the verify
    // data of a Finished message.
    struct Row {
        const char* name;
        SSSL_HDL hdl;
        int id;
        int length;
        const char* line;
    } rows[] = {
        {"server name", pair.server, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 9,
         "*** ERROR =>   SSL:SSL_ctrl(SSL_CTRL_GET_TLSEXT_SNI_HOSTNAME) FAILED!"},
        {"tls-unique", pair.client, SSSL_SPARAM_CHBIND_TLS_UNIQUE, 12,
         "*** ERROR =>   KelmSSL_GetSessionParam(): SSL:SSL_ctrl(SSL_CTRL_GET_CHBIND_TLS_UNIQUE) FAILED!"},
    };
    // A copy of the whole table with one entry replaced; the other entries keep working. The copy
    // is a local object, so the pointer to it may be in place only while this test runs.
    KELMSSL_LIB_FUNCS odd = *TlsLib();
    odd.SSL_ctrl = &RefuseQuery;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VUN_UTF16 buf[32];
        int length = 32;
        {
            // The exit line shows a name as text, the channel binding's
            // bytes by address only.
            LayerTrace shown(2);
            // Run with the real table first. It shows that the query works on this session, so the
            // failure below is due to the replaced entry.
            EXPECT_EQ(VunSSLGetSessionParam(r.hdl, r.id, &length, buf), 0);
            const std::string text = shown.Text();
            if (r.id == SSSL_SPARAM_TLSEXT_SNI_HOSTNAME) {
                EXPECT_NE(text.find("    in: text  = \"localhost\"\n"), std::string::npos) << text;
            } else {
                EXPECT_NE(text.find("   out: ptr parg = "), std::string::npos) << text;
                EXPECT_EQ(text.find(" text "), std::string::npos) << text;
            }
        }
        EXPECT_EQ(length, r.length);
        if (r.id == SSSL_SPARAM_TLSEXT_SNI_HOSTNAME) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"localhost");
        }
        LayerTrace trace(1);
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        length = 32;
        // The result is tested with EXPECT, which does not leave the function, so the next line
        // puts the real table back even if the comparison fails.
        EXPECT_EQ(VunSSLGetSessionParam(r.hdl, r.id, &length, buf), SSSLERR_SSL_CTRL);
        kelmssl_lib = kept;
        EXPECT_NE(trace.Text().find(r.line), std::string::npos) << trace.Text();
        // A success at level 1 after the failure is quiet: it writes no line
        // and leaves the failure's code as the session's last.
        const size_t failed = trace.Text().size();
        length = 32;
        EXPECT_EQ(VunSSLGetSessionParam(r.hdl, r.id, &length, buf), 0);
        EXPECT_EQ(trace.Text().size(), failed) << trace.Text();
        int last = 0;
        // The last error is that of the earlier call: a query that succeeds does not reset it. A
        // caller has to look at the return code first and ask for the last error only after a
        // failure.
        EXPECT_EQ(VunSSLSessionLastError(r.hdl, &last, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(last, SSSLERR_SSL_CTRL);
        // Room for the value and one more unit, not less; the length is said either way.
        for (const int room : {r.length + 1, r.length}) {
            // Two sizes around the limit, for "localhost" 10 and 9. The value of 9 units fits into
            // 10 with one to spare, while 9 is refused; the length comes back as 9 both times, so
            // a caller can size its buffer from a refused call.
            length = room;
            EXPECT_EQ(VunSSLGetSessionParam(r.hdl, r.id, &length, buf),
                      room > r.length ? 0 : SSSLERR_BUFFER_TOO_SMALL)
                << room;
            EXPECT_EQ(length, r.length);
        }
    }
    // An empty answer of the library is no failure.
    KELMSSL_LIB_FUNCS empty = *TlsLib();
    empty.SSL_ctrl = &EmptyAnswer;
    for (const Row& r : rows) {
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&empty);
        VUN_UTF16 buf[4];
        int length = 4;
        // Success with length 0 tells an empty value apart from the failure of the query, which
        // gave SSSLERR_SSL_CTRL above.
        EXPECT_EQ(VunSSLGetSessionParam(r.hdl, r.id, &length, buf), 0) << r.name;
        kelmssl_lib = kept;
        EXPECT_EQ(length, 0) << r.name;
    }
    // The channel binding's buffer counts bytes: one byte is made empty, no more.
    unsigned char bytes[2] = {'x', 'x'};
    // The second byte guards the end of the buffer: emptying it as a 16-bit unit would overwrite
    // the 'x' behind the single byte that was offered.
    int length = 1;
    EXPECT_EQ(VunSSLGetSessionParam(pair.client, SSSL_SPARAM_CHBIND_TLS_UNIQUE, &length, bytes),
              SSSLERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 'x');
}

// A library without the call a parameter needs: -43, whatever else the
// session would have said, and what was stored stays.
TEST(TlsSessionCalls, ParametersTheLibraryCannotServe) {
    // Each row takes one thing away from the library table and makes the call that needs it. The
    // session states are picked so that another refusal would be due as well, which shows that the
    // lack in the library is noticed first. Afterwards the values stored at the start are
    // compared.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SessionPair pair;
    // Has to come before the handshake, which fixes the protocol list. The one entry "h2" is the
    // mark by which a later, refused list of three would be noticed.
    ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
    ASSERT_TRUE(pair.Handshake());
    SSSL_HDL fresh = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&fresh, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    // Accepted on the client although its handshake is done, unlike the protocol list and the
    // suites. The name is the stored value that the two SNI rows must not replace or remove.
    ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, u"kept.test"), 0);
    CRED_HDL server_cred = kelmssl_default_cred(SSSL_ROLE_SERVER);
    // A null strip marks the row whose ability is not an entry of the function table but the flag
    // kelmssl_session_ciphersuites, which the loop switches off instead.
    struct Row {
        const char* name;
        void (*strip)(KELMSSL_LIB_FUNCS*);
        std::function<int()> call;
    };
    VUN_UTF16 buf[32];
    int length = 32;
    const Row rows[] = {
        {"SNI set", [](KELMSSL_LIB_FUNCS* l) { l->SSL_ctrl = nullptr; },
         [&] {
             return VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, u"other.test");
         }},
        {"SNI removed", [](KELMSSL_LIB_FUNCS* l) { l->SSL_ctrl = nullptr; },
         [&] { return VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, nullptr); }},
        {"ALPN set without the setter", [](KELMSSL_LIB_FUNCS* l) { l->SSL_set_alpn_protocols = nullptr; },
         [&] { return VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"a:b:c"); }},
        {"ALPN set without the getter", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_alpn_protocol = nullptr; },
         [&] { return VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"a:b:c"); }},
        // Before the role: a server is told the library cannot, not -12.
        {"session suites", nullptr,
         [&] { return VunSSLSetSessionParam(fresh, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, u"HIGH"); }},
        {"SNI read by a server in block mode OLD", [](KELMSSL_LIB_FUNCS* l) { l->SSL_ctrl = nullptr; },
         [&] {
             // Only the old mode makes a server ask the library for the name, so the mode is
             // changed around this one call. The result is kept in a variable because the mode has
             // to be set back before returning.
             D(pair.server)->block_mode = SSSL_BLOCKMODE_OLD;
             length = 32;
             const int rc = VunSSLGetSessionParam(pair.server, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf);
             D(pair.server)->block_mode = SSSL_BLOCKMODE_NB;
             return rc;
         }},
        // Before the state: a session not yet started is told the same.
        {"tls-unique", [](KELMSSL_LIB_FUNCS* l) { l->SSL_ctrl = nullptr; },
         [&] {
             // The session "fresh" has no handshake behind it and would be told
             // SSSLERR_SESSION_NOT_STARTED by a library that can serve the query.
             length = 32;
             return VunSSLGetSessionParam(fresh, SSSL_SPARAM_CHBIND_TLS_UNIQUE, &length, buf);
         }},
        {"ALPN result", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_alpn_protocol = nullptr; },
         [&] {
             length = 32;
             return VunSSLGetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_ALPN_RESULT, &length, buf);
         }},
        {"credential ALPN without the setter",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_CTX_set_alpn_protocols = nullptr; },
         [&] { return VunSSLSetCredParam(server_cred, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"); }},
        {"credential ALPN without the getter",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_alpn_protocol = nullptr; },
         [&] { return VunSSLSetCredParam(server_cred, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Copied anew from the real table for each row, so that the entries removed by earlier
        // rows are back and exactly one ability is missing.
        KELMSSL_LIB_FUNCS lacking = *TlsLib();
        if (row.strip != nullptr) row.strip(&lacking);
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&lacking);
        const bool suites = kelmssl_session_ciphersuites.load();
        if (row.strip == nullptr) kelmssl_session_ciphersuites = false;
        // The result is compared only after the flag and the table are put back. Nothing between
        // the exchange and the restoring may leave the function, or later calls would run on a
        // table that no longer exists.
        const int rc = row.call();
        kelmssl_session_ciphersuites = suites;
        kelmssl_lib = kept;
        EXPECT_EQ(rc, SSSLERR_NOT_SUPPORTED_BY_LIB);
    }
    EXPECT_STREQ(TlsBindingRecord(D(pair.client))->sni_hostname, "kept.test");
    // Still the single "h2": the list "a:b:c" was refused before it replaced the stored one. For
    // the credential the list was not set before, so its data must still be null.
    EXPECT_EQ(D(pair.client)->alpn_list.count, 1);
    EXPECT_EQ(static_cast<SSSL_CRED_ENTRY*>(server_cred)->context->alpn.data, nullptr);
    // Refused before anything changed: the server's cache still holds the pair's session.
    int cached = -1;
    ASSERT_EQ(TlsLib()->SSL_CTX_get_session_cache_number(
                  static_cast<VC_SSL_CTX*>(static_cast<SSSL_CRED_ENTRY*>(server_cred)->context->library_ctx),
                  &cached),
              1);
    EXPECT_EQ(cached, 1);
    // A session that asked for no protocol gets an empty result all the same.
    KELMSSL_LIB_FUNCS lacking = *TlsLib();
    lacking.SSL_get_alpn_protocol = nullptr;
    const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&lacking);
    length = 32;
    // The getter is missing here too, but this server set no protocol list, so the answer is known
    // without the library and the call succeeds with length 0.
    EXPECT_EQ(VunSSLGetSessionParam(pair.server, SSSL_SPARAM_TLSEXT_ALPN_RESULT, &length, buf), 0);
    kelmssl_lib = kept;
    EXPECT_EQ(length, 0);
    VunSSLSessionDone(&fresh);
}

// Covers three ways to renew credentials: one by its handle, several by name, and a change of the
// cache settings without a reload. The last part makes a credential of its own for a file that
// then disappears, so the defaults are left out of it.
TEST(TlsSessionCalls, ReloadAndCacheSettings) {
    unsigned char reloaded = 5;
    int count = 5;
    // The output is cleared before the layer is looked at, so even the earliest refusal does not
    // leave the caller with the 5.
    EXPECT_EQ(VunSSLReloadCredHdl(nullptr, 0, nullptr, -1, -1, &reloaded), SSSLERR_INIT_FIRST);
    EXPECT_EQ(reloaded, 0);
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    CRED_HDL server = kelmssl_default_cred(SSSL_ROLE_SERVER);
    EXPECT_EQ(VunSSLReloadCredHdl(server, 2, nullptr, -1, -1, &reloaded), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReloadCredHdl(nullptr, 0, nullptr, -1, -1, &reloaded), SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(VunSSLReloadCredHdl(server, 0, nullptr, -1, -1, nullptr), SSSLERR_FUNC_ARGS);
    // Success and "nothing done" are told apart by the output and not by the return code: an
    // unchanged file gives 0 from the call and 0 in reloaded.
    EXPECT_EQ(VunSSLReloadCredHdl(server, SSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded), 0);
    EXPECT_EQ(reloaded, 0);
    // Suites of the caller's reload an unchanged PSE too, and its new context takes them.
    EXPECT_EQ(VunSSLReloadCredHdl(server, SSSL_RELOAD_IFCHANGED, u"HIGH", -1, -1, &reloaded), 0);
    EXPECT_EQ(reloaded, 1);
    EXPECT_STREQ(static_cast<SSSL_CRED_ENTRY*>(server)->context->ciphersuites, "HIGH");
    LayerTrace trace(1);
    EXPECT_EQ(VunSSLReloadCredHdl(server, SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded), 0);
    EXPECT_EQ(reloaded, 1);
    EXPECT_NE(trace.Text().find("  Reload OK for SSL cred \""), std::string::npos) << trace.Text();
    EXPECT_EQ(VunSSLReloadCredential(u"**ALL**", 2, &count), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReloadCredential(u"", 1, &count), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReloadCredential(u"**ALL**", 1, nullptr), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(VunSSLReloadCredential(u"**ALL**", 1, &count), 0);
    // The layer has the default credentials of the three roles, server, client and anonymous
    // client, and "**ALL**" reloads them in one call. Naming one PSE file below brings the count
    // down to the one credential made from it.
    EXPECT_EQ(count, 3);
    const std::u16string client = W(P("client.pse"));
    EXPECT_EQ(VunSSLReloadCredential(U(client), 1, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VunSSLModifyCacheByCredHdl(reinterpret_cast<CRED_HDL>(4), 1, -1, -1), SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(VunSSLModifyCacheByCredHdl(server, 1, 50, 600), 0);
    // The new lifetime is kept in the context, which the call changes in place; no reload is
    // involved.
    EXPECT_EQ(static_cast<SSSL_CRED_ENTRY*>(server)->context->cache_lifetime, 600);
    // A PSE that has gone: the reload gives the library's code, says nothing
    // of a reload and leaves the credential its context.
    vuntest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string gone = dir.file("gone.pse");
    std::filesystem::copy_file(P("client.pse"), gone);
    const std::u16string gone16 = W(gone);
    CRED_HDL made = nullptr;
    ASSERT_EQ(VunSSLCreateCredHdl(U(gone16), SSSL_ROLE_CLIENT, nullptr, -1, -1, &made), 0);
    // The address of the context is the proof further down: a reload that replaced the context and
    // then failed would leave a different one.
    const SSSL_CTX_REC* context = static_cast<SSSL_CRED_ENTRY*>(made)->context;
    std::filesystem::remove(gone);
    LayerTrace failed(1);
    reloaded = 5;
    EXPECT_EQ(VunSSLReloadCredHdl(made, SSSL_RELOAD_UNCONDITIONAL, nullptr, -1, -1, &reloaded),
              SSSLERR_PSE_NOT_EXISTING);
    EXPECT_EQ(reloaded, 0);
    EXPECT_EQ(failed.Text().find("  Reload "), std::string::npos) << failed.Text();
    EXPECT_EQ(static_cast<SSSL_CRED_ENTRY*>(made)->context, context);
}

// The directory, the active and the configured name are preset with a text in this test, so a null
// found afterwards was written by the refused call.
TEST(TlsSessionCalls, CredentialParametersAndDefaultNames) {
    const VUN_UTF16* dir = u"x";
    EXPECT_EQ(VunSSLSetCredParam(nullptr, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), SSSLERR_INIT_FIRST);
    EXPECT_EQ(VunSSLGetDefaultCredName(0, nullptr, nullptr, nullptr, &dir), SSSLERR_INIT_FIRST);
    EXPECT_EQ(dir, nullptr);
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    CRED_HDL server = kelmssl_default_cred(SSSL_ROLE_SERVER);
    EXPECT_EQ(VunSSLSetCredParam(nullptr, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), SSSLERR_BAD_CRED_HDL);
    // Points 4 bytes into a real credential, which has to be refused before its fields are read at
    // the wrong offsets.
    EXPECT_EQ(VunSSLSetCredParam(reinterpret_cast<CRED_HDL>(static_cast<char*>(server) + 4),
                                 SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"),
              SSSLERR_BAD_CRED_HDL);
    // The handle is valid here, so the unknown number is the one thing left to refuse.
    EXPECT_EQ(VunSSLSetCredParam(server, 5, 0, u"h2"), SSSLERR_UNKNOWN_CRED_PARAM);

    // Role 0 answers the PSE directory alone; asking it for names is refused.
    ASSERT_EQ(VunSSLGetDefaultCredName(0, nullptr, nullptr, nullptr, &dir), 0);
    EXPECT_EQ(dir, kelmssl_pse_dir());
    const VUN_UTF16* active = u"x";
    const VUN_UTF16* configured = u"x";
    // The outputs are optional one by one: the caller leaves out the fallback and the directory
    // with a null pointer and still gets the other names.
    EXPECT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_SERVER, &active, &configured, nullptr, nullptr), 0);
    ASSERT_NE(active, nullptr);
    EXPECT_NE(Narrow(active).find("server.pse"), std::string::npos) << Narrow(active);
    LayerTrace trace(1);
    // Role 0 is valid when the directory alone is asked for, and 4 is no role at all. With a name
    // wanted both end in the same refusal with the output cleared.
    for (int role : {0, 4}) {
        active = u"x";
        EXPECT_EQ(VunSSLGetDefaultCredName(role, &active, nullptr, nullptr, nullptr), SSSLERR_BAD_ROLE);
        EXPECT_EQ(active, nullptr);
    }
    EXPECT_NE(trace.Text().find("*** ERROR => VunSSLGetDefaultCredName(role=4) -- invalid role specified!"),
              std::string::npos)
        << trace.Text();
}

// Runs the block list and the switch for automatic SNI through their changes in sequence; the
// state belongs to the process-wide layer, so each step starts from what the step before left.
// Searches in between show the list as callers see it.
TEST(TlsSessionCalls, ProcessParametersAndTheBlockList) {
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 1, nullptr), SSSLERR_INIT_FIRST);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"a.test"), SSSLERR_INIT_FIRST);
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    EXPECT_EQ(VunSSLSetParam(9, 0, nullptr), SSSLERR_UNKNOWN_PARAM);
    EXPECT_EQ(VunSSLSetParam(0, 0, nullptr), SSSLERR_UNKNOWN_PARAM);
    // One text can carry several entries, separated by a comma, and the blank after it is not part
    // of the next entry. The "*." form stands for a leading label, so x.dark.test matches while
    // light.test does not.
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_ADD_SNI_BLOCKLIST, 0, u"blocked, *.dark.test"), 0);
    // The port is cut off before the search, so an entry without a port also covers names given
    // with one.
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"blocked:443"), SSSLRC_SNI_BLOCKLIST_MATCH);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"x.dark.test"), SSSLRC_SNI_BLOCKLIST_MATCH);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"light.test"), 0);
    // An address is refused rather than searched, so a caller can tell it from a name that is
    // merely not in the list.
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"10.1.2.3"), SSSLERR_NO_IPADDR_NAME);
    // An empty name before the port is checked as a name: no letter, an address.
    EXPECT_EQ(VunSSLSearchSniBlocklist(u":443"), SSSLERR_NO_IPADDR_NAME);
    // A name of 255 characters is searched, one of 256 is too long.
    EXPECT_EQ(VunSSLSearchSniBlocklist(U(std::u16string(255, u'n') + u":443")), 0);
    EXPECT_EQ(VunSSLSearchSniBlocklist(U(std::u16string(256, u'n') + u":443")), SSSLERR_NAME_TOO_LONG);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"bad name"), SSSLERR_BAD_SRVNAME);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u""), SSSLERR_FUNC_ARGS);
    // Replacing drops the earlier entries together with adding the new one, and the search for
    // "blocked" that matched above now finds nothing.
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_REPLACE_SNI_BLOCKLIST, 0, u"other"), 0);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"blocked"), 0);
    {
        LayerTrace quiet(1);  // a line of level 2
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_ADD_SNI_BLOCKLIST, 0, u"other2"), 0);
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
        EXPECT_EQ(quiet.Text().find("Flushing"), std::string::npos) << quiet.Text();
        // Leaves the list with a single known entry after the quiet flush. The flush at level 2
        // below states its count, and that count is 1 because of this line.
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_REPLACE_SNI_BLOCKLIST, 0, u"other"), 0);
    }
    LayerTrace trace(2);
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
    EXPECT_NE(trace.Text().find("Flushing TLSextSNI host blocklist (count=1)"), std::string::npos);
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"other"), 0);
    // The entry is added while the switch is still on, so the next search has a match to hide:
    // with the switch off it answers that the automatic is inactive, although the name is in the
    // list.
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_ADD_SNI_BLOCKLIST, 0, u"blocked"), 0);
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 0, nullptr), 0);
    EXPECT_FALSE(sssl_csni_enabled);
    // Turning off the caller's own switch, on by default, says nothing.
    EXPECT_EQ(trace.Text().find("automagic addition"), std::string::npos) << trace.Text();
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"blocked:443"), SSSLRC_AUTOMAGIC_SNI_INACTIVE);
    EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
    EXPECT_NE(trace.Text().find("Caller requests enabling of automagic addition of TLSextSNI"),
              std::string::npos);
    // The match is back without a new entry: switching the automatic off and on does not touch the
    // list.
    EXPECT_EQ(VunSSLSearchSniBlocklist(u"blocked:443"), SSSLRC_SNI_BLOCKLIST_MATCH);
    // The enabling line is of level 1.
    for (const int level : {1, 0}) {
        LayerTrace switched(level);
        // The switch is already on in both passes. Enabling it again still writes its line at
        // level 1, unlike a repeated switching off.
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 1, nullptr), 0);
        EXPECT_EQ(switched.Text().find("Caller requests enabling of automagic addition of TLSextSNI") !=
                      std::string::npos,
                  level == 1)
            << switched.Text();
    }
}

// A switch that came from the environment is turned off by the caller with a
// line; once the caller owns it, turning it off again says nothing.
TEST(TlsSessionCalls, AutomaticSniFromTheEnvironmentTurnedOff) {
    // Has to be set before the layer is built, which takes the switch from the environment when it
    // starts. The variable stays set through both blocks, because the second layer needs it as
    // well.
    ASSERT_EQ(setenv("VUNSSL_CLIENT_SNI_ENABLED", "1", 1), 0);
    {
        // The inner block ends this layer before the next one starts. The second then takes the
        // switch from the environment again, and its first turning off is once more one that would
        // be worth a line.
        PkiLayer layer;
        ASSERT_EQ(layer.rc(), 0);
        const std::string line = "  SSL/TLS: Caller requests disabling of automagic addition of TLSextSNI\n";
        LayerTrace trace(1);
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 0, nullptr), 0);
        EXPECT_NE(trace.Text().find(line), std::string::npos) << trace.Text();
        EXPECT_FALSE(sssl_csni_enabled);
        LayerTrace again(1);
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 0, nullptr), 0);
        // Same call, same result, but the switch belongs to the caller since the call before, so
        // the second trace must stay without the line.
        EXPECT_EQ(again.Text().find(line), std::string::npos) << again.Text();
    }
    {
        // A line of level 1.
        PkiLayer layer;
        ASSERT_EQ(layer.rc(), 0);
        LayerTrace trace(0);
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_AUTOMAGIC_SNI, 0, nullptr), 0);
        EXPECT_FALSE(sssl_csni_enabled);
        EXPECT_EQ(trace.Text().find("disabling"), std::string::npos) << trace.Text();
    }
    // The variable belongs to the process, so left in place it would switch on the automatic for
    // the layers of later tests.
    unsetenv("VUNSSL_CLIENT_SNI_ENABLED");
}

// Sets and reads the parameters of one client session that has not been started, then of a client
// after its handshake, then of a server. The stored values are read from the binding's record,
// since some of them cannot be read back through the calls.
TEST(TlsSessionCalls, SessionParameters) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    // Reads the stored name directly, so that what the set call kept is judged apart from the read
    // call, which is tested later. A null name becomes "(null)" to keep it apart from an empty
    // one.
    auto sni = [&] {
        const char* name = static_cast<KELMSSL_SESSION*>(D(h)->binding_session)->sni_hostname;
        return name != nullptr ? std::string(name) : std::string("(null)");
    };
    // The rows run in order on one session, and "stored" is the name after the call. After a
    // refusal it is still the name of the last accepted row: "Host.Example:443" is stored as
    // "host.example", without its port and in lower case, and the five refused names after it
    // leave that in place.
    struct Case {
        std::u16string value;
        int rc;
        const char* stored;
    } cases[] = {{u"Host.Example:443", 0, "host.example"},
                 {u"a:b:c", SSSLERR_BAD_SRVNAME, "host.example"},
                 {u"10.1.2.3", SSSLERR_BAD_SRVNAME, "host.example"},
                 {u"bad name", SSSLERR_BAD_SRVNAME, "host.example"},
                 {u"host::443", SSSLERR_BAD_SRVNAME, "host.example"},
                 // A port alone names no host: only an empty text stores an empty name.
                 {u":443", SSSLERR_BAD_SRVNAME, "host.example"},
                 // The letter and digit ranges at their ends.
                 {u"AZ09.az-_", 0, "az09.az-_"},
                 {std::u16string(255, u'n'), 0, nullptr},
                 {std::u16string(256, u'n'), SSSLERR_BAD_SRVNAME, nullptr},
                 {u"", 0, ""}};
    for (const Case& c : cases) {
        // The message gives the length of the value, as some rows hold names of 255 and 256
        // characters that would flood the output.
        EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, U(c.value)), c.rc)
            << c.value.size();
        if (c.stored != nullptr) {
            EXPECT_EQ(sni(), c.stored);
        }
    }
    {
        LayerTrace trace(1);
        const std::u16string over(256, u'n');
        EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, U(over)), SSSLERR_BAD_SRVNAME);
        EXPECT_NE(
            trace.Text().find("KelmSSL_SetSessionParam(): supplied hostname too long (256 chars, max=255)"),
            std::string::npos)
            << trace.Text();
    }
    // Null and the empty text are different requests: null removes the name, the empty text before
    // it stored an empty one.
    EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, nullptr), 0);
    EXPECT_EQ(sni(), "(null)");
    // A client's stored name of 11 characters: length 12, room for 13 units.
    ASSERT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, u"abcdefg.com"), 0);
    VUN_UTF16 buf[16];
    // This length counts the terminator, 11 characters and one more, and the buffer still has to
    // be larger than that. The name a server reads from the library is counted without it, so
    // "localhost" gives 9 there.
    int length = 12;
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf),
              SSSLERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 12);
    length = 13;
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf), 0);
    EXPECT_EQ(length, 12);
    EXPECT_EQ(Narrow(buf), "abcdefg.com");
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, nullptr, buf), SSSLERR_FUNC_ARGS);
    // A buffer of one unit is made empty before it is found too small; one of none is left alone.
    for (const int room : {1, 0}) {
        buf[0] = u'x';
        length = room;
        EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf),
                  SSSLERR_BUFFER_TOO_SMALL);
        // With room for one unit the buffer becomes an empty text; with room for none the 'x' has
        // to survive, since there is no unit the call may write.
        EXPECT_EQ(buf[0], room == 1 ? 0 : u'x') << room;
    }
    // Read-only, unknown and not-yet parameters.
    EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_CHBIND_TLS_UNIQUE, 0, u"x"),
              SSSLERR_UNKNOWN_SESSION_PARAM);
    // A parameter that can be read but not set gets the same code as a number that does not exist.
    EXPECT_EQ(VunSSLSetSessionParam(h, 9, 0, u"x"), SSSLERR_UNKNOWN_SESSION_PARAM);
    length = 16;
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_CHBIND_TLS_UNIQUE, &length, buf),
              SSSLERR_SESSION_NOT_STARTED);
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_ALPN_RESULT, &length, buf),
              SSSLERR_SESSION_NOT_STARTED);
    EXPECT_EQ(VunSSLGetSessionParam(h, 6, &length, buf), SSSLERR_UNKNOWN_SESSION_PARAM);
    EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"h2:http/1.1"), 0);
    // The colon separates the entries, so "h2:http/1.1" makes two; the slash and the dot belong to
    // the second one.
    EXPECT_EQ(D(h)->alpn_list.count, 2);
    // Session suites: stored until an empty or no value removes them.
    auto suites = [&] {
        const char* text = TlsBindingRecord(D(h))->ciphersuites;
        return text != nullptr ? std::string(text) : std::string("(null)");
    };
    // The values alternate between setting and removing, so each removal has something to remove.
    // Both ways are covered, the empty text and null, and both end with no stored text at all,
    // unlike the host name, where the empty text is stored.
    for (const auto& [value, stored] : {std::pair{u"PFS:HIGH", "PFS:HIGH"},
                                        {u"", "(null)"},
                                        {u"HIGH", "HIGH"},
                                        {nullptr, "(null)"},
                                        {u"PFS:HIGH", "PFS:HIGH"}}) {
        EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, value), 0);
        EXPECT_EQ(suites(), stored);
    }
    VunSSLSessionDone(&h);
    // Once started, a client's suites stay what they were.
    {
        SessionPair pair;
        // The first list is set before the handshake. The two calls after it try to replace and to
        // remove it, and both must be refused, since the suites were already offered to the peer.
        ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, u"HIGH"), 0);
        ASSERT_TRUE(pair.Handshake());
        EXPECT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, u"PFS"),
                  SSSLERR_SESSION_ALREADY_STARTED);
        EXPECT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, nullptr),
                  SSSLERR_SESSION_ALREADY_STARTED);
        EXPECT_STREQ(TlsBindingRecord(D(pair.client))->ciphersuites, "HIGH");
    }
    // Session cipher suites are a client's.
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_SESSION_CIPHERSUITES, 0, u"PFS:HIGH"),
              SSSLERR_CLIENT_ONLY);
    length = 16;
    // A client reads back its own stored name at any time, but a server's name is the one its peer
    // sends, so there is nothing to hand out before the handshake.
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf),
              SSSLERR_SESSION_NOT_STARTED);
    // In the layer's own block modes a server's name is its ClientHello's: none read yet.
    D(h)->block_mode = SSSL_BLOCKMODE_NB;
    EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf),
              SSSLERR_SESSION_NOT_STARTED);
    VunSSLSessionDone(&h);
}

// Presets the outputs with a text and asks for them in changing selections. The rules for role 0
// come first, then the names of the three roles on a layer where the PSEs in use are the
// configured ones.
TEST(TlsSessionCalls, DefaultCredentialNames) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    const VUN_UTF16 *active = u"x", *configured = u"x", *fallback = u"x", *dir = u"x";
    EXPECT_EQ(VunSSLGetDefaultCredName(0, nullptr, nullptr, nullptr, &dir), 0);
    // Role 0 with any of the three names asked for is refused, the directory too.
    EXPECT_EQ(VunSSLGetDefaultCredName(0, &active, nullptr, nullptr, nullptr), SSSLERR_BAD_ROLE);
    EXPECT_EQ(active, nullptr);
    EXPECT_EQ(VunSSLGetDefaultCredName(0, nullptr, &configured, nullptr, &dir), SSSLERR_BAD_ROLE);
    EXPECT_EQ(configured, nullptr);
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(VunSSLGetDefaultCredName(0, nullptr, nullptr, &fallback, &dir), SSSLERR_BAD_ROLE);
    EXPECT_EQ(fallback, nullptr);
    EXPECT_EQ(dir, nullptr);
    // Role 4 is refused even though the directory alone is asked for; that exception is made for
    // role 0 only.
    EXPECT_EQ(VunSSLGetDefaultCredName(4, nullptr, nullptr, nullptr, &dir), SSSLERR_BAD_ROLE);
    ASSERT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_CLIENT, &active, &configured, &fallback, &dir), 0);
    EXPECT_EQ(Narrow(active), P("client.pse"));
    EXPECT_EQ(Narrow(configured), P("client.pse"));
    EXPECT_EQ(Narrow(fallback), P("server.pse"));
    ASSERT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_SERVER, &active, &configured, &fallback, nullptr), 0);
    EXPECT_EQ(Narrow(active), P("server.pse"));
    EXPECT_EQ(fallback, nullptr);
    ASSERT_EQ(VunSSLGetDefaultCredName(SSSL_ROLE_ANONYMOUS_CLIENT, &active, nullptr, &fallback, nullptr), 0);
    EXPECT_EQ(Narrow(active), P("anon.pse"));
    EXPECT_EQ(Narrow(fallback), P("client.pse"));
}

// The peer's chain as a client receives it: roots at the end or in the middle.
// The line on a root in the middle names the target with each unit above 127
// as '?'.
TEST(TlsSessionCalls, PeerChains) {
    // Starts a real server for each chain and connects to it, because the layout of the chain is
    // the sender's choice and a session of our own would not send a faulty one. After the
    // handshake the chain is fetched twice, whole and without its root.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // "count" is the whole chain, "omitted" what is left when the root is to be dropped. A root at
    // the end goes, so 3 becomes 2; a root that is the peer's own certificate stays, 1 and 1; a
    // root in the middle is not dropped either, 3 and 3, but is reported. The first '?' after
    // "a.test" is part of the message itself: unit 0x7f is kept, 0x80 becomes '?', and the message
    // adds its own.
    struct Case {
        const char* leaf;
        const char* chain;
        int count, omitted;
        const char16_t* target;
        const char* misconfigured;  // the line, or null
    } cases[] = {{"server", "inter.crt", 2, 2, u"a.test", nullptr},
                 {"server", "inter_root.pem", 3, 2, u"a.test", nullptr},
                 {"inter", "root.crt", 2, 1, u"a.test", nullptr},
                 {"root", nullptr, 1, 1, u"a.test", nullptr},
                 {"server", "root_inter.pem", 3, 3, u"a.test",
                  "Misconfigured Peer a.test? Cert 2 of 3 is RootCA certificate\n"},
                 {"server", "root_inter.pem", 3, 3, u"a.test\u007f\u0080",
                  "Misconfigured Peer a.test\x7f?? Cert 2 of 3 is RootCA certificate\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + (c.chain != nullptr ? c.chain : ""));
        Process server;
        // The certificate and the key share the leaf's name, so a row picks both with one word.
        // Without a chain file the server sends the leaf alone.
        std::vector<std::string> args{"-cert", P(std::string(c.leaf) + ".crt"), "-key",
                                      P(std::string(c.leaf) + ".key")};
        if (c.chain != nullptr) {
            args.push_back("-cert_chain");
            args.push_back(P(c.chain));
        }
        const int port = vctest::StartServer(&server, args);
        ASSERT_GT(port, 0);
        const int fd = vctest::ConnectLoopback(port);
        SSSL_HDL h = nullptr;
        // The server's certificate must not be verified, since the rows include chains that are
        // out of order and leaves that are no server certificates. With verification the handshake
        // could fail before there is a chain to look at.
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_ANON_SRVCERT_NO_VERIFY), 0);
        SI_SOCK s = Sock(fd);
        ASSERT_EQ(VunSSLSetSiSock(h, &s), 0);
        ASSERT_EQ(VunSSLSetTargetHostname(h, c.target), 0);
        // The target is needed for the start and for the message, but it is not meant to fit the
        // certificate; one of the targets is no valid host name at all. So the comparison is
        // switched off.
        ASSERT_EQ(VunSSLTargetMatchParam(h, u"NONE"), 0);
        ASSERT_EQ(DriveStartNB(h, fd), 0);
        // Opened after the handshake, so the lines judged below come from the queries and not from
        // the start of the session.
        LayerTrace trace(2);
        const SSSL_CERT_DATA* chain = nullptr;
        int count = 0;
        const unsigned char* id = nullptr;
        unsigned id_length = 0, key_size = 0;
        ASSERT_EQ(VunSSLGetPeerInfo2(h, 0, &chain, &count, &id, &id_length, &key_size), 0);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(id_length, 2u);
        EXPECT_EQ(id[0], 0xc0);
        EXPECT_EQ(id[1], 0x30);
        EXPECT_EQ(key_size, 256u);
        for (int i = 0; i < count; ++i) EXPECT_GT(chain[i].length, 300) << i;
        // The same query with the flag that drops the root. The last three outputs are left out,
        // which the call allows.
        ASSERT_EQ(VunSSLGetPeerInfo2(h, 1, &chain, &count, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(count, c.omitted);
        EXPECT_EQ(trace.Text().find("is RootCA certificate") != std::string::npos, c.misconfigured != nullptr)
            << trace.Text();
        if (c.misconfigured != nullptr) {
            EXPECT_NE(trace.Text().find(c.misconfigured), std::string::npos) << trace.Text();
        }
        // The exit traces of the queries on an established client session.
        const unsigned char* cert = nullptr;
        int cert_len = 0;
        ASSERT_EQ(VunSSLGetPeerInfo(h, &cert, &cert_len, nullptr, nullptr, nullptr), 0);
        EXPECT_GT(cert_len, 300);
        const VUN_UTF16 *version = nullptr, *suite = nullptr, *subject = nullptr, *alpn = u"x";
        unsigned suite_id = 0;
        ASSERT_EQ(VunSSLGetPeerInfo3(h, &version, &suite, &suite_id, &subject, &alpn, nullptr), 0);
        // The same suite as the two bytes 0xc0 and 0x30 above, now as one number with the first
        // byte in the upper half.
        EXPECT_EQ(suite_id, 0xc030u);
        EXPECT_EQ(alpn, nullptr);  // no ALPN negotiated
        ASSERT_NE(subject, nullptr);
        int pending = 7;
        unsigned char resumed = 7;
        ASSERT_EQ(VunSSLReadPending(h, &pending), 0);
        ASSERT_EQ(VunSSLIsSessionResumed(h, &resumed), 0);
        EXPECT_EQ(resumed, 0);
        const std::string text = trace.Text();
        // These parts are built from the values the calls returned, so the trace is held against
        // the results and not against fixed texts. The certificate length, the subject and the
        // pending count differ from row to row or run to run.
        for (const std::string& part :
             {std::string("#certs= ") + std::to_string(c.count) + ", keysize= 256, cipher= c030",
              std::string(", cert=") + std::to_string(cert_len) + " bytes, cipher=",
              std::string(":cs_id={0xc0,0x30}:alpn=:peer=<") + Narrow(subject) + ">",
              std::string(", pendlen=") + std::to_string(pending) + ")==VUN_O_K",
              std::string(", is_resumed=0)==VUN_O_K")}) {
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        }
        if (c.misconfigured) {
            {
                // Fetched after a failed handshake, the chain says nothing
                // of its root either.
                LayerTrace after_failure(2);
                int delivered = 0;
                // Differs from the call below in its last argument, 1 here and 0 there. The trace
                // is at level 2, where the line would normally appear, so its absence is due to
                // that argument and not to the level.
                EXPECT_EQ(KelmSSL_GetPeerInfo2(D(h), 1, 2, &delivered, 1), 0);
                EXPECT_EQ(delivered, 2);
                EXPECT_EQ(after_failure.Text().find("Misconfigured"), std::string::npos)
                    << after_failure.Text();
            }
            // A line of level 2: the chain fetched again at level 1 says nothing.
            LayerTrace quiet(1);
            int delivered = 0;
            EXPECT_EQ(KelmSSL_GetPeerInfo2(D(h), 1, 2, &delivered, 0), 0);
            EXPECT_EQ(delivered, 2);
            EXPECT_EQ(quiet.Text().find("Misconfigured"), std::string::npos) << quiet.Text();
            // From the fifth place on, the handle has room for two.
            EXPECT_EQ(KelmSSL_GetPeerInfo2(D(h), 4, 5, &delivered, 0), 0);
            EXPECT_EQ(delivered, 2);
        }
        VunSSLSessionDone(&h);
        close(fd);
    }
}

// A client's view of its peer in the queries' exit lines: the server's
// subject and issuer, the length of its certificate, and the suite by name
// and by its number, one with an odd byte; a suite number of another length
// than two bytes is shown as its length allows.
TEST(TlsSessionCalls, AClientsPeerInTheExitLines) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process server;
    // The suite is pinned on the server, so that its name and number are known in advance:
    // ECDHE-RSA-AES128-GCM-SHA256 is 0xc02f, whose low byte has an odd value and shows a digit
    // lost or swapped in the trace.
    const int port =
        vctest::StartServer(&server, {"-cert", P("server.crt"), "-key", P("server.key"), "-cert_chain",
                                      P("inter.crt"), "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    ASSERT_GT(port, 0);
    ClientSession client(port, "a.test", SSSL_AUTH_ANON_SRVCERT_NO_VERIFY);
    ASSERT_EQ(client.Start(), 0);
    SSSL_HDL h = client.hdl;
    LayerTrace trace(2);
    const unsigned char* cert = nullptr;
    int cert_len = 0;
    const VUN_UTF16 *subject = nullptr, *issuer = nullptr, *suite = nullptr;
    ASSERT_EQ(VunSSLGetPeerInfo(h, &cert, &cert_len, &subject, &issuer, &suite), 0);
    ASSERT_NE(subject, nullptr);
    ASSERT_NE(issuer, nullptr);
    // The two names must differ for the trace comparison to mean something; with equal ones,
    // subject and issuer could be exchanged in the line without notice.
    EXPECT_NE(Narrow(subject), Narrow(issuer));
    EXPECT_EQ(Narrow(suite), "ECDHE-RSA-AES128-GCM-SHA256");
    unsigned suite_id = 0;
    ASSERT_EQ(VunSSLGetPeerInfo3(h, nullptr, nullptr, &suite_id, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(suite_id, 0xc02fu);
    // With all outputs left out the call is made for its exit line alone.
    ASSERT_EQ(VunSSLGetPeerInfo2(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // The library gives two bytes; one or three are written as the handle says.
    D(h)->cipher_id[2] = 0x07;
    // Writes the length straight into the descriptor, as no handshake gives one or three bytes.
    // With 1 the line reads "<Not available>"; with 3 the extra byte set above appears at the end,
    // c02f07.
    for (const unsigned length : {1u, 3u}) {
        D(h)->cipher_id_len = length;
        EXPECT_EQ(VunSSLGetPeerInfo2(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }
    // The true length is put back so that the session does not end with a suite number it did not
    // negotiate.
    D(h)->cipher_id_len = 2;
    const std::string text = trace.Text();
    for (const std::string& part :
         {"subject=\"" + Narrow(subject) + "\", issuer=\"" + Narrow(issuer) +
              "\", cert=" + std::to_string(cert_len) + " bytes, cipher=ECDHE-RSA-AES128-GCM-SHA256\"\n",
          "\"cs_id={0xc0,0x2f}:peer=<" + Narrow(subject) + ">\"\n",
          std::string("#certs= 2, keysize= 128, cipher= c02f\"\n"),
          std::string("cipher= <Not available>\"\n"), std::string("cipher= c02f07\"\n")}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

}  // namespace

namespace {

// Maps alert numbers to the layer's return codes. The last three rows, 86, 0 and 116, have no code
// of their own and must end in the general handshake failure.
TEST(TlsSessionCodes, AlertsOfThePeer) {
    struct Case {
        int alert, rc;
    } cases[] = {{10, SSSLERR_ALERT_UNEXPECTED_MESSAGE},  {20, SSSLERR_ALERT_BAD_RECORD_MAC},
                 {40, SSSLERR_ALERT_HANDSHAKE_FAILURE},   {42, SSSLERR_ALERT_BAD_CERTIFICATE},
                 {43, SSSLERR_ALERT_UNSUPP_CERTIFICATE},  {44, SSSLERR_ALERT_CERTIFICATE_REVOKED},
                 {45, SSSLERR_ALERT_CERTIFICATE_EXPIRED}, {46, SSSLERR_ALERT_CERTIFICATE_UNKNOWN},
                 {47, SSSLERR_ALERT_ILLEGAL_PARAMETER},   {48, SSSLERR_ALERT_UNKNOWN_CA},
                 {49, SSSLERR_ALERT_ACCESS_DENIED},       {50, SSSLERR_ALERT_DECODE_ERROR},
                 {51, SSSLERR_ALERT_DECRYPT_ERROR},       {70, SSSLERR_ALERT_PROTOCOL_VERSION},
                 {71, SSSLERR_ALERT_INSUFF_SECURITY},     {80, SSSLERR_ALERT_INTERNAL_ERROR},
                 {112, SSSLERR_ALERT_UNRECOGNIZED_NAME},  {86, SSSLERR_HANDSHAKE_FAILURE},
                 {0, SSSLERR_HANDSHAKE_FAILURE},          {116, SSSLERR_HANDSHAKE_FAILURE}};
    for (const Case& c : cases) {
        // The alert's decimal digits read as hexadecimal above the base.
        const int code = 0x20001000 + (c.alert / 100) * 0x100 + (c.alert / 10 % 10) * 0x10 + c.alert % 10;
        // For alert 112 the digits 1, 1 and 2 give 0x20001112, for alert 40 they give 0x20001040.
        // The plain value of 112, which is 0x70, would give 0x20001070 and so be taken for alert
        // 70.
        EXPECT_EQ(kelmssl_kelmor_err_2_alertrc(code), c.rc) << c.alert;
    }
}

// Tests the translation of role and type into a verify mode on its own, without a session. It is
// less strict than VunSSLSessionInit: role 4 with type 0 is accepted here with mode 0, while a
// session of that role is refused.
TEST(TlsSessionCodes, VerifyModesByRoleAndAuthentication) {
    struct Case {
        int role, auth, rc, mode;
    } cases[] = {{1, 0, 0, 11},
                 {1, 3, 0, 3},
                 {1, 4, 0, 8},
                 {1, 5, 0, 0},
                 {1, 1, SSSLERR_BAD_AUTH_TYPE, 0},
                 {3, 0, 0, 11},
                 {3, 4, 0, 8},
                 {3, 3, SSSLERR_BAD_AUTH_TYPE, 0},
                 {3, 5, SSSLERR_BAD_AUTH_TYPE, 0},
                 {2, 0, 0, 0},
                 {2, 1, 0, 1},
                 {2, 2, 0, 3},
                 {2, 3, SSSLERR_BAD_AUTH_TYPE, 0},
                 {2, 5, SSSLERR_BAD_AUTH_TYPE, 0},
                 {1, 2, SSSLERR_BAD_AUTH_TYPE, 0},
                 {2, 4, SSSLERR_BAD_AUTH_TYPE, 0},
                 {4, 0, 0, 0},
                 {4, 1, SSSLERR_BAD_AUTH_TYPE, 0},
                 {0, 2, SSSLERR_BAD_AUTH_TYPE, 0}};
    for (const Case& c : cases) {
        // The mode starts at -1, so the 0 expected in the refused rows has been written. A caller
        // that overlooks the return code gets a defined mode.
        int mode = -1;
        EXPECT_EQ(kelmssl_AuthType2Verify(c.role, c.auth, &mode), c.rc) << c.role << "/" << c.auth;
        EXPECT_EQ(mode, c.mode) << c.role << "/" << c.auth;
    }
}

// Connections the session cannot take: a socket that answers no name query,
// a family it does not know, an NI handle NI does not know.
TEST(TlsSessionCalls, EndpointsThatCannotBeRead) {
    // Goes through the ways an end of a connection can fail to name itself or its peer. In the
    // first half the own name cannot be read, in the second half it can and the peer's cannot, and
    // the trace tells which of the two queries failed.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    int pipe_fds[2];
    // The end of a pipe is an open descriptor that is no socket, so it passes the check for -1 and
    // fails in the name query.
    ASSERT_EQ(pipe(pipe_fds), 0);
    LayerTrace trace(3);
    SI_SOCK not_a_socket{pipe_fds[0], AF_INET, SOCK_STREAM, 0};
    EXPECT_EQ(VunSSLSetSiSock(h, &not_a_socket), SSSLERR_BAD_SI_SOCK);
    SI_SOCK other_family{pipe_fds[0], AF_APPLETALK, SOCK_STREAM, 0};
    EXPECT_EQ(VunSSLSetSiSock(h, &other_family), SSSLERR_BAD_SI_SOCK);
    // No NI handle of this number was opened here, so NI refuses the name query and the layer
    // turns that into its own code.
    EXPECT_EQ(VunSSLSetNiHdl(h, 4091), SSSLERR_BAD_NI_HDL);
    const std::string text = trace.Text();
    // A pipe is no socket: the line names the socket layer's code.
    EXPECT_NE(text.find("VunSSLSetSiSock(): SiGetSockName() failed with SI_EINVAL_SOCK\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("VunSSLSetNiHdl(): NiHdlGetName(ni_hdl=4091)=="), std::string::npos) << text;
    // After the refusals the session has no connection at all: none of the rejected sockets is
    // kept as its current one.
    EXPECT_EQ(D(h)->si_sock_ref, nullptr);
    // A socket without a descriptor, or none at all, is refused before any query.
    {
        LayerTrace early(2);
        SI_SOCK no_descriptor{-1, AF_INET, SOCK_STREAM, 0};
        EXPECT_EQ(VunSSLSetSiSock(h, &no_descriptor), SSSLERR_BAD_SI_SOCK);
        EXPECT_EQ(VunSSLSetSiSock(h, nullptr), SSSLERR_BAD_SI_SOCK);
        const std::string lines = early.Text();
        // No "failed with" may appear: the descriptor is judged before the socket layer is asked.
        // The exit line of the null call shows the pointer as (nil) and the socket as -1.
        EXPECT_EQ(lines.find("failed with"), std::string::npos) << lines;
        EXPECT_NE(lines.find("    in: text  = \"si_sock=(nil), sock=-1\"\n"), std::string::npos) << lines;
    }
    // The socket's line is of level 2, NI's of level 3.
    for (const int level : {1, 2}) {
        LayerTrace below(level);
        // Repeats two of the failing calls at levels 1 and 2. The codes stay the same, only the
        // explaining lines depend on the level.
        EXPECT_EQ(VunSSLSetSiSock(h, &not_a_socket), SSSLERR_BAD_SI_SOCK);
        EXPECT_EQ(VunSSLSetNiHdl(h, 4091), SSSLERR_BAD_NI_HDL);
        const std::string lines = below.Text();
        EXPECT_EQ(lines.find("SiGetSockName() failed with ") != std::string::npos, level == 2) << lines;
        EXPECT_EQ(lines.find("NiHdlGetName(ni_hdl="), std::string::npos) << lines;
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    VunSSLSessionDone(&h);

    // Sockets and handles with an own end but no peer.
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    LayerTrace peerless(3);
    // A TCP socket that was not connected can be asked for its own name, which is the wildcard
    // address, but has no peer.
    const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    SI_SOCK no_peer = Sock(unconnected);
    EXPECT_EQ(VunSSLSetSiSock(h, &no_peer), SSSLERR_BAD_SI_SOCK);
    int unix_fds[2];
    // The same kind of descriptor as above, now declared as AF_UNIX. For this family the failure
    // is to come from the peer query: the trace must hold two SiGetPeerName lines and no
    // SiGetSockName line.
    ASSERT_EQ(pipe(unix_fds), 0);
    SI_SOCK no_unix_peer = Sock(unix_fds[0], AF_UNIX);
    EXPECT_EQ(VunSSLSetSiSock(h, &no_unix_peer), SSSLERR_BAD_SI_SOCK);
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL listening = NI_INVALID_HDL;
    NI_NODEADDR loopback = NI_ADDR_LOCAL_I4_INIT;  // an address: no UNIX-domain name beside it
    // A listening handle has an address of its own but no peer. The port starts as NI_FINDSERV_OS
    // and is filled in by the call.
    ASSERT_EQ(NiServerHandleForAddr(&loopback, &port, &listening), 0);
    EXPECT_EQ(VunSSLSetNiHdl(h, listening), SSSLERR_BAD_NI_HDL);
    const std::string lines = peerless.Text();
    EXPECT_EQ(lines.find("SiGetSockName() failed"), std::string::npos) << lines;
    EXPECT_EQ(Occurrences(lines, "VunSSLSetSiSock(): SiGetPeerName() failed with "), 2) << lines;
    EXPECT_NE(lines.find("VunSSLSetNiHdl(): NiHdlGetPeer(ni_hdl=" + std::to_string(listening) + ")=="),
              std::string::npos)
        << lines;
    // Neither the two sockets nor the handle may be left in the session after their refusal, so
    // both kinds of endpoint still read as unset.
    EXPECT_EQ(D(h)->si_sock_ref, nullptr);
    EXPECT_EQ(D(h)->ni_hdl, NI_INVALID_HDL);
    NiCloseHandle(listening);
    close(unconnected);
    close(unix_fds[0]);
    close(unix_fds[1]);
    VunSSLSessionDone(&h);
}

// A connected pair of the family: the session of each end sees its own end
// and the peer by TLS role, ports in host order, IPv4 as mapped IPv6, and a
// UNIX-domain socket by its path only.
TEST(TlsSessionCalls, EndpointsOfConnectedSockets) {
    // For each address family a listener, a dialing and an accepted socket are made, and the last
    // two are given to a client and a server session. Both sessions must describe the connection
    // in the same way, since the ends are filed by TLS role and not by "own" and "peer".
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    vuntest::TempDir dir;
    const std::string path = dir.path() + "/s";
    for (const int family : {AF_INET, AF_INET6, AF_UNIX}) {
        SCOPED_TRACE(family);
        const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        } else {
            auto* un = reinterpret_cast<sockaddr_un*>(&address);
            un->sun_family = AF_UNIX;
            // The path is written with its size limit because sun_path is a short fixed array; the
            // file name is kept to one letter for the same reason.
            std::snprintf(un->sun_path, sizeof un->sun_path, "%s", path.c_str());
            length = sizeof *un;
        }
        // A machine without a usable IPv6 loopback fails at this point. The listener is closed
        // first, since the assertion after it can leave the function, and the other families are
        // not allowed to take this way out.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            close(listener);
            ASSERT_EQ(family, AF_INET6) << "only IPv6 may be missing";
            continue;
        }
        ASSERT_EQ(listen(listener, 1), 0);
        // The port was left at 0, so the system chose one in bind. Reading the address back is
        // needed for the connect below and for the expected server port further down.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int dialer = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Completes without an accept in between, because the system queues the connection for the
        // listener; that lets one thread make both ends.
        ASSERT_EQ(connect(dialer, reinterpret_cast<sockaddr*>(&address), length), 0);
        const int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        sockaddr_storage dialer_end{};
        socklen_t dialer_length = sizeof dialer_end;
        // The dialing socket was given its port by the connect, so it can be asked for only now.
        // It is the client port both sessions must show.
        ASSERT_EQ(getsockname(dialer, reinterpret_cast<sockaddr*>(&dialer_end), &dialer_length), 0);

        SSSL_HDL client = nullptr, server = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
        SI_SOCK c = Sock(dialer, family), s = Sock(accepted, family);
        ASSERT_EQ(VunSSLSetSiSock(client, &c), 0);
        ASSERT_EQ(VunSSLSetSiSock(server, &s), 0);
        for (SSSL_HDL h : {client, server}) {
            const SSSL_HDL_DESC* d = D(h);
            // The session points at its own copy of the socket and not at the caller's variable,
            // so c and s may go out of scope without harm to the sessions.
            EXPECT_EQ(d->si_sock_ref, &d->si_sock);
            if (family == AF_UNIX) {
                // Both sessions show the path, although the dialing socket was not bound to one:
                // on the client's side the path is the peer's, on the server's side its own.
                EXPECT_EQ(Narrow(d->uds_path), path);
                EXPECT_EQ(d->client_port, 0);
                EXPECT_EQ(d->server_port, 0);
                continue;
            }
            EXPECT_EQ(d->uds_path, nullptr);
            unsigned char loopback[16] = {};
            if (family == AF_INET) {
                loopback[10] = loopback[11] = 0xff;
                loopback[12] = 127;
                loopback[15] = 1;
            } else {
                loopback[15] = 1;
            }
            EXPECT_EQ(std::memcmp(d->client_addr, loopback, 16), 0);
            EXPECT_EQ(std::memcmp(d->server_addr, loopback, 16), 0);
            // Socket addresses keep the port in network order while the session holds it in host
            // order, so it is converted before the comparison.
            const auto port_of = [](const sockaddr_storage& a) {
                return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                                    : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            };
            EXPECT_EQ(d->server_port, port_of(address));
            EXPECT_EQ(d->client_port, port_of(dialer_end));
        }
        VunSSLSessionDone(&client);
        VunSSLSessionDone(&server);
        close(dialer);
        close(accepted);
        close(listener);
    }
}

// Sessions on NI handles: both ends' addresses and ports come from NI, the
// handle replaces a socket set before, and the exit of a success from level
// 2 on names it.
TEST(TlsSessionCalls, EndpointsFromNiHandles) {
    // Works in three parts on one pair of NI handles and then on a new pair: the addresses of a
    // TCP connection, the same connection after the peer reset it, and a connection over a
    // UNIX-domain socket. The reset uses up the first pair, so it has to come after the loop.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    NI_NODEADDR local = NI_ADDR_LOCAL_I4_INIT;
    uint16_t port = NI_FINDSERV_OS;
    NI_HDL listener = NI_INVALID_HDL, dialer = NI_INVALID_HDL, accepted = NI_INVALID_HDL;
    ASSERT_EQ(NiServerHandleForAddr(&local, &port, &listener), 0);
    ASSERT_EQ(NiHandleForAddr(&local, port, 60000, &dialer), 0);
    ASSERT_EQ(NiAcceptEx(listener, 60000, &accepted, nullptr, nullptr), 0);
    NI_NODEADDR dialer_addr{};
    unsigned short dialer_port = 0;
    // The dialing end is the client, so its name as NI gives it is what both sessions must hold as
    // the client's address and port. The server's side is the loopback address with the listener's
    // port.
    ASSERT_EQ(NiHdlGetName(dialer, &dialer_addr, &dialer_port, nullptr), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SI_SOCK s = Sock(fds[0], AF_UNIX);
    for (const int level : {1, 2}) {
        SCOPED_TRACE(level);
        SSSL_HDL client = nullptr, server = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
        // The client first gets a plain socket, which the NI handle then has to push out. The
        // comparison of si_sock_ref with null in the loop below depends on this step for the
        // client.
        ASSERT_EQ(VunSSLSetSiSock(client, &s), 0);
        LayerTrace trace(level);
        EXPECT_EQ(VunSSLSetNiHdl(client, dialer), 0);
        EXPECT_EQ(VunSSLSetNiHdl(server, accepted), 0);
        const std::string text = Unprefixed(trace.Text());
        const std::string exit = "<<- VunSSLSetNiHdl(sssl_hdl=" + Ptr(client) +
                                 ", ni_hdl=" + std::to_string(dialer) + ")==VUN_O_K\n";
        // The exit of a success is expected at level 2 and not at level 1; the calls themselves
        // run in both passes with the same results.
        EXPECT_EQ(text.find(exit) != std::string::npos, level == 2) << text;
        for (const SSSL_HDL h : {client, server}) {
            const SSSL_HDL_DESC* d = D(h);
            const bool is_client = h == client;
            EXPECT_EQ(d->ni_hdl, is_client ? dialer : accepted);
            EXPECT_EQ(d->si_sock_ref, nullptr);
            EXPECT_EQ(d->uds_path, nullptr);
            EXPECT_EQ(std::memcmp(d->client_addr, &dialer_addr, 16), 0);
            EXPECT_EQ(std::memcmp(d->server_addr, &local, 16), 0);
            EXPECT_EQ(d->client_port, dialer_port);
            EXPECT_EQ(d->server_port, port);
        }
        VunSSLSessionDone(&client);
        VunSSLSessionDone(&server);
    }
    // A connection the peer has reset has no peer to name: -10, quietly, and
    // the handle is not taken.
    {
        int accepted_sock = -1, dialer_sock = -1;
        ASSERT_EQ(NiHdlToSock(accepted, &accepted_sock), 0);
        ASSERT_EQ(NiHdlToSock(dialer, &dialer_sock), 0);
        // Lingering switched on with a time of 0 makes the close send a reset instead of an
        // orderly end. After an orderly close the peer could still be named.
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(accepted_sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        NiCloseHandle(accepted);
        // Marks the variable as unused: the handle is closed, and a new connection is accepted
        // into it further down.
        accepted = NI_INVALID_HDL;
        pollfd p{dialer_sock, 0, 0};  // the reset, not a close: POLLERR and POLLHUP together
        // Waits until the reset has reached the dialing end. A query made too early would still
        // find the peer, and the test would depend on timing.
        ASSERT_EQ(poll(&p, 1, 60000), 1);
        ASSERT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);
        SSSL_HDL client = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&client, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        LayerTrace trace(3);
        // A lost connection has its own code and is not reported as a bad handle. The trace runs
        // at level 3, where a failing name query would otherwise be written down, and must still
        // be without that line.
        EXPECT_EQ(VunSSLSetNiHdl(client, dialer), SSSLRC_CONN_CLOSED);
        EXPECT_EQ(D(client)->ni_hdl, NI_INVALID_HDL);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("VunSSLSetNiHdl(): NiHdl"), std::string::npos) << text;
        VunSSLSessionDone(&client);
    }
    close(fds[0]);
    close(fds[1]);
    NiCloseHandle(dialer);
    NiCloseHandle(listener);

    // A connection over NI's UNIX-domain twin: the accepted end's own name is
    // the twin's path, which stands for both ends; no address or port is kept.
    VUN_UTF16 kept_path[NI_UDS_PATH_UNITS] = {};
    NI_PARAM_DATA param{};
    param.param = NIP_UDS_PATH;
    param.datatype = NI_DT_UCPTR;
    param.value.ucptr_val = kept_path;
    // Saves the path pattern, which is a setting of the whole process, before it is pointed at the
    // temporary directory.
    ASSERT_EQ(NiGetParamEx(&param), 0);
    vuntest::TempDir dir;
    std::u16string pattern = W(dir.path() + "/s%d");
    param.value.ucptr_val = pattern.data();
    // Has to be done before the server handle is made. The %d in the pattern is filled with the
    // port, so a listener on port 5000 would have its socket at ".../s5000".
    ASSERT_EQ(NiSetParamEx(&param), 0);
    port = NI_FINDSERV_OS;
    ASSERT_EQ(NiServerHandleForPort(&port, &listener), 0);
    const std::u16string service = W(std::to_string(port));
    // The connection goes to localhost by host and service name with no family prescribed, which
    // leaves NI free to use the UNIX-domain socket. Whether it did is asserted below, since the
    // remaining checks are void for a TCP connection.
    ASSERT_EQ(NiHandleForProto(u"localhost", service.c_str(), NI_PROTO_FAM_UNSPEC, 60000, &dialer), 0);
    ASSERT_EQ(NiAcceptEx(listener, 60000, &accepted, nullptr, nullptr), 0);
    param.value.ucptr_val = kept_path;
    // The pattern is put back as soon as the connection stands, before the checks that may end the
    // test early, so that other tests find the setting they expect.
    EXPECT_EQ(NiSetParamEx(&param), 0);
    ASSERT_EQ(NiGetHdlProto(accepted), NI_PROTO_FAM_LOCAL);
    SSSL_HDL server = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&server, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    EXPECT_EQ(VunSSLSetNiHdl(server, accepted), 0);
    const SSSL_HDL_DESC* d = D(server);
    EXPECT_EQ(d->ni_hdl, accepted);
    EXPECT_EQ(Narrow(d->uds_path), dir.path() + "/s" + std::to_string(port));
    const unsigned char none[16] = {};
    EXPECT_EQ(std::memcmp(d->client_addr, none, 16), 0);
    EXPECT_EQ(std::memcmp(d->server_addr, none, 16), 0);
    // Addresses and ports stay zero because the path is the whole description of such a
    // connection.
    EXPECT_EQ(d->client_port, 0);
    EXPECT_EQ(d->server_port, 0);
    VunSSLSessionDone(&server);
    NiCloseHandle(dialer);
    NiCloseHandle(accepted);
    NiCloseHandle(listener);
}

// The set-up and end calls write their entry lines at level 3, none below,
// and exits whose texts name their arguments; the last-error call no exit.
TEST(TlsSessionCalls, EntryAndExitLines) {
    // Makes the same series of calls at levels 1, 2 and 3 and compares the trace with lists of
    // complete lines. The calls include refused ones on purpose, since failures follow another
    // rule than successes: their exit is written at level 1 already.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const int level : {1, 2, 3}) {
        SCOPED_TRACE(level);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        SI_SOCK s = Sock(fds[1], AF_UNIX);
        LayerTrace trace(level);
        SSSL_HDL h = nullptr, idle = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_ASK_CLIENT_CERT), 0);
        // The handle is kept as text now, because the end call sets h to null and the expected
        // lines still need its value.
        const std::string hp = Ptr(h);
        EXPECT_EQ(VunSSLSetSiSock(h, &s), 0);
        // The refused handle appears in the lines as 18446744073709551615, which is the invalid
        // value printed as an unsigned 64-bit number, 2 to the power of 64 less 1.
        EXPECT_EQ(VunSSLSetNiHdl(h, NI_INVALID_HDL), SSSLERR_BAD_NI_HDL);
        const VUN_UTF16* host = u"host.test";
        EXPECT_EQ(VunSSLSetTargetHostname(h, host), SSSLERR_CLIENT_ONLY);
        const unsigned char hello[2] = {0x16, 0x03};
        int taken = -1;
        // Accepted because the session has not been started; the two bytes count as already read
        // from the connection. The taken count starts at -1, so the 2 is the call's own.
        EXPECT_EQ(VunSSLPrefillReadBuffer(h, hello, 2, &taken), 0);
        EXPECT_EQ(taken, 2);
        int code = 9;
        const VUN_UTF16 *name = nullptr, *desc = nullptr, *detail = nullptr;
        EXPECT_EQ(VunSSLSessionLastError(h, &code, &name, &desc, &detail, nullptr), 0);
        unsigned io = 7;
        EXPECT_EQ(VunSSLSessionDoneNB(&h, SSSL_NBF_CLOSE_RETRY, 5, &io), 0);
        EXPECT_EQ(h, nullptr);
        // Asks for role 1 without a client certificate. The entry line shows what was asked,
        // role=1 (CLIENT), while the exit line shows what was made of it, role=3
        // (ANONYMOUS-CLIENT).
        ASSERT_EQ(VunSSLSessionInit(&idle, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
        const std::string op = Ptr(idle);
        EXPECT_EQ(VunSSLSessionStart(idle), SSSLERR_NEED_NI_HDL);
        // The same refusal as the blocking start gives for a session without a connection. The odd
        // flags and time-out are there to be found again in the entry line.
        EXPECT_EQ(VunSSLSessionStartNB(idle, 0x2001, 7, &io), SSSLERR_NEED_NI_HDL);
        EXPECT_EQ(VunSSLSessionDone(&idle), 0);
        const std::string text = Unprefixed(trace.Text());
        const std::string fd = std::to_string(fds[1]);
        for (const std::string& line : std::initializer_list<std::string>{
                 "<<- VunSSLSessionInit(sssl_hdl=" + hp +
                     ")==VUN_O_K\n    in: text  = \"role=2 (SERVER), auth_type=1 (ASK_CLIENT_CERT)\"\n",
                 "<<- VunSSLSetSiSock(sssl_hdl=" + hp + ")==VUN_O_K\n    in: text  = \"si_sock=" + Ptr(&s) +
                     ", sock=" + fd + "\"\n",
                 "<<- ERROR: VunSSLSetNiHdl(sssl_hdl=" + hp +
                     ", ni_hdl=18446744073709551615)==SSSLERR_BAD_NI_HDL\n",
                 "<<- ERROR: VunSSLSetTargetHostname(sssl_hdl=" + hp +
                     ")==SSSLERR_CLIENT_ONLY\n    in: text  = \"host.test\"\n",
                 "<<- VunSSLPrefillReadBuffer(sssl_hdl=" + hp + ")==VUN_O_K\n    in: text  = \"data= " +
                     Ptr(hello) + ", len= 2 (taken= 2), &taken= " + Ptr(&taken) + "\"\n",
                 "<<- VunSSLSessionDoneNB()==VUN_O_K\n    in: text  = \"sssl_hdl=" + hp + ", sock=" + fd +
                     "\"\n",
                 "<<- VunSSLSessionInit(sssl_hdl=" + op +
                     ")==VUN_O_K\n    in: text  = \"role=3 (ANONYMOUS-CLIENT), auth_type=0 "
                     "(NO_CLIENT_CERT)\"\n",
                 "<<- ERROR: VunSSLSessionStart(sssl_hdl=" + op + ")==SSSLERR_NEED_NI_HDL\n",
                 "<<- VunSSLSessionDone()==VUN_O_K\n    in: text  = \"sssl_hdl=" + op + ", sock=-1\"\n"}) {
            // A success has its exit from level 2 on, a failure at any level.
            EXPECT_EQ(text.find(line) != std::string::npos, level >= 2 || line.starts_with("<<- ERROR"))
                << line << "\n"
                << text;
        }
        // The call runs at all three levels and its entry line is expected at level 3, so an exit
        // line would be found here if there were one.
        EXPECT_EQ(text.find("<<- VunSSLSessionLastError"), std::string::npos) << text;
        const std::initializer_list<std::string> entries = {
            "->> VunSSLSessionInit(&sssl_hdl=" + Ptr(&h) +
                ", role=2 (SERVER), auth_type=1 (ASK_CLIENT_CERT))\n",
            "->> VunSSLSetSiSock(sssl_hdl=" + hp + ", &si_sock=" + Ptr(&s) + ")\n",
            "->> VunSSLSetNiHdl(sssl_hdl=" + hp + ", ni_hdl=18446744073709551615)\n",
            "->> VunSSLSetTargetHostname(sssl_hdl=" + hp + ", &hostname=" + Ptr(host) + ")\n",
            "->> VunSSLPrefillReadBuffer(sssl_hdl=" + hp + ", data=" + Ptr(hello) +
                ", len=2, taken=" + Ptr(&taken) + ")\n",
            "->> VunSSLSessionLastError(sssl_hdl=" + hp + ", &rc=" + Ptr(&code) + ", &rc_name=" + Ptr(&name) +
                ", &rc_desc=" + Ptr(&desc) + ", &rc_detail=" + Ptr(&detail) + ")\n",
            "->> VunSSLSessionDoneNB(&sssl_hdl=" + Ptr(&h) + ",flags=0x0400,timeout=5,&IOstate=" + Ptr(&io) +
                ")\n",
            "->> VunSSLSessionInit(&sssl_hdl=" + Ptr(&idle) +
                ", role=1 (CLIENT), auth_type=0 (NO_CLIENT_CERT))\n",
            "->> VunSSLSessionStart(sssl_hdl=" + op + ")\n",
            "->> VunSSLSessionStartNB(sssl_hdl=" + op + ", flags=0x2001, timeout=7, &IOstat=" + Ptr(&io) +
                ")\n",
            "->> VunSSLSessionDone(&sssl_hdl=" + Ptr(&idle) + ")\n"};
        for (const std::string& line : entries) {
            // Entry lines hold the addresses of the caller's variables, not their values, so they
            // can be built after the calls although the variables have changed since.
            EXPECT_EQ(text.find(line) != std::string::npos, level == 3) << line << "\n" << text;
        }
        close(fds[0]);
        close(fds[1]);
    }
}

// The credential and parameter calls write their entry lines at level 3,
// none below; their exit texts carry the names and counts they were given.
TEST(TlsSessionCalls, CredentialCallsEntryAndExitLines) {
    // Does for the credential and parameter calls what the test before does for sessions. Level 1
    // is left out, as the listed exits are those of successful calls and are due from level 2 on.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    const std::u16string server_pse = W(P("server.pse"));
    CRED_HDL server = kelmssl_default_cred(SSSL_ROLE_SERVER);
    ASSERT_NE(server, nullptr);
    const std::string server_name = static_cast<SSSL_CRED_ENTRY*>(server)->pse_name;
    for (const int level : {2, 3}) {
        SCOPED_TRACE(level);
        SSSL_HDL h = nullptr;
        ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
        const std::string hp = Ptr(h);
        LayerTrace trace(level);
        // The three ways to give a server its credential follow each other on one unstarted
        // session: by name, by handle and as a bundle. Each replaces the one before, so all three
        // can succeed.
        EXPECT_EQ(VunSSLSetSessionCredential(h, U(server_pse)), 0);
        EXPECT_EQ(VunSSLSetSessionCredHdl(h, server), 0);
        CRED_BUNDLE* bundle = nullptr;
        int match = 9;
        long lifetime = 9;
        ASSERT_EQ(VunSSLAddCredHdlToCredBundle(server, u"b.test", &bundle, &match, &lifetime), 0);
        // Kept as text before the release at the end clears the variable.
        const std::string bp = Ptr(bundle);
        EXPECT_EQ(VunSSLSetSessionCredBundle(h, bundle), 0);
        CRED_HDL got = server;
        // Some of the calls from here on are meant to be refused. Their return codes are tested in
        // other places; here they supply entry lines, which are written before the arguments are
        // judged.
        EXPECT_EQ(VunSSLGetSessionCredHdl(h, &got), SSSLERR_SESSION_NOT_STARTED);
        CRED_HDL made = nullptr;
        ASSERT_EQ(VunSSLCreateCredHdl(u"**DEFAULT**", SSSL_ROLE_SERVER, nullptr, -1, -1, &made), 0);
        int count = -1;
        EXPECT_EQ(VunSSLReloadCredential(U(server_pse), SSSL_RELOAD_IFCHANGED, &count), 0);
        unsigned char reloaded = 9;
        EXPECT_EQ(VunSSLReloadCredHdl(server, SSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded), 0);
        EXPECT_EQ(VunSSLModifyCacheByCredHdl(server, 0, 100, 600), 0);
        EXPECT_EQ(VunSSLSetCredParam(server, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
        EXPECT_EQ(VunSSLGetSessionParam(h, SSSL_SPARAM_TLSEXT_ALPN_LIST, nullptr, nullptr),
                  SSSLERR_FUNC_ARGS);
        EXPECT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
        EXPECT_EQ(VunSSLSearchSniBlocklist(u""), SSSLERR_FUNC_ARGS);
        EXPECT_EQ(VunSSLSetParam(0, 0, nullptr), SSSLERR_UNKNOWN_PARAM);
        const VUN_UTF16* dir = nullptr;
        EXPECT_EQ(VunSSLGetDefaultCredName(9, nullptr, nullptr, nullptr, &dir), SSSLERR_BAD_ROLE);
        VunSSLSessionDone(&h);
        // The session has ended by now, so this release gives back the last hold on the bundle. It
        // has to stay inside the trace, because its entry line is in the list below.
        EXPECT_EQ(VunSSLReleaseCredBundle(&bundle), 0);
        const std::string text = Unprefixed(trace.Text());
        const std::string sp = Ptr(server);
        for (const std::string& line : std::initializer_list<std::string>{
                 "<<- VunSSLSetSessionCredential(sssl_hdl=" + hp + ")==VUN_O_K\n    in: text  = \"" +
                     Narrow(U(server_pse)) + "\"\n",
                 "<<- VunSSLSetSessionCredHdl(sssl_hdl=" + hp +
                     ")==VUN_O_K\n    in: text  = \"cred_hdl=" + sp + "  (cred_name=" + server_name + ")\"\n",
                 "<<- VunSSLSetSessionCredBundle(sssl_hdl=" + hp +
                     ")==VUN_O_K\n    in: text  = \"cred_bundle=" + bp + "\"\n",
                 "<<- VunSSLReloadCredential()==VUN_O_K\n    in: text  = \"cred_name=\"" +
                     Narrow(U(server_pse)) + "\", count=" + std::to_string(count) + "\"\n",
                 "<<- VunSSLReloadCredHdl()==VUN_O_K\n    in: text  = \"cred_hdl=" + sp +
                     ", reloaded=" + std::to_string(reloaded) + "\"\n",
                 "<<- VunSSLAddCredHdlToCredBundle()==VUN_O_K\n    in: text  = \"cred_hdl=" + sp +
                     ", server_name=\"b.test\", cred_bundle=" + bp + ", match=" + std::to_string(match) +
                     ", lifetime=" + std::to_string(lifetime) + "\"\n"}) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        // Some of the expected texts stop right after the "=" or at the first argument. The values
        // behind them are addresses of literals or names of constants, and the beginning is enough
        // to identify the call.
        const std::initializer_list<std::string> entries = {
            "->> VunSSLSetSessionCredential(sssl_hdl=" + hp + ", &cred_name=" + Ptr(U(server_pse)) + ")\n",
            "->> VunSSLSetSessionCredHdl(sssl_hdl=" + hp + ", cred_hdl=" + sp + ")\n",
            "->> VunSSLSetSessionCredBundle(sssl_hdl=" + hp + ", cred_bundle=" + bp + ")\n",
            "->> VunSSLGetSessionCred(sssl_hdl=" + hp + ", &cred_hdl=" + Ptr(&got) + ")\n",
            "->> VunSSLCreateCredHdl(&cred_name=",
            "->> VunSSLReloadCredential(&cred_name=" + Ptr(U(server_pse)) + ", when=",
            "->> VunSSLReloadCredHdl(cred_hdl=" + sp + ", when=",
            "->> VunSSLModifyCacheByCredHdl(cred_hdl=" + sp + ", flush=0, csize=100, cltime=600)\n",
            "->> VunSSLAddCredHdlToCredBundle(cred_hdl=" + sp + ", &server_name=",
            "->> VunSSLReleaseCredBundle(&cred_bundle=" + Ptr(&bundle) + ")\n",
            "->> VunSSLSetParam(gparam=",
            "->> VunSSLSearchSniBlocklist(&hostname=",
            "->> VunSSLSetCredParam(cred_hdl=" + sp + ", sparam=",
            "->> VunSSLSetSessionParam(sssl_hdl=" + hp + ", sparam=",
            "->> VunSSLGetSessionParam(sssl_hdl=" + hp + ", sparam=",
            "->> VunSSLGetDefaultCredName(role="};
        for (const std::string& line : entries) {
            EXPECT_EQ(text.find(line) != std::string::npos, level == 3) << line << "\n" << text;
        }
    }
}

// The parameter calls show a text argument in their exit lines, an address
// for the others; a failed bundle call leaves its outputs at -1.
// A binding that reads the session's cipher suites back as a text, and
// hands every other read to the binding it stands in for.
const KELMSSL_FUNCS* reading_suites_behind = nullptr;
// Copies 9 units, the 8 characters of "PFS:HIGH" and the terminator, but reports a length of 8.
// The text is a fixed one, as the exit line under test cares about the number of the parameter and
// not about the source of the value.
int ReadingSuites(SSSL_HDL_DESC* hdl, int id, int* length, void* buffer) {
    // Needs reading_suites_behind to be set already. The test fills it with the binding it takes
    // out of fp_SSLwrap, in the same statement that installs this one.
    if (id != SSSL_SPARAM_SESSION_CIPHERSUITES)
        return reading_suites_behind->get_session_param(hdl, id, length, buffer);
    const std::u16string suites = u"PFS:HIGH";
    *length = static_cast<int>(suites.size());
    std::memcpy(buffer, suites.c_str(), (suites.size() + 1) * sizeof(char16_t));
    return 0;
}

// Passes texts and addresses to the parameter calls and looks at how their exit lines show them.
// One session and one trace serve most of the test, so each step cuts its own part out of the
// growing text.
TEST(TlsSessionCalls, ParameterCallsExitTexts) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    CRED_HDL server = kelmssl_default_cred(SSSL_ROLE_SERVER);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_CLIENT, SSSL_AUTH_NO_CLIENT_CERT), 0);
    {
        LayerTrace quiet(1);
        EXPECT_EQ(VunSSLSetParam(SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 0, nullptr), 0);
        EXPECT_EQ(VunSSLSetParam(0, 0, nullptr), SSSLERR_UNKNOWN_PARAM);
        const std::string text = Unprefixed(quiet.Text());
        EXPECT_EQ(text.find("<<- VunSSLSetParam()==VUN_O_K"), std::string::npos) << text;
        EXPECT_NE(text.find("<<- ERROR: VunSSLSetParam()==SSSLERR_UNKNOWN_PARAM"), std::string::npos) << text;
    }
    LayerTrace trace(2);
    const VUN_UTF16* flushed = u"f.test";
    // The flush takes no text, so its argument is shown as an address. For the others the text
    // itself is shown, even for the number 5, which is the one odd number in the list.
    for (const int gparam : {SSSL_GPARAM_ADD_SNI_BLOCKLIST, SSSL_GPARAM_REPLACE_SNI_BLOCKLIST,
                             SSSL_GPARAM_FLUSH_SNI_BLOCKLIST, 5}) {
        SCOPED_TRACE(gparam);
        // Remembers the trace so far; the part behind its length is what the next call has
        // written. Without this, a line from an earlier pass would satisfy the search.
        const std::string before = trace.Text();
        VunSSLSetParam(gparam, 0, gparam == SSSL_GPARAM_FLUSH_SNI_BLOCKLIST ? flushed : u"x.test");
        const std::string text = Unprefixed(trace.Text().substr(before.size()));
        const std::string shown = gparam == SSSL_GPARAM_FLUSH_SNI_BLOCKLIST
                                      ? ", iarg=0, parg=" + Ptr(flushed) + "\"\n"
                                      : ", iarg=0, parg=\"x.test\"\"\n";
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
    }
    // Session parameters: the texts of the host name, blocking type, ALPN list and suites only.
    for (const int sparam : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(sparam);
        const std::string before = trace.Text();
        // The result is ignored on purpose. The line depends on the kind of parameter and not on
        // whether the value was accepted, and "shown.arg" does not suit all of them.
        VunSSLSetSessionParam(h, sparam, 1, u"shown.arg");
        const std::string text = Unprefixed(trace.Text().substr(before.size()));
        const bool shown = sparam == 1 || sparam == 3 || sparam == 4 || sparam == 6;
        EXPECT_EQ(text.find("    in: text  = \"shown.arg\"\n") != std::string::npos, shown) << text;
    }
    {
        const std::string before = trace.Text();
        EXPECT_EQ(VunSSLSetCredParam(server, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
        // The unknown number 1 is refused, and its text must not show up: a value whose kind is
        // not known is not read as a text.
        EXPECT_NE(VunSSLSetCredParam(server, 1, 0, u"h3"), 0);
        const std::string text = Unprefixed(trace.Text().substr(before.size()));
        EXPECT_NE(text.find("<<- VunSSLSetCredParam()==VUN_O_K\n    in: text  = \"h2\"\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("\"h3\""), std::string::npos) << text;
    }
    // A read shows the host name and the cipher suites it hands back (the
    // suites from a binding that reads them); a refused read of the ALPN
    // list shows nothing.
    ASSERT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, u"sni.test"), 0);
    ASSERT_EQ(VunSSLSetSessionParam(h, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
    // A copy of the binding in use with one entry changed, so the session goes on working with the
    // functions it was made with.
    KELMSSL_FUNCS suites_read = *fp_SSLwrap.load();
    suites_read.get_session_param = &ReadingSuites;
    reading_suites_behind = fp_SSLwrap.exchange(&suites_read);
    for (const int sparam : {1, 4, 6}) {
        SCOPED_TRACE(sparam);
        VUN_UTF16 buf[64] = {0};
        int length = 64;
        const std::string before = trace.Text();
        const bool read = sparam != SSSL_SPARAM_TLSEXT_ALPN_LIST;
        // The protocol list can be set but not read, so this read has to fail while the other two
        // succeed. The buffer starts empty, which makes the text searched for in the failing case
        // the empty one.
        EXPECT_EQ(VunSSLGetSessionParam(h, sparam, &length, buf) == 0, read);
        const std::string text = Unprefixed(trace.Text().substr(before.size()));
        EXPECT_EQ(text.find("    in: text  = \"" + Narrow(buf) + "\"\n") != std::string::npos, read)
            << Narrow(buf) << "\n"
            << text;
    }
    // The real binding is put back before the session ends, as the replacement is a local object
    // of this test.
    fp_SSLwrap = reading_suites_behind;
    int match = 9;
    long lifetime = 9;
    EXPECT_EQ(VunSSLAddCredHdlToCredBundle(server, nullptr, nullptr, &match, &lifetime), SSSLERR_FUNC_ARGS);
    EXPECT_EQ(match, -1);
    EXPECT_EQ(lifetime, -1);
    // The missing name and bundle are shown as an empty text and as (nil), and the two outputs
    // with the -1 they were given by the refused call.
    EXPECT_NE(Unprefixed(trace.Text())
                  .find("    in: text  = \"cred_hdl=" + Ptr(server) +
                        ", server_name=\"\", cred_bundle=(nil), match=-1, lifetime=-1\"\n"),
              std::string::npos)
        << trace.Text();
    VunSSLSessionDone(&h);
}

// A credential whose PSE path is longer than the exit text takes: its name is
// cut at 200 characters, and nothing is written past the name's buffer.
TEST(TlsSessionCalls, ALongCredentialNameIsCutInTheExitText) {
    // The name has to be long while the file stays readable, so a real PSE is copied into a
    // directory with a name of 220 characters. This is below the usual limit of 255 for one part
    // of a path.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    vuntest::TempDir tmp("cred_name_");
    ASSERT_FALSE(tmp.path().empty());
    const std::filesystem::path dir = std::filesystem::path(tmp.path()) / std::string(220, 'd');
    std::filesystem::create_directory(dir);
    const std::string pse = (dir / "server.pse").string();
    std::filesystem::copy_file(P("server.pse"), pse);
    CRED_HDL cred = nullptr;
    ASSERT_EQ(VunSSLCreateCredHdl(U(W(pse)), SSSL_ROLE_SERVER, nullptr, -1, -1, &cred), 0);
    const std::string name = static_cast<SSSL_CRED_ENTRY*>(cred)->pse_name;
    // Guards the test itself: with a name of 200 characters or fewer nothing would be cut and the
    // comparison below would prove nothing.
    ASSERT_GT(name.size(), 208u);
    SSSL_HDL h = nullptr;
    ASSERT_EQ(VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT), 0);
    LayerTrace trace(2);
    EXPECT_EQ(VunSSLSetSessionCredHdl(h, cred), 0);
    // The closing bracket directly behind the 200th character shows that the rest of the line is
    // written in full and only the name is shortened.
    const std::string line = "(cred_name=" + name.substr(0, 200) + ")\"\n";
    EXPECT_NE(Unprefixed(trace.Text()).find(line), std::string::npos) << line << "\n" << trace.Text();
    VunSSLSessionDone(&h);
}

// An established session says how it was made, and whose certificate it saw.
TEST(TlsSessionCalls, EstablishedSessionsDescribeThemselves) {
    // Runs several handshakes under one layer, and their order matters: the first is new because
    // nothing is cached yet, and a later one between the same credentials is resumed. The blocks
    // therefore cannot change places.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        // Opened before the pair is made, so the lines that the sessions write at the end of the
        // handshake are caught.
        LayerTrace trace(2);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        const std::string text = trace.Text();
        const SSSL_HDL_DESC* client = D(pair.client);
        ASSERT_NE(client->cipher_name, nullptr);
        ASSERT_NE(client->server_cert_serial, nullptr);
        for (const std::string& line : std::initializer_list<std::string>{
                 "    in: text status = \"new SSL session,TLSv1.2," + Narrow(client->cipher_name) + "\"\n",
                 ", client cert NOT requested\"\n", "  Subject DN = \"O=Vun Test,CN=a.test\"\n",
                 "  Issuer  DN = \"O=Vun Test,CN=Vun Test Intermediate CA\"\n",
                 "  SerialNum  = " + Narrow(client->server_cert_serial) + "\n"}) {
            // The name of the suite and the serial number come from the client's descriptor, the
            // subject and issuer from the test certificates, so the trace is compared with both
            // sources.
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        // The certificate's dump is of level 3 after a handshake that succeeded.
        EXPECT_EQ(text.find("peer certificate"), std::string::npos) << text;
    }
    {
        // Below level 2 an established session says nothing of itself.
        LayerTrace trace(1);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("SSL session,"), std::string::npos) << text;
        EXPECT_EQ(text.find(" DN = "), std::string::npos) << text;
        EXPECT_EQ(text.find("SerialNum"), std::string::npos) << text;
    }
    {
        // The same client and server again: the session is taken up again.
        LayerTrace trace(2);
        SessionPair pair;
        ASSERT_TRUE(pair.Handshake());
        // The layer is the one that ran the first handshake, so the credentials still hold the
        // session made there. A new PkiLayer would start with empty caches.
        EXPECT_NE(trace.Text().find("    in: text status = \"resumed SSL session,TLSv1.2,"),
                  std::string::npos)
            << trace.Text();
    }
    // A server that asks for a client certificate says whether it got one.
    struct Case {
        int client_auth;
        const char* status;
        int subject_lines;
    };
    for (const Case& c : {Case{SSSL_AUTH_USE_CLIENT_CERT, ", received client cert\"\n", 2},
                          Case{SSSL_AUTH_NO_CLIENT_CERT, ", NO client cert\"\n", 1}}) {
        SCOPED_TRACE(c.status);
        LayerTrace trace(2);
        SessionPair pair(c.client_auth, SSSL_AUTH_ASK_CLIENT_CERT);
        ASSERT_TRUE(pair.Handshake());
        const std::string text = trace.Text();
        EXPECT_NE(text.find(c.status), std::string::npos) << text;
        // Counts whose certificates were seen. The client sees the server's in both cases, one
        // line; the server adds a second only if the client sent its own.
        EXPECT_EQ(Occurrences(text, "  Subject DN = "), c.subject_lines) << text;
    }
}

// A handshake refused for the peer's certificate shows the chain the peer
// sent, from level 2 on. Our library hands out no certificate of a server it
// refused, so the completion runs here on an established session as if its
// handshake had been refused.
TEST(TlsSessionCalls, ARefusedCertificateShowsItsChain) {
    // Goes through two codes that concern the peer's certificate and a general failure, each at
    // levels 1 and 2. The chain is wanted only in the two cases where level 2 meets a certificate
    // code.
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    for (const int rc : {SSSLERR_PEER_CERT_EXPIRED, SSSLERR_PEER_CERT_UNTRUSTED, SSSLERR_HANDSHAKE_FAILURE}) {
        for (const int level : {1, 2}) {
            SCOPED_TRACE(std::to_string(rc) + " at level " + std::to_string(level));
            SessionPair pair;
            ASSERT_TRUE(pair.Handshake());
            SSSL_HDL_DESC* hdl = D(pair.client);
            // Puts the state back to the running handshake, which is where a session stands when
            // its completion is called. The completion must then move it to failed and hand back
            // the code it was given.
            hdl->state = SSSL_STATE_HANDSHAKE;
            LayerTrace trace(level);
            EXPECT_EQ(VunISSLSessionStartFin(u"VunSSLSessionStartNB", hdl, rc), rc);
            EXPECT_EQ(hdl->state, SSSL_STATE_FAILED);
            const std::string text = trace.Text();
            // The general failure is the counter-example: the certificates of this session are at
            // hand there as well, yet the dump is left out because they are not the cause.
            EXPECT_EQ(text.find("peer chain certificate #1") != std::string::npos,
                      level == 2 && rc != SSSLERR_HANDSHAKE_FAILURE)
                << text;
        }
    }
}

// Checks how session ids and serial numbers are written as text, chiefly what happens when the
// buffer is too small for the whole id.
TEST(TlsSessionCodes, SessionIdTexts) {
    unsigned char id[32];
    // Gives bytes that differ from each other and are easy to follow in hexadecimal: 1, 9, 17 and
    // 25 read as 01, 09, 11 and 19, and the first bytes already cover a leading zero.
    for (int i = 0; i < 32; ++i) id[i] = static_cast<unsigned char>(i * 8 + 1);
    VUN_UTF16 buf[128];
    const std::string full = Narrow(kelmssl_session_id_string(id, 32, buf, 128));
    // 32 bytes give 64 digits, and a blank after every fourth byte makes 8 groups with 7 blanks
    // between them, 71 characters in all.
    EXPECT_EQ(full.size(), 64u + 7u);
    EXPECT_TRUE(full.starts_with("01091119 2129313")) << full;
    EXPECT_EQ(Narrow(kelmssl_session_id_string(id, 0, buf, 128)), "<empty>");
    // With 9 units the result is empty rather than a few digits with dots; 10 is the smallest size
    // tried here that gives a shortened id.
    EXPECT_EQ(Narrow(kelmssl_session_id_string(id, 32, buf, 9)), "");
    const std::string cut = Narrow(kelmssl_session_id_string(id, 32, buf, 20));
    EXPECT_TRUE(cut.ends_with("...")) << cut;
    EXPECT_LE(cut.size(), 19u);
    // A byte is written only while "..." and the terminator still fit behind it.
    EXPECT_EQ(Narrow(kelmssl_session_id_string(id, 32, buf, 10)), "0109...");
    EXPECT_EQ(Narrow(kelmssl_session_id_string(id, 32, buf, 15)), "01091119...");
    // Compare the two sizes: a blank, "21", the dots and the terminator behind the first 8 digits
    // come to 15 units. In a buffer of 15 they are left out, in one of 16 they are written, so one
    // unit remains unused.
    EXPECT_EQ(Narrow(kelmssl_session_id_string(id, 32, buf, 16)), "01091119 21...");
    const VC_OctetString serial{3, id};
    VUN_UTF16* text = kelmssl_serialno_string(&serial);
    EXPECT_EQ(Narrow(text), "01:09:11");
    // The text is allocated for the caller, who has to give it back with free, unlike the session
    // id, which is written into the caller's own buffer.
    std::free(text);
    const VC_OctetString none{0, id};
    // An empty serial number gives no text at all, so there is nothing to free here, and callers
    // have to expect a null pointer.
    EXPECT_EQ(kelmssl_serialno_string(&none), nullptr);
}

}  // namespace
