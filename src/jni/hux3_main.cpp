// Library load and unload: they run as the shared library's static
// initialiser and terminator, so a JVM needs no exported entry for them.

namespace {

int Hux3ProcessAttach() { return 0; }
int Hux3ProcessDetach() { return 0; }

__attribute__((constructor)) void Hux3MainInit() { Hux3ProcessAttach(); }
__attribute__((destructor)) void Hux3MainFini() { Hux3ProcessDetach(); }

}  // namespace
