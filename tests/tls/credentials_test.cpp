// Credentials, context records and their reloads, credential bundles, ALPN
// lists and PSE file names.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctx_ops_double.h"
#include "tls/tls_credentials.h"
#include "tls/tls_session_cache.h"
#include "tls_test_support.h"

using tlstest::dummy_ctx_ops;
using tlstest::LayerTrace;
using tlstest::live_lib_ctx;
using tlstest::Narrow;

namespace {

// The lines a trace took, without the line of switching the stream to it.
std::string LinesAfterTheSwitch(LayerTrace& trace) {
    std::string text = tlstest::Unprefixed(trace.Text());
    if (text.starts_with("<<- VunSSLSetTraceFile(")) text.erase(0, text.find('\n') + 1);
    return text;
}

class TlsCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VunSSLInit(0, tlstest::StartRecord(), nullptr), 0);
        lib_before_ = live_lib_ctx;
    }
    void TearDown() override {
        EXPECT_EQ(VunSSLDone(), 0);
        EXPECT_EQ(live_lib_ctx, lib_before_);  // every library context freed
    }

    SSSL_CRED_ENTRY* Add(const char* pse, int role, const char* fallback = nullptr) {
        unsigned char used = 9;
        SSSL_CRED_ENTRY* cred = nullptr;
        EXPECT_EQ(VunISSLAddCredential(&dummy_ctx_ops, pse, fallback, role, nullptr, -1, -1, &used, &cred), 0)
            << pse;
        return cred;
    }
    int Index(const SSSL_CRED_ENTRY* cred) const { return static_cast<int>(cred - sssl_cred_list); }

    int lib_before_ = 0;
};

TEST_F(TlsCredentials, FillTheListFromBothEndsUpToOneFreeEntry) {
    EXPECT_EQ(Index(Add("c0.pse", SSSL_ROLE_CLIENT)), 0);
    EXPECT_EQ(Index(Add("c0.pse", SSSL_ROLE_ANONYMOUS_CLIENT)), 1);  // another credential
    EXPECT_EQ(Index(Add("s0.pse", SSSL_ROLE_SERVER)), 255);
    EXPECT_EQ(Index(Add("s1.pse", SSSL_ROLE_SERVER)), 254);
    EXPECT_EQ(Index(Add("c2.pse", SSSL_ROLE_CLIENT)), 2);
    int first = -1, end = -1;
    VunISSLGetCredCountMTX(SSSL_ROLE_SERVER, &first, &end);
    EXPECT_EQ(first, 254);
    EXPECT_EQ(end, 256);
    VunISSLGetCredCountMTX(SSSL_ROLE_ANONYMOUS_CLIENT, &first, &end);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(end, 3);
    VunISSLGetCredCountMTX(7, &first, &end);
    EXPECT_EQ(end - first, 0);

    for (int i = 5; i < 255; ++i) Add(("c" + std::to_string(i) + ".pse").c_str(), SSSL_ROLE_CLIENT);
    EXPECT_EQ(client_cred_count + server_cred_count, 255);
    LayerTrace trace(1);
    const int lib = live_lib_ctx;
    unsigned char used = 0;
    SSSL_CRED_ENTRY* cred = &sssl_cred_list[0];
    EXPECT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "one.too.many", nullptr, SSSL_ROLE_SERVER, nullptr, -1, -1,
                                   &used, &cred),
              SSSLERR_OUT_OF_MEMORY);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(live_lib_ctx, lib);  // its context was deleted
    EXPECT_NE(trace.Text().find("max. number of creds in use (ssl/cred_cache_size=256)"), std::string::npos);
}

TEST_F(TlsCredentials, FailedCreationsAndFallbacks) {
    unsigned char used = 9;
    SSSL_CRED_ENTRY* cred = nullptr;
    {
        LayerTrace trace(3);
        EXPECT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "fail.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1,
                                       &used, &cred),
                  SSSLERR_PSE_ERROR);
        EXPECT_EQ(cred, nullptr);
        EXPECT_EQ(client_cred_count, 0);
        // The failed record is deleted as any other, with the deletion's own line.
        const std::string text = tlstest::Unprefixed(trace.Text());
        EXPECT_NE(text.find("\nVunISSLDeleteCTX(): deleting SSL_CTX (cred \"<NULL>\",refcount=0)\n"
                            "*** ERROR => VunISSLAddCredential(): Error SSSLERR_PSE_ERROR trying to create "
                            "CLIENT Credential\n        for \"fail.pse\" [tls"),
                  std::string::npos)
            << text;
    }

    // The lifetime check runs for a client and a server, never for an
    // anonymous client, and its answer (a failure here) is not used.
    const int checks = tlstest::lifetime_checks;
    Add("c.pse", SSSL_ROLE_CLIENT);
    Add("a.pse", SSSL_ROLE_ANONYMOUS_CLIENT);
    Add("s.pse", SSSL_ROLE_SERVER);
    EXPECT_EQ(tlstest::lifetime_checks, checks + 2);

    ASSERT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "missing.pse", "spare.pse", SSSL_ROLE_SERVER, "HIGH", 10,
                                   100, &used, &cred),
              0);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(cred->has_fallback, 1);
    EXPECT_EQ(cred->fallback_in_use, 1);
    EXPECT_STREQ(cred->pse_name, "missing.pse");
    EXPECT_STREQ(cred->context->pse_name, "spare.pse");
    EXPECT_STREQ(cred->context->ciphersuites, "HIGH");
    EXPECT_EQ(cred->context->cache_size, 10);
    EXPECT_EQ(cred->context->cache_lifetime, 100);
    EXPECT_EQ(cred->context->role, SSSL_ROLE_SERVER);
}

