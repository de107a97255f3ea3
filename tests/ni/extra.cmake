# Racing closers, implicit starts and shared buffers from many threads, run under
# ThreadSanitizer too.
set(VUN_TEST_THREADS_ni nitab niinit message_buffers access_control_lists_reload select_traffic)
# Cases in network namespaces of their own.
set(VUN_TEST_SLOW_ni "NiNamespace.*:NiAclTest.RealAcceptsFromASecondNamespace:AclNamespace.*:NiMulticastNs.*:NiRemotePeer.*")

# The password comparison takes the same number of instructions whether
# equal-length texts differ at the first or at the last byte (callgrind).
add_executable(ni_pwcheck_probe ${CMAKE_CURRENT_LIST_DIR}/pwcheck_probe.cpp)
target_include_directories(ni_pwcheck_probe PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ni_pwcheck_probe PRIVATE vunhux3_core)
if(NOT VUN_SANITIZE)
  add_test(NAME ni_password_compare_constant_time
    COMMAND sh -c "set -e; d=$(mktemp -d); trap 'rm -rf $d' EXIT;
      for m in first last; do
        valgrind -q --tool=callgrind --callgrind-out-file=$d/$m.out --toggle-collect='NiITimeConstPasswordCheck*' $0 $m;
        grep '^summary:' $d/$m.out | tee $d/$m.sum; done;
      cmp $d/first.sum $d/last.sum"
      $<TARGET_FILE:ni_pwcheck_probe>)
endif()

# The bytes a peer sends: control-message reader and input engine.
vun_add_fuzzers(ni_peer_bytes_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# The route layer: the packet reader and the route-string functions.
vun_add_fuzzers(ni_route_fuzzers ${CMAKE_CURRENT_LIST_DIR}/route)

# Cases that need a process of their own: the free-port search counts down from
# the highest port, so a port an earlier case of the process still holds moves it.
set(VUN_TEST_ALONE_CASES_ni "Conn.FreePortSearch")
# The select-set traffic case hung (past 18 minutes) after the other threaded
# NI cases in one process, though never in its batch: it waits for every
# message, so any lost one holds it.
set(VUN_TEST_ALONE_CASES_ni "${VUN_TEST_ALONE_CASES_ni}:SelectTraffic.*")
