# The checked-in Unicode 3.1 tables are what the generator makes today, and,
# once the published UnicodeData-3.1.0.txt sits in data/, what it makes from that.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VUN_CTAB_GEN ${PROJECT_SOURCE_DIR}/tools/gen_u16ctab.py)
set(VUN_CTAB_DATA ${PROJECT_SOURCE_DIR}/src/runtime/u16ctab_data.inc)
add_test(NAME runtime_u16ctab_regenerates
         COMMAND sh -c "\"$0\" \"$1\" | diff -u \"$2\" -" ${Python3_EXECUTABLE} ${VUN_CTAB_GEN} ${VUN_CTAB_DATA})
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/data/UnicodeData-3.1.0.txt)
  add_test(NAME runtime_u16ctab_from_unicodedata
           COMMAND sh -c "\"$0\" \"$1\" --unicodedata \"$3\" | diff -u \"$2\" -"
                   ${Python3_EXECUTABLE} ${VUN_CTAB_GEN} ${VUN_CTAB_DATA}
                   ${CMAKE_CURRENT_LIST_DIR}/data/UnicodeData-3.1.0.txt)
endif()

# ICU is the reference for UTF-8 and UTF-16 in the runtime's tests.
find_package(ICU REQUIRED COMPONENTS uc)
list(APPEND VUN_TEST_LIBS_runtime ICU::uc)
