# Sourced by the Viewer tests: a Photo home ("home", 198.51.100.1) and a
# second computer ("viewer", 198.51.100.2), real programs each in a network
# namespace of the test's own joined by a veth pair, driven over their HTTP
# APIs with curl and jq. The caller sets program (the headless program) and
# work (a fresh folder) and defines skip before it sources this file.
#   viewer_network             the namespaces, and the clean-up on exit
#   start NAME                 the program started, its descriptor read
#   api NAME METHOD PATH [BODY]  the status in $status, the answer in $work/answer
#   media NAME PATH OUT        a GET of the media route into OUT; its status in $status
#   until_true SECONDS WHAT COMMAND...
#   make_family                the home's family, its person Anna ($anna, her folder)
#   join_as_viewer             the viewer paired into the family as a Viewer
#   jpegs FOLDER COUNT         COUNT JPEGs of noise in FOLDER
#   sums FOLDER                the b3sum of each file below FOLDER (the hidden
#                              folder left out), sorted by hash
# shellcheck shell=bash

# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../../../../cmake/tests/netns.sh"

id=$$
ns_home="qorvha$id" ns_viewer="qorvvb$id"
declare -A pid=() base=() ns_of=([home]="$ns_home" [viewer]="$ns_viewer")
home_addr=198.51.100.1 viewer_addr=198.51.100.2 node_port=47900

cleanup() {
  local k
  for k in "${!pid[@]}"; do kill -KILL "${pid[$k]}" 2>/dev/null || true; done
  netns_remove "$ns_home" "$ns_viewer"
  rm -rf "$work"
}

viewer_network() {
  trap cleanup EXIT
  netns_pair "$ns_home" "$ns_viewer" "vh$id" "vv$id" "$home_addr/24" "$viewer_addr/24"
}

fail() {
  echo "FAILED: $*"
  local k
  for k in home viewer; do
    echo "--- the $k computer's output and log"
    tail -20 "$work/$k.log" 2>/dev/null || true
    cat "$work/$k-app/logs/"*.log 2>/dev/null | grep -v request_log | tail -60 || true
  done
  if [[ -s "$work/phone.out" ]]; then
    echo "--- the phone said"
    cat "$work/phone.out" "$work/phone.err" 2>/dev/null || true
  fi
  exit 1
}

# A sanitized build under load may take minutes to start.
start() {
  local name="$1" run="$work/$1-run"
  mkdir -p "$run"
  rm -f "$run/engine.json"
  netns_exec "${ns_of[$name]}" "$program" --descriptor-dir "$run" --app-data "$work/$name-app" \
    --origin qor://localhost --node-port "$node_port" >>"$work/$name.log" 2>&1 &
  pid[$name]=$!
  for _ in $(seq 3000); do
    [[ -s "$run/engine.json" ]] && break
    kill -0 "${pid[$name]}" 2>/dev/null || fail "the $name computer ended before it served"
    sleep 0.1
  done
  [[ -s "$run/engine.json" ]] || fail "no descriptor of the $name computer"
  base[$name]="$(jq -r .base "$run/engine.json")"
  # The tokens go through files, never on a command line.
  printf 'Authorization: Bearer %s\nContent-Type: application/json\n' \
    "$(jq -r .token "$run/engine.json")" >"$work/$name.headers"
  jq -r .media_token "$run/engine.json" >"$work/$name.media"
}

