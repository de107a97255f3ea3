// The conversion run: buffer checks, dispatch, the method direct, the
// per-case preamble and the exits every method ends through.
#include <atomic>
#include <climits>
#include <cstring>

#include "codepage/conv_internal.h"
#include "codepage/conv_methods.h"
#include "codepage/conv_output.h"
#include "codepage/conv_run.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "codepage/enum_names.h"
#include "runtime/u16printf.h"

namespace {

// Converts the bytes between two caller cursors and moves the cursors by what was written and
// consumed. duviCConvert checks the buffers, copies short cases of method direct at once, and
// otherwise builds a duviRun and dispatches it on the object's method. Table work needs
// duvi_run_preamble first, which pins a cache block whose generation matches the object; the run's
// destructor releases it. The exits then settle the result code, the filling of spare output, the
// byte counters and the shift state before advancing the cursors. This constant limits the input
// that can be copied aside when the buffers overlap.
constexpr ptrdiff_t kCopyBytes = 512;

int reportConvRun(int code, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                  const VUN_UTF16* par1 = nullptr, int len1 = 0, const VUN_UTF16* par2 = nullptr,
                  int len2 = 0) {
    return duvi_conv_error(code, -1, location, line, text, id, par1, len1, par2, len2);
}

// With broken set to 2 the shift state survives the call, so the next piece of input can continue
// in it; otherwise each run ends with it cleared.
void clearInShift(duviCObj_t* o) {
    if (o->broken != 2) set_in_last_2022_used(o, 0);
}

// Adds to the calling thread's totals, so no lock is needed. The normal end and duvi_run_stop call
// it; a direct copy that fits reaches neither and is not counted.
void count(ptrdiff_t written, ptrdiff_t consumed) {
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    t->conv_bytes_in += static_cast<uint64_t>(consumed);
    t->conv_bytes_out += static_cast<uint64_t>(written);
}

// The caller's cursors: output by written, input by consumed.
int advanceConvRun(duviRun& r, ptrdiff_t written, ptrdiff_t consumed) {
    *r.outCursor += written;
    *r.inCursor += consumed;
    return r.code;
}

// For 10 input bytes and 4 bytes of room the text is "inlen&10&outlen&4&". The casts lose nothing
// because duviCConvert refuses lengths above INT32_MAX.
int overflowParam(const duviRun& r, VUN_UTF16* par) {
    return snprintfU16(par, 64, u"inlen&%d&outlen&%d&", static_cast<int>(r.inLen),
                       static_cast<int>(r.outRoom));
}

// True for an empty range, false when a partial blank is left over, such as 6 bytes with len 4.
// len must not be 0, since it divides; the caller admits only 1, 2 and 4.
bool allBlanks(const unsigned char* p, const unsigned char* end, const uint8_t* blank, int len) {
    if ((end - p) % len) return false;
    for (; p < end; p += len)
        if (memcmp(p, blank, static_cast<size_t>(len))) return false;
    return true;
}

int noConversion(duviRun& r) {
    const duviCObj_t* o = r.obj;
    VUN_UTF16 name[32], par2[32];
    int n = snprintfU16(name, 32, u"%s", rscpnm__name_method(o->method));
    int p = snprintfU16(par2, 32, u"&%*.*s->%*.*s&", 4, 4, o->incode, 4, 4, o->outcode);
    r.code = reportConvRun(RSCPENOCONV, 68, __LINE__, u"unsupported table/NLS codepages pair", u"F38", name,
                           n, par2, p);
    // Nothing was written or consumed, so the cursors stay put, and the code set above keeps the
    // epilogue from filling the output.
    return duvi_run_epilogue(r, 0, 0);
}

int directConvRun(duviRun& r) {
    const ptrdiff_t n = r.inLen < r.outRoom ? r.inLen : r.outRoom;
    // An empty run may come with null pointers, which must not reach memmove.
    if (n > 0) memmove(r.outStart, r.inStart, static_cast<size_t>(n));
    if (r.outRoom < r.inLen) {
        // The overflow exit works from these positions. With 10 bytes in and room for 4, four are
        // copied and charStart points at the fifth, so the remaining six can be tested for blanks
        // or left for the next call.
        r.inPos = r.charStart = r.inStart + n;
        r.outPos = r.outStart + n;
        return duvi_run_output_full(r);
    }
    return duvi_run_epilogue(r, n, n);
}

int dispatch(duviRun& r) {
    switch (r.obj->method) {
        case VUNCCM_direct:
            return directConvRun(r);
        case VUNCCM_tab:
        case VUNCCM_l_tab:
            return duvi_method_tab(r);
        case VUNCCM_1B_to_1B:
            return duvi_method_1b_to_1b(r);
        case VUNCCM_A7_to_U6:
        case VUNCCM_A7_to_U6sw:
            return duvi_method_unicode(r);
        case VUNCCM_mbconv_tab:
        case VUNCCM_l_mbconv_tab:
        case VUNCCM_mbconv_2022tab:
            return duvi_method_mbconv(r);
        case VUNCCM_mbget_tab:
        case VUNCCM_l_mbget_tab:
            return duvi_method_mbget(r);
        case VUNCCM_tab_mbtunnel:
        case VUNCCM_tab_mbcopy:
            return duvi_method_mbtunnel(r);
        case VUNCCM_2022_tab:
            return duvi_method_2022(r);
        default:
            if (r.obj->method >= VUNCCM_U2_to_U8 && r.obj->method <= VUNCCM_U4_swap)
                return duvi_method_unicode(r);
            if (r.obj->method >= VUNCCM_mbs16_tab && r.obj->method <= VUNCCM_l_su16get_tab)
                return duvi_method_u16(r);
            // Methods 0, 1, 3, 43-47 and values outside 0-49 convert nothing.
            return noConversion(r);
    }
}

// Both numbers become pointers into the block in the preamble, so they must lie inside its areas
// before they are used.
bool sound(const CCCC* b, const duviCObj_t* o) {
    return duvi_obj_in_no_sound(b, o->in_no) && duvi_obj_out_no_sound(b, o->out_no);
}

}  // namespace

