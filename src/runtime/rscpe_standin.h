// STAND-IN for the code-page library's error function, until the code-page
// subsystem builds the real one: records each converter error on a per-thread
// stack of the newest five entries.
#pragma once

#include "runtime/u16types.h"

struct RscpeStandinEntry {
    VUN_UTF16 module[65];  // "?modul?" when none was given
    int reportNo;
    int line;
    int errClass;
    VUN_UTF16 text[129];  // "?text?" when none was given
    VUN_UTF16 par1[65];
    VUN_UTF16 par2[65];
};

// The hook's signature; returns the class when it lies within the mask, else 0.
int rscpe__error(int errClass, VUN_UTF16 sourceLetter, int errMask, const VUN_UTF16* module, int reportNo,
                 int line, const VUN_UTF16* text, const VUN_UTF16* msgId, const VUN_UTF16* par1, int par1Len,
                 const VUN_UTF16* par2, int par2Len);

// Entries of the calling thread: 0 is the newest; NULL past the last.
int rscpe_standin_count();
const RscpeStandinEntry* rscpe_standin_entry(int index);
void rscpe_standin_clear();
