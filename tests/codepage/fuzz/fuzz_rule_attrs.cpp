// The rule-attribute readers on arbitrary text: a range, a drop range, an
// ISO-2022 shift state and a 6-digit number. Byte 0 and 1 give the two
// attribute lengths (up to 31, past the 20-unit limit), the rest the units.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codepage/loader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 2) return 0;
    const int l1 = d[0] & 31, l2 = d[1] & 31;
    VUN_UTF16 a1[31] = {}, a2[31] = {};
    size_t p = 2;
    for (int i = 0; i < l1; ++i) a1[i] = p < n ? d[p++] : u' ';
    for (int i = 0; i < l2; ++i) a2[i] = p < n ? d[p++] : u' ';

    unsigned char code[4], spare[4], min[4], max[4];
    int bytes = 0;
    uint32_t first = 0, last = 0;
    if (rscpgra__getRangeAttr(a1, l1, a2, l2, code, spare, min, max, &bytes, &first, &last) == 0) {
        if (bytes < 1 || bytes > 4 || first > last || last > 0x10FFFF) abort();
        for (int j = 0; j < bytes; ++j)
            if (code[j] < min[j] || code[j] > max[j]) abort();
    }
    rscpgra2__getRangeAttr2(a1, l1, a2, l2, &first, &last);

    int sjis = 0, euc = 0;
    duviIso2022Attr attr{};
    rscppia__parse_iso2022_attr(nullptr, a1, l1, a2, l2, &sjis, &euc, &attr);
    if (attr.startLen < 0 || attr.startLen > 10 || attr.backLen < 0 || attr.backLen > 10) abort();

    if (l1 >= 6) rscph6tb__hex6_to_bin(a1);
    return 0;
}
