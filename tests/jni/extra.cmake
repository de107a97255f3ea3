# Every case here starts a JVM.
set(VUN_TEST_SLOW_jni "*")
# The launcher from several threads, in jni_threads_tests.
set(VUN_TEST_THREADS_jni gui_launcher_threads)
# libFuzzer target of the launcher's answer line; fuzz/run_fuzz.sh tells how
# to run it longer.
vun_add_fuzzers(jni_fuzzers ${CMAKE_CURRENT_LIST_DIR})

# The shared library exports JNI natives and nothing else. The check runs on the
# real library and, to prove it can fail, on a fixture with one stray export.
add_library(vun_stray_export_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/stray_export.c)
add_test(NAME jni_exports_only_natives
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vunhux3>)
add_test(NAME jni_exports_check_catches_stray
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vun_stray_export_fixture>)
set_tests_properties(jni_exports_check_catches_stray PROPERTIES WILL_FAIL TRUE)

# No thread_local object with a destructor: its thread would keep the library
# mapped after its class loader is gone. Proved able to fail on a fixture.
add_library(vun_thread_local_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/thread_local_destructor.cpp)
add_test(NAME jni_no_thread_local_destructors
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_thread_exit_hooks.sh $<TARGET_FILE:vunhux3>)
add_test(NAME jni_thread_local_check_catches_one
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_thread_exit_hooks.sh $<TARGET_FILE:vun_thread_local_fixture>)
set_tests_properties(jni_thread_local_check_catches_one PROPERTIES WILL_FAIL TRUE)

# The Java string and array helpers and the trace lines of the Compress
# natives are tested against a JVM started inside the test program, the GUI
# client launcher with real child processes; they are compiled here a second
# time, beside the core.
find_package(JNI REQUIRED COMPONENTS JVM)
add_library(vun_jni_helpers STATIC ${PROJECT_SOURCE_DIR}/src/jni/java_conversions.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/compress_natives.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/converter_natives.cpp
                                   ${PROJECT_SOURCE_DIR}/src/jni/gui_launcher.cpp)
target_include_directories(vun_jni_helpers PUBLIC ${JNI_INCLUDE_DIRS})
target_link_libraries(vun_jni_helpers PUBLIC vunhux3_core ${JAVA_JVM_LIBRARY})
# Linked as objects, so that its definition is taken before a runtime's weak one.
add_library(vun_embedded_jvm_options OBJECT ${CMAKE_CURRENT_LIST_DIR}/embedded_jvm_options.cpp)
set(VUN_TEST_LIBS_jni vun_jni_helpers vun_embedded_jvm_options)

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
target_link_options(vun_jni_driver_life PRIVATE -Wl,--wrap=_Z12CTrcProcExitv -Wl,--wrap=_Z10ThrCleanupv
                    -Wl,--wrap=_Z11ThrProcExitv)
# The failed-start case needs the driver not yet started in its process.
vun_gtest_program(vun_jni_driver_life ALONE "DriverLife.FailedStartsReturnTheirCodesAndAreRunAgain")

# The CpicDriver natives against a recording fake: the linker sends their
# calls to the __wrap_ functions of the test, which may pass them on.
# The calls are C++ functions: their mangled names, as driver_calls.cpp has them.
set(VUN_DRIVER_WRAPPED
    _Z11VUN_STINIT4PhPKDsS1_S1_S1_S1_DsiPK13CPIC_SNC_DATAP13CPIC_INIT_OPTPi
    _Z6STALLCPKhPi
    _Z6STDEALPKhPi
    _Z6STSENDPKhS0_PiS1_S1_
    _Z6STSPLNPKhPKDsPKiPi
    _Z15VUN_CMKEEPALIVEPKhiPi
    _Z18VUN_CMSETLOCALADDRPKDsiPi
    _Z20VUN_CMCONNECTTIMEOUTiPi
    _Z12NiSetParamExPK13NI_PARAM_DATA
    _Z13VUN_CMMAXCONVi
    _Z21VUN_CMCHANGETRACEFILEPKDs
    _Z22VUN_CMCHANGETRACELEVELi
    _Z11VUN_CMTRACEiPKDs
    _Z14VUN_CMGETTRACEPi
    _Z5STRCVPKhPhPKiPiS4_S4_S4_S4_
    _Z14VUN_CMTIMEOUT2PKhiPi
    _Z12VUN_CMCANCELPKhPKiPi
    _Z13VUN_CMSETPINGiiiiPi
    _Z14VUN_CMSETPING2iiiiiPi
    _Z16VUN_CMNO_NICHECKi
    _Z12VUN_CMREGTP3PKDsS0_S0_PiPK13CPIC_SNC_DATAS1_
    _Z12VUN_CMREGTP2PKDsS0_S0_PiPK13CPIC_SNC_DATAS1_
    _Z14VUN_CMUNREGTP3iPi
    _Z13VUN_CMUNREGTPiPi
    _Z12VUN_CMLISTENiPi
    _Z16VUN_CMGETNEXTHDLPiPPvS_
    _Z13VUN_CMACCPTP3iiPhPvPi
    _Z12VUN_CMACCPTPiiPhPi
    _Z13VUN_CMLISTEN3PKhPKiPi
    _Z13VUN_CMNOREGTPPKDsS0_S0_PiS1_S1_S1_S1_
    _Z12VUN_CMACLKEYPKhPhiPiS2_
    _Z13VUN_CMSNCNAMEPKhPDsiPi
    _Z18VUN_CMNAMETOACLKEYPKDsS0_PhiPiS2_
    _Z17pfcreate_vun_uuidPh
    _Z19NiGetHostBufTimeoutPj
    _Z26NiGetHostBufTimeoutInvalidPj
    _Z15ThrGetCurrentIdv
    # and one C function, for the numbers in the trace-file name
    getpid)
