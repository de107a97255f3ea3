// The binding's credential, parameter and peer-information operations:
// sessions meet their credentials here, PSE names become paths, credentials
// are created and reloaded, and the session, credential and process-wide
// parameters are set and read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/u16string.h"
#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_diagnostics.h"
#include "tls/tls_host_list.h"
#include "tls/tls_name_match.h"
#include "tls/tls_names.h"
#include "tls/tls_session.h"
#include "tls/tls_session_cache.h"

namespace {

constexpr VUN_UTF16 kDefaultName[] = u"**DEFAULT**";
constexpr VUN_UTF16 kAllName[] = u"**ALL**";
// Command numbers for the library's SSL_ctrl: the first fetches the server name, the next the
// tls-unique bytes.
constexpr int kCtrlGetSni = 257;
constexpr int kCtrlTlsUnique = 258;

bool Same(const VUN_UTF16* a, const VUN_UTF16* b) { return a != nullptr && strcmpU16(a, b) == 0; }

// The 7-bit path of a PSE name (a name without folder is found in the PSE
// directory); malloc'd.
int PsePath(const VUN_UTF16* name, char** path) {
    *path = nullptr;
    // A success without a path becomes an argument error, so callers may use the path whenever
    // this returns 0. They own it and free it.
    const int rc = VunISSLComposeFilename(name, nullptr, nullptr, kelmssl_pse_dir(), nullptr, path);
    if (rc == 0 && *path == nullptr) return SSSLERR_FUNC_ARGS;
    return rc;
}

// A missing path matches nothing, so a role without a default PSE is simply passed over in the
// comparisons below.
bool SamePath(const char* a, const char* b) {
    return a != nullptr && b != nullptr && VunISSLCompareB7Filenames(a, b) == 0;
}

// record->pse_name points into the context record, so it is cleared before the reference is given
// up; the session must not keep a name whose owner may go away.
void ForgetContext(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record) {
    record->pse_name = nullptr;
    hdl->cred_hdl = nullptr;
    VunISSLReleaseCTX(&record->context, 0);
}

// A client session that uses an anonymous credential.
void MakeAnonymous(SSSL_HDL_DESC* hdl) {
    // The two types that an anonymous session cannot use are swapped for their anonymous
    // counterparts; other types stay. A session that skips server verification goes on skipping
    // it.
    if (hdl->auth_type == SSSL_AUTH_USE_CLIENT_CERT) hdl->auth_type = SSSL_AUTH_NO_CLIENT_CERT;
    if (hdl->auth_type == SSSL_AUTH_SRVCERT_NO_VERIFY) hdl->auth_type = SSSL_AUTH_ANON_SRVCERT_NO_VERIFY;
    hdl->role = SSSL_ROLE_ANONYMOUS_CLIENT;
}

// The handle names the credential only once its context has been obtained, so cred_hdl is not set
// by a failing call.
int UseDefault(SSSL_HDL_DESC* hdl, KELMSSL_SESSION* record, int role) {
    SSSL_CRED_ENTRY* cred = kelmssl_default_cred(role);
    const int rc = VunISSLUseCTXbyCredHdl(cred, &record->context);
    if (rc == 0) hdl->cred_hdl = cred;
    return rc;
}

// A tenant's anonymous PSE: ".../VUNSSLD_ANONYM" + three characters + ".pse".
bool TenantAnonymous(const char* path) {
    const size_t n = std::strlen(path);
    // The tail is 14 + 3 + 4 = 21 characters and a folder separator must precede it, hence 22. For
    // "/sec/VUNSSLD_ANONYM100.pse" n is 26, the tail starts at index 5 and index 4 holds the
    // slash. A bare file name does not qualify.
    if (n < 22) return false;
    const char* tail = path + n - 21;
    return (tail[-1] == '/' || tail[-1] == '\\') && std::strncmp(tail, "VUNSSLD_ANONYM", 14) == 0 &&
           std::strcmp(tail + 17, ".pse") == 0;
}

// Whether a credential's context came from its fallback PSE; another reload
// of the credential writes this under the mutex.
bool FallbackInUse(const SSSL_CRED_ENTRY* cred) {
    SsslCacheLock hold;
    return cred->fallback_in_use != 0;
}

// The PSE file a credential's context was made from changed since, or its
// own file appeared while the fallback is in use.
bool PseChanged(const SSSL_CRED_ENTRY* cred, const SSSL_CTX_REC* ctx, bool fallback_in_use) {
    if (fallback_in_use && VunISSLPseStamp(cred->pse_name) != 0) return true;
    // ctx->pse_name is the file really loaded, which may be the fallback. A stamp of 0 does not
    // count as a change, so a file that cannot be stamped now triggers no reload.
    const uint64_t now = VunISSLPseStamp(ctx->pse_name);
    return now != 0 && now != ctx->pse_stamp;
}

// The role's default credential, made on demand. One that cannot be made is
// missing (-42); its creation has traced why.
int DefaultCredential(int role, SSSL_CRED_ENTRY** cred) {
    // The code of the failed creation is dropped in favour of one result. The default PSE path is
    // also required, because the caller may build a separate credential from it.
    if (kelmssl_GetDefaultCred(role, cred, nullptr) != 0) *cred = nullptr;
    return *cred != nullptr && kelmssl_default_pse(role) != nullptr ? VUN_O_K : SSSLERR_CRED_NOT_FOUND;
}

// Copies a 7-bit text widened into a caller's UTF-16 buffer of *length units.
void WidenBindingCredentials(const char* text, size_t n, VUN_UTF16* out) {
    // The cast keeps bytes above 127 from being sign-extended. The buffer must hold n + 1 units,
    // which the caller checks beforehand.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[n] = 0;
}

}  // namespace

