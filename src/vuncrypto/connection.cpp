// Connections: set-up, handshake, data, shutdown, states, negotiated facts,
// sessions and the control commands.
#include <openssl/err.h>
#include <string.h>

#include <string>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

// Puts a C interface over OpenSSL connections. Each VC_SSL holds the OpenSSL object and the facts
// gathered about the connection. A message callback fills some facts during the handshake, and the
// getters fill others on demand. Handshake, read, write and failed shutdown results pass through
// Finish, which keeps an I/O code for vci_SSL_check_last_io. The side must be set before the
// verify mode, as changing it resets the mode. Pointers returned by the getters belong to the
// connection and end with it, some already at the next query or at vci_SSL_clear.
enum : int {
    kCtrlSetSni = 256,
    kCtrlGetSni = 257,
    kCtrlTlsUnique = 258,
    kCtrlClientCertFacts = 259,
};

// Handshake messages seen: a CertificateRequest received by a client and the
// client's own Certificate message with at least one certificate.
void OnMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    auto* vc = static_cast<VC_SSL*>(SSL_get_app_data(ssl));
    // A handshake message starts with a type byte and three length bytes, so anything shorter than
    // 4 has no complete header.
    if (vc == nullptr || content_type != SSL3_RT_HANDSHAKE || len < 4) return;
    const auto* p = static_cast<const unsigned char*>(buf);
    if (!write_p && p[0] == SSL3_MT_CERTIFICATE_REQUEST) vc->cert_request_seen = true;
    if (write_p && p[0] == SSL3_MT_CERTIFICATE && len >= 7) {
        // The three bytes are a big-endian length: 00 02 10 is 528. A length of 0 is a Certificate
        // message without a certificate, and cert_sent stays false.
        unsigned list_len = (p[4] << 16) | (p[5] << 8) | p[6];
        vc->cert_sent = list_len > 0;
    }
}

// States: 0x300 finished; 0x1xxx server, 0x2xxx client. A server waits for
// its first record at 0x1210; a client reaches 0x2160 with the server's
// CertificateRequest and 0x21d0 once its own certificate is sent.
int MapState(const VC_SSL* vc) {
    OSSL_HANDSHAKE_STATE st = SSL_get_state(vc->ssl);
    // Both conditions are needed for "finished"; otherwise the state falls through to the table or
    // its default.
    if (st == TLS_ST_OK && SSL_is_init_finished(vc->ssl)) return VC_STATE_OK;
    bool server = SSL_is_server(vc->ssl) == 1;
    switch (st) {
        case TLS_ST_BEFORE:
            return server ? 0x1210 : 0x2100;
        case TLS_ST_CW_CLNT_HELLO:
            return 0x2110;
        case TLS_ST_CR_SRVR_HELLO:
            return 0x2120;
        case TLS_ST_CR_CERT:
            return 0x2130;
        case TLS_ST_CR_CERT_STATUS:
            return 0x2138;
        case TLS_ST_CR_KEY_EXCH:
            return 0x2140;
        case TLS_ST_CR_CERT_REQ:
            return 0x2160;
        case TLS_ST_CR_SRVR_DONE:
            return 0x2170;
        case TLS_ST_CW_CERT:
            return 0x21d0;
        case TLS_ST_CW_KEY_EXCH:
            return 0x21e0;
        case TLS_ST_CW_CERT_VRFY:
            return 0x21f0;
        case TLS_ST_CW_CHANGE:
            return 0x2200;
        case TLS_ST_CW_FINISHED:
            return 0x2210;
        case TLS_ST_CR_SESSION_TICKET:
            return 0x2220;
        case TLS_ST_CR_CHANGE:
            return 0x2230;
        case TLS_ST_CR_FINISHED:
            return 0x2240;
        case TLS_ST_SW_HELLO_REQ:
            return 0x1200;
        case TLS_ST_SR_CLNT_HELLO:
            return 0x1220;
        case TLS_ST_SW_SRVR_HELLO:
            return 0x1230;
        case TLS_ST_SW_CERT:
            return 0x1240;
        case TLS_ST_SW_KEY_EXCH:
            return 0x1250;
        case TLS_ST_SW_CERT_REQ:
            return 0x1260;
        case TLS_ST_SW_SRVR_DONE:
            return 0x1270;
        case TLS_ST_SR_CERT:
            return 0x1280;
        case TLS_ST_SR_KEY_EXCH:
            return 0x1290;
        case TLS_ST_SR_CERT_VRFY:
            return 0x12a0;
        case TLS_ST_SR_CHANGE:
            return 0x12b0;
        case TLS_ST_SR_FINISHED:
            return 0x12c0;
        case TLS_ST_SW_SESSION_TICKET:
            return 0x12d0;
        case TLS_ST_SW_CHANGE:
            return 0x12e0;
        case TLS_ST_SW_FINISHED:
            return 0x12f0;
        // States not listed, among them those specific to TLS 1.3, give one value per side, so the
        // leading digit still tells server from client.
        default:
            return server ? 0x1fff : 0x2fff;
    }
}

