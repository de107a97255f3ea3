// Free-list tables and hash indexes, read back byte by byte from the caller's
// memory, since their users walk those layouts directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "process/index_tables.h"

namespace {

// Copies the four bytes out rather than casting the pointer, so the read depends on neither the
// alignment of the offset nor the aliasing rules.
int32_t word(const std::vector<char>& mem, size_t offset) {
    int32_t v;
    std::memcpy(&v, mem.data() + offset, 4);
    return v;
}

// The name fills the first 16 UTF-16 units, 32 bytes, without a terminator, which is why the
// length is given explicitly and the first integer of the header sits at offset 32.
std::u16string nameField(const std::vector<char>& mem) {
    return std::u16string(reinterpret_cast<const char16_t*>(mem.data()), 16);
}

// Takes a slot the way the NI handle table does, returning the element number.
int take(FT_TABLE* t) {
    // List heads and links are byte offsets from the table's start, and 0 ends a list; no slot can
    // have offset 0, because the header is there. In a slot's pair, links[0] points back and
    // links[1] forward.
    int32_t s = t->freeHead;
    if (s == 0) return -1;
    int32_t* links = FtSlotLinks(t, s);
    t->freeHead = links[1];
    links[1] = t->usedHead;
    // The old head needs its back link set before usedHead moves on, or giveBack could not unlink
    // a slot from the middle of the used list.
    if (t->usedHead) FtSlotLinks(t, t->usedHead)[0] = s;
    links[0] = 0;
    t->usedHead = s;
    // A slot starts 8 bytes before its element, and element 0 is at 64. With 16-byte slots, s = 88
    // gives (88 + 8 - 64) / 16 = 2.
    return (s + 8 - 64) / t->slotSize;
}

// Unlinks the element's slot from the used list and pushes it on the free list. The element must
// be in use, since its two links are followed as used-list neighbours.
void giveBack(FT_TABLE* t, int element) {
    int32_t s = 64 + element * t->slotSize - 8;
    int32_t* links = FtSlotLinks(t, s);
    if (links[1]) FtSlotLinks(t, links[1])[0] = links[0];
    // A back link of 0 means the slot heads the used list, so usedHead takes the place of a
    // predecessor's forward link.
    if (links[0])
        FtSlotLinks(t, links[0])[1] = links[1];
    else
        t->usedHead = links[1];
    // Only the forward link is rewritten here. The back link keeps its value from the used list
    // and does not return to the -1 of a fresh slot, which the automatic rebuild relies on below.
    links[1] = t->freeHead;
    t->freeHead = s;
}

TEST(FreeListTable, LayoutOfThreeSlots) {
    std::vector<char> mem(FtGetAdmSize(0, 3, 4), 0);
    // A slot is 8 bytes of links plus the element size rounded up to a multiple of 8: 4 bytes make
    // 16, and 10 bytes make 24.
    ASSERT_EQ(mem.size(), 56u + 3 * 16);
    FT_TABLE* t = nullptr;
    ASSERT_EQ(FtInit(mem.data(), u"NITAB_FREE", 0, 3, 4, &t), FT_OK);
    EXPECT_EQ(static_cast<void*>(t), mem.data());
    EXPECT_EQ(nameField(mem), u"NITAB_FREE      ");
    EXPECT_EQ(word(mem, 32), 3);
    EXPECT_EQ(word(mem, 36), 16);
    EXPECT_EQ(word(mem, 40), 0);
    EXPECT_EQ(word(mem, 44), 56);
    EXPECT_EQ(word(mem, 52), 64);
    // Fresh slots are chained in ascending order, 56 to 72 to 88, and carry -1 as back link.
    const int32_t links[][2] = {{-1, 72}, {-1, 88}, {-1, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(word(mem, 56 + 16 * i), links[i][0]);
        EXPECT_EQ(word(mem, 60 + 16 * i), links[i][1]);
    }
}

TEST(FreeListTable, InitCodes) {
    std::vector<char> mem(FtGetAdmSize(0, 4, 10), 0);
    FT_TABLE* t = nullptr;
    EXPECT_EQ(FtInit(mem.data(), u"X", 0, 0, 4, &t), FT_EINVARG);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(FtInit(mem.data(), u"X", FT_ATTACH_ONLY, 4, 10, &t), FT_ENOTFOUND);
    EXPECT_EQ(FtInit(mem.data(), u"X", 0, 4, 10, &t), FT_OK);
    EXPECT_EQ(t->slotSize, 24);
    // The name in the memory marks a table as initialized, so a second call reports that whether
    // or not it only wants to attach. FtDestroy blanks the name, after which the same memory can
    // be set up again.
    EXPECT_EQ(FtInit(mem.data(), u"X", 0, 4, 10, &t), FT_ALREADYINIT);
    EXPECT_EQ(FtInit(mem.data(), u"X", FT_ATTACH_ONLY, 4, 10, &t), FT_ALREADYINIT);
    EXPECT_EQ(FtDestroy(t), FT_OK);
    EXPECT_EQ(nameField(mem), std::u16string(16, u' '));
    EXPECT_EQ(FtInit(mem.data(), u"X", 0, 4, 10, &t), FT_OK);

    std::vector<char> named(FtGetAdmSize(0, 1, 4), 0);
    EXPECT_EQ(FtInit(named.data(), u"ABCDEFGHIJKLMNO", 0, 1, 4, &t), FT_OK);
    EXPECT_EQ(nameField(named), u"ABCDEFGHIJKLMNO ");
    std::fill(named.begin(), named.end(), 0);
    // A name of 15 units is padded with a blank, while one of 16 is not stored at all: the call
    // succeeds and the field stays blank.
    EXPECT_EQ(FtInit(named.data(), u"ABCDEFGHIJKLMNOP", 0, 1, 4, &t), FT_OK);
    EXPECT_EQ(nameField(named), std::u16string(16, u' '));
}

TEST(FreeListTable, TwoGibibytesWritesHeaderOnly) {
    // 64 bytes hold the 56-byte header and the links of one slot. That is enough because a refused
    // size leaves the slots unwritten and the accepted case below has a single slot.
    std::vector<char> header(64, 0);
    FT_TABLE* t = nullptr;
    // 2^26 slots of 32 bytes are 2^31 bytes, more than a signed 32-bit offset can reach. The
    // header is still filled in, name included, so the repeated call finds the table already
    // initialized.
    EXPECT_EQ(FtInit(header.data(), u"BIG", 0, 1 << 26, 24, &t), FT_ENOMEM);
    EXPECT_EQ(t->count, 1 << 26);
    EXPECT_EQ(t->slotSize, 32);
    EXPECT_EQ(FtInit(header.data(), u"BIG", 0, 1 << 26, 24, &t), FT_ALREADYINIT);
    EXPECT_EQ(FtGetAdmSize(0, 32768, 4), 524344u);
    // One slot at the limit and one past it; element sizes beyond 32 bits
    // must not shrink to a small slot.
    const struct {
        // The first size gives a slot of 2^31 - 64 bytes and a total of 2^31 - 8, just below the
        // limit; 8 bytes more give exactly 2^31 and are refused.
        size_t elementSize;
        int rc;
    } one[] = {{(size_t{1} << 31) - 72, FT_OK},
               {(size_t{1} << 31) - 64, FT_ENOMEM},
               {size_t{1} << 32, FT_ENOMEM},
               {SIZE_MAX, FT_ENOMEM}};
    for (const auto& c : one) {
        std::fill(header.begin(), header.end(), 0);
        EXPECT_EQ(FtInit(header.data(), u"ONE", 0, 1, c.elementSize, &t), c.rc) << c.elementSize;
    }
    // The header was zeroed before the last, refused call, so this value shows that the call wrote
    // the free head too.
    EXPECT_EQ(t->freeHead, 56);
    EXPECT_EQ(FtGetAdmSize(0, 1, size_t{1} << 32), 56 + (size_t{1} << 32) + 8);
}

TEST(FreeListTable, TakeReturnAndRebuild) {
    std::vector<char> mem(FtGetAdmSize(0, 4, 4), 0);
    FT_TABLE* t = nullptr;
    ASSERT_EQ(FtInit(mem.data(), u"T", 0, 4, 4, &t), FT_OK);
    EXPECT_EQ(take(t), 0);
    EXPECT_EQ(take(t), 1);
    EXPECT_EQ(take(t), 2);
    giveBack(t, 1);
    EXPECT_EQ(take(t), 1);  // a returned slot is the next one taken
    EXPECT_EQ(take(t), 3);
    EXPECT_EQ(take(t), -1);
    giveBack(t, 2);
    giveBack(t, 0);

    // Every slot has been taken once, so none has the back link -1 any more:
    // the automatic rebuild counts them all as used, in descending order.
    FtAutoRebuild(t);
    EXPECT_EQ(t->usedHead, 56 + 3 * 16);
    EXPECT_EQ(FtSlotLinks(t, 56 + 3 * 16)[1], 56 + 2 * 16);
    EXPECT_EQ(FtSlotLinks(t, 56 + 16)[1], 56);
    EXPECT_EQ(FtSlotLinks(t, 56)[1], 0);
    EXPECT_EQ(t->freeHead, 0);

    int32_t* elements[4];
    for (int i = 0; i < 4; ++i) elements[i] = reinterpret_cast<int32_t*>(mem.data() + 64 + 16 * i);
    *elements[0] = 1;
    *elements[2] = 1;
    *elements[1] = *elements[3] = 0;
    // Elements 0 and 2 are nonzero and count as used. The used list starts at its highest slot,
    // 88, and the free list at its lowest, 72.
    FtRebuild(t, [](void* e) { return *static_cast<int32_t*>(e); });
    EXPECT_EQ(t->usedHead, 56 + 2 * 16);
    EXPECT_EQ(t->freeHead, 56 + 16);
    int calls = 0;
    // This variant hands the extra argument to the callback, here a counter. Returning 0 for all
    // four elements puts every slot on the free list.
    FtRebuild2(
        t,
        [](void*, void* arg) {
            ++*static_cast<int*>(arg);
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(t->usedHead, 0);
    EXPECT_EQ(t->freeHead, 56);
}

TEST(FreeListTable, AutoRebuildOfFreshAndUnlinkedSlots) {
    std::vector<char> mem(FtGetAdmSize(0, 3, 4), 0);
    FT_TABLE* t = nullptr;
    ASSERT_EQ(FtInit(mem.data(), u"T", 0, 3, 4, &t), FT_OK);
    FtSlotLinks(t, 72)[1] = -1;  // both links -1: on neither list
    FtAutoRebuild(t);
    EXPECT_EQ(t->usedHead, 0);
    EXPECT_EQ(t->freeHead, 56);
    EXPECT_EQ(FtSlotLinks(t, 56)[1], 88);
    EXPECT_EQ(FtSlotLinks(t, 88)[1], 0);
    // A rebuild by callback keeps a free slot's back link, and its first used
    // slot writes nothing outside the slots: the name stays.
    *reinterpret_cast<int32_t*>(mem.data() + 80) = 1;  // the element of slot 72
    FtRebuild(t, [](void* e) { return *static_cast<int32_t*>(e); });
    EXPECT_EQ(t->usedHead, 72);
    EXPECT_EQ(t->freeHead, 56);
    EXPECT_EQ(FtSlotLinks(t, 56)[1], 88);
    for (int32_t slot : {56, 88}) EXPECT_EQ(FtSlotLinks(t, slot)[0], -1) << slot;
    FT_TABLE* again = nullptr;
    // Initialization is recognized by the name, so this answer proves that the rebuild left the
    // name intact.
    EXPECT_EQ(FtInit(mem.data(), u"T", 0, 3, 4, &again), FT_ALREADYINIT);
}

TEST(HashIndex, SizesAndHash) {
    EXPECT_EQ(FiHshGetAdmSize(4), 344u);
    EXPECT_EQ(FiHshGetAdmSize(2048), 61664u);
    EXPECT_EQ(FiHshIGetTabSz(4), 7u);
    EXPECT_EQ(FiHshHashKey("abc", 3), 100384u);
    EXPECT_EQ(FiHshHashKey("", 0), 0u);
}

TEST(HashIndex, InitRefusesBadArguments) {
    alignas(8) char mem[512];
    FI_HASH* h = nullptr;
    EXPECT_EQ(FiHshInit(mem, 1, 4, 0, &h), FI_EINVARG);
    // The buffer is aligned to 8, so an offset of 4 makes the address misaligned while the other
    // arguments stay acceptable. Neither refusal may set the handle.
    EXPECT_EQ(FiHshInit(mem + 4, 4, 4, 0, &h), FI_EINVARG);
    EXPECT_EQ(h, nullptr);
}

TEST(HashIndex, InsertFindRemove) {
    // Elements of int64_t give the 8-byte alignment that FiHshInit demands, and the extra one
    // makes up for the remainder lost in the division.
    std::vector<int64_t> mem(FiHshGetAdmSize(2) / 8 + 1);
    FI_HASH* h = nullptr;
    ASSERT_EQ(FiHshInit(mem.data(), 2, 4, 0, &h), FI_OK);
    EXPECT_EQ(reinterpret_cast<char*>(h->bucket) - reinterpret_cast<char*>(h), 40);
    int32_t keys[] = {7, 19, 23};
    int e = -1;
    EXPECT_EQ(FiHshInsert(h, &keys[0], 70, &e), FI_OK);
    // Entry numbers start at 2, so a table for two keys hands out 2 and 3. That leaves 0 free to
    // mean no entry in the results below.
    EXPECT_EQ(e, 2);
    EXPECT_EQ(FiHshInsert(h, &keys[1], 190, &e), FI_OK);
    EXPECT_EQ(e, 3);
    e = -1;
    // A full table leaves the caller's entry number untouched, unlike the duplicate and not-found
    // answers, which set it to 0.
    EXPECT_EQ(FiHshInsert(h, &keys[2], 230, &e), FI_ENOMEM);
    EXPECT_EQ(e, -1);
    int32_t again = 7;
    // The table is still full here, yet the duplicate is what gets reported. The key lies in
    // another variable, so keys are compared by content, not by address.
    EXPECT_EQ(FiHshInsert(h, &again, 1, &e), FI_EEXISTS);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(FiHshFind(h, &again, &e), FI_OK);
    EXPECT_EQ(e, 2);
    EXPECT_EQ(h->entry[e].value, 70);
    EXPECT_EQ(FiHshFind(h, &keys[2], &e), FI_ENOTFOUND);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(FiHshRemove(h, 2), FI_OK);
    EXPECT_EQ(FiHshFind(h, &keys[0], &e), FI_ENOTFOUND);
    EXPECT_EQ(FiHshInsert(h, &keys[2], 230, &e), FI_OK);
    EXPECT_EQ(e, 2);

    // A removed entry goes on top of the free list, which keeps its rest.
    std::vector<int64_t> mem3(FiHshGetAdmSize(3) / 8 + 1);
    ASSERT_EQ(FiHshInit(mem3.data(), 3, 4, 0, &h), FI_OK);
    ASSERT_EQ(FiHshInsert(h, &keys[0], 70, &e), FI_OK);
    ASSERT_EQ(FiHshInsert(h, &keys[1], 190, &e), FI_OK);
    EXPECT_EQ(FiHshRemove(h, 2), FI_OK);
    EXPECT_EQ(FiHshInsert(h, &keys[2], 230, &e), FI_OK);
    EXPECT_EQ(e, 2);
    // Entry 2 was reused by the insert before, so the next one comes from the untouched rest of
    // the free list, which is 4.
    EXPECT_EQ(FiHshInsert(h, &keys[0], 70, &e), FI_OK);
    EXPECT_EQ(e, 4);
}

TEST(HashIndex, ManyKeysInSharedBuckets) {
    const int n = 300;
    std::vector<int64_t> mem(FiHshGetAdmSize(n) / 8 + 1);
    FI_HASH* h = nullptr;
    ASSERT_EQ(FiHshInit(mem.data(), n, 4, 0, &h), FI_OK);
    std::vector<int32_t> keys(n);
    for (int i = 0; i < n; ++i) {
        keys[i] = i * 7919;
        int e;
        ASSERT_EQ(FiHshInsert(h, &keys[i], i, &e), FI_OK);
    }
    // Removing every second key must unlink entries without losing others in the same bucket; the
    // last loop checks that odd keys are still found with their own values.
    for (int i = 0; i < n; i += 2) {
        int e;
        ASSERT_EQ(FiHshFind(h, &keys[i], &e), FI_OK);
        ASSERT_EQ(FiHshRemove(h, e), FI_OK);
    }
    for (int i = 0; i < n; ++i) {
        int e;
        ASSERT_EQ(FiHshFind(h, &keys[i], &e), i % 2 ? FI_OK : FI_ENOTFOUND) << i;
        if (i % 2) {
            EXPECT_EQ(h->entry[e].value, i);
        }
    }
}

TEST(IndexTexts, KnownAndUnknownCodes) {
    // Indexed by code, 0 to 8. Both families share these texts and differ only in the prefix, FT_
    // or FI_; codes outside the range produce a message containing the number.
    const char16_t* const texts[] = {
        u"OK: successful operation",         u"ERROR: General error",
        u"ENOMEM: No more memory",           u"EEXISTS: Entry already exists",
        u"ENOTFOUND: Entry not found",       u"EINTERN: Internal error",
        u"EINVARG: Invalid argument",        u"ENOTIMPL: Not yet implemented",
        u"ALREADYINIT: Already initialized",
    };
    for (int code = 0; code <= 8; ++code) {
        EXPECT_EQ(std::u16string(FtGetErrInfo(code)), u"FT_" + std::u16string(texts[code])) << code;
        EXPECT_EQ(std::u16string(FiGetErrInfo(code)), u"FI_" + std::u16string(texts[code])) << code;
    }
    EXPECT_EQ(std::u16string(FtGetErrInfo(9)), u"FtGetErrInfo: unknon error code: 9");
    EXPECT_EQ(std::u16string(FiGetErrInfo(-1)), u"FiGetErrInfo: unknon error code: -1");
}

}  // namespace