// Fills the handle with the peer's own certificate, its names and serial, the protocol version and
// the cipher suite. A server stores them on the client side of the handle, a client on the server
// side. A non-zero failed means library errors are discarded instead of traced.
// KelmSSL_GetPeerInfo2 adds the rest of the chain.
int KelmSSL_GetPeerInfo(SSSL_HDL_DESC* hdl, unsigned char failed) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    if (record == nullptr || record->ssl == nullptr) return VUN_O_K;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    SSSL_CERT_DATA* first = server ? &hdl->client_chain[0] : &hdl->server_chain[0];
    VUN_UTF16** subject = server ? &hdl->client_cert_subject : &hdl->server_cert_subject;
    VUN_UTF16** issuer = server ? &hdl->client_cert_issuer : &hdl->server_cert_issuer;
    VUN_UTF16** serial = server ? &hdl->client_cert_serial : &hdl->server_cert_serial;
    auto fail = [&](const VUN_UTF16* call) {
        if (failed) {
            lib->aux_free_error();
        } else {
            kelmssl_ErrTrace(u"KelmSSL_GetPeerInfo", call, record, nullptr, 0);
        }
        return SSSLERR_PEER_INFO_FAILED;
    };
    int rc = VUN_O_K;
    // The list is fetched once and stays with the record, where KelmSSL_MatchTargetName needs it.
    // A peer without certificates is no error here, so the library's error state is cleared either
    // way.
    if (record->peer_certs == nullptr) {
        VC_Certificates* list = nullptr;
        if (lib->SSL_get_peer_certificates(record->ssl, &list) != 0) record->peer_certs = list;
        lib->aux_free_error();
    }
    // Certificate data already present means that an earlier call succeeded, and the names are not
    // extracted again.
    if (record->peer_certs != nullptr && first->data == nullptr) {
        auto* list = static_cast<VC_Certificates*>(record->peer_certs);
        // The library counts certificates from 1, so number 1, the peer's own, goes to slot 0 of
        // the chain.
        VC_Certificate* cert = lib->aux_get_Certificate_n_from_Certificates(list, 1);
        int root = -1;
        if (cert == nullptr) {
            rc = fail(u"aux_get_Certificate_n_from_Certificates");
        } else {
            rc = kelmssl_getcertificate(record, 1, first, &root, failed != 0);
        }
        // The first pass takes the subject, the second the issuer; a failure in either ends the
        // loop and leads to the clean-up at the end.
        for (int which = 0; rc == 0 && which < 2; ++which) {
            VC_DName* dn = which == 0 ? lib->aux_get_subject_of_Certificate(cert)
                                      : lib->aux_get_issuer_of_Certificate(cert);
            if (dn == nullptr) {
                rc = fail(which == 0 ? u"aux_get_subject_of_Certificate" : u"aux_get_issuer_of_Certificate");
                break;
            }
            char* text = lib->aux_sprint_DName(nullptr, dn);
            if (text == nullptr) {
                rc = fail(u"aux_sprint_DName");
                break;
            }
            VUN_UTF16** out = which == 0 ? subject : issuer;
            // The old text goes and its pointer is cleared before the copy, so a failing copy
            // leaves nothing that the clean-up would free twice.
            std::free(*out);
            *out = nullptr;
            // Only an empty subject is replaced by the marker text; an empty issuer is copied as
            // it is.
            rc = VunISSLCopyString(u"KelmSSL_GetPeerInfo", nullptr,
                                   which == 0 && text[0] == 0 ? "<EMPTY_Subject_Name>" : text, 0, out,
                                   nullptr);
            lib->aux_free_String(&text);
        }
        if (rc == 0) {
            VC_OctetString* number = lib->aux_get_serialnumber_of_Certificate(cert);
            if (number == nullptr) {
                rc = fail(u"aux_get_serialnumber_of_Certificate");
            } else {
                std::free(*serial);
                *serial = kelmssl_serialno_string(number);
                lib->aux_free_OctetString(&number);
            }
        }
    }
    // This library call is optional, hence the null test; without it protocol_version keeps its
    // value.
    if (lib->SSL_get_protocol_version_numbers != nullptr) {
        int version = 0, other = 0;
        if (lib->SSL_get_protocol_version_numbers(record->ssl, &version, &other) == 1 && version > 0 &&
            (version >> 8) == 3) {
            // Only major version 3 gets here, so the mask changes nothing: TLS 1.2 is 0x0303, the
            // shift gives 3, and 0x0303 & 0x3ff is still 0x0303.
            hdl->protocol_version = static_cast<uint16_t>(version & 0x3ff);
        }
        lib->aux_free_error();
    }
    VUN_UTF16* name = nullptr;
    int id = 0;
    const int suite_rc = kelmssl_cur_cipher_suite(u"KelmSSL_GetPeerInfo", record, failed != 0, &name, &id);
    if (suite_rc == 0) {
        // The handle takes over the allocated name and frees the one it replaces.
        std::free(hdl->cipher_name);
        hdl->cipher_name = name;
        hdl->cipher_suite_id = static_cast<uint32_t>(id);
    } else if (!failed && rc == 0) {
        rc = suite_rc;
    }
    // The certificate, the names and the suite are kept all together or not at all. Clearing
    // first->data also lets a later call extract them again; the record's certificate list and the
    // protocol version stay.
    if (rc != 0) {
        std::free(first->data);
        *first = SSSL_CERT_DATA{};
        for (VUN_UTF16** text : {subject, issuer, serial, &hdl->cipher_name}) {
            std::free(*text);
            *text = nullptr;
        }
        hdl->cipher_suite_id = 0;
    }
    return rc;
}

