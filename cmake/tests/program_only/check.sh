#!/usr/bin/env bash
# The tree configures as scripts/run configures it, without tests and
# benchmarks: a test-only CMake line that names a test target without
# asking whether it exists fails there and nowhere else.
# Usage: check.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQOR_TESTS=OFF -DQOR_BENCH=OFF -DQOR_UNITY=ON >"$work/log" 2>&1; then
  grep -A6 "CMake Error" "$work/log" >&2 || tail -n 40 "$work/log" >&2
  exit 1
fi
echo "configured without tests"
