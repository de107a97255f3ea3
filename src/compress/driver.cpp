// Stream driver: one step of a stream on a handle, in plain mode or framed
// in CRC blocks. The context records direction, codec and phase, so a call
// that matches no running stream never reaches a codec.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "compress/cs_internal.h"

namespace vun::cs {
namespace {

// Carries one call of a stream from the entry points to a codec and turns the codec's result into
// the caller's. An entry point pins the handle's context, takes the debug mask and trace function,
// and hands over to CompressOn or DecompressOn. These check the arguments, then either set up a
// stream under CS_INIT or check that the call continues one in the same direction. In block mode
// each codec output gets a length and CRC in front and the stream gets a trailer, which
// decompression parses and verifies. Phase, last result, held bytes and CRC registers stay in the
// context between calls, so CS_INIT must come first.
constexpr int kBlockBufSize = 1032;
// From this output size on, CompressBlockCall writes blocks straight into the caller's area. At
// 1,024 bytes that leaves 1,024 - 8 = 1,016 for the codec, the same room the temporary buffer
// gives it (1,032 - 16).
constexpr int kMinDirectOut = 1024;

// Faults of the data or of the stream end it; argument refusals leave it running.
bool Sticky(int rc) {
    // Listed codes mean that the caller can repeat the call with other buffers; any other negative
    // code ends the stream, and results of 0 or more are no fault.
    switch (rc) {
        case CS_E_OUT_EXPECTED:
        case CS_E_IN_EXPECTED:
        case CS_E_OUT_BUFFER_LEN:
        case CS_E_IN_BUFFER_LEN:
        case CS_E_IN_EQU_OUT:
        case CS_E_NO_BUFFER:
        case CS_E_BOTH_ZERO:
            return false;
        default:
            return rc < 0;
    }
}

// Stores a sticky code so that CheckRunning gives the same code to later calls. A refusal passes
// through unchanged, and phase and block state stay as they were.
int Fail(CS_CONTEXT* ctx, int rc) {
    if (Sticky(rc)) {
        ctx->phase = Phase::Failed;
        ctx->failCode = rc;
        ReleaseBlockState(ctx);
    }
    return rc;
}

// A start that fails leaves no stream to continue.
int FailStart(CS_CONTEXT* ctx, int rc) {
    // Sticky is not asked here: even a length refusal, such as a header that is too short, leaves
    // the context Failed until the next CS_INIT.
    ctx->phase = Phase::Failed;
    ctx->failCode = rc;
    ReleaseBlockState(ctx);
    return rc;
}

// The mode word comes from the options in compression and from header byte 4 in decompression.
// Mask 6 drops bit 0, so the header values 1 and 2 read as 0 and 2.
bool IsLzh(const CS_CONTEXT* ctx) { return (ctx->mode & 6) == CS_ALGORITHM_LZH; }

// Depends on ctx->mode staying the same for the whole stream: the codec states share one union,
// and switching codec midway would read one state as another. Only LZH takes the generator and the
// preamble switch.
int RunCompressCodec(CS_CONTEXT* ctx, int streamLen, const uint8_t* in, int inLen, uint8_t* out, int outLen,
                     int options, int* read, int* written) {
    if (IsLzh(ctx))
        return CsRComprLZH(&ctx->codec.lzhc, streamLen, in, static_cast<unsigned>(inLen), out, outLen,
                           options, read, written, &ctx->rng, ctx->noPreamble);
    return CsRComprLZC(&ctx->codec.lzcc, streamLen, in, inLen, out, outLen, options, read, written);
}

int RunDecompressCodec(CS_CONTEXT* ctx, const uint8_t* in, int inLen, uint8_t* out, int outLen, int options,
                       int* read, int* written) {
    // Selects by the same mode bits as compression; they must have been taken from the header
    // before the first run.
    if (IsLzh(ctx)) return CsRDecomprLZH(&ctx->codec.lzhd, in, inLen, out, outLen, options, read, written);
    return CsRDecomprLZC(&ctx->codec.lzcd, in, inLen, out, outLen, options, read, written);
}

// The -3 and -2 checks that follow every codec run.
int AfterCodec(CS_CONTEXT* ctx, int inLen, int outLen, int rc) {
    // Compares this call with the previous one through lastResult. An LZH stream that asked for
    // input, got none and asks again is refused; a single empty call is not.
    if (inLen == 0 && ctx->lastResult == CS_END_INBUFFER && rc == CS_END_INBUFFER && IsLzh(ctx))
        return CS_E_IN_EXPECTED;
    // Applies to both codecs and whatever rc says: the last call ended for lack of room and this
    // one brings none.
    if (outLen == 0 && ctx->lastResult == CS_END_OUTBUFFER) return CS_E_OUT_EXPECTED;
    return rc;
}

// The stored result is what AfterCodec looks at in the next call. At the end of the stream the
// block state goes too, so anything that still reads crcOrig has to run before this.
int Finish(CS_CONTEXT* ctx, int rc) {
    ctx->lastResult = rc;
    if (rc == CS_END_OF_STREAM) {
        ctx->phase = Phase::Ended;
        ReleaseBlockState(ctx);
    }
    return rc;
}

// ---- Block-mode trace ----

// Adds bytes to a block-mode CRC and traces where it stands.
void AddCrc(CRC32_HANDLE* h, const uint8_t* p, int n, const CallTrace& trace, const VUN_UTF16* format) {
    // The bytes are added before the trace, so the position and CRC in the line include them. The
    // CRC is kept up even when no lines are wanted.
    CRC32HBuffer(h, p, static_cast<unsigned>(n), 0);
    if (trace.lines) trace.lines(format, static_cast<int>(h->total), h->reg);
}

constexpr const VUN_UTF16* kOrigLine = u"    original data: pos = %6d   CRC = %8x\n";
constexpr const VUN_UTF16* kCompLine = u"    compress data: pos = %6d   CRC = %8x\n";
constexpr const VUN_UTF16* kInputLine = u"    input data: pos %5d:  CRC = %8x\n";

// In block mode the driver runs the codec itself, so it names a codec failure.
int CodecFailed(const CallTrace& trace, bool compress, int rc) {
    // Depends on trace.errors and not on trace.lines, so the text appears with debug bit 1 off as
    // long as a trace function is set.
    if (trace.errors)
        trace.errors(compress ? u"\n>>ERROR: CsRCompress: return value = %d\n"
                              : u"ERROR: CsRDecompress: return value = %d\n",
                     rc);
    return rc;
}

// A block whose bytes do not give the CRC of its prefix; reg is what they give.
int SegmentMismatch(const CallTrace& trace, uint32_t reg) {
    if (trace.errors) trace.errors(u"\n>>ERROR: CsRDecompress: CRC check failed: segment CRC = %8x\n", reg);
    return CS_E_CRC_MISMATCH;
}

// Decoded data that the trailer does not confirm; reg is the CRC of what was decoded.
int DataMismatch(const CallTrace& trace, uint32_t reg) {
    if (trace.errors)
        trace.errors(u"\n>>ERROR: CsRDecompress: CRC check for original data failed: data CRC = %8x\n", reg);
    return CS_E_CRC_MISMATCH;
}

void TraceEnd(const CallTrace& trace, bool compress, const CRC32_HANDLE* orig) {
    if (trace.lines)
        trace.lines(compress ? u"<<CsRCompress: end of stream: original CRC = %8x (pos %d)\n"
                             : u"<<CsRDecompress: end of stream: original CRC = %8x (pos %d)\n",
                    orig->reg, static_cast<int>(orig->total));
}

// ---- Compression ----

int StartBlockState(CS_CONTEXT* ctx, int blockBytes) {
    // Drops what an earlier stream on this context left before the pointers are overwritten.
    ReleaseBlockState(ctx);
    ctx->crcOrig = CRC32NewHandle(0);
    ctx->crcComp = CRC32NewHandle(1024);
    ctx->blockBuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(blockBytes)));
    // One failed allocation gives back the others, so blockBuf is set only when both CRC handles
    // exist too. The later calls test blockBuf alone.
    if (!ctx->crcOrig || !ctx->crcComp || !ctx->blockBuf) {
        ReleaseBlockState(ctx);
        return CS_E_NO_MEMORY;
    }
    ctx->crcComp->segLen = 8;
    ctx->held = 0;
    ctx->heldResult = 0;
    return 0;
}

