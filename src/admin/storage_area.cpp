// The admin storage on the server side: areas of integer, short-text and
// long-text slots behind handles, the executor that answers one storage
// request per call, and the dump.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "admin/admin_internal.h"
#include "admin/adtl_internal.h"
#include "process/dptrc.h"

namespace {

const VUN_UTF16 kStorageAreaFile[] = u"storage_area.cpp";

constexpr int kStorageAreaName = 4;  // byte offsets in a request body
// Slots added per growth. Take clears exactly this many new slots, so the step size and the
// clearing there belong together.
constexpr int kGrowth = 200;
// Text slots 0 to 99 go only to values that AdIsGroupRecord accepts; the search for other values
// starts at slot 100. Group values may also land above 99 once the low slots are full. AdtlISetup
// keeps the text area at least this large.
constexpr int kReservedGroupSlots = 100;
// Reply limit of a read-all that names no limit of its own.
constexpr int kDefaultMaxElems = 90;
// Upper bound for the limit a request may ask for; Start cuts larger numbers down to it.
constexpr int kMostElems = 290;
// An area's bytes must fit the 32-bit sizes its trace lines carry.
constexpr size_t kMostAreaBytes = INT_MAX;

// The handle used while no other is set. It is static, so it is never deleted; its area is set up
// by AdtlInit or by the first request and released by AdtlFree.
AD_STRG_HDL local_strg;
// The handle chosen by AdtlSetHdl or AdtlISetCurrent, or null for local_strg. This pointer owns
// nothing, so AdtlDestroyHdl has to reset it when the handle it points to goes away.
AD_STRG_HDL* adtl_strg = nullptr;

template <class... A>
void ErrLineStorageArea(int line, const VUN_UTF16* format, A... args) {
    AdErrLine(kStorageAreaFile, line, format, args...);
}

// Modes 2 and 3 may change the storage; every other number is treated as read-only, including
// values nobody has defined.
bool ReadOnly(int mode) { return mode != 2 && mode != 3; }

// Bytes of n slots, or 0 when they would pass the limit.
template <class Slot>
size_t AreaBytes(int n) {
    // The product is formed in size_t, because n * sizeof(Slot) in int could overflow before the
    // limit is checked.
    const size_t bytes = static_cast<size_t>(n) * sizeof(Slot);
    return bytes > kMostAreaBytes ? 0 : bytes;
}

template <class Slot>
bool Allocate(const VUN_UTF16* who, AD_STRG_SLOTS<Slot>& area, int n, const VUN_UTF16* what) {
    // A capacity of zero counts as success and leaves the slot pointer alone; Take later obtains
    // the first memory through realloc.
    if (n <= 0) return true;
    const size_t bytes = AreaBytes<Slot>(n);
    // The zeroed memory from calloc matters: a slot whose name starts with 0 is free, so a new
    // area consists of free slots without further work.
    area.slots = bytes == 0 ? nullptr : static_cast<Slot*>(std::calloc(static_cast<size_t>(n), sizeof(Slot)));
    if (area.slots == nullptr) {
        ErrLineStorageArea(__LINE__, u"%s: malloc(%d) failed", who,
                           bytes == 0 ? -1 : static_cast<int>(bytes));
        return false;
    }
    // max is the number of slots the area may use, room the number the memory block can hold. They
    // start equal and drift apart when Take allocates ahead.
    area.max = area.room = n;
    if (AdTraced(2))
        DpTrcAtLevel(tf.load(), 2, u"%s: allocate memory for %d %s values (%d bytes at %p)\n", who, n, what,
                     static_cast<int>(bytes), static_cast<void*>(area.slots));
    return true;
}

// The first unit alone decides. The same test serves slots and names from a request, so a request
// name starting with 0 can never mark a slot as used.
bool Free(const VUN_UTF16* name) { return name[0] == 0; }

// ---- the index of an area (see AD_STRG_INDEX)

constexpr int kEmpty = -1;
// Marks a place whose entry was removed. Lookup walks on over it and stops only at kEmpty, so
// entries placed further along the same chain stay reachable.
constexpr int kDeleted = -2;

// Hashes all 40 bytes of the name field, padding included, as five 8-byte words. That matches
// SameName, which also compares the whole field; the assertion fails the build if the name length
// changes and the loop no longer covers it.
uint32_t NameHash(const VUN_UTF16* name) {
    static_assert(AD_STRG_NAME_LEN * sizeof(VUN_UTF16) == 40);
    uint64_t h = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 5; i++) {
        uint64_t w;
        std::memcpy(&w, reinterpret_cast<const unsigned char*>(name) + 8 * i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDu;
        // Multiplication carries bits only upwards, while the tag and the table place come from
        // the low bits. The shift folds the high half back down.
        h ^= h >> 32;
    }
    return static_cast<uint32_t>(h);
}

template <class Slot>
bool SameName(const Slot& slot, const VUN_UTF16* name) {
    // Padding counts: the same text filled up with blanks and with zeros gives two different
    // names.
    return std::memcmp(slot.name, name, sizeof slot.name) == 0;
}

// The index is just a faster view of the slots, so it can be thrown away at any time; Find and
// FindForWrite try to build it again. Nothing here needs new memory, which is why the bad_alloc
// handlers can call it.
void Drop(AD_STRG_INDEX& index) {
    index.built = false;
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<AD_STRG_INDEX::Place>().swap(index.table);
    index.entries = index.deleted = 0;
    index.free.clear();
}

// The table place of name's slot, or -1.
template <class Slot>
int Lookup(const AD_STRG_SLOTS<Slot>& area, const VUN_UTF16* name) {
    const std::vector<AD_STRG_INDEX::Place>& t = area.index.table;
    // An index built over an area without used slots has no table. Without this exit the mask
    // would wrap around to the largest size_t.
    if (t.empty()) return -1;
    const uint32_t tag = NameHash(name);
    // The table size is a power of two (16, 32, 64 and so on), so the mask replaces a modulo. The
    // walk ends because Insert keeps at least half of the places kEmpty.
    const size_t mask = t.size() - 1;
    for (size_t p = tag & mask;; p = (p + 1) & mask) {
        if (t[p].slot == kEmpty) return -1;
        // The stored tag is compared first, so names are read from the slots only when the 32-bit
        // hashes agree.
        if (t[p].slot >= 0 && t[p].tag == tag && SameName(area.slots[t[p].slot], name))
            return static_cast<int>(p);
    }
}

// Takes the first place on the chain that holds no entry, be it empty or deleted. With 16 places
// and tag 0x25 the walk starts at 5; if 5 and 6 are taken, the entry goes to 7. It does not look
// for duplicates and needs a table with room, which Insert provides.
void Place(AD_STRG_INDEX& x, int slot, uint32_t tag) {
    const size_t mask = x.table.size() - 1;
    size_t p = tag & mask;
    while (x.table[p].slot >= 0) p = (p + 1) & mask;
    // A reused place no longer counts as deleted; otherwise the load check in Insert would rebuild
    // the table too early.
    if (x.table[p].slot == kDeleted) x.deleted--;
    x.table[p] = {slot, tag};
    x.entries++;
}

// Adds a used slot whose name is not in the table yet; throws bad_alloc.
template <class Slot>
void Insert(AD_STRG_SLOTS<Slot>& area, int slot) {
    AD_STRG_INDEX& x = area.index;
    // Deleted places count towards the load, since they lengthen the walks as entries do. With 16
    // places and 8 entries, 2 * 9 = 18 passes 16, and the loop below picks 64, the first power of
    // two not below 4 * 9 = 36. With 3 entries and 5 deleted places the size stays 16 and the
    // rebuild merely sweeps out the deleted ones.
    if (2 * (x.entries + x.deleted + 1) > static_cast<int>(x.table.size())) {
        size_t size = 16;
        while (size < 4 * static_cast<size_t>(x.entries + 1)) size *= 2;
        // The new table is allocated before anything in x changes. After the swap, old holds the
        // former entries, and their stored tags spare hashing the names again.
        std::vector<AD_STRG_INDEX::Place> old(size, AD_STRG_INDEX::Place{kEmpty, 0});
        old.swap(x.table);
        x.entries = x.deleted = 0;
        for (const AD_STRG_INDEX::Place& e : old)
            if (e.slot >= 0) Place(x, e.slot, e.tag);
    }
    Place(x, slot, NameHash(area.slots[slot].name));
}

// Builds the index of the slots below peek; false when memory is short.
template <class Slot>
bool Built(AD_STRG_SLOTS<Slot>& area) {
    if (area.index.built) return true;
    try {
        for (int i = 0; i < area.peek; i++) {
            // The free set holds just the free slots below peek; those from peek on are free by
            // definition. Since i rises, the end of the set is the right insertion hint.
            if (Free(area.slots[i].name))
                area.index.free.insert(area.index.free.end(), i);
            else
                Insert(area, i);
        }
        // Set last, so that a build broken off halfway is never taken for a complete index.
        area.index.built = true;
    } catch (const std::bad_alloc&) {
        Drop(area.index);
    }
    return area.index.built;
}

// A free slot got its name; peek and the index follow.
template <class Slot>
void NamedStorageArea(AD_STRG_SLOTS<Slot>& area, int slot) {
    if (Free(area.slots[slot].name)) return;  // a name that starts with 0 leaves the slot free
    const int was = area.peek;
    if (slot >= was) area.peek = slot + 1;
    if (!area.index.built) return;
    try {
        Insert(area, slot);
        area.index.free.erase(slot);
        // When the slot lies beyond the old peek, the slots jumped over become free slots below
        // peek. The first ordinary text in an empty area takes slot 100, so peek goes from 0 to
        // 101 and slots 0 to 99 enter the free set.
        for (int i = was; i < slot; i++) area.index.free.insert(area.index.free.end(), i);
    } catch (const std::bad_alloc&) {
        Drop(area.index);
    }
}

// The used slot at place p of the table is freed; peek and the index follow.
// The slot's name is cleared here.
template <class Slot>
void Unnamed(AD_STRG_SLOTS<Slot>& area, int slot) {
    if (area.index.built) {
        // The lookup needs the name, so it has to come before the name is cleared.
        const int p = Lookup(area, area.slots[slot].name);
        area.index.table[static_cast<size_t>(p)].slot = kDeleted;
        area.index.entries--;
        area.index.deleted++;
    }
    // The value stays in memory; Take clears the whole slot before it is used again.
    std::memset(area.slots[slot].name, 0, sizeof area.slots[slot].name);
    // Freeing the last used slot pulls peek back over the free slots before it. With slots 0 and 3
    // used, freeing 3 moves peek from 4 to 1, and slots 1 and 2 leave the free set. So the slot
    // just below peek is always a used one.
    if (slot + 1 == area.peek) {
        int p = slot;
        while (p > 0 && Free(area.slots[p - 1].name)) p--;
        area.peek = p;
        if (area.index.built) area.index.free.erase(area.index.free.lower_bound(p), area.index.free.end());
        return;
    }
    if (!area.index.built) return;
    try {
        area.index.free.insert(slot);
    } catch (const std::bad_alloc&) {
        Drop(area.index);
    }
}

// The slot below peek with this name. A name that starts with 0 can only be
// that of a free slot and is searched for among the slots, as before the index.
template <class Slot>
int Find(AD_STRG_SLOTS<Slot>& area, const VUN_UTF16* name) {
    if (!Free(name) && Built(area)) {
        const int p = Lookup(area, name);
        return p < 0 ? -1 : area.index.table[static_cast<size_t>(p)].slot;
    }
    // Also the way taken when the index could not be built.
    for (int i = 0; i < area.peek; i++)
        if (SameName(area.slots[i], name)) return i;
    return -1;
}

// The writers' search: the name's slot, or -1 with *freeSlot the lowest free
// slot from `from` on (-1 when the area is full).
template <class Slot>
int FindForWrite(AD_STRG_SLOTS<Slot>& area, const VUN_UTF16* name, int from, int* freeSlot) {
    *freeSlot = -1;
    if (!Free(name) && Built(area)) {
        const int slot = Find(area, name);
        if (slot >= 0) return slot;
        // Free slots below `from` are passed over, which is how ordinary texts keep out of the
        // slots for group records.
        const auto lowest = area.index.free.lower_bound(from);
        if (lowest != area.index.free.end()) *freeSlot = *lowest;
    } else {
        // One pass serves both, since every slot from peek on is free.
        for (int i = 0; i < area.peek; i++) {
            if (SameName(area.slots[i], name)) return i;
            if (*freeSlot < 0 && i >= from && Free(area.slots[i].name)) *freeSlot = i;
        }
    }
    if (*freeSlot < 0) {
        // Nothing suitable is free below peek, so the next candidate is peek itself or `from`,
        // whichever is higher. With from 100 and peek 40 that is slot 100; if max is 100 too, the
        // answer stays -1 and Take has to grow the area.
        const int next = from > area.peek ? from : area.peek;
        if (next < area.max) *freeSlot = next;
    }
    return -1;
}

// The free slot the search found, or the first of 200 new slots; the slot is
// cleared, so no earlier entry's value shows through. -1 when the area cannot
// grow. The memory grows by half at least, so loading n entries moves the
// area a few times, not n / 200 times.
template <class Slot>
int Take(AD_STRG_SLOTS<Slot>& area, int freeSlot, const VUN_UTF16* growLine) {
    if (freeSlot >= 0) {
        std::memset(&area.slots[freeSlot], 0, sizeof(Slot));
        return freeSlot;
    }
    // Keeps the addition below from overflowing an int.
    if (area.max > INT_MAX - kGrowth) return -1;
    const int grown = area.max + kGrowth;
    const size_t bytes = AreaBytes<Slot>(grown);
    if (bytes == 0) return -1;
    // No new memory is needed while the block still has spare room. From max = room = 1000 the
    // first growth gives max 1200 and room 1500, the second to 1400 fits, and the third to 1600
    // moves to a room of 2250.
    if (grown > area.room) {
        int room = area.room > INT_MAX / 3 ? grown : area.room + area.room / 2;
        // Half as much again can be less than the 200 slots needed: 90 slots give 135, so room
        // becomes 290. The smaller size is also used if the generous one would pass the byte
        // limit.
        if (room < grown || AreaBytes<Slot>(room) == 0) room = grown;
        auto* slots = static_cast<Slot*>(std::realloc(area.slots, AreaBytes<Slot>(room)));
        // A failed realloc leaves the old block valid. As area.slots has not been touched yet, the
        // area goes on working with its former size.
        if (slots == nullptr) return -1;
        area.slots = slots;
        area.room = room;
    }
    // realloc does not clear what it adds, and leftover bytes would look like used names. Room
    // beyond the new max stays uncleared until a later growth reaches it.
    std::memset(area.slots + area.max, 0, kGrowth * sizeof(Slot));
    const int slot = area.max;
    area.max = grown;
    if (AdTraced(2))
        DpTrcAtLevel(tf.load(), 2, growLine, grown, static_cast<int>(bytes), static_cast<void*>(area.slots));
    return slot;
}

// The request's name field; unaligned in no way, but read by bytes all the same.
void RequestName(const unsigned char* req, VUN_UTF16* name) {
    std::memcpy(name, req + kStorageAreaName, AD_STRG_NAME_LEN * sizeof(VUN_UTF16));
}

// Writes one integer entry; with create set, an existing name is refused and its values stay. The
// search comes before Take, so a refused create neither grows the area nor clears a slot.
int WriteIntg(AD_STRG_AREA* a, const unsigned char* req, const VUN_UTF16* name, bool create) {
    int freeSlot = -1;
    int slot = FindForWrite(a->intg, name, 0, &freeSlot);
    if (slot >= 0 && create) return AD_RZL_STRG_EXISTS;
    if (slot < 0) {
        slot = Take(a->intg, freeSlot, u"WriteI: reallocate memory for %d integer values (%d bytes at %p)\n");
        if (slot < 0) return AD_RZL_STRG_ERROR;
        // The name goes in before NamedStorageArea, which reads it from the slot to update peek
        // and the index.
        std::memcpy(a->intg.slots[slot].name, name, sizeof a->intg.slots[slot].name);
        NamedStorageArea(a->intg, slot);
    }
    for (int i = 0; i < AD_STRG_INT_COUNT; i++)
        a->intg.slots[slot].values[i] = AdGetBig32(req + kAdValueOffset + 4 * i);
    return 0;
}

// Works like WriteIntg, except that the value is examined first, since it decides where the search
// for a free slot begins.
int WriteText(AD_STRG_AREA* a, const unsigned char* req, const VUN_UTF16* name, bool create) {
    VUN_UTF16 value[AD_STRG_TEXT_LEN];
    std::memcpy(value, req + kAdValueOffset, sizeof value);
    int freeSlot = -1;
    // The start position matters for new names only. An existing entry is found wherever it lies
    // and keeps its slot, even if its new value changes from ordinary text to group record or
    // back.
    int slot = FindForWrite(a->text, name, AdIsGroupRecord(value) ? 0 : kReservedGroupSlots, &freeSlot);
    if (slot >= 0 && create) return AD_RZL_STRG_EXISTS;
    if (slot < 0) {
        slot =
            Take(a->text, freeSlot, u"WriteC: reallocate memory for %d short text values (%d bytes at %p)\n");
        if (slot < 0) return AD_RZL_STRG_ERROR;
        std::memcpy(a->text.slots[slot].name, name, sizeof a->text.slots[slot].name);
        NamedStorageArea(a->text, slot);
    }
    std::memcpy(a->text.slots[slot].value, value, sizeof value);
    return 0;
}

// Stores one piece of a long text; a value longer than one request is built up over several calls.
// A create request suits just the first piece: after it the name exists, so the others have to
// come as writes.
int WriteLongText(AD_STRG_AREA* a, const unsigned char* req, const VUN_UTF16* name, bool create) {
    const int offset = req[2];
    const int length = req[3];
    // The piece must lie inside the value and inside the 76 units a request carries.
    if (length > 76 || offset + length > AD_STRG_LTEXT_LEN) return AD_RZL_STRG_ERROR;
    int freeSlot = -1;
    int slot = FindForWrite(a->ltext, name, 0, &freeSlot);
    if (slot >= 0 && create) return AD_RZL_STRG_EXISTS;
    if (slot < 0) {
        slot = Take(a->ltext, freeSlot,
                    u"WriteLC: reallocate memory for %d long text values (%d bytes at %p)\n");
        if (slot < 0) return AD_RZL_STRG_ERROR;
        std::memcpy(a->ltext.slots[slot].name, name, sizeof a->ltext.slots[slot].name);
        // Whatever the piece, the entry must be found again.
        NamedStorageArea(a->ltext, slot);
    }
    VUN_UTF16* value = a->ltext.slots[slot].value;
    // Everything from offset to the end is blanked before the piece is copied, so what lies before
    // the piece survives and what lies behind it is lost. The pieces must therefore arrive by
    // rising offset, for example 0, 70, 140.
    for (int i = offset; i < AD_STRG_LTEXT_LEN; i++) value[i] = u' ';
    std::memcpy(value + offset, req + kAdValueOffset, static_cast<size_t>(length) * sizeof(VUN_UTF16));
    return 0;
}

template <class Slot>
int Delete(AD_STRG_SLOTS<Slot>& area, const VUN_UTF16* name) {
    const int slot = Find(area, name);
    if (slot < 0) return AD_RZL_STRG_NOT_FOUND;
    // Find can hit a free slot if the request name starts with 0. Such a slot is not in the table
    // and already counts as free, so Unnamed, which expects a used slot, must not see it.
    if (Free(area.slots[slot].name))
        std::memset(area.slots[slot].name, 0, sizeof area.slots[slot].name);  // stays free
    else
        Unnamed(area, slot);
    return 0;
}

void PutName(unsigned char* reply, const VUN_UTF16* name) {
    std::memcpy(reply + kStorageAreaName, name, AD_STRG_NAME_LEN * sizeof(VUN_UTF16));
}

void PutInts(unsigned char* reply, const AD_STRG_INTG& e) {
    for (int i = 0; i < AD_STRG_INT_COUNT; i++) AdPutBig32(reply + kAdValueOffset + 4 * i, e.values[i]);
}

void PutText(unsigned char* reply, const AD_STRG_TEXT& e) {
    std::memcpy(reply + kAdValueOffset, e.value, sizeof e.value);
}

// The caller must pass a piece inside the value; the offsets 0, 70 and 140 with the lengths from
// PieceLen are used here.
void PutPiece(unsigned char* reply, const AD_STRG_LTEXT& e, int offset, int length) {
    std::memcpy(reply + kAdValueOffset, e.value + offset, static_cast<size_t>(length) * sizeof(VUN_UTF16));
}

// Splits a long text into units 0 to 69, 70 to 139 and 140 to 199.
int PieceLen(int offset) { return offset == 140 ? 60 : 70; }

// The read-all primitive: the next used slot from idx below peek into the
// reply, idx at that slot (0), or idx at max when none is left (4).
template <class Slot, class Put>
int ReadNextStorageArea(AD_STRG_HDL* h, AD_STRG_SLOTS<Slot>& area, unsigned char* reply, Put put) {
    for (int i = h->idx < 0 ? 0 : h->idx; i < area.peek; i++) {
        if (!Free(area.slots[i].name)) {
            PutName(reply, area.slots[i].name);
            put(area.slots[i]);
            h->idx = i;
            return 0;
        }
    }
    // max is never below peek, so callers recognise an exhausted area by idx >= peek.
    h->idx = area.max;
    return AD_RZL_STRG_NOT_FOUND;
}

// Skips, then reads one entry; the result and whether the area is exhausted.
template <class Slot, class Put>
int SkipAndRead(AD_STRG_HDL* h, AD_STRG_SLOTS<Slot>& area, unsigned char* reply, int* skip, Put put) {
    int rc = 0;
    while (*skip > 0) {
        rc = ReadNextStorageArea(h, area, reply, put);
        if (rc != 0) break;
        h->idx++;
        --*skip;
        // Leaves with rc still 0; the read below then finds nothing and sets idx to max.
        if (h->idx >= area.peek) break;
    }
    if (rc == 0) rc = ReadNextStorageArea(h, area, reply, put);
    return rc;
}

// Sets *more to 3 with the reply that reaches maxElems and to 2 otherwise; a limit of 0 or less
// never ends the read. Replies are counted, so each piece of a long text uses up one.
void Counted(AD_STRG_HDL* h, unsigned char* more) {
    h->returned++;
    *more = h->maxElems > 0 && h->returned == h->maxElems ? 3 : 2;
}

// Delivers one entry, or one piece of a long text, per call. The position lives in the handle:
// cur_type is the area being read, idx the slot, offset the piece. A read across the areas goes
// from integers to texts to long texts, moving on within the same call when an area has nothing
// left.
int ReadAllStep(AD_STRG_HDL* h, unsigned char* reply, unsigned char* more, int skip) {
    AD_STRG_AREA* a = h->area;
    const bool acrossAreas = h->type == STRG_TYPE_READALL || h->type == STRG_TYPE_READALL_OFFSET;
    if (h->cur_type == STRG_TYPE_READALL_I || h->cur_type == STRG_TYPE_READALL_OFFSET_I) {
        if (h->idx < 0 || h->idx > a->intg.max) return AD_STRG_INVALID_ARG;
        reply[0] = STRG_TYPE_READ_I;
        const int rc =
            SkipAndRead(h, a->intg, reply, &skip, [&](const AD_STRG_INTG& e) { PutInts(reply, e); });
        // True only if an entry was read, since an exhausted area leaves idx at max. Advancing idx
        // makes the next call start behind this entry.
        if (h->idx < a->intg.peek) {
            h->idx++;
            Counted(h, more);
            return 0;
        }
        // In a read of one area the end arrives as a call of its own: the last entry still goes
        // out with *more 2 unless the limit is reached, and the next call returns not found with
        // the 3 that AdXStrgSec has set.
        if (!acrossAreas) return rc;
        h->idx = 0;
        h->cur_type = STRG_TYPE_READALL_C;
    }
    if (h->cur_type == STRG_TYPE_READALL_C || h->cur_type == STRG_TYPE_READALL_OFFSET_C) {
        if (h->idx < 0 || h->idx > a->text.max) return AD_STRG_INVALID_ARG;
        reply[0] = STRG_TYPE_READ_C;
        const int rc =
            SkipAndRead(h, a->text, reply, &skip, [&](const AD_STRG_TEXT& e) { PutText(reply, e); });
        if (h->idx < a->text.peek) {
            h->idx++;
            Counted(h, more);
            return 0;
        }
        if (!acrossAreas) return rc;
        h->idx = 0;
        h->cur_type = STRG_TYPE_READALL_LC;
    }
    if (h->idx < 0 || h->idx >= a->ltext.max) return AD_STRG_INVALID_ARG;
    // The length follows from the offset, and both go into the reply header so the receiver knows
    // where the piece belongs.
    h->len = PieceLen(h->offset);
    reply[0] = STRG_TYPE_READ_LC;
    reply[2] = static_cast<unsigned char>(h->offset);
    reply[3] = static_cast<unsigned char>(h->len);
    const int rc = SkipAndRead(h, a->ltext, reply, &skip,
                               [&](const AD_STRG_LTEXT& e) { PutPiece(reply, e, h->offset, h->len); });
    *more = 2;
    // Steps through 0, 70 and 140; idx moves to the next slot only after the third piece.
    if (h->offset == 0) {
        h->offset = 70;
    } else if (h->offset == 70) {
        h->offset = 140;
    } else {
        h->offset = 0;
        h->idx++;
    }
    // Unlike the other two areas, the end is announced together with the last piece. As the slot
    // below peek is used, idx reaches peek exactly after the last entry.
    if (h->idx >= a->ltext.peek)
        *more = 3;
    else
        Counted(h, more);
    return rc;
}

// Answers a read by name. The reply already holds a copy of the request, so type and name are in
// place. Integers and short texts take one call; a long text takes three, driven by the offset
// kept in the handle.
int ReadOne(AD_STRG_HDL* h, unsigned char* reply, const VUN_UTF16* name, unsigned char* more) {
    AD_STRG_AREA* a = h->area;
    switch (h->type) {
        case STRG_TYPE_READ_I: {
            const int slot = Find(a->intg, name);
            if (slot < 0) return AD_RZL_STRG_NOT_FOUND;
            PutInts(reply, a->intg.slots[slot]);
            return 0;
        }
        case STRG_TYPE_READ_C: {
            const int slot = Find(a->text, name);
            if (slot < 0) return AD_RZL_STRG_NOT_FOUND;
            PutName(reply, name);
            PutText(reply, a->text.slots[slot]);
            return 0;
        }
        default: {
            h->len = PieceLen(h->offset);
            reply[2] = static_cast<unsigned char>(h->offset);
            reply[3] = static_cast<unsigned char>(h->len);
            // The name is looked up anew for each piece instead of remembering the slot, so growth
            // or deletes between two calls do no harm. The caller has to send the name with each
            // call.
            const int slot = Find(a->ltext, name);
            const int rc = slot < 0 ? AD_RZL_STRG_NOT_FOUND : 0;
            if (slot >= 0) PutPiece(reply, a->ltext.slots[slot], h->offset, h->len);
            // After the third piece the offset is back at 0, which is what turns *more to 3.
            h->offset = h->offset == 0 ? 70 : h->offset == 70 ? 140 : 0;
            *more = h->offset == 0 ? 3 : 2;
            return rc;
        }
    }
}

// Also decides what may go on to the dispatch by name: null, as for the read-all types and unknown
// ones, makes AdXStrgSec return an error.
const VUN_UTF16* OperationName(int type) {
    switch (type) {
        case STRG_TYPE_READ_I:
            return u"READ_I";
        case STRG_TYPE_READ_C:
            return u"READ_C";
        case STRG_TYPE_READ_LC:
            return u"READ_LC";
        case STRG_TYPE_WRITE_I:
            return u"WRITE_I";
        case STRG_TYPE_WRITE_C:
            return u"WRITE_C";
        case STRG_TYPE_WRITE_LC:
            return u"WRITE_LC";
        case STRG_TYPE_DEL_I:
            return u"DEL_I";
        case STRG_TYPE_DEL_C:
            return u"DEL_C";
        case STRG_TYPE_DEL_LC:
            return u"DEL_LC";
        case STRG_TYPE_CREATE_I:
            return u"CREATE_I";
        case STRG_TYPE_CREATE_C:
            return u"CREATE_C";
        case STRG_TYPE_CREATE_LC:
            return u"CREATE_LC";
        default:
            return nullptr;
    }
}

// The first call for a request record: its context.
void Start(const VUN_UTF16* who, AD_STRG_HDL* h, const unsigned char* req, int* skip) {
    // type remains what was asked for, while cur_type changes as a read across the areas moves on.
    h->type = h->cur_type = req[0];
    // For a read-all this byte is the slot to begin at, so a start position lies between 0 and
    // 255.
    h->idx = req[2];
    h->offset = h->len = 0;
    h->returned = 0;
    switch (h->type) {
        case STRG_TYPE_READALL_OFFSET_I:
        case STRG_TYPE_READALL_OFFSET_C:
        case STRG_TYPE_READALL_OFFSET_LC:
        case STRG_TYPE_READALL_OFFSET:
            // Marks at bytes 0 and 12 of the value field show that the request brings its own
            // numbers: the entries to skip at byte 4 and the reply limit at byte 8. Without both
            // marks the default limit applies and nothing is skipped.
            if (AdGetBig32(req + kAdValueOffset) == AD_STRG_READALL_MARK &&
                AdGetBig32(req + kAdValueOffset + 12) == AD_STRG_READALL_MARK) {
                h->maxElems = AdGetBig32(req + kAdValueOffset + 8);
                if (h->maxElems > kMostElems) {
                    if (AdTraced(2))
                        DpTrcAtLevel(tf.load(), 2, u"%s: adjust maxElems %u => %u)\n", who,
                                     static_cast<unsigned>(h->maxElems), static_cast<unsigned>(kMostElems));
                    h->maxElems = kMostElems;
                }
                *skip = AdGetBig32(req + kAdValueOffset + 4);
                if (AdTraced(2))
                    DpTrcAtLevel(tf.load(), 2, u"%s: read all (%u / %u)\n", who, static_cast<unsigned>(*skip),
                                 static_cast<unsigned>(h->maxElems));
            } else {
                h->maxElems = kDefaultMaxElems;
                if (AdTraced(2))
                    DpTrcAtLevel(tf.load(), 2, u"%s: read default (%u / %u)\n", who, 0u,
                                 static_cast<unsigned>(h->maxElems));
            }
            break;
        case STRG_TYPE_READALL:
        case STRG_TYPE_READALL_I:
        case STRG_TYPE_READALL_C:
        case STRG_TYPE_READALL_LC:
            h->maxElems = kDefaultMaxElems;
            break;
        default:
            break;
    }
}

}  // namespace

