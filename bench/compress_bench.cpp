// Compression throughput and size, each measured beside its anchor in the
// same run: LZH against zlib raw deflate/inflate (16 KB window, memLevel 7),
// the main road's chunk sizes against one call, LZC against compress(1) on a
// file, CRC-32 against zlib's crc32, LZ4 block streams against liblz4 called
// directly with two reused buffers. Compare bytes_per_second and the "size"
// counters of neighbouring rows.
//
// Ours / anchor, time per run, one core, medians of three in one run on a
// loaded machine (load 10-12 on 8 cores), after the decoder's fast loop and
// the carry-less-multiply CRC; before: a quiet run of the earlier code.
//   LZH decompression / inflate   text  binary  records  random  zeros
//     3 MiB streams, before       1.46  1.45    2.02     1.34    -
//     3 MiB streams, after        0.89  0.89    0.74     0.93    0.03
//     4 KiB streams, after        1.28  1.00    0.70     0.91    0.21
//       (instructions under callgrind: 1.15  0.99  1.04  0.90  0.55)
//   then packed table entries (base and extra bits in the entry, literals
//   told by one compare), tables built by doubling, a one-chunk match path;
//   CPU time, medians of three, load 12-15:
//     3 MiB streams               0.63  0.88    0.66     0.86    0.02
//     4 KiB streams               0.94  0.84    0.65     0.82    0.23
//       (instructions under callgrind: 0.96  0.86  0.88  0.75  0.49)
//   CRC-32 / crc32: 1 MiB 0.25, 64 KiB 0.30, 16 bytes 0.32 (before 2.6 on 1 MiB)
//   LZH compression / zlib tuned to the same row (levels 1-3: zlib's lazy
//   matcher at level 4 with our row), after; before (quiet run): level 6
//   1.45 1.07 1.41, level 9 1.25 1.02 1.14 on text, binary, records
//     level 1                    0.76  0.88    0.77     0.99    0.91
//     level 2                    0.93  0.89    0.87     0.96    1.01
//     level 6                    0.97  0.93    0.86     1.05    0.96
//     level 9                    0.91  1.03    1.00     1.00    1.06
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <lz4.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/cs_internal.h"
#include "compress/lz4_blocks.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kCorpusSize = 3 << 20;

void AppendFile(const std::string& path, Bytes* out, size_t limit) {
    std::ifstream f(path, std::ios::binary);
    char buf[65536];
    while (out->size() < limit && f.read(buf, sizeof buf).gcount() > 0) {
        out->insert(out->end(), buf, buf + f.gcount());
    }
}

// Text: system headers one after another.
void CollectHeaders(const std::string& dir, Bytes* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (out->size() >= kCorpusSize) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            CollectHeaders(path, out);
        } else if (name.size() > 2 && name.substr(name.size() - 2) == ".h") {
            AppendFile(path, out, kCorpusSize);
        }
    }
    closedir(d);
}

const Bytes& Corpus(int kind) {
    static Bytes corpora[5];
    Bytes& c = corpora[kind];
    if (!c.empty()) return c;
    std::mt19937 rng(kind);
    switch (kind) {
        case 0:
            CollectHeaders("/usr/include", &c);
            break;
        case 1:
            AppendFile("/usr/lib/x86_64-linux-gnu/libstdc++.so.6", &c, kCorpusSize);
            break;
        case 2:
            // Blank-padded fixed-width records.
            while (c.size() < kCorpusSize) {
                char rec[129];
                std::snprintf(rec, sizeof rec, "%-10u%-30s%-20s%12u%-56s",
                              static_cast<unsigned>(rng() % 100000), rng() % 2 ? "CUSTOMER" : "SUPPLIER",
                              rng() % 3 ? "OPEN" : "CLOSED", static_cast<unsigned>(rng() % 1000000), "");
                c.insert(c.end(), rec, rec + 128);
            }
            break;
        case 3:
            c.resize(kCorpusSize);
            for (auto& b : c) b = static_cast<unsigned char>(rng());
            break;
        default:
            c.assign(kCorpusSize, 0);
    }
    c.resize(std::min(c.size(), kCorpusSize));
    return c;
}

const char* kCorpusNames[] = {"text", "binary", "records", "random", "zeros"};

