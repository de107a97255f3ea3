// Search-tree indexes, list indexes and element pools in caller memory.
#include "process/search_index.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/u16string.h"

namespace {

// --- raw access to offsets inside an area ---------------------------------

int32_t rd(const void* base, int32_t off) {
    // Links inside an area are offsets from its base, so they hold at whatever address the area is
    // mapped. Offset 0 is the area's name and can serve as "none".
    int32_t v;
    std::memcpy(&v, static_cast<const char*>(base) + off, 4);
    return v;
}

void wr(void* base, int32_t off, int32_t v) { std::memcpy(static_cast<char*>(base) + off, &v, 4); }

VUN_UTF16 rdChar(const void* base, int32_t off) {
    VUN_UTF16 c;
    std::memcpy(&c, static_cast<const char*>(base) + off, 2);
    return c;
}

void wrChar(void* base, int32_t off, VUN_UTF16 c) { std::memcpy(static_cast<char*>(base) + off, &c, 2); }

// Rounds up to a multiple of 8, for example 13 to 16.
int32_t align8(int64_t v) { return static_cast<int32_t>((v + 7) & ~int64_t{7}); }

// --- pools -----------------------------------------------------------------

int32_t firstElement(int32_t pool, int count) { return align8(pool + 4 + 4 * int64_t{count}); }

// Takes an element: 0 when the pool is exhausted.
int32_t poolTake(void* base, int32_t topField) {
    // A pool is a 0 followed by a stack of element offsets, and the top field points just behind
    // the last free one. Reading the 0 means exhausted, and the top is then left alone so that a
    // later poolGive still works.
    int32_t top = rd(base, topField) - 4;
    int32_t element = rd(base, top);
    if (element != 0) wr(base, topField, top);
    return element;
}

// Must be called once per element taken. A second call would put the element on the stack twice
// and hand it out to two owners.
void poolGive(void* base, int32_t topField, int32_t element) {
    int32_t top = rd(base, topField);
    wr(base, top, element);
    wr(base, topField, top + 4);
}

// --- area layout -----------------------------------------------------------

constexpr int32_t kWildcard = 32, kFill = 34, kMaxIndexes = 36, kMaxKeys = 40, kKeyLength = 44,
                  kMaxNodes = 48, kOpenIndexes = 52, kSharedHandles = 56, kIndexPool = 32824,
                  kNodePool = 32828, kKeyPool = 32832, kFirstIndex = 32836, kStack = 32840,
                  kSavedStack = 32844, kIndexTop = 32848, kNodeTop = 32852, kKeyTop = 32856, kPools = 32864;
// A node is 36 bytes of fields and 16 chain heads of 4 bytes, together 100. Key records use the
// space from 36 on for their key and data offsets instead.
constexpr int kIndexRecSize = 32, kNodeSize = 100, kKeyRecSize = 48;

// Index record fields.
constexpr int32_t kIxNumber = 0, kIxKeyLength = 4, kIxKeys = 8, kIxRoot = 12, kIxPrev = 16, kIxNext = 20;

// Node and key record fields (a key record has kLeaf where a node has its position).
constexpr int32_t kPos = 0, kChildren = 4, kFlags = 8, kChar = 12, kParent = 16, kFirstChild = 20,
                  kNextSib = 24, kPrevSib = 28, kNextHash = 32, kHashHeads = 36, kKeyOff = 36, kDataOff = 40;
// Larger than any key position, so the climb in FiInsert passes over a leaf with the same
// comparison it uses for nodes.
constexpr int32_t kLeaf = 0x7FFFFFFF;
// Set while one of the node's children hangs at the wildcard character, so FiFind looks for such a
// child only where there is one.
constexpr int32_t kFlagWildChild = 2;

// A short-lived view of one index, built by treeOf for each call. A node tests a single key
// position and has one child per character found there; positions grow towards the leaves, and
// positions on which all keys below agree have no node. The view owns nothing, and the root is
// read from the area each time because inserts and removes change it.
struct Tree {
    char* area;
    const char* keyBase;
    int32_t record;  // index record
    int keyLength;
    VUN_UTF16 wildcard, fill;

    int32_t get(int32_t rec, int32_t field) const { return rd(area, rec + field); }
    void set(int32_t rec, int32_t field, int32_t v) { wr(area, rec + field, v); }
    VUN_UTF16 ch(int32_t rec) const { return rdChar(area, rec + kChar); }
    void setCh(int32_t rec, VUN_UTF16 c) { wrChar(area, rec + kChar, c); }
    bool leaf(int32_t rec) const { return get(rec, kPos) == kLeaf; }
    int32_t root() const { return get(record, kIxRoot); }
    void setRoot(int32_t r) { set(record, kIxRoot, r); }
    // Keys are not copied. Only their distance from keyBase is stored, so they must stay in place
    // and unchanged while they are indexed.
    const VUN_UTF16* keyOf(int32_t rec) const {
        return reinterpret_cast<const VUN_UTF16*>(keyBase + get(rec, kKeyOff));
    }
    // The low four bits choose one of 16 chains. 'A' (0x41) and 'Q' (0x51) share chain 1, which is
    // why child compares the full character.
    int32_t hashHead(int32_t node, VUN_UTF16 c) const { return node + kHashHeads + 4 * (c & 0x0F); }

