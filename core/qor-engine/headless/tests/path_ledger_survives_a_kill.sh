#!/usr/bin/env bash
# The node's path counters outlive a crash: a Photo home (the real program,
# in a network namespace of the test's own, at 198.51.100.1 on one end of a
# veth pair) takes the backup of a phone dialling that address, and while it runs its ledger task writes the
# session into path-counters.cbor. Killed with SIGKILL, it leaves that file
# behind, and started again it reports the same counts in its diagnostics.
#   path_ledger_survives_a_kill.sh HEADLESS_PROGRAM PHONE_SIM
set -euo pipefail
program="$1"
phone_sim="$2"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../cmake/tests/netns.sh"
netns_require curl jq
[[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import cbor2' 2>/dev/null || skip "needs python3-cbor2"
[[ -x $phone_sim ]] || skip "no phone simulator"
counters_py="$(dirname "$0")/../../../qor-api/computer_mirror/data/cbor2_node_files.py"

ns="qorpl$$" phone_ns="qorpp$$"
work="$(mktemp -d)"
engine_pid=""
to_phone=""
cleanup() {
  [[ -n $engine_pid ]] && kill -KILL "$engine_pid" 2>/dev/null
  [[ -n $to_phone ]] && exec {to_phone}>&-
  netns_remove "$ns" "$phone_ns"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$ns" "$phone_ns" "pl$$" "pp$$" 198.51.100.1/24 198.51.100.2/24

fail() {
  echo "FAILED: $*"
  tail -20 "$work/engine.log" 2>/dev/null || true
  cat "$work/app/logs/"*.log 2>/dev/null | grep -v request_log | tail -60 || true
  echo "--- the phone"
  cat "$work/phone.out" "$work/phone.err" 2>/dev/null | tail -20 || true
  exit 1
}

# The program with its ledger written every 200 ms instead of every minute.
start() {
  rm -f "$work/run/engine.json"
  mkdir -p "$work/run"
  netns_exec "$ns" "$program" --descriptor-dir "$work/run" --app-data "$work/app" \
    --origin qor://localhost --path-ledger-ms 200 >>"$work/engine.log" 2>&1 &
  engine_pid=$!
  for _ in $(seq 3000); do
    [[ -s "$work/run/engine.json" ]] && break
    kill -0 "$engine_pid" 2>/dev/null || fail "the engine ended before it served"
    sleep 0.1
  done
  [[ -s "$work/run/engine.json" ]] || fail "no descriptor"
  base="$(jq -r .base "$work/run/engine.json")"
  # The token goes through a file, never on a command line.
  printf 'Authorization: Bearer %s\nContent-Type: application/json\n' \
    "$(jq -r .token "$work/run/engine.json")" >"$work/headers"
}

# api METHOD PATH [BODY]: the status in $status, the answer in $work/answer.
api() {
  local data=()
  if [[ $# -ge 3 ]]; then
    printf '%s' "$3" >"$work/body"
    data=(--data-binary "@$work/body")
  fi
  status="$(netns_exec "$ns" curl -s -o "$work/answer" -w '%{http_code}' -X "$1" \
    -H "@$work/headers" "${data[@]}" "$base$2")"
}

# until_true SECONDS WHAT COMMAND...: COMMAND asked every 0.2 s.
until_true() {
  local limit="$1" what="$2"
  shift 2
  for _ in $(seq $((limit * 5))); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  fail "$what"
}

phone_said() { grep -q "\"event\":\"$1\"" "$work/phone.out"; }

mkdir -p "$work/Photos" "$work/phone-photos"
start
api POST /setup/create "$(jq -n --arg f "$work/Photos" \
  '{family_name: "The Smiths", your_name: "Anna", folder: $f}')"
[[ $status == 200 ]] || fail "create: $status $(cat "$work/answer")"
api POST /setup/recovery-words/saved '{}'
api POST /setup/finish '{}'
[[ $status == 200 || $status == 204 ]] || fail "finish: $status $(cat "$work/answer")"
api GET /people
person="$(jq -r '.items[0].id' "$work/answer")"

# A phone paired as the page pairs one, then three photos backed up.
api POST /pairing '{}'
[[ $status == 200 || $status == 201 ]] || fail "pairing: $status $(cat "$work/answer")"
link="$(jq -r .link "$work/answer")"
pairing_id="$(jq -r .pairing_id "$work/answer")"
mkfifo "$work/to-phone"
netns_exec "$ns" "$phone_sim" --dial-host 198.51.100.1 <"$work/to-phone" \
  >"$work/phone.out" 2>"$work/phone.err" &
exec {to_phone}>"$work/to-phone"
echo "join $link" >&"$to_phone"
until_true 120 "the phone saw no code" phone_said code
api POST "/pairing/$pairing_id/confirm" "$(jq -n --arg p "$person" '{person_id: $p, code_matches: true}')"
[[ $status == 200 ]] || fail "confirm: $status $(cat "$work/answer")"
until_true 120 "the phone did not join" phone_said joined
for i in 1 2 3; do head -c $((200000 + i)) /dev/urandom >"$work/phone-photos/IMG_000$i.jpg"; done
echo "backup $work/phone-photos" >&"$to_phone"
until_true 120 "the backup did not end" phone_said backup_done
echo quit >&"$to_phone"
exec {to_phone}>&-
to_phone=""

# While the engine runs, its ledger task writes the phone's session.
counters="$work/Photos/.qor/cache/path-counters.cbor"
counted() {
  [[ -s $counters ]] || return 1
  /usr/bin/python3 "$counters_py" counters "$counters" >"$work/counted" 2>/dev/null || return 1
  [[ -s "$work/counted" ]]
}
until_true 60 "path-counters.cbor was not written while the engine ran" counted
echo "counted before the kill: $(cat "$work/counted")"

kill -KILL "$engine_pid"
wait "$engine_pid" 2>/dev/null || true
engine_pid=""
/usr/bin/python3 "$counters_py" counters "$counters" >"$work/after-kill" ||
  fail "path-counters.cbor does not read after the kill"
[[ -s "$work/after-kill" ]] || fail "path-counters.cbor holds no device after the kill"

# Started again, the diagnostics report carries the counts the file kept.
start
reported() {
  api POST /diagnostics/report '{}'
  [[ $status == 200 ]] && jq -r .text "$work/answer" | grep -q '^Connections, last 7 days (UTC): sessions direct [1-9]'
}
until_true 60 "the report after the restart has no connections: $(jq -r .text "$work/answer" 2>/dev/null | head -20)" reported
jq -r .text "$work/answer" | grep -E '^(Connections|  device)' | head -4
echo "ok"
