# The CPI-C sources are built here with coverage and sanitizers; the rest
# comes from the main build's core library. In the shared fuzz build the CPI-C
# and registered-server targets use one copy.
if(NOT TARGET cpic_fuzz_core)
  file(GLOB CORE ${VUN_SRC}/cpic/*.cpp)
  add_library(cpic_fuzz_core STATIC ${CORE})
  target_include_directories(cpic_fuzz_core PUBLIC ${VUN_SRC})
  target_compile_options(cpic_fuzz_core PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  target_link_libraries(cpic_fuzz_core PUBLIC ${VUN_CORE_LIB} Threads::Threads ${CMAKE_DL_LIBS})
endif()
