# Compression tests check our streams against zlib; the library itself never links it.
find_package(ZLIB REQUIRED)
set(VUN_TEST_LIBS_compress ZLIB::ZLIB)

# libFuzzer targets of the compression streams.
vun_add_fuzzers(compress_fuzzers ${CMAKE_CURRENT_LIST_DIR})
