// Names and resumption of sessions against real peers: the server name a
// client sends (recorded by a Python ssl server), credentials chosen by the
// name a client asks for (s_client, curl, a raw ClientHello), ALPN both ways,
// the tls-unique channel binding, resumed sessions on both sides, and a
// credential reloaded under a running session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <string>
#include <thread>

#include "session_support.h"
#include "support/temp_dir.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_internal.h"
#include "tls/tls_session_cache.h"

using namespace tlstest;
using vctest::P;
using vctest::Process;

namespace {

// The port a Python peer prints first.
int PeerPort(Process* p) {
    // Waits up to 60 seconds for the peer's first line. A return of 0 means that no line came or
    // that it held no "port ", so callers assert a value above 0 before they connect. The 5 skips
    // the letters of "port " itself.
    if (!p->WaitFor("\n", 60000)) return 0;
    const size_t at = p->output.find("port ");
    return at == std::string::npos ? 0 : std::atoi(p->output.c_str() + at + 5);
}

// The names an SNI-recording server saw, one connection per target.
struct SniCase {
    const char* name;
    const char16_t* target;
    const char16_t* caller_sni;  // NULL: automatic
    // NULL leaves the block list as the layer set it up. A non-null list also makes the test
    // expect the trace line about an excluded host.
    const char* block_list;
    // The text after "sni " on the server's line, with "-" for a connection that carried no name.
    const char* seen;
};

class TlsSessionSni : public ::testing::TestWithParam<SniCase> {};

TEST_P(TlsSessionSni, ClientSends) {
    const SniCase& c = GetParam();
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    // The list is set for the whole library, not for one session, and has to be in place before
    // the session starts and works out the name to send.
    if (c.block_list != nullptr) {
        const std::u16string list = W(c.block_list);
        ASSERT_EQ(VunSSLSetParam(SSSL_GPARAM_REPLACE_SNI_BLOCKLIST, 0, U(list)), 0);
    }
    Process server;
    ASSERT_TRUE(
        server.Start({vctest::Python(), Peers(), "sni-server", P("server.chain.pem"), P("server.key"), "1"}));
    const int port = PeerPort(&server);
    ASSERT_GT(port, 0);
    LayerTrace trace(2);
    ClientSession cl(port, c.target);
    // Several targets here are made-up names, so matching them against the certificate is set to
    // NONE. The result of Start then does not hang on the target, and only the name on the wire is
    // tested.
    ASSERT_EQ(VunSSLTargetMatchParam(cl.hdl, u"NONE"), 0);
    // NULL and an empty string are different cases: NULL leaves the automatic name in force, while
    // the empty string of CallerNone is passed on and results in no name being sent for a.test.
    if (c.caller_sni != nullptr) {
        ASSERT_EQ(VunSSLSetSessionParam(cl.hdl, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, c.caller_sni), 0);
    }
    EXPECT_EQ(cl.Start(), 0);
    ASSERT_TRUE(server.WaitFor("sni ", 60000));
    // The newline closes the expected text, so the whole name has to match. For PortAndCase,
    // "host.example:443" would not pass as "host.example".
    EXPECT_NE(server.output.find(std::string("sni ") + c.seen + "\n"), std::string::npos) << server.output;
    if (c.block_list != nullptr) {
        EXPECT_NE(trace.Text().find("TLSextSNI excluded/blocklisted Host"), std::string::npos)
            << trace.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TlsSessionSni,
    ::testing::Values(SniCase{"PortAndCase", u"Host.Example:443", nullptr, nullptr, "host.example"},
                      SniCase{"Address", u"127.0.0.1", nullptr, nullptr, "-"},
                      SniCase{"Blocked", u"blocked.test", nullptr, "*.example,blocked.test", "-"},
                      SniCase{"CallerNone", u"a.test", u"", nullptr, "-"},
                      SniCase{"CallerOwn", u"a.test", u"Other.Test", nullptr, "other.test"}),
    [](const ::testing::TestParamInfo<SniCase>& i) { return std::string(i.param.name); });

// The caller sets a name that differs from the target only in case. With abc and ABC the
// process-wide switch sssl_csni_enabled stays on; with a.tes and A.TES the handshake turns it off
// and traces that. This plain test can share the suite name, since the parameterised suite is
// registered under the prefix "Targets/".
TEST(TlsSessionSni, ACallerNamingTheTargetTurnsAutomaticSniOff) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Case {
        const char16_t* target;
        const char16_t* sni;
        bool stays_on;
    } cases[] = {{u"abc", u"ABC", true}, {u"a.tes", u"A.TES", false}};
    for (const Case& c : cases) {
        // The switch outlives a session and a round may turn it off, so each round sets it again
        // before building its pair. Without this, a case would depend on the one before it.
        sssl_csni_enabled = true;
        SessionPair pair(SSSL_AUTH_ANON_SRVCERT_NO_VERIFY, SSSL_AUTH_NO_CLIENT_CERT, c.target);
        ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, c.sni), 0);
        ASSERT_EQ(VunSSLTargetMatchParam(pair.client, u"NONE"), 0);
        LayerTrace trace(1);
        EXPECT_TRUE(pair.Handshake());
        EXPECT_EQ(sssl_csni_enabled.load(), c.stays_on);
        // The trace line must be missing exactly when the switch stays on, so one comparison
        // covers both cases.
        EXPECT_EQ(trace.Text().find("Disabling automagic TLSextSNI") == std::string::npos, c.stays_on);
        // The server stored what the client sent, in lower case.
        VUN_UTF16 name[16];
        int length = 16;
        ASSERT_EQ(VunSSLGetSessionParam(pair.server, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, name), 0);
        // Both targets are lower case already, so the expected name is the target itself: ABC
        // reads back as abc and A.TES as a.tes.
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)),
                  std::u16string(c.target).substr(0, 5) == u"a.tes" ? u"a.tes" : u"abc");
    }
}

