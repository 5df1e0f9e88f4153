# quorvanta_subsystem(<name> [DEPS <targets>...])
#
# Builds the static library `quorvanta_<name>` from every *.cc of the current
# folder that is neither a test (*_test.cc) nor a program entry (*_main.cc),
# and one GoogleTest executable per *_test.cc, linked against that library.
function(quorvanta_subsystem name)
  cmake_parse_arguments(QS "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  list(FILTER srcs EXCLUDE REGEX "_(test|main)\\.cc$")
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/quorvanta_${name}_empty.cc")
    file(WRITE "${stub}" "// this subsystem has no sources yet\n")
    set(srcs "${stub}")
  endif()
  add_library(quorvanta_${name} STATIC ${srcs})
  target_include_directories(quorvanta_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(quorvanta_${name} PUBLIC ${QS_DEPS})
  if(QV_BUILD_TESTS)
    foreach(t ${tests})
      get_filename_component(tname "${t}" NAME_WE)
      add_executable(${name}_${tname} "${t}")
      target_link_libraries(${name}_${tname} PRIVATE quorvanta_${name} ${QS_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_${tname} PRIVATE
        QV_VECTORS_DIR="${QV_VECTORS_DIR}"
        QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        QV_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${name}_${tname} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endforeach()
  endif()
endfunction()
