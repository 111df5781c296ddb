# Sourced by the tests of a family's computers as the program runs them: a
# Photo home ("home", 198.51.100.1) and another computer (any other name,
# 198.51.100.2), real programs each in a network namespace of the test's
# own joined by a veth pair, driven over their HTTP APIs with curl and jq,
# and a phone (qor-phone-sim) beside the Photo home. The caller sets program
# (the headless program) and work (a fresh folder) and defines skip before
# it sources this file.
#   family_network               the namespaces, and the clean-up on exit
#   relay_network                in its place: four namespaces on one bridge, the home,
#                                the other computer, a phone's own (198.51.100.4) and a
#                                relay's (198.51.100.3, the bridge's own address)
#   start_relay RELAY [ALLOW]    qor-relay in the relay's namespace with a certificate of
#                                its own ($relay_url, its anchors in $relay_pem), letting in
#                                the device IDs of the file ALLOW (every device without)
#   cut_direct                   the direct routes between the home, the other computer and
#                                the phone taken away: the relay is all each still reaches
#   start NAME [OPTION...]       the program started with the options, its descriptor read
#   stop NAME                    the program ended by SIGTERM, cleanly
#   kill_now NAME                the program ended by SIGKILL
#   api NAME METHOD PATH [BODY]  the status in $status, the answer in $work/answer
#   api_once KEY NAME METHOD PATH BODY  the same with the Idempotency-Key KEY
#   media NAME PATH OUT          a GET of the media route into OUT; its status in $status
#   until_true SECONDS WHAT COMMAND...
#   make_family [OPTION...]      the home (started with the options) and its family,
#                                its person Anna ($anna_id, her folder $anna)
#   take_in COUNT                the home lists COUNT files not from a phone and takes them in
#   join_as NAME ROLE            NAME paired into the family in ROLE; its device in $joined_device
#   start_phone PHONE_SIM [OPTION...]  the phone started with the options (an
#                                earlier run's output kept in $work/phone.out.before), told
#                                commands on fd 3; its device in $phone_device
#   pair_phone PHONE_SIM [OPTION...]  a phone started and paired with the home as Anna's
#   phone_said EVENT             the phone's last line of that event, in $work/said
#   report_says NAME PATTERN     NAME's diagnostics report has a line matching the
#                                extended regular expression PATTERN (the report in $work/answer)
#   jpegs FOLDER COUNT           COUNT JPEGs of noise in FOLDER
#   sums FOLDER                  the b3sum of each file below FOLDER (the hidden
#                                folder left out), sorted by hash
# shellcheck shell=bash

# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/../../../../cmake/tests/netns.sh"

id=$$
ns_home="qorfha$id" ns_other="qorfob$id" ns_relay="qorfre$id" ns_phone=""
declare -A pid=() base=()
home_addr=198.51.100.1 other_addr=198.51.100.2 node_port=47900
relay_addr=198.51.100.3 phone_addr=198.51.100.4 relay_port=8443

ns_of() {
  if [[ $1 == phone && -n $ns_phone ]]; then
    echo "$ns_phone"
  elif [[ $1 == home || $1 == phone ]]; then
    echo "$ns_home"
  else
    echo "$ns_other"
  fi
}
# The folder a computer keeps its library in.
photos_of() { if [[ $1 == home ]]; then echo "$work/Photos"; else echo "$work/${1^}Photos"; fi; }

cleanup() {
  local k
  exec 3>&- 2>/dev/null || true
  for k in "${!pid[@]}"; do kill -KILL "${pid[$k]}" 2>/dev/null || true; done
  netns_remove "$ns_home" "$ns_other"
  # Only the relay network has these two.
  if [[ -n $ns_phone ]]; then netns_remove "$ns_phone" "$ns_relay"; fi
  rm -rf "$work"
}

family_network() {
  trap cleanup EXIT
  netns_pair "$ns_home" "$ns_other" "fh$id" "fo$id" "$home_addr/24" "$other_addr/24"
}

