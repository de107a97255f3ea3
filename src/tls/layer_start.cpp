// Start and stop of the TLS layer and the process-wide state they own.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "process/dptrc.h"
#include "runtime/vunversion_build.h"
#include "tls/tls_internal.h"
#include "tls/tls_names.h"
#include "tls/tls_session_cache.h"
#include "tls/tls_trace.h"

// Brings the TLS layer up and down under one lock and owns globals that its other parts read.
// Start creates the mutexes, reads the profile, allocates the credential list, applies the
// caller's record and then initialises the library. The function table is published before
// sssl_is_initialized turns true, so code that sees the flag finds the table. Stop undoes whatever
// exists, which lets VunSSLInit call it after a start that failed halfway. VunSSLDone refuses
// while sessions live; VunPSSLDone does not ask.
std::atomic<bool> sssl_is_initialized{false};
std::atomic<const KELMSSL_FUNCS*> fp_SSLwrap{nullptr};
THR_MUTEX sssl_hdl_cache_mtx;
THR_MUTEX sssl_hostlist_mtx;
// Turns true once both mutexes exist; HostListLock reads it to know whether there is one to take.
std::atomic<bool> threads_available{false};
SSSL_CRED_ENTRY* sssl_cred_list = nullptr;
// Length of sssl_cred_list. It is settled before the calloc in Start and has to match the array
// from then on.
int sssl_cred_list_len = 256;
int sssl_client_cache_size = 500;
int sssl_client_cache_lifetime = 3600;
int sssl_server_cache_size = 15000;
int sssl_server_cache_lifetime = 1800;
unsigned char sssl_default_blockmode = SSSL_BLOCKMODE_OLD;
unsigned char sssl_use_profile = 0;
VUN_UTF16* sssl_DIR_INSTANCE = nullptr;
VUN_UTF16* sssl_DIR_LIBRARY = nullptr;
// Test switch: 1 makes the first mutex creation fail, 2 the second, another value neither.
std::atomic<int> sssl_test_fail_mutex{0};

