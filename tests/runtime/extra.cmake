# Threaded tests, run under ThreadSanitizer too: the zone table's first build
# under 16 threads; environment, error texts and the reader under 8; formatting,
# scanning and parsing in 8; result rings, error hook and counters under 8;
# per-thread records under 6.
set(VUN_TEST_THREADS_runtime contloct osthreads u16format_threads convthreads thread_slot)
# Continuous local time in every zone of tzdata, a child process per zone.
# The ring's string forms at the int limit read texts of 1 and 4 GiB.
set(VUN_TEST_SLOW_runtime "ContLoctZones.*:Ring.VolaStringSizesAtTheIntLimit")

# libFuzzer targets of the readers of outside bytes (UTF-8 decoders, file
# readers, formatted input, integer parsing); fuzz/run_fuzz.sh tells how to run
# them longer.
vun_add_fuzzers(runtime_fuzzers ${CMAKE_CURRENT_LIST_DIR})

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
include(${CMAKE_CURRENT_LIST_DIR}/icuload.cmake)

# Every scalar value through the UCS and UTF converters against ICU and iconv,
# and continuous local time in every zone of tzdata against glibc: reference
# comparisons, which the normal build runs and the sanitizer build leaves out
# (the cut and malformed forms, the zone table's extension and its threads, and
# the zone programs below stay in both).
set(VUN_TEST_REFERENCE_runtime
    "UcsAgainstReferences.*:AllScalars.EncodersMatchIcuAndIconv:AllScalars.DecodersMatchIcuAndIconv:ContLoctZones.*")

# ICU is the reference for UTF-8 and UTF-16 in the runtime's tests.
find_package(ICU REQUIRED COMPONENTS uc)
list(APPEND VUN_TEST_LIBS_runtime ICU::uc)

# Continuous local time: one process per zone, since the zone table is built
# once per process. Real zones come from tzdata; the VUN_TEST_ZIC zones are
# built with zic at test time.
add_executable(runtime_contloct_zones ${CMAKE_CURRENT_LIST_DIR}/contloct_zones.cpp)
target_include_directories(runtime_contloct_zones PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(runtime_contloct_zones PRIVATE vunhux3_core GTest::gtest GTest::gtest_main)
foreach(zone Europe/Berlin America/New_York Asia/Kolkata UTC Europe/Dublin Australia/Lord_Howe
        Africa/Casablanca)
  string(REPLACE "/" "_" tag ${zone})
  add_test(NAME runtime_contloct_zone_${tag} COMMAND runtime_contloct_zones)
  set_tests_properties(runtime_contloct_zone_${tag} PROPERTIES ENVIRONMENT "TZ=${zone}" TIMEOUT 300)
endforeach()
foreach(kind flat tenday halfday ninety)
  add_test(NAME runtime_contloct_zone_zic_${kind} COMMAND runtime_contloct_zones)
  set_tests_properties(runtime_contloct_zone_zic_${kind} PROPERTIES ENVIRONMENT "VUN_TEST_ZIC=${kind}" TIMEOUT 300)
endforeach()

# ICU's formatter is a reference for the UTF-16 printf engine.
find_package(ICU REQUIRED COMPONENTS io)
list(APPEND VUN_TEST_LIBS_runtime ICU::io)

# The version markers inside the built shared library.
add_executable(runtime_vunversion_reader ${CMAKE_CURRENT_LIST_DIR}/vunversion_reader.cpp)
target_link_libraries(runtime_vunversion_reader PRIVATE vunhux3_core)
add_test(NAME runtime_vunversion_in_library
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/vunversion_library.sh $<TARGET_FILE:vunhux3>
                 $<TARGET_FILE:runtime_vunversion_reader>)

# The JDK's modified UTF-8 (DataOutputStream.writeUTF) as a reference for the
# operating-system layer's encoder: a small Java program, run by a real JVM.
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
set(VUN_MUTF8_CLASSES ${CMAKE_CURRENT_BINARY_DIR}/runtime_jdk)
add_custom_command(
  OUTPUT ${VUN_MUTF8_CLASSES}/ModifiedUtf8.class
  COMMAND ${Java_JAVAC_EXECUTABLE} ${VUN_JAVAC_JVM_OPTIONS} -Xlint:all -Werror -d ${VUN_MUTF8_CLASSES}
          ${CMAKE_CURRENT_LIST_DIR}/jdk/ModifiedUtf8.java
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/jdk/ModifiedUtf8.java
  COMMENT "Compiling the modified UTF-8 reference")
add_custom_target(runtime_jdk_mutf8 DEPENDS ${VUN_MUTF8_CLASSES}/ModifiedUtf8.class)
add_executable(runtime_osutf8_jdk ${CMAKE_CURRENT_LIST_DIR}/osutf8_jdk.cpp)
add_dependencies(runtime_osutf8_jdk runtime_jdk_mutf8)
target_include_directories(runtime_osutf8_jdk PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
string(JOIN " " vun_mutf8_jvm_options ${VUN_TEST_JVM_OPTIONS})
target_compile_definitions(runtime_osutf8_jdk PRIVATE VUN_JAVA="${Java_JAVA_EXECUTABLE}"
                                                       VUN_JVM_OPTIONS="${vun_mutf8_jvm_options}"
                                                       VUN_MUTF8_CLASSES="${VUN_MUTF8_CLASSES}")
target_link_libraries(runtime_osutf8_jdk PRIVATE vunhux3_core GTest::gtest GTest::gtest_main)
vun_gtest_program(runtime_osutf8_jdk ALL_SLOW)