int KelmSSL_GetPeerInfo2(SSSL_HDL_DESC* hdl, int first, int max, int* delivered, unsigned char failed) {
    *delivered = 0;
    // Everything reported here is reset before the early exits, so a handle without a connection
    // does not show values from an earlier one.
    hdl->cipher_id_len = 0;
    hdl->cipher_key_size = 0;
    std::memset(hdl->cipher_id, 0, sizeof hdl->cipher_id);
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    unsigned char& has_root = server ? hdl->client_chain_has_root : hdl->server_chain_has_root;
    has_root = 0;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    if (record == nullptr || record->ssl == nullptr) return VUN_O_K;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    SSSL_CERT_DATA* chain = server ? hdl->client_chain : hdl->server_chain;
    int root_at = -1, last = 0;
    // Slots run from first up to 5, while library numbers start at 2 because 1 is the peer's own
    // certificate. With first 1 and max 5, certificates 2 to 6 go to slots 1 to 5.
    for (int i = 0; i < max && first + i < 6; ++i) {
        SSSL_CERT_DATA copy{};
        int root = -1;
        const int rc = kelmssl_getcertificate(record, i + 2, &copy, &root, failed != 0);
        // Slots filled so far stay in place, and *delivered tells the caller how many there are.
        if (rc != 0) return rc;
        // An empty copy without an error marks the end of the chain.
        if (copy.data == nullptr) break;
        std::free(chain[first + i].data);
        // The slot takes over the copy's data pointer, so copy must not be freed here; the slot's
        // former data was released just before.
        chain[first + i] = copy;
        ++*delivered;
        last = i + 2;
        if (root > 0) root_at = root;
    }
    // A root counts only as the last certificate delivered. With root_at 3 and last 3 the flag is
    // set; with root_at 2 and last 3 a further certificate follows the root, and only the trace
    // line below is written.
    if (root_at > 0 && root_at == last) {
        has_root = 1;
    } else if (root_at > 0 && !failed) {
        // The trace line takes 7-bit text, so units from 128 up appear as question marks; without
        // a host name the text is empty.
        const std::string target = [&] {
            std::string t;
            for (const VUN_UTF16* p = hdl->target_hostname; p != nullptr && *p != 0; ++p)
                t.push_back(*p < 128 ? static_cast<char>(*p) : '?');
            return t;
        }();
        VunISSLLineA7(2, "Misconfigured Peer %.256s? Cert %d of %d is RootCA certificate\n", target.c_str(),
                      root_at, last);
    }
    // From here a failure returns an error, but the chain already stored in the handle and
    // *delivered remain.
    int suite = 0, bits = 0;
    if (lib->SSL_get_cipher_suite_used(record->ssl, &suite) == 0) {
        if (failed) {
            lib->aux_free_error();
        } else {
            kelmssl_ErrTrace(u"KelmSSL_GetPeerInfo2", u"SSL_get_cipher_suite_used", record, nullptr, 0);
        }
        return SSSLERR_PEER_INFO_FAILED;
    }
    if (lib->SSL_CIPHER_SUITE_get_sym_key_size(suite, &bits) == 0) {
        if (failed) {
            lib->aux_free_error();
        } else {
            kelmssl_ErrTrace(u"KelmSSL_GetPeerInfo2", u"SSL_CIPHER_SUITE_get_key_size", record, nullptr, 0);
        }
        return SSSLERR_PEER_INFO_FAILED;
    }
    hdl->cipher_key_size = static_cast<uint32_t>(bits);
    int length = 0;
    // The call is optional and its answer counts only if it is 1 to 4 bytes long, the size handed
    // in. Otherwise the id becomes the two bytes ff ff, so cipher_id_len is not 0 after a success.
    if (lib->SSL_get_cipher_suite_used_id != nullptr &&
        lib->SSL_get_cipher_suite_used_id(record->ssl, hdl->cipher_id, 4, &length) == 1 && length > 0 &&
        length <= 4) {
        hdl->cipher_id_len = static_cast<uint32_t>(length);
    } else {
        lib->aux_free_error();
        hdl->cipher_id[0] = hdl->cipher_id[1] = 0xff;
        hdl->cipher_id_len = 2;
    }
    return VUN_O_K;
}

int KelmSSL_ServerCacheCleanup(SSSL_CTX_REC* context, time_t now, int* before, int* after) {
    // -1 tells the caller that a count was not obtained, as when there is no context.
    if (before != nullptr) *before = -1;
    if (after != nullptr) *after = -1;
    if (context == nullptr || context->library_ctx == nullptr) {
        VunISSLLineA7(1, "Huh? %s() called with NULL ctx!\n", "KelmSSL_ServerCacheCleanup");
        return VUN_O_K;
    }
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    auto* ctx = static_cast<VC_SSL_CTX*>(context->library_ctx);
    if (before != nullptr) lib->SSL_CTX_get_session_cache_number(ctx, before);
    // A failing flush is traced but not returned; the count afterwards is still asked for, and the
    // result stays VUN_O_K.
    if (lib->SSL_CTX_flush_session_cache(ctx, static_cast<long>(now)) == 0)
        kelmssl_ErrTrace(u"KelmSSL_ServerCacheCleanup", u"SSL_CTX_flush_session_cache", nullptr, nullptr, 0);
    if (after != nullptr) lib->SSL_CTX_get_session_cache_number(ctx, after);
    return VUN_O_K;
}

