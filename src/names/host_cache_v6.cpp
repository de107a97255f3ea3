// Host-name cache for IPv4 and IPv6.
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "names/names_cache.h"
#include "names/names_internal.h"
#include "runtime/a7e8conv.h"
#include "runtime/u16env.h"
#include "runtime/u16printf.h"
#include "runtime/u16string.h"
#include "runtime/u16strtol.h"
#include "runtime/ucase.h"

using namespace vun::names;

namespace {

constexpr const VUN_UTF16* kHostCacheV6Mod = u"base/ni/nixxhl6";
// The cap counts accepted rules, not pieces of text. init() reserves this much room, so inserting
// a rule afterwards needs no new memory.
constexpr unsigned kMaxRules = 20;
// Room in UTF-16 units with the terminator included, so the longest value that is accepted has
// 1023 units.
constexpr unsigned kPolicyMax = 1024;
// Counts units without the terminator. The buffer in addPolicyRule() is one unit longer, so a rule
// of exactly 55 units still passes.
constexpr unsigned kRuleMax = 55;

// The name as 7-bit text; false when a unit is above 127.
bool key7(const VUN_UTF16* name, char* out) { return UcsToA7sCheck(out, name) == 0; }

// As key7, with the level-2 line of a name refused.
bool tracedKey7(const VUN_UTF16* fn, const VUN_UTF16* name, char* out) {
    if (key7(name, out)) return true;
    traceLine(2, u"%s: illeagal character in hostname [%s]\n", fn, name);
    return false;
}

// Counts the set bits up to the first clear one. FF FF F0 gives 8 + 8 + 4 = 20: a full byte adds
// 8, and the first other byte is shifted left until its top bit is clear.
unsigned leadingOnes(const NI_NODEADDR& m) {
    unsigned n = 0;
    for (unsigned char b : m.addr) {
        if (b == 0xFF) {
            n += 8;
            continue;
        }
        while (b & 0x80) {
            ++n;
            b = static_cast<unsigned char>(b << 1);
        }
        // The first byte other than FF ends the run; bits set further on do not add to the prefix
        // length.
        break;
    }
    return n;
}

}  // namespace

// Tells a final "no such host" from a failure that may pass, since only the final kind may be
// cached as unknown. NIEHOST_UNKNOWN counts when the resolver gave no code of its own; with
// EAI_AGAIN beside it the result is false, and the next lookup asks the system again.
bool vun::names::definiteHostFailure(int rc, int gai) {
    if (gai == EAI_NONAME || gai == EAI_NODATA) return true;
    return rc == NIEHOST_UNKNOWN && gai == 0;
}

NIHIMPL_LINEAR6::~NIHIMPL_LINEAR6() { deallocate(); }

// Returns the object to the state before init(): made_ is cleared, so init() accepts a new table,
// while the three lifetimes keep their values. It takes mutex_ itself and must not be called with
// the lock held.
void NIHIMPL_LINEAR6::deallocate() {
    std::lock_guard<std::mutex> g(mutex_);
    entries_ = 0;
    table_ = {};
    rules_ = {};
    made_ = false;
    highWater_ = 0;
}

unsigned NIHIMPL_LINEAR6::ruleCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<unsigned>(rules_.size());
}

// The kind of answer in the slot picks its lifetime: found entries, unknown addresses and unknown
// names each have their own. The valid flags are tested first and so win over an unknown flag. A
// state with none of these flags does not age.
bool NIHIMPL_LINEAR6::expired(const HOSTBUF& e, int64_t now) const {
    unsigned ttl;
    if (e.state & (STAT_VALID_ADDR | STAT_VALID_NAME)) {
        ttl = ttlValid_;
    } else if (e.state & STAT_UNKNOWN_ADDR) {
        ttl = ttlUnknownAddr_;
    } else if (e.state & STAT_UNKNOWN_NAME) {
        ttl = ttlUnknownName_;
    } else {
        return false;
    }
    return outlived(e.stamp, now, ttl);
}

