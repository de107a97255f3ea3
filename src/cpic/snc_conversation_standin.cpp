// SNC steps of a conversation until the SNC-protected conversations replace
// this file: mode 0 needs nothing; any other mode asks the SNC layer for a
// session, which the layer in place refuses, so the conversation fails with
// 768 and returns its slot.
#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"

namespace {

int SetUp(CONV_PROTO* slot, const VUN_UTF16* name) {
    if (slot->snc_data == nullptr || slot->snc_data->snc_mode == 0) return CM_OK;
    SNC_HDL session = nullptr;
    ThrCSLock(&snc_cs);
    int rc = CpicSncFuncs()->SessionInit(&session);
    if (rc == 0) {
        slot->snc_ctx = session;
        ThrCSUnlock(&snc_cs);
        return CM_OK;
    }
    ThrCSUnlock(&snc_cs);
    CpicErrSetAt(kCpicEngineComp, kCpicEngineModule, __LINE__, C_SNC_NOT_AVAILABLE, nullptr, 0, name);
    return CM_PRODUCT_SPECIFIC_ERROR;
}

}  // namespace

int STISncGetEnv(CONV_PROTO*, int) { return CM_OK; }
int STISncSetUpInit(CONV_PROTO* slot) { return SetUp(slot, u"STISncSetUpInit"); }
int STISncSetUpAccp(CONV_PROTO* slot) { return SetUp(slot, u"STISncSetUpAccp"); }
void STISncDone(CONV_PROTO*) {}
