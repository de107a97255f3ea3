// Stream driver: one step of a stream on a handle, in plain mode or framed
// in CRC blocks. The context records direction, codec and phase, so a call
// that matches no running stream never reaches a codec.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "compress/cs_internal.h"

namespace vun::cs {
namespace {

constexpr int kBlockBufSize = 1032;
constexpr int kMinDirectOut = 1024;

// Faults of the data or of the stream end it; argument refusals leave it running.
bool Sticky(int rc) {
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
    ctx->phase = Phase::Failed;
    ctx->failCode = rc;
    ReleaseBlockState(ctx);
    return rc;
}

bool IsLzh(const CS_CONTEXT* ctx) { return (ctx->mode & 6) == CS_ALGORITHM_LZH; }

int RunCompressCodec(CS_CONTEXT* ctx, int streamLen, const uint8_t* in, int inLen, uint8_t* out, int outLen,
                     int options, int* read, int* written) {
    if (IsLzh(ctx))
        return CsRComprLZH(&ctx->codec.lzhc, streamLen, in, static_cast<unsigned>(inLen), out, outLen,
                           options, read, written, &ctx->rng, false);
    return CsRComprLZC(&ctx->codec.lzcc, streamLen, in, inLen, out, outLen, options, read, written);
}

int RunDecompressCodec(CS_CONTEXT* ctx, const uint8_t* in, int inLen, uint8_t* out, int outLen, int options,
                       int* read, int* written) {
    if (IsLzh(ctx)) return CsRDecomprLZH(&ctx->codec.lzhd, in, inLen, out, outLen, options, read, written);
    return CsRDecomprLZC(&ctx->codec.lzcd, in, inLen, out, outLen, options, read, written);
}

// The -3 and -2 checks that follow every codec run.
int AfterCodec(CS_CONTEXT* ctx, int inLen, int outLen, int rc) {
    if (inLen == 0 && ctx->lastResult == CS_END_INBUFFER && rc == CS_END_INBUFFER && IsLzh(ctx))
        return CS_E_IN_EXPECTED;
    if (outLen == 0 && ctx->lastResult == CS_END_OUTBUFFER) return CS_E_OUT_EXPECTED;
    return rc;
}

int Finish(CS_CONTEXT* ctx, int rc) {
    ctx->lastResult = rc;
    if (rc == CS_END_OF_STREAM) {
        ctx->phase = Phase::Ended;
        ReleaseBlockState(ctx);
    }
    return rc;
}

// ---- Compression ----

int StartBlockState(CS_CONTEXT* ctx, int blockBytes) {
    ReleaseBlockState(ctx);
    ctx->crcOrig = CRC32NewHandle(0);
    ctx->crcComp = CRC32NewHandle(1024);
    ctx->blockBuf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(blockBytes)));
    if (!ctx->crcOrig || !ctx->crcComp || !ctx->blockBuf) {
        ReleaseBlockState(ctx);
        return CS_E_NO_MEMORY;
    }
    ctx->crcComp->segLen = 8;
    ctx->held = 0;
    ctx->heldResult = 0;
    return 0;
}

