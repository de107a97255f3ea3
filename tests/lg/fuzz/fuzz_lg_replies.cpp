// Any bytes as storage replies. Byte 0 picks the reader: a single read
// (integer, text, raw text) or a bulk read of one kind or all; the rest is a
// sequence of blocks, each led by a two-byte length (the last takes what is
// left), fed as the chunks of one read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lg/lg_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 6;
    std::vector<std::vector<unsigned char>> blocks;
    size_t at = 1;
    while (at < size && blocks.size() < 8) {
        size_t len = size - at;
        if (at + 2 <= size) {
            const size_t want = static_cast<size_t>(data[at]) << 8 | data[at + 1];
            at += 2;
            len = want < size - at ? want : size - at;
        }
        // An exact copy: reading past a block is caught.
        blocks.emplace_back(data + at, data + at + len);
        at += len;
    }
    if (blocks.empty()) return 0;
    if (mode < 3) {
        LG_INTG_ENTRY intg{};
        LG_TEXT_ENTRY text{};
        const auto& b = blocks[0];
        const int rc =
            LgIReadSingleReply(reinterpret_cast<const AD_BLOCK*>(b.data()), static_cast<int>(b.size()),
                               mode == 0 ? LG_STRG_INTG : LG_STRG_TEXT, mode == 2, &intg, &text);
        if (rc != 0 && rc != LGEINTERN && rc != LGENOENT) __builtin_trap();
        return 0;
    }
    LgBulk bulk;
    bulk.kind = mode == 3 ? LG_STRG_INTG : mode == 4 ? LG_STRG_TEXT : LG_STRG_ALL;
    bulk.raw = (data[0] & 0x80) != 0;
    for (const auto& b : blocks) {
        int records = 0, entries = 0;
        const int rc = LgIBulkAddChunk(&bulk, reinterpret_cast<const AD_BLOCK*>(b.data()),
                                       static_cast<int>(b.size()), &records, &entries);
        if (rc != 0 && rc != LGEINTERN && rc != LGENOMEM) __builtin_trap();
        if (rc != 0) break;
        if (entries > records) __builtin_trap();
    }
    volatile unsigned sum = 0;
    for (int i = 0; i < bulk.intg_no; ++i) sum = sum + bulk.intg[i].intg[9];
    for (int i = 0; i < bulk.text_no; ++i) sum = sum + bulk.text[i].text[39];
    for (int i = 0; i < bulk.ltext_no; ++i) sum = sum + bulk.ltext[i].ltext[199];
    LgIBulkFree(&bulk);
    return 0;
}