// The own certificate is presented by a server, and by a client only in
// verify mode 3.
bool PresentOwnCert(VC_SSL* vc, bool present) {
    // Nothing to do when the connection is already set this way; this spares reloading the key on
    // each change of verify mode.
    if (present == vc->presents_own_cert) return true;
    vc->presents_own_cert = present;
    // Drops certificate, key and chain. Chain certificates are appended, so without this a second
    // load would add them twice.
    SSL_certs_clear(vc->ssl);
    Pse* pse = vc->ctx->pse.get();
    if (!present || pse == nullptr || pse->key == nullptr) return true;
    bool ok = SSL_use_certificate(vc->ssl, pse->cert) == 1 && SSL_use_PrivateKey(vc->ssl, pse->key) == 1;
    // The chain attaches to the certificate selected just before, hence this order. The add1 form
    // takes a reference of its own and the Pse keeps its own.
    for (X509* x : pse->chain) ok = ok && SSL_add1_chain_cert(vc->ssl, x) == 1;
    return ok;
}

// Translates a mode number, whose meaning depends on the side. A client verifies with 3 and 11 and
// does not with 0 and 8; a server takes 0 (no request), 1 (certificate optional) and 3
// (certificate required). An unknown number is refused before anything changes.
bool ApplyVerifyMode(VC_SSL* vc, int mode) {
    int flags;
    bool present = true;
    if (vc->type == 2) {
        if (mode == 11 || mode == 3)
            flags = SSL_VERIFY_PEER;
        else if (mode == 8 || mode == 0)
            flags = SSL_VERIFY_NONE;
        else
            return false;
        // Modes 3 and 11 both verify the server; they differ in that a client offers its own
        // certificate just with 3.
        present = mode == 3;
    } else {
        if (mode == 0)
            flags = SSL_VERIFY_NONE;
        else if (mode == 1)
            flags = SSL_VERIFY_PEER;
        else if (mode == 3)
            flags = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        else
            return false;
    }
    // Runs before the flags are set, so when the certificate cannot be loaded the old flags and
    // mode remain in force.
    if (!PresentOwnCert(vc, present)) {
        ErrorFromOpenSsl(vc->ssl, false);
        return false;
    }
    // A null callback leaves the one already installed in place.
    SSL_set_verify(vc->ssl, flags, nullptr);
    vc->verify_mode = mode;
    return true;
}

// The result of an OpenSSL call: a count above 0, else the I/O code is kept
// for SSL_check_last_io and the last error is set.
int Finish(VC_SSL* vc, int r, bool handshake) {
    // Results are a count above 0, 0 when the stream ended, and -1 for a retry or a failure;
    // last_io tells the last two apart.
    if (r > 0) {
        vc->last_io = VC_IO_NONE;
        return r;
    }
    // SSL_get_error also looks at the thread's error queue, so callers must empty the queue before
    // the OpenSSL call and make no other OpenSSL call in between.
    switch (SSL_get_error(vc->ssl, r)) {
        case SSL_ERROR_WANT_READ:
            vc->last_io = VC_IO_WANT_READ;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            vc->last_io = VC_IO_WANT_WRITE;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            vc->last_io = VC_IO_CLOSE_NOTIFY;
            return 0;
        case SSL_ERROR_SYSCALL:
            // An empty queue means the library has no error of its own to report: the transport
            // ended. That returns 0 like an orderly close, but with a different I/O code and an
            // error set.
            if (ERR_peek_error() == 0) {
                vc->last_io = VC_IO_CONNECTION_LOST;
                SetError(VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY, "connection ended without close_notify");
                return 0;
            }
            break;
        case SSL_ERROR_SSL:
            break;
        default:
            vc->last_io = VC_IO_UNKNOWN;
            SetError(handshake ? VC_ERR_HANDSHAKE_FAILURE : VC_ERR_SSL, "unknown SSL condition");
            return -1;
    }
    int code = ErrorFromOpenSsl(vc->ssl, handshake);
    // A transport that ends early can also arrive as a library error; both ways lead to the same
    // code and result.
    if (code == VC_ERR_EOF_WITHOUT_CLOSE_NOTIFY) {
        vc->last_io = VC_IO_CONNECTION_LOST;
        return 0;
    }
    vc->last_io = VC_IO_SSL;
    return -1;
}

// Also true on a new connection that has not exchanged anything yet.
bool InHandshake(const VC_SSL* vc) { return SSL_is_init_finished(vc->ssl) != 1; }

