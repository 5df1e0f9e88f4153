# quorvanta_subsystem(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]
#                     [PROGRAMS <stem>=<program>...] [INTERNAL <header>...])
#
# Builds the static library `quorvanta_<name>` from every *.cc of the current
# folder that is neither a test (*_test.cc) nor a program entry (*_main.cc),
# one GoogleTest executable per *_test.cc, linked against that library and
# the test kit, and one program per *_main.cc: `<stem>_main.cc` becomes the
# program named in PROGRAMS (a *_main.cc without a name there is an error).
# Programs land in the folder's build directory; the folder's tests are
# built after them, so tests can run them.
#
# The library is also `quorvanta::<name>`; the library, its public headers
# (under include/quorvanta/<name>/, so `#include <quorvanta/<name>/x.h>`
# works against an installed copy, as it does in the source tree) and the programs are installed and exported. Test-only
# headers (*_test*.h, *fixtures*.h, test_support.h) and internal ones
# (*_internal.h, and the headers named in INTERNAL) are not installed.
#
# Install rules exist only with QV_INSTALL (component "dev" for the
# libraries and headers, "gate" for the programs). In a build that neither
# is the top-level project nor installs, the libraries and programs are left
# out of `all`: a consumer builds the libraries it links, nothing more.
function(quorvanta_subsystem name)
  cmake_parse_arguments(QS "" "" "DEPS;TEST_DEPS;PROGRAMS;INTERNAL" ${ARGN})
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
  if(NOT QV_IN_ALL)
    set_target_properties(quorvanta_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  add_library(quorvanta::${name} ALIAS quorvanta_${name})
  set_target_properties(quorvanta_${name} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(quorvanta_${name} PUBLIC
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>"
    "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>"
    "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  target_compile_features(quorvanta_${name} PUBLIC cxx_std_20)
  target_link_libraries(quorvanta_${name} PUBLIC ${QS_DEPS})
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  list(FILTER headers EXCLUDE REGEX "(_test[^/]*|fixtures[^/]*|/test_support|_internal)\\.h$")
  foreach(h ${QS_INTERNAL})
    list(REMOVE_ITEM headers "${CMAKE_CURRENT_SOURCE_DIR}/${h}")
  endforeach()
  if(QV_INSTALL)
    install(TARGETS quorvanta_${name} EXPORT quorvantaTargets
      ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
    install(FILES ${headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quorvanta/${name}"
      COMPONENT dev)
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES quorvanta_${name})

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
    if(NOT QV_IN_ALL)
      set_target_properties(${prog} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    if(QV_INSTALL)
      install(TARGETS ${prog} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT gate)
    endif()
    list(APPEND programs ${prog})
    set_property(GLOBAL APPEND PROPERTY QV_ALL_PROGRAMS ${prog})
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
