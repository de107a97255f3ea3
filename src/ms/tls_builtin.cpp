// The client's built-in TLS calls: the TLS layer's credential calls, and the
// start on a buffered NI handle with the layer's calls installed for NI first.
#include "ms/ms_internal.h"
#include "ni/buf/nibuf.h"
#include "tls/ni_install.h"
#include "tls/tls.h"

namespace {

int StartOnClientConn(NI_HDL hdl, const VUN_UTF16* targetName, const VUN_UTF16* secondName, int authType,
                      MS_SSL_CRED_HDL credHdl, int timeout) {
    VunSSLInstallNiCalls();
    return NiBufSSLStartOnClientConn(hdl, targetName, secondName, authType, credHdl, timeout);
}

}  // namespace

const MS_TLS_FUNCS ms_tls_builtin = {VunSSLCreateCredHdl, VunSSLReloadCredHdl, StartOnClientConn};
