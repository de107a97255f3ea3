// Dynamic loader: shared libraries loaded at run time behind int handles,
// with use counts for repeated loads of the same name.
//
// A name without '/' is found by the system's library search path. A path
// with '/' must be absolute, and neither the file nor its directory (unless
// sticky) may be writable by group or others.
#pragma once

#include "runtime/u16types.h"

using DL_HANDLE = int;  // slot 0-63, -1 for none

inline constexpr int DL_MAX_HANDLES = 64;
inline constexpr int DL_MAX_NAME = 256;  // units, terminator included

enum : int {
    DL_OK = 0,
    DLENOACCESS = -2,
    DLEINVAL = -3,     // name too long or invalid handle
    DLENOHANDLE = -4,  // no free slot
    DLECLOSE = -5,     // dlclose failed
    DLENOTSUPP = -6,   // parameter not supported
};

// Load flags of DlLoadLib2.
enum : int {
    DL_LAZY = 0x001,
    DL_LAZY2 = 0x002,
    DL_NOW = 0x004,
    DL_LOCAL = 0x008,
    DL_GLOBAL = 0x010,
    DL_NOLOAD = 0x020,
    DL_NODELETE = 0x200,
};

int DlLoadLib(const VUN_UTF16* path, DL_HANDLE* handle);
int DlLoadLib2(const VUN_UTF16* path, DL_HANDLE* handle, int flags);
int DlLoadFunc(DL_HANDLE handle, const VUN_UTF16* symbol, void* ignored, void** address);
int DlUnloadLib(DL_HANDLE* handle);
int DlSetParam(int parameter);

namespace vun::dl {
// The dlopen mode of a flag set; unknown bits are ignored.
int convert_2_rtld_flags(int flags);
// The slot's use count, or -1 for an invalid handle.
int UseCount(DL_HANDLE handle);
}  // namespace vun::dl
