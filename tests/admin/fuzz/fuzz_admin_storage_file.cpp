// Arbitrary bytes as a storage file: loaded through the executor, and a
// storage that loads must write and load again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/adtl.h"
#include "support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        vuntest::TempRoot() + "/fuzz_admin_storage_" + std::to_string(getpid()) + ".txt";
    static const std::u16string name(path.begin(), path.end());
    static bool once = [] {
        AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
        std::atexit([] { std::remove(path.c_str()); });
        return true;
    }();
    (void)once;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    AdtlSetHdl(nullptr);
    AdtlFree();
    if (AdtlDeserialize(name.c_str()) != 0) return 0;
    // Written through the open-file form: the atomic replacement syncs to disk.
    f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return 0;
    const int written = AdtlISerialze(f, 1);
    std::fclose(f);
    if (written == 0 && AdtlDeserialize(name.c_str()) != 0) __builtin_trap();
    return 0;
}
