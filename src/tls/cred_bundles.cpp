// Credential bundles: the credential a server presents for each server name,
// a default for clients that send none and one for any other name.
#include <cstdlib>
#include <cstring>

#include "runtime/u16string.h"
#include "tls/tls_credentials.h"

namespace {

constexpr VUN_UTF16 kAnyName[] = u"**ANY_SRVNAME**";
constexpr size_t kMaxName = 256;

// Callers hold SsslCacheLock, because removing an entry shifts the indexes. The length is compared
// first, so memcmp stays within both names; the bytes must match exactly, case included.
int FindName(const CRED_BUNDLE* b, const char* name, size_t length) {
    for (int i = 0; i < b->entry_count; ++i) {
        if (b->entries[i].name_length == length && std::memcmp(b->entries[i].server_name, name, length) == 0)
            return i;
    }
    return -1;
}

// Frees the name copies with the bundle but not the credentials, which the entries only point at.
void FreeBundle(CRED_BUNDLE* b) {
    VunISSLUnregisterBundle(b);
    for (int i = 0; i < b->entry_count; ++i) std::free(b->entries[i].server_name);
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    std::free(b);
}

}  // namespace

// calloc leaves the bundle with no entries, a zero count and released clear. It is registered
// before the caller receives the pointer.
int VunISSLCreateCredBundle(CRED_BUNDLE** bundle, SSSL_CRED_ENTRY* default_cred) {
    *bundle = nullptr;
    auto* b = static_cast<CRED_BUNDLE*>(std::calloc(1, sizeof(CRED_BUNDLE)));
    if (b == nullptr) return SSSLERR_OUT_OF_MEMORY;
    b->default_cred = default_cred;
    b->max_entries = sssl_cred_bundle_max_entries;
    VunISSLRegisterBundle(b);
    *bundle = b;
    return VUN_O_K;
}

int VunISSLUseCredBundle(CRED_BUNDLE* bundle, CRED_BUNDLE** holder) {
    // The bundle held before is dropped first, so a null or refused new one leaves the holder
    // null.
    VunISSLReleaseCredBundle(holder, 0);
    if (bundle == nullptr) return VUN_O_K;
    // Checked under the mutex, where a last release takes a bundle out of
    // the registry: checked before it, the bundle could be freed meanwhile.
    SsslCacheLock hold;
    if (VunISSLCheckBundle(bundle) != 0 || bundle->released) return SSSLERR_BAD_CRED_BUNDLE;
    ++bundle->ref_count;
    *holder = bundle;
    return VUN_O_K;
}

// A nonzero final is the owner's release, zero a holder's. With two sessions attached ref_count is
// 2: the owner's release only sets released, the first session's leaves 1, and the second's leaves
// 0 and frees the bundle.
int VunISSLReleaseCredBundle(CRED_BUNDLE** bundle, unsigned char final) {
    if (bundle == nullptr || *bundle == nullptr) return VUN_O_K;
    CRED_BUNDLE* b = *bundle;
    *bundle = nullptr;
    bool gone = false;
    {
        SsslCacheLock hold;
        if (VunISSLCheckBundle(b) != 0) return VUN_O_K;
        // The owner holds no count: its release must not take a session's.
        if (final) {
            b->released = 1;
        } else if (b->ref_count > 0) {
            --b->ref_count;
        }
        gone = b->ref_count == 0 && b->released;
        if (gone) VunISSLUnregisterBundle(b);
    }
    if (gone) FreeBundle(b);
    return VUN_O_K;
}

