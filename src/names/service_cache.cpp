// Service-name cache: names and ports with life times, the well-known
// "vundp"/"vungw" names computed by the NI core's rules when the system has none.
#include <arpa/inet.h>

#include <cstring>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "ni/ni.h"
#include "ni/traffic_control.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

using namespace vun::names;

namespace {

constexpr const VUN_UTF16* kServiceCacheMod = u"base/ni/nixxsl";

// Cuts the name to size - 1 units and then ends it, so a size of 4 turns "vungw" into "vun". size
// must be at least 1, as the terminator is written in every case.
void copyServiceName(VUN_UTF16* dst, const VUN_UTF16* src, unsigned size) {
    unsigned i = 0;
    for (; i + 1 < size && src[i] != 0; ++i) dst[i] = src[i];
    dst[i] = 0;
}

}  // namespace

NISIMPL_LINEAR::~NISIMPL_LINEAR() { deallocate(); }

// An empty table is the cache's off state: scans find nothing and store returns at once. The life
// times stay, which setIndexSize relies on.
int NISIMPL_LINEAR::deallocate() {
    std::lock_guard<std::mutex> g(mutex_);
    entries_ = 0;
    table_ = {};
    next_ = 0;
    return 0;
}

unsigned NISIMPL_LINEAR::nextSlot() {
    std::lock_guard<std::mutex> g(mutex_);
    return next_;
}

// Works only on an empty table; an allocated one must go through deallocate first, or the call
// ends with NIECALL and changes nothing.
int NISIMPL_LINEAR::init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName,
                         unsigned ttlUnknownPort) {
    static constexpr const VUN_UTF16* pFuncName = u"NiSrvLInit";
    std::unique_lock<std::mutex> g(mutex_);
    if (!table_.empty()) {
        g.unlock();
        errorLine(kServiceCacheMod, __LINE__, nullptr, u"%s: already initialized)\n", pFuncName);
        return niError(kServiceCacheMod, __LINE__, NIECALL, nullptr, 0, u"%s: already initialized",
                       pFuncName);
    }
    next_ = 0;
    ttlValid_ = ttlValid;
    ttlUnknownName_ = ttlUnknownName;
    ttlUnknownPort_ = ttlUnknownPort;
    entries_ = 0;
    if (entries == 0) {
        g.unlock();
        traceLine(2, u"%s: disable serv bufs\n", pFuncName);
        return 0;
    }
    if (!makeTable(table_, entries)) {
        // Nothing half-made stays: the cache is off.
        g.unlock();
        return tableAllocFailed(kServiceCacheMod, __LINE__, pFuncName,
                                static_cast<unsigned long long>(entries) * sizeof(SERVBUF), entries);
    }
    // The count is published only once the table exists.
    entries_ = entries;
    g.unlock();
    traceLine(2, u"%s: alloc serv bufs (%d entries)\n", pFuncName, static_cast<int>(entries));
    return 0;
}

int NISIMPL_LINEAR::setIndexSize(unsigned entries) {
    static constexpr const VUN_UTF16* pFuncName = u"NiSrvLSetIndexSize";
    // Must come before init, which refuses an existing table. All cached entries are lost, and a
    // lookup running between the two calls finds an empty table.
    deallocate();
    int rc = init(entries, ttlValid_, ttlUnknownName_, ttlUnknownPort_);
    if (rc != 0) errorLine(kServiceCacheMod, __LINE__, nullptr, u"%s: init failed (rc=%d)\n", pFuncName, rc);
    return rc;
}

int NISIMPL_LINEAR::flush() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (auto& e : table_) e.status = 0;
        next_ = 0;
    }
    traceLine(2, u"%s: service cache flushed\n", u"NiSrvLFlush");
    lastFlush_ = static_cast<time_t>(nowSeconds());
    return 0;
}

