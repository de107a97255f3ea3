// Target host names and the matching of certificate names, on certificates
// made per run by openssl and read through the cryptographic library, with
// OpenSSL's own X509_check_host and X509_check_ip_asc as the reference.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "session_support.h"
#include "tls/tls_binding.h"
#include "tls/tls_cryptolib.h"
#include "tls/tls_name_match.h"
#include "tls_test_support.h"
#include "vuncrypto_support.h"

using tlstest::LayerTrace;
using tlstest::Narrow;

namespace {

// Each byte becomes one 16-bit unit, with no decoding of multi-byte characters. That is right only
// for 7-bit text, so callers pass host names, DNS names and paths that hold nothing else.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Each row gives the text as a caller would hand it over and what the parser must leave in the
// descriptor. "host.a.b.:443" loses first the port and then the trailing dot, which leaves
// "host.a.b" with three labels. "[fe80::1]:443" loses brackets and port, and an opening bracket
// that is not closed is refused. U+007F is the last character taken and U+0080 the first refused.
TEST(TlsTargetNames, Parse) {
    struct Case {
        const char16_t* name;
        int rc;
        const char* text;
        uint32_t labels;
    } cases[] = {
        {u"host.a.b.:443", 0, "host.a.b", 3},
        {u"::1", 0, "::1", 1},
        {u"[fe80::1]:443", 0, "fe80::1", 1},
        {u"[::1", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u"a.", 0, "a", 1},
        {u"a.b.c.d.e.f.g.h.i.j", 0, "a.b.c.d.e.f.g.h.i.j", 10},
        {u"a.b.c.d.e.f.g.h.i.j.k", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u"a.b.c.d.e.f.g.h.i.j.", 0, "a.b.c.d.e.f.g.h.i.j", 10},  // a trailing dot is no 10th dot
        {u"a..b", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u".a", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u"h\u00e9st.a", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u"", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u"...", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u":443", SSSLERR_BAD_TARGET_NAME, "", 0},
        {u"10.0.0.1", 0, "10.0.0.1", 4},
        {u"h", 0, "h", 1},
        {u"h\u007f.a", 0, "h\x7f.a", 2},
        {u"h\u0080.a", SSSLERR_BAD_TARGET_NAME, "", 0},
    };
    for (const Case& c : cases) {
        SSSL_TARGET_NAME t{};
        t.name = reinterpret_cast<const VUN_UTF16*>(c.name);
        EXPECT_EQ(VunISSLParseTargetName(&t), c.rc) << Narrow(t.name);
        // A refused name leaves name7 NULL, which is read as "" here so that one comparison serves
        // accepted and refused rows alike.
        EXPECT_EQ(std::string(t.name7 != nullptr ? t.name7 : ""), c.text);
        EXPECT_EQ(t.label_count, c.labels);
        // name7 is allocated by the parser and belongs to the caller. For refused rows it is still
        // NULL, which free accepts.
        std::free(t.name7);
    }
    // Length at the limit and one past it.
    const std::u16string at(255, u'h'), past(256, u'h');
    // The limits are tried with one single label, so the total length alone decides here: 255
    // units parse and 256 do not. No 63-character limit per label is applied, or the first of the
    // two would be refused as well.
    SSSL_TARGET_NAME t{};
    t.name = at.c_str();
    EXPECT_EQ(VunISSLParseTargetName(&t), 0);
    std::free(t.name7);
    t = SSSL_TARGET_NAME{};
    t.name = past.c_str();
    EXPECT_EQ(VunISSLParseTargetName(&t), SSSLERR_BAD_TARGET_NAME);
    // A missing descriptor gets the same code as a malformed name.
    EXPECT_EQ(VunISSLParseTargetName(nullptr), SSSLERR_BAD_TARGET_NAME);
}

// Runs one pattern against one target through the same two steps as a real comparison: parse the
// target, then match. The prefix given to the matcher is not compared; it appears in the trace
// line in front of the pattern, as in dNSName="*.a.b".
int Match(const char* pattern, const char* target) {
    // The descriptor keeps a pointer to these characters, so the string must live until the match
    // is done. A temporary passed straight to t.name would be gone by then.
    const std::u16string name = Wide(target);
    SSSL_TARGET_NAME t{};
    t.name = name.c_str();
    // A target that fails to parse gives -1, which is neither a match nor the mismatch code. A
    // typing error in a table row therefore fails its test and is not taken for an expected
    // mismatch.
    if (VunISSLParseTargetName(&t) != 0) return -1;
    const int rc = VunISSLMatchTargetName(&t, "dNSName=\"", pattern);
    std::free(t.name7);
    return rc;
}

// A '*' counts only in the first label, covers no dot and needs at least two labels after it, so
// "*.b" does not match "a.b". It may stand for nothing: "w*.a.b" takes "w.a.b". The text before
// and after it must not overlap: "ab*ba" needs four characters, so "abba" fits and "aba" does not.
// A star with other characters in its label never matches a label that starts with "xn--", while a
// bare "*" does.
TEST(TlsNameMatch, Patterns) {
    constexpr int M = SSSLERR_SERVER_CERT_MISMATCH;
    struct Case {
        const char *pattern, *target;
        int rc;
    } cases[] = {
        {"*.a.b", "host.a.b", 0},
        {"*.a.b", "x.host.a.b", M},
        {"*.a.b", "a.b", M},
        {"*.a.b", "host.a.c", M},
        {"*.b", "a.b", M},
        {"a.*.b", "a.x.b", M},
        {"a.*.b.c", "a.x.b.c", M},
        {"w*.a.b", "web.a.b", 0},
        {"w*.a.b", "w.a.b", 0},
        {"w*.a.b", "x.a.b", M},
        {"*w.a.b", "new.a.b", 0},
        {"ab*ba.x.y", "aba.x.y", M},
        {"ab*ba.x.y", "abba.x.y", 0},
        {"HOST.A.B", "host.a.b", 0},
        {"host.a.b", "HOST.A.B", 0},
        {".a.b", "host.a.b", M},
        {".a.b", "x.y.a.b", M},
        {"*.A.B", "Host.a.b", 0},
        {"", "a.b", M},
        {"*.xn--a.b", "x.xn--a.b", 0},
        {"x*.a.b", "xn--ab.a.b", M},
        {"*.a.b", "xn--ab.a.b", 0},
        {"xn--*.a.b", "xn--q.a.b", M},
        {"*.-a.b", "x.-a.b", M},
        {"*.az09.AZ", "x.az09.az", 0},
        {"x*.a.b", "xn--.a.b", M},
        {"x*.a.b", "xn-a.a.b", 0},
        // A pattern of ten labels, as many as a target may have, and ones of eleven and twelve.
        {"*.b.c.d.e.f.g.h.i.j", "a.b.c.d.e.f.g.h.i.j", 0},
        {"*.a.b.c.d.e.f.g.h.i.j", "a.b.c.d.e.f.g.h.i.j", M},
        {"*.x.a.b.c.d.e.f.g.h.i.j", "a.b.c.d.e.f.g.h.i.j", M},
        {"*.a..b", "x.a.y.b", M},
    };
    for (const Case& c : cases) EXPECT_EQ(Match(c.pattern, c.target), c.rc) << c.pattern << " " << c.target;
    // 256 bytes is one more than the matcher takes. The string is used again below, among the
    // patterns that are refused without a trace line.
    const std::string long_pattern(256, 'a');
    EXPECT_EQ(Match(long_pattern.c_str(), "a.b"), M);
    // A pattern of 255 bytes is matched, one of 256 never, even where its '*' could stand for nothing.
    const std::string label250(250, 'h');
    // One star, 250 characters and ".a.b" make 1 + 250 + 4 = 255 bytes. The star stands for
    // nothing here, since the target's first label is exactly the 250 characters.
    EXPECT_EQ(Match(("*" + label250 + ".a.b").c_str(), (label250 + ".a.b").c_str()), 0);
    // One more 'h' in pattern and target gives 256 bytes. The names would still fit each other, so
    // the length alone causes the mismatch.
    EXPECT_EQ(Match(("*h" + label250 + ".a.b").c_str(), ("h" + label250 + ".a.b").c_str()), M);

    // Rogue patterns never match and are traced.
    // The line shows each pattern whole; the 8-bit one's bytes widened, so only its head is compared.
    struct Rogue {
        // The text expected after the fixed part of the trace line. For the first two patterns it
        // includes the closing quote and the line feed, which proves that the pattern is not cut.
        const char *pattern, *shown;
    } rogues[] = {{"*w*.a.b", "\"*w*.a.b\"\n"}, {"*_.a.b", "\"*_.a.b\"\n"}, {"*.a\xc3\xa9.b", "\"*.a"}};
    for (const Rogue& rogue : rogues) {
        // A new trace for each pattern, so that a line written for one pattern cannot satisfy the
        // check of the next.
        LayerTrace trace(2);
        EXPECT_EQ(Match(rogue.pattern, "ww.a.b"), M);
        const std::string text = trace.Text();
        EXPECT_NE(text.find(std::string("Ignoring rogue Hostname pattern in server cert: ") + rogue.shown),
                  std::string::npos)
            << rogue.pattern;
        // A rogue pattern is dropped before the comparison, so there must be no verdict line for
        // it next to the "Ignoring" line.
        EXPECT_EQ(text.find("MatchTargetName("), std::string::npos) << text;
    }
    // No pattern, an empty one and one of 256 bytes are refused before any
    // comparison, without a line; a tail pattern is compared and refused.
    for (const char* refused : {static_cast<const char*>(nullptr), "", long_pattern.c_str()}) {
        LayerTrace trace(2);
        EXPECT_EQ(Match(refused, "host.a.b"), M);
        EXPECT_EQ(trace.Text().find("MatchTargetName("), std::string::npos) << trace.Text();
    }
    {
        LayerTrace trace(2);
        EXPECT_EQ(Match(".a.b", "host.a.b"), M);
        EXPECT_NE(trace.Text().find("MatchTargetName(\"host.a.b\", dNSName=\".a.b\") MISmatch\n"),
                  std::string::npos)
            << trace.Text();
    }
    for (int level : {0, 1}) {
        LayerTrace trace(level);
        EXPECT_EQ(Match("*w*.a.b", "ww.a.b"), M);
        // The line must be there at level 1 and missing at level 0. Comparing the two truth values
        // covers both runs with one statement.
        EXPECT_EQ(trace.Text().find("Ignoring rogue") != std::string::npos, level == 1) << "a level-1 line";
    }
    // One trace takes the three possible verdicts: wildcard, exact and mismatch. The result codes
    // are left aside because the table above has already covered them.
    LayerTrace trace(2);
    Match("*.a.b", "host.a.b");
    Match("host.a.b", "host.a.b");
    Match("x.a.b", "host.a.b");
    const std::string text = trace.Text();
    EXPECT_NE(text.find("MatchTargetName(\"host.a.b\", dNSName=\"*.a.b\") == WILDCARD match"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("MatchTargetName(\"host.a.b\", dNSName=\"host.a.b\") == EXACT match"),
              std::string::npos);
    EXPECT_NE(text.find("MatchTargetName(\"host.a.b\", dNSName=\"x.a.b\") MISmatch"), std::string::npos);
    // The verdict line is a level-2 line.
    LayerTrace quiet(1);
    Match("host.a.b", "host.a.b");
    EXPECT_EQ(quiet.Text().find("MatchTargetName("), std::string::npos) << quiet.Text();
}

// Certificates made by openssl in a folder of this run, each read once as a
// library certificate and as an OpenSSL X509.
class TlsCertNames : public ::testing::Test {
protected:
    // Runs once, before the first test of the fixture. Without the folder no certificate can be
    // made, and without the loaded library none can be read, so both steps are assertions. The
    // process id in the folder name keeps parallel runs of the program apart.
    static void SetUpTestSuite() {
        dir_ = ::testing::TempDir() + "/tls_names_" + std::to_string(getpid());
        ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "'").c_str()), 0);
        const std::string lib = std::string(VUNCRYPTO_LIB_DIR) + "/libvuncrypto.so";
        ASSERT_EQ(kelmssl_LoadLibrary(Wide(lib).c_str(), 0), 0);
    }
    static void TearDownTestSuite() {
        // Only the OpenSSL half of each pair is released by itself. The library's certificate
        // belongs to the context it was read from and goes with that context in the next loop, so
        // it must not be freed here.
        for (auto& [key, cert] : certs_) X509_free(cert.second);
        for (VC_SSL_CTX* ctx : ctxs_) vctest::L().SSL_CTX_free(ctx);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // cn and san ("" for none) as a certificate of both libraries.
    static std::pair<VC_Certificate*, X509*> Cert(const std::string& cn, const std::string& san) {
        // The name goes unescaped into a subject in openssl's slash form, so a '/' in cn would
        // start another field.
        return CertOf("/O=Vun Test/CN=" + cn, san);
    }
    // A subject as openssl's -subj reads it ("/" is the empty one); self-signed,
    // or signed by the self-signed certificate whose subject is issuer.
    static std::pair<VC_Certificate*, X509*> CertOf(const std::string& subject, const std::string& san,
                                                    const std::string& issuer = "") {
        // The three inputs joined by bars identify a certificate. A self-signed one without
        // alternative names has the key subject + "||", for example "/O=Vun Test/CN=plain.test||",
        // and the search for a signer's files below relies on exactly this form.
        const std::string key = subject + "|" + san + "|" + issuer;
        // Each combination is made once per run and then shared by the tests, since making one
        // means starting openssl processes. Only complete results are stored, so a failed attempt
        // is tried again on the next request.
        if (auto it = certs_.find(key); it != certs_.end()) return it->second;
        std::string signer;
        if (!issuer.empty()) {
            // The signer is made first, as a self-signed certificate without alternative names.
            // That inner call has no issuer, so the recursion ends after one step. It also fills
            // bases_, from which the path of the signer's key and certificate is read next.
            if (CertOf(issuer, "").first == nullptr) return {nullptr, nullptr};
            signer = bases_[issuer + "||"];
        }
        // The number is the count of certificates finished so far. A signer has been stored by
        // now, so its files carry a different number from those of the certificate it signs.
        const std::string base = dir_ + "/c" + std::to_string(certs_.size());
        // An empty configuration keeps the machine's openssl settings, such as default extensions,
        // out of the certificates. The key is written without a passphrase because it is used
        // unattended. Subject and names stand in single quotes in the shell command, so they must
        // not contain one themselves.
        std::string cmd =
            "OPENSSL_CONF=/dev/null openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-days 2 -keyout '" +
            base + ".key' -subj '" + subject + "'";
        // A self-signed certificate takes one openssl command, with the alternative names given by
        // -addext. A signed one takes two: a request written to the pipe, then "x509 -req", which
        // signs it with the signer's key and reads the alternative names from an extension file.
        if (signer.empty()) {
            cmd += " -x509 -out '" + base + ".crt'";
            if (!san.empty()) cmd += " -addext 'subjectAltName=" + san + "'";
        } else {
            // The shell binds the pipe tighter than "&&", so the extension file is complete before
            // either openssl process starts. The file is written even without alternative names,
            // but it is handed to openssl only if there are some.
            cmd = "echo 'subjectAltName=" + san + "' > '" + base + ".ext' && " + cmd +
                  " 2>/dev/null | OPENSSL_CONF=/dev/null openssl x509 -req -days 2 -CA '" + signer +
                  ".crt' -CAkey '" + signer + ".key' -out '" + base + ".crt'";
            if (!san.empty()) cmd += " -extfile '" + base + ".ext'";
        }
        // The context is made from one file that holds the private key followed by the
        // certificate. It is put together only after openssl has succeeded, so a failure there
        // also fails the whole command.
        cmd += " 2>/dev/null && cat '" + base + ".key' '" + base + ".crt' > '" + base + ".pse'";
        if (std::system(cmd.c_str()) != 0) return {nullptr, nullptr};
        // Stored before the certificate is read back, because a signer is needed as files: its
        // .crt and .key are looked up under this path.
        bases_[key] = base;
        VC_SSL_CTX* ctx = vctest::MakeCtx(3, base + ".pse", nullptr);
        // Kept before the certificate is fetched from it, so that the suite's end releases the
        // context even when that fetch fails. Freeing it any earlier would leave the
        // VC_Certificate pointers in certs_ dangling.
        if (ctx != nullptr) ctxs_.push_back(ctx);  // holds the certificate
        VC_Certificate* cert = nullptr;
        int validity = 0;
        if (ctx == nullptr ||
            vctest::L().SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &validity, nullptr) != 1) {
            return {nullptr, nullptr};
        }
        FILE* f = std::fopen((base + ".crt").c_str(), "r");
        // The same file is read a second time by OpenSSL, so both matchers judge identical bytes.
        // If the file cannot be read the second half of the pair is NULL while the first is
        // usable, which is why a test that needs both checks both.
        X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f != nullptr) std::fclose(f);
        return certs_[key] = {cert, x};
    }

    static int Ours(const std::pair<VC_Certificate*, X509*>& c, const std::string& target,
                    SSSL_HDL_DESC* hdl = nullptr) {
        // The widened name is a temporary that lives until the call returns. Without a handle only
        // the code comes back; with one, a mismatch also leaves its detail text in the handle.
        return kelmssl_MatchServerNameToCert(hdl, c.first, Wide(target).c_str());
    }
    static int Openssl(const std::pair<VC_Certificate*, X509*>& c, const std::string& target) {
        unsigned char address[16];
        const bool ip = inet_pton(AF_INET, target.c_str(), address) == 1 ||
                        inet_pton(AF_INET6, target.c_str(), address) == 1;
        const int r = ip ? X509_check_ip_asc(c.second, target.c_str(), 0)
                         : X509_check_host(c.second, target.c_str(), target.size(), 0, nullptr);
        // X509_check_host and X509_check_ip_asc return 1 for a match, 0 for none and a negative
        // value for an error. An error is thus counted as a mismatch, and the result can be
        // compared directly with that of Ours().
        return r == 1 ? 0 : SSSLERR_SERVER_CERT_MISMATCH;
    }

    static std::string dir_;
    // Finished pairs by the key described in CertOf(). Tests receive copies of the pointers and
    // must not free either one.
    static std::map<std::string, std::pair<VC_Certificate*, X509*>> certs_;
    // For each key, the path of its files without the ending; needed when the certificate signs
    // another one.
    static std::map<std::string, std::string> bases_;
    // The contexts that own the library certificates of certs_. They live until the end of the
    // suite because later tests use the cached certificates again.
    static std::vector<VC_SSL_CTX*> ctxs_;
};
std::vector<VC_SSL_CTX*> TlsCertNames::ctxs_;
std::string TlsCertNames::dir_;
std::map<std::string, std::pair<VC_Certificate*, X509*>> TlsCertNames::certs_;
std::map<std::string, std::string> TlsCertNames::bases_;

