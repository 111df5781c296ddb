#!/usr/bin/env bash
# A phone's photos that the Photo home cannot preview itself come with the
# phone's own large preview: the Photo home (the real program, in a network
# namespace of the test's own at 198.51.100.1) and a phone (qor-phone-sim)
# that backs up a PNG, a PNG whose bytes are broken, a JPEG, a short video
# and, where heif-enc can make one, a HEIC. The Photo home asks the previews
# of the three photos that are no JPEG; the phone sends the one of the PNG,
# and the Photo home's media route then serves that PNG's small and large
# previews as JPEGs of 320 and 1600 pixels on the long side, made from the
# phone's. The photos without a preview from the phone are stored all the
# same. A second backup finds every photo held and sends the PNG's preview
# again, as asked.
#   phone_sends_previews.sh HEADLESS_PROGRAM PHONE_SIM
set -euo pipefail
program="$1"
phone_sim="$2"
skip() { echo "skipped: $*"; exit 77; }
work="$(mktemp -d)"
# shellcheck source=/dev/null
source "$(dirname "$0")/family_kit.sh"
netns_require curl jq b3sum mkfifo ffmpeg djpeg
[[ -x $phone_sim ]] || skip "no phone simulator"
family_network

make_family
pair_phone "$phone_sim"

photos="$work/phone-photos"
mkdir -p "$photos"
still() { ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=$1" -frames:v 1 -y "$2"; }
still 2400x1800 "$photos/IMG_0001.png"
still 1200x900 "$photos/IMG_0002.jpg"
head -c 20000 /dev/urandom >"$photos/IMG_0003.png"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v mpeg4 \
  -y "$photos/MOV_0004.mp4"
asked=2 count=4
if command -v heif-enc >/dev/null; then
  heif-enc -q 50 -o "$photos/IMG_0005.heic" "$photos/IMG_0001.png" >/dev/null
  asked=3 count=5
else
  echo "no heif-enc: the backup goes without a HEIC"
fi
png="$(b3sum --no-names "$photos/IMG_0001.png")"
broken="$(b3sum --no-names "$photos/IMG_0003.png")"

echo "backup $photos" >&3
until_true 120 "the backup did not end" phone_said backup_done
echo "the backup: $(cat "$work/said")"
jq -e --argjson n "$count" --argjson a "$asked" \
  '.stored == $n and .refused == 0 and .error == null and .previews_asked == $a and .previews_sent == 1' \
  "$work/said" >/dev/null || fail "the backup did not go as a phone's does: $(cat "$work/said")"

# The grid shows a photo's small preview: the Photo home makes it from the
# phone's large one.
previewed() {
  api home GET '/photos?limit=100' &&
    jq -e --arg h "$png" '.items[] | select(.hash == $h) | .local |
      (index("preview_320") != null and index("preview_1600") != null)' "$work/answer" >/dev/null
}
until_true 60 "the PNG has no previews on the Photo home" previewed
jq -e --arg h "$broken" '.items[] | select(.hash == $h) | .local | index("preview_1600") == null' \
  "$work/answer" >/dev/null || fail "the broken PNG has a large preview: $(cat "$work/answer")"
[[ "$(jq '.items | length' "$work/answer")" == "$count" ]] ||
  fail "the Photo home does not list the $count files: $(cat "$work/answer")"

long_side() { # JPEG: its long side, decoded by libjpeg-turbo's djpeg
  djpeg -pnm -outfile "$work/decoded.pnm" "$1" || return 1
  head -c 64 "$work/decoded.pnm" | tr '\n' ' ' | awk '{ if ($2 > $3) print $2; else print $3 }'
}
for size in 320 1600; do
  media home "/media/$png/preview-$size" "$work/preview-$size.jpg"
  [[ $status == 200 ]] || fail "the PNG's preview-$size: $status $(head -c 200 "$work/preview-$size.jpg")"
  side="$(long_side "$work/preview-$size.jpg")" || fail "the PNG's preview-$size is no JPEG"
  [[ $side == "$size" ]] || fail "the PNG's preview-$size is $side pixels on its long side"
  echo "the PNG's preview-$size: a JPEG of $(stat -c %s "$work/preview-$size.jpg") bytes, $side pixels long"
done
media home "/media/$broken/preview-320" "$work/broken-320"
[[ $status != 200 ]] || fail "the broken PNG has a small preview"

# Held already: nothing is sent again but the preview asked.
echo "backup $photos" >&3
second() { phone_said backup_done && [[ "$(grep -c backup_done "$work/phone.out")" == 2 ]]; }
until_true 120 "the second backup did not end" second
echo "the second backup: $(cat "$work/said")"
jq -e --argjson a "$asked" \
  '.stored == 0 and .refused == 0 and .files_sent == 0 and .previews_asked == $a and .previews_sent == 1' \
  "$work/said" >/dev/null || fail "the second backup: $(cat "$work/said")"
media home "/media/$png/preview-1600" "$work/again-1600.jpg"
[[ $status == 200 && "$(long_side "$work/again-1600.jpg")" == 1600 ]] ||
  fail "the PNG's large preview after the second backup: $status"
echo quit >&3
echo "ok"
