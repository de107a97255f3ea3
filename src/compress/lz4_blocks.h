// LZ4 block streams: each block is compressed with the previous block as its
// dictionary and decompressed with the end of the previous output as its
// dictionary (at most the last 65,536 bytes). The block format is liblz4's;
// these classes keep the state between blocks and own their buffers.
//
// One object belongs to one caller at a time; distinct objects may be used
// from different threads.
#pragma once

#include <cstddef>
#include <memory>

constexpr int LZ4B_MAX_BLOCK = 1048576;       // largest input block
constexpr int LZ4B_MAX_COMPRESSED = 1052704;  // LZ4_compressBound(LZ4B_MAX_BLOCK)
constexpr int LZ4B_MAX_DICT = 65536;

// Compression side. Blocks are read from two input areas in turn, so the
// previous block stays unchanged at its address while the next is filled.
class Lz4BlockCompressor {
public:
    Lz4BlockCompressor();
    ~Lz4BlockCompressor();
    Lz4BlockCompressor(const Lz4BlockCompressor&) = delete;
    Lz4BlockCompressor& operator=(const Lz4BlockCompressor&) = delete;

    // False when the stream state could not be allocated.
    bool ok() const { return state_ != nullptr; }
    // The area the next block goes into: 0 or 1. It changes only after a
    // block compressed successfully.
    int index() const { return index_; }

    // Room for a next block of n bytes (0 <= n <= LZ4B_MAX_BLOCK) in the
    // area of index(); null when n is out of range or memory cannot be had.
    // The caller fills it and calls Compress with the same n.
    unsigned char* InputArea(int n);

    // Compresses the n bytes last put into InputArea(n), writing at most
    // capacity bytes. Returns the compressed size, sets *output to them
    // (valid until the next call) and flips index(); or -1 (n or capacity
    // out of range, no memory, or the output did not fit): then nothing of
    // the attempt remains and the stream starts afresh, so the next block
    // depends on no earlier one.
    int Compress(int n, int capacity, const unsigned char** output);

private:
    void Restart();

    void* state_ = nullptr;
    std::unique_ptr<unsigned char[]> area_[2];
    int areaSize_[2] = {0, 0};
    std::unique_ptr<unsigned char[]> output_;
    int outputSize_ = 0;
    int index_ = 0;
};

// Decompression side. Outputs go to two areas in turn; the previous block's
// output is the dictionary of the next.
class Lz4BlockDecompressor {
public:
    Lz4BlockDecompressor() = default;
    Lz4BlockDecompressor(const Lz4BlockDecompressor&) = delete;
    Lz4BlockDecompressor& operator=(const Lz4BlockDecompressor&) = delete;

    // The output area of the next block: 0 or 1, flipped by each success.
    int index() const { return index_; }

    // Room for a compressed block of k bytes (0 <= k <= LZ4B_MAX_COMPRESSED);
    // null when k is out of range or memory cannot be had.
    unsigned char* InputArea(int k);

    // Decodes the k bytes last put into InputArea(k) into at most m bytes,
    // never reading or writing outside its areas (untrusted input). On
    // success returns the decoded size r, sets *output to the r bytes (valid
    // until the next call), makes them the next dictionary and flips index().
    // Otherwise returns a negative value (-1 also for k or m out of range or
    // no memory) and keeps the previous output and index(), so the block can
    // be retried.
    int Decompress(int k, int m, const unsigned char** output);

private:
    std::unique_ptr<unsigned char[]> input_;
    int inputSize_ = 0;
    std::unique_ptr<unsigned char[]> area_[2];
    int areaSize_[2] = {0, 0};
    int prevLength_ = 0;  // bytes of the previous output in area_[1 - index_]
    int index_ = 0;
};