TEST_F(TlsCertNames, TableAgreesWithOpenssl) {
    constexpr int M = SSSLERR_SERVER_CERT_MISMATCH;
    struct Case {
        const char *cn, *san, *target;
        int rc;
        // If false, only the library's own verdict is checked. That also holds for the bracketed
        // address with a port, which is a form of target that the library's parser takes apart and
        // OpenSSL does not.
        bool like_openssl;  // OpenSSL refuses a '*' inside a label ("ab*ba")
    } cases[] = {
        {"x", "DNS:*.a.b", "host.a.b", 0, true},
        {"x", "DNS:*.a.b", "x.host.a.b", M, true},
        {"x", "DNS:*.a.b", "a.b", M, true},
        {"x", "DNS:*.a.b", "host.a.c", M, true},
        {"x", "DNS:*.b", "a.b", M, true},
        {"x", "DNS:a.*.b", "a.x.b", M, true},
        {"x", "DNS:*w*.a.b", "www.a.b", M, true},
        {"x", "DNS:w*.a.b", "web.a.b", 0, true},
        {"x", "DNS:w*.a.b", "w.a.b", 0, true},
        {"x", "DNS:w*.a.b", "x.a.b", M, true},
        {"x", "DNS:ab*ba.x.y", "aba.x.y", M, true},
        {"x", "DNS:ab*ba.x.y", "abba.x.y", 0, false},
        {"x", "DNS:HOST.A.B", "host.a.b", 0, true},
        {"host.test", "DNS:other.test", "host.test", M, true},
        {"host.test", "", "host.test", 0, true},
        {"host.test", "IP:10.0.0.1", "host.test", 0, true},
        {"x", "IP:10.0.0.1", "10.0.0.1", 0, true},
        {"x", "IP:10.0.0.1", "10.0.0.2", M, true},
        {"x", "IP:fe80::1", "fe80::1", 0, true},
        {"x", "IP:fe80::1", "fe80::2", M, true},  // all 16 bytes count
        {"x", "IP:fe80::1", "[fe80::1]:443", 0, false},
        {"x", "IP:10.0.0.1", "::ffff:10.0.0.1", M, true},
        {"10.0.0.1", "DNS:10.0.0.1", "10.0.0.1", M, true},
        {"x", "DNS:.a.b", "host.a.b", M, true},
        {"x", "DNS:a.test,DNS:host.test", "host.test", 0, true},
    };
    for (const Case& c : cases) {
        const auto cert = Cert(c.cn, c.san);
        // Both halves are needed in this test. Stopping here also keeps a NULL certificate from
        // reaching either matcher.
        ASSERT_NE(cert.first, nullptr) << c.san;
        ASSERT_NE(cert.second, nullptr) << c.san;
        EXPECT_EQ(Ours(cert, c.target), c.rc) << c.cn << " " << c.san << " " << c.target;
        if (c.like_openssl) {
            EXPECT_EQ(Openssl(cert, c.target), c.rc) << "openssl: " << c.san << " " << c.target;
        }
    }
}

// No expected results are written down: each pattern meets each target, and the two libraries only
// have to agree. Patterns with odd places for the star, "xn--" labels and hyphens at the edge of a
// label are mixed in because matchers tend to differ there.
TEST_F(TlsCertNames, GeneratedPairsAgreeWithOpenssl) {
    const std::vector<std::string> patterns = {"*.a.b",   "w*.a.b",  "*b.a.b",    "*.b",       "a.b",
                                               "*.*.b",   "x.*.a.b", "*.xn--q.b", "xn--*.a.b", "*.a.b.c",
                                               "*-x.a.b", "*.a-.b",  "web.a.b",   "*.A.B",     "*"};
    const std::vector<std::string> targets = {"host.a.b", "web.a.b",   "b.a.b",     "ab.a.b",  "a.b",
                                              "x.y.a.b",  "x.xn--q.b", "xn--q.a.b", "q.a.b.c", "z-x.a.b",
                                              "q.a-.b",   "WEB.A.B",   "w.a.b",     "-x.a.b"};
    int compared = 0;
    for (const std::string& p : patterns) {
        // The certificate carries one DNS name, so its common name plays no part. It would not
        // help anyway, since no target is called "cn.invalid".
        const auto cert = Cert("cn.invalid", "DNS:" + p);
        ASSERT_NE(cert.first, nullptr) << p;
        for (const std::string& t : targets) {
            EXPECT_EQ(Ours(cert, t), Openssl(cert, t)) << p << " against " << t;
            ++compared;
        }
    }
    // 15 patterns times 14 targets. The count guards against a list or a loop that silently became
    // shorter; a new pattern or target changes this number.
    EXPECT_EQ(compared, 210);
}

