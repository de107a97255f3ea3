// Host-name cache for IPv4 only.
#include <algorithm>
#include <cstring>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"

using namespace vun::names;

namespace {

// Keeps answers of host lookups in one flat table that is searched from the front, for IPv4
// addresses only. Used slots stand without gaps at the start, next_ is the slot for the next new
// answer, and a scan ends at the first slot with state 0. A lookup scans under mutex_, releases it
// while the resolver is asked, and takes it again to store the answer. Because the table can
// change in between, store checks a remembered slot before reusing it. init has to create the
// table first; without one, lookups go straight to the resolver.
constexpr const VUN_UTF16* kHostCacheV4Mod = u"base/ni/nixxhl";

// The table holds only the four IPv4 bytes; this puts them back into the 16-byte form that callers
// get.
NI_NODEADDR mapped(const unsigned char* v4) {
    NI_NODEADDR a = NI_ADDR_ANY_I4_INIT;
    memcpy(a.addr + 12, v4, 4);
    return a;
}

}  // namespace

NIHIMPL_LINEAR::~NIHIMPL_LINEAR() { deallocate(); }

// Leaves the object as before init: with entries_ at 0 the lookups bypass the cache, and with
// table_ empty init accepts a new size.
void NIHIMPL_LINEAR::deallocate() {
    std::lock_guard<std::mutex> g(mutex_);
    entries_ = 0;
    table_ = {};
    next_ = 0;
}

unsigned NIHIMPL_LINEAR::nextSlot() {
    std::lock_guard<std::mutex> g(mutex_);
    return next_;
}

// Picks the lifetime by the kind of answer. The unknown-name test is an exact comparison, the
// unknown-address test looks at one bit, and everything else uses the lifetime for valid entries.
// now comes from the caller, so one scan judges its slots by the same time.
bool NIHIMPL_LINEAR::expired(const HOSTBUF& e, int64_t now) const {
    unsigned ttl = e.state == STAT_UNKNOWN_NAME         ? ttlUnknownName_.load()
                   : (e.state & STAT_UNKNOWN_ADDR) != 0 ? ttlUnknownAddr_.load()
                                                        : ttlValid_.load();
    return outlived(e.stamp, now, ttl);
}

// Refuses to run while a table exists; deallocate has to come first. Zero entries is a valid
// request that sets the lifetimes and leaves the cache off.
int NIHIMPL_LINEAR::init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName,
                         unsigned ttlUnknownAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHLInit";
    std::unique_lock<std::mutex> g(mutex_);
    if (!table_.empty()) {
        // The mutex is released before reporting, here and in the other exits.
        g.unlock();
        return alreadyInitialized(kHostCacheV4Mod, __LINE__, pFuncName);
    }
    ttlValid_ = ttlValid;
    ttlUnknownName_ = ttlUnknownName;
    ttlUnknownAddr_ = ttlUnknownAddr;
    next_ = 0;
    entries_ = 0;
    if (entries == 0) {
        g.unlock();
        traceLine(2, u"%s: disable host buf\n", pFuncName);
        return 0;
    }
    if (!makeTable(table_, entries)) {
        // Nothing half-made stays: the cache is off.
        g.unlock();
        return tableAllocFailed(kHostCacheV4Mod, __LINE__, pFuncName,
                                static_cast<unsigned long long>(entries) * sizeof(HOSTBUF), entries);
    }
    // Set only once the table exists, because the lookups read entries_ without the mutex to
    // decide whether to use the cache.
    entries_ = entries;
    g.unlock();
    traceLine(2, u"%s: alloc host buf (%d entries)\n", pFuncName, static_cast<int>(entries));
    return 0;
}