// Runs one handshake step. On a non-blocking transport it returns -1 with a WANT code, and the
// caller repeats the same call once the transport is ready.
int Handshake(VC_SSL* vc, int (*step)(SSL*)) {
    // An old error left in the queue would make Finish report a plain "wait for input" as a
    // failure.
    ERR_clear_error();
    int r = Finish(vc, step(vc->ssl), true);
    if (r > 0)
        Trace(3, "handshake", "handshake done: %s %s%s", SSL_get_version(vc->ssl),
              SSL_CIPHER_get_name(SSL_get_current_cipher(vc->ssl)),
              SSL_session_reused(vc->ssl) ? " (resumed)" : "");
    return r;
}

// Forgets what was learned about the last peer. Certificate lists, CA names and tls-unique bytes
// handed out earlier become invalid here; settings such as the verify mode stay.
void ResetFacts(VC_SSL* vc) {
    vc->last_io = VC_IO_NONE;
    vc->cert_request_seen = false;
    vc->cert_sent = false;
    vc->peer_certs.reset();
    vc->ca_names.clear();
    vc->ca_name_ptrs.clear();
    vc->tls_unique.clear();
}

// Accepts 1 to 255 characters with codes 33 to 126, so spaces and control characters are refused.
// The scan stops at 256, which is enough to see that a name is too long.
bool ValidSni(const char* name) {
    size_t n = strnlen(name, 256);
    if (n == 0 || n > 255) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= 32 || c >= 127) return false;
    }
    return true;
}

// The meaning of arg and parg depends on the command: the queries take an int through arg, and
// those that return data take the address of a pointer through parg.
int Control(VC_SSL* vc, int command, void* arg, void* parg) {
    switch (command) {
        case kCtrlSetSni: {
            const char* name = static_cast<const char*>(parg);
            if (name == nullptr || !ValidSni(name) || vc->type != 2) return BadArgument("SSL_ctrl(256)");
            return SSL_set_tlsext_host_name(vc->ssl, name) == 1 ? 1 : BadArgument("SSL_ctrl(256)");
        }
        case kCtrlGetSni: {
            auto* length = static_cast<int*>(arg);
            auto* text = static_cast<const char**>(parg);
            if (length == nullptr || text == nullptr) return BadArgument("SSL_ctrl(257)");
            const char* name = SSL_get_servername(vc->ssl, TLSEXT_NAMETYPE_host_name);
            // Copied into the connection so that the returned pointer stays valid until the next
            // such query. No name gives success with length 0 and an empty text.
            vc->sni_received = name != nullptr ? name : "";
            *length = static_cast<int>(vc->sni_received.size());
            *text = vc->sni_received.c_str();
            return 1;
        }
        case kCtrlTlsUnique: {
            auto* length = static_cast<int*>(arg);
            auto* bytes = static_cast<const unsigned char**>(parg);
            if (length == nullptr || bytes == nullptr) return BadArgument("SSL_ctrl(258)");
            *length = 0;
            *bytes = nullptr;
            // The Finished messages are complete just after the handshake, so an earlier query
            // fails with "not available".
            if (InHandshake(vc)) {
                SetError(VC_ERR_NOT_AVAILABLE, "handshake not finished");
                return 0;
            }
            // tls-unique: the first Finished of the last handshake, the client's
            // on a full handshake and the server's on a resumed one.
            bool own = (SSL_is_server(vc->ssl) == 1) == (SSL_session_reused(vc->ssl) == 1);
            unsigned char buf[64];
            // On a full handshake a client reads its own Finished and a server its peer's; on a
            // resumed one it is the other way round. Both sides thus get the same bytes.
            size_t n = own ? SSL_get_finished(vc->ssl, buf, sizeof buf)
                           : SSL_get_peer_finished(vc->ssl, buf, sizeof buf);
            // The OpenSSL calls return the message's true length even when they copy less, so a
            // value above the buffer size means the bytes were cut.
            if (n == 0 || n > sizeof buf) {
                SetError(VC_ERR_NOT_AVAILABLE, "no Finished message");
                return 0;
            }
            vc->tls_unique.assign(buf, buf + n);
            *length = static_cast<int>(n);
            *bytes = vc->tls_unique.data();
            return 1;
        }
        case kCtrlClientCertFacts: {
            auto* value = static_cast<int*>(arg);
            if (value == nullptr || vc->type != 2) return BadArgument("SSL_ctrl(259)");
            // 0 is no certificate request, 1 a request that names CAs, 2 a request without names.
            // 0x100 is added when the client sent a certificate: 0x101 is a request with names
            // that was answered with one.
            int kind = 0;
            if (vc->cert_request_seen) {
                const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(vc->ssl);
                kind = cas != nullptr && sk_X509_NAME_num(cas) > 0 ? 1 : 2;
            }
            *value = kind | (vc->cert_sent ? 0x100 : 0);
            return 1;
        }
        default:
            return BadArgument("SSL_ctrl(command)");
    }
}

}  // namespace
}  // namespace vci

