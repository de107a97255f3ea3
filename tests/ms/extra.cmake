# libFuzzer targets of the message-server client: bytes a peer sends on a
# connection, and the header conversions.
vun_add_fuzzers(ms_fuzzers ${CMAKE_CURRENT_LIST_DIR})
