# Every process-services test runs under ThreadSanitizer too.
set(VUN_TEST_THREADS_process ALL)
# The thread library before ThrProcInit: no other file's static set-up may run first.
set(VUN_TEST_ALONE_process thr_unthreaded)

# libFuzzer targets of the error information from peers; fuzz/run_fuzz.sh
# tells how to run them longer.
vun_add_fuzzers(process_errinfo_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# Cases that need a process of their own. The trace's saved source location
# (process-wide, never cleared) must still be empty for the first record.
set(VUN_TEST_ALONE_CASES_process "DpTrcTest.NormalErrorWarningAndSystemErrorRecords")
