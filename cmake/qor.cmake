# Project-wide compile flags and helpers for libraries, tests, benchmarks
# and fuzz targets.

add_library(qor_flags INTERFACE)
target_compile_options(qor_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra>)
# g++ 12's optimiser warns inside the standard library's own inlined code
# where nothing is wrong: moves of std::optional<std::string> and reads of
# std::optional<int> as "maybe uninitialized", std::string assignment as an
# overlapping copy, std::vector comparison as an oversized read, and an Asio
# coroutine frame freed by the frame's own operator delete as a mismatched
# new and delete. Later compilers do not; the unoptimised test build keeps
# every warning.
target_compile_options(qor_flags INTERFACE
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>:-Wno-maybe-uninitialized;-Wno-restrict;-Wno-stringop-overread;-Wno-mismatched-new-delete>)
# g++ collects its own garbage each time its heap has grown by a third, from
# a few MiB on: a tenth of a heavy file's compile, and a fifth of some
# (Asio coroutines, GoogleTest and the engine's headers in one unity batch).
# Collecting only past 1 GiB, and then when the heap has doubled, saves that
# for more memory (the largest batch 2.8 to 3.1 GiB, middling ones about a
# third more). The objects are the same.
set(_qor_gc --param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
target_compile_options(qor_flags INTERFACE
  "$<$<COMPILE_LANG_AND_ID:CXX,GNU>:${_qor_gc}>" "$<$<COMPILE_LANG_AND_ID:C,GNU>:${_qor_gc}>")
if(QOR_SANITIZE)
  target_compile_options(qor_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -fsanitize-recover=vptr>)
  target_link_options(qor_flags INTERFACE -fsanitize=address,undefined)
endif()
# What every test runs with. The vptr check alone is recoverable, so that a
# report can be weighed against cmake/tests/ubsan.supp (an unrecoverable one
# can never be suppressed); halt_on_error keeps every report it does not
# silence fatal, as all the other checks are.
set(QOR_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tests/ubsan.supp")
if(QOR_TSAN)
  if(QOR_SANITIZE)
    message(FATAL_ERROR "QOR_TSAN and QOR_SANITIZE cannot be combined: build them in separate trees")
  endif()
  # g++ 12 warns in every translation unit that includes <atomic> that
  # TSan does not model stand-alone fences, and (optimising, with TSan's
  # instrumentation) that an optional moved through Asio's parallel_group
  # may be used uninitialised (a false report the -O0 ASan build never
  # reaches).
  target_compile_options(qor_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -Wno-maybe-uninitialized>)
  target_link_options(qor_flags INTERFACE -fsanitize=thread)
endif()

# In a fuzz build every library is instrumented for coverage, so that the
# fuzzer is guided by the code under test and not only by its entry point.
if(QOR_FUZZ)
  target_compile_options(qor_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX,C>:-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer>)
  target_link_options(qor_flags INTERFACE -fsanitize=address,undefined)
endif()

# In a unity batch each file is included into one generated source, so
# GCC takes it for a header and reports types of anonymous namespaces used
# in it (coroutine frames, lambdas) as it would in a real header.
if(QOR_UNITY)
  target_compile_options(qor_flags INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endif()

# Every public header of our own libraries compiled alone, one generated
# source each (the all_verify_interface_header_sets target, from the header
# sets qor_library declares), so that a header which compiles only after
# another file's includes or aliases, as in a unity batch, is found.
option(QOR_HEADER_CHECK "Make the target that compiles each public header alone" OFF)
if(QOR_HEADER_CHECK)
  set(CMAKE_VERIFY_INTERFACE_HEADER_SETS ON)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/unity-skip.cmake)

# Marks the files of QOR_UNITY_SKIP among the given sources (relative to the
# current folder) to be compiled alone in a unity build.
function(qor_unity_skips)
  if(NOT QOR_UNITY)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    if(rel IN_LIST QOR_UNITY_SKIP)
      set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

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

# Tiers, bottom to top. A library names its tier and may link qor libraries
# of its own tier and below; tests, benchmarks and fuzz targets take the tier
# of their folder's library and may also link qor_testkit. core/README.md maps
# every library to its tier.
set(QOR_TIERS base platform domain service roles state routes app)

function(_qor_tier_rank tier out)
  list(FIND QOR_TIERS "${tier}" _rank)
  set(${out} ${_rank} PARENT_SCOPE)
endfunction()

# qor_library(<target> TIER <tier> SOURCES ... [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library (shared with QOR_SHARED_LIBS) with public headers under
# include/qor/<lib>/ (HEADERS, relative to include/, where the folder holds
# several libraries); without sources, a header-only one. The folder's tests, benchmarks and fuzz targets
# take its tier.
#
# OPTIMISED marks pure computation that tests and engines under test run at
# volume (image coding, place geometry, the bundled place data's parse): its
# own sources are compiled with -O2 in the unoptimised sanitizer build too,
# still instrumented, so a test's processor time goes to what it checks. Such
# a shared library binds calls to functions it defines to its own copies:
# otherwise an inline function it shares with other libraries (the JSON
# parser's) runs the first unoptimised copy the loader finds.
function(qor_library target)
  cmake_parse_arguments(ARG "TEST_ONLY;OPTIMISED" "TIER" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  _qor_tier_rank("${ARG_TIER}" _rank)
  if(_rank LESS 0)
    list(JOIN QOR_TIERS ", " _order)
    message(FATAL_ERROR
      "qor_library(${target}): TIER must be one of: ${_order} (got '${ARG_TIER}')")
  endif()
  if(ARG_SOURCES)
    qor_unity_skips(${ARG_SOURCES})
    if(QOR_SHARED_LIBS)
      add_library(${target} SHARED ${ARG_SOURCES})
    else()
      add_library(${target} STATIC ${ARG_SOURCES})
    endif()
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC qor_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(ARG_OPTIMISED)
      target_compile_options(${target} PRIVATE
        "$<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX,C>>:-O2>"
        "$<$<AND:$<CONFIG:Debug>,$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-maybe-uninitialized;-Wno-restrict;-Wno-stringop-overread;-Wno-mismatched-new-delete>")
      if(QOR_SHARED_LIBS)
        target_link_options(${target} PRIVATE "$<$<CONFIG:Debug>:LINKER:-Bsymbolic-functions>")
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE qor_flags ${ARG_DEPS})
  endif()
  # The public headers are the library's header set, so that the header
  # check (QOR_HEADER_CHECK) compiles each of them alone. A folder that
  # holds several libraries names each one's headers (HEADERS, under
  # include/); otherwise they are all of include/.
  if(ARG_HEADERS)
    list(TRANSFORM ARG_HEADERS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/include/" OUTPUT_VARIABLE _headers)
  else()
    file(GLOB_RECURSE _headers CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp" "${CMAKE_CURRENT_SOURCE_DIR}/include/*.h")
  endif()
  if(_headers)
    if(ARG_SOURCES)
      set(_scope PUBLIC)
    else()
      set(_scope INTERFACE)
    endif()
    target_sources(${target} ${_scope} FILE_SET HEADERS
                   BASE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include FILES ${_headers})
  endif()
  set_target_properties(${target} PROPERTIES QOR_TIER ${ARG_TIER} QOR_TEST_ONLY ${ARG_TEST_ONLY})
  set_property(GLOBAL APPEND PROPERTY QOR_TIERED_TARGETS ${target})
  get_directory_property(_dir_tier QOR_TIER)
  if(_dir_tier AND NOT _dir_tier STREQUAL ARG_TIER)
    message(FATAL_ERROR
      "qor_library(${target}): tier ${ARG_TIER}, but this folder already holds a library of tier ${_dir_tier}")
  endif()
  set_directory_properties(PROPERTIES QOR_TIER ${ARG_TIER})
endfunction()

# qor_test_support(<target> [TIER <tier>] [DEPS ...])
# The helpers a module's tests share with the tests and benchmarks of other
# modules: a header-only target over the folder's tests/support/, named
# qor_<area>_<module>_test_support, that only tests, benchmarks, fuzz
# targets and other test-only targets may link. It takes its folder's tier
# unless given one, and stays out of the library map.
function(qor_test_support target)
  if(NOT QOR_TESTS AND NOT QOR_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIER" "DEPS" ${ARGN})
  set(tier "${ARG_TIER}")
  if(NOT tier)
    get_directory_property(tier QOR_TIER)
  endif()
  _qor_tier_rank("${tier}" _rank)
  if(_rank LESS 0)
    message(FATAL_ERROR
      "qor_test_support(${target}): no tier; define the folder's library with qor_library(... TIER ...) first, or pass TIER")
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  target_link_libraries(${target} INTERFACE qor_flags ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES QOR_TIER ${tier} QOR_TEST_ONLY ON QOR_TEST_SUPPORT ON)
  set_property(GLOBAL APPEND PROPERTY QOR_TIERED_TARGETS ${target})
endfunction()

# qor_tiered_program(<target> [<tier>])
# Puts a program made with add_executable under the tier check, as
# qor_tests, qor_benchmark and qor_fuzzer do: it takes its folder's tier, or
# <tier> if given.
function(qor_tiered_program target)
  set(tier "")
  if(ARGC GREATER 1)
    set(tier "${ARGV1}")
  endif()
  if(NOT tier)
    get_directory_property(tier QOR_TIER)
  endif()
  _qor_tier_rank("${tier}" _rank)
  if(_rank LESS 0)
    message(FATAL_ERROR
      "${target}: no tier; define the folder's library with qor_library(... TIER ...) first, or pass TIER")
  endif()
  set_target_properties(${target} PROPERTIES QOR_TIER ${tier} QOR_PROGRAM ON)
  set_property(GLOBAL APPEND PROPERTY QOR_TIERED_TARGETS ${target})
endfunction()

# The qor targets that <target> links directly, in every scope.
function(_qor_direct_links target out)
  get_target_property(_type ${target} TYPE)
  set(_items)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_items ${target} LINK_LIBRARIES)
  endif()
  get_target_property(_iface ${target} INTERFACE_LINK_LIBRARIES)
  set(_found)
  foreach(_item IN LISTS _items _iface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _item "${_item}")
    if(_item AND TARGET ${_item})
      get_target_property(_tier ${_item} QOR_TIER)
      if(_tier)
        list(APPEND _found ${_item})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _found)
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# Runs once every folder is read (targets are defined in folder order, and a
# library may link one defined later). Stops the configure on the first
# upward link, and writes the map that scripts/tiers compares with
# core/README.md and with cmake --graphviz.
function(_qor_check_tiers)
  get_property(_targets GLOBAL PROPERTY QOR_TIERED_TARGETS)
  set(_map "")
  set(_errors "")
  foreach(_t IN LISTS _targets)
    get_target_property(_tier ${_t} QOR_TIER)
    get_target_property(_program ${_t} QOR_PROGRAM)
    get_target_property(_test_only ${_t} QOR_TEST_ONLY)
    get_target_property(_support ${_t} QOR_TEST_SUPPORT)
    _qor_tier_rank(${_tier} _rank)
    if(NOT _program AND NOT _support)
      string(APPEND _map "${_t} ${_tier}\n")
    endif()
    _qor_direct_links(${_t} _deps)
    foreach(_d IN LISTS _deps)
      get_target_property(_dtier ${_d} QOR_TIER)
      get_target_property(_dtest ${_d} QOR_TEST_ONLY)
      _qor_tier_rank(${_dtier} _drank)
      if(_dtest)
        if(NOT _program AND NOT _test_only)
          string(APPEND _errors
            "  library ${_t} (tier ${_tier}) links ${_d}, which only tests and benchmarks may link\n")
        endif()
      elseif(_drank GREATER _rank)
        if(_program)
          set(_what "program")
        else()
          set(_what "library")
        endif()
        string(APPEND _errors
          "  ${_what} ${_t} (tier ${_tier}) links ${_d} (tier ${_dtier}), a higher tier\n")
      endif()
    endforeach()
  endforeach()
  if(_errors)
    list(JOIN QOR_TIERS ", " _order)
    message(FATAL_ERROR
      "Upward links between tiers (${_order}, bottom to top); a target may link "
      "only its own tier and below:\n${_errors}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/qor-tiers.txt "${_map}")
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _qor_check_tiers)

# qor_tests(<target> SOURCES ... DEPS ... [TIER <tier>] [RESOURCE_LOCK <name>]
#           [TIMEOUT <seconds>] [PROCESSORS <n>] [CASES_APART] [GROUP <program>]
#           [FIXTURES_REQUIRED <fixture>])
# A GoogleTest program; ctest runs each of its test suites as one test, all
# the suite's cases in one process. With RESOURCE_LOCK, no two suites holding
# that lock (of any program) run at once: for tests that need fixed ports.
# TIMEOUT (600 unless given) is what each case may take. PROCESSORS is what
# one case keeps busy (a display, a window manager, a web view and an engine
# are more than one), so that `ctest -j` does not start more of them than the
# machine runs. With CASES_APART, each case is a test and a process of its
# own: for programs whose cases share what one case at a time may use (a
# display, a session bus, GTK), set up once a process. ALONE names suites
# that run in a process of their own however quick they are: for suites
# that need what an earlier suite of the same process would have set up for
# good (the process-wide log). FIXTURES_REQUIRED names a ctest fixture every
# case needs: tests that set it up and clean it up (one that survives a
# killed case's leftovers).
#
# With GROUP, the cases run in the program <program>, shared with the other
# modules of one library that name it, and <target> is an interface target
# that carries this module's test files, links and settings into it (a folder
# adds to it with INTERFACE, not PRIVATE). Every compiled file parses and
# instantiates the same heavy headers again, so a few unity batches of many
# modules' tests cost far less than a program per module. Each suite still
# runs in a process of its own. A group's cases take the default time limit
# and no lock: a module that needs either keeps a program of its own.
#
# Test files find the checkout's files (a module's data folder, a script)
# at run time, from qor_testing::source_dir() (see qor_test_paths below).
function(qor_tests target)
  if(NOT QOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CASES_APART" "TIER;RESOURCE_LOCK;TIMEOUT;PROCESSORS;GROUP;FIXTURES_REQUIRED"
                        "SOURCES;DEPS;ALONE" ${ARGN})
  if(ARG_GROUP)
    if(ARG_RESOURCE_LOCK OR ARG_TIMEOUT OR ARG_PROCESSORS OR ARG_CASES_APART OR ARG_ALONE
       OR ARG_FIXTURES_REQUIRED)
      message(FATAL_ERROR
        "qor_tests(${target}): a GROUP member takes no RESOURCE_LOCK, TIMEOUT, PROCESSORS, CASES_APART, ALONE or FIXTURES_REQUIRED")
    endif()
    _qor_test_group_member(${target} ${ARG_GROUP} "${ARG_TIER}" "${ARG_SOURCES}" "${ARG_DEPS}")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  qor_unity_skips(${ARG_SOURCES})
  add_executable(${target} ${ARG_SOURCES})
  qor_tiered_program(${target} ${ARG_TIER})
  target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS} qor_gtest_main)
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_PROCESSORS)
    list(APPEND _lock PROCESSORS ${ARG_PROCESSORS})
  endif()
  if(ARG_FIXTURES_REQUIRED)
    list(APPEND _lock FIXTURES_REQUIRED ${ARG_FIXTURES_REQUIRED})
  endif()
  _qor_gtest_suites(${target} ${ARG_TIMEOUT} ${ARG_CASES_APART} "${ARG_ALONE}" ${_lock})
endfunction()

# Registers the suites of the GoogleTest program <target> with ctest once it
# is linked (see cmake/gtest/suites.cmake): a suite that took a minute or
# more by cmake/tests/slow-tests.txt alone, named <suite>:<target>, the
# others several to a test, named <suite>+<suite>...:<target>, each run with
# QOR_TEST_ENV; or, with <by_case> true,
# each case, named <suite>.<case>:<target>. <alone> lists the suites that
# are a test of their own as the slow ones are. <timeout> is what one case may
# take; further arguments are ctest properties every test takes.
function(_qor_gtest_suites target timeout by_case alone)
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  # One argument of the command line: a list would be split into several.
  string(REPLACE ";" "," alone "${alone}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${_base}_suites.cmake"
    COMMAND "${CMAKE_COMMAND}"
            -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "TEST_PROGRAM=${target}"
            -D "CTEST_FILE=${_base}_suites.cmake"
            -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "TEST_TIMEOUT=${timeout}"
            -D "TEST_BY_CASE=${by_case}"
            -D "TEST_ALONE=${alone}"
            -D "TEST_PROPERTIES=${ARGN}"
            -D "TEST_ENVIRONMENT=${QOR_TEST_ENV}"
            -D "COST_FILE=${PROJECT_SOURCE_DIR}/cmake/tests/slow-tests.txt"
            -D "DISCOVERY_TIMEOUT=120"
            -P "${QOR_CMAKE_DIR}/gtest/suites.cmake"
    VERBATIM)
  file(WRITE "${_base}_suites_include.cmake"
    "if(EXISTS \"${_base}_suites.cmake\")\n"
    "  include(\"${_base}_suites.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_suites_include.cmake")
endfunction()

function(_qor_test_group_member target group tier sources deps)
  set(_abs)
  foreach(src IN LISTS sources)
    get_filename_component(a "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND _abs "${a}")
  endforeach()
  add_library(${target} INTERFACE)
  target_sources(${target} INTERFACE ${_abs})
  target_link_libraries(${target} INTERFACE ${deps})
  # The member keeps its folder's tier check; the program only gathers them.
  qor_tiered_program(${target} ${tier})
  if(NOT TARGET ${group})
    add_executable(${group})
    target_link_libraries(${group} PRIVATE qor_flags qor_gtest_main)
    _qor_gtest_suites(${group} 600 OFF "")
  endif()
  target_link_libraries(${group} PRIVATE ${target})
  if(QOR_UNITY)
    foreach(a IN LISTS _abs)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${a}")
      if(rel IN_LIST QOR_UNITY_SKIP)
        set_source_files_properties("${a}" TARGET_DIRECTORY ${group}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# qor_benchmark(<target> SOURCES ... DEPS ... [TIER <tier>])
# A Google Benchmark program; never run by ctest.
function(qor_benchmark target)
  if(NOT QOR_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIER" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  qor_tiered_program(${target} ${ARG_TIER})
  target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

set(QOR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The main of the GoogleTest programs (see cmake/gtest/main.cpp), the paths
# they read at run time (cmake/gtest/include/qor/testing/paths.hpp), and the
# rerun of a case that forks in a process of its own (qor/testing/alone.hpp).
if(QOR_TESTS)
  add_library(qor_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/gtest/main.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/gtest/paths.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/gtest/alone.cpp)
  target_include_directories(qor_gtest_main PUBLIC ${CMAKE_CURRENT_LIST_DIR}/gtest/include)
  target_link_libraries(qor_gtest_main PUBLIC qor_flags GTest::gmock qor_test_file_names)
endif()

# Every assertion of a test (and every assert of a fuzz target) writes its
# file's name through __FILE__, which is the absolute path the compiler was
# given; relative to the checkout, the text a test object is made from is
# the same in every clone, and the compiler cache can serve it.
if(QOR_TESTS)
  add_library(qor_test_file_names INTERFACE)
  target_compile_options(qor_test_file_names INTERFACE
    $<$<COMPILE_LANGUAGE:CXX,C>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>)
endif()

# qor_test_paths(<NAME> <path> [<NAME> <path> ...])
# Paths a test program reads at run time by name (qor_testing::path): a data
# file or script of the checkout, a program of the build ($<TARGET_FILE:…>
# is allowed). They go into qor-test-paths.txt at the top of the build tree,
# never into a compiled file: an absolute path compiled in makes every
# clone's test objects differ, and the compiler cache could serve none.
function(qor_test_paths)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "qor_test_paths: give pairs of a name and a path")
  endif()
  while(args)
    list(POP_FRONT args name value)
    set_property(GLOBAL APPEND PROPERTY QOR_TEST_PATHS "${name}=${value}")
  endwhile()
endfunction()

# Writes qor-test-paths.txt once every folder has named its paths; the
# checkout's and the build tree's top folders are always in it.
function(qor_write_test_paths)
  get_property(paths GLOBAL PROPERTY QOR_TEST_PATHS)
  list(PREPEND paths "QOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QOR_BINARY_DIR=${PROJECT_BINARY_DIR}")
  list(JOIN paths "\n" text)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/qor-test-paths.txt" CONTENT "${text}\n")
endfunction()

# The driver that stands in for libFuzzer in a test build.
if(QOR_TESTS AND NOT QOR_FUZZ)
  add_library(qor_fuzz_replay STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay.cpp)
  target_link_libraries(qor_fuzz_replay PRIVATE qor_flags PUBLIC qor_test_file_names)
endif()

# qor_fuzzer(fuzz_<name> SOURCES ... DEPS ... [TIER <tier>])
# A libFuzzer target. With -DQOR_FUZZ=ON (clang) it is the fuzzer itself;
# in a test build it is linked with a small driver instead, and ctest runs
# its entry on every file of fuzz/seeds/<name>/ and fuzz/crashes/<name>/,
# so that the seeds keep working and a crash once found stays fixed.
function(qor_fuzzer target)
  cmake_parse_arguments(ARG "" "TIER" "SOURCES;DEPS" ${ARGN})
  if(NOT target MATCHES "^fuzz_(.+)$")
    message(FATAL_ERROR "qor_fuzzer(${target}): fuzz targets are named fuzz_<name>")
  endif()
  set(name ${CMAKE_MATCH_1})
  if(QOR_FUZZ)
    add_executable(${target} ${ARG_SOURCES})
    qor_tiered_program(${target} ${ARG_TIER})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS})
    return()
  endif()
  if(NOT QOR_TESTS)
    return()
  endif()
  # The same target name as in the fuzz build, so that a folder's own
  # settings for it (if(TARGET fuzz_<name>) ...) apply to both.
  add_executable(${target} ${ARG_SOURCES})
  qor_tiered_program(${target} ${ARG_TIER})
  target_link_libraries(${target} PRIVATE qor_flags ${ARG_DEPS} qor_fuzz_replay)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  add_test(NAME Fuzz.${name}
           COMMAND ${target} ${dir}/seeds/${name} ${dir}/crashes/${name})
  set_tests_properties(Fuzz.${name} PROPERTIES
    TIMEOUT 120 LABELS fuzz
    ENVIRONMENT "${QOR_TEST_ENV}")
endfunction()
