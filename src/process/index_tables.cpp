// Free-list tables and hash indexes laid out in caller memory.
#include "process/index_tables.h"

#include <cstring>
#include <mutex>
#include <string>

#include "runtime/u16string.h"

namespace {

// Manages two structures inside blocks the caller provides: a table of equal slots kept on a used
// and a free list, and a chained hash index with a fixed number of entries. The size functions and
// the init functions compute the same layout, so a block must be sized with the same counts it is
// initialised with. Slots are linked by offsets, whereas the hash header stores real pointers into
// its own block and is bound to the address it was initialised at. The rebuild functions restore
// the slot lists from the slots themselves. Both families take their error texts from codeText.
constexpr int32_t kFirstSlot = 56;
constexpr int32_t kFirstElement = 64;
// Differs from 0, which ends a list: the first used slot has back link 0, while a slot laid out as
// free has -1. FtAutoRebuild depends on this difference.
constexpr int32_t kNoLink = -1;
constexpr size_t kNameUnits = 16;

// In 64 bits: a slot of 2 GiB or more must not wrap into a small one.
uint64_t slotSizeFor(size_t elementSize) { return (uint64_t{elementSize} + 8 + 7) & ~uint64_t{7}; }

char* base(FT_TABLE* t) { return reinterpret_cast<char*>(t); }

// The 8 bytes in front of each element.
struct Links {
    int32_t back;
    int32_t forward;
};

Links readLinks(FT_TABLE* t, int32_t slot) {
    Links l;
    std::memcpy(&l, base(t) + slot, sizeof l);
    return l;
}

void writeLinks(FT_TABLE* t, int32_t slot, Links l) { std::memcpy(base(t) + slot, &l, sizeof l); }

// Fills the full 16 units, so names can be compared and stored as one block without a terminator.
void paddedName(const VUN_UTF16* name, VUN_UTF16 (&out)[kNameUnits]) {
    VUN_UTF16 buf[kNameUnits];
    strcpy_sU16(buf, kNameUnits, name);  // a name of 16 units or more leaves it empty
    size_t len = strnlenU16(buf, kNameUnits);
    for (size_t i = 0; i < kNameUnits; ++i) out[i] = i < len ? buf[i] : u' ';
}

// Rebuilds both lists; classify returns 1 used, 0 free, -1 neither.
template <class Classify>
void rebuild(FT_TABLE* t, Classify classify) {
    // Used slots are pushed to the front and free slots appended at the end. With slots at 56, 88
    // and 120 and only 88 free, the used list runs 120, 56 and the free list starts at 88.
    t->usedHead = 0;
    t->freeHead = 0;
    int32_t lastFree = 0;
    for (int32_t i = 0; i < t->count; ++i) {
        int32_t slot = kFirstSlot + i * t->slotSize;
        // Only links of slots already passed have been changed so far, so classify still sees the
        // old links of this one.
        Links l = readLinks(t, slot);
        int kind = classify(slot, l);
        if (kind > 0) {
            if (t->usedHead) {
                Links head = readLinks(t, t->usedHead);
                head.back = slot;
                writeLinks(t, t->usedHead, head);
            }
            writeLinks(t, slot, {0, t->usedHead});
            t->usedHead = slot;
        } else if (kind == 0) {
            if (lastFree) {
                Links prev = readLinks(t, lastFree);
                prev.forward = slot;
                writeLinks(t, lastFree, prev);
            } else {
                t->freeHead = slot;
            }
            // The old back link is carried over. The forward link stays 0 until another free slot
            // follows.
            writeLinks(t, slot, {l.back, 0});
            lastFree = slot;
        }
    }
}

// Texts of both code families; unknown codes share one static buffer.
const char* const kFtTexts[] = {
    "FT_OK: successful operation",         "FT_ERROR: General error",
    "FT_ENOMEM: No more memory",           "FT_EEXISTS: Entry already exists",
    "FT_ENOTFOUND: Entry not found",       "FT_EINTERN: Internal error",
    "FT_EINVARG: Invalid argument",        "FT_ENOTIMPL: Not yet implemented",
    "FT_ALREADYINIT: Already initialized",
};

std::u16string widen(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// Builds both text tables once, on first use. The FI texts are the FT texts with the second letter
// replaced.
const VUN_UTF16* codeText(int code, char family) {
    static const struct Texts {
        std::u16string ft[9], fi[9];
        Texts() {
            for (int i = 0; i < 9; ++i) {
                ft[i] = widen(kFtTexts[i]);
                fi[i] = ft[i];
                fi[i][1] = u'I';
            }
        }
    } texts;
    if (code >= 0 && code <= 8) return (family == 't' ? texts.ft : texts.fi)[code].c_str();
    // The returned text of an unknown code lasts until the next unknown code of either family.
    static VUN_UTF16 unknown[1000];
    static std::mutex unknownLock;
    char line[64];
    std::snprintf(line, sizeof line, "F%cGetErrInfo: unknon error code: %d", family, code);
    std::lock_guard<std::mutex> hold(unknownLock);
    size_t i = 0;
    for (; line[i]; ++i) unknown[i] = static_cast<unsigned char>(line[i]);
    unknown[i] = 0;
    return unknown;
}

}  // namespace

// An element of 20 bytes needs a slot of 32 (28 rounded up), so 10 of them take 56 + 320 = 376
// bytes.
size_t FtGetAdmSize(int, int count, size_t elementSize) {
    return static_cast<size_t>(kFirstSlot) +
           static_cast<size_t>(static_cast<int64_t>(count)) * slotSizeFor(elementSize);
}

// Lays out a table or attaches to one. The table pointer is set as soon as the count is accepted,
// also when an error code follows.
int FtInit(void* mem, const VUN_UTF16* name, int flags, int count, size_t elementSize, FT_TABLE** table) {
    if (count <= 0) return FT_EINVARG;
    auto* t = static_cast<FT_TABLE*>(mem);
    *table = t;
    VUN_UTF16 padded[kNameUnits];
    paddedName(name, padded);
    // The block already carries this name: its contents stay as they are, and count and element
    // size are not compared with those stored.
    if (std::memcmp(t->name, padded, sizeof padded) == 0) return FT_ALREADYINIT;
    if (flags & FT_ATTACH_ONLY) return FT_ENOTFOUND;
    std::memcpy(t->name, padded, sizeof padded);
    const uint64_t slotSize = slotSizeFor(elementSize);
    t->count = count;
    t->slotSize = static_cast<int32_t>(slotSize);
    t->usedHead = 0;
    t->freeHead = kFirstSlot;
    t->firstElement = kFirstElement;
    // An element of 2 GiB or more fails before its slot size or the product could wrap.
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    // Offsets are signed 32-bit values, so the whole table must end below 2 GiB. The test runs
    // before the loop computes any offset.
    if (elementSize >= kLimit || kFirstSlot + uint64_t(count) * slotSize >= kLimit) return FT_ENOMEM;
    for (int32_t i = 0; i < count; ++i) {
        int32_t slot = kFirstSlot + i * t->slotSize;
        // Chains the slots in ascending order; the last one ends the list with 0.
        writeLinks(t, slot, {kNoLink, i + 1 < count ? slot + t->slotSize : 0});
    }
    return FT_OK;
}

// The callback gets the element, which starts 8 bytes into its slot.
int FtRebuild(FT_TABLE* t, int (*inUse)(void*)) {
    rebuild(t, [&](int32_t slot, Links) { return inUse(base(t) + slot + 8) ? 1 : 0; });
    return FT_OK;
}

int FtRebuild2(FT_TABLE* t, int (*inUse)(void*, void*), void* arg) {
    rebuild(t, [&](int32_t slot, Links) { return inUse(base(t) + slot + 8, arg) ? 1 : 0; });
    return FT_OK;
}

// Decides by the links alone: any back link other than -1 means used, -1 with a real forward link
// means free, and -1 in both leaves the slot off both lists. Code that moves slots through
// FtSlotLinks has to keep to this.
int FtAutoRebuild(FT_TABLE* t) {
    rebuild(t, [](int32_t, Links l) {
        if (l.back != kNoLink) return 1;
        return l.forward != kNoLink ? 0 : -1;
    });
    return FT_OK;
}

int FtDestroy(FT_TABLE* t) {
    // Only the name is blanked, which makes FtInit lay the table out anew for another name.
    for (auto& u : t->name) u = u' ';
    return FT_OK;
}

const VUN_UTF16* FtGetErrInfo(int code) { return codeText(code, 't'); }

int32_t* FtSlotLinks(FT_TABLE* t, int32_t slot) { return reinterpret_cast<int32_t*>(base(t) + slot); }

size_t FiHshIGetTabSz(size_t n) { return 3 * n / 2 + 1; }

namespace {
// Rounded to 8 so that the entries behind the buckets, which hold pointers, are aligned: 7 buckets
// take 28 bytes and occupy 32.
size_t bucketBytes(size_t n) { return (4 * FiHshIGetTabSz(n) + 7) & ~size_t{7}; }
}  // namespace

size_t FiHshGetAdmSize(size_t n) { return sizeof(FI_HASH) + bucketBytes(n) + 24 * (n + 2) + 128; }

// Bytes are taken as unsigned and the sum wraps at 32 bits. The bytes 1 and 2 give 1, then 2 ^ 32
// ^ 1 = 35.
uint32_t FiHshHashKey(const void* key, int length) {
    auto* b = static_cast<const unsigned char*>(key);
    uint32_t h = 0;
    for (int i = 0; i < length; ++i) h = b[i] ^ (h << 5) ^ h;
    return h;
}

int FiHshInit(void* mem, int n, int keyLength, int, FI_HASH** hsh) {
    if ((reinterpret_cast<uintptr_t>(mem) & 7) != 0 || n < 2) return FI_EINVARG;
    auto* h = static_cast<FI_HASH*>(mem);
    *hsh = h;
    h->keyLength = keyLength;
    h->capacity = n;
    h->places = n + 2;
    h->buckets = static_cast<int32_t>(FiHshIGetTabSz(static_cast<size_t>(n)));
    h->bucket = reinterpret_cast<int32_t*>(static_cast<char*>(mem) + sizeof(FI_HASH));
    h->entry = reinterpret_cast<FI_HASH_ENTRY*>(reinterpret_cast<char*>(h->bucket) + bucketBytes(size_t(n)));
    std::memset(h->bucket, 0, sizeof(int32_t) * static_cast<size_t>(h->buckets));
    // Entry number 0 means none, so the free chain starts at 2. For n = 3 it runs 2, 3, 4, 0.
    for (int e = 2; e <= n + 1; ++e) h->entry[e].next = e < n + 1 ? e + 1 : 0;
    h->freeHead = 2;
    return FI_OK;
}

// Also returns the bucket and its first entry, which insert and remove need to relink the chain.
// Keys are compared through the stored pointers, so the caller's key memory must stay valid and
// unchanged while its entry is in the index.
int FiHshIFind(FI_HASH* h, const void* key, int* bucket, int* first) {
    uint32_t b = FiHshHashKey(key, h->keyLength) % static_cast<uint32_t>(h->buckets);
    *bucket = static_cast<int>(b);
    *first = h->bucket[b];
    for (int e = *first; e != 0; e = h->entry[e].next)
        if (std::memcmp(h->entry[e].key, key, static_cast<size_t>(h->keyLength)) == 0) return e;
    return 0;
}

int FiHshFind(FI_HASH* h, const void* key, int* entry) {
    int bucket, first;
    *entry = FiHshIFind(h, key, &bucket, &first);
    return *entry ? FI_OK : FI_ENOTFOUND;
}

int FiHshInsert(FI_HASH* h, const void* key, int64_t value, int* entry) {
    int bucket, first;
    // A duplicate gives entry 0, not the number of the existing entry.
    if (FiHshIFind(h, key, &bucket, &first)) {
        *entry = 0;
        return FI_EEXISTS;
    }
    int e = h->freeHead;
    if (e == 0) return FI_ENOMEM;
    h->freeHead = h->entry[e].next;
    h->entry[e].key = key;
    h->entry[e].value = value;
    h->entry[e].next = first;
    h->bucket[bucket] = e;
    *entry = e;
    return FI_OK;
}

// Finds the chain by hashing the entry's own key again, so that key must still be readable here.
int FiHshRemove(FI_HASH* h, int entry) {
    int bucket, first;
    int found = FiHshIFind(h, h->entry[entry].key, &bucket, &first);
    if (found == 0) return FI_ENOTFOUND;
    // Chains are singly linked, so the predecessor is found by walking from the front. The walk
    // ends because found is in this chain.
    int prev = 0;
    for (int e = first; e != found; e = h->entry[e].next) prev = e;
    if (prev)
        h->entry[prev].next = h->entry[found].next;
    else
        h->bucket[bucket] = h->entry[found].next;
    h->entry[found].next = h->freeHead;
    h->freeHead = found;
    return FI_OK;
}

const VUN_UTF16* FiGetErrInfo(int code) { return codeText(code, 'i'); }