// Chooses the session's credentials by PSE name. A server can name only its default PSE. A client
// name is compared with the client default, then the anonymous default, and otherwise gets a
// context found or created for the path. The handle must already have its binding record.
int KelmSSL_SetSessionCred(SSSL_HDL_DESC* hdl, const VUN_UTF16* name, int* auth_type) {
    static constexpr const char* kName = "KelmSSL_SetSessionCred";
    *auth_type = hdl->auth_type;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    // The credentials are fixed once the library's connection object exists, so a change is
    // refused from then on.
    if (record->ssl != nullptr) return SSSLERR_SESSION_ALREADY_STARTED;
    char* path = nullptr;
    if (const int rc = PsePath(name, &path); rc != 0) return rc;
    // The former context is dropped only after the name was resolved, so an unusable name leaves
    // the session's credentials as they were. Later failures leave it without any.
    if (record->context != nullptr) ForgetContext(hdl, record);
    int rc = VUN_O_K;
    if (hdl->role == SSSL_ROLE_SERVER) {
        SSSL_CRED_ENTRY* cred = kelmssl_default_cred(SSSL_ROLE_SERVER);
        if (cred != nullptr && SamePath(path, cred->pse_name)) {
            VunISSLLineA7(3, "  %.64s(): request for default server credentials\n", kName);
            // A server is told -44 for every name it cannot use, this one included.
            if (UseDefault(hdl, record, SSSL_ROLE_SERVER) != 0) rc = SSSLERR_NOT_IMPLEMENTED_SERVER;
        } else {
            rc = SSSLERR_NOT_IMPLEMENTED_SERVER;
        }
    } else {
        // A tenant's anonymous PSE makes the session anonymous; the name is
        // then taken as any other client name.
        if (TenantAnonymous(path)) {
            VunISSLLineA7(3, "  %.64s(): tenant-specific anonymous PSE \"%.256s\"\n", kName, path);
            MakeAnonymous(hdl);
        }
        if (SamePath(path, kelmssl_default_pse(SSSL_ROLE_CLIENT))) {
            VunISSLLineA7(3, "  %.64s(): request for default client credentials\n", kName);
            rc = UseDefault(hdl, record, SSSL_ROLE_CLIENT);
            // The trace follows the attempt whatever its result, and tells the operator that the
            // server's PSE stands in for the client's.
            if (kelmssl_default_pse_missing(SSSL_ROLE_CLIENT))
                VunISSLLineA7(2, "WARNING: VUNSSLC.pse missing -- using VUNSSLS.pse as fallback\n");
        } else if (SamePath(path, kelmssl_default_pse(SSSL_ROLE_ANONYMOUS_CLIENT))) {
            VunISSLLineA7(3, "  %.64s(): request for anonymous credentials\n", kName);
            rc = UseDefault(hdl, record, SSSL_ROLE_ANONYMOUS_CLIENT);
            if (kelmssl_default_pse_missing(SSSL_ROLE_ANONYMOUS_CLIENT)) {
                // The client's PSE is the first substitute and the server's the second: the text
                // says VUNSSLC.pse unless that one is missing as well, and then VUNSSLS.pse.
                VunISSLLineA7(2, "WARNING: VUNSSLA.pse missing -- using VUNSSL%.16s.pse as fallback\n",
                              kelmssl_default_pse_missing(SSSL_ROLE_CLIENT) ? "S" : "C");
            }
            MakeAnonymous(hdl);
        } else {
            // hdl->role is read after MakeAnonymous may have changed it, so a tenant's anonymous
            // PSE gets a context for the anonymous role.
            rc = VunISSLFindOrCreateCTX(hdl, &KelmSSL_CTXfuncs, path, hdl->role, &record->context);
        }
    }
    // The name is borrowed from the context and lives as long as the session's reference to it;
    // ForgetContext clears both together.
    if (rc == 0 && record->context != nullptr) record->pse_name = record->context->pse_name;
    // Also after a failure: an anonymous session keeps its adjusted type
    // along with its role, never a type only a client may have.
    *auth_type = hdl->auth_type;
    std::free(path);
    return rc;
}

// Gives either the role's shared default credential or a newly added one. The shared one is used
// only when the caller asks for no settings of its own, so cipher suites or cache values given
// here do not affect its other users.
int KelmSSL_CreateCredHdl(const VUN_UTF16* name, int role, const VUN_UTF16* ciphersuites, int cache_size,
                          int cache_lifetime, SSSL_CRED_ENTRY** cred) {
    *cred = nullptr;
    char* suites = nullptr;
    if (ciphersuites != nullptr) {
        if (const int rc =
                VunISSLCopyStringB7(u"KelmSSL_CreateCredHdl", ciphersuites, nullptr, 0, &suites, nullptr);
            rc != 0)
            return rc;
    }
    // A cache size or lifetime of -1 means not given. Any other value, or a cipher suite text,
    // calls for a separate credential.
    const bool own_settings = suites != nullptr || cache_size != -1 || cache_lifetime != -1;
    char* path = nullptr;
    int rc = VUN_O_K;
    const char* pse = nullptr;
    if (Same(name, kDefaultName)) {
        SSSL_CRED_ENTRY* def = nullptr;
        // The default must exist even when a separate credential follows, because its PSE path is
        // the source of the new one.
        rc = DefaultCredential(role, &def);
        if (rc == 0 && !own_settings) *cred = def;
        if (rc == 0) pse = kelmssl_default_pse(role);
    } else {
        rc = PsePath(name, &path);
        pse = path;
        if (rc == 0) {
            // A server role matches neither flag. A server that names its default PSE file
            // therefore gets an added credential, while **DEFAULT** gives it the shared one.
            const bool client_default =
                role == SSSL_ROLE_CLIENT && SamePath(path, kelmssl_default_pse(SSSL_ROLE_CLIENT));
            const bool anonymous_default = (role == SSSL_ROLE_CLIENT || role == SSSL_ROLE_ANONYMOUS_CLIENT) &&
                                           SamePath(path, kelmssl_default_pse(SSSL_ROLE_ANONYMOUS_CLIENT));
            // The role is changed before it is used again, so both the default lookup and the
            // creation below work with the anonymous role.
            if (anonymous_default && role == SSSL_ROLE_CLIENT) {
                VunISSLLineA7(2, "  backwards-compatibility: forcing ROLE_ANON_CLIENT for '%s'\n", path);
                role = SSSL_ROLE_ANONYMOUS_CLIENT;
            }
            if ((client_default || anonymous_default) && !own_settings) {
                SSSL_CRED_ENTRY* def = nullptr;
                rc = DefaultCredential(role, &def);
                if (rc == 0) *cred = def;
            }
        }
    }
    // *cred still being null means that no shared default was chosen. pse may point into path, so
    // path is freed only after this call.
    if (rc == 0 && *cred == nullptr) {
        unsigned char fallback_used = 0;
        rc = VunISSLAddCredential(&KelmSSL_CTXfuncs, pse, nullptr, role, suites, cache_size, cache_lifetime,
                                  &fallback_used, cred);
        if (rc == 0 && ct_level >= 2) kelmssl_show_cipher_suites(u"  ", (*cred)->context);
    }
    std::free(path);
    std::free(suites);
    return rc;
}

