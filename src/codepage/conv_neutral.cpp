// Conversion runs for callers with needs of their own: buffers and lengths
// instead of cursors, 2-byte Unicode in its big-endian neutral form at any
// address, conversion unit by unit or of one character, and the search for
// the first character that does not convert.
#include <atomic>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_neutral.h"
#include "codepage/conv_queries.h"
#include "codepage/cp_hooks.h"
#include "runtime/u16printf.h"

namespace {

// Puts callers' special needs on top of duviCConvert. The neutral functions share one path:
// neutralPrologue checks the call and may answer it at once, neutralInput copies input whose bytes
// must be swapped or moved, duviCConvert runs on the result, and the distances it covered are
// added to the caller's cursors. The unit and character functions need space lengths in the object
// first, which refresh and lookUpSide supply. What outlives a call sits in the object: space
// records, miss settings, the substitution count and the ISO-2022 input set.
constexpr int32_t kLocalBytes = 2048;

int reportConvNeutral(int code, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                      const VUN_UTF16* par1 = nullptr, int len1 = 0, const VUN_UTF16* par2 = nullptr,
                      int len2 = 0) {
    return duvi_conv_error(code, -1, location, line, text, id, par1, len1, par2, len2);
}

// The buffer of 30 holds the longest 64-bit value, 20 characters with its sign, plus '&' and the
// terminator.
int lengthError(int code, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id, long length) {
    VUN_UTF16 par[30];
    const int n = snprintfU16(par, 30, u"%ld&", length);
    return reportConvNeutral(code, location, line, text, id, par, n);
}

// Storage taken through the hook, given back on every path.
class Storage {
public:
    Storage() = default;
    // The destructor frees the block, so a copy would free it a second time.
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() { release(); }
    // An object holds one block at a time: p_ is overwritten, so another take needs a release()
    // before it. A null from the hook is passed on for the caller to report.
    unsigned char* take(size_t n) {
        p_ = static_cast<unsigned char*>(duviHook_rstg_get()(2, 0, u"RSCPCCC ", n, 222, -1));
        return p_;
    }
    // Clearing p_ makes a second call do nothing, which matters where a function releases early
    // and the destructor still runs.
    void release() {
        if (p_) duviHook_rstg_free()(2, p_, 254, -1);
        p_ = nullptr;
    }

private:
    unsigned char* p_ = nullptr;
};

// The majors whose 2-byte units must be swapped to reach or leave the big-endian form; for other
// majors the bytes stay in place.
bool littleEndian(int major) { return major == NLS_UTF_16l || major == NLS_UCS_2l; }

// Counts units, not bytes. Both bytes are read before either is written, so dst may equal src, as
// when output is swapped in place: 41 00 becomes 00 41. Byte access also allows odd addresses on
// both sides.
void swapInto(unsigned char* dst, const unsigned char* src, int32_t units) {
    for (int32_t i = 0; i < units; ++i) {
        const unsigned char a = src[2 * i], b = src[2 * i + 1];
        dst[2 * i] = b;
        dst[2 * i + 1] = a;
    }
}

bool odd(const void* p) { return reinterpret_cast<uintptr_t>(p) & 1; }

// A space length the neutral functions can divide by.
int32_t unitLength(int32_t len) { return len < 1 ? 1 : len; }

// A length of 1 or more is kept, so a record already in the object wins over getSpaceOfCP.
// Otherwise the result is stored in the object and serves later calls too.
void fillSpace(uint8_t* space, int32_t* len, const VUN_UTF16* codepage) {
    if (*len >= 1) return;
    const duviSpaceRecord r = getSpaceOfCP(codepage);
    memcpy(space, r.bytes, 4);
    *len = r.len;
}

// The input of a neutral function: swapped, realigned or the caller's own.
struct NeutralInput {
    // Points into the local buffer, a Storage block or the caller's input, so it is valid just as
    // long as that memory; null when rc is not 0.
    const unsigned char* data;
    int rc = 0;
};

// Prepares 2-byte input: a copy with swapped units for a little-endian side,
// an unchanged copy for an odd address, else the caller's bytes. local may be
// null (no local buffer to use).
NeutralInput neutralInput(const unsigned char* in, int32_t inLen, bool swap, unsigned char* local,
                          bool* usedLocal, Storage& storage, int locSwap, int locAlign) {
    if (!swap && !odd(in)) return {in};
    unsigned char* copy = nullptr;
    // The flag tells the caller that its local buffer is taken, so the output must not be put
    // there as well.
    if (local && inLen <= kLocalBytes) {
        copy = local;
        *usedLocal = true;
    } else {
        // The block belongs to the caller's Storage, which keeps it alive until the conversion has
        // read it.
        copy = storage.take(static_cast<size_t>(inLen));
        if (!copy)
            return {nullptr, lengthError(RSCPEINTERN, swap ? locSwap : locAlign, __LINE__,
                                         u"not enough memory", u"CP8", inLen)};
    }
    // Swapping writes into the new buffer byte by byte, so an odd address is dealt with in the
    // same pass.
    if (swap)
        swapInto(copy, in, inLen / 2);
    else
        memcpy(copy, in, static_cast<size_t>(inLen));
    return {copy};
}

int overlapping(const VUN_UTF16* format, int location, int line, const void* out, const void* in) {
    VUN_UTF16 par[80];
    const int n = snprintfU16(par, 80, format, out, in);
    return reportConvNeutral(RSCPEINVAL, location, line, u"overlapping buffers", u"CP9", par, n);
}

int ucs4(const VUN_UTF16* text, int location, int line) {
    return reportConvNeutral(RSCPENOCONV, location, line, text, u"F2K", u"UCS4", 4, u"... ", 4);
}

// When ok is false both lengths are 0 and say nothing about the buffers.
struct Lengths {
    int32_t in, out;
    bool ok;
};

Lengths lengthsOf(unsigned char* const* out, const unsigned char* outEnd, const unsigned char* const* in,
                  const unsigned char* inEnd) {
    // The pointers to the cursors are tested before they are followed. Distances above INT32_MAX
    // are refused so that the casts below cannot cut them; a start equal to its end passes as
    // length 0.
    if (!out || !in || !*out || !*in || outEnd < *out || inEnd < *in || inEnd - *in > INT32_MAX ||
        outEnd - *out > INT32_MAX)
        return {0, 0, false};
    return {static_cast<int32_t>(inEnd - *in), static_cast<int32_t>(outEnd - *out), true};
}

int invalidBuffers(const VUN_UTF16* name) {
    return reportConvNeutral(RSCPEINVAL, 141, __LINE__, u"invalid buffer", u"CP9", name, -1);
}

// What a neutral function names in its refusals.
struct NeutralTexts {
    const VUN_UTF16* name;
    const VUN_UTF16* overlap;  // its parameter: the output and input cursors
    const VUN_UTF16* ucs4;
    int locOverlap, locUcs4;
};

constexpr NeutralTexts kNeutral = {u"duviCConvertNeutral", u"duviCConvertNeutral&%p&==&%p&",
                                   u"duviCConvertNeutral with UCS4 (not impl)", 164, 165};
constexpr NeutralTexts kNeutralA = {u"duviCConvertNeutralA", u"duviCConvertNeutralA&%p&==&%p&",
                                    u"duviCConvertNeutralA with UCS4 (not impl)", 167, 168};
// Locations 164 and 165 also appear in kNeutral, so in a report the function name tells the two
// apart.
constexpr NeutralTexts kInNeutral = {u"duviCConvertInNeutral", u"duviCConvertInNeutral&%p&==&%p&",
                                     u"duviCConvertInNeutral with UCS4 (not impl)", 164, 165};

// The first steps of the neutral functions: lengths, overlap, empty input,
// the space records (the output's only when both sides are neutral), no
// four-byte Unicode. -1 when the call goes on, else its result.
int neutralPrologue(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                    const unsigned char* inEnd, const NeutralTexts& t, bool bothSides, Lengths* len) {
    *len = lengthsOf(out, outEnd, in, inEnd);
    if (!len->ok || !obj) return invalidBuffers(t.name);
    // Tested before the empty input, so equal cursors give RSCPEINVAL even when there is nothing
    // to convert.
    if (static_cast<const void*>(*out) == static_cast<const void*>(*in))
        return overlapping(t.overlap, t.locOverlap, __LINE__, *out, *in);
    if (len->in == 0) return 0;
    // The records have to be filled before the length test below, which would see 0 for a side
    // that has none yet.
    fillSpace(obj->in_space, &obj->in_space_len, obj->incode);
    if (bothSides) fillSpace(obj->out_space, &obj->out_space_len, obj->outcode);
    if (obj->in_space_len == 4 || (bothSides && obj->out_space_len == 4))
        return ucs4(t.ucs4, t.locUcs4, __LINE__);
    return -1;
}

// Re-activates a stale object as the run's preamble does, keeping the
// ISO-2022 input set a restartable stream is in.
int refresh(duviCObj_t* o) {
    // An object of the current generation costs one comparison; otherwise the result of
    // duvi_reactivate is passed on.
    return o->timestamp == duvi_current_generation() ? 0 : duvi_reactivate(o, 1, true);
}

// Looks one side's code page up under the cache mutex (its space record is
// filled); one overflow invalidates the tables and asks for a second round.
int lookUpSide(duviCObj_t* o, bool input, int locMutex, int locWrite, int locRelease, bool* overflowed,
               bool* again) {
    *again = false;
    if (int rc = duviHook_GetSemaphore()(locMutex, 0)) return rc;
    // Saved here and put back after the lookup, so that looking up a side leaves the object's
    // method as it was.
    const int method = o->method;
    // The lookup can change this value, and it decides how to let go afterwards: 2 needs the call
    // that gives back write permission together with the mutex.
    int lock = 1;
    const duvi_cp_row* row = nullptr;
    // The side's own page, or the one used in its place when the object says so; the reason text
    // below names both.
    const VUN_UTF16* code = input ? (o->use_other_in ? o->used_incode : o->incode)
                                  : (o->use_other_out ? o->used_outcode : o->outcode);
    const int rc = input ? lookup_in(o, code, &row, &lock, -1) : lookup_out(o, code, &row, &lock, -1);
    o->method = method;
    if (lock == 2)
        duviReleaseWritePermissionAndSema(locWrite);
    else
        duviHook_RelSemaphore()(locRelease, 0);
    // Handled after the mutex is released. The flag belongs to the caller and stays set, so one
    // call clears the tables once at most; a second RSCPETOOLONG is returned instead of looping.
    if (rc == RSCPETOOLONG && !*overflowed) {
        *overflowed = true;
        VUN_UTF16 reason[64];
        const int n = snprintfU16(reason, 64,
                                  input ? u"Overflow. Loading %4.4s(%4.4s) for input."
                                        : u"Overflow. Loading %4.4s(%4.4s) for output.",
                                  input ? o->incode : o->outcode, code);
        rscpict3_invalidate_convert_tables(0, 0, reason, n, -1);
        *again = true;
        // A 0 here does not mean that the lookup worked: the caller has to test again first.
        return 0;
    }
    return rc;
}

}  // namespace

