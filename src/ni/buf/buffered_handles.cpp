// The buffered layer's start and stop, its global parameter (the heap limit)
// and the process-wide switches it reads at start.
#include <atomic>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni_internal.h"
#include "runtime/u16env.h"

namespace {

using namespace ni_internal;

std::atomic<bool> newWriteFlagModeOff{false};
std::atomic<uint32_t> warnUserHeapSize{0};

}  // namespace

int NiBufIInit() {
    newWriteFlagModeOff = getenvU16(u"NIBUF_NEW_WRITE_FLAG_MODE_OFF") != nullptr;
    if (newWriteFlagModeOff.load()) traceLine(1, u"NiBufIInit: Write-Mode switched off\n");
    return 0;
}

int NiBufIExit() { return 0; }

int NiBufISetParam(const NI_PARAM_DATA* p, unsigned char* taken) {
    static const VUN_UTF16 pFuncName[] = u"NiBufISetParam";
    *taken = 0;
    if (p->param != NIP_BUF_MAX_BYTES) return 0;
    *taken = 1;
    if (p->datatype != NI_DT_UINT)
        return paramInvalid(__LINE__, u"%s: parameter invalid (pParamData->datatype != NI_DT_UINT)",
                            u"%s: parameter invalid (pParamData->datatype != NI_DT_UINT)\n", pFuncName);
    warnUserHeapSize = p->value.uint_val;
    traceLine(2, u"%s: set max heap to %d\n", pFuncName, int(p->value.uint_val));
    return 0;
}

int NiBufIGetParam(NI_PARAM_DATA* p, unsigned char* taken) {
    *taken = 0;
    if (p->param != NIP_BUF_MAX_BYTES) return 0;
    *taken = 1;
    p->datatype = NI_DT_UINT;
    p->value.uint_val = warnUserHeapSize.load();
    return 0;
}