// Attaches a credential to a session that has not started; a null cred just detaches the current
// one. The checks come before anything is changed, so a refused call leaves the handle and its
// context as they were.
int KelmSSL_SetSessionCredHdl(SSSL_HDL_DESC* hdl, SSSL_CRED_ENTRY* cred, int* auth_type) {
    *auth_type = hdl->auth_type;
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    if (cred != nullptr && VunISSLCheckCredHdl(cred) != 0) return SSSLERR_BAD_CRED_HDL;
    if (record->ssl != nullptr) return SSSLERR_SESSION_ALREADY_STARTED;
    if (cred != nullptr && cred->role != hdl->role) {
        // A server needs a credential of exactly its own role. A client session given an anonymous
        // credential is turned into an anonymous session instead of being refused.
        if (hdl->role == SSSL_ROLE_SERVER) return SSSLERR_CRED_ROLE_MISMATCH;
        if (cred->role == SSSL_ROLE_ANONYMOUS_CLIENT) {
            hdl->role = SSSL_ROLE_ANONYMOUS_CLIENT;
            // Skipping server verification is carried over to the anonymous counterpart. A session
            // of type SSSL_AUTH_USE_CLIENT_CERT, for example, becomes SSSL_AUTH_NO_CLIENT_CERT,
            // and the two anonymous types stay without a trace line.
            if (hdl->auth_type == SSSL_AUTH_SRVCERT_NO_VERIFY) {
                hdl->auth_type = SSSL_AUTH_ANON_SRVCERT_NO_VERIFY;
                VunISSLLineA7(2, "  ROLE_ANON_CLIENT cred_hdl forces AUTH_ANON_SRVCERT_NO_VERIFY session\n");
            } else if (hdl->auth_type != SSSL_AUTH_NO_CLIENT_CERT &&
                       hdl->auth_type != SSSL_AUTH_ANON_SRVCERT_NO_VERIFY) {
                hdl->auth_type = SSSL_AUTH_NO_CLIENT_CERT;
                VunISSLLineA7(2, "  ROLE_ANON_CLIENT cred_hdl forces AUTH_NO_CLIENT_CERT session\n");
            }
        }
    }
    *auth_type = hdl->auth_type;
    // The old context goes before the new one is taken. If taking it fails, the session has no
    // credentials but keeps the adjusted role and type.
    ForgetContext(hdl, record);
    if (cred == nullptr) return VUN_O_K;
    if (VunISSLUseCTXbyCredHdl(cred, &record->context) != 0) return SSSLERR_BAD_CRED_HDL;
    hdl->cred_hdl = cred;
    record->pse_name = record->context->pse_name;
    return VUN_O_K;
}

int KelmSSL_ReloadCred(const VUN_UTF16* name, int method, int* count) {
    *count = 0;
    // **ALL** is passed on as a null path with the flag set to 1; any other name is resolved to
    // one path and passed with 0.
    if (Same(name, kAllName)) return VunISSLReloadCredential(nullptr, method, 1, count);
    char* path = nullptr;
    if (const int rc = PsePath(name, &path); rc != 0) return rc;
    const int rc = VunISSLReloadCredential(path, method, 0, count);
    std::free(path);
    return rc;
}

// Reloads one credential, with a fallback PSE at hand if the credential has one. Null cipher
// suites and negative cache values mean that no new setting is asked for. *reloaded stays 0 when
// nothing had to be done.
int KelmSSL_ReloadCredHdl(SSSL_CRED_ENTRY* cred, int method, const char* ciphersuites, int cache_size,
                          int cache_lifetime, int* reloaded) {
    *reloaded = 0;
    SSSL_CTX_REC* held = nullptr;
    // This reference keeps the present context usable for the stamp comparison while the
    // credential gets a new one. Both exits below must release it.
    if (const int rc = VunISSLUseCTXbyCredHdl(cred, &held); rc != 0) return rc;
    int role = 0;
    // Finds out whether the credential is some role's default; role stays 0 if not. The loop
    // relies on the role constants being consecutive, with none of them 0.
    for (int r = SSSL_ROLE_CLIENT; r <= SSSL_ROLE_ANONYMOUS_CLIENT; ++r) {
        if (kelmssl_default_cred(r) == cred) role = r;
    }
    const char* fallback = nullptr;
    if (cred->has_fallback) {
        // A client credential falls back to the server's PSE, since falling back to the client's
        // would lead to itself. The credential's own remembered fallback is used when no default
        // PSE is in use.
        if (role == SSSL_ROLE_CLIENT || (role == 0 && cred->role == SSSL_ROLE_CLIENT)) {
            fallback = kelmssl_default_pse_in_use(SSSL_ROLE_SERVER);
        } else {
            // The client's PSE in use when there is a client default, else the server's.
            fallback = kelmssl_default_pse_in_use(SSSL_ROLE_CLIENT);
            if (fallback == nullptr) fallback = kelmssl_default_pse_in_use(SSSL_ROLE_SERVER);
        }
        if (fallback == nullptr) fallback = cred->fallback_pse_name;
        // The role names its fallback as chosen, whatever the reload gives.
        if (role != 0) kelmssl_default_fallback(role, fallback);
    }
    int rc = VUN_O_K;
    // Read before the reload, which may change it; the trace word below needs the former state.
    const bool was_fallback = FallbackInUse(cred);
    // The shortcut needs all of these: a reload only on change, no new cipher suites or cache
    // values, and unchanged files. A new cache size alone forces the reload even with the same
    // PSE.
    if (method == SSSL_RELOAD_IFCHANGED && ciphersuites == nullptr && cache_size < 0 && cache_lifetime < 0 &&
        !PseChanged(cred, held, was_fallback)) {
        VunISSLReleaseCTX(&held, 0);
        return VUN_O_K;
    }
    unsigned char fallback_used = 0;
    rc = VunISSLReloadCredHdl(cred, cred->pse_name, fallback, ciphersuites, cache_size, cache_lifetime,
                              &fallback_used, reloaded);
    if (rc == 0) {
        // FALLBACK means that the fallback was loaded now, NEW that the credential's own PSE
        // replaced a fallback used before, and OK a plain reload.
        const char* word = fallback_used ? "FALLBACK" : (cred->has_fallback && was_fallback ? "NEW" : "OK");
        if (role != 0) kelmssl_default_reloaded(role, fallback, fallback_used != 0);
        VunISSLLineA7(1, "  Reload %.16s for SSL cred \"%.250s\"\n", word,
                      cred->pse_name != nullptr ? cred->pse_name : "");
        if (fallback_used)
            VunISSLLineA7(1, "    fallback to \"%.250s\"\n", fallback != nullptr ? fallback : "");
    }
    VunISSLReleaseCTX(&held, 0);
    return rc;
}