// Moves its own copies of the pointers through duviCConvert and turns the distances back into
// lengths. This happens for failing runs too, so the lengths then tell how far the run got.
int rscpc_convert(unsigned char* out, int32_t* outLen, const unsigned char* in, int32_t* inLen,
                  duviCObj_t* obj) {
    // Negative lengths would put the ends before the starts, so they are refused before the
    // pointers are formed.
    if (!outLen || !inLen || *outLen < 0 || *inLen < 0) return invalidBuffers(u"rscpc_convert");
    unsigned char* o = out;
    const unsigned char* i = in;
    const int rc = duviCConvert(obj, &o, out + *outLen, &i, in + *inLen);
    *outLen = static_cast<int32_t>(o - out);
    *inLen = static_cast<int32_t>(i - in);
    return rc;
}

// The input is swapped or realigned before the run, and the output is moved or swapped after it.
// Whatever code the run returns, the output produced so far is delivered and both cursors advance.
int duviCConvertNeutral(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                        const unsigned char* inEnd) {
    Lengths len;
    // 0 is a final answer as well, for empty input; only -1 lets the call go on.
    if (int rc = neutralPrologue(obj, out, outEnd, in, inEnd, kNeutral, true, &len); rc >= 0) return rc;
    unsigned char local[kLocalBytes];
    bool localUsed = false;
    Storage inStorage, outStorage;
    const unsigned char* input = *in;
    // A space length of 2 marks the side as 2-byte Unicode. An odd byte count would leave half a
    // unit, so it is refused before anything is copied.
    if (obj->in_space_len == 2) {
        if (len.in % 2)
            return lengthError(RSCPEINVAL, 166, __LINE__, u"Unicode and odd bytes", u"CP7", len.in);
        const NeutralInput ni =
            neutralInput(*in, len.in, littleEndian(obj->in_major), local, &localUsed, inStorage, 236, 237);
        if (ni.rc) return ni.rc;
        input = ni.data;
    }
    unsigned char* output = *out;
    const bool separate = obj->out_space_len == 2 && odd(*out);
    if (separate) {
        // One local buffer serves both sides, so the output gets it only if the input copy did
        // not. With 1000 bytes of 2-byte input and 1000 bytes of 2-byte output room, both at odd
        // addresses, the input takes local and the output comes from the hook.
        if (len.out <= kLocalBytes && !localUsed) {
            output = local;
        } else if (!(output = outStorage.take(static_cast<size_t>(len.out)))) {
            // Given back before the report is made; the destructor then finds nothing to free.
            inStorage.release();
            return lengthError(RSCPEINTERN, 238, __LINE__, u"not enough memory", u"CP8", len.out);
        }
    }
    unsigned char* o = output;
    const unsigned char* i = input;
    const int rc = duviCConvert(obj, &o, output + len.out, &i, input + len.in);
    // Swapping and copying keep lengths, so distances in the working buffers hold for the caller's
    // buffers too.
    const int32_t written = static_cast<int32_t>(o - output), consumed = static_cast<int32_t>(i - input);
    // For a separate buffer swapInto also does the move; without one it swaps in place. Only the
    // bytes written are touched, not the rest of the caller's room.
    if (littleEndian(obj->out_major))
        swapInto(*out, output, written / unitLength(obj->out_space_len));
    else if (separate)
        memcpy(*out, output, static_cast<size_t>(written));
    *out += written;
    *in += consumed;
    return rc;
}

