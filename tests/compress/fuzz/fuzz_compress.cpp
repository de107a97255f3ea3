// Fuzz targets for the compression streams, one per mode
// (support/fuzz/fuzz_mode.h):
//   1 LZH decompression, 2 LZC decompression, 3 block-mode decompression of
//   arbitrary bytes behind a valid or fuzzed header, 4 round trip through our
//   compressor (and zlib for LZH), 5 zlib-made streams through our decoder.
// The first input bytes choose chunk sizes and options.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compress/compress.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Feeds fuzzed bytes to the compression streams and calls abort when a rule is broken; an input
// that returns normally has passed. The entry point takes a 16-bit selector off the input, and the
// mode picks Decompression, RoundTrip or ZlibStreams. All three end in Decode, which checks the
// counts, the output limit and the error state on the way. Handle closes its stream on every
// return path, which matters because one process runs many inputs and the handle table can fill
// up.
struct Handle {
    int h = -1;
    Handle() { CsRGetHandle(&h); }
    ~Handle() { CsRCloseHandle(h); }
};

// Decodes with chunk sizes from the selector; returns the result and the data.
int Decode(const unsigned char* s, size_t n, unsigned sel, Bytes* outData) {
    Handle h;
    // CsRInitDecompress is given a full 8-byte header, so shorter input stops here.
    if (n < 8) return -11;
    int rc = CsRInitDecompress(h.h, s);
    if (rc < 0) return rc;
    size_t pos = 8;
    // Six selector bits each give input chunks of 1 to 2332 bytes (1 + 63 * 37) and output chunks
    // of 1 to 4222. The added 1 keeps a chunk size from being zero.
    size_t inChunk = 1 + (sel & 0x3F) * 37;
    size_t outChunk = 1 + ((sel >> 6) & 0x3F) * 67;
    // The header's original length is a hard ceiling: output beyond it aborts below, even if the
    // stream later fails.
    long limit = CsReadLen(s);
    int idle = 0;
    for (int call = 0; call < 1000000; call++) {
        size_t in = std::min(inChunk, n - pos);
        // New heap blocks of the exact chunk size for each call let AddressSanitizer catch a
        // single byte read or written past the end, or a pointer kept from an earlier call.
        std::unique_ptr<unsigned char[]> ib(new unsigned char[in ? in : 1]);
        std::unique_ptr<unsigned char[]> ob(new unsigned char[outChunk]);
        std::memcpy(ib.get(), s + pos, in);
        // Starting at -1 exposes a call that returns without setting its counts.
        int rd = -1, wr = -1;
        rc = CsRDecompress(h.h, ib.get(), static_cast<int>(in), ob.get(), static_cast<int>(outChunk), 0, &rd,
                           &wr);
        if (rd < 0 || wr < 0 || static_cast<size_t>(rd) > in || static_cast<size_t>(wr) > outChunk)
            std::abort();
        pos += static_cast<size_t>(rd);
        outData->insert(outData->end(), ob.get(), ob.get() + wr);
        if (static_cast<long>(outData->size()) > limit) std::abort();
        if (rc == CS_END_OF_STREAM || rc < 0) break;
        // Once the input is used up the calls go on with zero bytes, so a truncated stream may
        // stop moving without an error. The fourth idle call in a row ends the loop.
        idle = (rd == 0 && wr == 0) ? idle + 1 : 0;
        if (idle > 3) break;
    }
    // Errors are sticky: after one, a further call must fail again and report nothing read or
    // written. CS_E_IN_EXPECTED is exempt.
    if (rc < 0 && rc != CS_E_IN_EXPECTED) {
        unsigned char b[4] = {};
        int rd, wr;
        if (CsRDecompress(h.h, b, 4, b, 4, 0, &rd, &wr) >= 0 || rd != 0 || wr != 0) std::abort();
    }
    return rc;
}

Bytes Encode(const unsigned char* d, size_t n, int options, unsigned sel) {
    Handle h;
    Bytes out;
    size_t inChunk = 1 + (sel & 0xFF) * 23;
    size_t outChunk = 1 + ((sel >> 8) & 0xFF) * 19;
    // The first call needs room for the 8-byte header even when the chosen output chunk is
    // smaller.
    std::vector<unsigned char> ob(std::max<size_t>(outChunk, 8));
    size_t pos = 0;
    int rd, wr;
    // This call passes no input and room for 8 bytes, so the data itself starts with the loop
    // below.
    int rc = CsRCompress(h.h, static_cast<int>(n), nullptr, 0, ob.data(), 8, options | CS_INIT, &rd, &wr);
    if (rc < 0) std::abort();
    out.insert(out.end(), ob.begin(), ob.begin() + wr);
    for (int guard = 0; guard < 10000000 && rc != CS_END_OF_STREAM; guard++) {
        size_t in = std::min(inChunk, n - pos);
        rc = CsRCompress(h.h, static_cast<int>(n), d + pos, static_cast<int>(in), ob.data(),
                         static_cast<int>(outChunk), 0, &rd, &wr);
        if (rc < 0) std::abort();
        pos += static_cast<size_t>(rd);
        out.insert(out.end(), ob.begin(), ob.begin() + wr);
    }
    // Running out of guard rounds without reaching the end of the stream also counts as a failure.
    if (rc != CS_END_OF_STREAM) std::abort();
    return out;
}