TEST_F(TlsCertNames, AMismatchOnAClientLeavesWhatWasCompared) {
    const auto cert = Cert("host.test", "DNS:other.test,IP:10.0.0.1");
    ASSERT_NE(cert.first, nullptr);
    EXPECT_EQ(Ours(cert, "host.test"), SSSLERR_SERVER_CERT_MISMATCH);  // nothing to keep it in

    SSSL_HDL_DESC* hdl = VunISSLNewHdl();
    hdl->role = SSSL_ROLE_CLIENT;
    // Set before the comparison because the detail text is expected to contain the line about this
    // socket.
    hdl->si_sock_ref = &hdl->si_sock;
    LayerTrace trace(2);
    EXPECT_EQ(Ours(cert, "host.test", hdl), SSSLERR_SERVER_CERT_MISMATCH);
    const std::string detail = Narrow(hdl->detail_text);
    EXPECT_NE(detail.find("  (did not send TLSextSNI)\n"), std::string::npos) << detail;
    EXPECT_NE(detail.find("  TargetHostname     = \"host.test\"\n"), std::string::npos) << detail;
    EXPECT_NE(detail.find("  ServerCert.subject = <"), std::string::npos) << detail;
    EXPECT_NE(detail.find("CN=host.test"), std::string::npos) << detail;
    EXPECT_NE(detail.find("  ServerCert.issuer  = <"), std::string::npos) << detail;
    // The second search starts one character after the first hit, so it finds only a further
    // occurrence.
    EXPECT_EQ(detail.find("  ServerCert.issuer", detail.find("  ServerCert.issuer") + 1), std::string::npos)
        << "the issuer once: " << detail;
    EXPECT_NE(detail.find("  ServerCert.SANs    = "), std::string::npos) << detail;
    EXPECT_NE(detail.find("other.test"), std::string::npos) << detail;
    EXPECT_NE(detail.find("  SSL SI-sock: local="), std::string::npos) << detail;
    // The text and the room left always add up to 2560 units here: a text of 300 units leaves
    // 2260. Text appended later relies on both numbers, so they must follow the text exactly.
    EXPECT_EQ(hdl->detail_len, detail.size());
    EXPECT_EQ(hdl->detail_room, 2560 - detail.size());
    EXPECT_NE(trace.Text().find("  Subject Alt Names: "), std::string::npos);

    // With an SNI name sent (the session record's), and a certificate without
    // alternative names.
    KELMSSL_SESSION record{};
    record.sni_hostname = VunISSLDupStringB7("sni.test", 0);
    hdl->binding_session = &record;
    const auto plain = Cert("plain.test", "");
    EXPECT_EQ(Ours(plain, "host.test", hdl), SSSLERR_SERVER_CERT_MISMATCH);
    const std::string second = Narrow(hdl->detail_text);
    EXPECT_NE(second.find("  TLSextSNI srv_name = \"sni.test\"\n"), std::string::npos) << second;
    EXPECT_NE(second.find("  ServerCert.SANs    = <none>\n"), std::string::npos) << second;
    // A match leaves the handle alone.
    EXPECT_EQ(Ours(plain, "plain.test", hdl), 0);
    EXPECT_EQ(Narrow(hdl->detail_text), second);
    // The record must be unhooked before the handle is freed. It lives on this stack, and its name
    // is released by the line below.
    hdl->binding_session = nullptr;
    std::free(record.sni_hostname);
    VunISSLFreeHdl(hdl);
}

