// Before a session's first handshake step: its socket, its library
// connection (verify mode, credential, cipher suites, ALPN, SNI, a cached
// session to resume, and the socket or a pair of memory BIOs), the client
// session cache, and the pushing of the library's output to the socket.
#include <cstdlib>
#include <cstring>

#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_session.h"
#include "tls/tls_session_cache.h"
#include "tls/tls_socket_io.h"

namespace {

// The SNI name (7-bit) when the block list holds it: removed, with its line.
bool DropBlocked(KELMSSL_SESSION* record) {
    if (record->sni_hostname == nullptr || record->sni_hostname[0] == 0) return false;
    // A result of 0 means the name is on the list. Any other result leaves the SNI name as it is.
    if (VunISSLMatchHostList(record->sni_hostname, 0, &sssl_csni_host_blocklist) != 0) return false;
    VunISSLLineA7(2, "  TLSextSNI excluded/blocklisted Host '%.256s'\n", record->sni_hostname);
    std::free(record->sni_hostname);
    record->sni_hostname = nullptr;
    return true;
}

// Takes the role's default credential when the session has none yet.
int TakeDefaultContext(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record, int role) {
    // A credential chosen earlier wins, so calling this again changes nothing once the context is
    // set.
    if (record->context != nullptr) return VUN_O_K;
    SSSL_CRED_ENTRY* cred = kelmssl_default_cred(role);
    if (cred == nullptr) return SSSLERR_CRED_NOT_FOUND;
    // The handle's credential and the record's PSE name are filled in after the context has been
    // obtained. A failure here therefore leaves both as they were.
    if (const int rc = VunISSLUseCTXbyCredHdl(cred, &record->context); rc != 0) return rc;
    hdl->cred_hdl = cred;
    record->pse_name = record->context->pse_name;
    return VUN_O_K;
}

}  // namespace

// Counts the bytes of library output that kelmssl_write_pending has not yet sent. With 517 bytes
// in write_mem and write_sent at 200 the answer is 317. A null record or a session without a
// memory buffer counts as 0.
int kelmssl_unsent(const KELMSSL_SESSION* record) {
    if (record == nullptr || record->write_mem == nullptr) return 0;
    const int n = record->write_mem->length - record->write_sent;
    return n > 0 ? n : 0;
}

// Puts the socket into the session's block mode, checks that the peer is still there, and sets the
// flags that the handshake starts with. It works on the SI socket if the handle has one and on the
// NI handle otherwise. It returns the first error met.
int kelmssl_socket_prepare(SSSL_HDL_DESC* hdl) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const unsigned char blocking = hdl->block_mode == SSSL_BLOCKMODE_OLD ? 1 : 0;
    int rc;
    if (hdl->si_sock_ref != nullptr) {
        rc = VunISSLSiSetBlockmode(hdl->si_sock_ref, blocking);
        if (rc == 0) rc = VunISSLSiSockGetStatus(hdl->si_sock_ref, blocking);
    } else {
        rc = VunISSLNiSetBlockmode(hdl->ni_hdl, blocking);
        if (rc == 0) rc = VunISSLNiHdlGetStatus(hdl->ni_hdl);
    }
    if (rc != 0) return rc;
    // With an NI handle alone, the socket is copied into the handle itself and si_sock_ref then
    // points at that member. The descriptor must stay at its address from here on, because a moved
    // or copied one would carry a pointer into the old object. The I/O functions refuse to work
    // while si_sock_ref is null.
    if (hdl->si_sock_ref == nullptr) {
        if ((rc = VunISSLGetSiSockFromNiHdl(hdl->ni_hdl, &hdl->si_sock)) != 0) return rc;
        hdl->si_sock_ref = &hdl->si_sock;
    }
    record->handshake_in_progress = 1;
    record->flush_handshake_output = 1;
    if (hdl->role == SSSL_ROLE_SERVER) record->expect_client_hello = 1;
    // This test comes last, so the block mode and the flags above are already set when it fails.
    if (hdl->block_mode != SSSL_BLOCKMODE_OLD && !kelmssl_nonblocking) return SSSLERR_LIB_WITHOUT_NONBLOCK;
    return VUN_O_K;
}