// Our stream in calls of inChunk/outChunk bytes (0: one call).
Bytes OurCompress(const Bytes& in, int options, size_t inChunk = 0, size_t outChunk = 0) {
    int h;
    CsRGetHandle(&h);
    Bytes out;
    out.reserve(in.size() + in.size() / 8 + 4096);
    size_t outSize = outChunk ? outChunk : in.size() + in.size() / 8 + 4096;
    Bytes buf(std::max<size_t>(outSize, 8));
    size_t pos = 0;
    int rd, wr, rc;
    bool first = true;
    do {
        size_t n = inChunk ? std::min(inChunk, in.size() - pos) : in.size() - pos;
        rc = CsRCompress(h, static_cast<int>(in.size()), in.data() + pos, static_cast<int>(n), buf.data(),
                         static_cast<int>(std::max<size_t>(outSize, 8)), first ? options | CS_INIT : 0, &rd,
                         &wr);
        first = false;
        pos += static_cast<size_t>(rd);
        out.insert(out.end(), buf.begin(), buf.begin() + wr);
    } while (rc != CS_END_OF_STREAM && rc >= 0);
    CsRCloseHandle(h);
    return out;
}

size_t OurDecompress(const Bytes& s, Bytes* out, size_t inChunk = 0, size_t outChunk = 0) {
    int h;
    CsRGetHandle(&h);
    CsRInitDecompress(h, s.data());
    size_t pos = 8, total = 0;
    size_t outSize = outChunk ? outChunk : out->size();
    int rd, wr, rc;
    do {
        size_t n = inChunk ? std::min(inChunk, s.size() - pos) : s.size() - pos;
        rc = CsRDecompress(h, s.data() + pos, static_cast<int>(n), out->data() + (outChunk ? 0 : total),
                           static_cast<int>(outChunk ? outSize : out->size() - total), 0, &rd, &wr);
        pos += static_cast<size_t>(rd);
        total += static_cast<size_t>(wr);
    } while (rc != CS_END_OF_STREAM && rc >= 0);
    CsRCloseHandle(h);
    return total;
}

Bytes ZlibDeflate(const Bytes& in, int level, bool tuned) {
    z_stream z{};
    // Tuned rows run zlib's lazy matcher (its levels 4 to 9), as every level of ours does.
    deflateInit2(&z, tuned && level < 4 ? 4 : level, Z_DEFLATED, -14, 7, Z_DEFAULT_STRATEGY);
    if (tuned) {
        // Our ConfigTab row for the level.
        static const int good[] = {0, 4, 6, 8, 8, 8, 8, 8, 32, 32};
        static const int lazy[] = {0, 4, 8, 16, 32, 64, 128, 128, 258, 258};
        static const int chain[] = {0, 16, 16, 32, 64, 128, 256, 512, 1024, 4096};
        deflateTune(&z, good[level], lazy[level], 258, chain[level]);
    }
    Bytes out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void BM_LzhCompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    int level = static_cast<int>(state.range(1));
    size_t size = 0;
    for (auto _ : state) size = OurCompress(in, CS_ALGORITHM_LZH | (level << 4)).size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(size);
    state.SetLabel(kCorpusNames[state.range(0)]);
}

// Anchor: zlib raw deflate at the same level, and a second row tuned to our table.
void BM_ZlibDeflate(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    int level = static_cast<int>(state.range(1));
    bool tuned = state.range(2) != 0;
    size_t size = 0;
    for (auto _ : state) size = ZlibDeflate(in, level, tuned).size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(size);
    state.SetLabel(std::string(kCorpusNames[state.range(0)]) + (tuned ? " tuned" : ""));
}

void LevelArgs(benchmark::internal::Benchmark* b, bool tunedToo) {
    for (int corpus = 0; corpus < 5; corpus++) {
        for (int level : {1, 2, 6, 9}) {
            if (tunedToo) {
                b->Args({corpus, level, 0});
                b->Args({corpus, level, 1});
            } else {
                b->Args({corpus, level});
            }
        }
    }
}

BENCHMARK(BM_LzhCompress)->Apply([](auto* b) { LevelArgs(b, false); }) -> Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate)->Apply([](auto* b) { LevelArgs(b, true); }) -> Unit(benchmark::kMillisecond);

