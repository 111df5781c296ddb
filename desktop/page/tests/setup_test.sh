#!/usr/bin/env bash
# scripts/setup and the page's toolchain: a Node.js older than 20.19 first
# on PATH stops it with its message before anything is installed, and the
# page's packages are installed from the lock only when the lock changed.
# Runs a copy of the script in a folder of its own, with stand-ins for node,
# npm and dpkg-query first on PATH, so that nothing on the machine changes.
#   setup_test.sh <scripts/setup>
set -euo pipefail
setup="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/web" "$work/bin"
cp "$setup" "$work/tree/scripts/setup"
echo '{"lockfileVersion": 3}' >"$work/tree/web/package-lock.json"
cat >"$work/bin/dpkg-query" <<'X'
#!/bin/sh
echo "install ok installed"
X
cat >"$work/bin/npm" <<X
#!/bin/sh
echo "\$*" >>"$work/npm-calls"
mkdir -p node_modules
X
chmod +x "$work/bin/dpkg-query" "$work/bin/npm"
fail=0
check() { # what, then a command that must succeed
  local what="$1"; shift
  if ! "$@"; then echo "FAILED: $what" >&2; fail=1; fi
}
run_with_node() { # version; runs setup, output in $work/out
  printf '#!/bin/sh\necho %s\n' "$1" >"$work/bin/node"
  chmod +x "$work/bin/node"
  rm -f "$work/npm-calls"
  PATH="$work/bin:$PATH" bash "$work/tree/scripts/setup" >"$work/out" 2>&1
}
calls() { cat "$work/npm-calls" 2>/dev/null | wc -l; }

for old in v18.19.1 v20.18.3 v16.20.0 "" garbage; do
  status=0; run_with_node "$old" || status=$?
  check "node '$old' stops setup" test "$status" -ne 0
  check "node '$old': the message says what is needed" grep -q "needs Node.js 20.19 or later" "$work/out"
  check "node '$old': nothing installed" test "$(calls)" -eq 0
done

run_with_node v20.19.0
check "the first run installs from the lock" test "$(calls)" -eq 1
check "with npm ci and no scripts" grep -qx "ci --ignore-scripts --no-audit --no-fund" "$work/npm-calls"
check "the stamp holds the lock's digest" test "$(cat "$work/tree/web/node_modules/.qor-lock-sha256")" = \
  "$(sha256sum "$work/tree/web/package-lock.json" | cut -d' ' -f1)"
run_with_node v22.3.0
check "an unchanged lock skips npm ci" test "$(calls)" -eq 0
check "and says so" grep -q "packages match the lock" "$work/out"
echo '{"lockfileVersion": 3, "changed": true}' >"$work/tree/web/package-lock.json"
run_with_node v20.19.0
check "a changed lock installs again" test "$(calls)" -eq 1
exit "$fail"
