#!/usr/bin/env bash
# The tree configures as a subproject of another CMake project: every path
# is taken from the project's own folders, none from the outer project's.
# Usage: check.sh [SOURCE_DIR] (default: the tree this script lies in).
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if grep -rn --include=CMakeLists.txt --include='*.cmake' -e 'CMAKE_SOURCE_DIR' -e 'CMAKE_BINARY_DIR' \
    "$src/CMakeLists.txt" "$src/cmake/qor.cmake" "$src/cmake/deps.cmake" "$src/core" "$src/platform" \
    "$src/desktop" "$src/third_party"; then
  echo "the lines above name the outer project's folders" >&2
  exit 1
fi

mkdir -p "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES C CXX ASM)
add_subdirectory("$src" quorrel)
CMAKE
if ! cmake -S "$work/outer" -B "$work/build" -G Ninja -DQOR_BENCH=OFF >"$work/log" 2>&1; then
  tail -n 40 "$work/log" >&2
  exit 1
fi
test -f "$work/build/quorrel/qor-tiers.txt" || { echo "no tier map in the subproject's build folder" >&2; exit 1; }
echo "configured as a subproject"
