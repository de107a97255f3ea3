// The sanitizer options of every test program that starts a JVM: the JVM uses
// SIGSEGV itself and keeps memory until exit. A strong definition in an object
// of the program's own, since a runtime linked into the program (clang's)
// carries a weak one that would otherwise be taken.
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0";
}
