// The no-mapping step, the substitute writer and the code-point encoder.
#include <atomic>
#include <cstring>

#include "codepage/cache_pin.h"
#include "codepage/conv_internal.h"
#include "codepage/conv_output.h"
#include "codepage/cp_hooks.h"
#include "codepage/cp_thread.h"
#include "runtime/u16printf.h"

namespace {

// Holds a pin on the current block for one encoder call.
struct Pin {
    // Null when no block could be pinned. The destructor then has nothing to release, and the
    // users below either test the pointer or hand it to encodeOn, which reports null as a missing
    // parameter.
    CCCC* block = duvi_pin_block();
    ~Pin() {
        if (block) duvi_unpin_block(block);
    }
};

int reportConvOutput(int code, int location, int line, const VUN_UTF16* text, const VUN_UTF16* id,
                     const VUN_UTF16* par1 = nullptr, int len1 = 0, const VUN_UTF16* par2 = nullptr,
                     int len2 = 0) {
    return duvi_conv_error(code, -1, location, line, text, id, par1, len1, par2, len2);
}

// RSCPETOOLONG is the one class the callers treat as a full output rather than a failed character.
// want is 0 in the message when the length is not known beforehand, as for icons and ranges.
int tooLong(int want, ptrdiff_t room) {
    VUN_UTF16 par[100];
    int n = snprintfU16(par, 100, u"want&%d&must&%d&", want, static_cast<int>(room));
    return reportConvOutput(RSCPETOOLONG, 33, __LINE__, u"char code longer than output buffer", u"F42", par,
                            n);
}

int notPossible(const duviCObj_t* obj, uint32_t u) {
    // Two ampersands, the eight hex digits of a 32-bit value and the terminator fit well within 21
    // units.
    VUN_UTF16 par[21];
    int n = snprintfU16(par, 21, u"&%08lx&", static_cast<unsigned long>(u));
    return reportConvOutput(RSCPENOCONV, 179, __LINE__, u"character not possible", u"CPP", obj->outcode, 4,
                            par, n);
}

int missingParam(int location) {
    return reportConvOutput(RSCPENOCONV, location, __LINE__, u"missing char code param", u"F38");
}

// Block rules the encoder knows: the Unicode forms, icons, range and drop.
bool encoderBlockRule(int rule) {
    // The shift rules 58-67 and 73-82 are not accepted here. They take their output bytes from the
    // attr, and a T2 entry has just six bits of it for a whole block of 128 code points.
    return (rule >= 10 && rule <= 16) || (rule >= 50 && rule <= 57) || rule == 68 || rule == 72;
}

// Used for the length in the too-long message. The counts must agree with unicodeForm in the rules
// file; 10, 12 and 14 are tested before the range 11-16, so that only 11, 13, 15 and 16 reach the
// four-byte line.
int unicodeBytes(int rule) {
    if (rule == 12) return 1;
    if (rule == 10 || rule == 14 || rule == 50) return 2;
    if (rule == 51) return 3;
    if ((rule >= 11 && rule <= 16) || rule == 52) return 4;
    return 0;
}

// Callers pass 1 for in, so the input counter grows by one per code point, also when the call
// fails, while the output counter grows by the bytes by which the output pointer moved.
void countStatistics(uint64_t in, uint64_t out) {
    duvi_thread_block* t = rscpgtm__get_thread_mem();
    t->conv_bytes_in += in;
    t->conv_bytes_out += out;
}

}  // namespace

int rscpieu__InitEncodeU4(duviCObj_t* obj) {
    if (!obj->out_set) {
        // The table lookup works on the object itself and may leave another method in it, so the
        // method is kept here and put back below unless it is one that needs in_no.
        const int remembered = obj->method;
        int rc = duvi_lookup_convert_tables(obj, 0, 0, 1, -1, true);
        if (rc) return rc;
        if (!method_uses_in_no(remembered)) obj->method = remembered;
    }
    // Table offsets such as out_no belong to one generation of the cache. An object with an older
    // timestamp has to be activated again before its offsets are used.
    if (obj->timestamp != duvi_current_generation()) {
        int rc = duvi_reactivate(obj, obj->in_no ? 1 : 0, true);
        if (rc) return rc;
    }
    if (obj->out_no == 0) return missingParam(172);
    return 0;
}