TEST_F(TlsCredentials, PseNamesMatchWithOrWithoutTheirSuffix) {
    // Names that differ give the difference of their first differing bytes,
    // taken as unsigned bytes.
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {{"VUNSSLC", "VUNSSLC.pse", 0},
                 {"VUNSSLC.pse", "VUNSSLC", 0},
                 {"VUNSSLC", "VUNSSLC.PSE", -'.'},
                 {"VUNSSLC", "VUNSSLC.pse1", -'.'},
                 {"VUNSSLC.pse1", "VUNSSLC", '.'},
                 {"VUNSSLC.pse", "VUNSSLC.pse", 0},
                 {"a", "b", -1},
                 {"a\xe9", "aa", 0xe9 - 'a'},
                 {"", ".pse", 0},
                 {"a.pse", "a.pse.pse", 0}};
    for (const Case& c : cases) EXPECT_EQ(VunISSLCompareB7PseNames(c.a, c.b), c.result) << c.a << " " << c.b;

    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    SSSL_CTX_REC* ctx = nullptr;
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC.pse", SSSL_ROLE_CLIENT, &ctx), 0);
    SSSL_CRED_ENTRY* first = hdl->cred_hdl;
    EXPECT_EQ(ctx->ref_count, 1);
    EXPECT_EQ(ctx->cache_size, 500);  // the role's cache defaults
    EXPECT_EQ(ctx->cache_lifetime, 3600);
    VunISSLReleaseCTX(&ctx, 0);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC", SSSL_ROLE_CLIENT, &ctx), 0);
    EXPECT_EQ(hdl->cred_hdl, first);
    VunISSLReleaseCTX(&ctx, 0);
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC.PSE", SSSL_ROLE_CLIENT, &ctx), 0);
    EXPECT_NE(hdl->cred_hdl, first);
    VunISSLReleaseCTX(&ctx, 0);
    // Same PSE, other role: a credential of its own, also for an anonymous
    // client, whose credentials share the client's part of the list.
    for (const int role : {SSSL_ROLE_SERVER, SSSL_ROLE_ANONYMOUS_CLIENT}) {
        ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC", role, &ctx), 0);
        EXPECT_NE(hdl->cred_hdl, first);
        EXPECT_EQ(hdl->cred_hdl->role, role);
        VunISSLReleaseCTX(&ctx, 0);
    }
    for (const int role : {0, 4}) {
        EXPECT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC", role, &ctx), SSSLERR_BAD_ROLE)
            << role;
    }
    // A PSE that cannot be made: its failure, and the session keeps its credential.
    SSSL_CRED_ENTRY* kept = hdl->cred_hdl;
    EXPECT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "fail.pse", SSSL_ROLE_CLIENT, &ctx),
              SSSLERR_PSE_ERROR);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(hdl->cred_hdl, kept);
    EXPECT_EQ(client_cred_count, 3);
    EXPECT_EQ(server_cred_count, 1);
    VunISSLFreeHdl(hdl);
}

TEST_F(TlsCredentials, ReferencesOfCredentialHandles) {
    SSSL_CRED_ENTRY* cred = Add("c.pse", SSSL_ROLE_CLIENT);
    SSSL_CTX_REC* ctx = nullptr;
    EXPECT_EQ(VunISSLUseCTXbyCredHdl(&sssl_cred_list[7], &ctx), SSSLERR_BAD_CRED_HDL);  // empty entry
    EXPECT_EQ(
        VunISSLUseCTXbyCredHdl(reinterpret_cast<SSSL_CRED_ENTRY*>(reinterpret_cast<char*>(cred) + 8), &ctx),
        SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &ctx), 0);
    VunISSLUseCTXwithMTX(ctx);
    EXPECT_EQ(ctx->ref_count, 2);
    SSSL_CTX_REC* second = ctx;
    VunISSLReleaseCTX(&second, 0);
    VunISSLReleaseCTX(&ctx, 0);
    EXPECT_EQ(cred->context->ref_count, 0);
    // A release too many is traced and stays at 0.
    LayerTrace trace(1);
    SSSL_CTX_REC* again = cred->context;
    VunISSLReleaseCTX(&again, 0);
    EXPECT_EQ(cred->context->ref_count, 0);
    EXPECT_NE(trace.Text().find("VunISSLReleaseCTX(): ref_count==0! for cred \"c.pse\"!"), std::string::npos);

    // A record marked retired but missing from the retired list is traced and
    // still deleted by its last release.
    const int lib = live_lib_ctx;
    unsigned char used = 0;
    SSSL_CTX_REC* stray = nullptr;
    ASSERT_EQ(VunISSLCreateCTX(&dummy_ctx_ops, "stray.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, 0, 0, nullptr,
                               &used, &stray),
              0);
    stray->ref_count = 1;
    stray->retired_link = stray;
    VunISSLReleaseCTX(&stray, 0);
    EXPECT_EQ(stray, nullptr);
    EXPECT_EQ(live_lib_ctx, lib);
    EXPECT_NE(trace.Text().find("*** ERROR => VunISSLReleaseCTX(): didn't find free_list entry for cred "
                                "\"stray.pse\"!"),
              std::string::npos)
        << trace.Text();

    // Deleting a record still in use is an error; an unused one is a line of level 3.
    SSSL_CTX_REC* busy = nullptr;
    ASSERT_EQ(VunISSLCreateCTX(&dummy_ctx_ops, "busy.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, 0, 0, nullptr,
                               &used, &busy),
              0);
    busy->ref_count = 2;
    VunISSLDeleteCTX(&busy, 0);
    EXPECT_EQ(busy, nullptr);
    EXPECT_NE(
        trace.Text().find("*** ERROR => VunISSLDeleteCTX(): deleting SSL_CTX (cred \"busy.pse\",refcount=2)"),
        std::string::npos)
        << trace.Text();
    for (const int level : {2, 3}) {
        LayerTrace quiet(level);
        SSSL_CTX_REC* idle = nullptr;
        ASSERT_EQ(VunISSLCreateCTX(&dummy_ctx_ops, "idle.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, 0, 0,
                                   nullptr, &used, &idle),
                  0);
        VunISSLDeleteCTX(&idle, 0);
        const std::string text = tlstest::Unprefixed(quiet.Text());
        const bool shown =
            text.find("\nVunISSLDeleteCTX(): deleting SSL_CTX (cred \"idle.pse\",refcount=0)\n") !=
            std::string::npos;
        EXPECT_EQ(shown, level == 3) << text;
    }
    EXPECT_EQ(live_lib_ctx, lib);
}