// Sets up the table once; a second call is refused until deallocate() has cleared made_. Zero
// entries is a valid request that leaves the cache off and made_ false, so a later init() may
// still switch it on. In that case the policy variable is not read either.
int NIHIMPL_LINEAR6::init(unsigned entries, unsigned ttlValid, unsigned ttlUnknownName,
                          unsigned ttlUnknownAddr) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6Init";
    std::unique_lock<std::mutex> g(mutex_);
    if (made_) {
        g.unlock();
        return alreadyInitialized(kHostCacheV6Mod, __LINE__, pFuncName);
    }
    ttlValid_ = ttlValid;
    ttlUnknownName_ = ttlUnknownName;
    ttlUnknownAddr_ = ttlUnknownAddr;
    highWater_ = 0;
    rules_.clear();
    entries_ = 0;
    if (entries == 0) {
        g.unlock();
        traceLine(2, u"%s: disable host buf\n", pFuncName);
        return 0;
    }
    if (!makeTable(table_, entries)) {
        // Nothing half-made stays: the cache is off.
        rules_ = {};
        g.unlock();
        return tableAllocFailed(kHostCacheV6Mod, __LINE__, pFuncName,
                                static_cast<unsigned long long>(entries) * sizeof(HOSTBUF), entries);
    }
    rules_.reserve(kMaxRules);
    made_ = true;
    entries_ = entries;
    // The lock must be released before initPolicy(), because ruleCount() and addPolicyRule() lock
    // mutex_ themselves and a std::mutex cannot be taken twice by one thread.
    g.unlock();
    traceLine(2, u"%s: alloc host buf (%d entries)\n", pFuncName, static_cast<int>(entries));
    initPolicy();
    return 0;
}

// Splits the variable at semicolons and hands each piece to addPolicyRule(). The result of a piece
// is not looked at, so a malformed rule is dropped and the ones after it are still read.
void NIHIMPL_LINEAR6::initPolicy() {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6InitPolicy";
    const VUN_UTF16* value = getenvU16(u"NI_ADDR_POLICY");
    if (value == nullptr) return;
    // The count stops one past the limit, which is enough to tell that the value does not fit. At
    // 1024 units the terminator would have no room in the copy below.
    unsigned len = strnlenU16(value, kPolicyMax + 1);
    if (len >= kPolicyMax) {
        warnLine(kHostCacheV6Mod, __LINE__, u"%s: NI_ADDR_POLICY '%s' to large (%d>=%d)\n", pFuncName, value,
                 static_cast<int>(strlenU16(value)), static_cast<int>(kPolicyMax));
        return;
    }
    // The split cuts the text in place, so it works on a copy and leaves the environment's own
    // string whole.
    VUN_UTF16 copy[kPolicyMax];
    strcpyU16(copy, value);
    VUN_UTF16* save = nullptr;
    VUN_UTF16* piece = strtok_rU16(copy, u";", &save);
    bool first = true;
    while (piece != nullptr) {
        if (!first) {
            // Refused pieces do not count here. After 20 accepted rules, the next piece brings the
            // warning and ends the loop.
            unsigned n = ruleCount();
            if (n >= kMaxRules) {
                warnLine(kHostCacheV6Mod, __LINE__, u"%s: NI_ADDR_POLICY table overflow (%d>=%d)\n",
                         pFuncName, static_cast<int>(n), static_cast<int>(kMaxRules));
                break;
            }
        }
        first = false;
        addPolicyRule(piece);
        piece = strtok_rU16(nullptr, u";", &save);
    }
}

