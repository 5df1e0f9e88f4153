# The installed package: the CMake package (quorvanta::<folder> targets),
# the pkg-config file, the gate's systemd unit, and the Debian package.
include(CMakePackageConfigHelpers)

set(QV_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quorvanta")
install(EXPORT quorvantaTargets NAMESPACE quorvanta:: DESTINATION "${QV_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/quorvantaConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/quorvantaConfig.cmake" INSTALL_DESTINATION "${QV_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quorvantaConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/quorvantaConfig.cmake"
              "${PROJECT_BINARY_DIR}/quorvantaConfigVersion.cmake"
        DESTINATION "${QV_CMAKE_DIR}")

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
install(FILES "${PROJECT_BINARY_DIR}/quorvanta.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# The gate service unit. Installing never enables or starts it.
configure_file("${PROJECT_SOURCE_DIR}/packaging/quorvanta-gate.service.in"
               "${PROJECT_BINARY_DIR}/quorvanta-gate.service" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quorvanta-gate.service"
        DESTINATION "lib/systemd/system")

# cpack -G DEB: quorvanta_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME "quorvanta")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quorvanta")
set(CPACK_PACKAGE_CONTACT "Quorvanta maintainers <maintainers@quorvanta.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Capability gate for robots and devices: policy decisions, signed capabilities, receipts")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.36), libstdc++6 (>= 12), libssl3 (>= 3.0), libsqlite3-0, libpq5, libboost-json1.81.0, adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
  "libssl-dev, libsqlite3-dev, libpq-dev, libboost-json1.81-dev, cmake, pkg-config, g++")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
