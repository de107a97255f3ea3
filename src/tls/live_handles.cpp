// Live session handles and credential bundles. A handle is looked up here
// before anything is read through it, so a stale or foreign pointer is
// refused without touching its memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "tls/tls_internal.h"

namespace {

// Pointers spread over shards, each with its own lock, so that threads
// checking their own handles do not meet on one lock.
class LiveSet {
public:
    void Add(const void* p) {
        Shard& s = ShardOf(p);
        std::unique_lock hold(s.lock);
        s.members.insert(p);
    }
    void Remove(const void* p) {
        Shard& s = ShardOf(p);
        std::unique_lock hold(s.lock);
        s.members.erase(p);
    }
    bool Has(const void* p) {
        Shard& s = ShardOf(p);
        std::shared_lock hold(s.lock);
        return s.members.count(p) != 0;
    }
    size_t Size() {
        size_t n = 0;
        for (Shard& s : shards_) {
            std::shared_lock hold(s.lock);
            n += s.members.size();
        }
        return n;
    }

private:
    static constexpr size_t kShards = 64;
    struct alignas(64) Shard {
        std::shared_mutex lock;
        std::unordered_set<const void*> members;
    };
    Shard& ShardOf(const void* p) {
        // Allocations are 16-byte aligned: the bits above spread them.
        const auto v = reinterpret_cast<uintptr_t>(p);
        return shards_[((v >> 4) ^ (v >> 10)) % kShards];
    }
    Shard shards_[kShards];
};

// Never destroyed: sessions may end from threads running at process exit.
LiveSet& Sessions() {
    static LiveSet* set = new LiveSet;
    return *set;
}
LiveSet& Bundles() {
    static LiveSet* set = new LiveSet;
    return *set;
}

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

}  // namespace

SSSL_HDL_DESC* VunISSLNewHdl() {
    auto* hdl = static_cast<SSSL_HDL_DESC*>(std::calloc(1, sizeof(SSSL_HDL_DESC)));
    if (hdl == nullptr) return nullptr;
    hdl->magic = SSSL_HDL_MAGIC;
    hdl->ni_hdl = NI_INVALID_HDL;
    hdl->block_mode = sssl_default_blockmode;
    Sessions().Add(hdl);
    return hdl;
}

void VunISSLFreeHdl(SSSL_HDL_DESC* hdl) {
    if (hdl == nullptr) return;
    Sessions().Remove(hdl);
    for (VUN_UTF16* text :
         {hdl->detail_text, hdl->target_hostname, hdl->uds_path, hdl->alpn_result, hdl->client_cert_subject,
          hdl->client_cert_issuer, hdl->client_cert_serial, hdl->server_cert_subject, hdl->server_cert_issuer,
          hdl->server_cert_serial, hdl->sni_hostname, hdl->cipher_name}) {
        std::free(text);
    }
    std::free(hdl->alpn_list.data);
    for (int i = 0; i < 6; ++i) {
        std::free(hdl->client_chain[i].data);
        std::free(hdl->server_chain[i].data);
    }
    std::memset(static_cast<void*>(hdl), 0, sizeof *hdl);
    std::free(hdl);
}

void VunISSLRegisterBundle(const CRED_BUNDLE* bundle) { Bundles().Add(bundle); }
void VunISSLUnregisterBundle(const CRED_BUNDLE* bundle) { Bundles().Remove(bundle); }
size_t VunISSLLiveHdlCount() { return Sessions().Size(); }

int VunISSLCheckHdl(const void* hdl) {
    if (hdl == nullptr || !Aligned(hdl) || !Sessions().Has(hdl)) return SSSLERR_BAD_SSSL_HDL;
    if (static_cast<const SSSL_HDL_DESC*>(hdl)->magic != SSSL_HDL_MAGIC) return SSSLERR_BAD_SSSL_HDL;
    return VUN_O_K;
}

int VunISSLCheckCredHdl(const void* cred) {
    if (cred == nullptr || !Aligned(cred) || sssl_cred_list == nullptr) return SSSLERR_BAD_CRED_HDL;
    const auto at = reinterpret_cast<uintptr_t>(cred);
    const auto first = reinterpret_cast<uintptr_t>(sssl_cred_list);
    const uintptr_t end = first + static_cast<uintptr_t>(sssl_cred_list_len) * sizeof(SSSL_CRED_ENTRY);
    if (at < first || at >= end || (at - first) % sizeof(SSSL_CRED_ENTRY) != 0) return SSSLERR_BAD_CRED_HDL;
    return VUN_O_K;
}

int VunISSLCheckBundle(const void* bundle) {
    if (bundle == nullptr || !Aligned(bundle) || !Bundles().Has(bundle)) return SSSLERR_BAD_CRED_BUNDLE;
    return VUN_O_K;
}