// Works in two stages: the codec runs only while heldResult is 0, and otherwise the call just
// delivers bytes kept from earlier, leaving *read at 0 and the new input untouched. A block is a
// 4-byte length, a 4-byte CRC and the codec's bytes.
int CompressBlockCall(CS_CONTEXT* ctx, int streamLen, const uint8_t* in, int inLen, uint8_t* out, int outLen,
                      int* read, int* written, const CallTrace& trace) {
    int rc = 0;
    if (ctx->heldResult == 0) {
        bool direct = outLen >= kMinDirectOut;
        uint8_t* area = direct ? out : ctx->blockBuf;
        // Direct output sets aside 8 bytes for the prefix. The temporary buffer sets aside 16, for
        // prefix and trailer: 8 + 1,016 + 8 = 1,032, exactly its size.
        int room = direct ? outLen - 8 : kBlockBufSize - 16;
        int cr = 0, cw = 0;
        if (!direct && trace.lines) trace.lines(u"    using temporary buffer... \n");
        // The codec writes 8 bytes into the area, because length and CRC are known only after it
        // has run.
        rc = RunCompressCodec(ctx, streamLen, in, inLen, area + 8, room, 0, &cr, &cw);
        if (rc < 0) return CodecFailed(trace, true, rc);
        int checked = AfterCodec(ctx, inLen, outLen, rc);
        if (checked != rc) return checked;
        *read = cr;
        AddCrc(ctx->crcOrig, in, cr, trace, kOrigLine);
        int blockLen = 0;
        // A run without output gets no prefix, since decompression refuses a block length below 1.
        if (cw > 0) {
            AddCrc(ctx->crcComp, area + 8, cw, trace, kCompLine);
            CsWriteLen(area, cw);
            // The register is not restarted per block: it has taken in the stream header and the
            // codec bytes of the earlier blocks, but no prefixes. Decompression must feed its own
            // register the same bytes in the same order.
            CsWriteLen(area + 4, static_cast<int>(ctx->crcComp->reg));
            if (trace.lines) trace.lines(u"    new block:  length = %5d  crc = %8x\n", cw, ctx->crcComp->reg);
            blockLen = cw + 8;
        }
        if (direct) {
            *written = blockLen;
        } else {
            ctx->held = blockLen;
            ctx->heldResult = rc;
        }
        if (rc == CS_END_OF_STREAM) {
            uint8_t trailer[8];
            CsWriteLen(trailer, static_cast<int>(ctx->crcOrig->total));
            CsWriteLen(trailer + 4, static_cast<int>(ctx->crcOrig->reg));
            // The room given to the codec does not count the trailer. With outLen 2,000 and 1,990
            // codec bytes, *written is 1,998 and the trailer would need 2,006, so it has to wait.
            if (direct && *written + 8 <= outLen) {
                std::memcpy(out + *written, trailer, 8);
                *written += 8;
                return rc;
            }
            // In direct mode held is 0 here and the trailer stands alone in the buffer; otherwise
            // it follows the held block.
            std::memcpy(ctx->blockBuf + ctx->held, trailer, 8);
            ctx->held += 8;
            ctx->heldResult = rc;
            // The codec is through but the caller lacks the trailer, so the result asks for more
            // room. The next call finds heldResult set, delivers the 8 bytes and only then reports
            // the end.
            if (direct) return CS_END_OUTBUFFER;
        }
        if (direct || ctx->held == 0) return rc;
    }
    // Deliver held bytes.
    if (outLen < ctx->held) {
        std::memcpy(out, ctx->blockBuf, static_cast<size_t>(outLen));
        // The rest moves to the front, with memmove because the ranges can overlap. With 500 bytes
        // held and room for 200, 300 remain, and heldResult stays set so that the next call goes
        // on delivering.
        std::memmove(ctx->blockBuf, ctx->blockBuf + outLen, static_cast<size_t>(ctx->held - outLen));
        ctx->held -= outLen;
        *written = outLen;
        return CS_END_OUTBUFFER;
    }
    std::memcpy(out, ctx->blockBuf, static_cast<size_t>(ctx->held));
    *written = ctx->held;
    int held = ctx->heldResult;
    ctx->held = 0;
    ctx->heldResult = 0;
    // Apart from the end of the stream, the result is worked out anew from this call's counts. A
    // call that only delivered and still has unread input gets CS_BLOCK_DONE, or CS_END_OUTBUFFER
    // if the area is exactly full.
    if (held == CS_END_OF_STREAM) return CS_END_OF_STREAM;
    if (*read == inLen) return CS_END_INBUFFER;
    if (*written == outLen) return CS_END_OUTBUFFER;
    return CS_BLOCK_DONE;
}

