// Helpers of the public NI calls: the handle check every call makes first.
#pragma once

#include "ni/api/ni_calls.h"
#include "ni/ni_internal.h"

namespace ni_api {

// The entry of a handle that passes the check; else the refusal is recorded
// and traced, and the result is null.
inline NITAB* checkedHdl(NI_HDL hdl, const VUN_UTF16* fn, int line) {
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) ni_internal::invalidHdlAt(ni_internal::kNiFile, line, fn, hdl);
    return h;
}

// A refused argument: NIEINVAL recorded with the detail, the detail traced as a warning.
template <class... Args>
int refused(int line, const VUN_UTF16* detail, Args... args) {
    return ni_internal::paramInvalidText(line, detail, args...);
}

// One message of a plain handle through the core; probes, their answers and
// the peer's control messages are consumed (NIEPING, the peer's code).
int readMessage(NITAB* h, unsigned char* buf, int bufferLen, int timeout, unsigned* pRead);

inline bool isListen(const NITAB* h) { return h->mType == NI_LISTEN || h->mType == NI_RI_LISTEN; }

}  // namespace ni_api
