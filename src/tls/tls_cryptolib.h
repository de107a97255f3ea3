// The cryptographic library's calls as the layer binds them: one slot per
// call, in the order of VUNCRYPTO_CALLS. Until the layer's own start loads
// the library, a small binder fills the table.
#pragma once

#include <atomic>

#include "process/dlux.h"
#include "runtime/u16types.h"
#include "tls/cryptolib.h"

struct KELMSSL_LIB_FUNCS {
    DL_HANDLE handle;
#define KELMSSL_LIB_SLOT(ret, name, params, required) name##_fn name;
    VUNCRYPTO_CALLS(KELMSSL_LIB_SLOT)
#undef KELMSSL_LIB_SLOT
};

// The bound library; NULL until bound.
extern std::atomic<const KELMSSL_LIB_FUNCS*> kelmssl_lib;

// Loads the library at path and binds its calls: 0, -1 when it cannot be
// loaded, -2 when a required call is missing (nothing is bound then). Calls
// must come from that file itself, not from a library it depends on. The
// first successful bind holds for the process; later calls return 0.
int kelmssl_bind_library(const VUN_UTF16* path);