using namespace vci;

extern "C" {

// Creates a connection with the context's side, version flags and verify mode. It has no transport
// yet; one comes from vci_SSL_set_fd or vci_SSL_set_bio.
int vci_SSL_new(VC_SSL** ssl, VC_SSL_CTX* ctx) {
    if (ssl == nullptr) return BadArgument("SSL_new");
    *ssl = nullptr;
    if (ctx == nullptr) return BadArgument("SSL_new");
    ERR_clear_error();
    auto* vc = new (std::nothrow) VC_SSL;
    if (vc == nullptr) return BadArgument("SSL_new(memory)");
    vc->ssl = SSL_new(ctx->ctx);
    if (vc->ssl == nullptr) {
        delete vc;
        ErrorFromOpenSsl(nullptr, false);
        return 0;
    }
    vc->ctx = ctx;
    vc->type = ctx->type;
    vc->pv_flags = ctx->pv_flags;
    // OnMessage finds its VC_SSL through this pointer and ignores messages while it is null.
    SSL_set_app_data(vc->ssl, vc);
    SSL_set_msg_callback(vc->ssl, OnMessage);
    if (vc->type == 3)
        SSL_set_accept_state(vc->ssl);
    else
        SSL_set_connect_state(vc->ssl);
    if (!ApplyVerifyMode(vc, ctx->verify_mode)) ApplyVerifyMode(vc, 0);
    *ssl = vc;
    return 1;
}

// SSL_free also releases the attached BIOs. All texts, lists and bytes the getters returned for
// this connection end here.
void vci_SSL_free(VC_SSL* ssl) {
    if (ssl == nullptr) return;
    SSL_free(ssl->ssl);
    delete ssl;
}

// Makes a connection that has no transport and just carries the session, from where
// vci_SSL_set_session_by_ssl can offer it on another connection. The caller frees the copy with
// vci_SSL_free.
int vci_SSL_duplicate(VC_SSL* ssl, VC_SSL** copy) {
    if (copy != nullptr) *copy = nullptr;
    if (ssl == nullptr || copy == nullptr) return BadArgument("SSL_duplicate");
    SSL_SESSION* session = SSL_get_session(ssl->ssl);
    // During a handshake the session is not complete, so there is nothing useful to resume from
    // yet.
    if (session == nullptr || InHandshake(ssl)) {
        SetError(VC_ERR_NOT_AVAILABLE, "no finished session to copy");
        return 0;
    }
    VC_SSL* dup = nullptr;
    if (vci_SSL_new(&dup, ssl->ctx) != 1) return 0;
    // The source's side may have been changed by vci_SSL_set_type after creation, so it is taken
    // from there and not from the context.
    dup->type = ssl->type;
    if (SSL_set_session(dup->ssl, session) != 1) {
        ErrorFromOpenSsl(nullptr, false);
        vci_SSL_free(dup);
        return 0;
    }
    *copy = dup;
    return 1;
}

// Must run before the handshake, since the session is offered in the ClientHello. OpenSSL takes
// its own reference, so from may be freed afterwards.
int vci_SSL_set_session_by_ssl(VC_SSL* ssl, VC_SSL* from) {
    if (ssl == nullptr || from == nullptr) return BadArgument("SSL_set_session_by_ssl");
    SSL_SESSION* session = SSL_get_session(from->ssl);
    if (session == nullptr) {
        SetError(VC_ERR_NOT_AVAILABLE, "no session to offer");
        return 0;
    }
    if (SSL_set_session(ssl->ssl, session) != 1) {
        ErrorFromOpenSsl(nullptr, false);
        return 0;
    }
    return 1;
}

int vci_SSL_clear(VC_SSL* ssl) {
    if (ssl == nullptr) return BadArgument("SSL_clear");
    if (SSL_clear(ssl->ssl) != 1) {
        ErrorFromOpenSsl(ssl->ssl, false);
        return 0;
    }
    // Done after SSL_clear succeeded; on failure the facts still describe the old connection.
    ResetFacts(ssl);
    return 1;
}

int vci_SSL_set_fd(VC_SSL* ssl, int fd) {
    if (ssl == nullptr || fd < 0) return BadArgument("SSL_set_fd");
    BIO* bio = NewSocketBio(fd);
    if (bio == nullptr) {
        ErrorFromOpenSsl(ssl->ssl, false);
        return 0;
    }
    // One BIO serves both directions; OpenSSL then takes over a single reference. BIOs set earlier
    // are released by this call.
    SSL_set_bio(ssl->ssl, bio, bio);
    ssl->uses_fd = true;
    return 1;
}

int vci_SSL_set_bio(VC_SSL* ssl, VC_BIO* rbio, VC_BIO* wbio) {
    // The order matters: LiveBio checks each pointer before its in_connection field is read. Read
    // and write side must be two different BIOs, as each is handed over once.
    if (ssl == nullptr || rbio == wbio || !LiveBio(rbio) || !LiveBio(wbio) || rbio->in_connection ||
        wbio->in_connection)
        return BadArgument("SSL_set_bio");
    SSL_set_bio(ssl->ssl, TakeBioForConnection(rbio), TakeBioForConnection(wbio));
    return 1;
}

// Sets the side: 2 is the client, 3 the server. A verify mode chosen before is lost, so callers
// set it after this call.
int vci_SSL_set_type(VC_SSL* ssl, int type) {
    if (ssl == nullptr || (type != 2 && type != 3)) return BadArgument("SSL_set_type");
    ssl->type = type;
    if (type == 3)
        SSL_set_accept_state(ssl->ssl);
    else
        SSL_set_connect_state(ssl->ssl);
    // The verify mode's meaning depends on the side: start again from none.
    ApplyVerifyMode(ssl, 0);
    return 1;
}

int vci_SSL_set_verify_mode(VC_SSL* ssl, int mode) {
    if (ssl == nullptr) return BadArgument("SSL_set_verify_mode");
    return ApplyVerifyMode(ssl, mode) ? 1 : BadArgument("SSL_set_verify_mode(mode)");
}

// With read-ahead on, OpenSSL may take more from the transport than the current record, so later
// records can wait inside the library while the socket shows no input.
int vci_SSL_set_read_ahead_mode(VC_SSL* ssl, int on) {
    if (ssl == nullptr) return BadArgument("SSL_set_read_ahead_mode");
    SSL_set_read_ahead(ssl->ssl, on != 0 ? 1 : 0);
    return 1;
}

int vci_SSL_connect(VC_SSL* ssl) {
    if (ssl == nullptr) return BadArgument("SSL_connect");
    return Handshake(ssl, SSL_connect);
}

int vci_SSL_accept(VC_SSL* ssl) {
    if (ssl == nullptr) return BadArgument("SSL_accept");
    return Handshake(ssl, SSL_accept);
}

// Continues for whichever side was set by creation or vci_SSL_set_type, so the caller need not
// know it.
int vci_SSL_do_handshake(VC_SSL* ssl) {
    if (ssl == nullptr) return BadArgument("SSL_do_handshake");
    return Handshake(ssl, SSL_do_handshake);
}

// Just marks the connection for a new handshake; the messages go out with the next handshake or
// data call.
int vci_SSL_renegotiate(VC_SSL* ssl) {
    if (ssl == nullptr) return BadArgument("SSL_renegotiate");
    ERR_clear_error();
    if (SSL_renegotiate(ssl->ssl) != 1) {
        ErrorFromOpenSsl(ssl->ssl, false);
        return 0;
    }
    return 1;
}

// Above 0 is the number of bytes, 0 the end of the stream, -1 a retry or a failure to be told
// apart with vci_SSL_check_last_io. A length of 0 is allowed and only advances the connection.
int vci_SSL_read(VC_SSL* ssl, void* buf, int len) {
    if (ssl == nullptr || len < 0 || (buf == nullptr && len > 0)) {
        BadArgument("SSL_read");
        // Bad arguments give -1 because 0 would read as a closed connection.
        return -1;
    }
    ERR_clear_error();
    // Whether the call ran inside a handshake is asked before it: a failed
    // call leaves the state at "error", which never counts as finished.
    if (len > 0) {
        const bool handshake = InHandshake(ssl);
        return Finish(ssl, SSL_read(ssl->ssl, buf, len), handshake);
    }
    // No room: take what was lent, drive the handshake and keep decrypted
    // bytes pending.
    if (InHandshake(ssl)) {
        int r = Handshake(ssl, SSL_do_handshake);
        if (r <= 0) return r;
    }
    char byte;
    size_t got = 0;
    // Peeking decrypts the next record but leaves its bytes in place. A failed peek is passed on
    // as 0, and Finish finds the cause.
    int r = Finish(ssl, SSL_peek_ex(ssl->ssl, &byte, 1, &got) == 1 ? 1 : 0, false);
    // Data is there but was not delivered, so the call reports "read again". With 5 bytes waiting
    // the peek gives 1, the result is -1 with VC_IO_WANT_READ, and vci_SSL_pending then counts 5.
    if (r > 0) ssl->last_io = VC_IO_WANT_READ;
    return r > 0 ? -1 : r;
}

// A length of 0 is refused, as SSL_write does not define it. After a WANT code the caller must
// repeat the call with the same data, because part of the record may already be under way.
int vci_SSL_write(VC_SSL* ssl, const void* buf, int len) {
    if (ssl == nullptr || buf == nullptr || len <= 0) {
        BadArgument("SSL_write");
        return -1;
    }
    ERR_clear_error();
    const bool handshake = InHandshake(ssl);
    return Finish(ssl, SSL_write(ssl->ssl, buf, len), handshake);
}

// Counts decrypted bytes of the current record. Records read ahead but not yet processed are not
// included, so 0 does not prove that the library holds nothing.
int vci_SSL_pending(VC_SSL* ssl, int* count) {
    if (ssl == nullptr || count == nullptr) return BadArgument("SSL_pending");
    *count = SSL_pending(ssl->ssl);
    return 1;
}

// Ask right after the failed call: the kept code is overwritten by the next handshake, read or
// write. A result above 0 gives VC_IO_NONE whatever is stored.
int vci_SSL_check_last_io(VC_SSL* ssl, int result, int* code) {
    if (code != nullptr) *code = VC_IO_UNKNOWN;
    if (ssl == nullptr || code == nullptr) return BadArgument("SSL_check_last_io");
    *code = result > 0 ? VC_IO_NONE : ssl->last_io;
    return 1;
}

int vci_SSL_set_shutdown_mode(VC_SSL* ssl, int mode) {
    if (ssl == nullptr || mode < 0 || mode > 1) return BadArgument("SSL_set_shutdown_mode");
    // 0: close without sending close_notify.
    SSL_set_quiet_shutdown(ssl->ssl, mode == 0 ? 1 : 0);
    return 1;
}

int vci_SSL_shutdown(VC_SSL* ssl, int* out) {
    if (out != nullptr) *out = 0;
    if (ssl == nullptr || out == nullptr) return BadArgument("SSL_shutdown");
    ERR_clear_error();
    // 0 means the own close_notify went out and the peer's has not been seen, 1 that the closing
    // is complete in both directions.
    int r = SSL_shutdown(ssl->ssl);
    if (r < 0) {
        // Called for its effect on last_io and the last error; its return value is not needed, as
        // the function answers 0 either way.
        Finish(ssl, r, false);
        return 0;
    }
    *out = r;
    return 1;
}

int vci_SSL_get_state(VC_SSL* ssl, int* state) {
    if (ssl == nullptr || state == nullptr) return BadArgument("SSL_get_state");
    *state = MapState(ssl);
    return 1;
}

int vci_SSL_get_state_description_long(VC_SSL* ssl, const char** text) {
    if (ssl == nullptr || text == nullptr) return BadArgument("SSL_get_state_description_long");
    // The copy in the connection keeps the returned text valid until the next query.
    ssl->state_text = SSL_state_string_long(ssl->ssl);
    *text = ssl->state_text.c_str();
    return 1;
}

int vci_SSL_ctrl(VC_SSL* ssl, int command, void* arg, void* parg) {
    if (ssl == nullptr) return BadArgument("SSL_ctrl");
    return Control(ssl, command, arg, parg);
}

int vci_SSL_is_session_resumed(VC_SSL* ssl, int* resumed) {
    if (ssl == nullptr || resumed == nullptr) return BadArgument("SSL_is_session_resumed");
    *resumed = SSL_session_reused(ssl->ssl) == 1 ? 1 : 0;
    return 1;
}

// The session is borrowed: no reference is taken, so the caller must not free it, and it may be
// replaced by a later handshake.
int vci_SSL_get_session(VC_SSL* ssl, VC_SSL_SESSION** session) {
    if (session != nullptr) *session = nullptr;
    if (ssl == nullptr || session == nullptr) return BadArgument("SSL_get_session");
    SSL_SESSION* s = SSL_get_session(ssl->ssl);
    if (s == nullptr) {
        SetError(VC_ERR_NOT_AVAILABLE, "no session");
        return 0;
    }
    *session = reinterpret_cast<VC_SSL_SESSION*>(s);
    return 1;
}

int vci_SSL_SESSION_set_timeout(VC_SSL_SESSION* session, long seconds) {
    if (session == nullptr || seconds < 0) return BadArgument("SSL_SESSION_set_timeout");
    return SSL_SESSION_set_timeout(reinterpret_cast<SSL_SESSION*>(session), seconds) == 1 ? 1 : 0;
}

// On entry length is the room in buf, on return the size of the id. Too little room fails without
// copying anything.
int vci_SSL_SESSION_get_session_id(VC_SSL_SESSION* session, unsigned char* buf, int* length) {
    if (session == nullptr || buf == nullptr || length == nullptr || *length < 0)
        return BadArgument("SSL_SESSION_get_session_id");
    unsigned n = 0;
    const unsigned char* id = SSL_SESSION_get_id(reinterpret_cast<SSL_SESSION*>(session), &n);
    if (static_cast<int>(n) > *length) return BadArgument("SSL_SESSION_get_session_id(size)");
    memcpy(buf, id, n);
    *length = static_cast<int>(n);
    return 1;
}

int vci_SSL_get_certificate_request_ca_dnames(VC_SSL* ssl, const char* const** names, int* count) {
    if (names != nullptr) *names = nullptr;
    if (count != nullptr) *count = 0;
    if (ssl == nullptr || names == nullptr || count == nullptr)
        return BadArgument("SSL_get_certificate_request_ca_dnames");
    // Tells "no request received" (failure) from a request that names no CA (success with count
    // 0).
    if (!ssl->cert_request_seen) {
        SetError(VC_ERR_NO_CERT_REQUEST, "no certificate request received");
        return 0;
    }
    // Pointers returned by an earlier call become invalid here.
    ssl->ca_names.clear();
    ssl->ca_name_ptrs.clear();
    const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl->ssl);
    for (int i = 0; cas != nullptr && i < sk_X509_NAME_num(cas); ++i) {
        std::string text;
        BIO* out = BIO_new(BIO_s_mem());
        if (out != nullptr && X509_NAME_print_ex(out, sk_X509_NAME_value(cas, i), 0, XN_FLAG_RFC2253) >= 0) {
            char* data = nullptr;
            long n = BIO_get_mem_data(out, &data);
            text.assign(data, static_cast<size_t>(n));
        }
        BIO_free(out);
        // A name that could not be printed still takes its place as an empty text, so positions
        // match the peer's list.
        ssl->ca_names.push_back(text);
    }
    // Pointers are taken only after the last push_back: a growing vector moves its strings, and
    // short ones carry their characters with them.
    for (const std::string& s : ssl->ca_names) ssl->ca_name_ptrs.push_back(s.c_str());
    *names = ssl->ca_name_ptrs.data();
    *count = static_cast<int>(ssl->ca_name_ptrs.size());
    return 1;
}

