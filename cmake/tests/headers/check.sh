#!/usr/bin/env bash
# Builds the tiny tree's header check once per case: the sound tree passes,
# and each faulty header fails it with the compiler naming that header.
set -uo pipefail
# The compiler's messages in plain ASCII quotes, whatever the locale.
export LC_ALL=C
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

run() { # <case> <expect: ok|fail> [pattern...]
  local name="$1" expect="$2"
  shift 2
  local out="$work/$name.log" got=ok
  if ! cmake -S "$here" -B "$work/$name" -G Ninja -DCASE="${name#sound}" >"$out" 2>&1; then
    echo "case '$name': the configure failed"; cat "$out"; failed=1; return
  fi
  cmake --build "$work/$name" --target all all_verify_interface_header_sets >>"$out" 2>&1 || got=fail
  if [[ "$got" != "$expect" ]]; then
    echo "case '$name': expected $expect, got $got"; cat "$out"; failed=1; return
  fi
  for pattern in "$@"; do
    if ! grep -qF -- "$pattern" "$out"; then
      echo "case '$name': output lacks '$pattern'"; cat "$out"; failed=1
    fi
  done
  echo "case '$name': $got as expected"
}

run sound ok
run missing_alias fail "qor/user/missing_alias.hpp" "'chrono' has not been declared"
run missing_include fail "qor/user/missing_include.hpp" "'Seconds' was not declared"
exit $failed
