// The input half of the table methods: the T1 input step, which reads one
// character through the input code page's T1 tables and hands it to the
// output step, with the broken-character and end-of-input steps it ends in.
// Shared by the engine's methods; internal to the engine.
#pragma once

#include <cstdint>

#include "codepage/conv_output.h"
#include "codepage/conv_run.h"

// Outcomes of one character. They double as the result codes of the
// East Asian fallback (CONVERT_ONE_CHAR_FAILING_DBTABLE_EAST_LIB).
enum : int {
    kT1Done = 0,        // written, substituted, copied, dropped or a shift
    kT1Full = 1,        // no room: the output holds nothing of the character
    kT1Incomplete = 2,  // the input ends inside the character
    kT1Error = 3,       // a substitute or a rule failed; *inner holds its class
    kT1Stop = 4,        // neither substitute nor copy allowed, or a drop stop
};

struct duviT1Walk;
// A method's own step in place of the broken-character step (the tunnel of
// tab_mbtunnel and tab_mbcopy); arguments as duvi_t1_broken's.
using duviT1BrokenFn = int (*)(duviRun& r, duviOutCtx& c, const duviT1Walk& w, const unsigned char* p,
                               uint32_t table, int* inner);

// What a walk reads besides the run: the T1 numbers the block holds and the
// table every character starts in.
struct duviT1Walk {
    const unsigned char* base;  // the pinned block
    uint32_t lo, hi;            // the T1 numbers inside the block's table area
    uint32_t start;
    bool endEntry;  // read entry 256 when the input ends inside a character
    duviT1BrokenFn broken = nullptr;
};

// The walk over the run's pinned block, starting at the object's in_no.
duviT1Walk duvi_t1_walk(const duviRun& r);

inline const uint32_t* duvi_t1_table(const duviT1Walk& w, uint32_t n) {
    return reinterpret_cast<const uint32_t*>(w.base + size_t{n} * kCcccT1Bytes);
}

// The broken length at a character start: the input space's length, at
// least 1 (a space not yet known divides nothing).
inline int duvi_space_len(const duviCObj_t* o) { return o->in_space_len < 1 ? 1 : o->in_space_len; }

// The common case of the output step inline: a code point whose T3 entry
// holds one to three bytes that fit is written; false leaves everything
// else (rules, no mapping, no room) to the output step, which writes the
// same.
inline bool duvi_write_plain(const duviOutCtx& c, uint32_t cp, unsigned char*& op, unsigned char* outEnd) {
    if (cp > c.ucharMax) return false;
    const uint16_t t = c.t2[cp >> 7];
    uint32_t rule;
    if (t & kT2T3) {  // a T3 block: the common case first
        if ((t & 0x7FFFu) > c.t3Max) return false;
        const uint32_t e = duvi_t3(c.block, t & 0x7FFFu)[cp & 0x7F];
        const uint32_t n = e >> 24;
        if (n - 1 < 3) {
            if (outEnd - op < static_cast<ptrdiff_t>(n)) return false;
            op[0] = static_cast<unsigned char>(e >> 16);
            if (n >= 2) op[1] = static_cast<unsigned char>(e >> 8);
            if (n == 3) op[2] = static_cast<unsigned char>(e);
            op += n;
            return true;
        }
        if (!(e & kT3Rule)) return false;
        rule = e & 0x7F;
    } else {
        if ((t & kT2RuleMask) != kT2Rule) return false;
        rule = t & 0x7Fu;
    }
    // UCS-2 by a rule (10 or 14): the unit in its byte order.
    if ((rule != 10 && rule != 14) || cp > 0xFFFF || outEnd - op < 2) return false;
    op[0] = static_cast<unsigned char>(rule == 10 ? cp >> 8 : cp);
    op[1] = static_cast<unsigned char>(rule == 10 ? cp : cp >> 8);
    op += 2;
    return true;
}

// The T3 block of the last unit's 128 characters: Latin text stays in one
// or two, CJK text often in the same for a few units.
struct duviT3Memo {
    uint32_t hi = UINT32_MAX;
    const uint32_t* t3 = nullptr;
};

// duvi_write_plain with the block looked up only when the unit leaves the
// last one; one or two bytes are written here, the rest by it.
inline bool duvi_write_plain_memo(const duviOutCtx& c, duviT3Memo& m, uint32_t u, unsigned char*& op,
                                  unsigned char* outEnd) {
    if ((u >> 7) != m.hi) {
        const uint16_t t = u <= c.ucharMax ? c.t2[u >> 7] : 0;
        if (!(t & kT2T3) || (t & 0x7FFFu) > c.t3Max) return duvi_write_plain(c, u, op, outEnd);
        m.hi = u >> 7;
        m.t3 = duvi_t3(c.block, t & 0x7FFFu);
    }
    const uint32_t e = m.t3[u & 0x7F];
    const uint32_t n = e >> 24;
    if (n == 1 && op < outEnd) {
        *op++ = static_cast<unsigned char>(e >> 16);
        return true;
    }
    if (n == 2 && outEnd - op >= 2) {
        op[0] = static_cast<unsigned char>(e >> 16);
        op[1] = static_cast<unsigned char>(e >> 8);
        op += 2;
        return true;
    }
    return duvi_write_plain(c, u, op, outEnd);
}

// The T1 input step for the character at r.charStart (== r.inPos) with
// broken length r.brokenLen. On kT1Done r.inPos and r.outPos stand after the
// character; otherwise r.inPos is how far the walk read (for the exits'
// reports) and a substitute that did not fit whole left nothing.
int duvi_t1_char(duviRun& r, duviOutCtx& c, const duviT1Walk& w, int* inner);

// The broken-character step for the character at r.charStart after the walk
// read up to p: substitute, copy or kT1Stop. A character whose skip passes
// the input end goes to the end-of-input step instead.
int duvi_t1_broken(duviRun& r, duviOutCtx& c, const duviT1Walk& w, const unsigned char* p, uint32_t table,
                   int* inner);

// The end-of-input step: the input ended inside a character in `table`.
int duvi_t1_end_of_input(duviRun& r, duviOutCtx& c, const duviT1Walk& w, const unsigned char* p,
                         uint32_t table, int* inner);

// Ends the run through the frame's exit for an outcome other than kT1Done.
int duvi_t1_exit(duviRun& r, int outcome, int inner, int line);

// The East Asian fallback: one character through the T1 tables from
// startT1, as the table method converts it. *result 0-4 as kT1Done-kT1Stop;
// on 3 *cls holds the failing step's class. Both cursors are written back.
void CONVERT_ONE_CHAR_FAILING_DBTABLE_EAST_LIB(duviCObj_t* obj, const unsigned char** in,
                                               const unsigned char* inEnd, unsigned char* runOutStart,
                                               unsigned char** out, unsigned char* outEnd, int32_t startT1,
                                               int brokenLen, int* result, int* cls);
