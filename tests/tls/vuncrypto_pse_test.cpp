// PSE files, protocol flags, cipher-suite texts and session-cache settings of
// contexts, with files made by the openssl command.
#include <stdio.h>

#include <string>

#include "tls/vuncrypto_support.h"

using namespace vctest;

namespace {

// Gives each test a fresh context from L(), which Load then fills from a PSE. The tests load many
// good and bad PSEs into this one context in turn.
class Pse : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Pki().empty());
        ASSERT_EQ(L().SSL_CTX_new(&ctx_, 515, 3), 1);
    }
    void TearDown() override { L().SSL_CTX_free(ctx_); }
    // Returns 0 on success and the library's error code otherwise. The error is cleared first so
    // that the code belongs to this load. The argument may be a file path or the name of a memory
    // PSE, as MemoryPse shows.
    int Load(const std::string& file) {
        L().aux_free_error();
        if (L().SSL_CTX_set_default_pse_by_name(ctx_, file.c_str(), nullptr, 0, 0) == 1) return 0;
        return L().th_last_error();
    }
    VC_SSL_CTX* ctx_ = nullptr;
};

TEST_F(Pse, FailuresByCode) {
    const std::string d = Pki();
    // The commands are joined with &&, so one that fails makes system return non-zero and the test
    // stops before it checks files that were not made.
    ASSERT_EQ(
        system(("cd " + d + " && openssl pkcs8 -topk8 -in server.key -passout pass:secret-for-test -out " +
                "enc.key 2>/dev/null && cat enc.key server.crt > encrypted.pse && " +
                "cat client.key server.crt > mismatch.pse && : > empty.pse && " +
                "openssl x509 -in server.crt -outform DER -out garbage.pse && " +
                "cat server.key server.key server.crt > twokeys.pse && cat server.crt > nokey.pse && " +
                "cat server.key > nocert.pse")
                   .c_str()),
        0);
    EXPECT_EQ(Load(d + "/no-such.pse"), 0x1021);
    EXPECT_EQ(Load(d + "/encrypted.pse"), 0x720);
    struct Case {
        const char* file;
    } refused[] = {{"mismatch.pse"}, {"empty.pse"}, {"garbage.pse"},
                   {"twokeys.pse"},  {"nokey.pse"}, {"nocert.pse"}};
    // These files must be refused without being taken for a missing file (0x1021) or a key with a
    // PIN (0x720). Exact codes for three of them follow.
    for (const Case& c : refused) {
        int code = Load(d + "/" + c.file);
        EXPECT_NE(code, 0) << c.file;
        EXPECT_NE(code, 0x1021) << c.file;
        EXPECT_NE(code, 0x720) << c.file;
    }
    EXPECT_EQ(Load(d + "/mismatch.pse"), 0x1023);
    EXPECT_EQ(Load(d + "/empty.pse"), 0x1024);
    EXPECT_EQ(Load(d + "/garbage.pse"), 0x1022);
    // The same context still takes a good PSE after all the refusals.
    EXPECT_EQ(Load(d + "/server.pse"), 0);
    EXPECT_EQ(Load(d + "/anon.pse"), 0);
    // The text never carries the PIN.
    EXPECT_EQ(std::string(L().th_get_last_error_text()).find("secret"), std::string::npos);
}