TEST_F(TlsCredentials, ReloadKeepsTheOldContextForItsSessions) {
    SSSL_CRED_ENTRY* cred = Add("server.pse", SSSL_ROLE_CLIENT);
    SSSL_CTX_REC* held = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &held), 0);  // a session on the old context
    SSSL_CTX_REC* old = cred->context;

    // A client-cache entry of the old context.
    SSSL_CACHE* entry = nullptr;
    ASSERT_EQ(VunISSLAddToCache(u"host.test", 9, nullptr, nullptr, old, SSSL_AUTH_SRVCERT_NO_VERIFY, nullptr,
                                nullptr, &entry),
              0);
    VunISSLReleaseCacheEntry(&entry, 0);
    EXPECT_EQ(sssl_cache_elems, 1);

    unsigned char used = 0;
    int reloaded = 0;
    {
        LayerTrace trace(3);
        ASSERT_EQ(VunISSLReloadCredHdl(cred, "server.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
        EXPECT_NE(trace.Text().find(
                      "VunISSLReloadCredHdl(): flushed cli cache for cred \"server.pse\" (1 entries)\n"),
                  std::string::npos)
            << trace.Text();
    }
    EXPECT_EQ(reloaded, 1);
    EXPECT_NE(cred->context, old);
    EXPECT_EQ(cred->context->generation, 1);
    EXPECT_EQ(sssl_cache_elems, 0);  // its cache entries are gone
    EXPECT_NE(old->retired_link, nullptr);
    // The session keeps working on the old one; new takers get the new one.
    EXPECT_EQ(held, old);
    EXPECT_STREQ(held->pse_name, "server.pse");
    SSSL_CTX_REC* fresh = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &fresh), 0);
    EXPECT_EQ(fresh, cred->context);
    VunISSLReleaseCTX(&fresh, 0);
    const int lib = live_lib_ctx;
    VunISSLReleaseCTX(&held, 0);  // the last session lets go: freed (AddressSanitizer watches)
    EXPECT_EQ(live_lib_ctx, lib - 1);

    // A failed reload leaves the credential as it was.
    SSSL_CTX_REC* current = cred->context;
    EXPECT_EQ(VunISSLReloadCredHdl(cred, "fail.pse", nullptr, nullptr, -1, -1, &used, &reloaded),
              SSSLERR_PSE_ERROR);
    EXPECT_EQ(reloaded, 0);
    EXPECT_EQ(cred->context, current);
    EXPECT_EQ(current->ref_count, 0);

    // A size or lifetime of 0 asked for turns caching off: only negative
    // ones take the old context's. The flush line is of level 3.
    LayerTrace trace(2);
    struct Off {
        int size, lifetime;
    } offs[] = {{0, -1}, {-1, 0}};
    for (const Off& o : offs) {
        SSSL_CRED_ENTRY* c = Add(("off" + std::to_string(o.size) + ".pse").c_str(), SSSL_ROLE_CLIENT);
        ASSERT_EQ(
            VunISSLReloadCredHdl(c, c->pse_name, nullptr, nullptr, o.size, o.lifetime, &used, &reloaded), 0);
        EXPECT_EQ(c->context->cache_size, 0) << o.size << " " << o.lifetime;
        EXPECT_EQ(c->context->cache_lifetime, 0) << o.size << " " << o.lifetime;
    }
    EXPECT_EQ(trace.Text().find("flushed cli cache"), std::string::npos) << trace.Text();
}