// Works like duviCConvertNeutral, but writes straight into the caller's buffer, stepping over a
// byte where the other would use a second buffer, and then pads with spaces.
int duviCConvertNeutralA(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                         const unsigned char** in, const unsigned char* inEnd) {
    Lengths len;
    if (int rc = neutralPrologue(obj, out, outEnd, in, inEnd, kNeutralA, true, &len); rc >= 0) return rc;
    int32_t room = len.out;
    if (obj->out_space_len == 2 && odd(*out)) {
        // Without a byte to skip, the cursor would move past outEnd.
        if (room == 0) return RSCPETOOLONG;
        ++*out;  // the skipped byte stays unwritten
        --room;
    }
    Storage inStorage;
    const unsigned char* input = *in;
    if (obj->in_space_len == 2) {
        if (len.in % 2)
            return lengthError(RSCPEINVAL, 169, __LINE__, u"Unicode and odd bytes", u"CP7", len.in);
        // No local buffer is offered below, so a copy that is needed comes from the hook and this
        // flag stays false.
        bool unused = false;
        const NeutralInput ni =
            neutralInput(*in, len.in, littleEndian(obj->in_major), nullptr, &unused, inStorage, 239, 240);
        if (ni.rc) return ni.rc;
        input = ni.data;
    }
    // Taken after the skipped byte, so written counts from the even address and matches room,
    // which already leaves that byte out.
    unsigned char* const start = *out;
    unsigned char* o = start;
    const unsigned char* i = input;
    const int rc = duviCConvert(obj, &o, start + room, &i, input + len.in);
    int64_t written = o - start;
    const int32_t consumed = static_cast<int32_t>(i - input);
    // The output keeps the input's proportions: spaces up to what the
    // consumed input stands for, whole spaces only.
    const int32_t spaceLen = unitLength(obj->out_space_len);
    // Ten bytes consumed from a page with 1-byte spaces stand for 20 bytes of 2-byte output: with
    // 16 written, two spaces follow. The product is formed in 64 bits because twice a length near
    // INT32_MAX does not fit in 32.
    const int64_t expected = int64_t{consumed} * spaceLen / unitLength(obj->in_space_len);
    // The room caps the padding: with 18 bytes in the same case, one space is added.
    const int64_t limit = expected < room ? expected : room;
    while (written + spaceLen <= limit) {
        memcpy(start + written, obj->out_space, static_cast<size_t>(spaceLen > 4 ? 4 : spaceLen));
        written += spaceLen;
    }
    // Comes after the padding so that the spaces are turned along with the text.
    if (littleEndian(obj->out_major)) swapInto(start, start, static_cast<int32_t>(written / spaceLen));
    *out += written;
    *in += consumed;
    return rc;
}

