#!/usr/bin/env bash
# A restore through the real program's routes and curl, the program in a
# network namespace of its own whose veth end holds 198.51.100.1: a family
# is made there and its words read; on another computer's app data, a
# restore into an empty folder with those words answers 202 {"restore"},
# whose link names 198.51.100.1 and whose QR drawing, rendered by rsvg-convert and read back by zbarimg,
# gives exactly its link; the wait is then cancelled.
#   restore_in_a_namespace.sh HEADLESS_PROGRAM
set -euo pipefail
program="$1"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../cmake/tests/netns.sh"
netns_require curl jq rsvg-convert zbarimg

id=$$
a="qorhra$id" b="qorhrb$id"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$a" "$b" "ha$id" "hb$id" 198.51.100.1/24 198.51.100.2/24

fail() {
  echo "$*"
  tail -150 "$work/program.log" 2>/dev/null || true
  exit 1
}

# Starts the program in the namespace with APP_DATA and reads its
# descriptor (an ASan build under load may take minutes to start).
start() {
  mkdir -p "$work/run"
  rm -f "$work/run/engine.json"
  netns_exec "$a" "$program" --descriptor-dir "$work/run" --app-data "$1" \
    --origin qor://localhost >>"$work/program.log" 2>&1 &
  pid=$!
  for _ in $(seq 3000); do
    [[ -s "$work/run/engine.json" ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before it served"
    sleep 0.1
  done
  [[ -s "$work/run/engine.json" ]] || fail "no descriptor"
  base="$(jq -r .base "$work/run/engine.json")"
  # The token goes through a file, never on a command line.
  printf 'Authorization: Bearer %s\nContent-Type: application/json\n' \
    "$(jq -r .token "$work/run/engine.json")" >"$work/headers"
}

stop() {
  kill -TERM "$pid"
  wait "$pid" || fail "the program did not end cleanly"
  pid=""
}

# api METHOD PATH [BODY_FILE]: the status in $status, the answer in $work/answer.
api() {
  local data=()
  if [[ $# -ge 3 ]]; then data=(--data-binary "@$3"); fi
  status="$(netns_exec "$a" curl -s -o "$work/answer" -w '%{http_code}' -X "$1" \
    -H "@$work/headers" "${data[@]}" "$base$2")"
}

# A family made on one computer, and its words.
mkdir -p "$work/Photos" "$work/Empty"
start "$work/home-app"
jq -n --arg f "$work/Photos" '{family_name: "The Smiths", your_name: "Anna", folder: $f}' \
  >"$work/body"
api POST /setup/create "$work/body"
[[ $status == 200 ]] || fail "create: $status $(cat "$work/answer")"
api GET /setup/recovery-words
[[ $status == 200 ]] || fail "words: $status"
jq -c .words "$work/answer" >"$work/words"
stop

# Another computer restores the family into an empty folder: it waits for
# a phone of the family, at an address the phone can dial.
start "$work/other-app"
api GET /setup/restore
[[ $status == 404 ]] || fail "a restore before any: $status"
jq -n --arg f "$work/Empty" --slurpfile w "$work/words" \
  '{removal_reason: "lost_or_stolen", folder: $f, recovery_words: $w[0]}' >"$work/body"
api POST /setup/restore "$work/body"
rm -f "$work/body" "$work/words"
[[ $status == 202 ]] || fail "restore: $status $(cat "$work/answer")"
jq . "$work/answer" | grep -v qr_svg
[[ "$(jq -r .restore.state "$work/answer")" == waiting_for_phone ]] || fail "not waiting for a phone"
link="$(jq -r .restore.link "$work/answer")"
# The link names the address a phone can dial, and no other.
addrs="$(grep -o 'a=[^&]*' <<<"$link" | sed 's/^a=//' | tr ',' '\n')"
grep -qx '198\.51\.100\.1:[1-9][0-9]*' <<<"$addrs" || fail "no 198.51.100.1 in the link: $link"
if grep -vx '198\.51\.100\.1:[1-9][0-9]*' <<<"$addrs"; then fail "the link names another address"; fi
jq -r .restore.qr_svg "$work/answer" >"$work/qr.svg"
rsvg-convert -b white -w 600 "$work/qr.svg" -o "$work/qr.png"
read_back="$(zbarimg -q --raw "$work/qr.png")"
[[ "$read_back" == "$link" ]] || fail "the QR code reads: $read_back, the link is: $link"
echo "the QR code gives the link: ok"

api GET /setup/restore
[[ $status == 200 && "$(jq -r .link "$work/answer")" == "$link" ]] ||
  fail "the live restore: $status $(cat "$work/answer")"
api DELETE /setup/restore
[[ $status == 204 ]] || fail "cancel: $status"
stop
echo "ok"
