// STAND-IN for the conversion engine's Shift-JIS to JIS conversion (see the header).
#include "codepage/engine_standin.h"

void nls_sjis_jis(unsigned char* first, unsigned char* second) {
    const int a = *first, b = *second;
    *first = static_cast<unsigned char>(((a < 160 ? 128 : 0) + 2 * a - (b < 159 ? 1 : 0) - 352) & 0xFF);
    *second = static_cast<unsigned char>(b > 158 ? b - 126 : b >= 128 ? b - 32 : b - 31);
}
