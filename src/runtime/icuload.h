// Run-time loading of ICU for the character-class pointers of uctype.h.
//
// ICU is opened once, at the first class call, under the file names and
// versioned symbol names of the ICU headers the library was built with.
// When it cannot be used the classes come from the built-in Unicode 3.1
// tables, or from the 7-bit functions when NLSUI_7BIT_FALLBACK is set; the
// process never ends here. Diagnostics go to stderr under the loader trace
// level (NLSUI_INIT_TRACE_LEVEL: none, low, medium, high).
#pragma once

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