// A server gets the version the client's hello named as offered; a client gets the negotiated
// version in both outputs.
int vci_SSL_get_protocol_version_numbers(VC_SSL* ssl, int* version, int* offered) {
    if (version != nullptr) *version = 0;
    if (offered != nullptr) *offered = 0;
    if (ssl == nullptr || version == nullptr || offered == nullptr)
        return BadArgument("SSL_get_protocol_version_numbers");
    // Before a suite is chosen SSL_version returns a value that is not a negotiated one, so the
    // missing cipher is used as the test.
    if (SSL_get_current_cipher(ssl->ssl) == nullptr) {
        SetError(VC_ERR_NOT_AVAILABLE, "no version negotiated");
        return 0;
    }
    *version = SSL_version(ssl->ssl);
    *offered = SSL_is_server(ssl->ssl) == 1 ? SSL_client_version(ssl->ssl) : *version;
    return 1;
}

int vci_SSL_set_alpn_protocols(VC_SSL* ssl, const char* const* names, int count) {
    std::vector<std::string> list;
    std::string wire;
    if (ssl == nullptr || !AlpnNames(names, count, &list, &wire))
        return BadArgument("SSL_set_alpn_protocols");
    // Only a client sends the list, so a server just keeps it. SSL_set_alpn_protos returns 0 on
    // success, unlike the neighbouring OpenSSL calls.
    if (ssl->type == 2 && SSL_set_alpn_protos(ssl->ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                              static_cast<unsigned>(wire.size())) != 0)
        return BadArgument("SSL_set_alpn_protocols");
    ssl->alpn = std::move(list);
    return 1;
}

