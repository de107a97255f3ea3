// Contexts: one PSE, protocol versions, cipher suites, ALPN names and the
// server session cache. Session tickets are off on both sides.
#include <limits.h>
#include <openssl/err.h>
#include <string.h>
#include <time.h>

#include <string>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

constexpr const char kDefaultSuites[] = "PFS:HIGH::EC_X25519:EC_P256:EC_HIGH";
// The length passed to OpenSSL is sizeof minus 1, which drops the closing NUL and leaves 9 bytes.
constexpr unsigned char kSessionIdContext[] = "vuncrypto";

// SSL_CTX_free only drops one reference, so connections still holding the SSL_CTX keep it alive,
// while the wrapper goes at once.
void FreeContext(VC_SSL_CTX* c) {
    SSL_CTX_free(c->ctx);
    delete c;
}

// Seconds left until notAfter: 0 expired, -2 not yet valid, capped at INT_MAX.
int ValiditySeconds(X509* cert) {
    time_t now = time(nullptr);
    if (X509_cmp_time(X509_get0_notBefore(cert), &now) > 0) return -2;
    int days = 0, secs = 0;
    // A null start time means now. A failed conversion gives 0, the same result as an expired
    // certificate.
    if (ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)) != 1) return 0;
    // Widened before multiplying, since an int overflows above 24855 days: 30000 days are
    // 2592000000 seconds, which the last line caps at INT_MAX.
    long long left = static_cast<long long>(days) * 86400 + secs;
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

// OpenSSL calls this on the server with the client's length-prefixed name list. The result points
// into that list, so nothing is allocated.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
    auto* vc = static_cast<VC_SSL*>(SSL_get_app_data(ssl));
    if (vc == nullptr) return SSL_TLSEXT_ERR_NOACK;
    std::vector<std::string> names;
    // A connection's own list replaces the context's list; the two are never merged.
    if (!vc->alpn.empty()) {
        names = vc->alpn;
    } else {
        // vci_SSL_CTX_set_alpn_protocols may swap the list from another thread, so it is copied
        // under the lock and matched after release.
        std::lock_guard<std::mutex> lock(vc->ctx->mutex);
        names = vc->ctx->alpn;
    }
    if (names.empty()) return SSL_TLSEXT_ERR_NOACK;
    // Our names form the outer loop, so our order decides: with h2, http/1.1 here and http/1.1, h2
    // from the client, h2 wins.
    for (const std::string& name : names) {
        for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            // Stops at an entry that runs past the buffer: with inlen 3, a first length byte of 5
            // gives 0 + 1 + 5 = 6.
            if (i + 1 + len > inlen) break;
            if (len == name.size() && memcmp(in + i + 1, name.data(), len) == 0) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + len;
        }
    }
    // Names are configured but none match, so the handshake fails. With no names at all, NOACK
    // lets it go on without ALPN.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Validated ALPN names; false for none, an empty name or one over 255 bytes.
bool AlpnNames(const char* const* names, int count, std::vector<std::string>* out, std::string* wire) {
    if (names == nullptr || count <= 0 || count > 256) return false;
    out->clear();
    wire->clear();
    for (int i = 0; i < count; ++i) {
        if (names[i] == nullptr) return false;
        // The bound of 256 is one more than the longest legal name, enough to detect an overlong
        // one without reading further.
        size_t len = strnlen(names[i], 256);
        if (len == 0 || len > 255) return false;
        // Each name goes to the wire form behind one length byte: h2 and http/1.1 take 3 + 9 = 12
        // bytes. After a false return both outputs may be partly filled.
        out->emplace_back(names[i], len);
        *wire += static_cast<char>(len);
        *wire += out->back();
    }
    return true;
}

}  // namespace vci

using namespace vci;

