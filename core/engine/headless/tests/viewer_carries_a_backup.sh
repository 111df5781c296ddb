#!/usr/bin/env bash
# A phone's backup carried by a Viewer: the Photo home (198.51.100.1) and a
# second computer (.2) joined to it as a Viewer, real programs in network
# namespaces of the test's own, and a phone (qor-phone-sim) paired with the
# Photo home. The phone backs up to the Viewer alone, by its device ID at
# its address; the Viewer carries the photos while the Photo home holds
# none, and the Photo home's carry pull then takes them in, the same bytes
# by b3sum, and the Viewer lets them go.
#   viewer_carries_a_backup.sh HEADLESS_PROGRAM PHONE_SIM
set -euo pipefail
program="$1"
phone_sim="$2"
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq b3sum python3 mkfifo
/usr/bin/python3 -c 'import PIL' 2>/dev/null || skip "needs Python's PIL"
family_network

make_family

# The phone pairs with the Photo home before the Viewer joins: the record
# the Viewer is welcomed with names it.
pair_phone "$phone_sim" --name "Anna's phone"

join_as viewer viewer
viewer_device="$joined_device"
api viewer GET /devices
jq -e --arg d "$phone_device" '.items | map(.id) | index($d) != null' "$work/answer" >/dev/null ||
  fail "the Viewer does not know the phone: $(cat "$work/answer")"

jpegs "$work/phone-photos" 6
echo "backup-to $viewer_device $other_addr:$node_port $work/phone-photos" >&3
until_true 90 "the phone's backup to the Viewer did not end" phone_said backup_done
jq -e '.stored == 6 and .refused == 0 and .error == null' "$work/said" >/dev/null ||
  fail "the Viewer did not take the backup: $(cat "$work/said")"
echo "the phone backed up to the Viewer: $(cat "$work/said")"

# The Viewer carries the six; the Photo home has none of them yet.
api viewer GET /carry
[[ $status == 200 ]] || fail "the Viewer's carry list: $status $(cat "$work/answer")"
[[ "$(jq '.photos | length' "$work/answer")" == 6 ]] || fail "the Viewer carries: $(cat "$work/answer")"
jq -e --arg d "$phone_device" '.photos | all(.from == $d)' "$work/answer" >/dev/null ||
  fail "the carried photos are not the phone's: $(cat "$work/answer")"
[[ -z "$(sums "$work/Photos")" ]] || fail "the Photo home holds photos before its carry pull"

api home POST /carry/take-now '{}'
[[ $status == 2?? ]] || fail "take now: $status $(cat "$work/answer")"
taken() { [[ "$(sums "$work/Photos")" == "$(sums "$work/phone-photos")" ]]; }
until_true 90 "the Photo home did not take the carried photos in" taken
echo "the Photo home took the six carried photos in, byte for byte"
api home GET '/photos?limit=100'
[[ "$(jq '.items | length' "$work/answer")" == 6 ]] || fail "the Photo home lists: $(cat "$work/answer")"
freed() { api viewer GET /carry && [[ "$(jq '.photos | length' "$work/answer")" == 0 ]]; }
until_true 60 "the Viewer still carries the photos the Photo home holds" freed
echo "quit" >&3
echo "ok"