namespace {

// Most code points are a T3 code of up to three bytes: written, or false
// with nothing written. The object's out_no is sound in b and u is at most
// its uchar_max.
inline bool quickCode(const CCCC* b, int32_t outNo, unsigned char** out, unsigned char* outEnd, uint32_t u) {
    // Each T2 entry stands for 128 code points: u >> 7 picks the entry and u & 0x7F the place in
    // its T3 block. For u = 0xE9 that is T2 entry 1 and T3 place 0x69.
    const uint16_t t = reinterpret_cast<const uint16_t*>(duvi_bytes(b) + outNo)[u >> 7];
    // Refuses a block rule, an entry without T3 block, and a T3 number beyond the last block that
    // ends before end_t2, so that the read below stays inside the T3 area.
    if ((t & kT2RuleMask) == kT2Rule || !(t & kT2T3) ||
        (t & 0x7FFFu) > static_cast<uint32_t>(b->end_t2 / kT3Bytes - 1))
        return false;
    const uint32_t e = duvi_t3(b, t & 0x7FFFu)[u & 0x7F];
    const uint32_t n = (e >> 24) & 0x7F;
    // n is unsigned, so n - 1 wraps for length 0 and the one comparison refuses both 0 and lengths
    // above 3. For longer codes the low 24 bits are an offset into the block, not the bytes
    // themselves.
    if ((e & kT3Rule) || n - 1 >= 3 || outEnd - *out < static_cast<ptrdiff_t>(n)) return false;
    // The code's bytes stand first in the low 24 bits.
    unsigned char* o = *out;
    // An entry 0x02814000 has length 2 and gives the bytes 81 40.
    o[0] = static_cast<unsigned char>(e >> 16);
    if (n >= 2) o[1] = static_cast<unsigned char>(e >> 8);
    if (n == 3) o[2] = static_cast<unsigned char>(e);
    *out = o + n;
    return true;
}

// The encoder on a block the caller holds pinned.
int encodeOn(const CCCC* b, duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u,
             int depth) {
    // A null block comes from a caller whose pin failed. The offset is checked before the T2 is
    // touched, since both quickCode and the context below are built on it.
    if (!b || !duvi_obj_out_no_sound(b, obj->out_no)) return missingParam(172);
    const uint32_t ucharMax = static_cast<uint32_t>(b->max_enhanced_uchar);
    // Must come before quickCode, which indexes the T2 with u and does not test the range itself.
    if (u > ucharMax) {
        VUN_UTF16 par[100];
        int n = snprintfU16(par, 100, u"UChar %08lx > %08lx (uchar_max)", static_cast<unsigned long>(u),
                            static_cast<unsigned long>(ucharMax));
        return reportConvOutput(RSCPENOCONV, 82, __LINE__, u"character number out of range", u"F40", par, n);
    }
    if (quickCode(b, obj->out_no, out, outEnd, u)) return 0;
    // Taken before a rule runs, so that the too-long message gives the room the character started
    // with.
    const ptrdiff_t room = outEnd - *out;
    // The context is new for each character and its lastBack is null. A shift rule therefore
    // writes its full STRT, bytes and BACK here and does not rewind over what an earlier call
    // wrote.
    duviOutCtx c = duvi_out_ctx(b, obj, *out);
    c.depth = depth;
    const uint16_t t = c.t2[u >> 7];
    // Starting with no mapping covers the entries that reach neither branch: those without T3
    // block, those with a T3 number out of range, and the dropped block.
    int outcome = kOutNoMapping, want = 0, inner = 0;
    if ((t & kT2RuleMask) == kT2Rule) {
        const int rule = t & 0x7F;
        if (!encoderBlockRule(rule)) {
            duvi_trace1(u"\n\n%s: t2_tabp = %p", rscpcId(1), static_cast<const void*>(c.t2));
            duvi_trace1(u"%s: t2_ent  = %04lx", rscpcId(1), static_cast<unsigned long>(t));
            duvi_trace1(u"%s: rule id = %d", rscpcId(1), rule);
            duvi_trace1(u"%s: free space from %8lx = %p", rscpcId(1), static_cast<unsigned long>(b->end_t1),
                        static_cast<const void*>(duvi_bytes(b) + b->end_t1));
            duvi_trace1(u"%s:           up to %8lx = %p", rscpcId(1), static_cast<unsigned long>(b->first_t2),
                        static_cast<const void*>(duvi_bytes(b) + b->first_t2));
            duvi_trace1(u"%s(%d): abort()", rscpcId(1), __LINE__);
            return reportConvOutput(RSCPEINTERN, 2754, __LINE__, u"case switch error", u"F5L");
        }
        if (rule != 72) {  // a dropped block counts as no mapping here
            want = unicodeBytes(rule);
            outcome = duvi_output_rule(c, rule, (t >> 7) & 0x3F, u, out, outEnd, &inner);
        }
    } else if ((t & kT2T3) && (t & 0x7FFFu) <= c.t3Max) {
        // Read here just for the length in the too-long message; duvi_output_step looks the entry
        // up again. It handles what quickCode left: T3 rules, codes of four or more bytes, empty
        // entries and a lack of room.
        const uint32_t e = duvi_t3(b, t & 0x7FFFu)[u & 0x7F];
        if (!(e & kT3Rule)) want = static_cast<int>((e >> 24) & 0x7F);
        outcome = duvi_output_step(c, u, out, outEnd, &inner);
    }
    switch (outcome) {
        case kOutWritten:
            return 0;
        case kOutFull:
            return tooLong(want, room);
        // A rule that stops, such as a drop rule with on_drop 0, ends the character here without
        // trying the substitute.
        case kOutStop:
            return notPossible(obj, u);
        case kOutError:
            // An error outcome without an inner code must not return 0, which the callers read as
            // written.
            return inner ? inner : RSCPEINTERN;
        default:
            break;
    }
    // The comparison keeps a substitute without mapping from replacing itself, and the depth
    // bounds longer chains. With on_drop 3 a space is encoded at depth 1; if it has no mapping,
    // the substitute follows at depth 2 and the chain ends there.
    if (obj->use_c_subst && u != obj->subst_code_U4 && depth < 2) {
        const int rc = encodeOn(b, obj, out, outEnd, obj->subst_code_U4, depth + 1);
        // A substitute without room is counted when the caller, given more
        // room, encodes the character again.
        if (rc != RSCPETOOLONG) ++obj->noof_subst;
        return rc;
    }
    return notPossible(obj, u);
}

}  // namespace