// The level-2 lines of a comparison: the certificate's alternative names
// (512 units, then "[...]") and each name compared; an address name is
// compared only with an address.
TEST_F(TlsCertNames, TraceOfTheComparedNames) {
    // The lengths are chosen for the limit of 512 units. "DNS:" and 250 characters make 254, the
    // separator ", " makes 256, and "DNS:" with 252 characters adds another 256. One more 'd'
    // gives 513, so the last unit gives way to the mark.
    const std::string a250(250, 'a'), d252(252, 'd');
    struct Row {
        std::string what, cn, san, target;
        // The level decides which lines may appear, and rc is checked next to them. The comparison
        // itself must come out the same whether or not it is traced.
        int level, rc;
        // Pieces that must occur in the trace and pieces that must not. The absent ones show what
        // was not compared: no "iPAddress=" for a host target, and no "CN=" once an address target
        // is being looked for.
        std::vector<std::string> present, absent;
    };
    const std::vector<Row> rows = {
        {"names of 512",
         "x.test",
         "DNS:" + a250 + ",DNS:" + d252,
         "host.test",
         2,
         SSSLERR_SERVER_CERT_MISMATCH,
         {"  Subject Alt Names: DNS:" + a250 + ", DNS:" + d252 + "\n"},
         {"[...]"}},
        {"names of 513",
         "x.test",
         "DNS:" + a250 + ",DNS:" + d252 + "d",
         "host.test",
         2,
         SSSLERR_SERVER_CERT_MISMATCH,
         {"  Subject Alt Names: DNS:" + a250 + ", DNS:" + d252 + "[...]\n"},
         {}},
        {"names at level 1",
         "x.test",
         "DNS:a.test",
         "host.test",
         1,
         SSSLERR_SERVER_CERT_MISMATCH,
         {},
         {"Subject Alt Names", "MatchTargetName"}},
        {"no names",
         "host.test",
         "",
         "host.test",
         2,
         0,
         {"\"CN=host.test\") == EXACT match"},
         {"Subject Alt Names"}},
        {"address name, host target",
         "host.test",
         "IP:10.0.0.1",
         "host.test",
         2,
         0,
         {"  Subject Alt Names: ", "\"CN=host.test\") == EXACT match"},
         {"iPAddress="}},
        {"address name, address target",
         "host.test",
         "IP:10.0.0.1",
         "10.0.0.1",
         2,
         0,
         {"MatchTargetName(\"10.0.0.1\", iPAddress=\"10.0.0.1\") == EXACT match"},
         {"CN="}},
    };
    for (const Row& row : rows) {
        const auto cert = Cert(row.cn, row.san);
        ASSERT_NE(cert.first, nullptr) << row.what;
        // Started after the certificate exists, so that lines written while it is being made
        // cannot end up in the text examined.
        LayerTrace trace(row.level);
        EXPECT_EQ(Ours(cert, row.target), row.rc) << row.what;
        const std::string text = trace.Text();
        for (const std::string& line : row.present)
            EXPECT_NE(text.find(line), std::string::npos) << row.what << ": " << line << "\n" << text;
        for (const std::string& line : row.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << row.what << ": " << line << "\n" << text;
    }
}

// Each piece of the detail text at its limit (256 units, the SANs 1024) and
// one past it, where it is cut and marked; who the peer is decides the SNI piece.
TEST_F(TlsCertNames, MismatchDetailPiecesAtTheirLimits) {
    // Builds the expected line in the way the detail text shows it. A value above the limit keeps
    // its first "limit" units and gets "..." inside the closing mark: 257 times 's' becomes 256
    // times 's', then the dots, then the quote.
    const auto line = [](const char* label, const std::string& value, const char* open, const char* close,
                         size_t limit) {
        const std::string shown = value.size() > limit ? value.substr(0, limit) + "..." : value;
        return std::string(label) + open + shown + close + "\n";
    };
    const auto sni = [&](const std::string& name) {
        return line("  TLSextSNI srv_name = ", name, "\"", "\"", 256);
    };
    // "/O=Vun Test/OU=a.../OU=b.../OU=c.../OU=d.../CN=x" prints as
    // "CN=x,OU=d...,OU=c...,OU=b...,OU=a...,O=Vun Test", the four OU values and 31 units; the certificates
    // are their own issuers.
    const auto subject = [](size_t last) {
        return "/O=Vun Test/OU=" + std::string(64, 'a') + "/OU=" + std::string(64, 'b') +
               "/OU=" + std::string(64, 'c') + "/OU=" + std::string(last, 'd') + "/CN=x";
    };
    // Subject and issuer print the same name because the certificate is self-signed, and they
    // stand directly one after the other. With 34 the final 't' of "Vun Test" is cut and the dots
    // follow "Vun Tes".
    const auto names = [&](size_t last) {
        const std::string dn = "CN=x,OU=" + std::string(last, 'd') + ",OU=" + std::string(64, 'c') +
                               ",OU=" + std::string(64, 'b') + ",OU=" + std::string(64, 'a') + ",O=Vun Test";
        return line("  ServerCert.subject = ", dn, "<", ">", 256) +
               line("  ServerCert.issuer  = ", dn, "<", ">", 256);
    };
    // "DNS:a..., DNS:b..., DNS:c..., DNS:d...": the four names and 22 units.
    const auto sans = [](size_t last, const char* comma) {
        return "DNS:" + std::string(250, 'a') + comma + "DNS:" + std::string(250, 'b') + comma +
               "DNS:" + std::string(250, 'c') + comma + "DNS:" + std::string(last, 'd');
    };
    const auto sans_line = [&](size_t last) {
        return line("  ServerCert.SANs    = ", sans(last, ", "), "", "", 1024);
    };
    // Checks the test's own arithmetic: 3 * 250 + 252 + 22 = 1024. If the names above were
    // changed, the rows for 1024 and 1025 units would no longer stand at the limit, and this stops
    // the test first.
    ASSERT_EQ(sans(252, ", ").size(), 1024u);
    const std::string plain = "/O=Vun Test/CN=plain.test", none = "  ServerCert.SANs    = <none>\n";
    const std::string unsent = "  (did not send TLSextSNI)\n", s256(256, 's'), s257(257, 's');
    const std::string plain_subject = "  ServerCert.subject = <CN=plain.test,O=Vun Test>\n";
    constexpr SSSL_ROLE_T C = SSSL_ROLE_CLIENT;
    struct Row {
        std::string what;
        SSSL_ROLE_T role;
        // Empty means no SNI name sent, no separate signer and no alternative names. The subject
        // is in openssl's form, where "/" is the empty name.
        std::string sni, subject, issuer, san;
        // Some expected pieces span two lines on purpose. The subject line joined to the SANs line
        // proves that no issuer line stands between them, which is what happens when the issuer is
        // empty.
        std::vector<std::string> present, absent;
    };
    const std::vector<Row> rows = {
        {"client", C, "", plain, "", "", {unsent}, {"srv_name"}},
        {"anonymous client", SSSL_ROLE_ANONYMOUS_CLIENT, "", plain, "", "", {unsent}, {"srv_name"}},
        {"server", SSSL_ROLE_SERVER, "", plain, "", "", {none}, {"TLSextSNI"}},
        {"SNI name at 256", C, s256, plain, "", "", {sni(s256)}, {unsent, "...\""}},
        {"SNI name past 256", C, s257, plain, "", "", {sni(s257)}, {unsent}},
        {"subject and issuer at 256", C, "", subject(33), "", "", {names(33)}, {"...>"}},
        {"subject and issuer past 256", C, "", subject(34), "", "", {names(34)}, {}},
        {"empty subject and issuer", C, "", "/", "", "", {"= <<EMPTY_Subject_Name>>\n" + none}, {"issuer"}},
        {"empty issuer", C, "", plain, "/", "", {plain_subject + none}, {"EMPTY", "issuer"}},
        {"SANs at 1024", C, "", plain, "", sans(252, ","), {sans_line(252)}, {"..."}},
        {"SANs past 1024", C, "", plain, "", sans(253, ","), {sans_line(253)}, {}},
    };
    for (const Row& row : rows) {
        const auto cert = CertOf(row.subject, row.san, row.issuer);
        ASSERT_NE(cert.first, nullptr) << row.what;
        SSSL_HDL_DESC* hdl = VunISSLNewHdl();
        hdl->role = row.role;
        KELMSSL_SESSION record{};
        // Without a name the handle gets no session record at all, which is the other way for a
        // client to have sent no SNI.
        if (!row.sni.empty()) {
            record.sni_hostname = VunISSLDupStringB7(row.sni.c_str(), 0);
            hdl->binding_session = &record;
        }
        EXPECT_EQ(Ours(cert, "host.test", hdl), SSSLERR_SERVER_CERT_MISMATCH) << row.what;
        const std::string detail = Narrow(hdl->detail_text);
        for (const std::string& piece : row.present) {
            EXPECT_NE(detail.find(piece), std::string::npos) << row.what << ": " << piece << "\n" << detail;
        }
        for (const std::string& piece : row.absent) {
            EXPECT_EQ(detail.find(piece), std::string::npos) << row.what << ": " << piece << "\n" << detail;
        }
        EXPECT_EQ(hdl->detail_len, detail.size()) << row.what;
        // The record is local to this pass of the loop, so the handle lets go of it before either
        // is released. sni_hostname is still NULL in rows without a name, which free accepts.
        hdl->binding_session = nullptr;
        std::free(record.sni_hostname);
        VunISSLFreeHdl(hdl);
    }
}

// The library failing to give a list or its printed form: an unreadable
// list matches nothing, an unreadable alternative-name list lets the common
// names count, and the detail text says what it could not show. A target
// that does not parse is refused before any certificate name is read.
const KELMSSL_LIB_FUNCS* g_names_lib = nullptr;
// The kind of list that is to be missing, compared with the kind asked for. -1 is used in rows
// where no list is withheld.
int g_unreadable_kind = -1;
bool g_unprintable = false;
std::map<VC_CertEntryList*, VC_CertEntryList*> g_tight_lists;  // each tight list's library list
// The library's list, or none; given out with exactly its count of entries,
// so that a sanitizer sees an entry read past the count.
VC_CertEntryList* ListOrNone(VC_Certificate* cert, int kind) {
    VC_CertEntryList* full =
        kind == g_unreadable_kind ? nullptr : g_names_lib->vunkelm_create_CertEntryList(cert, kind);
    if (full == nullptr) return nullptr;
    // The entries are copied into an array of exactly the counted size. The library's own list is
    // not freed yet: it is remembered in g_tight_lists and released together with the copy, so
    // whatever its entries point to stays valid as long as the copy is used.
    auto* tight = new VC_CertEntryList{full->count, new VC_CertEntry[static_cast<size_t>(full->count)]};
    std::copy(full->entries, full->entries + full->count, tight->entries);
    g_tight_lists[tight] = full;
    return tight;
}
void FreeTight(VC_CertEntryList** list) {
    // at() throws for a pointer that ListOrNone() did not give out or that was already freed, so a
    // double free shows up as a failed test. The library's list is fetched before the map entry
    // goes, since the map holds the only pointer to it.
    VC_CertEntryList* full = g_tight_lists.at(*list);
    g_tight_lists.erase(*list);
    g_names_lib->vunkelm_free_CertEntryList(&full);
    delete[](*list)->entries;
    delete *list;
    *list = nullptr;
}
// Printing can fail while the list itself is readable. The names are then still compared, and only
// their display has to be replaced.
char* PrintedOrNone(VC_CertEntryList* list) {
    return g_unprintable ? nullptr : g_names_lib->vunkelm_sprint_CertEntryList(list);
}

TEST_F(TlsCertNames, ListsTheLibraryCannotGive) {
    constexpr int M = SSSLERR_SERVER_CERT_MISMATCH;
    struct Row {
        const char *what, *cn, *san, *target;
        int unreadable;
        bool unprintable;
        // An unreadable alternative-name list is treated like a certificate without one.
        // "host.test" then matches by its common name, although the certificate names only
        // "other.test". An unreadable subject list gives a mismatch, as nothing is left to
        // compare.
        int rc;
        std::vector<std::string> detail, trace;
    };
    const std::vector<Row> rows = {
        {"no alternative names readable, the common name counts",
         "host.test",
         "DNS:other.test",
         "host.test",
         VC_ENTRIES_SUBJECT_ALT_NAMES,
         false,
         0,
         {"old"},
         {"\"CN=host.test\") == EXACT match"}},
        {"no alternative names readable, nothing matches",
         "host.test",
         "DNS:other.test",
         "else.test",
         VC_ENTRIES_SUBJECT_ALT_NAMES,
         false,
         M,
         {"  ServerCert.SANs    = <none>\n"},
         {"MISmatch"}},
        {"no subject names readable",
         "host.test",
         "",
         "host.test",
         VC_ENTRIES_SUBJECT,
         false,
         M,
         {"  ServerCert.SANs    = <none>\n"},
         {}},
        {"alternative names not printable",
         "host.test",
         "DNS:other.test",
         "host.test",
         -1,
         true,
         M,
         {"  ServerCert.SANs    = <SAN conversion error>\n"},
         {"dNSName=\"other.test\") MISmatch"}},
        {"a target that does not parse",
         "host.test",
         "DNS:a..b",
         "a..b",
         -1,
         false,
         SSSLERR_BAD_TARGET_NAME,
         {"old"},
         {}},
    };
    for (const Row& row : rows) {
        const auto cert = Cert(row.cn, row.san);
        ASSERT_NE(cert.first, nullptr) << row.what;
        SSSL_HDL_DESC* hdl = VunISSLNewHdl();
        hdl->role = SSSL_ROLE_CLIENT;
        // The handle starts with a known text so that the rows can tell an untouched detail from a
        // rewritten one. "old" has to survive both a match and a target that does not parse.
        VunISSLCopyString(u"test", u"old", nullptr, 0, &hdl->detail_text, nullptr);
        hdl->detail_len = 3;
        // A copy of the whole table with three entries exchanged, so the rest of the library works
        // as usual. Create and free have to be replaced together: the real free function would not
        // recognize a list allocated with new.
        KELMSSL_LIB_FUNCS odd = *kelmssl_lib.load();
        odd.vunkelm_create_CertEntryList = &ListOrNone;
        odd.vunkelm_sprint_CertEntryList = &PrintedOrNone;
        odd.vunkelm_free_CertEntryList = &FreeTight;
        // The exchange stores the previous table in g_names_lib before the first replacement can
        // run. From here until the table is put back there must be no ASSERT, because leaving
        // early would keep a pointer to the local copy in kelmssl_lib.
        g_names_lib = kelmssl_lib.exchange(&odd);
        g_unreadable_kind = row.unreadable;
        g_unprintable = row.unprintable;
        int rc = 0;
        std::string text;
        {
            LayerTrace trace(2);
            rc = Ours(cert, row.target, hdl);
            text = trace.Text();
        }
        kelmssl_lib = g_names_lib;
        EXPECT_EQ(rc, row.rc) << row.what;
        // Each list entered in the map when it was given out has to be gone again, on the
        // matching, the failing and the unprintable path alike.
        EXPECT_TRUE(g_tight_lists.empty()) << row.what << ": every list freed";
        const std::string detail = Narrow(hdl->detail_text);
        for (const std::string& piece : row.detail)
            EXPECT_NE(detail.find(piece), std::string::npos) << row.what << ": " << piece << "\n" << detail;
        for (const std::string& line : row.trace)
            EXPECT_NE(text.find(line), std::string::npos) << row.what << ": " << line << "\n" << text;
        // The line with the alternative names is written only when the list was read and could be
        // printed. A target refused at the start never gets that far.
        if (row.unreadable >= 0 || row.unprintable || row.rc == SSSLERR_BAD_TARGET_NAME) {
            EXPECT_EQ(text.find("Subject Alt Names"), std::string::npos) << row.what << "\n" << text;
        }
        if (row.rc == SSSLERR_BAD_TARGET_NAME) {
            EXPECT_EQ(text.find("MatchTargetName("), std::string::npos) << row.what << "\n" << text;
        }
        VunISSLFreeHdl(hdl);
    }
}

// A piece fits only below the capacity, its line feed counted; an extended
// piece of nothing adds nothing, and a 7-bit length takes that many bytes.
TEST(TlsDetailText, PieceLimits) {
    struct Row {
        // Chooses the function under test. The plain one adds "abc" and a line feed; the extended
        // one puts quotes around the first four bytes of "abcdef", six units in all.
        bool extended;
        size_t capacity;
        int rc;
        const char* text;
    } rows[] = {
        {false, 5, 1, "abc\n"},    // 4 units below 5
        {false, 4, 0, ""},         // 4 would reach it
        {true, 7, 1, "\"abcd\""},  // the quotes count
        {true, 6, 0, ""},
    };
    for (const Row& r : rows) {
        VUN_UTF16 buf[16] = {0};
        size_t used = 0;
        const int rc = r.extended ? kelmssl_AddStringToBufferEx(buf, SSSL_ADD_QUOTES, r.capacity, nullptr, 0,
                                                                "abcdef", 4, 0, &used)
                                  : kelmssl_AddStringToBuffer(buf, true, r.capacity, u"abc", 3, &used);
        EXPECT_EQ(rc, r.rc) << r.capacity;
        EXPECT_EQ(Narrow(buf), r.text) << r.capacity;
        // The count moves only with an accepted piece. A refused one leaves buffer and count as
        // they were, here an empty string and 0.
        EXPECT_EQ(used, std::strlen(r.text)) << r.capacity;
    }
    VUN_UTF16 buf[8] = {u'x', 0};
    size_t used = 1;
    // With neither a wide nor a narrow text the call succeeds and writes nothing, not even the
    // quotes that were asked for. The buffer starts with one character to show that existing text
    // stays.
    EXPECT_EQ(kelmssl_AddStringToBufferEx(buf, SSSL_ADD_QUOTES, 8, nullptr, 0, nullptr, 0, 0, &used), 1);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(Narrow(buf), "x");
}

TEST(TlsDetailText, PiecesGoInWholeOrNotAtAll) {
    VUN_UTF16 buf[32] = {0};
    size_t used = 0;
    EXPECT_EQ(kelmssl_AddStringToBuffer(buf, true, 32, u"abc", 3, &used), 1);
    // A NULL text of length 0 without a line feed is a valid piece of nothing and returns 1, so
    // callers need no check of their own for an optional text.
    EXPECT_EQ(kelmssl_AddStringToBuffer(buf, false, 32, nullptr, 0, &used), 1);
    // Length 10 with a display limit of 4: the first four bytes are kept and "..." marks the cut.
    // The dots and both quotes count as used room, which makes 9 units here.
    EXPECT_EQ(kelmssl_AddStringToBufferEx(buf, SSSL_ADD_QUOTES, 32, nullptr, 0, "0123456789", 10, 4, &used),
              1);
    EXPECT_EQ(Narrow(buf), "abc\n\"0123...\"");
    // A wide text given with length 0 is taken up to its terminator, as the resulting "<x>" shows.
    // Brackets and line feed bring the total from 13 to 17 units.
    EXPECT_EQ(kelmssl_AddStringToBufferEx(buf, SSSL_ADD_BRACKETS | SSSL_ADD_NEWLINE, 32, u"x", 0, nullptr, 0,
                                          0, &used),
              1);
    EXPECT_EQ(Narrow(buf), "abc\n\"0123...\"<x>\n");
    // 17 used: 15 more units would reach the capacity, 14 stay below it.
    EXPECT_EQ(kelmssl_AddStringToBuffer(buf, false, 32, u"123456789012345", 15, &used), 0);
    EXPECT_EQ(used, 17u);
    EXPECT_EQ(kelmssl_AddStringToBuffer(buf, false, 32, u"12345678901234", 14, &used), 1);
    EXPECT_EQ(used, 31u);
}

// A client and a server session established on a started layer.
struct Established {
    // Declared before the pair, so it is built first and destroyed last. The sessions then end
    // while the layer is still up.
    tlstest::PkiLayer layer;
    tlstest::SessionPair pair;
    // Must return true before Client() is used. If the layer did not start, the handshake is not
    // attempted.
    bool Ready() { return layer.rc() == 0 && pair.Handshake(); }
    // The public handle is a pointer to the internal descriptor. The cast lets a test look at the
    // fields that the fetches fill.
    SSSL_HDL_DESC* Client() const { return static_cast<SSSL_HDL_DESC*>(pair.client); }
};

TEST(TlsPeerInfo, FetchedOncePerSession) {
    Established established;
    ASSERT_TRUE(established.Ready());
    SSSL_HDL_DESC* hdl = established.Client();
    // The completion fetched it: a second fetch keeps the same texts.
    const VUN_UTF16* subject = hdl->server_cert_subject;
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(VunISSLGetPeerInfo(hdl, 0), 0);
    // The same pointer, not merely the same text: a repeated fetch would have allocated a new
    // string and invalidated pointers that callers had already been given.
    EXPECT_EQ(hdl->server_cert_subject, subject);
    // Up to now only the peer's own certificate is held, in place 0. The certificates above it are
    // added by the chain fetch below, which raises the count to 2.
    EXPECT_EQ(hdl->server_chain_count, 1);
    EXPECT_EQ(Narrow(subject), "O=Vun Test,CN=a.test");
    EXPECT_EQ(Narrow(VunISSLProtoVersString(hdl->protocol_version)), "TLSv1.2");
    SSSL_CERT_DATA* chain = nullptr;
    int count = 0;
    unsigned char root = 0;
    EXPECT_EQ(VunISSLGetPeerInfo2(hdl, &chain, &count, &root, 0), 0);
    const unsigned char* second = chain[1].data;
    // Every output may be NULL. The call serves here to show that the intermediate in place 1 is
    // not fetched again, since its data pointer stays the same.
    EXPECT_EQ(VunISSLGetPeerInfo2(hdl, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(chain[1].data, second);
    EXPECT_EQ(chain, hdl->server_chain);
    EXPECT_EQ(count, 2);  // the server sends its leaf and the intermediate
    EXPECT_EQ(root, 0);
    EXPECT_EQ(hdl->cipher_key_size, 256u);
    EXPECT_EQ(hdl->client_chain_count, 0);
}

// The chain fetch of the binding as a row answers it.
int asked_first = -1, asked_max = -1, delivering = 0;
int DeliveringChain(SSSL_HDL_DESC*, int first, int max, int* delivered, unsigned char) {
    // Only the count is reported and no certificate is written, so the rows check the counting of
    // the caller and nothing else.
    asked_first = first;
    asked_max = max;
    *delivered = delivering;
    return 0;
}

// The chain holds 6 certificates: the fetch asks for at most 5 more, never
// for more than the room left, and a count past the room is not taken.
TEST(TlsPeerInfo, ChainRoomOfTheHandle) {
    struct Row {
        // With one certificate held, the fetch starts at place 1 and asks for min(5, 6 - 1) = 5.
        // Five delivered make 6, while a claimed 6 exceeds the request and leaves the count at 1.
        // With two held, only 6 - 2 = 4 are asked for. A full chain still calls the binding, with
        // a maximum of 0.
        int before, delivered;
        int first, max, after;  // asked of the binding; the count then
    } rows[] = {
        {0, 5, 0, 5, 5}, {1, 5, 1, 5, 6}, {1, 6, 1, 5, 1}, {2, 4, 2, 4, 6},
        {2, 5, 2, 4, 2}, {5, 1, 5, 1, 6}, {6, 0, 6, 0, 6}, {1, 0, 1, 5, 1},
    };
    KELMSSL_FUNCS table{};
    table.get_peer_info2 = &DeliveringChain;
    // The binding's table is replaced by one with a single entry, so the calls made here must need
    // no other. The table is local and has to be taken out again at the end; no ASSERT may stand
    // in between.
    const KELMSSL_FUNCS* kept = fp_SSLwrap.exchange(&table);
    for (const Row& r : rows) {
        for (SSSL_ROLE_T role : {SSSL_ROLE_CLIENT, SSSL_ROLE_SERVER}) {
            SSSL_HDL_DESC hdl{};
            hdl.role = role;
            // The handle keeps a chain for each side, and the role decides which of them is the
            // peer's. A server stores the client's certificates and a client the server's.
            int& side = role == SSSL_ROLE_SERVER ? hdl.client_chain_count : hdl.server_chain_count;
            side = r.before;
            delivering = r.delivered;
            SSSL_CERT_DATA* chain = nullptr;
            int count = -1;
            EXPECT_EQ(VunISSLGetPeerInfo2(&hdl, &chain, &count, nullptr, 0), 0);
            EXPECT_EQ(asked_first, r.first) << r.before << "+" << r.delivered;
            EXPECT_EQ(asked_max, r.max) << r.before << "+" << r.delivered;
            EXPECT_EQ(count, r.after) << r.before << "+" << r.delivered;
            EXPECT_EQ(chain, role == SSSL_ROLE_SERVER ? hdl.client_chain : hdl.server_chain);
        }
    }
    // Fetched once: a suite id already there asks nothing.
    SSSL_HDL_DESC hdl{};
    // A length other than zero marks the chain fetch as done. The reset of asked_first then shows
    // that the binding was not called, and the count is answered from the handle.
    hdl.cipher_id_len = 2;
    hdl.server_chain_count = 1;
    asked_first = -1;
    int count = -1;
    EXPECT_EQ(VunISSLGetPeerInfo2(&hdl, nullptr, &count, nullptr, 0), 0);
    EXPECT_EQ(asked_first, -1);
    EXPECT_EQ(count, 1);
    fp_SSLwrap = kept;
}

// Library answers for taking a peer chain apart.
int SameNames(VC_DName*, VC_DName*) { return 0; }
VC_OctetString* NoEncoding(VC_Certificate*) { return nullptr; }
int g_octets_freed = 0;
// Success with a valid pointer but a length of zero, a case that a check for NULL alone would let
// through. The object is static, so the library's real free function must not get it; the row
// installs KeepOctets() together with this answer.
VC_OctetString* EmptyEncoding(VC_Certificate*) {
    static unsigned char byte = 0x30;
    static VC_OctetString empty{0, &byte};
    return &empty;
}
void KeepOctets(VC_OctetString** string) {
    // The caller is expected to give the string back exactly once. The count is never reset, so
    // only one row may use this function.
    ++g_octets_freed;
    *string = nullptr;
}
VC_DName* NoSubject(VC_Certificate*) { return nullptr; }
VC_DName* NoIssuer(VC_Certificate*) { return nullptr; }
VC_Certificate* NoCertificate(VC_Certificates*, int) { return nullptr; }

TEST(TlsPeerInfo, ChainCertificatesOneByOne) {
    Established established;
    ASSERT_TRUE(established.Ready());
    KELMSSL_SESSION* record = TlsBindingRecord(established.Client());
    ASSERT_NE(record, nullptr);
    struct Row {
        const char* what;
        void (*answer)(KELMSSL_LIB_FUNCS*);  // NULL: the library as it is
        // Positions count from 1: the leaf is 1, the intermediate 2, and 3 lies past the end.
        // Nothing found at 1 is an error, while nothing found further up is the normal end of the
        // chain and returns 0 without data.
        int n;
        // Lowers the level needed for the certificate dump. The rows show it at level 3 unforced
        // and at level 2 forced, and show nothing at level 2 unforced or at level 1 forced.
        bool force;
        int level;
        int rc;
        bool data;
        // The position of a certificate found to be a root, otherwise -1. In the self-signed row
        // it is 2, while the trace calls the same certificate #1 because it counts the leaf as 0.
        int root;
        // An empty line is more than "not checked": the trace must then not contain the word
        // "certificate" at all.
        const char* line;  // in the trace, or ""
    };
    const Row rows[] = {
        {"leaf", nullptr, 1, false, 3, 0, true, -1, "peer certificate"},
        {"intermediate", nullptr, 2, false, 2, 0, true, -1, ""},
        {"past the end", nullptr, 3, false, 3, 0, false, -1, ""},
        {"self-signed", [](KELMSSL_LIB_FUNCS* l) { l->aux_cmp_DName = &SameNames; }, 2, true, 2, 0, true, 2,
         "peer chain certificate #1 =rootCA"},
        {"no encoding", [](KELMSSL_LIB_FUNCS* l) { l->e_Certificate = &NoEncoding; }, 1, false, 1,
         SSSLERR_PEER_INFO_FAILED, false, -1, "(No LastError / Kelm-SSL ErrorStack available!)"},
        {"empty encoding",
         [](KELMSSL_LIB_FUNCS* l) {
             l->e_Certificate = &EmptyEncoding;
             l->aux_free_OctetString = &KeepOctets;
         },
         1, false, 1, SSSLERR_PEER_INFO_FAILED, false, -1, "(No LastError / Kelm-SSL ErrorStack available!)"},
        {"no subject of the leaf",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_subject_of_Certificate = &NoSubject; }, 1, false, 1, 0, true,
         -1, ""},
        {"no subject in the chain",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_subject_of_Certificate = &NoSubject; }, 2, false, 1,
         SSSLERR_PEER_INFO_FAILED, false, -1, "(No LastError / Kelm-SSL ErrorStack available!)"},
        {"no issuer in the chain", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_issuer_of_Certificate = &NoIssuer; },
         2, false, 1, SSSLERR_PEER_INFO_FAILED, false, -1, "(No LastError / Kelm-SSL ErrorStack available!)"},
        {"forced, below its level", nullptr, 1, true, 1, 0, true, -1, ""},
        {"no leaf", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_Certificate_n_from_Certificates = &NoCertificate; },
         1, false, 1, SSSLERR_PEER_INFO_FAILED, false, -1, "(No LastError / Kelm-SSL ErrorStack available!)"},
        {"no chain certificate",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_Certificate_n_from_Certificates = &NoCertificate; }, 2, false,
         1, 0, false, -1, ""},
    };
    for (const Row& row : rows) {
        // A new copy for each row, so that an answer replaced for one row cannot reach the next.
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        if (row.answer != nullptr) row.answer(&odd);
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        SSSL_CERT_DATA cert{};
        // A value that no row expects. It shows that the function sets the root position itself,
        // on its failing paths too.
        int root = 7;
        int rc = 0;
        std::string text;
        {
            LayerTrace trace(row.level);
            rc = kelmssl_getcertificate(record, row.n, &cert, &root, row.force);
            text = trace.Text();
        }
        kelmssl_lib = kept;
        // The replaced function identifies the row with the empty encoding, the only one in which
        // the string must have come back.
        if (odd.aux_free_OctetString == &KeepOctets) {
            EXPECT_EQ(g_octets_freed, 1) << row.what;  // on the failing path too
        }
        EXPECT_EQ(rc, row.rc) << row.what;
        EXPECT_EQ(cert.data != nullptr, row.data) << row.what;
        EXPECT_EQ(cert.length > 0, row.data) << row.what;
        EXPECT_EQ(root, row.root) << row.what;
        EXPECT_NE(text.find(row.line), std::string::npos) << row.what << "\n" << text;
        if (*row.line == 0) {
            EXPECT_EQ(text.find("certificate"), std::string::npos) << row.what << "\n" << text;
        }
        // The encoding is a heap copy that belongs to the caller. It stays NULL when nothing was
        // delivered, so the free holds for each row.
        std::free(cert.data);
    }
}

