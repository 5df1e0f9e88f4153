# quorvanta_subsystem(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                     [PROGRAMS <stem>=<program>...])
#
# Builds the static library `quorvanta_<name>` from every *.cc of the current
# folder that is neither a test (*_test.cc) nor a program entry (*_main.cc),
# one GoogleTest executable per *_test.cc, linked against that library and
# the test kit, and one program per *_main.cc: `<stem>_main.cc` becomes the
# program named in PROGRAMS (a *_main.cc without a name there is an error).
# Programs land in the folder's build directory; the folder's tests are
# built after them, so tests can run them.
function(quorvanta_subsystem name)
  cmake_parse_arguments(QS "" "" "DEPS;TEST_DEPS;PROGRAMS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
  file(GLOB mains CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_main.cc")
  list(FILTER srcs EXCLUDE REGEX "_(test|main)\\.cc$")
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/quorvanta_${name}_empty.cc")
    file(WRITE "${stub}" "// this subsystem has no sources yet\n")
    set(srcs "${stub}")
  endif()
  add_library(quorvanta_${name} STATIC ${srcs})
  target_include_directories(quorvanta_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quorvanta_${name} PUBLIC ${QS_DEPS})

  set(programs "")
  foreach(m ${mains})
    get_filename_component(stem "${m}" NAME_WE)
    string(REGEX REPLACE "_main$" "" stem "${stem}")
    set(prog "")
    foreach(pair ${QS_PROGRAMS})
      if(pair MATCHES "^${stem}=(.+)$")
        set(prog "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(NOT prog)
      message(FATAL_ERROR "${m}: no program name for '${stem}' in quorvanta_subsystem(${name} PROGRAMS ...)")
    endif()
    add_executable(${prog} "${m}")
    target_link_libraries(${prog} PRIVATE quorvanta_${name})
    set_target_properties(${prog} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND programs ${prog})
  endforeach()
  set_property(DIRECTORY PROPERTY QV_PROGRAMS "${programs}")

  if(QV_BUILD_TESTS)
    foreach(t ${tests})
      get_filename_component(tname "${t}" NAME_WE)
      add_executable(${name}_${tname} "${t}")
      target_link_libraries(${name}_${tname} PRIVATE quorvanta_${name} ${QS_TEST_DEPS}
        quorvanta_testkit GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_${tname} PRIVATE
        QV_VECTORS_DIR="${QV_VECTORS_DIR}"
        QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
      if(programs)
        add_dependencies(${name}_${tname} ${programs})
      endif()
      gtest_discover_tests(${name}_${tname} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endforeach()
  endif()
endfunction()
