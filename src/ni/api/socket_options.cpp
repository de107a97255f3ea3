// Socket options of an NI handle's socket: address reuse, keep-alive, linger,
// buffer sizes, no-delay and the IPv4 multicast interface and time-to-live.
#include <cstring>

#include "ni/api/api_internal.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;
using ni_api::refused;

// Sets and reads single socket options through a handle. Each call resolves the handle to its
// entry, refuses listening handles unless the option permits them, wraps pointers to the value in
// an SI_OPT_VAL and passes it to NiISetSockOpt or NiIGetSockOpt. Options with one plain value
// share setOption and getOption; linger, with two values, and the multicast interface, with an
// address, build the union themselves. Refused arguments end in NIEINVAL before the socket is
// touched.
const VUN_UTF16* flagText(unsigned char on) { return on == 1 ? u"TRUE" : u"FALSE"; }

// The entry of a handle whose option may be set or read: listening handles
// only where allowed; else null with the refusal recorded.
NITAB* optionEntry(NI_HDL hdl, const VUN_UTF16* fn, bool listenAllowed) {
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return nullptr;
    // Only NI_LISTEN is turned away; an NI_RI_LISTEN entry passes even when listenAllowed is
    // false.
    if (!listenAllowed && h->mType == NI_LISTEN) {
        refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", fn);
        return nullptr;
    }
    return h;
}

// value must point to storage of the width the option expects: the flag setters pass an unsigned
// char, the numeric ones an int32_t. listenAllowed is off by default, so a new option has to ask
// for listening handles explicitly.
int setOption(NI_HDL hdl, const VUN_UTF16* fn, int level, int option, void* value, const VUN_UTF16* text,
              bool listenAllowed = false) {
    NITAB* h = optionEntry(hdl, fn, listenAllowed);
    if (h == nullptr) return NIEINVAL;
    SI_OPT_VAL v;
    v.pValue = value;
    return NiISetSockOpt(h, level, option, &v, text);
}

// Reads an option into out, which is written only when the read succeeded.
template <class T>
int getOption(NI_HDL hdl, const VUN_UTF16* fn, int level, int option, T* out, const VUN_UTF16* nullDetail,
              bool listenAllowed = false) {
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    // The output pointer is checked after the handle and before the handle type, so a call with
    // several bad arguments reports them in that order. nullDetail carries the caller's own
    // parameter name.
    if (out == nullptr) return refused(__LINE__, nullDetail, fn);
    if (!listenAllowed && h->mType == NI_LISTEN)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", fn);
    // T follows the public out parameter, one byte for flags and int for numbers, and so fixes the
    // width of the storage the core writes to.
    T value{};
    SI_OPT_VAL v;
    v.pValue = &value;
    int rc = NiIGetSockOpt(h, level, option, &v);
    if (rc == 0) *out = value;
    return rc;
}

// The multicast interface takes IPv4 sockets only: nothing valid could be handed over for another family.
int refuseNonIPv4(const NITAB* h, const VUN_UTF16* fn) {
    // The socket lies in a different union member for a listening entry than for a connection, so
    // mType has to be looked at before the family.
    const SI_SOCK* s = h->mType == NI_LISTEN ? &h->lis.mIPSocket : &h->con.mSocket;
    if (s->family == SI_AF_INET) return 0;
    return refused(__LINE__, u"%s: parameter invalid (socket family != AF_INET)", fn);
}

}  // namespace

int NiSetSO_ReuseAddr(NI_HDL hdl, unsigned char on) {
    // SO_REUSEADDR alone on every handle kind: SO_REUSEPORT would share the port with other processes.
    return setOption(hdl, u"NiSetSO_ReuseAddr", SI_SOL_SOCKET, SI_SO_REUSEADDR, &on, flagText(on), true);
}

// Reading is allowed on listening handles, matching the setter; the other getters keep the default
// refusal.
int NiGetSO_ReuseAddr(NI_HDL hdl, unsigned char* pValue) {
    return getOption(hdl, u"NiGetSO_ReuseAddr", SI_SOL_SOCKET, SI_SO_REUSEADDR, pValue,
                     u"%s: parameter invalid (pValue == NULL)", true);
}

int NiSetSO_KeepAlive(NI_HDL hdl, unsigned char on) {
    return setOption(hdl, u"NiSetSO_KeepAlive", SI_SOL_SOCKET, SI_SO_KEEPALIVE, &on, flagText(on));
}

int NiGetSO_KeepAlive(NI_HDL hdl, unsigned char* pValue) {
    return getOption(hdl, u"NiGetSO_KeepAlive", SI_SOL_SOCKET, SI_SO_KEEPALIVE, pValue,
                     u"%s: parameter invalid (pValue == NULL)");
}

int NiSetSO_Linger(NI_HDL hdl, unsigned char onOff, int timeout) {
    NITAB* h = optionEntry(hdl, u"NiSetSO_Linger", false);
    if (h == nullptr) return NIEINVAL;
    int32_t seconds = timeout;
    SI_OPT_VAL v;
    // Linger needs two pointers, the switch and the seconds, which setOption's single value cannot
    // carry. Both point to locals of this call.
    v.linger = {&onOff, &seconds};
    return NiISetSockOpt(h, SI_SOL_SOCKET, SI_SO_LINGER, &v, onOff == 1 ? u"ON" : u"OFF");
}

