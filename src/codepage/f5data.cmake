# The built-in code-page data set is generated into the build tree from the
# recipes in tools/cpdata; the committed manifest records what it must be.
set(VUN_CPDATA_DIR ${PROJECT_SOURCE_DIR}/tools/cpdata)
set(VUN_F5_OUT ${CMAKE_BINARY_DIR}/cpdata)
set(VUN_F5_MANIFEST ${VUN_F5_OUT}/manifest.txt)
set(VUN_F5_SOURCES
    ${VUN_F5_OUT}/f5_lists.cpp ${VUN_F5_OUT}/f5_segments.cpp ${VUN_F5_OUT}/f5_tables.cpp
    ${VUN_F5_OUT}/f5_maps_00.cpp ${VUN_F5_OUT}/f5_maps_01.cpp ${VUN_F5_OUT}/f5_maps_02.cpp
    ${VUN_F5_OUT}/f5_maps_03.cpp ${VUN_F5_OUT}/f5_flat.cpp)
file(MAKE_DIRECTORY ${VUN_F5_OUT})
add_custom_command(
  OUTPUT ${VUN_F5_SOURCES} ${VUN_F5_OUT}/f5_generated.h ${VUN_F5_MANIFEST}
  COMMAND vun_cpgen ${VUN_CPDATA_DIR} ${VUN_F5_OUT} ${VUN_F5_MANIFEST}
  DEPENDS vun_cpgen ${VUN_CPDATA_DIR}/tcp00.txt ${VUN_CPDATA_DIR}/tcp01.txt ${VUN_CPDATA_DIR}/segments.txt
          ${VUN_CPDATA_DIR}/flat.txt
  COMMENT "Generating the built-in code-page data set"
  VERBATIM)

# Rewrites the committed manifest on purpose, after a deliberate change of the
# recipes or of ICU: cmake --build build --target cpdata-manifest
add_custom_target(cpdata-manifest
  COMMAND ${CMAKE_COMMAND} -E copy ${VUN_F5_MANIFEST} ${VUN_CPDATA_DIR}/manifest.txt
  DEPENDS ${VUN_F5_MANIFEST})
