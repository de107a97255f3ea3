// Continuous local time through a zone table built once per process.
#include "runtime/contloct.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/contloct_impl.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"

namespace {

constexpr time_t kLowSentinel = INT64_MIN;
constexpr time_t kHighSentinel = INT64_MAX;
constexpr time_t kFirstStart = -2207520000;  // 1900-01-18 00:00:00 UTC
// Shorter than any regime of tzdata (the shortest since 1900 lasts four days):
// a regime that begins and ends between two probes is not seen.
constexpr time_t kProbeStep = 86400;         // one day
constexpr time_t kHorizonAhead = 157680000;  // 5 x 365 days
constexpr int kStaticEntries = 200;
// The table is extended on demand up to 2500-01-01 00:00:00 UTC; its heap
// arrays, the replaced ones kept for readers, stay within a few hundred KiB.
constexpr time_t kExtendLimit = 16725225600;
// Past that, the regimes within a day of a second are found for it alone.
constexpr time_t kNear = 86400;
constexpr int kNearEntries = 8;
constexpr int kAscTimeUnits = 80;
constexpr int kCtimeUnits = 256;  // what asctime_rU16 writes into

const VUN_UTF16 kParamName[] = u"zdate/DSTswitch_contloctime";

std::atomic<ContLoctBreakdownFn> g_breakdown{nullptr};
std::atomic<ContLoctReallocFn> g_realloc{nullptr};

std::atomic<ContLoctTrcFn> g_trc{nullptr};
std::atomic<FILE*> g_tf{nullptr};
std::atomic<int> g_traceLevel{1};

std::atomic<ContLoctParamFn> g_gparam{nullptr};
std::atomic<int> g_ppCurrent{0};
std::atomic<int> g_ppBuffer{0};

// Only decides which of the events are traced.
std::atomic<unsigned long> g_noTableEvents{0};

// The table is built privately under call_once and published once; readers
// never see it half built, and it is never freed. An extension publishes a
// new record: it appends behind the entries its predecessor's readers use and
// rewrites only the end of the previous last entry, which readers never read
// (the last entry of a record ends at the high sentinel, whatever is stored);
// when the array must grow, the old one stays for them.
// knownEnd is the last second the build looked at: the last entry's end
// sentinel says nothing about the switches after it. lastStart is the first
// second of the last entry's regime, where a search for later switches starts.
struct ZoneTable {
    ContLoctZoneEntry* entries;
    int top;
    int size;
    time_t knownEnd;
    time_t lastStart;
};
ContLoctZoneEntry clt_zone_map[kStaticEntries];
ZoneTable g_building{clt_zone_map, 0, kStaticEntries, kHighSentinel, 0};
std::atomic<const ZoneTable*> g_table{nullptr};
std::once_flag g_buildOnce;
// One extension at a time; after a failed one (no memory, no breakdown) the
// table stays as it is.
std::mutex g_extendMutex;
bool g_extendFailed = false;
// A trace sink that converts a time while the table is built must not wait
// for its own build.
thread_local bool t_building = false;

int traceLevel() { return g_traceLevel.load(std::memory_order_relaxed); }

template <class... A>
void traceContloct(bool levelOk, const VUN_UTF16* format, A... args) {
    if (!levelOk) return;
    ContLoctTrcFn fn = g_trc.load(std::memory_order_acquire);
    FILE* tf = g_tf.load(std::memory_order_acquire);
    if (fn != nullptr && tf != nullptr) fn(tf, format, args...);
}

bool traceWanted() {
    return g_trc.load(std::memory_order_relaxed) != nullptr &&
           g_tf.load(std::memory_order_relaxed) != nullptr;
}

// gmtime_r takes glibc's time-zone lock on every call; the conversions only
// need the civil date of a second.
struct tm* utcBreakdown(const time_t* t, struct tm* result) {
    int64_t days = *t / 86400;
    int64_t secs = *t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t mday = doy - (153 * mp + 2) / 5 + 1;
    int64_t mon = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (mon <= 2 ? 1 : 0);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return nullptr;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    result->tm_sec = static_cast<int>(secs % 60);
    result->tm_min = static_cast<int>(secs / 60 % 60);
    result->tm_hour = static_cast<int>(secs / 3600);
    result->tm_mday = static_cast<int>(mday);
    result->tm_mon = static_cast<int>(mon - 1);
    result->tm_year = static_cast<int>(year - 1900);
    result->tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
    result->tm_yday = kDaysBefore[mon - 1] + static_cast<int>(mday) - 1 + (leap && mon > 2 ? 1 : 0);
    result->tm_isdst = 0;
    result->tm_gmtoff = 0;
    result->tm_zone = "GMT";
    return result;
}

const VUN_UTF16* dstText(int isdst) { return isdst != 0 ? u"dst" : u"non dst"; }

// Text of a second for the trace lines, in UTC or local time.
struct TimeText {
    VUN_UTF16 units[kAscTimeUnits];
    TimeText(time_t t, bool local) {
        struct tm b;
        struct tm* r = local ? vun_contloct::localBreakdown(&t, &b) : utcBreakdown(&t, &b);
        ContLoctGetAscTime(r, units);
    }
    explicit TimeText(const struct tm* b) { ContLoctGetAscTime(b, units); }
};

// The mode lines show at level 1 where the trace is a file of its own or the
// dispatcher's trace is raised; otherwise only at level 2.
void modeLine(const VUN_UTF16* line) {
    if (!traceWanted()) return;
    int need = 2;
    FILE* tf = g_tf.load(std::memory_order_relaxed);
    if (tf != stderr) {
        need = 1;
    } else if (ContLoctParamFn gp = g_gparam.load(std::memory_order_acquire); gp != nullptr) {
        const VUN_UTF16* level = gp(u"rdisp/TRACE");
        if (level != nullptr && strtolU16(level, nullptr, 10) > 1) need = 1;
    }
    traceContloct(traceLevel() >= need, line);
}

// Same regime: same flag, and the wall clock moved as far as the real one.
bool sameRegime(time_t probe, const struct tm& probeLocal, time_t ref, const struct tm& refLocal) {
    return probeLocal.tm_isdst == refLocal.tm_isdst &&
           ContLoctTmDiff(&probeLocal, &refLocal, nullptr) == probe - ref;
}

bool grow(ZoneTable& tb) {
    int newSize = tb.size * 3 / 2;
    ContLoctReallocFn re = g_realloc.load(std::memory_order_acquire);
    if (re == nullptr) re = [](void* p, size_t n) { return realloc(p, n); };
    size_t bytes = static_cast<size_t>(newSize) * sizeof(ContLoctZoneEntry);
    bool fromStatic = tb.entries == clt_zone_map;
    auto* p = static_cast<ContLoctZoneEntry*>(re(fromStatic ? nullptr : tb.entries, bytes));
    if (p == nullptr) return false;
    if (fromStatic) memcpy(p, clt_zone_map, sizeof clt_zone_map);
    memset(p + tb.size, 0, static_cast<size_t>(newSize - tb.size) * sizeof(ContLoctZoneEntry));
    tb.entries = p;
    tb.size = newSize;
    return true;
}

int nextSwitchBefore(time_t t, time_t* next, time_t horizon);

// Finds the regimes from cur on, the first of them entry `index`, up to the
// horizon, and hands each to add (false: no room, stop). 1 when the last
// regime runs to the high sentinel, 0 when add refused one, -1 when a second
// could not be broken down. *lastCur: the first second of the last regime added.
template <class Add>
int collectContloct(time_t cur, int index, time_t horizon, time_t* lastCur, Add add) {
    for (;;) {
        time_t next = 0;
        int flag = nextSwitchBefore(cur, &next, horizon);
        struct tm utc, local;
        if (flag == -1 || utcBreakdown(&cur, &utc) == nullptr ||
            vun_contloct::localBreakdown(&cur, &local) == nullptr) {
            traceContloct(traceLevel() >= 1, u"localtime_cont: error creating time table.\n");
            return -1;
        }
        if (traceLevel() == 3 && traceWanted()) {
            for (time_t at : {cur, next}) {
                if (at == kHighSentinel) break;
                struct tm u, l;
                if (utcBreakdown(&at, &u) == nullptr || vun_contloct::localBreakdown(&at, &l) == nullptr)
                    break;
                traceContloct(true, u"UTF %s - local %s, time offset %d\n", TimeText(&u).units,
                              TimeText(&l).units, static_cast<int>(ContLoctTmDiff(&l, &u, nullptr)));
            }
        }
        const ContLoctZoneEntry e{index == 0 ? kLowSentinel : cur, next,
                                  ContLoctTmDiff(&utc, &local, nullptr), static_cast<int8_t>(flag)};
        if (!add(e)) return 0;
        *lastCur = cur;
        traceContloct(traceLevel() >= 2, u"time Map [%d]: %ld - %ld , offset = %d   %s\n", index,
                      static_cast<long>(e.start), static_cast<long>(e.end), static_cast<int>(e.offset),
                      dstText(e.isdst));
        ++index;
        if (next == kHighSentinel) return 1;
        cur = next + 1;
    }
}

// The last second whose switches the entries show when the last of them runs
// to the high sentinel: the horizon, or past it the stretched window of a
// switch found just beyond it.
time_t knownEndOf(const ContLoctZoneEntry* e, int top, time_t horizon) {
    if (top < 2) return horizon;
    int64_t stretch = e[top - 1].offset - e[top - 2].offset;
    return std::max(horizon, e[top - 1].start + std::max<int64_t>(stretch, 0));
}

void createInto(ZoneTable& tb, time_t start) {
    memset(tb.entries, 0, static_cast<size_t>(tb.size) * sizeof(ContLoctZoneEntry));
    tb.top = 0;
    // Every later search for a switch looks at least this far.
    const time_t horizon = time(nullptr) + kHorizonAhead;
    int r = collectContloct(start, 0, horizon, &tb.lastStart, [&tb](const ContLoctZoneEntry& e) {
        if (tb.top == tb.size && !grow(tb)) return false;
        tb.entries[tb.top++] = e;
        return true;
    });
    if (r == -1) {
        tb.top = 0;
    } else if (r == 0) {
        tb.knownEnd = tb.entries[tb.top - 1].end;
        tb.entries[tb.top - 1].end = kHighSentinel;
    } else {
        tb.knownEnd = knownEndOf(tb.entries, tb.top, horizon);
    }
}

// Step one of the first conversion; false when no second can be broken down.
bool buildTable() {
    t_building = true;
    time_t start = kFirstStart;
    struct tm probe;
    if (vun_contloct::localBreakdown(&start, &probe) == nullptr) {
        start = 0;
        if (vun_contloct::localBreakdown(&start, &probe) == nullptr) {
            t_building = false;
            return false;
        }
        traceContloct(traceLevel() >= 2, u"localtime_cont: no time stamps before 1.1.1970 possible\n");
    }
    createInto(g_building, start);
    g_table.store(&g_building, std::memory_order_release);
    t_building = false;
    return true;
}

// False only for the call that ran a build which found no usable second.
bool ensureTable() {
    if (t_building) return true;
    bool ok = true;
    std::call_once(g_buildOnce, [&] { ok = buildTable(); });
    return ok;
}

const ZoneTable* publishedTable() {
    const ZoneTable* tb = g_table.load(std::memory_order_acquire);
    return tb != nullptr && tb->top > 0 ? tb : nullptr;
}

// The end of entry i of top: the last entry runs to the high sentinel
// (its stored end may already be rewritten by an extension).
time_t endOf(const ContLoctZoneEntry* e, int top, int i) { return i + 1 < top ? e[i].end : kHighSentinel; }

int indexInEntries(const ContLoctZoneEntry* e, int count, time_t t) {
    int bottom = 0;
    int top = count - 1;
    int index = (bottom + top) / 2;
    int remaining = count;
    bool deep = traceLevel() == 3 && traceWanted();
    while (bottom != top && remaining != 0) {
        if (t < e[index].start) {
            top = index - 1;
        } else if (t > endOf(e, count, index)) {
            bottom = index + 1;
        } else {
            break;
        }
        index = (bottom + top) / 2;
        if (deep) {
            traceContloct(true, u"ContLoctGetTimezoneIndex: check index %d, bottom=%d, top=%d, count=%d\n",
                          index, bottom, top, remaining);
        }
        --remaining;
    }
    if (deep) {
        traceContloct(true, u"ContLoctGetTimezoneIndex: Got Index %d: start %ld end %ld   %s\n", index,
                      static_cast<long>(e[index].start), static_cast<long>(endOf(e, count, index)),
                      dstText(e[index].isdst));
    }
    return remaining == 0 ? -1 : index;
}

int indexIn(const ZoneTable* tb, time_t t) {
    if (tb == nullptr || t > tb->knownEnd) return -1;
    return indexInEntries(tb->entries, tb->top, t);
}

// Makes the table cover t: the switches from the last entry's regime on, up
// to five years past t, are found privately and then published as a new
// record. Null when t lies past the limit or the extension failed.
const ZoneTable* extendedTo(time_t t) {
    if (t > kExtendLimit || t_building) return nullptr;
    std::lock_guard<std::mutex> hold(g_extendMutex);
    const ZoneTable* cur = g_table.load(std::memory_order_acquire);
    if (cur == nullptr || cur->top == 0) return nullptr;
    if (t <= cur->knownEnd) return cur;
    if (g_extendFailed) return nullptr;
    const time_t horizon = std::min(kExtendLimit, std::max(t, time(nullptr)) + kHorizonAhead);
    const ContLoctZoneEntry& last = cur->entries[cur->top - 1];
    std::vector<ContLoctZoneEntry> more;
    time_t lastStart = cur->lastStart;
    t_building = true;
    int r = -1;
    try {
        r = collectContloct(cur->lastStart, cur->top - 1, horizon, &lastStart,
                            [&more](const ContLoctZoneEntry& e) {
                                more.push_back(e);
                                return true;
                            });
    } catch (const std::bad_alloc&) {
        r = 0;
    }
    t_building = false;
    // The first regime found is the last entry's; one that differs means the
    // zone's rules changed under the process.
    if (r != 1 || more.front().start != last.start || more.front().offset != last.offset ||
        more.front().isdst != last.isdst) {
        g_extendFailed = true;
        return nullptr;
    }
    ZoneTable next = *cur;
    next.top = cur->top - 1 + static_cast<int>(more.size());
    if (next.top > next.size) {
        int size = next.size;
        while (size < next.top) size = size * 3 / 2;
        ContLoctReallocFn re = g_realloc.load(std::memory_order_acquire);
        size_t bytes = static_cast<size_t>(size) * sizeof(ContLoctZoneEntry);
        auto* p = static_cast<ContLoctZoneEntry*>(re != nullptr ? re(nullptr, bytes) : malloc(bytes));
        if (p == nullptr) {
            g_extendFailed = true;
            return nullptr;
        }
        memset(p, 0, bytes);
        memcpy(p, cur->entries, static_cast<size_t>(cur->top) * sizeof(ContLoctZoneEntry));
        next.entries = p;
        next.size = size;
    }
    next.entries[cur->top - 1].end = more.front().end;
    memcpy(next.entries + cur->top, more.data() + 1, (more.size() - 1) * sizeof(ContLoctZoneEntry));
    next.knownEnd = knownEndOf(next.entries, next.top, horizon);
    next.lastStart = lastStart;
    const ZoneTable* published = new ZoneTable(next);
    g_table.store(published, std::memory_order_release);
    return published;
}

// The published table, extended to cover t when it does not; null when no
// table exists or t lies past what it may hold.
const ZoneTable* tableFor(time_t t) {
    const ZoneTable* tb = g_table.load(std::memory_order_acquire);
    if (tb == nullptr || tb->top == 0) return nullptr;
    return t <= tb->knownEnd ? tb : extendedTo(t);
}

// The entries of the regimes within a day of t, found for it alone: for
// seconds past what the table may hold. 0 when none could be found.
int nearEntries(time_t t, ContLoctZoneEntry* near) {
    if (t_building || t < kLowSentinel + kNear || t > kHighSentinel - kNear) return 0;
    int n = 0;
    time_t lastCur = 0;
    t_building = true;
    int r = collectContloct(t - kNear, 0, t + kNear, &lastCur, [&](const ContLoctZoneEntry& e) {
        if (n == kNearEntries) return false;
        near[n++] = e;
        return true;
    });
    t_building = false;
    if (r == -1 || n == 0) return 0;
    near[n - 1].end = kHighSentinel;
    return n;
}

// The continuous second of tv in entry i (the stretching of the rule); false
// when it does not fit a time_t.
bool continuousSecond(const ContLoctZoneEntry* e, int top, int i, time_t tv, time_t* local) {
    if (__builtin_sub_overflow(tv, e[i].offset, local)) return false;
    // Only a growing offset (the clock set back) stretches: half speed from
    // delta before the switch to delta after it.
    if (e[i].start != kLowSentinel) {
        int64_t delta = e[i].offset - e[i - 1].offset;
        if (tv < e[i].start + delta) *local = *local + (e[i].start - e[i].offset + delta - *local) / 2;
    }
    if (i + 1 < top) {
        int64_t delta = e[i + 1].offset - e[i].offset;
        if (tv > e[i].end - delta) *local = *local - (*local - (e[i].end - e[i].offset - delta)) / 2;
    }
    return true;
}

// The inverse: the first of the real seconds that show what T shows on the wall clock.
time_t inverseSecond(const ContLoctZoneEntry* e, int top, int i, time_t T) {
    if (e[i].start != kLowSentinel) {
        int64_t delta = e[i].offset - e[i - 1].offset;
        if (e[i].start <= T && T < e[i].start + delta) T = e[i].start + 2 * (T - e[i].start) - delta;
    }
    if (i + 1 < top) {
        int64_t delta = e[i + 1].offset - e[i].offset;
        if (e[i].end - delta < T && T <= e[i].end) T = 2 * T - e[i + 1].start + delta;
    }
    return T;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Leap years among the years 1 .. y of the Gregorian calendar (negative y counts backwards).
int64_t leapsThrough(int64_t y) { return floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400); }

}  // namespace

