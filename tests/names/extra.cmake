# libFuzzer target of the address parsers.
vun_add_fuzzers(names_fuzzers ${CMAKE_CURRENT_LIST_DIR})
