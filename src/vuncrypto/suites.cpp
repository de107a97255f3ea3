// Cipher-suite texts and protocol-version flags. Tokens before "::" select
// TLS 1.2 suites with certificate authentication (PFS: ECDHE or DHE key
// exchange; HIGH: AEAD with 128 or 256-bit keys; "!aECDSA" drops ECDSA
// authentication); tokens after it select key-exchange groups. All positive
// tokens must hold; an unknown token refuses the whole text.
#include <openssl/err.h>
#include <string.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vuncrypto/vuncrypto_impl.h"

namespace vci {
namespace {

// The TLS 1.2 suites with certificate authentication, strongest first.
const std::vector<const SSL_CIPHER*>& Candidates() {
    static std::vector<const SSL_CIPHER*> list;
    static std::once_flag once;
    std::call_once(once, [] {
        // The context serves only to let OpenSSL expand its cipher list and is freed again below.
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        // The list then stays empty for the life of the process, since call_once counts this as
        // done; suite texts are refused and suite numbers are unknown.
        if (ctx == nullptr) return;
        if (SSL_CTX_set_cipher_list(ctx, "ALL") == 1) {
            STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
            for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
                const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
                // TLS 1.3 suites name no authentication or key exchange, so the tokens could not
                // be applied to them.
                if (strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0) continue;
                int auth = SSL_CIPHER_get_auth_nid(c);
                // Leaves out anonymous and pre-shared-key suites, among others.
                if (auth != NID_auth_rsa && auth != NID_auth_ecdsa) continue;
                // The pointer refers to OpenSSL's own constant table, so it stays valid after the
                // context is freed.
                list.push_back(c);
            }
        }
        SSL_CTX_free(ctx);
        ERR_clear_error();
    });
    return list;
}

// Empty tokens are dropped, so ":PFS::HIGH:" would give PFS and HIGH. The views point into the
// given text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t colon = text.find(':');
        std::string_view token = text.substr(0, colon);
        if (!token.empty()) out.push_back(token);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace

// Builds OpenSSL's cipher and group lists from one text. "PFS:HIGH::EC_P256" splits into
// "PFS:HIGH" and "EC_P256", which gives the AEAD suites with ECDHE or DHE and the group P-256. An
// empty suite part sets no filter and keeps all candidates. The outputs count only when the result
// is true, because the cipher list is already written when an unknown group token is found.
bool TranslateSuites(const char* text, std::string* ciphers, std::string* groups) {
    if (text == nullptr) return false;
    std::string_view all(text);
    size_t sep = all.find("::");
    std::string_view suite_part = all.substr(0, sep);
    std::string_view group_part = sep == std::string_view::npos ? std::string_view() : all.substr(sep + 2);
    bool pfs = false, high = false, no_ecdsa = false;
    for (std::string_view token : Split(suite_part)) {
        if (token == "PFS")
            pfs = true;
        else if (token == "HIGH")
            high = true;
        else if (token == "!aECDSA")
            no_ecdsa = true;
        else
            return false;
    }
    ciphers->clear();
    // Filtering keeps the candidates' order, so the resulting list is in order of preference too.
    for (const SSL_CIPHER* c : Candidates()) {
        int kx = SSL_CIPHER_get_kx_nid(c);
        int alg_bits = 0;
        // The key length is taken from the output argument; the return value would be the
        // effective strength, which can be lower.
        SSL_CIPHER_get_bits(c, &alg_bits);
        if (pfs && kx != NID_kx_ecdhe && kx != NID_kx_dhe) continue;
        // The AEAD test drops the CBC suites even where their key has 256 bits.
        if (high && (SSL_CIPHER_is_aead(c) != 1 || (alg_bits != 128 && alg_bits != 256))) continue;
        if (no_ecdsa && SSL_CIPHER_get_auth_nid(c) == NID_auth_ecdsa) continue;
        if (!ciphers->empty()) *ciphers += ':';
        *ciphers += SSL_CIPHER_get_name(c);
    }
    if (ciphers->empty()) return false;
    groups->clear();
    std::vector<std::string_view> group_tokens = Split(group_part);
    // Without group tokens the result is "X25519:P-256:P-384:P-521", as EC_HIGH stands for two
    // groups.
    if (group_tokens.empty()) group_tokens = {"EC_X25519", "EC_P256", "EC_HIGH"};
    for (std::string_view token : group_tokens) {
        const char* add = nullptr;
        if (token == "EC_X25519")
            add = "X25519";
        else if (token == "EC_P256")
            add = "P-256";
        else if (token == "EC_HIGH")
            add = "P-384:P-521";
        else
            return false;
        if (!groups->empty()) *groups += ':';
        *groups += add;
    }
    return true;
}

// Works on the context if one is given and otherwise on the connection, so one of the two must be
// non-null. The text is translated in full first, so one that is not understood changes neither.
bool ApplySuites(SSL_CTX* ctx, SSL* ssl, const char* text) {
    std::string ciphers, groups;
    if (!TranslateSuites(text, &ciphers, &groups)) {
        SetError(VC_ERR_ARGUMENT, "cipher-suite text not understood");
        return false;
    }
    bool ok = ctx != nullptr ? SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) == 1 &&
                                   SSL_CTX_set1_groups_list(ctx, groups.c_str()) == 1
                             : SSL_set_cipher_list(ssl, ciphers.c_str()) == 1 &&
                                   SSL_set1_groups_list(ssl, groups.c_str()) == 1;
    if (!ok) {
        // Here the text was understood but OpenSSL refused a list, so the error comes from its
        // queue.
        ErrorFromOpenSsl(ssl, false);
        return false;
    }
    return true;
}