// ---- Decompression ----

// The trailer: original length and CRC of the decoded bytes.
int CheckTrailer(CS_CONTEXT* ctx, const uint8_t* p, const CallTrace& trace) {
    // Length and CRC must both match. This is the only way a block-mode decompression reaches
    // CS_END_OF_STREAM.
    if (static_cast<uint32_t>(CsReadLen(p)) != ctx->crcOrig->total ||
        static_cast<uint32_t>(CsReadLen(p + 4)) != ctx->crcOrig->reg)
        return DataMismatch(trace, ctx->crcOrig->reg);
    return CS_END_OF_STREAM;
}

// Alternates between gathering an 8-byte prefix and feeding the codec from the block it announces,
// until input or room runs out. Prefix bytes, blockLeft and the CRCs live in the context, so input
// may be cut at any byte. *read and *written are updated along the way because many paths return
// from inside the loop.
int DecompressBlockCall(CS_CONTEXT* ctx, const uint8_t* in, int inLen, uint8_t* out, int outLen, int* read,
                        int* written, const CallTrace& trace) {
    int pos = 0, outPos = 0;
    if (inLen == 0 && ctx->codecEnded)
        return DataMismatch(trace, ctx->crcOrig->reg);  // the trailer never came
    for (;;) {
        // held stays at 8 when the codec filled the output while the prefix was waiting. The
        // second condition lets a call without input resume there, with take at 0. An empty call
        // with a partial prefix goes on to the codec instead.
        if (ctx->prefixDue && (inLen > 0 || ctx->held == 8)) {
            int take = std::min(8 - ctx->held, inLen - pos);
            std::memcpy(ctx->blockBuf + ctx->held, in + pos, static_cast<size_t>(take));
            ctx->held += take;
            pos += take;
            *read = pos;
            // A prefix can arrive in pieces: after 3 bytes held is 3, and the next call takes at
            // most 5 more.
            if (ctx->held < 8) return CS_END_INBUFFER;
            if (!ctx->codecEnded) {
                // Trailer or next block's prefix: the codec, run without input, tells
                // whether the stream is through (its input may all be read already).
                int cr = 0, cw = 0;
                int rc = RunDecompressCodec(ctx, in + pos, 0, out + outPos, outLen - outPos, 0, &cr, &cw);
                if (rc < 0) return CodecFailed(trace, false, rc);
                CRC32HBuffer(ctx->crcOrig, out + outPos, static_cast<unsigned>(cw), 0);
                outPos += cw;
                *written = outPos;
                ctx->lastResult = rc;
                // Returns with held still 8, so the next call runs the codec again before it
                // interprets the same prefix.
                if (rc == CS_END_OUTBUFFER) return rc;
                if (rc == CS_END_OF_STREAM) ctx->codecEnded = true;
            }
            ctx->held = 0;
            int len = CsReadLen(ctx->blockBuf);
            // Once the codec is through, a first word equal to the header's original length marks
            // the trailer. Before that, the same word would be taken as a block length.
            if (ctx->codecEnded && len == ctx->origLen) return CheckTrailer(ctx, ctx->blockBuf, trace);
            // A block holds 1 to 2^31-1 bytes; once the codec is through only its last few padding bytes may
            // follow, so anything else there is a damaged trailer.
            if (ctx->codecEnded && (len < 1 || len > 16)) return DataMismatch(trace, ctx->crcOrig->reg);
            if (len < 1) return SegmentMismatch(trace, ctx->crcComp->reg);
            ctx->blockLeft = len;
            // The prefix itself is not added to crcComp, matching what compression does.
            ctx->expectedCrc = static_cast<uint32_t>(CsReadLen(ctx->blockBuf + 4));
            ctx->prefixDue = false;
            if (pos == inLen) return CS_END_INBUFFER;
        }
        // Keeps the codec inside the current block, since the bytes behind it are the next prefix.
        // With 300 left in the block and 1,000 bytes of input, the codec sees 300.
        int n = std::min(inLen - pos, ctx->blockLeft);
        if (n == ctx->blockLeft && n > 0) {
            // The whole block is here: check it before decoding any of it.
            uint32_t reg = CRC32Buf(ctx->crcComp->reg, in + pos, static_cast<size_t>(n));
            // For a block split over calls this covers the last piece only. If 600 of 1,000 bytes
            // come first, they are decoded unchecked and go into crcComp; the 400 that follow
            // complete the register, which is compared before they are decoded.
            if (reg != ctx->expectedCrc) return SegmentMismatch(trace, reg);
        }
        if (ctx->codecEnded) {
            // Padding behind the end of the codec's data is not decoded, but it still counts for
            // the CRC.
            if (n > 0) AddCrc(ctx->crcComp, in + pos, n, trace, kInputLine);
            ctx->blockLeft -= n;
            pos += n;
            *read = pos;
            if (ctx->blockLeft == 0) ctx->prefixDue = true;
            if (pos == inLen) return CS_END_INBUFFER;
            continue;
        }
        if (outPos > 0 && outPos == outLen) {
            // The codec's run at the prefix filled the area: the block waits for the next call.
            ctx->lastResult = CS_END_OUTBUFFER;
            return CS_END_OUTBUFFER;
        }
        int cr = 0, cw = 0;
        int rc = RunDecompressCodec(ctx, in + pos, n, out + outPos, outLen - outPos, 0, &cr, &cw);
        if (rc < 0) return CodecFailed(trace, false, rc);
        // Takes the lengths of the whole call, not the share of this turn, because the refusals
        // concern what the caller provided.
        int checked = AfterCodec(ctx, inLen, outLen, rc);
        if (checked != rc) return checked;
        // Only the cr bytes the codec took are added. The rest of the block is offered again
        // later, and its check starts from this register.
        if (cr > 0) AddCrc(ctx->crcComp, in + pos, cr, trace, kInputLine);
        ctx->blockLeft -= cr;
        if (ctx->blockLeft == 0) ctx->prefixDue = true;
        CRC32HBuffer(ctx->crcOrig, out + outPos, static_cast<unsigned>(cw), 0);
        outPos += cw;
        pos += cr;
        *read = pos;
        *written = outPos;
        ctx->lastResult = rc;
        if (rc == CS_END_OF_STREAM) {
            ctx->codecEnded = true;
            // The codec's end is not the stream's end while the trailer is outstanding. The loop
            // goes on only if 8 more bytes are at hand; otherwise the caller is told to come back
            // with the unread rest or with new input.
            if (ctx->prefixDue && inLen - pos >= 8) continue;
            return pos < inLen ? CS_BLOCK_DONE : CS_END_INBUFFER;
        }
        // The codec only used up its block. CS_BLOCK_DONE tells the caller that unread input
        // remains, where CS_END_INBUFFER would ask for new data.
        if (rc == CS_END_INBUFFER && pos < inLen) return CS_BLOCK_DONE;
        return rc;
    }
}