// A server bundle: server (a.test) and second (b.test), server the default.
class TlsSessionBundle : public ::testing::Test {
protected:
    // Builds the bundle in two steps: the first add starts from a null bundle_, and the second
    // adds to what the first one made. No default is set here, so a test that needs one calls
    // WithDefault.
    void SetUp() override {
        ASSERT_EQ(layer_.rc(), 0);
        const std::u16string a = W(P("server.pse")), b = W(P("second.pse"));
        ASSERT_EQ(VunSSLCreateCredHdl(U(a), SSSL_ROLE_SERVER, nullptr, -1, -1, &a_), 0);
        ASSERT_EQ(VunSSLCreateCredHdl(U(b), SSSL_ROLE_SERVER, nullptr, -1, -1, &b_), 0);
        // The presets of -2 are values the checks below would reject, so a call that left them
        // untouched would be noticed.
        int match = -2;
        long lifetime = -2;
        ASSERT_EQ(VunSSLAddCredHdlToCredBundle(a_, u"a.test", &bundle_, &match, &lifetime), 0);
        EXPECT_EQ(match, 1);
        EXPECT_GT(lifetime, 0);
        // The name may carry a port: b.test:443 still matches the certificate, and clients asking
        // for plain b.test get this credential. The lifetime is optional and is left out here.
        ASSERT_EQ(VunSSLAddCredHdlToCredBundle(b_, u"b.test:443", &bundle_, &match, nullptr), 0);
        EXPECT_EQ(match, 1);
        lfd_ = vctest::ListenLoopback(&port_);
    }
    // A failed assertion in SetUp still leads here, so bundle_ may be null and lfd_ may be -1. The
    // bundle is released while the layer is still up, because members such as layer_ are destroyed
    // only after TearDown.
    void TearDown() override {
        if (bundle_ != nullptr) VunSSLReleaseCredBundle(&bundle_);
        close(lfd_);
    }
    // The empty name makes server.pse the credential for clients that send no name. An assertion
    // that fails in this helper ends only the helper, not the calling test.
    void WithDefault() { ASSERT_EQ(VunSSLAddCredHdlToCredBundle(a_, u"", &bundle_, nullptr, nullptr), 0); }

    PkiLayer layer_;
    CRED_HDL a_ = nullptr, b_ = nullptr;
    CRED_BUNDLE* bundle_ = nullptr;
    int lfd_ = -1, port_ = 0;
};

