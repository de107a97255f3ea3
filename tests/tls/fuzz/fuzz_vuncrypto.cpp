// Mode 1 (support/fuzz/fuzz_mode.h): bytes from a client lent to a server
// connection through its memory record, in pieces whose sizes the input
// chooses, with SSL_read(, 0) and data reads in turn. Mode 2: PSE file text.
#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/fuzz/fuzz_mode.h"
#include "vuncrypto/vuncrypto_impl.h"

namespace {

// Feeds fuzz input either to a server connection over memory records or to the PSE text parser, as
// the mode picks. ClientBytes makes a new connection for one input, but all its inputs share the
// context that ServerContext builds on first use, so setup is paid for once. That first use aborts
// unless VUN_FUZZ_PSE names a PSE file that loads. Apart from setup, failures the library reports
// are accepted, because arbitrary input is expected to be refused.
VC_SSL_CTX* ServerContext() {
    static VC_SSL_CTX* ctx = [] {
        VC_SSL_CTX* c = nullptr;
        const char* pse = getenv("VUN_FUZZ_PSE");
        if (vci_SSL_CTX_new(&c, 515, 3) != 1 || pse == nullptr ||
            vci_SSL_CTX_set_default_pse_by_name(c, pse, nullptr, 0, 0) != 1)
            abort();
        vci_SSL_CTX_set_session_cache_mode(c, 130);
        const char* alpn[] = {"h2"};
        vci_SSL_CTX_set_alpn_protocols(c, alpn, 1);
        return c;
    }();
    return ctx;
}

void ClientBytes(const uint8_t* data, size_t size) {
    if (size < 1) return;
    VC_SSL* ssl = nullptr;
    VC_BIO* rbio = nullptr;
    VC_BIO* wbio = nullptr;
    VC_MemRecord* rrec = nullptr;
    VC_MemRecord* wrec = nullptr;
    if (vci_SSL_new(&ssl, ServerContext()) != 1) abort();
    vci_SSL_set_type(ssl, 3);
    vci_SSL_set_verify_mode(ssl, data[0] & 1 ? 1 : 0);
    vci_BIO_new(&rbio, VC_BIO_TYPE_MEM);
    vci_BIO_new(&wbio, VC_BIO_TYPE_MEM);
    vci_SSL_set_bio(ssl, rbio, wbio);
    vci_SSL_set_read_ahead_mode(ssl, data[0] & 2 ? 1 : 0);
    vci_BIO_mem_get_mem(rbio, &rrec);
    vci_BIO_mem_get_mem(wbio, &wrec);
    std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    // The upper six bits of the first byte give pieces of 1 to 2332 bytes; bits 0 and 1 were used
    // above. For example, 0x0A means no verification, read-ahead on and 1 + 2 * 37 = 75 bytes.
    size_t piece = 1 + (data[0] >> 2) * 37;
    char buf[512];
    for (size_t at = 0; at < in.size();) {
        size_t n = in.size() - at < piece ? in.size() - at : piece;
        // The record borrows bytes of the local string without a copy, so the pointer is taken
        // back after the read.
        rrec->data = in.data() + at;
        rrec->length = static_cast<int>(n);
        rrec->size = static_cast<int>(n);
        int r = vci_SSL_read(ssl, buf, (at / piece) % 2 == 0 ? 0 : static_cast<int>(sizeof buf));
        // Bytes still counted in the record were not consumed and are offered again: 75 lent with
        // 5 left moves on by 70.
        at += n - static_cast<size_t>(rrec->length);
        rrec->data = nullptr;
        rrec->length = rrec->size = 0;
        // The server's output has no reader here, so it is dropped before the next piece.
        wrec->length = 0;
        int io = 0;
        vci_SSL_check_last_io(ssl, r, &io);
        if (r <= 0 && io != VC_IO_WANT_READ) break;
        if (n == 0) break;
    }
    int state = 0;
    vci_SSL_get_state(ssl, &state);
    VC_Certificates* peer = nullptr;
    vci_SSL_get_peer_certificates(ssl, &peer);
    char suites[1024];
    vci_SSL_get_cipher_suites_peer(ssl, suites, sizeof suites);
    int len = 0;
    const char* sni = nullptr;
    vci_SSL_ctrl(ssl, 257, &len, &sni);
    vci_SSL_free(ssl);
    vci_aux_free_error();
}

void PseText(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto pse = vci::ParsePse(text);
    // A text can parse and still hold no certificate; then there are no entries to print.
    if (pse != nullptr && pse->cert != nullptr) {
        auto cert = vci::MakeCertificate(pse->cert);
        for (int kind : {VC_ENTRIES_SUBJECT, VC_ENTRIES_SUBJECT_ALT_NAMES}) {
            VC_CertEntryList* list = vci_vunkelm_create_CertEntryList(cert.get(), kind);
            char* printed = vci_vunkelm_sprint_CertEntryList(list);
            vci_aux_free(printed);
            vci_vunkelm_free_CertEntryList(&list);
        }
    }
    vci_aux_free_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (vunfuzz::Mode(2) == 1)
        ClientBytes(data, size);
    else
        PseText(data, size);
    return 0;
}
