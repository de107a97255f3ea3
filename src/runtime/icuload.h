// Run-time loading of ICU for the character-class pointers of uctype.h, and
// the command line of the Unicode-interface trace.
//
// ICU is opened once, at the first class call, under the file names and
// versioned symbol names of the ICU headers the library was built with.
// When it cannot be used the classes come from the built-in Unicode 3.1
// tables, or from the 7-bit functions when NLSUI_7BIT_FALLBACK is set; the
// process never ends here. Diagnostics go to stderr under the loader trace
// level (NLSUI_INIT_TRACE_LEVEL: none, low, medium, high).
#pragma once

#include "runtime/u16types.h"

// The ICU release the library was built with (twice: built against, and
// required) and the file names of its common, data and i18n libraries, which
// the search opens.
struct IcuLibList {
    const char* version;
    const char* requiredVersion;
    const char* common;
    const char* data;
    const char* i18n;
};
const IcuLibList* getIcuLibList();

// 0 when ICU is set up completely, 1 otherwise. A nonzero noExit binds the
// 7-bit functions when ICU is unusable, without reading NLSUI_7BIT_FALLBACK.
int loadIcuDo(char noExit);
int loadIcu(char noExit);
void nlsui_initialize();

// Closes the i18n, common and data libraries in this order: 0, or the first
// failing dlclose result. Pointers bound to ICU move to the built-in tables first.
int unloadIcu();

// From now on loadIcuDo binds the 7-bit functions and opens nothing.
void nlsui_set7bitUnicode();

// A directory searched after the dynamic loader's own search.
void nlsui_addIcuSearchPath(const char* path);

// The command line for the first frame of the Unicode-interface trace
// (u16_set_cmdline): the arguments joined by blanks as 7-bit text, a unit
// above 127 written as '#', cut at 256 bytes. Nothing in the library calls it
// (a command line may carry passwords); a host program may. Null arguments
// count as empty.
void nlsui_store_cmdline(int count, const VUN_UTF16* const* arguments);
// Copies at most max units of src (up to its terminator) into dst as bytes,
// '#' for a unit above 127, and terminates: dst holds max + 1 bytes. The
// bytes copied.
int nlsui_cpy_cmdline_par(char* dst, const VUN_UTF16* src, int max);
