// The group cache: 32 groups keyed by message server, group, vhost and kind,
// their ages on a monotonic clock, the choice of a slot for a group read
// again, and dropping entries.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lg/lg_internal.h"
#include "names/names.h"
#include "ni/api/ni_calls.h"
#include "ni/route/route.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16ostext.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

namespace {
// Holds the answers of earlier logon-group reads and tells whether one may still be used.
// LgIServiceNumber yields the servno and viaRouter that LgIFindEntry compares, LgIRereadReason
// judges an entry, and LgIGetEntry picks a slot for a new answer, emptying one if need be. Slots
// are emptied through LgIGroupFree, which zeroes them, so in_use 0 means free. The ages compared
// are in seconds on the clock of LgINow. LgGroupReread and LgGroupFree take LgLock; the LgI
// functions here work on the array without taking it.
const VUN_UTF16 kGroupCacheFile[] = u"group_cache.cpp";

LG_LIST lglist[LG_CACHE_SIZE];
std::atomic<int64_t> clock_offset{0};

// Far above any time_reread (at most 32767 s): a first_read of 0 has passed.
constexpr int64_t kClockStart = int64_t{1} << 32;

bool IsRouteString(const VUN_UTF16* mshost) {
    return strlenU16(mshost) > 3 && strncmpU16(mshost, u"/H/", 3) == 0;
}

bool SameText(const VUN_UTF16* a, const VUN_UTF16* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmpU16(a, b) == 0;
}
}  // namespace

int64_t LgINow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return kClockStart + ts.tv_sec + clock_offset.load();
}

void LgIAdvanceClockForTest(int64_t seconds) { clock_offset.fetch_add(seconds); }

LG_LIST* LgICache() { return lglist; }

int LgIServiceNumber(const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t* servno, bool* viaRouter) {
    *viaRouter = IsRouteString(mshost);
    if (*viaRouter) {
        // Only traced and kept for the free by service; the entry's key is the text.
        unsigned sum = 0;
        // The order of the characters is lost in the sum: 3600 and 6300 give the same number. That
        // is why LgIFindEntry also compares the msserv text for routed hosts.
        for (const VUN_UTF16* p = msserv; *p != 0; ++p) sum += UcToA7(*p) & 0x7F;
        *servno = static_cast<uint16_t>(sum);
        MsTrc(2, u"%s: connect via router use internal servno=%d\n", u"LgIGroupX", *servno);
        return 0;
    }
    const int rc = NiServToNo(msserv, servno);
    if (rc == 0) return 0;
    last_nirc.store(rc);
    NiErrSet(rc);
    MsTrcErrAt(kGroupCacheFile, __LINE__, u"%s: NiServToNo(%s) failed, (rc=%s)", u"LgIGroupX", msserv,
               NiErrStr(rc));
    return LGENILAYER;
}

int LgIFindEntry(const VUN_UTF16* mshost, const VUN_UTF16* msserv, uint16_t servno, bool viaRouter,
                 const VUN_UTF16* group, int vhost, int kind) {
    for (int i = 0; i < LG_CACHE_SIZE; ++i) {
        const LG_LIST& e = lglist[i];
        if (!e.in_use || e.servno != servno || e.vhost != vhost || e.kind != kind) continue;
        if (strncmpU16(e.group, group, LG_GROUP_LEN - 1) != 0 || !SameText(e.mshost, mshost)) continue;
        if (viaRouter && !SameText(e.msserv, msserv)) continue;
        return i;
    }
    return -1;
}

// Gives the reason for reading again, or 0 if the entry still serves; the first that applies wins.
// An entry first read at 100 with a time_reread of 60 passes the age test up to and including 160
// and gives 2 from 161 on.
int LgIRereadReason(const LG_LIST* e, int64_t now) {
    if (e->kind == 1) return 1;
    if (e->first_read + e->time_reread < now) return 2;
    if (e->logons_left <= 0) return 3;
    return 0;
}

int LgIGroupCacheTimeIsExpired(int idx, int64_t now) {
    const LG_LIST& e = lglist[idx];
    const int timeout = lg_lb_cache_timeout.load();
    // The timeout is in thousandths of a second and is cut to whole seconds: 5500 counts as 5, so
    // an entry outdated since 100 is kept at 105 and freed at 106.
    if (e.outdated_since != 0 && e.outdated_since + timeout / 1000 < now) {
        MsTrc(2, u"cache timeout of %d secs expired\n", timeout);
        LgIGroupFree(idx);
        return -1;
    }
    return idx;
}

int LgIGroupSetOutdated(int idx, int64_t now) {
    // Keeps the first time: later calls must not move it, or the timeout above would start again
    // each time.
    if (lglist[idx].outdated_since == 0) lglist[idx].outdated_since = now;
    return 0;
}