TEST_F(TlsSessionBundle, ServerNameChoosesTheCertificate) {
    WithDefault();
    struct Case {
        const char* servername;
        const char* cn;
        // The handle the session should report, compared by identity and not by content. The table
        // can use a_ and b_ because SetUp has filled them by the time the test body runs.
        CRED_HDL used;
    } cases[] = {{"a.test", "CN = a.test", a_}, {"b.test", "CN = b.test", b_}, {nullptr, "CN = a.test", a_}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.servername != nullptr ? c.servername : "(none)");
        std::vector<std::string> args{"openssl",  "s_client",
                                      "-connect", "127.0.0.1:" + std::to_string(port_),
                                      "-CAfile",  P("root.crt")};
        if (c.servername != nullptr) {
            args.push_back("-servername");
            args.push_back(c.servername);
        } else {
            // Leaving out -servername alone would let s_client decide on a name by itself. This
            // option makes sure the hello has none, which is the case that needs the default
            // credential.
            args.push_back("-noservername");
        }
        Process client;
        // The client has to be started first, as the session takes its connection from lfd_. The
        // listener has been open since SetUp, so the connection can wait there until then.
        ASSERT_TRUE(client.Start(args));
        ServerSession s(lfd_, SSSL_AUTH_NO_CLIENT_CERT, bundle_);
        ASSERT_EQ(s.Start(), 0);
        CRED_HDL used = nullptr;
        EXPECT_EQ(VunSSLGetSessionCredHdl(s.hdl, &used), 0);
        EXPECT_EQ(used, c.used);
        ASSERT_TRUE(client.WaitFor("Verify return code", 60000));
        // The handle above is the layer's own account of its choice. The subject that s_client
        // prints shows which certificate really went over the wire.
        EXPECT_NE(client.output.find("subject=" + std::string(c.cn) + ", O = Vun Test"), std::string::npos)
            << client.output;
        EXPECT_NE(client.output.find("Verify return code: 0 (ok)"), std::string::npos) << client.output;
    }
}

TEST_F(TlsSessionBundle, CurlAcceptsTheSecondName) {
    WithDefault();
    const std::string url = "https://b.test:" + std::to_string(port_) + "/";
    Process curl;
    // With --resolve, curl connects to the loopback address without a DNS lookup but still asks
    // for b.test and checks the certificate against that name.
    ASSERT_TRUE(curl.Start({"curl", "-sS", "--max-time", "20", url, "--resolve",
                            "b.test:" + std::to_string(port_) + ":127.0.0.1", "--cacert", P("root.crt")}));
    ServerSession s(lfd_, SSSL_AUTH_NO_CLIENT_CERT, bundle_);
    ASSERT_EQ(s.Start(), 0);
    int rc = 0;
    // Four bytes are enough to see "GET ", so the rest of the request is not examined.
    const std::string request = ReadNB(s.hdl, s.fd, 4, &rc);
    EXPECT_TRUE(request.starts_with("GET ")) << request;
    // Content-Length tells curl that the body ends after the two bytes of "ok", which is the whole
    // output expected below.
    EXPECT_EQ(WriteAllNB(s.hdl, s.fd, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), 0);
    VunSSLSessionDone(&s.hdl);
    EXPECT_EQ(curl.Finish(), 0) << curl.output;
    EXPECT_EQ(curl.output, "ok");
}

