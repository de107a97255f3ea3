// Stand-ins of the slot I/O functions until the gateway network adapter
// replaces this file: the slot table already stores them with their names,
// and every call refuses with NIEINVAL.
#include "cpic/cpic_internal.h"

int STINiRead(NI_HDL, unsigned char*, int, int, int* read, int) {
    if (read != nullptr) *read = 0;
    return NIEINVAL;
}

int STINiWrite(NI_HDL, const unsigned char*, int, int, int* written, int) {
    if (written != nullptr) *written = 0;
    return NIEINVAL;
}

int STINiCloseHandle(NI_HDL, int) { return NIEINVAL; }
