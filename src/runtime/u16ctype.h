// Character classes over single UTF-16 units from tables built into the
// library: no run-time library, no locale.
#pragma once

// 1 for the white-space units of the built-in list, else 0. The list is fixed:
// U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0, U+1680, U+2000..U+200B,
// U+2028, U+2029, U+202F and U+3000.
int isspaceU16(int u);
