#!/usr/bin/env bash
# Takes away what the package test left when it did not end by itself
# (killed at its time limit, or the run stopped): the program it started,
# by the pid it kept, its install, known by its version's "+ctest", and
# its scratch folder (the package and its staging, the program's home).
# Another install of the package is never touched.
#   remove_test_package.sh <state folder>
set -euo pipefail
state="$1"
if [[ $(id -u) -ne 0 ]] || ! command -v dpkg-query >/dev/null; then
  exit 0  # the test installs nothing here
fi
if [[ -f $state/pid ]]; then
  pid="$(cat "$state/pid")"
  if [[ $pid =~ ^[0-9]+$ ]] && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null || true)" == /usr/bin/quorrel* ]]; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/pid"
fi
if [[ -f $state/scratch ]]; then
  scratch="$(cat "$state/scratch")"
  # Only a folder of the test's own making: qor-package-XXXXXX.
  if [[ $(basename -- "$scratch") =~ ^qor-package-[A-Za-z0-9]{6}$ && -d $scratch && ! -L $scratch ]]; then
    rm -rf -- "$scratch"
  fi
  rm -f "$state/scratch"
fi
version="$(dpkg-query -W -f='${Version}' quorrel 2>/dev/null || true)"
if [[ $version == *+ctest ]]; then
  dpkg --purge quorrel >/dev/null
  echo "removed the test's quorrel $version"
fi
