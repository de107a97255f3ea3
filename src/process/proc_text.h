// Text helpers of the process services.
#pragma once

#include <string>

#include "runtime/u16types.h"

namespace vun::proc {

// UTF-16 text as UTF-8 for paths and messages to 8-bit streams; a null text is empty.
std::string ToUtf8(const VUN_UTF16* text);

// A text the C library made for the calling thread's locale (an error text
// or a month name translated for it) as UTF-16 in dst, which holds size
// units with the terminator. Bytes the locale cannot read become U+FFFD.
// The units written without the terminator, or -1 when the text does not fit
// (dst then holds no usable text).
long LocaleTextToU16(const char* text, VUN_UTF16* dst, long size);

}  // namespace vun::proc