// Stores an answer: into the outdated slot when it still holds the same
// name (or address), else at the next slot; the answer that fills the table
// empties it. The caller holds the mutex.
void NIHIMPL_LINEAR::store(int slot, const VUN_UTF16* name, const unsigned char* v4, unsigned state,
                           const VUN_UTF16* fn) {
    // The table may have been dropped while the resolver was being asked without the mutex.
    if (table_.empty()) return;
    if (slot >= 0) {
        HOSTBUF& e = table_[slot];
        // Other calls may have moved or replaced the slot since the scan. An answer that carries a
        // name is compared by name, an unknown address by its bytes; on a mismatch the answer is
        // treated as new.
        bool same = static_cast<unsigned>(slot) < next_ && e.state != 0 &&
                    (state & STAT_VALID_NAME || state == STAT_UNKNOWN_NAME ? strcmpU16(e.name, name) == 0
                                                                           : memcmp(e.addr, v4, 4) == 0);
        if (!same) slot = -1;
    }
    bool fresh = slot < 0;
    // next_ can already equal the table size after setHostEntry took the last slot; then slot
    // stays -1 and nothing is written.
    if (fresh && next_ < table_.size()) slot = static_cast<int>(next_);
    if (slot >= 0) {
        HOSTBUF& e = table_[slot];
        strcpyU16(e.name, name);
        e.hash = nameHash(name);
        memcpy(e.addr, v4, 4);
        e.state = static_cast<unsigned char>(state);
        e.stamp = nowSeconds();
    }
    // A table that setHostEntry filled is emptied by the next answer, unstored.
    if (fresh && ++next_ >= table_.size()) {
        freeAll(next_);
        traceLine(2, u"%s: hostbuf overflow\n", fn);
    }
}

// Answers from the table if a live entry has the name, otherwise asks the resolver and stores the
// result. A live unknown-name entry gives NIEHOST_UNKNOWN without asking again.
int NIHIMPL_LINEAR::getNodeAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiLookupMode mode,
                                NiProtoFam /*protocol*/, NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHLGetNodeAddr";
    bool fits = false;
    if (int rc = checkLookupName(kHostCacheV4Mod, __LINE__, pFuncName, name, mode, &fits); rc != 0) return rc;
    // asked governs both reading and storing. A name that does not fit a slot, or a lifetime of 0
    // for valid entries, turns off both.
    bool asked = mode != NiLookupMode::NoBuf && fits && entries_ != 0 && ttlValid_ != 0;
    int outdated = -1;
    if (asked) {
        uint32_t h = nameHash(name);
        std::unique_lock<std::mutex> g(mutex_);
        int64_t now = nowSeconds();
        for (unsigned i = 0; i < table_.size() && table_[i].state != 0; ++i) {
            HOSTBUF& e = table_[i];
            // Entries that record only an unknown address are skipped, since they hold no name.
            // The hash is compared first to spare most string comparisons.
            if ((e.state & (STAT_UNKNOWN_NAME | STAT_VALID_NAME)) == 0 || e.hash != h ||
                strcmpU16(e.name, name) != 0)
                continue;
            traceLine(2, u"%s: found hostname '%s' in cache (%s)\n", pFuncName, name, hostStateWord(e.state));
            if (expired(e, now)) {
                traceLine(2, u"%s: retrying to get address for '%s'\n", pFuncName, name);
                // The entry stays in place and its index is kept, so that store can refresh it.
                // With CacheOnly an outdated entry counts as not cached.
                outdated = static_cast<int>(i);
                break;
            }
            if (e.state == STAT_UNKNOWN_NAME) {
                g.unlock();
                return niError(kHostCacheV4Mod, __LINE__, NIEHOST_UNKNOWN, name, 0,
                               u"%s: hostname cached as unknown", pFuncName);
            }
            *addr = mapped(e.addr);
            return 0;
        }
    }
    if (mode == NiLookupMode::CacheOnly)
        return niError(kHostCacheV4Mod, __LINE__, NIEHOST_UNKNOWN, name, 0, u"%s: hostname not cached",
                       pFuncName);
    NI_NODEADDR list[kNamesMaxAddrs];
    unsigned count = kNamesMaxAddrs;
    VUN_UTF16 canon[NIHIMPL::BUF_SIZE] = {};
    int gai = 0;
    // The mutex is not held here, so a slow resolver does not block other users of the table.
    int rc = timedLookup(pFuncName, name, true, [&] {
        return resolver().hostByName(name, true, list, &count, canon, NIHIMPL::BUF_SIZE, &gai);
    });
    // NIETOO_SMALL counts as success: there were more addresses than the list holds, but only
    // list[0] is used.
    bool ok = (rc == 0 && count > 0) || rc == NIETOO_SMALL;
    if (rc == NIETOO_SMALL)
        traceLine(2, u"%s: more than %d interfaces found (%d)\n", pFuncName, static_cast<int>(kNamesMaxAddrs),
                  static_cast<int>(count));
    if (ok) {
        traceLine(2, u"%s: got hostname '%s' from operating system\n", pFuncName, name);
    } else {
        if (rc != NIEHOST_UNKNOWN)
            errorLine(kHostCacheV4Mod, __LINE__, nullptr, u"%s: NiPGetHostByName failed (rc=%d)\n", pFuncName,
                      rc);
        traceLine(2, u"%s: hostname '%s' not found by operating system\n", pFuncName, name);
    }
    // Only a definite failure is remembered. Any other failure is left out of the table, so the
    // next call asks again.
    bool definite = !ok && definiteHostFailure(rc, gai);
    if (asked && (ok || (definite && ttlUnknownName_ != 0))) {
        std::lock_guard<std::mutex> g(mutex_);
        static constexpr unsigned char kNone[4] = {};
        unsigned state = STAT_UNKNOWN_NAME;
        // The address is marked valid only if the name asked for is also the canonical one.
        // getHostName requires that mark, so an alias is not handed out as the name of the
        // address.
        if (ok) state = STAT_VALID_NAME | (strcmpU16(name, canon) == 0 ? unsigned{STAT_VALID_ADDR} : 0u);
        store(outdated, name, ok ? list[0].addr + 12 : kNone, state, pFuncName);
    }
    if (!ok) return nameNotFound(kHostCacheV4Mod, __LINE__, pFuncName, name, rc, gai, definite);
    *addr = list[0];
    return 0;
}

