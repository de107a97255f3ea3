// LZC: the LZW code stream of .Z files in block mode, codes of 9 to 13 bits
// written in groups of eight, both directions resumable at any byte.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "compress/cs_internal.h"

namespace vun::cs {
namespace {

// Compresses and expands LZW streams over state kept in s, so a call may stop wherever its input
// or output ends and the next one goes on from there. The compressor looks up the current string
// plus the next byte in a hash table, and PutCode packs the resulting codes into a group buffer
// that WriteGroup copies out. Bytes that do not fit stay in that same buffer, so they must be
// drained before another code is packed. The decompressor takes codes from GetCode, unwinds
// strings backwards onto a stack and empties it before reading on. Both sides must change width at
// the same code.
constexpr int kMaxWidth = 13;
constexpr int kClear = 256;
constexpr int kFirst = 257;
constexpr int kCheckGap = 4096;
// For a bit offset r within a byte, kRMask keeps the r bits already written and kLMask the 8 - r
// bits above them: r = 3 gives 0x07 and 0xF8.
constexpr uint8_t kRMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
constexpr uint8_t kLMask[9] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};

// At full width the result is limit itself, a value freeEnt can reach but not pass, so the test
// freeEnt > maxCode stops asking for wider codes.
inline int MaxCodeFor(int width, int maxWidth, int limit) {
    return width >= maxWidth ? limit : (1 << width) - 1;
}

// Writes group bytes; what does not fit is held for the next call.
void WriteGroup(LzcComp* s, int n) {
    int room = static_cast<int>(s->outEnd - s->outCur);
    int k = std::min(n, room);
    std::memcpy(s->outCur, s->group, static_cast<size_t>(k));
    s->outCur += k;
    // The unsent tail stays in group and is not copied elsewhere, so packing another code before
    // DrainHeld has emptied it would overwrite it.
    s->heldStart = k;
    s->heldCount = n - k;
    // Held bytes count as written, which keeps the ratio check independent of how the caller cuts
    // the output.
    s->bytesOut += n;
}

void DrainHeld(LzcComp* s) {
    int room = static_cast<int>(s->outEnd - s->outCur);
    int k = std::min(s->heldCount, room);
    std::memcpy(s->outCur, s->group + s->heldStart, static_cast<size_t>(k));
    s->outCur += k;
    s->heldStart += k;
    s->heldCount -= k;
}

void PutCode(LzcComp* s, int code) {
    if (code >= 0) {
        // Bits go in from the low end. With width 9 and bitOffset 9, the code starts at bit 1 of
        // byte 1: seven bits go there and the other two into byte 2.
        int rOff = s->bitOffset;
        int bits = s->width;
        uint8_t* bp = s->group + (rOff >> 3);
        rOff &= 7;
        *bp = static_cast<uint8_t>((*bp & kRMask[rOff]) | ((code << rOff) & kLMask[rOff]));
        bp++;
        bits -= 8 - rOff;
        code >>= 8 - rOff;
        if (bits >= 8) {
            *bp++ = static_cast<uint8_t>(code);
            code >>= 8;
            bits -= 8;
        }
        // The eighth code of a group ends on a byte boundary, so bits is 0 here and nothing is
        // stored behind the group.
        if (bits) *bp = static_cast<uint8_t>(code);
        s->bitOffset += s->width;
        if (s->bitOffset == s->width * 8) {
            WriteGroup(s, s->width);
            s->bitOffset = 0;
        }
        // Width changes and clears start a fresh group: the one in progress goes out whole.
        if (s->freeEnt > s->maxCode || s->clearFlag) {
            // A group that was just completed has left bitOffset at 0, so one code sends at most
            // one group and held bytes are not overwritten.
            if (s->bitOffset > 0) WriteGroup(s, s->width);
            s->bitOffset = 0;
            // The clear code itself has already been packed at the old width; 9 bits apply from
            // the next code on.
            if (s->clearFlag) {
                s->width = 9;
                s->clearFlag = 0;
            } else {
                s->width++;
            }
            s->maxCode = MaxCodeFor(s->width, kMaxWidth, s->codeLimit);
        }
    } else {
        // A negative code ends the stream: only the bytes that hold bits go out, not the whole
        // group.
        if (s->bitOffset > 0) WriteGroup(s, (s->bitOffset + 7) / 8);
        s->bitOffset = 0;
    }
}

// The ratio check: true when the table was cleared and a clear code is due.
bool ClearBlock(LzcComp* s, int64_t n, int64_t m) {
    s->checkpoint = n + kCheckGap;
    int64_t r;
    if (n < 0x800000) {
        // The ratio is input over output in units of 1/256: 10,000 bytes in and 4,000 out give
        // 640, which is 2.5. From 0x800000 input bytes on, the output is scaled down instead of
        // the input being scaled up.
        r = (n << 8) / m;
    } else {
        r = (m >> 8) == 0 ? 0x7FFFFFFF : n / (m >> 8);
    }
    // While the ratio still improves the table is kept, and the new value becomes the one to beat
    // at the next checkpoint.
    if (r > s->ratio) {
        s->ratio = static_cast<int>(std::min<int64_t>(r, 0x7FFFFFFF));
        return false;
    }
    // A zero ratio lets the new table set its own mark at the next check.
    s->ratio = 0;
    std::fill(std::begin(s->htab), std::end(s->htab), -1);
    s->freeEnt = kFirst;
    s->clearFlag = 1;
    return true;
}

}  // namespace