namespace vun_contloct {

struct tm* localBreakdown(const time_t* t, struct tm* result) {
    ContLoctBreakdownFn fn = g_breakdown.load(std::memory_order_acquire);
    return fn != nullptr ? fn(t, result) : localtime_r(t, result);
}

int dispatchMode() {
    int mode = g_ppBuffer.load(std::memory_order_acquire);
    if (mode == 0) {
        mode = getPPContTime();
        g_ppBuffer.store(mode, std::memory_order_release);
    }
    return mode;
}

}  // namespace vun_contloct

void ContLoctSetBreakdownHook(ContLoctBreakdownFn fn) { g_breakdown.store(fn, std::memory_order_release); }
void ContLoctSetReallocHook(ContLoctReallocFn fn) { g_realloc.store(fn, std::memory_order_release); }

void ContLoctRegisterTrace(ContLoctTrcFn fn, FILE* stream) {
    g_tf.store(stream, std::memory_order_release);
    g_trc.store(fn, std::memory_order_release);
}

void ContLoctSetTraceLevel(int level) { g_traceLevel.store(level, std::memory_order_relaxed); }

int ContLoctSetParam(const VUN_UTF16* /*name*/, const VUN_UTF16* value) {
    if (value == nullptr || strncmpU16(value, u"on", 2) == 0) {
        g_ppCurrent.store(1);
        modeLine(u"contloctime: use default implementation.\n");
        return 0;
    }
    if (strncmpU16(value, u"off", 3) == 0) {
        g_ppCurrent.store(3);
        modeLine(u"contloctime: use native implementation.\n");
        return 0;
    }
    if (strncmpU16(value, u"old", 3) == 0) {
        g_ppCurrent.store(2);
        modeLine(u"contloctime: use old implementation.\n");
        return 0;
    }
    g_ppCurrent.store(1);
    return 1;
}

