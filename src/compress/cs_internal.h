// Codec states, the per-slot context and the functions the compression
// files share. Nothing here is part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/compress.h"

namespace vun::cs {

// ---- LZH compressor -------------------------------------------------------

constexpr int kWSize = 16384;  // largest distance
constexpr int kWMask = kWSize - 1;
constexpr int kWindowSize = 2 * kWSize;
constexpr int kHashSize = 16384;
constexpr int kHashMask = kHashSize - 1;
constexpr int kHashShift = 5;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr int kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr int kMaxDist = kWSize - kMinLookahead;  // 16,122
constexpr int kTooFar = 4096;
constexpr int kLitBufSize = 16384;
constexpr int kDistBufSize = 16384;
constexpr int kOverflowSize = 122880;

constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kMaxBLBits = 7;

// Frequency or code, and parent or length, as in every deflate tree.
struct TreeNode {
    uint16_t fc;
    uint16_t dl;
};

struct TreeDesc {
    TreeNode* dynTree;
    const TreeNode* staticTree;
    const int* extraBits;
    int extraBase;
    int elems;
    int maxLength;
    int maxCode;
};

struct LzhComp {
    int streamLen;
    int totalRead;
    const uint8_t* in;
    unsigned inLen;
    unsigned inPos;
    uint8_t* out;
    int outLen;
    int outPos;
    int ovStart;
    int ovCount;
    bool ovInBlock;
    unsigned bitBuf;
    int bitCount;
    int firstFill;
    int level;
    int finalDone;
    unsigned insH;
    unsigned strstart;
    long blockStart;
    unsigned lookahead;
    unsigned matchLength;
    unsigned prevLength;
    unsigned matchStart;
    unsigned prevMatch;
    int matchAvailable;
    int eofile;
    int needInput;
    unsigned goodMatch;
    unsigned maxLazy;
    unsigned maxChain;
    unsigned lastLit;
    unsigned lastDist;
    unsigned lastFlags;
    uint8_t flags;
    uint8_t flagBit;
    uint32_t optLen;
    uint32_t staticLen;
    int heapLen;
    int heapMax;
    TreeDesc lDesc;
    TreeDesc dDesc;
    TreeDesc blDesc;
    uint16_t blCount[kMaxBits + 1];
    int heap[kHeapSize];
    uint8_t depth[kHeapSize];
    TreeNode dynLTree[kHeapSize];
    TreeNode dynDTree[2 * kDCodes + 1];
    TreeNode blTree[2 * kBLCodes + 1];
    uint16_t head[kHashSize];
    uint16_t prev[kWSize];
    uint8_t lBuf[kLitBufSize];
    uint16_t dBuf[kDistBufSize];
    uint8_t flagBuf[kLitBufSize / 8];
    // Spare bytes behind the window keep hash reads at the end of input inside it.
    uint8_t window[kWindowSize + kMaxMatch + 8];
    uint8_t overflow[kOverflowSize];
};

// ---- LZH decompressor ------------------------------------------------------

struct HufEntry {
    uint8_t kind;  // what the code means, with the extra bits of a length or distance
    uint8_t bits;  // code bits at this level, or index bits of the sub-table
    uint16_t val;  // literal or code-length symbol, base of a length or distance, or pool index
};
constexpr int kPoolSize = 4096;

struct LzhDecomp {
    int origLen;
    int produced;
    uint64_t bitBuf;
    int bitCount;
    int state;
    int last;
    int nlen;
    int ndist;
    int ncode;
    int have;
    int sym;
    int length;
    int dist;
    unsigned wpos;
    const HufEntry* litTab;
    const HufEntry* distTab;
    int litBits;
    int distBits;
    int poolUsed;
    uint16_t lens[320];
    uint8_t window[kWSize];
    HufEntry pool[kPoolSize];
};

// ---- LZC -------------------------------------------------------------------

constexpr int kLzcHashSize = 9001;
constexpr int kLzcMaxCodes = 1 << 14;

struct LzcComp {
    int width;
    int maxCode;
    int codeLimit;
    int freeEnt;
    int clearFlag;
    int blockFlag;
    int bitOffset;
    int heldStart;
    int heldCount;
    int ratio;
    int prevCode;
    int endState;
    int64_t checkpoint;
    int64_t streamLen;
    int64_t bytesIn;
    int64_t bytesOut;
    uint8_t* outCur;
    uint8_t* outEnd;
    uint8_t group[16];
    int64_t htab[kLzcHashSize];
    uint16_t codetab[kLzcHashSize];
};

struct LzcDecomp {
    int width;
    int maxWidth;
    int maxCode;
    int codeLimit;
    int freeEnt;
    int clearFlag;
    int blockFlag;
    int started;
    int oldCode;
    int finChar;
    int stackTop;
    int groupBytes;
    int codesInGroup;
    int skip;
    int bitCount;
    uint32_t bitBuf;
    int64_t remaining;
    uint16_t prefix[kLzcMaxCodes];
    uint8_t suffix[kLzcMaxCodes];
    uint8_t stack[kLzcMaxCodes];
};

// ---- Context ---------------------------------------------------------------

enum class Phase : uint8_t { None, Running, Ended, Failed };
enum class Dir : uint8_t { None, Compress, Decompress };

// One slot's working memory. The codec states overlap; each codec sets up
// what it uses at the start of a stream, so a kept context is never cleared.
struct CS_CONTEXT {
    union {
        LzhComp lzhc;
        LzhDecomp lzhd;
        LzcComp lzcc;
        LzcDecomp lzcd;
    } codec;
    CRC32_HANDLE* crcOrig;
    CRC32_HANDLE* crcComp;
    uint8_t* blockBuf;
    int held;        // block bytes waiting (compression) or prefix bytes gathered (decompression)
    int heldResult;  // compression: result that goes with the held bytes
    uint32_t expectedCrc;
    bool prefixDue;   // decompression: the next bytes are a block prefix or the trailer
    bool codecEnded;  // decompression: the codec has produced the whole stream
    int blockLeft;    // decompression: codec bytes of the current block still to come
    int lastResult;
    int mode;  // the stream's mode word
    Dir dir;
    Phase phase;
    int failCode;
    int origLen;
    uint32_t rng;
    bool noPreamble;   // a debug mask is set: the preamble is the count 0 alone
    int crossHandle;   // debug bit 2: the handle that decompresses this stream's output at once
    int64_t tracedIn;  // stream positions for the dumps
    int64_t tracedOut;
    // Debug bit 1 on a plain-mode stream: CRCs of the original data and of the
    // compressed data (segments of 1,024 bytes) for the trace lines.
    bool crcTraced;
    CRC32_HANDLE trcOrig;
    CRC32_HANDLE trcComp;
};

// Preamble generator: xorshift, seeded per stream.
uint32_t NextRandom(uint32_t* state);
uint32_t NewSeed();

int CsRComprLZH(LzhComp* s, int streamLen, const uint8_t* in, unsigned inLen, uint8_t* out, int outLen,
                int options, int* read, int* written, uint32_t* rng, bool noPreamble);
int CsRDecomprLZH(LzhDecomp* s, const uint8_t* in, int inLen, uint8_t* out, int outLen, int options,
                  int* read, int* written);
int CsRComprLZC(LzcComp* s, int streamLen, const uint8_t* in, int inLen, uint8_t* out, int outLen,
                int options, int* read, int* written);
int CsRDecomprLZC(LzcDecomp* s, const uint8_t* in, int inLen, uint8_t* out, int outLen, int options,
                  int* read, int* written);

// Where a stream call traces: `lines` receives the lines of debug bit 1,
// `errors` the error texts (whenever a host set a trace function).
struct CallTrace {
    CsTrcFunc lines = nullptr;
    CsTrcFunc errors = nullptr;
};

// The stream calls on a pinned context; debug is the mask in force for the call.
int CompressOn(CS_CONTEXT* ctx, int streamLen, const unsigned char* in, int inLen, unsigned char* out,
               int outLen, int options, int* read, int* written, int debug, const CallTrace& trace);
int DecompressOn(CS_CONTEXT* ctx, const unsigned char* in, int inLen, unsigned char* out, int outLen,
                 int options, int* read, int* written, const CallTrace& trace = {});

// Handle table: pin a slot for the length of a stream call.
CS_CONTEXT* PinContext(int handle);
void UnpinContext(int handle);
void ReleaseBlockState(CS_CONTEXT* ctx);

// CRC-32 of the longest multiple of 16 bytes of p by carry-less multiply,
// where the processor has it and len is at least 64: the bytes taken (0: none,
// *reg unchanged).
size_t Crc32FoldPrefix(uint32_t* reg, const unsigned char* p, size_t len);

// Test hooks.
void TestForcePortableCrc(bool on);  // table-driven CRC-32 only
void TestSetSumUse(unsigned value);
unsigned TestGetUseCount(int slot);
bool TestSlotHasContext(int slot);
void TestSetPreambleSeed(uint32_t seed);  // 0: random seeds again
int TestCrossHandle(int handle);

}  // namespace vun::cs
