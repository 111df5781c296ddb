#!/usr/bin/env bash
# A family that reaches itself through its own relay alone, the real
# programs each in a network namespace of the test's own on one bridge
# (198.51.100.1 the Photo home, .2 a Mirror, .4 a phone, .3 qor-relay).
# The Mirror and the phone join while they reach the Photo home directly,
# as joining never goes through a relay, and the Mirror makes its first
# copy there too, which is served over a direct path alone; then the
# direct routes are taken away, the two computers start again with the
# relay as their setting, and the phone backs up through the relay: its
# photos arrive on the Photo home, the same bytes, and then on the Mirror,
# and the Photo home counts relayed sessions.
#   relay_carries_a_family.sh HEADLESS_PROGRAM PHONE_SIM RELAY
set -euo pipefail
program="$1"
phone_sim="$2"
relay_program="$3"
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq b3sum python3 openssl mkfifo
/usr/bin/python3 -c 'import PIL' 2>/dev/null || skip "needs Python's PIL"
[[ -x $phone_sim && -x $relay_program ]] || skip "no phone simulator or relay"
relay_network
# Every file below the first folder is also below the second, by content.
holds() { [[ -z "$(LC_ALL=C comm -23 <(sums "$1") <(sums "$2"))" ]]; }

# Joined while every route is there, the Mirror's first copy made.
make_family
api home GET /devices
home_device="$(jq -r '.items[] | select(.this == true) | .id' "$work/answer")"
jpegs "$anna" 2
take_in 2
join_as mirror mirror
mirror_device="$joined_device"
until_true 90 "the Mirror did not make its first copy" holds "$work/Photos" "$work/MirrorPhotos"
copied() {
  api home GET /mirrors &&
    jq -e --arg d "$mirror_device" '.items[] | select(.id == $d) | .first_copy_done' "$work/answer" >/dev/null
}
until_true 60 "the Photo home does not know of the Mirror's first copy: $(cat "$work/answer")" copied
pair_phone "$phone_sim" --key-file "$work/phone.key"
echo quit >&3
wait "${pid[phone]}" || fail "the phone did not end cleanly"
unset "pid[phone]"
stop mirror
stop home

# The family's relay lets in the family's devices alone.
printf '# the Smiths\n%s\n%s\n%s\n' "$home_device" "$mirror_device" "$phone_device" >"$work/allow"
start_relay "$relay_program" "$work/allow"

cut_direct
# A route that goes nowhere fails a connect where it starts ("Immediate
# connect fail"); a peer that is there answers the closed port with a reset.
reaches() {
  netns_exec "$1" curl -v -o /dev/null --max-time 2 "http://$2:1/" >"$work/curl.out" 2>&1 || true
  ! grep -q "Immediate connect fail" "$work/curl.out"
}
reaches "$ns_phone" "$relay_addr" || fail "the phone does not reach the relay's machine"
for to in "$home_addr" "$other_addr"; do
  ! reaches "$ns_phone" "$to" || fail "the phone still reaches $to"
done
! reaches "$ns_other" "$home_addr" || fail "the Mirror still reaches the Photo home"
reaches "$ns_other" "$relay_addr" || fail "the Mirror does not reach the relay's machine"

# Each computer started once with the relay keeps it as its setting.
relay=(--relay "$relay_url" --relay-anchors "$relay_pem" --relay-wait-ms 200)
start home "${relay[@]}" --path-ledger-ms 200
jq -e --arg u "$relay_url" --arg a "$relay_pem" '.v == 1 and .url == $u and .anchors == $a' \
  "$work/home-app/relay.json" >/dev/null || fail "the relay setting kept: $(cat "$work/home-app/relay.json")"
admitted() { grep -q "admitted key=$1" "$work/relay.log"; }
until_true 60 "the Photo home did not link to the relay" admitted "$home_device"

start_phone "$phone_sim" --key-file "$work/phone.key" --relay "$relay_url" --relay-anchors "$relay_pem"
until_true 60 "the phone did not link to the relay" admitted "$phone_device"
jpegs "$work/camera" 3
echo "backup $work/camera" >&3
until_true 90 "the phone's backup did not end" phone_said backup_done
jq -e '.stored == 3 and .refused == 0 and (has("error") | not)' "$work/said" >/dev/null ||
  fail "the backup through the relay: $(cat "$work/said")"
until_true 60 "the Photo home does not hold the phone's photos" holds "$work/camera" "$work/Photos"
echo "the Photo home holds the phone's 3 photos, through the relay"

# The Mirror's first pass after its start, through the relay too.
start mirror "${relay[@]}"
until_true 60 "the Mirror did not link to the relay" admitted "$mirror_device"
until_true 90 "the Mirror did not copy the phone's photos" holds "$work/camera" "$work/MirrorPhotos"
echo "the Mirror holds the phone's 3 photos, through the relay"

until_true 60 "the Photo home counts no relayed session" \
  report_says home '^Connections, last 7 days \(UTC\): sessions direct [0-9]+, relayed [1-9]'
jq -r .text "$work/answer" | grep -E '^Connections' | head -1
echo "ok"
