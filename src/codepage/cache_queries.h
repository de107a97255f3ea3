// Read-only queries of the cache block for the host and the process code
// page. None takes a lock; a setting query whose view of the block is older
// than the block's generation runs the reorganisation check first (which
// takes the cache mutex when it has to act). Errors go to the calling
// thread's error stack; only rscpcpa_codepage_allowed passes its caller's
// error mask, the others never abort.
#pragma once

#include "codepage/cache_layout.h"
#include "codepage/cp_error.h"
#include "runtime/u16types.h"

// A code page: 4 units, no terminator.
struct VUN_S_CODEPAGE {
    VUN_UTF16 cp[4];
};

// 0 when *versionKnown is the block's generation; else the reorganisation
// check's result, with *block and *versionKnown renewed on success.
int rscpcwr__check_and_wait_for_reorg(CCCC** block, int* versionKnown);

// duviGetDBCodePages (cache.h): the database code pages in header order: 0;
// 256 ("CP6") without a block; 32 ("CP8") when more than max exist (max of
// them copied).
// The header's legacy code page, "1100" when blank or without a block.
VUN_S_CODEPAGE duviGetLegacyCodePage();
// Always "4102".
VUN_S_CODEPAGE duviGetFormattingCodePage();
VUN_S_CODEPAGE guessFormattingCodePage();
// 0 for "4103" (the only one); else 128 ("CP3"). allowed, when given, gets
// "4103." and a terminator (6 units).
int rscpcpa_codepage_allowed(const VUN_UTF16* cp, VUN_UTF16* allowed, int errmask);
int vuncpm_codepages_mixed();
// The header's utf8gui (0 yes, 1 user_choice, 2 never, 3 enforce, 4
// automatic) and rtlinltr; 32 ("F44") without a block.
int rscpuga_utf8_gui_allowed(int* value);
int rscpuga_rtl_in_ltr_allowed(int* value);
// The cache state, with the block, its length and its kind of memory
// ("no memory" without a block) in a blank-padded field of kindSize units.
int rscps_status(CCCC** block, VUN_UTF16* kind, int kindSize, int* length);
// Three lines on the block and the description of the cache mutex; *problems
// counts what was wrong. Returns 0.
int rscpmli_memory_and_lock_info(duviLineWriterUd writer, void* ctx, int level, int* problems);
