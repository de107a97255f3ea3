// Stand-in for the binding until it lands: a start that can be made to fail,
// and a table whose operations are not there yet, except the credential reload
// (forwarded to the credential layer) and the server-cache sweep (recorded).
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tls/tls_credentials.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"

std::atomic<int> kelmssl_standin_start_rc{0};
std::atomic<int> kelmssl_standin_server_sweeps{0};
std::atomic<int> kelmssl_standin_peer_fetches{0};

namespace {

int NotYet(...) { return SSSLERR_NOT_YET_IMPLEMENTED; }

int ServerCacheCleanup(SSSL_CTX_REC*, time_t, int* before, int* after) {
    ++kelmssl_standin_server_sweeps;
    *before = 7;
    *after = 3;
    return VUN_O_K;
}

// Fixed peer values: a server certificate of three bytes, TLSv1.2 and one
// suite; the chain fetch adds one more certificate, a root.
unsigned char* Bytes(const char* text) {
    const size_t n = std::strlen(text);
    auto* b = static_cast<unsigned char*>(std::malloc(n));
    if (b != nullptr) std::memcpy(b, text, n);
    return b;
}

int GetPeerInfo(SSSL_HDL_DESC* hdl, unsigned char) {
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

int GetPeerInfo2(SSSL_HDL_DESC* hdl, int first, int, int* delivered, unsigned char) {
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

int ReloadCredHdl(SSSL_CRED_ENTRY* cred, int, const char* ciphersuites, int cache_size, int cache_lifetime,
                  int* reloaded) {
    unsigned char fallback_used = 0;
    return VunISSLReloadCredHdl(cred, cred->pse_name, cred->fallback_pse_name, ciphersuites, cache_size,
                                cache_lifetime, &fallback_used, reloaded);
}

constexpr KELMSSL_FUNCS MakeTable() {
    KELMSSL_FUNCS t{};
    for (KELMSSL_OP* op : {&t.init,
                           &t.done,
                           &t.session_init,
                           &t.session_done,
                           &t.session_start,
                           &t.read,
                           &t.write,
                           &t.read_pending,
                           &t.set_session_cred,
                           &t.create_cred_hdl,
                           &t.set_session_cred_hdl,
                           &t.reload_cred,
                           &t.modify_cache_by_cred_hdl,
                           &t.match_target_name,
                           &t.session_start_nb,
                           &t.read_nb,
                           &t.write_nb,
                           &t.set_session_param,
                           &t.get_session_param,
                           &t.set_cred_param,
                           &t.get_cred_param,
                           &t.get_def_cred_name,
                           &t.set_param,
                           &t.prefill_read_buffer}) {
        *op = NotYet;
    }
    t.get_peer_info = GetPeerInfo;
    t.get_peer_info2 = GetPeerInfo2;
    t.server_cache_cleanup = ServerCacheCleanup;
    t.reload_cred_hdl = ReloadCredHdl;
    return t;
}

constexpr KELMSSL_FUNCS kStandinFuncs = MakeTable();

}  // namespace

int KelmSSL_Init(unsigned char, const vunssl_init_params*, const KELMSSL_FUNCS** table) {
    *table = nullptr;
    if (const int rc = kelmssl_standin_start_rc.load(); rc != 0) return rc;
    *table = &kStandinFuncs;
    return VUN_O_K;
}

int KelmSSL_Done() {
    VunISSLFreeHostList(&sssl_csni_host_blocklist);
    return VUN_O_K;
}
