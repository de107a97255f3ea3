// The SNC calls of the CPI-C library, reached through one table so that
// tests can put a fake mechanism in its place.
#include "cpic/cpic_internal.h"
#include "snc/snc.h"

namespace {

int InitU(int program_type, const VUN_UTF16* profile, unsigned char* available) {
    return SncInitU(program_type, profile, available, nullptr);
}

std::atomic<const CPIC_SNC_FUNCS*> snc_funcs{&cpic_snc_builtin};

}  // namespace

const CPIC_SNC_FUNCS cpic_snc_builtin = {
    SncSetTraceFile,    SncSetParamU,       InitU,
    SncSessionInit,     SncSetMyNameU,      SncSessionInitiatorU,
    SncSessionAcceptor, SncSetQOP,          SncProcessOutput,
    SncProcessInput,    SncSessionDone,     SncGetPeerNameU,
    SncGetPeerAclKey,   SncNameToAclKeyU_r, SncAclKeyToNameU_r,
    SncErrorNameU_r,    SncErrSet,
};

const CPIC_SNC_FUNCS* CpicSncFuncs() { return snc_funcs.load(std::memory_order_acquire); }

void CpicSetSncFuncs(const CPIC_SNC_FUNCS* funcs) {
    snc_funcs.store(funcs != nullptr ? funcs : &cpic_snc_builtin, std::memory_order_release);
}
