// Text helpers of the process services.
#pragma once

#include <string>

#include "runtime/u16types.h"

namespace vun::proc {

// UTF-16 text as UTF-8 for paths and messages to 8-bit streams; a null text is empty.
std::string ToUtf8(const VUN_UTF16* text);

}  // namespace vun::proc