list(TRANSFORM VUN_DRIVER_WRAPPED PREPEND "-Wl,--wrap=")
file(GLOB VUN_DRIVER_NATIVES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/jni/cpic_driver_*.cpp)
add_executable(vun_jni_driver_calls ${CMAKE_CURRENT_LIST_DIR}/driver_calls.cpp ${VUN_DRIVER_NATIVES}
                                    ${PROJECT_SOURCE_DIR}/src/jni/hux3_main.cpp
                                    ${PROJECT_SOURCE_DIR}/src/jni/java_conversions.cpp)
target_include_directories(vun_jni_driver_calls PRIVATE ${JNI_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/tests)
# The whole core, as in the shared library: a __real_ reference alone does
# not pull the real call from the archive with every linker.
target_link_libraries(vun_jni_driver_calls PRIVATE -Wl,--whole-archive vunhux3_core -Wl,--no-whole-archive
                                                   vun_embedded_jvm_options ${JAVA_JVM_LIBRARY} GTest::gtest
                                                   GTest::gtest_main)
target_link_options(vun_jni_driver_calls PRIVATE ${VUN_DRIVER_WRAPPED})
vun_gtest_program(vun_jni_driver_calls)

# The CpicDriver symbols are exactly what javac -h makes of the Java
# declarations, less the four the JVM must not bind.
find_package(Java 17 REQUIRED COMPONENTS Development)
set(VUN_CPIC_DRIVER_JAVA ${PROJECT_SOURCE_DIR}/tests/java/src/com/vun/conn/rfc/driver/CpicDriver.java)
add_test(NAME jni_driver_exports_as_declared
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_driver_exports.sh $<TARGET_FILE:vunhux3>
                 ${Java_JAVAC_EXECUTABLE} ${VUN_CPIC_DRIVER_JAVA})
add_test(NAME jni_driver_exports_check_catches_missing
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_driver_exports.sh $<TARGET_FILE:vun_stray_export_fixture>
                 ${Java_JAVAC_EXECUTABLE} ${VUN_CPIC_DRIVER_JAVA})
set_tests_properties(jni_driver_exports_check_catches_missing PROPERTIES WILL_FAIL TRUE)
# The same for the LG natives, less the three the JVM must not bind.
add_test(NAME jni_lg_exports_as_declared
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_driver_exports.sh $<TARGET_FILE:vunhux3>
                 ${Java_JAVAC_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/java/src/com/vun/conn/rfc/driver/LG.java LG
                 "nativeGet_1MS nativeGet_1MS_1SNC nativeLgApplSrvInfo")

# The three hidden LG natives from C++ against the test message server.
add_executable(vun_jni_lg_hidden ${CMAKE_CURRENT_LIST_DIR}/lg_hidden_natives.cpp
                                 ${PROJECT_SOURCE_DIR}/src/jni/lg_natives.cpp
                                 ${PROJECT_SOURCE_DIR}/src/jni/hux3_main.cpp
                                 ${PROJECT_SOURCE_DIR}/src/jni/java_conversions.cpp)
target_include_directories(vun_jni_lg_hidden PRIVATE ${JNI_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(vun_jni_lg_hidden PRIVATE vun_test_support vunhux3_core vun_embedded_jvm_options
                                                ${JAVA_JVM_LIBRARY} GTest::gtest GTest::gtest_main)
vun_gtest_program(vun_jni_lg_hidden ALL_SLOW)

# dlopen and dlclose of the shipped library in a process that links nothing of it.
add_executable(vun_jni_unload ${CMAKE_CURRENT_LIST_DIR}/unload_dlopen.cpp)
target_include_directories(vun_jni_unload PRIVATE ${JNI_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(vun_jni_unload PRIVATE VUN_LIBRARY_PATH="$<TARGET_FILE:vunhux3>")
target_link_libraries(vun_jni_unload PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(vun_jni_unload vunhux3)
vun_gtest_program(vun_jni_unload)

# The bridge's trace switching under threads, without a JVM (ThreadSanitizer set).
add_executable(vun_jni_trace_threads ${CMAKE_CURRENT_LIST_DIR}/trace_bit_threads.cpp
                                     ${PROJECT_SOURCE_DIR}/src/jni/hux3_main.cpp
                                     ${PROJECT_SOURCE_DIR}/src/jni/java_conversions.cpp)
target_include_directories(vun_jni_trace_threads PRIVATE ${JNI_INCLUDE_DIRS})
target_link_libraries(vun_jni_trace_threads PRIVATE vunhux3_core GTest::gtest GTest::gtest_main)
vun_gtest_program(vun_jni_trace_threads THREADS)

# The ConverterJNI declarations name the interface's 18 natives; the library
# exports none besides them.
add_test(NAME jni_converter_exports_as_declared
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_converter_exports.sh $<TARGET_FILE:vunhux3>
                 ${Java_JAVAC_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/java/src/com/vun/i18n/cp/ConverterJNI.java)