TEST_F(TlsCredentials, ReloadOfAServerCredentialFlushesTheReplacedCache) {
    SSSL_CRED_ENTRY* cred = Add("s.pse", SSSL_ROLE_SERVER);
    EXPECT_EQ(tlstest::created_alpn_count, -1);  // a credential is made without a list
    ASSERT_EQ(VunISSLParseAlpnList(u"h2:h3", &cred->context->alpn), 0);
    SSSL_CTX_REC* held = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &held), 0);
    LayerTrace trace(3);
    unsigned char used = 0;
    int reloaded = 0;
    ASSERT_EQ(VunISSLReloadCredHdl(cred, "s.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
    EXPECT_EQ(reloaded, 1);
    EXPECT_EQ(tlstest::created_alpn_count, 2);  // the library context is made with the list
    // The old context's library cache is emptied; the new one keeps its own.
    EXPECT_EQ(static_cast<tlstest::DummyLibCtx*>(held->library_ctx)->cache_entries, 0);
    EXPECT_EQ(static_cast<tlstest::DummyLibCtx*>(cred->context->library_ctx)->cache_entries, 5);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("VunISSLReloadCredHdl(): flushing srv cache for cred \"s.pse\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("  VunISSLReloadCredHdl(srv,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"s.pse\"): Cache max/before/now = " + std::to_string(held->cache_size) + "/5/0"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("flushed cli cache"), std::string::npos) << text;
    // The new context carries its own copy of the old one's ALPN list.
    const SSSL_ALPN_LIST& alpn = cred->context->alpn;
    ASSERT_NE(alpn.data, nullptr);
    EXPECT_NE(alpn.data, held->alpn.data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn.data), alpn.length), std::string("h2\0h3\0", 6));
    EXPECT_EQ(alpn.count, 2);
    VunISSLReleaseCTX(&held, 0);

    // Its lines are of level 3.
    {
        LayerTrace quiet(2);
        ASSERT_EQ(VunISSLReloadCredHdl(cred, "s.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
        EXPECT_EQ(quiet.Text().find("VunISSLReloadCredHdl"), std::string::npos) << quiet.Text();
    }

    // Cipher suites and cache settings not given are the old context's.
    ASSERT_EQ(VunISSLReloadCredHdl(cred, "s.pse", nullptr, "MEDIUM", 200, 300, &used, &reloaded), 0);
    ASSERT_EQ(VunISSLReloadCredHdl(cred, "s.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
    EXPECT_STREQ(cred->context->ciphersuites, "MEDIUM");
    EXPECT_EQ(cred->context->cache_size, 200);
    EXPECT_EQ(cred->context->cache_lifetime, 300);
    EXPECT_EQ(cred->context->generation, 4);
    EXPECT_EQ(cred->context->alpn.count, 2);
    // A context that cannot be made takes its copies of the list and the
    // suites with it (the sanitizer build watches).
    const SSSL_CTX_REC* before = cred->context;
    EXPECT_EQ(VunISSLReloadCredHdl(cred, "fail.pse", nullptr, "LOW", -1, -1, &used, &reloaded),
              SSSLERR_PSE_ERROR);
    EXPECT_EQ(cred->context, before);

    // A handle that is no credential is refused before anything is made.
    const int lib = live_lib_ctx;
    EXPECT_EQ(VunISSLReloadCredHdl(&sssl_cred_list[3], "s.pse", nullptr, nullptr, -1, -1, &used, &reloaded),
              SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(reloaded, 0);
    EXPECT_EQ(live_lib_ctx, lib);
}

// A second reload of the same credential runs while the first makes its
// context: the first then retires the second's context too, holding it, and
// every replaced context is gone once nobody uses it.
TEST_F(TlsCredentials, AReloadMeetingAnotherReload) {
    static SSSL_CRED_ENTRY* cred = nullptr;
    static SSSL_CTX_REC* between = nullptr;
    cred = Add("r.pse", SSSL_ROLE_CLIENT);
    SSSL_CTX_REC* first = cred->context;
    const int lib = live_lib_ctx;
    tlstest::on_create = [] {
        tlstest::on_create = nullptr;
        unsigned char used = 0;
        int reloaded = 0;
        EXPECT_EQ(VunISSLReloadCredHdl(cred, "r.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
        between = cred->context;
    };
    unsigned char used = 0;
    int reloaded = 0;
    EXPECT_EQ(VunISSLReloadCredHdl(cred, "r.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
    tlstest::on_create = nullptr;
    EXPECT_EQ(reloaded, 1);
    ASSERT_NE(between, nullptr);
    EXPECT_NE(cred->context, between);
    EXPECT_NE(cred->context, first);
    EXPECT_EQ(live_lib_ctx, lib);  // only the credential's current context is left

    // A retired context still held at the layer's end is deleted by its clean-up
    // (the fixture counts the library contexts left).
    SSSL_CTX_REC* held = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &held), 0);
    EXPECT_EQ(VunISSLReloadCredHdl(cred, "r.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
    EXPECT_EQ(live_lib_ctx, lib + 1);
}

TEST_F(TlsCredentials, ReloadByNameThroughTheBinding) {
    Add("a.pse", SSSL_ROLE_CLIENT);
    Add("a.pse", SSSL_ROLE_SERVER);
    Add("b.pse", SSSL_ROLE_SERVER);
    Add("missing.pse", SSSL_ROLE_CLIENT, "spare.pse");
    Add("here.pse", SSSL_ROLE_CLIENT, "unused.pse");  // its fallback not taken
    int count = -1;
    // Unconditional: these PSE files exist only in the test double.
    EXPECT_EQ(VunISSLReloadCredential("a", 1, 0, &count), 0);
    EXPECT_EQ(count, 2);
    // The reloaded contexts keep their cache settings.
    EXPECT_EQ(sssl_cred_list[0].context->generation, 1);
    EXPECT_EQ(sssl_cred_list[0].context->cache_size, 500);
    EXPECT_EQ(sssl_cred_list[0].context->cache_lifetime, 3600);
    EXPECT_EQ(VunISSLReloadCredential("spare.pse", 1, 0, &count), 0);  // through its fallback
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VunISSLReloadCredential(nullptr, 1, 1, &count), 0);
    EXPECT_EQ(count, 5);
    // A failure is the result, and the walk goes on: the server's "a" fails,
    // the client's is reloaded after it.
    tlstest::fail_next_creates = 1;
    EXPECT_EQ(VunISSLReloadCredential("a", 1, 0, &count), SSSLERR_PSE_ERROR);
    EXPECT_EQ(tlstest::fail_next_creates, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(sssl_cred_list[255].context->generation, 2);
    EXPECT_EQ(sssl_cred_list[0].context->generation, 3);
    // Two failures with different codes: the first one is the result.
    tlstest::on_create = [] { tlstest::on_create = [] { tlstest::create_failure = SSSLERR_BAD_ROLE; }; };
    tlstest::fail_next_creates = 2;
    EXPECT_EQ(VunISSLReloadCredential("a", 1, 0, &count), SSSLERR_PSE_ERROR);
    tlstest::on_create = nullptr;
    tlstest::create_failure = SSSLERR_PSE_ERROR;
    EXPECT_EQ(tlstest::fail_next_creates, 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(sssl_cred_list[255].context->generation, 2);
    {
        LayerTrace quiet(1);  // the line is of level 2
        EXPECT_EQ(VunISSLReloadCredential("none.pse", 0, 0, &count), 0);
        EXPECT_EQ(quiet.Text().find("No active"), std::string::npos) << quiet.Text();
    }
    LayerTrace trace(2);
    for (const char* name : {"none.pse", "unused.pse"}) {
        EXPECT_EQ(VunISSLReloadCredential(name, 0, 0, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_NE(trace.Text().find("  VunSSL_Reload(): No active SSSL credential matches name \"" +
                                    std::string(name) + "\"\n"),
                  std::string::npos)
            << trace.Text();
    }
}

TEST_F(TlsCredentials, CacheChangesGoToTheLibrary) {
    SSSL_CRED_ENTRY* cred = Add("s.pse", SSSL_ROLE_SERVER);
    LayerTrace trace(3);
    EXPECT_EQ(VunISSLModifyCacheByCredHdl(cred, 1, 100, 600), 0);
    EXPECT_EQ(cred->context->cache_lifetime, 600);
    // The size recorded in the context is shown, not the one asked for.
    char line[200];
    std::snprintf(line, sizeof line,
                  "  VunISSLModifyCacheByCredHdl(srv,%p,\"s.pse\"): Cache max/before/now = %d/5/0\n",
                  static_cast<void*>(cred), cred->context->cache_size);
    EXPECT_NE(cred->context->cache_size, 100);
    EXPECT_NE(trace.Text().find(line), std::string::npos) << trace.Text();
    {
        LayerTrace quiet(2);  // the line is of level 3
        EXPECT_EQ(VunISSLModifyCacheByCredHdl(cred, 0, 100, 600), 0);
        EXPECT_EQ(quiet.Text().find("Cache max/before/now"), std::string::npos) << quiet.Text();
    }
    // Only a lifetime above 0 after its bounds is recorded.
    struct Case {
        int size, lifetime, recorded;
    } cases[] = {{0, 300, 600}, {100, 0, 600}, {100, 5, 10}, {100, 14401, 14400}};
    for (const Case& c : cases) {
        EXPECT_EQ(VunISSLModifyCacheByCredHdl(cred, 0, c.size, c.lifetime), 0);
        EXPECT_EQ(cred->context->cache_lifetime, c.recorded) << c.size << " " << c.lifetime;
    }
    EXPECT_EQ(VunISSLModifyCacheByCredHdl(&sssl_cred_list[3], 0, 1, 1), SSSLERR_BAD_CRED_HDL);
}

TEST(TlsAlpn, ParsesListsWithEscapes) {
    struct Case {
        const char16_t* text;
        int rc;
        int count;
        std::string data;  // names joined by '|'
    } cases[] = {
        {u"h2:h3", 0, 2, "h2|h3|"},
        {u"::h2::", 0, 1, "h2|"},
        {u"a\\x41b", 0, 1, "aAb|"},
        {u"a\\:b:c", 0, 2, "a:b|c|"},
        {u"h2\\", SSSLERR_BAD_ALPN_LIST, 0, ""},
        {u"h2\\x4", SSSLERR_BAD_ALPN_LIST, 0, ""},
        {u"h2\\xg1", SSSLERR_BAD_ALPN_LIST, 0, ""},
        {u"a\\x00b", SSSLERR_BAD_ALPN_LIST, 0, ""},
        {u":::", 0, 0, ""},
        // Escapes at the very end, and hexadecimal digits of value 0.
        {u"h\\2", 0, 1, "h2|"},
        {u"h\\x32", 0, 1, "h2|"},
        {u"a\\x0ab", 0, 1, "a\nb|"},
        {u"a\\x40b", 0, 1, "a@b|"},
        {u"h2\\x", SSSLERR_BAD_ALPN_LIST, 0, ""},
        {u"\\xAf", 0, 1, "\xaf|"},
        {u"\\X41", 0, 1, "X41|"},  // only a lower-case x starts a byte
    };
    for (const Case& c : cases) {
        SSSL_ALPN_LIST record{};
        EXPECT_EQ(VunISSLParseAlpnList(c.text, &record), c.rc) << Narrow(c.text);
        EXPECT_EQ(record.count, c.count) << Narrow(c.text);
        std::string data(reinterpret_cast<char*>(record.data), record.length);
        for (char& ch : data) ch = ch == 0 ? '|' : ch;
        EXPECT_EQ(data, c.data) << Narrow(c.text);
        VunISSLParseAlpnList(nullptr, &record);
        EXPECT_EQ(record.data, nullptr);
    }
    // Name length at the limit and one past it.
    const std::u16string at(255, u'n'), past(256, u'n');
    SSSL_ALPN_LIST record{};
    EXPECT_EQ(VunISSLParseAlpnList(at.c_str(), &record), 0);
    EXPECT_EQ(record.length, 256);
    EXPECT_EQ(VunISSLParseAlpnList(past.c_str(), &record), SSSLERR_NAME_TOO_LONG);
    EXPECT_EQ(record.length, 256);  // unchanged by the failure
    EXPECT_EQ(VunISSLParseAlpnList((past + u":h2").c_str(), &record), SSSLERR_NAME_TOO_LONG);
    EXPECT_EQ(VunISSLParseAlpnList((u"h2:" + at + u":h3").c_str(), &record), 0);
    EXPECT_EQ(record.count, 3);
    EXPECT_EQ(record.length, 262);
    VunISSLParseAlpnList(nullptr, &record);
    EXPECT_EQ(VunISSLParseAlpnList(u"h2", nullptr), SSSLERR_INTERNAL_BUG);
}

TEST(TlsFileNames, ComposedFromDirectoryAndName) {
    struct Case {
        const char16_t *name, *directory;
        int rc;
        const char* want;
    } cases[] = {
        {u"VUNSSLS.pse", u"/d", 0, "/d/VUNSSLS.pse"},
        {u"/x/y.pse", u"/d", 0, "/x/y.pse"},
        {u"#_MemPSE_#1", u"/d", 0, "#_MemPSE_#1"},
        {u"ab:c", u"/d", 0, "ab:c"},
        {u"ab:", u"/d", 0, "ab:"},
        {u"a:bc", u"/d", 0, "/d/a:bc"},
        {u"VUNSSLS.pse", u"", 0, "VUNSSLS.pse"},
    };
    for (const Case& c : cases) {
        VUN_UTF16* name16 = nullptr;
        char* name7 = nullptr;
        EXPECT_EQ(VunISSLComposeFilename(c.name, nullptr, nullptr, c.directory, &name16, &name7), c.rc);
        EXPECT_EQ(Narrow(name16), c.want);
        EXPECT_STREQ(name7, c.want);
        std::free(name16);
        std::free(name7);
    }
    // The default when no name is given.
    VUN_UTF16* name16 = nullptr;
    EXPECT_EQ(VunISSLComposeFilename(nullptr, u"client_pse", u"VUNSSLC.pse", u"/sec", &name16, nullptr), 0);
    EXPECT_EQ(Narrow(name16), "/sec/VUNSSLC.pse");
    std::free(name16);
    // The path at its limit (1018 units) and one past it.
    const std::u16string dir(1000, u'd');
    const std::u16string fits(17, u'f'), over(18, u'f');
    EXPECT_EQ(VunISSLComposeFilename(fits.c_str(), nullptr, nullptr, dir.c_str(), &name16, nullptr), 0);
    EXPECT_EQ(Narrow(name16).size(), 1018u);
    std::free(name16);
    LayerTrace trace(1);
    EXPECT_EQ(VunISSLComposeFilename(over.c_str(), nullptr, nullptr, dir.c_str(), &name16, nullptr),
              SSSLERR_FILENAME_TRUNCATED);
    EXPECT_EQ(name16, nullptr);
    EXPECT_NE(trace.Text().find("len(path)=1000 + len(filename)=18  max=1019"), std::string::npos);
    VUN_UTF16 small[4];
    EXPECT_EQ(VunISSLComposeDsSpec(u"ab", u"c", small, 4), -1);
    EXPECT_EQ(Narrow(small), "");
    EXPECT_EQ(VunISSLComposeDsSpec(u"a", u"c", small, 4), 0);
    EXPECT_EQ(Narrow(small), "a/c");
    EXPECT_EQ(VunISSLComposeDsSpec(nullptr, u"c", small, 4), -1);
    EXPECT_EQ(VunISSLComposeDsSpec(u"a", nullptr, small, 4), -1);
    EXPECT_EQ(VunISSLComposeDsSpec(u"a", u"c", nullptr, 4), -1);
    small[0] = u'z';
    EXPECT_EQ(VunISSLComposeDsSpec(u"", u"", small, 0), -1);
    EXPECT_EQ(small[0], u'z');  // nothing written into no room

    // Only the 7-bit copy asked for; a unit above 127 becomes '#'.
    char* name7 = nullptr;
    EXPECT_EQ(VunISSLComposeFilename(u"k\u00e9y.pse", nullptr, nullptr, u"/d", nullptr, &name7), 0);
    EXPECT_STREQ(name7, "/d/k#y.pse");
    std::free(name7);

    // While the layer reads its profile, a parameter without a default is
    // required and its absence is the result; with a default the read is quiet.
    {
        LayerTrace lines(3);
        sssl_use_profile = 1;
        EXPECT_EQ(VunISSLComposeFilename(nullptr, u"client_pse", nullptr, u"/sec", &name16, &name7),
                  SSSLERR_VUNPARAM_MISSING);
        EXPECT_EQ(name16, nullptr);
        EXPECT_EQ(name7, nullptr);
        EXPECT_EQ(VunISSLComposeFilename(u"", u"client_pse", u"VUNSSLC.pse", u"/sec", &name16, nullptr), 0);
        sssl_use_profile = 0;
        EXPECT_EQ(Narrow(name16), "/sec/VUNSSLC.pse");
        std::free(name16);
        EXPECT_EQ(VunISSLComposeFilename(u"own.pse", u"client_pse", u"VUNSSLC.pse", u"/sec", nullptr, &name7),
                  0);
        std::free(name7);
        EXPECT_EQ(LinesAfterTheSwitch(lines),
                  "*** ERROR =>  REQUIRED Parameter ssl/client_pse MISSING! [tls          0]\n"
                  "= VunISSLComposeFilename(client_pse): using default \"/sec/VUNSSLC.pse\"\n"
                  "= VunISSLComposeFilename(client_pse): Filename = \"/sec/own.pse\"\n");
    }
}

// Once the layer runs the file-name lines have their own prefix; they are
// lines of level 2.
TEST_F(TlsCredentials, FileNameLinesOnceTheLayerRuns) {
    for (const int level : {1, 2}) {
        LayerTrace lines(level);
        char* name7 = nullptr;
        EXPECT_EQ(VunISSLComposeFilename(nullptr, u"server_pse", u"VUNSSLS.pse", u"/sec", nullptr, &name7),
                  0);
        std::free(name7);
        EXPECT_EQ(VunISSLComposeFilename(u"x.pse", nullptr, nullptr, u"/sec", nullptr, &name7), 0);
        std::free(name7);
        // A default without a parameter is a plain file name.
        EXPECT_EQ(VunISSLComposeFilename(nullptr, nullptr, u"d.pse", u"/sec", nullptr, &name7), 0);
        std::free(name7);
        // No name and no default: no file, and the line says so.
        VUN_UTF16* name16 = nullptr;
        EXPECT_EQ(VunISSLComposeFilename(u"", nullptr, nullptr, u"/sec", &name16, &name7), 0);
        EXPECT_EQ(name16, nullptr);
        EXPECT_EQ(name7, nullptr);
        EXPECT_EQ(LinesAfterTheSwitch(lines),
                  level < 2 ? ""
                            : "  VunISSLComposeFilename(server_pse): using default \"/sec/VUNSSLS.pse\"\n"
                              "  VunISSLComposeFilename(): Filename = \"/sec/x.pse\"\n"
                              "  VunISSLComposeFilename(): Filename = \"/sec/d.pse\"\n"
                              "  VunISSLComposeFilename(): Filename = \"\"\n");
    }
}

TEST_F(TlsCredentials, BundlesMapServerNamesToCredentials) {
    SSSL_CRED_ENTRY* def = Add("default.pse", SSSL_ROLE_SERVER);
    SSSL_CRED_ENTRY* web = Add("web.pse", SSSL_ROLE_SERVER);
    SSSL_CRED_ENTRY* any = Add("any.pse", SSSL_ROLE_SERVER);
    CRED_BUNDLE* bundle = nullptr;
    int match = 0;
    long lifetime = 0;
    SSSL_CRED_ENTRY* empty = &sssl_cred_list[100];  // an entry without credential
    struct Case {
        SSSL_CRED_ENTRY* cred;
        const char16_t* name;
        int rc;
        bool asked;  // the credential's certificate was asked about the name
    } cases[] = {
        {def, u"", 0, false},
        {any, u"**ANY_SRVNAME**", 0, false},
        {web, u"Host.Example", 0, true},
        {web, u"web.example:443", 0, true},
        {web, u"10.0.0.1", SSSLERR_NO_IPADDR_NAME, false},
        {web, u"a..b", SSSLERR_BAD_SRVNAME, false},
        {web, u".a", SSSLERR_BAD_SRVNAME, false},
        {web, u"a:1:2", SSSLERR_BAD_SRVNAME, false},
        {web, u"a::1", SSSLERR_BAD_SRVNAME, false},
        {web, u"bad!name", SSSLERR_BAD_SRVNAME, false},
        {web, u"**ANY_SRVNAME*x", SSSLERR_BAD_SRVNAME, false},  // the mark is the exact text
        {web, u"**any_srvname**", SSSLERR_BAD_SRVNAME, false},
        {web, u"wrong.example", SSSLERR_SRVNAME_NOTSERVICED, true},
        {web, u"h\u0161.example", SSSLERR_BAD_SRVNAME, false},  // not cut to a letter
        {empty, u"x.example", SSSLERR_BAD_CRED_HDL, false},
        {nullptr, u"absent.example", 0, false},
    };
    for (const Case& c : cases) {
        match = -7;
        EXPECT_EQ(VunISSLAddCredHdlToCredBundle(c.cred, c.name, &bundle, &match, &lifetime), c.rc)
            << Narrow(c.name);
        EXPECT_EQ(match, c.asked ? 1 : -7) << Narrow(c.name);
    }
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->entry_count, 2);
    EXPECT_STREQ(bundle->entries[0].server_name, "host.example");
    EXPECT_STREQ(bundle->entries[1].server_name, "web.example");  // without its port
    struct Lookup {
        const char* sni;
        SSSL_CRED_ENTRY* cred;
        int kind;
    } lookups[] = {{nullptr, def, 2},
                   {"", def, 2},
                   {"host.example", web, 1},
                   {"web.example", web, 1},
                   {"other.example", any, 3}};
    for (const Lookup& l : lookups) {
        SSSL_CRED_ENTRY* cred = nullptr;
        int kind = -1;
        EXPECT_EQ(VunISSLGetServerCredFromBundle(bundle, l.sni, &cred, &kind), 0);
        EXPECT_EQ(cred, l.cred) << (l.sni != nullptr ? l.sni : "(null)");
        EXPECT_EQ(kind, l.kind);
    }
    // A port without a name sets the default; the any-name mark may carry a port.
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(web, u":8443", &bundle, &match, &lifetime), 0);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(web, u"**ANY_SRVNAME**:1", &bundle, &match, &lifetime), 0);
    EXPECT_EQ(bundle->default_cred, web);
    EXPECT_EQ(bundle->any_name_cred, web);
    EXPECT_EQ(bundle->entry_count, 2);
    ASSERT_EQ(VunISSLAddCredHdlToCredBundle(def, u"", &bundle, &match, &lifetime), 0);
    ASSERT_EQ(VunISSLAddCredHdlToCredBundle(any, u"**ANY_SRVNAME**", &bundle, &match, &lifetime), 0);
    // Removing a name; the any-name credential may be NULL.
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, u"host.example", &bundle, &match, &lifetime), 0);
    EXPECT_EQ(bundle->entry_count, 1);
    SSSL_CRED_ENTRY* found = nullptr;
    int found_kind = 0;
    VunISSLGetServerCredFromBundle(bundle, "web.example", &found, &found_kind);  // moved down, still there
    EXPECT_EQ(found, web);
    EXPECT_EQ(found_kind, 1);
    VunISSLGetServerCredFromBundle(bundle, "web.exampl", &found, &found_kind);
    EXPECT_EQ(found_kind, 3);
    // The first entry takes another credential.
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(def, u"web.example", &bundle, &match, &lifetime), 0);
    VunISSLGetServerCredFromBundle(bundle, "web.example", &found, &found_kind);
    EXPECT_EQ(found, def);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(web, u"web.example", &bundle, &match, &lifetime), 0);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, u"**ANY_SRVNAME**", &bundle, &match, &lifetime), 0);
    SSSL_CRED_ENTRY* cred = web;
    int kind = 0;
    VunISSLGetServerCredFromBundle(bundle, "host.example", &cred, &kind);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(kind, 3);
    VunISSLGetServerCredFromBundle(nullptr, "x", &cred, &kind);
    EXPECT_EQ(kind, 0);

    // 64 names at most.
    for (int i = 1; i < 64; ++i) {
        const std::string n = "n" + std::to_string(i) + ".test";
        const std::u16string name(n.begin(), n.end());
        ASSERT_EQ(VunISSLAddCredHdlToCredBundle(web, name.c_str(), &bundle, &match, &lifetime), 0) << n;
    }
    EXPECT_EQ(bundle->entry_count, 64);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(web, u"n65.test", &bundle, &match, &lifetime),
              SSSLERR_CRED_BUNDLE_LIMIT);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(def, u"n1.test", &bundle, &match, &lifetime),
              0);  // replacing is fine
    // Removing the first of 64 moves the other 63 down.
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, u"web.example", &bundle, &match, &lifetime), 0);
    EXPECT_EQ(bundle->entry_count, 63);
    VunISSLGetServerCredFromBundle(bundle, "n63.test", &found, &found_kind);
    EXPECT_EQ(found, web);
    EXPECT_EQ(found_kind, 1);

    // Server-name lengths at the limit and one past it.
    const std::u16string at(255, u'h'), past(256, u'h');
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, at.c_str(), &bundle, &match, &lifetime), 0);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, past.c_str(), &bundle, &match, &lifetime),
              SSSLERR_NAME_TOO_LONG);

    // An add that fails makes no bundle.
    for (const char16_t* name : {u"a..b", u"wrong.example"}) {
        CRED_BUNDLE* none = nullptr;
        EXPECT_NE(VunISSLAddCredHdlToCredBundle(web, name, &none, &match, &lifetime), 0) << Narrow(name);
        EXPECT_EQ(none, nullptr) << Narrow(name);
    }

    // A bundle made by the add of a name has that credential as its default.
    CRED_BUNDLE* made = nullptr;
    ASSERT_EQ(VunISSLAddCredHdlToCredBundle(web, u"solo.example", &made, &match, &lifetime), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->default_cred, web);
    EXPECT_EQ(made->any_name_cred, nullptr);
    VunISSLReleaseCredBundle(&made, 1);
    EXPECT_EQ(made, nullptr);

    // Holders keep the bundle past its owner's release; using no bundle lets
    // the one held go.
    CRED_BUNDLE* holder = nullptr;
    ASSERT_EQ(VunISSLUseCredBundle(bundle, &holder), 0);
    EXPECT_EQ(bundle->ref_count, 1);
    EXPECT_EQ(VunISSLUseCredBundle(nullptr, &holder), 0);
    EXPECT_EQ(holder, nullptr);
    EXPECT_EQ(bundle->ref_count, 0);
    // A holder's release too many leaves the count at 0, so the next holder
    // still keeps the bundle past its owner's release.
    CRED_BUNDLE* stray = bundle;
    VunISSLReleaseCredBundle(&stray, 0);
    EXPECT_EQ(bundle->ref_count, 0);
    ASSERT_EQ(VunISSLUseCredBundle(bundle, &holder), 0);
    CRED_BUNDLE* owner = bundle;
    VunISSLReleaseCredBundle(&owner, 1);
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(VunISSLCheckBundle(bundle), 0);
    CRED_BUNDLE* late = nullptr;
    EXPECT_EQ(VunISSLUseCredBundle(bundle, &late), SSSLERR_BAD_CRED_BUNDLE);  // released by its owner
    VunISSLReleaseCredBundle(&holder, 0);
    EXPECT_EQ(VunISSLCheckBundle(bundle), SSSLERR_BAD_CRED_BUNDLE);  // freed
    EXPECT_EQ(VunISSLUseCredBundle(bundle, &late), SSSLERR_BAD_CRED_BUNDLE);
    // Nothing else reads through the freed bundle either.
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(web, u"late.example", &bundle, &match, &lifetime),
              SSSLERR_BAD_CRED_BUNDLE);
    cred = web;
    kind = 5;
    EXPECT_EQ(VunISSLGetServerCredFromBundle(bundle, "web.example", &cred, &kind), 0);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(VunISSLReleaseCredBundle(&bundle, 1), 0);
    EXPECT_EQ(bundle, nullptr);
}

