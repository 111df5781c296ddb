#!/usr/bin/env bash
# A change on the Photo home reaches an online Mirror at once, not at the
# Mirror's next role round: two real programs, each in a network namespace
# of the test's own joined by a veth pair (198.51.100.1 the Photo home, .2
# the Mirror). The Photo home makes a family with an album of 3 photos, the
# other computer joins as a Mirror and its first round brings the album;
# the album is then renamed on the Photo home and the Mirror shows the new
# name within seconds, its rounds 300 s apart.
#   album_rename_reaches_a_mirror.sh HEADLESS_PROGRAM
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
album_body="$(jq '{name: "Tokyo", hashes: [.items[].hash]}' "$work/answer")"
api_once album-1 home POST /albums "$album_body"
[[ $status == 200 ]] || fail "the album: $status $(cat "$work/answer")"
album="$(jq -r .id "$work/answer")"

join_as mirror mirror
names_on() { api "$1" GET /albums && jq -r '[.items[].name] | sort | join(",")' "$work/answer"; }
shows() { [[ "$(names_on mirror)" == "$1" ]]; }
until_true 90 "the Mirror's first round did not bring the album" shows Tokyo
# Each Mirror round dials the Photo home's replica service.
rounds() { cat "$work/mirror-app/logs/"*.log 2>/dev/null | grep 'session open (dialled)' | grep -c replica || true; }
rounds_before="$(rounds)"

api_once rename-1 home POST "/albums/$album/ops" '{"op": "rename", "name": "Kyoto"}'
[[ $status == 200 ]] || fail "the rename: $status $(cat "$work/answer")"
[[ "$(names_on home)" == Kyoto ]] || fail "the Photo home shows $(cat "$work/answer")"
renamed_at="$(date +%s%N)"
until_true 20 "the Mirror does not show the new name" shows Kyoto
echo "the Mirror showed the new name $(( ($(date +%s%N) - renamed_at) / 1000000 )) ms after the rename"
[[ "$(rounds)" == "$rounds_before" ]] || fail "a Mirror round ran meanwhile: the change did not come by itself"
echo "ok"
