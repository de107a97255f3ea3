// Stand-ins of access lists, traffic control, reverse invoke and TLS on
// handles, as they behave while none of them exists.
#include "ni/ni.h"
#include "ni/ni_internal.h"

int NiISSLStopOnConn(NITAB*) { return 0; }
int NiRiClose() { return 0; }

int NiIRiSrvCloseHandle(NITAB*) {
    ni_internal::errLine(__LINE__, u"%s: reverse invoke (RI) inactive\n", u"NiIRiSrvCloseHandle");
    return NIEINTERN;
}