int KelmSSL_ModifyCacheByCredHdl(SSSL_CRED_ENTRY* cred, unsigned char flush, int cache_size,
                                 int cache_lifetime) {
    return VunISSLModifyCacheByCredHdl(cred, flush, cache_size, cache_lifetime);
}

// Compares the target with the peer's own certificate, number 1 in the list that
// KelmSSL_GetPeerInfo stored, so that call has to come first. Without a certificate the result is
// an error, not a mismatch. The second argument is ignored.
int KelmSSL_MatchTargetName(SSSL_HDL_DESC* hdl, const VUN_UTF16*, const VUN_UTF16* target) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    VC_Certificate* cert = nullptr;
    if (record != nullptr && record->peer_certs != nullptr)
        cert = lib->aux_get_Certificate_n_from_Certificates(static_cast<VC_Certificates*>(record->peer_certs),
                                                            1);
    if (cert == nullptr) {
        kelmssl_ErrTrace(u"KelmSSL_MatchTargetName", u"aux_get_Certificate_n_from_Certificates", record,
                         nullptr, 0);
        return SSSLERR_PEER_INFO_FAILED;
    }
    return kelmssl_MatchServerNameToCert(hdl, cert, target);
}

int KelmSSL_SetSessionParam(SSSL_HDL_DESC* hdl, int id, int, const VUN_UTF16* value) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    switch (id) {
        case SSSL_SPARAM_TLSEXT_SNI_HOSTNAME: {
            if (lib->SSL_ctrl == nullptr) return SSSLERR_NOT_SUPPORTED_BY_LIB;
            // A null value removes the name, while an empty text stores an empty one.
            if (value == nullptr) {
                std::free(record->sni_hostname);
                record->sni_hostname = nullptr;
                return VUN_O_K;
            }
            // n is the length of the host part; a port after the colon is dropped.
            // "Host.example:443" gives n = 12 and is stored as "host.example". A second colon is
            // refused, which also rules out IPv6 addresses.
            size_t n = 0;
            while (value[n] != 0 && value[n] != u':') ++n;
            if (value[n] == u':') {
                for (const VUN_UTF16* p = value + n + 1; *p != 0; ++p) {
                    if (*p == u':') return SSSLERR_BAD_SRVNAME;
                }
            }
            if (n >= 256) {
                VunISSLErrLineA7("%.32s(): supplied hostname too long (%lu chars, max=255)",
                                 "KelmSSL_SetSessionParam", static_cast<unsigned long>(n));
                return SSSLERR_BAD_SRVNAME;
            }
            auto* name = static_cast<char*>(std::malloc(n + 1));
            if (name == nullptr) return SSSLERR_OUT_OF_MEMORY;
            bool letter = false;
            for (size_t i = 0; i < n; ++i) {
                VUN_UTF16 u = value[i];
                // Capitals are lowered by hand, which covers ASCII only and does not depend on the
                // locale; any unit outside letters, digits, dot, hyphen and underscore is refused.
                if (u >= u'A' && u <= u'Z') u = static_cast<VUN_UTF16>(u + 32);
                const bool is_letter = u >= u'a' && u <= u'z';
                if (!is_letter && !(u >= u'0' && u <= u'9') && u != u'.' && u != u'-' && u != u'_') {
                    std::free(name);
                    return SSSLERR_BAD_SRVNAME;
                }
                letter = letter || is_letter;
                name[i] = static_cast<char>(u);
            }
            name[n] = 0;
            // Only an empty text stores an empty name; a port alone names no host.
            if (value[0] != 0 && !letter) {
                std::free(name);
                return SSSLERR_BAD_SRVNAME;
            }
            // The former name is replaced only now, after all checks, so a refused value leaves it
            // in force.
            std::free(record->sni_hostname);
            record->sni_hostname = name;
            return VUN_O_K;
        }
        case SSSL_SPARAM_TLSEXT_ALPN_LIST:
            // Both calls are needed: one to offer the list, the other to read the protocol chosen.
            if (lib->SSL_set_alpn_protocols == nullptr || lib->SSL_get_alpn_protocol == nullptr)
                return SSSLERR_NOT_SUPPORTED_BY_LIB;
            return VunISSLParseAlpnList(value, &hdl->alpn_list);
        case SSSL_SPARAM_SESSION_CIPHERSUITES: {
            if (!kelmssl_session_ciphersuites) return SSSLERR_NOT_SUPPORTED_BY_LIB;
            if (hdl->role != SSSL_ROLE_CLIENT && hdl->role != SSSL_ROLE_ANONYMOUS_CLIENT)
                return SSSLERR_CLIENT_ONLY;
            // The suites can be set only while the session is still in the ready state.
            if (hdl->state != SSSL_STATE_READY) return SSSLERR_SESSION_ALREADY_STARTED;
            char* suites = nullptr;
            // A null or empty value leaves suites null, which removes the session's own list
            // below.
            if (value != nullptr && value[0] != 0) {
                if (const int rc =
                        VunISSLCopyStringB7(u"KelmSSL_SetSessionParam", value, nullptr, 0, &suites, nullptr);
                    rc != 0)
                    return rc;
            }
            std::free(record->ciphersuites);
            record->ciphersuites = suites;
            return VUN_O_K;
        }
        default:
            return SSSLERR_UNKNOWN_SESSION_PARAM;
    }
}

