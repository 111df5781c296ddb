#!/usr/bin/env bash
# The photo routes over real files through curl: JPEGs made by Pillow and
# dated and placed by exiftool, two MP4s made by ffmpeg (one with its index
# at the end, one with +faststart), taken in by the library's scan and served
# by qor-api-test-host. b3sum names the files as the index must, jq checks
# that every answer is in its canonical form, and headless Chromium seeks a
# video over the media route when node, Chromium and playwright-core are here.
set -euo pipefail
host_bin=$1
web=${2:-}
for tool in python3 exiftool ffmpeg ffprobe curl jq b3sum dd cmp; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "no python3-pil"; exit 77; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
lib=$tmp/Photos
mkdir -p "$lib/Sam" "$tmp/desc"

/usr/bin/python3 - "$lib/Sam" <<'PY'
import sys
from PIL import Image
for name, colour in (("dated.jpg", (200, 30, 30)), ("placed.jpg", (30, 200, 30)), ("undated.jpg", (30, 30, 200))):
    Image.new("RGB", (64, 48), colour).save(f"{sys.argv[1]}/{name}", quality=90)
PY
exiftool -q -overwrite_original -DateTimeOriginal='2021:05:06 07:08:09' "$lib/Sam/dated.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2019:02:03 04:05:06' \
  -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E "$lib/Sam/placed.jpg"
ffmpeg -loglevel error -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -pix_fmt yuv420p \
  -metadata creation_time=2020-01-02T03:04:05Z "$lib/Sam/clip.mp4"
ffmpeg -loglevel error -f lavfi -i testsrc=duration=6:size=160x120:rate=10 -pix_fmt yuv420p \
  -movflags +faststart -metadata creation_time=2018-01-02T03:04:05Z "$lib/Sam/fast.mp4"
