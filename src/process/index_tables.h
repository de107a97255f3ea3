// Free-list tables and hash indexes laid out in caller memory.
//
// Both live in one block the caller allocates after asking for its size; they
// allocate nothing, take no lock and link by byte offsets or entry numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/u16types.h"

// Return codes shared by the free-list table (FT_*) and the index library (FI_*).
enum {
    FT_OK = 0,
    FT_ERROR = 1,
    FT_ENOMEM = 2,
    FT_EEXISTS = 3,
    FT_ENOTFOUND = 4,
    FT_EINTERN = 5,
    FT_EINVARG = 6,
    FT_ENOTIMPL = 7,
    FT_ALREADYINIT = 8,
};
enum {
    FI_OK = 0,
    FI_ERROR = 1,
    FI_ENOMEM = 2,
    FI_EEXISTS = 3,
    FI_ENOTFOUND = 4,
    FI_EINTERN = 5,
    FI_EINVARG = 6,
    FI_ENOTIMPL = 7,
    FI_ALREADYINIT = 8,
};

// Header of a free-list table; the slots follow at offset 56. All links are
// byte offsets from the table's start, 0 meaning none.
struct FT_TABLE {
    VUN_UTF16 name[16];  // blank padded, no terminator
    int32_t count;
    int32_t slotSize;  // element size + 8, rounded up to a multiple of 8
    int32_t usedHead;
    int32_t freeHead;
    int32_t reserved;
    int32_t firstElement;  // always 64
};
static_assert(sizeof(FT_TABLE) == 56);

constexpr int FT_ATTACH_ONLY = 8;  // FtInit flag: do not lay out a new table

size_t FtGetAdmSize(int ignored, int count, size_t elementSize);
int FtInit(void* mem, const VUN_UTF16* name, int flags, int count, size_t elementSize, FT_TABLE** table);
int FtRebuild(FT_TABLE* table, int (*inUse)(void* element));
int FtRebuild2(FT_TABLE* table, int (*inUse)(void* element, void* arg), void* arg);
int FtAutoRebuild(FT_TABLE* table);
int FtDestroy(FT_TABLE* table);
const VUN_UTF16* FtGetErrInfo(int code);

// Slot links, for the users that take and return slots on the header.
int32_t* FtSlotLinks(FT_TABLE* table, int32_t slotOffset);  // [0] back link, [1] forward link

// Hash index header; the bucket array starts at offset 40.
struct FI_HASH_ENTRY {
    int32_t next;
    int32_t unused;
    const void* key;
    int64_t value;
};
static_assert(sizeof(FI_HASH_ENTRY) == 24);

struct FI_HASH {
    int32_t keyLength;
    int32_t capacity;
    int32_t places;   // capacity + 2; entries 0 and 1 are never given out
    int32_t buckets;  // 3n/2 + 1
    int32_t freeHead;
    int32_t reserved;
    int32_t* bucket;
    FI_HASH_ENTRY* entry;
};
static_assert(sizeof(FI_HASH) == 40);

size_t FiHshGetAdmSize(size_t n);
size_t FiHshIGetTabSz(size_t n);
int FiHshInit(void* mem, int n, int keyLength, int ignored, FI_HASH** hsh);
int FiHshFind(FI_HASH* hsh, const void* key, int* entry);
int FiHshIFind(FI_HASH* hsh, const void* key, int* bucket, int* first);
int FiHshInsert(FI_HASH* hsh, const void* key, int64_t value, int* entry);
int FiHshRemove(FI_HASH* hsh, int entry);
uint32_t FiHshHashKey(const void* key, int length);
const VUN_UTF16* FiGetErrInfo(int code);
