// Any bytes as entries of the message server's server list: each whole
// MSXXLIST becomes a server record; every field must come out terminated
// within its capacity, whatever the blanks, types and services.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lg/lg_internal.h"
#include "ms/ms.h"

namespace {
template <size_t N>
void MustEnd(const VUN_UTF16 (&field)[N]) {
    for (VUN_UTF16 u : field)
        if (u == 0) return;
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + sizeof(MSXXLIST) <= size; at += sizeof(MSXXLIST)) {
        MSXXLIST entry;
        std::memcpy(&entry, data + at, sizeof entry);
        LG_ASLIST rec;
        std::memset(&rec, 0x55, sizeof rec);
        bool ask = true;
        LgIFillAsList(&rec, &entry, &ask);
        MustEnd(rec.asname);
        MustEnd(rec.hname);
        MustEnd(rec.hadrstr);
        MustEnd(rec.sname);
        MustEnd(rec.snrstr);
        MustEnd(rec.vunserv);
        if (ask != (entry.sysservice[0] == 0)) __builtin_trap();
    }
    return 0;
}
