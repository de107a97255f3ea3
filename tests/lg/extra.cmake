# libFuzzer targets of the logon-group layer's parsers.
vun_add_fuzzers(lg_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The cases against the test message server start a Python peer each (LgMsHost
# also a router or a child in namespaces of its own).
set(VUN_TEST_SLOW_lg "LgStorage.*:Limits/LgStorageBulk.*:LgResolution.*:LgAttachment.*:LgMsHost.*:LgTls.*:LgListBoundsServed.*")
# The public calls from several threads at once: their program joins the thread-sanitizer set.
set(VUN_TEST_THREADS_lg lg_threads)
