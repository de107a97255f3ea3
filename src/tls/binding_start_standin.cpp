// Stand-in for the binding until it lands: a start that can be made to fail,
// and a table whose operations are not there yet, except the credential reload
// (forwarded to the credential layer) and the server-cache sweep (recorded).
#include <initializer_list>

#include "tls/tls_credentials.h"
#include "tls/tls_host_list.h"
#include "tls/tls_internal.h"

std::atomic<int> kelmssl_standin_start_rc{0};
std::atomic<int> kelmssl_standin_server_sweeps{0};

namespace {

int NotYet(...) { return SSSLERR_NOT_YET_IMPLEMENTED; }

int ServerCacheCleanup(SSSL_CTX_REC*, time_t, int* before, int* after) {
    ++kelmssl_standin_server_sweeps;
    *before = 7;
    *after = 3;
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
                           &t.get_peer_info,
                           &t.get_peer_info2,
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
