// The built-in TLS calls until TLS sessions exist: each answers that the TLS
// layer is not started, so a TLS attach fails and never runs in clear.
#include "ms/ms_internal.h"
#include "tls/tls.h"

namespace {

int CreateCredHdl(const VUN_UTF16*, int, const VUN_UTF16*, int, int, MS_SSL_CRED_HDL*) {
    return SSSLERR_INIT_FIRST;
}
int ReloadCredHdl(MS_SSL_CRED_HDL, int, const VUN_UTF16*, int, int, unsigned char*) {
    return SSSLERR_INIT_FIRST;
}
int StartOnClientConn(NI_HDL, const VUN_UTF16*, const VUN_UTF16*, int, MS_SSL_CRED_HDL, int) {
    return SSSLERR_INIT_FIRST;
}

}  // namespace

const MS_TLS_FUNCS ms_tls_builtin = {CreateCredHdl, ReloadCredHdl, StartOnClientConn};