// Returns the index of an empty slot other than keep: a free one, else an expired one, else the
// one with the oldest last_read. The slot is not marked in_use here, so until the caller does that
// the same index can be returned again. A keep of -1 excludes none.
int LgIGetEntry(int64_t now, int keep) {
    static const VUN_UTF16 who[] = u"LgIGetEntry";
    for (int i = 0; i < LG_CACHE_SIZE; ++i) {
        if (!lglist[i].in_use && i != keep) {
            MsTrc(2, u"%s: return free index %d\n", who, i);
            return i;
        }
    }
    int idx = -1;
    const VUN_UTF16* why = u"expired";
    for (int i = 0; i < LG_CACHE_SIZE && idx < 0; ++i)
        if (i != keep && lglist[i].first_read + lglist[i].time_reread < now) idx = i;
    if (idx < 0) {
        // The oldest answer; on equal times the later slot.
        why = u"longest unused";
        for (int i = 0; i < LG_CACHE_SIZE; ++i) {
            if (i == keep) continue;
            // The first candidate is taken without a comparison. With last_read 50, 40, 40 the
            // loop ends on the third slot.
            if (idx < 0 || lglist[i].last_read <= lglist[idx].last_read) idx = i;
        }
    }
    const LG_LIST& e = lglist[idx];
    if (MsTrcOn(2)) {
        VUN_UTF16 host[LG_SHOWN_HOST_LEN];
        MsTrc(2, u"%s: return index %d (prev=%s/%d/%s) (%s)\n", who, idx, LgIShownHost(e.mshost, host),
              e.servno, e.group, why);
    }
    LgIGroupFree(idx);
    return idx;
}

int LgIGroupFree(int idx) {
    LG_LIST& e = lglist[idx];
    if (MsTrcOn(2)) {
        VUN_UTF16 host[LG_SHOWN_HOST_LEN];
        MsTrc(2, u"%s: freeing index %d (%s/%d/%s)\n", u"LgIGroupFree", idx, LgIShownHost(e.mshost, host),
              e.servno, e.group);
    }
    std::free(e.mshost);
    std::free(e.msserv);
    std::free(e.aslist);
    std::free(e.fqn_host);
    // Zeroing clears in_use and the four freed pointers, so a second call for the slot passes only
    // nulls to free.
    std::memset(&e, 0, sizeof e);
    return 0;
}

const VUN_UTF16* LgIShownHost(const VUN_UTF16* mshost, VUN_UTF16* buffer) {
    if (mshost == nullptr) return u"";
    if (NiSecStr2(mshost, buffer, LG_SHOWN_HOST_LEN) != 0) buffer[0] = 0;
    return buffer;
}

VUN_UTF16* LgITimeText(time_t wall, VUN_UTF16* buffer) {
    buffer[0] = 0;
    ctime_rU16(&wall, buffer);
    if (const size_t n = strlenU16(buffer); n > 0 && buffer[n - 1] == u'\n') buffer[n - 1] = 0;
    return buffer;
}

VUN_UTF16* LgIDec2Dual(uint32_t value, VUN_UTF16* buffer) {
    // Bit 0 goes to the last place, so 5 gives 29 zeros and then 101. The buffer needs 33 units
    // with the end mark.
    for (int i = 0; i < 32; ++i) buffer[31 - i] = (value >> i) & 1U ? u'1' : u'0';
    buffer[32] = 0;
    return buffer;
}

// buf needs 21 units: the longest name, WEIGHTED_ROUND_ROBIN, has 20, and the end mark follows.
// 202 is tested before the range 201 to 255 that also contains it; a type outside 0 to 255, such
// as 300, comes back as its digits.
const VUN_UTF16* LgGetFavType(int type, VUN_UTF16* buf) {
    if (buf == nullptr) return u"";
    if (type >= 0 && type <= 100)
        strcpyU16(buf, u"BEST");
    else if (type >= 101 && type <= 200)
        strcpyU16(buf, u"RANDOM");
    else if (type == 202)
        strcpyU16(buf, u"WEIGHTED_ROUND_ROBIN");
    else if (type >= 201 && type <= 255)
        strcpyU16(buf, u"ROUND_ROBIN");
    else
        snprintfU16(buf, 21, u"%d", type);
    return buf;
}

int LgGroupReread() {
    LgLock lock(u"LgGroupReread");
    if (lock.rc() != 0) return lock.rc();
    MsTrc(2, u"%s: reread forced\n", u"LgGroupReread");
    for (int i = 0; i < LG_CACHE_SIZE; ++i)
        if (lglist[i].in_use) LgIGroupFree(i);
    return lock.Release();
}

int LgGroupFree(const VUN_UTF16* mshost, const VUN_UTF16* msserv, const VUN_UTF16* group) {
    static const VUN_UTF16 who[] = u"LgGroupFree";
    if (group == nullptr) return LgIArgFail(kGroupCacheFile, __LINE__, who, u"group = NULL");
    uint16_t servno = 0;
    if (msserv != nullptr) {
        if (const int rc = NiServToNo(msserv, &servno); rc != 0) {
            MsTrcErrAt(kGroupCacheFile, __LINE__, u"%s: NiServToNo(%s) failed, (rc=%s)", who, msserv,
                       NiErrStr(rc));
            return LGEINVAL;
        }
    }
    LgLock lock(who);
    if (lock.rc() != 0) return lock.rc();
    if (MsTrcOn(2)) {
        VUN_UTF16 host[LG_SHOWN_HOST_LEN];
        MsTrc(2, u"%s: free memory for entry=%s/%s/%s\n", who,
              mshost != nullptr ? LgIShownHost(mshost, host) : u"*", msserv != nullptr ? msserv : u"*",
              group);
    }
    // A null mshost or msserv matches any entry, and vhost and kind are not compared; the loop
    // ends with the first match in slot order.
    for (int i = 0; i < LG_CACHE_SIZE; ++i) {
        const LG_LIST& e = lglist[i];
        if (!e.in_use || strncmpU16(e.group, group, LG_GROUP_LEN - 1) != 0) continue;
        if (mshost != nullptr && !SameText(e.mshost, mshost)) continue;
        if (msserv != nullptr && e.servno != servno) continue;
        LgIGroupFree(i);
        break;
    }
    return lock.Release();
}
