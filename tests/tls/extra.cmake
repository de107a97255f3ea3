# The per-thread last error of the cryptographic library in 8 threads, run
# under ThreadSanitizer too.
set(VUN_TEST_THREADS_tls vuncrypto_memory code_names_threads credentials_threads binding_start_threads
    session_threads ni_threads)

# TLS tests: they load the cryptographic library from its build folder, and
# some link OpenSSL themselves (a real OpenSSL beside the stand-in).
find_package(OpenSSL 3 REQUIRED)
set(VUN_TEST_LIBS_tls OpenSSL::SSL OpenSSL::Crypto)
# The Python peers run under the interpreter itself: a version manager's
# launcher script in front of it can take seconds to start under load.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
                OUTPUT_VARIABLE VUN_TLS_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT VUN_TLS_PYTHON)
  set(VUN_TLS_PYTHON ${Python3_EXECUTABLE})
endif()
set(VUN_TEST_DEFINITIONS_tls VUNCRYPTO_LIB_DIR="${CMAKE_BINARY_DIR}/src/vuncrypto"
    VUN_TLS_PKI_DIR="${CMAKE_BINARY_DIR}/tests/tls-pki" VUN_PYTHON3="${VUN_TLS_PYTHON}")

# Once the test programs exist: each tls_* program needs the libraries built.
function(vun_tls_test_dependencies)
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(test_libraries GLOBAL PROPERTY VUNCRYPTO_TEST_LIBRARIES)
  foreach(t ${targets})
    if(t MATCHES "^tls_")
      add_dependencies(${t} vuncrypto ${test_libraries})
    endif()
  endforeach()
  # NI's own start of the layer loads the library beside the code, as it is
  # installed beside libvunhux3.so: that program gets a folder of its own with
  # the copies (the others' folder has none, which a test checks).
  if(TARGET tls_ni_start_test)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/tls-installed)
    set_target_properties(tls_ni_start_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
    add_custom_command(TARGET tls_ni_start_test POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:vuncrypto>
                               $<TARGET_FILE:vuncrypto_impl> ${dir})
  endif()
endfunction()
cmake_language(DEFER CALL vun_tls_test_dependencies)
# libFuzzer targets of the cryptographic library (fuzz/run_fuzz.sh).
vun_add_fuzzers(tls_vuncrypto_fuzzers ${CMAKE_CURRENT_LIST_DIR})
# The library's start binds process-wide slots: its own program.
set(VUN_TEST_ALONE_tls library_loading binding_start ni_start)
