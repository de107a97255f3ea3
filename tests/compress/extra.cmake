# Handles and streams from 8 threads, run under ThreadSanitizer too.
set(VUN_TEST_THREADS_compress concurrency)

# Real files of the system, ICU's 31 MB data library among them, both ways
# against zlib: a reference comparison, which the normal build runs and the
# sanitizer build leaves out (LzhZlib checks both ways on the generated corpora
# there, in whole streams and small areas).
set(VUN_TEST_SLOW_compress "RealFiles.*")
set(VUN_TEST_REFERENCE_compress "RealFiles.*")

# Compression tests check our streams against zlib; the library itself never links it.
find_package(ZLIB REQUIRED)
set(VUN_TEST_LIBS_compress ZLIB::ZLIB)

# libFuzzer targets of the compression streams.
vun_add_fuzzers(compress_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# The shipped library links liblz4 and no other compression library; the check
# also runs on a fixture that links zlib, to prove it can fail.
add_library(vun_zlib_link_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/links_zlib.c)
target_link_options(vun_zlib_link_fixture PRIVATE -Wl,--no-as-needed)
target_link_libraries(vun_zlib_link_fixture PRIVATE ZLIB::ZLIB ${VUN_LZ4_LIB})
add_test(NAME compress_library_links_only_lz4
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_compression_libs.sh $<TARGET_FILE:vunhux3>)
add_test(NAME compress_link_check_catches_zlib
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_compression_libs.sh $<TARGET_FILE:vun_zlib_link_fixture>)
set_tests_properties(compress_link_check_catches_zlib PROPERTIES WILL_FAIL TRUE)