extern "C" {

int vci_SSL_CTX_new(VC_SSL_CTX** ctx, int version_mask, int type) {
    if (ctx == nullptr) return BadArgument("SSL_CTX_new");
    *ctx = nullptr;
    // 2 is a client context and 3 a server context.
    if (type != 2 && type != 3) return BadArgument("SSL_CTX_new(type)");
    ERR_clear_error();
    auto* c = new (std::nothrow) VC_SSL_CTX;
    if (c == nullptr) return BadArgument("SSL_CTX_new(memory)");
    c->ctx = SSL_CTX_new(TLS_method());
    if (c->ctx == nullptr) {
        ErrorFromOpenSsl(nullptr, false);
        delete c;
        return 0;
    }
    c->type = type;
    c->version_mask = version_mask;
    c->pv_flags = LegacyVersions() ? (kFlagTls10 | kFlagTls11 | kFlagTls12) : kFlagTls12;
    // Level 0 lifts OpenSSL's minimum strength checks, which can refuse old protocol versions even
    // when the flags enable them. It applies to the whole context.
    if (LegacyVersions()) SSL_CTX_set_security_level(c->ctx, 0);
    SetVersions(c->ctx, nullptr, c->pv_flags);
    SSL_CTX_set_options(c->ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_OFF);
    // OpenSSL resumes a session on a server only if its id context matches this one.
    SSL_CTX_set_session_id_context(c->ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_select_cb(c->ctx, SelectAlpn, nullptr);
    SSL_CTX_set_app_data(c->ctx, c);
    // From here on a failure must release both the SSL_CTX and the wrapper, hence FreeContext
    // rather than a plain delete.
    if (!ApplySuites(c->ctx, nullptr, kDefaultSuites)) {
        FreeContext(c);
        return 0;
    }
    *ctx = c;
    Trace(2, "SSL_CTX_new", "%s context made", type == 3 ? "server" : "client");
    return 1;
}

void vci_SSL_CTX_free(VC_SSL_CTX* ctx) {
    if (ctx != nullptr) FreeContext(ctx);
}

int vci_SSL_CTX_set_default_pse_by_name(VC_SSL_CTX* ctx, const char* name, const char* pin, int, int) {
    if (ctx == nullptr || name == nullptr) return BadArgument("SSL_CTX_set_default_pse_by_name");
    // PINs are never taken: a PIN-protected PSE is refused.
    if (pin != nullptr) return BadArgument("SSL_CTX_set_default_pse_by_name(pin)");
    std::unique_ptr<Pse> pse = LoadPse(name);
    if (pse == nullptr) return 0;
    SSL_CTX* c = ctx->ctx;
    if (pse->key != nullptr) {
        // Without this, loading a second PSE would append its chain to the earlier one.
        SSL_CTX_clear_chain_certs(c);
        // The certificate goes in first so that OpenSSL can check the private key against it.
        bool ok = SSL_CTX_use_certificate(c, pse->cert) == 1 && SSL_CTX_use_PrivateKey(c, pse->key) == 1;
        // add1 takes its own reference, so the Pse keeps owning its chain.
        for (X509* x : pse->chain) ok = ok && SSL_CTX_add1_chain_cert(c, x) == 1;
        if (!ok) {
            ErrorFromOpenSsl(nullptr, false);
            return 0;
        }
    }
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509_NAME)* cas = sk_X509_NAME_new_null();
    if (store == nullptr || cas == nullptr) {
        X509_STORE_free(store);
        sk_X509_NAME_free(cas);
        SetError(VC_ERR_MEMORY, "out of memory");
        return 0;
    }
    for (X509* anchor : pse->anchors) {
        X509_STORE_add_cert(store, anchor);
        // The CA list owns its names, so each subject is duplicated.
        X509_NAME* n = X509_NAME_dup(X509_get_subject_name(anchor));
        if (n != nullptr) sk_X509_NAME_push(cas, n);
    }
    // This call and the next take ownership of store and cas and free what they replace, so
    // neither is freed here.
    SSL_CTX_set_cert_store(c, store);
    SSL_CTX_set_client_CA_list(c, cas);
    // Replaces the object handed out by vci_SSL_CTX_get_default_pse_cert; callers must not rely on
    // pointers fetched before a reload.
    ctx->own_cert = pse->cert != nullptr ? MakeCertificate(pse->cert) : nullptr;
    ctx->not_after_text.clear();
    if (pse->cert != nullptr) {
        const ASN1_TIME* t = X509_get0_notAfter(pse->cert);
        // Copies the raw ASN.1 time text by its length, not in a readable date format.
        ctx->not_after_text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                                   ASN1_STRING_length(t));
    }
    // Moved last, because the steps above still read from pse.
    ctx->pse = std::move(pse);
    ERR_clear_error();
    Trace(2, "SSL_CTX_set_default_pse_by_name", "PSE \"%s\" loaded", name);
    return 1;
}

int vci_SSL_CTX_get_default_pse_cert(VC_SSL_CTX* ctx, int index, VC_Certificate** cert, int* validity,
                                     const char** not_after) {
    // Outputs are reset before the argument check, so they hold defined values on failure too.
    if (cert != nullptr) *cert = nullptr;
    if (validity != nullptr) *validity = 0;
    if (not_after != nullptr) *not_after = nullptr;
    // Only index -1, the own certificate, is accepted.
    if (ctx == nullptr || cert == nullptr || index != -1) return BadArgument("SSL_CTX_get_default_pse_cert");
    if (ctx->own_cert == nullptr) {
        SetError(VC_ERR_PSE_CONTENT, "PSE has no own certificate");
        return 0;
    }
    *cert = ctx->own_cert.get();
    // Computed at each call, so the value shrinks over time. The certificate and the text stay
    // owned by the context.
    if (validity != nullptr) *validity = ValiditySeconds(ctx->own_cert->x509);
    if (not_after != nullptr) *not_after = ctx->not_after_text.c_str();
    return 1;
}

