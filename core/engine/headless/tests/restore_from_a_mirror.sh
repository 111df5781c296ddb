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
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq b3sum python3
/usr/bin/python3 -c 'import PIL' 2>/dev/null || skip "needs Python's PIL"
family_network

# The b3sum lines of the photos under a folder, by their paths in it.
path_sums() { (cd "$1" && find . -path ./.qor -prune -o -type f -name '*.jpg' -print | LC_ALL=C sort | xargs -r b3sum); }

# The Photo home: a family, its words saved, 6 photos of noise taken into
# Anna's folder.
make_family
jpegs "$anna" 6
take_in 6

# A file gone from the folder counts as missing after the library's
# missing period, 10 minutes unless its settings say otherwise; read when
# the library opens.
stop home
settings="$work/Photos/.qor/settings.json"
jq '.missing_after_min = 0' "$settings" >"$work/settings.json"
mv "$work/settings.json" "$settings"
start home

# The other computer joins as a Mirror.
join_as mirror mirror

# The Mirror's first pass, a few seconds after its node started, copies
# every photo.
path_sums "$work/Photos" >"$work/home.sums"
[[ $(wc -l <"$work/home.sums") == 6 ]] || fail "the Photo home holds $(wc -l <"$work/home.sums") photos"
pulled() { diff -q "$work/home.sums" <(path_sums "$work/MirrorPhotos") >/dev/null; }
until_true 90 "the Mirror did not copy the photos: $(path_sums "$work/MirrorPhotos")" pulled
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
diff "$work/home.sums" <(path_sums "$work/Photos") || fail "the photos back differ"
api home GET '/photos?missing=true&limit=1'
[[ "$(jq -r .total "$work/answer")" == 0 ]] || fail "still missing: $(cat "$work/answer")"
echo "ok"
