# libFuzzer targets of the admin records.
vun_add_fuzzers(admin_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The block writer and reader run in threads: their program joins the thread-sanitizer set.
set(VUN_TEST_THREADS_admin block_io)
