# Checks of the tree itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every test is in exactly one of the fast and the slow set.
add_test(NAME tree_every_test_fast_or_slow
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_labels.py ${CMAKE_CTEST_COMMAND}
                 ${CMAKE_BINARY_DIR})

# Test names are readable and the same in every build: no printed parameters.
add_test(NAME tree_test_names_carry_no_parameter_values
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_test_names.py ${CMAKE_CTEST_COMMAND}
                 ${CMAKE_BINARY_DIR})

# The README's settings table names exactly the environment variables and
# start arguments the library reads.
add_test(NAME tree_readme_settings_table_matches_the_sources
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_settings.py ${PROJECT_SOURCE_DIR})

# A layer includes only the layers below it: on the tree, and on a planted
# runtime file that includes the process services, which must be refused.
add_test(NAME tree_layers_include_only_down
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py ${PROJECT_SOURCE_DIR}/src)
add_test(NAME tree_layer_check_refuses_upward_include
         COMMAND sh -c "out=$(\"$0\" \"$1\" \"$2\"); test $? -eq 1 && echo \"$out\" &&
                        echo \"$out\" | grep -q 'upward/runtime/planted.cpp:3: runtime includes process/thr.h'"
                 ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_layers.py
                 ${CMAKE_CURRENT_LIST_DIR}/fixtures/upward)

# The architecture notes name only files that exist and describe every folder of src/.
add_test(NAME tree_architecture_matches_the_tree
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_architecture.py ${PROJECT_SOURCE_DIR})
