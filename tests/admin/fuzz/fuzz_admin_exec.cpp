// Arbitrary blocks through the local executor with the storage executor
// registered for the storage opcode, in any mode and with either header form,
// on a storage seeded with entries of each kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "admin/adtl.h"

namespace {

void Request(int type, const char16_t* name, int offset, int length, const char16_t* value) {
    unsigned char req[AD_STRG_BODY_LEN] = {static_cast<unsigned char>(type), 20,
                                           static_cast<unsigned char>(offset),
                                           static_cast<unsigned char>(length)};
    std::u16string field(name);
    field.resize(20, u' ');
    std::memcpy(req + 4, field.data(), 40);
    std::memcpy(req + 44, value, std::char_traits<char16_t>::length(value) * 2);
    unsigned char reply[AD_STRG_BODY_LEN];
    unsigned char more = 1;
    AdXStrg(reinterpret_cast<VUN_UTF16*>(req), reinterpret_cast<VUN_UTF16*>(reply), &more);
}

void Seed() {
    AdtlSetHdl(nullptr);
    AdtlFree();
    AdtlInit(3, 2, 2);
    Request(31, u"INTEGER", 0, 10, u"\x0102\x0304");
    Request(32, u"TEXT", 0, 40, u"some text");
    Request(32, u"GROUP", 0, 40, u"LG_EYECAT\x0302");
    Request(33, u"LONG", 0, 70, u"long text");
    Request(33, u"LONG", 140, 60, u"end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int calls = 0;
    if (calls++ % 500 == 0) {
        AdDefOpcode(AD_RZL_STRG, AdXStrg);
        AdDefOpcodeSec(AD_RZL_STRG, AdXStrgSec);
        Seed();
    }
    if (size < 2) return 0;
    const int mode = static_cast<int8_t>(data[0]);
    const unsigned char foreign = data[1] & 1;
    std::vector<unsigned char> block(data + 2, data + size);
    AD_BLOCK* reply = nullptr;
    int len = 0;
    if (AdExecBlkConvSec(block.empty() ? nullptr : reinterpret_cast<AD_BLOCK*>(block.data()),
                         static_cast<int>(block.size()), &reply, &len, foreign, mode) == 0) {
        // The reply must read back as a block of its own length.
        if (foreign) AdBlkConvertFromForeign(reply);
        unsigned char state = 1;
        AD_RECORD* rec = nullptr;
        if (AdReadRec(reply, len, &state, &rec) != 0) __builtin_trap();
    }
    return 0;
}
