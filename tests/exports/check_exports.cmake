# cmake -DNM=nm -DLIB=lib.so -DEXPECTED=list -DPATHS=dir;dir -P check_exports.cmake
# Fails when the dynamic symbols LIB defines differ from the names in EXPECTED (one a line,
# any order), or when a printable string in LIB contains one of PATHS (the source and build
# folders, which the prefix maps keep out of every binary).
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${LIB}")
endif()
cmake_policy(SET CMP0007 NEW)
# "address type name" per line; the name is the last field
string(REGEX REPLACE "[^\n]* ([^ \n]+)\n" "\\1;" actual "${out}")
string(REGEX REPLACE ";$" "" actual "${actual}")
# a statically linked sanitizer runtime (the alignment-checked cross build) exports its own
# entry points: they are the instrumentation's, not the library's
list(FILTER actual EXCLUDE REGEX "^(_ZN[0-9]+)?__(asan|ubsan|sanitizer|sancov|tsan|lsan)")
list(SORT actual)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  message(FATAL_ERROR "${LIB} exports differ from ${EXPECTED}\n  not documented: ${extra}\n  missing: ${missing}")
endif()
foreach(path ${PATHS})
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" pattern "${path}")
  file(STRINGS ${LIB} hits REGEX "${pattern}" LIMIT_COUNT 1)
  if(hits)
    message(FATAL_ERROR "${LIB} holds the build machine's path ${path}")
  endif()
endforeach()