void BM_LzhDecompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, 0x22);
    Bytes out(in.size());
    for (auto _ : state) benchmark::DoNotOptimize(OurDecompress(s, &out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

// Our LZH stream s through zlib's inflate: the head and the preamble's
// first bits are skipped by priming.
void InflateOurs(z_stream* z, Bytes& s, Bytes* out) {
    int skip = 2 + (s[8] & 3);
    inflatePrime(z, 8 - skip, s[8] >> skip);
    z->next_in = s.data() + 9;
    z->avail_in = static_cast<uInt>(s.size() - 9);
    z->next_out = out->data();
    z->avail_out = static_cast<uInt>(out->size());
    inflate(z, Z_FINISH);
}

// Anchor: zlib inflate of the same stream.
void BM_ZlibInflate(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, 0x22);
    Bytes out(in.size() + 64);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        InflateOurs(&z, s, &out);
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

BENCHMARK(BM_LzhDecompress)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Small streams: 4 KiB of each corpus, as one remote call's table often is.
Bytes Prefix4k(int corpus) {
    const Bytes& in = Corpus(corpus);
    return Bytes(in.begin(), in.begin() + 4096);
}

void BM_LzhDecompress4k(benchmark::State& state) {
    const Bytes in = Prefix4k(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, 0x22);
    Bytes out(in.size());
    // One handle for every stream, as zlib's anchor keeps its z_stream.
    int h;
    CsRGetHandle(&h);
    for (auto _ : state) {
        int rd, wr;
        CsRInitDecompress(h, s.data());
        benchmark::DoNotOptimize(CsRDecompress(h, s.data() + 8, static_cast<int>(s.size() - 8), out.data(),
                                               static_cast<int>(out.size()), 0, &rd, &wr));
    }
    CsRCloseHandle(h);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

void BM_ZlibInflate4k(benchmark::State& state) {
    const Bytes in = Prefix4k(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, 0x22);
    Bytes out(in.size() + 64);
    z_stream z{};
    inflateInit2(&z, -15);
    for (auto _ : state) {
        inflateReset(&z);
        InflateOurs(&z, s, &out);
    }
    inflateEnd(&z);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

BENCHMARK(BM_LzhDecompress4k)->DenseRange(0, 4);
BENCHMARK(BM_ZlibInflate4k)->DenseRange(0, 4);

// The main road: what the Java natives move per call, against our own one-call rows above.
void BM_LzhCompressMainRoad(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(OurCompress(in, 0x22, 4128, 2080).size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

void BM_LzhDecompressMainRoad(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, 0x22);
    Bytes out(4128);
    for (auto _ : state) benchmark::DoNotOptimize(OurDecompress(s, &out, 2080, 4128));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

BENCHMARK(BM_LzhCompressMainRoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzhDecompressMainRoad)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// LZC in memory (BM_LzcCompress with the harness's fresh vectors per run,
// BM_LzcCompressKept with one output area like the anchor, beside the C
// 13-bit LZW below, whose codes the row checks to be ours), and on files
// beside compress(1) (same file, warm cache; child_cpu_ms is the processor
// time of the compress process and its shell, which under load says more
// than the wall time). CPU times, pinned, load 55-77 on 8 cores, two runs:
//   compress, kept / C LZW      text 0.97-1.00  binary 0.94-1.03
//                               records 0.87-1.01  random 0.78-1.07
//   decompress / C LZW          text 0.93  binary 0.94  records 0.86
//                               random 0.91  zeros 0.87 (after the bulk copy
//                               of the string stack; callgrind -16%)
//   file compress / compress -b 13     811-863 ms / 433-466 ms = 1.85x
//   file decompress / compress -d      382-401 ms / 247-305 ms = 1.3-1.6x
// The codec is the same LZW as the C one: the file gap is compress(1)'s
// 69,001-slot hash table against our 9,001 slots at 88% load at most. Ours
// must keep its table: the probe walk stops at the entry of two zero bytes,
// so where that entry lies decides, in rare streams, which strings are found,
// and the golden streams are those of this table.
void BM_LzcCompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    size_t size = 0;
    for (auto _ : state) size = OurCompress(in, CS_ALGORITHM_LZC).size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(size);
    state.SetLabel(kCorpusNames[state.range(0)]);
}

void BM_LzcDecompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, CS_ALGORITHM_LZC);
    Bytes out(in.size());
    for (auto _ : state) benchmark::DoNotOptimize(OurDecompress(s, &out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

BENCHMARK(BM_LzcCompress)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzcDecompress)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Anchor: the same 13-bit LZW in plain C style, a whole buffer at a time with
// everything in locals: the hashing and probing of compress(1), codes in
// groups of eight that a width change or a clear ends, the block-mode ratio
// check every 4,096 bytes on the bytes written so far (an 8-byte header
// counted). Its codes must be our stream's bytes behind that header.
size_t CLzwCompress(const unsigned char* in, size_t len, unsigned char* out) {
    enum { kBits = 13, kHsize = 9001, kGap = 4096, kFirstCode = 257, kClearCode = 256 };
    static const unsigned char rmask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
    static const unsigned char lmask[9] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
    static int64_t htab[kHsize];
    static uint16_t codetab[kHsize];
    unsigned char buf[16] = {};
    unsigned char* o = out;
    int nBits = 9, maxCode = 511, freeEnt = kFirstCode, offset = 0, clearFlag = 0;
    int64_t bytesOut = 8, inCount = 1, checkpoint = kGap, ratio = 0;
    auto flush = [&](int n) {
        std::memcpy(o, buf, static_cast<size_t>(n));
        o += n;
        bytesOut += n;
    };
    auto output = [&](int code) {
        if (code < 0) {
            if (offset > 0) flush((offset + 7) / 8);
            offset = 0;
            return;
        }
        int rOff = offset, bits = nBits;
        unsigned char* bp = buf + (rOff >> 3);
        rOff &= 7;
        *bp = static_cast<unsigned char>((*bp & rmask[rOff]) | ((code << rOff) & lmask[rOff]));
        bp++;
        bits -= 8 - rOff;
        code >>= 8 - rOff;
        if (bits >= 8) {
            *bp++ = static_cast<unsigned char>(code);
            code >>= 8;
            bits -= 8;
        }
        if (bits) *bp = static_cast<unsigned char>(code);
        offset += nBits;
        if (offset == nBits * 8) {
            flush(nBits);
            offset = 0;
        }
        if (freeEnt > maxCode || clearFlag) {
            if (offset > 0) flush(nBits);
            offset = 0;
            nBits = clearFlag ? 9 : nBits + 1;
            clearFlag = 0;
            maxCode = nBits >= kBits ? 1 << kBits : (1 << nBits) - 1;
        }
    };
    if (len == 0) return 0;
    std::fill(std::begin(htab), std::end(htab), -1);
    int ent = in[0];
    for (size_t k = 1; k < len; k++) {
        const int c = in[k];
        inCount++;
        const int64_t fcode = (int64_t{c} << kBits) + ent;
        int h = (c << 5) ^ ent;
        if (htab[h] == fcode) {
            ent = codetab[h];
            continue;
        }
        if (htab[h] >= 0) {
            const int disp = h == 0 ? 1 : kHsize - h;
            bool found = false;
            do {
                if ((h -= disp) < 0) h += kHsize;
                if (htab[h] == fcode) {
                    ent = codetab[h];
                    found = true;
                    break;
                }
            } while (htab[h] > 0);
            if (found) continue;
        }
        output(ent);
        ent = c;
        if (freeEnt < (1 << kBits)) {
            codetab[h] = static_cast<uint16_t>(freeEnt++);
            htab[h] = fcode;
        } else if (inCount >= checkpoint) {
            checkpoint = inCount + kGap;
            const int64_t r = inCount < 0x800000     ? (inCount << 8) / bytesOut
                              : (bytesOut >> 8) == 0 ? 0x7FFFFFFF
                                                     : inCount / (bytesOut >> 8);
            if (r > ratio) {
                ratio = std::min<int64_t>(r, 0x7FFFFFFF);
            } else {
                ratio = 0;
                std::fill(std::begin(htab), std::end(htab), -1);
                freeEnt = kFirstCode;
                clearFlag = 1;
                output(kClearCode);
            }
        }
    }
    output(ent);
    output(-1);
    return static_cast<size_t>(o - out);
}

// Its decoder: codes read from groups of nBits bytes, the rest of a group
// skipped at a width change or a clear; at most outLen bytes.
size_t CLzwDecompress(const unsigned char* in, size_t len, unsigned char* out, size_t outLen) {
    enum { kBits = 13, kFirstCode = 257, kClearCode = 256 };
    static uint16_t prefix[1 << kBits];
    static unsigned char suffix[1 << kBits], stack[1 << kBits];
    for (int c = 0; c < 256; c++) suffix[c] = static_cast<unsigned char>(c);
    size_t groupStart = 0, done = 0;
    int codesInGroup = 0, nBits = 9, maxCode = 511, freeEnt = kFirstCode, clearFlag = 0;
    auto getcode = [&]() -> int {
        if (clearFlag || codesInGroup == 8 || freeEnt > maxCode) {
            if (codesInGroup > 0) groupStart += static_cast<size_t>(nBits);
            codesInGroup = 0;
            if (freeEnt > maxCode) {
                nBits++;
                maxCode = nBits >= kBits ? 1 << kBits : (1 << nBits) - 1;
            }
            if (clearFlag) {
                nBits = 9;
                maxCode = 511;
                clearFlag = 0;
            }
        }
        const size_t bit = groupStart * 8 + static_cast<size_t>(codesInGroup * nBits);
        if ((bit + static_cast<size_t>(nBits) + 7) / 8 > len) return -1;
        uint32_t w = 0;
        for (size_t b = bit / 8, k = 0; k < 3 && b + k < len; k++) w |= uint32_t{in[b + k]} << (8 * k);
        codesInGroup++;
        return static_cast<int>((w >> (bit & 7)) & ((1u << nBits) - 1));
    };
    int oldCode = getcode();
    if (oldCode < 0 || outLen == 0) return 0;
    int finChar = oldCode;
    out[done++] = static_cast<unsigned char>(oldCode);
    for (int code; done < outLen && (code = getcode()) >= 0;) {
        if (code == kClearCode) {
            clearFlag = 1;
            freeEnt = kFirstCode - 1;
            continue;
        }
        const int incode = code;
        if (code > freeEnt || code >= (1 << kBits)) break;
        int top = 0;
        if (code == freeEnt) {
            stack[top++] = static_cast<unsigned char>(finChar);
            code = oldCode;
        }
        while (code >= 256) {
            stack[top++] = suffix[code];
            code = prefix[code];
        }
        finChar = suffix[code];
        stack[top++] = static_cast<unsigned char>(finChar);
        while (top > 0 && done < outLen) out[done++] = stack[--top];
        if (freeEnt < (1 << kBits)) {
            prefix[freeEnt] = static_cast<uint16_t>(oldCode);
            suffix[freeEnt] = static_cast<unsigned char>(finChar);
            freeEnt++;
        }
        oldCode = incode;
    }
    return done;
}

void BM_CLzwCompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes out(in.size() * 2 + 64);
    size_t size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = CLzwCompress(in.data(), in.size(), out.data()));
    const Bytes ours = OurCompress(in, CS_ALGORITHM_LZC);
    if (ours.size() != size + 8 ||
        !std::equal(out.begin(), out.begin() + static_cast<long>(size), ours.begin() + 8))
        state.SkipWithError("the anchor's codes differ from ours");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(size + 8);
    state.SetLabel(kCorpusNames[state.range(0)]);
}

void BM_CLzwDecompress(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    const Bytes s = OurCompress(in, CS_ALGORITHM_LZC);
    Bytes out(in.size());
    size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = CLzwDecompress(s.data() + 8, s.size() - 8, out.data(), out.size()));
    if (n != in.size() || out != in) state.SkipWithError("the anchor did not restore the input");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(kCorpusNames[state.range(0)]);
}

// Ours with one output area kept across runs, as the anchor has it: a handle
// per stream and one call, the codec without the harness's copies.
void BM_LzcCompressKept(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes out(in.size() * 2 + 4096);
    int written = 0;
    for (auto _ : state) {
        int h = -1, read = 0;
        CsRGetHandle(&h);
        if (CsRCompress(h, static_cast<int>(in.size()), in.data(), static_cast<int>(in.size()), out.data(),
                        static_cast<int>(out.size()), CS_ALGORITHM_LZC | CS_INIT, &read,
                        &written) != CS_END_OF_STREAM)
            state.SkipWithError("compression did not end");
        CsRCloseHandle(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(written);
    state.SetLabel(kCorpusNames[state.range(0)]);
}

BENCHMARK(BM_LzcCompressKept)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CLzwCompress)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CLzwDecompress)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

std::string BenchFile() {
    static std::string path = [] {
        std::string p = "/tmp/compress_bench_32m";
        std::ofstream f(p, std::ios::binary);
        const Bytes& text = Corpus(0);
        for (size_t n = 0; n < (32u << 20); n += text.size())
            f.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
        return p;
    }();
    return path;
}

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void BM_CsFileCompress(benchmark::State& state) {
    std::string src = BenchFile(), dst = src + ".cs";
    for (auto _ : state) CsFileCompress(U(src).c_str(), U(dst).c_str(), nullptr);
    struct stat st {};
    stat(dst.c_str(), &st);
    state.counters["size"] = static_cast<double>(st.st_size - 5);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (32 << 20));
}

// Processor time of the finished child programs (user and system), in
// milliseconds: under load the wall time of a process says little.
double ChildMillis() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_NcompressFile(benchmark::State& state) {
    std::string src = BenchFile(), dst = src + ".Z";
    const double cpu = ChildMillis();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(("compress -b 13 -c < " + src + " > " + dst).c_str()));
    state.counters["child_cpu_ms"] = (ChildMillis() - cpu) / static_cast<double>(state.iterations());
    struct stat st {};
    stat(dst.c_str(), &st);
    state.counters["size"] = static_cast<double>(st.st_size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (32 << 20));
}

