#!/usr/bin/env bash
# A photo deleted on the Photo home stays deleted after the program starts
# again, though it was in an album whose folder held a second link of its
# file: the real program in a network namespace of the test's own makes a
# family, takes in 3 photos, puts them in an album through the album
# routes and waits for the album folder's links, deletes one photo through
# the delete route's job, then stops and starts again and waits for the
# start's full scan. The photo is not listed, its album does not show it,
# and no file of the folder holds its bytes.
#   deleted_stays_deleted.sh HEADLESS_PROGRAM
set -euo pipefail
program="$1"
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq b3sum python3
/usr/bin/python3 -c 'import PIL' 2>/dev/null || skip "needs Python's PIL"
family_network

make_family
jpegs "$anna" 3
take_in 3

api home GET '/photos?limit=10'
[[ $status == 200 ]] || fail "the photos: $status $(cat "$work/answer")"
mapfile -t hashes < <(jq -r '.items[].hash' "$work/answer")
[[ ${#hashes[@]} == 3 ]] || fail "the Photo home lists ${#hashes[@]} photos: $(cat "$work/answer")"
gone_hash="${hashes[0]}"
gone_file=""
for f in "$anna"/*.jpg; do
  [[ "$(b3sum --no-names "$f")" == "$gone_hash" ]] && gone_file="$f"
done
[[ -n $gone_file ]] || fail "no file of Anna's folder has the hash $gone_hash"

api_once album-1 home POST /albums "$(jq -n --arg a "${hashes[0]}" --arg b "${hashes[1]}" \
  --arg c "${hashes[2]}" '{name: "Tokyo", hashes: [$a, $b, $c]}')"
[[ $status == 200 ]] || fail "the album: $status $(cat "$work/answer")"
album="$(jq -r .id "$work/answer")"

# The album folder worker links each photo's file into the album's folder.
links_of() { find "$work/Photos/Albums" -type f -samefile "$1" 2>/dev/null | wc -l; }
linked() { [[ "$(links_of "$gone_file")" == 1 ]]; }
until_true 60 "the album folder holds no link of the photo: $(find "$work/Photos/Albums" 2>/dev/null)" linked
entry="$(find "$work/Photos/Albums" -type f -samefile "$gone_file")"
echo "the album's entry: ${entry#"$work/Photos/"}"
api home GET "/albums/$album/photos?limit=10"
[[ "$(jq -r '.items | length' "$work/answer")" == 3 ]] || fail "the album: $(cat "$work/answer")"

api home POST /photos/delete-here "$(jq -n --arg h "$gone_hash" '{hashes: [$h], no_trash_ok: true}')"
[[ $status == 202 ]] || fail "delete: $status $(cat "$work/answer")"
job="$(jq -r .job.id "$work/answer")"
ended() { api home GET "/jobs/$job" && [[ "$(jq -r .state "$work/answer")" != running ]]; }
until_true 60 "the delete did not end" ended
jq -e --arg h "$gone_hash" '.state == "done" and .result.deleted == [$h]' "$work/answer" >/dev/null ||
  fail "the delete's outcome: $(cat "$work/answer")"
[[ ! -e $gone_file ]] || fail "the photo's file is still in Anna's folder"
[[ ! -e $entry ]] || fail "the album folder still holds the deleted photo: ${entry#"$work/Photos/"}"

# The start's full scan ends with this line in the app log.
scans() { cat "$work/home-app/logs/"*.log 2>/dev/null | grep -c 'scan: where the time went' || true; }
before="$(scans)"
stop home
start home
scanned() { [[ "$(scans)" -gt "$before" ]]; }
until_true 90 "the start's scan did not end" scanned

api home GET '/photos?limit=10'
[[ $status == 200 ]] || fail "the photos after the start: $status $(cat "$work/answer")"
jq -e --arg h "$gone_hash" '[.items[].hash] | index($h) == null' "$work/answer" >/dev/null ||
  fail "the deleted photo is listed again after the start: $(cat "$work/answer")"
[[ "$(jq -r '.items | length' "$work/answer")" == 2 ]] || fail "after the start: $(cat "$work/answer")"
api home GET "/albums/$album/photos?limit=10"
[[ $status == 200 ]] || fail "the album after the start: $status $(cat "$work/answer")"
jq -e --arg h "$gone_hash" '[.items[].hash] | index($h) == null' "$work/answer" >/dev/null ||
  fail "the album shows the deleted photo after the start: $(cat "$work/answer")"
sums "$work/Photos" | grep -qx "$gone_hash" && fail "a file of the folder holds the deleted photo's bytes"
echo "ok"