int duviCConvertInNeutral(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                          const unsigned char** in, const unsigned char* inEnd) {
    Lengths len;
    // With bothSides false the output's space record is left alone and a four-byte output page is
    // not refused here.
    if (int rc = neutralPrologue(obj, out, outEnd, in, inEnd, kInNeutral, false, &len); rc >= 0) return rc;
    unsigned char local[kLocalBytes];
    bool localUsed = false;
    Storage inStorage;
    const unsigned char* input = *in;
    if (obj->in_space_len == 2) {
        if (len.in % 2)
            return lengthError(RSCPEINVAL, 166, __LINE__, u"Unicode and odd bytes", u"CP7", len.in);
        const NeutralInput ni = neutralInput(*in, len.in, littleEndian(duviGetCPFamily(obj->incode)), local,
                                             &localUsed, inStorage, 236, 237);
        if (ni.rc) return ni.rc;
        input = ni.data;
    }
    // The output goes directly to the caller's buffer in the byte order duviCConvert writes; no
    // realigning or swapping follows.
    unsigned char* o = *out;
    const unsigned char* i = input;
    const int rc = duviCConvert(obj, &o, *out + len.out, &i, input + len.in);
    *in += i - input;
    *out = o;
    return rc;
}

// Each run is shown one unit and no more, so the parts of a character longer than the unit are
// judged separately and can each become '#'.
int duviCConvBaseChars(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                       const unsigned char* inEnd) {
    const Lengths len = lengthsOf(out, outEnd, in, inEnd);
    if (!len.ok || !obj) return invalidBuffers(u"duviCConvBaseChars");
    bool overflowed = false;
    // Ends once the input space length was set or looked up. After the tables were cleared another
    // round starts at refresh, so a stale object is re-activated before the next lookup.
    for (;;) {
        if (int rc = refresh(obj)) return rc;
        if (obj->in_space_len >= 1) break;
        bool again = false;
        if (int rc = lookUpSide(obj, true, 256, 278, 257, &overflowed, &again)) return rc;
        if (!again) break;
    }
    const int32_t unit = obj->in_space_len;
    if (unit < 1)
        return reportConvNeutral(RSCPEUNIQ, 173, __LINE__, u"self->ccci_in_space.balg no set", u"CPX");
    // Empty input ends here too, with RSCPEUNIQ and not 0.
    if (inEnd - *in < unit) return reportConvNeutral(RSCPEUNIQ, 174, __LINE__, u"less than one char", u"CPW");
    while (inEnd - *in >= unit) {
        const unsigned char* end = *in + unit;
        int rc = duviCConvert(obj, out, outEnd, in, end);
        // The unit gave no character. '#' (35) is encoded for the output page, and the input
        // cursor is set to the unit's end by hand, since a failed run may have left it before
        // that.
        if (rc == RSCPEUNIQ || rc == RSCPENOCONV) {
            if ((rc = duviCEncodeVun(obj, out, outEnd, 35))) return rc;
            *in = end;
        } else if (rc) {
            return rc;
        }
    }
    // Five bytes with a unit of 2 convert as two units and leave one byte, which is reported; the
    // cursors stay after the second unit.
    if (*in == inEnd) return 0;
    return reportConvNeutral(RSCPEUNIQ, 170, __LINE__, u"half of base character unit?", u"CPW");
}