// Gives the handle an area if it has none and otherwise changes nothing, so the executor can call
// it with each request. It takes no lock; the callers here hold AdMutex.
int AdtlISetup(AD_STRG_HDL* hdl, int maxIntg, int maxText, int maxLongText) {
    static const VUN_UTF16 who[] = u"AdtlInit";
    if (hdl->area != nullptr) return 0;
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: Initialize storage area\n", who);
    // A negative capacity has no slots; the first write grows the area.
    if (maxIntg < 0) maxIntg = 0;
    if (maxText < 0) maxText = 0;
    if (maxLongText < 0) maxLongText = 0;
    // Adds the reserved slots instead of raising to them: 0 becomes 100 and 90 becomes 190, while
    // 100 stays as it is.
    if (maxText < kReservedGroupSlots) {
        maxText += kReservedGroupSlots;
        if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"%s: adjust short text entries to %d\n", who, maxText);
    }
    auto* area = new (std::nothrow) AD_STRG_AREA{};
    if (area == nullptr) {
        ErrLineStorageArea(__LINE__, u"%s: malloc failed", who);
        return AD_STRG_NOT_INITED;
    }
    if (!Allocate(who, area->intg, maxIntg, u"integer") ||
        !Allocate(who, area->text, maxText, u"short text") ||
        !Allocate(who, area->ltext, maxLongText, u"long text")) {
        // Also right for a half-finished area: slots not allocated are null, which std::free
        // accepts.
        AdtlIFreeArea(area);
        return AD_STRG_NOT_INITED;
    }
    *hdl = AD_STRG_HDL{};
    // The handle is touched only after all three areas exist, so a failed setup leaves it without
    // an area and can be repeated.
    hdl->area = area;
    return 0;
}

