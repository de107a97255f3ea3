// PSE files: one PEM text holding an unencrypted "PRIVATE KEY", the own
// certificate and its chain as "CERTIFICATE" blocks, and trust anchors as
// "TRUSTED CERTIFICATE" blocks. An anonymous PSE holds trust anchors only.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

// Turns PSE text into a Pse object that owns its key, certificate, chain and anchors. LoadPse
// finds the text by name, in memory or in a file; ParsePse reads it block by block and then checks
// that the parts belong together. Both return either a finished object or null with the thread's
// last error set through Fail, and an object given up halfway is freed by its destructor.
constexpr size_t kMaxPseBytes = 1 << 20;
// Has to match the prefix that vun_create_memory_PSE puts before its numbers.
constexpr const char kMemoryPrefix[] = "#_MemPSE_#";

std::unique_ptr<Pse> Fail(int code, const char* text) {
    ERR_clear_error();
    SetError(code, text);
    return nullptr;
}

}  // namespace

Pse::~Pse() {
    // OpenSSL's free functions accept null, so an anonymous or half-filled PSE needs no special
    // case.
    EVP_PKEY_free(key);
    X509_free(cert);
    for (X509* x : chain) X509_free(x);
    for (X509* x : anchors) X509_free(x);
}

std::unique_ptr<Pse> ParsePse(const std::string& text) {
    // The limit also keeps the size within the int that BIO_new_mem_buf takes.
    if (text.size() > kMaxPseBytes) return Fail(VC_ERR_PSE_FORMAT, "PSE too large");
    auto pse = std::make_unique<Pse>();
    // The BIO reads the text in place without copying it, so the text has to outlive the BIO.
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (in == nullptr) return Fail(VC_ERR_MEMORY, "out of memory");
    int blocks = 0;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // Running out of blocks leaves an entry in OpenSSL's queue, which is why success clears
        // the queue too.
        if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
        ++blocks;
        // These owners free the block's three buffers at the end of each round and on the early
        // returns.
        std::unique_ptr<char, void (*)(void*)> n(name, [](void* p) { OPENSSL_free(p); });
        std::unique_ptr<char, void (*)(void*)> h(header, [](void* p) { OPENSSL_free(p); });
        std::unique_ptr<unsigned char, void (*)(void*)> d(data, [](void* p) { OPENSSL_free(p); });
        // The d2i functions move p forward, so the buffer is freed through its unmoved start, held
        // by d.
        const unsigned char* p = data;
        // Older key formats mark encryption in the PEM header and not in the name, as in "RSA
        // PRIVATE KEY" with "Proc-Type: 4,ENCRYPTED". Testing this first gives such a key the PIN
        // code and not the one for an unknown block.
        bool encrypted_header = header != nullptr && strstr(header, "ENCRYPTED") != nullptr;
        if (strcmp(name, "ENCRYPTED PRIVATE KEY") == 0 || (strstr(name, "PRIVATE KEY") && encrypted_header)) {
            BIO_free(in);
            return Fail(VC_ERR_PSE_PIN, "PSE key is protected by a PIN");
        }
        if (strcmp(name, "PRIVATE KEY") == 0) {
            if (pse->key != nullptr) {
                BIO_free(in);
                return Fail(VC_ERR_PSE_CONTENT, "PSE holds more than one private key");
            }
            pse->key = d2i_AutoPrivateKey(nullptr, &p, len);
            if (pse->key == nullptr) {
                BIO_free(in);
                return Fail(VC_ERR_PSE_FORMAT, "PSE private key unreadable");
            }
        } else if (strcmp(name, "CERTIFICATE") == 0) {
            X509* x = d2i_X509(nullptr, &p, len);
            if (x == nullptr) {
                BIO_free(in);
                return Fail(VC_ERR_PSE_FORMAT, "PSE certificate unreadable");
            }
            // Order in the text decides: the first certificate is the own one, and later ones form
            // the chain.
            if (pse->cert == nullptr)
                pse->cert = x;
            else
                pse->chain.push_back(x);
        } else if (strcmp(name, "TRUSTED CERTIFICATE") == 0) {
            // This variant also reads the trust settings that may follow the certificate in such a
            // block.
            X509* x = d2i_X509_AUX(nullptr, &p, len);
            if (x == nullptr) {
                BIO_free(in);
                return Fail(VC_ERR_PSE_FORMAT, "PSE trusted certificate unreadable");
            }
            pse->anchors.push_back(x);
        } else {
            BIO_free(in);
            return Fail(VC_ERR_PSE_FORMAT, "PSE holds an unknown PEM block");
        }
    }
    BIO_free(in);
    // A memory PSE that was created but not loaded has an empty text and gets the content code;
    // other text without a block is a format error.
    if (blocks == 0)
        return Fail(text.empty() ? VC_ERR_PSE_CONTENT : VC_ERR_PSE_FORMAT, "PSE holds no PEM block");
    // Both missing is allowed at this point, as in an anonymous PSE; one without the other is not.
    if ((pse->key == nullptr) != (pse->cert == nullptr))
        return Fail(VC_ERR_PSE_CONTENT, "PSE needs both a private key and its certificate");
    if (pse->key == nullptr && pse->anchors.empty())
        return Fail(VC_ERR_PSE_CONTENT, "PSE holds nothing usable");
    if (pse->key != nullptr && X509_check_private_key(pse->cert, pse->key) != 1)
        return Fail(VC_ERR_PSE_KEY_MISMATCH, "PSE private key does not fit its certificate");
    // The certificates' extensions are cached now, while one thread holds
    // them: the library computes them on first use, and two handshakes that
    // first use a shared certificate at once may both compute them and replace
    // what a third is reading.
    for (X509* x : pse->chain) X509_check_purpose(x, -1, 0);
    for (X509* x : pse->anchors) X509_check_purpose(x, -1, 0);
    if (pse->cert != nullptr) X509_check_purpose(pse->cert, -1, 0);
    ERR_clear_error();
    return pse;
}

std::unique_ptr<Pse> LoadPse(const char* name) {
    if (name == nullptr || name[0] == 0) return Fail(VC_ERR_ARGUMENT, "no PSE name");
    std::string text;
    if (strncmp(name, kMemoryPrefix, sizeof kMemoryPrefix - 1) == 0) {
        if (!MemoryPseText(name, &text)) return Fail(VC_ERR_PSE_NOT_FOUND, "memory PSE not found");
        return ParsePse(text);
    }
    std::string path = name;
    // With directory "/etc/kelm" the name "client.pse" opens "/etc/kelm/client.pse". A name with a
    // slash is used as given, and without a directory a bare name is relative to the working
    // directory.
    if (path.find('/') == std::string::npos) {
        std::string dir = KelmDir();
        if (!dir.empty()) path = dir + "/" + path;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return Fail(VC_ERR_PSE_NOT_FOUND, "PSE file not found");
    std::ostringstream content;
    char buf[8192];
    // The last read comes up short and reports failure, but gcount still tells what arrived: 10000
    // bytes come as 8192 and then 1808.
    while (file.read(buf, sizeof buf) || file.gcount() > 0) {
        content.write(buf, file.gcount());
        // Tested inside the loop, so that an oversized file is not read to its end.
        if (static_cast<size_t>(content.tellp()) > kMaxPseBytes)
            return Fail(VC_ERR_PSE_FORMAT, "PSE too large");
    }
    return ParsePse(content.str());
}

}  // namespace vci
