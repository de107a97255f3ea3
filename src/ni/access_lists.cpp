// Accept list and per-peer trace list: process-wide, each under its own mutex.
#include "ni/access_lists.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "names/names_cache.h"
#include "ni/ni_internal.h"

using namespace ni_internal;

namespace {

// Used entries fill the list from the front without gaps. The first entry of type 0 ends them, and
// none goes back to 0 before the whole list is freed. Searches and copies stop at that entry, so
// clearing a single slot in the middle would hide the peers behind it. Null means that no list is
// set up, and then accepts are not limited.
NI_AL_ENTRY* niAcceptList = nullptr;
uint32_t niAcceptListSize = 0;
uint16_t niAlMaxUnkConns = 0, niAlMaxFriConns = 0, niAlMaxSusConns = 0;
// Cursor of the search for a friendly slot to reuse, 0xFFFFFFFF before the first one. It outlives
// a freed list, so the search checks it against the size of the current list before use.
uint32_t nextSlot = 0xFFFFFFFFu;

struct TrcPeer {
    NI_NODEADDR addr;
    NI_NODEADDR mask;
};
constexpr int kTrcPeers = 5;
TrcPeer niTrcPeerList[kTrcPeers];
// The first niTrcPeerNo slots are the occupied ones. Removal closes the gap, so the loops need no
// free marker.
int niTrcPeerNo = 0;

// Takes the place of a null mask: all 128 bits count, so just the one address matches.
constexpr NI_NODEADDR kFullMask = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

struct Lock {
    THR_MUTEX* m;
    explicit Lock(THR_MUTEX* mutex) : m(mutex) { ThrMtxLock(m); }
    ~Lock() { ThrMtxUnlock(m); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

int callError(int line, const VUN_UTF16* fn, const VUN_UTF16* detail) {
    niErrSet(line, NIECALL, detail, fn);
    errLine(line, DetailLine(detail).text, fn);
    return NIECALL;
}

int notInitialized(int line, const VUN_UTF16* fn) {
    return callError(line, fn, u"%s: accept list not initialized");
}

int mallocFailedAccessLists(int line, const VUN_UTF16* fn, size_t bytes, uint32_t entries) {
    niErrSet(line, NIEINTERN, u"%s: malloc failed for %d bytes", fn, int(bytes));
    sysErrLine(line, u"%s: malloc failed for %d bytes (%d)\n", fn, int(bytes), int(entries));
    return NIEINTERN;
}

// The unknown type is left out on purpose of the check: only an accept gives it, and a caller
// cannot set a peer back to it.
bool validType(unsigned t) {
    return t == NI_AL_TYPE_FRIENDLY || t == NI_AL_TYPE_SUSPICIOUS || t == NI_AL_TYPE_INVADER;
}

int invalidType(int line, const VUN_UTF16* fn) {
    return paramInvalidText(line,
                            u"%s: parameter invalid (newEntryType != NI_AL_TYPE_FRIENDLY && newEntryType != "
                            u"NI_AL_TYPE_SUSPICIOUS && newEntryType != NI_AL_TYPE_INVADER)",
                            fn);
}

// The result points into the caller's buffer and lives no longer than that. A failed conversion
// gives an empty string, so the trace lines can print it without a check.
const VUN_UTF16* maskText(const NI_NODEADDR* addr, const NI_NODEADDR* mask, VUN_UTF16 (&buf)[92]) {
    if (NiAddrMaskToStr(addr, mask, buf, 92) != 0) buf[0] = 0;
    return buf;
}

}  // namespace

// Sets up the list once. A second call is refused before its arguments are looked at, until
// NiAlRelease has run. The mutex is taken by hand here, because each path drops it before it
// writes its error or trace line.
int NiAlInit(uint32_t size, uint16_t maxUnk, uint16_t maxFri, uint16_t maxSus) {
    static const VUN_UTF16 fn[] = u"NiAlInit";
    ThrMtxLock(&accListMutex);
    if (niAcceptList != nullptr) {
        ThrMtxUnlock(&accListMutex);
        return callError(__LINE__, fn, u"%s: accept list already initialized");
    }
    // The limits must be at least 1 and ordered suspicious <= unknown <= friendly: 5, 10 and 20
    // pass, while 10 unknown with 12 suspicious is refused. The first rule broken gives the text.
    // The minimum of 1 also lets an accept admit the first connection of a new peer without a
    // limit check.
    const VUN_UTF16* bad = nullptr;
    if (size < 10)
        bad = u"%s: parameter invalid (addrListSize < 10)";
    else if (maxUnk < 1)
        bad = u"%s: parameter invalid (maxUnknownConns < 1)";
    else if (maxFri < 1)
        bad = u"%s: parameter invalid (maxFriendlyConns < 1)";
    else if (maxSus < 1)
        bad = u"%s: parameter invalid (maxSuspiciousConns < 1)";
    else if (maxUnk < maxSus)
        bad = u"%s: parameter invalid (maxSuspiciousConns > maxUnknownConns)";
    else if (maxFri < maxUnk)
        bad = u"%s: parameter invalid (maxUnknownConns > maxFriendlyConns)";
    if (bad != nullptr) {
        ThrMtxUnlock(&accListMutex);
        return paramInvalidText(__LINE__, bad, fn);
    }
    // The zeroed memory makes every entry type 0, which is free.
    auto* list = static_cast<NI_AL_ENTRY*>(std::calloc(size, sizeof(NI_AL_ENTRY)));
    if (list == nullptr) {
        ThrMtxUnlock(&accListMutex);
        return mallocFailedAccessLists(__LINE__, fn, size_t(size) * sizeof(NI_AL_ENTRY), size);
    }
    niAcceptList = list;
    niAcceptListSize = size;
    niAlMaxUnkConns = maxUnk;
    niAlMaxFriConns = maxFri;
    niAlMaxSusConns = maxSus;
    ThrMtxUnlock(&accListMutex);
    traceLine(1, u"%s: accept list initialized (size=%d; max conns: %d/%d/%d)\n", fn, int(size), int(maxUnk),
              int(maxFri), int(maxSus));
    return 0;
}

int NiAlRelease() {
    Lock g(&accListMutex);
    if (niAcceptList == nullptr) return notInitialized(__LINE__, u"NiAlRelease");
    NiIAlFree();
    return 0;
}

// Takes no lock itself; NiAlRelease calls it with accListMutex held. Handles counted in the freed
// list keep their mAlCounted mark, which NiIAlDecCounter copes with.
void NiIAlFree() {
    std::free(niAcceptList);
    niAcceptList = nullptr;
    niAcceptListSize = 0;
    niAlMaxUnkConns = niAlMaxFriConns = niAlMaxSusConns = 0;
}

// Finds the peer's slot or, with allocate, one to put it in: first a free slot, then a friendly
// entry that can be given up. It writes nothing into the entry. When newSlot comes back as 1, the
// slot still holds its old content and the caller must overwrite it as a whole before it drops the
// lock.
int NiIAlFindEntry(const NI_NODEADDR* addr, unsigned char allocate, unsigned char* newSlot) {
    static const VUN_UTF16 fn[] = u"NiIAlFindEntry";
    if (newSlot != nullptr) *newSlot = 0;
    for (uint32_t i = 0; i < niAcceptListSize; ++i) {
        NI_AL_ENTRY& e = niAcceptList[i];
        // Entries have no gaps, so reaching a free one proves that the address is not in the list.
        if (e.type == 0) {
            if (!allocate) return -1;
            if (i == niAcceptListSize - 1)
                warnLine(__LINE__, u"%s: last free accept list entry in use (%d)\n", fn,
                         int(niAcceptListSize));
            if (newSlot != nullptr) *newSlot = 1;
            return int(i);
        }
        if (std::memcmp(e.addr.addr, addr->addr, 16) == 0) return int(i);
    }
    if (!allocate) return -1;
    int firstFriendly = -1;
    // The list is full. One round over all slots starts behind the last slot taken, so reuse moves
    // through the list instead of hitting the same entry each time.
    for (uint32_t n = 0; n < niAcceptListSize; ++n) {
        // With 10 entries the cursor goes from 9 back to 0. The same test catches a cursor left
        // over from a longer list.
        nextSlot = (nextSlot == 0xFFFFFFFFu || nextSlot + 1 >= niAcceptListSize) ? 0 : nextSlot + 1;
        NI_AL_ENTRY& e = niAcceptList[nextSlot];
        // Entries of the other types are never given up, so a peer cannot lose its suspicious or
        // invader mark because the list is full.
        if (e.type != NI_AL_TYPE_FRIENDLY) continue;
        // A friendly peer without connections is the best choice, as no running count is lost. One
        // with connections is only remembered as the fallback.
        if (e.count == 0) {
            if (newSlot != nullptr) *newSlot = 1;
            return int(nextSlot);
        }
        if (firstFriendly < 0) firstFriendly = int(nextSlot);
    }
    if (firstFriendly < 0) {
        traceLine(2, u"%s: no free slot found (max=%d)\n", fn, int(niAcceptListSize));
        return -1;
    }
    traceLine(2, u"%s: return used friendly slot %d\n", fn, firstFriendly);
    // The full round has brought the cursor back to where it began, so it is moved to the slot
    // handed out and the next search starts behind it.
    nextSlot = uint32_t(firstFriendly);
    if (newSlot != nullptr) *newSlot = 1;
    return firstFriendly;
}

// Answers 1 to admit the connection and 0 to reject it. The peer address must be in the handle
// already. An admitted connection is normally added to its peer's count and the handle marked with
// mAlCounted; without a list it is admitted uncounted.
unsigned char NiIAlCheckAccept(NITAB* h) {
    static const VUN_UTF16 fn[] = u"NiIAlCheckAccept";
    Lock g(&accListMutex);
    if (niAcceptList == nullptr) return 1;
    unsigned char fresh = 0;
    int slot = NiIAlFindEntry(&h->con.mPeerAddr, 1, &fresh);
    VUN_UTF16 text[NI_NODEADDR_STR_LEN];
    if (slot < 0) {
        // Without a slot the peer could not be counted: an address beyond the
        // list's size would escape every limit.
        NiAddrToStr(&h->con.mPeerAddr, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, u"%s: connection rejected (no free slot for peer %s)\n", fn, text);
        return 0;
    }
    NI_AL_ENTRY& e = niAcceptList[slot];
    if (fresh) {
        // A peer not seen before starts as unknown with this connection as its first. This also
        // replaces what a reused friendly slot held, its count included.
        e = NI_AL_ENTRY{h->con.mPeerAddr, NI_AL_TYPE_UNKNOWN, 1};
        h->con.mAlCounted = 1;
        return 1;
    }
    uint16_t max;
    const VUN_UTF16* refused;
    switch (e.type) {
        case NI_AL_TYPE_UNKNOWN:
            max = niAlMaxUnkConns;
            refused = u"%s: connection rejected (unknown peer %s; max=%d)\n";
            break;
        case NI_AL_TYPE_FRIENDLY:
            max = niAlMaxFriConns;
            refused = u"%s: connection rejected (friendly peer %s; max=%d)\n";
            break;
        case NI_AL_TYPE_SUSPICIOUS:
            max = niAlMaxSusConns;
            refused = u"%s: connection rejected (suspicious peer %s; max=%d)\n";
            break;
        case NI_AL_TYPE_INVADER:
            NiAddrToStr(&h->con.mPeerAddr, text, NI_NODEADDR_STR_LEN, 1);
            traceLine(2, u"%s: connection rejected (invader peer %s)\n", fn, text);
            return 0;
        default:
            errLine(__LINE__, u"%s: unknown type of slot %d (type=%d)\n", fn, slot, int(e.type));
            return 1;
    }
    // The count holds the connections already admitted: with a limit of 3, the third finds 2 and
    // passes, the fourth finds 3 and is rejected.
    if (e.count >= max) {
        NiAddrToStr(&h->con.mPeerAddr, text, NI_NODEADDR_STR_LEN, 1);
        traceLine(2, refused, fn, text, int(max));
        return 0;
    }
    ++e.count;
    h->con.mAlCounted = 1;
    return 1;
}

// Gives back the one connection that the accept counted for this handle. The search runs without
// allocate, so it neither takes a slot nor gives up an entry.
void NiIAlDecCounter(NITAB* h) {
    Lock g(&accListMutex);
    if (niAcceptList != nullptr) {
        int slot = NiIAlFindEntry(&h->con.mPeerAddr, 0, nullptr);
        // The count can be 0 here although the handle was counted, for instance when its peer's
        // slot was reused and the peer entered again by NiAlChangeType2. Without the test the
        // 16-bit count would wrap to 65535 and shut the peer out.
        if (slot >= 0 && niAcceptList[slot].count > 0) --niAcceptList[slot].count;
    }
    h->con.mAlCounted = 0;
}

int NiAlChangeType(NI_HDL hdl, int newEntryType) {
    static const VUN_UTF16 fn[] = u"NiAlChangeType";
    NITAB* h = NiIHdlToEntry(hdl);
    if (h == nullptr) return invalidHdlAt(kNiFile, __LINE__, fn, hdl);
    if (int rc = refuseListen(h, fn); rc != 0) return rc;
    // Only the low byte counts, here and in the store below: 258 is 0x102 and is taken as 2,
    // friendly.
    if (!validType(unsigned(newEntryType) & 0xFF)) return invalidType(__LINE__, fn);
    // A handle that holds no count changes nothing, and the call still succeeds.
    if (h->con.mAlCounted != 1) return 0;
    Lock g(&accListMutex);
    if (niAcceptList == nullptr) return notInitialized(__LINE__, fn);
    int slot = NiIAlFindEntry(&h->con.mPeerAddr, 0, nullptr);
    if (slot < 0) return 0;
    niAcceptList[slot].type = static_cast<unsigned char>(newEntryType);
    // The connection gives up its place in the count along with the change. Clearing the mark
    // keeps a second call from taking it off again.
    if (niAcceptList[slot].count > 0) --niAcceptList[slot].count;
    h->con.mAlCounted = 0;
    return 0;
}

int NiAlChangeType2(const NI_NODEADDR* pPeerAddr, unsigned char newEntryType, unsigned char create) {
    static const VUN_UTF16 fn[] = u"NiAlChangeType";
    if (pPeerAddr == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pPeerAddr == NULL)", fn);
    if (NiILocalCheck(pPeerAddr, &tf, 0) == 1)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (NiILocalCheck(pPeerAddr, &tf) == TRUE)",
                                fn);
    if (!validType(newEntryType)) return invalidType(__LINE__, fn);
    Lock g(&accListMutex);
    if (niAcceptList == nullptr) return notInitialized(__LINE__, fn);
    unsigned char fresh = 0;
    int slot = NiIAlFindEntry(pPeerAddr, create, &fresh);
    // Not an error: the peer is not listed and create is 0, or no slot could be had.
    if (slot < 0) return 0;
    // A new entry starts at 0, since no connection belongs to it yet. A listed peer keeps its
    // count, which is then measured against the limit of the new type.
    if (fresh)
        niAcceptList[slot] = NI_AL_ENTRY{*pPeerAddr, newEntryType, 0};
    else
        niAcceptList[slot].type = newEntryType;
    return 0;
}

// Hands out copies made under the lock, one array per field, which the caller owns and releases
// with free. The connection counts are optional. The arrays have room for the full list, but only
// the first *pListSize elements are filled.
int NiAlGetList(NI_NODEADDR** ppPeerAddrList, unsigned char** ppEntryTypeList, uint16_t** ppConnCountList,
                uint32_t* pListSize) {
    static const VUN_UTF16 fn[] = u"NiAlGetList";
    if (ppPeerAddrList == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (ppPeerAddrList == NULL)", fn);
    if (ppEntryTypeList == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (ppEntryTypeList == NULL)", fn);
    if (pListSize == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pListSize == NULL)", fn);
    Lock g(&accListMutex);
    if (niAcceptList == nullptr) return notInitialized(__LINE__, fn);
    uint32_t n = niAcceptListSize;
    auto* addrs = static_cast<NI_NODEADDR*>(std::malloc(n * sizeof(NI_NODEADDR)));
    auto* types = static_cast<unsigned char*>(std::malloc(n));
    uint16_t* counts =
        ppConnCountList != nullptr ? static_cast<uint16_t*>(std::malloc(n * sizeof(uint16_t))) : nullptr;
    // All or nothing: whatever was allocated is freed again and the pointers are set to null, so
    // the caller has nothing to release. *pListSize stays as it was.
    if (addrs == nullptr || types == nullptr || (ppConnCountList != nullptr && counts == nullptr)) {
        std::free(addrs);
        std::free(types);
        std::free(counts);
        *ppPeerAddrList = nullptr;
        *ppEntryTypeList = nullptr;
        if (ppConnCountList != nullptr) *ppConnCountList = nullptr;
        return mallocFailedAccessLists(__LINE__, fn, n * sizeof(NI_NODEADDR), n);
    }
    uint32_t used = 0;
    for (; used < n && niAcceptList[used].type != 0; ++used) {
        addrs[used] = niAcceptList[used].addr;
        types[used] = niAcceptList[used].type;
        if (counts != nullptr) counts[used] = niAcceptList[used].count;
    }
    *ppPeerAddrList = addrs;
    *ppEntryTypeList = types;
    if (ppConnCountList != nullptr) *ppConnCountList = counts;
    *pListSize = used;
    return 0;
}

// ---- per-peer trace

int NiSetTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask) {
    static const VUN_UTF16 fn[] = u"NiSetTraceForPeer";
    if (pPeerAddr == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pPeerAddr == NULL)", fn);
    const NI_NODEADDR& mask = pMask != nullptr ? *pMask : kFullMask;
    {
        // The block ends the lock before the trace line is written.
        Lock g(&trcPeerMutex);
        // Equal addresses are not merged: setting the same one twice takes two of the five slots.
        if (niTrcPeerNo >= kTrcPeers) {
            niErrSet(__LINE__, NIETOO_SMALL, u"%s: no more free slots (%d)", fn, niTrcPeerNo);
            warnLine(__LINE__, u"%s: no more free slots (%d)\n", fn, niTrcPeerNo);
            return NIETOO_SMALL;
        }
        TrcPeer& e = niTrcPeerList[niTrcPeerNo++];
        // The address is stored already masked, which NiICheckPeerAddr relies on. With address
        // byte 0x37 and mask byte 0xF0, 0x30 is stored, and a peer byte 0x3A matches it later.
        for (int i = 0; i < 16; ++i) e.addr.addr[i] = pPeerAddr->addr[i] & mask.addr[i];
        e.mask = mask;
    }
    VUN_UTF16 text[92];
    traceLine(2, u"%s: new address %s\n", fn, maskText(pPeerAddr, &mask, text));
    return 0;
}

int NiClearTraceForPeer(const NI_NODEADDR* pPeerAddr, const NI_NODEADDR* pMask) {
    static const VUN_UTF16 fn[] = u"NiClearTraceForPeer";
    if (pPeerAddr == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pPeerAddr == NULL)", fn);
    const NI_NODEADDR& mask = pMask != nullptr ? *pMask : kFullMask;
    Lock g(&trcPeerMutex);
    if (niTrcPeerNo == 0) return paramInvalidText(__LINE__, u"%s: no occupied slots", fn);
    VUN_UTF16 text[92];
    traceLine(2, u"%s: remove address(es) %s\n", fn, maskText(pPeerAddr, &mask, text));
    for (int i = 0; i < niTrcPeerNo;) {
        const TrcPeer& e = niTrcPeerList[i];
        bool inside = true;
        // Removes the entries that lie wholly inside the given range. Bits that an entry's own
        // mask leaves open are 0 in its address but forced to 1 on the right, so a wider entry
        // fails. For 0x30 with mask 0xF0, entry 0x37 with mask 0xFF gives 0x30 on both sides and
        // goes; entry 0x00 with mask 0x00 gives 0x00 against 0xF0 and stays. An all-zero mask
        // removes everything.
        for (int b = 0; b < 16 && inside; ++b)
            inside = (e.addr.addr[b] & mask.addr[b]) ==
                     ((pPeerAddr->addr[b] | static_cast<unsigned char>(~e.mask.addr[b])) & mask.addr[b]);
        if (!inside) {
            ++i;
            continue;
        }
        // The line must come before the shift, because e refers to slot i, which the next entry
        // then overwrites. For the same reason i does not advance after a removal.
        traceLine(2, u"    %s removed\n", maskText(&e.addr, &e.mask, text));
        for (int j = i + 1; j < niTrcPeerNo; ++j) niTrcPeerList[j - 1] = niTrcPeerList[j];
        --niTrcPeerNo;
    }
    return 0;
}

int NiGetTraceForPeerList(NI_NODEADDR* pPeerAddrList, NI_NODEADDR* pPeerAddrMaskList, uint32_t length,
                          uint32_t* pFound) {
    static const VUN_UTF16 fn[] = u"NiGetTraceForPeerList";
    if (pPeerAddrList == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pPeerAddrList == NULL)", fn);
    if (pPeerAddrMaskList == nullptr)
        return paramInvalidText(__LINE__, u"%s: parameter invalid (pPeerAddrMaskList == NULL)", fn);
    if (pFound == nullptr) return paramInvalidText(__LINE__, u"%s: parameter invalid (pFound == NULL)", fn);
    Lock g(&trcPeerMutex);
    *pFound = uint32_t(niTrcPeerNo);
    // Copies no more than fits, while *pFound gives the number of entries set: with 5 entries and
    // a length of 3, three are copied and 5 is reported.
    for (uint32_t i = 0; i < length && i < uint32_t(niTrcPeerNo); ++i) {
        pPeerAddrList[i] = niTrcPeerList[i].addr;
        pPeerAddrMaskList[i] = niTrcPeerList[i].mask;
    }
    return 0;
}

void NiICheckPeerAddr(NITAB* h, const NI_NODEADDR* peer) {
    static const VUN_UTF16 fn[] = u"NiICheckPeerAddr";
    Lock g(&trcPeerMutex);
    for (int i = 0; i < niTrcPeerNo; ++i) {
        const TrcPeer& e = niTrcPeerList[i];
        bool match = true;
        // Only the peer needs the mask, the stored address has it applied already. An entry with
        // an all-zero mask therefore matches every peer.
        for (int b = 0; b < 16 && match; ++b) match = (peer->addr[b] & e.mask.addr[b]) == e.addr.addr[b];
        if (!match) continue;
        // Only switches the trace on; a peer that matches nothing leaves the handle's switch as it
        // was. The first match is enough.
        h->mTrace = 1;
        VUN_UTF16 text[92];
        traceTo(NiIEntryTf(h), 1, u"%s: peer of hdl %d matches trace mask %s\n", fn, h->mHdl,
                maskText(&e.addr, &e.mask, text));
        return;
    }
}
