// Library load and unload: they run as the shared library's static
// initialiser and terminator, so a JVM needs no exported entry for them.
#include "process/process.h"

namespace {

// Threaded mode comes first: Java may call any native from many threads, and a
// lock taken as a no-op before the switch would be released as a real one after.
int Hux3ProcessAttach() {
    ThrSharedLibraryAware();
    ThrProcInit();
    return 0;
}

int Hux3ProcessDetach() {
    ThrCleanup();
    ThrProcExit();
    return 0;
}

__attribute__((constructor)) void Hux3MainInit() { Hux3ProcessAttach(); }
__attribute__((destructor)) void Hux3MainFini() { Hux3ProcessDetach(); }

}  // namespace
