// The terminal name as UTF-16.
#include "process/terminal_name.h"

#include "process/thr.h"
#include "runtime/u16ostext.h"

// Converts ThrTtyname's text into a per-thread UTF-16 buffer, so threads calling at once never
// overwrite each other's result.
VUN_UTF16* ttynameU16(int fd) {
    static thread_local VUN_UTF16 t_ttyname[1025];
    return vun_detail::systemTextToU16(ThrTtyname(fd), t_ttyname, 1025, "ttynameU16", "wttyname",
                                       "MAX_PATH_LN");
}