// Holds a slot's pin for a scope, so each return path of a call unpins it. ctx is null when the
// handle gave no context; copies are barred because two owners would unpin twice.
struct Pin {
    int handle;
    CS_CONTEXT* ctx;
    explicit Pin(int h) : handle(h), ctx(PinContext(h)) {}
    ~Pin() { Release(); }
    void Release() {
        if (ctx) UnpinContext(handle);
        // Clearing ctx makes a second release do nothing, so the destructor can follow an explicit
        // call.
        ctx = nullptr;
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
};

// Checks every call makes before anything else.
int CheckCall(const CS_CONTEXT* ctx, const uint8_t* in, int inLen, const uint8_t* out, int outLen) {
    if (!ctx) return CS_E_INVALID_HANDLE;
    if (inLen < 0) return CS_E_IN_BUFFER_LEN;
    if (outLen < 0) return CS_E_OUT_BUFFER_LEN;
    // A null pointer is accepted with length 0, which the two init functions rely on.
    if ((!in && inLen > 0) || (!out && outLen > 0)) return CS_E_NO_BUFFER;
    return 0;
}

// Common checks of a call that continues a stream.
int CheckRunning(CS_CONTEXT* ctx, Dir dir) {
    // An ended stream passes this check, because what a further call gets depends on mode and
    // direction; the callers decide that.
    if (ctx->dir != dir || ctx->phase == Phase::None) return CS_E_NO_BLOCK_STATE;
    if (ctx->phase == Phase::Failed) return ctx->failCode;
    return 0;
}

}  // namespace
}  // namespace vun::cs

