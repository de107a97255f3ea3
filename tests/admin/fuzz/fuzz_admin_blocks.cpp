// Arbitrary bytes as a received block, read to the end: the first four bytes
// choose the length the caller claims (never more than the bytes there are,
// or a negative one), the rest is the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "admin/admin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t pick;
    std::memcpy(&pick, data, 4);
    // An exact copy, so that reading past the claimed length is caught.
    std::vector<unsigned char> block(data + 4, data + size);
    const int room = static_cast<int>(block.size());
    const int len = (pick & 0x80000000u) != 0   ? -static_cast<int>(pick & 0xFFFF)
                    : (pick & 0x40000000u) != 0 ? room
                                                : static_cast<int>(pick % static_cast<uint32_t>(room + 1));
    unsigned char state = 1;
    AD_RECORD* rec = nullptr;
    for (int calls = 0; calls < 20000; calls++) {
        if (AdReadRec(reinterpret_cast<const AD_BLOCK*>(block.data()), len, &state, &rec) != 0 || state == 3)
            break;
        if (rec != nullptr) {
            // Touch every byte handed out: ASan catches a record outside live memory.
            volatile unsigned sum = rec->opcode;
            for (VUN_UTF16 u : rec->body) sum = sum + u;
        }
    }
    return 0;
}
