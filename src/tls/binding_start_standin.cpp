// Stand-ins of the binding's session operations until they land: fixed peer
// values, a counted server-cache sweep, the credential reload forwarded to
// the credential layer, -7 for the rest, and no pending output.
#include <cstdlib>
#include <cstring>

#include "tls/tls_binding.h"
#include "tls/tls_credentials.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"

std::atomic<int> kelmssl_standin_server_sweeps{0};
std::atomic<int> kelmssl_standin_peer_fetches{0};

namespace {

// Fixed peer values: a server certificate of three bytes, TLSv1.2 and one
// suite; the chain fetch adds one more certificate, a root.
unsigned char* Bytes(const char* text) {
    const size_t n = std::strlen(text);
    auto* b = static_cast<unsigned char*>(std::malloc(n));
    if (b != nullptr) std::memcpy(b, text, n);
    return b;
}

}  // namespace

int kelmssl_standin_not_yet(...) { return SSSLERR_NOT_YET_IMPLEMENTED; }

int kelmssl_standin_server_cache_cleanup(SSSL_CTX_REC*, time_t, int* before, int* after) {
    ++kelmssl_standin_server_sweeps;
    *before = 7;
    *after = 3;
    return VUN_O_K;
}

int kelmssl_standin_get_peer_info(SSSL_HDL_DESC* hdl, unsigned char) {
    ++kelmssl_standin_peer_fetches;
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    SSSL_CERT_DATA& first = server ? hdl->client_chain[0] : hdl->server_chain[0];
    first.data = Bytes("crt");
    first.length = 3;
    VunISSLCopyString(u"GetPeerInfo", u"CN=peer", nullptr, 0,
                      server ? &hdl->client_cert_subject : &hdl->server_cert_subject, nullptr);
    VunISSLCopyString(u"GetPeerInfo", u"ECDHE-RSA-AES256-GCM-SHA384", nullptr, 0, &hdl->cipher_name, nullptr);
    hdl->cipher_suite_id = 0xc030;
    hdl->protocol_version = 0x0303;
    return VUN_O_K;
}

int kelmssl_standin_get_peer_info2(SSSL_HDL_DESC* hdl, int first, int, int* delivered, unsigned char) {
    ++kelmssl_standin_peer_fetches;
    const bool server = hdl->role == SSSL_ROLE_SERVER;
    SSSL_CERT_DATA* chain = server ? hdl->client_chain : hdl->server_chain;
    chain[first].data = Bytes("root");
    chain[first].length = 4;
    (server ? hdl->client_chain_has_root : hdl->server_chain_has_root) = 1;
    hdl->cipher_id[0] = 0xc0;
    hdl->cipher_id[1] = 0x30;
    hdl->cipher_id_len = 2;
    hdl->cipher_key_size = 256;
    *delivered = 1;
    return VUN_O_K;
}

int kelmssl_standin_reload_cred_hdl(SSSL_CRED_ENTRY* cred, int, const char* ciphersuites, int cache_size,
                                    int cache_lifetime, int* reloaded) {
    unsigned char fallback_used = 0;
    return VunISSLReloadCredHdl(cred, cred->pse_name, cred->fallback_pse_name, ciphersuites, cache_size,
                                cache_lifetime, &fallback_used, reloaded);
}

// Output flushing lands with the session set-up; until then no session has
// output pending.
int kelmssl_write_pending(SSSL_HDL_DESC*, KELMSSL_SESSION*, int) { return VUN_O_K; }