    int32_t child(int32_t node, VUN_UTF16 c) const {
        for (int32_t r = rd(area, hashHead(node, c)); r; r = get(r, kNextHash))
            if (ch(r) == c) return r;
        return 0;
    }

    // Hangs `rec` under `node` at character c, at the front of chain and siblings.
    void link(int32_t node, int32_t rec, VUN_UTF16 c) {
        // A child is on two lists, the hash chain of its character and the sibling list of its
        // parent. The parent's child count is left to the caller.
        setCh(rec, c);
        set(rec, kParent, node);
        int32_t head = hashHead(node, c);
        set(rec, kNextHash, rd(area, head));
        wr(area, head, rec);
        int32_t first = get(node, kFirstChild);
        set(rec, kNextSib, first);
        set(rec, kPrevSib, 0);
        if (first) set(first, kPrevSib, rec);
        set(node, kFirstChild, rec);
    }

    // Takes `rec` out of its parent's chain of c and sibling list; false when absent.
    bool unlink(int32_t node, int32_t rec, VUN_UTF16 c) {
        // The chain is singly linked and has to be searched for the predecessor; siblings link
        // both ways. The record keeps its own old links until it is linked again.
        int32_t head = hashHead(node, c), prev = 0;
        int32_t r = rd(area, head);
        while (r && r != rec) prev = r, r = get(r, kNextHash);
        if (!r) return false;
        if (prev)
            set(prev, kNextHash, get(rec, kNextHash));
        else
            wr(area, head, get(rec, kNextHash));
        int32_t ps = get(rec, kPrevSib), ns = get(rec, kNextSib);
        if (ps)
            set(ps, kNextSib, ns);
        else
            set(node, kFirstChild, ns);
        if (ns) set(ns, kPrevSib, ps);
        return true;
    }

    // Puts `repl` where `old` hangs under its parent (or as the root).
    void replace(int32_t old, int32_t repl) {
        // A root is recognised by parent 0, so a record that becomes the root must lose its old
        // links. Otherwise the new record takes over the character of the old one, and the
        // parent's child count stays right.
        int32_t parent = get(old, kParent);
        if (!parent) {
            set(repl, kParent, 0);
            set(repl, kNextHash, 0);
            set(repl, kNextSib, 0);
            set(repl, kPrevSib, 0);
            setRoot(repl);
            return;
        }
        VUN_UTF16 c = ch(old);
        unlink(parent, old, c);
        link(parent, repl, c);
    }

    VUN_UTF16 keyChar(const VUN_UTF16* key, int32_t pos) const { return key[pos]; }
    bool matches(VUN_UTF16 a, VUN_UTF16 b) const { return a == b || a == wildcard || b == wildcard; }

    int32_t* stack() const { return reinterpret_cast<int32_t*>(area + rd(area, kStack)); }
    // Matches the 16 bytes per key that FiGetAdmSize reserves, at 8 bytes an entry.
    int32_t stackCapacity() const { return 2 * rd(area, kMaxKeys); }
};

Tree treeOf(FI_HANDLE* h) {
    Tree t;
    t.area = static_cast<char*>(h->area);
    t.keyBase = static_cast<const char*>(h->keyBase);
    t.record = h->record;
    t.keyLength = rd(t.area, h->record + kIxKeyLength);
    t.wildcard = rdChar(t.area, kWildcard);
    t.fill = rdChar(t.area, kFill);
    return t;
}

// A stack of 8-byte entries in the area; pushes beyond its room are dropped.
struct Stack {
    // Only the depth is local. The entries lie in the area and are shared by all its indexes, so
    // two searches in one area must not overlap.
    Tree& t;
    int32_t depth;
    void push(int32_t rec) {
        if (depth < t.stackCapacity()) t.stack()[2 * depth++] = rec;
    }
    int32_t top() const { return t.stack()[2 * (depth - 1)]; }
    void pop() { --depth; }
    void replaceTop(int32_t rec) { t.stack()[2 * (depth - 1)] = rec; }
};

int32_t findIndexRecord(const void* area, int number) {
    for (int32_t r = rd(area, kFirstIndex); r; r = rd(area, r + kIxNext))
        if (rd(area, r + kIxNumber) == number) return r;
    return 0;
}

// Process-wide handles, shared by all areas of the process.
std::mutex handleLock;
FI_HANDLE processHandles[FI_MAX_INDEXES];

// Picks a free handle from the table inside the area or from the process's own, and returns null
// when all are taken. FiInit clears the table in the area, which marks its handles as free.
FI_HANDLE* takeHandle(void* area, bool shared) {
    FI_HANDLE* table =
        shared ? reinterpret_cast<FI_HANDLE*>(static_cast<char*>(area) + kSharedHandles) : processHandles;
    std::lock_guard<std::mutex> hold(handleLock);
    for (int i = 0; i < FI_MAX_INDEXES; ++i)
        if (!table[i].inUse) {
            table[i] = FI_HANDLE{};
            table[i].inUse = 1;
            return &table[i];
        }
    return nullptr;
}

void freeHandle(FI_HANDLE* h) {
    std::lock_guard<std::mutex> hold(handleLock);
    h->inUse = 0;
}

void fillHandle(FI_HANDLE* h, void* area, int number, const void* keyBase, int32_t record) {
    h->number = number;
    h->area = area;
    h->keyBase = keyBase;
    h->record = record;
}

// Nodes come back zeroed, so a new one has no children, no flags and empty chains. 0 means the
// pool is exhausted.
int32_t newNode(Tree& t) {
    int32_t n = poolTake(t.area, kNodeTop);
    if (n) std::memset(t.area + n, 0, kNodeSize);
    return n;
}

void giveNode(Tree& t, int32_t n) {
    std::memset(t.area + n + kHashHeads, 0, 64);
    poolGive(t.area, kNodeTop, n);
}

}  // namespace

