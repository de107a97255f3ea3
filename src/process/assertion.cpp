// The assertion report.
#include "process/assertion.h"

#include <cstdio>
#include <cstdlib>

#include "process/dptrc.h"
#include "runtime/u16printf.h"

// Reports to standard error before touching the trace, so the message comes out even when the
// trace level is 0.
void vunAssert(const VUN_UTF16* expression, const VUN_UTF16* file, int line) {
    static const VUN_UTF16 kFormat[] = u"VUN Assertion failed: %s, file %s:%d\n";
    fprintfU16(stderr, kFormat, expression, file, line);
    if (ct_level.load() >= 1) {
        // Location and error line are written under one lock, so no other thread's location can
        // slip in between.
        DpLock();
        CTrcSaveLocation(u"krn/vunutil/utilxx", __LINE__);
        DpTrcErr(tf.load(), kFormat, expression, file, line);
        DpUnlock();
        DpLock();
        EntLev = 1;
        DpTrc(tf.load(), u"\nCall Stack\n");
        EntLev = 2;
        DpUnlock();
    }
    CTrcStack(tf.load());
    abort();
}