// What a PSE's text holds, block by block, and its size at the limit.
TEST_F(Pse, ContentsByCodeAndText) {
    const std::string server = Shell("cat " + P("server.pse"));
    ASSERT_FALSE(server.empty());
    // Lines before the first block are not read; they make a PSE of any size.
    auto padded = [&server](size_t size) {
        // The size asked for must not be below that of the server text, or this unsigned
        // subtraction wraps round to a huge number.
        const size_t want = size - server.size();
        std::string pad;
        while (pad.size() + 64 <= want) pad += std::string(63, '#') + "\n";
        // Fills the rest with one shorter line. For want = 150 the loop adds two lines of 64
        // bytes, 128 in all, and this adds 21 signs and a newline, which makes 150.
        if (pad.size() < want) pad += std::string(want - pad.size() - 1, '#') + "\n";
        return pad + server;
    };
    // The inner text must end with a newline, because the END line follows it directly.
    auto block = [](const std::string& name, const std::string& inner) {
        return "-----BEGIN " + name + "-----\n" + inner + "-----END " + name + "-----\n";
    };
    const std::string public_key = Shell("openssl pkey -in " + P("server.key") + " -pubout");
    // The body decodes to three zero bytes and is no key at all, so the PIN error has to come from
    // the header lines and not from an attempt to read the key.
    const std::string encrypted = block("RSA PRIVATE KEY",
                                        "Proc-Type: 4,ENCRYPTED\n"
                                        "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n");
    struct Case {
        const char* name;
        std::string text;
        int code;
        const char* error;  // "" after success
    } cases[] = {
        {"at the size limit", padded(1 << 20), 0, ""},
        {"one byte past it", padded((1 << 20) + 1), 0x1022, "PSE too large"},
        {"a public key", public_key + server, 0x1022, "PSE holds an unknown PEM block"},
        {"a bad certificate", server + block("CERTIFICATE", "AAAA\n"), 0x1022, "PSE certificate unreadable"},
        {"a bad key", block("PRIVATE KEY", "AAAA\n") + server, 0x1022, "PSE private key unreadable"},
        {"a bad anchor", server + block("TRUSTED CERTIFICATE", "AAAA\n"), 0x1022,
         "PSE trusted certificate unreadable"},
        {"a key with a PIN", encrypted + server, 0x720, "PSE key is protected by a PIN"},
    };
    // Checks the helper itself: padding that was one byte off would move both size cases away from
    // the limit of 1048576 bytes.
    ASSERT_EQ(padded(1 << 20).size(), 1u << 20);
    for (const Case& c : cases) {
        const std::string file = P("contents.pse");
        {
            // The inner block closes the file before Load opens it, so that buffered bytes have
            // reached it.
            FILE* f = fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fwrite(c.text.data(), 1, c.text.size(), f), c.text.size());
            fclose(f);
        }
        EXPECT_EQ(Load(file), c.code) << c.name;
        if (c.code != 0) {
            EXPECT_NE(std::string(L().th_get_last_error_text()).find(c.error), std::string::npos)
                << c.name << ": " << L().th_get_last_error_text();
        }
        remove(file.c_str());
        // The same text as a memory PSE.
        const char* name = nullptr;
        // The name is copied at once, so the calls below do not depend on how long the library's
        // pointer stays good.
        ASSERT_EQ(L().vun_create_memory_PSE(&name), 0);
        const std::string keep = name;
        L().aux_free_error();
        // This call returns the error code directly, while the load by name returns 1 or 0 and
        // leaves the code in th_last_error. Load evens that out, so one expected value serves both
        // ways.
        EXPECT_EQ(L().vun_load_memory_PSE(keep.c_str(), c.text.data(), static_cast<int>(c.text.size())),
                  c.code)
            << c.name;
        EXPECT_EQ(L().vun_delete_memory_PSE(keep.c_str()), 0);
    }
}

