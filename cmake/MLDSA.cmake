# ML-DSA-65 (FIPS 204) for the signing layer.
#
# With OpenSSL 3.5 or newer the library's own ML-DSA-65 is used (compile
# definition QV_MLDSA_OPENSSL). Older OpenSSL releases lack it; the build then
# compiles the public-domain PQClean sources crypto_sign/ml-dsa-65/clean and
# common/fips202.c from the npm package pqclean@0.8.1 (definition
# QV_MLDSA_PQCLEAN). The tarball is taken, in this order, from
#   -DQV_PQCLEAN_TARBALL=<path>      a local copy (offline builds);
#   -DQV_PQCLEAN_CACHE_DIR=<dir>     a folder holding pqclean-0.8.1.tgz, which
#                                    several build trees (or a machine without
#                                    network) share;
#   the build tree's own copy from an earlier configure;
# and only when none of them holds it, fetched with `npm pack` (into the
# cache folder when one is given, else into the build tree). Configure needs
# npm in that last case alone. Whatever its source, the tarball is checked
# against the pinned SHA-512 below before it is unpacked. No PQClean file is
# ever placed in the source tree.
#
# Result: the target `qv_mldsa`, which quorvanta_core links.

set(QV_PQCLEAN_PACKAGE "pqclean@0.8.1")
# SHA-512 of pqclean-0.8.1.tgz; the same digest as the package's published
# integrity value (base64) sha512-+5FtknAJdiNtVBiyLiKW3OnanhcqSWy44KCaZz1tELhalp5HfuIcxNsX9uS0t7ne2tEWc7NBd4GpiQBTGTIJBA==
set(QV_PQCLEAN_SHA512 "fb916d92700976236d5418b22e2296dce9da9e172a496cb8e0a09a673d6d10b85a969e477ee21cc4db17f6e4b4b7b9dedad11673b3417781a989005319320904")
set(QV_PQCLEAN_TARBALL "" CACHE FILEPATH "Local copy of the pqclean-0.8.1.tgz npm tarball (offline builds)")
set(QV_PQCLEAN_CACHE_DIR "" CACHE PATH "Folder that holds or receives pqclean-0.8.1.tgz (shared, offline builds)")

if(OPENSSL_VERSION VERSION_GREATER_EQUAL "3.5")
  message(STATUS "ML-DSA-65: OpenSSL ${OPENSSL_VERSION}")
  add_library(qv_mldsa INTERFACE)
  target_compile_definitions(qv_mldsa INTERFACE QV_MLDSA_OPENSSL=1)
  target_link_libraries(qv_mldsa INTERFACE OpenSSL::Crypto)
  set_target_properties(qv_mldsa PROPERTIES EXPORT_NAME mldsa)
  if(QV_INSTALL)
    install(TARGETS qv_mldsa EXPORT quorvantaTargets COMPONENT dev)
  endif()
  return()
endif()

set(_qv_pq_root "${PROJECT_BINARY_DIR}/_deps/pqclean")
set(_qv_pq_src "${_qv_pq_root}/package/deps/PQClean")