int vci_SSL_get_alpn_protocol(VC_SSL* ssl, char* buf, int size, int* length) {
    if (length != nullptr) *length = 0;
    if (ssl == nullptr || buf == nullptr || size <= 0 || length == nullptr)
        return BadArgument("SSL_get_alpn_protocol");
    const unsigned char* name = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl->ssl, &name, &n);
    // Room for the terminator is required too: "h2" needs a size of 3. Without a negotiated
    // protocol the text is empty and the call succeeds.
    if (static_cast<int>(n) >= size) return BadArgument("SSL_get_alpn_protocol(size)");
    if (n > 0) memcpy(buf, name, n);
    buf[n] = 0;
    *length = static_cast<int>(n);
    return 1;
}

int vci_SSL_set_protocol_version_flags(VC_SSL* ssl, unsigned flags) {
    if (ssl == nullptr) return BadArgument("SSL_set_protocol_version_flags");
    // The flags are recorded after they took effect, so a refused value does not show up in
    // vci_SSL_get_protocol_version_flags.
    if (!SetVersions(nullptr, ssl->ssl, flags)) return 0;
    ssl->pv_flags = flags;
    return 1;
}

int vci_SSL_get_protocol_version_flags(VC_SSL* ssl, unsigned* flags) {
    if (ssl == nullptr || flags == nullptr) return BadArgument("SSL_get_protocol_version_flags");
    *flags = ssl->pv_flags;
    return 1;
}