int CsRComprLZC(LzcComp* s, int streamLen, const uint8_t* in, int inLen, uint8_t* out, int outLen,
                int options, int* read, int* written) {
    *read = 0;
    *written = 0;
    if (inLen < 0) return CS_E_IN_BUFFER_LEN;
    if (outLen < 0) return CS_E_OUT_BUFFER_LEN;
    if ((!in && inLen > 0) || (!out && outLen > 0)) return CS_E_NO_BUFFER;
    if (in && in == out && inLen > 0 && outLen > 0) return CS_E_IN_EQU_OUT;
    s->outCur = out;
    s->outEnd = out + outLen;
    if (options & CS_INIT) {
        if (outLen < CS_HEAD_SIZE) return CS_E_OUT_BUFFER_LEN;
        if (streamLen < 1) return CS_E_STREAM_LEN;
        s->width = 9;
        s->codeLimit = 1 << kMaxWidth;
        s->maxCode = MaxCodeFor(9, kMaxWidth, s->codeLimit);
        s->freeEnt = kFirst;
        std::fill(std::begin(s->htab), std::end(s->htab), -1);
        std::memset(s->group, 0, sizeof s->group);
        s->checkpoint = kCheckGap;
        s->ratio = 0;
        s->clearFlag = 0;
        s->blockFlag = 0x80;
        CsRSetHead(out, streamLen, (options & CS_CRC_BLOCKS) | 0x11, kMaxWidth | 0x80);
        s->outCur += CS_HEAD_SIZE;
        s->bitOffset = 0;
        s->heldStart = s->heldCount = 0;
        s->bytesIn = 0;
        // The header counts as output in the ratio check.
        s->bytesOut = CS_HEAD_SIZE;
        s->endState = 0;
        // -1 means that no string has been started; the first input byte becomes one without a
        // code being sent.
        s->prevCode = -1;
        s->streamLen = streamLen;
    }

    const uint8_t* p = in;
    // Input beyond the announced stream length is left unread.
    const uint8_t* pend = in ? in + std::min<int64_t>(inLen, s->streamLen - s->bytesIn) : in;
    int rc = 0;

    // Bytes held from the last call go out before anything else.
    if (s->heldCount > 0) {
        DrainHeld(s);
        if (s->heldCount > 0) {
            rc = CS_END_OUTBUFFER;
            goto out;
        }
    }
    // endState is 0 while strings are coded, 1 when a clear code is still due, 3 once the last
    // string's code is packed and 4 once the partial group is flushed.
    if (s->endState == 1) {
        PutCode(s, kClear);
        s->endState = 0;
        if (s->heldCount > 0) {
            rc = CS_END_OUTBUFFER;
            goto out;
        }
    }
    if (s->endState >= 3) goto finish;

    if (s->prevCode == -1 && p < pend) {
        s->prevCode = *p++;
        s->bytesIn++;
    }
    while (p < pend) {
        int c = *p++;
        s->bytesIn++;
        // A prefix code is below 1 << 13, so the byte above it makes the key unique for each pair.
        // The slot formed below is at most 8191.
        int64_t fcode = (int64_t{c} << kMaxWidth) + s->prevCode;
        int i = (c << 5) ^ s->prevCode;
        if (s->htab[i] == fcode) {
            s->prevCode = s->codetab[i];
            continue;
        }
        if (s->htab[i] >= 0) {
            // The probe step depends on the first slot. For slot 0 it must be 1, because a step of
            // the full table size would lead back to the same slot.
            int disp = i == 0 ? 1 : kLzcHashSize - i;
            bool found = false;
            do {
                if ((i -= disp) < 0) i += kLzcHashSize;
                if (s->htab[i] == fcode) {
                    s->prevCode = s->codetab[i];
                    found = true;
                    break;
                }
            } while (s->htab[i] > 0);
            if (found) continue;
        }
        // The longer string is unknown: the code of the known part goes out, c starts the next
        // string, and i is the slot where the new pair is entered.
        PutCode(s, s->prevCode);
        s->prevCode = c;
        if (s->freeEnt < s->codeLimit) {
            s->codetab[i] = static_cast<uint16_t>(s->freeEnt++);
            s->htab[i] = fcode;
        } else if (s->bytesIn >= s->checkpoint && s->blockFlag) {
            if (ClearBlock(s, s->bytesIn, s->bytesOut)) {
                // The string's code may have left held bytes in the group buffer, so the clear
                // code has to wait for the next call, which sends it after draining.
                if (s->heldCount > 0) {
                    s->endState = 1;
                } else {
                    PutCode(s, kClear);
                }
            }
        }
        if (s->heldCount > 0) {
            rc = CS_END_OUTBUFFER;
            goto out;
        }
    }
    if (s->bytesIn < s->streamLen) {
        rc = CS_END_INBUFFER;
        goto out;
    }
finish:
    // The last string has no following byte to end it, so its code is sent here. Advancing
    // endState before returning keeps a resumed call from sending it twice.
    if (s->endState < 3) {
        PutCode(s, s->prevCode);
        s->endState = 3;
        if (s->heldCount > 0) {
            rc = CS_END_OUTBUFFER;
            goto out;
        }
    }
    if (s->endState == 3) {
        PutCode(s, -1);
        s->endState = 4;
        if (s->heldCount > 0) {
            rc = CS_END_OUTBUFFER;
            goto out;
        }
    }
    rc = CS_END_OF_STREAM;
out:
    *read = static_cast<int>(p - in);
    *written = static_cast<int>(s->outCur - out);
    return rc;
}