void BM_CsFileDecompress(benchmark::State& state) {
    std::string src = BenchFile() + ".cs", dst = BenchFile() + ".back";
    CsFileCompress(U(BenchFile()).c_str(), U(src).c_str(), nullptr);
    for (auto _ : state) CsFileDecompress(U(src).c_str(), U(dst).c_str(), nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (32 << 20));
}

void BM_NcompressDecompressFile(benchmark::State& state) {
    std::string src = BenchFile() + ".Z";
    std::system(("compress -b 13 -c < " + BenchFile() + " > " + src).c_str());
    const char* tool = state.range(0) ? "gzip -dc" : "compress -d -c";
    const double cpu = ChildMillis();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system((std::string(tool) + " < " + src + " > /dev/null").c_str()));
    state.counters["child_cpu_ms"] = (ChildMillis() - cpu) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (32 << 20));
    state.SetLabel(tool);
}

BENCHMARK(BM_CsFileCompress)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NcompressFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsFileDecompress)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NcompressDecompressFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// CRC-32 over the first range(0) bytes of the random corpus; range(1) 1
// forces the table path.
void BM_Crc32(benchmark::State& state) {
    const Bytes& in = Corpus(3);
    const size_t n = static_cast<size_t>(state.range(0));
    vun::cs::TestForcePortableCrc(state.range(1) != 0);
    uint32_t r = 0;
    for (auto _ : state) benchmark::DoNotOptimize(r = CRC32Buf(0xFFFFFFFFu, in.data(), n));
    vun::cs::TestForcePortableCrc(false);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    state.SetLabel(state.range(1) ? "tables" : "dispatched");
}

