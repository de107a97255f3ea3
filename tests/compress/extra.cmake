# Compression tests check our streams against zlib; the library itself never links it.
find_package(ZLIB REQUIRED)
set(VUN_TEST_LIBS_compress ZLIB::ZLIB)
