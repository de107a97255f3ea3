// Credentials, context records and their reloads, credential bundles, ALPN
// lists and PSE file names.
#include <gtest/gtest.h>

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
    LayerTrace trace(1);
    unsigned char used = 9;
    SSSL_CRED_ENTRY* cred = nullptr;
    EXPECT_EQ(VunISSLAddCredential(&dummy_ctx_ops, "fail.pse", nullptr, SSSL_ROLE_CLIENT, nullptr, -1, -1,
                                   &used, &cred),
              SSSLERR_PSE_ERROR);
    EXPECT_EQ(cred, nullptr);
    EXPECT_EQ(client_cred_count, 0);
    EXPECT_NE(trace.Text().find("Error SSSLERR_PSE_ERROR trying to create"), std::string::npos)
        << trace.Text();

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
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {{"VUNSSLC", "VUNSSLC.pse", true},
                 {"VUNSSLC.pse", "VUNSSLC", true},
                 {"VUNSSLC", "VUNSSLC.PSE", false},
                 {"VUNSSLC", "VUNSSLC.pse1", false},
                 {"VUNSSLC.pse", "VUNSSLC.pse", true},
                 {"a", "b", false},
                 {"", ".pse", true},
                 {"a.pse", "a.pse.pse", true}};
    for (const Case& c : cases)
        EXPECT_EQ(VunISSLCompareB7PseNames(c.a, c.b) == 0, c.same) << c.a << " " << c.b;

    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    SSSL_CTX_REC* ctx = nullptr;
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC.pse", SSSL_ROLE_CLIENT, &ctx), 0);
    SSSL_CRED_ENTRY* first = hdl->cred_hdl;
    EXPECT_EQ(ctx->ref_count, 1);
    VunISSLReleaseCTX(&ctx, 0);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC", SSSL_ROLE_CLIENT, &ctx), 0);
    EXPECT_EQ(hdl->cred_hdl, first);
    VunISSLReleaseCTX(&ctx, 0);
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC.PSE", SSSL_ROLE_CLIENT, &ctx), 0);
    EXPECT_NE(hdl->cred_hdl, first);
    VunISSLReleaseCTX(&ctx, 0);
    // Same PSE, other role: a credential of its own.
    ASSERT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC", SSSL_ROLE_SERVER, &ctx), 0);
    EXPECT_NE(hdl->cred_hdl, first);
    VunISSLReleaseCTX(&ctx, 0);
    EXPECT_EQ(VunISSLFindOrCreateCTX(hdl, &dummy_ctx_ops, "VUNSSLC", 4, &ctx), SSSLERR_BAD_ROLE);
    EXPECT_EQ(client_cred_count, 2);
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
    ASSERT_EQ(VunISSLReloadCredHdl(cred, "server.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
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
}

TEST_F(TlsCredentials, ReloadOfAServerCredentialFlushesTheReplacedCache) {
    SSSL_CRED_ENTRY* cred = Add("s.pse", SSSL_ROLE_SERVER);
    SSSL_CTX_REC* held = nullptr;
    ASSERT_EQ(VunISSLUseCTXbyCredHdl(cred, &held), 0);
    LayerTrace trace(3);
    unsigned char used = 0;
    int reloaded = 0;
    ASSERT_EQ(VunISSLReloadCredHdl(cred, "s.pse", nullptr, nullptr, -1, -1, &used, &reloaded), 0);
    EXPECT_EQ(reloaded, 1);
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
    VunISSLReleaseCTX(&held, 0);

    // A handle that is no credential is refused before anything is made.
    const int lib = live_lib_ctx;
    EXPECT_EQ(VunISSLReloadCredHdl(&sssl_cred_list[3], "s.pse", nullptr, nullptr, -1, -1, &used, &reloaded),
              SSSLERR_BAD_CRED_HDL);
    EXPECT_EQ(reloaded, 0);
    EXPECT_EQ(live_lib_ctx, lib);
}

TEST_F(TlsCredentials, ReloadByNameThroughTheBinding) {
    Add("a.pse", SSSL_ROLE_CLIENT);
    Add("a.pse", SSSL_ROLE_SERVER);
    Add("b.pse", SSSL_ROLE_SERVER);
    Add("missing.pse", SSSL_ROLE_CLIENT, "spare.pse");
    int count = -1;
    // Unconditional: these PSE files exist only in the test double.
    EXPECT_EQ(VunISSLReloadCredential("a", 1, 0, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(VunISSLReloadCredential("spare.pse", 1, 0, &count), 0);  // through its fallback
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VunISSLReloadCredential(nullptr, 1, 1, &count), 0);
    EXPECT_EQ(count, 4);
    LayerTrace trace(2);
    EXPECT_EQ(VunISSLReloadCredential("none.pse", 0, 0, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_NE(trace.Text().find("VunSSL_Reload(): No active SSSL credential matches name \"none.pse\""),
              std::string::npos);
}

TEST_F(TlsCredentials, CacheChangesGoToTheLibrary) {
    SSSL_CRED_ENTRY* cred = Add("s.pse", SSSL_ROLE_SERVER);
    LayerTrace trace(3);
    EXPECT_EQ(VunISSLModifyCacheByCredHdl(cred, 1, 100, 600), 0);
    EXPECT_EQ(cred->context->cache_lifetime, 600);
    EXPECT_NE(trace.Text().find("Cache max/before/now = "), std::string::npos) << trace.Text();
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
    EXPECT_EQ(VunISSLComposeDsSpec(u"a", u"c", small, 4), 0);
    EXPECT_EQ(Narrow(small), "a/c");
}

TEST_F(TlsCredentials, BundlesMapServerNamesToCredentials) {
    SSSL_CRED_ENTRY* def = Add("default.pse", SSSL_ROLE_SERVER);
    SSSL_CRED_ENTRY* web = Add("web.pse", SSSL_ROLE_SERVER);
    SSSL_CRED_ENTRY* any = Add("any.pse", SSSL_ROLE_SERVER);
    CRED_BUNDLE* bundle = nullptr;
    int match = 0;
    long lifetime = 0;
    struct Case {
        SSSL_CRED_ENTRY* cred;
        const char16_t* name;
        int rc;
    } cases[] = {
        {def, u"", 0},
        {any, u"**ANY_SRVNAME**", 0},
        {web, u"Host.Example", 0},
        {web, u"web.example:443", 0},
        {web, u"10.0.0.1", SSSLERR_NO_IPADDR_NAME},
        {web, u"a..b", SSSLERR_BAD_SRVNAME},
        {web, u".a", SSSLERR_BAD_SRVNAME},
        {web, u"a:1:2", SSSLERR_BAD_SRVNAME},
        {web, u"bad!name", SSSLERR_BAD_SRVNAME},
        {web, u"wrong.example", SSSLERR_SRVNAME_NOTSERVICED},
        {nullptr, u"absent.example", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VunISSLAddCredHdlToCredBundle(c.cred, c.name, &bundle, &match, &lifetime), c.rc)
            << Narrow(c.name);
    }
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->entry_count, 2);
    EXPECT_STREQ(bundle->entries[0].server_name, "host.example");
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
    // Removing a name; the any-name credential may be NULL.
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, u"host.example", &bundle, &match, &lifetime), 0);
    EXPECT_EQ(bundle->entry_count, 1);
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

    // Server-name lengths at the limit and one past it.
    const std::u16string at(255, u'h'), past(256, u'h');
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, at.c_str(), &bundle, &match, &lifetime), 0);
    EXPECT_EQ(VunISSLAddCredHdlToCredBundle(nullptr, past.c_str(), &bundle, &match, &lifetime),
              SSSLERR_NAME_TOO_LONG);

    // Holders keep the bundle past its owner's release.
    CRED_BUNDLE* holder = nullptr;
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
}

TEST(TlsServerNames, CheckedAndLowered) {
    struct Case {
        const char* name;
        unsigned char allow;
        int rc;
        const char* after;
    } cases[] = {
        {"Host.Example", 0, 0, "host.example"}, {"10.0.0.1", 0, SSSLERR_NO_IPADDR_NAME, "10.0.0.1"},
        {"10.0.0.1", 1, 0, "10.0.0.1"},         {"a..b", 0, SSSLERR_BAD_SRVNAME, "a..b"},
        {".a", 0, SSSLERR_BAD_SRVNAME, ".a"},   {"a_b-c.d.", 0, 0, "a_b-c.d."},
        {"", 0, SSSLERR_NO_IPADDR_NAME, ""},    {"a b", 0, SSSLERR_BAD_SRVNAME, "a b"},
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
