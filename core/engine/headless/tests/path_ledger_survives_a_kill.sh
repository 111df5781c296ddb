#!/usr/bin/env bash
# The node's path counters outlive a crash: a Photo home (the real program,
# in a network namespace of the test's own, at 198.51.100.1 on one end of a
# veth pair) takes the backup of a phone dialling that address, and while
# it runs its ledger task writes the session into path-counters.cbor.
# Killed with SIGKILL, it leaves that file behind, and started again it
# reports the same counts in its diagnostics.
#   path_ledger_survives_a_kill.sh HEADLESS_PROGRAM PHONE_SIM
set -euo pipefail
program="$1"
phone_sim="$2"
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq mkfifo
/usr/bin/python3 -c 'import cbor2' 2>/dev/null || skip "needs python3-cbor2"
[[ -x $phone_sim ]] || skip "no phone simulator"
counters_py="$(dirname "$0")/../../../roles/mirror/data/cbor2_node_files.py"
family_network

# The ledger written every 200 ms instead of every minute.
make_family --path-ledger-ms 200
pair_phone "$phone_sim"
mkdir -p "$work/phone-photos"
for i in 1 2 3; do head -c $((200000 + i)) /dev/urandom >"$work/phone-photos/IMG_000$i.jpg"; done
echo "backup $work/phone-photos" >&3
until_true 120 "the backup did not end" phone_said backup_done
echo quit >&3

# While the engine runs, its ledger task writes the phone's session. The
# connection's bytes are sampled while it runs and its session is counted
# when it closes, so a save can hold the bytes before the session: the
# file is read until it holds the session (the reader prints the device's
# first byte, the day, then the direct, relayed and mixed sessions).
counters="$work/Photos/.qor/cache/path-counters.cbor"
counted() {
  [[ -s $counters ]] || return 1
  /usr/bin/python3 "$counters_py" counters "$counters" >"$work/counted" 2>/dev/null || return 1
  awk '$3 >= 1 { found = 1 } END { exit !found }' "$work/counted"
}
until_true 60 "path-counters.cbor was not written while the engine ran" counted
echo "counted before the kill: $(cat "$work/counted")"

kill_now home
/usr/bin/python3 "$counters_py" counters "$counters" >"$work/after-kill" ||
  fail "path-counters.cbor does not read after the kill"
awk '$3 >= 1 { found = 1 } END { exit !found }' "$work/after-kill" ||
  fail "path-counters.cbor holds no session after the kill: $(cat "$work/after-kill")"

# Started again, the diagnostics report carries the counts the file kept.
start home --path-ledger-ms 200
until_true 60 "the report after the restart has no connections" \
  report_says home '^Connections, last 7 days \(UTC\): sessions direct [1-9]'
jq -r .text "$work/answer" | grep -E '^(Connections|  device)' | head -4
echo "ok"