int CompressBlockCall(CS_CONTEXT* ctx, int streamLen, const uint8_t* in, int inLen, uint8_t* out, int outLen,
                      int* read, int* written) {
    int rc = 0;
    if (ctx->heldResult == 0) {
        bool direct = outLen >= kMinDirectOut;
        uint8_t* area = direct ? out : ctx->blockBuf;
        int room = direct ? outLen - 8 : kBlockBufSize - 16;
        int cr = 0, cw = 0;
        rc = RunCompressCodec(ctx, streamLen, in, inLen, area + 8, room, 0, &cr, &cw);
        if (rc < 0) return rc;
        int checked = AfterCodec(ctx, inLen, outLen, rc);
        if (checked != rc) return checked;
        *read = cr;
        CRC32HBuffer(ctx->crcOrig, in, static_cast<unsigned>(cr), 0);
        int blockLen = 0;
        if (cw > 0) {
            CRC32HBuffer(ctx->crcComp, area + 8, static_cast<unsigned>(cw), 0);
            CsWriteLen(area, cw);
            CsWriteLen(area + 4, static_cast<int>(ctx->crcComp->reg));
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
            if (direct && *written + 8 <= outLen) {
                std::memcpy(out + *written, trailer, 8);
                *written += 8;
                return rc;
            }
            std::memcpy(ctx->blockBuf + ctx->held, trailer, 8);
            ctx->held += 8;
            ctx->heldResult = rc;
            if (direct) return CS_END_OUTBUFFER;
        }
        if (direct || ctx->held == 0) return rc;
    }
    // Deliver held bytes.
    if (outLen < ctx->held) {
        std::memcpy(out, ctx->blockBuf, static_cast<size_t>(outLen));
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
    if (held == CS_END_OF_STREAM) return CS_END_OF_STREAM;
    if (*read == inLen) return CS_END_INBUFFER;
    if (*written == outLen) return CS_END_OUTBUFFER;
    return CS_BLOCK_DONE;
}

// ---- Decompression ----

// The trailer: original length and CRC of the decoded bytes.
int CheckTrailer(CS_CONTEXT* ctx, const uint8_t* p) {
    if (static_cast<uint32_t>(CsReadLen(p)) != ctx->crcOrig->total) return CS_E_CRC_MISMATCH;
    if (static_cast<uint32_t>(CsReadLen(p + 4)) != ctx->crcOrig->reg) return CS_E_CRC_MISMATCH;
    return CS_END_OF_STREAM;
}

int DecompressBlockCall(CS_CONTEXT* ctx, const uint8_t* in, int inLen, uint8_t* out, int outLen, int* read,
                        int* written) {
    int pos = 0;
    if (inLen == 0 && ctx->codecEnded) return CS_E_CRC_MISMATCH;  // the trailer never came
    for (;;) {
        if (ctx->prefixDue && inLen > 0) {
            int take = std::min(8 - ctx->held, inLen - pos);
            std::memcpy(ctx->blockBuf + ctx->held, in + pos, static_cast<size_t>(take));
            ctx->held += take;
            pos += take;
            *read = pos;
            if (ctx->held < 8) return CS_END_INBUFFER;
            ctx->held = 0;
            int len = CsReadLen(ctx->blockBuf);
            if (ctx->codecEnded && len == ctx->origLen) return CheckTrailer(ctx, ctx->blockBuf);
            // A block holds 1 to 2^31-1 bytes; once the codec is through only its last few padding bytes may
            // follow.
            if (len < 1 || (ctx->codecEnded && len > 16)) return CS_E_CRC_MISMATCH;
            ctx->blockLeft = len;
            ctx->expectedCrc = static_cast<uint32_t>(CsReadLen(ctx->blockBuf + 4));
            ctx->prefixDue = false;
            if (pos == inLen && ctx->codecEnded) return CS_END_INBUFFER;
        }
        int n = std::min(inLen - pos, ctx->blockLeft);
        if (n == ctx->blockLeft && n > 0) {
            // The whole block is here: check it before decoding any of it.
            uint32_t reg = CRC32Buf(ctx->crcComp->reg, in + pos, static_cast<size_t>(n));
            if (reg != ctx->expectedCrc) return CS_E_CRC_MISMATCH;
        }
        if (ctx->codecEnded) {
            ctx->crcComp->reg = CRC32Buf(ctx->crcComp->reg, in + pos, static_cast<size_t>(n));
            ctx->blockLeft -= n;
            pos += n;
            *read = pos;
            if (ctx->blockLeft == 0) ctx->prefixDue = true;
            if (pos == inLen) return CS_END_INBUFFER;
            continue;
        }
        int cr = 0, cw = 0;
        int rc = RunDecompressCodec(ctx, in + pos, n, out, outLen, 0, &cr, &cw);
        if (rc < 0) return rc;
        int checked = AfterCodec(ctx, inLen, outLen, rc);
        if (checked != rc) return checked;
        ctx->crcComp->reg = CRC32Buf(ctx->crcComp->reg, in + pos, static_cast<size_t>(cr));
        ctx->blockLeft -= cr;
        if (ctx->blockLeft == 0) ctx->prefixDue = true;
        CRC32HBuffer(ctx->crcOrig, out, static_cast<unsigned>(cw), 0);
        pos += cr;
        *read = pos;
        *written = cw;
        ctx->lastResult = rc;
        if (rc == CS_END_OF_STREAM) {
            ctx->codecEnded = true;
            if (ctx->prefixDue && inLen - pos >= 8) continue;
            return pos < inLen ? CS_BLOCK_DONE : CS_END_INBUFFER;
        }
        if (rc == CS_END_INBUFFER && pos < inLen) return CS_BLOCK_DONE;
        return rc;
    }
}

struct Pin {
    int handle;
    CS_CONTEXT* ctx;
    explicit Pin(int h) : handle(h), ctx(PinContext(h)) {}
    ~Pin() {
        if (ctx) UnpinContext(handle);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
};

// Checks every call makes before anything else.
int CheckCall(const CS_CONTEXT* ctx, const uint8_t* in, int inLen, const uint8_t* out, int outLen) {
    if (!ctx) return CS_E_INVALID_HANDLE;
    if (inLen < 0) return CS_E_IN_BUFFER_LEN;
    if (outLen < 0) return CS_E_OUT_BUFFER_LEN;
    if ((!in && inLen > 0) || (!out && outLen > 0)) return CS_E_NO_BUFFER;
    return 0;
}

// Common checks of a call that continues a stream.
int CheckRunning(CS_CONTEXT* ctx, Dir dir) {
    if (ctx->dir != dir || ctx->phase == Phase::None) return CS_E_NO_BLOCK_STATE;
    if (ctx->phase == Phase::Failed) return ctx->failCode;
    return 0;
}

}  // namespace
}  // namespace vun::cs

