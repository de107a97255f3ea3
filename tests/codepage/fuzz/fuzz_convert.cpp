// Conversion runs and the encoder with objects from the fuzzer: a raw 172-byte
// object, or an activated one with fuzzer bytes written over some of its
// fields. Buffers are exactly sized heap blocks, so a read or write past
// either one, or a cache read at a number the object made up, is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codepage/cache.h"
#include "codepage/conv.h"
#include "codepage/conv_run.h"

namespace {

// The table methods over single-byte, UTF-8, UCS-4, GB 18030 and UTF-16
// input (su16get_tab with its fallback when own characters are converted).
constexpr int kActivated = 8;
duviCObj_t g_activated[kActivated];

void activate(duviCObj_t* o, const VUN_UTF16* in, const VUN_UTF16* out, int ownCh = 0) {
    duviCInit(o, in, out, 1, 0, 0);
    o->ctrlcodes = 1;
    o->ownCh = ownCh;
    duviCActivate(o);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    rscpi_init(-1);
    activate(&g_activated[0], u"1100", u"4103");
    activate(&g_activated[1], u"4103", u"4103");
    activate(&g_activated[2], u"4103", u"8000");
    activate(&g_activated[3], u"4110", u"1100");
    activate(&g_activated[4], u"4104", u"4103");
    activate(&g_activated[5], u"8401", u"4103");
    activate(&g_activated[6], u"4103", u"8008", 1);
    activate(&g_activated[7], u"8008", u"4110");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
    if (n < 4) return 0;
    const uint8_t mode = d[0], room = d[1];
    d += 2;
    n -= 2;
    duviCObj_t o;
    if (mode % 4 == 0) {
        if (n < sizeof o) return 0;
        memcpy(&o, d, sizeof o);
        d += sizeof o;
        n -= sizeof o;
    } else {
        // An activated object with up to 16 bytes written at a fuzzer offset.
        o = g_activated[(mode >> 3) % kActivated];
        const size_t at = d[0] % sizeof o, len = d[1] % 17;
        d += 2;
        n -= 2;
        const size_t take = len < n ? len : n;
        memcpy(reinterpret_cast<unsigned char*>(&o) + at, d, at + take <= sizeof o ? take : sizeof o - at);
        d += take;
        n -= take;
    }
    std::vector<unsigned char> in(d, d + n);
    auto* inBuf = static_cast<unsigned char*>(malloc(in.size() ? in.size() : 1));
    if (!in.empty()) memcpy(inBuf, in.data(), in.size());
    auto* outBuf = static_cast<unsigned char*>(malloc(room ? room : 1));
    const unsigned char* ip = inBuf;
    unsigned char* op = outBuf;
    duviCObj_t copy = o;
    duviCConvert(&copy, &op, outBuf + room, &ip, inBuf + in.size());
    if (ip < inBuf || ip > inBuf + in.size() || op < outBuf || op > outBuf + room) abort();

    // The preamble's checks and the encoder on the same object.
    copy = o;
    {
        duviRun r;
        r.obj = &copy;
        duvi_run_preamble(r, (mode & 4) != 0, 1, 2);
    }
    if (n >= 4) {
        uint32_t u;
        memcpy(&u, d, 4);
        copy = o;
        op = outBuf;
        duviCEncodeU4(&copy, &op, outBuf + room, u);
        if (op < outBuf || op > outBuf + room) abort();
    }
    free(inBuf);
    free(outBuf);
    return 0;
}
