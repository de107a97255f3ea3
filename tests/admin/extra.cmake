# libFuzzer targets of the admin records.
vun_add_fuzzers(admin_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The block writer and reader, and the storage under the admin lock, run in
# threads: their program joins the thread-sanitizer set.
set(VUN_TEST_THREADS_admin block_io storage_threads)

# The library's conversions, block writer and reader against the independent
# encoder in oracle/adrec.py (seeded random records of every opcode, whole
# blocks, bad headers), with glibc iconv checking every text field written.
add_executable(admin_adrec_tool ${CMAKE_CURRENT_LIST_DIR}/oracle/adrec_tool.cpp)
target_link_libraries(admin_adrec_tool PRIVATE vunhux3_core)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME admin_records_against_oracle
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/oracle/adrec.py $<TARGET_FILE:admin_adrec_tool>)
set_tests_properties(admin_records_against_oracle PROPERTIES LABELS fast TIMEOUT 300)

# The storage executor against the independent model in oracle/adtl_model.py:
# seeded random request sequences executed as blocks in modes 1, 2 and 3.
add_executable(admin_adtl_tool ${CMAKE_CURRENT_LIST_DIR}/oracle/adtl_tool.cpp)
target_link_libraries(admin_adtl_tool PRIVATE vunhux3_core)
add_test(NAME admin_storage_against_model
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/oracle/adtl_model.py $<TARGET_FILE:admin_adtl_tool>)
set_tests_properties(admin_storage_against_model PROPERTIES LABELS fast TIMEOUT 300)
# The storage file against an independent reader and writer (oracle/adtl_file.py),
# with iconv, awk and cmp on every written file.
add_test(NAME admin_storage_file_against_reader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/oracle/adtl_file.py $<TARGET_FILE:admin_adtl_tool>)
set_tests_properties(admin_storage_file_against_reader PROPERTIES LABELS fast TIMEOUT 300)

# Cases that need a process of their own: this one reads a record's text in the
# 8-bit form a process starts with, which other cases switch process-wide.
set(VUN_TEST_ALONE_CASES_admin "AdRecordKinds.ProfileTextAndBack")
