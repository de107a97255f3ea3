// LZ4 block streams over liblz4. Areas grow geometrically to the largest block
// seen and are reused: the heap copy per block would cost more than the
// compression of small blocks, and two areas in turn keep the previous block
// in place.
#include "compress/lz4_blocks.h"

#include <lz4.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

static_assert(LZ4_COMPRESSBOUND(LZ4B_MAX_BLOCK) == LZ4B_MAX_COMPRESSED);
static_assert(LZ4B_MAX_DICT == 64 * 1024);

namespace {

// Makes area hold at least n bytes; its contents need not survive. It grows
// by at least half its size (at most to limit, unless n is larger), so a
// stream of growing blocks reallocates and faults in fresh pages a few times,
// not at every larger block. (Doubling to powers of two made glibc hand back
// and map again whole megabytes for each new object.)
bool Reserve(std::unique_ptr<unsigned char[]>& area, int& size, int n, int limit) {
    if (n <= size && area) return true;
    int want = std::max({n, 1, size <= limit / 3 * 2 ? size + size / 2 : limit});
    area.reset(new (std::nothrow) unsigned char[static_cast<size_t>(want)]);
    size = area ? want : 0;
    return area != nullptr;
}

}  // namespace

Lz4BlockCompressor::Lz4BlockCompressor() {
    void* memory = std::malloc(sizeof(LZ4_stream_t));
    if (memory != nullptr) state_ = LZ4_initStream(memory, sizeof(LZ4_stream_t));
    if (state_ == nullptr) std::free(memory);
}

Lz4BlockCompressor::~Lz4BlockCompressor() { std::free(state_); }

void Lz4BlockCompressor::Restart() { LZ4_initStream(state_, sizeof(LZ4_stream_t)); }

unsigned char* Lz4BlockCompressor::InputArea(int n) {
    if (state_ == nullptr || n < 0 || n > LZ4B_MAX_BLOCK) return nullptr;
    // The other area holds the previous block; only this one may move.
    if (!Reserve(area_[index_], areaSize_[index_], n, LZ4B_MAX_BLOCK)) return nullptr;
    return area_[index_].get();
}

int Lz4BlockCompressor::Compress(int n, int capacity, const unsigned char** output) {
    if (state_ == nullptr || !area_[index_] || n < 0 || n > areaSize_[index_] || capacity < 0 ||
        capacity > LZ4B_MAX_COMPRESSED) {
        return -1;
    }
    int size = 0;
    if (Reserve(output_, outputSize_, capacity, LZ4B_MAX_COMPRESSED)) {
        size = LZ4_compress_fast_continue(static_cast<LZ4_stream_t*>(state_),
                                          reinterpret_cast<const char*>(area_[index_].get()),
                                          reinterpret_cast<char*>(output_.get()), n, capacity, 1);
    }
    if (size <= 0) {
        // The state may have taken in a block the peer never gets.
        Restart();
        return -1;
    }
    if (output != nullptr) *output = output_.get();
    index_ ^= 1;
    return size;
}

unsigned char* Lz4BlockDecompressor::InputArea(int k) {
    if (k < 0 || k > LZ4B_MAX_COMPRESSED) return nullptr;
    if (!Reserve(input_, inputSize_, k, LZ4B_MAX_COMPRESSED)) return nullptr;
    return input_.get();
}

int Lz4BlockDecompressor::Decompress(int k, int m, const unsigned char** output) {
    if (!input_ || k < 0 || k > inputSize_ || m < 0) return -1;
    // The previous output is in the other area, so this one may move.
    if (!Reserve(area_[index_], areaSize_[index_], m, LZ4B_MAX_BLOCK)) return -1;
    const unsigned char* previous = area_[index_ ^ 1].get();
    int dictSize = prevLength_ < LZ4B_MAX_DICT ? prevLength_ : LZ4B_MAX_DICT;
    const char* dict =
        dictSize > 0 ? reinterpret_cast<const char*>(previous + prevLength_ - dictSize) : nullptr;
    unsigned char* target = area_[index_].get();
    int r = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(input_.get()),
                                          reinterpret_cast<char*>(target), k, m, dict, dictSize);
    if (r < 0) return r;
    if (output != nullptr) *output = target;
    prevLength_ = r;
    index_ ^= 1;
    return r;
}