int KelmSSL_GetSessionParam(SSSL_HDL_DESC* hdl, int id, int* length, void* buffer) {
    KELMSSL_SESSION* record = TlsBindingRecord(hdl);
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    // *length brings the capacity in and takes the length out. Capacity counts UTF-16 units for
    // the text parameters and bytes for the tls-unique value.
    const int capacity = *length;
    if (buffer != nullptr && capacity >= 1) {
        // The buffer is emptied first, so failures also leave a defined start. For tls-unique just
        // one byte is written, because a capacity of 1 means one byte there.
        if (id == SSSL_SPARAM_CHBIND_TLS_UNIQUE) {
            static_cast<unsigned char*>(buffer)[0] = 0;
        } else {
            static_cast<VUN_UTF16*>(buffer)[0] = 0;
        }
    }
    *length = 0;
    // A text of n units handed out with the length said; room counts the
    // units it needs.
    auto hand_out = [&](const char* text, size_t n, int reported, int room) -> int {
        *length = reported;
        // The length is already set at this point, so a null buffer serves as a size query, and a
        // buffer that is too small also learns the length.
        if (buffer == nullptr) return VUN_O_K;
        if (capacity < room) return SSSLERR_BUFFER_TOO_SMALL;
        WidenBindingCredentials(text, n, static_cast<VUN_UTF16*>(buffer));
        return VUN_O_K;
    };
    switch (id) {
        case SSSL_SPARAM_TLSEXT_SNI_HOSTNAME: {
            // In this block mode a server asks the library for the name on its connection.
            // Otherwise the name kept in the record is used, which a server has only after
            // inspecting the client hello.
            if (hdl->role == SSSL_ROLE_SERVER && hdl->block_mode == SSSL_BLOCKMODE_OLD) {
                if (lib->SSL_ctrl == nullptr) return SSSLERR_NOT_SUPPORTED_BY_LIB;
                if (record->ssl == nullptr) return SSSLERR_SESSION_NOT_STARTED;
                int n = 0;
                const char* name = nullptr;
                if (lib->SSL_ctrl(record->ssl, kCtrlGetSni, &n, &name) != 1 || n < 0) {
                    VunISSLErrLineA7("  SSL:SSL_ctrl(SSL_CTRL_GET_TLSEXT_SNI_HOSTNAME) FAILED!\n");
                    lib->aux_free_error();
                    return SSSLERR_SSL_CTRL;
                }
                return hand_out(name != nullptr ? name : "", static_cast<size_t>(n), n, n + 1);
            }
            if (hdl->role == SSSL_ROLE_SERVER && !record->client_hello_inspected)
                return SSSLERR_SESSION_NOT_STARTED;
            // Having no name is not an error: the length stays 0.
            if (record->sni_hostname == nullptr || record->sni_hostname[0] == 0) return VUN_O_K;
            const size_t n = std::strlen(record->sni_hostname);
            // The length counts the terminator here: a name of 9 characters reports 10 and asks
            // for 11 units of room, whereas the library branch above reports 9 and asks for 10.
            return hand_out(record->sni_hostname, n, static_cast<int>(n) + 1, static_cast<int>(n) + 2);
        }
        case SSSL_SPARAM_CHBIND_TLS_UNIQUE: {
            if (lib->SSL_ctrl == nullptr) return SSSLERR_NOT_SUPPORTED_BY_LIB;
            // The value belongs to a completed handshake, so it is refused in any other state.
            if (hdl->state != SSSL_STATE_ESTABLISHED || record->ssl == nullptr)
                return SSSLERR_SESSION_NOT_STARTED;
            int n = 0;
            const unsigned char* bytes = nullptr;
            if (lib->SSL_ctrl(record->ssl, kCtrlTlsUnique, &n, &bytes) != 1 || n < 0) {
                VunISSLErrLineA7("  %.32s(): SSL:SSL_ctrl(SSL_CTRL_GET_CHBIND_TLS_UNIQUE) FAILED!\n",
                                 "KelmSSL_GetSessionParam");
                lib->aux_free_error();
                return SSSLERR_SSL_CTRL;
            }
            *length = n;
            if (buffer == nullptr) return VUN_O_K;
            // The bytes are binary and may contain zeros, so the caller must go by *length. No
            // terminator is added, yet one byte beyond n is required.
            if (capacity < n + 1) return SSSLERR_BUFFER_TOO_SMALL;
            if (n > 0) std::memcpy(buffer, bytes, static_cast<size_t>(n));
            return VUN_O_K;
        }
        case SSSL_SPARAM_TLSEXT_ALPN_RESULT: {
            if (hdl->state != SSSL_STATE_ESTABLISHED) return SSSLERR_SESSION_NOT_STARTED;
            // Either the session's own list or the context's counts as asking. If nobody asked,
            // the result is an empty success; if the list was offered but nothing was chosen, the
            // text is empty with length 0.
            const bool asked = hdl->alpn_list.data != nullptr || VunISSLContextAsksAlpn(record->context);
            if (!asked) return VUN_O_K;
            if (lib->SSL_get_alpn_protocol == nullptr) return SSSLERR_NOT_SUPPORTED_BY_LIB;
            const char* text = record->alpn_result != nullptr ? record->alpn_result : "";
            const size_t n = std::strlen(text);
            return hand_out(text, n, static_cast<int>(n), static_cast<int>(n) + 1);
        }
        default:
            return SSSLERR_UNKNOWN_SESSION_PARAM;
    }
}

int KelmSSL_SetCredParam(SSSL_CRED_ENTRY* cred, int id, int, const VUN_UTF16* value) {
    if (id != SSSL_CPARAM_TLSEXT_ALPN_LIST) return SSSLERR_UNKNOWN_CRED_PARAM;
    const KELMSSL_LIB_FUNCS* lib = TlsLib();
    if (lib->SSL_CTX_set_alpn_protocols == nullptr || lib->SSL_get_alpn_protocol == nullptr)
        return SSSLERR_NOT_SUPPORTED_BY_LIB;
    SSSL_ALPN_LIST list{};
    // The value is parsed before the credential is touched, so a malformed list changes nothing.
    if (const int rc = VunISSLParseAlpnList(value, &list); rc != 0) return rc;
    SSSL_CTX_REC* ctx = nullptr;
    int rc = VunISSLUseCTXbyCredHdl(cred, &ctx);
    if (rc == 0) {
        // The lock covers the flush, the hand-over to the library and the exchange of the stored
        // list, so other holders of the cache lock do not see a half-made change.
        SsslCacheLock hold;
        // The context's session cache is dealt with before the new list goes in, by role: a
        // server's through the context's own operations, a client's through the common cache. This
        // is not undone if the list is then refused.
        if (ctx->role == SSSL_ROLE_SERVER) {
            int before = 0, after = 0;
            ctx->ops->modify_cache(ctx->library_ctx, ctx->role, -1, 1, &before, &after);
        } else {
            VunISSLFlushCacheByCTX(ctx, 1, nullptr);
        }
        rc = kelmssl_push_alpn_list(nullptr, static_cast<VC_SSL_CTX*>(ctx->library_ctx), nullptr, &list);
        if (rc == 0) {
            // The context takes over the list's memory and the local copy is emptied. The free at
            // the end thus releases only a list that was not adopted.
            std::free(ctx->alpn.data);
            ctx->alpn = list;
            list = SSSL_ALPN_LIST{};
        }
    }
    if (ct_level >= 3) {
        std::string text;
        for (const VUN_UTF16* p = value; p != nullptr && *p != 0; ++p)
            text.push_back(*p < 128 ? static_cast<char>(*p) : '?');
        VunISSLLineA7(3, "  %.32s()==%.16s ALPN list \"%.256s\"\n", "KelmSSL_SetCredParam",
                      rc == 0 ? "OK" : "FAILED", text.c_str());
    }
    VunISSLReleaseCTX(&ctx, 0);
    std::free(list.data);
    return rc;
}