// Parses "address/prefix,precedence" and inserts the rule in order. Every check comes before the
// insert, so a refused rule leaves rules_ as it was.
int NIHIMPL_LINEAR6::addPolicyRule(const VUN_UTF16* text) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6addPolicyRule";
    unsigned len = strnlenU16(text, 1u << 20);
    if (len > kRuleMax) {
        warnLine(kHostCacheV6Mod, __LINE__, u"%s: policy rule '%s' too long for buffer (%d>%d)\n", pFuncName,
                 text, static_cast<int>(len), static_cast<int>(kRuleMax));
        return NIEINVAL;
    }
    VUN_UTF16 buf[kRuleMax + 1];
    strcpyU16(buf, text);
    // Cutting at the comma leaves only "address/prefix" in buf for the mask parser, while comma +
    // 1 still points at the precedence.
    VUN_UTF16* comma = strchrU16(buf, u',');
    if (comma == nullptr) return NIEINVAL;
    *comma = 0;
    PREFPOL rule;
    if (NiStrToAddrMask(buf, &rule.addr, &rule.mask, nullptr) != VUN_O_K) return NIEINVAL;
    VUN_UTF16* slash = strchrU16(buf, u'/');
    if (slash == nullptr) return NIEINVAL;
    long long prefix = strtolU16(slash + 1, nullptr, 10);
    long long precedence = strtolU16(comma + 1, nullptr, 10);
    // Precedence may not be negative: osLookupNameToAddr() starts its best value at -1, so even a
    // rule with precedence 0 can win.
    if (prefix < 0 || prefix > 128 || precedence < 0 || precedence > 1000) return NIEINVAL;
    rule.prefixLen = static_cast<int>(prefix);
    rule.precedence = static_cast<int>(precedence);
    std::lock_guard<std::mutex> g(mutex_);
    // The size is tested again under the same lock as the insert, since the count taken in
    // initPolicy() may be out of date by now.
    if (rules_.size() >= kMaxRules) return NIEINVAL;
    // Sorted by the length the mask really compares (an IPv4 /8 is /104),
    // longest first; equal lengths keep their written order.
    unsigned eff = leadingOnes(rule.mask);
    // With lengths 104, 64 and 0 present, a new 64 stops at the 0 and lands behind the older 64.
    // The lookup relies on this order, as it takes the first rule that matches.
    auto at = std::find_if(rules_.begin(), rules_.end(),
                           [&](const PREFPOL& r) { return leadingOnes(r.mask) < eff; });
    rules_.insert(at, rule);
    return 0;
}

// Scans the used part of the table for a live entry of this name. The caller must read hit before
// the return code: a miss also returns 0, and a name cached as unknown is a hit that returns
// NIEHOST_UNKNOWN. addr is written only for a hit with an address.
int NIHIMPL_LINEAR6::cacheLookupNameToAddr(const char* key, const VUN_UTF16* name, NI_NODEADDR* addr,
                                           bool* hit) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6CacheLookupNameToAddr";
    *hit = false;
    // The hash rules out most slots before the text is compared. The comparison ignores case, so
    // this works only as long as keyHash7() gives names that differ just in case the same value.
    uint32_t h = keyHash7(key);
    std::unique_lock<std::mutex> g(mutex_);
    int64_t now = nowSeconds();
    for (unsigned i = 0; i <= highWater_ && i < table_.size(); ++i) {
        HOSTBUF& e = table_[i];
        if (e.state == 0) continue;
        if (expired(e, now)) {
            // Clearing the state is enough to free a slot; its other fields stay but are no longer
            // read by the lookups.
            e.state = 0;
            continue;
        }
        // Entries from reverse lookups carry a name too, but they answer only address queries and
        // are passed over here.
        if ((e.state & (STAT_UNKNOWN_NAME | STAT_VALID_NAME)) == 0 || e.hash != h ||
            strcasecmpR(e.name7, key) != 0)
            continue;
        traceLine(2, u"%s: found hostname '%s' in cache (%s, %s)\n", pFuncName, name,
                  e.state == STAT_UNKNOWN_NAME ? u"no-addr"
                  : NiIAddrIsMapped(e.addr)    ? u"IPv4"
                                               : u"IPv6",
                  hostStateWord(e.state));
        *hit = true;
        if (e.state == STAT_UNKNOWN_NAME) {
            g.unlock();
            return niError(kHostCacheV6Mod, __LINE__, NIEHOST_UNKNOWN, name, 0,
                           u"%s: hostname cached as unknown", pFuncName);
        }
        *addr = e.addr;
        return 0;
    }
    g.unlock();
    traceLine(2, u"%s: hostname '%s' not found in cache\n", pFuncName, name);
    return 0;
}