int vci_SSL_set_cipher_suites(VC_SSL* ssl, const char* text) {
    if (ssl == nullptr || text == nullptr) return BadArgument("SSL_set_cipher_suites");
    return ApplySuites(nullptr, ssl->ssl, text) ? 1 : 0;
}

int vci_SSL_get_cipher_suite_used(VC_SSL* ssl, int* suite) {
    if (suite != nullptr) *suite = 0;
    if (ssl == nullptr || suite == nullptr) return BadArgument("SSL_get_cipher_suite_used");
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl->ssl);
    if (c == nullptr) {
        SetError(VC_ERR_NOT_AVAILABLE, "no cipher suite negotiated");
        return 0;
    }
    *suite = SSL_CIPHER_get_protocol_id(c);
    return 1;
}

int vci_SSL_get_cipher_suite_used_id(VC_SSL* ssl, unsigned char* buf, int size, int* length) {
    if (length != nullptr) *length = 0;
    int suite = 0;
    if (buf == nullptr || size < 2 || length == nullptr) return BadArgument("SSL_get_cipher_suite_used_id");
    // This call also catches a null connection and a handshake that has not chosen a suite yet.
    if (vci_SSL_get_cipher_suite_used(ssl, &suite) != 1) return 0;
    // High byte first, as on the wire: 0x1301 becomes 0x13, 0x01.
    buf[0] = static_cast<unsigned char>(suite >> 8);
    buf[1] = static_cast<unsigned char>(suite);
    *length = 2;
    return 1;
}