// Finds the character's length by trial: it offers one input unit and one output unit and widens
// the side that proves too short. Each trial starts again from the original cursors.
int duviCConvOneChar(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, const unsigned char** in,
                     const unsigned char* inEnd) {
    const Lengths len = lengthsOf(out, outEnd, in, inEnd);
    if (!len.ok || !obj) return invalidBuffers(u"duviCConvOneChar");
    if (obj->fill_rest == 3 || obj->fill_rest == 4)
        return reportConvNeutral(RSCPECALL, 308, __LINE__, u"cannot count characters in trunc mode", u"CQS");
    // broken 2 for the duration of the call, whatever path it leaves by.
    struct BrokenRestartable {
        duviCObj_t* o;
        int32_t saved;
        explicit BrokenRestartable(duviCObj_t* x) : o(x), saved(x->broken) {
            // 0 and 2 are left as they are, other values give way to 2. The search below depends
            // on a cut-off character coming back as RSCPEUNIQ.
            if (saved != 0 && saved != 2) o->broken = 2;
        }
        ~BrokenRestartable() { o->broken = saved; }
    } restartable(obj);
    bool overflowed = false;
    // If either lookup cleared the tables, the round starts over at refresh. A side whose length
    // is already set is not looked up.
    for (bool again = true; again;) {
        again = false;
        if (int rc = refresh(obj)) return rc;
        if (obj->in_space_len < 1)
            if (int rc = lookUpSide(obj, true, 254, 279, 255, &overflowed, &again)) return rc;
        if (!again && obj->out_space_len < 1)
            if (int rc = lookUpSide(obj, false, 254, 279, 255, &overflowed, &again)) return rc;
    }
    if (obj->in_space_len < 1)
        return reportConvNeutral(RSCPEUNIQ, 175, __LINE__, u"self->ccci_in_space.balg no set", u"CPX");
    if (obj->out_space_len < 1)
        return reportConvNeutral(RSCPEUNIQ, 307, __LINE__, u"self->ccci_out_space.balg no set", u"CPX");
    unsigned char* const outStart = *out;
    const unsigned char* const inStart = *in;
    // Held in 64 bits so that widening beyond a length near INT32_MAX cannot overflow.
    int64_t inWindow = obj->in_space_len, outWindow = obj->out_space_len;
    while (inWindow <= len.in) {
        *out = outStart;
        *in = inStart;
        int rc = duviCConvert(obj, out, outStart + (outWindow < len.out ? outWindow : len.out), in,
                              inStart + inWindow);
        if (rc == 0) return 0;
        if (rc == RSCPEUNIQ) {
            // Input was consumed before the shortage, so the character is done and the incomplete
            // rest belongs to what follows.
            if (*in != inStart) return 0;
            // In a page with 1-byte spaces, a 2-byte character fails with a window of 1, leaves
            // the cursor in place and converts with a window of 2.
            inWindow += obj->in_space_len;
            continue;
        }
        if (rc != RSCPETOOLONG) return rc;
        if (*in != inStart) return 0;
        // The character needs more output room: widen while the output has it.
        for (;;) {
            // A character that becomes three UTF-8 bytes is tried with 1, 2 and then 3 bytes of
            // room. This loop is left only by returning, so the input window stays as it is.
            outWindow += obj->out_space_len;
            if (outWindow > len.out) return RSCPETOOLONG;
            *out = outStart;
            *in = inStart;
            rc = duviCConvert(obj, out, outStart + outWindow, in, inStart + inWindow);
            if (rc == 0) return 0;
            if ((rc == RSCPETOOLONG || rc == RSCPEUNIQ) && *in != inStart) return 0;
            if (rc != RSCPETOOLONG) return rc;
        }
    }
    *out = outStart;
    *in = inStart;
    // Reached when the input ran out, at once if it is shorter than one unit; the cursors are back
    // at their starts.
    return reportConvNeutral(RSCPEUNIQ, 171, __LINE__, u"Not enough bytes for a single char", u"CPW");
}

