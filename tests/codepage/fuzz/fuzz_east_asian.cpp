// The multi-byte methods on fuzzer bytes: mbconv_tab and mbconv_2022tab,
// 2022_tab, tab_mbtunnel and tab_mbcopy, mbget_tab in both byte orders and
// the byte escapes, over the loadable East Asian pages. The first byte picks
// the object, the second its miss and broken settings, the third the room;
// input and output are exactly sized heap blocks. A second call continues
// where the first stopped, with the object as the first left it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codepage/cache.h"
#include "codepage/conv.h"

namespace {

struct Object {
    const VUN_UTF16* in;
    const VUN_UTF16* out;
    int method;   // 0: as activation chose
    int inMajor;  // -1: as activated
    int outMajor;
};
constexpr Object kObjects[] = {
    {u"8000", u"8200", 0, -1, -1},
    {u"8008", u"8200", 0, -1, -1},
    {u"8200", u"8000", 0, -1, -1},
    {u"8200", u"8008", 0, -1, NLS_not},
    {u"8200", u"4103", 0, -1, -1},
    {u"8200", u"1100", 0, -1, -1},
    {u"6200", u"8000", 0, -1, -1},
    {u"8000", u"6200", 0, -1, -1},
    {u"8008", u"8200", 0, -1, NLS_GOF_A},
    {u"8008", u"8200", 0, NLS_EUC, NLS_GOF_E},
    {u"8008", u"8200", 0, NLS_GOF_A, NLS_GOF_A},
    {u"8008", u"8200", 0, NLS_tradiCh_sJIS_L1, NLS_shiftJIS},
    {u"8008", u"8200", 0, NLS_simplCh_sJIS_L1, NLS_EUC},
    {u"8008", u"8200", 0, NLS_shiftJIS_L1, NLS_JIS},
    {u"8000", u"1100", VUNCCM_tab_mbtunnel, -1, -1},
    {u"8000", u"1100", VUNCCM_tab_mbcopy, -1, -1},
    {u"4102", u"4110", VUNCCM_mbget_tab, -1, -1},
    {u"4103", u"4110", VUNCCM_mbget_tab, -1, -1},
};
constexpr int kCount = sizeof kObjects / sizeof kObjects[0];
duviCObj_t g_objects[kCount];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    rscpi_init(-1);
    for (int k = 0; k < kCount; ++k) {
        const Object& x = kObjects[k];
        duviCObj_t* o = &g_objects[k];
        duviCInit(o, x.in, x.out, 1, 0, 0);
        o->ctrlcodes = 1;
        o->ownCh = 0;
        duviCActivate(o);
        if (x.method) o->method = x.method;
        if (x.inMajor >= 0) o->in_major = x.inMajor;
        if (x.outMajor >= 0) o->out_major = x.outMajor;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 3) return 0;
    duviCObj_t o = g_objects[d[0] % kCount];
    duviCSetMiss(&o, d[1] & 3);
    o.broken = (d[1] >> 2) % 3;
    const size_t room = d[2];
    d += 3;
    n -= 3;
    auto* in = static_cast<unsigned char*>(malloc(n ? n : 1));
    if (n) memcpy(in, d, n);
    auto* out = static_cast<unsigned char*>(malloc(room ? room : 1));
    const unsigned char* ip = in;
    unsigned char* op = out;
    duviCConvert(&o, &op, out + room, &ip, in + n);
    if (ip < in || ip > in + n || op < out || op > out + room) abort();
    // The rest with the object as the first run left it.
    auto* out2 = static_cast<unsigned char*>(malloc(4 * n + 16));
    unsigned char* op2 = out2;
    duviCConvert(&o, &op2, out2 + 4 * n + 16, &ip, in + n);
    if (ip > in + n || op2 > out2 + 4 * n + 16) abort();
    free(out2);
    free(out);
    free(in);
    return 0;
}
