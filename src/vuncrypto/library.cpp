// Life of the library: start and end, the FIPS property, the version record,
// KELMDIR, memory PSEs and the trace callbacks.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "vuncrypto/vuncrypto_impl.h"

// Keeps the process-wide settings behind the library's C calls: the FIPS property, the trace
// callbacks and level, the PSE directory and the texts of memory PSEs. Numbers and callbacks are
// atomics, while the directory and the PSE map each have a mutex and are created on first use.
// LoadPse reaches those two through KelmDir and MemoryPseText, which hand out copies. The
// assertions stop the build if a change moves these fields of the version record, which callers
// get by pointer.
static_assert(offsetof(VC_Version, mt_safe) == 44);
static_assert(offsetof(VC_Version, description) == 56);
static_assert(offsetof(VC_Version, nonblocking) == 80);

namespace vci {
namespace {

constexpr const char* kFipsProperty = "FIPS_140_2_CRYPTO_KERNEL_ACTIVE";

std::atomic<int> g_fips{0};
std::atomic<VC_TraceLevelCallback> g_level_cb{nullptr};
std::atomic<VC_TraceCallback> g_trace_cb{nullptr};
std::atomic<int> g_trace_level{0};

struct Directory {
    std::mutex mutex;
    bool known = false;
    std::string dir;
    std::string origin;
};
Directory& KelmDirState() {
    static Directory d;
    static std::once_flag once;
    // The environment is read once, on first use. vuncr_set_kelmdir also comes through here before
    // it stores its value, so a directory set by call replaces the one from the environment and is
    // not overwritten by it later.
    std::call_once(once, [] {
        const char* env = getenv("KELMDIR");
        if (env != nullptr && env[0] != 0) {
            d.known = true;
            d.dir = env;
            d.origin = "environment variable KELMDIR";
        }
    });
    return d;
}

struct MemoryPses {
    std::mutex mutex;
    // A map leaves its keys in place while other entries come and go. vun_create_memory_PSE
    // depends on that, as it hands out a pointer into the key.
    std::map<std::string, std::string> texts;
    unsigned next = 1;
};
MemoryPses& Memory() {
    static MemoryPses m;
    return m;
}

#ifdef VUNCRYPTO_TEST_KNOBS
// Test-only build: the version record and the start read their values from
// the environment so that the layer's gating can be tried.
int Knob(const char* name, int fallback) {
    // An unset or empty variable gives the fallback; text that is not a number counts as 0.
    const char* v = getenv(name);
    return v != nullptr && v[0] != 0 ? atoi(v) : fallback;
}

// Appends the call's name to the file the test names, so that a test sees
// which calls of the library's end were made.
void NoteCall(const char* call) {
    const char* path = getenv("VUNCRYPTO_TEST_CALL_LOG");
    if (path == nullptr || path[0] == 0) return;
    if (FILE* f = fopen(path, "a")) {
        fprintf(f, "%s\n", call);
        fclose(f);
    }
}
#endif

VC_Version MakeVersion() {
    VC_Version v{};
    v.major = 8;
    v.minor = 5;
    v.patch = 0;
    v.patch_level = 0;
    snprintf(v.text, sizeof v.text, "vuncrypto");
    v.mt_safe = 1;
    // Static because the record keeps a pointer to it after this function has returned.
    static char description[160];
    snprintf(description, sizeof description, "VUNCRYPTOLIB 8.5.0 over %s", OpenSSL_version(OPENSSL_VERSION));
    v.description = description;
    v.nonblocking = 1;
    v.record_length = sizeof v;
#ifdef VUNCRYPTO_TEST_KNOBS
    // Parts that are missing keep their values: "9.1" sets major and minor and leaves patch alone.
    if (const char* version = getenv("VUNCRYPTO_TEST_VERSION"); version != nullptr)
        sscanf(version, "%d.%d.%d", &v.major, &v.minor, &v.patch);
    v.patch_level = Knob("VUNCRYPTO_TEST_PATCH_LEVEL", v.patch_level);
    v.record_length = Knob("VUNCRYPTO_TEST_RECORD_LENGTH", v.record_length);
    v.mt_safe = Knob("VUNCRYPTO_TEST_MT_SAFE", v.mt_safe);
    v.nonblocking = static_cast<unsigned char>(Knob("VUNCRYPTO_TEST_NONBLOCKING", v.nonblocking));
    if (Knob("VUNCRYPTO_TEST_NO_DESCRIPTION", 0) != 0) v.description = nullptr;
#endif
    return v;
}

}  // namespace

// VersionRange asks this before it considers TLS 1.0 and 1.1; without the test knobs the answer is
// no.
bool LegacyVersions() {
#ifdef VUNCRYPTO_TEST_KNOBS
    return Knob("VUNCRYPTO_TEST_LEGACY_TLS", 0) != 0;
#else
    return false;
#endif
}

std::string KelmDir() {
    Directory& d = KelmDirState();
    std::lock_guard<std::mutex> lock(d.mutex);
    // An empty string means that no directory is known. The result is a copy, so it stays valid
    // after the lock is released.
    return d.known ? d.dir : std::string();
}

// Copies the text under the lock, so that the caller can parse it while another thread replaces or
// deletes the PSE.
bool MemoryPseText(const std::string& name, std::string* text) {
    MemoryPses& m = Memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.texts.find(name);
    if (it == m.texts.end()) return false;
    *text = it->second;
    return true;
}

void Trace(int type, const char* location, const char* fmt, ...) {
    VC_TraceCallback trace = g_trace_cb.load();
    if (trace == nullptr) return;
    VC_TraceLevelCallback level_cb = g_level_cb.load();
    // A registered level callback takes precedence over the stored level and is asked anew for
    // each message.
    int level = level_cb != nullptr ? level_cb() : g_trace_level.load();
    // Types above 3 need no more than level 3: at level 3 a message of type 5 passes, at level 2
    // neither type 3 nor type 5 does.
    if (level < (type >= 3 ? 3 : type)) return;
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 1023 characters.
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    trace(type, "VUNCRYPTO", location, message);
}

}  // namespace vci