namespace {

// The next code, or -1 when the input ends first. Codes come in groups of
// eight; a width change or a clear skips the rest of the group.
int GetCode(LzcDecomp* s, const uint8_t* in, int inLen, int* pos) {
    // Once a new group has begun these conditions no longer hold, so a call that resumes after
    // running out of input does not widen or skip again.
    if (s->clearFlag || s->codesInGroup == 8 || s->freeEnt > s->maxCode) {
        if (s->codesInGroup < 8 && (s->codesInGroup > 0 || s->groupBytes > 0))
            s->skip = s->width - s->groupBytes;
        s->bitBuf = 0;
        s->bitCount = 0;
        s->groupBytes = 0;
        s->codesInGroup = 0;
        if (s->freeEnt > s->maxCode) {
            s->width++;
            s->maxCode = MaxCodeFor(s->width, s->maxWidth, s->codeLimit);
        }
        if (s->clearFlag) {
            s->width = 9;
            s->maxCode = 511;
            s->clearFlag = 0;
        }
    }
    // A group of width w takes w bytes. After three 9-bit codes four bytes have been read, so five
    // are skipped, possibly over several calls.
    while (s->skip > 0) {
        if (*pos >= inLen) return -1;
        (*pos)++;
        s->skip--;
    }
    // Bits already gathered stay in bitBuf when the input ends, so a code may be split between
    // calls.
    while (s->bitCount < s->width) {
        if (*pos >= inLen) return -1;
        s->bitBuf |= uint32_t{in[(*pos)++]} << s->bitCount;
        s->bitCount += 8;
        s->groupBytes++;
    }
    int code = static_cast<int>(s->bitBuf & ((1u << s->width) - 1));
    s->bitBuf >>= s->width;
    s->bitCount -= s->width;
    s->codesInGroup++;
    return code;
}

}  // namespace