// Asks the system, then picks one address: by the preference rules if they match, else by
// protocol, else the first in the list. definite is set only on failures and tells the caller
// whether the failure may be cached. No lock is held during the system call, which may take long.
int NIHIMPL_LINEAR6::osLookupNameToAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiProtoFam protocol,
                                        bool* definite, int* gai) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6OSLookupNameToAddr";
    NI_NODEADDR list[kNamesMaxAddrs];
    unsigned count = kNamesMaxAddrs;
    VUN_UTF16 canon[NIHIMPL::BUF_SIZE];
    *gai = 0;
    int rc = timedLookup(pFuncName, name, true, [&] {
        return resolver().hostByName(name, false, list, &count, canon, NIHIMPL::BUF_SIZE, gai);
    });
    *addr = NI_ADDR_ANY_I6_INIT;
    if (rc == NIETOO_SMALL) {
        traceLine(2, u"%s: more than %d addresses found (%d)\n", pFuncName, static_cast<int>(kNamesMaxAddrs),
                  static_cast<int>(count));
        // A list that was cut short is still usable. The count may name more addresses than the
        // array holds, so it is brought back to the array's size before the loops below.
        count = kNamesMaxAddrs;
    } else if (rc != 0 || count == 0) {
        traceLine(2, u"%s: hostname '%s' not found by operating system\n", pFuncName, name);
        *definite = definiteHostFailure(rc, *gai);
        return NIEHOST_UNKNOWN;
    }
    *addr = list[0];
    // The rules are copied under the lock, so matching runs without it and a concurrent init() or
    // deallocate() cannot change them midway.
    std::vector<PREFPOL> rules;
    {
        std::lock_guard<std::mutex> g(mutex_);
        rules = rules_;
    }
    // Without a protocol this returns false for both families, so the rule loop tests for Unspec
    // before calling it.
    auto wanted = [&](const NI_NODEADDR& a) {
        if (protocol == NiProtoFam::IPv4) return NiIAddrIsMapped(a);
        if (protocol == NiProtoFam::IPv6) return !NiIAddrIsMapped(a);
        return false;
    };
    if (!rules.empty()) {
        traceLine(2, u"%s: applying 'preference policy'\n", pFuncName);
        int best = -1;
        NI_NODEADDR choice{};
        for (unsigned i = 0; i < count; ++i) {
            if (protocol != NiProtoFam::Unspec && !wanted(list[i])) continue;
            // Each address takes the precedence of its longest matching rule.
            for (const PREFPOL& r : rules) {
                if (NiAddrMatch(&list[i], &r.addr, &r.mask) == 0) continue;
                // Only a strictly higher precedence replaces the choice, so on a tie the address
                // earlier in the system's list stays. With precedences 10, 40, 40 the second
                // address is taken.
                if (r.precedence > best) {
                    best = r.precedence;
                    choice = list[i];
                }
                // Rules are sorted longest first, so the first match is the most specific one.
                // Going on would let a broader rule with a higher precedence override it.
                break;
            }
        }
        if (best >= 0) {
            *addr = choice;
            return 0;
        }
        warnLine(kHostCacheV6Mod, __LINE__, u"%s: 'policy table' does not match\n", pFuncName);
    }
    // No rule decided and no family was asked for, so the first address, already stored in addr,
    // stands.
    if (protocol == NiProtoFam::Unspec) return 0;
    *addr = NI_ADDR_ANY_I6_INIT;
    for (unsigned i = 0; i < count; ++i) {
        if (!wanted(list[i])) continue;
        traceLine(2, u"%s: switch address to %u in list because of protocol\n", pFuncName, i);
        *addr = list[i];
        return 0;
    }
    traceLine(2, u"%s: hostname '%s' (for protocol '%s') not found by operating system\n", pFuncName, name,
              protocol == NiProtoFam::IPv4 ? u"IPv4" : u"IPv6");
    *definite = true;
    return NIEHOST_UNKNOWN;
}