TEST_F(Pse, OwnCertificateValidity) {
    struct Case {
        const char* pse;
        int expect;  // 1: seconds left, else the exact value
    } cases[] = {{"server.pse", 1}, {"expired.pse", 0}, {"future.pse", -2}};
    for (const Case& c : cases) {
        ASSERT_EQ(Load(P(c.pse)), 0) << c.pse;
        VC_Certificate* cert = nullptr;
        // Starts at a value that none of the cases expects, so an output the library leaves
        // untouched fails the check.
        int validity = -5;
        const char* not_after = nullptr;
        // Index -1 yields the certificate of the loaded PSE. Index 0 is refused further down.
        ASSERT_EQ(L().SSL_CTX_get_default_pse_cert(ctx_, -1, &cert, &validity, &not_after), 1);
        ASSERT_NE(cert, nullptr);
        if (c.expect == 1) {
            EXPECT_GT(validity, 3000 * 86400);
            // The validity is counted in seconds: 3651 days are 315446400, which still fits an
            // int.
            EXPECT_LE(validity, 3651 * 86400);
        } else {
            EXPECT_EQ(validity, c.expect) << c.pse;
        }
        ASSERT_NE(not_after, nullptr);
        // Certificate times end in 'Z' for UTC.
        EXPECT_EQ(not_after[strlen(not_after) - 1], 'Z');
    }
    EXPECT_EQ(
        std::string(L().SSL_CTX_get_default_pse_cert(ctx_, 0, nullptr, nullptr, nullptr) == 0 ? "no" : "yes"),
        "no");
    // anon.pse loads without error but has no certificate of its own, so asking for one fails.
    ASSERT_EQ(Load(P("anon.pse")), 0);
    VC_Certificate* cert = nullptr;
    int validity = 0;
    EXPECT_EQ(L().SSL_CTX_get_default_pse_cert(ctx_, -1, &cert, &validity, nullptr), 0);
}