void BM_ZlibCrc32(benchmark::State& state) {
    const Bytes& in = Corpus(3);
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, in.data(), static_cast<uInt>(n)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Block mode against plain, same codec and chunking.
void BM_LzhBlockMode(benchmark::State& state) {
    const Bytes& in = Corpus(0);
    int options = state.range(0) ? 0x2A : 0x22;
    for (auto _ : state) benchmark::DoNotOptimize(OurCompress(in, options, 4128, 2080).size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.SetLabel(state.range(0) ? "blocks" : "plain");
}

BENCHMARK(BM_Crc32)->ArgsProduct({{16, 65536, 1 << 20}, {0, 1}});
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_LzhBlockMode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// LZ4 block streams over the text, each block with the previous as dictionary.
void BM_Lz4BlocksCompress(benchmark::State& state) {
    const Bytes& in = Corpus(0);
    int block = static_cast<int>(state.range(0));
    size_t total = 0;
    for (auto _ : state) {
        Lz4BlockCompressor c;
        total = 0;
        for (size_t pos = 0; pos < in.size(); pos += static_cast<size_t>(block)) {
            int n = static_cast<int>(std::min(in.size() - pos, static_cast<size_t>(block)));
            std::memcpy(c.InputArea(n), in.data() + pos, static_cast<size_t>(n));
            const unsigned char* out = nullptr;
            total += static_cast<size_t>(c.Compress(n, LZ4_compressBound(n), &out));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(total);
}

// Anchor: liblz4's streaming calls on two reused input buffers.
void BM_Lz4DirectCompress(benchmark::State& state) {
    const Bytes& in = Corpus(0);
    int block = static_cast<int>(state.range(0));
    Bytes buffers[2] = {Bytes(static_cast<size_t>(block)), Bytes(static_cast<size_t>(block))};
    Bytes out(static_cast<size_t>(LZ4_compressBound(block)));
    size_t total = 0;
    for (auto _ : state) {
        LZ4_stream_t* s = LZ4_createStream();
        total = 0;
        int i = 0;
        for (size_t pos = 0; pos < in.size(); pos += static_cast<size_t>(block), i ^= 1) {
            int n = static_cast<int>(std::min(in.size() - pos, static_cast<size_t>(block)));
            std::memcpy(buffers[i].data(), in.data() + pos, static_cast<size_t>(n));
            total += static_cast<size_t>(LZ4_compress_fast_continue(
                s, reinterpret_cast<const char*>(buffers[i].data()), reinterpret_cast<char*>(out.data()), n,
                static_cast<int>(out.size()), 1));
        }
        LZ4_freeStream(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["size"] = static_cast<double>(total);
}

std::vector<Bytes> Lz4Blocks(int block) {
    const Bytes& in = Corpus(0);
    Lz4BlockCompressor c;
    std::vector<Bytes> blocks;
    for (size_t pos = 0; pos < in.size(); pos += static_cast<size_t>(block)) {
        int n = static_cast<int>(std::min(in.size() - pos, static_cast<size_t>(block)));
        std::memcpy(c.InputArea(n), in.data() + pos, static_cast<size_t>(n));
        const unsigned char* out = nullptr;
        int size = c.Compress(n, LZ4_compressBound(n), &out);
        blocks.emplace_back(out, out + size);
    }
    return blocks;
}

void BM_Lz4BlocksDecompress(benchmark::State& state) {
    const Bytes& in = Corpus(0);
    int block = static_cast<int>(state.range(0));
    std::vector<Bytes> blocks = Lz4Blocks(block);
    for (auto _ : state) {
        Lz4BlockDecompressor d;
        for (const Bytes& b : blocks) {
            int k = static_cast<int>(b.size());
            std::memcpy(d.InputArea(k), b.data(), b.size());
            const unsigned char* out = nullptr;
            benchmark::DoNotOptimize(d.Decompress(k, block, &out));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Anchor: liblz4 decoding into two reused buffers, the other one as dictionary.
void BM_Lz4DirectDecompress(benchmark::State& state) {
    const Bytes& in = Corpus(0);
    int block = static_cast<int>(state.range(0));
    std::vector<Bytes> blocks = Lz4Blocks(block);
    Bytes buffers[2] = {Bytes(static_cast<size_t>(block)), Bytes(static_cast<size_t>(block))};
    for (auto _ : state) {
        int prev = 0;
        int i = 0;
        for (const Bytes& b : blocks) {
            int d = std::min(prev, 65536);
            prev = LZ4_decompress_safe_usingDict(
                reinterpret_cast<const char*>(b.data()), reinterpret_cast<char*>(buffers[i].data()),
                static_cast<int>(b.size()), block,
                reinterpret_cast<const char*>(buffers[i ^ 1].data() + prev - d), d);
            i ^= 1;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Blocks of growing sizes (4 KiB up to 1 MiB, each an eighth larger than the
// last) over the text, as a connection sends payloads of rising size. range(0):
// 0 compress, 1 decompress; range(1): 0 a new object per pass, 1 one object
// kept across passes. Before the areas grew geometrically, every larger block
// reallocated its areas and faulted their pages in again.
long MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

std::vector<Bytes> GrowingBlocks() {
    const Bytes& in = Corpus(0);
    std::vector<Bytes> parts;
    size_t pos = 0;
    for (size_t n = 4096; n <= (1u << 20); n += n / 8) {
        if (pos + n > in.size()) pos = 0;
        parts.emplace_back(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
        pos += n;
    }
    return parts;
}

size_t TotalSize(const std::vector<Bytes>& parts) {
    size_t total = 0;
    for (const Bytes& p : parts) total += p.size();
    return total;
}

std::vector<Bytes> GrowingCompressed(const std::vector<Bytes>& parts) {
    Lz4BlockCompressor c;
    std::vector<Bytes> blocks;
    for (const Bytes& p : parts) {
        int n = static_cast<int>(p.size());
        std::memcpy(c.InputArea(n), p.data(), p.size());
        const unsigned char* out = nullptr;
        int size = c.Compress(n, LZ4_compressBound(n), &out);
        blocks.emplace_back(out, out + size);
    }
    return blocks;
}

void BM_Lz4GrowingBlocks(benchmark::State& state) {
    const std::vector<Bytes> parts = GrowingBlocks();
    const std::vector<Bytes> blocks = GrowingCompressed(parts);
    const bool decompress = state.range(0) != 0, kept = state.range(1) != 0;
    auto keptC = std::make_unique<Lz4BlockCompressor>();
    auto keptD = std::make_unique<Lz4BlockDecompressor>();
    const long faults = MinorFaults();
    for (auto _ : state) {
        if (!kept) {
            keptC = std::make_unique<Lz4BlockCompressor>();
            keptD = std::make_unique<Lz4BlockDecompressor>();
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            const unsigned char* out = nullptr;
            if (decompress) {
                int k = static_cast<int>(blocks[i].size());
                std::memcpy(keptD->InputArea(k), blocks[i].data(), blocks[i].size());
                benchmark::DoNotOptimize(keptD->Decompress(k, static_cast<int>(parts[i].size()), &out));
            } else {
                int n = static_cast<int>(parts[i].size());
                std::memcpy(keptC->InputArea(n), parts[i].data(), parts[i].size());
                benchmark::DoNotOptimize(keptC->Compress(n, LZ4_compressBound(n), &out));
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(parts)));
    state.counters["faults"] =
        static_cast<double>(MinorFaults() - faults) / static_cast<double>(state.iterations());
    state.SetLabel(std::string(decompress ? "decompress" : "compress") +
                   (kept ? ", object kept" : ", new object"));
}

// Anchor: liblz4 on two buffers of the largest block, kept across passes.
void BM_Lz4GrowingDirect(benchmark::State& state) {
    const std::vector<Bytes> parts = GrowingBlocks();
    const std::vector<Bytes> blocks = GrowingCompressed(parts);
    const bool decompress = state.range(0) != 0;
    const size_t most = parts.back().size();
    Bytes buffers[2] = {Bytes(most), Bytes(most)};
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(most))));
    for (auto _ : state) {
        LZ4_stream_t* s = LZ4_createStream();
        int prev = 0;
        for (size_t i = 0, b = 0; i < parts.size(); ++i, b ^= 1) {
            int n = static_cast<int>(parts[i].size());
            if (decompress) {
                int d = std::min(prev, 65536);
                prev = LZ4_decompress_safe_usingDict(
                    reinterpret_cast<const char*>(blocks[i].data()),
                    reinterpret_cast<char*>(buffers[b].data()), static_cast<int>(blocks[i].size()), n,
                    reinterpret_cast<const char*>(buffers[b ^ 1].data() + prev - d), d);
            } else {
                std::memcpy(buffers[b].data(), parts[i].data(), parts[i].size());
                benchmark::DoNotOptimize(LZ4_compress_fast_continue(
                    s, reinterpret_cast<const char*>(buffers[b].data()), reinterpret_cast<char*>(out.data()),
                    n, static_cast<int>(out.size()), 1));
            }
        }
        LZ4_freeStream(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalSize(parts)));
    state.SetLabel(decompress ? "decompress" : "compress");
}

BENCHMARK(BM_Lz4BlocksCompress)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4DirectCompress)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4BlocksDecompress)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4DirectDecompress)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4GrowingBlocks)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4GrowingDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
