// Search-tree indexes, list indexes and element pools in caller memory.
//
// An area holds up to 1024 named crit-position trees over fixed-length UTF-16
// keys. Keys and data stay in the caller's memory; records hold their byte
// offsets from a key base. Links are byte offsets from the area's start, so an
// area may be shared between processes. Callers serialise all use of an area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "process/index_tables.h"
#include "runtime/u16types.h"

// Element pools: a free stack of element offsets below the elements.
size_t FsGetAdmSize(int size, int count);
// Lays a pool out at `pool` (an offset into `base`); returns the stack top.
int32_t FsInit(void* base, int32_t pool, int size, int count);
int FsYetFree(int32_t pool, int32_t top);

struct FI_HANDLE {
    int32_t number;
    int32_t reserved;
    void* area;
    const void* keyBase;
    int32_t record;  // offset of the index record
    int32_t inUse;
};
static_assert(sizeof(FI_HANDLE) == 32);

constexpr int FI_MAX_INDEXES = 1024;
constexpr int FI_OPEN_SHARED = 4;     // FiOpenIndex: take the handle from the area
constexpr int FI_FLAG_ALL_NODES = 2;  // FiInit/FiGetAdmSize: room for a node per key

struct FI_STATS {
    VUN_UTF16 name[16];
    int32_t zero;
    int32_t maxKeys, maxNodes, maxIndexes;
    int32_t keysInUse, nodesInUse, indexes;
    int32_t freeKeys, freeNodes, freeIndexes;
    int32_t treeNodes, treeKeys, treeHeight;
    float avgKeyDepth;
    float avgChildrenAtDepth[16];
    float avgHashHeads;
    float avgPathChildren;
    float reserved;
};

size_t FiGetAdmSize(int maxIndexes, int maxKeys, int keyLength, int flags);
int FiIGetMaxNodes(int maxKeys, int flags);
int FiIGetKeySz(int keyLength);
int FiIGetMaxStackSz(int maxKeys, int keyLength);
int FiInit(void* mem, const VUN_UTF16* name, int flags, int maxIndexes, int maxKeys, int keyLength,
           VUN_UTF16 wildcard, VUN_UTF16 fill, void** area);
int FiDestroy(void* area);
int FiOpenIndex(void* area, int number, int flags, const void* keyBase, int keyLength, FI_HANDLE** handle);
int FiAttachIndex(void* area, int number, const void* keyBase, FI_HANDLE** handle);
int FiDetachIndex(FI_HANDLE* handle);
int FiCloseIndex(FI_HANDLE* handle);
int FiGetPstat(int* out);

int FiInsert(FI_HANDLE* h, const VUN_UTF16* key, const void* data, int* keyRecord);
int FiRemove(FI_HANDLE* h, int keyRecord);
int FiFindExact(FI_HANDLE* h, const VUN_UTF16* key, int* keyRecord);
int FiFind(FI_HANDLE* h, const VUN_UTF16* key, int max, int* results, int* found, int* state);
int FiFindLongestPath(FI_HANDLE* h, const VUN_UTF16* key, int count, VUN_UTF16 separator1,
                      VUN_UTF16 separator2, int* keyRecord);
int FiFindLongestPathOld(FI_HANDLE* h, const VUN_UTF16* key, VUN_UTF16 separator1, VUN_UTF16 separator2,
                         int* keyRecord);
int FiDisplay(FI_HANDLE* h, FILE* out);
int FiAnalyze(FI_HANDLE* h, FI_STATS* stats);

// The key and data a key record leads to.
const VUN_UTF16* FiKeyOf(FI_HANDLE* h, int keyRecord);
const void* FiDataOf(FI_HANDLE* h, int keyRecord);

size_t FiLGetAdmSize(int maxKeys, int keyLength);
int FiLInit(void* mem, const void* keyBase, int maxKeys, int keyLength, VUN_UTF16 wildcard, VUN_UTF16 second,
            void** list);
int FiLFind(void* list, const VUN_UTF16* key, int* keyRecord);
int FiLInsert(void* list, const VUN_UTF16* key, const void* data, int* keyRecord);
int FiLRemove(void* list, int keyRecord);
int FiLDestroy();
int FiLDisplay(void* list, FILE* out);