int duvi_encode_pinned(const CCCC* b, duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                       uint32_t u) {
    return encodeOn(b, obj, out, outEnd, u, 0);
}

int duvi_encode_u4(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u, int depth) {
    if (int rc = rscpieu__InitEncodeU4(obj)) return rc;
    return duvi_encode_after_set_up(obj, out, outEnd, u, depth);
}

// The lookup on the block the object's tables are in. When another thread
// reorganised since the set-up, the re-activation and the pin are made again
// under the cache mutex.
int duvi_encode_after_set_up(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u,
                             int depth) {
    {
        // The inner scope gives this pin back before the re-activation below, which takes a pin of
        // its own.
        Pin pin;
        if (pin.block && obj->timestamp == duvi_block_generation(pin.block))
            return encodeOn(pin.block, obj, out, outEnd, u, depth);
    }
    CCCC* b = nullptr;
    int rc = duvi_reactivate_and_pin(obj, obj->in_no ? 1 : 0, true, nullptr, &b);
    // A result of -1 becomes the missing-parameter report, other codes are passed on. The pin in b
    // is released only after a successful activation.
    if (rc) return rc == -1 ? missingParam(172) : rc;
    rc = encodeOn(b, obj, out, outEnd, u, depth);
    duvi_unpin_block(b);
    return rc;
}

int rscpeu__EncodeU4(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u) {
    // Neither set-up nor generation is checked here: the object must already be activated on the
    // current block, which rscpieu__InitEncodeU4 sees to.
    Pin pin;
    return encodeOn(pin.block, obj, out, outEnd, u, 0);
}