using namespace vun::cs;

namespace {

// Writes text only for the listed codes. In block mode, codec and CRC failures have already been
// named where they occurred.
void TraceError(CsTrcFunc trc, bool compress, int rc, int inLen) {
    if (!trc) return;
    const VUN_UTF16* who = compress ? u"CsRCompress" : u"CsRDecompress";
    switch (rc) {
        case CS_E_OUT_EXPECTED:
            trc(u"\nERROR: %s: Expect out buffer but not provided.", who);
            break;
        case CS_E_IN_EXPECTED:
            trc(u"\nERROR: %s: Expect input but not provided.", who);
            break;
        case CS_E_IN_BUFFER_LEN:
            if (!compress) trc(u"\nERROR: CsRDecompress(init): inlen = %d\n", inLen);
            break;
        case CS_E_UNKNOWN_ALG:
            trc(u"\n>>ERROR: %s: Unknow Algorithmus.\n", who);
            break;
        case CS_E_NO_BLOCK_STATE:
            trc(u"\nERROR: %s: internal buffer is not initialised", who);
            break;
        case CS_E_INVALID_HANDLE:
            trc(u"\nERROR: %s: invalid handle", who);
            break;
        case CS_E_NO_MEMORY:
            trc(compress ? u"\nERROR: CsRCompress: Could not allocate internal buffer"
                         : u"\nERROR: CsRDecompress: Could not allocate memory");
            break;
        default:
            break;
    }
}

// The trace CRCs of a plain-mode stream start with its first call.
void StartTraceCrcs(CS_CONTEXT* ctx) {
    ctx->crcTraced = true;
    ctx->trcOrig = CRC32_HANDLE{0xFFFFFFFFu, 0, 65536, 0};
    ctx->trcComp = CRC32_HANDLE{0xFFFFFFFFu, 0, 1024, 0};
}

// Adds bytes to a CRC segment by segment, with a trace line for each piece.
void TraceSegments(CRC32_HANDLE* h, const unsigned char* p, int n, CsTrcFunc trc, const VUN_UTF16* format) {
    unsigned left = n > 0 ? static_cast<unsigned>(n) : 0;
    while (left > 0) {
        // Each round takes as many bytes as the CRC call reports used, and the line shows the
        // state after that piece. Without a trace function the CRC still advances.
        unsigned used = CRC32HBuffer(h, p, left, 1);
        p += used;
        left -= used;
        if (trc) trc(format, static_cast<int>(h->total), h->reg);
    }
}

// Debug bit 2: the bytes a compression call wrote are decompressed at once on
// the stream's own cross-check handle; a failure there fails the call.
int CrossCheck(CS_CONTEXT* ctx, const unsigned char* out, int n, bool start, CsTrcFunc trc) {
    if (start) {
        // A restarted stream may still have the handle of one that was left unfinished.
        if (ctx->crossHandle > 0) CsRCloseHandle(ctx->crossHandle);
        ctx->crossHandle = 0;
        int h;
        if (CsRGetHandle(&h) != 0) {
            if (trc) trc(u"\nERROR: CsRCompress: early decompress: Invalid handle\n");
            return CS_E_INVALID_HANDLE;
        }
        ctx->crossHandle = h;
    }
    // Without a handle there is nothing to compare, for instance after the decompression has
    // already reached its end.
    if (ctx->crossHandle <= 0) return 0;
    constexpr int kScratch = 100000;
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[kScratch]);
    if (!scratch) {
        if (trc) trc(u"\nERROR: CsRCompress: early decompress: Could not allocate internal buffer");
        return CS_E_NO_MEMORY;
    }
    Pin cross(ctx->crossHandle);
    int rc = CS_E_INVALID_HANDLE;
    int pos = 0;
    bool first = start;
    while (cross.ctx) {
        int rd = 0, wr = 0;
        // Goes to DecompressOn directly with an empty trace, so the check adds no call lines or
        // dumps of its own.
        rc = DecompressOn(cross.ctx, out + pos, n - pos, scratch.get(), kScratch, first ? CS_INIT : 0, &rd,
                          &wr);
        first = false;
        pos += rd;
        // Used-up input is not enough to stop: while the result is CS_END_OUTBUFFER, more than the
        // 100,000 scratch bytes were due and the loop must fetch the rest.
        if (rc < 0 || rc == CS_END_OF_STREAM || (pos >= n && rc != CS_END_OUTBUFFER)) break;
        // A turn that neither read nor wrote would repeat forever.
        if (rd == 0 && wr == 0) break;
    }
    if (trc && (g_cs_debug.load(std::memory_order_relaxed) & 1)) trc(u"    early decompress: rc = %d\n", rc);
    if (rc == CS_END_OF_STREAM) {
        int h = ctx->crossHandle;
        ctx->crossHandle = 0;
        // The pin is given back before the handle is closed, and the destructor then has nothing
        // left to release.
        cross.Release();
        CsRCloseHandle(h);
    }
    return rc < 0 ? rc : 0;
}

}  // namespace

