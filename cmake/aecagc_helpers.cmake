# aecagc_gtest(NAME name SOURCES src... LIBS lib... [SHARDS n])
# One GoogleTest binary, registered as one CTest test, or with SHARDS as n tests name_0 ..
# name_{n-1}, each running its share of the binary's tests (GoogleTest's GTEST_TOTAL_SHARDS and
# GTEST_SHARD_INDEX), so that a long binary spreads over CTest's jobs. Under a cross build CTest
# runs it through CMAKE_CROSSCOMPILING_EMULATOR, which hands the environment on.
function(aecagc_gtest)
  cmake_parse_arguments(T "" "NAME;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(T_SHARDS AND T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${T_NAME}_${i} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME}_${i} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
endfunction()

# aecagc_benchmark(NAME name SOURCES src... LIBS lib...)
# A Google Benchmark binary; built when the library is present, never run by CTest.
function(aecagc_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  endif()
endfunction()

# rbin_archive(OUTPUT <file> [TARGET <name>] ENTRIES <name>=<file>...)
# Packs an archive at build time with the rbin tool (tools/rbin; CMake resolves the target when
# it generates, so a folder added before tools/ may call this). Relative entry files are taken
# from the calling folder's source directory, a relative OUTPUT from its build directory. With
# TARGET, a target of that name (built by default) depends on the archive.
function(rbin_archive)
  cmake_parse_arguments(A "" "OUTPUT;TARGET" "ENTRIES" ${ARGN})
  set(args)
  set(deps)
  foreach(e IN LISTS A_ENTRIES)
    string(FIND "${e}" "=" eq)
    if(eq LESS 0)
      message(FATAL_ERROR "rbin_archive: entry without NAME=FILE: ${e}")
    endif()
    string(SUBSTRING "${e}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${e}" ${from} -1 file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND args "${name}=${file}")
    list(APPEND deps "${file}")
  endforeach()
  get_filename_component(out "${A_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  add_custom_command(OUTPUT "${out}"
    COMMAND rbin pack "${out}" ${args}
    DEPENDS rbin ${deps}
    COMMENT "Packing resource archive ${A_OUTPUT}"
    VERBATIM)
  if(A_TARGET)
    add_custom_target(${A_TARGET} ALL DEPENDS "${out}")
  endif()
endfunction()
