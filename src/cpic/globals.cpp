// The CPI-C engine's globals: the one-time start, the CPIC_* settings, the
// per-thread record and the locked environment lookup.
#include "cpic/cpic_internal.h"
#include "runtime/u16env.h"

namespace {

THR_CRIT_SECTION getenv_cs{};
std::atomic<bool> getenv_cs_made{false};

}  // namespace

const VUN_UTF16* STIGetenv(const VUN_UTF16* name) {
    if (!getenv_cs_made.load(std::memory_order_acquire)) {
        int rc = ThrCSInit2(&getenv_cs, nullptr);
        if (rc != 0 && rc != THR_RC_EXISTS) {
            CpicTrcErrAt(kCpicEngineModule, __LINE__, u"%s: ThrCSInit(getenv_cs) failed (%d)", u"STIGetenv",
                         rc);
        } else {
            getenv_cs_made.store(true, std::memory_order_release);
        }
    }
    ThrCSLock(&getenv_cs);
    const VUN_UTF16* value = getenvU16(name);
    ThrCSUnlock(&getenv_cs);
    return value;
}
