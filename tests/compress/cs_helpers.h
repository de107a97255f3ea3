// Helpers shared by the compression tests: driving streams in chunks, the
// zlib recipes for our LZH streams, sample data and running real programs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/cs_internal.h"
#include "support/temp_dir.h"

namespace cstest {

using Bytes = std::vector<unsigned char>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Text-like data: words from a small vocabulary, with numbers, so matches are plentiful.
inline Bytes TextData(size_t n, unsigned seed = 1) {
    static const char* words[] = {"the ",    "stream ", "handle ", "window ", "block ",  "of ",     "and ",
                                  "record ", "value ",  "\n",      "field ",  "server ", "client ", "0042 "};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const char* w = words[rng() % 14];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng() % 17 == 0) {
            std::string num = std::to_string(rng() % 100000);
            out.insert(out.end(), num.begin(), num.end());
        }
    }
    out.resize(n);
    return out;
}

inline Bytes RandomData(size_t n, unsigned seed = 2) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// Mostly zeros with sparse noise.
inline Bytes ZeroHeavy(size_t n, unsigned seed = 3) {
    std::mt19937 rng(seed);
    Bytes out(n, 0);
    for (size_t i = 0; i < n; i += 1 + rng() % 700) out[i] = static_cast<unsigned char>(rng());
    return out;
}

struct Handle {
    int h = -1;
    Handle() { EXPECT_EQ(CsRGetHandle(&h), 0); }
    ~Handle() { CsRCloseHandle(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Compresses data in one stream; inChunk/outChunk 0 mean "all at once".
inline Bytes Compress(const Bytes& data, int options, size_t inChunk = 0, size_t outChunk = 0,
                      int* finalRc = nullptr) {
    Handle h;
    Bytes out;
    size_t outSize = outChunk ? outChunk : data.size() + data.size() / 2 + 4096;
    Bytes buf(std::max<size_t>(outSize, 8));
    size_t pos = 0;
    int rc = 0;
    bool first = true;
    for (int guard = 0; guard < 50000000; guard++) {
        size_t n = inChunk ? std::min(inChunk, data.size() - pos) : data.size() - pos;
        int rd = 0, wr = 0;
        rc = CsRCompress(h.h, static_cast<int>(data.size()), data.data() + pos, static_cast<int>(n),
                         buf.data(), static_cast<int>(first ? std::max<size_t>(outSize, 8) : outSize),
                         first ? options | CS_INIT : 0, &rd, &wr);
        first = false;
        if (rc < 0) break;
        pos += static_cast<size_t>(rd);
        out.insert(out.end(), buf.begin(), buf.begin() + wr);
        if (rc == CS_END_OF_STREAM) break;
    }
    if (finalRc) *finalRc = rc;
    EXPECT_EQ(rc, CS_END_OF_STREAM);
    return out;
}

struct DecodeResult {
    int rc = 0;
    Bytes data;
};

// Decompresses a whole stream with the given chunk sizes (0: all at once).
inline DecodeResult Decompress(const Bytes& stream, size_t inChunk = 0, size_t outChunk = 0) {
    Handle h;
    DecodeResult r;
    if (stream.size() < 8) {
        int rd, wr;
        r.rc =
            CsRDecompress(h.h, stream.data(), static_cast<int>(stream.size()), nullptr, 0, CS_INIT, &rd, &wr);
        return r;
    }
    int rc = CsRInitDecompress(h.h, stream.data());
    if (rc < 0) {
        r.rc = rc;
        return r;
    }
    size_t pos = 8;
    size_t outSize = outChunk ? outChunk : 1 << 20;
    Bytes buf(outSize);
    int idle = 0;
    for (;;) {
        size_t n = inChunk ? std::min(inChunk, stream.size() - pos) : stream.size() - pos;
        int rd = 0, wr = 0;
        rc = CsRDecompress(h.h, stream.data() + pos, static_cast<int>(n), buf.data(),
                           static_cast<int>(outSize), 0, &rd, &wr);
        if (rc < 0) break;
        // A call never reports more than it was given.
        EXPECT_LE(rd, static_cast<int>(n));
        EXPECT_LE(wr, static_cast<int>(outSize));
        pos += static_cast<size_t>(rd);
        r.data.insert(r.data.end(), buf.begin(), buf.begin() + wr);
        if (rc == CS_END_OF_STREAM) break;
        idle = (rd == 0 && wr == 0) ? idle + 1 : 0;
        if (idle > 3) break;
    }
    r.rc = rc;
    return r;
}

// Our LZH stream through zlib: skip the header and the preamble bits, then raw inflate.
inline bool ZlibInflateLzh(const Bytes& stream, Bytes* out, size_t* unused = nullptr) {
    if (stream.size() < 9) return false;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    unsigned b0 = stream[8];
    int skip = 2 + static_cast<int>(b0 & 3);
    inflatePrime(&z, 8 - skip, static_cast<int>(b0 >> skip));
    out->assign(static_cast<size_t>(CsReadLen(stream.data())) + 64, 0);
    z.next_in = const_cast<Bytef*>(stream.data() + 9);
    z.avail_in = static_cast<uInt>(stream.size() - 9);
    z.next_out = out->data();
    z.avail_out = static_cast<uInt>(out->size());
    int rc = inflate(&z, Z_FINISH);
    out->resize(z.total_out);
    if (unused) *unused = z.avail_in;
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// A zlib-made stream in our LZH format: preamble of count n, raw deflate, a zero byte, our header.
inline Bytes ZlibMakeLzh(const Bytes& data, int level, int strategy, int n, int flush = Z_FINISH) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -14, 7, strategy), Z_OK);
    deflatePrime(&z, 2, n);
    if (n) deflatePrime(&z, n, 0x5 & ((1 << n) - 1));
    Bytes body(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = body.data();
    z.avail_out = static_cast<uInt>(body.size());
    if (flush != Z_FINISH) {
        z.avail_in = static_cast<uInt>(data.size() / 2);
        deflate(&z, flush);
        z.avail_in += static_cast<uInt>(data.size() - data.size() / 2);
    }
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    body.resize(z.total_out);
    deflateEnd(&z);
    Bytes s(8);
    CsRSetHead(s.data(), static_cast<int>(data.size()), 0x12, level < 1 ? 1 : level);
    s.insert(s.end(), body.begin(), body.end());
    s.push_back(0);
    return s;
}

// The register block mode writes after the first n bytes: the complement of zlib's CRC-32.
inline uint32_t RegisterOf(const Bytes& b, size_t n) {
    return ~static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(n)));
}

