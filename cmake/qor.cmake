# Project-wide compile flags and helpers for libraries, tests, benchmarks
# and fuzz targets.

add_library(qor_flags INTERFACE)
target_compile_options(qor_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra>)
if(QOR_SANITIZE)
  target_compile_options(qor_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined>)
  target_link_options(qor_flags INTERFACE -fsanitize=address,undefined)
endif()

# In a fuzz build every library is instrumented for coverage, so that the
# fuzzer is guided by the code under test and not only by its entry point.
if(QOR_FUZZ)
  target_compile_options(qor_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer>)
  target_link_options(qor_flags INTERFACE -fsanitize=address,undefined)
endif()

# libstdc++ 12 declares std::expected only when the compiler reports full
# C++20 concepts. Clang 16 to 18 implement the part it needs (conditionally
# trivial special members, P0848) but still report the older value; clang 14
# lacks it, so the fuzz build needs clang 16 or later.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  target_compile_options(qor_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts -D__cpp_concepts=202002L>)
endif()

# qor_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with public headers under include/qor/<lib>/.
function(qor_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC qor_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE qor_flags ${ARG_DEPS})
  endif()
endfunction()

# qor_tests(<target> SOURCES ... DEPS ...)
# A GoogleTest program whose cases ctest discovers one by one.
function(qor_tests target)
  if(NOT QOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS} GTest::gmock_main)
  target_compile_definitions(${target} PRIVATE
    QOR_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# qor_benchmark(<target> SOURCES ... DEPS ...)
# A Google Benchmark program; never run by ctest.
function(qor_benchmark target)
  if(NOT QOR_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# qor_fuzzer(<target> SOURCES ... DEPS ...)
# A libFuzzer target, built only with -DQOR_FUZZ=ON and clang.
function(qor_fuzzer target)
  if(NOT QOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS})
endfunction()