// Room for the leading 0, the offsets padded to 8 bytes, and the elements. For 5 elements the
// front part is 4 * 4 + 8 = 24 bytes, and for 4 it is also 24.
size_t FsGetAdmSize(int size, int count) {
    int64_t even = count & ~1;
    return static_cast<size_t>(align8(even * 4 + int64_t{size} * count + 8));
}

// Fills the stack with every element and returns the starting top, which the caller must store in
// its top field. Elements are taken from the highest offset down.
int32_t FsInit(void* base, int32_t pool, int size, int count) {
    wr(base, pool, 0);
    int32_t element = firstElement(pool, count);
    for (int i = 0; i < count; ++i) wr(base, pool + 4 + 4 * i, element + i * size);
    return pool + 4 + 4 * count;
}

// The leading 0 is not counted: a new pool of 5 has its top 24 bytes behind the start, giving 6 -
// 1 = 5.
int FsYetFree(int32_t pool, int32_t top) { return (top - pool) / 4 - 1; }

// Each node has at least two children, so a tree never has more nodes than keys and maxKeys is
// always enough. From 1000 keys on, only 60 percent are provided unless the flag asks for all:
// 2000 keys get 1200 nodes, and FiInsert can run out of nodes before it runs out of key records.
int FiIGetMaxNodes(int maxKeys, int flags) {
    if ((flags & FI_FLAG_ALL_NODES) || maxKeys < 1000) return maxKeys;
    return static_cast<int>(0.6 * maxKeys);
}

int FiIGetKeySz(int) { return kKeyRecSize; }
int FiIGetMaxStackSz(int maxKeys, int) { return 2 * maxKeys; }

// The flags decide the number of nodes, so FiInit must get the same ones or its layout will not
// fit the size returned here.
size_t FiGetAdmSize(int maxIndexes, int maxKeys, int, int flags) {
    return 32992 + FsGetAdmSize(kIndexRecSize, maxIndexes) +
           FsGetAdmSize(kNodeSize, FiIGetMaxNodes(maxKeys, flags)) + FsGetAdmSize(kKeyRecSize, maxKeys) +
           16 * static_cast<size_t>(maxKeys);
}

// Lays out an area, or attaches when it already bears the name. In that case the area pointer is
// set, nothing is changed, and the other arguments are not compared with the stored ones.
int FiInit(void* mem, const VUN_UTF16* name, int flags, int maxIndexes, int maxKeys, int keyLength,
           VUN_UTF16 wildcard, VUN_UTF16 fill, void** area) {
    if ((reinterpret_cast<uintptr_t>(mem) & 7) || maxKeys < 2 || (flags != 0 && !(flags & FI_FLAG_ALL_NODES)))
        return FI_EINVARG;
    *area = mem;
    // A longer name is cut to 16 units, a shorter one padded with blanks.
    VUN_UTF16 padded[16];
    size_t len = strnlenU16(name, 16);
    for (size_t i = 0; i < 16; ++i) padded[i] = i < len ? name[i] : u' ';
    if (std::memcmp(mem, padded, sizeof padded) == 0) return FI_ALREADYINIT;
    auto* a = static_cast<char*>(mem);
    // Clears the whole header, including the shared handles, the index list and the count of open
    // indexes.
    std::memset(a, 0, kPools);
    std::memcpy(a, padded, sizeof padded);
    int maxNodes = FiIGetMaxNodes(maxKeys, flags);
    wrChar(a, kWildcard, wildcard);
    wrChar(a, kFill, fill);
    wr(a, kMaxIndexes, maxIndexes);
    wr(a, kMaxKeys, maxKeys);
    wr(a, kKeyLength, keyLength);
    wr(a, kMaxNodes, maxNodes);
    // Index records, nodes, key records and the search stack follow one another. Each start is the
    // previous one plus the size FsGetAdmSize gives, the same sizes FiGetAdmSize adds up.
    int32_t ixPool = kPools;
    int32_t nodePool = ixPool + static_cast<int32_t>(FsGetAdmSize(kIndexRecSize, maxIndexes));
    int32_t keyPool = nodePool + static_cast<int32_t>(FsGetAdmSize(kNodeSize, maxNodes));
    int32_t stack = keyPool + static_cast<int32_t>(FsGetAdmSize(kKeyRecSize, maxKeys));
    wr(a, kIndexPool, ixPool);
    wr(a, kNodePool, nodePool);
    wr(a, kKeyPool, keyPool);
    wr(a, kStack, stack);
    wr(a, kIndexTop, FsInit(a, ixPool, kIndexRecSize, maxIndexes));
    wr(a, kNodeTop, FsInit(a, nodePool, kNodeSize, maxNodes));
    wr(a, kKeyTop, FsInit(a, keyPool, kKeyRecSize, maxKeys));
    std::memset(a + firstElement(nodePool, maxNodes), 0, size_t(kNodeSize) * size_t(maxNodes));
    return FI_OK;
}