int CsRDecomprLZC(LzcDecomp* s, const uint8_t* in, int inLen, uint8_t* out, int outLen, int options,
                  int* read, int* written) {
    *read = 0;
    *written = 0;
    if (inLen < 0) return CS_E_IN_BUFFER_LEN;
    if ((!in && inLen > 0) || (!out && outLen > 0)) return CS_E_NO_BUFFER;
    if (in && in == out && inLen > 0 && outLen > 0) return CS_E_IN_EQU_OUT;
    int pos = 0;
    int outPos = 0;
    int rc;
    if (options & CS_INIT) {
        if (inLen < CS_HEAD_SIZE) return CS_E_IN_BUFFER_LEN;
        int len = CsRGetLen(in);
        if (len < 0) return CS_E_FILENOTCOMPRESSED;
        // The low five bits give the largest code width and the top bit tells whether code 256
        // clears the table.
        int maxWidth = in[7] & 0x1F;
        if (maxWidth > 14 || maxWidth < 9) return CS_E_MAXBITS_TOO_BIG;
        s->maxWidth = maxWidth;
        s->blockFlag = in[7] & 0x80;
        s->codeLimit = 1 << maxWidth;
        s->width = 9;
        s->maxCode = 511;
        for (int c = 0; c < 256; c++) {
            s->prefix[c] = 0;
            s->suffix[c] = static_cast<uint8_t>(c);
        }
        // Without block mode 256 is an ordinary entry.
        s->freeEnt = s->blockFlag ? kFirst : 256;
        s->clearFlag = 0;
        s->started = 0;
        s->stackTop = 0;
        s->groupBytes = 0;
        s->codesInGroup = 0;
        s->skip = 0;
        s->bitBuf = 0;
        s->bitCount = 0;
        s->remaining = len;
        pos = CS_HEAD_SIZE;
        if (s->remaining == 0) {
            *read = inLen;
            return CS_END_OF_STREAM;
        }
        *read = pos;
        if (outLen == 0) return CS_END_OUTBUFFER;
        if (pos == inLen) return CS_END_INBUFFER;
    } else if (outLen < 1) {
        return CS_E_OUT_BUFFER_LEN;
    }
    if (s->remaining == 0) {
        *read = inLen;
        return CS_END_OF_STREAM;
    }

    for (;;) {
        if (s->stackTop > 0) {
            // The stack holds the string backwards; as much of it as the output
            // and the header's length allow goes out in one pass.
            const int n = static_cast<int>(std::min<int64_t>({s->stackTop, outLen - outPos, s->remaining}));
            // The string's first byte was pushed last, so reading down from the top restores its
            // order.
            const uint8_t* top = s->stack + s->stackTop;
            uint8_t* o = out + outPos;
            for (int k = 0; k < n; k++) o[k] = top[-1 - k];
            s->stackTop -= n;
            outPos += n;
            s->remaining -= n;
            if (s->remaining == 0) {
                // The header's length bounds the output; codes behind it are not decoded.
                pos = inLen;
                rc = CS_END_OF_STREAM;
                goto out;
            }
            // Undelivered bytes stay on the stack and go out first in the next call.
            if (s->stackTop > 0) {
                rc = CS_END_OUTBUFFER;
                goto out;
            }
        }
        int code = GetCode(s, in, inLen, &pos);
        if (code < 0) {
            rc = CS_END_INBUFFER;
            goto out;
        }
        if (!s->started) {
            // The first code has no string before it to extend, so it must be a single byte and
            // defines no entry.
            if (code >= 256) {
                rc = CS_E_LZC_BAD_CODE;
                goto out;
            }
            s->started = 1;
            s->oldCode = s->finChar = code;
            s->stack[s->stackTop++] = static_cast<uint8_t>(code);
            continue;
        }
        if (code == kClear && s->blockFlag) {
            for (int c = 0; c < 256; c++) s->prefix[c] = 0;
            s->clearFlag = 1;
            // One below kFirst, because the first code after a clear still defines an entry. That
            // one lands on 256, which is not looked up in block mode, and the next gets 257 as in
            // the compressor.
            s->freeEnt = kFirst - 1;
            continue;
        }
        int incode = code;
        // Only codes this stream has defined, or the one it defines next.
        if (code > s->freeEnt || code >= s->codeLimit) {
            rc = CS_E_LZC_BAD_CODE;
            goto out;
        }
        // The stack top in a local: the byte stores could alias it in memory.
        int top = s->stackTop;
        // The code names the entry about to be defined: the previous string plus its own first
        // byte. For "aaa" the codes are 97 and 257; 257 is not yet defined, so it expands to
        // finChar behind string 97, giving "aa".
        if (code == s->freeEnt) {
            s->stack[top++] = static_cast<uint8_t>(s->finChar);
            code = s->oldCode;
        }
        while (code >= 256) {
            // Leaves room below kLzcMaxCodes for the byte pushed after the loop.
            if (top >= kLzcMaxCodes - 1) {
                s->stackTop = top;
                rc = CS_E_LZC_BAD_CODE;
                goto out;
            }
            s->stack[top++] = s->suffix[code];
            code = s->prefix[code];
        }
        s->finChar = s->suffix[code];
        s->stack[top++] = static_cast<uint8_t>(s->finChar);
        s->stackTop = top;
        // The new entry is the previous string plus the first byte of this one, known only after
        // the chain has been walked.
        if (s->freeEnt < s->codeLimit) {
            s->prefix[s->freeEnt] = static_cast<uint16_t>(s->oldCode);
            s->suffix[s->freeEnt] = static_cast<uint8_t>(s->finChar);
            s->freeEnt++;
        }
        // The code as read, since code itself has been walked down to a single byte.
        s->oldCode = incode;
    }
out:
    *read = pos;
    *written = outPos;
    return rc;
}

}  // namespace vun::cs

// The codec states live in each handle's context, so a caller never supplies storage.
int CsRGetStorageSize() { return 0; }
