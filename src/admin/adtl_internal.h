// The storage areas and handles behind adtl.h, for the executor and the file.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "admin/adtl.h"

struct AD_STRG_INTG {
    VUN_UTF16 name[AD_STRG_NAME_LEN];
    int32_t values[AD_STRG_INT_COUNT];  // host order
};
struct AD_STRG_TEXT {
    VUN_UTF16 name[AD_STRG_NAME_LEN];
    VUN_UTF16 value[AD_STRG_TEXT_LEN];
};
struct AD_STRG_LTEXT {
    VUN_UTF16 name[AD_STRG_NAME_LEN];
    VUN_UTF16 value[AD_STRG_LTEXT_LEN];
};
static_assert(sizeof(AD_STRG_LTEXT) == 440);

// An area's index, so that a look-up by name and a writer's choice of slot
// cost the same whatever the area holds: the used slots by name (open
// addressing over slot numbers, the names read from the slots) and the free
// slots below peek. Kept by the executor under AdMutex, built on the first
// look-up; a failed allocation drops it, and the next look-up builds it again
// or searches the slots.
struct AD_STRG_INDEX {
    struct Place {
        int slot;      // -1 empty, -2 deleted
        uint32_t tag;  // the name's hash, which places it and spares reading other names
    };
    bool built = false;
    std::vector<Place> table;
    int entries = 0;
    int deleted = 0;
    std::set<int> free;
};

// One area: max slots, of which those below peek are searched and listed.
// The memory holds room slots (at least max), so that growing by 200 slots
// moves the area only now and then.
template <class Slot>
struct AD_STRG_SLOTS {
    int max = 0;
    int peek = 0;
    int room = 0;
    Slot* slots = nullptr;
    AD_STRG_INDEX index;
};

struct AD_STRG_AREA {
    AD_STRG_SLOTS<AD_STRG_INTG> intg;
    AD_STRG_SLOTS<AD_STRG_TEXT> text;
    AD_STRG_SLOTS<AD_STRG_LTEXT> ltext;
};

struct AD_STRG_HDL {
    AD_STRG_AREA* area = nullptr;
    // The request record being answered, across the executor's calls for it.
    int type = 0;
    int cur_type = 0;
    int idx = 0;
    int len = 0;
    int offset = 0;
    int returned = 0;
    int maxElems = 0;
};

// Sets up hdl's storage when it has none: 0 or 3. Under AdMutex.
int AdtlISetup(AD_STRG_HDL* hdl, int maxIntg, int maxText, int maxLongText);
// Releases a storage and everything in it; null: nothing.
void AdtlIFreeArea(AD_STRG_AREA* area);
// The current handle, to be used under AdMutex.
AD_STRG_HDL* AdtlICurrent();
// Makes hdl current (null: the built-in one) under AdMutex; the setting it replaces.
AD_STRG_HDL* AdtlISetCurrent(AD_STRG_HDL* hdl);