int NiGetSO_Linger(NI_HDL hdl, unsigned char* pOnOff, int* pTimeout) {
    static const VUN_UTF16 fn[] = u"NiGetSO_Linger";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pOnOff == nullptr) return refused(__LINE__, u"%s: parameter invalid (pOnOff == NULL)", fn);
    if (pTimeout == nullptr) return refused(__LINE__, u"%s: parameter invalid (pTimeout == NULL)", fn);
    if (h->mType == NI_LISTEN)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", fn);
    unsigned char on = 0;
    int32_t seconds = 0;
    SI_OPT_VAL v;
    v.linger = {&on, &seconds};
    int rc = NiIGetSockOpt(h, SI_SOL_SOCKET, SI_SO_LINGER, &v);
    // Both outputs are written together and only on success, so the caller never sees a new switch
    // beside an old time.
    if (rc == 0) {
        *pOnOff = on;
        *pTimeout = seconds;
    }
    return rc;
}

int NiSetSO_SndBuf(NI_HDL hdl, int size) {
    // The copy gives the option an int32_t to point at, whatever the public parameter's type.
    int32_t v = size;
    return setOption(hdl, u"NiSetSO_SndBuf", SI_SOL_SOCKET, SI_SO_SNDBUF, &v, nullptr);
}

int NiGetSO_SndBuf(NI_HDL hdl, int* pValue) {
    return getOption(hdl, u"NiGetSO_SndBuf", SI_SOL_SOCKET, SI_SO_SNDBUF, pValue,
                     u"%s: parameter invalid (pValue == NULL)");
}

int NiSetSO_RcvBuf(NI_HDL hdl, int size) {
    int32_t v = size;
    return setOption(hdl, u"NiSetSO_RcvBuf", SI_SOL_SOCKET, SI_SO_RCVBUF, &v, nullptr);
}

int NiGetSO_RcvBuf(NI_HDL hdl, int* pValue) {
    return getOption(hdl, u"NiGetSO_RcvBuf", SI_SOL_SOCKET, SI_SO_RCVBUF, pValue,
                     u"%s: parameter invalid (pValue == NULL)");
}

int NiSetTCP_NoDelay(NI_HDL hdl, unsigned char on) {
    return setOption(hdl, u"NiSetTCP_NoDelay", SI_IPPROTO_TCP, SI_TCP_NODELAY, &on, flagText(on));
}

int NiGetTCP_NoDelay(NI_HDL hdl, unsigned char* pValue) {
    return getOption(hdl, u"NiGetTCP_NoDelay", SI_IPPROTO_TCP, SI_TCP_NODELAY, pValue,
                     u"%s: parameter invalid (pValue == NULL)");
}

int NiSetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR addr) {
    static const VUN_UTF16 fn[] = u"NiSetIP_MulticastIF";
    NITAB* h = optionEntry(hdl, fn, false);
    if (h == nullptr) return NIEINVAL;
    // An NI_RI_LISTEN entry skips the family test; for others the socket must be IPv4. optionEntry
    // has already refused NI_LISTEN.
    if (h->mType != NI_RI_LISTEN && refuseNonIPv4(h, fn) != 0) return NIEINVAL;
    SI_OPT_VAL v;
    v.addr = {addr.addr + 12, 4, nullptr, 0};
    return NiISetSockOpt(h, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v, nullptr);
}

int NiGetIP_MulticastIF(NI_HDL hdl, NI_NODEADDR* pAddr) {
    static const VUN_UTF16 fn[] = u"NiGetIP_MulticastIF";
    NITAB* h = checkedHdl(hdl, fn, __LINE__);
    if (h == nullptr) return NIEINVAL;
    if (pAddr == nullptr) return refused(__LINE__, u"%s: parameter invalid (pAddr == NULL)", fn);
    if (h->mType == NI_LISTEN)
        return refused(__LINE__, u"%s: parameter invalid (pHdl->mType == NI_LISTEN)", fn);
    *pAddr = NI_ADDR_ANY_I4_INIT;
    // *pAddr is already preset to the IPv4 any address. A refusal here leaves that value with the
    // caller, and a successful read only has to fill in the last four bytes.
    if (h->mType != NI_RI_LISTEN && refuseNonIPv4(h, fn) != 0) return NIEINVAL;
    SI_OPT_VAL v;
    // The core writes straight into the caller's address, with no local copy in between as in
    // getOption.
    v.addr = {pAddr->addr + 12, 4, nullptr, 0};
    return NiIGetSockOpt(h, SI_IPPROTO_IP, SI_IP_MULTICAST_IF, &v);
}

int NiSetIP_MulticastTTL(NI_HDL hdl, int ttl) {
    // Only the low byte is used, so the value always lies between 0 and 255: 257 becomes 1 and -1
    // becomes 255.
    int32_t v = ttl & 0xFF;
    return setOption(hdl, u"NiSetIP_MulticastTTL", SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, &v, nullptr);
}

int NiGetIP_MulticastTTL(NI_HDL hdl, int* pHops) {
    return getOption(hdl, u"NiGetIP_MulticastTTL", SI_IPPROTO_IP, SI_IP_MULTICAST_TTL, pHops,
                     u"%s: parameter invalid (pHops == NULL)");
}