int write_subst_or_copy(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                        const unsigned char* charEnd, const unsigned char* charStart, int* inner) {
    if (obj->use_c_subst) {
        // A set-up that fails is an error of its own, also when it ran out
        // of room in the cache: the output is not full.
        if (const int rc = rscpieu__InitEncodeU4(obj)) {
            if (inner) *inner = rc;
            return 1;
        }
        // All of the character's substitutes or none: a run that ends here
        // starts again at the character, and must not write them twice.
        unsigned char* const mark = *out;
        // The shift state is saved along with the output position, because a substitute written
        // through a shift rule changes it. Restoring one without the other would leave the object
        // naming a shift entry whose bytes were taken back.
        const uint32_t shift = out_last_2022_used(obj);
        // With h_mbc_copy at 3 one substitute is written for each byte of the source character:
        // three bytes give extra = 2 and three rounds of the loop. Otherwise extra is 0 and one
        // substitute is written.
        const ptrdiff_t extra = h_mbc_copy.load(std::memory_order_relaxed) == 3 ? charEnd - charStart - 1 : 0;
        for (ptrdiff_t i = 0; i <= extra; ++i) {
            // Depth 1 marks this as a substitute already, so a drop rule met on the way stops
            // instead of replacing it once more.
            const int rc = duvi_encode_after_set_up(obj, out, outEnd, obj->subst_code_U4, 1);
            if (rc == 0) continue;
            *out = mark;
            set_out_last_2022_used(obj, shift);
            if (rc == RSCPETOOLONG) return 2;
            if (inner) *inner = rc;
            return 1;
        }
        // Counts the character once, however many substitutes the loop wrote.
        ++obj->noof_subst;
        return 0;
    }
    if (obj->use_1_copy) {
        const ptrdiff_t n = charEnd - charStart;
        // The whole character has to fit before a byte is copied, so a full output leaves nothing
        // behind. memmove allows source and output to overlap.
        if (outEnd - *out < n) return 2;
        memmove(*out, charStart, static_cast<size_t>(n));
        *out += n;
        ++obj->noof_subst;
        return 0;
    }
    return 3;
}

int duvi_no_mapping_step(duviOutCtx& c, unsigned char** out, unsigned char* outEnd,
                         const unsigned char* charEnd, const unsigned char* charStart, int* inner) {
    const ptrdiff_t n = charEnd - charStart;
    // A single byte is not copied but goes on to the substitute. Unlike the copy in
    // write_subst_or_copy, this one does not count in noof_subst.
    if (c.obj->method == VUNCCM_tab_mbcopy && n >= 2) {
        if (outEnd - *out < n) return kOutFull;
        memmove(*out, charStart, static_cast<size_t>(n));
        *out += n;
        return kOutWritten;
    }
    // The writer's numbers are not the outcomes of the same value: its 3 means that nothing is
    // allowed, which is kOutStop, while kOutNoMapping is the 3 of the enum.
    switch (write_subst_or_copy(c.obj, out, outEnd, charEnd, charStart, inner)) {
        case 0:
            return kOutWritten;
        case 1:
            return kOutError;
        case 2:
            return kOutFull;
        default:
            return kOutStop;
    }
}

