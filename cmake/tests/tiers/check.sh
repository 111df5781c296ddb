#!/usr/bin/env bash
# Configures the tiny tree once per case and checks that the sound one
# configures and each wrong link stops the configure with a message naming
# both targets and both tiers.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

run() {  # <case> <expect: ok|fail> [pattern...]
  local name="$1" expect="$2"
  shift 2
  local out="$work/$name.log"
  if cmake -S "$here" -B "$work/$name" -G Ninja -DCASE="$name" >"$out" 2>&1; then
    local got=ok
  else
    local got=fail
  fi
  if [[ "$got" != "$expect" ]]; then
    echo "case '$name': expected $expect, got $got"; cat "$out"; failed=1; return
  fi
  local flat
  flat="$(tr -s ' \n' ' ' <"$out")"
  for pattern in "$@"; do
    if ! grep -qF -- "$pattern" <<<"$flat"; then
      echo "case '$name': output lacks '$pattern'"; cat "$out"; failed=1
    fi
  done
  echo "case '$name': $got as expected"
}

run sound ok
run upward_library fail "library qor_formats (tier base) links qor_record (tier domain)"
run upward_interface fail "library qor_formats_headers (tier base) links qor_record (tier domain)"
run upward_benchmark fail "program qor_formats_bench (tier base) links qor_record (tier domain)"
run library_links_testkit fail "library qor_formats (tier base) links qor_testkit"
run missing_tier fail "qor_library(qor_untiered): TIER must be one of: base, platform, domain, service, roles, state, routes, app"
run bad_tier fail "qor_library(qor_misnamed): TIER must be one of" "(got 'middle')"
grep -qx "qor_record domain" "$work/sound/qor-tiers.txt" || { echo "sound: no tier map"; failed=1; }
exit $failed
