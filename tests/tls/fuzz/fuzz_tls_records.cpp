// Bytes a TLS peer sends, into the layer's record reader. The first input
// byte chooses (low two bits) and sets the trace level (next two bits):
// 0: a record header as a server and as a client sees it;
// 1: an SSLv2-format CLIENT-HELLO as a server sees it;
// 2: a ClientHello record's inspection, in a buffer of exactly its size;
// 3: the whole reader: the bytes handed to a non-blocking server session
//    before its start (bit 4: one with a credential bundle), on a socket
//    pair whose other end is shut.
// VUN_FUZZ_VUNCRYPTO names the cryptographic library, VUN_FUZZ_PSE_DIR the
// test PKI (server.pse, second.pse).
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tls/tls_binding.h"
#include "tls/tls_internal.h"
#include "tls/tls_session.h"

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
const VUN_UTF16* U(const std::u16string& s) { return reinterpret_cast<const VUN_UTF16*>(s.c_str()); }

CRED_BUNDLE* g_bundle = nullptr;

// The layer, started once with the test PKI's server credentials.
bool Started() {
    static const bool started = [] {
        const char* library = getenv("VUN_FUZZ_VUNCRYPTO");
        const char* dir = getenv("VUN_FUZZ_PSE_DIR");
        if (library == nullptr || dir == nullptr) return false;
        static const std::u16string lib = Wide(library), server = Wide(std::string(dir) + "/server.pse"),
                                    second = Wide(std::string(dir) + "/second.pse");
        vunssl_init_params p{};
        p.size = sizeof p;
        p.user_flags = 1 | 8;
        p.library_name = U(lib);
        p.server_pse = U(server);
        if (VunSSLInit(0, &p, nullptr) != 0) return false;
        CRED_HDL b = nullptr;
        if (VunSSLCreateCredHdl(U(second), SSSL_ROLE_SERVER, nullptr, -1, -1, &b) != 0) return false;
        VunSSLAddCredHdlToCredBundle(b, u"b.test", &g_bundle, nullptr, nullptr);
        return true;
    }();
    return started;
}

void Headers(const uint8_t* data, size_t size) {
    if (size < 5) return;
    for (const int role : {SSSL_ROLE_SERVER, SSSL_ROLE_CLIENT}) {
        SSSL_HDL_DESC hdl{};
        hdl.role = static_cast<SSSL_ROLE_T>(role);
        int length = -1;
        unsigned char type = 0;
        const int rc = kelmssl_decode_tlsrec(&hdl, data, static_cast<int>(size), &length, &type);
        if (rc == 0 && (length < 5 || length > KELMSSL_MAX_RECORD_DATA + 5)) abort();
        if (rc != 0 && length != 0) abort();
    }
}

void Sslv2(const uint8_t* data, size_t size) {
    if (size < 5) return;
    SSSL_HDL_DESC hdl{};
    hdl.role = SSSL_ROLE_SERVER;
    int length = -1;
    const int rc = kelmssl_check_sslv2_hello(&hdl, data, static_cast<int>(size), &length);
    // Bytes that are no SSLv2 hello are read as a TLS record, and an empty one is 5 bytes long.
    if (rc == 0 && (length < 5 || length > 0x7fff + 2)) abort();
}

void Inspect(const uint8_t* data, size_t size) {
    SSSL_HDL_DESC hdl{};
    KELMSSL_SESSION record{};
    hdl.role = SSSL_ROLE_SERVER;
    hdl.binding_session = &record;
    auto* exact = static_cast<unsigned char*>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(exact, data, size);
    kelmssl_check_TLSext_SNI(&hdl, 22, exact, static_cast<int>(size));
    free(exact);
    if (record.sni_hostname != nullptr) {
        const size_t n = strlen(record.sni_hostname);
        if (n == 0 || n > 255) abort();
        for (size_t i = 0; i < n; ++i) {
            const char c = record.sni_hostname[i];
            if (c >= 'A' && c <= 'Z') abort();  // stored in lower case
        }
        free(record.sni_hostname);
    }
}

void Reader(const uint8_t* data, size_t size, bool bundle) {
    if (!Started()) return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    shutdown(fds[1], SHUT_RDWR);
    SSSL_HDL h = nullptr;
    if (VunSSLSessionInit(&h, SSSL_ROLE_SERVER, SSSL_AUTH_NO_CLIENT_CERT) == 0) {
        SI_SOCK s{fds[0], AF_UNIX, SOCK_STREAM, 0};
        VunSSLSetSiSock(h, &s);
        if (bundle) VunSSLSetSessionCredBundle(h, g_bundle);
        int taken = 0;
        const int length = size < 66559 ? static_cast<int>(size) : 66559;
        VunSSLPrefillReadBuffer(h, data, length, &taken);
        if (taken != length) abort();
        unsigned io = 0;
        int rc = VunSSLSessionStartNB(h, 0, 0, &io);
        for (int i = 0; i < 4 && rc == SSSLRC_EWOULDBLOCK; ++i) {
            unsigned char more = 0;
            int n = 0;
            char buf[64];
            rc = VunSSLReadNB(h, buf, sizeof buf, 0, 0, &more, &io, &n);
        }
        VunSSLSessionDone(&h);
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static FILE* sink = fopen("/dev/null", "w");
    static const bool traced = [] {
        VunSSLSetTraceFile(sink);
        return true;
    }();
    (void)traced;
    ct_level = (data[0] >> 2) & 3;
    switch (data[0] & 3) {
        case 0:
            Headers(data + 1, size - 1);
            break;
        case 1:
            Sslv2(data + 1, size - 1);
            break;
        case 2:
            Inspect(data + 1, size - 1);
            break;
        default:
            Reader(data + 1, size - 1, (data[0] & 16) != 0);
            break;
    }
    ct_level = 0;
    return 0;
}