int FiDestroy(void* area) {
    // Only the name goes, which is enough for FiInit to lay the area out again. Handles are not
    // released.
    std::memset(area, 0, 32);
    return FI_OK;
}

// Opens an index and creates it if the number is new. FI_ALREADYINIT also delivers a usable
// handle; the key length passed is then ignored in favour of the stored one.
int FiOpenIndex(void* area, int number, int flags, const void* keyBase, int keyLength, FI_HANDLE** handle) {
    if (!area) return FI_EINVARG;
    // Taken before the area is touched, so a full handle table leaves the area unchanged.
    FI_HANDLE* h = takeHandle(area, flags == FI_OPEN_SHARED);
    if (!h) return FI_ENOMEM;
    if (int32_t rec = findIndexRecord(area, number)) {
        fillHandle(h, area, number, keyBase, rec);
        *handle = h;
        return FI_ALREADYINIT;
    }
    int32_t rec = poolTake(area, kIndexTop);
    if (!rec) {
        freeHandle(h);
        return FI_ENOMEM;
    }
    std::memset(static_cast<char*>(area) + rec, 0, kIndexRecSize);
    wr(area, rec + kIxNumber, number);
    wr(area, rec + kIxKeyLength, keyLength);
    int32_t first = rd(area, kFirstIndex);
    wr(area, rec + kIxNext, first);
    if (first) wr(area, first + kIxPrev, rec);
    wr(area, kFirstIndex, rec);
    wr(area, kOpenIndexes, rd(area, kOpenIndexes) + 1);
    fillHandle(h, area, number, keyBase, rec);
    *handle = h;
    return FI_OK;
}

// Unlike FiOpenIndex it never creates an index, and the handle comes from the process's own table.
int FiAttachIndex(void* area, int number, const void* keyBase, FI_HANDLE** handle) {
    if (!area) return FI_EINVARG;
    int32_t rec = findIndexRecord(area, number);
    if (!rec) return FI_ENOTFOUND;
    FI_HANDLE* h = takeHandle(area, false);
    if (!h) return FI_ENOMEM;
    fillHandle(h, area, number, keyBase, rec);
    *handle = h;
    return FI_OK;
}

// Gives up the handle only. The index and its keys stay in the area and can be attached again.
int FiDetachIndex(FI_HANDLE* h) {
    if (!h || !h->inUse) return FI_EINVARG;
    freeHandle(h);
    return FI_OK;
}

namespace {
// Frees the tree bottom-up without recursion. It goes down to a record without children, makes the
// parent's first child the next sibling, frees the record and goes back to the parent. A parent
// whose children are used up looks childless and is freed in the same way.
void removeTree(Tree& t) {
    int32_t cur = t.root();
    while (cur) {
        if (!t.leaf(cur) && t.get(cur, kFirstChild)) {
            cur = t.get(cur, kFirstChild);
            continue;
        }
        int32_t parent = t.get(cur, kParent);
        if (parent) t.set(parent, kFirstChild, t.get(cur, kNextSib));
        if (t.leaf(cur))
            poolGive(t.area, kKeyTop, cur);
        else
            giveNode(t, cur);
        cur = parent;
    }
    t.setRoot(0);
    t.set(t.record, kIxKeys, 0);
}
}  // namespace

// Removes the index with all its keys and frees this handle. Other handles on the same index are
// not touched and must not be used afterwards.
int FiCloseIndex(FI_HANDLE* h) {
    if (!h) return FI_EINVARG;
    // The record is looked up again by number, so the one remembered in the handle does not have
    // to be current.
    int32_t rec = findIndexRecord(h->area, h->number);
    if (!rec) return FI_ENOTFOUND;
    h->record = rec;
    Tree t = treeOf(h);
    removeTree(t);
    int32_t prev = rd(h->area, rec + kIxPrev), next = rd(h->area, rec + kIxNext);
    if (prev)
        wr(h->area, prev + kIxNext, next);
    else
        wr(h->area, kFirstIndex, next);
    if (next) wr(h->area, next + kIxPrev, prev);
    poolGive(h->area, kIndexTop, rec);
    wr(h->area, kOpenIndexes, rd(h->area, kOpenIndexes) - 1);
    freeHandle(h);
    return FI_OK;
}

int FiGetPstat(int* out) {
    if (out) *out = -1;
    return FI_ENOTIMPL;
}

