# The installed package: the CMake package (quorvanta::<folder> targets),
# the pkg-config file, the gate's systemd unit, man pages and documents, and
# the Debian packages. Included only with QV_INSTALL. Two components:
#   dev   headers, static libraries, CMake package, pkg-config file
#   gate  programs, systemd unit, man pages, documents
# (and "python", the Python module, when it is built).
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quorvanta")
install(EXPORT quorvantaTargets NAMESPACE quorvanta:: DESTINATION "${QV_CMAKE_DIR}"
  COMPONENT dev)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/quorvantaConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/quorvantaConfig.cmake" INSTALL_DESTINATION "${QV_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quorvantaConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/quorvantaConfig.cmake"
              "${PROJECT_BINARY_DIR}/quorvantaConfigVersion.cmake"
        DESTINATION "${QV_CMAKE_DIR}" COMPONENT dev)

# pkg-config: static libraries, so every library in link order (highest
# subsystem first), then what they need.
get_property(qv_libs GLOBAL PROPERTY QV_LIBRARIES)
list(REVERSE qv_libs)
set(QV_PC_LIBS "")
foreach(l ${qv_libs})
  string(APPEND QV_PC_LIBS " -l${l}")
endforeach()
if(TARGET qv_mldsa)
  get_target_property(qv_mldsa_type qv_mldsa TYPE)
  if(qv_mldsa_type STREQUAL "STATIC_LIBRARY")
    string(APPEND QV_PC_LIBS " -lqv_mldsa")
  endif()
endif()
string(STRIP "${QV_PC_LIBS}" QV_PC_LIBS)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The prefix is found from the file's own place, so an extracted or
# relocated copy works as well as an installed one.
set(QV_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" qv_libdir_parts "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(part ${qv_libdir_parts})
  string(APPEND QV_PC_PREFIX "/..")
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/quorvanta.pc.in" "${PROJECT_BINARY_DIR}/quorvanta.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quorvanta.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT dev)

