// LZH compressor: deflate blocks with fixed or dynamic codes over a 16 KB
// window, lazy matching, resumable at any input and output boundary. Output
// that does not fit the caller's area waits in the overflow area.
#include <algorithm>
#include <cstring>

#include "compress/cs_internal.h"
#include "runtime/u16string.h"

namespace vun::cs {
namespace {

// Turns input into deflate blocks through a sliding window, with all progress kept in s.
// CsRComprLZH first delivers bytes left in the overflow area, then ComprLZH fills the window,
// finds matches through hash chains and records literals and matches with CtTally. When the
// records fill up or the input ends, FlushBlock builds the Huffman trees from their counts, picks
// fixed or dynamic codes and sends the records through SendBits. Bytes that find no room in the
// caller's area go to the overflow area, and compression does not go on until that has been
// emptied.
struct Config {
    unsigned good;
    unsigned lazy;
    unsigned chain;
};
// Indexed by level. From a previous match of good bytes on, a quarter of the chain is searched;
// from lazy bytes on, no better match is sought; chain is the largest number of candidates tried.
constexpr Config kConfigTab[10] = {{0, 0, 0},       {4, 4, 16},     {6, 8, 16},    {8, 16, 32},
                                   {8, 32, 64},     {8, 64, 128},   {8, 128, 256}, {8, 128, 512},
                                   {32, 258, 1024}, {32, 258, 4096}};

constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the lengths of the bit length codes are sent. BuildBlTree drops unused ones
// at its end, so rarely needed lengths stand last.
constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr int kRep3_6 = 16;
constexpr int kRepz3_10 = 17;
constexpr int kRepz11_138 = 18;

// Huffman codes are read from their top bit, but SendBits sends the low bit first, so codes are
// stored reversed: 110 with length 3 becomes 011. The length must be at least 1.
constexpr unsigned ReverseCode(unsigned code, int len) {
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// Constant tables, built once.
struct StaticTables {
    TreeNode ltree[kLCodes + 2]{};
    TreeNode dtree[kDCodes]{};
    uint8_t lengthCode[256]{};
    uint8_t distCode[512]{};
    int baseLength[kLengthCodes]{};
    int baseDist[kDCodes]{};

    constexpr StaticTables() {
        int length = 0;
        int code;
        // lengthCode is indexed by the match length minus 3, so 0 to 255 stand for lengths 3 to
        // 258.
        for (code = 0; code < kLengthCodes - 1; code++) {
            baseLength[code] = length;
            for (int n = 0; n < (1 << kExtraLBits[code]); n++)
                lengthCode[length++] = static_cast<uint8_t>(code);
        }
        // Length 258 has a code of its own.
        lengthCode[length - 1] = static_cast<uint8_t>(code);
        // This code has no extra bits, so CompressBlock does not read its base.
        baseLength[code] = 255;
        int dist = 0;
        for (code = 0; code < 16; code++) {
            baseDist[code] = dist;
            for (int n = 0; n < (1 << kExtraDBits[code]); n++) distCode[dist++] = static_cast<uint8_t>(code);
        }
        // From distance index 256 on, a code covers whole steps of 128, so the second half of
        // distCode holds one entry per step. Index 300 is step 2, entry 258, code 16, with base
        // 256 and the extra value 44.
        dist >>= 7;
        for (; code < kDCodes; code++) {
            baseDist[code] = dist << 7;
            for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++)
                distCode[256 + dist++] = static_cast<uint8_t>(code);
        }
        uint16_t count[kMaxBits + 1] = {};
        for (int n = 0; n <= kLCodes + 1; n++) {
            int len = n <= 143 ? 8 : n <= 255 ? 9 : n <= 279 ? 7 : 8;
            ltree[n].dl = static_cast<uint16_t>(len);
            count[len]++;
        }
        uint16_t next[kMaxBits + 1];
        uint16_t c = 0;
        // Codes of one length are consecutive, and each length starts at twice the end of the
        // shorter one. With 24 codes of 7 bits and 152 of 8, the 7-bit codes start at 0, the 8-bit
        // ones at 48 and the 9-bit ones at 400.
        for (int bits = 1; bits <= kMaxBits; bits++)
            next[bits] = c = static_cast<uint16_t>((c + count[bits - 1]) << 1);
        for (int n = 0; n <= kLCodes + 1; n++)
            ltree[n].fc = static_cast<uint16_t>(ReverseCode(next[ltree[n].dl]++, ltree[n].dl));
        for (int n = 0; n < kDCodes; n++) {
            dtree[n].dl = 5;
            dtree[n].fc = static_cast<uint16_t>(ReverseCode(static_cast<unsigned>(n), 5));
        }
    }
};

// Built by the compiler: the hot paths read them without a first-use guard.
constexpr StaticTables kStaticTables{};

inline const StaticTables& Tables() { return kStaticTables; }

// Takes the distance minus one, as CtTally stores it.
inline int DCode(const StaticTables& t, unsigned dist) {
    return dist < 256 ? t.distCode[dist] : t.distCode[256 + (dist >> 7)];
}

// ---- Output ----

inline void PutByte(LzhComp* s, uint8_t c) {
    if (s->outPos < s->outLen) {
        s->out[s->outPos++] = c;
    } else if (s->ovStart + s->ovCount < kOverflowSize) {
        s->overflow[s->ovStart + s->ovCount++] = c;
        // Tells ComprLZH that the block did not fit, so that it stops after this block.
        s->ovInBlock = true;
    }
}

inline void PutShort(LzhComp* s, unsigned w) {
    if (s->outLen - s->outPos >= 2) {
        s->out[s->outPos] = static_cast<uint8_t>(w & 0xFF);
        s->out[s->outPos + 1] = static_cast<uint8_t>((w >> 8) & 0xFF);
        s->outPos += 2;
        return;
    }
    // Byte by byte, so that the word may be split between the caller's area and the overflow area.
    PutByte(s, static_cast<uint8_t>(w & 0xFF));
    PutByte(s, static_cast<uint8_t>((w >> 8) & 0xFF));
}

inline void SendBits(LzhComp* s, unsigned value, int length) {
    // The value must have no bits above length. With 14 bits waiting and 5 to send, the low two
    // complete the word, which goes out, and the other three stay. A word filled exactly to 16
    // bits waits for the next call of SendBits or FlushIncomp.
    if (s->bitCount > 16 - length) {
        s->bitBuf |= (value << s->bitCount) & 0xFFFF;
        PutShort(s, s->bitBuf);
        s->bitBuf = value >> (16 - s->bitCount);
        s->bitCount += length - 16;
    } else {
        s->bitBuf |= value << s->bitCount;
        s->bitCount += length;
    }
}

inline void SendCode(LzhComp* s, int c, const TreeNode* tree) { SendBits(s, tree[c].fc, tree[c].dl); }

void FlushIncomp(LzhComp* s) {
    // Unused high bits of the last byte are zero.
    if (s->bitCount > 8) {
        PutShort(s, s->bitBuf);
    } else if (s->bitCount > 0) {
        PutByte(s, static_cast<uint8_t>(s->bitBuf));
    }
    s->bitBuf = 0;
    s->bitCount = 0;
}

// ---- Trees ----

void InitBlock(LzhComp* s) {
    // In a tree node, fc is first the frequency and later the code, while dl is first the parent
    // node and later the code length. Frequencies must therefore be reset before a new block is
    // tallied.
    for (int n = 0; n < kLCodes; n++) s->dynLTree[n].fc = 0;
    for (int n = 0; n < kDCodes; n++) s->dynDTree[n].fc = 0;
    for (int n = 0; n < kBLCodes; n++) s->blTree[n].fc = 0;
    // Each block ends with this code exactly once.
    s->dynLTree[kEndBlock].fc = 1;
    s->optLen = s->staticLen = 0;
    s->lastLit = s->lastDist = s->lastFlags = 0;
    s->flags = 0;
    s->flagBit = 1;
}

inline bool Smaller(const LzhComp* s, const TreeNode* tree, int n, int m) {
    // Among equal frequencies the shallower subtree comes first, which keeps the longest codes
    // short.
    return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && s->depth[n] <= s->depth[m]);
}

void PqDownHeap(LzhComp* s, const TreeNode* tree, int k) {
    // Restores the heap below slot k. The heap starts at slot 1, so the children of k are 2k and
    // 2k + 1, and the least frequent node is in slot 1.
    int v = s->heap[k];
    int j = k << 1;
    while (j <= s->heapLen) {
        if (j < s->heapLen && Smaller(s, tree, s->heap[j + 1], s->heap[j])) j++;
        if (Smaller(s, tree, v, s->heap[j])) break;
        s->heap[k] = s->heap[j];
        k = j;
        j <<= 1;
    }
    s->heap[k] = v;
}

void GenBitLen(LzhComp* s, TreeDesc* desc) {
    TreeNode* tree = desc->dynTree;
    const int* extra = desc->extraBits;
    int base = desc->extraBase;
    int maxCode = desc->maxCode;
    int maxLength = desc->maxLength;
    const TreeNode* stree = desc->staticTree;
    int overflow = 0;

    for (int bits = 0; bits <= kMaxBits; bits++) s->blCount[bits] = 0;
    // BuildTree left the nodes from heapMax on with the root first and parents ahead of their
    // children, so a parent's length is known when its child is reached.
    tree[s->heap[s->heapMax]].dl = 0;
    int h;
    for (h = s->heapMax + 1; h < kHeapSize; h++) {
        int n = s->heap[h];
        int bits = tree[tree[n].dl].dl + 1;
        if (bits > maxLength) {
            bits = maxLength;
            overflow++;
        }
        tree[n].dl = static_cast<uint16_t>(bits);
        // Nodes above maxCode are inner nodes; they pass their length on but have no code.
        if (n > maxCode) continue;
        s->blCount[bits]++;
        int xbits = n >= base ? extra[n - base] : 0;
        uint32_t f = tree[n].fc;
        // Adds up the block's size in bits for both kinds of codes while fc still holds
        // frequencies; FlushBlock compares the two sums.
        s->optLen += f * static_cast<uint32_t>(bits + xbits);
        if (stree) s->staticLen += f * static_cast<uint32_t>(stree[n].dl + xbits);
    }
    if (overflow == 0) return;
    do {
        // Finds a leaf above the deepest level and moves it one level down, where an overlong leaf
        // becomes its sibling. Each round settles two of the nodes that were cut to maxLength.
        int bits = maxLength - 1;
        while (s->blCount[bits] == 0) bits--;
        s->blCount[bits]--;
        s->blCount[bits + 1] += 2;
        s->blCount[maxLength]--;
        overflow -= 2;
    } while (overflow > 0);
    // Walks back from the end of the list, where the least frequent nodes are, and hands out the
    // longest lengths first. optLen is corrected by the change times the frequency.
    for (int bits = maxLength; bits != 0; bits--) {
        int n = s->blCount[bits];
        while (n != 0) {
            int m = s->heap[--h];
            if (m > maxCode) continue;
            if (tree[m].dl != bits) {
                s->optLen += static_cast<uint32_t>((bits - tree[m].dl) * static_cast<int>(tree[m].fc));
                tree[m].dl = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

void GenCodes(TreeNode* tree, int maxCode, const uint16_t* blCount) {
    // Builds the codes from the number of codes per length, so the lengths alone define them. This
    // overwrites the frequencies and must come after GenBitLen.
    uint16_t next[kMaxBits + 1];
    uint16_t code = 0;
    for (int bits = 1; bits <= kMaxBits; bits++)
        next[bits] = code = static_cast<uint16_t>((code + blCount[bits - 1]) << 1);
    for (int n = 0; n <= maxCode; n++) {
        int len = tree[n].dl;
        if (len == 0) continue;
        tree[n].fc = static_cast<uint16_t>(ReverseCode(next[len]++, len));
    }
}

void BuildTree(LzhComp* s, TreeDesc* desc) {
    TreeNode* tree = desc->dynTree;
    const TreeNode* stree = desc->staticTree;
    int elems = desc->elems;
    int maxCode = -1;
    int node = elems;

    // The one array serves two uses: the heap grows from slot 1, and the finished nodes are
    // stacked downwards from kHeapSize.
    s->heapLen = 0;
    s->heapMax = kHeapSize;
    for (int n = 0; n < elems; n++) {
        if (tree[n].fc != 0) {
            s->heap[++s->heapLen] = maxCode = n;
            s->depth[n] = 0;
        } else {
            tree[n].dl = 0;
        }
    }
    // A tree needs at least two codes.
    while (s->heapLen < 2) {
        // Forced codes are 0, 1 or 2: with only code 5 in use, code 0 is added; with none, 0 and
        // 1.
        int nw = s->heap[++s->heapLen] = (maxCode < 2 ? ++maxCode : 0);
        tree[nw].fc = 1;
        s->depth[nw] = 0;
        // The forced code gets frequency 1 but is not sent, so the bit GenBitLen will count for it
        // is taken off beforehand.
        s->optLen--;
        if (stree) s->staticLen -= stree[nw].dl;
    }
    // GenBitLen reads this to tell leaves from inner nodes.
    desc->maxCode = maxCode;
    for (int n = s->heapLen / 2; n >= 1; n--) PqDownHeap(s, tree, n);
    do {
        int n = s->heap[1];
        s->heap[1] = s->heap[s->heapLen--];
        PqDownHeap(s, tree, 1);
        int m = s->heap[1];
        // Nodes leave the heap in rising order of frequency; GenBitLen relies on this order when
        // it reassigns lengths.
        s->heap[--s->heapMax] = n;
        s->heap[--s->heapMax] = m;
        tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
        s->depth[node] = static_cast<uint8_t>(std::max(s->depth[n], s->depth[m]) + 1);
        // dl holds the parent until GenBitLen replaces it with a length.
        tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
        s->heap[1] = node++;
        PqDownHeap(s, tree, 1);
    } while (s->heapLen >= 2);
    s->heap[--s->heapMax] = s->heap[1];
    GenBitLen(s, desc);
    GenCodes(tree, maxCode, s->blCount);
}

// Limits of the next run of code lengths: long runs of zeros, short runs of a repeated length.
void RunLimits(int curlen, int nextlen, int* maxCount, int* minCount) {
    // A length that continues the run just sent can be repeated at once, 3 to 6 times. A new
    // length must first be sent itself, hence 4 to 7. Zeros have codes of their own for 3 to 138.
    if (nextlen == 0) {
        *maxCount = 138, *minCount = 3;
    } else if (curlen == nextlen) {
        *maxCount = 6, *minCount = 3;
    } else {
        *maxCount = 7, *minCount = 4;
    }
}

void ScanTree(LzhComp* s, TreeNode* tree, int maxCode) {
    // Only counts how often SendTree will use each bit length code. Both must split the runs
    // alike, or SendTree would need codes that BuildTree gave no length.
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int maxCount = 7;
    int minCount = 4;
    if (nextlen == 0) maxCount = 138, minCount = 3;
    // No length equals this, so the last run ends at maxCode. SendTree relies on the same guard,
    // so ScanTree has to run first.
    tree[maxCode + 1].dl = 0xFFFF;  // guard
    for (int n = 0; n <= maxCode; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < maxCount && curlen == nextlen) continue;
        if (count < minCount) {
            s->blTree[curlen].fc = static_cast<uint16_t>(s->blTree[curlen].fc + count);
        } else if (curlen != 0) {
            if (curlen != prevlen) s->blTree[curlen].fc++;
            s->blTree[kRep3_6].fc++;
        } else if (count <= 10) {
            s->blTree[kRepz3_10].fc++;
        } else {
            s->blTree[kRepz11_138].fc++;
        }
        count = 0;
        prevlen = curlen;
        RunLimits(curlen, nextlen, &maxCount, &minCount);
    }
}

void SendTree(LzhComp* s, const TreeNode* tree, int maxCode) {
    int prevlen = -1;
    int nextlen = tree[0].dl;
    int count = 0;
    int maxCount = 7;
    int minCount = 4;
    if (nextlen == 0) maxCount = 138, minCount = 3;
    for (int n = 0; n <= maxCode; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dl;
        if (++count < maxCount && curlen == nextlen) continue;
        if (count < minCount) {
            do SendCode(s, curlen, s->blTree);
            while (--count != 0);
        } else if (curlen != 0) {
            // Five lengths of 8 after another length: 8 is sent once, count drops to 4, and the
            // repeat code follows with 4 - 3 = 1 in two bits.
            if (curlen != prevlen) {
                SendCode(s, curlen, s->blTree);
                count--;
            }
            SendCode(s, kRep3_6, s->blTree);
            SendBits(s, static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            SendCode(s, kRepz3_10, s->blTree);
            SendBits(s, static_cast<unsigned>(count - 3), 3);
        } else {
            SendCode(s, kRepz11_138, s->blTree);
            // Runs of 11 to 138 zeros give 0 to 127, which just fits seven bits.
            SendBits(s, static_cast<unsigned>(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        RunLimits(curlen, nextlen, &maxCount, &minCount);
    }
}

int BuildBlTree(LzhComp* s) {
    // Both trees must already be built, as their code lengths are the symbols of this third tree.
    ScanTree(s, s->dynLTree, s->lDesc.maxCode);
    ScanTree(s, s->dynDTree, s->dDesc.maxCode);
    BuildTree(s, &s->blDesc);
    int maxBlIndex;
    // Trailing unused lengths are left out, but at least four are sent because the header stores
    // their number minus 4.
    for (maxBlIndex = kBLCodes - 1; maxBlIndex >= 3; maxBlIndex--) {
        if (s->blTree[kBLOrder[maxBlIndex]].dl != 0) break;
    }
    // Three bits for each length sent, plus the three counts that SendAllTrees writes first.
    s->optLen += 3 * static_cast<uint32_t>(maxBlIndex + 1) + 5 + 5 + 4;
    return maxBlIndex;
}

void SendAllTrees(LzhComp* s, int lcodes, int dcodes, int blcodes) {
    // The counts are sent minus their smallest values. lcodes is at least 257 because the end code
    // 256 is in use in each block.
    SendBits(s, static_cast<unsigned>(lcodes - 257), 5);
    SendBits(s, static_cast<unsigned>(dcodes - 1), 5);
    SendBits(s, static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++) SendBits(s, s->blTree[kBLOrder[rank]].dl, 3);
    SendTree(s, s->dynLTree, lcodes - 1);
    SendTree(s, s->dynDTree, dcodes - 1);
}

void CompressBlock(LzhComp* s, const TreeNode* ltree, const TreeNode* dtree) {
    const StaticTables& t = Tables();
    unsigned lx = 0, dx = 0, fx = 0;
    uint8_t flag = 0;
    if (s->lastLit != 0) {
        do {
            // Each flag byte describes eight records, lowest bit first: 0 for a literal, 1 for a
            // match, which also takes the next entry of dBuf.
            if ((lx & 7) == 0) flag = s->flagBuf[fx++];
            unsigned lc = s->lBuf[lx++];
            if ((flag & 1) == 0) {
                SendCode(s, static_cast<int>(lc), ltree);
            } else {
                // For a match lc is the length minus 3. Length 20 gives 17, which is length code
                // 12 with base 16, so symbol 269 is sent and then 1 in two extra bits.
                int code = t.lengthCode[lc];
                SendCode(s, code + kLiterals + 1, ltree);
                int extra = kExtraLBits[code];
                if (extra) SendBits(s, lc - static_cast<unsigned>(t.baseLength[code]), extra);
                unsigned dist = s->dBuf[dx++];
                code = DCode(t, dist);
                SendCode(s, code, dtree);
                extra = kExtraDBits[code];
                if (extra) SendBits(s, dist - static_cast<unsigned>(t.baseDist[code]), extra);
            }
            flag >>= 1;
        } while (lx < s->lastLit);
    }
    SendCode(s, kEndBlock, ltree);
}

void FlushBlock(LzhComp* s, int final) {
    const StaticTables& t = Tables();
    // Stores the flags of the last records, which may be fewer than eight.
    s->flagBuf[s->lastFlags] = s->flags;
    // The order matters: BuildBlTree scans the lengths of both trees and adds the cost of sending
    // them to optLen.
    BuildTree(s, &s->lDesc);
    BuildTree(s, &s->dDesc);
    int maxBlIndex = BuildBlTree(s);
    // Three bits for the block header, and 7 to round up to whole bytes.
    uint32_t optLenb = (s->optLen + 3 + 7) >> 3;
    uint32_t staticLenb = (s->staticLen + 3 + 7) >> 3;
    // On a tie the fixed codes win. The header's low bit marks the last block and the two bits
    // above it give the type, 1 for fixed and 2 for dynamic codes.
    if (staticLenb <= optLenb) {
        SendBits(s, static_cast<unsigned>(2 + final), 3);
        CompressBlock(s, t.ltree, t.dtree);
    } else {
        SendBits(s, static_cast<unsigned>(4 + final), 3);
        SendAllTrees(s, s->lDesc.maxCode + 1, s->dDesc.maxCode + 1, maxBlIndex + 1);
        CompressBlock(s, s->dynLTree, s->dynDTree);
    }
    InitBlock(s);
    if (final) {
        FlushIncomp(s);
        PutByte(s, 0);
    }
}

// Records a literal (dist 0) or a match; true when the block should go out.
inline bool CtTally(LzhComp* s, unsigned dist, unsigned lc) {
    const StaticTables& t = Tables();
    s->lBuf[s->lastLit++] = static_cast<uint8_t>(lc);
    if (dist == 0) {
        s->dynLTree[lc].fc++;
    } else {
        // Distances are stored minus one, so the smallest distance, 1, is index 0 in the code
        // tables.
        dist--;
        s->dynLTree[t.lengthCode[lc] + kLiterals + 1].fc++;
        s->dynDTree[DCode(t, dist)].fc++;
        s->dBuf[s->lastDist++] = static_cast<uint16_t>(dist);
        s->flags |= s->flagBit;
    }
    s->flagBit = static_cast<uint8_t>(s->flagBit << 1);
    if ((s->lastLit & 7) == 0) {
        s->flagBuf[s->lastFlags++] = s->flags;
        s->flags = 0;
        s->flagBit = 1;
    }
    // At every 4096th record above level 2 the block's size is estimated at 8 bits per record plus
    // the distance bits. With few matches and an estimate below half the input, the block ends
    // early so that the next gets trees of its own.
    if (s->level > 2 && (s->lastLit & 0xFFF) == 0) {
        uint32_t outLength = s->lastLit * 8u;
        long inLength = static_cast<long>(s->strstart) - s->blockStart;
        for (int dcode = 0; dcode < kDCodes; dcode++)
            outLength += s->dynDTree[dcode].fc * static_cast<uint32_t>(5 + kExtraDBits[dcode]);
        outLength >>= 3;
        if (s->lastDist < s->lastLit / 2 && static_cast<long>(outLength) < inLength / 2) return true;
    }
    return s->lastLit == kLitBufSize - 1 || s->lastDist == kDistBufSize;
}

// ---- Matching ----

// -1 at the end of the stream, 0 when this call's input is used up.
int MemRead(LzhComp* s, uint8_t* dst, unsigned size) {
    // totalRead is brought up to date only at the end of a call, so this call's inPos is added.
    if (static_cast<long>(s->totalRead) + s->inPos >= s->streamLen) return -1;
    if (!s->in || s->inPos >= s->inLen) return 0;
    unsigned n = std::min(size, s->inLen - s->inPos);
    std::memcpy(dst, s->in + s->inPos, n);
    s->inPos += n;
    return static_cast<int>(n);
}

void FillWindow(LzhComp* s) {
    unsigned more = kWindowSize - s->lookahead - s->strstart;
    // The window is full: its upper half moves down and all positions drop by kWSize. blockStart
    // may become negative.
    if (more == 0) {
        memcpy_sRFB(s->window, kWSize, s->window + kWSize, kWSize);
        s->matchStart -= kWSize;
        s->strstart -= kWSize;
        s->blockStart -= kWSize;
        // Positions that fall out of the window become 0, which the search takes for the end of a
        // chain.
        for (int n = 0; n < kHashSize; n++)
            s->head[n] = static_cast<uint16_t>(s->head[n] >= kWSize ? s->head[n] - kWSize : 0);
        for (int n = 0; n < kWSize; n++)
            s->prev[n] = static_cast<uint16_t>(s->prev[n] >= kWSize ? s->prev[n] - kWSize : 0);
        more = kWSize;
    }
    int n = MemRead(s, s->window + s->strstart + s->lookahead, more);
    if (n < 0) {
        s->eofile = 1;
    } else if (n == 0) {
        s->needInput = 1;
    } else {
        s->lookahead += static_cast<unsigned>(n);
    }
}

// Fills the lookahead; false when this call's input ran out first.
bool FillMore(LzhComp* s);
inline bool Fill(LzhComp* s) {
    // The usual case is decided here without a call. At the end of the stream a short lookahead is
    // enough.
    return (s->lookahead >= static_cast<unsigned>(kMinLookahead) || s->eofile) || FillMore(s);
}
bool FillMore(LzhComp* s) {
    while (s->lookahead < static_cast<unsigned>(kMinLookahead) && !s->eofile) {
        s->needInput = 0;
        FillWindow(s);
        // Nothing is lost by stopping: the window and the counts stay in s, and ComprLZH begins
        // its next call with Fill.
        if (s->needInput) return false;
    }
    return true;
}

inline unsigned InsertString(LzhComp* s, unsigned pos) {
    // The hash rolls: it takes in the third byte of the string at pos and relies on the two before
    // it being in already. Positions must therefore be inserted one after another without gaps.
    s->insH = ((s->insH << kHashShift) ^ s->window[pos + kMinMatch - 1]) & kHashMask;
    unsigned head = s->head[s->insH];
    // Links pos to the previous string with the same hash; following prev goes from newer to older
    // positions.
    s->prev[pos & kWMask] = static_cast<uint16_t>(head);
    s->head[s->insH] = static_cast<uint16_t>(pos);
    return head;
}

// The comparison stops at the lookahead: bytes behind it are not this stream's yet.
unsigned LongestMatch(LzhComp* s, unsigned curMatch) {
    unsigned chain = s->maxChain;
    const uint8_t* scan = s->window + s->strstart;
    // A candidate has to beat the match found one position earlier. If none does, the returned
    // length is no greater and ComprLZH keeps the earlier match.
    unsigned bestLen = s->prevLength;
    unsigned maxLen = std::min<unsigned>(kMaxMatch, s->lookahead);
    unsigned limit = s->strstart > static_cast<unsigned>(kMaxDist) ? s->strstart - kMaxDist : 0;
    if (bestLen >= maxLen) return bestLen;
    if (s->prevLength >= s->goodMatch) chain >>= 2;
    // Two-byte probes at the start and at the end of the best match so far: a
    // candidate that differs there cannot be longer (bestLen is at least 2).
    auto load16 = [](const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    };
    const uint16_t scanStart = load16(scan);
    uint16_t scanEnd = load16(scan + bestLen - 1);
    do {
        const uint8_t* match = s->window + curMatch;
        // continue goes to the loop's condition, so a rejected candidate also uses up one step of
        // the chain.
        if (load16(match + bestLen - 1) != scanEnd || load16(match) != scanStart) continue;
        // Eight bytes a step; bytes read past the lookahead (the window has spare
        // bytes behind it) never count, as the length is cut to maxLen.
        unsigned len = 1;
        for (;;) {
            uint64_t a, b;
            std::memcpy(&a, match + len, 8);
            std::memcpy(&b, scan + len, 8);
            if (a != b) {
                // The lowest differing bit lies in the first differing byte, as the lowest byte
                // comes first in memory. If the lowest set bit is bit 16, two bytes were equal.
                len += static_cast<unsigned>(__builtin_ctzll(a ^ b)) >> 3;
                break;
            }
            len += 8;
            if (len >= maxLen) break;
        }
        if (len > maxLen) len = maxLen;
        // Only a strictly longer match replaces the best one, so among equal lengths the nearest
        // stays, with the shorter distance.
        if (len > bestLen) {
            s->matchStart = curMatch;
            bestLen = len;
            if (len >= maxLen) break;
            scanEnd = load16(scan + bestLen - 1);
        }
    } while ((curMatch = s->prev[curMatch & kWMask]) > limit && --chain != 0);
    return bestLen;
}

void ComprLZH(LzhComp* s) {
    if (!Fill(s)) return;
    // The hash starts once the first lookahead is in, however the input was cut.
    if (s->firstFill) {
        s->insH = 0;
        for (int j = 0; j < kMinMatch - 1; j++)
            s->insH = ((s->insH << kHashShift) ^ s->window[j]) & kHashMask;
        s->firstFill = 0;
    }
    while (s->lookahead != 0) {
        unsigned hashHead = InsertString(s, s->strstart);
        // The match of the previous position is held back until this position has been searched;
        // the longer one wins, and the earlier one on a tie.
        s->prevLength = s->matchLength;
        s->prevMatch = s->matchStart;
        s->matchLength = kMinMatch - 1;
        if (hashHead != 0 && s->prevLength < s->maxLazy &&
            s->strstart - hashHead <= static_cast<unsigned>(kMaxDist)) {
            // The search may hand back the previous length, which can exceed what is left of the
            // input.
            s->matchLength = std::min(LongestMatch(s, hashHead), s->lookahead);
            // A shortest match this far back is cut below kMinMatch and so counts as none.
            if (s->matchLength == kMinMatch && s->strstart - s->matchStart > static_cast<unsigned>(kTooFar))
                s->matchLength--;
        }
        bool flush;
        if (s->prevLength >= kMinMatch && s->matchLength <= s->prevLength) {
            // The earlier match started at strstart - 1, so the distance is measured from there.
            flush = CtTally(s, s->strstart - 1 - s->prevMatch, s->prevLength - kMinMatch);
            s->lookahead -= s->prevLength - 1;
            // The first two positions of the match are already in the hash. For length 5 the loop
            // inserts the other three, and the step at the end of the main loop moves on to the
            // byte after the match.
            s->prevLength -= 2;
            do {
                s->strstart++;
                InsertString(s, s->strstart);
            } while (--s->prevLength != 0);
            s->matchAvailable = 0;
            s->matchLength = kMinMatch - 1;
        } else {
            // matchAvailable means that the byte at strstart - 1 has been passed but not yet
            // recorded; it becomes a literal once this position is no worse off without it.
            if (s->matchAvailable) {
                flush = CtTally(s, 0, s->window[s->strstart - 1]);
            } else {
                flush = false;
                s->matchAvailable = 1;
            }
            s->lookahead--;
        }
        if (flush) {
            s->ovInBlock = false;
            FlushBlock(s, 0);
            s->blockStart = s->strstart;
        }
        s->strstart++;
        // Stops only after strstart has moved on, so that the next call resumes at a consistent
        // position once the overflow area is empty.
        if (flush && s->ovInBlock) return;
        if (!Fill(s)) return;
    }
    if (s->matchAvailable) {
        // The last byte is still waiting for a comparison that will not come. The flag returned
        // for a full block can be ignored, as the final block follows at once.
        CtTally(s, 0, s->window[s->strstart - 1]);
        s->matchAvailable = 0;
    }
    FlushBlock(s, 1);
    s->finalDone = 1;
}

void StartStream(LzhComp* s, int level) {
    s->lDesc = {s->dynLTree, Tables().ltree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits, 0};
    s->dDesc = {s->dynDTree, Tables().dtree, kExtraDBits, 0, kDCodes, kMaxBits, 0};
    // The bit length codes have no fixed counterpart; GenBitLen and BuildTree test for the null
    // tree.
    s->blDesc = {s->blTree, nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits, 0};
    s->level = level;
    s->goodMatch = kConfigTab[level].good;
    s->maxLazy = kConfigTab[level].lazy;
    s->maxChain = kConfigTab[level].chain;
    s->totalRead = 0;
    s->ovStart = s->ovCount = 0;
    s->bitBuf = 0;
    s->bitCount = 0;
    InitBlock(s);
    // prev needs no clearing: it is reached through head, and InsertString sets a position's link
    // when it enters that position there.
    std::memset(s->head, 0, sizeof s->head);
    std::memset(s->window + kWindowSize, 0, sizeof s->window - kWindowSize);
    s->insH = 0;
    s->strstart = 0;
    s->blockStart = 0;
    s->lookahead = 0;
    s->matchAvailable = 0;
    s->prevLength = 0;
    s->matchStart = 0;
    s->prevMatch = 0;
    // One less than the shortest match means no match, and it gives LongestMatch the starting
    // length of at least 2 that its probes need.
    s->matchLength = kMinMatch - 1;
    s->eofile = 0;
    s->needInput = 0;
    s->finalDone = 0;
    s->firstFill = 1;
}

// Copies waiting overflow bytes into the output area.
void Deliver(LzhComp* s) {
    int n = std::min(s->ovCount, s->outLen - s->outPos);
    if (n <= 0) return;
    std::memcpy(s->out + s->outPos, s->overflow + s->ovStart, static_cast<size_t>(n));
    s->outPos += n;
    s->ovStart += n;
    s->ovCount -= n;
    // Starting again at the front gives the next block the whole overflow area.
    if (s->ovCount == 0) s->ovStart = 0;
}

}  // namespace

int CsRComprLZH(LzhComp* s, int streamLen, const uint8_t* in, unsigned inLen, uint8_t* out, int outLen,
                int options, int* read, int* written, uint32_t* rng, bool noPreamble) {
    *read = 0;
    *written = 0;
    s->out = out;
    s->outLen = outLen;
    if (options & CS_INIT) {
        if (outLen < CS_HEAD_SIZE) return CS_E_OUT_BUFFER_LEN;
        if (streamLen < 0) return CS_E_STREAM_LEN;
        int level = options >> CS_LEVEL_SHIFT;
        // A missing or unknown level becomes 2.
        if (level < 1 || level > 9) level = 2;
        s->streamLen = streamLen;
        StartStream(s, level);
        CsRSetHead(out, streamLen, (options & CS_CRC_BLOCKS) | 0x12, level);
        s->outPos = CS_HEAD_SIZE;
        // The preamble carries no meaning: a count of 0 to 3, then that many bits.
        unsigned n = noPreamble ? 0 : NextRandom(rng) & 3;
        // The count is sent even when it is 0. With at most five bits in all, the preamble stays
        // in bitBuf, so a caller with room for just the header loses nothing by the early return
        // below.
        SendBits(s, n, 2);
        if (n != 0) SendBits(s, NextRandom(rng) & ((1u << n) - 1), static_cast<int>(n));
        if (outLen == CS_HEAD_SIZE) {
            *written = CS_HEAD_SIZE;
            return CS_END_OUTBUFFER;
        }
    } else {
        s->outPos = 0;
    }
    unsigned left = static_cast<unsigned>(s->streamLen - s->totalRead);
    s->in = in;
    // Input beyond the announced stream length is not read.
    s->inLen = std::min(inLen, left);
    s->inPos = 0;

    if (s->ovCount > 0 || s->finalDone) {
        // Waiting bytes that fill the area are all this call delivers.
        const bool fills = s->ovCount >= s->outLen - s->outPos;
        Deliver(s);
        if (s->ovCount > 0 || s->finalDone || fills) {
            *written = s->outPos;
            // A full area is reported as such even when the last waiting byte has just gone out,
            // unless the final block is done; then the stream ends here.
            return s->ovCount > 0 || !s->finalDone ? CS_END_OUTBUFFER : CS_END_OF_STREAM;
        }
    }
    s->ovStart = 0;
    ComprLZH(s);
    *read = static_cast<int>(s->inPos);
    *written = s->outPos;
    // Must follow ComprLZH, because MemRead adds inPos to the old total.
    s->totalRead += static_cast<int>(s->inPos);
    if (s->ovCount > 0) return CS_END_OUTBUFFER;
    // All input may have been read while blocks are still to come, so the stream ends only after
    // the final block.
    if (s->totalRead < s->streamLen || !s->finalDone) return CS_END_INBUFFER;
    return CS_END_OF_STREAM;
}

}  // namespace vun::cs