// Settles which SNI name a client sends. Without a name in the record it derives one from the
// target host. An empty name means the caller wants none, and a name given by the caller is
// checked against the block list or compared with the target. Each path returns success, so
// trouble with SNI does not stop the session.
int kelmssl_automagic_clientSNI(SSSL_HDL_DESC* hdl) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    if (record->sni_hostname == nullptr) {
        if (hdl->target_hostname == nullptr) return VUN_O_K;
        // The parameter call can succeed and still store no name, so the record is read again.
        // Either outcome just means going on without SNI, and the library's error is cleared so
        // that it does not linger.
        if (KelmSSL_SetSessionParam(hdl, SSSL_SPARAM_TLSEXT_SNI_HOSTNAME, 0, hdl->target_hostname) != 0 ||
            record->sni_hostname == nullptr) {
            TlsLib()->aux_free_error();
            return VUN_O_K;
        }
        if (!DropBlocked(record)) {
            VunISSLLineA7(2, "  Automagically adding TLSextSNI for '%s'\n", record->sni_hostname);
        }
        return VUN_O_K;
    }
    if (record->sni_hostname[0] == 0) {
        VunISSLLineA7(2, "  Caller requested *NO* sending of TLSextSNI\n");
        return VUN_O_K;
    }
    // With a block list configured, the comparison below is skipped, so a caller's own name does
    // not switch off the automatic one.
    if (VunISSLHostListPresent(&sssl_csni_host_blocklist)) {
        DropBlocked(record);
        return VUN_O_K;
    }
    const VUN_UTF16* target = hdl->target_hostname;
    if (target == nullptr) return VUN_O_K;
    // A caller who names the target itself takes care of SNI from now on.
    const char* sni = record->sni_hostname;
    // Compares both names without regard to ASCII case, up to the end or a ':' with the port.
    // "Host.example:443" and "host.example" both end at index 12 and match. If one ends before the
    // other, they differ.
    size_t i = 0;
    bool dot = false;
    for (;; ++i) {
        const VUN_UTF16 t = target[i];
        const bool t_end = t == 0 || t == u':';
        const bool s_end = sni[i] == 0 || sni[i] == ':';
        if (t_end || s_end) {
            if (!(t_end && s_end)) return VUN_O_K;
            break;
        }
        VUN_UTF16 a = t >= u'A' && t <= u'Z' ? static_cast<VUN_UTF16>(t + 32) : t;
        char b = sni[i] >= 'A' && sni[i] <= 'Z' ? static_cast<char>(sni[i] + 32) : sni[i];
        // The cast keeps a byte above 127 from turning negative before it is compared with the
        // 16-bit unit.
        if (a != static_cast<unsigned char>(b)) return VUN_O_K;
        if (t == u'.') dot = true;
    }
    // A match counts from five characters on and with a dot in it: "a.bc" has four and changes
    // nothing, "ab.cd" has five and does. The switch is a global and not part of this record, so
    // its effect reaches beyond this session.
    if (i >= 5 && dot) {
        VunISSLLineA7(1, "  Disabling automagic TLSextSNI--Caller-supplied SNI detected for '%.255s'!\n",
                      sni);
        sssl_csni_enabled = false;
    }
    return VUN_O_K;
}