int duvi_run_dispatch(duviRun& r) { return dispatch(r); }

// Releases the pin on whichever path the run ends, so r.block may only be set to a block that is
// already pinned for this run.
duviRun::~duviRun() {
    if (block) duvi_unpin_block(block);
}

// Shows the full length but at most ten bytes: e4 bd a0 gives "len=3,data=e4bda0" and returns 17.
// The text needs room for the 24-unit head and 20 hex digits; callers pass 48 units.
int show_bytes(VUN_UTF16* text, const unsigned char* bytes, int length) {
    int n = snprintfU16(text, 24, u"len=%d,data=", length);
    for (int i = 0; i < length && i < 10; ++i) n += snprintfU16(text + n, 3, u"%02x", bytes[i]);
    return n;
}

// Returns 0 with the block pinned and r.t1 and r.t2 set, or an error with the caller's cursors
// unmoved. Methods must not touch the tables before it has succeeded.
int duvi_run_preamble(duviRun& r, bool languageCheck, int locMissing, int locCache) {
    duviCObj_t* o = r.obj;
    if (languageCheck) {
        if (!o->ccci_explicit_langu) {
            VUN_UTF16 key = o->ccci_langu;
            duviHook_GetUserUsingLang()(&key);
            // Clearing the timestamp marks the object stale, so the generation test below sends it
            // through re-activation with the new language. The front code page below works the
            // same way.
            if (key != o->ccci_langu) o->timestamp = 0;
        }
        if (o->ccci_ambig_langu) {
            VUN_UTF16 front[4];
            memcpy(front, o->ccci_3rdCP, 8);
            duviHook_GetUserFrontCodePage()(front);
            if (memcmp(front, o->ccci_3rdCP, 8)) o->timestamp = 0;
        }
    }
    if (o->in_no == 0 || o->out_no == 0) {
        VUN_UTF16 p1[21], p2[21];
        int n1 = snprintfU16(p1, 21, u"%ld", static_cast<long>(o->in_no));
        int n2 = snprintfU16(p2, 21, u"%ld", static_cast<long>(o->out_no));
        return reportConvRun(RSCPENOCONV, locMissing, __LINE__, u"missing char code param", u"F38", p1, n1,
                             p2, n2);
    }
    if (!duvi_tables_readable(duvi_ccc_state()))
        return reportConvRun(RSCPENOCONV, locCache, __LINE__, u"CCC not proper initialized", u"F34");
    // The block the object was activated on is the one whose generation it
    // carries; anything else (stale, or numbers from elsewhere) re-activates.
    for (int attempt = 0;; ++attempt) {
        CCCC* b = duvi_pin_block();
        if (!b) return reportConvRun(RSCPENOCONV, locCache, __LINE__, u"CCC not proper initialized", u"F34");
        if (o->timestamp == duvi_block_generation(b) && sound(b, o)) {
            r.block = b;
            break;
        }
        duvi_unpin_block(b);
        // After three re-activations that did not hold, the fourth mismatch asks for re-activation
        // and pin in one call, which ends the loop either way.
        if (attempt == 3) {
            const int rc = duvi_reactivate_and_pin(o, 1, true, sound, &r.block);
            if (rc == -1)
                return reportConvRun(RSCPEINVAL, locMissing, __LINE__, u"missing char code param", u"F38");
            if (rc) return rc;
            break;
        }
        if (int rc = duvi_reactivate(o, 1, true)) return rc;
    }
    r.brokenLen = o->in_space_len;
    // in_no counts T1 tables and is widened to 64 bits before the multiplication, while out_no is
    // already a byte offset into the block. Both are read after the loop because re-activation may
    // change them.
    r.t1 = reinterpret_cast<const uint32_t*>(duvi_bytes(r.block) + int64_t{o->in_no} * kCcccT1Bytes);
    r.t2 = reinterpret_cast<const uint16_t*>(duvi_bytes(r.block) + o->out_no);
    return 0;
}