int vci_SSL_CTX_set_default_verify_mode(VC_SSL_CTX* ctx, int mode) {
    if (ctx == nullptr || mode < 0) return BadArgument("SSL_CTX_set_default_verify_mode");
    // Only recorded in the wrapper; this call leaves the mode in the SSL_CTX as it is.
    ctx->verify_mode = mode;
    return 1;
}

int vci_SSL_CTX_set_options(VC_SSL_CTX* ctx, int options) {
    if (ctx == nullptr) return BadArgument("SSL_CTX_set_options");
    ctx->options = options;
    return 1;
}

int vci_SSL_CTX_set_session_cache_mode(VC_SSL_CTX* ctx, int mode) {
    if (ctx == nullptr) return BadArgument("SSL_CTX_set_session_cache_mode");
    // Only 0 and 130 are accepted; 130 is SSL_SESS_CACHE_SERVER (2) plus
    // SSL_SESS_CACHE_NO_AUTO_CLEAR (128). In that mode OpenSSL does not purge expired sessions
    // periodically, so callers flush them.
    if (mode == 0)
        SSL_CTX_set_session_cache_mode(ctx->ctx, SSL_SESS_CACHE_OFF);
    else if (mode == 130)
        SSL_CTX_set_session_cache_mode(ctx->ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
    else
        return BadArgument("SSL_CTX_set_session_cache_mode(mode)");
    return 1;
}

int vci_SSL_CTX_set_session_cache_max_items(VC_SSL_CTX* ctx, int items) {
    if (ctx == nullptr || items < 0) return BadArgument("SSL_CTX_set_session_cache_max_items");
    // OpenSSL takes 0 as no limit, not as an empty cache.
    SSL_CTX_sess_set_cache_size(ctx->ctx, items);
    return 1;
}

int vci_SSL_CTX_get_session_cache_number(VC_SSL_CTX* ctx, int* count) {
    if (ctx == nullptr || count == nullptr) return BadArgument("SSL_CTX_get_session_cache_number");
    *count = static_cast<int>(SSL_CTX_sess_number(ctx->ctx));
    return 1;
}

int vci_SSL_CTX_flush_session_cache(VC_SSL_CTX* ctx, long t) {
    if (ctx == nullptr || t < 0) return BadArgument("SSL_CTX_flush_session_cache");
    // Removes sessions that have expired by time t, in seconds since the epoch; 0 removes them
    // all.
    SSL_CTX_flush_sessions(ctx->ctx, t);
    return 1;
}

int vci_SSL_CTX_get_default_cipher_suites(VC_SSL_CTX* ctx, int* ids, int* count) {
    // count goes in as the capacity of ids and comes back as the result of SuiteIds.
    if (ctx == nullptr || ids == nullptr || count == nullptr || *count < 0)
        return BadArgument("SSL_CTX_get_default_cipher_suites");
    *count = SuiteIds(SSL_CTX_get_ciphers(ctx->ctx), ids, *count);
    return 1;
}

int vci_SSL_CTX_set_default_cipher_suites(VC_SSL_CTX* ctx, const char* text) {
    if (ctx == nullptr || text == nullptr) return BadArgument("SSL_CTX_set_default_cipher_suites");
    return ApplySuites(ctx->ctx, nullptr, text) ? 1 : 0;
}

int vci_SSL_CTX_set_protocol_version_flags(VC_SSL_CTX* ctx, unsigned flags) {
    if (ctx == nullptr) return BadArgument("SSL_CTX_set_protocol_version_flags");
    // The flags are recorded only once SetVersions accepts them, so the getter keeps reporting the
    // previous set after a refusal.
    if (!SetVersions(ctx->ctx, nullptr, flags)) return 0;
    ctx->pv_flags = flags;
    return 1;
}

int vci_SSL_CTX_get_protocol_version_flags(VC_SSL_CTX* ctx, unsigned* flags) {
    if (ctx == nullptr || flags == nullptr) return BadArgument("SSL_CTX_get_protocol_version_flags");
    *flags = ctx->pv_flags;
    return 1;
}

int vci_SSL_CTX_set_alpn_protocols(VC_SSL_CTX* ctx, const char* const* names, int count) {
    std::vector<std::string> list;
    std::string wire;
    if (ctx == nullptr || !AlpnNames(names, count, &list, &wire))
        return BadArgument("SSL_CTX_set_alpn_protocols");
    // A client offers its names in wire form through OpenSSL; a server needs only the stored list,
    // which SelectAlpn reads.
    if (ctx->type == 2) {
        // Unlike most OpenSSL setters, this one returns 0 on success.
        if (SSL_CTX_set_alpn_protos(ctx->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned>(wire.size())) != 0)
            return BadArgument("SSL_CTX_set_alpn_protocols");
    }
    // The list is built and checked before locking, so the mutex covers only the swap and a bad
    // list leaves the old one in place.
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->alpn = std::move(list);
    return 1;
}

}  // extern "C"