// Finds the name for an address, by the same path as getNodeAddr but with the four address bytes
// as key. IPv6 addresses are refused before the table is used.
int NIHIMPL_LINEAR::getHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen,
                                unsigned char fqdn, NiLookupMode mode, NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHLGetHostName";
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
    if (!NiIAddrIsMapped(*addr))
        return warnInvalid(kHostCacheV4Mod, __LINE__, u"%s: implementation doesn't support IPv6\n",
                           pFuncName);
    const unsigned char* v4 = addr->addr + 12;
    bool asked = mode != NiLookupMode::NoBuf && entries_ != 0 && ttlValid_ != 0;
    int outdated = -1;
    if (asked) {
        std::unique_lock<std::mutex> g(mutex_);
        int64_t now = nowSeconds();
        for (unsigned i = 0; i < table_.size() && table_[i].state != 0; ++i) {
            HOSTBUF& e = table_[i];
            if ((e.state & (STAT_UNKNOWN_ADDR | STAT_VALID_ADDR)) == 0 || memcmp(e.addr, v4, 4) != 0)
                continue;
            traceLine(2, u"%s: found address %s in cache (%s)\n", pFuncName, text, hostStateWord(e.state));
            // An unknown-address entry has no name to return: while live it ends the call, and
            // once outdated it leads to a new lookup.
            if (e.state & STAT_UNKNOWN_ADDR) {
                if (!expired(e, now)) return NIEHOST_UNKNOWN;
                traceLine(2, u"%s: retrying to get hostname for '%s'\n", pFuncName, text);
                outdated = static_cast<int>(i);
                break;
            }
            // Several slots can hold the same address, so a name rejected for this fqdn setting
            // does not end the scan; a later slot may have a suitable one.
            if (skipShortName(pFuncName, fqdn, e.name, text)) continue;
            if (expired(e, now)) {
                traceLine(2, u"%s: retrying to get hostname for '%s'\n", pFuncName, text);
                outdated = static_cast<int>(i);
                break;
            }
            // The name is copied before the mutex is released, because the slot can be overwritten
            // right after that.
            VUN_UTF16 name[NIHIMPL::BUF_SIZE];
            strcpyU16(name, e.name);
            g.unlock();
            return copyName(kHostCacheV4Mod, __LINE__, pFuncName, name, buffer, bufferLen);
        }
    }
    if (mode == NiLookupMode::CacheOnly) return NIEHOST_UNKNOWN;
    VUN_UTF16 name[NIHIMPL::BUF_SIZE];
    int gai = 0;
    int rc = reverseLookup(kHostCacheV4Mod, __LINE__, pFuncName, addr, text, name, &gai);
    if (asked && (rc == 0 || (definiteHostFailure(rc, gai) && ttlUnknownAddr_ != 0))) {
        std::lock_guard<std::mutex> g(mutex_);
        // An unknown address is stored with an empty name, and store then compares the address
        // bytes to decide whether the outdated slot can be reused.
        store(outdated, rc == 0 ? name : u"", v4,
              rc == 0 ? STAT_VALID_ADDR | STAT_VALID_NAME : STAT_UNKNOWN_ADDR, pFuncName);
    }
    // Callers get NIEHOST_UNKNOWN for any failure of the lookup, not the resolver's own code.
    if (rc != 0) return NIEHOST_UNKNOWN;
    return copyName(kHostCacheV4Mod, __LINE__, pFuncName, name, buffer, bufferLen);
}