// Adds a key by finding the first position where it differs from a similar stored key and
// branching there. Key and data are stored as 32-bit distances from keyBase and must lie within
// that reach.
int FiInsert(FI_HANDLE* h, const VUN_UTF16* key, const void* data, int* keyRecord) {
    Tree t = treeOf(h);
    int32_t rec = poolTake(t.area, kKeyTop);
    if (!rec) return FI_ENOMEM;
    std::memset(t.area + rec, 0, kKeyRecSize);
    t.set(rec, kPos, kLeaf);
    t.set(rec, kKeyOff, static_cast<int32_t>(reinterpret_cast<const char*>(key) - t.keyBase));
    t.set(rec, kDataOff, static_cast<int32_t>(static_cast<const char*>(data) - t.keyBase));
    auto countKey = [&] { t.set(t.record, kIxKeys, t.get(t.record, kIxKeys) + 1); };

    if (!t.root()) {
        t.setRoot(rec);
        countKey();
        *keyRecord = rec;
        return FI_OK;
    }
    // Where the key's character has no child, any child will do: all keys below share the
    // positions tested above, and the leaf serves only to find the first difference.
    int32_t leaf = t.root();
    while (!t.leaf(leaf)) {
        int32_t c = t.child(leaf, key[t.get(leaf, kPos)]);
        leaf = c ? c : t.get(leaf, kFirstChild);
    }
    const VUN_UTF16* other = t.keyOf(leaf);
    int i = 0;
    while (i < t.keyLength && key[i] == other[i]) ++i;
    // The key is already there. The unused record goes back and the caller gets the existing one.
    if (i == t.keyLength) {
        poolGive(t.area, kKeyTop, rec);
        *keyRecord = leaf;
        return FI_EEXISTS;
    }
    VUN_UTF16 v = key[i], w = other[i];
    int32_t sub = leaf, cur = leaf;
    // Climbs to the place where position i belongs. With "ABCD" and "ABXD" under a node at 2,
    // inserting "AQCD" differs at 1. The climb passes the leaf and the node, so sub is that node
    // and a new node at 1 goes above it.
    while (cur && t.get(cur, kPos) > i) {
        sub = cur;
        cur = t.get(cur, kParent);
    }
    // The node already tests this position and has no child at v, or the way down would have taken
    // it.
    if (cur && t.get(cur, kPos) == i) {
        t.link(cur, rec, v);
        t.set(cur, kChildren, t.get(cur, kChildren) + 1);
        if (v == t.wildcard) t.set(cur, kFlags, t.get(cur, kFlags) | kFlagWildChild);
    } else {
        int32_t node = newNode(t);
        // Nothing is linked yet, so returning the key record leaves the tree as it was.
        if (!node) {
            poolGive(t.area, kKeyTop, rec);
            return FI_ENOMEM;
        }
        t.set(node, kPos, i);
        // Must come before sub is linked below the node, because that overwrites the parent and
        // character by which sub's old place is found.
        t.replace(sub, node);
        t.link(node, sub, w);
        t.link(node, rec, v);  // the new record first among the siblings
        t.set(node, kChildren, 2);
        t.set(node, kFlags, (v == t.wildcard || w == t.wildcard) ? kFlagWildChild : 0);
    }
    countKey();
    *keyRecord = rec;
    return FI_OK;
}

// Takes the key record number that an insert or a find returned, not a key. The record returns to
// the pool, and the number may be given to a later key.
int FiRemove(FI_HANDLE* h, int rec) {
    Tree t = treeOf(h);
    int32_t parent = t.get(rec, kParent);
    if (!parent) {
        t.setRoot(0);
    } else {
        VUN_UTF16 c = t.ch(rec);
        if (!t.unlink(parent, rec, c)) return FI_ENOTFOUND;
        int32_t left = t.get(parent, kChildren) - 1;
        t.set(parent, kChildren, left);
        // A node left with one child decides nothing. The child takes its place, which keeps at
        // least two children per node, as the sizing of the node pool expects.
        if (left == 1) {
            int32_t only = t.get(parent, kFirstChild);
            t.unlink(parent, only, t.ch(only));
            t.replace(parent, only);
            // Comes after replace, which still reads the node's parent and character.
            giveNode(t, parent);
        } else if (c == t.wildcard) {
            // A node has one child per character, so no other wildcard child can remain.
            t.set(parent, kFlags, t.get(parent, kFlags) & ~kFlagWildChild);
        }
    }
    poolGive(t.area, kKeyTop, rec);
    t.set(t.record, kIxKeys, t.get(t.record, kIxKeys) - 1);
    return FI_OK;
}

// Follows one path and treats the wildcard as an ordinary character. The path tests only some
// positions, so the whole key is compared at the leaf.
int FiFindExact(FI_HANDLE* h, const VUN_UTF16* key, int* keyRecord) {
    Tree t = treeOf(h);
    int32_t cur = t.root();
    while (cur && !t.leaf(cur)) cur = t.child(cur, key[t.get(cur, kPos)]);
    if (!cur || std::memcmp(t.keyOf(cur), key, sizeof(VUN_UTF16) * size_t(t.keyLength)) != 0)
        return FI_ENOTFOUND;
    *keyRecord = cur;
    return FI_OK;
}

