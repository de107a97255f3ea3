// Stand-in of TLS on handles, as it behaves while none exists.
#include "ni/ni.h"

int NiISSLStopOnConn(NITAB*) { return 0; }
