// The client's TLS settings: the one credential path and credential handle
// of the process, their reload, and the table through which the TLS layer is
// reached.
#include <cstdlib>
#include <mutex>

#include "ms/ms_internal.h"
#include "runtime/u16string.h"
#include "tls/tls.h"

namespace {

const VUN_UTF16 kTlsSettingsFile[] = u"tls_settings.cpp";

std::atomic<const MS_TLS_FUNCS*> tls_funcs{&ms_tls_builtin};

// The path and the handle, process-wide: changed and read under tlsMutex
// (the attach's failure frees the path another thread may be showing).
std::mutex tlsMutex;
VUN_UTF16* ms_cert_path = nullptr;
MS_SSL_CRED_HDL ms_ssl_cred_hdl = nullptr;

}  // namespace

const MS_TLS_FUNCS* MsTlsFuncs() { return tls_funcs.load(std::memory_order_acquire); }

void MsSetTlsFuncs(const MS_TLS_FUNCS* funcs) {
    tls_funcs.store(funcs != nullptr ? funcs : &ms_tls_builtin, std::memory_order_release);
}

int MsISetSSLParam(MS_CONNECTION* conn, unsigned char ssl, int32_t authType, const VUN_UTF16* certPath) {
    static const VUN_UTF16 who[] = u"MsISetSSLParam";
    const std::lock_guard<std::mutex> lock(tlsMutex);
    if (ms_cert_path == nullptr) {
        if (certPath == nullptr) return MSEINVAL;
        ms_cert_path = strdupU16(certPath);
        if (ms_cert_path == nullptr) return MSENOMEM;
    } else if (certPath != nullptr && strcmpU16(certPath, ms_cert_path) != 0) {
        // One credential serves every connection: a second path would be
        // ignored, and TLS run with a credential the caller did not ask for.
        MsTrcErrAt(kTlsSettingsFile, __LINE__, u"%s: cert_path %s refused, %s in use", who, certPath,
                   ms_cert_path);
        return MSEINVAL;
    }
    conn->ssl = ssl;
    conn->auth_type = authType;
    MsTrc(2, u"%s: ssl=%s, auth_type=%d, cert_path=%s\n", who, ssl == 1 ? u"TRUE" : u"FALSE", authType,
          ms_cert_path);
    return 0;
}

int MsISSLCredInit(const VUN_UTF16* who) {
    const std::lock_guard<std::mutex> lock(tlsMutex);
    if (ms_ssl_cred_hdl != nullptr) return 0;
    const bool ownPath = ms_cert_path != nullptr && ms_cert_path[0] != 0;
    MS_SSL_CRED_HDL created = nullptr;
    const int rc = MsTlsFuncs()->CreateCredHdl(ownPath ? ms_cert_path : u"**DEFAULT**", ownPath ? 1 : 3,
                                               nullptr, -1, -1, &created);
    if (rc != 0 || created == nullptr) {
        std::free(ms_cert_path);
        ms_cert_path = nullptr;
        MsTrcErrAt(kTlsSettingsFile, __LINE__, u"%s: VunSSLCreateCredHdl failed (%s)", who,
                   VunSSLErrorName(rc));
        return MSESSLLAYER;
    }
    ms_ssl_cred_hdl = created;
    return 0;
}

MS_SSL_CRED_HDL MsISSLCredHdl() {
    const std::lock_guard<std::mutex> lock(tlsMutex);
    return ms_ssl_cred_hdl;
}

int MsIReloadCert() {
    static const VUN_UTF16 who[] = u"MsIReloadCert";
    const std::lock_guard<std::mutex> lock(tlsMutex);
    if (ms_ssl_cred_hdl == nullptr) {
        MsTrcErrAt(kTlsSettingsFile, __LINE__, u"%s: SSL credentials not initialized\n", who);
        return MSEINVAL;
    }
    unsigned char reloaded = 0;
    const int rc = MsTlsFuncs()->ReloadCredHdl(ms_ssl_cred_hdl, 0, nullptr, -1, -1, &reloaded);
    if (rc != 0) {
        MsTrcErrAt(kTlsSettingsFile, __LINE__, u"%s: VunSSLReloadCredHdl failed (%s)", who,
                   VunSSLErrorName(rc));
        return MSESSLLAYER;
    }
    if (reloaded) MsTrc(2, u"%s: VunSSLReloadCredHdl reloaded\n", who);
    return 0;
}

void MsIForgetTlsForTest() {
    const std::lock_guard<std::mutex> lock(tlsMutex);
    std::free(ms_cert_path);
    ms_cert_path = nullptr;
    ms_ssl_cred_hdl = nullptr;
}
