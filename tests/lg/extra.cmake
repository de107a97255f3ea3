# libFuzzer targets of the logon-group layer's parsers.
vun_add_fuzzers(lg_fuzzers ${CMAKE_CURRENT_LIST_DIR})