int duvi_run_normal_end(duviRun& r) {
    const ptrdiff_t written = r.outPos - r.outStart, consumed = r.inPos - r.inStart;
    // Counted before the epilogue, so filler bytes do not appear in the totals.
    count(written, consumed);
    return duvi_run_epilogue(r, written, consumed);
}

int duvi_run_epilogue(duviRun& r, ptrdiff_t written, ptrdiff_t consumed) {
    duviCObj_t* o = r.obj;
    bool filled = false;
    // Only a successful run with room left is filled: fill_rest 1 writes zeros, 2 and 3 write the
    // output blank. When filled, the output cursor goes to the end of the buffer, not just past
    // the converted bytes.
    if (r.code == 0 && r.outStart + written < r.outEnd) {
        unsigned char* from = r.outStart + written;
        const ptrdiff_t rest = r.outEnd - from;
        if (o->fill_rest == 1) {
            memset(from, 0, static_cast<size_t>(rest));
            filled = true;
        } else if (o->fill_rest == 2 || o->fill_rest == 3) {
            const int len = o->out_space_len;
            // Wide blanks must fit exactly. A rest of 6 with 2-byte blanks takes three; a rest of
            // 5 is reported instead, and the cursors still advance over what was converted.
            if (len == 1 || ((len == 2 || len == 4) && rest % len == 0)) {
                for (ptrdiff_t i = 0; i < rest; i += len)
                    memcpy(from + i, o->out_space, static_cast<size_t>(len));
                filled = true;
            } else if (len == 2 || len == 4) {
                VUN_UTF16 par[16];
                int n = snprintfU16(par, 16, u"%d", static_cast<int>(rest));
                r.code = reportConvRun(RSCPEUNIQ, len == 2 ? 234 : 235, __LINE__,
                                       u"spaces don't fit into rest", u"F39", par, n);
            }
        }
    }
    clearInShift(o);
    return advanceConvRun(r, filled ? r.outEnd - r.outStart : written, consumed);
}