namespace {

// Java threads may start and stop the layer at once; NI's own lock is not
// the only caller's.
std::mutex start_lock;

constexpr int kDefaultCredListLen = 256;

// The release label: the product version's first field, at most 31 characters.
void ReleaseLabel(VUN_UTF16 (&label)[32]) {
    const char* stamp = VUN_PRODUCT_VERSION;
    int n = 0;
    // Stops at 31 to leave room for the zero in label[32]. A version "12,3,4" gives "12".
    while (n < 31 && stamp[n] != 0 && stamp[n] != ',') {
        label[n] = static_cast<unsigned char>(stamp[n]);
        ++n;
    }
    // Reached with n = 0 when the version is empty or starts with a comma.
    if (n == 0) label[n++] = u'?';
    label[n] = 0;
}

void StartupLine(const VUN_UTF16* format, ...) {
    va_list ap;
    va_start(ap, format);
    DpTrcAtLevelVar(sssltf.load(), 1, format, ap);
    va_end(ap);
}

// All or nothing: when the second creation fails, the first mutex is deleted here, because
// threads_available is still false and Stop would leave it alone.
int CreateMutexes() {
    int rc = sssl_test_fail_mutex == 1 ? THR_RC_NO_MEMORY : ThrMtxInit(&sssl_hdl_cache_mtx);
    if (rc != 0) {
        VunISSLErrLine(u"%.64s(): ThrMtxInit(SSSL_HDL_CACHE) failed: %.128s\n", u"VunSSLInit",
                       ThrErrToStr(rc));
        return SSSLERR_THREAD_MALFUNCT;
    }
    rc = sssl_test_fail_mutex == 2 ? THR_RC_NO_MEMORY : ThrMtxInit(&sssl_hostlist_mtx);
    if (rc != 0) {
        VunISSLErrLine(u"%.64s(): ThrMtxInit(SSSL_HOSTLIST) failed: %.128s\n", u"VunSSLInit",
                       ThrErrToStr(rc));
        ThrMtxDelete(&sssl_hdl_cache_mtx);
        return SSSLERR_THREAD_MALFUNCT;
    }
    threads_available = true;
    return VUN_O_K;
}

// A profile number into value when it is at least low (and at most high).
void ReadNumber(const VUN_UTF16* name, int* value, int low, int high) {
    // -1 lies below the low bounds passed in, so an undefined name leaves *value as it was. A
    // number out of range is ignored, not clamped.
    int number = -1;
    VunISSL_VunGParam(u"ssl", name, 0, 1, nullptr, nullptr, nullptr, &number, nullptr, nullptr);
    if (number >= low && number <= high) *value = number;
}

void TakeRecord(const vunssl_init_params* p) {
    // Fields beyond what the caller filled are not read.
    auto take = [p](uint32_t flag, const int32_t vunssl_init_params::*field, int* setting) {
        // End of the field counted from the start of the record: a field at offset 24 needs a size
        // of at least 28.
        const size_t end =
            reinterpret_cast<const char*>(&(p->*field)) - reinterpret_cast<const char*>(p) + sizeof(int32_t);
        if ((p->option_flags & flag) != 0 && p->size >= end) *setting = p->*field;
    };
    take(SSSL_PARAM_CLIENT_CACHE_SIZE, &vunssl_init_params::client_cache_size, &sssl_client_cache_size);
    take(SSSL_PARAM_CLIENT_CACHE_LIFETIME, &vunssl_init_params::client_cache_lifetime,
         &sssl_client_cache_lifetime);
    take(SSSL_PARAM_SERVER_CACHE_SIZE, &vunssl_init_params::server_cache_size, &sssl_server_cache_size);
    take(SSSL_PARAM_SERVER_CACHE_LIFETIME, &vunssl_init_params::server_cache_lifetime,
         &sssl_server_cache_lifetime);
}

void NormaliseClientCache() {
    // Zero in either setting means no cache, so both become zero: size 100 with lifetime 0 ends as
    // 0 and 0.
    if (sssl_client_cache_size == 0 || sssl_client_cache_lifetime == 0) {
        sssl_client_cache_size = 0;
        sssl_client_cache_lifetime = 0;
        return;
    }
    // A negative size stands for the default and is replaced before the limit applies: -1 becomes
    // 500, 6000 becomes 5000.
    if (sssl_client_cache_size < 0) sssl_client_cache_size = 500;
    if (sssl_client_cache_size > 5000) sssl_client_cache_size = 5000;
    if (sssl_client_cache_lifetime < 0) sssl_client_cache_lifetime = 3600;
    // A lifetime of 5 is raised to 10 and one of 20000 lowered to 14400; zero has left the
    // function above.
    if (sssl_client_cache_lifetime < 10) sssl_client_cache_lifetime = 10;
    if (sssl_client_cache_lifetime > 14400) sssl_client_cache_lifetime = 14400;
}

// On failure it returns with the layer half built and leaves the tidying to its caller.
int Start(unsigned char read_profile, const vunssl_init_params* init_params) {
    if (int rc = CreateMutexes(); rc != 0) return rc;

    if (ct_level >= 1) {
        VUN_UTF16 release[32];
        ReleaseLabel(release);
        VUN_UTF16 tag[64];
        int n = 0;
        // Keeps one unit for the zero. A tag of fewer than two characters is replaced by a fixed
        // text in the banner.
        for (const char* p = VUN_PLATFORM; *p != 0 && n < 63; ++p) tag[n++] = static_cast<unsigned char>(*p);
        tag[n] = 0;
        StartupLine(u"=================================================\n");
        StartupLine(u"= SSL Initialization    platform tag=(%s)\n", n >= 2 ? tag : u"Linux x86_64");
        StartupLine(u"=   (%s patchno 1425,Nov 16 2024,mt,ascii-uc, %u/%u/%u)\n", release, 16u, 64u, 64u);
    }

    sssl_use_profile = read_profile;
    if (read_profile != 0) {
        VunISSL_VunGParam(nullptr, u"DIR_INSTANCE", 0, 1, nullptr, &sssl_DIR_INSTANCE, nullptr, nullptr,
                          nullptr, nullptr);
        VunISSL_VunGParam(nullptr, u"DIR_LIBRARY", 0, 1, nullptr, &sssl_DIR_LIBRARY, nullptr, nullptr,
                          nullptr, nullptr);
    }

    // Set afresh on each start, so that values from an earlier run do not carry over.
    sssl_cred_list_len = kDefaultCredListLen;
    sssl_client_cache_size = 500;
    sssl_client_cache_lifetime = 3600;
    sssl_server_cache_size = 15000;
    sssl_server_cache_lifetime = 1800;
    if (read_profile != 0) {
        // Read into a variable of its own to cap it at 5000. It stays -1 when undefined, and then
        // the 500 remains.
        int size = -1;
        ReadNumber(u"client_cache_size", &size, 0, 0x7fffffff);
        if (size >= 0) sssl_client_cache_size = size > 5000 ? 5000 : size;
        ReadNumber(u"client_cache_lifetime", &sssl_client_cache_lifetime, 0, 0x7fffffff);
        ReadNumber(u"server_cache_size", &sssl_server_cache_size, 0, 0x7fffffff);
        ReadNumber(u"server_cache_lifetime", &sssl_server_cache_lifetime, 0, 0x7fffffff);
        // A number outside 3 to 4096 leaves the 256 in place.
        ReadNumber(u"cred_cache_size", &sssl_cred_list_len, 3, 4096);
    }

    // Has to follow the profile, which can set the length. Stop frees the array, also when a later
    // step fails.
    sssl_cred_list = static_cast<SSSL_CRED_ENTRY*>(std::calloc(sssl_cred_list_len, sizeof(SSSL_CRED_ENTRY)));
    if (sssl_cred_list == nullptr) {
        VunISSLErrLine(u"calloc(%ld,%ld) failed!\n", static_cast<long>(sssl_cred_list_len),
                       static_cast<long>(sizeof(SSSL_CRED_ENTRY)));
        return SSSLERR_OUT_OF_MEMORY;
    }

    // Comes after the profile, so the caller's record wins. Normalising follows both, so the
    // client limits bind whichever source gave the value.
    if (init_params != nullptr) TakeRecord(init_params);
    NormaliseClientCache();

    const KELMSSL_FUNCS* table = nullptr;
    const int rc = KelmSSL_Init(read_profile, init_params, &table);
    if (rc != 0) {
        fp_SSLwrap = nullptr;
        if (ct_level >= 1) {
            StartupLine(u"*** ERROR => %.64s of SSL library failed -- NO SSL available!\n",
                        rc == SSSLERR_LIB_NOT_FOUND || rc == SSSLERR_INCOMPATIBLE_LIB ? u"Loading"
                                                                                      : u"Initialization");
        }
    } else {
        fp_SSLwrap = table;
        if (ct_level >= 1) StartupLine(u"= Success -- VunCryptoLib SSL ready!\n");
        sssl_is_initialized = true;
        VunISSLVerifyCTXCacheParams(SSSL_ROLE_SERVER, &sssl_server_cache_size, &sssl_server_cache_lifetime);
        VunISSLInitCache(-1);
    }
    if (ct_level >= 1) StartupLine(u"=================================================\n\n");
    return rc;
}

// Credentials and contexts go before KelmSSL_Done, since the library has to be there to free them,
// and the mutexes go last because the steps above may still lock them. On a stopped layer it finds
// false flags and null pointers and returns VUN_O_K.
int Stop() {
    int rc = VUN_O_K;
    if (sssl_is_initialized) {
        VunISSLCleanupCredsAndCTX(0);
        rc = KelmSSL_Done();
        fp_SSLwrap = nullptr;
        sssl_is_initialized = false;
    }
    if (threads_available) {
        ThrMtxDelete(&sssl_hostlist_mtx);
        ThrMtxDelete(&sssl_hdl_cache_mtx);
    }
    threads_available = false;
    std::free(sssl_DIR_INSTANCE);
    std::free(sssl_DIR_LIBRARY);
    sssl_DIR_INSTANCE = nullptr;
    sssl_DIR_LIBRARY = nullptr;
    std::free(sssl_cred_list);
    sssl_cred_list = nullptr;
    return rc;
}

}  // namespace

