// Second oracle of the LZ4 glue tests: decodes a frame of dependent blocks
// (7-byte header, little-endian block sizes, top bit for a stored block, zero
// end mark) with liblz4's LZ4_decompress_safe_usingDict, the last 64 KiB of
// the previous block as dictionary, and compares it with the original.
//   lz4_block_check FRAME ORIGINAL BLOCK_SIZE   exit 0 when equal
#include <lz4.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<char> Read(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

unsigned Le(const std::vector<char>& b, size_t p) {
    unsigned v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[p + static_cast<size_t>(i)]);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lz4_block_check FRAME ORIGINAL BLOCK_SIZE\n");
        return 2;
    }
    std::vector<char> frame = Read(argv[1]);
    std::vector<char> original = Read(argv[2]);
    int blockSize = std::atoi(argv[3]);
    std::vector<char> out;
    size_t prevStart = 0;  // the previous block's output is out[prevStart, end)
    size_t pos = 7;
    for (int block = 0;; ++block) {
        if (pos + 4 > frame.size()) return std::fprintf(stderr, "frame cut at block %d\n", block), 1;
        unsigned size = Le(frame, pos);
        pos += 4;
        if (size == 0) break;
        size_t n = size & 0x7FFFFFFFu;
        if (pos + n > frame.size()) return std::fprintf(stderr, "block %d cut\n", block), 1;
        size_t start = out.size();
        if (size & 0x80000000u) {
            out.insert(out.end(), frame.begin() + static_cast<long>(pos),
                       frame.begin() + static_cast<long>(pos + n));
        } else {
            size_t prevLen = start - prevStart;
            size_t d = std::min<size_t>(prevLen, 65536);
            std::vector<char> dict(out.begin() + static_cast<long>(start - d), out.end());
            out.resize(start + static_cast<size_t>(blockSize));
            int r = LZ4_decompress_safe_usingDict(frame.data() + pos, out.data() + start, static_cast<int>(n),
                                                  blockSize, dict.data(), static_cast<int>(d));
            if (r < 0) return std::fprintf(stderr, "block %d: %d\n", block, r), 1;
            out.resize(start + static_cast<size_t>(r));
        }
        prevStart = start;
        pos += n;
    }
    if (out != original)
        return std::fprintf(stderr, "decoded %zu bytes differ from the original\n", out.size()), 1;
    std::printf("%zu bytes equal\n", out.size());
    return 0;
}
