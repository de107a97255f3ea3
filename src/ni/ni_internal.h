// Helpers shared by the NI core's files: trace lines, error records and
// address texts.
#pragma once

#include <chrono>
#include <cstring>

#include "ni/ni.h"
#include "process/errinfo.h"

namespace ni_internal {

inline constexpr const VUN_UTF16* kNiFile = u"base/ni/nixxi";

using LineWriter = void (*)(TRACE_HANDLE, const VUN_UTF16*, ...);

// An error, warning or system-error line with the NI module as its location.
template <class... Args>
void locatedLineAt(const VUN_UTF16* module, LineWriter write, TRACE_HANDLE h, int line,
                   const VUN_UTF16* format, Args... args) {
    if (ct_level < 1) return;
    DpLock();
    CTrcSaveLocation(module, line);
    write(h, format, args...);
    DpUnlock();
}

template <class... Args>
void locatedLine(LineWriter write, TRACE_HANDLE h, int line, const VUN_UTF16* format, Args... args) {
    locatedLineAt(kNiFile, write, h, line, format, args...);
}

// Times one wait on sockets against the poll trace limit (seconds, 0 off): a
// wait with a time-out of 0 or more that overran it by more than the limit.
// Seconds of the wall clock that the slow-wait warning and the traffic-control
// deadlines measure; tests replace it.
extern int64_t (*niWallSeconds)();

class SlowWaitWatch {
public:
    explicit SlowWaitWatch(int timeoutMs);
    // After the wait: true, with the seconds passed and the limit, when it overran.
    bool overran(int* passed, int* limit) const;

private:
    int mTimeoutMs;
    unsigned mLimit;
    int64_t mBefore = 0;
};

template <class... Args>
void errLine(int line, const VUN_UTF16* format, Args... args) {
    locatedLine(DpTrcErr, tf.load(), line, format, args...);
}

template <class... Args>
void warnLine(int line, const VUN_UTF16* format, Args... args) {
    locatedLine(DpTrcWarn, tf.load(), line, format, args...);
}

// Runs one wait on sockets and warns when it overran its time-out.
template <class Wait>
int watchedWait(int timeout, Wait wait) {
    SlowWaitWatch watch(timeout);
    int src = wait();
    int passed = 0, limit = 0;
    if (watch.overran(&passed, &limit))
        warnLine(__LINE__, u"passed over poll/select timeout (%ds>=%dms+%ds)\n", passed, timeout, limit);
    return src;
}

template <class... Args>
void sysErrLine(int line, const VUN_UTF16* format, Args... args) {
    locatedLine(DpSysErr, tf.load(), line, format, args...);
}

// An ordinary line of the given level to a trace handle.
template <class... Args>
void traceTo(TRACE_HANDLE h, int level, const VUN_UTF16* format, Args... args) {
    if (ct_level < level) return;
    DpTrcAtLevel(h, level, format, args...);
}

template <class... Args>
void traceLine(int level, const VUN_UTF16* format, Args... args) {
    traceTo(tf.load(), level, format, args...);
}

// A line about one entry: level 1 with the entry's trace switch, else 2.
template <class... Args>
void hdlLine(const NITAB* h, const VUN_UTF16* format, Args... args) {
    traceTo(NiIEntryTf(h), NiIEntryLevel(h), format, args...);
}

// The NI error record: the code's text as message, a detail naming the caller.
template <class... Args>
void niErrSetAt(const VUN_UTF16* module, int line, int rc, const VUN_UTF16* detail, Args... args) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, module, line, NiIErrorText(rc, tf.load()), rc, detail, args...);
}

template <class... Args>
void niErrSet(int line, int rc, const VUN_UTF16* detail, Args... args) {
    niErrSetAt(kNiFile, line, rc, detail, args...);
}

// The same for a code whose text takes one "%s" (host, service, partner).
template <class... Args>
void niErrSetFilled(int line, int rc, const VUN_UTF16* filling, const VUN_UTF16* detail, Args... args) {
    ErrSet(NI_COMPNAME_STR, NI_VERSION, kNiFile, line, NiIErrorText(rc, tf.load()), rc, detail, filling,
           args...);
}

// Error record and warning line of a refused argument; returns NIEINVAL.
template <class... Args>
int paramInvalid(int line, const VUN_UTF16* detail, const VUN_UTF16* lineFormat, Args... args) {
    niErrSet(line, NIEINVAL, detail, args...);
    warnLine(line, lineFormat, args...);
    return NIEINVAL;
}

// A detail text with a newline, for the trace line that repeats it.
struct DetailLine {
    VUN_UTF16 text[192];
    explicit DetailLine(const VUN_UTF16* detail) {
        size_t n = 0;
        for (; detail[n] != 0 && n < 189; ++n) text[n] = detail[n];
        text[n] = u'\n';
        text[n + 1] = 0;
    }
};

// paramInvalid whose warning line repeats the detail text.
template <class... Args>
int paramInvalidText(int line, const VUN_UTF16* detail, Args... args) {
    return paramInvalid(line, detail, DetailLine(detail).text, args...);
}

// A handle number that fails the validity rule: NIEINVAL recorded under the
// module, a plain level-2 line for -1, a warning for any other value.
inline int invalidHdlAt(const VUN_UTF16* module, int line, const VUN_UTF16* fn, int hdl) {
    niErrSetAt(module, line, NIEINVAL, u"%s: invalid hdl %d", fn, hdl);
    if (hdl == -1)
        traceLine(2, u"%s: invalid hdl %d\n", fn, hdl);
    else
        locatedLineAt(module, DpTrcWarn, tf.load(), line, u"%s: invalid hdl %d\n", fn, hdl);
    return NIEINVAL;
}

// Listen handles carry no messages: NIEINVAL for them, else 0.
int refuseListen(const NITAB* h, const VUN_UTF16* fn);

// Address text + separator + port (host order).
void addrPortText(const NI_NODEADDR* addr, unsigned port, VUN_UTF16* out, size_t size);

// The datatype a global parameter id takes; 0 for ids the core does not know.
unsigned char paramType(unsigned char id);

// Starts NI when it is not ready yet ("%s: NiInit failed (rc=%d)" on failure); 0 or the code.
int ensureStarted(const VUN_UTF16* fn);

// One deadline for a whole call: every wait after the first gets only what is left;
// 0 and negative time-outs stay as they are.
class Deadline {
public:
    explicit Deadline(int timeout)
        : timeout_(timeout), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout)) {}
    int left() const {
        if (timeout_ <= 0) return timeout_;
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now())
                .count();
        return ms > 0 ? static_cast<int>(ms) : 0;
    }

private:
    int timeout_;
    std::chrono::steady_clock::time_point end_;
};

// Poll through niPollHook, repeating on EINTR and on up to 5000 EAGAINs, with
// the "poll looped" and EFAULT lines; the last socket code.
int pollRetrying(SI_POLL_FD* fds, unsigned count, int timeout, unsigned* ready, int* err,
                 const VUN_UTF16* fn);

// Family and type abbreviations of trace lines.
const VUN_UTF16* familyAbbrev(const SI_SOCK* s);
const VUN_UTF16* typeAbbrev(const SI_SOCK* s);

}  // namespace ni_internal

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
inline bool niIsMappedAddr(const NI_NODEADDR* a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(a);
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, 12) == 0;
}
}  // namespace
