// The output half of a table conversion: one code point through the output
// code page's T2 index and T3 blocks, the output rules those name, and what
// happens to a character without mapping. Shared by the engine's methods;
// not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/cache_tables.h"
#include "codepage/conv.h"

// Outcomes of the output step, of a rule and of the no-mapping step.
enum : int {
    kOutWritten = 0,
    kOutError = 1,      // the inner code holds the class
    kOutFull = 2,       // nothing written
    kOutNoMapping = 3,  // the tables hold nothing for the code point
    kOutStop = 4,       // not convertible
};

// What the output of one call shares: the block it reads, the object, and
// for the shift rules the output start of the call and where the last BACK
// sequence written in this call begins (only that one is ever rewound).
struct duviOutCtx {
    const CCCC* block;
    duviCObj_t* obj;
    const uint16_t* t2;
    uint32_t ucharMax;
    // The highest T3 number and long-string end inside the block: an object
    // whose T2 offset came from elsewhere reads garbage, never past the block.
    uint32_t t3Max;
    uint32_t length;
    unsigned char* outStart;
    unsigned char* lastBack = nullptr;
    int depth = 0;  // substitutes written for substitutes: bounded
};

// The object's output tables in block b (out_no checked by the caller).
inline duviOutCtx duvi_out_ctx(const CCCC* b, duviCObj_t* obj, unsigned char* outStart) {
    return {b,
            obj,
            reinterpret_cast<const uint16_t*>(duvi_bytes(b) + obj->out_no),
            static_cast<uint32_t>(b->max_enhanced_uchar),
            static_cast<uint32_t>(b->end_t2 / kT3Bytes - 1),
            static_cast<uint32_t>(b->length),
            outStart};
}

inline const uint32_t* duvi_t3(const CCCC* b, uint32_t n) {
    return reinterpret_cast<const uint32_t*>(duvi_bytes(b) + size_t{n} * kT3Bytes);
}

// Runs output rule `rule` with its attr for code point c.
int duvi_output_rule(duviOutCtx& c, int rule, uint32_t attr, uint32_t cp, unsigned char** out,
                     unsigned char* outEnd, int* inner);

// The output step: written, full, no mapping, stop or error. A code point
// above the T2's end (any 32-bit value) has no mapping: it never indexes the
// T2.
inline int duvi_output_step(duviOutCtx& c, uint32_t cp, unsigned char** out, unsigned char* outEnd,
                            int* inner) {
    if (cp > c.ucharMax) return kOutNoMapping;
    const uint16_t t = c.t2[cp >> 7];
    if ((t & kT2RuleMask) == kT2Rule)
        return duvi_output_rule(c, t & 0x7F, (t >> 7) & 0x3F, cp, out, outEnd, inner);
    if (!(t & kT2T3) || (t & 0x7FFFu) > c.t3Max) return kOutNoMapping;
    const uint32_t e = duvi_t3(c.block, t & 0x7FFFu)[cp & 0x7F];
    if (e & kT3Rule) return duvi_output_rule(c, e & 0x7F, (e >> 8) & 0xFFFF, cp, out, outEnd, inner);
    const int n = static_cast<int>((e >> 24) & 0x7F);
    if (n == 0) return kOutNoMapping;
    if (outEnd - *out < n) return kOutFull;
    unsigned char* o = *out;
    if (n <= 3) {
        const unsigned char bytes[3] = {static_cast<unsigned char>(e >> 16),
                                        static_cast<unsigned char>(e >> 8), static_cast<unsigned char>(e)};
        for (int i = 0; i < n; ++i) o[i] = bytes[i];
    } else {
        if ((e & 0xFFFFFF) + static_cast<uint32_t>(n) > c.length) return kOutNoMapping;
        const unsigned char* src = duvi_bytes(c.block) + (e & 0xFFFFFF);
        for (int i = 0; i < n; ++i) o[i] = src[i];
    }
    *out = o + n;
    return kOutWritten;
}

// The no-mapping step for a character of [charStart, charEnd): the copy of
// tab_mbcopy, else write_subst_or_copy. Written, error, full or stop.
int duvi_no_mapping_step(duviOutCtx& c, unsigned char** out, unsigned char* outEnd,
                         const unsigned char* charEnd, const unsigned char* charStart, int* inner);
// 0 written, 1 error (*inner), 2 full, 3 neither substitute nor copy allowed.
int write_subst_or_copy(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                        const unsigned char* charEnd, const unsigned char* charStart, int* inner);

// The rules' functions.
void Rulebased__t1e_icon__to__l_out(uint32_t cp, int rule, uint32_t attr, unsigned char** out,
                                    unsigned char* outEnd, int* full);
int JIS__to__l_out(duviCObj_t* obj, uint32_t cp, unsigned char* outStart, unsigned char** out,
                   unsigned char* outEnd, int rule, uint32_t attr);
int S1B__to__l_out(duviCObj_t* obj, uint32_t cp, unsigned char* outStart, unsigned char** out,
                   unsigned char* outEnd, int rule, uint32_t attr);
// 0 written; 1 no room; 2 below base; 3 above max; 4 n not 1..4.
int XMLRuleOut(const duvi_rule_info* r, uint32_t cp, unsigned char* out, int* written, ptrdiff_t room);
// 0 decoded; 1 short or a byte out of range; 3 below min; 4 above max; 5 n below 1.
int XMLRuleIn(const duvi_rule_info* r, uint32_t* cp, const unsigned char* bytes, ptrdiff_t available);
// The inner code of the substitute writer; *outcome 0 written, 1 stop, 2 full, 3 inner error.
int Rulebased__t1e_drop__to__l_out(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, int* outcome);

// The encoder's set-up (rscpieu__InitEncodeU4) and lookup with a nesting
// depth (a substitute for a substitute stops).
int duvi_encode_u4(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u, int depth);
// Its lookup alone, after a set-up that gave 0.
int duvi_encode_after_set_up(duviCObj_t* obj, unsigned char** out, unsigned char* outEnd, uint32_t u,
                             int depth);
// The encoder's lookup (rscpeu__EncodeU4) on a block the caller holds
// pinned and the object is activated on: 0, 32 (no room), 2048 or another
// class, reported.
int duvi_encode_pinned(const CCCC* b, duviCObj_t* obj, unsigned char** out, unsigned char* outEnd,
                       uint32_t u);
