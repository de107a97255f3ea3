// The CPI-C trace: one process-wide stream and level, copied into every
// conversation slot, opened from CPIC_TRACE or by the trace calls, with a size
// limit that moves a full file to ".old".
#include "cpic/cpic_internal.h"

std::atomic<int> cpic_tl{0};
std::atomic<FILE*> cpic_tf{nullptr};
