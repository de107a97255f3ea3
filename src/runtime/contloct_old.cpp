// The older method of continuous local time: no table, the system's rules
// are asked around every converted time for a doubled interval.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/contloct.h"
#include "runtime/contloct_impl.h"
#include "runtime/u16printf.h"

namespace {

constexpr time_t kWindow = 7200;  // only switches within two hours are looked for

struct tm* breakdown(const time_t* t, struct tm* result) {
    return vun_contloct::localBreakdown(t, result);
}

bool modeOld() { return getPPContTime() == 2; }

// Per-thread state of the non-reentrant entry points.
struct OldState {
    time_t start = 0;  // cached doubled interval, end exclusive
    time_t end = 0;
    bool busy = false;
    time_t current = 0;
    struct tm result {};
    struct tm zero {};
};
thread_local OldState t_old;

thread_local time_t t_mkStart = 0;
thread_local time_t t_mkEnd = 0;

}  // namespace

int IsDst(time_t t) {
    struct tm local;
    return breakdown(&t, &local) != nullptr ? local.tm_isdst : -1;
}

// A switch is recognised by the offset east of UTC shrinking (the clock set
// back), not by the flag: zones with daylight saving in winter set the flag
// the other way round.
int IsDoubleInterval_GetInterval(time_t t, time_t* start, time_t* end) {
    if (t <= kWindow || t > INT64_MAX - kWindow) return 0;
    struct tm a, before, after;
    time_t back = t - kWindow;
    time_t ahead = t + kWindow;
    if (breakdown(&t, &a) == nullptr || breakdown(&back, &before) == nullptr ||
        breakdown(&ahead, &after) == nullptr) {
        return -1;
    }
    long d;
    if (before.tm_gmtoff > a.tm_gmtoff) {
        d = before.tm_gmtoff - a.tm_gmtoff;
    } else if (a.tm_gmtoff > after.tm_gmtoff) {
        d = a.tm_gmtoff - after.tm_gmtoff;
    } else {
        return 0;
    }
    return GetDoubleInterval(t, d, start, end, &a);
}

int GetDoubleInterval(time_t t, long d, time_t* start, time_t* end, const struct tm* local) {
    if (d <= 0 || t < INT64_MIN + d || t > INT64_MAX - d) return 0;
    struct tm early, late;
    time_t lo = t - d;
    time_t hi = t + d;
    if (breakdown(&lo, &early) == nullptr || breakdown(&hi, &late) == nullptr) return -1;
    bool sameEarly = early.tm_hour == local->tm_hour && early.tm_min == local->tm_min;
    bool sameLate = late.tm_hour == local->tm_hour && late.tm_min == local->tm_min;
    if (!sameEarly && !sameLate) return 0;
    // The switch lies in (t - d, t + d]; a bisection over that window always ends.
    long offsetBefore = early.tm_gmtoff;
    if (late.tm_gmtoff - offsetBefore != -d) return 0;
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        struct tm m;
        if (breakdown(&mid, &m) == nullptr) return -1;
        (m.tm_gmtoff == offsetBefore ? lo : hi) = mid;
    }
    time_t s = hi;
    if (t < s - d || t >= s + d) return 0;
    *start = s - d;
    *end = s + d;
    return 1;
}

int IsDoubleInterval(time_t t) {
    time_t start, end;
    return IsDoubleInterval_GetInterval(t, &start, &end);
}

struct tm* localtime_cont_r_old(const time_t* t, struct tm* result) {
    if (t == nullptr || result == nullptr) return nullptr;
    time_t start = 0;
    time_t end = 0;
    switch (IsDoubleInterval_GetInterval(*t, &start, &end)) {
        case 0:
            return breakdown(t, result);
        case 1: {
            time_t shown = modeOld() ? start + (*t - start) / 2 : *t;
            return breakdown(&shown, result);
        }
        default:
            errno = ERANGE;
            return nullptr;
    }
}

struct tm* localtime_cont_old(const time_t* t) {
    OldState& s = t_old;
    memset(&s.zero, 0, sizeof s.zero);
    if (t == nullptr) return &s.zero;
    if (s.busy) {
        fprintfU16(stderr, u"Recursive call of localtime_cont at %ld\n", static_cast<long>(*t));
        return s.current != 0 ? &s.result : &s.zero;
    }
    s.busy = true;
    s.current = *t;
    time_t tv = *t;
    if (tv < s.start || tv >= s.end) {
        time_t start = 0;
        time_t end = 0;
        int status = IsDoubleInterval_GetInterval(tv, &start, &end);
        if (status == 0) {
            struct tm* r = breakdown(&tv, &s.result);
            s.busy = false;
            return r != nullptr ? &s.result : &s.zero;
        }
        if (status != 1) {
            s.busy = false;
            errno = ERANGE;
            return &s.zero;
        }
        s.start = start;
        s.end = end;
    }
    time_t shown = modeOld() ? s.start + (tv - s.start) / 2 : tv;
    struct tm* r = breakdown(&shown, &s.result);
    s.busy = false;
    return r != nullptr ? &s.result : &s.zero;
}

time_t mktime_cont_old(struct tm* tm) {
    time_t T = mktime(tm);
    if (T < t_mkStart || T >= t_mkEnd) {
        time_t start = 0;
        time_t end = 0;
        int status = IsDoubleInterval_GetInterval(T, &start, &end);
        if (status == 0) return T;
        if (status != 1) {
            fprintfU16(stderr, u"mktime_cont: got NULL from localtime(&t)\n");
            return 0;
        }
        t_mkStart = start;
        t_mkEnd = end;
    }
    // The reading of the same wall-clock time before the switch, whichever
    // flag that regime carries.
    struct tm at, before;
    time_t first = t_mkStart;
    if (breakdown(&T, &at) == nullptr || breakdown(&first, &before) == nullptr) {
        fprintfU16(stderr, u"mktime_cont: got NULL from localtime(&t)\n");
        return 0;
    }
    T += at.tm_gmtoff - before.tm_gmtoff;
    return modeOld() ? t_mkStart + 2 * (T - t_mkStart) : T;
}
