// The gateway layer's select-set calls: a trace line, then NI's call.
#include "cpic/gw/gateway_io.h"
#include "ni/nisel.h"
#include "process/dptrc.h"

namespace {
// Traces changes to a select set before making them: mode bits 1, 2 and 4 show as R, W and C,
// others as a dash, so mode 5 prints R-C, and NI's result is returned unchanged.
const VUN_UTF16* flag(unsigned char mode, unsigned char bit, const VUN_UTF16* set) {
    return (mode & bit) ? set : u"-";
}
}  // namespace

int GwSelSet(NISEL* set, NI_HDL hdl, unsigned char mode, const void* data) {
    // Testing the level first avoids working out the flag texts for a line that would not be
    // written.
    if (ct_level.load(std::memory_order_relaxed) >= 2)
        DpTrcAtLevel(tf.load(), 2, u"%s: set %s%s%s (%p) for hdl %d\n", u"GwSelSet", flag(mode, 1, u"R"),
                     flag(mode, 2, u"W"), flag(mode, 4, u"C"), data, hdl);
    return NiSelSet(set, hdl, mode, data);
}

int GwSelClear(NISEL* set, NI_HDL hdl, unsigned char mode) {
    if (ct_level.load(std::memory_order_relaxed) >= 2)
        DpTrcAtLevel(tf.load(), 2, u"%s: clear %s%s%s for hdl %d\n", u"GwSelClear", flag(mode, 1, u"R"),
                     flag(mode, 2, u"W"), flag(mode, 4, u"C"), hdl);
    return NiSelClear(set, hdl, mode);
}