// Library answers for the peer fetches.
char* NoDNameText(void*, VC_DName*) { return nullptr; }
VC_OctetString* NoSerial(VC_Certificate*) { return nullptr; }
int NoSuite(VC_SSL*, int*) { return 0; }
int LastErrorSsl() { return VC_ERR_SSL; }
// The library's text of the first name asked (the subject) made empty.
const KELMSSL_LIB_FUNCS* real_funcs = nullptr;
// Counts the name texts asked for within one row and is reset before each. The two functions below
// rely on the fetch asking for the subject first and the issuer second.
int dname_texts = 0;
char* EmptyFirstDNameText(void* r, VC_DName* name) {
    char* text = real_funcs->aux_sprint_DName(r, name);
    // The text is emptied in place, so the pointer is still the library's own and can be released
    // by it as usual.
    if (text != nullptr && dname_texts++ == 0) text[0] = 0;
    return text;
}
// The library's text of the second name asked (the issuer) not given.
char* NoSecondDNameText(void* r, VC_DName* name) {
    return dname_texts++ == 1 ? nullptr : real_funcs->aux_sprint_DName(r, name);
}
int NoKeySize(int, int*) { return 0; }
// A peer list that answers every position up to ten with its first certificate.
VC_Certificate* FirstAtAnyPosition(VC_Certificates* list, int n) {
    return n >= 1 && n <= 10 ? real_funcs->aux_get_Certificate_n_from_Certificates(list, 1) : nullptr;
}
int Version(VC_SSL*, int* version, int*, int answer) {
    *version = answer;
    return 1;
}
int Version0403(VC_SSL* s, int* v, int* o) { return Version(s, v, o, 0x0403); }
int Version03ff(VC_SSL* s, int* v, int* o) { return Version(s, v, o, 0x03ff); }
// A plausible version is written although the call reports failure. If the caller ignored the
// return code, the row would show 0x303 and not 0.
int VersionRefused(VC_SSL*, int* version, int*) {
    *version = 0x0303;
    return 0;
}
// Like VersionRefused(), it leaves believable outputs behind a failing return code. The rows
// expect ff ff, so neither the byte nor the length may be used.
int IdFails(VC_SSL*, unsigned char* buf, int, int* length) {
    buf[0] = 1;
    *length = 2;
    return 0;
}
// Claims five bytes but writes only one, because the handle has room for four. A caller that
// trusted the length would read past its own buffer.
int IdOfFive(VC_SSL*, unsigned char* buf, int, int* length) {
    buf[0] = 1;
    *length = 5;
    return 1;
}
int IdOfNone(VC_SSL*, unsigned char*, int, int* length) {
    *length = 0;
    return 1;
}
int IdOfFour(VC_SSL*, unsigned char* buf, int size, int* length) {
    // The size offered is part of the check: with any other room the call fails and the row gets
    // ff ff in place of a0 a1 a2 a3.
    if (size != 4) return 0;  // the room the handle has
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<unsigned char>(0xa0 + i);
    *length = 4;
    return 1;
}