TEST_F(TlsSessionBundle, AnUnknownNameGetsAnAlert) {
    // No default and no credential for any name.
    Process client;
    ASSERT_TRUE(client.Start({vctest::Python(), Peers(), "raw-hello", std::to_string(port_), "c.test"}));
    ServerSession s(lfd_, SSSL_AUTH_NO_CLIENT_CERT, bundle_);
    EXPECT_EQ(s.Start(), SSSLERR_SRVNAME_NOTSERVICED);
    ASSERT_TRUE(client.WaitFor("\n", 60000));
    // The peer prints the record it got as hex. Comparing the complete output means that one alert
    // came and that nothing was printed before or after it.
    EXPECT_EQ(client.output, "alert 15030100020270\n");
    // The handshake ended before a credential was chosen: the failed session has none to show.
    EXPECT_EQ(D(s.hdl)->state, SSSL_STATE_FAILED);
    // Starts as a valid handle so that the null found afterwards shows that the failing call
    // cleared it.
    CRED_HDL used = a_;
    // The trace starts after the handshake, so its text covers just the call below.
    LayerTrace trace(3);
    EXPECT_EQ(VunSSLGetSessionCredHdl(s.hdl, &used), SSSLERR_CRED_NOT_FOUND);
    EXPECT_EQ(used, nullptr);
    // Both lines name the call as its trace knows it.
    const std::string text = trace.Text();
    for (const char* line :
         {"->> VunSSLGetSessionCred(sssl_hdl=", "<<- ERROR: VunSSLGetSessionCred(sssl_hdl=",
          ")==SSSLERR_CRED_NOT_FOUND\n", "    in: text  = \"cred_hdl=(nil) (cred_name=!?!)\"\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(TlsSessionBundle, TheNameIsStoredInLowerCase) {
    // No bundle is passed in this test, so the name is stored even when it plays no part in
    // choosing a credential.
    for (const char* name : {"B.TEST", "abcdefg.com"}) {
        SCOPED_TRACE(name);
        Process client;
        ASSERT_TRUE(client.Start({vctest::Python(), Peers(), "raw-hello", std::to_string(port_), name}));
        ServerSession s(lfd_);
        EXPECT_EQ(s.Start(), 0);
        ASSERT_TRUE(client.WaitFor("\n", 60000));
        EXPECT_EQ(client.output, "handshake ok\n");
        const std::string lower = std::string(name) == "B.TEST" ? "b.test" : "abcdefg.com";
        VUN_UTF16 buf[32];
        // The call wants one unit more than the length it reports. For b.test, with 6 letters, a
        // room of 7 is refused and 8 is accepted, and both calls report 7. For abcdefg.com the
        // numbers are 12, 13 and 12.
        int length = static_cast<int>(lower.size()) + 1;
        EXPECT_EQ(VunSSLGetSessionParam(s.hdl, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf),
                  SSSLERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, static_cast<int>(lower.size()) + 1);
        length = static_cast<int>(lower.size()) + 2;
        ASSERT_EQ(VunSSLGetSessionParam(s.hdl, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, &length, buf), 0);
        EXPECT_EQ(length, static_cast<int>(lower.size()) + 1);
        EXPECT_EQ(Narrow(buf), lower);
        const VUN_UTF16* sni = nullptr;
        ASSERT_EQ(VunSSLGetPeerInfo3(s.hdl, nullptr, nullptr, nullptr, nullptr, nullptr, &sni), 0);
        EXPECT_EQ(Narrow(sni), lower);
    }
}

// ALPN: the client's list against s_server, the server's against s_client.
TEST(TlsSessionAlpn, ClientLists) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    struct Case {
        const char16_t* list;  // NULL: none asked
        const char* server;
        int rc;
        // NULL means that the handshake succeeds without a protocol, or that it fails and there is
        // nothing to compare.
        const char* agreed;
    } cases[] = {{u"h2:http/1.1", "http/1.1", 0, "http/1.1"},
                 {u"http/1.1", "h2", SSSLERR_ALPN_SERVER_ABORTED, nullptr},
                 {nullptr, "h2", 0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        Process server;
        std::vector<std::string> args = ServeArgs("server");
        args.push_back("-alpn");
        args.push_back(c.server);
        const int port = vctest::StartServer(&server, args);
        ASSERT_GT(port, 0);
        ClientSession cl(port, u"localhost");
        if (c.list != nullptr) {
            ASSERT_EQ(VunSSLSetSessionParam(cl.hdl, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, c.list), 0);
        }
        ASSERT_EQ(cl.Start(), c.rc);
        // After a failed handshake there is no agreed protocol to read, so the case ends with the
        // return code.
        if (c.rc != 0) continue;
        // Set to a non-null text so that the null expected when no list was asked for must come
        // from the call.
        const VUN_UTF16* alpn = u"unset";
        ASSERT_EQ(VunSSLGetPeerInfo3(cl.hdl, nullptr, nullptr, nullptr, nullptr, &alpn, nullptr), 0);
        // Zeroed because the trace check below reads it in every successful case. With no protocol
        // agreed it has to be an empty string, which makes the expected line show "".
        VUN_UTF16 buf[32] = {0};
        int length = 32;
        LayerTrace read(2);
        ASSERT_EQ(VunSSLGetSessionParam(cl.hdl, SSSL_SPARAM_TLSEXT_ALPN_RESULT, &length, buf), 0);
        // The exit line shows the protocol read back.
        EXPECT_NE(read.Text().find("    in: text  = \"" + Narrow(buf) + "\"\n"), std::string::npos)
            << read.Text();
        if (c.agreed != nullptr) {
            EXPECT_EQ(Narrow(alpn), c.agreed);
            EXPECT_EQ(Narrow(buf), c.agreed);
            EXPECT_EQ(length, static_cast<int>(std::strlen(c.agreed)));
            // Room for the name and one more unit, not less.
            const int agreed = length;
            // Here the reported length does not count the terminator, unlike that of the server
            // name. For http/1.1 a room of 9 succeeds and 8 is refused, and both calls report 8.
            for (const int room : {agreed + 1, agreed}) {
                length = room;
                EXPECT_EQ(VunSSLGetSessionParam(cl.hdl, SSSL_SPARAM_TLSEXT_ALPN_RESULT, &length, buf),
                          room > agreed ? 0 : SSSLERR_BUFFER_TOO_SMALL);
                EXPECT_EQ(length, agreed);
            }
        } else {
            EXPECT_EQ(alpn, nullptr);
            EXPECT_EQ(length, 0);
        }
    }
}

// Takes the place of the library's call in the test below. The layer treats its 0 as a refusal and
// returns SSSLERR_SET_ALPN_PROTOCOLS.
int RefusedAlpn(VC_SSL_CTX*, const char* const*, int) { return 0; }

TEST(TlsSessionAlpn, ServerCredentialList) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        // A list the library refuses is said at level 3 and not kept.
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        odd.SSL_CTX_set_alpn_protocols = &RefusedAlpn;
        // The copy differs from the real table in one entry, so everything else still works. It
        // lives in this block, so the old pointer has to be put back before the block ends. The
        // loop uses EXPECT and not ASSERT, because an early return would leave the layer pointing
        // at a dead table.
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        for (const int level : {3, 2}) {
            LayerTrace trace(level);
            EXPECT_EQ(VunSSLSetCredParam(kelmssl_default_cred(SSSL_ROLE_SERVER), SSSL_CPARAM_TLSEXT_ALPN_LIST,
                                         0, u"spdy/1"),
                      SSSLERR_SET_ALPN_PROTOCOLS);
            EXPECT_EQ(trace.Text().find("  KelmSSL_SetCredParam()==FAILED ALPN list \"spdy/1\"\n") !=
                          std::string::npos,
                      level == 3)
                << trace.Text();
        }
        kelmssl_lib = kept;
        // The refused list must leave nothing behind, or later sessions under the default
        // credential would negotiate with it.
        EXPECT_EQ(kelmssl_default_cred(SSSL_ROLE_SERVER)->context->alpn.data, nullptr);
    }
    // The line shows the list with unit 127 as it is and each unit from 128
    // on as '?'; the last list, h2, stays.
    struct Listed {
        const char16_t* list;
        const char* line;
    };
    // The single unit 0x80 becomes one '?', while 0x7f is written as it is. Each round sets a new
    // list over the last one, so the order matters: the sessions below rely on h2 being set last.
    for (const Listed& l : {Listed{u"h\u007f\u0080", "  KelmSSL_SetCredParam()==OK ALPN list \"h\x7f?\"\n"},
                            Listed{u"h2", "  KelmSSL_SetCredParam()==OK ALPN list \"h2\"\n"}}) {
        LayerTrace trace(3);
        ASSERT_EQ(VunSSLSetCredParam(kelmssl_default_cred(SSSL_ROLE_SERVER), SSSL_CPARAM_TLSEXT_ALPN_LIST, 0,
                                     l.list),
                  0);
        EXPECT_NE(trace.Text().find(l.line), std::string::npos) << trace.Text();
    }
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    // The failing offer goes first, so the second round also shows that one refused client does
    // not spoil the credential or the listener for the next.
    for (const char* offer : {"http/1.1", "h2"}) {
        SCOPED_TRACE(offer);
        Process client;
        ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                  "-alpn", offer, "-CAfile", P("root.crt")}));
        ServerSession s(lfd);
        const bool common = std::string(offer) == "h2";
        EXPECT_EQ(s.Start(), common ? 0 : SSSLERR_ALPN_NO_COMMON_PROTOCOL);
        if (common) {
            const VUN_UTF16* alpn = nullptr;
            ASSERT_EQ(VunSSLGetPeerInfo3(s.hdl, nullptr, nullptr, nullptr, nullptr, &alpn, nullptr), 0);
            EXPECT_EQ(Narrow(alpn), "h2");
        }
    }
    close(lfd);
}

