# The shared library exports JNI natives and nothing else. The check runs on the
# real library and, to prove it can fail, on a fixture with one stray export.
add_library(vun_stray_export_fixture SHARED ${CMAKE_CURRENT_LIST_DIR}/fixtures/stray_export.c)
add_test(NAME jni_exports_only_natives
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vunhux3>)
add_test(NAME jni_exports_check_catches_stray
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:vun_stray_export_fixture>)
set_tests_properties(jni_exports_check_catches_stray PROPERTIES WILL_FAIL TRUE)
