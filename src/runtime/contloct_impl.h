// Shared between the two methods of continuous local time.
#pragma once

#include <ctime>

namespace vun_contloct {

// Local breakdown through the replaceable hook (localtime_r by default).
struct tm* localBreakdown(const time_t* t, struct tm* result);

// The mode as the dispatchers read it: 1 on, 2 old, anything else off.
int dispatchMode();

}  // namespace vun_contloct