// The lifetime depends on each slot's state, so the shared compaction routine is given expired()
// as its test, with one fixed time for the whole pass.
void NIHIMPL_LINEAR6::cacheCleanup(int64_t now) {
    compactHostSlots(table_, highWater_, [this, now](const HOSTBUF& e) { return expired(e, now); });
}

// Writes one answer into the first free slot, or over the oldest entry when the table is full. A
// name that is not 7-bit text is not stored, which does not affect the answer the caller returns.
void NIHIMPL_LINEAR6::cacheStore(const VUN_UTF16* name, const NI_NODEADDR& addr, unsigned state,
                                 const VUN_UTF16* fn) {
    char key[NIHIMPL::BUF_SIZE];
    if (!tracedKey7(fn, name, key)) return;
    std::lock_guard<std::mutex> g(mutex_);
    // The caller tested entries_ without the lock, and the table may have been dropped since; slot
    // 0 would then not exist.
    if (table_.empty()) return;
    int64_t now = nowSeconds();
    cacheCleanup(now);
    unsigned slot = 0;
    bool found = false;
    for (unsigned i = 0; i < table_.size(); ++i)
        if (table_[i].state == 0) {
            slot = i;
            found = true;
            break;
        }
    // With no free slot the smallest stamp loses. Stamps 50, 20, 20 pick index 1, since an equal
    // stamp does not replace the earlier candidate.
    if (!found)
        for (unsigned i = 1; i < table_.size(); ++i)
            if (table_[i].stamp < table_[slot].stamp) slot = i;
    HOSTBUF& e = table_[slot];
    e.state = static_cast<unsigned char>(state);
    e.addr = addr;
    strcpyU16(e.name, name);
    strcpy(e.name7, key);
    e.hash = keyHash7(key);
    e.stamp = now;
    // The lookups scan only up to and including highWater_, so an entry stored above it would not
    // be found.
    highWater_ = std::max(highWater_, slot);
}

