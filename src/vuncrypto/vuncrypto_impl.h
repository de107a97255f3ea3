// Inside libvuncrypto_impl.so: the records behind the opaque handles and the
// helpers the parts share. Every call is defined here as vci_<name>; the
// export object libvuncrypto.so forwards its own names to these.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tls/cryptolib.h"

#define VCI_API __attribute__((visibility("default")))

extern "C" {
#define VCI_DECLARE(ret, name, params, required) VCI_API ret vci_##name params;
VUNCRYPTO_CALLS(VCI_DECLARE)
#undef VCI_DECLARE
}

// A certificate the library hands out: the X509 and the parts cut from it on
// first request, owned by whoever holds the certificate.
struct VC_DName {
    X509_NAME* name;  // borrowed from the certificate
};
struct VC_Validity {
    const ASN1_TIME* not_before;
    const ASN1_TIME* not_after;
};
struct VC_Certificate {
    X509* x509;  // one reference
    VC_DName subject;
    VC_DName issuer;
    VC_Validity validity;
    ~VC_Certificate();
};
struct VC_Certificates {
    std::vector<std::unique_ptr<VC_Certificate>> items;
};

namespace vci {

// A certificate record over an X509 (takes a new reference).
std::unique_ptr<VC_Certificate> MakeCertificate(X509* x509);

// PSE: the own key with its certificate and chain, and the trust anchors.
struct Pse {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::vector<X509*> chain;
    std::vector<X509*> anchors;
    Pse() = default;
    Pse(const Pse&) = delete;
    Pse& operator=(const Pse&) = delete;
    ~Pse();
};
// Parses a PSE text; on failure sets the last error and returns NULL.
std::unique_ptr<Pse> ParsePse(const std::string& text);
// Reads a PSE by name: a memory PSE ("#_MemPSE_#..."), a path, or a name in
// KELMDIR. On failure sets the last error and returns NULL.
std::unique_ptr<Pse> LoadPse(const char* name);
// The text of a memory PSE; false when no such PSE was created.
bool MemoryPseText(const std::string& name, std::string* text);
// The directory relative PSE names are found in ("" when none).
std::string KelmDir();

// Last error of the calling thread.
void SetError(int code, const char* text = nullptr);
void ClearError();
// Sets the last error from OpenSSL's queue after a failed call on ssl (may
// be NULL) and returns it. in_handshake chooses the fallback code.
int ErrorFromOpenSsl(SSL* ssl, bool in_handshake);
// An argument check failed: sets VC_ERR_ARGUMENT with the call's name.
int BadArgument(const char* call);

// Library events for the registered trace callback.
void Trace(int type, const char* component, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Sets the versions flags enable on a context or a connection (one of them
// non-NULL); false, with the last error set, when they enable none.
bool SetVersions(SSL_CTX* ctx, SSL* ssl, unsigned flags);
// The ids of the TLS 1.2 suites of list, at most capacity; returns the count.
int SuiteIds(STACK_OF(SSL_CIPHER) * list, int* ids, int capacity);
// A malloc'd octet string with a copy of data (NULL, with the last error set,
// when memory runs out).
VC_OctetString* NewOctetString(const unsigned char* data, int length);

// Protocol-version flags.
inline constexpr unsigned kFlagTls13 = 0x400;
inline constexpr unsigned kFlagTls12 = 0x200;
inline constexpr unsigned kFlagTls11 = 0x100;
inline constexpr unsigned kFlagTls10 = 0x80;
// The version range a set of flags enables; false when it enables none or
// asks for a version this library never negotiates.
bool VersionRange(unsigned flags, int* min_version, int* max_version);
// Security settings of the test-only legacy build (TLS 1.0 and 1.1 at level 0).
bool LegacyVersions();

// Translates a suite text ("PFS:HIGH:!aECDSA::EC_X25519") to OpenSSL's
// cipher and group lists; false for an unknown token.
bool TranslateSuites(const char* text, std::string* ciphers, std::string* groups);
// Applies a suite text to a context or a connection (one of them non-NULL).
bool ApplySuites(SSL_CTX* ctx, SSL* ssl, const char* text);

// Validated ALPN names and their wire form; false for none, an empty name or
// one over 255 bytes.
bool AlpnNames(const char* const* names, int count, std::vector<std::string>* out, std::string* wire);

// The OpenSSL BIO behind a memory BIO, marked as owned by a connection.
BIO* TakeBioForConnection(VC_BIO* bio);
// A BIO method of this library (type bits besides its own index); destroy
// may be NULL.
BIO_METHOD* NewBioMethod(int type, const char* name, int (*write)(BIO*, const char*, int),
                         int (*read)(BIO*, char*, int), long (*ctrl)(BIO*, int, long, void*),
                         int (*destroy)(BIO*));
// A BIO over a socket the caller owns (not closed with the BIO).
BIO* NewSocketBio(int fd);
// True while bio is a memory BIO this library made and has not freed.
bool LiveBio(VC_BIO* bio);

}  // namespace vci

struct VC_SSL_CTX {
    SSL_CTX* ctx = nullptr;
    int type = 0;  // 3 server, 2 client
    int version_mask = 0;
    int options = 0;
    int verify_mode = 0;
    unsigned pv_flags = 0;
    std::unique_ptr<vci::Pse> pse;
    std::unique_ptr<VC_Certificate> own_cert;
    std::string not_after_text;
    std::vector<std::string> alpn;  // server preference order
    std::mutex mutex;               // guards alpn against concurrent connections
};

struct VC_SSL {
    SSL* ssl = nullptr;
    VC_SSL_CTX* ctx = nullptr;
    int type = 2;
    int verify_mode = 0;
    int last_io = VC_IO_NONE;
    unsigned pv_flags = 0;
    bool uses_fd = false;
    bool presents_own_cert = true;  // a new connection carries the context's certificate
    bool cert_request_seen = false;
    bool cert_sent = false;
    int request_ca_count = 0;
    std::vector<std::string> alpn;  // offered by a client or preferred by a server
    std::unique_ptr<VC_Certificates> peer_certs;
    std::vector<std::string> ca_names;
    std::vector<const char*> ca_name_ptrs;
    std::string sni_received;
    std::vector<unsigned char> tls_unique;
    std::string state_text;
};

// Owned by its OpenSSL BIO: freed when the last reference (the caller's, or
// the connection's after SSL_set_bio) goes.
struct VC_BIO {
    BIO* bio = nullptr;
    VC_MemRecord record{0, nullptr, 0};
    char* own = nullptr;  // the write buffer the record must point at
    int own_size = 0;
    bool in_connection = false;
};
