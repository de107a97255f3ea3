// Certificates as the library hands them out, against what "openssl x509"
// prints for the same files.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tls/vuncrypto_support.h"

using namespace vctest;

namespace {

// Returns what follows the first match of label up to the end of its line: "serial=" in
// "serial=0A\n" gives "0A". A missing label gives an empty string. On a last line without a
// newline, find returns npos and substr runs to the end.
std::string Field(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return text.substr(at, text.find('\n', at) - at);
}

// Copies a string the library allocated and gives it back through aux_free, so s must not be used
// afterwards. Null turns into "<null>", which fails a comparison readably, where building a
// std::string from null would be undefined.
std::string Take(char* s) {
    std::string out = s != nullptr ? s : "<null>";
    L().aux_free(s);
    return out;
}

// Holds the contexts and files until TearDown, which googletest runs after a failed assertion too.
// The certificates that Own returns come out of such a context and are not freed by the tests, so
// they are used only while that context is still in ctxs_.
class Certs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Pki().empty()); }
    void TearDown() override {
        for (VC_SSL_CTX* c : ctxs_) L().SSL_CTX_free(c);
        for (const std::string& f : files_) std::remove(f.c_str());
    }
    // The own certificate of a PSE made from key and certificate files.
    VC_Certificate* Own(const std::string& name) {
        // One file per process: ctest runs the cases of this program side by side.
        std::string pse = P(name + "." + std::to_string(getpid()) + ".own.pse");
        files_.push_back(pse);
        // The PSE is plain concatenation, key first and certificate second; a nonzero shell status
        // means that the copy failed.
        if (system(("cat " + P(name + ".key") + " " + P(name + ".crt") + " > " + pse).c_str()) != 0)
            return nullptr;
        VC_SSL_CTX* ctx = MakeCtx(3, pse, nullptr);
        if (ctx == nullptr) return nullptr;
        ctxs_.push_back(ctx);
        VC_Certificate* cert = nullptr;
        int validity = 0;
        if (L().SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &validity, nullptr) != 1) return nullptr;
        return cert;
    }
    std::vector<VC_SSL_CTX*> ctxs_;
    std::vector<std::string> files_;
};

TEST_F(Certs, PartsEqualOpensslX509) {
    Lib& l = L();
    for (const char* name : {"server", "server_ec", "expired", "client"}) {
        VC_Certificate* cert = Own(name);
        ASSERT_NE(cert, nullptr) << name;
        // With -nameopt RFC2253 openssl prints a name from its last part to its first with bare
        // commas, such as "O=Vun Test,CN=a.test", and that is the form aux_sprint_DName has to
        // match.
        std::string x509 = Shell("openssl x509 -noout -subject -issuer -serial -dates -nameopt RFC2253 -in " +
                                 P(std::string(name) + ".crt"));
        char* subject = l.aux_sprint_DName(nullptr, l.aux_get_subject_of_Certificate(cert));
        EXPECT_EQ(Take(subject), Field(x509, "subject=")) << name;
        EXPECT_EQ(Take(l.aux_sprint_DName(nullptr, l.aux_get_issuer_of_Certificate(cert))),
                  Field(x509, "issuer="));
        VC_OctetString* serial = l.aux_get_serialnumber_of_Certificate(cert);
        ASSERT_NE(serial, nullptr);
        std::string hex;
        for (int i = 0; i < serial->length; ++i) {
            char b[3];
            // Two digits per byte, zero-padded, as openssl prints a serial: 0x0A has to give "0A",
            // not "A". The buffer holds the two digits and the terminator.
            snprintf(b, sizeof b, "%02X", serial->data[i]);
            hex += b;
        }
        l.aux_free_OctetString(&serial);
        EXPECT_EQ(serial, nullptr);
        EXPECT_EQ(hex, Field(x509, "serial="));
        std::string validity = Take(l.aux_sprint_Validity(nullptr, l.aux_get_validity_of_Certificate(cert)));
        EXPECT_EQ(validity,
                  "notBefore=" + Field(x509, "notBefore=") + "\nnotAfter=" + Field(x509, "notAfter="));
        EXPECT_EQ(
            l.aux_cmp_DName(l.aux_get_subject_of_Certificate(cert), l.aux_get_subject_of_Certificate(cert)),
            0);
        // Holds because these certificates come from an issuer with a name of its own; a
        // self-signed one has the same name in both places.
        EXPECT_NE(
            l.aux_cmp_DName(l.aux_get_subject_of_Certificate(cert), l.aux_get_issuer_of_Certificate(cert)),
            0);
        VC_OctetString* der = l.e_Certificate(cert);
        ASSERT_NE(der, nullptr);
        std::string expect = Shell("openssl x509 -outform DER -in " + P(std::string(name) + ".crt"));
        // DER can contain zero bytes, so the string is built from the length and not from a
        // terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(der->data), static_cast<size_t>(der->length)), expect);
        l.aux_free_OctetString(&der);
    }
}

