#!/usr/bin/env bash
# Runs scripts/names on the tiny tree beside this file: it must fail with
# exactly the problems of expected.txt (one of each rule, a malformed and a
# stale exception, and nothing for the allow-listed namespace, the forward
# declaration or the test-only library's doubles). The tree without its till
# and its README must pass.
#   check.sh <python3> <scripts/names>
set -uo pipefail
python="$1"
names="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0

"$python" "$names" --root "$here/tree" >"$work/got.txt"
rc=$?
if [[ $rc -ne 1 ]]; then
  echo "the tree: expected exit 1, got $rc"; failed=1
fi
if ! diff -u "$here/expected.txt" "$work/got.txt"; then
  echo "the tree: the problems differ from expected.txt"; failed=1
fi

mkdir -p "$work/sound/core/shop"
cp -r "$here/tree/core/shop/cart" "$here/tree/core/shop/mock" "$work/sound/core/shop/"
if ! "$python" "$names" --root "$work/sound" >"$work/sound.txt"; then
  echo "the sound tree: expected exit 0"; cat "$work/sound.txt"; failed=1
fi
grep -qx "2 libraries in 2 folders checked, 0 exception(s); 0 problem(s)" "$work/sound.txt" ||
  { echo "the sound tree: unexpected summary"; cat "$work/sound.txt"; failed=1; }
exit $failed