// Maps role and authentication type to the verify mode that kelmssl_Create_SSL hands to the
// library. A pair that makes no sense for the role gives SSSLERR_BAD_AUTH_TYPE with the mode left
// at 0. Callers must test the result, since 0 is also a valid mode.
int kelmssl_AuthType2Verify(int role, int auth_type, int* verify_mode) {
    *verify_mode = 0;
    if (role == SSSL_ROLE_CLIENT) {
        switch (auth_type) {
            case SSSL_AUTH_NO_CLIENT_CERT:
                *verify_mode = 11;
                return VUN_O_K;
            case SSSL_AUTH_USE_CLIENT_CERT:
                *verify_mode = 3;
                return VUN_O_K;
            case SSSL_AUTH_ANON_SRVCERT_NO_VERIFY:
                *verify_mode = 8;
                return VUN_O_K;
            case SSSL_AUTH_SRVCERT_NO_VERIFY:
                *verify_mode = 0;
                return VUN_O_K;
            default:
                return SSSLERR_BAD_AUTH_TYPE;
        }
    }
    // An anonymous client has no certificate to show, so SSSL_AUTH_USE_CLIENT_CERT is refused here
    // although a plain client may use it.
    if (role == SSSL_ROLE_ANONYMOUS_CLIENT) {
        if (auth_type == SSSL_AUTH_NO_CLIENT_CERT) {
            *verify_mode = 11;
            return VUN_O_K;
        }
        if (auth_type == SSSL_AUTH_ANON_SRVCERT_NO_VERIFY) {
            *verify_mode = 8;
            return VUN_O_K;
        }
        return SSSLERR_BAD_AUTH_TYPE;
    }
    // The server gets here, and so does any role not handled above. Asking for or requiring a
    // client certificate is left to the server: REQUIRE gives 3 for it and an error for another
    // role.
    switch (auth_type) {
        case SSSL_AUTH_NO_CLIENT_CERT:
            *verify_mode = 0;
            return VUN_O_K;
        case SSSL_AUTH_ASK_CLIENT_CERT:
            if (role != SSSL_ROLE_SERVER) break;
            *verify_mode = 1;
            return VUN_O_K;
        case SSSL_AUTH_REQUIRE_CLIENT_CERT:
            if (role != SSSL_ROLE_SERVER) break;
            *verify_mode = 3;
            return VUN_O_K;
        default:
            break;
    }
    return SSSLERR_BAD_AUTH_TYPE;
}

// Builds the library connection from the context's library_ctx, so record->context must be set
// beforehand. The new connection stays in a local variable until each required step has succeeded.
// On failure it is freed and record->ssl remains null.
int kelmssl_Create_SSL(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record, int role) {
    static constexpr const VUN_UTF16* kName = u"kelmssl_Create_SSL";
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    record->ssl = nullptr;
    record->protocol_flags = 0;
    VC_SSL* ssl = nullptr;
    if (lib->SSL_new(&ssl, static_cast<VC_SSL_CTX*>(record->context->library_ctx)) == 0 || ssl == nullptr) {
        kelmssl_ErrTrace(kName, u"SSL_new", record, nullptr, 0);
        return SSSLERR_SSL_NEW;
    }
    int rc = VUN_O_K;
    // The chain stops at the first failing step. A missing ALPN list, or a library without the
    // ALPN call, is no error and leaves rc at success.
    if (lib->SSL_set_type(ssl, role == SSSL_ROLE_SERVER ? 3 : 2) == 0) {
        kelmssl_ErrTrace(kName, u"SSL_set_type", record, nullptr, 0);
        rc = SSSLERR_SSL_SET_TYPE;
    } else if (lib->SSL_set_verify_mode(ssl, record->verify_mode) == 0) {
        kelmssl_ErrTrace(kName, u"SSL_set_verify_mode", record, nullptr, 0);
        rc = SSSLERR_SSL_SET_VERIFY_MODE;
    } else if (hdl->alpn_list.data != nullptr && lib->SSL_set_alpn_protocols != nullptr) {
        rc = kelmssl_push_alpn_list(hdl, nullptr, ssl, &hdl->alpn_list);
    }
    // A cipher suite string of the session's own overrides what the context brings, provided the
    // global switch is on and the string is not empty.
    if (rc == 0 && kelmssl_session_ciphersuites && record->ciphersuites != nullptr &&
        record->ciphersuites[0] != 0) {
        unsigned flags = 0;
        // The string can carry protocol version flags as well. They come back through the pointer,
        // and the returned text is what goes to the library as the suites.
        const char* suites = kelmssl_parse_pvflags_from_cs(record->ciphersuites, &flags);
        if (flags != 0) {
            flags = kelmssl_pv_flags_sanitizer("kelmssl_Create_SSL", flags, role, nullptr);
            record->protocol_flags = static_cast<int>(flags);
            // Failing to set the version flags does not end the session: the error is cleared and
            // the parent context's flags are put back. A cipher suite string that the library
            // rejects, further down, does fail the call.
            if (lib->SSL_set_protocol_version_flags == nullptr ||
                lib->SSL_set_protocol_version_flags(ssl, flags) == 0) {
                VunISSLErrLineA7("SSL_set_protocol_version_Flags(%lu) failed!\n",
                                 static_cast<unsigned long>(flags));
                lib->aux_free_error();
                const unsigned parent = static_cast<unsigned>(record->context->protocol_flags);
                if (lib->SSL_set_protocol_version_flags != nullptr &&
                    lib->SSL_set_protocol_version_flags(ssl, parent) != 0) {
                    VunISSLLineA7(1, "  Warning: restoring parent SSL_CTX pv_flags=%lu!\n",
                                  static_cast<unsigned long>(parent));
                }
                record->protocol_flags = static_cast<int>(parent);
            }
        }
        if (suites != nullptr && suites[0] != 0 && lib->SSL_set_cipher_suites(ssl, suites) == 0) {
            VunISSLErrLineA7("can not set ciphersuites \"%.500s\"\n  for PSE \"%.256s\"\n", suites,
                             record->context->pse_name != nullptr ? record->context->pse_name : "?!");
            kelmssl_ErrTrace(kName, u"SSL_set_cipher_suites", record, nullptr, 0);
            rc = SSSLERR_SESSION_CIPHERSUITES;
        }
    }
    // The one exit for errors after SSL_new, so that no failing step has to free the connection
    // itself.
    if (rc != 0) {
        lib->SSL_free(ssl);
        return rc;
    }
    record->ssl = ssl;
    return VUN_O_K;
}

