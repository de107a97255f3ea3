# Compression tests check our streams against zlib; the library itself never links it.
find_package(ZLIB REQUIRED)
set(VUN_TEST_LIBS_compress ZLIB::ZLIB)

# libFuzzer targets, built with clang apart from this build and run a few
# seconds each; once, from the build without sanitizers.
if(NOT VUN_SANITIZE)
  add_test(NAME compress_fuzzers
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/fuzz/run_fuzz.sh ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/compress-fuzz 4
                   $<TARGET_FILE:vunhux3_core>)
  set_tests_properties(compress_fuzzers PROPERTIES TIMEOUT 900)
endif()