using namespace vun::cs;

int CsRCompress(int handle, int streamLen, const unsigned char* in, int inLen, unsigned char* out, int outLen,
                int options, int* read, int* written) {
    *read = 0;
    *written = 0;
    Pin pin(handle);
    CS_CONTEXT* ctx = pin.ctx;
    if (int rc = CheckCall(ctx, in, inLen, out, outLen)) return rc;

    if (options & CS_INIT) {
        ReleaseBlockState(ctx);
        ctx->mode = options & 0x0E;
        ctx->dir = Dir::Compress;
        ctx->phase = Phase::Running;
        ctx->lastResult = 0;
        ctx->rng = NewSeed();
        int alg = ctx->mode & 6;
        if (alg != CS_ALGORITHM_LZC && alg != CS_ALGORITHM_LZH) return FailStart(ctx, CS_E_UNKNOWN_ALG);
        if (ctx->mode & CS_CRC_BLOCKS) {
            int rc = StartBlockState(ctx, kBlockBufSize);
            if (rc < 0) return FailStart(ctx, rc);
            // The start call writes the header only; data is framed from the next call on.
            rc = RunCompressCodec(ctx, streamLen, in, 0, out, std::min(outLen, CS_HEAD_SIZE), options, read,
                                  written);
            if (rc < 0) return FailStart(ctx, rc);
            CRC32HBuffer(ctx->crcComp, out, static_cast<unsigned>(*written), 0);
            return Finish(ctx, rc);
        }
        int rc = RunCompressCodec(ctx, streamLen, in, inLen, out, outLen, options, read, written);
        if (rc < 0) return FailStart(ctx, rc);
        return Finish(ctx, rc);
    }

    if (int rc = CheckRunning(ctx, Dir::Compress)) return rc;
    if (ctx->mode & CS_CRC_BLOCKS) {
        if (ctx->phase == Phase::Ended || !ctx->blockBuf) return CS_E_NO_BLOCK_STATE;
        int rc = CompressBlockCall(ctx, streamLen, in, inLen, out, outLen, read, written);
        if (rc < 0) return Fail(ctx, rc);
        return Finish(ctx, rc);
    }
    if (ctx->phase == Phase::Ended) return CS_END_OF_STREAM;
    int rc = RunCompressCodec(ctx, streamLen, in, inLen, out, outLen, 0, read, written);
    if (rc < 0) return Fail(ctx, rc);
    int checked = AfterCodec(ctx, inLen, outLen, rc);
    if (checked != rc) return checked;
    return Finish(ctx, rc);
}