// Saves an answer under the mutex: status 4 is a valid pair, 2 an unknown name, 1 an unknown port
// with name null. life is in seconds: stored at 1000 with life 300, the entry gets expiry 1300 and
// still counts at 1300 but not at 1301.
void NISIMPL_LINEAR::store(int remembered, const VUN_UTF16* name, uint16_t port, unsigned status,
                           int64_t life, const VUN_UTF16* fn) {
    std::lock_guard<std::mutex> g(mutex_);
    if (table_.empty()) return;
    int64_t now = nowSeconds();
    auto fill = [&](SERVBUF& e) {
        e.status = static_cast<unsigned char>(status);
        // With a null name the slot keeps its earlier name, which is why readers must check for
        // status 1 before using it.
        if (name != nullptr) copyServiceName(e.name, name, NI_MAX_SERVNAME_LEN);
        e.port = port;
        e.expiry = now + life;
    };
    // A remembered slot is reused only while it still holds this entry.
    if (remembered >= 0 && static_cast<unsigned>(remembered) < next_) {
        SERVBUF& e = table_[remembered];
        // The mutex was free during the system lookup, so the slot may have been flushed, refilled
        // or moved meanwhile. With a name the name decides, without one the port does.
        bool same =
            name != nullptr ? e.status != 0 && strcmpU16(e.name, name) == 0 : e.status != 0 && e.port == port;
        if (same) {
            fill(e);
            return;
        }
    }
    if (next_ >= table_.size()) next_ = 0;
    fill(table_[next_]);
    // Filling the last slot frees the whole table, the new entry included: with 3 slots the third
    // append raises next_ to 3, all are cleared and next_ restarts at 0. The lookup still returns
    // the answer from its own variables.
    if (++next_ >= table_.size()) {
        for (auto& e : table_) e.status = 0;
        next_ = 0;
        traceLine(2, u"%s: servbuf overflow\n", fn);
    }
}

// Tries the cache, then the system, then the calculated port, and sets *port, in network order,
// only on success. NoBuf passes the cache by, CacheOnly stops after the scan, and Cached also
// stores the outcome.
int NISIMPL_LINEAR::getServNo(const VUN_UTF16* name, unsigned short* port, NiLookupMode mode,
                              NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiSrvLGetServNo";
    unsigned len = strnlenU16(name, 1u << 20);
    bool fits = true;
    // A name of NI_MAX_SERVNAME_LEN units or more would be cut in a slot and could then stand for
    // a different name, so it skips both scan and store but is still looked up outside CacheOnly
    // mode.
    if (mode != NiLookupMode::NoBuf && len >= NI_MAX_SERVNAME_LEN) {
        warnLine(kServiceCacheMod, __LINE__, u"%s: service name '%s' too long for buffer (%d>=%d)\n",
                 pFuncName, name, static_cast<int>(len), static_cast<int>(NI_MAX_SERVNAME_LEN));
        if (mode == NiLookupMode::CacheOnly)
            return niError(kServiceCacheMod, __LINE__, NIESERV_UNKNOWN, name, 0,
                           u"%s: service name too long for buffer", pFuncName);
        fits = false;
    }
    int remembered = -1;
    if (mode != NiLookupMode::NoBuf && fits) {
        std::unique_lock<std::mutex> g(mutex_);
        int64_t now = nowSeconds();
        // Stops at the first free slot, so used slots have to stay packed from 0 upwards; store
        // appends at next_ and cacheCleanup closes holes to keep that so.
        for (unsigned i = 0; i < table_.size() && i < next_ && table_[i].status != 0; ++i) {
            SERVBUF& e = table_[i];
            if (e.status == 1 || strcmpU16(e.name, name) != 0) continue;
            traceLine(2, u"%s: found service name '%s' in cache\n", pFuncName, name);
            if (e.expiry < now) {
                traceLine(2, u"%s: retrying to get port number for '%s'\n", pFuncName, name);
                remembered = static_cast<int>(i);
                break;
            }
            if (e.status == 2) {
                g.unlock();
                return niError(kServiceCacheMod, __LINE__, NIESERV_UNKNOWN, name, 0,
                               u"%s: service name cached as unknown", pFuncName);
            }
            *port = e.port;
            return 0;
        }
        g.unlock();
        if (mode == NiLookupMode::CacheOnly)
            return niError(kServiceCacheMod, __LINE__, NIESERV_UNKNOWN, name, 0,
                           u"%s: service name not cached", pFuncName);
    }
    uint16_t calculated = 0;
    // Worked out before the system is asked, since haveCalc turns off the failure report: with a
    // fallback at hand a miss is no error. The system's answer still wins if there is one.
    bool haveCalc = ni_params.autoResolvePorts != 0 && NiIVunServNameCheck(name) &&
                    NiIGetCalcNetServNoForServName(name, &calculated);
    uint16_t found = 0;
    int rc =
        timedLookup(pFuncName, name, true, [&] { return resolver().servByName(name, &found, !haveCalc); });
    bool known = rc == 0;
    if (known) {
        traceLine(2, u"%s: got service name '%s' from operating system\n", pFuncName, name);
    } else {
        traceLine(2, u"%s: service name '%s' not found by operating system\n", pFuncName, name);
        if (haveCalc) {
            traceLine(2, u"%s: calculate port no %u\n", pFuncName, static_cast<unsigned>(ntohs(calculated)));
            found = calculated;
            known = true;
        }
    }
    // store tests the table again under the mutex, as it may be gone by now. A calculated port is
    // stored like a found one, so while cached it answers in place of the system.
    if (mode == NiLookupMode::Cached && fits && entries_ != 0) {
        if (known) {
            store(remembered, name, found, 4, ttlValid_, pFuncName);
        } else if (ttlUnknownName_ != 0 && definiteServiceFailure(rc)) {
            // Only a definite NIESERV_UNKNOWN is remembered; after another error the next call
            // asks the system again. A life time of 0 turns this off.
            store(remembered, name, 0, 2, ttlUnknownName_, pFuncName);
        }
    }
    if (!known) return NIESERV_UNKNOWN;
    *port = found;
    return 0;
}

