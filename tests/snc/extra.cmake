# The probes of the global SNC mutex hold it from a second thread.
set(VUN_TEST_THREADS_snc global_calls)

# libFuzzer target of the frame reader and writer; fuzz/run_fuzz.sh tells how
# to run it longer.
vun_add_fuzzers(snc_frame_fuzzers ${CMAKE_CURRENT_LIST_DIR})