// Expects charStart at the first character that was not written. With fill_rest 3 or 4 the run
// still succeeds if only blanks remain: "AB" and two blanks into 2 bytes returns 0 with all 4
// input bytes consumed.
int duvi_run_output_full(duviRun& r) {
    duviCObj_t* o = r.obj;
    const int len = o->in_space_len;
    const bool truncating = o->fill_rest == 3 || o->fill_rest == 4;
    VUN_UTF16 par[64];
    if (truncating && (len == 1 || len == 2 || len == 4) &&
        allBlanks(r.charStart, r.inEnd, o->in_space, len)) {
        r.code = 0;
        clearInShift(o);
        return advanceConvRun(r, r.outPos - r.outStart, r.inLen);
    }
    // An extra report saying that truncation had no usable blank to compare with. Its code is not
    // kept; the ordinary overflow below sets the result.
    if (truncating && len != 1 && len != 2 && len != 4) {
        int n = overflowParam(r, par);
        reportConvRun(RSCPETOOLONG, 232, __LINE__, u"convert output buffer overflow and no space", u"F39",
                      par, n);
    }
    int n = overflowParam(r, par);
    r.code = reportConvRun(RSCPETOOLONG, 20, __LINE__, u"convert output buffer overflow", u"F39", par, n);
    return duvi_run_stop(r);
}

int duvi_run_incomplete(duviRun& r) {
    duviCObj_t* o = r.obj;
    // With broken set to 1 the cut character is replaced by the substitute and the whole input
    // counts as consumed, so nothing is left over for a next call.
    if (o->broken == 1) {
        const int rc = duvi_encode_u4(o, &r.outPos, r.outEnd, o->subst_code_U4, 1);
        r.encoderCode = rc;
        // charStart has not moved, so a substitute that does not fit leaves the cut character
        // unconsumed, like any other overflow.
        if (rc == RSCPETOOLONG) return duvi_run_output_full(r);
        if (rc) return duvi_run_error(r, __LINE__);
        ++o->noof_subst;
        set_in_last_2022_used(o, 0);
        return advanceConvRun(r, r.outPos - r.outStart, r.inLen);
    }
    VUN_UTF16 p1[48], p2[32];
    // If the method has not advanced into the character, the dump runs to the end of the input;
    // otherwise it covers the bytes already read.
    const bool same = r.charStart == r.inPos;
    const unsigned char* from = same ? r.inPos : r.charStart;
    const unsigned char* to = same ? r.inEnd : r.inPos;
    int n1 = show_bytes(p1, from, static_cast<int>(to - from));
    int n2 = snprintfU16(p2, 31, u"&%d&%-*.*s&%-*.*s&", static_cast<int>(r.charStart - r.inStart), 4, 4,
                         o->incode, 4, 4, o->outcode);
    r.code = reportConvRun(RSCPEUNIQ, 65, __LINE__, u"input character broken", u"F40", p1, n1, p2,
                           n2 > 30 ? 30 : n2);
    return duvi_run_stop(r);
}

// The method must have moved inPos past the bad character while charStart still marks its start,
// because the dump covers the bytes between them.
int duvi_run_not_convertible(duviRun& r) {
    const duviCObj_t* o = r.obj;
    VUN_UTF16 p1[48], p2[12];
    int n1 = show_bytes(p1, r.charStart, static_cast<int>(r.inPos - r.charStart));
    int n2 = snprintfU16(p2, 12, u"&%*.*s&%*.*s&", 4, 4, o->incode, 4, 4, o->outcode);
    r.code = reportConvRun(RSCPENOCONV, 21, __LINE__, u"character not convertable", u"F40", p1, n1, p2, n2);
    return duvi_run_stop(r);
}

// A rollback is recorded and returned: a library inside a JVM never ends
// the process.
int duvi_run_error(duviRun& r, int line) {
    // Tested before encoderCode can replace r.code. The caller's line goes in negated as the
    // location.
    if (r.code == RSCPEROLLBACK)
        reportConvRun(RSCPEROLLBACK, -line, __LINE__, u"Tryed to ignore a rollback", u"F26");
    // The encoder's code is the more direct cause, so it wins over a code set earlier.
    if (r.encoderCode) r.code = r.encoderCode;
    return duvi_run_stop(r);
}