// Sets an entry directly, without the resolver. The slot is searched by name if one is given,
// otherwise by address; without a match the first free slot is used.
int NIHIMPL_LINEAR::setHostEntry(const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                                 unsigned timeStamp) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHLsetHostEntry";
    // Zeroed so that the bytes are defined when no address text is given.
    NI_NODEADDR a{};
    int rc = checkHostEntry(kHostCacheV4Mod, pFuncName, name, addressText, entryState, &a);
    if (rc != 0) return rc;
    if (addressText != nullptr && !NiIAddrIsMapped(a))
        return warnInvalid(kHostCacheV4Mod, __LINE__, u"%s: implementation doesn't support IPv6\n",
                           pFuncName);

    std::lock_guard<std::mutex> g(mutex_);
    HOSTBUF* slot = nullptr;
    for (unsigned i = 0; i < table_.size(); ++i) {
        HOSTBUF& e = table_[i];
        if (e.state == 0) {
            // A slot that stays free (state 0) is not counted: the used slots keep no gap.
            if (entryState == 0) return 0;
            slot = &e;
            // next_ must cover the new slot, or store would overwrite it. Unlike store, this can
            // fill the last slot without emptying the table.
            next_ = std::max(next_, i + 1);
            break;
        }
        if (name != nullptr ? strcmpU16(e.name, name) == 0
                            : addressText != nullptr && memcmp(e.addr, a.addr + 12, 4) == 0) {
            if (name != nullptr) {
                traceLine(2, u"%s: found (replacing) hostname '%s' in cache\n", pFuncName, name);
            } else {
                traceLine(2, u"%s: found (replacing) address '%s' in cache\n", pFuncName, addressText);
            }
            slot = &e;
            break;
        }
    }
    // No match and no free slot, or no table at all: the entry is dropped and the call still
    // returns 0.
    if (slot == nullptr) return 0;
    fillHostEntry(
        *slot, pFuncName, name, addressText, entryState, timeStamp,
        [&](HOSTBUF& e, bool set) {
            if (set)
                memcpy(e.addr, a.addr + 12, 4);
            else
                memset(e.addr, 0, 4);
        },
        [](HOSTBUF& e, const VUN_UTF16* n) {
            strcpyU16(e.name, n);
            // The hash has to change together with the name, because getNodeAddr rejects a slot on
            // its hash before looking at the name.
            e.hash = nameHash(n);
        });
    return 0;
}