// Reduces the flags to a lowest and a highest version and writes the outputs only on success.
bool VersionRange(unsigned flags, int* min_version, int* max_version) {
    // TLS 1.3 and anything newer stay off: the layer's record reader cannot
    // carry an encrypted handshake.
    if ((flags & ~0x7ffu) != 0 || (flags & kFlagTls13) != 0) return false;
    int lo = 0, hi = 0;
    // Has to be called from the oldest version to the newest: the first enabled one sets the lower
    // end and each later one moves the upper end.
    auto enable = [&](unsigned bit, int version) {
        if ((flags & bit) == 0) return;
        if (lo == 0) lo = version;
        hi = version;
    };
    // Otherwise the bits for TLS 1.0 and 1.1 are accepted but have no effect: together with the
    // TLS 1.2 bit they give 1.2 alone.
    if (LegacyVersions()) {
        enable(kFlagTls10, TLS1_VERSION);
        enable(kFlagTls11, TLS1_1_VERSION);
    }
    enable(kFlagTls12, TLS1_2_VERSION);
    // No usable version was enabled, for example with the TLS 1.0 bit alone when legacy versions
    // are off.
    if (lo == 0) return false;
    *min_version = lo;
    *max_version = hi;
    return true;
}

// As in ApplySuites, the context is used if given and the connection otherwise. Flags that are
// refused leave the earlier range in place.
bool SetVersions(SSL_CTX* ctx, SSL* ssl, unsigned flags) {
    int lo = 0, hi = 0;
    if (!VersionRange(flags, &lo, &hi)) {
        SetError(VC_ERR_ARGUMENT, "protocol-version flags enable no supported version");
        return false;
    }
    if (ctx != nullptr) {
        SSL_CTX_set_min_proto_version(ctx, lo);
        SSL_CTX_set_max_proto_version(ctx, hi);
    } else {
        SSL_set_min_proto_version(ssl, lo);
        SSL_set_max_proto_version(ssl, hi);
    }
    return true;
}

// Fills ids with at most capacity numbers and returns how many were written; suites beyond that
// are left out without an error. A null list gives 0, because OpenSSL reports its size as -1.
int SuiteIds(STACK_OF(SSL_CIPHER) * list, int* ids, int capacity) {
    int n = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(list) && n < capacity; ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
        if (strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0) continue;
        // This is the two-byte number used in the handshake, such as 0xC02F for
        // ECDHE-RSA-AES128-GCM-SHA256.
        ids[n++] = SSL_CIPHER_get_protocol_id(c);
    }
    return n;
}

}  // namespace vci

using namespace vci;

extern "C" {

// Only the suites from Candidates are known here, so a TLS 1.3 number is reported as unknown. The
// name returned belongs to OpenSSL and is not freed.
int vci_SSL_CIPHER_SUITE_get_name_info(int suite, const char** name) {
    if (name == nullptr) return BadArgument("SSL_CIPHER_SUITE_get_name_info");
    *name = nullptr;
    for (const SSL_CIPHER* c : Candidates()) {
        // The range test is needed beside the cast, which keeps only 16 bits: 0x1C02F would
        // otherwise match 0xC02F.
        if (SSL_CIPHER_get_protocol_id(c) == static_cast<uint16_t>(suite) && suite >= 0 && suite <= 0xffff) {
            *name = SSL_CIPHER_get_name(c);
            return 1;
        }
    }
    SetError(VC_ERR_ARGUMENT, "unknown cipher suite");
    return 0;
}

int vci_SSL_CIPHER_SUITE_get_info(int suite, const char** description) {
    if (description == nullptr) return BadArgument("SSL_CIPHER_SUITE_get_info");
    *description = nullptr;
    // The description is built in a buffer of the calling thread, so it lasts until that thread's
    // next successful call.
    thread_local char text[256];
    for (const SSL_CIPHER* c : Candidates()) {
        if (SSL_CIPHER_get_protocol_id(c) == static_cast<uint16_t>(suite) && suite >= 0 && suite <= 0xffff) {
            SSL_CIPHER_description(c, text, sizeof text);
            size_t n = strlen(text);
            // OpenSSL ends the description with a newline, which is cut off here.
            if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
            *description = text;
            return 1;
        }
    }
    SetError(VC_ERR_ARGUMENT, "unknown cipher suite");
    return 0;
}

int vci_SSL_CIPHER_SUITE_get_sym_key_size(int suite, int* bits) {
    if (bits == nullptr) return BadArgument("SSL_CIPHER_SUITE_get_sym_key_size");
    *bits = 0;
    for (const SSL_CIPHER* c : Candidates()) {
        if (SSL_CIPHER_get_protocol_id(c) == static_cast<uint16_t>(suite) && suite >= 0 && suite <= 0xffff) {
            // Stores the length of the cipher's key, not the effective strength that the call
            // returns; the two differ for triple DES, for example.
            SSL_CIPHER_get_bits(c, bits);
            return 1;
        }
    }
    SetError(VC_ERR_ARGUMENT, "unknown cipher suite");
    return 0;
}

}  // extern "C"