// Collects keys that match with wildcards on either side, at most max per call. A state of -1
// starts a search; a returned 1 means that more matches exist and the call should be repeated with
// the same key, and 0 that the search is complete. Five matches with max 2 arrive as 2, 2 and 1.
int FiFind(FI_HANDLE* h, const VUN_UTF16* key, int max, int* results, int* found, int* state) {
    Tree t = treeOf(h);
    Stack s{t, 0};
    *found = 0;
    if (*state == -1) {
        if (t.root()) s.push(t.root());
    } else {
        // The pending records are still on the stack in the area. Another search or a change to
        // the tree between the calls would spoil them.
        s.depth = rd(t.area, kSavedStack);
    }
    while (s.depth > 0) {
        int32_t top = s.top();
        if (!t.leaf(top)) {
            s.pop();
            VUN_UTF16 c = key[t.get(top, kPos)];
            if (c == t.wildcard) {
                // A wildcard in the searched key can match any character here, so all branches are
                // followed.
                for (int32_t ch = t.get(top, kFirstChild); ch; ch = t.get(ch, kNextSib)) s.push(ch);
            } else {
                int32_t ch = t.child(top, c);
                // The fallback child may lead to keys that do not match; the comparison at the
                // leaf sorts them out.
                if (!ch) ch = t.get(top, kFirstChild);
                s.push(ch);
                if (t.get(top, kFlags) & kFlagWildChild) {
                    int32_t wild = t.child(top, t.wildcard);
                    // The fallback may already be the wildcard child, which would then be reported
                    // twice.
                    if (wild && wild != ch) s.push(wild);
                }
            }
            continue;
        }
        const VUN_UTF16* stored = t.keyOf(top);
        bool match = true;
        for (int i = 0; i < t.keyLength && match; ++i) match = t.matches(stored[i], key[i]);
        if (match) {
            // The match stays on the stack, so the next call begins with it and none is lost.
            if (*found >= max) {
                wr(t.area, kSavedStack, s.depth);
                *state = 1;
                return FI_OK;
            }
            results[(*found)++] = top;
        }
        s.pop();
    }
    *state = 0;
    return FI_OK;
}

namespace {
// Finds the longest stored path that leads the key and ends at a separator or at the key's end.
// Stored keys are padded with the fill character, and count must not exceed the key length. With
// "/a" and "/a/b" stored and '/' as separator, "/a/b/c" finds "/a/b", while "/a/x" fails there and
// falls back to "/a".
int longestPath(FI_HANDLE* h, const VUN_UTF16* key, int count, VUN_UTF16 sep1, VUN_UTF16 sep2,
                int* keyRecord) {
    Tree t = treeOf(h);
    Stack s{t, 0};
    if (t.root()) s.push(t.root());
    while (s.depth > 0) {
        int32_t top = s.top();
        if (!t.leaf(top)) {
            // The fill child stands for a path that ends here. It takes the node's place on the
            // stack and the child for the key's own character goes on top, so longer paths are
            // tried first.
            int32_t fillChild = t.child(top, t.fill);
            if (fillChild)
                s.replaceTop(fillChild);
            else
                s.pop();
            int32_t pos = t.get(top, kPos);
            int32_t next = t.child(top, pos < count ? key[pos] : t.fill);
            if (next && next != fillChild) s.push(next);
            continue;
        }
        s.pop();
        const VUN_UTF16* stored = t.keyOf(top);
        int i = 0;
        while (i < count && stored[i] == key[i]) ++i;
        bool match;
        // The two differ within the key, so the stored path must have ended where the key has a
        // separator.
        if (i < count)
            match = stored[i] == t.fill && (key[i] == sep1 || key[i] == sep2);
        else
            match = count == t.keyLength || stored[count] == t.fill;
        if (match) {
            *keyRecord = top;
            return FI_OK;
        }
    }
    return FI_ENOTFOUND;
}
}  // namespace

int FiFindLongestPath(FI_HANDLE* h, const VUN_UTF16* key, int count, VUN_UTF16 separator1,
                      VUN_UTF16 separator2, int* keyRecord) {
    return longestPath(h, key, count, separator1, separator2, keyRecord);
}

// Has no count, so the key must hold the full key length, padded with the fill character if
// shorter.
int FiFindLongestPathOld(FI_HANDLE* h, const VUN_UTF16* key, VUN_UTF16 separator1, VUN_UTF16 separator2,
                         int* keyRecord) {
    return longestPath(h, key, treeOf(h).keyLength, separator1, separator2, keyRecord);
}

// Points into the caller's own key memory, not to a copy.
const VUN_UTF16* FiKeyOf(FI_HANDLE* h, int keyRecord) { return treeOf(h).keyOf(keyRecord); }

const void* FiDataOf(FI_HANDLE* h, int keyRecord) {
    return static_cast<const char*>(h->keyBase) + rd(h->area, keyRecord + kDataOff);
}