int duviCEncodeU4(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u) {
    // The common call first: untraced, an object of the current block, a
    // code of up to three bytes. Anything else takes the full way below.
    if (obj && obj->out_set && !duviHook_rstrswbptr()[1] && duvi_ccc_state() == kCccInitialized) {
        Pin pin;
        const CCCC* b = pin.block;
        unsigned char* start = *out;
        // The soundness of out_no and the limit on u are what quickCode relies on, so they are
        // tested first. When it gives false, *out has not moved and the full way starts from the
        // same position.
        if (b && obj->timestamp == duvi_block_generation(pin.block) &&
            duvi_obj_out_no_sound(b, obj->out_no) && u <= static_cast<uint32_t>(b->max_enhanced_uchar) &&
            quickCode(b, obj->out_no, out, outEnd, u)) {
            countStatistics(1, static_cast<uint64_t>(*out - start));
            return 0;
        }
    }
    void* handle = nullptr;
    const bool traced = duviHook_rstrswbptr()[1];
    if (!obj) {
        if (traced) duviHook_rstrwcf__()(u"<NULL pointer>", -1, nullptr, 0, &handle, 316);
        int rc = reportConvOutput(RSCPEINVAL, 316, __LINE__, u"missing converter object address", u"F38",
                                  u"0", 1, nullptr, 0);
        if (traced) duviHook_rstrwrf__()(rc, 0, 0, &handle);
        return rc;
    }
    if (traced) duviHook_rstrwcf__()(u"duviCEncodeU4", -1, nullptr, 0, &handle, 0);
    int rc = 0;
    const int state = duvi_ccc_state();
    if (!duvi_tables_readable(state)) {
        rc = reportConvOutput(RSCPENOCONV, 317, __LINE__, u"CCC not proper initialized", u"F34");
    } else {
        // An object of the pinned block's generation needs nothing but the
        // lookup: one pin for the whole call.
        if (state == kCccInitialized && obj->out_set) {
            Pin pin;
            if (pin.block && obj->timestamp == duvi_block_generation(pin.block)) {
                unsigned char* start = *out;
                rc = encodeOn(pin.block, obj, out, outEnd, u, 0);
                countStatistics(1, static_cast<uint64_t>(*out - start));
                if (traced) duviHook_rstrwrf__()(rc, 0, 0, &handle);
                return rc;
            }
        }
        // Otherwise a reorganisation may be pending.
        if (duvi_reorg_pending()) {
            void* block = nullptr;
            if (traced) duviHook_rstrwefb__()(u"rscpmreorg", &block);
            // The counter is raised just for the duration of the reorganisation call and lowered
            // whatever that call returns.
            h_ccc_during_reorg.fetch_add(1, std::memory_order_relaxed);
            rc = rscpnr__need_reorg(0, -1);
            h_ccc_during_reorg.fetch_sub(1, std::memory_order_relaxed);
            if (traced) duviHook_rstrwlfb__()(&block);
        } else if (state == kCccReinitialize) {
            rscpr__reconnect(-1);
        }
        if (rc == 0) {
            // The state is read again because the reorganisation or the reconnect may have changed
            // it. Locations 317 and 318 tell whether the first or this second test failed.
            if (duvi_ccc_state() == kCccInitialized) {
                unsigned char* start = *out;
                rc = duvi_encode_u4(obj, out, outEnd, u, 0);
                countStatistics(1, static_cast<uint64_t>(*out - start));
            } else {
                rc = reportConvOutput(RSCPENOCONV, 318, __LINE__, u"CCC not proper initialized", u"F34");
            }
        }
    }
    if (traced) duviHook_rstrwrf__()(rc, 0, 0, &handle);
    return rc;
}

int duviCEncodeVun(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint16_t k) {
    if (!obj) return missingParam(31);
    if (!duvi_tables_readable(duvi_ccc_state()))
        return reportConvOutput(RSCPENOCONV, 35, __LINE__, u"CCC not proper initialized", u"F34");
    const uint32_t u = VUN_to_U4(k);
    // A result of 0 is refused without a report, and before the statistics are touched.
    if (u == 0) return RSCPENOCONV;
    unsigned char* start = *out;
    const int rc = duvi_encode_u4(obj, out, outEnd, u, 0);
    countStatistics(1, static_cast<uint64_t>(*out - start));
    return rc;
}

int rscpec_encode_char(unsigned char* buffer, int* length, uint16_t k, duviCObj_t* obj, int) {
    unsigned char* out = buffer;
    // *length is the room on entry and the bytes written on return. A negative room counts as
    // none. After a failure that wrote nothing it is 0, so a caller that retries must set it
    // again.
    const int size = *length < 0 ? 0 : *length;
    const int rc = duviCEncodeVun(obj, &out, buffer + size, k);
    *length = static_cast<int>(out - buffer);
    return rc;
}

int duviCDecodeU4(void*, void*, void*, void*) {
    VUN_UTF16 line[300];
    int n = snprintfU16(line, 300, u"Not implemented: \"%s\"", u"duviCDecodeU4");
    // The formatter may return the full length of a text it had to cut, so n is limited to what
    // the buffer holds before the trace reads that many units.
    if (n >= 300) n = 299;
    rscptf1__trace_function(line, n);
    return reportConvOutput(RSCPEINTERN, 109, __LINE__, line, u"F4C", u"duviCDecodeU4", -1);
}