// A credential's new list flushes the sessions cached under its context: a
// server's from the library's cache, which goes on caching, a client's from
// the client cache.
TEST(TlsSessionAlpn, ACredentialListFlushesItsSessions) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    SSSL_CRED_ENTRY* server = kelmssl_default_cred(SSSL_ROLE_SERVER);
    // The library's own context is needed to count the server's sessions, since sssl_cache_elems
    // counts only the client cache.
    auto* library_ctx = static_cast<VC_SSL_CTX*>(server->context->library_ctx);
    int cached = -1;
    CRED_HDL client = nullptr;
    // Round 0 caches a session on each side and then flushes the server's by setting its list.
    // Round 1 connects again and must find a count of 1, which shows that the flush did not switch
    // caching off.
    for (int round = 0; round < 2; ++round) {
        SessionPair pair;
        ASSERT_EQ(VunSSLSetSessionParam(pair.client, SSSL_SPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
        ASSERT_TRUE(pair.Handshake());
        ASSERT_EQ(TlsLib()->SSL_CTX_get_session_cache_number(library_ctx, &cached), 1);
        EXPECT_EQ(cached, 1) << round;
        // The pair is gone at the end of each round, so the credential handle is kept for the
        // flush after the loop.
        client = D(pair.client)->cred_hdl;
        if (round == 0) {
            ASSERT_EQ(VunSSLSetCredParam(server, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
            ASSERT_EQ(TlsLib()->SSL_CTX_get_session_cache_number(library_ctx, &cached), 1);
            EXPECT_EQ(cached, 0);
            EXPECT_EQ(sssl_cache_elems, 1);  // the client's entry belongs to another context
        }
    }
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(VunSSLSetCredParam(client, SSSL_CPARAM_TLSEXT_ALPN_LIST, 0, u"h2"), 0);
    EXPECT_EQ(sssl_cache_elems, 0);
}

TEST(TlsSessionChannelBinding, TlsUniqueAgreesWithPython) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process peer;
    ASSERT_TRUE(peer.Start({vctest::Python(), std::string(VUN_SOURCE_DIR) + "/tests/tls/tls_unique_peer.py",
                            "server", P("server.chain.pem"), P("server.key")}));
    const int port = PeerPort(&peer);
    ASSERT_GT(port, 0);
    // The first connection does a full handshake and the second a resumed one. Both are needed
    // because tls-unique is taken from the first Finished message, which the client sends in a
    // full handshake and the server in a resumed one.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::string ours;
        {
            ClientSession cl(port, u"localhost");
            ASSERT_EQ(cl.Start(), 0);
            EXPECT_EQ(cl.Resumed(), i == 1);
            unsigned char bytes[64];
            // A room of 4 is too small on purpose: the call refuses it and reports the 12 bytes it
            // needs.
            int length = 4;
            EXPECT_EQ(VunSSLGetSessionParam(cl.hdl, SSSL_SPARAM_CHBIND_TLS_UNIQUE, &length, bytes),
                      SSSLERR_BUFFER_TOO_SMALL);
            EXPECT_EQ(length, 12);
            length = 64;
            ASSERT_EQ(VunSSLGetSessionParam(cl.hdl, SSSL_SPARAM_CHBIND_TLS_UNIQUE, &length, bytes), 0);
            static constexpr char kHex[] = "0123456789abcdef";
            for (int k = 0; k < length; ++k) {
                ours.push_back(kHex[bytes[k] >> 4]);
                ours.push_back(kHex[bytes[k] & 15]);
            }
        }  // the end's close_notify lets the peer finish the connection
        // The peer's line ends with the connection's number, so waiting for "reused 0" and then
        // "reused 1" ties each value to its own connection.
        ASSERT_TRUE(peer.WaitFor("reused " + std::to_string(i) + "\n", 60000));
        EXPECT_NE(peer.output.find("unique " + ours + " reused " + std::to_string(i)), std::string::npos)
            << ours << "\n"
            << peer.output;
    }
}

// Resumption through the client cache: the same server, target, SNI and
// authentication resume; another SNI or authentication does not.
TEST(TlsSessionResume, ClientCacheKeys) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    Process server;
    std::vector<std::string> args = ServeArgs("server");
    // The server accepts five connections, one for each step below. A new step needs a higher
    // number here.
    args.push_back("-naccept");
    args.push_back("5");
    const int port = vctest::StartServer(&server, args);
    ASSERT_GT(port, 0);
    struct Step {
        const char16_t* sni;
        int auth;
        bool resumed;
    } steps[] = {{nullptr, SSSL_AUTH_NO_CLIENT_CERT, false},
                 {nullptr, SSSL_AUTH_NO_CLIENT_CERT, true},
                 {u"a.test", SSSL_AUTH_NO_CLIENT_CERT, false},
                 {nullptr, SSSL_AUTH_ANON_SRVCERT_NO_VERIFY, false},
                 {nullptr, SSSL_AUTH_NO_CLIENT_CERT, true}};
    // Steps 3 and 4 miss because the name or the authentication differs from that of the cached
    // session. Step 5 repeats the settings of step 1 and still resumes, so the misses in between
    // did not push its entry out.
    for (const Step& s : steps) {
        ClientSession cl(port, u"localhost", s.auth);
        if (s.sni != nullptr) {
            ASSERT_EQ(VunSSLSetSessionParam(cl.hdl, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, s.sni), 0);
        }
        ASSERT_EQ(cl.Start(), 0);
        EXPECT_EQ(cl.Resumed(), s.resumed);
    }
}