# The bridge lives in the relay's namespace, each other namespace on one
# veth pair into it (made there, so that no name meets another test's).
relay_network() {
  trap cleanup EXIT
  ns_phone="qorfph$id"
  local ns n=0 addr
  for ns in "$ns_relay" "$ns_home" "$ns_other" "$ns_phone"; do
    netns_add "$ns" || skip "network namespaces are not available here"
    netns_exec "$ns" ip link set lo up
  done
  netns_exec "$ns_relay" ip link add br0 type bridge mcast_snooping 0 ||
    skip "no network bridges here"
  netns_exec "$ns_relay" ip addr add "$relay_addr/24" dev br0
  netns_exec "$ns_relay" ip link set br0 up multicast on
  for ns in "$ns_home" "$ns_other" "$ns_phone"; do
    n=$((n + 1))
    addr=$(case $ns in "$ns_home") echo "$home_addr" ;; "$ns_other") echo "$other_addr" ;; *) echo "$phone_addr" ;; esac)
    netns_exec "$ns_relay" ip link add "b$n" type veth peer name "e$n"
    netns_exec "$ns_relay" ip link set "e$n" netns "${netns_holder[$ns]}"
    netns_exec "$ns_relay" ip link set "b$n" master br0 up
    netns_exec "$ns" ip addr add "$addr/24" dev "e$n"
    netns_exec "$ns" ip link set "e$n" up multicast on
  done
}

# Routes that go nowhere are more specific than the bridge's own, so that
# what the three send each other is dropped where it starts.
cut_direct() {
  local ns to
  for ns in "$ns_home" "$ns_other" "$ns_phone"; do
    for to in "$home_addr" "$other_addr" "$phone_addr"; do
      [[ "$(ns_addr "$ns")" == "$to" ]] || netns_exec "$ns" ip route add blackhole "$to/32"
    done
  done
}
ns_addr() {
  case $1 in "$ns_home") echo "$home_addr" ;; "$ns_other") echo "$other_addr" ;; *) echo "$phone_addr" ;; esac
}