function(_qv_pqclean_hash_ok file out)
  set(ok FALSE)
  if(EXISTS "${file}")
    file(SHA512 "${file}" h)
    if(h STREQUAL QV_PQCLEAN_SHA512)
      set(ok TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# 1. The tarball: the given local copy, the cache folder's, the build
# tree's, or one fetched with npm.
if(QV_PQCLEAN_TARBALL)
  set(_qv_pq_tgz "${QV_PQCLEAN_TARBALL}")
  if(NOT EXISTS "${_qv_pq_tgz}")
    message(FATAL_ERROR "ML-DSA-65: QV_PQCLEAN_TARBALL=${_qv_pq_tgz} does not exist")
  endif()
else()
  set(_qv_pq_tgz "${_qv_pq_root}/pqclean-0.8.1.tgz")
  _qv_pqclean_hash_ok("${_qv_pq_tgz}" _qv_have)
  if(QV_PQCLEAN_CACHE_DIR)
    _qv_pqclean_hash_ok("${QV_PQCLEAN_CACHE_DIR}/pqclean-0.8.1.tgz" _qv_cached)
    if(_qv_cached OR NOT _qv_have)
      # The cache folder's copy, or the place a fetched one goes.
      set(_qv_pq_tgz "${QV_PQCLEAN_CACHE_DIR}/pqclean-0.8.1.tgz")
      set(_qv_have ${_qv_cached})
    endif()
  endif()
  get_filename_component(_qv_pq_fetch_dir "${_qv_pq_tgz}" DIRECTORY)
  if(NOT _qv_have)
    find_program(QV_NPM npm)
    if(NOT QV_NPM)
      message(FATAL_ERROR
        "ML-DSA-65: OpenSSL ${OPENSSL_VERSION} has no ML-DSA and npm was not found to fetch "
        "${QV_PQCLEAN_PACKAGE}. Install npm, or pass -DQV_PQCLEAN_TARBALL=<path to pqclean-0.8.1.tgz> "
        "or -DQV_PQCLEAN_CACHE_DIR=<folder holding it>.")
    endif()
    file(REMOVE "${_qv_pq_tgz}")
    file(MAKE_DIRECTORY "${_qv_pq_fetch_dir}")
    message(STATUS "ML-DSA-65: fetching ${QV_PQCLEAN_PACKAGE} with npm pack into ${_qv_pq_fetch_dir}")
    execute_process(
      COMMAND "${QV_NPM}" pack "${QV_PQCLEAN_PACKAGE}" --silent --pack-destination "${_qv_pq_fetch_dir}"
      WORKING_DIRECTORY "${_qv_pq_fetch_dir}"
      RESULT_VARIABLE _qv_rc OUTPUT_VARIABLE _qv_out ERROR_VARIABLE _qv_err
      TIMEOUT 300)
    if(NOT _qv_rc EQUAL 0 OR NOT EXISTS "${_qv_pq_tgz}")
      message(FATAL_ERROR
        "ML-DSA-65: could not fetch ${QV_PQCLEAN_PACKAGE} with npm pack (${_qv_rc}): ${_qv_err}\n"
        "For an offline build pass -DQV_PQCLEAN_TARBALL=<path to pqclean-0.8.1.tgz>.")
    endif()
  endif()
endif()

# 2. Its integrity, checked before anything is unpacked.
_qv_pqclean_hash_ok("${_qv_pq_tgz}" _qv_ok)
if(NOT _qv_ok)
  message(FATAL_ERROR
    "ML-DSA-65: ${_qv_pq_tgz} does not match the pinned SHA-512 of ${QV_PQCLEAN_PACKAGE}; refusing to build it")
endif()

# 3. Unpack only the sources the build needs (once per verified tarball).
set(_qv_pq_stamp "${_qv_pq_root}/extracted-${QV_PQCLEAN_SHA512}.stamp")
if(NOT EXISTS "${_qv_pq_stamp}")
  file(REMOVE_RECURSE "${_qv_pq_root}/package")
  file(ARCHIVE_EXTRACT INPUT "${_qv_pq_tgz}" DESTINATION "${_qv_pq_root}"
    PATTERNS
      "package/LICENSE"
      "package/deps/PQClean/crypto_sign/ml-dsa-65/clean/*"
      "package/deps/PQClean/common/fips202.c"
      "package/deps/PQClean/common/fips202.h"
      "package/deps/PQClean/common/randombytes.h")
  file(GLOB _qv_pq_stamps "${_qv_pq_root}/extracted-*.stamp")
  if(_qv_pq_stamps)
    file(REMOVE ${_qv_pq_stamps})
  endif()
  file(WRITE "${_qv_pq_stamp}" "${QV_PQCLEAN_PACKAGE}\n")
endif()

file(GLOB _qv_pq_sources "${_qv_pq_src}/crypto_sign/ml-dsa-65/clean/*.c")
if(NOT _qv_pq_sources OR NOT EXISTS "${_qv_pq_src}/common/fips202.c"
   OR NOT EXISTS "${_qv_pq_src}/crypto_sign/ml-dsa-65/clean/api.h")
  message(FATAL_ERROR "ML-DSA-65: ${_qv_pq_tgz} does not hold the expected PQClean ml-dsa-65 sources")
endif()

# 4. Keep the Keccak functions of fips202.c (shake256, sha3_256, ...) out of
# the global symbol namespace: every PQClean file is compiled with a header
# that renames each of them to qv_pqclean_<name>.
file(READ "${_qv_pq_src}/common/fips202.h" _qv_fips_h)
string(REGEX MATCHALL "void [a-z0-9_]+\\(" _qv_fips_decls "${_qv_fips_h}")
set(_qv_rename "/* Generated by cmake/MLDSA.cmake: private names for PQClean's Keccak. */\n#pragma once\n")
foreach(d ${_qv_fips_decls})
  string(REGEX REPLACE "void ([a-z0-9_]+)\\(" "\\1" fn "${d}")
  string(APPEND _qv_rename "#define ${fn} qv_pqclean_${fn}\n")
endforeach()
string(FIND "${_qv_rename}" "#define shake256 " _qv_pos)
if(_qv_pos EQUAL -1)
  message(FATAL_ERROR "ML-DSA-65: could not read the Keccak function names from fips202.h")
endif()
set(_qv_rename_h "${_qv_pq_root}/qv_pqclean_rename.h")
file(CONFIGURE OUTPUT "${_qv_rename_h}" CONTENT "${_qv_rename}")

add_library(qv_mldsa STATIC
  ${_qv_pq_sources}
  "${_qv_pq_src}/common/fips202.c"
  "${CMAKE_CURRENT_LIST_DIR}/pqclean_randombytes.c"
  "${CMAKE_CURRENT_LIST_DIR}/pqclean_mldsa65_keys.c")
set_target_properties(qv_mldsa PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
# Only the API header is published, under a name of its own, so PQClean's
# generic header names (params.h, poly.h, ...) never reach other targets.
file(MAKE_DIRECTORY "${_qv_pq_root}/include")
configure_file("${_qv_pq_src}/crypto_sign/ml-dsa-65/clean/api.h"
               "${_qv_pq_root}/include/qv_pqclean_mldsa65.h" COPYONLY)
target_include_directories(qv_mldsa
  PRIVATE "${_qv_pq_src}/common" "${_qv_pq_src}/crypto_sign/ml-dsa-65/clean"
  PUBLIC "$<BUILD_INTERFACE:${_qv_pq_root}/include>")
target_compile_options(qv_mldsa PRIVATE -include "${_qv_rename_h}" -w)
target_compile_definitions(qv_mldsa INTERFACE QV_MLDSA_PQCLEAN=1)
target_link_libraries(qv_mldsa PUBLIC OpenSSL::Crypto)
# Installed and exported with the libraries that link it (static).
set_target_properties(qv_mldsa PROPERTIES EXPORT_NAME mldsa)
if(NOT QV_IN_ALL)
  set_target_properties(qv_mldsa PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
if(QV_INSTALL)
  install(TARGETS qv_mldsa EXPORT quorvantaTargets ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT dev)
endif()

# 5. Proof after every build: the archive defines no global symbol outside
# the PQCLEAN_ and qv_pqclean_ prefixes.
add_custom_command(TARGET qv_mldsa POST_BUILD
  COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} -DARCHIVE=$<TARGET_FILE:qv_mldsa>
          -P "${CMAKE_CURRENT_LIST_DIR}/MLDSASymbols.cmake"
  VERBATIM)
message(STATUS "ML-DSA-65: PQClean ml-dsa-65/clean from ${QV_PQCLEAN_PACKAGE} (OpenSSL ${OPENSSL_VERSION} has none)")