int getPPContTime() {
    int cur = g_ppCurrent.load();
    if (cur != 0) return cur;
    ContLoctParamFn gp = g_gparam.load(std::memory_order_acquire);
    ContLoctSetParam(kParamName, gp != nullptr ? gp(kParamName) : nullptr);
    return g_ppCurrent.load();
}

VUN_UTF16* ContLoctGetParam(const VUN_UTF16* /*name*/, const VUN_UTF16* /*value*/) {
    thread_local VUN_UTF16 buf[1024];
    int mode = g_ppCurrent.load();
    sprintf_sU16(buf, 1024, u"%s", mode == 2 ? u"old" : mode == 3 ? u"off" : u"on");
    return buf;
}

int ContLoctTestParam(const VUN_UTF16* /*name*/, const VUN_UTF16* /*value*/) { return 0; }

struct tm* ContLoct_Init(ContLoctParamFn lookup) {
    g_gparam.store(lookup, std::memory_order_release);
    g_ppCurrent.store(0);
    g_ppBuffer.store(0);
    time_t now = time(nullptr);
    return localtime_cont(&now);
}

long ContLoctTmDiff(const struct tm* a, const struct tm* b, const void* /*unused*/) {
    if (a->tm_year < b->tm_year) return -ContLoctTmDiff(b, a, nullptr);
    int64_t ya = static_cast<int64_t>(a->tm_year) + 1900;
    int64_t yb = static_cast<int64_t>(b->tm_year) + 1900;
    int64_t days = (ya - yb) * 365 + leapsThrough(ya - 1) - leapsThrough(yb - 1);
    days += a->tm_yday - b->tm_yday;
    int64_t hours = days * 24 + (a->tm_hour - b->tm_hour);
    int64_t minutes = hours * 60 + (a->tm_min - b->tm_min);
    return static_cast<long>(minutes * 60 + (a->tm_sec - b->tm_sec));
}

