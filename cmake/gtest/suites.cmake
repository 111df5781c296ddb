# Run after a GoogleTest program is linked (cmake -P): lists its cases and
# writes one ctest test per test suite, which runs that suite's cases in one
# process. A sanitized program linking the engine's libraries takes up to a
# second to start (loading some two hundred shared libraries and the
# sanitizers' set-up and leak check); started once per case, that was a
# third of the whole test run's processor time.
#
# Started once per suite, that start was still about a tenth of the run's
# processor time (1,003 suites; about a second each in the programs that link
# the engine), so the suites that take less than a minute run several to a
# process (the engine's 177 suites in 14 processes instead of 56 at ten
# seconds, which still spent 50 processor-seconds starting):
# given COST_FILE (ctest's cost data form, what each suite took), a suite
# that took BATCH_SECONDS or more runs alone, named <suite>:<program>, and
# the others are gathered in the order the program lists them until their
# times add up to BATCH_SECONDS, named <suite>+<suite>+...:<program>. A suite
# missing from the file counts as taking a second. Each test's COST is what
# its suites took, so that ctest starts the longest first in a fresh tree.
#
# A suite named in TEST_ALONE (comma-separated) runs alone whatever it took:
# one that needs a process where no earlier suite set up what stays for the
# process's life (the program's log, which starts once).
#
# A program whose cases share what only one case at a time may use (a
# display, a session bus and its names, GTK, set up once a process) runs
# each case in a process of its own instead, with TEST_BY_CASE.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_PROGRAM (the target's name), CTEST_FILE,
# TEST_WORKING_DIR, TEST_TIMEOUT (what one case may take), TEST_ALONE, TEST_ENVIRONMENT
# (the variables each suite runs with), TEST_PROPERTIES (further ctest
# properties of single values, as set_tests_properties takes them),
# DISCOVERY_TIMEOUT, and optionally COST_FILE and BATCH_SECONDS (default 60).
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
  # What each suite took before, in milliseconds (CMake's arithmetic is
  # whole numbers).
  if(NOT BATCH_SECONDS)
    set(BATCH_SECONDS 60)
  endif()
  math(EXPR budget_ms "${BATCH_SECONDS} * 1000")
  if(COST_FILE AND EXISTS "${COST_FILE}")
    file(STRINGS "${COST_FILE}" cost_lines)
    foreach(line IN LISTS cost_lines)
      if(line MATCHES "^([^ ]+):${TEST_PROGRAM} [0-9]+ ([0-9]+)(\\.([0-9]*))?$")
        set(seconds "${CMAKE_MATCH_2}")
        string(SUBSTRING "${CMAKE_MATCH_4}000" 0 3 fraction)
        string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
        math(EXPR "took_${key}" "${seconds} * 1000 + 1${fraction} - 1000")
      endif()
    endforeach()
  endif()

  # One test: the suites of <batch>, their cases counted in <cases> and
  # their times added in <ms>.
  function(write_batch)
    list(JOIN batch "+" joined)
    set(name "${joined}:${TEST_PROGRAM}")
    list(TRANSFORM batch APPEND ".*" OUTPUT_VARIABLE patterns)
    list(JOIN patterns ":" filter)
    # Each case keeps the time it had alone, up to half an hour for a
    # test, so that a test of many cases is not cut short by their sum and
    # a hung case still fails well within CI's time.
    math(EXPR timeout "${TEST_TIMEOUT} * ${cases}")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
    if(timeout LESS ${TEST_TIMEOUT})
      set(timeout ${TEST_TIMEOUT})
    endif()
    math(EXPR cost_s "${ms} / 1000")
    math(EXPR cost_frac "${ms} % 1000 + 1000")
    string(SUBSTRING "${cost_frac}" 1 3 cost_frac)
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} COST ${cost_s}.${cost_frac} SKIP_RETURN_CODE 77${props})\n")
    set(script "${script}" PARENT_SCOPE)
  endfunction()

  string(REPLACE "," ";" alone "${TEST_ALONE}")
  set(batch)
  set(cases 0)
  set(ms 0)
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(took 1000)
    if(DEFINED took_${key})
      set(took ${took_${key}})
    endif()
    list(LENGTH cases_${suite} n)
    if(took GREATER_EQUAL budget_ms OR suite IN_LIST alone)
      # Alone, and the gathered ones keep gathering around it.
      set(held_batch "${batch}")
      set(held_cases ${cases})
      set(held_ms ${ms})
      set(batch "${suite}")
      set(cases ${n})
      set(ms ${took})
      write_batch()
      set(batch "${held_batch}")
      set(cases ${held_cases})
      set(ms ${held_ms})
      continue()
    endif()
    math(EXPR sum "${ms} + ${took}")
    if(batch AND sum GREATER budget_ms)
      write_batch()
      set(batch)
      set(cases 0)
      set(ms 0)
    endif()
    list(APPEND batch "${suite}")
    math(EXPR cases "${cases} + ${n}")
    math(EXPR ms "${ms} + ${took}")
  endforeach()
  if(batch)
    write_batch()
  endif()
  # A suite renamed away from the list would run batched again unnoticed.
  foreach(suite IN LISTS alone)
    if(NOT suite IN_LIST suites)
      file(REMOVE "${CTEST_FILE}")
      message(FATAL_ERROR "${TEST_PROGRAM}: the suite ${suite} it runs alone is not among its tests")
    endif()
  endforeach()
endif()
file(WRITE "${CTEST_FILE}" "${script}")
