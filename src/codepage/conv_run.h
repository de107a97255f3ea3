// The state of one conversion run and the named blocks every method uses:
// the per-case preamble and the exits. Shared by the engine's methods; not
// part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codepage/cache_layout.h"
#include "codepage/conv.h"

struct duviRun {
    duviCObj_t* obj;
    unsigned char** outCursor;
    const unsigned char** inCursor;
    unsigned char* outStart;
    unsigned char* outPos;
    unsigned char* outEnd;
    const unsigned char* inStart;  // the copy's start when input and output overlap
    const unsigned char* inPos;
    const unsigned char* charStart;
    const unsigned char* inEnd;
    ptrdiff_t inLen;
    ptrdiff_t outRoom;
    int code = 0;
    int encoderCode = 0;
    // Set by the preamble: the block the run reads (pinned until the run
    // ends), the object's first T1 table and T2 index in it.
    CCCC* block = nullptr;
    const uint32_t* t1 = nullptr;
    const uint16_t* t2 = nullptr;
    int brokenLen = 0;

    duviRun() = default;
    duviRun(const duviRun&) = delete;
    duviRun& operator=(const duviRun&) = delete;
    ~duviRun();
};

// The per-case preamble of the table methods: language check (l_ methods),
// tables present, cache usable, a stale or out-of-bounds object
// re-activated, the block pinned. 0, or the run's result with the cursors
// unchanged.
int duvi_run_preamble(duviRun& r, bool languageCheck, int locMissing, int locCache);

// Runs the object's method (the run's dispatch).
int duvi_run_dispatch(duviRun& r);

// The exits; each returns the run's result and moves the caller's cursors.
int duvi_run_normal_end(duviRun& r);
int duvi_run_epilogue(duviRun& r, ptrdiff_t written, ptrdiff_t consumed);
int duvi_run_output_full(duviRun& r);
int duvi_run_incomplete(duviRun& r);
int duvi_run_not_convertible(duviRun& r);
int duvi_run_error(duviRun& r, int line);
int duvi_run_stop(duviRun& r);