// On entry count is the room in ids, on return what SuiteIds reported.
int vci_SSL_get_cipher_suites(VC_SSL* ssl, int* ids, int* count) {
    if (ssl == nullptr || ids == nullptr || count == nullptr || *count < 0)
        return BadArgument("SSL_get_cipher_suites");
    *count = SuiteIds(SSL_get_ciphers(ssl->ssl), ids, *count);
    return 1;
}

int vci_SSL_get_cipher_suites_peer(VC_SSL* ssl, char* text, int size) {
    if (ssl == nullptr || text == nullptr || size <= 0) return BadArgument("SSL_get_cipher_suites_peer");
    text[0] = 0;
    // Known to a server that has read a ClientHello; on a client the list is null and the call
    // fails.
    STACK_OF(SSL_CIPHER)* list = SSL_get_client_ciphers(ssl->ssl);
    if (list == nullptr) {
        SetError(VC_ERR_NOT_AVAILABLE, "no suites offered by the peer");
        return 0;
    }
    std::string joined;
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        if (!joined.empty()) joined += ':';
        joined += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
    }
    // A list longer than size - 1 characters is cut, possibly in the middle of a suite name, and
    // the call still succeeds.
    snprintf(text, static_cast<size_t>(size), "%s", joined.c_str());
    return 1;
}

// Gives the peer's own certificate first, then the rest of its chain. The list is built at the
// first call and kept; it belongs to the connection and goes away with vci_SSL_clear or
// vci_SSL_free.
int vci_SSL_get_peer_certificates(VC_SSL* ssl, VC_Certificates** list) {
    if (list != nullptr) *list = nullptr;
    if (ssl == nullptr || list == nullptr) return BadArgument("SSL_get_peer_certificates");
    if (ssl->peer_certs == nullptr) {
        X509* leaf = SSL_get0_peer_certificate(ssl->ssl);
        if (leaf == nullptr) {
            SetError(VC_ERR_NO_PEER_CERT, "no peer certificate");
            return 0;
        }
        auto certs = std::make_unique<VC_Certificates>();
        certs->items.push_back(MakeCertificate(leaf));
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl->ssl);
        // A client's chain starts with the leaf; a server's leaves it out.
        int first = SSL_is_server(ssl->ssl) == 1 ? 0 : 1;
        // Starting at 1 on a client skips the leaf added above: a chain of leaf and CA gives two
        // items, not three. A peer without a chain leaves just the leaf.
        for (int i = first; chain != nullptr && i < sk_X509_num(chain); ++i)
            certs->items.push_back(MakeCertificate(sk_X509_value(chain, i)));
        ssl->peer_certs = std::move(certs);
    }
    *list = ssl->peer_certs.get();
    return 1;
}

}  // extern "C"
