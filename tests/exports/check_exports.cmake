# cmake -DNM=nm -DLIB=lib.so -DEXPECTED=list -DPATHS=dir;dir -P check_exports.cmake
# Fails when the dynamic symbols LIB defines differ from the names in EXPECTED (one a line,
# sorted), or when a printable string in LIB contains one of PATHS (the source and build
# folders, which the prefix maps keep out of every binary).
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${LIB}")
endif()
# "address type name" per line; the name is the last field
string(REGEX REPLACE "[^\n]* ([^ \n]+)\n" "\\1;" actual "${out}")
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
file(STRINGS ${LIB} text)
foreach(path ${PATHS})
  foreach(s ${text})
    string(FIND "${s}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${LIB} holds the build machine's path ${path}: ${s}")
    endif()
  endforeach()
endforeach()