// Takes the session from its settings to a connection ready for the first handshake step. The
// order matters: the verify mode and the context are inputs to kelmssl_Create_SSL, and the cache
// lookup, SNI and BIOs need the connection it makes. kelmssl_socket_prepare must have run, because
// the blocking branch reads the socket through si_sock_ref.
int kelmssl_SSL_prepare(SSSL_HDL_DESC* hdl) {
    static constexpr const VUN_UTF16* kName = u"kelmssl_SSL_prepare";
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    lib->aux_free_error();
    if (const int rc = kelmssl_AuthType2Verify(hdl->role, hdl->auth_type, &record->verify_mode); rc != 0)
        return rc;
    if (hdl->role == SSSL_ROLE_SERVER) {
        // A server that was given a credential bundle but has no context gets an error. Falling
        // back to the default would present a different credential from the one asked for.
        if (record->context == nullptr && hdl->cred_bundle != nullptr) return SSSLERR_MISSING_SESSION_CRED;
        if (const int rc = TakeDefaultContext(hdl, record, SSSL_ROLE_SERVER); rc != 0) return rc;
        VunISSLServerCacheExpiration(record->context, 0);
        if (const int rc = kelmssl_Create_SSL(hdl, record, SSSL_ROLE_SERVER); rc != 0) return rc;
    } else {
        const int role =
            hdl->role == SSSL_ROLE_ANONYMOUS_CLIENT ? SSSL_ROLE_ANONYMOUS_CLIENT : SSSL_ROLE_CLIENT;
        if (const int rc = TakeDefaultContext(hdl, record, role); rc != 0) return rc;
        if (const int rc = kelmssl_Create_SSL(hdl, record, hdl->role); rc != 0) return rc;
        // The lookup key includes the target, SNI name, cipher suites, context and authentication
        // type, the same values kelmssl_AddSSL2Cache stores under. On a hit,
        // kelmssl_CopySessionBySSL is the callback that passes the cached session to the new
        // connection. The result is held in offered and tested after the SNI step.
        const int offered = VunISSLUseSessionCache(
            hdl->target_hostname, hdl->target_hostname_len, record->sni_hostname, record->ciphersuites,
            record->context, hdl->auth_type, record->ssl, kelmssl_CopySessionBySSL, &record->cache_entry);
        if (record->sni_hostname != nullptr && record->sni_hostname[0] != 0) {
            const int sent =
                lib->SSL_ctrl != nullptr ? lib->SSL_ctrl(record->ssl, 256, nullptr, record->sni_hostname) : 0;
            // A name that could not be set is logged and its error cleared, and the handshake goes
            // on without it.
            if (sent != 1) {
                VunISSLErrLineA7("  SSL:SSL_ctrl(SSL_CTRL_SET_TLSEXT_SNI_HOSTNAME) FAILED with rc=%d\n",
                                 sent);
                lib->aux_free_error();
            }
        }
        if (offered != 0) return offered;
    }
    // In this mode the library reads and writes the socket itself, so no memory BIOs are made.
    if (hdl->block_mode == SSSL_BLOCKMODE_OLD) {
        if (lib->SSL_set_fd(record->ssl, hdl->si_sock_ref->socketNo) == 0) {
            kelmssl_ErrTrace(kName, u"SSL_set_fd(socket)", record, nullptr, 0);
            return SSSLERR_SSL_SET_FD;
        }
        return VUN_O_K;
    }
    VC_BIO* read_bio = nullptr;
    VC_BIO* write_bio = nullptr;
    if (lib->BIO_new(&read_bio, VC_BIO_TYPE_MEM) == 0 || lib->BIO_new(&write_bio, VC_BIO_TYPE_MEM) == 0) {
        kelmssl_ErrTrace(kName, u"BIO_new(BIO_TYPE_MEM)", record, nullptr, 0);
        // If the second BIO_new failed, the first BIO belongs to nobody yet and has to be freed
        // here.
        if (read_bio != nullptr) lib->BIO_free(read_bio);
        return SSSLERR_BIO_MEM_NEW;
    }
    // Until this call succeeds both BIOs are ours to free. Afterwards the connection holds them
    // and the record just keeps pointers for the I/O code.
    if (lib->SSL_set_bio(record->ssl, read_bio, write_bio) == 0) {
        kelmssl_ErrTrace(kName, u"SSL_set_bio(SSL,BIO_MEM_read,BIO_MEM_write)", record, nullptr, 0);
        lib->BIO_free(read_bio);
        lib->BIO_free(write_bio);
        return SSSLERR_SSL_SET_BIO;
    }
    record->read_bio = read_bio;
    record->write_bio = write_bio;
    if (lib->SSL_set_read_ahead_mode(record->ssl, 1) == 0)
        kelmssl_ErrTrace(kName, u"SSL_set_read_ahead_mode(ON)", record, nullptr, 0);
    // The write buffer is fetched anew for each connection, while a read buffer already in the
    // record is kept.
    if (lib->BIO_mem_get_mem(write_bio, &record->write_mem) == 0 || record->write_mem == nullptr ||
        (record->read_mem == nullptr &&
         (lib->BIO_mem_get_mem(read_bio, &record->read_mem) == 0 || record->read_mem == nullptr))) {
        kelmssl_ErrTrace(kName, u"BIO_mem_get_mem", record, nullptr, 0);
        return SSSLERR_BIO_ERROR;
    }
    // The offset counts into the buffer just fetched, so a value left from an earlier connection
    // would skip output.
    record->write_sent = 0;
    return VUN_O_K;
}