// Modes 1 to 3: a valid header of the mode's kind unless the selector's top
// bit asks for the fuzzed one.
void Decompression(int mode, const uint8_t* data, size_t size, unsigned sel) {
    Bytes s(data, data + size);
    if (!(sel & 0x8000) && s.size() >= 8) {
        const unsigned char kind = mode == 1 ? 0x12 : mode == 2 ? 0x11 : ((sel & 0x1000) ? 0x1A : 0x19);
        // The length is cut to 20 bits, at most 1048575, so it is never negative. Odd kinds are
        // LZC and take 0x8D in the last header byte, even ones are LZH and take level 2.
        CsRSetHead(s.data(), CsReadLen(s.data()) & 0xFFFFF, kind, kind & 1 ? 0x8D : 2);
    }
    Bytes out;
    // Any result code is fine for arbitrary bytes; only the checks inside Decode can fail the run.
    Decode(s.data(), s.size(), sel, &out);
}

// Mode 4: our compressor and back, and zlib reads what our LZH wrote.
void RoundTrip(const uint8_t* data, size_t size, unsigned sel) {
    int options = (sel & 0x10 ? CS_ALGORITHM_LZH : CS_ALGORITHM_LZC) | (sel & 0x20 ? CS_CRC_BLOCKS : 0) |
                  ((sel >> 12) << CS_LEVEL_SHIFT);
    Bytes s = Encode(data, size, options, sel);
    Bytes out;
    // Shifting the selector makes the decoder's chunk sizes differ from the encoder's.
    if (Decode(s.data(), s.size(), sel >> 3, &out) != CS_END_OF_STREAM) std::abort();
    if (out != Bytes(data, data + size)) std::abort();
    if ((options & CS_ALGORITHM_LZH) && !(options & CS_CRC_BLOCKS)) {
        z_stream z{};
        inflateInit2(&z, -15);
        // The preamble is a 2-bit count followed by that many bits. With a count of 3, 5 bits are
        // skipped and the 3 left in this byte are primed into zlib.
        int skip = 2 + (s[8] & 3);
        inflatePrime(&z, 8 - skip, s[8] >> skip);
        // The 16 spare bytes let output that is too long show up in total_out.
        Bytes zo(size + 16);
        z.next_in = s.data() + 9;
        z.avail_in = static_cast<uInt>(s.size() - 9);
        z.next_out = zo.data();
        z.avail_out = static_cast<uInt>(zo.size());
        if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != size ||
            std::memcmp(zo.data(), data, size) != 0)
            std::abort();
        inflateEnd(&z);
    }
}

// Mode 5: zlib-made streams through our decoder.
void ZlibStreams(const uint8_t* data, size_t size, unsigned sel) {
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED};
    // Level 0 makes zlib write stored blocks, which our decoder may refuse with CS_E_STORED_BLOCK;
    // the check at the end allows that code and no other.
    int level = sel % 10;
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -14, 7, strategies[(sel >> 4) % 5]);
    int n = (sel >> 8) & 3;
    // Priming puts the preamble, the 2-bit count and then n zero bits, ahead of the first deflate
    // block.
    deflatePrime(&z, 2, n);
    if (n) deflatePrime(&z, n, 0);
    Bytes body(deflateBound(&z, size) + 64);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = body.data();
    z.avail_out = static_cast<uInt>(body.size());
    deflate(&z, Z_FINISH);
    body.resize(z.total_out);
    deflateEnd(&z);
    Bytes s(8);
    CsRSetHead(s.data(), static_cast<int>(size), 0x12, 2);
    s.insert(s.end(), body.begin(), body.end());
    s.push_back(0);
    Bytes out;
    int rc = Decode(s.data(), s.size(), sel >> 2, &out);
    if (rc == CS_END_OF_STREAM) {
        if (out != Bytes(data, data + size)) std::abort();
    } else if (rc != CS_E_STORED_BLOCK) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two selector bytes and at least one byte of data, so the modes never see an empty input.
    if (size < 3) return 0;
    // Low byte first: 0x34 0x12 gives 0x1234.
    unsigned sel = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
    const int mode = vunfuzz::Mode(5);
    if (mode <= 3)
        Decompression(mode, data, size, sel);
    else if (mode == 4)
        RoundTrip(data, size, sel);
    else
        ZlibStreams(data, size, sel);
    return 0;
}
