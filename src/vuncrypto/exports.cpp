// libvuncrypto.so: the library's 98 names, each a jump to vci_<name> in
// libvuncrypto_impl.so. The names are OpenSSL's own with other signatures, so
// they live in an object that does not link OpenSSL, under a version node of
// their own; OpenSSL's callers keep binding to OpenSSL's versioned symbols.
#include "tls/cryptolib.h"

#define VUNCRYPTO_TRAMPOLINE(ret, name, params, required) \
    __asm__(                                              \
        ".text\n"                                         \
        ".globl " #name                                   \
        "\n"                                              \
        ".type " #name                                    \
        ", @function\n"                                   \
        ".p2align 4\n" #name                              \
        ":\n"                                             \
        "    jmp vci_" #name                              \
        "@PLT\n"                                          \
        ".size " #name ", . - " #name "\n");
VUNCRYPTO_CALLS(VUNCRYPTO_TRAMPOLINE)
#undef VUNCRYPTO_TRAMPOLINE
