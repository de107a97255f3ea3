// The assertion report: standard error, then the developer trace with the call
// stack when the trace is on.
#pragma once

#include "runtime/u16types.h"

// Reports a failed assertion on standard error and the trace, then aborts.
[[noreturn]] void vunAssert(const VUN_UTF16* expression, const VUN_UTF16* file, int line);
