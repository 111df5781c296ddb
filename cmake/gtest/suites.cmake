# Run after a GoogleTest program is linked (cmake -P): lists its cases and
# writes one ctest test per test suite, which runs that suite's cases in one
# process. A sanitized program linking the engine's libraries takes up to a
# second to start (loading some two hundred shared libraries and the
# sanitizers' set-up and leak check); started once per case, that was a
# third of the whole test run's processor time.
#
# A program whose cases share what only one case at a time may use (a
# display, a session bus and its names, GTK, set up once a process) runs
# each case in a process of its own instead, with TEST_BY_CASE.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_PROGRAM (the target's name), CTEST_FILE,
# TEST_WORKING_DIR, TEST_TIMEOUT (what one case may take), TEST_ENVIRONMENT
# (the variables each suite runs with), TEST_PROPERTIES (further ctest
# properties of single values, as set_tests_properties takes them) and
# DISCOVERY_TIMEOUT.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR
    "${TEST_PROGRAM}: listing its tests failed (${result}):\n${listing}\n${errors}")
endif()

# A suite line starts in the first column and ends with a dot, a type
# parameter's comment after it; its cases follow, indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$" AND DEFINED suite)
    list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "${TEST_PROGRAM}: unexpected line in its list of tests: ${line}")
  endif()
endforeach()

# The environment is one property of many values: one bracketed argument
# keeps every variable (an argument each would make all but the first into
# property names of their own).
set(props " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==]")
foreach(p IN LISTS TEST_PROPERTIES)
  string(APPEND props " [==[${p}]==]")
endforeach()

set(script "")
if(TEST_BY_CASE)
  foreach(suite IN LISTS suites)
    foreach(case IN LISTS cases_${suite})
      set(name "${suite}.${case}:${TEST_PROGRAM}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.${case}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
        " TIMEOUT ${TEST_TIMEOUT} SKIP_RETURN_CODE 77${props})\n")
    endforeach()
  endforeach()
else()
  foreach(suite IN LISTS suites)
    # Named after the program too: several programs hold suites of one name.
    set(name "${suite}:${TEST_PROGRAM}")
    # Each case keeps the time it had alone, up to half an hour for a suite,
    # so that a suite of many cases is not cut short by their sum and a hung
    # case still fails well within CI's time.
    list(LENGTH cases_${suite} cases)
    math(EXPR timeout "${TEST_TIMEOUT} * ${cases}")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
    if(timeout LESS ${TEST_TIMEOUT})
      set(timeout ${TEST_TIMEOUT})
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} SKIP_RETURN_CODE 77${props})\n")
  endforeach()
endif()
file(WRITE "${CTEST_FILE}" "${script}")
