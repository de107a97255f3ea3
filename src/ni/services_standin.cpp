// Stand-in of the NI services layer that remains: handle passing (nothing is
// ever passed).
#include "ni/buf/nibuf_internal.h"
#include "ni/ni.h"

int NiBufGetSentHdl(NI_HDL, int, NI_HDL*) { return NIETIMEOUT; }