// Tries the cache, then the system, and stores what the system said. addr is written only on
// success.
int NIHIMPL_LINEAR6::getNodeAddr(const VUN_UTF16* name, NI_NODEADDR* addr, NiLookupMode mode,
                                 NiProtoFam protocol, NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6GetNodeAddr";
    bool fits = false;
    if (int rc = checkLookupName(kHostCacheV6Mod, __LINE__, pFuncName, name, mode, &fits); rc != 0) return rc;
    if (protocol == static_cast<NiProtoFam>(6)) protocol = NiProtoFam::Unspec;
    // Cached entries do not record which protocol they were chosen for. A lookup bound to one
    // family therefore neither reads nor writes the table, or its answer could reach callers who
    // asked for no family.
    if (protocol != NiProtoFam::Unspec && mode != NiLookupMode::NoBuf) {
        traceLine(2, u"%s: protocol %s selected, setting lookup mode to NOBUF\n", pFuncName,
                  protocol == NiProtoFam::IPv4 ? u"IPv4" : u"IPv6");
        mode = NiLookupMode::NoBuf;
    }
    // One decision covers both reading and storing, so a lookup that skipped the table does not
    // fill it either. A ttlValid_ of 0 switches off both, for failures as well.
    bool asked = mode != NiLookupMode::NoBuf && fits && entries_ != 0 && ttlValid_ != 0;
    if (asked) {
        char key[NIHIMPL::BUF_SIZE];
        if (tracedKey7(u"NiHL6CacheLookupNameToAddr", name, key)) {
            bool hit = false;
            int rc = cacheLookupNameToAddr(key, name, addr, &hit);
            if (hit) return rc;
        }
    }
    // Reached after a miss, or when the cache could not be asked at all.
    if (mode == NiLookupMode::CacheOnly)
        return niError(kHostCacheV6Mod, __LINE__, NIEHOST_UNKNOWN, name, 0, u"%s: hostname not cached",
                       pFuncName);
    NI_NODEADDR found;
    bool definite = false;
    int gai = 0;
    int rc = osLookupNameToAddr(name, &found, protocol, &definite, &gai);
    if (rc == 0) {
        VUN_UTF16 text[NI_NODEADDR_STR_LEN];
        NiAddrToStr(&found, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, u"%s: hostname '%s' resolved to address '%s' from operating system\n", pFuncName, name,
                  text);
    }
    if (asked) {
        if (rc == 0) {
            cacheStore(name, found, STAT_VALID_NAME, u"NiHL6CacheAddName");
        } else if (definite && ttlUnknownName_ != 0) {
            cacheStore(name, NI_ADDR_ANY_I6_INIT, STAT_UNKNOWN_NAME, u"NiHL6CacheAddName");
        }
    }
    if (rc != 0) return nameNotFound(kHostCacheV6Mod, __LINE__, pFuncName, name, rc, gai, definite);
    *addr = found;
    return 0;
}

// The reverse direction: the same table is searched by address. The result is collected in outcome
// and a local copy of the name, so the lock is released before the caller's buffer is filled or an
// error is set.
int NIHIMPL_LINEAR6::getHostName(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen,
                                 unsigned char fqdn, NiLookupMode mode, NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6GetHostName";
    static constexpr const VUN_UTF16* pLookup = u"NiHL6CacheLookupAddrToName";
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    NiAddrToStr(addr, text, NI_NODEADDR_STR_LEN, 1);
    bool asked = mode != NiLookupMode::NoBuf && entries_ != 0 && ttlValid_ != 0;
    if (asked) {
        VUN_UTF16 name[NIHIMPL::BUF_SIZE];
        int outcome = 0;  // 1 hit, 2 cached failure
        {
            std::lock_guard<std::mutex> g(mutex_);
            int64_t now = nowSeconds();
            for (unsigned i = 0; i <= highWater_ && i < table_.size() && outcome == 0; ++i) {
                HOSTBUF& e = table_[i];
                if (e.state == 0) continue;
                if (expired(e, now)) {
                    e.state = 0;
                    continue;
                }
                if ((e.state & (STAT_UNKNOWN_ADDR | STAT_VALID_ADDR)) == 0 || !NiIAddrEqual(e.addr, *addr))
                    continue;
                traceLine(2, u"%s: found address %s in cache (%s)\n", pLookup, text, hostStateWord(e.state));
                if (e.state == STAT_UNKNOWN_ADDR) {
                    outcome = 2;
                } else if (!skipShortName(pLookup, fqdn, e.name, text)) {
                    strcpyU16(name, e.name);
                    outcome = 1;
                }
            }
        }
        if (outcome == 1) return copyName(kHostCacheV6Mod, __LINE__, pFuncName, name, buffer, bufferLen);
        if (outcome == 2)
            return niError(kHostCacheV6Mod, __LINE__, NIEHOST_UNKNOWN, text, 0,
                           u"%s: address cached as unknown", pLookup);
        traceLine(2, u"%s: address %s not found in cache\n", pLookup, text);
    }
    if (mode == NiLookupMode::CacheOnly) return NIEHOST_UNKNOWN;
    VUN_UTF16 name[NIHIMPL::BUF_SIZE];
    int gai = 0;
    int rc = reverseLookup(kHostCacheV6Mod, __LINE__, pFuncName, addr, text, name, &gai);
    if (asked) {
        if (rc == 0) {
            cacheStore(name, *addr, STAT_VALID_ADDR, u"NiHL6AddAddress");
        } else if (ttlUnknownAddr_ != 0 && definiteHostFailure(rc, gai)) {
            cacheStore(u"", *addr, STAT_UNKNOWN_ADDR, u"NiHL6AddAddress");
        }
    }
    if (rc != 0) return NIEHOST_UNKNOWN;
    return copyName(kHostCacheV6Mod, __LINE__, pFuncName, name, buffer, bufferLen);
}

