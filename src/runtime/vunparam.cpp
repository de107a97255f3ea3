// Profile parameters from the environment.
#include "runtime/vunparam.h"

#include <mutex>

#include "runtime/u16env.h"
#include "runtime/u16string.h"

namespace {

// Answers parameter lookups from environment variables and keeps the process's argument vector,
// which vunargv replaces and vunargrem hands out under one mutex. The remaining parameter calls
// give fixed answers and touch no state. vunsystem and ComposeDsSpec write only to the caller's
// buffer and share nothing with the store.
VUN_UTF16 g_unknown[] = u"$0_unknown";
VUN_UTF16* g_defaultArgv[] = {g_unknown, nullptr};

struct ArgStore {
    std::mutex mutex;
    int argc = 1;
    VUN_UTF16** argv = g_defaultArgv;
};

ArgStore& store() {
    // Never deleted, so the store stays usable for code that runs during static destruction.
    static auto* s = new ArgStore;
    return *s;
}

}  // namespace

const VUN_UTF16* vungparam(const VUN_UTF16* name) {
    if (!name) return nullptr;
    VUN_UTF16 buf[100];
    // A longer name would be cut and read another variable.
    if (strnlenU16(name, 100) > 99) return nullptr;
    strcpy_sU16(buf, 100, name);
    for (VUN_UTF16* p = buf; *p; ++p)
        if (*p == u'/') *p = u'_';
    return getenvU16(buf);
}

const VUN_UTF16* vungdefparam(const VUN_UTF16*) { return nullptr; }

void vungfparam(const VUN_UTF16*, void** o1, void** o2, void** o3, void** o4, void** o5, unsigned char* o6,
                void** o7, void** o8, void** o9, void** o10, unsigned char* o11, void** o12) {
    // o6 and o11 point to single bytes; a null pointer stored there would overrun them.
    for (void** o : {o1, o2, o3, o4, o5, o7, o8, o9, o10, o12})
        if (o) *o = nullptr;
    if (o6) *o6 = 0;
    if (o11) *o11 = 0;
}

void vungaparam() {}
void vungsparam(void*) {}
int vungnparam(void*, void*, void*) { return 0; }
int vungnparam_usub(void*, void*, void*) { return 0; }
void vunpardem() {}
unsigned char is_vunparam_initialized() { return 1; }
int vunparam_get_parameter_origin(const VUN_UTF16*) { return -1; }

void vunargv(int argc, VUN_UTF16** argv) {
    // Count and vector change together, so vunargrem cannot pair one call's count with another's
    // vector.
    std::lock_guard<std::mutex> lock(store().mutex);
    store().argc = argc;
    store().argv = argv;
}

void vunargrem(int* argc, VUN_UTF16*** argv) {
    std::lock_guard<std::mutex> lock(store().mutex);
    if (argc) *argc = store().argc;
    if (argv) *argv = store().argv;
}

void vunsystem(VUN_UTF16* buf) {
    if (!buf) return;
    const VUN_UTF16* v = getenvU16(u"VUNSYSTEM");
    if (v && v[0]) {
        buf[0] = v[0];
        buf[1] = v[1];
    } else {
        buf[0] = u'0';
        buf[1] = u'0';
    }
}

int ComposeDsSpec(const VUN_UTF16* dir, const VUN_UTF16* file, const VUN_UTF16* platform, VUN_UTF16* out,
                  int outSize) {
    if (!dir || !file || !out || outSize <= 0) return -1;
    const VUN_UTF16* sep = platform && strcmpU16(platform, u"VUNonNT") == 0 ? u"\\" : u"/";
    size_t size = static_cast<size_t>(outSize);
    out[0] = 0;
    // Units for dir, separator, file and terminator: "/usr" and "a.txt" need 4 + 1 + 5 + 1 = 11,
    // so an outSize of 10 gives -1.
    if (strlenU16(dir) + 1 + strlenU16(file) + 1 > size) return -1;
    strcpy_sU16(out, size, dir);
    strcat_sU16(out, size, sep);
    strcat_sU16(out, size, file);
    return 0;
}
