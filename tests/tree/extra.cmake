# Checks of the tree itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every test is in exactly one of the fast and the slow set.
add_test(NAME tree_every_test_fast_or_slow
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_labels.py ${CMAKE_CTEST_COMMAND}
                 ${CMAKE_BINARY_DIR})
