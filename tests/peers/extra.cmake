# The test gateway's own tests: raw sockets against the Python program. It
# does not use the library, so the sanitizer builds need not run it again.
if(NOT VUN_SANITIZE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME peers_testgw
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_testgw
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/testgw)
  set_tests_properties(peers_testgw PROPERTIES TIMEOUT 300 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
# The test router's own tests: a Python client built from the wire tables.
if(NOT VUN_SANITIZE)
  add_test(NAME peers_ni_router
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_ni_router
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(peers_ni_router PROPERTIES TIMEOUT 120 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
# The test message server's own tests: raw sockets against the Python program.
if(NOT VUN_SANITIZE)
  add_test(NAME peers_mspeer
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_mspeer
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/mspeer)
  set_tests_properties(peers_mspeer PROPERTIES TIMEOUT 300 LABELS slow ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