int NISIMPL_LINEAR::getServName(uint16_t port, VUN_UTF16* buffer, unsigned bufferLen, NiLookupMode mode,
                                NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiSrvLGetServName";
    VUN_UTF16 portText[8];
    snprintf_sU16(portText, 8, u"%u", static_cast<unsigned>(ntohs(port)));
    int remembered = -1;
    if (mode != NiLookupMode::NoBuf) {
        std::unique_lock<std::mutex> g(mutex_);
        int64_t now = nowSeconds();
        for (unsigned i = 0; i < table_.size() && i < next_ && table_[i].status != 0; ++i) {
            SERVBUF& e = table_[i];
            // Unknown names are stored with port 0, so without the status test a query for port 0
            // would match them.
            if (e.status == 2 || e.port != port) continue;
            traceLine(2, u"%s: found port number %s in cache\n", pFuncName, portText);
            if (e.expiry < now) {
                traceLine(2, u"%s: retrying to get service name for '%s'\n", pFuncName, portText);
                remembered = static_cast<int>(i);
                break;
            }
            if (e.status == 1) {
                g.unlock();
                return niError(kServiceCacheMod, __LINE__, NIESERV_UNKNOWN, portText, 0,
                               u"%s: service '%s' cached as unknown", pFuncName, portText);
            }
            // Copied out under the mutex, because the slot may be overwritten once it is released;
            // copyName then traces or records errors without holding it.
            VUN_UTF16 name[NI_MAX_SERVNAME_LEN];
            strcpyU16(name, e.name);
            g.unlock();
            return copyName(kServiceCacheMod, __LINE__, pFuncName, name, buffer, bufferLen);
        }
        g.unlock();
        if (mode == NiLookupMode::CacheOnly) return NIESERV_UNKNOWN;
    }
    VUN_UTF16 calculated[NI_MAX_SERVNAME_LEN];
    bool haveCalc = ni_params.autoResolvePorts != 0 && NiIVunNetServNoCheck(port) &&
                    NiIGetCalcServNameForNetServNo(port, calculated, NI_MAX_SERVNAME_LEN);
    VUN_UTF16 name[NI_MAX_SERVNAME_LEN] = {};
    int rc = timedLookup(pFuncName, portText, false,
                         [&] { return resolver().servByPort(port, name, NI_MAX_SERVNAME_LEN, !haveCalc); });
    bool known = rc == 0;
    if (known) {
        traceLine(2, u"%s: got port %s from operating system\n", pFuncName, portText);
    } else {
        traceLine(2, u"%s: port %s not found by operating system\n", pFuncName, portText);
        if (haveCalc) {
            traceLine(2, u"%s: calculate service name %s\n", pFuncName, calculated);
            strcpyU16(name, calculated);
            known = true;
        }
    }
    if (mode == NiLookupMode::Cached && entries_ != 0) {
        if (known) {
            store(remembered, name, port, 4, ttlValid_, pFuncName);
        } else if (ttlUnknownPort_ != 0 && definiteServiceFailure(rc)) {
            store(remembered, nullptr, port, 1, ttlUnknownPort_, pFuncName);
        }
    }
    if (!known) return NIESERV_UNKNOWN;
    // Comes after the store, so in Cached mode an answer that ends in NIETOO_SMALL is kept all the
    // same and a retry with a larger buffer can find it.
    return copyName(kServiceCacheMod, __LINE__, pFuncName, name, buffer, bufferLen);
}