int CsRDecompress(int handle, const unsigned char* in, int inLen, unsigned char* out, int outLen, int options,
                  int* read, int* written) {
    *read = 0;
    *written = 0;
    Pin pin(handle);
    CS_CONTEXT* ctx = pin.ctx;
    if (int rc = CheckCall(ctx, in, inLen, out, outLen)) return rc;

    if (options & CS_INIT) {
        ReleaseBlockState(ctx);
        ctx->dir = Dir::Decompress;
        ctx->phase = Phase::Running;
        ctx->lastResult = 0;
        if (inLen < CS_HEAD_SIZE) return FailStart(ctx, CS_E_IN_BUFFER_LEN);
        ctx->mode = in[4] & 0x0F;
        int alg = ctx->mode & 7;
        if (alg != 1 && alg != 2) return FailStart(ctx, CS_E_UNKNOWN_ALG);
        if (ctx->mode & CS_CRC_BLOCKS) {
            int rc = StartBlockState(ctx, 8);
            if (rc < 0) return FailStart(ctx, rc);
            ctx->prefixDue = true;
            ctx->codecEnded = false;
            ctx->blockLeft = 0;
            // The start call reads the header alone; blocks follow.
            rc = RunDecompressCodec(ctx, in, CS_HEAD_SIZE, out, 0, CS_INIT, read, written);
            if (rc < 0) return FailStart(ctx, rc);
            ctx->origLen = CsRGetLen(in);
            CRC32HBuffer(ctx->crcComp, in, CS_HEAD_SIZE, 0);
            ctx->codecEnded = rc == CS_END_OF_STREAM;
            ctx->lastResult = CS_END_INBUFFER;
            return *read < inLen ? CS_BLOCK_DONE : CS_END_INBUFFER;
        }
        int rc = RunDecompressCodec(ctx, in, inLen, out, outLen, options, read, written);
        if (rc < 0) return FailStart(ctx, rc);
        return Finish(ctx, rc);
    }

    if (int rc = CheckRunning(ctx, Dir::Decompress)) return rc;
    if (ctx->mode & CS_CRC_BLOCKS) {
        if (ctx->phase == Phase::Ended) return inLen == 0 ? CS_END_OF_STREAM : CS_E_NO_BLOCK_STATE;
        if (!ctx->blockBuf) return CS_E_NO_BLOCK_STATE;
        int rc = DecompressBlockCall(ctx, in, inLen, out, outLen, read, written);
        if (rc < 0) return Fail(ctx, rc);
        if (rc == CS_END_OF_STREAM) return Finish(ctx, rc);
        return rc;
    }
    if (ctx->phase == Phase::Ended) return CS_END_OF_STREAM;
    int rc = RunDecompressCodec(ctx, in, inLen, out, outLen, 0, read, written);
    if (rc < 0) return Fail(ctx, rc);
    int checked = AfterCodec(ctx, inLen, outLen, rc);
    if (checked != rc) return checked;
    return Finish(ctx, rc);
}

int CsRInitCompress(int handle, unsigned char* head, int streamLen, int options) {
    int read = 0, written = 0;
    int rc =
        CsRCompress(handle, streamLen, nullptr, 0, head, CS_HEAD_SIZE, options | CS_INIT, &read, &written);
    return rc < 0 ? rc : 0;
}

int CsRInitDecompress(int handle, const unsigned char* head) {
    int read = 0, written = 0;
    int rc = CsRDecompress(handle, head, CS_HEAD_SIZE, nullptr, 0, CS_INIT, &read, &written);
    return rc < 0 ? rc : 0;
}
