// The gateway layer's select-set calls: a trace line, then NI's call.
#include "cpic/gw/gateway_io.h"
#include "ni/nisel.h"
#include "process/dptrc.h"

namespace {
void modeText(unsigned char mode, VUN_UTF16 (&text)[4]) {
    text[0] = (mode & 1) ? u'R' : u'-';
    text[1] = (mode & 2) ? u'W' : u'-';
    text[2] = (mode & 4) ? u'C' : u'-';
    text[3] = 0;
}
}  // namespace

int GwSelSet(NISEL* set, NI_HDL hdl, unsigned char mode, const void* data) {
    VUN_UTF16 m[4];
    modeText(mode, m);
    if (ct_level.load(std::memory_order_relaxed) >= 2)
        DpTrcAtLevel(tf.load(), 2, u"%s: set %c%c%c (%p) for hdl %d\n", u"GwSelSet", m[0], m[1], m[2], data,
                     hdl);
    return NiSelSet(set, hdl, mode, data);
}

int GwSelClear(NISEL* set, NI_HDL hdl, unsigned char mode) {
    VUN_UTF16 m[4];
    modeText(mode, m);
    if (ct_level.load(std::memory_order_relaxed) >= 2)
        DpTrcAtLevel(tf.load(), 2, u"%s: clear %c%c%c for hdl %d\n", u"GwSelClear", m[0], m[1], m[2], hdl);
    return NiSelClear(set, hdl, mode);
}
