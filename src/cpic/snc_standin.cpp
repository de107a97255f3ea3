// Stand-in of the SNC sessions until the SNC adapter sessions replace this
// file whole: it starts without a security mechanism ("security available" 0)
// and refuses every session with SNCERR_INIT_FIRST. The trace stream and
// SncErrSet are the SNC layer's own, and error names are its names. The
// engine reaches it only through cpic_snc_builtin.
#include <mutex>

#include "cpic/cpic_internal.h"
#include "snc/host_bridge.h"
#include "snc/snc.h"

namespace {

// The layer's own global mutex, taken by its calls as the real layer does.
std::mutex snc_mutex;
bool snc_init_done = false;

std::atomic<const CPIC_SNC_FUNCS*> snc_funcs{&cpic_snc_builtin};

}  // namespace

int SncSetParamU(int, const VUN_UTF16*, int) {
    std::lock_guard<std::mutex> lock(snc_mutex);
    return snc_init_done ? SNCERR_PARAM_DENIED : 0;
}

int SncInit(int, const VUN_UTF16*, unsigned char* available) {
    std::lock_guard<std::mutex> lock(snc_mutex);
    if (ct_level.load() >= 2) {
        DpLock();
        DpTrc(snc_ntf.load(), u"SncInit(): %s\n",
              snc_init_done ? u"already initialized" : u"no security mechanism");
        DpUnlock();
    }
    snc_init_done = true;
    if (available != nullptr) *available = 0;
    return 0;
}

int SncSessionInit(SNC_HDL* session) {
    if (session != nullptr) *session = nullptr;
    return SNCERR_INIT_FIRST;
}
int SncSetMyNameU(SNC_HDL, const VUN_UTF16*) { return SNCERR_INIT_FIRST; }
int SncSessionInitiatorU(SNC_HDL, int, int, const VUN_UTF16*) { return SNCERR_INIT_FIRST; }
int SncSessionAcceptor(SNC_HDL, int) { return SNCERR_INIT_FIRST; }
int SncSetQOP(SNC_HDL, int, int, int) { return SNCERR_INIT_FIRST; }
int SncProcessOutput(SNC_HDL, const void*, int, unsigned char*, void**, int*) { return SNCERR_INIT_FIRST; }
int SncProcessInput(SNC_HDL, const void*, int, void**, int*, void**, int*) { return SNCERR_INIT_FIRST; }
int SncSessionDone(SNC_HDL* session) {
    if (session != nullptr) *session = nullptr;
    return SNCERR_INIT_FIRST;
}
int SncGetPeerNameU(SNC_HDL, const VUN_UTF16**) { return SNCERR_INIT_FIRST; }
int SncGetPeerAclKey(SNC_HDL, const unsigned char**, int*) { return SNCERR_INIT_FIRST; }
int SncNameToAclKeyU_r(const VUN_UTF16*, unsigned char*, int, int*) { return SNCERR_INIT_FIRST; }
int SncAclKeyToNameU_r(const unsigned char*, int, VUN_UTF16*, int) { return SNCERR_INIT_FIRST; }

VUN_UTF16* SncErrorNameU_r(int code, VUN_UTF16* buffer, int capacity) {
    if (buffer == nullptr || capacity < 1) return nullptr;
    buffer[0] = 0;
    SncI_strmaxcpy_char2UC(buffer, SncErrorName(code), capacity);
    return buffer;
}

const CPIC_SNC_FUNCS cpic_snc_builtin = {
    SncSetTraceFile,      SncSetParamU,       SncInit,          SncSessionInit,     SncSetMyNameU,
    SncSessionInitiatorU, SncSessionAcceptor, SncSetQOP,        SncProcessOutput,   SncProcessInput,
    SncSessionDone,       SncGetPeerNameU,    SncGetPeerAclKey, SncNameToAclKeyU_r, SncAclKeyToNameU_r,
    SncErrorNameU_r,      SncErrSet,
};

const CPIC_SNC_FUNCS* CpicSncFuncs() { return snc_funcs.load(std::memory_order_acquire); }

void CpicSetSncFuncs(const CPIC_SNC_FUNCS* funcs) {
    snc_funcs.store(funcs != nullptr ? funcs : &cpic_snc_builtin, std::memory_order_release);
}