// Consumed is measured to charStart, not inPos: with a character starting at offset 6 and reading
// at 8, the input cursor moves by 6, and the caller finds the whole character there again.
int duvi_run_stop(duviRun& r) {
    const ptrdiff_t written = r.outPos - r.outStart, consumed = r.charStart - r.inStart;
    count(written, consumed);
    clearInShift(r.obj);
    return advanceConvRun(r, written, consumed);
}

namespace {

// The run of direct that fits, without overlap and with nothing to fill:
// the same bytes, cursors and object as the full frame gives it, without
// building the frame, so that short copies cost little more than memcpy.
bool plainCopy(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
               const unsigned char* inEnd) {
    if (!obj || obj->method != VUNCCM_direct) return false;
    const ptrdiff_t n = inEnd - *in;
    // Empty input goes to the full frame, which may still have to fill the output, as does spare
    // room with fill_rest set. Input longer than the output goes there for the overflow handling.
    if (n == 0 || (n < outEnd - *out && obj->fill_rest) || n > outEnd - *out) return false;
    // The ranges are half-open, so buffers that merely touch do not overlap. The whole output room
    // is tested, not just the part to be written.
    if (*in < outEnd && *out < inEnd) return false;
    memcpy(*out, *in, static_cast<size_t>(n));
    // Keeps the object in the state the epilogue would leave it in.
    clearInShift(obj);
    *out += n;
    *in += n;
    return true;
}

// The full frame, apart so that a plain copy does not set it up.
[[gnu::noinline]] int convertInFrame(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                                     const unsigned char** in, const unsigned char* inEnd) {
    duviRun r;
    r.inLen = inEnd - *in;
    r.outRoom = outEnd - *out;
    r.inStart = *in;
    // Any overlap converts from a copy of the input; the caller's input
    // cursor still advances by what was consumed.
    unsigned char copy[kCopyBytes];
    if (r.inLen > 0 && r.outRoom > 0 && *in < outEnd && *out < inEnd) {
        // 512 overlapping bytes are still converted; 513 are refused before either cursor moves.
        if (r.inLen > kCopyBytes) {
            VUN_UTF16 par[64];
            int n = snprintfU16(par, 64, u"duviCConvert&%p&==&%p&", static_cast<const void*>(*out),
                                static_cast<const void*>(*in));
            return reportConvRun(RSCPEINVAL, 140, __LINE__, u"overlapping buffers", u"CP9", par, n);
        }
        // The copy must outlive the dispatch below, since r.inStart points into it. Consumption is
        // a difference within the copy, so it can be added to the caller's own cursor.
        memcpy(copy, *in, static_cast<size_t>(r.inLen));
        r.inStart = copy;
        duvi_trace1(u"rscpc.c/140/(%d): overlapping buffers at %p .", __LINE__,
                    static_cast<const void*>(*in));
    }
    if (!obj) return reportConvRun(RSCPENOCONV, 18, __LINE__, u"missing char code param", u"F38");
    r.obj = obj;
    r.outCursor = out;
    r.inCursor = in;
    r.outStart = r.outPos = *out;
    r.outEnd = outEnd;
    r.inPos = r.charStart = r.inStart;
    r.inEnd = r.inStart + r.inLen;
    return dispatch(r);
}

}  // namespace

int duviCConvert(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                 const unsigned char* inEnd) {
    // The order matters: the cursors are checked before they are read. A null buffer passes only
    // with a null end, as an empty range. The INT32_MAX limit lets lengths be cast to int later.
    if (!out || !in || (!*out && outEnd) || (!*in && inEnd) || outEnd < *out || inEnd < *in ||
        inEnd - *in > INT32_MAX || outEnd - *out > INT32_MAX)
        return reportConvRun(RSCPEINVAL, 141, __LINE__, u"invalid buffer", u"CP9", u"duviCConvert", -1);
    if (plainCopy(obj, out, outEnd, in, inEnd)) return 0;
    return convertInFrame(obj, out, outEnd, in, inEnd);
}