start_relay() {
  local relay="$1" allow=()
  [[ $# -ge 2 ]] && allow=(--allow "$2")
  relay_pem="$work/relay.pem"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=relay \
    -addext "subjectAltName=IP:$relay_addr" -keyout "$work/relay.key" -out "$relay_pem" \
    >"$work/openssl.out" 2>&1 || fail "no certificate for the relay: $(cat "$work/openssl.out")"
  netns_exec "$ns_relay" "$relay" --listen "$relay_addr:$relay_port" --cert "$relay_pem" \
    --key "$work/relay.key" "${allow[@]}" >>"$work/relay.log" 2>&1 &
  pid[relay]=$!
  listening() { grep -q "listening on" "$work/relay.log"; }
  until_true 60 "the relay did not listen: $(cat "$work/relay.log")" listening
  relay_url="https://$relay_addr:$relay_port/"
}

fail() {
  echo "FAILED: $*"
  local log name
  for log in "$work"/*.log; do
    [[ -e $log ]] || continue
    name="$(basename "$log" .log)"
    echo "--- the $name computer's output and log"
    tail -20 "$log" 2>/dev/null || true
    cat "$work/$name-app/logs/"*.log 2>/dev/null | grep -v request_log | tail -60 || true
  done
  if [[ -s "$work/phone.out" ]]; then
    echo "--- the phone said"
    cat "$work/phone.out" "$work/phone.err" 2>/dev/null || true
  fi
  exit 1
}

# A sanitized build under load may take minutes to start. The node keeps
# one port across restarts, as a real computer's does.
start() {
  local name="$1" run="$work/$1-run"
  shift
  mkdir -p "$run"
  rm -f "$run/engine.json"
  netns_exec "$(ns_of "$name")" "$program" --descriptor-dir "$run" --app-data "$work/$name-app" \
    --origin qor://localhost --node-port "$node_port" "$@" >>"$work/$name.log" 2>&1 &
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

stop() {
  kill -TERM "${pid[$1]}"
  wait "${pid[$1]}" || fail "the $1 computer did not end cleanly"
  unset "pid[$1]"
}

kill_now() {
  kill -KILL "${pid[$1]}"
  wait "${pid[$1]}" 2>/dev/null || true
  unset "pid[$1]"
}

api() {
  local name="$1" data=()
  if [[ $# -ge 4 ]]; then
    printf '%s' "$4" >"$work/body"
    data=(--data-binary "@$work/body")
  fi
  status="$(netns_exec "$(ns_of "$name")" curl -s -o "$work/answer" -w '%{http_code}' -X "$2" \
    -H "@$work/$name.headers" ${once_key:+-H "Idempotency-Key: $once_key"} "${data[@]}" "${base[$name]}$3")"
}

api_once() {
  local once_key="$1"
  shift
  api "$@"
}

media() {
  local name="$1"
  printf 'url = "%s%s?mt=%s"\n' "${base[$name]}" "$2" "$(cat "$work/$name.media")" >"$work/media.curl"
  status="$(netns_exec "$(ns_of "$name")" curl -s -o "$3" -w '%{http_code}' -K "$work/media.curl")"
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
  start home "$@"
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

take_in() {
  local count="$1"
  listed() { api home GET '/files/not-from-a-phone?limit=1' && [[ "$(jq -r .total "$work/answer")" == "$count" ]]; }
  until_true 60 "the Photo home did not list the photos" listed
  api home POST /files/not-from-a-phone/take-in '{}'
  [[ $status == 2?? ]] || fail "take in: $status $(cat "$work/answer")"
  taken() { api home GET '/files/not-from-a-phone?limit=1' && [[ "$(jq -r .total "$work/answer")" == 0 ]]; }
  until_true 60 "the photos were not taken in" taken
}

join_as() {
  local name="$1" role="$2" link pairing
  mkdir -p "$(photos_of "$name")"
  api home POST /pairing '{}'
  [[ $status == 2?? ]] || fail "open a pairing: $status $(cat "$work/answer")"
  link="$(jq -r .link "$work/answer")"
  pairing="$(jq -r .pairing_id "$work/answer")"
  [[ $link == qor://pair* ]] || fail "no link: $(cat "$work/answer")"
  start "$name"
  api "$name" POST /setup/join "$(jq -n --arg l "$link" --arg f "$(photos_of "$name")" \
    '{pair_link: $l, folder: $f}')"
  [[ $status == 2?? ]] || fail "join: $status $(cat "$work/answer")"
  choosing() { api "$name" GET /setup/join && [[ "$(jq -r .state "$work/answer")" == choose_role ]]; }
  until_true 60 "the $name computer was not asked its role" choosing
  api "$name" POST /setup/join/role "$(jq -n --arg r "$role" '{role: $r}')"
  [[ $status == 2?? ]] || fail "the role: $status $(cat "$work/answer")"
  asked() {
    api home GET "/pairing/$pairing" && [[ "$(jq -r .state "$work/answer")" == waiting_for_user ]]
  }
  until_true 60 "the home was not asked" asked
  api home POST "/pairing/$pairing/confirm" "$(jq -n --arg r "$role" '{role: $r, code_matches: true}')"
  [[ $status == 200 ]] || fail "confirm: $status $(cat "$work/answer")"
  joined() { api "$name" GET /setup/join && [[ "$(jq -r .state "$work/answer")" == done ]]; }
  until_true 60 "the $name computer did not join" joined
  api "$name" POST /setup/finish '{}'
  [[ $status == 2?? ]] || fail "the $name computer's finish: $status $(cat "$work/answer")"
  api "$name" GET /devices
  joined_device="$(jq -r '.items[] | select(.this == true) | .id' "$work/answer")"
  [[ $joined_device == d* ]] || fail "the $name computer does not list itself: $(cat "$work/answer")"
  api home GET /devices
  [[ "$(jq -r --arg d "$joined_device" '.items[] | select(.id == $d) | .role' "$work/answer")" == "$role" ]] ||
    fail "the home does not list a $role: $(cat "$work/answer")"
}

phone_said() {
  jq -c --arg e "$1" 'select(.event == $e)' "$work/phone.out" 2>/dev/null | tail -1 >"$work/said"
  [[ -s "$work/said" ]]
}

report_says() {
  api "$1" POST /diagnostics/report '{}'
  [[ $status == 200 ]] && jq -r .text "$work/answer" | grep -Eq "$2"
}

start_phone() {
  local phone_sim="$1"
  shift
  exec 3>&-
  [[ -p "$work/phone.in" ]] || mkfifo "$work/phone.in"
  if [[ -e "$work/phone.out" ]]; then cat "$work/phone.out" >>"$work/phone.out.before"; fi
  local own=()
  [[ -n $ns_phone ]] && own=(--bind-host "$phone_addr")
  netns_exec "$(ns_of phone)" "$phone_sim" --dial-host "$home_addr" "${own[@]}" "$@" \
    <"$work/phone.in" >"$work/phone.out" 2>"$work/phone.err" &
  pid[phone]=$!
  exec 3>"$work/phone.in"
  until_true 60 "the phone did not start" phone_said ready
  phone_device="$(jq -r .device_id "$work/said")"
}

pair_phone() {
  local pairing
  start_phone "$@"
  api home POST /pairing '{}'
  [[ $status == 2?? ]] || fail "open the phone's pairing: $status $(cat "$work/answer")"
  echo "join $(jq -r .link "$work/answer")" >&3
  pairing="$(jq -r .pairing_id "$work/answer")"
  until_true 60 "the phone was shown no code" phone_said code
  api home POST "/pairing/$pairing/confirm" \
    "$(jq -n --arg p "$anna_id" '{person_id: $p, code_matches: true}')"
  [[ $status == 200 ]] || fail "confirm the phone: $status $(cat "$work/answer")"
  until_true 60 "the phone did not join" phone_said joined
  api home DELETE "/pairing/$pairing"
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