VUN_UTF16* ContLoctGetAscTime(const struct tm* tm, VUN_UTF16* buf) {
    if (buf == nullptr) return nullptr;
    if (tm == nullptr) {
        sprintf_sU16(buf, kAscTimeUnits, u"NULL");
    } else {
        sprintf_sU16(buf, kAscTimeUnits, u"%02d.%02d.%4d  %02d:%02d:%02d %s", tm->tm_mday, tm->tm_mon + 1,
                     tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec,
                     tm->tm_isdst < 0   ? u"dst not def"
                     : tm->tm_isdst > 0 ? u"dst"
                                        : u"non dst");
    }
    return buf;
}

int ContLoctGetNextSwitch(time_t t, time_t* next) {
    return nextSwitchBefore(t, next, time(nullptr) + kHorizonAhead);
}

namespace {

int nextSwitchBefore(time_t t, time_t* next, time_t horizon) {
    *next = 0;
    struct tm ref;
    if (vun_contloct::localBreakdown(&t, &ref) == nullptr) {
        if (t >= 0) return -1;
        t = 0;
        if (vun_contloct::localBreakdown(&t, &ref) == nullptr) return -1;
        traceContloct(traceLevel() >= 2, u"ContLoctGetNextSwitch: no time stamps before 1.1.1970 possible\n");
    }
    int flag0 = ref.tm_isdst;
    traceContloct(traceLevel() == 3, u"ContLoctGetNextSwitch: isDst = %d\n", flag0);

    time_t probe = t;
    time_t lo = 0;
    time_t hi = 0;
    struct tm loLocal;
    bool changed = false;
    while (probe < horizon) {
        probe += kProbeStep;
        struct tm p;
        if (vun_contloct::localBreakdown(&probe, &p) == nullptr) return -1;
        if (!sameRegime(probe, p, t, ref)) {
            lo = probe - kProbeStep;
            if (vun_contloct::localBreakdown(&lo, &loLocal) == nullptr) return -1;
            hi = probe;
            changed = true;
            break;
        }
    }
    if (!changed) {
        traceContloct(traceLevel() >= 2, u"ContLoctGetNextSwitch: did not find next DST switch\n");
        *next = kHighSentinel;
        return flag0 > 0 ? 1 : 0;
    }
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        struct tm m;
        if (vun_contloct::localBreakdown(&mid, &m) == nullptr) return -1;
        if (sameRegime(mid, m, lo, loLocal)) {
            lo = mid;
            loLocal = m;
        } else {
            hi = mid;
        }
    }
    *next = lo;
    if (traceLevel() >= 2 && traceWanted()) {
        struct tm u;
        long offset = utcBreakdown(&lo, &u) != nullptr ? ContLoctTmDiff(&u, &loLocal, nullptr) : 0;
        traceContloct(true,
                      u"ContLoctGetNextSwitch: next switch: %s, isDst=%d, offset=%ld, time table index %d\n",
                      TimeText(hi, false).units, flag0, offset, g_building.top);
    }
    return flag0;
}

}  // namespace