int CsRCompress(int handle, int streamLen, const unsigned char* in, int inLen, unsigned char* out, int outLen,
                int options, int* read, int* written) {
    *read = 0;
    *written = 0;
    Pin pin(handle);
    // Loaded once, so a change of the mask by another thread does not alter the call halfway.
    int debug = g_cs_debug.load(std::memory_order_relaxed);
    CsTrcFunc trc = pCsTrc.load(std::memory_order_acquire);
    // Lines need debug bit 1, while error texts need only a trace function.
    CallTrace trace{debug & 1 ? trc : nullptr, trc};
    if (!debug) {
        int rc = CompressOn(pin.ctx, streamLen, in, inLen, out, outLen, options, read, written, 0, trace);
        if (rc < 0) TraceError(trc, true, rc, inLen);
        return rc;
    }
    if (trc && (debug & 1)) {
        trc(u"\n>>CsRCompress: handle = %3d   options = %x\n", handle, options);
        trc(u"    user: inlen = %d    outlen = %d\n", inLen, outLen);
        if (options & CS_INIT) trc(u"    stream length = %d\n", streamLen);
    }
    int rc = CompressOn(pin.ctx, streamLen, in, inLen, out, outLen, options, read, written, debug, trace);
    if (rc < 0) TraceError(trc, true, rc, inLen);
    if (pin.ctx) {
        // The totals start over with a stream and are advanced before the dumps, so TshowBuf
        // receives the position behind the bytes shown.
        if (options & CS_INIT) pin.ctx->tracedIn = pin.ctx->tracedOut = 0;
        pin.ctx->tracedIn += *read;
        pin.ctx->tracedOut += *written;
        if (trc && (debug & 4)) {
            trc(u"\n    compr: original data: len = %d\n", *read);
            TshowBuf(in, *read, static_cast<int>(pin.ctx->tracedIn));
            trc(u"\n    compr: compress data: len = %d\n", *written);
            TshowBuf(out, *written, static_cast<int>(pin.ctx->tracedOut));
        } else if (trc && (debug & 1)) {
            trc(u"    compress: read = %6d     written = %6d\n", *read, *written);
        }
        // Comes after the call because the mode is known only then, and before the update below,
        // so the start call's own bytes are counted. Block mode keeps its own CRCs.
        if ((options & CS_INIT) && rc >= 0 && !(pin.ctx->mode & CS_CRC_BLOCKS)) StartTraceCrcs(pin.ctx);
        if (pin.ctx->crcTraced && rc >= 0) {
            CS_CONTEXT* c = pin.ctx;
            CsTrcFunc lines = debug & 1 ? trc : nullptr;
            CRC32HBuffer(&c->trcOrig, in, static_cast<unsigned>(*read), 0);
            if (lines)
                lines(u"    original data: pos = %6d   CRC = %8x\n", static_cast<int>(c->trcOrig.total),
                      c->trcOrig.reg);
            TraceSegments(&c->trcComp, out, *written, lines, u"    compress data: pos = %6d   CRC = %8x\n");
            if (rc == CS_END_OF_STREAM) {
                if (lines)
                    lines(u"<<CsRCompress: end of stream: original CRC = %8x (pos %d)\n", c->trcOrig.reg,
                          static_cast<int>(c->trcOrig.total));
                c->crcTraced = false;
            }
        }
        if (rc >= 0 && (debug & 2) && (*written > 0 || (options & CS_INIT))) {
            int check = CrossCheck(pin.ctx, out, *written, options & CS_INIT, trc);
            // The failed check replaces the result, but *read and *written keep the counts of the
            // compression that did take place.
            if (check < 0) rc = check;
        }
    }
    if (trc && (debug & 1)) trc(u"<<CsRCompress: rc = %d\n", rc);
    return rc;
}

