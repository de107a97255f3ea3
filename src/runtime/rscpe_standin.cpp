// STAND-IN for the code-page library's error function (see the header).
#include "runtime/rscpe_standin.h"

#include "runtime/u16string.h"

namespace {

// Slots in the ring; a sixth error overwrites the oldest entry.
constexpr int kDepth = 5;

struct Stack {
    RscpeStandinEntry entries[kDepth];
    // Starting at -1 makes the first error land in slot 0, since (-1 + 1) % 5 is 0.
    int newest = -1;
    int count = 0;
};

thread_local Stack t_stack;

// Up to size - 1 units of src (len -1: its own length); NULL counts as empty.
void keep(VUN_UTF16* dst, size_t size, const VUN_UTF16* src, long len) {
    dst[0] = 0;
    if (!src) return;
    size_t n = len < 0 ? strnlenU16(src, size - 1) : static_cast<size_t>(len);
    // One unit is held back for the terminator, so a 65-unit field keeps at most 64 units of a
    // longer text.
    if (n > size - 1) n = size - 1;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    dst[n] = 0;
}

}  // namespace

int rscpe__error(int errClass, VUN_UTF16, int errMask, const VUN_UTF16* module, int reportNo, int line,
                 const VUN_UTF16* text, const VUN_UTF16*, const VUN_UTF16* par1, int par1Len,
                 const VUN_UTF16* par2, int par2Len) {
    Stack& s = t_stack;
    s.newest = (s.newest + 1) % kDepth;
    if (s.count < kDepth) ++s.count;
    RscpeStandinEntry& e = s.entries[s.newest];
    keep(e.module, 65, module ? module : u"?modul?", -1);
    keep(e.text, 129, text ? text : u"?text?", -1);
    keep(e.par1, 65, par1, par1Len);
    keep(e.par2, 65, par2, par2Len);
    e.reportNo = reportNo;
    e.line = line;
    e.errClass = errClass;
    // Every bit of the class must be in the mask: class 4 under mask 6 gives 4, but class 6 under
    // mask 4 gives 0.
    return (errClass & errMask) == errClass ? errClass : 0;
}

int rscpe_standin_count() { return t_stack.count; }

const RscpeStandinEntry* rscpe_standin_entry(int index) {
    Stack& s = t_stack;
    if (index < 0 || index >= s.count) return nullptr;
    // Adding kDepth keeps the dividend from going negative: newest 1 and index 3 give (1 - 3 + 5)
    // % 5 = 3. The pointer leads into the ring, so later errors of this thread can overwrite the
    // entry.
    return &s.entries[(s.newest - index + kDepth) % kDepth];
}

void rscpe_standin_clear() {
    t_stack.count = 0;
    t_stack.newest = -1;
}
