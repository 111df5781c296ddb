#!/usr/bin/env bash
# A phone's backup of 1 GiB to the Photo home over the direct path and then
# over the family's relay, in one run on the same namespaces (the family
# kit's relay network: the phone on its own veth, the relay on the bridge
# both reach). Each time runs from the backup command to the phone's
# backup_done; the file differs between the two (the Photo home keeps one
# copy of a file), both made beforehand from the same random source.
# Prints MB/s (10^6 bytes per second) of each path and relayed/direct.
# Meant for the optimised tree (scripts/bench builds it):
#   relay_throughput.sh HEADLESS_PROGRAM PHONE_SIM RELAY [MIB]
set -euo pipefail
program="$1"
phone_sim="$2"
relay_program="$3"
mib="${4:-1024}"
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/../tests/family_kit.sh"
netns_require curl jq openssl mkfifo
relay_network

make_family
api home GET /devices
home_device="$(jq -r '.items[] | select(.this == true) | .id' "$work/answer")"
pair_phone "$phone_sim" --key-file "$work/phone.key"
echo quit >&3
wait "${pid[phone]}" || fail "the phone did not end cleanly"
unset "pid[phone]"
stop home
printf '%s\n%s\n' "$home_device" "$phone_device" >"$work/allow"
start_relay "$relay_program" "$work/allow"
start home --relay "$relay_url" --relay-anchors "$relay_pem" --relay-wait-ms 200
admitted() { grep -q "admitted key=$1" "$work/relay.log"; }
until_true 60 "the Photo home did not link to the relay" admitted "$home_device"
start_phone "$phone_sim" --key-file "$work/phone.key" --relay "$relay_url" --relay-anchors "$relay_pem"
until_true 60 "the phone did not link to the relay" admitted "$phone_device"

for path in direct relayed; do
  mkdir -p "$work/$path"
  head -c $((mib << 20)) /dev/urandom >"$work/$path/IMG_$path.jpg"
done

backup() {
  local before
  before="$(grep -c backup_done "$work/phone.out" || true)"
  local t0 t1
  t0="$(date +%s.%N)"
  echo "backup $work/$1" >&3
  done_again() { [[ "$(grep -c backup_done "$work/phone.out" || true)" -gt $before ]]; }
  until_true 900 "the $1 backup did not end" done_again
  t1="$(date +%s.%N)"
  phone_said backup_done
  jq -e '.stored == 1 and (has("error") | not)' "$work/said" >/dev/null ||
    fail "the $1 backup: $(cat "$work/said")"
  rate="$(python3 -c "print(f'{$mib * 1048576 / ($t1 - $t0) / 1e6:.1f}')")"
}

backup direct
direct="$rate"
cut_direct
backup relayed
relayed="$rate"
# The second backup went through the relay: the Photo home counts it so.
until_true 30 "the Photo home counts no relayed session" \
  report_says home '^Connections, last 7 days \(UTC\): sessions direct [1-9][0-9]*, relayed [1-9]'
echo "phone backup of $mib MiB: direct $direct MB/s, relayed $relayed MB/s," \
  "relayed/direct $(python3 -c "print(f'{$relayed / $direct:.2f}')")"
