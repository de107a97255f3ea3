// Any bytes as group records: the first byte is the value length (ttotlen),
// the rest raw 120-byte entries, read into each of the three list kinds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lg/lg_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int ttotlen = data[0];
    const size_t n = (size - 1) / sizeof(LG_TEXT_ENTRY);
    std::vector<LG_TEXT_ENTRY> entries(n);
    if (n > 0) std::memcpy(entries.data(), data + 1, n * sizeof(LG_TEXT_ENTRY));
    for (LG_LIST_KIND kind : {LG_KIND_CL, LG_KIND_LB, LG_KIND_SNC}) {
        void* list = nullptr;
        int count = 0;
        const int rc = LgIBuildList(kind, entries.data(), static_cast<int>(n), ttotlen, &list, &count);
        if (rc != 0 && rc != LGEINTERN) __builtin_trap();
        if (count < 0 || static_cast<size_t>(count) > n) __builtin_trap();
        // Every text handed out is terminated within its field.
        for (int i = 0; i < count; ++i) {
            const LG_CLLIST* cl = kind == LG_KIND_LB   ? nullptr
                                  : kind == LG_KIND_CL ? static_cast<LG_CLLIST*>(list) + i
                                                       : static_cast<LG_CLLIST_SNC*>(list) + i;
            const VUN_UTF16* group = cl != nullptr ? cl->group : static_cast<LG_LIST*>(list)[i].group;
            const VUN_UTF16* addr = cl != nullptr ? cl->addr : static_cast<LG_LIST*>(list)[i].addr;
            const VUN_UTF16* serv = cl != nullptr ? cl->serv : static_cast<LG_LIST*>(list)[i].serv;
            const VUN_UTF16* rel = cl != nullptr ? cl->release : static_cast<LG_LIST*>(list)[i].release;
            if (group[LG_GROUP_LEN - 1] != 0 || addr[LG_ADDR_LEN - 1] != 0 || serv[LG_SERV_LEN - 1] != 0 ||
                rel[LG_REL_LEN - 1] != 0)
                __builtin_trap();
        }
    }
    return 0;
}