// Runs over the input once to locate the first miss and, if there is one, a second time with
// substitution to produce the output. Without a miss the first run's output stands and nothing is
// added to substCount.
int duviCConvertInfoSubst(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                          const unsigned char** in, const unsigned char* inEnd, uint32_t* substCount,
                          int32_t* failIn, int32_t* failOut, unsigned char* failBytes, int32_t* failLen) {
    const Lengths len = lengthsOf(out, outEnd, in, inEnd);
    if (!len.ok || !obj) return invalidBuffers(u"duviCConvertInfoSubst");
    unsigned char* const outStart = *out;
    const unsigned char* const inStart = *in;
    // Read before the first run, which can change it.
    const uint32_t shiftAtStart = in_last_2022_used(obj);
    duviCSwitchSubst(obj, 0, 2);
    int rc = duviCConvert(obj, out, outEnd, in, inEnd);
    // None of these codes points to a character without a conversion, so the offsets keep what the
    // caller put there.
    if (rc == 0 || rc == RSCPETOOLONG || rc == RSCPEUNIQ) {
        if (failLen) *failLen = 0;
        return rc;
    }
    if (failIn) *failIn = static_cast<int32_t>(*in - inStart);
    if (failOut) *failOut = static_cast<int32_t>(*out - outStart);
    if (failLen) {
        // At most what the buffer holds and what the input has left.
        const int64_t left = inEnd - *in;
        // With *failLen 8 and 3 bytes left, 3 are copied. A null failBytes or a negative *failLen
        // copies nothing and reports 0.
        const int64_t n = failBytes ? (*failLen < left ? *failLen : left) : 0;
        if (n > 0) memcpy(failBytes, *in, static_cast<size_t>(n));
        *failLen = static_cast<int32_t>(n > 0 ? n : 0);
    }
    duviCSwitchSubst(obj, 1, 2);
    // The counter runs on across calls, so the difference is added; unsigned subtraction stays
    // right even if it wraps.
    const uint32_t before = obj->noof_subst;
    *out = outStart;
    *in = inStart;
    // The search stopped restartable, in the input set in force at the
    // failing character; this run reads from the start again, so it starts
    // in the set the search started in.
    set_in_last_2022_used(obj, shiftAtStart);
    rc = duviCConvert(obj, out, outEnd, in, inEnd);
    if (substCount) *substCount += obj->noof_subst - before;
    return rc;
}
