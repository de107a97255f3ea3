// Stand-in of TLS on handles, as it behaves while none exists: no session is
// ever started, so the steps that drive one report the TLS failure.
#include "ni/ni.h"

int NiISSLStopOnConn(NITAB*) { return 0; }
int NiISSLWritePending(NITAB*, int, const VUN_UTF16*, int) { return NIESSL_ERROR; }
int NiISSLReadPending(NITAB*, int, const VUN_UTF16*, int) { return NIESSL_ERROR; }
