// Shared by the name layer's modules: error information, trace lines, and
// the parts of the address writers that tests reach directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "names/names.h"
#include "process/dptrc.h"

namespace vun::names {

inline constexpr const VUN_UTF16* kModNixx = u"base/ni/nixx";
inline constexpr int kNiVersion = 40;

// Records rc in the calling thread's error information with the code's text
// (its "%s" filled with textArg) and the formatted detail. warnLevel 1
// writes the detail as a located warning line at trace level 1; level 2 or 3
// writes it as an ordinary line at that level; 0 writes none. Returns rc.
int niError(const VUN_UTF16* module, int line, int rc, const VUN_UTF16* textArg, int warnLevel,
            const VUN_UTF16* detailFormat, ...);

// "%s: parameter invalid (<condition>)" as NIEINVAL with its warning line.
int paramInvalid(const VUN_UTF16* module, int line, const VUN_UTF16* func, const VUN_UTF16* condition);

// Copies a name that fits below bufferLen; else NIETOO_SMALL with
// "%s: buffer too small (%d<=%d)" and its level-1 line.
int copyName(const VUN_UTF16* module, int line, const VUN_UTF16* fn, const VUN_UTF16* name, VUN_UTF16* buffer,
             unsigned bufferLen);

// The row of NIHIMPL::ENTRY_TYPE_STR for a state (0 to 12).
const VUN_UTF16* hostStateName(unsigned state);

// The word of a host-entry state in trace lines.
const VUN_UTF16* hostStateWord(unsigned state);

// A cache table of n fresh entries; false (and the table empty) when memory
// runs out or it would pass kMaxTableBytes.
template <class T>
bool makeTable(std::vector<T>& table, unsigned n);

// NIEINTERN "%s: malloc failed for %d bytes" with its system-error line.
int tableAllocFailed(const VUN_UTF16* module, int line, const VUN_UTF16* fn, unsigned long long bytes,
                     unsigned entries);

// A located warning line at trace level 1.
void warnLine(const VUN_UTF16* module, int line, const VUN_UTF16* format, ...);
// The same, returning NIEINVAL.
int warnInvalid(const VUN_UTF16* module, int line, const VUN_UTF16* format, ...);

// An error line at trace level 1 with this place as its location, to the
// given trace stream (null: the process trace).
void errorLine(const VUN_UTF16* module, int line, NI_TRACE_REF trace, const VUN_UTF16* format, ...);

// A trace line at the level (written when the trace level reaches it).
void traceLine(int level, const VUN_UTF16* format, ...);
// The same to the given trace stream (null: the process trace).
void traceLineTo(NI_TRACE_REF trace, int level, const VUN_UTF16* format, ...);

// The eight 16-bit groups in lower-case hexadecimal, no compression; buffer of 40 units.
void writeAddrGroups(const NI_NODEADDR& addr, VUN_UTF16* buffer);

// ---- the operating system's answers, replaceable by tests

struct Resolver {
    // Addresses of a name (IPv4 held mapped) in the resolver's order: 0 with
    // *count filled; NIETOO_SMALL with *count the total when more came than
    // fit; NIEHOST_UNKNOWN when none is left; NIEINTERN for other resolver
    // errors. *gai receives the resolver's own code (0 when it answered).
    int (*hostByName)(const VUN_UTF16* name, bool ipv4Only, NI_NODEADDR* list, unsigned* count,
                      VUN_UTF16* canon, unsigned canonLen, int* gai);
    // Port of a service name in network order; NIESERV_UNKNOWN; report
    // records the failure in the error information.
    int (*servByName)(const VUN_UTF16* name, uint16_t* netPort, bool report);
    int (*servByPort)(uint16_t netPort, VUN_UTF16* buffer, unsigned bufferLen, bool report);
    // The name of an address (a name required): 0, NIEHOST_UNKNOWN,
    // NIETOO_SMALL or NIEINTERN; *gai as above.
    int (*hostByAddr)(const NI_NODEADDR* addr, VUN_UTF16* buffer, unsigned bufferLen, int* gai);
    // Interface addresses of interfaces that are up; *count is the total found.
    int (*nodeAddrList)(NI_NODEADDR* list, unsigned maxEntries, bool withLinkLocal, unsigned* count);
    int (*myHostName)(VUN_UTF16* buffer, unsigned bufferLen);
};

const Resolver& resolver();
const Resolver& systemResolver();
void setResolver(const Resolver* r);  // null: the system's again

// A failed name lookup may be remembered only when the answer was definite:
// the name does not exist or has no address of the kind asked for; never for
// a resolver that could not be reached or failed on its own side.
bool definiteHostFailure(int rc, int gai);
inline bool definiteServiceFailure(int rc) { return rc == NIESERV_UNKNOWN; }

// Wall-clock seconds of the caches' stamps; tests move it forward.
int64_t nowSeconds();
void advanceClockForTest(int64_t seconds);

// Packs the used slots of a table at its low end: expired entries below the
// top are freed and each hole takes the highest used entry; top ends one
// above the last used slot (or at the only free slot below it).
template <class Table, class Used, class Expired, class Free>
void compactSlots(Table& t, unsigned& top, Used used, Expired expired, Free release) {
    unsigned last = top;
    for (unsigned j = 0; j < last; ++j) {
        if (used(t, j) && expired(t, j)) release(t, j);
        if (used(t, j)) continue;
        for (;;) {
            while (last > j && !used(t, last)) --last;
            if (last <= j) break;
            top = last;
            if (!expired(t, last)) break;
            release(t, last);
        }
        if (last <= j) break;
        t[j] = t[last];
        release(t, last);
    }
    while (top > 0 && !used(t, top) && !used(t, top - 1)) --top;
}

// compactSlots over a host table, whose slots are used while their state is not 0.
template <class Table, class Expired>
void compactHostSlots(Table& table, unsigned& top, Expired expired) {
    compactSlots(
        table, top, [](auto& t, unsigned i) { return i < t.size() && t[i].state != 0; },
        [&](auto& t, unsigned i) { return expired(t[i]); }, [](auto& t, unsigned i) { t[i].state = 0; });
}

// Whether a stamp has passed its life time; a stamp further in the future
// than its life time (the clock was set back) has too.
inline bool outlived(int64_t stamp, int64_t now, unsigned ttl) {
    int64_t age = now - stamp;
    return age > static_cast<int64_t>(ttl) || -age > static_cast<int64_t>(ttl);
}

// Hashes that let a slot scan skip most string compares: of a 7-bit key
// without regard to case, and of a UTF-16 name as it is.
inline uint32_t keyHash7(const char* key) {
    uint32_t h = 2166136261u;
    for (; *key != 0; ++key) {
        unsigned char c = static_cast<unsigned char>(*key);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        h = (h ^ c) * 16777619u;
    }
    return h;
}
inline uint32_t nameHash(const VUN_UTF16* name) {
    uint32_t h = 2166136261u;
    for (; *name != 0; ++name) h = (h ^ *name) * 16777619u;
    return h;
}

// Tables above this size are refused like a failed allocation.
inline constexpr unsigned long long kMaxTableBytes = 1ull << 30;

template <class T>
bool makeTable(std::vector<T>& table, unsigned n) {
    if (static_cast<unsigned long long>(n) * sizeof(T) > kMaxTableBytes) return false;
    try {
        table.assign(n, T{});
        return true;
    } catch (const std::exception&) {
        table = {};
        return false;
    }
}

// The one masking rule of route strings: each "/P/" or "/W/" password, which
// runs to the next "/H/" or the end, becomes "***" while the output has room
// left over (out holds outLen > len units), else it vanishes.
void maskRouteText(const VUN_UTF16* in, size_t len, VUN_UTF16* out, size_t outLen);
// The same for a text of any length: what does not fit is cut before masking.
void maskRouteSecrets(const VUN_UTF16* in, VUN_UTF16* out, unsigned outLen);

// Fills a host slot as setHostEntry asks, with the level-3 lines; setAddr
// and setName store the given address (or clear it) and name of the slot.
template <class Slot, class SetAddr, class SetName>
void fillHostEntry(Slot& slot, const VUN_UTF16* fn, const VUN_UTF16* name, const VUN_UTF16* addressText,
                   unsigned entryState, unsigned timeStamp, SetAddr setAddr, SetName setName) {
    int64_t now = nowSeconds();
    slot.stamp = timeStamp != 0 ? static_cast<int64_t>(timeStamp) : now;
    traceLine(3, u"%s: set timestamp to '%d' (time=%d)\n", fn, static_cast<int>(slot.stamp),
              static_cast<int>(now));
    if (addressText != nullptr) {
        setAddr(slot, true);
        traceLine(3, u"%s: set address to '%s'\n", fn, addressText);
    }
    if (name != nullptr) {
        setName(slot, name);
        traceLine(3, u"%s: set hostname to '%s'\n", fn, name);
    }
    if (entryState != 0) {
        slot.state = static_cast<unsigned char>(entryState);
        traceLine(3, u"%s: set EntryType to '%d = %s'\n", fn, static_cast<int>(entryState),
                  hostStateName(entryState));
    }
    if (entryState & 1) {
        setName(slot, u"");
        traceLine(3, u"%s: invalidate hostname\n", fn);
    }
    if (entryState & 2) {
        setAddr(slot, false);
        traceLine(3, u"%s: invalidate IP address\n", fn);
    }
}

}  // namespace vun::names

// Small helpers several files of the folder share; each unit gets its own copy.
namespace {
constexpr unsigned kNamesMaxAddrs = 48;
}  // namespace
