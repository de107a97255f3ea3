# The probes of the global SNC mutex hold it from a second thread; eight
# threads call the process-wide calls at once; eight session pairs stream
# at once.
set(VUN_TEST_THREADS_snc global_calls threads session_threads)

# libFuzzer targets of the frame reader and writer, the network text and the
# name importers; fuzz/run_fuzz.sh tells how to run them longer.
vun_add_fuzzers(snc_frame_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# GSS-API shims for the loader tests, built from one source: each forwards
# to MIT's library through its own dlopen (never linked).
set(VUN_TEST_DEPENDS_snc snc_start_runner snc_session_runner)
function(vun_snc_shim name)
  add_library(snc_shim_${name} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/shims/gss_shim.cpp)
  target_include_directories(snc_shim_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(snc_shim_${name} PRIVATE ${ARGN})
  target_link_libraries(snc_shim_${name} PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(snc_shim_${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/snc_shims
                        CXX_VISIBILITY_PRESET hidden)
  set(VUN_TEST_DEPENDS_snc ${VUN_TEST_DEPENDS_snc} snc_shim_${name} PARENT_SCOPE)
endfunction()
vun_snc_shim(v1 SHIM_NO_V2)
vun_snc_shim(noprotection SHIM_NO_V2 SHIM_NO_V1)
vun_snc_shim(noexport SHIM_NO_EXPORT_CTX)
vun_snc_shim(noimportname SHIM_NO_IMPORT_NAME)
vun_snc_shim(nooptional SHIM_NO_OPTIONAL)
vun_snc_shim(unknownoid SHIM_MECH_UNKNOWN)
vun_snc_shim(ntlmoid SHIM_MECH_NTLM)
vun_snc_shim(external SHIM_EXTERNAL)
vun_snc_shim(kelmor_crypto SHIM_MECH_KELMOR SHIM_CRYPTO SHIM_KELMOR_MAP)
vun_snc_shim(kelmor_sso SHIM_MECH_KELMOR SHIM_MODULE_INIT SHIM_KELMOR_MAP)
vun_snc_shim(kelmor_plain SHIM_MECH_KELMOR)

# The start runner: one fresh process per start case (SncInit keeps library
# names for the life of the process).
add_executable(snc_start_runner ${CMAKE_CURRENT_LIST_DIR}/snc_start_runner.cpp)
target_include_directories(snc_start_runner PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(snc_start_runner PRIVATE vunhux3_core)

# The importing side of the export test, started fresh by it.
add_executable(snc_session_runner ${CMAKE_CURRENT_LIST_DIR}/snc_session_runner.cpp)
target_link_libraries(snc_session_runner PRIVATE vunhux3_core)

# The throw-away Kerberos realm of the credential cases.
add_library(snc_krb5_realm STATIC ${CMAKE_CURRENT_LIST_DIR}/krb5_realm.cpp)
target_include_directories(snc_krb5_realm PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set(VUN_TEST_LIBS_snc snc_krb5_realm)
set(VUN_TEST_SLOW_snc "SncStartKrb5.*:SncSession*.*:SncExport.*:SncUtf16.*")
# The credential cases start a KDC: labelled krb5 beside slow, after the
# speed labels are written (at the end of this directory).
cmake_language(DEFER CALL file APPEND ${VUN_TEST_LABELS_FILE}
               "if(snc_tests_slow)\n  set_tests_properties(\${snc_tests_slow} PROPERTIES LABELS \"slow;krb5\")\nendif()\n")
