#!/usr/bin/env bash
# A phone killed in the middle of a large file carries on where it stopped:
# the Photo home (the real program, in a network namespace of the test's
# own at 198.51.100.1) and a phone (qor-phone-sim) that keeps its device key
# in a file. The phone's first backup stalls after a set number of body
# bytes; once the Photo home's part file holds them all, the phone is killed
# with SIGKILL and started again with the same key file. Its second backup
# sends only the rest of the file, and the Photo home's copy is the same
# bytes by b3sum. The Photo home resets a silent file stream after 3 s
# instead of a minute, so that the killed phone's stream lets go of the
# file soon.
#   phone_resumes_after_a_kill.sh HEADLESS_PROGRAM PHONE_SIM [--no-key-file]
# --no-key-file starts the phone again without its key (another phone): the
# test then fails, as nothing is resumed.
set -euo pipefail
program="$1"
phone_sim="$2"
keep_key=1
[[ ${3:-} == --no-key-file ]] && keep_key=0
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq b3sum mkfifo
[[ -x $phone_sim ]] || skip "no phone simulator"
family_network

size=$((48 * 1024 * 1024)) held=$((5 * 1024 * 1024))
make_family --file-stall-ms 3000
key="$work/phone.key"
pair_phone "$phone_sim" --key-file "$key" --hold-after "$held"
[[ "$(stat -c %a "$key")" == 600 ]] || fail "the key file is not 0600: $(stat -c %a "$key")"
first_device="$phone_device"

mkdir -p "$work/phone-photos"
head -c "$size" /dev/urandom >"$work/phone-photos/IMG_0001.jpg"
echo "backup $work/phone-photos" >&3
incoming="$work/Photos/.qor/incoming/$first_device"
part_holds_all() {
  local p
  p="$(find "$incoming" -name '*.part' 2>/dev/null | head -1)"
  [[ -n $p ]] && [[ "$(stat -c %s "$p")" -ge $held ]]
}
until_true 90 "the Photo home holds no part file of $held bytes" part_holds_all
part="$(find "$incoming" -name '*.part' | head -1)"
at_kill="$(stat -c %s "$part")"
echo "the first session sent $held body bytes; the part file holds $at_kill"
kill_now phone

if ((keep_key)); then
  start_phone "$phone_sim" --key-file "$key"
else
  start_phone "$phone_sim" --key-file "$work/other.key"
fi
[[ $phone_device == "$first_device" ]] || fail "started again, the phone is another device"
echo "backup $work/phone-photos" >&3
until_true 90 "the second backup did not end" phone_said backup_done
echo "the second session: $(cat "$work/said")"
jq -e '.stored == 1 and .refused == 0 and .error == null' "$work/said" >/dev/null ||
  fail "the second backup did not store the file: $(cat "$work/said")"
sent="$(jq -r .body_bytes "$work/said")"
echo "the second session sent $sent body bytes of $size"
[[ $sent == $((size - at_kill)) ]] ||
  fail "the second session sent $sent body bytes, not the $((size - at_kill)) left"
stored="$(find "$anna" -name IMG_0001.jpg | head -1)"
[[ -n $stored ]] || fail "the file is not in Anna's folder: $(find "$anna" | head)"
[[ "$(b3sum --no-names "$stored")" == "$(b3sum --no-names "$work/phone-photos/IMG_0001.jpg")" ]] ||
  fail "the Photo home's copy differs from the phone's file"
echo quit >&3
echo "ok"