void ContLoctCreateTimeTable(time_t start) {
    if (t_building) return;
    std::call_once(g_buildOnce, [&] {
        t_building = true;
        createInto(g_building, start);
        g_table.store(&g_building, std::memory_order_release);
        t_building = false;
    });
}

const ContLoctZoneEntry* ContLoctGetZoneMap(int* top, int* size) {
    const ZoneTable* tb = g_table.load(std::memory_order_acquire);
    if (top != nullptr) *top = tb != nullptr ? tb->top : 0;
    if (size != nullptr) *size = tb != nullptr ? tb->size : kStaticEntries;
    return tb != nullptr ? tb->entries : nullptr;
}

int ContLoctGetTimezoneIndex(time_t t) { return indexIn(tableFor(t), t); }

struct tm* ContLoctLocaltimeCont_R(const time_t* t, struct tm* result) {
    if (!ensureTable()) return nullptr;
    if (result == nullptr) {
        traceContloct(traceLevel() >= 1, u"%s: result pointer is NULL", u"ContLoctLocaltimeCont_R");
        return nullptr;
    }
    if (t == nullptr) {
        memset(result, 0, sizeof *result);
        return result;
    }
    const time_t tv = *t;
    const ZoneTable* tb = publishedTable();
    const ContLoctZoneEntry* e = nullptr;
    int top = 0;
    int i = -1;
    ContLoctZoneEntry near[kNearEntries];
    if (tb != nullptr && tv > tb->knownEnd) tb = extendedTo(tv);
    if (tb != nullptr) {
        e = tb->entries;
        top = tb->top;
        i = indexIn(tb, tv);
    } else if (publishedTable() != nullptr) {
        // Past what the table may hold: the same rule over the regimes near tv.
        top = nearEntries(tv, near);
        if (top == 0) return vun_contloct::localBreakdown(&tv, result);
        e = near;
        i = indexInEntries(near, top, tv);
    }
    time_t local = tv;
    int flag = 0;
    long gmtoff = 0;
    if (i == -1) {
        if (g_noTableEvents.fetch_add(1, std::memory_order_relaxed) % 40 == 0) {
            traceContloct(traceLevel() >= 1,
                          u"ContLoctLocaltimeCont_R: No time zone information, switch to UTC\n");
        }
    } else {
        if (!continuousSecond(e, top, i, tv, &local)) return nullptr;
        flag = e[i].isdst;
        gmtoff = static_cast<long>(-e[i].offset);
    }
    if (utcBreakdown(&local, result) == nullptr) return nullptr;
    result->tm_isdst = flag;
    result->tm_gmtoff = gmtoff;
    if (traceLevel() >= 2 && traceWanted()) {
        traceContloct(true, u"Time: %ld, UTC %s - local continous %s - local native %s\n",
                      static_cast<long>(tv), TimeText(tv, false).units, TimeText(result).units,
                      TimeText(tv, true).units);
    }
    return result;
}

