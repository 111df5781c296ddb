#!/usr/bin/env bash
# Missing photos brought back from a Mirror computer, between two real
# programs, each in a network namespace of its own joined by a veth pair
# (198.51.100.1 the Photo home, .2 the Mirror): the Photo home makes a
# family and takes in some photos, the other computer joins it as a Mirror
# and pulls them, then some of the files are removed from the Photo home's
# folder. The missing-photos restore brings them back from the Mirror,
# equal to the originals by b3sum, and reports every one of them restored.
#   restore_from_a_mirror.sh HEADLESS_PROGRAM
set -euo pipefail
program="$1"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../cmake/tests/netns.sh"
netns_require curl jq b3sum python3

id=$$
a="qorrsa$id" b="qorrsb$id"
work="$(mktemp -d)"
declare -A pid=() base=()
cleanup() {
  local k
  for k in "${!pid[@]}"; do kill -KILL "${pid[$k]}" 2>/dev/null || true; done
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$a" "$b" "ra$id" "rb$id" 198.51.100.1/24 198.51.100.2/24

fail() {
  echo "FAILED: $*"
  for k in home mirror; do
    echo "--- the $k computer's output and log"
    tail -20 "$work/$k.log" 2>/dev/null || true
    cat "$work/$k-app/logs/"*.log 2>/dev/null | grep -v request_log | tail -60 || true
  done
  exit 1
}

# start NAME NAMESPACE: the program there on $work/NAME-app, its
# descriptor read (a sanitized build under load may take minutes to start).
start() {
  local name="$1" ns="$2" run="$work/$1-run"
  mkdir -p "$run"
  rm -f "$run/engine.json"
  netns_exec "$ns" "$program" --descriptor-dir "$run" --app-data "$work/$name-app" \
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

stop() {
  kill -TERM "${pid[$1]}"
  wait "${pid[$1]}" || fail "the $1 computer did not end cleanly"
  unset "pid[$1]"
}

# api NAME METHOD PATH [BODY]: the status in $status, the answer in $work/answer.
api() {
  local name="$1" ns="$a" data=()
  [[ $name == mirror ]] && ns="$b"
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

# The b3sum lines of the photos under a folder, by their paths in it.
sums() { (cd "$1" && find . -path ./.qor -prune -o -type f -name '*.jpg' -print | LC_ALL=C sort | xargs -r b3sum); }

# The Photo home: a family, its words saved, 6 photos of noise taken into
# Anna's folder.
mkdir -p "$work/Photos" "$work/MirrorPhotos"
start home "$a"
api home POST /setup/create "$(jq -n --arg f "$work/Photos" \
  '{family_name: "The Smiths", your_name: "Anna", folder: $f}')"
[[ $status == 200 ]] || fail "create: $status $(cat "$work/answer")"
api home POST /setup/recovery-words/saved '{}'
[[ $status == 200 || $status == 204 ]] || fail "words saved: $status $(cat "$work/answer")"
api home POST /setup/finish '{}'
[[ $status == 200 || $status == 204 ]] || fail "finish: $status $(cat "$work/answer")"
api home GET /people
anna="$work/Photos/$(jq -r '.items[0].folder_name' "$work/answer")"
mkdir -p "$anna"
/usr/bin/python3 - "$anna" <<'PY'
import os, sys
from PIL import Image
folder = sys.argv[1]
for i in range(6):
    image = Image.frombytes("RGB", (128, 128), os.urandom(128 * 128 * 3))
    image.save(os.path.join(folder, f"IMG_{i:04}.jpg"), "JPEG", quality=95)
PY
listed() { api home GET '/files/not-from-a-phone?limit=1' && [[ "$(jq -r .total "$work/answer")" == 6 ]]; }
until_true 60 "the Photo home did not list the photos" listed
api home POST /files/not-from-a-phone/take-in '{}'
[[ $status == 200 || $status == 204 ]] || fail "take in: $status $(cat "$work/answer")"
taken() { api home GET '/files/not-from-a-phone?limit=1' && [[ "$(jq -r .total "$work/answer")" == 0 ]]; }
until_true 60 "the photos were not taken in" taken

# A file gone from the folder counts as missing after the library's
# missing period, 10 minutes unless its settings say otherwise; read when
# the library opens.
stop home
settings="$work/Photos/.qor/settings.json"
jq '.missing_after_min = 0' "$settings" >"$work/settings.json"
mv "$work/settings.json" "$settings"
start home "$a"

# The other computer joins as a Mirror.
api home POST /pairing
[[ $status == 200 || $status == 201 ]] || fail "open a pairing: $status $(cat "$work/answer")"
link="$(jq -r .link "$work/answer")"
pairing_id="$(jq -r .pairing_id "$work/answer")"
[[ $link == qor://pair* ]] || fail "no link: $(cat "$work/answer")"
start mirror "$b"
api mirror POST /setup/join "$(jq -n --arg l "$link" --arg f "$work/MirrorPhotos" '{pair_link: $l, folder: $f}')"
[[ $status == 200 || $status == 202 ]] || fail "join: $status $(cat "$work/answer")"
offered() { api mirror GET /setup/join && [[ "$(jq -r .state "$work/answer")" == choose_role ]]; }
until_true 60 "the Mirror was offered no role" offered
api mirror POST /setup/join/role '{"role": "mirror"}'
[[ $status == 200 || $status == 202 ]] || fail "choose the role: $status $(cat "$work/answer")"
asked() { api home GET "/pairing/$pairing_id" && [[ "$(jq -r .state "$work/answer")" == waiting_for_user ]]; }
until_true 60 "the Photo home was not asked" asked
api home POST "/pairing/$pairing_id/confirm" '{"code_matches": true, "role": "mirror"}'
[[ $status == 200 ]] || fail "confirm: $status $(cat "$work/answer")"
joined() { api mirror GET /setup/join && [[ "$(jq -r .state "$work/answer")" == done ]]; }
until_true 60 "the Mirror did not join" joined
api mirror POST /setup/finish '{}'

# The Mirror's first pass, a few seconds after its node started, copies
# every photo.
sums "$work/Photos" >"$work/home.sums"
[[ $(wc -l <"$work/home.sums") == 6 ]] || fail "the Photo home holds $(wc -l <"$work/home.sums") photos"
pulled() { diff -q "$work/home.sums" <(sums "$work/MirrorPhotos") >/dev/null; }
until_true 90 "the Mirror did not copy the photos: $(sums "$work/MirrorPhotos")" pulled
echo "the Mirror holds the Photo home's 6 photos"

# Four files go from the Photo home's folder; the index keeps them as
# missing photos.
rm "$anna"/IMG_000[0-3].jpg
missing() { api home GET '/photos?missing=true&limit=1' && [[ "$(jq -r .total "$work/answer")" == 4 ]]; }
until_true 60 "the Photo home does not count 4 missing photos: $(cat "$work/answer")" missing

api home POST /missing/restore '{}'
[[ $status == 202 ]] || fail "restore: $status $(cat "$work/answer")"
job="$(jq -r .job.id "$work/answer")"
ended() { api home GET "/jobs/$job" && [[ "$(jq -r .state "$work/answer")" != running ]]; }
until_true 60 "the restore did not end" ended
jq -e '.state == "done" and .result.requested == 4 and .result.restored == 4
  and .result.still_missing == [] and .result.not_held == [] and .result.not_reached == []
  and .result.sources.answered >= 1 and .result.sources.unreached == 0' "$work/answer" >/dev/null ||
  fail "the restore's outcome: $(cat "$work/answer")"
echo "the restore: $(jq -c .result "$work/answer")"
diff "$work/home.sums" <(sums "$work/Photos") || fail "the photos back differ"
api home GET '/photos?missing=true&limit=1'
[[ "$(jq -r .total "$work/answer")" == 0 ]] || fail "still missing: $(cat "$work/answer")"
echo "ok"
