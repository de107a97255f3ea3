// NI start and stop for the whole process, and the per-thread set-up.
//
// The first start fixes the table size; later starts only count. The last
// stop closes every handle while the buffered and ACL layers still run, then
// stops those layers and the core.
#include <mutex>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "process/errinfo.h"

namespace {

using namespace ni_internal;

// Start and stop run under one lock: NI starts implicitly from any thread, and
// a start that runs the core start must not meet a second one. Recursive: the
// core start asks the name layer, which may call NiInit again.
std::recursive_mutex startLock;

// The core start's failure, or a later layer's with the core stopped again.
int startLayers(uint32_t maxHandles) {
    int rc = NiIInit(maxHandles);
    if (rc != 0) return rc;
    rc = NiBufIInit();
    if (rc == 0) rc = NiIAclInit();
    if (rc != 0) NiIExit();
    return rc;
}

}  // namespace

int NiInit() { return NiInit3(NI_IMPLICIT_HDLS); }

int NiInit2(int maxHandles) {
    if (maxHandles <= 0)
        return paramInvalid(__LINE__, u"%s: parameter invalid (maxHandles <= 0)",
                            u"%s: parameter invalid (maxHandles <= 0)\n", u"NiInit2");
    return NiInit3(static_cast<uint32_t>(maxHandles));
}

int NiInit3(uint32_t maxHandles) {
    static const VUN_UTF16 pFuncName[] = u"NiInit3";
    if (maxHandles > static_cast<uint32_t>(NI_MAX_HDLS))
        return paramInvalid(__LINE__, u"%s: parameter invalid (maxHandles > NI_MAX_HDLS)",
                            u"%s: parameter invalid (maxHandles > NI_MAX_HDLS)\n", pFuncName);
    std::lock_guard<std::recursive_mutex> hold(startLock);
    int count = niIsInitialized.load();
    if (count > 0) {
        int cur = ni_max_hdls.load();
        if (static_cast<int>(maxHandles) == cur)
            traceLine(2, u"%s: NI already initialized (init=%d;cur=%d)\n", pFuncName, count, cur);
        else
            traceLine(1, u"%s: NI already initialized; param 'maxHandles' ignored (init=%d;par=%d;cur=%d)\n",
                      pFuncName, count, int(maxHandles), cur);
        // Counted in unsigned arithmetic: the wrap is detected, never undefined.
        int next = static_cast<int>(static_cast<unsigned>(count) + 1u);
        if (next > 0 && next % 1000 == 0)
            warnLine(__LINE__, u"%s: called %d times, probably missing NiExit call\n", pFuncName, next);
        if (next < 0) {
            warnLine(__LINE__,
                     u"%s: reset NI initialization counter\nplease check for wrong usage of NiInit/NiExit\n",
                     pFuncName);
            next = 1;
        }
        niIsInitialized = next;
        return 0;
    }
    if (count < 0) warnLine(__LINE__, u"%s: NI initialization counter negative (%d)\n", pFuncName, count);
    // Counted before anything starts: NI calls made by the start see NI as started.
    niIsInitialized = 1;
    int rc = startLayers(maxHandles);
    if (rc != 0) niIsInitialized = 0;
    return rc;
}

int NiExit() {
    static const VUN_UTF16 pFuncName[] = u"NiExit";
    std::lock_guard<std::recursive_mutex> hold(startLock);
    int count = niIsInitialized.load() - 1;
    if (count > 0) {
        niIsInitialized = count;
        traceLine(2, u"%s: NI library still in use (%d)\n", pFuncName, count);
        return 0;
    }
    if (count < 0) {
        niIsInitialized = count;
        traceLine(1, u"%s: NI library already released (%d)\n", pFuncName, count);
        return 0;
    }
    // Handles still open are closed while every layer and its locks still run:
    // a buffered handle's close frees its queued messages through the buffer layer.
    NiCloseAll();
    niIsInitialized = 0;
    NiBufIExit();
    NiIAclExit();
    return NiIExit();
}

int NiThrInit() {
    static const VUN_UTF16 pFuncName[] = u"NiThrInit";
    traceLine(2, u"%s enter\n", pFuncName);
    int count = niIsInitialized.load();
    if (count > 0) return NiIThrInit() == 0 ? 0 : NIEINTERN;
    niErrSet(__LINE__, NIECALL, u"%s: NI library not initialized (%d)", pFuncName, count);
    errLine(__LINE__, u"%s: NI library not initialized (%d)\n", pFuncName, count);
    return NIECALL;
}

void NiThrExit(const void* threadData) {
    if (niIsInitialized.load() > 0) NiIThrExit(const_cast<void*>(threadData));
}
