// SncPUnFrame on arbitrary peer bytes: every item it reports lies inside the
// input, and a frame read of a known type writes back to the same parts,
// byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "snc/snc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> input(data, data + size);  // exact size for ASan
    SNC_HDL_DESC desc{};
    desc.magic = SNC_HDL_MAGIC;
    SNC_BUFFER in{input.data(), input.size(), 0, input.size()};
    SNC_FRAME_INFO info{};
    if (SncPUnFrame(&desc, &in, &info) != 0) return 0;
    if (info.used < SNC_FRAME_HEADER_LEN || info.used > size) std::abort();
    for (const SNC_FRAME_ITEM& item : info.item) {
        if (item.value == nullptr) continue;
        auto* p = static_cast<unsigned char*>(item.value);
        if (p < input.data() || p + item.length > input.data() + info.used) std::abort();
    }
    if (info.type > SNC_FRAME_ERROR) return 0;
    snc_max_wrap_overhead.store(100);
    SNC_BUFFER out{};
    const SNC_FRAME_ITEM* token = info.item[SNC_FRAME_TOKEN].value ? &info.item[SNC_FRAME_TOKEN] : nullptr;
    const SNC_FRAME_ITEM* payload = info.item[SNC_FRAME_DATA].value ? &info.item[SNC_FRAME_DATA] : nullptr;
    SNC_FRAME_ITEM items[8];
    std::memcpy(items, info.item, sizeof items);
    if (SncPMakeFrame(&desc, token, payload, int(info.type), info.flags, items, &out) != 0) std::abort();
    SNC_FRAME_INFO again{};
    if (SncPUnFrame(&desc, &out, &again) != 0) std::abort();
    if (again.type != info.type || again.flags != info.flags || again.used != out.length) std::abort();
    // Every part comes back with its bytes: the token, the data and each item.
    for (size_t i = 0; i < std::size(info.item); ++i) {
        const SNC_FRAME_ITEM& was = info.item[i];
        const SNC_FRAME_ITEM& now = again.item[i];
        if ((was.value == nullptr) != (now.value == nullptr) || was.length != now.length) std::abort();
        if (was.length != 0 && std::memcmp(was.value, now.value, was.length) != 0) std::abort();
    }
    SncPFreeBuffer(&out);
    return 0;
}
