# What a folder's fuzz/CMakeLists.txt shares in the shared fuzz build
# (tests/support/fuzz/CMakeLists.txt): the compiler settings and the helpers
# below. VUN_SRC and VUN_CORE_LIB come from the command line.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_BUILD_TYPE RelWithDebInfo)
find_package(Threads REQUIRED)
set(VUN_FUZZ_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR}/../..)
# The targets get libFuzzer's coverage of the library from the core library
# itself (the sanitizer build's); over another core they would fuzz blind.
if(NOT VUN_CORE_HAS_COVERAGE)
  message(FATAL_ERROR "The fuzz targets link the sanitizer build's core library, which carries libFuzzer's coverage "
                      "(VUN_CORE_HAS_COVERAGE=ON): build them with its test fuzz_build, or ./dev fuzz FOLDER.")
endif()

# vun_fuzz_core(NAME): the library a folder's programs link: the core library
# with the source root on the include path. Callers add include directories
# and libraries with the INTERFACE keyword. Made once in the shared fuzz build
# when two folders name it.
function(vun_fuzz_core name)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${VUN_SRC})
  target_link_libraries(${name} INTERFACE ${VUN_CORE_LIB} Threads::Threads ${CMAKE_DL_LIBS} uuid)
endfunction()

# vun_fuzz_program(TARGET SOURCE CORE): one libFuzzer program of SOURCE (a
# file of the calling folder) linked with CORE. It finds the test helpers
# (support/temp_dir.h) as the test programs do.
function(vun_fuzz_program target source core)
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  target_include_directories(${target} PRIVATE ${VUN_FUZZ_TESTS_DIR})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${core})
endfunction()

# vun_fuzz_targets(CORE TARGET...): a program of each TARGET.cpp.
function(vun_fuzz_targets core)
  foreach(target ${ARGN})
    vun_fuzz_program(${target} ${target}.cpp ${core})
  endforeach()
endfunction()

# vun_fuzz_modes(CORE SOURCE MODE...): one program of SOURCE, named SOURCE's
# name, and a link to it named SOURCE's name and _MODE for each MODE: the
# program takes its mode from the name it was started by
# (support/fuzz/fuzz_mode.h), so the modes share one compile and one link.
function(vun_fuzz_modes core source)
  get_filename_component(base ${source} NAME_WE)
  vun_fuzz_program(${base} ${source} ${core})
  foreach(mode ${ARGN})
    add_custom_command(TARGET ${base} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E create_symlink ${base} ${base}_${mode}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
  endforeach()
endfunction()
