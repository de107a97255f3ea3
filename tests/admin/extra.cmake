# libFuzzer targets of the admin records.
vun_add_fuzzers(admin_fuzzers ${CMAKE_CURRENT_LIST_DIR})