// Puts in an entry from outside, without asking the system. With a name given, an entry is matched
// by name; otherwise by address. Here a name outside 7-bit text is an error for the caller, not
// just a trace line.
int NIHIMPL_LINEAR6::setHostEntry(const VUN_UTF16* name, const VUN_UTF16* addressText, unsigned entryState,
                                  unsigned timeStamp) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6SetHostEntry";
    NI_NODEADDR a{};
    int rc = checkHostEntry(kHostCacheV6Mod, pFuncName, name, addressText, entryState, &a);
    if (rc != 0) return rc;
    char key[NIHIMPL::BUF_SIZE] = {};
    if (name != nullptr && !key7(name, key))
        return warnInvalid(kHostCacheV6Mod, __LINE__, u"%s: illeagal character in hostname [%s]\n", pFuncName,
                           name);

    std::lock_guard<std::mutex> g(mutex_);
    HOSTBUF* slot = nullptr;
    for (unsigned i = 0; i < table_.size(); ++i) {
        HOSTBUF& e = table_[i];
        if (e.state == 0) {
            slot = &e;
            highWater_ = std::max(highWater_, i);
            break;
        }
        if (name != nullptr ? strcasecmpR(e.name7, key) == 0
                            : addressText != nullptr && NiIAddrEqual(e.addr, a)) {
            if (name != nullptr) {
                traceLine(2, u"%s: updating hostname '%s' in cache\n", pFuncName, name);
            } else {
                traceLine(2, u"%s: updating address '%s' in cache\n", pFuncName, addressText);
            }
            slot = &e;
            break;
        }
    }
    // With the cache off the table has no slots, so the loop finds none and the call ends with 0.
    if (slot == nullptr) return 0;
    // The callbacks write the fields particular to this kind of slot. name7 and hash are set along
    // with name, since lookups compare the hash and then name7, never the name itself.
    fillHostEntry(
        *slot, pFuncName, name, addressText, entryState, timeStamp,
        [&](HOSTBUF& e, bool set) { e.addr = set ? a : NI_NODEADDR{}; },
        [](HOSTBUF& e, const VUN_UTF16* n) {
            strcpyU16(e.name, n);
            UcsToA7sCheck(e.name7, n);
            e.hash = keyHash7(e.name7);
        });
    return 0;
}

int NIHIMPL_LINEAR6::setHostInvalid(const VUN_UTF16* name, NI_TRACE_REF /*trace*/) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6SetHostInvalid";
    if (nameTooLong(kHostCacheV6Mod, __LINE__, pFuncName, name)) return NIEHOST_UNKNOWN;
    char key[NIHIMPL::BUF_SIZE];
    if (!tracedKey7(pFuncName, name, key)) return NIEHOST_UNKNOWN;
    int freed = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Does not stop at the first match: one name can hold several slots, such as one from a
        // forward and one from a reverse lookup.
        for (unsigned i = 0; i <= highWater_ && i < table_.size(); ++i) {
            HOSTBUF& e = table_[i];
            if (e.state == 0 || strcasecmpR(e.name7, key) != 0) continue;
            e.state = 0;
            ++freed;
            traceLine(2, u"%s: remove hostname '%s' (index=%d) from cache\n", pFuncName, name,
                      static_cast<int>(i));
        }
    }
    if (freed == 0)
        return niError(kHostCacheV6Mod, __LINE__, NIEHOST_UNKNOWN, name, 0, u"%s: hostname not cached",
                       pFuncName);
    return 0;
}

