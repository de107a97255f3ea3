// Stand-in of the NI services layer: the start counter with NiInit/NiExit,
// thread set-up, and the buffered layer's hooks as they behave while no handle
// has a buffered extension. The services layer replaces this file whole.
#include <cstring>
#include <mutex>

#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "process/errinfo.h"

namespace {

using namespace ni_internal;

// Start and stop run under one lock: NI starts implicitly from any thread.
std::recursive_mutex startLock;

}  // namespace

int NiInit() { return NiInit3(NI_IMPLICIT_HDLS); }

int NiInit2(int maxHandles) {
    if (maxHandles <= 0)
        return paramInvalid(__LINE__, u"%s: parameter invalid (maxHandles <= 0)",
                            u"%s: parameter invalid (maxHandles <= 0)\n", u"NiInit2");
    return NiInit3(static_cast<uint32_t>(maxHandles));
}

int NiInit3(uint32_t maxHandles) {
    static const VUN_UTF16 fn[] = u"NiInit3";
    if (maxHandles > static_cast<uint32_t>(NI_MAX_HDLS))
        return paramInvalid(__LINE__, u"%s: parameter invalid (maxHandles > NI_MAX_HDLS)",
                            u"%s: parameter invalid (maxHandles > NI_MAX_HDLS)\n", fn);
    std::lock_guard<std::recursive_mutex> hold(startLock);
    int count = niIsInitialized.load();
    if (count > 0) {
        int cur = ni_max_hdls.load();
        if (static_cast<int>(maxHandles) == cur)
            traceLine(2, u"%s: NI already initialized (init=%d;cur=%d)\n", fn, count, cur);
        else
            traceLine(1, u"%s: NI already initialized; param 'maxHandles' ignored (init=%d;par=%d;cur=%d)\n",
                      fn, count, int(maxHandles), cur);
        int next = count + 1;
        if (next < 0) {
            warnLine(__LINE__,
                     u"%s: reset NI initialization counter\nplease check for wrong usage of NiInit/NiExit\n",
                     fn);
            next = 1;
        } else if (next % 1000 == 0) {
            warnLine(__LINE__, u"%s: called %d times, probably missing NiExit call\n", fn, next);
        }
        niIsInitialized = next;
        return 0;
    }
    if (count < 0) warnLine(__LINE__, u"%s: NI initialization counter negative (%d)\n", fn, count);
    niIsInitialized = 1;
    int rc = NiIInit(maxHandles);
    if (rc != 0) niIsInitialized = 0;
    return rc;
}

int NiExit() {
    static const VUN_UTF16 fn[] = u"NiExit";
    std::lock_guard<std::recursive_mutex> hold(startLock);
    int count = niIsInitialized.load() - 1;
    if (count > 0) {
        niIsInitialized = count;
        traceLine(2, u"%s: NI library still in use (%d)\n", fn, count);
        return 0;
    }
    if (count < 0) {
        niIsInitialized = count;
        traceLine(1, u"%s: NI library already released (%d)\n", fn, count);
        return 0;
    }
    // The core stop closes the handles first, so it runs while NI still counts as started.
    int rc = NiIExit();
    niIsInitialized = 0;
    return rc;
}

int NiThrInit() {
    static const VUN_UTF16 fn[] = u"NiThrInit";
    traceLine(2, u"%s enter\n", fn);
    int count = niIsInitialized.load();
    if (count > 0) return NiIThrInit() == 0 ? 0 : NIEINTERN;
    niErrSet(__LINE__, NIECALL, u"%s: NI library not initialized (%d)", fn, count);
    errLine(__LINE__, u"%s: NI library not initialized (%d)\n", fn, count);
    return NIECALL;
}

void NiThrExit(const void* threadData) {
    if (niIsInitialized.load() > 0) NiIThrExit(const_cast<void*>(threadData));
}

const VUN_UTF16* NiErrStr(int code) { return NiIErrorName(code, tf.load()); }

int NiBufIHdlInit(NITAB*) { return 0; }

int NiBufISetParam(const NI_PARAM_DATA* p, unsigned char* taken) {
    *taken = 0;
    if (p->param != NIP_BUF_MAX_BYTES) return 0;
    *taken = 1;
    return p->datatype == NI_DT_UINT ? 0 : NIEINVAL;
}

int NiBufIGetParam(NI_PARAM_DATA* p, unsigned char* taken) {
    *taken = 0;
    if (p->param != NIP_BUF_MAX_BYTES) return 0;
    *taken = 1;
    p->datatype = NI_DT_UINT;
    p->value.uint_val = 0;
    return 0;
}

// Reached only through a buffered extension, which no handle has here.
int NiBufICheck(NITAB*, NI_XHDL*, int, int*, unsigned char) { return NIEINVAL; }
int NiBufIWriteUserMsg(NITAB*, NI_XHDL*, const unsigned char*, int, int) { return NIEINVAL; }
const VUN_UTF16* NiBufIGetExtText(NI_XHDL*) { return nullptr; }
int NiISSLCheckState(NITAB*, const VUN_UTF16*, int) { return NIESSL_ERROR; }

namespace {
// The one address the access list denies, for tests; none by default.
std::atomic<bool> aclDenySet{false};
NI_NODEADDR aclDenyAddr;
}  // namespace

void NiIAclDenyForTest(const NI_NODEADDR* peer) {
    if (peer != nullptr) aclDenyAddr = *peer;
    aclDenySet = peer != nullptr;
}

int NiIAclCheckAddr(NITAB*, const NI_NODEADDR* peer) {
    if (aclDenySet && peer != nullptr && std::memcmp(peer, &aclDenyAddr, sizeof *peer) == 0)
        return NIEACLDENY;
    return 0;
}

int NiIAclDelete(NITAB*) { return 0; }
unsigned char NiIRiCliConfig() { return 0; }
