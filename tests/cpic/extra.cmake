# Threaded tests, run under ThreadSanitizer too: text tables, rings, logon
# buffers and file switches from many threads; taking, resetting and searching
# slots from 16 threads.
set(VUN_TEST_THREADS_cpic return_codes wire_fields trace_file conversation_slots)

# The scenario runner: one fresh process per case for values the CPI-C layer
# reads once per process; the scenario tests start it with each case's
# environment and arguments.
add_executable(cpic_scenario ${CMAKE_CURRENT_LIST_DIR}/cpic_scenario.cpp)
target_include_directories(cpic_scenario PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(cpic_scenario PRIVATE vunhux3_core)
# A program the gateway started, in a fresh process with its arguments.
add_executable(cpic_started_runner ${CMAKE_CURRENT_LIST_DIR}/started_program_runner.cpp)
target_include_directories(cpic_started_runner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(cpic_started_runner PRIVATE vunhux3_core vun_test_support)
# A library that marks its loading, named by a peer's SNC block in a test.
add_library(cpic_snc_marker MODULE ${CMAKE_CURRENT_LIST_DIR}/snc_marker_library.cpp)
set(VUN_TEST_DEPENDS_cpic cpic_scenario cpic_started_runner cpic_snc_marker)

# libFuzzer targets of the side-information reader and the partner's records;
# fuzz/run_fuzz.sh tells how to run them longer.
vun_add_fuzzers(cpic_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The gateway layer's libFuzzer targets (connect answers, messages read).
vun_add_fuzzers(cpic_gw_fuzzers ${CMAKE_CURRENT_LIST_DIR}/gw)
# Gateway-layer programs of their own: NI with IPv6 switched on before it
# starts; NI's UNIX-domain path and local-connect settings changed. Threaded:
# the per-thread buffers of the name functions.
set(VUN_TEST_ALONE_cpic_gw connect_ipv6 connect_uds)
set(VUN_TEST_THREADS_cpic_gw gateway_names)
# Conversation programs of their own: they switch NI's local connects off.
set(VUN_TEST_ALONE_cpic conversation_init allocate deallocate conversation_queries conversation_trace send
    characteristics receive send_receive cancel send_error_info init_threads conversation_start)
# Ten thousand messages through the Python test gateway.
set(VUN_TEST_SLOW_cpic "Receive.TenThousandMessagesAgainstTheGatewaysDigest:SncKrb5.*")

# Registered-server programs of their own (they switch NI's local connects
# off); the accept and select-set ones are threaded.
list(APPEND VUN_TEST_ALONE_cpic registration accept listen liveness started_program)
list(APPEND VUN_TEST_THREADS_cpic accept listen init_threads)
# SNC-protected conversations with the fake mechanism: both ends in one
# process, sessions on many threads.
list(APPEND VUN_TEST_ALONE_cpic snc_conversation snc_queries snc_krb5)
# The Kerberos cases use the throw-away realm of the SNC tests.
set(VUN_TEST_LIBS_cpic snc_krb5_realm)
list(APPEND VUN_TEST_THREADS_cpic snc_conversation)
# The registered server's libFuzzer targets (the gateway's message ending an
# accept's wait, wakeup datagrams).
vun_add_fuzzers(cpic_server_fuzzers ${CMAKE_CURRENT_LIST_DIR}/server)

# Cases that need a process of their own: queries before CPI-C's start, which
# happens once a process.
set(VUN_TEST_ALONE_CASES_cpic "QueriesBeforeStart.*")

# Cases that need a process of their own: this one expects the adapter's
# process-wide queue of buffered messages empty when it starts.
set(VUN_TEST_ALONE_CASES_cpic_gw "Adapter.BufferedMessagesAreQueuedAndCutToTheBuffer")
