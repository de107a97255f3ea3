// Helpers shared by the concrete socket select sets.
#pragma once

#include "ni/si.h"
#include "process/index_tables.h"
#include "runtime/u16types.h"

namespace sisel_common {

// errno as text in a 256-unit buffer, for the failed-wait lines.
inline const VUN_UTF16* errText(int err, VUN_UTF16 (&buf)[256]) { return SiGetErrorText(err, buf, 256); }

inline VUN_UTF16 flag(bool on, VUN_UTF16 letter) { return on ? letter : u'-'; }

// SI_EINVAL_SOCK for a closed descriptor, SI_OK when readable, else SI_ETIMEOUT.
inline int peekRead(int socketNo) {
    SI_SOCK s{socketNo, 0, 0, 0};
    return SiPeek(&s, SI_PEEK_RD, 0);
}

inline bool inMask(int socketNo, const SI_FD_MASK& mask) {
    if (socketNo < 0 || socketNo >= SI_FD_SETSIZE) return false;
    SI_SOCK s{socketNo, 0, 0, 0};
    return SI_FD_ISSET(&s, &mask) != 0;
}

// The hash index by descriptor that the poll set and the dense select set keep
// in memory of their own. All calls write their failure lines under `label`.
struct HashIndex {
    unsigned char* mem = nullptr;
    size_t size = 0;
    FI_HASH* index = nullptr;

    HashIndex() = default;
    HashIndex(const HashIndex&) = delete;
    HashIndex& operator=(const HashIndex&) = delete;
    ~HashIndex();

    int setUp(const VUN_UTF16* label, unsigned entries);  // SI_EMEMORY or SI_EINTERN on failure
    int reset(const VUN_UTF16* label, unsigned entries);  // for removeAll
};

}  // namespace sisel_common
