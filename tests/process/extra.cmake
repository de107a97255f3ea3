# libFuzzer targets of the error information from peers; fuzz/run_fuzz.sh
# tells how to run them longer.
vun_add_fuzzers(process_errinfo_fuzzers ${CMAKE_CURRENT_LIST_DIR})