int NISIMPL_LINEAR::lockLineDump() {
    // The mutex stays held until unlockLineDump, across the dumpBufLine calls, which do not lock
    // themselves. The same thread must unlock it and must not call flush, getServNo or other
    // locking methods in between, since std::mutex is not recursive.
    mutex_.lock();
    cursor_ = 0;
    return 0;
}

int NISIMPL_LINEAR::unlockLineDump() {
    mutex_.unlock();
    return 0;
}

// The caller must hold mutex_. With next_ at 4, slots 0 to 3 used and slot 1 expired, slot 1 is
// freed, entry 3 moves into it and next_ becomes 3.
void NISIMPL_LINEAR::cacheCleanup(int64_t now) {
    compactSlots(
        table_, next_, [](auto& t, unsigned i) { return i < t.size() && t[i].status != 0; },
        [now](auto& t, unsigned i) { return t[i].expiry < now; },
        [](auto& t, unsigned i) { t[i].status = 0; });
}

int NISIMPL_LINEAR::dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) {
    static constexpr const VUN_UTF16* pFuncName = u"NiSrvLDumpBufLine";
    if (line != nullptr && size > 0) line[0] = 0;
    if (table_.empty()) return dumpDone(done);
    // Cleanup runs only ahead of the first line, since an entry moved below cursor_ later on would
    // be missing from the dump.
    if (cursor_ == 0) cacheCleanup(nowSeconds());
    while (cursor_ < table_.size() && table_[cursor_].status == 0) ++cursor_;
    if (cursor_ >= table_.size()) return dumpDone(done);
    const SERVBUF& e = table_[cursor_];
    VUN_UTF16 portText[8];
    if (e.status == 2) {
        strcpyU16(portText, NIHSIMPL::UNKNOWN_STR);
    } else {
        snprintf_sU16(portText, 8, u"%u", static_cast<unsigned>(ntohs(e.port)));
    }
    const VUN_UTF16* name = e.status == 1 ? NIHSIMPL::UNKNOWN_STR : e.name;
    const VUN_UTF16* status = e.status == 4 ? u"VALID" : u"UNKNOWN";
    VUN_UTF16 text[128];
    if (mode == 1) {
        snprintf_sU16(text, 128, u"%d%c%s%c%s%c%s%c", static_cast<int>(cursor_), SEPERATOR_CHAR, status,
                      SEPERATOR_CHAR, portText, SEPERATOR_CHAR, name, END_OF_LINE_CHAR);
    } else if (mode == 2) {
        snprintf_sU16(text, 128, u"%-4d%-7s %-11s %s%c", static_cast<int>(cursor_), status, portText, name,
                      END_OF_LINE_CHAR);
    } else {
        return NIEINVAL;
    }
    unsigned len = strlenU16(text);
    // len leaves out the terminator, so size must be at least len + 1. On failure cursor_ stays
    // put, and the next call offers the same entry again.
    if (line == nullptr || len >= size) {
        traceLine(1, u"%s: buffer too small (%d<%d;%d)\n", pFuncName, static_cast<int>(size),
                  static_cast<int>(len), static_cast<int>(cursor_));
        return niError(kServiceCacheMod, __LINE__, NIETOO_SMALL, nullptr, 0, u"%s: buffer too small",
                       pFuncName);
    }
    strcpyU16(line, text);
    ++cursor_;
    if (done != nullptr) *done = 0;
    return 0;
}
