#!/usr/bin/env bash
# A Viewer's media of photos it does not hold: the Photo home (198.51.100.1)
# with four photos taken in and their previews made, and a second computer
# (.2) joined to it as a Viewer, real programs in network namespaces of the
# test's own. Once the Viewer's catalogue lists the photos, its media route
# answers the original and the large preview of photos it lacked with the
# Photo home's own bytes, fetched from there.
#   viewer_fetches_media.sh HEADLESS_PROGRAM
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
jpegs "$anna" 4
take_in 4
previewed() {
  api home GET '/photos?limit=100' &&
    jq -e '.items | length == 4 and all(.local | index("preview_1600") != null)' "$work/answer" >/dev/null
}
until_true 60 "the Photo home did not make the large previews" previewed
cp "$work/answer" "$work/home-photos.json"

join_as viewer viewer
catalogued() {
  api viewer GET '/photos?limit=100' && [[ "$(jq '.items | length' "$work/answer")" == 4 ]]
}
until_true 60 "the Viewer's catalogue does not list the four photos" catalogued
cp "$work/answer" "$work/viewer-photos.json"
first="$(jq -r '.items[0].hash' "$work/viewer-photos.json")"
second="$(jq -r '.items[1].hash' "$work/viewer-photos.json")"
lacks() { # HASH WHAT: the Viewer's list says it does not hold WHAT of HASH
  jq -e --arg h "$1" --arg w "$2" '.items[] | select(.hash == $h) | .local | index($w) == null' \
    "$work/viewer-photos.json" >/dev/null
}
lacks "$first" original || fail "the Viewer held the original already: $(cat "$work/viewer-photos.json")"
lacks "$second" preview_1600 || fail "the Viewer held the large preview already"

# The original: the Photo home's file, whole.
media viewer "/media/$first/original" "$work/original"
[[ $status == 200 ]] || fail "the Viewer's original: $status $(cat "$work/original")"
home_file="$(find "$anna" -type f -print0 | xargs -0 b3sum | awk -v h="$first" '$1 == h {print $2}')"
[[ -n $home_file ]] || fail "no file of the Photo home has the hash $first"
[[ "$(b3sum "$work/original" | cut -d' ' -f1)" == "$first" ]] ||
  fail "the Viewer's original is not the photo"
cmp -s "$work/original" "$home_file" || fail "the Viewer's original differs from the Photo home's file"
echo "the Viewer served the original it fetched: $(stat -c %s "$work/original") bytes"

# The large preview: the Photo home's own, byte for byte.
media home "/media/$second/preview-1600" "$work/home-preview"
[[ $status == 200 ]] || fail "the Photo home's large preview: $status"
media viewer "/media/$second/preview-1600" "$work/viewer-preview"
[[ $status == 200 ]] || fail "the Viewer's large preview: $status $(cat "$work/viewer-preview")"
cmp -s "$work/home-preview" "$work/viewer-preview" ||
  fail "the Viewer's large preview differs from the Photo home's"
echo "the Viewer served the large preview it fetched: $(stat -c %s "$work/viewer-preview") bytes"

# Both are held on the Viewer now.
api viewer GET '/photos?limit=100'
jq -e --arg a "$first" --arg b "$second" '
  (.items[] | select(.hash == $a) | .local | index("original") != null) and
  (.items[] | select(.hash == $b) | .local | index("preview_1600") != null)' "$work/answer" >/dev/null ||
  fail "the Viewer does not list what it fetched as held: $(cat "$work/answer")"
echo "ok"