using namespace vci;

extern "C" {

// Success is 1 here but 0 in vuncr_init. Both can be called repeatedly, since OPENSSL_init_ssl
// does its work once.
int vci_SSL_API_startup(void) { return OPENSSL_init_ssl(0, nullptr) == 1 ? 1 : 0; }

int vci_SSL_API_cleanup(void) {
#ifdef VUNCRYPTO_TEST_KNOBS
    NoteCall("SSL_API_cleanup");
#endif
    return 1;
}

int vci_vuncr_init(void) {
#ifdef VUNCRYPTO_TEST_KNOBS
    if (int fail = Knob("VUNCRYPTO_TEST_INIT_FAIL", 0); fail != 0) return fail;
#endif
    // The property is looked at here and nowhere else but in its getter, so it has to be set
    // before this call to have an effect.
    if (g_fips.load() == 1) {
        // FIPS mode needs OpenSSL's FIPS provider; without it the kernel
        // cannot be activated.
        OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
        if (fips == nullptr) {
            // The failed load leaves entries in OpenSSL's queue, which would otherwise show up in
            // a later error.
            ERR_clear_error();
            SetError(VC_ERR_FIPS_UNAVAILABLE, "FIPS provider not available");
            return VC_ERR_FIPS_UNAVAILABLE;
        }
        OSSL_PROVIDER_unload(fips);
    }
    return OPENSSL_init_ssl(0, nullptr) == 1 ? 0 : VC_ERR_SSL;
}

int vci_vuncr_done(void) {
#ifdef VUNCRYPTO_TEST_KNOBS
    NoteCall("vuncr_done");
#endif
    return 0;
}

int vci_vuncr_get_version(const VC_Version** version) {
    if (version == nullptr) return VC_ERR_ARGUMENT;
#ifdef VUNCRYPTO_TEST_KNOBS
    if (int fail = Knob("VUNCRYPTO_TEST_VERSION_FAIL", 0); fail != 0) return fail;
    if (Knob("VUNCRYPTO_TEST_VERSION_NULL", 0) != 0) {
        *version = nullptr;
        return 0;
    }
#endif
    // Built by the first call that gets here and then shared by all callers until the process
    // ends, so nobody frees it.
    static const VC_Version record = MakeVersion();
    *version = &record;
    return 0;
}

// The strings are copied into thread-local storage, so a vuncr_set_kelmdir on another thread
// cannot change them under the caller. They last until this thread's next call that finds a
// directory. If none is known, the outputs are null and the call still succeeds.
int vci_vuncr_get_kelmdir(const char** origin, const char** dir) {
    thread_local std::string t_dir;
    thread_local std::string t_origin;
    if (origin != nullptr) *origin = nullptr;
    if (dir != nullptr) *dir = nullptr;
    Directory& d = KelmDirState();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.known) return 0;
    t_dir = d.dir;
    t_origin = d.origin;
    if (origin != nullptr) *origin = t_origin.c_str();
    if (dir != nullptr) *dir = t_dir.c_str();
    return 0;
}

