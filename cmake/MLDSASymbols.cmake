# cmake -DNM=<nm> -DARCHIVE=<lib.a> -P MLDSASymbols.cmake
# Fails when the archive defines a global symbol without the PQCLEAN_ or
# qv_pqclean_ prefix (an unprefixed Keccak function could clash with another
# library's).
execute_process(COMMAND "${NM}" -g --defined-only "${ARCHIVE}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${ARCHIVE}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(count 0)
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    set(sym "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    if(NOT sym MATCHES "^(PQCLEAN_|qv_pqclean_)")
      list(APPEND bad "${sym}")
    endif()
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "${ARCHIVE} exports unprefixed symbols: ${bad}")
endif()
if(count EQUAL 0)
  message(FATAL_ERROR "${ARCHIVE}: no symbols found (nm output not understood)")
endif()
