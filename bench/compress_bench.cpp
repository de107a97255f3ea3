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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// Anchor: zlib inflate of the same stream, the preamble skipped by priming.
void BM_ZlibInflate(benchmark::State& state) {
    const Bytes& in = Corpus(static_cast<int>(state.range(0)));
    Bytes s = OurCompress(in, 0x22);
    Bytes out(in.size() + 64);
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        int skip = 2 + (s[8] & 3);
        inflatePrime(&z, 8 - skip, s[8] >> skip);
        z.next_in = s.data() + 9;
        z.avail_in = static_cast<uInt>(s.size() - 9);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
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
        int skip = 2 + (s[8] & 3);
        inflatePrime(&z, 8 - skip, s[8] >> skip);
        z.next_in = s.data() + 9;
        z.avail_in = static_cast<uInt>(s.size() - 9);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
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

// LZC in memory, and on files beside compress(1) (same file, warm cache).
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

void BM_NcompressFile(benchmark::State& state) {
    std::string src = BenchFile(), dst = src + ".Z";
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(("compress -b 13 -c < " + src + " > " + dst).c_str()));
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
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system((std::string(tool) + " < " + src + " > /dev/null").c_str()));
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
