// OpenSSL's ssl.h for test files that also call the stand-in library. The
// header defines SSL_CTX_set_session_cache_mode as a macro, which would turn a
// later call of the stand-in's function of that name (a member of vctest::Lib)
// into OpenSSL's control call, in this file or in any file after it in a unit.
// No test calls OpenSSL's own.
#pragma once

#include <openssl/ssl.h>

#undef SSL_CTX_set_session_cache_mode
