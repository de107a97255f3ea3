// The local address of outgoing gateway connections: resolved into a local
// value and published under a lock, so that a connecting thread never sees a
// half-written or failed resolution.
#include <cstring>
#include <mutex>

#include "cpic/conversation.h"
#include "cpic/cpic_internal.h"
#include "names/names.h"
#include "runtime/u16string.h"

namespace {

constexpr int kAddressUnits = 128;
constexpr const VUN_UTF16* kLocalAddressFn = u"VUN_CMSETLOCALADDR";

std::mutex outgoing_mutex;
bool outgoing_set = false;  // still the any address until a resolution succeeded
NI_NODEADDR outgoing_adapter{};

}  // namespace

bool CpicGetOutgoingAdapter(NI_NODEADDR* out) {
    std::lock_guard<std::mutex> lock(outgoing_mutex);
    if (!outgoing_set) return false;
    *out = outgoing_adapter;
    return true;
}

int VUN_CMSETLOCALADDR(const VUN_UTF16* address, int length, int* func_rc) {
    if (func_rc == nullptr) {
        CpicTrc(2, u"%s: func_rc is NULL\n", kLocalAddressFn);
        return CM_PARAMETER_ERROR;
    }
    *func_rc = 0;
    if (address == nullptr) {
        CpicTrc(2, u"%s: hostname has illegal value (NULL)\n", kLocalAddressFn);
        *func_rc = 1;
        return CM_PARAMETER_ERROR;
    }
    if (length <= 0) {
        CpicTrc(2, u"%s: address string has zero length \n", kLocalAddressFn);
        *func_rc = 2;
        return CM_PARAMETER_ERROR;
    }
    if (length >= kAddressUnits) {
        CpicTrc(2, u"%s: address string has illegal length ( >= %d )\n", kLocalAddressFn, kAddressUnits);
        *func_rc = 3;
        return CM_PARAMETER_ERROR;
    }
    VUN_UTF16 text[kAddressUnits];
    std::memcpy(text, address, length * sizeof(VUN_UTF16));
    text[length] = 0;
    NI_NODEADDR resolved{};
    int rc = NiHostToAddr(text, &resolved);
    if (rc != 0) {
        CpicTrc(2, u"%s: NiHostToAddr (%s) failed (rc=%d)\n", kLocalAddressFn, text, rc);
        *func_rc = rc;
        return CM_PRODUCT_SPECIFIC_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(outgoing_mutex);
        outgoing_adapter = resolved;
        // Setting the any address again makes the connections plain again.
        static const unsigned char kAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
        outgoing_set = std::memcmp(resolved.addr, kAny, 16) != 0;
    }
    VUN_UTF16 shown[46];
    CpicTrc(2, u"%s: NiHostToAddr of %s translates to %s\n", kLocalAddressFn, text,
            NiAddrToStr2(&resolved, shown, 46, 0));
    return CM_OK;
}
