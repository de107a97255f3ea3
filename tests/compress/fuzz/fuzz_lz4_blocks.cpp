// Fuzz targets for the LZ4 block streams, checked against liblz4 called
// directly with the dictionary kept by hand, one per mode
// (support/fuzz/fuzz_mode.h):
//   1 decompression of arbitrary blocks with arbitrary k and m,
//   2 compression of arbitrary blocks with arbitrary output capacities.
// Records: two bytes of length (k or n), two of m or capacity, the block.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/lz4_blocks.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Record {
    int length;
    int limit;
    const unsigned char* data;
};

// Splits the input into records; lengths are cut to what is left.
std::vector<Record> Records(const uint8_t* p, size_t n) {
    std::vector<Record> out;
    while (n >= 4 && out.size() < 64) {
        int length = p[0] | p[1] << 8;
        int limit = p[2] | p[3] << 8;
        p += 4;
        n -= 4;
        length = static_cast<int>(std::min<size_t>(static_cast<size_t>(length), n));
        out.push_back({length, limit, p});
        p += length;
        n -= static_cast<size_t>(length);
    }
    return out;
}

// What liblz4 gives with the last 64 KiB of the previous output as dictionary.
int Reference(const Record& r, int m, const Bytes& prev, Bytes* out) {
    out->assign(static_cast<size_t>(m) + 1, 0);
    size_t d = std::min<size_t>(prev.size(), LZ4B_MAX_DICT);
    return LZ4_decompress_safe_usingDict(
        reinterpret_cast<const char*>(r.data), reinterpret_cast<char*>(out->data()), r.length, m,
        reinterpret_cast<const char*>(prev.data() + prev.size() - d), static_cast<int>(d));
}

void Decompression(const std::vector<Record>& records) {
    Lz4BlockDecompressor ours;
    Bytes prev;
    for (const Record& r : records) {
        int m = r.limit & 0x3FFF;  // up to 16,383: several blocks stay cheap
        unsigned char* in = ours.InputArea(r.length);
        if (in == nullptr) abort();
        std::memcpy(in, r.data, static_cast<size_t>(r.length));
        int index = ours.index();
        const unsigned char* data = nullptr;
        int got = ours.Decompress(r.length, m, &data);
        Bytes want;
        int expect = Reference(r, m, prev, &want);
        if (got != expect) abort();
        if (got < 0) {
            if (ours.index() != index) abort();
            continue;
        }
        if (ours.index() == index || std::memcmp(data, want.data(), static_cast<size_t>(got)) != 0) abort();
        prev.assign(want.begin(), want.begin() + got);
    }
}

void Compression(const std::vector<Record>& records) {
    Lz4BlockCompressor ours;
    if (!ours.ok()) abort();
    Bytes prev;  // the decoder's view: reset when a block fails
    for (const Record& r : records) {
        int capacity = std::min(r.limit, LZ4_compressBound(r.length));
        unsigned char* in = ours.InputArea(r.length);
        if (in == nullptr) abort();
        std::memcpy(in, r.data, static_cast<size_t>(r.length));
        const unsigned char* block = nullptr;
        int size = ours.Compress(r.length, capacity, &block);
        if (size < 0) {
            prev.clear();
            continue;
        }
        if (size > capacity) abort();
        Bytes back(static_cast<size_t>(r.length) + 1);
        size_t d = std::min<size_t>(prev.size(), LZ4B_MAX_DICT);
        int n = LZ4_decompress_safe_usingDict(
            reinterpret_cast<const char*>(block), reinterpret_cast<char*>(back.data()), size, r.length,
            reinterpret_cast<const char*>(prev.data() + prev.size() - d), static_cast<int>(d));
        if (n != r.length || std::memcmp(back.data(), r.data, static_cast<size_t>(n)) != 0) abort();
        prev.assign(r.data, r.data + r.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Record> records = Records(data, size);
    if (vunfuzz::Mode(2) == 1)
        Decompression(records);
    else
        Compression(records);
    return 0;
}
