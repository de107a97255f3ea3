// NI's table of the TLS layer's calls.
#include "tls/ni_install.h"

#include "ni/ni_tls.h"
#include "tls/tls.h"

namespace {

// Binds the layer's session functions into one constant table and passes its address to NI. The
// table has static storage, so the pointer NI receives stays valid for as long as the program's
// code runs.
const NI_SSL_CALLS kNiCalls = {
    .VunSSLInit = VunSSLInit,
    .VunSSLSetTraceFile = VunSSLSetTraceFile,
    .VunSSLSessionInit = VunSSLSessionInit,
    .VunSSLSetSiSock = VunSSLSetSiSock,
    .VunSSLSetTargetHostname = VunSSLSetTargetHostname,
    .VunSSLTargetMatchParam = VunSSLTargetMatchParam,
    .VunSSLSetSessionCredHdl = VunSSLSetSessionCredHdl,
    .VunSSLSessionStartNB = VunSSLSessionStartNB,
    .VunSSLWriteNB = VunSSLWriteNB,
    .VunSSLReadNB = VunSSLReadNB,
    .VunSSLSessionDone = VunSSLSessionDone,
    .VunSSLSessionLastError = VunSSLSessionLastError,
    .VunSSLErrorName = VunSSLErrorName,
};

}  // namespace

// Repeating the call passes the same address again.
void VunSSLInstallNiCalls() { NiISSLSetCalls(&kNiCalls); }
