// Stream header and CRC-32 handles.
#include <array>
#include <cstdlib>

#include "compress/compress.h"
#include "compress/cs_internal.h"

namespace {

// Both bytes must match at offsets 5 and 6 before CsRGetLen reads a length.
constexpr unsigned char kMagic[2] = {0x1F, 0x9D};

// Slicing tables: entry [0] is the standard byte-wise table.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = t[0][n];
        for (int k = 1; k < 8; k++) {
            // Appends one zero byte to the previous table's entry, so t[k][n] is the effect of
            // byte n with k bytes after it. Table 0 must be complete first, since any of its
            // entries may be looked up here.
            c = t[0][c & 0xFF] ^ (c >> 8);
            t[k][n] = c;
        }
    }
    return t;
}
constexpr auto kCrc = MakeCrcTables();

}  // namespace

int CsRSetHead(unsigned char* head, int length, int byte4, int byte7) {
    if (length < 0) return CS_E_STREAM_LEN;
    CsWriteLen(head, length);
    head[4] = static_cast<unsigned char>(byte4);
    head[5] = kMagic[0];
    head[6] = kMagic[1];
    head[7] = static_cast<unsigned char>(byte7);
    return 0;
}

int CsRGetLen(const unsigned char* head) {
    if (head[5] != kMagic[0] || head[6] != kMagic[1]) return CS_E_FILENOTCOMPRESSED;
    return CsReadLen(head);
}

// Byte 4 holds two nibbles: 0x12 gives algorithm 2 here and version 1 below.
int CsRGetAlgorithm(const unsigned char* head) { return head[4] & 0x0F; }
int CsRGetVersion(const unsigned char* head) { return head[4] >> 4; }

// Least significant byte first on any host: 0x12345678 is stored as 78 56 34 12.
void CsWriteLen(unsigned char* p, int value) {
    uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

int CsReadLen(const unsigned char* p) {
    return static_cast<int>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                            uint32_t{p[3]} << 24);
}

// Takes and returns the raw register without inverting it, so a buffer can be fed in consecutive
// pieces. CRC32NewHandle sets the starting value and CRC32FreeHandle does the final inversion.
uint32_t CRC32Buf(uint32_t reg, const unsigned char* p, size_t len) {
    const size_t folded = vun::cs::Crc32FoldPrefix(&reg, p, len);
    p += folded;
    len -= folded;
    while (len >= 8) {
        // The register covers only the first four bytes. p[0] has seven bytes after it and so uses
        // table 7, while p[7] uses table 0.
        uint32_t lo =
            reg ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        reg = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
              kCrc[4][lo >> 24] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
        p += 8;
        len -= 8;
    }
    while (len--) reg = kCrc[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    return reg;
}

CRC32_HANDLE* CRC32NewHandle(int segLen) {
    auto* h = static_cast<CRC32_HANDLE*>(std::malloc(sizeof(CRC32_HANDLE)));
    if (!h) return nullptr;
    h->reg = 0xFFFFFFFFu;
    h->pos = 0;
    h->total = 0;
    h->segLen = segLen == 0 ? 65536u : static_cast<uint32_t>(segLen);
    return h;
}

unsigned CRC32HBuffer(CRC32_HANDLE* h, const unsigned char* p, unsigned len, int bounded) {
    if (!h || h->segLen == 0) return 0;
    // A bounded call stops at the segment's end: with segLen 65536 and pos 65000, a len of 1000
    // becomes 536 and pos wraps to 0. The caller learns from the result how much was taken.
    if (bounded && len > h->segLen - h->pos) len = h->segLen - h->pos;
    // The sum is 64-bit because pos + len can exceed 32 bits.
    h->pos = static_cast<uint32_t>((uint64_t{h->pos} + len) % h->segLen);
    h->total += len;
    h->reg = CRC32Buf(h->reg, p, len);
    return len;
}

// Ends the handle's life and yields the finished CRC. A null handle gives 0, and so does one that
// was fed no bytes.
uint32_t CRC32FreeHandle(CRC32_HANDLE* h) {
    if (!h) return 0;
    uint32_t crc = ~h->reg;
    std::free(h);
    return crc;
}