// No credential parameter can be read back; the arguments are left untouched.
int KelmSSL_GetCredParam(SSSL_CRED_ENTRY*, int, int*, void*) { return SSSLERR_UNKNOWN_CRED_PARAM; }

// Each output is optional and is set before the role is checked, so a bad role still yields the
// directory and null names.
int KelmSSL_GetDefCredName(int role, const VUN_UTF16** current, const VUN_UTF16** configured,
                           const VUN_UTF16** fallback, const VUN_UTF16** directory) {
    if (directory != nullptr) *directory = kelmssl_pse_dir();
    if (current != nullptr) *current = nullptr;
    if (configured != nullptr) *configured = nullptr;
    if (fallback != nullptr) *fallback = nullptr;
    if (role < SSSL_ROLE_CLIENT || role > SSSL_ROLE_ANONYMOUS_CLIENT) {
        // A role out of range matters only if a name was asked for; a caller that wants just the
        // directory may pass any role.
        return current != nullptr || configured != nullptr || fallback != nullptr ? SSSLERR_BAD_ROLE
                                                                                  : VUN_O_K;
    }
    const VUN_UTF16* in_use = nullptr;
    const VUN_UTF16* backup = nullptr;
    kelmssl_default_names(role, &in_use, &backup);
    const VUN_UTF16* given = kelmssl_configured_pse(role);
    if (current != nullptr) *current = in_use;
    // An empty configured name is reported as null, the same as none.
    if (configured != nullptr) *configured = given != nullptr && given[0] != 0 ? given : nullptr;
    // A server's fallback is not reported; the output stays null for that role.
    if (fallback != nullptr && role != SSSL_ROLE_SERVER) *fallback = backup;
    return VUN_O_K;
}

int KelmSSL_SetParam(int id, int iarg, const VUN_UTF16* value) {
    switch (id) {
        case SSSL_GPARAM_AUTOMAGIC_SNI: {
            const int source = sssl_csni_source.load();
            // The notice about disabling appears only if the feature was on through the profile or
            // the environment. Later calls find the caller as the source and stay silent.
            if (iarg == 0 && sssl_csni_enabled &&
                (source == SSSL_CSNI_SOURCE_PROFILE || source == SSSL_CSNI_SOURCE_ENVIRONMENT)) {
                VunISSLLineA7(1, "  SSL/TLS: Caller requests disabling of automagic addition of TLSextSNI\n");
            }
            if (iarg != 0)
                VunISSLLineA7(1, "  SSL/TLS: Caller requests enabling of automagic addition of TLSextSNI\n");
            sssl_csni_enabled = iarg != 0;
            sssl_csni_source = SSSL_CSNI_SOURCE_CALLER;
            return VUN_O_K;
        }
        case SSSL_GPARAM_ADD_SNI_BLOCKLIST:
        case SSSL_GPARAM_REPLACE_SNI_BLOCKLIST: {
            // An empty text changes nothing, even for the replacing id; emptying the list takes
            // the flush id below.
            if (value == nullptr || value[0] == 0) return VUN_O_K;
            char* text = nullptr;
            if (const int rc = VunISSLCopyStringB7(u"KelmSSL_SetParam", value, nullptr, 0, &text, nullptr);
                rc != 0)
                return rc;
            const int rc = VunISSLHostListAddEntries(text, id == SSSL_GPARAM_REPLACE_SNI_BLOCKLIST ? 1 : 0,
                                                     &sssl_csni_host_blocklist);
            std::free(text);
            return rc;
        }
        case SSSL_GPARAM_FLUSH_SNI_BLOCKLIST:
            VunISSLLineA7(2, "  VunSSL: Flushing TLSextSNI host blocklist (count=%d)\n",
                          VunISSLHostListCount());
            VunISSLFreeHostList(&sssl_csni_host_blocklist);
            return VUN_O_K;
        case 5: {
            if (value == nullptr || value[0] == 0) return SSSLERR_FUNC_ARGS;
            if (!sssl_csni_enabled) return SSSLRC_AUTOMAGIC_SNI_INACTIVE;
            size_t n = 0;
            while (value[n] != 0 && value[n] != u':') ++n;
            if (n > 255) return SSSLERR_NAME_TOO_LONG;
            char* name = nullptr;
            if (const int rc = VunISSLCopyStringB7(u"KelmSSL_SetParam", value, nullptr, n, &name, nullptr);
                rc != 0)
                return rc;
            int rc = VunISSLCheckSrvNameB7(name, n, 0);
            // A return of 0 from the list lookup means a match. The name check comes first, so an
            // invalid name is reported as such and not looked up.
            if (rc == 0 && VunISSLMatchHostList(name, n, &sssl_csni_host_blocklist) == 0)
                rc = SSSLRC_SNI_BLOCKLIST_MATCH;
            std::free(name);
            return rc;
        }
        default:
            return SSSLERR_UNKNOWN_PARAM;
    }
}
