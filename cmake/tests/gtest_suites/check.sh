#!/usr/bin/env bash
# How ctest meets a GoogleTest program: the suites the discovery writes, one
# test each with its cases' added time limits, or the quick ones several to a
# test by what they took before (or each case, for a program whose cases run
# apart; or a suite named to run alone), and the exit codes of the programs' main: 77 (ctest's skip) only
# when every case skipped.
set -euo pipefail
program="$1"
script="$2"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

discover() { # extra -D arguments
  cmake -D "TEST_EXECUTABLE=$program" -D TEST_PROGRAM=cases -D "CTEST_FILE=$out/suites.cmake" \
    -D "TEST_WORKING_DIR=$out" -D TEST_TIMEOUT=100 -D "TEST_ENVIRONMENT=A=1;B=2" \
    -D DISCOVERY_TIMEOUT=60 "$@" -P "$script"
}

fail=0
expect_count() { # tests what
  local got
  got="$(grep -c '^add_test' "$out/suites.cmake")"
  if [[ $got != "$1" ]]; then
    echo "$2: $got tests written, expected $1"
    fail=1
  fi
}
expect_line() {
  if ! grep -qF -- "$1" "$out/suites.cmake"; then
    echo "missing from the written tests: $1"
    fail=1
  fi
}
# Every suite taking a second or more (a suite without a time takes one):
# each alone.
discover -D "TEST_PROPERTIES=PROCESSORS;2" -D BATCH_SECONDS=1

for suite in AllSkip SkipAndPass SkipAndFail Few/Param Typed/0 Typed/1; do
  expect_line "add_test([==[$suite:cases]==] [==[$program]==] [==[--gtest_filter=$suite.*]==])"
done
expect_line "set_tests_properties([==[AllSkip:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 200 COST 1.000 SKIP_RETURN_CODE 77 ENVIRONMENT [==[A=1;B=2]==] [==[PROCESSORS]==] [==[2]==])"
expect_line "[==[Typed/0:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 100 "
expect_count 6 "written tests"

# By what the suites took (the cost file holds other programs' suites too,
# and a suite of the same name in another program is not this one's): the
# quick ones gathered in the order listed up to the ten seconds given, a slow
# one alone between them.
cat >"$out/cost.txt" <<'COSTS'
AllSkip:cases 3 4.25
SkipAndPass:cases 1 4
SkipAndFail:cases 2 30.5
Typed/0:cases 1 1.5
Typed/1:other 1 30
COSTS
discover -D "COST_FILE=$out/cost.txt" -D BATCH_SECONDS=10
expect_line "add_test([==[SkipAndFail:cases]==] [==[$program]==] [==[--gtest_filter=SkipAndFail.*]==])"
expect_line "add_test([==[AllSkip+SkipAndPass+Typed/0:cases]==] [==[$program]==] [==[--gtest_filter=AllSkip.*:SkipAndPass.*:Typed/0.*]==])"
expect_line "add_test([==[Typed/1+Few/Param:cases]==] [==[$program]==] [==[--gtest_filter=Typed/1.*:Few/Param.*]==])"
expect_line "set_tests_properties([==[AllSkip+SkipAndPass+Typed/0:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 500 COST 9.750 SKIP_RETURN_CODE 77 "
expect_line "set_tests_properties([==[SkipAndFail:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 200 COST 30.500 "
expect_line "set_tests_properties([==[Typed/1+Few/Param:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 300 COST 2.000 "
expect_count 3 "written tests by their times"

# Suites named to run alone are a test each however quick they were, the
# others gathered around them as before; a name that is no suite of the
# program stops the discovery.
discover -D "COST_FILE=$out/cost.txt" -D BATCH_SECONDS=10 -D TEST_ALONE=SkipAndPass,Few/Param
expect_line "add_test([==[SkipAndPass:cases]==] [==[$program]==] [==[--gtest_filter=SkipAndPass.*]==])"
expect_line "add_test([==[Few/Param:cases]==] [==[$program]==] [==[--gtest_filter=Few/Param.*]==])"
expect_line "add_test([==[AllSkip+Typed/0+Typed/1:cases]==] [==[$program]==] [==[--gtest_filter=AllSkip.*:Typed/0.*:Typed/1.*]==])"
expect_line "set_tests_properties([==[SkipAndPass:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 200 COST 4.000 "
expect_count 4 "written tests with suites alone"
if discover -D TEST_ALONE=SkipAndPass,NoSuchSuite >"$out/alone.log" 2>&1; then
  echo "a suite to run alone that the program does not have was not refused"
  fail=1
elif ! grep -q "NoSuchSuite" "$out/alone.log" || [[ -e $out/suites.cmake ]]; then
  echo "the refusal of an unknown suite to run alone does not name it or leaves tests written"
  cat "$out/alone.log"
  fail=1
fi

# Case by case: one test each, with the case's own time limit.
discover -D TEST_BY_CASE=TRUE -D "TEST_PROPERTIES=PROCESSORS;2"
for case in AllSkip.One AllSkip.Two SkipAndFail.FailsWhenAsked Few/Param.Holds/0 Few/Param.Holds/1 Typed/1.Holds; do
  expect_line "add_test([==[$case:cases]==] [==[$program]==] [==[--gtest_filter=$case]==])"
done
expect_line "set_tests_properties([==[AllSkip.One:cases]==] PROPERTIES WORKING_DIRECTORY [==[$out]==] TIMEOUT 100 "
expect_count 10 "written tests case by case"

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
