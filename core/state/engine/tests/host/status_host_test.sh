#!/usr/bin/env bash
# The status and the busy marker seen from outside the engine: curl reads
# GET /api/v1/status and Python's canonical JSON must give its bytes back;
# a python3-websockets client sees "status.changed" when a phone starts
# sending, and a new connection's hello carries the raised status version;
# busy.json is what jq -j -c makes of it, says busy while the phone sends,
# stays so when the host is killed with SIGKILL, and is written idle by the
# next start's first cycle and at quit.
set -euo pipefail
host_bin=$1
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "no python3-websockets"; exit 77; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
lib=$tmp/Photos
app=$tmp/app
marker=$app/busy.json
mkdir -p "$lib" "$app" "$tmp/desc"

fails=0
check() {  # name, expected, actual
  if [[ $2 != "$3" ]]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
# Polls a condition for at most 60 s; the host must stay up meanwhile.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "the host ended while waiting for $what"; cat "$tmp/host.log"; exit 1; }
    sleep 0.1
  done
  echo "FAIL: no $what"
  cat "$tmp/host.log"
  exit 1
}
start_host() {
  rm -f "$tmp/desc/engine.json"
  "$host_bin" --library "$lib" --descriptor-dir "$tmp/desc" --app-data "$app" >>"$tmp/host.log" 2>&1 &
  pid=$!
  wait_for "descriptor" test -s "$tmp/desc/engine.json"
  base=$(jq -r .base "$tmp/desc/engine.json")
  token=$(jq -r .token "$tmp/desc/engine.json")
}
busy_is() { [[ -f $marker ]] && [[ $(jq -r .busy "$marker" 2>/dev/null) == "$1" ]]; }
canonical_marker() { check "busy.json as jq writes it" "$(jq -j -c . "$marker")" "$(cat "$marker")"; }

start_host
wait_for "idle marker" busy_is false
canonical_marker
check "idle since its write" "$(jq .since_ms "$marker")" "$(jq .updated_at_ms "$marker")"

status=$(curl -sS -H "Authorization: Bearer $token" "$base/status")
python_form=$(printf '%s' "$status" | /usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), sort_keys=True, separators=(",",":"), ensure_ascii=False))')
check "status in Python's canonical form" "$python_form" "$status"
check "state before a backup" all_safe "$(jq -r .state <<<"$status")"

/usr/bin/python3 - "$base" "$token" "$pid" <<'PY'
import asyncio, json, os, signal, sys, urllib.request
import websockets

base, token, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])

def ticket():
    req = urllib.request.Request(base + "/events/ticket", data=b"", method="POST",
                                 headers={"Authorization": "Bearer " + token})
    return json.load(urllib.request.urlopen(req))["ticket"]

def events_url():
    return base.replace("http://", "ws://", 1) + "/events?ticket=" + ticket()

async def main():
    async with websockets.connect(events_url()) as ws:
        hello = json.loads(await ws.recv())
        assert hello["type"] == "hello", hello
        first = hello["data"]["status_version"]
        os.kill(pid, signal.SIGUSR1)
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if m["type"] == "status.changed":
                break
        assert m["data"]["state"] == "backing_up", m
    async with websockets.connect(events_url()) as ws:
        hello = json.loads(await ws.recv())
        assert hello["data"]["status_version"] > first, (hello, first)

asyncio.run(main())
PY

wait_for "busy marker" busy_is true
canonical_marker
check "reason while the phone sends" backup "$(jq -r .reason "$marker")"
before=$(cat "$marker")
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
check "marker left by a killed run" "$before" "$(cat "$marker")"
killed_at=$(jq .updated_at_ms "$marker")

start_host
wait_for "marker of the next start" busy_is false
check "idle since the new start" true "$(jq ".since_ms > $killed_at" "$marker")"

kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=""
canonical_marker
check "busy after quit" false "$(jq .busy "$marker")"
check "idle since the quit" "$(jq .since_ms "$marker")" "$(jq .updated_at_ms "$marker")"

if ((fails > 0)); then
  cat "$tmp/host.log"
  exit 1
fi
echo "status host checks passed"