// Removes the first entry with this name and returns 0, or NIEHOST_UNKNOWN if there is none. The
// inner block ends the lock before the error is reported.
int NIHIMPL_LINEAR::setHostInvalid(const VUN_UTF16* name, NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHLsetHostInvalid";
    if (nameTooLong(kHostCacheV4Mod, __LINE__, pFuncName, name)) return NIEHOST_UNKNOWN;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (unsigned i = 0; i < table_.size() && i < next_ && table_[i].state != 0; ++i) {
            if (strcmpU16(table_[i].name, name) != 0) continue;
            traceLine(2, u"%s: found (resetting) hostname '%s' in cache\n", pFuncName, name);
            // The last used slot fills the hole, because scans stop at the first free slot. With
            // next_ at 5 and a hit in slot 1, slot 4 is copied to slot 1, slot 4 becomes free and
            // next_ is 4.
            unsigned last = next_ - 1;
            if (i != last) table_[i] = table_[last];
            table_[last].state = 0;
            --next_;
            return 0;
        }
    }
    return niError(kHostCacheV4Mod, __LINE__, NIEHOST_UNKNOWN, name, 0, u"%s: hostname not cached",
                   pFuncName);
}

int NIHIMPL_LINEAR::flush() { return flushAll(next_, u"NiHLFlush"); }

int NIHIMPL_LINEAR::setIndexSize(unsigned entries) {
    // Has to come first, since init refuses while a table exists. All cached answers are lost.
    deallocate();
    return reinit(kHostCacheV4Mod, __LINE__, entries, u"NiHLSetIndexSize");
}

void NIHIMPL_LINEAR::cacheCleanup(int64_t now) {
    compactHostSlots(table_, next_, [this, now](const HOSTBUF& e) { return expired(e, now); });
}

// Writes one entry per call; cursor_ remembers the position between calls until dumpDone ends the
// dump.
int NIHIMPL_LINEAR::dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHLDumpBufLine";
    // Cleared first, so that the early returns leave an empty line.
    if (line != nullptr && size > 0) line[0] = 0;
    if (table_.empty()) return dumpDone(done);
    // Done only at the start of a dump; later on, compacting could shift entries past the cursor.
    if (cursor_ == 0) cacheCleanup(nowSeconds());
    while (cursor_ < table_.size() && table_[cursor_].state == 0) ++cursor_;
    if (cursor_ >= table_.size()) return dumpDone(done);
    if (mode < 1 || mode > 3) return NIEINVAL;
    const HOSTBUF& e = table_[cursor_];
    const VUN_UTF16* status = dumpStatus(e.state);
    VUN_UTF16 letter = (e.state & STAT_VALID_NAME) ? u'A' : u' ';
    NI_NODEADDR a = mapped(e.addr);
    VUN_UTF16 addrText[NI_NODEADDR_STR_LEN];
    NiAddrToStr(&a, addrText, NI_NODEADDR_STR_LEN, 1);
    // An unknown name was stored with a zero address, and an unknown address with an empty name,
    // so the placeholder is shown instead of the stored value.
    const VUN_UTF16* column = e.state == STAT_UNKNOWN_NAME ? UNKNOWN_STR : addrText;
    const VUN_UTF16* name = e.state == STAT_UNKNOWN_ADDR ? UNKNOWN_STR : e.name;
    VUN_UTF16 text[512];
    int idx = static_cast<int>(cursor_);
    if (mode == 1) {
        snprintf_sU16(text, 512, u"%d%c%s%c%c%c%s%c%s%c%s%c", idx, SEPERATOR_CHAR, status, SEPERATOR_CHAR,
                      letter, SEPERATOR_CHAR, column, SEPERATOR_CHAR, EMPTY_STR, SEPERATOR_CHAR, name,
                      END_OF_LINE_CHAR);
    } else if (mode == 2) {
        snprintf_sU16(text, 512, u"%-4d%-7.7s %c %-15.15s %s%c", idx, status, letter, column, name,
                      END_OF_LINE_CHAR);
    } else {
        // The brackets at the end show the stored address even where the column has the
        // placeholder.
        snprintf_sU16(text, 512, u"%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %s [%s]\n", idx, status,
                      addrMark(e.state), nameMark(e.state), static_cast<unsigned>(e.state), column, name,
                      addrText);
    }
    int rc = putDumpLine(kHostCacheV4Mod, __LINE__, pFuncName, text, line, size, idx, done);
    // The cursor moves on only after success, so a line that could not be delivered is tried again
    // by the next call.
    if (rc == 0) ++cursor_;
    return rc;
}
