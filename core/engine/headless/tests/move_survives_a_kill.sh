#!/usr/bin/env bash
# The move of the Photo home between two real programs, each in a network
# namespace of its own joined by a veth pair (198.51.100.1 the old home,
# .2 the new computer): the old home opens the move, the new computer
# joins by its link and the old home confirms it. The old home is killed
# (SIGKILL) once the new computer is in the family, while the copy runs slowly
# over a link held to a few megabits; started again, it reads move.json
# back, still copying, and once the copy is whole it leaves the family
# exactly once. The new home's person folders then equal the old one's by
# b3sum.
#   move_survives_a_kill.sh HEADLESS_PROGRAM
set -euo pipefail
program="$1"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../cmake/tests/netns.sh"
netns_require curl jq b3sum tc python3

id=$$
a="qormva$id" b="qormvb$id"
va="ma$id" vb="mb$id"
work="$(mktemp -d)"
declare -A pid=() base=()
cleanup() {
  local k
  for k in "${!pid[@]}"; do kill -KILL "${pid[$k]}" 2>/dev/null || true; done
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$a" "$b" "$va" "$vb" 198.51.100.1/24 198.51.100.2/24

fail() {
  echo "FAILED: $*"
  for k in old new; do
    echo "--- the $k computer's output and log"
    tail -20 "$work/$k.log" 2>/dev/null || true
    cat "$work/$k-app/logs/"*.log 2>/dev/null | grep -v request_log | tail -60 || true
  done
  exit 1
}

# start NAME NAMESPACE APP_DATA: the program there, its descriptor read (a
# sanitized build under load may take minutes to start). Its node keeps
# one port across restarts, as a real computer's does.
start() {
  local name="$1" ns="$2" app="$3" run="$work/$1-run"
  mkdir -p "$run"
  rm -f "$run/engine.json"
  netns_exec "$ns" "$program" --descriptor-dir "$run" --app-data "$app" \
    --origin qor://localhost --node-port 47900 >>"$work/$name.log" 2>&1 &
  pid[$name]=$!
  for _ in $(seq 3000); do
    [[ -s "$run/engine.json" ]] && break
    kill -0 "${pid[$name]}" 2>/dev/null || fail "the $name computer ended before it served"
    sleep 0.1
  done
  [[ -s "$run/engine.json" ]] || fail "no descriptor of the $name computer"
  base[$name]="$(jq -r .base "$run/engine.json")"
  # The token goes through a file, never on a command line.
  printf 'Authorization: Bearer %s\nContent-Type: application/json\n' \
    "$(jq -r .token "$run/engine.json")" >"$work/$name.headers"
}

# api NAME METHOD PATH [BODY]: the status in $status, the answer in $work/answer.
api() {
  local name="$1" ns="$a" data=()
  [[ $name == new ]] && ns="$b"
  if [[ $# -ge 4 ]]; then
    printf '%s' "$4" >"$work/body"
    data=(--data-binary "@$work/body")
  fi
  status="$(netns_exec "$ns" curl -s -o "$work/answer" -w '%{http_code}' -X "$2" \
    -H "@$work/$name.headers" "${data[@]}" "${base[$name]}$3")"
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

# The old home: a family, its words saved, 24 photos of noise that no
# link squeezes, taken into Anna's folder.
mkdir -p "$work/Photos" "$work/NewPhotos"
start old "$a" "$work/old-app"
api old POST /setup/create "$(jq -n --arg f "$work/Photos" \
  '{family_name: "The Smiths", your_name: "Anna", folder: $f}')"
[[ $status == 200 ]] || fail "create: $status $(cat "$work/answer")"
api old POST /setup/recovery-words/saved '{}'
[[ $status == 200 || $status == 204 ]] || fail "words saved: $status $(cat "$work/answer")"
api old POST /setup/finish '{}'
[[ $status == 200 || $status == 204 ]] || fail "finish: $status $(cat "$work/answer")"
api old GET /people
anna="$work/Photos/$(jq -r '.items[0].folder_name' "$work/answer")"
mkdir -p "$anna"
/usr/bin/python3 - "$anna" <<'PY'
import os, sys
from PIL import Image
folder = sys.argv[1]
for i in range(24):
    image = Image.frombytes("RGB", (256, 256), os.urandom(256 * 256 * 3))
    image.save(os.path.join(folder, f"IMG_{i:04}.jpg"), "JPEG", quality=95)
PY
listed() { api old GET '/files/not-from-a-phone?limit=1' && [[ "$(jq -r .total "$work/answer")" == 24 ]]; }
until_true 120 "the old home did not list the photos" listed
api old POST /files/not-from-a-phone/take-in '{}'
[[ $status == 200 || $status == 204 ]] || fail "take in: $status $(cat "$work/answer")"
taken() { api old GET '/files/not-from-a-phone?limit=1' && [[ "$(jq -r .total "$work/answer")" == 0 ]]; }
until_true 120 "the photos were not taken in" taken
bytes="$(du -sb "$anna" | cut -f1)"
echo "the old home holds 24 photos, $bytes bytes"

# The copy is held to about 40 s: long enough that the kill lands before
# it ends, however fast this machine is.
rate=$((bytes * 8 / 40))
netns_exec "$a" tc qdisc add dev "$va" root tbf rate "${rate}bit" burst 16kb latency 2s

api old POST /move '{}'
[[ $status == 201 || $status == 200 ]] || fail "open the move: $status $(cat "$work/answer")"
link="$(jq -r .link "$work/answer")"
[[ $link == qor://pair* ]] || fail "no link: $(cat "$work/answer")"

start new "$b" "$work/new-app"
api new POST /setup/join "$(jq -n --arg l "$link" --arg f "$work/NewPhotos" '{pair_link: $l, folder: $f}')"
[[ $status == 200 || $status == 202 ]] || fail "join: $status $(cat "$work/answer")"
waiting() {
  api old GET /move && [[ "$(jq -r '.pairing.state // empty' "$work/answer")" == waiting_for_user ]]
}
until_true 120 "the old home was not asked" waiting
pairing_id="$(jq -r .pairing.pairing_id "$work/answer")"

api old POST "/pairing/$pairing_id/confirm" '{"code_matches": true}'
[[ $status == 200 ]] || fail "confirm: $status $(cat "$work/answer")"
[[ -s "$work/Photos/.qor/move.json" ]] || fail "no move.json after the confirmation"
joined() { api new GET /setup/join && [[ "$(jq -r .state "$work/answer")" == done ]]; }
until_true 120 "the new computer did not join" joined
api new POST /setup/finish '{}'

# Killed once the new home is in the family, while its copy crawls.
kill -KILL "${pid[old]}"
wait "${pid[old]}" 2>/dev/null || true
unset 'pid[old]'
jq -e '.done_ms == null' "$work/Photos/.qor/move.json" >/dev/null ||
  fail "the move ended before the kill: $(cat "$work/Photos/.qor/move.json")"

start old "$a" "$work/old-app"
api old GET /move
[[ "$(jq -r .state "$work/answer")" == copying ]] || fail "after the restart: $(cat "$work/answer")"
echo "the old home, started again, reads the move back: $(jq -c . "$work/answer")"

# The rest of the copy at full speed.
netns_exec "$a" tc qdisc del dev "$va" root
moved() { api old GET /move && [[ "$(jq -r .state "$work/answer")" == done ]]; }
until_true 600 "the old home did not leave" moved
# The new home's side: its pull from the old home is done.
pulled() { api new GET /status && jq -e '.copying | map(.state) | index("done") != null' "$work/answer" >/dev/null; }
until_true 120 "the new home's pull from the old one is not done" pulled

# Both runs of the old home write to the same log folder.
left="$(cat "$work/old-app/logs/"*.log | grep -c 'moved: this computer left the family' || true)"
[[ $left == 1 ]] || fail "the old home left $left times"
sums() { (cd "$1" && find . -path ./.qor -prune -o -type f -name '*.jpg' -print | LC_ALL=C sort | xargs b3sum); }
new_anna="$work/NewPhotos/$(basename "$anna")"
[[ -d $new_anna ]] || fail "the new home has no folder $(basename "$anna"): $(ls "$work/NewPhotos")"
diff <(sums "$anna") <(sums "$new_anna") || fail "the new home's photos differ"
echo "ok"