// A block-mode stream taken apart by the block layout, each prefix and the
// trailer checked with zlib's crc32.
struct Unframed {
    Bytes stream;  // header + codec bytes
    std::vector<size_t> blockLens;
    bool ok = false;
};

inline Unframed Deframe(const Bytes& s, const Bytes& original) {
    Unframed u;
    u.stream.assign(s.begin(), s.begin() + 8);
    uint32_t crc = ~static_cast<uint32_t>(crc32(0, s.data(), 8));
    size_t pos = 8;
    while (s.size() - pos > 8) {
        uint32_t len = static_cast<uint32_t>(CsReadLen(&s[pos]));
        uint32_t want = static_cast<uint32_t>(CsReadLen(&s[pos + 4]));
        if (len == 0 || pos + 8 + len > s.size()) return u;
        crc = ~static_cast<uint32_t>(crc32(~crc, &s[pos + 8], len));
        if (crc != want) return u;
        u.stream.insert(u.stream.end(), s.begin() + static_cast<long>(pos) + 8,
                        s.begin() + static_cast<long>(pos + 8 + len));
        u.blockLens.push_back(len);
        pos += 8 + len;
    }
    if (s.size() - pos != 8) return u;
    u.ok = static_cast<size_t>(CsReadLen(&s[pos])) == original.size() &&
           static_cast<uint32_t>(CsReadLen(&s[pos + 4])) == RegisterOf(original, original.size());
    return u;
}

// Frames header and codec bytes in blocks of the given lengths, with prefixes
// and trailer from zlib's crc32: a stream whose codec bytes a test altered
// still passes every CRC check.
inline Bytes Reframe(const Unframed& u, const Bytes& original) {
    Bytes s(u.stream.begin(), u.stream.begin() + 8);
    size_t pos = 8;
    for (size_t len : u.blockLens) {
        unsigned char prefix[8];
        CsWriteLen(prefix, static_cast<int>(len));
        CsWriteLen(prefix + 4, static_cast<int>(RegisterOf(u.stream, pos + len)));
        s.insert(s.end(), prefix, prefix + 8);
        s.insert(s.end(), u.stream.begin() + static_cast<long>(pos),
                 u.stream.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    unsigned char trailer[8];
    CsWriteLen(trailer, static_cast<int>(original.size()));
    CsWriteLen(trailer + 4, static_cast<int>(RegisterOf(original, original.size())));
    s.insert(s.end(), trailer, trailer + 8);
    return s;
}

// The process's folder for the tests' files, removed at its exit.
inline std::string TempDir() {
    static vuntest::TempDir dir("cstest");
    return dir.path().empty() ? vuntest::TempRoot() : dir.path();
}

inline void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a shell command; its exit status.
inline int RunCmd(const std::string& cmd) { return std::system(cmd.c_str()); }

// Deflate bits written from the format's tables, for hand-made streams.
struct BitWriter {
    Bytes bytes;
    unsigned acc = 0;
    int n = 0;
    void Bits(unsigned v, int len) {
        for (int i = 0; i < len; i++) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                bytes.push_back(static_cast<unsigned char>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    // Huffman codes go most significant bit first.
    void Code(unsigned code, int len) {
        for (int i = len - 1; i >= 0; i--) Bits((code >> i) & 1u, 1);
    }
    void FixedLit(unsigned v) {
        if (v < 144)
            Code(0x30 + v, 8);
        else if (v < 256)
            Code(0x190 + v - 144, 9);
        else if (v < 280)
            Code(v - 256, 7);
        else
            Code(0xC0 + v - 280, 8);
    }
    // A match with fixed codes; only the length codes the tests use.
    void FixedMatch(unsigned len, unsigned dist) {
        static const unsigned base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const int extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        int c = 28;
        while (base[c] > len) c--;
        FixedLit(257 + static_cast<unsigned>(c));
        Bits(len - base[c], extra[c]);
        static const unsigned dbase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        int d = 29;
        while (dbase[d] > dist) d--;
        Code(static_cast<unsigned>(d), 5);
        Bits(dist - dbase[d], d < 4 ? 0 : d / 2 - 1);
    }
    Bytes Finish() {
        if (n) bytes.push_back(static_cast<unsigned char>(acc));
        acc = 0;
        n = 0;
        return bytes;
    }
};

// Header + body, with the data bits behind a preamble of count 0.
inline Bytes LzhStream(int origLen, BitWriter w, bool zeroByte = true) {
    Bytes s(8);
    CsRSetHead(s.data(), origLen, 0x12, 2);
    Bytes body = w.Finish();
    s.insert(s.end(), body.begin(), body.end());
    if (zeroByte) s.push_back(0);
    return s;
}

}  // namespace cstest