# The gate service unit. Installing never enables or starts it.
set(QV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd unit is installed (relative: under the prefix)")
set(QV_GATE_DOCDIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/quorvanta-gate")
configure_file("${PROJECT_SOURCE_DIR}/packaging/quorvanta-gate.service.in"
               "${PROJECT_BINARY_DIR}/quorvanta-gate.service" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quorvanta-gate.service"
        DESTINATION "${QV_SYSTEMD_UNIT_DIR}" COMPONENT gate)

# Man pages: section 1 for every program, section 5 for config.json, each
# written once in scdoc's form (docs/man/<page>.<section>.scd) and built
# with scdoc. Without scdoc they are left out (with a note); the package
# check requires them.
find_program(QV_SCDOC scdoc)
find_program(QV_GZIP gzip)
file(GLOB qv_man_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man/*.scd")
if(QV_SCDOC AND QV_GZIP)
  set(qv_man_pages "")
  foreach(src ${qv_man_sources})
    get_filename_component(page "${src}" NAME)
    string(REGEX REPLACE "\\.scd$" "" page "${page}")
    string(REGEX MATCH "[0-9]$" section "${page}")
    set(out "${PROJECT_BINARY_DIR}/man/${page}.gz")
    add_custom_command(OUTPUT "${out}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND sh -c "\"$1\" < \"$2\" | \"$3\" -9n > \"$4\"" sh
              "${QV_SCDOC}" "${src}" "${QV_GZIP}" "${out}"
      DEPENDS "${src}" VERBATIM)
    list(APPEND qv_man_pages "${out}")
    install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}" COMPONENT gate)
  endforeach()
  add_custom_target(quorvanta_man ALL DEPENDS ${qv_man_pages})
else()
  message(STATUS "scdoc or gzip not found: the man pages are not built")
endif()

# Debian packages (cpack -G DEB):
#   quorvanta-gate_<version>-<release>_<arch>.deb    the gate component
#   libquorvanta-dev_<version>-<release>_<arch>.deb  the dev component
#   python3-quorvanta_...                            the Python module, when built
# Packaged builds take Debian's build flags (dpkg-buildflags with
# hardening=+all, see scripts/package_check.sh); CPack strips the programs.
set(QV_DEB_RELEASE 1)
set(QV_DEB_MAINTAINER "Quorvanta maintainers <maintainers@quorvanta.dev>")
set(qv_components dev gate)
set(qv_deb_names dev=libquorvanta-dev gate=quorvanta-gate)
set(QV_DEB_COMPONENT_quorvanta-gate gate)
set(QV_DEB_COMPONENT_libquorvanta-dev dev)
if(TARGET quorvanta_python)
  list(APPEND qv_components python)
  list(APPEND qv_deb_names python=python3-quorvanta)
endif()

# Every package's copyright (DEP-5) and changelog.Debian.gz, in its own
# documentation folder.
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in"
               "${PROJECT_BINARY_DIR}/debian/changelog.Debian" @ONLY)
if(QV_GZIP)
  execute_process(
    COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh "${QV_GZIP}"
            "${PROJECT_BINARY_DIR}/debian/changelog.Debian"
            "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz"
    RESULT_VARIABLE qv_gzip_rc)
  if(NOT qv_gzip_rc EQUAL 0)
    message(FATAL_ERROR "could not compress the Debian changelog")
  endif()
endif()
foreach(pair ${qv_deb_names})
  string(REGEX REPLACE "=.*" "" comp "${pair}")
  string(REGEX REPLACE ".*=" "" deb "${pair}")
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb}" COMPONENT ${comp})
  if(QV_GZIP)
    install(FILES "${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb}" COMPONENT ${comp})
  endif()
  string(TOUPPER "${comp}" COMP)
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME "${deb}")
endforeach()
# Overrides of lintian tags that do not apply, each with its reason.
set(qv_override_debs quorvanta-gate libquorvanta-dev)
if(TARGET quorvanta_python)
  set(QV_DEB_COMPONENT_python3-quorvanta python)
  list(APPEND qv_override_debs python3-quorvanta)
endif()
foreach(deb ${qv_override_debs})
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/${deb}.lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME "${deb}"
          COMPONENT ${QV_DEB_COMPONENT_${deb}})
endforeach()
# Static libraries lose their debugging information when the install strips
# (as CPack's does), as Debian's own packages' do; their symbols stay.
get_property(qv_static_libs GLOBAL PROPERTY QV_LIBRARIES)
if(TARGET qv_mldsa)
  get_target_property(qv_mldsa_kind qv_mldsa TYPE)
  if(qv_mldsa_kind STREQUAL "STATIC_LIBRARY")
    list(APPEND qv_static_libs qv_mldsa)
  endif()
endif()
foreach(lib ${qv_static_libs})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${lib}>\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT dev)
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/README.md"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvanta-gate" COMPONENT gate)
foreach(doc http-api.md openapi.yaml)
  if(EXISTS "${PROJECT_SOURCE_DIR}/docs/${doc}")
    install(FILES "${PROJECT_SOURCE_DIR}/docs/${doc}"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvanta-gate" COMPONENT gate)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME "quorvanta")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quorvanta")
set(CPACK_PACKAGE_CONTACT "${QV_DEB_MAINTAINER}")
# Each package's description is its own: the first line the synopsis, the
# rest the extended description. CPack puts the package summary in front of
# it unless the summary is CPack's default, so the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${qv_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QV_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE "quorvanta")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GATE_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_GATE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_GATE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_GATE_DESCRIPTION "capability gate for robots and devices
The Quorvanta gate decides, proves and records whether a robot, an
actuator controller or a device may perform one named action on one
target for one purpose. It evaluates requests against an ODRL policy
(default deny, deny overrides allow), issues short-lived signed
capabilities bound to the exact request, verifies and consumes them
exactly once before the actuator moves, and signs hash-chained receipts.
.
This package holds the gate service (quorvanta-serve, quorvanta-gate),
the deployment initialiser quorvanta-init, the policy bundle and
revocation distribution commands, the assurance suites (conformance,
red team, fuzzing, boundary model check), a hardened systemd unit that is
neither enabled nor started on installation, and the manual pages.")
set(CPACK_DEBIAN_GATE_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libssl-dev (>= 3.0), libsqlite3-dev, libpq-dev, libboost-json1.81-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config, g++")
set(CPACK_DEBIAN_DEV_DESCRIPTION "capability protocol library for physical actions (development)
Quorvanta is a C++20 library that decides, proves and records whether a
physical agent may perform one named action on one target for one stated
purpose: policy evaluation, signed capabilities (Ed25519 or ML-DSA-65),
fail-closed enforcement with replay protection, hash-chained receipts,
revocation and policy bundle distribution, evidence and privacy aids, and
adapters for ODRL, IEEE 7012, Matter, OPC UA, ROS 2 and Web of Things.
.
This package holds the headers, the static libraries, the CMake package
(find_package(quorvanta)) and the pkg-config file (quorvanta).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
# python3 of the module's ABI (python/CMakeLists.txt), and the shared
# libraries it links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${QV_PYTHON_DEB_DEPENDS}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "capability protocol library for physical actions (Python 3)
Quorvanta decides, proves and records whether a robot, an actuator
controller or a device may perform one named action on one target for one
stated purpose: policy evaluation (default deny, deny overrides allow),
short-lived signed capabilities (Ed25519 or ML-DSA-65) bound to the exact
request, fail-closed enforcement that consumes each capability once, and
signed hash-chained receipts.
.
This package holds the Python 3 module quorvanta, built on the C++
library, for robot programs, ROS 2 nodes and auditors' scripts, with its
type stub (quorvanta.pyi). JSON values cross as native Python values;
refusals are raised as quorvanta.Error and one subclass per kind.")
include(CPack)
