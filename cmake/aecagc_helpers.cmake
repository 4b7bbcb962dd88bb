# aecagc_gtest(NAME name SOURCES src... LIBS lib...)
# One GoogleTest binary, registered as one CTest test. Under a cross build CTest runs it
# through CMAKE_CROSSCOMPILING_EMULATOR.
function(aecagc_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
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
