// The Japanese string converters and length functions on fuzzer bytes: the
// first byte picks the function, the second the output room. Input and output
// are exactly sized heap blocks, so any read or write past them is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codepage/japanese.h"

namespace {

using StrFn = int (*)(unsigned char*, int*, const unsigned char*, int*);
const StrFn kFns[] = {
    nls_str_sjis_euc,        nls_str_o_sjisl1_euc,      nls_str_euc_sjis,  nls_str_euc_sjisl1,
    nls_str_jis_sjis,        nls_str_jis_sjisl1,        nls_str_jis_euc,   nls_str_euc_jis,
    nls_str_sjis_jis,        nls_str_sjisl1_jis,        nls_str_sjis_escp, nls_str_sjisl1_escp,
    nls_str_sjis_escp_macro, nls_str_sjisl1_escp_macro, nls_str_sjis_NEC,  nls_str_sjisl1_NEC,
};
constexpr int kStr = sizeof kFns / sizeof kFns[0];
const VUN_UTF16 kPages[4][5] = {u"8200", u"8210", u"8211", u"8220"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int pick = data[0] % (kStr + 5), room = data[1];
    std::vector<unsigned char> in(data + 2, data + size);
    const int n = static_cast<int>(in.size());
    unsigned char* out = static_cast<unsigned char*>(malloc(room ? room : 1));
    int outLen = room, inLen = n, rc = 0;
    if (pick < kStr) {
        rc = kFns[pick](out, &outLen, in.data(), &inLen);
    } else if (pick < kStr + 4) {
        const VUN_UTF16* cp = kPages[pick - kStr];
        rc = (data[1] & 1) ? nls_str_sjisl1_some_jis(out, &outLen, in.data(), &inLen, cp)
                           : nls_str_sjis_some_jis(out, &outLen, in.data(), &inLen, cp);
        if (inLen < 0 || inLen > n || inLen % 2) abort();
    } else {
        int twoByte = data[1] & 1;
        outLen = room;
        rc = nls_str_jis_any(data[1] % 3, out, &outLen, in.data(), &inLen, &twoByte);
        if (nls_euc_lg(in.data(), n) > 2) abort();
        if (nls_jis_lg(in.data(), n) > n + 2) abort();
    }
    if (rc == 0 && (outLen < 0 || outLen > room)) abort();
    free(out);
    return 0;
}
