// NI's table of the TLS layer's calls.
#include "tls/ni_install.h"

#include "ni/ni_tls.h"
#include "tls/tls.h"

namespace {

// The session calls join the table as the layer gains them; until then NI's
// starts answer NIESSL_ERROR.
const NI_SSL_CALLS kNiCalls = {
    .VunSSLInit = VunSSLInit,
    .VunSSLSetTraceFile = VunSSLSetTraceFile,
    .VunSSLSessionInit = nullptr,
    .VunSSLSetSiSock = nullptr,
    .VunSSLSetTargetHostname = nullptr,
    .VunSSLTargetMatchParam = nullptr,
    .VunSSLSetSessionCredHdl = nullptr,
    .VunSSLSessionStartNB = nullptr,
    .VunSSLWriteNB = nullptr,
    .VunSSLReadNB = nullptr,
    .VunSSLSessionDone = nullptr,
    .VunSSLSessionLastError = nullptr,
    .VunSSLErrorName = VunSSLErrorName,
};

}  // namespace

void VunSSLInstallNiCalls() { NiISSLSetCalls(&kNiCalls); }
