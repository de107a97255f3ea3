# Java harness: the Java classes that declare the natives, and test programs
# that a real JVM runs against libvunhux3.so.
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)

file(GLOB_RECURSE VUN_JAVA_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/*.java)
set(VUN_JAVA_CLASSES ${CMAKE_BINARY_DIR}/java/classes)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/java/classes.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VUN_JAVA_CLASSES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VUN_JAVA_CLASSES}
  COMMAND ${Java_JAVAC_EXECUTABLE} ${VUN_JAVAC_JVM_OPTIONS} -Xlint:all -Werror -d ${VUN_JAVA_CLASSES} ${VUN_JAVA_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/java/classes.stamp
  DEPENDS ${VUN_JAVA_SOURCES}
  COMMENT "Compiling the Java harness")
add_custom_target(vun_java_harness ALL DEPENDS ${CMAKE_BINARY_DIR}/java/classes.stamp)

# A sanitizer build of the library needs its runtime loaded before the JVM.
set(VUN_JAVA_ENV "")
if(VUN_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The shared runtime the top CMakeLists.txt links; it carries the
    # undefined-behaviour handlers too.
    set(VUN_SANITIZER_RT ${VUN_ASAN_RT})
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE VUN_ASAN_RT OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
                    OUTPUT_VARIABLE VUN_UBSAN_RT OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(VUN_SANITIZER_RT "${VUN_ASAN_RT}:${VUN_UBSAN_RT}")
  endif()
  set(VUN_JAVA_ENV
      "LD_PRELOAD=${VUN_SANITIZER_RT}"
      "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0:suppressions=${CMAKE_CURRENT_LIST_DIR}/jvm_asan.supp")
endif()

# Second oracle of the LZ4 glue tests: liblz4 called directly on the blocks Java wrote.
add_executable(vun_lz4_block_check ${CMAKE_CURRENT_LIST_DIR}/lz4_block_check.cpp)
target_link_libraries(vun_lz4_block_check PRIVATE ${VUN_LZ4_LIB})

# The *Krb5Test programs run inside the throw-away Kerberos realm of the SNC tests.
add_executable(vun_krb5_realm_run ${CMAKE_CURRENT_LIST_DIR}/krb5_realm_run.cpp)
target_include_directories(vun_krb5_realm_run PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(vun_krb5_realm_run PRIVATE snc_krb5_realm)

# Every tests/java/src/tests/*Test.java is a test program: it exits 0 when all is well.
file(GLOB VUN_JAVA_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/tests/*Test.java)
foreach(t ${VUN_JAVA_TESTS})
  get_filename_component(cls ${t} NAME_WE)
  set(realm)
  if(cls MATCHES "Krb5Test$")
    set(realm $<TARGET_FILE:vun_krb5_realm_run>)
  endif()
  add_test(NAME java_${cls}
           COMMAND ${realm} ${Java_JAVA_EXECUTABLE} ${VUN_TEST_JVM_OPTIONS} -Xcheck:jni
                   -Djava.library.path=$<TARGET_FILE_DIR:vunhux3> -Dvun.lz4check=$<TARGET_FILE:vun_lz4_block_check>
                   -Dvun.source=${PROJECT_SOURCE_DIR} -cp ${VUN_JAVA_CLASSES} tests.${cls})
  set_tests_properties(java_${cls} PROPERTIES TIMEOUT 300 LABELS slow ENVIRONMENT "${VUN_JAVA_ENV}"
                       FAIL_REGULAR_EXPRESSION "WARNING in native method|FATAL ERROR in native method")
  if(realm)
    set_tests_properties(java_${cls} PROPERTIES LABELS "slow;krb5" SKIP_RETURN_CODE 77)
  endif()
  # The converter tests start the code-page cache: in an empty directory, without DUVI_CATCH_INIT.
  if(cls MATCHES "^Converter")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/java/work/${cls})
    set_tests_properties(java_${cls} PROPERTIES WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/java/work/${cls}
                         ENVIRONMENT_MODIFICATION "DUVI_CATCH_INIT=unset:")
  endif()
endforeach()