// Stores a duplicate of the session's connection in the client cache for later resumption. Caching
// is a convenience: whatever goes wrong is logged at most, and the result is success in each case.
int kelmssl_AddSSL2Cache(SSSL_HDL_DESC* hdl, bool drop_first) {
    static constexpr const char* kName = "kelmssl_AddSSL2Cache";
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (drop_first) VunISSLDeleteFromCache(&record->cache_entry, 0, 1);
    // Without a session ID there is nothing to resume by, so an entry the record still holds is
    // dropped too.
    if (record->session_id_length == 0) {
        VunISSLLineA7(2, "  %.64s(): session_id_len==0 -- session not cache-able\n", kName);
        VunISSLDeleteFromCache(&record->cache_entry, 0, 1);
        return VUN_O_K;
    }
    if (sssl_client_cache_size <= 0) return VUN_O_K;
    VunISSLLineA7(3, "  %.64s(): Creating new SSSL_CACHE entry\n", kName);
    VC_SSL* copy = nullptr;
    // The cache gets its own duplicate, because the session's connection stays in use and is freed
    // separately.
    if (lib->SSL_duplicate(record->ssl, &copy) == 0 || copy == nullptr) {
        if (lib->th_last_error() == 0x20000504 && record->ciphersuites != nullptr) {
            VunISSLLineA7(
                2, "  %.64s(): unable to cache this session (FRK regression error with session_cs)\n", kName);
            lib->aux_free_error();
        } else {
            kelmssl_ErrTrace(u"kelmssl_AddSSL2Cache", u"SSL_duplicate", record, nullptr, 0);
        }
        return VUN_O_K;
    }
    // The old entry is set aside so that the new one can take its place in the record. If adding
    // fails, the old entry goes back, the duplicate is freed, and aside is cleared so that the
    // delete below does not remove the restored entry.
    SSSL_CACHE* aside = record->cache_entry;
    record->cache_entry = nullptr;
    if (VunISSLAddToCache(hdl->target_hostname, hdl->target_hostname_len, record->sni_hostname,
                          record->ciphersuites, record->context, hdl->auth_type, copy, kelmssl_FreeSSL,
                          &record->cache_entry) != 0) {
        record->cache_entry = aside;
        aside = nullptr;
        lib->SSL_free(copy);
    }
    VunISSLDeleteFromCache(&aside, 0, 1);
    return VUN_O_K;
}

