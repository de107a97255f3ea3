// The conversation slot table: slots in chunks that never move, so that
// searches may read them without the table lock while the table grows.
#include <cstdlib>
#include <new>

#include "cpic/cpic_internal.h"

std::atomic<int> conv_proto_count{0};
int cpic_curr_conv = 0;
int cpic_peak_conv = 0;

namespace {

constexpr int kChunkSlots = 256;
constexpr int kMaxChunks = (CPIC_MAX_CONV_LIMIT + kChunkSlots - 1) / kChunkSlots;
std::atomic<CONV_PROTO*> chunks[kMaxChunks];

}  // namespace

CONV_PROTO* CpicSlot(int index) {
    if (index < 0 || index >= conv_proto_count.load(std::memory_order_acquire)) return nullptr;
    return &chunks[index / kChunkSlots].load(std::memory_order_acquire)[index % kChunkSlots];
}

namespace {

template <class Copy>
int ForEachSlot(Copy copy) {
    int n = conv_proto_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) copy(CpicSlot(i));
    return 0;
}

}  // namespace

int STIChangeTraceAll() {
    return ForEachSlot([](CONV_PROTO* s) {
        s->trace_level = cpic_tl.load();
        s->trace_file = cpic_tf.load();
    });
}

int STIChangeTraceLevelAll() {
    return ForEachSlot([](CONV_PROTO* s) { s->trace_level = cpic_tl.load(); });
}

int STIChangeTraceFileAll() {
    ct_level = cpic_tl.load();
    return ForEachSlot([](CONV_PROTO* s) { s->trace_file = cpic_tf.load(); });
}
