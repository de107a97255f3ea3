// Shared by the name layer's modules: error information, trace lines, and
// the parts of the address writers that tests reach directly.
#pragma once

#include "names/names.h"
#include "process/dptrc.h"

namespace vun::names {

inline constexpr const VUN_UTF16* kModNixx = u"base/ni/nixx";
inline constexpr int kNiVersion = 40;

// Records rc in the calling thread's error information with the code's text
// (its "%s" filled with textArg) and the formatted detail. warnLevel 1
// writes the detail as a located warning line at trace level 1; level 2 or 3
// writes it as an ordinary line at that level; 0 writes none. Returns rc.
int niError(const VUN_UTF16* module, int line, int rc, const VUN_UTF16* textArg, int warnLevel,
            const VUN_UTF16* detailFormat, ...);

// "%s: parameter invalid (<condition>)" as NIEINVAL with its warning line.
int paramInvalid(const VUN_UTF16* module, int line, const VUN_UTF16* func, const VUN_UTF16* condition);

// A trace line at the level (written when the trace level reaches it).
void traceLine(int level, const VUN_UTF16* format, ...);

// The eight 16-bit groups in lower-case hexadecimal, no compression; buffer of 40 units.
void writeAddrGroups(const NI_NODEADDR& addr, VUN_UTF16* buffer);

}  // namespace vun::names
