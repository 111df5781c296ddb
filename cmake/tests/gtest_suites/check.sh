#!/usr/bin/env bash
# How ctest meets a GoogleTest program: the suites the discovery writes, one
# test each with its cases' added time limits (or each case, for a program
# whose cases run apart), and the exit codes of the programs' main: 77
# (ctest's skip) only when every case skipped.
set -euo pipefail
program="$1"
script="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

cmake -D "TEST_EXECUTABLE=$program" -D TEST_PROGRAM=cases -D "CTEST_FILE=$out/suites.cmake" \
  -D "TEST_WORKING_DIR=$out" -D TEST_TIMEOUT=100 -D "TEST_ENVIRONMENT=A=1;B=2" \
  -D "TEST_PROPERTIES=PROCESSORS;2" -D DISCOVERY_TIMEOUT=60 -P "$script"

fail=0
expect_line() {
  if ! grep -qF -- "$1" "$out/suites.cmake"; then
    echo "missing from the written tests: $1"
    fail=1
  fi
}
for suite in AllSkip SkipAndPass SkipAndFail Few/Param Typed/0 Typed/1; do
  expect_line "add_test([==[$suite:cases]==] [==[$program]==] [==[--gtest_filter=$suite.*]==])"
done
expect_line "set_tests_properties([==[AllSkip:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 200 SKIP_RETURN_CODE 77 ENVIRONMENT [==[A=1;B=2]==] [==[PROCESSORS]==] [==[2]==])"
expect_line "[==[Typed/0:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 100 "
tests="$(grep -c '^add_test' "$out/suites.cmake")"
if [[ $tests != 6 ]]; then
  echo "written tests: $tests, expected 6"
  fail=1
fi

# Case by case: one test each, with the case's own time limit.
cmake -D "TEST_EXECUTABLE=$program" -D TEST_PROGRAM=cases -D "CTEST_FILE=$out/suites.cmake" \
  -D "TEST_WORKING_DIR=$out" -D TEST_TIMEOUT=100 -D "TEST_ENVIRONMENT=A=1;B=2" -D TEST_BY_CASE=TRUE \
  -D "TEST_PROPERTIES=PROCESSORS;2" -D DISCOVERY_TIMEOUT=60 -P "$script"
for case in AllSkip.One AllSkip.Two SkipAndFail.FailsWhenAsked Few/Param.Holds/0 Few/Param.Holds/1 Typed/1.Holds; do
  expect_line "add_test([==[$case:cases]==] [==[$program]==] [==[--gtest_filter=$case]==])"
done
expect_line "set_tests_properties([==[AllSkip.One:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 100 "
tests="$(grep -c '^add_test' "$out/suites.cmake")"
if [[ $tests != 10 ]]; then
  echo "written tests case by case: $tests, expected 10"
  fail=1
fi

expect_code() {
  local want="$1" filter="$2" got=0
  shift 2
  env "$@" "$program" "--gtest_filter=$filter" >"$out/run.log" 2>&1 || got=$?
  if [[ $got != "$want" ]]; then
    echo "$filter ($*): exit $got, expected $want"
    cat "$out/run.log"
    fail=1
  fi
}
expect_code 77 'AllSkip.*'
expect_code 0 'SkipAndPass.*'
expect_code 0 'SkipAndFail.*'
expect_code 1 'SkipAndFail.*' QOR_CHECK_FAIL=1
expect_code 1 'SkipAndFail.*:AllSkip.*' QOR_CHECK_FAIL=1
expect_code 0 'Few/Param.*:Typed/*'
exit "$fail"
