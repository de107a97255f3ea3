# Every case here starts a JVM.
set(VUN_TEST_SLOW_jni "*")

# The shared library exports JNI natives and nothing else. The check runs on the
# real library and, to prove it can fail, on a fixture with one stray export.
add_library(vun_stray_export_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/stray_export.c)
add_test(NAME jni_exports_only_natives
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vunhux3>)
add_test(NAME jni_exports_check_catches_stray
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vun_stray_export_fixture>)
set_tests_properties(jni_exports_check_catches_stray PROPERTIES WILL_FAIL TRUE)

# The Java string and array helpers, and the trace lines of the Compress
# natives, are tested against a JVM started inside the test program; they are
# compiled here a second time, beside the core.
find_package(JNI REQUIRED COMPONENTS JVM)
add_library(vun_jni_helpers STATIC ${PROJECT_SOURCE_DIR}/src/jni/java_conversions.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/compress_natives.cpp)
target_include_directories(vun_jni_helpers PUBLIC ${JNI_INCLUDE_DIRS})
target_link_libraries(vun_jni_helpers PUBLIC vunhux3_core ${JAVA_JVM_LIBRARY})
set(VUN_TEST_LIBS_jni vun_jni_helpers)

# Library life (load, INIT, unload) against a recording fake of the code-page
# cache and the CPI-C process frame; the fake's definitions take the place of
# the core's, which are then never pulled from the archive.
add_executable(vun_jni_driver_life ${CMAKE_CURRENT_LIST_DIR}/driver_life.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/hux3_main.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/cpic_driver.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/gui_launcher.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/java_conversions.cpp)
target_include_directories(vun_jni_driver_life PRIVATE ${JNI_INCLUDE_DIRS})
target_link_libraries(vun_jni_driver_life PRIVATE vunhux3_core GTest::gtest GTest::gtest_main)
vun_gtest_program(vun_jni_driver_life)