TEST(TlsServerNames, CheckedAndLowered) {
    struct Case {
        const char* name;
        unsigned char allow;
        int rc;
        const char* after;
    } cases[] = {
        {"Host.Example", 0, 0, "host.example"},
        {"10.0.0.1", 0, SSSLERR_NO_IPADDR_NAME, "10.0.0.1"},
        {"10.0.0.1", 1, 0, "10.0.0.1"},
        {"a..b", 0, SSSLERR_BAD_SRVNAME, "a..b"},
        {".a", 0, SSSLERR_BAD_SRVNAME, ".a"},
        {"a_b-c.d.", 0, 0, "a_b-c.d."},
        {"", 0, SSSLERR_NO_IPADDR_NAME, ""},
        {"a b", 0, SSSLERR_BAD_SRVNAME, "a b"},
        {"AZaz.q", 0, 0, "azaz.q"},
        {"@", 0, SSSLERR_BAD_SRVNAME, "@"},
        {"[", 0, SSSLERR_BAD_SRVNAME, "["},
        {"`", 0, SSSLERR_BAD_SRVNAME, "`"},
        {"{", 0, SSSLERR_BAD_SRVNAME, "{"},
        {"/", 1, SSSLERR_BAD_SRVNAME, "/"},
        {":", 1, SSSLERR_BAD_SRVNAME, ":"},
        {"09", 1, 0, "09"},
    };
    for (const Case& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(VunISSLCheckSrvNameB7(name.data(), name.size(), c.allow), c.rc) << c.name;
        EXPECT_EQ(name, c.after);
    }
    std::string at(255, 'h'), past(256, 'h');
    EXPECT_EQ(VunISSLCheckSrvNameB7(at.data(), at.size(), 0), 0);
    EXPECT_EQ(VunISSLCheckSrvNameB7(past.data(), past.size(), 0), SSSLERR_NAME_TOO_LONG);
}

}  // namespace
