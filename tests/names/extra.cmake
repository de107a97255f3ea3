# Name caches, front ends and setters from 8 threads, run under ThreadSanitizer too.
set(VUN_TEST_THREADS_names hostcache frontends)
# Cases in network namespaces of their own.
set(VUN_TEST_SLOW_names "SystemResolver.*:LocalCheckNamespace.*:DnsServer.*")

# libFuzzer target of the address parsers.
vun_add_fuzzers(names_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# Instructions per call of the cache hits, counted by callgrind: the stable
# figure beside the benchmarks; run only in the build without sanitizers.
add_executable(names_hits_probe ${CMAKE_CURRENT_LIST_DIR}/hits_probe.cpp)
target_include_directories(names_hits_probe PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(names_hits_probe PRIVATE vunhux3_core)
if(NOT VUN_SANITIZE)
  add_test(NAME names_cache_hit_instructions
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/callgrind_hits.sh $<TARGET_FILE:names_hits_probe>)
endif()