void AdtlIFreeArea(AD_STRG_AREA* area) {
    if (area == nullptr) return;
    // The slots come from calloc and realloc and need std::free; the delete below takes care of
    // the indexes.
    std::free(area->intg.slots);
    std::free(area->text.slots);
    std::free(area->ltext.slots);
    delete area;
}

// Never returns null. It takes no lock, unlike AdtlIGetHdl.
AD_STRG_HDL* AdtlICurrent() { return adtl_strg != nullptr ? adtl_strg : &local_strg; }

// Returns the former pointer, possibly null, so that a caller can put it back later.
AD_STRG_HDL* AdtlISetCurrent(AD_STRG_HDL* hdl) {
    AD_STRG_HDL* const was = adtl_strg;
    adtl_strg = hdl;
    return was;
}

int AdtlInit(int maxIntg, int maxText, int maxLongText) {
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    return AdtlISetup(&local_strg, maxIntg, maxText, maxLongText);
}

void AdtlFree() {
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"AdtlFree: free adtl storage\n");
    AdtlIFreeArea(local_strg.area);
    // Prevents a second free and makes the next AdtlInit or request set up an empty area; a handle
    // chosen with AdtlSetHdl is not affected.
    local_strg.area = nullptr;
}

// The new handle belongs to the caller, who ends it with AdtlDestroyHdl. It is not made current;
// that takes AdtlSetHdl.
AD_STRG_HDL* AdtlCreateHdl(int maxIntg, int maxText, int maxLongText) {
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    auto* hdl = new (std::nothrow) AD_STRG_HDL{};
    if (hdl == nullptr) return nullptr;
    if (AdTraced(2))
        DpTrcAtLevel(tf.load(), 2, u"AdtlCreateHdl: maxIntg=%u, maxText=%u, maxLongText=%u, hdl=%p\n",
                     static_cast<unsigned>(maxIntg), static_cast<unsigned>(maxText),
                     static_cast<unsigned>(maxLongText), static_cast<void*>(hdl));
    if (AdtlISetup(hdl, maxIntg, maxText, maxLongText) != 0) {
        delete hdl;
        return nullptr;
    }
    return hdl;
}

