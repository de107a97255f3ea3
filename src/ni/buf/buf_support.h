// Trace and error helpers shared by the buffered layer's files.
#pragma once

#include "ni/buf/nibuf_internal.h"
#include "ni/ni_internal.h"
#include "ni/ni_tls.h"

namespace nibuf {

inline constexpr const VUN_UTF16* kBufFile = u"base/ni/nibuf";

// A line about a handle: level 1 with its trace switch on, else the given level.
template <class... Args>
void hdlTrace(const NITAB* h, int level, const VUN_UTF16* format, Args... args) {
    ni_internal::traceTo(NiIEntryTf(h), h->mTrace == 1 ? 1 : level, format, args...);
}

template <class... Args>
void errSet(int line, int rc, const VUN_UTF16* detail, Args... args) {
    ni_internal::niErrSetAt(kBufFile, line, rc, detail, args...);
}

template <class... Args>
void errLine(int line, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kBufFile, DpTrcErr, tf.load(), line, format, args...);
}

template <class... Args>
void warnLine(int line, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kBufFile, DpTrcWarn, tf.load(), line, format, args...);
}

template <class... Args>
void sysErrLine(int line, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kBufFile, DpSysErr, tf.load(), line, format, args...);
}

// A refused argument: the error record and a warning of the same text; NIEINVAL.
template <class... Args>
int refuse(int line, const VUN_UTF16* detail, Args... args) {
    errSet(line, NIEINVAL, detail, args...);
    warnLine(line, ni_internal::DetailLine(detail).text, args...);
    return NIEINVAL;
}

// The error record and an error line of the same text; the code.
template <class... Args>
int failWith(int line, int rc, const VUN_UTF16* detail, Args... args) {
    errSet(line, rc, detail, args...);
    errLine(line, ni_internal::DetailLine(detail).text, args...);
    return rc;
}

// One deadline for a whole public call: every wait gets what is left.
class Deadline {
public:
    explicit Deadline(int timeout);
    // The remaining time: the time-out itself when it is 0 or negative.
    int left() const;
    // True once a time-out of 0 or more has run out; never for a negative one.
    bool passed() const { return timeout_ >= 0 && left() == 0; }

private:
    int timeout_;
    int64_t endMs_;
};

bool isPingMarker(const NIBUFFER* b);

// The record of a public call's handle, after the saved error: 0 or the code.
int recordOf(NI_HDL hdl, const VUN_UTF16* fn, NITAB** ph, NI_XHDL** px);

}  // namespace nibuf
