// Per-handle counters, state and creation time, and the probe of how many
// sockets the process can open.
#include <exception>
#include <vector>

#include "ni/api/api_internal.h"

namespace {

using namespace ni_internal;
using ni_api::checkedHdl;

// A counter of a connection; 0 for a refused handle (the refusal recorded).
template <class Get>
auto counter(NI_HDL hdl, const VUN_UTF16* fn, Get get) -> decltype(get(nullptr)) {
    const NITAB* h = checkedHdl(hdl, fn, __LINE__);
    // The counters lie in con, so listening handles are refused before the getter runs. The 0
    // takes the getter's own result type, which keeps 64-bit octet counts unshortened.
    if (h == nullptr || refuseListen(h, fn) != 0) return 0;
    return get(h);
}

}  // namespace

// Listening handles are welcome here, since the state itself is the answer. A refused handle reads
// as NI_FREE.
int NiHdlGetConStat(NI_HDL hdl) {
    const NITAB* h = checkedHdl(hdl, u"NiHdlGetConStat", __LINE__);
    return h != nullptr ? int(h->mType) : int(NI_FREE);
}

uint64_t NiHdlGetOutOctets(NI_HDL hdl) {
    return counter(hdl, u"NiHdlGetOutOctets", [](const NITAB* h) { return h->con.mBytesOut; });
}

uint64_t NiHdlGetInOctets(NI_HDL hdl) {
    return counter(hdl, u"NiHdlGetInOctets", [](const NITAB* h) { return h->con.mBytesIn; });
}

uint32_t NiHdlGetOutMsgs(NI_HDL hdl) {
    return counter(hdl, u"NiHdlGetOutMsgs", [](const NITAB* h) { return h->con.mMsgsOut; });
}

uint32_t NiHdlGetInMsgs(NI_HDL hdl) {
    return counter(hdl, u"NiHdlGetInMsgs", [](const NITAB* h) { return h->con.mMsgsIn; });
}

// The creation time lies outside con, so it is available for listening handles too.
int NiHdlGetStartTime(NI_HDL hdl) {
    const NITAB* h = checkedHdl(hdl, u"NiHdlGetStartTime", __LINE__);
    return h != nullptr ? static_cast<int>(h->mCreateTime) : 0;
}

int NiGetMaxSockets(unsigned count) {
    static const VUN_UTF16 fn[] = u"NiGetMaxSockets";
    const uint64_t bytes = uint64_t(count) * sizeof(SI_SOCK);
    std::vector<SI_SOCK> socks;
    try {
        // Room for all sockets is made before the first is opened, so a failure here leaves none
        // to close.
        socks.resize(count);
    } catch (const std::exception&) {
        niErrSet(__LINE__, NIEINTERN, u"%s: malloc failed for %d bytes", fn, int(bytes));
        sysErrLine(__LINE__, u"%s: malloc failed for %d bytes (%d)\n", fn, int(bytes), int(count));
        return NIEINTERN;
    }
    // Counts up to the limit or the first failure. With count 1000 and a failure on the 201st
    // socket, opened is 200; count 0 gives 0.
    unsigned opened = 0;
    while (opened < count && SiSocketIPv4(SI_SOCK_STREAM, &socks[opened]) == SI_OK) ++opened;
    // Closing waits until the counting is over, because the sockets must be open at the same time
    // to show the limit. Indices from opened on hold no socket.
    for (unsigned i = 0; i < opened; ++i) SiClose(&socks[i]);
    return static_cast<int>(opened);
}
