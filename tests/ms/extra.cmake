# libFuzzer targets of the message-server client: bytes a peer sends on a
# connection, and the header conversions.
vun_add_fuzzers(ms_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The handle table and connections under threads: their program joins the
# thread-sanitizer set.
set(VUN_TEST_THREADS_ms connection_threads)