// The library failing each step of the two peer fetches on an established
// client: -19 with the failing call's error line, or, asked after a failed
// handshake, quietly (the suite's failure then no failure at all); a failed
// fetch leaves no certificate, texts or id behind.
TEST(TlsPeerInfo, FetchesTheLibraryFails) {
    Established established;
    ASSERT_TRUE(established.Ready());
    SSSL_HDL_DESC* hdl = established.Client();
    struct Row {
        const char* what;
        void (*answer)(KELMSSL_LIB_FUNCS*);
        bool second;  // the chain fetch, else the first certificate's
        // Passed on as the flag for a handshake that has failed. The peer's data is then wanted
        // for diagnosis only, so a missing piece writes no error line of its own.
        unsigned char failed;
        int rc;
        const char* line;      // the error line, or "" for none
        // The handle's state written out as words, so that one comparison shows what is present
        // and what is missing. id=49200 is 0xc030, the same suite that the chain rows show as the
        // bytes c0 30, and v=0x303 is TLS 1.2.
        const char* facts;     // what the handle holds afterwards
        int max = 1;           // chain certificates asked for
        bool refetch = false;  // the peer's list is asked of the library again
    };
    const Row rows[] = {
        {"first whole", nullptr, false, 0, 0, "", "cert subject issuer serial suite id=49200 v=0x303"},
        {"no first certificate",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_Certificate_n_from_Certificates = &NoCertificate; }, false, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: aux_get_Certificate_n_from_Certificates() failed",
         "id=0 v=0x303"},
        {"no first certificate after a failure",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_Certificate_n_from_Certificates = &NoCertificate; }, false, 1,
         SSSLERR_PEER_INFO_FAILED, "", "id=0 v=0x303"},
        {"no issuer", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_issuer_of_Certificate = &NoIssuer; }, false, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: aux_get_issuer_of_Certificate() failed",
         "id=0 v=0x303"},
        {"no issuer after a failure",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_issuer_of_Certificate = &NoIssuer; }, false, 1,
         SSSLERR_PEER_INFO_FAILED, "", "id=0 v=0x303"},
        {"no subject text", [](KELMSSL_LIB_FUNCS* l) { l->aux_sprint_DName = &NoDNameText; }, false, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: aux_sprint_DName() failed", "id=0 v=0x303"},
        {"no issuer text", [](KELMSSL_LIB_FUNCS* l) { l->aux_sprint_DName = &NoSecondDNameText; }, false, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: aux_sprint_DName() failed", "id=0 v=0x303"},
        {"no subject", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_subject_of_Certificate = &NoSubject; }, false, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: aux_get_subject_of_Certificate() failed",
         "id=0 v=0x303"},
        {"no serial", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_serialnumber_of_Certificate = &NoSerial; }, false,
         0, SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: aux_get_serialnumber_of_Certificate() failed",
         "id=0 v=0x303"},
        {"no suite", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used = &NoSuite; }, false, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo: SSL_get_cipher_suite_used() failed", "id=0 v=0x303"},
        {"no suite after a failure", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used = &NoSuite; },
         false, 1, 0, "", "cert subject issuer serial id=0 v=0x303"},
        // Only a version 3.x is taken.
        {"version 4.3", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_protocol_version_numbers = &Version0403; },
         false, 0, 0, "", "cert subject issuer serial suite id=49200 v=0x0"},
        {"version 3.255", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_protocol_version_numbers = &Version03ff; },
         false, 0, 0, "", "cert subject issuer serial suite id=49200 v=0x3ff"},
        {"version refused",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_protocol_version_numbers = &VersionRefused; }, false, 0, 0, "",
         "cert subject issuer serial suite id=49200 v=0x0"},
        {"no version call", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_protocol_version_numbers = nullptr; },
         false, 0, 0, "", "cert subject issuer serial suite id=49200 v=0x0"},
        {"chain whole", nullptr, true, 0, 0, "", "chain=1 root=0 bits=256 suite=c0 30"},
        {"chain without suite", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used = &NoSuite; }, true,
         0, SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo2: SSL_get_cipher_suite_used() failed",
         "chain=1 root=0 bits=0 suite="},
        {"chain without suite after a failure",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used = &NoSuite; }, true, 1,
         SSSLERR_PEER_INFO_FAILED, "", "chain=1 root=0 bits=0 suite="},
        {"chain without key size",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_CIPHER_SUITE_get_sym_key_size = &NoKeySize; }, true, 0,
         SSSLERR_PEER_INFO_FAILED, "KelmSSL_GetPeerInfo2: SSL_CIPHER_SUITE_get_key_size() failed",
         "chain=1 root=0 bits=0 suite="},
        {"chain without key size after a failure",
         [](KELMSSL_LIB_FUNCS* l) { l->SSL_CIPHER_SUITE_get_sym_key_size = &NoKeySize; }, true, 1,
         SSSLERR_PEER_INFO_FAILED, "", "chain=1 root=0 bits=0 suite="},
        // The suite's bytes: what the library gives when it gives one to four, else ff ff.
        {"empty subject", [](KELMSSL_LIB_FUNCS* l) { l->aux_sprint_DName = &EmptyFirstDNameText; }, false, 0,
         0, "", "cert subject=<EMPTY_Subject_Name> issuer serial suite id=49200 v=0x303"},
        {"list asked again", nullptr, false, 0, 0, "", "cert subject issuer serial suite id=49200 v=0x303", 1,
         true},
        {"chain of none asked", nullptr, true, 0, 0, "", "chain=0 root=0 bits=256 suite=c0 30", 0},
        // A longer chain fills the handle's places 1 to 5 and no more.
        {"chain longer than the handle keeps",
         [](KELMSSL_LIB_FUNCS* l) { l->aux_get_Certificate_n_from_Certificates = &FirstAtAnyPosition; }, true,
         0, 0, "", "chain=5 root=0 bits=256 suite=c0 30", 10},
        // Every certificate is its own issuer: the last one read is the root.
        {"chain ending in a root", [](KELMSSL_LIB_FUNCS* l) { l->aux_cmp_DName = &SameNames; }, true, 0, 0,
         "", "chain=1 root=1 bits=256 suite=c0 30"},
        {"id of no bytes", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used_id = &IdOfNone; }, true, 0,
         0, "", "chain=1 root=0 bits=256 suite=ff ff"},
        {"no id call", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used_id = nullptr; }, true, 0, 0,
         "", "chain=1 root=0 bits=256 suite=ff ff"},
        {"id call fails", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used_id = &IdFails; }, true, 0,
         0, "", "chain=1 root=0 bits=256 suite=ff ff"},
        {"id of five bytes", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used_id = &IdOfFive; }, true,
         0, 0, "", "chain=1 root=0 bits=256 suite=ff ff"},
        {"id of four bytes", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used_id = &IdOfFour; }, true,
         0, 0, "", "chain=1 root=0 bits=256 suite=a0 a1 a2 a3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // What the handshake fetched goes, so that the fetch runs again.
        std::free(hdl->server_chain[0].data);
        hdl->server_chain[0] = SSSL_CERT_DATA{};
        // Each pointer is cleared as it is freed. A row whose fetch fails leaves it NULL, and the
        // handle must not free the same text again later.
        for (VUN_UTF16** text : {&hdl->server_cert_subject, &hdl->server_cert_issuer,
                                 &hdl->server_cert_serial, &hdl->cipher_name}) {
            std::free(*text);
            *text = nullptr;
        }
        // Zeroed so that an id or version left by the previous row cannot pass for a result of
        // this one.
        hdl->cipher_suite_id = 0;
        hdl->protocol_version = 0;
        if (row.refetch) TlsBindingRecord(hdl)->peer_certs = nullptr;  // the connection owns it
        real_funcs = TlsLib();
        dname_texts = 0;
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        if (row.answer != nullptr) row.answer(&odd);
        // Set in the undisturbed rows too. They expect no error line, so a last error that happens
        // to be present must not produce one by itself.
        odd.th_last_error = &LastErrorSsl;  // a failing call names itself
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        int rc = 0, delivered = -1;
        std::string text;
        {
            LayerTrace trace(1);
            // The binding's functions are called directly, without the layer above that skips a
            // repeated fetch. The chain fetch starts at place 1, as place 0 belongs to the
            // certificate of the other fetch.
            rc = row.second ? KelmSSL_GetPeerInfo2(hdl, 1, row.max, &delivered, row.failed)
                            : KelmSSL_GetPeerInfo(hdl, row.failed);
            text = trace.Text();
        }
        kelmssl_lib = kept;
        EXPECT_EQ(rc, row.rc);
        std::string facts;
        if (row.second) {
            char bytes[16] = "";
            for (uint32_t i = 0; i < hdl->cipher_id_len && i < 4; ++i)
                std::snprintf(bytes + (i == 0 ? 0 : 3 * i - 1), sizeof bytes - 3 * i,
                              i == 0 ? "%02x" : " %02x", hdl->cipher_id[i]);
            facts = "chain=" + std::to_string(delivered) +
                    " root=" + std::to_string(hdl->server_chain_has_root) +
                    " bits=" + std::to_string(hdl->cipher_key_size) + " suite=" + bytes;
        } else {
            // Only "subject" comes without its trailing space, because the replacement text may
            // follow it directly, as in "subject=<EMPTY_Subject_Name> ". A real subject is only
            // noted as present.
            for (const auto& [present, word] : {std::pair{hdl->server_chain[0].data != nullptr, "cert "},
                                                {hdl->server_cert_subject != nullptr, "subject"},
                                                {hdl->server_cert_issuer != nullptr, "issuer "},
                                                {hdl->server_cert_serial != nullptr, "serial "},
                                                {hdl->cipher_name != nullptr, "suite "}}) {
                if (present) facts += word;
                if (present && word == std::string("subject")) {
                    const std::string subject = Narrow(hdl->server_cert_subject);
                    facts += (subject[0] == '<' ? "=" + subject : "") + " ";
                }
            }
            char tail[40];
            std::snprintf(tail, sizeof tail, "id=%u v=0x%x", hdl->cipher_suite_id, hdl->protocol_version);
            facts += tail;
        }
        EXPECT_EQ(facts, row.facts);
        if (*row.line != 0) {
            EXPECT_NE(text.find(row.line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("failed"), std::string::npos) << text;
        }
    }
    // A session without its connection gets nothing, and no root flag or
    // suite facts are left from before.
    SSSL_HDL_DESC fresh{};
    fresh.server_chain_has_root = 1;
    fresh.cipher_id_len = 2;
    fresh.cipher_key_size = 256;
    int none = -1;
    EXPECT_EQ(KelmSSL_GetPeerInfo2(&fresh, 1, 1, &none, 0), 0);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(fresh.server_chain_has_root, 0);
    EXPECT_EQ(fresh.cipher_id_len, 0u);
    EXPECT_EQ(fresh.cipher_key_size, 0u);
    // Asked after a failed handshake, the certificates are dumped from level 2 on.
    for (const unsigned char failed : {0, 1}) {
        // The leaf is removed before each pass, as its dump belongs to reading the certificate.
        // The same level 2 serves both passes, so the flag alone explains the difference.
        std::free(hdl->server_chain[0].data);
        hdl->server_chain[0] = SSSL_CERT_DATA{};
        LayerTrace trace(2);
        int delivered = 0;
        KelmSSL_GetPeerInfo(hdl, failed);
        KelmSSL_GetPeerInfo2(hdl, 1, 1, &delivered, failed);
        const std::string text = trace.Text();
        EXPECT_EQ(text.find("peer certificate") != std::string::npos, failed == 1) << text;
        EXPECT_EQ(text.find("peer chain certificate #1") != std::string::npos, failed == 1) << text;
    }
}

