/*
 * Allocates SNC's heap blocks and grows its byte buffers. SncPAllocBuffer gets a block from
 * SncPXAlloc, large enough for the payload and the wrap overhead known at that moment, and gives
 * up the old block only once the new one exists. A buffer must start zeroed, because its data
 * pointer is handed to free when it grows.
 */
#include <cstdlib>
#include <cstring>

#include "snc/host_bridge.h"
#include "snc/snc.h"
#include "snc/snc_internal.h"

std::atomic<size_t> snc_max_wrap_overhead{0};

namespace {

constexpr size_t kSlack = 56;
// Blocks are whole 2 KiB pages of at most 2 GiB, less 40 bytes.
constexpr size_t kPageMask = 0x7FFFF800;
constexpr size_t kBlockSpare = 40;

}  // namespace

void* SncPXAlloc(size_t size, bool clear) {
    void* p = clear ? std::calloc(1, size) : std::malloc(size);
    if (p == nullptr)
        SncPDevTraceErr("krn/snc/sncxx", __LINE__, "SncPXAlloc(size=%lu) failed!", (unsigned long)size);
    return p;
}

void SncPXFree(void** pointer) {
    if (pointer == nullptr || *pointer == nullptr) return;
    std::free(*pointer);
    *pointer = nullptr;
}

int SncPAllocBuffer(SNC_BUFFER* buffer, size_t n, bool keep) {
    size_t overhead = snc_max_wrap_overhead.load();
    // n near the top of size_t would wrap the sums below into a small block
    // that the caller then overruns.
    if (n > kPageMask || overhead > kPageMask) return SNCERR_NO_RESOURCE;
    size_t need = n + overhead + kSlack;
    if (buffer->size >= need) return 0;
    // 2143 is the slack of 56, the spare 40 and 2047 for rounding up. Without overhead, n=1952
    // gives 4095, masked to 2048, so size is 2008 and usable 1952; n=1953 gives a size of 4056.
    size_t rounded = n + overhead + 2143;
    if (rounded > kPageMask + 0x7FF) return SNCERR_NO_RESOURCE;
    size_t size = (rounded & kPageMask) - kBlockSpare;
    auto* data = static_cast<unsigned char*>(SncPXAlloc(size, false));
    if (data == nullptr) return SNCERR_NO_RESOURCE;
    if (keep && buffer->data != nullptr && buffer->length > 0)
        std::memcpy(data, buffer->data, buffer->length);
    std::free(buffer->data);
    buffer->data = data;
    buffer->size = size;
    buffer->usable = size - overhead - kSlack;
    return 0;
}

void SncPFreeBuffer(SNC_BUFFER* buffer) {
    if (buffer == nullptr) return;
    if (buffer->data != nullptr && buffer->size != 0) std::free(buffer->data);
    *buffer = SNC_BUFFER{};
}
