// Fuzz target for the FQDN list dumps: any text (bytes widened to units, as
// the network code page gives them) through the line splitting into either
// list, and one line through the four parsers with any field sizes. Records
// handed out are terminated within their fields; results are listed codes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ms/fuzz/fuzz_conn.h"
#include "runtime/u16string.h"

using ms_fuzz::Check;

namespace {

std::vector<VUN_UTF16> Units(const uint8_t* data, size_t size) {
    std::vector<VUN_UTF16> text(data, data + size);
    text.push_back(0);
    return text;
}

template <class Entry>
void Terminated(const Entry* array, int count) {
    for (int i = 0; i < count; ++i) {
        Check(strnlenU16(array[i].hostname, MS_FQDN_HOST_UNITS) < MS_FQDN_HOST_UNITS);
        Check(strnlenU16(array[i].snc, MS_SNC_UNITS) < MS_SNC_UNITS);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!ms_fuzz::Started() || size < 3 || size > 40000) return 0;
    const unsigned char choice = data[0];
    const int small = 1 + data[1] % 48;
    std::vector<VUN_UTF16> text = Units(data + 2, size - 2);
    int count = -1;
    switch (choice & 3) {
        case 0: {
            MS_ASENTRY2* servers = nullptr;
            Check(MsIParseApplList(text.data(), &servers, &count) == 0 || count == -1);
            Check((count == 0) == (servers == nullptr));
            Terminated(servers, count);
            for (int i = 0; i < count; ++i)
                Check(strnlenU16(servers[i].asname, MS_ASNAME_UNITS) < MS_ASNAME_UNITS);
            std::free(servers);
            break;
        }
        case 1: {
            MS_CLENTRY2* groups = nullptr;
            Check(MsIParseLgList(text.data(), &groups, &count) == 0 || count == -1);
            Check((count == 0) == (groups == nullptr));
            Terminated(groups, count);
            std::free(groups);
            break;
        }
        default: {
            // One line into fields of any size: nothing written past them.
            std::vector<VUN_UTF16> a(small + 1, 0x5A5A), h(small + 1, 0x5A5A), v(small + 1, 0x5A5A),
                s(small + 1, 0x5A5A);
            uint16_t port = 7;
            const int rc = (choice & 3) == 2
                               ? MsDeserializeApplListSingle(text.data(), a.data(), small, h.data(), small,
                                                             v.data(), small, &port, s.data(), small)
                               : MsDeserializeLgListSingle(text.data(), a.data(), small, h.data(), small,
                                                           &port, s.data(), small);
            Check(rc >= 0 && rc <= 3);
            Check(a[small] == 0x5A5A && h[small] == 0x5A5A && v[small] == 0x5A5A && s[small] == 0x5A5A);
            if (rc != 0) Check(port == 7);
            break;
        }
    }
    return 0;
}