TEST(TlsSessionResume, AFailedHandshakeDropsItsEntry) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    {
        Process server;
        const int port = vctest::StartServer(&server, ServeArgs("server"));
        ClientSession cl(port, u"localhost");
        ASSERT_EQ(cl.Start(), 0);
    }
    // The session and its server are gone by now, but the entry stays, as it belongs to the cache
    // and not to the session.
    EXPECT_EQ(sssl_cache_elems, 1);
    // The same target at an untrusted server: the cached session is offered,
    // the handshake fails, and the entry goes.
    Process server;
    const int port = vctest::StartServer(&server, {"-cert", P("stranger.crt"), "-key", P("stranger.key")});
    ClientSession cl(port, u"localhost");
    EXPECT_EQ(cl.Start(), SSSLERR_PEER_CERT_UNTRUSTED);
    EXPECT_EQ(sssl_cache_elems, 0);
}

TEST(TlsSessionResume, ServerCacheAgainstReconnectingClient) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    Process client;
    // With -no_ticket the client can resume only from the server's cache. With tickets it would
    // bring the session state along, and flushing the cache would not force a full handshake.
    ASSERT_TRUE(client.Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                              "-reconnect", "-no_ticket", "-CAfile", P("root.crt")}));
    // s_client -reconnect connects six times; the cache is flushed before the fourth.
    for (int i = 0; i < 6; ++i) {
        if (i == 3) {
            ASSERT_EQ(VunSSLModifyCacheByCredHdl(kelmssl_default_cred(SSSL_ROLE_SERVER), 1, -1, -1), 0);
        }
        ServerSession s(lfd);
        ASSERT_EQ(s.Start(), 0) << i;
        unsigned char resumed = 0;
        EXPECT_EQ(VunSSLIsSessionResumed(s.hdl, &resumed), 0);
        EXPECT_EQ(resumed, i == 0 || i == 3 ? 0 : 1) << i;
    }
    // Waits for the client to exit, so that its output is complete before it is searched.
    client.Finish();
    std::vector<std::string> kinds;
    // Each connection prints a line such as "New, TLSv1.2, Cipher is ...". The search finds the
    // comma, rfind goes back to the start of that line, and the text between them is "New" or
    // "Reused". On a first line without a newline before it, npos + 1 wraps to 0, which is the
    // right start.
    for (size_t at = 0; (at = client.output.find(", TLSv1.2, Cipher is ", at)) != std::string::npos; ++at) {
        const size_t line = client.output.rfind('\n', at) + 1;
        kinds.push_back(client.output.substr(line, at - line));
    }
    // The client's view has to agree with the flags read on the server: full handshakes at the
    // first and fourth connections, resumed ones elsewhere.
    EXPECT_EQ(kinds, std::vector<std::string>({"New", "Reused", "Reused", "New", "Reused", "Reused"}))
        << client.output;
    close(lfd);
}