void AdtlDestroyHdl(AD_STRG_HDL** hdl) {
    if (hdl == nullptr || *hdl == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"AdtlDestroyHdl: %p\n", static_cast<void*>(*hdl));
    // Requests then go to local_strg again instead of a deleted handle.
    if (adtl_strg == *hdl) adtl_strg = nullptr;
    // The built-in handle is static and must not be deleted. Passing it here just clears the
    // caller's pointer; its area stays.
    if (*hdl != &local_strg) {
        AdtlIFreeArea((*hdl)->area);
        delete *hdl;
    }
    *hdl = nullptr;
}

void AdtlSetHdl(AD_STRG_HDL* hdl) {
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    if (AdTraced(2)) DpTrcAtLevel(tf.load(), 2, u"AdtlSetHdl: %p\n", static_cast<void*>(hdl));
    adtl_strg = hdl;
}

AD_STRG_HDL* AdtlIGetHdl() {
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    return AdtlICurrent();
}

// Names for trace lines. An unknown type gives an empty text, not null, so the result can go
// straight into %s.
const VUN_UTF16* AdtlRqStrgType2Str(int type) {
    switch (type) {
        case STRG_TYPE_READALL:
            return u"STRG_TYPE_READALL";
        case STRG_TYPE_READALL_I:
            return u"STRG_TYPE_READALL_I";
        case STRG_TYPE_READALL_C:
            return u"STRG_TYPE_READALL_C";
        case STRG_TYPE_READALL_LC:
            return u"STRG_TYPE_READALL_LC";
        case STRG_TYPE_READALL_OFFSET_I:
            return u"STRG_TYPE_READALL_OFFSET_I";
        case STRG_TYPE_READALL_OFFSET_C:
            return u"STRG_TYPE_READALL_OFFSET_C";
        case STRG_TYPE_READALL_OFFSET_LC:
            return u"STRG_TYPE_READALL_OFFSET_LC";
        case STRG_TYPE_READALL_OFFSET:
            return u"STRG_TYPE_READALL_OFFSET";
        case STRG_TYPE_READ_I:
            return u"STRG_TYPE_READ_I";
        case STRG_TYPE_READ_C:
            return u"STRG_TYPE_READ_C";
        case STRG_TYPE_READ_LC:
            return u"STRG_TYPE_READ_LC";
        case STRG_TYPE_WRITE_I:
            return u"STRG_TYPE_WRITE_I";
        case STRG_TYPE_WRITE_C:
            return u"STRG_TYPE_WRITE_C";
        case STRG_TYPE_WRITE_LC:
            return u"STRG_TYPE_WRITE_LC";
        case STRG_TYPE_DEL_I:
            return u"STRG_TYPE_DEL_I";
        case STRG_TYPE_DEL_C:
            return u"STRG_TYPE_DEL_C";
        case STRG_TYPE_DEL_LC:
            return u"STRG_TYPE_DEL_LC";
        case STRG_TYPE_CREATE_I:
            return u"STRG_TYPE_CREATE_I";
        case STRG_TYPE_CREATE_C:
            return u"STRG_TYPE_CREATE_C";
        case STRG_TYPE_CREATE_LC:
            return u"STRG_TYPE_CREATE_LC";
        case STRG_TYPE_DUMP:
            return u"STRG_TYPE_DUMP";
        default:
            return u"";
    }
}