// On a layer that is already up this returns VUN_O_K, and the arguments only reach the trace.
int VunSSLInit(unsigned char read_profile, const vunssl_init_params* init_params, void* return_reserved) {
    static constexpr const VUN_UTF16* kName = u"VunSSLInit";
    if (ct_level >= 3) {
        DpTrcAtLevel(sssltf.load(), 3, u"->> %.64s(read_profile=%d, &init_params=%p, &return_reserved=%p)\n",
                     kName, static_cast<int>(read_profile), static_cast<const void*>(init_params),
                     return_reserved);
    }
    int rc = VUN_O_K;
    {
        std::lock_guard<std::mutex> hold(start_lock);
        if (!sssl_is_initialized) {
            rc = Start(read_profile, init_params);
            // The result of Stop is dropped, so the caller gets the code that made the start fail.
            // A later call can then start over.
            if (rc != 0) Stop();
        }
    }
    if (ct_level >= 2 || rc != 0) {
        VunPSSLApiTrace(nullptr, kName, rc, SSSL_ARG_INLINE, u"read_profile", nullptr,
                        static_cast<unsigned long>(read_profile));
    }
    return rc;
}

int VunPSSLDone() {
    std::lock_guard<std::mutex> hold(start_lock);
    return Stop();
}

int VunSSLDone() {
    static constexpr const VUN_UTF16* kName = u"VunSSLDone";
    if (ct_level >= 3) DpTrcAtLevel(sssltf.load(), 3, u"->> %.64s()\n", kName);
    int rc;
    {
        // Counting and stopping share one lock, so no other start or stop comes between them.
        std::lock_guard<std::mutex> hold(start_lock);
        // Contexts and the library would be freed under live sessions.
        if (const size_t live = VunISSLLiveHdlCount(); live != 0 && sssl_is_initialized) {
            if (ct_level >= 1) {
                DpTrcAtLevel(sssltf.load(), 1, u"%.64s(): %lu sessions still alive -- SSL layer stays up\n",
                             kName, static_cast<unsigned long>(live));
            }
            // Nothing has been torn down: the caller can end its sessions and call again.
            rc = SSSLERR_INTERNAL_BUG;
        } else {
            rc = Stop();
        }
    }
    if (ct_level >= 2 || rc != 0) VunPSSLApiTrace(nullptr, kName, rc, 0);
    return rc;
}