TEST(TlsSessionReload, ANewCertificateForNewSessionsOnly) {
    PkiLayer layer;
    ASSERT_EQ(layer.rc(), 0);
    std::string dir = vuntest::TempPattern("tls_reload_");
    // mkdtemp writes the final name into the string's own buffer, so dir holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string pse = std::string(dir) + "/reload.pse";
    // Overwrites the same path each time, so the credential's file name never changes. Both
    // streams close when the lambda returns, so the data is written out before the next reload
    // reads it.
    auto copy = [&](const std::string& from) {
        std::ifstream in(P(from), std::ios::binary);
        std::ofstream out(pse, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    };
    copy("server.pse");
    const std::u16string name = W(pse);
    CRED_HDL cred = nullptr;
    ASSERT_EQ(VunSSLCreateCredHdl(U(name), SSSL_ROLE_SERVER, nullptr, -1, -1, &cred), 0);
    // Starts as 9 so that the 0 expected below has to be written by the call.
    unsigned char reloaded = 9;
    EXPECT_EQ(VunSSLReloadCredHdl(cred, SSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded), 0);
    EXPECT_EQ(reloaded, 0);  // not changed

    int port = 0;
    const int lfd = vctest::ListenLoopback(&port);
    auto connect = [&](Process* client) {
        return client->Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                              "-CAfile", P("root.crt"), "-noservername"});
    };
    Process first_client;
    ASSERT_TRUE(connect(&first_client));
    ServerSession first(lfd);
    // The credential has to be set before Start, as the handshake uses it to present the
    // certificate.
    ASSERT_EQ(VunSSLSetSessionCredHdl(first.hdl, cred), 0);
    ASSERT_EQ(first.Start(), 0);
    ASSERT_TRUE(first_client.WaitFor("Verify return code", 60000));
    EXPECT_NE(first_client.output.find("CN = a.test"), std::string::npos);

    copy("second.pse");
    // Both copies may be made within the same second. Moving the file's time 5 seconds ahead makes
    // sure it differs from the one at loading, so that the IFCHANGED reload sees a change.
    const time_t later = time(nullptr) + 5;
    utimbuf times{later, later};
    ASSERT_EQ(utime(pse.c_str(), &times), 0);
    EXPECT_EQ(VunSSLReloadCredHdl(cred, SSSL_RELOAD_IFCHANGED, nullptr, -1, -1, &reloaded), 0);
    EXPECT_EQ(reloaded, 1);

    Process second_client;
    ASSERT_TRUE(connect(&second_client));
    ServerSession second(lfd);
    // The handle is the same as for the first session. Only what it holds was replaced, so the
    // second client must now see b.test.
    ASSERT_EQ(VunSSLSetSessionCredHdl(second.hdl, cred), 0);
    ASSERT_EQ(second.Start(), 0);
    ASSERT_TRUE(second_client.WaitFor("Verify return code", 60000));
    EXPECT_NE(second_client.output.find("CN = b.test"), std::string::npos) << second_client.output;
    // The first session goes on with its old context.
    first_client.output.clear();
    // The first session was open during the reload, and its client can still read what it writes.
    // A reload that freed or changed the context in use would break this.
    EXPECT_EQ(WriteAllNB(first.hdl, first.fd, "still here\n"), 0);
    EXPECT_TRUE(first_client.WaitFor("still here", 60000));
    close(lfd);
    // The file goes first, because rmdir removes only an empty directory.
    unlink(pse.c_str());
    rmdir(dir.c_str());
}

}  // namespace