TEST_F(Pse, MemoryPse) {
    Lib& l = L();
    const char* name = nullptr;
    ASSERT_EQ(l.vun_create_memory_PSE(&name), 0);
    ASSERT_NE(name, nullptr);
    std::string keep = name;
    // rfind with position 0 looks at the start of the string alone, so this tests for the prefix.
    EXPECT_EQ(keep.rfind("#_MemPSE_#", 0), 0u);
    std::string text = Shell("cat " + P("server.pse"));
    // A refused text does not use the name up: the load that follows succeeds under the same name.
    EXPECT_NE(l.vun_load_memory_PSE(keep.c_str(), "garbage", 7), 0);
    ASSERT_EQ(l.vun_load_memory_PSE(keep.c_str(), text.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(Load(keep), 0);
    ASSERT_EQ(l.vun_delete_memory_PSE(keep.c_str()), 0);
    // A deleted memory PSE gives the same code as a file that does not exist.
    EXPECT_EQ(Load(keep), 0x1021);
    EXPECT_NE(l.vun_delete_memory_PSE(keep.c_str()), 0);
}

TEST_F(Pse, ProtocolVersionFlags) {
    Lib& l = L();
    struct Case {
        // ok is the return value expected of the setter, and an accepted value must also come back
        // unchanged from the getter.
        unsigned flags;
        int ok;
    } cases[] = {{0x200, 1}, {0x287, 1}, {0x387, 1}, {0x80, 0}, {0x180, 0},
                 {0x600, 0}, {0x400, 0}, {0x800, 0}, {0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(l.SSL_CTX_set_protocol_version_flags(ctx_, c.flags), c.ok) << std::hex << c.flags;
        unsigned now = 0;
        ASSERT_EQ(l.SSL_CTX_get_protocol_version_flags(ctx_, &now), 1);
        if (c.ok) {
            EXPECT_EQ(now, c.flags);
        }
    }
    VC_SSL* ssl = nullptr;
    ASSERT_EQ(l.SSL_new(&ssl, ctx_), 1);
    EXPECT_EQ(l.SSL_set_protocol_version_flags(ssl, 0x400), 0);
    // A connection has flags of its own. 0x286 was never set on the context, so reading it back
    // cannot be an echo of the context's value.
    EXPECT_EQ(l.SSL_set_protocol_version_flags(ssl, 0x286), 1);
    unsigned now = 0;
    ASSERT_EQ(l.SSL_get_protocol_version_flags(ssl, &now), 1);
    EXPECT_EQ(now, 0x286u);
    l.SSL_free(ssl);
}

TEST_F(Pse, CipherSuiteTexts) {
    Lib& l = L();
    // In the accepted texts a double colon separates the suites from the EC_ entries. One unknown
    // word in either part refuses the whole text.
    struct Case {
        const char* text;
        int ok;
    } cases[] = {{"PFS:HIGH", 1},
                 {"PFS:HIGH:!aECDSA::EC_X25519:EC_P256:EC_HIGH", 1},
                 {"PFS:HIGH::EC_X25519", 1},
                 {"HIGH", 1},
                 {"135:PFS:HIGH", 0},
                 {"PFS:BOGUS", 0},
                 {"PFS::EC_BOGUS", 0},
                 {"ALL", 0}};
    for (const Case& c : cases) EXPECT_EQ(l.SSL_CTX_set_default_cipher_suites(ctx_, c.text), c.ok) << c.text;
    // Excluding ECDSA leaves suites that authenticate with RSA, which the Au=RSA check below
    // relies on.
    ASSERT_EQ(l.SSL_CTX_set_default_cipher_suites(ctx_, "PFS:HIGH:!aECDSA"), 1);
    int ids[63];
    // Goes in as the capacity of ids and comes back as the number of entries written.
    int count = 63;
    ASSERT_EQ(l.SSL_CTX_get_default_cipher_suites(ctx_, ids, &count), 1);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        ASSERT_EQ(l.SSL_CIPHER_SUITE_get_name_info(ids[i], &name), 1);
        std::string n = name;
        const char* info = nullptr;
        ASSERT_EQ(l.SSL_CIPHER_SUITE_get_info(ids[i], &info), 1);
        std::string d = info;  // OpenSSL's description of the suite
        // The surrounding spaces make the search match the whole field and not a longer value that
        // starts the same. Mac=AEAD has no trailing space because it is the last field of the
        // description.
        EXPECT_NE(d.find(" Au=RSA "), std::string::npos) << d;
        EXPECT_TRUE(d.find(" Kx=ECDH ") != std::string::npos || d.find(" Kx=DH ") != std::string::npos) << d;
        EXPECT_NE(d.find(" Mac=AEAD"), std::string::npos) << d;
        int bits = 0;
        ASSERT_EQ(l.SSL_CIPHER_SUITE_get_sym_key_size(ids[i], &bits), 1);
        EXPECT_TRUE(bits == 128 || bits == 256) << n;
    }
    // A refused text leaves the suites as they were.
    EXPECT_EQ(l.SSL_CTX_set_default_cipher_suites(ctx_, "PFS:NOPE"), 0);
    int again = 63;
    ASSERT_EQ(l.SSL_CTX_get_default_cipher_suites(ctx_, ids, &again), 1);
    EXPECT_EQ(again, count);
    // An array that is too small is no error: the call succeeds and writes as many entries as fit.
    int small = 2;
    ASSERT_EQ(l.SSL_CTX_get_default_cipher_suites(ctx_, ids, &small), 1);
    EXPECT_EQ(small, 2);
}

TEST_F(Pse, SessionCacheSettings) {
    Lib& l = L();
    EXPECT_EQ(l.SSL_CTX_set_session_cache_mode(ctx_, 130), 1);
    EXPECT_EQ(l.SSL_CTX_set_session_cache_mode(ctx_, 0), 1);
    EXPECT_EQ(l.SSL_CTX_set_session_cache_mode(ctx_, 7), 0);
    EXPECT_EQ(l.SSL_CTX_set_session_cache_max_items(ctx_, 15000), 1);
    EXPECT_EQ(l.SSL_CTX_set_session_cache_max_items(ctx_, -1), 0);
    int n = -1;
    ASSERT_EQ(l.SSL_CTX_get_session_cache_number(ctx_, &n), 1);
    // A context that has served no connection has an empty cache.
    EXPECT_EQ(n, 0);
    // Flushing an empty cache succeeds, while a negative time is refused just like the negative
    // item limit above.
    EXPECT_EQ(l.SSL_CTX_flush_session_cache(ctx_, 0), 1);
    EXPECT_EQ(l.SSL_CTX_flush_session_cache(ctx_, -1), 0);
    EXPECT_EQ(l.SSL_CTX_set_options(ctx_, 10), 1);
    EXPECT_EQ(l.SSL_CTX_set_default_verify_mode(ctx_, 3), 1);
}

}  // namespace
