# libFuzzer targets of the message-server client: bytes a peer sends on a
# connection, and the header conversions.
vun_add_fuzzers(ms_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The handle table and connections under threads: their program joins the
# thread-sanitizer set.
set(VUN_TEST_THREADS_ms connection_threads)
# The attach over real TLS: the TLS layer loads the cryptographic library
# from its build folder and the test PKI is made in the build tree.
set(VUN_TEST_DEPENDS_ms vuncrypto)
set(VUN_TEST_LIBS_ms OpenSSL::Crypto)
# Given to the folder's programs, not to the file: a file with definitions of
# its own is compiled alone, outside the units.
set(VUN_TEST_DEFINITIONS_ms VUNCRYPTO_LIB_DIR="${CMAKE_BINARY_DIR}/src/vuncrypto"
    VUN_TLS_PKI_DIR="${CMAKE_BINARY_DIR}/tests/tls-pki")