struct tm* ContLoctLocaltimeCont(const time_t* t) {
    thread_local struct tm record;
    return ContLoctLocaltimeCont_R(t, &record);
}

time_t ContLoctMktime(struct tm* tm) {
    time_t T = mktime(tm);
    const ZoneTable* tb = tableFor(T);
    int i = indexIn(tb, T);
    if (i != -1) {
        T = inverseSecond(tb->entries, tb->top, i, T);
    } else if (ContLoctZoneEntry near[kNearEntries]; publishedTable() != nullptr && T != -1) {
        // Past what the table may hold: the regimes near T, as the conversion takes them.
        const int top = nearEntries(T, near);
        i = top > 0 ? indexInEntries(near, top, T) : -1;
        if (i != -1) T = inverseSecond(near, top, i, T);
    }
    if (i == -1) traceContloct(traceLevel() >= 2, u"ContLoctMktime: No time zone information\n");
    if (traceLevel() >= 2 && traceWanted()) {
        struct tm back;
        struct tm* r = ContLoctLocaltimeCont_R(&T, &back);
        traceContloct(true, u"mktime: %ld,  input %s - reverse check %s\n", static_cast<long>(T),
                      TimeText(tm).units, TimeText(r).units);
    }
    return T;
}

long ContLoctGetTimeZoneOffset(time_t t) {
    if (t == 0) t = time(nullptr);
    if (vun_contloct::dispatchMode() == 1) {
        ensureTable();
        const ZoneTable* tb = tableFor(t);
        int i = indexIn(tb, t);
        if (i >= 0) return static_cast<long>(tb->entries[i].offset);
    }
    struct tm local;
    return vun_contloct::localBreakdown(&t, &local) != nullptr ? -local.tm_gmtoff : 0;
}