# Old enough that the scan does not take them for files still being written.
touch -d '2 hours ago' "$lib"/Sam/*

"$host_bin" --library "$lib" --descriptor-dir "$tmp/desc" >"$tmp/host.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [[ -s $tmp/desc/engine.json ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/host.log"; exit 1; }
  sleep 0.1
done
[[ $(stat -c %a "$tmp/desc/engine.json") == 600 ]] || { echo "descriptor is not 0600"; exit 1; }
base=$(jq -r .base "$tmp/desc/engine.json")
token=$(jq -r .token "$tmp/desc/engine.json")
mt=$(jq -r .media_token "$tmp/desc/engine.json")

fails=0
check() {  # name, expected, actual
  if [[ $2 != "$3" ]]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
call() {  # path -> body in $body, status in $status
  local out
  out=$(curl -sS -H "Authorization: Bearer $token" -w '\n%{http_code}' "$base${1#/api/v1}")
  status=${out##*$'\n'}
  body=${out%$'\n'*}
  if [[ $status == 200 ]]; then
    check "canonical $1" "$body" "$(printf '%s' "$body" | jq -S -c -j .)"
  fi
}

call /api/v1/photos
check "list status" 200 "$status"
check "total" 5 "$(jq .total <<<"$body")"
total_bytes=$(stat -c %s "$lib"/Sam/* | paste -sd+ | bc)
check "total_bytes" "$total_bytes" "$(jq .total_bytes <<<"$body")"
# Newest first: the photo without a date in its file is dated by the
# file's time (two hours ago), then the 2021 photo, the 2020 clip, the
# 2019 photo and the 2018 clip.
order=""
for f in undated.jpg dated.jpg clip.mp4 placed.jpg fast.mp4; do order+="$(b3sum --no-names "$lib/Sam/$f") "; done
check "order" "$order" "$(jq -r '[.items[].hash] | join(" ")' <<<"$body") "
for f in dated.jpg placed.jpg undated.jpg clip.mp4 fast.mp4; do
  h=$(b3sum --no-names "$lib/Sam/$f")
  check "hash of $f listed" 1 "$(jq --arg h "$h" '[.items[] | select(.hash == $h)] | length' <<<"$body")"
done
placed=$(b3sum --no-names "$lib/Sam/placed.jpg")
check "has_place" true "$(jq --arg h "$placed" '.items[] | select(.hash == $h) | .has_place' <<<"$body")"
check "local_date" "2019-02-03" "$(jq -r --arg h "$placed" '.items[] | select(.hash == $h) | .local_date' <<<"$body")"
clip=$(b3sum --no-names "$lib/Sam/clip.mp4")
check "video" video "$(jq -r --arg h "$clip" '.items[] | select(.hash == $h) | .media' <<<"$body")"

for q in "limit=0 1" "limit=900 5" "limit=ab 5" "missing=TRUE 5" "missing=true 0"; do
  call "/api/v1/photos?${q% *}"
  check "items for ${q% *}" "${q#* }" "$(jq '.items | length' <<<"$body")"
done
call "/api/v1/photos?from_date=2021-5-06"
check "one-digit month" "400 the date is YYYY-MM-DD" "$status $(jq -r .error.message <<<"$body")"
call "/api/v1/photos?from_date=2020-13-40"
check "month 13" 200 "$status"

call /api/v1/photos/calendar
check "calendar has the 2021 month" 1 "$(jq '[.months[] | select(.month == "2021-05")][0].count' <<<"$body")"
call /api/v1/photos/hashes
check "hashes" "5 false" "$(jq -r '"\(.hashes | length) \(.truncated)"' <<<"$body")"

dated=$(b3sum --no-names "$lib/Sam/dated.jpg")
call "/api/v1/photos/$dated"
check "photo path" "$lib/Sam/dated.jpg" "$(jq -r .path <<<"$body")"
check "photo format" jpg "$(jq -r .format <<<"$body")"
check "photo size" "$(stat -c %s "$lib/Sam/dated.jpg")" "$(jq .size_bytes <<<"$body")"
call "/api/v1/photos/${dated:0:63}"
check "63 digits" "400 bad hash" "$status $(jq -r .error.message <<<"$body")"

# The clip's original through the media route: a range equals dd of the
# same bytes, the whole download hashes to the photo's hash, and ffprobe
# reads the same streams over the address as from the file.
media="$base/media/$clip/original?mt=$mt"
curl -sS -r 2-4 -o "$tmp/range" "$media"
dd if="$lib/Sam/clip.mp4" of="$tmp/dd" bs=1 skip=2 count=3 status=none
cmp -s "$tmp/range" "$tmp/dd" || { echo "FAIL range differs from dd"; fails=$((fails + 1)); }
curl -sS -o "$tmp/whole" "$media"
check "download hash" "$clip" "$(b3sum --no-names "$tmp/whole")"
head=$(curl -sS -D - -o /dev/null -H 'Range: bytes=-3' "$media" | tr -d '\r')
size=$(stat -c %s "$lib/Sam/clip.mp4")
check "suffix range" "bytes $((size - 3))-$((size - 1))/$size" "$(sed -n 's/^Content-Range: //p' <<<"$head")"
check "media no-store" no-store "$(sed -n 's/^Cache-Control: //p' <<<"$head")"
check "media etag" "\"$clip\"" "$(sed -n 's/^ETag: //p' <<<"$head")"
check "unsatisfiable" 416 "$(curl -sS -o /dev/null -w '%{http_code}' -H 'Range: bytes=0-1,4-5' "$media")"
check "variant case" 404 "$(curl -sS -o /dev/null -w '%{http_code}' "$base/media/$clip/Original?mt=$mt")"
probe() { ffprobe -v error -show_format -show_streams "$1" | grep -v '^filename='; }
over=$(probe "$media")
check "ffprobe sees the video" 1 "$(grep -c '^codec_type=video' <<<"$over")"
check "ffprobe over the address" "$(probe "$lib/Sam/clip.mp4")" "$over"
fast=$(b3sum --no-names "$lib/Sam/fast.mp4")
fast_media="$base/media/$fast/original?mt=$mt"
check "ffprobe over the address, +faststart" "$(probe "$lib/Sam/fast.mp4")" "$(probe "$fast_media")"

if [[ -n $web && -x /usr/bin/chromium && -d $web/node_modules/playwright-core ]] && command -v node >/dev/null; then
  node "$(dirname "$0")/video_seek.mjs" "$web" "$fast_media" || { echo "FAIL Chromium's seek"; fails=$((fails + 1)); }
else
  echo "Chromium's seek not tried: node, Chromium or playwright-core is missing"
fi

if ((fails)); then
  echo "$fails checks failed"
  exit 1
fi
echo "all checks passed"