namespace {
char printable(VUN_UTF16 c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.'; }

// Prints a subtree with four blanks per level. Positions grow on the way down, so the recursion is
// no deeper than the key length.
void display(Tree& t, FILE* out, int32_t rec, int depth) {
    for (int i = 0; i < depth; ++i) std::fputs("    ", out);
    std::fprintf(out, " %c> ", depth == 0 ? '-' : printable(t.ch(rec)));
    if (t.leaf(rec)) {
        const VUN_UTF16* k = t.keyOf(rec);
        for (int i = 0; i < t.keyLength; ++i) std::fputc(printable(k[i]), out);
        std::fputc('\n', out);
        return;
    }
    std::fprintf(out, "[%d]\n", t.get(rec, kPos));
    for (int32_t c = t.get(rec, kFirstChild); c; c = t.get(c, kNextSib)) display(t, out, c, depth + 1);
}
}  // namespace

int FiDisplay(FI_HANDLE* h, FILE* out) {
    Tree t = treeOf(h);
    std::fprintf(out, " PT : %d keys\n", t.get(t.record, kIxKeys));
    if (t.root()) display(t, out, t.root(), 0);
    return FI_OK;
}

// Gathers counts for the whole area and shape figures for the handle's tree, then checks them
// against each other. The statistics are filled in even when the result is FI_EINTERN.
int FiAnalyze(FI_HANDLE* h, FI_STATS* st) {
    Tree t = treeOf(h);
    const char* a = t.area;
    *st = FI_STATS{};
    std::memcpy(st->name, a, sizeof st->name);
    st->maxKeys = rd(a, kMaxKeys);
    st->maxNodes = rd(a, kMaxNodes);
    st->maxIndexes = rd(a, kMaxIndexes);
    int records = 0;
    for (int32_t r = rd(a, kFirstIndex); r; r = rd(a, r + kIxNext)) {
        st->keysInUse += rd(a, r + kIxKeys);
        ++records;
    }
    st->freeKeys = FsYetFree(rd(a, kKeyPool), rd(a, kKeyTop));
    st->freeNodes = FsYetFree(rd(a, kNodePool), rd(a, kNodeTop));
    st->freeIndexes = FsYetFree(rd(a, kIndexPool), rd(a, kIndexTop));
    st->nodesInUse = st->maxNodes - st->freeNodes;
    st->indexes = rd(a, kOpenIndexes);

    // Walk the handle's tree: nodes, keys, height and averages.
    struct Item {
        int32_t rec;
        int depth;
        // Sum of the child counts of the nodes above: a key below a root with 3 children and a
        // node with 2 has 5.
        int pathChildren;
    };
    std::vector<Item> work;
    if (t.root()) work.push_back({t.root(), 0, 0});
    double depthSum = 0, heads = 0, pathSum = 0;
    double childrenAt[16] = {}, nodesAt[16] = {};
    while (!work.empty()) {
        Item it = work.back();
        work.pop_back();
        // Counts levels, so a tree that is a single key has height 1 although that key's depth is
        // 0.
        if (it.depth + 1 > st->treeHeight) st->treeHeight = it.depth + 1;
        if (t.leaf(it.rec)) {
            ++st->treeKeys;
            depthSum += it.depth;
            pathSum += it.pathChildren;
            continue;
        }
        ++st->treeNodes;
        int children = t.get(it.rec, kChildren);
        // The averages cover the first 16 levels; deeper nodes still count in the totals.
        if (it.depth < 16) {
            childrenAt[it.depth] += children;
            nodesAt[it.depth] += 1;
        }
        // Counts the chains in use. Fewer chains than children means that characters share chains.
        for (int i = 0; i < 16; ++i) heads += rd(a, it.rec + kHashHeads + 4 * i) != 0;
        for (int32_t c = t.get(it.rec, kFirstChild); c; c = t.get(c, kNextSib))
            work.push_back({c, it.depth + 1, it.pathChildren + children});
    }
    if (st->treeKeys) {
        st->avgKeyDepth = static_cast<float>(depthSum / st->treeKeys);
        st->avgPathChildren = static_cast<float>(pathSum / st->treeKeys);
    }
    if (st->treeNodes) st->avgHashHeads = static_cast<float>(heads / st->treeNodes);
    for (int d = 0; d < 16; ++d)
        if (nodesAt[d]) st->avgChildrenAtDepth[d] = static_cast<float>(childrenAt[d] / nodesAt[d]);
    // Indexes and keys are each counted by walking the records and by the free entries of their
    // pools, and the walked tree must match its own key counter.
    bool consistent = records == st->indexes && st->keysInUse == st->maxKeys - st->freeKeys &&
                      st->indexes == st->maxIndexes - st->freeIndexes &&
                      st->treeKeys == t.get(t.record, kIxKeys);
    return consistent ? FI_OK : FI_EINTERN;
}

// --- list index ------------------------------------------------------------

namespace {
// The list has its own header and no handle. It holds the key base as a real pointer in bytes 24
// to 31, and the entry pool starts right behind it.
constexpr int32_t kLKeys = 0, kLKeyLength = 4, kLWildcard = 8, kLSecond = 10, kLHead = 12, kLEntryTop = 16,
                  kLKeyTop = 20, kLKeyBase = 24, kLEntryPool = 32;
constexpr int kEntrySize = 12;
// An entry names its key record and the record names its entry, so a removal by record number
// needs no search.
constexpr int32_t kEntryRecord = 0, kEntryPrev = 4, kEntryNext = 8, kRecEntry = 16;

const char* listKeyBase(const void* list) {
    const char* base;
    std::memcpy(&base, static_cast<const char*>(list) + kLKeyBase, sizeof base);
    return base;
}

const VUN_UTF16* listKey(const void* list, int32_t rec) {
    return reinterpret_cast<const VUN_UTF16*>(listKeyBase(list) + rd(list, rec + kKeyOff));
}
}  // namespace

size_t FiLGetAdmSize(int maxKeys, int) {
    return 160 + FsGetAdmSize(kEntrySize, maxKeys) + FsGetAdmSize(kKeyRecSize, maxKeys);
}

// There is no name to recognise an existing list by, so every call starts an empty one.
int FiLInit(void* mem, const void* keyBase, int maxKeys, int keyLength, VUN_UTF16 wildcard, VUN_UTF16 second,
            void** list) {
    if (reinterpret_cast<uintptr_t>(mem) & 7) return FI_EINVARG;
    auto* a = static_cast<char*>(mem);
    std::memset(a, 0, kLEntryPool);
    wr(a, kLKeyLength, keyLength);
    wrChar(a, kLWildcard, wildcard);
    wrChar(a, kLSecond, second);
    std::memcpy(a + kLKeyBase, &keyBase, sizeof keyBase);
    wr(a, kLEntryTop, FsInit(a, kLEntryPool, kEntrySize, maxKeys));
    int32_t keyPool = kLEntryPool + static_cast<int32_t>(FsGetAdmSize(kEntrySize, maxKeys));
    wr(a, kLKeyTop, FsInit(a, keyPool, kKeyRecSize, maxKeys));
    *list = mem;
    return FI_OK;
}

// Compares one key after another, with the wildcard accepted on either side. Inserts go to the
// front, so of several matching keys the newest is returned.
int FiLFind(void* list, const VUN_UTF16* key, int* keyRecord) {
    int keyLength = rd(list, kLKeyLength);
    VUN_UTF16 wild = rdChar(list, kLWildcard);
    for (int32_t e = rd(list, kLHead); e; e = rd(list, e + kEntryNext)) {
        int32_t rec = rd(list, e + kEntryRecord);
        const VUN_UTF16* stored = listKey(list, rec);
        int i = 0;
        while (i < keyLength && (stored[i] == key[i] || stored[i] == wild || key[i] == wild)) ++i;
        if (i == keyLength) {
            *keyRecord = rec;
            return FI_OK;
        }
    }
    *keyRecord = 0;
    return FI_ENOTFOUND;
}

// Equal keys are not rejected: the newer one hides the older from FiLFind until it is removed.
int FiLInsert(void* list, const VUN_UTF16* key, const void* data, int* keyRecord) {
    int32_t e = poolTake(list, kLEntryTop);
    if (!e) return FI_ENOMEM;
    int32_t rec = poolTake(list, kLKeyTop);
    // Both records are needed. The entry goes back so that a full key pool does not use up
    // entries.
    if (!rec) {
        poolGive(list, kLEntryTop, e);
        return FI_ENOMEM;
    }
    const char* base = listKeyBase(list);
    std::memset(static_cast<char*>(list) + rec, 0, kKeyRecSize);
    wr(list, rec + kRecEntry, e);
    wr(list, rec + kKeyOff, static_cast<int32_t>(reinterpret_cast<const char*>(key) - base));
    wr(list, rec + kDataOff, static_cast<int32_t>(static_cast<const char*>(data) - base));
    int32_t head = rd(list, kLHead);
    wr(list, e + kEntryRecord, rec);
    wr(list, e + kEntryPrev, 0);
    wr(list, e + kEntryNext, head);
    if (head) wr(list, head + kEntryPrev, e);
    wr(list, kLHead, e);
    wr(list, kLKeys, rd(list, kLKeys) + 1);
    *keyRecord = rec;
    return FI_OK;
}

// The record must be in the list; only the case of an empty list is detected.
int FiLRemove(void* list, int keyRecord) {
    if (rd(list, kLHead) == 0) return FI_ERROR;
    int32_t e = rd(list, keyRecord + kRecEntry);
    int32_t prev = rd(list, e + kEntryPrev), next = rd(list, e + kEntryNext);
    if (prev)
        wr(list, prev + kEntryNext, next);
    else
        wr(list, kLHead, next);
    if (next) wr(list, next + kEntryPrev, prev);
    poolGive(list, kLEntryTop, e);
    poolGive(list, kLKeyTop, keyRecord);
    wr(list, kLKeys, rd(list, kLKeys) - 1);
    return FI_OK;
}

// The list keeps nothing outside the caller's memory, so there is nothing to release.
int FiLDestroy() { return FI_OK; }

int FiLDisplay(void* list, FILE* out) {
    int keyLength = rd(list, kLKeyLength);
    std::fprintf(out, "PTL: %d keys.\n", rd(list, kLKeys));
    int n = 0;
    for (int32_t e = rd(list, kLHead); e; e = rd(list, e + kEntryNext), ++n) {
        std::fprintf(out, "#%3d  ", n);
        const VUN_UTF16* k = listKey(list, rd(list, e + kEntryRecord));
        for (int i = 0; i < keyLength; ++i) std::fputc(printable(k[i]), out);
        std::fputc('\n', out);
    }
    return FI_OK;
}