int CsRDecompress(int handle, const unsigned char* in, int inLen, unsigned char* out, int outLen, int options,
                  int* read, int* written) {
    *read = 0;
    *written = 0;
    Pin pin(handle);
    int debug = g_cs_debug.load(std::memory_order_relaxed);
    CsTrcFunc errors = pCsTrc.load(std::memory_order_acquire);
    CsTrcFunc trc = debug ? errors : nullptr;
    CsTrcFunc lines = debug & 1 ? trc : nullptr;
    bool start = options & CS_INIT;
    // Decided before the call, since a start clears crcTraced. A start looks at header byte 4,
    // because the options do not say whether the stream has blocks. A stream begun with the mask
    // at 0 stays untracked even if the mask is set later.
    bool tracked = debug && pin.ctx &&
                   (start ? in && inLen >= CS_HEAD_SIZE && !(in[4] & CS_CRC_BLOCKS) : pin.ctx->crcTraced);
    if (lines) {
        lines(u"\n>>CsRDecompress: handle = %4d   options = %x\n", handle, options);
        lines(u"    user: inlen = %d    outlen = %d\n", inLen, outLen);
        if (tracked && in) {
            // The input's CRC first, on a copy: the call may not take all of it.
            CRC32_HANDLE ahead = start ? CRC32_HANDLE{0xFFFFFFFFu, 0, 1024, 0} : pin.ctx->trcComp;
            TraceSegments(&ahead, in, inLen, lines, u"    input data: pos %5d:  CRC = %8x\n");
        }
    }
    int rc = DecompressOn(pin.ctx, in, inLen, out, outLen, options, read, written, CallTrace{lines, errors});
    if (rc < 0) TraceError(errors, false, rc, inLen);
    if (tracked && rc >= 0) {
        CS_CONTEXT* c = pin.ctx;
        // The start has just cleared the flag, so the CRCs are set up here and then take in this
        // same call's bytes.
        if (start) StartTraceCrcs(c);
        CRC32HBuffer(&c->trcComp, in, static_cast<unsigned>(*read), 0);
        CRC32HBuffer(&c->trcOrig, out, static_cast<unsigned>(*written), 0);
        if (rc == CS_END_OF_STREAM) c->crcTraced = false;
    }
    if (trc && pin.ctx) {
        if (options & CS_INIT) pin.ctx->tracedIn = pin.ctx->tracedOut = 0;
        pin.ctx->tracedIn += *read;
        pin.ctx->tracedOut += *written;
        if (debug & 4) {
            trc(u"\n    decompr: compress data: len = %d\n", *read);
            TshowBuf(in, *read, static_cast<int>(pin.ctx->tracedIn));
            trc(u"\n    decompr: original data: len = %d\n", *written);
            TshowBuf(out, *written, static_cast<int>(pin.ctx->tracedOut));
        } else if (debug & 1) {
            trc(u"    decompress: read = %5d     written = %5d\n", *read, *written);
        }
        if (debug & 1) {
            // Uses the local flag, because crcTraced has been cleared by now while the CRC values
            // are still in place.
            if (tracked && rc == CS_END_OF_STREAM)
                trc(u"<<CsRDecompress: end of stream: original CRC = %8x (pos %d)\n", pin.ctx->trcOrig.reg,
                    static_cast<int>(pin.ctx->trcOrig.total));
            trc(u"<<CsRDecompress: rc = %d\n", rc);
        }
    }
    return rc;
}