int DumpStrg(AD_STRG_HDL* hdl) {
    if (!AdTraced(1)) return 0;
    // AdXStrgSec calls this with the mutex already held, which works because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    FILE* const t = tf.load();
    const AD_STRG_AREA* a = hdl != nullptr ? hdl->area : nullptr;
    if (a == nullptr) {
        DpTrcAtLevel(t, 1, u"Adm Strg Area not initialized\n");
        return 0;
    }
    DpTrcAtLevel(t, 1, u"-----------  Adm Storage Area  -----------\n");
    DpTrcAtLevel(t, 1, u"------------------------------------------\n");
    DpTrcAtLevel(t, 1, u" Integer storage : peek=%d max=%d at %p\n", a->intg.peek, a->intg.max,
                 static_cast<void*>(a->intg.slots));
    for (int i = 0; i < a->intg.peek; i++) {
        const AD_STRG_INTG& e = a->intg.slots[i];
        if (Free(e.name)) continue;
        const int32_t* v = e.values;
        // The precision in %.*s is needed because a name that fills its field has no terminating
        // 0.
        DpTrcAtLevel(t, 1, u"%4d %.*s [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d] [%d]\n", i,
                     AD_STRG_NAME_LEN, e.name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
    }
    DpTrcAtLevel(t, 1, u" Short text storage : peek=%d max=%d at %p\n", a->text.peek, a->text.max,
                 static_cast<void*>(a->text.slots));
    for (int i = 0; i < a->text.peek; i++) {
        const AD_STRG_TEXT& e = a->text.slots[i];
        if (!Free(e.name))
            DpTrcAtLevel(t, 1, u"%4d %.*s %.*s\n", i, AD_STRG_NAME_LEN, e.name, AD_STRG_TEXT_LEN, e.value);
    }
    DpTrcAtLevel(t, 1, u" Long text storage : peek=%d max=%d at %p\n", a->ltext.peek, a->ltext.max,
                 static_cast<void*>(a->ltext.slots));
    for (int i = 0; i < a->ltext.peek; i++) {
        const AD_STRG_LTEXT& e = a->ltext.slots[i];
        if (!Free(e.name))
            DpTrcAtLevel(t, 1, u"%4d %.*s %.*s\n", i, AD_STRG_NAME_LEN, e.name, AD_STRG_LTEXT_LEN, e.value);
    }
    return 0;
}

// Executes one request per call. *more is 1 on the first call for a request, which sets up the
// context in the handle; on later calls the type comes from the handle, not from the request. On
// return 2 asks for another call and 3 ends the exchange.
int AdXStrgSec(const VUN_UTF16* request, VUN_UTF16* reply, unsigned char* more, int mode) {
    static const VUN_UTF16 who[] = u"AdXStrg";
    if (request == nullptr || reply == nullptr || more == nullptr) return AD_STRG_INVALID_ARG;
    std::lock_guard<std::recursive_mutex> hold(AdMutex());
    AD_STRG_HDL* h = AdtlICurrent();
    // A handle without an area gets one of default size here, so a prior AdtlInit is optional.
    if (AdtlISetup(h, kAdDefaultSlots, kAdDefaultSlots, kAdDefaultSlots) != 0) return AD_STRG_NOT_INITED;
    const auto* req = reinterpret_cast<const unsigned char*>(request);
    auto* rpl = reinterpret_cast<unsigned char*>(reply);
    int skip = 0;
    if (*more == 1) Start(who, h, req, &skip);
    if (AdTraced(2)) {
        DpTrcAtLevel(tf.load(), 2, u"%s: Request\n", who);
        DpTrcAtLevel(tf.load(), 2, u"  Type %s (%d)\n", AdtlRqStrgType2Str(h->type), h->type);
        if (AdTraced(3)) {
            DpTrcAtLevel(tf.load(), 3, u"  Idx %d\n", h->idx);
            DpTrcAtLevel(tf.load(), 3, u"  Offset %d\n", h->offset);
            DpTrcAtLevel(tf.load(), 3, u"  Len %d\n", h->len);
        }
    }
    *more = 3;
    const bool readOnly = ReadOnly(mode);
    if (h->type == STRG_TYPE_DUMP) {
        if (readOnly) return AD_RZL_ACCESS_DENIED;
        return DumpStrg(h);
    }
    // True on the first step of a read across the areas only; afterwards cur_type names a single
    // area and must not be set back.
    if ((h->type == STRG_TYPE_READALL || h->type == STRG_TYPE_READALL_OFFSET) &&
        (h->cur_type == STRG_TYPE_READALL || h->cur_type == STRG_TYPE_READALL_OFFSET))
        h->cur_type = STRG_TYPE_READALL_I;
    // The reply starts as a copy of the request, which returns header and name to the caller. Both
    // may be the same buffer, but must not overlap partly.
    if (rpl != req) std::memcpy(rpl, req, AD_STRG_BODY_LEN);
    switch (h->cur_type) {
        case STRG_TYPE_READALL_I:
        case STRG_TYPE_READALL_C:
        case STRG_TYPE_READALL_LC:
        case STRG_TYPE_READALL_OFFSET_I:
        case STRG_TYPE_READALL_OFFSET_C:
        case STRG_TYPE_READALL_OFFSET_LC:
            return ReadAllStep(h, rpl, more, skip);
        default:
            break;
    }
    const VUN_UTF16* op = OperationName(h->type);
    if (op == nullptr) return AD_STRG_ERROR;
    VUN_UTF16 name[AD_STRG_NAME_LEN];
    RequestName(req, name);
    if (AdTraced(2)) {
        DpTrcAtLevel(tf.load(), 2, u"%s: %s\n", who, op);
        DpTrcAtLevel(tf.load(), 2, u"%s: Name: %.*s\n", who,
                     req[1] < AD_STRG_NAME_LEN ? int{req[1]} : AD_STRG_NAME_LEN, name);
    }
    // The tens digit of the type gives the kind of operation: 2 for reads, 5 for creates. New type
    // numbers have to fit this scheme, as the access check and the create flag rest on it.
    const int family = h->type / 10;
    if (family != 2 && readOnly) return AD_RZL_ACCESS_DENIED;
    AD_STRG_AREA* a = h->area;
    switch (h->type) {
        case STRG_TYPE_READ_I:
        case STRG_TYPE_READ_C:
        case STRG_TYPE_READ_LC:
            return ReadOne(h, rpl, name, more);
        case STRG_TYPE_WRITE_I:
        case STRG_TYPE_CREATE_I:
            return WriteIntg(a, req, name, family == 5);
        case STRG_TYPE_WRITE_C:
        case STRG_TYPE_CREATE_C:
            return WriteText(a, req, name, family == 5);
        case STRG_TYPE_WRITE_LC:
        case STRG_TYPE_CREATE_LC:
            return WriteLongText(a, req, name, family == 5);
        case STRG_TYPE_DEL_I:
            return Delete(a->intg, name);
        case STRG_TYPE_DEL_C:
            return Delete(a->text, name);
        // Only STRG_TYPE_DEL_LC gets here, because OperationName has already turned away the types
        // not listed.
        default:
            return Delete(a->ltext, name);
    }
}

int AdXStrg(const VUN_UTF16* request, VUN_UTF16* reply, unsigned char* more) {
    return AdXStrgSec(request, reply, more, 3);
}

int AdXStrgLoadBalance(const VUN_UTF16* request) {
    if (request == nullptr) return 0;
    const auto* req = reinterpret_cast<const unsigned char*>(request);
    if (req[0] != STRG_TYPE_WRITE_C && req[0] != STRG_TYPE_CREATE_C) return 0;
    static const VUN_UTF16 kName20[] = u"FAV_COMPUTE_SERVER  ";
    // Capped at 20, the length of the literal with its two blanks, so the comparison stays inside
    // both the name field and the literal. Just the units the request declares are compared.
    const size_t n = req[1] < AD_STRG_NAME_LEN ? req[1] : AD_STRG_NAME_LEN;
    return std::memcmp(req + kStorageAreaName, kName20, n * sizeof(VUN_UTF16)) == 0 ? 1 : 0;
}
