// Arbitrary external records of every opcode to internal form and back: every
// rule stays inside its fields whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "admin/admin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AD_RECORD_EXT ext;
    std::memset(&ext, 0, sizeof ext);
    std::memcpy(&ext, data, size < sizeof ext ? size : sizeof ext);
    AD_RECORD rec;
    AdInitRec(&rec);
    AdCvtRecToInt(&ext, &rec);
    AD_RECORD_EXT back;
    std::memset(&back, 0, sizeof back);
    AdCvtRecToExt(&rec, &back);
    return 0;
}