// A null cred removes what the name selects: the default for an empty name, the any-name
// credential, or a matching entry. Removing a name that has no entry still succeeds.
int VunISSLAddCredHdlToCredBundle(SSSL_CRED_ENTRY* cred, const VUN_UTF16* server_name, CRED_BUNDLE** bundle,
                                  int* match, long* lifetime) {
    if (cred != nullptr && VunISSLCheckCredHdl(cred) != 0) return SSSLERR_BAD_CRED_HDL;
    if (*bundle != nullptr && VunISSLCheckBundle(*bundle) != 0) return SSSLERR_BAD_CRED_BUNDLE;
    if (server_name == nullptr) server_name = u"";
    // The name runs to its first ':' (a port); a second one is refused.
    size_t length = 0;
    while (server_name[length] != 0 && server_name[length] != u':') ++length;
    if (server_name[length] == u':') {
        for (const VUN_UTF16* p = server_name + length + 1; *p != 0; ++p) {
            if (*p == u':') return SSSLERR_BAD_SRVNAME;
        }
    }
    if (length >= kMaxName) return SSSLERR_NAME_TOO_LONG;
    char* name = nullptr;
    if (int rc = VunISSLCopyStringB7(u"VunISSLAddCredHdlToCredBundle", server_name, nullptr,
                                     length == 0 ? 0 : length, &name, nullptr);
        rc != 0) {
        return rc;
    }
    if (length == 0) name[0] = 0;
    // All 15 units must match. A port after the marker makes no difference, since length stops
    // before the colon.
    const bool any = length == strlenU16(kAnyName) && std::memcmp(server_name, kAnyName, length * 2) == 0;
    int rc = VUN_O_K;
    if (length > 0 && !any) rc = VunISSLCheckSrvNameB7(name, length, 0);
    SSSL_CTX_REC* ctx = nullptr;
    // Without a real name and a credential, match and lifetime keep the caller's values. A
    // mismatch reported only through match does not stop the addition; a nonzero rc does.
    if (rc == 0 && cred != nullptr && length > 0 && !any) {
        rc = VunISSLUseCTXbyCredHdl(cred, &ctx);
        if (rc == 0)
            rc = ctx->ops->match_server_name(ctx->library_ctx, cred->role, ctx->pse_name, name, match,
                                             lifetime);
    }
    // The first credential also becomes the default, even when added for a name, until a call with
    // an empty name replaces it.
    if (rc == 0 && *bundle == nullptr) rc = VunISSLCreateCredBundle(bundle, cred);
    bool taken = false;
    if (rc == 0) {
        SsslCacheLock hold;
        CRED_BUNDLE* b = *bundle;
        if (VunISSLCheckBundle(b) != 0) {
            rc = SSSLERR_BAD_CRED_BUNDLE;
        } else if (length == 0) {
            b->default_cred = cred;
        } else if (any) {
            b->any_name_cred = cred;
        } else {
            const int at = FindName(b, name, length);
            if (cred != nullptr) {
                if (at >= 0) {
                    b->entries[at].cred = cred;
                } else if (b->entry_count < b->max_entries) {
                    b->entries[b->entry_count++] = SSSL_BUNDLE_ENTRY{cred, name, length};
                    // The entry now owns the name copy, so the free at the end must skip it.
                    taken = true;
                } else {
                    rc = SSSLERR_CRED_BUNDLE_LIMIT;
                }
            } else if (at >= 0) {
                std::free(b->entries[at].server_name);
                // With 5 entries and at = 1, the 3 entries behind it move down one place.
                std::memmove(&b->entries[at], &b->entries[at + 1],
                             (b->entry_count - at - 1) * sizeof(SSSL_BUNDLE_ENTRY));
                --b->entry_count;
            }
        }
    }
    VunISSLReleaseCTX(&ctx, 0);
    if (!taken) std::free(name);
    return rc;
}

// kind tells how the choice was made: 1 by name, 2 the default, 3 any other name, 0 when there is
// no valid bundle. VUN_O_K can come with a null *cred, so callers must test it.
int VunISSLGetServerCredFromBundle(CRED_BUNDLE* bundle, const char* sni_name, SSSL_CRED_ENTRY** cred,
                                   int* kind) {
    *cred = nullptr;
    *kind = 0;
    if (bundle == nullptr) return VUN_O_K;
    SsslCacheLock hold;
    if (VunISSLCheckBundle(bundle) != 0) return VUN_O_K;
    if (sni_name == nullptr || *sni_name == 0) {
        *cred = bundle->default_cred;
        *kind = 2;
    } else if (const int at = FindName(bundle, sni_name, std::strlen(sni_name)); at >= 0) {
        *cred = bundle->entries[at].cred;
        *kind = 1;
    } else {
        *cred = bundle->any_name_cred;
        *kind = 3;
    }
    return VUN_O_K;
}
