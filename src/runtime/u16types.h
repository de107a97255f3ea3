// The one text type of the system: a UTF-16 code unit in native byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// char16_t lets tests and callers write u"..." literals and matches ICU's UChar.
using VUN_UTF16 = char16_t;