// Caches the session again when a renegotiation has produced a new session ID. An unchanged ID, or
// one with a length outside 1 to 32, leaves the record and the cache alone.
void kelmssl_cli_cache_update_on_renego(SSSL_HDL_DESC* hdl) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    unsigned char id[32];
    int length = static_cast<int>(sizeof id);
    kelmssl_get_session_id(record, id, &length);
    if (length < 1 || length > 32) return;
    if (length == record->session_id_length &&
        std::memcmp(id, record->session_id, static_cast<size_t>(length)) == 0)
        return;
    // The new ID must be in the record before the cache call, which looks at session_id_length to
    // decide whether the session can be cached.
    std::memcpy(record->session_id, id, static_cast<size_t>(length));
    record->session_id_length = length;
    kelmssl_AddSSL2Cache(hdl, false);
    if (ct_level >= 2) {
        kelmssl_ShowCaDNames(record, 2, true);
        VUN_UTF16 text[128];
        kelmssl_session_id_string(id, length, text, 128);
        VunISSLLine(2, u"  renego  TLS session_id=\"%s\"\n", text);
    }
}

// Callback for the cache lookup in kelmssl_SSL_prepare. The library reports success as non-zero
// while this layer uses 0, so the result is turned round here.
int kelmssl_CopySessionBySSL(void* connection, void* cached) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib->SSL_set_session_by_ssl(static_cast<VC_SSL*>(connection), static_cast<VC_SSL*>(cached)) != 0)
        return VUN_O_K;
    VunISSLLineA7(3, "  %.64s(): SSL_set_session_by_ssl() failed!\n", "kelmssl_CopySessionBySSL");
    kelmssl_ErrTrace(u"kelmssl_CopySessionBySSL", u"SSL_set_session_by_ssl", nullptr, nullptr, 0);
    return SSSLERR_INTERNAL_BUG;
}

// Release callback handed to the cache along with each duplicate. It does nothing for a null
// connection or when there is no library table.
void kelmssl_FreeSSL(void* connection) {
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (connection != nullptr && lib != nullptr) lib->SSL_free(static_cast<VC_SSL*>(connection));
}

// Sends what the library has left in the write buffer and remembers how far it got. If 100 of 300
// bytes go out before the socket would block, write_sent becomes 100 and the next call resumes at
// byte 100.
int kelmssl_write_pending(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record, int* timeout) {
    VC_MemRecord* out = record->write_mem;
    if (out == nullptr || out->length <= 0 || record->write_sent >= out->length) return VUN_O_K;
    // The test looks at the start of the buffer and not at the first unsent byte, so it gives the
    // same answer when a partly sent buffer is resumed.
    if (static_cast<unsigned char>(out->data[0]) == 22) record->flush_handshake_output = 1;
    int written = 0;
    const int rc = VunISSLNetWrite(hdl, out->data + record->write_sent, out->length - record->write_sent,
                                   timeout, &written);
    // The count is added before rc is considered, because VunISSLNetWrite reports the bytes that
    // went out even when it fails. Otherwise they would be sent twice.
    record->write_sent += written;
    if (record->write_sent >= out->length) {
        // Length and offset go back to 0 together. A stale offset would make new output look as if
        // it had been sent already.
        out->length = 0;
        record->write_sent = 0;
        if (record->flush_handshake_output) {
            int state = 0;
            const KELMSSL_LIB_FUNCS* lib = TlsLib();
            // The flag stays up until the library reports its finished state, so one emptied
            // buffer in mid-handshake does not lower it.
            if (record->ssl != nullptr && lib->SSL_get_state(record->ssl, &state) != 0 &&
                state == VC_STATE_OK)
                record->flush_handshake_output = 0;
        }
    }
    return rc;
}
