# libFuzzer targets of the logon-group layer's parsers.
vun_add_fuzzers(lg_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The storage requests against the test message server start a Python peer per case.
set(VUN_TEST_SLOW_lg "LgStorage.*:Limits/LgStorageBulk.*")
