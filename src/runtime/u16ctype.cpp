// Character classes over single UTF-16 units from built-in tables.
#include "runtime/u16ctype.h"

int isspaceU16(int u) {
    if (u <= 0x20) return (u >= 0x09 && u <= 0x0D) || u >= 0x1C;
    if (u < 0x85) return 0;
    switch (u) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x3000:
            return 1;
        default:
            return u >= 0x2000 && u <= 0x200B;
    }
}
