// Error records and trace lines of the route files.
#pragma once

#include "ni/buf/buf_support.h"
#include "ni/route/route.h"

namespace niroute {

inline constexpr const VUN_UTF16* kRouteFile = u"base/ni/nibuf";
inline constexpr const VUN_UTF16* kRouteApiFile = u"base/ni/nixx";

inline TRACE_HANDLE handleOf(NI_TRACE_REF trace) { return trace != nullptr ? trace->load() : tf.load(); }

template <class... Args>
void errLine(NI_TRACE_REF trace, int line, const VUN_UTF16* format, Args... args) {
    ni_internal::locatedLineAt(kRouteFile, DpTrcErr, handleOf(trace), line, format, args...);
}

template <class... Args>
void traceAt(NI_TRACE_REF trace, int level, const VUN_UTF16* format, Args... args) {
    ni_internal::traceTo(handleOf(trace), level, format, args...);
}

// The error record of the packet functions and an error line of the same text.
template <class... Args>
int fail(NI_TRACE_REF trace, int line, int rc, const VUN_UTF16* detail, Args... args) {
    ni_internal::niErrSetAt(kRouteFile, line, rc, detail, args...);
    errLine(trace, line, ni_internal::DetailLine(detail).text, args...);
    return rc;
}

// A heap copy of a text that is wiped before it is freed.
class SecretText {
public:
    explicit SecretText(size_t units);
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    VUN_UTF16* get() const { return p_; }
    size_t units() const { return units_; }

private:
    VUN_UTF16* p_;
    size_t units_;
};

// A packet on the stack that is wiped at scope end.
struct ScopedRoute {
    ni_iroute r;
    ScopedRoute() = default;
    ~ScopedRoute() { NiIRouteWipe(&r, sizeof r); }
    ScopedRoute(const ScopedRoute&) = delete;
    ScopedRoute& operator=(const ScopedRoute&) = delete;
};

}  // namespace niroute