struct tm* localtime_cont(const time_t* t) {
    switch (vun_contloct::dispatchMode()) {
        case 1:
            return ContLoctLocaltimeCont(t);
        case 2:
            return localtime_cont_old(t);
        default: {
            // glibc's localtime shares one record between all threads.
            thread_local struct tm record;
            return t != nullptr ? localtime_r(t, &record) : nullptr;
        }
    }
}

struct tm* localtime_cont_r(const time_t* t, struct tm* result) {
    switch (vun_contloct::dispatchMode()) {
        case 1:
            return ContLoctLocaltimeCont_R(t, result);
        case 2:
            return localtime_cont_r_old(t, result);
        default:
            return t != nullptr && result != nullptr ? localtime_r(t, result) : nullptr;
    }
}

time_t mktime_cont(struct tm* tm) {
    switch (vun_contloct::dispatchMode()) {
        case 1:
            return ContLoctMktime(tm);
        case 2:
            return mktime_cont_old(tm);
        default:
            return mktime(tm);
    }
}

VUN_UTF16* ctime_cont_r(const time_t* t, VUN_UTF16* buf) {
    struct tm local;
    if (localtime_cont_r(t, &local) == nullptr) return nullptr;
    return asctime_rU16(&local, buf);
}

VUN_UTF16* ctime_cont(const time_t* t) {
    // One buffer per thread: a process-wide one is a race between Java threads.
    thread_local VUN_UTF16 text[kCtimeUnits];
    return ctime_cont_r(t, text);
}
