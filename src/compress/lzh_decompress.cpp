// LZH decompressor: deflate blocks with fixed or dynamic codes, resumable at
// any bit of the input and any byte of the output. Decoded bytes go straight
// to the caller's area; the last 16 KB stay in the window for back references.
#include <algorithm>
#include <array>
#include <cstring>

#include "compress/cs_internal.h"

namespace vun::cs {
namespace {

// Entry kinds. A length or distance entry holds its base and, in the low four
// bits of the kind, its number of extra bits, so that decoding needs no second
// table; one compare tells a literal from everything else.
namespace entry {
enum : uint8_t {
    kLit = 0x00,    // a literal, or a symbol of the code-length code
    kLen = 0x10,    // a match length
    kDist = 0x20,   // a distance that can lie in the window
    kFar = 0x30,    // a distance past the window (codes 28 and 29): always refused
    kEnd = 0x40,    // end of block
    kNoSym = 0x50,  // a symbol the format does not use (286, 287; distances 30, 31)
    kLink = 0x80,   // a sub-table
    kBad = 0x90,    // no code has these bits
};
constexpr uint8_t kClass = 0xF0;
}  // namespace entry
using entry::kBad, entry::kClass, entry::kEnd, entry::kFar, entry::kLink, entry::kNoSym;

enum State {
    kPreamble,
    kHeader,
    kDynCounts,
    kDynBitLens,
    kDynLens,
    kDynLensExtra,
    kCodes,
    kLit,
    kLenExtraSt,
    kDist,
    kDistExtraSt,
    kCopy,
    kDone,
};

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kBorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol of the literal/length code and of the distance code means.
constexpr std::array<HufEntry, 288> MakeLitLenMeaning() {
    std::array<HufEntry, 288> t{};
    for (unsigned i = 0; i < 256; i++) t[i] = {entry::kLit, 0, static_cast<uint16_t>(i)};
    t[256] = {kEnd, 0, 0};
    for (unsigned i = 0; i < 29; i++)
        t[257 + i] = {static_cast<uint8_t>(entry::kLen | kLenExtraBits[i]), 0, kLenBase[i]};
    t[286] = t[287] = {kNoSym, 0, 0};
    return t;
}
constexpr auto kLitLenMeaning = MakeLitLenMeaning();

constexpr std::array<HufEntry, 32> MakeDistMeaning() {
    std::array<HufEntry, 32> t{};
    for (unsigned i = 0; i < 30; i++) {
        const uint8_t where = kDistBase[i] > kWSize ? kFar : entry::kDist;
        t[i] = {static_cast<uint8_t>(where | kDistExtraBits[i]), 0, kDistBase[i]};
    }
    t[30] = t[31] = {kNoSym, 0, 0};
    return t;
}
constexpr auto kDistMeaning = MakeDistMeaning();

constexpr std::array<uint8_t, 256> MakeReversedBytes() {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; b++) {
        unsigned r = 0;
        for (int i = 0; i < 8; i++) r |= ((b >> i) & 1u) << (7 - i);
        t[b] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr auto kReversed = MakeReversedBytes();

// The len low bits of code in reverse order (len at most 15).
unsigned Reverse(unsigned code, int len) {
    const unsigned r16 = unsigned{kReversed[code & 0xFF]} << 8 | kReversed[(code >> 8) & 0xFF];
    return r16 >> (16 - len);
}

// Builds a decoding table for n code lengths into pool[*used...]: a root
// table of 2^root entries and sub-tables for longer codes; symbol s decodes
// to meaning[s] (null: the literal s). 0 for a usable code, -52 for an
// invalid set, -53 when the pool is too small.
int BuildTable(HufEntry* pool, int poolSize, int* used, const uint16_t* lens, int n, int root,
               bool allowIncomplete, const HufEntry* meaning, const HufEntry** table, int* rootOut) {
    int count[16] = {};
    for (int i = 0; i < n; i++) {
        if (lens[i] > 15) return CS_E_BAD_HUF_TREE;
        count[lens[i]]++;
    }
    if (count[0] == n) return CS_E_BAD_HUF_TREE;
    int left = 1;
    for (int len = 1; len <= 15; len++) {
        left = (left << 1) - count[len];
        if (left < 0) return CS_E_BAD_HUF_TREE;
    }
    if (left > 0 && !allowIncomplete && n - count[0] > 1) return CS_E_BAD_HUF_TREE;

    int maxLen = 15;
    while (count[maxLen] == 0) maxLen--;
    if (root > maxLen) root = maxLen;
    const int rootSize = 1 << root;
    if (*used + rootSize > poolSize) return CS_E_NO_STACKMEM;
    HufEntry* rt = pool + *used;
    *used += rootSize;

    // Symbols by code length, then by symbol: the order of their canonical codes.
    int start[17];
    start[0] = start[1] = 0;
    for (int len = 1; len <= 15; len++) start[len + 1] = start[len] + count[len];
    uint16_t sorted[320];
    {
        int at[16];
        std::memcpy(at, start, sizeof at);
        for (int s = 0; s < n; s++)
            if (lens[s] != 0) sorted[at[lens[s]]++] = static_cast<uint16_t>(s);
    }
    // Each one's code, bit-reversed as the stream sends it.
    uint16_t codes[320];
    {
        unsigned code = 0;
        for (int len = 1; len <= maxLen; len++, code <<= 1)
            for (int k = start[len]; k < start[len + 1]; k++)
                codes[k] = static_cast<uint16_t>(Reverse(code++, len));
    }
    auto entryOf = [meaning](int k, const uint16_t* symbols, int bits) {
        HufEntry e = meaning != nullptr ? meaning[symbols[k]] : HufEntry{entry::kLit, 0, symbols[k]};
        e.bits = static_cast<uint8_t>(bits);
        return e;
    };
    // The root table for codes of 1 bit, doubled for each further bit: a
    // shorter code's entries repeat whatever the higher bits. Bits no code
    // starts with keep the entry for none (an incomplete code).
    rt[0] = rt[1] = {kBad, static_cast<uint8_t>(root), 0};
    for (int len = 1, size = 2; len <= root; len++) {
        if (len > 1) {
            std::memcpy(rt + size, rt, static_cast<size_t>(size) * sizeof *rt);
            size <<= 1;
        }
        for (int k = start[len]; k < start[len + 1]; k++) rt[codes[k]] = entryOf(k, sorted, len);
    }
    // Longer codes: a sub-table under each root prefix, sized by its longest code.
    uint8_t subLen[512] = {};
    uint16_t prefixes[512];  // root prefixes that need a sub-table, in the order met
    int nPrefixes = 0;
    for (int k = start[root + 1]; k < start[maxLen + 1]; k++) {
        const unsigned p = codes[k] & static_cast<unsigned>(rootSize - 1);
        if (subLen[p] == 0) prefixes[nPrefixes++] = static_cast<uint16_t>(p);
        subLen[p] = static_cast<uint8_t>(lens[sorted[k]]);  // in order of length: the last is the longest
    }
    for (int i = 0; i < nPrefixes; i++) {
        const int p = prefixes[i];
        const int bits = subLen[p] - root;
        if (*used + (1 << bits) > poolSize) return CS_E_NO_STACKMEM;
        HufEntry* st = pool + *used;
        for (int j = 0; j < (1 << bits); j++) st[j] = {kBad, static_cast<uint8_t>(bits), 0};
        rt[p] = {kLink, static_cast<uint8_t>(bits), static_cast<uint16_t>(st - rt)};
        *used += 1 << bits;
    }
    for (int k = start[root + 1]; k < start[maxLen + 1]; k++) {
        const int len = lens[sorted[k]];
        const unsigned c = codes[k];
        const HufEntry& link = rt[c & static_cast<unsigned>(rootSize - 1)];
        HufEntry* st = rt + link.val;
        const int sub = len - root;
        const HufEntry e = entryOf(k, sorted, sub);
        for (unsigned i = c >> root; i < (1u << link.bits); i += 1u << sub) st[i] = e;
    }
    *table = rt;
    *rootOut = root;
    return 0;
}

struct FixedTables {
    HufEntry pool[600];
    const HufEntry* lit = nullptr;
    const HufEntry* dist = nullptr;
    int litBits = 0;
    int distBits = 0;
    FixedTables() {
        uint16_t lens[288];
        for (int i = 0; i < 288; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        int used = 0;
        BuildTable(pool, 600, &used, lens, 288, 9, false, kLitLenMeaning.data(), &lit, &litBits);
        for (int i = 0; i < 30; i++) lens[i] = 5;
        // Thirty codes of five bits leave two unused: incomplete by nature.
        BuildTable(pool, 600, &used, lens, 30, 5, true, kDistMeaning.data(), &dist, &distBits);
    }
};

const FixedTables& Fixed() {
    static const FixedTables t;
    return t;
}

struct Reader {
    LzhDecomp* s;
    const uint8_t* in;
    int inLen;
    int inPos;

    void Refill() {
        while (s->bitCount <= 56 && inPos < inLen) {
            s->bitBuf |= uint64_t{in[inPos++]} << s->bitCount;
            s->bitCount += 8;
        }
    }
    bool Need(int n) {
        if (s->bitCount < n) Refill();
        return s->bitCount >= n;
    }
    unsigned Peek(int n) const { return static_cast<unsigned>(s->bitBuf & ((uint64_t{1} << n) - 1)); }
    void Drop(int n) {
        s->bitBuf >>= n;
        s->bitCount -= n;
    }
    // The entry of the next code in *out: 0, -3 when the input ends first,
    // -54 for a code no table holds.
    int Decode(const HufEntry* t, int root, HufEntry* out) {
        for (;;) {
            const HufEntry* e = &t[Peek(root)];
            if (e->kind < kLink) {
                if (e->bits <= s->bitCount) {
                    Drop(e->bits);
                    *out = *e;
                    return 0;
                }
            } else if (s->bitCount >= root) {
                if (e->kind == kBad) return CS_E_INVALIDCODE;
                const HufEntry* f = t + e->val + ((s->bitBuf >> root) & ((1u << e->bits) - 1));
                if (f->kind < kLink && root + f->bits <= s->bitCount) {
                    Drop(root + f->bits);
                    *out = *f;
                    return 0;
                }
                if (f->kind == kBad && root + e->bits <= s->bitCount) return CS_E_INVALIDCODE;
            }
            if (inPos >= inLen) return CS_E_IN_EXPECTED;
            Refill();
        }
    }
};

// Room a fast-loop step needs: up to three literals; a longer match leaves
// the loop.
constexpr int kFastOut = 3;
// Input a fast-loop step may take: one 8-byte load tops the bit buffer up to
// 56 bits, more than the 48 a length, a distance and their extra bits need.
constexpr int kFastIn = 8;

// Appends out[from, from + n) to the window behind the bytes it holds.
void ToWindow(LzhDecomp* s, const uint8_t* from, int n) {
    if (n > kWSize) {
        from += n - kWSize;
        s->wpos += static_cast<unsigned>(n - kWSize);
        n = kWSize;
    }
    const unsigned at = s->wpos & kWMask;
    const int first = std::min(n, kWSize - static_cast<int>(at));
    std::memcpy(s->window + at, from, static_cast<size_t>(first));
    std::memcpy(s->window, from + first, static_cast<size_t>(n - first));
    s->wpos += static_cast<unsigned>(n);
}

// n bytes of the current match into dst, then into the window: the first
// dist of them lie in the window, the rest repeat what was just written.
void CopyMatch(LzhDecomp* s, uint8_t* dst, int n) {
    if (n <= 0) return;  // a full area: dst is its end
    const int dist = s->dist;
    const unsigned from = (s->wpos - static_cast<unsigned>(dist)) & kWMask;
    const int head = std::min(n, dist);
    const int first = std::min(head, kWSize - static_cast<int>(from));
    std::memcpy(dst, s->window + from, static_cast<size_t>(first));
    std::memcpy(dst + first, s->window, static_cast<size_t>(head - first));
    if (dist == 1) {
        std::memset(dst + head, dst[0], static_cast<size_t>(n - head));
    } else {
        for (int i = head; i < n; i++) dst[i] = dst[i - dist];
    }
    ToWindow(s, dst, n);
}

// Literals and matches while a whole step fits the areas, straight into the
// caller's output, the window written once at the end. Anything unusual (end
// of block, a code, distance or length the stream does not allow) leaves with
// that symbol's bits unread, so the resumable steps treat it exactly as they
// always have. Bytes are taken into the bit buffer as the resumable reader
// would have taken them by its next refill, so *read does not change.
void FastLoop(LzhDecomp* s, Reader& r, uint8_t* out, int outLen, int* outPosIo) {
    const uint8_t* in = r.in;
    int inPos = r.inPos;
    uint64_t bb = s->bitBuf;
    int bc = s->bitCount;
    const HufEntry* lt = s->litTab;
    const HufEntry* dt = s->distTab;
    const int lb = s->litBits;
    const int db = s->distBits;
    const uint64_t lmask = (uint64_t{1} << lb) - 1;
    const uint64_t dmask = (uint64_t{1} << db) - 1;
    const int base = *outPosIo;
    const unsigned wstart = s->wpos;
    // The end of the area or of the stream's announced length, whichever is first.
    const int outEnd = std::min(outLen, base + (s->origLen - s->produced));
    const int outStop = outEnd - kFastOut;
    const int inStop = r.inLen - kFastIn;
    // A distance may reach back over this stream's output before the call and in it.
    const int reach = s->produced - base;
    int outPos = base;
    while (inPos <= inStop && outPos <= outStop) {
        if (bc <= 56) {
            uint64_t w;
            std::memcpy(&w, in + inPos, 8);
            bb |= w << bc;
            inPos += (63 - bc) >> 3;
            bc |= 56;
        }
        const uint64_t savedBb = bb;
        const int savedBc = bc;
        HufEntry e = lt[bb & lmask];
        // Literals first: one compare for the common case.
        if (e.kind != entry::kLit) {
            if (e.kind == kLink) {
                e = lt[e.val + ((bb >> lb) & ((1u << e.bits) - 1))];
                bb >>= lb;
                bc -= lb;
            }
            if (e.kind != entry::kLit) goto match;
        }
        {
            bb >>= e.bits;
            bc -= e.bits;
            out[outPos++] = static_cast<uint8_t>(e.val);
            // Up to two more literals from the bits at hand: literal runs are the slow case.
            if (bc < 15) continue;
            HufEntry f = lt[bb & lmask];
            if (f.kind != entry::kLit) continue;
            bb >>= f.bits;
            bc -= f.bits;
            out[outPos++] = static_cast<uint8_t>(f.val);
            if (bc < 15) continue;
            f = lt[bb & lmask];
            if (f.kind != entry::kLit) continue;
            bb >>= f.bits;
            bc -= f.bits;
            out[outPos++] = static_cast<uint8_t>(f.val);
            continue;
        }
    match : {
        if ((e.kind & kClass) != entry::kLen) goto leave;
        bb >>= e.bits;
        bc -= e.bits;
        const int lextra = e.kind & 0x0F;
        const int length = e.val + static_cast<int>(bb & ((1u << lextra) - 1));
        bb >>= lextra;
        bc -= lextra;
        HufEntry d = dt[bb & dmask];
        if (d.kind == kLink) {
            d = dt[d.val + ((bb >> db) & ((1u << d.bits) - 1))];
            bb >>= db;
            bc -= db;
        }
        if ((d.kind & kClass) != entry::kDist) goto leave;
        bb >>= d.bits;
        bc -= d.bits;
        const int dextra = d.kind & 0x0F;
        const int dist = d.val + static_cast<int>(bb & ((1u << dextra) - 1));
        bb >>= dextra;
        bc -= dextra;
        const int fresh = outPos - base;
        uint8_t* dst = out + outPos;
        // The common case: the source in this call's output, far enough back for
        // 16-byte chunks, room for them to run up to 15 bytes past the match (later
        // output overwrites those; the caller's area is never left).
        if (dist >= 16 && dist <= fresh && length <= outEnd - outPos - 16) {
            const uint8_t* src = dst - dist;
            std::memcpy(dst, src, 16);
            for (int i = 16; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
            outPos += length;
            continue;
        }
        // Only bytes of this stream: those before this call and those written in it.
        if (dist > reach + outPos || length > outEnd - outPos) goto leave;
        int done = 0;
        if (dist > fresh) {
            // The start lies before this loop's output: in the window.
            const unsigned from = wstart + static_cast<unsigned>(fresh) - static_cast<unsigned>(dist);
            const int fromWindow = std::min(length, dist - fresh);
            for (; done < fromWindow; done++)
                dst[done] = s->window[(from + static_cast<unsigned>(done)) & kWMask];
        }
        // Whole chunks may run up to 15 bytes past the match while the area has room
        // for them: later output overwrites them, and the caller's area is never left.
        const bool overrun = outEnd - outPos >= length + 16;
        if (dist >= 16) {
            if (overrun)
                for (; done < length; done += 16) std::memcpy(dst + done, dst + done - dist, 16);
            else
                for (; done + 16 <= length; done += 16) std::memcpy(dst + done, dst + done - dist, 16);
        } else if (dist >= 8) {
            if (overrun)
                for (; done < length; done += 8) std::memcpy(dst + done, dst + done - dist, 8);
            else
                for (; done + 8 <= length; done += 8) std::memcpy(dst + done, dst + done - dist, 8);
        } else if (dist == 1 && done == 0) {
            std::memset(dst, dst[-1], static_cast<size_t>(length));
            done = length;
        }
        for (; done < length; done++) dst[done] = dst[done - dist];
        outPos += length;
        continue;
    }
    leave:
        bb = savedBb;
        bc = savedBc;
        break;
    }
    ToWindow(s, out + base, outPos - base);
    s->produced += outPos - base;
    *outPosIo = outPos;
    r.inPos = inPos;
    // Bits above the count repeat input bytes not yet taken: the resumable reader ORs new bytes in.
    s->bitBuf = bb & ((uint64_t{1} << bc) - 1);
    s->bitCount = bc;
}

}  // namespace

int CsRDecomprLZH(LzhDecomp* s, const uint8_t* in, int inLen, uint8_t* out, int outLen, int options,
                  int* read, int* written) {
    *read = 0;
    *written = 0;
    if (inLen == 0 && outLen == 0) return CS_E_BOTH_ZERO;
    Reader r{s, in, inLen, 0};
    if (options & CS_INIT) {
        if (inLen < CS_HEAD_SIZE) return CS_E_IN_BUFFER_LEN;
        int len = CsRGetLen(in);
        if (len < 0) return CS_E_FILENOTCOMPRESSED;
        s->origLen = len;
        s->produced = 0;
        s->bitBuf = 0;
        s->bitCount = 0;
        s->state = kPreamble;
        s->wpos = 0;
        s->poolUsed = 0;
        s->last = 0;
        r.inPos = CS_HEAD_SIZE;
    }
    int outPos = 0;
    int rc = 0;
    const FixedTables& fixed = Fixed();

    for (;;) {
        switch (s->state) {
            case kPreamble: {
                if (!r.Need(2)) goto needInput;
                int n = static_cast<int>(r.Peek(2));
                if (!r.Need(2 + n)) goto needInput;
                r.Drop(2 + n);
                s->state = kHeader;
                break;
            }
            case kHeader: {
                if (!r.Need(3)) goto needInput;
                s->last = static_cast<int>(r.Peek(1));
                unsigned type = (r.Peek(3) >> 1) & 3;
                r.Drop(3);
                if (type == 1) {
                    s->litTab = fixed.lit;
                    s->distTab = fixed.dist;
                    s->litBits = fixed.litBits;
                    s->distBits = fixed.distBits;
                    s->state = kCodes;
                } else if (type == 2) {
                    s->state = kDynCounts;
                } else {
                    rc = CS_E_STORED_BLOCK;
                    goto done;
                }
                break;
            }
            case kDynCounts:
                if (!r.Need(14)) goto needInput;
                s->nlen = 257 + static_cast<int>(r.Peek(5));
                r.Drop(5);
                s->ndist = 1 + static_cast<int>(r.Peek(5));
                r.Drop(5);
                s->ncode = 4 + static_cast<int>(r.Peek(4));
                r.Drop(4);
                if (s->nlen > 286 || s->ndist > 30) {
                    rc = CS_E_TOO_MANY_CODES;
                    goto done;
                }
                s->have = 0;
                s->state = kDynBitLens;
                break;
            case kDynBitLens: {
                while (s->have < s->ncode) {
                    if (!r.Need(3)) goto needInput;
                    s->lens[kBorder[s->have++]] = static_cast<uint16_t>(r.Peek(3));
                    r.Drop(3);
                }
                for (int i = s->ncode; i < 19; i++) s->lens[kBorder[i]] = 0;
                s->poolUsed = 0;
                const HufEntry* t;
                rc = BuildTable(s->pool, kPoolSize, &s->poolUsed, s->lens, 19, 7, false, nullptr, &t,
                                &s->litBits);
                if (rc != 0) goto done;
                s->litTab = t;
                s->have = 0;
                s->state = kDynLens;
                break;
            }
            case kDynLens:
                while (s->have < s->nlen + s->ndist) {
                    r.Refill();
                    HufEntry e;
                    if (int drc = r.Decode(s->litTab, s->litBits, &e); drc != 0) {
                        if (drc == CS_E_IN_EXPECTED) goto needInput;
                        rc = drc;
                        goto done;
                    }
                    const int sym = e.val;
                    if (sym < 16) {
                        s->lens[s->have++] = static_cast<uint16_t>(sym);
                        continue;
                    }
                    s->sym = sym;
                    s->state = kDynLensExtra;
                    goto lensExtra;
                }
                goto buildCodes;
            case kDynLensExtra:
            lensExtra : {
                int sym = s->sym;
                int bits = sym == 16 ? 2 : sym == 17 ? 3 : 7;
                if (!r.Need(bits)) goto needInput;
                int rep = static_cast<int>(r.Peek(bits)) + (sym == 18 ? 11 : 3);
                r.Drop(bits);
                uint16_t val = 0;
                if (sym == 16) {
                    if (s->have == 0) {
                        rc = CS_E_INVALIDCODE;
                        goto done;
                    }
                    val = s->lens[s->have - 1];
                }
                if (s->have + rep > s->nlen + s->ndist) {
                    rc = CS_E_INVALIDCODE;
                    goto done;
                }
                while (rep--) s->lens[s->have++] = val;
                s->state = kDynLens;
                break;
            }
            buildCodes : {
                if (s->lens[256] == 0) {
                    rc = CS_E_BAD_HUF_TREE;
                    goto done;
                }
                s->poolUsed = 0;
                const HufEntry* lt;
                const HufEntry* dt;
                rc = BuildTable(s->pool, kPoolSize, &s->poolUsed, s->lens, s->nlen, 9, false,
                                kLitLenMeaning.data(), &lt, &s->litBits);
                if (rc != 0) goto done;
                rc = BuildTable(s->pool, kPoolSize, &s->poolUsed, s->lens + s->nlen, s->ndist, 6, false,
                                kDistMeaning.data(), &dt, &s->distBits);
                if (rc != 0) goto done;
                s->litTab = lt;
                s->distTab = dt;
                s->state = kCodes;
                break;
            }
            case kCodes: {
                if (inLen - r.inPos >= kFastIn && outLen - outPos >= kFastOut)
                    FastLoop(s, r, out, outLen, &outPos);
                r.Refill();
                HufEntry e;
                if (int drc = r.Decode(s->litTab, s->litBits, &e); drc != 0) {
                    if (drc == CS_E_IN_EXPECTED) goto needInput;
                    rc = drc;
                    goto done;
                }
                if (e.kind == entry::kLit) {
                    s->sym = e.val;
                    s->state = kLit;
                } else if (e.kind == kEnd) {
                    if (s->last) {
                        if (s->produced != s->origLen) {
                            rc = CS_E_LENGTH_MISMATCH;
                            goto done;
                        }
                        s->state = kDone;
                    } else {
                        s->state = kHeader;
                    }
                } else if (e.kind == kNoSym) {
                    rc = CS_E_INVALIDCODE;
                    goto done;
                } else {
                    // The base now, its extra bits in the next state.
                    s->sym = e.kind & 0x0F;
                    s->length = e.val;
                    s->state = kLenExtraSt;
                }
                break;
            }
            case kLit:
                if (s->produced >= s->origLen) {
                    rc = CS_E_LENGTH_MISMATCH;
                    goto done;
                }
                if (outPos >= outLen) {
                    rc = CS_END_OUTBUFFER;
                    goto done;
                }
                out[outPos++] = static_cast<uint8_t>(s->sym);
                s->window[s->wpos++ & kWMask] = static_cast<uint8_t>(s->sym);
                s->produced++;
                s->state = kCodes;
                break;
            case kLenExtraSt: {
                const int bits = s->sym;
                if (!r.Need(bits)) goto needInput;
                s->length += static_cast<int>(r.Peek(bits));
                r.Drop(bits);
                s->state = kDist;
                break;
            }
            case kDist: {
                r.Refill();
                HufEntry e;
                const int drc = r.Decode(s->distTab, s->distBits, &e);
                if (drc == CS_E_IN_EXPECTED) goto needInput;
                if (drc != 0 || e.kind == kNoSym) {
                    rc = CS_E_INVALIDCODE;
                    goto done;
                }
                s->sym = e.kind & 0x0F;
                s->dist = e.val;
                s->state = kDistExtraSt;
                break;
            }
            case kDistExtraSt: {
                const int bits = s->sym;
                if (!r.Need(bits)) goto needInput;
                s->dist += static_cast<int>(r.Peek(bits));
                r.Drop(bits);
                // Only bytes of this stream, and only the last 16 KB of them, may be copied.
                if (s->dist > s->produced || s->dist > kWSize) {
                    rc = CS_E_INVALIDCODE;
                    goto done;
                }
                if (s->length > s->origLen - s->produced) {
                    rc = CS_E_LENGTH_MISMATCH;
                    goto done;
                }
                s->state = kCopy;
                break;
            }
            case kCopy: {
                const int n = std::min(s->length, outLen - outPos);
                CopyMatch(s, out + outPos, n);
                outPos += n;
                s->length -= n;
                s->produced += n;
                if (s->length > 0) {
                    rc = CS_END_OUTBUFFER;
                    goto done;
                }
                s->state = kCodes;
                break;
            }
            case kDone:
                r.inPos = inLen;
                rc = CS_END_OF_STREAM;
                goto done;
        }
    }
needInput:
    rc = CS_END_INBUFFER;
done:
    *read = r.inPos;
    *written = outPos;
    return rc;
}

}  // namespace vun::cs
