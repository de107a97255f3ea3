// The cryptographic library's calls as the layer binds them: one slot per
// call, in the order of VUNCRYPTO_CALLS, filled by the start (tls_binding.h).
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

// The bound library; NULL until bound and after the stop.
extern std::atomic<const KELMSSL_LIB_FUNCS*> kelmssl_lib;