// The binding's match of the target against the peer's first certificate:
// the names decide, and a peer list without a first certificate, or none at
// all, is -19 with the error line of the missing certificate.
TEST(TlsPeerInfo, TheBindingsTargetMatch) {
    Established established;
    ASSERT_TRUE(established.Ready());
    SSSL_HDL_DESC* hdl = established.Client();
    SSSL_HDL_DESC fresh{};
    struct Row {
        const char* what;
        // Either the established client or a bare descriptor without a connection. The second has
        // no list of peer certificates, which must end in the same error as a list without its
        // first entry.
        SSSL_HDL_DESC* hdl;
        bool no_certificate;
        const char16_t* target;
        int rc;
    } rows[] = {
        {"a name of the certificate", hdl, false, u"a.test", 0},
        {"another name", hdl, false, u"b.test", SSSLERR_SERVER_CERT_MISMATCH},
        {"no first certificate", hdl, true, u"a.test", SSSLERR_PEER_INFO_FAILED},
        {"no peer list", &fresh, false, u"a.test", SSSLERR_PEER_INFO_FAILED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        if (row.no_certificate) odd.aux_get_Certificate_n_from_Certificates = &NoCertificate;
        odd.th_last_error = &LastErrorSsl;  // a failing call names itself
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        LayerTrace trace(1);
        const int rc = KelmSSL_MatchTargetName(row.hdl, nullptr, row.target);
        // Put back before the checks, so that they and the next row run with the real table again.
        kelmssl_lib = kept;
        EXPECT_EQ(rc, row.rc);
        // The error line has to appear exactly when the certificate is missing. A plain mismatch
        // of names also fails, but must not claim that a library call went wrong.
        EXPECT_EQ(
            trace.Text().find("KelmSSL_MatchTargetName: aux_get_Certificate_n_from_Certificates() failed") !=
                std::string::npos,
            row.rc == SSSLERR_PEER_INFO_FAILED)
            << trace.Text();
    }
}

// The public peer queries of an established session whose fetch the
// library fails: the fetch's code, every output left empty, and the failure
// kept as the session's last code.
TEST(TlsPeerInfo, QueriesWhoseFetchFails) {
    Established established;
    ASSERT_TRUE(established.Ready());
    SSSL_HDL_DESC* hdl = established.Client();
    SSSL_HDL h = established.pair.client;
    // Pointers that are compared and never followed. They stand for whatever a caller's variables
    // held before the call, and after a failed query none of it may be left.
    const unsigned char* stale = reinterpret_cast<const unsigned char*>("stale");
    const auto* stale_text = reinterpret_cast<const VUN_UTF16*>(u"stale");
    // Turns pointers into numbers, so that pointers, counts and ids of one query fit into a single
    // vector and can be compared with zeros at once.
    auto value = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    struct Row {
        const char* what;
        void (*answer)(KELMSSL_LIB_FUNCS*);
        // Decides what has to be cleared before the query. A query that found its data still in
        // the handle would not reach the failing library function.
        bool first;  // the first certificate's fetch, else the chain's
        std::function<int(std::vector<uintptr_t>*)> call;
    };
    const Row rows[] = {
        {"chain", [](KELMSSL_LIB_FUNCS* l) { l->SSL_get_cipher_suite_used = &NoSuite; }, false,
         [&](std::vector<uintptr_t>* out) {
             const SSSL_CERT_DATA* chain = reinterpret_cast<const SSSL_CERT_DATA*>(stale);
             int count = 5;
             const unsigned char* id = stale;
             unsigned id_length = 5, key_size = 5;
             const int rc = VunSSLGetPeerInfo2(h, 1, &chain, &count, &id, &id_length, &key_size);
             *out = {value(chain), uintptr_t(count), value(id), id_length, key_size};
             return rc;
         }},
        {"certificate", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_issuer_of_Certificate = &NoIssuer; }, true,
         [&](std::vector<uintptr_t>* out) {
             const unsigned char* cert = stale;
             int length = 5;
             const VUN_UTF16 *subject = stale_text, *issuer = stale_text, *suite = stale_text;
             const int rc = VunSSLGetPeerInfo(h, &cert, &length, &subject, &issuer, &suite);
             *out = {value(cert), uintptr_t(length), value(subject), value(issuer), value(suite)};
             return rc;
         }},
        {"negotiated", [](KELMSSL_LIB_FUNCS* l) { l->aux_get_issuer_of_Certificate = &NoIssuer; }, true,
         [&](std::vector<uintptr_t>* out) {
             const VUN_UTF16 *version = stale_text, *suite = stale_text, *subject = stale_text,
                             *alpn = stale_text, *sni = stale_text;
             unsigned id = 5;
             const int rc = VunSSLGetPeerInfo3(h, &version, &suite, &id, &subject, &alpn, &sni);
             *out = {value(version), value(suite), id, value(subject), value(alpn), value(sni)};
             return rc;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // What the handshake fetched goes, so that the fetch runs again.
        if (row.first) {
            std::free(hdl->server_chain[0].data);
            hdl->server_chain[0] = SSSL_CERT_DATA{};
            for (VUN_UTF16** text : {&hdl->server_cert_subject, &hdl->server_cert_issuer,
                                     &hdl->server_cert_serial, &hdl->cipher_name}) {
                std::free(*text);
                *text = nullptr;
            }
        }
        // The length of the suite id marks the chain as fetched, so it is reset for each row.
        hdl->cipher_id_len = 0;
        KELMSSL_LIB_FUNCS odd = *TlsLib();
        row.answer(&odd);
        const KELMSSL_LIB_FUNCS* kept = kelmssl_lib.exchange(&odd);
        std::vector<uintptr_t> outputs;
        const int rc = row.call(&outputs);
        kelmssl_lib = kept;
        EXPECT_EQ(rc, SSSLERR_PEER_INFO_FAILED);
        // The expected vector takes its size from the outputs. Each query therefore has to store
        // all its outputs there, as one left out would go unnoticed.
        EXPECT_EQ(outputs, std::vector<uintptr_t>(outputs.size(), 0));
        int last = 0;
        // The query for the last code succeeds itself and returns 0; the failure it reports comes
        // through the output.
        EXPECT_EQ(VunSSLSessionLastError(h, &last, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(last, SSSLERR_PEER_INFO_FAILED);
    }
}

// A chain's root is left out only when asked and when something is left:
// a chain that is its root alone keeps it.
TEST(TlsPeerInfo, TheRootLeftOutOfTheChain) {
    Established established;
    ASSERT_TRUE(established.Ready());
    SSSL_HDL_DESC* hdl = established.Client();
    SSSL_HDL h = established.pair.client;
    const int chain_count = hdl->server_chain_count;
    struct Row {
        int count;
        unsigned char root, omit;
        // Two certificates with a root report 1 when the root is to be left out and 2 when it is
        // not. Without the root flag nothing is removed, and a count of 1 is never lowered to 0.
        int reported;
    } rows[] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {2, 0, 1, 2}, {2, 1, 0, 2}, {1, 0, 1, 1}};
    // The first call makes sure the fetch is done. From then on the query answers from the handle,
    // so the values that the loop writes there are the ones it sees.
    ASSERT_EQ(VunSSLGetPeerInfo2(h, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);  // fetched
    for (const Row& r : rows) {
        hdl->server_chain_count = r.count;
        hdl->server_chain_has_root = r.root;
        const SSSL_CERT_DATA* chain = nullptr;
        int count = -1;
        EXPECT_EQ(VunSSLGetPeerInfo2(h, r.omit, &chain, &count, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(count, r.reported) << r.count << " root=" << int(r.root) << " omit=" << int(r.omit);
        // Leaving the root out only lowers the count. The array is the handle's own, and the root
        // stands at its end, so nothing needs to be moved.
        EXPECT_EQ(chain, hdl->server_chain);
    }
    // The borrowed fields go back to what the handshake left before the session ends. This server
    // sends no root, hence the 0.
    hdl->server_chain_count = chain_count;
    hdl->server_chain_has_root = 0;
}

// Only 0x0300 to 0x0304 have names. The neighbours on both sides, a minor version of 5 and a major
// version of 2, give the placeholder and not NULL, so the result can always be printed.
TEST(TlsPeerInfo, ProtocolVersionNames) {
    struct Case {
        unsigned version;
        const char* name;
    } cases[] = {{0x0300, "SSLv3"},   {0x0301, "TLSv1.0"}, {0x0302, "TLSv1.1"}, {0x0303, "TLSv1.2"},
                 {0x0304, "TLSv1.3"}, {0x0305, "v?.?"},    {0x0203, "v?.?"},    {0, "v?.?"}};
    for (const Case& c : cases) EXPECT_EQ(Narrow(VunISSLProtoVersString(c.version)), c.name) << c.version;
}

// ---- the older matcher, over the subject's text form

struct OldMatchCase {
    // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and wants each name once.
    const char* name;
    const char16_t* subject;
    const char16_t* target;
    const char* line;  // the verdict line; a match returns 0, else -30
};

// This matcher searches the printed subject for "CN=" and takes each value up to a comma or the
// end. A value that stops at a space or a slash is discarded, and the search goes on to the next.
// A star counts only as the whole first label and covers one label that is not empty. Unlike the
// newer matcher it accepts "*.b" for "a.b".
const OldMatchCase kOldMatchCases[] = {
    {"ExactCommonName", u"CN=host.a.b", u"host.a.b", "OldMatchTarget(\"host.a.b\", \"host.a.b\") == EXACT"},
    {"ExactWithoutRegardToCase", u"CN=HOST.A.B", u"host.A.b",
     "OldMatchTarget(\"host.A.b\", \"HOST.A.B\") == EXACT"},
    {"AmongOtherFields", u"C=XY, O=Org, CN=host.a.b", u"host.a.b",
     "OldMatchTarget(\"host.a.b\", \"host.a.b\") == EXACT"},
    {"SecondCommonName", u"CN=other.a.b,CN=host.a.b,O=Org", u"host.a.b",
     "OldMatchTarget(\"host.a.b\", \"host.a.b\") == EXACT"},
    {"ValueCharactersAtTheirBounds", u"CN=az09.AZ.b", u"az09.az.b",
     "OldMatchTarget(\"az09.az.b\", \"az09.AZ.b\") == EXACT"},
    {"UnderscoreAndHyphen", u"CN=my_host-1.a.b", u"my_host-1.a.b",
     "OldMatchTarget(\"my_host-1.a.b\", \"my_host-1.a.b\") == EXACT"},
    {"PortCut", u"CN=host.a.b", u"host.a.b:443", "OldMatchTarget(\"host.a.b\", \"host.a.b\") == EXACT"},
    {"ShorterValue", u"CN=host.a", u"host.a.b", "OldMatchTargetName(\"host.a.b\", \"CN=host.a\") FAILS"},
    {"LongerValue", u"CN=host.a.b.c", u"host.a.b",
     "OldMatchTargetName(\"host.a.b\", \"CN=host.a.b.c\") FAILS"},
    {"ValueEndsAtSpace", u"CN=host.a.b O=Org", u"host.a.b",
     "OldMatchTargetName(\"host.a.b\", \"CN=host.a.b O=Org\") FAILS"},
    {"ValueEndsAtSlash", u"CN=host.a.b/O=Org", u"host.a.b",
     "OldMatchTargetName(\"host.a.b\", \"CN=host.a.b/O=Org\") FAILS"},
    {"EmptyValueAndEmptyTarget", u"O=Org,CN=", u"", "OldMatchTargetName(\"\", \"O=Org,CN=\") FAILS"},
    {"LowerCaseMarker", u"cn=host.a.b", u"host.a.b",
     "OldMatchTargetName(\"host.a.b\", \"cn=host.a.b\") FAILS"},
    {"NoCommonName", u"O=host.a.b", u"host.a.b", "OldMatchTargetName(\"host.a.b\", \"O=host.a.b\") FAILS"},
    {"TargetBeyondSevenBits", u"CN=host.a.b", u"h\u00f6st.a.b", "FAILS"},
    {"WildcardOneLabel", u"CN=*.a.b", u"host.a.b", "OldMatchTarget(\"host.a.b\", \"*.a.b\") == WILDCARD"},
    {"WildcardWithoutRegardToCase", u"CN=*.A.B", u"Host.a.b",
     "OldMatchTarget(\"Host.a.b\", \"*.A.B\") == WILDCARD"},
    {"WildcardOneCharacterLabel", u"CN=*.a.b", u"h.a.b", "OldMatchTarget(\"h.a.b\", \"*.a.b\") == WILDCARD"},
    {"WildcardOverTwoLabels", u"CN=*.b", u"a.b", "OldMatchTarget(\"a.b\", \"*.b\") == WILDCARD"},
    {"WildcardNotTwoLabelsDeep", u"CN=*.a.b", u"x.host.a.b",
     "OldMatchTargetName(\"x.host.a.b\", \"CN=*.a.b\") FAILS"},
    {"WildcardNotTheDomainItself", u"CN=*.a.b", u"a.b", "OldMatchTargetName(\"a.b\", \"CN=*.a.b\") FAILS"},
    {"WildcardNotAnEmptyLabel", u"CN=*.a.b", u".a.b", "OldMatchTargetName(\".a.b\", \"CN=*.a.b\") FAILS"},
    {"WildcardOtherDomain", u"CN=*.a.b", u"host.a.c", "OldMatchTargetName(\"host.a.c\", \"CN=*.a.b\") FAILS"},
    {"SecondStarEndsTheValue", u"CN=*.*.a.b", u"h.*.a.b",
     "OldMatchTargetName(\"h.*.a.b\", \"CN=*.*.a.b\") FAILS"},
    {"WildcardOnlyInFront", u"CN=w*.a.b", u"web.a.b", "OldMatchTargetName(\"web.a.b\", \"CN=w*.a.b\") FAILS"},
    {"WildcardAfterAFailingValue", u"CN=x.a.b, CN=*.a.b", u"host.a.b",
     "OldMatchTarget(\"host.a.b\", \"*.a.b\") == WILDCARD"},
    {"MalformedValuesBeforeAGoodOne", u"CN=,CN=a/b,CN=host.a.b", u"host.a.b",
     "OldMatchTarget(\"host.a.b\", \"host.a.b\") == EXACT"},
    {"NoTargetCountsAsEmpty", u"CN=host.a.b", nullptr, "OldMatchTargetName(\"\", \"CN=host.a.b\") FAILS"},
};

class TlsOldNameMatch : public ::testing::TestWithParam<OldMatchCase> {};

TEST_P(TlsOldNameMatch, VerdictAndItsLine) {
    const OldMatchCase& c = GetParam();
    LayerTrace trace(2);
    // The expected line alone tells whether the row is a match, so the table needs no separate
    // result column.
    const bool match = std::string(c.line).find("FAILS") == std::string::npos;
    EXPECT_EQ(VunISSLOldMatchTargetName(reinterpret_cast<const VUN_UTF16*>(c.subject),
                                        reinterpret_cast<const VUN_UTF16*>(c.target)),
              match ? 0 : SSSLERR_SERVER_CERT_MISMATCH);
    const std::string text = trace.Text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // The opposite verdict must be missing. For a subject with several common names this means
    // that a value passed over on the way to a match leaves no failure line.
    EXPECT_EQ(text.find(match ? "FAILS" : "== "), std::string::npos) << text;

    // A match is a level-2 line, a failure a level-1 one: one level lower shows nothing.
    LayerTrace lower(match ? 1 : 0);
    VunISSLOldMatchTargetName(reinterpret_cast<const VUN_UTF16*>(c.subject),
                              reinterpret_cast<const VUN_UTF16*>(c.target));
    EXPECT_EQ(lower.Text().find("OldMatchTarget"), std::string::npos) << lower.Text();
}

// GoogleTest finds this function through the parameter's namespace and prints the row's name in
// messages. Without it the structure would be shown as raw bytes.
void PrintTo(const OldMatchCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Subjects, TlsOldNameMatch, ::testing::ValuesIn(kOldMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The target counts up to 256 units; the failure line shows up to 320 of the subject.
TEST(TlsOldNameMatchLimits, TargetAndSubjectLengths) {
    const std::u16string h256(256, u'h'), h257(257, u'h');
    // The target is cut to 256 units before the comparison, but the common name is not. A target
    // of 257 therefore matches the name of 256, while the name of 257 matches neither target, not
    // even the one that was equal to it before the cut.
    const std::u16string cn256 = u"CN=" + h256, cn257 = u"CN=" + h257;
    EXPECT_EQ(VunISSLOldMatchTargetName(cn256.c_str(), h256.c_str()), 0);
    EXPECT_EQ(VunISSLOldMatchTargetName(cn256.c_str(), h257.c_str()), 0) << "the 257th unit is cut";
    EXPECT_EQ(VunISSLOldMatchTargetName(cn257.c_str(), h257.c_str()), SSSLERR_SERVER_CERT_MISMATCH);
    EXPECT_EQ(VunISSLOldMatchTargetName(cn257.c_str(), h256.c_str()), SSSLERR_SERVER_CERT_MISMATCH);

    const std::u16string subject = u"O=" + std::u16string(400, u'x');
    LayerTrace trace(1);
    EXPECT_EQ(VunISSLOldMatchTargetName(subject.c_str(), u"host"), SSSLERR_SERVER_CERT_MISMATCH);
    const std::string text = trace.Text();
    // The subject has 402 units, of which 320 are shown: "O=" and 318 times 'x'. The closing quote
    // follows at once, so this cut has no mark.
    EXPECT_NE(text.find("OldMatchTargetName(\"host\", \"O=" + std::string(318, 'x') + "\") FAILS\n"),
              std::string::npos)
        << text;

    // No subject at all.
    EXPECT_EQ(VunISSLOldMatchTargetName(nullptr, u"host"), SSSLERR_SERVER_CERT_MISMATCH);
    EXPECT_NE(trace.Text().find("VunISSLOldMatchTargetName(): Missing Subject DName"), std::string::npos);
}

}  // namespace