api() {
  local name="$1" data=()
  if [[ $# -ge 4 ]]; then
    printf '%s' "$4" >"$work/body"
    data=(--data-binary "@$work/body")
  fi
  status="$(netns_exec "${ns_of[$name]}" curl -s -o "$work/answer" -w '%{http_code}' -X "$2" \
    -H "@$work/$name.headers" "${data[@]}" "${base[$name]}$3")"
}

media() {
  local name="$1"
  printf 'url = "%s%s?mt=%s"\n' "${base[$name]}" "$2" "$(cat "$work/$name.media")" >"$work/media.curl"
  status="$(netns_exec "${ns_of[$name]}" curl -s -o "$3" -w '%{http_code}' -K "$work/media.curl")"
  rm -f "$work/media.curl"
}

until_true() {
  local limit="$1" what="$2"
  shift 2
  for _ in $(seq $((limit * 5))); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  fail "$what"
}

make_family() {
  mkdir -p "$work/Photos"
  start home
  api home POST /setup/create "$(jq -n --arg f "$work/Photos" \
    '{family_name: "The Smiths", your_name: "Anna", folder: $f}')"
  [[ $status == 200 ]] || fail "create: $status $(cat "$work/answer")"
  api home POST /setup/recovery-words/saved '{}'
  [[ $status == 2?? ]] || fail "words saved: $status $(cat "$work/answer")"
  api home POST /setup/finish '{}'
  [[ $status == 2?? ]] || fail "finish: $status $(cat "$work/answer")"
  api home GET /people
  anna_id="$(jq -r '.items[0].id' "$work/answer")"
  anna="$work/Photos/$(jq -r '.items[0].folder_name' "$work/answer")"
}

join_as_viewer() {
  mkdir -p "$work/ViewerPhotos"
  api home POST /pairing '{}'
  [[ $status == 2?? ]] || fail "open a pairing: $status $(cat "$work/answer")"
  local link pairing
  link="$(jq -r .link "$work/answer")"
  pairing="$(jq -r .pairing_id "$work/answer")"
  start viewer
  api viewer POST /setup/join "$(jq -n --arg l "$link" --arg f "$work/ViewerPhotos" \
    '{pair_link: $l, folder: $f}')"
  [[ $status == 2?? ]] || fail "join: $status $(cat "$work/answer")"
  choosing() { api viewer GET /setup/join && [[ "$(jq -r .state "$work/answer")" == choose_role ]]; }
  until_true 60 "the viewer was not asked its role" choosing
  api viewer POST /setup/join/role '{"role": "viewer"}'
  [[ $status == 2?? ]] || fail "the role: $status $(cat "$work/answer")"
  asked() {
    api home GET "/pairing/$pairing" && [[ "$(jq -r .state "$work/answer")" == waiting_for_user ]]
  }
  until_true 60 "the home was not asked" asked
  api home POST "/pairing/$pairing/confirm" '{"role": "viewer", "code_matches": true}'
  [[ $status == 200 ]] || fail "confirm: $status $(cat "$work/answer")"
  joined() { api viewer GET /setup/join && [[ "$(jq -r .state "$work/answer")" == done ]]; }
  until_true 60 "the viewer did not join" joined
  api viewer POST /setup/finish '{}'
  [[ $status == 2?? ]] || fail "the viewer's finish: $status $(cat "$work/answer")"
  api viewer GET /devices
  viewer_device="$(jq -r '.items[] | select(.this == true) | .id' "$work/answer")"
  [[ $viewer_device == d* ]] || fail "the viewer does not list itself: $(cat "$work/answer")"
  api home GET /devices
  [[ "$(jq -r --arg d "$viewer_device" '.items[] | select(.id == $d) | .role' "$work/answer")" == viewer ]] ||
    fail "the home does not list a Viewer: $(cat "$work/answer")"
}

jpegs() {
  mkdir -p "$1"
  /usr/bin/python3 - "$1" "$2" <<'PY'
import os, sys
from PIL import Image
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    image = Image.frombytes("RGB", (320, 240), os.urandom(320 * 240 * 3))
    image.save(os.path.join(folder, f"IMG_{i:04}.jpg"), "JPEG", quality=90)
PY
}

sums() {
  (cd "$1" && find . -path ./.qor -prune -o -type f -print0 | xargs -0 -r b3sum | cut -d' ' -f1 | LC_ALL=C sort)
}