TEST_F(Certs, EntryListsEqualOpensslAndHideZeroBytes) {
    Lib& l = L();
    VC_Certificate* cert = Own("server");
    ASSERT_NE(cert, nullptr);
    VC_CertEntryList* san = l.vunkelm_create_CertEntryList(cert, VC_ENTRIES_SUBJECT_ALT_NAMES);
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(san->count, 4);
    // The two keys share their first three bytes; the fourth, 2 or 7, tells a DNS name from an IP
    // address. A key is thus 4 bytes here, against 3 for the subject entry checked below.
    const unsigned char dns[] = {0x55, 0x1d, 0x11, 0x02};
    const unsigned char ip[] = {0x55, 0x1d, 0x11, 0x07};
    std::string printed = Take(l.vunkelm_sprint_CertEntryList(san));
    EXPECT_EQ(printed, "DNS:localhost, DNS:a.test, IP Address:127.0.0.1, IP Address:::1");
    // openssl prints IPv6 in its own long form; the rest reads alike.
    std::string x509 = Shell("openssl x509 -noout -ext subjectAltName -in " + P("server.crt"));
    EXPECT_NE(x509.find("DNS:localhost, DNS:a.test, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
              std::string::npos)
        << x509;
    EXPECT_EQ(memcmp(san->entries[0].key, dns, 4), 0);
    EXPECT_EQ(san->entries[0].key_length, 4);
    EXPECT_EQ(memcmp(san->entries[3].key, ip, 4), 0);
    EXPECT_STREQ(san->entries[3].value, "::1");
    l.vunkelm_free_CertEntryList(&san);
    EXPECT_EQ(san, nullptr);

    VC_CertEntryList* subject = l.vunkelm_create_CertEntryList(cert, VC_ENTRIES_SUBJECT);
    ASSERT_NE(subject, nullptr);
    ASSERT_EQ(subject->count, 2);
    const unsigned char cn[] = {0x55, 0x04, 0x03};
    // In certificate order (the CA's policy puts CN first).
    EXPECT_EQ(subject->entries[0].key_length, 3);
    EXPECT_EQ(memcmp(subject->entries[0].key, cn, 3), 0);
    EXPECT_STREQ(subject->entries[0].value, "a.test");
    EXPECT_EQ(Take(l.vunkelm_sprint_CertEntryList(subject)), "CN=a.test, O=Vun Test");
    l.vunkelm_free_CertEntryList(&subject);

    // "bank.test\0.evil.test" would read as "bank.test": it is left out.
    VC_Certificate* zero = Own("zero");
    ASSERT_NE(zero, nullptr);
    san = l.vunkelm_create_CertEntryList(zero, VC_ENTRIES_SUBJECT_ALT_NAMES);
    ASSERT_NE(san, nullptr);
    ASSERT_EQ(san->count, 1);
    EXPECT_STREQ(san->entries[0].value, "ok.a.test");
    l.vunkelm_free_CertEntryList(&san);
    EXPECT_EQ(l.vunkelm_create_CertEntryList(zero, 9), nullptr);
}

// Certificates made here on the server's key: names at the edges of what is
// handed out (blank and tilde kept; a control byte, DEL or an empty name left
// out; an address of 8 bytes skipped), and serial numbers of 0, 64 and 65 bytes.
TEST_F(Certs, EntriesAndSerialsAtTheirEdges) {
    Lib& l = L();
    // Makes a self-signed certificate and its PSE under a name built from tag and process id, so
    // each call needs its own tag. options goes to the shell unquoted and is split there at
    // blanks. Null means that a step failed; the && keeps a failed openssl run from leading to a
    // PSE.
    auto made = [this](const std::string& tag, const std::string& options) -> VC_Certificate* {
        const std::string stem = P("edge_" + tag + "." + std::to_string(getpid()));
        files_.push_back(stem + ".crt");
        files_.push_back(stem + ".pse");
        const std::string make = "openssl req -x509 -new -key " + P("server.key") +
                                 " -subj '/O=Vun Test/CN=edge.test' -days 30 " + options + " -out " + stem +
                                 ".crt 2>/dev/null && cat " + P("server.key") + " " + stem + ".crt > " +
                                 stem + ".pse";
        if (system(make.c_str()) != 0) return nullptr;
        VC_SSL_CTX* ctx = MakeCtx(3, stem + ".pse", nullptr);
        if (ctx == nullptr) return nullptr;
        ctxs_.push_back(ctx);
        VC_Certificate* cert = nullptr;
        int validity = 0;
        return L().SSL_CTX_get_default_pse_cert(ctx, -1, &cert, &validity, nullptr) == 1 ? cert : nullptr;
    };
    // dNSName "a b~", "x\x1f", "y\x7f", "", iPAddress of 8 bytes, iPAddress 10.0.0.1.
    VC_Certificate* names =
        made("names",
             "-set_serial 0 -addext subjectAltName=DER:302082046120627e8202781f8202797f8200"
             "87080a000001ffffff0087040a000001");
    ASSERT_NE(names, nullptr);
    VC_CertEntryList* san = l.vunkelm_create_CertEntryList(names, VC_ENTRIES_SUBJECT_ALT_NAMES);
    ASSERT_NE(san, nullptr);
    // Leaving a name out does not end the walk: of the six names the first and the last remain,
    // the last one standing behind four that are dropped.
    EXPECT_EQ(san->count, 2);
    EXPECT_EQ(Take(l.vunkelm_sprint_CertEntryList(san)), "DNS:a b~, IP Address:10.0.0.1");
    l.vunkelm_free_CertEntryList(&san);

    // One serial number and what should come back. 128 hex digits make 64 bytes of 0xaa, which are
    // accepted; 130 make 65, which are refused. DER puts a zero byte in front of a positive number
    // whose top bit is set, and the length of 64 shows that this byte is not handed out.
    struct Serial {
        const char* tag;
        std::string option;
        int length;  // 0: refused
        unsigned char first;
    } serials[] = {
        {"zero", "-set_serial 0", 1, 0},
        {"s64", "-set_serial 0x" + std::string(128, 'a'), 64, 0xaa},
        {"s65", "-set_serial 0x" + std::string(130, 'a'), 0, 0},
    };
    for (const Serial& s : serials) {
        VC_Certificate* cert = made(s.tag, s.option);
        ASSERT_NE(cert, nullptr) << s.tag;
        // Clears older errors, so the code checked below can only come from the serial number
        // call.
        l.aux_free_error();
        VC_OctetString* serial = l.aux_get_serialnumber_of_Certificate(cert);
        if (s.length == 0) {
            EXPECT_EQ(serial, nullptr) << s.tag;
            EXPECT_EQ(l.th_last_error(), VC_ERR_ARGUMENT) << s.tag;
            continue;
        }
        ASSERT_NE(serial, nullptr) << s.tag;
        EXPECT_EQ(serial->length, s.length) << s.tag;
        EXPECT_EQ(serial->data[0], s.first) << s.tag;
        // The serial is one byte value repeated, so first and last must agree; length is at least
        // 1 here because the refused case left through continue.
        EXPECT_EQ(serial->data[s.length - 1], s.first) << s.tag;
        l.aux_free_OctetString(&serial);
    }
}

// Both sides present a certificate, so after one handshake the same checks run on the client's
// view of the server and on the server's view of the client. The connections s and c are locals
// and are destroyed before TearDown frees their contexts.
TEST_F(Certs, PeerChainLeafFirst) {
    Lib& l = L();
    VC_SSL_CTX* sctx = MakeCtx(3, P("server.pse"));
    VC_SSL_CTX* cctx = MakeCtx(2, P("client.pse"));
    ASSERT_NE(sctx, nullptr);
    ASSERT_NE(cctx, nullptr);
    ctxs_.push_back(sctx);
    ctxs_.push_back(cctx);
    MemConn s, c;
    ASSERT_TRUE(s.Make(sctx, 3, 3));
    ASSERT_TRUE(c.Make(cctx, 2, 3));
    VC_Certificates* none = nullptr;
    // Before the handshake there is no peer chain: the call fails with an error code instead of
    // returning an empty list.
    EXPECT_EQ(l.SSL_get_peer_certificates(c.ssl, &none), 0);
    EXPECT_EQ(static_cast<unsigned>(l.th_last_error()), 0x20000508u);
    ASSERT_TRUE(HandshakeInMemory(&c, &s));
    for (MemConn* side : {&c, &s}) {
        VC_Certificates* list = nullptr;
        ASSERT_EQ(l.SSL_get_peer_certificates(side->ssl, &list), 1);
        // Positions count from 1, and both 0 and 3 give null, so the chain holds exactly the leaf
        // and one CA certificate.
        VC_Certificate* leaf = l.aux_get_Certificate_n_from_Certificates(list, 1);
        VC_Certificate* inter = l.aux_get_Certificate_n_from_Certificates(list, 2);
        ASSERT_NE(leaf, nullptr);
        ASSERT_NE(inter, nullptr);
        EXPECT_EQ(l.aux_get_Certificate_n_from_Certificates(list, 3), nullptr);
        EXPECT_EQ(l.aux_get_Certificate_n_from_Certificates(list, 0), nullptr);
        EXPECT_EQ(
            l.aux_cmp_DName(l.aux_get_issuer_of_Certificate(leaf), l.aux_get_subject_of_Certificate(inter)),
            0);
        std::string cn = Take(l.aux_sprint_DName(nullptr, l.aux_get_subject_of_Certificate(leaf)));
        EXPECT_EQ(cn, side == &c ? "O=Vun Test,CN=a.test" : "O=Vun Test,CN=Vun Test Client");
    }
}

}  // namespace