int NIHIMPL_LINEAR6::flush() { return flushAll(highWater_, u"NiHL6Flush"); }

// The old table must go first, because init() refuses to run while made_ is set.
int NIHIMPL_LINEAR6::setIndexSize(unsigned entries) {
    deallocate();
    return reinit(kHostCacheV6Mod, __LINE__, entries, u"NiHL6SetIndexSize");
}

// Returns one entry per call, with cursor_ as the position between calls. The first free slot ends
// the dump, so expired entries are cleared and the table compacted before the first line.
int NIHIMPL_LINEAR6::dumpBufLine(VUN_UTF16* line, unsigned size, unsigned char* done, unsigned mode) {
    static constexpr const VUN_UTF16* pFuncName = u"NiHL6DumpBufLine";
    if (line != nullptr && size > 0) line[0] = 0;
    if (table_.empty()) return dumpDone(done);
    if (cursor_ == 0) cacheCleanup(nowSeconds());
    if (cursor_ >= table_.size() || table_[cursor_].state == 0) return dumpDone(done);
    if (mode < 1 || mode > 3) return NIEINVAL;
    const HOSTBUF& e = table_[cursor_];
    const VUN_UTF16* status = dumpStatus(e.state);
    VUN_UTF16 letter = (e.state & STAT_VALID_ADDR) ? u'R' : (e.state & STAT_VALID_NAME) ? u'A' : u' ';
    VUN_UTF16 addrText[NI_NODEADDR_STR_LEN];
    NiAddrToStr(&e.addr, addrText, NI_NODEADDR_STR_LEN, 1);
    const VUN_UTF16 *v4 = EMPTY_STR, *v6 = EMPTY_STR;
    // An unknown name has no address to show, so both columns get the placeholder. In the other
    // states just one family's column is filled.
    if (e.state == STAT_UNKNOWN_NAME) {
        v4 = v6 = UNKNOWN_STR;
    } else if (NiIAddrIsMapped(e.addr)) {
        v4 = addrText;
    } else {
        v6 = addrText;
    }
    const VUN_UTF16* name = e.state == STAT_UNKNOWN_ADDR ? UNKNOWN_STR : e.name;
    VUN_UTF16 text[512];
    int idx = static_cast<int>(cursor_);
    if (mode == 1) {
        snprintf_sU16(text, 512, u"%d%c%s%c%c%c%s%c%s%c%s%c", idx, SEPERATOR_CHAR, status, SEPERATOR_CHAR,
                      letter, SEPERATOR_CHAR, v4, SEPERATOR_CHAR, v6, SEPERATOR_CHAR, name, END_OF_LINE_CHAR);
    } else if (mode == 2) {
        // This layout has a single address column, hence the choice between v4 and v6. It is 39
        // wide, the length of a full IPv6 text: 8 groups of 4 digits and 7 colons.
        snprintf_sU16(text, 512, u"%-4d%-7.7s %c %-39.39s %s%c", idx, status, letter,
                      e.state == STAT_UNKNOWN_NAME || NiIAddrIsMapped(e.addr) ? v4 : v6, name,
                      END_OF_LINE_CHAR);
    } else {
        snprintf_sU16(text, 512, u"%-4d%-7.7s A[%c] H[%c]  %02x %-15.15s %-40.40s %s [%s]\n", idx, status,
                      addrMark(e.state), nameMark(e.state), static_cast<unsigned>(e.state), v4, v6, name,
                      addrText);
    }
    int rc = putDumpLine(kHostCacheV6Mod, __LINE__, pFuncName, text, line, size, idx, done);
    // The position moves only after the line was delivered, so a failed call can be repeated for
    // the same entry.
    if (rc == 0) ++cursor_;
    return rc;
}
