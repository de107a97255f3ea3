// Stand-ins of the NI services layer that remain: the error-name call, the
// buffered layer's hooks as they behave while no handle has a buffered
// extension, the access-list layer and the reverse-invoke query.
#include <cstring>

#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"
#include "ni/ni_internal.h"
#include "process/errinfo.h"

const VUN_UTF16* NiErrStr(int code) { return NiIErrorName(code, tf.load()); }

int NiBufIHdlInit(NITAB*) { return 0; }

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
int NiIAclInit() { return 0; }
int NiIAclExit() { return 0; }
unsigned char NiIRiCliConfig() { return 0; }