int vci_vuncr_set_kelmdir(const char* dir) {
    struct stat st;
    // The null and empty tests come first because strlen and stat need a string. A refused path
    // leaves the earlier directory in force.
    if (dir == nullptr || dir[0] == 0 || strlen(dir) >= 1024 || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return VC_ERR_KELMDIR;
    Directory& d = KelmDirState();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.known = true;
    d.dir = dir;
    d.origin = "vuncr_set_kelmdir()";
    return 0;
}

int vci_vuncr_config(const char* name, const char*) {
    // No configuration settings exist in this library.
    BadArgument(name != nullptr ? "vuncr_config" : "vuncr_config(NULL)");
    return VC_ERR_ARGUMENT;
}

int vci_vuncr_set_property_int(const char* name, int value) {
    // One property name is known, and it takes 0 or 1.
    if (name == nullptr || strcmp(name, kFipsProperty) != 0 || value < 0 || value > 1) return VC_ERR_ARGUMENT;
    g_fips.store(value);
    return 0;
}

int vci_vuncr_get_property_int(const char* name, int* value) {
    if (name == nullptr || value == nullptr || strcmp(name, kFipsProperty) != 0) return VC_ERR_ARGUMENT;
#ifdef VUNCRYPTO_TEST_KNOBS
    if (int fail = Knob("VUNCRYPTO_TEST_PROPERTY_FAIL", 0); fail != 0) return fail;
#endif
    *value = g_fips.load();
    return 0;
}

int vci_Vuncryptolib_RegisterTraceCallback(VC_TraceLevelCallback level, VC_TraceCallback trace) {
    // A null trace callback switches tracing off, since Trace tests it before anything else.
    g_trace_cb.store(trace);
    g_level_cb.store(level);
    return 1;
}

int vci_Vuncryptolib_SetTraceLevel(int level) {
    // This level counts while no level callback is registered; a negative value is stored as 0.
    g_trace_level.store(level < 0 ? 0 : level);
    return 1;
}

int vci_vun_create_memory_PSE(const char** pse) {
    if (pse == nullptr) return VC_ERR_ARGUMENT;
    *pse = nullptr;
    MemoryPses& m = Memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::string name = "#_MemPSE_#" + std::to_string(m.next++);
    // The PSE starts with an empty text, which LoadPse refuses until vun_load_memory_PSE has
    // filled it. The pointer handed out is the map's own key and is valid until the PSE is
    // deleted.
    auto it = m.texts.emplace(name, std::string()).first;
    *pse = it->first.c_str();
    return 0;
}

int vci_vun_delete_memory_PSE(const char* pse) {
    if (pse == nullptr) return VC_ERR_ARGUMENT;
    MemoryPses& m = Memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    // An unknown or already deleted name erases nothing and gives the not-found code.
    return m.texts.erase(pse) == 1 ? 0 : VC_ERR_PSE_NOT_FOUND;
}

int vci_vun_load_memory_PSE(const char* pse, const void* data, int length) {
    if (pse == nullptr || length < 0 || (data == nullptr && length > 0)) return VC_ERR_ARGUMENT;
    std::string text(static_cast<const char*>(data), static_cast<size_t>(length));
    // The parse is a check whose result is dropped; LoadPse parses the stored text again. As it
    // comes before the replacement, a bad text leaves the old one in place, and the code returned
    // is the one ParsePse recorded.
    if (ParsePse(text) == nullptr) return vci_th_last_error();
    MemoryPses& m = Memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = m.texts.find(pse);
    if (it == m.texts.end()) return VC_ERR_PSE_NOT_FOUND;
    it->second = std::move(text);
    return 0;
}

}  // extern "C"
