// Fuzz targets for error information that arrives from peers, one per mode
// (support/fuzz/fuzz_mode.h):
//   1 ErrCpNetToInt of arbitrary bytes (UTF-8 or EBCDIC forms); an accepted
//     record reads back whole and survives a round trip through its network form;
//   2 ErrCpTo of arbitrary units, then ErrReplace of a field chosen by the
//     input with a value taken from it, then the readers and copies out.
// Every input sits in an exact-size heap area, so a read past it is reported.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "process/dptrc.h"
#include "process/errinfo.h"
#include "process/thr.h"
#include "runtime/u16string.h"
#include "support/fuzz/fuzz_mode.h"

namespace {

// Reads every field and the printed form; the record must keep its limits.
void ReadBack() {
    VUN_UTF16* record = nullptr;
    int length = 0;
    ErrGetAttr(&record, &length);
    if (length < 0 || length > ERR_INFO_MAX) std::abort();
    for (int i = 0; i < ERR_INFO_FIELDS; ++i) {
        const VUN_UTF16* f = ErrGetFld(i);
        if (f == nullptr || strnlenU16(f, ERR_INFO_MAX + 1) > static_cast<size_t>(ERR_INFO_MAX)) std::abort();
    }
    ErrPr();
    if (length > 0) {
        std::unique_ptr<VUN_UTF16[]> copy(new VUN_UTF16[length]);
        if (ErrCpFrom(copy.get(), length) != 0 || memcmp(copy.get(), record, length * sizeof(VUN_UTF16)) != 0)
            std::abort();
    }
}

// The record in its network form decodes to the same units.
void RoundTrip() {
    VUN_UTF16* record = nullptr;
    int length = 0;
    ErrGetAttr(&record, &length);
    std::vector<VUN_UTF16> before(record, record + length);
    unsigned char net[ERR_INFO_NET_MAX];
    int n = 0;
    if (ErrCpIntToNet(net, &n, sizeof net) != 0) return;  // a lone surrogate has no UTF-8 form
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
    memcpy(exact.get(), net, n);
    if (ErrCpNetToInt(exact.get(), n) != 0) std::abort();
    ErrGetAttr(&record, &length);
    if (std::vector<VUN_UTF16>(record, record + length) != before) std::abort();
}

// Constant formats only, as every caller of ErrReplace passes; the fuzzed
// text is an argument.
const VUN_UTF16* const kFormats[] = {u"%s", u"(12345)%s", u"(99999)a %s b %s", u"(1)%s::::%s"};

// Mode 1: the network form.
void NetForm(const uint8_t* data, size_t size) {
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[size ? size : 1]);
    memcpy(bytes.get(), data, size);
    if (ErrCpNetToInt(bytes.get(), static_cast<int>(size)) == 0) {
        ReadBack();
        RoundTrip();
    }
}

// Mode 2: a record, then a field replaced.
void Replace(const uint8_t* data, size_t size) {
    // Control bytes: field, format or number, value length; the value's units
    // come from the end of the input, the record's from the rest.
    if (size < 7) return;
    int field = data[0] % 22;
    unsigned pick = data[1];
    int32_t number;
    memcpy(&number, data + 2, 4);
    size_t value_units = data[6];
    data += 7;
    size -= 7;
    size_t units = size / 2;
    if (value_units > units) value_units = units;
    size_t record_units = units - value_units;
    std::unique_ptr<VUN_UTF16[]> record(new VUN_UTF16[record_units ? record_units : 1]);
    memcpy(record.get(), data, record_units * 2);
    std::vector<VUN_UTF16> value(value_units + 1, 0);
    memcpy(value.data(), data + record_units * 2, value_units * 2);

    if (ErrCpTo(record.get(), static_cast<int>(record_units)) != 0) return;
    ReadBack();
    switch (field) {
        case 2:
        case 9:
        case 15:
        case 16:
        case 18:
            ErrReplace(field, kFormats[pick % 4], value.data(), value.data());
            break;
        case 3:
        case 12:
        case 14:
            ErrReplace(field, static_cast<int>(number));
            break;
        default:  // text fields, and numbers that no field has
            ErrReplace(field, pick & 1 ? value.data() : nullptr);
            break;
    }
    ReadBack();
    RoundTrip();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ThrSharedLibraryAware();
    ThrProcInit();
    ct_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (vunfuzz::Mode(2) == 1)
        NetForm(data, size);
    else
        Replace(data, size);
    return 0;
}