namespace vun::cs {

int CompressOn(CS_CONTEXT* ctx, int streamLen, const unsigned char* in, int inLen, unsigned char* out,
               int outLen, int options, int* read, int* written, int debug, const CallTrace& trace) {
    // Precedes the CS_INIT branch, so a refused start leaves the context and its running stream
    // untouched.
    if (int rc = CheckCall(ctx, in, inLen, out, outLen)) return rc;

    if (options & CS_INIT) {
        ReleaseBlockState(ctx);
        ctx->crcTraced = false;
        // The mode is fixed here; later calls pass options 0 to the codec, and their mode bits
        // have no effect.
        ctx->mode = options & 0x0E;
        ctx->dir = Dir::Compress;
        ctx->phase = Phase::Running;
        ctx->lastResult = 0;
        ctx->rng = NewSeed();
        ctx->noPreamble = debug != 0;
        int alg = ctx->mode & 6;
        if (alg != CS_ALGORITHM_LZC && alg != CS_ALGORITHM_LZH) return FailStart(ctx, CS_E_UNKNOWN_ALG);
        if (ctx->mode & CS_CRC_BLOCKS) {
            int rc = StartBlockState(ctx, kBlockBufSize);
            if (rc < 0) return FailStart(ctx, rc);
            // The start call writes the header only; data is framed from the next call on.
            rc = RunCompressCodec(ctx, streamLen, in, 0, out, std::min(outLen, CS_HEAD_SIZE), options, read,
                                  written);
            if (rc < 0) return FailStart(ctx, CodecFailed(trace, true, rc));
            // The header goes into the register first, so the CRC of the first block covers it as
            // well. DecompressOn does the same with the header it reads.
            AddCrc(ctx->crcComp, out, *written, trace, kCompLine);
            return Finish(ctx, rc);
        }
        int rc = RunCompressCodec(ctx, streamLen, in, inLen, out, outLen, options, read, written);
        if (rc < 0) return FailStart(ctx, rc);
        return Finish(ctx, rc);
    }

    if (int rc = CheckRunning(ctx, Dir::Compress)) return rc;
    if (ctx->mode & CS_CRC_BLOCKS) {
        if (ctx->phase == Phase::Ended || !ctx->blockBuf) return CS_E_NO_BLOCK_STATE;
        int rc = CompressBlockCall(ctx, streamLen, in, inLen, out, outLen, read, written, trace);
        if (rc < 0) return Fail(ctx, rc);
        // Must run before Finish, which gives up the block state that crcOrig belongs to.
        if (rc == CS_END_OF_STREAM) TraceEnd(trace, true, ctx->crcOrig);
        return Finish(ctx, rc);
    }
    // A finished plain stream repeats its end result, whereas block mode above answers with an
    // error.
    if (ctx->phase == Phase::Ended) return CS_END_OF_STREAM;
    int rc = RunCompressCodec(ctx, streamLen, in, inLen, out, outLen, 0, read, written);
    if (rc < 0) {
        ctx->lastResult = rc;
        return Fail(ctx, rc);
    }
    int checked = AfterCodec(ctx, inLen, outLen, rc);
    // Skips Finish, so phase and lastResult are unchanged and the caller can repeat the call with
    // the missing buffer.
    if (checked != rc) return checked;
    return Finish(ctx, rc);
}

int DecompressOn(CS_CONTEXT* ctx, const unsigned char* in, int inLen, unsigned char* out, int outLen,
                 int options, int* read, int* written, const CallTrace& trace) {
    if (int rc = CheckCall(ctx, in, inLen, out, outLen)) return rc;

    if (options & CS_INIT) {
        ReleaseBlockState(ctx);
        ctx->crcTraced = false;
        ctx->dir = Dir::Decompress;
        ctx->phase = Phase::Running;
        ctx->lastResult = 0;
        // The whole header has to come with the start call; a shorter piece is not saved for the
        // next one. The check also makes the read of in[4] valid.
        if (inLen < CS_HEAD_SIZE) return FailStart(ctx, CS_E_IN_BUFFER_LEN);
        ctx->mode = in[4] & 0x0F;
        int alg = ctx->mode & 7;
        if (alg != 1 && alg != 2) return FailStart(ctx, CS_E_UNKNOWN_ALG);
        if (ctx->mode & CS_CRC_BLOCKS) {
            // Decompression buffers only a prefix or trailer, so 8 bytes are enough.
            int rc = StartBlockState(ctx, 8);
            if (rc < 0) return FailStart(ctx, rc);
            ctx->prefixDue = true;
            ctx->codecEnded = false;
            ctx->blockLeft = 0;
            // The start call reads the header alone; blocks follow.
            rc = RunDecompressCodec(ctx, in, CS_HEAD_SIZE, out, 0, CS_INIT, read, written);
            if (rc < 0) return FailStart(ctx, CodecFailed(trace, false, rc));
            // Kept to recognise the trailer, whose first word repeats this length.
            ctx->origLen = CsRGetLen(in);
            AddCrc(ctx->crcComp, in, CS_HEAD_SIZE, trace, kInputLine);
            // Even if the codec is through after the header, the phase stays Running, because the
            // trailer must still be read and checked.
            ctx->codecEnded = rc == CS_END_OF_STREAM;
            ctx->lastResult = CS_END_INBUFFER;
            // Input behind the header is left unread and must be passed again.
            return *read < inLen ? CS_BLOCK_DONE : CS_END_INBUFFER;
        }
        int rc = RunDecompressCodec(ctx, in, inLen, out, outLen, options, read, written);
        if (rc < 0) return FailStart(ctx, rc);
        return Finish(ctx, rc);
    }

    if (int rc = CheckRunning(ctx, Dir::Decompress)) return rc;
    if (ctx->mode & CS_CRC_BLOCKS) {
        // An empty call after the end gets the end result again; more input has no stream to go
        // to.
        if (ctx->phase == Phase::Ended) return inLen == 0 ? CS_END_OF_STREAM : CS_E_NO_BLOCK_STATE;
        if (!ctx->blockBuf) return CS_E_NO_BLOCK_STATE;
        int rc = DecompressBlockCall(ctx, in, inLen, out, outLen, read, written, trace);
        if (rc < 0) return Fail(ctx, rc);
        if (rc == CS_END_OF_STREAM) {
            TraceEnd(trace, false, ctx->crcOrig);
            return Finish(ctx, rc);
        }
        // Returns without Finish, because DecompressBlockCall sets lastResult itself.
        return rc;
    }
    if (ctx->phase == Phase::Ended) return CS_END_OF_STREAM;
    int rc = RunDecompressCodec(ctx, in, inLen, out, outLen, 0, read, written);
    if (rc < 0) {
        ctx->lastResult = rc;
        return Fail(ctx, rc);
    }
    int checked = AfterCodec(ctx, inLen, outLen, rc);
    if (checked != rc) return checked;
    return Finish(ctx, rc);
}

}  // namespace vun::cs

// Starts a stream without data, so head must have room for CS_HEAD_SIZE bytes. The counts are
// dropped and results above 0 become 0.
int CsRInitCompress(int handle, unsigned char* head, int streamLen, int options) {
    int read = 0, written = 0;
    int rc =
        CsRCompress(handle, streamLen, nullptr, 0, head, CS_HEAD_SIZE, options | CS_INIT, &read, &written);
    return rc < 0 ? rc : 0;
}

// Reads CS_HEAD_SIZE bytes from head and offers no output area. Data and room come with later
// CsRDecompress calls made without CS_INIT.
int CsRInitDecompress(int handle, const unsigned char* head) {
    int read = 0, written = 0;
    int rc = CsRDecompress(handle, head, CS_HEAD_SIZE, nullptr, 0, CS_INIT, &read, &written);
    return rc < 0 ? rc : 0;
}
